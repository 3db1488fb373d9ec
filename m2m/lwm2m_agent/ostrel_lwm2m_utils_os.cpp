// The agent's OS glue (ostrel_lwm2m_os.h): event groups, the system,
// power-saving and SMS service families of each agent task, the power-on
// reason, the clock, and the opening of a task's services.
//
// Who runs what: requesters run on the agent tasks and block on their own
// task's event group; the callbacks run in the module API's callback
// context (for the system service, in the requester's own call) and only
// write the common details (each section under its own mutex) and set
// bits. The clock handle and its users change only under the init mutex
// ("myMtxInitEvents"), taken alone.
#include "ostrel_lwm2m_os.h"

#include <cstdio>
#include <cstring>

#include "ostrel_lwm2m_connectivity.h"
#include "ostrel_lwm2m_devinfo.h"
#include "ostrel_lwm2m_forms.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_primitives.h"
#include "ostrel_lwm2m_sms_push.h"
#include "ostrel_lwm2m_utils.h"
#include "pm.h"
#include "ymra_info.h"
#include "ymra_psm.h"
#include "ymra_rtc.h"
#include "ymra_sms.h"
#include "zelt_boot.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_utils_os";
constexpr uint8_t kRefusal = 0xFF;
constexpr uint8_t kStatusOk = 0;

// ---- event groups -----------------------------------------------------------------------

YMRA_OS_EV_HANDLE group_of(uint32_t kind) {
  return reinterpret_cast<YMRA_OS_EV_HANDLE>(ostrel_lwm2m_get_task_data(0, kind));
}

// The task slot a callback was given, or null.
LwM2MTaskEntry *slot_of(uintptr_t user) { return reinterpret_cast<LwM2MTaskEntry *>(user); }

// ---- families --------------------------------------------------------------------------

// The kinds, names and texts of one family (power saving, SMS), and where
// its callback leaves the last result.
struct Family {
  uint32_t handle_kind, group_kind, bit;
  const char *name;  // "psm" or "sms"
  int32_t (*last_result)(uintptr_t task, int32_t *out);
};
constexpr Family kPsm = {LWM2M_H_PSM, LWM2M_H_PSM_EV, LWM2M_SIGNAL_MASK_PSM, "psm", getTaskLwm2mPSMHandleLastResult};
constexpr Family kSms = {LWM2M_H_SMS, LWM2M_H_SMS_EV, LWM2M_SIGNAL_MASK_SMS, "sms", getTaskLwm2mSMSHandleLastResult};

int32_t family_is_init(const Family &f) {
  return ostrel_lwm2m_get_task_data(0, f.handle_kind) && ostrel_lwm2m_get_task_data(0, f.group_kind) ? 1 : 0;
}

// Opens the service of a family: 1 with a handle, else 0 ("failed" logged).
int32_t open_service(const Family &f, LwM2MTaskEntry *slot, uintptr_t *handle) {
  *handle = 0;
  if (&f == &kPsm) {
    YMRA_PSM_HANDLE *h = nullptr;
    if (ymra_psm_init(&h, [](YMRA_PSM_HANDLE *ph, uint32_t e, uint32_t n, void *p, uintptr_t u) { ostrel_lwm2m_utils_psm_event_cb(ph, e, n, p, u); },
                      reinterpret_cast<uintptr_t>(slot)) != 1) {
      LWM2M_ERROR("ymra_psm_init failed");
      return 0;
    }
    if (!h) {
      LWM2M_ERROR("ymra_psm_init failed - Not well initialized");
      return 0;
    }
    *handle = reinterpret_cast<uintptr_t>(h);
    return 1;
  }
  YMRA_SMS_HANDLE h = nullptr;
  if (ymra_sms_init(&h,
                    [](YMRA_SMS_HANDLE sh, uint32_t e, uint16_t n, void *p, void *u) {
                      ostrel_lwm2m_utils_sms_event_cb(sh, e, n, p, reinterpret_cast<uintptr_t>(u));
                    },
                    slot) != 1) {
    LWM2M_ERROR("ymra_sms_init failed");
    return 0;
  }
  if (!h) {
    LWM2M_ERROR("ymra_sms_init failed - Not well initialized");
    return 0;
  }
  *handle = reinterpret_cast<uintptr_t>(h);
  return 1;
}

int32_t close_service(const Family &f, uintptr_t handle) {
  if (&f == &kPsm) return ymra_psm_deinit(reinterpret_cast<YMRA_PSM_HANDLE *>(handle)) == 1 ? 0 : -1;
  return ymra_sms_deinit(reinterpret_cast<YMRA_SMS_HANDLE>(handle)) == 1 ? 0 : -1;
}

int32_t family_init(const Family &f) {
  if (family_is_init(f)) return 0;
  int32_t handle_rc = 0, group_rc = 0;
  if (!ostrel_lwm2m_get_task_data(0, f.handle_kind)) {
    LwM2MTaskEntry *slot = getTaskEntry(0);
    uintptr_t h = 0;
    if (!slot) {
      LWM2M_ERROR("ostrel_lwm2m_utils_%s_init failed - NULL data ptr", f.name);
      handle_rc = -1;
    } else if (!open_service(f, slot, &h)) {
      handle_rc = -1;
    } else if (setTaskLwm2mHandle(0, f.handle_kind, h) != 0) {
      LWM2M_ERROR("ostrel_lwm2m_utils_%s_init failed - Not able to store handle value", f.name);
      if (close_service(f, h) != 0) LWM2M_ERROR("ymra_%s_deinit deinit failed!", f.name);
      handle_rc = -1;
    }
  }
  if (!ostrel_lwm2m_get_task_data(0, f.group_kind)) {
    YMRA_OS_EV_HANDLE g = nullptr;
    if (ostrel_lwm2m_utils_os_ev_init(&g) != 0 || !g) {
      LWM2M_ERROR("%sOS init failed - Not well initialized", f.name);
      group_rc = -1;
    } else if (setTaskLwm2mHandle(0, f.group_kind, reinterpret_cast<uintptr_t>(g)) != 0) {
      LWM2M_ERROR("%sOS init failed - Not able to store handle value", f.name);
      if (ostrel_lwm2m_utils_os_ev_deinit(g) != 0) LWM2M_ERROR("%sOS deinit failed!", f.name);
      group_rc = -1;
    }
  }
  return group_rc ? group_rc : handle_rc;
}

int32_t family_deinit(const Family &f) {
  const uintptr_t h = ostrel_lwm2m_get_task_data(0, f.handle_kind);
  const uintptr_t g = ostrel_lwm2m_get_task_data(0, f.group_kind);
  if (!h && !g) return 0;
  int32_t handle_rc = 0, group_rc = 0;
  if (h) {
    if (close_service(f, h) != 0) {
      LWM2M_ERROR("ymra_%s_deinit deinit failed!", f.name);
      handle_rc = -1;
    } else if (setTaskLwm2mHandle(0, f.handle_kind, 0) != 0) {
      LWM2M_ERROR("%s deinit failed - not able to reset stored handle value", f.name);
      handle_rc = -1;
    }
  }
  if (g) {
    if (ostrel_lwm2m_utils_os_ev_deinit(reinterpret_cast<YMRA_OS_EV_HANDLE>(g)) != 0) {
      LWM2M_ERROR("%sOS deinit failed!", f.name);
      group_rc = -1;
    } else if (setTaskLwm2mHandle(0, f.group_kind, 0) != 0) {
      LWM2M_ERROR("%sOS deinit failed - not able to reset stored handle value", f.name);
      group_rc = -1;
    }
  }
  return group_rc ? group_rc : handle_rc;
}

// One request of a family and its wait: send answers 1 when it went out;
// done runs after a last result of 0. The family is opened for the call
// when it is not open, and closed again.
template <typename Handle, typename Send, typename Done>
int32_t family_call(const Family &f, const char *what, Send send, Done done) {
  const bool opened_here = !family_is_init(f);
  if (opened_here) {
    const int32_t rc = family_init(f);
    if (rc != 0) return rc;
  }
  int32_t rc = -1;
  auto h = reinterpret_cast<Handle>(ostrel_lwm2m_get_task_data(0, f.handle_kind));
  YMRA_OS_EV_HANDLE g = group_of(f.group_kind);
  int32_t last = -1;
  uint32_t got = 0;
  if (h && g && send(h) == 1 && ostrel_lwm2m_utils_os_ev_wait(g, f.bit, &got) == 0 && f.last_result(0, &last) == 0 &&
      last == 0)
    rc = done();
  if (opened_here && family_deinit(f) != 0)
    LWM2M_ERROR("ostrel_lwm2m_utils_%s_%s failed to disable %s family", f.name, what, f.name);
  return rc;
}

template <typename Send, typename Done>
int32_t psm_call(const char *what, Send send, Done done) {
  return family_call<YMRA_PSM_HANDLE *>(kPsm, what, send, done);
}

int32_t psm_get(const char *what, int32_t (*send)(YMRA_PSM_HANDLE *), int32_t param, uint32_t *out) {
  if (!out) return -2;
  return psm_call(what, send, [&] { return getTaskLwm2mPSMHandleConfParam(0, param, out) == 0 ? 0 : -1; });
}

int32_t psm_set(const char *what, int32_t (*send)(YMRA_PSM_HANDLE *, uint32_t), int32_t param, uint32_t value) {
  return psm_call(
      what, [&](YMRA_PSM_HANDLE *h) { return send(h, value); },
      [&] { return setTaskLwm2mPSMHandleConfParam(0, param, value) == 0 ? 0 : -1; });
}

// ---- clock -----------------------------------------------------------------------------

int32_t g_rtc = -1;
uint32_t g_rtc_users = 0;

// The clock device is opened again by a new boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_rtc = -1;
  g_rtc_users = 0;
});

YMRA_OS_MTX_HANDLE init_mtx() { return ostrel_lwm2m_utils_mutex_get(LWM2M_MTX_INIT_EVENTS); }

// Copies the handle under the init mutex; -1 when closed or not lockable.
int32_t rtc_handle() {
  YMRA_OS_MTX_HANDLE m = init_mtx();
  if (!m || ostrel_lwm2m_utils_mtx_lock(kLwm2mSrc, __LINE__, m) != 0) return -1;
  const int32_t h = g_rtc;
  ostrel_lwm2m_utils_mtx_unlock(kLwm2mSrc, __LINE__, m);
  return h;
}

// Codes to indices and back, in place: {from[i] <-> to[i]}.
int32_t map_code(uint8_t *code, const uint8_t (&from)[3], const uint8_t (&to)[3]) {
  if (!code) return -1;
  for (size_t i = 0; i < 3; i++)
    if (*code == from[i]) {
      *code = to[i];
      return 0;
    }
  return -1;
}

}  // namespace

extern "C" {

// ---- event groups -------------------------------------------------------------------------

int32_t ostrel_lwm2m_utils_os_ev_init(YMRA_OS_EV_HANDLE *handle) {
  if (!handle) return -1;
  char name[24];
  std::snprintf(name, sizeof name, "%s%u", "OSEV", static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)));
  YMRA_OS_EV_ATTR_HANDLE attr = nullptr;
  if (ymra_os_ev_setAttrItem(&attr, 1, YMRA_OS_ATTR_CREATE, YMRA_OS_V(0)) != 0 ||
      ymra_os_ev_setAttrItem(&attr, 1, YMRA_OS_ATTR_NAME, YMRA_OS_V(name)) != 0) {
    LWM2M_ERROR("YMRA_OS_EV_ATTR init failed!");
    return -1;
  }
  const YMRA_OS_RESULT_E rc = ymra_os_ev_init(handle, &attr);
  if (rc != 0) {
    ymra_os_ev_setAttrItem(&attr, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
    LWM2M_ERROR("YMRA_OS_EV init failed! [%d]", (int)rc);
    return -1;
  }
  return 0;
}

int32_t ostrel_lwm2m_utils_os_ev_deinit(YMRA_OS_EV_HANDLE handle) {
  if (ymra_os_ev_deinit(handle) != 0) {
    LWM2M_ERROR("YMRA_OS_EV deinit failed %x!", static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)));
    return -1;
  }
  return 0;
}

int32_t ostrel_lwm2m_utils_os_ev_set(YMRA_OS_EV_HANDLE group, uint32_t bits) {
  return group && ymra_os_ev_set(group, bits, YMRA_OS_EV_SET) == 0 ? 0 : -1;
}

int32_t ostrel_lwm2m_utils_os_ev_wait(YMRA_OS_EV_HANDLE group, uint32_t bits, uint32_t *got) {
  if (!group || !got) return -2;
  return ymra_os_ev_get(group, bits, YMRA_OS_EV_OR_CLEAR, got, YMRA_OS_WAIT_FOREVER) == 0 ? 0 : -1;
}

// ---- the system family ------------------------------------------------------------------------

int32_t ostrel_lwm2m_utils_sys_init(void) {
  if (ostrel_lwm2m_get_task_data(0, LWM2M_H_SYS) && ostrel_lwm2m_get_task_data(0, LWM2M_H_SYS_EV)) return 0;
  // Both anew, the event group first.
  YMRA_OS_EV_HANDLE g = nullptr;
  if (ostrel_lwm2m_utils_os_ev_init(&g) != 0) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_LWM2M, 2, "ostrel_lwm2m_utils_sys_init returned NULL sysOSHandle!");
    return -1;
  }
  if (!g) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_LWM2M, 2, "ostrel_lwm2m_utils_os_ev_init failed!");
    return -1;
  }
  if (setTaskLwm2mHandle(0, LWM2M_H_SYS_EV, reinterpret_cast<uintptr_t>(g)) != 0) {
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_LWM2M, 2, "setTaskLwm2mHandle failed!");
    ostrel_lwm2m_utils_os_ev_deinit(g);
    return -1;
  }
  LwM2MTaskEntry *slot = getTaskEntry(0);
  YMRA_SYS_HANDLE *h = nullptr;
  bool ok = false;
  if (slot) {
    if (ymra_sys_init(&h, reinterpret_cast<ymra_sys_event_cb>(ostrel_lwm2m_utils_sys_event_cb),
                      reinterpret_cast<uintptr_t>(slot)) != 1) {
      ymra_trace_log(kLwm2mSrc, __LINE__, TC_LWM2M, 2, "ymra_sys_init failed!");
    } else if (!h) {
      ymra_trace_log(kLwm2mSrc, __LINE__, TC_LWM2M, 2, "ymra_sys_init returned NULL sysHandle!");
    } else if (setTaskLwm2mHandle(0, LWM2M_H_SYS, reinterpret_cast<uintptr_t>(h)) != 0) {
      ymra_trace_log(kLwm2mSrc, __LINE__, TC_LWM2M, 2, "setTaskLwm2mHandle failed!");
      if (ymra_sys_deinit(h) != 1) ymra_trace_log(kLwm2mSrc, __LINE__, TC_LWM2M, 2, "ymra_sys_deinit failed!");
    } else {
      ok = true;
    }
  }
  if (ok) return 0;
  if (setTaskLwm2mHandle(0, LWM2M_H_SYS_EV, 0) != 0)
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_LWM2M, 2, "setTaskLwm2mHandle failed!");
  if (ostrel_lwm2m_utils_os_ev_deinit(g) != 0)
    ymra_trace_log(kLwm2mSrc, __LINE__, TC_LWM2M, 2, "ostrel_lwm2m_utils_os_ev_deinit failed!");
  return -1;
}

void ostrel_lwm2m_utils_sys_event_cb(void *handle, uint32_t event, uint32_t size, void *response, uintptr_t user) {
  if (setTaskLwm2mSYSHandleLastResult(0, -1) != 0) LWM2M_ERROR("Error in setTaskLwm2mSYSHandleLastResult");
  LwM2MTaskEntry *slot = slot_of(user);
  if (!slot) {
    LWM2M_ERROR("Error updating SYS Data %x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)));
    return;
  }
  const auto *r = static_cast<const uint8_t *>(response);
  if (!r) {
    LWM2M_ERROR("Error updating SYS Data %x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)));
  } else if (event == YMRA_SYS_EV_MODE_GET) {
    if (size >= 3 && r[0] == kStatusOk) {
      Lwm2mOperatingMode m{r[1], r[2]};
      if (setTaskLwm2mSYSHandleOperatingMode(slot->taskHandle, m) != 0)
        LWM2M_ERROR("Error in setTaskLwm2mSYSHandleOperatingMode");
      else
        setTaskLwm2mSYSHandleLastResult(0, 0);
    }
  } else if (event == YMRA_SYS_EV_MODE_SET) {
    // Accepted: the mode indication that follows ends the wait.
    if (size >= 2 && r[0] == kStatusOk && r[1] == 1) return;
    setTaskLwm2mSYSHandleLastResult(0, size >= 2 && r[1] == kRefusal ? -2 : -1);
  } else if (event == YMRA_SYS_EV_MODE_IND) {
    if (size >= 2) {
      Lwm2mOperatingMode m{r[0], r[1]};
      if (setTaskLwm2mSYSHandleOperatingMode(slot->taskHandle, m) != 0)
        LWM2M_ERROR("Error in setTaskLwm2mSYSHandleOperatingMode");
      else
        setTaskLwm2mSYSHandleLastResult(0, 0);
    }
  } else {
    LWM2M_ERROR("H %x - Unexpected SYS callback! (%d)", static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)),
                (int)event);
  }
  if (ostrel_lwm2m_utils_os_ev_set(reinterpret_cast<YMRA_OS_EV_HANDLE>(slot->lwm2mHandles[LWM2M_H_SYS_EV]),
                                   LWM2M_SIGNAL_MASK_SYS) != 0)
    LWM2M_ERROR("Error setting LWM2M_SIGNAL_MASK_SYS");
}

int32_t getOperatingMode(uintptr_t task, Lwm2mOperatingMode *out) {
  const uintptr_t t = ostrel_lwm2m_get_current_task() == LWM2M_NO_TASK ? task : 0;
  auto *h = reinterpret_cast<YMRA_SYS_HANDLE *>(ostrel_lwm2m_get_task_data(t, LWM2M_H_SYS));
  auto *g = reinterpret_cast<YMRA_OS_EV_HANDLE>(ostrel_lwm2m_get_task_data(t, LWM2M_H_SYS_EV));
  if (!out || !h || !g) return -1;
  ymra_os_ev_set(g, LWM2M_SIGNAL_MASK_SYS, YMRA_OS_EV_CLEAR);
  uint32_t got = 0;
  int32_t last = -1;
  if (ymra_sys_get_operating_mode(h) != 1 || ostrel_lwm2m_utils_os_ev_wait(g, LWM2M_SIGNAL_MASK_SYS, &got) != 0 ||
      getTaskLwm2mSYSHandleLastResult(t, &last) != 0 || last != 0)
    return -1;
  return getTaskLwm2mSYSHandleOperatingMode(t, out) == 0 ? 0 : -1;
}

int32_t setOperatingMode(uintptr_t task, Lwm2mOperatingMode mode) {
  Lwm2mOperatingMode now{};
  if (getOperatingMode(task, &now) != 0) return -1;
  if (now.mode == mode.mode && now.flag == mode.flag) return 0;
  const uintptr_t t = ostrel_lwm2m_get_current_task() == LWM2M_NO_TASK ? task : 0;
  auto *h = reinterpret_cast<YMRA_SYS_HANDLE *>(ostrel_lwm2m_get_task_data(t, LWM2M_H_SYS));
  auto *g = reinterpret_cast<YMRA_OS_EV_HANDLE>(ostrel_lwm2m_get_task_data(t, LWM2M_H_SYS_EV));
  if (!h || !g) return -1;
  ymra_os_ev_set(g, LWM2M_SIGNAL_MASK_SYS, YMRA_OS_EV_CLEAR);
  uint32_t got = 0;
  int32_t last = -1;
  if (ymra_sys_set_operating_mode(h, mode.mode, mode.flag) != 1 ||
      ostrel_lwm2m_utils_os_ev_wait(g, LWM2M_SIGNAL_MASK_SYS, &got) != 0 || getTaskLwm2mSYSHandleLastResult(t, &last) != 0)
    return -1;
  return last;
}

int32_t ymra_sys_set_operating_mode(void *system_handle, uint32_t mode, uint32_t flag) {
  if (mode >= 5 || (flag == 1 && mode != 1)) return -1;
  return ymra_sys_request_operating_mode(static_cast<YMRA_SYS_HANDLE *>(system_handle), mode, flag);
}

// ---- power saving ----------------------------------------------------------------------------

int32_t ostrel_lwm2m_utils_psm_init(void) { return family_init(kPsm); }
int32_t ostrel_lwm2m_utils_psm_deinit(void) { return family_deinit(kPsm); }
int32_t ostrel_lwm2m_utils_psm_is_init(void) { return family_is_init(kPsm); }

void ostrel_lwm2m_utils_psm_event_cb(void *handle, uint32_t event, uint32_t size, void *response, uintptr_t user) {
  if (setTaskLwm2mPSMHandleLastResult(0, -1) != 0) LWM2M_ERROR("Error in setTaskLwm2mPSMHandleLastResult");
  LwM2MTaskEntry *slot = slot_of(user);
  const unsigned hid = static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle));
  if (!slot) {
    LWM2M_ERROR("Error updating PSM Data %x", hid);
    return;
  }
  const auto *r = static_cast<const uint8_t *>(response);
  auto word_at_4 = [&](uint32_t *v) {
    if (size < 8) return false;
    std::memcpy(v, r + 4, 4);
    return true;
  };
  if (!r) {
    LWM2M_ERROR("Error updating PSM Data %x", hid);
  } else {
    uint32_t v = 0;
    switch (event) {
      case YMRA_PSM_EV_ENABLED_GET:
        if (size >= 2 && r[0] == kStatusOk) {
          if (setTaskLwm2mPSMHandleConfParam(0, 0, r[1]) != 0) LWM2M_ERROR("Error in setTaskLwm2mPSMHandleConfParam");
          else setTaskLwm2mPSMHandleLastResult(0, 0);
        }
        break;
      case YMRA_PSM_EV_ACTIVE_GET:
      case YMRA_PSM_EV_PERIODIC_GET:
        if (r[0] == kStatusOk && word_at_4(&v)) {
          if (setTaskLwm2mPSMHandleConfParam(0, event == YMRA_PSM_EV_ACTIVE_GET ? 1 : 2, v) != 0)
            LWM2M_ERROR("Error in setTaskLwm2mPSMHandleConfParam");
          else
            setTaskLwm2mPSMHandleLastResult(0, 0);
        }
        break;
      case YMRA_PSM_EV_ENABLED_SET:
      case YMRA_PSM_EV_ACTIVE_SET:
      case YMRA_PSM_EV_PERIODIC_SET:
        setTaskLwm2mPSMHandleLastResult(0, size >= 2 && r[0] == kStatusOk && r[1] == 1 ? 0
                                           : size >= 2 && r[1] == kRefusal          ? -2
                                                                                    : -1);
        break;
      case YMRA_PSM_EV_STATUS: LWM2M_INFO("H %x - Nothing to do (%d)", hid, (int)event); break;
      default: LWM2M_ERROR("H %x - Unexpected LWM2M PSM callback! (%d)", hid, (int)event); break;
    }
  }
  if (ostrel_lwm2m_utils_os_ev_set(reinterpret_cast<YMRA_OS_EV_HANDLE>(slot->lwm2mHandles[LWM2M_H_PSM_EV]),
                                   LWM2M_SIGNAL_MASK_PSM) != 0)
    LWM2M_ERROR("Error setting LWM2M_SIGNAL_MASK_PSM");
}

int32_t ostrel_lwm2m_utils_psm_get_psm_enabled(uint32_t *out) {
  return psm_get("get_psm_enabled", ymra_psm_get_psm_enabled, 0, out);
}
int32_t ostrel_lwm2m_utils_psm_get_active_timer(uint32_t *out) {
  return psm_get("get_active_timer", ymra_psm_get_active_timer, 1, out);
}
int32_t ostrel_lwm2m_utils_psm_get_periodic_timer(uint32_t *out) {
  return psm_get("get_periodic_timer", ymra_psm_get_periodic_timer, 2, out);
}
int32_t ostrel_lwm2m_utils_psm_set_psm_enabled(uint32_t value) {
  return psm_set("set_psm_enabled", ymra_psm_set_psm_enabled, 0, value);
}
int32_t ostrel_lwm2m_utils_psm_set_active_timer(uint32_t value) {
  return psm_set("set_active_timer", ymra_psm_set_active_timer, 1, value);
}
int32_t ostrel_lwm2m_utils_psm_set_periodic_timer(uint32_t value) {
  return psm_set("set_periodic_timer", ymra_psm_set_periodic_timer, 2, value);
}

// ---- SMS centre ----------------------------------------------------------------------------------

int32_t ostrel_lwm2m_utils_sms_init(void) { return family_init(kSms); }
int32_t ostrel_lwm2m_utils_sms_deinit(void) { return family_deinit(kSms); }
int32_t ostrel_lwm2m_utils_sms_is_init(void) { return family_is_init(kSms); }

void ostrel_lwm2m_utils_sms_event_cb(void *handle, uint32_t event, uint32_t size, void *response, uintptr_t user) {
  if (setTaskLwm2mSMSHandleLastResult(0, -1) != 0) LWM2M_ERROR("Error in setTaskLwm2mSMSHandleLastResult");
  LwM2MTaskEntry *slot = slot_of(user);
  const unsigned hid = static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle));
  if (!slot) {
    LWM2M_ERROR("Error updating SMS Data %x", hid);
    return;
  }
  const auto *r = static_cast<const uint8_t *>(response);
  if (!r) {
    LWM2M_ERROR("Error updating SMS Data %x", hid);
  } else if (event == 8) {
    setTaskLwm2mSMSHandleLastResult(0, size >= 2 && r[0] == kStatusOk && r[1] == 1 ? 0 : size >= 2 && r[1] == kRefusal ? -2 : -1);
  } else if (event == 9) {
    // {status, ..., u16 length at 6, address pointer at 8}; the length
    // counts the terminator.
    if (size >= 8 + sizeof(uintptr_t) && r[0] == kStatusOk) {
      uint16_t n = 0;
      const char *text = nullptr;
      std::memcpy(&n, r + 6, 2);
      std::memcpy(&text, r + 8, sizeof text);
      if (text && n >= 1 && n - 1u < LWM2M_SCA_MAX_TEXT && strnlen(text, LWM2M_SCA_MAX_TEXT) == n - 1u) {
        char copy[LWM2M_SCA_MAX_TEXT + 1] = {};
        std::memcpy(copy, text, n - 1u);
        if (setTaskLwm2mSMSHandleSCA(0, copy) != 0) LWM2M_ERROR("Error in setTaskLwm2mSMSHandleSCA");
        else setTaskLwm2mSMSHandleLastResult(0, 0);
      }
    }
  } else {
    LWM2M_ERROR("H %x - Unexpected SMS callback! (%d)", hid, (int)event);
  }
  if (ostrel_lwm2m_utils_os_ev_set(reinterpret_cast<YMRA_OS_EV_HANDLE>(slot->lwm2mHandles[LWM2M_H_SMS_EV]),
                                   LWM2M_SIGNAL_MASK_SMS) != 0)
    LWM2M_ERROR("Error setting LWM2M_SIGNAL_MASK_SMS");
}

int32_t ostrel_lwm2m_utils_sms_get_sca(char *buffer) {
  if (!buffer) return -2;
  return family_call<YMRA_SMS_HANDLE>(
      kSms, "get_sca", [](YMRA_SMS_HANDLE h) { return ymra_sms_get_smsc(h); },
      [&] { return getTaskLwm2mSMSHandleSCA(0, buffer) == 0 ? 0 : -1; });
}

int32_t ostrel_lwm2m_utils_sms_set_sca(const char *text) {
  if (!text || strnlen(text, LWM2M_SCA_MAX_TEXT) >= LWM2M_SCA_MAX_TEXT) return -2;
  return family_call<YMRA_SMS_HANDLE>(
      kSms, "set_sca", [&](YMRA_SMS_HANDLE h) { return ymra_sms_set_smsc(h, text); },
      [&] { return setTaskLwm2mSMSHandleSCA(0, text) == 0 ? 0 : -1; });
}

// ---- clock -----------------------------------------------------------------------------------------

int32_t ostrel_lwm2m_utils_rtc_open(void) {
  YMRA_OS_MTX_HANDLE m = init_mtx();
  int32_t rc = -1;
  if (m && ostrel_lwm2m_utils_mtx_lock(kLwm2mSrc, __LINE__, m) == 0) {
    if (g_rtc == -1) {
      g_rtc = ymra_rtc_open("/dev/rtc0", 0);
      if (g_rtc != -1) g_rtc_users = 1;
    } else {
      g_rtc_users++;
    }
    rc = g_rtc == -1 ? -1 : 0;
    ostrel_lwm2m_utils_mtx_unlock(kLwm2mSrc, __LINE__, m);
    if (rc != 0) LWM2M_LOG(3u, "failed initializing RTC");
  }
  if (rc != 0) LWM2M_ERROR("Railed registering to RTC service");
  return rc;
}

int32_t ostrel_lwm2m_utils_rtc_close(void) {
  YMRA_OS_MTX_HANDLE m = init_mtx();
  int32_t rc = -1;
  bool close_failed = false;
  if (m && ostrel_lwm2m_utils_mtx_lock(kLwm2mSrc, __LINE__, m) == 0) {
    if (g_rtc_users > 0) {
      rc = 0;
      if (--g_rtc_users == 0) {
        close_failed = ymra_rtc_close(g_rtc) != 0;
        g_rtc = -1;
      }
    }
    ostrel_lwm2m_utils_mtx_unlock(kLwm2mSrc, __LINE__, m);
  }
  if (close_failed) LWM2M_LOG(3u, "failed releasing RTC");
  if (rc != 0) LWM2M_ERROR("Railed unregistering from RTC service");
  return rc;
}

uint32_t ostrel_lwm2m_utils_rtc_users(void) { return g_rtc_users; }

int32_t ostrel_lwm2m_utils_os_get_timestamp(uint32_t *seconds, uint32_t *subseconds, uint32_t mode) {
  if (!seconds) return -2;
  int32_t h = rtc_handle();
  const bool opened_here = h == -1;
  if (opened_here) {
    if (ostrel_lwm2m_utils_rtc_open() != 0) {
      LWM2M_ERROR("Get timestamp failed");
      return -1;
    }
    h = rtc_handle();
  }
  ymra_rtc_unix t{};
  const int32_t rc = ymra_rtc_ioctl(h, mode == 0 ? YMRA_RTC_GET_UNIX_TIME : YMRA_RTC_GET_UTC_TIME,
                                    reinterpret_cast<uintptr_t>(&t), 0) == 0
                         ? 0
                         : -1;
  if (opened_here) ostrel_lwm2m_utils_rtc_close();
  if (rc != 0) {
    LWM2M_ERROR("Get timestamp failed");
    return -1;
  }
  *seconds = t.seconds;
  if (subseconds) *subseconds = t.milliseconds;
  return 0;
}

char *ostrel_lwm2m_utils_strdup(const char *text) {
  if (!text) return nullptr;
  const size_t n = std::strlen(text) + 1;
  auto *p = static_cast<char *>(ymra_os_malloc(uint32_t(n)));
  if (p) std::memcpy(p, text, n);
  return p;
}

int32_t ostrel_lwm2m_utils_os_get_ms_timestamp(uint64_t *out) {
  if (!out) return -2;
  uint32_t s = 0, ms = 0;
  const int32_t rc = ostrel_lwm2m_utils_os_get_timestamp(&s, &ms, 0);
  if (rc == 0) *out = uint64_t(s) * 1000u + ms;
  return rc;
}

int32_t ostrel_lwm2m_utils_os_get_calendar_time(void *out) {
  if (!out) return -2;
  int32_t h = rtc_handle();
  const bool opened_here = h == -1;
  if (opened_here) {
    if (ostrel_lwm2m_utils_rtc_open() != 0) return -1;
    h = rtc_handle();
  }
  const int32_t rc = ymra_rtc_ioctl(h, YMRA_RTC_GET_TIME, reinterpret_cast<uintptr_t>(out), 0) == 0 ? 0 : -1;
  if (opened_here) ostrel_lwm2m_utils_rtc_close();
  return rc;
}

// ---- power-on reason -------------------------------------------------------------------------------

int32_t ostrel_lwm2m_utils_get_pon_flags(void *system_handle, uint8_t flags[4]) {
  if (!system_handle || !flags) return -1;
  uint8_t bits = 0;
  if (power_on_reason_read(&bits) != 0) return 0;
  flags[0] = (bits >> 2) & 1u;
  flags[1] = (bits >> 6) & 1u;
  flags[2] = bits & 1u;
  flags[3] = (bits & 0x3Au) ? 1 : 0;
  return 1;
}

int32_t ostrel_lwm2m_utils_sys_get_pon_reason(void *system_handle, uint8_t flags[4]) {
  return ostrel_lwm2m_utils_get_pon_flags(system_handle, flags) == 1 ? 1 : 0;
}

int32_t ostrel_lwm2m_utils_get_pon_reason_rtc(uint8_t *flag) {
  void *sys = reinterpret_cast<void *>(ostrel_lwm2m_get_task_data(0, LWM2M_H_SYS));
  if (!flag || ostrel_lwm2m_get_current_task() == LWM2M_NO_TASK || !sys) {
    LWM2M_ERROR("ostrel_lwm2m_utils_get_pon_reason_rtc ERROR: wrong values");
    return -2;
  }
  uint8_t flags[4] = {};
  if (ostrel_lwm2m_utils_sys_get_pon_reason(sys, flags) != 1) {
    LWM2M_ERROR("ostrel_lwm2m_utils_get_pon_reason_rtc ERROR");
    return -1;
  }
  *flag = flags[0] ? 1 : 0;
  return 0;
}

// ---- activation -------------------------------------------------------------------------------------

void ostrel_lwm2m_utils_services_init(void) {
  ostrel_lwm2m_utils_info_init();
  ostrel_lwm2m_utils_net_init(nullptr, nullptr, nullptr);
  ostrel_lwm2m_utils_nv_init();
  ostrel_lwm2m_utils_sys_init();
  ostrel_lwm2m_utils_pdp_init();
  ostrel_lwm2m_agent_ev_init();
  uint8_t slot = 0;
  if (ostrel_lwm2m_sms_push_register(&slot) == 0) setTaskLwm2mHandle(0, LWM2M_H_SMS_PUSH, uintptr_t(slot) + 1);
}

int32_t ostrel_lwm2m_utils_os_mode_to_index(uint8_t *code) {
  static constexpr uint8_t kFrom[3] = {0, 1, 3}, kTo[3] = {1, 2, 0};
  return map_code(code, kFrom, kTo);
}

int32_t ostrel_lwm2m_utils_os_index_to_mode(uint8_t *code) {
  static constexpr uint8_t kFrom[3] = {0, 1, 2}, kTo[3] = {3, 0, 1};
  return map_code(code, kFrom, kTo);
}

}  // extern "C"
