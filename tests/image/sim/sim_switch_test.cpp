// The remote SIM switch in the booted image: a D01 text moves the module to
// the virtual SIM played by the firmware-side SimOs and the host sees
// "SIMSWITCH: ..." on UART1; without registration in time it rolls back to
// the physical SIM and the context's former APN.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>

#include "at_pty.h"
#include "run/control.h"
#include "services_fixture.h"
#include "sim_card_fixture.h"
#include "ymra_pdp.h"
#include "ymra_trace.h"

namespace {

using attest::AtPty;

constexpr char kOldApn[] = "old.apn.example";
constexpr char kNewApn[] = "vsim.apn.example";

// The test's kernel-side helper: the SimOs card, and D01 texts run on a
// kernel thread of their own (the handling sleeps), one at a time.
struct Side {
  simtest::Card card;
  std::atomic<std::function<int()> *> job{nullptr};
  std::atomic<int> result{-9};
  std::atomic<bool> ready{false};
  svctest::Worker *worker = nullptr;  // runs for the image's life

  void start() {
    // The switch's steps on stderr, for a failure's output.
    ymra_trace_set_class(TC_SIM, 1);
    ymra_trace_set_sink([](uint32_t, uint32_t, const char *text) { std::fprintf(stderr, "trace: %s\n", text); });
    ready = card.open() && set_apn(1, kOldApn);
    worker = new svctest::Worker([this] {
      for (;;) {
        if (std::function<int()> *j = job.load()) {
          result = (*j)();
          job = nullptr;
        }
        zelt_sleep(5);
      }
    });
  }
  // Runs fn on the kernel side; its result once done (within ms), else -9.
  int on_kernel(std::function<int()> fn, int ms = 10000) {
    result = -9;
    job = &fn;
    for (int i = 0; i < ms / 5 && job.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return job.load() ? -9 : result.load();
  }
  int run(const std::string &t) {
    return on_kernel([&] { return sim_remote_mgmSmsD01(6, t.c_str()); });
  }
  uint8_t selection() {
    return static_cast<uint8_t>(on_kernel([] {
      uint8_t sel = 9;
      ymra_vsim_get_status(&sel);
      return int(sel);
    }));
  }
  static bool set_apn(uint8_t cid, const char *apn) {
    ymra_pdp_handle h = nullptr;
    if (ymra_pdp_init(&h, nullptr, nullptr) != 1) return false;
    const bool ok = ymra_pdp_APN_set(h, cid, apn) == 1;
    ymra_pdp_deinit(h);
    return ok;
  }
};

// The image with its SimOs side, UART1 in ATE0. The side outlives the
// image's threads (its worker runs to the end of the process).
struct Booted {
  explicit Booted(bool virtual_time = false) : at([this] { side.start(); }, virtual_time) {}
  Side &side = *new Side;
  AtPty at;
  bool ok() {
    if (!at.ok() || !side.ready) return false;
    at.command("ATE0\r");
    return true;
  }
};

std::string d01(const std::string &fields) {
  std::string t = fields + ",";
  return t + std::string(96 - t.size(), '0');
}

std::string apn_of(AtPty &at, int cid) {
  const std::string r = at.command("AT+CGDCONT?\r");
  const std::string key = "+CGDCONT: " + std::to_string(cid) + ",";
  const size_t p = r.find(key);
  return p == std::string::npos ? r : r.substr(p, r.find("\r\n", p) - p);
}

TEST(SimSwitch, ToTheVirtualSimWithRegistrationThenBackWithoutWaiting) {
  Booted b;
  ASSERT_TRUE(b.ok());
  Side &side = b.side;
  AtPty &at = b.at;
  const std::string physical_imsi = at.command("AT+CIMI\r");

  ASSERT_EQ(side.run(d01(std::string(kNewApn) + ",1,30,x,1,1")), 1);
  std::string urcs = at.expect("SIMSWITCH: end\r\n", 40000);
  EXPECT_NE(urcs.find("SIMSWITCH: Switching to SIM profile 1\r\n"), std::string::npos) << urcs;
  EXPECT_NE(urcs.find("SIMSWITCH: SIM registered\r\n"), std::string::npos) << urcs;
  EXPECT_LT(urcs.find("Switching"), urcs.find("SIM registered")) << urcs;
  EXPECT_NE(at.command("AT+CIMI\r").find(simtest::kImsi), std::string::npos);
  EXPECT_NE(apn_of(at, 1).find(kNewApn), std::string::npos) << apn_of(at, 1);
  YMRA_VSIM_SHADOW shadow{};
  ASSERT_EQ(side.on_kernel([&] { return ymra_vsim_shadow_file(0, &shadow); }), 1);
  EXPECT_EQ(shadow.enable, 1);
  EXPECT_STREQ(shadow.apn, kOldApn) << "the physical SIM's APN kept for the way back";

  // The profile in use: only the APN, "end" at once.
  ASSERT_EQ(side.run(d01("same.apn,1,30,x,1,1")), 1);
  urcs = at.expect("SIMSWITCH: end\r\n", 5000);
  EXPECT_EQ(urcs.find("Switching"), std::string::npos) << urcs;
  EXPECT_NE(apn_of(at, 1).find("same.apn"), std::string::npos);

  // Back to the physical SIM without waiting (time-out 0); shadow 1 is
  // refused there before anything changes.
  EXPECT_EQ(side.run(d01("apn,1,0,x,0,1")), 0);
  ASSERT_EQ(side.run(d01(std::string(kOldApn) + ",1,0,x,0,0")), 1);
  urcs = at.expect("SIMSWITCH: Switching to SIM profile 0\r\n", 10000);
  EXPECT_NE(urcs.find("SIMSWITCH: Switching to SIM profile 0"), std::string::npos) << urcs;
  for (int i = 0; i < 100 && at.command("AT+CIMI\r").find(simtest::kImsi) != std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(at.command("AT+CIMI\r"), physical_imsi);
}

// No registration in time: "SIM NOT registered", the switch back to the
// physical SIM with the context's former APN, then "end" once the guard
// time is over. Virtual time: the registration time-out and the minute's
// guard pass without the test waiting them out.
TEST(SimSwitch, WithoutRegistrationTheSwitchRollsBack) {
  modem_register_control_commands();
  Booted b(true);
  ASSERT_TRUE(b.ok());
  Side &side = b.side;
  AtPty &at = b.at;
  ASSERT_NE(control::execute("modem creg 0").find("\"ok\":true"), std::string::npos);
  ASSERT_EQ(side.run(d01(std::string(kNewApn) + ",1,5,x,1,0")), 1);
  std::string urcs = at.expect("SIMSWITCH: Switching to SIM profile 0\r\n", 20000);
  EXPECT_NE(urcs.find("SIMSWITCH: Switching to SIM profile 1\r\n"), std::string::npos) << urcs;
  EXPECT_NE(urcs.find("SIMSWITCH: SIM NOT registered\r\n"), std::string::npos) << urcs;
  EXPECT_NE(apn_of(at, 1).find(kOldApn), std::string::npos) << apn_of(at, 1);
  EXPECT_EQ(side.selection(), 0);
  EXPECT_EQ(side.run(d01("apn,1,0,x,1,0")), 0) << "still in progress until the guard ends it";
  urcs = at.expect("SIMSWITCH: end\r\n", 70000);
  EXPECT_NE(urcs.find("SIMSWITCH: end"), std::string::npos) << urcs;
}

}  // namespace
