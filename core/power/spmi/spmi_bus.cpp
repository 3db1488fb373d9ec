// SPMI bus controller (SpmiBus.h).
//
// Invariants: the peripheral table of a bus holds, per peripheral number,
// the first channel serving it or kNone; each channel entry holds its
// slave (kFreeSlave when unused) and a link to the next channel serving
// the same peripheral on another slave, or kEnd | peripheral at the end.
// The maps are rebuilt from the arbiter's mapping registers at every
// SpmiBus_Init. The core takes no lock: the driver serialises commands
// with its bus mutex and registrations with its interrupt mutex; the bus
// interrupt only reads the registration lists, whose records are never
// freed while the core is initialised (cleared records are reused).
#include "SpmiBus.h"

#include <array>
#include <memory>
#include <vector>

#include "ULogFront.h"
#include "hw/hw.h"
#include "hw/spmi.h"
#include "rtos/rtos.h"
#include "spmi_internal.h"
#include "timetick.h"
#include "zelt_boot.h"

namespace {

constexpr uint16_t kNone = 0x200;
constexpr uint16_t kEnd = 0x200;
constexpr uint16_t kFreeSlave = 0x1F;
constexpr uint16_t kFreshEntry = 0x4000 | kFreeSlave;
constexpr uint32_t kMaxChunk = 8;
constexpr uint32_t kPollUs = 1;
constexpr uint32_t kMaxPolls = 400;
constexpr uint32_t kLogBytes = 2048;
constexpr uint32_t kDebugRing = 10;
constexpr uint32_t kErrorRing = 5;
constexpr uint32_t kRegsPerChannel = 16;  // handlers on one channel
constexpr uint32_t kOpWrite = 0, kOpRead = 1;

struct Registration {
  SpmiBus_IsrFn fn = nullptr;
  void *ctx = nullptr;
  uint32_t mask = 0;
  uint16_t id = 0;
};

struct Bus {
  const spmi_internal::BusConfig *cfg = nullptr;
  uintptr_t base = 0;
  std::array<uint16_t, 256> periph{};
  std::vector<uint16_t> chan;
  // Per channel, allocated on the first registration; records are reused,
  // never freed while initialised (the interrupt walks them unlocked).
  std::vector<std::unique_ptr<std::vector<Registration>>> isr;
};

struct ErrorRecord {
  SpmiBus_DebugRecord rec;
  uint32_t debug[3];
};

struct Core {
  bool init = false;
  // Set by "spmiclkstatus". The bus clocks are always on in this board's
  // clock model, so a failed command is never turned into 9 or 10.
  bool clock_checks = false;
  bool irq_support = false;
  uint32_t owner = 0;
  std::vector<Bus> buses;
  uint16_t next_token = 0;
  ULogHandle log = nullptr;
  std::array<SpmiBus_DebugRecord, kDebugRing> ring{};
  uint32_t ring_next = 0, ring_used = 0;
  std::array<ErrorRecord, kErrorRing> errors{};
  uint32_t error_next = 0;
  std::array<uint32_t, SPMI_BUS_RESULTS> results{};
};

Core g;
// The core belongs to one boot: the kernel forgot the bus interrupt's
// handler, the registrations were the last boot's clients' and the log
// lived in the boot's heap. Each boot sets it up afresh.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g = Core{}; });

uint32_t rd(const Bus &b, uint32_t off) { return hw_read32((uint32_t)(b.base + off)); }
void wr(const Bus &b, uint32_t off, uint32_t v) { hw_write32((uint32_t)(b.base + off), v); }

// A channel serves the execution environment whose number stands in the
// low three bits of its owner register.
bool bus_reg_field_equals(uintptr_t base, uint32_t value, uint32_t channel) {
  return (hw_read32((uint32_t)(base + HW_SPMI_CHNL_OWNER(channel))) & 7u) == value;
}

uint16_t slave_of(uint16_t e) { return e & 0x1F; }
uint16_t link_of(uint16_t e) { return (e >> 5) & 0x3FF; }
uint16_t entry(uint16_t slave, uint16_t link) { return (uint16_t)((link & 0x3FF) << 5 | (slave & 0x1F)); }

int add_channel(Bus &b, uint32_t c, uint16_t slave, uint8_t periph) {
  if (c >= b.cfg->channels) return SPMI_BUS_BAD_CHANNEL;
  if (b.cfg->has_reserved && c == b.cfg->reserved_channel) return SPMI_BUS_RESERVED_CHANNEL;
  if (b.periph[periph] == kNone) {
    b.periph[periph] = (uint16_t)c;
    b.chan[c] = entry(slave, kEnd | periph);
    return SPMI_BUS_SUCCESS;
  }
  uint16_t at = b.periph[periph];
  while (true) {
    if (slave_of(b.chan[at]) == slave) return SPMI_BUS_SUCCESS;  // already mapped
    if (link_of(b.chan[at]) & kEnd) break;
    at = link_of(b.chan[at]);
  }
  if (slave_of(b.chan[c]) != kFreeSlave) return SPMI_BUS_NO_RESOURCE;
  b.chan[at] = entry(slave_of(b.chan[at]), (uint16_t)c);
  b.chan[c] = entry(slave, kEnd | periph);
  return SPMI_BUS_SUCCESS;
}

int find_channel(const Bus &b, uint16_t slave, uint8_t periph, uint32_t *out) {
  uint16_t at = b.periph[periph];
  if (at == kNone) return SPMI_BUS_NO_CHANNEL;
  while (true) {
    if (slave_of(b.chan[at]) == slave) {
      *out = at;
      return SPMI_BUS_SUCCESS;
    }
    if (link_of(b.chan[at]) & kEnd) return SPMI_BUS_NO_CHANNEL;
    at = link_of(b.chan[at]);
  }
}

int build_map(Bus &b) {
  b.periph.fill(kNone);
  b.chan.assign(b.cfg->channels, kFreshEntry);
  for (uint32_t c = 0; c < b.cfg->channels; c++) {
    if (b.cfg->has_reserved && c == b.cfg->reserved_channel) continue;
    const uint32_t m = rd(b, HW_SPMI_CHNL_MAP(c));
    const uint16_t slave = (m >> 16) & 0xF;
    const uint8_t periph = (uint8_t)(m >> 8);
    if (!m) continue;  // an unused channel maps nothing
    const int rc = add_channel(b, c, slave, periph);
    if (rc != SPMI_BUS_SUCCESS) return rc;
  }
  return SPMI_BUS_SUCCESS;
}

void isr_entry(uintptr_t bus) { SpmiBus_Isr((uint8_t)bus); }

SpmiBus_DebugRecord &start_record(uint8_t op, uint8_t vsid, uint32_t addr, uint32_t len) {
  SpmiBus_DebugRecord &r = g.ring[g.ring_next];
  r = SpmiBus_DebugRecord{op, vsid, (uint16_t)addr, len, 1, 0, 1, timetick_get(), 0};
  g.ring_next = (g.ring_next + 1) % kDebugRing;
  if (g.ring_used < kDebugRing) g.ring_used++;
  return r;
}

int run_on_channel(const Bus &b, uint32_t c, uint32_t op, uint32_t priority, uint32_t addr, uint8_t *buf,
                   uint32_t len, uint32_t *count) {
  if (!buf || !len) return SPMI_BUS_BAD_BUFFER;
  if (op != kOpWrite && op != kOpRead) return SPMI_BUS_UNSUPPORTED;
  if (count) *count = 0;
  const uint32_t block = op == kOpWrite ? HW_SPMI_WR_BLOCK(g.owner, c) : HW_SPMI_RD_BLOCK(g.owner, c);
  uint32_t done = 0;
  while (done < len) {
    if (!(rd(b, block + HW_SPMI_STATUS) & HW_SPMI_STATUS_DONE)) return SPMI_BUS_CHANNEL_BUSY;
    const uint32_t chunk = len - done < kMaxChunk ? len - done : kMaxChunk;
    if (op == kOpWrite) {
      uint32_t w[2] = {0, 0};
      for (uint32_t i = 0; i < chunk; i++) w[i / 4] |= (uint32_t)buf[done + i] << (8 * (i % 4));
      wr(b, block + HW_SPMI_WDATA0, w[0]);
      if (chunk > 4) wr(b, block + HW_SPMI_WDATA1, w[1]);
    }
    const uint32_t offset = ((addr & 0xFF) + done) & 0xFF;
    uint32_t cmd = op << 27 | offset << 4 | (chunk - 1);
    if (op == kOpWrite && priority) cmd |= 1u << 26;
    wr(b, block + HW_SPMI_CMD, cmd);
    uint32_t status = 0, polls = 0;
    while (true) {
      status = rd(b, block + HW_SPMI_STATUS);
      if (status & HW_SPMI_STATUS_DROPPED) return SPMI_BUS_DROPPED;
      if (status & HW_SPMI_STATUS_DONE) break;
      if (++polls >= kMaxPolls) return (rd(b, HW_SPMI_DEBUG0) & 1u) ? SPMI_BUS_BUS_ERROR : SPMI_BUS_TIMEOUT;
      busywait_us(kPollUs);
    }
    if (status & HW_SPMI_STATUS_FAILURE) return SPMI_BUS_FAILURE;
    if (status & HW_SPMI_STATUS_DENIED) return SPMI_BUS_DENIED;
    if (op == kOpRead) {
      spmi_internal::spmi_read_rdata(b.base, c, g.owner, buf + done, chunk);
    }
    done += chunk;
    if (count) *count = done;
  }
  return SPMI_BUS_SUCCESS;
}

int execute(uint32_t op, uint32_t priority, uint8_t vsid, uint32_t addr, uint8_t *buf, uint32_t len,
            uint32_t *count) {
  if (!g.init) return SPMI_BUS_NOT_INIT;
  const uint8_t bus = vsid >> 4, slave = vsid & 0xF;
  if (bus >= g.buses.size()) return SPMI_BUS_BAD_BUS;
  const Bus &b = g.buses[bus];
  SpmiBus_DebugRecord &rec = start_record((uint8_t)op, vsid, addr, len);
  uint32_t c = 0;
  // Only reads and writes exist on this arbiter: other commands end with
  // 3 whatever their address.
  int rc = op == kOpWrite || op == kOpRead ? find_channel(b, slave, (uint8_t)(addr >> 8), &c) : SPMI_BUS_UNSUPPORTED;
  if (rc == SPMI_BUS_SUCCESS) rc = run_on_channel(b, c, op, priority, addr, buf, len, count);
  rec.state = 2;
  rec.result = (uint8_t)rc;
  rec.duration = timetick_get() - rec.start;
  if ((uint32_t)rc < SPMI_BUS_RESULTS) g.results[rc]++;
  if (rc != SPMI_BUS_SUCCESS) {
    ErrorRecord &e = g.errors[g.error_next];
    g.error_next = (g.error_next + 1) % kErrorRing;
    e.rec = rec;
    e.debug[0] = rd(b, HW_SPMI_DEBUG0);
    e.debug[1] = rd(b, HW_SPMI_DEBUG1);
    e.debug[2] = rd(b, HW_SPMI_DEBUG2);
    ULogFront_RealTimePrintf(g.log, 6, "SPMI Warn: cmd: %d / vsid: 0x%02x / addr: 0x%04x / len: %d / rslt: %d / tries: %d",
                             op, vsid, addr, len, rc, 1);
    if (rc == SPMI_BUS_TIMEOUT) ULogFront_RealTimePrintf(g.log, 0, "SPMI Fatal: Timeout while executing SPMI transaction");
    if (rc == SPMI_BUS_CHANNEL_BUSY) ULogFront_RealTimePrintf(g.log, 0, "SPMI Fatal: SPMI bus busy");
  }
  return rc;
}

int set_channel_irq(const Bus &b, uint32_t owner, uint32_t c, bool on) {
  if (c >= b.cfg->channels) return SPMI_BUS_BAD_CHANNEL;
  if (!bus_reg_field_equals(b.base, owner, c)) return SPMI_BUS_NOT_OWNED;
  const uint32_t v = rd(b, HW_SPMI_IRQ_ENABLE(c));
  wr(b, HW_SPMI_IRQ_ENABLE(c), on ? (v | 1u) : (v & ~1u));
  return SPMI_BUS_SUCCESS;
}

}  // namespace

extern "C" {

int SpmiBus_Init(void) {
  if (g.init) {
    for (Bus &b : g.buses) build_map(b);
    return SPMI_BUS_SUCCESS;
  }
  if (!g.log) ULogFront_RealTimeInit(&g.log, "Spmi Log", kLogBytes, ULOG_MEM_HEAP, ULOG_LOCK_OS);
  const spmi_internal::Config *cfg = spmi_internal::config();
  if (!cfg || !cfg->buses || !cfg->bus_count) {
    ULogFront_RealTimePrintf(g.log, 0, "SPMI Error: Unable to get SPMI property handle");
    return SPMI_BUS_NO_CONFIG;
  }
  g.owner = cfg->owner;
  g.buses.clear();
  g.buses.resize(cfg->bus_count);
  for (uint32_t i = 0; i < cfg->bus_count; i++) {
    Bus &b = g.buses[i];
    b.cfg = &cfg->buses[i];
    b.base = b.cfg->base;
    if (!b.base) return SPMI_BUS_NO_CONFIG;
    const int rc = build_map(b);
    if (rc != SPMI_BUS_SUCCESS) return rc;
    b.isr.clear();
    b.isr.resize(b.cfg->channels);
  }
  g.irq_support = false;
  for (uint32_t i = 0; i < cfg->bus_count; i++) {
    rtos_isr_install(cfg->buses[i].irq, isr_entry, i);
    hw_intc_enable(cfg->buses[i].irq, 1);
    g.irq_support = true;
  }
  g.init = true;
  return SPMI_BUS_SUCCESS;
}

int SpmiBus_DeInit(void) {
  for (Bus &b : g.buses)
    for (auto &list : b.isr) list.reset();
  g.init = false;
  return SPMI_BUS_SUCCESS;
}

int SpmiBus_ReadLong(uint8_t vsid, uint32_t priority, uint32_t addr, uint8_t *buf, uint32_t len, uint32_t *read) {
  return execute(kOpRead, priority, vsid, addr, buf, len, read);
}

int SpmiBus_WriteLong(uint8_t vsid, uint32_t priority, uint32_t addr, const uint8_t *buf, uint32_t len) {
  // Writes only read the buffer; the executor shares one signature.
  return execute(kOpWrite, priority, vsid, addr, const_cast<uint8_t *>(buf), len, nullptr);
}

int SpmiBus_ReadModifyWriteLongByte(uint8_t vsid, uint32_t priority, uint32_t addr, uint32_t value, uint32_t mask,
                                    uint8_t *out) {
  uint8_t b = 0;
  uint32_t n = 0;
  int rc = SpmiBus_ReadLong(vsid, priority, addr, &b, 1, &n);
  if (rc != SPMI_BUS_SUCCESS) return rc;
  b = (uint8_t)((value & mask) | (b & ~mask));
  rc = SpmiBus_WriteLong(vsid, priority, addr, &b, 1);
  if (rc == SPMI_BUS_SUCCESS && out) *out = b;
  return rc;
}

int SpmiBus_Command(uint8_t vsid, uint32_t priority, uint32_t command) {
  const uint32_t op = command <= 3 ? command + 3 : 3;
  uint8_t dummy = 0;
  return execute(op, priority, vsid, 0, &dummy, 1, nullptr);
}

int SpmiBus_FindChannel(uint8_t vsid, uint8_t periph, uint32_t *channel) {
  if (!g.init) return SPMI_BUS_NOT_INIT;
  if ((vsid >> 4) >= g.buses.size()) return SPMI_BUS_BAD_BUS;
  return find_channel(g.buses[vsid >> 4], vsid & 0xF, periph, channel);
}

uintptr_t SpmiBus_Base(uint8_t bus) { return g.init && bus < g.buses.size() ? g.buses[bus].base : 0; }

uint32_t SpmiBus_Owner(void) { return g.owner; }

int SpmiBus_SetChannelInterrupt(uint8_t bus, uint32_t owner, uint32_t channel, int on) {
  if (!g.init) return SPMI_BUS_NOT_INIT;
  if (bus >= g.buses.size()) return SPMI_BUS_BAD_BUS;
  return set_channel_irq(g.buses[bus], owner, channel, on != 0);
}

int SpmiBus_SetFetch(uint8_t bus, uint32_t channel, int on) {
  if (!g.init) return SPMI_BUS_NOT_INIT;
  if (bus >= g.buses.size()) return SPMI_BUS_BAD_BUS;
  const Bus &b = g.buses[bus];
  if (channel >= b.cfg->channels) return SPMI_BUS_BAD_CHANNEL;
  const uint32_t owner = rd(b, HW_SPMI_CHNL_OWNER(channel)) & 7u;
  const uint32_t cfg = HW_SPMI_WR_BLOCK(owner, channel) + HW_SPMI_CONFIG;
  const uint32_t v = rd(b, cfg);
  wr(b, cfg, on ? (v | 1u) : (v & ~1u));
  return SPMI_BUS_SUCCESS;
}

int SpmiBus_RegisterIsr(uint8_t vsid, uint8_t periph, uint32_t mask, SpmiBus_IsrFn fn, void *ctx, SpmiBus_Token *out) {
  if (!g.init) return SPMI_BUS_NOT_INIT;
  if (!g.irq_support) return SPMI_BUS_NO_RESOURCE;
  if (!mask || !fn || !out) return SPMI_BUS_NULL_ARG;
  const uint8_t bus = vsid >> 4;
  if (bus >= g.buses.size()) return SPMI_BUS_BAD_BUS;
  Bus &b = g.buses[bus];
  uint32_t c = 0;
  if (find_channel(b, vsid & 0xF, periph, &c) != SPMI_BUS_SUCCESS) return SPMI_BUS_NO_CHANNEL;
  if (c >= b.cfg->channels) {
    ULogFront_RealTimePrintf(g.log, 3, "SPMI Warn: Couldn't get channel to set ISR. vSlaveId: %d, periph %d, channel %d",
                             vsid, periph, c);
    return SPMI_BUS_NO_CHANNEL;
  }
  if (!b.isr[c]) {
    b.isr[c] = std::make_unique<std::vector<Registration>>();
    b.isr[c]->reserve(kRegsPerChannel);
  }
  std::vector<Registration> &list = *b.isr[c];
  Registration *slot = nullptr;
  for (Registration &r : list)
    if (!r.fn) slot = &r;
  if (!slot) {
    // Growing the list would move records the interrupt may be reading:
    // its room is reserved once.
    if (list.capacity() == list.size()) return SPMI_BUS_NO_RESOURCE;
    list.emplace_back();
    slot = &list.back();
  }
  const uint16_t id = ++g.next_token;
  slot->ctx = ctx;
  slot->mask = mask;
  slot->id = id;
  slot->fn = fn;
  *out = SpmiBus_Token{bus, (uint16_t)c, id};
  return set_channel_irq(b, g.owner, c, true);
}

int SpmiBus_UnregisterIsr(const SpmiBus_Token *token, uint32_t mask) {
  if (!g.init) return SPMI_BUS_NOT_INIT;
  if (!g.irq_support) return SPMI_BUS_NO_RESOURCE;
  if (!token || !mask) return SPMI_BUS_NULL_ARG;
  if (token->bus >= g.buses.size()) {
    ULogFront_RealTimePrintf(g.log, 1, "SPMI Error: Invalid busId: %d", token->bus);
    return SPMI_BUS_BAD_BUS;
  }
  Bus &b = g.buses[token->bus];
  if (token->channel >= b.cfg->channels) {
    ULogFront_RealTimePrintf(g.log, 1, "SPMI Error: Invalid channel: %d", token->channel);
    return SPMI_BUS_NO_CHANNEL;
  }
  bool matched = false, live = false;
  if (b.isr[token->channel]) {
    for (Registration &r : *b.isr[token->channel]) {
      if (r.fn && r.id == token->id) {
        matched = true;
        r.mask &= ~mask;
        if (!r.mask) {
          r.fn = nullptr;
          r.ctx = nullptr;
          r.id = 0;
        }
      }
      if (r.fn) live = true;
    }
  }
  if (!live) set_channel_irq(b, g.owner, token->channel, false);
  return matched || live ? SPMI_BUS_SUCCESS : SPMI_BUS_NO_TOKEN;
}

void SpmiBus_Isr(uint8_t bus) {
  if (!g.init || bus >= g.buses.size()) return;
  const Bus &b = g.buses[bus];
  const uint32_t words = (b.cfg->channels + 31) / 32;
  for (uint32_t w = 0; w < words; w++) {
    uint32_t pending = rd(b, HW_SPMI_PENDING(g.owner, w));
    while (pending) {
      const uint32_t bit = (uint32_t)__builtin_ctz(pending);
      pending &= pending - 1;
      const uint32_t c = w * 32 + bit;
      if (c >= b.cfg->channels) {
        ULogFront_RealTimePrintf(g.log, 1, "SPMI Error: ISR - Invalid channel: %d", c);
        return;
      }
      const uint32_t status = rd(b, HW_SPMI_IRQ_STATUS(c)) & 0xFFu;
      wr(b, HW_SPMI_IRQ_CLEAR(c), status);
      if (!b.isr[c]) continue;
      for (const Registration &r : *b.isr[c])
        if (r.fn && (r.mask & status)) r.fn(r.ctx, r.mask & status);
    }
  }
}

void spmiclkstatus(void) { g.clock_checks = true; }

uint32_t SpmiBus_DebugRecords(SpmiBus_DebugRecord *out, uint32_t max) {
  const uint32_t n = g.ring_used < max ? g.ring_used : max;
  for (uint32_t i = 0; i < n; i++) out[i] = g.ring[(g.ring_next + kDebugRing - n + i) % kDebugRing];
  return n;
}

uint32_t SpmiBus_ResultCount(uint32_t result) { return result < SPMI_BUS_RESULTS ? g.results[result] : 0; }

}  // extern "C"

namespace spmi_internal {

// The bytes of a finished read on a channel of `owner`: the first four from
// the channel's first read-data register, the rest (at most four) from the
// second, lowest byte first.
void spmi_read_rdata(uintptr_t base, uint32_t channel, uint32_t owner, uint8_t *dest, uint32_t count) {
  const uintptr_t block = base + HW_SPMI_RD_BLOCK(owner, channel);
  if (count > 8) count = 8;
  const uint32_t w0 = hw_read32((uint32_t)(block + HW_SPMI_RDATA0));
  for (uint32_t i = 0; i < count && i < 4; i++) dest[i] = (uint8_t)(w0 >> (8 * i));
  if (count <= 4) return;
  const uint32_t w1 = hw_read32((uint32_t)(block + HW_SPMI_RDATA1));
  for (uint32_t i = 4; i < count; i++) dest[i] = (uint8_t)(w1 >> (8 * (i - 4)));
}

}  // namespace spmi_internal
