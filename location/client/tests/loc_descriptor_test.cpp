// The location service's descriptor against the client's tables: every
// message the client sends or reads is defined, its decoded record is the
// size the client's table gives it (a request of another size is refused
// before it is sent), and its largest encoded form is the service's.
#include <gtest/gtest.h>

#include "loc_client.h"
#include "loc_service_v02.h"

namespace {

const bxp_idl_service_object *svc() { return loc_service_object_get(2, 8, 6); }

struct Row {
  uint16_t id;
  uint32_t max_len;  // largest encoded form
};

// Requests, each answered by the generic result of its id.
constexpr Row kRequests[] = {
    {0x21, 18}, {0x22, 77}, {0x23, 4},  {0x2B, 0},  {0x2D, 18}, {0x2E, 540}, {0x2F, 4},   {0x36, 70},
    {0x37, 14}, {0x38, 7},  {0x3C, 21}, {0x3D, 39}, {0x3F, 21}, {0x40, 21},  {0x41, 14},  {0x42, 22},
    {0x44, 7},  {0x47, 36}, {0x4A, 4},  {0x4D, 36}, {0x4E, 1053}, {0x4F, 11}, {0x50, 0},  {0x51, 7},
    {0x55, 5},  {0x56, 4467}, {0x59, 7}, {0x5E, 5}, {0x61, 7},   {0x62, 0},   {0x64, 16},
};
// Answers (same id as their request) and indications.
constexpr Row kIndications[] = {
    {0x24, 2412}, {0x25, 776}, {0x26, 783}, {0x2B, 790}, {0x2D, 7},    {0x2E, 7},    {0x2F, 7},   {0x34, 7},
    {0x35, 85},   {0x36, 21},  {0x37, 21},  {0x38, 2193}, {0x3C, 21},  {0x3D, 14},   {0x3E, 28},  {0x3F, 460},
    {0x40, 21},   {0x41, 14},  {0x42, 145}, {0x44, 7},   {0x47, 11},   {0x48, 2074}, {0x4A, 11},  {0x4D, 7},
    {0x4E, 23},   {0x4F, 7},   {0x50, 111}, {0x51, 1569}, {0x54, 692}, {0x55, 4296}, {0x56, 272}, {0x59, 35},
    {0x5E, 775},  {0x60, 4301}, {0x61, 28}, {0x62, 22},  {0x63, 3768}, {0x64, 4016},
};

TEST(LocDescriptor, EveryRequestHasTheClientsSizeAndTheServicesLength) {
  for (const Row &r : kRequests) {
    SCOPED_TRACE(r.id);
    static const uint8_t payload = 0;
    const void *out = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(loc_req_payload_lookup(r.id, &payload, &out, &size), 1);
    uint32_t c_len = 99, len = 0;
    ASSERT_EQ(bxp_idl_get_message_c_struct_len(svc(), BXP_IDL_REQ, r.id, &c_len), 0);
    EXPECT_EQ(c_len, size);
    ASSERT_EQ(bxp_idl_get_max_message_len(svc(), BXP_IDL_REQ, r.id, &len), 0);
    EXPECT_EQ(len, r.max_len);
    ASSERT_EQ(bxp_idl_get_max_message_len(svc(), BXP_IDL_RESP, r.id, &len), 0);
    EXPECT_EQ(len, 7u);
  }
}

TEST(LocDescriptor, EveryAnswerAndIndicationFitsTheClientsBuffer) {
  for (const Row &r : kIndications) {
    SCOPED_TRACE(r.id);
    int is_event = -1;
    const uint32_t size = loc_ind_decoded_size(r.id, &is_event);
    ASSERT_NE(size, 0u);
    uint32_t c_len = 0, len = 0;
    ASSERT_EQ(bxp_idl_get_message_c_struct_len(svc(), BXP_IDL_IND, r.id, &c_len), 0);
    EXPECT_EQ(c_len, size);
    ASSERT_EQ(bxp_idl_get_max_message_len(svc(), BXP_IDL_IND, r.id, &len), 0);
    EXPECT_EQ(len, r.max_len);
  }
}

}  // namespace
