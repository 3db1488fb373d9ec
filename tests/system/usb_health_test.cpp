// The USB stack's health commands (subsystem 75) from outside: the
// diagnostic tool on the DIAG function's port reads the statistics across a
// bus suspend, runs the debug dumps, moves the BAM flow machine with
// injected events, and gets a clear error for an event the machine cannot
// take and for malformed requests, with the image running on.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "diag_tool.h"
#include "host_command.h"
#include "image_process.h"

using testsupport::ImageProcess;

namespace {

constexpr int kBootMs = 30000;

struct Booted {
  ImageProcess img;
  bool up = img.wait_status("\"all_groups_done\":true", kBootMs);
  std::string port = up ? testsupport::diag_port(img) : "";

  // The tool's output and exit status for one command.
  std::string tool(const std::string &args, int *rc = nullptr) const {
    const std::string out = testsupport::run_host("/usr/bin/python3 " DIAG_TOOL_PATH " --json --timeout 5 --port " +
                                                  port + " " + args + " 2>&1; echo rc=$?");
    if (rc) {
      const size_t at = out.rfind("rc=");
      *rc = at == std::string::npos ? -1 : std::stoi(out.substr(at + 3));
    }
    return out;
  }
  // A statistics field, or -1.
  long stat(const std::string &field) const {
    const std::string out = tool("usb stats");
    const std::string key = "\"" + field + "\": ";
    const size_t at = out.find(key);
    return at == std::string::npos ? -1 : std::stol(out.substr(at + key.size()));
  }
  bool info_shows(const std::string &text) {
    for (int i = 0; i < 300; i++) {
      if (img.command("usb info").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
};

void expect_alive(Booted &b) {
  EXPECT_NE(b.img.command("status").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(b.img.console_log().find("ERR_FATAL"), std::string::npos) << b.img.console_log();
  int rc = -1;
  EXPECT_NE(b.tool("usb stats", &rc).find("\"bus_suspend\""), std::string::npos);
  EXPECT_EQ(0, rc);
}

TEST(SystemUsbHealth, StatisticsCountABusSuspendAndResume) {
  Booted b;
  ASSERT_TRUE(b.up && !b.port.empty()) << b.img.console_log();
  const long suspends = b.stat("bus_suspend"), resumes = b.stat("bus_resume");
  ASSERT_GE(suspends, 0) << b.tool("usb stats");
  ASSERT_GE(resumes, 0);
  EXPECT_GE(b.stat("xo_shutdown_vddmin"), 0);
  b.img.command("usb wakeup off");
  b.img.command("usb suspend");
  ASSERT_TRUE(b.info_shows("\"bus_mode\":\"suspended\"")) << b.img.command("usb info");
  b.img.command("usb resume");
  ASSERT_TRUE(b.info_shows("\"low_power\":false")) << b.img.command("usb info");
  long now = -1;
  for (int i = 0; i < 50 && (now = b.stat("bus_suspend")) < 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(suspends + 1, now);
  EXPECT_EQ(resumes + 1, b.stat("bus_resume"));
  expect_alive(b);
}

// Every dump answers status 0; the state dump and the menu send their
// messages into the stream, an unknown sub-command only its own.
TEST(SystemUsbHealth, DumpsAnswerAndSendTheirMessages) {
  Booted b;
  ASSERT_TRUE(b.up && !b.port.empty()) << b.img.console_log();
  struct Case {
    const char *sub;
    const char *message;
  } cases[] = {{"0", "dump menu"}, {"1", "state dump end"}, {"2", "dump 2"}, {"3", "dump 3"},
               {"9", "unknown dump 9"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sub);
    int rc = -1;
    const std::string out = b.tool(std::string("--msg-mask 0x1f --linger 1 usb dump ") + c.sub, &rc);
    EXPECT_EQ(0, rc) << out;
    EXPECT_NE(out.find("\"status\": 0"), std::string::npos) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
  int rc = -1;
  EXPECT_NE(b.tool("usb ack", &rc).find("\"status\": 0"), std::string::npos);
  EXPECT_EQ(0, rc);
  const std::string state = b.tool("--msg-mask 0x1f --linger 1 usb dump 1");
  EXPECT_NE(state.find("platform kind 0"), std::string::npos) << state;
  EXPECT_NE(state.find("core 0 speed"), std::string::npos) << state;
}

// Injected events move the flow machine as the bus's would: a reset out
// of the enabled flow forces the shutdown, a configuration enables the
// flow again, a bus event the state filters out answers 0 and changes
// nothing, a value sent twice in a row is posted once. Events no state can take (no group, a code the destination
// does not expect, no such code) answer the machine's refusal with the
// tool exiting non-zero, each time they are sent, and leave the state.
TEST(SystemUsbHealth, InjectedEventsMoveTheFlowMachine) {
  Booted b;
  ASSERT_TRUE(b.up && !b.port.empty()) << b.img.console_log();
  ASSERT_TRUE(b.info_shows("\"flow_state\":\"FLOW_ENABLED_STATE\"")) << b.img.command("usb info");
  struct Case {
    const char *event;
    bool taken;
    const char *state;  // the state it leaves
  } cases[] = {
      {"bus_reset", true, "FLOW_DISABLED_FROM_FORCE_SHUTDOWN"},
      {"bus_configured", true, "FLOW_ENABLED_STATE"},
      {"bus_resume", true, "FLOW_ENABLED_STATE"},  // filtered out
      {"7", false, "FLOW_ENABLED_STATE"},          // no group
      {"7", false, "FLOW_ENABLED_STATE"},          // refused again, not remembered
      {"0x20009", false, "FLOW_ENABLED_STATE"},    // the suspend entry does not expect code 9
      {"0xffffffff", false, "FLOW_ENABLED_STATE"}, // no such code
      {"bus_reset", true, "FLOW_DISABLED_FROM_FORCE_SHUTDOWN"},
      {"host_ready_rise", true, "ENUMERATION_WITH_AP"},
      // The same value again is not posted: posted, the enumeration state
      // would refuse it.
      {"host_ready_rise", true, "ENUMERATION_WITH_AP"},
      {"bus_configured", true, "FLOW_ENABLED_STATE"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.event);
    int rc = -1;
    const std::string out = b.tool(std::string("usb bamsm ") + c.event, &rc);
    if (c.taken) {
      EXPECT_EQ(0, rc) << out;
      EXPECT_NE(out.find("\"status\": 0"), std::string::npos) << out;
    } else {
      EXPECT_NE(0, rc) << out;
      EXPECT_NE(out.find("refused by the flow machine"), std::string::npos) << out;
    }
    EXPECT_TRUE(b.info_shows(std::string("\"flow_state\":\"") + c.state + "\"")) << b.img.command("usb info");
  }
  expect_alive(b);
}

// Malformed requests get the protocol's error packets.
TEST(SystemUsbHealth, MalformedRequestsAnswerErrors) {
  Booted b;
  ASSERT_TRUE(b.up && !b.port.empty()) << b.img.console_log();
  struct Case {
    const char *request;
    const char *error;
  } cases[] = {
      {"4b4bd208", "\"code\": 21"},            // event without its value
      {"4b4bd20807000000ff", "\"code\": 21"},  // event with a byte more
      {"4b4bd608aa", "\"code\": 21"},          // statistics with a body
      {"4b4bd40800", "\"code\": 21"},          // acknowledge with a body
      {"4b4bd508", "\"code\": 21"},            // dump without its sub-command
      {"4b4bd708", "\"code\": 19"},            // 2263: no such command
      {"4b4bd308", "\"code\": 19"},            // 2259: no such command
      {"4b4b", "\"code\": 21"},                // short subsystem header
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request);
    const std::string out = b.tool(std::string("raw ") + c.request);
    EXPECT_NE(out.find(c.error), std::string::npos) << out;
  }
  expect_alive(b);
}

}  // namespace
