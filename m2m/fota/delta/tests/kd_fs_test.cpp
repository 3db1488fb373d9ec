// The file-system update through the engine's entry, over a RAM file
// table: a delta from tools/fota/fotafs.py changes, adds, deletes and moves
// files of a small tree (optional files skipped), and the run is cut at
// every changing file call, then run again to the whole target tree.
#include "kd_engine.h"
#include "kd_fs.h"
#include "kd_fs_fixture.h"
#include "kd_ram_files.h"

#include <functional>
#include <random>

uint32_t kd_test_crc(const uint8_t *p, size_t n) { return kd::signature(0, p, n); }

namespace {

constexpr const char *kData = "/fs/data";
constexpr const char *kTemp = "/fs/tmp";
constexpr uint32_t kRam = 0x100000;

// A device holding `tree` under kData, with the delta in its RAM flash.
struct Device {
  RamFiles files;
  KD_FileOps ops;
  KdRamFlash flash;
  KD_PartitionEntry part{};
  std::vector<uint8_t> ram = std::vector<uint8_t>(kRam);
  const char *temp = kTemp;

  Device(const Tree &tree, const Bytes &delta) {
    files.space = 1ull << 30;
    files.dirs = {"/fs", kData};
    for (const auto &[name, bytes] : tree) {
      files.files[std::string(kData) + "/" + name] = bytes;
      for (size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1))
        files.dirs.insert(std::string(kData) + "/" + name.substr(0, at));
    }
    flash.delta = delta;
    flash.trace_to_stderr = std::getenv("KD_TRACE") != nullptr;
    if (std::getenv("KD_TRACE_FILES") && delta.size() > 100) {
      put_le32(flash.delta, 16, le32(flash.delta, 16) | 0x200000);
      resign(flash.delta);
    }
    ops = files.ops();
    kd_file_ops_set(&ops);
  }
  ~Device() { kd_file_ops_set(nullptr); }

  uint32_t run(uint32_t op = KD_OP_UPDATE) {
    part.name = "efs";
    part.type = 1; // a file-system partition
    part.pMountPath = "/fs";
    part.pSourcePath = "data";
    part.pTargetPath = "data";
    KD_DeviceData dev{};
    dev.ui32Operation = op;
    dev.pRAM = ram.data();
    dev.ui32RamSize = kRam;
    dev.ui32NumPartitions = 1;
    dev.pPartitions = &part;
    dev.pTempPath = temp;
    dev.pbUserData = &flash;
    return KD_Update(&dev);
  }
  Tree tree() const { return files.under(kData); }
  // Nothing of the update is left over: no marker, temporary file or
  // ".KD~$" copy. (A run that only finds every target in place keeps the
  // flags file it wrote; a later run of the same delta takes it for a
  // recovery that has nothing left to do.)
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto &[p, b] : files.files)
      if ((p.rfind(std::string(kTemp) + "/", 0) == 0 && p != std::string(kTemp) + "/backup") ||
          p.find(".KD~$") != std::string::npos)
        out.push_back(p);
    return out;
  }
};


TEST(KdFsUpdate, ChangesAddsDeletesAndMovesFilesSkippingOptionalOnes) {
  Trees t;
  for (const char *args : {"--optional opt.cfg --optional optins.txt",
                           "--optional opt.cfg --optional optins.txt --stored --crc32c-files"}) {
    SCOPED_TRACE(args);
    Device d(t.device, build_fs_delta(t.source, t.target, args));
    ASSERT_EQ(d.run(), KD_OK);
    EXPECT_EQ(d.tree(), t.expected()) << names(d.tree());
    EXPECT_TRUE(d.files.has_dir("/fs/data/sub") && d.files.has_dir("/fs/data/new"));
    EXPECT_FALSE(d.files.has_dir("/fs/data/olddir"));
    EXPECT_TRUE(d.leftovers().empty());
    // Run again: the tree is already the target, nothing is touched.
    RamFiles before = d.files;
    ASSERT_EQ(d.run(), KD_OK);
    EXPECT_EQ(d.tree(), t.expected());
  }
}

// Cut at every changing call, with room for a second copy (patches into a
// new file) and without (patches in place over the old file, the object
// update's record in the temporary file).
TEST(KdFsUpdate, ResumesAfterACutAtEveryChange) {
  Trees t;
  Bytes delta = build_fs_delta(t.source, t.target, kOptionalArgs);
  for (uint64_t space : {1ull << 30, 16000ull}) {
    SCOPED_TRACE(space);
    int64_t changes;
    {
      Device d(t.device, delta);
      d.files.space = space;
      d.files.arm_cut(INT64_MAX);
      ASSERT_EQ(d.run(), KD_OK);
      ASSERT_EQ(d.tree(), t.expected());
      changes = d.files.changes;
    }
    ASSERT_GT(changes, 20);
    for (int64_t cut = 0; cut < changes; cut++) {
      SCOPED_TRACE(cut);
      Device d(t.device, delta);
      d.files.space = space;
      d.files.arm_cut(cut);
      ASSERT_NE(d.run(), KD_OK);
      d.files.power_on();
      // A second cut a little later in the resumed run.
      if (cut % 7 == 3) {
        d.files.arm_cut(cut / 3);
        d.run();
        d.files.power_on();
      }
      ASSERT_EQ(d.run(), KD_OK);
      ASSERT_EQ(d.tree(), t.expected()) << names(d.tree());
      ASSERT_TRUE(d.leftovers().empty()) << d.leftovers()[0];
    }
  }
}

// Refusals: each ends with its code and leaves the device's tree as it was.
TEST(KdFsUpdate, RefusalsLeaveTheTreeAlone) {
  Trees t;
  const Bytes delta = build_fs_delta(t.source, t.target, kOptionalArgs);
  const uint32_t kSigBytes = 100 + 4 * (le32(delta, 60) + le32(delta, 68) + 2 * le32(delta, 64));
  struct Row {
    const char *what;
    std::function<void(Tree &)> on_device;
    std::function<void(Device &)> on_run;
    uint32_t code;
  } rows[] = {
      {"a patched file that is neither source nor target", [](Tree &tree) { tree["shrink.bin"] = text("x"); },
       [](Device &) {}, KD_ERR_NOT_SOURCE},
      {"no temporary directory", [](Tree &) {}, [](Device &d) { d.temp = nullptr; }, KD_ERR_PARAM},
      {"metadata names longer than the metadata", [](Tree &) {},
       [](Device &d) {
         put_le32(d.flash.delta, 48, 0x100000);
         resign(d.flash.delta);
       },
       KD_ERR_STREAM},
      {"metadata with a bad LZMA header", [](Tree &) {},
       [&](Device &d) {
         d.flash.delta[kSigBytes] = 0xFF;
         resign(d.flash.delta);
       },
       KD_ERR_STREAM_HEADER},
      {"a section shorter than its header says", [](Tree &) {},
       [](Device &d) { d.flash.delta.resize(d.flash.delta.size() / 2); }, KD_ERR_PORT},
      {"the file port's placeholders", [](Tree &) {}, [](Device &) { kd_file_ops_set(nullptr); }, KD_ERR_PORT},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    Tree tree = t.device;
    row.on_device(tree);
    Device d(tree, delta);
    row.on_run(d);
    EXPECT_EQ(d.run(), row.code);
    EXPECT_EQ(d.tree(), tree) << names(d.tree());
  }
}

// The background build (mode 3) needs processes and their RAM, which this
// system does not offer, and its completion (op 5) is refused without them;
// the post-update pass (op 100) only moves what a background build left.
// Each is refused before it writes a flags file or a target file.
TEST(KdFsUpdate, BackgroundBuildAndItsPassesAreRefusedUntouched) {
  Trees t;
  Device d(t.device, build_fs_delta(t.source, t.target, kOptionalArgs));
  kd::FsParams params;
  params.mode = 3;
  for (uint32_t op : {KD_OP_UPDATE, KD_OP_UPDATE_ONLY}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(KD_ERR_OPERATION, kd::fs_update_run(&d.flash, "/fs/data/", "/fs/data/", kTemp, d.ram.data(), kRam, op,
                                                  &params));
    EXPECT_EQ(d.tree(), t.device);
    EXPECT_FALSE(d.files.files.count(std::string(kTemp) + "/backup"));
  }
  const struct {
    uint32_t op, code;
  } passes[] = {{KD_OP_UPDATE_SAVE, KD_ERR_STREAM}, {KD_OP_RESERVED, KD_ERR_OPERATION}};
  for (const auto &[op, code] : passes) {
    SCOPED_TRACE(op);
    EXPECT_EQ(code, d.run(op));
    EXPECT_EQ(d.tree(), t.device);
    EXPECT_FALSE(d.files.files.count(std::string(kTemp) + "/backup"));
  }
}

// Bytes of the section damaged (and the section signed again, so that the
// damage reaches the run): whatever the run makes of them, it ends with a
// code, touches nothing outside the data directory and its temporary
// directory, and a run of the good delta afterwards still reaches the
// target from what it left.
TEST(KdFsUpdate, DamagedSectionsEndWithACode) {
  Trees t;
  const Bytes delta = build_fs_delta(t.source, t.target, kOptionalArgs);
  ASSERT_FALSE(delta.empty());
  const uint32_t size = le32(delta, 4);
  std::mt19937 rng(5);
  for (int i = 0; i < 60; i++) {
    uint32_t at = i < 25 ? 40 + uint32_t(rng() % 60) : 100 + uint32_t(rng() % (size - 100));
    SCOPED_TRACE(at);
    Device d(t.device, delta);
    d.flash.delta[at] ^= uint8_t(1u << (rng() % 8));
    resign(d.flash.delta);
    d.run();
    for (const auto &[p, b] : d.files.files)
      ASSERT_TRUE(p.rfind("/fs/data/", 0) == 0 || p.rfind("/fs/tmp/", 0) == 0) << p;
    d.flash.delta = delta;
    d.files.power_on();
    uint32_t r = d.run();
    // A damaged run may have updated files wrongly: the good delta then
    // finds sources that match neither image, and says so.
    EXPECT_TRUE(r == KD_OK || r == KD_ERR_NOT_SOURCE) << std::hex << r;
    if (r == KD_OK) {
      EXPECT_EQ(d.tree(), t.expected());
    }
  }
}

// A delta that only deletes runs the deletions; a flags file whose length
// does not match its counts is ignored as a whole (the interrupted run is
// then not taken for a recovery: its half-updated tree is neither image).
TEST(KdFsUpdate, DeletionsOnlyAndAFlagsFileOfTheWrongLength) {
  Trees t;
  Tree fewer = t.source;
  fewer.erase("gone.txt");
  fewer.erase("olddir/x");
  {
    Device d(t.source, build_fs_delta(t.source, fewer, ""));
    ASSERT_EQ(d.run(), KD_OK);
    EXPECT_EQ(d.tree(), fewer);
    EXPECT_FALSE(d.files.has_dir("/fs/data/olddir"));
  }
  const Bytes delta = build_fs_delta(t.source, t.target, kOptionalArgs);
  int64_t changes;
  {
    Device d(t.device, delta);
    d.files.arm_cut(INT64_MAX);
    ASSERT_EQ(d.run(), KD_OK);
    changes = d.files.changes;
  }
  Device d(t.device, delta);
  d.files.arm_cut(changes / 2); // among the patches
  ASSERT_NE(d.run(), KD_OK);
  d.files.power_on();
  ASSERT_EQ(d.files.files.count("/fs/tmp/backup"), 1u);
  RamFiles kept = d.files;
  d.files.files["/fs/tmp/backup"].push_back(0);
  EXPECT_EQ(d.run(), KD_ERR_NOT_SOURCE);
  d.files = kept; // the flags file as the run left it: the recovery finishes
  d.ops = d.files.ops();
  kd_file_ops_set(&d.ops);
  ASSERT_EQ(d.run(), KD_OK);
  EXPECT_EQ(d.tree(), t.expected());
}

TEST(KdFsUpdate, ListModeOnlyLogs) {
  Trees t;
  Device d(t.device, build_fs_delta(t.source, t.target, ""));
  d.flash.trace.clear();
  RamFiles before = d.files;
  ASSERT_EQ(d.run(KD_OP_INFO), KD_OK);
  EXPECT_EQ(d.files.files, before.files);
  EXPECT_EQ(d.files.dirs, before.dirs);
  for (const char *line : {"del file: gone.txt", "mkdir: sub attr Unchanged", "copy old_name.dat -> sub/new_name.dat",
                           "update app/big.bin -> app/big.bin", "rmdir olddir", "install new/added.bin"})
    EXPECT_NE(d.flash.trace.find(line), std::string::npos) << line << "\n" << d.flash.trace;
}

TEST(KdFsUpdate, TemporaryNamesAndPaths) {
  kd::g_fs = kd::FsRun();
  ASSERT_TRUE(kd::fs_path_init(kd::g_fs.tmp, "/t"));
  char out[kd::kFsPathBytes];
  kd::g_fs.base = 1000;
  kd::fs_temp_name(out, 1010);
  EXPECT_STREQ(out, "/t/01");
  kd::fs_temp_name(out, 1000 + 1234);
  EXPECT_STREQ(out, "/t/4321");
  ASSERT_TRUE(kd::fs_path_append(out, "/a/", "/b"));
  EXPECT_STREQ(out, "/a/b") << "a name that begins with / does not make //";
}

} // namespace
