// #SGACT, the +CGACT filter and the holds on #SGACT contexts, typed on
// UART1 of the in-process image over real data calls of the modem
// stand-in; #TCPMAXWIN and the options it puts on AT clients' sockets.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "at_pty.h"
#include "at_test_commands.h"
#include "atpdp.h"
#include "atsocket.h"
#include "efs.h"
#include "ymra_fs.h"
#include "ymra_socket.h"

namespace {

bool has(const std::string &reply, const std::string &text) { return reply.find(text) != std::string::npos; }

void mkdirs(const std::string &path) {
  for (size_t p = 1; (p = path.find('/', p)) != std::string::npos; p++) ymra_fs_mkdir(path.substr(0, p).c_str(), 0777);
  ymra_fs_mkdir(path.c_str(), 0777);
}

// "#TLOCK=<cid>,<state>": one hold taken or let go by an AT client:
// "#TLOCK: <result>,<count>".
void tlock(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  ymra_atp_get_input_data(h, i, &r);
  const int cid = std::atoi(r->params[0]), state = std::atoi(r->params[1]);
  const int rc = atpdp_utils_sgact_lock((uint8_t)cid, (uint8_t)state);
  char line[48];
  std::snprintf(line, sizeof line, "#TLOCK: %d,%d", rc, (int)atpdp_utils_sgact_lock_count((uint8_t)cid));
  ymra_atp_msgout(h, i, line);
  ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
}

// "#TVAR=<cid>": the first active cid and the cid's stored handle and up
// byte as an AT client reads them: "#TVAR: <first>,<handle set>,<up>".
void tvar(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  ymra_atp_get_input_data(h, i, &r);
  const uint8_t cid = (uint8_t)std::atoi(r->params[0]);
  uint8_t first = 9, *up = nullptr;
  ymra_pdp_handle ph = nullptr;
  int dummy = 0;
  atpdp_utils_get_first_active_cid(reinterpret_cast<ymra_pdp_handle>(&dummy), &first);
  atpdp_utils_sgact_get_var(ATPDP_VAR_HANDLE, cid, &ph);
  atpdp_utils_sgact_get_var(ATPDP_VAR_UP, cid, &up);
  char line[48];
  std::snprintf(line, sizeof line, "#TVAR: %d,%d,%d", first, ph != nullptr, up ? *up : -1);
  ymra_atp_msgout(h, i, line);
  ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
}

// "#TSOCK": a TCP socket with the AT clients' options: "#TSOCK: <rcvbuf>".
void tsock(ymra_atp_handle_t h, uint8_t i) {
  const int32_t s = ymra_socket_bsd_socket(YMRA_AF_INET, PLIX_SOCK_STREAM, 0);
  uint32_t v = 0;
  int32_t len = sizeof v;
  const bool ok = atsocket_utils_set_socket_window_size(s) == 1 && atsocket_utils_enable_selective_ack(s) == 1 &&
                  ymra_socket_bsd_get_sock_opt(s, YMRA_SOL_SOCKET, YMRA_SO_RCVBUF, &v, &len) == 0;
  ymra_socket_bsd_close(s);
  char line[48];
  std::snprintf(line, sizeof line, "#TSOCK: %d", ok ? (int)v : -1);
  ymra_atp_msgout(h, i, line);
  ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
}

void test_commands() {
  attest::register_on_own_task("#TLOCK", tlock);
  attest::register_on_own_task("#TVAR", tvar);
  attest::register_on_own_task("#TSOCK", tsock);
}

TEST(AtPdp, SgactBringsContextsUpAndDown) {
  attest::AtPty at(test_commands);
  ASSERT_TRUE(at.ok());
  at.command("AT+CMEE=1\r");
  EXPECT_TRUE(has(at.command("AT#SGACT=?\r"), "#SGACT: (1-6),(0,1)\r\n"));
  std::string r = at.command("AT#SGACT?\r");
  EXPECT_TRUE(has(r, "#SGACT: 1,0\r\n") && has(r, "#SGACT: 6,0\r\n")) << r;
  EXPECT_TRUE(has(at.command("AT#TVAR=1\r"), "#TVAR: 0,0,0")) << "nothing is up yet";
  r = at.command("AT#SGACT=1,1\r", 30000);
  EXPECT_TRUE(has(r, "#SGACT: 10.64.")) << r;
  EXPECT_TRUE(has(r, "\r\nOK\r\n")) << r;
  EXPECT_TRUE(has(at.command("AT#SGACT?\r"), "#SGACT: 1,1\r\n"));
  EXPECT_TRUE(has(at.command("AT+CGACT?\r"), "+CGACT: 1,1")) << "the modem's context is active";
  EXPECT_TRUE(has(at.command("AT#TVAR=1\r"), "#TVAR: 1,1,1"));
  // Up again: the same address at once.
  EXPECT_TRUE(has(at.command("AT#SGACT=1,1\r", 30000), "#SGACT: 10.64."));
  EXPECT_TRUE(has(at.command("AT#SGACT=1,0\r", 30000), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.command("AT#SGACT?\r"), "#SGACT: 1,0\r\n"));
  EXPECT_TRUE(has(at.command("AT#TVAR=1\r"), "#TVAR: 0,0,0"));
  // Malformed forms change nothing.
  for (const char *bad : {"AT#SGACT=0,1\r", "AT#SGACT=7,1\r", "AT#SGACT=1,2\r", "AT#SGACT=1\r", "AT#SGACT=1,1,\"u\"\r",
                          "AT#SGACT=a,1\r", "AT#SGACT\r"})
    EXPECT_TRUE(has(at.command(bad), "+CME ERROR: 3\r\n")) << bad;
}

TEST(AtPdp, HoldsMarkTheModemOnceAndFollowTheContext) {
  attest::AtPty at(test_commands);
  ASSERT_TRUE(at.ok());
  EXPECT_TRUE(has(at.command("AT#TLOCK=3,1\r"), "#TLOCK: 0,0")) << "cid 3 is down";
  EXPECT_TRUE(has(at.command("AT#TLOCK=7,1\r"), "#TLOCK: -1,0"));
  EXPECT_TRUE(has(at.command("AT#TLOCK=1,2\r"), "#TLOCK: -1,0"));
  ASSERT_TRUE(has(at.command("AT#SGACT=1,1\r", 30000), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.command("AT#TLOCK=1,1\r"), "#TLOCK: 1,1"));
  EXPECT_TRUE(has(at.command("AT#SGACTAPPSEN?\r"), "#SGACTAPPSEN: 1,1"));
  EXPECT_TRUE(has(at.command("AT#TLOCK=1,1\r"), "#TLOCK: 1,2"));
  // The first release only counts down; the mark stays until the last.
  EXPECT_TRUE(has(at.command("AT#TLOCK=1,0\r"), "#TLOCK: 1,1"));
  EXPECT_TRUE(has(at.command("AT#SGACTAPPSEN?\r"), "#SGACTAPPSEN: 1,1"));
  EXPECT_TRUE(has(at.command("AT#TLOCK=1,0\r"), "#TLOCK: 1,0"));
  EXPECT_TRUE(has(at.command("AT#SGACTAPPSEN?\r"), "#SGACTAPPSEN: 1,0"));
  EXPECT_TRUE(has(at.command("AT#TLOCK=1,0\r"), "#TLOCK: 1,0"));
  // A context that goes down while held keeps its count; taking another
  // hold fails until it is up again.
  EXPECT_TRUE(has(at.command("AT#TLOCK=1,1\r"), "#TLOCK: 1,1"));
  ASSERT_TRUE(has(at.command("AT#SGACT=1,0\r", 30000), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.command("AT#TLOCK=1,1\r"), "#TLOCK: 0,1"));
}

TEST(AtPdp, CgactFilter) {
  attest::AtPty at([] {
    test_commands();
    // cid 2 disabled; cid 3 defined without APN below.
    mkdirs("/nv/item_files/ostrel/pdp");
    YMRA_FS_FILE *f = ymra_fs_fopen(YMRA_PDP_ENABLING_FILE, "w+");
    std::string text;
    for (int i = 0; i < 20; i++) text += std::to_string(i) + "=" + (i == 1 ? "0" : "1") + "\r\n";
    ymra_fs_fwrite(text.data(), 1, text.size(), f);
    ymra_fs_fclose(f);
  });
  ASSERT_TRUE(at.ok());
  at.command("AT+CMEE=1\r");
  ASSERT_TRUE(has(at.command("AT+CGDCONT=3,\"IP\",\"\"\r"), "\r\nOK\r\n"));
  struct Case {
    const char *line;
    bool refused;
  };
  for (const Case &c : std::initializer_list<Case>{
           {"AT+CGACT=1,7\r", true},        // cid out of range (the modem would say 21)
           {"AT+CGACT=1\r", true},          // state alone: cid 2 is disabled
           {"AT+CGACT=0,2\r", true},        // a disabled cid
           {"AT+CGACT=1,2\r", true},        // activating a disabled cid
           {"AT+CGACT=2,1\r", true},        // state out of range
           {"AT+CGACT=1,1,2\r", true},      // cid 2 among others
           {"AT+CGACT=1,1,3\r", true},      // the last cid has no APN
           {"AT+CGACT=1,3,1\r", false},     // the APN of the last cid only
           {"AT+CGACT=1,1,2,3,4,5,6,1\r", true},  // eight parameters
           {"AT+CGACT=0,3\r", false},       // deactivation needs no APN
           {"AT+CGACT?\r", false},
           {"AT+CGACT=?\r", false},
       }) {
    const std::string r = at.command(c.line, 15000);
    EXPECT_EQ(has(r, "+CME ERROR: 3\r\n"), c.refused) << c.line << r;
    if (!c.refused) {
      EXPECT_TRUE(has(r, "\r\nOK\r\n")) << c.line << r;
    }
  }
}

TEST(AtPdp, CgactApnCheckFollowsTheCarrierMarker) {
  attest::AtPty at([] {
    test_commands();
    mkdirs("/lwm2m/ATT/config/attApnDis");
  });
  ASSERT_TRUE(at.ok());
  at.command("AT+CMEE=1\r");
  ASSERT_TRUE(has(at.command("AT+CGDCONT=3,\"IP\",\"\"\r"), "\r\nOK\r\n"));
  EXPECT_FALSE(has(at.command("AT+CGACT=1,3\r", 15000), "+CME ERROR: 3\r\n"));
}

TEST(AtSocket, TcpMaxWinFormsFileAndSockets) {
  attest::AtPty at(test_commands);
  ASSERT_TRUE(at.ok());
  at.command("AT+CMEE=1\r");
  EXPECT_TRUE(has(at.command("AT#TCPMAXWIN=?\r"), "#TCPMAXWIN: (0,536-65535)\r\n"));
  EXPECT_TRUE(has(at.command("AT#TCPMAXWIN?\r"), "#TCPMAXWIN: 0\r\n"));
  const std::string plain = at.command("AT#TSOCK\r");
  struct Case {
    const char *line;
    const char *answer;
  };
  for (const Case &c : std::initializer_list<Case>{{"AT#TCPMAXWIN=535\r", "+CME ERROR: 36"},
                                                    {"AT#TCPMAXWIN=65536\r", "+CME ERROR: 36"},
                                                    {"AT#TCPMAXWIN=5a\r", "+CME ERROR: 36"},
                                                    {"AT#TCPMAXWIN=-1\r", "+CME ERROR: 36"},
                                                    {"AT#TCPMAXWIN=1,2\r", "+CME ERROR: 277"},
                                                    {"AT#TCPMAXWIN\r", "+CME ERROR: 4"},
                                                    {"AT#TCPMAXWIN=0\r", "\r\nOK\r\n"},
                                                    {"AT#TCPMAXWIN=536\r", "\r\nOK\r\n"},
                                                    {"AT#TCPMAXWIN=4096\r", "\r\nOK\r\n"}})
    EXPECT_TRUE(has(at.command(c.line), c.answer)) << c.line;
  EXPECT_TRUE(has(at.command("AT#TCPMAXWIN?\r"), "#TCPMAXWIN: 4096\r\n"));
  EXPECT_TRUE(has(at.command("AT#TSOCK\r"), "#TSOCK: 4096")) << "the window reaches new sockets";
  EXPECT_FALSE(has(plain, "#TSOCK: -1")) << plain;
  EXPECT_FALSE(has(plain, "#TSOCK: 4096")) << "window 0 leaves the stack's default: " << plain;
}

TEST(AtSocket, DamagedWindowFileIsRewrittenWithTheDefault) {
  uint32_t after = 7, value = 9;
  int32_t read_rc = 0;
  attest::AtPty at([&] {
    mkdirs("/nv/item_files/ostrel/socket_conf");
    const int fd = ymra_fs_open(ATSOCKET_WIN_FILE, YMRA_FS_O_WRONLY | YMRA_FS_O_CREAT | YMRA_FS_O_TRUNC, 0660);
    ymra_fs_write(fd, "\x01\x02\x03", 3);
    ymra_fs_close(fd);
    atsocket_utils_var_init();
    atsocket_utils_get_config(ATSOCKET_CFG_TCP_MAX_WIN, &after);
    read_rc = atsocket_utils_fs_read_file(ATSOCKET_WIN_FILE, 4, &value);
  });
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(after, 0u);
  EXPECT_EQ(read_rc, 1);
  EXPECT_EQ(value, 0u);
}

}  // namespace
