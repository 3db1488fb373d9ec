// nettest's client of the mobile access point (nettest_ap.h): posts one
// request from a slot taken at the first use and waits, bounded, for the
// answer the access point's task hands the slot's callback.
#include <cstring>

#include "nettest_ap.h"
#include "nettest_wire.h"
#include "tembo.h"
#include "zelt.h"

namespace {

using namespace nettest_wire;

// The response id of each client request.
struct Request {
  uint32_t cmd, rsp;
};
constexpr Request kRequests[] = {
    {TEMBO_CMD_ENABLE, TEMBO_RSP_ENABLE},
    {TEMBO_CMD_DISABLE, TEMBO_RSP_DISABLE},
    {TEMBO_CMD_UP, TEMBO_RSP_UP},
    {TEMBO_CMD_DOWN, TEMBO_RSP_DOWN},
    {TEMBO_CMD_SET_AUTOCONNECT, TEMBO_RSP_SET_AUTOCONNECT},
    {TEMBO_CMD_GET_AUTOCONNECT, TEMBO_RSP_GET_AUTOCONNECT},
    {TEMBO_CMD_SET_ROAMING, TEMBO_RSP_SET_ROAMING},
    {TEMBO_CMD_GET_ROAMING, TEMBO_RSP_GET_ROAMING},
    {TEMBO_CMD_SET_DMZ, TEMBO_RSP_SET_DMZ},
    {TEMBO_CMD_CLEAR_DMZ, TEMBO_RSP_CLEAR_DMZ},
    {TEMBO_CMD_SET_DHCP, TEMBO_RSP_SET_DHCP},
};

// The one outstanding request (the diagnostic task serves one at a time);
// the callback on the access point's task fills it.
struct Pending {
  zelt_mutex_t lock;
  uint32_t want = 0;  // response id waited for, 0 when none
  bool got = false;
  tembo_resp resp{};
};
Pending g_pending;
int g_slot = -1;

void on_message(uint32_t msg, const tembo_resp *r, void *) {
  zelt_pimutex_guard guard(g_pending.lock);
  if (g_pending.want == 0 || msg != g_pending.want || g_pending.got || r == nullptr) return;
  g_pending.resp = *r;
  g_pending.got = true;
}

void *ap_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != kHdr + 8) return bad_len(req, len);
  const uint32_t cmd = rd32(q + 4);
  uint32_t value;
  std::memcpy(&value, q + 8, 4);
  uint32_t rsp_id = 0;
  for (const Request &k : kRequests)
    if (k.cmd == cmd) rsp_id = k.rsp;
  if (rsp_id == 0) return bad_parm(req, len);
  if (cmd != TEMBO_CMD_SET_DMZ && cmd != TEMBO_CMD_CLEAR_DMZ) value = rd32(q + 8);

  int32_t rc = -1;
  tembo_resp got{};
  if (g_slot < 0) g_slot = tembo_client_register(on_message, nullptr);
  if (g_slot >= 0) {
    {
      zelt_pimutex_guard guard(g_pending.lock);
      g_pending.want = rsp_id;
      g_pending.got = false;
    }
    if (tembo_request(cmd, TEMBO_HANDLE, g_slot, value) == 0) {
      rc = 1;
      const uint64_t t0 = timetick_get();
      for (;;) {
        {
          zelt_pimutex_guard guard(g_pending.lock);
          if (g_pending.got) {
            got = g_pending.resp;
            rc = 0;
          }
        }
        if (rc == 0 || elapsed_ms(t0) >= NETTEST_AP_WAIT_MS) break;
        zelt_sleep(1);
      }
    }
    zelt_pimutex_guard guard(g_pending.lock);
    g_pending.want = 0;
  }
  uint8_t *r = rsp(q, 24);
  if (!r) return nullptr;
  Out o(r);
  o.i32(rc);
  o.u32(rsp_id);
  o.i32(got.result);
  o.i32(got.error);
  o.u32(got.value);
  const uint8_t tail[4] = {got.already, got.code, got.call_status, 0};
  o.bytes(tail, 4);
  return r - kHdr;
}

const diagpkt_user_table_entry_type kRows[] = {
    {NETTEST_AP, NETTEST_AP, ap_handler, 0},
};
diagpkt_user_table_type g_table = {0, 0xFF, NETTEST_DIAG_SUBSYS_ID, sizeof kRows / sizeof kRows[0], 1, -1, kRows};

}  // namespace

extern "C" void nettest_ap_register(void) {
  zelt_pimutex_init(&g_pending.lock);
  diagpkt_tbl_register(&g_table);
}
