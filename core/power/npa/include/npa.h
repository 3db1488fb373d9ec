/*
 * The power-resource graph: named resources on which drivers vote.
 *
 * A driver publishes a node (`npa_define_node`): one driver function that
 * owns one or more named resources and depends on other resources by name.
 * The graph defers the node until every dependency exists, creates the
 * node's clients on them, calls the driver once per resource with the
 * initial state, and then releases everyone who waits for the names
 * (`npa_resource_available_cb`). Other drivers create clients on a
 * resource and issue requests; the resource's plugin aggregates them, the
 * aggregate (clipped to the active max) goes to the driver, and the
 * driver's answer becomes the active state.
 *
 * Threads: everything runs in the caller's thread except asynchronous
 * clients' requests and event callbacks, which run on the graph's two work
 * queues (made by `npa_init`). Resource-available callbacks run with no
 * graph lock held; a node's created-callback and its drivers' first calls
 * run inside the graph lock (the lock is recursive).
 *
 * Locks, in order: the graph lock (name directory), then a node's lock
 * (its resources' states and client lists; requests are serialised by it),
 * then the event lock. While "/core/mutex/lockless_mode" is 1 every one of
 * them is skipped.
 *
 * Lifetime: definitions, names and units are the caller's static data and
 * must outlive the graph; the graph never copies a name. Resources, nodes
 * and names are never destroyed; clients live until npa_destroy_client.
 *
 * Errors: every broken precondition (null node, client or name, a name of
 * 64 characters or more, a name defined twice, a pool that cannot grow)
 * stops the system through err_fatal ("npa_graph", "npa_client",
 * "npa_resource", "npa_event", "npa_query", "npa_remote_resource").
 * Lookups of absent names are not errors: client and event creation return
 * null with a "FAILED" line in "NPA Log".
 *
 * Markers: `npa_define_marker` makes a name exist without a resource;
 * clients, events and queries refuse it. `npa_resource_available` (a
 * quick yes/no) is true for markers and created resources alike.
 */
#ifndef NPA_H
#define NPA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NPA_MAX_RESOURCE_NAME 64u /* names are shorter than this */
#define NPA_MAX_STATE 0xFFFFFFFFu

typedef uint32_t npa_resource_state;
typedef uint32_t npa_client_type;

/* ---- client types (one bit each) ---------------------------------------- */
#define NPA_CLIENT_RESERVED1 0x1u /* the initialisation client of node creation */
#define NPA_CLIENT_RESERVED2 0x2u
#define NPA_CLIENT_CUSTOM1 0x4u
#define NPA_CLIENT_CUSTOM2 0x8u
#define NPA_CLIENT_CUSTOM3 0x10u
#define NPA_CLIENT_CUSTOM4 0x20u
#define NPA_CLIENT_REQUIRED 0x40u
#define NPA_CLIENT_ISOCHRONOUS 0x80u
#define NPA_CLIENT_IMPULSE 0x100u
#define NPA_CLIENT_LIMIT_MAX 0x200u
#define NPA_CLIENT_VECTOR 0x400u
#define NPA_CLIENT_SUPPRESSIBLE 0x800u
#define NPA_CLIENT_SUPPRESSIBLE_VECTOR 0x1000u
#define NPA_CLIENT_CUSTOM5 0x2000u
#define NPA_CLIENT_CUSTOM6 0x4000u
#define NPA_CLIENT_SUPPRESSIBLE2 0x8000u
#define NPA_CLIENT_SUPPRESSIBLE2_VECTOR 0x10000u
#define NPA_NO_CLIENT 0x7FFFFFFFu /* dependency: wait for the name, make no client */

/* ---- resource attributes (definition word) -------------------------------- */
#define NPA_RESOURCE_VECTORS_ALLOCATED 0x1u /* set by the graph */
#define NPA_RESOURCE_SINGLE_CLIENT 0x2u
#define NPA_RESOURCE_VECTOR_STATE 0x4u
#define NPA_RESOURCE_REMOTE 0x10u
#define NPA_RESOURCE_REMOTE_NO_INIT 0x40u
#define NPA_RESOURCE_SUPPRESSIBLE 0x80u /* set by the graph */
#define NPA_RESOURCE_FORCE_DRIVER 0x200u /* set by the graph, one request */
#define NPA_RESOURCE_DRIVER_EVENTS 0x1000u
#define NPA_RESOURCE_IMPULSE_UNCONDITIONAL 0x2000u
/* Node attribute: the node's resources share the do-nothing lock. */
#define NPA_NODE_NO_LOCK 0x1u

/* ---- request attributes (one request) -------------------------------------- */
#define NPA_REQUEST_FIRE_AND_FORGET 0x1u /* also: next request always processed */
#define NPA_REQUEST_NEXT_AWAKE 0x2u      /* remote: for the next wake-up (set 2) */
#define NPA_REQUEST_CHANGED_TYPE 0x4u    /* the previous vote was in the other class */
#define NPA_REQUEST_DROP_VOTE 0x10u      /* set by complete and cancel */

/* ---- events --------------------------------------------------------------- */
#define NPA_TRIGGER_RESERVED_EVENT_0 0u /* resource available */
#define NPA_TRIGGER_RESERVED_EVENT_1 1u /* event monitor */
#define NPA_TRIGGER_RESERVED_EVENT_2 2u
#define NPA_TRIGGER_CHANGE_EVENT 3u
#define NPA_TRIGGER_WATERMARK_EVENT 4u
#define NPA_TRIGGER_THRESHOLD_EVENT 5u
#define NPA_TRIGGER_CUSTOM_EVENT1 0x10u /* 0x10 and up: custom masks */
#define NPA_EVENT_PRE_DRIVER 0x100u      /* custom: driver about to run */
#define NPA_EVENT_POST_DRIVER 0x200u     /* custom: driver returned */
#define NPA_EVENT_DISARMED 0x40000000u

/* Event codes given to callbacks. */
#define NPA_EVENT_AVAILABLE 0u
#define NPA_EVENT_MONITOR 1u
#define NPA_EVENT_HI_WATERMARK 3u
#define NPA_EVENT_LO_WATERMARK 4u
#define NPA_EVENT_CHANGE 5u
#define NPA_EVENT_THRESHOLD_LO 6u
#define NPA_EVENT_THRESHOLD_NOMINAL 7u
#define NPA_EVENT_THRESHOLD_HI 8u

/* Every callback of the graph: (context, event code, data, data size).
 * Resource-available: code 0, data the name (or the names array of
 * npa_resources_available), size its length (or the count). */
typedef void (*npa_callback)(void *context, uint32_t event_type, void *data, uint32_t data_size);

struct npa_resource;
struct npa_client;
typedef struct npa_client *npa_client_handle;
typedef struct npa_event *npa_event_handle;

typedef npa_resource_state (*npa_resource_driver_fcn)(struct npa_resource *resource,
                                                      struct npa_client *client,
                                                      npa_resource_state state);

/* ---- definitions (the caller's static data) ------------------------------- */
typedef struct npa_resource_plugin {
  npa_resource_state (*update_fcn)(struct npa_resource *resource, struct npa_client *client);
  uint32_t supported_clients; /* client-type mask */
  void (*create_client_fcn)(struct npa_client *client);
  void (*destroy_client_fcn)(struct npa_client *client);
  uint32_t (*create_client_ex_fcn)(struct npa_client *client, uint32_t value, void *pointer);
  void (*cancel_client_fcn)(struct npa_client *client);
} npa_resource_plugin;

typedef struct npa_query_result {
  uint32_t type; /* NPA_QUERY_TYPE_* */
  union {
    npa_resource_state state;
    uint32_t value;
    void *reference;
    npa_resource_state *vector;
  } data;
} npa_query_result;

#define NPA_QUERY_TYPE_STATE 0u
#define NPA_QUERY_TYPE_VALUE 1u
#define NPA_QUERY_TYPE_REFERENCE 3u /* also "none" */
#define NPA_QUERY_TYPE_STATE_VECTOR 5u

/* Query ids. */
#define NPA_QUERY_CURRENT_STATE 0u
#define NPA_QUERY_CLIENT_ACTIVE_REQUEST 1u
#define NPA_QUERY_ACTIVE_MAX 2u
#define NPA_QUERY_RESOURCE_MAX 3u
#define NPA_QUERY_RESOURCE_DISABLED 4u
#define NPA_QUERY_RESOURCE_LATENCY 5u /* not answered */
#define NPA_QUERY_REQUEST_STATE 6u
#define NPA_QUERY_RESOURCE_ATTRIBUTES 0x400u
#define NPA_QUERY_NODE_ATTRIBUTES 0x401u

/* Query status. */
#define NPA_QUERY_SUCCESS 0u
#define NPA_QUERY_UNSUPPORTED_QUERY_ID 1u
#define NPA_QUERY_UNKNOWN_RESOURCE 2u
#define NPA_QUERY_NULL_POINTER 3u

typedef uint32_t (*npa_resource_query_fcn)(struct npa_resource *resource, uint32_t id,
                                           npa_query_result *result);
typedef struct npa_link *npa_query_handle;
typedef uint32_t (*npa_link_query_fcn)(npa_query_handle link, uint32_t id, npa_query_result *result);

typedef struct npa_resource_definition {
  const char *name;
  const char *units;
  npa_resource_state max;
  const npa_resource_plugin *plugin;
  uint32_t attributes; /* NPA_RESOURCE_*; the graph also sets bits in it */
  void *data;
  npa_resource_query_fcn query_fcn;
  npa_link_query_fcn link_query_fcn;
  struct npa_resource *handle; /* written when created */
} npa_resource_definition;

typedef struct npa_node_dependency {
  const char *name;
  npa_client_type client_type; /* or NPA_NO_CLIENT */
  npa_client_handle handle;    /* written when the node is created */
} npa_node_dependency;

typedef struct npa_node_definition {
  const char *name;
  npa_resource_driver_fcn driver_fcn;
  uint32_t attributes; /* NPA_NODE_* */
  void *data;
  uint32_t dependency_count;
  npa_node_dependency *dependencies;
  uint32_t resource_count;
  npa_resource_definition *resources;
} npa_node_definition;

/* ---- the live records (drivers read them under the resource lock) -------- */
typedef struct npa_resource_internal {
  uint32_t flags; /* 1: suppressible dependency; 2: suppressible2 dependency; 4: plugin takes them */
  uint64_t longest_driver_ticks;
  uint64_t requests;
} npa_resource_internal;

struct CoreMutex;
struct npa_event_header;

typedef struct npa_resource {
  npa_resource_definition *definition;
  npa_node_definition *node;
  uint32_t index;
  struct npa_client *clients;
  struct npa_event_header *events;
  const npa_resource_plugin *active_plugin;
  npa_resource_state request_state;
  npa_resource_state active_state;
  npa_resource_state required_state;
  npa_resource_state suppressible_state;
  npa_resource_state suppressible2_state;
  npa_resource_state semiactive_state;
  uint32_t nonzero_count[3]; /* binary plugin: non-zero votes per class */
  npa_resource_state *state_vector;
  npa_resource_state *required_state_vector;
  npa_resource_state *suppressible_state_vector;
  npa_resource_state *suppressible2_state_vector;
  npa_resource_state *semiactive_state_vector;
  npa_resource_state active_max;
  int32_t active_headroom;
  struct CoreMutex *node_lock;
  struct CoreMutex *event_lock;
  npa_resource_internal *_internal;
  uint32_t sequence; /* 0x100 per processed request; bit 1 of the low byte: held */
  void *log_handle;
} npa_resource;

typedef struct npa_work_request {
  npa_resource_state state;
  npa_resource_state *pointer; /* vector requests */
} npa_work_request;

typedef struct npa_async_client_data {
  npa_callback callback;
  void *context;
  uint32_t request_attr;
} npa_async_client_data;

typedef struct npa_client {
  struct npa_client *prev, *next;
  const char *name;
  const char *resource_name;
  npa_resource *resource;
  void *resource_data; /* the plugin's word */
  npa_client_type type;
  npa_work_request work[2];
  npa_resource_state pending_state;
  npa_resource_state *pending_vector;
  uint32_t index; /* the active slot; the other is pending */
  uint32_t sequence;
  npa_async_client_data *continuation; /* null: synchronous */
  void *log_handle;
  uint32_t request_attr;
  void (*issue_request)(struct npa_client *client, int changed);
} npa_client;

/* Active and pending request of a client. */
#define NPA_ACTIVE_REQUEST(c) ((c)->work[(c)->index])
#define NPA_PENDING_REQUEST(c) ((c)->work[(c)->index ^ 1u])

/* ---- plugins -------------------------------------------------------------- */
extern const npa_resource_plugin npa_max_plugin;
extern const npa_resource_plugin npa_min_plugin;
extern const npa_resource_plugin npa_binary_plugin;
extern const npa_resource_plugin npa_identity_plugin;
extern const npa_resource_plugin npa_no_client_plugin;
#define npa_plugin_max npa_max_plugin
#define npa_plugin_min npa_min_plugin
#define npa_plugin_binary npa_binary_plugin
#define npa_plugin_identity npa_identity_plugin
#define npa_plugin_none npa_no_client_plugin

/* ---- the graph ------------------------------------------------------------ */
/* Start-up entry "npa" (idempotent). */
void npa_init(void);
/* initial_states: one per resource, or null for 0. callback(context, 0,
 * node name, length) once the node is created. */
void npa_define_node(npa_node_definition *node, const npa_resource_state initial_states[],
                     npa_callback callback, void *context);
void npa_define_marker(const char *name);
void npa_alias_resource(const char *resource_name, const char *alias_name, npa_callback callback,
                        void *context);
/* At once (caller's thread, no graph lock) when the name is a created
 * resource, else when it becomes one. */
void npa_resource_available_cb(const char *name, npa_callback callback, void *context);
void npa_resources_available(const char *const names[], uint32_t count, npa_callback callback,
                             void *context);
/* 1 when the name is a created resource or a marker. */
int npa_resource_available(const char *name);
void npa_resource_lock(npa_resource *resource);
void npa_resource_unlock(npa_resource *resource);
void npa_assign_resource_state(npa_resource *resource, npa_resource_state state);
/* 0, or -1 when an argument is missing or no log of that name exists. */
int npa_add_resource_log(const char *log_name, npa_resource *resource);
/* The created resource of that name, or null. */
npa_resource *npa_find_resource(const char *name);

/* ---- clients and requests -------------------------------------------------- */
npa_client_handle npa_create_sync_client_ex(const char *resource_name, const char *client_name,
                                            npa_client_type type, uint32_t value, void *pointer);
npa_client_handle npa_create_async_client_ex(const char *resource_name, const char *client_name,
                                             npa_client_type type, npa_callback callback,
                                             void *context, uint32_t value, void *pointer);
#define npa_create_sync_client(r, n, t) npa_create_sync_client_ex((r), (n), (t), 0, 0)
#define npa_create_async_client(r, n, t, cb, ctx) npa_create_async_client_ex((r), (n), (t), (cb), (ctx), 0, 0)
void npa_destroy_client(npa_client_handle client);
void npa_issue_required_request(npa_client_handle client, npa_resource_state state);
#define npa_issue_scalar_request npa_issue_required_request
#define npa_issue_suppressible_request npa_issue_required_request
void npa_issue_vector_request(npa_client_handle client, uint32_t num_elems, npa_resource_state *vector);
void npa_issue_impulse_request(npa_client_handle client);
void npa_issue_internal_request(npa_client_handle client);
void npa_issue_limit_max_request(npa_client_handle client, npa_resource_state max);
void npa_complete_request(npa_client_handle client);
void npa_cancel_request(npa_client_handle client);
void npa_set_request_attribute(npa_client_handle client, uint32_t attributes);
/* The name of a type with exactly one bit, else null. */
const char *npa_client_type_name(npa_client_type type);

/* ---- events --------------------------------------------------------------- */
npa_event_handle npa_create_event(const char *resource_name, const char *event_name,
                                  uint32_t trigger_type, npa_callback callback, void *context);
npa_event_handle npa_create_custom_event(const char *resource_name, const char *event_name,
                                         uint32_t event_mask, uint32_t custom_data,
                                         npa_callback callback, void *context);
npa_event_handle npa_register_event(const char *resource_name, const char *event_name,
                                    uint32_t trigger, npa_callback callback, void *context);
/* Sets a watermark (signed headroom) or threshold (unsigned state) event's
 * limits and arms it. */
void npa_set_event_watermarks(npa_event_handle event, int32_t lo, int32_t hi);
void npa_set_event_thresholds(npa_event_handle event, npa_resource_state lo, npa_resource_state hi);
void npa_dispatch_custom_events(npa_resource *resource, uint32_t event_mask, void *data);

/* ---- queries -------------------------------------------------------------- */
npa_query_handle npa_create_query_handle(const char *resource_name);
uint32_t npa_query(npa_query_handle handle, uint32_t id, npa_query_result *result);
uint32_t npa_query_by_name(const char *resource_name, uint32_t id, npa_query_result *result);
uint32_t npa_query_by_client(npa_client_handle client, uint32_t id, npa_query_result *result);
npa_resource *npa_query_get_resource(npa_query_handle handle);

/* ---- remote resources ------------------------------------------------------ */
typedef struct npa_remote_resource_definition {
  const char *local_resource_name;
  const char *remote_resource_name; /* "/protocol/rpm/rpm": bytes 0-3 type, 4-7 id */
  const char *protocol_type;
  const npa_resource_plugin *plugin;
  npa_resource_driver_fcn driver_fcn;
  const char *units; /* over the RPM protocol: the key, first four characters */
  npa_resource_state max;
  uint32_t attributes;
  void *data;
  npa_resource *handle;
} npa_remote_resource_definition;

/* The two pass-through drivers (each returns the state it is given): the
 * first also marks the resource local-aggregation-only until created; the
 * second makes it an identity resource. */
npa_resource_state npa_remote_resource_local_aggregation_driver_fcn(npa_resource *r, npa_client *c,
                                                                    npa_resource_state s);
npa_resource_state npa_remote_resource_local_aggregation_no_initial_request_driver_fcn(
    npa_resource *r, npa_client *c, npa_resource_state s);
void npa_remote_define_resource_cb(npa_remote_resource_definition *def, npa_callback callback,
                                   void *context);

/* ---- transactions (placeholders: requests are processed at once) ---------- */
#define NPA_TRANSACTION_HANDLE 0xDEADC0DEu
typedef uintptr_t npa_transaction_handle;
npa_transaction_handle npa_define_transaction(const char *name, uint32_t attributes,
                                              uint32_t num_resources, const char *const resources[]);
void npa_begin_transaction(npa_transaction_handle t);
void npa_end_transaction(npa_transaction_handle t);

/* ---- the RPM protocol ------------------------------------------------------ */
#define NPA_RPM_PROTOCOL "/protocol/rpm/rpm"
#define NPA_RPM_NAS_BUDGET_BYTES 800u
npa_resource_state npa_rpm_resource_driver_initial(npa_resource *r, npa_client *c, npa_resource_state s);
npa_resource_state npa_rpm_resource_driver(npa_resource *r, npa_client *c, npa_resource_state s);
/* Bytes in the next-active payload and the number of deferred requests. */
uint32_t npa_rpm_nas_bytes(void);
uint32_t npa_rpm_nas_deferred(void);

#ifdef __cplusplus
}
#endif
#endif
