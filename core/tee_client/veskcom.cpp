// The trusted-environment driver (veskcom.h): start-up, the mapping of its
// requests to monitor calls, loading of Farrow and trusted applications,
// client handles and memory objects. Listeners are veskcom_listener.cpp.
#include <cstdio>
#include <cstring>

#include "crypto_clk_vote.h"
#include "efs.h"
#include "lorn_log.h"
#include "msg.h"
#include "plix.h"
#include "rtos/rtos.h"
#include "secure/secure_tee.h"
#include "tee_listeners.h"
#include "veskcom_internal.h"
#include "zelt_txm.h"

#define VESK_MSG(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, __VA_ARGS__)
#define VESK_ERR(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, __VA_ARGS__)

namespace veskcom {
namespace {

constexpr uint32_t kVersionFeature = 10;
constexpr uint32_t kNameBufferBytes = 4096;
constexpr uint32_t kArgInfo1 = 1, kArgInfo2 = 2, kArgInfo3 = 3, kArgInfoRef2 = 0x22, kArgInfoListener = 0x83;
constexpr uint32_t kOwnerShift = 24, kOwnerMask = 0x3F, kOwnerTrustedOs = 50;
constexpr uint32_t kDataCache = 1, kCacheClean = 0;
constexpr int32_t kSizeLimit = 0x7FFFFFFF;
constexpr uint32_t kFnOfListenerRegister = SECURE_FN_TEE_REGISTER_LISTENER;

Driver g_drv;
AppAccess g_access;
// The log buffer's registration record, read by the log reader.
struct LogRecord {
  uint32_t command, pa, length;
  uint8_t *va;
  zelt_mem_region_t region;
};
LogRecord g_log{};

class AccessGuard {
 public:
  AccessGuard() { app_access().lock(); }
  ~AccessGuard() { app_access().unlock(); }
  AccessGuard(const AccessGuard &) = delete;
  AccessGuard &operator=(const AccessGuard &) = delete;
};

void put_words(uint8_t *b, const uint32_t *w, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    for (int k = 0; k < 4; k++) b[4 * i + k] = (uint8_t)(w[i] >> (8 * k));
}
uint32_t rd32(const uint8_t *p) { return (uint32_t)p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// The name of an app carried in request words (NUL-terminated, at most 63).
void words_from_name(uint32_t *w, const char *name) {
  uint8_t b[VESKCOM_NAME_BYTES] = {};
  std::strncpy(reinterpret_cast<char *>(b), name, VESKCOM_NAME_BYTES - 1);
  for (uint32_t i = 0; i < VESKCOM_NAME_BYTES / 4; i++) w[i] = rd32(b + 4 * i);
}

// One request as one monitor call of the new convention.
int scm_call2_map(uint32_t svc, uint32_t cmd, const uint32_t *req, uint32_t n, Response *resp) {
  Driver &d = drv();
  if (!req || !resp) {
    VESK_ERR("Invalid buffer pointer\n");
    return VESKCOM_E_INVALID;
  }
  scm_desc desc{};
  uint32_t fn = 0;
  void *name_buf = nullptr;
  auto args = [&](uint32_t info, std::initializer_list<uint32_t> a) {
    desc.arginfo = info;
    uint32_t i = 0;
    for (uint32_t v : a) desc.args[i++] = v;
  };
  if (svc == SECURE_TEE_SVC_INFO && cmd == SECURE_TEE_CMD_VERSION) {
    fn = SECURE_FN_TEE_VERSION;
    args(kArgInfo1, {req[0]});
  } else if (svc == SECURE_TEE_SVC_APPS && cmd == SECURE_TEE_CMD_APPS) {
    const uint32_t id = req[0];
    switch (id) {
      case SECURE_TEE_CMD_APP_START: fn = SECURE_FN_TEE_APP_START; args(kArgInfo3, {req[1], req[2], req[3]}); break;
      case SECURE_TEE_CMD_APP_SHUTDOWN: fn = SECURE_FN_TEE_APP_SHUTDOWN; args(kArgInfo1, {req[1]}); break;
      case SECURE_TEE_CMD_APP_LOOKUP: {
        // The name goes by reference: a zeroed heap buffer, flushed.
        name_buf = zelt_calloc(1, kNameBufferBytes);
        if (!name_buf) return VESKCOM_E_ALLOC;
        put_words(static_cast<uint8_t *>(name_buf), req + 1, VESKCOM_NAME_BYTES / 4);
        static_cast<uint8_t *>(name_buf)[VESKCOM_NAME_BYTES - 1] = 0;
        if (int rc = veskcom_cache_flush(name_buf, kNameBufferBytes); rc != 0) {
          zelt_free(name_buf);
          return rc;
        }
        fn = SECURE_FN_TEE_APP_LOOKUP;
        args(kArgInfoRef2, {zelt_lookup_physaddr(reinterpret_cast<uintptr_t>(name_buf)),
                            (uint32_t)std::strlen(static_cast<const char *>(name_buf))});
        break;
      }
      case SECURE_TEE_CMD_REGISTER_LISTENER:
        d.object_listeners = 1;
        fn = SECURE_FN_TEE_REGISTER_LISTENER_OBJ;
        args(kArgInfoListener, {req[1], req[2], req[3]});
        break;
      case SECURE_TEE_CMD_DEREGISTER_LISTENER: fn = SECURE_FN_TEE_DEREGISTER_LISTENER; args(kArgInfo1, {req[1]}); break;
      case SECURE_TEE_CMD_LISTENER_RESPONSE: fn = SECURE_FN_TEE_LISTENER_RESPONSE; args(kArgInfo2, {req[1], req[2]}); break;
      case SECURE_TEE_CMD_LOAD_LIBRARY: fn = SECURE_FN_TEE_LOAD_LIBRARY; args(kArgInfo3, {req[1], req[2], req[3]}); break;
      case SECURE_TEE_CMD_APP_REGION: fn = SECURE_FN_TEE_APP_REGION; args(kArgInfoRef2, {req[1], req[2]}); break;
      case SECURE_TEE_CMD_LOG_BUFFER: fn = SECURE_FN_TEE_LOG_BUFFER; args(kArgInfoRef2, {req[1], req[2]}); break;
      case SECURE_TEE_CMD_CONTINUE:
        fn = d.object_listeners ? SECURE_FN_TEE_CONTINUE_OBJ : SECURE_FN_TEE_CONTINUE;
        args(kArgInfo1, {req[1]});
        break;
      default:
        VESK_ERR("vekos_cmd_id %d is not supported by armv8 scm_call2.\n", (int)id);
        return VESKCOM_E_INVALID;
    }
  } else {
    VESK_ERR("svc_id 0x%x is not supported by armv8 scm_call2.\n", (unsigned)svc);
    return VESKCOM_E_INVALID;
  }
  (void)n;
  wait_no_app_blocked(fn);
  *resp = Response{};
  int rc = scm_call2_retry(fn, &desc);
  if (rc != 0 && fn == SECURE_FN_TEE_REGISTER_LISTENER_OBJ) {
    // A trusted OS without object-era listeners: the older registration.
    d.object_listeners = 0;
    fn = kFnOfListenerRegister;
    rc = scm_call2_retry(fn, &desc);
  }
  if (name_buf) zelt_free(name_buf);
  resp->result = (uint32_t)desc.ret[0];
  resp->type = (uint16_t)desc.ret[1];
  resp->data = (uint32_t)desc.ret[2];
  VESK_MSG("svc_id = 0x%x, tz_cmd_id = 0x%x, vekos_cmd_id = 0x%x, smc_id = 0x%x, param_id = 0x%x\n", (unsigned)svc,
           (unsigned)cmd, (unsigned)req[0], (unsigned)fn, (unsigned)desc.arginfo);
  VESK_MSG("scm_resp->result = 0x%x, scm_resp->resp_type = 0x%x, scm_resp->data = 0x%x\n", (unsigned)resp->result,
           (unsigned)resp->type, (unsigned)resp->data);
  return rc;
}

// ---- client handles and memory objects ------------------------------------------------------
int32_t client_invoke(void *ctx, uint32_t op, BroltArg *, uint32_t);
int32_t mem_invoke(void *ctx, uint32_t op, BroltArg *, uint32_t);

void client_init(ClientHandle *h) {
  h->type = kHandleNew;
  h->released = h->abort = h->app_blocked = 0;
  h->id = 0;
  std::memset(h->app_name, 0, sizeof h->app_name);
  h->app_arch = 0;
  h->req_cond = zelt_cond{};
  zelt_sem_init(&h->req_cond);
  zelt_pimutex_init(&h->req_lock);
  h->req_count = 0;
}

int unload_app(ClientHandle *h, int crashed);

// The last reference of a client handle: what it still holds goes first.
void client_close(ClientHandle *h) {
  if (!h->released) {
    VESK_MSG("data: released=false, type=%d, data=0x%pK\n", (int)h->type, (void *)h);
    if (h->type == kHandleApp) {
      AccessGuard g;
      if (unload_app(h, 1) != 0) VESK_ERR("[veskcom_close] veskcom_unload_app failed");
    } else if (h->type == kHandleListener) {
      AccessGuard g;
      if (unregister_listener(h) != 0) VESK_ERR("[veskcom_close] veskcom_unregister_listener failed");
    } else {
      VESK_MSG("Unsupported clnt_handle_type %d", (int)h->type);
    }
  }
  zelt_cond_destroy(&h->req_cond);
  zelt_pimutex_destroy(&h->req_lock);
  unmake(h);
}

int32_t client_invoke(void *ctx, uint32_t op, BroltArg *, uint32_t) {
  auto *h = static_cast<ClientHandle *>(ctx);
  switch (op & BROLT_OP_MASK) {
    case BROLT_OP_RETAIN:
      if (h->refs.fetch_add(1) == 0) client_init(h);
      return 0;
    case BROLT_OP_RELEASE:
      if (h->refs.fetch_sub(1) == 1) client_close(h);
      return 0;
    default:
      return TEE_OS_EINVAL;
  }
}

int32_t mem_invoke(void *ctx, uint32_t op, BroltArg *, uint32_t) {
  auto *m = static_cast<MemObj *>(ctx);
  switch (op & BROLT_OP_MASK) {
    case BROLT_OP_RETAIN:
      m->refs.fetch_add(1);
      return 0;
    case BROLT_OP_RELEASE:
      if (m->refs.fetch_sub(1) == 1) {
        if (m->region) zelt_mem_region_delete(m->region);
        unmake(m);
      }
      return 0;
    default:
      return TEE_OS_EINVAL;
  }
}

// A physically contiguous, zero-filled region of size bytes from the pool,
// mapped at its physical address.
int alloc_region(const char *pool_name, uint32_t size, zelt_mem_region_t *region, zelt_mem_region_attr_t *attr) {
  zelt_mem_pool_t pool;
  int rc = zelt_mem_pool_attach(pool_name, &pool);
  if (rc != 0) return rc;
  zelt_mem_region_attr_init(attr);
  attr->perm = ZELT_MEM_PERM_RW;
  rc = zelt_mem_region_create(region, size, pool, attr);
  if (rc != 0) return rc;
  rc = zelt_mem_region_attr_get(*region, attr);
  if (rc == 0 && attr->virtaddr == 0) rc = VESKCOM_E_ALLOC;
  if (rc != 0) {
    zelt_mem_region_delete(*region);
    *region = nullptr;
    return rc;
  }
  zelt_mem_clear(reinterpret_cast<void *>(attr->virtaddr), size);  // pages that read as zero stay untouched
  return 0;
}

// ---- apps ------------------------------------------------------------------------------------------
AppEntry *app_by_id_locked(uint32_t id) {
  for (AppEntry *a : drv().apps)
    if (a && a->app_id == id) return a;
  return nullptr;
}

bool app_add(AppEntry *e) {
  Driver &d = drv();
  zelt_pimutex_lock(&d.app_lock);
  for (AppEntry *&slot : d.apps)
    if (!slot) {
      slot = e;
      zelt_pimutex_unlock(&d.app_lock);
      return true;
    }
  zelt_pimutex_unlock(&d.app_lock);
  return false;
}

void app_remove(AppEntry *e) {
  Driver &d = drv();
  zelt_pimutex_lock(&d.app_lock);
  for (AppEntry *&slot : d.apps)
    if (slot == e) slot = nullptr;
  zelt_pimutex_unlock(&d.app_lock);
  unmake(e);
}

AppEntry *new_app(uint32_t id, const char *name, uint32_t arch) {
  AppEntry *e = make<AppEntry>();
  if (!e) return nullptr;
  e->app_id = id;
  e->refs = 1;
  std::strncpy(e->name, name, sizeof e->name - 1);
  e->arch = arch;
  if (!app_add(e)) {
    unmake(e);
    return nullptr;
  }
  return e;
}

// The app's id, 0 when it is not loaded, or an error.
int64_t check_app_exists(const char *name) {
  Driver &d = drv();
  zelt_pimutex_lock(&d.app_lock);
  for (AppEntry *a : d.apps)
    if (a && std::strncmp(a->name, name, VESKCOM_NAME_BYTES) == 0) {
      const uint32_t id = a->app_id;
      zelt_pimutex_unlock(&d.app_lock);
      VESK_MSG("Found app with id %d\n", (int)id);
      return id;
    }
  zelt_pimutex_unlock(&d.app_lock);
  uint32_t req[1 + VESKCOM_NAME_BYTES / 4] = {SECURE_TEE_CMD_APP_LOOKUP};
  words_from_name(req + 1, name);
  Response r;
  if (scm_request(SECURE_TEE_SVC_APPS, SECURE_TEE_CMD_APPS, req, sizeof req / 4, &r) != 0) {
    VESK_ERR("scm_call to check if app is already loaded failed\n");
    return VESKCOM_E_INVALID;
  }
  if (r.result == SECURE_TEE_RESULT_FAILURE) return 0;
  if (r.type == SECURE_TEE_RESP_APP_ID) return r.data;
  if (r.type == SECURE_TEE_RESP_LISTENER_ID) {
    VESK_ERR("resp type is of listener type instead of app");
    return VESKCOM_E_INVALID;
  }
  VESK_ERR("invalid resp type (%d) from vesk", (int)r.type);
  return VESKCOM_E_ABORTED;
}

// Reads the whole image file into buf: true when size bytes were read.
bool read_image(const char *path, uint8_t *buf, uint32_t size) {
  const int fd = efs_open(path, EFS_O_RDONLY, 0);
  if (fd < 0) {
    VESK_ERR("Failed to open file %s, fd %d\n", path, fd);
    return false;
  }
  uint32_t done = 0;
  while (done < size) {
    const int32_t n = efs_read(fd, buf + done, size - done);
    if (n <= 0) break;
    done += (uint32_t)n;
  }
  efs_close(fd);
  if (done < size) {
    VESK_ERR("Not all bytes could be read\n");
    return false;
  }
  return true;
}

int load_common_library(const char *name) {
  if (!name) {
    VESK_ERR("Farrow_name is NULL\n");
    return VESKCOM_E_INVALID;
  }
  const size_t n = std::strlen(name);
  if (n >= VESKCOM_NAME_BYTES) {
    VESK_ERR("The Farrow_name (%s) with length %zu is not valid\n", name, n);
    return VESKCOM_E_INVALID;
  }
  char path[VESKCOM_NAME_BYTES];
  if ((size_t)std::snprintf(path, sizeof path, VESKCOM_IMAGE_PATH, name) >= sizeof path) {
    VESK_ERR("FW Path too long\n");
    return VESKCOM_E_LOAD;
  }
  struct efs_stat st {};
  if (efs_stat(path, &st) != 0 || st.st_size == 0) {
    VESK_ERR("FStat on %s failed\n", path);
    return VESKCOM_E_LOAD;
  }
  zelt_mem_region_t region = nullptr;
  zelt_mem_region_attr_t attr;
  if (alloc_region(ZELT_MEM_DEFAULT_POOL, st.st_size, &region, &attr) != 0) {
    VESK_ERR("mem region create failed");
    return VESKCOM_E_LOAD;
  }
  auto *va = reinterpret_cast<uint8_t *>(attr.virtaddr);
  int rc = 0;
  if (!read_image(path, va, st.st_size)) {
    rc = VESKCOM_E_LOAD;
  } else if (crypto_clk_vote(CRYPTO_CLK_LEVEL_DEFAULT, 1) != 0) {
    rc = VESKCOM_E_LOAD;
  } else {
    const uint32_t req[] = {SECURE_TEE_CMD_LOAD_LIBRARY, 0, (uint32_t)st.st_size, attr.physaddr};
    Response r;
    veskcom_cache_flush(va, st.st_size);
    const int call = scm_request(SECURE_TEE_SVC_APPS, SECURE_TEE_CMD_APPS, req, 4, &r);
    crypto_clk_vote(CRYPTO_CLK_LEVEL_DEFAULT, 0);
    if (call != 0) {
      VESK_ERR("scm_call to load failed : ret %d\n", call);
      rc = VESKCOM_E_LOAD;
    } else if (r.result == SECURE_TEE_RESULT_FAILURE) {
      VESK_ERR("scm call failed w/response result%d\n", (int)r.result);
      rc = VESKCOM_E_INVALID;
    } else if (r.result == SECURE_TEE_RESULT_INCOMPLETE) {
      VESK_ERR("VEKOS_RESULT_INCOMPLETE in Farrow load not supported");
      rc = VESKCOM_E_INVALID;
    } else if (r.result != 0) {
      VESK_ERR("scm call return unknown response %d\n", (int)r.result);
      rc = VESKCOM_E_INVALID;
    }
  }
  // The image is in the secure world now: its copy is scrubbed, which hands
  // the RAM of a large one back as well.
  zelt_mem_clear(va, st.st_size);
  if (zelt_mem_region_delete(region) != 0) VESK_ERR("mem_free:: zelt_mem_region_delete img_data failed\n");
  return rc;
}

int load_farrow_if_needed() {
  Driver &d = drv();
  if (d.tz_version <= VESKCOM_VERSION_UNKNOWN || d.farrow_loaded) return 0;
  if (load_common_library(VESKCOM_FARROW_NAME) != 0) {
    VESK_ERR("failed to load Farrow\n");
    return VESKCOM_E_LOAD;
  }
  d.farrow_loaded = 1;
  VESK_MSG("Farrow is loaded\n");
  return 0;
}

int load_app(ClientHandle *h, void *arg) {
  veskcom_load_req req{};
  if (copy_from_caller(&req, sizeof req, arg, sizeof req) != 0) {
    VESK_ERR("copy_from_caller failed\n");
    return VESKCOM_E_TZ;
  }
  req.app_name[VESKCOM_NAME_BYTES - 1] = 0;
  if (load_farrow_if_needed() != 0) return VESKCOM_E_LOAD;
  if (crypto_clk_vote(CRYPTO_CLK_LEVEL_DEFAULT, 1) != 0) return VESKCOM_E_LOAD;
  int rc = 0;
  AppEntry *created = nullptr;
  const int64_t found = check_app_exists(req.app_name);
  uint32_t app_id = 0;
  if (found < 0) {
    rc = (int)found;
  } else if (found == 0) {
    VESK_MSG("App (%s) does'nt exist, loading apps for first time\n", req.app_name);
    BroltObject obj{};
    zelt_mem_region_attr_t attr;
    rc = recover_mem_attr(req.img_handle, &obj, &attr);
    if (rc != 0) {
      VESK_ERR("veskcom_load_app:: get_mem_attr_from_obj failed");
    } else if (attr.physaddr == 0 || attr.virtaddr == 0 || req.img_len > attr.size) {
      VESK_ERR("veskcom_load_app:: address lookup failed\n");
      rc = VESKCOM_E_INVALID;
    } else if ((rc = veskcom_cache_flush(reinterpret_cast<void *>(attr.virtaddr), req.img_len)) != 0) {
      VESK_ERR("cache operation failed %d\n", rc);
    } else {
      uint32_t w[4 + VESKCOM_NAME_BYTES / 4] = {SECURE_TEE_CMD_APP_START, req.mdt_len, req.img_len, attr.physaddr};
      words_from_name(w + 4, req.app_name);
      Response r;
      if (scm_request(SECURE_TEE_SVC_APPS, SECURE_TEE_CMD_APPS, w, sizeof w / 4, &r) != 0) {
        VESK_ERR("scm_call to load app failed\n");
        rc = VESKCOM_E_INVALID;
      } else {
        if (r.result == SECURE_TEE_RESULT_INCOMPLETE) {
          const int e = veskcom_process_incomplete_cmd(h, &r);
          if (e != 0) {
            VESK_ERR("process_incomplete_cmd failed err: %d\n", e);
            rc = VESKCOM_E_TZ;
          }
        }
        if (rc == 0 && r.result == SECURE_TEE_RESULT_FAILURE) {
          VESK_ERR("scm_call rsp.result is VEKOS_RESULT_FAILURE\n");
          rc = VESKCOM_E_TZ;
        } else if (rc == 0 && r.result != 0) {
          VESK_ERR("scm_call failed resp.result unknown, %d\n", (int)r.result);
          rc = VESKCOM_E_TZ;
        }
        if (rc == 0) {
          app_id = r.data;
          created = new_app(app_id, req.app_name, req.app_arch);
          if (!created) rc = VESKCOM_E_ALLOC;
          else VESK_MSG("App with id %u (%s) now loaded\n", (unsigned)app_id, req.app_name);
        }
      }
    }
    if (obj.invoke) obj_release(obj);
  } else {
    app_id = (uint32_t)found;
    VESK_MSG("App id %d (%s) already exists\n", (int)app_id, req.app_name);
    zelt_pimutex_lock(&drv().app_lock);
    if (AppEntry *e = app_by_id_locked(app_id)) e->refs++;
    zelt_pimutex_unlock(&drv().app_lock);
  }
  if (rc == 0) {
    h->id = app_id;
    h->type = kHandleApp;
    std::memcpy(h->app_name, req.app_name, sizeof h->app_name);
    h->app_arch = req.app_arch;
    req.app_id = app_id;
    if (copy_to_caller(arg, sizeof req, &req, sizeof req) != 0) {
      VESK_ERR("copy_to_caller failed\n");
      rc = VESKCOM_E_TZ;
      if (created) app_remove(created);
    }
  }
  crypto_clk_vote(CRYPTO_CLK_LEVEL_DEFAULT, 0);
  return rc;
}

int app_load_query(ClientHandle *h, void *arg) {
  veskcom_query_req q{};
  if (copy_from_caller(&q, sizeof q, arg, sizeof q) != 0) {
    VESK_ERR("copy_from_caller failed\n");
    return VESKCOM_E_TZ;
  }
  q.app_name[VESKCOM_NAME_BYTES - 1] = 0;
  h->type = kHandleApp;
  const int64_t found = check_app_exists(q.app_name);
  if (found < 0) {
    VESK_ERR(" scm call to check if app is loaded failed");
    return (int)found;
  }
  if (found == 0) return 0;
  const uint32_t id = (uint32_t)found;
  VESK_MSG("App id %d (%s) already exists\n", (int)id, q.app_name);
  uint32_t arch = 0;
  zelt_pimutex_lock(&drv().app_lock);
  AppEntry *e = app_by_id_locked(id);
  if (e) {
    e->refs++;
    arch = e->arch;
  }
  zelt_pimutex_unlock(&drv().app_lock);
  if (!e) {
    VESK_MSG("Register app %d [%s] which was loaded before\n", (int)id, q.app_name);
    if (!new_app(id, q.app_name, 0)) {
      VESK_ERR("kmalloc for app entry failed\n");
      return VESKCOM_E_ALLOC;
    }
  }
  h->id = id;
  std::memcpy(h->app_name, q.app_name, sizeof h->app_name);
  h->app_arch = arch;
  q.app_id = id;
  q.app_arch = arch;
  if (copy_to_caller(arg, sizeof q, &q, sizeof q) != 0) {
    VESK_ERR("copy_to_caller failed\n");
    return VESKCOM_E_TZ;
  }
  return VESKCOM_E_LOADED;
}

// Wakes whatever waits for a response and waits for the handle's other
// requests to end (without the app access lock meanwhile).
void unload_prepare(ClientHandle *h) {
  Driver &d = drv();
  zelt_pimutex_lock(&d.resp_lock);
  zelt_cond_broadcast(&d.resp_cond);
  zelt_pimutex_unlock(&d.resp_lock);
  const uint32_t depth = d.reentrancy ? app_access().release_all() : 0;
  zelt_pimutex_lock(&h->req_lock);
  while (h->req_count > 1) zelt_cond_wait(&h->req_cond, &h->req_lock);
  zelt_pimutex_unlock(&h->req_lock);
  app_access().reacquire(depth);
}

int unload_app(ClientHandle *h, int crashed) {
  if (!h) {
    VESK_ERR("Invalid/uninitialized device handle\n");
    return VESKCOM_E_INVALID;
  }
  unload_prepare(h);
  int rc = 0;
  if (h->id) {
    Driver &d = drv();
    bool found = false, needed = false;
    zelt_pimutex_lock(&d.app_lock);
    AppEntry *e = app_by_id_locked(h->id);
    if (e && std::strncmp(e->name, h->app_name, VESKCOM_NAME_BYTES) == 0) {
      found = true;
      needed = crashed || e->refs == 1;
    } else if (e) {
      VESK_MSG("cleanup app_id %d(%s)\n", (int)h->id, h->app_name);
    }
    zelt_pimutex_unlock(&d.app_lock);
    if (!e) {
      VESK_ERR("Cannot find app with id = %d (%s)\n", (int)h->id, h->app_name);
      rc = VESKCOM_E_INVALID;
    }
    bool sent = false;
    if (needed) {
      const uint32_t req[] = {SECURE_TEE_CMD_APP_SHUTDOWN, h->id};
      Response r;
      if (scm_request(SECURE_TEE_SVC_APPS, SECURE_TEE_CMD_APPS, req, 2, &r) != 0) {
        VESK_ERR("scm_call to unload app (id = %d) failed\n", (int)h->id);
        rc = VESKCOM_E_TZ;
      } else {
        VESK_MSG("App id %d now unloaded\n", (int)h->id);
        if (r.result == SECURE_TEE_RESULT_INCOMPLETE) {
          const int e2 = veskcom_process_incomplete_cmd(h, &r);
          if (e2 != 0) {
            VESK_ERR("process_incomplete_cmd fail err: %d\n", e2);
            rc = e2;
          }
        }
        if (rc == 0 && r.result == SECURE_TEE_RESULT_FAILURE) {
          VESK_ERR("app (%d) unload_failed!!\n", (int)h->id);
          rc = VESKCOM_E_TZ;
        } else if (rc == 0 && r.result == 0) {
          VESK_MSG("App (%d) is unloaded!!\n", (int)h->id);
          sent = true;
        }
      }
    }
    if (found) {
      zelt_pimutex_lock(&d.app_lock);
      if (AppEntry *x = app_by_id_locked(h->id)) {
        if (crashed) {
          x->refs = 0;
          VESK_MSG("app_crash: ref_count = 0\n");
        } else if (x->refs == 1) {
          x->refs = 0;
          VESK_MSG("ref_count set to 0\n");
        } else {
          x->refs--;
          VESK_MSG("Can't unload app(%d) inuse\n", (int)h->id);
        }
        e = x;
      }
      zelt_pimutex_unlock(&d.app_lock);
      if (sent && e) app_remove(e);
    }
  }
  h->released = 1;
  return rc;
}

int get_version(void *arg) {
  uint32_t v = 0;
  if (copy_from_caller(&v, sizeof v, arg, sizeof v) != 0) {
    VESK_ERR("copy_from_caller failed");
    return VESKCOM_E_INVALID;
  }
  v = drv().version_word;
  if (copy_to_caller(arg, sizeof v, &v, sizeof v) != 0) {
    VESK_ERR("copy_to_caller failed");
    return VESKCOM_E_INVALID;
  }
  return 0;
}

int32_t veskcom_ioctl(ClientHandle *h, uint32_t request, void *arg) {
  if (!h) {
    VESK_ERR("Invalid/uninitialized device handle\n");
    return VESKCOM_E_INVALID;
  }
  if (h->abort) {
    VESK_ERR("Aborting veskcom driver\n");
    return VESKCOM_E_ABORTED;
  }
  h->req_count++;
  int32_t rc = 0;
  switch (request) {
    case VESKCOM_REQ_LOAD_APP: {
      AccessGuard g;
      if (h->type != kHandleNew && h->type != kHandleApp) {
        VESK_ERR("load app req: invalid handle (%d)\n", (int)h->type);
        rc = VESKCOM_E_INVALID;
        break;
      }
      VESK_MSG("LOAD_APP_REQ: veskcom_addr = 0x%pK\n", (void *)h);
      rc = load_app(h, arg);
      if (rc != 0) VESK_ERR("failed load_app request: %d\n", (int)rc);
      break;
    }
    case VESKCOM_REQ_REGISTER_LISTENER: {
      AccessGuard g;
      if (h->type != kHandleNew) {
        VESK_ERR("reg lstnr req: invalid handle (%d)\n", (int)h->type);
        rc = VESKCOM_E_INVALID;
        break;
      }
      VESK_MSG("ioctl register_listener_req()\n");
      h->type = kHandleListener;
      rc = register_listener(h, arg);
      if (rc != 0) VESK_ERR("failed veskcom_register_listener: %d\n", (int)rc);
      break;
    }
    case VESKCOM_REQ_UNREGISTER_LISTENER: {
      AccessGuard g;
      if (h->type != kHandleListener || !h->id) {
        VESK_ERR("unreg lstnr req: invalid handle (%d) lid(%d)\n", (int)h->type, (int)h->id);
        rc = VESKCOM_E_INVALID;
        break;
      }
      rc = unregister_listener(h);
      if (rc != 0) VESK_ERR("failed veskcom_unregister_listener: %d\n", (int)rc);
      break;
    }
    case VESKCOM_REQ_RECEIVE:
      if (h->type != kHandleListener || !h->id) {
        VESK_ERR("receive req: invalid handle (%d), lid(%d)\n", (int)h->type, (int)h->id);
        rc = VESKCOM_E_INVALID;
        break;
      }
      rc = receive_req(h, arg);
      if (rc != 0) VESK_ERR("failed veskcom_receive_req: %d\n", (int)rc);
      break;
    case VESKCOM_REQ_SEND_RESPONSE:
      if (h->type != kHandleListener || !h->id) {
        VESK_ERR("send resp req: invalid handle (%d), lid(%d)\n", (int)h->type, (int)h->id);
        rc = VESKCOM_E_INVALID;
        break;
      }
      if (!drv().reentrancy) {
        VESK_ERR("veskcom_send_resp not supported");
        rc = VESKCOM_E_INVALID;
        break;
      }
      rc = veskcom_reentrancy_send_resp(h, arg);
      if (rc != 0) VESK_ERR("failed veskcom_send_resp: %d\n", (int)rc);
      break;
    case VESKCOM_REQ_GET_VERSION:
      rc = get_version(arg);
      if (rc != 0) VESK_ERR("veskcom_get_vekos_version: %d\n", (int)rc);
      break;
    case VESKCOM_REQ_APP_LOAD_QUERY: {
      AccessGuard g;
      VESK_MSG("APP_LOAD_QUERY: veskcom_addr = 0x%pK\n", (void *)h);
      rc = app_load_query(h, arg);
      break;
    }
    case VESKCOM_REQ_UNLOAD_APP: {
      AccessGuard g;
      if (h->type != kHandleApp || !h->id) {
        VESK_ERR("unload app req:invalid handle(%d) app_id(%d)\n", (int)h->type, (int)h->id);
        rc = VESKCOM_E_INVALID;
        break;
      }
      VESK_MSG("UNLOAD_APP: veskcom_addr = 0x%pK\n", (void *)h);
      rc = unload_app(h, 0);
      if (rc != 0) VESK_ERR("failed unload_app request: %d\n", (int)rc);
      break;
    }
    default:
      VESK_ERR("Invalid IOCTL: 0x%x\n", (unsigned)request);
      rc = VESKCOM_E_INVALID;
      break;
  }
  h->req_count--;
  // Whoever waits for the handle's other requests to end looks again.
  zelt_pimutex_lock(&h->req_lock);
  zelt_cond_broadcast(&h->req_cond);
  zelt_pimutex_unlock(&h->req_lock);
  return rc;
}

// Reads from a descriptor into the memory object: at offset, length bytes
// at most, never past the region (an offset and length beyond it is
// refused).
int32_t veskcom_mem_obj_ioctl(MemObj *m, uint32_t request, void *arg) {
  if (request != VESKCOM_REQ_FS_READ) return VESKCOM_E_HANDLE;
  if (!m || !arg) {
    VESK_ERR("VESKCOM_IOCTL_IS_SBUFFER_IN_USE:: data:0x%x or arg:0x%x is NULL", (unsigned)(m != nullptr),
             (unsigned)(arg != nullptr));
    return VESKCOM_E_FAILED;
  }
  zelt_mem_region_attr_t attr;
  if (zelt_mem_region_attr_get(m->region, &attr) != 0) return VESKCOM_E_FAILED;
  veskcom_fs_read_req r{};
  if (copy_from_caller(&r, sizeof r, arg, sizeof r) != 0) {
    VESK_ERR("VESKCOM_IOCTL_FS_READ_TO_KERNEL_BUF:: copy_from_caller failed");
    return VESKCOM_E_COPY;
  }
  if ((uint64_t)r.offset + r.length > attr.size) return VESKCOM_E_COPY;
  auto *buf = reinterpret_cast<uint8_t *>(attr.virtaddr);
  if (!buf) {
    VESK_ERR("veskcom_fs_read_full:: fs_read_info or virtaddr is NULL");
    return VESKCOM_E_FAILED;
  }
  r.bytes_read = 0;
  while (r.bytes_read < r.length) {
    const int32_t n = efs_read(r.fd, buf + r.offset + r.bytes_read, r.length - r.bytes_read);
    if (n <= 0) break;
    r.bytes_read += (uint32_t)n;
  }
  return copy_to_caller(arg, sizeof r, &r, sizeof r) != 0 ? VESKCOM_E_COPY : 0;
}

int register_log_buffer() {
  zelt_mem_region_attr_t attr;
  zelt_mem_region_t region = nullptr;
  int rc = alloc_region(ZELT_MEM_DEFAULT_POOL, VESKCOM_LOG_BYTES, &region, &attr);
  if (rc != 0) {
    VESK_ERR("veskcom_register_vesk_log_buffer:: zelt_mem_region_create failed with ret: %d", rc);
    return rc;
  }
  const uint32_t pa = zelt_lookup_physaddr(attr.virtaddr);
  if (!pa) {
    VESK_ERR("veskcom_register_vesk_log_buffer:: zelt_lookup_physaddr failed");
    rc = VESKCOM_E_FAILED;
  } else {
    const uint32_t req[] = {SECURE_TEE_CMD_LOG_BUFFER, pa, VESKCOM_LOG_BYTES};
    Response r;
    rc = scm_request(SECURE_TEE_SVC_APPS, SECURE_TEE_CMD_APPS, req, 3, &r);
    if (rc == 0 && r.result != 0) rc = VESKCOM_E_FAILED;
    if (rc != 0) VESK_ERR("Failed to register VESK log buffer with ret:%d\n", rc);
  }
  if (rc != 0) {
    if (zelt_mem_region_delete(region) != 0)
      VESK_ERR("veskcom_register_vesk_log_buffer:: zelt_mem_region_delete failed with ret: %d", rc);
    g_log = LogRecord{};
    return rc;
  }
  g_log = LogRecord{SECURE_TEE_CMD_LOG_BUFFER, pa, VESKCOM_LOG_BYTES, reinterpret_cast<uint8_t *>(attr.virtaddr),
                    region};
  return 0;
}

bool make_locks() {
  Driver &d = drv();
  return zelt_sem_init(&d.app_block_cond) == 0 && zelt_pimutex_init(&d.app_block_lock) == 0 &&
         zelt_pimutex_init(&d.listener_lock) == 0 && zelt_pimutex_init(&d.app_lock) == 0 &&
         zelt_sem_init(&d.resp_cond) == 0 && zelt_pimutex_init(&d.resp_lock) == 0 &&
         zelt_pimutex_init(&app_access().m) == 0;
}

}  // namespace

// ---- shared with the listener part ----------------------------------------------------------------
Driver &drv() { return g_drv; }
AppAccess &app_access() { return g_access; }

void AppAccess::lock() {
  rtos_thread *me = rtos_thread_identify();
  if (me && owner == me) {
    depth++;
    return;
  }
  zelt_pimutex_lock(&m);
  owner = me;
  depth = 1;
}

void AppAccess::unlock() {
  if (depth == 0) return;
  if (--depth == 0) {
    owner = nullptr;
    zelt_pimutex_unlock(&m);
  }
}

bool AppAccess::held_by_me() const { return owner && owner == rtos_thread_identify(); }

uint32_t AppAccess::release_all() {
  if (!held_by_me()) return 0;
  const uint32_t d = depth;
  depth = 0;
  owner = nullptr;
  zelt_pimutex_unlock(&m);
  return d;
}

void AppAccess::reacquire(uint32_t d) {
  if (!d) return;
  zelt_pimutex_lock(&m);
  owner = rtos_thread_identify();
  depth = d;
}

int scm_request(uint32_t svc, uint32_t cmd, const uint32_t *req, uint32_t req_words, Response *resp) {
  const int rc = scm_request_once(svc, cmd, req, req_words, resp);
  lorn_log_kick();  // the trusted OS may have written its log meanwhile
  return rc;
}

int scm_request_once(uint32_t svc, uint32_t cmd, const uint32_t *req, uint32_t req_words, Response *resp) {
  if (scm_is_new_convention()) return scm_call2_map(svc, cmd, req, req_words, resp);
  if (!req || !resp) {
    VESK_ERR("Invalid buffer pointer\n");
    return VESKCOM_E_INVALID;
  }
  uint8_t rq[4 * (4 + VESKCOM_NAME_BYTES / 4)] = {};
  if (req_words > sizeof rq / 4) return VESKCOM_E_INVALID;
  put_words(rq, req, req_words);
  uint8_t rs[SECURE_TEE_RESPONSE_BYTES] = {};
  const bool version = svc == SECURE_TEE_SVC_INFO;
  const int rc = scm_call(svc, cmd, rq, 4 * req_words, rs, version ? 4 : sizeof rs);
  *resp = Response{rd32(rs), (uint16_t)rd32(rs + 4), rd32(rs + 8)};
  return rc;
}

void wait_no_app_blocked(uint32_t fn_id) {
  Driver &d = drv();
  if ((d.reentrancy != 1 && d.reentrancy != 2) || ((fn_id >> kOwnerShift) & kOwnerMask) < kOwnerTrustedOs) return;
  switch (fn_id) {
    case SECURE_FN_TEE_APP_START:
    case SECURE_FN_TEE_APP_LOOKUP:
    case SECURE_FN_TEE_APP_REGION:
    case SECURE_FN_TEE_LOAD_LIBRARY:
    case SECURE_FN_TEE_REGISTER_LISTENER:
    case SECURE_FN_TEE_REGISTER_LISTENER_OBJ:
    case SECURE_FN_TEE_DEREGISTER_LISTENER:
      break;
    default:
      return;
  }
  while (d.blocked_apps.load() > 0) {
    const uint32_t depth = app_access().release_all();
    zelt_pimutex_lock(&d.app_block_lock);
    while (d.blocked_apps.load() > 0) zelt_cond_wait(&d.app_block_cond, &d.app_block_lock);
    zelt_pimutex_unlock(&d.app_block_lock);
    app_access().reacquire(depth);
  }
}

int veskcom_cache_flush(const void *addr, uint32_t size) {
  return zelt_mem_cache_clean(reinterpret_cast<uintptr_t>(addr), size, kCacheClean, kDataCache) == 0
             ? 0
             : VESKCOM_E_INVALID;
}

// Copies between the caller and the driver: the driver's requests come
// from kernel threads, whose ranges must be mapped kernel memory; a range
// inside an application module's memory is refused.
int copy_checked(void *dst, size_t dst_size, const void *src, size_t src_size) {
  if (!dst || !src) {
    VESK_ERR("Invalid uspace_addr or kspace_addr");
    return VESKCOM_E_COPY;
  }
  if (dst_size == 0 && src_size == 0) {
    VESK_MSG("Both dst_size and src_size is 0. Returning successfully");
    return 0;
  }
  if (dst_size == 0 || src_size == 0) {
    VESK_ERR("Invalid dst_size::%d or src_size::%d", (int)dst_size, (int)src_size);
    return VESKCOM_E_COPY;
  }
  if (dst_size > (size_t)kSizeLimit || src_size > (size_t)kSizeLimit) {
    VESK_ERR("Invalid src or dst size");
    return VESKCOM_E_COPY;
  }
  const auto d = reinterpret_cast<uintptr_t>(dst), s = reinterpret_cast<uintptr_t>(src);
  if (d < s + src_size && s < d + dst_size) {
    VESK_ERR("Overlapping src and dst ranges");
    return VESKCOM_E_COPY;
  }
  if (!rtos_thread_identify()) {
    VESK_ERR("TX_THREAD_GET_CURRENT failed");
    return VESKCOM_E_FAILED;
  }
  if (veskcom_caller_module()) {
    VESK_ERR("Invalid module info");
    return VESKCOM_E_HANDLE;
  }
  if (!zelt_mem_addr_is_mapped(d) || !zelt_mem_addr_is_mapped(d + dst_size - 1) || !zelt_mem_addr_is_mapped(s) ||
      !zelt_mem_addr_is_mapped(s + src_size - 1)) {
    VESK_ERR("Invalid src range");
    return VESKCOM_E_RANGE;
  }
  std::memcpy(dst, src, dst_size < src_size ? dst_size : src_size);
  return 0;
}

int copy_from_caller(void *kdst, size_t kdst_size, const void *src, size_t src_size) {
  return copy_checked(kdst, kdst_size, src, src_size);
}
int copy_to_caller(void *dst, size_t dst_size, const void *ksrc, size_t ksrc_size) {
  return copy_checked(dst, dst_size, ksrc, ksrc_size);
}

bool is_client(BroltObject o) { return o.invoke == client_invoke; }
bool is_mem(BroltObject o) { return o.invoke == mem_invoke; }
ClientHandle *client_of(BroltObject o) { return is_client(o) ? static_cast<ClientHandle *>(o.context) : nullptr; }
void obj_release(BroltObject o) {
  if (o.invoke) o.invoke(o.context, BROLT_OP_RELEASE, nullptr, 0);
}

int recover_mem_attr(int32_t mem_handle, BroltObject *obj, zelt_mem_region_attr_t *attr) {
  *obj = BroltObject{};
  BroltObject o{};
  if (drv_obj_recover(mem_handle, &o) != 0) {
    VESK_ERR("recover_mem_attr:: drv_obj_recover failed");
    return VESKCOM_E_HANDLE;
  }
  if (!is_mem(o)) {
    obj_release(o);
    return VESKCOM_E_HANDLE;
  }
  if (zelt_mem_region_attr_get(static_cast<MemObj *>(o.context)->region, attr) != 0) {
    VESK_ERR("recover_mem_attr:: zelt_mem_region_attr_get failed");
    obj_release(o);
    return VESKCOM_E_HANDLE;
  }
  *obj = o;
  return 0;
}

}  // namespace veskcom

using namespace veskcom;

extern "C" {

int veskcom_init(void) {
  int rc = veskcom_driver_init();
  if (rc == 0) rc = listener_services_start();
  return rc;
}

void veskcom_startup(void) { veskcom_init(); }

rtos_module_instance *veskcom_caller_module(void) {
  rtos_module_instance *m = nullptr;
  if (zelt_thread_get_module(&m) != 0 || !m || m == ZELT_KERNEL_MODULE) return nullptr;
  return m;
}

uint32_t veskcom_caller_module_id(void) {
  rtos_module_instance *m = veskcom_caller_module();
  uint32_t id = 0;
  if (!m) return 0;
  return zelt_module_get_id(m, &id) == 0 ? id : 0;
}

int veskcom_driver_init(void) {
  Driver &d = drv();
  // A new boot: every record of the last one belonged to its kernel.
  d.~Driver();
  new (&d) Driver();
  g_access = AppAccess{};
  g_log = LogRecord{};
  crypto_clk_vote_reset();
  if (!make_locks()) return VESKCOM_E_FAILED;
  d.made = true;
  d.tz_version = VESKCOM_VERSION_UNKNOWN;
  d.version_word = 0;
  const uint32_t req[] = {kVersionFeature};
  Response r;
  const int rc = scm_request(SECURE_TEE_SVC_INFO, SECURE_TEE_CMD_VERSION, req, 1, &r);
  VESK_MSG("veskcom.vesk_version = 0x%x\n", (unsigned)r.result);
  if (rc != 0) {
    VESK_ERR("Failed to get VESK version info %d\n", rc);
    return rc;
  }
  d.tz_version = d.version_word = r.result;
  d.farrow_loaded = 0;
  d.reentrancy = 1;
  d.whitelist = 0;
  VESK_MSG("veskcom.whitelist_support = %d\n", (int)d.whitelist);
  debug_console_printf("veskcom: trusted OS version 0x%08X\n", (unsigned)d.tz_version);
  if (d.tz_version >= VESKCOM_VERSION_APP_REGION) {
    uint32_t addr = 0, size = 0;
    if (zelt_getMemRegionInfo(ZELT_MEM_REGION_TZ_APPS, &addr, &size) != 0 || !addr || !size) {
      VESK_ERR("zelt_getMemRegionInfo(\"MEM_REGION_ID_TZ_APPS\") failed");
      return VESKCOM_E_INVALID;
    }
    VESK_MSG("secure app region addr=0x%x size=0x%x", (unsigned)addr, (unsigned)size);
    if (const int v = crypto_clk_vote(CRYPTO_CLK_LEVEL_DEFAULT, 1); v != 0) {
      VESK_ERR("CLK_VESK enabling failed (%d)\n", v);
      return VESKCOM_E_LOAD;
    }
    const uint32_t region[] = {SECURE_TEE_CMD_APP_REGION, addr, size};
    Response rr;
    const int call = scm_request(SECURE_TEE_SVC_APPS, SECURE_TEE_CMD_APPS, region, 3, &rr);
    crypto_clk_vote(CRYPTO_CLK_LEVEL_DEFAULT, 0);
    if (call != 0 || rr.result != 0) {
      VESK_ERR("send secapp reg fail %d resp.res %d\n", call, (int)rr.result);
      return VESKCOM_E_INVALID;
    }
  }
  if (const int lb = register_log_buffer(); lb != 0) {
    VESK_ERR("Failed to register VESK log buffer with ret:%d\n", lb);
    return lb;
  }
  if (load_farrow_if_needed() == 0) {
    if (d.farrow_loaded) debug_console_printf("veskcom: Farrow is loaded\n");
  } else {
    debug_console_printf("veskcom: failed to load Farrow\n");
  }
  // A table of an earlier boot of this process belonged to that boot's kernel.
  drv_obj_reset();
  if (drv_obj_init() != 0) {
    VESK_ERR("Driver object init failed\n");
    return VESKCOM_E_FAILED;
  }
  d.state = 2;
  return 0;
}

int32_t veskcom_request(uint32_t request, int32_t handle_id, void *arg) {
  const uint32_t module = veskcom_caller_module_id();
  switch (request) {
    case VESKCOM_REQ_OPEN_HANDLE: {
      ClientHandle *h = make<ClientHandle>();
      if (!h) return VESKCOM_E_NOMEM;
      int32_t id = 0;
      if (drv_obj_open(BroltObject{client_invoke, h}, module, &id) != 0) {
        unmake(h);
        return VESKCOM_E_TABLE;
      }
      return id;
    }
    case VESKCOM_REQ_CLOSE_HANDLE:
    case VESKCOM_REQ_MEM_FREE:
      return drv_obj_release(handle_id, module) == 0 ? 0 : VESKCOM_E_TABLE;
    case VESKCOM_REQ_MEM_ALLOC: {
      veskcom_mem_req m{};
      if (const int rc = copy_from_caller(&m, sizeof m, arg, sizeof m); rc != 0) {
        VESK_ERR("VESKCOM_IOCTL_MEM_ALLOC::copy_from_caller failed");
        return rc;
      }
      if (m.pool != VESKCOM_POOL_DEFAULT && m.pool != VESKCOM_POOL_VESKCOM) {
        VESK_ERR("Invalid pool id: 0x%x", (unsigned)m.pool);
        return VESKCOM_E_HANDLE;
      }
      MemObj *mo = make<MemObj>();
      if (!mo) return VESKCOM_E_NOMEM;
      zelt_mem_region_attr_t attr;
      const int rc = alloc_region(m.pool == VESKCOM_POOL_DEFAULT ? ZELT_MEM_DEFAULT_POOL : ZELT_MEM_VESKCOM_POOL,
                                  m.size, &mo->region, &attr);
      if (rc != 0) {
        unmake(mo);
        return rc;
      }
      int32_t id = 0;
      if (drv_obj_open(BroltObject{mem_invoke, mo}, module, &id) != 0) {
        zelt_mem_region_delete(mo->region);
        unmake(mo);
        return VESKCOM_E_TABLE;
      }
      return id;
    }
    default:
      break;
  }
  BroltObject o{};
  uint32_t owner = 0;
  if (drv_obj_get(handle_id, &o, &owner) != 0) return VESKCOM_E_HANDLE;
  int32_t rc;
  if (owner != module) {
    rc = VESKCOM_E_HANDLE;
  } else if (is_client(o)) {
    rc = veskcom_ioctl(static_cast<ClientHandle *>(o.context), request, arg);
  } else if (is_mem(o)) {
    rc = veskcom_mem_obj_ioctl(static_cast<MemObj *>(o.context), request, arg);
  } else {
    rc = VESKCOM_E_HANDLE;
  }
  obj_release(o);
  return rc;
}

void veskcom_status_get(veskcom_status *out) {
  if (!out) return;
  Driver &d = drv();
  *out = veskcom_status{};
  out->state = d.state;
  out->version = d.tz_version;
  out->farrow_loaded = d.farrow_loaded;
  for (ListenerEntry *l : d.listeners) out->listeners += l ? 1 : 0;
  for (AppEntry *a : d.apps) out->apps += a ? 1 : 0;
  out->blocked = d.blocked_apps.load();
  out->handles = drv_obj_in_use();
}

int veskcom_log_buffer(uint32_t *pa, uint32_t *length, uint8_t **va) {
  if (!g_log.command) return -1;
  if (pa) *pa = g_log.pa;
  if (length) *length = g_log.length;
  if (va) *va = g_log.va;
  return 0;
}

}  // extern "C"
