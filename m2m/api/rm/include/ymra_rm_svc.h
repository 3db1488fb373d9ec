// What every router module on the service records (YMRA_SVC_REQ and
// YMRA_SVC_RSP of ymra_svc_api.h) does around a request: the records
// checked and the response cleared before anything runs, the module's
// handles bound, looked up and released through the router's registry,
// and the walk from a request to its row in the module's table (Table).
// Header-only: the modules that use it have the SDK's records in view.
//
// A module-side handle names a firmware object of one router module for
// one calling application; the registry pairs the two, so a handle of
// another application, or of another module, finds nothing.
#ifndef YMRA_RM_SVC_H
#define YMRA_RM_SVC_H

#include <cstring>
#include <span>

#include "memheap.h"
#include "ymra_os.h"
#include "ymra_rm.h"
#include "ymra_svc_api.h"
#include "zelt.h"

namespace ymra_rm_svc {

// Registry look-ups from the module-side handle.
constexpr uint32_t kModuleSideToInternal = 2;

// The records checked; *q and *r set, the response's result `initial` and
// its values 0. YMRA_RM_OK, or the check's code for the router.
inline int32_t records(void *request, void *response, int32_t initial, YMRA_SVC_REQ **q, YMRA_SVC_RSP **r) {
  const int32_t checked = ymra_rm_check_records(request, sizeof(YMRA_SVC_REQ), response, sizeof(YMRA_SVC_RSP));
  if (checked != YMRA_RM_OK) return checked;
  *q = static_cast<YMRA_SVC_REQ *>(request);
  *r = static_cast<YMRA_SVC_RSP *>(response);
  (*r)->result = initial;
  (*r)->value = (*r)->value2 = 0;
  return YMRA_RM_OK;
}

// The firmware object behind the caller's handle of `module`, or null
// when the caller holds no such handle (0 never names one).
template <class T>
T *bound(uint32_t caller, uint32_t module, uintptr_t side) {
  return side ? reinterpret_cast<T *>(ymra_rm_get_handle(caller, module, kModuleSideToInternal, side, nullptr))
              : nullptr;
}

// Module-side handles of one router module: a tag and a count, each
// handed out once.
class Handles {
 public:
  explicit Handles(uintptr_t first) : next_(first) {}
  uintptr_t next() {
    zelt_pimutex_guard g(lock_.get());
    return next_++;
  }

 private:
  zelt_lazy_pimutex lock_;
  uintptr_t next_;
};

// Binds `internal` for the caller under `side`: true with the response's
// result `opened` (the module's success, 1 or 0) and its value the
// handle; false when the registry refused it (the caller then takes back
// what it made).
inline bool bind(uint32_t caller, uint32_t module, uintptr_t internal, uintptr_t side, YMRA_SVC_RSP &r,
                 int32_t opened = 1) {
  if (!ymra_rm_bind_handle(caller, module, internal, side)) return false;
  r.result = opened;
  r.value = static_cast<uint32_t>(side);
  return true;
}
template <class T>
bool bind(uint32_t caller, uint32_t module, T *internal, uintptr_t side, YMRA_SVC_RSP &r, int32_t opened = 1) {
  return bind(caller, module, reinterpret_cast<uintptr_t>(internal), side, r, opened);
}

// The open request of a module whose bindings send events to a handler
// the calling module names (the request's buffer; its value is the
// module's user word). B holds side, handler, user, app and caller. The
// handler must be the caller's code (`need_handler`: a missing one is
// refused too; result -1); the binding is made zero-filled, `init` (1 on
// success) makes its firmware object, and it is bound under the next of
// `handles`; on a failure `destroy` takes it back and the result is
// init's, or 0 when the registry refused it.
template <class B>
void open_binding(uint32_t caller, uint32_t module, Handles &handles, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r,
                  bool need_handler, int (*init)(B *), void (*destroy)(B *)) {
  const auto handler = reinterpret_cast<uintptr_t>(q.buffer);
  if ((need_handler || handler) && (!handler || !ymra_rm_caller_code(caller, handler))) {
    r.result = -1;
    return;
  }
  auto *b = static_cast<B *>(zelt_calloc(1, sizeof(B)));
  if (!b) return;
  b->side = handles.next();
  b->handler = handler;
  b->user = q.value;
  b->app = ymra_rm_caller_instance(caller);
  b->caller = caller;
  const int rc = init(b);
  if (rc != 1 || !bind(caller, module, b, b->side, r)) {
    destroy(b);
    r.result = rc == 1 ? 0 : rc;
  }
}

// The callback record of an event to a binding's handler (B as for
// open_binding): {side, event, record size, user word, where the record
// lies in the module's memory}, run by the binding's application.
template <class B>
void fill_event(ymra_rm_event &ev, const B *b, uint32_t event, uint32_t size, const void *record) {
  ev.words[0] = b->side;
  ev.words[1] = event;
  ev.words[2] = size;
  ev.words[3] = b->user;
  ev.words[4] = reinterpret_cast<uintptr_t>(record);
  ev.handler = b->handler;
  ev.instance = b->app;
}

// The router's release of a binding a stopping application left: Destroy
// takes the firmware object back; the release itself always succeeds.
template <class T, auto Destroy>
int32_t release(uint32_t, uintptr_t internal, uintptr_t, uintptr_t) {
  Destroy(reinterpret_cast<T *>(internal));
  return 0;
}

// A request of a router module on a handle the calling module holds.
template <class B>
struct Request {
  uint32_t sub;
  void (*serve)(B &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller);
};

// A router module whose requests are a table, and the walk every request
// takes: the records checked and the response cleared to `initial`; the
// sub `open_sub` served by `open`; any other sub looked up in `requests`
// (one the table does not hold is unknown to the router), the caller's
// binding of the request's handle found (a handle the caller does not
// hold is answered with the cleared response) and the row served, with
// `serialise` held around it when one is named.
template <class B>
struct Table {
  uint32_t module;
  int32_t initial;
  uint32_t open_sub;
  int32_t (*open)(const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller);
  std::span<const Request<B>> requests;
  // The router's release of a binding a stopping application left.
  ymra_rm_release_fn release;
  zelt_lazy_pimutex *serialise = nullptr;

  int32_t walk(uint32_t sub, void *request, void *response, uint32_t caller) const {
    YMRA_SVC_REQ *q;
    YMRA_SVC_RSP *r;
    const int32_t checked = records(request, response, initial, &q, &r);
    if (checked != YMRA_RM_OK) return checked;
    if (sub == open_sub) return open(*q, *r, caller);
    const Request<B> *row = nullptr;
    for (const Request<B> &k : requests)
      if (k.sub == sub) row = &k;
    if (!row) return YMRA_RM_UNKNOWN_SUB;
    B *b = bound<B>(caller, module, q->handle);
    if (!b) return YMRA_RM_OK;
    if (!serialise) {
      row->serve(*b, *q, *r, caller);
      return YMRA_RM_OK;
    }
    zelt_pimutex_guard g(serialise->get());
    row->serve(*b, *q, *r, caller);
    return YMRA_RM_OK;
  }
};

// The binding of a module whose firmware object answers by callback while
// the calling task waits: the object, the signal the task waits on and
// what the callback left (Got). Allocated zero-filled from the module-API
// pools; Deinit (1 on success) takes the object back.
template <class Obj, class Got, auto Deinit>
struct Waiter {
  Obj *obj;
  zelt_signal_t sig;
  Got got;

  // A waiter whose object Init (1 on success) makes with Callback and the
  // waiter as its user data; null when either fails.
  template <auto Init, auto Callback>
  static Waiter *make() {
    auto *w = static_cast<Waiter *>(ymra_os_calloc(sizeof(Waiter)));
    if (!w) return nullptr;
    zelt_signal_init(&w->sig);
    if (Init(&w->obj, Callback, w) == 1) return w;
    destroy(w);
    return nullptr;
  }
  static void destroy(Waiter *w) {
    if (!w) return;
    // With answers still due the binding stays for them (their callback
    // writes it); it is not reused.
    if (w->obj && Deinit(w->obj) != 1) return;
    zelt_signal_destroy(&w->sig);
    ymra_os_free(w);
  }
};

// The open and close rows of a module whose bindings are waiters: open
// binds a new waiter for the caller under the next of `H`; close leaves a
// waiter whose object still waits for answers (the cleared response
// answers), else unbinds and destroys it with result 1.
template <class W, uint32_t Module, Handles &H, auto Init, auto Callback>
int32_t open_waiter(const YMRA_SVC_REQ &, YMRA_SVC_RSP &r, uint32_t caller) {
  W *w = W::template make<Init, Callback>();
  if (w && !bind(caller, Module, w, H.next(), r)) W::destroy(w);
  return YMRA_RM_OK;
}
template <class W, uint32_t Module>
void close_waiter(W &w, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  if (w.obj->pending) return;
  ymra_rm_unbind_handle(caller, Module, YMRA_RM_BY_MODULE_SIDE, q.handle);
  W::destroy(&w);
  r.result = 1;
}

// The request's buffer copied out of the calling module, with a
// terminator; wiped when it goes, as it may hold a password.
struct CallerText {
  char *text = nullptr;
  uint32_t len = 0;
  CallerText() = default;
  CallerText(const CallerText &) = delete;
  CallerText &operator=(const CallerText &) = delete;
  ~CallerText() {
    if (text) {
      volatile char *p = text;
      for (uint32_t i = 0; i < len; i++) p[i] = 0;
    }
    zelt_free(text);
  }
  // False when the buffer is missing, empty, longer than `max` or not the
  // caller's.
  bool take(uint32_t caller, const YMRA_SVC_REQ &q, uint32_t max) {
    if (!q.buffer || q.length == 0 || q.length > max) return false;
    text = static_cast<char *>(zelt_calloc(1, q.length + 1));
    if (!text || ymra_rm_copy_from_caller(caller, text, q.buffer, q.length) != 0) return false;
    len = q.length;
    return true;
  }
  // The bytes after the first NUL: null when there is no NUL, or, unless
  // `empty_ok`, nothing after it.
  const char *second(bool empty_ok = false) const {
    const size_t first = std::strlen(text);
    return first + (empty_ok ? 0 : 1) < len ? text + first + 1 : nullptr;
  }
};

// The module's dispatcher and release with the router: 0, or -1.
inline int32_t register_module(uint32_t module, ymra_rm_dispatch_fn dispatch, ymra_rm_release_fn release) {
  if (ymra_rm_register_dispatcher(module, dispatch) != 0) return -1;
  return ymra_rm_register_release(module, release);
}

// A module's table (a Table with static storage) with the router: its walk
// as the dispatcher, and its release. 0, or -1.
template <const auto &T>
int32_t register_table() {
  return register_module(
      T.module, [](uint32_t sub, void *request, void *response, uint32_t caller) {
        return T.walk(sub, request, response, caller);
      },
      T.release);
}

}  // namespace ymra_rm_svc

#endif  // YMRA_RM_SVC_H
