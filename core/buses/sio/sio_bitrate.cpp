// Bit-rate codes of the open record and of the rate ioctls.
#include <array>

#include "sio.h"

namespace {

struct RateRow {
  sio_bitrate_type code;
  uint32_t bps;
};

constexpr std::array<RateRow, 33> kRates = {{
    {SIO_BITRATE_300, 300},         {SIO_BITRATE_600, 600},
    {SIO_BITRATE_1200, 1200},       {SIO_BITRATE_2400, 2400},
    {SIO_BITRATE_4800, 4800},       {SIO_BITRATE_9600, 9600},
    {SIO_BITRATE_14400, 14400},     {SIO_BITRATE_19200, 19200},
    {SIO_BITRATE_38400, 38400},     {SIO_BITRATE_57600, 57600},
    {SIO_BITRATE_115200, 115200},   {SIO_BITRATE_230400, 230400},
    {SIO_BITRATE_460800, 460800},   {SIO_BITRATE_921600, 921600},
    {SIO_BITRATE_1000000, 1000000}, {SIO_BITRATE_1200000, 1200000},
    {SIO_BITRATE_1209677, 1209677}, {SIO_BITRATE_1250000, 1250000},
    {SIO_BITRATE_1293103, 1293103}, {SIO_BITRATE_1339286, 1339286},
    {SIO_BITRATE_1388889, 1388889}, {SIO_BITRATE_1442308, 1442308},
    {SIO_BITRATE_1500000, 1500000}, {SIO_BITRATE_1562500, 1562500},
    {SIO_BITRATE_1630435, 1630435}, {SIO_BITRATE_1704545, 1704545},
    {SIO_BITRATE_1785714, 1785714}, {SIO_BITRATE_2000000, 2000000},
    {SIO_BITRATE_2900000, 2900000}, {SIO_BITRATE_3000000, 3000000},
    {SIO_BITRATE_3200000, 3200000}, {SIO_BITRATE_3686400, 3686400},
    {SIO_BITRATE_4000000, 4000000},
}};

}  // namespace

extern "C" uint32_t sio_bitrate_to_bps(sio_bitrate_type code) {
  for (const RateRow &r : kRates)
    if (r.code == code) return r.bps;
  return 0;
}

extern "C" sio_bitrate_type sio_bitrate_from_bps(uint32_t bps) {
  for (const RateRow &r : kRates)
    if (r.bps == bps) return r.code;
  return 0;
}
