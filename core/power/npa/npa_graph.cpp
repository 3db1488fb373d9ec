// The name directory and node life: defining nodes, waiting for their
// dependencies, creating them, aliases, markers and resource-available
// callbacks; and the start-up entry "npa".
//
// A name's record is one of: a waiting placeholder (no definition, no
// node: somebody waits), a defined placeholder (node set: the node waits
// for its dependencies), an alias placeholder (node = the alias mark), or
// a created resource (definition set; the two marker records too).
// Placeholders keep their waiters (trigger-0 events) on an event header of
// their own. Linking a created record under a name that had a placeholder
// pushes the old record on the pending-notification list; draining the
// list (after define, alias and marker calls) tells the waiters with no
// graph lock held, then frees the placeholder.
//
// Ownership: resource, link and event records come from the graph's pools
// and are never returned except placeholders, their waiters and their
// superseded links, which the drain frees.
#include <cstring>

#include "ULogCore.h"
#include "memheap.h"
#include "npa_internal.h"
#include "zelt_boot.h"

namespace npa {

namespace {

State g_state;

// Only its address matters. As a placeholder's node it makes is_waiting() false, so the alias name
// can be neither defined nor aliased a second time.
npa_node_definition g_aliased_node_def = {"npa_aliased_node_def", nullptr, 0, nullptr, 0, nullptr, 0, nullptr};

// The two marker records.
npa_resource_definition g_marker_def = {"marker resource", "none", 0, &npa_no_client_plugin, 0,
                                        nullptr, nullptr, nullptr, nullptr};
// Has no driver: marker records are filled in by npa_init and linked directly, without passing
// through create_node.
npa_node_definition g_marker_node = {"marker resource", nullptr, NPA_NODE_NO_LOCK, nullptr, 0, nullptr, 1, &g_marker_def};
npa_resource g_marker = {};
npa_resource_definition g_global_marker_def = {"global marker resource", "none", 0, &npa_no_client_plugin,
                                               0x8, nullptr, nullptr, nullptr, nullptr};
npa_node_definition g_global_marker_node = {"global marker resource", nullptr, NPA_NODE_NO_LOCK, nullptr, 0,
                                            nullptr, 1, &g_global_marker_def};
npa_resource g_global_marker = {};

// NPA target configuration: pool sizes and the log size. Its check word
// must point at the record itself.
struct TargetConfig {
  const TargetConfig *self;
  uint32_t log_bytes;
  CorePoolConfig resources, internals, clients, events, links, cells;
};
// Events and pending records (npa_pending) come from the same pool, so its entry size is the
// larger of the two. Another record type put into that pool must be added to this choice.
const TargetConfig g_config = {
    &g_config, 65536,  // room for every start-up node and client of the board
    {sizeof(npa_resource), 10, 10}, {sizeof(npa_resource_internal), 10, 10},
    {sizeof(npa_client), 20, 10},   {sizeof(npa_event) > sizeof(npa_pending) ? sizeof(npa_event) : sizeof(npa_pending), 10, 10},
    {sizeof(npa_link), 10, 10},     {2 * sizeof(void *), 32, 16},
};

// True for a name that somebody waits for but nobody has claimed. npa_define_node and
// npa_alias_resource may take over only such a record; setting its node claims it.
bool is_waiting(const npa_resource *r) { return r && !r->definition && !r->node; }

// The zeroing is what makes it a waiting placeholder: no definition, no node, no events.
npa_resource *new_placeholder() {
  auto *r = static_cast<npa_resource *>(pool_alloc(g_state.resources, "npa_graph", __LINE__));
  std::memset(r, 0, sizeof *r);
  return r;
}

// Links name to record (graph lock held).
void link_name(const char *name, npa_resource *record) {
  // The directory keeps the name pointer, not a copy, so the string must live as long as the
  // graph. That goes for names passed in by waiters too: if a waiter came first, its string stays
  // in the link when the resource is created later.
  if (!name || !record) NPA_FATAL("npa_graph", name, record, 0);
  npa_link *link = npa_find_by_name(g_state.directory, name);
  // Replacing a created record would strand everybody who holds it, so a second creation under one
  // name is fatal.
  if (link && is_created(link->resource)) {
    NPA_LOG(2, "\tFAILED resource \"%s\" already exists.Defined by node %s", name,
            link->resource->node ? link->resource->node->name : "");
    NPA_FATAL("npa_graph", 0, 0, 0);
  }
  if (!link) {
    link = static_cast<npa_link *>(pool_alloc(g_state.links, "npa_graph", __LINE__));
    link->name = name;
    link->resource = record;
    link->prev = nullptr;
    link->next = g_state.directory;
    if (g_state.directory) g_state.directory->prev = link;
    g_state.directory = link;
    return;
  }
  // The directory link stays where it is and only changes its record. A second link carries the
  // old placeholder to the pending list, so the caller must run drain_notifications once the graph
  // lock is released, or the waiters are not told.
  auto *old = static_cast<npa_link *>(pool_alloc(g_state.links, "npa_graph", __LINE__));
  old->name = link->name;
  old->resource = link->resource;
  old->prev = nullptr;
  old->next = g_state.pending_notify;
  g_state.pending_notify = old;
  link->resource = record;
}

// Takes one entry per round and reads the list head afresh each time. A callback may create
// further nodes, whose entries then join the list and are served by the same loop: if B waits for
// A and C for B, one drain can create both.
void drain_notifications() {
  for (;;) {
    npa_link *entry;
    {
      GraphGuard g;
      entry = g_state.pending_notify;
      if (!entry) return;
      // The entry leaves the list before its callbacks run, since they may drain the list
      // themselves and must not meet it again.
      g_state.pending_notify = entry->next;
    }
    npa_resource *old = entry->resource;
    if (is_created(old)) NPA_FATAL("npa_graph", old, 0, 0);
    npa_event *list = nullptr;
    if (old->events) {
      Core_MutexLock(g_state.event_lock);
      // Detaches the whole waiter list in one step, so the callbacks run without the event lock.
      // Waiters were pushed at the head, so the latest one is called first.
      list = old->events->list;
      old->events->list = nullptr;
      Core_MutexUnlock(g_state.event_lock);
    }
    while (list) {
      npa_event *e = list;
      // The next pointer is read ahead of the callback because the event is freed right after it.
      list = e->next;
      if ((e->trigger_type & ~NPA_EVENT_DISARMED) != NPA_TRIGGER_RESERVED_EVENT_0) NPA_FATAL("npa_graph", e, 0, 0);
      e->callback(e->context, NPA_EVENT_AVAILABLE, const_cast<char *>(entry->name),
                  static_cast<uint32_t>(std::strlen(entry->name)));
      CorePool_Free(&g_state.events, e);
    }
    if (old->events) zelt_free(old->events);
    CorePool_Free(&g_state.resources, old);
    CorePool_Free(&g_state.links, entry);
  }
}

// The dependency check: also the resource-available callback of a waiting
// node, with the pending record as context.
void dependency_check(void *context, uint32_t, void *, uint32_t);

void create_node(npa_pending *p);

void wait_on(const char *name, npa_callback cb, void *context) { npa_resource_available_cb(name, cb, context); }

void dependency_check(void *context, uint32_t, void *, uint32_t) {
  auto *p = static_cast<npa_pending *>(context);
  npa_node_definition *node = p->node;
  // Walks the dependencies from p->next and parks at the first one not yet created. With A created
  // and B missing out of A, B, C, next goes 0, 1, 2 and the node waits on B; when B arrives the
  // walk resumes at C.
  while (p->next < node->dependency_count) {
    const char *dep = node->dependencies[p->next].name;
    if (!created_resource(dep)) {
      NPA_LOG(2, "\tnode waiting on resource (node: \"%s\") (resource: \"%s\")", node->name, dep);
      // Must advance before the wait is registered. If the resource was created in between,
      // wait_on calls back at once, and that nested run may finish the node and free p. Nothing
      // may touch p after wait_on.
      p->next++;
      wait_on(dep, dependency_check, p);
      return;
    }
    p->next++;
  }
  {
    // The lookup and the creation share one hold of the graph lock, so the placeholder checked
    // here is still the one create_node finds.
    GraphGuard g;
    npa_link *first = npa_find_by_name(g_state.directory, node->resources[0].name);
    if (!first || is_created(first->resource) || first->resource->node != node)
      NPA_FATAL("npa_graph", node, 0, 0);
    if (first->resource->sequence & 0x2u) {
      // Held: wait again on the first resource's name.
      p->next = node->dependency_count;
      wait_on(node->resources[0].name, dependency_check, p);
      return;
    }
    create_node(p);
  }
  // The pending record goes back to the events pool only now, because create_node still reads the
  // node and the callback from it.
  CorePool_Free(&g_state.events, p);
}

uint32_t plugin_types(const npa_resource_plugin *p) { return p ? p->supported_clients : 0; }

npa_resource_state *zero_vector(uint32_t n) {
  // A length of 0 still allocates one element, because calloc may return null for an empty request
  // and that would look like lack of memory.
  auto *v = static_cast<npa_resource_state *>(zelt_calloc(n ? n : 1, sizeof(npa_resource_state)));
  if (!v) NPA_FATAL("npa_resource", n, 0, 0);
  return v;
}

// Sets up the vectors according to the client types the plugin supports, each with d->max
// elements. Several fields may point at the same array, so a write through one can show through
// another, and none may be freed on its own.
void alloc_vectors(npa_resource *r, bool has_supp_vec_dep, bool has_supp2_vec_dep) {
  npa_resource_definition *d = r->definition;
  const uint32_t types = plugin_types(r->active_plugin);
  if (r->active_plugin == &npa_identity_plugin) {
    // The identity plugin gets one array for each vector client type it supports. State and
    // semiactive state are the required array itself, not copies.
    if (types & NPA_CLIENT_VECTOR) r->required_state_vector = zero_vector(d->max);
    if (types & NPA_CLIENT_SUPPRESSIBLE_VECTOR) r->suppressible_state_vector = zero_vector(d->max);
    if (types & NPA_CLIENT_SUPPRESSIBLE2_VECTOR) r->suppressible2_state_vector = zero_vector(d->max);
    r->state_vector = r->required_state_vector;
    r->semiactive_state_vector = r->required_state_vector;
  } else {
    // Starts with one array in all three roles and splits a role off only where it can differ:
    // required for suppressible resources, semiactive for suppressible2 vector clients. The extra
    // suppressible arrays also need a dependency of the matching vector type.
    r->state_vector = zero_vector(d->max);
    r->required_state_vector = r->state_vector;
    r->semiactive_state_vector = r->state_vector;
    if (d->attributes & NPA_RESOURCE_SUPPRESSIBLE) {
      r->required_state_vector = zero_vector(d->max);
      if (has_supp_vec_dep) r->suppressible_state_vector = zero_vector(d->max);
    }
    if (types & NPA_CLIENT_SUPPRESSIBLE2_VECTOR) {
      r->semiactive_state_vector = zero_vector(d->max);
      if (has_supp2_vec_dep) r->suppressible2_state_vector = zero_vector(d->max);
    }
  }
  d->attributes |= NPA_RESOURCE_VECTORS_ALLOCATED;
  d->attributes &= ~NPA_RESOURCE_FORCE_DRIVER;
}

// Graph lock held.
void create_node(npa_pending *p) {
  npa_node_definition *node = p->node;
  NPA_LOG(2, "npa_create_node (node: 0x%08x) (node_name: \"%s\")", node, node->name);
  // One lock serves all resources of the node, so locking one of them locks its siblings too.
  CoreMutex *lock = CoreMutex_Create((node->attributes & NPA_NODE_NO_LOCK) ? CORE_MUTEX_KIND_NONE : CORE_MUTEX_KIND_OS, 0);
  if (!lock) NPA_FATAL("npa_graph", node, 0, 0);
  // Bit 1 records a suppressible dependency, bit 2 a suppressible2 one; a node with both gives 3.
  // Each resource starts from this value and adds 4 if its own plugin supports suppressible2
  // clients, which makes 7.
  uint32_t dep_flags = 0;
  bool supp_vec = false, supp2_vec = false;
  for (uint32_t i = 0; i < node->dependency_count; i++) {
    npa_node_dependency &d = node->dependencies[i];
    if (d.client_type == NPA_CLIENT_SUPPRESSIBLE || d.client_type == NPA_CLIENT_SUPPRESSIBLE_VECTOR) dep_flags |= 1;
    if (d.client_type == NPA_CLIENT_SUPPRESSIBLE2 || d.client_type == NPA_CLIENT_SUPPRESSIBLE2_VECTOR) dep_flags |= 2;
    supp_vec |= d.client_type == NPA_CLIENT_SUPPRESSIBLE_VECTOR;
    supp2_vec |= d.client_type == NPA_CLIENT_SUPPRESSIBLE2_VECTOR;
    if (d.client_type == NPA_NO_CLIENT) {
      d.handle = nullptr;
      continue;
    }
    // Dependency clients exist before the driver's first call below, so the driver can already use
    // the handles. A null client is fatal, since dependency_check saw each dependency created.
    d.handle = npa_create_sync_client(d.name, node->name, d.client_type);
    if (!d.handle) NPA_FATAL("npa_graph", node, i, 0);
  }
  // Holds the new records until all are initialised. The fixed size limits a node to 32 resources.
  npa_resource *live[32];
  if (node->resource_count > 32) NPA_FATAL("npa_graph", node, node->resource_count, 0);
  for (uint32_t i = 0; i < node->resource_count; i++) {
    npa_resource_definition *def = &node->resources[i];
    npa_link *link = npa_find_by_name(g_state.directory, def->name);
    // Each name must still lead to the placeholder that npa_define_node claimed for this node.
    if (!link || is_created(link->resource) || link->resource->node != node) NPA_FATAL("npa_graph", def, 0, 0);
    const npa_resource_plugin *plugin = def->plugin;
    // A plugin may supply one of the two client creation functions or neither, but not both.
    if (plugin && plugin->create_client_fcn && plugin->create_client_ex_fcn) NPA_FATAL("npa_resource", def, 0, 0);
    auto *r = static_cast<npa_resource *>(pool_alloc(g_state.resources, "npa_resource", __LINE__));
    std::memset(r, 0, sizeof *r);
    r->_internal = static_cast<npa_resource_internal *>(pool_alloc(g_state.internals, "npa_resource", __LINE__));
    std::memset(r->_internal, 0, sizeof *r->_internal);
    r->definition = def;
    r->node = node;
    r->index = i;
    r->active_plugin = plugin;
    r->active_max = def->max;
    r->node_lock = lock;
    // Starts on the shared event lock; header_of gives the resource its own when the first
    // listener arrives.
    r->event_lock = g_state.event_lock;
    r->log_handle = g_state.log;
    const uint32_t types = plugin_types(plugin);
    r->_internal->flags = dep_flags;
    if (types & (NPA_CLIENT_SUPPRESSIBLE2 | NPA_CLIENT_SUPPRESSIBLE2_VECTOR)) r->_internal->flags |= 4;
    // Must come before alloc_vectors, which reads this attribute to decide on a separate required
    // vector.
    if (types & (NPA_CLIENT_SUPPRESSIBLE | NPA_CLIENT_SUPPRESSIBLE_VECTOR)) def->attributes |= NPA_RESOURCE_SUPPRESSIBLE;
    if (def->attributes & NPA_RESOURCE_VECTOR_STATE) alloc_vectors(r, supp_vec, supp2_vec);
    // The placeholder carries the initial state given to npa_define_node. It is copied now, since
    // the placeholder is freed after the names are relinked.
    r->request_state = link->resource->request_state;
    live[i] = r;
  }
  for (uint32_t i = 0; i < node->resource_count; i++) {
    npa_resource *r = live[i];
    // A temporary client that stands for initialisation in the driver's first call. It lives on
    // this stack, so the driver must not keep its address.
    npa_client init = {};
    init.type = NPA_CLIENT_RESERVED1;
    init.resource = r;
    init.name = node->name;
    init.resource_name = r->definition->name;
    // The driver gets the initial state as its request, and what it returns becomes the active
    // state, which may differ. request_state then goes back to 0, because no client has asked for
    // anything yet.
    const npa_resource_state s = node->driver_fcn(r, &init, r->request_state);
    assign_state(r, s);
    NPA_LOG(4, "\tcreated resource (resource_name: \"%s\") (resource: 0x%08x) (initial state: %d) (active state: %d)",
            r->definition->name, r, r->request_state, r->active_state);
    r->request_state = 0;
  }
  // Names are linked only after the driver has run for every resource, so a lookup cannot return a
  // sibling that is still without a state.
  for (uint32_t i = 0; i < node->resource_count; i++) {
    node->resources[i].handle = live[i];
    link_name(node->resources[i].name, live[i]);
  }
  // Runs with the graph lock held and before the waiters are told. The handles are already set,
  // which in_stm_created relies on.
  if (p->callback)
    p->callback(p->context, 0, const_cast<char *>(node->name), static_cast<uint32_t>(std::strlen(node->name)));
  NPA_LOG(2, "\tend npa_create_node (node: 0x%08x) (node_name: \"%s\")", node, node->name);
}

// ---- alias ----------------------------------------------------------------
struct AliasWait {
  const char *resource_name;
  const char *alias_name;
  npa_callback callback;
  void *context;
};

// Runs once the target exists and points the alias name at the same record. No second resource is
// made, so the definition still shows the original name.
void alias_target_ready(void *context, uint32_t, void *data, uint32_t) {
  auto *a = static_cast<AliasWait *>(context);
  if (!data || !same_name(static_cast<const char *>(data), a->resource_name)) NPA_FATAL("npa_graph", a, 0, 0);
  {
    GraphGuard g;
    npa_link *target = npa_find_by_name(g_state.directory, a->resource_name);
    link_name(a->alias_name, target->resource);
  }
  // Waiters on the alias name are told before the alias's own callback. This may run inside an
  // outer drain, which has already taken its current entry off the list.
  drain_notifications();
  if (a->callback)
    a->callback(a->context, 0, const_cast<char *>(a->alias_name), static_cast<uint32_t>(std::strlen(a->alias_name)));
  NPA_LOG(2, "\tend npa_alias_resource (resource: \"%s\") (alias: \"%s\")", a->resource_name, a->alias_name);
  zelt_free(a);
}

// ---- the nodes of start-up ---------------------------------------------------
npa_resource_state zero_update(npa_resource *, npa_client *) { return 0; }
const npa_resource_plugin g_dev_null_plugin = {zero_update, 0xFFFFFFFFu, nullptr, nullptr, nullptr, nullptr};
npa_resource_state zero_driver(npa_resource *, npa_client *, npa_resource_state) { return 0; }
npa_resource_state pass_driver(npa_resource *, npa_client *, npa_resource_state s) { return s; }
// The mode is enabled before the toggle to a nonzero state and disabled after the toggle to 0, so
// the toggle call itself runs with it enabled when switching on. For 1 the order is enable,
// toggle; for 0 it is toggle, disable.
npa_resource_state lockless_driver(npa_resource *, npa_client *, npa_resource_state s) {
  if (s) CoreMutex_LocklessModeEnable();
  coremutex_lockless_mode_toggle(nullptr, nullptr, s);
  if (!s) CoreMutex_LocklessModeDisable();
  return s;
}

npa_resource_definition g_dev_null_res = {"/dev/null", "n/a", 0xFFFFFFFFu, &g_dev_null_plugin, 0, nullptr, nullptr, nullptr, nullptr};
npa_node_definition g_dev_null = {"/dev/null", zero_driver, 0, nullptr, 0, nullptr, 1, &g_dev_null_res};
npa_resource_definition g_lockless_res = {"/core/mutex/lockless_mode", "toggle", 1, &npa_identity_plugin, 0, nullptr, nullptr, nullptr, nullptr};
npa_node_definition g_lockless = {"/core/mutex/lockless_mode", lockless_driver, NPA_NODE_NO_LOCK, nullptr, 0, nullptr, 1, &g_lockless_res};
npa_resource_definition g_in_stm_res = {"/npa/in_stm", "toggle", 1, &npa_identity_plugin, NPA_RESOURCE_SINGLE_CLIENT, nullptr, nullptr, nullptr, nullptr};
npa_node_definition g_in_stm = {"/npa/in_stm", pass_driver, 0, nullptr, 0, nullptr, 1, &g_in_stm_res};

// Until this has run, post_change sees a null in_stm and posts without the extra lock.
void in_stm_created(void *, uint32_t, void *, uint32_t) { g_state.in_stm = g_in_stm_res.handle; }
void rpm_up(void *, uint32_t, void *, uint32_t) { define_rpm_protocol(); }

// The graph belongs to one boot: its pools, locks and queues come from that
// boot's heap, so a new boot builds the graph afresh at its first call. The
// start-up nodes' handles go with it.
void reset_for_boot() {
  // Clearing the state also clears ready, which makes the next npa_init build everything again.
  g_state = State{};
  g_marker = npa_resource{};
  g_global_marker = npa_resource{};
  g_dev_null_res.handle = nullptr;
  g_lockless_res.handle = nullptr;
  g_in_stm_res.handle = nullptr;
}
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add(reset_for_boot);

}  // namespace

State &state() { return g_state; }

// The caller holds the graph lock while the list is the directory. An empty list or an unknown
// name gives null.
npa_link *npa_find_by_name(npa_link *list, const char *name) {
  for (npa_link *l = list; l; l = l->next)
    if (same_name(l->name, name)) return l;
  return nullptr;
}

// Compares addresses because many names can lead to the same marker record; the record's own name
// says nothing about which one was used.
bool is_marker(const npa_resource *r) { return r == &g_marker || r == &g_global_marker; }
npa_resource *marker_resource() { return &g_marker; }

// npa_init comes first because it creates the graph lock that is taken next. The result may be
// used after the lock is released, since created records do not go back to the pool.
npa_resource *created_resource(const char *name) {
  npa_init();
  GraphGuard g;
  npa_link *l = npa_find_by_name(g_state.directory, name);
  return l && is_created(l->resource) ? l->resource : nullptr;
}

// Takes the caller's module and line so that a fatal stop points at the allocation that failed,
// not at this helper.
void *pool_alloc(CorePool &pool, const char *module, uint32_t line) {
  void *e = CorePool_Alloc(&pool);
  if (!e) ERR_FATAL_AT(module, line, 0, 0, 0);
  return e;
}

}  // namespace npa

using namespace npa;

extern "C" {

void npa_init(void) {
  State &s = g_state;
  if (s.ready) return;
  if (g_config.self != &g_config) NPA_FATAL("npa", 0, 0, 0);
  s.graph_lock = CoreMutex_Create(CORE_MUTEX_KIND_OS, 0);
  s.event_lock = CoreMutex_Create(CORE_MUTEX_KIND_OS, 0);
  if (!s.graph_lock || !s.event_lock) NPA_FATAL("npa", 0, 0, 0);
  const int rc = ULogFront_RealTimeInit(&s.log, "NPA Log", g_config.log_bytes, ULOG_MEM_HEAP, ULOG_LOCK_OS);
  // A log that could not be set up is accepted in one case: a configured size of 0 together with
  // ULOG_ERR_NOT_INIT. With the size given above, any nonzero result is fatal.
  if (rc != 0 && !(rc == ULOG_ERR_NOT_INIT && g_config.log_bytes == 0)) NPA_FATAL("npa", rc, 0, 0);
  CorePool_Init(&s.resources, &g_config.resources);
  CorePool_Init(&s.internals, &g_config.internals);
  CorePool_Init(&s.clients, &g_config.clients);
  CorePool_Init(&s.events, &g_config.events);
  CorePool_Init(&s.links, &g_config.links);
  CorePool_Init(&s.cells, &g_config.cells);
  CoreObjectQueue_Create(&s.event_queue, event_queue_handler);
  CoreObjectQueue_Create(&s.async_queue, async_queue_handler);
  if (!s.event_queue || !s.async_queue) NPA_FATAL("npa", 0, 0, 0);
  g_marker.definition = &g_marker_def;
  g_marker.node = &g_marker_node;
  g_marker.active_plugin = &npa_no_client_plugin;
  g_marker.node_lock = CoreMutex_Create(CORE_MUTEX_KIND_NONE, 0);
  g_marker.event_lock = s.event_lock;
  // The copy shares both locks and the plugin with the first marker; only the definition and the
  // node are then replaced.
  g_global_marker = g_marker;
  g_global_marker.definition = &g_global_marker_def;
  g_global_marker.node = &g_global_marker_node;
  // Must be set before the first node is defined. npa_define_node calls npa_init again, and
  // without the flag that would recurse without end. Locks, pools and queues must all exist by
  // this point.
  s.ready = true;
  npa_define_node(&g_dev_null, nullptr, nullptr, nullptr);
  npa_define_node(&g_lockless, nullptr, nullptr, nullptr);
  // This node has no dependencies, so the define call above has already created it and set the
  // handle.
  if (npa_add_resource_log("NPA Log", g_lockless_res.handle) != 0) NPA_FATAL("npa", 0, 0, 0);
  npa_define_node(&g_in_stm, nullptr, in_stm_created, nullptr);
  // Nothing has to exist under this name yet: the call leaves a waiter, and rpm_up runs when the
  // name is created or marked.
  npa_resource_available_cb("/init/rpm", rpm_up, nullptr);
}

// Claims all resource names first, then creates the node at once or parks it until its
// dependencies exist. The definition is kept by pointer and must stay in place; initial_states is
// read only during this call and may be null, which means all zeros.
void npa_define_node(npa_node_definition *node, const npa_resource_state initial_states[],
                     npa_callback callback, void *context) {
  npa_init();
  if (!node || !node->name || name_too_long(node->name) || !node->resources || node->resource_count == 0)
    NPA_FATAL("npa_graph", node, 0, 0);
  NPA_LOG(4, "npa_define_node (node: 0x%08x) (node_name: \"%s\") (resource count: %d) (dependency count: %d)",
          node, node->name, node->resource_count, node->dependency_count);
  {
    GraphGuard g;
    for (uint32_t i = 0; i < node->resource_count; i++) {
      npa_resource_definition *def = &node->resources[i];
      const npa_resource_state init = initial_states ? initial_states[i] : 0;
      if (!def->name || name_too_long(def->name)) NPA_FATAL("npa_graph", def, 0, 0);
      NPA_LOG(3, "\tdefine resource (name: \"%s\") (units: \"%s\") (initial state: %d)", def->name,
              def->units ? def->units : "", init);
      npa_link *link = npa_find_by_name(g_state.directory, def->name);
      npa_resource *ph;
      // Only a name with mere waiters can be claimed. Since the claim below sets the node, a name
      // listed twice within one node is caught here as well.
      if (link && !is_waiting(link->resource)) {
        NPA_LOG(1, "\tFAILED resource %s already defined", def->name);
        NPA_FATAL("npa_graph", def, 0, 0);
      }
      if (link) {
        // Keeps the existing placeholder, and with it the waiters already registered on the name.
        ph = link->resource;
      } else {
        ph = new_placeholder();
        link_name(def->name, ph);
      }
      ph->node = node;
      ph->request_state = init;
    }
  }
  for (uint32_t i = 0; i < node->dependency_count; i++)
    NPA_LOG(3, "\tnode dependency (node: 0x%08x) (node_name: \"%s\") (dependency: \"%s\")", node, node->name,
            node->dependencies[i].name);
  auto *p = static_cast<npa_pending *>(pool_alloc(g_state.events, "npa_graph", __LINE__));
  *p = {callback, context, node, nullptr, 0, 0};
  // Starts the walk directly, as if a first dependency had just arrived. With no dependencies the
  // node is created before this returns, and the drain then tells those who waited for its names.
  dependency_check(p, 0, nullptr, 0);
  drain_notifications();
}

void npa_define_marker(const char *name) {
  npa_init();
  if (!name || name_too_long(name)) NPA_FATAL("npa_graph", name, 0, 0);
  NPA_LOG(1, "npa_define_marker (name: \"%s\")", name);
  {
    GraphGuard g;
    npa_link *l = npa_find_by_name(g_state.directory, name);
    // Marking a name twice is allowed and changes nothing. A name that belongs to an ordinary
    // created resource is fatal in link_name.
    if (!(l && is_marker(l->resource))) link_name(name, &g_marker);
  }
  drain_notifications();
}

void npa_alias_resource(const char *resource_name, const char *alias_name, npa_callback callback, void *context) {
  npa_init();
  if (!resource_name || !alias_name || name_too_long(alias_name)) NPA_FATAL("npa_graph", resource_name, alias_name, 0);
  NPA_LOG(2, "npa_alias_resource (resource: \"%s\") (alias: \"%s\")", resource_name, alias_name);
  {
    GraphGuard g;
    npa_link *l = npa_find_by_name(g_state.directory, alias_name);
    if (l && !is_waiting(l->resource)) NPA_FATAL("npa_graph", alias_name, 0, 0);
    if (l) {
      // Claims the alias name at once, even if the target does not exist yet. Waiters already on
      // the placeholder stay there until the target arrives.
      l->resource->node = &g_aliased_node_def;
    } else {
      npa_resource *ph = new_placeholder();
      ph->node = &g_aliased_node_def;
      link_name(alias_name, ph);
    }
  }
  auto *a = static_cast<AliasWait *>(zelt_malloc(sizeof(AliasWait)));
  if (!a) NPA_FATAL("npa_graph", 0, 0, 0);
  *a = {resource_name, alias_name, callback, context};
  // If the target already exists, alias_target_ready runs inside this call and frees the record,
  // so it must not be used afterwards.
  npa_resource_available_cb(resource_name, alias_target_ready, a);
  drain_notifications();
}

// Calls back exactly once: straight away in the caller's thread if the name is created, otherwise
// later from a drain. The event code is 0 in the first case and NPA_EVENT_AVAILABLE in the second.
void npa_resource_available_cb(const char *name, npa_callback callback, void *context) {
  npa_init();
  if (!name || !callback) NPA_FATAL("npa_graph", name, callback, 0);
  bool now = false;
  {
    // The lookup and the new waiter share one hold of the graph lock. Otherwise the resource could
    // be created in between, and the waiter would sit on a placeholder that has already been
    // replaced.
    GraphGuard g;
    npa_link *l = npa_find_by_name(g_state.directory, name);
    if (l && is_created(l->resource)) {
      now = true;
    } else {
      npa_resource *ph;
      if (l) {
        ph = l->resource;
      } else {
        ph = new_placeholder();
        link_name(name, ph);
      }
      npa_event *e = new_event();
      e->trigger_type = NPA_TRIGGER_RESERVED_EVENT_0;
      e->name = name;
      e->resource = ph;
      e->callback = callback;
      e->context = context;
      add_waiter(ph, e);
    }
  }
  // Called after this function's guard has gone, so the callback does not run under the lock taken
  // here.
  if (now) callback(context, 0, const_cast<char *>(name), static_cast<uint32_t>(std::strlen(name)));
}

}  // extern "C"

namespace {

void names_check(void *context, uint32_t, void *, uint32_t) {
  auto *p = static_cast<npa_pending *>(context);
  while (p->next < p->count) {
    const char *n = p->names[p->next];
    if (!created_resource(n)) {
      NPA_LOG(3, "\tnpa_resources_available waiting on resource (resource: \"%s\") (callback: 0x%08x) (context: 0x%08x)",
              n, p->callback, p->context);
      // As in dependency_check, the index moves on before the wait, because names_check may be
      // called back at once and free p.
      p->next++;
      npa_resource_available_cb(n, names_check, p);
      return;
    }
    p->next++;
  }
  NPA_LOG(2, "\tnpa_resources_available complete (callback: 0x%08x) (context: 0x%08x)", p->callback, p->context);
  // The fields are copied out so that the record is back in the pool before the callback runs and
  // can be reused by calls made from it.
  npa_callback cb = p->callback;
  void *ctx = p->context;
  const char *const *names = p->names;
  const uint32_t count = p->count;
  CorePool_Free(&g_state.events, p);
  // The data is the caller's name array and the length is the number of names, not a size in
  // bytes.
  cb(ctx, 0, const_cast<char **>(names), count);
}

}  // namespace

extern "C" {

// The array is kept by pointer and must stay valid until the callback has run. A count of 0
// completes at once.
void npa_resources_available(const char *const names[], uint32_t count, npa_callback callback, void *context) {
  npa_init();
  if (!names || !callback) NPA_FATAL("npa_graph", names, callback, 0);
  auto *p = static_cast<npa_pending *>(pool_alloc(g_state.events, "npa_graph", __LINE__));
  *p = {callback, context, nullptr, names, count, 0};
  names_check(p, 0, nullptr, 0);
}

int npa_resource_available(const char *name) {
  if (!name) return 0;
  npa_init();
  GraphGuard g;
  npa_link *l = npa_find_by_name(g_state.directory, name);
  return l && is_created(l->resource) ? 1 : 0;
}

npa_resource *npa_find_resource(const char *name) { return name ? created_resource(name) : nullptr; }

void npa_resource_lock(npa_resource *resource) {
  if (!resource) NPA_FATAL("npa_resource", 0, 0, 0);
  Core_MutexLock(resource->node_lock);
  NPA_LOG(2, "npa_resource_lock (resource: \"%s\") (sequence: 0x%08x)", resource->definition->name, resource->sequence);
}

void npa_resource_unlock(npa_resource *resource) {
  if (!resource) NPA_FATAL("npa_resource", 0, 0, 0);
  Core_MutexUnlock(resource->node_lock);
  NPA_LOG(1, "npa_resource_unlock (resource: \"%s\")", resource->definition->name);
}

void npa_assign_resource_state(npa_resource *resource, npa_resource_state state) {
  if (!resource) NPA_FATAL("npa_resource", 0, 0, 0);
  ResourceGuard g(resource);
  // The upper bound applies to scalar states only; resources with vector state skip it.
  if (!(resource->definition->attributes & NPA_RESOURCE_VECTOR_STATE) && state > resource->active_max)
    NPA_FATAL("npa_resource", resource, state, resource->active_max);
  assign_state(resource, state);
}

int npa_add_resource_log(const char *log_name, npa_resource *resource) {
  if (!log_name || !resource) return -1;
  ULogHandle named = ULogCore_FindLog(log_name);
  if (!named) return -1;
  ResourceGuard g(resource);
  // Joins the named log to a handle: a missing handle becomes the named log, the same log stays as
  // it is, and a different one is grouped with it. If grouping fails the old handle is kept, so
  // logging goes on as before.
  auto combine = [named](void *h) -> void * {
    ULogHandle base = static_cast<ULogHandle>(h);
    if (!base || base == named) return base ? base : named;
    ULogHandle grp = ULogCore_AddToGroup(base, named);
    return grp ? grp : base;
  };
  resource->log_handle = combine(resource->log_handle);
  // Reaches only the clients that exist now.
  for (npa_client *c = resource->clients; c; c = c->next) c->log_handle = combine(c->log_handle);
  return 0;
}

}  // extern "C"
