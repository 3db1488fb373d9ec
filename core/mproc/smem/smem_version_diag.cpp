// The image-version table's diagnostic command (subsystem 99, code 0): the
// start-up entry "version_diagpkt" registers it when the table is in shared
// memory. Its handler runs in the diagnostic task.
//
// Decision: the table is registered for this processor (0xFF, which
// registration turns into 1), so the dispatcher delivers it.
#include <cstring>

#include "diag.h"
#include "smem.h"
#include "smem_log.h"
#include "zelt_bytes.h"

namespace {

constexpr uint8_t kSubsys = 99;
constexpr uint16_t kCmd = 0;
constexpr uint32_t kReqBytes = 5, kTableBytes = 2048, kRspBytes = 4 + 2 + kTableBytes;

// {header, u8 0} -> {header, u16 0x800, the table's first 2,048 bytes, or
// zeros when shared memory has none}.
void *version_table_handler(void *req, uint16_t len) {
  const auto *q = static_cast<const uint8_t *>(req);
  if (len != kReqBytes) return diagpkt_alloc_text(DIAG_BAD_LEN_F, req, len);
  if (q[4] != 0) return diagpkt_alloc_text(DIAG_BAD_PARM_F, req, len);
  auto *r = static_cast<uint8_t *>(diagpkt_subsys_alloc(kSubsys, kCmd, kRspBytes));
  if (!r) return nullptr;
  zelt_put_le16(r + 4, (uint16_t)kTableBytes);
  uint32_t size = 0;
  const void *table = smem_get_addr(SMEM_IMAGE_VERSION_TABLE, &size);
  if (table && size >= kTableBytes) std::memcpy(r + 6, table, kTableBytes);
  else std::memset(r + 6, 0, kTableBytes);
  return r;
}

const diagpkt_user_table_entry_type kRows[] = {{kCmd, kCmd, version_table_handler, 0}};
diagpkt_user_table_type g_tbl = {0, 0xFF, kSubsys, 1, 0xFF, -1, kRows};

}  // namespace

extern "C" void version_diagpkt(void) {
  static bool done = false;
  uint32_t size = 0;
  if (done || !smem_get_addr(SMEM_IMAGE_VERSION_TABLE, &size)) return;
  done = true;
  diagpkt_tbl_register(&g_tbl);
}
