// The "B01," command of the maker's management service, once the SMS
// manager has verified and decrypted it: four parameters (agent, unused,
// bootstrap-server URI, bootstrap-request value) and a padding of "0"
// characters to 96 characters. It binds an LWM2M API handle to the agent,
// asks for a bootstrap with the URI and, once the agent accepts, restarts
// the module. Runs on the SMS manager's task; the handle exists for one
// command only.
#include <cstdlib>
#include <cstring>

#include "ostrel_lwm2m_files.h"
#include "ostrel_lwm2m_os.h"
#include "ostrel_lwm2m_sms_push.h"
#include "ostrel_lwm2m_utils.h"
#include "ymra_info.h"
#include "ymra_lwm2m.h"
#include "ymra_os.h"
#include "zelt_boot.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_utils_sms_manager";
constexpr char kB01[] = "B01,";
constexpr uint32_t kB01Parameters = 4;
constexpr uint32_t kParamSlots = 5;
constexpr uint32_t kPaddingSlot = 4;
constexpr uint32_t kRebootDelayMs = 2000;
constexpr uint8_t kStsUriKind = 2;
constexpr char kB01Marker[] = "lwm2m_b01_enabled";
constexpr uint32_t kStsEvent = 9;

using Slots = char (*)[LWM2M_SMS_LEN_COMPLEX_DECRYPTED];

ymra_lwm2m_handle *g_handle;

// The handle belonged to the last boot's module-API pool.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_handle = nullptr; });

bool is_b01(const char *command) { return command && std::strncmp(command, kB01, sizeof kB01 - 1) == 0; }

// A decimal number of at most max; false for anything else.
bool decimal(const char *t, unsigned long max, unsigned long *out) {
  if (!t || !*t) return false;
  char *end = nullptr;
  const unsigned long v = std::strtoul(t, &end, 10);
  if (*end || t[0] == '-' || t[0] == '+' || v > max) return false;
  *out = v;
  return true;
}

int32_t b01_execute(Slots p) {
  int32_t rc = -1;
  unsigned long agent = 0, request = 0;
  if (ostrel_lwm2m_utils_lwm2m_init() != 0) {
    LWM2M_ERROR("b01_execute error");
  } else if (!decimal(p[0], 0xFFFF, &agent)) {
    LWM2M_ERROR("Agent Id conversion Error");
  } else if (ymra_lwm2m_agent_config(g_handle, uint16_t(agent)) != 1) {
    LWM2M_ERROR("Setting Agent Error");
  } else if (agent == 0 && ostrel_lwm2m_utils_files_create(kB01Marker) != 0) {
    LWM2M_ERROR("Create File error");
  } else if (!decimal(p[3], 255, &request)) {
    LWM2M_ERROR("bootstrapRequest conversion Error");
  } else {
    const YMRA_LWM2M_STS_PARAMS sts = {kStsUriKind, p[2], uint32_t(std::strlen(p[2])), uint8_t(request), 0};
    if (ymra_lwm2m_sts(g_handle, &sts) != 1) LWM2M_ERROR("BOOTSTRAP information Error");
    else rc = 0;
  }
  // The answer (event 9) reaches the callback on the agent's task; the
  // handle stays open until it has come, so only a failed command closes it.
  if (rc != 0 && ostrel_lwm2m_utils_lwm2m_deinit() != 0) LWM2M_INFO("ostrel_lwm2m_utils_lwm2m_deinit failed");
  return rc;
}

}  // namespace

extern "C" {

void ostrel_lwm2m_sms_manager_event_cb(void *, uint32_t event, uint32_t, void *record, uintptr_t) {
  LWM2M_INFO("Event (%d)", int(event));
  if (!record) {
    LWM2M_ERROR("Event (%d) has resp_struct NULL", int(event));
    return;
  }
  if (event != kStsEvent) {
    LWM2M_INFO("Unexpected Event (%d)", int(event));
    return;
  }
  if (static_cast<const uint8_t *>(record)[0] != 0) {
    LWM2M_ERROR("YMRA_LWM2M_STS_RES Error");
    return;
  }
  ymra_os_taskSleep(ymra_os_ms2ticks(kRebootDelayMs));
  ymra_sys_reboot();
}

int32_t ostrel_lwm2m_utils_lwm2m_init(void) {
  if (g_handle) return 0;
  if (ymra_lwm2m_init(&g_handle, ostrel_lwm2m_sms_manager_event_cb, 0) != 1) {
    g_handle = nullptr;
    LWM2M_ERROR("ymra_lwm2m_init Error");
    return -1;
  }
  return 0;
}

int32_t ostrel_lwm2m_utils_lwm2m_deinit(void) {
  if (!g_handle) return 0;
  if (ymra_lwm2m_deinit(g_handle) != 1) {
    LWM2M_ERROR("ymra_lwm2m_deinit error");
    return -1;
  }
  g_handle = nullptr;
  return 0;
}

int32_t ostrel_lwm2m_sms_command_check(uint32_t count, const char *command) {
  if (!command) return -2;
  if (!is_b01(command) || count != kB01Parameters) {
    LWM2M_ERROR("Bad sms format");
    return -1;
  }
  return 0;
}

int32_t ostrel_lwm2m_sms_command_set_param(const char *command, uint32_t index, const char *value, Slots slots) {
  if (!command || !value || !slots || index >= kParamSlots) return -2;
  if (!is_b01(command)) {
    LWM2M_ERROR("SMS command error");
    return -1;
  }
  if (std::strlen(value) >= LWM2M_SMS_LEN_COMPLEX_DECRYPTED) {
    LWM2M_ERROR("set_b01_param Error");
    return -1;
  }
  std::memset(slots[index], 0, LWM2M_SMS_LEN_COMPLEX_DECRYPTED);
  std::memcpy(slots[index], value, std::strlen(value));
  return 0;
}

int32_t ostrel_lwm2m_sms_command_execute(const char *command, Slots slots) {
  if (!is_b01(command)) {
    LWM2M_ERROR("SMS command Error");
    return -1;
  }
  if (b01_execute(slots) != 0) {
    LWM2M_ERROR("b01_execute error");
    return -1;
  }
  return 0;
}

int32_t ostrel_lwm2m_sms_command_process(uint32_t count, const char *parameters, const char *command) {
  if (!parameters || !command) {
    LWM2M_ERROR("Bad arguments");
    return -2;
  }
  if (ostrel_lwm2m_sms_command_check(count, command) != 0) {
    LWM2M_ERROR("SMS format Error");
    return -1;
  }
  auto slots = static_cast<Slots>(ymra_os_calloc(kParamSlots * LWM2M_SMS_LEN_COMPLEX_DECRYPTED));
  char *copy = ostrel_lwm2m_utils_strdup(parameters);
  if (!slots || !copy) {
    ymra_os_free(slots);
    ymra_os_free(copy);
    LWM2M_ERROR("Memory Error");
    return -102;
  }
  int32_t rc = 0;
  uint32_t running = 0;
  char *save = nullptr;
  char *token = strtok_r(copy, ",", &save);
  for (uint32_t i = 0; i < count && rc == 0; i++, token = strtok_r(nullptr, ",", &save)) {
    if (!token || ostrel_lwm2m_sms_command_set_param(command, i, token, slots) != 0) {
      LWM2M_ERROR("Set SMS param Error");
      rc = -1;
    } else {
      running += uint32_t(std::strlen(token)) + 1;
    }
  }
  if (rc == 0 && running > LWM2M_SMS_LEN_COMPLEX_DECRYPTED) {
    LWM2M_ERROR("Len SMS > LEN_SMS_COMPLEX_DECRYPTED: wrong message");
    rc = -1;
  } else if (rc == 0 && running < LWM2M_SMS_LEN_COMPLEX_DECRYPTED) {
    if (!token) {
      LWM2M_ERROR("SMS Error: wrong padding");
      rc = -1;
    } else if (running + std::strlen(token) != LWM2M_SMS_LEN_COMPLEX_DECRYPTED) {
      LWM2M_ERROR("SMS padding len Error");
      rc = -1;
    } else if (std::strspn(token, "0") != std::strlen(token)) {
      LWM2M_ERROR("SMS format: wrong padding type");
      rc = -1;
    } else {
      ostrel_lwm2m_sms_command_set_param(command, kPaddingSlot, token, slots);
    }
  }
  if (rc == 0 && ostrel_lwm2m_sms_command_execute(command, slots) != 0) rc = -1;
  ymra_os_free(copy);
  ymra_os_free(slots);
  return rc;
}

}  // extern "C"
