// Shared by the secure-socket tests against real peers in the test's own
// namespace (Linux at 10.64.0.1 on the image's TUN): the peer's address,
// a socket connected to it, a stored CA list, a line of plaintext, and
// waits for a peer's output that leave the simulated core free.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "own_netns.h"
#include "plix_socket.h"
#include "rtos/rtos.h"
#include "plix_ssl.h"
#include "zelt.h"

namespace sslpeer {

// The Linux address's port as the stack's socket address.
inline plix_sockaddr_in linux_addr(uint16_t port) {
  plix_sockaddr_in a{};
  a.family = 2;
  a.port = uint16_t(port >> 8 | port << 8);
  a.addr = 0x01'00'40'0A;  // 10.64.0.1 in network order
  return a;
}

// A stream (or datagram) socket connected to the peer's port, retried
// while the peer starts: the socket, or -1.
inline int32_t dial(uint16_t port, bool datagram = false) {
  const plix_sockaddr_in to = linux_addr(port);
  for (int i = 0; i < 100; i++) {
    const int32_t s = plix_socket(2, datagram ? 2 : 1, 0);
    if (s < 0) return -1;
    if (plix_connect(s, &to, sizeof to) == 0) return s;
    plix_socketclose(s);
    zelt_sleep(100);
  }
  return -1;
}

inline int32_t store_ca(const std::string &name, const std::string &pem) {
  plix_ssl_blob blob{reinterpret_cast<const uint8_t *>(pem.data()), uint32_t(pem.size())};
  const plix_ssl_blob *list[1] = {&blob};
  plix_ssl_cert_info info{};
  info.type = SSL_CERT_TYPE_CA;
  info.u.ca.count = 1;
  info.u.ca.certs = list;
  return SSL_cert_convert_and_store(&info, name.c_str());
}

inline int32_t store_cert(const std::string &name, const std::string &cert_pem, const std::string &key_pem) {
  plix_ssl_cert_info info{};
  info.type = SSL_CERT_TYPE_CERT;
  info.u.cert.cert = reinterpret_cast<const uint8_t *>(cert_pem.data());
  info.u.cert.cert_len = uint32_t(cert_pem.size());
  info.u.cert.key = reinterpret_cast<const uint8_t *>(key_pem.data());
  info.u.cert.key_len = uint32_t(key_pem.size());
  return SSL_cert_convert_and_store(&info, name.c_str());
}

// A socket's receive time-out (what bounds a secure read): 0, or < 0.
inline int32_t receive_timeout(int32_t s, int32_t seconds) {
  const plix_timeval tv{seconds, 0};
  return plix_setsockopt(s, 0xFFFF, 0x1006, &tv, sizeof tv);
}

// Plaintext until a whole line (or the connection's end).
inline std::string read_line(uint32_t con) {
  std::string got;
  char buf[2048];
  while (got.find('\n') == std::string::npos) {
    const int32_t n = plix_Net_SSL_Read(con, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

// Waits up to ms until the peer's output holds text. On a firmware thread
// the wait sleeps in the kernel: a host sleep there keeps the simulated
// core, so the image's own threads (the IP stack that would carry the
// data, the watchdog's pet) stop, and a wait longer than the watchdog's
// slack ends the image with a bite.
inline bool wait_output(const testsupport::Peer &peer, const std::string &text, int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (peer.output().find(text) != std::string::npos) return true;
    if (rtos_thread_identify()) zelt_sleep(2);  // 20 ms in kernel ticks
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace sslpeer
