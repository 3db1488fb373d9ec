/*
 * Bus bandwidth: a driver that moves data states its needs once per
 * master/slave pair as bandwidth (Ib, the instantaneous peak, and Ab, the
 * average, in bytes per second) on the resource "/icb/arbiter". The
 * arbiter routes each pair over its hops (the route tree of the board),
 * aggregates per master and per slave (Ib the maximum, Ab the sum, per
 * request class), votes the bus clocks ("/clk/bimc", "/clk/pcnoc", kHz,
 * one client per class) and hands the bandwidth to the bus configuration,
 * which posts "bmas", "bslv" and "blat" requests to the power processor
 * (sets 0 or 2, then 3 and 1) or programs a port's QoS registers itself.
 *
 * Board data: properties of the string device "/core/buses/icb/arb"
 * (icb_arb_* and icb_cfg_*, the structures below). Start-up entry
 * "icbarb" (icbarb_init); the arbiter is created once its bus clocks, the
 * bus configuration ("/bus/axicfg/inited") and "/protocol/rpm/rpm" exist.
 *
 * Threads: every update runs in the graph's request pipeline under the
 * arbiter's lock; the clock votes are issued from inside it (the
 * arbiter's lock before the clocks'). Register programming and the bus
 * messages of the memory bus and the NoC run under the configuration
 * lock. Errors are codes (ICBARB_ERROR_*), never fatal.
 */
#ifndef ICBARB_H
#define ICBARB_H

#include <stdint.h>

#include "npa.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ICBARB_DEVICE_NAME "/core/buses/icb/arb"
#define ICBARB_RESOURCE "/icb/arbiter"

/* Results. */
#define ICBARB_ERROR_SUCCESS 0u
#define ICBARB_ERROR_INVALID_ARG 2u
#define ICBARB_ERROR_NO_ROUTE_TO_SLAVE 4u
#define ICBARB_ERROR_REQUEST_MISMATCH 5u
#define ICBARB_ERROR_OUT_OF_MEMORY 6u

typedef struct ICBArb_MasterSlaveType {
  uint32_t master_id;
  uint32_t slave_id;
} ICBArb_MasterSlaveType;

/* A request (8 words), by type: 0/3/6 {type, 0, amount D (64-bit), Ib
 * window Ti, Ab window Ta (µs), latency (type 6)}; 1/4/7 {type, 0,
 * bandwidth B (64-bit), usage % U, latency (type 7)}; 2/5/8 {type, 0, Ib
 * (64-bit), Ab (64-bit), latency (type 8)}. */
typedef struct ICBArb_RequestType {
  uint32_t type;
  uint32_t reserved;
  uint32_t w[6];
} ICBArb_RequestType;

/* Start-up entry "icbarb". */
void icbarb_init(void);
/* A client for fixed pairs (a suppressible vector client of
 * "/icb/arbiter"), or null: a pair without a route (code 4 on creation)
 * or no memory. */
npa_client_handle icbarb_create_suppressible_client_ex(const char *name, const ICBArb_MasterSlaveType *pairs,
                                                       uint32_t count, uint32_t *error);
npa_client_handle icb_arb_create_client(const char *name, const ICBArb_MasterSlaveType *pairs, uint32_t count);
/* 0; 2 (null client or requests, no route record, an invalid request: all
 * the client's pairs go to zero); 5 (count is not the pair count). */
uint32_t icb_arb_issue_request(npa_client_handle client, const ICBArb_RequestType *requests, uint32_t count);

/* ---- board data ---------------------------------------------------------- */
typedef struct icb_usage_row {
  uint32_t threshold_mbps;
  uint32_t percent;
} icb_usage_row;

typedef struct icb_usage {
  uint8_t type;      /* 1 fixed percentage, 2 threshold table, else none; 0 in a port: the bus's */
  uint32_t percent;  /* or the table's row count */
  uint32_t ib_percent;
  const icb_usage_row *table;
} icb_usage;

/* Local QoS of a memory-bus master port. */
typedef struct icb_bimc_priority {
  uint8_t flag;
  uint32_t b, a;
} icb_bimc_priority;
typedef struct icb_bimc_bw {
  uint64_t bandwidth;
  uint32_t window_ns;
  uint32_t high_pct, medium_pct, low_pct;
} icb_bimc_bw;
typedef struct icb_bimc_mode {
  uint32_t mode; /* 0 fixed, 1 limiter, 2 bypass, 3 regulator */
  icb_bimc_priority priority[4];
  icb_bimc_bw bw;
} icb_bimc_mode;
typedef struct icb_bimc_qos {
  icb_bimc_mode modes[2];
  uint64_t switch_threshold;
  uint8_t flags; /* bit 0 fixed bandwidth, bit 1 switch modes */
  uint8_t applied[2];
} icb_bimc_qos;
/* Local QoS of a NoC master port. */
typedef struct icb_noc_qos {
  uint32_t mode;
  uint32_t p0, p1;
  uint8_t fixed;
  uint64_t bandwidth;
  uint32_t window_ns;
  uint8_t applied;
} icb_noc_qos;

typedef struct icb_hal_info {
  uint32_t base;       /* the register block */
  uint32_t qos_khz;    /* NoC: the QoS clock */
  uint32_t layout;     /* NoC: 0 to 3 */
  uint32_t layout_offset, layout_stride;
  const uint32_t *mode_masks; /* NoC: per master */
  uint32_t master_count, slave_count, version; /* memory bus: read at init */
  uint32_t clock_khz;  /* memory bus: the controller's clock */
} icb_hal_info;

typedef struct icb_bus {
  const char *name;
  uint8_t skip_mapping;
  uint32_t offset, size;
  uint8_t hal_type; /* 0 memory bus, 1 NoC, 2 none */
  uint32_t width;
  icb_hal_info *hal;
  uint32_t clock_count;
  const char *const *clocks;
  npa_client_handle *clients; /* clock_count "/icb/axicfg" clients */
  /* The bus's own clocks and power domains in the clock driver (device
   * 0x02000145), by name; their ids (the driver's ClockIdType) are looked
   * up at start-up into the arrays given. */
  uint32_t clock_id_count;
  const char *const *clock_names;
  uintptr_t *clock_ids;
  icb_usage usage;
  uint32_t power_domain_count;
  const char *const *power_domain_names;
  uintptr_t *power_domain_ids;
} icb_bus;

/* A block of per-port bandwidth limiters in front of a NoC master's ports
 * (a master's optional port-limiter record) and the TCSR block
 * ("icb_cfg_tcsr_info"): register blocks mapped by name at start-up. */
typedef struct icb_port_limiter {
  const char *name;
  uint32_t base;       /* the mapped block, set at start-up */
  uint32_t port_count; /* the block's ports */
  uint32_t level;      /* 1 to 7: the threshold the master's bandwidth sets */
} icb_port_limiter;
typedef struct icb_tcsr_info {
  const char *name;
  uint32_t base; /* set at start-up */
} icb_tcsr_info;

typedef struct icb_master_cfg {
  uint32_t mid;
  icb_bus *bus;
  uint32_t port_count;
  const uint32_t *ports;
  uint8_t rpm_managed;
  void *default_qos; /* icb_bimc_qos or icb_noc_qos by the bus's HAL */
  uint8_t latency_wanted;
  uint32_t width;
  icb_usage usage;
  void *qos;
  icb_port_limiter *limiter; /* optional */
} icb_master_cfg;

typedef struct icb_slave_cfg {
  uint32_t sid;
  icb_bus *bus;
  uint32_t port_count;
  const uint32_t *ports;
  uint8_t rpm_managed;
  const uint32_t *arb; /* per port, or null */
  uint32_t width;
  icb_usage usage;
} icb_slave_cfg;

struct icb_arb_node;
typedef struct icb_update_record {
  struct icb_update_record *next;
  npa_client_handle client;
  uint8_t queued;
  struct icb_arb_node *owner;
  void (*update)(struct icb_update_record *r);
} icb_update_record;

typedef struct icb_clock_record {
  const char *resource;
  npa_client_handle clients[3]; /* required, suppressible, suppressible2 */
} icb_clock_record;

/* A threshold watcher that a node's owner attaches to a master or slave
 * (icb_arb_watcher_attach). Each time the node is updated, before its
 * values are recomputed, the compared values are checked against both
 * thresholds: a rise from below a threshold to at least it sets that
 * threshold's crossing flag; with both_directions a fall from at least it
 * to below it sets it too. A flag already set is not checked again until
 * the owner clears it (icb_arb_watcher_clear). When a flag was set by a
 * check, the callback runs inside the arbiter's lock with a copy of the
 * flags and the values; it must not issue arbiter requests. */
enum {
  ICB_WATCH_AB_SUM = 0,    /* the sum of the three classes' Ab */
  ICB_WATCH_IB_MAX = 1,    /* the largest of the three classes' Ib */
  ICB_WATCH_TOTAL = 2,     /* the node's scaled total */
  ICB_WATCH_IB_AND_AB = 3, /* the Ib maximum (thresholds[0]) and the Ab sum (thresholds[1]) */
};
typedef struct icb_threshold_report {
  uint8_t crossed[2];
  uint64_t ib_max, ab_sum, total;
} icb_threshold_report;
struct icb_threshold_watcher;
typedef void (*icb_threshold_cb)(struct icb_threshold_watcher *w, const icb_threshold_report *report, void *context);
typedef struct icb_threshold_watcher {
  uint32_t kind;
  uint8_t both_directions;
  uint64_t thresholds[2][2]; /* [compared value][threshold]; the second value is kind 3's Ab sum */
  icb_threshold_cb callback;
  void *context;
  /* kept by the arbiter */
  uint8_t seen;
  uint8_t crossed[2];
  uint64_t last_ib_max, last_ab_sum, last_total;
  struct icb_threshold_watcher *next;
} icb_threshold_watcher;

struct icb_request_state;
typedef struct icb_arb_node {
  const char *name;
  uint32_t id;        /* MID or SID */
  uint8_t is_master;
  uint32_t divisor;   /* bit 31: raw divisor of bytes per second */
  uint32_t clock_count;
  icb_clock_record *clocks;
  uint32_t clock2_count; /* slaves: a second list */
  icb_clock_record *clocks2;
  /* run time */
  uint64_t total;
  uint64_t ib_max[3];
  uint64_t ab_sum[3];
  icb_update_record bw_update, lat_update;
  uint32_t state_count, state_capacity;
  struct icb_request_state **states;
  icb_threshold_watcher *watchers;
} icb_arb_node;

typedef struct icb_hop {
  icb_arb_node *master;
  icb_arb_node *slave;
} icb_hop;
typedef struct icb_route {
  uint32_t hop_count;
  const icb_hop *hops;
} icb_route;
typedef struct icb_route_tree_node {
  uint32_t sid, mid; /* the key: mid << 32 | sid, signed */
  const icb_route *route;
  const struct icb_route_tree_node *left, *right;
} icb_route_tree_node;

/* The master (is_master 1, by MID) or slave (by SID) node; null when the
 * board has none. */
icb_arb_node *icb_arb_node_find(uint32_t is_master, uint32_t id);
/* Attach a watcher (its kind, thresholds and callback filled in; the rest
 * zeroed) to a node, or take it off again; under the arbiter's lock. */
void icb_arb_watcher_attach(icb_arb_node *node, icb_threshold_watcher *w);
void icb_arb_watcher_detach(icb_arb_node *node, icb_threshold_watcher *w);
/* Clears both crossing flags. */
void icb_arb_watcher_clear(icb_threshold_watcher *w);
/* One check of a watcher against a node's values (what each update runs
 * for every watcher of the node). */
void icb_arb_threshold_check(icb_threshold_watcher *w, uint64_t ib_max, uint64_t ab_sum, uint64_t total);

/* ---- the bus configuration ----------------------------------------------- */
uint32_t icb_cfg_init(void); /* 1 when complete */
uint32_t icb_cfg_master_bandwidth(uint32_t mid, uint64_t total, uint64_t a, uint64_t b, uint64_t c, uint32_t next_active);
uint32_t icb_cfg_slave_bandwidth(uint32_t sid, uint64_t a, uint64_t b, uint64_t c, uint32_t next_active);
uint32_t icb_cfg_master_latency(uint32_t mid, uint32_t l_all, uint32_t l_01, uint32_t l_0);
void icb_cfg_post_init(void);
/* The usage a master's (or slave's) port scales its bandwidth by: its own
 * when its type is not 0, else its bus's; *width its width (0 read as 1).
 * Null when the id has no record. */
const icb_usage *icb_cfg_usage(uint32_t is_master, uint32_t id, uint32_t *width);
void icb_cfg_wait_rpm(uint32_t wait);
/* One bus's clock work, as start-up and the initial programming do it for
 * every bus (exposed for a bus record of a test's own):
 * - define: creates a required "/icb/axicfg" client on each of its clock
 *   resources and looks its power domains and clocks up by name on the
 *   clock device; 1, or 0 when a name is unknown to the clock driver or
 *   the device cannot be attached (start-up then stays incomplete);
 * - clocks on: issues 1 on each client, enables the power domains, then
 *   sets each clock to at least 1 kHz and enables it;
 * - clocks off: issues 0 on each client (fire and forget), disables the
 *   clocks, then the power domains.
 * On and off do every step even after a failure and give 0 or the first
 * failing call's clock error (so a clock without a frequency plan is
 * still enabled, at the rate it has). The clock device is attached only
 * for a bus that names a clock or a power domain. */
uint32_t axicfg_bus_define(icb_bus *bus);
int32_t axicfg_bus_clocks_on(const icb_bus *bus);
int32_t axicfg_bus_clocks_off(const icb_bus *bus);
/* Start-up's mapping step (exposed for its cases): maps by name, through
 * the register-mapping device, the TCSR block (when given), the block of
 * each bus that has a HAL record and does not skip mapping (its base: the
 * block plus the bus's offset) and each master's port-limiter block; 1
 * when all of them mapped, else 0 (the configuration stays incomplete). */
uint32_t icb_cfg_map_blocks(icb_tcsr_info *tcsr, icb_bus *const *buses, uint32_t bus_count, icb_master_cfg *const *masters,
                            uint32_t master_count);
/* A limiter block's threshold for a port at a level (1 to 7; else, or a
 * port not below the block's count, nothing): min(bandwidth / 1,000,000,
 * 0xFFFF) MB/s into the half-word the level selects (even levels the high
 * half) of the register at port x 0x200 + 0x18 + (3 - level / 2) x 4. */
void icb_port_threshold(const icb_port_limiter *block, uint32_t port, uint32_t level, uint64_t bandwidth);
/* NoC HAL arithmetic (exposed for its table of cases): the bandwidth and
 * saturation fields for a bandwidth at a QoS clock of f kHz. */
void icb_noc_bandwidth_fields(uint64_t bandwidth, uint32_t window_ns, uint32_t f_khz, uint32_t *bw_field,
                              uint32_t *sat_field);

#ifdef __cplusplus
}
#endif
#endif
