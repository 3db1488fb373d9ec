// The agent's debug lines and per-task service handles
// (ostrel_lwm2m_debug.h).
#include "ostrel_lwm2m_debug.h"

#include <cstdio>
#include <cstring>

#include "fota_api.h"
#include "lwm2m_objects.h"
#include "lwm2m_request.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_os.h"
#include "ostrel_lwm2m_utils.h"
#include "ymra_list.h"
#include "zelt_boot.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_utils_debug";
constexpr char kPrefix[] = "LWM2M-";
constexpr uint32_t kAgents = 5;

// ---- debug lines -----------------------------------------------------------------------------

// text with every quotation mark written as \" into out (room bytes).
// Control characters are left out: a server's URI (outside input) never
// ends the line early to put a line of its own on the host's port.
void escape_quotes(const char *text, char *out, size_t room) {
  size_t n = 0;
  for (const char *p = text; *p && n + 1 < room; p++) {
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) continue;
    if (*p == '"') {
      if (n + 2 >= room) break;
      out[n++] = '\\';
    }
    out[n++] = *p;
  }
  out[n] = 0;
}

// The AT-parser handle of the calling task, or one opened for this call.
struct AtpForLine {
  AtpForLine() {
    h = reinterpret_cast<ymra_atp_handle_t>(ostrel_lwm2m_get_task_data(0, LWM2M_H_ATP));
    if (h) return;
    if (ymra_atp_init(&h, 0xFFFFFFFFu, nullptr, nullptr) != 1 || !h) {
      LWM2M_ERROR("Failed to initialize atp handle");
      h = nullptr;
      return;
    }
    own = true;
  }
  ~AtpForLine() {
    if (own && ymra_atp_deinit(h) != 1) LWM2M_ERROR("Failed to de-initialize atp handle");
  }
  ymra_atp_handle_t h = nullptr;
  bool own = false;
};

// ---- handles -------------------------------------------------------------------------------

uintptr_t held(uint32_t kind) { return ostrel_lwm2m_get_task_data(0, kind); }

uintptr_t user_word(uint32_t kind) {
  const uintptr_t *u = getTaskHandleUserData(0, kind);
  return u ? *u : 0;
}

void fota_trace(void *, uint32_t event, uint32_t size, void *, uintptr_t) {
  LWM2M_INFO("Firmware update event %d (%d bytes)", (int)event, (int)size);
}

YMRA_FOTA_HANDLE *fota_of(uintptr_t task, uint32_t type) {
  return reinterpret_cast<YMRA_FOTA_HANDLE *>(ostrel_lwm2m_get_task_data(task, type == 0 ? LWM2M_H_FOTA : LWM2M_H_APP_FOTA));
}

YMRA_LIST_CALLBACKS g_xml_callbacks = {[](void *key, void *item) {
                                         return std::memcmp(key, item, sizeof(LwM2MXmlHandle)) == 0 ? 0 : 1;
                                       },
                                       nullptr};
YMRA_HANDLE_LIST *g_xml_list = nullptr;
// The handles and their list live in the module-API pool, which each boot
// makes afresh.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_xml_list = nullptr; });

void xml_trace(void *, uint32_t event, uint32_t, void *, void *) { LWM2M_INFO("XML service event %d", (int)event); }

}  // namespace

extern "C" {

int32_t ostrel_lwm2m_utils_debug_send_urc(const char *text, uint32_t force) {
  if (!text) return LWM2M_BAD_ARGS;
  if (force != 1 && (ostrel_lwm2m_appconfig_get_custom_mode() != 3 || getBootstrapFinished() == 0)) {
    LWM2M_INFO("URC are not enabled");
    return LWM2M_ERR;
  }
  AtpForLine atp;
  const int32_t rc = atp.h ? ymra_atp_unsolicited_broadcast(atp.h, text, 0) : 0;
  if (rc != 1) {
    LWM2M_ERROR("URC generation fail with error: (%d)", (int)rc);
    return LWM2M_ERR;
  }
  LWM2M_INFO("URC sent: %s", text);
  return 0;
}

int32_t ostrel_lwm2m_utils_debug_urc(const char *event, int32_t shortServerId) {
  if (!event) return LWM2M_BAD_ARGS;
  const int32_t agent = ostrel_lwm2m_get_agent_id(0);
  if (agent < 0) return 0;  // no agent task: nothing to say
  const char *code = ostrel_lwm2m_get_carrier_name(uint32_t(agent));
  const LwM2MAppConfig *cfg = getTaskAppConfig(0, nullptr);
  const auto *client = cfg ? static_cast<const KiriStaticClient *>(cfg->client) : nullptr;
  if (!code || !cfg || !client || !client->context) {
    LWM2M_ERROR("invalid params");
    return LWM2M_ERR;
  }
  char uri[LWM2M_DEBUG_URI_BYTES] = "";
  if (Lwm2m_GetServerURI(client->context, shortServerId, uri, sizeof uri) < 0) uri[0] = 0;
  char ev[LWM2M_DEBUG_URI_BYTES], quoted[LWM2M_DEBUG_URI_BYTES];
  escape_quotes(event, ev, sizeof ev);
  escape_quotes(uri, quoted, sizeof quoted);
  char line[LWM2M_DEBUG_LINE_BYTES];
  // A line longer than a URC may be goes out cut at its bound.
  if (std::snprintf(line, sizeof line, "%s%s:\"%s\",SSID=%d,\"%s\"", kPrefix, code, ev, (int)shortServerId, quoted) >=
      int(sizeof line))
    LWM2M_INFO("debug URC cut to %u bytes", unsigned(sizeof line - 1));
  if (ostrel_lwm2m_utils_debug_send_urc(line, 0) != 0) {
    LWM2M_INFO("ostrel_lwm2m_utils_debug_urc unsuccessful");
    return LWM2M_ERR;
  }
  return 0;
}

int32_t ostrel_lwm2m_utils_debug_urc_agent(uint32_t carrier, const char *event, uint32_t force) {
  if (carrier >= kAgents || !event) {
    LWM2M_ERROR("Invalid arguments");
    return LWM2M_BAD_ARGS;
  }
  const char *code = ostrel_lwm2m_get_carrier_name(carrier);
  if (!code) {
    LWM2M_ERROR("task preamble not valid");
    return LWM2M_ERR;
  }
  char ev[LWM2M_DEBUG_URI_BYTES];
  escape_quotes(event, ev, sizeof ev);
  char line[LWM2M_DEBUG_LINE_BYTES];
  std::snprintf(line, sizeof line, "%s%s:\"%s\"", kPrefix, code, ev);
  ostrel_lwm2m_utils_debug_send_urc(line, force);
  return 0;
}

// ---- service handles -------------------------------------------------------------------------

int32_t ostrel_lwm2m_utils_ati_init(ymra_ati_cb_t cb) {
  if (held(LWM2M_H_ATI)) return 0;
  void *user = reinterpret_cast<void *>(user_word(LWM2M_H_ATI));
  ymra_ati_handle_t h = nullptr;
  int32_t rc = ymra_ati_init(&h, YMRA_ATI_ANY, cb, user);
  if (rc != 1 || !h) rc = ymra_ati_init(&h, ostrel_lwm2m_appconfig_get_atcmd_instance(), cb, user);
  if (rc != 1) {
    LWM2M_ERROR("YMRA_ATI init failed! Error %d.", (int)rc);
    return LWM2M_ERR;
  }
  if (!h) {
    LWM2M_ERROR("ymra_ati_init failed - Not well initialized");
    return LWM2M_ERR;
  }
  if (setTaskLwm2mHandle(0, LWM2M_H_ATI, reinterpret_cast<uintptr_t>(h)) != 0) {
    LWM2M_ERROR("ostrel_lwm2m_utils_ati_init failed - Not able to store handle value");
    if (ymra_ati_deinit(h) != 1) LWM2M_INFO("ymra_ati_deinit failed!");
    return LWM2M_ERR;
  }
  return 0;
}

int32_t ostrel_lwm2m_utils_ati_deinit(void) {
  const uintptr_t h = held(LWM2M_H_ATI);
  if (!h) return 0;
  if (ymra_ati_deinit(reinterpret_cast<ymra_ati_handle_t>(h)) != 1) {
    LWM2M_ERROR("ymra_ati_deinit failed!");
    return LWM2M_ERR;
  }
  return setTaskLwm2mHandle(0, LWM2M_H_ATI, 0) == 0 ? 0 : LWM2M_ERR;
}

int32_t ostrel_lwm2m_utils_atp_init(void) {
  if (held(LWM2M_H_ATP)) return 0;
  ymra_atp_handle_t h = nullptr;
  if (ymra_atp_get_atp_handle(&h) != 1) {
    LWM2M_INFO("ymra_atp_get_atp_handle failed");
    return LWM2M_ERR;
  }
  if (!h) {
    LWM2M_ERROR("ymra_atp_get_atp_handle failed - Not well initialized");
    return LWM2M_ERR;
  }
  if (setTaskLwm2mHandle(0, LWM2M_H_ATP, reinterpret_cast<uintptr_t>(h)) != 0) {
    LWM2M_ERROR("ostrel_lwm2m_utils_atp_init failed - Not able to store handle value");
    return LWM2M_ERR;
  }
  return 0;
}

// The system's AT-parser handle is shared: nothing to close.
int32_t ostrel_lwm2m_utils_atp_deinit(void) { return 0; }

int32_t ostrel_lwm2m_utils_fota_init(void (*cb)(void *, uint32_t, uint32_t, void *, uintptr_t), uint32_t type) {
  if (type > 1) {
    LWM2M_ERROR("bad fotaType");
    return LWM2M_BAD_ARGS;
  }
  const uint32_t kind = type == 0 ? LWM2M_H_FOTA : LWM2M_H_APP_FOTA;
  if (held(kind)) return 0;
  YMRA_FOTA_HANDLE *h = nullptr;
  if (ymra_fota_init(&h, cb ? cb : fota_trace, user_word(kind)) != 1) {
    LWM2M_ERROR("ymra_fota_init failed");
    return LWM2M_ERR;
  }
  if (!h) {
    LWM2M_ERROR("ymra_fota_init failed - Not well initialized");
    return LWM2M_ERR;
  }
  if (setTaskLwm2mHandle(0, kind, reinterpret_cast<uintptr_t>(h)) != 0) {
    LWM2M_ERROR("ostrel_lwm2m_utils_fota_init: Not able to store handle value");
    if (ymra_fota_deinit(h) != 1) LWM2M_INFO("ymra_fota_deinit failed!");
    return LWM2M_ERR;
  }
  return 0;
}

int32_t ostrel_lwm2m_utils_fota_deinit(void) {
  YMRA_FOTA_HANDLE *h = fota_of(0, 0);
  if (!h) return 0;
  if (ymra_fota_deinit(h) != 1) {
    LWM2M_ERROR("ymra_fota_deinit failed!");
    return LWM2M_ERR;
  }
  if (setTaskLwm2mHandle(0, LWM2M_H_FOTA, 0) != 0) {
    LWM2M_ERROR("ostrel_lwm2m_utils_fota_deinit failed - not able to reset stored handle value");
    return LWM2M_ERR;
  }
  return 0;
}

int32_t ymra_lwm2m_xml_init(LwM2MXmlHandle **out, ymra_lwm2m_xml_cb cb, void *user) {
  if (!out || !cb) return -1;
  *out = nullptr;
  auto *h = static_cast<LwM2MXmlHandle *>(ymra_os_calloc(sizeof(LwM2MXmlHandle)));
  if (!h) return 0;
  *h = {0, cb, 0, user, h};
  if (!ymra_AddHandleIntoList(&g_xml_list, &g_xml_callbacks, h)) {
    ymra_os_free(h);
    return 0;
  }
  *out = h;
  return 1;
}

int32_t ymra_lwm2m_xml_deinit(LwM2MXmlHandle *handle) {
  if (!handle) return -1;
  if (!g_xml_list) return 0;
  ymra_LockList(g_xml_list);
  const int index = ymra_FindHandleInList(g_xml_list, handle);
  if (index >= 0) ymra_DeleteItemFromList(g_xml_list, index);
  ymra_UnlockList(g_xml_list);
  if (index < 0) return 0;
  ymra_os_free(handle);
  return 1;
}

int32_t ostrel_lwm2m_utils_xml_init(ymra_lwm2m_xml_cb cb) {
  if (held(LWM2M_H_XML)) return 0;
  LwM2MXmlHandle *h = nullptr;
  if (ymra_lwm2m_xml_init(&h, cb ? cb : xml_trace, reinterpret_cast<void *>(user_word(LWM2M_H_XML))) != 1) {
    LWM2M_ERROR("ymra_lwm2m_xml_init failed");
    return LWM2M_ERR;
  }
  if (!h) {
    LWM2M_ERROR("ymra_lwm2m_xml_init failed - Not well initialized");
    return LWM2M_ERR;
  }
  if (setTaskLwm2mHandle(0, LWM2M_H_XML, reinterpret_cast<uintptr_t>(h)) != 0) {
    LWM2M_ERROR("ostrel_lwm2m_utils_xml_init failed - Not able to store handle value");
    ymra_lwm2m_xml_deinit(h);
    return LWM2M_ERR;
  }
  return 0;
}

int32_t ostrel_lwm2m_utils_xml_deinit(void) {
  auto *h = reinterpret_cast<LwM2MXmlHandle *>(held(LWM2M_H_XML));
  if (!h) return 0;
  if (ymra_lwm2m_xml_deinit(h) != 1) {
    LWM2M_ERROR("ymra_lwm2m_xml_deinit failed!");
    return LWM2M_ERR;
  }
  if (setTaskLwm2mHandle(0, LWM2M_H_XML, 0) != 0) {
    LWM2M_ERROR("ostrel_lwm2m_utils_xml_deinit failed - not able to reset the stored handle value");
    return LWM2M_ERR;
  }
  return 0;
}

int32_t ostrel_lwm2m_utils_init(uint32_t mode) {
  int32_t rc = 0;
  auto step = [&rc](int32_t r) {
    if (r != 0 && rc == 0) rc = LWM2M_ERR;
  };
  if (mode == 3) {
    step(ostrel_lwm2m_utils_ati_init(nullptr));
    step(ostrel_lwm2m_utils_xml_init(nullptr));
  }
  if (mode == 0 || mode == 3 || mode == 4) step(ostrel_lwm2m_utils_fota_init(nullptr, 0));
  if (mode == 3) step(ostrel_lwm2m_utils_fota_init(nullptr, 1));
  if (mode == 2 || mode == 3) {
    step(ostrel_lwm2m_utils_sms_is_init() == 1 ? 0 : ostrel_lwm2m_utils_sms_init());
    step(ostrel_lwm2m_utils_psm_is_init() == 1 ? 0 : ostrel_lwm2m_utils_psm_init());
  }
  step(ostrel_lwm2m_utils_atp_init());
  return rc;
}

int32_t ostrel_lwm2m_utils_deinit(uint32_t mode) {
  int32_t rc = 0;
  auto step = [&rc](int32_t r) {
    if (r != 0 && rc == 0) rc = LWM2M_ERR;
  };
  if (mode == 3) {
    step(ostrel_lwm2m_utils_ati_deinit());
    step(ostrel_lwm2m_utils_xml_deinit());
  }
  if (mode == 0 || mode == 3) step(ostrel_lwm2m_utils_fota_deinit());
  if (mode == 2 || mode == 3) {
    step(ostrel_lwm2m_utils_sms_is_init() == 1 ? ostrel_lwm2m_utils_sms_deinit() : 0);
    step(ostrel_lwm2m_utils_psm_is_init() == 1 ? ostrel_lwm2m_utils_psm_deinit() : 0);
  }
  step(ostrel_lwm2m_utils_atp_deinit());
  return rc;
}

int32_t ostrel_lwm2m_agent_optional_services(uint32_t customMode, uint8_t enabled) {
  return enabled ? ostrel_lwm2m_utils_init(customMode) : ostrel_lwm2m_utils_deinit(customMode);
}

// ---- firmware-update calls -------------------------------------------------------------------------

int32_t ostrel_lwm2m_utils_fota_config(uintptr_t task, const char *configuration) {
  if (!configuration) return LWM2M_BAD_ARGS;
  const int32_t rc = ymra_fota_store_config(fota_of(task, 1), configuration);
  if (rc != 1) {
    LWM2M_ERROR("ostrel_lwm2m_utils_fota_config error %d", (int)rc);
    return LWM2M_ERR;
  }
  return 0;
}

int32_t ostrel_lwm2m_utils_fota_check_package(uintptr_t task, uint8_t package, uintptr_t user) {
  YMRA_FOTA_HANDLE *h = fota_of(task, 0);
  if (!h || !user) {
    LWM2M_ERROR("Invalid arguments");
    return LWM2M_ERR;
  }
  return ymra_fota_update_package_check_async(h, package, user) == 1 ? 0 : LWM2M_ERR;
}

int32_t ostrel_lwm2m_utils_fota_start(void) {
  YMRA_FOTA_HANDLE *h = fota_of(0, 0);
  return h ? ymra_fota_start(h) : 0;
}

int32_t ostrel_lwm2m_utils_fota_package_download(uintptr_t task, uint8_t source, const void *parameters,
                                                 uint32_t type) {
  if (type > 1) {
    LWM2M_ERROR("bad fotaType");
    return 0;
  }
  YMRA_FOTA_HANDLE *h = fota_of(task, type);
  if (!h) {
    LWM2M_ERROR("ostrel_lwm2m_utils_fota_package_download ERROR!");
    return 0;
  }
  return ymra_fota_download_start(h, source, parameters);
}

int32_t ostrel_lwm2m_utils_fota_clear_sync(uint32_t servers) {
  static constexpr char kMaker[] = "FOTA_LWM2M_VRK", kCarrier[] = "FOTA_LWM2M_CAR", kSuccess[] = "FOTA_SUCCESS";
  const bool both = ostrel_lwm2m_utils_files_exists(kMaker) == 0 && ostrel_lwm2m_utils_files_exists(kCarrier) == 0;
  int32_t rc = 0;
  if ((servers == 0 || servers == 2 || both) && ostrel_lwm2m_utils_files_exists(kMaker) == 0 &&
      ostrel_lwm2m_utils_files_remove(kMaker) != 0) {
    LWM2M_INFO("Failed removing FOTA SYNC file for Ostrel Servers");
    rc = LWM2M_ERR;
  }
  if ((servers == 1 || servers == 2 || both) && ostrel_lwm2m_utils_files_exists(kCarrier) == 0 &&
      ostrel_lwm2m_utils_files_remove(kCarrier) != 0) {
    LWM2M_INFO("Failed removing FOTA SYNC file for Carrier Servers");
    rc = LWM2M_ERR;
  }
  const bool none_left = ostrel_lwm2m_utils_files_exists(kMaker) != 0 && ostrel_lwm2m_utils_files_exists(kCarrier) != 0;
  if ((none_left || both) && ostrel_lwm2m_utils_files_exists(kSuccess) == 0 &&
      ostrel_lwm2m_utils_files_remove(kSuccess) != 0) {
    LWM2M_INFO("Failed removing FOTA SUCCESS file");
    rc = LWM2M_ERR;
  }
  return rc;
}

}  // extern "C"
