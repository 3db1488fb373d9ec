// Object 10 "Cellular Network connectivity": the SMS centre, the radio-off
// period, the power-saving timers, eDRX and the links to the enabled APN
// profiles (object 11), over the agent's readers.
//
// The instance data (the list of activated profiles) is owned by the
// registry's record and changed under the registry mutex, also by the two
// timer callbacks: the 5 s timer that clears the list and the 4 s timer
// that applies a radio-off period once the write's answer is out.
#include <atomic>
#include <cstring>

#include "objects/ostrel_object_common.h"
#include "ostrel_lwm2m_connectivity.h"
#include "ostrel_lwm2m_os.h"
#include "ostrel_lwm2m_radio.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_cell_net_conn_object";
constexpr uint16_t kObject = 10, kApnObject = 11;
constexpr uint32_t kMaxProfiles = 20;
constexpr uint32_t kProfilesResetMs = 5000, kRadioDelayMs = 4000;
constexpr uint32_t kMaxRadioOff = 65535;
constexpr uint32_t kPsmMin = 600, kPsmMax = 85708800, kActiveMin = 2, kActiveMax = 1860;
constexpr uint8_t kWbS1 = 10, kNbS1 = 11;
constexpr size_t kScaMax = 21;

struct Profile {
  uint16_t objectId, instanceId;
  bool unread;
};

struct CellNetData {
  Profile profiles[kMaxProfiles];
  uint32_t count;
  YMRA_OS_TMR_HANDLE resetTimer;
};

using lwm2mobj::ResourceRow;
constexpr uint8_t R = LWM2M_OP_READ, RW = LWM2M_OP_READ_WRITE;
constexpr ResourceRow kRows[] = {
    {0, "SMSC address", KiriResourceType_String, 0, 1, RW, false},
    {1, "Disable radio period", KiriResourceType_Integer, 0, 1, RW, false},
    {4, "PSM Timer", KiriResourceType_Integer, 0, 1, RW, false},
    {5, "Active Timer", KiriResourceType_Integer, 0, 1, RW, false},
    {8, "eDRX parameters for WB-S1 mode", KiriResourceType_Opaque, 0, 1, RW, false},
    {9, "eDRX parameters for NB-S1 mode", KiriResourceType_Opaque, 0, 1, RW, false},
    {11, "Activated Profile Names", KiriResourceType_ObjectLink, 1, 20, R, false},
    {13, "Power Saving Modes", KiriResourceType_Integer, 0, 1, R, false},
    {14, "Active Power Saving Modes", KiriResourceType_Integer, 0, 1, RW, false},
};

int32_t init_callback(void *client, uint16_t) { return Ostrel_CellNetConnObject_CreateInstance(client, 0); }

CellNetData *data_of(void *client, int32_t instanceId, uint32_t *count, bool create) {
  return static_cast<CellNetData *>(
      lwm2mobj::instance_data(client, kObject, uint16_t(instanceId), count, create, sizeof(CellNetData)));
}

// The client whose list the reset timer clears (one client has object 10).
void *g_profiles_client = nullptr;

void profiles_reset_cb(uintptr_t) {
  lwm2mobj::RegistryLock l(__LINE__, kLwm2mSrc);
  auto *d = static_cast<CellNetData *>(lwm2mobj::instance_data(g_profiles_client, kObject, 0, nullptr, false, 0));
  if (!d) {
    LWM2M_ERROR("Ostrel_CellNetConnObject_ActiveProfilesReset_cb failed to reset active profiles!");
    return;
  }
  d->count = 0;
}

// The disable-radio period a write asked for, applied by the one-shot
// timer for the agent task that took the write (one object 10 a module).
std::atomic<uintptr_t> g_radio_off_task{0};
std::atomic<uint16_t> g_radio_off_minutes{0};

void radio_off_cb(uintptr_t) {
  if (ostrel_lwm2m_utils_disable_radio(g_radio_off_task.load(), g_radio_off_minutes.load()) != 0)
    LWM2M_ERROR("Ostrel_CellNetConnObject_DisableRadioPeriod_cb failed to set disable radio period!");
}

bool matching_edrx(uint8_t tech, uint8_t *type) {
  if (tech == 8) *type = kWbS1;
  else if (tech == 9) *type = kNbS1;
  else return false;
  return true;
}

// The list of enabled APN profiles built anew.
bool rebuild_profiles(void *client, CellNetData *d) {
  uint16_t ids[kMaxProfiles] = {};
  uint32_t n = 0;
  Ostrel_ApnConnProfileObject_ListInstances(client, ids, kMaxProfiles, &n);
  if (n > kMaxProfiles) return false;
  d->count = 0;
  for (uint32_t i = 0; i < n; i++) {
    LwM2MApnEnable e{};
    if (Ostrel_ApnConnProfileObject_GetEnable(client, ids[i], &e) == 0 && e.valid && e.value)
      d->profiles[d->count++] = {kApnObject, ids[i], true};
  }
  g_profiles_client = client;
  if (d->resetTimer) ostrel_lwm2m_utils_os_timer_stop(d->resetTimer);
  d->resetTimer = nullptr;
  if (ostrel_lwm2m_utils_os_timer_start(&d->resetTimer, kProfilesResetMs, profiles_reset_cb, 0) != 0)
    LWM2M_ERROR("Ostrel_CellNetConnObject_ActiveProfilesReset_cb parameters error: h: %x, arg: %x", 0, 0);
  return true;
}

int32_t read_profile(void *client, LwM2MReadBuffer *b, CellNetData *d, int32_t ri, uint8_t **value, int32_t *size) {
  if (ri < 0 || ri >= int32_t(kMaxProfiles)) return LWM2M_RESULT_INTERNAL;
  bool unread = false;
  for (uint32_t i = 0; i < d->count; i++) unread = unread || d->profiles[i].unread;
  // An empty list, or one read through once, is built anew.
  if (d->count == 0 || !unread) {
    if (!rebuild_profiles(client, d)) {
      d->count = 0;
      return LWM2M_RESULT_INTERNAL;
    }
  }
  uint8_t link[4] = {};
  if (uint32_t(ri) < d->count) {
    Profile &p = d->profiles[ri];
    std::memcpy(link, &p.objectId, 2);
    std::memcpy(link + 2, &p.instanceId, 2);
    p.unread = false;
  }
  return lwm2mobj::answer_bytes(b, link, 4, value, size);
}

int32_t read_resource(void *client, LwM2MReadBuffer *b, CellNetData *d, int32_t resourceId, int32_t ri, uint8_t **value,
                      int32_t *size) {
  switch (resourceId) {
    case 0: {
      char sca[32] = {};
      if (ostrel_lwm2m_utils_sms_get_sca(sca) != 0 || std::strlen(sca) >= 22) {
        LWM2M_INFO("Failed to retrieve current SMS Service Center Address");
        sca[0] = 0;
      }
      return lwm2mobj::answer_text(b, sca, value, size);
    }
    case 1:
    case 4:
    case 5: {
      uint32_t v = 0;
      uint16_t minutes = 0;
      const int32_t rc = resourceId == 1   ? ostrel_lwm2m_utils_get_disable_radio_period(&minutes)
                         : resourceId == 4 ? ostrel_lwm2m_utils_psm_get_periodic_timer(&v)
                                           : ostrel_lwm2m_utils_psm_get_active_timer(&v);
      if (resourceId == 1) v = minutes;
      if (rc != 0) {
        LWM2M_INFO(resourceId == 1   ? "Failed to retrieve current disable radio period"
                   : resourceId == 4 ? "Failed to retrieve current psm timer"
                                     : "Failed to retrieve current active timer");
        v = 0;
      }
      return lwm2mobj::answer_i32(b, int32_t(v), value, size);
    }
    case 8:
    case 9: {
      uint8_t v = 0, on = 0;
      if (ostrel_lwm2m_utils_get_edrx(resourceId == 8 ? kWbS1 : kNbS1, &v, &on) != 0) {
        LWM2M_INFO(resourceId == 8 ? "Failed to retrieve current eDRX parameters for WB-S1 mode"
                                   : "Failed to retrieve current eDRX parameters for NB-S1 mode");
        v = 0;
      }
      const int32_t rc = lwm2mobj::answer_bytes(b, &v, 1, value, size);
      if (rc != LWM2M_RESULT_CONTENT) LWM2M_ERROR("Failed to set data");
      return rc;
    }
    case 11: return read_profile(client, b, d, ri, value, size);
    case 13: {
      uint8_t tech = 0;
      if (ostrel_lwm2m_utils_get_access_technology(&tech) != 0) {
        LWM2M_INFO("Failed to retrieve current power saving modes");
        tech = 0;
      }
      return lwm2mobj::answer_i32(b, tech == 8 || tech == 9 ? 3 : 0, value, size);
    }
    case 14: {
      uint8_t tech = 0, type = 0;
      int32_t modes = 0;
      if (ostrel_lwm2m_utils_get_access_technology(&tech) == 0 && matching_edrx(tech, &type)) {
        uint32_t psm = 0;
        uint8_t v = 0, on = 0;
        if (ostrel_lwm2m_utils_psm_get_psm_enabled(&psm) != 0 || ostrel_lwm2m_utils_get_edrx(type, &v, &on) != 0) {
          LWM2M_INFO("Failed to retrieve active power saving modes");
        } else {
          modes = (psm ? 1 : 0) | (on ? 2 : 0);
        }
      }
      return lwm2mobj::answer_i32(b, modes, value, size);
    }
    default: return LWM2M_RESULT_INTERNAL;
  }
}

int32_t write_resource(int32_t resourceId, const uint8_t *data, int32_t n) {
  int64_t v = 0;
  switch (resourceId) {
    case 0: {
      if (n < 0 || size_t(n) > kScaMax) return LWM2M_RESULT_INTERNAL;
      char sca[kScaMax + 1] = {};
      if (n) std::memcpy(sca, data, size_t(n));
      return ostrel_lwm2m_utils_sms_set_sca(sca) == 0 ? LWM2M_RESULT_CHANGED : LWM2M_RESULT_INTERNAL;
    }
    case 1:
      if (!lwm2mobj::integer_value(data, n, &v) || v < 0 || v > kMaxRadioOff) return LWM2M_RESULT_INTERNAL;
      if (v == 0)
        return ostrel_lwm2m_utils_disable_radio(ostrel_lwm2m_get_current_task(), 0) == 0 ? LWM2M_RESULT_CHANGED
                                                                                          : LWM2M_RESULT_INTERNAL;
      g_radio_off_task.store(ostrel_lwm2m_get_current_task());
      g_radio_off_minutes.store(uint16_t(v));
      {
        // Applied later, so that the answer reaches the server before the
        // radio goes off. The timer is one-shot and lives with the module.
        YMRA_OS_TMR_HANDLE t = nullptr;
        if (ostrel_lwm2m_utils_os_timer_start(&t, kRadioDelayMs, radio_off_cb, 0) != 0) {
          LWM2M_ERROR("genericCellNetConnInfoHandler failed to free disableRadioPeriod_p");
          return LWM2M_RESULT_INTERNAL;
        }
      }
      return LWM2M_RESULT_CHANGED;
    case 4:
      if (!lwm2mobj::integer_value(data, n, &v) || (v != 0 && (v < kPsmMin || v > kPsmMax))) return LWM2M_RESULT_INTERNAL;
      return ostrel_lwm2m_utils_psm_set_periodic_timer(uint32_t(v)) == 0 ? LWM2M_RESULT_CHANGED : LWM2M_RESULT_INTERNAL;
    case 5:
      if (!lwm2mobj::integer_value(data, n, &v) || (v != 0 && (v < kActiveMin || v > kActiveMax)))
        return LWM2M_RESULT_INTERNAL;
      return ostrel_lwm2m_utils_psm_set_active_timer(uint32_t(v)) == 0 ? LWM2M_RESULT_CHANGED : LWM2M_RESULT_INTERNAL;
    case 8:
    case 9: {
      if (n != 1) return LWM2M_RESULT_INTERNAL;
      const uint8_t type = resourceId == 8 ? kWbS1 : kNbS1;
      uint8_t old = 0, on = 0;
      const bool known = ostrel_lwm2m_utils_get_edrx(type, &old, &on) == 0;
      if (ostrel_lwm2m_utils_set_edrx(type, data[0], 1) != 0) return LWM2M_RESULT_INTERNAL;
      // The write sets the value, not the enable state: disabled stays so.
      if (known && !on && ostrel_lwm2m_utils_set_edrx(type, data[0], 0) != 0) return LWM2M_RESULT_INTERNAL;
      return LWM2M_RESULT_CHANGED;
    }
    case 14: {
      uint8_t tech = 0, type = 0;
      if (!lwm2mobj::integer_value(data, n, &v) || ostrel_lwm2m_utils_get_access_technology(&tech) != 0 ||
          !matching_edrx(tech, &type))
        return LWM2M_RESULT_INTERNAL;
      uint32_t psm = 0;
      uint8_t edrx = 0, on = 0;
      bool ok = ostrel_lwm2m_utils_psm_get_psm_enabled(&psm) == 0 && ostrel_lwm2m_utils_get_edrx(type, &edrx, &on) == 0;
      const bool wantPsm = (v & 1) != 0, wantEdrx = (v & 2) != 0;
      if (ok && wantPsm != (psm != 0)) ok = ostrel_lwm2m_utils_psm_set_psm_enabled(wantPsm ? 1 : 0) == 0;
      if (ok && wantEdrx != (on != 0)) ok = ostrel_lwm2m_utils_set_edrx(type, edrx, wantEdrx ? 1 : 0) == 0;
      return ok ? LWM2M_RESULT_CHANGED : LWM2M_RESULT_INTERNAL;
    }
    default: return LWM2M_RESULT_INTERNAL;
  }
}

}  // namespace

extern "C" {

uint32_t Ostrel_CellNetConnObject_MaxProfiles(void) { return kMaxProfiles; }

void Ostrel_CellNetConnObject_Define(void *client) {
  lwm2mobj::define_object(static_cast<KiriStaticClient *>(client),
                          {kObject, "Cellular Network connectivity", 0, 1, 1, Ostrel_CellNetConnObject_Handler,
                           init_callback},
                          kRows);
}

int32_t Ostrel_CellNetConnObject_CreateInstance(void *client, uint16_t instanceId) {
  auto *c = static_cast<KiriStaticClient *>(client);
  if (!c || instanceId == 65535) return -1;
  uint32_t count = 0;
  if (!data_of(c, instanceId, &count, true)) return -1;
  static constexpr uint16_t kStart[] = {0, 1, 4, 5, 8, 9, 11, 13, 14};
  if (count <= 1) lwm2mobj::create_instance(c, kObject, instanceId, kStart);
  return 0;
}

int32_t Ostrel_CellNetConnObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                         int32_t resourceId, int32_t resourceInstanceId, uint8_t **value,
                                         int32_t *size, bool *changed) {
  LwM2MReadBuffer *b = lwm2mobj::begin(client, objectId, kObject);
  uint32_t count = 0;
  CellNetData *d = data_of(client, instanceId, &count, operation == KIRI_OP_CREATE_INSTANCE);
  if (!b || count > 1 || !d) return LWM2M_RESULT_INTERNAL;
  if (operation == KIRI_OP_DELETE_INSTANCE) {
    if (d->resetTimer) ostrel_lwm2m_utils_os_timer_stop(d->resetTimer);
    d->resetTimer = nullptr;
    d->count = 0;
  }
  if (const int32_t a = lwm2mobj::lifecycle(client, operation, kObject, instanceId); a >= 0) return a;
  switch (operation) {
    case KIRI_OP_EXECUTE: return LWM2M_RESULT_NOT_ALLOWED;
    case KIRI_OP_READ:
      if (!value || !size) return LWM2M_RESULT_INTERNAL;
      return read_resource(client, b, d, resourceId, resourceInstanceId, value, size);
    case KIRI_OP_WRITE: {
      if (!value || !size || !changed || *size < 0 || *size >= 255 || (*size && !*value)) return LWM2M_RESULT_INTERNAL;
      const int32_t rc = write_resource(resourceId, *value, *size);
      if (rc == LWM2M_RESULT_CHANGED) *changed = true;
      return rc;
    }
    default: return LWM2M_RESULT_INTERNAL;
  }
}

}  // extern "C"
