// Trace from outside: the SD sink writes the card the board keeps in the
// state folder, the timed sink streams the trace memory on the USB trace
// function, and the host decoder reads the tracer's test packets back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "diag_tool.h"
#include "fsput_tool.h"
#include "image_process.h"
#include "temp_dir.h"
#include "trace_decode.h"

using testsupport::ImageProcess;

namespace {

constexpr int kExitMs = 60000;

bool has(const std::string &s, const std::string &text) { return s.find(text) != std::string::npos; }

// Sends one request with the tool and says whether subsystem 90 answered
// with data starting `ok` (the status 0, after the sub-command's echo for
// the 0x130 family).
bool request_ok(const std::string &port, const std::string &hex, std::string &all, const std::string &ok = "00") {
  const auto lines = testsupport::diag_tool(port, "raw " + hex);
  all.clear();
  for (const auto &l : lines) all += l;
  return !testsupport::diag_line(lines, "\"subsys\": 90").empty() &&
         !testsupport::diag_line(lines, "\"data\": \"" + ok).empty();
}

int connect_loopback(const std::string &host_port) {
  const size_t colon = host_port.rfind(':');
  if (colon == std::string::npos) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)std::stoi(host_port.substr(colon + 1)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Collects what arrives on fd until the decoded stream holds `text` or
// 30 s of host time passed; returns the decoded text.
std::string decode_until(int fd, const std::string &dir, const std::string &text) {
  std::vector<uint8_t> got;
  std::string decoded;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) {
      uint8_t buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    const std::string path = dir + "/vorx.bin";
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) break;
    if (!got.empty()) std::fwrite(got.data(), 1, got.size(), f);
    std::fclose(f);
    decoded = testsupport::trace_decode_file(path);
    if (has(decoded, text)) break;
  }
  return decoded;
}

// The board's view of the trace port's hardware path in `usb info`:
// "hw_path":{"trace_pipe":{...},"usb_pipe":{...},"dbm_pending":N}. The
// number or word after "key": inside the object `object` ("" for the
// hw_path object itself).
std::string hw_field(const std::string &info, const std::string &object, const std::string &key) {
  size_t at = info.find("\"hw_path\":");
  if (at == std::string::npos) return "";
  if (!object.empty()) at = info.find("\"" + object + "\":", at);
  if (at == std::string::npos) return "";
  at = info.find("\"" + key + "\":", at);
  if (at == std::string::npos) return "";
  at += key.size() + 3;
  const size_t end = info.find_first_of(",}", at);
  return info.substr(at, end - at);
}
uint64_t hw_num(const std::string &info, const std::string &object, const std::string &key) {
  const std::string v = hw_field(info, object, key);
  return v.empty() ? 0 : std::stoull(v);
}

}  // namespace

TEST(SystemTrace, TheSdSinkWritesTheCardInTheStateFolder) {
  ImageProcess img;
  ASSERT_TRUE(img.wait_status("\"all_groups_done\":true", kExitMs));
  const std::string port = testsupport::diag_port(img);
  struct Step {
    const char *what, *request;
  };
  const Step kSteps[] = {
      {"STM on", "4b5a030101"},
      {"sink 6, the SD card", "4b5a010106"},
      {"the tracer's event test", "4b5aff01" "03" "01" "00" "0000" "000000000000000000000000"},
  };
  for (const Step &s : kSteps) {
    const auto lines = testsupport::diag_tool(port, std::string("raw ") + s.request);
    std::string all;
    for (const auto &l : lines) all += l;
    // The answer: the status byte 0 after the header.
    EXPECT_FALSE(testsupport::diag_line(lines, "\"subsys\": 90").empty() || testsupport::diag_line(lines, "\"data\": \"00\"").empty())
        << s.what << "\n" << all;
  }
  EXPECT_TRUE(has(img.command("shutdown"), "\"ok\":true"));
  EXPECT_EQ(0, img.wait_exit(kExitMs));
  const std::string text = testsupport::trace_decode_file(img.state_dir() + "/trace_sd.bin");
  EXPECT_TRUE(has(text, "text \"Hello, World!\"")) << text;
  EXPECT_TRUE(has(text, "event 105 1174 4112\n")) << text;
}

constexpr const char *kTracerTest = "4b5aff01" "03" "01" "00" "0000" "000000000000000000000000";

// An image in composition item 0x45, which has the trace function (the
// host model serves it as "vorx"), with a program on the trace port.
class TraceOverUsb : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto c = testsupport::lay_in_usb_composition(FSPUT_PATH, tmp_.path(), state_, 0x45);
    ASSERT_EQ(c.code, 0) << c.err;
    img_ = std::make_unique<ImageProcess>(std::vector<std::string>{"--state", state_});
    ASSERT_TRUE(img_->wait_status("\"all_groups_done\":true", kExitMs)) << img_->console_log();
    diag_ = testsupport::diag_port(*img_);
    const std::string vorx = testsupport::diag_port(*img_, "hw: vorx port tcp ");
    ASSERT_FALSE(diag_.empty() || vorx.empty()) << img_->console_log();
    fd_ = connect_loopback(vorx);
    ASSERT_GE(fd_, 0) << vorx;
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    if (!img_) return;
    EXPECT_TRUE(has(img_->command("shutdown"), "\"ok\":true"));
    EXPECT_EQ(0, img_->wait_exit(kExitMs));
  }
  bool ask(const char *what, const std::string &hex, const std::string &ok = "00") {
    std::string all;
    const bool r = request_ok(diag_, hex, all, ok);
    EXPECT_TRUE(r) << what << "\n" << all;
    return r;
  }
  std::string capture_until(const std::string &text) { return decode_until(fd_, tmp_.path(), text); }
  // Waits (host time, at most 30 s) for `usb info` to show the flow state.
  bool flow_reaches(const std::string &state) {
    return info_until([&](const std::string &info) { return has(info, "\"flow_state\":\"" + state + "\""); });
  }
  // Waits (host time, at most 30 s) until `usb info` satisfies ok.
  template <typename F>
  bool info_until(F ok) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      if (ok(img_->command("usb info"))) return true;
      ::usleep(20000);
    }
    return false;
  }

  testsupport::TempDir tmp_{"trace_test_"};
  std::string state_ = tmp_.path() + "/state";
  std::unique_ptr<ImageProcess> img_;
  std::string diag_;
  int fd_ = -1;
};

// Sink 4 sends the trace memory on the trace function each sink-timer
// period, and the capture decodes.
TEST_F(TraceOverUsb, TheTimedSinkStreamsOnTheUsbTraceFunction) {
  ASSERT_TRUE(ask("STM on", "4b5a030101"));
  ASSERT_TRUE(ask("sink timer 100 ms", "4b5a3001" "05000000" "64000000", "05000000"));
  ASSERT_TRUE(ask("sink 4, the trace memory on USB", "4b5a010104"));
  ASSERT_TRUE(ask("the tracer's event test", kTracerTest));
  const std::string text = capture_until("event 105 1174 4112\n");
  EXPECT_TRUE(has(text, "event 105 1174 4112\n")) << text;
  EXPECT_TRUE(ask("sink 0", "4b5a010100"));
}

// Sink 3: the trace port's hardware path. The ETR's records reach the host
// through the DBM's endless transfer on the trace function's bulk IN pipe,
// with no software copy; a suspend and resume take the flow machine
// through FLOW_DISABLED_FROM_SUSPEND and back, and the restarted transfer
// carries the next records.
TEST_F(TraceOverUsb, TheUsbSinkStreamsThroughTheHardwarePath) {
  ASSERT_TRUE(ask("STM on", "4b5a030101"));
  ASSERT_TRUE(ask("sink 3", "4b5a010103"));
  ASSERT_TRUE(ask("the tracer's event test", kTracerTest));
  std::string text = capture_until("event 105 1174 4112\n");
  EXPECT_TRUE(has(text, "event 105 1174 4112\n")) << text;
  EXPECT_TRUE(flow_reaches("FLOW_ENABLED_STATE")) << img_->command("usb info");
  const std::string log = img_->command("usb log");
  // DBM endpoint 0 on the trace function's bulk IN endpoint, its endless
  // pair: a Normal TRB on the data FIFO (CHN, HWO) and the Link TRB back.
  EXPECT_TRUE(has(log, "\"dbm\":[{\"ep\":0,")) << log;
  EXPECT_TRUE(has(log, "\"endless\":[[\"0x08627800\",\"0xA")) << log;
  EXPECT_TRUE(has(log, "\"0x00004000\",\"0x00000015\"],[")) << log;
  EXPECT_TRUE(has(log, "\"0x00000000\",\"0x00000081\"]]")) << log;

  ASSERT_TRUE(has(img_->command("usb suspend"), "\"ok\":true"));
  EXPECT_TRUE(flow_reaches("FLOW_DISABLED_FROM_SUSPEND")) << img_->command("usb info");
  ASSERT_TRUE(has(img_->command("usb resume"), "\"ok\":true"));
  EXPECT_TRUE(flow_reaches("FLOW_ENABLED_STATE")) << img_->command("usb info");
  ASSERT_TRUE(ask("the tracer's event test", kTracerTest));
  text = capture_until("text \"Hello, World!\"");
  EXPECT_TRUE(has(text, "text \"Hello, World!\"")) << text;
  // Sink 4 after 3 reopens the port in software form: its data goes out.
  ASSERT_TRUE(ask("sink timer 100 ms", "4b5a3001" "05000000" "64000000", "05000000"));
  ASSERT_TRUE(ask("sink 4", "4b5a010104"));
  ASSERT_TRUE(ask("the tracer's event test", kTracerTest));
  text = capture_until("event 105 1174 4112\n");
  EXPECT_TRUE(has(text, "event 105 1174 4112\n")) << text;
}

// The flow machine drives the BAM pipes of the hardware path: the records
// reach the host only through the trace BAM's producer pipe and the USB
// BAM's consumer pipe. A suspend keeps both pipes and the resume restarts
// the flow through them. An unplug stops both pipes; the plug resets the
// USB BAM, starts both again and the capture decodes once more.
TEST_F(TraceOverUsb, TheFlowMachineStopsAndRestartsTheHardwarePipes) {
  ASSERT_TRUE(ask("STM on", "4b5a030101"));
  ASSERT_TRUE(ask("sink 3", "4b5a010103"));
  ASSERT_TRUE(ask("the tracer's event test", kTracerTest));
  ASSERT_TRUE(has(capture_until("event 105 1174 4112\n"), "event 105 1174 4112\n"));
  std::string info = img_->command("usb info");
  EXPECT_TRUE(has(info, "\"usb_bam\":{\"attached\":true,\"ul_enabled\":true,\"dl_enabled\":true}")) << info;
  EXPECT_EQ("true", hw_field(info, "trace_pipe", "enabled")) << info;
  EXPECT_EQ("true", hw_field(info, "usb_pipe", "enabled")) << info;
  EXPECT_GT(hw_num(info, "usb_pipe", "bytes"), 0u) << info;

  // The suspend keeps the pipes (only the endless transfer ends).
  ASSERT_TRUE(has(img_->command("usb suspend"), "\"ok\":true"));
  ASSERT_TRUE(flow_reaches("FLOW_DISABLED_FROM_SUSPEND")) << img_->command("usb info");
  info = img_->command("usb info");
  EXPECT_EQ("true", hw_field(info, "trace_pipe", "enabled")) << info;
  EXPECT_EQ("true", hw_field(info, "usb_pipe", "enabled")) << info;
  const uint64_t before = hw_num(info, "usb_pipe", "bytes");
  ASSERT_TRUE(has(img_->command("usb resume"), "\"ok\":true"));
  ASSERT_TRUE(flow_reaches("FLOW_ENABLED_STATE")) << img_->command("usb info");
  ASSERT_TRUE(ask("the tracer's event test", kTracerTest));
  EXPECT_TRUE(has(capture_until("text \"Hello, World!\""), "text \"Hello, World!\""));
  EXPECT_GT(hw_num(img_->command("usb info"), "usb_pipe", "bytes"), before);

  ASSERT_TRUE(has(img_->command("usb unplug"), "\"ok\":true"));
  ASSERT_TRUE(flow_reaches("FLOW_DISABLED_FROM_FORCE_SHUTDOWN")) << img_->command("usb info");
  info = img_->command("usb info");
  EXPECT_EQ("false", hw_field(info, "trace_pipe", "enabled")) << info;
  EXPECT_EQ("false", hw_field(info, "usb_pipe", "enabled")) << info;
  EXPECT_TRUE(has(info, "\"ul_enabled\":false,\"dl_enabled\":false")) << info;
  const uint64_t resets = hw_num(info, "usb_pipe", "resets");

  ASSERT_TRUE(has(img_->command("usb plug"), "\"ok\":true"));
  ASSERT_TRUE(flow_reaches("FLOW_ENABLED_STATE")) << img_->command("usb info");
  EXPECT_TRUE(info_until([](const std::string &i) {
    return hw_field(i, "trace_pipe", "enabled") == "true" && hw_field(i, "usb_pipe", "enabled") == "true";
  })) << img_->command("usb info");
  info = img_->command("usb info");
  EXPECT_GT(hw_num(info, "usb_pipe", "resets"), resets) << info;
  ASSERT_TRUE(ask("the tracer's event test", kTracerTest));
  EXPECT_TRUE(has(capture_until("event 105 1174 4112\n"), "event 105 1174 4112\n")) << img_->command("usb info");
}
