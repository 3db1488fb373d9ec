// The Wi-Fi positioning engine and its adapter (see wifi_pos_engine.h).
//
// Ownership: the engine is made by the adapter's first request and lives
// for the image's life (the adapter may be deleted and made again; the
// engine then takes the new one). Messages carry copies of what they need.
#include <cstdlib>
#include <cstring>
#include <new>

#include "device_info.h"
#include "efs.h"
#include "loc_clock.h"
#include "loc_db.h"
#include "loc_download_task.h"
#include "loc_net_iface.h"
#include "loc_timer.h"
#include "loc_wifi_iface.h"
#include "msg.h"
#include "pal_net_if.h"
#include "wifi_pos_engine.h"
#include "wifi_chip.h"
#include "wifi_pos_kit.h"
#include "zelt.h"

// Answers single-shot requests for a Wi-Fi position, one at a time. The adapter posts each request
// to its own task, where the engine refuses it, repeats the last position, or goes on to a data
// call and a scan. Connecting, the server exchange and releasing the call run on the download
// task, because they can wait. Scan results come back through a callback, are copied to the
// adapter's task and handed on to the kit, which either knows the position or has a request for
// the server. Each outcome ends in sendLocationReport, where inProgress_ lets one report through
// per request.
#define WIFI_LOG(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, __VA_ARGS__)

namespace {

constexpr uint32_t kTechWifi = 4;
constexpr uint32_t kRequestTimeoutSec = 20;
constexpr uint32_t kConnectWaitSec = 5;
constexpr uint32_t kStatusWifiStart = 14, kStatusWifiSuccess = 15, kStatusWifiFailed = 16;
constexpr uint64_t kGpsEpochUnixSec = 315964800ull;
constexpr uint32_t kAnswerMax = 4096;
constexpr uint32_t kDirMode = 0770;

enum : uint8_t { kModeNone = 0, kModeSingleShot = 1, kModeStopped = 3 };
// Up is set after a successful connect and released after a successful disconnect; a disconnect is
// tried only from up.
enum : uint8_t { kConnIdle = 0, kConnUp = 1, kConnReleased = 2 };
constexpr uint32_t kMotionNoClient = 3, kMotionRefused = 1;

uint32_t (*g_motion_starter)(WifiMotionReportFn) = nullptr;

uint64_t now_ms() { return loc_engine_time_ms(false); }
// Whole seconds of the engine clock, moved to the Unix epoch: 5999 ms gives 5 + 315964800 =
// 315964805.
uint32_t utc_sec() { return (uint32_t)(now_ms() / 1000u + kGpsEpochUnixSec); }

Location make_location(const wpk_location_t &p) {
  Location l{};
  l.size = sizeof l;
  // These two bits are the 0x11 that wifiDeviceStaticAndLastLocationValid asks for; a location
  // without both is never repeated as an answer.
  l.flags = 0x1 | 0x10;
  l.latitude = p.lat;
  l.longitude = p.lon;
  l.accuracy = p.hpe;
  return l;
}

// Each field is read on its own, and one that cannot be read keeps the value the caller's cell
// already had. False means that the device information could not be opened at all, and the cell is
// then untouched.
bool read_serving_cell(WifiServingCell *cell) {
  uint32_t h = 0;
  if (plix_Device_Info_Init_v2(&h) != 0) return false;
  auto number = [h](uint16_t id, int64_t *out) {
    plix_Device_Info_Record r{};
    // The record's type is checked before its union is read, so a text is not taken for a number;
    // the reader below does the reverse.
    if (plix_Device_Info_Get_v2(h, id, &r) != 0 || r.type != 1) return false;
    *out = r.value.i;
    return true;
  };
  auto text = [h](uint16_t id, std::string *out) {
    plix_Device_Info_Record r{};
    if (plix_Device_Info_Get_v2(h, id, &r) != 0 || r.type != 2) return false;
    // The text is bounded twice, by the record's length and by the buffer, and strnlen then stops
    // at a terminator if there is one.
    const uint32_t n = r.len < sizeof r.value.b ? r.len : (uint32_t)sizeof r.value.b;
    out->assign(reinterpret_cast<const char *>(r.value.b), strnlen(reinterpret_cast<const char *>(r.value.b), n));
    return true;
  };
  int64_t v = 0;
  std::string s;
  if (number(35, &v)) cell->technology = (uint8_t)v;
  // The technology must be read first, because it decides whether the sub-mode or the location
  // area code is asked for.
  if (cell->technology == 6 && number(49, &v)) cell->subMode = (uint8_t)v;
  if (cell->technology == 0 && number(50, &v)) cell->lac = (uint16_t)v;
  // Takes the first three characters, so a text of "25032" gives 250. The base is fixed at 10,
  // since a leading zero would otherwise make the number octal.
  if (text(12, &s)) cell->mcc = (uint16_t)std::strtoul(s.substr(0, 3).c_str(), nullptr, 10);
  if (text(13, &s)) cell->mnc = (uint16_t)std::strtoul(s.c_str(), nullptr, 10);
  if (number(16, &v)) cell->tac = (uint16_t)v;
  if (number(17, &v)) cell->cellId = (uint32_t)v;
  if (number(10, &v)) cell->signal = (int16_t)v;
  plix_Device_Info_Release_v2(h);
  cell->valid = true;
  return true;
}

class WifiPositioningLumoAdapter;

// mu_ is shared by the adapter's task, the download task and the callers of the callbacks. It is
// let go before connect, disconnect and the socket calls, so that a slow network does not hold up
// a timeout or a new request.
class WifiPositioningEngine {
 public:
  // Makes the engine on the first call; later calls return the same one and ignore the adapter
  // passed in, which is why a new adapter is set through setAdapter.
  static WifiPositioningEngine *get(WifiPositioningLumoAdapter *adapter);
  static WifiPositioningEngine *instance() { return instance_; }
  void init();
  void handlePositionRequest();
  void handleScanResult(const WifiScanResult &r);
  // fromLast: the answer repeats the last position (its count goes on).
  void sendLocationReport(const Location &l, uint8_t code, bool fromLast = false);
  void setAdapter(WifiPositioningLumoAdapter *a) {
    zelt_pimutex_guard g(mu_);
    adapter_ = a;
  }
  WifiPositioningLumoAdapter *adapter() {
    zelt_pimutex_guard g(mu_);
    return adapter_;
  }

 private:
  explicit WifiPositioningEngine(WifiPositioningLumoAdapter *a) : adapter_(a), timer_("wifi_pos_req_timer") {
    zelt_pimutex_init(&mu_);
  }
  static void scan_result_cb(const WifiScanResult &r);
  // Only logs: conn_ is changed by the code that connects and disconnects, not by this event.
  static void netEvent(void *, int up) {
    if (!up) WIFI_LOG("locNetIfaceCallback");
  }
  void engineStatus(uint32_t status);
  void connectionAndScans();
  void processPendingPositionRequest(const WifiScanResult &r);
  int sendPositionRequest(const uint8_t *buf, uint32_t len, uint32_t answer_size, std::vector<uint8_t> *answer);
  void deInit();
  bool initKit();
  void startMotionClient();
  static void motionReport(uint8_t kind, uint32_t value1, uint32_t value2);
  void handleMotionResult(uint8_t kind, uint32_t value1, uint32_t value2);

  static WifiPositioningEngine *instance_;
  zelt_mutex_t mu_{};  // the engine mutex (nests): every field below
  uint8_t conn_ = kConnIdle;
  LocNetIface net_{netEvent, nullptr};
  WifiPositioningLumoAdapter *adapter_;
  // inProgress_ spans a request from its acceptance to its report. waitingForScan_ is true from
  // the scan request until a usable result is accepted, so a second result is not sent to the kit.
  // kitOpen_ pairs initKit with the wpk_close in deInit.
  bool kitOpen_ = false, waitingForScan_ = false, inProgress_ = false;
  uint8_t requestMode_ = kModeNone;
  LocUtilTimer timer_;
  LocationWifiInterface *iface_ = nullptr;
  // Raised before each call to the interface, so successive MAC and scan requests carry different
  // numbers, beginning with 1.
  uint32_t requester_ = 0;
  bool macKnown_ = false;
  // Filled from the first good MAC result and not changed after that; initKit cannot open the kit
  // without it.
  uint8_t mac_[6] = {};
  uint64_t startMs_ = 0;
  WifiConfig cfg_;
  // Read again for each scan, after the data call is up; the regulated area check uses a separate,
  // earlier reading.
  WifiServingCell cell_;
  Location last_{};
  uint64_t lastMs_ = 0;       // engine clock when last_ was kept
  uint32_t fromLast_ = 0;     // answers given from last_ since the last fresh one
  bool motionStarted_ = false;
  WifiMotionRecord motion_;
};

WifiPositioningEngine *WifiPositioningEngine::instance_ = nullptr;

class WifiPositioningLumoAdapter : public LocEngineAdapter {
 public:
  WifiPositioningLumoAdapter(void *context, LumoApiBase *api, MsgTask *task) : LocEngineAdapter(0, context, api, task) {}
  ~WifiPositioningLumoAdapter() override {
    // Detaches the engine, which outlives the adapter. Until another is set, scan and motion
    // callbacks return early and reports are not delivered.
    if (WifiPositioningEngine *e = WifiPositioningEngine::instance()) e->setAdapter(nullptr);
  }
  // Returns 0 for another technology and 1 once the work is posted; 1 says nothing about the
  // outcome, which comes later as a report.
  uint32_t requestSingleShot(const LocSingleShotRequest *, uint32_t technology, void *) override {
    if (technology != kTechWifi) return 0;
    // Posted ahead of the request itself, so that the engine exists and points to this adapter
    // when handlePositionRequest runs.
    post([this] {
      if (WifiPositioningEngine::instance() != nullptr) {
        WifiPositioningEngine::instance()->setAdapter(this);
        return;
      }
      WifiPositioningEngine::get(this)->init();
    });
    post([] {
      if (WifiPositioningEngine *e = WifiPositioningEngine::instance()) e->handlePositionRequest();
      else WIFI_LOG("Wi-Fi single shot: no engine");
    });
    return 1;
  }
  void post(std::function<void()> fn) const { loc_post_fn(msgTask(), std::move(fn)); }
};

WifiPositioningEngine *WifiPositioningEngine::get(WifiPositioningLumoAdapter *a) {
  if (instance_ == nullptr) instance_ = new (std::nothrow) WifiPositioningEngine(a);
  return instance_;
}

// Runs once, for the engine's first adapter. Incomplete settings are logged and do not stop it.
void WifiPositioningEngine::init() {
  zelt_pimutex_guard g(mu_);
  if (efs_mkdir("/location/", kDirMode) != 0) WIFI_LOG("mkdir /location/: %d", efs_errno);
  if (efs_mkdir("/location/readonly/", kDirMode) != 0) WIFI_LOG("mkdir /location/readonly/: %d", efs_errno);
  if (readWifiConfigItems(&cfg_) != 0) WIFI_LOG("Wi-Fi positioning: settings incomplete");
  wifi_chip_set_uart_port(cfg_.uartPort);
  iface_ = LocationWifiInterface::get();
  // Set here once and started for each request. The callback looks up instance_ when it fires, and
  // a timeout that comes after the report is dropped by the inProgress_ check.
  timer_.set(kRequestTimeoutSec, [](void *) {
    if (WifiPositioningEngine *e = instance_) e->sendLocationReport(Location{sizeof(Location)}, WIFI_POS_TIMEOUT);
  }, nullptr);
  if (iface_ != nullptr) {
    iface_->registerCallback(scan_result_cb);
    // Asked for now so that the address is likely known by the first scan; handlePositionRequest
    // asks again while it is missing.
    iface_->requestMacAddress(++requester_);
  }
  // The motion client is a client of the frame: made away from the worker
  // task, which a client's removal waits for.
  MsgTask *task = loc_download_task();
  if (cfg_.sensorOptimization && !(task && loc_post_fn(task, [this] { startMotionClient(); })))
    WIFI_LOG("Wi-Fi motion client: no task");
}

void WifiPositioningEngine::startMotionClient() {
  // The starter is called without the mutex. motionStarted_ is set only on 0, and without it no
  // request is answered from the last position.
  const uint32_t r = g_motion_starter != nullptr ? g_motion_starter(motionReport) : kMotionNoClient;
  if (r == kMotionNoClient) WIFI_LOG("Wi-Fi motion client: none");
  if (r == kMotionRefused) WIFI_LOG("Wi-Fi motion client: start refused");
  if (r != 0) return;
  zelt_pimutex_guard g(mu_);
  motionStarted_ = true;
}

// The report's kind is the motion state, its two values the low and high
// words of its time (engine clock, ms).
void WifiPositioningEngine::motionReport(uint8_t kind, uint32_t value1, uint32_t value2) {
  WifiPositioningEngine *e = instance_;
  WifiPositioningLumoAdapter *a = e ? e->adapter() : nullptr;
  if (a == nullptr) return;
  a->post([kind, value1, value2] {
    if (WifiPositioningEngine *e = instance_) e->handleMotionResult(kind, value1, value2);
  });
}

void WifiPositioningEngine::handleMotionResult(uint8_t kind, uint32_t value1, uint32_t value2) {
  zelt_pimutex_guard g(mu_);
  motion_.state = kind;
  // The high word is widened before the shift, which would otherwise be done in 32 bits: value2 1
  // and value1 5 give 4294967301.
  motion_.timeMs = ((uint64_t)value2 << 32) | value1;
}

// The result is captured by value because the posted function runs after this callback has
// returned.
void WifiPositioningEngine::scan_result_cb(const WifiScanResult &r) {
  WifiPositioningEngine *e = instance_;
  WifiPositioningLumoAdapter *a = e ? e->adapter() : nullptr;
  if (a == nullptr) return;
  a->post([r] {
    if (WifiPositioningEngine *e = instance_) e->handleScanResult(r);
  });
}

void WifiPositioningEngine::engineStatus(uint32_t status) {
  WifiPositioningLumoAdapter *a = adapter();
  if (a == nullptr || a->api() == nullptr) {
    WIFI_LOG("Wi-Fi engine status %u", status);
    return;
  }
  LumoApiBase *api = a->api();
  a->post([api, status] { api->reportEngineStatus(status); });
}

// Decides under the mutex and acts after letting it go. The order of the checks counts: mode, area
// and interface come before the reuse of the last position, so a repeat is refused too once the
// device is in a regulated area.
void WifiPositioningEngine::handlePositionRequest() {
  engineStatus(kStatusWifiStart);
  uint8_t refuse = 0;
  bool reuse = false;
  {
    zelt_pimutex_guard g(mu_);
    requestMode_ = kModeSingleShot;
    // Starts nothing new: the running request keeps its timer and sends the one report.
    if (inProgress_) {
      WIFI_LOG("Wi-Fi single shot: one is in progress");
      return;
    }
    // Mode 0 is what readWifiConfigItems stores for a WIFI_POSITIONING_MODE other than
    // SERVER_BASED.
    if (cfg_.mode == 0) {
      refuse = WIFI_POS_NOT_POSSIBLE;
    } else {
      WifiServingCell cell;
      // Read afresh for each request, as the device may have moved into another country since the
      // last one.
      const bool read = read_serving_cell(&cell);
      if (!read || isDeviceInRegulatedArea(cfg_, cell)) {
        WIFI_LOG("Wi-Fi positioning: regulated area (MCC %u MNC %u)", cell.mcc, cell.mnc);
        refuse = WIFI_POS_NOT_POSSIBLE;
      } else if (iface_ == nullptr) {
        refuse = WIFI_POS_NOT_POSSIBLE;
      }
    }
    if (!refuse && wifiDeviceStaticAndLastLocationValid(cfg_, motionStarted_, motion_, last_, lastMs_, fromLast_,
                                                        now_ms())) {
      WIFI_LOG("Wi-Fi single shot: still, answered from the last position");
      fromLast_++;
      inProgress_ = true;  // the report below ends it
      reuse = true;
    }
    if (!refuse && !reuse) {
      if (!macKnown_) iface_->requestMacAddress(++requester_);
      // Started before the data call is asked for, so the 20 seconds cover connecting, scanning
      // and the server together.
      timer_.start();
      startMs_ = now_ms();
      inProgress_ = true;
    }
  }
  if (reuse) {
    Location again;
    {
      zelt_pimutex_guard g(mu_);
      again = last_;
    }
    // The last argument keeps sendLocationReport from setting fromLast_ back to 0, so the repeats
    // add up towards the limit.
    sendLocationReport(again, WIFI_POS_OK, true);
    return;
  }
  if (refuse) {
    {
      zelt_pimutex_guard g(mu_);
      inProgress_ = true;  // the report below ends it
    }
    sendLocationReport(Location{sizeof(Location)}, refuse);
    return;
  }
  connectionAndScans();
}

void WifiPositioningEngine::connectionAndScans() {
  MsgTask *task = loc_download_task();
  // connect may wait up to kConnectWaitSec, during which the adapter's task stays free to take the
  // timeout.
  const bool posted = task && loc_post_fn(task, [this] {
    if (net_.connect(kConnectWaitSec) != 0) {
      WIFI_LOG("Wi-Fi positioning: no data call");
      sendLocationReport(Location{sizeof(Location)}, WIFI_POS_FAILED);
      return;
    }
    zelt_pimutex_guard g(mu_);
    conn_ = kConnUp;
    if (!inProgress_) {
      // The request ended while the call came up: release it again.
      g.unlock();
      // Setting conn_ to released makes the release queued by sendLocationReport, which runs
      // later, skip a second disconnect.
      if (net_.disconnect(kConnectWaitSec) == 0) {
        zelt_pimutex_guard g2(mu_);
        conn_ = kConnReleased;
      }
      return;
    }
    read_serving_cell(&cell_);
    // Set before the scan is requested: handleScanResult takes a result that finds this false as a
    // failure.
    waitingForScan_ = true;
    iface_->requestScan(++requester_);
  });
  if (!posted) sendLocationReport(Location{sizeof(Location)}, WIFI_POS_FAILED);
}

// A scan that failed, found nothing or came when none was awaited falls through to the failure
// report at the end. A usable one opens the kit if needed and moves to the download task, as the
// server exchange can wait.
void WifiPositioningEngine::handleScanResult(const WifiScanResult &r) {
  WIFI_LOG("Wi-Fi scan result: status %u kind %u count %u", r.status, r.kind, r.count);
  {
    zelt_pimutex_guard g(mu_);
    if (r.kind == WIFI_KIND_MAC) {
      // The chip's address; never the end of a request.
      if (r.status == 0 && !macKnown_) {
        std::memcpy(mac_, r.mac, 6);
        macKnown_ = true;
      }
      return;
    }
    if (!inProgress_) {
      WIFI_LOG("Wi-Fi scan result with no request waiting");
      return;
    }
    if (r.kind == WIFI_KIND_SCAN && r.status == 0 && r.count > 0 && waitingForScan_ && requestMode_ == kModeSingleShot) {
      if (!kitOpen_ && !initKit()) {
        WIFI_LOG("initSkyLib failed");
      } else {
        kitOpen_ = true;
        waitingForScan_ = false;
        MsgTask *task = loc_download_task();
        if (task && loc_post_fn(task, [this, r] {
              bool up;
              {
                zelt_pimutex_guard g(mu_);
                // The timeout may have released the call while this function was queued, so the
                // state is checked again before the kit is used.
                up = conn_ == kConnUp;
              }
              if (up) processPendingPositionRequest(r);
            }))
          return;
      }
    }
  }
  sendLocationReport(Location{sizeof(Location)}, WIFI_POS_FAILED);
}

// The caller holds mu_. The kit gets the state that deInit saved at its last close; a file that is
// missing, too large or only partly read means starting without any.
bool WifiPositioningEngine::initKit() {
  if (!macKnown_) {
    WIFI_LOG("initSkyLib: no MAC address yet");
    return false;
  }
  std::vector<uint8_t> state;
  const int64_t n = LocFSIface::size(WIFI_KIT_STATE_PATH);
  if (n > 0 && n < 65536) {
    state.resize((size_t)n);
    if (LocFSIface::read(state.data(), (uint32_t)n, (uint32_t)n, WIFI_KIT_STATE_PATH) != (uint32_t)n) state.clear();
  }
  wpk_errno_t err = WPK_ERROR_NONE;
  if (wpk_open(&err, mac_, cfg_.partnerId, state.empty() ? nullptr : state.data(), state.size()) != 0) {
    WIFI_LOG("initSkyLib: %s", wpk_perror(err));
    return false;
  }
  return true;
}

// Builds the kit's request from the scan and the serving cell, then takes the position from the
// kit or the server. Runs on the download task, with mu_ held for the kit calls and free during
// the exchange.
void WifiPositioningEngine::processPendingPositionRequest(const WifiScanResult &r) {
  uint8_t code = WIFI_POS_FAILED;
  Location cached{};
  bool ask = false, have_cached = false;
  std::vector<uint8_t> request;
  uint32_t answer_size = 0;
  // The kit's context lives in this buffer, so it must stay in place and unchanged in size until
  // wpk_decode is done with ctx.
  std::vector<uint8_t> ws;
  wpk_ctx_t *ctx = nullptr;
  {
    zelt_pimutex_guard g(mu_);
    // Checked again because the request may have ended between the caller's check and this lock.
    if (waitingForScan_ || !inProgress_ || conn_ != kConnUp || !kitOpen_) {
      WIFI_LOG("Wi-Fi request refused");
    } else {
      wpk_errno_t err = WPK_ERROR_NONE;
      const uint32_t size = wpk_sizeof_workspace();
      if (size >= 1 && size <= 65536) {
        ws.assign(size, 0);
        ctx = wpk_new_request(ws.data(), size, &err);
      }
      if (ctx != nullptr) {
        for (size_t i = 0; i < r.aps.size(); i++) {
          const WifiApRecord &ap = r.aps[i];
          // An access point that the kit rejects is logged and skipped; the others still count.
          if (wpk_add_ap(ctx, &err, ap.mac, utc_sec(), ap.rssi, wifiChannelToMhz(ap.channel)) != 0)
            WIFI_LOG("error %s adding ap %d", wpk_perror(err), (int)i);
          else
            WIFI_LOG("Added MAC %02X:%02X:%02X:%02X:%02X:%02X", ap.mac[0], ap.mac[1], ap.mac[2], ap.mac[3], ap.mac[4],
                     ap.mac[5]);
        }
        if (cell_.valid) {
          const WifiServingCell &c = cell_;
          // Technology 0 gives type 1, technology 6 with sub-mode 3 gives 2, and technology 6
          // otherwise gives 3. Other technologies also get 3 here, but the test below adds no cell
          // for them.
          const uint8_t type = c.technology == 0 ? 1 : (c.technology == 6 && c.subMode == 3 ? 2 : 3);
          const uint32_t area = c.technology == 0 ? c.lac : c.tac;
          if (c.technology == 0 || c.technology == 6) {
            if (wpk_add_cell(ctx, &err, type, c.mcc, c.mnc, area, c.cellId, c.signal) != 0)
              WIFI_LOG("error %s adding %s beacon", wpk_perror(err), type == 1 ? "GSM" : (type == 2 ? "NB IOT" : "LTE"));
          }
        }
        const int32_t n = wpk_sizeof_request(ctx, &err);
        if (n > 0) {
          request.assign((size_t)n, 0);
          wpk_location_t pos{};
          // Three outcomes: the kit wants the server, and answer_size says how much to read; it
          // knows the position already; or it failed, and the failure report at the end follows.
          const wpk_finalize_t f = wpk_finalize(ctx, &err, request.data(), (uint32_t)n, &pos, &answer_size);
          if (f == WPK_FINALIZE_ASK_SERVER) {
            ask = true;
          } else if (f == WPK_FINALIZE_CACHED) {
            cached = make_location(pos);
            have_cached = true;
            WIFI_LOG("cached position: latitude: %d, longitude: %d hpe %d", (int)pos.lat, (int)pos.lon, pos.hpe);
          } else {
            WIFI_LOG("wpk_finalize: %s", wpk_perror(err));
          }
        }
      }
    }
  }
  if (have_cached) {
    sendLocationReport(cached, WIFI_POS_OK);
    return;
  }
  if (ask) {
    std::vector<uint8_t> answer;
    const int r2 = sendPositionRequest(request.data(), (uint32_t)request.size(), answer_size, &answer);
    if (r2 == 0 && answer.empty()) return;  // nothing came: the request timer answers
    if (r2 == 0) {
      zelt_pimutex_guard g(mu_);
      // The timeout may have ended the request during the exchange. deInit has then closed the
      // kit, and ctx must not be decoded.
      if (!inProgress_) return;
      wpk_errno_t err = WPK_ERROR_NONE;
      wpk_location_t pos{};
      if (wpk_decode(ctx, &err, answer.data(), (uint32_t)answer.size(), &pos) == 0) {
        cached = make_location(pos);
        code = WIFI_POS_OK;
        WIFI_LOG("Wi-Fi position %d.%07d %d.%07d hpe %u", (int)pos.lat, 0, (int)pos.lon, 0, pos.hpe);
      } else {
        WIFI_LOG("wpk_decode: %s", wpk_perror(err));
      }
    }
  }
  sendLocationReport(cached, code);
}

// Returns 0 once the request is sent, even if no answer or only part of one came; answer then
// holds the bytes received. The other values tell which step failed: 9 resolve, 8 open, 4 connect,
// 6 send.
int WifiPositioningEngine::sendPositionRequest(const uint8_t *buf, uint32_t len, uint32_t answer_size,
                                               std::vector<uint8_t> *answer) {
  std::string host;
  uint16_t port;
  {
    // Host and port are copied so that the mutex is not held while the network is in use.
    zelt_pimutex_guard g(mu_);
    host = cfg_.serverUrl;
    port = cfg_.port;
  }
  PalNetIfOptions o;
  o.receiveTimeoutSec = kRequestTimeoutSec;
  PalNetIf s(false, &net_, o);
  if (s.resolve(host.c_str(), port) != 0) return 9;
  if (s.openSocket() != 0) return 8;
  if (s.connect() != 0) return 4;
  if (s.send(buf, len) != 0) return 6;
  // Caps what the kit asks for: 300 stays 300, 9000 becomes 4096.
  const uint32_t want = answer_size < kAnswerMax ? answer_size : kAnswerMax;
  answer->assign(want, 0);
  uint32_t got = 0;
  // Until the kit's answer size or the peer's close; the request timer ends
  // a server that neither answers nor closes.
  while (got < want) {
    const int n = s.receive(answer->data() + got, want - got);
    if (n <= 0) break;
    got += (uint32_t)n;
    zelt_pimutex_guard g(mu_);
    // Once the timeout has reported, further bytes are of no use, and leaving frees the download
    // task for the release queued behind.
    if (!inProgress_) break;
  }
  answer->resize(got);
  return 0;
}

// The caller holds mu_. Closing the kit after each single shot yields its state, which is saved
// for the next initKit; the buffer that wpk_close hands over is freed here.
void WifiPositioningEngine::deInit() {
  timer_.stop();
  inProgress_ = false;
  requestMode_ = kModeStopped;
  if (kitOpen_) {
    kitOpen_ = false;
    wpk_errno_t err = WPK_ERROR_NONE;
    void *state = nullptr;
    size_t n = 0;
    if (wpk_close(&err, &state, &n) != 0) WIFI_LOG("kit close: %s", wpk_perror(err));
    if (state != nullptr) {
      efs_unlink(WIFI_KIT_STATE_PATH);
      if (LocFSIface::write(state, (uint32_t)n, WIFI_KIT_STATE_PATH, false) != n) WIFI_LOG("kit state not saved");
      std::free(state);
    }
  }
}

// The single way a request ends, from whichever task gets here first. Under the mutex it stops the
// timer, closes the kit and keeps the report; then it posts the report to the adapter's task and
// the release of the data call to the download task.
void WifiPositioningEngine::sendLocationReport(const Location &l, uint8_t code, bool fromLast) {
  Location report = l;
  WifiPositioningLumoAdapter *a;
  {
    zelt_pimutex_guard g(mu_);
    if (!inProgress_) return;  // a late second answer: the request has had its report
    timer_.stop();
    const uint64_t elapsed = now_ms() - startMs_;
    if (requestMode_ == kModeSingleShot) deInit();
    inProgress_ = false;
    if (code == WIFI_POS_OK) WIFI_LOG("Wi-Fi position in %llu ms", (unsigned long long)elapsed);
    // The epoch constant is 64 bits wide, so the product 315964800000 does not overflow.
    report.timestamp = now_ms() + kGpsEpochUnixSec * 1000u;
    // Failed reports are kept as well. They lack the 0x11 flags, so after a failure the next
    // request cannot be answered from the last position.
    last_ = report;
    lastMs_ = now_ms();
    if (code == WIFI_POS_OK && !fromLast) fromLast_ = 0;
    a = adapter_;
  }
  // Without an adapter the report is dropped, but the request has ended and the data call is still
  // released below.
  if (a != nullptr && a->api() != nullptr) {
    LumoApiBase *api = a->api();
    a->post([api, report, code] { api->reportWifiPosition(report, code); });
    engineStatus(code == WIFI_POS_OK ? kStatusWifiSuccess : kStatusWifiFailed);
  }
  MsgTask *task = loc_download_task();
  // Queued behind an exchange that may still be running on the same task, so the call is not taken
  // away beneath it.
  if (task == nullptr || !loc_post_fn(task, [this] {
        bool up;
        {
          zelt_pimutex_guard g(mu_);
          up = conn_ == kConnUp;
        }
        if (up && net_.disconnect(kConnectWaitSec) == 0) {
          zelt_pimutex_guard g(mu_);
          conn_ = kConnReleased;
        }
      }))
    WIFI_LOG("Wi-Fi positioning: no task to release the data call");
}

}  // namespace

// True only if the motion session runs, the last motion state has its low bit set, both ages are
// within their limits and the last position is valid.
bool wifiDeviceStaticAndLastLocationValid(const WifiConfig &cfg, bool motionSessionStarted,
                                          const WifiMotionRecord &motion, const Location &last, uint64_t lastMs,
                                          uint32_t answersFromLast, uint64_t nowMs) {
  if (!motionSessionStarted) return false;
  // Neither time may lie ahead of now: the ages below are differences.
  if (motion.timeMs > nowMs || lastMs > nowMs) return false;
  const uint64_t motionAge = nowMs - motion.timeMs, positionAge = nowMs - lastMs;
  WIFI_LOG("Wi-Fi motion age %llu ms, position age %llu ms", (unsigned long long)motionAge,
           (unsigned long long)positionAge);
  const bool valid = last.timestamp != 0 && (last.flags & 0x11u) == 0x11u;
  // Limits are inclusive: with cachedAnswerLimit 3 the counts 0 to 3 pass, which allows four
  // repeats in a row. Each repeat also renews lastMs in the engine, so it is this count, not the
  // position's age, that ends a run of closely spaced repeats.
  return (motion.state & 1u) != 0 && motionAge <= cfg.motionAgeMs && positionAge <= cfg.positionAgeMs &&
         answersFromLast <= cfg.cachedAnswerLimit && valid;
}

// Must be called before the engine's first request, since the starter is looked up once, when the
// motion client is started after init.
void wifi_pos_set_motion_starter(uint32_t (*start)(WifiMotionReportFn report)) { g_motion_starter = start; }

// Returns null when memory runs out. The engine is not made here but by the first Wi-Fi request.
LocEngineAdapter *wifi_positioning_adapter_create(void *context, LumoApiBase *api, MsgTask *task) {
  return new (std::nothrow) WifiPositioningLumoAdapter(context, api, task);
}
