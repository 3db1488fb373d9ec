// The descriptors the device-information service's side clients bind (and
// the trace-control service's, asked the same way): each is handed out
// only for its own interface version and library version 6; the answers
// they read decode into the records' fixed places.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ds_services_v01.h"
#include "side_services_v01.h"
#include "snsr_service_v01.h"
#include "tracectl_v01.h"

namespace {

using Accessor = const bxp_idl_service_object *(*)(uint32_t, uint32_t, uint32_t);

TEST(SideServices, ADescriptorAnswersOnlyItsOwnVersions) {
  const struct {
    Accessor get;
    uint32_t service, major, minor;
  } rows[] = {
      {svc_0x49::bxp_get_service_object, 0x49, 1, 9},    {svc_0x53::bxp_get_service_object, 0x53, 1, 2},
      {svc_0x2a::bxp_get_service_object, 0x2A, 1, 23}, {svc_0x4f::bxp_get_service_object, 0x4F, 1, 2},
      {svc_0x09::bxp_get_service_object, 0x09, 2, 104}, {svc_0x3c::bxp_get_service_object, 0x3C, 1, 0},
  };
  for (const auto &r : rows) {
    const bxp_idl_service_object *svc = r.get(r.major, r.minor, BXP_IDL_LIB_VERSION);
    ASSERT_NE(svc, nullptr) << r.service;
    EXPECT_EQ(svc->service_id, r.service);
    EXPECT_EQ(svc->idl_version, r.major);
    EXPECT_EQ(svc->idl_minor_version, r.minor);
    EXPECT_EQ(svc->library_version, BXP_IDL_LIB_VERSION);
    const uint32_t wrong[][3] = {{r.major + 1, r.minor, 6}, {r.major - 1, r.minor, 6}, {r.major, r.minor + 1, 6},
                                 {r.major, r.minor - 1, 6}, {r.major, r.minor, 5},     {r.major, r.minor, 7}};
    for (const auto &w : wrong) EXPECT_EQ(r.get(w[0], w[1], w[2]), nullptr) << r.service << " " << w[0] << "." << w[1];
  }
}

template <typename T>
T decode(const bxp_idl_service_object *svc, uint32_t type, uint16_t id, const std::vector<uint8_t> &b) {
  T t{};
  EXPECT_EQ(0, bxp_idl_message_decode(svc, type, id, b.data(), (uint32_t)b.size(), &t, sizeof t));
  return t;
}

uint32_t word_at(const void *rec, size_t off) {
  uint32_t w;
  std::memcpy(&w, static_cast<const uint8_t *>(rec) + off, 4);
  return w;
}

TEST(SideServices, AnswersLandWhereTheirReadersLook) {
  const bxp_idl_service_object *svc = svc_0x2a::bxp_get_service_object(1, 23, BXP_IDL_LIB_VERSION);
  // Message 36: failed with error 3, then the mode {domain 1, state 3, mask 0x2000}.
  const std::vector<uint8_t> mode = {0x02, 0x04, 0x00, 0x01, 0x00, 0x03, 0x00,                    //
                                     0x10, 0x10, 0x00, 1, 0, 0, 0, 3, 0, 0, 0, 0x00, 0x20, 0, 0, 0, 0, 0, 0};
  auto *m = new svc2a_get_mode_resp_msg_v01{};
  ASSERT_EQ(0, bxp_idl_message_decode(svc, BXP_IDL_RESP, SVC2A_GET_MODE_REQ_V01, mode.data(), (uint32_t)mode.size(),
                                      m, sizeof *m));
  EXPECT_EQ(word_at(m, 0), 1u);
  EXPECT_EQ(word_at(m, 4), 3u);
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(m)[8], 1);
  EXPECT_EQ(word_at(m, 20), 3u);
  uint64_t mask;
  std::memcpy(&mask, reinterpret_cast<const uint8_t *>(m) + 24, 8);
  EXPECT_EQ(mask, 0x2000u);
  delete m;

  // Message 37 with its settings absent is no element at all.
  svc2a_register_req_msg_v01 reg{};
  uint8_t buf[32];
  uint32_t len = 99;
  EXPECT_EQ(0, bxp_idl_message_encode(svc, BXP_IDL_REQ, SVC2A_REGISTER_REQ_V01, &reg, sizeof reg, buf, sizeof buf, &len));
  EXPECT_EQ(len, 0u);

  // Message 46 of 0x49: result words and the value at byte 9; without
  // TLV 0x10 the value is not valid.
  const bxp_idl_service_object *v6 = svc_0x49::bxp_get_service_object(1, 9, BXP_IDL_LIB_VERSION);
  auto f = decode<iip6_get_feature_resp_msg_v01>(v6, BXP_IDL_RESP, IIP6_GET_FEATURE_REQ_V01,
                                                 {0x02, 0x04, 0x00, 0, 0, 0, 0, 0x10, 0x01, 0x00, 0x07});
  EXPECT_EQ(word_at(&f, 0), 0u);
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(&f)[8], 1);
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(&f)[9], 7);
  f = decode<iip6_get_feature_resp_msg_v01>(v6, BXP_IDL_RESP, IIP6_GET_FEATURE_REQ_V01, {0x02, 0x04, 0x00, 0, 0, 0, 0});
  EXPECT_EQ(f.value_valid, 0);
}

}  // namespace
