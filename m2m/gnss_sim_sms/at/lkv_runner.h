// The LKV service's task runner: up to 32 named tasks, each with a queue of
// three-word messages {type, parameter 1, parameter 2} and a handler that
// the task calls for every message it receives. A task id is its slot + 1.
// Slots are taken and released without a lock: only the LKV service's own
// tasks use the runner.
#pragma once

#include <stdint.h>

using lkv_task_handler = void (*)(uint32_t type, uint32_t param1, uint32_t param2);

// Clears the slots and records the calling task: 0 when it is a module-API
// task, -1 otherwise (the runner is initialised either way).
int lkv_runner_init(void);
// A task started at once, priority 200 + level, its queue "Myqueue1" of
// queue_len messages (name null: "Task<id>"). The id 1..32; -1 runner not
// initialised or the task did not come up, -2 level outside 1..32, -3 stack
// outside 1024..32768, -4 queue length outside 1..100, -5 no free slot,
// -6 out of memory, -7/-8 queue attribute/creation, -9/-10 task
// attribute/creation.
int lkv_task_create(const char *name, uint32_t stack, uint32_t level, uint32_t queue_len, lkv_task_handler handler);
// 1 sent (not waited for); -1 not initialised, -20 id outside 1..32, -21
// slot not in use, -22 queue full or send failure.
int lkv_task_send(int id, uint32_t type, uint32_t param1, uint32_t param2);
// The slot (0-based) of the first task in use with that name, -1 none.
int lkv_task_find(const char *name);
// 0 the task ended and its queue gone; -1, -20, -21 as for send, else the
// failing call's code (terminate, delete, queue delete).
int lkv_task_destroy(int id);
