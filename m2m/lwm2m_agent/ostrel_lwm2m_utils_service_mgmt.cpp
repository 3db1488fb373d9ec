// The services a device-management server may switch for an agent
// (ostrel_lwm2m_service_mgmt.h): the list per agent, its file and the
// client's switch.
#include <cstdio>
#include <cstring>

#include "lwm2m_core.h"
#include "lwm2m_objects.h"
#include "lwm2m_request.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_connectivity.h"
#include "ostrel_lwm2m_files.h"
#include "ostrel_lwm2m_gnss.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_obj_if.h"
#include "ostrel_lwm2m_service_mgmt.h"
#include "ostrel_lwm2m_utils.h"
#include "zelt_boot.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_utils_service_mgmt";
constexpr uint32_t kAgents = 5;
constexpr uint32_t kServiceMgmtObject = 33211;

struct Service {
  uint8_t status;
  uint8_t enable;
};
struct List {
  bool made;
  Service items[LWM2M_SERVICE_COUNT];
};
List g_lists[kAgents];

// Each boot reads the lists from their files again.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (List &l : g_lists) l = {};
});

bool path_of(uint32_t agent, char (&path)[LWM2M_PATH_BYTES]) {
  const char *code = ostrel_lwm2m_get_carrier_name(agent);
  if (!code) return false;
  std::snprintf(path, sizeof path, "/%s/%s/config/serviceMgmt", LWM2M_ROOT_DIR, code);
  return true;
}

// The switch itself: 0 done.
int32_t carry_out(uint32_t service, uint8_t value) {
  switch (service) {
    case 0:
      if ((value ? ostrel_lwm2m_utils_gnss_start() : ostrel_lwm2m_utils_gnss_stop()) != 0) {
        LWM2M_ERROR(value ? "unable to start gnss service" : "unable to stop gnss service");
        return LWM2M_ERR;
      }
      return 0;
    case 1:
      if (setBootstrapFinished(value) != 0) {
        LWM2M_ERROR("error managing service %d", (int)service);
        return LWM2M_ERR;
      }
      return 0;
    case 2:
      if (ostrel_lwm2m_appconfig_set_pdp_managed_by_user(value) != 0) {
        LWM2M_ERROR("unable to manage %d service", (int)service);
        return LWM2M_ERR;
      }
      if (value == 1 && ostrel_lwm2m_utils_set_socket_binding(nullptr, 0) != 0)
        LWM2M_INFO("Failed resetting socket to Cid binding status");
      return 0;
    default: LWM2M_ERROR("service not managed (%d)", (int)service); return LWM2M_BAD_ARGS;
  }
}

}  // namespace

extern "C" {

int32_t ostrel_lwm2m_service_list_init(uint32_t agent) {
  if (agent >= kAgents) return LWM2M_BAD_ARGS;
  if (g_lists[agent].made) {
    LWM2M_ERROR("Service list already initialized");
    return LWM2M_ERR;
  }
  g_lists[agent] = {true, {}};
  const int32_t rc = ostrel_lwm2m_service_list_load(agent);
  if (rc != 0 && rc != -5) LWM2M_ERROR("Failed to load the service list");
  return 0;
}

int32_t ostrel_lwm2m_service_list_load(uint32_t agent) {
  if (agent >= kAgents) return LWM2M_BAD_ARGS;
  char path[LWM2M_PATH_BYTES];
  if (!path_of(agent, path)) return LWM2M_ERR;
  if (ostrel_lwm2m_utils_files_exists(path) != 0) return -5;
  LwM2MGenericData d{};
  int32_t rc = ostrel_lwm2m_utils_files_read(path, &d) == 0 ? 0 : LWM2M_ERR;
  const char *p = reinterpret_cast<const char *>(d.data);
  const char *end = p ? p + d.size : nullptr;
  while (rc == 0 && p && p < end) {
    const char *nl = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
    const size_t n = size_t((nl ? nl : end) - p);
    char line[51];
    std::snprintf(line, sizeof line, "%.*s", int(n < 50 ? n : 50), p);
    p = nl ? nl + 1 : end;
    unsigned id = 0, value = 0;
    char tail = 0;
    if (std::sscanf(line, "%u=%u%c", &id, &value, &tail) < 2 || id > 2 || value > 1) continue;
    uint8_t changed = 0;
    if (ostrel_lwm2m_service_apply(agent, id, uint8_t(value), &changed) != 0) rc = LWM2M_ERR;
  }
  ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &d);
  if (rc != 0) LWM2M_ERROR("Failed to load the service list, error %d", (int)rc);
  return rc;
}

int32_t ostrel_lwm2m_service_list_save(uint32_t agent) {
  if (agent >= kAgents) return LWM2M_BAD_ARGS;
  char path[LWM2M_PATH_BYTES], dir[LWM2M_PATH_BYTES];
  if (!path_of(agent, path)) return LWM2M_ERR;
  std::snprintf(dir, sizeof dir, "/%s/%s/config/", LWM2M_ROOT_DIR, ostrel_lwm2m_get_carrier_name(agent));
  char text[64];
  int n = 0;
  for (uint32_t i = 0; i < LWM2M_SERVICE_COUNT; i++)
    n += std::snprintf(text + n, sizeof text - size_t(n), "%u=%u\r\n", unsigned(i), unsigned(g_lists[agent].items[i].enable));
  LwM2MGenericData d{uint32_t(n), reinterpret_cast<uint8_t *>(text)};
  if (ostrel_lwm2m_utils_files_mkdir_path(dir) != 0 || setContentOnFileAsValue(path, &d, 0) != 0) {
    LWM2M_ERROR("Failed to save the service list, error %d", LWM2M_ERR);
    return LWM2M_ERR;
  }
  return 0;
}

int32_t ostrel_lwm2m_service_apply(uint32_t agent, uint32_t service, uint8_t value, uint8_t *changed) {
  if (agent >= kAgents || !changed) return LWM2M_BAD_ARGS;
  *changed = 0;
  if (service >= LWM2M_SERVICE_COUNT) {
    LWM2M_ERROR("service not managed (%d)", (int)service);
    LWM2M_ERROR("Failed to enable/disable service %d, ret = %d", (int)service, LWM2M_BAD_ARGS);
    return LWM2M_BAD_ARGS;
  }
  Service &s = g_lists[agent].items[service];
  if (s.enable == value) return 0;
  const int32_t rc = carry_out(service, value);
  if (rc != 0) {
    LWM2M_ERROR("Failed to enable/disable service %d, ret = %d", (int)service, (int)rc);
    return rc;
  }
  s.enable = s.status = value;
  *changed = 1;
  return 0;
}

int32_t ostrel_lwm2m_service_set(uint32_t agent, uint32_t service, uint8_t value, uint8_t *done) {
  if (!done) return LWM2M_BAD_ARGS;
  uint8_t changed = 0;
  const int32_t rc = ostrel_lwm2m_service_apply(agent, service, value, &changed);
  *done = rc == 0 ? 1 : 0;
  if (changed && ostrel_lwm2m_service_list_save(agent) != 0) LWM2M_INFO("Failed to save the service list");
  return rc;
}

int32_t ostrel_lwm2m_service_get_enable(uint32_t agent, uint32_t service, uint8_t *value) {
  if (agent >= kAgents || !value) return LWM2M_BAD_ARGS;
  if (service >= LWM2M_SERVICE_COUNT || !g_lists[agent].made) return LWM2M_ERR;
  *value = g_lists[agent].items[service].enable;
  return 0;
}

int32_t ostrel_lwm2m_service_get_status(uint32_t agent, uint32_t service, uint32_t *value) {
  if (agent >= kAgents || !value) return LWM2M_BAD_ARGS;
  if (service >= LWM2M_SERVICE_COUNT || !g_lists[agent].made) return LWM2M_ERR;
  *value = g_lists[agent].items[service].status;
  return 0;
}

int32_t ostrel_lwm2m_service_mgmt_init(void *client) {
  auto *c = static_cast<KiriStaticClient *>(client);
  const int32_t agent = c && c->context ? Lwm2mCore_GetAgentId(c->context) : -1;
  if (agent < 0) return LWM2M_BAD_ARGS;
  return ostrel_lwm2m_service_list_init(uint32_t(agent));
}

int32_t ostrel_lwm2m_service_mgmt_pdp_user_disable(void *client) {
  auto *c = static_cast<KiriStaticClient *>(client);
  const int32_t agent = c && c->context ? Lwm2mCore_GetAgentId(c->context) : -1;
  if (agent < 0) return LWM2M_BAD_ARGS;
  uint8_t changed = 0;
  return ostrel_lwm2m_service_apply(uint32_t(agent), 2, 0, &changed);
}

int32_t KiriStaticClient_SetService(void *client, uint32_t service, uint8_t on) {
  auto *c = static_cast<KiriStaticClient *>(client);
  if (!c || !c->context || service >= LWM2M_SERVICE_COUNT) return 3;
  const int32_t agent = Lwm2mCore_GetAgentId(c->context);
  if (agent < 0) return 3;
  if (KiriStaticClient_GetResourceInstanceCount(c, kServiceMgmtObject, 0, 0) > int32_t(service)) {
    const uint32_t word = on ? 1 : 0;
    const ostrel_lwm2m_res_path path{uint32_t(agent), kServiceMgmtObject, 0, 0, service};
    uint16_t type = 0;
    return ostrel_lwm2m_obj_if_write(&path, reinterpret_cast<const uint8_t *>(&word), sizeof word, 0, &type) == 0 ? 0
                                                                                                                 : 3;
  }
  if (!g_lists[agent].made) ostrel_lwm2m_service_list_init(uint32_t(agent));
  uint8_t done = 0;
  return ostrel_lwm2m_service_set(uint32_t(agent), service, on ? 1 : 0, &done) == 0 && done ? 0 : 3;
}

int32_t KiriStaticClient_ServiceStatus(void *client, uint32_t service, uint32_t *out) {
  auto *c = static_cast<KiriStaticClient *>(client);
  if (!c || !c->context || !out || service >= LWM2M_SERVICE_COUNT) return 3;
  const int32_t agent = Lwm2mCore_GetAgentId(c->context);
  if (agent < 0) return 3;
  if (!g_lists[agent].made) ostrel_lwm2m_service_list_init(uint32_t(agent));
  return ostrel_lwm2m_service_get_status(uint32_t(agent), service, out) == 0 ? 0 : 3;
}

}  // extern "C"
