// The parser of the modem's forwarded datagrams: header-framed records
// {0x7E, 0x01, u16 length, payload, 0x7E} cut into frames for the tool.
// The first octet of an input is a pattern of refusals (bit n: the n-th
// send attempt, mod 8, has no room), the rest one datagram. The parse
// resumes after each refusal as the forwarding task does; every frame that
// goes out must decode back to one record of the datagram, whole, in order,
// and the position never moves backwards or past the end.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "diag.h"
#include "diag_fwd.h"
#include "fuzz_kernel.h"

namespace {

const uint8_t *g_data;
uint32_t g_len, g_expect_at;
uint8_t g_refuse;
uint32_t g_attempt;

int send(const uint8_t *frame, uint32_t len) {
  if ((g_refuse >> (g_attempt++ % 8)) & 1) return 0;
  static uint8_t out[2 * DIAG_FWD_ITEM_BYTES];
  diag_hdlc_decode_type d{};
  d.src_ptr = frame;
  d.src_size = len;
  d.dest_ptr = out;
  d.dest_size = sizeof out;
  if (diag_unframe_pkt(&d) != 1) std::abort();  // a frame the tool cannot read
  // The payload of the record at the expected place.
  const uint32_t n = g_data[g_expect_at + 2] | (uint32_t)g_data[g_expect_at + 3] << 8;
  if (d.dest_idx != n || std::memcmp(out, g_data + g_expect_at + 4, n) != 0) std::abort();
  g_expect_at += n + 5;
  return 1;
}

}  // namespace

void fuzz_setup() {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > DIAG_FWD_ITEM_BYTES + 1) return 0;  // a datagram fills one item at most
  g_refuse = data[0] == 0xFF ? 0xFE : data[0];  // never refuse for ever
  g_data = data + 1;
  g_len = (uint32_t)size - 1;
  g_expect_at = 0;
  g_attempt = 0;
  uint32_t pos = 0;
  for (;;) {
    const uint32_t before = pos;
    const int rc = diag_fwd_send_records(g_data, g_len, &pos, send);
    if (pos < before || pos > g_len || pos != g_expect_at) std::abort();
    if (rc != 0) break;
  }
  return 0;
}
