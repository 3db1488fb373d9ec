// The sensor and device names the configuration file is checked against.
#include "thermal_names.h"

namespace {

constexpr char kSensors[][THERMAL_NAME_MAX] = {"tsens_tz_sensor0", "tsens_tz_sensor1", "tsens_tz_sensor2",
                                                "tsens_tz_sensor3", "tsens_tz_sensor4"};
constexpr char kDevices[][THERMAL_NAME_MAX] = {"cpu",           "modem_proc_current", "modem_proc",
                                                "cx_min_request", "mx_min_request",     "vdd_restriction",
                                                "modem_cx",       "modem",              "none"};

}  // namespace

extern "C" int thermal_registered_names(thermal_names *names) {
  if (!names) return -22;
  *names = thermal_names{kSensors, sizeof kSensors / sizeof kSensors[0], kDevices, sizeof kDevices / sizeof kDevices[0]};
  return 0;
}
