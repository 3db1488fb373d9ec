// The PMIC's rails and mode nodes on the power graph (pm_npa.h).
//
// Ownership: each client's vote buffer is made by the plugin's
// create-client function and freed by its destroy function. The update
// functions and the mode-node driver run under the resource's lock and
// keep no state of their own.
#include "pm_npa.h"

#include <algorithm>
#include <cstring>

#include "ULogFront.h"
#include "memheap.h"
#include "pm.h"
#include "pm_target.h"
#include "rpmclient.h"
#include "vorx.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "zelt_report.h"

namespace {

// Table-driven voting for four kinds of rail: a Kind names the key order and the rule per key, and
// one shared set of functions fills, combines and logs vectors from it. pm_apps_proc_npa_init
// defines the rails first and then the mode nodes that depend on them. A mode request reaches
// pm_npa_resource_set, which sends a table row to the rails; each rail's plugin then stores the
// row as that client's vote and rebuilds the aggregate in update. The per-boot state is the log
// handle and the defined flag, both reset by a boot hook.
enum class Rule : uint8_t { kMax, kOr, kSum, kOwn, kFreq };

// One slot of a rail vector: the packed name and the way votes in that slot are merged.
struct Key {
  uint32_t key;
  Rule rule;
};

// The overload is picked by the literal's array size, which counts the terminator: "swen" has 5
// characters, "vfc" 4 and "uv" 3. Shorter names are padded with zero bytes, so "uv" packs to
// 0x7675 ('u' 0x75 in the low byte, 'v' 0x76 above it).
constexpr uint32_t K(const char (&s)[5]) { return PM_NPA_KEY(s[0], s[1], s[2], s[3]); }
constexpr uint32_t K(const char (&s)[4]) { return PM_NPA_KEY(s[0], s[1], s[2], 0); }
constexpr uint32_t K(const char (&s)[3]) { return PM_NPA_KEY(s[0], s[1], 0, 0); }

// The order is part of the interface: slots are addressed by position in the tracing, the logging
// and state_key, and the mode tables' rows must use the same order. Moving a key means changing
// those indices too.
constexpr Key kLdoKeys[] = {{K("swen"), Rule::kMax}, {K("lsmd"), Rule::kMax}, {K("pcen"), Rule::kOr},
                            {K("pcmd"), Rule::kOr},  {K("uv"), Rule::kMax},   {K("ma"), Rule::kSum},
                            {K("hr"), Rule::kMax},   {K("bypa"), Rule::kOwn}, {K("corn"), Rule::kMax},
                            {K("vfc"), Rule::kMax},  {K("vlvl"), Rule::kMax}, {K("vfl"), Rule::kMax}};
// "freq" has to stay ahead of "resn", because combine walks the slots in order and the frequency
// choice needs the aggregate's "resn" from before this vote is merged in.
constexpr Key kSmpsKeys[] = {{K("swen"), Rule::kMax}, {K("ssmd"), Rule::kMax}, {K("pcen"), Rule::kOr},
                             {K("pcmd"), Rule::kOr},  {K("uv"), Rule::kMax},   {K("ma"), Rule::kSum},
                             {K("freq"), Rule::kFreq}, {K("resn"), Rule::kOr}, {K("qm"), Rule::kMax},
                             {K("bypa"), Rule::kMax}, {K("corn"), Rule::kMax}, {K("vfc"), Rule::kMax},
                             {K("hr"), Rule::kMax},   {K("vlvl"), Rule::kMax}, {K("vfl"), Rule::kMax}};
constexpr Key kVsKeys[] = {{K("swen"), Rule::kMax}, {K("pcen"), Rule::kOr}, {K("uv"), Rule::kMax}, {K("ma"), Rule::kSum}};
constexpr Key kClkKeys[] = {{K("swen"), Rule::kMax}, {K("pcen"), Rule::kMax}};

// Position of "resn" in kSmpsKeys, counted from 0; it must follow any change to that table.
constexpr uint32_t kSmpsResn = 7;  // the SMPS's "resn" slot

// Everything the shared functions need to know about one kind of rail. nkeys must equal the length
// of the keys array, since it bounds every walk over a vector.
struct Kind {
  uint8_t code;
  const Key *keys;
  uint32_t nkeys;
  uint32_t state_key;  // index of the key whose value the update returns
  const char *fn;
  // Three words per key (name, length, value): 12 LDO keys make 36 words.
  uint32_t words() const { return 3 * nkeys; }
};

// State key 4 is "uv", so LDO and SMPS updates return the aggregated voltage; the switch and the
// clock buffer use key 0, "swen", and return the enable.
constexpr Kind kLdo{PM_NPA_LDO, kLdoKeys, 12, 4, "pm_npa_ldo_kvps_update_fcn"};
constexpr Kind kSmps{PM_NPA_SMPS, kSmpsKeys, 15, 4, "pm_npa_smps_kvps_update_fcn"};
constexpr Kind kVs{PM_NPA_VS, kVsKeys, 4, 0, "pm_npa_vs_kvps_update_fcn"};
constexpr Kind kClk{PM_NPA_CLK_BUFF, kClkKeys, 2, 0, "pm_npa_clk_buff_kvps_update_fcn"};

// Maps the code stored in a mode table to its Kind. A code without a case, such as 2, gives null,
// and pm_npa_resource_set then skips that dependency pair.
const Kind *kind_of(uint8_t code) {
  switch (code) {
    case PM_NPA_LDO: return &kLdo;
    case PM_NPA_SMPS: return &kSmps;
    case PM_NPA_VS: return &kVs;
    case PM_NPA_CLK_BUFF: return &kClk;
    default: return nullptr;
  }
}

// Writes the names and lengths with all values at 0, a vote that asks for nothing. Key i fills
// words 3i to 3i+2, so an LDO's "uv" (key 4) lies in words 12 to 14. The vector must have room for
// k.words() words.
int init_vector(const Kind &k, npa_resource_state *v) {
  if (!v) return PM_ERR_NULL;
  for (uint32_t i = 0; i < k.nkeys; i++) {
    v[3 * i] = k.keys[i].key;
    v[3 * i + 1] = 4;
    v[3 * i + 2] = 0;
  }
  return PM_ERR_NONE;
}

// Returns a reference into the vector, so combine can change the aggregate in place; key 4 is word
// 14.
uint32_t &value(npa_resource_state *v, uint32_t key_index) { return v[3 * key_index + 2]; }

// Combines another client's vote into the aggregate by each key's rule.
void combine(const Kind &k, npa_resource_state *agg, const npa_resource_state *other) {
  // Slots are matched by position only and the name words are not compared, so both vectors must
  // be of kind k.
  for (uint32_t i = 0; i < k.nkeys; i++) {
    uint32_t &a = value(agg, i);
    const uint32_t o = other[3 * i + 2];
    switch (k.keys[i].rule) {
      case Rule::kMax: a = std::max(a, o); break;
      case Rule::kOr: a |= o; break;
      case Rule::kSum: a += o; break;
      // The aggregate starts as a copy of the requesting client's vector, so leaving it alone
      // keeps that client's value. The result therefore depends on which client asked last.
      case Rule::kOwn: break;
      case Rule::kFreq: {
        // Before "resn" is ORed (it comes later in the vector).
        const uint32_t agg_resn = value(agg, kSmpsResn), other_resn = other[3 * kSmpsResn + 2];
        // A higher "resn" wins outright, even with a lower or zero frequency. Otherwise
        // frequencies are compared only while both sides have "resn" 0: 5 against 3 gives 3, 0
        // against 3 gives 3, and a vote of 0 is ignored as no preference. With an equal or higher
        // non-zero "resn" in the aggregate, its frequency stays.
        if (other_resn > agg_resn)
          a = o;
        else if (agg_resn == 0 && o != 0)
          a = a ? std::min(a, o) : o;
        break;
      }
    }
  }
}

// An LDO's aggregate after each combination, to the debug tracer.
constexpr uint32_t kLdoSwen = 0, kLdoLsmd = 1, kLdoPcen = 2, kLdoPcmd = 3, kLdoUv = 4, kLdoMa = 5, kLdoHr = 6,
                   kLdoCorn = 8;
// Sends the values in pairs, two per event. It runs once per merged client, so a rail with a
// single voter produces no trace here.
void trace_ldo(npa_resource_state *active, bool required) {
  vorx_trace_event(0x16, 2, value(active, kLdoSwen), value(active, kLdoLsmd));
  vorx_trace_event(0x17, 2, value(active, kLdoPcen), value(active, kLdoPcmd));
  vorx_trace_event(0x18, 2, value(active, kLdoUv), value(active, kLdoMa));
  vorx_trace_event(0x19, 2, value(active, kLdoHr), value(active, kLdoCorn));
  if (required) vorx_trace_event(0x1D, 2, value(active, kLdoSwen), value(active, kLdoPcen));
}

// Null until pm_apps_proc_npa_init opens the log, and null again after the boot hook.
ULogHandle g_log = nullptr;

// The debug lines of an update: the active and the required vector.
void log_vectors(const Kind &k, const npa_resource *r, const npa_client *c) {
  // The active vector comes first, then the required one; a vector that is null is passed over.
  for (const npa_resource_state *v : {r->state_vector, r->required_state_vector}) {
    if (!v) continue;
    const bool active = v == r->state_vector;
    const char *name = r->definition->name;
    const auto at = [&](uint32_t i) { return v[3 * i + 2]; };
    switch (k.code) {
      case PM_NPA_LDO:
        // The number after the handle is the count of arguments that follow the format: three
        // names plus seven values make 10 here. It must change with the format. The values are
        // printed in the text's order, not in slot order.
        ULogFront_RealTimePrintf(g_log, 10,
                                 active ? "Debug: %s: ResName=%s ClientName=%s ActiveSet: enable = %d, pin_ctrl_enable = %d, mode=%d, pin_ctrl_mode = %d, uV = %d, headroom = %d, , current=%d"
                                        : "Debug: %s: ResName=%s ClientName=%s RequiredSet: enable = %d, pin_ctrl_enable = %d, mode=%d, pin_ctrl_mode = %d, uV = %d, headroom = %d, , current=%d",
                                 k.fn, name, c->name, at(0), at(2), at(1), at(3), at(4), at(6), at(5));
        break;
      case PM_NPA_SMPS:
        ULogFront_RealTimePrintf(g_log, 8,
                                 active ? "Debug: %s: ResName=%s ClientName=%s ActiveSet: enable = %d, pin_ctrl_enable = %d, mode = %d, pin_ctrl_mode= %d, uV = %d"
                                        : "Debug: %s: ResName=%s ClientName=%s RequiredSet: enable = %d, pin_ctrl_enable = %d, mode = %d, pin_ctrl_mode= %d, uV = %d",
                                 k.fn, name, c->name, at(0), at(2), at(1), at(3), at(4));
        break;
      case PM_NPA_VS:
        ULogFront_RealTimePrintf(g_log, 7,
                                 active ? "Debug: %s: ResName=%s ClientName=%s ActiveSet: enable = %d, pin_ctrl_value = %d, uV = %d, current = %d"
                                        : "Debug: %s: ResName=%s ClientName=%s RequiredSet: enable = %d, pin_ctrl_value = %d, uV = %d, current = %d",
                                 k.fn, name, c->name, at(0), at(1), at(2), at(3));
        break;
      default:
        ULogFront_RealTimePrintf(g_log, 5,
                                 active ? "Debug: %s: ResName=%s ClientName=%s ActiveSet: enable = %d, pin_ctrl = %d"
                                        : "Debug: %s: ResName=%s ClientName=%s RequiredSet: enable = %d, pin_ctrl = %d",
                                 k.fn, name, c->name, at(0), at(1));
        break;
    }
    // When both pointers name the same vector, one line is enough.
    if (r->required_state_vector == r->state_vector) break;
  }
}

// Stores the client's new vote, then rebuilds the aggregate from all votes. It cannot be adjusted
// in place, because a maximum, an OR or a sum does not tell what a client's earlier vote
// contributed; starting over lets a lowered or withdrawn vote take effect.
npa_resource_state update(const Kind &k, npa_resource *r, npa_client *c) {
  auto *own = static_cast<npa_resource_state *>(c->resource_data);
  npa_work_request &req = NPA_PENDING_REQUEST(c);
  const uint32_t words = std::min<uint32_t>(k.words(), r->active_max);
  // A request that already points at the client's buffer is left alone, since clearing the buffer
  // first would wipe the very vote to be copied.
  if (own && req.pointer && req.pointer != own) {
    // The request carries req.state words: never read past them.
    const uint32_t n = std::min<uint32_t>(words, req.state);
    // The whole buffer is cleared so that a short request leaves nothing of the previous vote. An
    // LDO request of 15 words replaces the first five records, and words 15 to 35 become 0.
    std::memset(own, 0, k.words() * sizeof(npa_resource_state));
    std::memcpy(own, req.pointer, n * sizeof(npa_resource_state));
    // From here on the pending request refers to the client's own buffer instead of the caller's
    // memory.
    req.pointer = own;
  }
  // Without a vote buffer or an active vector there is nothing to aggregate, and the state is
  // reported as 0.
  if (!own || !r->state_vector) return 0;
  // Only a required-vector client rebuilds the required vector; an update by a suppressible client
  // leaves it as it was.
  const bool required = c->type == NPA_CLIENT_VECTOR;
  std::memcpy(r->state_vector, own, words * sizeof(npa_resource_state));
  if (required && r->required_state_vector && r->required_state_vector != r->state_vector)
    std::memcpy(r->required_state_vector, own, words * sizeof(npa_resource_state));
  for (npa_client *o = r->clients; o; o = o->next) {
    // The requesting client's vote is already in the aggregate through the copy above; merging it
    // again would count its "ma" twice.
    if (o == c || !o->resource_data) continue;
    const auto *theirs = static_cast<const npa_resource_state *>(o->resource_data);
    combine(k, r->state_vector, theirs);
    // The separate-vector test matters for sums: if both pointers named one vector, a second merge
    // would add each "ma" again. With votes of 100 and 50 the result would be 200 instead of 150.
    const bool both_required = required && o->type == NPA_CLIENT_VECTOR && r->required_state_vector &&
                               r->required_state_vector != r->state_vector;
    if (both_required) combine(k, r->required_state_vector, theirs);
    if (k.code == PM_NPA_LDO) trace_ldo(r->state_vector, both_required);
  }
  if (pm_log_level() > 2) log_vectors(k, r, c);
  return value(r->state_vector, k.state_key);
}

// The new buffer holds the zero vote, which is neutral under max, OR, sum and the frequency rule,
// so a client that has not requested yet does not affect the others. Running out of memory stops
// the system.
void create_client(const Kind &k, npa_client *c) {
  c->resource_data = zelt_calloc(k.words(), sizeof(npa_resource_state));
  if (!c->resource_data) ZELT_FATAL_AT("pm_apps_proc_npa", __LINE__, k.code, 0, 0);
  (void)init_vector(k, static_cast<npa_resource_state *>(c->resource_data));
}
void destroy_client(npa_client *c) {
  zelt_free(c->resource_data);
  // update skips clients whose pointer is null, so a destroyed client's vote no longer counts.
  c->resource_data = nullptr;
}

constexpr uint32_t kVectorClients = NPA_CLIENT_VECTOR | NPA_CLIENT_SUPPRESSIBLE_VECTOR;
constexpr uint32_t kRailAttributes = NPA_RESOURCE_VECTOR_STATE | NPA_RESOURCE_SUPPRESSIBLE;

// Ties a target property, which lists the rails, to the kind and plugin those rails use.
struct RailKind {
  uint32_t property;
  const Kind *kind;
  const npa_resource_plugin *plugin;
};

bool g_virtual = false;
// The graph belongs to one boot (it is built afresh at each), so the nodes
// are defined once a boot, with the log of that boot.
bool g_defined = false;
// The variable exists only for its initialiser, which registers the hook. Clearing both values
// makes the next pm_apps_proc_npa_init open a new log and define everything again.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_defined = false;
  g_log = nullptr;
});

// Runs when a rail's resource has been created; context is the rail's definition, whose data field
// carries its Kind. It writes the key names and lengths into the resource's own vectors. A name
// that cannot be found is ignored.
void rail_created(void *context, uint32_t, void *, uint32_t) {
  auto *def = static_cast<npa_remote_resource_definition *>(context);
  npa_query_handle q = npa_create_query_handle(def->local_resource_name);
  npa_resource *r = q ? npa_query_get_resource(q) : nullptr;
  if (!r) return;
  (void)npa_add_resource_log("NPA Log", r);
  const Kind *k = static_cast<const Kind *>(def->data);
  if (r->required_state_vector) (void)init_vector(*k, r->required_state_vector);
  // A vector shared by both states was already filled by the line above.
  if (r->state_vector && r->state_vector != r->required_state_vector) (void)init_vector(*k, r->state_vector);
}

}  // namespace

extern "C" {

int pm_npa_ldo_kvps_init(npa_resource_state *v) { return init_vector(kLdo, v); }
int pm_npa_smps_kvps_init(npa_resource_state *v) { return init_vector(kSmps, v); }
int pm_npa_vs_kvps_init(npa_resource_state *v) { return init_vector(kVs, v); }
int pm_npa_clk_buff_kvps_init(npa_resource_state *v) { return init_vector(kClk, v); }

npa_resource_state pm_npa_ldo_kvps_update_fcn(npa_resource *r, npa_client *c) { return update(kLdo, r, c); }
npa_resource_state pm_npa_smps_kvps_update_fcn(npa_resource *r, npa_client *c) { return update(kSmps, r, c); }
npa_resource_state pm_npa_vs_kvps_update_fcn(npa_resource *r, npa_client *c) { return update(kVs, r, c); }
npa_resource_state pm_npa_clk_buff_kvps_update_fcn(npa_resource *r, npa_client *c) { return update(kClk, r, c); }

const npa_resource_plugin pm_npa_ldo_plugin = {pm_npa_ldo_kvps_update_fcn, kVectorClients,
                                               [](npa_client *c) { create_client(kLdo, c); }, destroy_client,
                                               nullptr, nullptr};
const npa_resource_plugin pm_npa_smps_plugin = {pm_npa_smps_kvps_update_fcn, kVectorClients,
                                                [](npa_client *c) { create_client(kSmps, c); }, destroy_client,
                                                nullptr, nullptr};
const npa_resource_plugin pm_npa_vs_plugin = {pm_npa_vs_kvps_update_fcn, kVectorClients,
                                              [](npa_client *c) { create_client(kVs, c); }, destroy_client, nullptr,
                                              nullptr};
const npa_resource_plugin pm_npa_clk_buff_plugin = {pm_npa_clk_buff_kvps_update_fcn, kVectorClients,
                                                    [](npa_client *c) { create_client(kClk, c); }, destroy_client,
                                                    nullptr, nullptr};

void pm_npa_remote_rails_init(void) {
  static const RailKind kKinds[] = {{PM_PROP_RPM_LDO, &kLdo, &pm_npa_ldo_plugin},
                                    {PM_PROP_RPM_SMPS, &kSmps, &pm_npa_smps_plugin},
                                    {PM_PROP_RPM_CLK_BUFF, &kClk, &pm_npa_clk_buff_plugin},
                                    {PM_PROP_RPM_VS, &kVs, &pm_npa_vs_plugin}};
  for (const RailKind &rk : kKinds) {
    const auto *list = reinterpret_cast<const pm_npa_rail_list *>(pm_target_get_property(rk.property, nullptr));
    // A missing or empty list only means that this target names no rails of the kind, so the loop
    // goes on with the next one.
    if (!list || !list->count || !list->rails) continue;
    // The array is not freed here: every entry is handed over as a definition and again as the
    // callback's context.
    auto *defs = static_cast<npa_remote_resource_definition *>(
        zelt_calloc(list->count, sizeof(npa_remote_resource_definition)));
    if (!defs) ZELT_FATAL_AT("pm_apps_proc_npa", __LINE__, rk.property, 0, 0);
    for (uint32_t i = 0; i < list->count; i++) {
      defs[i] = {list->rails[i].local,
                 list->rails[i].remote,
                 NPA_RPM_PROTOCOL,
                 rk.plugin,
                 npa_remote_resource_local_aggregation_driver_fcn,
                 "kvps",
                 rk.kind->words(),
                 kRailAttributes,
                 const_cast<Kind *>(rk.kind),
                 nullptr};
      npa_remote_define_resource_cb(&defs[i], rail_created, &defs[i]);
    }
  }
  // The power processor's client keeps room for LDO 3's voltage in every
  // set, so its requests need no allocation later.
  rpm_preallocate_resource_kvp(RPM_FOURCC('l', 'd', 'o', 'a'), 3, K("uv"), 4);
}

// Driver of the mode nodes. The mode argument is replaced below by the aggregate of the requesting
// client's type, and the value returned is the clipped mode. Each vector request issued here ends
// in the rail plugin's update function.
npa_resource_state pm_npa_resource_set(npa_resource *r, npa_client *c, npa_resource_state mode) {
  // For this client type the mode is passed back unchanged and no rail is asked for anything.
  if (c->type == NPA_CLIENT_RESERVED1) return mode;
  if (pm_log_level() > 1)
    ULogFront_RealTimePrintf(g_log, 5, "Info: %s: ResName=%s, ClientName=%s, ModeId=%d, Type=0x%x", "pm_npa_resource_set",
                             r->definition->name, c->name, mode, c->type);
  const bool suppressible = c->type == NPA_CLIENT_SUPPRESSIBLE;
  // The clipped mode is used as a row index, so every table needs active_max + 1 rows. A required
  // state of 5 with an active max of 3 selects row 3.
  mode = std::min(suppressible ? r->suppressible_state : r->required_state, r->active_max);
  const auto *table = static_cast<const pm_npa_mode_table *>(r->definition->data);
  npa_node_definition *node = r->node;
  // d walks one half of the pairs while k counts the pairs: a required vote visits dependencies 0,
  // 2, 4 and a suppressible one 1, 3, 5, both with table entries 0, 1, 2.
  for (uint32_t d = suppressible ? 1 : 0, k = 0; d < node->dependency_count; d += 2, k++) {
    const Kind *kind = table ? kind_of(table[k].kind) : nullptr;
    npa_client_handle dep = node->dependencies[d].handle;
    // An incomplete pair is passed over alone; the remaining rails still get their requests.
    if (!kind || !dep || !table[k].rows) continue;
    // The caller's request attributes are passed on before the request is issued, so that they
    // apply to it.
    npa_set_request_attribute(dep, c->request_attr);
    // Rows lie back to back, each as long as the kind's vector: mode 2 of an SMPS starts at word
    // 90 (2 x 45).
    npa_issue_vector_request(dep, kind->words(),
                             const_cast<npa_resource_state *>(table[k].rows + (size_t)mode * kind->words()));
  }
  return mode;
}

// A second call in the same boot returns at once. The log is opened before anything that writes to
// it, and the rails are defined before the nodes whose dependencies name them.
void pm_apps_proc_npa_init(void) {
  if (g_defined) return;
  g_defined = true;
  g_virtual = pm_is_virtual_platform() != 0;
  if (!g_log) ULogFront_RealTimeInit(&g_log, "PMIC Log", 0, ULOG_MEM_HEAP, ULOG_LOCK_OS);
  pm_npa_remote_rails_init();
  const auto *descs = reinterpret_cast<const pm_npa_node_desc *>(pm_target_get_property(PM_PROP_NPA_NODES, nullptr));
  const uint32_t *count = pm_target_get_property(PM_PROP_NPA_NODE_COUNT, nullptr);
  if (!descs || !count) ZELT_FATAL_AT("pm_apps_proc_npa", __LINE__, 0, 0, 0);
  const uint32_t n = *count;
  // A count of 0 still allocates one entry, so a null result can be treated as running out of
  // memory. Both arrays are left allocated, because the graph is given pointers into them and
  // pm_npa_resource_set reads the mode table through the resource's definition.
  auto *res = static_cast<npa_resource_definition *>(zelt_calloc(n ? n : 1, sizeof(npa_resource_definition)));
  auto *nodes = static_cast<npa_node_definition *>(zelt_calloc(n ? n : 1, sizeof(npa_node_definition)));
  if (!res || !nodes) ZELT_FATAL_AT("pm_apps_proc_npa", __LINE__, n, 0, 0);
  for (uint32_t i = 0; i < n; i++) {
    const pm_npa_node_desc &d = descs[i];
    res[i] = {d.resource_name, "ModeID", d.max,
              (d.resource_attributes & 0x2u) ? &npa_identity_plugin : &npa_max_plugin,
              d.resource_attributes, const_cast<pm_npa_mode_table *>(d.mode_table), nullptr, nullptr, nullptr};
    // Each node owns exactly one resource, the entry of the same index in res.
    nodes[i] = {d.node_name, pm_npa_resource_set, d.node_attributes, d.node_data, d.dependency_count,
                d.dependencies, 1, &res[i]};
    if (g_virtual)
      npa_alias_resource("/dev/null", d.resource_name, nullptr, nullptr);
    else
      npa_define_node(&nodes[i], nullptr, nullptr, nullptr);
  }
}

}  // extern "C"
