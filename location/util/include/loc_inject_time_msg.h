/*
 * The time-injection message: the current time handed to the positioning
 * engine on one of the location engine's tasks. Its handler gives the time
 * to the positioning adapter's engine when there is one (its result is
 * logged: 0 success, 1 failure, 2 invalid, other values as they are), and
 * otherwise sets the GPS time base itself through a forced
 * `loc_inject_time`. The task frees the message after its handler, as it
 * does every message.
 */
#ifndef LOC_INJECT_TIME_MSG_H
#define LOC_INJECT_TIME_MSG_H

#include <stdint.h>

#include "loc_msg_task.h"

class LumoApiBase;

struct loc_inject_time_msg : LocEngineMsg {
  loc_inject_time_msg(LumoApiBase *adapter, uint64_t time_ms, uint64_t time_reference, uint64_t uncertainty)
      : adapter(adapter), time_ms(time_ms), time_reference(time_reference), uncertainty(uncertainty) {}
  void proc() const override;

  LumoApiBase *adapter; /* the positioning engine's interface, null when there is none */
  uint64_t time_ms;     /* since 1970-01-01 00:00 UTC */
  uint64_t time_reference;
  uint64_t uncertainty;
};

/* The handler; the adapter's result, or 1 when the time base was set
 * directly. */
uint32_t loc_inject_time_msg_proc(const loc_inject_time_msg *msg);

#endif
