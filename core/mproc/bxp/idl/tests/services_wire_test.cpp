// Byte-exact wire forms of messages of the module services' descriptors:
// what both ends must write, so a codec fault cannot hide behind a shared
// table.
#include <gtest/gtest.h>

#include <vector>

#include "dms_service_v01.h"
#include "mkr_service_v01.h"
#include "uim_service_v01.h"

namespace {

std::vector<uint8_t> encode(const bxp_idl_service_object *svc, uint32_t type, uint16_t id, const void *c, uint32_t n) {
  std::vector<uint8_t> buf(8192);
  uint32_t len = 0;
  EXPECT_EQ(0, bxp_idl_message_encode(svc, type, id, c, n, buf.data(), (uint32_t)buf.size(), &len));
  buf.resize(len);
  return buf;
}

TEST(ServicesWire, RequestsEncodeToKnownBytes) {
  mkr_nv_read_req_msg_v01 nv{};
  nv.length = 1024;
  nv.id.item_valid = 1;
  nv.id.item = 4627;
  EXPECT_EQ((std::vector<uint8_t>{0x01, 0x04, 0x00, 0x00, 0x04, 0x00, 0x00, 0x10, 0x04, 0x00, 0x13, 0x12, 0x00, 0x00}),
            encode(mkr_get_service_object_v01(), BXP_IDL_REQ, MKR_NV_READ_REQ_V01, &nv, sizeof nv));

  dms_psm_config_msg_v01 psm{};
  psm.periodic_update_timer_valid = 1;
  psm.periodic_update_timer = 0x47;
  EXPECT_EQ((std::vector<uint8_t>{0x12, 0x04, 0x00, 0x47, 0x00, 0x00, 0x00}),
            encode(dms_get_service_object_v01(), BXP_IDL_REQ, DMS_SET_PSM_CONFIG_REQ_V01, &psm, sizeof psm));

  uim_write_transparent_req_msg_v01 w{};
  w.file.file_id = 0x6F7B;
  w.file.path_len = 4;
  w.file.path[1] = 0x3F;
  w.file.path[2] = 0xFF;
  w.file.path[3] = 0x7F;
  w.write.data_len = 2;
  w.write.data[0] = w.write.data[1] = 0xFF;
  EXPECT_EQ((std::vector<uint8_t>{0x01, 0x02, 0x00, 0x00, 0x00,                                // session 0, no AID
                                  0x02, 0x07, 0x00, 0x7B, 0x6F, 0x04, 0x00, 0x3F, 0xFF, 0x7F,  // file and path
                                  0x03, 0x06, 0x00, 0x00, 0x00, 0x02, 0x00, 0xFF, 0xFF}),      // offset, 2 bytes
            encode(uim_get_service_object_v01(), BXP_IDL_REQ, UIM_WRITE_TRANSPARENT_REQ_V01, &w, sizeof w));
}

TEST(ServicesWire, AnswersDecodeFromKnownBytes) {
  // Read transparent: result 0, the read result of three content bytes.
  const uint8_t read[] = {0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x05, 0x00, 0x03, 0x00, 0x21, 0xF3, 0x54};
  uim_read_transparent_resp_msg_v01 r{};
  ASSERT_EQ(0, bxp_idl_message_decode(uim_get_service_object_v01(), BXP_IDL_RESP, UIM_READ_TRANSPARENT_REQ_V01, read,
                                      sizeof read, &r, sizeof r));
  EXPECT_EQ(1, r.read_result_valid);
  EXPECT_EQ(3u, r.content_len);
  EXPECT_EQ(0x54, r.content[2]);
  // The mode answer needs its echo and mode: without them it is refused.
  const uint8_t mode[] = {0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x04, 0x00, 0xBA, 0xAB, 0x00, 0x00,
                          0x04, 0x04, 0x00, 0x05, 0x00, 0x00, 0x00};
  mkr_mode_resp_msg_v01 m{};
  ASSERT_EQ(0, bxp_idl_message_decode(mkr_get_service_object_v01(), BXP_IDL_RESP, MKR_MODE_REQ_V01, mode, sizeof mode,
                                      &m, sizeof m));
  EXPECT_EQ(MKR_MODE_ECHO, m.echo);
  EXPECT_EQ(5u, m.mode);
  EXPECT_EQ(BXP_IDL_LIB_MISSING_TLV, bxp_idl_message_decode(mkr_get_service_object_v01(), BXP_IDL_RESP,
                                                            MKR_MODE_REQ_V01, mode, 14, &m, sizeof m));
}

}  // namespace
