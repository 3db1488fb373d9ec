// The select scan's helpers on records made by hand: each readiness rule,
// the select-wait mark a not-ready answer leaves, the once-only callback
// flag, and the scan's counting over the three sets.
#include <gtest/gtest.h>

#include <functional>

#include "sock_set.h"

namespace {

using namespace net;

// PR_CONNREQUIRED is what sets the two apart for writing: in the table below a stream must be
// connected first, a datagram socket need not be.
const protosw kStream{1, 6, PR_CONNREQUIRED, {}};
const protosw kDatagram{2, 17, 0, {}};

// A socket with room to send and nothing received.
net_socket make(const protosw &proto) {
  // Zeroed, so state, error and buffer flags start clear and each test sets only what it is about.
  net_socket so{};
  so.proto = &proto;
  so.snd.hiwat = 4096;
  so.rcv.hiwat = 4096;
  return so;
}

// Only its address matters, as a hook that is not null; it is an int and must not be called.
int dummy_upcall_target;

// Each row changes one fresh socket and names the answer expected for one kind. The rows around
// 4096 pin the edge of the send buffer: 4095 bytes leave room, while 4096 and 5000 do not.
TEST(SockSet, ReadinessTable) {
  struct Case {
    const char *what;
    int kind;
    const protosw *proto;
    std::function<void(net_socket &)> setup;
    int ready;
  };
  const Case cases[] = {
      {"nothing received", kSockReadyRead, &kStream, [](net_socket &) {}, 0},
      {"bytes received", kSockReadyRead, &kStream, [](net_socket &s) { s.rcv.cc = 1; }, 1},
      {"peer shut its side", kSockReadyRead, &kStream, [](net_socket &s) { s.state = SS_CANTRCVMORE; }, 1},
      {"connection waiting", kSockReadyRead, &kStream, [](net_socket &s) { s.qlen = 1; }, 1},
      {"pending event", kSockReadyRead, &kStream, [](net_socket &s) { s.pending_event = 1; }, 1},
      {"callback flag without a hook", kSockReadyRead, &kStream, [](net_socket &s) { s.state = SS_CBREADY; }, 0},
      {"stream not connected", kSockReadyWrite, &kStream, [](net_socket &) {}, 0},
      {"stream connected", kSockReadyWrite, &kStream, [](net_socket &s) { s.state = SS_ISCONNECTED; }, 1},
      {"stream that cannot send more", kSockReadyWrite, &kStream, [](net_socket &s) { s.state = SS_CANTSENDMORE; }, 1},
      {"datagram with room", kSockReadyWrite, &kDatagram, [](net_socket &) {}, 1},
      {"datagram one byte short of full", kSockReadyWrite, &kDatagram, [](net_socket &s) { s.snd.cc = 4095; }, 1},
      {"datagram send buffer full", kSockReadyWrite, &kDatagram, [](net_socket &s) { s.snd.cc = 4096; }, 0},
      {"send buffer over its mark", kSockReadyWrite, &kDatagram, [](net_socket &s) { s.snd.cc = 5000; }, 0},
      {"connected but full", kSockReadyWrite, &kStream,
       [](net_socket &s) { s.state = SS_ISCONNECTED; s.snd.cc = 4096; }, 0},
      {"no error", kSockReadyExcept, &kStream, [](net_socket &) {}, 0},
      {"would block", kSockReadyExcept, &kStream, [](net_socket &s) { s.error = SE_WOULDBLOCK; }, 0},
      {"in progress", kSockReadyExcept, &kStream, [](net_socket &s) { s.error = SE_INPROGRESS; }, 0},
      {"another error", kSockReadyExcept, &kStream, [](net_socket &s) { s.error = 54; }, 1},
      {"a stack code", kSockReadyExcept, &kStream, [](net_socket &s) { s.error = -3; }, 1},
      {"urgent data ahead", kSockReadyExcept, &kStream, [](net_socket &s) { s.oobmark = 3; }, 1},
      {"at the urgent mark", kSockReadyExcept, &kStream, [](net_socket &s) { s.state = SS_RCVATMARK; }, 1},
  };
  for (const Case &c : cases) {
    // A new socket for each row, because a not-ready answer leaves a mark that would spoil the
    // next row.
    net_socket so = make(*c.proto);
    c.setup(so);
    const uint16_t state = so.state;
    EXPECT_EQ(sock_ready(&so, c.kind), c.ready) << c.what;
    // No row may alter the state, not even the one with SS_CBREADY set but no hook to go with it.
    EXPECT_EQ(so.state, state) << c.what;
    // A not-ready answer marks the buffer whose wake-ups end the select.
    const uint16_t want = c.ready ? 0 : SB_SEL;
    // Reading and exceptions both wait on the receive buffer; only writing waits on the send
    // buffer.
    EXPECT_EQ(so.rcv.flags, c.kind == kSockReadyWrite ? 0 : want) << c.what;
    EXPECT_EQ(so.snd.flags, c.kind == kSockReadyWrite ? want : 0) << c.what;
  }
}

// A stream keeps its hook in upcall and a datagram socket in dgram_cb, so both are tried. The
// first question uses up SS_CBREADY and leaves SS_ISCONNECTED alone; the second finds nothing and
// leaves the select mark.
TEST(SockSet, TheCallbackFlagMakesASocketReadableOnce) {
  for (bool stream : {true, false}) {
    net_socket so = make(stream ? kStream : kDatagram);
    (stream ? so.upcall : so.dgram_cb) = &dummy_upcall_target;
    so.state = SS_CBREADY | SS_ISCONNECTED;
    EXPECT_EQ(sock_ready(&so, kSockReadyRead), 1) << stream;
    EXPECT_EQ(so.state, SS_ISCONNECTED) << stream;
    EXPECT_EQ(so.rcv.flags, 0) << stream;
    EXPECT_EQ(sock_ready(&so, kSockReadyRead), 0) << stream;
    EXPECT_EQ(so.rcv.flags, SB_SEL) << stream;
  }
}

// The socket has received bytes and a callback flag, so it would be readable under the proper
// kind. That shows the 0 comes from the kind, and that the flag is not used up by the wrong
// question.
TEST(SockSet, AnUnknownKindIsNeverReadyAndMarksNothing) {
  for (int kind : {-1, 3, 7}) {
    net_socket so = make(kDatagram);
    so.rcv.cc = 10;
    so.state = SS_CBREADY;
    so.dgram_cb = &dummy_upcall_target;
    EXPECT_EQ(sock_ready(&so, kind), 0) << kind;
    EXPECT_EQ(so.state, SS_CBREADY) << kind;
    EXPECT_EQ(so.rcv.flags | so.snd.flags, 0) << kind;
  }
}

TEST(SockSet, AFullSetIgnoresAFurtherAddAndDuplicatesStay) {
  net_socket a = make(kDatagram), b = make(kDatagram);
  sock_set set{};
  sock_set_add(&a, &set);
  sock_set_add(&a, &set);
  // The same socket added twice takes two entries.
  EXPECT_EQ(set.count, 2u);
  while (set.count < kSockSetEntries) sock_set_add(&a, &set);
  sock_set_add(&b, &set);
  EXPECT_EQ(set.count, kSockSetEntries);
  // Shows that b was dropped and did not take the place of an earlier entry.
  for (net_socket *e : set.entries) EXPECT_EQ(e, &a);
}

TEST(SockSet, TheScanCountsEveryReadyEntryOfEachSet) {
  // r: readable and writable; w: writable only; n: nothing.
  net_socket r = make(kDatagram), w = make(kDatagram), n = make(kStream);
  // Makes r readable; w and r can be written as datagram sockets with room, while n is an
  // unconnected stream and can do neither.
  r.rcv.cc = 8;
  sock_set in[3]{}, out[3]{};
  // r is in the read set twice and is counted twice, so the total is 2 readable + 2 writable = 4.
  for (net_socket *s : {&r, &w, &n, &r}) sock_set_add(s, &in[0]);
  for (net_socket *s : {&r, &w, &n}) sock_set_add(s, &in[1]);
  // The exception set stays empty.
  EXPECT_EQ(sock_set_scan(in, out), 4);
  ASSERT_EQ(out[0].count, 2u);
  // Ready entries are packed to the front in their original order, duplicates included.
  EXPECT_EQ(out[0].entries[0], &r);
  EXPECT_EQ(out[0].entries[1], &r);
  ASSERT_EQ(out[1].count, 2u);
  EXPECT_EQ(out[1].entries[0], &r);
  EXPECT_EQ(out[1].entries[1], &w);
  EXPECT_EQ(out[2].count, 0u);
  // The scan writes its results to out only and leaves the input counts as they were.
  EXPECT_EQ(in[0].count, 4u);
  EXPECT_EQ(in[1].count, 3u);
  // The not-ready ones carry the marks select clears afterwards.
  EXPECT_EQ(w.rcv.flags, SB_SEL);
  EXPECT_EQ(n.rcv.flags, SB_SEL);
  EXPECT_EQ(n.snd.flags, SB_SEL);
  // r was ready each time it was asked, so neither of its buffers is marked.
  EXPECT_EQ(r.rcv.flags | r.snd.flags, 0);
}

// The set does hold one readable socket, so a scan that masked off the top bit would answer 1, and
// one that took the count as unsigned would run far past the entries. As a signed number the count
// is below zero and nothing is looked at.
TEST(SockSet, ACountReadAsNegativeIsAnEmptySet) {
  net_socket r = make(kDatagram);
  r.rcv.cc = 1;
  sock_set in[3]{}, out[3]{};
  sock_set_add(&r, &in[0]);
  in[0].count = 0x80000001u;
  EXPECT_EQ(sock_set_scan(in, out), 0);
  EXPECT_EQ(out[0].count, 0u);
}

}  // namespace
