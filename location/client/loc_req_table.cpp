// The location service's request and indication tables.
#include <stddef.h>

#include "loc_client.h"

namespace {

// Answers, by message id, how large a request's or indication's decoded record is. The request
// lookup gives locClientSendReq its payload and size, and the indication lookup sizes the buffers
// and copies on the receiving side. The tables are constant and searched from the front, so rows
// need no order.
struct Size {
  uint32_t id, size;
};

// Sizes are those of the decoded records, not of the encoded messages: 0x21 has 16 here, while its
// largest encoded form is 18 bytes.
constexpr Size kRequests[] = {
    {0x20, 4},   {0x21, 16},   {0x22, 76}, {0x23, 1},  {0x2D, 16}, {0x2E, 568}, {0x2F, 1},    {0x32, 8},
    {0x33, 4},   {0x36, 72},   {0x37, 8},  {0x38, 4},  {0x39, 24}, {0x3C, 16},  {0x3D, 40},   {0x3F, 16},
    {0x40, 20},  {0x41, 12},   {0x42, 24}, {0x43, 8},  {0x44, 4},  {0x45, 40},  {0x46, 516},  {0x47, 28},
    {0x4A, 1},   {0x4C, 4},    {0x4D, 36}, {0x4E, 1044}, {0x4F, 8}, {0x50, 1},  {0x51, 4},    {0x55, 4},
    {0x56, 4648}, {0x59, 4},   {0x5E, 4},  {0x61, 4},  {0x64, 8},
};
// These ids must stay out of kRequests, which is searched first and would hand the caller's
// payload through.
constexpr uint32_t kNoPayload[] = {0x29, 0x2A, 0x2B, 0x2C, 0x30, 0x31, 0x62};

constexpr Size kEvents[] = {
    {0x24, 2448}, {0x60, 4298}, {0x25, 780}, {0x26, 784}, {0x27, 4},    {0x28, 8},    {0x34, 4},
    {0x35, 104},  {0x3E, 28},   {0x48, 2104}, {0x4B, 4},  {0x54, 704},  {0x63, 4488},
};
constexpr Size kResponses[] = {
    {0x29, 524}, {0x2A, 64},  {0x2B, 792}, {0x2C, 24},  {0x2D, 4},    {0x2E, 4},    {0x2F, 4},   {0x30, 8},
    {0x31, 16},  {0x32, 12},  {0x33, 12},  {0x36, 20},  {0x37, 20},   {0x38, 2232}, {0x39, 4},   {0x3D, 12},
    {0x40, 16},  {0x3C, 12},  {0x3E, 28},  {0x3F, 504}, {0x41, 8},    {0x44, 4},    {0x43, 4},   {0x42, 160},
    {0x46, 4},   {0x45, 4},   {0x47, 8},   {0x4A, 8},   {0x4C, 20},   {0x4E, 24},   {0x4F, 4},   {0x50, 108},
    {0x51, 1576}, {0x5E, 896}, {0x55, 4312}, {0x56, 268}, {0x61, 28}, {0x62, 16},   {0x4D, 4},   {0x59, 44},
    {0x64, 4012},
};

template <size_t N>
const Size *find(const Size (&table)[N], uint32_t id) {
  for (const Size &row : table)
    if (row.id == id) return &row;
  return nullptr;
}

}  // namespace

// For an unknown id out and size are left as they were, so the result must be checked before
// reading them.
int loc_req_payload_lookup(uint32_t reqId, const void *payload, const void **out, uint32_t *size) {
  if (out == nullptr || size == nullptr) return 0;
  if (const Size *row = find(kRequests, reqId)) {
    *out = payload;
    *size = row->size;
    return 1;
  }
  for (uint32_t id : kNoPayload) {
    if (id == reqId) {
      *out = nullptr;
      *size = 0;
      return 1;
    }
  }
  return 0;
}

// 0 stands for an unknown id, so no row may have size 0; is_event is then left unset. For example,
// 0x38 misses kEvents, is found in kResponses and gives 2232 with *is_event 0.
uint32_t loc_ind_decoded_size(uint32_t id, int *is_event) {
  if (const Size *row = find(kEvents, id)) {
    if (is_event) *is_event = 1;
    return row->size;
  }
  if (const Size *row = find(kResponses, id)) {
    if (is_event) *is_event = 0;
    return row->size;
  }
  return 0;
}
