// The network scans of the device-information service. Items 51 to 53
// ask the modem for a detailed scan of one technology (GSM; LTE in mode 2;
// LTE in mode 3) with the item's band filter, and copy its result entries
// into the caller's 648-byte buffer: word 0 the buffer's size, word 1 the
// entry count, GSM entries of 20 bytes from offset 8 (at most 32), LTE
// entries of 60 bytes from offset 168 (at most 8). Item 62 asks for a plain
// scan and fills a 52-byte summary of up to eight networks.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "devinfo_internal.h"
#include "nas_service_v01.h"

namespace {

constexpr uint32_t kScanBuffer = 648;
constexpr uint32_t kDetailedTimeoutMs = 500000, kPlainTimeoutMs = 3600000;

// Copies n bytes from the entry at `from` to the target at `to`.
struct Span {
  uint8_t to, from, n;
};

// A modem GSM entry (24 bytes) as a 20-byte entry of the buffer.
constexpr Span kGsm[] = {{0, 0, 2}, {2, 2, 1}, {4, 12, 2}, {6, 14, 2}, {8, 18, 2},
                         {10, 4, 2}, {12, 6, 1}, {14, 20, 2}, {16, 8, 4}};
// A modem LTE entry (64 bytes) as a 60-byte entry; its cell count and the
// cells' first and second 16-bit values are copied apart.
constexpr Span kLte[] = {{0, 0, 4}, {4, 4, 2}, {36, 6, 2}, {40, 8, 4}, {44, 12, 1},
                         {46, 14, 2}, {48, 16, 2}, {52, 20, 4}, {56, 18, 2}};

void copy_spans(uint8_t *to, const uint8_t *from, const Span *s, size_t n) {
  for (size_t i = 0; i < n; i++) std::memcpy(to + s[i].to, from + s[i].from, s[i].n);
}

void lte_entry(uint8_t *to, const uint8_t *from) {
  copy_spans(to, from, kLte, sizeof kLte / sizeof kLte[0]);
  uint32_t cells = 0;
  std::memcpy(&cells, from + 24, 4);
  if (cells > NAS_SCAN_LTE_CELLS_MAX) cells = NAS_SCAN_LTE_CELLS_MAX;
  std::memcpy(to + 8, &cells, 4);
  for (uint32_t c = 0; c < cells; c++) {
    std::memcpy(to + 12 + 2 * c, from + 28 + 6 * c, 2);
    std::memcpy(to + 24 + 2 * c, from + 30 + 6 * c, 2);
  }
}

// Item 62's summary: GSM networks code 0, LTE 9 in mode 3 and 7 otherwise;
// another technology, or LTE without a mode, is skipped.
int summary(const nas_perform_network_scan_resp_msg_v01 &r, devinfo_scan_summary &s) {
  if (!r.nas_network_radio_access_technology_valid) {
    DEVINFO_LOG(DEVINFO_ERR, "nas: scan without its network list");
    return -11;
  }
  const uint32_t n = r.nas_network_radio_access_technology_len;
  for (uint32_t i = 0; i < n && i < NAS_SCAN_NETWORKS_MAX_V01; i++) {
    const nas_scan_rat_v01 &e = r.nas_network_radio_access_technology[i];
    uint8_t code = 0;
    if (e.rat == 8) {
      const nas_scan_mode_v01 *mode = nullptr;
      for (uint32_t m = 0; r.lte_modes_valid && m < r.lte_modes_len && m < NAS_SCAN_NETWORKS_MAX_V01; m++)
        if (r.lte_modes[m].mcc == e.mcc && r.lte_modes[m].mnc == e.mnc) mode = &r.lte_modes[m];
      if (!mode) {
        DEVINFO_LOG(DEVINFO_ERR, "nas: scan entry %u without its LTE mode", i);
        continue;
      }
      code = mode->lte_op_mode == 3 ? 9 : 7;
    } else if (e.rat != 4) {
      DEVINFO_LOG(DEVINFO_ERR, "nas: scan entry %u of technology %u skipped", i, e.rat);
      continue;
    }
    if (s.count == DEVINFO_SCAN_SUMMARY_MAX) {
      DEVINFO_LOG(DEVINFO_ERR, "nas: scan found more than %u networks", DEVINFO_SCAN_SUMMARY_MAX);
      break;
    }
    s.net[s.count++] = {e.mcc, e.mnc, code, 0};
  }
  return 0;
}

}  // namespace

namespace devinfo {

int nas_scan(uint16_t item, plix_Device_Info_Record *rec) {
  auto *buf = reinterpret_cast<uint8_t *>(rec->value.addr);
  if (!buf) return DEVINFO_BAD_ARG;
  if (!nas_up()) return DEVINFO_FAILED;
  auto *r = static_cast<nas_perform_network_scan_resp_msg_v01 *>(
      std::calloc(1, sizeof(nas_perform_network_scan_resp_msg_v01)));
  if (!r) return DEVINFO_NO_MEMORY;
  nas_perform_network_scan_req_msg_v01 req{};
  const bool plain = item == DEVINFO_SCAN_SUMMARY;
  if (!plain) {
    req.scan_type_valid = req.tech_mask_valid = 1;
    req.scan_type = 4;
    req.tech_mask = item == DEVINFO_GSM_SCAN ? 1 : 4;
    if (item != DEVINFO_GSM_SCAN) {
      req.lte_mode_mask_valid = 1;
      req.lte_mode_mask = item == DEVINFO_LTE_M_SCAN ? 2 : 4;
    }
    if (const uint64_t bands = band_filter(item - DEVINFO_GSM_SCAN)) {
      req.band_filter_valid = 1;
      req.band_filter = bands;
    }
  }
  int rc = DEVINFO_OK;
  if (nas_send(NAS_PERFORM_NETWORK_SCAN_REQ_V01, &req, sizeof req, r, sizeof *r, "scan",
               plain ? kPlainTimeoutMs : kDetailedTimeoutMs) != 0) {
    rc = DEVINFO_FAILED;
  } else if (plain) {
    devinfo_scan_summary s{};
    rc = summary(*r, s);
    std::memcpy(buf, &s, sizeof s);
  } else {
    std::memset(buf, 0, kScanBuffer);
    const bool gsm = item == DEVINFO_GSM_SCAN;
    const uint8_t *from = gsm ? r->gsm_result : r->lte_result;
    const uint32_t have = gsm ? (r->gsm_result_valid ? r->gsm_result_len : 0)
                              : (r->lte_result_valid ? r->lte_result_len : 0);
    const uint32_t in_size = gsm ? NAS_SCAN_GSM_ENTRY_BYTES : NAS_SCAN_LTE_ENTRY_BYTES;
    const uint32_t out_size = gsm ? 20 : 60, base = gsm ? 8 : 168, max = gsm ? 32 : 8;
    uint32_t n = 0;
    for (; n < max && (n + 1) * in_size <= have; n++) {
      if (gsm) copy_spans(buf + base + n * out_size, from + n * in_size, kGsm, sizeof kGsm / sizeof kGsm[0]);
      else lte_entry(buf + base + n * out_size, from + n * in_size);
    }
    const uint32_t head[2] = {kScanBuffer, n};
    std::memcpy(buf, head, sizeof head);
  }
  if (rc == DEVINFO_OK) {
    std::memset(rec, 0, offsetof(plix_Device_Info_Record, value));
    rec->id = (uint8_t)item;
    rec->type = plain ? DEVINFO_TYPE_SCAN_SUMMARY : DEVINFO_TYPE_SCAN_LIST;
  }
  std::free(r);
  return rc;
}

}  // namespace devinfo
