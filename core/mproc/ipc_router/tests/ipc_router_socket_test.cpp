// Router sockets between local ports: receive limits and flags, address
// checks, connected peers leaving, server notifications, flow-control
// waits and poll.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "ipc_router.h"
#include "ipc_router_socket.h"
#include "kernel_harness.h"

namespace {

using Addr = std::vector<uint8_t>;

Addr port_addr(uint32_t node, uint32_t port) {
  Addr a(IPCR_ADDR_SIZE);
  ipcr_addr_port(a.data(), node, port);
  return a;
}
Addr name_addr(uint32_t service, uint32_t instance) {
  Addr a(IPCR_ADDR_SIZE);
  ipcr_addr_name(a.data(), service, instance);
  return a;
}
Addr addr_of(int32_t s) { return port_addr(IPC_ROUTER_APPS_NODE, ipcr_port_id(s)); }

void boot() {
  ipc_router_core_init(IPC_ROUTER_APPS_NODE);
  ipc_router_socket_init();
}

int32_t dgram() {
  const int32_t s = ipcr_socket(IPCR_AF, IPCR_SOCK_DGRAM, 0);
  EXPECT_GE(s, 0);
  return s;
}

int32_t send_to(int32_t from, int32_t to, const void *b, uint32_t n, uint32_t flags = 0) {
  const Addr a = addr_of(to);
  return ipcr_sendto(from, b, n, flags, a.data(), IPCR_ADDR_SIZE);
}

TEST(IpcrSocket, ReceiveLimitsPeekTruncateAndNoWait) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot();
    const int32_t a = dgram(), b = dgram();
    uint8_t big[20];
    for (int i = 0; i < 20; i++) big[i] = (uint8_t)i;
    uint8_t out[10] = {};
    EXPECT_EQ(IPCR_EAGAIN, ipcr_recv(b, out, sizeof out, IPCR_MSG_DONTWAIT));
    ASSERT_EQ(20, send_to(a, b, big, 20));
    EXPECT_EQ(IPCR_EMSGSIZE, ipcr_recv(b, out, sizeof out, 0));  // stays queued
    EXPECT_EQ(20, ipcr_recv(b, out, sizeof out, IPCR_MSG_PEEK));
    uint8_t from[IPCR_ADDR_SIZE];
    uint32_t from_len = IPCR_ADDR_SIZE;
    EXPECT_EQ(20, ipcr_recvfrom(b, out, sizeof out, IPCR_MSG_TRUNC, from, &from_len));
    EXPECT_EQ(0, std::memcmp(out, big, 10));
    EXPECT_EQ(addr_of(a), Addr(from, from + IPCR_ADDR_SIZE));
    EXPECT_EQ(IPCR_EAGAIN, ipcr_recv(b, out, sizeof out, IPCR_MSG_DONTWAIT));
    // A receive time-out of 0 without flags does not wait either; a
    // positive one runs out.
    const int32_t zero = 0, ms = 30;
    ASSERT_EQ(0, ipcr_setsockopt(b, IPCR_SOL_SOCKET, IPCR_SO_RCVTIMEO, &zero, 4));
    EXPECT_EQ(IPCR_EAGAIN, ipcr_recv(b, out, sizeof out, 0));
    ASSERT_EQ(0, ipcr_setsockopt(b, IPCR_SOL_SOCKET, IPCR_SO_RCVTIMEO, &ms, 4));
    EXPECT_EQ(IPCR_ETIMEDOUT, ipcr_recv(b, out, sizeof out, 0));
    EXPECT_EQ(0, ipcr_close(a));
    EXPECT_EQ(0, ipcr_close(b));
    EXPECT_EQ(0u, ipcr_socket_count());
  }));
}

// The router's start-up entry makes the layer's locks once: a second run
// of it leaves the sockets, their queued datagrams and a blocked reader
// as they are.
TEST(IpcrSocket, LocksAreMadeOnceAndALaterInitKeepsTheSockets) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot();
    const int32_t a = dgram(), b = dgram();
    ASSERT_EQ(3, send_to(a, b, "one", 3));
    ipc_router_locks_init();
    char out[8] = {};
    EXPECT_EQ(3, ipcr_recv(b, out, sizeof out, IPCR_MSG_DONTWAIT));
    EXPECT_EQ(0, std::memcmp(out, "one", 3));
    int32_t got = 0;
    std::function<void()> reader = [&] { got = ipcr_recv(b, out, sizeof out, 0); };
    ktest::spawn("reader", ktest::kBodyPriority - 1, &reader);
    ipc_router_locks_init();
    ASSERT_EQ(3, send_to(a, b, "two", 3));
    for (int i = 0; i < 100 && got == 0; i++) zelt_sleep(1);
    EXPECT_EQ(3, got);
    EXPECT_EQ(0, std::memcmp(out, "two", 3));
    EXPECT_EQ(2u, ipcr_socket_count());
    EXPECT_EQ(0, ipcr_close(a));
    EXPECT_EQ(0, ipcr_close(b));
  }));
}

TEST(IpcrSocket, ArgumentAndAddressChecks) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot();
    EXPECT_EQ(IPCR_EAFNOSUPPORT, ipcr_socket(26, IPCR_SOCK_DGRAM, 0));
    EXPECT_EQ(IPCR_EOPNOTSUPP, ipcr_socket(IPCR_AF, 3, 0));
    const int32_t s = dgram(), peer = dgram();
    Addr wrong_family = port_addr(IPC_ROUTER_APPS_NODE, 1);
    wrong_family[0] = 2;
    Addr wrong_kind = port_addr(IPC_ROUTER_APPS_NODE, 1);
    wrong_kind[2] = 7;
    const Addr port = addr_of(peer), name = name_addr(0x1001, 0);
    struct Case {
      const char *what;
      std::function<int32_t()> call;
      int32_t want;
    };
    const Case cases[] = {
        {"bind to a port address", [&] { return ipcr_bind(s, port.data(), IPCR_ADDR_SIZE); }, IPCR_EOPNOTSUPP},
        {"bind, short address", [&] { return ipcr_bind(s, name.data(), 40); }, IPCR_EINVAL},
        {"bind, no address", [&] { return ipcr_bind(s, nullptr, IPCR_ADDR_SIZE); }, IPCR_EINVAL},
        {"bind, family", [&] { return ipcr_bind(s, wrong_family.data(), IPCR_ADDR_SIZE); }, IPCR_EAFNOSUPPORT},
        {"bind unknown socket", [&] { return ipcr_bind(999, name.data(), IPCR_ADDR_SIZE); }, IPCR_EBADF},
        {"connect to a name", [&] { return ipcr_connect(s, name.data(), IPCR_ADDR_SIZE); }, IPCR_EOPNOTSUPP},
        {"send, kind", [&] { return ipcr_sendto(s, "x", 1, 0, wrong_kind.data(), IPCR_ADDR_SIZE); },
         IPCR_EOPNOTSUPP},
        {"send without peer", [&] { return ipcr_send(s, "x", 1, 0); }, IPCR_EINVAL},
        {"send to nobody",
         [&] {
           const Addr none = port_addr(IPC_ROUTER_APPS_NODE, 0xBEEF);
           return ipcr_sendto(s, "x", 1, 0, none.data(), IPCR_ADDR_SIZE);
         },
         IPCR_ENOROUTE},
        {"recv, short address length",
         [&] {
           uint8_t a[IPCR_ADDR_SIZE];
           uint32_t n = 43;
           return ipcr_recvfrom(s, nullptr, 0, IPCR_MSG_DONTWAIT, a, &n);
         },
         IPCR_EINVAL},
        {"recv, length without buffer", [&] { return ipcr_recv(s, nullptr, 4, 0); }, IPCR_EINVAL},
        {"option value short", [&] { return ipcr_setsockopt(s, IPCR_SOL_SOCKET, IPCR_SO_RCVTIMEO, "ab", 2); },
         IPCR_EINVAL},
        {"unknown option", [&] { return ipcr_setsockopt(s, 1, 9, "abcd", 4); }, IPCR_EOPNOTSUPP},
        {"filter on a plain socket", [&] { return ipcr_setsockopt(s, 0, IPCR_SO_SERVICE_FILTER, "abcd", 4); },
         IPCR_EOPNOTSUPP},
        {"first connect", [&] { return ipcr_connect(s, port.data(), IPCR_ADDR_SIZE); }, 0},
        {"second connect", [&] { return ipcr_connect(s, port.data(), IPCR_ADDR_SIZE); }, IPCR_EISCONN},
        {"bind a name", [&] { return ipcr_bind(s, name.data(), IPCR_ADDR_SIZE); }, 0},
        {"bind it twice", [&] { return ipcr_bind(s, name.data(), IPCR_ADDR_SIZE); }, IPCR_EEXIST},
        {"read side shut", [&] {
           EXPECT_EQ(0, ipcr_shutdown(s, IPCR_SHUT_RD));
           return ipcr_recv(s, nullptr, 0, 0);
         },
         IPCR_EOPNOTSUPP},
        {"write side shut", [&] {
           EXPECT_EQ(0, ipcr_shutdown(s, IPCR_SHUT_WR));
           return ipcr_send(s, "x", 1, 0);
         },
         IPCR_EBADF},  // neither side left: closed
    };
    for (const Case &c : cases) EXPECT_EQ(c.want, c.call()) << c.what;
    EXPECT_EQ(0, ipcr_close(peer));
  }));
}

TEST(IpcrSocket, ConnectedServerLeavingDuringReceive) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot();
    const int32_t server = dgram(), client = dgram();
    const Addr name = name_addr(0x1001, 1);
    ASSERT_EQ(0, ipcr_bind(server, name.data(), IPCR_ADDR_SIZE));
    uint8_t found[2 * IPCR_ADDR_SIZE];
    uint32_t inst[2], n = 2;
    ASSERT_EQ(1, ipcr_lookup(0x1001, found, inst, &n, 0));
    ASSERT_EQ(1u, n);
    EXPECT_EQ(1u, inst[0]);
    ASSERT_EQ(0, ipcr_connect(client, found, IPCR_ADDR_SIZE));
    ASSERT_EQ(3, ipcr_send(client, "req", 3, 0));
    char got[8];
    ASSERT_EQ(3, ipcr_recv(server, got, sizeof got, 0));
    ASSERT_EQ(4, send_to(server, client, "left", 4));  // queued, then lost with the peer
    std::function<void()> leave = [&] {
      zelt_sleep(5);
      ipcr_close(server);
    };
    ktest::spawn("leaver", ktest::kBodyPriority + 1, &leave);
    ASSERT_EQ(4, ipcr_recv(client, got, sizeof got, 0));
    EXPECT_EQ(IPCR_EPIPE, ipcr_recv(client, got, sizeof got, 0));  // woken by the leave
    ipcr_pollfd p{client, IPCR_POLLIN | IPCR_POLLOUT, 0};
    EXPECT_EQ(1, ipcr_poll(&p, 1, 0));
    EXPECT_EQ(IPCR_POLLERR, p.revents);
    EXPECT_EQ(IPCR_EPIPE, ipcr_send(client, "x", 1, 0));
    zelt_sleep(5);  // the leaver finishes: its server name goes after the port
    n = 2;
    EXPECT_EQ(0, ipcr_lookup(0x1001, found, inst, &n, 0));
    ipcr_close(client);
  }));
}

TEST(IpcrSocket, ControlSocketNotificationsAndFilter) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot();
    const int32_t all = dgram(), only = dgram(), plain = dgram();
    const uint32_t on = 1, svc = 0x1001;
    ASSERT_EQ(0, ipcr_setsockopt(all, IPCR_SOL_ROUTER, IPCR_SO_CONTROL_PORT, &on, 4));
    ASSERT_EQ(0, ipcr_setsockopt(only, IPCR_SOL_ROUTER, IPCR_SO_CONTROL_PORT, &on, 4));
    ASSERT_EQ(0, ipcr_setsockopt(only, IPCR_SOL_ROUTER, IPCR_SO_SERVICE_FILTER, &svc, 4));
    const int32_t s1 = dgram(), s2 = dgram();
    const Addr other = name_addr(0x42, 3), diag = name_addr(0x1001, 2);
    ASSERT_EQ(0, ipcr_bind(s1, other.data(), IPCR_ADDR_SIZE));
    ASSERT_EQ(0, ipcr_bind(s2, diag.data(), IPCR_ADDR_SIZE));
    ipcr_close(s2);
    auto next = [](int32_t s, uint32_t w[5]) {
      uint8_t b[IPCR_NOTIFY_SIZE];
      const int32_t n = ipcr_recv(s, b, sizeof b, IPCR_MSG_DONTWAIT);
      for (int i = 0; i < 5; i++) w[i] = ipcr_le32(b + 4 * i);
      return n;
    };
    uint32_t w[5];
    ASSERT_EQ(20, next(all, w));
    EXPECT_EQ(IPC_ROUTER_EVENT_NEW_SERVER, w[0]);
    EXPECT_EQ(0x42u, w[1]);
    EXPECT_EQ(3u, w[2]);
    EXPECT_EQ(IPC_ROUTER_APPS_NODE, w[3]);
    EXPECT_EQ(ipcr_port_id(s1), w[4]);
    ASSERT_EQ(20, next(all, w));
    EXPECT_EQ(0x1001u, w[1]);
    ASSERT_EQ(20, next(all, w));
    EXPECT_EQ(IPC_ROUTER_EVENT_REMOVE_SERVER, w[0]);
    ASSERT_EQ(20, next(only, w));  // the filter skipped service 0x42
    EXPECT_EQ(IPC_ROUTER_EVENT_NEW_SERVER, w[0]);
    EXPECT_EQ(2u, w[2]);
    ASSERT_EQ(20, next(only, w));
    EXPECT_EQ(IPC_ROUTER_EVENT_REMOVE_SERVER, w[0]);
    EXPECT_EQ(IPCR_EAGAIN, next(only, w));
    EXPECT_EQ(IPCR_EAGAIN, next(plain, w));
    for (int32_t s : {all, only, plain, s1}) ipcr_close(s);
  }));
}

TEST(IpcrSocket, FlowControlledSenderWaitsForTheReader) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot();
    const int32_t tx = dgram(), rx = dgram();
    const int32_t short_ms = 20;
    ASSERT_EQ(0, ipcr_setsockopt(tx, IPCR_SOL_SOCKET, IPCR_SO_SNDTIMEO, &short_ms, 4));
    for (uint8_t i = 0; i < IPC_ROUTER_DEFAULT_TX_QUOTA; i++) ASSERT_EQ(1, send_to(tx, rx, &i, 1));
    uint8_t extra = 0xEE;
    EXPECT_EQ(IPCR_EAGAIN, send_to(tx, rx, &extra, 1, IPCR_MSG_DONTWAIT));
    EXPECT_EQ(IPCR_ETIMEDOUT, send_to(tx, rx, &extra, 1));
    ipcr_pollfd p[2] = {{-1, IPCR_POLLIN, 0}, {rx, IPCR_POLLIN, 0}};
    EXPECT_EQ(1, ipcr_poll(p, 2, 0));
    EXPECT_EQ(IPCR_POLLIN, p[1].revents);
    // A reader on its own thread drains; the blocked sender resumes once
    // the packet that asked for confirmation is read, and nothing is lost.
    std::vector<uint8_t> got;
    std::function<void()> reader = [&] {
      uint8_t b;
      for (int i = 0; i <= (int)IPC_ROUTER_DEFAULT_TX_QUOTA; i++)
        if (ipcr_recv(rx, &b, 1, 0) == 1) got.push_back(b);
    };
    const int32_t forever = -1;
    ASSERT_EQ(0, ipcr_setsockopt(tx, IPCR_SOL_SOCKET, IPCR_SO_SNDTIMEO, &forever, 4));
    ktest::spawn("reader", ktest::kBodyPriority + 1, &reader);
    EXPECT_EQ(1, send_to(tx, rx, &extra, 1));
    zelt_sleep(10);
    ASSERT_EQ(IPC_ROUTER_DEFAULT_TX_QUOTA + 1, got.size());
    EXPECT_EQ(0, got[0]);
    EXPECT_EQ(0xEE, got.back());
    // Poll: an unknown socket stops the scan.
    ipcr_pollfd bad[2] = {{4242, IPCR_POLLIN, 0}, {rx, IPCR_POLLOUT, 0}};
    EXPECT_EQ(IPCR_EBADF, ipcr_poll(bad, 2, 0));
    EXPECT_EQ(IPCR_POLLNVAL, bad[0].revents);
    ipcr_close(tx);
    ipcr_close(rx);
  }));
}

TEST(IpcrSocket, PollWaitsForData) {
  ASSERT_EQ(0, ktest::run_in_kernel([] {
    boot();
    const int32_t tx = dgram(), rx = dgram();
    ipcr_pollfd p{rx, IPCR_POLLIN, 0};
    EXPECT_EQ(0, ipcr_poll(&p, 1, 15));  // nothing: times out
    std::function<void()> later = [&] {
      zelt_sleep(5);
      send_to(tx, rx, "z", 1);
    };
    ktest::spawn("later", ktest::kBodyPriority + 1, &later);
    EXPECT_EQ(1, ipcr_poll(&p, 1, -1));
    EXPECT_EQ(IPCR_POLLIN, p.revents);
    ipcr_close(tx);
    ipcr_close(rx);
  }));
}

}  // namespace
