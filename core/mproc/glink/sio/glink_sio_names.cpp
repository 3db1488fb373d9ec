// Channel names of the bridge ports by minor number (the same for majors 4
// and 7). Minors 5, 6 and 7 have no channel.
#include <array>
#include <cstdio>

#include "glink_sio_internal.h"

namespace glink_sio {
namespace {

// Both lookups serve minors 11 to 50 from strings formatted on first use and the rest by searching
// a constant table; the returned pointers stay valid while the program runs and must not be freed.
constexpr uint32_t kDataFirst = 11, kDataLast = 50;
// The longest name, "DATA40_CNTL", needs 12 bytes with its terminator; snprintf would silently cut
// one that did not fit.
constexpr size_t kNameBytes = 16;

struct Row {
  uint32_t minor;
  const char *data;
  const char *control;
};

// Minors 2 to 4 share their names, so a name does not identify one minor.
constexpr Row kFixed[] = {
    {1, "DS", "DS_CNTL"},           {2, "DIAG", "DIAG_CNTL"},        {3, "DIAG", "DIAG_CNTL"},
    {4, "DIAG", "DIAG_CNTL"},       {8, "BT", "BT_CNTL"},            {9, "CONTROL", "CONTROL_CNTL"},
    {10, "MCPY_RVD", "MCPY_RVD_CNTL"}, {51, "GPSNMEA", "GPSNMEA_CNTL"}, {52, "DIAG_2", "DIAG_CNTL_2"},
};

// "DATA1".."DATA40" and their control names, made once.
struct DataNames {
  std::array<std::array<char, kNameBytes>, kDataLast - kDataFirst + 1> data{}, control{};
  DataNames() {
    for (uint32_t m = kDataFirst; m <= kDataLast; m++) {
      // Index and number differ by one: minor 11 fills slot 0 with "DATA1", minor 50 slot 39 with
      // "DATA40".
      std::snprintf(data[m - kDataFirst].data(), kNameBytes, "DATA%u", m - 10);
      std::snprintf(control[m - kDataFirst].data(), kNameBytes, "DATA%u_CNTL", m - 10);
    }
  }
};
const DataNames &data_names() {
  // Built on the first call; concurrent first callers wait until the constructor finishes.
  static const DataNames n;
  return n;
}

const Row *fixed(uint32_t minor) {
  for (const Row &r : kFixed)
    if (r.minor == minor) return &r;
  return nullptr;
}

}  // namespace

const char *data_channel_name(uint32_t minor) {
  // The range check must come first, as the unsigned subtraction would wrap for minors below 11.
  if (minor >= kDataFirst && minor <= kDataLast) return data_names().data[minor - kDataFirst].data();
  const Row *r = fixed(minor);
  return r != nullptr ? r->data : nullptr;
}

const char *control_channel_name(uint32_t minor) {
  if (minor >= kDataFirst && minor <= kDataLast) return data_names().control[minor - kDataFirst].data();
  const Row *r = fixed(minor);
  return r != nullptr ? r->control : nullptr;
}

}  // namespace glink_sio

extern "C" const char *glink_sio_data_channel_name(uint32_t minor) { return glink_sio::data_channel_name(minor); }
extern "C" const char *glink_sio_control_channel_name(uint32_t minor) {
  return glink_sio::control_channel_name(minor);
}
