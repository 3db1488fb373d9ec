// The clock driver's context, board look-ups, voltage-vote bookkeeping and
// start-up: the nodes built from the hardware layer and matched back to the
// board tables.
#include "ClockDriver.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "DALProp.h"
#include "DalChipInfo.h"
#include "chipinfo_client.h"
#include "DalHWIO.h"
#include "ULogFront.h"
#include "err.h"
#include "timetick.h"
#include "zelt_boot.h"

namespace {

// All of the driver's state. Clock ids are addresses inside the arrays it owns, so it is never
// copied, just reset in place.
ClockDriverContext g_ctx;

// The driver belongs to one boot: the next one builds its nodes, its log
// and its resources again (the last boot's handles are gone with it).
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  // The order counts: the nodes are freed while the context still points at them. The assignment
  // then clears what Clock_DriverDeInit leaves alone, such as the log handle, so the next start
  // opens a new log.
  Clock_DriverDeInit(g_ctx);
  g_ctx = ClockDriverContext{};
});

// Ends a chip id list: the first value of 389 or more stops the search, so an id from 389 up
// cannot be listed.
constexpr uint32_t kChipIdEnd = 389;
constexpr uint32_t kDefaultBistLogBytes = 0x10000;
constexpr const char *kLogHeader = "Content-Type: text/tagged-log-1.0;";

// A range test, so it relies on the external source ids being consecutive.
bool is_external(uint32_t source) {
  return source >= HAL_CLK_SOURCE_EXTERNAL1 && source <= HAL_CLK_SOURCE_EXTERNAL4;
}

// The match rule over entries already filtered: exact at once, else the
// nearest above and below.
template <typename Entry, typename Skip>
int32_t find_config(const Entry *table, uint32_t freq, uint32_t match, const Entry **out, Skip skip) {
  // Cleared first, so a caller that gets CLOCK_ERROR holds null and not an old entry.
  if (out) *out = nullptr;
  if (!table || !out) return CLOCK_ERROR;
  const Entry *above = nullptr, *below = nullptr;
  // A rate of 0 ends the table. The entries need not be sorted, since the nearest on each side is
  // tracked over the whole walk.
  for (const Entry *e = table; e->freq != 0; e++) {
    // Filtered entries drop out before the exact test too, so an entry for another chip cannot win
    // even at the very rate asked for.
    if (skip(*e)) continue;
    if (e->freq == freq) {
      *out = e;
      return CLOCK_SUCCESS;
    }
    // The strict comparisons keep the first of two entries with the same rate, so table order
    // decides between duplicates.
    if (e->freq > freq && (!above || e->freq < above->freq)) above = e;
    if (e->freq < freq && (!below || e->freq > below->freq)) below = e;
  }
  const Entry *pick = nullptr;
  // Just the low four bits choose the rule; higher bits are ignored here.
  switch (match & 0xF) {
    case CLOCK_FREQUENCY_HZ_AT_LEAST: pick = above; break;
    case CLOCK_FREQUENCY_HZ_AT_MOST: pick = below; break;
    case CLOCK_FREQUENCY_HZ_CLOSEST:
      // A tie goes to the lower rate: with entries at 100 and 200 MHz and 150 MHz asked, 50 < 50
      // is false and 100 MHz is taken. With entries on one side only, that side's nearest is used.
      if (above && below) pick = (above->freq - freq) < (freq - below->freq) ? above : below;
      else pick = above ? above : below;
      break;
    // An exact request that got this far found no equal rate, so it ends with no pick and an
    // error, as does an unknown rule.
    default: break;
  }
  if (!pick) return CLOCK_ERROR;
  *out = pick;
  return CLOCK_SUCCESS;
}

// Re-aggregation of a vote table with a hint.
void aggregate(ClockDriverContext &c, ClockVoltageVoteTable &t, uint8_t hint) {
  uint8_t level;
  // A vote at or above the present level sets it directly, without a scan. Otherwise the scan
  // walks down from the old level to the first one still counted. With the level at 5, no votes
  // left there, one at 3 and a hint of 0, it stops at 3.
  if (hint >= t.level) {
    level = hint;
  } else {
    level = t.level;
    while (level > hint && t.counts[level] == 0) level--;
  }
  // No request goes to the rail while the highest vote stays where it was, however the counts
  // below it changed.
  if (level == t.level) return;
  // Taken before the old level is overwritten; the rail client is told the direction along with
  // the level.
  const bool lowering = level < t.level;
  t.level = level;
  // Before the rail exists the aggregate waits for its clients, which
  // issue it when they are made.
  if (t.client && !c.votes_disabled) Clock_RequestVoltage(t.client, level, lowering);
}

// Walks the whole flag table but applies one node type per call, because the sources, clocks and
// power domains come into being at different points of the start-up.
void apply_flags(ClockDriverContext &c, uint32_t type) {
  const auto *flags = static_cast<const ClockInitFlag *>(Clock_GetPropertyValue("ClockInitFlags"));
  if (!flags) {
    Clock_Log(c, 0, "Clock_GetPropertyValue failed in Clock_InitFlags.");
    return;
  }
  for (const ClockInitFlag *f = flags; f->type != 0; f++) {
    // Skipped without ending the walk. As the test comes before the type filter, a bad entry is
    // logged again on each pass.
    if (f->type >= 5) {
      Clock_Log(c, 0, "ClockInitFlags contains invalid node type.");
      continue;
    }
    if (f->type != type) continue;
    // A domain has no name of its own and is found through one of its clocks. An unknown name is
    // logged and passed over, so one wrong entry does not cost the others their flags.
    if (type == CLOCK_FLAG_NODE_CLOCK || type == CLOCK_FLAG_NODE_DOMAIN) {
      ClockNode *n = nullptr;
      if (Clock_FindClock(c, f->name, &n) != CLOCK_SUCCESS) {
        Clock_Log(c, 1, "Unable to get clock ID[%s]", f->name);
        continue;
      }
      // The flags are assigned, not merged, so a second entry for the same node replaces the
      // first, and so would a later call replace flags set while running.
      if (type == CLOCK_FLAG_NODE_CLOCK) n->flags = f->flags;
      else if (n->domain) n->domain->flags = f->flags;
    } else if (type == CLOCK_FLAG_NODE_SOURCE) {
      ClockSourceNode *s = nullptr;
      if (Clock_FindSource(c, f->name, &s) != CLOCK_SUCCESS) {
        Clock_Log(c, 1, "Unable to get source ID[%s]", f->name);
        continue;
      }
      s->flags = f->flags;
    } else {
      bool found = false;
      for (uint32_t i = 0; i < c.power_domain_count; i++)
        if (std::strcmp(c.power_domains[i].name, f->name) == 0) {
          c.power_domains[i].flags = f->flags;
          found = true;
          break;
        }
      if (!found) Clock_Log(c, 1, "Unable to get power domain ID[%s]", f->name);
    }
  }
}

// Every field listed has to agree. The CPU PLL's two board entries differ just in l, 42 against
// 26, so that single value tells 806.4 MHz from 499.2 MHz.
bool pll_matches(const HAL_clk_PLLConfigType &a, const HAL_clk_PLLConfigType &hw) {
  return a.source == hw.source && a.vco == hw.vco && a.pre_div == hw.pre_div && a.post_div == hw.post_div &&
         a.l == hw.l && a.m == hw.m && a.n == hw.n && a.alpha == hw.alpha && a.alpha_u == hw.alpha_u;
}

int32_t init_sources(ClockDriverContext &c) {
  const auto *bsp = static_cast<const ClockSourceBSP *>(Clock_GetPropertyValue("ClockSources"));
  if (!bsp) Clock_Fatal("ClockSources", 406);
  // Counts up to the entry with source 0, so 0 can never be a real source's id here.
  uint32_t n = 0;
  while (bsp[n].source != 0) n++;
  if (n == 0) Clock_Fatal("ClockSources", 436);
  c.sources = static_cast<ClockSourceNode *>(std::calloc(n, sizeof(ClockSourceNode)));
  if (!c.sources) Clock_Fatal("ClockSources", 449);
  c.source_count = n;
  // 0xFF marks an id with no node, which Clock_MappedSource turns into null. Indexes are stored in
  // one byte, so 255 is not available as an index.
  std::memset(c.source_map, 0xFF, sizeof c.source_map);
  for (uint32_t i = 0; i < n; i++) {
    ClockSourceNode &s = c.sources[i];
    if (bsp[i].source < HAL_CLK_NUM_SOURCES) c.source_map[bsp[i].source] = (uint8_t)i;
    s.id = bsp[i].source;
    s.name = bsp[i].name;
    // Points into the board table, as do active and calibration below, so the table has to outlive
    // the nodes.
    s.bsp = &bsp[i];
  }
  // Has to come after the names are set, as flags are matched by name, and before the next loop,
  // which reads kSourceExternal.
  apply_flags(c, CLOCK_FLAG_NODE_SOURCE);
  for (uint32_t i = 0; i < n; i++) {
    ClockSourceNode &s = c.sources[i];
    const ClockSourceFreqConfig *first = s.bsp->configs;
    // A source with no parent, such as the crystal at 19.2 MHz, has no PLL to read back, so its
    // first entry is taken as the running one. External sources are treated the same way.
    if (first && first->freq != 0 && (first->pll.source == 0 || (s.flags & kSourceExternal))) {
      s.active = first;
      s.parent = Clock_MappedSource(c, first->pll.source);
    } else if (first) {
      // A PLL may already be running from the boot stage, so its registers are read and matched to
      // a board entry. With no match, active stays null, a message is logged, and rates derived
      // from this source come out as 0.
      HAL_clk_PLLConfigType hw{};
      HAL_clk_DetectPLLConfig(s.id, &hw);
      for (const ClockSourceFreqConfig *f = first; f->freq != 0; f++)
        if (pll_matches(f->pll, hw)) {
          s.active = f;
          s.parent = Clock_MappedSource(c, f->pll.source);
          break;
        }
      if (!s.active)
        Clock_Log(c, 1, "Unable to match source[%s] detected HW state with BSP frequency config.", s.name);
    }
    if (s.bsp->calibrations) {
      // The first entry whose range fits this chip is the calibration setting, so order matters. A
      // source that lists calibrations but has none for the chip stops the start-up.
      for (const ClockSourceFreqConfig *f = s.bsp->calibrations; f->freq != 0; f++)
        if (Clock_IsBSPSupported(&f->range)) {
          s.calibration = f;
          break;
        }
      if (!s.calibration) Clock_Fatal("ClockSources", 636);
    }
  }
  return CLOCK_SUCCESS;
}

int32_t init_bases(ClockDriverContext &c) {
  const uint32_t nd = HAL_clk_GetNumberOfClockDomains(), nc = HAL_clk_GetNumberOfClocks();
  // At least one element is requested, because calloc may return null for a size of zero and that
  // would be taken for a failed allocation.
  c.domains = static_cast<ClockDomainNode *>(std::calloc(nd ? nd : 1, sizeof(ClockDomainNode)));
  if (!c.domains) Clock_Fatal("ClockDriver", 305);
  if (nd != 0 && nc == 0) Clock_Fatal("ClockDriver", 327);
  c.clocks = static_cast<ClockNode *>(std::calloc(nc ? nc : 1, sizeof(ClockNode)));
  if (!c.clocks) Clock_Fatal("ClockDriver", 337);
  const uint32_t np = HAL_clk_GetNumberOfPowerDomains();
  c.power_domains = static_cast<ClockPowerDomainNode *>(std::calloc(np ? np : 1, sizeof(ClockPowerDomainNode)));
  if (!c.power_domains) Clock_Fatal("ClockDriver", 359);
  // The sources come first: the domain loop below asks them for the running rate and for each
  // domain's source node.
  init_sources(c);

  uint32_t di = 0, ci = 0, index = 0;
  for (HAL_clk_ClockDomainDesc *hd = HAL_clk_GetNextClockDomain(nullptr); hd;
       hd = HAL_clk_GetNextClockDomain(hd), index++) {
    // Empty domains get no node, so di can end below nd, while index still counts them for the
    // log.
    if (!HAL_clk_GetNextClockInDomain(hd, 0)) {
      Clock_Log(c, 1, "HAL_clk_GetNextClockInDomain returned 0 (ClockDomain Index: %lu).", index);
      continue;
    }
    if (di >= nd) break;
    ClockDomainNode &d = c.domains[di++];
    d.hw = hd;
    HAL_clk_ClockMuxConfigType mux{};
    HAL_clk_DetectClockMuxConfig(hd, &mux);
    // A mux that reads as source 0 is treated as running from the crystal.
    if (mux.source == 0) mux.source = HAL_CLK_SOURCE_XO;
    bool mapped = false;
    const uint32_t running = Clock_MuxFrequency(c, mux, &mapped);
    if (mapped) d.source = Clock_MappedSource(c, mux.source);
    for (uint32_t k = 0; HAL_clk_ClockDesc *hc = HAL_clk_GetNextClockInDomain(hd, k); k++) {
      if (ci >= nc) Clock_Fatal("ClockDriver", 522);
      ClockNode &n = c.clocks[ci++];
      n.name = HAL_clk_GetClockName(hc);
      n.hw = hc;
      n.domain = &d;
      // The first clock in the domain whose name has a property supplies the plan; later clocks
      // are not looked up. For example, gcc_blsp1_uart1_apps_clk brings in the UART plan.
      if (!d.plan) d.plan = static_cast<const ClockFreqPlanEntry *>(Clock_GetPropertyValue(n.name));
    }
    // The rate already running is matched exactly. If the boot stage left a rate the plan does not
    // list, active stays null instead of naming a near entry.
    if (d.plan && mapped && running) Clock_FindClockConfig(d.plan, running, CLOCK_FREQUENCY_HZ_EXACT, &d.active);
  }
  // Domains without clocks are skipped, so only the clocks must all be placed.
  c.domain_count = di;
  c.clock_count = ci;
  // Every clock the hardware layer counted must have found its place in a domain; both numbers go
  // into the fatal record.
  if (ci != nc) Clock_Fatal("ClockDriver", 570, ci, nc);
  apply_flags(c, CLOCK_FLAG_NODE_CLOCK);
  apply_flags(c, CLOCK_FLAG_NODE_DOMAIN);
  uint32_t pi = 0;
  for (HAL_clk_PowerDomainDesc *p = HAL_clk_GetNextPowerDomain(nullptr); p; p = HAL_clk_GetNextPowerDomain(p)) {
    if (pi >= np) Clock_Fatal("ClockDriver", 622);
    c.power_domains[pi].name = p->name;
    c.power_domains[pi].hw = p;
    pi++;
  }
  if (pi != np) Clock_Fatal("ClockDriver", 633);
  // Set before the flags are applied, since that pass searches just the first power_domain_count
  // entries.
  c.power_domain_count = np;
  apply_flags(c, CLOCK_FLAG_NODE_POWER);
  Clock_RegisterVddClients();
  return CLOCK_SUCCESS;
}

}  // namespace

ClockDriverContext &Clock_Context() { return g_ctx; }

// Looks in the device's DAL properties first and in the built-in board tables second, so a DAL
// property overrides a table of the same name. Unknown names give null. The caller casts the
// result, so the name has to go with the right type.
const void *Clock_GetPropertyValue(const char *name) {
  if (!name) return nullptr;
  DALSYSPropertyHandle h{};
  DALSYSPropertyVar v{};
  if (DALSYS_GetDALPropertyHandle(DALDEVICEID_CLOCK, &h) == 0 && DALSYS_GetPropertyValue(&h, name, 0, &v) == 0 &&
      (v.type == DALPROP_ATTR_TYPE_UINT32 || v.type == DALPROP_ATTR_TYPE_UINT32_SEQ))
    return reinterpret_cast<const void *>(v.value);
  return ClockBSP_GetProperty(name);
}

// nargs is the number of values after fmt and has to match it, as the calls here do. Messages
// before the log is opened are dropped.
void Clock_Log(ClockDriverContext &c, uint32_t nargs, const char *fmt, ...) {
  if (!c.log) return;
  va_list ap;
  va_start(ap, fmt);
  ULogFront_RealTimeVprintf(c.log, nargs, fmt, ap);
  va_end(ap);
}

void Clock_Fatal(const char *module, uint32_t line, uint32_t p1, uint32_t p2, uint32_t p3) {
  // Static, so the record err_fatal receives by address does not depend on this stack frame. There
  // is a single one, refilled on each call, and line is cut to 16 bits.
  static err_const_type rec;
  rec = err_const_type{(uint16_t)line, ERR_FATAL_FMT, module};
  err_fatal(&rec, p1, p2, p3);
}

// Family, chip id and version each have to pass, but a part left empty passes by itself; a null
// range fits every chip.
int Clock_IsBSPSupported(const ClockHWVersionRange *r) {
  if (!r) return 1;
  const uint32_t family = HAL_clk_GetChipFamily();
  if (r->family != 0 && r->family != family) return 0;
  if (r->chip_ids) {
    const uint32_t id = HAL_clk_GetChipId();
    bool found = false;
    for (const uint32_t *p = r->chip_ids; *p < kChipIdEnd; p++)
      if (*p == id) {
        found = true;
        break;
      }
    if (!found) return 0;
  }
  // Major goes in the upper half, so plain comparison orders versions: 2.1 becomes 0x00020001. The
  // upper bound is excluded: with 1.0 to 2.0, version 1.9 fits and 2.0 does not. Both bounds zero
  // means any version.
  const uint32_t lo = (uint32_t)r->min_major << 16 | r->min_minor, hi = (uint32_t)r->max_major << 16 | r->max_minor;
  if (lo == 0 && hi == 0) return 1;
  const uint32_t v = HAL_clk_GetChipVersion();
  return lo <= v && v < hi;
}

// Entries for other chips and entries on external sources take no part, so an external setting is
// not picked by rate alone.
int32_t Clock_FindClockConfig(const ClockFreqPlanEntry *plan, uint32_t freq, uint32_t match,
                              const ClockFreqPlanEntry **out) {
  return find_config(plan, freq, match, out, [](const ClockFreqPlanEntry &e) {
    return !Clock_IsBSPSupported(&e.range) || is_external(e.mux.source);
  });
}

// No entry is filtered, so a config's version range has no say in this search.
int32_t Clock_FindSourceConfig(const ClockSourceFreqConfig *configs, uint32_t freq, uint32_t match,
                               const ClockSourceFreqConfig **out) {
  return find_config(configs, freq, match, out, [](const ClockSourceFreqConfig &) { return false; });
}

ClockSourceNode *Clock_MappedSource(ClockDriverContext &c, uint32_t hw_id) {
  if (hw_id >= HAL_CLK_NUM_SOURCES || c.source_map[hw_id] == 0xFF) return nullptr;
  return &c.sources[c.source_map[hw_id]];
}

uint32_t Clock_MuxFrequency(ClockDriverContext &c, const HAL_clk_ClockMuxConfigType &mux, bool *mapped) {
  ClockSourceNode *s = Clock_MappedSource(c, mux.source);
  if (mapped) *mapped = s != nullptr;
  if (!s || !s->active) return 0;
  // Held in 64 bits because the M step can pass 32: 800 MHz x 8 is 6.4 billion, which divided by
  // 125 gives 51.2 MHz.
  uint64_t f = s->active->freq;
  // div2x is twice the divider, so 25 means 12.5 and 800 MHz becomes 64 MHz. Values of 0, 1 and 2
  // leave the rate as it is.
  if (mux.div2x > 2) f = f / mux.div2x * 2;
  // Multiplied before the division by n, or the remainder would be lost early: 19.2 MHz x 12 / 125
  // gives exactly 1843200 Hz, the plan's figure.
  if (mux.m > 1) f *= mux.m;
  if (mux.n > 1) f /= mux.n;
  return (uint32_t)f;
}

int32_t Clock_VoltageVote(ClockDriverContext &c, ClockVoltageVote *record, ClockVoltageVote vote) {
  // Both levels index the count arrays below, so either one out of range is refused before
  // anything changes.
  if (!record || record->level >= kVoltageLevels || vote.level >= kVoltageLevels) return CLOCK_ERROR;
  if (record->level == vote.level && record->suppressible == vote.suppressible) return CLOCK_SUCCESS;
  ClockVoltageVoteTable &old_t = record->suppressible ? c.suppressible : c.required;
  ClockVoltageVoteTable &new_t = vote.suppressible ? c.suppressible : c.required;
  // Level 0 means no vote and is not counted. The test for a zero count keeps the counter from
  // wrapping.
  if (record->level != 0 && old_t.counts[record->level] != 0) old_t.counts[record->level]--;
  if (vote.level != 0) new_t.counts[vote.level]++;
  *record = vote;
  // The table that gains the vote goes first. When a level 5 vote moves from required to
  // suppressible, suppressible rises to 5 before required falls, so the requests do not dip in
  // between.
  aggregate(c, new_t, vote.level);
  // The hint of 0 can just lower the other table or leave it alone; a vote that stayed in its own
  // table changes nothing here.
  aggregate(c, &new_t == &c.required ? c.suppressible : c.required, 0);
  return CLOCK_SUCCESS;
}

int32_t Clock_DriverInit(ClockDriverContext &c) {
  // A repeated start returns before it could build a second set of nodes over the first.
  if (c.initialised) return CLOCK_SUCCESS;
  if (!c.mutex.get()) Clock_Fatal("ClockDriver", 93);
  const auto *defaults = static_cast<const ClockLogDefaults *>(Clock_GetPropertyValue("ClockLogDefaults"));
  // Clock_DriverDeInit keeps the log, so a restart within the same boot goes on writing to the one
  // already open.
  if (!c.log) ULogFront_RealTimeInit(&c.log, "Clock Log", defaults ? defaults->size : 0, ULOG_MEM_HEAP, ULOG_LOCK_OS);
  if (defaults) c.flags |= defaults->flags;
  Clock_Log(c, 0, kLogHeader);
  // The register blocks, mapped by name (a block the mapping does not know
  // is used at its physical address).
  uint32_t nb = 0;
  const HAL_clk_BlockType *blocks = HAL_clk_GetBlocks(&nb);
  DalDeviceHandle *hwio = nullptr;
  if (DAL_DeviceAttachEx(nullptr, DALDEVICEID_HWIO, HWIO_INTERFACE_VERSION, &hwio) != 0) hwio = nullptr;
  for (uint32_t i = 0; i < nb; i++) {
    uintptr_t va = 0;
    if (!hwio || DalHWIO_MapRegion(hwio, blocks[i].name, &va) != 0 || va == 0) va = blocks[i].phys;
    HAL_clk_SetBase(i, (uint32_t)va);
  }
  // The chip's identifier, family and version (local or remote handles).
  // Every handle stays attached for the driver's life, so the device is
  // not initialised again under later clients.
  const uint32_t id = ChipInfo_ClientChipId(), family = ChipInfo_ClientFamily();
  // Stays 0 if the chip device cannot be attached; start-up goes on and version ranges are then
  // compared against 0.
  uint32_t version = 0;
  DalDeviceHandle *chip = nullptr;
  if (DAL_DeviceAttachEx(nullptr, DALDEVICEID_CHIPINFO, CHIPINFO_INTERFACE_VERSION, &chip) == 0 && chip)
    (void)DalChipInfo_Get(chip, CHIPINFO_SLOT_VERSION, &version);
  const HAL_clk_PlatformType platform{busywait_us, version, id, family};
  // The register bases are set by now, and init_bases has to wait for this call because it reads
  // the hardware's clock state.
  HAL_clk_Init(&platform);
  init_bases(c);
  // Set before the image's own start-up, so a call to Clock_DriverInit from within it returns at
  // once instead of building the nodes twice.
  c.initialised = true;
  if (Clock_InitImage(c) != CLOCK_SUCCESS) Clock_Fatal("ClockDriver", 175);
  // Applies just when the image start-up left the size at 0, so a size set there is kept.
  if (c.bist_log_size == 0) c.bist_log_size = kDefaultBistLogBytes;
  const auto *bist = static_cast<const uint32_t *>(Clock_GetPropertyValue("ClockBISTEnable"));
  c.bist = bist && *bist ? 1 : 0;
  // The self-test's return value is dropped: a failure does not fail the start-up.
  if (c.bist) (void)Clock_BIST();
  return CLOCK_SUCCESS;
}

void Clock_DriverDeInit(ClockDriverContext &c) {
  // A setting a domain made for itself (a baud-rate step) is the domain's.
  for (uint32_t i = 0; i < c.domain_count; i++)
    if (c.domains[i].flags & kDomainAllocated) std::free(const_cast<ClockFreqPlanEntry *>(c.domains[i].active));
  std::free(c.sources);
  std::free(c.domains);
  std::free(c.clocks);
  std::free(c.power_domains);
  // Cleared so that a second call, with the counts also zero, frees null pointers and does no
  // harm.
  c.sources = nullptr;
  c.domains = nullptr;
  c.clocks = nullptr;
  c.power_domains = nullptr;
  c.source_count = c.domain_count = c.clock_count = c.power_domain_count = 0;
  // Drops the counts, levels and rail clients together; votes start again from nothing at the next
  // start.
  c.required = ClockVoltageVoteTable{};
  c.suppressible = ClockVoltageVoteTable{};
  c.initialised = false;
}
