// The element codec against a descriptor with every element kind: known
// bytes both ways, and the refusals of bad tables, bad buffers and bad
// wire input.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "bxp_idl.h"
#include "dms_service_v01.h"
#include "ds_services_v01.h"
#include "mkr_service_v01.h"
#include "nas_service_v01.h"
#include "pdc_service_v01.h"
#include "side_services_v01.h"
#include "loc_service_v02.h"
#include "snsr_service_v01.h"
#include "time_svc_v01.h"
#include "uim_remote_v01.h"
#include "uim_service_v01.h"
#include "at_service_v01.h"
#include "wds_service_v01.h"
#include "wms_service_v01.h"
#include "fs_svc_v01.h"
#include "ssctl_v02.h"
#include "every_kind.h"

namespace {

using namespace bxp_every_kind;

// The tests run the codec on the small service built by Tables, so that a fault shows as a wrong
// byte or a wrong return code. One filled message and its expected bytes are the base: tests
// encode it, change one field and encode again, or shrink the output buffer. Refusals on the
// decoding side start from hand-written bytes instead. The last tests leave that descriptor and
// walk the real services' element streams and message tables. Each test builds its own Tables, so
// a change to a descriptor stays within that test.
Msg sample() {
  Msg m{};
  m.u8 = 0xAB;
  m.opt_valid = 1;
  m.opt = 0x11223344;
  m.fixed_valid = 1;
  m.fixed[0] = 1;
  m.fixed[1] = 2;
  m.fixed[2] = 0x0304;
  m.var_valid = 1;
  m.var_len = 3;
  m.var[0] = 9;
  m.var[1] = 8;
  m.var[2] = 7;
  m.str_valid = 1;
  std::strcpy(m.str, "hi");
  m.agg_valid = 1;
  m.agg.a = 5;
  std::strcpy(m.agg.name, "abc");
  m.agg.inner = {0x0102, -2};
  m.agg.list_len = 1;
  m.agg.list[0] = {7, 3};
  // No u64 is set before this field, so element 0x15 is missing from the bytes and the stream goes
  // from 0x14 to 0x16.
  m.e2_valid = 1;
  m.e2 = 0xFFFE;
  return m;
}

// The elements take 4, 7, 9, 8, 5, 15 and 5 bytes, 53 in all; the buffer tests count from these
// sizes. In 0x14 the twelve value bytes are a (05), the name with its one-byte length (03 'abc'),
// inner (02 01 FE), the list count (01) and one list entry (07 00 03). The string in 0x13 has no
// prefix, because the element's own length already gives it.
const Bytes kSampleBytes = {
    0x01, 0x01, 0x00, 0xAB,
    0x10, 0x04, 0x00, 0x44, 0x33, 0x22, 0x11,
    0x11, 0x06, 0x00, 0x01, 0x00, 0x02, 0x00, 0x04, 0x03,
    0x12, 0x05, 0x00, 0x03, 0x00, 0x09, 0x08, 0x07,
    0x13, 0x02, 0x00, 'h', 'i',
    0x14, 0x0C, 0x00, 0x05, 0x03, 'a', 'b', 'c', 0x02, 0x01, 0xFE, 0x01, 0x07, 0x00, 0x03,
    0x16, 0x02, 0x00, 0xFE, 0xFF,
};

// The capacity is also the real size of the vector, so cap decides where the encoder runs out of
// room. The return code goes out through rc and is not checked here; callers that expect a refusal
// ignore the returned bytes.
Bytes encode(const bxp_idl_service_object *svc, const Msg &m, int32_t *rc, uint32_t cap = 1024) {
  Bytes out(cap);
  uint32_t n = 0;
  *rc = bxp_idl_message_encode(svc, BXP_IDL_REQ, 1, &m, sizeof m, out.data(), cap, &n);
  out.resize(n);
  return out;
}

TEST(BxpIdl, EveryElementKindEncodesToKnownBytesAndBack) {
  Tables t;
  int32_t rc;
  const Msg m = sample();
  EXPECT_EQ(kSampleBytes, encode(&t.svc, m, &rc));
  EXPECT_EQ(0, rc);
  Msg d;
  // The structure starts full of 0x77, so the zeros found later in u64 and u64_valid must have
  // been written by the decoder.
  std::memset(&d, 0x77, sizeof d);
  ASSERT_EQ(0, bxp_idl_message_decode(&t.svc, BXP_IDL_REQ, 1, kSampleBytes.data(), (uint32_t)kSampleBytes.size(), &d,
                                      sizeof d));
  EXPECT_EQ(0xAB, d.u8);
  EXPECT_EQ(1, d.opt_valid);
  EXPECT_EQ(0x11223344u, d.opt);
  EXPECT_EQ(0x0304, d.fixed[2]);
  EXPECT_EQ(3u, d.var_len);
  EXPECT_EQ(7, d.var[2]);
  EXPECT_STREQ("hi", d.str);
  EXPECT_EQ(5, d.agg.a);
  EXPECT_STREQ("abc", d.agg.name);
  EXPECT_EQ(0x0102, d.agg.inner.x);
  EXPECT_EQ(-2, d.agg.inner.e);  // sign-extended
  EXPECT_EQ(1u, d.agg.list_len);
  EXPECT_EQ(3, d.agg.list[0].e);
  EXPECT_EQ(0, d.u64_valid);  // absent, cleared
  EXPECT_EQ(0, (int)d.u64);
  EXPECT_EQ(0xFFFE, d.e2);  // zero-extended
}

TEST(BxpIdl, LimitsOfStringsAndArrays) {
  Tables t;
  int32_t rc;
  Msg m = sample();
  // 150 characters and the terminator fill str[151] exactly.
  std::memset(m.str, 'x', 150);
  m.str[150] = 0;
  Bytes b = encode(&t.svc, m, &rc);
  EXPECT_EQ(0, rc);
  Msg d{};
  EXPECT_EQ(0, bxp_idl_message_decode(&t.svc, BXP_IDL_REQ, 1, b.data(), (uint32_t)b.size(), &d, sizeof d));
  EXPECT_EQ(150u, std::strlen(d.str));
  // One more character has no room in the field: the encoder stops at the
  // maximum + 1 and refuses.
  Msg over = sample();
  // This overwrites the terminator too, so the array holds 151 characters and no end.
  std::memset(over.str, 'x', sizeof over.str);
  // agg_valid is the byte right behind str. Clearing it leaves the aggregate out of the message
  // and also puts a zero directly after the unterminated string.
  std::memset(&over.agg_valid, 0, 1);
  encode(&t.svc, over, &rc);
  EXPECT_EQ(BXP_IDL_LIB_ARRAY_TOO_BIG, rc);
  // 300 one-byte elements carry the 2-byte prefix 0x2C 0x01.
  m = sample();
  m.var_len = 300;
  b = encode(&t.svc, m, &rc);
  ASSERT_EQ(0, rc);
  // The element length is 302, the 2-byte count plus 300 elements, hence 0x2E 0x01 before the
  // count itself.
  const uint8_t prefix[] = {0x12, 0x2E, 0x01, 0x2C, 0x01};
  // Element 0x12 starts at byte 20, after the 4, 7 and 9 bytes of elements 0x01, 0x10 and 0x11.
  EXPECT_EQ(0, std::memcmp(prefix, &b[20], sizeof prefix));
  m.var_len = 301;
  encode(&t.svc, m, &rc);
  EXPECT_EQ(BXP_IDL_LIB_ARRAY_TOO_BIG, rc);
  // An aggregate's string needs its 1-byte prefix; a nested list over its
  // maximum is refused.
  m = sample();
  m.agg.list_len = 3;
  encode(&t.svc, m, &rc);
  EXPECT_EQ(BXP_IDL_LIB_ARRAY_TOO_BIG, rc);
}

TEST(BxpIdl, OutputBufferBounds) {
  Tables t;
  int32_t rc;
  const Msg m = sample();
  const uint32_t full = (uint32_t)kSampleBytes.size();
  // With 51 bytes, the first 48 hold the earlier elements and the next 3 the header of 0x16, so
  // its value has no room.
  encode(&t.svc, m, &rc, full - 2);  // two bytes short of the last value
  EXPECT_EQ(BXP_IDL_LIB_LENGTH_INCONSISTENCY, rc);
  // With 50 bytes, 2 are left after the earlier elements, less than a 3-byte header, and the
  // refusal has a different code from the one for a missing value.
  encode(&t.svc, m, &rc, full - 5 + 2);  // 2 bytes left before the last TLV
  EXPECT_EQ(BXP_IDL_LIB_ARRAY_LEN_ERR, rc);
  Msg none{};
  none.u8 = 1;
  EXPECT_EQ((Bytes{0x01, 0x01, 0x00, 0x01}), encode(&t.svc, none, &rc));  // optional TLVs left out
  uint32_t n = 99;
  // The 64-byte buffer would hold all 53 bytes, so the refusal comes from the structure size,
  // which must match the descriptor's exactly. The temporary vector lives until the call has
  // returned.
  EXPECT_EQ(BXP_IDL_LIB_ARRAY_LEN_ERR,
            bxp_idl_message_encode(&t.svc, BXP_IDL_REQ, 1, &m, sizeof m - 1, Bytes(64).data(), 64, &n));
}

struct DecodeCase {
  const char *what;
  Bytes wire;
  int32_t want;
};

TEST(BxpIdl, MalformedWireInputIsRefused) {
  Tables t;
  // Cases about a later element begin with a good 0x01 element, so that a missing mandatory
  // element cannot be the reason for the refusal. The count above its maximum is 0x012D, or 301,
  // with no elements behind it: the expected code shows that the count is judged before the
  // missing bytes are.
  const DecodeCase cases[] = {
      {"unknown TLV 0x20 is skipped", {0x01, 0x01, 0x00, 0x05, 0x20, 0x02, 0x00, 0xAA, 0xBB}, 0},
      {"unknown mandatory TLV 0x0F", {0x01, 0x01, 0x00, 0x05, 0x0F, 0x01, 0x00, 0xAA}, BXP_IDL_LIB_UNKNOWN_MANDATORY_TLV},
      {"repeated TLV", {0x01, 0x01, 0x00, 0x05, 0x01, 0x01, 0x00, 0x06}, BXP_IDL_LIB_TLV_DUPLICATED},
      {"missing mandatory TLV", {0x10, 0x04, 0x00, 1, 2, 3, 4}, BXP_IDL_LIB_MISSING_TLV},
      {"TLV header cut short", {0x01, 0x01, 0x00, 0x05, 0x10, 0x04}, BXP_IDL_LIB_LENGTH_INCONSISTENCY},
      {"TLV length beyond the message", {0x01, 0x09, 0x00, 0x05}, BXP_IDL_LIB_LENGTH_INCONSISTENCY},
      {"bytes left over in a TLV", {0x01, 0x02, 0x00, 0x05, 0x06}, BXP_IDL_LIB_LENGTH_INCONSISTENCY},
      {"array shorter than its count", {0x01, 0x01, 0x00, 0x05, 0x12, 0x03, 0x00, 0x05, 0x00, 0x01},
       BXP_IDL_LIB_LENGTH_INCONSISTENCY},
      {"array count above its maximum", {0x01, 0x01, 0x00, 0x05, 0x12, 0x02, 0x00, 0x2D, 0x01},
       BXP_IDL_LIB_ARRAY_TOO_BIG},
      {"string longer than its field", [] {
         // 151 characters are one more than the field can hold beside its terminator.
         Bytes b = {0x01, 0x01, 0x00, 0x05, 0x13, 151, 0x00};
         b.insert(b.end(), 151, 'y');
         return b;
       }(), BXP_IDL_LIB_ARRAY_TOO_BIG},
      {"nested list prefix past the TLV", {0x01, 0x01, 0x00, 0x05, 0x14, 0x05, 0x00, 0x05, 0x01, 'a', 0x02, 0x01},
       BXP_IDL_LIB_LENGTH_INCONSISTENCY},
  };
  for (const auto &c : cases) {
    Msg d{};
    EXPECT_EQ(c.want, bxp_idl_message_decode(&t.svc, BXP_IDL_REQ, 1, c.wire.data(), (uint32_t)c.wire.size(), &d,
                                             sizeof d))
        << c.what;
  }
}

// The first result word decides: when it is 1, the absent mandatory element 0x03 is accepted and
// the error can be read, and when it is 0 the same absence is refused.
TEST(BxpIdl, FailedResponseNeedsOnlyItsResult) {
  Tables t;
  const Bytes failed = {0x02, 0x04, 0x00, 0x01, 0x00, 0x03, 0x00};
  Resp r{};
  EXPECT_EQ(0, bxp_idl_message_decode(&t.svc, BXP_IDL_RESP, 1, failed.data(), (uint32_t)failed.size(), &r, sizeof r));
  EXPECT_EQ(1, r.result[0]);
  EXPECT_EQ(3, r.result[1]);
  const Bytes ok = {0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(BXP_IDL_LIB_MISSING_TLV,
            bxp_idl_message_decode(&t.svc, BXP_IDL_RESP, 1, ok.data(), (uint32_t)ok.size(), &r, sizeof r));
}

TEST(BxpIdl, DescriptorAndLookupErrors) {
  Tables t;
  uint32_t v = 0;
  EXPECT_EQ(0, bxp_idl_get_max_message_len(&t.svc, BXP_IDL_REQ, 1, &v));
  EXPECT_EQ(1024u, v);
  // The response entry points to the second message of the type table, so the size must be that of
  // Resp and not of Msg.
  EXPECT_EQ(0, bxp_idl_get_message_c_struct_len(&t.svc, BXP_IDL_RESP, 1, &v));
  EXPECT_EQ(sizeof(Resp), v);
  EXPECT_EQ(BXP_IDL_LIB_MESSAGE_ID_NOT_FOUND, bxp_idl_get_max_message_len(&t.svc, BXP_IDL_REQ, 2, &v));
  EXPECT_EQ(BXP_IDL_LIB_PARAMETER_ERROR, bxp_idl_get_service_id(nullptr, &v));
  Msg m = sample();
  uint8_t out[8];
  uint32_t n;
  // Kinds run from 0 to 2, so 3 is the first value outside the message tables.
  EXPECT_EQ(BXP_IDL_LIB_PARAMETER_ERROR, bxp_idl_message_encode(&t.svc, 3, 1, &m, sizeof m, out, sizeof out, &n));
  // A null buffer is refused here because the length is 4; with length 0 it is accepted, as the
  // queued indications in the data services' tests show.
  EXPECT_EQ(BXP_IDL_LIB_PARAMETER_ERROR, bxp_idl_message_decode(&t.svc, BXP_IDL_REQ, 1, nullptr, 4, &m, sizeof m));
  // From here on the descriptor is unusable, so checks that need a working one must stand above
  // this line.
  t.svc.library_version = 7;
  EXPECT_EQ(BXP_IDL_LIB_UNRECOGNIZED_SERVICE_VERSION, bxp_idl_get_service_id(&t.svc, &v));
  EXPECT_EQ(BXP_IDL_LIB_UNRECOGNIZED_SERVICE_VERSION,
            bxp_idl_message_encode(&t.svc, BXP_IDL_REQ, 1, &m, sizeof m, out, sizeof out, &n));
  EXPECT_EQ(BXP_IDL_LIB_UNRECOGNIZED_SERVICE_VERSION, bxp_idl_get_max_message_len(&t.svc, BXP_IDL_REQ, 1, &v));
  // A message with no C structure encodes to nothing.
  dms_get_device_identity_req_msg_v01 none{};
  EXPECT_EQ(0, bxp_idl_message_encode(dms_get_service_object_v01(), BXP_IDL_REQ, DMS_GET_DEVICE_IDENTITY_REQ_V01,
                                      &none, sizeof none, out, sizeof out, &n));
  EXPECT_EQ(0u, n);
}

TEST(BxpIdl, HeaderRoundTrip) {
  uint8_t h[BXP_HEADER_SIZE];
  bxp_header_encode(h, BXP_CTL_INDICATION, 0xBEEF, 0x0123, 0x0456);
  // Control is one byte, and transaction, id and length follow as 16-bit values with the low byte
  // first: 0xBEEF becomes EF BE. The comparison reads sizeof h bytes from both arrays, so want
  // must be as long as the header.
  const uint8_t want[] = {0x04, 0xEF, 0xBE, 0x23, 0x01, 0x56, 0x04};
  EXPECT_EQ(0, std::memcmp(want, h, sizeof h));
  uint8_t ctl;
  uint16_t txn, id, len;
  bxp_header_decode(h, &ctl, &txn, &id, &len);
  EXPECT_EQ(4, ctl);
  EXPECT_EQ(0xBEEF, txn);
  EXPECT_EQ(0x0123, id);
  EXPECT_EQ(0x0456, len);
}

// The stream walker that measures descriptors from outside: every stream of
// real descriptors is measured to its end, and any shorter window is
// refused rather than read past.
TEST(BxpIdl, StreamLengthsOfRealDescriptorsAndTruncations) {
  const bxp_idl_service_object *svcs[] = {dms_get_service_object_v01(), ssctl_get_service_object_v02(2, 5, 6),
                                          bxp_fs_svc_get_service_object(1, 0, 6)};
  int streams = 0;
  for (const bxp_idl_service_object *svc : svcs) {
    ASSERT_NE(nullptr, svc);
    const bxp_idl_type_table_object *t = svc->p_type_table;
    for (uint32_t i = 0; i < t->n_messages; i++) {
      const uint8_t *p = t->p_messages[i].p_encoded_tlv_data;
      // A message without elements has no stream to measure.
      if (!p) continue;
      // The 4096 is just an upper limit; the walker has to find the end from the stream's own
      // last-element mark.
      const int32_t n = bxp_idl_stream_length(p, 4096, BXP_IDL_STREAM_TLVS);
      ASSERT_GT(n, 0) << svc->service_id << " message " << i;
      // The copy ends where the stream ends, so a read beyond it leaves the allocation and a
      // memory checker can catch it.
      std::vector<uint8_t> exact(p, p + n);
      EXPECT_EQ(n, bxp_idl_stream_length(exact.data(), (uint32_t)n, BXP_IDL_STREAM_TLVS));
      for (int32_t cut = 0; cut < n; cut++)
        EXPECT_EQ(-1, bxp_idl_stream_length(exact.data(), (uint32_t)cut, BXP_IDL_STREAM_TLVS)) << cut;
      streams++;
    }
  }
  const bxp_idl_type_table_object &common = bxp_common_type_table_v01;
  for (uint32_t i = 0; i < common.n_types; i++) {
    const uint8_t *p = common.p_types[i].p_encoded_type_data;
    // A common type takes five bytes, so a window of four cuts off its last byte and must be
    // refused.
    EXPECT_EQ(5, bxp_idl_stream_length(p, 64, BXP_IDL_STREAM_TYPE));
    EXPECT_EQ(-1, bxp_idl_stream_length(p, 4, BXP_IDL_STREAM_TYPE));
  }
  // Without this count the test would also pass if no stream had been measured at all.
  EXPECT_GT(streams, 10);
  EXPECT_EQ(-1, bxp_idl_stream_length(nullptr, 8, BXP_IDL_STREAM_TYPE));
}

// A message is looked up by halving its table, so a table out of order
// loses messages without a word: every table must rise strictly.
TEST(BxpIdl, ServiceMessageTablesAreSortedForTheirLookup) {
  const bxp_idl_service_object *svcs[] = {
      dms_get_service_object_v01(),  wms_get_service_object_v01(),  uim_get_service_object_v01(),
      nas_get_service_object_v01(),  mkr_get_service_object_v01(),  pdc_get_service_object_v01(),
      snsr_get_service_object_v01(), loc_get_service_object_v02(), wds_get_service_object_v01(),  wda_get_service_object_v01(),
      dpm_get_service_object_v01(),  dfs_get_service_object_v01(),  nipd_get_service_object_v01(),
      iip6_get_service_object_v01(), time_svc_get_service_object_v01(),
      svc_0x2a::bxp_get_service_object(SVC2A_V01_IDL_MAJOR_VERS, SVC2A_V01_IDL_MINOR_VERS, BXP_IDL_LIB_VERSION),
      svc_0x4f::bxp_get_service_object(SVC4F_V01_IDL_MAJOR_VERS, SVC4F_V01_IDL_MINOR_VERS, BXP_IDL_LIB_VERSION),
      svc_0x09::bxp_get_service_object(VOICE_V02_IDL_MAJOR_VERS, VOICE_V02_IDL_MINOR_VERS, BXP_IDL_LIB_VERSION),
      ssctl_get_service_object_v02(2, 5, 6), bxp_fs_svc_get_service_object(1, 0, 6),
      uim_remote_get_service_object_v01(), bxp_at_service_object(1, 6, 6)};
  for (const bxp_idl_service_object *svc : svcs) {
    ASSERT_NE(nullptr, svc);
    // Comparing from entry 1 with the one before it also covers empty and one-entry tables, which
    // have no pair to compare. Equal ids fail as well: 0x20, 0x22, 0x22 is refused at the third
    // entry.
    for (uint32_t type = 0; type < 3; type++)
      for (uint32_t i = 1; i < svc->n_msgs[type]; i++)
        EXPECT_LT(svc->msgid_to_msg[type][i - 1].message_id, svc->msgid_to_msg[type][i].message_id)
            << "service " << svc->service_id << " kind " << type << " entry " << i;
  }
}

}  // namespace
