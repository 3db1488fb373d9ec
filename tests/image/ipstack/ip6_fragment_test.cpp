// IPv6 reassembly and fragmentation on packet chains (IPv6 input and output
// call them once they exist): a datagram split by the fragmenter and
// reassembled in another order comes back byte for byte; overlaps, a fifth
// datagram and the time-out drop what they must, and every buffer returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ipstack_fixture.h"
#include "ipstack_internal.h"

namespace {

using namespace ipstack_fixture;

Bytes ip6_datagram(size_t payload, uint8_t id_seed) {
  Bytes b(40 + payload);
  b[0] = 0x60;
  b[4] = static_cast<uint8_t>(payload >> 8);
  b[5] = static_cast<uint8_t>(payload);
  b[6] = 17;
  b[7] = 64;
  b[8] = 0x20;
  b[9] = 0x01;
  b[23] = 1;
  b[24] = 0x20;
  b[25] = 0x01;
  b[39] = 2;
  for (size_t i = 0; i < payload; ++i) b[40 + i] = static_cast<uint8_t>(i * 13 + id_seed);
  return b;
}

// The bytes as a chain of two buffers split at `at` (odd on purpose).
pkt_buf *chain(const Bytes &b, size_t at) {
  at = std::min(at, b.size() - 1);
  pkt_buf *a = pk_alloc(static_cast<uint32_t>(at), 1);
  pkt_buf *c = pk_alloc(static_cast<uint32_t>(b.size() - at), 1);
  EXPECT_TRUE(a && c);
  std::memcpy(a->data, b.data(), at);
  std::memcpy(c->data, b.data() + at, b.size() - at);
  a->len = static_cast<uint32_t>(at);
  c->len = static_cast<uint32_t>(b.size() - at);
  a->chain_next = c;
  c->chain_prev = a;
  a->total_len = static_cast<uint32_t>(b.size());
  a->net = net_if_at(0);
  return a;
}

Bytes flat(const pkt_buf *p) {
  Bytes b(p->total_len);
  pk_copy_out(p, 0, b.data(), p->total_len);
  return b;
}

std::vector<Bytes> fragment(const Bytes &d) {
  std::vector<Bytes> out;
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  EXPECT_EQ(net::ip6_fragment(chain(d, d.size() / 2 | 1), [&](pkt_buf *f) {
              out.push_back(flat(f));
              pk_free(f);
            }),
            0);
  net_res_unlock(NET_RES_NET);
  return out;
}

int feed(const Bytes &f, pkt_buf **done) {
  pkt_buf *p = chain(f, 45);
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  const int rc = net::ip6_reasm_input(&p, 40);
  net_res_unlock(NET_RES_NET);
  *done = p;
  return rc;
}

TEST(Ip6Fragment, SplitAndReassembledInAnotherOrderIsTheSameDatagram) {
  boot([] {
    const Bytes d = ip6_datagram(3000, 1);
    const std::vector<Bytes> frags = fragment(d);
    ASSERT_EQ(frags.size(), 3u);
    for (size_t i = 0; i < frags.size(); ++i) {
      EXPECT_LE(frags[i].size(), 1500u);
      EXPECT_EQ(frags[i][6], 44);  // a fragment header follows
      EXPECT_EQ(frags[i][40], 17);  // naming the original next header
      if (i + 1 < frags.size()) {
        EXPECT_EQ((frags[i].size() - 48) % 8, 0u);
      }
    }
    pkt_buf *done = nullptr;
    EXPECT_EQ(feed(frags[2], &done), 0);
    EXPECT_EQ(feed(frags[0], &done), 0);
    EXPECT_EQ(feed(frags[0], &done), 0);  // a duplicate changes nothing
    EXPECT_EQ(done, nullptr);
    EXPECT_EQ(feed(frags[1], &done), 0);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(flat(done), d);
    pk_free(done);
    EXPECT_EQ(net_if_at(0)->ip6_mib[ip6ReasmOKs], 1u);
    EXPECT_EQ(pk_free_bytes(-1), 82048);
  });
}

TEST(Ip6Fragment, OverlapsAFifthDatagramAndTheTimeOutDrop) {
  boot([] {
    const std::vector<Bytes> a = fragment(ip6_datagram(3000, 1));
    pkt_buf *done = nullptr;
    // An overlap that is not a duplicate drops the whole datagram.
    ASSERT_EQ(feed(a[0], &done), 0);
    Bytes shifted = a[1];
    shifted[43] = static_cast<uint8_t>(shifted[43] - 8);  // 8 bytes earlier
    EXPECT_EQ(feed(shifted, &done), -41);
    EXPECT_FALSE(net::ip6_reasm_pending());
    // Four datagrams in reassembly; the fifth is dropped.
    for (uint8_t i = 0; i < 4; ++i) {
      Bytes f = fragment(ip6_datagram(3000, i))[0];
      f[47] = i;  // its own identification
      EXPECT_EQ(feed(f, &done), 0);
    }
    Bytes fifth = a[0];
    fifth[47] = 9;
    EXPECT_EQ(feed(fifth, &done), -22);
    // Half a second later the fragment tick has dropped them all.
    time_sleep_ms(700);
    EXPECT_FALSE(net::ip6_reasm_pending());
    EXPECT_EQ(pk_free_bytes(-1), 82048);
  });
}

}  // namespace
