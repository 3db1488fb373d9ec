// Subsystem 50: the time in milliseconds and the wrap counting of
// delayed-response ids, for tools that match delayed answers over long runs.
//   0: u64 the current time in ms      1: u16 wrap switch, u16 0
//   2: u32 wraps so far; switches wrap counting on
//   3: 12 zero bytes
#include <cstring>

#include "diag.h"
#include "diag_internal.h"

namespace {

constexpr uint8_t kSubsys = 50;

void *time_cmd(void *req, uint16_t len) {
  (void)len;
  auto *r = static_cast<uint8_t *>(diagpkt_subsys_alloc(kSubsys, diagpkt_subsys_get_cmd_code(req), 12));
  if (!r) return nullptr;
  // The time stamp counts 1.25 ms units from bit 16.
  const uint64_t ms = (diag_time_stamp() >> 16) * 5 / 4;
  for (int i = 0; i < 8; i++) r[4 + i] = (uint8_t)(ms >> (8 * i));
  return r;
}

void *wrap_cmd(void *req, uint16_t len) {
  (void)len;
  const uint16_t code = diagpkt_subsys_get_cmd_code(req);
  if (code == 2) diagpkt_set_delayed_rsp_wrap(1);
  uint32_t wraps = 0;
  const uint16_t on = diagpkt_delayed_rsp_wrap(&wraps);
  auto *r = static_cast<uint8_t *>(diagpkt_subsys_alloc(kSubsys, code, 8));
  if (!r) return nullptr;
  if (code == 1) {
    r[4] = (uint8_t)on;
    r[5] = (uint8_t)(on >> 8);
    r[6] = r[7] = 0;
  } else {
    for (int i = 0; i < 4; i++) r[4 + i] = (uint8_t)(wraps >> (8 * i));
  }
  return r;
}

void *zero_cmd(void *req, uint16_t len) {
  (void)len;
  auto *r = static_cast<uint8_t *>(diagpkt_subsys_alloc(kSubsys, diagpkt_subsys_get_cmd_code(req), 16));
  if (r) std::memset(r + 4, 0, 12);
  return r;
}

const diagpkt_user_table_entry_type kRows[] = {
    {0, 0, time_cmd, 0},
    {1, 2, wrap_cmd, 0},
    {3, 3, zero_cmd, 0},
};
diagpkt_user_table_type g_tbl = {0, 0xFF, kSubsys, sizeof kRows / sizeof kRows[0], 1, -1, kRows};

}  // namespace

namespace diag_internal {
void subsys50_register() { diagpkt_tbl_register(&g_tbl); }
}  // namespace diag_internal
