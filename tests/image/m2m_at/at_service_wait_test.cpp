// The AT task waits at its start-up for the modem's AT service (service 8):
// with the service held back, a line typed on UART1 stays unanswered until
// the modem offers the service, then gets its answer.
#include <string>

#include <gtest/gtest.h>

#include "at_pty.h"
#include "modem/modem_control.h"
#include "run/control.h"

namespace {

constexpr const char *kOk = "{\"ok\":true}";

TEST(AtServiceWait, PortAnswersOnceTheModemOffersTheAtService) {
  modem_register_control_commands();
  ASSERT_EQ(control::execute("modem atsvc late"), kOk);
  attest::AtPty pty;
  ASSERT_TRUE(pty.ok());
  pty.send("AT\r");
  EXPECT_EQ(pty.drain(300).find("OK"), std::string::npos) << "answered before the modem's AT service was up";
  ASSERT_EQ(control::execute("modem svc 8 up"), kOk);
  const std::string answer = pty.expect("\r\nOK\r\n", 10000);
  EXPECT_NE(answer.find("OK"), std::string::npos) << answer;
  EXPECT_NE(pty.command("ATE0\r").find("OK"), std::string::npos);
}

}  // namespace
