// The places of the adapters and services that come later (see
// location_frame.h): terrestrial and Wi-Fi positioning, assistance data.
#include "lkv_client.h"
#include "loc_engine_context.h"
#include "loc_lumo_api.h"
#include "location_api.h"
#include "location_frame.h"
#include "lkv_settings.h"
#include "pravo.h"
#include "wifi_pos_engine.h"
#include "zelt_boot.h"

// The terrestrial-positioning (LKV WWAN) adapter, on the worker task.
LocEngineAdapter *location_lkv_wwan_adapter_create() {
  LocEngineContext *ctx = LocEngineContext::get(nullptr, "LocHalWorker", false);
  if (ctx == nullptr) return nullptr;
  return lkv_wwan_adapter_create(ctx, ctx->lumoApi(), ctx->msgTask());
}
namespace {

// The Wi-Fi engine's motion client: callbacks 1 to 3 do nothing, 11 hands
// the motion report to the engine. One per image (the engine is never
// deleted), so the report function can live in a static.
WifiMotionReportFn g_motion_report = nullptr;
LocationAPI *g_motion_client = nullptr;
// The client is one boot's engine's.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_motion_report = nullptr;
  g_motion_client = nullptr;
});

uint32_t start_wifi_motion_client(WifiMotionReportFn report) {
  LocationAPI *&client = g_motion_client;
  g_motion_report = report;
  if (client == nullptr) {
    LocationClientCallbacks cb{};
    cb.size = LOCATION_CLIENT_CALLBACKS_SIZE;
    cb.capabilitiesCb = [](LocationAPI *, uint32_t) {};
    cb.responseCb = [](LocationAPI *, uint32_t, uint32_t) {};
    cb.collectiveResponseCb = [](LocationAPI *, size_t, const uint8_t *, const uint32_t *) {};
    cb.motionCb = [](LocationAPI *, uint8_t kind, uint32_t v1, uint32_t v2) {
      if (g_motion_report != nullptr) g_motion_report(kind, v1, v2);
    };
    client = location_api_create(cb);
  }
  if (client == nullptr) return 3;
  LocTrackingOptions options{};
  options.size = 8;
  options.minInterval = 7;  // the motion mask
  return client->startMotionTracking(options) != 0 ? 0 : 1;
}

}  // namespace

// The Wi-Fi positioning adapter, on the engine's worker task; its engine
// is made by its first request.
LocEngineAdapter *location_wifi_adapter_create() {
  LocEngineContext *ctx = LocEngineContext::get(nullptr, "LocHalWorker", false);
  if (ctx == nullptr) return nullptr;
  wifi_pos_set_motion_starter(&start_wifi_motion_client);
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
