// The LWM2M client's CoAP seam in the booted image on virtual time: a body
// runs on a module-API task that acts as an agent task (its slot of the
// agent table, PDP context 1 up and recorded as the task's context, a
// client built from values whose servers sit on the loopback, the task's
// CoAP instance on 6001 + slot and 6011 + slot), and peers are datagram
// sockets of the image's own stack on 127.0.0.1 that the test drives byte
// for byte. The target adds tests/image/m2m_net and
// tests/image/m2m_api_services to its include path.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lwm2m_coap.h"
#include "lwm2m_fixture.h"
#include "net_api_fixture.h"
#include "ostrel_lwm2m_init.h"
#include "time_genoff.h"
#include "ymra_pdp.h"
#include "ymra_socket.h"

namespace coaptest {

constexpr uint16_t kServerPort = 5683;
constexpr uint16_t kBootstrapPort = 5685;
constexpr const char *kServerUri = "coap://127.0.0.1:5683";
constexpr const char *kBootstrapUri = "coap://127.0.0.1:5685";

using Bytes = std::vector<uint8_t>;

// The standard client with its servers on the loopback: Security 1 (short
// server id 1) at 127.0.0.1:5683, the bootstrap server at :5685.
inline lwm2mtest::ClientValues loopback_values() {
  lwm2mtest::ClientValues v = lwm2mtest::standard_values();
  v.security[0].uri = kBootstrapUri;
  v.security[0].address = lwm2mtest::ipv4(127, 0, 0, 1, kBootstrapPort);
  v.security[1].uri = kServerUri;
  v.security[1].address = lwm2mtest::ipv4(127, 0, 0, 1, kServerPort);
  return v;
}

// Entries of the core's port a test fills on top of the client's (the
// image's clock is already there); applied after the client is made.
using PortExtra = void (*)(Lwm2mCorePort &);

inline uint64_t now_ms() { return time_get_ms(); }

// A datagram socket of the image's stack on 127.0.0.1.
class Peer {
 public:
  explicit Peer(uint16_t port) : port_(port) {
    fd_ = ymra_socket_bsd_socket(YMRA_AF_INET, PLIX_SOCK_DGRAM, 0);
    const int32_t one = 1;
    ymra_socket_bsd_ioctl(fd_, YMRA_FIONBIO, &one);
    ymra_socket_addr a = loopback(port);
    EXPECT_EQ(ymra_socket_bsd_bind(fd_, &a, 16), 0) << "peer port " << port;
  }
  ~Peer() {
    if (fd_ >= 0) ymra_socket_bsd_close(fd_);
  }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  static ymra_socket_addr loopback(uint16_t port) {
    ymra_socket_addr a{};
    a.family = YMRA_AF_INET;
    a.port = ymra_socket_bsd_htons(port);
    ymra_socket_bsd_inet_pton(YMRA_AF_INET, "127.0.0.1", &a.u.v4.addr);
    return a;
  }
  void send(const Bytes &b, uint16_t to) {
    ymra_socket_addr a = loopback(to);
    EXPECT_EQ(ymra_socket_bsd_send_to(fd_, b.data(), int32_t(b.size()), 0, &a, 16), int32_t(b.size()));
  }
  // The next datagram, or empty when none is there.
  Bytes poll() {
    uint8_t buf[2048];
    ymra_socket_addr from{};
    int32_t fl = 16;
    const int32_t n = ymra_socket_bsd_recv_from(fd_, buf, sizeof buf, 0, &from, &fl);
    if (n <= 0) return {};
    last_from_ = ymra_socket_bsd_ntohs(from.port);
    return Bytes(buf, buf + n);
  }
  uint16_t last_from() const { return last_from_; }
  uint16_t port() const { return port_; }

 private:
  int32_t fd_ = -1;
  uint16_t port_;
  uint16_t last_from_ = 0;
};

// What one agent task holds for its body.
struct Agent {
  lwm2mtest::Client *client = nullptr;
  CoapHandle *coap = nullptr;
  uint32_t slot = LWM2M_NO_SLOT;
  uint16_t port() const { return uint16_t(COAP_IPV4_BASE_PORT + slot); }
  Lwm2mServerInfo *server() const { return Lwm2mServer_LookupInfo(client->context, 1); }
  // One processing step of the CoAP seam.
  void step(int32_t maximum = 16) const { coap_HandleMessages(coap, maximum, 0); }
  // Steps and lets `ms` of virtual time pass, 10 ms at a time; each
  // datagram the peer gets goes to seen with its time.
  void run_for(uint32_t ms, Peer *peer = nullptr, std::vector<std::pair<uint64_t, Bytes>> *seen = nullptr) const {
    const uint64_t end = now_ms() + ms;
    while (now_ms() < end) {
      step();
      for (Bytes b; peer && !(b = peer->poll()).empty();)
        if (seen) seen->push_back({now_ms(), b});
      zelt_sleep(1);
    }
  }
  // The first datagram the peer gets within ms (steps while waiting).
  Bytes await(Peer &peer, uint32_t ms = 2000) const {
    const uint64_t end = now_ms() + ms;
    for (;;) {
      step();
      Bytes b = peer.poll();
      if (!b.empty() || now_ms() >= end) return b;
      zelt_sleep(1);
    }
  }
  // Sends a datagram to the instance and steps until an answer reaches the
  // peer (empty after ms without one).
  Bytes exchange(Peer &peer, const Bytes &datagram, uint32_t ms = 1000) const {
    peer.send(datagram, port());
    return await(peer, ms);
  }
};

// Runs body as an agent task of the booted image (see the file's comment);
// values name the client's objects, sockets its socket descriptions (the
// task's two by default).
inline void run_agent(const std::function<void(Agent &)> &body,
                      const lwm2mtest::ClientValues &values = loopback_values(), PortExtra extra = nullptr) {
  nettest_api::on_api_task([&] {
    initTaskTable();
    ostrel_lwm2m_debug_sem_get();  // the trace's semaphore, made on first use: before any count of blocks
    Agent a;
    a.slot = ostrel_lwm2m_task_slot_get(0);
    ASSERT_LT(a.slot, LWM2M_TASK_SLOTS);
    setTaskAgentId(0, 0);  // the maker's agent
    nettest_api::Pdp pdp;
    ASSERT_EQ(pdp.rc(), 1);
    ASSERT_EQ(ymra_pdp_activate(pdp.h(), 1, "internet", nullptr, nullptr, 0), 1);
    ASSERT_EQ(pdp.next().first, YMRA_PDP_EVENT_UP);
    setTaskLwm2mHandle(0, LWM2M_H_PDP, reinterpret_cast<uintptr_t>(pdp.h()));
    setTaskContext(0, 1);
    {
      lwm2mtest::Client client(values, nullptr, 0);
      a.client = &client;
      // The image's clock (virtual time) in place of the fixture's set one.
      Lwm2mCorePort port = *Lwm2mCore_GetPort();
      port.now_ms = nullptr;
      if (extra) extra(port);
      Lwm2mCore_SetPort(&port);
      CoapSocketDescription d[2];
      coap_TaskSocketDescriptions(a.slot, 0, d);
      a.coap = coap_Init(d, 2);
      ASSERT_NE(a.coap, nullptr);
      coap_SetClientContext(a.coap, client.context);
      coap_SetRequestHandler(a.coap, Lwm2mCore_HandleRequest);
      body(a);
      coap_Destroy(a.coap);
    }
    setTaskLwm2mHandle(0, LWM2M_H_PDP, 0);
    ymra_pdp_deactivate(pdp.h(), 1);
  });
}

// ---- datagrams ------------------------------------------------------------------------
// A message built with the codec (the test's own requests and answers).
inline Bytes encode(CoapMessage &m) {
  uint8_t out[4096];
  const uint32_t n = coap_EncodeMessage(nullptr, &m, out, sizeof out);
  EXPECT_GT(n, 0u);
  return Bytes(out, out + n);
}

// A datagram decoded (0 when it decodes, the code otherwise); the message's
// strings point into the copy kept in storage.
inline int32_t decode(const Bytes &b, CoapMessage &m, Bytes &storage) {
  storage = b;
  storage.push_back(0);
  return coap_DecodeMessage(nullptr, &m, storage.data(), uint32_t(b.size()));
}

inline std::string payload_of(const CoapMessage &m) {
  return std::string(reinterpret_cast<const char *>(m.payload), m.payloadLength);
}

// A request of the test's server: type, code, message id, path, and a
// token of two bytes.
inline CoapMessage request(uint8_t type, uint8_t code, uint16_t mid, const char *path) {
  CoapMessage m;
  coap_InitMessage(&m, type, code, mid);
  static const uint8_t token[2] = {0xA1, 0xB2};
  coap_SetToken(&m, token, 2);
  if (path) coap_SetUriPath(&m, path);
  return m;
}

// What response handlers were called with.
struct Answer {
  uint16_t mid;
  std::string path;
  int32_t code;
  int16_t format;
  Bytes payload;
};
inline std::vector<Answer> &answers() {
  static std::vector<Answer> a;
  return a;
}
inline int32_t record_answer(uint16_t mid, void *, void *, const char *path, int32_t code, int16_t format,
                             const uint8_t *payload, int32_t length) {
  answers().push_back({mid, path ? path : "", code, format, Bytes(payload, payload + (payload ? length : 0))});
  return 0;
}

}  // namespace coaptest
