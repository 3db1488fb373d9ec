// Router module 36: the FTP client for application modules
// (sdk/include/ymra_ftpc_api.h). Each handle is a binding in the router's
// registry owned by the calling module, so another module's handle finds
// nothing, and a stopping module's handles are quit and released. Texts
// and buffers are copied between the module's memory and firmware copies
// with the router's checked copies; a local path is refused unless the file
// API's protected-path table lets an application write it. No text from a
// server becomes a local path.
//
// TLS: option 2 names the module's own TLS configuration and context of
// router module 6; the client uses the objects behind them and never
// deletes them. Before each call that may make a TLS connection (secure
// and the transfers) the names are looked up again: when the module has
// deleted either, the call is refused rather than run on a freed object.
//
// Ownership: a binding is allocated by open and freed with its client
// handle at close or at the module's stop.
#include <cstring>

#include "efs.h"
#include "ftpc_trace.h"
#include "ftpc_utility.h"
#include "memheap.h"
#include "ymra_fs.h"
#include "ymra_ftpc_api.h"
#include "ymra_net_dispatch.h"
#include "ymra_rm.h"
#include "ymra_rm_svc.h"
#include "zelt.h"

namespace {

constexpr uint32_t kModule = YMRA_FTPC_MODULE_ID;
constexpr uint32_t kTextMax = 1024, kChunk = 1500;

struct Binding {
  ymra_ftpc_handle h;
  uintptr_t side;
  uintptr_t tls_config, tls_context;  // the module's names of option 2's objects, 0 none
};

// Option 2: both names must be the caller's.
int32_t set_tls(Binding &b, const YMRA_SVC_REQ &q, uint32_t caller) {
  void *config = ymra_net_ssl_object(caller, q.value2, YMRA_NET_SSL_KIND_CONFIG);
  void *context = ymra_net_ssl_object(caller, q.length, YMRA_NET_SSL_KIND_CONTEXT);
  if (!config || !context) return -1;
  const int32_t rc = ymra_ftpc_conf(b.h, 3, YMRA_FTPC_OPT_SSL, reinterpret_cast<uintptr_t>(config),
                                    reinterpret_cast<uintptr_t>(context));
  if (rc == 1) {
    b.tls_config = q.value2;
    b.tls_context = q.length;
  }
  return rc;
}

// The objects the handle uses are still the module's (or it uses none).
bool tls_alive(const Binding &b, uint32_t caller) {
  if (!b.tls_config) return true;
  return ymra_net_ssl_object(caller, b.tls_config, YMRA_NET_SSL_KIND_CONFIG) == b.h->ssl_config &&
         ymra_net_ssl_object(caller, b.tls_context, YMRA_NET_SSL_KIND_CONTEXT) == b.h->ssl_context;
}

int32_t secure(Binding &b) {
  const int32_t rc = ymra_ftpc_auth_tls(b.h);
  return rc == 1 ? ymra_ftpc_send_pbsz_prot_pair(b.h) : rc;
}

ymra_rm_svc::Handles g_handles{0x46540001};  // "FT" and a count

// A download's bytes collected in firmware memory.
struct Sink {
  uint8_t *bytes;
  uint32_t size, used;
  bool overflow;
};

void collect(ymra_ftpc_handle, uint32_t ev, uint16_t size, void *payload, void *user) {
  auto *s = static_cast<Sink *>(user);
  if (ev != YMRA_FTPC_EV_DOWNLOAD_DATA || !s || !payload) return;
  const uint32_t room = s->size - s->used;
  const uint32_t n = size < room ? size : room;
  if (n < size) s->overflow = true;
  std::memcpy(s->bytes + s->used, payload, n);
  s->used += n;
}

using Copy = ymra_rm_svc::CallerText;

int32_t destroy(Binding *b) {
  const int32_t rc = ymra_ftpc_release_handle(b->h);
  zelt_free(b);
  return rc;
}

int32_t open(YMRA_SVC_RSP &r, uint32_t caller) {
  auto *b = static_cast<Binding *>(zelt_calloc(1, sizeof(Binding)));
  if (!b) return YMRA_RM_OK;
  const int32_t rc = ymra_ftpc_init(&b->h, nullptr, nullptr);
  if (rc != 1) {
    zelt_free(b);
    r.result = rc;
    return YMRA_RM_OK;
  }
  b->side = g_handles.next();
  if (!ymra_rm_svc::bind(caller, kModule, b, b->side, r)) destroy(b);
  return YMRA_RM_OK;
}

// Downloads (get, list) into a firmware buffer the size of the module's,
// then copied back; value: the bytes.
int32_t download(Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller, bool list) {
  if (!q.buffer || q.length == 0 || q.length > YMRA_FTPC_API_BUFFER_MAX || q.value2 > q.length ||
      q.value2 >= kTextMax || !ymra_rm_caller_owns(caller, q.buffer, q.length))
    return -1;
  char name[kTextMax] = {};
  if (q.value2 && ymra_rm_copy_from_caller(caller, name, q.buffer, q.value2) != 0) return -1;
  // A binary file the server says is larger than the buffer is refused
  // before any of it moves; without a size the buffer's end decides.
  uint32_t size = 0;
  if (!list && q.value != 'A' && name[0] && ymra_ftpc_size(b.h, name, &size, 'I') == 1 && size > q.length) {
    FTPC_ERR("[%s] file of %u bytes over the buffer's %u", "ymra_ftpc_dispatch", (unsigned)size, (unsigned)q.length);
    return -1;
  }
  Sink sink{static_cast<uint8_t *>(zelt_malloc(q.length)), q.length, 0, false};
  uint8_t *chunk = static_cast<uint8_t *>(zelt_malloc(kChunk));
  int32_t rc = -1;
  if (sink.bytes && chunk) {
    b.h->cb = collect;
    b.h->user = &sink;
    YMRA_FTPC_XFER_T t{};
    t.kind = YMRA_FTPC_XFER_BUFFER;
    t.u.buffer = {chunk, kChunk, 0};
    const char rep = q.value == 'A' ? 'A' : 'I';
    rc = list ? ymra_ftpc_list(b.h, &t, name, 'A') : ymra_ftpc_get(b.h, &t, name, rep);
    b.h->cb = nullptr;
    b.h->user = nullptr;
    if (rc == 1 && sink.overflow) rc = 0;  // the module's buffer cannot hold the file
    if (rc == 1 && ymra_rm_copy_to_caller(caller, q.buffer, sink.bytes, sink.used) != 0) rc = -1;
    if (rc == 1) r.value = sink.used;
  }
  zelt_free(sink.bytes);
  zelt_free(chunk);
  return rc;
}

// A download into a module file; value: the bytes the file holds.
int32_t get_file(Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  Copy c;
  if (!c.take(caller, q, 2 * kTextMax)) return -1;
  const char *local = c.second();
  if (!local || !*local || std::strlen(local) > EFS_PATH_MAX || efs_protected_check(local, EFS_ACCESS_WRITE) != 0) {
    FTPC_ERR("[%s] local path refused", "ymra_ftpc_dispatch");
    return -1;
  }
  YMRA_FTPC_XFER_T t{};
  t.kind = YMRA_FTPC_XFER_FILE;
  t.u.file = {local, 0};
  const int32_t rc = ymra_ftpc_get(b.h, &t, c.text, q.value == 'A' ? 'A' : 'I');
  struct efs_stat st {};
  if (rc == 1 && ymra_fs_stat(local, &st) == 0) r.value = (uint32_t)st.st_size;
  return rc;
}

int32_t put(Binding &b, const YMRA_SVC_REQ &q, uint32_t caller) {
  Copy c;
  if (!c.take(caller, q, YMRA_FTPC_API_BUFFER_MAX)) return -1;
  const size_t name = std::strlen(c.text);
  if (name == 0 || name >= c.len || name >= kTextMax) return -1;
  YMRA_FTPC_XFER_T t{};
  t.kind = YMRA_FTPC_XFER_BUFFER;
  const uint32_t n = c.len - (uint32_t)name - 1;
  t.u.buffer = {reinterpret_cast<uint8_t *>(c.text + name + 1), n, n};
  return n ? ymra_ftpc_put(b.h, &t, c.text, q.value == 'A' ? 'A' : 'I') : -1;
}

int32_t dispatch(uint32_t sub, void *request, void *response, uint32_t caller) {
  YMRA_SVC_REQ *q;
  YMRA_SVC_RSP *r;
  const int32_t checked = ymra_rm_svc::records(request, response, -1, &q, &r);
  if (checked != YMRA_RM_OK) return checked;
  if (sub == YMRA_FTPC_REQ_OPEN) return open(*r, caller);
  if (sub > YMRA_FTPC_REQ_SECURE) return YMRA_RM_UNKNOWN_SUB;
  auto *b = ymra_rm_svc::bound<Binding>(caller, kModule, q->handle);
  if (!b) return YMRA_RM_OK;
  const bool tls_call = sub == YMRA_FTPC_REQ_SECURE || sub == YMRA_FTPC_REQ_GET || sub == YMRA_FTPC_REQ_LIST ||
                        sub == YMRA_FTPC_REQ_GET_FILE || sub == YMRA_FTPC_REQ_PUT;
  if (tls_call && !tls_alive(*b, caller)) {
    FTPC_ERR("[%s] TLS configuration or context deleted", "ymra_ftpc_dispatch");
    return YMRA_RM_OK;
  }
  Copy c;
  switch (sub) {
    case YMRA_FTPC_REQ_CLOSE:
      ymra_rm_unbind_handle(caller, kModule, YMRA_RM_BY_MODULE_SIDE, q->handle);
      r->result = destroy(b) == 0 ? 1 : 0;
      break;
    case YMRA_FTPC_REQ_OPTION:
      // Options that carry firmware references are not the module's to
      // set; TLS takes the module's own names and looks them up.
      if (q->value == YMRA_FTPC_OPT_SSL) {
        r->result = set_tls(*b, *q, caller);
        break;
      }
      if (q->value == YMRA_FTPC_OPT_PDP_HANDLE || q->value == YMRA_FTPC_OPT_CID_GET) break;
      r->result = ymra_ftpc_conf(b->h, 2, q->value, q->value2, 0);
      break;
    case YMRA_FTPC_REQ_CONNECT:
      if (c.take(caller, *q, kTextMax)) r->result = ymra_ftpc_connect(b->h, c.text);
      break;
    case YMRA_FTPC_REQ_LOGIN:
      if (c.take(caller, *q, 2 * kTextMax) && c.second()) r->result = ymra_ftpc_login(b->h, c.text, c.second());
      break;
    case YMRA_FTPC_REQ_QUIT: r->result = ymra_ftpc_quit(b->h, 0); break;
    case YMRA_FTPC_REQ_CWD:
    case YMRA_FTPC_REQ_DELETE:
    case YMRA_FTPC_REQ_MKDIR:
    case YMRA_FTPC_REQ_RMDIR: {
      if (!c.take(caller, *q, kTextMax)) break;
      r->result = sub == YMRA_FTPC_REQ_CWD      ? ymra_ftpc_chdir(b->h, c.text)
                  : sub == YMRA_FTPC_REQ_DELETE ? ymra_ftpc_dele(b->h, c.text)
                  : sub == YMRA_FTPC_REQ_MKDIR  ? ymra_ftpc_mkdir(b->h, c.text)
                                                : ymra_ftpc_rmdir(b->h, c.text);
      break;
    }
    case YMRA_FTPC_REQ_SIZE: {
      uint32_t size = 0;
      if (c.take(caller, *q, kTextMax)) r->result = ymra_ftpc_size(b->h, c.text, &size, q->value == 'A' ? 'A' : 'I');
      r->value = size;
      break;
    }
    case YMRA_FTPC_REQ_PWD: {
      char dir[kTextMax] = {};
      if (!q->buffer || q->length == 0) break;
      r->result = ymra_ftpc_pwd(b->h, dir, q->length < kTextMax ? q->length : kTextMax);
      if (r->result == 1 && ymra_rm_copy_to_caller(caller, q->buffer, dir, std::strlen(dir) + 1) != 0) r->result = -1;
      break;
    }
    case YMRA_FTPC_REQ_GET: r->result = download(*b, *q, *r, caller, false); break;
    case YMRA_FTPC_REQ_LIST: r->result = download(*b, *q, *r, caller, true); break;
    case YMRA_FTPC_REQ_GET_FILE: r->result = get_file(*b, *q, *r, caller); break;
    case YMRA_FTPC_REQ_PUT: r->result = put(*b, *q, caller); break;
    case YMRA_FTPC_REQ_SECURE: r->result = secure(*b); break;
    default: break;
  }
  return YMRA_RM_OK;
}

int32_t release(uint32_t, uintptr_t internal, uintptr_t, uintptr_t) {
  return destroy(reinterpret_cast<Binding *>(internal)) == 0 ? 0 : YMRA_RM_FAILURE;
}

}  // namespace

extern "C" int32_t ymra_ftpc_api_register(void) {
  return ymra_rm_svc::register_module(kModule, dispatch, release);
}
