// Memory buffers and socket buffers in the booted stack: allocation by
// type, copies that share aligned unshared packets and copy the rest,
// trimming, stream appends that coalesce, datagram records, and every
// record and packet buffer back once all is freed.
#include <gtest/gtest.h>

#include <cstring>

#include "ipstack_fixture.h"
#include "ipstack_internal.h"
#include "net_socket.h"

namespace {

using namespace ipstack_fixture;
using namespace net;

uint32_t in_use() {
  mbuf_figures f;
  mbuf_figures_get(&f);
  return f.in_use;
}

TEST(SockMbuf, CopiesShareAlignedUnsharedPacketsAndCopyTheRest) {
  boot([] {
    const int free_before = pk_free_bytes(-1);
    const uint32_t used_before = in_use();
    mbuf *bare = m_getnbuf(MT_SONAME, 0);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->pkt, nullptr);
    m_free(bare);

    mbuf *m = m_getnbuf(MT_DATA, 400);
    ASSERT_NE(m, nullptr);
    for (int i = 0; i < 400; ++i) m->data[i] = static_cast<uint8_t>(i);
    m->len = 400;
    mbuf_figures f0;
    mbuf_figures_get(&f0);
    mbuf *shared = m_copy(m, 8, 100);  // aligned: shares the packet
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->pkt, m->pkt);
    EXPECT_EQ(m->pkt->refs, 2);
    mbuf *copied = m_copy(m, 9, 50);  // odd start (and now shared): a copy
    ASSERT_NE(copied, nullptr);
    EXPECT_NE(copied->pkt, m->pkt);
    EXPECT_EQ(copied->data[0], 9);
    mbuf_figures f1;
    mbuf_figures_get(&f1);
    EXPECT_EQ(f1.clones - f0.clones, 1u);
    EXPECT_EQ(f1.copies - f0.copies, 1u);
    EXPECT_EQ(dtom(copied->data + 3), copied);
    m_trim(copied, 10);
    EXPECT_EQ(copied->len, 40u);
    EXPECT_EQ(copied->data[0], 19);
    m_trim(copied, -5);
    EXPECT_EQ(copied->len, 35u);
    m_free(copied);
    m_free(shared);
    EXPECT_EQ(m->pkt->refs, 1);
    m_free(m);
    EXPECT_EQ(in_use(), used_before);
    EXPECT_EQ(pk_free_bytes(-1), free_before);
  });
}

TEST(SockMbuf, StreamAppendsCoalesceAndDropsFreeWholeBuffers) {
  boot([] {
    const int free_before = pk_free_bytes(-1);
    sock_buf sb{};
    sb_reserve(&sb, 24820);
    EXPECT_EQ(sb.mbmax, 16384u);
    sb.flags = SB_COALESCE | SB_NOPKTLEN;
    for (int i = 0; i < 3; ++i) {
      mbuf *m = m_getnbuf(MT_HEADER, 20);
      ASSERT_NE(m, nullptr);
      std::memset(m->data, 'a' + i, 20);
      m->len = 20;
      sb_append_stream(&sb, m);
    }
    EXPECT_EQ(sb.cc, 60u);
    EXPECT_EQ(sb.mb->chain_next, nullptr);  // the three pieces share one buffer
    sbdrop(&sb, 30);
    EXPECT_EQ(sb.cc, 30u);
    EXPECT_EQ(sb.mb->data[0], 'b');
    sbflush(&sb);
    EXPECT_EQ(sb.mb, nullptr);
    EXPECT_EQ(pk_free_bytes(-1), free_before);
  });
}

TEST(SockMbuf, DatagramRecordsBeginWithTheirAddress) {
  boot([] {
    const int free_before = pk_free_bytes(-1);
    sock_buf sb{};
    sb_reserve(&sb, 1000);
    uint8_t addr[SOCK_ADDR_LEN] = {2, 0, 0, 7};
    for (int i = 0; i < 2; ++i) {
      mbuf *m = m_get_copy("hello", 5, MT_DATA);
      ASSERT_EQ(sb_append_addr(&sb, addr, m), 1);
    }
    EXPECT_EQ(sb.cc, 2 * SOCK_ADDR_LEN);  // data bytes are counted by the depositor
    ASSERT_NE(sb.mb, nullptr);
    EXPECT_EQ(sb.mb->type, MT_SONAME);
    ASSERT_NE(sb.mb->rec_next, nullptr);
    EXPECT_EQ(sb.mb->chain_next->len, 5u);
    sb.hiwat = sb.cc + 10;  // no room for another address
    EXPECT_EQ(sb_append_addr(&sb, addr, nullptr), 0);
    sbflush(&sb);
    EXPECT_EQ(pk_free_bytes(-1), free_before);
  });
}

}  // namespace
