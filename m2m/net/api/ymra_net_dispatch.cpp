// Router modules 4 (PDP contexts), 5 (sockets), 6 (secure sockets), 9
// (network service) and 13 (raw IP) for application modules
// (sdk/include/ymra_net_api.h).
//
// Every object a module opens is a pair in the router's registry owned by
// that module: a PDP handle, a socket, a secure-socket configuration,
// context or connection, a network handle, a raw-IP handle. A request naming one the caller does
// not hold is refused before anything runs, so a module can neither close
// nor read another's socket; the teardown of a stopping module releases
// what it left open. Buffers cross only through the router's checked
// copies, at most YMRA_SVC_BUFFER_MAX bytes. PDP events go to the module's
// handler on its callback thread through the router, never from the data
// service's task directly.
//
// Lock order: g_lock (the bindings' fields and the error words) is a leaf;
// it is never held across a socket, PDP or router call.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <new>
#include <type_traits>
#include <vector>

#include "plix_socket.h"
#include "ymra_net_dispatch.h"
#include "ymra_ipraw.h"
#include "ymra_net.h"
#include "ymra_ssl.h"
#include "ymra_os.h"
#include "ymra_pdp.h"
#include "ymra_rm.h"
#include "ymra_rm_svc.h"
#include "ymra_socket.h"
#include "ymra_svc_api.h"
#include "zelt.h"

#define YMRA_FIRMWARE_SIDE 1
#include "ymra_net_api.h"

static_assert(sizeof(YMRA_NET_ADDR) == sizeof(ymra_socket_addr) && YMRA_NET_ADDR_BYTES == sizeof(ymra_socket_addr),
              "the module's address record is the socket layer's");
static_assert(sizeof(YMRA_NET_NW_REG_STATUS) == sizeof(YMRA_NET_REG_STATUS_INFO) &&
                  offsetof(YMRA_NET_NW_REG_STATUS, cell_id) == offsetof(YMRA_NET_REG_STATUS_INFO, cell_id) &&
                  sizeof(YMRA_NET_NW_MODE) == sizeof(YMRA_NET_MODE_PREFERENCE),
              "the module's network records are the service's");

namespace {

constexpr uint32_t kPdp = YMRA_NET_PDP_MODULE_ID, kSock = YMRA_NET_SOCKET_MODULE_ID, kRaw = YMRA_NET_RAW_MODULE_ID;
constexpr uint32_t kNw = YMRA_NET_NW_MODULE_ID, kSsl = YMRA_NET_SSL_MODULE_ID;

zelt_lazy_pimutex g_lock;
uintptr_t g_next_pdp = 0x50440001;  // "PD" and a count

// One binding: the registry's pair for an object, made and refused in one
// place. 1 bound, 0 not.
bool bind_new(uint32_t caller, uint32_t module, uintptr_t internal, uintptr_t side) {
  return ymra_rm_bind_handle(caller, module, internal, side) == 1;
}
uintptr_t bound(uint32_t caller, uint32_t module, uintptr_t side) {
  return reinterpret_cast<uintptr_t>(ymra_rm_svc::bound<void>(caller, module, side));
}

// Runs fn on the router's support task and gives its result (-1 when it
// could not be queued). Work that makes firmware objects (data calls,
// tasks) runs there rather than on the module's thread, so they are the
// firmware's own and not the module's.
template <typename F>
int32_t on_support_task(F &&fn) {
  using Fn = std::remove_reference_t<F>;
  int32_t rc = -1;
  ymra_rm_support_fn run = [](uint16_t, uintptr_t w1, uintptr_t, uintptr_t) -> int32_t {
    return (*reinterpret_cast<Fn *>(w1))();
  };
  if (ymra_rm_queued_call(run, 0, reinterpret_cast<uintptr_t>(&fn), 0, 0, &rc) != 0) return -1;
  return rc;
}

// Every dispatcher's records: checked, the response's result -1 and its
// values 0 before anything runs.
int32_t records(void *request, void *response, YMRA_SVC_REQ **q, YMRA_SVC_RSP **r) {
  return ymra_rm_svc::records(request, response, -1, q, r);
}

bool buffer_ok(uint32_t caller, const void *p, uint32_t len) {
  return p != nullptr && len > 0 && len <= YMRA_SVC_BUFFER_MAX && ymra_rm_caller_owns(caller, p, len);
}

// What every handle module's binding holds besides the service's handle.
struct HandleBinding {
  uintptr_t side;
  uintptr_t handler;  // in the application's code
  uintptr_t user;
  rtos_module_instance *app;
  bool live;
};

template <class Binding, void (*Destroy)(Binding *)>
int32_t release_binding(uint32_t, uintptr_t internal, uintptr_t, uintptr_t) {
  Destroy(reinterpret_cast<Binding *>(internal));
  return 0;
}

// The open of the handle modules (PDP, network service, raw IP): a binding
// of the module's handler and word, set up by `init`, bound under a new
// handle from `next`; `destroy` takes back one that cannot be bound.
template <class Binding, class Init, class Destroy>
int32_t open_binding(const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller, uint32_t module, uintptr_t *next,
                     Init init, Destroy destroy) {
  const auto handler = reinterpret_cast<uintptr_t>(q.buffer);
  if (!handler || !ymra_rm_caller_code(caller, handler)) return YMRA_RM_OK;
  void *mem = ymra_os_calloc(sizeof(Binding));
  if (!mem) return YMRA_RM_OK;
  auto *b = new (mem) Binding{};
  b->handler = handler;
  b->user = q.value;
  b->app = ymra_rm_caller_instance(caller);
  b->live = true;
  {
    zelt_pimutex_guard g(g_lock.get());
    b->side = (*next)++;
  }
  if (!init(b)) {
    b->~Binding();
    ymra_os_free(b);
    return YMRA_RM_OK;
  }
  if (!ymra_rm_svc::bind(caller, module, b, b->side, r)) destroy(b);
  return YMRA_RM_OK;
}

// One request for a dispatcher whose work runs on the router's support task.
struct Job {
  uint32_t sub;
  YMRA_SVC_REQ *q;
  YMRA_SVC_RSP *r;
  uint32_t caller;
};

template <int32_t (*Run)(const Job &)>
int32_t support_task_dispatch(uint32_t sub, void *request, void *response, uint32_t caller) {
  YMRA_SVC_REQ *q;
  YMRA_SVC_RSP *r;
  const int32_t checked = records(request, response, &q, &r);
  if (checked != YMRA_RM_OK) return checked;
  const Job job{sub, q, r, caller};
  auto run = [&job] { return Run(job); };
  const int32_t rc = on_support_task(run);
  return rc < 0 ? YMRA_RM_OK : rc;
}

// ---- PDP ----------------------------------------------------------------------------

struct PdpBinding : HandleBinding {
  ymra_pdp_handle pdp;
};

// An event of a live binding goes to the application's callback as
// {module-side handle, w1, w2, user word}; a dead binding's is dropped.
template <class Binding>
void deliver_event(Binding *b, uintptr_t w1, uintptr_t w2) {
  ymra_rm_event ev{};
  {
    zelt_pimutex_guard g(g_lock.get());
    if (!b->live) return;
    ev.words[0] = b->side;
    ev.words[1] = w1;
    ev.words[2] = w2;
    ev.words[3] = b->user;
    ev.handler = b->handler;
    ev.instance = b->app;
  }
  ymra_deliver_callback(&ev);
}

void on_pdp_event(ymra_pdp_handle, int32_t event, uint8_t cid, void *user) {
  deliver_event(static_cast<PdpBinding *>(user), (uintptr_t)event, cid);
}

// The handle's contexts are left (the last user's call stops) before the
// binding goes; a late event finds it dead.
void pdp_destroy(PdpBinding *b) {
  {
    zelt_pimutex_guard g(g_lock.get());
    b->live = false;
  }
  ymra_pdp_deinit(b->pdp);
  ymra_os_free(b);
}

int32_t pdp_open(const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  return open_binding<PdpBinding>(
      q, r, caller, kPdp, &g_next_pdp, [](PdpBinding *b) { return ymra_pdp_init(&b->pdp, on_pdp_event, b) == 1; },
      pdp_destroy);
}

int32_t pdp_run(const Job &job) {
  const uint32_t sub = job.sub, caller = job.caller;
  YMRA_SVC_REQ *q = job.q;
  YMRA_SVC_RSP *r = job.r;
  if (sub == YMRA_SVC_OPEN) return pdp_open(*q, *r, caller);
  auto *b = reinterpret_cast<PdpBinding *>(bound(caller, kPdp, q->handle));
  if (!b) return sub <= YMRA_NET_PDP_DEFAULT_CID ? YMRA_RM_OK : YMRA_RM_UNKNOWN_SUB;
  const uint8_t cid = (uint8_t)(q->value > 0xFF ? 0 : q->value);
  switch (sub) {
    case YMRA_SVC_CLOSE:
      ymra_rm_unbind_handle(caller, kPdp, YMRA_RM_BY_MODULE_SIDE, q->handle);
      pdp_destroy(b);
      r->result = 1;
      break;
    case YMRA_NET_PDP_ACTIVATE: {
      char apn[YMRA_PDP_APN_MAX + 1] = {};
      if (q->length > YMRA_PDP_APN_MAX) break;
      if (q->length && ymra_rm_copy_from_caller(caller, apn, q->buffer, q->length) != 0) break;
      r->result = ymra_pdp_activate(b->pdp, cid, apn, nullptr, nullptr, q->value2);
      break;
    }
    case YMRA_NET_PDP_DEACTIVATE: r->result = ymra_pdp_deactivate(b->pdp, cid); break;
    case YMRA_NET_PDP_STATUS: {
      uint8_t up = 0;
      r->result = ymra_pdp_status_get(b->pdp, cid, &up);
      r->value = up;
      break;
    }
    case YMRA_NET_PDP_ADDRESS: {
      uint8_t a[16] = {};
      const uint32_t n = q->value2 == 0 ? 4 : 16;
      if (q->length < n || !buffer_ok(caller, q->buffer, n)) break;
      r->result = ymra_pdp_get_addresses(b->pdp, cid, q->value2, a);
      if (r->result == 1 && ymra_rm_copy_to_caller(caller, q->buffer, a, n) != 0) r->result = 0;
      break;
    }
    case YMRA_NET_PDP_DATAVOL: {
      uint32_t tx = 0, rx = 0;
      r->result = ymra_pdp_datavol_get(b->pdp, cid, q->value2, &tx, &rx);
      r->value = tx;
      r->value2 = rx;
      break;
    }
    case YMRA_NET_PDP_DEFAULT_CID: {
      uint8_t d = 0;
      r->result = ymra_pdp_default_cid_get(b->pdp, &d);
      r->value = d;
      break;
    }
    default: r->result = 0; break;  // the sub ids without an operation
  }
  return YMRA_RM_OK;
}

// The PDP service runs on the router's support task, not on the module's
// thread: its data calls and messaging clients are the firmware's own, so
// their events reach the service (a call made on a module's thread would
// be the module's, its events routed to the module's data-call handlers).
constexpr auto pdp_dispatch = support_task_dispatch<pdp_run>;

constexpr auto pdp_release = release_binding<PdpBinding, pdp_destroy>;

// ---- sockets --------------------------------------------------------------------------

// The error of each application's last socket call (the socket layer keeps
// it per module-API task, which an application's thread is not). One entry
// per application that used a socket, gone at its teardown.
std::map<uint32_t, int32_t> &errors() {
  static auto *m = new std::map<uint32_t, int32_t>();
  return *m;
}

// Sockets are bound with their number plus one (a registry handle is never 0).
uintptr_t sock_side(int32_t s) { return (uintptr_t)s + 1; }
bool owns(uint32_t caller, uint32_t s) { return s < 0x7FFFFFFF && bound(caller, kSock, sock_side((int32_t)s)) != 0; }

// The socket layer keeps its own refusals (the send cap's "nothing fits")
// in the module-API task's word, which a module's thread has not: a failed
// send the stack has no error for was the cap's. `none` is the code of a
// failed call whose socket reads no error.
void note_error(uint32_t caller, int32_t s, int32_t none = 0) {
  int32_t code = ymra_socket_errno_translate(plix_errno(s));
  if (code == 0) code = none;
  zelt_pimutex_guard g(g_lock.get());
  errors()[caller] = code;
}

int32_t adopt(uint32_t caller, int32_t s) {
  if (s < 0) return s;
  if (!bind_new(caller, kSock, sock_side(s), sock_side(s))) {
    ymra_socket_bsd_close(s);
    return -1;
  }
  return s;
}

// The module's address record, checked for its family's length.
bool addr_in(uint32_t caller, const void *p, uint32_t len, ymra_socket_addr &a) {
  if (len != 16 && len != sizeof a) return false;
  std::memset(&a, 0, sizeof a);
  return buffer_ok(caller, p, len) && ymra_rm_copy_from_caller(caller, &a, p, len) == 0;
}

int32_t select_call(uint32_t caller, const YMRA_SVC_REQ &q) {
  YMRA_NET_SELECT sel{};
  if (q.length != sizeof sel || !buffer_ok(caller, q.buffer, sizeof sel) ||
      ymra_rm_copy_from_caller(caller, &sel, q.buffer, sizeof sel) != 0 || sel.read.count > YMRA_NET_SET_MAX ||
      sel.write.count > YMRA_NET_SET_MAX)
    return -1;
  ymra_socket_fd_set rd{}, wr{};
  plix_fd_zero(&rd);
  plix_fd_zero(&wr);
  for (uint32_t i = 0; i < sel.read.count; i++)
    if (!owns(caller, (uint32_t)sel.read.fd[i]) || plix_fd_set(sel.read.fd[i], &rd) != 0) return -1;
  for (uint32_t i = 0; i < sel.write.count; i++)
    if (!owns(caller, (uint32_t)sel.write.fd[i]) || plix_fd_set(sel.write.fd[i], &wr) != 0) return -1;
  ymra_socket_timeval tv{sel.timeout_ms / 1000, (sel.timeout_ms % 1000) * 1000};
  const int32_t n = ymra_socket_bsd_select(0, sel.read.count ? &rd : nullptr, sel.write.count ? &wr : nullptr,
                                           nullptr, sel.timeout_ms < 0 ? nullptr : &tv);
  auto keep_ready = [](YMRA_NET_FD_SET &set, ymra_socket_fd_set &ready) {
    uint32_t k = 0;
    for (uint32_t i = 0; i < set.count; i++)
      if (ymra_socket_bsd_fd_isset(set.fd[i], &ready)) set.fd[k++] = set.fd[i];
    set.count = k;
  };
  if (n >= 0) {
    keep_ready(sel.read, rd);
    keep_ready(sel.write, wr);
  }
  if (ymra_rm_copy_to_caller(caller, q.buffer, &sel, sizeof sel) != 0) return -1;
  return n;
}

// A name resolved over one context's servers (sub 21): the name comes in
// the module's buffer (up to its first NUL), the address (4 or 16 bytes,
// network order) goes back over the buffer's start. 0, or -1 with the
// name service's code in the error word.
int32_t resolve_call(uint32_t caller, const YMRA_SVC_REQ &q) {
  const int32_t family = (int32_t)q.value2;
  const uint32_t bytes = family == YMRA_NET_AF_INET6 ? 16 : 4;
  char name[YMRA_NET_NAME_MAX + 1] = {};
  int32_t err = YMRA_DNS_ERR_ARGS;
  if ((family == YMRA_NET_AF_INET || family == YMRA_NET_AF_INET6) && q.value >= 1 && q.value <= 0xFF &&
      q.length >= bytes && q.length <= YMRA_NET_NAME_MAX && buffer_ok(caller, q.buffer, q.length) &&
      ymra_rm_copy_from_caller(caller, name, q.buffer, q.length) == 0 && name[0] != 0) {
    YMRA_SOCKET_BSD_HOSTENT he{}, *res = nullptr;
    char buf[YMRA_NET_NAME_MAX + 64];
    if (ymra_socket_bsd_get_host_by_name_2_r_cid(name, family, &he, buf, sizeof buf, &res, &err, (uint8_t)q.value) ==
            0 &&
        res && he.h_addrtype == family && he.h_addr_list && he.h_addr_list[0])
      return ymra_rm_copy_to_caller(caller, q.buffer, he.h_addr_list[0], bytes) == 0 ? 0 : -1;
  }
  zelt_pimutex_guard g(g_lock.get());
  errors()[caller] = err;
  return -1;
}

int32_t sock_dispatch(uint32_t sub, void *request, void *response, uint32_t caller) {
  YMRA_SVC_REQ *q;
  YMRA_SVC_RSP *r;
  const int32_t checked = records(request, response, &q, &r);
  if (checked != YMRA_RM_OK) return checked;
  if (sub == YMRA_NET_SOCKET) {
    const int32_t s = ymra_socket_bsd_socket((int32_t)q->value, (int32_t)q->value2, 0);
    if (s < 0) note_error(caller, s);
    r->result = adopt(caller, s);
    return YMRA_RM_OK;
  }
  if (sub == YMRA_NET_ERROR) {
    zelt_pimutex_guard g(g_lock.get());
    const auto it = errors().find(caller);
    r->result = it == errors().end() ? 0 : it->second;
    return YMRA_RM_OK;
  }
  if (sub == YMRA_NET_SELECT_CALL) {
    r->result = select_call(caller, *q);
    return YMRA_RM_OK;
  }
  if (sub == YMRA_NET_RESOLVE) {
    r->result = resolve_call(caller, *q);
    return YMRA_RM_OK;
  }
  if (sub > YMRA_NET_ERROR) return YMRA_RM_UNKNOWN_SUB;
  const int32_t s = (int32_t)q->handle;
  if (!owns(caller, q->handle)) return YMRA_RM_OK;  // another's socket, or none: -1, nothing touched
  ymra_socket_addr a{};
  switch (sub) {
    case YMRA_NET_BIND:
    case YMRA_NET_CONNECT:
      if (!addr_in(caller, q->buffer, q->length, a)) break;
      r->result = sub == YMRA_NET_BIND ? ymra_socket_bsd_bind(s, &a, (int32_t)q->length)
                                       : ymra_socket_bsd_connect(s, &a, (int32_t)q->length);
      break;
    case YMRA_NET_LISTEN: r->result = ymra_socket_bsd_listen(s, (int32_t)q->value); break;
    case YMRA_NET_ACCEPT: {
      int32_t len = sizeof a;
      if (q->buffer && !buffer_ok(caller, q->buffer, std::min<uint32_t>(q->length, sizeof a))) break;
      const int32_t n = adopt(caller, ymra_socket_bsd_accept(s, &a, &len));
      if (n >= 0 && q->buffer) ymra_rm_copy_to_caller(caller, q->buffer, &a, std::min<uint32_t>(q->length, sizeof a));
      r->result = n;
      break;
    }
    case YMRA_NET_CLOSE:
      ymra_rm_unbind_handle(caller, kSock, YMRA_RM_BY_MODULE_SIDE, sock_side(s));
      r->result = ymra_socket_bsd_close(s);
      break;
    case YMRA_NET_RECV:
    case YMRA_NET_RECV_FROM: {
      const uint32_t head = sub == YMRA_NET_RECV_FROM ? YMRA_NET_ADDR_BYTES : 0;
      if (!buffer_ok(caller, q->buffer, q->length) || q->length <= head) break;
      auto *buf = static_cast<uint8_t *>(ymra_os_malloc(q->length));
      if (!buf) break;
      std::memset(buf, 0, head);
      int32_t alen = sizeof a;
      const int32_t n = head ? ymra_socket_bsd_recv_from(s, buf + head, (int32_t)(q->length - head),
                                                          (int32_t)q->value, &a, &alen)
                             : ymra_socket_bsd_recv(s, buf, (int32_t)q->length, (int32_t)q->value);
      if (head) std::memcpy(buf, &a, sizeof a);
      if (n > 0 && ymra_rm_copy_to_caller(caller, q->buffer, buf, head + (uint32_t)n) != 0) r->result = -1;
      else r->result = n;
      ymra_os_free(buf);
      break;
    }
    case YMRA_NET_SEND:
    case YMRA_NET_SEND_TO: {
      const uint32_t head = sub == YMRA_NET_SEND_TO ? YMRA_NET_ADDR_BYTES : 0;
      if (!buffer_ok(caller, q->buffer, q->length) || q->length <= head) break;
      auto *buf = static_cast<uint8_t *>(ymra_os_malloc(q->length));
      if (!buf) break;
      if (ymra_rm_copy_from_caller(caller, buf, q->buffer, q->length) == 0) {
        if (head) {
          std::memcpy(&a, buf, sizeof a);
          r->result = ymra_socket_bsd_send_to(s, buf + head, (int32_t)(q->length - head), 0, &a, a.len);
        } else {
          r->result = ymra_socket_bsd_send(s, buf, (int32_t)q->length, (int32_t)q->value);
        }
      }
      ymra_os_free(buf);
      break;
    }
    case YMRA_NET_IOCTL: {
      const uint32_t on = q->value2 ? 1 : 0;
      r->result = ymra_socket_bsd_ioctl(s, (int32_t)q->value, &on);
      break;
    }
    default: return YMRA_RM_UNKNOWN_SUB;
  }
  if (r->result < 0 && sub != YMRA_NET_CLOSE) {
    // A non-blocking connect whose handshake ended since the call returned
    // reads no error any more (the connection cleared it): it was in
    // progress when the call answered.
    const int32_t none = sub == YMRA_NET_SEND || sub == YMRA_NET_SEND_TO ? YMRA_SOCKET_ERR_NOSPACE
                         : sub == YMRA_NET_CONNECT                          ? YMRA_SOCKET_ERR_INPROGRESS
                                                                            : 0;
    note_error(caller, s, none);
  }
  return YMRA_RM_OK;
}

int32_t sock_release(uint32_t, uintptr_t internal, uintptr_t, uintptr_t) {
  ymra_socket_bsd_close((int32_t)(internal - 1));
  return 0;
}

uint32_t sock_teardown(uint32_t caller) {
  zelt_pimutex_guard g(g_lock.get());
  return errors().erase(caller) ? 1 : 0;
}


// ---- secure sockets ---------------------------------------------------------------------

// One object of module 6: its kind and the service's handle. Certificate
// items need no binding: the service keeps each with its owner, which it
// takes from the calling thread, so these calls run on the module's own
// thread, as do the connections' blocking handshakes and reads.
enum class SslKind : uint8_t { kConfig, kContext, kConnection };
struct SslBinding {
  SslKind kind;
  void *object;
  uintptr_t side;
  int32_t socket;  // a connection's, which the application owns and closes
};
uintptr_t g_next_ssl = 0x53530001;  // "SS" and a count

void ssl_delete(SslKind kind, void *object) {
  switch (kind) {
    case SslKind::kConfig: ymra_ssl_delete_config(static_cast<ymra_ssl_config_handle>(object)); break;
    case SslKind::kContext: ymra_ssl_delete_ctxt(static_cast<ymra_ssl_ctxt_handle>(object)); break;
    case SslKind::kConnection: ymra_ssl_shutdown(static_cast<ymra_ssl_conn_handle>(object)); break;
  }
}

void ssl_free(SslBinding *b) {
  ssl_delete(b->kind, b->object);
  ymra_os_free(b);
}

// A new binding for `object` (freed when it cannot be bound); its handle
// or 0.
uintptr_t ssl_adopt(uint32_t caller, SslKind kind, void *object, int32_t socket = -1) {
  auto *b = static_cast<SslBinding *>(ymra_os_calloc(sizeof(SslBinding)));
  if (!b) {
    ssl_delete(kind, object);
    return 0;
  }
  *b = SslBinding{kind, object, 0, socket};
  {
    zelt_pimutex_guard g(g_lock.get());
    b->side = g_next_ssl++;
  }
  if (!bind_new(caller, kSsl, reinterpret_cast<uintptr_t>(b), b->side)) {
    ssl_free(b);
    return 0;
  }
  return b->side;
}

template <typename T>
T ssl_object(uint32_t caller, uintptr_t side, SslKind kind) {
  const auto *b = reinterpret_cast<const SslBinding *>(bound(caller, kSsl, side));
  return b && b->kind == kind ? static_cast<T>(b->object) : nullptr;
}

// A text the module hands (not counting its terminator): at most `max`
// bytes, terminated here.
bool ssl_text(uint32_t caller, const YMRA_SVC_REQ &q, char *out, uint32_t max) {
  if (q.length == 0 || q.length > max || !buffer_ok(caller, q.buffer, q.length) ||
      ymra_rm_copy_from_caller(caller, out, q.buffer, q.length) != 0)
    return false;
  out[q.length] = 0;
  return std::strlen(out) > 0;
}

// Store: [40-byte name][data]; the data is one CA certificate, a client's
// {u32 certificate length, certificate, key} or a PSK text.
int32_t ssl_store(uint32_t caller, const YMRA_SVC_REQ &q) {
  constexpr uint32_t kName = YMRA_SSL_CERT_NAME_MAX;
  if (q.length <= kName || !buffer_ok(caller, q.buffer, q.length)) return YMRA_SSL_ERR_ARG;
  auto *rec = static_cast<uint8_t *>(ymra_os_malloc(q.length + 1));
  if (!rec) return YMRA_SSL_ERR_NOMEM;
  int32_t rc = YMRA_SSL_ERR_ARG;
  if (ymra_rm_copy_from_caller(caller, rec, q.buffer, q.length) == 0) {
    char name[kName + 1] = {};
    std::memcpy(name, rec, kName);
    const uint8_t *data = rec + kName;
    const uint32_t len = q.length - kName;
    rec[q.length] = 0;
    YMRA_SSL_CERT_DATA d{};
    YMRA_SSL_CA_ENTRY ca{data, len};
    uint32_t cert_len = 0;
    bool ok = name[0] != 0;
    switch (q.value) {
      case YMRA_SSL_CERT_CA:
        d.ca.count = 1;
        d.ca.entries[0] = &ca;
        break;
      case YMRA_SSL_CERT_CLIENT:
        if (len < 4) ok = false;
        else std::memcpy(&cert_len, data, 4);
        if (!ok || cert_len == 0 || cert_len >= len - 4) {
          ok = false;
          break;
        }
        d.client = {data + 4, cert_len, data + 4 + cert_len, len - 4 - cert_len};
        break;
      case YMRA_SSL_CERT_PSK: d.psk = {len, reinterpret_cast<const char *>(data)}; break;
      default: ok = false; break;
    }
    if (ok) rc = ymra_ssl_cert_store((uint8_t)q.value, d, name);
  }
  ymra_os_free(rec);
  return rc;
}

int32_t ssl_dispatch(uint32_t sub, void *request, void *response, uint32_t caller) {
  YMRA_SVC_REQ *q;
  YMRA_SVC_RSP *r;
  const int32_t checked = records(request, response, &q, &r);
  if (checked != YMRA_RM_OK) return checked;
  char text[YMRA_SSL_CERT_NAME_MAX + 1];
  switch (sub) {
    case YMRA_NET_SSL_NEW_CONFIG: {
      uint8_t ciphers[YMRA_NET_SSL_CIPHERS_MAX];
      if (q->length == 0 || q->length > sizeof ciphers || !buffer_ok(caller, q->buffer, q->length) ||
          ymra_rm_copy_from_caller(caller, ciphers, q->buffer, q->length) != 0) {
        r->result = YMRA_SSL_ERR_ARG;
        break;
      }
      int32_t rc = YMRA_SSL_ERR_FAILURE;
      ymra_ssl_config_handle c = ymra_ssl_create_config(q->value, (uint8_t)q->value2, ciphers, (uint8_t)q->length, &rc);
      if (!c) {
        r->result = rc;
        break;
      }
      r->value = (uint32_t)ssl_adopt(caller, SslKind::kConfig, c);
      r->result = r->value ? YMRA_SSL_OK : YMRA_SSL_ERR_NOMEM;
      break;
    }
    case YMRA_NET_SSL_NEW_CONTEXT: {
      ymra_ssl_ctxt_handle c = ymra_ssl_create_ctxt();
      r->value = c ? (uint32_t)ssl_adopt(caller, SslKind::kContext, c) : 0;
      r->result = r->value ? YMRA_SSL_OK : YMRA_SSL_ERR_NOMEM;
      break;
    }
    case YMRA_SVC_CLOSE: {
      auto *b = reinterpret_cast<SslBinding *>(bound(caller, kSsl, q->handle));
      if (!b) break;
      ymra_rm_unbind_handle(caller, kSsl, YMRA_RM_BY_MODULE_SIDE, q->handle);
      ssl_free(b);
      r->result = YMRA_SSL_OK;
      break;
    }
    case YMRA_NET_SSL_OPTION: {
      auto c = ssl_object<ymra_ssl_config_handle>(caller, q->handle, SslKind::kConfig);
      // Texts, an address record or a word; zeroed beyond what came.
      alignas(8) char v[256] = {};
      if (!c || q->length == 0 || q->length >= sizeof v || !buffer_ok(caller, q->buffer, q->length) ||
          ymra_rm_copy_from_caller(caller, v, q->buffer, q->length) != 0)
        break;
      r->result = ymra_ssl_config(c, q->value, v);
      break;
    }
    case YMRA_NET_SSL_STORE: r->result = ssl_store(caller, *q); break;
    case YMRA_NET_SSL_LOAD: {
      auto c = ssl_object<ymra_ssl_ctxt_handle>(caller, q->handle, SslKind::kContext);
      if (c && ssl_text(caller, *q, text, YMRA_SSL_CERT_NAME_MAX))
        r->result = ymra_ssl_cert_load(c, (uint8_t)q->value, text);
      break;
    }
    case YMRA_NET_SSL_DELETE:
      if (ssl_text(caller, *q, text, YMRA_SSL_CERT_NAME_MAX)) r->result = ymra_ssl_cert_delete((uint8_t)q->value, text);
      break;
    case YMRA_NET_SSL_SECURE_SOCKET: {
      auto config = ssl_object<ymra_ssl_config_handle>(caller, q->handle, SslKind::kConfig);
      auto ctxt = ssl_object<ymra_ssl_ctxt_handle>(caller, q->value, SslKind::kContext);
      // The socket is one the application opened itself (module 5).
      if (!config || !ctxt || !owns(caller, q->value2)) break;
      int32_t rc = YMRA_SSL_ERR_FAILURE;
      ymra_ssl_conn_handle conn = ymra_ssl_secure_socket(config, ctxt, (int32_t)q->value2, &rc);
      if (!conn) {
        r->result = rc;
        break;
      }
      r->value = (uint32_t)ssl_adopt(caller, SslKind::kConnection, conn, (int32_t)q->value2);
      r->result = r->value ? YMRA_SSL_OK : YMRA_SSL_ERR_NOMEM;
      break;
    }
    case YMRA_NET_SSL_CONNECT:
    case YMRA_NET_SSL_PENDING: {
      const auto *b = reinterpret_cast<const SslBinding *>(bound(caller, kSsl, q->handle));
      if (!b || b->kind != SslKind::kConnection) break;
      auto c = static_cast<ymra_ssl_conn_handle>(b->object);
      r->result = sub == YMRA_NET_SSL_CONNECT ? ymra_ssl_connect(c) : ymra_ssl_get_pending_bytes(b->socket, c);
      break;
    }
    case YMRA_NET_SSL_READ:
    case YMRA_NET_SSL_WRITE: {
      auto c = ssl_object<ymra_ssl_conn_handle>(caller, q->handle, SslKind::kConnection);
      if (!c || !buffer_ok(caller, q->buffer, q->length)) break;
      auto *buf = static_cast<uint8_t *>(ymra_os_malloc(q->length));
      if (!buf) break;
      if (sub == YMRA_NET_SSL_WRITE) {
        if (ymra_rm_copy_from_caller(caller, buf, q->buffer, q->length) == 0)
          r->result = ymra_ssl_write(c, buf, (int32_t)q->length);
      } else {
        const int32_t n = ymra_ssl_read(c, buf, (int32_t)q->length);
        r->result = n > 0 && ymra_rm_copy_to_caller(caller, q->buffer, buf, (uint32_t)n) != 0 ? -1 : n;
      }
      ymra_os_free(buf);
      break;
    }
    default: return YMRA_RM_UNKNOWN_SUB;
  }
  return YMRA_RM_OK;
}

int32_t ssl_release(uint32_t, uintptr_t internal, uintptr_t, uintptr_t) {
  ssl_free(reinterpret_cast<SslBinding *>(internal));
  return 0;
}

// ---- network service -------------------------------------------------------------------

// A module's network handle. The service's records hold firmware pointers
// and are replaced by the next answer, so each event's record is kept here
// flattened (below) for the module to read with YMRA_NET_NW_READ.
struct NwBinding : HandleBinding {
  ymra_net_handle net;
  std::vector<uint8_t> records[YMRA_NET_MODE_PREFERENCE_IND + 1];  // under g_lock
};
uintptr_t g_next_nw = 0x4E570001;  // "NW" and a count

// A record as the module reads it: pointer words zeroed, each record
// followed by the bytes its detail pointer named; a list is its head, then
// its items in order.
std::vector<uint8_t> flatten(uint32_t event, const void *rec, uint32_t size) {
  std::vector<uint8_t> out;
  auto put = [&out](const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    out.insert(out.end(), b, b + n);
  };
  if (event == YMRA_NET_GET_SIGNAL_INFO_RESP) {
    YMRA_NET_SIGNAL_INFO s;
    std::memcpy(&s, rec, sizeof s);
    const void *detail = s.detail;
    s.detail = nullptr;
    put(&s, sizeof s);
    if (detail) put(detail, s.detail_size);
  } else if (event == YMRA_NET_GET_CURRENT_CELL_LIST_RESP || event == YMRA_NET_GET_AVAILABLE_NW_LIST_RESP) {
    YMRA_NET_LIST_HEAD h;
    std::memcpy(&h, rec, sizeof h);
    const void *node = h.first;
    h.first = nullptr;
    put(&h, sizeof h);
    for (uint32_t i = 0; node && i < h.count; i++) {
      if (event == YMRA_NET_GET_AVAILABLE_NW_LIST_RESP) {
        YMRA_NET_NETWORK_ITEM it;
        std::memcpy(&it, node, sizeof it);
        node = it.next;
        it.next = nullptr;
        put(&it, sizeof it);
      } else {
        YMRA_NET_CELL_ITEM it;
        std::memcpy(&it, node, sizeof it);
        node = it.next;
        const void *detail = it.detail;
        it.detail = nullptr;
        it.next = nullptr;
        put(&it, sizeof it);
        if (detail) put(detail, it.detail_size);
      }
    }
  } else {
    put(rec, size);
  }
  return out;
}

// In the service's delivery context: the record is kept, the module told
// {handle, event, bytes to read, user word}.
void on_nw_event(ymra_net_handle, uint32_t event, uint32_t size, void *data, void *user) {
  auto *b = static_cast<NwBinding *>(user);
  std::vector<uint8_t> flat;
  if (data && event <= YMRA_NET_MODE_PREFERENCE_IND) flat = flatten(event, data, size);
  const uintptr_t bytes = flat.size();
  {
    zelt_pimutex_guard g(g_lock.get());
    if (!b->live) return;
    if (event <= YMRA_NET_MODE_PREFERENCE_IND) b->records[event].swap(flat);
  }
  deliver_event(b, event, bytes);
}

// A handle with requests in flight cannot go: its indications are switched
// off and the release is tried until the answers are in (the service
// answers within 5 s).
void nw_destroy(NwBinding *b) {
  {
    zelt_pimutex_guard g(g_lock.get());
    b->live = false;
  }
  auto run = [b] {
    ymra_net_enable_ind(b->net, YMRA_NET_REG_STATUS_IND, 0);
    ymra_net_enable_ind(b->net, YMRA_NET_MODE_PREFERENCE_IND, 0);
    for (int i = 0; i < 100; i++) {
      if (ymra_net_deinit(b->net) == 1) return 1;
      zelt_sleep(100);
    }
    return 0;
  };
  if (on_support_task(run) == 1) {
    b->~NwBinding();
    ymra_os_free(b);
  }
  // else the service still holds the handle with b as its user word: the
  // binding stays, dead, rather than be freed under a late answer.
}

int32_t nw_open(const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  return open_binding<NwBinding>(
      q, r, caller, kNw, &g_next_nw,
      [](NwBinding *b) { return ymra_net_init(&b->net, on_nw_event, b) == 1 && b->net != nullptr; }, nw_destroy);
}

int32_t nw_query(ymra_net_handle h, uint32_t event, uint32_t rat) {
  switch (event) {
    case YMRA_NET_GET_SIGNAL_INFO_RESP: return ymra_net_get_signal_info(h);
    case YMRA_NET_GET_BER_RESP: return ymra_net_get_ber(h);
    case YMRA_NET_GET_CURRENT_OPERATOR_INFO_RESP: return ymra_net_get_current_operator_info(h);
    case YMRA_NET_GET_CURRENT_CELL_LIST_RESP: return ymra_net_get_current_cell_list(h);
    case YMRA_NET_GET_AVAILABLE_NW_LIST_RESP: return ymra_net_get_available_nw_list(h);
    case YMRA_NET_GET_REG_STATUS_INFO_RESP: return ymra_net_get_reg_status_info(h);
    case YMRA_NET_GET_EDRX_INFO_RESP: return ymra_net_get_edrx_info(h, (uint8_t)rat);
    case YMRA_NET_GET_MODE_PREFERENCE_RESP: return ymra_net_get_mode_preference(h);
    default: return -1;
  }
}

int32_t nw_run(const Job &job) {
  const uint32_t sub = job.sub, caller = job.caller;
  YMRA_SVC_REQ *q = job.q;
  YMRA_SVC_RSP *r = job.r;
  if (sub == YMRA_SVC_OPEN) return nw_open(*q, *r, caller);
  auto *b = reinterpret_cast<NwBinding *>(bound(caller, kNw, q->handle));
  if (!b) return sub <= YMRA_NET_NW_READ ? YMRA_RM_OK : YMRA_RM_UNKNOWN_SUB;
  switch (sub) {
    case YMRA_SVC_CLOSE:
      ymra_rm_unbind_handle(caller, kNw, YMRA_RM_BY_MODULE_SIDE, q->handle);
      nw_destroy(b);
      r->result = 1;
      break;
    case YMRA_NET_NW_ENABLE_IND: r->result = ymra_net_enable_ind(b->net, q->value, q->value2 ? 1 : 0); break;
    case YMRA_NET_NW_QUERY: r->result = nw_query(b->net, q->value, q->value2); break;
    case YMRA_NET_NW_SET_EDRX:
      r->result = ymra_net_set_edrx_info(b->net, (uint8_t)q->value, (uint8_t)q->value2, (uint8_t)(q->value2 >> 8));
      break;
    case YMRA_NET_NW_SET_MODE: {
      const YMRA_NET_MODE_PREFERENCE pref{0, (uint8_t)q->value, (uint8_t)q->value2};
      r->result = ymra_net_set_mode_preference(b->net, &pref);
      break;
    }
    case YMRA_NET_NW_READ: {
      if (q->value > YMRA_NET_MODE_PREFERENCE_IND || !buffer_ok(caller, q->buffer, q->length)) break;
      std::vector<uint8_t> rec;
      {
        zelt_pimutex_guard g(g_lock.get());
        rec = b->records[q->value];
      }
      if (rec.empty()) break;
      const uint32_t n = std::min<uint32_t>(q->length, (uint32_t)rec.size());
      if (ymra_rm_copy_to_caller(caller, q->buffer, rec.data(), n) != 0) break;
      r->result = (int32_t)n;
      r->value = (uint32_t)rec.size();
      break;
    }
    default: break;
  }
  return YMRA_RM_OK;
}

// Network handles are made, used and released on the router's support
// task, like PDP handles: the shared messaging client is the firmware's.
constexpr auto nw_dispatch = support_task_dispatch<nw_run>;

constexpr auto nw_release = release_binding<NwBinding, nw_destroy>;

// ---- raw IP ----------------------------------------------------------------------------

struct RawBinding : HandleBinding {
  ymra_ipraw_handle raw;
};
uintptr_t g_next_raw = 0x52570001;  // "RW" and a count

void on_raw_event(ymra_ipraw_handle, uint32_t event, uint16_t waiting, void *user) {
  deliver_event(static_cast<RawBinding *>(user), event, waiting);
}

void raw_destroy(RawBinding *b) {
  {
    zelt_pimutex_guard g(g_lock.get());
    b->live = false;
  }
  auto run = [b] { return ymra_ipraw_deinit(b->raw); };
  on_support_task(run);
  ymra_os_free(b);
}

int32_t raw_dispatch(uint32_t sub, void *request, void *response, uint32_t caller) {
  YMRA_SVC_REQ *q;
  YMRA_SVC_RSP *r;
  const int32_t checked = records(request, response, &q, &r);
  if (checked != YMRA_RM_OK) return checked;
  if (sub == YMRA_SVC_OPEN) {
    auto init = [](RawBinding *b) {
      auto run = [b] { return ymra_ipraw_init(&b->raw, on_raw_event, b); };
      return on_support_task(run) == 1;
    };
    return open_binding<RawBinding>(*q, *r, caller, kRaw, &g_next_raw, init, raw_destroy);
  }
  if (sub > YMRA_NET_RAW_RECV) return YMRA_RM_UNKNOWN_SUB;
  auto *b = reinterpret_cast<RawBinding *>(bound(caller, kRaw, q->handle));
  if (!b) return YMRA_RM_OK;  // another's handle, or none: nothing touched
  switch (sub) {
    case YMRA_SVC_CLOSE:
      ymra_rm_unbind_handle(caller, kRaw, YMRA_RM_BY_MODULE_SIDE, q->handle);
      raw_destroy(b);
      r->result = 1;
      break;
    case YMRA_NET_RAW_CONNECT:
      r->result = ymra_ipraw_open(b->raw, (uint8_t)(q->value & 0xFF), (uint16_t)(q->value >> 16),
                                  (uint8_t)(q->value2 > 0xFF ? 0 : q->value2));
      break;
    case YMRA_NET_RAW_SEND:
    case YMRA_NET_RAW_RECV: {
      if (!buffer_ok(caller, q->buffer, q->length)) break;
      auto *buf = static_cast<uint8_t *>(ymra_os_malloc(q->length));
      if (!buf) break;
      if (sub == YMRA_NET_RAW_SEND) {
        if (ymra_rm_copy_from_caller(caller, buf, q->buffer, q->length) == 0)
          r->result = ymra_ipraw_send(b->raw, buf, (int32_t)q->length);
      } else {
        const int32_t n = ymra_ipraw_recv(b->raw, buf, (int32_t)q->length);
        r->result = n > 0 && ymra_rm_copy_to_caller(caller, q->buffer, buf, (uint32_t)n) != 0 ? -1 : n;
      }
      ymra_os_free(buf);
      break;
    }
    default: break;
  }
  return YMRA_RM_OK;
}

constexpr auto raw_release = release_binding<RawBinding, raw_destroy>;

}  // namespace

extern "C" void *ymra_net_ssl_object(uint32_t caller, uintptr_t side, uint32_t kind) {
  if (kind == YMRA_NET_SSL_KIND_CONTEXT) return ssl_object<void *>(caller, side, SslKind::kContext);
  if (kind == YMRA_NET_SSL_KIND_CONFIG) return ssl_object<void *>(caller, side, SslKind::kConfig);
  return nullptr;
}

extern "C" int32_t ymra_net_api_register(void) {
  if (ymra_rm_register_dispatcher(kRaw, raw_dispatch) != 0 || ymra_rm_register_release(kRaw, raw_release) != 0)
    return -1;
  if (ymra_rm_register_dispatcher(kPdp, pdp_dispatch) != 0 || ymra_rm_register_release(kPdp, pdp_release) != 0)
    return -1;
  if (ymra_rm_register_dispatcher(kSsl, ssl_dispatch) != 0 || ymra_rm_register_release(kSsl, ssl_release) != 0)
    return -1;
  if (ymra_rm_register_dispatcher(kNw, nw_dispatch) != 0 || ymra_rm_register_release(kNw, nw_release) != 0)
    return -1;
  if (ymra_rm_register_dispatcher(kSock, sock_dispatch) != 0 || ymra_rm_register_release(kSock, sock_release) != 0 ||
      ymra_rm_register_teardown(kSock, sock_teardown) != 0)
    return -1;
  return 0;
}
