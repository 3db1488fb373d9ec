// Event registry of the start-up framework: named signal events and
// callback events (one record per name), 31 hash buckets.
//
// Ownership: event records and registrant nodes come from pools of 16. The
// first pool of each kind is static; further pools are taken from the
// default heap when a free list runs empty and are never given back. Freed
// nodes return to their free list. A record's name is a heap copy owned by
// the record; records live for the whole run.
//
// Locks (all kernel-layer mutexes): the registry lock guards the free
// lists, the pool counters and the bucket chains; the creation lock makes
// look-up-then-insert atomic; each record's mutex guards its count and its
// registrant list. Order: creation lock before registry lock, a record's
// mutex before the registry lock; the registry lock is never held while a
// record's mutex is taken, and no thread blocks while holding a record's
// mutex except inside a callback round.
#include <cstdlib>
#include <cstring>

#include "memheap.h"
#include "zelt_report.h"
#include "rcevt.h"
#include "rcevt_internal.h"
#include "rcinit_hash.h"
#include "rcinit_lock.h"
#include "rcinit_timer.h"
#include "rtos/rtos.h"
#include "zelt_boot.h"
#include "zelt.h"

namespace {

constexpr uint32_t kRecordMarker = 0xC00C1E00u;
constexpr uint32_t kNodeMarker = 0xC00C1E11u;
constexpr uint32_t kInitMarker = 0xC00C1E00u;
constexpr uint32_t kPoolItems = 16;
constexpr uint32_t kBuckets = 31;

constexpr uint8_t kKindCallback0 = 0x11;  // fn()
constexpr uint8_t kKindCallback1 = 0x12;  // fn(arg)
constexpr uint8_t kKindCallback2 = 0x13;  // fn(arg, arg2)
constexpr uint8_t kKindFree = 0xFF;

constexpr uint16_t kFatalNoRecordLine = 250;
constexpr uint16_t kFatalNoNodeLine = 136;
constexpr uint16_t kFatalCallbackLimitLine = 1012;

}  // namespace

struct rcevt_node {
  uint8_t kind;
  uint32_t threshold;
  uintptr_t data[3];  // signal + mask, or function + arguments
  rcevt_node *next;
  uint32_t marker;
};

struct rcevt_record {
  uint32_t marker;  // kRecordMarker once formatted (mutex created)
  char *name;
  uint32_t count;
  rcevt_node *registrants;  // newest first
  rcevt_record *bucket_next;  // also the free-list link
  zelt_mutex_t mutex;
  rcinit_timer timer;  // time limit of a callback round
  rcevt_observer_fn observer;
};

namespace {

struct RecordPool {
  rcevt_record items[kPoolItems];
};
struct NodePool {
  rcevt_node items[kPoolItems];
};

RecordPool g_record_pool0;
NodePool g_node_pool0;
rcevt_record *g_free_records;
rcevt_node *g_free_nodes;
rcevt_pool_stats g_stats;
bool g_heap_enabled;
rcevt_record *g_buckets[kBuckets];
zelt_mutex_t g_registry_lock;
zelt_mutex_t g_create_lock;
volatile uint32_t g_init_marker;
volatile bool g_init_done;

using Lock = rcinit_guard;

// The registry belongs to one boot: its records hold kernel mutexes and
// timers of that boot, and its later pools come from that boot's heap.
void reset_for_boot() {
  g_record_pool0 = RecordPool{};
  g_node_pool0 = NodePool{};
  g_free_records = nullptr;
  g_free_nodes = nullptr;
  g_stats = rcevt_pool_stats{};
  g_heap_enabled = false;
  for (auto &b : g_buckets) b = nullptr;
  g_registry_lock = zelt_mutex_t{};
  g_create_lock = zelt_mutex_t{};
  g_init_marker = 0;
  g_init_done = false;
}
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add(reset_for_boot);

void add_records(RecordPool *p) {
  for (auto &r : p->items) {
    r.bucket_next = g_free_records;
    g_free_records = &r;
  }
  g_stats.record_pools++;
}

void add_nodes(NodePool *p) {
  for (auto &n : p->items) {
    n.kind = kKindFree;
    n.marker = kNodeMarker;
    n.next = g_free_nodes;
    g_free_nodes = &n;
  }
  g_stats.node_pools++;
}

// Takes an item from its free list, adding a heap pool when it is empty;
// null when neither has one.
template <typename Item, typename Pool, Item *Item::*Link>
Item *take(Item *&free_list, void (*add_pool)(Pool *), uint32_t &in_use) {
  Lock l(&g_registry_lock);
  if (!free_list && g_heap_enabled) {
    if (auto *p = static_cast<Pool *>(zelt_calloc(1, sizeof(Pool)))) add_pool(p);
  }
  Item *it = free_list;
  if (!it) return nullptr;
  free_list = it->*Link;
  it->*Link = nullptr;
  in_use++;
  return it;
}

rcevt_record *take_record() {
  return take<rcevt_record, RecordPool, &rcevt_record::bucket_next>(g_free_records, add_records,
                                                                    g_stats.records_in_use);
}

rcevt_node *take_node() {
  rcevt_node *n =
      take<rcevt_node, NodePool, &rcevt_node::next>(g_free_nodes, add_nodes, g_stats.nodes_in_use);
  if (!n) ZELT_FATAL_AT("rcevt_common", kFatalNoNodeLine, 0, 0, 0);
  return n;
}

void give_record(rcevt_record *r) {
  Lock l(&g_registry_lock);
  r->bucket_next = g_free_records;
  g_free_records = r;
  g_stats.records_in_use--;
}

void give_node(rcevt_node *n) {
  Lock l(&g_registry_lock);
  n->kind = kKindFree;
  n->data[0] = n->data[1] = n->data[2] = 0;
  n->next = g_free_nodes;
  g_free_nodes = n;
  g_stats.nodes_in_use--;
}

rcevt_record *find(const char *name) {
  if (!name) return nullptr;
  Lock l(&g_registry_lock);
  for (rcevt_record *r = g_buckets[rcinit_elf_hash(name) % kBuckets]; r; r = r->bucket_next)
    if (r->name == name || std::strcmp(r->name, name) == 0) return r;
  return nullptr;
}

rcevt_record *create(const char *name) {
  if (!name) return nullptr;
  rcevt_init();
  Lock creating(&g_create_lock);
  if (rcevt_record *r = find(name)) return r;
  rcevt_record *r = take_record();
  if (!r) ZELT_FATAL_AT("rcevt_common", kFatalNoRecordLine, 0, 0, 0);
  size_t len = std::strlen(name) + 1;
  char *copy = static_cast<char *>(zelt_malloc(len));
  if (!copy) {
    give_record(r);
    return nullptr;
  }
  std::memcpy(copy, name, len);
  if (r->marker != kRecordMarker) {
    zelt_pimutex_init(&r->mutex);
    r->marker = kRecordMarker;
  }
  r->name = copy;
  r->count = 0;
  r->registrants = nullptr;
  r->observer = nullptr;
  Lock l(&g_registry_lock);
  uint32_t b = rcinit_elf_hash(name) % kBuckets;
  r->bucket_next = g_buckets[b];
  g_buckets[b] = r;
  return r;
}

rcevt_record *search(const char *name) {
  rcevt_init();
  return find(name);
}

bool valid(const rcevt_record *r) { return r && r->marker == kRecordMarker; }

void observe(rcevt_record *r, rcevt_observed what) {
  if (rcevt_observer_fn fn = r->observer) fn(r, what);
}

// Adds signal with mask and threshold, or updates its existing registration.
// Caller holds the record's mutex.
void add_signal(rcevt_record *r, zelt_signal_t *sig, uint32_t mask, uint32_t threshold) {
  for (rcevt_node *n = r->registrants; n; n = n->next) {
    if (n->kind == RCEVT_SIGEX_TYPE_SIGZELT && n->data[0] == reinterpret_cast<uintptr_t>(sig)) {
      n->data[1] = mask;
      n->threshold = threshold;
      return;
    }
  }
  rcevt_node *n = take_node();
  n->kind = RCEVT_SIGEX_TYPE_SIGZELT;
  n->threshold = threshold;
  n->data[0] = reinterpret_cast<uintptr_t>(sig);
  n->data[1] = mask;
  n->data[2] = 0;
  n->next = r->registrants;
  r->registrants = n;
}

// Unlinks the registration of sig; caller holds the record's mutex.
rcevt_node *remove_signal(rcevt_record *r, zelt_signal_t *sig) {
  for (rcevt_node **pp = &r->registrants; *pp; pp = &(*pp)->next) {
    rcevt_node *n = *pp;
    if (n->kind == RCEVT_SIGEX_TYPE_SIGZELT && n->data[0] == reinterpret_cast<uintptr_t>(sig)) {
      *pp = n->next;
      n->next = nullptr;
      return n;
    }
  }
  return nullptr;
}

uint32_t count_kinds(rcevt_record *r, uint8_t a, uint8_t b) {
  if (!valid(r)) return 0;
  Lock l(&r->mutex);
  uint32_t k = 0;
  for (rcevt_node *n = r->registrants; n; n = n->next)
    if (n->kind == a || n->kind == b) k++;
  return k;
}

void callback_limit_expired(uintptr_t) {
  ZELT_FATAL_AT("rcecb", kFatalCallbackLimitLine, 0, 0, 0);
}

}  // namespace

void rcevt_init(void) {
  rcinit_once(g_init_done, [] {
    zelt_pimutex_init(&g_registry_lock);
    zelt_pimutex_init(&g_create_lock);
    add_records(&g_record_pool0);
    add_nodes(&g_node_pool0);
    g_heap_enabled = true;
    g_init_marker = kInitMarker;
  });
}

void rcevt_observer_set(RCEVT_HANDLE h, rcevt_observer_fn fn) {
  if (valid(h)) h->observer = fn;
}

rcevt_pool_stats rcevt_stats(void) {
  rcevt_init();
  Lock l(&g_registry_lock);
  return g_stats;
}

extern "C" {

RCEVT_HANDLE rcevt_create_name(const char *name) { return create(name); }
RCEVT_HANDLE rcevt_search_name(const char *name) { return search(name); }

RCEVT_HANDLE rcevt_signal_handle(RCEVT_HANDLE h) {
  if (!valid(h)) return nullptr;
  {
    Lock l(&h->mutex);
    uint32_t count = ++h->count;
    for (rcevt_node *n = h->registrants; n; n = n->next)
      if (n->kind == RCEVT_SIGEX_TYPE_SIGZELT && n->threshold <= count)
        zelt_signal_set(reinterpret_cast<zelt_signal_t *>(n->data[0]),
                        static_cast<uint32_t>(n->data[1]));
  }
  observe(h, rcevt_observed::signalled);
  return h;
}

RCEVT_HANDLE rcevt_signal_name(const char *name) { return rcevt_signal_handle(create(name)); }

uint32_t rcevt_getcount_handle(RCEVT_HANDLE h) {
  if (!valid(h)) return 0;
  Lock l(&h->mutex);
  return h->count;
}

uint32_t rcevt_getcount_name(const char *name) { return rcevt_getcount_handle(search(name)); }

uint32_t rcevt_getregistrants_handle(RCEVT_HANDLE h) {
  return count_kinds(h, RCEVT_SIGEX_TYPE_SIGZELT, RCEVT_SIGEX_TYPE_SIGALT);
}

uint32_t rcevt_getregistrants_name(const char *name) {
  return rcevt_getregistrants_handle(search(name));
}

RCEVT_HANDLE rcevt_register_sigex_handle(RCEVT_HANDLE h, uint32_t type, const void *sigex) {
  if (!valid(h) || type != RCEVT_SIGEX_TYPE_SIGZELT || !sigex) return nullptr;
  const auto *s = static_cast<const rcevt_sigex_zelt *>(sigex);
  if (!s->signal) return nullptr;
  {
    Lock l(&h->mutex);
    add_signal(h, s->signal, s->mask, 1);
  }
  observe(h, rcevt_observed::registered);
  return h;
}

RCEVT_HANDLE rcevt_register_sigex_name(const char *name, uint32_t type, const void *sigex) {
  return rcevt_register_sigex_handle(create(name), type, sigex);
}

RCEVT_HANDLE rcevt_unregister_sigex_handle(RCEVT_HANDLE h, uint32_t type, const void *sigex) {
  if (!valid(h) || type != RCEVT_SIGEX_TYPE_SIGZELT || !sigex) return nullptr;
  const auto *s = static_cast<const rcevt_sigex_zelt *>(sigex);
  rcevt_node *n;
  {
    Lock l(&h->mutex);
    n = remove_signal(h, s->signal);
  }
  if (!n) return nullptr;
  give_node(n);
  return h;
}

RCEVT_HANDLE rcevt_unregister_sigex_name(const char *name, uint32_t type, const void *sigex) {
  return rcevt_unregister_sigex_handle(search(name), type, sigex);
}

RCEVT_HANDLE rcevt_wait_count_handle(RCEVT_HANDLE h, uint32_t count) {
  if (!valid(h)) return nullptr;
  // The waiter's own signal object lives on its stack: nothing to allocate
  // and nothing that can fail.
  zelt_signal_t sig{};
  bool registered = false;
  zelt_signal_init(&sig);
  {
    Lock l(&h->mutex);
    if (h->count < count) {
      add_signal(h, &sig, 1, count);
      registered = true;
    }
  }
  if (registered) {
    zelt_signal_wait(&sig, 1, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
    rcevt_node *n;
    {
      Lock l(&h->mutex);
      n = remove_signal(h, &sig);
    }
    if (n) give_node(n);
  }
  zelt_signal_destroy(&sig);
  return h;
}

RCEVT_HANDLE rcevt_wait_count_name(const char *name, uint32_t count) {
  return rcevt_wait_count_handle(create(name), count);
}

RCECB_HANDLE rcecb_create_name(const char *name) { return create(name); }
RCECB_HANDLE rcecb_search_name(const char *name) { return search(name); }

RCECB_HANDLE rcecb_register_name(const char *name, void (*fn)(void)) {
  rcevt_record *h = create(name);
  if (!valid(h) || !fn) return nullptr;
  Lock l(&h->mutex);
  uintptr_t f = reinterpret_cast<uintptr_t>(fn);
  for (rcevt_node *n = h->registrants; n; n = n->next)
    if (n->kind == kKindCallback0 && n->data[0] == f) return h;
  rcevt_node *n = take_node();
  n->kind = kKindCallback0;
  n->threshold = 0;
  n->data[0] = f;
  n->data[1] = n->data[2] = 0;
  n->next = h->registrants;
  h->registrants = n;
  return h;
}

uint32_t rcecb_getcontexts_name(const char *name) {
  return count_kinds(search(name), kKindCallback0, kKindCallback0);
}

RCECB_HANDLE rcecb_signal_name(const char *name, rcecb_timeout *limit) {
  rcevt_record *h = create(name);
  if (!valid(h)) return nullptr;
  uint32_t ran = 0;
  Lock l(&h->mutex);
  const bool timed = limit && limit->ms != 0;
  if (timed) {
    rcinit_timer_define_call(&h->timer, callback_limit_expired, reinterpret_cast<uintptr_t>(h),
                             false);
    rcinit_timer_arm_ms(&h->timer, limit->ms);
  }
  for (rcevt_node *n = h->registrants; n;) {
    rcevt_node *next = n->next;  // a callback may add at the head, never unlink
    switch (n->kind) {
      case kKindCallback0:
        reinterpret_cast<void (*)(void)>(n->data[0])();
        ran++;
        break;
      case kKindCallback1:
        reinterpret_cast<void (*)(uintptr_t)>(n->data[0])(n->data[1]);
        ran++;
        break;
      case kKindCallback2:
        reinterpret_cast<void (*)(uintptr_t, uintptr_t)>(n->data[0])(n->data[1], n->data[2]);
        ran++;
        break;
      default:
        break;
    }
    n = next;
  }
  if (timed) {
    limit->ms = rcinit_timer_stop_ms(&h->timer);
    rcinit_timer_undefine(&h->timer);
  }
  return ran ? h : nullptr;
}

RCECB_HANDLE rcecb_signal_name_timed(const char *name) {
  rcecb_timeout limit{RCECB_TIMED_LIMIT_MS};
  return rcecb_signal_name(name, &limit);
}

}  // extern "C"
