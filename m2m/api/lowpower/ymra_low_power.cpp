// Low power of the module API (ymra_low_power.h).
//
// The context (one for the system): mutex and inactivity timer, made on
// demand and kept until the last handle goes; the handle list, "LPTask"
// with its event group, the "/dev/rtc0" descriptor and the two
// registrations (slot 6 of the modem-AT client, the main port's DTR
// watch), made with the first handle and torn down with the last.
//
// Ownership: a handle is the service's (made by ymra_low_power_init, freed
// by the list's destroy callback when ymra_low_power_deinit removes it);
// the caller holds its address.
//
// Contexts: the notification handler runs in the modem-AT client's receive
// context or the UART driver's control-line task, the timer expiry in the
// timer service's callback task, the switching only in "LPTask". They meet
// through LPTask's event group and the handles' signals. The mutex guards
// the list, creation and teardown. The notification counts the handles,
// then looks each up again by index and sets its bit under the mutex, so a
// handle released meanwhile is skipped (the list yields no item for its
// index) and none is freed between lookup and set. No port call runs with
// it held.
#include "rtos/rtos.h"
#include "sio.h"
#include "siors232.h"
#include "at_services.h"
#include "ymra_bxp_at.h"
#include "ymra_list.h"
#include "ymra_low_power.h"
#include "ymra_os.h"
#include "ymra_rtc.h"
#include "ymra_trace.h"
#include "zelt.h"
#include "zelt_boot.h"

struct YMRA_LOW_POWER_HANDLE_S {
  zelt_signal_t ev;  // "low_pwr_task_susp_evt": YMRA_LOW_POWER_OFF_EVENT, YMRA_LOW_POWER_ON_EVENT
};

namespace {

constexpr const char *kFile = "ymra_low_power";
constexpr uint32_t kInactivityMs = 100;
constexpr uint32_t kQueryRetryMs = 500;
constexpr uint32_t kTaskStackBytes = 2048;
constexpr uint32_t kTaskPriority = 231;
constexpr uint32_t kUartUp = 1u << 1, kUartDown = 1u << 2;
constexpr uint32_t kHandleBits = YMRA_LOW_POWER_OFF_EVENT | YMRA_LOW_POWER_ON_EVENT;

YMRA_OS_MTX_HANDLE g_mtx = nullptr;
YMRA_OS_TMR_HANDLE g_timer = nullptr;
YMRA_OS_EV_HANDLE g_uart_ev = nullptr;
YMRA_OS_TASK_HANDLE g_task = nullptr;
YMRA_HANDLE_LIST *g_list = nullptr;
int32_t g_rtc = -1;
// The lock, timer, event, task, handle list and clock descriptor are the
// boot's: the next boot makes its own on the first init.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_mtx = nullptr;
  g_timer = nullptr;
  g_uart_ev = nullptr;
  g_task = nullptr;
  g_list = nullptr;
  g_rtc = -1;
});

void err(uint32_t line, const char *text) {
  ymra_trace_log(kFile, line, TC_POWER, YMRA_TRACE_LEVEL_ERROR, "LowPwr_Err: %s", text);
}
void warn(uint32_t line, const char *text) {
  ymra_trace_log(kFile, line, TC_POWER, YMRA_TRACE_LEVEL_INFO, "LowPwr_Warning: %s", text);
}

struct Locked {
  Locked() { ymra_os_mtx_get(g_mtx, YMRA_OS_WAIT_FOREVER); }
  ~Locked() { ymra_os_mtx_put(g_mtx); }
};

// ---- construction pieces ---------------------------------------------------

// The handle's own event group ("low_pwr_task_susp_evt").
bool _low_power_init_event(YMRA_LOW_POWER_HANDLE_S *h) { return zelt_signal_init(&h->ev) == ZELT_EOK; }
void _low_power_deinit_event(YMRA_LOW_POWER_HANDLE_S *h) { zelt_signal_destroy(&h->ev); }

void _low_power_delete_item(void *item) {
  auto *h = static_cast<YMRA_LOW_POWER_HANDLE_S *>(item);
  if (!h) return;
  _low_power_deinit_event(h);
  ymra_os_free(h);
}
YMRA_LIST_CALLBACKS g_list_attr = {nullptr, _low_power_delete_item};

bool _low_power_init_mutex() {
  if (g_mtx) return true;
  YMRA_OS_MTX_ATTR_HANDLE attr = nullptr;
  if (ymra_os_mtx_setAttrItem(&attr, 2, YMRA_OS_ATTR_CREATE, YMRA_OS_MTX_ATTR_INHERIT, YMRA_OS_V(0),
                              YMRA_OS_V(1)) != 0 ||
      ymra_os_mtx_init(&g_mtx, &attr) != 0) {
    if (attr) ymra_os_mtx_setAttrItem(&attr, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
    g_mtx = nullptr;
    return false;
  }
  return true;
}

void _low_power_timer_cb(uintptr_t);

bool _low_power_init_timer() {
  if (g_timer) return true;
  YMRA_OS_TMR_ATTR_HANDLE attr = nullptr;
  if (ymra_os_tmr_setAttrItem(&attr, 6, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TMR_ATTR_CALLBACK,
                              YMRA_OS_TMR_ATTR_PERIOD, YMRA_OS_TMR_ATTR_PERIODIC, YMRA_OS_TMR_ATTR_START, YMRA_OS_V(0),
                              YMRA_OS_V("low_pwr_tmr"), YMRA_OS_V(&_low_power_timer_cb),
                              YMRA_OS_V(ymra_os_ms2ticks(kInactivityMs)), YMRA_OS_V(0), YMRA_OS_V(0)) != 0 ||
      ymra_os_tmr_init(&g_timer, &attr) != 0) {
    if (attr) ymra_os_tmr_setAttrItem(&attr, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
    g_timer = nullptr;
    return false;
  }
  return true;
}

void _low_power_deinit_timer() {
  if (g_timer && ymra_os_tmr_deinit(g_timer) == 0) g_timer = nullptr;
}
void _low_power_deinit_mutex() {
  if (g_mtx && ymra_os_mtx_deinit(g_mtx) == 0) g_mtx = nullptr;
}

bool _low_power_init_list() { return ymra_initHandleList(&g_list, &g_list_attr) == 1 && g_list; }

void _low_power_task_entry(uintptr_t);

bool _low_power_uart_mng_init() {
  YMRA_OS_EV_ATTR_HANDLE eattr = nullptr;
  if (ymra_os_ev_setAttrItem(&eattr, 2, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_V(0),
                             YMRA_OS_V("low_pwr_uart_mng_evt")) != 0 ||
      ymra_os_ev_init(&g_uart_ev, &eattr) != 0) {
    if (eattr) ymra_os_ev_setAttrItem(&eattr, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
    g_uart_ev = nullptr;
    return false;
  }
  YMRA_OS_TASK_ATTR_HANDLE ta = nullptr;
  uint32_t rc = ymra_os_taskSetAttrItem(&ta, 6, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TASK_ATTR_STACK_SIZE,
                                        YMRA_OS_TASK_ATTR_PRIORITY, YMRA_OS_TASK_ATTR_THRESHOLD,
                                        YMRA_OS_TASK_ATTR_AUTOSTART, YMRA_OS_V(0), YMRA_OS_V("LPTask"),
                                        YMRA_OS_V(kTaskStackBytes), YMRA_OS_V(kTaskPriority), YMRA_OS_V(kTaskPriority),
                                        YMRA_OS_V(1));
  if (rc == 0) rc = ymra_os_taskCreate(&g_task, &ta, _low_power_task_entry, 0);
  if (rc != 0) {
    if (ta) ymra_os_taskSetAttrItem(&ta, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
    g_task = nullptr;
    ymra_os_ev_deinit(g_uart_ev);
    g_uart_ev = nullptr;
    return false;
  }
  return true;
}

void _low_power_uart_mng_deinit() {
  if (g_task) {
    if (ymra_os_taskTerminate(g_task) != 0) err(__LINE__, "_low_power_uart_mng_deinit : Cannot terminate task");
    if (ymra_os_taskDelete(g_task) != 0) err(__LINE__, "_low_power_uart_mng_deinit : Cannot delete task");
    g_task = nullptr;
  }
  if (g_uart_ev) {
    if (ymra_os_ev_deinit(g_uart_ev) != 0) err(__LINE__, "_low_power_uart_mng_deinit : Cannot deinit event");
    g_uart_ev = nullptr;
  }
}

YMRA_LOW_POWER_HANDLE_S *_low_power_new_item() {
  auto *h = static_cast<YMRA_LOW_POWER_HANDLE_S *>(ymra_os_calloc(sizeof(YMRA_LOW_POWER_HANDLE_S)));
  if (!h) return nullptr;
  if (!_low_power_init_event(h)) {
    ymra_os_free(h);
    return nullptr;
  }
  return h;
}

bool listed(YMRA_LOW_POWER_HANDLE_S *h) { return h && g_list && ymra_FindHandleInList(g_list, h) >= 0; }

// ---- the flag and the requests -----------------------------------------------

// The low-power flag from the cached mode (a query only when none is cached).
bool flag_now(uint8_t *flag, uint8_t *mode = nullptr) {
  return ymra_atp_get_low_power_state(0, mode, flag, 0) == 0;
}

bool _low_power_request(uint8_t flag, bool delayed) {
  if (flag && delayed) return g_timer && ymra_os_tmr_start(g_timer) == 0;
  if (flag) return g_uart_ev && ymra_os_ev_set(g_uart_ev, kUartDown, YMRA_OS_EV_SET) == 0;
  if (g_timer) ymra_os_tmr_stop(g_timer);  // not running is no failure
  return g_uart_ev && ymra_os_ev_set(g_uart_ev, kUartUp, YMRA_OS_EV_SET) == 0;
}

void _low_power_indication_cb(uintptr_t arg) {
  const uint8_t flag = arg ? 1 : 0;
  if (!_low_power_request(flag, true))
    err(__LINE__, flag ? "_low_power_indication_cb: unable to power off UART port(s)"
                       : "_low_power_indication_cb: unable to power on UART port(s)");
  if (!g_mtx) return;
  uint16_t count = 0;
  {
    Locked l;
    count = g_list ? ymra_GetListCount(g_list) : 0;
  }
  const uint32_t bit = flag ? YMRA_LOW_POWER_ON_EVENT : YMRA_LOW_POWER_OFF_EVENT;
  for (uint16_t i = 0; i < count; i++) {
    YMRA_LOW_POWER_HANDLE_S *h = nullptr;
    {
      Locked l;
      h = g_list ? static_cast<YMRA_LOW_POWER_HANDLE_S *>(ymra_GetItemFromList(g_list, i)) : nullptr;
      if (h && zelt_signal_set(&h->ev, bit) == ZELT_EOK) continue;
    }
    if (!h) continue;
    err(__LINE__, "_low_power_indication_cb: error sending event:");
    ymra_trace_log(kFile, __LINE__, TC_POWER, YMRA_TRACE_LEVEL_ERROR, "LowPwr_Err: 0x%x", (unsigned)bit);
  }
}

void _low_power_timer_cb(uintptr_t) {
  if (g_timer) ymra_os_tmr_stop(g_timer);
  uint8_t busy = 0;
  if (ymra_uart_low_power_check(0, &busy) != 1) busy = 0;  // a failed check counts as idle
  if (busy) {
    if (g_timer) ymra_os_tmr_start(g_timer);
  } else if (g_uart_ev) {
    ymra_os_ev_set(g_uart_ev, kUartDown, YMRA_OS_EV_SET);
  }
}

void _low_power_task_entry(uintptr_t) {
  uint8_t flag = 0;

  while (ymra_atp_get_low_power_state(0, nullptr, &flag, 1) != 0) {
    warn(__LINE__, "_low_power_task_entry: lowPowerOn FAILURE");
    ymra_os_taskSleep(ymra_os_ms2ticks(kQueryRetryMs));
  }
  if (!_low_power_request(flag, false))
    err(__LINE__, flag ? "_low_power_task_entry: unable to power off UART port(s)"
                       : "_low_power_task_entry: unable to power on UART port(s)");
  for (;;) {
    uint32_t bits = 0;
    if (ymra_os_ev_get(g_uart_ev, kUartUp | kUartDown, YMRA_OS_EV_OR_CLEAR, &bits, YMRA_OS_WAIT_FOREVER) != 0)
      continue;
    // Both requests since the last pass: the bits carry no order, the
    // cached flag says which came last.
    bool down = (bits & kUartDown) != 0;
    if ((bits & kUartDown) && (bits & kUartUp)) {
      uint8_t f = 0;
      down = flag_now(&f) && f;
    }
    if (down) {
      if (ymra_uart_low_power_set(1) != 1) err(__LINE__, "_low_power_task_entry: unable to power off UART ports");
    } else {
      if (ymra_uart_low_power_set(0) != 1) err(__LINE__, "_low_power_task_entry: unable to power on UART ports");
    }
  }
}

// The main port's DTR level for the modem-AT client's mode-5 flag (1 off).
int main_port_dtr(int *level) {
  const int lvl = siors232_dtr_level(SIO_PORT_UART_MAIN);
  if (lvl < 0) return 1;
  *level = lvl;
  return 0;
}

bool rtc_ms(uint64_t *out) {
  ymra_rtc_unix t{};
  if (g_rtc < 0 || ymra_rtc_ioctl(g_rtc, YMRA_RTC_GET_UNIX_TIME, reinterpret_cast<uintptr_t>(&t), 0) != 0)
    return false;
  *out = static_cast<uint64_t>(t.seconds) * 1000u + t.milliseconds;
  return true;
}

}  // namespace

extern "C" {

int ymra_low_power_init(YMRA_LOW_POWER_HANDLE *out) {
  if (!out) {
    err(__LINE__, "ymra_low_power_init: invalid argument");
    return -1;
  }
  if (*out) {
    err(__LINE__, "ymra_low_power_init: handle already initialized");
    return -1;
  }
  if (!_low_power_init_mutex() || !_low_power_init_timer()) return 0;
  Locked l;
  if (!g_list) {
    if (!_low_power_init_list()) {
      err(__LINE__, "ymra_low_power_init: unable to init handle list");
      return 0;
    }
    if (!_low_power_uart_mng_init()) err(__LINE__, "ymra_low_power_init: unable to init uart manager task");
    if (g_rtc < 0) g_rtc = ymra_rtc_open("/dev/rtc0", 0);
    if (g_rtc < 0) {
      err(__LINE__, "ymra_low_power_init: unable to open RTC");
      return 0;
    }
    ymra_bxp_set_dtr_reader(main_port_dtr);
    if (ymra_atp_register_cfun_cb(_low_power_indication_cb) != 0) {
      err(__LINE__, "ymra_low_power_init: unable to register CFUN callback");
      return 0;
    }
    if (ymra_uart_register_dtr_cb(_low_power_indication_cb) != 0) {
      err(__LINE__, "ymra_low_power_init: unable to register DTR callback");
      return 0;
    }
  }
  YMRA_LOW_POWER_HANDLE_S *h = _low_power_new_item();
  if (!h) {
    err(__LINE__, "ymra_low_power_init: no memory available");
    return 0;
  }
  if (ymra_AddItemIntoList(g_list, h) < 0) {
    err(__LINE__, "ymra_low_power_init: unable to add handle to the list");
    err(__LINE__, "ymra_low_power_init: free handle");
    _low_power_delete_item(h);
    *out = nullptr;
    return 0;
  }
  *out = h;
  return 1;
}

int ymra_low_power_deinit(YMRA_LOW_POWER_HANDLE h) {
  if (!h) {
    err(__LINE__, "ymra_low_power_deinit: handle already deinitialized");
    return -1;
  }
  if (!g_mtx) {
    err(__LINE__, "ymra_low_power_deinit: handle not found in list");
    return 0;
  }
  int result = 1;
  bool last = false;
  {
    Locked l;
    const int index = g_list ? ymra_FindHandleInList(g_list, h) : -1;
    if (index < 0) {
      err(__LINE__, "ymra_low_power_deinit: handle not found in list");
      return 0;
    }
    if (ymra_DeleteItemFromList(g_list, index) < 0) {
      err(__LINE__, "ymra_low_power_deinit: unable to delete item from list");
      return 0;
    }
    if (ymra_GetListCount(g_list) != 0) return 1;
    // The last handle: registrations first, so no notification meets a
    // half-torn context; a failure leaves the rest in place.
    if (ymra_atp_register_cfun_cb(nullptr) != 0 || ymra_uart_register_dtr_cb(nullptr) != 0) return 0;
    _low_power_uart_mng_deinit();
    ymra_DeinitList(&g_list);
    if (g_rtc >= 0) {
      if (ymra_rtc_close(g_rtc) == 0)
        g_rtc = -1;
      else
        warn(__LINE__, "ymra_low_power_deinit: unable to close RTC");
    }
    last = true;
  }
  if (last) {
    if (g_timer) ymra_os_tmr_stop(g_timer);
    _low_power_deinit_timer();
    _low_power_deinit_mutex();
  }
  return result;
}

int ymra_low_power_get_mode(YMRA_LOW_POWER_HANDLE h, int32_t *low_power, int32_t *mode) {
  if (!h || (!low_power && !mode)) {
    err(__LINE__, "ymra_low_power_get_mode: bad parameter");
    return -1;
  }
  bool found = false;
  if (g_mtx) {
    Locked l;
    found = listed(h);
  }
  if (!found) {
    err(__LINE__, "ymra_low_power_get_mode: handle not found in list");
    return 0;
  }
  uint8_t f = 0, m = 0;
  if (!flag_now(&f, &m)) return 0;
  if (low_power) *low_power = f;
  if (mode) *mode = m;
  return 1;
}

int ymra_low_power_task_suspend(YMRA_LOW_POWER_HANDLE h, uint64_t *lapse) {
  if (!h) {
    err(__LINE__, "ymra_low_power_task_suspend: handle not initialized");
    return -1;
  }
  if (!lapse) warn(__LINE__, "ymra_low_power_task_suspend: pTimeLapse is NULL");
  bool found = false;
  if (g_mtx) {
    Locked l;
    found = listed(h);
  }
  if (!found) return 0;
  uint8_t f = 0;
  if (g_task && flag_now(&f) && f && zelt_signal_set(&h->ev, YMRA_LOW_POWER_ON_EVENT) != ZELT_EOK)
    err(__LINE__, "ymra_low_power_task_suspend: error sending initial YMRA_LOW_POWER_ON_EVENT");
  uint32_t bits = 0;
  rtos_event_flags_get(&h->ev.g, kHandleBits, RTOS_OR_CLEAR, &bits, RTOS_NO_WAIT);
  if (!(bits & YMRA_LOW_POWER_ON_EVENT)) return 1;
  // Low power began and ended before this look: the end already came.
  if ((bits & YMRA_LOW_POWER_OFF_EVENT) && flag_now(&f) && !f) {
    if (lapse) *lapse = 0;
    return 1;
  }
  uint64_t start = 0;
  bool timed = false;
  if (lapse) {
    timed = rtc_ms(&start);
    if (!timed) warn(__LINE__, "ymra_low_power_task_suspend: unable to get suspend time value");
  }
  uint32_t got = 0;
  if (rtos_event_flags_get(&h->ev.g, YMRA_LOW_POWER_OFF_EVENT, RTOS_OR_CLEAR, &got, RTOS_WAIT_FOREVER) !=
      RTOS_SUCCESS) {
    err(__LINE__, "ymra_low_power_task_suspend: error getting YMRA_LOW_POWER_OFF_EVENT");
    return 0;
  }
  if (timed) {
    uint64_t end = 0;
    if (rtc_ms(&end))
      *lapse = end >= start ? end - start : 0;
    else
      warn(__LINE__, "ymra_low_power_task_suspend: unable to get resume time value");
  }
  return 1;
}

zelt_signal_t *ymra_low_power_signal(YMRA_LOW_POWER_HANDLE h) {
  if (!h || !g_mtx) return nullptr;
  Locked l;
  return listed(h) ? &h->ev : nullptr;
}

}  // extern "C"
