// The places of the adapters and services that come later (see
// location_frame.h): terrestrial and Wi-Fi positioning, assistance data.
#include "lkv_client.h"
#include "loc_engine_context.h"
#include "loc_lumo_api.h"
#include "location_frame.h"
#include "lkv_settings.h"
#include "pravo.h"
#include "wifi_pos_engine.h"

// The terrestrial-positioning (LKV WWAN) adapter, on the worker task.
LocEngineAdapter *location_lkv_wwan_adapter_create() {
  LocEngineContext *ctx = LocEngineContext::get(nullptr, "LocHalWorker", false);
  if (ctx == nullptr) return nullptr;
  return lkv_wwan_adapter_create(ctx, ctx->lumoApi(), ctx->msgTask());
}
// The Wi-Fi positioning adapter, on the engine's worker task; its engine
// is made by its first request.
LocEngineAdapter *location_wifi_adapter_create() {
  LocEngineContext *ctx = LocEngineContext::get(nullptr, "LocHalWorker", false);
  if (ctx == nullptr) return nullptr;
  return wifi_positioning_adapter_create(ctx, ctx->lumoApi(), ctx->msgTask());
}

// The assistance-data service: its client and adapter are made at the
// first start and live as long as the image; a stop disables it.
void location_pravo_start() {
  LocEngineContext *ctx = LocEngineContext::get(nullptr, "LocHalWorker", false);
  if (ctx == nullptr) return;
  // The device's client id (the terrestrial service's PCID) for the user
  // agent and the modem.
  lumo_pravo::setClientIdSource(&lkv_pcid_get);
  lumo_pravo::initPravo(ctx, ctx->lumoApi(), ctx->msgTask());
}

void location_pravo_stop() { lumo_pravo::deinitPravo(); }
LocEngineAdapter *location_pravo_adapter() { return lumo_pravo::adapter(); }
void location_pravo_gps_lock_status(uint32_t locked) { lumo_pravo::gpsLockStatus(locked); }
