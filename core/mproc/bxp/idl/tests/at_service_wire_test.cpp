// The AT messaging service's descriptor: handed out for 1.6 of library 6
// only, its message tables, and a full byte block through the codec.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "at_service_v01.h"

namespace {

// Both tests obtain the descriptor through bxp_at_service_object and stop at a null one before
// reading it. The lookup is tried with one number changed at a time, so each of the three is shown
// to matter. The second test asks the tables for each kind of message, then sends one block of the
// largest size through encoder and decoder.
TEST(AtService, DescriptorOnlyForItsOwnVersions) {
  const bxp_idl_service_object *svc = bxp_at_service_object(1, 6, 6);
  ASSERT_NE(nullptr, svc);
  EXPECT_EQ(8u, svc->service_id);
  EXPECT_EQ(4101u, svc->max_msg_len);
  const uint32_t wrong[][3] = {{0, 6, 6}, {2, 6, 6}, {1, 5, 6}, {1, 7, 6}, {1, 6, 5}, {1, 6, 7}};
  for (const auto &w : wrong) EXPECT_EQ(nullptr, bxp_at_service_object(w[0], w[1], w[2])) << w[0] << w[1] << w[2];
}

TEST(AtService, MessageTablesAndAFullBlock) {
  const bxp_idl_service_object *svc = bxp_at_service_object(1, 6, 6);
  ASSERT_NE(nullptr, svc);
  const std::vector<uint16_t> requests = {0x00, 0x20, 0x22, 0x24, 0x25, 0x27}, inds = {0x21, 0x23, 0x26, 0xFF};
  uint32_t len = 0;
  for (uint16_t id : requests) {
    EXPECT_EQ(0, bxp_idl_get_max_message_len(svc, BXP_IDL_REQ, id, &len)) << id;
    EXPECT_EQ(0, bxp_idl_get_max_message_len(svc, BXP_IDL_RESP, id, &len)) << id;
    // Ids are looked up per kind: 0x20 is known as a request and a response but must not be found
    // as an indication.
    EXPECT_NE(0, bxp_idl_get_max_message_len(svc, BXP_IDL_IND, id, &len)) << id;
  }
  for (uint16_t id : inds) {
    EXPECT_EQ(0, bxp_idl_get_max_message_len(svc, BXP_IDL_IND, id, &len)) << id;
    EXPECT_NE(0, bxp_idl_get_max_message_len(svc, BXP_IDL_REQ, id, &len)) << id;
  }
  static at_service_data_msg_v01 in{}, out{};
  in.data_len = AT_SERVICE_DATA_MAX_V01;
  // The step of 7 makes neighbouring bytes differ, so a block shifted by one byte fails the
  // comparison.
  for (uint32_t i = 0; i < in.data_len; i++) in.data[i] = (uint8_t)(i * 7);
  std::vector<uint8_t> wire(AT_SERVICE_MAX_MSG_LEN_V01);
  uint32_t n = 0;
  ASSERT_EQ(0, bxp_idl_message_encode(svc, BXP_IDL_REQ, AT_SERVICE_CMD_REQ_V01, &in, sizeof in, wire.data(),
                                      (uint32_t)wire.size(), &n));
  EXPECT_EQ(AT_SERVICE_MAX_MSG_LEN_V01, n);
  // Bytes encoded as a request are decoded as an indication, which works because both messages
  // carry the block in the same element layout.
  ASSERT_EQ(0, bxp_idl_message_decode(svc, BXP_IDL_IND, AT_SERVICE_URC_IND_V01, wire.data(), n, &out, sizeof out));
  EXPECT_EQ(in.data_len, out.data_len);
  EXPECT_EQ(0, std::memcmp(in.data, out.data, in.data_len));
}

}  // namespace
