// The "modem" control command: the sub-command table dispatches by the
// first word, and bad words get an error reply, never a crash.
#include <gtest/gtest.h>

#include <string>

#include "modem/modem_control.h"
#include "run/control.h"

namespace {

bool ok(const std::string &reply) { return reply.find("\"ok\":true") != std::string::npos; }

TEST(ModemControl, SubCommandsDispatchAndBadWordsAreRefused) {
  modem_register_control_commands();
  modem_register_control_commands();  // a second registration keeps one table
  struct Case {
    const char *line;
    bool ok;
    const char *error_part;
  };
  const Case cases[] = {
      {"modem creg 1", true, ""},
      {"modem csq 99", true, ""},
      {"modem", false, "usage: "},
      {"modem nosuch 1", false, "unknown modem command: nosuch"},
      {"modem creg", false, "missing number"},
      {"modem creg x1", false, "not a number: x1"},
      {"modem creg 9", false, "registration state must be 0..5"},
      {"modem csq 99999999999999999999", false, "not a number"},
      {"modem dport 0x040b 3", true, "\"0x040b\":3"},
      {"modem dport", true, "\"ports\":{\"0x040b\":3}"},
      {"modem dport 0x0402 1", false, "usage: modem dport"},
      {"modem dport 0x040b 2", false, "usage: modem dport"},
      {"modem dport 0x040bz 1", false, "usage: modem dport"},
      {"modem dport 0x040b", false, "usage: modem dport"},
  };
  for (const Case &c : cases) {
    const std::string r = control::execute(c.line);
    EXPECT_EQ(c.ok, ok(r)) << c.line << ": " << r;
    EXPECT_NE(std::string::npos, r.find(c.error_part)) << c.line << ": " << r;
  }
}

}  // namespace
