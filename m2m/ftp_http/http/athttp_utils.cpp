// The HTTP profile store (three 378-byte records in RAM, each mirrored in
// its item file), the sync record of the running exchange and the making
// and ending of an exchange's queue, semaphore and engine task.
//
// The records are written by the AT HTTP task (#HTTPCFG) and read by the
// engine task without a lock: #HTTPCFG is not refused while a request runs.
#include <cstdio>
#include <cstring>

#include "athttp_internal.h"
#include "atpdp.h"
#include "atssl.h"
#include "efs.h"
#include "memheap.h"
#include "ymra_fs.h"
#include "ymra_pdp.h"
#include "zelt_boot.h"

#ifndef HTTP_PROFILE2_SERVER
#define HTTP_PROFILE2_SERVER ""
#endif

namespace {

ATHTTP_cfg g_cfg[ATHTTP_PROFILES];
ATHTTPTaskSync *g_sync = nullptr;
// The exchange's record (its task, lock and semaphore) lies in the boot's
// heap: a later boot's first exchange would have waited on the last one's
// engine.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_sync = nullptr; });

constexpr uint32_t kTaskStack = 32768, kTaskPriority = 231;
constexpr uint32_t kPathMax = 64;
// The engine finishes the step it is in before it reads kMsgExit; a step
// is bounded by the profile's socket time-outs (at most 65535 s, 120 s by
// default).
constexpr uint32_t kEndWaitMs = 130000;

void put16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

// Application modules may neither read nor write the profiles.
int refuse_apps(const char *, uint32_t) { return 0; }
constexpr const char *kProtected[] = {ATHTTP_CONF_DIR};

// The default cid of a default profile: the modem's default context, 1
// when it cannot be had. During start-up the modem is not asked (its
// internal AT channel runs only after the feature inits, and the first PDP
// handle would start the PDP layer's machinery from a feature init), so
// the defaults written at a first start carry cid 1.
bool g_starting = false;

uint8_t default_cid() {
  ymra_pdp_handle h = nullptr;
  uint8_t cid = 1;
  if (g_starting) return cid;
  if (ymra_pdp_init(&h, nullptr, nullptr) == 1 && h) {
    if (atpdp_utils_get_default_cid(h, &cid) != 1 || cid < 1 || cid > ATPDP_CID_MAX) cid = 1;
    ymra_pdp_deinit(h);
  }
  return cid;
}

bool file_size(const char *path, uint32_t *size) {
  struct efs_stat st{};
  if (ymra_fs_stat(path, &st) != 0) return false;
  *size = (uint32_t)st.st_size;
  return true;
}

// The profiles' folder: true when it was made now (a first start), false
// when it was there already or cannot be made.
bool athttp_utils_create_dir() {
  struct efs_stat st{};
  if (ymra_fs_stat(ATHTTP_CONF_ROOT, &st) != 0) {
    // The root is shared with the other stored settings; make it on a
    // fresh file system.
    ymra_fs_mkdir("/nv", 0770);
    ymra_fs_mkdir("/nv/item_files", 0770);
    ymra_fs_mkdir(ATHTTP_CONF_ROOT, 0770);
  }
  return ymra_fs_stat(ATHTTP_CONF_DIR, &st) != 0 && ymra_fs_mkdir(ATHTTP_CONF_DIR, 0660) == 0;
}

void reserve_ssl(uint32_t profile) {
  if (g_cfg[profile].ssl == 1 && atssl_utils_lock_instance(1, ATSSL_OWNER_HTTP) != 1)
    HTTP_ERR("[%s] ERROR locking SSL instance for ID %d", "athttp", (int)profile);
}

}  // namespace

ATHTTPTaskSync **athttp_sync_var() { return &g_sync; }
ATHTTP_cfg *athttp_profile(uint32_t profile) { return profile < ATHTTP_PROFILES ? &g_cfg[profile] : nullptr; }

extern "C" {

void athttp_cfg_encode(const ATHTTP_cfg *c, uint8_t out[ATHTTP_CFG_BYTES]) {
  std::memset(out, 0, ATHTTP_CFG_BYTES);
  std::memcpy(out, c->server, strnlen(c->server, ATHTTP_SERVER_MAX));
  put16(out + 64, c->port);
  put16(out + 66, c->auth);
  std::memcpy(out + 68, c->user, strnlen(c->user, ATHTTP_USER_MAX));
  std::memcpy(out + 119, c->password, strnlen(c->password, ATHTTP_PASSWORD_MAX));
  put16(out + 370, c->ssl);
  put16(out + 372, c->timeout);
  out[374] = c->cid;
  out[375] = 0;
  put16(out + 376, c->pkt);
}

void athttp_cfg_decode(const uint8_t in[ATHTTP_CFG_BYTES], ATHTTP_cfg *c) {
  *c = ATHTTP_cfg{};
  std::memcpy(c->server, in, ATHTTP_SERVER_MAX);
  c->port = get16(in + 64);
  c->auth = get16(in + 66);
  std::memcpy(c->user, in + 68, ATHTTP_USER_MAX);
  std::memcpy(c->password, in + 119, ATHTTP_PASSWORD_MAX);
  c->ssl = get16(in + 370);
  c->timeout = get16(in + 372);
  c->cid = in[374];
  c->pkt = get16(in + 376);
}

int32_t athttp_utils_generate_path(uint32_t profile, char *buffer, uint32_t size) {
  if (!buffer || size > kPathMax - 1 || profile >= ATHTTP_PROFILES) return -1;
  std::snprintf(buffer, size, "%s/%s/%s_%02u", ATHTTP_CONF_ROOT, "http_conf", "httpcfg", (unsigned)profile);
  return 1;
}

int32_t athttps_utils_get_default_config(uint32_t profile, ATHTTP_cfg *out) {
  if (!out || profile >= ATHTTP_PROFILES) {
    HTTP_ERR("[%s] HTTP ID out of range", "athttp");
    return -1;
  }
  *out = ATHTTP_cfg{};
  out->port = 80;
  if (profile == 2) {
    std::snprintf(out->server, sizeof out->server, "%s", HTTP_PROFILE2_SERVER);
    out->port = 9978;
  }
  out->timeout = 120;
  out->pkt = ATHTTP_PKT_DEFAULT;
  out->cid = default_cid();
  return 1;
}

int32_t athttp_utils_fs_write_config(uint32_t profile, const ATHTTP_cfg *cfg, uint8_t create) {
  char path[kPathMax];
  if (!cfg || athttp_utils_generate_path(profile, path, sizeof path - 1) != 1) return -1;
  const uint32_t flags = YMRA_FS_O_WRONLY | (create ? YMRA_FS_O_CREAT | YMRA_FS_O_TRUNC : 0u);
  const int fd = ymra_fs_open(path, flags, 0660);
  if (fd < 0) return 0;
  uint8_t bytes[ATHTTP_CFG_BYTES];
  athttp_cfg_encode(cfg, bytes);
  const int32_t n = ymra_fs_write(fd, bytes, sizeof bytes);
  volatile uint8_t *w = bytes;  // the password stood in it
  for (uint32_t i = 0; i < sizeof bytes; i++) w[i] = 0;
  ymra_fs_close(fd);
  return n == (int32_t)ATHTTP_CFG_BYTES ? 1 : 0;
}

int32_t athttp_utils_fs_write_default_config(uint32_t profile) {
  if (profile >= ATHTTP_PROFILES) return -1;
  ATHTTP_cfg d{};
  if (athttps_utils_get_default_config(profile, &d) != 1) return 0;
  return athttp_utils_fs_write_config(profile, &d, 1) == 1 ? 1 : 0;
}

int32_t athttp_utils_fs_read_config(uint32_t profile, ATHTTP_cfg *cfg) {
  char path[kPathMax];
  if (!cfg || athttp_utils_generate_path(profile, path, sizeof path - 1) != 1) return -1;
  uint32_t size = 0;
  if (!file_size(path, &size)) {
    HTTP_INFO("[%s] ID %d, write default HTTPCFG file", "athttp", (int)profile);
    const int32_t written = athttp_utils_fs_write_default_config(profile);
    athttps_utils_get_default_config(profile, cfg);
    if (written != 1) {
      HTTP_ERR("[%s] ID %d, ERROR writing default HTTPCFG file", "athttp", (int)profile);
      return 0;
    }
    return 1;
  }
  if (size != ATHTTP_CFG_BYTES) {
    HTTP_ERR("[%s] ID %d, ERROR wrong file size", "athttp", (int)profile);
    return 0;
  }
  const int fd = ymra_fs_open(path, YMRA_FS_O_RDONLY, 0);
  if (fd < 0) return 0;
  uint8_t bytes[ATHTTP_CFG_BYTES];
  const int32_t n = ymra_fs_read(fd, bytes, sizeof bytes);
  ymra_fs_close(fd);
  if (n != (int32_t)ATHTTP_CFG_BYTES) {
    HTTP_ERR("[%s] ID %d, ERROR file read mismatch", "athttp", (int)profile);
    return 0;
  }
  athttp_cfg_decode(bytes, cfg);
  volatile uint8_t *w = bytes;
  for (uint32_t i = 0; i < sizeof bytes; i++) w[i] = 0;
  return 1;
}

int32_t athttp_utils_fs_delete_config(uint32_t profile) {
  char path[kPathMax];
  if (athttp_utils_generate_path(profile, path, sizeof path - 1) != 1) return -1;
  uint32_t size = 0;
  if (!file_size(path, &size)) return 1;
  if (ymra_fs_unlink(path) != 0) {
    HTTP_ERR("[%s] delete failed, file: %.*s", "athttp", (int)sizeof path, path);
    return 0;
  }
  return 1;
}

int32_t athttp_remove_config(void) {
  int32_t ok = 1;
  for (uint32_t p = 0; p < ATHTTP_PROFILES; p++)
    if (athttp_utils_fs_delete_config(p) != 1) {
      HTTP_ERR("[%s] ID: %d delete failed", "athttp", (int)p);
      ok = 0;
    }
  return ok;
}

int32_t athttp_utils_var_init(void) {
  g_starting = true;
  static bool protected_done = false;
  if (!protected_done) protected_done = efs_protected_paths_register(kProtected, 1, refuse_apps) == 0;
  int32_t ok = 1;
  const bool first = athttp_utils_create_dir();
  for (uint32_t p = 0; p < ATHTTP_PROFILES; p++) {
    if (first) {
      if (athttp_utils_fs_write_default_config(p) != 1) {
        HTTP_ERR("[%s] default conf write error, ID %d", "athttp", (int)p);
        ok = 0;
      }
      if (athttps_utils_get_default_config(p, &g_cfg[p]) != 1) ok = 0;
    } else if (athttp_utils_fs_read_config(p, &g_cfg[p]) != 1) {
      HTTP_ERR("[%s] ERROR reading conf for ID %d", "athttp", (int)p);
      ok = 0;
    }
    reserve_ssl(p);
  }
  g_starting = false;
  if (IPHTTP_VariableInit() != 1) ok = 0;
  return ok;
}

int32_t athttp_utils_get_var(uint32_t variable, uint32_t profile, void *out) {
  if (!out || profile >= ATHTTP_PROFILES) return -1;
  void **slot = static_cast<void **>(out);
  if (*slot) {
    HTTP_ERR("[%s] ERROR pointer not initialized", "athttp");
    return -1;
  }
  if (variable == 0) *slot = &g_cfg[profile];
  else if (variable == 1) *slot = &g_sync;
  else {
    HTTP_ERR("[%s] ERROR unknown VAR", "athttp");
    return 0;
  }
  return 1;
}

}  // extern "C"

namespace {

// Ends the exchange's engine task and deletes its queue: 1, or 0 when the
// task could not be ended.
int32_t athttp_utils_destroyTask(ATHTTPTaskSync *s) {
  int32_t rc = 1;
  if (s->task) {
    // The task resets and ends on kMsgExit, giving "HTTPEnd" last. Only a
    // task that never gets there (a queue that refuses the message, a step
    // that outlasts the wait) is ended where it stands; the OS layer then
    // frees the objects of a sleep it was in.
    HttpMsg m{kMsgExit, 0};
    if (!s->queue || !s->ended || ymra_os_q_tx(s->queue, &m, YMRA_OS_NO_WAIT, 0) != 0 ||
        ymra_os_sem_get(s->ended, ymra_os_ms2ticks(kEndWaitMs)) != 0)
      HTTP_ERR("[%s] ERROR engine task did not end", "athttp");
    if (ymra_os_taskTerminate(s->task) != 0 || ymra_os_taskDelete(s->task) != 0) {
      HTTP_ERR("[%s] ERROR destroy task", "athttp");
      rc = 0;
    }
    s->task = nullptr;
  }
  if (s->queue) {
    // What came after the last message the task read (a PDP event of its
    // own reset, a step or code posted meanwhile) is never handled.
    HttpMsg m{};
    while (ymra_os_q_rx(s->queue, &m, YMRA_OS_NO_WAIT) == 0) iphttp_drop_message(m);
    ymra_os_q_deinit(s->queue);
  }
  s->queue = nullptr;
  return rc;
}

// Deletes the exchange's semaphores "HTTPSem" and "HTTPEnd": 1, or 0 when
// that fails.
int32_t athttp_utils_destroy_Lock(ATHTTPTaskSync *s) {
  bool ok = !s->sem || ymra_os_sem_deinit(s->sem) == 0;
  ok = (!s->ended || ymra_os_sem_deinit(s->ended) == 0) && ok;
  s->sem = s->ended = nullptr;
  return ok ? 1 : 0;
}

// Ends the task, then the semaphore, and frees the record: 1, or 0 when
// a step failed (the others still run).
int32_t destroy(ATHTTPTaskSync *s) {
  const int32_t task = athttp_utils_destroyTask(s);
  const int32_t lock = athttp_utils_destroy_Lock(s);
  ymra_os_free(s);
  return task == 1 && lock == 1 ? 1 : 0;
}

// A semaphore of the exchange, count 0: 1 made, 0 failed.
int32_t make_sem(YMRA_OS_SEM_HANDLE *out, const char *name) {
  YMRA_OS_SEM_ATTR_HANDLE sa = nullptr;
  if (ymra_os_sem_setAttrItem(&sa, 4, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_SEM_ATTR_TYPE,
                              YMRA_OS_SEM_ATTR_INITIAL, YMRA_OS_V(0), YMRA_OS_V(name), YMRA_OS_V(0),
                              YMRA_OS_V(0)) != 0 ||
      ymra_os_sem_init(out, &sa) != 0) {
    ymra_os_sem_setAttrItem(&sa, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
    *out = nullptr;
    return 0;
  }
  return 1;
}

// The exchange's semaphores "HTTPSem" and "HTTPEnd": 1 made, 0 failed.
int32_t athttp_utils_set_Lock(ATHTTPTaskSync *s) {
  return make_sem(&s->sem, "HTTPSem") == 1 && make_sem(&s->ended, "HTTPEnd") == 1 ? 1 : 0;
}

// The exchange's queue "HTTPQue" and its engine task "HTTPTask", started
// at once: 1 made, 0 failed.
int32_t athttp_utils_createTask(ATHTTPTaskSync *s) {
  constexpr uint32_t kWords = (sizeof(HttpMsg) + 3) / 4;
  void *qa = nullptr;
  if (ymra_os_q_setAttrItem(&qa, 4, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_Q_ATTR_MSG_WORDS,
                            YMRA_OS_Q_ATTR_AREA_SIZE, YMRA_OS_V(0), YMRA_OS_V("HTTPQue"), YMRA_OS_V(kWords),
                            YMRA_OS_V(kWords * 4 * kHttpQueueDepth)) != 0 ||
      ymra_os_q_init(&s->queue, &qa) != 0) {
    ymra_os_q_setAttrItem(&qa, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
    s->queue = nullptr;
    return 0;
  }
  YMRA_OS_TASK_ATTR_HANDLE ta = nullptr;
  if (ymra_os_taskSetAttrItem(&ta, 6, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TASK_ATTR_STACK_SIZE,
                              YMRA_OS_TASK_ATTR_PRIORITY, YMRA_OS_TASK_ATTR_THRESHOLD, YMRA_OS_TASK_ATTR_AUTOSTART,
                              YMRA_OS_V(0), YMRA_OS_V("HTTPTask"), YMRA_OS_V(kTaskStack), YMRA_OS_V(kTaskPriority),
                              YMRA_OS_V(kTaskPriority), YMRA_OS_V(1)) != 0 ||
      ymra_os_taskCreate(&s->task, &ta, IPHTTP_TaskEntryFn, reinterpret_cast<uintptr_t>(s)) != 0) {
    if (ta) ymra_os_taskSetAttrItem(&ta, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
    s->task = nullptr;
    HTTP_ERR("[%s] ERROR creating task", "athttp");
    return 0;
  }
  return 1;
}

}  // namespace

int32_t athttp_utils_init_sync(ymra_atp_handle_t h, uint8_t instance, int16_t profile) {
  if (!h || instance >= AT_INSTANCE_COUNT || profile < 0 || profile >= (int16_t)ATHTTP_PROFILES) {
    HTTP_ERR("[%s] ERROR Invalid argument(s): atpI [%d], http_id [%d]", "athttp", (int)instance, (int)profile);
    return 0;
  }
  if (ATHTTPTaskSync *old = g_sync) {
    if (old->replace_allowed != 1) {
      HTTP_ERR("[%s] ERROR deinit not allowed", "athttp");
      return 0;
    }
    // The old engine resets its connection, finds no waiting command and
    // gives its semaphore; then the exchange goes.
    auto *pp = static_cast<int16_t *>(zelt_malloc(sizeof(int16_t)));
    if (!pp) return -23;
    *pp = old->profile;
    if (iphttp_post(kMsgEnd, pp) != 1) {
      zelt_free(pp);
      return -23;
    }
    old->phase = kPhaseIdle;
    ymra_os_sem_get(old->sem, YMRA_OS_WAIT_FOREVER);
    if (athttp_utils_deinit_sync(old->profile) != 1) return 0;
  }
  auto *s = static_cast<ATHTTPTaskSync *>(ymra_os_calloc(sizeof(ATHTTPTaskSync)));
  if (!s) return 0;
  s->h = h;
  s->instance = instance;
  s->profile = profile;
  if (athttp_utils_set_Lock(s) != 1 || athttp_utils_createTask(s) != 1) {
    destroy(s);
    return 0;
  }
  g_sync = s;
  return 1;
}

int32_t athttp_utils_deinit_sync(int16_t profile) {
  if (profile < 0 || profile >= (int16_t)ATHTTP_PROFILES) return -1;
  ATHTTPTaskSync *s = g_sync;
  if (!s) return -1;
  g_sync = nullptr;
  return destroy(s);
}

int32_t athttp_utils_clean_req_resources(ATHTTP_req **req) {
  if (!req) return -1;
  if (*req) {
    IPHTTP_FreeReqResources(*req);
    ymra_os_free(*req);
    *req = nullptr;
  }
  return 1;
}
