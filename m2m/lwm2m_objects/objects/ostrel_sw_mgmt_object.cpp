// Object 9 "Software Update" (ostrel_sw_mgmt_object.h).
//
// The handler and the refresh run on the agent task, the download's end
// on the download task: the instance data is touched under the registry
// mutex only. Downloads go through the task's application-download handle
// (task handle kind 19), whose download path names the file under
// "temp_app_dwnl/".
#include "ostrel_sw_mgmt_object.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "fota_api.h"
#include "ostrel_lwm2m_crypto.h"
#include "ostrel_lwm2m_app_manifest.h"
#include "ostrel_lwm2m_files.h"
#include "ostrel_object_changes.h"
#include "ostrel_object_kit.h"
#include "ymra_atp.h"
#include "ymra_fs.h"

using namespace lwm2mobj;

namespace {

constexpr char kLwm2mSrc[] = "ostrel_sw_mgmt_object";
constexpr uint16_t kObject = 9;
enum : int32_t {
  kPkgName = 0,
  kPkgVersion = 1,
  kUri = 3,
  kInstall = 4,
  kUninstall = 6,
  kState = 7,
  kResult = 9,
  kActivate = 10,
  kDeactivate = 11,
  kActivation = 12
};
enum : int32_t {
  kIdlePhase = 0,
  kManifestRunning = 1,
  kDelivered = 3,
  kManifestChecked = 5,
  kNextFile = 6,
  kFileRunning = 7,
  kAllFiles = 9,
  kDownloaded = 2
};
constexpr uint32_t kRebootDelayMs = 4000;
constexpr char kManifestTemp[] = OSTREL_SWMGM_DIR "manifest_temp";

// The agent's manifest code behind the object's operations: its record
// kept in the manifest's own pointer, the names and digests copied out.
bool copy_list(const APP_MANIFEST_FILES_T &from, Ostrel_SwMgmFileList &to) {
  if (from.count > OSTREL_SWMGM_FILES_MAX) return false;
  to.count = from.count;
  for (uint32_t i = 0; i < from.count; i++) {
    const char *src = from.filesInfo[i].src;
    if (!src || std::strlen(src) >= OSTREL_SWMGM_NAME_BYTES) return false;
    std::snprintf(to.files[i].name, sizeof to.files[i].name, "%s", src);
    std::memcpy(to.files[i].digest, from.filesInfo[i].checksum, 32);
  }
  return true;
}

void agent_release(Ostrel_SwMgmManifest *m) {
  auto *r = static_cast<APP_MANIFEST_INFO_T *>(m->own);
  if (r) appManifest_deleteInfo(r);
  ymra_os_free(r);
  m->own = nullptr;
}

int32_t agent_parse(const char *path, Ostrel_SwMgmManifest *m) {
  auto *r = static_cast<APP_MANIFEST_INFO_T *>(ymra_os_calloc(sizeof(APP_MANIFEST_INFO_T)));
  if (!r) return -1;
  m->own = r;
  if (appManifest_loadFile(path, r) != 0 || !copy_list(r->filesInstall, m->install) ||
      !copy_list(r->filesUninstall, m->uninstall) || !copy_list(r->filesLwm2mObj, m->lwm2mObj))
    return -1;
  std::snprintf(m->name, sizeof m->name, "%s", r->name ? r->name : "");
  std::snprintf(m->version, sizeof m->version, "%s", r->version ? r->version : "");
  std::snprintf(m->baseUrl, sizeof m->baseUrl, "%s", r->baseUrl ? r->baseUrl : "");
  std::memcpy(m->packageChecksum, r->packageChecksum, 32);
  return 0;
}

int32_t agent_stage(const Ostrel_SwMgmManifest *m) {
  auto *r = static_cast<APP_MANIFEST_INFO_T *>(m->own);
  if (!r || appManifest_stopMainApp(r) != 0) return -1;
  return appManifest_uninstall(r) == 0 ? 0 : -1;
}

int32_t agent_install(const Ostrel_SwMgmManifest *m) {
  auto *r = static_cast<APP_MANIFEST_INFO_T *>(m->own);
  return r && appManifest_install(r) == 0 && appManifest_installLwm2mObj(r) == 0 ? 0 : -1;
}

constexpr Ostrel_SwMgmManifestOps kAgentManifest = {agent_parse, agent_stage, agent_install, agent_release};
const Ostrel_SwMgmManifestOps *g_ops = &kAgentManifest;

}  // namespace

struct Ostrel_SwMgmObjectData {
  ObjectAnswer answer;
  char uri[256];
  char manifestName[OSTREL_SWMGM_NAME_BYTES];
  Ostrel_SwMgmManifest manifest;
  uint8_t manifestLoaded;
  int32_t state, result;
  uint8_t activation;
  int32_t phase;
  int32_t protocol;
  char packageName[256], packageVersion[256];
  ymra_fota_http_params http;
  KiriStaticClient *client;
  uintptr_t task;
  uint8_t newUriChange;
  uint8_t ongoing;
  uint8_t fileAvailable; /* set by the download's end, on its task */
  YMRA_FOTA_HANDLE *download;
};

namespace {

constexpr ResourceRow kRows[] = {
    {0, "PkgName", KiriResourceType_String, 1, 1, LWM2M_OP_READ, false},
    {1, "PkgVersion", KiriResourceType_String, 1, 1, LWM2M_OP_READ, false},
    {3, "Package URI", KiriResourceType_String, 0, 1, LWM2M_OP_WRITE, false},
    {4, "Install", KiriResourceType_None, 1, 1, LWM2M_OP_EXECUTE, false},
    {6, "Uninstall", KiriResourceType_None, 1, 1, LWM2M_OP_EXECUTE, false},
    {7, "Update State", KiriResourceType_Integer, 1, 1, LWM2M_OP_READ, false},
    {9, "Update Result", KiriResourceType_Integer, 1, 1, LWM2M_OP_READ, false},
    {10, "Activate", KiriResourceType_None, 1, 1, LWM2M_OP_EXECUTE, false},
    {11, "Deactivate", KiriResourceType_None, 1, 1, LWM2M_OP_EXECUTE, false},
    {12, "Activation State", KiriResourceType_Boolean, 1, 1, LWM2M_OP_READ, false},
};

void init_data(Ostrel_SwMgmObjectData *d, void *client) {
  d->client = client_of(client);
  d->task = ostrel_lwm2m_get_current_task();
  d->http.cid = ostrel_lwm2m_get_task_ctx_id(0);
  d->http.port = 8080;
  std::snprintf(d->http.url, sizeof d->http.url, "%s", "/pubfile/lwm2m/manifest.json");
  d->http.unused = 1800000;
  d->http.tls = 1;
}

Ostrel_SwMgmObjectData *data_of(void *client, bool create = false) {
  return instance_data<Ostrel_SwMgmObjectData>(client_of(client), kObject, 0, create, nullptr, init_data);
}

// Saved from the agent task only (the files are its own); a change made
// on the download's task is saved with the next one.
void save(Ostrel_SwMgmObjectData &d) {
  if (ostrel_lwm2m_get_current_task() != d.task) return;
  if (!current_working_dir(d.client)) {
    LWM2M_INFO("Wrong persistency folder");
    return;
  }
  Lwm2mCore_GetPort()->save_object_instance(d.client->context, kObject, 0);
}

void notify(Ostrel_SwMgmObjectData &d, int32_t resource) {
  Ostrel_MakerObjects_ResourceChanged(d.client, d.task, kObject, 0, uint16_t(resource));
}

// "#LWM2MINFO: \"SWMGM\",\"<what>\"" on every AT port.
void info_urc(const char *what) {
  char line[64];
  std::snprintf(line, sizeof line, "#LWM2MINFO: \"SWMGM\",\"%s\"", what);
  ymra_atp_handle_t h = nullptr;
  if (ymra_atp_get_atp_handle(&h) != 1 || !h || ymra_atp_unsolicited_broadcast(h, line, 0) != 1)
    LWM2M_ERROR("SWMGM OBJ - error sending URC");
}

void release_manifest(Ostrel_SwMgmObjectData &d) {
  if ((d.manifestLoaded || d.manifest.own) && g_ops && g_ops->release) g_ops->release(&d.manifest);
  d.manifest = {};
  d.manifestLoaded = 0;
}

int32_t delete_manifest_file(Ostrel_SwMgmObjectData &d) {
  if (!d.manifestName[0]) return -1;
  char path[sizeof OSTREL_SWMGM_DIR + OSTREL_SWMGM_NAME_BYTES];
  std::snprintf(path, sizeof path, "%s%s", OSTREL_SWMGM_DIR, d.manifestName);
  if (ymra_fs_unlink(path) != 0) {
    LWM2M_ERROR("removing manifest fail");
    return -1;
  }
  return 0;
}

// "scheme://host[:port]/path" into host, port and path (port 443 when
// none); the last path component into name when given. false: invalid.
bool parse_uri(const char *uri, char (&host)[257], uint16_t &port, char (&path)[768], char *name, size_t nameSize) {
  char scheme[16] = {}, h[256] = {}, p[256] = {};
  unsigned short hp = 0;
  int n = std::sscanf(uri, "%15[^:/]://%255[^:/]:%hu/%255s", scheme, h, &hp, p);
  if (n < 3) {
    hp = 443;
    n = std::sscanf(uri, "%15[^:/]://%255[^/]/%255s", scheme, h, p) == 3 ? 3 : 0;
  }
  if (n < 3 || !h[0] || !p[0] || hp == 0) {
    host[0] = 0;
    path[0] = 0;
    port = 0;
    return false;
  }
  std::snprintf(host, sizeof host, "%s", h);
  std::snprintf(path, sizeof path, "/%s", p);
  port = hp;
  if (name) {
    const char *last = std::strrchr(p, '/');
    std::snprintf(name, nameSize, "%s", last ? last + 1 : p);
    if (!Ostrel_SwMgmObject_PlainName(name)) return false;
  }
  return true;
}

YMRA_FOTA_HANDLE *download_handle(Ostrel_SwMgmObjectData &d);

int32_t download_package(Ostrel_SwMgmObjectData &d, bool manifest) {
  LWM2M_INFO("DOWNLOAD PACKAGE ENTERED");
  YMRA_FOTA_HANDLE *h = download_handle(d);
  if (!h) {
    LWM2M_ERROR("Dowload failed: NULL FOTA_APP HANDLE");
    Ostrel_SwMgmObject_SetStateAndResult(&d, 0, 52);
    return -1;
  }
  if (d.protocol != 0) {
    LWM2M_ERROR("Ostrel_SwMgm_DownloadPackage fails. Unsupported protocol %d.", d.protocol);
    Ostrel_SwMgmObject_SetResult(&d, 56);
    return -1;
  }
  const char *file = nullptr;
  char url[512];
  if (manifest) {
    if (!parse_uri(d.uri, d.http.host, d.http.port, d.http.url, d.manifestName, sizeof d.manifestName)) {
      LWM2M_ERROR("Failed Parsing %s URI ", "https");
      Ostrel_SwMgmObject_SetStateAndResult(&d, 0, 56);
      return -1;
    }
    file = d.manifestName;
  } else {
    Ostrel_SwMgmFileList &list =
        d.manifest.install.current < d.manifest.install.count ? d.manifest.install : d.manifest.lwm2mObj;
    file = list.files[list.current].name;
    std::snprintf(url, sizeof url, "%s%s", d.manifest.baseUrl, file);
    char name[OSTREL_SWMGM_NAME_BYTES];
    if (!parse_uri(url, d.http.host, d.http.port, d.http.url, name, sizeof name)) {
      LWM2M_ERROR("Failed Parsing %s URI ", "https");
      Ostrel_SwMgmObject_SetStateAndResult(&d, 0, 56);
      return -1;
    }
  }
  d.http.tls = 1;
  d.http.tls_settings = nullptr;  // the CA setting checks the server
  d.http.cid = ostrel_lwm2m_get_task_ctx_id(0);
  if (ymra_fota_download_path_set(h, file) != 1 || ymra_fota_download_start(h, YMRA_FOTA_DL_MODE_HTTP, &d.http) != 1) {
    LWM2M_ERROR("Call to package download failed");
    Ostrel_SwMgmObject_SetStateAndResult(&d, 0, 52);
    return -1;
  }
  if (!manifest) {
    Ostrel_SwMgmFileList &list =
        d.manifest.install.current < d.manifest.install.count ? d.manifest.install : d.manifest.lwm2mObj;
    list.files[list.current].mark = 1;
    d.phase = kFileRunning;
  } else {
    d.phase = kManifestRunning;
  }
  d.state = 1;
  d.result = 1;
  return 0;
}

// The download's end, on its task: the handle's user word is the agent
// task, whose slot names the instance that started the download.
void download_event(void *, uint32_t event, uint32_t size, void *response, uintptr_t task) {
  const uintptr_t *slot = getTaskHandleUserData(task, LWM2M_H_APP_FOTA);
  if (event == YMRA_FOTA_EVENT_DOWNLOAD)
    Ostrel_SwMgmObject_DownloadResult(size ? static_cast<const uint8_t *>(response) : nullptr,
                                      slot ? reinterpret_cast<Ostrel_SwMgmObjectData *>(*slot) : nullptr);
}

YMRA_FOTA_HANDLE *download_handle(Ostrel_SwMgmObjectData &d) {
  if (!d.download) {
    d.download = reinterpret_cast<YMRA_FOTA_HANDLE *>(ostrel_lwm2m_get_task_data(0, LWM2M_H_APP_FOTA));
    if (!d.download && ymra_fota_init(&d.download, download_event, d.task) == 1)
      setTaskLwm2mHandle(0, LWM2M_H_APP_FOTA, reinterpret_cast<uintptr_t>(d.download));
  }
  setTaskHandleUserData(0, LWM2M_H_APP_FOTA, reinterpret_cast<uintptr_t>(&d));
  return d.download;
}

bool plain_names(const Ostrel_SwMgmFileList &l) {
  if (l.count > OSTREL_SWMGM_FILES_MAX) return false;
  for (uint32_t i = 0; i < l.count; i++)
    if (!Ostrel_SwMgmObject_PlainName(l.files[i].name)) {
      LWM2M_ERROR("Manifest file name refused");
      return false;
    }
  return true;
}

bool file_ok(const char *name, const uint8_t digest[32]) {
  char path[sizeof OSTREL_SWMGM_DIR + OSTREL_SWMGM_NAME_BYTES];
  std::snprintf(path, sizeof path, "%s%s", OSTREL_SWMGM_DIR, name);
  uint8_t got[32];
  uint8_t equal = 0;
  if (ostrel_lwm2m_utils_file_calc_SHA256(path, got) != 0) {
    LWM2M_ERROR("SHA calculation error");
    return false;
  }
  if (ostrel_lwm2m_utils_file_cmp_SHA256(got, digest, &equal) != 0) {
    LWM2M_ERROR("SHA256 compare error");
    return false;
  }
  if (!equal) LWM2M_ERROR("File Integrity Check failed %d", -1);
  return equal != 0;
}

// Marks files of a list downloaded; the first pending one becomes current.
bool next_pending(Ostrel_SwMgmFileList &l) {
  for (uint32_t i = 0; i < l.count; i++)
    if (l.files[i].mark == 1) l.files[i].mark = 2;
  for (uint32_t i = 0; i < l.count; i++)
    if (l.files[i].mark == 0) {
      l.current = i;
      return true;
    }
  l.current = l.count;
  return false;
}

int32_t manage_manifest(Ostrel_SwMgmObjectData &d) {
  if (d.phase == kManifestRunning) {
    char path[sizeof OSTREL_SWMGM_DIR + OSTREL_SWMGM_NAME_BYTES];
    std::snprintf(path, sizeof path, "%s%s", OSTREL_SWMGM_DIR, d.manifestName);
    release_manifest(d);
    const bool parsed = g_ops && g_ops->parse && g_ops->parse(path, &d.manifest) == 0;
    d.manifestLoaded = parsed ? 1 : 0;
    const bool good = parsed && plain_names(d.manifest.install) && plain_names(d.manifest.uninstall) &&
                      plain_names(d.manifest.lwm2mObj) &&
                      Ostrel_SwMgmObject_ManifestIntegrityCheck(path, d.manifest.packageChecksum) == 0;
    // A good manifest keeps the flag: the next step picks its first file.
    if (!good) {
      d.fileAvailable = 0;
      Ostrel_SwMgmObject_SetStateAndResult(&d, 0, 53);
      return -1;
    }
    Ostrel_SwMgmObject_SetSwMgmResource(&d, d.manifest.name, 0);
    Ostrel_SwMgmObject_SetSwMgmResource(&d, d.manifest.version, 1);
    for (Ostrel_SwMgmFileList *l : {&d.manifest.install, &d.manifest.lwm2mObj})
      for (uint32_t i = 0; i < l->count; i++) l->files[i].mark = 0;
    d.manifest.install.current = d.manifest.lwm2mObj.current = 0;
    d.phase = kManifestChecked;
    return 0;
  }
  if (d.phase == kManifestChecked || d.phase == kFileRunning) {
    d.fileAvailable = 0;
    const bool more = next_pending(d.manifest.install) || next_pending(d.manifest.lwm2mObj);
    d.phase = more ? kNextFile : kAllFiles;
  }
  return 0;
}

void package_integrity(Ostrel_SwMgmObjectData &d) {
  for (const Ostrel_SwMgmFileList *l : {&d.manifest.install, &d.manifest.lwm2mObj})
    for (uint32_t i = 0; i < l->count; i++)
      if (!file_ok(l->files[i].name, l->files[i].digest)) {
        LWM2M_ERROR("Ostrel_SwMgmObject_PackageIntegrityCheck failed %d", -1);
        Ostrel_SwMgmObject_SetStateAndResult(&d, 0, 53);
        return;
      }
  d.phase = kDownloaded;
  Ostrel_SwMgmObject_SetStateAndResult(&d, 2, 0);
  info_urc("DOWNLOADED");
}

int32_t controller_download(Ostrel_SwMgmObjectData &d) {
  LWM2M_INFO("CONTROLLER DOWNLOAD ENTERED");
  if (d.newUriChange) {
    Ostrel_SwMgmObject_SetStateAndResult(&d, 1, 1);
    Ostrel_SwMgmObject_SetActivationState(&d, 0);
    d.newUriChange = 0;
    info_urc("DOWNLOAD STARTED");
    return 0;
  }
  if (d.state != 1 || d.result != 1) return 0;
  if (d.phase == kIdlePhase && d.uri[0]) return download_package(d, true);
  if (d.phase == kNextFile) return download_package(d, false);
  if (d.phase == kAllFiles) package_integrity(d);
  return 0;
}

int32_t prepare_installation(Ostrel_SwMgmObjectData &d) {
  if (d.state != 2 || d.result != 0) return 0;
  const bool ok = g_ops && g_ops->stage && g_ops->stage(&d.manifest) == 0;
  d.phase = kDelivered;
  Ostrel_SwMgmObject_SetStateAndResult(&d, 3, ok ? 0 : 58);
  if (ok) {
    info_urc("DELIVERED");
    return 0;
  }
  LWM2M_ERROR("Prepare Installation error");
  LWM2M_ERROR("Controller installation failed %d", -1);
  return -1;
}

void reboot_cb(uintptr_t arg) {
  auto *d = reinterpret_cast<Ostrel_SwMgmObjectData *>(arg);
  reboot_module(kLwm2mSrc, [] {
    if (ostrel_lwm2m_utils_files_create(OSTREL_SWMGM_SUCCESS_FILE) != 0)
      LWM2M_ERROR("Create LWM2M_SWMGM_FILE file failed");
  });
  if (ostrel_lwm2m_utils_files_is_regular(OSTREL_SWMGM_SUCCESS_FILE) == 0 &&
      ymra_fs_unlink(OSTREL_SWMGM_SUCCESS_FILE) != 0)
    LWM2M_INFO("Removing LWM2M_SWMGM_FILE file failed");
  RegistryLock l(__LINE__, kLwm2mSrc);
  d->phase = kDelivered;
  Ostrel_SwMgmObject_SetStateAndResult(d, 3, 58);
}

int32_t manage_installation(Ostrel_SwMgmObjectData &d) {
  if (d.state != 3) return -1;
  if (!g_ops || !g_ops->install || g_ops->install(&d.manifest) != 0) {
    Ostrel_SwMgmObject_SetStateAndResult(&d, 3, 58);
    return -1;
  }
  Ostrel_SwMgmObject_SetStateAndResult(&d, 4, 2);
  delete_manifest_file(d);
  if (start_oneshot("SwMgmReboot", kRebootDelayMs, reboot_cb, reinterpret_cast<uintptr_t>(&d)) != 0) {
    d.phase = kDelivered;
    Ostrel_SwMgmObject_SetStateAndResult(&d, 3, 58);
    return -1;
  }
  info_urc("INSTALLED REBOOT");
  return 0;
}

}  // namespace

void Ostrel_SwMgmObject_SetSwMgmResource(Ostrel_SwMgmObjectData *d, const char *text, int32_t which) {
  if (d == nullptr || text == nullptr || (which != 0 && which != 1)) {
    LWM2M_ERROR("Ostrel_SwMgmObject_SetSwMgmResource error");
    return;
  }
  char *to = which == 0 ? d->packageName : d->packageVersion;
  std::snprintf(to, sizeof d->packageName, "%s", text);
}

void Ostrel_SwMgmObject_SetResult(Ostrel_SwMgmObjectData *d, int32_t result) {
  d->result = result;
  notify(*d, kResult);
  save(*d);
}

void Ostrel_SwMgmObject_SetActivationState(Ostrel_SwMgmObjectData *d, uint8_t on) {
  d->activation = on;
  notify(*d, kActivation);
  save(*d);
}

void Ostrel_SwMgmObject_SetState(Ostrel_SwMgmObjectData *d, int32_t state) {
  if (state == 0) {
    d->ongoing = 0;
    d->phase = kIdlePhase;
    release_manifest(*d);
    if (d->manifestName[0] && delete_manifest_file(*d) != 0) LWM2M_INFO("DeleteManifestFile fail");
    info_urc("INITIAL");
  }
  d->state = state;
  notify(*d, kState);
  save(*d);
}

void Ostrel_SwMgmObject_SetStateAndResult(Ostrel_SwMgmObjectData *d, int32_t state, int32_t result) {
  Ostrel_SwMgmObject_SetResult(d, result);
  Ostrel_SwMgmObject_SetState(d, state);
}

extern "C" {

void Ostrel_SwMgmObject_SetManifestOps(const Ostrel_SwMgmManifestOps *ops) { g_ops = ops; }

int32_t Ostrel_SwMgmObject_PlainName(const char *name) {
  return name && name[0] && !std::strchr(name, '/') && !std::strstr(name, "..") ? 1 : 0;
}

int32_t Ostrel_SwMgmObject_ManifestIntegrityCheck(const char *path, const uint8_t checksum[32]) {
  YMRA_FS_FILE *in = ymra_fs_fopen(path, "r");
  YMRA_FS_FILE *out = in ? ymra_fs_fopen(kManifestTemp, "w") : nullptr;
  bool ok = in && out;
  char line[256];
  while (ok && ymra_fs_fgets(line, sizeof line, in)) {
    if (std::strstr(line, "package_checksum")) continue;
    const size_t n = std::strlen(line);
    if (ymra_fs_fwrite(line, 1, n, out) != n) ok = false;
  }
  if (out && ymra_fs_fclose(out) != 0) ok = false;
  if (in && ymra_fs_fclose(in) != 0) ok = false;
  uint8_t got[32], equal = 0;
  if (ok)
    ok = ostrel_lwm2m_utils_file_calc_SHA256(kManifestTemp, got) == 0 &&
         ostrel_lwm2m_utils_file_cmp_SHA256(got, checksum, &equal) == 0 && equal;
  if (out && ymra_fs_unlink(kManifestTemp) != 0) ok = false;
  if (!ok) LWM2M_ERROR("Manifest Integrity Check failed %d", -1);
  return ok ? 0 : -1;
}

void Ostrel_SwMgmObject_Define(void *client) {
  if (!client_of(client)) {
    LWM2M_ERROR("Not able to define object %d. NULL client pointer.", kObject);
    return;
  }
  define_object(
      client_of(client), kObject, "Software Update", 0, 1, kRows, std::size(kRows), Ostrel_SwMgmObject_Handler,
      [](void *c, uint16_t) { return Ostrel_SwMgmObject_CreateInstance(c); }, 1, true);
}

int32_t Ostrel_SwMgmObject_CreateInstance(void *client) {
  KiriStaticClient *c = client_of(client);
  if (!c) return -1;
  {
    RegistryLock l(__LINE__, kLwm2mSrc);
    Ostrel_SwMgmObjectData *d = l.ok() ? data_of(c, true) : nullptr;
    if (!d) return -1;
    // The task's application-download handle is made here, with the
    // object's callback, as the Firmware Update object makes its own: a
    // handle the agent's start-up made later would only trace the
    // download's end, and the object would wait for it for ever.
    if (!download_handle(*d)) LWM2M_ERROR("Dowload failed: NULL FOTA_APP HANDLE");
  }
  const uint16_t res[] = {0, 1, 3, 4, 6, 7, 9, 10, 11, 12};
  announce(c, kObject, 0, res, std::size(res));
  if (ostrel_lwm2m_utils_files_is_regular(OSTREL_SWMGM_SUCCESS_FILE) == 0) {
    RegistryLock l(__LINE__, kLwm2mSrc);
    Ostrel_SwMgmObjectData *d = data_of(c);
    if (d) {
      d->state = 4;
      d->result = 2;
      d->activation = 1;
      d->uri[0] = 0;
      d->protocol = 0;
      save(*d);
    }
  }
  return 0;
}

Ostrel_SwMgmObjectData *Ostrel_SwMgmObject_GetInstance(void *client) {
  RegistryLock l(__LINE__, kLwm2mSrc);
  return client_of(client) ? data_of(client) : nullptr;
}

int32_t Ostrel_SwMgmObject_GetRefreshPeriod(void *client, uint32_t *period) {
  if (!period) {
    LWM2M_ERROR("Get SwMgm refresh period failed %d", -2);
    return -1;
  }
  *period = 0;
  RegistryLock l(__LINE__, kLwm2mSrc);
  const Ostrel_SwMgmObjectData *d = client_of(client) ? data_of(client) : nullptr;
  if (!d || !d->ongoing) return 0;
  switch (d->phase) {
    case kManifestRunning:
    case kDownloaded:
    case kManifestChecked:
    case kNextFile:
    case kFileRunning:
    case kAllFiles: *period = 2; break;
    default: *period = 4; break;
  }
  return 0;
}

int32_t Ostrel_SwMgmObject_refreshState(Ostrel_SwMgmObjectData *d) {
  if (!d) return -1;
  if (ostrel_lwm2m_get_net_status() != 1) return 0;
  RegistryLock l(__LINE__, kLwm2mSrc);
  int32_t rc = controller_download(*d);
  if (rc == 0 && d->fileAvailable && manage_manifest(*d) != 0) {
    LWM2M_ERROR("Manifest management error");
    rc = -1;
  }
  if (rc == 0) {
    LWM2M_INFO("CONTROLLER INSTALLATION ENTERED");
    rc = prepare_installation(*d);
  }
  if (rc != 0) LWM2M_ERROR("Ostrel_SwMgmObject_refreshState failed: %d NET STATUS %s", rc, "OK");
  return rc;
}

void Ostrel_SwMgmObject_DownloadResult(const uint8_t *status, Ostrel_SwMgmObjectData *d) {
  if (!status || !d) {
    LWM2M_ERROR("Bad arguments, resp_struct is NULL");
    return;
  }
  RegistryLock l(__LINE__, kLwm2mSrc);
  if (*status == 0) {
    // Kept in the instance: this runs on the download's task.
    d->fileAvailable = 1;
    return;
  }
  d->phase = kIdlePhase;
  Ostrel_SwMgmObject_SetStateAndResult(d, 0, *status == 2 || *status == 6 ? 56 : *status == 8 ? 50 : 52);
}

int32_t Ostrel_SwMgmObject_View(void *client, Ostrel_SwMgmObjectView *out) {
  if (!out) return -1;
  RegistryLock l(__LINE__, kLwm2mSrc);
  const Ostrel_SwMgmObjectData *d = data_of(client);
  if (!d) return -1;
  *out = {};
  out->state = d->state;
  out->result = d->result;
  out->phase = d->phase;
  out->activation = d->activation;
  std::memcpy(out->host, d->http.host, sizeof out->host);
  out->port = d->http.port;
  std::snprintf(out->path, sizeof out->path, "%.255s", d->http.url);
  std::snprintf(out->manifestName, sizeof out->manifestName, "%s", d->manifestName);
  return 0;
}

int32_t Ostrel_SwMgmObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                   int32_t resourceId, int32_t, uint8_t **value, int32_t *length, bool *changed) {
  if (objectId != kObject) return kFailure;
  RegistryLock l(__LINE__, kLwm2mSrc);
  uint32_t n = 0;
  Ostrel_SwMgmObjectData *d =
      handler_data<Ostrel_SwMgmObjectData>(client, kObject, instanceId, operation, &n, init_data);
  if (n > 1 || !d) return kFailure;
  if (operation == KIRI_OP_DELETE_INSTANCE) release_manifest(*d);
  if (const int32_t a = lifecycle(client, operation, kObject, instanceId); a >= 0) return a;
  switch (operation) {
    case KIRI_OP_READ:
      if (!value || !length) return kFailure;
      switch (resourceId) {
        case kPkgName: return answer_text(d->answer, d->packageName, value, length);
        case kPkgVersion: return answer_text(d->answer, d->packageVersion, value, length);
        case kState: return answer_i32(d->answer, d->state, value, length);
        case kResult: return answer_i32(d->answer, d->result, value, length);
        case kActivation: return answer_bool(d->answer, d->activation != 0, value, length);
        default: return kFailure;
      }
    case KIRI_OP_WRITE: {
      if (resourceId != kUri || !value || !length || !changed || *length >= 255 || *length < 0) return kFailure;
      if (*length == 0 || !*value) {
        LWM2M_ERROR("Package URI empty Error");
        return kFailure;
      }
      if (d->state != 0) return kBadRequest;
      char text[256] = {};
      std::memcpy(text, *value, size_t(*length));
      if (std::strncmp(text, "https://", 8) != 0) {
        LWM2M_ERROR("Protocol %s is not supported", text);
        d->uri[0] = 0;
        Ostrel_SwMgmObject_SetStateAndResult(d, 0, 56);
      } else if (d->phase == kManifestRunning) {
        LWM2M_INFO("Process already on the way...");
      } else {
        LWM2M_INFO("NEW URI CHANGE");
        d->newUriChange = 1;
        std::snprintf(d->uri, sizeof d->uri, "%s", text);
        d->protocol = 0;
        d->ongoing = 1;
      }
      *changed = true;
      return kChanged;
    }
    case KIRI_OP_EXECUTE:
      switch (resourceId) {
        case kInstall: return manage_installation(*d) == 0 ? kExecuted : kFailure;
        case kUninstall: {
          if (d->state != 3 && d->state != 4) return kFailure;
          const int32_t argc = length ? *length : 0;
          if (argc <= 0 || !value || !*value) return kExecuted;
          if (argc == 1 && (*value)[0] == '1') {
            if (d->state != 4) return kFailure;
            d->ongoing = 0;
            release_manifest(*d);
            d->phase = kIdlePhase;
            Ostrel_SwMgmObject_SetStateAndResult(d, 0, 0);
            Ostrel_SwMgmObject_SetActivationState(d, 0);
            return kExecuted;
          }
          return argc == 1 && (*value)[0] == '0' ? kExecuted : kFailure;
        }
        case kActivate:
        case kDeactivate: return kExecuted;
        default: return kFailure;
      }
    default: return kFailure;
  }
}

}  // extern "C"
