// A host with bugs, driven on the booted image from outside: floods of
// forwarded commands, unsolicited codes nobody asked for, answers never
// read, bad S-register values, over-long lines and DTR lost mid-line. After
// every row the port answers AT with OK, the control socket answers status,
// and the shared memory-item pools are back at their starting free counts
// (the status reply carries them, with what UART1's AT port dropped).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "host_pty.h"
#include "image_process.h"

using testsupport::ImageProcess;
using testsupport::json_number;
using testsupport::json_string;

namespace {

constexpr int kBootMs = 30000;

using Pty = testsupport::HostPty;

size_t count_of(const std::string &s, const std::string &what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size())) n++;
  return n;
}

struct Pools {
  long small = -1, large = -1;
};

Pools pools(ImageProcess &img) {
  const std::string st = img.command("status");
  return {json_number(st, "small"), json_number(st, "large")};
}

// The free counts with nothing in flight: the last answer's items may still
// be on their way out when a row starts.
Pools idle_pools(ImageProcess &img) {
  Pools best = pools(img);
  for (int i = 0; i < 5; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Pools p = pools(img);
    if (p.small > best.small) best.small = p.small;
    if (p.large > best.large) best.large = p.large;
  }
  return best;
}

// A booted image whose UART1 answered AT (a command of the engine's own:
// nothing has been forwarded yet) and whose USB modem port has its receive
// read posted, and the pools' free counts then.
class HostMisbehaviour : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kBootMs)) << img.console_log();
    ASSERT_TRUE(img.wait_usb_modem_port(kBootMs)) << img.command("usb info");
    path = json_string(img.command("uart 1 info"), "host");
    pty = std::make_unique<Pty>(path);
    ASSERT_TRUE(pty->ok()) << path;
    ASSERT_NE(pty->command("AT\r").find("OK"), std::string::npos) << pty->got();
    start = idle_pools(img);
    pty->clear();
  }

  // AT answered OK (once what was queued has gone out), status answered at
  // once, and the pools back where they started.
  void expect_recovered(const std::string &row) {
    SCOPED_TRACE(row);
    bool ok = false;
    for (int i = 0; i < 20 && !ok; i++) {
      pty->drain(100);
      ok = pty->command("AT\r", "OK", 1000).find("OK") != std::string::npos;
    }
    EXPECT_TRUE(ok) << "AT not answered after: " << row << "; got: " << pty->got();
    const auto t0 = std::chrono::steady_clock::now();
    const std::string st = img.command("status");
    EXPECT_NE(st.find("\"ok\":true"), std::string::npos) << st;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    // Items in flight come back once the last answers have gone out.
    Pools now = pools(img);
    for (int i = 0; i < 50 && (now.small != start.small || now.large != start.large); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      now = pools(img);
    }
    EXPECT_EQ(now.small, start.small) << st;
    EXPECT_EQ(now.large, start.large) << st;
    EXPECT_EQ(img.console_log().find("ERR_FATAL"), std::string::npos) << img.console_log();
  }

  // Reads until `n` copies of `what` have arrived or nothing new comes for
  // `quiet_ms`.
  void read_count(const std::string &what, size_t n, int quiet_ms) {
    size_t before = pty->got().size();
    auto last = std::chrono::steady_clock::now();
    while (count_of(pty->got(), what) < n) {
      pty->drain(50);
      if (pty->got().size() != before) {
        before = pty->got().size();
        last = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(quiet_ms)) {
        return;
      }
    }
  }

  ImageProcess img;
  std::string path;
  std::unique_ptr<Pty> pty;
  Pools start;
};

// Writes everything to the pty without reading a byte of the answers.
void write_blind(const std::string &path, const std::string &data) {
  const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  size_t off = 0;
  const auto t0 = std::chrono::steady_clock::now();
  while (off < data.size() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
    const ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 50);
  }
  close(fd);
  EXPECT_EQ(off, data.size()) << "the image stopped taking input";
}

std::string repeat(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

}  // namespace

// Unsolicited codes reach the host from the start, before any forwarded
// command, every one of them, and none leaks memory items.
TEST_F(HostMisbehaviour, UnsolicitedCodesFromTheModem) {
  for (int i = 0; i < 25; i++) {
    const std::string r = img.command("modem urc +CREG: 1");
    ASSERT_NE(r.find("\"ok\":true"), std::string::npos) << r;
  }
  read_count("+CREG: 1", 25, 3000);
  EXPECT_EQ(count_of(pty->got(), "+CREG: 1"), 25u) << pty->got();
  expect_recovered("25 unsolicited codes");
}

// Floods of forwarded commands: each is answered, the port stays alive.
TEST_F(HostMisbehaviour, FloodsOfForwardedCommands) {
  pty->send(repeat("AT+CSQ\r", 40));
  read_count("OK", 40, 15000);
  EXPECT_EQ(count_of(pty->got(), "+CSQ:"), 40u) << pty->got();
  EXPECT_EQ(count_of(pty->got(), "OK"), 40u) << pty->got();
  expect_recovered("40 forwarded commands at once");

  std::string line = "AT+CSQ";
  for (int i = 1; i < 100; i++) line += ";+CSQ";
  pty->clear();
  pty->send(line + "\r");
  read_count("OK", 1, 15000);
  EXPECT_EQ(count_of(pty->got(), "+CSQ:"), 100u) << pty->got();
  EXPECT_EQ(count_of(pty->got(), "OK"), 1u) << pty->got();
  expect_recovered("100 forwarded commands on one line");
}

// 5,000 AT written without reading the answers. Without flow control every
// answer arrives or what could not be sent is counted at the port; with
// RTS/CTS (&K3) the port holds the host instead and nothing is lost: every
// AT is answered and nothing is counted dropped. The port never wedges.
TEST_F(HostMisbehaviour, AnswersNeverRead) {
  constexpr int kLines = 5000;
  for (const bool flow : {false, true}) {
    SCOPED_TRACE(flow ? "&K3" : "no flow control");
    if (flow) {
      ASSERT_NE(pty->command("AT&K3\r").find("OK"), std::string::npos) << pty->got();
    }
    const std::string before = img.command("status");
    pty->clear();
    write_blind(path, repeat("AT\r", kLines));
    read_count("OK", kLines, 3000);
    const size_t answers = count_of(pty->got(), "OK");
    const std::string st = img.command("status");
    const long dropped = json_number(st, "tx_dropped") + json_number(st, "rx_dropped") -
                         json_number(before, "tx_dropped") - json_number(before, "rx_dropped");
    if (flow) {
      EXPECT_EQ(answers, size_t{kLines}) << st;
      EXPECT_EQ(dropped, 0) << st;
    } else if (answers < kLines) {
      EXPECT_GT(dropped, 0) << answers << " answers; " << st;
    }
    expect_recovered(flow ? "5000 AT without reading, &K3" : "5000 AT without reading");
  }
}

// A command that answers ERROR changes no setting; the line limit is 1,024
// characters after "AT"; DTR lost mid-line discards the partial line.
TEST_F(HostMisbehaviour, EngineStateSurvivesBadInput) {
  ASSERT_NE(pty->command("AT+CMEE=1\r").find("OK"), std::string::npos) << pty->got();

  struct Row {
    const char *line;
    const char *query;
    const char *unchanged;
  };
  const Row rows[] = {
      {"ATS3=\r", "ATS3?\r", "013"},     {"ATS3=\"13\r", "ATS3?\r", "013"}, {"ATS3=200\r", "ATS3?\r", "013"},
      {"ATS4=\r", "ATS4?\r", "010"},     {"ATS5=\r", "ATS5?\r", "008"},     {"ATS5=x\r", "ATS5?\r", "008"},
      {"AT+CMEE=7\r", "AT+CMEE?\r", "+CMEE: 1"}, {"AT+CMEE=\"1\r", "AT+CMEE?\r", "+CMEE: 1"},
      {"AT+CMEE=1,2\r", "AT+CMEE?\r", "+CMEE: 1"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_NE(pty->command(r.line).find("ERROR"), std::string::npos) << pty->got();
    EXPECT_NE(pty->command(r.query).find(r.unchanged), std::string::npos) << pty->got();
  }

  // 1,024 characters after "AT" are a line; one more is refused whole.
  EXPECT_NE(pty->command("AT" + repeat("E1", 512) + "\r").find("OK"), std::string::npos) << pty->got().size();
  EXPECT_NE(pty->command("AT" + repeat("E1", 512) + "E\r").find("ERROR"), std::string::npos);
  // Characters ahead of "AT" do not count.
  EXPECT_NE(pty->command(repeat("x", 100) + "AT" + repeat("E1", 512) + "\r").find("OK"), std::string::npos);

  // DTR lost in the middle of a line: the partial line is gone.
  img.command("uart 1 dtr 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pty->send("AT+CSQ;+CME");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  img.command("uart 1 dtr 0");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  img.command("uart 1 dtr 1");
  const std::string after = pty->command("AT\r");
  EXPECT_NE(after.find("OK"), std::string::npos) << after;
  EXPECT_EQ(after.find("+CSQ:"), std::string::npos) << after;
  expect_recovered("bad values, long lines, DTR mid-line");
}
