// The secure-socket tests' fixture: the test process in its own network
// namespace (own_netns.h), the image booted in-process on host time with
// data link 0 on a TUN there (Linux is 10.64.0.1, the module 10.64.0.2
// once cid 1 is up), and the steps the tests share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "own_netns.h"
#include "tun_image.h"
#include "net_api_fixture.h"
#include "temp_dir.h"
#include "ymra_os.h"
#include "ymra_pdp.h"
#include "ymra_rm.h"
#include "ymra_socket.h"
#include "ymra_ssl.h"
#include "zelt.h"

namespace ssltest {

using testsupport::Certs;
using testsupport::Peer;
using testsupport::read_file;
using testsupport::write_file;

// Boots the image with link 0 on tun0 and runs body on a module-API task.
inline void in_image(const std::function<void()> &body) { EXPECT_EQ(testsupport::run_in_tun_image(body), ""); }

inline ymra_socket_addr linux_addr(uint16_t port) {
  ymra_socket_addr a{};
  a.family = YMRA_AF_INET;
  a.port = ymra_socket_bsd_htons(port);
  ymra_socket_bsd_inet_pton(YMRA_AF_INET, "10.64.0.1", &a.u.v4.addr);
  return a;
}

// cid 1 up through a PDP handle that lives as long as the object.
class Context {
 public:
  Context() {
    if (pdp_.rc() == 1 && ymra_pdp_activate(pdp_.h(), 1, "internet", nullptr, nullptr, 0) == 1)
      up_ = pdp_.next().first == YMRA_PDP_EVENT_UP;
  }
  bool up() const { return up_; }

 private:
  nettest_api::Pdp pdp_;
  bool up_ = false;
};

// A stream socket connected to Linux's port (the server may take a moment
// to listen): its handle, or -1.
inline int32_t tcp_connect(uint16_t port) {
  const ymra_socket_addr to = linux_addr(port);
  for (int i = 0; i < 100; i++) {
    const int32_t s = ymra_socket_bsd_socket(YMRA_AF_INET, PLIX_SOCK_STREAM, 0);
    if (s < 0) return -1;
    if (ymra_socket_bsd_connect(s, &to, 16) == 0) return s;
    ymra_socket_bsd_close(s);
    ymra_os_taskSleep(ymra_os_ms2ticks(100));
  }
  return -1;
}

// A datagram socket bound to any port, its address and peer given.
inline int32_t udp_socket() { return ymra_socket_bsd_socket(YMRA_AF_INET, PLIX_SOCK_DGRAM, 0); }

// Certificate data of one CA item.
struct CaItem {
  std::string pem;
  YMRA_SSL_CA_ENTRY entry{};
  YMRA_SSL_CERT_DATA data{};
  explicit CaItem(std::string text) : pem(std::move(text)) {
    entry = {reinterpret_cast<const uint8_t *>(pem.data()), (uint32_t)pem.size()};
    data.ca.count = 1;
    data.ca.entries[0] = &entry;
  }
};

inline YMRA_SSL_CERT_DATA psk_data(const std::string &text) {
  YMRA_SSL_CERT_DATA d{};
  d.psk.len = (uint32_t)text.size();
  d.psk.text = text.c_str();
  return d;
}

// Sends a line and reads until n bytes came (or the connection ends): what came.
inline std::string exchange(ymra_ssl_conn_handle c, const std::string &line, size_t n) {
  if (ymra_ssl_write(c, line.data(), (int32_t)line.size()) != (int32_t)line.size()) return "<write failed>";
  std::string got;
  char buf[512];
  for (int i = 0; i < 200 && got.size() < n; i++) {
    const int32_t r = ymra_ssl_read(c, buf, sizeof buf);
    if (r > 0) got.append(buf, (size_t)r);
    else if (r != YMRA_SSL_ERR_WOULD_BLOCK) break;
    else ymra_os_taskSleep(ymra_os_ms2ticks(20));
  }
  return got;
}

}  // namespace ssltest
