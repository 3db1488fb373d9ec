// The AT engine's services on a booted image, reached through commands of
// a test feature module on UART1's pseudo-terminal: the upload of host
// bytes into a file after a prompt, and the serial port's control requests
// by the module API's UART control numbers.
#include <string>

#include <gtest/gtest.h>

#include "at_port.h"
#include "at_pty.h"
#include "at_services.h"
#include "efs.h"
#include "ymra_atp.h"
#include "ymra_uart.h"

namespace {

using attest::AtPty;

atptask_handle_t g_task;

ymra_atp_request_t *request(ymra_atp_handle_t h, uint8_t inst) {
  ymra_atp_request_t *req = nullptr;
  ymra_atp_get_input_data(h, inst, &req);
  return req;
}

// "#TWRITE=<path>,<size>": the upload the secure-data commands use.
void twrite(ymra_atp_handle_t h, uint8_t inst) {
  uint16_t err = 0;
  if (!AT_m2mWrite_setCallbk(h, request(h, inst), inst, &err))
    ymra_atp_release(h, inst, YMRA_ATP_RESULT_CME, err, nullptr);
}

// "#TREAD=<path>": "#TREAD: <contents>".
void tread(ymra_atp_handle_t h, uint8_t inst) {
  ymra_atp_request_t *req = request(h, inst);
  const int fd = req && req->count == 1 ? efs_open(req->params[0], EFS_O_RDONLY, 0) : -1;
  if (fd < 0) {
    ymra_atp_release(h, inst, YMRA_ATP_RESULT_ERROR, -1, nullptr);
    return;
  }
  char buf[64] = {};
  const int32_t n = efs_read(fd, buf, sizeof buf - 1);
  efs_close(fd);
  ymra_atp_msgout(h, inst, (std::string("#TREAD: ") + std::string(buf, n > 0 ? n : 0)).c_str());
  ymra_atp_release(h, inst, YMRA_ATP_RESULT_OK, -1, nullptr);
}

// "#TIOCTL=<request>[,<value>]": a get request writes into a word (shown as
// the second number), a set request takes the value.
void tioctl(ymra_atp_handle_t h, uint8_t inst) {
  ymra_atp_request_t *req = request(h, inst);
  if (!req || req->count < 1) {
    ymra_atp_release(h, inst, YMRA_ATP_RESULT_ERROR, -1, nullptr);
    return;
  }
  const uint32_t code = static_cast<uint32_t>(std::stoul(req->params[0]));
  uint32_t word = 0;
  uintptr_t arg = req->count > 1 ? std::stoul(req->params[1]) : reinterpret_cast<uintptr_t>(&word);
  const int32_t rc = HW_ASC_Ioctl(AT_PORT_CODE_UART1, code, 1, &arg);
  ymra_atp_msgout(h, inst, ("#TIOCTL: " + std::to_string(rc) + "," + std::to_string(word)).c_str());
  ymra_atp_release(h, inst, YMRA_ATP_RESULT_OK, -1, nullptr);
}

void register_commands() {
  ymra_atp_handle_t h = nullptr;
  ASSERT_EQ(ymra_atp_get_atp_handle(&h), 1);
  ASSERT_EQ(atptask_init(&g_task, 0, 0), 1);
  EXPECT_EQ(atptask_register(h, "#TWRITE", 0, twrite, at_m2m_write_data_handler, g_task), 1);
  EXPECT_EQ(atptask_register(h, "#TREAD", 0, tread, nullptr, g_task), 1);
  EXPECT_EQ(atptask_register(h, "#TIOCTL", 0, tioctl, nullptr, g_task), 1);
}

TEST(AtServices, UploadWritesTheHostBytesIntoTheFile) {
  AtPty at(register_commands);
  ASSERT_TRUE(at.ok());
  at.command("ATE0;+CMEE=1\r");
  at.send("AT#TWRITE=\"/up.bin\",7\r");
  EXPECT_NE(at.expect("> ").find("> "), std::string::npos);
  at.send("ab\r\nxyz");  // raw bytes: the CR LF is data, not a line end
  EXPECT_EQ(at.command(""), "\r\nOK\r\n");
  EXPECT_EQ(at.command("AT#TREAD=/up.bin\r"), "\r\n#TREAD: ab\r\nxyz\r\n\r\nOK\r\n");

  struct Case {
    const char *line, *answer;
  } refused[] = {
      {"AT#TWRITE=\"/nv/item\",3\r", "\r\n+CME ERROR: 3\r\n"},      // a protected path
      // Paths only the protected-path table covers: the application
      // manager's configuration and images.
      {"AT#TWRITE=\"/mod/appcfg.ini\",3\r", "\r\n+CME ERROR: 3\r\n"},
      {"AT#TWRITE=\"/mod/../mod/other.bin\",3\r", "\r\n+CME ERROR: 3\r\n"},
      {"AT#TWRITE=\"/up.bin\",0\r", "\r\n+CME ERROR: 4\r\n"},       // nothing to upload
      {"AT#TWRITE=\"/up.bin\",1x\r", "\r\n+CME ERROR: 4\r\n"},
      {"AT#TWRITE=\"/up.bin\"\r", "\r\n+CME ERROR: 4\r\n"},
      {"AT#TWRITE=\"/no/such/dir/f\",3\r", "\r\n+CME ERROR: 3\r\n"},  // cannot be opened
  };
  for (const Case &c : refused) EXPECT_EQ(at.command(c.line), c.answer) << c.line;
  // The refused uploads left the engine in command mode.
  EXPECT_EQ(at.command("AT\r"), "\r\nOK\r\n");
}

TEST(AtServices, SerialPortControlByTheModuleApiNumbers) {
  AtPty at(register_commands);
  ASSERT_TRUE(at.ok());
  at.command("ATE0\r");
  auto ioctl = [&](uint32_t req) {
    return at.command("AT#TIOCTL=" + std::to_string(req) + "\r");
  };
  EXPECT_EQ(ioctl(YMRA_UART_IOCTL_GET_SPEED), "\r\n#TIOCTL: 0,115200\r\n\r\nOK\r\n");
  EXPECT_EQ(ioctl(YMRA_UART_IOCTL_GET_PORT_TYPE), "\r\n#TIOCTL: 0,3\r\n\r\nOK\r\n");
  EXPECT_EQ(ioctl(YMRA_UART_IOCTL_GET_DEFAULT_SPEED), "\r\n#TIOCTL: 0,115200\r\n\r\nOK\r\n");
  EXPECT_EQ(ioctl(YMRA_UART_IOCTL_GET_POWER_STATE), "\r\n#TIOCTL: 0,1\r\n\r\nOK\r\n");
  EXPECT_EQ(ioctl(YMRA_UART_IOCTL_COUNT), "\r\n#TIOCTL: -1,0\r\n\r\nOK\r\n");
  EXPECT_EQ(ioctl(YMRA_UART_IOCTL_SET_CB_FN), "\r\n#TIOCTL: -1,0\r\n\r\nOK\r\n");
  // A speed the driver has no rate for is refused and changes nothing.
  EXPECT_EQ(at.command("AT#TIOCTL=2,12345\r"), "\r\n#TIOCTL: -1,0\r\n\r\nOK\r\n");
  EXPECT_EQ(ioctl(YMRA_UART_IOCTL_GET_SPEED), "\r\n#TIOCTL: 0,115200\r\n\r\nOK\r\n");
}

}  // namespace
