// The platform socket API's edges in the booted stack: handles, argument
// checks before the socket is touched, sets and select, option ranges, and
// the raw-socket rules, as tables over the calls.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "ipstack_fixture.h"
#include "ipstack_internal.h"
#include "net_port.h"
#include "net_raw.h"
#include "net_sockcall.h"
#include "net_socket.h"
#include "plix_socket.h"
#include "timer.h"

namespace {

using namespace ipstack_fixture;

plix_sockaddr_in sa(uint32_t addr, uint16_t port) {
  plix_sockaddr_in a{};
  a.family = 2;
  a.port = static_cast<uint16_t>((port >> 8) | (port << 8));
  a.addr = addr;
  return a;
}

TEST(SockApi, HandlesAreRandomPositiveAndDieWithTheirSocket) {
  boot([] {
    std::set<int32_t> seen;
    int32_t prev = 0;
    bool all_consecutive = true;
    for (int i = 0; i < 20; ++i) {
      const int32_t h = plix_socket(2, 2, 0);
      ASSERT_GT(h, 0);
      EXPECT_TRUE(seen.insert(h).second);
      if (i && h != prev + 1) all_consecutive = false;
      prev = h;
    }
    EXPECT_FALSE(all_consecutive);
    const int32_t h = *seen.begin();
    ASSERT_EQ(plix_socketclose(h), 0);
    char b[4];
    plix_fd_set_t set{};
    struct Call {
      const char *name;
      int32_t got;
    } calls[] = {
        {"close", plix_socketclose(h)},
        {"errno", plix_errno(h)},
        {"send", plix_send(h, "x", 1, 0)},
        {"recv", plix_recv(h, b, 4, 0)},
        {"listen", plix_listen(h, 1)},
        {"shutdown", plix_shutdown(h, 2)},
        {"fd_set", plix_fd_set(h, &set)},
        {"fd_isset", plix_fd_isset(h, &set)},
    };
    for (const Call &c : calls) EXPECT_EQ(c.got, -1) << c.name;
    EXPECT_EQ(net::sock_errno(reinterpret_cast<net::net_socket *>(&set)), 24);
    for (int32_t x : seen) {
      if (x != h) {
        EXPECT_EQ(plix_socketclose(x), 0);
      }
    }
  });
}

TEST(SockApi, ArgumentsAreRefusedBeforeTheSocketIsTouched) {
  boot([] {
    const int32_t h = plix_socket(2, 2, 0);
    ASSERT_GT(h, 0);
    char b[4];
    int32_t len = 4;
    const plix_sockaddr_in a = sa(0, 1);
    struct Case {
      const char *name;
      int32_t got, want;
    } cases[] = {
        {"family 10", plix_socket(10, 1, 0), 1},
        {"type 5", plix_socket(2, 5, 0), 1},
        {"family 11 stream", plix_socket(11, 1, 0), -1},
        {"bind null", plix_bind(h, nullptr, 16), 1},
        {"bind length 0", plix_bind(h, &a, 0), 1},
        {"connect null", plix_connect(h, nullptr, 16), 1},
        {"recv length 0", plix_recv(h, b, 0, 0), 1},
        {"recv null", plix_recv(h, nullptr, 4, 0), 1},
        {"send length 0", plix_send(h, b, 0, 0), 1},
        {"accept address without length", plix_accept(h, b, nullptr), 1},
        {"peername null", plix_getpeername(h, nullptr, &len), 1},
        {"sockname null length", plix_getsockname(h, b, nullptr), 1},
        {"getsockopt null", plix_getsockopt(h, 0xFFFF, 0x1008, nullptr, &len), -1},
        {"fd_zero null", plix_fd_zero(nullptr), 1},
        {"fd_set null", plix_fd_set(h, nullptr), 1},
    };
    for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_EQ(plix_errno(h), 0);  // nothing above touched the socket
    EXPECT_EQ(plix_socketclose(h), 0);
  });
}

TEST(SockApi, SetsHoldSixteenAndSelectWaitsReportsAndRefuses) {
  boot([] {
    link_up();
    int32_t hs[17];
    plix_fd_set_t set;
    ASSERT_EQ(plix_fd_zero(&set), 0);
    for (int i = 0; i < 17; ++i) {
      hs[i] = plix_socket(2, 2, 0);
      ASSERT_GT(hs[i], 0);
    }
    for (int i = 0; i < 16; ++i) ASSERT_EQ(plix_fd_set(hs[i], &set), 0);
    const plix_fd_set_t before = set;
    EXPECT_EQ(plix_fd_set(hs[16], &set), 1);
    EXPECT_EQ(std::memcmp(&set, &before, sizeof set), 0);
    EXPECT_EQ(plix_fd_isset(hs[3], &set), 1);
    EXPECT_EQ(plix_fd_clr(hs[3], &set), 0);
    EXPECT_EQ(plix_fd_isset(hs[3], &set), 0);
    EXPECT_EQ(plix_fd_isset(hs[4], &set), 1);  // later entries moved down
    EXPECT_EQ(plix_fd_clr(hs[3], &set), 0);    // not a member: no error

    // Empty sets: a sleep of the time-out.
    EXPECT_EQ(plix_select(nullptr, nullptr, nullptr, 100), 0);
    // One longer than the sleep's 32-bit counter ticks (about 223 s) is
    // slept whole, not cut to what wraps (virtual time: it costs nothing).
    const uint32_t t0 = net_now();
    EXPECT_EQ(plix_select(nullptr, nullptr, nullptr, 300000), 0);
    EXPECT_GE(net_now() - t0, 299u * NET_STACK_TIME_PER_S);

    // Datagram sockets are writable at once; readable once data came.
    const plix_sockaddr_in a = sa(0, 7300);
    ASSERT_EQ(plix_bind(hs[0], &a, sizeof a), 0);
    plix_fd_set_t rd, wr, ex;
    plix_fd_zero(&rd);
    plix_fd_set(hs[0], &rd);
    EXPECT_EQ(plix_select(&rd, nullptr, nullptr, 0), 0);
    plix_fd_zero(&wr);
    plix_fd_set(hs[0], &wr);
    plix_fd_set(hs[1], &wr);
    EXPECT_EQ(plix_select(nullptr, &wr, nullptr, 0), 2);
    const plix_sockaddr_in to = sa(kOurs, 7300);
    ASSERT_EQ(plix_sendto(hs[1], "abc", 3, 0, &to, sizeof to), 3);  // over loopback
    time_sleep_ms(20);
    plix_fd_zero(&rd);
    plix_fd_set(hs[1], &rd);
    plix_fd_set(hs[0], &rd);
    EXPECT_EQ(plix_select(&rd, nullptr, nullptr, 1000), 1);
    EXPECT_EQ(rd.count, 1u);
    EXPECT_EQ(plix_fd_isset(hs[0], &rd), 1);
    // A socket's pending error other than 22 and 6 is an exception.
    plix_fd_zero(&ex);
    plix_fd_set(hs[2], &ex);
    EXPECT_EQ(plix_select(nullptr, nullptr, &ex, 0), 0);

    // A closed socket in a set: -1 and the set unchanged.
    plix_fd_zero(&rd);
    plix_fd_set(hs[5], &rd);
    plix_fd_set(hs[6], &rd);
    const plix_fd_set_t kept = rd;
    ASSERT_EQ(plix_socketclose(hs[6]), 0);
    EXPECT_EQ(plix_select(&rd, nullptr, nullptr, 10), -1);
    EXPECT_EQ(std::memcmp(&rd, &kept, sizeof rd), 0);
    for (int i = 0; i < 17; ++i) {
      if (i != 6) {
        EXPECT_EQ(plix_socketclose(hs[i]), 0);
      }
    }
  });
}

TEST(SockApi, SelectWakesWhenADatagramArrives) {
  boot([] {
    link_up();
    const int32_t h = plix_socket(2, 2, 0);
    const plix_sockaddr_in a = sa(0, 7400);
    ASSERT_EQ(plix_bind(h, &a, sizeof a), 0);
    // The peer's datagram arrives, from a task of the image, while select
    // waits without a time-out.
    static Bytes d;
    const Bytes u = {0x23, 0x28, 0x1C, 0xE8, 0, 9, 0, 0, 'z'};  // 9000 -> 7400, no checksum
    d = ipv4(kPeer, kOurs, 17, u);
    zelt_thread_t t = nullptr;
    ASSERT_EQ(net_task_create(
                  [](void *) {
                    net_task_sleep(50 * (NET_TICKS_1S / 1000));
                    net_link_receive(0, d.data(), static_cast<uint32_t>(d.size()));
                  },
                  8192, "later", 100, 0, nullptr, &t),
              0);
    plix_fd_set_t rd;
    plix_fd_zero(&rd);
    plix_fd_set(h, &rd);
    EXPECT_EQ(plix_select(&rd, nullptr, nullptr, -1), 1);
    char b[2];
    EXPECT_EQ(plix_recv(h, b, 2, 0), 1);
    EXPECT_EQ(b[0], 'z');
    plix_socketclose(h);
  });
}

TEST(SockApi, OptionRangesAndWhatTheyReadBack) {
  boot([] {
    const int32_t d = plix_socket(2, 2, 0);
    ASSERT_GT(d, 0);
    const plix_timeval tv = {1, 500000};
    ASSERT_EQ(plix_setsockopt(d, PLIX_SOL_SOCKET, 0x1006, &tv, sizeof tv), 0);
    int32_t v = 0, len = 4;
    ASSERT_EQ(plix_getsockopt(d, PLIX_SOL_SOCKET, 0x1006, &v, &len), 0);
    EXPECT_EQ(v, 1500);
    const int32_t one = 1;
    struct Case {
      const char *name;
      int level, opt;
      int32_t value;
      int32_t want_rc, want_err;
    } sets[] = {
        {"upcall on a datagram socket", PLIX_SOL_SOCKET, 0x1017, 1, -1, 11},
        {"unknown name", PLIX_SOL_SOCKET, 0x7777, 1, -1, 16},
        {"unknown name, level 6", 6, 0x7777, 1, -1, 16},
        {"not settable 0x1007", PLIX_SOL_SOCKET, 0x1007, 1, -1, 16},
        {"IP level unknown", PLIX_SOL_IP, 99, 1, -1, 11},
        {"reassembly time-out 0", PLIX_SOL_IP, 18, 0, -1, 11},
        {"reassembly time-out 255000", PLIX_SOL_IP, 18, 255000, 0, 0},
        {"fragments 19", PLIX_SOL_IP, 19, 19, -1, 11},
        {"TTL", PLIX_SOL_IP, 4, 33, 0, 0},
        {"multicast loop 2", PLIX_SOL_SOCKET, 11, 2, -1, 11},
        {"join with a value shorter than {group, interface}", PLIX_SOL_SOCKET, 12, 0, -1, 11},
        {"TCP option on a datagram socket", PLIX_IPPROTO_TCP, 0x2003, 1460, -1, 11},
        {"window scale on a datagram socket", PLIX_SOL_SOCKET, 0x400, 3, -1, 11},
    };
    for (const Case &c : sets) {
      EXPECT_EQ(plix_setsockopt(d, c.level, c.opt, &c.value, 4), c.want_rc) << c.name;
      if (c.want_rc) {
        EXPECT_EQ(plix_errno(d), c.want_err) << c.name;
      }
    }
    len = 4;
    ASSERT_EQ(plix_getsockopt(d, PLIX_SOL_IP, 4, &v, &len), 0);
    EXPECT_EQ(v, 33);
    // The last error reads once and is cleared by the read.
    plix_setsockopt(d, PLIX_SOL_SOCKET, 0x7777, &one, 4);
    len = 4;
    ASSERT_EQ(plix_getsockopt(d, PLIX_SOL_SOCKET, 0x1007, &v, &len), 0);
    EXPECT_EQ(v, 16);
    len = 4;
    ASSERT_EQ(plix_getsockopt(d, PLIX_SOL_SOCKET, 0x1007, &v, &len), 0);
    EXPECT_EQ(v, 0);
    len = 4;
    ASSERT_EQ(plix_getsockopt(d, PLIX_SOL_SOCKET, 0x1008, &v, &len), 0);
    EXPECT_EQ(v, 2);
    // A receive buffer of 24820 bytes reads back as set.
    const int32_t big = 24820;
    ASSERT_EQ(plix_setsockopt(d, PLIX_SOL_SOCKET, 0x1002, &big, 4), 0);
    len = 4;
    ASSERT_EQ(plix_getsockopt(d, PLIX_SOL_SOCKET, 0x1002, &v, &len), 0);
    EXPECT_EQ(v, 24820);
    // Non-blocking by value, read back.
    ASSERT_EQ(plix_setsockopt(d, PLIX_SOL_SOCKET, 0x1016, &one, 4), 0);
    len = 4;
    ASSERT_EQ(plix_getsockopt(d, PLIX_SOL_SOCKET, 0x1016, &v, &len), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(plix_setsockopt(d, PLIX_SOL_SOCKET, 0x1015, nullptr, 0), 0);
    plix_socketclose(d);
    // A stream socket cannot exist before TCP is behind the switch.
    const int32_t s = plix_socket(2, 1, 0);
    if (s > 0) plix_socketclose(s);
  });
}

TEST(SockApi, RawSocketsCaptureAllRulesAndSizes) {
  boot([] {
    link_up();
    const int32_t c1 = plix_socket(2, 3, 255);
    ASSERT_GT(c1, 0);
    plix_fd_set_t set{};
    char b[4];
    // An unbound capture-all socket is refused by every checking call.
    EXPECT_EQ(plix_fd_set(c1, &set), 1);
    EXPECT_EQ(plix_recv(c1, b, 4, 0), 1);
    EXPECT_EQ(plix_send(c1, b, 4, 0), 1);
    const plix_sockaddr_in ours = sa(kOurs, 0);
    ASSERT_EQ(plix_bind(c1, &ours, sizeof ours), 0);
    const int32_t c2 = plix_socket(2, 3, 255);
    EXPECT_EQ(plix_bind(c2, &ours, sizeof ours), -1);
    EXPECT_EQ(plix_errno(c2), 11);
    // Still refused without its own header.
    EXPECT_EQ(plix_fd_set(c1, &set), 1);
    const int32_t on = 1;
    ASSERT_EQ(plix_setsockopt(c1, PLIX_SOL_SOCKET, 2, &on, 4), 0);
    EXPECT_EQ(plix_fd_set(c1, &set), 0);
    // Exclusion lists: an invalid second address keeps the old list.
    net::raw_excl_node list[2] = {};
    auto put = [](net::raw_excl_node &n, uint32_t a) {
      const uint16_t fam = 2;
      std::memcpy(n.record, &fam, 2);
      std::memcpy(n.record + 4, &a, 4);
    };
    put(list[0], ip(10, 0, 0, 1));
    put(list[1], ip(10, 0, 0, 2));
    list[0].next = &list[1];
    ASSERT_EQ(plix_setsockopt(c1, PLIX_SOL_SOCKET, 0x11, list, sizeof list), 0);
    put(list[1], ip(224, 0, 0, 1));
    EXPECT_EQ(plix_setsockopt(c1, PLIX_SOL_SOCKET, 0x11, list, sizeof list), -1);
    EXPECT_EQ(plix_errno(c1), 11);
    net::raw_excl_node out[4] = {};
    int32_t len = sizeof out;
    ASSERT_EQ(plix_getsockopt(c1, PLIX_SOL_SOCKET, 0x11, out, &len), 0);
    ASSERT_EQ(len, static_cast<int32_t>(2 * sizeof(net::raw_excl_node)));
    const uint32_t second = ip(10, 0, 0, 2);
    EXPECT_EQ(std::memcmp(out[1].record + 4, &second, 4), 0);
    EXPECT_EQ(out[0].next, &out[1]);
    // A datagram above the largest raw size.
    const int32_t r = plix_socket(2, 3, 17);
    ASSERT_GT(r, 0);
    static uint8_t big[70000];
    const plix_sockaddr_in to = sa(kPeer, 0);
    EXPECT_EQ(plix_sendto(r, big, sizeof big, 0, &to, sizeof to), -1);
    EXPECT_EQ(plix_errno(r), 12);
    // A raw ICMP-protocol socket's own datagram goes out with that protocol.
    g_sent.clear();
    const int32_t p = plix_socket(2, 3, 99);
    EXPECT_EQ(plix_sendto(p, "raw!", 4, 0, &to, sizeof to), 4);
    time_sleep_ms(20);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].bytes[9], 99);
    // An own header must carry one of our addresses as source.
    Bytes forged = ipv4(ip(10, 9, 9, 9), kPeer, 99, Bytes(4, 1));
    EXPECT_EQ(plix_sendto(c1, forged.data(), static_cast<int32_t>(forged.size()), 0, &to, sizeof to), -1);
    EXPECT_EQ(plix_errno(c1), 11);
    // Datagrams of protocol 99 reach the raw socket with their source.
    inject(ipv4(kPeer, kOurs, 99, Bytes(6, 7)));
    uint8_t got[64];
    plix_sockaddr_in from{};
    int32_t fl = sizeof from;
    EXPECT_EQ(plix_recvfrom(p, got, sizeof got, PLIX_MSG_DONTWAIT, &from, &fl), 6);
    EXPECT_EQ(from.addr, kPeer);
    for (int32_t x : {c1, c2, r, p}) EXPECT_EQ(plix_socketclose(x), 0);
  });
}

}  // namespace

namespace {

// An application's ping over a raw socket of protocol 0 that carries its
// own header: the echo goes out as given (identification and checksum
// filled in), and the reply, which no ping of the stack waits for, comes
// back whole with its IP header; a second socket of another protocol does
// not see it.
TEST(SockApi, RawSocketsWithTheirOwnHeaderPingAndReadTheWholeReply) {
  boot([] {
    link_up();
    g_echo_peer = kPeer;
    const int32_t s = plix_socket(2, 3, 0), other = plix_socket(2, 3, 99);
    ASSERT_GT(s, 0);
    const int32_t on = 1;
    ASSERT_EQ(plix_setsockopt(s, PLIX_SOL_SOCKET, 2, &on, 4), 0);
    const plix_sockaddr_in ours = sa(kOurs, 0), to = sa(kPeer, 0);
    ASSERT_EQ(plix_bind(s, &ours, sizeof ours), 0);
    Bytes echo = ipv4(kOurs, kPeer, 1, icmp(8, 0x4242, 1, 24), 64, 0);
    echo[10] = echo[11] = 0;
    g_sent.clear();
    ASSERT_EQ(plix_sendto(s, echo.data(), static_cast<int32_t>(echo.size()), 0, &to, sizeof to),
              static_cast<int32_t>(echo.size()));
    uint8_t got[128];
    plix_sockaddr_in from{};
    int32_t fl = sizeof from, n = -1;
    for (int i = 0; i < 100 && n < 0; ++i) {
      fl = sizeof from;
      n = plix_recvfrom(s, got, sizeof got, PLIX_MSG_DONTWAIT, &from, &fl);
      if (n < 0) time_sleep_ms(10);
    }
    ASSERT_EQ(g_sent.size(), 1u);
    const Bytes &out = g_sent[0].bytes;
    ASSERT_EQ(out.size(), echo.size());
    EXPECT_NE((out[4] << 8) | out[5], 0);            // identification given
    EXPECT_EQ(sum(out.data(), 20), 0xFFFF);          // checksum valid
    EXPECT_TRUE(std::equal(out.begin() + 12, out.end(), echo.begin() + 12));
    ASSERT_EQ(n, static_cast<int32_t>(echo.size()));
    EXPECT_EQ(from.addr, kPeer);
    EXPECT_EQ(got[0], 0x45);
    EXPECT_EQ(got[20], 0);  // echo reply
    EXPECT_EQ((got[24] << 8) | got[25], 0x4242);
    uint8_t none[128];
    EXPECT_EQ(plix_recv(other, none, sizeof none, PLIX_MSG_DONTWAIT), -1);
    for (int32_t x : {s, other}) EXPECT_EQ(plix_socketclose(x), 0);
  });
}

}  // namespace
