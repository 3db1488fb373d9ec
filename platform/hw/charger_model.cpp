// The battery charger's register file (hw/charger.h). One record under one
// leaf lock.
#include "hw/charger.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "run/control.h"

namespace {

// A byte array of 256 registers, indexed by an 8-bit number so that no index can fall outside it,
// with the same lock taken for reads, writes, clearing and listing. The control command optionally
// sets one register, then prints the registers that are not zero.
struct Model {
  std::mutex lock;
  uint8_t regs[256] = {};
} g;

// Accepts hex with or without 0x, so "1F" and "0x1F" both give 31. Trailing characters or a value
// above max fail, as "100" does with max 0xFF, and out is then left unchanged.
bool parse_hex(const std::string &t, uint32_t max, uint32_t &out) {
  if (t.empty() || t.size() > 6) return false;
  char *end = nullptr;
  const unsigned long v = std::strtoul(t.c_str(), &end, 16);
  if (*end || v > max) return false;
  out = (uint32_t)v;
  return true;
}

}  // namespace

extern "C" {

uint8_t hw_charger_read(uint8_t reg) {
  std::lock_guard<std::mutex> l(g.lock);
  return g.regs[reg];
}

void hw_charger_write(uint8_t reg, uint8_t value) {
  std::lock_guard<std::mutex> l(g.lock);
  g.regs[reg] = value;
}

void hw_charger_power_on(void) {
  std::lock_guard<std::mutex> l(g.lock);
  for (uint8_t &r : g.regs) r = 0;
}

void hw_charger_register_control_commands(void) {
  control::register_command("charger", "the battery charger's registers: charger | charger set <reg> <hex>",
                            [](const std::vector<std::string> &a, std::string &err) {
                              uint32_t reg = 0, v = 0;
                              if (a.size() == 3 && a[0] == "set" && parse_hex(a[1], 0xFF, reg) && parse_hex(a[2], 0xFF, v)) {
                                // Takes and releases the lock before the listing below locks it
                                // again; holding it across this call would deadlock.
                                hw_charger_write((uint8_t)reg, (uint8_t)v);
                              } else if (!a.empty()) {
                                // A set with a bad number also ends here, with nothing written.
                                err = "usage: charger | charger set <reg> <hex>";
                                return std::string();
                              }
                              std::lock_guard<std::mutex> l(g.lock);
                              std::string rows;
                              char row[24];
                              for (uint32_t r = 0; r < 256; r++) {
                                if (!g.regs[r]) continue;
                                std::snprintf(row, sizeof row, "%s\"0x%02x\":\"0x%02x\"", rows.empty() ? "" : ",", r, g.regs[r]);
                                rows += row;
                              }
                              return "\"registers\":{" + rows + "}";
                            });
}

}  // extern "C"
