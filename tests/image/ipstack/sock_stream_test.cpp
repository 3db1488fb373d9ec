// The socket layer's stream side in the booted stack, over a scripted
// protocol put in the stream row of the switch: chunking of stream sends,
// non-blocking connects, listen queues and their limits, accept, select on
// a listener, and the linger bit before connect.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ipstack_fixture.h"
#include "ipstack_internal.h"
#include "net_sockcall.h"
#include "net_socket.h"
#include "plix_socket.h"

namespace {

using namespace ipstack_fixture;
using namespace net;

// The scripted protocol: records each send's pieces, connects at once or
// leaves the socket connecting, fills addresses with 10.64.0.1:9000.
std::vector<uint32_t> g_pieces;
// Chooses the PRU_CONNECT branch: false completes the handshake inside the call, true leaves it
// for the test to finish. It outlives a single test, so the one that sets it clears it again at
// its end.
bool g_connect_pending;
net_socket *g_connecting;

// Answers 0 to every request, so an error a test reads comes from the socket layer or from a value
// the test stored in the socket, not from a return value here.
int scripted(net_socket *so, int req, mbuf *m, mbuf *, int) {
  // Its address only serves as a non-null pcb shared by all sockets; nothing here reads or writes
  // through it.
  static int pcb;
  switch (req) {
    case PRU_ATTACH:
      so->pcb = &pcb;
      so_reserve(so, 8192, 8192);
      return 0;
    case PRU_DETACH:
    case PRU_ABORT:
      // The pcb is cleared and SS_NOFDREF set before sofree, since in the BSD socket design sofree
      // leaves a socket alone while it has a pcb or is still referenced by a descriptor.
      so->pcb = nullptr;
      so->state |= SS_NOFDREF;
      sofree(so);
      return 0;
    case PRU_CONNECT:
      if (g_connect_pending) {
        so_mark_connecting(so);
        g_connecting = so;
      } else {
        soisconnected(so);
      }
      return 0;
    case PRU_SEND:
      // One entry per buffer of the chain, so g_pieces shows how the data was cut up, not how many
      // send requests carried it.
      for (mbuf *x = m; x; x = x->chain_next) g_pieces.push_back(x->len);
      // The chain belongs to the protocol once it is handed over, so it is freed here instead of
      // being queued.
      m_free_chain(m);
      return 0;
    case PRU_ACCEPT:
    case PRU_PEERADDR:
    case PRU_SOCKADDR: {
      std::memset(m->data, 0, SOCK_ADDR_LEN);
      const uint16_t fam = 2;
      std::memcpy(m->data, &fam, 2);
      // 0x23 0x28 is port 9000 in network order (0x2328); the family above is copied in host
      // order.
      m->data[2] = 0x23;
      m->data[3] = 0x28;
      const uint32_t a = ip(10, 64, 0, 1);
      std::memcpy(m->data + 4, &a, 4);
      m->len = 16;
      return 0;
    }
    case PRU_DISCONNECT:
      so_mark_disconnected(so);
      return 0;
    default:
      return 0;
  }
}

void install() {
  protosw_ops ops{};
  ops.usrreq = scripted;
  SockLock l;
  sock_proto_register(1, ops);
}

// Uses EXPECT because a gtest ASSERT returns without a value and cannot stand in a function
// returning int32_t; a caller carries on even with a bad handle.
int32_t stream_socket() {
  const int32_t h = plix_socket(2, 1, 0);
  EXPECT_GT(h, 0);
  return h;
}

net_socket *record(int32_t h) { return sock_from_handle(h); }

const plix_sockaddr_in kTo = [] {
  plix_sockaddr_in a{};
  a.family = 2;
  // Port 9000 with its bytes swapped: stored little-endian it lies in memory as 23 28, the same
  // bytes the scripted protocol writes.
  a.port = 0x2823;
  a.addr = ip(10, 64, 0, 1);
  return a;
}();

TEST(SockStream, SendsGoOutInSegmentSizedChunks) {
  boot([] {
    install();
    const int32_t h = stream_socket();
    static uint8_t data[3000];
    EXPECT_EQ(plix_send(h, data, sizeof data, 0), -1);  // not connected
    EXPECT_EQ(plix_errno(h), 13);
    ASSERT_EQ(plix_connect(h, &kTo, sizeof kTo), 0);
    g_pieces.clear();
    ASSERT_EQ(plix_send(h, data, sizeof data, 0), 3000);
    // 3000 = 1460 + 1460 + 80: two full chunks and the rest.
    EXPECT_EQ(g_pieces, (std::vector<uint32_t>{1460, 1460, 80}));
    EXPECT_EQ(plix_socketclose(h), 0);
  });
}

TEST(SockStream, NonBlockingConnectsAnswerInProgressThenTheirOutcome) {
  boot([] {
    install();
    g_connect_pending = true;
    const int32_t on = 1;
    struct Case {
      const char *name;
      int32_t error;  // how the handshake ends: 0 connected, else that error
      // The result and error of the third connect call, made once the handshake has ended; it
      // reports the outcome.
      int32_t third_rc, third_err;
    } cases[] = {{"completes", 0, 0, 0}, {"refused", 7, -1, 7}, {"fails silently", -1, -1, 2}};
    for (const Case &c : cases) {
      const int32_t h = stream_socket();
      ASSERT_EQ(plix_setsockopt(h, PLIX_SOL_SOCKET, 0x1014, nullptr, 0), 0);
      (void)on;
      EXPECT_EQ(plix_connect(h, &kTo, sizeof kTo), -1) << c.name;
      EXPECT_EQ(plix_errno(h), 22) << c.name;
      EXPECT_EQ(plix_connect(h, &kTo, sizeof kTo), -1) << c.name;
      EXPECT_EQ(plix_errno(h), 22) << c.name;
      // An in-progress connect is no exception; a failed one is.
      plix_fd_set_t ex;
      plix_fd_zero(&ex);
      plix_fd_set(h, &ex);
      EXPECT_EQ(plix_select(nullptr, nullptr, &ex, 0), 0) << c.name;
      {
        // The test plays the protocol here and changes socket state directly, so it holds the
        // lock, and the scope ends before the next plix call.
        SockLock l;
        if (c.error == 0) {
          soisconnected(g_connecting);
        } else {
          // The table's -1 stands for a disconnect that leaves no error: 0 is stored, and the
          // third connect then gives 2, where a stored 7 comes back as 7.
          g_connecting->error = c.error > 0 ? c.error : 0;
          so_mark_disconnected(g_connecting);
        }
      }
      EXPECT_EQ(plix_connect(h, &kTo, sizeof kTo), c.third_rc) << c.name;
      if (c.third_rc) {
        EXPECT_EQ(plix_errno(h), c.third_err) << c.name;
      }
      EXPECT_EQ(plix_socketclose(h), 0);
    }
    g_connect_pending = false;
  });
}

TEST(SockStream, ListenQueuesHoldTheirLimitAndAcceptTakesCompletedOnes) {
  boot([] {
    install();
    struct Case {
      int backlog;
      // The numbers fit the BSD rule that refuses a connection once more than backlog * 3 / 2 are
      // queued, with backlog capped at 5: 0 admits 1, 5 gives 7 and so admits 8, and 9 is cut to
      // 5.
      int waiting;  // connections that may wait at once
    } cases[] = {{0, 1}, {5, 8}, {9, 8}};
    for (const Case &c : cases) {
      const int32_t l = stream_socket();
      ASSERT_EQ(plix_listen(l, c.backlog), 0);
      net_socket *head = record(l);
      std::vector<net_socket *> kids;
      {
        SockLock lock;
        // Twenty tries exceed the largest limit in the table, so the loop ends on the null that
        // so_new_conn returns for a full queue.
        for (int i = 0; i < 20; ++i) {
          net_socket *k = so_new_conn(head);
          if (!k) break;
          kids.push_back(k);
        }
      }
      EXPECT_EQ(static_cast<int>(kids.size()), c.waiting) << c.backlog;
      // Nothing completed: a non-blocking accept would block, select waits.
      plix_fd_set_t rd;
      plix_fd_zero(&rd);
      plix_fd_set(l, &rd);
      EXPECT_EQ(plix_select(&rd, nullptr, nullptr, 0), 0);
      {
        SockLock lock;
        EXPECT_EQ(so_oldest_incomplete(head), kids[0]);
        // Completed in the order they were created, which is the order the accepts below must
        // return them in.
        for (net_socket *k : kids) soisconnected(k);
      }
      plix_sockaddr_in peer{};
      int32_t len = sizeof peer;
      for (size_t i = 0; i < kids.size(); ++i) {
        plix_fd_zero(&rd);
        plix_fd_set(l, &rd);
        // Readable while any completed connection waits, not once only.
        EXPECT_EQ(plix_select(&rd, nullptr, nullptr, 0), 1) << i;
        const int32_t a = plix_accept(l, &peer, &len);
        EXPECT_EQ(a, kids[i]->handle);
        EXPECT_EQ(len, 16);
        EXPECT_EQ(peer.addr, ip(10, 64, 0, 1));
        EXPECT_EQ(plix_socketclose(a), 0);
      }
      const int32_t off = 0;
      ASSERT_EQ(plix_setsockopt(l, PLIX_SOL_SOCKET, 0x1016, &off, 4), 0);
      const int32_t on = 1;
      ASSERT_EQ(plix_setsockopt(l, PLIX_SOL_SOCKET, 0x1016, &on, 4), 0);
      // The loop above has emptied the queue and the socket is non-blocking, so accept fails with
      // 6 instead of waiting.
      EXPECT_EQ(plix_accept(l, nullptr, nullptr), -1);
      EXPECT_EQ(plix_errno(l), 6);
      int32_t v = 0;
      len = 4;
      ASSERT_EQ(plix_getsockopt(l, PLIX_SOL_SOCKET, 0x92, &v, &len), 0);
      EXPECT_EQ(v, 1);
      EXPECT_EQ(plix_socketclose(l), 0);
    }
    // Accept on a socket that does not listen.
    const int32_t s = stream_socket();
    EXPECT_EQ(plix_accept(s, nullptr, nullptr), -1);
    EXPECT_EQ(plix_errno(s), 11);
    EXPECT_EQ(plix_socketclose(s), 0);
  });
}

TEST(SockStream, LingerBeforeConnectIsNoListeningMark) {
  boot([] {
    install();
    const int32_t h = stream_socket();
    const plix_linger lg = {1, 5};
    ASSERT_EQ(plix_setsockopt(h, PLIX_SOL_SOCKET, 0x80, &lg, sizeof lg), 0);
    EXPECT_EQ(plix_connect(h, &kTo, sizeof kTo), 0);
    plix_linger back{};
    int32_t len = sizeof back;
    ASSERT_EQ(plix_getsockopt(h, PLIX_SOL_SOCKET, 0x80, &back, &len), 0);
    EXPECT_EQ(back.on, 1);
    EXPECT_EQ(back.seconds, 5);
    // Starts at 1 so that a getsockopt that wrote nothing would fail the check for 0; the same
    // option reads 1 on the listener in the test before.
    int32_t v = 1;
    len = 4;
    ASSERT_EQ(plix_getsockopt(h, PLIX_SOL_SOCKET, 0x92, &v, &len), 0);
    EXPECT_EQ(v, 0);
    plix_sockaddr_in peer{};
    len = sizeof peer;
    ASSERT_EQ(plix_getpeername(h, &peer, &len), 0);
    EXPECT_EQ(peer.port, 0x2823);
    EXPECT_EQ(plix_socketclose(h), 0);
  });
}

}  // namespace
