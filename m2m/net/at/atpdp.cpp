// The AT PDP service: the #SGACT contexts 1..6 and their holders among
// the AT clients, #SGACT itself, and the +CGACT filter in front of the
// modem.
#include "atpdp.h"

#include <cstdio>
#include <cstring>

#include "at_utils.h"
#include "efs.h"
#include "hw/hw.h"
#include "ymra_fs.h"
#include "ymra_socket.h"
#include "ymra_trace.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

// Serves #SGACT and screens +CGACT before it goes on to the modem. The PDP event callback,
// registered along with g_sgact, records each context's state in atpdp_cid_lock and then sets a
// bit in g_sgact_sig, on which the #SGACT handler sleeps. The atpdp_utils functions give other
// code that same table and a counted hold on a context. atpdp_init has to run first: it makes the
// signal, the task and both PDP handles.
#define TRACE_ERR(...) YMRA_TRACE(TC_PDP, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)
#define TRACE_INFO(...) YMRA_TRACE(TC_PDP, YMRA_TRACE_LEVEL_INFO, __VA_ARGS__)

constexpr int32_t kCmeNotAllowed = 3;
constexpr const char *kAttApnMarker = "/lwm2m/ATT/config/attApnDis";

// One entry per cid, index cid - 1. Written by the PDP event callback and
// by the AT clients' tasks; each field is one word or byte.
struct CidLock {
  ymra_pdp_handle handle;
  // Written by the event callback alone once initialised; atpdp_utils_sgact_get_var hands out its
  // address, so entries must not move.
  uint8_t up;
  // Nested holds. The modem is told just at the steps 0 to 1 and 1 to 0.
  uint8_t count;
};
CidLock atpdp_cid_lock[ATPDP_CID_MAX];

atptask_handle_t g_task = nullptr;
ymra_pdp_handle appPdpTaskHandle = nullptr;  // enabling flags and APNs only
ymra_pdp_handle g_sgact = nullptr;           // the host's #SGACT contexts
zelt_signal_t g_sgact_sig;                   // bit per event, for the waiting #SGACT
// Keeps the callback from setting a signal that atpdp_init has not initialised yet.
bool g_sig_ready = false;
// The AT task, the signal (objects of one boot's kernel), the PDP handles
// (the boot's heap) and the contexts' marks belong to one boot: with the
// last boot's signal marked made, a later #SGACT waited on a signal no event
// reached.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_task = nullptr;
  appPdpTaskHandle = g_sgact = nullptr;
  g_sgact_sig = zelt_signal_t{};
  g_sig_ready = false;
  for (CidLock &e : atpdp_cid_lock) e = CidLock{};
});

// Takes 32 bits so that a parsed number is tested before it is narrowed: cut to a byte first, 257
// would pass as cid 1.
bool cid_ok(uint32_t cid) { return cid >= 1 && cid <= ATPDP_CID_MAX; }

void release_cme(ymra_atp_handle_t h, uint8_t i, int32_t code) {
  if (ymra_atp_release(h, i, YMRA_ATP_RESULT_CME, code, nullptr) != 1) TRACE_ERR("ymra_atp_release error");
}

// The carrier's marker folder: 1 with *deny 1 when it is absent (an empty
// APN is refused), 0 when it exists.
int32_t att_apn_check(uint8_t *deny) {
  struct efs_stat st {};
  *deny = ymra_fs_stat(kAttApnMarker, &st) != 0 ? 1 : 0;
  return 1;
}

// ---- #SGACT -----------------------------------------------------------------------

// Event bits of a cid: up in bit cid - 1, down in bit 8 + cid - 1.
uint32_t up_bit(uint8_t cid) { return 1u << (cid - 1); }
// With six cids the two groups cannot meet: cid 3 has up bit 0x004 and down bit 0x400, and the
// highest up bit, 0x020, lies below the lowest down bit, 0x100.
uint32_t down_bit(uint8_t cid) { return 1u << (8 + cid - 1); }

// Waits for the cid's up or down event: the bits seen, 0 on time-out.
uint32_t wait_event(uint8_t cid) {
  uint32_t bits = 0;
  // ZELT_SIGNAL_CLEAR uses up the bits that ended the wait, so the next call sleeps until a new
  // event.
  if (zelt_signal_wait_timed(&g_sgact_sig, up_bit(cid) | down_bit(cid), ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits,
                             hw::ms_to_ticks(ATPDP_SGACT_WAIT_MS)) != 0)
    return 0;
  return bits & (up_bit(cid) | down_bit(cid));
}

// "#SGACT: <address>": the IPv4 address, else the IPv6 one.
bool address_line(uint8_t cid, char *line, size_t size) {
  uint8_t a[16] = {};
  char text[48] = {};
  if (ymra_pdp_get_addresses(nullptr, cid, 0, a) == 1)
    ymra_socket_bsd_inet_ntop(YMRA_AF_INET, a, text, sizeof text);
  else if (ymra_pdp_get_addresses(nullptr, cid, 1, a) == 1)
    ymra_socket_bsd_inet_ntop(YMRA_AF_INET6, a, text, sizeof text);
  else
    return false;
  // text holds at most 47 characters; with the 8 of the prefix and the terminator that is 56 bytes
  // of the caller's 64.
  std::snprintf(line, size, "#SGACT: %s", text);
  return true;
}

// Returns 0 once the address line is sent, else the CME code for the handler to release with. For
// a context already up, activation is skipped and user and pwd go unused.
int32_t sgact_up(ymra_atp_handle_t h, uint8_t i, uint8_t cid, const char *user, const char *pwd) {
  CidLock &e = atpdp_cid_lock[cid - 1];
  if (!e.up) {
    // Must come before the activation. An old down bit left in place would read as a failure of
    // this call, and clearing later could drop a quick answer.
    zelt_signal_clear(&g_sgact_sig, up_bit(cid) | down_bit(cid));
    if (ymra_pdp_activate(g_sgact, cid, nullptr, user, pwd, 0) != 1) {
      TRACE_ERR("[%s] activation of cid %d refused", __func__, (int)cid);
      return ATPDP_CME_ACTIVATION;
    }
    while (!e.up) {
      const uint32_t bits = wait_event(cid);
      // The flag outranks the bits: it may have been set just as the wait ran out, and then the
      // activation did succeed.
      if (e.up) break;
      if (bits == 0) {
        TRACE_ERR("[%s] cid %d did not come up in time", __func__, (int)cid);
        // Withdraws the request, since the host is about to be told that it failed.
        ymra_pdp_deactivate(g_sgact, cid);
        return ATPDP_CME_ACTIVATION;
      }
      // What remains after this test is an up bit whose flag is already cleared again; the loop
      // then waits for the next event.
      if (bits & down_bit(cid)) {
        TRACE_ERR("[%s] cid %d call failed", __func__, (int)cid);
        return ATPDP_CME_ACTIVATION;
      }
    }
  }
  char line[64];
  if (!address_line(cid, line, sizeof line)) return ATPDP_CME_ACTIVATION;
  ymra_atp_msgout(h, i, line);
  return 0;
}

int32_t sgact_down(uint8_t cid) {
  CidLock &e = atpdp_cid_lock[cid - 1];
  // A cid that is already down counts as success, so the host gets OK.
  if (!e.up) return 0;
  zelt_signal_clear(&g_sgact_sig, up_bit(cid) | down_bit(cid));
  if (ymra_pdp_deactivate(g_sgact, cid) != 1) return ATPDP_CME_ACTIVATION;
  // A time-out fails only if the flag is still set. Each pass may wait the full
  // ATPDP_SGACT_WAIT_MS again.
  while (e.up)
    if (wait_event(cid) == 0 && e.up) return ATPDP_CME_ACTIVATION;
  return 0;
}

void at_sgact_handler(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  if (ymra_atp_get_input_data(h, i, &r) != 1 || r == nullptr) {
    release_cme(h, i, kCmeNotAllowed);
    return;
  }
  if (r->type == YMRA_ATP_CMD_TEST) {
    ymra_atp_msgout(h, i, "#SGACT: (1-6),(0,1)");
    ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
    return;
  }
  if (r->type == YMRA_ATP_CMD_READ) {
    for (uint8_t c = 1; c <= ATPDP_CID_MAX; c++) {
      char line[24];
      // Shows the state the callback last recorded; the modem is not asked.
      std::snprintf(line, sizeof line, "#SGACT: %d,%d", (int)c, atpdp_cid_lock[c - 1].up ? 1 : 0);
      ymra_atp_msgout(h, i, line);
    }
    ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
    return;
  }
  uint32_t cid = 0, stat = 0;
  char user[YMRA_PDP_AUTH_MAX + 1] = {}, pwd[YMRA_PDP_AUTH_MAX + 1] = {};
  // The count is tested before any parameter is touched, and the cid range before the casts to
  // uint8_t below. Three parameters are refused, as that would be a user name without a password.
  const bool ok = r->type == YMRA_ATP_CMD_SET && (r->count == 2 || r->count == 4) &&
                  strToUL(r->params[0], &cid) == AT_STR_OK && cid_ok(cid) &&
                  strToUL(r->params[1], &stat) == AT_STR_OK && stat <= 1 &&
                  (r->count == 2 || (at_param_unquote(r->params[2], user, sizeof user) == 1 &&
                                     at_param_unquote(r->params[3], pwd, sizeof pwd) == 1));
  // The command is registered before g_sgact is created, and the creation can fail, so a
  // well-formed request may still find no handle.
  if (!ok || g_sgact == nullptr) {
    release_cme(h, i, kCmeNotAllowed);
    return;
  }
  TRACE_INFO("[%s] cid %d stat %d%s", __func__, (int)cid, (int)stat, r->count == 4 ? " with credentials" : "");
  const int32_t cme = stat ? sgact_up(h, i, (uint8_t)cid, user, pwd) : sgact_down((uint8_t)cid);
  std::memset(pwd, 0, sizeof pwd);
  if (cme == 0) ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
  else ymra_atp_release(h, i, YMRA_ATP_RESULT_CME, cme, "activation failed");
}

// ---- +CGACT -----------------------------------------------------------------------

bool cid_enabled(uint8_t cid) {
  uint8_t flag = 0;
  // A failed query counts as not enabled, which makes +CGACT refuse the request.
  if (ymra_pdp_getEnabling(appPdpTaskHandle, cid, &flag) != 1) {
    TRACE_ERR("error calling ymra_pdp_getEnabling with appPdpTaskHandle %p", (void *)appPdpTaskHandle);
    return false;
  }
  return flag == 1;
}

// Whether the set form may go to the modem.
bool cgact_set_allowed(const ymra_atp_request_t *r) {
  // Seven is the state plus one cid for each of the six contexts.
  if (r->count < 1 || r->count > 7) {
    TRACE_ERR("invalid set params numbers %hu", r->count);
    return false;
  }
  uint32_t state = 0;
  if (strToUL(r->params[0], &state) != AT_STR_OK || state > 1) {
    TRACE_ERR("out of range state %d", (int)state);
    return false;
  }
  // Without a cid the command means all contexts, so a single one that is not enabled refuses the
  // whole request.
  if (r->count == 1) {
    for (uint8_t c = 1; c <= ATPDP_CID_MAX; c++)
      if (!cid_enabled(c)) return false;
    return true;
  }
  uint32_t cid = 0;
  for (uint16_t p = 1; p < r->count; p++) {
    if (strToUL(r->params[p], &cid) != AT_STR_OK || !cid_ok(cid)) {
      TRACE_ERR("out of range cid %d at param index %hu", (int)cid, p);
      return false;
    }
    if (!cid_enabled((uint8_t)cid)) return false;
  }
  if (state == 0) return true;
  uint8_t allowed = 1;
  const int32_t rc = atpdp_utils_cgact_apn_check_apn_for_att_denial(appPdpTaskHandle, (uint8_t)cid, &allowed);
  if (rc != 1) TRACE_ERR("[%s]Failed. RES %d", __func__, (int)rc);
  return allowed != 0;
}

// Screens the set form alone; the other forms are forwarded as they come. A refused request is
// released here, a forwarded one is not.
void at_cgact_handler(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  if (ymra_atp_get_input_data(h, i, &r) != 1) {
    TRACE_ERR("ymra_atp_get_input_data error");
    release_cme(h, i, kCmeNotAllowed);
    return;
  }
  if (r == nullptr) {
    TRACE_ERR("atpParam not valid");
    release_cme(h, i, kCmeNotAllowed);
    return;
  }
  if (r->type == YMRA_ATP_CMD_SET && !cgact_set_allowed(r)) {
    release_cme(h, i, kCmeNotAllowed);
    return;
  }
  ymra_atp_forward_parser(h, i, nullptr);
}

}  // namespace

extern "C" {

void atpdp_init(ymra_atp_handle_t h) {
  std::memset(atpdp_cid_lock, 0, sizeof atpdp_cid_lock);
  // The signal has to be ready before the ymra_pdp_init below registers the callback that sets it.
  // Like the task and the handles, it is made once and kept if atpdp_init runs again.
  if (!g_sig_ready) {
    zelt_signal_init(&g_sgact_sig);
    g_sig_ready = true;
  }
  if (!g_task && atptask_init(&g_task, 0, 0) != 1) {
    TRACE_ERR("[%s] atptask_init failed", __func__);
    g_task = nullptr;
    return;
  }
  if (atptask_register(h, "+CGACT", 0, at_cgact_handler, nullptr, g_task) != 1 ||
      atptask_register(h, "#SGACT", 0, at_sgact_handler, nullptr, g_task) != 1) {
    TRACE_ERR("[%s] atptask_register failed", __func__);
    return;
  }
  if (appPdpTaskHandle == nullptr && ymra_pdp_init(&appPdpTaskHandle, nullptr, nullptr) != 1) {
    TRACE_ERR("[%s] ymra_pdp_init failed", __func__);
    appPdpTaskHandle = nullptr;
    return;
  }
  if (g_sgact == nullptr && ymra_pdp_init(&g_sgact, atpdp_utils_sgact_set_event_cb, nullptr) != 1) {
    TRACE_ERR("[%s] ymra_pdp_init failed", __func__);
    g_sgact = nullptr;
  }
}

void atpdp_utils_sgact_set_event_cb(ymra_pdp_handle h, int32_t event, uint8_t cid, void *) {
  if (h == nullptr || !cid_ok(cid) || (event != YMRA_PDP_EVENT_UP && event != YMRA_PDP_EVENT_DOWN)) {
    TRACE_ERR("[%s] ignored event %d cid %d handle %p", __func__, (int)event, (int)cid, (void *)h);
    return;
  }
  CidLock &e = atpdp_cid_lock[cid - 1];
  if (event == YMRA_PDP_EVENT_UP) {
    e.handle = h;
    e.up = 1;
  } else {
    e.handle = nullptr;
    e.up = 0;
  }
  // Comes after the table update, because the waiter wakes on the bit and then reads e.up.
  if (g_sig_ready) zelt_signal_set(&g_sgact_sig, event == YMRA_PDP_EVENT_UP ? up_bit(cid) : down_bit(cid));
}

// The type behind out depends on variable. ATPDP_VAR_UP stores the address of the live flag, which
// follows later events; ATPDP_VAR_HANDLE stores the handle of the moment, null while the cid is
// down. An unknown variable gives 0, a bad argument -1.
int32_t atpdp_utils_sgact_get_var(uint32_t variable, uint8_t cid, void *out) {
  if (out == nullptr) {
    TRACE_ERR("[%s] ERROR NULL out pointer\r\n", __func__);
    return -1;
  }
  if (!cid_ok(cid)) {
    TRACE_ERR("[%s] ERROR CID out of range\r\n", __func__);
    return -1;
  }
  CidLock &e = atpdp_cid_lock[cid - 1];
  if (variable == ATPDP_VAR_UP) {
    *static_cast<uint8_t **>(out) = &e.up;
    return 1;
  }
  if (variable == ATPDP_VAR_HANDLE) {
    *static_cast<ymra_pdp_handle *>(out) = e.handle;
    return 1;
  }
  TRACE_ERR("[%s] ERROR wrong variable %d\r\n", __func__, (int)variable);
  return 0;
}

// A counted hold. Two locks take the count to 1 with a modem call and to 2 without one; two
// unlocks go back to 1 without a call and to 0 with one.
int32_t atpdp_utils_sgact_lock(uint8_t cid, uint8_t state) {
  if (!cid_ok(cid)) {
    TRACE_ERR("[%s] ERROR CID out of range\r\n", __func__);
    return -1;
  }
  if (state > 1) {
    TRACE_ERR("[%s] ERROR unknown lock state\r\n", __func__);
    return -1;
  }
  CidLock &e = atpdp_cid_lock[cid - 1];
  if (state == 1) {
    if (!e.up) {
      TRACE_ERR("[%s] ERROR CID down\r\n", __func__);
      return 0;
    }
    if (e.count == 0) {
      // The count changes after the modem agrees, so after a refusal it is still 0 and the next
      // lock asks again.
      if (ymra_pdp_sgact_lock_modem(cid, 1) != 1) {
        TRACE_ERR("[%s] ERROR locking cid %d\r\n", __func__, (int)cid);
        return 0;
      }
      e.count = 1;
    } else if (e.count < UINT8_MAX) {
      e.count++;
    }
    return 1;
  }
  // Unlocking a cid with no hold succeeds without a modem call. There is no test of e.up on this
  // path, so a hold can be dropped after the context went down.
  if (e.count == 0) return 1;
  if (e.count == 1) {
    if (ymra_pdp_sgact_lock_modem(cid, 0) != 1) {
      TRACE_ERR("[%s] ERROR unlocking cid %d\r\n", __func__, (int)cid);
      return 0;
    }
  }
  e.count--;
  return 1;
}

uint8_t atpdp_utils_sgact_lock_count(uint8_t cid) { return cid_ok(cid) ? atpdp_cid_lock[cid - 1].count : 0; }

int32_t atpdp_utils_get_default_cid(ymra_pdp_handle h, uint8_t *cid) {
  if (h == nullptr || cid == nullptr) return -1;
  uint8_t c = 0;
  if (ymra_pdp_default_cid_get(h, &c) != 1) {
    TRACE_ERR("[%s] ERROR failed to get default cid\r\n", __func__);
    *cid = 0;
    return 0;
  }
  if (!cid_ok(c)) {
    TRACE_ERR("[%s] ERROR cid out of range\r\n", __func__);
    *cid = 0;
    return 0;
  }
  *cid = c;
  return 1;
}

// The lowest cid that is up wins. The search uses the shared table; h is just tested for null.
int32_t atpdp_utils_get_first_active_cid(ymra_pdp_handle h, uint8_t *cid) {
  if (h == nullptr || cid == nullptr) return -1;
  for (uint8_t c = 1; c <= ATPDP_CID_MAX; c++)
    if (atpdp_cid_lock[c - 1].up) {
      *cid = c;
      return 1;
    }
  *cid = 0;
  return 0;
}

int32_t atpdp_utils_cgact_apn_check_apn_for_att_denial(ymra_pdp_handle h, uint8_t cid, uint8_t *allowed) {
  if (allowed) *allowed = 1;
  if (h == nullptr || allowed == nullptr || !cid_ok(cid)) return -1;
  uint8_t deny = 0;
  if (att_apn_check(&deny) != 1) return 0;
  if (!deny) return 1;
  ymra_pdp_apn_ip e{};
  // A failed lookup is treated like an empty APN. This is the one place that stores 0; the early
  // returns leave *allowed at 1.
  if (ymra_cid2APNIP(cid, &e) < 0 || e.apn[0] == 0) *allowed = 0;
  return 1;
}

}  // extern "C"
