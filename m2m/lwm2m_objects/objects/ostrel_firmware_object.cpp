// Object 5 "Firmware Update" (ostrel_firmware_object.h).
//
// The handler and the refresh run on the agent task; the FOTA layer's ends
// of a download and of the package check come on its own tasks. All of
// them touch the instance data only under the registry mutex.
#include "ostrel_firmware_object.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "fota_common_priv.h"
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_connectivity.h"
#include "ostrel_lwm2m_devinfo.h"
#include "ostrel_lwm2m_files.h"
#include "ostrel_lwm2m_debug.h"
#include "ostrel_lwm2m_forms.h"
#include "ostrel_lwm2m_fota.h"
#include "ostrel_lwm2m_primitives.h"
#include "ostrel_object_changes.h"
#include "ostrel_object_kit.h"

using namespace lwm2mobj;

namespace {

constexpr char kLwm2mSrc[] = "ostrel_firmware_object";
constexpr uint16_t kObject = 5;
enum : int32_t {
  kPackage = 0,
  kPackageUri,
  kUpdate,
  kState,
  kSupportedObjects,
  kResult,
  kPkgName,
  kPkgVersion,
  kProtocols,
  kDelivery
};
enum : int32_t { kCoap = 0, kCoaps = 1, kHttp = 2, kHttps = 3, kFtp = 99, kNone = OSTREL_FW_PROTOCOL_NONE };
constexpr uint32_t kRebootDelayMs = 4000;

struct Protocol {
  int32_t id;
  const char *scheme;
};
constexpr Protocol kProtocolTable[] = {
    {kCoap, "coap://"}, {kCoaps, "coaps://"}, {kHttp, "http://"}, {kHttps, "https://"}, {kFtp, "ftp://"}};

}  // namespace

struct Ostrel_FirmwareObjectData {
  ObjectAnswer answer;
  char downloadUri[OSTREL_FW_URI_BYTES];
  char packageUri[OSTREL_FW_URI_BYTES];
  char pendingUri[OSTREL_FW_URI_BYTES];
  int32_t downloadProtocol, pendingProtocol;
  int32_t downloadPhase; /* 0 none, 1 running, 2 downloaded and checked, 3 update started */
  int32_t state, result;
  int32_t supported[5];
  uint32_t supportedCount;
  int32_t delivery;
  uint8_t deltaCheckOk;
  int32_t deltaCheckPhase; /* 0 not started, 1 running, 2 finished */
  char packageName[256];
  uint8_t supportedObjects;
  ymra_fota_ftp_params ftp;
  ymra_fota_http_params http;
  KiriStaticClient *client;
  uintptr_t task;
  uint8_t newUriChange;
  uint8_t updateOngoing;
  uint8_t deltaAvailable;  /* a downloaded package waits for its check */
  uint8_t sessionSwitched; /* moved for the download, to move back */
  Ostrel_FirmwareController controller;
  YMRA_FOTA_HANDLE *fota;
};

namespace {

constexpr ResourceRow kRows[] = {
    {0, "Package", KiriResourceType_Opaque, 1, 1, LWM2M_OP_WRITE, false},
    {1, "Package URI", KiriResourceType_String, 1, 1, LWM2M_OP_READ_WRITE, false},
    {2, "Update", KiriResourceType_None, 1, 1, LWM2M_OP_EXECUTE, false},
    {3, "State", KiriResourceType_Integer, 1, 1, LWM2M_OP_READ, false},
    {4, "Update Supported Objects", KiriResourceType_Boolean, 1, 1, LWM2M_OP_READ_WRITE, false},
    {5, "Update Result", KiriResourceType_Integer, 0, 1, LWM2M_OP_READ, false},
    {6, "PkgName", KiriResourceType_String, 0, 1, LWM2M_OP_READ, false},
    {7, "PkgVersion", KiriResourceType_String, 0, 1, LWM2M_OP_READ, false},
    {8, "Firmware Update Protocol Support", KiriResourceType_Integer, 1, 2, LWM2M_OP_READ, false},
    {9, "Firmware Update Delivery Method", KiriResourceType_Integer, 1, 1, LWM2M_OP_READ, false},
};

uint32_t custom_mode() {
  const LwM2MAppConfigBlock *b = ostrel_lwm2m_appconfig_get_config_block();
  return b ? lwm2m_block_get_u32(b, LWM2M_BLOCK_CUSTOM_MODE) : 3;
}

int32_t protocol_of(const char *uri) {
  for (const Protocol &p : kProtocolTable)
    if (std::strncmp(uri, p.scheme, std::strlen(p.scheme)) == 0) return p.id;
  return kNone;
}

bool supported(const Ostrel_FirmwareObjectData &d, int32_t protocol) {
  for (uint32_t i = 0; i < d.supportedCount && i < 5; i++)
    if (d.supported[i] == protocol) return true;
  return false;
}

void copy_text(char (&out)[OSTREL_FW_URI_BYTES], const char *text) {
  std::memset(out, 0, sizeof out);
  if (text) std::snprintf(out, sizeof out, "%s", text);
}

void init_data(Ostrel_FirmwareObjectData *d, void *client) {
  d->client = client_of(client);
  d->task = ostrel_lwm2m_get_current_task();
  const int32_t protocols[5] = {kHttp, kHttps, kFtp, kCoap, kCoaps};
  std::memcpy(d->supported, protocols, sizeof protocols);
  d->supportedCount = 2;
  d->ftp.passive = 1;
  d->ftp.value100 = 100;
  d->ftp.flags[0] = 1;
  d->ftp.flags[1] = 1;
  d->ftp.cid = ostrel_lwm2m_get_task_ctx_id(0);
  d->ftp.cid_active = 1;
  const uint16_t values[4] = {300, 90, 600, 50};
  std::memcpy(d->ftp.values, values, sizeof values);
  d->http.cid = d->ftp.cid;
  d->http.port = 8080;
  std::snprintf(d->http.url, sizeof d->http.url, "%s", "/pubfile/lwm2m/delta_B064.bin");
  d->http.unused = 1800000;
}

Ostrel_FirmwareObjectData *data_of(void *client, bool create = false) {
  return instance_data<Ostrel_FirmwareObjectData>(client_of(client), kObject, 0, create, nullptr, init_data);
}

// The package URI as it reads back: an ftp:// password masked.
void masked_uri(const char *uri, char *out, size_t size) {
  std::snprintf(out, size, "%s", uri);
  if (std::strncmp(uri, "ftp://", 6) != 0) return;
  const char *at = std::strrchr(uri + 6, '@');
  const char *colon = at ? static_cast<const char *>(std::memchr(uri + 6, ':', size_t(at - (uri + 6)))) : nullptr;
  if (!colon) return;
  std::snprintf(out, size, "%.*s***%s", int(colon + 1 - uri), uri, at);
}

void notify(Ostrel_FirmwareObjectData &d, int32_t resource) {
  Ostrel_MakerObjects_ResourceChanged(d.client, d.task, kObject, 0, uint16_t(resource));
}

uint32_t agent_of(const Ostrel_FirmwareObjectData &d) {
  const int32_t a = d.client ? Lwm2mCore_GetAgentId(d.client->context) : -1;
  return a < 0 ? 0u : uint32_t(a);
}

// The access technology of the update: FOTA moves the module to its
// firmware-update technology, DM back where dual mode applies.
void set_session_mode(Ostrel_FirmwareObjectData &d, bool fota) {
  int32_t rc = 0;
  if (fota) {
    d.sessionSwitched = 0;
    rc = ostrel_lwm2m_utils_check_switch_to_catm(agent_of(d));
  } else if (ostrel_lwm2m_utils_isDualModeEnabled(agent_of(d))) {
    rc = ostrel_lwm2m_utils_check_switch_to_nbiot(agent_of(d));
    d.sessionSwitched = rc != 0 ? 1 : 0;
  }
  if (rc != 0) LWM2M_ERROR("Set %s session mode failed: %d", fota ? "FOTA" : "DM", rc);
}

void set_state(Ostrel_FirmwareObjectData &d, int32_t state) {
  if (state != 1 && state != 3) set_session_mode(d, false);
  if (state == 0) d.updateOngoing = 0;
  d.state = state;
  notify(d, kState);
  if (ostrel_lwm2m_fota_set_ext_status(d.task, uint32_t(state)) != 0) LWM2M_INFO("Failed setting external state");
}

void set_result(Ostrel_FirmwareObjectData &d, int32_t result) {
  if (result >= 10) return;
  if (result != 0) {
    set_session_mode(d, false);
    d.updateOngoing = 0;
    LWM2M_INFO("****** FW ONGOING SET TO FALSE ********");
  }
  d.result = result;
  notify(d, kResult);
  if (result >= 2 && result <= 8 && ostrel_lwm2m_fota_set_int_status(d.task, 9) != 0)
    LWM2M_INFO("Failed setting internal state");
}

void set_state_and_result(Ostrel_FirmwareObjectData &d, int32_t state, int32_t result) {
  set_result(d, result);
  set_state(d, state);
}

int32_t reset_controller(Ostrel_FirmwareObjectData &d) {
  uint32_t decision = 0;
  return Ostrel_FirmwareObject_AskController(&d, 0, &decision) == 0 ? 0 : -1;
}

void clear_uris(Ostrel_FirmwareObjectData &d) {
  Ostrel_FirmwareObject_SetUriDetails(&d, nullptr, 0, kNone, nullptr, 0, kNone, nullptr, -1);
}

int32_t reset_state_machine(Ostrel_FirmwareObjectData &d) {
  set_state_and_result(d, 0, 0);
  d.deltaCheckOk = 0;
  d.deltaCheckPhase = 0;
  if (reset_controller(d) != 0) {
    LWM2M_ERROR("Reset SM failed. ERR %d", -1);
    return -1;
  }
  if (fota_common_send_urc(15, nullptr, 0) != 1) LWM2M_INFO("Failed sending URC");
  return 0;
}

bool parse_http(Ostrel_FirmwareObjectData &d) {
  char scheme[16] = {}, host[257] = {}, path[256] = {};
  int port = 0;
  const int n = std::sscanf(d.downloadUri, "%15[^:/]://%256[^:/]:%d/%255s", scheme, host, &port, path);
  if (n < 3) {
    port = d.downloadProtocol == kHttps ? 443 : 80;
    path[0] = 0;
    if (std::sscanf(d.downloadUri, "%15[^:/]://%256[^/]/%255s", scheme, host, path) != 3) host[0] = 0;
  }
  if (!host[0] || !path[0] || port <= 0 || port > 65535) {
    d.http.host[0] = 0;
    d.http.url[0] = 0;
    d.http.port = 0;
    return false;
  }
  std::snprintf(d.http.host, sizeof d.http.host, "%s", host);
  std::snprintf(d.http.url, sizeof d.http.url, "/%s", path);
  d.http.port = uint16_t(port);
  d.http.tls = d.downloadProtocol == kHttps ? 1 : 0;
  return true;
}

bool parse_ftp(Ostrel_FirmwareObjectData &d) {
  // ftp://user:password@rest: the password may hold ':' but not '@' (the
  // last '@' ends it).
  const char *body = d.downloadUri + 6;
  const char *at = std::strrchr(body, '@');
  const char *colon = at ? static_cast<const char *>(std::memchr(body, ':', size_t(at - body))) : nullptr;
  if (!at || !colon || colon == body || colon + 1 == at || !at[1]) {
    ymra_fota_wipe(d.ftp.url, sizeof d.ftp.url);
    ymra_fota_wipe(d.ftp.user, sizeof d.ftp.user);
    ymra_fota_wipe(d.ftp.password, sizeof d.ftp.password);
    return false;
  }
  std::snprintf(d.ftp.user, sizeof d.ftp.user, "%.*s", int(colon - body), body);
  std::snprintf(d.ftp.password, sizeof d.ftp.password, "%.*s", int(at - colon - 1), colon + 1);
  std::snprintf(d.ftp.url, sizeof d.ftp.url, "ftp://%s", at + 1);
  return true;
}

int32_t download_package(Ostrel_FirmwareObjectData &d) {
  LWM2M_INFO("DOWNLOAD PACKAGE ENTERED");
  if (!d.fota) {
    LWM2M_ERROR("Dowload failed: NULL FOTA HANDLE ");
    set_state_and_result(d, 0, 4);
    return -1;
  }
  if (Ostrel_FirmwareObject_ParseDownloadUri(&d) != 0) {
    set_state_and_result(d, 0, d.downloadProtocol == kCoap || d.downloadProtocol == kCoaps ? 9 : 7);
    return -1;
  }
  const bool ftp = d.downloadProtocol == kFtp;
  const uint8_t cid = ostrel_lwm2m_get_task_ctx_id(0);
  d.ftp.cid = d.http.cid = cid;
  const int32_t rc = ymra_fota_download_start(d.fota, ftp ? YMRA_FOTA_DL_MODE_FTP : YMRA_FOTA_DL_MODE_HTTP,
                                              ftp ? static_cast<const void *>(&d.ftp) : &d.http);
  if (ftp) ymra_fota_wipe(d.ftp.password, sizeof d.ftp.password);
  if (rc != 1) {
    LWM2M_ERROR("Call to package download failed");
    set_state_and_result(d, 0, 8);
    return -1;
  }
  if (ostrel_lwm2m_utils_fota_clear_sync(2) != 0) LWM2M_INFO("Failed removing previous existing FOTA files");
  d.downloadPhase = 1;
  set_state_and_result(d, 1, 0);
  return 0;
}

int32_t controller_download(Ostrel_FirmwareObjectData &d) {
  LWM2M_INFO("CONTROLLER DOWNLOAD ENTERED");
  if (d.newUriChange) {
    set_session_mode(d, true);
    set_state_and_result(d, 1, 0);
    LWM2M_INFO("NEW URI CHANGE RESET");
    d.newUriChange = 0;
    return 0;
  }
  if (d.state != 1 || d.result != 0) return 0;
  if (d.downloadPhase == 1 && d.downloadUri[0]) return 0;
  uint32_t decision = 0;
  int32_t rc = Ostrel_FirmwareObject_AskController(&d, 1, &decision);
  if (rc != 0) {
    LWM2M_ERROR("Download not allowed");
  } else if (decision == 2 && d.downloadUri[0]) {
    rc = reset_state_machine(d);
    if (rc != 0) LWM2M_ERROR("Failed resetting the firmware object SM");
  } else if (decision == 1 && d.downloadUri[0]) {
    rc = download_package(d);
    if (rc != 0) LWM2M_ERROR("Download failed");
  }
  if (rc != 0) LWM2M_ERROR("FOTA Controller download failed %d", rc);
  return rc;
}

void reboot_cb(uintptr_t arg) {
  auto *d = reinterpret_cast<Ostrel_FirmwareObjectData *>(arg);
  RegistryLock l(__LINE__, kLwm2mSrc);
  if (reset_controller(*d) != 0) LWM2M_ERROR("An error occured when resetting the firmware object controller");
  reboot_module(kLwm2mSrc);
  d->downloadPhase = 0;
  set_state_and_result(*d, 0, 8);
}

int32_t controller_update(Ostrel_FirmwareObjectData &d) {
  if (d.state != 3 || d.result != 0 || d.downloadPhase == 3) return 0;
  uint32_t decision = 0;
  if (Ostrel_FirmwareObject_AskController(&d, 2, &decision) != 0) {
    LWM2M_ERROR("Failed checking FOTA permissions");
    return -1;
  }
  if (decision == 0) return 0;
  if (decision == 2) return reset_state_machine(d);
  if (!d.fota || ymra_fota_start(d.fota) != 1) {
    if (reset_controller(d) != 0) {
      LWM2M_ERROR("An error occured when resetting the firmware object controller");
      return -1;
    }
    set_state_and_result(d, 0, 8);
    return -1;
  }
  if (start_oneshot("FwObjReboot", kRebootDelayMs, reboot_cb, reinterpret_cast<uintptr_t>(&d)) != 0) {
    set_state_and_result(d, 0, 8);
    return -1;
  }
  if (custom_mode() == 3) {
    // The agent's state machine tells the applications: info 0, the
    // reboot's delay in ms (the machine frees the payload).
    auto *info = static_cast<uint32_t *>(ymra_os_malloc(2 * sizeof(uint32_t)));
    if (!info) {
      LWM2M_ERROR("Error allocating info msg pointer");
    } else {
      info[0] = 0;
      info[1] = kRebootDelayMs;
      if (!ostrel_lwm2m_sm_get() || ostrel_lwm2m_primitive_send(agent_of(d), INFO_IND, info) != 0) {
        LWM2M_ERROR("FW Update OBJ - Error sending URC");
        ymra_os_free(info);
      }
    }
  } else if (atlwm2m_send_broadcast_ind(ATLWM2M_IND_INFO, "\"FOTA REBOOT\"") != 1) {
    LWM2M_INFO("FW Update OBJ - error sending URC");
  }
  d.downloadPhase = 3;
  const char *sync = custom_mode() == 3 ? "FOTA_LWM2M_VRK" : "FOTA_LWM2M_CAR";
  if (ostrel_lwm2m_utils_files_create(sync) != 0) LWM2M_ERROR("Failed creating %s", sync);
  return 0;
}

int32_t integrity_check(Ostrel_FirmwareObjectData &d) {
  bool failed = false;
  if (d.deltaCheckPhase == 0) {
    d.deltaCheckPhase = 1;
    ostrel_lwm2m_fota_set_int_status(d.task, 5);
    if (!d.fota ||
        ymra_fota_update_package_check_async(d.fota, YMRA_FOTA_CHECK_SOURCE, reinterpret_cast<uintptr_t>(&d)) != 1) {
      LWM2M_ERROR("Integrity check error");
      failed = true;
    }
    if (!failed) return 0;
  }
  if (d.deltaCheckPhase == 2 && d.deltaCheckOk && !failed) {
    d.downloadPhase = 2;
    set_state(d, 2);
    ostrel_lwm2m_fota_set_int_status(d.task, 4);
  } else if (failed || d.deltaCheckPhase == 2) {
    d.downloadPhase = 0;
    set_state_and_result(d, 0, 5);
  }
  if (failed || d.deltaCheckPhase == 2) {
    d.deltaAvailable = 0;
    reset_controller(d);
  }
  return failed ? -1 : 0;
}

// The FOTA layer's ends, on its tasks. The handle's user word is the agent
// task; the task's slot names its current instance (one made again after
// a restart of the client takes the handle over).
void fota_event(void *, uint32_t event, uint32_t size, void *response, uintptr_t task) {
  const uintptr_t *slot = getTaskHandleUserData(task, LWM2M_H_FOTA);
  auto *d = slot ? reinterpret_cast<Ostrel_FirmwareObjectData *>(*slot) : nullptr;
  const auto *status = size ? static_cast<const uint8_t *>(response) : nullptr;
  if (event == YMRA_FOTA_EVENT_DOWNLOAD)
    Ostrel_FirmwareObject_DownloadResult(status, d);
  else if (event == YMRA_FOTA_EVENT_CHECK)
    Ostrel_FirmwareObject_CheckResult(status, d);
}

void report_finished_update(Ostrel_FirmwareObjectData &d) {
  const char *sync = custom_mode() == 3 ? "FOTA_LWM2M_VRK" : "FOTA_LWM2M_CAR";
  if (ostrel_lwm2m_utils_files_is_regular(sync) != 0 || ostrel_lwm2m_utils_files_is_regular("FOTA_SUCCESS") != 0)
    return;
  set_state_and_result(d, 0, 1);
  clear_uris(d);
  copy_text(d.packageUri, nullptr);
  if (current_working_dir(d.client)) {
    if (Lwm2mCore_GetPort()->save_object_instance(d.client->context, kObject, 0) != 0)
      LWM2M_ERROR("Failed to check update result");
  } else {
    LWM2M_INFO("Wrong persistency folder");
  }
}

int32_t write_package_uri(Ostrel_FirmwareObjectData &d, const char *text, bool *changed) {
  if (!text[0]) {
    copy_text(d.packageUri, "");
    clear_uris(d);
    if (reset_controller(d) != 0) {
      LWM2M_ERROR("An error occured when resetting the firmware object controller");
      return kFailure;
    }
    ostrel_lwm2m_fota_reset_int_status(d.task);
    *changed = true;
    return kChanged;
  }
  uint8_t allowed = 1;
  if (ostrel_lwm2m_fota_is_allowed(&allowed) != 0) {
    LWM2M_ERROR("Failed retrieving the fota mode");
    allowed = 1;
  }
  if (!allowed) {
    LWM2M_INFO("Fota request is rejected due to fota settings");
    if (ostrel_lwm2m_fota_send_urc(3) != 0) LWM2M_INFO("Failed sending the FOTA reject URC");
    return kFailure;
  }
  if (d.state == 1 || d.state == 3) return kBadRequest;
  const int32_t length = text ? (int32_t)std::strlen(text) : 0;
  // A URI that does not fit is refused whole: a cut one names another file.
  if (Ostrel_FirmwareObject_SetUriDetails(&d, nullptr, -1, d.downloadProtocol, nullptr, -1, d.pendingProtocol, text,
                                          length) != 0)
    return kBadRequest;
  const int32_t protocol = protocol_of(text);
  if (protocol == kNone || !supported(d, protocol)) {
    clear_uris(d);
    set_result(d, protocol == kNone ? 7 : 9);
  } else if (protocol == kHttp || protocol == kHttps || protocol == kFtp) {
    ostrel_lwm2m_fota_reset_int_status(d.task);
    uint8_t check = 1;
    if (ostrel_lwm2m_appconfig_get_persistency_check(&check) != 0) {
      LWM2M_INFO("Warning! not able to retrieve initialized status info. Using default value (true)");
      check = 1;
    }
    if (check && fota_common_send_urc(11, nullptr, 0) != 1) LWM2M_INFO("Failed sending URC");
    ostrel_lwm2m_fota_set_int_status(d.task, 1);
    if (d.downloadPhase == 1) {
      Ostrel_FirmwareObject_SetUriDetails(&d, nullptr, -1, d.downloadProtocol, text, length, protocol, nullptr, -1);
    } else {
      LWM2M_INFO("NEW URI CHANGE");
      d.newUriChange = 1;
      Ostrel_FirmwareObject_SetUriDetails(&d, text, length, protocol, nullptr, 0, kNone, nullptr, -1);
    }
    if (d.newUriChange) {
      d.updateOngoing = 1;
      set_result(d, 0);
    }
  } else {
    set_result(d, 9);
  }
  d.deltaCheckOk = 0;
  d.deltaCheckPhase = 0;
  *changed = true;
  return kChanged;
}

}  // namespace

extern "C" {

void Ostrel_FirmwareObject_Define(void *client) {
  // Update Supported Objects belongs to custom mode 0.
  ResourceRow rows[std::size(kRows)];
  size_t n = 0;
  for (const ResourceRow &r : kRows)
    if (r.id != kSupportedObjects || custom_mode() == 0) rows[n++] = r;
  define_object(
      client_of(client), kObject, "Firmware Update", 0, 1, rows, n, Ostrel_FirmwareObject_Handler,
      [](void *c, uint16_t) { return Ostrel_FirmwareObject_CreateInstance(c); }, 1);
}

int32_t Ostrel_FirmwareObject_CreateInstance(void *client) {
  KiriStaticClient *c = client_of(client);
  if (!c) return -1;
  Ostrel_FirmwareObjectData *d;
  {
    RegistryLock l(__LINE__, kLwm2mSrc);
    d = l.ok() ? data_of(c, true) : nullptr;
    if (!d) return -1;
    if (!d->controller) d->controller = ostrel_lwm2m_fota_event_cb;
    if (!d->fota) {
      d->fota = reinterpret_cast<YMRA_FOTA_HANDLE *>(ostrel_lwm2m_get_task_data(0, LWM2M_H_FOTA));
      if (!d->fota && ymra_fota_init(&d->fota, fota_event, d->task) == 1)
        setTaskLwm2mHandle(0, LWM2M_H_FOTA, reinterpret_cast<uintptr_t>(d->fota));
    }
    setTaskHandleUserData(0, LWM2M_H_FOTA, reinterpret_cast<uintptr_t>(d));
  }
  const uint16_t all[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (uint16_t r : all)
    if (r != kSupportedObjects || custom_mode() == 0) {
      if (r == 0) KiriStaticClient_CreateObjectInstance(c, kObject, 0);
      KiriStaticClient_CreateResource(c, kObject, 0, r);
    }
  RegistryLock l(__LINE__, kLwm2mSrc);
  report_finished_update(*d);
  return 0;
}

Ostrel_FirmwareObjectData *Ostrel_FirmwareObject_GetInstance(void *client) {
  if (!client_of(client)) {
    LWM2M_ERROR("Could not retrieve a valid client pointer");
    return nullptr;
  }
  RegistryLock l(__LINE__, kLwm2mSrc);
  return data_of(client);
}

int32_t Ostrel_FirmwareObject_AskController(Ostrel_FirmwareObjectData *d, uint32_t phase, uint32_t *decision) {
  if (phase >= 4) return -2;
  *decision = 0;
  if (!d->controller) return 0;
  return d->controller(d->task, phase, decision);
}

int32_t Ostrel_FirmwareObject_SetUriDetails(Ostrel_FirmwareObjectData *d, const char *uri, int32_t uriLength,
                                            int32_t protocol, const char *pending, int32_t pendingLength,
                                            int32_t pendingProtocol, const char *package, int32_t packageLength) {
  constexpr int32_t kMax = (int32_t)OSTREL_FW_URI_BYTES;
  if (d == nullptr || uriLength >= kMax || pendingLength >= kMax || packageLength >= kMax) return -2;
  const auto set = [](char (&out)[OSTREL_FW_URI_BYTES], const char *text, int32_t length) {
    if (length < 0) return;
    std::memset(out, 0, sizeof out);
    if (text) std::memcpy(out, text, (size_t)length);
  };
  set(d->downloadUri, uri, uriLength);
  set(d->pendingUri, pending, pendingLength);
  set(d->packageUri, package, packageLength);
  d->downloadProtocol = protocol;
  d->pendingProtocol = pendingProtocol;
  return 0;
}

int32_t Ostrel_FirmwareObject_SetController(void *client, Ostrel_FirmwareController hook) {
  if (!client_of(client)) return -2;
  RegistryLock l(__LINE__, kLwm2mSrc);
  Ostrel_FirmwareObjectData *d = data_of(client);
  if (!d) {
    LWM2M_ERROR("Could not get valid firmware data details");
    return -1;
  }
  d->controller = hook;
  return 0;
}

int32_t Ostrel_FirmwareObject_GetRefreshPeriod(void *client, uint32_t *period) {
  if (!period) return -1;
  *period = 0;
  RegistryLock l(__LINE__, kLwm2mSrc);
  const Ostrel_FirmwareObjectData *d = client_of(client) ? data_of(client) : nullptr;
  if (!d || !d->updateOngoing) return 0;
  uint32_t status = 0;
  uint64_t left = 0;
  if (ostrel_lwm2m_fota_get_status(&status, &left) != 0) {
    LWM2M_ERROR("Get FOTA refresh period failed %d", -1);
    return -1;
  }
  *period = status == 3 || status == 5 ? 2 : 4;
  return 0;
}

int32_t Ostrel_FirmwareObject_ParseDownloadUri(Ostrel_FirmwareObjectData *d) {
  if (!d) return -1;
  bool ok;
  switch (d->downloadProtocol) {
    case kHttp:
    case kHttps: ok = parse_http(*d); break;
    case kFtp: ok = parse_ftp(*d); break;
    default:
      LWM2M_ERROR("Ostrel_FirmwareObject_DownloadPackage fails. Unsupported protocol %d.", d->downloadProtocol);
      return -1;
  }
  if (!ok) {
    char scheme[16] = {};
    std::sscanf(d->downloadUri, "%15[^:]", scheme);
    LWM2M_ERROR("Failed Parsing %s URI ", scheme);
    return -1;
  }
  return 0;
}

int32_t Ostrel_FirmwareObject_Refresh(Ostrel_FirmwareObjectData *d) {
  if (!d) return -1;
  if (ostrel_lwm2m_get_net_status() != 1) return 0;
  RegistryLock l(__LINE__, kLwm2mSrc);
  LWM2M_INFO("CALLING CONTROLLER DOWNLOAD");
  int32_t rc = controller_download(*d);
  if (rc == 0) {
    const uint8_t ok = d->deltaCheckOk;
    if (d->deltaAvailable && integrity_check(*d) != 0) {
      d->deltaCheckOk = 0;
      d->deltaCheckPhase = 2;
    }
    if (d->deltaCheckPhase == 2 || ok == 1) {
      const bool good = d->deltaCheckOk == 1 || ok == 1;
      if (!good || controller_update(*d) != 0) {
        LWM2M_ERROR("Controller details: Delta Check %s", good ? "OK" : "NOK");
        LWM2M_ERROR("Controller details: Update %s", "NOK");
        rc = -1;
      }
      if (d->deltaCheckPhase == 2) {
        d->deltaCheckOk = d->deltaCheckOk || ok;
        d->deltaCheckPhase = 0;
      }
    }
  }
  if (d->sessionSwitched) set_session_mode(*d, false);
  if (rc != 0) LWM2M_ERROR("FOTA update status failed: %d NET STATUS %s", rc, "OK");
  return rc;
}

void Ostrel_FirmwareObject_DownloadResult(const uint8_t *status, Ostrel_FirmwareObjectData *d) {
  if (!status || !d) {
    LWM2M_ERROR("Bad arguments, resp_struct is NULL");
    return;
  }
  RegistryLock l(__LINE__, kLwm2mSrc);
  if (d->pendingUri[0]) {
    char pending[OSTREL_FW_URI_BYTES];
    std::memcpy(pending, d->pendingUri, sizeof pending);
    Ostrel_FirmwareObject_SetUriDetails(d, pending, (int32_t)std::strlen(pending), d->pendingProtocol, nullptr, 0,
                                        kNone, nullptr, -1);
    d->downloadPhase = 0;
    if (controller_download(*d) != 0) {
      LWM2M_ERROR("An error occurred when restarting the download");
      reset_controller(*d);
      set_state_and_result(*d, 0, 8);
    }
    return;
  }
  if (!d->downloadUri[0]) {
    reset_controller(*d);
    d->downloadPhase = 0;
    return;
  }
  if (*status == 0) {
    // Kept in the instance: this runs on the download's task, not the agent's.
    d->deltaAvailable = 1;
    return;
  }
  d->downloadPhase = 0;
  int32_t result = 8;
  switch (*status) {
    case 2:
    case 6: result = 7; break;
    case 4:
    case 7: result = 4; break;
    case 8: result = 2; break;
    default: result = 8; break;
  }
  set_state_and_result(*d, 0, result);
}

void Ostrel_FirmwareObject_CheckResult(const uint8_t *status, Ostrel_FirmwareObjectData *d) {
  if (!status || !d) {
    LWM2M_ERROR("Bad arguments");
    return;
  }
  RegistryLock l(__LINE__, kLwm2mSrc);
  if (*status != 0) LWM2M_ERROR("Check Integrity Error");
  d->deltaCheckOk = *status == 0 ? 1 : 0;
  d->deltaCheckPhase = 2;
}

int32_t Ostrel_FirmwareObject_View(void *client, Ostrel_FirmwareObjectView *out) {
  if (!out) return -1;
  RegistryLock l(__LINE__, kLwm2mSrc);
  const Ostrel_FirmwareObjectData *d = data_of(client);
  if (!d) return -1;
  *out = {};
  out->state = d->state;
  out->result = d->result;
  out->downloadPhase = d->downloadPhase;
  out->protocol = d->downloadProtocol;
  std::memcpy(out->downloadUri, d->downloadUri, sizeof out->downloadUri);
  std::memcpy(out->pendingUri, d->pendingUri, sizeof out->pendingUri);
  std::memcpy(out->httpHost, d->http.host, sizeof out->httpHost);
  out->httpPort = d->http.port;
  std::snprintf(out->httpPath, sizeof out->httpPath, "%.255s", d->http.url);
  out->tls = d->http.tls;
  std::memcpy(out->ftpUrl, d->ftp.url, sizeof out->ftpUrl);
  std::memcpy(out->ftpUser, d->ftp.user, sizeof out->ftpUser);
  out->ftpPasswordSet = d->ftp.password[0] != 0;
  return 0;
}

int32_t Ostrel_FirmwareObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                      int32_t resourceId, int32_t resourceInstanceId, uint8_t **value, int32_t *length,
                                      bool *changed) {
  if (objectId != kObject) return kFailure;
  RegistryLock l(__LINE__, kLwm2mSrc);
  uint32_t n = 0;
  Ostrel_FirmwareObjectData *d =
      handler_data<Ostrel_FirmwareObjectData>(client, kObject, instanceId, operation, &n, init_data);
  if (n > 1 || !d) return kFailure;
  if (const int32_t a = lifecycle(client, operation, kObject, instanceId); a >= 0) return a;
  switch (operation) {
    case KIRI_OP_READ: {
      if (!value || !length) return kFailure;
      switch (resourceId) {
        case kPackageUri: {
          char text[OSTREL_FW_URI_BYTES];
          masked_uri(d->packageUri, text, sizeof text);
          return answer_text(d->answer, text, value, length);
        }
        case kState: return answer_i32(d->answer, d->state, value, length);
        case kSupportedObjects: return answer_bool(d->answer, d->supportedObjects != 0, value, length);
        case kResult: return answer_i32(d->answer, d->result, value, length);
        case kPkgName:
          return answer_text(d->answer, !d->packageName[0] && custom_mode() == 1 ? "-" : d->packageName, value, length);
        case kPkgVersion: {
          char v[256] = {};
          ostrel_lwm2m_utils_get_sw_version(v, sizeof v);
          v[std::strcspn(v, "\r\n")] = 0;
          return answer_text(d->answer, v, value, length);
        }
        case kProtocols: {
          const uint32_t ri = resourceInstanceId < 0 ? 0 : uint32_t(resourceInstanceId);
          if (ri >= d->supportedCount) return kFailure;
          return answer_i32(d->answer, d->supported[ri], value, length);
        }
        case kDelivery: return answer_i32(d->answer, d->delivery, value, length);
        default: return kFailure;
      }
    }
    case KIRI_OP_WRITE: {
      if (!length || !changed) return kFailure;
      if (resourceId != kPackageUri && (!value || !*value)) return kFailure;
      if (*length > 254) {
        if (resourceId == kPackageUri && *length > 255) {
          if (d->state == 1 || d->state == 3) return kBadRequest;
          set_result(*d, 7);
        }
        return kFailure;
      }
      switch (resourceId) {
        case kPackage: {
          uint8_t allowed = 1;
          if (ostrel_lwm2m_fota_is_allowed(&allowed) != 0) {
            LWM2M_ERROR("Failed retrieving the fota mode");
            allowed = 1;
          }
          d->deltaCheckOk = 0;
          d->deltaCheckPhase = 0;
          if (!allowed) {
            if (ostrel_lwm2m_fota_send_urc(3) != 0) LWM2M_INFO("Failed sending the FOTA reject URC");
            return kFailure;
          }
          if (d->delivery == 0) return kFailure;
          *changed = true;
          return kChanged;
        }
        case kPackageUri: {
          char text[256] = {};
          if (value && *value && *length > 0) std::memcpy(text, *value, size_t(*length));
          return write_package_uri(*d, text, changed);
        }
        case kSupportedObjects:
          d->supportedObjects = **value ? 1 : 0;
          *changed = true;
          return kChanged;
        default: return kFailure;
      }
    }
    case KIRI_OP_EXECUTE: {
      if (resourceId != kUpdate) return kFailure;
      if ((d->state != 2 && d->state != 3) || !d->fota) return kBadRequest;
      if (d->state == 2) {
        set_state(*d, 3);
        if (controller_update(*d) != 0) return kFailure;
      }
      return kExecuted;
    }
    default: return kFailure;
  }
}

}  // extern "C"
