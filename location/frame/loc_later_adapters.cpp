// The places of the adapters and services that come later (see
// location_frame.h): terrestrial and Wi-Fi positioning, assistance data.
#include "location_frame.h"

uint8_t lkvShuttingDown = 0;

LocEngineAdapter *location_lkv_wwan_adapter_create() { return nullptr; }
LocEngineAdapter *location_wifi_adapter_create() { return nullptr; }
void location_pravo_start() {}
void location_pravo_stop() {}
LocEngineAdapter *location_pravo_adapter() { return nullptr; }
void location_pravo_gps_lock_status(uint32_t) {}
