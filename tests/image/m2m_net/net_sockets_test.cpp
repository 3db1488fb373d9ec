// Module-API sockets and host texts in the booted image: the option and
// error tables, the send cap's share of the send buffer, the option read
// conversions, address forms over a loopback UDP exchange and TCP's refused
// connect, host splitting and classification, and literal name queries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net_api_fixture.h"
#include "ymra_socket.h"
#include "zelt_tick.h"

namespace {

ymra_socket_addr v4(const char *text, uint16_t port) {
  ymra_socket_addr a{};
  a.family = YMRA_AF_INET;
  a.port = ymra_socket_bsd_htons(port);
  EXPECT_EQ(ymra_socket_bsd_inet_pton(YMRA_AF_INET, text, &a.u.v4.addr), 1);
  return a;
}

// A refused connect leaves the stack's reason in the error word.
void expect_refused_connect_in_error_word() {
  const int32_t t = ymra_socket_bsd_socket(YMRA_AF_INET, PLIX_SOCK_STREAM, 6);
  ASSERT_GT(t, 0);
  const ymra_socket_addr closed = v4("127.0.0.1", 40999);
  EXPECT_NE(ymra_socket_bsd_connect(t, &closed, 16), 0);
  EXPECT_GT(ymra_socket_errno(), 0);
  ymra_socket_bsd_close(t);
}

TEST(NetSockets, TablesTranslateOptionsAndErrors) {
  struct Opt {
    int32_t level, name, stack;
  } opts[] = {{0xFFFF, 0x0001, 0},      {0xFFFF, 0x0002, 0x0092}, {0xFFFF, 0x1009, 0x1012}, {0xFFFF, 0x1010, 0x1011},
              {0xFFFF, 0x1011, 0x1016}, {0xFFFF, 0x1012, 0x0200}, {0xFFFF, -129, -129},     {6, 1, 0x2004},
              {6, 3, 0x2008},           {6, 2, 0},                {1, 0x1001, 0},           {0xFFFF, 0x1008, 0}};
  for (const Opt &o : opts) EXPECT_EQ(ymra_socket_opt_translate(o.level, o.name), o.stack) << o.level << "/" << o.name;
  struct Err {
    int32_t stack, api;
  } errs[] = {{0, 0}, {20, 3}, {1, 24}, {6, 35}, {11, 17}, {-1, -1}, {99, -1}, {-7, -1}};
  for (const Err &e : errs) EXPECT_EQ(ymra_socket_errno_translate(e.stack), e.api) << e.stack;
}

TEST(NetSockets, SendCapCutsToTheShareAndRefusesWhenFull) {
  svctest::in_image([] {
    const int32_t s = ymra_socket_bsd_socket(YMRA_AF_INET, PLIX_SOCK_DGRAM, 0);
    ASSERT_GT(s, 0);
    const ymra_socket_addr to = v4("127.0.0.1", 9);
    const int32_t one = 1;
    ASSERT_EQ(ymra_socket_bsd_ioctl(s, YMRA_FIONBIO, &one), 0);  // a wrong cap fails instead of waiting
    // 1000 bytes of send buffer leave a share of 650: a 700-byte datagram
    // is cut to 650 bytes, and the caller learns it from the count.
    const int32_t buf = 1000;
    ASSERT_EQ(ymra_socket_bsd_set_sock_opt(s, YMRA_SOL_SOCKET, YMRA_SO_SNDBUF, &buf, 4), 0);
    char data[700] = {};
    EXPECT_EQ(ymra_socket_bsd_send_to(s, data, sizeof data, 0, &to, 16), 650);
    EXPECT_EQ(ymra_socket_bsd_send_to(s, data, 100, 0, &to, 16), 100);
    // No room at all: nothing is sent, -1 and error 24.
    const int32_t tiny = 1;
    ASSERT_EQ(ymra_socket_bsd_set_sock_opt(s, YMRA_SOL_SOCKET, YMRA_SO_SNDBUF, &tiny, 4), 0);
    EXPECT_EQ(ymra_socket_bsd_send_to(s, data, sizeof data, 0, &to, 16), -1);
    ymra_socket_bsd_close(s);
  });
}

// A select for writing answers what the send cap will do: a stream whose
// peer does not read is not writable while the cap refuses every byte,
// and turns writable as soon as the peer's reads make room.
TEST(NetSockets, WritableMeansTheSendCapTakesAByte) {
  svctest::in_image([] {
    const int32_t l = ymra_socket_bsd_socket(YMRA_AF_INET, PLIX_SOCK_STREAM, 6);
    const int32_t c = ymra_socket_bsd_socket(YMRA_AF_INET, PLIX_SOCK_STREAM, 6);
    ASSERT_GT(l, 0);
    ASSERT_GT(c, 0);
    const ymra_socket_addr here = v4("127.0.0.1", 40124);
    ASSERT_EQ(ymra_socket_bsd_bind(l, &here, 16), 0);
    ASSERT_EQ(ymra_socket_bsd_listen(l, 1), 0);
    ASSERT_EQ(ymra_socket_bsd_connect(c, &here, 16), 0);
    int32_t alen = 0;
    ymra_socket_addr peer{};
    const int32_t a = ymra_socket_bsd_accept(l, &peer, &alen);
    ASSERT_GT(a, 0);
    const int32_t one = 1;
    ASSERT_EQ(ymra_socket_bsd_ioctl(c, YMRA_FIONBIO, &one), 0);
    static char data[4096];
    auto writable = [&](int32_t wait_ms) {
      ymra_socket_fd_set wr{};
      ymra_socket_bsd_fd_zero(&wr);
      ymra_socket_bsd_fd_set(c, &wr);
      const ymra_socket_timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
      return ymra_socket_bsd_select(0, nullptr, &wr, nullptr, &tv);
    };
    // Fill the peer's window and the share of the send buffer.
    int32_t sent = 0, r = 0;
    for (int i = 0; i < 1000 && (r = ymra_socket_bsd_send(c, data, sizeof data, 0)) > 0; i++) sent += r;
    ASSERT_EQ(r, -1);
    ASSERT_EQ(ymra_socket_errno(), YMRA_SOCKET_ERR_NOSPACE);
    EXPECT_EQ(writable(300), 0) << sent << " bytes sent";
    EXPECT_EQ(ymra_socket_bsd_send(c, data, 1, 0), -1);
    // The peer reads: room comes back, and the wait ends with it.
    int32_t got = 0;
    while (got < 8192) {
      const int32_t n = ymra_socket_bsd_recv(a, data, sizeof data, 0);
      ASSERT_GT(n, 0);
      got += n;
    }
    EXPECT_EQ(writable(5000), 1);
    EXPECT_GT(ymra_socket_bsd_send(c, data, 1, 0), 0);
    ymra_socket_bsd_close(c);
    ymra_socket_bsd_close(a);
    ymra_socket_bsd_close(l);
  });
}

TEST(NetSockets, AddressesComeBackInTheModuleForm) {
  svctest::in_image([] {
    const int32_t rx = ymra_socket_bsd_socket(YMRA_AF_INET, PLIX_SOCK_DGRAM, 0);
    const int32_t tx = ymra_socket_bsd_socket(2, PLIX_SOCK_DGRAM, 0);
    ASSERT_GT(rx, 0);
    ASSERT_GT(tx, 0);
    ymra_socket_addr here = v4("127.0.0.1", 40123);
    here.len = 99;  // ignored on input
    ASSERT_EQ(ymra_socket_bsd_bind(rx, &here, 16), 0);
    ymra_socket_addr name{};
    int32_t nl = 0;
    ASSERT_EQ(ymra_socket_bsd_get_sock_name(rx, &name, &nl), 0);
    EXPECT_EQ(nl, 16);
    EXPECT_EQ(name.len, 0);
    EXPECT_EQ(name.family, YMRA_AF_INET);
    EXPECT_EQ(name.port, here.port);
    ASSERT_EQ(ymra_socket_bsd_send_to(tx, "ping", 4, 0, &here, 16), 4);
    char b[16] = {};
    ymra_socket_addr from{};
    from.family = 0xEE;
    int32_t fl = 0;
    ASSERT_EQ(ymra_socket_bsd_recv_from(rx, b, sizeof b, 0, &from, &fl), 4);
    EXPECT_EQ(std::string(b, 4), "ping");
    EXPECT_EQ(fl, 16);
    EXPECT_EQ(from.len, 0);
    EXPECT_EQ(from.family, YMRA_AF_INET);
    EXPECT_EQ(from.u.v4.addr, here.u.v4.addr);
    ymra_socket_bsd_close(rx);
    ymra_socket_bsd_close(tx);
    // A refused connect leaves the stack's reason in the error word.
    const int32_t t = ymra_socket_bsd_socket(YMRA_AF_INET, PLIX_SOCK_STREAM, 6);
    ASSERT_GT(t, 0);
    const ymra_socket_addr closed = v4("127.0.0.1", 40999);
    EXPECT_NE(ymra_socket_bsd_connect(t, &closed, 16), 0);
    ymra_socket_bsd_close(t);
  });
}

TEST(NetHost, SplittingHostsAndPorts) {
  struct Case {
    const char *text;
    int32_t rc;
    const char *host;
    uint16_t port;
    uint8_t port_given, bracket;
  } cases[] = {
      {"example.com:8080", 1, "example.com", 8080, 1, 0},
      {"[2001:db8::1]:443", 1, "2001:db8::1", 443, 1, 1},
      {"[2001:db8::1]", 1, "2001:db8::1", 0, 0, 1},
      {"2001:db8::1", 1, "2001:db8::1", 0, 0, 0},
      {"10.0.0.1/path", 1, "10.0.0.1", 0, 0, 0},
      {"example.com:70000", 0, "", 0, 0, 0},
      {"example.com:80a", 0, "", 0, 0, 0},
      {"[2001:db8::1", 0, "", 0, 0, 0},
      {"[::1]:x", 0, "::1", 0, 0, 1},
  };
  svctest::in_image([&] {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      char host[256];
      std::memset(host, 0, sizeof host);
      uint32_t hl = 99;
      uint16_t port = 0;
      uint8_t pg = 9, br = 9;
      const std::string before = c.text;
      EXPECT_EQ(ymra_socket_parse_addr_and_port(c.text, (uint32_t)std::strlen(c.text), host, &hl, &port, &pg, &br),
                c.rc);
      EXPECT_EQ(before, c.text);  // the caller's text is left alone
      if (c.rc == 1 || c.bracket) {
        EXPECT_EQ(std::string(host), c.host);
        EXPECT_EQ(hl, std::strlen(c.host));
      }
      EXPECT_EQ(port, c.port);
      EXPECT_EQ(pg, c.port_given);
      EXPECT_EQ(br, c.bracket);
    }
    uint32_t hl;
    uint16_t port;
    char host[8];
    EXPECT_EQ(ymra_socket_parse_addr_and_port(nullptr, 3, host, &hl, &port, nullptr, nullptr), -1);
    const std::string long_text(256, 'a');
    EXPECT_EQ(ymra_socket_parse_addr_and_port(long_text.c_str(), 256, host, &hl, &port, nullptr, nullptr), -1);
  });
}

TEST(NetHost, ClassifyingLiterals) {
  std::string sixteen;
  for (int i = 1; i <= 16; i++) sixteen += std::to_string(i) + (i < 16 ? "." : "");
  struct Case {
    std::string text;
    int32_t type, rc, family;
  } cases[] = {
      {"192.168.1.300", 0, 2, 0}, {"1.2.3", 0, 3, 0},       {"1.2.3.4.", 0, 3, 0},   {"10.0.0.1", 1, 3, 0},
      {sixteen, 2, 0, 10},        {"10.0.0.1", 2, 0, 2},     {"fe80::1", 0, 3, 0},    {"fe80::1", 2, 0, 10},
      {"example.com", 0, 1, 0},   {"cafe", 1, 1, 10},        {"1.2.3.4", 7, 3, 0},    {"", 0, 4, 0},
  };
  svctest::in_image([&] {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.text + " type " + std::to_string(c.type));
      YMRA_SOCKET_HOST_ADDR a{};
      EXPECT_EQ(ymra_socket_check_ip_or_domain(c.text.c_str(), (uint32_t)c.text.size(), &a, c.type), c.rc);
      if (c.rc == 0) {
        EXPECT_EQ(a.family, c.family);
      }
    }
    YMRA_SOCKET_HOST_ADDR a{};
    ASSERT_EQ(ymra_socket_check_ip_or_domain(sixteen.c_str(), (uint32_t)sixteen.size(), &a, 2), 0);
    for (int i = 0; i < 16; i++) EXPECT_EQ(a.addr.u.v6.addr[i], i + 1);
    // Host text to socket address: the port goes in in network order and
    // the PDP type follows the literal.
    int32_t type = 2;
    YMRA_SOCKET_HOST_ADDR s{};
    ASSERT_EQ(ymra_socket_host_to_sockaddr("10.1.2.3", 8, 1, 443, &type, &s), 0);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(s.addr.port, ymra_socket_bsd_htons(443));
    type = 1;
    EXPECT_EQ(ymra_socket_host_to_sockaddr("10.1.2.3", 8, 1, 443, &type, &s), 2);
    EXPECT_EQ(ymra_socket_host_to_sockaddr(nullptr, 8, 1, 443, &type, &s), 255);
  });
}

TEST(NetHost, LiteralNameQueriesNeedNoServer) {
  svctest::in_image([] {
    YMRA_SOCKET_BSD_HOSTENT he{}, *res = nullptr;
    char buf[128];
    int32_t err = -5;
    ASSERT_EQ(ymra_socket_bsd_get_host_by_name_2_r_cid("10.1.1.1", YMRA_AF_INET, &he, buf, sizeof buf, &res, &err, 1),
              0);
    EXPECT_EQ(err, 0);
    ASSERT_EQ(res, &he);
    EXPECT_EQ(he.h_addrtype, YMRA_AF_INET);
    EXPECT_EQ(he.h_length, 4);
    EXPECT_STREQ(he.h_name, "10.1.1.1");
    EXPECT_EQ(he.h_aliases[0], nullptr);
    EXPECT_EQ(std::memcmp(he.h_addr_list[0], "\x0a\x01\x01\x01", 4), 0);
    EXPECT_EQ(he.h_addr_list[1], nullptr);
    EXPECT_EQ(ymra_socket_bsd_get_host_by_name_2_r_cid("10.1.1.1", YMRA_AF_INET6, &he, buf, sizeof buf, &res, &err, 1),
              -1);
    EXPECT_EQ(err, YMRA_DNS_ERR_ARGS);
    // A 17-character name needs more than 20 bytes.
    EXPECT_EQ(ymra_socket_bsd_get_host_by_name_2_r_cid("abcdefghijklmnopq", YMRA_AF_INET, &he, buf, 20, &res, &err, 1),
              -1);
    EXPECT_EQ(err, YMRA_DNS_ERR_BUFFER);
    // A name on a context that is not up has no interface to go out on.
    EXPECT_EQ(ymra_socket_bsd_get_host_by_name_2_r_cid("example.com", YMRA_AF_INET, &he, buf, sizeof buf, &res, &err, 3),
              -1);
    EXPECT_EQ(err, YMRA_DNS_ERR_NO_IFACE);
    EXPECT_EQ(ymra_socket_bsd_get_host_by_name_2_r_cid("x", YMRA_AF_INET, &he, buf, sizeof buf, nullptr, &err, 1), -1);
    EXPECT_EQ(err, YMRA_DNS_ERR_ARGS);
  });
}

TEST(NetSocketsErrorWord, OptionsIoctlSelectAndErrorWord) {
  nettest_api::on_api_task([] {
    const int32_t s = ymra_socket_bsd_socket(YMRA_AF_INET, PLIX_SOCK_DGRAM, 17);
    ASSERT_GT(s, 0);
    EXPECT_EQ(ymra_socket_errno(), 0);
    // The send buffer reads as the 65 % share a send may fill.
    const int32_t two_k = 2000;
    ASSERT_EQ(ymra_socket_bsd_set_sock_opt(s, YMRA_SOL_SOCKET, YMRA_SO_SNDBUF, &two_k, 4), 0);
    int32_t v = 0, len = 4;
    ASSERT_EQ(ymra_socket_bsd_get_sock_opt(s, YMRA_SOL_SOCKET, YMRA_SO_SNDBUF, &v, &len), 0);
    EXPECT_EQ(v, 1300);
    // The receive time-out: milliseconds become a time value only in an
    // 8-byte buffer.
    const plix_timeval tv{2, 500000};
    ASSERT_EQ(ymra_socket_bsd_set_sock_opt(s, YMRA_SOL_SOCKET, YMRA_SO_RCVTIMEO, &tv, 8), 0);
    plix_timeval got{};
    len = 8;
    ASSERT_EQ(ymra_socket_bsd_get_sock_opt(s, YMRA_SOL_SOCKET, YMRA_SO_RCVTIMEO, &got, &len), 0);
    EXPECT_EQ(got.sec, 2);
    EXPECT_EQ(got.usec, 500000);
    EXPECT_EQ(len, 8);
    int32_t ms = 0;
    len = 4;
    ASSERT_EQ(ymra_socket_bsd_get_sock_opt(s, YMRA_SOL_SOCKET, YMRA_SO_RCVTIMEO, &ms, &len), 0);
    EXPECT_EQ(ms, 2500);
    // Unsupported names and levels never reach the stack nor the error word.
    ymra_os_set_task_error(77);
    EXPECT_EQ(ymra_socket_bsd_set_sock_opt(s, YMRA_SOL_SOCKET, 0x0001, &v, 4), -1);
    EXPECT_EQ(ymra_socket_bsd_get_sock_opt(s, 1, 0x1001, &v, &len), -1);
    EXPECT_EQ(ymra_socket_bsd_ioctl(s, 2, &v), -1);
    EXPECT_EQ(ymra_socket_errno(), 77);
    // ioctl 1 with a null argument makes the socket blocking; a word of 1
    // makes a receive return at once.
    EXPECT_EQ(ymra_socket_bsd_ioctl(s, YMRA_FIONBIO, nullptr), 0);
    const int32_t one = 1;
    EXPECT_EQ(ymra_socket_bsd_ioctl(s, YMRA_FIONBIO, &one), 0);
    char b[4];
    EXPECT_LT(ymra_socket_bsd_recv(s, b, sizeof b, 0), 0);
    // select with a time value waits that long and answers 0.
    ymra_socket_fd_set rd{};
    ymra_socket_bsd_fd_zero(&rd);
    ymra_socket_bsd_fd_set(s, &rd);
    EXPECT_EQ(ymra_socket_bsd_fd_isset(s, &rd), 1);
    const ymra_socket_timeval wait{0, 200000};
    const uint64_t t0 = zelt_timetick_get();
    EXPECT_EQ(ymra_socket_bsd_select(0, &rd, nullptr, nullptr, &wait), 0);
    EXPECT_GE(zelt_timetick_get() - t0, hw::ms_to_ticks(190));
    // Nothing fits: nothing is sent, -1 and error 24.
    const ymra_socket_addr to = v4("127.0.0.1", 9);
    const int32_t tiny = 1;
    ASSERT_EQ(ymra_socket_bsd_set_sock_opt(s, YMRA_SOL_SOCKET, YMRA_SO_SNDBUF, &tiny, 4), 0);
    EXPECT_EQ(ymra_socket_bsd_send_to(s, "x", 1, 0, &to, 16), -1);
    EXPECT_EQ(ymra_socket_errno(), YMRA_SOCKET_ERR_NOSPACE);
    EXPECT_EQ(ymra_socket_bsd_close(s), 0);
    EXPECT_EQ(ymra_socket_errno(), -1);  // the stack no longer knows the handle
    expect_refused_connect_in_error_word();
  });
}

// A firmware thread (no module-API task) has an error word of its own too:
// the firmware callers of this layer read what their last call left.
TEST(NetSocketsErrorWord, AFirmwareThreadReadsItsOwnErrorWord) {
  svctest::in_image([] {
    ASSERT_EQ(ymra_os_taskGetId(), nullptr);
    const int32_t s = ymra_socket_bsd_socket(YMRA_AF_INET, PLIX_SOCK_DGRAM, 17);
    ASSERT_GT(s, 0);
    const int32_t tiny = 1;
    ASSERT_EQ(ymra_socket_bsd_set_sock_opt(s, YMRA_SOL_SOCKET, YMRA_SO_SNDBUF, &tiny, 4), 0);
    const ymra_socket_addr to = v4("127.0.0.1", 9);
    EXPECT_EQ(ymra_socket_bsd_send_to(s, "x", 1, 0, &to, 16), -1);
    EXPECT_EQ(ymra_socket_errno(), YMRA_SOCKET_ERR_NOSPACE);
    EXPECT_EQ(ymra_socket_bsd_close(s), 0);
    expect_refused_connect_in_error_word();
  });
}

}  // namespace
