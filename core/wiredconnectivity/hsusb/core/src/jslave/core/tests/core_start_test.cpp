// The stack's start from its options and the device core's registration
// rules: controller entries, function drivers, enable, the driver registry,
// and the long and the super-speed answers of chapter 9.
#include <gtest/gtest.h>

#include "core_harness.h"

namespace {

// Each case stands for a boot: the boot resets run before it.
using CoreStart = ktest::BootTest;
using CoreChp9Speed = ktest::BootTest;
using CoreReconfig = ktest::BootTest;

using usbtest::control;
using usbtest::g_dcd;
using usbtest::in_stack;

// The harness has already enabled the core once during start, so the controller count is 1 on
// entry. A second enable must report success without calling the double again, which is why the
// count stays at 1.
TEST_F(CoreStart, EnableOfAnEnabledCoreDoesNotReachTheController) {
  in_stack([] {
    EXPECT_EQ(core_enable(g_dcd.core), 0);
    EXPECT_EQ(g_dcd.enables, 1);
    // 0 means the host has not yet selected a configuration; enabling alone does not select one.
    EXPECT_EQ(core_get_curr_configuration(0), 0);
    // A function driver registered after the start is refused.
    EXPECT_EQ(core_register_fd(static_cast<core_t *>(g_dcd.core), nullptr, nullptr), HSU_EFAIL);
  });
}

// Each row tweaks a good set of parameters into one that cannot start, then checks the exact error
// and that the controller was never enabled. The closing start with no tweak proves that nothing
// left behind by the failures blocks a good one.
TEST_F(CoreStart, StartOptionsThatCannotStartAreRefusedAndUndone) {
  struct Case {
    const char *name;
    std::function<void(device_params_t &)> tweak;
    int rc;
  };
  // These tables are static because the capture-less lambdas below take their addresses and the
  // parameters keep those pointers after the tweak returns.
  static fd_instance_t no_init[1] = {{FD_VENDOR, 1, nullptr}};
  static fd_instance_t unknown[1] = {{42, 1, nullptr}};
  static config_param_t cfg_no_init = {1, no_init, nullptr, 0, 50};
  static config_param_t cfg_unknown = {1, unknown, nullptr, 0, 50};
  static fd_instance_t acm[1] = {{FD_ACM, 1, nullptr}};
  static config_param_t cfg_acm = {1, acm, nullptr, 0, 50};
  const Case cases[] = {
      {"vendor entry without init callback", [](device_params_t &p) { p.config_param = &cfg_no_init; }, HSU_EINVAL},
      {"unknown function kind", [](device_params_t &p) { p.config_param = &cfg_unknown; }, HSU_EINVAL},
      {"CDC kind without its initialiser", [](device_params_t &p) { p.config_param = &cfg_acm; }, HSU_EINVAL},
  };
  // One kernel for all cases: each failed start must be undone so far
  // that the next start from the same block succeeds.
  ASSERT_EQ(ktest::run_in_kernel([&] {
              void *v = nullptr;
              uint32_t p = 0;
              // The pool is allocated once and reused by every attempt, so a later start meets
              // whatever an earlier failure left in the same memory.
              ASSERT_TRUE(usb_alloc_memory(usbtest::kPoolBytes, &v, &p));
              // Repeats the set-up of start_on rather than calling it, because start_on turns
              // every failure into -1 and the cases compare the exact error code.
              auto attempt = [&](const std::function<void(device_params_t &)> &tweak) {
                // Clearing the double first makes the enable count belong to this attempt alone.
                usbtest::g_dcd = {};
                usbtest::g_params = {};
                usbtest::g_params.kind = 1;
                usbtest::g_params.dev_info = &usbtest::g_info;
                usbtest::g_params.num_of_configs = 1;
                usbtest::g_params.config_param = &usbtest::g_config;
                if (tweak) tweak(usbtest::g_params);
                usbtest::g_controllers[0] = {0, 2, &usbtest::g_params};
                usbtest::g_opts = {};
                usbtest::g_opts.mem = {reinterpret_cast<uintptr_t>(v), p, usbtest::kPoolBytes, 0, 0, 0};
                usbtest::g_opts.num_controllers = 1;
                usbtest::g_opts.controllers = usbtest::g_controllers;
                usbtest::g_opts.driver_registrations = usbtest::kRegistrations;
                return jstart_stack(&usbtest::g_opts);
              };
              for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                EXPECT_EQ(attempt(c.tweak), c.rc);
                EXPECT_EQ(g_dcd.enables, 0);
              }
              // The empty function skips the tweak, so this attempt uses the unchanged vendor
              // composition.
              EXPECT_EQ(attempt({}), 0);
              EXPECT_EQ(g_dcd.enables, 1);
              // A full 18-byte device descriptor shows the restarted core really answers on EP0,
              // not just that the start returned 0.
              EXPECT_EQ(control(0x80, 6, 0x0100, 0, 18).data.size(), 18u);
            }),
            0);
}

TEST_F(CoreStart, DuplicateControllerIndicesAreRefused) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              usbtest::start_stack();
              // Both entries carry index 1 and differ only in their second field, so the index
              // alone must cause the refusal.
              const jcontroller_entry_t twice[2] = {{1, 2, nullptr}, {1, 3, nullptr}};
              EXPECT_EQ(core_init(twice, 2), HSU_EINVAL);
            }),
            0);
}

TEST_F(CoreStart, DriverRegistryRefusesIncompleteDriversAndNamesUnclaimedDevices) {
  in_stack([] {
    // Only the attach slot is filled; the empty detach slot after it is what makes this driver
    // incomplete.
    const driver_methods_t no_detach = {nullptr, [](jdevice_t) { return 0; }, nullptr, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(jdriver_register(JDRIVER_USB, &no_detach, "half", 0, 0), HSU_EINVAL);
    EXPECT_EQ(jdriver_register(JDRIVER_USB, nullptr, "none", 0, 0), HSU_EINVAL);
    EXPECT_EQ(jdriver_register(7, &usbtest::kDriver, "odd", 0, 0), HSU_EINVAL);
    jdevice_t a = jdevice_add(nullptr);
    jdevice_t b = jdevice_add(nullptr);
    // With no JDRIVER_USB driver registered, attach finds no taker, yet it still names the device.
    // The numbers in the names follow the order of the attach calls.
    EXPECT_EQ(jdriver_attach(JDRIVER_USB, a, 0, nullptr), HSU_ENOENT);
    EXPECT_EQ(jdriver_attach(JDRIVER_USB, b, 0, nullptr), HSU_ENOENT);
    EXPECT_STREQ(j_device_get_nameunit(a), "unknown0");
    EXPECT_STREQ(j_device_get_nameunit(b), "unknown1");
    EXPECT_EQ(jdriver_attach(5, a, 0, nullptr), HSU_EINVAL);
    jdevice_delete(a);
    jdevice_delete(b);
  });
}

TEST_F(CoreChp9Speed, SuperSpeedRefusesTheQualifierAndAddsCompanions) {
  in_stack([] {
    // 0x0600 asks for the device qualifier, which describes the other of full and high speed and
    // so has no meaning at SuperSpeed.
    EXPECT_EQ(control(0x80, 6, 0x0600, 0, 10, {}, SPEED_SUPER).rc, HSU_EINVAL);
    const auto cfg = control(0x80, 6, 0x0200, 0, 0xFF, {}, SPEED_SUPER);
    ASSERT_EQ(cfg.rc, 0);
    // 9 bytes of configuration, 9 of interface, then a 7-byte endpoint and a 6-byte companion for
    // each of the two bulk pipes: 44 in total.
    EXPECT_EQ(cfg.data.size(), 9u + 9 + 2 * (7 + 6));
    // Byte 8 is the maximum power, counted in 8 mA units at SuperSpeed: 0x70 is 112, or 896 mA.
    EXPECT_EQ(cfg.data[8], 0x70);
    // The first endpoint starts at 18 and takes 7 bytes, so its companion starts at 25 and its
    // type byte is at 26; 48 is 0x30, the companion type.
    EXPECT_EQ(cfg.data[18 + 7 + 1], 48);  // companion after the first endpoint
  });
}

// The descriptor's length field is one byte and each character takes two. 126 characters plus the
// 2-byte header give 254, while all 200 would need 402.
TEST_F(CoreChp9Speed, LongStringIsCutAt126Characters) {
  static const std::string long_name(200, 'x');
  static device_info_t info;
  in_stack(
      [] {
        const auto dev = control(0x80, 6, 0x0100, 0, 18);
        // Byte 15 of the device descriptor is the product string's index. The length of 0xFFFF
        // keeps the request from being what shortens the answer.
        const auto s = control(0x80, 6, static_cast<uint16_t>(0x0300 | dev.data[15]), 0x0409, 0xFFFF);
        EXPECT_EQ(s.data.size(), 254u);
        EXPECT_EQ(s.data[0], 254);
      },
      [](device_params_t &p) {
        // Works on a copy so that the shared device info keeps its short name for other tests.
        info = usbtest::g_info;
        info.product_name = long_name.c_str();
        p.dev_info = &info;
      });
}

}  // namespace

namespace {

// Filled by the completion callback. rc starts at 1, so a callback that never ran cannot be
// mistaken for success, which is 0.
struct ReconfigResult {
  int calls = 0;
  int rc = 1;
};

TEST_F(CoreReconfig, NewCompositionIsServedAfterTheRebuild) {
  in_stack([] {
    ASSERT_EQ(control(0x00, 9, 1, 0, 0).rc, 0);
    static device_info_t info = usbtest::g_info;
    info.product = 0x110B;
    device_params_t p = usbtest::g_params;
    p.dev_info = &info;
    static ReconfigResult res;
    ASSERT_EQ(core_reconfig(0, &p, [](void *a, int rc) {
                auto *r = static_cast<ReconfigResult *>(a);
                r->calls++;
                r->rc = rc;
              }, &res),
              0);
    // Checked straight after the call: the callback has already run by the time core_reconfig
    // returns.
    EXPECT_EQ(res.calls, 1);
    EXPECT_EQ(res.rc, 0);
    EXPECT_EQ(core_get_curr_configuration(0), 0);  // the host configures again
    const auto dev = control(0x80, 6, 0x0100, 0, 18);
    ASSERT_EQ(dev.rc, 0);
    // The product id sits at offset 10, low byte first: 0x0B then 0x11 reads as 0x110B, where the
    // old composition had 0x110A.
    EXPECT_EQ(usbtest::le16(dev.data, 10), 0x110B);
    EXPECT_EQ(control(0x00, 9, 1, 0, 0).rc, 0);
    // The stack was started with a single controller at index 0, so index 3 names none.
    EXPECT_EQ(core_reconfig(3, &p, nullptr, nullptr), HSU_EINVAL);
  });
}

// A core restart while a reconfiguration waits for the host to see the
// device leave: the restart takes the rebuild (as it does before queueing
// it on its task), the waiting caller then leaves it, and the new
// composition is built and reported exactly once.
TEST_F(CoreReconfig, RestartDuringTheWaitTakesTheRebuildOnce) {
  in_stack([] {
    static int inits = 0;
    // Wraps the usual init to count how often the composition is built; a rebuild run by both
    // sides would show as 2.
    static fd_instance_t counted[1] = {{FD_VENDOR, 1, [](core_t *c) {
                                          inits++;
                                          return usbtest::fn_init(c);
                                        }}};
    static config_param_t cfg = usbtest::g_config;
    cfg.fd_instances = counted;
    static device_info_t info = usbtest::g_info;
    info.product = 0x110B;
    static device_params_t p = usbtest::g_params;
    p.dev_info = &info;
    p.config_param = &cfg;
    static ReconfigResult res;
    static int reconfig_rc = 1;
    static bool returned = false;
    EXPECT_EQ(core_reconfig_take_pending(0), 0);  // nothing pending
    // Static, like the data it uses, because the spawned thread receives only its address and runs
    // alongside this body.
    static std::function<void()> reconfigure = [] {
      reconfig_rc = core_reconfig(0, &p, [](void *a, int rc) {
        auto *r = static_cast<ReconfigResult *>(a);
        r->calls++;
        r->rc = rc;
      }, &res);
      returned = true;
    };
    ktest::spawn("reconfig", ktest::kBodyPriority, &reconfigure);
    // Gives the new thread time to enter its wait; the check that follows confirms it has not
    // returned yet.
    hsu_os_delay_ms(50);
    ASSERT_FALSE(returned);
    ASSERT_EQ(core_reconfig_take_pending(0), 1);
    EXPECT_EQ(core_reconfig_take_pending(0), 0);  // taken once
    // Until the taken rebuild has run, a new reconfiguration is refused.
    EXPECT_EQ(core_reconfig(0, &p, nullptr, nullptr), HSU_EINVAL);
    // Runs the taken rebuild on this thread, so the callback and init counts reach 1 here,
    // whatever the waiting caller does.
    core_reconfig_run_pending(0);
    EXPECT_EQ(res.calls, 1);
    EXPECT_EQ(res.rc, 0);
    EXPECT_EQ(inits, 1);
    // Polls for at most 20 times 20 ms, so a caller that never wakes fails the test instead of
    // hanging it.
    for (int i = 0; i < 20 && !returned; i++) hsu_os_delay_ms(20);
    ASSERT_TRUE(returned);
    // The waiting caller still gets 0 although the rebuild was done by someone else.
    EXPECT_EQ(reconfig_rc, 0);
    EXPECT_EQ(res.calls, 1);
    EXPECT_EQ(inits, 1);
    core_reconfig_run_pending(0);  // nothing left to run
    EXPECT_EQ(inits, 1);
    const auto dev = control(0x80, 6, 0x0100, 0, 18);
    ASSERT_EQ(dev.rc, 0);
    EXPECT_EQ(usbtest::le16(dev.data, 10), 0x110B);
  });
}

TEST_F(CoreReconfig, FailedRebuildReportsItsErrorAndLeavesNoFunctions) {
  in_stack([] {
    static fd_instance_t no_init[1] = {{FD_VENDOR, 1, nullptr}};
    static config_param_t cfg = {1, no_init, nullptr, 0, 50};
    device_params_t p = usbtest::g_params;
    p.config_param = &cfg;
    static ReconfigResult res;
    // The two results are separate: core_reconfig returns 0 because the request was carried
    // through, while the callback receives the rebuild's own error.
    ASSERT_EQ(core_reconfig(0, &p, [](void *a, int rc) { static_cast<ReconfigResult *>(a)->rc = rc; }, &res), 0);
    EXPECT_EQ(res.rc, HSU_EINVAL);
    core_t *c = static_cast<core_t *>(g_dcd.core);
    EXPECT_EQ(core_get_state(c), 2);  // function drivers gone
    // With no functions registered there is nothing to present to a host, so enabling is refused.
    EXPECT_EQ(core_enable(c), HSU_EFAIL);
  });
}

}  // namespace
