// The hosted services in the booted image: the secure-socket service's
// private folder is closed to application modules however it is named,
// a module reads and converts the system timer through 0x1045C-0x1045E,
// a diagnostic log file is closed and removed, and the Wi-Fi link's timer
// is released by the frame that ends its wait.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "efs.h"
#include "hosted.h"
#include "plix.h"
#include "services_fixture.h"
#include "tiny_module.h"
#include "zelt_timer.h"
#include "zelt_txm.h"

namespace {

TEST(Hosted, ThePrivateFolderIsClosedToModules) {
  svctest::in_image([] {
    const struct {
      const char *path;
      uint32_t op;
      int want;
    } cases[] = {
        {"/datatx/private/ssl/certs/c1", EFS_ACCESS_READ, 0},
        {"/datatx/private/anything", EFS_ACCESS_WRITE, 0},
        {"/datatx/private", EFS_ACCESS_READ, 0},
        {"/datatx/private/", EFS_ACCESS_READ, 0},
        {"/datatx/./x/../private/ssl", EFS_ACCESS_READ, 0},
        {"/datatx", EFS_ACCESS_WRITE, 0},  // removing or renaming it from above
        {"/datatx/privateer", EFS_ACCESS_WRITE, 1},
        {"/datatx/plain.txt", EFS_ACCESS_WRITE, 1},
    };
    for (const auto &c : cases) EXPECT_EQ(fs_access_check(c.path, c.op), c.want) << c.path;
    // The module file API's form of the check, on the same table.
    EXPECT_EQ(efs_protected_check("/datatx/private/ssl/keyblob/takey.blob", EFS_ACCESS_READ), -1);
    // Registering again replaces the entry: still closed, and no new entry.
    SSL_private_dir_protect();
    EXPECT_EQ(fs_access_check("/datatx/private/ssl/keyblob/takey.nonce", EFS_ACCESS_READ), 0);
  });
}

TEST(Hosted, AModuleReadsAndConvertsTheSystemTimer) {
  svctest::in_image([] {
    static uint8_t rec[ZELT_MODULE_INSTANCE_BYTES];
    rtos_module_instance *m = testsupport::tiny_module_started(0x48535444, "hst", rec);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(testsupport::run_on_module_thread(m, [](rtos_module_instance *mod) {
      auto *w = reinterpret_cast<uint32_t *>(mod->data_start);  // w[0] high, w[1] low
      auto *args = reinterpret_cast<uintptr_t *>(mod->data_start + 64);
      auto call = [&](uint32_t req, uint64_t value, uint32_t unit, bool both = true) {
        w[0] = w[1] = 0xA5A5A5A5u;
        args[0] = (uint32_t)value;
        args[1] = (uint32_t)(value >> 32);
        args[2] = unit;
        return rtos_module_kernel_call(req, (uintptr_t)&w[0], both ? (uintptr_t)&w[1] : 0, (uintptr_t)args);
      };
      auto result = [&] { return (uint64_t)w[0] << 32 | w[1]; };
      ASSERT_EQ(call(0x1045C, 0, 0), 0);
      EXPECT_NE(result(), 0u);
      EXPECT_NE(result(), ~0ull);
      const struct {
        uint32_t req;
        uint64_t value;
        uint32_t unit;
        uint64_t want;
      } cases[] = {
          {0x1045E, 19200000, 2, 1000},       {0x1045E, 19200000, 0, 19200000}, {0x1045E, 19200000, 4, ~0ull},
          {0x1045D, 1000, 2, 19200000},        {0x1045D, 0, 3, 0},               {0x1045E, 0, 9, 0},
          {0x1045E, 19200000ull * 7, 3, 7},
      };
      for (const auto &c : cases) {
        ASSERT_EQ(call(c.req, c.value, c.unit), 0) << std::hex << c.req;
        EXPECT_EQ(result(), c.want) << std::hex << c.req << " " << c.value << " unit " << c.unit;
      }
      // A missing output: -1 and nothing written.
      EXPECT_EQ(call(0x1045E, 19200000, 2, false), -1);
      EXPECT_EQ(w[0], 0xA5A5A5A5u);
      EXPECT_EQ(w[1], 0xA5A5A5A5u);
    }));
    rtos_module_stop(m);
  });
}

TEST(Hosted, ADiagnosticLogFileIsClosedAndRemoved) {
  svctest::in_image([] {
    const char *path = "/diag_log_test.bin";
    diag_log_file rec{efs_open(path, EFS_O_CREAT | EFS_O_WRONLY, 0644), path};
    ASSERT_GE(rec.fd, 0);
    ASSERT_EQ(efs_write(rec.fd, "abc", 3), 3);
    const int32_t fd = rec.fd;
    diag_file_close_remove(&rec);
    EXPECT_EQ(rec.fd, -1);
    EXPECT_EQ(efs_close(fd), -1);  // closed already
    struct efs_stat st{};
    EXPECT_NE(efs_stat(path, &st), 0);
    // No descriptor: only the removal.
    const int again = efs_open(path, EFS_O_CREAT | EFS_O_WRONLY, 0644);
    ASSERT_GE(again, 0);
    ASSERT_EQ(efs_close(again), 0);
    diag_log_file closed{-1, path};
    diag_file_close_remove(&closed);
    EXPECT_NE(efs_stat(path, &st), 0);
    diag_file_close_remove(&closed);  // nothing left to remove: logged only
    diag_file_close_remove(nullptr);
  });
}

TEST(Hosted, TheAddressFrameReleasesTheSwitchOnTimer) {
  svctest::in_image([] {
    static int fired = 0;
    wifi_pos_link = {};
    wifi_pos_link.state = WIFI_POS_SWITCHING;
    wifi_pos_link.timer = zelt_timer_create_oneshot_ms(50, [](uintptr_t) { fired++; }, 0);
    ASSERT_NE(wifi_pos_link.timer, nullptr);
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
    wifi_pos_on_mac(mac, sizeof mac);
    EXPECT_EQ(wifi_pos_link.timer, nullptr);
    EXPECT_EQ(wifi_pos_link.state, WIFI_POS_ON);
    zelt_sleep(200);
    EXPECT_EQ(fired, 0);  // stopped before it ran out
    wifi_pos_timer_release(&wifi_pos_link.timer);  // none left: nothing happens
    wifi_pos_link = {};
  });
}

}  // namespace
