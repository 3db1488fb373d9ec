// The multiplexer driven from the host's side by the test initiator, over a
// lower port held in memory: frames and check sequence, DLC open and close,
// data on DLCIs 1 to 3 at once, control-channel commands, flow control,
// bad frames, close-down, and the decisions of AT+CMUX.
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmux.h"
#include "cmux_lower_port.h"
#include "dsr.h"
#include "initiator.h"
#include "kernel_harness.h"
#include "vsd.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

using initiator::Bytes;

// The lower port and the AT engine, as far as the multiplexer sees them.
std::deque<uint8_t> &g_host_to_module = cmux_lower::g.host_to_module;
Bytes &g_module_to_host = cmux_lower::g.module_to_host;
int &g_restore_calls = cmux_lower::g.restore_calls, &g_restore_count = cmux_lower::g.restore_count,
    &g_restore_flow = cmux_lower::g.restore_flow;
int &g_line_dcd = cmux_lower::g.line_dcd, &g_line_ring = cmux_lower::g.line_ring;
int &g_tx_free = cmux_lower::g.tx_free;
std::map<int, std::vector<int>> &g_events = cmux_lower::g.events;

void settle(uint32_t ms = 100) { zelt_sleep_timetick(hw::ms_to_ticks(ms)); }

void host_send(const Bytes &b) {
  cmux_lower::send(b.data(), b.size());
  settle();
}

std::vector<initiator::Frame> take_frames() {
  auto f = initiator::parse(g_module_to_host);
  g_module_to_host.clear();
  return f;
}

void install(bool answering = true, int flow = 0) {
  cmux_lower::install(answering);
  ASSERT_EQ(CMUX_Start(0, flow, 1), 1);
}

template <typename F>
void run(F body) {
  zelt_boot_reset_run();  // each run stands for a boot
  ASSERT_EQ(ktest::run_in_kernel([&] {
              dsr_init();
              body();
            }),
            0);
}

void open_dlc(uint8_t dlci) {
  host_send(initiator::frame(dlci, initiator::SABM));
  auto f = take_frames();
  ASSERT_GE(f.size(), 1u);
  EXPECT_EQ(f[0].ctrl, initiator::UA);
  EXPECT_EQ(f[0].dlci(), dlci);
}

TEST(CmuxFrame, CheckSequenceMatchesTheExamples) {
  const uint8_t sabm[] = {0x03, 0x3F, 0x01};
  const uint8_t ua[] = {0x03, 0x73, 0x01};
  EXPECT_EQ(cmux_fcs(sabm, 3), 0x1C);
  EXPECT_EQ(cmux_fcs(ua, 3), 0xD7);
  // The table and a bit-by-bit register agree over every single octet.
  for (int v = 0; v < 256; v++) {
    const uint8_t b = static_cast<uint8_t>(v);
    EXPECT_EQ(cmux_fcs(&b, 1), initiator::crc_bitwise(&b, 1)) << v;
  }
}

TEST(CmuxFrame, SabmOnControlChannelIsAnsweredWithTheExactUa) {
  run([] {
    install();
    EXPECT_EQ(CMUX_GetState(), CMUX_STATE_STARTED);
    host_send(initiator::frame(0, initiator::SABM));
    EXPECT_EQ(g_module_to_host, (Bytes{0xF9, 0x03, 0x73, 0x01, 0xD7, 0xF9}));
    EXPECT_EQ(CMUX_GetState(), CMUX_STATE_RUNNING);
    g_module_to_host.clear();
    // DLCI 5 and above have no record: DM, and nothing else.
    host_send(initiator::frame(5, initiator::SABM));
    auto f = take_frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].ctrl, initiator::DM);
    EXPECT_EQ(f[0].addr, (5 << 2) | 3);
    EXPECT_TRUE(f[0].fcs_ok);
  });
}

TEST(CmuxFrame, RepeatedFlagsAndASharedFlag) {
  run([] {
    install();
    Bytes b{0xF9, 0xF9, 0xF9};
    Bytes s = initiator::frame(0, initiator::SABM);
    b.insert(b.end(), s.begin(), s.end());
    host_send(b);
    EXPECT_EQ(take_frames().size(), 1u);
    // Two SABMs sharing one flag: the second lacks its own opening flag.
    Bytes two = initiator::frame(0, initiator::SABM);
    Bytes second = initiator::frame(0, initiator::SABM);
    two.insert(two.end(), second.begin() + 1, second.end());
    host_send(two);
    EXPECT_EQ(take_frames().size(), 1u);
  });
}

TEST(CmuxChannels, OpenOneToThreeAndRunAtOnEachAtOnce) {
  run([] {
    install();
    open_dlc(0);
    for (uint8_t d = 1; d <= 3; d++) {
      host_send(initiator::frame(d, initiator::SABM));
      auto f = take_frames();
      ASSERT_EQ(f.size(), 2u) << int(d);
      EXPECT_EQ(f[0].ctrl, initiator::UA);
      EXPECT_TRUE(f[0].fcs_ok);
      // The module's MSC for the new DLC: DSR and CTS on.
      ASSERT_EQ(f[1].info.size(), 4u);
      EXPECT_EQ(f[1].info[0], 0xE3);  // a command from the module
      EXPECT_EQ(f[1].info[2], (d << 2) | 3);
      EXPECT_EQ(f[1].info[3], 0x0D);
      EXPECT_EQ(VSD_Get_Port_Code(d), VSD_PORT_CMUX_DLCI1 + d - 1);
    }
    // One burst carrying a command for each channel, interleaved.
    Bytes burst;
    for (int round = 0; round < 2; round++)
      for (uint8_t d = 1; d <= 3; d++) {
        auto u = initiator::uih(d, "AT\r");
        burst.insert(burst.end(), u.begin(), u.end());
      }
    host_send(burst);
    std::map<int, std::string> answers;
    for (auto &f : take_frames()) {
      EXPECT_TRUE(f.fcs_ok);
      EXPECT_EQ(f.ctrl, initiator::UIH);
      EXPECT_EQ(f.addr & 3, 1);  // C/R 0 from the module
      answers[f.dlci()] += f.text();
    }
    for (int d = 1; d <= 3; d++) EXPECT_EQ(answers[d], "\r\nOK\r\n\r\nOK\r\n") << d;
  });
}

TEST(CmuxChannels, LongFrameWithTwoLengthOctets) {
  run([] {
    ASSERT_EQ(CMUX_SetN1(1500), 0);
    install(false);
    open_dlc(0);
    open_dlc(1);
    const std::string big(1200, 'x');
    host_send(initiator::uih(1, big));
    char buf[2048];
    EXPECT_EQ(CMUX_QueueOut(1, buf, sizeof buf), 1200);
    // Past N1: dropped whole.
    CMUX_SetN1(1000);
    host_send(initiator::uih(1, big));
    EXPECT_EQ(CMUX_RxQueueCount(1), 0);
    // The module splits its own output into frames of at most N1 octets.
    CMUX_SetN1(100);
    take_frames();
    const std::string out(250, 'y');
    EXPECT_EQ(CMUX_Write(1, out.data(), 250, 0), 250);
    settle();
    std::string got;
    for (auto &f : take_frames()) {
      EXPECT_LE(f.info.size(), 100u);
      got += f.text();
    }
    EXPECT_EQ(got, out);
  });
}

TEST(CmuxChannels, BadFramesAreRefusedAndTheLinkGoesOn) {
  run([] {
    install();
    open_dlc(0);
    open_dlc(1);
    take_frames();
    const std::vector<Bytes> bad = [] {
      std::vector<Bytes> v;
      Bytes bad_fcs = initiator::frame(2, initiator::SABM);
      bad_fcs[4] ^= 0x55;
      v.push_back(bad_fcs);
      v.push_back(initiator::uih(9, "AT\r"));           // no such DLCI
      v.push_back(initiator::uih(2, "AT\r"));           // DLCI not opened
      v.push_back(initiator::uih(1, std::string(200, 'z')));  // over N1 (127)
      Bytes no_close = initiator::frame(3, initiator::SABM);
      no_close.back() = 0x00;
      v.push_back(no_close);
      v.push_back(Bytes{0xF9, 0x07, 0xEF});                    // truncated
      Bytes noise;
      for (int i = 0; i < 3000; i++) noise.push_back(static_cast<uint8_t>((i * 131 + 7) & 0xFF));
      v.push_back(noise);
      return v;
    }();
    for (const Bytes &b : bad) {
      host_send(b);
      for (auto &f : take_frames()) EXPECT_NE(f.ctrl, initiator::UA);
    }
    EXPECT_EQ(CMUX_RxQueueCount(2), 0);
    // The receiver hunts again: a good command is still answered.
    host_send(Bytes{0xF9});  // ends whatever the noise left half-assembled
    host_send(initiator::uih(1, "AT\r"));
    std::string text;
    for (auto &f : take_frames()) text += f.text();
    EXPECT_NE(text.find("OK"), std::string::npos);
  });
}

TEST(CmuxControl, TestPscMscAndUnknownCommands) {
  run([] {
    install(false);
    open_dlc(0);
    open_dlc(1);
    take_frames();
    // Test: echoed unchanged but for C/R.
    host_send(initiator::control(0x08, {0x11, 0x22, 0x33}));
    auto f = take_frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].info, (Bytes{0x21, 0x07, 0x11, 0x22, 0x33}));
    // PSC: 41 03 01 whatever its parameter.
    host_send(initiator::control(0x10, {0x07}));
    f = take_frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].info, (Bytes{0x41, 0x03, 0x01}));
    // Parameter negotiation and other types: no answer.
    host_send(initiator::control(0x20, {0x01, 0, 0, 0, 0x7F, 0, 0, 0}));
    EXPECT_TRUE(take_frames().empty());
    // MSC: DTR change raises event 4 and the message comes back with C/R 0.
    g_events[1].clear();
    host_send(initiator::msc(1, CMUX_V24_RTC | CMUX_V24_RTR));
    f = take_frames();
    ASSERT_GE(f.size(), 1u);
    EXPECT_EQ(f[0].info[0], 0xE1);
    EXPECT_EQ(f[0].info[3], CMUX_V24_RTC | CMUX_V24_RTR | 1);
    ASSERT_FALSE(g_events[1].empty());
    EXPECT_EQ(g_events[1][0], CMUX_EV_DTR);
    int dtr = -1, rts = -1;
    EXPECT_EQ(CMUX_GetLines(1, &dtr, &rts), 0);
    EXPECT_EQ(dtr, 1);
    EXPECT_EQ(rts, 1);
    // MSC with a break octet: three escape characters and event 2.
    host_send(initiator::control(0x38, {0x07, 0x0D, 0x03}));
    char buf[8] = {};
    EXPECT_EQ(CMUX_QueueOut(1, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "+++");
    EXPECT_NE(std::find(g_events[1].begin(), g_events[1].end(), CMUX_EV_BREAK), g_events[1].end());
    take_frames();
    // A short MSC (no signal octet) is ignored without reading past it.
    host_send(initiator::control(0x38, {0x07}));
    EXPECT_TRUE(take_frames().empty());
  });
}

TEST(CmuxControl, FlowControlHoldsDataUntilRtr) {
  run([] {
    install(false, 1);
    open_dlc(0);
    open_dlc(1);
    open_dlc(2);
    take_frames();
    EXPECT_EQ(CMUX_Write(1, "held", 4, 0), 4);
    EXPECT_EQ(CMUX_Write(2, "held", 4, 0), 4);
    settle();
    EXPECT_TRUE(take_frames().empty());
    // RTR on DLC 2 only: DLC 1 stays blocked and does not hold DLC 2 up.
    host_send(initiator::msc(2, CMUX_V24_RTC | CMUX_V24_RTR));
    std::string two;
    for (auto &f : take_frames()) {
      if (f.dlci() == 2) {
        two += f.text();
      } else {
        EXPECT_NE(f.dlci(), 1);
      }
    }
    EXPECT_EQ(two, "held");
    EXPECT_EQ(CMUX_TxQueueCount(1), 4);
  });
}

TEST(CmuxChannels, WatermarksDriveTheModuleCts) {
  run([] {
    install(false);
    open_dlc(0);
    open_dlc(1);
    take_frames();
    // Fill the ring past its high watermark: an MSC with RTR clear goes out.
    const std::string chunk(100, 'a');
    const Bytes one = initiator::uih(1, chunk);
    for (int i = 0; i < 41; i++) g_host_to_module.insert(g_host_to_module.end(), one.begin(), one.end());
    CMUX_LowerPortEvent(0, 1);
    settle();
    cmux_dlc_info info{};
    CMUX_GetDlcInfo(1, &info);
    EXPECT_EQ(info.rx_count, 4100);
    EXPECT_EQ(info.local_v24 & CMUX_V24_RTR, 0);
    bool lock_sent = false;
    for (auto &f : take_frames())
      if (f.info.size() == 4 && f.info[0] == 0xE3 && !(f.info[3] & CMUX_V24_RTR)) lock_sent = true;
    EXPECT_TRUE(lock_sent);
    // Reading down to the low watermark unlocks it.
    char buf[4096];
    CMUX_QueueOut(1, buf, 4100 - 1638);
    settle();
    bool unlock_sent = false;
    for (auto &f : take_frames())
      if (f.info.size() == 4 && f.info[0] == 0xE3 && (f.info[3] & CMUX_V24_RTR)) unlock_sent = true;
    EXPECT_TRUE(unlock_sent);
  });
}

TEST(CmuxChannels, LinesAndControlRequests) {
  run([] {
    install(false);
    open_dlc(0);
    open_dlc(1);
    open_dlc(2);
    EXPECT_EQ(CMUX_SetLines(1, 2, 2, 1, 2), 0);
    EXPECT_EQ(CMUX_SetLines(2, 2, 2, 1, 2), 0);
    EXPECT_EQ(g_line_dcd, 1);
    EXPECT_EQ(CMUX_SetLines(1, 2, 2, 0, 2), 0);
    EXPECT_EQ(g_line_dcd, 1);  // DLC 2 still holds it
    EXPECT_EQ(CMUX_SetLines(2, 2, 2, 0, 2), 0);
    EXPECT_EQ(g_line_dcd, 0);
    uintptr_t ri = 1;
    EXPECT_EQ(CMux_Ioctl(1, CMUX_IOCTL_SET_RI, 1, &ri), 0);
    EXPECT_EQ(g_line_ring, 1);
    int rts = -1;
    uintptr_t out = reinterpret_cast<uintptr_t>(&rts);
    EXPECT_EQ(CMux_Ioctl(1, CMUX_IOCTL_GET_RTS, 1, &out), 0);
    EXPECT_EQ(rts, 0);  // peer octet 0x02 at open: RTR clear
    EXPECT_EQ(CMux_Ioctl(1, CMUX_IOCTL_GET_RTS, 2, &out), -1);
    uintptr_t null_out = 0;
    EXPECT_EQ(CMux_Ioctl(1, CMUX_IOCTL_GET_DTR, 1, &null_out), -1);
    // Other requests go to the lower port (type 1).
    EXPECT_EQ(CMux_Ioctl(1, 3, 0, nullptr), 1003);
    EXPECT_EQ(CMux_Ioctl(5, 3, 0, nullptr), -1);
    EXPECT_EQ(CMUX_SetLines(-1, 1, 1, 1, 1), -1);
    EXPECT_EQ(CMUX_GetLines(1, nullptr, nullptr), -1);
    EXPECT_EQ(CMUX_Write(7, "x", 1, 0), -1);
    EXPECT_EQ(CMUX_Write(1, nullptr, 1, 0), -1);
    EXPECT_EQ(CMUX_TxFree(4), 2048);  // not open
    CMUX_Write(1, "abc", 3, 0);
    EXPECT_LE(CMUX_TxFree(1), 2047);
  });
}

class CmuxCloseDownBy : public ::testing::TestWithParam<bool> {};

TEST_P(CmuxCloseDownBy, EndsTheMultiplexerAndGivesThePortsBack) {
  const bool disc = GetParam();
  run([disc] {
    install(true, 3);
    open_dlc(0);
    open_dlc(1);
    open_dlc(2);
    take_frames();
    g_events[1].clear();
    host_send(disc ? initiator::frame(0, initiator::DISC) : initiator::control(0x30, {}));
    auto f = take_frames();
    ASSERT_GE(f.size(), 1u);
    EXPECT_EQ(f[0].ctrl, initiator::UA);
    EXPECT_EQ(f[0].dlci(), 0);
    EXPECT_FALSE(CMUX_IsActive());
    EXPECT_EQ(g_restore_calls, 1);
    EXPECT_EQ(g_restore_count, 3);
    EXPECT_EQ(g_restore_flow, 3);
    EXPECT_EQ(VSD_Get_Port_Code(1), VSD_PORT_NONE);
    EXPECT_EQ(VSD_Get_Port_Code(2), VSD_PORT_NONE);
    ASSERT_FALSE(g_events[1].empty());
    EXPECT_EQ(g_events[1].back(), CMUX_EV_DTR);
    // Frames after the close-down are not acted on; a new start works.
    host_send(initiator::frame(0, initiator::SABM));
    EXPECT_TRUE(take_frames().empty());
    g_host_to_module.clear();
    ASSERT_EQ(CMUX_Start(0, 0, 1), 1);
    open_dlc(0);
  });
}
INSTANTIATE_TEST_SUITE_P(CldOrDisc, CmuxCloseDownBy, ::testing::Bool());

TEST(CmuxCloseDown, DiscOnADataChannelClosesOnlyIt) {
  run([] {
    install();
    open_dlc(0);
    open_dlc(1);
    VSD_Attach(2, VSD_PORT_UART2);
    take_frames();
    // A DISC for a DLC that is not open is answered DM and touches nothing.
    for (uint8_t never_opened : {2, 4, 7}) {
      host_send(initiator::frame(never_opened, initiator::DISC));
      auto dm = take_frames();
      ASSERT_EQ(dm.size(), 1u) << int(never_opened);
      EXPECT_EQ(dm[0].ctrl, initiator::DM);
      EXPECT_EQ(dm[0].dlci(), never_opened);
      EXPECT_TRUE(dm[0].fcs_ok);
    }
    EXPECT_EQ(VSD_Get_Port_Code(2), VSD_PORT_UART2);   // left on its device
    host_send(initiator::frame(1, initiator::DISC));
    auto f = take_frames();
    ASSERT_GE(f.size(), 1u);
    EXPECT_EQ(f.back().ctrl, initiator::UA);
    EXPECT_EQ(VSD_Get_Port_Code(1), VSD_PORT_NONE);
    EXPECT_TRUE(CMUX_IsActive());
  });
}

TEST(CmuxCloseDown, NoSabmAfterStartClosesAfterTheCountdown) {
  run([] {
    install();
    for (int i = 0; i < 5000 && CMUX_IsActive(); i++) {
      CMUX_Write(1, "x", 1, 0);  // each write runs one scheduler pass
      if (i % 50 == 49) settle(10);
    }
    settle(10);
    EXPECT_FALSE(CMUX_IsActive());
    EXPECT_EQ(g_restore_calls, 1);
  });
}

// Without traffic no scheduler pass runs, so the establishment time ends
// the start: the port goes back to plain AT.
TEST(CmuxCloseDown, NoSabmAndNoTrafficClosesAfterTheEstablishmentTime) {
  run([] {
    install();
    settle(4000);
    EXPECT_TRUE(CMUX_IsActive());
    settle(1500);
    EXPECT_FALSE(CMUX_IsActive());
    EXPECT_EQ(g_restore_calls, 1);
    // A SABM in time keeps the multiplexer past it.
    ASSERT_EQ(CMUX_Start(0, 0, 1), 1);
    open_dlc(0);
    settle(6000);
    EXPECT_TRUE(CMUX_IsActive());
  });
}

TEST(CmuxCloseDown, DiscOnAControlChannelNeverOpenedIsAnsweredDmAndEnds) {
  run([] {
    install();
    host_send(initiator::frame(0, initiator::DISC));
    auto f = take_frames();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].ctrl, initiator::DM);
    EXPECT_FALSE(CMUX_IsActive());
  });
}

TEST(CmuxEscape, PlusesWithGuardTimesEscapeAndWithoutAreData) {
  run([] {
    install(false);
    open_dlc(0);
    open_dlc(1);
    ASSERT_EQ(CMUX_EscapeSetup(1, 1), 0);
    ASSERT_EQ(CMUX_EscapeConfig(1, '+', 10, 0), 0);  // 200 ms guard
    ASSERT_EQ(CMUX_SetOnlineData(1, 1), 0);
    char buf[64] = {};
    // Inside a data stream: plain data.
    host_send(initiator::uih(1, "ab+++cd"));
    settle(400);
    EXPECT_EQ(CMUX_QueueOut(1, buf, sizeof buf), 7);
    EXPECT_EQ(std::string(buf, 7), "ab+++cd");
    // Silence, "+++", silence: the escape, and nothing reaches the ring.
    g_events[1].clear();
    settle(400);
    host_send(initiator::uih(1, "+++"));
    settle(400);
    EXPECT_EQ(CMUX_RxQueueCount(1), 0);
    EXPECT_NE(std::find(g_events[1].begin(), g_events[1].end(), CMUX_EV_BREAK), g_events[1].end());
    // Two pluses then silence: they were data after all.
    settle(400);
    host_send(initiator::uih(1, "++"));
    settle(400);
    EXPECT_EQ(CMUX_QueueOut(1, buf, sizeof buf), 2);
    // Command mode: no detection.
    CMUX_SetOnlineData(1, 0);
    host_send(initiator::uih(1, "+++"));
    EXPECT_EQ(CMUX_RxQueueCount(1), 3);
  });
}

// ---- AT+CMUX ---------------------------------------------------------------

int g_saved_port = 0;
int save_setting(int at_port) {
  g_saved_port = at_port;
  return 1;
}

struct AtCase {
  std::vector<const char *> params;
  int ok;
  int n1;  // N1 afterwards
};

TEST(CmuxAt, SetFormParametersAndRefusals) {
  const AtCase cases[] = {
      {{"0"}, 1, 127},
      {{"0", "0", "5", "1500"}, 1, 1500},
      {{"0", "0", "", "64"}, 1, 64},
      {{"1"}, 0, 122},
      {{"0", "1"}, 0, 122},
      {{"0", "0", "7"}, 0, 122},
      {{"0", "0", "0"}, 0, 122},
      {{"0", "0", "1", "0"}, 0, 122},
      {{"0", "0", "1", "1501"}, 0, 122},
      {{"0", "0", "1", "64", "1"}, 0, 122},
      {{"0", "0", "1", "99999999999999"}, 0, 122},
      {{"\"0\""}, 0, 122},
      {{}, 0, 122},
  };
  run([&cases] {
    install(true);  // sets up the lower port; closed down again below
    host_send(initiator::frame(0, initiator::DISC));
    for (const AtCase &c : cases) {
      std::string label;
      for (auto *p : c.params) label += std::string(p) + ",";
      SCOPED_TRACE(label);
      ASSERT_FALSE(CMUX_IsActive());
      CMUX_SetN1(122);
      g_saved_port = 0;
      cmux_at_result r{};
      cmux_at_execute(CMUX_AT_FORM_SET, static_cast<int>(c.params.size()), c.params.data(), 0, 1,
                      save_setting, &r);
      EXPECT_EQ(r.ok, c.ok);
      if (!c.ok) {
        EXPECT_EQ(r.cme, 4);
      }
      EXPECT_EQ(CMUX_GetN1(), c.n1);
      EXPECT_EQ(CMUX_IsActive(), c.ok == 1);
      if (!c.ok) continue;
      EXPECT_EQ(g_saved_port, 1);
      cmux_at_result rd{};
      cmux_at_execute(CMUX_AT_FORM_READ, 0, nullptr, 0, 1, nullptr, &rd);
      EXPECT_EQ(std::string(rd.line), "+CMUX: 0,0,1," + std::to_string(c.n1));
      // Asked again while running: refused, N1 untouched.
      const char *again[] = {"0", "0", "1", "10"};
      cmux_at_result r2{};
      cmux_at_execute(CMUX_AT_FORM_SET, 4, again, 0, 1, nullptr, &r2);
      EXPECT_EQ(r2.ok, 0);
      EXPECT_EQ(r2.cme, 3);
      EXPECT_EQ(CMUX_GetN1(), c.n1);
      host_send(initiator::frame(0, initiator::DISC));
    }
  });
}

TEST(CmuxAt, ReadTestAndOtherForms) {
  cmux_at_result r{};
  cmux_at_execute(CMUX_AT_FORM_READ, 0, nullptr, 0, 1, nullptr, &r);
  EXPECT_EQ(r.ok, 1);
  EXPECT_STREQ(r.line, "+CMUX: 0,0,1,122");  // before any start
  cmux_at_execute(CMUX_AT_FORM_TEST, 0, nullptr, 0, 1, nullptr, &r);
  EXPECT_STREQ(r.line, "+CMUX: (0),(0),(1-6),(1-1500)");
  cmux_at_execute(3, 0, nullptr, 0, 1, nullptr, &r);
  EXPECT_EQ(r.ok, 0);
  EXPECT_EQ(r.cme, 4);
}

TEST(CmuxAt, StartRefusedOnAPortThatIsNotSerial) {
  run([] {
    install(true);
    host_send(initiator::frame(0, initiator::DISC));
    ASSERT_FALSE(CMUX_IsActive());
    EXPECT_EQ(CMUX_Start(0, 0, 2), 0);  // AT port 2 has no serial device here
    const int n1 = CMUX_GetN1();
    cmux_at_result r{};
    const char *p[] = {"0", "0", "1", "64"};
    cmux_at_execute(CMUX_AT_FORM_SET, 4, p, 0, 2, nullptr, &r);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(CMUX_GetN1(), n1);
  });
}

}  // namespace
