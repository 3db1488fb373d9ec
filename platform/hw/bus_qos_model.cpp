// The buses' QoS register files (hw/bus_qos.h): words kept per block, the
// memory bus's identification words fixed, every write logged.
#include "hw/bus_qos.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>

#include "hw/hw.h"
#include "hw_internal.h"
#include "run/control.h"

namespace {

// Two register windows share one pair of access functions, and the context pointer given at
// install carries the block number that picks the map. Writes store the word and log it under one
// lock, reads return the stored word or 0, and power-on empties both maps and the log. The control
// command prints a copy of the log.
constexpr uint32_t kBimcInfo = 0x1020;

struct Model {
  std::mutex lock;
  std::unordered_map<uint32_t, uint32_t> regs[2];
  hw_internal::WriteLog<hw_bus_qos_write, HW_BUS_QOS_LOG> log;
};
Model g;

uint32_t qos_read(void *ctx, uint32_t off) {
  const auto block = (uint32_t)reinterpret_cast<uintptr_t>(ctx);
  // The identification words are answered ahead of the map, so a write to their offsets is stored
  // and logged but never changes what is read.
  if (block == HW_BUS_QOS_BIMC && off == 0) return HW_BIMC_VERSION;
  if (block == HW_BUS_QOS_BIMC && off == kBimcInfo) return HW_BIMC_SLAVES << 8 | HW_BIMC_MASTERS;
  std::lock_guard<std::mutex> l(g.lock);
  // A lookup with find keeps reads from adding entries; an offset not written since power-on reads
  // 0.
  auto it = g.regs[block].find(off);
  return it == g.regs[block].end() ? 0 : it->second;
}

void qos_write(void *ctx, uint32_t off, uint32_t v) {
  const auto block = (uint32_t)reinterpret_cast<uintptr_t>(ctx);
  std::lock_guard<std::mutex> l(g.lock);
  g.regs[block][off] = v;
  // Logged under the same lock as the store, so the log order is the order in which the values
  // landed.
  g.log.push(hw_bus_qos_write{block, off, v});
}

void power_on() {
  std::lock_guard<std::mutex> l(g.lock);
  for (auto &r : g.regs) r.clear();
  g.log.clear();
}

std::string qos_command(const std::vector<std::string> &args, std::string &error) {
  if (args.size() != 1 || args[0] != "qos") {
    error = "usage: bus qos";
    return "";
  }
  hw_bus_qos_write w[HW_BUS_QOS_LOG];
  // This call takes the lock itself, so the command must not hold it here.
  const uint32_t n = hw_bus_qos_writes(w, HW_BUS_QOS_LOG);
  std::string list;
  for (uint32_t i = 0; i < n; i++) {
    char row[96];
    std::snprintf(row, sizeof row, "%s{\"bus\":\"%s\",\"offset\":%u,\"value\":%u}", i ? "," : "",
                  w[i].block == HW_BUS_QOS_BIMC ? "BIMC" : "PC_NOC", w[i].offset, w[i].value);
    list += row;
  }
  return "\"writes\":[" + list + "]";
}

}  // namespace

extern "C" {

// The board's power-off: the QoS registers back at their power-on state.
void hw_bus_qos_power_off(void) { power_on(); }

void hw_bus_qos_install(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    hw_mmio_add(HW_BIMC_BASE, HW_BIMC_SIZE, qos_read, qos_write, reinterpret_cast<void *>(uintptr_t{HW_BUS_QOS_BIMC}));
    hw_mmio_add(HW_PCNOC_BASE, HW_PCNOC_SIZE, qos_read, qos_write,
                reinterpret_cast<void *>(uintptr_t{HW_BUS_QOS_PCNOC}));
    hw_power_on_hook_add(power_on);
  });
}

uint32_t hw_bus_qos_writes(hw_bus_qos_write *out, uint32_t max) {
  std::lock_guard<std::mutex> l(g.lock);
  return g.log.copy(out, max);
}

void hw_bus_qos_register_control_commands(void) {
  control::register_command("bus", "bus QoS register files: bus qos", qos_command);
}

}  // extern "C"
