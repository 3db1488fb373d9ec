// The #FTP commands typed on UART1 of the in-process image against a real
// FTP server (pyftpdlib) in the test's own network namespace: the session,
// its settings, the command-channel commands, online and buffered
// downloads, uploads in both modes, downloads into the module's file
// system, and a table of faulty server behaviours.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "at_test_commands.h"
#include "atftp.h"
#include "ftpbed.h"
#include "hw/hw.h"
#include "listed_module.h"
#include "ymra_fota.h"
#include "ymra_fs.h"
#include "ymra_ftpc.h"

namespace {

using ftptest::FtpBed;
using ftptest::has;

// The transferred file's size: small enough for a sanitizer build in
// seconds; ATFTP_TEST_BYTES makes it larger.
size_t file_bytes() {
  const char *e = std::getenv("ATFTP_TEST_BYTES");
  return e ? std::strtoul(e, nullptr, 10) : 100000;
}

// "#TFILE=<path>": the module file's size and a checksum,
// "#TFILE: <size>,<sum>" (-1 when it cannot be read).
using ftptest::sum_of;

void tfile(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  ymra_atp_get_input_data(h, i, &r);
  std::string path(r->params[0]);
  if (path.size() >= 2 && path.front() == '"') path = path.substr(1, path.size() - 2);
  std::string bytes;
  const int fd = ymra_fs_open(path.c_str(), YMRA_FS_O_RDONLY, 0);
  long size = -1;
  if (fd >= 0) {
    char buf[4096];
    int32_t n;
    while ((n = ymra_fs_read(fd, buf, sizeof buf)) > 0) bytes.append(buf, (size_t)n);
    ymra_fs_close(fd);
    size = (long)bytes.size();
  }
  char line[64];
  std::snprintf(line, sizeof line, "#TFILE: %ld,%u", size, (unsigned)sum_of(bytes));
  ymra_atp_msgout(h, i, line);
  ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
}

// "#TPUTF=<path>,<text>": the module file holding the text; OK or ERROR.
void tputf(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  ymra_atp_get_input_data(h, i, &r);
  auto unquote = [](std::string t) { return t.size() >= 2 && t.front() == '"' ? t.substr(1, t.size() - 2) : t; };
  const std::string path = unquote(r->params[0]), text = unquote(r->params[1]);
  ymra_fs_mkdir("/mod", 0777);
  const int fd = ymra_fs_open(path.c_str(), YMRA_FS_O_WRONLY | YMRA_FS_O_CREAT | YMRA_FS_O_TRUNC, 0660);
  const bool ok = fd >= 0 && ymra_fs_write(fd, text.data(), (uint32_t)text.size()) == (int32_t)text.size();
  if (fd >= 0) ymra_fs_close(fd);
  ymra_atp_release(h, i, ok ? YMRA_ATP_RESULT_OK : YMRA_ATP_RESULT_ERROR, -1, nullptr);
}

void register_file_commands() {
  attest::register_on_own_task("#TFILE", tfile);
  attest::register_on_own_task("#TPUTF", tputf);
}

std::string tfile_line(const std::string &bytes) {
  return "#TFILE: " + std::to_string(bytes.size()) + "," + std::to_string(sum_of(bytes));
}

// Settings and refusals that need no server: each line and its answer.
TEST(AtFtp, SettingsAndRefusalsWithoutASession) {
  attest::AtPty at;
  ASSERT_TRUE(at.ok());
  at.command("AT+CMEE=1\r");
  const struct {
    const char *line, *answer;
  } cases[] = {
      {"AT#FTPTO?\r", "#FTPTO: 100\r\n"},
      {"AT#FTPTO=99\r", "+CME ERROR: 36"},
      {"AT#FTPTO=1a\r", "+CME ERROR: 35"},
      {"AT#FTPTO=1,2\r", "+CME ERROR: 277"},
      {"AT#FTPTO=5000\r", "\r\nOK\r\n"},
      {"AT#FTPTO?\r", "#FTPTO: 5000\r\n"},
      {"AT#FTPTO=?\r", "#FTPTO: (100-5000)\r\n"},
      {"AT#FTPCFG?\r", "#FTPCFG: 5000,0,0,1\r\n"},  // one time-out for both commands
      {"AT#FTPCFG=?\r", "#FTPCFG: (100-5000),(0,1),(0,1),(0,1)\r\n"},
      {"AT#FTPCFG=200\r", "+CME ERROR: 4"},
      {"AT#FTPCFG=50,1,0,0\r", "+CME ERROR: 36"},
      {"AT#FTPCFG?\r", "#FTPCFG: 5000,0,0,0\r\n"},  // checked last to first: the switch stayed
      {"AT#FTPCFG=300,1\r", "\r\nOK\r\n"},
      {"AT#FTPCFG?\r", "#FTPCFG: 300,1,0,0\r\n"},
      {"AT#FTPTYPE\r", "+CME ERROR: 615"},
      {"AT#FTPTYPE=1\r", "\r\nOK\r\n"},
      {"AT#FTPTYPE?\r", "#FTPTYPE: 1\r\n"},
      {"AT#FTPTYPE=2\r", "+CME ERROR: 277"},
      {"AT#FTPREST=1000\r", "\r\nOK\r\n"},
      {"AT#FTPREST?\r", "#FTPREST: 1000\r\n"},
      {"AT#FTPREST=x\r", "+CME ERROR: 35"},
      {"AT#FTPMSG\r", "\r\nOK\r\n"},
      {"AT#FTPCLOSE\r", "\r\nOK\r\n"},
      {"AT#FTPGET=\"f\"\r", "+CME ERROR: 615"},
      {"AT#FTPPWD\r", "+CME ERROR: 615"},
      {"AT#FTPCMD=\"NOOP\",2\r", "+CME ERROR: 615"},
      {"AT#FTPRECV=10\r", "+CME ERROR: 621"},
      {"AT#FTPPUT=?\r", "#FTPPUT: 200,(0,1)\r\n"},
      {"AT#FTPGETF=?\r", "#FTPGETF: 200,200,(0,1),(0,1)\r\n"},
      {"AT#FTPCMD=?\r", "#FTPCMD: 200,(1-5),200,(1-5)\r\n"},
      {"AT#FTPOPEN=\"h\",\"u\",\"p\",0,1,9\r", "+CME ERROR: 277"},
      {"AT#FTPOPEN=\"h\",\"\",\"p\"\r", "+CME ERROR: 639"},
      {"AT#FTPOPEN=\"h\",\"u\",\"\"\r", "+CME ERROR: 640"},
      {"AT#FTPOPEN=\"h\",\"u\",\"p\",2\r", "+CME ERROR: 4"},
      {"AT#FTPOPEN=\"h\",\"u\",\"p\",1,7\r", "+CME ERROR: 36"},
      {"AT#FTPOPEN=\"h\",\"u\",\"p\",1,3\r", "+CME ERROR: 556"},  // cid 3 is down
      {"AT#FTPOPEN=\"h\",\"u\",\"p\"\r", "+CME ERROR: 556"},      // nothing is up
      {"AT#FTPOPEN?\r", "+CME ERROR: 4"},
  };
  for (const auto &c : cases) EXPECT_TRUE(has(at.command(c.line), c.answer)) << c.line;
}

TEST(AtFtpLocalName, OnlyOneNameUnderMod) {
  for (const char *good : {"a.bin", "fw image", "x"}) EXPECT_EQ(atftp_local_name_ok(good), 1) << good;
  for (const char *bad : {"", "../x", "a/b", "a\\b", "..", "a\tb", "/abs"}) EXPECT_EQ(atftp_local_name_ok(bad), 0) << bad;
}

// The blocks of a buffered download (#FTPGETPKT) pulled with #FTPRECV=3000
// until +CME ERROR: 621; in the hexadecimal view each block's text is
// decoded. What came, or a note of what went wrong.
std::string pull_blocks(attest::AtPty &at, bool hex, size_t expected) {
  std::string pulled;
  for (size_t k = 0; k < expected / 100 + 1000; k++) {
    at.send("AT#FTPRECV=3000\r");
    std::string head = at.expect("#FTPRECV: ", 10000);
    if (!has(head, "#FTPRECV: ")) {
      if (!has(head + at.drain(200), "+CME ERROR: 621")) return "<no 621: " + head + ">";
      break;
    }
    const std::string count = at.expect("\r\n");
    const size_t n = std::strtoul(count.c_str(), nullptr, 10);
    std::string block = at.expect("\r\nOK\r\n", 10000);
    block = block.substr(0, block.size() - 6).substr(0, hex ? 2 * n : n);
    if (!hex) {
      pulled += block;
    } else {
      for (size_t i = 0; i + 1 < block.size(); i += 2)
        pulled += static_cast<char>(std::strtoul(block.substr(i, 2).c_str(), nullptr, 16));
    }
  }
  return pulled;
}

// The servers the session's main roads run against: the scripted peer and
// vsftpd.
class AtFtpSession : public testing::TestWithParam<ftptest::Server> {};
}  // namespace
namespace ftptest {
void PrintTo(Server s, std::ostream *os) { *os << (s == Server::kVsftpd ? "vsftpd" : "script"); }
}  // namespace ftptest
namespace {

// The session's main road in passive mode: commands, downloads of every
// kind (the buffered one also in the hexadecimal view), uploads in both
// modes and appended, delete, and close. ATFTP_TEST_BYTES sets the file's
// size (10485760 for the 10 MiB run: about two minutes per pass over the
// port at 921600 bit/s, so not for every build).
TEST_P(AtFtpSession, PassiveSessionMovesFilesByteForByte) {
  FtpBed bed(GetParam());
  const std::string data = ftptest::random_bytes(file_bytes(), 1);
  bed.put_file("f.bin", data);
  ASSERT_TRUE(bed.at.ok());
  attest::AtPty &at = bed.at;
  ASSERT_TRUE(bed.open("1"));
  EXPECT_TRUE(has(at.command("AT#FTPOPEN=\"10.64.0.1:2121\",\"tester\",\"secret\",1\r"), "+CME ERROR: 608"));
  EXPECT_TRUE(has(at.command("AT#FTPTYPE=0\r"), "\r\nOK\r\n"));
  // vsftpd cannot confine an unprivileged session: its folder is the real one.
  const std::string home = GetParam() == ftptest::Server::kVsftpd ? bed.root() : "/";
  EXPECT_TRUE(has(at.command("AT#FTPPWD\r"), "#FTPPWD: 257 \"" + home + "\""));
  EXPECT_TRUE(has(at.command("AT#FTPCWD=\"nowhere\"\r"), "+CME ERROR: 638"));
  EXPECT_TRUE(has(at.command("AT#FTPMSG\r"), "#FTPMSG: 550"));
  EXPECT_TRUE(has(at.command("AT#FTPFSIZE=\"f.bin\"\r"), "#FTPFSIZE: " + std::to_string(data.size()) + "\r\n"));
  EXPECT_TRUE(has(at.command("AT#FTPFSIZE=\"none.bin\"\r"), "+CME ERROR: 622"));
  EXPECT_TRUE(has(at.command("AT#FTPGET=\"none.bin\"\r"), "+CME ERROR: 622"));
  EXPECT_TRUE(has(at.command(std::string("AT#FTPGET=\"") + std::string(204, 'n') + "\"\r"), "+CME ERROR: 24"));

  EXPECT_EQ(bed.online("AT#FTPGET=\"f.bin\"\r") == data, true) << "the whole file, unchanged";
  EXPECT_TRUE(has(at.command("AT#FTPREST=4096\r"), "\r\nOK\r\n"));
  const std::string rest = bed.online("AT#FTPGET=\"f.bin\"\r");
  EXPECT_TRUE(rest == data.substr(4096)) << "resumed at 4096: " << rest.size() << " " << rest.substr(0, 100);
  EXPECT_TRUE(has(at.command("AT#FTPREST?\r"), "#FTPREST: 0\r\n")) << "the transfer took the offset";
  const std::string listing = bed.online("AT#FTPLIST\r");
  EXPECT_TRUE(has(listing, "f.bin")) << listing << bed.server_log();

  // The buffered download, in blocks until the end of the data, then the
  // same in the hexadecimal view.
  EXPECT_TRUE(has(at.command("AT#FTPGETPKT=\"f.bin\"\r"), "\r\nOK\r\n"));
  const std::string pulled = pull_blocks(at, false, data.size());
  EXPECT_TRUE(pulled == data) << pulled.size() << pulled.substr(0, 80);
  EXPECT_TRUE(has(at.command("AT#FTPGETPKT?\r"), "#FTPGETPKT: f.bin,0,1\r\n"));
  EXPECT_TRUE(has(at.command("AT#FTPRECV=600\r"), "+CME ERROR: 621"));
  EXPECT_TRUE(has(at.command("AT#FTPGETPKT=\"f.bin\",1\r"), "\r\nOK\r\n"));
  const std::string decoded = pull_blocks(at, true, data.size());
  EXPECT_TRUE(decoded == data) << decoded.size() << decoded.substr(0, 80);
  // Hexadecimal view of the first bytes.
  bed.put_file("h.bin", std::string("\x01\xab\xff", 3));
  EXPECT_TRUE(has(at.command("AT#FTPGETPKT=\"h.bin\",1\r"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.command("AT#FTPRECV=0\r"), "+CME ERROR: 36"));
  EXPECT_TRUE(has(at.command("AT#FTPRECV=3\r"), "#FTPRECV: 3\r\n01ABFF\r\nOK\r\n"));

  // Online upload: the bytes typed, then the escape.
  const std::string typed = ftptest::random_bytes(3000, 2);
  EXPECT_TRUE(bed.put_online("AT#FTPPUT=\"up.bin\"\r", typed));
  EXPECT_TRUE(bed.file("up.bin") == typed) << bed.file("up.bin").size();
  const std::string more = ftptest::random_bytes(2000, 12);
  EXPECT_TRUE(bed.put_online("AT#FTPAPP=\"up.bin\"\r", more));
  EXPECT_TRUE(bed.file("up.bin") == typed + more) << bed.file("up.bin").size();

  // Command-mode upload in blocks, the last closing the connection.
  EXPECT_TRUE(has(at.command("AT#FTPPUT=\"blk.bin\",1\r"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.command("AT#FTPPUT=\"blk.bin\",1\r"), "+CME ERROR: 608"));
  EXPECT_TRUE(has(at.command("AT#FTPAPP=\"blk.bin\",1\r"), "+CME ERROR: 3"));
  EXPECT_TRUE(has(at.command("AT#FTPAPPEXT=1501\r"), "+CME ERROR: 36"));
  at.send("AT#FTPAPPEXT=1500\r");
  EXPECT_TRUE(has(at.expect("> ", 5000), "> "));
  at.send(typed.substr(0, 1500));
  EXPECT_TRUE(has(at.expect("\r\nOK\r\n", 10000), "#FTPAPPEXT: 1500"));
  at.send("AT#FTPAPPEXT=5,1\r");
  EXPECT_TRUE(has(at.expect("> ", 5000), "> "));
  at.send("12345");
  EXPECT_TRUE(has(at.expect("\r\nOK\r\n", 10000), "#FTPAPPEXT: 5"));
  EXPECT_TRUE(has(at.command("AT#FTPAPPEXT=5\r"), "+CME ERROR: 616"));
  EXPECT_TRUE(bed.file("blk.bin") == typed.substr(0, 1500) + "12345");

  // Into the module's file system, with progress marks.
  EXPECT_TRUE(has(at.command("AT#FTPGETF=\"f.bin\",\"../x\"\r"), "+CME ERROR: 629"));
  const std::string getf = at.command("AT#FTPGETF=\"f.bin\",\"f.bin\",1\r", 60000);
  EXPECT_TRUE(has(getf, "\r\nOK\r\n")) << getf;
  EXPECT_GE(std::count(getf.begin(), getf.end(), '#'), (long)(data.size() / 4096)) << getf;
  EXPECT_TRUE(has(at.command("AT#FTPGETF=\"f.bin\",\"f.bin\",0,0\r"), "+CME ERROR: 629")) << "no overwrite";

  EXPECT_TRUE(has(at.command("AT#FTPCMD=\"NOOP\",2\r"), "NOOP\r\n200"));
  EXPECT_TRUE(has(at.command("AT#FTPCMD=\"NOOP\",6\r"), "+CME ERROR: 36"));
  EXPECT_TRUE(has(at.command("AT#FTPCMD=\"NOOP\",2,\"\",2\r"), "+CME ERROR: 3"));
  EXPECT_TRUE(has(at.command("AT#FTPDELE=\"up.bin\"\r"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.command("AT#FTPDELE=\"up.bin\"\r"), "+CME ERROR: 638"));
  EXPECT_TRUE(has(at.command("AT#FTPCLOSE\r", 10000), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.command("AT#FTPPWD\r"), "+CME ERROR: 615"));
  EXPECT_EQ(ymra_ftpc_handle_count(), 0u) << "the session's handle is gone";
}

TEST_P(AtFtpSession, ActiveSessionAndAFileInTheModule) {
  FtpBed bed(GetParam(), register_file_commands);
  const std::string data = ftptest::random_bytes(file_bytes() / 2, 3);
  bed.put_file("a.bin", data);
  attest::AtPty &at = bed.at;
  ASSERT_TRUE(bed.open("0"));
  EXPECT_TRUE(bed.online("AT#FTPGET=\"a.bin\"\r") == data);
  EXPECT_TRUE(has(at.command("AT#FTPGETF=\"a.bin\",\"a.bin\",0,1\r", 60000), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.command("AT#TFILE=\"/mod/a.bin\"\r"), tfile_line(data)));
  // Over an existing file: replaced whole, nothing left beside it.
  const std::string smaller = ftptest::random_bytes(5000, 13);
  bed.put_file("b.bin", smaller);
  EXPECT_TRUE(has(at.command("AT#FTPGETF=\"b.bin\",\"a.bin\",0,1\r", 60000), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.command("AT#TFILE=\"/mod/a.bin\"\r"), tfile_line(smaller)));
  EXPECT_TRUE(has(at.command("AT#TFILE=\"/mod/.a.bin.part\"\r"), "#TFILE: -1,"));
  EXPECT_TRUE(has(at.command("AT#FTPCLOSE\r", 10000), "\r\nOK\r\n"));
}

INSTANTIATE_TEST_SUITE_P(Servers, AtFtpSession, testing::Values(ftptest::Server::kScript, ftptest::Server::kVsftpd),
                         [](const testing::TestParamInfo<ftptest::Server> &i) {
                           return i.param == ftptest::Server::kVsftpd ? "vsftpd" : "script";
                         });

// Faulty servers: each answer as the session sees it, and the session (or
// the image) still answering afterwards.
TEST(AtFtpFaults, MultiLineWelcomeIsReadToItsEnd) {
  FtpBed bed("multiline230");
  ASSERT_TRUE(bed.open("1"));
  EXPECT_TRUE(has(bed.at.command("AT#FTPMSG\r"), "#FTPMSG: 230 Login successful."));
  EXPECT_TRUE(has(bed.at.command("AT#FTPPWD\r"), "#FTPPWD: 257"));
}

TEST(AtFtpFaults, ForeignPassiveAddressIsIgnored) {
  FtpBed bed("pasv_foreign");
  const std::string data = ftptest::random_bytes(20000, 4);
  bed.put_file("f.bin", data);
  ASSERT_TRUE(bed.open("1"));
  EXPECT_TRUE(bed.online("AT#FTPGET=\"f.bin\"\r") == data) << "data came from the server's own address";
}

// One faulty behaviour of the server per case (each boots its own image).
struct Fault {
  const char *fault, *mode, *answer, *msg;
  const char *getf;  // #FTPGETF's answer after the #FTPGET
};

void PrintTo(const Fault &f, std::ostream *os) { *os << f.fault; }

class AtFtpFaultTable : public testing::TestWithParam<Fault> {};

// The download's answer, the reason in #FTPMSG, and the image answering
// afterwards; the same download into a file of the module over an old one
// fails the same way and leaves the old file as it was, nothing beside it.
TEST_P(AtFtpFaultTable, DownloadAnswersAndTheImageGoesOn) {
  const Fault &c = GetParam();
  FtpBed bed(c.fault, register_file_commands);
  bed.put_file("f.bin", ftptest::random_bytes(100000, 5));
  ASSERT_TRUE(bed.open(c.mode));
  bed.at.send("AT#FTPGET=\"f.bin\"\r");
  EXPECT_TRUE(has(bed.at.expect(c.answer, 45000), c.answer));
  EXPECT_TRUE(has(bed.at.command("AT#FTPMSG\r", 30000), c.msg));
  EXPECT_TRUE(has(bed.at.command("AT\r"), "\r\nOK\r\n"));
  ASSERT_TRUE(has(bed.at.command("AT#TPUTF=\"/mod/old.bin\",\"old\"\r"), "\r\nOK\r\n"));
  bed.at.send("AT#FTPGETF=\"f.bin\",\"old.bin\",0,1\r");
  const std::string getf = bed.at.expect(c.getf, 45000);
  EXPECT_TRUE(has(getf, c.getf)) << getf;
  EXPECT_TRUE(has(bed.at.command("AT#TFILE=\"/mod/old.bin\"\r"), tfile_line("old")));
  EXPECT_TRUE(has(bed.at.command("AT#TFILE=\"/mod/.old.bin.part\"\r"), "#TFILE: -1,"));
}

INSTANTIATE_TEST_SUITE_P(
    Server, AtFtpFaultTable,
    testing::Values(Fault{"pasv_dead", "1", "+CME ERROR: 557", "#FTPMSG: ", "+CME ERROR: 557"},  // a passive port nobody listens on
                    Fault{"port_never", "0", "+CME ERROR: 557", "#FTPMSG: timed out waiting for connection",
                          "+CME ERROR: 557"},
                    Fault{"close_mid", "1", "+CME ERROR: 635", "#FTPMSG: 4", "+CME ERROR: 635"},  // closed after 4096 bytes
                    // Silent past #FTPTO, and past the wait for the transfer's
                    // final reply: the size query first skips that late reply
                    // (the server's 226 is not taken for TYPE's answer), and
                    // the second download stalls as the first did.
                    Fault{"stall", "1", "+CME ERROR: 643", "\r\nOK\r\n", "+CME ERROR: 643"}),
    [](const testing::TestParamInfo<Fault> &i) { return std::string(i.param.fault); });

// Explicit TLS over SSL ID 1: a server that requires TLS on control and
// data moves files with a session whose CA and server name check out;
// another name for the same server is refused.
class AtFtpTlsServer : public testing::TestWithParam<ftptest::Server> {};

TEST_P(AtFtpTlsServer, ExplicitTlsOnControlAndDataWithTheServerChecked) {
  testsupport::TempDir keys{"atftp_keys_"};
  testsupport::Certs certs(keys.path());
  ASSERT_TRUE(certs.ok);
  testsupport::Peer dns("dnsmasq -k --conf-file=/dev/null --pid-file= --user= --group= --no-resolv --no-hosts "
                        "--listen-address=10.64.0.1 --bind-dynamic --local=/test/ "
                        "--host-record=server.test,10.64.0.1 --host-record=other.test,10.64.0.1",
                        keys.path() + "/dns.log");
  FtpBed bed(GetParam(), {}, certs.path("server.pem"), certs.path("server.key"));
  const std::string data = ftptest::random_bytes(50000, 21);
  bed.put_file("f.bin", data);
  attest::AtPty &at = bed.at;
  ASSERT_TRUE(at.ok());
  at.command("AT+CMEE=1\r");
  ASSERT_TRUE(has(at.command("AT#SSLEN=1,1\r"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.command("AT#FTPCFG=100,0,1\r"), "+CME ERROR: 1003"));  // held by the #SSL commands
  const std::string ca = certs.text("ca.pem");
  at.send("AT#SSLSECDATA=1,1,1," + std::to_string(ca.size()) + "\r");
  ASSERT_TRUE(has(at.expect("> ", 10000), "> "));
  ASSERT_TRUE(has(at.command(ca + "\x1a", 15000), "\r\nOK\r\n"));
  // TLS 1.2 with one suite the server's RSA key serves.
  ASSERT_TRUE(has(at.command("AT#SSLSECCFG=1,0xC02F,1\r"), "\r\nOK\r\n"));
  ASSERT_TRUE(has(at.command("AT#SSLSECCFG2=1,3,1,1,0\r"), "\r\nOK\r\n"));
  ASSERT_TRUE(has(at.command("AT#SSLEN=1,0\r"), "\r\nOK\r\n"));
  ASSERT_TRUE(has(at.command("AT#FTPCFG=100,0,1\r"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.command("AT#FTPCFG?\r"), "#FTPCFG: 100,0,1,1\r\n"));

  ASSERT_TRUE(bed.open("1", "server.test:2121")) << bed.last_open << bed.peer_log() << bed.server_log();
  EXPECT_TRUE(has(at.command("AT#FTPFSIZE=\"f.bin\"\r"), "#FTPFSIZE: 50000\r\n"));
  EXPECT_TRUE(bed.online("AT#FTPGET=\"f.bin\"\r") == data) << "the whole file over TLS";
  EXPECT_TRUE(has(bed.online("AT#FTPLIST\r"), "f.bin"));
  const std::string typed = ftptest::random_bytes(3000, 22);
  EXPECT_TRUE(bed.put_online("AT#FTPPUT=\"up.bin\"\r", typed));
  EXPECT_TRUE(bed.file("up.bin") == typed) << bed.file("up.bin").size();
  EXPECT_TRUE(has(at.command("AT#FTPCLOSE\r", 20000), "\r\nOK\r\n"));

  // The certificate names server.test, not other.test.
  EXPECT_TRUE(has(at.command("AT#FTPOPEN=\"other.test:2121\",\"tester\",\"secret\",1\r", 30000), "+CME ERROR: 562"));
  EXPECT_TRUE(has(at.command("AT#FTPCFG=100,0,0\r"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.command("AT#SSLEN=1,1\r"), "\r\nOK\r\n"));  // SSL ID 1 is free again
  if (GetParam() == ftptest::Server::kVsftpd) {
    EXPECT_TRUE(has(bed.server_log(), "\"AUTH TLS\"")) << bed.server_log();
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, AtFtpTlsServer, testing::Values(ftptest::Server::kScript, ftptest::Server::kVsftpd),
                         [](const testing::TestParamInfo<ftptest::Server> &i) {
                           return i.param == ftptest::Server::kVsftpd ? "vsftpd" : "script";
                         });

// A server without TLS answers AUTH TLS with an error: +CME ERROR: 1004,
// no session left, and a plain session works afterwards.
TEST(AtFtpTls, AuthTlsRefusedIs1004) {
  FtpBed bed;
  attest::AtPty &at = bed.at;
  ASSERT_TRUE(at.ok());
  at.command("AT+CMEE=1\r");
  ASSERT_TRUE(has(at.command("AT#SGACT=1,1\r", 30000), "\r\nOK\r\n"));
  ASSERT_TRUE(has(at.command("AT#FTPCFG=100,0,1\r"), "\r\nOK\r\n"));
  std::string r;
  for (int i = 0; i < 50 && !has(r, "ERROR"); i++) {
    r = at.command("AT#FTPOPEN=\"10.64.0.1:2121\",\"tester\",\"secret\",1\r", 20000);
    if (has(r, "562")) std::this_thread::sleep_for(std::chrono::milliseconds(200));  // not listening yet
    if (has(r, "562")) r.clear();
  }
  EXPECT_TRUE(has(r, "+CME ERROR: 1004")) << r;
  ASSERT_TRUE(has(at.command("AT#FTPCFG=100,0,0\r"), "\r\nOK\r\n"));
  EXPECT_TRUE(has(at.command("AT#FTPOPEN=\"10.64.0.1:2121\",\"tester\",\"secret\",1\r", 20000), "\r\nOK\r\n"));
}

// "#TREC": the resume record file as it stands, "#TREC: <size>,<magic and
// complement right>,<offset>" (-1 when there is none).
uint32_t le32(const uint8_t *b) { return b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24; }
void trec(ymra_atp_handle_t h, uint8_t i) {
  uint8_t b[32] = {};
  int32_t n = -1;
  const int fd = ymra_fs_open(YMRA_FOTA_RESTART_FILE, YMRA_FS_O_RDONLY, 0);
  if (fd >= 0) {
    n = ymra_fs_read(fd, b, sizeof b);
    ymra_fs_close(fd);
  }
  const bool framed = n == 20 && std::memcmp(b, "ATOF", 4) == 0 && le32(b + 16) == 0xB9B0ABBEu;
  char line[64];
  std::snprintf(line, sizeof line, "#TREC: %d,%d,%u", (int)n, framed ? 1 : 0, (unsigned)le32(b + 8));
  ymra_atp_msgout(h, i, line);
  ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
}

// "#TRECS": the record's rules, each case's outcome a digit of
// "#TRECS: ...": an offset round trip; a changed offset byte refused; a
// store without a record refused and nothing written; an older image's
// 4-byte record taken over once and removed; a file of the wrong size
// refused.
void write_bytes(const char *path, const uint8_t *b, uint32_t n) {
  const int fd = ymra_fs_open(path, YMRA_FS_O_WRONLY | YMRA_FS_O_CREAT | YMRA_FS_O_TRUNC, 0660);
  if (fd >= 0) ymra_fs_write(fd, b, n), ymra_fs_close(fd);
}
void trecs(ymra_atp_handle_t h, uint8_t i) {
  std::string out;
  auto mark = [&](bool ok) { out += ok ? '1' : '0'; };
  uint32_t off = 0;
  struct efs_stat st {};
  mark(ymra_fota_ftp_restart_set(0, 0) == 1 && ymra_fota_ftp_restart_set(0x12345, 1) == 1 &&
       ymra_fota_ftp_restart_get(&off) == 1 && off == 0x12345);
  uint8_t b[20] = {};
  const int fd = ymra_fs_open(YMRA_FOTA_RESTART_FILE, YMRA_FS_O_RDONLY, 0);
  if (fd >= 0) ymra_fs_read(fd, b, 20), ymra_fs_close(fd);
  b[9] ^= 0x01;
  write_bytes(YMRA_FOTA_RESTART_FILE, b, 20);
  mark(ymra_fota_ftp_restart_get(&off) == 0);
  mark(ymra_fota_ftp_restart_set(0, 2) == 1 && ymra_fota_ftp_restart_set(0x8000, 1) == 0 &&
       ymra_fs_stat(YMRA_FOTA_RESTART_FILE, &st) != 0);
  ymra_fs_mkdir("/nv/item_files/ostrel/fota", 0770);
  const uint8_t old[4] = {0x00, 0x00, 0x04, 0x00};
  write_bytes(YMRA_FOTA_RESTART_OLD_FILE, old, 4);
  mark(ymra_fota_ftp_restart_get(&off) == 1 && off == 0x40000 && ymra_fs_stat(YMRA_FOTA_RESTART_OLD_FILE, &st) != 0 &&
       ymra_fs_stat(YMRA_FOTA_RESTART_FILE, &st) == 0 && st.st_size == 20);
  write_bytes(YMRA_FOTA_RESTART_FILE, b, 19);
  mark(ymra_fota_ftp_restart_get(&off) == 0);
  ymra_fota_ftp_restart_set(0, 2);
  ymra_atp_msgout(h, i, ("#TRECS: " + out).c_str());
  ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
}

TEST(AtFtpOta, ResumeRecordIsCheckedAndAnOlderOneTakenOver) {
  FtpBed bed("", [] { attest::register_on_own_task("#TRECS", trecs); });
  attest::AtPty &at = bed.at;
  ASSERT_TRUE(at.ok());
  const std::string r = at.command("AT#TRECS\r", 20000);
  EXPECT_TRUE(has(r, "#TRECS: 11111")) << r;
}

// #FTPGETOTA into the update partition: a whole image with progress marks;
// then one stopped by the escape and resumed from its last committed block.
TEST(AtFtpOta, ImagesGoIntoTheUpdatePartitionAndResume) {
  FtpBed bed("slow", [] {
    attest::register_on_own_task("#TFOTA", ftptest::tfota);
    attest::register_on_own_task("#TREC", trec);
  });
  attest::AtPty &at = bed.at;
  ASSERT_TRUE(at.ok());
  const std::string image = ftptest::random_bytes(600000, 31);  // four erase blocks and a part
  bed.put_file("img.bin", image);
  ASSERT_TRUE(bed.open("1"));
  EXPECT_TRUE(has(at.command("AT#FTPGETOTA=\"img.bin\",0,1\r"), "+CME ERROR: 3"));  // nothing to resume
  EXPECT_TRUE(has(at.command("AT#FTPGETOTA=\"none.bin\"\r"), "+CME ERROR: 622"));
  const std::string r = at.command("AT#FTPGETOTA=\"img.bin\",1\r", 60000);
  EXPECT_TRUE(has(r, "\r\nOK\r\n")) << r;
  EXPECT_EQ(std::count(r.begin() + (long)r.find('\r'), r.end(), '#'), (long)(image.size() / 4096)) << r;  // after the echo
  EXPECT_TRUE(has(at.command("AT#TFOTA=600000\r"), ftptest::tfota_line(image)));
  EXPECT_TRUE(has(at.command("AT#FTPGETOTA=\"img.bin\",0,1\r"), "+CME ERROR: 3"));  // the record went

  // A second image, stopped part-way by the host, then resumed.
  const std::string second = ftptest::random_bytes(600000, 32);
  bed.put_file("img.bin", second);
  // The escape comes once a block is committed (the status the control
  // socket's "fota info" shows), so the resume starts past the beginning.
  at.send("AT#FTPGETOTA=\"img.bin\"\r");
  ymra_fota_status st{};
  for (int i = 0; i < 2000 && (ymra_fota_status_get(&st) != 1 || st.resume_offset <= 0); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  at.send("+++");
  EXPECT_TRUE(has(at.expect("\r\nOK\r\n", 20000), "\r\nOK\r\n"));
  ASSERT_EQ(ymra_fota_status_get(&st), 1);
  EXPECT_GT(st.resume_offset, 0);
  EXPECT_EQ((uint32_t)st.resume_offset, st.committed_blocks * st.block_bytes);
  EXPECT_EQ(st.written_bytes, 600000u) << "still the first image's";
  EXPECT_EQ(ftptest::hex_of(st.sha256, 32), ftptest::sha256_hex(image));
  // The record on flash: 20 bytes, "ATOF" and its complement, the offset.
  const std::string record = at.command("AT#TREC\r");
  EXPECT_TRUE(has(record, "#TREC: 20,1," + std::to_string(st.resume_offset))) << record;
  const std::string resumed = at.command("AT#FTPGETOTA=\"img.bin\",0,1\r", 60000);
  EXPECT_TRUE(has(resumed, "\r\nOK\r\n")) << resumed << at.command("AT#FTPMSG\r");
  EXPECT_TRUE(has(at.command("AT#TFOTA=600000\r"), ftptest::tfota_line(second)));
  ASSERT_EQ(ymra_fota_status_get(&st), 1);
  EXPECT_EQ(st.resume_offset, -1);
  EXPECT_EQ(st.written_bytes, 600000u);
  EXPECT_EQ(st.committed_blocks, 600000u / st.block_bytes);
  EXPECT_EQ(ftptest::hex_of(st.sha256, 32), ftptest::sha256_hex(second)) << "the resumed image whole";
}

// "#TAPP": starts examples/ftpapp as the listed module once the
// application manager's folder is there.
void tapp(ymra_atp_handle_t h, uint8_t i) {
  struct efs_stat dir {};
  for (int k = 0; k < 4500 && ymra_fs_stat("/mod", &dir) != 0; k++) zelt_sleep_timetick(10 * hw::kCounterTicksPerMs);
  testsupport::start_listed_module(FTPAPP_MODULE_IMAGE, "ftpapp.bin");
  ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
}

std::string console() {
  std::string s(hw_console_snapshot(nullptr, 0) + 1, '\0');
  hw_console_snapshot(s.data(), s.size());
  return s;
}

// The client's two handles shared between the host and a module: the AT
// session holds one, examples/ftpapp takes the other through the router
// and its next is refused; the session goes on, and each handle goes with
// its owner.
TEST(AtFtpHandles, ThirdRefusedWhileTheSessionAndAModuleHoldOneEach) {
  FtpBed bed("", [] { attest::register_on_own_task("#TAPP", tapp); });
  ASSERT_TRUE(bed.at.ok());
  bed.put_file("f.bin", ftptest::random_bytes(40000, 36));
  ASSERT_TRUE(bed.open("1")) << bed.last_open;
  EXPECT_EQ(ymra_ftpc_handle_count(), 1u);
  ASSERT_TRUE(has(bed.at.command("AT#TAPP\r", 60000), "\r\nOK\r\n"));
  std::string log;
  for (int k = 0; k < 6000; k++) {
    log = console();
    if (has(log, "ftpapp: done") || has(log, "ftpapp: FAILED")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(has(log, "ftpapp: FAILED")) << log;
  EXPECT_TRUE(has(log, "ftpapp: second 0 third 0")) << log;
  EXPECT_TRUE(has(log, "ftpapp: done")) << log;
  EXPECT_EQ(ymra_ftpc_handle_count(), 1u) << "the module's handle went at its close";
  EXPECT_TRUE(has(bed.at.command("AT#FTPPWD\r", 20000), "\r\nOK\r\n"));
  EXPECT_TRUE(has(bed.at.command("AT#FTPCLOSE\r", 20000), "\r\nOK\r\n"));
  EXPECT_EQ(ymra_ftpc_handle_count(), 0u);
}

}  // namespace
