// Router modules 4 (PDP contexts), 5 (sockets) and 13 (raw IP) for application modules
// (sdk/include/ymra_net_api.h).
//
// Every object a module opens is a pair in the router's registry owned by
// that module: a PDP handle, a socket, a raw-IP handle. A request naming one the caller does
// not hold is refused before anything runs, so a module can neither close
// nor read another's socket; the teardown of a stopping module releases
// what it left open. Buffers cross only through the router's checked
// copies, at most YMRA_SVC_BUFFER_MAX bytes. PDP events go to the module's
// handler on its callback thread through the router, never from the data
// service's task directly.
//
// Lock order: g_lock (the bindings' fields and the error words) is a leaf;
// it is never held across a socket, PDP or router call.
#include <cstring>
#include <map>
#include <type_traits>

#include "plix_socket.h"
#include "ymra_net_dispatch.h"
#include "ymra_ipraw.h"
#include "ymra_os.h"
#include "ymra_pdp.h"
#include "ymra_rm.h"
#include "ymra_socket.h"
#include "ymra_svc_api.h"
#include "zelt.h"

#define YMRA_FIRMWARE_SIDE 1
#include "ymra_net_api.h"

static_assert(sizeof(YMRA_NET_ADDR) == sizeof(ymra_socket_addr) && YMRA_NET_ADDR_BYTES == sizeof(ymra_socket_addr),
              "the module's address record is the socket layer's");

namespace {

constexpr uint32_t kPdp = YMRA_NET_PDP_MODULE_ID, kSock = YMRA_NET_SOCKET_MODULE_ID, kRaw = YMRA_NET_RAW_MODULE_ID;
constexpr uint32_t kSideToInternal = 2;

zelt_lazy_pimutex g_lock;
uintptr_t g_next_pdp = 0x50440001;  // "PD" and a count

// One binding: the registry's pair for an object, made and refused in one
// place. 1 bound, 0 not.
bool bind_new(uint32_t caller, uint32_t module, uintptr_t internal, uintptr_t side) {
  return ymra_rm_bind_handle(caller, module, internal, side) == 1;
}
uintptr_t bound(uint32_t caller, uint32_t module, uintptr_t side) {
  return side ? ymra_rm_get_handle(caller, module, kSideToInternal, side, nullptr) : 0;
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

bool buffer_ok(uint32_t caller, const void *p, uint32_t len) {
  return p != nullptr && len > 0 && len <= YMRA_SVC_BUFFER_MAX && ymra_rm_caller_owns(caller, p, len);
}

// ---- PDP ----------------------------------------------------------------------------

struct PdpBinding {
  ymra_pdp_handle pdp;
  uintptr_t side;
  uintptr_t handler;  // in the application's code
  uintptr_t user;
  rtos_module_instance *app;
  bool live;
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
  const auto handler = reinterpret_cast<uintptr_t>(q.buffer);
  if (!handler || !ymra_rm_caller_code(caller, handler)) return YMRA_RM_OK;
  auto *b = static_cast<PdpBinding *>(ymra_os_calloc(sizeof(PdpBinding)));
  if (!b) return YMRA_RM_OK;
  *b = PdpBinding{nullptr, 0, handler, q.value, ymra_rm_caller_instance(caller), true};
  {
    zelt_pimutex_guard g(g_lock.get());
    b->side = g_next_pdp++;
  }
  if (ymra_pdp_init(&b->pdp, on_pdp_event, b) != 1) {
    ymra_os_free(b);
    return YMRA_RM_OK;
  }
  if (!bind_new(caller, kPdp, reinterpret_cast<uintptr_t>(b), b->side)) {
    pdp_destroy(b);
    return YMRA_RM_OK;
  }
  r.result = 1;
  r.value = (uint32_t)b->side;
  return YMRA_RM_OK;
}

struct PdpJob {
  uint32_t sub;
  YMRA_SVC_REQ *q;
  YMRA_SVC_RSP *r;
  uint32_t caller;
};

int32_t pdp_run(const PdpJob &job) {
  const uint32_t sub = job.sub, caller = job.caller;
  YMRA_SVC_REQ *q = job.q;
  YMRA_SVC_RSP *r = job.r;
  r->result = -1;
  r->value = r->value2 = 0;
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
int32_t pdp_dispatch(uint32_t sub, void *request, void *response, uint32_t caller) {
  const int32_t checked = ymra_rm_check_records(request, sizeof(YMRA_SVC_REQ), response, sizeof(YMRA_SVC_RSP));
  if (checked != YMRA_RM_OK) return checked;
  const PdpJob job{sub, static_cast<YMRA_SVC_REQ *>(request), static_cast<YMRA_SVC_RSP *>(response), caller};
  job.r->result = -1;
  auto run = [&job] { return pdp_run(job); };
  const int32_t rc = on_support_task(run);
  return rc < 0 ? YMRA_RM_OK : rc;
}

int32_t pdp_release(uint32_t, uintptr_t internal, uintptr_t, uintptr_t) {
  pdp_destroy(reinterpret_cast<PdpBinding *>(internal));
  return 0;
}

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
// send the stack has no error for was the cap's.
void note_error(uint32_t caller, int32_t s, bool send = false) {
  int32_t code = ymra_socket_errno_translate(plix_errno(s));
  if (send && code == 0) code = YMRA_SOCKET_ERR_NOSPACE;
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

int32_t sock_dispatch(uint32_t sub, void *request, void *response, uint32_t caller) {
  const int32_t checked = ymra_rm_check_records(request, sizeof(YMRA_SVC_REQ), response, sizeof(YMRA_SVC_RSP));
  if (checked != YMRA_RM_OK) return checked;
  auto *q = static_cast<YMRA_SVC_REQ *>(request);
  auto *r = static_cast<YMRA_SVC_RSP *>(response);
  r->result = -1;
  r->value = r->value2 = 0;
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
  if (r->result < 0 && sub != YMRA_NET_CLOSE) note_error(caller, s, sub == YMRA_NET_SEND || sub == YMRA_NET_SEND_TO);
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

// ---- raw IP ----------------------------------------------------------------------------

struct RawBinding {
  ymra_ipraw_handle raw;
  uintptr_t side;
  uintptr_t handler;  // in the application's code
  uintptr_t user;
  rtos_module_instance *app;
  bool live;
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
  const int32_t checked = ymra_rm_check_records(request, sizeof(YMRA_SVC_REQ), response, sizeof(YMRA_SVC_RSP));
  if (checked != YMRA_RM_OK) return checked;
  auto *q = static_cast<YMRA_SVC_REQ *>(request);
  auto *r = static_cast<YMRA_SVC_RSP *>(response);
  r->result = -1;
  r->value = r->value2 = 0;
  if (sub == YMRA_SVC_OPEN) {
    const auto handler = reinterpret_cast<uintptr_t>(q->buffer);
    if (!handler || !ymra_rm_caller_code(caller, handler)) return YMRA_RM_OK;
    auto *b = static_cast<RawBinding *>(ymra_os_calloc(sizeof(RawBinding)));
    if (!b) return YMRA_RM_OK;
    *b = RawBinding{nullptr, 0, handler, q->value, ymra_rm_caller_instance(caller), true};
    {
      zelt_pimutex_guard g(g_lock.get());
      b->side = g_next_raw++;
    }
    auto init = [b] { return ymra_ipraw_init(&b->raw, on_raw_event, b); };
    if (on_support_task(init) != 1) {
      ymra_os_free(b);
      return YMRA_RM_OK;
    }
    if (!bind_new(caller, kRaw, reinterpret_cast<uintptr_t>(b), b->side)) {
      raw_destroy(b);
      return YMRA_RM_OK;
    }
    r->result = 1;
    r->value = (uint32_t)b->side;
    return YMRA_RM_OK;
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

int32_t raw_release(uint32_t, uintptr_t internal, uintptr_t, uintptr_t) {
  raw_destroy(reinterpret_cast<RawBinding *>(internal));
  return 0;
}

}  // namespace

extern "C" int32_t ymra_net_api_register(void) {
  if (ymra_rm_register_dispatcher(kRaw, raw_dispatch) != 0 || ymra_rm_register_release(kRaw, raw_release) != 0)
    return -1;
  if (ymra_rm_register_dispatcher(kPdp, pdp_dispatch) != 0 || ymra_rm_register_release(kPdp, pdp_release) != 0)
    return -1;
  if (ymra_rm_register_dispatcher(kSock, sock_dispatch) != 0 || ymra_rm_register_release(kSock, sock_release) != 0 ||
      ymra_rm_register_teardown(kSock, sock_teardown) != 0)
    return -1;
  return 0;
}
