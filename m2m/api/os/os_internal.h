// Records of the OS layer, shared by its files. Nothing outside m2m/api/os
// sees them: other code holds the opaque handles of ymra_os.h.
//
// Ownership: every handle and attribute record is allocated from the
// module-API pool by its init or setter and freed by its deinit (or by the
// init that consumes an attribute record); the magic word is cleared before
// a record is freed. Names are copied into the handle, so a handle never
// points at its creator's memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtos/rtos.h"
#include "timer.h"
#include "ymra_os.h"

namespace ymra_os {

constexpr uint32_t kNameBytes = 32;      // names are cut to 31 characters
constexpr uint32_t kAttrFields = 13;     // items 0..12
constexpr uint8_t kPoolAttrBySetter = 0x10;
constexpr uint8_t kPoolOwnsBlockArea = 0x04;
constexpr uint8_t kPoolOwnsByteArea = 0x08;
constexpr uint8_t kPoolKindMask = 0x03;

// One attribute record layout for every type: the magic, then one field per
// item id (flags hold 0 or 1), the pool's flag byte and the precise timer's
// 64-bit timeout.
struct AttrRecord {
  uint32_t magic;
  uint8_t flags;                // pool: kind bits, area ownership, setter-allocated
  uintptr_t field[kAttrFields];
  uint64_t usec;                // precise timer timeout
};

struct Header {
  uint32_t magic;
  void *kcb;                    // the kernel control block inside this record
  const char *user_name;        // points at uname (or name)
  char name[kNameBytes];
  char uname[kNameBytes];
};

struct SemRecord {
  Header h;
  uint8_t flags;                // type in bits 0..1, prioritise in bit 2
  uint32_t ceiling;
  rtos_semaphore sem;
};

struct MtxRecord {
  Header h;
  uint8_t flags;
  rtos_mutex mtx;
};

struct EvRecord {
  Header h;
  rtos_event_flags ev;
};

struct QRecord {
  Header h;
  uint32_t msg_words;
  void *owned_area;             // area allocated by the init, freed by the deinit
  rtos_queue q;
};

struct HwTmrRecord {
  uint32_t magic;
  void *kcb;
  YMRA_HWTMR_CB cb;
  uintptr_t arg;
  uint64_t usec;
  uint8_t periodic;
  uint8_t flag12;
  volatile uint8_t state;       // 0 never started, 1 running, 2 stopped
  timer_type timer;
};

constexpr uint8_t kTmrStateMask = 0x03;
constexpr uint8_t kTmrPeriodicBit = 0x04;
constexpr uint8_t kTmrStartBit = 0x08;

struct YMRA_OS_TMR {
  Header h;
  YMRA_OS_TMR_CB cb;
  uint32_t period_ticks;
  uint64_t start_ms;            // 0 before the first start
  uintptr_t arg;
  HwTmrRecord *hw;
  volatile uint8_t flags;       // state bits 0..1, periodic bit 2, start-at-creation bit 3
};

// The objects of a sleep in progress (os_timer.cpp), kept in the sleeping
// task's record so that ending the task mid-sleep frees them
// (release_sleep): whichever side takes them out of the record first,
// with interrupts off, frees them.
struct SleepObjects {
  void *sem;
  void *tmr;
};

struct TaskRecord {
  Header h;
  SleepObjects sleep;
  rtos_thread *thread;          // &tcb, or a module thread owned by its module
  uint32_t last_error;
  YMRA_OS_TASK_ENTRY entry;
  uintptr_t arg;
  void *stack;                  // firmware-visible stack, when the init allocated it
  uint8_t flags;
  bool module_thread;
  TaskRecord *next_live;
  rtos_thread tcb;
};

// Checks a record: null 3, outside the module-API pool or wrong magic 254.
YMRA_OS_RESULT_E check_record(const void *rec, uint32_t magic);
// Same, for records that may also lie outside the pool (pool handles and
// pool attributes built on a stack or inside a supplied area).
YMRA_OS_RESULT_E check_magic(const void *rec, uint32_t magic);
// Checks the caller's attribute pointer and record: 3 / 254.
YMRA_OS_RESULT_E check_attr(void *const *attr, uint32_t magic, AttrRecord **out);
// Consumes an attribute record after a successful init.
void consume_attr(void **attr);
void copy_name(char (&dst)[kNameBytes], uintptr_t src);
void fill_names(Header &h, const AttrRecord &a);
void release_record(void *rec);  // clears the magic word and frees

// The calling thread's task record, when it is a task of this layer.
TaskRecord *current_task();
// Takes the sleep objects out of their slot (interrupts off): what the
// caller gets, it frees.
SleepObjects take_sleep(SleepObjects &slot);
// Frees the objects of a sleep that a task ended in (os_timer.cpp).
void release_sleep(SleepObjects objects);

// Creates a task record whose thread is a module thread of instance (the
// application's dispatcher); entry runs as module code.
// `stack` (0: none) is an area of `instance`'s own data of the attribute
// record's stack size, checked by the caller: the task's module code runs
// on it.
YMRA_OS_RESULT_E task_create_module(YMRA_OS_TASK_HANDLE *handle, YMRA_OS_TASK_ATTR_HANDLE *attr,
                                    struct rtos_module_instance *instance, uintptr_t entry,
                                    uintptr_t arg, uintptr_t stack);

}  // namespace ymra_os
