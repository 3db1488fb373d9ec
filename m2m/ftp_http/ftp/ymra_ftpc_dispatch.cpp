// Router module 36: the FTP client for application modules
// (sdk/include/ymra_ftpc_api.h). Each handle is a binding in the router's
// registry owned by the calling module, so another module's handle finds
// nothing, and a stopping module's handles are quit and released. Texts
// and buffers are copied between the module's memory and firmware copies
// with the router's checked copies; a local path is refused unless the file
// API's protected-path table lets an application read or write it as the
// transfer needs. No text from a server becomes a local path.
//
// Events: the handle's event callback is this module's trampoline
// (on_event). It hands each transfer event to the handler the module named
// at open through a callback slot of the router, so the handler runs on the
// module's callback thread with plain numbers (handle, event, bytes, word,
// bytes so far): no firmware address reaches the module. Data events are
// gathered to at least kEventBytes each (the last one before the end takes
// the rest), so a fast transfer cannot overrun the module's callback queue.
// A binding that is closed or released is dead first: no late event leaves.
// An upload from a buffer is handed to the client in chunks of
// FTPC_CHUNK_BYTES that the trampoline names one after the other, so each
// data event's 16-bit size is exact.
//
// Calls on one handle: one at a time, except abort, which may come from
// another of the module's threads (or its handler) while a transfer runs
// and only asks the transfer to end. Close waits for nothing: it is refused
// while a call runs on the handle.
//
// TLS: option 2 names the module's own TLS configuration and context of
// router module 6; the client uses the objects behind them and never
// deletes them. Before each call that may make a TLS connection (secure
// and the transfers) the names are looked up again: when the module has
// deleted either, the call is refused rather than run on a freed object.
//
// Ownership: a binding is allocated by open and freed with its client
// handle at close or at the module's stop. Lock: g_lock (a leaf but for the
// router's table lock, taken inside it by the registry calls) guards the
// bindings' live flag and call count; it is never held across I/O or a
// delivery.
#include <cstring>

#include "efs.h"
#include "ftpc_trace.h"
#include "ymra_ftpc_utility.h"
#include "memheap.h"
#include "rtos/rtos.h"
#include "ymra_fs.h"
#include "ymra_ftpc_api.h"
#include "ymra_net_dispatch.h"
#include "ymra_rm.h"
#include "ymra_rm_svc.h"
#include "zelt.h"

namespace {

constexpr uint32_t kModule = YMRA_FTPC_MODULE_ID;
constexpr uint32_t kTextMax = 1024, kChunk = 1500, kPwdVerbose = 1000;
constexpr uint32_t kEventBytes = 4096;

zelt_lazy_pimutex g_lock;

// A download's bytes collected in firmware memory.
struct Sink {
  uint8_t *bytes;
  uint32_t size, used;
  bool overflow;
};

struct Binding {
  ymra_ftpc_handle h;
  uintptr_t side;
  uintptr_t tls_config, tls_context;  // the module's names of option 2's objects, 0 none
  uintptr_t handler, user;            // the module's event handler (0 none) and its word
  rtos_module_instance *app;
  bool live;      // g_lock: false once closing or released
  uint32_t busy;  // g_lock: calls running on the handle
  // Of the running transfer, touched by its own task only.
  Sink *sink;     // a download into firmware memory
  bool counts;    // the file engine: data events carry the count so far
  uint32_t pending, total;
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

// One event to the module's handler: (handle, event, bytes, word, so far).
void deliver(Binding *b, uint32_t ev, uint32_t bytes, uint32_t so_far) {
  ymra_rm_event e{};
  {
    zelt_pimutex_guard g(g_lock.get());
    if (!b->live || !b->handler) return;
    e.words[0] = b->side;
    e.words[1] = ev;
    e.words[2] = bytes;
    e.words[3] = b->user;
    e.words[4] = so_far;
    e.handler = b->handler;
    e.instance = b->app;
  }
  ymra_deliver_callback(&e);
  // The handler's thread may share the transfer's priority: it gets its turn.
  rtos_thread_relinquish();
}

void collect(Sink &s, const void *payload, uint32_t size) {
  const uint32_t room = s.size - s.used;
  const uint32_t n = size < room ? size : room;
  if (n < size) s.overflow = true;
  std::memcpy(s.bytes + s.used, payload, n);
  s.used += n;
}

// An upload from a buffer goes in chunks (an event's size has 16 bits):
// after each write the next chunk is named, the last write's length 0.
void refill(YMRA_FTPC_XFER_BUFFER_T &part, uint32_t written, uint32_t sent) {
  part.data += written;
  const uint32_t left = part.total > sent ? part.total - sent : 0;
  part.length = left < FTPC_CHUNK_BYTES ? left : FTPC_CHUNK_BYTES;
}

// The trampoline: the client's transfer events, for the binding in `user`.
void on_event(ymra_ftpc_handle, uint32_t ev, uint16_t size, void *payload, void *user) {
  auto *b = static_cast<Binding *>(user);
  if (!b) return;
  // A module that is stopping lets its transfer end at the next step.
  if (b->app && b->app->state != RTOS_MODULE_STARTED) __atomic_store_n(&b->h->abort_req, 1, __ATOMIC_RELEASE);
  switch (ev) {
    case YMRA_FTPC_EV_DOWNLOAD_START:
    case YMRA_FTPC_EV_UPLOAD_START:
      b->pending = b->total = 0;
      deliver(b, ev, 0, 0);
      return;
    case YMRA_FTPC_EV_DOWNLOAD_DATA:
    case YMRA_FTPC_EV_UPLOAD_DATA: {
      uint32_t n = size;
      if (b->counts) {
        uint32_t now = b->total;
        if (payload) std::memcpy(&now, payload, sizeof now);
        n = now - b->total;
      } else if (ev == YMRA_FTPC_EV_DOWNLOAD_DATA && b->sink && payload) {
        collect(*b->sink, payload, size);
      }
      b->total += n;
      if (ev == YMRA_FTPC_EV_UPLOAD_DATA && !b->counts && payload) refill(*static_cast<YMRA_FTPC_XFER_BUFFER_T *>(payload), n, b->total);
      b->pending += n;
      if (b->pending >= kEventBytes) {
        deliver(b, ev, b->pending, b->total);
        b->pending = 0;
      }
      return;
    }
    case YMRA_FTPC_EV_DOWNLOAD_END:
    case YMRA_FTPC_EV_UPLOAD_END:
      if (b->pending) deliver(b, ev - 1, b->pending, b->total);
      b->pending = 0;
      deliver(b, ev, 0, b->total);
      return;
    default: return;
  }
}

using Copy = ymra_rm_svc::CallerText;

int32_t destroy(Binding *b) {
  {
    zelt_pimutex_guard g(g_lock.get());
    b->live = false;
  }
  const int32_t rc = ymra_ftpc_release_handle(b->h);
  zelt_free(b);
  return rc;
}

// buffer = the module's event handler (in its code) or null, value = its word.
int32_t open(const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  const auto handler = reinterpret_cast<uintptr_t>(q.buffer);
  if (handler && !ymra_rm_caller_code(caller, handler)) {
    FTPC_ERR("[%s] event handler outside the module's code", "ymra_ftpc_dispatch");
    return YMRA_RM_OK;
  }
  auto *b = static_cast<Binding *>(zelt_calloc(1, sizeof(Binding)));
  if (!b) return YMRA_RM_OK;
  b->handler = handler;
  b->user = q.value;
  b->app = ymra_rm_caller_instance(caller);
  b->live = true;
  const int32_t rc = ymra_ftpc_init(&b->h, on_event, b);
  if (rc != 1) {
    zelt_free(b);
    r.result = rc;
    return YMRA_RM_OK;
  }
  b->side = g_handles.next();
  if (!ymra_rm_svc::bind(caller, kModule, b, b->side, r)) destroy(b);
  return YMRA_RM_OK;
}

// A local path of the module: one it may read or write (access) as the
// file API would let it.
bool local_path_ok(const char *local, uint32_t access) {
  if (local && *local && std::strlen(local) <= EFS_PATH_MAX && efs_protected_check(local, access) == 0) return true;
  FTPC_ERR("[%s] local path refused", "ymra_ftpc_dispatch");
  return false;
}

// Downloads (get, list, nlst) into a firmware buffer the size of the
// module's, then copied back; value: the bytes.
int32_t download(Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller, uint8_t type) {
  if (!q.buffer || q.length == 0 || q.length > YMRA_FTPC_API_BUFFER_MAX || q.value2 > q.length ||
      q.value2 >= kTextMax || !ymra_rm_caller_owns(caller, q.buffer, q.length))
    return -1;
  char name[kTextMax] = {};
  if (q.value2 && ymra_rm_copy_from_caller(caller, name, q.buffer, q.value2) != 0) return -1;
  // A binary file the server says is larger than the buffer is refused
  // before any of it moves; without a size the buffer's end decides.
  uint32_t size = 0;
  if (type == FTPC_TYPE_RETR && q.value != 'A' && name[0] && ymra_ftpc_size(b.h, name, &size, 'I') == 1 &&
      size > q.length) {
    FTPC_ERR("[%s] file of %u bytes over the buffer's %u", "ymra_ftpc_dispatch", (unsigned)size, (unsigned)q.length);
    return -1;
  }
  Sink sink{static_cast<uint8_t *>(zelt_malloc(q.length)), q.length, 0, false};
  uint8_t *chunk = static_cast<uint8_t *>(zelt_malloc(kChunk));
  int32_t rc = -1;
  if (sink.bytes && chunk) {
    b.sink = &sink;
    YMRA_FTPC_XFER_T t{};
    t.kind = YMRA_FTPC_XFER_BUFFER;
    t.u.buffer = {chunk, kChunk, 0};
    const char rep = q.value == 'A' ? 'A' : 'I';
    rc = type == FTPC_TYPE_LIST   ? ymra_ftpc_list(b.h, &t, name, 'A')
         : type == FTPC_TYPE_NLST ? ymra_ftpc_nlst(b.h, &t, name)
                                  : ymra_ftpc_get(b.h, &t, name, rep);
    b.sink = nullptr;
    if (rc == 1 && sink.overflow) rc = 0;  // the module's buffer cannot hold the file
    if (rc == 1 && ymra_rm_copy_to_caller(caller, q.buffer, sink.bytes, sink.used) != 0) rc = -1;
    if (rc == 1) r.value = sink.used;
  }
  zelt_free(sink.bytes);
  zelt_free(chunk);
  return rc;
}

// A download into a module file (value2: 0 the file, 1 its folder's
// listing, 2 its names); value: the bytes the file holds.
int32_t get_file(Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  Copy c;
  if (!c.take(caller, q, 2 * kTextMax) || q.value2 > YMRA_FTPC_GET_FILE_NAMES) return -1;
  const char *local = c.second();
  if (!local_path_ok(local, EFS_ACCESS_WRITE)) return -1;
  YMRA_FTPC_XFER_T t{};
  t.kind = YMRA_FTPC_XFER_FILE;
  t.u.file = {local, 0};
  b.counts = true;
  const int32_t rc = q.value2 == YMRA_FTPC_GET_FILE_LIST    ? ymra_ftpc_list(b.h, &t, c.text, 'A')
                     : q.value2 == YMRA_FTPC_GET_FILE_NAMES ? ymra_ftpc_nlst(b.h, &t, c.text)
                                                            : ymra_ftpc_get(b.h, &t, c.text, q.value == 'A' ? 'A' : 'I');
  b.counts = false;
  struct efs_stat st {};
  if (rc == 1 && ymra_fs_stat(local, &st) == 0) r.value = (uint32_t)st.st_size;
  return rc;
}

// Uploads (put, append): value2 0 the bytes after the name, 1 the module
// file named after it; value: the bytes sent.
int32_t upload(Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller, bool append) {
  const char rep = q.value == 'A' ? 'A' : 'I';
  Copy c;
  YMRA_FTPC_XFER_T t{};
  if (q.value2 == YMRA_FTPC_UPLOAD_FILE) {
    if (!c.take(caller, q, 2 * kTextMax) || !*c.text) return -1;
    const char *local = c.second();
    if (!local_path_ok(local, EFS_ACCESS_READ)) return -1;
    t.kind = YMRA_FTPC_XFER_FILE;
    t.u.file = {local, 0};
    b.counts = true;
  } else {
    if (q.value2 != 0 || !c.take(caller, q, YMRA_FTPC_API_BUFFER_MAX)) return -1;
    const size_t name = std::strlen(c.text);
    if (name == 0 || name >= c.len || name >= kTextMax) return -1;
    const uint32_t n = c.len - (uint32_t)name - 1;
    if (n == 0) return -1;
    t.kind = YMRA_FTPC_XFER_BUFFER;
    t.u.buffer = {reinterpret_cast<uint8_t *>(c.text + name + 1), n < FTPC_CHUNK_BYTES ? n : FTPC_CHUNK_BYTES, n};
  }
  const int32_t rc = append ? ymra_ftpc_append(b.h, &t, c.text, rep) : ymra_ftpc_put(b.h, &t, c.text, rep);
  b.counts = false;
  if (rc == 1) r.value = b.total;
  return rc;
}

// A text of the client's into the module's buffer without its line end,
// terminated and cut to the buffer.
int32_t text_out(const char *text, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  uint32_t n = (uint32_t)std::strlen(text);
  while (n && (text[n - 1] == '\n' || text[n - 1] == '\r')) n--;
  if (n > q.length - 1) n = q.length - 1;
  if (ymra_rm_copy_to_caller(caller, q.buffer, text, n) != 0) return -1;
  const char nul = 0;
  if (ymra_rm_copy_to_caller(caller, static_cast<char *>(q.buffer) + n, &nul, 1) != 0) return -1;
  r.value = n;
  return 1;
}

bool out_buffer(const YMRA_SVC_REQ &q, uint32_t caller) {
  return q.buffer && q.length && ymra_rm_caller_owns(caller, q.buffer, q.length);
}

// MDTM: the path at the buffer's start (value2 bytes); the time text
// replaces it.
int32_t mod_date(Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  if (!out_buffer(q, caller) || q.value2 == 0 || q.value2 > q.length || q.value2 >= kTextMax) return -1;
  char path[kTextMax] = {}, out[kTextMax] = {};
  if (ymra_rm_copy_from_caller(caller, path, q.buffer, q.value2) != 0) return -1;
  const int32_t rc = ymra_ftpc_mod_date(b.h, path, out, sizeof out - 1);
  return rc == 1 ? text_out(out, q, r, caller) : rc;
}

int32_t run(Binding &b, uint32_t sub, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  Copy c;
  switch (sub) {
    case YMRA_FTPC_REQ_OPTION:
      // Options that carry firmware references are not the module's to
      // set; TLS takes the module's own names and looks them up.
      if (q.value == YMRA_FTPC_OPT_SSL) return set_tls(b, q, caller);
      if (q.value == YMRA_FTPC_OPT_PDP_HANDLE || q.value == YMRA_FTPC_OPT_CID_GET) return -1;
      return ymra_ftpc_conf(b.h, 2, q.value, q.value2, 0);
    case YMRA_FTPC_REQ_CONNECT: return c.take(caller, q, kTextMax) ? ymra_ftpc_connect(b.h, c.text) : -1;
    case YMRA_FTPC_REQ_LOGIN:
      return c.take(caller, q, 2 * kTextMax) && c.second() ? ymra_ftpc_login(b.h, c.text, c.second()) : -1;
    case YMRA_FTPC_REQ_QUIT: return ymra_ftpc_quit(b.h, 0);
    case YMRA_FTPC_REQ_CWD:
    case YMRA_FTPC_REQ_DELETE:
    case YMRA_FTPC_REQ_MKDIR:
    case YMRA_FTPC_REQ_RMDIR:
      if (!c.take(caller, q, kTextMax)) return -1;
      return sub == YMRA_FTPC_REQ_CWD      ? ymra_ftpc_chdir(b.h, c.text)
             : sub == YMRA_FTPC_REQ_DELETE ? ymra_ftpc_dele(b.h, c.text)
             : sub == YMRA_FTPC_REQ_MKDIR  ? ymra_ftpc_mkdir(b.h, c.text)
                                           : ymra_ftpc_rmdir(b.h, c.text);
    case YMRA_FTPC_REQ_CDUP: return ymra_ftpc_cdup(b.h);
    case YMRA_FTPC_REQ_RENAME:
      return c.take(caller, q, 2 * kTextMax) && *c.text && c.second() ? ymra_ftpc_rename(b.h, c.text, c.second())
                                                                     : -1;
    case YMRA_FTPC_REQ_SIZE: {
      uint32_t size = 0;
      const int32_t rc = c.take(caller, q, kTextMax) ? ymra_ftpc_size(b.h, c.text, &size, q.value == 'A' ? 'A' : 'I') : -1;
      r.value = size;
      return rc;
    }
    case YMRA_FTPC_REQ_MDTM: return mod_date(b, q, r, caller);
    case YMRA_FTPC_REQ_PWD: {
      char dir[kTextMax] = {};
      if (!out_buffer(q, caller)) return -1;
      const int32_t rc = ymra_ftpc_pwd(b.h, dir, q.length < kTextMax ? q.length : kTextMax);
      return rc == 1 ? text_out(dir, q, r, caller) : rc;
    }
    case YMRA_FTPC_REQ_PWD_VERBOSE: {
      char line[kPwdVerbose + 1] = {};
      if (!out_buffer(q, caller)) return -1;
      const int32_t rc = ymra_ftpc_pwd_verbose(b.h, line);
      return rc == 1 ? text_out(line, q, r, caller) : rc;
    }
    case YMRA_FTPC_REQ_LAST_RESPONSE: {
      if (!out_buffer(q, caller)) return -1;
      const char *last = ymra_ftpc_last_response(b.h);
      return last ? text_out(last, q, r, caller) : 0;
    }
    case YMRA_FTPC_REQ_ABORT: return ymra_ftpc_abort(b.h);
    case YMRA_FTPC_REQ_GET: return download(b, q, r, caller, FTPC_TYPE_RETR);
    case YMRA_FTPC_REQ_LIST: return download(b, q, r, caller, FTPC_TYPE_LIST);
    case YMRA_FTPC_REQ_NLST: return download(b, q, r, caller, FTPC_TYPE_NLST);
    case YMRA_FTPC_REQ_GET_FILE: return get_file(b, q, r, caller);
    case YMRA_FTPC_REQ_PUT: return upload(b, q, r, caller, false);
    case YMRA_FTPC_REQ_APPEND: return upload(b, q, r, caller, true);
    case YMRA_FTPC_REQ_SECURE: return secure(b);
    default: return -1;
  }
}

bool opens_tls(uint32_t sub) {
  switch (sub) {
    case YMRA_FTPC_REQ_SECURE:
    case YMRA_FTPC_REQ_GET:
    case YMRA_FTPC_REQ_LIST:
    case YMRA_FTPC_REQ_NLST:
    case YMRA_FTPC_REQ_GET_FILE:
    case YMRA_FTPC_REQ_PUT:
    case YMRA_FTPC_REQ_APPEND: return true;
    default: return false;
  }
}

// The caller's binding for a call: counted as running, or, for close,
// taken out of the registry and dead. Null when the caller holds no such
// handle, or another call runs on it (an abort passes while that call's
// transfer runs: it only asks the transfer to end).
Binding *enter(uint32_t caller, uintptr_t side, uint32_t sub) {
  zelt_pimutex_guard g(g_lock.get());
  auto *b = ymra_rm_svc::bound<Binding>(caller, kModule, side);
  if (!b || !b->live) return nullptr;
  const bool beside_transfer = sub == YMRA_FTPC_REQ_ABORT && __atomic_load_n(&b->h->xfer, __ATOMIC_ACQUIRE);
  if (b->busy && !beside_transfer) {
    FTPC_ERR("[%s] handle busy with another call", "ymra_ftpc_dispatch");
    return nullptr;
  }
  if (sub == YMRA_FTPC_REQ_CLOSE) {
    ymra_rm_unbind_handle(caller, kModule, YMRA_RM_BY_MODULE_SIDE, side);
    b->live = false;
    return b;
  }
  b->busy++;
  return b;
}

void leave(Binding *b) {
  zelt_pimutex_guard g(g_lock.get());
  b->busy--;
}

int32_t dispatch(uint32_t sub, void *request, void *response, uint32_t caller) {
  YMRA_SVC_REQ *q;
  YMRA_SVC_RSP *r;
  const int32_t checked = ymra_rm_svc::records(request, response, -1, &q, &r);
  if (checked != YMRA_RM_OK) return checked;
  if (sub == YMRA_FTPC_REQ_OPEN) return open(*q, *r, caller);
  if (sub > YMRA_FTPC_REQ_LAST) return YMRA_RM_UNKNOWN_SUB;
  Binding *b = enter(caller, q->handle, sub);
  if (!b) return YMRA_RM_OK;
  if (sub == YMRA_FTPC_REQ_CLOSE) {
    r->result = destroy(b) == 0 ? 1 : 0;
    return YMRA_RM_OK;
  }
  if (opens_tls(sub) && !tls_alive(*b, caller))
    FTPC_ERR("[%s] TLS configuration or context deleted", "ymra_ftpc_dispatch");
  else
    r->result = run(*b, sub, *q, *r, caller);
  leave(b);
  return YMRA_RM_OK;
}

int32_t release(uint32_t, uintptr_t internal, uintptr_t, uintptr_t) {
  return destroy(reinterpret_cast<Binding *>(internal)) == 0 ? 0 : YMRA_RM_FAILURE;
}

}  // namespace

extern "C" int32_t ymra_ftpc_api_register(void) {
  return ymra_rm_svc::register_module(kModule, dispatch, release);
}
