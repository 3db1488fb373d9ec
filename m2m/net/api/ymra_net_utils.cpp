// Synchronous network utilities: one shared handle, one request at a time
// (mutex "YMRA", at most 10 s to get it), the answer handed over through
// bit 0 of the signal "NET" (at most 5 s), and ten slots of registration
// callbacks.
#include <cstring>
#include <initializer_list>

#include "hw/hw.h"
#include "net_internal.h"
#include "ymra_os.h"
#include "ymra_trace.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

#define TRACE_ERR(...) YMRA_TRACE(TC_NET, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)

constexpr uint32_t kLockMs = 10000, kAnswerMs = 5000, kSlots = 10;
constexpr uint32_t kAnswered = 1u;

struct Utils {
  zelt_mutex_t m;          // "YMRA": requests and slot changes
  zelt_signal_t ev;        // "NET"
  ymra_net_handle shared = nullptr;
  void *volatile result = nullptr;  // the caller's record while a request waits
  volatile uint32_t op = 0;
  ymra_net_event_cb slots[kSlots] = {};
  Utils() {
    zelt_pimutex_init(&m);
    zelt_signal_init(&ev);
  }
};

// Made at the boot's first use: its mutex (and signal) are objects of the
// boot's kernel and its lists hold the boot's handles, so a later boot makes
// its own.
Utils *g_utils = nullptr;
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  delete g_utils;
  g_utils = nullptr;
});

Utils &U() {
  if (!g_utils) g_utils = new Utils();
  return *g_utils;
}

// The mutex "YMRA" and the signal "NET", both made with the state on first
// use.
zelt_mutex_t &ymra_net_utils_get_mutex() { return U().m; }
zelt_signal_t &ymra_net_utils_get_ev() { return U().ev; }

void answered() { zelt_signal_set(&ymra_net_utils_get_ev(), kAnswered); }

void ymra_net_utils_cb(ymra_net_handle h, uint32_t event, uint32_t size, void *data, void *) {
  Utils &u = U();
  if (h != u.shared) {
    TRACE_ERR("NET h %p, resp struct %p", (void *)h, u.result);
    return;
  }
  if (event == YMRA_NET_REG_STATUS_IND) {
    for (ymra_net_event_cb cb : u.slots)
      if (cb) cb(nullptr, event, size, data, nullptr);
    if (ymra_net_freeDataResponse(h, event) != 1) TRACE_ERR("NET struct not freed");
    return;
  }
  auto *out = static_cast<uint8_t *>(u.result);
  if (out == nullptr) {
    TRACE_ERR("utils resp struct not set");
    return;
  }
  if (data == nullptr) {
    if (event == YMRA_NET_ERROR_RESP) answered();
    else TRACE_ERR("NULL resp struct");
    return;
  }
  const auto *d = static_cast<const uint8_t *>(data);
  const uint8_t res = d[0];
  switch (event) {
    case YMRA_NET_GET_SIGNAL_INFO_RESP: {
      if (res != 0) {
        TRACE_ERR("signal info err %d", res);
        break;
      }
      const auto *s = static_cast<const YMRA_NET_SIGNAL_INFO *>(data);
      std::memcpy(out, d, 3);
      const uint8_t rat = s->rat;
      if (rat == 2 || rat == 4 || rat == 5 || rat == 6) {
        if (s->detail && s->detail_size == 2) {
          std::memcpy(out + 4, s->detail, 2);
          u.result = nullptr;
        }
      } else if (rat == 7 || rat == 8 || rat == 9) {
        if (s->detail && s->detail_size == 6) {
          std::memcpy(out + 4, s->detail, 6);
          u.result = nullptr;
        }
      } else {
        u.result = nullptr;
      }
      break;
    }
    case YMRA_NET_GET_BER_RESP:
    case YMRA_NET_GET_CURRENT_OPERATOR_INFO_RESP:
    case YMRA_NET_GET_REG_STATUS_INFO_RESP:
    case YMRA_NET_GET_EDRX_INFO_RESP:
      if (res != 0) {
        TRACE_ERR(event == 2   ? "ber info err %d"
                  : event == 3 ? "operator info err %d"
                  : event == 6 ? "reg status %d"
                               : "edrx info err %d",
                  res);
        break;
      }
      std::memcpy(out, d, size);
      u.result = nullptr;
      break;
    case YMRA_NET_SET_EDRX_INFO_RESP:
      if (res == 0 && d[1] == 1) {
        std::memcpy(out, d, 2);
        u.result = nullptr;
      } else {
        TRACE_ERR("edrx set err %d, response %d", res, d[1]);
      }
      break;
    case YMRA_NET_SET_MODE_PREFERENCE_RESP:
      if (res == 0) {
        std::memcpy(out, d, 2);
        return;  // completes with the mode-preference indication
      }
      TRACE_ERR("mode preference response err %d", res);
      break;
    case YMRA_NET_MODE_PREFERENCE_IND:
      if (u.op != YMRA_NET_SET_MODE_PREFERENCE_RESP) return;
      if (res != 0) TRACE_ERR("mode preference indication err %d", res);
      out[2] = d[0];
      out[3] = d[1];
      out[4] = d[2];
      u.result = nullptr;
      break;
    default:
      return;
  }
  answered();
}

ymra_net_handle ymra_net_utils_get_handle() {
  Utils &u = U();
  if (u.shared == nullptr && ymra_net_init(&u.shared, ymra_net_utils_cb, nullptr) == 1) {
    for (uint32_t e : {7u, 13u})
      if (ymra_net_enable_ind(u.shared, e, 1) != 1) TRACE_ERR("NET enable ind %d failed", (int)e);
  }
  return u.shared;
}

}  // namespace

extern "C" {

int32_t ymra_net_utils_request(uint32_t op, void *result, const void *arg) {
  if (result == nullptr) {
    TRACE_ERR("NET resp struct NULL");
    return -1;
  }
  if ((op == 8 || op == 9 || op == 12) && arg == nullptr) return -1;
  if (op != 1 && op != 2 && op != 3 && op != 6 && op != 8 && op != 9 && op != 12) {
    TRACE_ERR("NET unsupp resp");
    return -1;
  }
  Utils &u = U();
  if (zelt_pimutex_lock_timed(&ymra_net_utils_get_mutex(), hw::ms_to_ticks(kLockMs)) != ZELT_EOK) return 0;
  if (u.result != nullptr) {
    TRACE_ERR("NET resp struct busy");
    zelt_pimutex_unlock(&ymra_net_utils_get_mutex());
    return 0;
  }
  zelt_signal_clear(&ymra_net_utils_get_ev(), kAnswered);
  int32_t rc = 0;
  ymra_net_handle h = ymra_net_utils_get_handle();
  u.op = op;
  u.result = result;
  const uint8_t *a = static_cast<const uint8_t *>(arg);
  switch (op) {
    case 1: rc = ymra_net_get_signal_info(h); break;
    case 2: rc = ymra_net_get_ber(h); break;
    case 3: rc = ymra_net_get_current_operator_info(h); break;
    case 6: rc = ymra_net_get_reg_status_info(h); break;
    case 8: rc = ymra_net_get_edrx_info(h, a[0]); break;
    case 9: rc = ymra_net_set_edrx_info(h, a[0], a[1], a[2]); break;
    default: rc = ymra_net_set_mode_preference(h, static_cast<const YMRA_NET_MODE_PREFERENCE *>(arg)); break;
  }
  if (rc != 1) {
    TRACE_ERR("NET ymra %d", (int)rc);
  } else {
    uint32_t bits = 0;
    const int w = zelt_signal_wait_timed(&ymra_net_utils_get_ev(), kAnswered, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR,
                                         &bits, hw::ms_to_ticks(kAnswerMs));
    if (w != ZELT_EOK) {
      TRACE_ERR("NET EV get %d", w);
      rc = 0;
    } else if (u.result != nullptr) {
      TRACE_ERR("NET resp not retrieved");
      rc = 0;
    } else if (ymra_net_freeDataResponse(h, op) != 1) {
      TRACE_ERR("NET struct not freed");
      rc = 0;
    }
  }
  u.result = nullptr;
  u.op = 0;
  zelt_pimutex_unlock(&ymra_net_utils_get_mutex());
  return rc;
}

int32_t ymra_net_utils_get_reg_status(YMRA_NET_REG_STATUS_INFO *out) { return ymra_net_utils_request(6, out, nullptr); }
int32_t ymra_net_utils_get_ber(YMRA_NET_BER *out) { return ymra_net_utils_request(2, out, nullptr); }

int32_t ymra_net_utils_get_edrx(uint8_t rat, YMRA_NET_EDRX *out) { return ymra_net_utils_request(8, out, &rat); }

int32_t ymra_net_utils_set_edrx(uint8_t rat, uint8_t value, uint8_t enable) {
  const uint8_t arg[3] = {rat, value, enable};
  YMRA_NET_SET_RESULT r{};
  const int32_t rc = ymra_net_utils_request(9, &r, arg);
  if (rc != 1) return rc;
  return r.result == 0 && r.applied == 1 ? 1 : 0;
}

int32_t ymra_net_utils_set_mode_preference(const YMRA_NET_MODE_PREFERENCE *pref) {
  uint8_t r[5] = {};
  const int32_t rc = ymra_net_utils_request(12, r, pref);
  if (rc == 1 && (r[0] != 0 || r[2] != 0)) return 0;
  return rc;
}

int32_t ymra_net_utils_register_cb(ymra_net_event_cb cb) {
  if (cb == nullptr) {
    TRACE_ERR("NET cb NULL");
    return -1;
  }
  Utils &u = U();
  zelt_lock_guard g(ymra_net_utils_get_mutex());
  ymra_net_utils_get_handle();
  for (ymra_net_event_cb s : u.slots)
    if (s == cb) return 1;
  for (ymra_net_event_cb &s : u.slots)
    if (s == nullptr) {
      s = cb;
      return 1;
    }
  TRACE_ERR("NET no cb slot available");
  return 0;
}

int32_t ymra_net_utils_unregister_cb(ymra_net_event_cb cb) {
  if (cb == nullptr) {
    TRACE_ERR("NET cb NULL");
    return -1;
  }
  Utils &u = U();
  zelt_lock_guard g(ymra_net_utils_get_mutex());
  for (ymra_net_event_cb &s : u.slots)
    if (s == cb) s = nullptr;
  return 1;  // also when it was not registered: it is not registered now
}

int32_t ymra_net_utils_deinit(void) {
  Utils &u = U();
  {
    zelt_lock_guard g(ymra_net_utils_get_mutex());
    for (ymra_net_event_cb s : u.slots)
      if (s) return 1;
  }
  int32_t rc = 1;
  if (u.shared != nullptr) {
    for (int i = 0; i < 6; i++) {
      zelt_sleep_timetick(hw::ms_to_ticks(500));
      rc = ymra_net_deinit(u.shared);
      if (rc == 1) break;
    }
    if (rc == 1) u.shared = nullptr;
    else TRACE_ERR("NET deinit %d", (int)rc);
  } else {
    TRACE_ERR("NET handler NULL");
  }
  return rc;
}

}  // extern "C"
