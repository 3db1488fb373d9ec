/*
 * The location engine's timers. A kernel timer's expiry becomes a message
 * for one task, "LocTimerMsgTask" (made by the first timer, ended by the
 * engine's shutdown at power-off), so every timer callback of the engine runs there, one
 * at a time; a callback that acts on an adapter's state posts a further
 * message to the adapter's task.
 *
 * Arming sets the kernel timer's first expiry and its reload to the
 * time-out, so it repeats until disarmed; a running timer is not re-armed.
 * LocUtilTimer fires once per start (its expiry disarms it).
 * LocAdapterTimer fires once, or every period when repeating, and posts to
 * its target a message with its one-byte kind; kind 1 runs the target's
 * timer handler.
 *
 * Destroying a timer stops it. Its kernel timer stays defined and goes back
 * to a pool for the next timer, with a new generation: an expiry message
 * already queued for the destroyed timer finds the generation changed and
 * does nothing, so no expiry reaches a timer that is gone.
 */
#ifndef LOC_TIMER_H
#define LOC_TIMER_H

#include <stdint.h>

#include <string>

#include "loc_msg_task.h"

struct LocTimerSlot;

class LocTaskTimer {
 public:
  LocTaskTimer();
  LocTaskTimer(const LocTaskTimer &) = delete;
  LocTaskTimer &operator=(const LocTaskTimer &) = delete;
  virtual ~LocTaskTimer();
  /* Runs on "LocTimerMsgTask". */
  virtual void expire() = 0;
  static MsgTask *timerTask();
  /* The engine's shutdown: ends and deletes the timer task (kept when a
   * callback still runs past the bound); a later kernel expiry is dropped. */
  static void shutdownTask();

 protected:
  /* False (and nothing changes) when the kernel timer already runs or the
   * time-out is 0. */
  bool arm(uint32_t timeout_ms);
  void disarm();

 private:
  LocTimerSlot *slot_ = nullptr;
};

class LocUtilTimer : public LocTaskTimer {
 public:
  typedef void (*Callback)(void *arg);
  explicit LocUtilTimer(const std::string &name);
  ~LocUtilTimer() override;
  void set(uint32_t seconds, Callback callback, void *arg);
  void start();
  void stop();
  bool isStarted() const { return started_; }
  void expire() override;

 private:
  std::string name_;
  uint32_t timeout_ms_ = 0;
  Callback callback_ = nullptr;
  void *arg_ = nullptr;
  bool started_ = false;
};

/* The target of a LocAdapterTimer: runs on the target's own task. */
class LocTimerTarget {
 public:
  virtual ~LocTimerTarget() = default;
  virtual MsgTask *timerTargetTask() = 0;
  virtual void onTimer(void *shared) = 0;
};

class LocAdapterTimer : public LocTaskTimer {
 public:
  LocAdapterTimer(LocTimerTarget *target, uint8_t kind);
  ~LocAdapterTimer() override;
  void setPeriod(uint32_t seconds) { timeout_ms_ = seconds * 1000u; }
  void setRepeating(bool repeating) { repeating_ = repeating; }
  void setShared(void *shared) { shared_ = shared; }
  void start();
  void stop();
  bool isStarted() const { return started_; }
  void expire() override;

 private:
  uint32_t timeout_ms_ = 0;
  bool started_ = false;
  bool repeating_ = false;
  LocTimerTarget *target_;
  uint8_t kind_;
  void *shared_ = nullptr;
};

#endif
