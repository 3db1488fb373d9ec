// The modem's diagnostic service seen from the tool: requests the module
// does not serve are answered by the modem, the masks the tool sets reach
// the modem, which sends only what they enable, and its messages and logs
// reach the diagnostic port, directly or compressed in the buffered modes.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "diag_tool.h"
#include "image_process.h"

namespace {

using testsupport::diag_line;
using testsupport::diag_tool;

class ModemDiag : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testsupport::diag_port(img_);
    ASSERT_FALSE(port_.empty()) << img_.console_log();
  }
  std::vector<std::string> tool(const std::string &args, const std::string &extra = "") {
    return diag_tool(port_, args, extra);
  }
  // The command record opens when the modem's server is announced, a
  // moment after boot: waits until the modem answers a request of its own
  // subsystem (55), which nothing here serves.
  std::string wait_for_modem() {
    std::string own;
    for (int i = 0; i < 50 && own.empty(); i++) {
      own = diag_line(tool("raw 80370600" "0000000000000000"), "\"subsys\": 55, \"cmd\": 6");
      if (own.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return own;
  }
  // Waits until `modem diag masks` shows text; what it showed last.
  std::string wait_masks(const std::string &text) {
    std::string masks;
    for (int i = 0; i < 100; i++) {
      masks = img_.command("modem diag masks");
      if (masks.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return masks;
  }
  // Runs a lingering tool command, and emits from the modem while it listens.
  // Lingers linger_s seconds, or until traffic holding `until` has come
  // (then linger_s is only the bound).
  std::vector<std::string> listen_while(const std::string &args, double linger_s, const std::string &mask_text,
                                        const std::string &emit, const std::string &until = "") {
    const std::string extra =
        "--linger " + std::to_string(linger_s) + (until.empty() ? "" : " --until '" + until + "'");
    auto listening = std::async(std::launch::async, [&] { return tool(args, extra); });
    const std::string masks = wait_masks(mask_text);
    EXPECT_NE(std::string::npos, masks.find(mask_text)) << masks;
    const std::string r = img_.command("modem diag emit " + emit);
    EXPECT_NE(std::string::npos, r.find("emitted")) << r;
    return listening.get();
  }
  testsupport::ImageProcess img_;
  std::string port_;
};

size_t count(const std::vector<std::string> &lines, const std::string &text) {
  size_t n = 0;
  for (const auto &l : lines) n += l.find(text) != std::string::npos;
  return n;
}

TEST_F(ModemDiag, RequestsNotServedHereAreAnsweredByTheModem) {
  ASSERT_NE("", wait_for_modem());
  // Anything else the modem answers "bad command", with the request.
  EXPECT_NE("", diag_line(tool("raw 4b130100"), "\"error\": \"bad command\", \"echo\": \"4b130100\""));
  // Requests served here are still answered here: the version and this
  // processor's extended build id (the modem's own identity stays its own).
  EXPECT_NE("", diag_line(tool("raw 00"), "\"kind\": \"version\""));
  EXPECT_NE("", diag_line(tool("raw 7c"), "\"kind\": \"build_id\", \"version\": 1"));
  // The modem's own answers: mode change, its subsystem, its file store.
  const struct {
    const char *req, *answer;
  } rows[] = {
      {"290100", "\"code\": 41, \"data\": \"290100\""},
      {"80370600" "0000000000000000", "\"subsys\": 55, \"cmd\": 6"},
      {"4b130200" "65020000" "24010000" "4749415800", "\"subsys\": 19, \"cmd\": 2, \"data\": \"0100000000000000\""},
      {"4b130800" "6e6f6e6500", "\"subsys\": 19, \"cmd\": 8, \"data\": \"02000000\""},  // no such file
  };
  for (const auto &r : rows) EXPECT_NE("", diag_line(tool(std::string("raw ") + r.req), r.answer)) << r.req;
}

// What the modem reports about itself after its feature mask reaches the
// tool's answers: the build masks of its own message range (0x7D op 2),
// its log items above this image's (0x73 op 1: equipment 1's last item
// 3300), and a preset switch goes on to it.
TEST_F(ModemDiag, TheModemsReportsExtendWhatTheToolIsTold) {
  ASSERT_NE("", wait_for_modem());
  // The modem speaks first (its feature mask and reports) when asked about its masks.
  ASSERT_NE(std::string::npos, wait_masks("msgs all off").find("msgs all off"));
  EXPECT_NE("", diag_line(tool("raw 7d02" "204e" "234e"),
                          "\"data\": \"7d02204e234e0100" "1f000000" "1e000000" "1c000000" "18000000\""));
  EXPECT_NE("", diag_line(tool("raw 7300000001000000"), "\"data\": \"73000000010000000000000000000000e40c0000"));
  EXPECT_NE("", diag_line(tool("raw 4b120c02" "01"), "\"cmd\": 524, \"data\": \"0100\""));
  EXPECT_NE(std::string::npos, wait_masks("preset 1").find("preset 1"));
}

TEST_F(ModemDiag, ModemMessagesArriveOnTheDiagnosticPort) {
  ASSERT_NE("", wait_for_modem());
  // Without a message mask the modem sends nothing.
  EXPECT_NE(std::string::npos, img_.command("modem diag emit msg 5").find("masked 5"));
  const auto lines = listen_while("--msg-mask 0x1f raw 7c", 4, "msgs 0:0x1f", "msg 50");
  for (int i = 1; i <= 50; i++)
    EXPECT_EQ(1u, count(lines, "\"text\": \"modem msg " + std::to_string(i) + "\"")) << i;
}

TEST_F(ModemDiag, LogMaskReachesTheModemAndOnlyEnabledLogsArrive) {
  ASSERT_NE("", wait_for_modem());
  EXPECT_NE(std::string::npos, img_.command("modem diag emit log 100").find("masked 100"));
  const auto lines = listen_while("logs mask 1 0x10", 4, "logs 1 0x1010", "log 100");
  EXPECT_EQ(100u, count(lines, "\"kind\": \"log\", \"code\": \"0x1010\"")) << lines.size();
}

// A mask change sends the modem only the entries that changed: two log
// commands on one equipment id give one equipment message each, not one
// for every equipment id with items; the tool leaving turns everything off
// with one short message.
TEST_F(ModemDiag, MaskChangesSendOnlyTheEntriesThatChanged) {
  ASSERT_NE("", wait_for_modem());
  auto entries = [&](const std::string &masks) {
    const std::string key = "(log entries ";
    const size_t at = masks.find(key);
    return at == std::string::npos ? -1 : std::stoi(masks.substr(at + key.size()));
  };
  const std::string before = wait_masks("logs all off");
  const int n0 = entries(before);
  ASSERT_GE(n0, 0) << before;
  EXPECT_NE("", diag_line(tool("--pre 'logs mask 1 0x10' logs mask 1 0x10 0x11"), "\"kind\""));
  std::string after;
  for (int i = 0; i < 100; i++) {
    after = img_.command("modem diag masks");
    if (after.find("logs all off") != std::string::npos && entries(after) >= n0 + 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(entries(after), n0 + 2) << after;
  EXPECT_NE(std::string::npos, after.find("logs all off")) << after;
}

// Threshold mode: the modem's traffic comes as 0x9B packets once the ring
// reaches its high mark; what stays below it comes with a drain, in a later
// connection. Each record arrives once, whole. Streaming mode forwards
// directly again.
TEST_F(ModemDiag, BufferedModeSendsCompressedEntriesAndDrains) {
  ASSERT_NE("", wait_for_modem());
  constexpr int kRecords = 1500;
  // The message mask goes last: the modem emits once it sees it, and by then
  // the mode is set.
  const auto first = listen_while("--pre 'buffer mode 1' --pre 'buffer hiwm 1' msg mask 20 20 0x1f", 5, "msgs 20:0x1f",
                            "msg " + std::to_string(kRecords));
  EXPECT_NE("", diag_line(first, "\"kind\": \"buffering\", \"op\": 2, \"value\": 1")) << first.size();
  EXPECT_NE("", diag_line(first, "\"kind\": \"compressed\""));
  const auto rest = tool("buffer drain", "--linger 2");
  std::multiset<std::string> seen;
  for (const auto *lines : {&first, &rest})
    for (const auto &l : *lines)
      if (l.find("\"via\": \"0x9b\"") != std::string::npos && l.find("modem msg ") != std::string::npos)
        seen.insert(l.substr(l.find("modem msg ")).substr(0, l.substr(l.find("modem msg ")).find('"')));
  EXPECT_EQ((size_t)kRecords, seen.size());
  for (int i = 1; i <= kRecords; i++) EXPECT_EQ(1u, seen.count("modem msg " + std::to_string(i))) << i;
  EXPECT_NE("", diag_line(tool("buffer stats"), "\"usage\": 0"));
  // Back to streaming: records come as they are.
  const auto direct = listen_while("--pre 'buffer mode 0' msg mask 20 20 0x1f", 4, "msgs 20:0x1f", "msg 5");
  EXPECT_EQ(0u, count(direct, "\"kind\": \"compressed\"")) << diag_line(direct, "\"kind\": \"compressed\"");
  EXPECT_EQ(1u, count(direct, "\"text\": \"modem msg 5\""));
}

// A tool that stops reading fills the port, then the forwarding queue:
// reading from the modem stops (event 2618) and the router's flow control
// holds the modem. Once the tool reads again every record arrives, once.
TEST_F(ModemDiag, AToolThatStopsReadingHoldsTheModemAndLosesNothing) {
  ASSERT_NE("", wait_for_modem());
  constexpr int kRecords = 30000;
  // The last record ends the listening: on a loaded host 30,000 records
  // can take longer than any fixed window.
  const auto lines = listen_while("--pause 4 --pre 'events on' --pre 'events mask 2618' msg mask 20 20 0x1f", 90,
                                  "msgs 20:0x1f", "msg " + std::to_string(kRecords),
                                  "modem msg " + std::to_string(kRecords));
  EXPECT_NE("", diag_line(lines, "\"kind\": \"event\", \"id\": 2618"));
  std::set<std::string> seen;
  size_t records = 0;
  for (const auto &l : lines) {
    const size_t at = l.find("\"text\": \"modem msg ");
    if (at == std::string::npos) continue;
    records++;
    seen.insert(l.substr(at, l.find('"', at + 9) - at));
  }
  EXPECT_EQ((size_t)kRecords, records);
  EXPECT_EQ((size_t)kRecords, seen.size());
}

TEST_F(ModemDiag, EventMaskTheToolSetsReachesTheModemUntilTheToolLeaves) {
  ASSERT_NE("", wait_for_modem());
  auto listening = std::async(std::launch::async, [&] { return tool("events mask 486 487", "--linger 3"); });
  // Both sides advertise presets: the form with the preset byte (15).
  const std::string masks = wait_masks("15 413 events on 486 487");
  EXPECT_NE(std::string::npos, masks.find("15 413 events on 486 487")) << masks;
  EXPECT_NE("", diag_line(listening.get(), "\"kind\": \"event_mask\""));
  // The tool left: every mask goes off at the modem, in one short message each.
  const std::string off = wait_masks("15 8 events off");
  EXPECT_NE(std::string::npos, off.find("15 8 events off")) << off;
  EXPECT_NE(std::string::npos, off.find("logs all off")) << off;
  EXPECT_NE(std::string::npos, off.find("msgs all off")) << off;
}

}  // namespace
