// The bus configuration the controller core reads at initialisation.
#pragma once

#include <stdint.h>

namespace spmi_internal {

struct BusConfig {
  uintptr_t base;      // the arbiter's register base
  uint32_t channels;   // channels of the arbiter
  uint32_t irq;        // the bus interrupt line
  bool has_reserved;   // reserved_channel is kept out of the map
  uint32_t reserved_channel;
};

struct Config {
  uint32_t owner;  // the execution environment whose channel blocks are ours
  const BusConfig *buses;
  uint32_t bus_count;
};

// The configuration of this chip (spmi_config.cpp); tests may replace it.
const Config *config();
void set_config(const Config *cfg);

// Copies the `count` (at most 8) bytes of a finished read out of the
// channel's two read-data registers (spmi_bus.cpp).
void spmi_read_rdata(uintptr_t base, uint32_t channel, uint32_t owner, uint8_t *dest, uint32_t count);

}  // namespace spmi_internal
