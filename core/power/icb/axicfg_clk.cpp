// The bus configuration's clock work per bus (icbarb.h): the "/icb/axicfg"
// clients on the bus's clock resources, and the bus's own clocks and power
// domains in the clock driver, switched through the clock device.
//
// The clock device is attached on the first bus that names a clock or a
// power domain, once the bus clocks exist (the clock driver's start-up
// comes after the arbiter's), and stays attached: the initial programming
// and any later switching use the same handle.
#include "DALSys.h"
#include "DDIClock.h"
#include "icbarb.h"
#include "npa.h"
#include "zelt_boot.h"

namespace {

DalDeviceHandle *g_clock = nullptr;
// The handle is the last boot's device record: each boot attaches afresh.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_clock = nullptr; });

DalDeviceHandle *clock_device() {
  if (!g_clock && DAL_DeviceAttach(nullptr, DALDEVICEID_CLOCK, &g_clock) != 0) g_clock = nullptr;
  return g_clock;
}

bool names_clock_nodes(const icb_bus *b) { return b->clock_id_count != 0 || b->power_domain_count != 0; }

// Keeps the first failure while every step is still done.
struct FirstError {
  int32_t rc = 0;
  void operator()(int32_t r) {
    if (rc == 0) rc = r;
  }
};

}  // namespace

extern "C" {

uint32_t axicfg_bus_define(icb_bus *b) {
  if (!b) return 0;
  for (uint32_t k = 0; b->clients && k < b->clock_count; k++)
    if (!b->clients[k]) b->clients[k] = npa_create_sync_client(b->clocks[k], "/icb/axicfg", NPA_CLIENT_REQUIRED);
  if (!names_clock_nodes(b)) return 1;
  DalDeviceHandle *h = clock_device();
  if (!h) return 0;
  for (uint32_t i = 0; i < b->power_domain_count; i++)
    if (DalClock_GetPowerDomainId(h, b->power_domain_names[i], &b->power_domain_ids[i]) != CLOCK_SUCCESS) return 0;
  for (uint32_t i = 0; i < b->clock_id_count; i++)
    if (DalClock_GetClockId(h, b->clock_names[i], &b->clock_ids[i]) != CLOCK_SUCCESS) return 0;
  return 1;
}

int32_t axicfg_bus_clocks_on(const icb_bus *b) {
  if (!b) return CLOCK_ERROR_NULL;
  for (uint32_t k = 0; b->clients && k < b->clock_count; k++)
    if (b->clients[k]) npa_issue_required_request(b->clients[k], 1);
  if (!names_clock_nodes(b)) return CLOCK_SUCCESS;
  DalDeviceHandle *h = clock_device();
  if (!h) return CLOCK_ERROR;
  FirstError failed;
  for (uint32_t i = 0; i < b->power_domain_count; i++) failed(DalClock_EnablePowerDomain(h, b->power_domain_ids[i]));
  for (uint32_t i = 0; i < b->clock_id_count; i++) {
    uint32_t khz = 0;
    failed(DalClock_SetClockFrequency(h, b->clock_ids[i], 1, CLOCK_FREQUENCY_KHZ_AT_LEAST, &khz));
    failed(DalClock_EnableClock(h, b->clock_ids[i]));
  }
  return failed.rc;
}

int32_t axicfg_bus_clocks_off(const icb_bus *b) {
  if (!b) return CLOCK_ERROR_NULL;
  for (uint32_t k = 0; b->clients && k < b->clock_count; k++)
    if (npa_client_handle c = b->clients[k]) {
      npa_set_request_attribute(c, NPA_REQUEST_FIRE_AND_FORGET);
      npa_issue_required_request(c, 0);
    }
  if (!names_clock_nodes(b)) return CLOCK_SUCCESS;
  DalDeviceHandle *h = clock_device();
  if (!h) return CLOCK_ERROR;
  FirstError failed;
  for (uint32_t i = 0; i < b->clock_id_count; i++) failed(DalClock_DisableClock(h, b->clock_ids[i]));
  for (uint32_t i = 0; i < b->power_domain_count; i++) failed(DalClock_DisablePowerDomain(h, b->power_domain_ids[i]));
  return failed.rc;
}

}  // extern "C"
