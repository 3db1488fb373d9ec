// The bus bandwidth arbiter (icbarb.h): the resource "/icb/arbiter", its
// clients' route records, the update that folds each pair's Ib and Ab
// into the masters and slaves on its route, and the node updates that
// vote the bus clocks and tell the bus configuration.
//
// Ownership: a client's route record (pairs and request states, one
// block) is made by the plugin's create function and freed by its destroy
// function; the nodes' request lists hold pointers into it and are
// cleaned at destroy. Everything here runs under the arbiter's resource
// lock (the graph's pipeline), so the sums, the update queue and the
// pending error have one user at a time.
#include <cstring>

#include "DALProp.h"
#include "ULogFront.h"
#include "icb_internal.h"
#include "icbarb.h"
#include "memheap.h"
#include "zelt_boot.h"

// What one pair last asked for, as already counted in the node sums. The nodes' lists point at
// these records, so they must not move while the client lives. All zero means nothing is
// requested. The class is kept here because the client's own type may change between requests.
struct icb_request_state {
  uint64_t ib, ab;
  uint32_t class_type;
  uint32_t latency;
  npa_client *client;
};

namespace {

// The route belongs to the configured route tree and is never freed here.
struct PairEntry {
  uint32_t mid, sid;
  const icb_route *route;
};

// Both arrays lie in the same heap block as this header, so freeing the record frees all three.
struct RouteRecord {
  uint32_t pairs;
  PairEntry *entries;
  icb_request_state *states;
};

struct Arb {
  ULogHandle log;
  npa_transaction_handle transaction;
  const icb_route_tree_node *tree;
  icb_arb_node *const *masters;
  uint32_t master_count;
  icb_arb_node *const *slaves;
  uint32_t slave_count;
  const char *const *clocks;
  uint32_t clock_count;
  icb_update_record *queue;
  // Carries a refusal from icb_arb_update back to icb_arb_issue_request, since the update's return
  // value does not report it.
  uint32_t pending_error;
  npa_resource *resource;
} g;

constexpr uint32_t kRawDivisor = 0x80000000u;

using icb::ceil_div;
using icb::property;

// The arbiter's resource lock, for what its owners change from outside
// the pipeline (watchers); nothing before the resource exists.
struct Locked {
  // Read once at construction, so the destructor unlocks exactly what the constructor locked even
  // if g.resource is set in between.
  npa_resource *r = g.resource;
  Locked() { if (r) npa_resource_lock(r); }
  ~Locked() { if (r) npa_resource_unlock(r); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;
};

// The class is the index into every three-element array here: sums, maxima and clock clients. Any
// type not listed counts as class 1.
int class_of(uint32_t type) {
  switch (type) {
    case NPA_CLIENT_VECTOR: return 0;
    case NPA_CLIENT_SUPPRESSIBLE_VECTOR: return 1;
    case NPA_CLIENT_SUPPRESSIBLE2_VECTOR: return 2;
    default: return 1;
  }
}

// Walks the tree by one 64-bit key with the master id in the upper half. The comparison is signed,
// so the tree must be ordered the same way: a master id with its top bit set sorts before all
// others.
const icb_route *route_lookup(uint32_t mid, uint32_t sid) {
  const int64_t key = static_cast<int64_t>(static_cast<uint64_t>(mid) << 32 | sid);
  for (const icb_route_tree_node *n = g.tree; n;) {
    const int64_t k = static_cast<int64_t>(static_cast<uint64_t>(n->mid) << 32 | n->sid);
    if (key == k) return n->route;
    n = key < k ? n->left : n->right;
  }
  return nullptr;
}

void list_add(icb_arb_node *n, icb_request_state *s) {
  if (n->state_count == n->state_capacity) {
    const uint32_t cap = n->state_capacity + 10;
    auto *grown = static_cast<icb_request_state **>(zelt_realloc(n->states, cap * sizeof(void *)));
    if (!grown) return;  // left out of this list
    n->states = grown;
    n->state_capacity = cap;
  }
  n->states[n->state_count++] = s;
}

// Fills the gap with the last entry, so the list's order is not kept; its readers only look for a
// maximum or a minimum. It takes out one occurrence per call, matching one list_add, and does
// nothing for a state that is not there.
void list_remove(icb_arb_node *n, icb_request_state *s) {
  for (uint32_t i = 0; i < n->state_count; i++)
    if (n->states[i] == s) {
      n->states[i] = n->states[--n->state_count];
      return;
    }
}

// A node reached by several pairs is queued once and so updated once per flush, but the latest
// client still replaces the earlier one as its trigger. Records go in at the front, so the last
// one queued runs first.
void queue(icb_update_record *r, npa_client *c) {
  r->client = c;
  if (r->queued) return;
  r->queued = 1;
  r->next = g.queue;
  g.queue = r;
}

// ---- scaling and votes -------------------------------------------------------
uint32_t usage_pct(const icb_usage *u, uint64_t t) {
  // The percent field has two meanings: for type 1 it is the percentage itself, otherwise the
  // number of table rows. The first row whose threshold covers the load wins, so rows must ascend.
  // A load above them all takes the last row, and an empty table gives 100.
  if (u->type == 1) return u->percent;
  const uint64_t mbps = ceil_div(t, 1000000);
  for (uint32_t i = 0; i < u->percent; i++)
    if (u->table[i].threshold_mbps >= mbps) return u->table[i].percent;
  return u->percent ? u->table[u->percent - 1].percent : 100;
}

// Rewrites ib and ab in place and returns the total before any percentage is applied. Class sums
// are cumulative, but a class with no Ab of its own gets 0. With ab {80, 80, 0}, width 8 and a
// largest ib of 10, t is {80, 160, 0} and the total is max(10, 20) = 20. A type 1 usage of 200
// percent then makes ab {20, 40, 0}, while the total stays 20. An ib_percent of 50 doubles each
// ib.
uint64_t scale(const icb_usage *u, uint64_t ib[3], uint64_t ab[3], uint32_t width) {
  if (width == 0) width = 1;
  const uint64_t t[3] = {ab[0], ab[1] ? ab[0] + ab[1] : 0, ab[2] ? ab[0] + ab[1] + ab[2] : 0};
  uint64_t ibmax = ib[0] > ib[1] ? ib[0] : ib[1];
  if (ib[2] > ibmax) ibmax = ib[2];
  uint64_t tmax = t[0] > t[1] ? t[0] : t[1];
  if (t[2] > tmax) tmax = t[2];
  const uint64_t per_width = ceil_div(tmax, width);
  const uint64_t total = ibmax > per_width ? ibmax : per_width;
  if (!u || (u->type != 1 && u->type != 2)) {
    for (int k = 0; k < 3; k++) ab[k] = ceil_div(t[k], width);
    return total;
  }
  for (int k = 0; k < 3; k++) {
    const uint64_t p = u->type == 1 ? u->percent : usage_pct(u, t[k]);
    ab[k] = ceil_div(ceil_div(t[k] * p, 100), width);
    ib[k] = u->ib_percent ? ceil_div(ib[k] * 100, u->ib_percent) : ib[k];
  }
  return total;
}

// The top bit marks a divisor to be used as it stands; without it the value counts in thousands.
// 0x80000005 gives 5, and plain 5 gives 5000.
uint64_t divisor_of(const icb_arb_node *n) {
  return (n->divisor & kRawDivisor) ? (n->divisor & ~kRawDivisor) : static_cast<uint64_t>(n->divisor) * 1000;
}

// Issues one request per class on each clock, in the given order. The triggering client's
// attributes, such as fire-and-forget, are passed on to the clock requests, except the
// changed-type mark, which concerns only the arbiter's own client. Classes without a clock client
// are skipped.
void vote(icb_clock_record *clocks, uint32_t count, const uint64_t value[3], const int order[3], npa_client *trigger,
          uint64_t d) {
  const uint32_t attr = trigger ? (trigger->request_attr & ~NPA_REQUEST_CHANGED_TYPE) : 0;
  for (uint32_t i = 0; i < count; i++)
    for (int k = 0; k < 3; k++) {
      npa_client_handle c = clocks[i].clients[order[k]];
      if (!c) continue;
      if (attr) npa_set_request_attribute(c, attr);
      npa_issue_required_request(c, static_cast<npa_resource_state>(ceil_div(value[order[k]], d)));
    }
}

// An insertion sort, largest first. The strict comparison keeps equal values in class order: {5,
// 9, 5} gives the order 1, 0, 2.
void order_classes(const uint64_t v[3], int order[3]) {
  order[0] = 0, order[1] = 1, order[2] = 2;
  for (int i = 1; i < 3; i++)
    for (int j = i; j > 0 && v[order[j]] > v[order[j - 1]]; j--) std::swap(order[j], order[j - 1]);
}

uint64_t max3(const uint64_t v[3]) {
  const uint64_t m = v[0] > v[1] ? v[0] : v[1];
  return m > v[2] ? m : v[2];
}

void run_watchers(icb_arb_node *n) {
  const uint64_t ab = n->ab_sum[0] + n->ab_sum[1] + n->ab_sum[2];
  for (icb_threshold_watcher *w = n->watchers; w; w = w->next) icb_arb_threshold_check(w, max3(n->ib_max), ab, n->total);
}

void node_update(icb_arb_node *n, npa_client *trigger) {
  run_watchers(n);
  // Ib is a maximum, so a lowered request cannot be subtracted from it and the whole list is
  // scanned again. Ab is a sum, which apply_pair keeps up to date by differences.
  uint64_t ib[3] = {0, 0, 0};
  for (uint32_t i = 0; i < n->state_count; i++) {
    const icb_request_state *s = n->states[i];
    const int k = class_of(s->class_type);
    if (s->ib > ib[k]) ib[k] = s->ib;
  }
  // Saved before scale changes the local array. For the same reason ab_sum is copied below:
  // scaling the running sums themselves would spoil every later difference.
  std::memcpy(n->ib_max, ib, sizeof ib);
  uint64_t ab[3];
  std::memcpy(ab, n->ab_sum, sizeof ab);
  // Cumulative sums: a covers all classes, b classes 0 and 1, c class 0 alone.
  const uint64_t a = n->ab_sum[0] + n->ab_sum[1] + n->ab_sum[2], b = n->ab_sum[0] + n->ab_sum[1], c = n->ab_sum[0];
  const uint32_t next_active = trigger && (trigger->request_attr & NPA_REQUEST_NEXT_AWAKE) ? 1 : 0;
  uint32_t width = 1;
  const icb_usage *usage = icb_cfg_usage(n->is_master, n->id, &width);
  if (!n->is_master) (void)icb_cfg_slave_bandwidth(n->id, a, b, c, next_active);
  n->total = scale(usage, ib, ab, width);
  // Has to follow scale, because the master's configuration takes the new total; the slave's call
  // above does not need it.
  if (n->is_master) (void)icb_cfg_master_bandwidth(n->id, n->total, a, b, c, next_active);
  const uint64_t value[3] = {ib[0] > ab[0] ? ib[0] : ab[0], ib[1] > ab[1] ? ib[1] : ab[1], ib[2] > ab[2] ? ib[2] : ab[2]};
  int order[3];
  order_classes(value, order);
  const uint64_t d = divisor_of(n);
  vote(n->clocks, n->clock_count, value, order, trigger, d);
  if (!n->is_master) vote(n->clocks2, n->clock2_count, value, order, trigger, d);
}

void bw_update(icb_update_record *r) { node_update(r->owner, r->client); }

// Finds the smallest latency asked for in each class group; 0 means that nobody in the group
// asked. With 500 from class 0 and 300 from class 1, the result is {300, 300, 500}.
void lat_update(icb_update_record *r) {
  icb_arb_node *n = r->owner;
  uint32_t l[3] = {0, 0, 0};  // all classes, classes 0-1, class 0
  for (uint32_t i = 0; i < n->state_count; i++) {
    const icb_request_state *s = n->states[i];
    if (!s->latency) continue;
    const int k = class_of(s->class_type);
    auto take = [&](uint32_t &slot) { slot = slot == 0 || s->latency < slot ? s->latency : slot; };
    take(l[0]);
    if (k <= 1) take(l[1]);
    if (k == 0) take(l[2]);
  }
  (void)icb_cfg_master_latency(n->id, l[0], l[1], l[2]);
}

// ---- requests ------------------------------------------------------------------
struct Need {
  uint64_t ib, ab;
  uint32_t latency;
};

uint64_t w64(const uint32_t *w) { return static_cast<uint64_t>(w[0]) | static_cast<uint64_t>(w[1]) << 32; }

// Turns any of three request layouts into Ib, Ab and latency. Types 6, 7 and 8 are the ones that
// carry a latency; for the others it stays 0. False means an unknown type or an amount with a zero
// time window.
bool convert(const ICBArb_RequestType &q, Need *out) {
  *out = Need{};
  switch (q.type) {
    case 0: case 3: case 6: {
      // An amount moved within two windows: d = 1000 with ti = 10 and ta = 100 gives Ib 100000000
      // and Ab 10000000. With d = 0 the windows are not looked at and the need is zero.
      const uint64_t d = w64(&q.w[0]);
      const uint32_t ti = q.w[2], ta = q.w[3];
      if (d != 0 && (ti == 0 || ta == 0)) return false;
      if (d) {
        out->ib = ceil_div(d, ti) * 1000000;
        out->ab = ceil_div(d, ta) * 1000000;
      }
      if (q.type == 6) out->latency = q.w[4];
      return true;
    }
    case 1: case 4: case 7: {
      const uint64_t b = w64(&q.w[0]);
      out->ib = b;
      // w[2] is a percentage of Ib: 200 at 50 percent gives 200 / 100 * 50 = 100. The division
      // comes first, which keeps the product small.
      out->ab = ceil_div(b, 100) * q.w[2];
      if (q.type == 7) out->latency = q.w[3];
      return true;
    }
    case 2: case 5: case 8:
      out->ib = w64(&q.w[0]);
      out->ab = w64(&q.w[2]);
      if (q.type == 8) out->latency = q.w[4];
      return true;
    default: return false;
  }
}

// Moves one hop's two nodes from the pair's old need to its new one and queues them. An unchanged
// need in an unchanged class queues nothing. Latency goes only to the master of the route's first
// hop.
void apply_pair(npa_client *c, const Need &n, icb_request_state *old, const icb_hop &hop, bool first) {
  const bool changed_class = c->request_attr & NPA_REQUEST_CHANGED_TYPE;
  if (first && (n.latency != old->latency || changed_class)) {
    ULogFront_RealTimePrintf(g.log, 2, "Issue Master Latency Request (MID: %d) (Latency: 0x%4d)", hop.master->id, n.latency);
    queue(&hop.master->lat_update, c);
  }
  if (n.ib == old->ib && n.ab == old->ab && !changed_class) return;
  queue(&hop.slave->bw_update, c);
  queue(&hop.master->bw_update, c);
  ULogFront_RealTimePrintf(g.log, 4, "Issue Pair Request (MID: %d, SID: %d) (request: Ib: 0x%08x Ab: 0x%08x)", hop.master->id,
                           hop.slave->id, static_cast<uint32_t>(n.ib), static_cast<uint32_t>(n.ab));
  // On a class change the old Ab has to leave the sum it was added to. Going from 300 in class 1
  // to 200 in class 0 takes 300 from ab_sum[1] and adds 200 to ab_sum[0].
  const int from = class_of(changed_class ? old->class_type : c->type), to = class_of(c->type);
  for (icb_arb_node *node : {hop.master, hop.slave}) {
    node->ab_sum[from] -= old->ab;
    node->ab_sum[to] += n.ab;
  }
}

// The state is overwritten only after the last hop, because each hop subtracts the old values. It
// must also be done before flush, whose node updates read Ib, latency and class from the states.
void apply(npa_client *c, RouteRecord *rr, uint32_t i, const Need &n) {
  icb_request_state *s = &rr->states[i];
  const icb_route *route = rr->entries[i].route;
  for (uint32_t h = 0; h < route->hop_count; h++) apply_pair(c, n, s, route->hops[h], h == 0);
  s->ib = n.ib;
  s->ab = n.ab;
  s->latency = n.latency;
  s->class_type = c->type;
}

// Runs all queued updates inside one transaction, so the clock votes of a whole request are
// grouped. Each record is unlinked and its mark cleared before its update runs, which leaves it
// free to be queued again. Fire-and-forget clients skip the wait at the end.
void flush(npa_client *c) {
  npa_begin_transaction(g.transaction);
  while (icb_update_record *r = g.queue) {
    g.queue = r->next;
    r->queued = 0;
    r->update(r);
  }
  npa_end_transaction(g.transaction);
  if (!(c->request_attr & NPA_REQUEST_FIRE_AND_FORGET)) icb_cfg_wait_rpm(1);
}

npa_resource_state icb_arb_update(npa_resource *, npa_client *c) {
  auto *rr = static_cast<RouteRecord *>(c->resource_data);
  if (!rr) return 0;
  const npa_resource_state elems = NPA_PENDING_REQUEST(c).state;
  const auto *reqs = reinterpret_cast<const ICBArb_RequestType *>(NPA_PENDING_REQUEST(c).pointer);
  // The request length counts eight elements per pair. A null pointer or fewer than eight elements
  // gives 0, which releases all of the client's pairs without an error.
  const uint32_t count = reqs ? elems / 8 : 0;
  bool drop = count == 0;
  for (uint32_t i = 0; !drop && i < rr->pairs; i++) {
    Need n;
    if (i >= count || !convert(reqs[i], &n)) {
      g.pending_error = ICBARB_ERROR_INVALID_ARG;
      drop = true;
      break;
    }
    apply(c, rr, i, n);
  }
  // One bad or absent request drops the whole client, including pairs applied earlier in this
  // loop. No node has been updated yet at that point, so the half-applied values never reach the
  // clocks.
  if (drop)
    for (uint32_t i = 0; i < rr->pairs; i++) apply(c, rr, i, Need{});
  flush(c);
  return 0;
}

// The value is the pair count times eight, as icb_arb_create_client passes it. Either every pair
// gets a route and its list entries, or nothing is left behind.
uint32_t icb_arb_client_create(npa_client *c, uint32_t value, void *pointer) {
  const uint32_t pairs = value / 8;
  const auto *mp = static_cast<const ICBArb_MasterSlaveType *>(pointer);
  if (!mp || pairs == 0) return ICBARB_ERROR_INVALID_ARG;
  const size_t entries = (pairs * sizeof(PairEntry) + 7) & ~size_t{7};
  // The block holds the header, then the entries, then the states. Zeroed states make the first
  // request's difference start from nothing requested.
  auto *block = static_cast<uint8_t *>(zelt_calloc(1, sizeof(RouteRecord) + entries + pairs * sizeof(icb_request_state)));
  if (!block) return ICBARB_ERROR_OUT_OF_MEMORY;
  auto *rr = reinterpret_cast<RouteRecord *>(block);
  rr->pairs = pairs;
  rr->entries = reinterpret_cast<PairEntry *>(block + sizeof(RouteRecord));
  rr->states = reinterpret_cast<icb_request_state *>(block + sizeof(RouteRecord) + entries);
  for (uint32_t i = 0; i < pairs; i++) {
    rr->entries[i] = {mp[i].master_id, mp[i].slave_id, route_lookup(mp[i].master_id, mp[i].slave_id)};
    if (!rr->entries[i].route) {
      // Pairs before this one are already on the nodes' lists, which would keep pointers into
      // freed memory if they were not taken off first. Pair i itself has not been added yet.
      for (uint32_t j = 0; j < i; j++)
        for (uint32_t h = 0; h < rr->entries[j].route->hop_count; h++) {
          list_remove(rr->entries[j].route->hops[h].slave, &rr->states[j]);
          list_remove(rr->entries[j].route->hops[h].master, &rr->states[j]);
        }
      zelt_free(block);
      return ICBARB_ERROR_NO_ROUTE_TO_SLAVE;
    }
    rr->states[i].client = c;
    rr->states[i].class_type = c->type;
    for (uint32_t h = 0; h < rr->entries[i].route->hop_count; h++) {
      list_add(rr->entries[i].route->hops[h].slave, &rr->states[i]);
      list_add(rr->entries[i].route->hops[h].master, &rr->states[i]);
    }
  }
  c->resource_data = rr;
  return 0;
}

// Takes the states off the lists but leaves ab_sum alone: a pair's Ab leaves the sums only through
// apply, so the client's requests must have been released before this. Clearing resource_data
// makes a repeated call, or a late update, do nothing.
void icb_arb_client_destroy(npa_client *c) {
  auto *rr = static_cast<RouteRecord *>(c->resource_data);
  if (!rr) return;
  for (uint32_t i = 0; i < rr->pairs; i++)
    for (uint32_t h = 0; h < rr->entries[i].route->hop_count; h++) {
      list_remove(rr->entries[i].route->hops[h].slave, &rr->states[i]);
      list_remove(rr->entries[i].route->hops[h].master, &rr->states[i]);
    }
  zelt_free(rr);
  c->resource_data = nullptr;
}

// The plugin's update has already done the work, so the driver just reports the state it was
// handed.
npa_resource_state icb_arb_driver(npa_resource *r, npa_client *, npa_resource_state) { return r->active_state; }

const npa_resource_plugin kPlugin = {icb_arb_update,
                                     NPA_CLIENT_VECTOR | NPA_CLIENT_SUPPRESSIBLE_VECTOR | NPA_CLIENT_SUPPRESSIBLE2_VECTOR,
                                     nullptr,
                                     icb_arb_client_destroy,
                                     icb_arb_client_create,
                                     nullptr};
static_assert((NPA_CLIENT_VECTOR | NPA_CLIENT_SUPPRESSIBLE_VECTOR | NPA_CLIENT_SUPPRESSIBLE2_VECTOR) == 0x11400u);

// The first marker is defined by clocks_ready, so the arbiter's node waits until every master and
// slave has its clock clients and update functions.
npa_node_dependency g_deps[] = {{"/bus/masters/inited", NPA_NO_CLIENT, nullptr},
                                {"/bus/axicfg/inited", NPA_NO_CLIENT, nullptr},
                                {NPA_RPM_PROTOCOL, NPA_NO_CLIENT, nullptr}};
const npa_resource_definition kRes = {ICBARB_RESOURCE, "Arbitration Request", 0xFFFFFFFFu, &kPlugin, 0x809,
                                     nullptr, nullptr, nullptr, nullptr};
// A writable copy, because the graph stores the resource's handle in it; the boot reset restores
// it from kRes.
npa_resource_definition g_res = kRes;
npa_node_definition g_node = {ICBARB_RESOURCE, icb_arb_driver, 0, nullptr, 3, g_deps, 1, &g_res};
// The arbiter (its log, transaction, queue and resource) and what the graph
// wrote into its node's definition belong to one boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g = Arb{};
  g_res = kRes;
  for (npa_node_dependency &d : g_deps) d.handle = nullptr;
});

void make_clients(icb_clock_record *clocks, uint32_t count, const char *name) {
  // The order must match class_of: clients[k] carries the vote of class k.
  static constexpr npa_client_type kTypes[3] = {NPA_CLIENT_REQUIRED, NPA_CLIENT_SUPPRESSIBLE, NPA_CLIENT_SUPPRESSIBLE2};
  for (uint32_t i = 0; i < count; i++)
    for (int k = 0; k < 3; k++) clocks[i].clients[k] = npa_create_sync_client(clocks[i].resource, name, kTypes[k]);
}

void clocks_ready(void *, uint32_t, void *, uint32_t) {
  for (uint32_t i = 0; i < g.master_count; i++) {
    icb_arb_node *m = g.masters[i];
    m->is_master = 1;
    m->bw_update = {nullptr, nullptr, 0, m, bw_update};
    m->lat_update = {nullptr, nullptr, 0, m, lat_update};
    make_clients(m->clocks, m->clock_count, m->name);
  }
  for (uint32_t i = 0; i < g.slave_count; i++) {
    icb_arb_node *s = g.slaves[i];
    s->is_master = 0;
    s->bw_update = {nullptr, nullptr, 0, s, bw_update};
    make_clients(s->clocks, s->clock_count, s->name);
    make_clients(s->clocks2, s->clock2_count, s->name);
  }
  // Comes last because it lets the arbiter's node be created, after which requests can reach the
  // nodes set up above.
  npa_define_marker("/bus/masters/inited");
}

void node_created(void *, uint32_t, void *, uint32_t) {
  // From here on the Locked guard really locks; before this it finds no resource and does nothing.
  g.resource = g_res.handle;
  icb_cfg_post_init();
}


}  // namespace

extern "C" {

void icbarb_init(void) {
  (void)icb_cfg_init();
  uint32_t log_bytes = 0;
  DALSYSPropertyHandle h{};
  const bool have = DALSYS_GetDALPropertyHandleStr(ICBARB_DEVICE_NAME, &h) == 0;
  if (have) dal_prop_get_u32_default(&h, "icb_arb_log_size", &log_bytes, 0);
  ULogFront_RealTimeInit(&g.log, "ICB Arb Log", log_bytes, ULOG_MEM_HEAP, ULOG_LOCK_NONE);
  if (!have || !property(h, "icb_arb_clk_count", &g.clock_count) || !property(h, "icb_arb_clock_node_list", &g.clocks) ||
      !property(h, "icb_arb_route_tree", &g.tree) || !property(h, "icb_arb_master_count", &g.master_count) ||
      !property(h, "icb_arb_slave_count", &g.slave_count) || !property(h, "icb_arb_master_list", &g.masters) ||
      !property(h, "icb_arb_slave_list", &g.slaves))
    return;
  // The node count and clock list must have been read by now. If any property is absent, the
  // function has returned and no arbiter resource is defined.
  g.transaction = npa_define_transaction("/icb/arb/transaction", 0, g.clock_count, g.clocks);
  npa_resources_available(g.clocks, g.clock_count, clocks_ready, nullptr);
  const npa_resource_state initial[1] = {0};
  npa_define_node(&g_node, initial, node_created, nullptr);
}

npa_client_handle icb_arb_create_client(const char *name, const ICBArb_MasterSlaveType *pairs, uint32_t count) {
  return npa_create_sync_client_ex(ICBARB_RESOURCE, name, NPA_CLIENT_SUPPRESSIBLE_VECTOR, count * 8,
                                   const_cast<ICBArb_MasterSlaveType *>(pairs));
}

// Routes are checked before creation so that a missing one gets its own error code. Any failure
// after that is reported as out of memory, including one caused by null pairs, for which the check
// is skipped.
npa_client_handle icbarb_create_suppressible_client_ex(const char *name, const ICBArb_MasterSlaveType *pairs,
                                                       uint32_t count, uint32_t *error) {
  if (error) *error = 0;
  for (uint32_t i = 0; pairs && i < count; i++)
    if (!route_lookup(pairs[i].master_id, pairs[i].slave_id)) {
      if (error) *error = ICBARB_ERROR_NO_ROUTE_TO_SLAVE;
      return nullptr;
    }
  npa_client_handle c = icb_arb_create_client(name, pairs, count);
  if (!c && error) *error = ICBARB_ERROR_OUT_OF_MEMORY;
  return c;
}

icb_arb_node *icb_arb_node_find(uint32_t is_master, uint32_t id) {
  icb_arb_node *const *list = is_master ? g.masters : g.slaves;
  const uint32_t count = is_master ? g.master_count : g.slave_count;
  for (uint32_t i = 0; list && i < count; i++)
    if (list[i] && list[i]->id == id) return list[i];
  return nullptr;
}

// The caller owns the watcher and must keep it in place until it is detached. It may be on a list
// only once: attaching the current head again would make it its own successor.
void icb_arb_watcher_attach(icb_arb_node *node, icb_threshold_watcher *w) {
  if (!node || !w) return;
  Locked lk;
  w->next = node->watchers;
  node->watchers = w;
}

void icb_arb_watcher_detach(icb_arb_node *node, icb_threshold_watcher *w) {
  if (!node || !w) return;
  Locked lk;
  for (icb_threshold_watcher **p = &node->watchers; *p; p = &(*p)->next)
    if (*p == w) {
      *p = w->next;
      w->next = nullptr;
      return;
    }
}

// Arms both thresholds again; until then a crossed one is not tested.
void icb_arb_watcher_clear(icb_threshold_watcher *w) {
  if (!w) return;
  Locked lk;
  w->crossed[0] = w->crossed[1] = 0;
}

// Compares each watched value with the one stored by the previous check. With a threshold of 100,
// going from 80 to 120 fires. A later drop to 90 counts only if both directions are watched and
// the flag has been cleared in between. A threshold of 0 can never be crossed, since no unsigned
// value lies below it.
void icb_arb_threshold_check(icb_threshold_watcher *w, uint64_t ib_max, uint64_t ab_sum, uint64_t total) {
  struct Compared {
    uint64_t before, now;
    const uint64_t *thresholds;
  } values[2];
  uint32_t n = 0;
  switch (w->kind) {
    case ICB_WATCH_AB_SUM: values[n++] = {w->last_ab_sum, ab_sum, w->thresholds[0]}; break;
    case ICB_WATCH_IB_MAX: values[n++] = {w->last_ib_max, ib_max, w->thresholds[0]}; break;
    case ICB_WATCH_TOTAL: values[n++] = {w->last_total, total, w->thresholds[0]}; break;
    // Two values share the two crossed flags, so either one reaching its threshold t sets flag t,
    // and the other is then no longer tested against it.
    case ICB_WATCH_IB_AND_AB:
      values[n++] = {w->last_ib_max, ib_max, w->thresholds[0]};
      values[n++] = {w->last_ab_sum, ab_sum, w->thresholds[1]};
      break;
    default: break;
  }
  bool fired = false;
  for (uint32_t v = 0; v < n; v++)
    for (int t = 0; t < 2; t++) {
      if (w->crossed[t]) continue;
      const uint64_t th = values[v].thresholds[t];
      const bool rose = values[v].before < th && values[v].now >= th;
      const bool fell = w->both_directions && values[v].before >= th && values[v].now < th;
      if (rose || fell) w->crossed[t] = 1, fired = true;
    }
  // Stored even when nothing fired, so that the next check measures from this update and not from
  // the last crossing.
  w->last_ib_max = ib_max;
  w->last_ab_sum = ab_sum;
  w->last_total = total;
  w->seen = 1;
  if (fired && w->callback) {
    const icb_threshold_report r = {{w->crossed[0], w->crossed[1]}, ib_max, ab_sum, total};
    w->callback(w, &r, w->context);
  }
}

uint32_t icb_arb_issue_request(npa_client_handle c, const ICBArb_RequestType *requests, uint32_t count) {
  if (!c || !requests || !c->resource_data) return ICBARB_ERROR_INVALID_ARG;
  auto *rr = static_cast<RouteRecord *>(c->resource_data);
  // Refused here because an update with too few requests would release every pair the client
  // holds.
  if (count != rr->pairs) return ICBARB_ERROR_REQUEST_MISMATCH;
  // Cleared before the request so an earlier update's failure is not reported as this one's, and
  // read straight after the issue call returns.
  g.pending_error = 0;
  npa_issue_vector_request(c, count * 8, reinterpret_cast<npa_resource_state *>(const_cast<ICBArb_RequestType *>(requests)));
  const uint32_t err = g.pending_error;
  g.pending_error = 0;
  return err;
}

}  // extern "C"
