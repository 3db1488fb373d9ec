// The location service's descriptor: optional elements travel only when
// their presence byte is set, a mandatory element left at 0 still travels,
// and the answers land where the GNSS API reads them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "loc_service_v02.h"

namespace {

const bxp_idl_service_object *svc() { return loc_get_service_object_v02(); }

std::vector<uint8_t> encode(uint32_t type, uint16_t id, const void *rec, uint32_t size) {
  std::vector<uint8_t> buf(LOC_MAX_MSG_LEN_V02);
  uint32_t len = 0;
  EXPECT_EQ(0, bxp_idl_message_encode(svc(), type, id, rec, size, buf.data(), (uint32_t)buf.size(), &len));
  buf.resize(len);
  return buf;
}

TEST(LocService, TheDescriptorIsTheInterfaceTheGnssClientKindExpects) {
  ASSERT_NE(svc(), nullptr);
  EXPECT_EQ(svc()->service_id, 0x50u);
  EXPECT_EQ(svc()->idl_version, 2u);
  EXPECT_EQ(svc()->idl_minor_version, 8u);
  EXPECT_EQ(svc()->max_msg_len, 4467u);
}

TEST(LocService, OnlyPresentOptionalElementsAndEveryMandatoryOneAreEncoded) {
  loc_best_position_req_msg_v02 best{};
  EXPECT_EQ(encode(BXP_IDL_REQ, LOC_BEST_POSITION_REQ_V02, &best, sizeof best),
            (std::vector<uint8_t>{0x01, 0x04, 0x00, 0, 0, 0, 0}));
  loc_start_req_msg_v02 start{};
  start.session_id = 9;
  start.min_interval_valid = 1;
  start.min_interval = 5000;
  EXPECT_EQ(encode(BXP_IDL_REQ, LOC_START_REQ_V02, &start, sizeof start),
            (std::vector<uint8_t>{0x01, 0x01, 0x00, 9, 0x13, 0x04, 0x00, 0x88, 0x13, 0, 0}));
}

TEST(LocService, AnswersLandWhereTheirReadersLook) {
  // 0x4E's status: status 0, part number 3, no 64-bit element: 24 bytes
  // decoded, the part number's presence at byte 4 and its value at byte 6.
  const std::vector<uint8_t> part = {0x01, 0x04, 0x00, 0, 0, 0, 0, 0x10, 0x02, 0x00, 3, 0};
  loc_inject_part_ind_msg_v02 ind{};
  ASSERT_EQ(sizeof ind, 24u);
  ASSERT_EQ(0, bxp_idl_message_decode(svc(), BXP_IDL_IND, LOC_INJECT_PART_REQ_V02, part.data(),
                                      (uint32_t)part.size(), &ind, sizeof ind));
  uint8_t raw[24];
  std::memcpy(raw, &ind, sizeof raw);
  EXPECT_EQ(raw[4], 1);
  EXPECT_EQ(raw[6], 3);
  EXPECT_EQ(ind.extra_valid, 0);

  // A position report survives the trip with its doubles and floats.
  loc_position_report_ind_msg_v02 pos{};
  pos.session_id = 4;
  pos.latitude_valid = pos.longitude_valid = pos.altitude_valid = 1;
  pos.latitude = 45.4642;
  pos.longitude = 9.19;
  pos.altitude = 122.0f;
  const auto wire = encode(BXP_IDL_IND, LOC_POSITION_REPORT_IND_V02, &pos, sizeof pos);
  loc_position_report_ind_msg_v02 back{};
  ASSERT_EQ(0, bxp_idl_message_decode(svc(), BXP_IDL_IND, LOC_POSITION_REPORT_IND_V02, wire.data(),
                                      (uint32_t)wire.size(), &back, sizeof back));
  EXPECT_EQ(back.session_id, 4);
  EXPECT_EQ(back.latitude, 45.4642);
  EXPECT_EQ(back.longitude, 9.19);
  EXPECT_EQ(back.altitude, 122.0f);
  EXPECT_EQ(back.speed_valid, 0);

  // An NMEA sentence of its full 200 characters travels.
  loc_nmea_ind_msg_v02 n{};
  std::memset(n.nmea, 'A', 200);
  EXPECT_FALSE(encode(BXP_IDL_IND, LOC_NMEA_IND_V02, &n, sizeof n).empty());
}

}  // namespace
