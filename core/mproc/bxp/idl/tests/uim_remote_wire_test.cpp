// The remote-SIM service's descriptor: what the module API's client kind 5
// expects of it, the event record on the wire, and the bounds of the
// command and response APDUs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "uim_remote_v01.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(UimRemote, DescriptorMatchesItsClientKind) {
  const bxp_idl_service_object *svc = uim_remote_get_service_object_v01();
  EXPECT_EQ(0x32u, svc->service_id);
  EXPECT_EQ(1u, svc->idl_version);
  EXPECT_EQ(5u, svc->idl_minor_version);
  EXPECT_EQ(8204u, svc->max_msg_len);
  EXPECT_EQ(BXP_IDL_LIB_VERSION, svc->library_version);
  EXPECT_EQ(5, svc->n_msgs[BXP_IDL_REQ]);
  EXPECT_EQ(5, svc->n_msgs[BXP_IDL_RESP]);
  EXPECT_EQ(6, svc->n_msgs[BXP_IDL_IND]);
}

TEST(UimRemote, TheWatchdogEventTravelsAsItsElements) {
  const bxp_idl_service_object *svc = uim_remote_get_service_object_v01();
  uim_remote_event_req_msg_v01 q{};
  q.event = 0;
  q.slot = 0;
  q.atr_valid = 1;
  q.atr_len = 5;
  std::memcpy(q.atr, "WDOG\x82", 5);
  std::memset(q.reserved, 0x77, sizeof q.reserved);  // never on the wire
  Bytes wire(256);
  uint32_t n = 0;
  ASSERT_EQ(0, bxp_idl_message_encode(svc, BXP_IDL_REQ, BXP_UIM_REMOTE_EVENT_REQ_V01, &q, sizeof q, wire.data(),
                                      (uint32_t)wire.size(), &n));
  wire.resize(n);
  const Bytes want = {0x01, 4, 0, 0, 0, 0, 0, 0x02, 4, 0, 0, 0, 0, 0, 0x10, 7, 0, 5, 0, 'W', 'D', 'O', 'G', 0x82};
  EXPECT_EQ(want, wire);
  uim_remote_event_req_msg_v01 back{};
  ASSERT_EQ(0, bxp_idl_message_decode(svc, BXP_IDL_REQ, BXP_UIM_REMOTE_EVENT_REQ_V01, wire.data(), n, &back, sizeof back));
  EXPECT_EQ(1, back.atr_valid);
  EXPECT_EQ(0x82, back.atr[4]);
  EXPECT_EQ(0, back.wakeup_valid);
  EXPECT_EQ(0, back.reserved[0]);
}

// Raw elements: a u32 and a byte array of n bytes.
void put_u32(Bytes &b, uint8_t type, uint32_t v) {
  b.insert(b.end(), {type, 4, 0, (uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)});
}
void put_array(Bytes &b, uint8_t type, uint32_t n) {
  const uint32_t len = n + 2;
  b.insert(b.end(), {type, (uint8_t)len, (uint8_t)(len >> 8), (uint8_t)n, (uint8_t)(n >> 8)});
  b.insert(b.end(), n, 0xA5);
}

TEST(UimRemote, ApduBoundsAreThoseOfTheRecords) {
  const bxp_idl_service_object *svc = uim_remote_get_service_object_v01();
  struct Case {
    uint32_t type;
    uint16_t id;
    uint32_t n;
    bool decodes;
  } cases[] = {
      {BXP_IDL_IND, BXP_UIM_REMOTE_APDU_IND_V01, 301, true},  // longer than a client may take: its check
      {BXP_IDL_IND, BXP_UIM_REMOTE_APDU_IND_V01, 668, true},
      {BXP_IDL_IND, BXP_UIM_REMOTE_APDU_IND_V01, 669, false},
      {BXP_IDL_REQ, BXP_UIM_REMOTE_APDU_REQ_V01, 1024, true},
      {BXP_IDL_REQ, BXP_UIM_REMOTE_APDU_REQ_V01, 1025, false},
  };
  for (const Case &c : cases) {
    Bytes b;
    put_u32(b, 0x01, c.type == BXP_IDL_IND ? 1 : 0);
    put_u32(b, 0x02, 1);
    if (c.type == BXP_IDL_IND) {
      put_array(b, 0x03, c.n);
      static uim_remote_apdu_ind_msg_v01 ind;
      ind = {};
      const int32_t rc = bxp_idl_message_decode(svc, c.type, c.id, b.data(), (uint32_t)b.size(), &ind, sizeof ind);
      EXPECT_EQ(c.decodes, rc == 0) << c.n;
      if (c.decodes) {
        EXPECT_EQ(c.n, ind.apdu_len);
        EXPECT_EQ(0xA5, ind.apdu[c.n - 1]);
      }
    } else {
      put_u32(b, 0x03, 9);
      put_array(b, 0x11, c.n);
      static uim_remote_apdu_req_msg_v01 req;
      req = {};
      const int32_t rc = bxp_idl_message_decode(svc, c.type, c.id, b.data(), (uint32_t)b.size(), &req, sizeof req);
      EXPECT_EQ(c.decodes, rc == 0) << c.n;
      if (c.decodes) {
        EXPECT_EQ(9u, req.apdu_id);
        EXPECT_EQ(1, req.segment_valid);
        EXPECT_EQ(c.n, req.segment_len);
      }
    }
  }
}

}  // namespace
