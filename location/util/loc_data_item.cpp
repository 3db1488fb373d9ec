// The payload sizes of the location engine's data items
// (loc_small_routines.h), as one table by item id.
#include <array>

#include "loc_small_routines.h"
#include "msg.h"

namespace {

constexpr uint32_t kFirstId = 32, kLastId = 100;
constexpr int32_t kUnknown = -1, kNoPayload = 0;

struct Size {
  uint8_t id;
  uint16_t bytes;
};
constexpr Size kSizes[] = {
    {32, 4},   {33, 16},  {34, 76},  {35, 1},   {41, 0},   {42, 0},    {43, 0},  {44, 0},   {45, 16},
    {46, 568}, {47, 1},   {48, 0},   {49, 0},   {50, 8},   {51, 4},    {54, 72}, {55, 8},   {56, 4},
    {57, 24},  {60, 16},  {61, 40},  {63, 16},  {64, 20},  {65, 12},   {66, 24}, {67, 8},   {68, 4},
    {69, 40},  {70, 516}, {71, 28},  {74, 1},   {76, 4},   {77, 36},   {78, 1044}, {79, 8}, {80, 1},
    {81, 4},   {85, 4},   {86, 4648}, {89, 4},  {94, 4},   {97, 4},    {98, 0},  {100, 8},
};

constexpr std::array<int32_t, kLastId - kFirstId + 1> make_table() {
  std::array<int32_t, kLastId - kFirstId + 1> t{};
  for (auto &v : t) v = kUnknown;
  for (const Size &s : kSizes) t[s.id - kFirstId] = s.bytes;
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

uint32_t loc_data_item_size(uint32_t id, const void *payload, const void **out_payload, uint32_t *out_size) {
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "loc_data_item_size: item %u", (unsigned)id);
  const int32_t bytes = id >= kFirstId && id <= kLastId ? kTable[id - kFirstId] : kUnknown;
  if (bytes == kUnknown) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "loc_data_item_size: unknown item %u", (unsigned)id);
    return 0;
  }
  if (out_payload) *out_payload = bytes == kNoPayload ? nullptr : payload;
  if (out_size) *out_size = (uint32_t)bytes;
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "loc_data_item_size: item %u, %u bytes", (unsigned)id, (unsigned)bytes);
  return 1;
}
