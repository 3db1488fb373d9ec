// The ADC back end of the sensors manager (adc_sensors.h).
//
// Lock: g.lock serialises the back end's reads; the front driver's mutex
// is taken inside it. Entries are static and set up by the thermal task
// at each boot, before any monitor thread reads them.
#include "adc_sensors.h"


#include "DDIAdc.h"
#include "sensors_manager.h"
#include "thermal_log.h"
#include "tsens_sensors.h"
#include "zelt.h"

namespace {

constexpr int32_t kMilliPerDegree = 1000;
constexpr uint32_t kSubsystemXo = 4, kSubsystemOther = 0;

struct Entry {
  const char *name;
  int32_t units_per_degree;
  uint32_t subsystem;
  AdcInputPropertiesType channel;
};

Entry g_entries[] = {
    {"PA_THERM", 1, kSubsystemOther, {}},
    {"PA_THERM1", 1, kSubsystemOther, {}},
    {"XO_THERM", 1024, kSubsystemXo, {}},
};

struct Backend {
  zelt_lazy_pimutex lock;
  DalDeviceHandle *adc = nullptr;
} g;

int32_t adc_sensor_get_temperature(void *ctx) {
  auto *e = static_cast<Entry *>(ctx);
  AdcResultType r{};
  zelt_pimutex_guard l(g.lock.get());
  if (DalAdc_ReadChannel(g.adc, &e->channel, &r) != 0) {
    thermal_log_printf(THERM_LOG_ERR, 1, "%s: Get Temp failed", e->name);
    return 0;
  }
  const int32_t milli = (int32_t)((int64_t)r.physical * kMilliPerDegree / e->units_per_degree);
  therm_sensor_diag_log_reading(e->subsystem, 0, e->name, milli / kMilliPerDegree);
  return milli;
}

int setup(Entry &e) {
  if (DalAdc_GetChannel(g.adc, e.name, &e.channel) != 0) {
    thermal_log_printf(THERM_LOG_ERR, 1, "%s:FAILED to get channel propertiess", e.name);
    return -14;
  }
  const sensor_ops ops{adc_sensor_get_temperature, nullptr, &e, nullptr};
  return sensors_manager_add_sensor(e.name, &ops) == 0 ? 0 : -14;
}

}  // namespace

extern "C" int adc_sensors_setup(void) {
  {
    zelt_pimutex_guard l(g.lock.get());
    // Once a boot, by the thermal task: a handle of an earlier boot is gone
    // with that boot's heap.
    if (DAL_DeviceAttachEx(nullptr, DALDEVICEID_ADC, ADC_INTERFACE_VERSION, &g.adc) != 0) {
      g.adc = nullptr;
      thermal_log_printf(THERM_LOG_ERR, 0, "FAILED to attach to ADC DAL");
      return -14;
    }
  }
  for (Entry &e : g_entries) {
    if (setup(e) != 0) {
      thermal_log_printf(THERM_LOG_ERR, 2, "%s: Error adding %s", __func__, e.name);
      return -14;
    }
  }
  return 0;
}
