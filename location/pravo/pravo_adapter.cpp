// The assistance client's binding to the rest of the engine: PravoApis,
// the adapter on the location-service client (PravoLumoAdapter), the
// client-id adapter and the start-up.
//
// Ownership: the holder (client-id adapter, Pravo adapter, client) is made
// by the first initPravo and lives until the engine's shutdown
// (shutdownPravo, on the worker task). The adapters run on the
// engine's shared worker task; the GNSS time source runs on its caller's
// thread and only queries the location-service client.
#include <string.h>

#include <new>

#include "loc_clock.h"
#include "loc_db.h"
#include "loc_cfg.h"
#include "loc_download_task.h"
#include "loc_inject_time_msg.h"
#include "loc_lumo_api.h"
#include "loc_service_v02.h"
#include "msg.h"
#include "pravo.h"
#include "pravo_apis.h"
#include "pravo_client.h"
#include "zelt_boot.h"

#define PRAVO_LOG(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, __VA_ARGS__)

namespace {

constexpr uint32_t kPravoEventMask = 0x20;
constexpr uint32_t kUncertaintyValidBit = 0x2;
constexpr uint32_t kUncThresholdDefaultSec = 60, kUncThresholdMinSec = 5, kUncCheckOff = 65535;

uint64_t (*g_client_id_source)() = nullptr;

class PravoLumoAdapter;
PravoLumoAdapter *g_adapter = nullptr;
LocEngineAdapter *g_pcid_adapter = nullptr;
PravoClient *g_client = nullptr;
// The adapters and the client run on the boot's location task and timers:
// each boot makes its own at its engine's start (a later boot posted to the
// last boot's task, whose thread was gone).
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_adapter = nullptr;
  g_pcid_adapter = nullptr;
  g_client = nullptr;
});

std::vector<std::string> nonEmpty(std::initializer_list<const char *> list) {
  std::vector<std::string> v;
  for (const char *s : list)
    if (s != nullptr && s[0] != '\0') v.emplace_back(s);
  return v;
}

class PravoLumoAdapter : public LocEngineAdapter, public PravoModemBinding {
 public:
  PravoLumoAdapter(void *context, LumoApiBase *api, MsgTask *task)
      : LocEngineAdapter(kPravoEventMask, context, api, task) {
    loc_clock_register_gnss_source(&PravoLumoAdapter::gnssTime, this);
  }

  void setClient(PravoClient *c) {
    client_ = c;
    // The engine-up handling once at construction.
    loc_post_fn(msgTask(), [this] {
      if (client_ != nullptr) client_->onEngineUp();
    });
  }

  // ---- location-service reports ----
  bool reportPosition(const Location &l, const LocationInfo &, uint32_t) override {
    if (client_ != nullptr && l.timestamp != 0) client_->timeRequest().onFix(l.timestamp);
    return true;
  }
  void handleEngineUpEvent() override {
    if (client_ != nullptr) client_->onEngineUp();
  }
  bool reportPravoServers(const char *s1, const char *s2, const char *s3) override {
    PRAVO_LOG("onReceivePravoServers server1=%s server2=%s server3=%s", s1 ? s1 : "", s2 ? s2 : "", s3 ? s3 : "");
    if (client_ != nullptr) client_->setPravoServers(nonEmpty({s1, s2, s3}));
    return true;
  }
  bool requestPravoData() override {
    if (client_ != nullptr) client_->requestPravoDownload(false, 2);
    return true;
  }
  bool requestTime() override {
    PravoClient *c = client_;
    if (c != nullptr) loc_post_fn(msgTask(), [c] { c->requestNtpTime(false, 2); });
    return true;
  }
  bool reportPravoInfo(uint32_t result, uint32_t type, uint32_t mask, const void *info) override {
    if (client_ == nullptr) return false;
    PravoClient::PravoInfo in;
    in.result = result;
    in.type = type;
    in.mask = mask;
    if (info != nullptr) {
      const auto &p = *static_cast<const loc_pravo_info_v02 *>(info);
      in.hours = p.version;
      in.time = p.time;
      in.flag = p.u8;
      in.ageThreshold = p.u16;
      for (uint32_t i = 0; i < p.servers_len && i < LOC_URLS_MAX_V02; i++) {
        char url[LOC_URL_MAX_V02 + 1];
        memcpy(url, p.servers[i].url, LOC_URL_MAX_V02);
        url[LOC_URL_MAX_V02] = '\0';
        if (url[0] != '\0') in.servers.emplace_back(url);
      }
      for (uint32_t i = 0; i < p.time_servers.urls_len && i < LOC_URLS_MAX_V02; i++) {
        char url[LOC_URL_MAX_V02 + 1];
        memcpy(url, p.time_servers.urls[i].url, LOC_URL_MAX_V02);
        url[LOC_URL_MAX_V02] = '\0';
        if (url[0] != '\0') in.ntpServers.emplace_back(url);
      }
    }
    client_->onPravoInfo(in);
    return true;
  }

  // ---- PravoModemBinding ----
  MsgTask *task() override { return msgTask(); }
  void injectData(const std::string &data, uint32_t kind) override {
    const uint32_t r = api() != nullptr
                           ? api()->injectPravoData(reinterpret_cast<const uint8_t *>(data.data()), (uint32_t)data.size())
                           : 1;
    PRAVO_LOG("injectPravoData of %u bytes: %s", (unsigned)data.size(),
              r == 0 ? "success" : r == 1 ? "failure" : r == 2 ? "invalid" : "other");
    if (kind == PRAVO_KIND_INTEGRITY && client_ != nullptr) client_->onIntegrityInjected(r);
  }
  // On the adapter's task, to the engine or, without one, the GPS time base.
  void injectTime(uint64_t t, uint64_t ref, uint32_t unc) override {
    sendMsg(new (std::nothrow) loc_inject_time_msg(api(), t, ref, unc));
  }
  void queryPravoInfo(uint32_t first, uint32_t second) override {
    if (!PravoApis::instance().isPravoEnabled() || !PravoApis::instance().isGpsEnabled()) {
      PRAVO_LOG("queryPravoInfo refused (disabled or locked)");
      return;
    }
    LumoApiBase *a = api();
    if (a != nullptr) loc_post_fn(msgTask(), [a, first, second] { a->queryPravoInfo(first, second); });
  }
  void setVersionCheckMode(uint32_t mode) override {
    LumoApiBase *a = api();
    if (a == nullptr) return;
    loc_post_fn(msgTask(), [a, mode] {
      const uint32_t r = a->setMode(mode & 0xFF);
      PRAVO_LOG("setMode %u: %s", (unsigned)mode, r == 0 ? "success" : r == 1 ? "failure" : r == 2 ? "invalid" : "other");
    });
  }
  void reportEngineStatus(uint32_t status) override {
    if (api() != nullptr) api()->reportEngineStatus(status);
  }
  bool getBackoffTime(uint32_t *seconds) override {
    LocSystemInfo info{};
    const bool ok = api() != nullptr && api()->getBackoffTime(&info) == 0;
    if (seconds != nullptr) *seconds = 0;
    return ok;
  }
  bool isIntegritySupported() override {
    integritySupported_ = 1;
    PRAVO_LOG("isIntegritySupported: %d", (int)integritySupported_);
    return true;
  }
  uint64_t clientId() override { return lumo_pravo::clientId(); }

 private:
  // The engine's GNSS time; a time whose uncertainty passes the threshold
  // asks for network time.
  static int gnssTime(void *self, LocGnssTime *out) {
    auto *a = static_cast<PravoLumoAdapter *>(self);
    LocEngineInfo info{};
    if (a->api() == nullptr) return 1;
    const uint32_t r = a->api()->queryEngineInfo(&info);
    if (r != 0) return (int)r;
    std::string v;
    uint32_t thr = kUncThresholdDefaultSec;
    if (LocDBIface::get(LOC_CONF_PATH, "TIME_UNC_THLD_SECS", &v) == 0 && !v.empty()) {
      thr = (uint32_t)loc_util_string_to_uint64(v.c_str()) % 65536u;
      if (thr < kUncThresholdMinSec) thr = kUncThresholdMinSec;
      if (thr == kUncCheckOff) PRAVO_LOG("TIME_UNC_THLD_SECS 65535: check off");
    }
    out->week = (uint16_t)info.week;
    out->time_of_week_ms = info.timeOfWeekMs;
    out->unc_ms = info.uncertaintyMs;
    out->valid_mask = info.uncertaintyValid ? kUncertaintyValidBit : 0;
    if (info.uncertaintyValid && thr < kUncCheckOff && info.uncertaintyMs >= thr * 1000u) {
      PRAVO_LOG("engine time uncertainty %u ms: network time asked for", (unsigned)info.uncertaintyMs);
      a->requestTime();
    }
    return 0;
  }

  PravoClient *client_ = nullptr;
  uint8_t integritySupported_ = 0;
};

// Re-injects the client id whenever the modem's engine comes up.
class PravoPcidAdapter : public LocEngineAdapter {
 public:
  PravoPcidAdapter(void *context, LumoApiBase *api, MsgTask *task) : LocEngineAdapter(0, context, api, task) {}
  void handleEngineUpEvent() override { inject(); }
  void inject() {
    const uint64_t id = lumo_pravo::clientId();
    if (id != 0 && api() != nullptr) api()->injectPravoPcid(id);
  }
};

}  // namespace

PravoApis &PravoApis::instance() {
  static PravoApis *a = new PravoApis;  // lives for the run
  return *a;
}

PravoApis::PravoApis() { zelt_pimutex_init(&mutex_); }

void PravoApis::onDataConnectionStatus(bool connected, uint32_t type) {
  PRAVO_LOG("cnnected = %d type = %d", (int)connected, (int)type);
  zelt_lock_guard<zelt_mutex_t> lock(&mutex_);
  connected_ = connected;
  type100_ = type == 100;
  if (g_client != nullptr) g_client->onDataConnectionStatus(connected, type == 100);
}

void PravoApis::updateGpsLockStatus(uint32_t lock) {
  PRAVO_LOG("updateGpsLockStatus() GPS Lock: %d", (int)lock);
  gnssEnabled_ = lock == 0;
  if (g_client != nullptr) g_client->updateGpsLockStatus(lock == 0);
}

void PravoApis::setPravoEnabled(bool flag) {
  PRAVO_LOG("setPravoEnabled: %d", (int)flag);
  pravoEnabled_ = flag;
}

namespace lumo_pravo {

void initPravo(void *context, LumoApiBase *api, MsgTask *task) {
  PRAVO_LOG("lumo_pravo::initPravo");
  PravoApis::instance().setPravoEnabled(true);
  if (g_client != nullptr) return;
  PRAVO_LOG("init PRAVO. version: PRAVO Client 2.0");
  auto *pcid = new (std::nothrow) PravoPcidAdapter(context, api, task);
  auto *adapter = new (std::nothrow) PravoLumoAdapter(context, api, task);
  if (pcid == nullptr || adapter == nullptr) {
    delete pcid;
    delete adapter;
    return;
  }
  auto *client = new (std::nothrow) PravoClient(adapter);
  if (client == nullptr) {
    delete pcid;
    delete adapter;
    return;
  }
  g_pcid_adapter = pcid;
  g_adapter = adapter;
  g_client = client;
  adapter->setClient(client);
  pcid->inject();
  // The position adapters' hold-back gate waits while an integrity file is
  // due now (a delay of -1 reads as "never" there).
  loc_adapter_set_integrity_hooks(
      [](uint32_t *delay) {
        if (g_client == nullptr) return false;
        *delay = (uint32_t)g_client->integrityDelay();
        return true;
      },
      [] {
        if (g_client != nullptr) g_client->requestIntegrityDownload(false, 3);
      });
  PRAVO_LOG("PRAVO initialized.");
}

void deinitPravo() {
  if (g_client != nullptr) PravoApis::instance().setPravoEnabled(false);
}

void shutdownPravo() {
  if (g_client == nullptr) return;
  loc_adapter_set_integrity_hooks(nullptr, nullptr);
  loc_clock_register_gnss_source(nullptr, nullptr);
  delete g_client;
  delete g_adapter;
  delete g_pcid_adapter;
  g_client = nullptr;
  g_adapter = nullptr;
  g_pcid_adapter = nullptr;
}

LocEngineAdapter *adapter() { return g_adapter; }
PravoClient *client() { return g_client; }

void gpsLockStatus(uint32_t locked) { PravoApis::instance().updateGpsLockStatus(locked); }

void setClientIdSource(uint64_t (*source)()) { g_client_id_source = source; }
uint64_t clientId() { return g_client_id_source != nullptr ? g_client_id_source() : 0; }

}  // namespace lumo_pravo
