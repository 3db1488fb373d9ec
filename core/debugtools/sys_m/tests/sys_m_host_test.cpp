// The external host's text commands: what each is taken for and answered.
#include <gtest/gtest.h>

#include <string>

#include "sys_m.h"

namespace {

TEST(SysMHost, CommandsAreClassifiedAndAnswered) {
  struct Case {
    const char *text;
    sys_m_host_action action;
    const char *answer;
  };
  const Case cases[] = {
      {"ssr:modem:before_shutdown", SYS_M_HOST_EVENT, "ssr:ack"},
      {"ssr:adsp:after_powerup", SYS_M_HOST_EVENT, "ssr:ack"},
      {"ssr:shutdown", SYS_M_HOST_RESET, "ssr:ack"},
      {"system:reset", SYS_M_HOST_RESET, "system:ack"},
      {"ssr:poweroff", SYS_M_HOST_POWER_OFF, "ssr:ack"},
      {"system:shutdown", SYS_M_HOST_POWER_OFF, "system:ack"},
      {"ssr:retrieve:sfr", SYS_M_HOST_SEND_SFR, ""},
      {"info:version", SYS_M_HOST_NONE, "info:version:0:1"},
      {"x info:version y", SYS_M_HOST_NONE, "info:version:0:1"},
      {"ssr:nonsense", SYS_M_HOST_NONE, "ssr:unknown"},
      {"info:what", SYS_M_HOST_NONE, "info:unknown"},
      {"ssrx:shutdown", SYS_M_HOST_NONE, "err:unknown"},
      {"system:halt", SYS_M_HOST_NONE, "err:unknown"},
      {"", SYS_M_HOST_NONE, "err:unknown"},
      {"system:reset and more", SYS_M_HOST_NONE, "err:unknown"},
  };
  for (const Case &c : cases) {
    char answer[64];
    EXPECT_EQ(sys_m_host_command(c.text, answer, sizeof answer), c.action) << c.text;
    EXPECT_EQ(std::string(answer), c.answer) << c.text;
  }
}

TEST(SysMHost, TheAnswerIsBoundedAndNoTextIsUnknown) {
  char answer[64];
  char tiny[4];
  EXPECT_EQ(sys_m_host_command("info:version", tiny, sizeof tiny), SYS_M_HOST_NONE);
  EXPECT_EQ(std::string(tiny), "inf");
  EXPECT_EQ(sys_m_host_command(nullptr, answer, sizeof answer), SYS_M_HOST_NONE);
  EXPECT_EQ(std::string(answer), "err:unknown");
}

}  // namespace
