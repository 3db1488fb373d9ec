// The location engine's message tasks and location threads.
#include "loc_msg_task.h"

#include <cstring>
#include <new>
#include <vector>

#include "msg.h"
#include "rcinit.h"
#include "timetick.h"
#include "zelt.h"

namespace {

constexpr uint32_t kLocationStackBytes = 20480;
constexpr uint32_t kLocationDefaultPriority = 121;
constexpr uint32_t kPendingWarnAt = 11;

void thread_body(void *arg) { loc_thread_main(static_cast<LocThreadRunner *>(arg)); }

int create_location_thread(LocThreadRunner *r) {
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, "location");
  const int16_t prio = rcinit_lookup_prio("location");
  zelt_thread_attr_set_priority(&a, prio > 0 ? static_cast<uint32_t>(prio) : kLocationDefaultPriority);
  zelt_thread_attr_set_stack_size(&a, kLocationStackBytes);
  return zelt_thread_create(&r->thread, &a, thread_body, r);
}

// The queue calls this for messages it still holds when it is flushed; a received message is
// deleted by runOnce instead.
void delete_msg(void *data) { delete static_cast<LocEngineMsg *>(data); }

std::atomic<uint32_t> g_session_counter{0};

#define LOC_THREAD_LOG(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, __VA_ARGS__)

}  // namespace

int loc_thread_main(LocThreadRunner *r) {
  if (r == nullptr) {
    LOC_THREAD_LOG("loc_thread_main: no thread record");
    return 0;
  }
  if (LocRunnable *task = r->runnable.load()) {
    // The record's pointer is read again before each step because the owner may clear it at any
    // time from another thread. Clearing it ends the loop after the current run and skips
    // afterLoop.
    if (r->runnable.load()) task->beforeLoop();
    while (r->runnable.load() && task->run()) {
    }
    if (r->runnable.load()) task->afterLoop();
    // The runnable is its owner's, who frees it after the thread is done.
    r->runnable = nullptr;
  }
  LOC_THREAD_LOG("loc_thread_main: %s ends", r->name);
  // Drops the thread's own reference, which is what waitEnd watches for. The record may be freed
  // here, so nothing may touch it afterwards.
  loc_thread_release(r);
  return 0;
}

void loc_thread_release(LocThreadRunner *r) {
  if (r == nullptr || r->refs.load() <= 0) return;
  LOC_THREAD_LOG("loc_thread_release: %d references", r->refs.load());
  // fetch_sub gives the count before the subtraction, so of two releases racing from 2, one sees 2
  // and leaves and the other sees 1 and frees the record.
  if (r->refs.fetch_sub(1) != 1) return;
  // The record goes before the thread is stopped: the last release may run
  // on that thread itself, which the stop does not return to. A release on
  // another thread comes after the body has ended, whose kernel thread is
  // gone or going: only the thread's own release stops it.
  zelt_thread_t thread = r->thread;
  delete r;
  LOC_THREAD_LOG("loc_thread_release: last reference");
  if (thread != nullptr && thread == zelt_thread_get_id()) zelt_thread_stop(thread);
}

int loc_thread_has_runnable(const LocThreadRunner *r) { return r != nullptr && r->runnable.load() != nullptr; }

LocThread::~LocThread() {
  if (runner_ == nullptr) return;
  runner_->runnable = nullptr;
  // The join comes before the release because the thread handle lives in the record. A thread
  // blocked in a queue does not notice the cleared runnable, so MsgTask unblocks its queue before
  // it deletes its LocThread.
  if (runner_->joinable && runner_->state == 0) loc_thread_join(runner_->thread);
  loc_thread_release(runner_);
  runner_ = nullptr;
}

bool LocThread::waitEnd(uint32_t ms) {
  if (runner_ == nullptr || runner_->state != 0) return true;
  // On the thread itself the wait could not succeed, since its own reference falls only after the
  // body returns.
  if (runner_->thread == zelt_thread_get_id()) return false;
  constexpr uint32_t kPollMs = 5;
  // The bound is checked in 5 ms steps: with ms = 12 it sleeps three times, then gives up at
  // waited = 15. With ms = 0 it only tests the count.
  for (uint32_t waited = 0; runner_->refs.load() > 1; waited += kPollMs) {
    if (waited >= ms) return false;
    zelt_sleep_timetick(zelt_time_to_ticks(kPollMs, TIME_UNIT_MSEC));
  }
  return true;
}

bool LocThread::start(LocThreadCreateFn creator, const char *name, LocRunnable *runnable, bool joinable) {
  if (runner_ != nullptr || runnable == nullptr) return false;
  auto *r = new (std::nothrow) LocThreadRunner;
  if (r == nullptr) return false;
  r->runnable = runnable;
  r->joinable = joinable;
  if (name) {
    std::strncpy(r->name, name, kLocThreadNameMax);
    r->name[kLocThreadNameMax] = '\0';
  }
  const int rc = creator ? creator(r->name, thread_body, r) : create_location_thread(r);
  if (rc != 0) {
    // No thread exists to drop its reference, so the count is set to 1 and the single release
    // below frees the record. runner_ is still null, so start may be tried again.
    r->runnable = nullptr;
    r->state = 1;
    r->refs = 1;
    loc_thread_release(r);
    return false;
  }
  r->state = 0;
  runner_ = r;
  return true;
}

MsgTask::MsgTask(LocThreadCreateFn creator, const char *name, bool joinable) {
  // The queue is made before the thread, which may begin work before this constructor returns.
  // Without a queue, sends and receives fail on the null handle, so posts are dropped and runOnce
  // returns false.
  if (loc_msgq_create(&queue_) != eMSG_Q_SUCCESS) queue_ = nullptr;
  thread_ = new (std::nothrow) LocThread;
  if (thread_ && !thread_->start(creator, name, this, joinable)) {
    delete thread_;
    thread_ = nullptr;
  }
}

MsgTask::MsgTask(const char *name, bool joinable) : MsgTask(nullptr, name, joinable) {}

MsgTask::~MsgTask() {
  // The order matters: unblock the receiver, let the thread go, then free the queue it was using.
  // The middle step waits only for a joinable thread; any other must have ended already, as
  // loc_task_end makes sure.
  stop();
  delete thread_;
  if (queue_) {
    loc_msgq_flush(queue_);
    loc_msgq_destroy(&queue_);
  }
}

void MsgTask::stop() {
  // Messages still queued are not run: the next receive is refused even if entries wait, and so
  // are later sends. A message already in proc finishes.
  if (queue_) loc_msgq_unblock(queue_);
}

bool MsgTask::join(uint32_t ms) {
  stop();
  return waitEnd(ms);
}

bool MsgTask::waitEnd(uint32_t ms) { return thread_ == nullptr || thread_->waitEnd(ms); }

void loc_task_end(MsgTask *task) {
  if (task == nullptr) return;
  // Called on the task's own thread, join returns false at once, so the task is kept and not
  // deleted under its running code.
  if (task->join(kLocTaskEndWaitMs))
    delete task;
  else
    loc_task_keep(task);
}

void loc_task_keep(MsgTask *task) {
  static std::vector<MsgTask *> *kept = new std::vector<MsgTask *>;  // the process's
  if (task != nullptr) kept->push_back(task);
}

// Takes ownership of the message whatever happens: it is queued or deleted here, so the caller
// must not use it after the call.
void MsgTask::post(LocEngineMsg *msg) {
  if (msg == nullptr) {
    dropped_++;
    return;
  }
  if (thread_ == nullptr) {
    dropped_++;
    delete msg;
    return;
  }
  // Must be set before the send, since the receiver compares it and may have deleted the message
  // by the time the send returns.
  msg->msgTask = this;
  // Counted before the send so the receiver never sees the count below zero.
  const uint32_t now = ++pending_;
  if (loc_msgq_send(queue_, msg, delete_msg) != eMSG_Q_SUCCESS) {
    --pending_;
    dropped_++;
    delete msg;
    return;
  }
  if (now >= kPendingWarnAt) warnings_++;
}

bool MsgTask::runOnce() {
  void *data = nullptr;
  if (loc_msgq_receive(queue_, &data) != eMSG_Q_SUCCESS) return false;
  auto *msg = static_cast<LocEngineMsg *>(data);
  if (msg->msgTask != this) {
    // A message that was not posted here is not ours to run or delete.
    --pending_;
    return false;
  }
  msg->log();
  msg->proc();
  delete msg;
  // Lowered only after the message has run and been deleted, so the count includes the one in hand
  // and 0 means that nothing is queued or running.
  --pending_;
  return true;
}

uint32_t loc_session_id_next() {
  uint32_t cur = g_session_counter.load();
  for (;;) {
    const uint32_t next = cur + 1 == 0xFFFFFFFFu ? 2u : cur + 1;
    // When another thread got in first, the exchange fails and reloads cur, and next is worked out
    // again from the new value; two callers cannot take the same step of the counter.
    if (g_session_counter.compare_exchange_weak(cur, next)) return next;
  }
}

void loc_session_id_set(uint32_t value) { g_session_counter.store(value); }
