// TCP in the booted image against a scripted peer on rmnet_data0: the
// module's stream sockets driven through their protocol requests, the
// peer's segments written into the link receive entry, the module's
// segments read back from the capturing driver. Timers run in virtual time.
#include <gtest/gtest.h>

#include <algorithm>

#include "hw/hw.h"
#include "net_sockcall.h"
#include "tcp_harness.h"
#include "timer.h"
#include "timetick.h"

namespace {

using namespace ipstack_fixture;
using namespace tcp_peer;
using namespace tcp_harness;
using net::net_socket;
namespace T = net::tcp;

constexpr uint16_t kPort = 5001;

// The module connects to the peer, which answers the SYN with `opts` (and
// `data` on the SYN+ACK).
net_socket *active_open(Peer &peer, const Bytes &opts = mss(1460), const Bytes &data = {}) {
  link_up();
  net_socket *so = stream_socket();
  EXPECT_NE(so, nullptr);
  if (!so) return nullptr;
  EXPECT_EQ(connect(so, kPeer, peer.port), 0);
  time_sleep_ms(20);
  auto segs = peer.take();
  EXPECT_EQ(segs.size(), 1u);
  if (segs.empty()) return so;
  EXPECT_TRUE(segs[0].has(kSyn));
  peer.module_port = segs[0].sport;
  peer.rcv_nxt = segs[0].seq + 1;
  Seg sa = peer.seg(kSyn | kAck, data);
  sa.opts = opts;
  peer.send(sa);
  peer.snd_nxt += 1 + static_cast<uint32_t>(data.size());
  segs = peer.take();
  EXPECT_FALSE(segs.empty());
  if (!segs.empty()) {
    EXPECT_EQ(segs.back().flags, kAck);
  }
  EXPECT_EQ(state(so), T::kEstablished);
  return so;
}

// The peer connects to a listener of the module; returns the accepted child.
net_socket *passive_open(Peer &peer, net_socket *&listener, const Bytes &opts = mss(1460)) {
  link_up();
  listener = stream_socket();
  EXPECT_EQ(bind_listen(listener, kPort, 5), 0);
  peer.module_port = kPort;
  Seg syn = peer.seg(kSyn);
  syn.opts = opts;
  peer.send(syn);
  ++peer.snd_nxt;
  auto segs = peer.take();
  EXPECT_EQ(segs.size(), 1u);
  if (segs.empty()) return nullptr;
  EXPECT_EQ(segs[0].flags, kSyn | kAck);
  EXPECT_EQ(segs[0].ack, peer.snd_nxt);
  peer.rcv_nxt = segs[0].seq + 1;
  peer.send(peer.seg(kAck));
  net_socket *child = accept(listener);
  EXPECT_NE(child, nullptr);
  return child;
}

// passive_open, with urgent bytes taken out of band.
net_socket *passive_open_out_of_band(Peer &peer, net_socket *&listener) {
  net_socket *so = passive_open(peer, listener);
  if (so) {
    Locked l;
    so->options &= ~T::kSoOobInline;
  }
  return so;
}

// The urgent byte of data (its pointer `urp`) came out of band, and the
// reader gets `before` and then data without it.
void expect_out_of_band(net_socket *so, Bytes before, const Bytes &data, size_t urp) {
  {
    Locked l;
    EXPECT_EQ(T::sototcpcb(so)->urg_flags, 1);
    EXPECT_EQ(T::sototcpcb(so)->urg_byte, data[urp - 1]);
  }
  before.insert(before.end(), data.begin(), data.begin() + long(urp - 1));
  before.insert(before.end(), data.begin() + long(urp), data.end());
  EXPECT_EQ(receive(so), before);
}

// The module's view of a connection: snd_una, rcv_nxt, error.
struct View {
  uint32_t snd_una, snd_max, rcv_nxt;
};
View view(net_socket *so) {
  Locked l;
  const T::tcpcb *tp = T::sototcpcb(so);
  return tp ? View{tp->snd_una, tp->snd_max, tp->rcv_nxt} : View{};
}
int32_t error_of(net_socket *so) {
  Locked l;
  return so->error;
}

TEST(TcpImage, ActiveOpenAndThreeThousandBytesAs1460_1460_80) {
  boot([] {
    Peer peer;
    net_socket *so = active_open(peer);
    ASSERT_NE(so, nullptr);
    const Bytes data = pattern(3000);
    EXPECT_EQ(send(so, data), 3000u);
    time_sleep_ms(20);
    // The initial window is two segments; the rest follows the acknowledgement.
    auto segs = peer.take();
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].data.size(), 1460u);
    EXPECT_EQ(segs[1].data.size(), 1460u);
    Bytes got;
    peer.absorb(segs, &got);
    peer.send(peer.seg(kAck));
    segs = peer.take();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].data.size(), 80u);
    peer.absorb(segs, &got);
    EXPECT_EQ(got, data);
    close(so);
  });
}

// While data is in flight a small segment (a third of the segment size at
// most) waits for the acknowledgement, a larger one goes at once; with no
// coalescing (option 0x2004) nothing waits.
TEST(TcpImage, OnlyASmallSegmentWaitsForWhatIsInFlight) {
  struct Case {
    bool no_coalescing;
    std::vector<size_t> writes;  // after a first write of 100 bytes, in flight
    std::vector<size_t> segments;  // the segments each write sent (0: none)
  };
  const Case cases[] = {
      {false, {100, 386, 1}, {0, 0, 487}},  // 486 = 1460 / 3 waits, 487 goes
      {false, {700}, {700}},
      {true, {100, 20}, {100, 20}},
  };
  for (const Case &c : cases) {
    boot([&c] {
      Peer peer;
      net_socket *so = active_open(peer);
      ASSERT_NE(so, nullptr);
      if (c.no_coalescing) {
        Locked l;
        T::sototcpcb(so)->flags |= T::kNoDelay;
      }
      Bytes sent = pattern(100), got;
      EXPECT_EQ(send(so, sent), 100u);
      time_sleep_ms(20);
      auto segs = peer.take();
      ASSERT_EQ(segs.size(), 1u);
      peer.absorb(segs, &got);
      for (size_t i = 0; i < c.writes.size(); ++i) {
        const Bytes more = pattern(c.writes[i], static_cast<uint8_t>(i + 2));
        EXPECT_EQ(send(so, more), more.size());
        sent.insert(sent.end(), more.begin(), more.end());
        time_sleep_ms(20);
        segs = peer.take();
        if (c.segments[i] == 0) {
          EXPECT_TRUE(segs.empty()) << "write " << i << " of " << c.writes[i];
          continue;
        }
        ASSERT_EQ(segs.size(), 1u) << "write " << i;
        EXPECT_EQ(segs[0].data.size(), c.segments[i]) << "write " << i;
        peer.absorb(segs, &got);
      }
      EXPECT_EQ(got, sent);
      close(so);
    });
  }
}

TEST(TcpImage, PassiveOpenTakesDataInOrderAndOutOfOrder) {
  boot([] {
    Peer peer;
    net_socket *listener = nullptr;
    net_socket *so = passive_open(peer, listener);
    ASSERT_NE(so, nullptr);
    const Bytes a = pattern(1000, 3), b = pattern(1000, 9), c = pattern(500, 11);
    // b arrives before a: queued, acknowledged at a's start.
    Seg sb = peer.seg(kAck | kPsh, b);
    sb.seq += 1000;
    peer.send(sb);
    auto segs = peer.take();
    ASSERT_FALSE(segs.empty());
    EXPECT_EQ(segs.back().ack, peer.snd_nxt);
    EXPECT_TRUE(receive(so).empty());
    peer.send_data(a);
    peer.snd_nxt += 1000;
    segs = peer.take();
    ASSERT_FALSE(segs.empty());
    EXPECT_EQ(segs.back().ack, peer.snd_nxt);
    peer.send_data(c);
    Bytes want = a;
    want.insert(want.end(), b.begin(), b.end());
    want.insert(want.end(), c.begin(), c.end());
    EXPECT_EQ(receive(so), want);
    close(so);
    close(listener);
  });
}

// A peer that sends many short segments (a small message each) while the
// reader takes nothing: each one is copied into the free room of the
// buffer queued before it, so the receive queue holds a buffer for many of
// them, where one buffer per segment ran the pools dry after some 75 and
// dropped the rest at the link.
TEST(TcpImage, ManyShortSegmentsShareTheBuffersOfTheReceiveQueue) {
  boot([] {
    Peer peer;
    net_socket *listener = nullptr;
    net_socket *so = passive_open(peer, listener);
    ASSERT_NE(so, nullptr);
    const uint32_t free_before = pk_free_buffers();
    constexpr uint32_t kSegs = 300, kBytes = 18;
    Bytes want;
    for (uint32_t i = 0; i < kSegs; i++) {
      const Bytes b = pattern(kBytes, static_cast<uint8_t>(i));
      peer.send_data(b);
      want.insert(want.end(), b.begin(), b.end());
    }
    // 5,400 bytes in some 25 buffers: the stack keeps most of its pools.
    EXPECT_GE(pk_free_buffers(), net::pk_total_count() / 2) << free_before << " free before";
    const auto segs = peer.take();
    ASSERT_FALSE(segs.empty());
    EXPECT_EQ(segs.back().ack, peer.snd_nxt) << "every segment taken";
    EXPECT_TRUE(receive(so) == want) << "the bytes in order";
    close(so);
    close(listener);
  });
}

// Segments that reach the receive queue together are acknowledged as one
// batch: at most every quarter of the receive buffer while the batch runs,
// and all of them once it ends; one that arrives alone still gets its
// acknowledgement at the second segment.
TEST(TcpImage, ABurstOfSegmentsIsAcknowledgedOncePerQuarterBufferAndAtItsEnd) {
  boot([] {
    Peer peer;
    net_socket *listener = nullptr;
    net_socket *so = passive_open(peer, listener);
    ASSERT_NE(so, nullptr);
    const uint32_t start = peer.snd_nxt;
    // More urgent than "netmain": the burst is queued before it runs.
    const zelt_thread_t self = zelt_thread_get_id();
    const int prio = zelt_thread_get_priority(self);
    zelt_thread_set_priority(self, 10);
    constexpr uint32_t kSegs = 8, kMss = 1460;
    for (uint32_t i = 0; i < kSegs; i++) {
      const Bytes b = build(peer.seg(kAck, pattern(kMss, i)));
      net_link_receive(0, b.data(), static_cast<uint32_t>(b.size()));
      peer.snd_nxt += kMss;
    }
    zelt_thread_set_priority(self, static_cast<uint32_t>(prio));
    time_sleep_ms(20);
    std::vector<uint32_t> acks;
    for (const Seg &a : peer.take())
      if (a.data.empty()) acks.push_back(a.ack - start);
    // Before: one every second segment (four). Now: one when a quarter of
    // the default buffer (24,820 bytes) is due, after the fifth segment,
    // and the rest at the batch's end.
    EXPECT_EQ(acks, (std::vector<uint32_t>{5 * kMss, kSegs * kMss}));
    // Alone, the second segment is acknowledged at once.
    peer.send(peer.seg(kAck, pattern(kMss, 20)));
    peer.snd_nxt += kMss;
    peer.send(peer.seg(kAck, pattern(kMss, 21)));
    peer.snd_nxt += kMss;
    const auto segs = peer.take();
    ASSERT_FALSE(segs.empty());
    EXPECT_EQ(segs.back().ack, peer.snd_nxt);
    EXPECT_EQ(receive(so).size(), (kSegs + 2) * kMss);
    close(so);
    close(listener);
  });
}

// Bytes on a SYN wait in the child's reassembly queue: the SYN+ACK
// acknowledges the SYN alone, and the handshake's ACK delivers them (and a
// FIN that came with them) and acknowledges them at once.
TEST(TcpImage, DataOnASynIsDeliveredOnceTheHandshakeCompletes) {
  boot([] {
    link_up();
    net_socket *listener = stream_socket();
    ASSERT_EQ(bind_listen(listener, kPort, 5), 0);
    for (const bool fin : {false, true}) {
      Peer peer;
      peer.port = fin ? 40001 : 40000;
      peer.module_port = kPort;
      const Bytes d = pattern(300, 7);
      Seg syn = peer.seg(kSyn | (fin ? kFin : 0), d);
      syn.opts = mss(1460);
      peer.send(syn);
      peer.snd_nxt += 1 + static_cast<uint32_t>(d.size()) + (fin ? 1 : 0);
      auto segs = peer.take();
      ASSERT_EQ(segs.size(), 1u) << fin;
      EXPECT_EQ(segs[0].flags, kSyn | kAck) << fin;
      EXPECT_EQ(segs[0].ack, syn.seq + 1) << fin;
      EXPECT_EQ(accept(listener), nullptr) << fin;
      peer.rcv_nxt = segs[0].seq + 1;
      peer.send(peer.seg(kAck));
      segs = peer.take();
      ASSERT_FALSE(segs.empty()) << fin;
      EXPECT_EQ(segs.back().ack, peer.snd_nxt) << fin;
      net_socket *so = accept(listener);
      ASSERT_NE(so, nullptr) << fin;
      EXPECT_EQ(receive(so), d) << fin;
      EXPECT_EQ(state(so), fin ? T::kCloseWait : T::kEstablished) << fin;
      close(so);
    }
    close(listener);
  });
}

// Bytes on the SYN+ACK that answers the module's SYN are delivered at once.
TEST(TcpImage, DataOnASynAckIsDelivered) {
  boot([] {
    Peer peer;
    const Bytes d = pattern(200, 4);
    net_socket *so = active_open(peer, mss(1460), d);
    ASSERT_NE(so, nullptr);
    EXPECT_EQ(view(so).rcv_nxt, peer.snd_nxt);
    EXPECT_EQ(receive(so), d);
    close(so);
  });
}

// An urgent pointer beyond the segment marks the socket (error 17, the
// mark) at once; the urgent byte comes out of band with the segment that
// holds it, also when that segment arrives in two fragments and its byte
// lies in the second one's buffer.
TEST(TcpImage, AnUrgentPointerBeyondTheSegmentMarksTheSocketAndTheByteComesOutOfBand) {
  boot([] {
    Peer peer;
    net_socket *listener = nullptr;
    net_socket *so = passive_open_out_of_band(peer, listener);
    ASSERT_NE(so, nullptr);
    const Bytes first = pattern(10, 1), second = pattern(1800, 2);
    Seg a = peer.seg(kAck | kUrg, first);
    a.urp = 1710;
    peer.send(a);
    peer.snd_nxt += 10;
    EXPECT_EQ(error_of(so), 17);
    {
      Locked l;
      EXPECT_EQ(so->oobmark, 1709u);
      EXPECT_EQ(T::sototcpcb(so)->urg_flags, 0);
    }
    Seg b = peer.seg(kAck | kPsh | kUrg, second);
    b.urp = 1700;
    peer.send_fragmented(b, 1000, 99);
    peer.snd_nxt += 1800;
    expect_out_of_band(so, first, second, 1700);
    close(so);
    close(listener);
  });
}

// A segment reassembled from fragments into more bytes than the largest
// packet buffer holds (2,020) is taken as it lies in its chain: in order,
// behind a hole through the reassembly queue, and with its urgent byte in
// a later buffer of the chain. Each is acknowledged whole, so the peer
// never has to send it again.
TEST(TcpImage, SegmentsReassembledBeyondTheLargestBufferAreDelivered) {
  boot([] {
    Peer peer;
    net_socket *listener = nullptr;
    net_socket *so = passive_open_out_of_band(peer, listener);
    ASSERT_NE(so, nullptr);
    const Bytes big = pattern(5000, 5), small = pattern(100, 6), urgent = pattern(4000, 8);
    // In order.
    peer.send_fragmented(peer.seg(kAck | kPsh, big), 1480, 201);
    peer.snd_nxt += 5000;
    auto segs = peer.take();
    ASSERT_FALSE(segs.empty());
    EXPECT_EQ(segs.back().ack, peer.snd_nxt);
    EXPECT_EQ(receive(so), big);
    // Behind a hole of 100 bytes, then the hole.
    Seg late = peer.seg(kAck | kPsh, big);
    late.seq += 100;
    peer.send_fragmented(late, 1480, 202);
    EXPECT_TRUE(receive(so).empty());
    peer.send_data(small);
    peer.snd_nxt += 5000;
    segs = peer.take();
    ASSERT_FALSE(segs.empty());
    EXPECT_EQ(segs.back().ack, peer.snd_nxt);
    Bytes want = small;
    want.insert(want.end(), big.begin(), big.end());
    EXPECT_EQ(receive(so), want);
    // The urgent byte at 3,500 lies in the chain's third buffer.
    Seg u = peer.seg(kAck | kPsh | kUrg, urgent);
    u.urp = 3500;
    peer.send_fragmented(u, 1480, 203);
    peer.snd_nxt += 4000;
    segs = peer.take();
    ASSERT_FALSE(segs.empty());
    EXPECT_EQ(segs.back().ack, peer.snd_nxt);
    expect_out_of_band(so, {}, urgent, 3500);
    close(so);
    close(listener);
  });
}

// Three duplicate acknowledgements: the segment at snd_una goes once more,
// the congestion window drops to one segment and ssthresh to half the
// window; every three further duplicates do the same; the next new
// acknowledgement grows the window from one segment. The window stops at
// 65535 bytes, window scaling or not.
TEST(TcpImage, DuplicateAcksResendFromOneSegmentAndTheWindowStopsAt65535) {
  boot([] {
    Peer peer;
    net_socket *so = active_open(peer, cat({mss(1460), {1, 3, 3, 2}}));
    ASSERT_NE(so, nullptr);
    peer.send(peer.seg(kAck));  // the scaled window, so the duplicates repeat it
    {
      Locked l;
      T::sototcpcb(so)->snd_cwnd = 8 * 1460;
    }
    ASSERT_EQ(send(so, pattern(8 * 1460, 6)), 8u * 1460);
    time_sleep_ms(20);
    ASSERT_EQ(peer.take().size(), 8u);
    const uint32_t una = view(so).snd_una;
    const auto dupack = [&] { peer.send(peer.seg(kAck)); };
    for (int round = 0; round < 2; ++round) {
      dupack();
      dupack();
      EXPECT_TRUE(peer.take().empty()) << round;
      dupack();
      const auto resent = peer.take();
      ASSERT_EQ(resent.size(), 1u) << round;
      EXPECT_EQ(resent[0].seq, una) << round;
      EXPECT_EQ(resent[0].data.size(), 1460u) << round;
      Locked l;
      EXPECT_EQ(T::sototcpcb(so)->snd_cwnd, 1460u) << round;
      EXPECT_EQ(T::sototcpcb(so)->snd_ssthresh, (round == 0 ? 4u : 2u) * 1460) << round;
    }
    peer.rcv_nxt = una + 8 * 1460;
    peer.send(peer.seg(kAck));
    {
      Locked l;
      EXPECT_EQ(T::sototcpcb(so)->snd_cwnd, 2u * 1460);
      T::sototcpcb(so)->snd_cwnd = 65535 - 10;
    }
    ASSERT_EQ(send(so, pattern(1460, 8)), 1460u);
    time_sleep_ms(20);
    peer.absorb(peer.take(), nullptr);
    peer.send(peer.seg(kAck));
    {
      Locked l;
      EXPECT_EQ(T::sototcpcb(so)->snd_cwnd, 65535u);
    }
    close(so);
  });
}

// A receive window wider than the out-of-order queue's bound (a quarter
// of the packet buffers, 19): the queue fills, later segments are dropped,
// and the segment that fills the hole is still taken and delivers the
// queue behind it.
TEST(TcpImage, AFullOutOfOrderQueueStillTakesTheSegmentFillingItsHole) {
  boot([] {
    Peer peer;
    net_socket *listener = nullptr;
    net_socket *so = passive_open(peer, listener);
    ASSERT_NE(so, nullptr);
    {
      Locked l;
      net::sb_reserve(&so->rcv, 49640);
    }
    const uint32_t start = peer.snd_nxt;
    Bytes all;
    for (int i = 0; i <= 25; ++i) {
      const Bytes b = pattern(1460, static_cast<uint8_t>(i + 1));
      all.insert(all.end(), b.begin(), b.end());
      if (i == 0) continue;
      Seg sg = peer.seg(kAck, b);
      sg.seq = start + 1460u * static_cast<uint32_t>(i);
      peer.send(sg);
    }
    peer.take();
    EXPECT_TRUE(receive(so).empty());
    EXPECT_EQ(tcb(so)->reass_count, 19);
    peer.send_data(Bytes(all.begin(), all.begin() + 1460), kAck);
    peer.take();
    EXPECT_EQ(receive(so), Bytes(all.begin(), all.begin() + 1460 * 20));
    EXPECT_EQ(tcb(so)->reass_count, 0);
    close(so);
    close(listener);
  });
}

// Blind injection: only a RST exactly at rcv_nxt resets; a RST elsewhere
// in the window and any SYN get a challenge ACK; an acknowledgement far
// older than the window is answered and its data not taken.
TEST(TcpImage, BlindResetsSynsAndOldAcksGetChallengeAcksOrNothing) {
  boot([] {
    Peer peer;
    net_socket *listener = nullptr;
    net_socket *so = passive_open(peer, listener);
    ASSERT_NE(so, nullptr);
    struct Case {
      const char *what;
      uint8_t flags;
      int32_t seq_off;   // from the peer's snd_nxt
      int32_t ack_off;   // from the module's snd_nxt
      size_t data;
      bool expect_ack;   // a challenge ACK (or ACK) comes back
    };
    const Case cases[] = {
        {"RST in the window off rcv_nxt", kRst, 100, 0, 0, true},
        {"RST outside the window", kRst, 1 << 30, 0, 0, false},
        {"SYN in the window", kSyn, 10, 0, 0, true},
        {"SYN at rcv_nxt", kSyn, 0, 0, 0, true},
        {"old acknowledgement with data", kAck | kPsh, 0, -(1 << 30), 100, true},
        {"acknowledgement from the future with data", kAck | kPsh, 0, 1 << 20, 100, true},
    };
    for (const Case &c : cases) {
      const uint32_t before = counter("challenge_acks");
      Seg s = peer.seg(c.flags, pattern(c.data));
      s.seq += static_cast<uint32_t>(c.seq_off);
      s.ack = view(so).snd_max + static_cast<uint32_t>(c.ack_off);
      peer.send(s);
      const auto segs = peer.take();
      EXPECT_EQ(!segs.empty(), c.expect_ack) << c.what;
      for (const Seg &r : segs) {
        EXPECT_EQ(r.flags & (kRst | kSyn), 0) << c.what;
        EXPECT_EQ(r.ack, peer.snd_nxt) << c.what;
      }
      if (c.flags & (kRst | kSyn)) {
        EXPECT_EQ(counter("challenge_acks"), before + (c.expect_ack ? 1 : 0)) << c.what;
      }
      EXPECT_EQ(state(so), T::kEstablished) << c.what;
      EXPECT_TRUE(receive(so).empty()) << c.what;
    }
    // The connection still carries data byte for byte.
    const Bytes d = pattern(2000, 5);
    peer.send_data(Bytes(d.begin(), d.begin() + 1000));
    peer.send_data(Bytes(d.begin() + 1000, d.end()));
    EXPECT_EQ(receive(so), d);
    // A RST at rcv_nxt resets: error 8, the control block gone.
    peer.send(peer.seg(kRst));
    EXPECT_EQ(error_of(so), 8);
    EXPECT_EQ(tcb(so), nullptr);
    close(so);
    close(listener);
  });
}

// Garbage from the peer: each segment is dropped or handled and counted,
// and the connection goes on byte for byte.
TEST(TcpImage, MalformedSegmentsAreDroppedOrHandledAndCounted) {
  boot([] {
    Peer peer;
    net_socket *listener = nullptr;
    net_socket *so = passive_open(peer, listener);
    ASSERT_NE(so, nullptr);
    struct Case {
      const char *what;
      Bytes opts;
      int raw_off;
      bool bad_sum;
      const char *counter;
      bool taken;  // the data bytes are delivered
    };
    const Bytes sack_far = {1, 1, 5, 10, 0x7F, 0, 0, 0, 0x7F, 0, 0, 9};
    const Case cases[] = {
        {"bad checksum", {}, -1, true, "rcv_bad_checksum", false},
        {"data offset 4", {}, 4, false, "rcv_bad_offset", false},
        {"data offset 15 past the segment", {}, 15, false, "rcv_bad_offset", false},
        {"option past the offset", {1, 1, 8, 10, 0, 0, 0, 0}, -1, false, "bad_options", true},
        {"option length 0", {1, 9, 0, 0}, -1, false, "bad_options", true},
        {"option length 1", {1, 1, 9, 1}, -1, false, "bad_options", true},
        {"MSS length 3", {2, 3, 5, 0}, -1, false, "bad_options", true},
        {"SACK blocks outside the window", sack_far, -1, false, "rcv_packets", true},
    };
    Bytes want;
    for (const Case &c : cases) {
      const uint32_t before = counter(c.counter);
      // 20 + 30 bytes: shorter than the 60 that data offset 15 claims.
      const Bytes d = pattern(c.raw_off == 15 ? 30 : 100, static_cast<uint8_t>(want.size()));
      Seg seg = peer.seg(kAck | kPsh, d);
      seg.opts = c.opts;
      int raw_off = c.raw_off;
      peer.send(seg, raw_off, c.bad_sum);
      EXPECT_EQ(counter(c.counter), before + 1) << c.what;
      const Bytes got = receive(so);
      if (c.taken) {
        EXPECT_EQ(got, d) << c.what;
        peer.snd_nxt += 100;
        want.insert(want.end(), d.begin(), d.end());
      } else {
        EXPECT_TRUE(got.empty()) << c.what;
      }
      EXPECT_EQ(state(so), T::kEstablished) << c.what;
    }
    // An urgent pointer far past the data is ignored; the bytes stay in line.
    Seg urg = peer.seg(kAck | kPsh | kUrg, pattern(10, 3));
    urg.urp = 16385;
    peer.send(urg);
    peer.snd_nxt += 10;
    EXPECT_EQ(receive(so), pattern(10, 3));
    EXPECT_EQ(state(so), T::kEstablished);
    close(so);
    close(listener);
  });
}

// Options of a SYN out of range: MSS 0 counts as 64, window scale 200 as 14.
TEST(TcpImage, SynOptionsOutOfRangeAreClamped) {
  boot([] {
    Peer peer;
    net_socket *listener = nullptr;
    net_socket *so = passive_open(peer, listener, cat({mss(0), {3, 3, 200, 1}}));
    ASSERT_NE(so, nullptr);
    {
      Locked l;
      EXPECT_EQ(T::sototcpcb(so)->maxseg, 64);
      EXPECT_EQ(T::sototcpcb(so)->snd_scale, 14);
    }
    // Segments of 64 bytes, never one-byte ones.
    peer.send(peer.seg(kAck));
    EXPECT_EQ(send(so, pattern(200)), 200u);
    time_sleep_ms(20);
    for (const Seg &s : peer.take()) EXPECT_LE(s.data.size(), 64u);
    close(so);
    close(listener);
  });
}

// With timestamps agreed, a full segment is the segment size less the
// option's 12 bytes once, so it fills the 1500-byte MTU exactly.
TEST(TcpImage, TimestampedSegmentsFillTheMtu) {
  boot([] {
    link_up();
    Peer peer;
    net_socket *so = stream_socket();
    ASSERT_NE(so, nullptr);
    {
      Locked l;
      so->options |= net::SO_TIMESTAMP;
    }
    ASSERT_EQ(connect(so, kPeer, peer.port), 0);
    time_sleep_ms(20);
    auto segs = peer.take();
    ASSERT_EQ(segs.size(), 1u);
    ASSERT_TRUE(segs[0].has(kSyn));
    peer.module_port = segs[0].sport;
    peer.rcv_nxt = segs[0].seq + 1;
    Seg sa = peer.seg(kSyn | kAck);
    sa.opts = cat({mss(1460), {1, 1, 8, 10, 0, 0, 0, 7}, Bytes(4, 0)});
    peer.send(sa);
    ++peer.snd_nxt;
    peer.take();
    ASSERT_EQ(state(so), T::kEstablished);
    EXPECT_EQ(send(so, pattern(3000)), 3000u);
    time_sleep_ms(20);
    segs = peer.take();
    ASSERT_EQ(segs.size(), 2u);
    for (const Seg &s : segs) {
      EXPECT_EQ(s.data.size(), 1448u);
      EXPECT_EQ(20 + 20 + s.opts.size() + s.data.size(), 1500u);
    }
    close(so);
  });
}

// A segment the link refuses is sent again when the retransmission timer
// runs out, not hours later at the next timer the tick task knew of.
TEST(TcpImage, ASegmentTheLinkRefusedIsRetransmittedOnTime) {
  boot([] {
    Peer peer;
    net_socket *so = active_open(peer);
    ASSERT_NE(so, nullptr);
    // Long enough for the tick task to plan no wake before the keep-alive.
    time_sleep_ms(10000);
    ipstack_fixture::g_refuse_sends = 1;
    ASSERT_EQ(send(so, pattern(100)), 100u);
    time_sleep_ms(3000);
    const auto segs = peer.take();
    ASSERT_FALSE(segs.empty());
    EXPECT_EQ(segs[0].data, pattern(100));
    close(so);
  });
}

// Timers started after a long idle count from when they start: the tick
// task's first pass after the idle must not charge them the idle time.
// Sent data is resent only once its time-out (at least 1 s) has run, and a
// delayed acknowledgement waits its 200 ms.
TEST(TcpImage, TimersStartedAfterALongIdleRunTheirFullTime) {
  boot([] {
    Peer peer;
    net_socket *so = active_open(peer);
    ASSERT_NE(so, nullptr);
    time_sleep_ms(10000);
    const uint32_t timeouts = counter("rexmt_timeouts");
    ASSERT_EQ(send(so, pattern(100)), 100u);
    const uint32_t rto_ms = static_cast<uint32_t>(tcb(so)->rto * 1000 / T::kTicksPerS);
    ASSERT_GE(rto_ms, 1000u);
    time_sleep_ms(rto_ms - 100);
    auto segs = peer.take();
    ASSERT_EQ(segs.size(), 1u) << "resent before its time-out of " << rto_ms << " ms";
    EXPECT_EQ(segs[0].data, pattern(100));
    EXPECT_EQ(counter("rexmt_timeouts"), timeouts);
    time_sleep_ms(300);
    segs = peer.take();
    ASSERT_FALSE(segs.empty()) << "never resent";
    EXPECT_EQ(segs[0].data, pattern(100));
    EXPECT_EQ(counter("rexmt_timeouts"), timeouts + 1);
    peer.rcv_nxt = segs[0].seq + 100;
    peer.send(peer.seg(kAck));

    time_sleep_ms(10000);
    peer.take();
    peer.send_data(pattern(10), kAck);
    time_sleep_ms(100);
    EXPECT_TRUE(peer.take().empty()) << "delayed acknowledgement sent at once";
    time_sleep_ms(300);
    segs = peer.take();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].ack, peer.snd_nxt);
    close(so);
  });
}

// The connection is gone with `error`; the owner then closes the socket.
void expect_dropped(net_socket *so, int32_t error) {
  EXPECT_EQ(tcb(so), nullptr);
  EXPECT_EQ(error_of(so), error);
  close(so);
}

size_t count_flags(const std::vector<Seg> &segs, uint8_t flags) {
  size_t n = 0;
  for (const Seg &s : segs) n += (s.flags & flags) == flags;
  return n;
}

// A SYN nobody answers goes again after 3, 6 and 12 s; the attempt ends at
// 75 s with error 2.
TEST(TcpImage, UnansweredSynBacksOffAndGivesUpAt75Seconds) {
  boot([] {
    link_up();
    Peer peer;
    net_socket *so = stream_socket();
    ASSERT_EQ(connect(so, kPeer, peer.port), 0);
    const struct {
      uint32_t at_ms;
      size_t syns;
    } steps[] = {{2900, 1}, {3200, 2}, {8900, 2}, {9200, 3}, {20900, 3}, {21200, 4}};
    uint32_t now = 0;
    for (const auto &st : steps) {
      time_sleep_ms(st.at_ms - now);
      now = st.at_ms;
      EXPECT_EQ(count_flags(sent_since(0), kSyn), st.syns) << st.at_ms;
    }
    time_sleep_ms(74000 - now);
    EXPECT_EQ(state(so), T::kSynSent);
    time_sleep_ms(2000);
    expect_dropped(so, 2);
  });
}

// Keep-alive: the first probe after 2 h of silence, the drop with error 2
// ten minutes later (at the probe interval that follows) when no probe is
// answered.
TEST(TcpImage, KeepAliveProbesAfterTwoHoursAndDropsTenMinutesLater) {
  boot([] {
    Peer peer;
    net_socket *so = active_open(peer);
    ASSERT_NE(so, nullptr);
    {
      Locked l;
      so->options |= net::SO_KEEPALIVE;
    }
    time_sleep_ms(2 * 3600 * 1000 - 2000);
    EXPECT_TRUE(peer.take().empty());
    time_sleep_ms(3000);
    auto probes = peer.take();
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].seq, view(so).snd_una - 1);  // one byte the peer already has
    EXPECT_EQ(probes[0].data.size(), 1u);
    time_sleep_ms(9 * 60 * 1000);
    EXPECT_EQ(state(so), T::kEstablished);
    EXPECT_EQ(peer.take().size(), 7u);  // a probe every 75 s
    time_sleep_ms(3 * 60 * 1000);
    expect_dropped(so, 2);
  });
}

// Retransmission: the 13th time-out drops the connection; with the
// minimum and maximum time-out at 60 s the seventh waits 64 x 60 s.
TEST(TcpImage, RetransmissionBacksOffToTheLimitAndDrops) {
  boot([] {
    Peer peer;
    net_socket *so = active_open(peer);
    ASSERT_NE(so, nullptr);
    int32_t sixty = 60;
    {
      Locked l;
      EXPECT_EQ(T::tcp_ctloutput(so, 1, 0x2015, &sixty), 0);
      EXPECT_EQ(T::tcp_ctloutput(so, 1, 0x2014, &sixty), 0);
    }
    ASSERT_EQ(send(so, pattern(100)), 100u);
    uint32_t last_rto = 0;
    for (int i = 1; i <= 7; ++i) {
      // Past the time-out in force: one more retransmission.
      time_sleep_ms(last_rto ? last_rto + 1000 : 61000);
      Locked l;
      const T::tcpcb *tp = T::sototcpcb(so);
      ASSERT_NE(tp, nullptr);
      EXPECT_EQ(tp->rxt_count, i);
      last_rto = static_cast<uint32_t>(tp->rto * 1000 / T::kTicksPerS);
    }
    EXPECT_EQ(last_rto, 64u * 60u * 1000u);
    for (int i = 8; i <= 13 && tcb(so); ++i) time_sleep_ms(64u * 60u * 1000u + 1000);
    EXPECT_EQ(tcb(so), nullptr);
    EXPECT_EQ(error_of(so), 2);
    EXPECT_GE(count_flags(sent_since(0), kAck | kPsh), 13u);
    close(so);
  });
}

// Closing with linger on and a linger time of 0 resets the connection.
TEST(TcpImage, LingerZeroCloseSendsReset) {
  boot([] {
    Peer peer;
    net_socket *so = active_open(peer);
    ASSERT_NE(so, nullptr);
    {
      Locked l;
      so->options |= net::SO_LINGER;
      so->linger = 0;
    }
    close(so);
    const auto segs = peer.take();
    ASSERT_FALSE(segs.empty());
    EXPECT_TRUE(segs.back().has(kRst));
  });
}

// TIME_WAIT: held for 2 x MSL (4 s); a retransmitted FIN is acknowledged
// and starts it over.
TEST(TcpImage, TimeWaitLastsFourSecondsAndRestartsOnARetransmittedFin) {
  boot([] {
    Peer peer;
    net_socket *so = active_open(peer);
    ASSERT_NE(so, nullptr);
    close(so);
    auto segs = peer.take();
    ASSERT_FALSE(segs.empty());
    EXPECT_TRUE(segs.back().has(kFin));
    peer.rcv_nxt = segs.back().seq + 1;
    peer.send_data({}, kAck | kFin);
    tcp_conn_info c[4];
    auto conn_state = [&] { return tcp_conn_list(c, 4) ? c[0].state : 0; };
    EXPECT_EQ(conn_state(), static_cast<uint32_t>(T::kTimeWait));
    time_sleep_ms(3000);
    EXPECT_EQ(conn_state(), static_cast<uint32_t>(T::kTimeWait));
    peer.take();
    Seg fin = peer.seg(kAck | kFin);
    fin.seq -= 1;
    peer.send(fin);
    segs = peer.take();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].ack, peer.snd_nxt);
    time_sleep_ms(3000);
    EXPECT_EQ(conn_state(), static_cast<uint32_t>(T::kTimeWait));
    time_sleep_ms(1500);
    EXPECT_EQ(tcp_conn_list(c, 4), 0);
  });
}

// A closed window: probes go out with back-off and, while each is
// answered, the connection is held past six of them; once the window
// opens the data completes. A peer that answers no probe is dropped after
// six.
// The tick task, woken a few milliseconds before a slow timer is due,
// waits a kernel tick for it: a wait under half a tick is none to the
// kernel, and the task spun with the clock standing still.
TEST(TcpImage, TheTickTaskWokenJustBeforeASlowTimerWaitsForItInsteadOfSpinning) {
  boot([] {
    Peer peer;
    net_socket *so = active_open(peer);
    ASSERT_NE(so, nullptr);
    {
      Locked l;
      T::tcp_arm(T::sototcpcb(so), T::kTimerKeep, 2);  // due within a second
    }
    // A wake-up every millisecond until past it: one of them falls in the
    // last milliseconds before it.
    const uint64_t t0 = timetick_get();
    for (int i = 0; i < 1500; i++) {
      time_sleep_ms(1);
      Locked l;
      T::tcp_tick_kick();
    }
    EXPECT_GE(timetick_get() - t0, 1500ull * HW_COUNTER_TICKS_PER_MS);
    {
      Locked l;
      EXPECT_GT(T::sototcpcb(so)->timer[T::kTimerKeep], 2u) << "it ran out and was set to the idle time";
    }
    close(so);
  });
}

TEST(TcpImage, ZeroWindowIsProbedAndHeldWhileProbesAreAnswered) {
  boot([] {
    Peer peer;
    peer.win = 0;
    net_socket *so = active_open(peer);
    ASSERT_NE(so, nullptr);
    const Bytes data = pattern(1000);
    ASSERT_EQ(send(so, data), 1000u);
    Bytes got;
    size_t probes = 0;
    for (int i = 0; i < 400 && probes < 10; ++i) {
      time_sleep_ms(1000);
      for (const Seg &s : peer.take()) {
        if (s.data.empty()) continue;
        EXPECT_EQ(s.seq, peer.rcv_nxt);
        ++probes;
        peer.send(peer.seg(kAck));  // still closed
      }
    }
    EXPECT_EQ(probes, 10u);
    EXPECT_EQ(state(so), T::kEstablished);
    peer.win = 65535;
    peer.send(peer.seg(kAck));
    time_sleep_ms(50);
    peer.absorb(peer.take(), &got);
    EXPECT_EQ(got, data);

    // Now a peer whose window closes with the acknowledgement and that
    // answers no probe.
    ASSERT_EQ(send(so, data), 1000u);
    time_sleep_ms(50);
    const auto more = peer.take();
    peer.absorb(more, &got);
    peer.win = 0;
    peer.send(peer.seg(kAck));
    ASSERT_EQ(send(so, data), 1000u);
    time_sleep_ms(20 * 60 * 1000);
    expect_dropped(so, 2);
  });
}

// A socket closed while the peer's window is shut lives on for its bytes
// while the pools have room: probed, and delivered with its FIN once the
// window opens. While the buffers that hold a segment are at most half
// free it gives them back: reset at the close, or at its next persist
// time-out when the shortage comes later.
TEST(TcpImage, AClosedSocketOnAShutWindowKeepsItsBytesUntilThePoolsAreShort) {
  boot([] {
    // The pools' large buffers, all but `spare` of them held.
    std::vector<pkt_buf *> held;
    const auto hold_all_but = [&](uint32_t spare) {
      pk_pool_figures f{};
      pk_pool_figures_get(pk_pool_count() - 1, &f);
      while (f.free > spare) {
        held.push_back(pk_alloc(f.size, 1));
        pk_pool_figures_get(pk_pool_count() - 1, &f);
      }
    };
    const Bytes data = pattern(1000);
    for (int round = 0; round < 3; ++round) {
      Peer peer;
      peer.port = static_cast<uint16_t>(41000 + round);
      peer.win = 0;
      net_socket *so = active_open(peer);
      ASSERT_NE(so, nullptr);
      ASSERT_EQ(send(so, data), 1000u);
      const uint32_t drops = counter("orphan_drops");
      if (round == 1) hold_all_but(8);  // short before the close
      EXPECT_EQ(net::sock_close(so), 0) << round;
      if (round == 2) hold_all_but(8);  // short only after it
      Bytes got;
      bool reset = false, fin = false;
      for (int i = 0; i < 20 && !reset && !fin; ++i) {
        time_sleep_ms(1000);
        const auto segs = peer.take();
        for (const Seg &sg : segs) {
          reset = reset || sg.has(kRst);
          fin = fin || sg.has(kFin);
        }
        if (peer.win) peer.absorb(segs, &got);  // a shut window takes no probe byte
        if (round == 0 && i == 3) peer.win = 65535;  // the peer reads again
        peer.send(peer.seg(kAck));
      }
      EXPECT_EQ(reset, round != 0) << round;
      EXPECT_EQ(counter("orphan_drops"), drops + (round != 0 ? 1 : 0)) << round;
      if (round == 0) {
        EXPECT_EQ(got, data);
        EXPECT_TRUE(fin);
      }
      for (pkt_buf *p : held) pk_free(p);
      held.clear();
    }
  });
}

// The default send buffer (35,040 bytes) filled by the socket call's
// 1460-byte pieces: each piece tops up the buffer's last packet, so the
// bytes wait in 18 full large buffers, not one per piece (24 of the 32,
// which would leave too few for the segments and what the peer sends), and
// reach the peer unchanged once its window opens.
TEST(TcpImage, AFullDefaultSendBufferPacksItsPackets) {
  boot([] {
    Peer peer;
    peer.win = 0;
    net_socket *so = active_open(peer);
    ASSERT_NE(so, nullptr);
    const Bytes data = pattern(40000, 3);
    EXPECT_EQ(net::sock_sendto(so, data.data(), static_cast<int32_t>(data.size()), net::MSG_DONTWAIT, nullptr, 0),
              35040);
    {
      Locked l;
      EXPECT_EQ(so->snd.hiwat, 35040u);
      EXPECT_EQ(so->snd.cc, 35040u);
      uint32_t packets = 0;
      for (const net::mbuf *m = so->snd.mb; m; m = m->chain_next) ++packets;
      EXPECT_EQ(packets, 18u);
    }
    peer.win = 65535;
    peer.send(peer.seg(kAck));
    Bytes got;
    for (int i = 0; i < 200 && got.size() < 35040; ++i) {
      time_sleep_ms(20);
      if (peer.absorb(peer.take(), &got)) peer.send(peer.seg(kAck));
    }
    EXPECT_TRUE(got == Bytes(data.begin(), data.begin() + 35040)) << got.size();
    close(so);
  });
}

// A send buffer larger than the largest buffers can back: the socket call
// fills it in 8 KiB writes, as an application does, and must leave buffers
// for the segments that carry its data, or nothing ever goes out.
TEST(TcpImage, ASendBufferBeyondThePoolsStillDrains) {
  boot([] {
    Peer peer;
    net_socket *so = active_open(peer);
    ASSERT_NE(so, nullptr);
    {
      Locked l;
      net::sb_reserve(&so->snd, 98304);
    }
    const Bytes data = pattern(300000);
    Bytes got;
    size_t queued = 0;
    for (int round = 0; round < 400 && got.size() < data.size(); ++round) {
      for (int32_t taken = 1; taken > 0 && queued < data.size();) {
        const int32_t want = static_cast<int32_t>(std::min<size_t>(8192, data.size() - queued));
        int32_t left = want;
        {
          Locked l;
          net::so_send(so, nullptr, data.data() + queued, &left, net::MSG_DONTWAIT);
        }
        taken = want - left;
        queued += static_cast<size_t>(taken);
      }
      time_sleep_ms(20);
      const auto segs = peer.take();
      if (peer.absorb(segs, &got)) peer.send(peer.seg(kAck));
    }
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    close(so);
  });
}

// A sender as fast as the link: each round it writes all the offered
// window allows into the link at once, then the application reads
// everything. It goes back to the first unacknowledged byte on three
// duplicate acknowledgements or after eight rounds without one (its
// retransmission timeout). Arriving segments keep the packet buffer they
// came in, so a window wider than the free buffers can hold loses segments
// at the link and costs resends.
struct BulkResult {
  Bytes got;
  uint32_t resent_segments = 0, link_drops = 0, widest_window = 0;
};
BulkResult bulk_receive(uint32_t rcv_buffer, size_t bytes) {
  BulkResult r;
  Peer peer;
  net_socket *listener = nullptr;
  net_socket *so = passive_open(peer, listener);
  EXPECT_NE(so, nullptr);
  if (!so) return r;
  {
    Locked l;
    net::sb_reserve(&so->rcv, rcv_buffer);
  }
  const Bytes data = pattern(bytes, 5);
  const uint32_t start = peer.snd_nxt, end = start + static_cast<uint32_t>(bytes);
  uint32_t una = start, next = start, highest = start, wnd = T::kRcvBufDefault;
  int idle_rounds = 0, dupacks = 0;
  const uint32_t drops_before = net_link_rx_drops();
  for (int round = 0; round < 400 && una != end; ++round) {
    if (dupacks >= 3 || idle_rounds >= 8) {
      next = una;
      dupacks = idle_rounds = 0;
    }
    while (next != end && next - una < wnd) {
      const uint32_t len = std::min({1460u, end - next, wnd - (next - una)});
      if (len < 1460 && next + len != end) break;  // no silly segments
      Seg sg = peer.seg(kAck, Bytes(data.begin() + (next - start), data.begin() + (next - start + len)));
      sg.seq = next;
      const Bytes wire = build(sg);
      net_link_receive(0, wire.data(), static_cast<uint32_t>(wire.size()));
      if (next - start < highest - start) ++r.resent_segments;
      next += len;
      if (next - start > highest - start) highest = next;
    }
    time_sleep_ms(20);
    const Bytes in = receive(so);
    r.got.insert(r.got.end(), in.begin(), in.end());
    time_sleep_ms(20);
    ++idle_rounds;
    for (const Seg &s : peer.take()) {
      if (s.ack - start > una - start && s.ack - start <= bytes) {
        una = s.ack;
        idle_rounds = dupacks = 0;
      } else if (s.ack == una && una != highest) {
        ++dupacks;
      }
      wnd = s.win;
      r.widest_window = std::max<uint32_t>(r.widest_window, s.win);
    }
  }
  r.link_drops = net_link_rx_drops() - drops_before;
  close(so);
  close(listener);
  return r;
}

// 32 buffers of 2020 bytes hold whole segments and a quarter of them stays
// free: a wide buffer is offered 24 segments, a default one all of itself.
struct WindowCase {
  uint32_t rcv_buffer, widest_window;
};
void PrintTo(const WindowCase &c, std::ostream *os) { *os << c.rcv_buffer << " bytes"; }
class TcpReceiveWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(TcpReceiveWindow, OffersNoMoreThanFreePacketBuffersHold) {
  const WindowCase c = GetParam();
  boot([&] {
    const size_t bytes = 300000;
    const BulkResult r = bulk_receive(c.rcv_buffer, bytes);
    EXPECT_EQ(r.got.size(), bytes);
    EXPECT_TRUE(r.got == pattern(bytes, 5));
    EXPECT_EQ(r.link_drops, 0u);
    EXPECT_EQ(r.resent_segments, 0u);
    EXPECT_EQ(r.widest_window, c.widest_window);
  });
}

INSTANTIATE_TEST_SUITE_P(TcpImage, TcpReceiveWindow,
                         ::testing::Values(WindowCase{T::kRcvBufDefault, T::kRcvBufDefault},
                                           WindowCase{49640, 24 * 1460}),
                         [](const ::testing::TestParamInfo<WindowCase> &i) {
                           return "Buffer" + std::to_string(i.param.rcv_buffer);
                         });

}  // namespace
