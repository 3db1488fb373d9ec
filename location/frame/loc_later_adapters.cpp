// The places of the adapters and services that come later (see
// location_frame.h): terrestrial and Wi-Fi positioning, assistance data.
#include <new>

#include "loc_engine_context.h"
#include "loc_lumo_api.h"
#include "location_frame.h"

uint8_t lkvShuttingDown = 0;

namespace {

constexpr uint32_t kPravoEventBit = 1u << 5;
constexpr uint32_t kPravoDownloadStart = 3;
constexpr uint32_t kPravoDownloadFailed = 5;

// Until the assistance-data client exists, the modem's ask for assistance
// data is answered to the clients as a download started and failed, on the
// worker task (the ask arrives on the messaging thread).
class PravoAbsentAdapter : public LocEngineAdapter {
 public:
  PravoAbsentAdapter(void *context, LumoApiBase *api, MsgTask *task)
      : LocEngineAdapter(kPravoEventBit, context, api, task) {}
  bool requestPravoData() override {
    struct Failed : LocEngineMsg {
      explicit Failed(LumoApiBase *api) : api(api) {}
      void proc() const override {
        api->reportEngineStatus(kPravoDownloadStart);
        api->reportEngineStatus(kPravoDownloadFailed);
      }
      LumoApiBase *api;
    };
    if (api() != nullptr) sendMsg(new (std::nothrow) Failed(api()));
    return true;
  }
};

// Made at the first start-up; lives as long as the image, as the
// assistance-data client will.
PravoAbsentAdapter *g_pravo_absent = nullptr;

}  // namespace

LocEngineAdapter *location_lkv_wwan_adapter_create() { return nullptr; }
LocEngineAdapter *location_wifi_adapter_create() { return nullptr; }

void location_pravo_start() {
  if (g_pravo_absent != nullptr) return;
  LocEngineContext *ctx = LocEngineContext::get(nullptr, "LocHalWorker", false);
  if (ctx == nullptr) return;
  g_pravo_absent = new (std::nothrow) PravoAbsentAdapter(ctx, ctx->lumoApi(), ctx->msgTask());
}

void location_pravo_stop() {}
LocEngineAdapter *location_pravo_adapter() { return nullptr; }
void location_pravo_gps_lock_status(uint32_t) {}
