// Byte-exact wire forms of the data services' messages: the start request
// and answer, the packet-service status, the statistics answer, a filter
// rule request and the data format echo.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ds_services_v01.h"
#include "wds_service_v01.h"

namespace {

// Structures are filled by hand and compared with literal bytes after encoding, while answers
// written as literal bytes are decoded and read field by field. The two helpers carry all the
// encoding and most decoding, and they report a failed call as a test failure without ending the
// test. Elements appear in rising id order, each with a one-byte id and a 16-bit length, low byte
// first. An optional field travels when its valid flag is set, so setting the value alone is not
// enough.
std::vector<uint8_t> encode(const bxp_idl_service_object *svc, uint32_t type, uint16_t id, const void *c, uint32_t n) {
  std::vector<uint8_t> buf(20000);
  uint32_t len = 0;
  EXPECT_EQ(0, bxp_idl_message_encode(svc, type, id, c, n, buf.data(), (uint32_t)buf.size(), &len));
  buf.resize(len);
  return buf;
}

// The structure is zeroed first and its exact size is passed along. After a failed decode it is
// still returned, so the caller's own checks fail too.
template <typename T>
T decode(const bxp_idl_service_object *svc, uint32_t type, uint16_t id, const std::vector<uint8_t> &b) {
  T t{};
  EXPECT_EQ(0, bxp_idl_message_decode(svc, type, id, b.data(), (uint32_t)b.size(), &t, sizeof t));
  return t;
}

TEST(DataServicesWire, StartRequestAndAnswer) {
  wds_start_network_interface_req_msg_v01 q{};
  q.apn_name_valid = 1;
  std::strcpy(q.apn_name, "ab");
  q.ip_family_preference_valid = 1;
  q.ip_family_preference = 4;
  q.ep_id_valid = 1;
  q.ep_id = {5, 0};
  // Elements whose valid flag stayed 0 leave no trace, so the message starts directly with 0x14.
  // The family goes out as a 32-bit word and the end point as two of them, hence lengths 4 and 8.
  EXPECT_EQ((std::vector<uint8_t>{0x14, 0x02, 0x00, 'a', 'b',                               // APN
                                  0x19, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00,                 // IPv4
                                  0x3B, 0x08, 0x00, 0x05, 0, 0, 0, 0x00, 0, 0, 0}),         // end point
            encode(wds_get_service_object_v01(), BXP_IDL_REQ, WDS_START_NETWORK_INTERFACE_REQ_V01, &q, sizeof q));

  // The answer reports a failure in its result and still carries a handle, a reason and a link.
  // Element 0x11 is a 4-byte type followed by a 2-byte reason: 03 00 00 00 is 3, and EC 00 is 236.
  const std::vector<uint8_t> answer = {0x01, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00,        // handle 1
                                       0x02, 0x04, 0x00, 0x01, 0x00, 0x0E, 0x00,        // failed, error 14
                                       0x11, 0x06, 0x00, 0x03, 0, 0, 0, 0xEC, 0x00,     // verbose 3/236
                                       0x13, 0x01, 0x00, 0x03};                          // link 3
  // A response has the same message id as its request, so the request's constant is used and the
  // kind argument selects the response layout.
  auto r = decode<wds_start_network_interface_resp_msg_v01>(wds_get_service_object_v01(), BXP_IDL_RESP,
                                                            WDS_START_NETWORK_INTERFACE_REQ_V01, answer);
  EXPECT_EQ(1u, r.pkt_data_handle);
  EXPECT_EQ(14u, r.resp.error);
  EXPECT_EQ(236u, r.verbose_call_end_reason.call_end_reason);
  EXPECT_EQ(3u, r.verbose_call_end_reason.call_end_reason_type);
  EXPECT_EQ(3u, r.mux_id);
}

TEST(DataServicesWire, PacketServiceStatusAndCounters) {
  wds_pkt_srvc_status_ind_msg_v01 s{};
  s.status = {2, 1};
  s.ipv4_address_valid = 1;
  s.ipv4_address = 0x0A400002;  // 10.64.0.2, host order
  s.ipv6_address_valid = 1;
  s.ipv6_address.addr[0] = 0x20;
  s.ipv6_address.prefix_len = 64;
  s.mtu_valid = 1;
  s.mtu = 1500;
  const auto b = encode(wds_get_service_object_v01(), BXP_IDL_IND, WDS_PKT_SRVC_STATUS_IND_V01, &s, sizeof s);
  // The IPv4 address is a number and goes out low byte first, so 0x0A400002 becomes 02 00 40 0A.
  // The IPv6 address is a byte array and keeps its order; its 16 bytes and the prefix length make
  // 17, or 0x11. The MTU of 1500 is 0x05DC, sent as DC 05 00 00.
  EXPECT_EQ((std::vector<uint8_t>{0x01, 0x05, 0x00, 0x02, 0, 0, 0, 0x01,  // connected, reconfigure
                                  0x17, 0x04, 0x00, 0x02, 0x00, 0x40, 0x0A,
                                  0x18, 0x11, 0x00, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40,
                                  0x20, 0x04, 0x00, 0xDC, 0x05, 0x00, 0x00}),
            b);
  auto back = decode<wds_pkt_srvc_status_ind_msg_v01>(wds_get_service_object_v01(), BXP_IDL_IND,
                                                      WDS_PKT_SRVC_STATUS_IND_V01, b);
  EXPECT_EQ(64, back.ipv6_address.prefix_len);
  // The gateway was never sent, so its flag must read 0 after decoding.
  EXPECT_EQ(0, back.ipv4_gateway_valid);

  // Element 0x1A is a 64-bit counter whose fifth byte is 1, which gives 2 to the power of 32. A
  // decoder that kept just 32 bits would return 0.
  const std::vector<uint8_t> stats = {0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0x10, 0x04, 0x00, 0x07, 0x00, 0x00, 0x00,
                                      0x1A, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
  auto c = decode<wds_get_pkt_statistics_resp_msg_v01>(wds_get_service_object_v01(), BXP_IDL_RESP,
                                                       WDS_GET_PKT_STATISTICS_REQ_V01, stats);
  EXPECT_EQ(7u, c.c.tx_ok_count);
  EXPECT_EQ(0x100000000ull, c.c.rx_ok_bytes_count);
  EXPECT_EQ(0, c.c.rx_ok_count_valid);
}

// The two indications only queued and logged have no TLVs of their own:
// an empty one encodes to nothing and decodes, one with a body does not
// (so their receiver queues them undecoded).
TEST(DataServicesWire, QueuedIndicationsHaveNoFields) {
  // This is one well-formed element. A message that has elements skips an unknown optional one,
  // but a message with none refuses any body.
  const std::vector<uint8_t> body = {0x10, 0x01, 0x00, 0x05};
  for (uint16_t id : {WDS_QUEUED_IND_8C_V01, WDS_QUEUED_IND_BB_V01}) {
    uint8_t empty[4] = {};
    EXPECT_EQ(encode(wds_get_service_object_v01(), BXP_IDL_IND, id, empty, 1), std::vector<uint8_t>{}) << id;
    // A null buffer is accepted together with length 0.
    EXPECT_EQ(0, bxp_idl_message_decode(wds_get_service_object_v01(), BXP_IDL_IND, id, nullptr, 0, empty, sizeof empty))
        << id;
    EXPECT_NE(0, bxp_idl_message_decode(wds_get_service_object_v01(), BXP_IDL_IND, id, body.data(),
                                        (uint32_t)body.size(), empty, sizeof empty))
        << id;
  }
}

TEST(DataServicesWire, FilterRuleAndDataFormatEcho) {
  dfs_add_filters_req_msg_v01 a{};
  a.rules_valid = 1;
  a.rules_len = 1;
  a.rules[0].rule[0] = 4;
  a.rules[0].rule[1] = 6;
  const auto b = encode(dfs_get_service_object_v01(), BXP_IDL_REQ, DFS_ADD_PDN_SHARING_FILTERS_REQ_V01, &a, sizeof a);
  // The test must stop here on a wrong size, because the next check takes the first seven bytes by
  // iterator.
  ASSERT_EQ(3u + 2 + DFS_RULE_BYTES_V01, b.size());
  // The length 0xB2 is 178: 2 bytes of count and one rule of 176 bytes. The count 01 00 comes
  // first and the rule follows without a prefix of its own.
  EXPECT_EQ((std::vector<uint8_t>{0x10, 0xB2, 0x00, 0x01, 0x00, 0x04, 0x06}), std::vector<uint8_t>(b.begin(), b.begin() + 7));
  auto back = decode<dfs_add_filters_req_msg_v01>(dfs_get_service_object_v01(), BXP_IDL_REQ,
                                                  DFS_ADD_PDN_SHARING_FILTERS_REQ_V01, b);
  EXPECT_EQ(1, back.rules_valid);
  EXPECT_EQ(1u, back.rules_len);
  EXPECT_EQ(6, back.rules[0].rule[1]);

  // Element 0x10 carries the value 0, yet its valid flag must become 1: the flag tells that the
  // element arrived, not that its value is non-zero.
  const std::vector<uint8_t> echo = {0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x01, 0x00, 0x00,
                                     0x12, 0x04, 0x00, 0x05, 0x00, 0x00, 0x00, 0x1B, 0x01, 0x00, 0x07};
  auto f = decode<wda_set_data_format_resp_msg_v01>(wda_get_service_object_v01(), BXP_IDL_RESP,
                                                    WDA_SET_DATA_FORMAT_REQ_V01, echo);
  EXPECT_EQ(1, f.f.qos_format_valid);
  EXPECT_EQ(5u, f.f.ul_data_aggregation_protocol);
  EXPECT_EQ(7, f.f.further3);
}

}  // namespace
