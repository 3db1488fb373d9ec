// The LKV request encoder and answer decoder: the scales, the request's
// layout and lengths, grouping, the refusal of an entry without position,
// position and error answers, and answers that announce more than the
// cell-data record holds or are cut short.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "efs_api_harness.h"
#include "lkv_protocol.h"
#include "lkv_settings.h"
#include "loc_clock.h"

namespace {

TEST(LkvProtocol, ScalesAndCodes) {
  const struct {
    double metres;
    uint8_t code;
  } unc[] = {{0, 1}, {10, 8}, {100, 34}, {1000, 73}, {1000000, 127}};
  for (const auto &u : unc) EXPECT_EQ(lkv_unc_code(u.metres), u.code) << u.metres;
  EXPECT_EQ(lkv_lat_code(-10.0), 0xF1C71Du);
  EXPECT_EQ(lkv_lat_code(45.5), 0x40B60Bu);
  EXPECT_NEAR(lkv_lat_degrees(0xF1C71D), -9.99999, 1e-5);
  EXPECT_LT(lkv_lat_degrees(0xF1C71D), -9.9999);
  EXPECT_GT(lkv_lat_degrees(0xF1C71D), -10.0);
  EXPECT_EQ(lkv_alt_code(-600), 0u);
  EXPECT_EQ(lkv_alt_code(20000), 0x3FFFu);
  EXPECT_EQ(lkv_alt_code(0.5), 501u);
  EXPECT_EQ(lkv_meas_code(-30000), 0u);
  EXPECT_EQ(lkv_meas_code(30000), 57600u);
}

uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

LkvObsRequest request() {
  LkvObsRequest rq;
  std::strcpy(rq.oemId, "O");
  std::strcpy(rq.modelId, "M");
  return rq;
}

TEST(LkvProtocol, OneCellRequestLayoutAndLengths) {
  LkvProtocol p;
  ASSERT_EQ(p.prepare(), 1);
  LkvObsRequest rq = request();
  FdclRecord cells;
  cells.count = 1;
  cells.cells[0] = {6, 262, 1, 0x1234, 0x01020304};
  LkvEncodeInput in;
  in.pcid = 0x1122334455667788ull;
  in.cells = &cells;
  ASSERT_EQ(p.encode(&rq, in), 1);
  EXPECT_EQ(rq.encoded, 1);
  EXPECT_EQ(rq.headerFlags, 0x02);
  EXPECT_EQ(p.requestFlags(), 0x03);
  const uint8_t *b = p.encoded();
  ASSERT_EQ(p.encodedLength(), 43u);
  EXPECT_EQ(be16(b), 43u);
  EXPECT_EQ(b[2], 5);
  EXPECT_EQ(b[3], 1);
  EXPECT_EQ(be16(b + 4), 23u);
  const uint8_t pcid[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  EXPECT_EQ(std::memcmp(b + 6, pcid, 8), 0);
  const uint8_t header_rest[] = {1, 0, 0, 0, 0x01, 2, 'O', 0, 2, 'M', 0, 0x02};
  EXPECT_EQ(std::memcmp(b + 14, header_rest, sizeof header_rest), 0);
  EXPECT_EQ(b[26], 2);
  EXPECT_EQ(be16(b + 27), 17u);
  const uint8_t body[] = {0x03, 0x00, 6, 0x01, 0x06, 0x00, 0x01, 0x12, 0x34, 1, 2, 3, 4, 0};
  EXPECT_EQ(std::memcmp(b + 29, body, sizeof body), 0);
}

LkvObservedEntry observed(uint32_t tech, uint32_t mcc, uint32_t cell, double lat) {
  LkvObservedEntry e;
  e.flags = 0x1C;
  e.technology = tech;
  e.id1 = mcc;
  e.id2 = 1;
  e.id3 = 7;
  e.cellId = cell;
  e.latitude = lat;
  e.longitude = 2.35;
  e.hunc = 100;
  return e;
}

TEST(LkvProtocol, ObservedEntriesGroupAndAnEntryWithoutLatitudeFails) {
  LkvObservedData obs;
  obs.count = 3;
  obs.entries[0] = observed(6, 208, 11, 48.85);
  obs.entries[1] = observed(6, 208, 12, 48.86);
  obs.entries[2] = observed(6, 262, 13, 52.5);
  LkvProtocol p;
  ASSERT_EQ(p.prepare(), 1);
  LkvObsRequest rq = request();
  LkvEncodeInput in;
  in.observed = &obs;
  ASSERT_EQ(p.encode(&rq, in), 1);
  EXPECT_EQ(p.requestFlags(), 0x11);
  // The body: type, length, flags, options, then the number of groups.
  const uint8_t *b = p.encoded();
  const uint32_t body = be16(b + 4) + 3u;
  EXPECT_EQ(b[body + 3], 0x11);
  EXPECT_EQ(b[body + 5], 2);  // two groups: (6, 208, 1, 7) with two cells, (6, 262, 1, 7)
  EXPECT_EQ(b[body + 6 + 7], 2);

  obs.entries[1].flags &= ~0x4u;
  ASSERT_EQ(p.prepare(), 1);
  EXPECT_EQ(p.encode(&rq, in), 0);
}

TEST(LkvProtocol, MeasurementDataReplacesTheSingleCell) {
  auto cells = std::make_unique<FdclRecord>();
  cells->count = 1;
  cells->dataComplete = 1;
  cells->data[2] = 1;          // one main record
  cells->data[3] = 0x5;        // its leading byte
  cells->data[3 + 1] = 0x2;    // description mask: the first 32-bit value
  cells->data[3 + 21] = 0;     // no measurements
  cells->data[9711] = 0;       // no closing record
  LkvProtocol p;
  ASSERT_EQ(p.prepare(), 1);
  LkvObsRequest rq = request();
  LkvEncodeInput in;
  in.cells = cells.get();
  ASSERT_EQ(p.encode(&rq, in), 1);
  EXPECT_EQ(p.requestFlags(), 0x21);
  const uint8_t *b = p.encoded();
  const uint32_t body = be16(b + 4) + 3u;
  const uint8_t data[] = {1, 0x5, 0x2, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(b + body + 5, data, sizeof data), 0);
}

// Answers are built field by field with the stream itself.
struct Answer {
  uint8_t buf[4096] = {};
  bitstream_t s{};
  Answer() { bitstream_init_zeroed(&s, buf, sizeof buf); }
  Answer &put(uint32_t n, uint64_t v) {
    EXPECT_EQ(bitstream_put_bits(&s, n, v, 1), 1u);
    return *this;
  }
  Answer &align() {
    bitstream_byte_align(&s);
    return *this;
  }
  uint32_t length() const { return s.byte_pos + (s.bit_off ? 1 : 0); }
};

void listed_cell(Answer &a, uint32_t cell, double lat, double lon, uint8_t unc) {
  a.put(8, 0x3).put(32, cell);
  a.put(8, 0).put(24, lkv_lat_code(lat)).put(24, lkv_lon_code(lon)).put(8, unc);
  a.align();
}

TEST(LkvProtocol, PositionAnswerFillsTheCellsAndAnswersAnnouncingMoreKeepWhatFits) {
  efsapi::run([] {
    const LkvObsRequest rq = request();
    const FdclRecord cells;
    struct Case {
      const char *what;
      uint32_t groups, per_group, triplets;
      uint32_t cells, kept_triplets;
    } const cases[] = {
        {"one group of two cells", 1, 2, 0, 2, 0},
        {"12 groups record 10 entries", 12, 1, 0, 10, 0},
        {"4 groups of 3 record 10", 4, 3, 0, 10, 0},
        {"25 triplets keep 20", 1, 1, 25, 1, 20},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Answer a;
      a.put(16, 0).align().put(8, 0x81).put(16, 0);
      a.put(8, 0x01 | 0x02 | (c.triplets ? 0x08 : 0));
      a.put(8, 7).put(4, 1).put(8, 9).put(4, 2).put(8, 2).put(8, 50);  // limits
      a.put(8, c.groups);
      for (uint32_t g = 0; g < c.groups; g++) {
        a.put(8, 6).put(16, 208).put(16, 1).put(16, g).put(8, c.per_group);
        for (uint32_t i = 0; i < c.per_group; i++) listed_cell(a, 100 + g * 10 + i, 48.85 + i, 2.35, 34);
      }
      if (c.triplets) {
        a.put(8, 3).put(8, c.triplets);
        for (uint32_t i = 0; i < c.triplets; i++) a.put(8, 1).put(12, i).put(12, 2 * i).align();
      }
      a.align();
      auto out = std::make_unique<LocFdclData>();
      LkvProtocol p;
      ASSERT_EQ(p.decode(a.buf, a.length(), rq, cells, out.get(), nullptr, "/location/none.conf"), 1);
      EXPECT_EQ(out->count, c.cells);
      EXPECT_EQ(out->answerDecoded, 1);
      EXPECT_EQ(out->limit16[2], 120u);  // minutes to seconds
      EXPECT_EQ(out->limit16[4], 50u);
      EXPECT_EQ(out->statuses[0], 4u);
      EXPECT_EQ(out->cells[0].cellId, 100u);
      EXPECT_NEAR(out->cells[0].latitude, 48.85, 1e-4);
      EXPECT_NEAR(out->cells[0].longitude, 2.35, 1e-4);
      EXPECT_NEAR(out->cells[0].uncertainty, lkv_unc_metres(34), 1e-3);
      EXPECT_EQ(out->tripletCount, c.kept_triplets);
    }
  });
}

TEST(LkvProtocol, ErrorAnswerBlacklistsAndCutOrForeignAnswersFail) {
  efsapi::run([] {
    const LkvObsRequest rq = request();
    const FdclRecord cells;
    efs_unlink(LKV_NV_ITEMS_PATH);
    LkvWwanNvItems items;
    struct Case {
      uint8_t code;
      bool stored;
      uint64_t seconds;
    } const cases[] = {{6, false, 0}, {4, true, 7776000}, {3, true, 2592000}};
    for (const Case &c : cases) {
      efs_unlink(LKV_NV_ITEMS_PATH);
      Answer a;
      a.put(16, 0).align().put(8, 0x82).put(16, 0).put(8, 1).put(8, c.code).put(8, 2).put(8, 'n').put(8, 'o');
      auto out = std::make_unique<LocFdclData>();
      LkvProtocol p;
      const uint64_t now = loc_engine_time_ms(false) / 1000;
      ASSERT_EQ(p.decode(a.buf, a.length(), rq, cells, out.get(), &items), 1);
      EXPECT_EQ(out->count, 0u);
      const uint64_t t = items.blacklistTime();
      if (!c.stored) {
        EXPECT_EQ(t, LKV_BLACKLIST_NOT_SET) << int(c.code);
      } else {
        EXPECT_GE(t, now + c.seconds);
        EXPECT_LE(t, now + c.seconds + 2);
      }
    }
    // A position answer cut inside its second cell, a text cut short, and
    // an answer of another type.
    Answer a;
    a.put(16, 0).align().put(8, 0x81).put(16, 0).put(8, 0x02).put(8, 1);
    a.put(8, 6).put(16, 208).put(16, 1).put(16, 0).put(8, 2);
    listed_cell(a, 1, 10, 10, 10);
    listed_cell(a, 2, 10, 10, 10);
    auto out = std::make_unique<LocFdclData>();
    LkvProtocol p;
    for (uint32_t cut = 1; cut < a.length(); cut++) {
      *out = LocFdclData{};
      EXPECT_EQ(p.decode(a.buf, cut, rq, cells, out.get(), nullptr), 0) << cut;
      EXPECT_LE(out->count, 2u);
    }
    Answer e;
    e.put(16, 0).align().put(8, 0x82).put(16, 0).put(8, 1).put(8, 0).put(8, 9).put(8, 'x');
    EXPECT_EQ(p.decode(e.buf, e.length(), rq, cells, out.get(), nullptr), 0);
    Answer f;
    f.put(16, 0).align().put(8, 0x83);
    EXPECT_EQ(p.decode(f.buf, f.length(), rq, cells, out.get(), nullptr), 0);
  });
}

}  // namespace
