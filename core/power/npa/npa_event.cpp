// Events, queries, remote resources and the transaction placeholders.
//
// Event callbacks never run inside the request pipeline: the pipeline
// posts a change record to the event queue and the queue's worker
// dispatches it. Standard events join their list from that worker too, so
// an event is not told of changes made before the worker ran. Custom
// events (masks 0x10 and up) run in the dispatcher's thread.
//
// Lock: event lists are guarded by the resource's event lock (the shared
// one until the resource has a header, then its own). Listener and custom
// counts change with atomic adds: the pipeline reads them unlocked.
#include <atomic>
#include <cstring>

#include "memheap.h"
#include "npa_internal.h"

namespace npa {

namespace {

// Serves only the log line in create_standard, which runs before the trigger is checked. An
// out-of-range value must therefore still give a string; the switch further down stops on it.
const char *trigger_name(uint32_t t) {
  switch (t) {
    case 0: return "NPA_TRIGGER_RESERVED_EVENT_0";
    case 1: return "NPA_TRIGGER_RESERVED_EVENT_1";
    case 2: return "NPA_TRIGGER_RESERVED_EVENT_2";
    case 3: return "NPA_TRIGGER_CHANGE_EVENT";
    case 4: return "NPA_TRIGGER_WATERMARK_EVENT";
    case 5: return "NPA_TRIGGER_THRESHOLD_EVENT";
    default: return "unknown event trigger type";
  }
}

// A negative n wraps in the cast and the modular add then subtracts: -1 becomes 0xFFFFFFFF, and 5
// + 0xFFFFFFFF is 4.
void atomic_add(uint32_t &word, int32_t n) {
  std::atomic_ref<uint32_t>(word).fetch_add(static_cast<uint32_t>(n));
}

// Gives the resource its header and its own event lock.
npa_event_header *header_of(npa_resource *r) {
  // The test and the allocation sit under the shared lock, so two first listeners cannot both
  // build a header. The calloc matters as well: lists must start empty and counts at 0.
  Core_MutexLock(state().event_lock);
  if (!r->events) {
    r->events = static_cast<npa_event_header *>(zelt_calloc(1, sizeof(npa_event_header)));
    if (!r->events) NPA_FATAL("npa_event", r, 0, 0);
    CoreMutex *own = CoreMutex_Create(CORE_MUTEX_KIND_OS, 0);
    if (!own) NPA_FATAL("npa_event", r, 0, 0);
    Core_MutexUnlock(state().event_lock);
    r->event_lock = own;
    return r->events;
  }
  Core_MutexUnlock(state().event_lock);
  return r->events;
}

// Inserts at the head, so a walk meets the newest event first. The caller holds the lock that
// guards the list. The links live in the event itself, so an event can be on one list at a time.
void push(npa_event *&head, npa_event *e) {
  e->prev = nullptr;
  e->next = head;
  if (head) head->prev = e;
  head = e;
}

// Work items of the event queue, all starting with their function.
struct AddItem {
  void (*fn)(void *);
  npa_event *event;
};
struct CrossItem {
  void (*fn)(void *);
  npa_event *event;
};

void add_worker(void *item) {
  npa_event *e = static_cast<AddItem *>(item)->event;
  npa_resource *r = e->resource;
  Core_MutexLock(r->event_lock);
  // Monitors go to a list of their own that change_worker does not walk: they are told about other
  // events, not about state changes.
  if (e->trigger_type == NPA_TRIGGER_RESERVED_EVENT_1) push(r->events->monitors, e);
  else push(r->events->list, e);
  Core_MutexUnlock(r->event_lock);
}

// Watermark and threshold events carry the disarmed flag until their limits are set. Without the
// mask, cross_worker would take such a new event for a foreign kind and stop.
bool is_change_kind(uint32_t trigger) {
  const uint32_t t = trigger & ~NPA_EVENT_DISARMED;
  return t == NPA_TRIGGER_CHANGE_EVENT || t == NPA_TRIGGER_WATERMARK_EVENT || t == NPA_TRIGGER_THRESHOLD_EVENT;
}

// Introduces monitors and change-type events to each other, whichever came first. A new monitor is
// called once for each change-type event already listed, so three of them give three calls; a new
// change-type event is shown once to each monitor. The callback data is the event record itself.
void cross_worker(void *item) {
  npa_event *e = static_cast<CrossItem *>(item)->event;
  npa_resource *r = e->resource;
  Core_MutexLock(r->event_lock);
  if (e->trigger_type == NPA_TRIGGER_RESERVED_EVENT_1) {
    for (npa_event *o = r->events->list; o; o = o->next)
      if (is_change_kind(o->trigger_type)) e->callback(e->context, NPA_EVENT_MONITOR, o, sizeof(npa_event));
  } else {
    if (!is_change_kind(e->trigger_type)) NPA_FATAL("npa_event", e, 0, 0);
    for (npa_event *m = r->events->monitors; m; m = m->next) m->callback(m->context, NPA_EVENT_MONITOR, e, sizeof(npa_event));
  }
  Core_MutexUnlock(r->event_lock);
}

// A failed post is fatal because a lost item would mean an event that never joins its list, or a
// change no listener hears of.
void post(void *item) {
  if (CoreObjectQueue_Post(state().event_queue, item) != 0) NPA_FATAL("npa_event", item, 0, 0);
}

template <typename T>
T *make_item(void (*fn)(void *), npa_event *e) {
  auto *it = static_cast<T *>(zelt_malloc(sizeof(T)));
  if (!it) NPA_FATAL("npa_event", e, 0, 0);
  it->fn = fn;
  it->event = e;
  return it;
}

// Judges each event by the before and after values stored in the record, not by the live resource.
// The resource may have moved on by the time the worker runs, and queued changes must still be
// reported one by one.
void change_worker(void *item) {
  auto *rec = static_cast<npa_change_record *>(item);
  npa_resource *r = rec->resource;
  if (!r || !r->events) NPA_FATAL("npa_event", r, 0, 0);
  const bool changed = rec->new_state != rec->old_state;
  const int dir = rec->new_headroom > rec->old_headroom ? 1 : rec->new_headroom < rec->old_headroom ? -1 : 0;
  // Callback data is three words: name, new state, new headroom. Headroom passes through uint32_t
  // so that a negative value is not sign-extended into a wider word: -1 arrives as 0xFFFFFFFF. The
  // array is on this stack, so a callback must copy what it wants to keep.
  uintptr_t data[3] = {reinterpret_cast<uintptr_t>(r->definition->name), rec->new_state,
                       static_cast<uintptr_t>(static_cast<uint32_t>(rec->new_headroom))};
  Core_MutexLock(r->event_lock);
  for (npa_event *e = r->events->list; e; e = e->next) {
    if (e->trigger_type & NPA_EVENT_DISARMED) continue;
    uint32_t code = 0;
    switch (e->trigger_type) {
      case NPA_TRIGGER_CHANGE_EVENT:
        if (changed) code = NPA_EVENT_CHANGE;
        break;
      case NPA_TRIGGER_WATERMARK_EVENT:
        // Fires on the crossing only, not while headroom stays beyond the mark. With hi 50, 30 to
        // 50 fires and 50 to 60 does not; with lo 10, 20 to 10 fires and 10 to 5 does not.
        if (dir > 0 && rec->old_headroom < e->hi && e->hi <= rec->new_headroom) code = NPA_EVENT_HI_WATERMARK;
        else if (dir < 0 && rec->new_headroom <= e->lo && e->lo < rec->old_headroom) code = NPA_EVENT_LO_WATERMARK;
        break;
      case NPA_TRIGGER_THRESHOLD_EVENT: {
        if (!changed) break;
        // States compare as unsigned, so the limits are cut to 32 bits before they widen;
        // 0x80000000 then stays above 1 instead of turning negative.
        const uint64_t lo = static_cast<uint32_t>(e->lo), hi = static_cast<uint32_t>(e->hi);
        const uint64_t o = rec->old_state, n = rec->new_state;
        // With lo 10 and hi 20: 15 to 5 reports LO, 15 to 25 reports HI, 5 to 15 reports NOMINAL.
        // A jump over the whole band reports the side it lands on, so 5 to 25 is HI. A move that
        // stays on one side, such as 5 to 7, reports nothing.
        if (n < lo && lo <= o) code = NPA_EVENT_THRESHOLD_LO;
        else if (hi < n && o <= hi) code = NPA_EVENT_THRESHOLD_HI;
        else if (lo <= n && n <= hi && (o < lo || o > hi)) code = NPA_EVENT_THRESHOLD_NOMINAL;
        break;
      }
      default: break;
    }
    // The callback runs with the event lock held, so a slow one delays arming and custom dispatch
    // on the same resource.
    if (code) e->callback(e->context, code, data, sizeof data);
  }
  Core_MutexUnlock(r->event_lock);
}

// Failures fall into two groups. A missing resource, a missing event queue or a marker gives null
// and a log line; a bad event name, a null callback or an unknown trigger is fatal.
npa_event *create_standard(const char *resource_name, const char *event_name, uint32_t trigger, npa_callback cb, void *ctx) {
  npa_init();
  NPA_LOG(3, "npa_create_event (resource: \"%s\") (event: \"%s\") (type: \"%s\")", resource_name, event_name,
          trigger_name(trigger));
  npa_resource *r = nullptr;
  {
    GraphGuard g;
    npa_link *l = resource_name ? npa_find_by_name(state().directory, resource_name) : nullptr;
    // Trigger 0 waits for creation, so it accepts a record that is still a placeholder; the other
    // triggers need a created resource.
    if (l && (is_created(l->resource) || trigger == NPA_TRIGGER_RESERVED_EVENT_0)) r = l->resource;
  }
  if (!r) {
    NPA_LOG(2, "\tFAILED npa_new_event \"%s\": resource \"%s\" does not exist", event_name, resource_name);
    return nullptr;
  }
  if (!state().event_queue) {
    NPA_LOG(1, "\tFAILED npa_new_event \"%s\": NPA target configuration does not support async events", event_name);
    return nullptr;
  }
  if (is_marker(r)) {
    NPA_LOG(2, " Can't create event \"%s\" against marker resource \"%s\"", event_name, resource_name);
    return nullptr;
  }
  if (!event_name || name_too_long(event_name) || !cb) NPA_FATAL("npa_event", event_name, cb, 0);
  // Must come before the switch, which changes counts inside the header.
  if (trigger != NPA_TRIGGER_RESERVED_EVENT_0) header_of(r);
  npa_event *e = new_event();
  e->name = event_name;
  e->resource = r;
  e->trigger_type = trigger;
  e->callback = cb;
  e->context = ctx;
  bool cross = false;
  switch (trigger) {
    case NPA_TRIGGER_RESERVED_EVENT_0:
      add_waiter(r, e);
      return e;
    case NPA_TRIGGER_RESERVED_EVENT_1:
      // Counts go up here, in the caller's thread, while the list entry follows later from the
      // worker. Code that reads a count may therefore see a listener that is not yet on the list.
      atomic_add(r->events->monitor_count, 1);
      cross = true;
      break;
    case NPA_TRIGGER_RESERVED_EVENT_2:
      if (r->events->reserved2_taken) NPA_FATAL("npa_event", r, 0, 0);
      r->events->reserved2_taken = 1;
      break;
    case NPA_TRIGGER_CHANGE_EVENT:
      atomic_add(r->events->change_count, 1);
      cross = r->events->monitor_count != 0;
      break;
    case NPA_TRIGGER_WATERMARK_EVENT:
    case NPA_TRIGGER_THRESHOLD_EVENT:
      atomic_add(r->events->change_count, 1);
      // Stays silent until arm() sets the limits. An armed threshold event with both limits still
      // 0 would report HI on a change from 0 to 1.
      e->trigger_type |= NPA_EVENT_DISARMED;
      cross = r->events->monitor_count != 0;
      break;
    default: NPA_FATAL("npa_event", trigger, 0, 0);
  }
  // The add is posted ahead of the introduction, and the handle may reach the caller before either
  // has run. Arming it early works, since arm() needs only the event and its resource.
  post(make_item<AddItem>(add_worker, e));
  if (cross) post(make_item<CrossItem>(cross_worker, e));
  return e;
}

// Sets an event's limits and arms it.
void arm(npa_event *e, int64_t lo, int64_t hi) {
  if (!e) return;
  // Both limits and the cleared flag change under the lock, so change_worker cannot see one new
  // limit beside an old one. The 64-bit parameters hold signed headroom and unsigned states alike.
  Core_MutexLock(e->resource->event_lock);
  e->lo = lo;
  e->hi = hi;
  e->trigger_type &= ~NPA_EVENT_DISARMED;
  Core_MutexUnlock(e->resource->event_lock);
}

}  // namespace

// Pool entries are cleared here because callers fill in only some fields. No null check is needed:
// pool_alloc stops when the pool is empty.
npa_event *new_event() {
  auto *e = static_cast<npa_event *>(pool_alloc(state().events, "npa_event", __LINE__));
  std::memset(e, 0, sizeof *e);
  return e;
}

void add_waiter(npa_resource *placeholder, npa_event *e) {
  if (!placeholder->events) {
    placeholder->events = static_cast<npa_event_header *>(zelt_calloc(1, sizeof(npa_event_header)));
    if (!placeholder->events) NPA_FATAL("npa_event", placeholder, 0, 0);
  }
  // Placeholders are zeroed records without an event lock of their own, so the shared one guards
  // their waiters. drain_notifications detaches the list under the same lock.
  Core_MutexLock(state().event_lock);
  push(placeholder->events->list, e);
  Core_MutexUnlock(state().event_lock);
}

// Disarmed events are counted too, so a nonzero result does not promise that a callback will fire.
// No header means 0.
uint32_t change_listeners(const npa_resource *r) {
  return r->events ? std::atomic_ref<uint32_t>(const_cast<npa_resource *>(r)->events->change_count).load() : 0;
}

// The new values are read from the resource at this moment. Call it after the new state is in
// place and before it can change again.
void post_change(npa_resource *r, npa_resource_state old_state, int32_t old_headroom) {
  auto *rec = static_cast<npa_change_record *>(zelt_malloc(sizeof(npa_change_record)));
  if (!rec) NPA_FATAL("npa_event", r, 0, 0);
  *rec = {change_worker, r, old_state, r->active_state, old_headroom, r->active_headroom};
  // Until "/npa/in_stm" has been created, in_stm is null and the post takes no extra lock.
  // Afterwards the post is made under that resource's node lock, except for changes of that
  // resource itself.
  npa_resource *stm = state().in_stm;
  if (stm && stm != r) Core_MutexLock(stm->node_lock);
  post(rec);
  if (stm && stm != r) Core_MutexUnlock(stm->node_lock);
}

// Each item begins with the function that handles it, so the first pointer in the memory is the
// one to call. A new item type must keep that field first.
int event_queue_handler(void *item) {
  if (!item) NPA_FATAL("npa_event", 0, 0, 0);
  (*static_cast<void (**)(void *)>(item))(item);
  return 0;
}

}  // namespace npa

using namespace npa;

extern "C" {

npa_event_handle npa_create_event(const char *resource_name, const char *event_name, uint32_t trigger_type,
                                  npa_callback callback, void *context) {
  return create_standard(resource_name, event_name, trigger_type, callback, context);
}

npa_event_handle npa_create_custom_event(const char *resource_name, const char *event_name, uint32_t event_mask,
                                         uint32_t custom_data, npa_callback callback, void *context) {
  npa_init();
  if (!event_name || name_too_long(event_name)) NPA_FATAL("npa_event", event_name, 0, 0);
  npa_event *e = new_event();
  e->name = event_name;
  e->trigger_type = event_mask;
  e->custom_data = custom_data;
  e->callback = callback;
  e->context = context;
  // Without a resource name the event is created but joins no list, so npa_dispatch_custom_events
  // does not reach it. A name that is not yet created is fatal here, unlike in create_standard.
  if (resource_name) {
    npa_resource *r = created_resource(resource_name);
    if (!r) NPA_FATAL("npa_event", resource_name, 0, 0);
    e->resource = r;
    header_of(r);
    atomic_add(r->events->custom_count, 1);
    Core_MutexLock(r->event_lock);
    push(r->events->list, e);
    Core_MutexUnlock(r->event_lock);
  }
  NPA_LOG(3, "npa_create_custom_event (event: 0x%08x) (event_name: \"%s\") (resource: \"%s\")", e, event_name,
          resource_name ? resource_name : "");
  return e;
}

npa_event_handle npa_register_event(const char *resource_name, const char *event_name, uint32_t trigger,
                                    npa_callback callback, void *context) {
  if (trigger >= NPA_TRIGGER_CUSTOM_EVENT1)
    return npa_create_custom_event(resource_name, event_name, trigger, 0, callback, context);
  return npa_create_event(resource_name, event_name, trigger, callback, context);
}

void npa_set_event_watermarks(npa_event_handle e, int32_t lo, int32_t hi) { arm(e, lo, hi); }
void npa_set_event_thresholds(npa_event_handle e, npa_resource_state lo, npa_resource_state hi) { arm(e, lo, hi); }

void npa_dispatch_custom_events(npa_resource *r, uint32_t mask, void *data) {
  if (!r) NPA_FATAL("npa_event", 0, 0, 0);
  NPA_LOG(2, "npa_dispatch_custom_events (resource: \"%s\") (event_type: 0x%08x)", r->definition->name, mask);
  if (!r->events || std::atomic_ref<uint32_t>(r->events->custom_count).load() == 0) return;
  Core_MutexLock(r->event_lock);
  // Standard events share this list, and their small trigger numbers could overlap the mask:
  // trigger 3 and mask 0x13 have bits in common. The lower bound keeps them out. The callback
  // receives the whole mask, not just the matching bits.
  for (npa_event *e = r->events->list; e; e = e->next)
    if (e->trigger_type >= NPA_TRIGGER_CUSTOM_EVENT1 && (e->trigger_type & mask)) e->callback(e->context, mask, data, 4);
  Core_MutexUnlock(r->event_lock);
}

// ---- queries ----------------------------------------------------------------

npa_query_handle npa_create_query_handle(const char *resource_name) {
  // The handle is the directory link, not the resource, so a link query hook can see which name,
  // alias or not, was asked for.
  if (!resource_name) return nullptr;
  npa_init();
  GraphGuard g;
  npa_link *l = npa_find_by_name(state().directory, resource_name);
  return l && is_created(l->resource) ? l : nullptr;
}

npa_resource *npa_query_get_resource(npa_query_handle h) {
  if (!h) NPA_FATAL("npa_query", 0, 0, 0);
  return h->resource;
}

uint32_t npa_query(npa_query_handle h, uint32_t id, npa_query_result *result) {
  if (!h) return NPA_QUERY_UNKNOWN_RESOURCE;
  npa_resource *r = h->resource;
  if (!r) NPA_FATAL("npa_query", h, 0, 0);
  if (is_marker(r)) return NPA_QUERY_UNSUPPORTED_QUERY_ID;
  if (!result) return NPA_QUERY_NULL_POINTER;
  npa_resource_definition *d = r->definition;
  uint32_t st = NPA_QUERY_UNSUPPORTED_QUERY_ID;
  // The link hook is asked first, then the resource hook, then the built-in answers. Only
  // "unsupported" passes the query on; any other status from a hook, errors included, is final.
  if (d->link_query_fcn) st = d->link_query_fcn(h, id, result);
  if (st == NPA_QUERY_UNSUPPORTED_QUERY_ID && d->query_fcn) st = d->query_fcn(r, id, result);
  if (st != NPA_QUERY_UNSUPPORTED_QUERY_ID) return st;
  result->type = NPA_QUERY_TYPE_STATE;
  switch (id) {
    case NPA_QUERY_CURRENT_STATE: result->data.state = r->active_state; return 0;
    case NPA_QUERY_ACTIVE_MAX: result->data.state = r->active_max; return 0;
    case NPA_QUERY_RESOURCE_MAX: result->data.state = d->max; return 0;
    case NPA_QUERY_RESOURCE_DISABLED: result->data.state = (r->sequence & 0x2u) ? 1 : 0; return 0;
    case NPA_QUERY_REQUEST_STATE: result->data.state = r->request_state; return 0;
    case NPA_QUERY_RESOURCE_ATTRIBUTES:
      result->type = NPA_QUERY_TYPE_VALUE;
      result->data.value = d->attributes;
      return 0;
    case NPA_QUERY_NODE_ATTRIBUTES:
      result->type = NPA_QUERY_TYPE_VALUE;
      result->data.value = r->node->attributes;
      return 0;
    default:
      result->type = NPA_QUERY_TYPE_REFERENCE;
      result->data.reference = nullptr;
      return NPA_QUERY_UNSUPPORTED_QUERY_ID;
  }
}

// A null or not yet created name gives a null handle, which npa_query turns into
// NPA_QUERY_UNKNOWN_RESOURCE.
uint32_t npa_query_by_name(const char *name, uint32_t id, npa_query_result *result) {
  return npa_query(npa_create_query_handle(name), id, result);
}

uint32_t npa_query_by_client(npa_client_handle c, uint32_t id, npa_query_result *result) {
  if (!c) NPA_FATAL("npa_query", 0, 0, 0);
  if (id == NPA_QUERY_CLIENT_ACTIVE_REQUEST) {
    if (!result) return NPA_QUERY_NULL_POINTER;
    if (c->type == NPA_CLIENT_VECTOR || c->type == NPA_CLIENT_SUPPRESSIBLE_VECTOR) {
      result->type = NPA_QUERY_TYPE_STATE_VECTOR;
      // Hands out the pointer held in the client's request, not a copy of the vector.
      result->data.vector = NPA_ACTIVE_REQUEST(c).pointer;
    } else {
      result->type = NPA_QUERY_TYPE_STATE;
      result->data.state = NPA_ACTIVE_REQUEST(c).state;
    }
    return 0;
  }
  return npa_query_by_name(c->resource_name, id, result);
}

// ---- transactions -------------------------------------------------------------

npa_transaction_handle npa_define_transaction(const char *, uint32_t, uint32_t, const char *const[]) {
  return NPA_TRANSACTION_HANDLE;
}
// Begin and end have empty bodies, so requests made between them are neither held back nor grouped
// by these calls.
void npa_begin_transaction(npa_transaction_handle) {}
void npa_end_transaction(npa_transaction_handle) {}

}  // extern "C"
