// The SPMI arbiter (hw/spmi.h): the channel map, the owner table, the
// command, status and data words of each channel, the peripheral
// interrupts, and a ring of the transactions it carried.
//
// One record under one leaf lock. Three kinds of caller: the firmware
// through the register window, the slave models (registration and their
// peripheral interrupts, which may come from inside a slave call and are
// then only latched, the line raised after the lock is let go), and the
// control socket ("spmi log"). A command is carried out when its word is
// written: the bus is far faster than the firmware's 1 us status poll, so
// the status shows done on the first read.
#include "hw/spmi.h"

#include <array>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "hw/hw.h"
#include "run/control.h"

namespace {

constexpr uint32_t kLogRows = 512;  // the last transactions kept for "spmi log"
constexpr uint32_t kBlockBytes = 0x20;
constexpr uint32_t kMaxChunk = 8;

// Set while this thread runs a slave's register call under the lock: an
// interrupt the slave raises then is only latched.
thread_local bool t_in_slave = false;

struct Row {
  bool write;
  uint8_t sid;
  uint16_t addr;
  uint8_t len;
  uint8_t bytes[kMaxChunk];
};

struct Channel {
  bool mapped = false;
  uint8_t sid = 0;
  uint8_t periph = 0;
  uint32_t config = 0;
  uint32_t status = HW_SPMI_STATUS_DONE;
  uint32_t wdata[2] = {0, 0};
  uint32_t rdata[2] = {0, 0};
  bool irq_enabled = false;
  uint8_t irq_status = 0;
};

struct Model {
  std::mutex lock;
  std::array<hw_spmi_slave_ops, HW_SPMI_MAX_SLAVES> slaves{};
  std::array<bool, HW_SPMI_MAX_SLAVES> has{};
  std::array<Channel, HW_SPMI_CHANNELS> ch{};
  uint32_t fail_bits = 0;
  uint32_t fail_count = 0;
  bool fail_reads_only = false;
  bool raise_after = false;
  std::vector<Row> log;  // ring of kLogRows
  uint32_t log_next = 0;
};

Model &m() {
  static Model *x = new Model;  // device models live for the process
  return *x;
}

void log_locked(Model &s, const Row &r) {
  if (s.log.size() < kLogRows) {
    s.log.push_back(r);
  } else {
    s.log[s.log_next] = r;
  }
  s.log_next = (s.log_next + 1) % kLogRows;
}

int channel_of_locked(Model &s, uint8_t sid, uint8_t periph) {
  for (uint32_t c = 0; c < HW_SPMI_CHANNELS; c++)
    if (s.ch[c].mapped && s.ch[c].sid == sid && s.ch[c].periph == periph) return (int)c;
  return -1;
}

// Latches bits on a channel; true when the line should be raised.
bool latch_locked(Model &s, int c, uint8_t bits) {
  if (c < 0 || !bits) return false;
  Channel &k = s.ch[c];
  k.irq_status |= bits;
  return k.irq_enabled;
}

void run_command_locked(Model &s, Channel &k, uint32_t cmd) {
  const uint32_t opcode = cmd >> 27;
  const uint32_t len = (cmd & 7u) + 1;
  const uint16_t addr = (uint16_t)(k.periph << 8 | ((cmd >> 4) & 0xFFu));
  if (s.fail_count && (!s.fail_reads_only || opcode == 1)) {
    s.fail_count--;
    k.status = s.fail_bits;
    return;
  }
  if (opcode > 1 || !s.has[k.sid]) {
    k.status = HW_SPMI_STATUS_DONE | HW_SPMI_STATUS_FAILURE;
    return;
  }
  const hw_spmi_slave_ops &ops = s.slaves[k.sid];
  Row r{opcode == 0, k.sid, addr, (uint8_t)len, {}};
  t_in_slave = true;
  if (opcode == 0) {
    for (uint32_t i = 0; i < len; i++) {
      r.bytes[i] = (uint8_t)(k.wdata[i / 4] >> (8 * (i % 4)));
      ops.write(ops.ctx, (uint16_t)(k.periph << 8 | ((addr + i) & 0xFFu)), r.bytes[i]);
    }
  } else {
    k.rdata[0] = k.rdata[1] = 0;
    for (uint32_t i = 0; i < len; i++) {
      r.bytes[i] = ops.read(ops.ctx, (uint16_t)(k.periph << 8 | ((addr + i) & 0xFFu)));
      k.rdata[i / 4] |= (uint32_t)r.bytes[i] << (8 * (i % 4));
    }
  }
  t_in_slave = false;
  k.status = HW_SPMI_STATUS_DONE;
  log_locked(s, r);
}

uint32_t reg_read(void *, uint32_t off) {
  Model &s = m();
  std::lock_guard<std::mutex> l(s.lock);
  if (off >= HW_SPMI_CHNL_MAP(0) && off < HW_SPMI_CHNL_MAP(HW_SPMI_CHANNELS)) {
    const Channel &k = s.ch[(off - HW_SPMI_CHNL_MAP(0)) / 4];
    return k.mapped ? (uint32_t)k.sid << 16 | (uint32_t)k.periph << 8 : 0;
  }
  if (off >= HW_SPMI_CHNL_OWNER(0) && off < HW_SPMI_CHNL_OWNER(HW_SPMI_CHANNELS)) return HW_SPMI_APPS_OWNER;
  if (off == HW_SPMI_DEBUG0 || off == HW_SPMI_DEBUG1 || off == HW_SPMI_DEBUG2) return 0;
  for (uint32_t side : {HW_SPMI_WR_BLOCK(HW_SPMI_APPS_OWNER, 0), HW_SPMI_RD_BLOCK(HW_SPMI_APPS_OWNER, 0)}) {
    if (off < side || off >= side + HW_SPMI_CHANNELS * 0x8000u) continue;
    const uint32_t rel = off - side;
    if (rel % 0x8000u >= kBlockBytes) return 0;
    const Channel &k = s.ch[rel / 0x8000u];
    switch (rel % 0x8000u) {
      case HW_SPMI_CONFIG: return k.config;
      case HW_SPMI_STATUS: return k.status;
      case HW_SPMI_WDATA0: return k.wdata[0];
      case HW_SPMI_WDATA1: return k.wdata[1];
      case HW_SPMI_RDATA0: return k.rdata[0];
      case HW_SPMI_RDATA1: return k.rdata[1];
      default: return 0;
    }
  }
  if (off >= HW_SPMI_IRQ_ENABLE(0) && off < HW_SPMI_IRQ_ENABLE(HW_SPMI_CHANNELS)) {
    const Channel &k = s.ch[(off - HW_SPMI_IRQ_ENABLE(0)) / 0x1000u];
    switch ((off - HW_SPMI_IRQ_ENABLE(0)) % 0x1000u) {
      case 0: return k.irq_enabled ? 1u : 0u;
      case 4: return k.irq_status;
      default: return 0;
    }
  }
  if (off >= HW_SPMI_PENDING(HW_SPMI_APPS_OWNER, 0) && off < HW_SPMI_PENDING(HW_SPMI_APPS_OWNER, HW_SPMI_CHANNELS / 32)) {
    const uint32_t w = (off - HW_SPMI_PENDING(HW_SPMI_APPS_OWNER, 0)) / 4;
    uint32_t bits = 0;
    for (uint32_t b = 0; b < 32; b++) {
      const Channel &k = s.ch[w * 32 + b];
      if (k.irq_enabled && k.irq_status) bits |= 1u << b;
    }
    return bits;
  }
  return 0;
}

void reg_write(void *, uint32_t off, uint32_t v) {
  Model &s = m();
  bool raise = false;
  {
    std::lock_guard<std::mutex> l(s.lock);
    const uint32_t wr = HW_SPMI_WR_BLOCK(HW_SPMI_APPS_OWNER, 0), rd = HW_SPMI_RD_BLOCK(HW_SPMI_APPS_OWNER, 0);
    const uint32_t span = HW_SPMI_CHANNELS * 0x8000u;
    if ((off >= wr && off < wr + span) || (off >= rd && off < rd + span)) {
      const uint32_t rel = off - (off >= rd ? rd : wr);
      Channel &k = s.ch[rel / 0x8000u];
      switch (rel % 0x8000u) {
        case HW_SPMI_CMD:
          if (k.mapped) run_command_locked(s, k, v);
          break;
        case HW_SPMI_CONFIG: k.config = v & 1u; break;
        case HW_SPMI_WDATA0: k.wdata[0] = v; break;
        case HW_SPMI_WDATA1: k.wdata[1] = v; break;
        default: break;
      }
    } else if (off >= HW_SPMI_IRQ_ENABLE(0) && off < HW_SPMI_IRQ_ENABLE(HW_SPMI_CHANNELS)) {
      Channel &k = s.ch[(off - HW_SPMI_IRQ_ENABLE(0)) / 0x1000u];
      switch ((off - HW_SPMI_IRQ_ENABLE(0)) % 0x1000u) {
        case 0:
          k.irq_enabled = (v & 1u) != 0;
          raise = k.irq_enabled && k.irq_status;
          break;
        case 8: k.irq_status &= (uint8_t)~v; break;
        default: break;
      }
    }
    raise = raise || s.raise_after;
    s.raise_after = false;
  }
  if (raise) hw_intc_raise(HW_SPMI_IRQ);
}

void power_on() {
  Model &s = m();
  {
    std::lock_guard<std::mutex> l(s.lock);
    s.log.clear();
    s.log_next = 0;
    s.fail_bits = s.fail_count = 0;
  }
  hw_spmi_map_channels();
}

std::string hex(const uint8_t *b, uint32_t n) {
  std::string out;
  char t[3];
  for (uint32_t i = 0; i < n; i++) {
    std::snprintf(t, sizeof t, "%02x", b[i]);
    out += t;
  }
  return out;
}

std::string log_command(const std::vector<std::string> &a, std::string &err) {
  if (a.size() != 1 || a[0] != "log") {
    err = "usage: spmi log";
    return std::string();
  }
  Model &s = m();
  std::lock_guard<std::mutex> l(s.lock);
  std::string rows;
  const uint32_t n = (uint32_t)s.log.size();
  const uint32_t first = n < kLogRows ? 0 : s.log_next;
  for (uint32_t i = 0; i < n; i++) {
    const Row &r = s.log[(first + i) % kLogRows];
    char head[64];
    std::snprintf(head, sizeof head, "{\"op\":\"%s\",\"slave\":%u,\"addr\":\"0x%04x\",\"bytes\":\"", r.write ? "write" : "read",
                  r.sid, r.addr);
    if (!rows.empty()) rows += ",";
    rows += head + hex(r.bytes, r.len) + "\"}";
  }
  return "\"log\":[" + rows + "]";
}

}  // namespace

extern "C" {

void hw_spmi_install(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    hw_mmio_add(HW_SPMI_BASE, HW_SPMI_WINDOW_BYTES, reg_read, reg_write, nullptr);
    hw_power_on_hook_add(power_on);
    control::register_command("spmi", "the SPMI arbiter: spmi log", log_command);
  });
}

int hw_spmi_slave_add(uint8_t sid, const hw_spmi_slave_ops *ops) {
  if (sid >= HW_SPMI_MAX_SLAVES || !ops || !ops->present || !ops->read || !ops->write) return -1;
  Model &s = m();
  std::lock_guard<std::mutex> l(s.lock);
  s.slaves[sid] = *ops;
  s.has[sid] = true;
  return 0;
}

void hw_spmi_map_channels(void) {
  Model &s = m();
  std::lock_guard<std::mutex> l(s.lock);
  s.ch.fill(Channel{});
  uint32_t c = 0;
  for (uint32_t sid = 0; sid < HW_SPMI_MAX_SLAVES; sid++) {
    if (!s.has[sid]) continue;
    for (uint32_t p = 0; p < 256 && c < HW_SPMI_CHANNELS; p++) {
      if (!s.slaves[sid].present(s.slaves[sid].ctx, (uint8_t)p)) continue;
      s.ch[c].mapped = true;
      s.ch[c].sid = (uint8_t)sid;
      s.ch[c].periph = (uint8_t)p;
      c++;
    }
  }
}

void hw_spmi_peripheral_irq(uint8_t sid, uint8_t peripheral, uint8_t bits) {
  Model &s = m();
  std::unique_lock<std::mutex> l(s.lock, std::defer_lock);
  // A slave raising its interrupt from inside one of its register calls
  // already runs under the lock (the same thread); its line goes up when
  // the register write returns.
  const bool nested = t_in_slave;
  if (!nested) l.lock();
  const bool raise = latch_locked(s, channel_of_locked(s, sid, peripheral), bits);
  if (nested) {
    s.raise_after = s.raise_after || raise;
    return;
  }
  l.unlock();
  if (raise) hw_intc_raise(HW_SPMI_IRQ);
}

void hw_spmi_fail_next(uint32_t status_bits, uint32_t commands) {
  Model &s = m();
  std::lock_guard<std::mutex> l(s.lock);
  s.fail_bits = status_bits;
  s.fail_count = commands;
  s.fail_reads_only = false;
  if (!commands)
    for (Channel &k : s.ch) k.status = HW_SPMI_STATUS_DONE;  // a stuck channel finishes
}

void hw_spmi_fail_next_reads(uint32_t status_bits, uint32_t commands) {
  hw_spmi_fail_next(status_bits, commands);
  Model &s = m();
  std::lock_guard<std::mutex> l(s.lock);
  s.fail_reads_only = true;
}

}  // extern "C"
