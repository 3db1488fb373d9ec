// The positioning kit: a request's bytes, the answer decoded and then
// given from the cache for the same access points (also after a close and
// an open with the state), and bounds and bad answers refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "wifi_pos_kit.h"

namespace {

// Runs the kit as a caller would: open, fill a request, finalize, decode an answer made up here,
// close. The kit keeps its state in one global, so each test opens it first and closes it at the
// end, and a Request may only be built in between.
const uint8_t kDev[6] = {0xA0, 1, 2, 3, 4, 5};

// Builds a server answer with its numbers low byte first, as the kit reads them: hpe 30 becomes 1E
// 00. The length is 4 + 1 + 4 + 4 + 2 = 15 bytes.
std::vector<uint8_t> answer(uint8_t status, int32_t lat, int32_t lon, uint16_t hpe) {
  std::vector<uint8_t> a = {'W', 'P', 'A', '1', status};
  for (int32_t v : {lat, lon})
    for (int i = 0; i < 4; i++) a.push_back((uint8_t)((uint32_t)v >> (8 * i)));
  a.push_back((uint8_t)hpe);
  a.push_back((uint8_t)(hpe >> 8));
  return a;
}

// ctx points into ws, so the request lives as long as this object. The access points differ only
// in the last MAC byte, so Request(4) holds the first four of Request(5).
struct Request {
  std::vector<uint8_t> ws = std::vector<uint8_t>(wpk_sizeof_workspace());
  wpk_ctx_t *ctx = nullptr;
  wpk_errno_t err = WPK_ERROR_NONE;
  explicit Request(int aps) {
    ctx = wpk_new_request(ws.data(), (uint32_t)ws.size(), &err);
    for (int i = 0; i < aps; i++) {
      const uint8_t mac[6] = {0x10, 0, 0, 0, 0, (uint8_t)i};
      EXPECT_EQ(wpk_add_ap(ctx, &err, mac, 1000, -50, 2437), 0);
    }
  }
};

TEST(WifiPosKit, RequestAnswerCacheAndState) {
  wpk_errno_t err;
  ASSERT_EQ(wpk_open(&err, kDev, 77, nullptr, 0), 0);
  Request rq(5);
  ASSERT_EQ(wpk_add_cell(rq.ctx, &err, 3, 208, 1, 0x1234, 0xABCDE, -90), 0);
  const int32_t size = wpk_sizeof_request(rq.ctx, &err);
  // 16 head bytes, five access points of 13 and one cell of 15 give 96.
  EXPECT_EQ(size, 16 + 5 * 13 + 15);
  std::vector<uint8_t> buf(size);
  wpk_location_t loc{};
  uint32_t answer_size = 0;
  ASSERT_EQ(wpk_finalize(rq.ctx, &err, buf.data(), size, &loc, &answer_size), WPK_FINALIZE_ASK_SERVER);
  EXPECT_EQ(answer_size, WPK_ANSWER_BYTES);
  EXPECT_EQ(std::memcmp(buf.data(), "WPQ1", 4), 0);
  EXPECT_EQ(buf[4], 77);
  EXPECT_EQ(std::memcmp(buf.data() + 8, kDev, 6), 0);
  EXPECT_EQ(buf[14], 5);
  EXPECT_EQ(buf[15], 1);
  const auto a = answer(0, 488500000, 23500000, 30);
  ASSERT_EQ(wpk_decode(rq.ctx, &err, a.data(), (uint32_t)a.size(), &loc), 0);
  EXPECT_NEAR(loc.lat, 48.85, 1e-7);
  EXPECT_NEAR(loc.lon, 2.35, 1e-7);
  EXPECT_EQ(loc.hpe, 30);

  void *state = nullptr;
  size_t len = 0;
  ASSERT_EQ(wpk_close(&err, &state, &len), 0);
  ASSERT_EQ(wpk_open(&err, kDev, 77, state, len), 0);
  // Freed right after the open: the kit has copied what it needs from the blob.
  std::free(state);
  Request again(5);
  wpk_location_t cached{};
  ASSERT_EQ(wpk_finalize(again.ctx, &err, buf.data(), size, &cached, &answer_size), WPK_FINALIZE_CACHED);
  EXPECT_NEAR(cached.lat, 48.85, 1e-7);
  // All four addresses are known from the last answer, but the count differs (4 against 5), so the
  // cache is passed over.
  Request other(4);
  EXPECT_EQ(wpk_finalize(other.ctx, &err, buf.data(), size, &cached, &answer_size), WPK_FINALIZE_ASK_SERVER);
  ASSERT_EQ(wpk_close(&err, nullptr, nullptr), 0);
}

TEST(WifiPosKit, BoundsAndBadAnswersAreRefused) {
  wpk_errno_t err;
  ASSERT_EQ(wpk_open(&err, kDev, 1, "junk", 4), 0);  // a state that does not add up is ignored
  Request rq(WPK_MAX_APS);
  const uint8_t mac[6] = {};
  EXPECT_EQ(wpk_add_ap(rq.ctx, &err, mac, 0, 0, 0), -1);
  EXPECT_EQ(err, WPK_ERROR_FULL);
  EXPECT_EQ(wpk_add_cell(rq.ctx, &err, 7, 0, 0, 0, 0, 0), -1);
  uint8_t small[8];
  wpk_location_t loc;
  uint32_t n;
  // 32 access points need 16 + 32 * 13 = 432 bytes, far more than the 8 offered.
  EXPECT_EQ(wpk_finalize(rq.ctx, &err, small, sizeof small, &loc, &n), WPK_FINALIZE_ERROR);
  EXPECT_EQ(err, WPK_ERROR_SMALL_BUFFER);
  // The first is well formed and gets cut to 14 bytes below, the second carries server status 2,
  // and the third has a latitude of 95 degrees.
  const std::vector<uint8_t> bad[] = {answer(0, 1, 1, 1), answer(2, 1, 1, 1), answer(0, 950000000, 0, 1)};
  std::vector<uint8_t> shortA = bad[0];
  shortA.pop_back();
  EXPECT_EQ(wpk_decode(rq.ctx, &err, shortA.data(), (uint32_t)shortA.size(), &loc), -1);
  EXPECT_EQ(err, WPK_ERROR_BAD_ANSWER);
  EXPECT_EQ(wpk_decode(rq.ctx, &err, bad[1].data(), (uint32_t)bad[1].size(), &loc), -1);
  EXPECT_EQ(err, WPK_ERROR_SERVER);
  EXPECT_EQ(wpk_decode(rq.ctx, &err, bad[2].data(), (uint32_t)bad[2].size(), &loc), -1);
  EXPECT_STREQ(wpk_perror(WPK_ERROR_FULL), "request full");
  wpk_close(&err, nullptr, nullptr);
  EXPECT_EQ(wpk_new_request(rq.ws.data(), (uint32_t)rq.ws.size(), &err), nullptr);
  EXPECT_EQ(err, WPK_ERROR_NOT_OPEN);
}

}  // namespace
