// Shared state of the graph's files: the name directory, the pools, the
// two work queues, the graph lock and the log. Private to core/power/npa.
#ifndef NPA_INTERNAL_H
#define NPA_INTERNAL_H

#include <cstdint>
#include <cstring>

#include "CoreUtils.h"
#include "ULogFront.h"
#include "err.h"
#include "npa.h"

// A name entry: the directory is a list of these, newest first.
struct npa_link {
  npa_link *next, *prev;
  const char *name;
  npa_resource *resource;
};

struct npa_event {
  npa_event *prev, *next;
  uint32_t trigger_type;  // NPA_EVENT_DISARMED while limits are unset
  const char *name;
  npa_resource *resource;
  int64_t lo, hi;
  npa_callback callback;
  void *context;
  uint32_t custom_data;
};

struct npa_event_header {
  npa_event *list;
  npa_event *monitors;
  uint32_t change_count;  // change, watermark and threshold events (atomic adds)
  uint32_t monitor_count;
  uint32_t reserved2_taken;
  uint32_t custom_count;  // atomic adds
};

// The change record the pipeline posts to the event queue.
struct npa_change_record {
  void (*fn)(void *record);
  npa_resource *resource;
  npa_resource_state old_state, new_state;
  int32_t old_headroom, new_headroom;
};

// Pending-define record: a node waiting for its dependencies, or a name
// list waiting to exist.
struct npa_pending {
  npa_callback callback;
  void *context;
  npa_node_definition *node;     // or null for a name list
  const char *const *names;
  uint32_t count;
  uint32_t next;
};

namespace npa {

struct State {
  bool ready;
  ULogHandle log;
  CoreMutex *graph_lock;
  CoreMutex *event_lock;
  CorePool resources, internals, clients, events, links, cells;
  CoreObjectQueue *event_queue;
  CoreObjectQueue *async_queue;
  npa_link *directory;
  npa_link *pending_notify;
  npa_resource *in_stm;
};
State &state();

inline bool name_too_long(const char *name) { return std::strlen(name) >= NPA_MAX_RESOURCE_NAME; }
inline bool same_name(const char *a, const char *b) { return std::strncmp(a, b, NPA_MAX_RESOURCE_NAME) == 0; }

struct GraphGuard {
  GraphGuard() { Core_MutexLock(state().graph_lock); }
  ~GraphGuard() { Core_MutexUnlock(state().graph_lock); }
};
struct ResourceGuard {
  npa_resource *r;
  explicit ResourceGuard(npa_resource *res) : r(res) { Core_MutexLock(r->node_lock); }
  ~ResourceGuard() { Core_MutexUnlock(r->node_lock); }
};

// Directory (graph lock held by the caller): the first link of a list,
// walked from its head, whose name matches; null when none.
npa_link *npa_find_by_name(npa_link *list, const char *name);
bool is_marker(const npa_resource *r);
inline bool is_created(const npa_resource *r) { return r && r->definition; }
// Created resource of a name, or null (takes the graph lock).
npa_resource *created_resource(const char *name);
npa_resource *marker_resource();

// Pools.
void *pool_alloc(CorePool &pool, const char *module, uint32_t line);

// Events.
void add_waiter(npa_resource *placeholder, npa_event *event);  // event lock
npa_event *new_event();
void post_change(npa_resource *r, npa_resource_state old_state, int32_t old_headroom);
int event_queue_handler(void *item);
uint32_t change_listeners(const npa_resource *r);

// Pipeline.
void process_request(npa_client *client);
int async_queue_handler(void *item);
npa_resource_state assign_state(npa_resource *r, npa_resource_state state);
uint64_t now_ticks();

// RPM protocol: the two protocol nodes, defined once "/init/rpm" exists.
void define_rpm_protocol();

}  // namespace npa

#define NPA_LOG(n, ...) ULogFront_RealTimePrintf(npa::state().log, (n), __VA_ARGS__)
#define NPA_FATAL(module, p1, p2, p3) ERR_FATAL_AT(module, __LINE__, (uintptr_t)(p1), (uintptr_t)(p2), (uintptr_t)(p3))

#endif
