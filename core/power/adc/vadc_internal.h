// The voltage ADC driver's tables (vadc_tables.cpp) as the driver reads
// them: the channels, the averaged channels and the thermistor tables.
// Everything here is constant data.
#ifndef VADC_INTERNAL_H
#define VADC_INTERNAL_H

#include <cstdint>
#include <span>

namespace vadc {

constexpr int64_t kFullScale = 28900;
constexpr int64_t kRefUv = 1875000;

// How a channel's microvolts become its physical value.
enum class Scale : uint8_t {
  kMillivolts = 0,
  kDieTemp = 1,     // milli-degrees C: uV / 2 - 273150
  kDieTempAlt = 2,  // milli-degrees C: 377500 - uV / 4
  kTableMv = 3,     // the table on millivolts
  kThermistor = 4,  // the table on the thermistor's resistance
  kResistance = 5,  // ohms under the pull-up
};

struct MapPoint {
  int32_t x, y;
};

struct Channel {
  const char *name;
  uint8_t amux;
  uint8_t settle;
  uint8_t avg;
  uint8_t decimation;
  uint8_t cal;
  uint32_t divisor, multiplier;
  Scale scale;
  uint32_t pull_up_ohm;
  std::span<const MapPoint> table;
};

// An averaged channel: three range channels of one sensor, chosen by the
// medium channel's reading, with blending at the range edges.
struct Averaged {
  const char *name;
  const char *low, *med, *high;
  int32_t low_limit, med_lower, med_upper, high_limit;
};

// A PMIC GPIO that carries analog channels: configured as a static analog
// input at start when one of its AMUX numbers is a channel's.
struct StaticGpio {
  std::span<const uint8_t> amux;
  uint32_t gpio;
};

extern const std::span<const Channel> kChannels;
extern const std::span<const Averaged> kAveraged;
extern const std::span<const StaticGpio> kStaticGpios;

// Linear interpolation in a table ascending or descending by x; beyond
// either end the end's y.
int32_t map_linear(std::span<const MapPoint> table, int32_t x);

}  // namespace vadc

#endif
