// The file-system update in the firmware: the engine's entry with a
// file-system partition entry, its delta read from the update package area
// by the update agent's ports, the files changed on the flash file system
// through the confined file port; runs cut short by a reset (the file
// system mounted again) finish on the next run. The update agent itself
// hands the engine one image partition and no temporary directory: a
// file-system delta is refused there.
#include <gtest/gtest.h>

#include <functional>

#include "efs.h"
#include "efs_api_harness.h"
#include "fota_api.h"
#include "fota_fixture.h"
#include "fota_main.h"
#include "kd_delta.h"
#include "kd_fileport.h"
#include "kd_fs_fixture.h"

namespace {

constexpr uint32_t kPackageBase = 0x680000;
constexpr uint32_t kDeltaHeader = 12; // the delta agent's payload header
constexpr const char *kRoot = "/upd", *kData = "/upd/data", *kTemp = "/upd/tmp";

void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

// A package entry whose payload (at the start of the package area) holds
// the delta.
std::vector<uint8_t> entry(uint32_t size) {
  std::vector<uint8_t> e(256, 0);
  e[16] = YMRA_FOTA_PART_APPS;
  put32(e.data() + 218, size);
  put32(e.data() + 222, 0);
  e[226] = 2;
  return e;
}

void program_delta(const Bytes &delta) {
  Bytes area(kDeltaHeader, 0);
  area.insert(area.end(), delta.begin(), delta.end());
  area.resize((area.size() + 0x1FFFF) & ~size_t(0x1FFFF), 0xFF);
  fotatest::program("scrub", kPackageBase, area);
}

void lay_tree(const Tree &tree) {
  efs_delete_tree(kRoot);
  for (const char *d : {kRoot, kData, kTemp}) ASSERT_EQ(0, efs_mkdir(d, 0755));
  for (const auto &[name, bytes] : tree) {
    std::string path = std::string(kData) + "/" + name;
    ASSERT_EQ(0, efs_put(path.c_str(), bytes.data(), uint32_t(bytes.size()), EFS_O_CREAT | EFS_O_AUTODIR, 0644))
        << path;
  }
}

void walk(const std::string &dir, const std::string &rel, Tree &out) {
  EFSDIR *d = efs_opendir(dir.c_str());
  if (!d) return;
  while (efs_dirent *e = efs_readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string path = dir + "/" + n, name = rel.empty() ? n : rel + "/" + n;
    if (efs_is_directory(path.c_str())) {
      walk(path, name, out);
      continue;
    }
    struct efs_stat st {};
    efs_stat(path.c_str(), &st);
    Bytes b(st.st_size);
    if (!b.empty()) efs_get(path.c_str(), b.data(), uint32_t(b.size()));
    out[name] = b;
  }
  efs_closedir(d);
}

Tree tree_of(const char *dir) {
  Tree t;
  walk(dir, "", t);
  return t;
}

// The file port confined to the update's directories, with a reset armed
// at one of its changing calls: that call and every later one fail.
struct CutPort {
  static inline const KD_FileOps *inner = nullptr;
  static inline int64_t cut_at = -1, changes = 0;
  static inline bool dead = false;
  KD_FileOps ops{};

  static bool change() {
    if (dead) return false;
    if (changes++ == cut_at) dead = true;
    return !dead;
  }
  void open_port(int64_t cut) {
    const char *dirs[] = {kData, kTemp};
    ASSERT_EQ(1, fota_fileport_open(dirs, 2));
    inner = kd_file_ops_get();
    cut_at = cut;
    changes = 0;
    dead = false;
    ops = *inner;
    ops.open = [](void *c, const char *p, uint32_t mode, uint32_t *h) {
      return (mode == KD_FILE_READ ? !dead : change()) ? inner->open(c, p, mode, h) : 0x80000000u;
    };
    ops.write = [](void *c, uint32_t h, uint64_t pos, const uint8_t *b, uint32_t n) {
      return change() ? inner->write(c, h, pos, b, n) : 0x80000000u;
    };
    ops.read = [](void *c, uint32_t h, uint64_t pos, uint8_t *b, uint32_t n) {
      return dead ? 0x80000000u : inner->read(c, h, pos, b, n);
    };
    ops.remove = [](void *c, const char *p) { return change() ? inner->remove(c, p) : 0x80000000u; };
    ops.rename = [](void *c, const char *a, const char *b) { return change() ? inner->rename(c, a, b) : 0x80000000u; };
    ops.resize = [](void *c, uint32_t h, uint64_t n) { return change() ? inner->resize(c, h, n) : 0x80000000u; };
    ops.mkdir = [](void *c, const char *p) { return change() ? inner->mkdir(c, p) : 0x80000000u; };
    ops.rmdir = [](void *c, const char *p) { return change() ? inner->rmdir(c, p) : 0x80000000u; };
    kd_file_ops_set(&ops);
  }
};

// The engine's entry over the package entry's delta with one partition.
uint32_t run_engine(std::vector<uint8_t> &e, const KD_PartitionEntry &part, const char *temp) {
  std::vector<uint8_t> ram(0x100000);
  KD_DeviceData dev{};
  dev.ui32Operation = KD_OP_UPDATE;
  dev.pRAM = ram.data();
  dev.ui32RamSize = uint32_t(ram.size());
  dev.ui32NumPartitions = 1;
  dev.pPartitions = &part;
  dev.pTempPath = temp;
  dev.bSeparateTarget = temp ? 0 : 1;
  dev.pbUserData = e.data();
  return KD_Update(&dev);
}

uint32_t run_update(std::vector<uint8_t> &e, const char *temp) {
  KD_PartitionEntry part{};
  part.name = "efs";
  part.type = 1; // a file-system partition
  part.pMountPath = kRoot;
  part.pSourcePath = "data";
  part.pTargetPath = "data";
  return run_engine(e, part, temp);
}

// A booted kernel with the file system, the delta of `t` in the package
// area and the device's tree laid; `body` gets the package entry.
void on_device(const Trees &t, const std::function<void(std::vector<uint8_t> &)> &body) {
  const Bytes delta = build_fs_delta(t.source, t.target, kOptionalArgs);
  ASSERT_FALSE(delta.empty());
  EXPECT_EQ(0, fotatest::run([&] {
    efsapi::boot();
    program_delta(delta);
    lay_tree(t.device);
    auto e = entry(uint32_t(delta.size() + kDeltaHeader));
    body(e);
  }));
}

TEST(FotaFsUpdate, TreeUpdatedOnTheFileSystemAndResumedAfterResets) {
  Trees t;
  on_device(t, [&](std::vector<uint8_t> &e) {
    CutPort port;
    // A whole run, and the count of its changing calls.
    port.open_port(-1);
    ASSERT_EQ(KD_OK, run_update(e, kTemp));
    EXPECT_EQ(tree_of(kData), t.expected()) << names(tree_of(kData));
    EXPECT_EQ(tree_of(kTemp), Tree()) << names(tree_of(kTemp));
    const int64_t changes = CutPort::changes;
    fota_fileport_close();
    ASSERT_GT(changes, 20);
    for (int64_t cut : {int64_t(0), changes / 5, changes / 3, changes / 2, 2 * changes / 3, changes - 1}) {
      SCOPED_TRACE(cut);
      lay_tree(t.device);
      port.open_port(cut);
      EXPECT_NE(KD_OK, run_update(e, kTemp));
      fota_fileport_close();
      efsapi::restart(); // the reset: what was only in RAM is gone
      port.open_port(-1);
      ASSERT_EQ(KD_OK, run_update(e, kTemp));
      fota_fileport_close();
      ASSERT_EQ(tree_of(kData), t.expected()) << names(tree_of(kData));
    }
  });
}

// As the update agent calls the engine (an image partition, no temporary
// directory), a file-system delta is refused before any file is touched.
TEST(FotaFsUpdate, TheAgentsDeviceDataRefusesAFileSystemDelta) {
  Trees t;
  on_device(t, [&](std::vector<uint8_t> &e) {
    const char *dirs[] = {kData, kTemp};
    ASSERT_EQ(1, fota_fileport_open(dirs, 2));
    KD_PartitionEntry part{};
    part.type = KD_PT_FOTA;
    EXPECT_EQ(KD_ERR_PARAM, run_engine(e, part, nullptr));
    fota_fileport_close();
    EXPECT_EQ(tree_of(kData), t.device);
  });
}

} // namespace
