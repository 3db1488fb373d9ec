// Remote resources and the RPM protocol: a local resource whose driver is
// supplied by a protocol resource. Over "/protocol/rpm/rpm" the local state
// becomes key/value requests to the power processor: the active set (0),
// the sleep set (1) and, for requests marked for the next wake-up, the
// next-active set (2), whose payload is kept within an 800-byte budget
// (requests over it are deferred and counted, not sent).
//
// Each remote resource has one RPM record {type, id, key, buffer, pending
// message id} in its node's data word: type and id are bytes 0-3 and 4-7
// of the remote name, the key the first four characters of the units.
// The protocol state (payload total, the two lists) is shared by every
// remote resource without a lock of its own: the drivers run under their
// resource's lock and the lists are only appended to.
#include <cstring>

#include "kvp.h"
#include "memheap.h"
#include "npa_internal.h"
#include "rpmclient.h"
#include "zelt_boot.h"

namespace npa {

namespace {

// Connects a local resource to the power processor in two stages. At definition,
// npa_remote_define_resource_cb fills a heap record and waits for the protocol; protocol_ready
// then borrows the protocol's driver and has its query function define the node. At run time the
// driver starts as npa_rpm_resource_driver_initial, which builds the RPM record and posts the
// first state, and then replaces itself with npa_rpm_resource_driver for later requests. Both post
// through post_scalar or post_vector, where a returned id of 0 means there is no message to wait
// for.
constexpr uint32_t kRpmSetActive = 0, kRpmSetSleep = 1, kRpmSetNextActive = 2;
constexpr uint32_t kScalarKvpBytes = 24;
constexpr uint32_t kMaxKey = 0x78616Du;  // "max"

struct RpmRecord {
  uint32_t type, id, key;
  kvp_t *kvp;
  uint32_t pending_msg;
};

// Context for both callbacks of one remote definition. node points at the resource and dependency
// beside it, so the record must stay at its address once it is filled.
struct RemotePending {
  npa_node_definition node;
  npa_resource_definition resource;
  npa_node_dependency dependency;
  npa_callback callback;
  void *context;
  npa_remote_resource_definition *def;
};

// deferred_count may run past the 64 entries of deferred, as it counts requests that no longer fit
// the array too. wait_nas_count stops at 64.
struct Protocol {
  int (*barrier)(uint32_t msg);
  uint32_t nas_bytes;
  uint32_t deferred_count;
  npa_resource *deferred[64];
  npa_resource *wait_nas[64];
  uint32_t wait_nas_count;
  bool pool_ready;
  CorePool records;
};
Protocol g_rpm = {rpm_barrier, 0, 0, {}, {}, 0, false, {}};

// Goes through uint8_t so that a character above 0x7F is not sign-extended into the higher bytes.
// It does not stop at a terminator, so four readable bytes are needed at p.
uint32_t le32(const char *p) {
  return static_cast<uint32_t>(static_cast<uint8_t>(p[0])) | static_cast<uint32_t>(static_cast<uint8_t>(p[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(p[2])) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(p[3])) << 24;
}
// Stops at the terminator and leaves the remaining bytes zero: "max" gives 0x6D, 0x61 << 8 and
// 0x78 << 16, together 0x78616D, the same as kMaxKey. Null units give 0.
uint32_t key_of(const char *units) {
  uint32_t k = 0;
  for (uint32_t i = 0; i < 4 && units && units[i]; i++) k |= static_cast<uint32_t>(static_cast<uint8_t>(units[i])) << (8 * i);
  return k;
}

RpmRecord *record_of(npa_resource *r) { return static_cast<RpmRecord *>(r->node->data); }

void remote_node_created(void *context, uint32_t, void *, uint32_t) {
  auto *p = static_cast<RemotePending *>(context);
  // The flag is meant for the creation call of the driver only, so it is cleared once the node
  // exists.
  p->resource.attributes &= ~NPA_RESOURCE_REMOTE_NO_INIT;
  // Written before the callback runs, so the callback can already use the handle in the caller's
  // definition.
  p->def->handle = p->resource.handle;
  if (p->callback)
    p->callback(p->context, 0, const_cast<char *>(p->def->local_resource_name),
                static_cast<uint32_t>(std::strlen(p->def->local_resource_name)));
  // The node and resource definitions live in this record: it stays.
}

void protocol_ready(void *context, uint32_t, void *, uint32_t) {
  auto *p = static_cast<RemotePending *>(context);
  npa_resource *proto = created_resource(p->dependency.name);
  if (!proto) NPA_FATAL("npa_remote_resource", p, 0, 0);
  // Replaces the driver given in the definition, which by now has served its purpose of selecting
  // the attributes and plugin. The protocol's own node keeps the initial driver, so each remote
  // resource starts with that one.
  p->node.driver_fcn = proto->node->driver_fcn;
  p->resource.query_fcn = proto->definition->query_fcn;
  npa_query_result q;
  q.type = NPA_QUERY_TYPE_REFERENCE;
  // The query is used as a call into the protocol: the record travels in the reference field, and
  // rpm_protocol_query defines the node from it.
  q.data.reference = p;
  if (!proto->definition->query_fcn || proto->definition->query_fcn(proto, NPA_QUERY_NODE_ATTRIBUTES, &q) != 0)
    NPA_FATAL("npa_remote_resource", p, 0, 0);
}

// ---- the RPM protocol nodes ------------------------------------------------
uint32_t rpm_request_size(uint32_t set, uint32_t type, uint32_t id) {
  if (set > kRpmSetNextActive) return 0;
  return rpm_get_request_size(set, type, id);
}

// For NPA_QUERY_NODE_ATTRIBUTES the caller must have put a RemotePending into the reference field;
// it is cast without a check.
uint32_t rpm_protocol_query(npa_resource *, uint32_t id, npa_query_result *result) {
  if (id != NPA_QUERY_NODE_ATTRIBUTES) return NPA_QUERY_UNSUPPORTED_QUERY_ID;
  auto *p = static_cast<RemotePending *>(result->data.reference);
  npa_define_node(&p->node, nullptr, remote_node_created, p);
  return 0;
}

npa_resource_state polling_driver(npa_resource *, npa_client *, npa_resource_state s) {
  // The client has one barrier; it polls the channel itself when the
  // channel's interrupt is not there, so both modes wait the same way.
  g_rpm.barrier = rpm_barrier;
  return s;
}

npa_resource_definition g_polling_res = {"/protocol/rpm/polling_mode", "toggle", 1, &npa_identity_plugin, 0, nullptr,
                                         nullptr, nullptr, nullptr};
npa_node_definition g_polling = {"/protocol/rpm/polling_mode", polling_driver, 0, nullptr, 0, nullptr, 1, &g_polling_res};
npa_resource_definition g_rpm_res = {NPA_RPM_PROTOCOL, "na", 0, &npa_no_client_plugin, 0, nullptr, rpm_protocol_query,
                                     nullptr, nullptr};
npa_node_definition g_rpm_node = {NPA_RPM_PROTOCOL, npa_rpm_resource_driver_initial, NPA_NODE_NO_LOCK, nullptr, 0,
                                  nullptr, 1, &g_rpm_res};

// The protocol's books and record pool are one boot's, like the graph.
void reset_for_boot() {
  g_rpm = Protocol{rpm_barrier, 0, 0, {}, {}, 0, false, {}};
  // These definitions are static, so their handles would otherwise still point into the previous
  // boot's graph.
  g_polling_res.handle = nullptr;
  g_rpm_res.handle = nullptr;
}
// The variable exists for its initialiser, which registers the reset during static initialisation.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add(reset_for_boot);

bool is_vector(const npa_resource *r) { return r->definition->attributes & NPA_RESOURCE_VECTOR_STATE; }

uint32_t post_scalar(npa_resource *r, uint32_t set, npa_resource_state state);
uint32_t post_vector(npa_resource *r, uint32_t set, const npa_resource_state *vec);

bool over_budget(npa_resource *r, uint32_t set, uint32_t add) {
  if (set != kRpmSetNextActive) return false;
  RpmRecord *rec = record_of(r);
  const uint32_t current = rpm_request_size(set, rec->type, rec->id);
  // A request for the same type and id is counted as a replacement, so its present size comes off
  // first. With 780 bytes booked, 24 of them from this resource, a 40-byte request gives 756 + 40
  // = 796 and fits in 800; exactly 800 would still fit.
  g_rpm.nas_bytes = g_rpm.nas_bytes > current ? g_rpm.nas_bytes - current : 0;
  if (g_rpm.nas_bytes + add > NPA_RPM_NAS_BUDGET_BYTES) {
    if (g_rpm.deferred_count < sizeof g_rpm.deferred / sizeof g_rpm.deferred[0]) g_rpm.deferred[g_rpm.deferred_count] = r;
    g_rpm.deferred_count++;
    return true;
  }
  return false;
}

uint32_t send(npa_resource *r, uint32_t set) {
  RpmRecord *rec = record_of(r);
  const uint32_t msg = rpm_post_request(set, rec->type, rec->id, rec->kvp);
  if (set == kRpmSetNextActive) {
    // The size is read back after posting, so the total carries what the client reports and not
    // the estimate used for the budget. over_budget has already taken off the old size.
    g_rpm.nas_bytes += rpm_request_size(set, rec->type, rec->id);
    NPA_LOG(1, "Bytes in NAS payload: %d", g_rpm.nas_bytes);
  }
  return msg;
}

uint32_t post_scalar(npa_resource *r, uint32_t set, npa_resource_state state) {
  // 40 is the estimate for one scalar request. A deferred request returns 0, like one with nothing
  // to wait for.
  if (over_budget(r, set, 40)) return 0;
  RpmRecord *rec = record_of(r);
  kvp_reset(rec->kvp);
  kvp_put(rec->kvp, rec->key, 4, &state);
  // Only the active set carries the current maximum as a second pair.
  if (set == kRpmSetActive) kvp_put(rec->kvp, kMaxKey, 4, &r->active_max);
  const uint32_t msg = send(r, set);
  NPA_LOG(6, "npa_rpm_post_request (set: %d) (resource: \"%s\") (handle: 0x%08x) (state: %u) (max: %u) (msg_id: 0x%08x)", set,
          r->definition->name, r, state, r->active_max, msg);
  return msg;
}

uint32_t post_vector(npa_resource *r, uint32_t set, const npa_resource_state *vec) {
  // active_max holds the element count of a vector, as identity_update sets it; 5 elements are
  // estimated at 4 * 5 + 28 = 48 bytes.
  if (over_budget(r, set, 4 * r->active_max + 28)) return 0;
  RpmRecord *rec = record_of(r);
  kvp_reset(rec->kvp);
  // The elements go in as raw bytes without a key. An empty or null vector still sends a request,
  // with nothing in it.
  if (vec && r->active_max) bytearray_put(rec->kvp->data, vec, 4 * r->active_max);
  const uint32_t msg = send(r, set);
  NPA_LOG(6, "npa_rpm_post_request (set: %d) (resource: \"%s\") (handle: 0x%08x) (vector: 0x%08x) (size: %d) (msg_id: 0x%08x)",
          set, r->definition->name, r, vec, 4 * r->active_max, msg);
  return msg;
}

npa_resource_state clip(npa_resource_state v, npa_resource_state max) { return v < max ? v : max; }

// Puts the newest resource first. Repeats are not filtered, so one resource can take several
// entries, and once 64 are held further ones are left out.
void push_wait_nas(npa_resource *r) {
  if (g_rpm.wait_nas_count < sizeof g_rpm.wait_nas / sizeof g_rpm.wait_nas[0]) {
    // Source and target overlap, which memmove allows and memcpy does not.
    std::memmove(&g_rpm.wait_nas[1], &g_rpm.wait_nas[0], g_rpm.wait_nas_count * sizeof(npa_resource *));
    g_rpm.wait_nas[0] = r;
    g_rpm.wait_nas_count++;
  }
}

}  // namespace

void define_rpm_protocol() {
  npa_define_node(&g_polling, nullptr, nullptr, nullptr);
  // Creating this node makes the protocol name available, which releases the protocol_ready
  // callbacks waiting for it.
  npa_define_node(&g_rpm_node, nullptr, nullptr, nullptr);
}

}  // namespace npa

using namespace npa;

extern "C" {

npa_resource_state npa_remote_resource_local_aggregation_driver_fcn(npa_resource *, npa_client *, npa_resource_state s) {
  return s;
}
// Does the same as the function above, but the two must stay separate:
// npa_remote_define_resource_cb compares their addresses to choose the attributes and plugin.
npa_resource_state npa_remote_resource_local_aggregation_no_initial_request_driver_fcn(npa_resource *, npa_client *,
                                                                                      npa_resource_state s) {
  return s;
}

// The definition and its strings are kept by pointer and def->handle is written later, so they
// must outlive this call. Incomplete definitions and local names that are too long are fatal.
void npa_remote_define_resource_cb(npa_remote_resource_definition *def, npa_callback callback, void *context) {
  npa_init();
  if (!def || !def->local_resource_name || !def->remote_resource_name || !def->protocol_type || !def->plugin ||
      !def->units || name_too_long(def->local_resource_name))
    NPA_FATAL("npa_remote_resource", def, 0, 0);
  NPA_LOG(4, "npa_remote_define_resource_cb (handle: 0x%08x) (local name: \"%s\") (remote name: \"%s\") (protocol: \"%s\") ",
          def, def->local_resource_name, def->remote_resource_name, def->protocol_type);
  auto *p = static_cast<RemotePending *>(zelt_calloc(1, sizeof(RemotePending)));
  if (!p) NPA_FATAL("npa_remote_resource", def, 0, 0);
  p->resource = {def->local_resource_name, def->units, def->max, def->plugin, def->attributes | NPA_RESOURCE_REMOTE,
                 def->data, nullptr, nullptr, nullptr};
  if (def->driver_fcn == npa_remote_resource_local_aggregation_driver_fcn) {
    p->resource.attributes |= NPA_RESOURCE_REMOTE_NO_INIT;
  } else if (def->driver_fcn == npa_remote_resource_local_aggregation_no_initial_request_driver_fcn) {
    // The plugin is about to be replaced by identity, which would silently drop its client
    // creation hooks, so a plugin that has them is refused.
    if (def->plugin->create_client_fcn || def->plugin->create_client_ex_fcn) NPA_FATAL("npa_remote_resource", def, 0, 0);
    p->resource.plugin = &npa_identity_plugin;
    p->resource.attributes |= NPA_RESOURCE_VECTORS_ALLOCATED;
  }
  // Waits for the protocol without creating a client on it.
  p->dependency = {def->protocol_type, NPA_NO_CLIENT, nullptr};
  p->node = {def->remote_resource_name, def->driver_fcn, 0, nullptr, 1, &p->dependency, 1, &p->resource};
  p->callback = callback;
  p->context = context;
  p->def = def;
  NPA_LOG(3, "\tnode (handle: 0x%08x) (name: \"%s\") requires protocol \"%s\" ", def, def->local_resource_name,
          def->protocol_type);
  // Must come last: if the protocol already exists, protocol_ready runs inside this call and needs
  // the record complete.
  npa_resource_available_cb(def->protocol_type, protocol_ready, p);
}

// Handles the initialisation client's call at creation and, for a resource created without an
// initial request, its first real request as well.
npa_resource_state npa_rpm_resource_driver_initial(npa_resource *r, npa_client *c, npa_resource_state s) {
  if (c->type == NPA_CLIENT_RESERVED1) {
    NPA_LOG(3, "npa_rpm_resource_driver_initial (resource: \"%s\") (handle: 0x%08x) (no_init: %d)", r->definition->name, r,
            (r->definition->attributes & NPA_RESOURCE_REMOTE_NO_INIT) ? 1 : 0);
    // The protocol node is created before its remote resources, which wait for it, so the record
    // pool is ready when the first of them allocates. Returning here also keeps this driver in the
    // protocol node for protocol_ready to copy.
    if (same_name(r->definition->name, NPA_RPM_PROTOCOL)) {
      if (!g_rpm.pool_ready) {
        const CorePoolConfig cfg = {sizeof(RpmRecord), 30, 10};
        CorePool_Init(&g_rpm.records, &cfg);
        g_rpm.pool_ready = true;
      }
      return s;
    }
    auto *rec = static_cast<RpmRecord *>(CorePool_Alloc(&g_rpm.records));
    if (!rec) NPA_FATAL("npa_remote_resource", r, 0, 0);
    const char *remote = r->node->name;
    rec->type = le32(remote);
    rec->id = le32(remote + 4);
    // Vector payloads carry no key, so a vector's record holds 0.
    rec->key = is_vector(r) ? 0 : key_of(r->definition->units);
    rec->kvp = kvp_create(kScalarKvpBytes);
    rec->pending_msg = 0;
    r->node->data = rec;
    // Leaves this driver in place. The next request skips the setup above, posts the state and
    // only then switches drivers.
    if (r->definition->attributes & NPA_RESOURCE_REMOTE_NO_INIT) return s;
  }
  uint32_t msg;
  if (is_vector(r)) {
    msg = post_vector(r, kRpmSetActive, r->state_vector);
    post_vector(r, kRpmSetSleep, r->required_state_vector);
  } else {
    msg = post_scalar(r, kRpmSetActive, s);
    // required_state is the plugin's aggregate before any limit, so it is clipped here: a required
    // 100 under an active max of 50 puts 50 in the sleep set.
    post_scalar(r, kRpmSetSleep, clip(r->required_state, r->active_max));
  }
  // Only the active-set message is waited for; the sleep-set id is dropped.
  if (msg) g_rpm.barrier(msg);
  r->node->driver_fcn = npa_rpm_resource_driver;
  return s;
}

npa_resource_state npa_rpm_resource_driver(npa_resource *r, npa_client *c, npa_resource_state s) {
  RpmRecord *rec = record_of(r);
  const uint32_t set = (c->request_attr & NPA_REQUEST_NEXT_AWAKE) ? kRpmSetNextActive : kRpmSetActive;
  const bool suppressible = r->definition->attributes & NPA_RESOURCE_SUPPRESSIBLE;
  uint32_t msg = 0;
  if (is_vector(r)) {
    msg = post_vector(r, set, r->state_vector);
    if (suppressible && c->type == NPA_CLIENT_VECTOR) {
      // For the next wake-up the sleep set is not posted now; the resource is put on the waiting
      // list instead.
      if (set == kRpmSetNextActive) push_wait_nas(r);
      else post_vector(r, kRpmSetSleep, r->required_state_vector);
    }
  } else {
    // The driver can be run again with an unchanged state. Nothing is then posted to the chosen
    // set, but an earlier message may still have to be waited for below.
    if (s != r->active_state) msg = post_scalar(r, set, s);
    if (suppressible && c->type == NPA_CLIENT_REQUIRED) {
      if (set == kRpmSetNextActive) push_wait_nas(r);
      else post_scalar(r, kRpmSetSleep, clip(r->required_state, r->active_max));
    }
  }
  // If a fire-and-forget request for 5 left message 7 pending, an ordinary repeat of 5 posts
  // nothing, picks up 7 here and waits for it.
  if (!msg) msg = rec->pending_msg;
  if (msg) {
    if (!(c->request_attr & (NPA_REQUEST_DROP_VOTE | NPA_REQUEST_FIRE_AND_FORGET))) {
      NPA_LOG(1, "npa_rpm_resource_driver_barrier (msg_id: 0x%08x)", msg);
      g_rpm.barrier(msg);
      rec->pending_msg = 0;
    } else {
      // Kept for the next request on this resource that is allowed to wait.
      rec->pending_msg = msg;
    }
  }
  return s;
}

uint32_t npa_rpm_nas_bytes(void) { return g_rpm.nas_bytes; }
uint32_t npa_rpm_nas_deferred(void) { return g_rpm.deferred_count; }

}  // extern "C"
