/*
 * The location engine's message machinery: the message base, the message
 * task that runs messages one at a time on its own location thread, the
 * thread wrapper, and the engine-wide session-id counter.
 *
 * Decisions kept in one place:
 *  - One message base, LocEngineMsg, for the engine frame's messages and the
 *    adapters' messages alike. Its operations are proc (runs on the
 *    receiving task) and log (empty); its byte `retried` is the held-back
 *    flag of the adapter's pending gate: 0 when built, 1 on a copy the
 *    adapter parked. The gate checks a message once (a message with the
 *    flag set skips it) and parks it while either the assistance-data
 *    integrity wait or the modem engine's pending delay asks for it.
 *  - One queue, loc_msg_queue, with the calls loc_msgq_create/_send/
 *    _receive/_flush/_destroy (loc_msgq.h).
 *  - A MsgTask posts with a release function that deletes the message, so
 *    a flush (task destroyed) deletes whatever is still queued.
 *
 * Posting: a null message, or a task without a thread (its start failed),
 * is dropped. From 11 pending messages on, each post warns; the message is
 * still queued. The pending count is advisory.
 *
 * Running: the thread receives one message at a time, runs log then proc,
 * deletes it. A receive failure, or a message whose task pointer is not
 * this task, ends the task's loop.
 *
 * Threads: the kernel thread of every task is named "location", with a
 * 20480-byte stack and the start-up table's "location" priority (121 when
 * there is none); the runner keeps the task's own name, cut to 15
 * characters. Destroying a task unblocks its queue, so the loop ends after
 * the message in hand, joins a joinable thread, then deletes what is still
 * queued. A task that is not joinable (the timer task) lives as long as the
 * image.
 */
#ifndef LOC_MSG_TASK_H
#define LOC_MSG_TASK_H

#include <stdint.h>

#include <atomic>

#include "loc_msgq.h"
#include "zelt.h"

class MsgTask;

class LocEngineMsg {
 public:
  LocEngineMsg() = default;
  LocEngineMsg(const LocEngineMsg &) = default;
  virtual ~LocEngineMsg() = default;
  virtual void proc() const {}
  virtual void log() const {}

  MsgTask *msgTask = nullptr;
  uint8_t retried = 0;
};

class LocRunnable {
 public:
  virtual ~LocRunnable() = default;
  virtual bool run() = 0;
  virtual void beforeLoop() {}
  virtual void afterLoop() {}
};

constexpr uint32_t kLocThreadNameMax = 15;

/* A location thread's record. The owner stops the thread by clearing
 * runnable: the body reads it again before every step. */
struct LocThreadRunner {
  std::atomic<LocRunnable *> runnable{nullptr};
  bool joinable = false;
  zelt_thread_t thread = nullptr;
  std::atomic<int> refs{2}; /* the thread body and the LocThread; 1 when creation failed */
  char name[kLocThreadNameMax + 1] = {};
  uint32_t state = 2; /* 2 while starting, 1 when creation failed, 0 running */
};

/* The body of every location thread: beforeLoop, run while it asks to be
 * called again, afterLoop, each only while runnable is still set; then
 * its reference is dropped. 0. */
int loc_thread_main(LocThreadRunner *r);
/* Drops one reference; the last stops the record's kernel thread (a
 * thread that has ended is ignored) and frees the record. */
void loc_thread_release(LocThreadRunner *r);
/* 1 while the record's thread still has its runnable, else 0. */
int loc_thread_has_runnable(const LocThreadRunner *r);

/* A kernel-thread creation hook: (name, body, runner) -> 0 when started. */
typedef int (*LocThreadCreateFn)(const char *name, void (*body)(void *), void *runner);

class LocThread {
 public:
  LocThread() = default;
  LocThread(const LocThread &) = delete;
  LocThread &operator=(const LocThread &) = delete;
  virtual ~LocThread();
  /* True when a thread runs the runnable; a second start is refused. The
   * runnable stays its owner's and must outlive the thread. */
  bool start(LocThreadCreateFn creator, const char *name, LocRunnable *runnable, bool joinable);
  const LocThreadRunner *runner() const { return runner_; }
  /* Waits up to ms (kernel time) for the body to have left its loop and
   * dropped its reference; true when it has (or never ran). */
  bool waitEnd(uint32_t ms);
  bool running() const { return runner_ && loc_thread_has_runnable(runner_); }

 private:
  LocThreadRunner *runner_ = nullptr;
};

class MsgTask : public LocRunnable {
 public:
  MsgTask(LocThreadCreateFn creator, const char *name, bool joinable);
  MsgTask(const char *name, bool joinable);
  MsgTask(const MsgTask &) = delete;
  MsgTask &operator=(const MsgTask &) = delete;
  ~MsgTask() override;

  void post(LocEngineMsg *msg);
  bool run() override { return runOnce(); }
  bool runOnce();
  bool started() const { return thread_ != nullptr; }
  uint32_t pending() const { return pending_.load(); }
  /* Counts of posts that warned (11 or more pending) and of messages dropped. */
  uint32_t warnings() const { return warnings_.load(); }
  uint32_t dropped() const { return dropped_.load(); }
  /* Ends the task: the loop stops after the message in hand, queued ones are
   * deleted. The task object then lives on its own until its owner deletes
   * it. */
  void stop();
  /* The engine's shutdown: stop() and wait up to ms for the thread to leave
   * the loop (waitEnd: without the stop, for a task whose last message
   * stops it). True when the thread has ended: the task can then be deleted
   * from another thread. False when a step still runs: the task must stay
   * (loc_task_keep). */
  bool join(uint32_t ms);
  bool waitEnd(uint32_t ms);

 private:
  loc_msg_queue *queue_ = nullptr;
  LocThread *thread_ = nullptr;
  std::atomic<uint32_t> pending_{0};
  std::atomic<uint32_t> warnings_{0};
  std::atomic<uint32_t> dropped_{0};
};

/* Holds a task whose thread did not end at the engine's shutdown (a step
 * still ran at power-off): it stays reachable for the rest of the process,
 * as its thread, that boot's, may still touch it until the kernel stops. */
void loc_task_keep(MsgTask *task);
/* The shutdown's bound on each task's end, kernel milliseconds. */
constexpr uint32_t kLocTaskEndWaitMs = 300;
/* The engine's shutdown of a task: join (bounded) and delete it, or keep it
 * when a step still runs. Null does nothing. */
void loc_task_end(MsgTask *task);

/* The next session id of the engine: counter + 1, never 0xFFFFFFFF (the
 * counter then restarts at 2). */
uint32_t loc_session_id_next();
/* Tests: sets the counter. */
void loc_session_id_set(uint32_t value);

#endif
