// Object 3 "Device": identity and versions from the module, the power
// figures from the agent's customisation store, memory from the file
// system, time and zone from the real-time clock, the error codes in the
// instance data, and Reboot, FactoryReset and ResetErrorCode.
//
// The instance data (count word and ten error codes) is owned by the
// registry's instance record. The reboot timer is made once per reboot
// asked and lives until the module restarts.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "efs.h"
#include "lwm2m_client.h"
#include "lwm2m_objects.h"
#include "objects/ostrel_object_common.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_devinfo.h"
#include "ostrel_lwm2m_files.h"
#include "ostrel_lwm2m_os.h"
#include "ostrel_lwm2m_primitives.h"
#include "ostrel_lwm2m_whitelist.h"
#include "ymra_power.h"
#include "ymra_rtc.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_device_object";
constexpr uint16_t kObject = 3;
constexpr uint32_t kErrorCodes = 10;
constexpr uint32_t kRebootPrimitive = 67;
constexpr uint32_t kRebootKind = 1;
constexpr int32_t kMaxWriteBytes = 254;
constexpr char kRtcPath[] = "/dev/rtc0";

struct DeviceData {
  uint32_t count;
  int32_t errors[kErrorCodes];
};

using lwm2mobj::ResourceRow;
constexpr uint8_t R = LWM2M_OP_READ, RW = LWM2M_OP_READ_WRITE, X = LWM2M_OP_EXECUTE;
constexpr ResourceRow kRows[] = {
    {0, "Manufacturer", KiriResourceType_String, 0, 1, R, false},
    {1, "Model", KiriResourceType_String, 0, 1, R, false},
    {2, "Serial Number", KiriResourceType_String, 0, 1, R, false},
    {3, "Firmware Version", KiriResourceType_String, 0, 1, R, false},
    {4, "Reboot", KiriResourceType_None, 1, 1, X, false},
    {5, "FactoryReset", KiriResourceType_None, 0, 1, X, false},
    {6, "AvailablePowerSources", KiriResourceType_Integer, 1, 3, R, true},
    {7, "PowerSourceVoltage", KiriResourceType_Integer, 1, 3, R, true},
    {8, "PowerSourceCurrent", KiriResourceType_Integer, 1, 3, R, true},
    {9, "BatteryLevel", KiriResourceType_Integer, 0, 1, R, true},
    {10, "MemoryFree", KiriResourceType_Integer, 0, 1, R, false},
    {11, "ErrorCode", KiriResourceType_Integer, 1, 10, R, false},
    {12, "ResetErrorCode", KiriResourceType_None, 0, 1, X, false},
    {13, "CurrentTime", KiriResourceType_Time, 0, 1, RW, true},
    {14, "UTCOffset", KiriResourceType_String, 0, 1, RW, true},
    {16, "SupportedBindingandModes", KiriResourceType_String, 1, 1, R, false},
    {17, "DeviceType", KiriResourceType_String, 0, 1, R, true},
    {18, "Hardware Version", KiriResourceType_String, 0, 1, R, false},
    {19, "Software Version", KiriResourceType_String, 0, 1, R, false},
    {20, "Battery Status", KiriResourceType_Integer, 1, 1, R, false},
    {21, "Memory Total", KiriResourceType_Integer, 0, 1, R, false},
    {30000, "LWM2M_OBJ_DEVICE_CUSTOM_VZW", KiriResourceType_String, 2, 2, R, false},
};
// Resource 20 is kept in the customisation store and marked persistent
// with the others that live there.
constexpr uint16_t kPersistent[] = {13, 14, 6, 7, 8, 9, 17, 20};
constexpr uint16_t kStartResources[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 18, 19, 20, 21};
constexpr uint16_t kVzwResource = 30000;

const LwM2MAppConfigBlock *block() { return ostrel_lwm2m_appconfig_get_config_block(); }

int32_t init_callback(void *client, uint16_t) { return Ostrel_DeviceObject_CreateInstance(client, 0); }

YMRA_OS_TMR_HANDLE g_reboot_timer = nullptr;

void reboot_cb(uintptr_t) {
  YMRA_POWER_HANDLE *h = nullptr;
  if (ymra_power_init(&h, nullptr, 0) != 1 || !h) {
    LWM2M_ERROR("Error ymra_power_init");
    return;
  }
  if (ymra_power_reboot(h) != 1) {
    LWM2M_ERROR("Error ymra_power_reboot");
    if (ymra_power_deinit(h) != 1) LWM2M_ERROR("Error ymra_power_deinit");
  }
}

// Text of an identity getter into the read buffer.
int32_t read_text(LwM2MReadBuffer *b, int32_t (*get)(char *, uint32_t), uint8_t **value, int32_t *size) {
  char text[LWM2M_READ_TEXT_BYTES] = {};
  if (get(text, sizeof text) != 0) return LWM2M_RESULT_INTERNAL;
  return lwm2mobj::answer_text(b, text, value, size);
}

// The time zone q (quarter hours) as "[UTC]+hh:mm".
void zone_text(int32_t q, bool utcPrefix, char *out, size_t size) {
  const int32_t hours = std::abs(q / 4), minutes = std::abs(q % 4) * 15;
  std::snprintf(out, size, utcPrefix ? "UTC%c%02d:%02d" : "%c%02d:%02d", q >= 0 ? '+' : '-', int(hours), int(minutes));
}

// "[UTC]+hh:mm" into quarter hours; false for a text the zone cannot be.
bool parse_zone(const char *text, bool utcPrefix, int32_t *q) {
  char sign = 0;
  int hours = 0, minutes = -1;
  char tail = 0;
  const int n = std::sscanf(text, utcPrefix ? "UTC%c%d:%d%c" : "%c%d:%d%c", &sign, &hours, &minutes, &tail);
  if (n != 3 || (sign != '+' && sign != '-') || hours < -24 || hours > 24 || minutes < 0 || minutes % 15 != 0)
    return false;
  if (sign == '-') {
    hours = -hours;
    minutes = -minutes;
  }
  *q = minutes / 15 + 4 * hours;
  return true;
}

int32_t read_resource(LwM2MReadBuffer *b, DeviceData *d, int32_t instanceId, int32_t resourceId,
                      int32_t ri, uint8_t **value, int32_t *size) {
  const uint32_t mode = lwm2mobj::custom_mode();
  const bool mode0 = block() && mode == 0;
  switch (resourceId) {
    case 0: return read_text(b, ostrel_lwm2m_utils_get_manufacturer, value, size);
    case 1: return read_text(b, ostrel_lwm2m_utils_get_model, value, size);
    case 2: return read_text(b, ostrel_lwm2m_utils_get_imei, value, size);
    case 3:
      if (mode0) {
        const int32_t rc = read_text(b, ostrel_lwm2m_utils_get_fw_version_ext, value, size);
        if (rc != LWM2M_RESULT_CONTENT) LWM2M_ERROR("Failed reading package version");
        return rc;
      }
      return read_text(b, ostrel_lwm2m_utils_get_fw_version, value, size);
    case 6:
    case 7:
    case 8:
    case 9:
    case 20: {
      const LwM2MUri p = {kObject, uint16_t(instanceId), uint16_t(resourceId), uint16_t(ri < 0 ? 0 : ri)};
      const uint8_t *data = nullptr;
      uint32_t n = 0;
      if (ostrel_lwm2m_get_custom(&p, &data, &n) != 0 || n != 4 || !data) return LWM2M_RESULT_INTERNAL;
      int32_t v;
      std::memcpy(&v, data, 4);
      return lwm2mobj::answer_i32(b, v, value, size);
    }
    case 10:
    case 21: {
      struct efs_statvfs st {};
      if (efs_statvfs("/", &st) != 0) return LWM2M_RESULT_INTERNAL;
      const uint64_t blocks = resourceId == 10 ? st.f_bfree : st.f_blocks;
      return lwm2mobj::answer_i32(b, int32_t(uint64_t(st.f_bsize) * blocks / 1024u), value, size);
    }
    case 11:
      if (!d || ri < 0 || ri >= int32_t(kErrorCodes) || d->errors[ri] < 0 || d->errors[ri] > 8)
        return LWM2M_RESULT_INTERNAL;
      return lwm2mobj::answer_i32(b, d->errors[ri], value, size);
    case 13: {
      uint32_t seconds = 0, sub = 0;
      if (ostrel_lwm2m_utils_os_get_timestamp(&seconds, &sub, 0) != 0) return LWM2M_RESULT_INTERNAL;
      return lwm2mobj::answer_i64(b, int64_t(seconds), value, size);
    }
    case 14: {
      ymra_rtc_time t{};
      if (ostrel_lwm2m_utils_os_get_calendar_time(&t) != 0) return LWM2M_RESULT_INTERNAL;
      char text[16];
      zone_text(t.zone, mode0, text, sizeof text);
      return lwm2mobj::answer_text(b, text, value, size);
    }
    case 16:
      if (!block()) return LWM2M_RESULT_INTERNAL;
      return lwm2mobj::answer_text(b, lwm2m_block_text(block(), LWM2M_BLOCK_DM_BINDING_MODE), value, size);
    case 17: {
      const LwM2MUri p = {kObject, uint16_t(instanceId), 17, 0};
      const uint8_t *data = nullptr;
      uint32_t n = 0;
      if (ostrel_lwm2m_get_custom(&p, &data, &n) != 0 || n >= LWM2M_READ_TEXT_BYTES) return LWM2M_RESULT_INTERNAL;
      if (n) std::memcpy(b->text, data, n);
      b->text[n] = 0;
      *value = reinterpret_cast<uint8_t *>(b->text);
      *size = int32_t(std::strlen(b->text));
      return LWM2M_RESULT_CONTENT;
    }
    case 18: return read_text(b, ostrel_lwm2m_utils_get_hw_version, value, size);
    case 19:
      if (!block() || mode == 1) return read_text(b, ostrel_lwm2m_utils_get_svn, value, size);
      if (mode == 0) {
        const int32_t rc = read_text(b, ostrel_lwm2m_utils_get_fw_version, value, size);
        if (rc != LWM2M_RESULT_CONTENT) LWM2M_ERROR("Failed reading fw version");
        return rc;
      }
      return read_text(b, ostrel_lwm2m_utils_get_sw_version, value, size);
    case kVzwResource: {
      if (!mode0) return LWM2M_RESULT_INTERNAL;
      if (ri == 0) {
        char iccid[24] = {};
        const size_t n = ostrel_lwm2m_utils_get_iccid(iccid) == 0 ? strnlen(iccid, sizeof iccid) : 0;
        if (n < 1 || n > 20) return LWM2M_RESULT_INTERNAL;
        return lwm2mobj::answer_text(b, iccid, value, size);
      }
      uint8_t status = 0;
      if (ri != 1 || ostrel_lwm2m_utils_get_reg_status(&status) != 0) return LWM2M_RESULT_INTERNAL;
      if (status == 1) return lwm2mobj::answer_text(b, "Home", value, size);
      if (status == 5) return lwm2mobj::answer_text(b, "Roaming", value, size);
      return LWM2M_RESULT_INTERNAL;
    }
    default: return LWM2M_RESULT_INTERNAL;
  }
}

int32_t write_time(void *client, const uint8_t *data, int32_t n, bool *changed) {
  int64_t seconds = 0;
  if (n > 8 || !lwm2mobj::integer_value(data, n, &seconds) || seconds <= 0) return LWM2M_RESULT_INTERNAL;
  const uint64_t before = Lwm2mCore_GetMsFromEpochUTC();
  const int32_t h = ymra_rtc_open(kRtcPath, 0);
  if (h < 0) {
    LWM2M_ERROR("Write of resource %d failed. INVALID HANDLE", 13);
    return LWM2M_RESULT_INTERNAL;
  }
  uint32_t low = uint32_t(uint64_t(seconds) & 0xFFFFFFFFu);
  const int32_t rc = ymra_rtc_ioctl(h, YMRA_RTC_SET_UNIX_TIME, reinterpret_cast<uintptr_t>(&low), 0);
  ymra_rtc_close(h);
  if (rc < 0) {
    LWM2M_ERROR("Write of resource %d failed.", 13);
    return LWM2M_RESULT_INTERNAL;
  }
  *changed = true;
  const uint64_t after = Lwm2mCore_GetMsFromEpochUTC();
  const bool forward = after >= before;
  const int32_t aligned = KiriStaticClient_TimeAlignment(static_cast<KiriStaticClient *>(client),
                                                         forward ? after - before : before - after, forward ? 1 : 0);
  if (aligned != 0) LWM2M_INFO("Time alignment failed. Error %d", (int)aligned);
  return LWM2M_RESULT_CHANGED;
}

int32_t write_zone(const uint8_t *data, int32_t n, bool *changed) {
  const int32_t h = ymra_rtc_open(kRtcPath, 0);
  if (h < 0) {
    LWM2M_ERROR("Write of resource %d failed. INVALID HANDLE", 14);
    return LWM2M_RESULT_INTERNAL;
  }
  ymra_rtc_time t{};
  int32_t answer = LWM2M_RESULT_CHANGED;
  char text[LWM2M_READ_TEXT_BYTES];
  std::memcpy(text, data, size_t(n));
  text[n] = 0;
  int32_t q = 0;
  if (ymra_rtc_ioctl(h, YMRA_RTC_GET_TIME, reinterpret_cast<uintptr_t>(&t), 0) < 0) {
    LWM2M_ERROR("Write of resource %d failed. No valid data read.", 14);
    answer = LWM2M_RESULT_INTERNAL;
  } else if (!parse_zone(text, block() && lwm2mobj::custom_mode() == 0, &q)) {
    LWM2M_ERROR("Write of resource %d failed. Wrong UTC settings.", 14);
    answer = LWM2M_RESULT_BAD_REQUEST;
  } else {
    t.zone = int16_t(q);
    if (ymra_rtc_ioctl(h, YMRA_RTC_SET_TIME, reinterpret_cast<uintptr_t>(&t), 0) < 0) {
      LWM2M_ERROR("Write of resource %d failed.", 14);
      answer = LWM2M_RESULT_INTERNAL;
    } else {
      *changed = true;
    }
  }
  ymra_rtc_close(h);
  return answer;
}

int32_t write_resource(void *client, LwM2MReadBuffer *b, int32_t instanceId, int32_t resourceId, int32_t ri,
                       const uint8_t *data, int32_t n, bool *changed) {
  switch (resourceId) {
    case 6:
    case 7:
    case 8:
    case 9:
    case 20: {
      if (n != 4 && n != 8) return LWM2M_RESULT_INTERNAL;
      std::memcpy(&b->integer, data, 4);  // the low word of an 8-byte value
      const LwM2MUri p = {kObject, uint16_t(instanceId), uint16_t(resourceId), uint16_t(ri < 0 ? 0 : ri)};
      if (ostrel_lwm2m_set_custom(&p, reinterpret_cast<const uint8_t *>(&b->integer), 4) != 0)
        return LWM2M_RESULT_INTERNAL;
      *changed = true;
      return LWM2M_RESULT_CHANGED;
    }
    case 13: return write_time(client, data, n, changed);
    case 14: return write_zone(data, n, changed);
    case 17: {
      const LwM2MUri p = {kObject, uint16_t(instanceId), 17, 0};
      if (ostrel_lwm2m_set_custom(&p, data, uint32_t(n)) != 0) return LWM2M_RESULT_INTERNAL;
      *changed = true;
      return LWM2M_RESULT_CHANGED;
    }
    default: return LWM2M_RESULT_INTERNAL;
  }
}

int32_t factory_reset() {
  const char *code = ostrel_lwm2m_get_task_carrier_name(0);
  if (!code || std::strcmp(code, "---") == 0) {
    LWM2M_ERROR("error in task dir path retrieving");
    return LWM2M_RESULT_INTERNAL;
  }
  char path[56];
  std::snprintf(path, sizeof path, "%s/%s/%s", "lwm2m", code, "factoryReset");
  if (ostrel_lwm2m_utils_files_create(path) != 0) {
    LWM2M_ERROR("Failure when creating the Factory Reset file marker");
    return LWM2M_RESULT_INTERNAL;
  }
  if (Ostrel_DeviceObject_ScheduleReboot() != 0) {
    LWM2M_ERROR("error while triggering a module reboot");
    return LWM2M_RESULT_INTERNAL;
  }
  return LWM2M_RESULT_SUCCESS;
}

int32_t execute(void *client, DeviceData *d, int32_t resourceId) {
  switch (resourceId) {
    case 4: {
      auto *c = static_cast<KiriStaticClient *>(client);
      if (ostrel_lwm2m_get_agent_by_client(client) == 1) {
        if (!c || !c->context) LWM2M_ERROR("Failed retrieving a valid context");
        else Lwm2mCore_SetAllServersState(c->context, 1, true, true);
      }
      if (Ostrel_DeviceObject_ScheduleReboot() != 0) {
        LWM2M_ERROR("error while triggering a module reboot");
        return LWM2M_RESULT_INTERNAL;
      }
      return LWM2M_RESULT_SUCCESS;
    }
    case 5: return factory_reset();
    case 12:
      if (!d) return LWM2M_RESULT_INTERNAL;
      std::memset(d, 0, sizeof *d);
      return LWM2M_RESULT_SUCCESS;
    default: return LWM2M_RESULT_INTERNAL;
  }
}

}  // namespace

extern "C" {

void Ostrel_DeviceObject_Define(void *client) {
  auto *c = static_cast<KiriStaticClient *>(client);
  if (!c) return;
  // Resource 30000 belongs to custom mode 0 only: it is the table's last row.
  const size_t rows = lwm2mobj::custom_mode() == 0 ? std::size(kRows) : std::size(kRows) - 1;
  lwm2mobj::define_object(c, {kObject, "Device", 1, 1, 1, Ostrel_DeviceObject_Handler, init_callback},
                          std::span(kRows, rows));
  // The persistent marks follow the table's own list (resource 20 among them).
  for (uint16_t r : kPersistent) KiriStaticClient_MarkResourcePersistent(c, kObject, r, 1);
}

int32_t Ostrel_DeviceObject_CreateInstance(void *client, uint16_t instanceId) {
  auto *c = static_cast<KiriStaticClient *>(client);
  if (!c || instanceId == 65535) return -1;
  uint32_t count = 0;
  const bool made = lwm2mobj::instance_data(c, kObject, instanceId, &count, true, sizeof(DeviceData)) != nullptr;
  if (made && count <= 1) {
    lwm2mobj::create_instance(c, kObject, instanceId, kStartResources);
    if (lwm2mobj::custom_mode() == 0) KiriStaticClient_CreateResource(c, kObject, instanceId, kVzwResource);
  }
  Ostrel_DeviceObject_StoreDefaults(c, instanceId);
  return made ? 0 : -1;
}

int32_t Ostrel_DeviceObject_StoreDefaults(void *, uint16_t instanceId) {
  return ostrel_lwm2m_whitelist_device_defaults(instanceId);
}

int32_t Ostrel_DeviceObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                    int32_t resourceId, int32_t resourceInstanceId, uint8_t **value, int32_t *size,
                                    bool *changed) {
  LwM2MReadBuffer *b = lwm2mobj::begin(client, objectId, kObject);
  uint32_t count = 0;
  auto *d = static_cast<DeviceData *>(lwm2mobj::instance_data(client, kObject, uint16_t(instanceId), &count, false, 0));
  const bool exists = lwm2mobj::instance_record(client, kObject, uint16_t(instanceId), nullptr) != nullptr;
  if (!b || count > 1 || !exists) return LWM2M_RESULT_INTERNAL;
  if (const int32_t a = lwm2mobj::lifecycle(client, operation, kObject, instanceId); a >= 0) return a;
  switch (operation) {
    case KIRI_OP_READ:
      if (!value || !size) return LWM2M_RESULT_INTERNAL;
      return read_resource(b, d, instanceId, resourceId, resourceInstanceId, value, size);
    case KIRI_OP_WRITE:
      if (!size || !value || !*value || !changed || *size > kMaxWriteBytes || *size < 0) return LWM2M_RESULT_INTERNAL;
      return write_resource(client, b, instanceId, resourceId, resourceInstanceId, *value, *size, changed);
    case KIRI_OP_EXECUTE: return execute(client, d, resourceId);
    default: return LWM2M_RESULT_INTERNAL;
  }
}

int32_t Ostrel_DeviceObject_ScheduleReboot(void) {
  if (g_reboot_timer) ostrel_lwm2m_utils_os_timer_stop(g_reboot_timer);
  g_reboot_timer = nullptr;
  if (ostrel_lwm2m_utils_os_timer_start(&g_reboot_timer, LWM2M_REBOOT_DELAY_MS, reboot_cb, 0) != 0) return 1;
  if (ostrel_lwm2m_sm_exists()) {
    auto *info = static_cast<uint32_t *>(ymra_os_calloc(20));
    if (info) {
      info[0] = kRebootKind;
      info[1] = LWM2M_REBOOT_DELAY_MS;
      const int32_t agent = ostrel_lwm2m_get_agent_id(0);
      if (ostrel_lwm2m_primitive_send(uint32_t(agent), kRebootPrimitive, info) != 0) ymra_os_free(info);
    }
  }
  return 0;
}

}  // extern "C"
