// Sessions and the secure world's threads (secure_tee_internal.h).
//
// A worker is a host thread with a mailbox: executors run the normal
// world's invocations, each TA has one for all of its code. A worker is
// reserved for one session from the moment work of that session is posted
// to it until the last such work is done; work of another session is then
// refused (TEE_OS_EBUSY), never queued: a queued invocation would keep its
// controller waiting while it holds the processor the first session's
// listener needs. Work of the reserving session nests (a TA calls another
// which calls back), run by the waiting thread while it waits.
//
// Parking: the thread that makes a listener request (a TA's or an
// executor) sets its session's state and waits on the session's condition
// under g.mu; the controller that waits on the same condition then returns
// to the normal world.
#include <dlfcn.h>
#include <pthread.h>

#include <cstring>

#include "hw/hw.h"
#include "secure_tee_internal.h"

namespace trusted_os {
namespace {

thread_local Worker *t_worker = nullptr;
thread_local Session *t_session = nullptr;

constexpr size_t kExecutorStackBytes = 256 * 1024;

std::vector<Worker *> &executors() {
  static auto *v = new std::vector<Worker *>;
  return *v;
}

// Every worker ever started: a worker is never freed (a thread may still
// look at it while its TA goes), and stays reachable from here.
std::vector<Worker *> &all_workers() {
  static auto *v = new std::vector<Worker *>;
  return *v;
}
std::mutex &all_workers_mu() {
  static auto *m = new std::mutex;
  return *m;
}

struct Start {
  Worker *w;
  std::shared_ptr<Ta> ta;
};

void complete(Work *x) {
  Worker *w = x->waiter;
  if (!w) {
    delete x;
    return;
  }
  std::lock_guard<std::mutex> g(w->mu);
  x->done = true;
  w->cv.notify_all();
}

// Runs one work on the calling worker's thread; the reservation count of
// its session drops when it is done.
void run_one(Worker *w, Work *x) {
  {
    std::lock_guard<std::mutex> g(w->mu);
    w->running.push_back(x);
  }
  Session *outer = t_session;
  t_session = x->session;
  x->fn();
  t_session = outer;
  {
    std::lock_guard<std::mutex> g(w->mu);
    w->running.pop_back();
    if (x->session && x->session == w->owner && --w->owner_works == 0) w->owner = nullptr;
  }
  complete(x);
}

void *worker_main(void *arg) {
  auto *st = static_cast<Start *>(arg);
  Worker *w = st->w;
  std::shared_ptr<Ta> ta = std::move(st->ta);
  delete st;
  t_worker = w;
  if (ta) {
    // The thread register: Farrow's thread-local, whose address dlsym
    // gives for the calling thread.
    if (void *dl = state().farrow.dl)
      if (auto **reg = static_cast<void **>(dlsym(dl, TEE_OS_SYM_THREAD_REGISTER))) *reg = ta->context.get();
    ta.reset();  // the worker does not keep its TA alive
  }
  std::unique_lock<std::mutex> lk(w->mu);
  for (;;) {
    if (!w->q.empty()) {
      Work *x = w->q.front();
      w->q.pop_front();
      lk.unlock();
      run_one(w, x);
      lk.lock();
      continue;
    }
    if (!w->owner && !w->idle_jobs.empty()) {
      auto jobs = std::move(w->idle_jobs);
      w->idle_jobs.clear();
      lk.unlock();
      for (auto &j : jobs) j();
      lk.lock();
      continue;
    }
    if (w->quit) break;
    w->cv.wait(lk);
  }
  return nullptr;
}

}  // namespace

Worker *current_worker() { return t_worker; }
Session *current_session() { return t_session; }

Worker *worker_start(size_t stack_bytes, std::shared_ptr<Ta> ta) {
  auto *w = new Worker;
  w->ta = ta;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t th;
  auto *st = new Start{w, std::move(ta)};
  // A TA thread must see the thread register before its first work: the
  // register is set first thing in worker_main, and work is only queued
  // after this returns.
  const int rc = pthread_create(&th, &attr, worker_main, st);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete st;
    delete w;
    return nullptr;
  }
  std::lock_guard<std::mutex> lk(all_workers_mu());
  all_workers().push_back(w);
  return w;
}

bool worker_run(Worker *w, Session *s, const std::function<void()> &fn) {
  if (!w) return false;
  Worker *me = t_worker;
  if (me == w) {
    fn();
    return true;
  }
  auto *x = new Work{fn, s, me, false};
  Worker waiter_box;  // a plain host thread waits in a mailbox of its own
  if (!me) x->waiter = &waiter_box;
  {
    std::lock_guard<std::mutex> g(w->mu);
    // Work without a session (a release the normal world no longer waits
    // for) runs only on a worker nobody has reserved.
    if (w->stuck || w->quit || (w->owner && w->owner != s)) {
      delete x;
      return false;
    }
    if (s) {
      w->owner = s;
      w->owner_works++;
    }
    w->q.push_back(x);
    w->cv.notify_all();
  }
  Worker *box = me ? me : &waiter_box;
  std::unique_lock<std::mutex> lk(box->mu);
  while (!x->done) {
    if (me && !me->q.empty()) {
      Work *y = me->q.front();
      me->q.pop_front();
      lk.unlock();
      run_one(me, y);
      lk.lock();
      continue;
    }
    box->cv.wait(lk);
  }
  lk.unlock();
  delete x;
  return true;
}

void worker_idle_job(Worker *w, std::function<void()> fn) {
  std::lock_guard<std::mutex> g(w->mu);
  if (w->stuck || w->quit) return;
  w->idle_jobs.push_back(std::move(fn));
  w->cv.notify_all();
}

void worker_quit(Worker *w) {
  if (!w) return;
  std::lock_guard<std::mutex> g(w->mu);
  w->quit = true;
  w->cv.notify_all();
}

void worker_abandon_current() {
  Worker *w = t_worker;
  std::vector<Work *> running;
  {
    std::lock_guard<std::mutex> g(w->mu);
    w->stuck = true;
    running.swap(w->running);
    w->owner = nullptr;
    w->owner_works = 0;
    // Queued work was posted by waiters that are waiting for it: give it back too.
    for (Work *x : w->q) running.push_back(x);
    w->q.clear();
  }
  for (Work *x : running) complete(x);
  std::mutex m;
  std::condition_variable never;
  std::unique_lock<std::mutex> lk(m);
  for (;;) never.wait(lk);
}

// ---- sessions ------------------------------------------------------------------------
namespace {

Session *new_session_locked() {
  State &g = state();
  auto *s = new Session;
  do {
    s->id = g.next_session++;
    if (g.next_session == 0) g.next_session = 1;
  } while (g.sessions.count(s->id));
  g.sessions[s->id] = s;
  return s;
}

// The controller waits (holding the processor, which it never gives up
// during a monitor call) until the session leaves kRunning, and answers.
void controller_wait(std::unique_lock<std::mutex> &lk, Session *s, uint32_t res[3]) {
  hw_device_busy(1);
  s->cv.wait(lk, [&] { return s->st != Session::St::kRunning; });
  hw_device_busy(-1);
  switch (s->st) {
    case Session::St::kListener:
      res[0] = SECURE_TEE_RESULT_INCOMPLETE;
      res[1] = 0;
      res[2] = s->listener;
      return;
    case Session::St::kBlocked:
      res[0] = SECURE_TEE_RESULT_BLOCKED;
      res[1] = s->id;
      res[2] = s->listener;
      return;
    default:
      std::memcpy(res, s->res, sizeof s->res);
      state().sessions.erase(s->id);
      delete s;
      return;
  }
}

Worker *idle_executor_locked() {
  for (Worker *w : executors()) {
    std::lock_guard<std::mutex> g(w->mu);
    if (!w->owner && w->q.empty()) return w;
  }
  Worker *w = worker_start(kExecutorStackBytes, nullptr);
  if (w) executors().push_back(w);
  return w;
}

}  // namespace

void session_begin(const std::function<void(Session &)> &work, uint32_t res[3]) {
  State &g = state();
  std::unique_lock<std::mutex> lk(g.mu);
  Session *s = new_session_locked();
  Worker *w = idle_executor_locked();
  if (!w) {
    g.sessions.erase(s->id);
    delete s;
    res[0] = SECURE_TEE_RESULT_FAILURE;
    res[1] = res[2] = 0;
    return;
  }
  auto *x = new Work;
  x->session = s;
  x->fn = [s, work] {
    work(*s);
    State &st = state();
    std::lock_guard<std::mutex> g2(st.mu);
    s->st = Session::St::kDone;
    s->cv.notify_all();
  };
  {
    std::lock_guard<std::mutex> g2(w->mu);
    w->owner = s;
    w->owner_works = 1;
    w->q.push_back(x);
    w->cv.notify_all();
  }
  controller_wait(lk, s, res);
}

void session_listener_response(uint32_t listener, int32_t status, uint32_t res[3]) {
  State &g = state();
  std::unique_lock<std::mutex> lk(g.mu);
  Session *s = nullptr;
  auto it = g.listeners.find(listener);
  if (it != g.listeners.end()) s = it->second.in_use;
  if (!s)  // a listener the trusted OS does not know: the session that forwarded to it
    for (auto &[id, x] : g.sessions)
      if (x->st == Session::St::kListener && x->listener == listener) {
        s = x;
        break;
      }
  if (!s || s->st != Session::St::kListener) {
    res[0] = SECURE_TEE_RESULT_FAILURE;
    res[1] = res[2] = 0;
    return;
  }
  s->status = status;
  s->st = Session::St::kRunning;
  s->resumed = true;
  s->cv.notify_all();
  controller_wait(lk, s, res);
}

void session_continue(uint16_t id, uint32_t res[3]) {
  State &g = state();
  std::unique_lock<std::mutex> lk(g.mu);
  auto it = g.sessions.find(id);
  if (it == g.sessions.end() || it->second->st != Session::St::kBlocked) {
    res[0] = SECURE_TEE_RESULT_FAILURE;
    res[1] = res[2] = 0;
    return;
  }
  Session *s = it->second;
  s->st = Session::St::kRunning;
  s->resumed = true;
  s->cv.notify_all();
  controller_wait(lk, s, res);
}

int32_t session_listener_request(Session *s, uint32_t id, const void *req, size_t req_len, void *resp,
                                 size_t *resp_len) {
  State &g = state();
  std::unique_lock<std::mutex> lk(g.mu);
  if (!s || s->aborted) return TEE_OS_ELISTENER;
  auto park = [&](Session::St st) {
    s->st = st;
    s->listener = id;
    s->resumed = false;
    s->cv.notify_all();
    s->cv.wait(lk, [&] { return s->resumed; });
    s->resumed = false;
  };
  Listener *l = nullptr;
  for (;;) {
    auto it = g.listeners.find(id);
    l = it == g.listeners.end() ? nullptr : &it->second;
    if (!l || !l->in_use || l->in_use == s) break;
    park(Session::St::kBlocked);  // the listener serves another session now
    if (s->aborted) return TEE_OS_ELISTENER;
  }
  if (l) {
    if (req_len > l->len) return TEE_OS_EINVAL;
    std::memcpy(l->buf, req, req_len);
    std::memset(l->buf + req_len, 0, l->len - req_len);
    l->in_use = s;
  }
  // A listener the trusted OS does not know is forwarded all the same: the
  // normal world decides (its driver answers -1 for a listener it has not
  // registered either).
  park(Session::St::kListener);
  const int32_t status = s->status;
  auto it = g.listeners.find(id);
  l = it == g.listeners.end() ? nullptr : &it->second;
  if (l && l->in_use == s) l->in_use = nullptr;
  if (status != 0 || !l) {
    s->aborted = s->aborted || status != 0;
    if (resp_len) *resp_len = 0;
    return TEE_OS_ELISTENER;
  }
  const size_t n = resp_len ? (*resp_len < l->len ? *resp_len : l->len) : 0;
  if (n) std::memcpy(resp, l->buf, n);
  if (resp_len) *resp_len = n;
  l->served++;
  return TEE_OS_OK;
}

void sessions_abort_all() {
  State &g = state();
  std::lock_guard<std::mutex> lk(g.mu);
  for (auto &[id, s] : g.sessions) {
    s->aborted = true;
    s->status = -1;
    if (s->st == Session::St::kListener || s->st == Session::St::kBlocked) {
      s->st = Session::St::kRunning;
      s->resumed = true;
      s->cv.notify_all();
    }
  }
  // Their controllers belonged to the last boot: nobody deletes them now.
  g.sessions.clear();
  for (auto &[id, l] : g.listeners) l.in_use = nullptr;
}

uint32_t sessions_blocked() {
  State &g = state();
  uint32_t n = 0;
  for (auto &[id, s] : g.sessions)
    if (s->st == Session::St::kListener || s->st == Session::St::kBlocked) n++;
  return n;
}

}  // namespace trusted_os
