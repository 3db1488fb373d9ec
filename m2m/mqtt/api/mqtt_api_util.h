// Helpers of the MQTT and MQTT-SN module APIs (mqtt_api_util.cpp).
#pragma once

#include <stdint.h>

#include "mqtt_client.h"
#include "ymra_os.h"
#include "zelt.h"

namespace mqttapi {

// A heap copy of s (null when out of memory).
char *dup(const char *s);
// Frees an owned copy and empties the slot.
void release(char *&s);
// The slot takes a copy of value: -1 without a value, -9 out of memory.
int32_t replace(char *&slot, const char *value);
// A counting semaphore starting at initial; null when it cannot be made,
// with attr_fail or init_fail traced for the step that failed.
YMRA_OS_SEM_HANDLE make_sem(const char *name, uint32_t initial, const char *attr_fail, const char *init_fail);
// A started task of 6,144 stack bytes; null when it cannot be made (the
// kernel's code in *rc when given, 0 on success).
YMRA_OS_TASK_HANDLE make_task(const char *name, uint32_t priority, YMRA_OS_TASK_ENTRY entry, uintptr_t arg,
                              uint32_t *rc = nullptr);

}  // namespace mqttapi

// Hands an event of an instance's connection (a received message, a
// connection that ended by itself) to the instance owner's callback with
// the owner's word; nothing when the owner gave no callback. data is valid
// only during the call. An application module's instance has its router
// binding as owner, whose callback copies what the module sees into the
// module's own memory (the receive area it named) or hands it over as a
// word, so the module never sees the client's memory.
template <class Instance>
void sock_event_deliver(Instance *owner, uint32_t event, uint32_t length, void *data) {
  if (owner && owner->event_cb) owner->event_cb(owner, event, length, data, owner->user);
}

namespace mqttapi {

// What all instances of one client family share: the instance list (found
// by identity; its mutex a leaf taken for list operations only), the
// "ping_queue" of instance references and the ping task that serves it.
//
// Uses of an instance's core. The core's locks and pending list are torn
// down at each disconnect and the instance itself at the deinit, while the
// ping task or a caller's exchange may still be inside the core on another
// task. Such a task enters the instance (enter), which holds only while
// the instance is listed and in a usable status, and leaves it when it is
// out of the core; the disconnect and the deinit wait until no other task
// is inside (wait_unused) before they delete. The status changes that end
// a connection are made under the same mutex (locked), so a task either
// enters before them (and is waited for) or finds the status changed. A
// task inside an instance ends its use promptly once the socket is closed:
// its next read or write fails.
class Family {
 public:
  static constexpr uint32_t kMaxInstances = 8;
  // "ping_queue" holds 16 references; a keep-alive that finds it full is
  // dropped with a trace (the next expiry retries).
  static constexpr uint32_t kQueueDepth = 16;

  bool listed(const void *c);
  // Enters a listed instance for which usable() holds, checked under the
  // list's mutex (usable must only read the instance): false otherwise.
  template <typename Usable>
  bool enter(const void *c, Usable usable) {
    zelt_pimutex_guard g(lock_.get());
    const int i = slot(c);
    if (i < 0 || !usable()) return false;
    users_[i]++;
    return true;
  }
  void leave(const void *c);
  // Runs f under the list's mutex (f must not block): the status changes
  // that enter() must see whole.
  template <typename F>
  auto locked(F f) {
    zelt_pimutex_guard g(lock_.get());
    return f();
  }
  // One disconnect per connection: moves the status to `closing` unless it
  // is `idle` or `closing` already, under the list's mutex. True for the
  // one caller that moved it (any other is refused without waiting); `was`
  // gets the status found.
  template <typename S, typename T>
  bool begin_disconnect(volatile S &status, T idle, T closing, S &was) {
    zelt_pimutex_guard g(lock_.get());
    was = status;
    if (was == static_cast<S>(idle) || was == static_cast<S>(closing)) return false;
    status = static_cast<S>(closing);
    return true;
  }
  // Waits until no task but the caller is inside c (the ping task counts
  // itself when it disconnects the instance it serves).
  void wait_unused(const void *c);
  uint32_t count();
  bool add(void *c);
  // Takes c out of the list (no task enters it any more) and waits until
  // no task is inside it.
  void remove(void *c);
  // The queue, made when it does not exist: false when it cannot be, with
  // the kernel's code of the failing step in attr_rc or init_rc (the
  // caller traces it in its family's words).
  bool make_queue(uint32_t *attr_rc, uint32_t *init_rc);
  bool has_ping_task() const { return ping_task_ != nullptr; }
  // The ping task, made when it does not exist: false when it cannot be.
  bool make_ping_task(const char *name, uint32_t priority, YMRA_OS_TASK_ENTRY entry);
  // Posts an instance for its keep-alive (never waits): 0, or the
  // queue's code when it is full or gone (the caller traces it).
  uint32_t post(void *c);
  // The next posted instance, waiting without limit: 0, or the queue's
  // code when it fails.
  uint32_t take(void **c);
  // With the last instance gone, the ping task and the queue go too.
  void end_shared_when_empty();
  // A new boot: the instances, the queue and the ping task were the last
  // boot's (its heap and kernel), so none is listed or kept.
  void forget_for_boot() {
    for (auto &i : items_) i = nullptr;
    for (auto &u : users_) u = 0;
    queue_ = nullptr;
    ping_task_ = nullptr;
  }

 private:
  // The slot of a listed instance, or -1; under lock_.
  int slot(const void *c) const;

  zelt_lazy_pimutex lock_;
  void *items_[kMaxInstances] = {};
  uint8_t users_[kMaxInstances] = {};  // tasks inside each listed instance
  YMRA_OS_Q_HANDLE queue_ = nullptr;
  YMRA_OS_TASK_HANDLE ping_task_ = nullptr;
};

// A task's use of an instance for the length of a scope (Family::enter):
// inside() tells whether it entered.
class Use {
 public:
  template <typename Usable>
  Use(Family &f, const void *c, Usable usable) : f_(f), c_(c), in_(f.enter(c, usable)) {}
  ~Use() {
    if (in_) f_.leave(c_);
  }
  Use(const Use &) = delete;
  Use &operator=(const Use &) = delete;
  bool inside() const { return in_; }

 private:
  Family &f_;
  const void *c_;
  bool in_;
};

// Deletes a receive task that ended and gave `done` (or ends it first when
// it does not within 5 s); the handle is emptied. The result is the
// kernel's state of the task found: RTOS_COMPLETED when it had ended by
// itself, RTOS_TERMINATED when it had to be ended here, RTOS_SUSPENDED
// when there was none (an instance's receive task runs only between a
// connect and the end of that connection), RTOS_READY when it could not
// be deleted.
int32_t reap_task(YMRA_OS_TASK_HANDLE &task, YMRA_OS_SEM_HANDLE done);

}  // namespace mqttapi
