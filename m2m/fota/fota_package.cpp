// The update package's layout (fota_package.h): every count, offset and
// length the package names is checked against what holds it, in 64-bit
// arithmetic, before the check or an agent uses it.
#include "fota_package.h"

#include <cstring>

#include "fota_api.h"
#include "fota_internal.h"
#include "kd_delta.h"

using fota_internal::le16;
using fota_internal::le32;

namespace {

constexpr uint32_t kCountAt = 450;
constexpr uint32_t kEntryPartition = 16, kEntrySourceLength = 18, kEntryDestLength = 22, kEntryPayloadSize = 218,
                   kEntryPayloadOffset = 222, kEntryAgentType = 226;
constexpr uint8_t kSignatureTag[8] = {'P', 'K', 'G', '_', 'S', 'I', 'G', 0};
constexpr uint8_t kAppMagic[4] = {'Y', 'A', 'P', 'P'};
constexpr uint32_t kAppFormat = 1, kAppBodyAt = 8, kAppDigestAt = 32;
constexpr uint32_t kObjectDelta = 1u << 31;  // the sectors word of an object delta

}  // namespace

extern "C" {

fota_package_fault fota_package_header_layout(const uint8_t *header, uint64_t area_bytes, fota_package_layout *out) {
  const uint64_t end = (uint64_t)FOTA_PACKAGE_COVERED_AT + le32(header + FOTA_PACKAGE_COVERED_AT);
  if (end < FOTA_PACKAGE_HEADER_BYTES || end > area_bytes) return FOTA_PACKAGE_FAULT_COVERED;
  const uint16_t n = le16(header + kCountAt);
  const uint64_t table_end = FOTA_PACKAGE_HEADER_BYTES + (uint64_t)FOTA_PACKAGE_ENTRY_BYTES * n;
  if (n > FOTA_PACKAGE_MAX_ENTRIES || table_end > end) return FOTA_PACKAGE_FAULT_COUNT;
  *out = fota_package_layout{(uint32_t)end, n, (uint32_t)table_end};
  return FOTA_PACKAGE_FAULT_NONE;
}

fota_package_fault fota_package_entry_layout(const fota_package_layout *layout, const uint8_t *entry,
                                             fota_package_partition_fn partition, void *ctx) {
  const uint64_t size = le32(entry + kEntryPayloadSize), offset = le32(entry + kEntryPayloadOffset);
  if (offset + size > layout->end || (size && offset < layout->table_end)) return FOTA_PACKAGE_FAULT_PAYLOAD;
  const uint16_t agent = le16(entry + kEntryAgentType), id = le16(entry + kEntryPartition);
  const uint64_t source = le32(entry + kEntrySourceLength), dest = le32(entry + kEntryDestLength);
  uint32_t bytes = 0;
  switch (agent) {
    case FOTA_PACKAGE_AGENT_FILESYSTEM:
    case FOTA_PACKAGE_AGENT_SPECIAL:
      return FOTA_PACKAGE_FAULT_NONE;
    case FOTA_PACKAGE_AGENT_CALIBRATION: {
      if (id >= FOTA_PACKAGE_CALIBRATION_SLOTS || !partition(ctx, YMRA_FOTA_PART_CALIBRATION, &bytes))
        return FOTA_PACKAGE_FAULT_PARTITION;
      const uint64_t at = (uint64_t)id * FOTA_PACKAGE_CALIBRATION_SLOT + FOTA_PACKAGE_CALIBRATION_HEADER;
      return at + source > bytes || at + dest > bytes ? FOTA_PACKAGE_FAULT_LENGTH : FOTA_PACKAGE_FAULT_NONE;
    }
    default:
      break;
  }
  if (id == YMRA_FOTA_PART_STATUS || id == YMRA_FOTA_PART_PACKAGE || !partition(ctx, id, &bytes))
    return FOTA_PACKAGE_FAULT_PARTITION;
  if (source > bytes || dest > bytes) return FOTA_PACKAGE_FAULT_LENGTH;
  if (agent == FOTA_PACKAGE_AGENT_RAW && size != dest) return FOTA_PACKAGE_FAULT_LENGTH;
  return FOTA_PACKAGE_FAULT_NONE;
}

int fota_package_signature(const uint8_t *trailer, uint8_t signature[FOTA_PACKAGE_SIGNATURE_BYTES]) {
  if (std::memcmp(trailer, kSignatureTag, sizeof kSignatureTag) != 0) return 0;
  std::memcpy(signature, trailer + sizeof kSignatureTag, FOTA_PACKAGE_SIGNATURE_BYTES);
  return 1;
}

int fota_package_app_image(const uint8_t *head, uint32_t size, uint32_t *body, uint8_t digest[32]) {
  if (size < FOTA_PACKAGE_APP_HEADER_BYTES || std::memcmp(head, kAppMagic, sizeof kAppMagic) != 0 ||
      le32(head + 4) != kAppFormat)
    return 0;
  const uint32_t n = le32(head + kAppBodyAt);
  if (n > size - FOTA_PACKAGE_APP_HEADER_BYTES) return 0;
  *body = n;
  std::memcpy(digest, head + kAppDigestAt, 32);
  return 1;
}

fota_package_fault fota_package_delta_header(const uint8_t *h, uint32_t payload, uint32_t block) {
  if (payload < FOTA_PACKAGE_DELTA_HEADER_BYTES) return FOTA_PACKAGE_FAULT_DELTA;
  const uint32_t ram = le32(h), sector = le32(h + 4), sectors = le32(h + 8);
  if (sectors & kObjectDelta) return FOTA_PACKAGE_FAULT_NONE;
  if (sectors > YMRA_FOTA_DELTA_SECTORS_MAX || sector == 0 || sector != block || ram < KD_MIN_RAM ||
      ram > YMRA_FOTA_WINDOW_BYTES)
    return FOTA_PACKAGE_FAULT_DELTA;
  return FOTA_PACKAGE_FAULT_NONE;
}

const char *fota_package_fault_text(fota_package_fault f) {
  switch (f) {
    case FOTA_PACKAGE_FAULT_NONE:
      return "none";
    case FOTA_PACKAGE_FAULT_COVERED:
      return "covered region outside the package area";
    case FOTA_PACKAGE_FAULT_COUNT:
      return "entry count over the bound or the table past the package";
    case FOTA_PACKAGE_FAULT_PAYLOAD:
      return "payload outside the package";
    case FOTA_PACKAGE_FAULT_PARTITION:
      return "unknown partition";
    case FOTA_PACKAGE_FAULT_LENGTH:
      return "length over its partition or payload";
    case FOTA_PACKAGE_FAULT_DELTA:
      return "delta header the delta agent refuses";
  }
  return "?";
}

}  // extern "C"
