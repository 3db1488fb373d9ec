// The voltage-rail driver (vcs.h): the device "VCS", its rails and CPUs
// from the board data, and the rails' nodes in the resource graph.
//
// Each rail is one node named after the rail, with the rail resource
// (index 0, max plugin, corners 0-9) and, when the board gives no
// power-processor floor, a local floor resource (index 1). The node
// depends on the rail's voltage-level resource with a required and a
// suppressible client; the corner driver forwards each class's aggregate
// there as the corner's level value. Rail records are made once at the
// device's Init and live for the run; everything of a rail is touched
// under its resource's lock (the graph's pipeline, or VCS_SetCPUCorner).
#include "vcs.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "DALProp.h"
#include "DalChipInfo.h"
#include "DalPlatformInfo.h"
#include "ULogFront.h"
#include "err.h"
#include "memheap.h"
#include "npa.h"
#include "zelt_boot.h"

namespace {

// Takes corner votes from the resource graph and turns them into requests on a rail's
// voltage-level resource. op_init runs the set-up once, either stubbed or through full_init, which
// builds the rails, then the CPUs that point at them, then the graph nodes. A vote reaches
// corner_driver by way of VCS_RailDriver, is raised to the rail's floor and to a corner in its
// table, and goes out through forward and send. A rail's two resources meet in min_corner:
// floor_driver moves it and fires an impulse so that corner_driver works the corner out again.
constexpr uint32_t kCornerValue[VCS_CORNER_COUNT] = {0, 16, 32, 48, 64, 128, 192, 256, 320, 384};
constexpr const char *kCornerName[VCS_CORNER_COUNT] = {"OFF",      "RETENTION", "RETENTION_PLUS", "LOW_MIN",      "LOW_MINUS",
                                                       "LOW",      "LOW_PLUS",  "NOMINAL",        "NOMINAL_PLUS", "TURBO"};
constexpr uint32_t kPlatformEmulation = 15;
constexpr uint32_t kHoldCpr = 0x4;
constexpr uint32_t kFlagPinMax = 0x4;
constexpr uint32_t kEventPreCorner = 16, kEventPostCorner = 32;

struct Rail;
struct Cpu {
  uint32_t id;
  uint32_t corner;
  npa_client_handle client;
  const VCSCpuBSP *bsp;
  Rail *rail;
};

struct Rail {
  uint32_t id;
  // While corner_driver runs, this still holds the previous corner, which send needs to recognise
  // a step down; it is therefore updated last.
  uint32_t corner;
  uint32_t voltage;
  // min_corner is not fixed: floor_driver moves it with the local floor's votes, while floor_base
  // keeps the board's value to fall back to.
  uint32_t init_corner, thermal_corner, min_corner, max_corner;
  const VCSCornerEntry *table;
  uint32_t table_count;
  uint32_t hold;
  uint32_t flags;
  Cpu *cpus[VCS_CPU_SLOTS];
  uint32_t cpu_count;
  uint32_t floor_base;
  int (*change_hook)(Rail *rail, uint32_t corner);  // not installed on this board
  npa_resource_definition resources[2];
  npa_node_definition node;
  npa_node_dependency deps[2];
  npa_remote_resource_definition floor_remote, level_remote;
  char floor_remote_name[9], level_remote_name[9];
  bool remote_level;
  npa_client_handle impulse;
  npa_client_handle thermal_init;
  const VCSRailBSP *bsp;
};

struct Driver {
  ULogHandle log;
  Rail *rails[VCS_RAIL_SLOTS];
  Cpu *cpus[VCS_CPU_SLOTS];
  uint32_t flags;  // bit 0: stubbed
  bool initialised;
} g;

#define VCS_FATAL(module, a, b) ERR_FATAL_AT(module, __LINE__, (uintptr_t)(a), (uintptr_t)(b), 0)

// The memory comes back zeroed, so a new rail starts with no flags, no CPUs and null handles;
// running out stops the system, so callers do not check for null.
void *alloc(size_t n, const char *module) {
  void *p = zelt_calloc(1, n);
  if (!p) VCS_FATAL(module, n, 0);
  return p;
}

// The next corner the table holds at or above c (c itself without a table).
uint32_t table_corner(const Rail *r, uint32_t c) {
  if (c >= VCS_CORNER_COUNT) VCS_FATAL("VCSRails", r->id, c);
  if (!r->table || r->table_count == 0 || c == 0) return c;
  // With table corners 3, 5 and 7, a request for 4 tries 4, then 5, and returns 5. The outer loop
  // runs over corners and not over entries, so the table need not be sorted. Finding no entry up
  // to max_corner stops the system.
  for (uint32_t k = c; k <= r->max_corner; k++)
    for (uint32_t i = 0; i < r->table_count; i++)
      if (r->table[i].corner == k) return k;
  VCS_FATAL("VCSRails", r->id, c);
}

// OFF skips the floor: 0 stays 0, while with min_corner 3 a vote of 1 becomes 3 and is then looked
// up in the table. The floor thus limits a rail that is on and does not turn one on.
uint32_t raise(const Rail *r, uint32_t c) {
  if (c == 0) return 0;
  if (c < r->min_corner) c = r->min_corner;
  return table_corner(r, c);
}

uint32_t voltage_of(const Rail *r, uint32_t c) {
  for (uint32_t i = 0; r->table && i < r->table_count; i++)
    if (r->table[i].corner == c) return r->table[i].value2;
  return 0;
}

// Clips one class's aggregate to the rail's maximum and raises it by the same rules as the rail's
// own corner. A remote level resource gets the level value, so corner 5 goes out as 128; otherwise
// the corner itself is sent.
void send(Rail *r, npa_client_handle to, npa_resource_state aggregate) {
  uint32_t c = aggregate < r->max_corner ? aggregate : r->max_corner;
  c = raise(r, c);
  // The comparison is with the corner before this change: going from 7 to 5 sets the attribute,
  // while an equal or higher corner is sent without it.
  if (c < r->corner) npa_set_request_attribute(to, NPA_REQUEST_FIRE_AND_FORGET);
  npa_issue_required_request(to, r->remote_level ? kCornerValue[c] : c);
}

// A vote changes the aggregate of its own client's class, so just that one is sent. An impulse
// carries no vote and is what follows a floor change, which can alter both, so both go out. The
// handles follow the order of deps in define_rail: 0 required, 1 suppressible.
void forward(Rail *r, npa_resource *res, npa_client *client) {
  switch (client->type) {
    case NPA_CLIENT_SUPPRESSIBLE: send(r, r->deps[1].handle, res->suppressible_state); break;
    case NPA_CLIENT_REQUIRED: send(r, r->deps[0].handle, res->required_state); break;
    case NPA_CLIENT_IMPULSE:
      send(r, r->deps[0].handle, res->required_state);
      send(r, r->deps[1].handle, res->suppressible_state);
      break;
    default: break;
  }
}

void hook(Rail *r, uint32_t c) {
  if (r->change_hook && r->change_hook(r, c) != 0) VCS_FATAL("VCSRails", r->id, c);
}

// Works out the new corner, passes it on and returns it as the resource's state. With maximum 7,
// floor 3 and table corners 3, 5 and 7, a request of 4 returns 5.
npa_resource_state corner_driver(Rail *r, npa_resource *res, npa_client *client, npa_resource_state request) {
  if (r->max_corner >= VCS_CORNER_COUNT) VCS_FATAL("VCSRails", r->id, r->max_corner);
  if (client->type == NPA_CLIENT_RESERVED1) {
    r->corner = r->init_corner;
    return r->init_corner;
  }
  // The pipeline clips to the rail's maximum; a vote above it is a
  // caller's fault, seen in the unclipped aggregate.
  if (res->request_state > r->max_corner) VCS_FATAL("VCSRails", r->id, res->request_state);
  uint32_t c = request & 0xFFu;
  if (r->flags & kFlagPinMax) c = r->max_corner;
  if (c > r->max_corner) VCS_FATAL("VCSRails", r->id, c);
  c = raise(r, c);
  const uint32_t old = res->active_state;
  uint32_t data[2] = {old, c};
  // Going up, the level request is issued before the hook runs; going down, the hook runs first,
  // before the lower level is requested. Listeners get the old and the new corner both before and
  // after these two steps.
  if (c > old) {
    npa_dispatch_custom_events(res, kEventPreCorner, data);
    forward(r, res, client);
    hook(r, c);
    npa_dispatch_custom_events(res, kEventPostCorner, data);
  } else if (c < old) {
    npa_dispatch_custom_events(res, kEventPreCorner, data);
    hook(r, c);
    forward(r, res, client);
    npa_dispatch_custom_events(res, kEventPostCorner, data);
  } else if (client->type == NPA_CLIENT_IMPULSE) {
    hook(r, c);
  } else {
    // The rail's corner is unchanged, but the split between the classes may not be: if the
    // required aggregate drops from 5 to 3 while a suppressible 5 stays, the rail remains at 5 and
    // the level resource must still learn of the 3.
    forward(r, res, client);
  }
  if (c != old) {
    const uint32_t v = voltage_of(r, c);
    if (v)
      ULogFront_RealTimePrintf(g.log, 4, "Rail[%s] Corner[%s -> %s] Voltage[%lu]", r->bsp->name, kCornerName[old < 10 ? old : 0],
                               kCornerName[c], v);
    else
      ULogFront_RealTimePrintf(g.log, 3, "Rail[%s] Corner[%s -> %s]", r->bsp->name, kCornerName[old < 10 ? old : 0], kCornerName[c]);
  }
  r->corner = c;
  r->voltage = voltage_of(r, c);
  return c;
}

// Keeps min_corner at the higher of the vote and the board's floor. With a board floor of 3, a
// vote of 5 gives 5 and a later 0 brings 3 back; a vote above the rail's maximum stops the system.
npa_resource_state floor_driver(Rail *r, npa_client *client, npa_resource_state request) {
  if (client->type == NPA_CLIENT_RESERVED1) {
    r->floor_base = r->min_corner;
    return r->min_corner;
  }
  if (request > r->max_corner) VCS_FATAL("VCSRails", r->id, request);
  r->min_corner = request > r->floor_base ? request : r->floor_base;
  // The impulse has the rail recomputed with the new floor; before node_created has made this
  // client there is nothing to fire.
  if (r->impulse) npa_issue_impulse_request(r->impulse);
  return r->min_corner;
}

// A rail's two resources share this driver and are told apart by their index in the node; index 1
// is accepted just where the board names no floor resource.
npa_resource_state VCS_RailDriver(npa_resource *res, npa_client *client, npa_resource_state request) {
  auto *r = static_cast<Rail *>(res->node->data);
  if (res->index == 1 && !r->bsp->active_floor) return floor_driver(r, client, request);
  if (res->index == 0) return corner_driver(r, res, client, request);
  VCS_FATAL("VCSNPA", res, 0);
}

// The current corner can be read even without a table; the other queries need one. Table queries
// carry the entry index in the id: 4133 is 4131 + 2 and returns value1 of entry 2.
uint32_t rail_query(npa_resource *res, uint32_t id, npa_query_result *result) {
  if (!res || !result) return NPA_QUERY_NULL_POINTER;
  auto *r = static_cast<Rail *>(res->node->data);
  result->type = NPA_QUERY_TYPE_VALUE;
  if (id == VCS_QUERY_CORNER) {
    result->data.value = r->corner;
    return 0;
  }
  if (!r->table || r->table_count == 0) return NPA_QUERY_UNSUPPORTED_QUERY_ID;
  if (id == VCS_QUERY_CORNER_COUNT) result->data.value = r->table_count;
  else if (id == VCS_QUERY_VOLTAGE) result->data.value = r->voltage;
  else if (id >= VCS_QUERY_TABLE_CORNER && id < VCS_QUERY_TABLE_CORNER + 32 && id - VCS_QUERY_TABLE_CORNER < r->table_count)
    result->data.value = r->table[id - VCS_QUERY_TABLE_CORNER].corner;
  else if (id >= VCS_QUERY_TABLE_VALUE1 && id < VCS_QUERY_TABLE_VALUE1 + 32 && id - VCS_QUERY_TABLE_VALUE1 < r->table_count)
    result->data.value = r->table[id - VCS_QUERY_TABLE_VALUE1].value1;
  else if (id >= VCS_QUERY_TABLE_VALUE2 && id < VCS_QUERY_TABLE_VALUE2 + 32 && id - VCS_QUERY_TABLE_VALUE2 < r->table_count)
    result->data.value = r->table[id - VCS_QUERY_TABLE_VALUE2].value2;
  else
    return NPA_QUERY_UNSUPPORTED_QUERY_ID;
  return 0;
}

// ---- initialisation --------------------------------------------------------

uint32_t chip_version() {
  DalDeviceHandle *h = nullptr;
  uint32_t v = 0;
  if (DAL_DeviceAttach(nullptr, DALDEVICEID_CHIPINFO, &h) == 0 && h) {
    (void)DalChipInfo_Get(h, CHIPINFO_SLOT_VERSION, &v);
    DAL_DeviceDetach(h);
  }
  return v;
}

bool passes(const VCSHWVersionRange &f, uint32_t version) {
  return version >= f.min_version && version <= f.max_version;
}

// Packs type and id into eight bytes, lowest byte first: type 0x616F646C gives "ldoa", and id 1
// gives a byte of 1 and three zeros. Read as a string, that name ends after five characters.
void remote_name(char out[9], const VCSRemoteDef *d) {
  for (uint32_t i = 0; i < 4; i++) {
    out[i] = static_cast<char>(d->type >> (8 * i));
    out[4 + i] = static_cast<char>(d->id >> (8 * i));
  }
  out[8] = 0;
}

// The clients name the rail's resource, so they are made in this callback and not in init_cpus.
// Until it has run, VCS_SetCPUCorner finds no client and returns VCS_ERROR_INTERNAL.
void node_created(void *context, uint32_t, void *, uint32_t) {
  auto *r = static_cast<Rail *>(context);
  for (uint32_t i = 0; i < r->cpu_count; i++) {
    Cpu *c = r->cpus[i];
    c->client = npa_create_sync_client(r->bsp->name, c->bsp->client_name, NPA_CLIENT_SUPPRESSIBLE);
    if (!c->client) VCS_FATAL("VCSNPA", r->id, c->id);
  }
  // Created before the thermal vote below, because that vote can enter floor_driver, which needs
  // this client to have the rail recomputed.
  r->impulse = npa_create_sync_client(r->bsp->name, r->bsp->name, NPA_CLIENT_IMPULSE);
  if (!r->impulse) VCS_FATAL("VCSNPA", r->id, 0);
  if (r->thermal_corner) {
    const char *floor = r->bsp->active_floor ? r->bsp->active_floor->local_name : r->resources[1].name;
    r->thermal_init = npa_create_sync_client(floor, "VCS Thermal Init", NPA_CLIENT_REQUIRED);
    if (!r->thermal_init) VCS_FATAL("VCSNPA", r->id, 0);
    npa_issue_required_request(r->thermal_init, r->thermal_corner);
  }
}

void define_rail(Rail *r) {
  const VCSRailBSP *b = r->bsp;
  r->resources[0] = {b->name, "VReg Corner", VCS_CORNER_TURBO, &npa_max_plugin, 0, nullptr, rail_query, nullptr, nullptr};
  uint32_t count = 1;
  if (b->active_floor && b->active_floor->type) {
    remote_name(r->floor_remote_name, b->active_floor);
    r->floor_remote = {b->active_floor->local_name, r->floor_remote_name, NPA_RPM_PROTOCOL, &npa_max_plugin,
                       npa_remote_resource_local_aggregation_driver_fcn, b->active_floor->units, 0xFFFFFFFFu,
                       NPA_RESOURCE_REMOTE_NO_INIT, nullptr, nullptr};
    npa_remote_define_resource_cb(&r->floor_remote, nullptr, nullptr);
  } else {
    // Static, because resources[1] keeps a pointer to the name and node_created reads it again for
    // the thermal client. Each rail id has its own row.
    static char names[VCS_RAIL_SLOTS][40];
    char *n = names[r->id % VCS_RAIL_SLOTS];
    std::snprintf(n, sizeof names[0], "%s/active_floor", b->name);
    r->resources[1] = {n, "VReg Corner", VCS_CORNER_TURBO, &npa_max_plugin, NPA_RESOURCE_IMPULSE_UNCONDITIONAL, nullptr,
                       nullptr, nullptr, nullptr};
    count = 2;
  }
  if (!b->voltage_level) VCS_FATAL("VCSNPA", r->id, 0);
  // With a type of 0 no remote resource is defined here, and send passes plain corners instead of
  // level values.
  r->remote_level = b->voltage_level->type != 0;
  if (r->remote_level) {
    remote_name(r->level_remote_name, b->voltage_level);
    r->level_remote = {b->voltage_level->local_name, r->level_remote_name, NPA_RPM_PROTOCOL, &npa_max_plugin,
                       npa_remote_resource_local_aggregation_driver_fcn, b->voltage_level->units,
                       kCornerValue[VCS_CORNER_TURBO], NPA_RESOURCE_REMOTE_NO_INIT, nullptr, nullptr};
    npa_remote_define_resource_cb(&r->level_remote, nullptr, nullptr);
  }
  r->deps[0] = {b->voltage_level->local_name, NPA_CLIENT_REQUIRED, nullptr};
  r->deps[1] = {b->voltage_level->local_name, NPA_CLIENT_SUPPRESSIBLE, nullptr};
  r->node = {b->name, VCS_RailDriver, 0, r, 2, r->deps, count, r->resources};
  const npa_resource_state initial[2] = {r->init_corner, r->min_corner};
  npa_define_node(&r->node, initial, node_created, r);
}

void init_rails(const VCSBSPConfig *cfg) {
  if (cfg->rail_count == 0) VCS_FATAL("VCSRails", 0, 0);
  const uint32_t version = chip_version();
  for (uint32_t i = 0; i < cfg->rail_count; i++) {
    const VCSRailBSP *b = &cfg->rails[i];
    const VCSRailConfig *chosen = nullptr;
    // The first matching range wins, so where ranges overlap, the order in the board data decides.
    for (uint32_t k = 0; k < b->config_count && !chosen; k++)
      if (passes(b->configs[k].hw_version, version)) chosen = &b->configs[k];
    if (!chosen || b->id >= VCS_RAIL_SLOTS) VCS_FATAL("VCSRails", b->id, version);
    auto *r = static_cast<Rail *>(alloc(sizeof(Rail), "VCSRails"));
    r->id = b->id;
    r->bsp = b;
    g.rails[b->id] = r;
    r->min_corner = chosen->min_corner;
    r->max_corner = chosen->max_corner;
    r->init_corner = r->corner = chosen->init_corner;
    r->thermal_corner = chosen->thermal_corner;
    if (r->thermal_corner >= VCS_CORNER_COUNT) VCS_FATAL("VCSRails", r->id, r->thermal_corner);
    // 20 is 16 + 4 and so contains the kHoldCpr bit, which vcs_cpr_init clears; 16 does not
    // contain it.
    r->hold = b->hold_select == 0 ? 20 : 16;
    if (b->dvs_enabled == 0) r->flags |= kFlagPinMax;
    r->table = chosen->corners;
    r->table_count = chosen->corner_count;
    for (uint32_t k = 0; k < r->table_count; k++)
      if (r->table[k].corner >= VCS_CORNER_COUNT) VCS_FATAL("VCSRails", r->id, r->table[k].corner);
    r->voltage = voltage_of(r, r->corner);
  }
}

void init_cpus(const VCSBSPConfig *cfg) {
  for (uint32_t i = 0; i < cfg->cpu_count; i++) {
    const VCSCpuBSP *b = &cfg->cpus[i];
    if (b->id >= VCS_CPU_SLOTS) VCS_FATAL("VCSCPU", b->id, 0);
    auto *c = static_cast<Cpu *>(alloc(sizeof(Cpu), "VCSCPU"));
    *c = {b->id, 0, nullptr, b, nullptr};
    g.cpus[b->id] = c;
    // The rails must exist by now: a CPU whose rail init_rails did not create stops the system.
    Rail *r = b->rail < VCS_RAIL_SLOTS ? g.rails[b->rail] : nullptr;
    if (!r || r->cpu_count >= VCS_CPU_SLOTS) VCS_FATAL("VCSCPU", b->id, b->rail);
    c->rail = r;
    r->cpus[r->cpu_count++] = c;
  }
}

int32_t stub_set_corner(uintptr_t, uintptr_t, uintptr_t, uintptr_t) { return 0; }
int32_t op_set_corner(uintptr_t, uintptr_t cpu, uintptr_t corner, uintptr_t) {
  return VCS_SetCPUCorner(static_cast<uint32_t>(cpu), static_cast<uint32_t>(corner));
}
int32_t op_not_supported(uintptr_t, uintptr_t, uintptr_t, uintptr_t) { return VCS_ERROR_NOT_SUPPORTED; }

int32_t op_info(uintptr_t, uintptr_t rec, uintptr_t len, uintptr_t) {
  return DalStandard_Info(VCS_INTERFACE_VERSION, rec, len);
}

int32_t op_init(uintptr_t h, uintptr_t, uintptr_t, uintptr_t);

constexpr DalSlotOp kOps[] = {{VCS_SLOT_UNSUPPORTED_9, op_not_supported},
                              {VCS_SLOT_UNSUPPORTED_10, op_not_supported},
                              {VCS_SLOT_SET_CPU_CORNER, op_set_corner}};
constexpr auto kTable = dal_driver_table<VCS_SLOT_COUNT>(op_init, op_info, kOps);
constexpr DalSlotOp kStubOps[] = {{VCS_SLOT_UNSUPPORTED_9, stub_set_corner},
                                  {VCS_SLOT_UNSUPPORTED_10, stub_set_corner},
                                  {VCS_SLOT_SET_CPU_CORNER, stub_set_corner}};
constexpr auto kStubTable = dal_driver_table<VCS_SLOT_COUNT>(op_init, op_info, kStubOps);

uint32_t platform_type() {
  DalDeviceHandle *h = nullptr;
  uint32_t type = 0;
  if (DAL_DeviceAttach(nullptr, DALDEVICEID_PLATFORMINFO, &h) == 0 && h) {
    (void)h->table[PLATFORMINFO_SLOT_TYPE](reinterpret_cast<uintptr_t>(h), reinterpret_cast<uintptr_t>(&type), 0, 0);
    DAL_DeviceDetach(h);
  }
  return type;
}

void full_init(const DALSYSPropertyHandle *props) {
  uint32_t log_bytes = 0;
  dal_prop_get_u32_default(props, "VCSLogDefaults", &log_bytes, 0);
  ULogFront_RealTimeInit(&g.log, "VCS Log", log_bytes, ULOG_MEM_HEAP, ULOG_LOCK_OS);
  ULogCore_HeaderSet(g.log, "Content-Type: text/tagged-log-1.0;");
  std::memset(g.rails, 0, sizeof g.rails);
  std::memset(g.cpus, 0, sizeof g.cpus);
  DALSYSPropertyVar v{};
  if (DALSYS_GetPropertyValue(props, "VCSBSPConfig", 0, &v) != 0 || !v.value) VCS_FATAL("VCSDriver", 0, 0);
  const auto *cfg = reinterpret_cast<const VCSBSPConfig *>(v.value);
  // The order matters: CPUs look up their rails, and node_created, passed on by define_rail, walks
  // the CPUs already attached to the rail.
  init_rails(cfg);
  init_cpus(cfg);
  for (uint32_t i = 0; i < VCS_RAIL_SLOTS; i++)
    if (g.rails[i]) define_rail(g.rails[i]);
}

void alias_or_die(const char *name) { npa_alias_resource("/dev/null", name, nullptr, nullptr); }

const DalOp *g_table = kTable.data();

int32_t op_init(uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  if (g.initialised) return 0;
  g.initialised = true;
  DALSYSPropertyHandle props{};
  if (DALSYS_GetDALPropertyHandleStr(VCS_DEVICE_NAME, &props) != 0) VCS_FATAL("VCSDriver", 0, 0);
  DALSYSPropertyVar stub{};
  // Board data may give the value as a number or as a byte sequence, of which the first byte
  // counts; a missing property means no stub.
  const bool stub_asked = DALSYS_GetPropertyValue(&props, "VCSStubConfig", 0, &stub) == 0 &&
                          ((stub.type == DALPROP_ATTR_TYPE_UINT32 && stub.value == 1) ||
                           (stub.type == DALPROP_ATTR_TYPE_BYTE_SEQ && stub.value &&
                            *reinterpret_cast<const uint8_t *>(stub.value) == 1));
  if (stub_asked && platform_type() == kPlatformEmulation) {
    g.flags |= 1;
    ULogFront_RealTimeInit(&g.log, "VCS Log", 0, ULOG_MEM_HEAP, ULOG_LOCK_OS);
    ULogFront_RealTimePrintf(g.log, 0, "DALLOG Device VCS: VCS_GLOBAL_FLAG_STUB_API set - stubbing out on RUMI.");
    // No rails are defined in this mode, so the names are pointed at the null resource for clients
    // that ask for them.
    for (const char *n : {"/vdd/cx", "/vdd/cx/active_floor", "/vdd/mx", "/vdd/mx/active_floor", "/vdd/cpu"}) alias_or_die(n);
    g_table = kStubTable.data();
    return 0;
  }
  full_init(&props);
  return 0;
}

std::array<DalDeviceContext, 1> g_devices;
DalDriverContext g_driver{nullptr, nullptr, 1, sizeof(DalDeviceContext), 0, 0, g_devices.data()};

int32_t attach(const char *name, uint32_t id, DalDeviceHandle **out) {
  const int32_t rc = DalDriver_StandardAttach(name, id, out, &g_driver, kTable.data(), 0, nullptr, nullptr);
  return rc;
}

DalDeviceHandle *g_handle = nullptr;

// The rails, their resources and the handle belong to one boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g = Driver{};
  g_table = kTable.data();
  g_handle = nullptr;
});

}  // namespace

extern "C" {

const DalDriverRecord vcs_dal_driver = {attach, 0, nullptr};

uint32_t vcs_corner_value(uint32_t corner) { return corner < VCS_CORNER_COUNT ? kCornerValue[corner] : 0; }

void vcs_init(void) {
  if (g_handle) return;
  if (DAL_StringDeviceAttach(VCS_DEVICE_NAME, &g_handle) != 0 || !g_handle) VCS_FATAL("VCSDriver", 0, 0);
  // A stubbed driver answers through its stub operations.
  if (g_table != kTable.data()) g_handle->table = g_table;
}

void vcs_cpr_init(void) {
  for (Rail *r : g.rails) {
    if (!r) continue;
    r->hold &= ~kHoldCpr;
    if (r->hold == 0 && r->resources[0].handle) {
      npa_assign_resource_state(r->resources[0].handle, 0);
      if (r->impulse) npa_issue_impulse_request(r->impulse);
    }
  }
}

// Ends the vote that node_created placed on the floor, so that the thermal corner no longer holds
// the rail up; other clients' floor votes stay.
void vcs_thermal_init(void) {
  for (Rail *r : g.rails)
    if (r && r->thermal_corner && r->thermal_init) npa_complete_request(r->thermal_init);
}

// Places the vote through the CPU's own client, so CPUs on one rail do not overwrite each other.
// The range check admits corners up to 9, but the vote must also stay within the rail's own
// maximum, since corner_driver stops the system above it.
int32_t VCS_SetCPUCorner(uint32_t cpu, uint32_t corner) {
  if (cpu >= VCS_CPU_SLOTS || corner >= VCS_CORNER_COUNT) return VCS_ERROR_OUT_OF_RANGE;
  if (g.flags & 1) return 0;
  Cpu *c = g.cpus[cpu];
  if (!c) return VCS_ERROR_NOT_SUPPORTED;
  Rail *r = c->rail;
  if (!r || !r->resources[0].handle || !c->client) return VCS_ERROR_INTERNAL;
  // A CPU's record starts at corner 0, so a repeated vote, or a first vote of 0, issues no
  // request.
  if (c->corner == corner) return 0;
  npa_resource_lock(r->resources[0].handle);
  npa_issue_required_request(c->client, corner);
  c->corner = corner;
  npa_resource_unlock(r->resources[0].handle);
  return 0;
}

}  // extern "C"
