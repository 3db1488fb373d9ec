// The control bridge's end-point rewriting as a table of messages: what
// each direction changes, what it leaves byte for byte, and what it
// refuses; then the whole message check on a packet spread over items.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dsm.h"
#include "kernel_harness.h"
#include "ryx.h"
#include "src/ryx_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends v low byte first, whatever the byte order of the machine running the test: 0x1234
// becomes 34 12 00 00.
void put32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// One element is a type byte, a 16-bit length with the low byte first, then the value. The length
// covers the value only, so a value of one byte gives four bytes in all: type, 1, 0, value.
Bytes element(uint8_t type, const Bytes &value) {
  Bytes b{type, static_cast<uint8_t>(value.size()), static_cast<uint8_t>(value.size() >> 8)};
  b.insert(b.end(), value.begin(), value.end());
  return b;
}
// An end point is 8 bytes, type then id, each 32 bits wide. Host and USB end points have the same
// size, which lets one replace the other without moving anything behind it.
Bytes ep(uint32_t type, uint32_t id) {
  Bytes b;
  put32(b, type);
  put32(b, id);
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
// The 0xA4 list: count, then {type, id, link} per entry.
Bytes bound(uint8_t count, uint32_t type, uint32_t id) {
  // Each entry takes 9 bytes after the count byte, so three entries make a value of 28 bytes. The
  // links run from 1 upward and differ per entry, so a rewrite that touched them or lost its
  // stride would show in the comparison.
  Bytes v{count};
  for (uint8_t i = 1; i <= count; i++) {
    put32(v, type);
    put32(v, id);
    v.push_back(i);
  }
  return element(0x10, v);
}
// Stands ahead of the list or end point in the answers, so the rewriting has to step over an
// element it leaves alone.
const Bytes kResultOk = element(0x02, {0, 0, 0, 0});
// Type 0x10 with a single byte. In data-format message 0x20 it must pass untouched, although the
// same type carries an end point in message 0x21.
const Bytes kQos = element(0x10, {1});

// Picks the function under test. The message id alone is not enough: 0x20 is a data-format request
// in one direction and a start answer in another.
enum Dir { kWdaReq, kWdsReq, kWdsResp };

struct Case {
  const char *name;
  Dir dir;
  uint16_t msg;
  Bytes in;
  // 0 for an accepted body, -1 for a refused one. After a refusal the bytes are not compared, so
  // out stays empty there.
  int rc;
  Bytes out;  // empty: unchanged
};

class RyxRewrite : public ::testing::Test {
 protected:
  // The USB end point is 5/8 for each test, set before the record is handed to the rewriting. The
  // functions under test take no record argument; their effects are read back from this one.
  void SetUp() override {
    std::memset(&ctx_, 0, sizeof ctx_);
    ctx_.periph_ep_type = 5;
    ctx_.periph_ep_id = 8;
    ASSERT_EQ(ryx_rewrite_init(&ctx_), 0u);
  }
  // The body is rewritten in place and its size is passed by value, so a rewrite cannot grow or
  // shrink the message.
  static int run(Dir d, uint16_t msg, Bytes &b) {
    switch (d) {
      case kWdaReq: return ryx_rewrite_request(b.data(), static_cast<uint32_t>(b.size()), msg);
      case kWdsReq: return ryx_rewrite_wds_request(b.data(), static_cast<uint32_t>(b.size()), msg);
      default: return ryx_rewrite_wds_response(b.data(), static_cast<uint32_t>(b.size()), msg);
    }
  }
  ryx_ctx ctx_;
};

TEST_F(RyxRewrite, EachDirectionRewritesItsEndPointsAndRefusesBrokenElements) {
  // The refused rows each break one bound. The short list claims 2 entries, which need 1 + 2 * 9 =
  // 19 bytes, but its value has 10. The list of 51 is complete, 460 bytes, and is refused for its
  // count.
  const Case cases[] = {
      {"data format without an end point", kWdaReq, 0x20, kQos, 0, {}},
      {"data format naming the host's end point", kWdaReq, 0x20, cat({kQos, element(0x17, ep(2, 0x1234))}), 0,
       cat({kQos, element(0x17, ep(5, 8))})},
      {"data-format query", kWdaReq, 0x21, element(0x10, ep(2, 0x1234)), 0, element(0x10, ep(5, 8))},
      {"data format, other message", kWdaReq, 0x22, element(0x10, ep(2, 0x1234)), 0, {}},
      {"mux binding", kWdsReq, 0xA2, cat({element(0x10, ep(2, 0x1234)), element(0x11, {1})}), 0,
       cat({element(0x10, ep(5, 8)), element(0x11, {1})})},
      {"bound ports, no entries", kWdsResp, 0xA4, cat({kResultOk, bound(0, 0, 0)}), 0, {}},
      {"bound ports, three entries", kWdsResp, 0xA4, cat({kResultOk, bound(3, 5, 8)}), 0,
       cat({kResultOk, bound(3, 2, 0x1234)})},
      {"bound ports without the list", kWdsResp, 0xA4, kResultOk, 0, {}},
      {"start answer", kWdsResp, 0x20, cat({kResultOk, element(0x3B, ep(5, 8))}), 0,
       cat({kResultOk, element(0x3B, ep(2, 0x1234))})},
      {"element running past the body", kWdaReq, 0x20, Bytes{0x17, 8, 0, 1, 2}, -1, {}},
      {"two bytes of a third element", kWdsReq, 0xA2, cat({element(0x10, ep(2, 1)), Bytes{0x11, 1}}), -1, {}},
      {"end point of 4 bytes", kWdsReq, 0xA2, element(0x10, {1, 2, 3, 4}), -1, {}},
      {"list shorter than its count", kWdsResp, 0xA4, cat({kResultOk, Bytes{0x10, 10, 0, 2}, ep(5, 8), Bytes{1}}),
       -1, {}},
      {"list of 51 entries", kWdsResp, 0xA4, bound(51, 5, 8), -1, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The host's data-format request comes first: the answers go back to
    // the end point it named.
    Bytes first = element(0x17, ep(2, 0x1234));
    ASSERT_EQ(ryx_rewrite_request(first.data(), static_cast<uint32_t>(first.size()), 0x20), 0);
    Bytes b = c.in;
    EXPECT_EQ(run(c.dir, c.msg, b), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(b, c.out.empty() ? c.in : c.out);
    }
    // Holds after every row, refused ones included: neither a request without an end point nor an
    // answer may disturb the host's end point.
    EXPECT_EQ(ctx_.host_ep_type, 2);
    EXPECT_EQ(ctx_.host_ep_id, 0x1234u);
  }
}

// A data-format request without an end point still takes the USB end
// point of the moment for the later requests.
TEST_F(RyxRewrite, DataFormatWithoutEndPointRefreshesTheSavedOne) {
  Bytes b = kQos;
  // Changed after the set-up, so a result of 5/8 below would mean that an older end point was
  // used.
  ctx_.periph_ep_type = 7;
  ctx_.periph_ep_id = 9;
  ASSERT_EQ(ryx_rewrite_request(b.data(), static_cast<uint32_t>(b.size()), 0x20), 0);
  EXPECT_EQ(ctx_.saved_ep_type, 7);
  EXPECT_EQ(ctx_.saved_ep_id, 9u);
  Bytes bind = element(0x10, ep(2, 0x1234));
  ASSERT_EQ(ryx_rewrite_wds_request(bind.data(), static_cast<uint32_t>(bind.size()), 0xA2), 0);
  EXPECT_EQ(bind, element(0x10, ep(7, 9)));
}

// A message whose header lies about its lengths, or that spans several
// memory items: the first is dropped and counted, the second is read
// whole, rewritten and written back over its items.
TEST_F(RyxRewrite, MessageChecksCountBadHeadersAndRewriteAcrossItems) {
  EXPECT_EQ(ktest::run_in_kernel([this] {
              dsm_init();
              auto frame = [](uint8_t svc, uint16_t msg, const Bytes &elements, int extra_len) {
                // The length counts what follows the marker byte: the other 12 header bytes and
                // the elements. extra_len falsifies this length only; the elements' own length
                // stays true.
                const uint16_t after = static_cast<uint16_t>(12 + elements.size() + extra_len);
                Bytes b{0x01, static_cast<uint8_t>(after), static_cast<uint8_t>(after >> 8), 0, svc, 1, 0, 7, 0,
                        static_cast<uint8_t>(msg), static_cast<uint8_t>(msg >> 8),
                        static_cast<uint8_t>(elements.size()), static_cast<uint8_t>(elements.size() >> 8)};
                b.insert(b.end(), elements.begin(), elements.end());
                return b;
              };
              auto packet = [](const Bytes &b, size_t split) {
                dsm_item_type *head = nullptr, *tail = nullptr;
                DSM_APPEND(&head, b.data(), static_cast<uint32_t>(split), DSM_SMALL_ITEM_POOL);
                DSM_APPEND(&tail, b.data() + split, static_cast<uint32_t>(b.size() - split), DSM_SMALL_ITEM_POOL);
                DSM_CHAIN_APPEND(&head, &tail);
                return head;
              };
              // 120 bytes of padding put the end point in the second item.
              const Bytes big = cat({element(0x18, Bytes(120, 0xEE)), element(0x17, ep(2, 0x1234))});
              // The message is 13 + 123 + 11 = 147 bytes and the end-point element starts at
              // offset 136, beyond the split at 100.
              dsm_item_type *p = packet(frame(0x1A, 0x20, big, 0), 100);
              ASSERT_NE(p->next_in_packet, nullptr);
              ASSERT_TRUE(ryx::examine(p, true));
              Bytes got(dsm_length_packet(p));
              dsm_read_packet(p, 0, got.data(), static_cast<uint32_t>(got.size()));
              EXPECT_EQ(got, frame(0x1A, 0x20, cat({element(0x18, Bytes(120, 0xEE)), element(0x17, ep(5, 8))}), 0));
              // An accepted packet still belongs to the caller.
              DSM_FREE_PACKET(&p);

              ryx_ctx *c = ryx_get_ctx();
              // The counters are compared as differences, so the test does not depend on their
              // starting values.
              const uint32_t overlong = c->overlong_count, shorts = c->short_count, bad = c->bad_count;
              // 17 real bytes, but the header claims 1 + 56 = 57: overlong. The split at 5 also
              // spreads the header over two items.
              dsm_item_type *lying = packet(frame(0x1A, 0x20, kQos, 40), 5);
              EXPECT_FALSE(ryx::examine(lying, true));
              // A refused packet has been freed and the caller's pointer cleared through the
              // reference, so none of these three is freed here.
              EXPECT_EQ(lying, nullptr);
              // 8 bytes cannot hold the 13-byte header, so this counts as short before any field
              // is read.
              dsm_item_type *tiny = packet(Bytes{0x01, 5, 0, 0, 1, 2, 3, 4}, 4);
              EXPECT_FALSE(ryx::examine(tiny, true));
              Bytes no_marker = frame(0x01, 0x20, kQos, 0);
              // Only the marker is wrong; the lengths agree, so the bad counter can move for no
              // other reason.
              no_marker[0] = 0x7E;
              dsm_item_type *garbage = packet(no_marker, 3);
              EXPECT_FALSE(ryx::examine(garbage, false));
              EXPECT_EQ(c->overlong_count, overlong + 1);
              EXPECT_EQ(c->short_count, shorts + 1);
              EXPECT_EQ(c->bad_count, bad + 1);
            }),
            0);
}

}  // namespace
