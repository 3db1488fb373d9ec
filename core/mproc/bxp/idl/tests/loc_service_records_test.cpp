// The location service's records on the wire: packed, with 16-bit counts
// and string lengths inside records, as the modem writes them. Each message
// is built byte by byte, decoded into its record, checked where the client
// reads it, and encoded back to the same bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "loc_service_v02.h"

namespace {

// A small byte writer builds each message independently of the codec, so an error in the service's
// tables cannot hide in the expected bytes. Every case joins those bytes with a check that reads
// the decoded record as its C structure. One loop then decodes each case, runs its check, and
// encodes the record again for comparison with the starting bytes. A second test covers the
// extremes: requests that encode to nothing and a request with all its elements present.
const bxp_idl_service_object *svc() { return loc_service_object_get(2, 8, 6); }

// Elements in id order, as the encoder writes them.
struct Wire {
  std::vector<uint8_t> b;
  // Position of the length bytes of the element begun last. There is one such position, so
  // elements cannot be nested, and end must come before the next begin.
  size_t at = 0;
  Wire &begin(uint8_t id) {
    b.push_back(id);
    at = b.size();
    b.insert(b.end(), {0, 0});
    return *this;
  }
  // Fills in the length left open by begin. For e32(0x01, 44) the length bytes are at 1 and the
  // size is 7, so 7 - 1 - 2 gives 4.
  Wire &end() {
    const size_t n = b.size() - at - 2;
    b[at] = (uint8_t)n;
    b[at + 1] = (uint8_t)(n >> 8);
    return *this;
  }
  // Writes the low n bytes of v, lowest first, whatever the byte order of the machine running the
  // test.
  Wire &le(uint64_t v, int n) {
    for (int i = 0; i < n; i++) b.push_back((uint8_t)(v >> (8 * i)));
    return *this;
  }
  Wire &u8(uint64_t v) { return le(v, 1); }
  Wire &u16(uint64_t v) { return le(v, 2); }
  Wire &u32(uint64_t v) { return le(v, 4); }
  Wire &u64(uint64_t v) { return le(v, 8); }
  // The float's bit pattern is copied, not its value converted, so 5.0f travels as its four bytes.
  Wire &f32(float v) {
    uint32_t x;
    std::memcpy(&x, &v, 4);
    return u32(x);
  }
  Wire &f64(double v) {
    uint64_t x;
    std::memcpy(&x, &v, 8);
    return u64(x);
  }
  Wire &str(const std::string &s) {
    u16(s.size());
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Wire &e32(uint8_t id, uint64_t v) { return begin(id).u32(v).end(); }
  // The length of the value of the last element begun.
  size_t last_len() const { return b[at] | (size_t)b[at + 1] << 8; }
};

// The record takes 61 bytes: 36 for the time, two doubles, two floats and a word, then 25 for five
// pairs of a presence byte and a 4-byte value. The last two pairs are marked absent but still take
// their place.
Wire position_record(double lat, double lon) {
  Wire w;
  w.u64(1700000000123ull).f64(lat).f64(lon).f32(5.0f).f32(6.0f).u32(0);
  for (float v : {122.0f, 10.0f, 87.5f}) w.u8(1).f32(v);
  for (int i = 0; i < 2; i++) w.u8(0).u32(0);
  return w;
}

// The two lengths guard the bytes written in the test itself against the packed size worked out by
// hand. Cases that do not check it set both to 0, so the comparison still holds.
struct Case {
  const char *name;
  uint32_t type;
  uint16_t id;
  std::vector<uint8_t> wire;
  size_t record_len;  // the bytes of the element holding the records
  size_t packed_len;  // what the packed form takes (0: not checked)
  std::function<void(const uint8_t *)> check;
};

std::vector<Case> cases() {
  std::vector<Case> c;
  {
    Wire w;
    w.e32(0x01, 44).begin(0x02).f64(45.4642).f64(9.19).u32(150).end();
    // The length has to be taken now, since the next begin moves the position it is read from. Two
    // doubles and a word make 20 bytes; a structure padded to 8 would take 24.
    const size_t circle = w.last_len();
    w.begin(0x03).u8(0x3).end().begin(0x04).u8(1).end().begin(0x10).u32(5).end();
    c.push_back({"geofence circle", BXP_IDL_REQ, LOC_ADD_GEOFENCE_REQ_V02, w.b, circle, 20, [](const uint8_t *p) {
                   auto &r = *reinterpret_cast<const loc_add_geofence_req_msg_v02 *>(p);
                   EXPECT_EQ(r.transaction_id, 44u);
                   EXPECT_EQ(r.circle.latitude, 45.4642);
                   EXPECT_EQ(r.circle.longitude, 9.19);
                   EXPECT_EQ(r.circle.radius, 150u);
                   EXPECT_EQ(r.breach_mask, 3);
                   EXPECT_TRUE(r.setting_valid);
                   EXPECT_FALSE(r.confidence_valid);
                 }});
  }
  {
    Wire w;
    w.e32(0x01, 7).e32(0x02, 1).begin(0x10);
    const Wire rec = position_record(45.5, 9.2);
    // The record goes in between begin and end, so that end counts its 61 bytes.
    w.b.insert(w.b.end(), rec.b.begin(), rec.b.end());
    w.end();
    c.push_back({"breach position record", BXP_IDL_IND, LOC_GEOFENCE_BREACH_IND_V02, w.b, w.last_len(), 61,
                 [](const uint8_t *p) {
                   auto &r = *reinterpret_cast<const loc_geofence_breach_ind_msg_v02 *>(p);
                   EXPECT_EQ(r.geofence_id, 7u);
                   EXPECT_EQ(r.breach_type, 1u);
                   ASSERT_TRUE(r.position_valid);
                   EXPECT_EQ(r.position.utc_ms, 1700000000123ull);
                   EXPECT_EQ(r.position.latitude, 45.5);
                   EXPECT_EQ(r.position.semi_major, 6.0f);
                   float alt;
                   std::memcpy(&alt, &r.position.pairs[0].value, 4);
                   EXPECT_EQ(r.position.pairs[0].present, 1);
                   EXPECT_EQ(alt, 122.0f);
                   EXPECT_EQ(r.position.pairs[4].present, 0);
                 }});
  }
  {
    Wire w;
    w.e32(0x01, 0).e32(0x02, 0).e32(0x10, 2).begin(0x11).u16(2);
    // Each fix takes 87 bytes with nothing between its fields, so the element holds 2 bytes of
    // count and 174 of records. The time stamp also shifts the latitude: 1000 gives 45.001, which
    // tells the two fixes apart.
    for (uint64_t ts : {1000ull, 2000ull}) {
      w.u32(0).u64(0x4AF).f64(45.0 + (double)ts / 1e6).f64(9.0).f32(5.0f).f32(10.0f).u32(0).f32(122.0f).u32(0);
      w.f32(87.5f).u32(0).u32(0).u64(ts).u32(0).u32(0).u32(0).u8(0).u16(0).u32(0);
    }
    w.end();
    // The indication is looked up under the request's id; the kind argument selects its own
    // layout.
    c.push_back({"batched fixes", BXP_IDL_IND, LOC_READ_BATCH_REQ_V02, w.b, w.last_len(), 2 + 2 * 87, [](const uint8_t *p) {
                   auto &r = *reinterpret_cast<const loc_read_batch_ind_msg_v02 *>(p);
                   EXPECT_TRUE(r.count_valid);
                   EXPECT_EQ(r.count, 2u);
                   ASSERT_EQ(r.fixes_len, 2u);
                   EXPECT_EQ(r.fixes[0].valid_bits, 0x4AFu);
                   EXPECT_EQ(r.fixes[0].latitude, 45.001);
                   EXPECT_EQ(r.fixes[1].utc_ms, 2000u);
                   EXPECT_EQ(r.fixes[1].bearing, 87.5f);
                   EXPECT_EQ(r.fixes[1].altitude, 122.0f);
                 }});
  }
  {
    Wire w;
    w.begin(0x01).u8(0).end().begin(0x10).u16(3);
    // A satellite takes 47 bytes, three of them and the count 143. Number and azimuth grow with i,
    // so the third must read 3 and 240, which fails if the step between records is wrong.
    for (int i = 0; i < 3; i++)
      w.u64(0x7).u32(1).u16(i + 1).u8(0).u32(0).u64(0x7).f32(45.0f).f32(120.0f * i).f32(40.0f).u64(0x20000);
    w.end();
    c.push_back({"satellites", BXP_IDL_IND, LOC_SATELLITE_IND_V02, w.b, w.last_len(), 2 + 3 * 47, [](const uint8_t *p) {
                   auto &r = *reinterpret_cast<const loc_satellite_ind_msg_v02 *>(p);
                   ASSERT_EQ(r.satellites_len, 3u);
                   EXPECT_EQ(r.satellites[2].number, 3);
                   EXPECT_EQ(r.satellites[2].azimuth, 240.0f);
                   EXPECT_EQ(r.satellites[2].signal_type, 0x20000u);
                   EXPECT_EQ(r.satellites[0].flags, 0x7u);
                 }});
  }
  {
    Wire w;
    // Element 0x10 is left out, so words_valid must be 0 while the list in 0x11 is still read. The
    // second string can only be found through the length of the first.
    w.e32(0x01, 0).begin(0x11).u16(2).str("10.0.0.1").str("assist.example").end();
    c.push_back({"server list", BXP_IDL_IND, LOC_PRAVO_SERVERS_REQ_V02, w.b, 0, 0, [](const uint8_t *p) {
                   auto &r = *reinterpret_cast<const loc_pravo_servers_ind_msg_v02 *>(p);
                   EXPECT_FALSE(r.words_valid);
                   ASSERT_EQ(r.urls_len, 2u);
                   EXPECT_STREQ(r.urls[1].url, "assist.example");
                 }});
  }
  {
    Wire w;
    // Fields after a string have no fixed place on the wire. The value 3, the second server name
    // and the closing 5 come out right only if the count and length before them were read as
    // 16-bit values.
    w.e32(0x01, 0).begin(0x02).u32(1).u16(2).u64(99).u16(1).str("a.example").u32(3).u16(1).str("t.example");
    w.u8(4).u16(5).end();
    c.push_back({"information record", BXP_IDL_IND, LOC_PRAVO_INFO_REQ_V02, w.b, 0, 0, [](const uint8_t *p) {
                   auto &r = *reinterpret_cast<const loc_pravo_info_ind_msg_v02 *>(p);
                   EXPECT_EQ(r.info.version, 2);
                   EXPECT_EQ(r.info.time, 99u);
                   EXPECT_STREQ(r.info.servers[0].url, "a.example");
                   EXPECT_EQ(r.info.time_servers.value, 3u);
                   EXPECT_STREQ(r.info.time_servers.urls[0].url, "t.example");
                   EXPECT_EQ(r.info.u16, 5);
                 }});
  }
  {
    Wire w;
    w.e32(0x01, 0).begin(0x02).u16(3).u8(0x0E).u8(0).u8(0x01).end();
    c.push_back({"supported-message mask", BXP_IDL_IND, LOC_SUPPORTED_REQ_V02, w.b, 0, 0, [](const uint8_t *p) {
                   auto &r = *reinterpret_cast<const loc_supported_ind_msg_v02 *>(p);
                   ASSERT_EQ(r.supported_len, 3u);
                   EXPECT_EQ(r.supported[2], 0x01);
                 }});
  }
  {
    Wire w;
    // Here 0x01 is a 64-bit value, whereas in the server, information and mask indications it is a
    // 32-bit word.
    w.begin(0x01).u64(5).end().begin(0x02).u64(6).end();
    c.push_back({"energy without status", BXP_IDL_IND, LOC_ENERGY_REQ_V02, w.b, 0, 0, [](const uint8_t *p) {
                   auto &r = *reinterpret_cast<const loc_energy_ind_msg_v02 *>(p);
                   EXPECT_EQ(r.since_start, 5u);
                   EXPECT_EQ(r.since_first, 6u);
                 }});
  }
  return c;
}

TEST(LocServiceRecords, PackedRecordsDecodeWhereReadAndEncodeBackUnchanged) {
  for (const Case &t : cases()) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.record_len, t.packed_len);
    uint32_t size = 0;
    ASSERT_EQ(bxp_idl_get_message_c_struct_len(svc(), t.type, t.id, &size), 0);
    // The codec states the record's size, and eight more bytes stand behind it. The 0xEE filling
    // shows whether the decoder writes past the end, and also whether it clears the flags of
    // absent elements, which the checks expect to be 0.
    std::vector<uint8_t> rec(size + 8, 0xEE);
    ASSERT_EQ(bxp_idl_message_decode(svc(), t.type, t.id, t.wire.data(), (uint32_t)t.wire.size(), rec.data(), size),
              0);
    t.check(rec.data());
    EXPECT_EQ(rec[size], 0xEE);  // nothing past the record
    std::vector<uint8_t> back(LOC_MAX_MSG_LEN_V02);
    uint32_t len = 0;
    ASSERT_EQ(bxp_idl_message_encode(svc(), t.type, t.id, rec.data(), size, back.data(), (uint32_t)back.size(), &len),
              0);
    back.resize(len);
    // The checks read a few fields; this comparison covers the rest, since a field decoded wrongly
    // or dropped changes the bytes. It needs the elements of each case to be in rising id order.
    EXPECT_EQ(back, t.wire);
  }
}

TEST(LocServiceRecords, RequestsWithoutElementsEncodeToNothingAndAFullOneToItsLargestLength) {
  uint8_t none[8] = {};
  uint8_t buf[LOC_MAX_MSG_LEN_V02];
  for (uint16_t id : {LOC_PRAVO_SERVERS_REQ_V02, LOC_SUPPORTED_REQ_V02, LOC_ENERGY_REQ_V02}) {
    SCOPED_TRACE(id);
    // The starting value 99 shows that a length of 0 was really written by the encoder. The size
    // comes from the codec, because the encoder refuses a structure size other than its own.
    uint32_t size = 99, len = 99;
    ASSERT_EQ(bxp_idl_get_message_c_struct_len(svc(), BXP_IDL_REQ, id, &size), 0);
    EXPECT_EQ(bxp_idl_message_encode(svc(), BXP_IDL_REQ, id, none, size, buf, sizeof buf, &len), 0);
    EXPECT_EQ(len, 0u);
  }
  // Every element of 0x22 present: exactly the largest length the service
  // states; the mandatory 0x01 of 0x40 travels though it is 0.
  loc_start_req_msg_v02 s{};
  // Setting the flags is enough, because the encoded length depends on which elements are present
  // and not on their values, which stay 0 here.
  s.recurrence_valid = s.accuracy_valid = s.intermediate_valid = s.min_interval_valid = s.setting_valid = 1;
  s.tbf_valid = s.timeout_valid = s.mode_valid = s.flag_valid = s.pair_valid = s.extra_valid = 1;
  uint32_t len = 0, max = 0;
  ASSERT_EQ(bxp_idl_message_encode(svc(), BXP_IDL_REQ, LOC_START_REQ_V02, &s, sizeof s, buf, sizeof buf, &len), 0);
  ASSERT_EQ(bxp_idl_get_max_message_len(svc(), BXP_IDL_REQ, LOC_START_REQ_V02, &max), 0);
  EXPECT_EQ(len, max);
  loc_stop_batching_req_msg_v02 stop{};
  ASSERT_EQ(bxp_idl_message_encode(svc(), BXP_IDL_REQ, LOC_STOP_BATCHING_REQ_V02, &stop, sizeof stop, buf, sizeof buf,
                                   &len),
            0);
  // A mandatory element has no valid flag, so its zero value is still written, as four bytes.
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + len), (std::vector<uint8_t>{0x01, 0x04, 0x00, 0, 0, 0, 0}));
}

}  // namespace
