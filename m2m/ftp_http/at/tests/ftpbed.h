// The AT FTP tests' bed: the test process in a network namespace of its
// own (own_netns.h), the image booted in-process with data link 0 on a
// TUN there (Linux 10.64.0.1, the module 10.64.0.2 once cid 1 is up), the
// FTP peer (ftp_peer.py over pyftpdlib) serving a fresh folder, and
// UART1's pty. Files the tests compare live in that folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "at_pty.h"
#include "ymra_fota.h"
#include "own_netns.h"
#include "temp_dir.h"
#include "tun_link.h"
#include "vsftpd_peer.h"

namespace ftptest {

inline bool has(const std::string &reply, const std::string &text) { return reply.find(text) != std::string::npos; }

// The checksum the test commands print for bytes they read in the module.
inline uint32_t sum_of(const std::string &bytes) {
  uint32_t s = 0;
  for (unsigned char c : bytes) s = s * 31 + c;
  return s;
}

// "#TFOTA=<n>": the first n bytes of the update partition,
// "#TFOTA: <n>,<sum>" (-1 when they cannot be read); a test command.
inline void tfota(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  ymra_atp_get_input_data(h, i, &r);
  const uint32_t n = (uint32_t)std::strtoul(r->params[0], nullptr, 10);
  std::string bytes(n, '\0');
  const bool ok = ymra_fota_partition_read(0, reinterpret_cast<uint8_t *>(bytes.data()), n) == 1;
  char line[64];
  std::snprintf(line, sizeof line, "#TFOTA: %ld,%u", ok ? (long)n : -1L, (unsigned)sum_of(bytes));
  ymra_atp_msgout(h, i, line);
  ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
}

// SHA-256 of bytes as lower-case hex (sha256sum on the host).
inline std::string sha256_hex(const std::string &bytes) {
  char path[] = "/tmp/ftpbed_sha_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "";
  const bool ok = ::write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
  ::close(fd);
  std::string out;
  if (std::FILE *p = ok ? popen(("sha256sum " + std::string(path)).c_str(), "r") : nullptr) {
    char buf[128] = {};
    if (std::fgets(buf, sizeof buf, p)) out.assign(buf, 64);
    pclose(p);
  }
  std::remove(path);
  return out;
}

inline std::string hex_of(const uint8_t *b, size_t n) {
  std::string s;
  char two[3];
  for (size_t i = 0; i < n; i++) std::snprintf(two, sizeof two, "%02x", b[i]), s += two;
  return s;
}

inline std::string tfota_line(const std::string &bytes) {
  return "#TFOTA: " + std::to_string(bytes.size()) + "," + std::to_string(sum_of(bytes));
}

inline std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto &c : s) c = static_cast<char>(g());
  return s;
}

using testsupport::TunLink;

using testsupport::vsftpd_command;

// Which server a bed runs: the scripted pyftpdlib peer (faults, TLS) or
// vsftpd (with its anonymous log-in).
enum class Server { kScript, kVsftpd };

class FtpBed {
 public:
  // extra: more arguments of the FTP peer (its TLS certificate and key).
  explicit FtpBed(const std::string &fault = "", std::function<void()> setup = {}, const std::string &extra = "")
      : at(std::move(setup)),
        peer_("/usr/bin/python3 " FTP_PEER " " + root_.path() + (fault.empty() ? "" : " --fault " + fault) + extra,
              root_.path() + ".log") {
    // The script listens before the image's waits, which run on its own
    // clock, start.
    peer_.wait_output("listening", 30000);
  }
  // vsftpd, or the script without a fault; with cert and key over TLS.
  explicit FtpBed(Server server, std::function<void()> setup = {}, const std::string &cert = "",
                  const std::string &key = "")
      : at(std::move(setup)),
        peer_(server == Server::kVsftpd
                  ? vsftpd_command(etc_.path(), root_.path(), cert, key)
                  : "/usr/bin/python3 " FTP_PEER " " + root_.path() +
                        (cert.empty() ? "" : " --cert " + cert + " --key " + key),
              etc_.path() + "/peer.log") {
    if (server == Server::kVsftpd) user_ = "anonymous", password_ = "guest";
  }

  // The context up and the session open: true when both answered OK.
  bool open(const char *mode = "1", const std::string &server = "10.64.0.1:2121") {
    at.command("AT+CMEE=1\r");
    // The port's fastest rate: the transfers' bytes cross it at line rate.
    at.command("AT+IPR=921600\r", 10000);
    if (!has(at.command("AT#SGACT=1,1\r", 30000), "\r\nOK\r\n")) return false;
    // The server may take a moment to listen.
    for (int i = 0; i < 50; i++) {
      const std::string r =
          at.command("AT#FTPOPEN=\"" + server + "\",\"" + user_ + "\",\"" + password_ + "\"," + mode + "\r", 20000);
      last_open = r;
      if (has(r, "\r\nOK\r\n")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  // An online transfer's bytes: what came between CONNECT and NO CARRIER.
  std::string online(const std::string &line, int timeout_ms = 60000) {
    at.send(line);
    const std::string head = at.expect("CONNECT\r\n", 20000);
    if (!has(head, "CONNECT\r\n")) return "<no CONNECT: " + head + ">";
    std::string body = at.expect("\r\nNO CARRIER\r\n", timeout_ms);
    const size_t end = body.rfind("\r\nNO CARRIER\r\n");
    if (end == std::string::npos)
      return "<no NO CARRIER: " + std::to_string(body.size()) + " bytes, ending \"" +
             body.substr(body.size() > 40 ? body.size() - 40 : 0) + "\">";
    return body.substr(0, end);
  }

  // An online upload: the bytes typed after CONNECT, then the escape;
  // true once NO CARRIER came.
  bool put_online(const std::string &line, const std::string &bytes) {
    at.send(line);
    if (!has(at.expect("CONNECT\r\n", 20000), "CONNECT")) return false;
    at.send(bytes);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    at.send("+++");
    return has(at.expect("\r\nNO CARRIER\r\n", 20000), "NO CARRIER");
  }

  std::string last_open;  // the last answer to #FTPOPEN
  std::string peer_log() const { return peer_.output(); }
  // vsftpd's protocol log (empty for the script).
  std::string server_log() const { return testsupport::read_file(etc_.path() + "/vsftpd.log"); }

  std::string file(const std::string &name) const { return testsupport::read_file(root_.path() + "/" + name); }
  void put_file(const std::string &name, const std::string &bytes) const {
    testsupport::write_file(root_.path() + "/" + name, bytes);
  }
  const std::string &root() const { return root_.path(); }

 private:
  TunLink tun_;
  testsupport::TempDir root_{"atftp_"};
  testsupport::TempDir etc_{"atftp_etc_"};
  std::string user_ = "tester", password_ = "secret";

 public:
  attest::AtPty at;

 private:
  testsupport::Peer peer_;
};

}  // namespace ftptest
