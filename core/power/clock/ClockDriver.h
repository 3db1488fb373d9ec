// The clock driver's records and the steps its files share (private).
#ifndef CLOCK_DRIVER_H
#define CLOCK_DRIVER_H

#include <stdint.h>

#include "DDIClock.h"
#include "ULogCore.h"
#include "zelt.h"

// Global and node flag bits.
constexpr uint32_t kClockLogEnable = 1u << 0, kClockLogFreq = 1u << 1, kClockLogDivider = 1u << 2,
                   kClockLogReset = 1u << 3, kClockLogSourceEnable = 1u << 4, kClockLogPowerEnable = 1u << 5,
                   kClockLogSourceConfig = 1u << 7, kClockNeverOff = 1u << 8, kClockSourceNeverOff = 1u << 9,
                   kClockPowerNeverOff = 1u << 10, kClockLogInvert = 1u << 12;
// Node flags.
constexpr uint32_t kNodeLogInvert = 1u << 4, kNodeNeverOff = 1u << 8, kNodeSuppressible = 1u << 9,
                   kNodeInternal = 1u << 14;
// kDomainNoVote keeps a domain out of voltage voting. kDomainAllocated marks an active entry taken
// from the heap, which Clock_SetClockConfig frees when it moves to another entry. kDomainWaitOff
// makes the last release poll until the hardware reads off.
constexpr uint32_t kDomainNoVote = 1u << 10, kDomainAllocated = 1u << 11, kDomainWaitOff = 1u << 20;
// kSourceCalibrated is also set by a plain enable, so it tells switch_on that the saved word may
// be handed back. kSourceUnmanaged takes a source out of the parent chain and the voting done on
// enable and disable.
constexpr uint32_t kSourceNeedsCalibration = 1u << 15, kSourceCalibrated = 1u << 16, kSourceUnmanaged = 1u << 17,
                   kSourceExternal = 1u << 18, kSourceNoEmulation = 1u << 19;

// Levels run from 0 to 9, as they index ClockVoltageVoteTable::counts; a larger one would fall
// outside the array.
constexpr uint32_t kVoltageLevels = 10;

// Level 0 is what the release paths vote to drop a request. The second field says whether the vote
// comes from suppressible users alone.
struct ClockVoltageVote {
  uint8_t level;
  uint8_t suppressible;
};

// The power-resource client of a source switched through a resource (the
// crystal): issue(ctx, value) makes the request.
struct ClockResourceClient {
  void (*issue)(void *ctx, uint32_t value);
  void *ctx;
};

struct ClockSourceNode {
  uint32_t id;
  const char *name;
  const ClockSourceBSP *bsp;
  ClockResourceClient *client;
  const ClockSourceFreqConfig *active;
  const ClockSourceFreqConfig *calibration;
  // The two kinds of use are counted apart. The hardware starts with the first use of either kind
  // and may stop once both counts are zero.
  uint32_t ref_required, ref_suppressible;
  // Holds taken directly through enable_source. However many there are, together they add one to
  // ref_required.
  uint32_t clients;
  // The vote now standing; a new level is compared with it to decide whether to vote before or
  // after a change.
  ClockVoltageVote vote;
  uint32_t flags;
  // Filled by the hardware layer at disable and offered back to it at the next enable.
  uint32_t saved;
  // The source feeding this one, referenced before it starts and released after it stops.
  ClockSourceNode *parent;
};

struct ClockDomainNode {
  const ClockFreqPlanEntry *plan;
  HAL_clk_ClockDomainDesc *hw;
  // Points into the plan, or to a heap entry when kDomainAllocated is set. Null means no known
  // setting, and a domain with a plan can't be enabled then.
  const ClockFreqPlanEntry *active;
  uint32_t ref_required, ref_suppressible;
  ClockVoltageVote vote;
  uint32_t flags;
  ClockSourceNode *source;
};

struct ClockNode {
  const char *name;
  HAL_clk_ClockDesc *hw;
  uint32_t refs;
  uint32_t flags;
  ClockDomainNode *domain;
};

struct ClockPowerDomainNode {
  const char *name;
  HAL_clk_PowerDomainDesc *hw;
  uint32_t refs;
  uint32_t flags;
  uint8_t on;
};

struct ClockVoltageVoteTable {
  uint32_t counts[kVoltageLevels];
  uint8_t level;
  void *client;
};

struct ClockAppsContext;

struct ClockDriverContext {
  zelt_lazy_pimutex mutex;
  ULogHandle log;
  uint32_t flags;
  ULogHandle bist_log;
  uint32_t bist_log_size;
  ClockAppsContext *image;
  uint32_t source_count;
  // Ids given to callers are addresses inside this array, as they are for clocks and
  // power_domains, so none of the three may move once an id is out.
  ClockSourceNode *sources;
  uint32_t domain_count;
  ClockDomainNode *domains;
  uint32_t clock_count;
  ClockNode *clocks;
  uint32_t power_domain_count;
  ClockPowerDomainNode *power_domains;
  ClockVoltageVoteTable required, suppressible;
  uint8_t votes_disabled;
  uint8_t bist;
  uint8_t source_map[HAL_CLK_NUM_SOURCES];
  bool initialised;
};

ClockDriverContext &Clock_Context();

// The driver mutex (recursive).
struct ClockLock {
  ClockDriverContext &c;
  explicit ClockLock(ClockDriverContext &ctx) : c(ctx) { zelt_pimutex_lock(c.mutex.get()); }
  ~ClockLock() { zelt_pimutex_unlock(c.mutex.get()); }
  // A copy would unlock the mutex a second time for a single lock.
  ClockLock(const ClockLock &) = delete;
  ClockLock &operator=(const ClockLock &) = delete;
};

// The property of the clock device by name (types 2 or 0x12), or null.
const void *Clock_GetPropertyValue(const char *name);
void Clock_Log(ClockDriverContext &c, uint32_t nargs, const char *fmt, ...);
[[noreturn]] void Clock_Fatal(const char *module, uint32_t line, uint32_t p1 = 0, uint32_t p2 = 0, uint32_t p3 = 0);

int32_t Clock_DriverInit(ClockDriverContext &c);
void Clock_DriverDeInit(ClockDriverContext &c);
int32_t Clock_VoltageVote(ClockDriverContext &c, ClockVoltageVote *record, ClockVoltageVote vote);
// Callers test for null, which stands for a hardware source that has no node.
ClockSourceNode *Clock_MappedSource(ClockDriverContext &c, uint32_t hw_id);
uint32_t Clock_MuxFrequency(ClockDriverContext &c, const HAL_clk_ClockMuxConfigType &mux, bool *mapped);

// Source, domain and configuration steps (ClockOps.cpp), under the mutex.
int32_t Clock_EnableSourceInternal(ClockDriverContext &c, ClockSourceNode *s, bool suppressible);
int32_t Clock_DisableSourceInternal(ClockDriverContext &c, ClockSourceNode *s, bool suppressible, bool keep_running);
int32_t Clock_ConfigSource(ClockDriverContext &c, ClockSourceNode *s, const ClockSourceFreqConfig *cfg);
int32_t Clock_SetClockConfig(ClockDriverContext &c, ClockDomainNode *d, const ClockFreqPlanEntry *entry);
int32_t Clock_EnableClockNode(ClockDriverContext &c, ClockNode *n);
int32_t Clock_FindClock(ClockDriverContext &c, const char *name, ClockNode **out);
int32_t Clock_FindSource(ClockDriverContext &c, const char *name, ClockSourceNode **out);
void Clock_SourceAfterCalibration(ClockSourceNode *s);

int32_t Clock_LogState(ULogHandle log, uint32_t flags);

// The apps start-up and its graph clients (ClockApps.cpp).
void Clock_RequestVoltage(void *client, uint32_t level, bool lowering);
void Clock_RegisterVddClients();
int32_t Clock_InitImage(ClockDriverContext &c);
int32_t Clock_ProcessorSleep(uint32_t mode, uint32_t flags);
int32_t Clock_ProcessorRestore(uint32_t mode, uint32_t flags);
int32_t Clock_SetCPUMaxFrequencyAtCurrentVoltage(bool direct, uint32_t *hz);
uint32_t Clock_CpuFrequency();

#endif
