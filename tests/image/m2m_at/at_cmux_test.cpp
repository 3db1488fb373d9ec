// AT+CMUX on UART1's pseudo-terminal of the booted image: the host (the
// 27.010 initiator of the multiplexer's tests) starts the multiplexer, runs
// AT sessions on the channels and closes down back to plain AT.
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "at_pty.h"
#include "at_test_commands.h"
#include "cmux.h"
#include "initiator.h"
#include "ymra_atp.h"

namespace {

using attest::AtPty;
using initiator::Bytes;
using initiator::Frame;

constexpr int kWaitMs = 5000;

// "#TLONG": four information lines of 1,000 characters each, more than a
// channel's transmit ring holds at once.
constexpr int kLongLines = 4;
constexpr size_t kLongLineChars = 1000;
std::string long_line(int i) { return std::string(kLongLineChars, static_cast<char>('a' + i)); }
void tlong(ymra_atp_handle_t h, uint8_t inst) {
  for (int i = 0; i < kLongLines; ++i) ymra_atp_msgout(h, inst, long_line(i).c_str());
  ymra_atp_release(h, inst, YMRA_ATP_RESULT_OK, -1, nullptr);
}
void register_tlong() { attest::register_on_own_task("#TLONG", tlong); }

// "#TDATA": online data that echoes the host's bytes until the escape.
void register_tdata() { attest::register_on_own_task("#TDATA", attest::tdata, attest::tdata_delegation); }

// The host's side of the multiplexer over the pty: frames out, frames in
// (control frames kept in order, UIH text collected per DLCI).
class Host {
 public:
  explicit Host(AtPty &at) : at_(at) {}

  void send(const Bytes &b) { at_.send(std::string(b.begin(), b.end())); }

  // Reads frames until pred() holds or the time is up; pred()'s last value.
  template <typename P>
  bool wait(P pred, int ms = kWaitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (pred()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      pull(20);
    }
  }

  // Everything arriving in ms.
  void settle(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) pull(20);
  }

  bool got(uint8_t dlci, uint8_t ctrl) const {
    for (const Frame &f : frames_)
      if (f.dlci() == dlci && f.ctrl == ctrl) return true;
    return false;
  }
  bool text_has(uint8_t dlci, const std::string &s) const {
    auto it = text_.find(dlci);
    return it != text_.end() && it->second.find(s) != std::string::npos;
  }
  std::string text(uint8_t dlci) const {
    auto it = text_.find(dlci);
    return it == text_.end() ? std::string() : it->second;
  }
  void clear() {
    frames_.clear();
    text_.clear();
  }
  bool all_fcs_ok() const { return bad_fcs_ == 0; }

  // Opens a DLC and waits for its UA.
  bool open(uint8_t dlci) {
    send(initiator::frame(dlci, initiator::SABM));
    return wait([&] { return got(dlci, initiator::UA); });
  }
  // Runs a command line on a DLC; the text up to its final result.
  std::string command(uint8_t dlci, const std::string &line) {
    text_[dlci].clear();
    send(initiator::uih(dlci, line));
    wait([&] { return text_has(dlci, "OK\r\n") || text_has(dlci, "ERROR"); });
    return text(dlci);
  }

 private:
  void pull(int ms) {
    const std::string s = at_.drain(ms);
    raw_.insert(raw_.end(), s.begin(), s.end());
    size_t used = 0;
    for (Frame &f : initiator::parse(raw_, &used)) {
      if (!f.fcs_ok) bad_fcs_++;
      if (f.ctrl == initiator::UIH && f.dlci() != 0)
        text_[f.dlci()] += f.text();
      else
        frames_.push_back(f);
    }
    raw_.erase(raw_.begin(), raw_.begin() + static_cast<long>(used));
  }

  AtPty &at_;
  Bytes raw_;
  std::vector<Frame> frames_;
  std::map<int, std::string> text_;
  int bad_fcs_ = 0;
};

// Close-down has run once the multiplexer is inactive and the serial port is
// back with AT port 1.
bool wait_plain_at() {
  for (int i = 0; i < kWaitMs / 10; ++i) {
    if (!CMUX_IsActive() && AT_PORT_TABLE[1].port_type == AT_PORT_CODE_UART1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(AtCmux, ThreeChannelsRunAtAtOnceAndCloseDownGivesPlainAtBack) {
  AtPty at;
  ASSERT_TRUE(at.ok());
  ASSERT_EQ(at.command("AT+CMUX=0\r"), "AT+CMUX=0\r\r\nOK\r\n");
  Host host(at);
  ASSERT_TRUE(host.open(0));
  // DLCIs 1..3 opened in one burst.
  Bytes burst;
  for (uint8_t d = 1; d <= 3; ++d) {
    const Bytes f = initiator::frame(d, initiator::SABM);
    burst.insert(burst.end(), f.begin(), f.end());
  }
  host.send(burst);
  ASSERT_TRUE(host.wait([&] {
    return host.got(1, initiator::UA) && host.got(2, initiator::UA) && host.got(3, initiator::UA);
  }));
  EXPECT_EQ(AT_PORT_TABLE[1].port_type, AT_PORT_CODE_DLCI1);
  EXPECT_EQ(AT_PORT_TABLE[2].port_type, AT_PORT_CODE_DLCI1 + 1);
  EXPECT_EQ(AT_PORT_TABLE[3].port_type, AT_PORT_CODE_DLCI1 + 2);

  // "AT" on each channel at once: each instance answers on its own DLCI.
  burst.clear();
  for (uint8_t d = 1; d <= 3; ++d) {
    const Bytes f = initiator::uih(d, "AT\r");
    burst.insert(burst.end(), f.begin(), f.end());
  }
  host.send(burst);
  ASSERT_TRUE(host.wait([&] {
    return host.text_has(1, "OK\r\n") && host.text_has(2, "OK\r\n") && host.text_has(3, "OK\r\n");
  }));
  for (uint8_t d = 1; d <= 3; ++d) EXPECT_EQ(host.text(d), "AT\r\r\nOK\r\n") << int(d);

  // The instances keep their own settings; +CMUX on a channel reads the
  // running multiplexer and refuses a second start.
  EXPECT_EQ(host.command(3, "ATE0\r"), "ATE0\r\r\nOK\r\n");
  EXPECT_EQ(host.command(3, "AT\r"), "\r\nOK\r\n");
  EXPECT_EQ(host.command(1, "AT+CMUX?\r"), "AT+CMUX?\r\r\n+CMUX: 0,0,1,127\r\n\r\nOK\r\n");
  EXPECT_EQ(host.command(2, "AT+CMEE=1;+CMUX=0\r"), "AT+CMEE=1;+CMUX=0\r\r\n+CME ERROR: 3\r\n");

  // Close-down: UA on the control channel, then the pty is plain AT again.
  host.clear();
  host.send(initiator::control(0x30, {}));
  ASSERT_TRUE(host.wait([&] { return host.got(0, initiator::UA); }));
  ASSERT_TRUE(wait_plain_at());
  EXPECT_TRUE(host.all_fcs_ok());
  EXPECT_EQ(AT_PORT_TABLE[2].port_type, AT_PORT_CODE_UART2);
  EXPECT_EQ(AT_PORT_TABLE[3].port_type, AT_PORT_NONE);
  EXPECT_EQ(at.command("AT\r"), "AT\r\r\nOK\r\n");
  // And the multiplexer can be started again.
  EXPECT_EQ(at.command("AT+CMUX=0,0,5,64\r"), "AT+CMUX=0,0,5,64\r\r\nOK\r\n");
  EXPECT_EQ(CMUX_GetN1(), 64);
}

TEST(AtCmux, AnAnswerLongerThanTheChannelRingArrivesWhole) {
  AtPty at(register_tlong);
  ASSERT_TRUE(at.ok());
  ASSERT_EQ(at.command("AT+CMUX=0\r"), "AT+CMUX=0\r\r\nOK\r\n");
  Host host(at);
  ASSERT_TRUE(host.open(0));
  ASSERT_TRUE(host.open(1));
  std::string want = "AT#TLONG\r";
  for (int i = 0; i < kLongLines; ++i) want += "\r\n" + long_line(i) + "\r\n";
  want += "\r\nOK\r\n";
  host.send(initiator::uih(1, "AT#TLONG\r"));
  ASSERT_TRUE(host.wait([&] { return host.text_has(1, "\r\nOK\r\n"); }, 15000));
  EXPECT_EQ(host.text(1), want);
  EXPECT_TRUE(host.all_fcs_ok());
}

TEST(AtCmux, Dlci4CarriesAtPort6AndDiscOnTheControlChannelClosesDown) {
  AtPty at;
  ASSERT_TRUE(at.ok());
  ASSERT_EQ(at.command("AT+CMUX=0\r"), "AT+CMUX=0\r\r\nOK\r\n");
  Host host(at);
  ASSERT_TRUE(host.open(0));
  ASSERT_TRUE(host.open(4));
  EXPECT_EQ(AT_PORT_TABLE[6].port_type, AT_PORT_CODE_DLCI4);
  // No AT session answers on AT port 6.
  host.send(initiator::uih(4, "AT\r"));
  host.settle(300);
  EXPECT_EQ(host.text(4), "");
  // A DLC closed by the host leaves its AT port without a device until the
  // close-down; the other channels carry on.
  ASSERT_TRUE(host.open(1));
  ASSERT_TRUE(host.open(2));
  host.clear();
  host.send(initiator::frame(1, initiator::DISC));
  ASSERT_TRUE(host.wait([&] { return host.got(1, initiator::UA); }));
  EXPECT_EQ(AT_PORT_TABLE[1].port_type, AT_PORT_NONE);
  EXPECT_EQ(host.command(2, "AT\r"), "AT\r\r\nOK\r\n");

  host.clear();
  host.send(initiator::frame(0, initiator::DISC));
  ASSERT_TRUE(host.wait([&] { return host.got(0, initiator::UA); }));
  ASSERT_TRUE(wait_plain_at());
  EXPECT_EQ(AT_PORT_TABLE[6].port_type, AT_PORT_NONE);
  EXPECT_EQ(AT_PORT_TABLE[2].port_type, AT_PORT_CODE_UART2);
  EXPECT_EQ(at.command("AT\r"), "AT\r\r\nOK\r\n");
}

TEST(AtCmux, RefusedAndQueryFormsLeaveThePortPlainAt) {
  AtPty at;
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(at.command("AT+CMUX?\r"), "AT+CMUX?\r\r\n+CMUX: 0,0,1,122\r\n\r\nOK\r\n");
  EXPECT_EQ(at.command("AT+CMUX=?\r"), "AT+CMUX=?\r\r\n+CMUX: (0),(0),(1-6),(1-1500)\r\n\r\nOK\r\n");
  EXPECT_EQ(at.command("AT+CMEE=1\r"), "AT+CMEE=1\r\r\nOK\r\n");
  for (const char *bad : {"AT+CMUX=1\r", "AT+CMUX=0,1\r", "AT+CMUX=0,0,7\r", "AT+CMUX=0,0,1,1501\r",
                          "AT+CMUX=0,0,1,127,0\r", "AT+CMUX=\r", "AT+CMUX\r"}) {
    EXPECT_EQ(at.command(bad), std::string(bad) + "\r\n+CME ERROR: 4\r\n") << bad;
  }
  EXPECT_FALSE(CMUX_IsActive());
  EXPECT_EQ(CMUX_GetN1(), 122);
  EXPECT_EQ(at.command("AT\r"), "AT\r\r\nOK\r\n");
}

// Online data on a channel: the channel's escape detector watches the
// host's bytes with the instance's S2 and S12; "+++" without its guard
// times is data, with them it ends online data on that channel only.
TEST(AtCmux, EscapeSequenceOnAChannelEndsItsOnlineData) {
  AtPty at(register_tdata);
  ASSERT_TRUE(at.ok());
  ASSERT_EQ(at.command("AT+CMUX=0\r"), "AT+CMUX=0\r\r\nOK\r\n");
  Host host(at);
  ASSERT_TRUE(host.open(0));
  ASSERT_TRUE(host.open(1));
  ASSERT_TRUE(host.open(2));
  EXPECT_EQ(host.command(1, "ATE0S12=10\r"), "ATE0S12=10\r\r\nOK\r\n");
  host.clear();
  host.send(initiator::uih(1, "AT#TDATA\r"));
  ASSERT_TRUE(host.wait([&] { return host.text_has(1, "CONNECT\r\n"); }));
  host.clear();
  host.send(initiator::uih(1, "AT\ra+++"));
  ASSERT_TRUE(host.wait([&] { return host.text_has(1, "a+++"); }));
  host.settle(400);
  EXPECT_EQ(host.text(1), "AT\ra+++");
  // The other channel is in command mode meanwhile.
  EXPECT_EQ(host.command(2, "AT\r"), "AT\r\r\nOK\r\n");
  host.clear();
  host.send(initiator::uih(1, "+++"));
  ASSERT_TRUE(host.wait([&] { return host.text_has(1, "\r\nOK\r\n"); }, 3000)) << host.text(1);
  EXPECT_EQ(host.text(1), "\r\nOK\r\n");
  EXPECT_EQ(host.command(1, "AT\r"), "\r\nOK\r\n");
  EXPECT_TRUE(host.all_fcs_ok());
}

// A channel's DTR is the RTC bit of the host's MSC for it: dropped in
// online data under the channel's &D1 it takes the channel to command
// state (OK); the other channel, whose DTR stays up, keeps its online
// data.
TEST(AtCmux, ChannelDtrDropFollowsItsAmpD) {
  AtPty at(register_tdata);
  ASSERT_TRUE(at.ok());
  ASSERT_EQ(at.command("AT+CMUX=0\r"), "AT+CMUX=0\r\r\nOK\r\n");
  Host host(at);
  ASSERT_TRUE(host.open(0));
  ASSERT_TRUE(host.open(1));
  ASSERT_TRUE(host.open(2));
  constexpr uint8_t kUp = CMUX_V24_RTC | CMUX_V24_RTR, kDown = CMUX_V24_RTR;
  host.send(initiator::msc(1, kUp));
  host.send(initiator::msc(2, kUp));
  EXPECT_EQ(host.command(1, "ATE0&D1\r"), "ATE0&D1\r\r\nOK\r\n");
  EXPECT_EQ(host.command(2, "ATE0\r"), "ATE0\r\r\nOK\r\n");
  for (uint8_t dlci : {1, 2}) {
    host.send(initiator::uih(dlci, "AT#TDATA\r"));
    ASSERT_TRUE(host.wait([&] { return host.text_has(dlci, "CONNECT\r\n"); })) << host.text(dlci);
  }
  host.clear();
  host.send(initiator::msc(1, kDown));
  ASSERT_TRUE(host.wait([&] { return host.text_has(1, "\r\nOK\r\n"); }, 3000)) << host.text(1);
  host.send(initiator::msc(1, kUp));
  EXPECT_EQ(host.command(1, "AT\r"), "\r\nOK\r\n");
  host.send(initiator::uih(2, "data"));
  EXPECT_TRUE(host.wait([&] { return host.text_has(2, "data"); })) << host.text(2);
  EXPECT_TRUE(host.all_fcs_ok());
}

}  // namespace
