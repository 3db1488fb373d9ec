// The update package and its check (fota_api.h): the header's tag, its
// layout (fota_package.h) and digest, the signature, each entry's layout
// and a raw entry's own image, each entry's partition digest before
// (source) or after (destination) the update, the backup copies before an
// update, and the check on its own task.
//
// The check holds the busy flag for its run and clears it on every exit.
#include <mbedtls/sha256.h>

#include <cstdio>
#include <cstring>

#include "fota_api.h"
#include "fota_common_priv.h"
#include "fota_internal.h"
#include "fota_main.h"
#include "fota_package.h"
#include "plix.h"
#include "scm.h"
#include "secure/secure_pkgsig.h"
#include "ymra_os.h"
#include "zelt.h"
#include "zelt_mem.h"
#include "zelt_txm.h"

using namespace fota_internal;

namespace {

// The buffer is 0x800 larger than a chunk. data_read_pages is told 0x8000 and may place one more
// page behind it when a range starts inside a page.
constexpr uint32_t kReadBuffer = 0x8800, kChunk = 0x8000;
// The tag's field reaches from byte 36 up to the header's stored digest at byte 190.
constexpr uint32_t kTagAt = 36, kTagField = 190 - 36, kHeaderDigestAt = 190, kCoveredAt = FOTA_PACKAGE_COVERED_AT;
constexpr uint32_t kEntryPayloadSize = 218, kEntryPayloadOffset = 222;
// Byte offsets within one entry. Some 32-bit fields, such as the one at 18, are not on a multiple
// of four, so they are read with le32 and not through a cast pointer.
constexpr uint32_t kEntryPartition = 16, kEntrySourceLength = 18, kEntryDestLength = 22, kEntrySourceDigest = 26,
                   kEntryDestDigest = 58, kEntryAgentType = 226, kEntrySourceFlag = 228, kEntryDestFlag = 230,
                   kEntryCalibrationFlag = 236;
// Reported in place of a partition id when a failure belongs to no partition, such as a failed
// read of the header.
constexpr uint16_t kNoPartition = 1000;
constexpr uint16_t kCalibrationAgent = FOTA_PACKAGE_AGENT_CALIBRATION;
constexpr uint32_t kCalibrationSlot = FOTA_PACKAGE_CALIBRATION_SLOT, kCalibrationHeader = FOTA_PACKAGE_CALIBRATION_HEADER;
static_assert(FOTA_PACKAGE_SIGNATURE_BYTES == SECURE_PKGSIG_SIGNATURE_BYTES, "the signature the secure world checks");
// Slept before each chunk so that other tasks get to run during a long digest. It adds up: 1 MiB
// is 32 chunks, so at least about 480 ms of pauses.
constexpr uint32_t kChunkPauseMs = 15;
constexpr const char *kTag = "UPD_PKG";
constexpr const char *kCheckTaskName = "ymraFotaCheckPckgTask";
constexpr uint32_t kCheckTaskStack = 12288, kCheckTaskPriority = 230;

// Level 1, so the sink needs a verbosity of 2 or more; the digests at level 2 need 3 or more.
void report_partition(uint16_t partition, uint8_t code) {
  ymra_fota_urc_printf(1, "#OTAUP: partition [0x%02lX], ret %d", (unsigned long)partition, (int)code);
}

void report_digest(uint16_t partition, const uint8_t d[32]) {
  char hex[65];
  // Each call writes two digits and a terminator, and the next call overwrites that terminator: 64
  // digits and the last zero fill the 65 bytes.
  for (int i = 0; i < 32; i++) std::snprintf(hex + 2 * i, 3, "%02X", d[i]);
  ymra_fota_urc_printf(2, "#OTAUP: [0x%02lX] %s", (unsigned long)partition, hex);
}

void check_failed_urc(uint8_t code) {
  uint32_t value = code;
  if (fota_common_send_urc(YMRA_FOTA_EV_INTEGRITY_FAIL, &value, 1) != 1) FOTA_LOG_ERROR("Failed sending URC");
}

// The backup copies of the boot images and their offsets in the record.
uint8_t backup_partitions(uint8_t *buffer) {
  struct Copy {
    uint16_t from, to;
    const char *copy_error, *offset_error;
  };
  // The order is tied to the code below: off[0] to off[3] follow it and go into the record as
  // apps, tz, rpm and tz_devcfg. A new row needs its own offset and record field.
  constexpr Copy kCopies[] = {
      {YMRA_FOTA_PART_APPS, YMRA_FOTA_PART_APPS_BACKUP, "AGENT Partition copy Error", "AGENT Get offset Error"},
      {YMRA_FOTA_PART_TZ, YMRA_FOTA_PART_TZ_BACKUP, "TZ Partition copy Error", "TZ Get offset Error"},
      {YMRA_FOTA_PART_RPM, YMRA_FOTA_PART_RPM_BACKUP, "RPM Partition copy Error", "RPM Get offset Error"},
      {YMRA_FOTA_PART_TZ_DEVCFG, YMRA_FOTA_PART_TZ_DEVCFG_BACKUP, "TZ_DEVCFG Partition copy Error",
       "TZ_DEVCFG Get offset Error"},
  };
  for (const Copy &c : kCopies)
    if (!ymra_fota_partition_copy(c.from, c.to, buffer)) {
      FOTA_LOG_ERROR("%s", c.copy_error);
      return YMRA_FOTA_RESULT_BACKUP;
    }
  uint32_t off[4] = {};
  for (int i = 0; i < 4; i++)
    if (!ymra_fota_base_partition_offset_get(kCopies[i].to, &off[i])) {
      FOTA_LOG_ERROR("%s", kCopies[i].offset_error);
      return YMRA_FOTA_RESULT_READ;
    }
  // The check holds the busy flag: the record is written directly.
  YMRA_FOTA_STATE_RECORD r;
  if (!ymra_fota_state_record_read(&r)) {
    FOTA_LOG_ERROR("ymra_fota_state_set_offset_partitions Error");
    return YMRA_FOTA_RESULT_READ;
  }
  r.backup_apps = off[0];
  r.backup_tz = off[1];
  r.backup_rpm = off[2];
  r.backup_tz_devcfg = off[3];
  if (!ymra_fota_state_record_write(&r)) {
    FOTA_LOG_ERROR("ymra_fota_state_set_offset_partitions Error");
    return YMRA_FOTA_RESULT_READ;
  }
  // Sent from the backup step, which a source check alone reaches; a destination check that passes
  // does not come here.
  if (fota_common_send_urc(YMRA_FOTA_EV_INTEGRITY_PASS, nullptr, 0) != 1) FOTA_LOG_ERROR("Failed sending URC");
  return YMRA_FOTA_RESULT_OK;
}

// A refusal: the console line, the report line, the event line; the code.
uint8_t refuse(uint16_t partition, uint8_t code, const char *why) {
  debug_console_printf("fota: package refused (%d): %s\n", (int)code, why);
  FOTA_LOG_ERROR("Package refused: %s", why);
  report_partition(partition, code);
  check_failed_urc(code);
  return code;
}

// SHA-256 of [offset, offset + length) of a partition and, when tail is
// not null, of its part from offset + split, in one pass over the bytes.
bool sha256_two(uint16_t id, uint32_t offset, uint32_t length, uint32_t split, uint8_t whole[32], uint8_t tail[32],
                uint8_t *buffer) {
  mbedtls_sha256_context a, b;
  mbedtls_sha256_init(&a);
  mbedtls_sha256_init(&b);
  bool ok = split <= length && mbedtls_sha256_starts_ret(&a, 0) == 0 && (!tail || mbedtls_sha256_starts_ret(&b, 0) == 0);
  for (uint32_t at = 0; ok && at < length; at += kChunk) {
    const uint32_t n = length - at < kChunk ? length - at : kChunk;
    ymra_os_taskSleep(ymra_os_ms2ticks(kChunkPauseMs));
    // Refuses a range that would pass the 32-bit offsets before the sum handed to the read can
    // wrap.
    ok = (uint64_t)offset + at + n <= 0xFFFFFFFFull &&
         ymra_fota_base_partition_data_read_pages(id, offset + at, buffer, n, kChunk) == 1 &&
         mbedtls_sha256_update_ret(&a, buffer, n) == 0;
    if (ok && tail && at + n > split) {
      // The tail may begin inside a chunk. With split 0x9000 the first chunk adds nothing to b,
      // the second, at 0x8000, starts at byte 0x1000 of the buffer, and later ones are taken
      // whole.
      const uint32_t from = split > at ? split - at : 0;
      ok = mbedtls_sha256_update_ret(&b, buffer + from, n - from) == 0;
    }
  }
  ok = ok && mbedtls_sha256_finish_ret(&a, whole) == 0 && (!tail || mbedtls_sha256_finish_ret(&b, tail) == 0);
  // Reached on success and on failure alike, so both contexts are released whichever step ended
  // the loop.
  mbedtls_sha256_free(&a);
  mbedtls_sha256_free(&b);
  return ok;
}

// Given to fota_package_entry_layout as a callback, so that the layout rules can ask for a
// partition's size without knowing the flash layer. The first parameter is the callback's unused
// context.
int partition_bytes(void *, uint16_t id, uint32_t *bytes) {
  uint32_t block = 0;
  return ymra_fota_base_partition_info_get(id, &block, bytes) == 1 ? 1 : 0;
}

// The secure world's answer on the signature of the signed bytes' digest:
// 1 the maker's, 0 not, -1 the service did not answer.
int signature_verified(const uint8_t digest[32], const uint8_t signature[FOTA_PACKAGE_SIGNATURE_BYTES]) {
  zelt_mem_region_t r = nullptr;
  zelt_mem_region_attr_t got;
  // The record goes to the secure world by physical address. Uncached memory makes the bytes
  // written here reach it without a cache clean.
  if (zelt_mem_region_create_uncached(&r, ZELT_MEM_PAGE_SIZE, &got) != 0) return -1;
  auto *page = reinterpret_cast<uint8_t *>(got.virtaddr);
  std::memcpy(page, digest, SECURE_PKGSIG_DIGEST_BYTES);
  std::memcpy(page + SECURE_PKGSIG_DIGEST_BYTES, signature, SECURE_PKGSIG_SIGNATURE_BYTES);
  scm_desc d{};
  d.arginfo = 2;
  d.args[0] = got.physaddr;
  d.args[1] = SECURE_PKGSIG_RECORD_BYTES;
  const int rc = scm_call2_retry(SECURE_FN_PKGSIG_VERIFY, &d);
  // Deleted before the result is looked at, so both ways out have released the region.
  zelt_mem_region_delete(r);
  if (rc != 0) return -1;
  return d.ret[0] == 1 ? 1 : 0;
}

// The signature behind the covered region against the signed bytes'
// digest; YMRA_FOTA_RESULT_OK or the refusal's code.
uint8_t check_signature(const fota_package_layout &layout, uint32_t area, const uint8_t signed_digest[32]) {
  uint8_t trailer[FOTA_PACKAGE_TRAILER_BYTES], signature[FOTA_PACKAGE_SIGNATURE_BYTES];
  // The trailer lies directly behind the covered bytes and may not fit into the area any more. The
  // sum is taken in 64 bits so that it cannot wrap.
  const bool room = (uint64_t)layout.end + sizeof trailer <= area;
  if (room && ymra_fota_base_partition_data_read(YMRA_FOTA_PART_PACKAGE, layout.end, trailer, sizeof trailer) != 1)
    return refuse(kNoPartition, YMRA_FOTA_RESULT_READ, "signature not read");
  // Without room the trailer was not read, and the order of this test keeps its unset bytes from
  // being looked at. A missing trailer and one that holds no signature are treated alike, as an
  // unsigned package.
  if (!room || !fota_package_signature(trailer, signature)) {
    // Unsigned packages are taken only where unsigned modules are.
    if (!zelt_module_unsigned_allowed()) return refuse(YMRA_FOTA_PART_PACKAGE, YMRA_FOTA_RESULT_UNSIGNED, "not signed");
    debug_console_printf("fota: unsigned package taken (allow_unsigned)\n");
    return YMRA_FOTA_RESULT_OK;
  }
  const int v = signature_verified(signed_digest, signature);
  // Both 0 and -1 refuse: a service that does not answer counts as a failed check, with its own
  // text.
  if (v != 1)
    return refuse(YMRA_FOTA_PART_PACKAGE, YMRA_FOTA_RESULT_SIGNATURE,
                  v < 0 ? "the signature could not be checked" : "signature is not the maker's");
  return YMRA_FOTA_RESULT_OK;
}

// A raw entry's payload: its bytes must be the destination the entry
// names, and an application image's own digest must hold, as the boot
// loader will ask of it. YMRA_FOTA_RESULT_OK or the refusal's code.
uint8_t check_raw_payload(uint16_t i, const uint8_t *entry, uint8_t *buf) {
  const uint16_t partition = le16(entry + kEntryPartition);
  const uint32_t size = le32(entry + kEntryPayloadSize), offset = le32(entry + kEntryPayloadOffset);
  uint8_t whole[32], body_digest[32], expected[32];
  uint32_t body = 0;
  uint32_t split = 0;
  bool image = false;
  if (partition == YMRA_FOTA_PART_APPS) {
    uint8_t head[FOTA_PACKAGE_APP_HEADER_BYTES] = {};
    // The size comes first: it keeps the header read within the payload, and the subtraction of
    // the header's length below from going under zero.
    if (size < sizeof head ||
        ymra_fota_base_partition_data_read(YMRA_FOTA_PART_PACKAGE, offset, head, sizeof head) != 1 ||
        !fota_package_app_image(head, size, &body, expected))
      return refuse(partition, YMRA_FOTA_RESULT_MISMATCH, "the application image's header is not whole");
    image = true;
    split = FOTA_PACKAGE_APP_HEADER_BYTES;
  }
  // The image's body digest covers its body length; the payload digest all
  // of it: one pass when they end together (the tools' images), else two.
  const bool together = !image || body == size - FOTA_PACKAGE_APP_HEADER_BYTES;
  if (!sha256_two(YMRA_FOTA_PART_PACKAGE, offset, size, split, whole, body_digest, buf) ||
      (image && !together &&
       !ymra_fota_partition_sha256(YMRA_FOTA_PART_PACKAGE, body, offset + FOTA_PACKAGE_APP_HEADER_BYTES, body_digest,
                                   buf)))
    return refuse(kNoPartition, YMRA_FOTA_RESULT_DIGEST, "payload digest not computed");
  // Compared for each raw entry, while the image's own digest further down applies to the apps
  // partition alone.
  if (std::memcmp(whole, entry + kEntryDestDigest, sizeof whole) != 0) {
    FOTA_LOG_ERROR("Payload SHA256 Check Error, Index: %d", (int)i);
    return refuse(partition, YMRA_FOTA_RESULT_MISMATCH, "the payload is not the destination its entry names");
  }
  if (image && std::memcmp(body_digest, expected, sizeof expected) != 0)
    return refuse(partition, YMRA_FOTA_RESULT_MISMATCH, "the application image's own digest does not match");
  return YMRA_FOTA_RESULT_OK;
}

// Every entry's layout, and a raw entry's payload, before any partition is
// read for it. YMRA_FOTA_RESULT_OK or the refusal's code.
uint8_t check_entries(const fota_package_layout &layout, uint8_t *entry, uint8_t *buf) {
  // This whole pass ends before run_check digests the first partition, so a bad last entry is
  // found without the long partition reads. Agents other than raw and delta get the layout test
  // alone.
  for (uint16_t i = 0; i < layout.count; i++) {
    if (!read_entry(i, entry)) return refuse(kNoPartition, YMRA_FOTA_RESULT_READ, "entry not read");
    const fota_package_fault f = fota_package_entry_layout(&layout, entry, partition_bytes, nullptr);
    if (f != FOTA_PACKAGE_FAULT_NONE) {
      FOTA_LOG_ERROR("Entry %d: %s", (int)i, fota_package_fault_text(f));
      return refuse(le16(entry + kEntryPartition), YMRA_FOTA_RESULT_LAYOUT, fota_package_fault_text(f));
    }
    const uint16_t agent = le16(entry + kEntryAgentType);
    if (agent == FOTA_PACKAGE_AGENT_RAW) {
      const uint8_t rc = check_raw_payload(i, entry, buf);
      if (rc != YMRA_FOTA_RESULT_OK) return rc;
    } else if (agent == FOTA_PACKAGE_AGENT_DELTA) {
      // Zeroed because a payload shorter than the header is not read at all;
      // fota_package_delta_header then judges it from the true size.
      uint8_t h[FOTA_PACKAGE_DELTA_HEADER_BYTES] = {};
      uint32_t block = 0, bytes = 0;
      const uint32_t size = le32(entry + kEntryPayloadSize);
      if (size >= sizeof h &&
          ymra_fota_base_partition_data_read(YMRA_FOTA_PART_PACKAGE, le32(entry + kEntryPayloadOffset), h, sizeof h) != 1)
        return refuse(kNoPartition, YMRA_FOTA_RESULT_READ, "delta header not read");
      ymra_fota_base_partition_info_get(le16(entry + kEntryPartition), &block, &bytes);
      const fota_package_fault d = fota_package_delta_header(h, size, block);
      if (d != FOTA_PACKAGE_FAULT_NONE)
        return refuse(le16(entry + kEntryPartition), YMRA_FOTA_RESULT_LAYOUT, fota_package_fault_text(d));
    }
  }
  return YMRA_FOTA_RESULT_OK;
}

// One run of the check; the result code (1 passed).
uint8_t run_check(uint8_t source, uint8_t *buf, uint8_t *header, uint8_t *entry) {
  uint8_t digest[32];
  if (!read_header(header)) {
    report_partition(kNoPartition, YMRA_FOTA_RESULT_READ);
    return YMRA_FOTA_RESULT_READ;
  }
  // strnlen comes first: it finds a field without a terminator, on which strcmp would read past
  // the tag.
  if (strnlen(reinterpret_cast<const char *>(header + kTagAt), kTagField) == kTagField ||
      std::strcmp(reinterpret_cast<const char *>(header + kTagAt), kTag) != 0) {
    FOTA_LOG_ERROR("No tag");
    report_partition(YMRA_FOTA_PART_PACKAGE, YMRA_FOTA_RESULT_NO_TAG);
    check_failed_urc(YMRA_FOTA_RESULT_NO_TAG);
    return YMRA_FOTA_RESULT_NO_TAG;
  }
  uint32_t block = 0, area = 0;
  if (ymra_fota_base_partition_info_get(YMRA_FOTA_PART_PACKAGE, &block, &area) != 1) {
    report_partition(kNoPartition, YMRA_FOTA_RESULT_READ);
    return YMRA_FOTA_RESULT_READ;
  }
  fota_package_layout layout{};
  const fota_package_fault fault = fota_package_header_layout(header, area, &layout);
  if (fault != FOTA_PACKAGE_FAULT_NONE) return refuse(YMRA_FOTA_PART_PACKAGE, YMRA_FOTA_RESULT_LAYOUT, fota_package_fault_text(fault));
  uint8_t signed_digest[32];
  // One pass yields two digests. The signed one starts at byte 0 and so takes in the header's
  // stored digest too; the other starts at kCoveredAt and is compared with that stored value.
  if (!sha256_two(YMRA_FOTA_PART_PACKAGE, 0, layout.end, kCoveredAt, signed_digest, digest, buf)) {
    FOTA_LOG_ERROR("Header SHA256 Error");
    report_partition(kNoPartition, YMRA_FOTA_RESULT_DIGEST);
    check_failed_urc(YMRA_FOTA_RESULT_DIGEST);
    return YMRA_FOTA_RESULT_DIGEST;
  }
  report_digest(YMRA_FOTA_PART_PACKAGE, digest);
  if (std::memcmp(digest, header + kHeaderDigestAt, sizeof digest) != 0) {
    FOTA_LOG_ERROR("UP Header CRC Error");
    debug_console_printf("fota: package refused (%d): header digest does not match\n", (int)YMRA_FOTA_RESULT_MISMATCH);
    report_partition(YMRA_FOTA_PART_PACKAGE, YMRA_FOTA_RESULT_MISMATCH);
    check_failed_urc(YMRA_FOTA_RESULT_MISMATCH);
    return YMRA_FOTA_RESULT_MISMATCH;
  }
  // The signature is judged before an entry is read, so the sizes and offsets in the entries are
  // not acted on for a package that fails it.
  uint8_t rc = check_signature(layout, area, signed_digest);
  if (rc == YMRA_FOTA_RESULT_OK) rc = check_entries(layout, entry, buf);
  if (rc != YMRA_FOTA_RESULT_OK) return rc;
  const uint16_t n = layout.count;
  uint32_t calibration_entries = 0;
  bool calibration_check = false;
  for (uint16_t i = 0; i < n; i++) {
    if (!read_entry(i, entry)) {
      report_partition(kNoPartition, YMRA_FOTA_RESULT_READ);
      check_failed_urc(YMRA_FOTA_RESULT_READ);
      return YMRA_FOTA_RESULT_READ;
    }
    uint16_t partition = le16(entry + kEntryPartition);
    // Tested within the loop so that the report can name the entry's partition. The same test
    // after the loop catches a bad source on a package without entries.
    if (source > YMRA_FOTA_CHECK_DESTINATION) {
      FOTA_LOG_ERROR("Bad action %d", (int)source);
      report_partition(partition, YMRA_FOTA_RESULT_BAD_ACTION);
      check_failed_urc(YMRA_FOTA_RESULT_BAD_ACTION);
      return YMRA_FOTA_RESULT_BAD_ACTION;
    }
    const bool wanted = source == YMRA_FOTA_CHECK_SOURCE ? le16(entry + kEntrySourceFlag) == 1
                                                         : le16(entry + kEntryDestFlag) == 1;
    // A flag other than 1 skips the entry, and a skipped calibration entry is not counted either.
    if (!wanted) continue;
    const uint32_t length = le32(entry + (source == YMRA_FOTA_CHECK_SOURCE ? kEntrySourceLength : kEntryDestLength));
    const uint8_t *expected = entry + (source == YMRA_FOTA_CHECK_SOURCE ? kEntrySourceDigest : kEntryDestDigest);
    const uint16_t agent = le16(entry + kEntryAgentType);
    uint32_t offset = 0;
    if (agent == kCalibrationAgent) {
      // For this agent the entry's partition field is an item number and not a partition id: item
      // 2 begins at 2 * kCalibrationSlot, and its digest starts behind the item's header. The id
      // is replaced only after the offset was worked out from it.
      offset = partition * kCalibrationSlot + kCalibrationHeader;
      partition = YMRA_FOTA_PART_CALIBRATION;
      calibration_entries++;
      if (le16(entry + kEntryCalibrationFlag) == 1) calibration_check = true;
    }
    if (!ymra_fota_partition_sha256(partition, length, offset, digest, buf)) {
      FOTA_LOG_ERROR("SHA256 Partition Calc Error, Index: %d, AgentType %d", (int)i, (int)agent);
      report_partition(partition, YMRA_FOTA_RESULT_DIGEST);
      check_failed_urc(YMRA_FOTA_RESULT_DIGEST);
      return YMRA_FOTA_RESULT_DIGEST;
    }
    report_digest(partition, digest);
    if (std::memcmp(digest, expected, sizeof digest) != 0) {
      FOTA_LOG_ERROR("SHA256 Check Error, Index: %d, AgentType %d", (int)i, (int)agent);
      report_partition(partition, YMRA_FOTA_RESULT_MISMATCH);
      check_failed_urc(YMRA_FOTA_RESULT_MISMATCH);
      return YMRA_FOTA_RESULT_MISMATCH;
    }
  }
  if (source == YMRA_FOTA_CHECK_SOURCE && calibration_check) {
    uint32_t passed = 0;
    if (!ymra_fota_calibration_items_check(&passed)) {
      report_partition(YMRA_FOTA_PART_CALIBRATION, YMRA_FOTA_RESULT_CALIBRATION);
      return YMRA_FOTA_RESULT_CALIBRATION;
    }
    // The number of items that passed must equal the number of calibration entries checked above,
    // so a missing item and a surplus one both refuse.
    if (passed != calibration_entries) {
      report_partition(YMRA_FOTA_PART_CALIBRATION, YMRA_FOTA_RESULT_CALIBRATION_COUNT);
      return YMRA_FOTA_RESULT_CALIBRATION_COUNT;
    }
  }
  if (source > YMRA_FOTA_CHECK_DESTINATION) return YMRA_FOTA_RESULT_BAD_ACTION;
  // Last, so a package refused earlier leaves the existing backup copies and their recorded
  // offsets as they were.
  if (source == YMRA_FOTA_CHECK_SOURCE) {
    const uint8_t rc = backup_partitions(buf);
    if (rc != YMRA_FOTA_RESULT_OK) {
      report_partition(kNoPartition, rc);
      return rc;
    }
  }
  return YMRA_FOTA_RESULT_OK;
}

// The check task's request.
struct CheckRequest {
  YMRA_FOTA_HANDLE *h;
  uint8_t source;
  uintptr_t user_data;
};
// Still set after the task has ended: the next async call deletes the finished task, and a failed
// delete tells it that the check is still running.
YMRA_OS_TASK_HANDLE g_check_task;

void check_task_fn(uintptr_t arg) {
  auto *q = reinterpret_cast<CheckRequest *>(arg);
  if (!q) {
    FOTA_LOG_ERROR("_ymra_fota_check_pckg_task_fn bad settings");
    return;
  }
  if (!q->h) {
    FOTA_LOG_ERROR("_ymra_fota_check_pckg_task_fn invalid handle");
  } else {
    const int32_t ok = ymra_fota_update_package_check_setup_verbose(q->h, q->source);
    if (!ok) FOTA_LOG_ERROR("ymra_fota_update_package_check_setup_verbose Error");
    // The handle may have gone meanwhile: only a listed one hears back.
    if (ymra_fota_handle_valid(q->h) && q->h->callback) {
      // The event's value is the reverse of the API's return: 0 for a passed check, 1 for a failed
      // one.
      uint8_t failed = ok ? 0 : 1;
      q->h->callback(q->h, YMRA_FOTA_EVENT_CHECK, 1, &failed, q->h->user_data);
    }
  }
  ymra_os_free(q);
}

}  // namespace

extern "C" {

int32_t ymra_fota_partition_sha256(uint16_t id, uint32_t length, uint32_t offset, uint8_t digest[32],
                                   uint8_t *buffer) {
  if (!digest || !buffer) return 0;
  // The two calls order their arguments differently: this one takes the length before the offset,
  // sha256_two the offset before the length. A null tail asks for one digest.
  return sha256_two(id, offset, length, 0, digest, nullptr, buffer) ? 1 : 0;
}

int32_t ymra_fota_update_package_check_setup_verbose(YMRA_FOTA_HANDLE *h, uint8_t source) {
  if (!begin(h, false)) return 0;
  YMRA_FOTA_CONTEXT *ctx = context();
  // From here to the clearing below, deinit is refused by its begin, so ctx stays valid for the
  // whole run.
  ctx->busy = 1;
  auto *buf = static_cast<uint8_t *>(ymra_os_malloc(kReadBuffer));
  auto *header = static_cast<uint8_t *>(ymra_os_malloc(kHeaderBytes));
  auto *entry = static_cast<uint8_t *>(ymra_os_malloc(kEntryBytes));
  // Holds unless all three buffers were allocated and the check ran, so a partial allocation ends
  // as NO_MEMORY.
  uint8_t rc = YMRA_FOTA_RESULT_NO_MEMORY;
  if (!buf || !header || !entry)
    report_partition(kNoPartition, YMRA_FOTA_RESULT_NO_MEMORY);
  else
    rc = run_check(source, buf, header, entry);
  ymra_os_free(buf);
  ymra_os_free(header);
  ymra_os_free(entry);
  if (rc == YMRA_FOTA_RESULT_OK && source <= YMRA_FOTA_CHECK_DESTINATION) ctx->package_checked = 1;
  // From here a deinit can get through and release the handle; finish therefore looks it up again
  // and ctx is not used any more.
  ctx->busy = 0;
  return finish(h, rc == YMRA_FOTA_RESULT_OK, rc);
}

int32_t ymra_fota_update_package_check_setup(YMRA_FOTA_HANDLE *h, ymra_atp_handle_t atp, uint8_t instance,
                                             uint8_t source, uint16_t verbose) {
  // Set before the sink is turned on, so the first line is already filtered by the new level. The
  // check runs in the caller's task, and the sink is turned off when it returns.
  report_verbosity_set(verbose);
  report_sink_set(atp, instance, true);
  const int32_t ok = ymra_fota_update_package_check_setup_verbose(h, source);
  report_sink_set(nullptr, 0, false);
  return ok;
}

int32_t ymra_fota_update_package_check_async(YMRA_FOTA_HANDLE *h, uint8_t source, uintptr_t user_data) {
  // -1 means bad arguments, and a user_data of 0 counts as one; 0 means the check could not be
  // started. 1 says only that the task was created: the verdict comes through the handle's
  // callback.
  if (!h || !ymra_fota_handle_valid(h) || !user_data) {
    FOTA_LOG_ERROR("Invalid arguments");
    return -1;
  }
  if (g_check_task) {
    if (ymra_os_taskDelete(g_check_task) != YMRA_OS_SUCCESS) {
      FOTA_LOG_ERROR("Delete task failed: integrity check ongoing");
      FOTA_LOG_ERROR("Check_Package Clean task Error");
      return 0;
    }
    g_check_task = nullptr;
  }
  auto *q = static_cast<CheckRequest *>(ymra_os_calloc(sizeof(CheckRequest)));
  if (!q) {
    FOTA_LOG_ERROR("Fota delta check async Error");
    return 0;
  }
  *q = CheckRequest{h, source, user_data};
  YMRA_OS_TASK_ATTR_HANDLE ta = nullptr;
  // The 6 counts the attributes: six names, then their six values in the same order. Adding one
  // means changing the count and both halves.
  uint32_t rc = ymra_os_taskSetAttrItem(&ta, 6, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TASK_ATTR_STACK_SIZE,
                                        YMRA_OS_TASK_ATTR_PRIORITY, YMRA_OS_TASK_ATTR_THRESHOLD,
                                        YMRA_OS_TASK_ATTR_AUTOSTART, YMRA_OS_V(0), YMRA_OS_V(kCheckTaskName),
                                        YMRA_OS_V(kCheckTaskStack), YMRA_OS_V(kCheckTaskPriority),
                                        YMRA_OS_V(kCheckTaskPriority), YMRA_OS_V(1));
  if (rc == 0) rc = ymra_os_taskCreate(&g_check_task, &ta, check_task_fn, reinterpret_cast<uintptr_t>(q));
  // The attributes serve the creation alone and are destroyed whether or not it succeeded.
  if (ta) ymra_os_taskSetAttrItem(&ta, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
  if (rc != 0) {
    FOTA_LOG_ERROR("Fota delta check async Error");
    g_check_task = nullptr;
    // No task was created to free the request, so it is freed here.
    ymra_os_free(q);
    return 0;
  }
  return 1;
}

// A digest that differs is a successful call with *match set to 0; the return value says whether
// the comparison could be made. On a failure *match is left untouched.
int32_t ymra_fota_partition_source_check(YMRA_FOTA_HANDLE *h, uint16_t index, uint8_t *match) {
  if (!begin(h)) return 0;
  if (!match || index > YMRA_FOTA_STATE_IN_PROGRESS_MAX) return finish(h, false, YMRA_FOTA_RESULT_BAD_ACTION);
  auto *buf = static_cast<uint8_t *>(ymra_os_malloc(kReadBuffer));
  auto *entry = static_cast<uint8_t *>(ymra_os_malloc(kEntryBytes));
  uint8_t rc = YMRA_FOTA_RESULT_OK;
  uint8_t digest[32];
  // The first step that fails sets the code and skips the rest, and both buffers are then freed in
  // one place.
  if (!buf || !entry)
    rc = YMRA_FOTA_RESULT_NO_MEMORY;
  else if (!read_entry(index, entry))
    rc = YMRA_FOTA_RESULT_READ;
  else if (!ymra_fota_partition_sha256(le16(entry + kEntryPartition), le32(entry + kEntrySourceLength), 0, digest, buf))
    rc = YMRA_FOTA_RESULT_DIGEST;
  else
    *match = std::memcmp(digest, entry + kEntrySourceDigest, sizeof digest) == 0 ? 1 : 0;
  ymra_os_free(buf);
  ymra_os_free(entry);
  return finish(h, rc == YMRA_FOTA_RESULT_OK, rc);
}

}  // extern "C"
