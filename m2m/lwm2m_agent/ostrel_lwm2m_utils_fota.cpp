// The agents' firmware-update glue (ostrel_lwm2m_fota.h): the mode and
// time-out action files, the per-task details, the acknowledgement
// state machine and its ring.
#include <cstdio>
#include <cstring>

#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_debug.h"
#include "ostrel_lwm2m_files.h"
#include "ostrel_lwm2m_fota.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_objects.h"
#include "ostrel_lwm2m_os.h"
#include "ostrel_lwm2m_utils.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_utils_fota";
constexpr uint32_t kModeNotAllowed = 4;

LwM2MFotaDetails *details(uintptr_t task) {
  uint32_t slot = 10;
  LwM2MAppConfig *cfg = getTaskAppConfig(task, &slot);
  if (!cfg || slot > 9) {
    LWM2M_ERROR("Error. task Id %d, taskDetails %p", (int)task, (void *)cfg);
    LWM2M_ERROR("Error. Not able to find the FOTA details");
    return nullptr;
  }
  return &cfg->fotaDetails;
}

uint64_t now_ms() {
  uint64_t t = 0;
  ostrel_lwm2m_utils_os_get_ms_timestamp(&t);
  return t;
}

uint64_t elapsed_ms(const LwM2MFotaDetails &d) {
  const uint64_t now = now_ms();
  const uint64_t e = now > d.opTime ? now - d.opTime : d.opTime - now;
  LWM2M_INFO("time passed is %lld", (long long)(e / 1000));
  return e;
}

bool file_path(uint32_t agent, const char *name, char (&path)[LWM2M_PATH_BYTES]) {
  const char *code = ostrel_lwm2m_get_carrier_name(agent);
  if (!code) return false;
  std::snprintf(path, sizeof path, "/%s/%s/config/%s", LWM2M_ROOT_DIR, code, name);
  return true;
}

// The first word of a file; 0 when it is absent, empty or unreadable.
uint32_t read_word(const char *path) {
  LwM2MGenericData d{};
  uint32_t v = 0;
  if (ostrel_lwm2m_utils_files_exists(path) == 0 && ostrel_lwm2m_utils_files_read(path, &d) == 0 && d.size >= 4)
    v = uint32_t(d.data[0]) | uint32_t(d.data[1]) << 8 | uint32_t(d.data[2]) << 16 | uint32_t(d.data[3]) << 24;
  ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
  return v;
}

int32_t write_word(const char *path, uint32_t v) {
  ostrel_lwm2m_utils_files_remove(path);
  uint8_t bytes[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  LwM2MGenericData d{4, bytes};
  return setContentOnFileAsValue(path, &d, 0) == 0 ? 0 : LWM2M_ERR;
}

void reset_sm(LwM2MFotaDetails &d) {
  d.opTime = 0;
  d.acked = 0;
  d.smStatus = 0;
}

int32_t manage_action(LwM2MFotaDetails &d, uint32_t event, uint32_t *decision) {
  *decision = 0;
  const uint32_t allowed = event == 1 ? 3 : 7;
  const uint32_t waiting = event == 1 ? 2 : 6;
  const bool needs_ack = (event == 1 && (d.mode == 1 || d.mode == 3)) || (event == 2 && (d.mode == 2 || d.mode == 3));
  if (!needs_ack) {
    LWM2M_INFO("Current combination is: event (%d), fota mode (%d)", (int)event, (int)d.mode);
    *decision = 1;
    d.intStatus = allowed;
    return 0;
  }
  if (d.smStatus == 0) {
    if (ostrel_lwm2m_fota_send_urc(event) != 0) LWM2M_INFO("Failed sending URC");
    d.opTime = now_ms();
    d.smStatus = 1;
    d.intStatus = waiting;
  } else if (d.smStatus == 1) {
    if (d.acked == 1) {
      *decision = 1;
      LWM2M_INFO("Fota operation acked");
    }
    if (elapsed_ms(d) <= LWM2M_FOTA_ACK_WINDOW_MS) {
      if (d.acked == 1) d.intStatus = allowed;
    } else {
      LWM2M_INFO("Expired timeout");
      if (d.toutAction == 1) {
        *decision = 1;
        d.intStatus = allowed;
      } else {
        LWM2M_INFO("Resetting FOTA SM");
        reset_sm(d);
        *decision = 2;
        d.intStatus = 0;
      }
    }
  } else {
    d.intStatus = waiting;
  }
  return 0;
}

// One of the two statuses the Firmware Update object sets.
int32_t set_status(uintptr_t task, uint32_t value, uint32_t LwM2MFotaDetails::*field, const char *which) {
  LwM2MFotaDetails *d = details(task);
  if (!d) {
    LWM2M_ERROR("Failed setting %s FOTA status. RES %d", which, LWM2M_ERR);
    return LWM2M_ERR;
  }
  LWM2M_INFO("Setting %s FOTA status: %d", which, (int)value);
  d->*field = value;
  return 0;
}

// A field of a task's details read into out, or set from a value.
template <typename Out, typename Field> int32_t get_field(uintptr_t task, Out *out, Field LwM2MFotaDetails::*field) {
  if (!out) return LWM2M_BAD_ARGS;
  const LwM2MFotaDetails *d = details(task);
  if (!d) return LWM2M_ERR;
  *out = Out(d->*field);
  return 0;
}

template <typename In, typename Field> int32_t set_field(uintptr_t task, In value, Field LwM2MFotaDetails::*field) {
  LwM2MFotaDetails *d = details(task);
  if (!d) return LWM2M_ERR;
  d->*field = Field(value);
  return 0;
}

}  // namespace

extern "C" {

int32_t ostrel_lwm2m_fota_get_mode(uintptr_t task, uint32_t *mode) {
  return get_field(task, mode, &LwM2MFotaDetails::mode);
}
int32_t ostrel_lwm2m_fota_set_mode(uintptr_t task, uint32_t mode) {
  return set_field(task, mode, &LwM2MFotaDetails::mode);
}
int32_t ostrel_lwm2m_fota_get_op_time(uintptr_t task, uint64_t *ms) {
  return get_field(task, ms, &LwM2MFotaDetails::opTime);
}
int32_t ostrel_lwm2m_fota_set_op_time(uintptr_t task, uint64_t ms) {
  return set_field(task, ms, &LwM2MFotaDetails::opTime);
}
int32_t ostrel_lwm2m_fota_get_ack(uintptr_t task, uint8_t *acked) {
  return get_field(task, acked, &LwM2MFotaDetails::acked);
}
int32_t ostrel_lwm2m_fota_set_ack(uintptr_t task, uint8_t acked) {
  return set_field(task, acked, &LwM2MFotaDetails::acked);
}
int32_t ostrel_lwm2m_fota_get_sm_status(uintptr_t task, uint8_t *status) {
  return get_field(task, status, &LwM2MFotaDetails::smStatus);
}
int32_t ostrel_lwm2m_fota_set_sm_status(uintptr_t task, uint8_t status) {
  return set_field(task, status, &LwM2MFotaDetails::smStatus);
}
int32_t ostrel_lwm2m_fota_get_tout_action(uintptr_t task, uint32_t *action) {
  return get_field(task, action, &LwM2MFotaDetails::toutAction);
}
int32_t ostrel_lwm2m_fota_set_tout_action(uintptr_t task, uint32_t action) {
  return set_field(task, action, &LwM2MFotaDetails::toutAction);
}
int32_t ostrel_lwm2m_fota_get_int_status(uintptr_t task, uint32_t *status) {
  return get_field(task, status, &LwM2MFotaDetails::intStatus);
}
int32_t ostrel_lwm2m_fota_get_ext_status(uintptr_t task, uint32_t *status) {
  return get_field(task, status, &LwM2MFotaDetails::extStatus);
}

int32_t ostrel_lwm2m_fota_reset_details(uintptr_t task) {
  LwM2MFotaDetails *d = details(task);
  if (!d) return LWM2M_ERR;
  reset_sm(*d);
  return 0;
}

int32_t ostrel_lwm2m_fota_elapsed_time(uintptr_t task, uint64_t *ms) {
  const LwM2MFotaDetails *d = ms ? details(task) : nullptr;
  const int32_t rc = !ms ? LWM2M_BAD_ARGS : !d ? LWM2M_ERR : 0;
  if (rc != 0) {
    LWM2M_ERROR("Failed retrieving elapsed time. ERR %d", (int)rc);
    return rc;
  }
  *ms = elapsed_ms(*d);
  return 0;
}

int32_t ostrel_lwm2m_fota_event_cb(uintptr_t task, uint32_t event, uint32_t *decision) {
  if (event >= 4) {
    LWM2M_ERROR("Bad arguments");
    return LWM2M_BAD_ARGS;
  }
  const int32_t agent = ostrel_lwm2m_get_agent_id(task);
  if (agent < 0 || agent >= 5) {
    LWM2M_ERROR("Invalid task handle");
    return LWM2M_ERR;
  }
  LwM2MFotaDetails *d = details(task);
  uint32_t scratch = 0;
  uint32_t *out = decision ? decision : &scratch;
  if (event == 0) {
    if (!d) LWM2M_ERROR("Failed managing _manageReset");
    else reset_sm(*d);
    *out = 2;
  } else if (event == 3) {
    LWM2M_ERROR("Invalid case: (%d)", (int)event);
  } else if (!d) {
    LWM2M_ERROR("Failed managing _manageAction");
    *out = 0;
  } else {
    manage_action(*d, event, out);
  }
  return 0;
}

int32_t ostrel_lwm2m_fota_send_urc(uint32_t event) {
  if (event >= 4) {
    LWM2M_ERROR("Bad arguments");
    return LWM2M_BAD_ARGS;
  }
  const int32_t agent = ostrel_lwm2m_get_agent_id(0);
  if (agent < 0 || ostrel_lwm2m_cc_check_task(uint32_t(agent), 0) != 1) {
    LWM2M_ERROR("Invalid agent id: %d", (int)agent);
    return LWM2M_ERR;
  }
  static const char *const kWhat[] = {nullptr, "DOWNLOAD", "UPDATE", "FOTA REJECTED"};
  if (!kWhat[event]) {
    LWM2M_ERROR("Invalid event (%d)", (int)event);
    return LWM2M_ERR;
  }
  char line[96];
  std::snprintf(line, sizeof line, "%s: %d,\"%s\"", "#LWM2MFOTARING", (int)agent, kWhat[event]);
  return ostrel_lwm2m_utils_debug_send_urc(line, 1);
}

int32_t ostrel_lwm2m_fota_ack(void) {
  LwM2MFotaDetails *d = details(0);
  if (!d) {
    LWM2M_ERROR("Invalid task handler");
    return LWM2M_ERR;
  }
  d->acked = 1;
  return 0;
}

int32_t ostrel_lwm2m_fota_get_config(uint32_t agent, uint32_t *mode, uint32_t *toutAction) {
  char mp[LWM2M_PATH_BYTES], tp[LWM2M_PATH_BYTES];
  if (!mode || !toutAction || ostrel_lwm2m_cc_check_task(agent, 0) != 1) {
    LWM2M_ERROR("Bad arguments");
    return LWM2M_BAD_ARGS;
  }
  if (!file_path(agent, "fotaMode", mp) || !file_path(agent, "fotaTact", tp)) {
    LWM2M_ERROR("Failed retrieving mode");
    return LWM2M_ERR;
  }
  *mode = read_word(mp);
  *toutAction = read_word(tp);
  return 0;
}

int32_t ostrel_lwm2m_fota_load_config(void) {
  LwM2MFotaDetails *d = details(0);
  if (!d) return LWM2M_ERR;
  uint32_t mode = 0, action = 0;
  const int32_t agent = ostrel_lwm2m_get_agent_id(0);
  if (agent < 0 || ostrel_lwm2m_fota_get_config(uint32_t(agent), &mode, &action) != 0) {
    LWM2M_INFO("File does not exist");
    mode = action = 0;
  } else {
    LWM2M_INFO("Fota mode is %d", (int)(mode & 0xFFFF));
    LWM2M_INFO("Tout action is %d", (int)action);
  }
  d->mode = uint16_t(mode);
  d->toutAction = uint16_t(action);
  reset_sm(*d);
  return 0;
}

int32_t ostrel_lwm2m_fota_mode_get(uint32_t *mode) {
  if (!mode) return LWM2M_BAD_ARGS;
  const int32_t rc = ostrel_lwm2m_fota_load_config();
  const LwM2MFotaDetails *d = details(0);
  *mode = d ? d->mode : 0;
  return rc;
}

int32_t ostrel_lwm2m_fota_store_config(const uint32_t record[3]) {
  if (!record) return LWM2M_BAD_ARGS;
  const int32_t agent = ostrel_lwm2m_get_agent_id(0);
  if (agent < 0 || !ostrel_lwm2m_get_carrier_name(uint32_t(agent))) {
    LWM2M_ERROR("Invalid string");
    return LWM2M_ERR;
  }
  LwM2MFotaDetails *d = details(0);
  if (!d) {
    LWM2M_ERROR("Invalid task handler");
    return LWM2M_ERR;
  }
  if (d->smStatus != 0) {
    LWM2M_INFO("FOTA SM is active: request rejected");
    return LWM2M_ERR;
  }
  char dir[LWM2M_PATH_BYTES], mp[LWM2M_PATH_BYTES], tp[LWM2M_PATH_BYTES];
  std::snprintf(dir, sizeof dir, "/%s/%s/config/", LWM2M_ROOT_DIR, ostrel_lwm2m_get_carrier_name(uint32_t(agent)));
  int32_t rc = ostrel_lwm2m_utils_files_mkdir_path(dir) == 0 && file_path(uint32_t(agent), "fotaMode", mp) &&
                       file_path(uint32_t(agent), "fotaTact", tp)
                   ? 0
                   : LWM2M_ERR;
  if (rc == 0 && write_word(mp, record[1]) != 0) {
    LWM2M_ERROR("Failed writing mode file");
    rc = LWM2M_ERR;
  }
  if (rc == 0) {
    d->mode = uint16_t(record[1]);
    LWM2M_INFO("Change fota mode to %d", (int)d->mode);
    if (write_word(tp, record[2]) != 0) LWM2M_INFO("Set tout action failed");
    else d->toutAction = uint16_t(record[2]);
  }
  if (rc != 0) LWM2M_ERROR("FOTA CFG store failed. RES %d", (int)rc);
  return rc;
}

int32_t ostrel_lwm2m_fota_get_status(uint32_t *status, uint64_t *remaining) {
  if (!status || !remaining) return LWM2M_BAD_ARGS;
  *status = 0;
  *remaining = 0;
  const LwM2MFotaDetails *d = details(0);
  if (!d) {
    LWM2M_ERROR("Failed reading status. Err %d", LWM2M_ERR);
    return LWM2M_ERR;
  }
  if (d->mode == kModeNotAllowed) {
    *status = 8;
    return 0;
  }
  *status = d->intStatus;
  if (*status == 2 || *status == 6) {
    const uint64_t e = elapsed_ms(*d);
    *remaining = e > LWM2M_FOTA_ACK_WINDOW_MS ? 0 : (LWM2M_FOTA_ACK_WINDOW_MS - e) / 1000;
    LWM2M_INFO("expiring time is %lld", (long long)*remaining);
  }
  return 0;
}

int32_t ostrel_lwm2m_fota_get_ext_status_current(uint32_t *out) {
  if (!out) return LWM2M_BAD_ARGS;
  const LwM2MFotaDetails *d = details(0);
  if (!d) {
    LWM2M_ERROR("Failed reading ext status. Err %d", LWM2M_ERR);
    return LWM2M_ERR;
  }
  *out = d->extStatus;
  return 0;
}

int32_t ostrel_lwm2m_fota_is_allowed(uint8_t *flag) {
  if (!flag) {
    LWM2M_ERROR("Bad arguments");
    return LWM2M_BAD_ARGS;
  }
  const LwM2MFotaDetails *d = details(0);
  if (!d) {
    LWM2M_ERROR("Invalid task handler");
    return LWM2M_ERR;
  }
  *flag = d->mode == kModeNotAllowed ? 0 : 1;
  if (!*flag) LWM2M_INFO("Fota is not allowed");
  return 0;
}

int32_t ostrel_lwm2m_fota_reset_int_status(uintptr_t task) {
  LWM2M_INFO("Resetting internal FOTA status");
  LwM2MFotaDetails *d = details(task);
  if (!d) {
    LWM2M_ERROR("Failed resetting internal FOTA status. RES %d", LWM2M_ERR);
    return LWM2M_ERR;
  }
  d->intStatus = 0;
  d->acked = 0;
  return 0;
}

int32_t ostrel_lwm2m_fota_set_int_status(uintptr_t task, uint32_t value) {
  return set_status(task, value, &LwM2MFotaDetails::intStatus, "internal");
}

int32_t ostrel_lwm2m_fota_set_ext_status(uintptr_t task, uint32_t value) {
  return set_status(task, value, &LwM2MFotaDetails::extStatus, "external");
}

}  // extern "C"
