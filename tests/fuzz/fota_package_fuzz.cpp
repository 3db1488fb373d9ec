// The update package's header and entry check (fota_package.h) over an
// input taken as the whole package area: whatever the input, an entry the
// check passes names only bytes inside the package and partitions of the
// module, and nothing is read outside the input (AddressSanitizer).
#include <cstdlib>
#include <cstring>

#include "fota_api.h"
#include "fota_package.h"

namespace {

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The board's partitions the entries may name (sizes as on the board).
int partition_bytes(void *, uint16_t id, uint32_t *bytes) {
  switch (id) {
    case YMRA_FOTA_PART_APPS:
      *bytes = 0x800000;
      return 1;
    case YMRA_FOTA_PART_CALIBRATION:
      *bytes = 0x200000;
      return 1;
    case 16:
      *bytes = 0x3000000;
      return 1;
    case YMRA_FOTA_PART_STATUS:
    case YMRA_FOTA_PART_PACKAGE:
      *bytes = 0x1000000;
      return 1;
    default:
      return 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < FOTA_PACKAGE_HEADER_BYTES) return 0;
  fota_package_layout layout{};
  if (fota_package_header_layout(data, size, &layout) != FOTA_PACKAGE_FAULT_NONE) return 0;
  if (layout.end > size || layout.table_end > layout.end || layout.count > FOTA_PACKAGE_MAX_ENTRIES) std::abort();
  for (uint16_t i = 0; i < layout.count; i++) {
    const uint8_t *entry = data + FOTA_PACKAGE_HEADER_BYTES + FOTA_PACKAGE_ENTRY_BYTES * i;
    if (fota_package_entry_layout(&layout, entry, partition_bytes, nullptr) != FOTA_PACKAGE_FAULT_NONE) continue;
    const uint64_t payload = le32(entry + 218), offset = le32(entry + 222);
    if (offset + payload > layout.end) std::abort();
    const uint16_t id = uint16_t(entry[16] | entry[17] << 8), agent = uint16_t(entry[226] | entry[227] << 8);
    if (agent == FOTA_PACKAGE_AGENT_RAW && (id == YMRA_FOTA_PART_STATUS || id == YMRA_FOTA_PART_PACKAGE)) std::abort();
    if (agent == FOTA_PACKAGE_AGENT_DELTA && payload >= FOTA_PACKAGE_DELTA_HEADER_BYTES)
      fota_package_delta_header(data + offset, uint32_t(payload), 0x20000);
    uint32_t body = 0;
    uint8_t digest[32];
    if (agent == FOTA_PACKAGE_AGENT_RAW && payload >= FOTA_PACKAGE_APP_HEADER_BYTES &&
        fota_package_app_image(data + offset, uint32_t(payload), &body, digest) &&
        uint64_t(body) + FOTA_PACKAGE_APP_HEADER_BYTES > payload)
      std::abort();
  }
  uint8_t signature[FOTA_PACKAGE_SIGNATURE_BYTES];
  if (uint64_t(layout.end) + FOTA_PACKAGE_TRAILER_BYTES <= size) fota_package_signature(data + layout.end, signature);
  return 0;
}
