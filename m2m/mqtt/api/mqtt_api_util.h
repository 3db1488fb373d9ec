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
// A counting semaphore starting at initial.
YMRA_OS_SEM_HANDLE make_sem(const char *name, uint32_t initial);
// A started task of 6,144 stack bytes.
YMRA_OS_TASK_HANDLE make_task(const char *name, uint32_t priority, YMRA_OS_TASK_ENTRY entry, uintptr_t arg);

}  // namespace mqttapi

namespace mqttapi {

// What all instances of one client family share: the instance list (found
// by identity; its mutex a leaf taken for list operations only), the
// "ping_queue" of instance references and the ping task that serves it.
class Family {
 public:
  static constexpr uint32_t kMaxInstances = 8;
  // "ping_queue" holds 16 references; a keep-alive that finds it full is
  // dropped with a trace (the next expiry retries).
  static constexpr uint32_t kQueueDepth = 16;

  bool listed(const void *c);
  uint32_t count();
  bool add(void *c);
  void remove(void *c);
  // The queue, made when it does not exist: false when it cannot be.
  bool make_queue();
  // The ping task, made when it does not exist: false when it cannot be.
  bool make_ping_task(const char *name, uint32_t priority, YMRA_OS_TASK_ENTRY entry);
  // Posts an instance for its keep-alive (never waits).
  void post(void *c);
  // The next posted instance, waiting without limit; false when the queue
  // fails.
  bool take(void **c);
  // With the last instance gone, the ping task and the queue go too.
  void end_shared_when_empty();

 private:
  zelt_lazy_pimutex lock_;
  void *items_[kMaxInstances] = {};
  YMRA_OS_Q_HANDLE queue_ = nullptr;
  YMRA_OS_TASK_HANDLE ping_task_ = nullptr;
};

// Deletes a receive task that ended and gave `done` (or ends it first when
// it does not within 5 s); the handle is emptied.
void reap_task(YMRA_OS_TASK_HANDLE &task, YMRA_OS_SEM_HANDLE done);

}  // namespace mqttapi
