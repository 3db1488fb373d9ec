// The instance and object commands: #LWM2MNEWINST, #LWM2MLIST,
// #LWM2MEXIST, #LWM2MOBJSET (an object instance typed in data mode, ended
// with Ctrl-Z, cancelled with ESC) and #LWM2MOBJGET.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "at_utils.h"
#include "atlwm2m_internal.h"
#include "memheap.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t kPayloadMax = 6144;
constexpr uint8_t kCtrlZ = 0x1A, kEsc = 0x1B, kBackspace = 0x08;
constexpr uint8_t kNotFound = 6;

// The data of #LWM2MOBJSET while the host types it (one at a time).
struct ObjsetData {
  uint8_t buffer[kPayloadMax + 1];
  uint32_t count;
  uint32_t agent;
  uint16_t object, instance;
};
std::atomic<ObjsetData *> g_objset{nullptr};

bool atlwm2m_objset_check_params(const AtCmd &c, uint32_t *agent, uint32_t *object, uint32_t *instance) {
  if (c.count() != 3 || !atlwm2m_digit(c.arg(0), agent) || *agent > 3 || !atlwm2m_number(c.arg(1), 5, object) ||
      *object > 65535 || !atlwm2m_number(c.arg(2), 5, instance) || *instance > 65534) {
    ATLWM2M_LOG("Failed checking #LWM2MOBJSET parameters (%d)", (int)c.inst);
    return false;
  }
  return true;
}

// 2 to 4 parameters: the agent (one digit, at most 3), then the object,
// instance and resource levels given, into uri (unset levels stay as they
// are).
bool atlwm2m_objget_check_params(const AtCmd &c, uint32_t *agent, uint32_t uri[3]) {
  static const uint32_t kMax[3] = {65535, 65534, 65535};
  const uint32_t n = c.count();
  bool good = n >= 2 && n <= 4 && atlwm2m_digit(c.arg(0), agent) && *agent <= 3;
  for (uint32_t i = 1; good && i < n; i++) good = atlwm2m_number(c.arg(i), 5, &uri[i - 1]) && uri[i - 1] <= kMax[i - 1];
  if (!good) ATLWM2M_LOG("Failed checking #LWM2MOBJGET parameters (%d)", (int)c.inst);
  return good;
}

// The payload's delivery, on the worker.
struct ObjsetJob {
  ymra_atp_handle_t h;
  uint8_t inst;
  uint32_t agent;
  YMRA_LWM2M_OBJSET_PARAMS q;
  char *text;
};
ObjsetJob g_objsetJob;
// Set from the payload's hand-over to the worker until the worker has ended
// the command: the instance is still in data input meanwhile, and a data
// indication queued for bytes that the reader already took (the payload
// came in several pieces) finds no data record then.
std::atomic<bool> g_objset_delivering{false};

// A write in progress was the last boot's (its data in that boot's heap).
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_objset.store(nullptr);
  g_objsetJob = ObjsetJob{};
  g_objset_delivering.store(false);
});

int32_t atlwm2mObjSetSync(uint32_t agent, const YMRA_LWM2M_OBJSET_PARAMS *q) {
  if (!q) return -1;
  AtLwm2mLock lock;
  if (!lock.ok() || !atlwm2m_bind(agent) || !atlwm2m_slot_free()) return 0;
  YMRA_LWM2M_RESULT_T r;
  const int32_t rc =
      atlwm2m_request(&r, sizeof r, YMRA_LWM2M_OBJSET_RES, [&] { return ymra_lwm2m_objset(atlwm2m_ctx().general, q); });
  if (rc != kAnswered || r.result != 0) {
    ATLWM2M_LOG("atlwm2mObjSetSync failed, error code %d", (int)rc);
    return 0;
  }
  return 1;
}

void objset_deliver(void *, uint32_t turn) {
  const ObjsetJob j = g_objsetJob;
  const int32_t ok = atlwm2mObjSetSync(j.agent, &j.q);
  ymra_os_free(j.text);
  ymra_atp_change_input_mode(j.h, j.inst, YMRA_ATP_MODE_COMMAND);
  atlwm2m_end_turn(turn);
  ymra_atp_release(j.h, j.inst, ok == 1 ? YMRA_ATP_RESULT_OK : YMRA_ATP_RESULT_ERROR, -1, nullptr);
  g_objset_delivering = false;
}

}  // namespace

// ---- #LWM2MNEWINST -------------------------------------------------------------------------------
ATLWM2M_HANDLER(atlwm2mNEWINSTCallback) {
  char test[80];
  std::snprintf(test, sizeof test, "#LWM2MNEWINST: (0),(%d-%d),(0-%d)", 7, 65535, 65535);
  if (atlwm2m_common_forms(c, test)) return;
  if (atlwm2m_reboot_gate(c, 0)) return;
  if (!atlwm2m_count(c, 3, 3)) return;
  uint32_t agent = 0, object = 0, instance = 0;
  if (ATLWM2M_CHECK(c,
                    !atlwm2m_digit(c.arg(0), &agent) || !atlwm2m_number(c.arg(1), 5, &object) ||
                        !atlwm2m_number(c.arg(2), 5, &instance),
                    3))
    return;
  if (ATLWM2M_CHECK(c, agent != 0 || object < 7 || object > 65535 || instance > 65535, 3, "Object ID %u not supported",
                    (unsigned)object))
    return;
  AtLwm2mLock lock;
  if (!atlwm2m_begin(c, lock, int32_t(0))) return;
  const YMRA_LWM2M_RES_PATH path{2, uint16_t(object), uint16_t(instance), 0, 0};
  const uint16_t agentId = 0;
  YMRA_LWM2M_RESULT_T r;
  const int32_t rc = atlwm2m_request(&r, sizeof r, YMRA_LWM2M_NEW_INST_RES,
                                     [&] { return ymra_lwm2m_newinst(atlwm2m_ctx().general, &path, &agentId); });
  atlwm2m_end(c, rc, r.result);
}

// ---- #LWM2MLIST ----------------------------------------------------------------------------------
ATLWM2M_HANDLER(atlwm2mLISTCallback) {
  if (atlwm2m_common_forms(c, "#LWM2MLIST: (0-3)")) return;
  if (!atlwm2m_count(c, 1, 1)) return;
  uint32_t agent = 0;
  if (ATLWM2M_CHECK(c, !atlwm2m_digit(c.arg(0), &agent) || agent > 3, 3)) return;
  if (atlwm2m_reboot_gate(c, agent)) return;
  AtLwm2mLock lock;
  if (!atlwm2m_begin(c, lock, int32_t(agent))) return;
  YMRA_LWM2M_COUNT_RES_T n;
  int32_t rc = atlwm2m_request(&n, sizeof n, YMRA_LWM2M_GET_LIST_NUM_RES,
                               [] { return ymra_lwm2m_get_list_entries(atlwm2m_ctx().general); });
  if (ATLWM2M_CHECK(c, rc != kAnswered || n.result != 0 || n.count == 0, 3, "invalid data")) return;
  auto *list = static_cast<YMRA_LWM2M_LIST_ENTRY *>(ymra_os_calloc(uint32_t(n.count * sizeof(YMRA_LWM2M_LIST_ENTRY))));
  if (ATLWM2M_CHECK(c, !list, 4)) return;
  YMRA_LWM2M_LIST_RES_T r;
  rc = atlwm2m_request(
      &r, sizeof r, YMRA_LWM2M_LIST_RES, [&] { return ymra_lwm2m_list(atlwm2m_ctx().general, list, n.count); },
      offsetof(YMRA_LWM2M_LIST_RES_T, list), list);
  if (rc != kAnswered || r.result != 0 || r.list != reinterpret_cast<uintptr_t>(list) || r.entries == 0 ||
      r.entries > n.count) {
    ATLWM2M_LOG("Invalid data returned");
    atlwm2m_release_buffer(list);
    c.cme(3);
    return;
  }
  char *out = atlwm2m_out();
  size_t used = size_t(std::snprintf(out, kAtlwm2mOutBytes, "#LWM2MLIST: "));
  for (uint16_t i = 0; i < r.entries; i++) {
    if (used + 17 > kAtlwm2mOutBytes - 1) {
      ATLWM2M_LOG("Truncating because exceeding buffer space");
      out[used++] = '~';
      out[used] = 0;
      break;
    }
    const char *sep = i ? "," : "";
    if (list[i].instance == 65535)
      used += size_t(std::snprintf(out + used, kAtlwm2mOutBytes - used, "%s</%d>", sep, list[i].object));
    else
      used += size_t(
          std::snprintf(out + used, kAtlwm2mOutBytes - used, "%s</%d/%d>", sep, list[i].object, list[i].instance));
  }
  if (r.more == 1 && used + 1 < kAtlwm2mOutBytes) {
    out[used++] = '~';
    out[used] = 0;
  }
  atlwm2m_release_buffer(list);
  c.text(out);
  c.ok();
}

// ---- #LWM2MEXIST ---------------------------------------------------------------------------------
namespace {

// #LWM2MEXIST's checks and its request: 0 asked and answered (the answer
// record holds the URI with the agent's result and the exists flag), 1
// internal error (no answer), 2 start
// gate closed (the gate has answered), 3 another request is pending, 4
// object not supported, 5 bad argument, 7 invalid agent.
int32_t atlwm2m_exist_check(const AtCmd &c, YMRA_LWM2M_EXIST_RES_T *answer) {
  const uint32_t n = c.count();
  uint32_t given = 0;
  for (uint32_t i = 1; i < n; i++) given += *c.arg(i) ? 1 : 0;
  if (n < 1 || n > 5 || n != 1 + given) {
    ATLWM2M_LOG("Parameter number mismatch: (%d)", (int)n);
    return 5;
  }
  uint32_t agent = 0;
  if (!atlwm2m_digit(c.arg(0), &agent)) return 5;
  YMRA_LWM2M_RES_PATH path{0, 0, 0, 0, 0};
  uint16_t *levels[4] = {&path.object, &path.instance, &path.resource, &path.resourceInstance};
  for (uint32_t i = 0; i < given; i++) {
    uint32_t v = 0;
    if (!atlwm2m_number(c.arg(i + 1), 5, &v) || v > 65535) {
      ATLWM2M_LOG("Input parameters not valid");
      return 5;
    }
    *levels[i] = uint16_t(v);
  }
  path.levels = uint8_t(given);
  if (given && path.object < 7) {
    ATLWM2M_LOG("Object ID %d not supported", path.object);
    return 4;
  }
  AtLwm2mLock lock;
  if (!lock.ok() || agent > 3 || !atlwm2m_bind(agent)) return 7;
  if (atlwm2m_reboot_gate(c, agent)) return 2;
  const int32_t rc = atlwm2m_request(answer, sizeof *answer, YMRA_LWM2M_EXIST_RES,
                                     [&] { return ymra_lwm2m_exist(atlwm2m_ctx().general, &path); });
  if (rc == kBusy) return 3;
  return rc == kAnswered ? 0 : 1;
}

}  // namespace

ATLWM2M_HANDLER(atlwm2mEXISTCallback) {
  char test[96];
  std::snprintf(test, sizeof test, "#LWM2MEXIST: (0-%d),(%d-%d),(0-%d),(0-%d),(0-%d)", 3, 7, 65535, 65535, 65535,
                65535);
  if (atlwm2m_common_forms(c, test)) return;
  YMRA_LWM2M_EXIST_RES_T r;
  switch (atlwm2m_exist_check(c, &r)) {
    case 0: break;
    case 1: return c.cme(4, "Internal Error");
    case 2: return;
    case 7: return c.cme(4, "Invalid agent");
    default: return c.cme(4);
  }
  if (r.path.result == 0 && r.exists) {
    c.ok();
  } else if (r.path.result == 0 || r.path.result == kNotFound) {
    c.cme(3, "Invalid URI");
  } else {
    c.cme(4);
  }
}

// ---- #LWM2MOBJSET --------------------------------------------------------------------------------
ATLWM2M_HANDLER(atlwm2mOBJSETCallback) {
  char test[80];
  std::snprintf(test, sizeof test, "%s: (0-%d),(0-%d),(0-%d)", "#LWM2MOBJSET", 3, 65535, 65534);
  if (atlwm2m_common_forms(c, test)) return;
  uint32_t agent = 0, object = 0, instance = 0;
  if (ATLWM2M_CHECK(c, !atlwm2m_objset_check_params(c, &agent, &object, &instance), 3)) return;
  if (ATLWM2M_CHECK(c, g_objset.load(), 3)) return;
  auto *d = static_cast<ObjsetData *>(ymra_os_calloc(sizeof(ObjsetData)));
  if (ATLWM2M_CHECK(c, !d, 4)) return;
  d->agent = agent;
  d->object = uint16_t(object);
  d->instance = uint16_t(instance);
  g_objset = d;
  // The command stays open: the delegation reads the payload and hands it
  // to the worker in a turn of its own, so this one is given back first.
  c.finish();
  if (ymra_atp_change_input_mode(c.h, c.inst, YMRA_ATP_MODE_PROMPT) != 1) {
    g_objset = nullptr;
    ymra_os_free(d);
    c.cme(3);
  }
}

void atlwm2mOBJSETDelegation(ymra_atp_handle_t h, uint8_t inst, uint8_t kind, void *message) {
  if (message) zelt_free(message);
  ObjsetData *d = g_objset.load();
  if (!d && g_objset_delivering.load()) {
    // The payload is with the worker, which ends the command: what came
    // after its Ctrl-Z is discarded, as the reader does.
    uint8_t b = 0;
    while (ymra_atp_rx(h, inst, &b, 1) == 1) {
    }
    return;
  }
  if (!d) {
    ymra_atp_change_input_mode(h, inst, YMRA_ATP_MODE_COMMAND);
    ymra_atp_release(h, inst, YMRA_ATP_RESULT_ERROR, -1, nullptr);
    return;
  }
  if (kind != YMRA_ATP_IND_DATA) return;
  enum { kMore, kDone, kCancel, kOverflow } how = kMore;
  uint8_t b = 0;
  while (how == kMore && ymra_atp_rx(h, inst, &b, 1) == 1) {
    if (b == kCtrlZ) {
      how = kDone;
    } else if (b == kEsc) {
      how = kCancel;
    } else if (b == kBackspace) {
      if (d->count) d->buffer[--d->count] = 0;
    } else if (d->count >= kPayloadMax) {
      how = kOverflow;
    } else {
      d->buffer[d->count++] = b;
    }
  }
  if (how == kMore) return;  // the rest comes with the next data
  while (ymra_atp_rx(h, inst, &b, 1) == 1) {
  }
  g_objset = nullptr;
  bool posted = false;
  if (how == kDone) {
    char *text = static_cast<char *>(ymra_os_malloc(d->count + 1));
    if (text) {
      std::memcpy(text, d->buffer, d->count);
      text[d->count] = 0;
      // The agent's API counts the text without its terminating zero.
      g_objsetJob = ObjsetJob{h, inst, d->agent, YMRA_LWM2M_OBJSET_PARAMS{d->object, d->instance, text, d->count}, text};
      g_objset_delivering = true;
      posted = atlwm2m_worker_post(objset_deliver, nullptr);
      if (!posted) {
        g_objset_delivering = false;
        ymra_os_free(text);
      }
    }
  }
  ymra_os_free(d);
  if (posted) return;  // the worker ends it
  ymra_atp_change_input_mode(h, inst, YMRA_ATP_MODE_COMMAND);
  ymra_atp_release(h, inst, how == kCancel ? YMRA_ATP_RESULT_OK : YMRA_ATP_RESULT_ERROR, -1, nullptr);
}

// ---- #LWM2MOBJGET --------------------------------------------------------------------------------
ATLWM2M_HANDLER(atlwm2mOBJGETCallback) {
  char test[96];
  std::snprintf(test, sizeof test, "%s: (0-%d),(0-%d),(0-%d),(0-%d)", "#LWM2MOBJGET", 3, 65535, 65534, 65535);
  if (atlwm2m_common_forms(c, test)) return;
  const uint32_t n = c.count();
  uint32_t agent = 0, v[3] = {0, 65535, 65535};
  if (ATLWM2M_CHECK(c, !atlwm2m_objget_check_params(c, &agent, v), 3)) return;
  AtLwm2mLock lock;
  if (!atlwm2m_begin(c, lock, int32_t(agent))) return;
  auto *text = static_cast<char *>(ymra_os_calloc(kAtlwm2mOutBytes));
  if (ATLWM2M_CHECK(c, !text, 4)) return;
  const YMRA_LWM2M_OBJGET_PARAMS q{uint16_t(v[0]), v[1], v[2], uint16_t(n - 1)};
  YMRA_LWM2M_OBJGET_RES_T r;
  const int32_t rc = atlwm2m_request(
      &r, sizeof r, YMRA_LWM2M_OBJGET_RES,
      [&] { return ymra_lwm2m_objget(atlwm2m_ctx().general, &q, text, uint16_t(kAtlwm2mOutBytes)); },
      offsetof(YMRA_LWM2M_OBJGET_RES_T, buffer), text);
  if (rc != kAnswered || r.status != 0 || !r.buffer || r.length == 0) {
    atlwm2m_release_buffer(text);
    c.cme(3);
    return;
  }
  text[kAtlwm2mOutBytes - 1] = 0;
  c.text(text);
  atlwm2m_release_buffer(text);
  c.ok();
}
