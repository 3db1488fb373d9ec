// The bus configuration (icbarb.h): start-up from the board's properties,
// the power processor's bandwidth messages ("bmas", "bslv", "blat" in
// sets 0 or 2, then 3 and 1), and local QoS programming of memory-bus and
// NoC master ports through their register-level routines.
//
// State: unstarted, started, complete (the bus clocks' clients made, the
// buses' clock and power-domain ids found, "/bus/axicfg/inited" defined).
// The one 64-byte key/value buffer and the remembered message id are used
// from the arbiter's pipeline only; the configuration lock guards register
// programming and the memory-bus and NoC message sends. The initial
// programming switches every bus's clocks on before it and off after it
// (axicfg_clk.cpp).
#include <cstring>

#include "DALProp.h"
#include "DalHWIO.h"
#include "err.h"
#include "hw/hw.h"
#include "icb_internal.h"
#include "icbarb.h"
#include "kvp.h"
#include "rpmclient.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t kBmas = RPM_FOURCC('b', 'm', 'a', 's');
constexpr uint32_t kBslv = RPM_FOURCC('b', 's', 'l', 'v');
constexpr uint32_t kBlat = RPM_FOURCC('b', 'l', 'a', 't');
constexpr uint32_t kKeyBw = RPM_FOURCC('b', 'w', 0, 0);
constexpr uint32_t kKeyLtns = RPM_FOURCC('l', 't', 'n', 's');
// A post with next_active set goes to set 2 in place of set 0; sets 1 and 3 are sent either way.
constexpr uint32_t kSetActive = 0, kSetSleep = 1, kSetNext = 2, kSetSleepAlt = 3;

struct Cfg {
  uint32_t state;  // 0 unstarted, 1 started, 2 complete
  zelt_mutex_t lock;
  kvp_t *kvp;
  // Newest nonzero id returned by a post; zero means icb_cfg_wait_rpm has nothing to wait for.
  uint32_t last_msg;
  icb_bus *const *buses;
  uint32_t bus_count;
  icb_master_cfg *const *masters;
  uint32_t master_count;
  icb_slave_cfg *const *slaves;
  uint32_t slave_count;
  const char *const *clocks;
  uint32_t clock_count;
} g;
// The configuration's progress, lock and message record belong to one boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g = Cfg{}; });

using icb::ceil_div;
using icb::property;

// Linear search in which the first match wins, so a second entry with the same id is never
// reached. An unknown id gives null, which the callers turn into their own failure result.
icb_master_cfg *master(uint32_t mid) {
  for (uint32_t i = 0; i < g.master_count; i++)
    if (g.masters[i] && g.masters[i]->mid == mid) return g.masters[i];
  return nullptr;
}
icb_slave_cfg *slave(uint32_t sid) {
  for (uint32_t i = 0; i < g.slave_count; i++)
    if (g.slaves[i] && g.slaves[i]->sid == sid) return g.slaves[i];
  return nullptr;
}

// Without a value the request goes out with a null buffer, which is how a request is cleared here.
// A zero id leaves last_msg alone, so a later wait still covers the previous message.
void post(uint32_t set, uint32_t type, uint32_t id, bool with_value) {
  const uint32_t msg = rpm_post_request(set, type, id, with_value ? g.kvp : nullptr);
  if (msg) g.last_msg = msg;
}

// {key, A} in set 0 (or 2), then set 3 with B and set 1 with C, each
// cleared when equal to A.
template <typename T>
void send_values(uint32_t type, uint32_t id, uint32_t key, T a, T b, T c, uint32_t next_active) {
  if (!g.kvp) return;
  kvp_reset(g.kvp);
  kvp_put(g.kvp, key, sizeof(T), &a);
  post(next_active ? kSetNext : kSetActive, type, id, true);
  kvp_reset(g.kvp);
  // A set that matches A is posted without a value. With a = b = 400 and c = 100, set 0 gets 400,
  // set 3 is cleared and set 1 gets 100. The reset before each put keeps every message to a single
  // pair.
  if (b != a) kvp_put(g.kvp, key, sizeof(T), &b);
  post(kSetSleepAlt, type, id, b != a);
  kvp_reset(g.kvp);
  if (c != a) kvp_put(g.kvp, key, sizeof(T), &c);
  post(kSetSleep, type, id, c != a);
}

void clear_requests(uint32_t type, uint32_t id) {
  if (!g.kvp) return;
  kvp_reset(g.kvp);
  for (uint32_t set : {kSetSleep, kSetSleepAlt, kSetActive}) post(set, type, id, false);
}

// ---- memory-bus controller registers ---------------------------------------
constexpr uint32_t kBimcPort = 0x8000, kBimcPortStride = 0x4000;
constexpr uint32_t kBimcSlave = 0x49000, kBimcSlaveStride = 0x8000;

// Port 2, register 0x300 lies at base + 0x8000 + 2 * 0x4000 + 0x300 = base + 0x10300.
uint32_t bimc(const icb_hal_info *h, uint32_t port, uint32_t reg) { return h->base + kBimcPort + port * kBimcPortStride + reg; }

// The port and slave routines below check their index against these counts, and the limiter picks
// its behaviour by version, so this must run before them on a mapped bus.
void hal_bimc_info(icb_hal_info *h) {
  const uint32_t counts = hw_read32(h->base + 0x1020);
  h->master_count = counts & 0xFF;
  h->slave_count = (counts >> 8) & 0xFF;
  h->version = hw_read32(h->base);
}

void hal_bimc_mode(const icb_hal_info *h, uint32_t port, uint32_t mode) {
  if (port >= h->master_count) return;
  const uint32_t r = bimc(h, port, 0x300);
  // The mask leaves the low 24 bits zero, so adding 1 just sets bit 0 and cannot carry into the
  // kept top byte.
  const uint32_t old = hw_read32(r) & 0xFF000000u;
  hw_write32(r, mode == 2 ? old : old + 1);
}

void hal_bimc_limiter(const icb_hal_info *h, uint32_t port, const icb_bimc_bw *bw) {
  if (port >= h->master_count) return;
  const bool newer = h->version > 0x30020000u;
  // Zero bandwidth or a zero window means no limit: the limiter registers are cleared.
  // hal_bimc_priority relies on this path by passing an empty setting.
  if (bw->bandwidth == 0 || bw->window_ns == 0) {
    for (uint32_t reg : {0x304u, 0x308u, 0x320u, 0x324u, 0x328u}) hw_write32(bimc(h, port, reg), 0);
    if (newer) hw_write32(bimc(h, port, 0x300), hw_read32(bimc(h, port, 0x300)) & 0xFF000001u);
    return;
  }
  const uint64_t f = h->clock_khz;
  const uint64_t fw = f * bw->window_ns;
  // kHz times ns over a million is the window in clock cycles: 200000 kHz and 1000 ns give 200.
  // The cap of 1023 matches the 10-bit field written below.
  const uint64_t period = fw >= 1024000000ull ? 1023 : fw / 1000000;
  // Bandwidth allowed per window, rounded up: 1600000000 over 200 cycles at 200000 kHz gives 1600.
  uint64_t value = ceil_div(bw->bandwidth * period, f * 1000);
  bool shift = false;
  if (value >= 0x8000) {
    // Newer blocks divide values from 0x8000 to 0x7FFFF by 16, so 0x10000 becomes 0x1000; anything
    // else too large saturates at 0x7FFF.
    if (newer && value / 16 < 0x8000) {
      shift = true;
      value /= 16;
    } else {
      value = 0x7FFF;
    }
  }
  // Distance of a percentage threshold from the limit, per window, as 16-bit two's complement.
  // With the numbers 1600000000, 200 cycles and 200000 kHz, 110 percent gives 160 and 90 percent
  // gives -160, stored as 0xFF60. The signed casts matter: unsigned division would turn a negative
  // distance into a huge number.
  auto field = [&](uint32_t pct) -> uint32_t {
    const int64_t threshold = static_cast<int64_t>(ceil_div(bw->bandwidth * pct, 100));
    int64_t d = threshold - static_cast<int64_t>(bw->bandwidth);
    if (shift) d /= 16;
    return static_cast<uint32_t>(static_cast<int64_t>(d * static_cast<int64_t>(period) / static_cast<int64_t>(f * 1000))) & 0xFFFF;
  };
  hw_write32(bimc(h, port, 0x304), static_cast<uint32_t>(period) & 0x3FF);
  hw_write32(bimc(h, port, 0x308), static_cast<uint32_t>(value) & 0xFFFF);
  hw_write32(bimc(h, port, 0x320), field(bw->high_pct));
  hw_write32(bimc(h, port, 0x324), field(bw->medium_pct));
  hw_write32(bimc(h, port, 0x328), field(bw->low_pct));
  if (newer) {
    const uint32_t r = bimc(h, port, 0x300);
    hw_write32(r, (hw_read32(r) & ~0x10u) | (shift ? 0x10u : 0));
  }
}

void hal_bimc_priority(const icb_hal_info *h, uint32_t port, const icb_bimc_mode &m) {
  if (port >= h->master_count) return;
  // Mode 0 gives all four registers the same value from priority[0], without its flag, and clears
  // the limiter through an empty setting.
  if (m.mode == 0) {
    const uint32_t v = (m.priority[0].b & 3) << 8 | (m.priority[0].a & 3);
    for (uint32_t reg : {0x340u, 0x344u, 0x348u, 0x34Cu}) hw_write32(bimc(h, port, reg), v);
    const icb_bimc_bw none{};
    hal_bimc_limiter(h, port, &none);
    return;
  }
  // The order is reversed: priority[0] goes to the highest register, 0x34C, and priority[3] to
  // 0x340.
  const uint32_t regs[4] = {0x34C, 0x348, 0x344, 0x340};
  for (uint32_t i = 0; i < 4; i++) {
    const icb_bimc_priority &p = m.priority[i];
    hw_write32(bimc(h, port, regs[i]), static_cast<uint32_t>(p.flag) << 31 | (p.b & 3) << 8 | (p.a & 3));
  }
}

void hal_bimc_slave_arb(const icb_hal_info *h, uint32_t s, uint32_t value) {
  if (s >= h->slave_count) return;
  const uint32_t base = h->base + kBimcSlave + s * kBimcSlaveStride;
  // Slaves whose low byte here is not 1 are left untouched.
  if ((hw_read32(base + 0x20) & 0xFF) != 1) return;
  // The top four bits are preserved, and value is merged without masking, so it must fit in the
  // low 28 bits.
  hw_write32(base + 0x210, (hw_read32(base + 0x210) & 0xF0000000u) | value);
}

// ---- NoC registers -----------------------------------------------------------
void hal_noc_init(icb_hal_info *h) {
  static constexpr uint32_t kLayouts[3][2] = {{0x3000, 0x80}, {0x7000, 0x1000}, {0x5000, 0x80}};
  // Layouts 0 to 2 overwrite offset and stride from the table. Layout 3 keeps the values supplied
  // with the bus unless both are zero, and a number above 3 counts as layout 0.
  const uint32_t l = h->layout > 3 ? 0 : h->layout;
  if (l < 3) {
    h->layout_offset = kLayouts[l][0];
    h->layout_stride = kLayouts[l][1];
  } else if (h->layout_offset == 0 && h->layout_stride == 0) {
    h->layout_offset = 0x3000;
    h->layout_stride = 0x80;
  }
}
// In layout 1, master 2, register 0xC is at base + 0x7000 + 2 * 0x1000 + 0xC = base + 0x900C.
uint32_t noc(const icb_hal_info *h, uint32_t m, uint32_t reg) { return h->base + h->layout_offset + m * h->layout_stride + reg; }
// With no mask table, or a port beyond it, the mask is zero, and the mode and bandwidth routines
// then write nothing.
uint32_t noc_mask(const icb_hal_info *h, uint32_t m) { return h->mode_masks && m < h->master_count ? h->mode_masks[m] : 0; }

void hal_noc_mode(const icb_hal_info *h, uint32_t m, uint32_t mode) {
  const uint32_t mask = noc_mask(h, m);
  // Bit n of the mask permits mode n: mask 0xB allows 0, 1 and 3, and a request for 2 is ignored.
  // A mask of 1 allows just mode 0, so there is nothing to switch.
  if (mask == 1 || mode >= 4 || !(mask & (1u << mode))) return;
  hw_write32(noc(h, m, 0xC), mode & 3);
}

void hal_noc_bandwidth(const icb_hal_info *h, uint32_t m, uint64_t bandwidth, uint32_t window_ns) {
  const uint32_t mask = noc_mask(h, m);
  // 0xA selects bits 1 and 3, the two modes that use the bandwidth fields.
  if (!h->qos_khz || !(mask & 0xA)) return;
  uint32_t bw = 0, sat = 0;
  icb_noc_bandwidth_fields(bandwidth, window_ns, h->qos_khz, &bw, &sat);
  const uint32_t mode = hw_read32(noc(h, m, 0xC)) & 3;
  const bool limiting = mode == 1 || mode == 3;
  // A port already in mode 1 or 3 is put in mode 0 while the two fields change, then returned to
  // its mode, so it never limits on a mix of old and new values.
  if (limiting) hw_write32(noc(h, m, 0xC), 0);
  hw_write32(noc(h, m, 0x10), bw);
  hw_write32(noc(h, m, 0x14), sat);
  if (limiting) hw_write32(noc(h, m, 0xC), mode);
}

void hal_noc_priority(const icb_hal_info *h, uint32_t m, uint32_t p0, uint32_t p1) {
  hw_write32(noc(h, m, 0x8), (p0 & 3) | (p1 & 3) << 2);
}

// Takes g.lock itself, so callers must not hold it. For the memory bus, total chooses between the
// two stored modes while bandwidth sets the limit; the NoC branch uses bandwidth alone.
void master_program(icb_master_cfg *mc, uint64_t total, uint64_t bandwidth) {
  if (!mc->port_count || !mc->bus || !mc->bus->hal) return;
  void *q = mc->qos ? mc->qos : mc->default_qos;
  if (!q) return;
  zelt_pimutex_guard lk(&g.lock);
  const icb_hal_info *h = mc->bus->hal;
  if (mc->bus->hal_type == 0) {
    auto *r = static_cast<icb_bimc_qos *>(q);
    // Flag bit 1 enables switching: modes[1] applies once total reaches switch_threshold, modes[0]
    // below it.
    const uint32_t which = ((r->flags & 2) && total >= r->switch_threshold) ? 1 : 0;
    if (r->applied[which]) return;
    // Work on a copy, because the fallback below edits the mode and must not alter the stored
    // setting.
    icb_bimc_mode m = r->modes[which];
    const bool fixed = r->flags & 1;
    const uint64_t b = fixed ? m.bw.bandwidth : bandwidth;
    // With no demand, a mode 1 that is not fixed is programmed as mode 0 with zero priorities,
    // which also clears the limiter.
    if (m.mode == 1 && b == 0 && !fixed) {
      m.mode = 0;
      std::memset(m.priority, 0, sizeof m.priority);
    }
    for (uint32_t i = 0; i < mc->port_count; i++) {
      const uint32_t p = mc->ports[i];
      // Mode 2 writes the mode register alone; priorities and limiter keep their contents.
      if (m.mode != 2) {
        hal_bimc_priority(h, p, m);
        if (m.mode != 0) {
          icb_bimc_bw bw = m.bw;
          // The limit is shared evenly and rounded up: 1000 over three ports is 334 each.
          bw.bandwidth = ceil_div(b, mc->port_count);
          hal_bimc_limiter(h, p, &bw);
        }
      }
      hal_bimc_mode(h, p, m.mode);
    }
    // Both stored modes program the same ports, so writing one invalidates the mark of the other,
    // and switching back programs the ports again.
    r->applied[0] = r->applied[1] = 0;
    if (fixed || m.mode == 0 || m.mode == 2) r->applied[which] = 1;
  } else if (mc->bus->hal_type == 1) {
    auto *r = static_cast<icb_noc_qos *>(q);
    if (r->applied) return;
    const uint64_t b = r->fixed ? r->bandwidth : bandwidth;
    uint32_t mode = r->mode;
    if (const icb_port_limiter *lim = mc->limiter) {
      // The limiter block limits instead of the NoC ports; it is opened
      // wide when there is nothing to limit.
      const bool limit = mode == 1 && (b != 0 || r->fixed);
      // The all-ones value saturates to 0xFFFF in icb_port_threshold, the widest setting.
      const uint64_t threshold = limit ? ceil_div(b, lim->port_count) : ~0ull;
      // The ports themselves then run in mode 0, so the loop below writes no bandwidth fields for
      // them.
      if (mode == 1) mode = 0;
      for (uint32_t p = 0; p < lim->port_count; p++) icb_port_threshold(lim, p, lim->level, threshold);
    }
    for (uint32_t i = 0; i < mc->port_count; i++) {
      const uint32_t p = mc->ports[i];
      hal_noc_priority(h, p, r->p0, r->p1);
      if (mode == 1 || mode == 3) hal_noc_bandwidth(h, p, ceil_div(b, mc->port_count), r->window_ns);
      hal_noc_mode(h, p, mode);
    }
    // This tests r->mode, not the local mode that a limiter block may have changed to 0. A mode 1
    // master that is not fixed thus stays unmarked and is programmed again when demand changes.
    if (r->fixed || r->mode == 0 || r->mode == 2) r->applied = 1;
  }
}

// Once the bus clocks exist: every bus's clients and clock-driver ids. A
// name the clock driver does not know leaves the configuration incomplete
// ("/bus/axicfg/inited" is never defined, so no arbiter is made).
void axicfg_define(void *, uint32_t, void *, uint32_t) {
  for (uint32_t i = 0; i < g.bus_count; i++)
    if (!axicfg_bus_define(g.buses[i])) return;
  // Set before the marker is defined, so that whatever the marker releases finds state 2, which
  // icb_cfg_post_init requires.
  g.state = 2;
  npa_define_marker("/bus/axicfg/inited");
}


}  // namespace

extern "C" {

uint32_t icb_cfg_map_blocks(icb_tcsr_info *tcsr, icb_bus *const *buses, uint32_t bus_count, icb_master_cfg *const *masters,
                            uint32_t master_count) {
  DalDeviceHandle *hwio = nullptr;
  bool attached = false;
  auto map = [&](const char *name, uint32_t offset, uint32_t *base) {
    // The device is attached on first use and tried once; after a failed attach every mapping
    // fails. With nothing to map, the function succeeds without attaching.
    if (!attached) {
      attached = true;
      if (DAL_DeviceAttach(nullptr, DALDEVICEID_HWIO, &hwio) != 0) hwio = nullptr;
    }
    uintptr_t va = 0;
    if (!hwio || !name || DalHWIO_MapRegion(hwio, name, &va) != 0 || !va) return false;
    *base = static_cast<uint32_t>(va) + offset;
    return true;
  };
  bool ok = !tcsr || map(tcsr->name, 0, &tcsr->base);  // its HAL has nothing to set up
  // Mapping stops at the first failure. Buses with skip_mapping keep the base they came with.
  for (uint32_t i = 0; ok && i < bus_count; i++)
    if (icb_bus *b = buses[i]; b && !b->skip_mapping && b->hal) ok = map(b->name, b->offset, &b->hal->base);
  for (uint32_t i = 0; ok && i < master_count; i++)
    if (icb_port_limiter *lim = masters[i] ? masters[i]->limiter : nullptr) ok = map(lim->name, 0, &lim->base);
  if (hwio) DAL_DeviceDetach(hwio);
  return ok ? 1 : 0;
}

void icb_port_threshold(const icb_port_limiter *block, uint32_t port, uint32_t level, uint64_t bandwidth) {
  if (!block || port >= block->port_count || level < 1 || level > 7) return;
  const uint64_t mbps = bandwidth / 1000000;
  const uint32_t v = static_cast<uint32_t>(mbps < 0xFFFF ? mbps : 0xFFFF);
  // Each register holds two levels, the odd one in the low half: levels 6 and 7 at 0x18, 4 and 5
  // at 0x1C, 2 and 3 at 0x20, and 1 at 0x24. Port 1, level 2 is therefore the upper half of base +
  // 0x220. The other half is read back and kept, so concurrent callers need a common lock.
  const uint32_t reg = block->base + port * 0x200 + 0x18 + (3 - level / 2) * 4;
  const uint32_t old = hw_read32(reg);
  hw_write32(reg, (level & 1) ? (old & 0xFFFF0000u) | v : (old & 0xFFFFu) | v << 16);
}

void icb_noc_bandwidth_fields(uint64_t bandwidth, uint32_t window_ns, uint32_t f_khz, uint32_t *bw_field, uint32_t *sat_field) {
  *bw_field = *sat_field = 0;
  if (bandwidth == 0 || f_khz == 0) return;
  const uint64_t f = f_khz;
  // Limiting the input first keeps the products below small. The limit is itself rounded up: at
  // 100000 kHz it is 51200000000, which yields 65536, so the result still needs its clamp to
  // 0xFFFF.
  const uint64_t max = ceil_div(2 * f * 0xFFFF, 256000) * 1000000;
  const uint64_t b = bandwidth < max ? bandwidth : max;
  // At 100000 kHz, 800000000 gives 800000000 * 256 / 200000000 = 1024.
  const uint64_t bwf = ceil_div(b * 256, f * 2000);
  *bw_field = static_cast<uint32_t>(bwf < 0xFFFF ? bwf : 0xFFFF);
  // The same input with a 1000 ns window gives 8000 * 1000 * 100000 / 40960000000, rounded up to
  // 20.
  const uint64_t sat = ceil_div(ceil_div(b, 100000) * window_ns * f, 40960000000ull);
  *sat_field = static_cast<uint32_t>(sat < 0x3FF ? sat : 0x3FF);
}

uint32_t icb_cfg_init(void) {
  // Only one start gets past this point. A failure after state becomes 1 is not retried: later
  // calls just report whether the state has reached 2.
  if (g.state != 0) return g.state == 2;
  DALSYSPropertyHandle h{};
  if (DALSYS_GetDALPropertyHandleStr(ICBARB_DEVICE_NAME, &h) != 0) return 0;
  if (zelt_pimutex_init(&g.lock) != 0) return 0;
  g.state = 1;
  uint32_t n = 0;
  if (!property(h, "icb_cfg_bus_count", &n)) return 0;
  g.bus_count = n;
  if (n && !property(h, "icb_cfg_bus_list", &g.buses)) return 0;
  // Later code uses bus entries without checking them, so a null entry, or a missing hal on any
  // type but 2, ends the start here.
  for (uint32_t i = 0; i < g.bus_count; i++)
    if (!g.buses[i] || (g.buses[i]->hal_type != 2 && !g.buses[i]->hal)) return 0;
  if (!property(h, "icb_cfg_master_count", &g.master_count) || !property(h, "icb_cfg_master_list", &g.masters) ||
      !property(h, "icb_cfg_slave_count", &g.slave_count) || !property(h, "icb_cfg_slave_list", &g.slaves) ||
      !property(h, "icb_cfg_clk_count", &g.clock_count) || !property(h, "icb_cfg_clock_node_list", &g.clocks))
    return 0;
  // This property is optional; without it the pointer stays null and that block is not mapped.
  icb_tcsr_info *tcsr = nullptr;
  (void)property(h, "icb_cfg_tcsr_info", &tcsr);
  if (!icb_cfg_map_blocks(tcsr, g.buses, g.bus_count, g.masters, g.master_count)) return 0;
  for (uint32_t i = 0; i < g.bus_count; i++) {
    icb_bus *b = g.buses[i];
    // A skipped bus also keeps the counts, version and layout it was supplied with.
    if (b->skip_mapping) continue;
    switch (b->hal_type) {
      case 0: hal_bimc_info(b->hal); break;
      case 1: hal_noc_init(b->hal); break;
      case 2: break;
      default: return 0;
    }
  }
  g.kvp = kvp_create(64);
  if (g.kvp) npa_resources_available(g.clocks, g.clock_count, axicfg_define, nullptr);
  // Returns 1 if the callback has already run. Otherwise the start is still pending, and a later
  // call returns 1 once it completes.
  return g.state == 2;
}

uint32_t icb_cfg_master_bandwidth(uint32_t mid, uint64_t total, uint64_t a, uint64_t b, uint64_t c, uint32_t next_active) {
  icb_master_cfg *mc = master(mid);
  if (!mc) return 1;
  // A locally programmed master uses total and a; b, c and next_active matter only for messages.
  if (!mc->rpm_managed) {
    master_program(mc, total, a);
    return 0;
  }
  zelt_pimutex_guard lk(&g.lock);
  send_values<uint64_t>(kBmas, mid, kKeyBw, a, b, c, next_active);
  return 0;
}

uint32_t icb_cfg_slave_bandwidth(uint32_t sid, uint64_t a, uint64_t b, uint64_t c, uint32_t next_active) {
  icb_slave_cfg *sc = slave(sid);
  // Unlike masters, a slave that is not rpm_managed is reported as 1, with nothing programmed.
  if (!sc || !sc->rpm_managed) return 1;
  send_values<uint64_t>(kBslv, sid, kKeyBw, a, b, c, next_active);
  return 0;
}

uint32_t icb_cfg_master_latency(uint32_t mid, uint32_t l_all, uint32_t l_01, uint32_t l_0) {
  icb_master_cfg *mc = master(mid);
  if (!mc || !mc->latency_wanted) return 1;
  send_values<uint32_t>(kBlat, mid, kKeyLtns, l_all, l_01, l_0, 0);
  return 0;
}

void icb_cfg_post_init(void) {
  if (g.state != 2) return;
  for (uint32_t i = 0; i < g.bus_count; i++) (void)axicfg_bus_clocks_on(g.buses[i]);
  for (uint32_t i = 0; i < g.master_count; i++) {
    icb_master_cfg *mc = g.masters[i];
    // Latency requests are cleared whether or not the master's bandwidth is rpm_managed.
    if (mc->latency_wanted) clear_requests(kBlat, mc->mid);
    if (!mc->rpm_managed) master_program(mc, 0, 0);
    else clear_requests(kBmas, mc->mid);
  }
  for (uint32_t i = 0; i < g.slave_count; i++) {
    icb_slave_cfg *sc = g.slaves[i];
    if (sc->rpm_managed) {
      clear_requests(kBslv, sc->sid);
    } else if (sc->arb && sc->bus && sc->bus->hal_type == 0 && sc->bus->hal) {
      // Taken per slave and released at the end of the branch; it cannot span the whole function,
      // as master_program takes the same lock.
      zelt_pimutex_guard lk(&g.lock);
      for (uint32_t p = 0; p < sc->port_count; p++) hal_bimc_slave_arb(sc->bus->hal, sc->ports[p], sc->arb[p]);
    }
  }
  for (uint32_t i = 0; i < g.bus_count; i++) (void)axicfg_bus_clocks_off(g.buses[i]);
  icb_cfg_wait_rpm(1);
}

// An unknown id returns null and leaves *width untouched. Width falls back from the port's own to
// its bus's and then to 1, so callers never get zero.
const icb_usage *icb_cfg_usage(uint32_t is_master, uint32_t id, uint32_t *width) {
  const icb_usage *own = nullptr, *bus = nullptr;
  uint32_t w = 0;
  if (is_master) {
    const icb_master_cfg *m = master(id);
    if (!m) return nullptr;
    own = &m->usage, bus = m->bus ? &m->bus->usage : nullptr, w = m->width ? m->width : (m->bus ? m->bus->width : 0);
  } else {
    const icb_slave_cfg *sc = slave(id);
    if (!sc) return nullptr;
    own = &sc->usage, bus = sc->bus ? &sc->bus->usage : nullptr, w = sc->width ? sc->width : (sc->bus ? sc->bus->width : 0);
  }
  *width = w ? w : 1;
  // Type 0 means the port has no usage of its own; the bus's is returned, or null if there is no
  // bus.
  return own->type != 0 ? own : bus;
}

void icb_cfg_wait_rpm(uint32_t wait) {
  if (wait && g.last_msg) rpm_barrier(g.last_msg);
  // The id is dropped even when wait is zero, so a later call will not wait for those messages.
  g.last_msg = 0;
}

}  // extern "C"
