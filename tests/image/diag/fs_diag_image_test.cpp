// The file-system diagnostic commands inside a booted image, through the
// capture port: what the tool cannot set from outside (access checks other
// services register, the file-access lock, the privileged flag) and what
// it cannot see (a repeated request answered from the retry cache without
// doing the work again).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag_capture_port.h"
#include "efs.h"
#include "fs_diag.h"
#include "fs_golden.h"
#include "in_process_image.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::diagcap::exchange;

Bytes req(uint16_t cmd, const Bytes &body, const std::string &path = {}, bool with_path = true) {
  Bytes q = {0x4B, 62, (uint8_t)cmd, (uint8_t)(cmd >> 8)};
  q.insert(q.end(), body.begin(), body.end());
  if (with_path) {
    q.insert(q.end(), path.begin(), path.end());
    q.push_back(0);
  }
  return q;
}

Bytes le32(uint32_t v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }
Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
uint32_t word(const Bytes &p, size_t off) {
  return p.size() < off + 4 ? 0xDEADBEEF : (uint32_t)(p[off] | p[off + 1] << 8 | p[off + 2] << 16 | p[off + 3] << 24);
}

// The one answer to a request: its first byte (75 or an error code) and bytes.
Bytes answer(const Bytes &q) {
  for (const Bytes &p : exchange(q))
    if (!p.empty() && (p[0] == 0x4B || p[0] == 19 || p[0] == 20 || p[0] == 21 || p[0] == 71)) return p;
  return {};
}

const char *const kSecret[] = {"/secret"};
int g_any_calls;
int deny_secret_writes(const char *, uint32_t op) { return op != 8; }
int count_all(const char *path, uint32_t) {
  g_any_calls++;
  return std::string(path) != "/nowhere";
}

Bytes open_req(uint32_t flags, const std::string &path) { return req(2, cat(le32(flags), le32(0666)), path); }

TEST(FsDiagImage, AccessChecksLockPrivilegeAndTheRetryCache) {
  ASSERT_EQ(testsupport::run_in_process_image([] {
              ASSERT_EQ(efs_mkdir("/secret", 0777), 0);
              ASSERT_EQ(efs_symlink("/secret", "/lnk"), 0);
              ASSERT_EQ(fs_diag_access_register(kSecret, 1, deny_secret_writes), 0);
              ASSERT_EQ(fs_diag_access_register(nullptr, 0, count_all), 0);
              struct Case {
                const char *what;
                Bytes q;
                uint8_t first;
              };
              const Case cases[] = {
                  {"write below the prefix", open_req(EFS_O_WRONLY | EFS_O_CREAT, "/secret/a"), 19},
                  {"through a link to it", open_req(EFS_O_WRONLY | EFS_O_CREAT, "/lnk/a"), 19},
                  {"after a ..", open_req(EFS_O_RDWR | EFS_O_CREAT, "/x/../secret/b"), 19},
                  {"a read there", req(27, cat(le32(16), le32(0)), "/secret/a"), 0x4B},
                  {"a name that only starts alike", open_req(EFS_O_WRONLY | EFS_O_CREAT, "/secretive"), 0x4B},
                  {"the check without prefixes", req(15, {}, "/nowhere"), 19},
              };
              for (const Case &c : cases) {
                const Bytes p = answer(c.q);
                ASSERT_FALSE(p.empty()) << c.what;
                EXPECT_EQ(p[0], c.first) << c.what;
              }
              EXPECT_GT(g_any_calls, 0);
              // The same function again replaces its entry: writes are let through now.
              ASSERT_EQ(fs_diag_access_register(kSecret, 0, deny_secret_writes), 0);
              EXPECT_EQ(answer(req(15, {}, "/secret/a"))[0], 0x4B);
              fs_diag_access_clear();
              for (uint32_t i = 0; i < FS_DIAG_ACCESS_MAX; i++)
                ASSERT_EQ(fs_diag_access_register(kSecret, 1, i % 2 ? deny_secret_writes : count_all), 0) << i;
              fs_diag_access_clear();

              // While file access is locked every command answers 71.
              fs_diag_set_access_locked(1);
              EXPECT_EQ(answer(req(1, {}, {}, false))[0], 71);
              EXPECT_EQ(answer(Bytes{89, 12})[0], 71);
              fs_diag_set_access_locked(0);
              EXPECT_EQ(answer(req(1, {}, {}, false))[0], 0x4B);

              // An identical open is answered from the cache: opened once.
              const uint32_t opens = fs_diag_open_count(), hits = fs_diag_retry_hits();
              const Bytes o = open_req(EFS_O_RDONLY, "/secretive");
              const Bytes a1 = answer(o), a2 = answer(o);
              EXPECT_EQ(a1, a2);
              EXPECT_EQ(fs_diag_open_count(), opens + 1);
              EXPECT_EQ(fs_diag_retry_hits(), hits + 1);
              EXPECT_EQ(word(answer(req(3, le32(word(a1, 4)), {}, false)), 4), 0u);

              // Remove tree outside "/public/": refused unless privileged.
              ASSERT_EQ(efs_mkdir("/tree", 0777), 0);
              const Bytes rm = req(37, {9, 0}, "/tree");
              EXPECT_EQ(word(answer(rm), 6), 1u);
              fs_diag_set_privileged(1);
              EXPECT_EQ(word(answer(rm), 6), 1u) << "the identical request is answered from the cache";
              EXPECT_EQ(word(answer(req(37, {10, 0}, "/tree")), 6), 0u);
              fs_diag_set_privileged(0);
              struct efs_stat st{};
              EXPECT_EQ(efs_stat("/tree", &st), -1);
            }),
            0);
}

// Command 53 makes the golden copy (of list 0, which the image names) and
// is allowed once: a second one, or a make image after it, is refused
// with 1 and leaves the copy made. The copy is the one command 57 kind 2
// makes.
TEST(FsDiagImage, MakeGoldenCopyStoresListZeroOnce) {
  ASSERT_EQ(testsupport::run_in_process_image([] {
              const Bytes first = answer(req(53, {1, 0}, "/"));
              ASSERT_EQ(first.size(), 10u);
              EXPECT_EQ(word(first, 6), 0u);
              uint32_t pending = 1, result = 77;
              fs_golden_copy_request_state(&pending, &result);
              EXPECT_EQ(pending, 0u);
              EXPECT_EQ(result, 0u);
              struct efs_stat st{};
              EXPECT_EQ(efs_stat(FS_GOLDEN_MARKER, &st), 0);
              EXPECT_EQ(word(answer(req(53, {2, 0}, "/")), 6), 1u);
              const Bytes image = answer(req(57, {3, 0, 2}, "/"));
              ASSERT_EQ(image.size(), 11u);
              EXPECT_EQ(image[6], 0);
              EXPECT_EQ(word(image, 7), 1u);
              EXPECT_EQ(efs_stat(FS_GOLDEN_MARKER, &st), 0);
            }),
            0);
}

}  // namespace
