// Byte-exact wire forms of messages of the module services' descriptors:
// what both ends must write, so a codec fault cannot hide behind a shared
// table.
#include <gtest/gtest.h>

#include <vector>

#include "dms_service_v01.h"
#include "mkr_service_v01.h"
#include "pdc_service_v01.h"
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

TEST(ServicesWire, ConfigurationPackagesInBothDirections) {
  // Set selected: the record {type 1, "AB"} in TLV 0x01, the token in 0x10.
  pdc_config_req_msg_v01 set{};
  set.config.config_type = 1;
  set.config.config_id_len = 2;
  set.config.config_id[0] = 'A';
  set.config.config_id[1] = 'B';
  set.token_valid = 1;
  set.token = 7;
  EXPECT_EQ((std::vector<uint8_t>{0x01, 0x07, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 'A', 'B',  // record
                                  0x10, 0x04, 0x00, 0x07, 0x00, 0x00, 0x00}),              // token
            encode(pdc_get_service_object_v01(), BXP_IDL_REQ, PDC_SET_SELECTED_CONFIG_REQ_V01, &set, sizeof set));
  // The list request names its type in TLV 0x11.
  pdc_list_configs_req_msg_v01 list{};
  list.config_type_valid = 1;
  list.config_type = 1;
  EXPECT_EQ((std::vector<uint8_t>{0x11, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00}),
            encode(pdc_get_service_object_v01(), BXP_IDL_REQ, PDC_LIST_CONFIGS_REQ_V01, &list, sizeof list));

  // List indication: error 0, two records; information: a description and
  // a UTF-16 text.
  const uint8_t ind[] = {0x01, 0x02, 0x00, 0x00, 0x00,                                      // error 0
                         0x11, 0x0F, 0x00, 0x02,                                            // two records
                         0x01, 0x00, 0x00, 0x00, 0x01, 'X',                                 // {1, "X"}
                         0x02, 0x00, 0x00, 0x00, 0x03, 'Y', 'Z', 'W'};                      // {2, "YZW"}
  pdc_list_configs_ind_msg_v01 l{};
  ASSERT_EQ(0, bxp_idl_message_decode(pdc_get_service_object_v01(), BXP_IDL_IND, PDC_LIST_CONFIGS_REQ_V01, ind,
                                      sizeof ind, &l, sizeof l));
  ASSERT_EQ(1, l.list_valid);
  ASSERT_EQ(2u, l.list_len);
  EXPECT_EQ(2u, l.list[1].config_type);
  EXPECT_EQ(3u, l.list[1].config_id_len);
  EXPECT_EQ('W', l.list[1].config_id[2]);
  const uint8_t info[] = {0x01, 0x02, 0x00, 0x00, 0x00, 0x12, 0x03, 0x00, 0x02, 'h', 'i',
                          0x13, 0x04, 0x00, 0x05, 0x01, 0x00, 0x00, 0x15, 0x05, 0x00, 0x02, 'o', 0x00, 'k', 0x00};
  pdc_get_config_info_ind_msg_v01 i{};
  ASSERT_EQ(0, bxp_idl_message_decode(pdc_get_service_object_v01(), BXP_IDL_IND, PDC_GET_CONFIG_INFO_REQ_V01, info,
                                      sizeof info, &i, sizeof i));
  EXPECT_EQ(2u, i.desc_len);
  EXPECT_EQ(0x0105u, i.version);
  EXPECT_EQ('k', i.text[1]);
  // An id longer than 124 bytes is refused.
  std::vector<uint8_t> longid = {0x01, 0x02, 0x00, 0x00, 0x00, 0x12, 0x7E, 0x00, 0x7D};
  longid.resize(longid.size() + 125, 'x');
  pdc_get_selected_config_ind_msg_v01 sel{};
  EXPECT_NE(0, bxp_idl_message_decode(pdc_get_service_object_v01(), BXP_IDL_IND, PDC_GET_SELECTED_CONFIG_REQ_V01,
                                      longid.data(), (uint32_t)longid.size(), &sel, sizeof sel));
}

}  // namespace
