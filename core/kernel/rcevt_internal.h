// Private view of the event registry for the start-up sequencer and tests.
#pragma once

#include <cstdint>

#include "rcevt.h"

// An observer of one event, called in the calling thread after a signal
// registrant was added or the event was signalled, outside the event's
// mutex. The termination uses it to learn which task registered on a
// termination event and which one acknowledged.
enum class rcevt_observed { registered, signalled };
using rcevt_observer_fn = void (*)(RCEVT_HANDLE h, rcevt_observed what);
void rcevt_observer_set(RCEVT_HANDLE h, rcevt_observer_fn fn);

// Initialises the registry (once; later calls do nothing).
void rcevt_init(void);

// Number of record / registrant-node pools in use (the first one is static).
struct rcevt_pool_stats {
  uint32_t record_pools;
  uint32_t node_pools;
  uint32_t records_in_use;
  uint32_t nodes_in_use;
};
rcevt_pool_stats rcevt_stats(void);
