// teetest (teetest.h): raw commands to Quillon from the diagnostic port.
// The command runs on the diagnostic task: one Quillon command is short,
// and the crypto client serialises nothing of its own.
#include "teetest.h"

#include <cstring>
#include <vector>

#include "diag.h"
#include "diagpkt_wire.h"
#include "efs.h"
#include "ymra_crypto.h"

namespace {

using namespace diag_wire;

int g_live;

void *quillon(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len < kHdr + 2 + 4 || len > kHdr + 2 + TEETEST_MAX_BYTES) return bad_len(req, len);
  const uint32_t want = rd16(q + kHdr);
  if (want < 12 || want > TEETEST_MAX_BYTES) return bad_len(req, len);
  std::vector<uint8_t> out(want);
  const int32_t rc = ymra_crypto_tz_send(q + kHdr + 2, len - kHdr - 2u, out.data(), want);
  const uint32_t n = rc == 0 ? want : 0;
  uint8_t *r = rsp(TEETEST_DIAG_SUBSYS_ID, q, 4 + 2 + n);
  if (!r) return nullptr;
  std::memcpy(r, &rc, 4);
  r[4] = (uint8_t)n;
  r[5] = (uint8_t)(n >> 8);
  std::memcpy(r + 6, out.data(), n);
  return r - kHdr;
}

const diagpkt_user_table_entry_type kRows[] = {
    {TEETEST_QUILLON, TEETEST_QUILLON, quillon, 0},
};
diagpkt_user_table_type g_table = {0, 0xFF, TEETEST_DIAG_SUBSYS_ID, 1, 1, -1, kRows};

}  // namespace

extern "C" {

void teetest_init(void) {
  if (g_live || !enabled_by_file(TEETEST_ENABLE_FILE)) return;
  diagpkt_tbl_register(&g_table);
  g_live = 1;
}

int teetest_is_live(void) { return g_live; }

}  // extern "C"
