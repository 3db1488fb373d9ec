// The AT FTP tests' bed: the test process in a network namespace of its
// own (own_netns.h), the image booted in-process with data link 0 on a
// TUN there (Linux 10.64.0.1, the module 10.64.0.2 once cid 1 is up), the
// FTP peer (ftp_peer.py over pyftpdlib) serving a fresh folder, and
// UART1's pty. Files the tests compare live in that folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "at_pty.h"
#include "modem/modem_control.h"
#include "modem/modem_net.h"
#include "own_netns.h"
#include "temp_dir.h"

namespace ftptest {

inline bool has(const std::string &reply, const std::string &text) { return reply.find(text) != std::string::npos; }

inline std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto &c : s) c = static_cast<char>(g());
  return s;
}

// Link 0 on tun0 for as long as the object lives (made before the image).
struct TunLink {
  TunLink() {
    static const bool registered = (modem_register_control_commands(), true);
    (void)registered;
    std::string error;
    ok = modem_net::configure(0, "tun:tun0", error);
  }
  ~TunLink() { modem_net::stop(); }
  bool ok = false;
};

class FtpBed {
 public:
  explicit FtpBed(const std::string &fault = "", std::function<void()> setup = {})
      : at(std::move(setup)), peer_("/usr/bin/python3 " FTP_PEER " " + root_.path() + (fault.empty() ? "" : " --fault " + fault),
              root_.path() + ".log") {}

  // The context up and the session open: true when both answered OK.
  bool open(const char *mode = "1") {
    at.command("AT+CMEE=1\r");
    // The port's fastest rate: the transfers' bytes cross it at line rate.
    at.command("AT+IPR=921600\r", 10000);
    if (!has(at.command("AT#SGACT=1,1\r", 30000), "\r\nOK\r\n")) return false;
    // The server may take a moment to listen.
    for (int i = 0; i < 50; i++) {
      const std::string r =
          at.command(std::string("AT#FTPOPEN=\"10.64.0.1:2121\",\"tester\",\"secret\",") + mode + "\r", 20000);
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
    if (end == std::string::npos) return "<no NO CARRIER: " + std::to_string(body.size()) + " bytes>";
    return body.substr(0, end);
  }

  std::string file(const std::string &name) const { return testsupport::read_file(root_.path() + "/" + name); }
  void put_file(const std::string &name, const std::string &bytes) const {
    testsupport::write_file(root_.path() + "/" + name, bytes);
  }
  const std::string &root() const { return root_.path(); }

 private:
  TunLink tun_;
  testsupport::TempDir root_{"atftp_"};

 public:
  attest::AtPty at;

 private:
  testsupport::Peer peer_;
};

}  // namespace ftptest
