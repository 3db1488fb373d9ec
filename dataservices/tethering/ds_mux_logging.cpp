// Frame logging of the data multiplexer on the diagnostic log: data handed
// to a logical port for transmission (code 0x14D6, header {0, 0, DLCI, 5,
// 0, 0, 0}) and packets sent on the physical port (code 0x14D4, header
// {0}). A record carries at most the first 100 octets; an empty packet or
// a code switched off logs nothing.
#include <cstring>

#include "diag.h"
#include "ds_mux_internal.h"

namespace dsmux {
namespace {

constexpr uint16_t kLogLogical = 0x14D6, kLogPhys = 0x14D4;
constexpr uint32_t kLogBytes = 100;

void log_packet(uint16_t code, const uint8_t *hdr, uint32_t hdr_len, const dsm_item_type *pkt) {
  const uint32_t len = dsm_length_packet(pkt);
  if (len == 0 || !log_status(code)) return;
  const uint32_t n = len < kLogBytes ? len : kLogBytes;
  auto *rec = static_cast<uint8_t *>(log_alloc(code, LOG_HDR_SIZE + hdr_len + n));
  if (rec == nullptr) return;
  std::memcpy(rec + LOG_HDR_SIZE, hdr, hdr_len);
  dsm_read_packet(pkt, 0, rec + LOG_HDR_SIZE + hdr_len, n);
  log_commit(rec);
}

}  // namespace

void log_logical(uint8_t dlci, const dsm_item_type *pkt) {
  const uint8_t hdr[7] = {0, 0, dlci, 5, 0, 0, 0};
  log_packet(kLogLogical, hdr, sizeof hdr, pkt);
}

void log_phys(const dsm_item_type *pkt) {
  const uint8_t hdr[1] = {0};
  log_packet(kLogPhys, hdr, sizeof hdr, pkt);
}

}  // namespace dsmux
