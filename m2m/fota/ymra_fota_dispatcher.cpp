// Router module 23: the FOTA API for application modules
// (sdk/include/ymra_fota_api.h). Each handle is a binding in the router's
// registry owned by the calling module; a module that stops has its
// handles released. The handle's callback is this module's forwarder,
// which hands the event to the module's handler on its callback thread
// with plain numbers (handle, event, size, first response byte, user
// word). A block to write is copied out of the module with the router's
// checked copy.
//
// Lock: g_lock guards the bindings' live flag; it is never held across a
// FOTA call or a delivery.
#include <cstring>

#include "fota_api.h"
#include "fota_internal.h"
#include "memheap.h"
#include "ymra_fota_api.h"
#include "ymra_rm.h"
#include "ymra_rm_svc.h"
#include "zelt.h"

namespace {

constexpr uint32_t kModule = YMRA_FOTA_MODULE_ID;

struct Binding {
  YMRA_FOTA_HANDLE *h;
  uintptr_t side;
  uintptr_t handler, user;
  rtos_module_instance *app;
  bool live;  // g_lock
};

zelt_lazy_pimutex g_lock;
ymra_rm_svc::Handles g_handles{0x464F0001};  // "FO" and a count

void forward(void *, uint32_t event, uint32_t size, void *response, uintptr_t user) {
  auto *b = reinterpret_cast<Binding *>(user);
  if (!b) return;
  ymra_rm_event e{};
  {
    zelt_pimutex_guard g(g_lock.get());
    if (!b->live || !b->handler) return;
    e.words[0] = b->side;
    e.words[1] = event;
    e.words[2] = size;
    e.words[3] = response && size ? *static_cast<const uint8_t *>(response) : 0;
    // A download's end: the bytes received in the size word.
    if (event == YMRA_FOTA_EVENT_DOWNLOAD && response && size >= 8) {
      const auto *b = static_cast<const uint8_t *>(response);
      e.words[2] = (uint32_t)b[4] | (uint32_t)b[5] << 8 | (uint32_t)b[6] << 16 | (uint32_t)b[7] << 24;
    }
    e.words[4] = b->user;
    e.handler = b->handler;
    e.instance = b->app;
  }
  ymra_deliver_callback(&e);
}

// The binding goes with its handle; one whose handle cannot be released
// (busy) stays, dead, so that a late callback finds it.
int32_t destroy(Binding *b) {
  {
    zelt_pimutex_guard g(g_lock.get());
    b->live = false;
  }
  if (ymra_fota_deinit(b->h) != 1) return 0;
  zelt_free(b);
  return 1;
}

int32_t release(uint32_t, uintptr_t internal, uintptr_t, uintptr_t) {
  auto *b = reinterpret_cast<Binding *>(internal);
  if (!b) return YMRA_RM_MISSING_RECORD;
  return destroy(b) == 1 ? 0 : YMRA_RM_FAILURE;
}

int32_t open(const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  const auto handler = reinterpret_cast<uintptr_t>(q.buffer);
  if (handler && !ymra_rm_caller_code(caller, handler)) return YMRA_RM_OK;
  auto *b = static_cast<Binding *>(zelt_calloc(1, sizeof(Binding)));
  if (!b) return YMRA_RM_OK;
  b->handler = handler;
  b->user = q.value;
  b->app = ymra_rm_caller_instance(caller);
  b->live = true;
  if (ymra_fota_init(&b->h, forward, reinterpret_cast<uintptr_t>(b)) != 1) {
    zelt_free(b);
    return YMRA_RM_OK;
  }
  b->side = g_handles.next();
  if (!ymra_rm_svc::bind(caller, kModule, b, b->side, r)) destroy(b);
  return YMRA_RM_OK;
}

int32_t block_write(YMRA_FOTA_HANDLE *h, const YMRA_SVC_REQ &q, uint32_t caller) {
  uint32_t block = 0, size = 0;
  if (!q.buffer || q.length == 0 || q.length > YMRA_FOTA_API_BLOCK_MAX ||
      !ymra_fota_base_partition_info_get(YMRA_FOTA_PART_PACKAGE, &block, &size) || q.length != block)
    return ymra_fota_partition_block_write(h, q.value, nullptr);
  auto *data = static_cast<uint8_t *>(zelt_malloc(q.length));
  if (!data || ymra_rm_copy_from_caller(caller, data, q.buffer, q.length) != 0) {
    zelt_free(data);
    return ymra_fota_partition_block_write(h, q.value, nullptr);
  }
  const int32_t rc = ymra_fota_partition_block_write(h, q.value, data);
  zelt_free(data);
  return rc;
}

// The module's record, copied out, becomes the parameters of its mode;
// every copy is wiped once the download has taken its own.
int32_t download_start(YMRA_FOTA_HANDLE *h, const YMRA_SVC_REQ &q, uint32_t caller) {
  const uint8_t mode = (uint8_t)(q.value > 0xFF ? 0xFF : q.value);
  auto *rec = static_cast<ymra_fota_api_download *>(zelt_calloc(1, sizeof(ymra_fota_api_download)));
  if (!rec || !q.buffer || q.length != sizeof *rec || ymra_rm_copy_from_caller(caller, rec, q.buffer, q.length) != 0) {
    zelt_free(rec);
    return ymra_fota_download_start(h, mode, nullptr);
  }
  rec->url[sizeof rec->url - 1] = rec->host[sizeof rec->host - 1] = rec->user[sizeof rec->user - 1] = 0;
  rec->password[sizeof rec->password - 1] = rec->ca_file[sizeof rec->ca_file - 1] = 0;
  int32_t rc;
  if (mode == YMRA_FOTA_DL_MODE_FTP) {
    auto *p = static_cast<ymra_fota_ftp_params *>(zelt_calloc(1, sizeof(ymra_fota_ftp_params)));
    if (p) {
      std::memcpy(p->url, rec->url, sizeof rec->url);
      std::memcpy(p->user, rec->user, sizeof rec->user);
      std::memcpy(p->password, rec->password, sizeof rec->password);
      p->passive = rec->passive;
      p->cid = rec->cid;
    }
    rc = ymra_fota_download_start(h, mode, p);
    if (p) ymra_fota_wipe(p, sizeof *p);
    zelt_free(p);
  } else {
    auto *p = static_cast<ymra_fota_http_params *>(zelt_calloc(1, sizeof(ymra_fota_http_params)));
    ymra_fota_tls_settings tls{};
    if (p) {
      p->cid = rec->cid;
      std::memcpy(p->host, rec->host, sizeof rec->host);
      std::memcpy(p->url, rec->url, sizeof rec->url);
      p->port = rec->port;
      p->tls = rec->tls;
      if (rec->verify_given || rec->ca_file[0]) {
        tls.verify = rec->verify_given ? rec->verify : 1;
        std::memcpy(tls.ca_file, rec->ca_file, sizeof tls.ca_file);
        p->tls_settings = &tls;
      }
    }
    rc = ymra_fota_download_start(h, mode, p);
    zelt_free(p);
  }
  ymra_fota_wipe(rec, sizeof *rec);
  zelt_free(rec);
  return rc;
}

int32_t dispatch(uint32_t sub, void *request, void *response, uint32_t caller) {
  YMRA_SVC_REQ *q;
  YMRA_SVC_RSP *r;
  const int32_t checked = ymra_rm_svc::records(request, response, 0, &q, &r);
  if (checked != YMRA_RM_OK) return checked;
  if (sub == YMRA_FOTA_SUB_INIT) return open(*q, *r, caller);
  if (sub > YMRA_FOTA_SUB_STATE_GET) return YMRA_RM_UNKNOWN_SUB;
  // A handle the caller does not hold reaches the API as one that is not
  // open, which answers 18.
  Binding *b = ymra_rm_svc::bound<Binding>(caller, kModule, q->handle);
  YMRA_FOTA_HANDLE *h = b ? b->h : nullptr;
  switch (sub) {
    case YMRA_FOTA_SUB_DEINIT:
      if (!b) {
        r->result = ymra_fota_deinit(nullptr);
        return YMRA_RM_OK;
      }
      r->result = destroy(b);
      if (r->result == 1) ymra_rm_unbind_handle(caller, kModule, YMRA_RM_BY_MODULE_SIDE, q->handle);
      else b->live = true;
      return YMRA_RM_OK;
    case YMRA_FOTA_SUB_DOWNLOAD_START:
      r->result = download_start(h, *q, caller);
      return YMRA_RM_OK;
    case YMRA_FOTA_SUB_RESET:
      r->result = ymra_fota_reset(h);
      return YMRA_RM_OK;
    case YMRA_FOTA_SUB_RESULT_GET: {
      uint8_t code = 0;
      r->result = ymra_fota_result_get(h, &code);
      r->value = code;
      return YMRA_RM_OK;
    }
    case YMRA_FOTA_SUB_CONFIG_SET:
      r->result = ymra_fota_config_set(h, (uint16_t)(q->value > 0xFFFF ? 0xFFFF : q->value),
                                       (uint16_t)(q->value2 > 0xFFFF ? 0xFFFF : q->value2));
      return YMRA_RM_OK;
    case YMRA_FOTA_SUB_CONFIG_GET: {
      uint16_t verbose = 0, speed = 0;
      r->result = ymra_fota_config_get(h, &verbose, &speed);
      r->value = verbose;
      r->value2 = speed;
      return YMRA_RM_OK;
    }
    case YMRA_FOTA_SUB_PARTITION_INFO:
      r->result = ymra_fota_partition_info_get(h, &r->value, &r->value2);
      return YMRA_RM_OK;
    case YMRA_FOTA_SUB_BLOCK_WRITE:
      r->result = block_write(h, *q, caller);
      return YMRA_RM_OK;
    case YMRA_FOTA_SUB_CHECK: {
      const uint8_t source = (uint8_t)(q->value > 0xFF ? 0xFF : q->value);
      // The second word 1: on the check task, its end as event 2.
      if (q->value2 == YMRA_FOTA_CHECK_ASYNC)
        r->result = h ? ymra_fota_update_package_check_async(h, source, reinterpret_cast<uintptr_t>(b))
                      : ymra_fota_update_package_check(nullptr, source);
      else
        r->result = ymra_fota_update_package_check(h, source);
      return YMRA_RM_OK;
    }
    case YMRA_FOTA_SUB_START:
      r->result = ymra_fota_start(h);
      return YMRA_RM_OK;
    case YMRA_FOTA_SUB_STATE_CLEAR:
      r->result = ymra_fota_state_clear(h);
      return YMRA_RM_OK;
    case YMRA_FOTA_SUB_STATE_GET: {
      uint16_t state = 0;
      r->result = ymra_fota_state_get(h, &state);
      r->value = state;
      return YMRA_RM_OK;
    }
    default: return YMRA_RM_UNKNOWN_SUB;
  }
}

}  // namespace

extern "C" int32_t ymra_fota_api_register(void) { return ymra_rm_svc::register_module(kModule, dispatch, release); }
