// The platform file API seen from a real application-module thread: every
// path is put under the module's own folder "/<id>", made canonical and
// refused when it leads out of it (".." or a symbolic link); descriptors
// belong to the module that opened them; records and buffers must lie in
// the module's memory.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "efs.h"
#include "in_process_image.h"
#include "plix.h"
#include "plix_fs.h"
#include "rtos/rtos_module.h"
#include "tiny_module.h"
#include "zelt_txm.h"

namespace {

constexpr uint32_t kModuleId = 0x2A;
constexpr int32_t kRefused = -150001;  // the status of EFS_EPERM

struct Module {
  rtos_module_instance *m;
  uint8_t *data;
  uintptr_t at(size_t off) const { return reinterpret_cast<uintptr_t>(data + off); }
  char *text(size_t off, const char *s) const {
    char *p = reinterpret_cast<char *>(data + off);
    std::strcpy(p, s);
    return p;
  }
  // The request with up to four words: p0, p1, then the argument block.
  int32_t call(uint32_t req, std::initializer_list<uintptr_t> w) const {
    uintptr_t v[4] = {};
    size_t i = 0;
    for (uintptr_t x : w) v[i++] = x;
    auto *args = reinterpret_cast<uintptr_t *>(data + 8192);
    for (size_t k = 0; k < PLIX_ARG_WORDS; k++) args[k] = k + 2 < 4 ? v[k + 2] : 0;
    return rtos_module_kernel_call(req, v[0], v[1], reinterpret_cast<uintptr_t>(args));
  }
};

constexpr size_t kPath = 0, kOut = 512, kBuf = 1024, kStat = 2048;

void body(rtos_module_instance *m) {
  const Module mod{m, reinterpret_cast<uint8_t *>(m->data_start)};
  int32_t *out = reinterpret_cast<int32_t *>(mod.data + kOut);
  // Its folder was made when it started; data.bin lands in it.
  mod.text(kPath, "data.bin");
  ASSERT_EQ(mod.call(PLIX_FS_REQ_OPEN, {mod.at(kPath), PLIX_FS_O_CREAT | PLIX_FS_O_RDWR, mod.at(kOut)}),
            PLIX_FS_OK);
  const int fd = *out;
  struct efs_stat st{};
  ASSERT_EQ(efs_stat("/2a/data.bin", &st), 0);
  EXPECT_TRUE(EFS_S_ISREG(st.st_mode));
  std::memcpy(mod.data + kBuf, "hello", 5);
  EXPECT_EQ(mod.call(PLIX_FS_REQ_WRITE, {(uintptr_t)fd, mod.at(kBuf), 5, mod.at(kOut)}), PLIX_FS_OK);
  EXPECT_EQ(*out, 5);
  auto *pos = reinterpret_cast<int64_t *>(mod.data + kOut + 8);
  EXPECT_EQ(mod.call(PLIX_FS_REQ_SEEK, {(uintptr_t)fd, 1, PLIX_FS_SEEK_SET, mod.at(kOut + 8)}), PLIX_FS_OK);
  EXPECT_EQ(*pos, 1);
  EXPECT_EQ(mod.call(PLIX_FS_REQ_READ, {(uintptr_t)fd, mod.at(kBuf + 100), 10, mod.at(kOut)}), PLIX_FS_OK);
  EXPECT_EQ(*out, 4);
  EXPECT_EQ(std::memcmp(mod.data + kBuf + 100, "ello", 4), 0);
  EXPECT_EQ(mod.call(PLIX_FS_REQ_FSTAT, {(uintptr_t)fd, mod.at(kStat)}), PLIX_FS_OK);
  EXPECT_EQ(reinterpret_cast<struct efs_stat *>(mod.data + kStat)->st_size, 5u);

  // Records and buffers outside the module's memory.
  int32_t kernel_word = 0;
  const uintptr_t kernel = reinterpret_cast<uintptr_t>(&kernel_word);
  EXPECT_EQ(mod.call(PLIX_FS_REQ_READ, {(uintptr_t)fd, kernel, 4, mod.at(kOut)}), PLIX_FS_BAD_POINTER);
  EXPECT_EQ(mod.call(PLIX_FS_REQ_READ, {(uintptr_t)fd, mod.at(kBuf), 4, kernel}), PLIX_FS_BAD_POINTER);
  EXPECT_EQ(mod.call(PLIX_FS_REQ_STAT, {mod.at(kPath), m->data_end - 8}), PLIX_FS_BAD_POINTER);
  EXPECT_EQ(mod.call(PLIX_FS_REQ_OPEN, {reinterpret_cast<uintptr_t>("data.bin"), 0, mod.at(kOut)}),
            PLIX_FS_BAD_POINTER);

  // Paths that lead out of the folder, directly or through links the
  // firmware made; a link that stays inside is followed.
  ASSERT_EQ(efs_mkdir("/outside", 0777), 0);
  ASSERT_EQ(efs_symlink("/outside", "/2a/away"), 0);
  ASSERT_EQ(efs_symlink("/outside/new.bin", "/2a/dangling"), 0);
  ASSERT_EQ(efs_symlink("/2a/data.bin", "/2a/inside"), 0);
  struct Case {
    const char *path;
    int32_t status;
  };
  for (const Case &c : {Case{"../x", kRefused}, Case{"a/../../x", kRefused}, Case{"../2a/../../x", kRefused},
                        Case{"away/x", kRefused}, Case{"dangling", kRefused}, Case{"..", kRefused},
                        Case{"inside", PLIX_FS_OK}, Case{"./sub/../data.bin", PLIX_FS_OK},
                        Case{"missing/x", -7}}) {
    mod.text(kPath, c.path);
    const int32_t st = mod.call(PLIX_FS_REQ_OPEN, {mod.at(kPath), PLIX_FS_O_CREAT | PLIX_FS_O_RDWR, mod.at(kOut)});
    EXPECT_EQ(st, c.status) << c.path;
    if (st == PLIX_FS_OK) {
      EXPECT_EQ(mod.call(PLIX_FS_REQ_CLOSE, {(uintptr_t)*out}), PLIX_FS_OK);
    }
  }
  EXPECT_EQ(efs_stat("/outside/x", &st), -1);
  EXPECT_EQ(efs_stat("/outside/new.bin", &st), -1);
  EXPECT_EQ(efs_stat("/x", &st), -1);
  mod.text(kPath, "../x");
  EXPECT_EQ(mod.call(PLIX_FS_REQ_MKDIR, {mod.at(kPath), 0x1F8}), kRefused);
  EXPECT_EQ(mod.call(PLIX_FS_REQ_LAST_ERROR, {}), kRefused);
  mod.text(kPath + 100, "/outside/y");
  mod.text(kPath, "data.bin");
  EXPECT_EQ(mod.call(PLIX_FS_REQ_RENAME, {mod.at(kPath), mod.at(kPath + 100)}), -7)
      << "the new name is put under the folder too, where /2a/outside does not exist";
  EXPECT_EQ(efs_stat("/2a/outside/y", &st), -1);
  EXPECT_EQ(efs_stat("/outside/y", &st), -1);

  // Its own top folder by name; a second make of it exists already.
  mod.text(kPath, "/2a");
  EXPECT_EQ(mod.call(PLIX_FS_REQ_MKDIR, {mod.at(kPath), 0x1F8}), -12);

  // Descriptors of the firmware; requests the family does not have.
  const int firmware_fd = efs_open("/outside/fw.bin", EFS_O_CREAT | EFS_O_RDWR, 0666);
  ASSERT_GE(firmware_fd, 0);
  EXPECT_EQ(mod.call(PLIX_FS_REQ_READ, {(uintptr_t)firmware_fd, mod.at(kBuf), 4, mod.at(kOut)}),
            PLIX_FS_NOT_OWNER);
  EXPECT_EQ(mod.call(PLIX_FS_REQ_CLOSE, {(uintptr_t)firmware_fd}), PLIX_FS_NOT_OWNER);
  EXPECT_EQ(mod.call(PLIX_FS_REQ_CLOSE, {(uintptr_t)99}), PLIX_FS_NOT_OWNER);
  EXPECT_EQ(efs_close(firmware_fd), 0);
  EXPECT_EQ(mod.call(0x1013B, {}), PLIX_FS_DIR_ITER_REFUSED);
  EXPECT_EQ(mod.call(0x10140, {}), PLIX_FS_UNKNOWN_REQUEST);
  EXPECT_EQ(mod.call(PLIX_FS_REQ_CLOSE, {(uintptr_t)fd}), PLIX_FS_OK);
  EXPECT_EQ(plix_fs_descriptor_owner(fd), -1);
}

TEST(PlixFsModule, PathsStayInTheModulesFolderAndDescriptorsWithTheirOwner) {
  const int code = testsupport::run_in_process_image(
      [] { EXPECT_EQ(testsupport::with_tiny_module(kModuleId, "fs", "/datatx/fs.bin", body), 0); });
  EXPECT_EQ(code, 0);
}

// The platform calls themselves: flag and whence conversions, the status
// table and the end of a folder listing.
TEST(PlixFs, ConversionsStatusesAndTheEndOfAListing) {
  EXPECT_EQ(plix_fs_flags_to_oflag(0), EFS_O_RDONLY);
  EXPECT_EQ(plix_fs_flags_to_oflag(0x2), EFS_O_WRONLY);
  EXPECT_EQ(plix_fs_flags_to_oflag(0x4), EFS_O_RDWR);
  EXPECT_EQ(plix_fs_flags_to_oflag(0x6), 3u);
  EXPECT_EQ(plix_fs_flags_to_oflag(0x78), EFS_O_CREAT | EFS_O_EXCL | EFS_O_TRUNC | EFS_O_APPEND);
  EXPECT_EQ(plix_fs_mode_to_efs(0x1), 0x100u);
  EXPECT_EQ(plix_fs_mode_to_efs(0x100), 0x1u);
  EXPECT_EQ(plix_fs_mode_to_efs(0xE00), 0xE00u);
  EXPECT_EQ(plix_fs_mode_to_efs(0x1000), 0u);
  EXPECT_EQ(plix_fs_whence_to_efs(PLIX_FS_SEEK_END), 2);
  EXPECT_EQ(plix_fs_whence_to_efs(0x6), 3);
  EXPECT_EQ(plix_fs_errno_to_status(305), PLIX_FS_UNKNOWN_ERRNO);
  EXPECT_EQ(plix_fs_errno_to_status(1002), -7);
  EXPECT_EQ(plix_fs_errno_to_status(32768), -150018);
  const int code = testsupport::run_in_process_image([] {
    int fd = -1;
    EXPECT_EQ(plix_FS_Open("/p.bin", PLIX_FS_O_CREAT, nullptr), PLIX_FS_BAD_POINTER);
    ASSERT_EQ(plix_FS_Open("/p.bin", PLIX_FS_O_CREAT, &fd), PLIX_FS_OK);
    struct efs_stat st{};
    ASSERT_EQ(plix_FS_Stat_With_Handle(fd, &st), PLIX_FS_OK);
    EXPECT_EQ(st.st_mode & 0777u, 0666u);
    int32_t n = 0;
    EXPECT_NE(plix_FS_Write(fd, "x", 1, &n), PLIX_FS_OK) << "read only";
    EXPECT_EQ(plix_FS_Close(fd), PLIX_FS_OK);
    ASSERT_EQ(plix_FS_Open("/p.bin", 0x6, &fd), PLIX_FS_OK);
    char c;
    EXPECT_NE(plix_FS_Read(fd, &c, 1, &n), PLIX_FS_OK) << "access mode 3 neither reads";
    EXPECT_NE(plix_FS_Write(fd, "x", 1, &n), PLIX_FS_OK) << "nor writes";
    EXPECT_EQ(plix_FS_Close(fd), PLIX_FS_OK);
    // A large file: an end-relative seek to 0x80000000 keeps its 64 bits.
    ASSERT_EQ(plix_FS_Open("/p.bin", PLIX_FS_O_RDWR, &fd), PLIX_FS_OK);
    int64_t pos = 0;
    EXPECT_EQ(plix_FS_Seek(fd, 0x80000000ll - 0, PLIX_FS_SEEK_END, &pos), PLIX_FS_OK);
    EXPECT_EQ(pos, 0x80000000ll);
    EXPECT_EQ(plix_FS_Seek(fd, -1, PLIX_FS_SEEK_SET, &pos), plix_fs_errno_to_status(EFS_EINVAL));
    EXPECT_EQ(plix_FS_Seek(fd, 0, 0x6, &pos), plix_fs_errno_to_status(EFS_EINVAL));
    EXPECT_EQ(plix_FS_Close(fd), PLIX_FS_OK);
    ASSERT_EQ(plix_FS_Mk_Dir("/lst", 0x1F8), PLIX_FS_OK);
    EFSDIR *it = nullptr;
    ASSERT_EQ(plix_FS_Iter_Open("/lst", &it), PLIX_FS_OK);
    plix_fs_dirent e;
    int entries = 0;
    for (;;) {
      std::memset(&e, 0xAA, sizeof e);
      ASSERT_EQ(plix_FS_Iter_Next(it, &e), PLIX_FS_OK);
      if (!e.bytes[0]) break;
      entries++;
    }
    EXPECT_EQ(entries, 2) << "only . and ..";
    for (uint8_t b : e.bytes) ASSERT_EQ(b, 0);
    EXPECT_EQ(plix_FS_Iter_Close(it), PLIX_FS_OK);
    EXPECT_EQ(plix_FS_Open("/none/x", 0, &fd), -7);
    EXPECT_EQ(plix_FS_Last_Error(), -7);
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
