// The fused-location adapter's single shots (technology, accuracy checks,
// supervision) and its handling of the modem's reports (flp_adapter.h).
#include <cmath>
#include <cstring>
#include <string>

#include "flp_adapter.h"
#include "loc_clock.h"
#include "loc_db.h"
#include "loc_nmea.h"
#include "loc_system_status.h"
#include "location_frame.h"

namespace {

constexpr const char *kLkvItemsPath = "/location/readonly/lkvwwan_nv_items.db";
constexpr uint64_t kNoBlacklist = 0xFFFFFFFFull;
constexpr uint32_t kGnssTimeoutExtraMs = 500;
constexpr uint64_t kWeakWindowMs = 60000;
constexpr uint64_t kWeakGapMs = 5000;

uint64_t now_ms() { return loc_engine_time_ms(false); }

// The terrestrial back-off time in seconds of the engine clock (none: the
// all-ones low word).
uint64_t blacklist_time() {
  std::string value;
  if (LocDBIface::get(kLkvItemsPath, "blacklisttime", &value) != 0 || value.empty()) return kNoBlacklist;
  return loc_util_string_to_uint64(value.c_str());
}

}  // namespace

/* ---- technology and accuracy ------------------------------------------------ */

uint8_t FlpLocationAdapter::chooseTechnology(const LocSingleShotRequest &r) const {
  const bool lkv = conf_.LKV_MCS_POSITIONING_ENABLED != 0;
  const bool wifi = conf_.WIFI_POSITIONING_ENABLED != 0;
  switch (r.power) {
    case 0:
      return FLP_TECH_GNSS;
    case 1:
      return (lkv && r.accuracy != 1) ? FLP_TECH_TERRESTRIAL : FLP_TECH_BEST_AVAILABLE;
    case 2:
      if (lkv && wifi) return r.accuracy == 3 ? FLP_TECH_WIFI : FLP_TECH_TERRESTRIAL;
      if (lkv) return FLP_TECH_TERRESTRIAL;
      if (wifi) return FLP_TECH_WIFI;
      return FLP_TECH_BEST_AVAILABLE;
    default:
      LOC_LOG("FLP: power level %u has no technology", r.power);
      return FLP_TECH_NONE;
  }
}

bool FlpLocationAdapter::accuracyCheck(const Location &pos, uint8_t accuracyLevel, uint8_t powerLevel) const {
  const float a = pos.accuracy;
  if (std::isnan(a) || a <= 0.0f) return false;
  switch (accuracyLevel) {
    case 0:
      switch (powerLevel) {
        case 0:
          return a < 50.0f;
        case 1:
          return conf_.WWAN_ACCURACY_THRESHOLD == 0 || a < static_cast<float>(conf_.WWAN_ACCURACY_THRESHOLD);
        case 2:
          return a < 100.0f;
        default:
          LOC_LOG("FLP: accuracy check of power level %u", powerLevel);
          return false;
      }
    case 1:
      return a < static_cast<float>(conf_.LOW_ACCURACY_THRESHOLD);
    case 2:
      return a < static_cast<float>(conf_.MED_ACCURACY_THRESHOLD);
    case 3:
      return a < static_cast<float>(conf_.HIGH_ACCURACY_THRESHOLD);
    default:
      LOC_LOG("FLP: accuracy level %u is unknown", accuracyLevel);
      return false;
  }
}

/* ---- single shots ------------------------------------------------------------- */

uint32_t FlpLocationAdapter::startGnssShot(const LocSingleShotRequest &request) {
  LocSingleShotRequest r = request;
  if (r.accuracy == 0) r.accuracy = static_cast<uint8_t>(conf_.ACCURACY);
  r.timeout += kGnssTimeoutExtraMs;
  engineLoaded_ = 0;
  return api() ? api()->startSingleFix(r) : 1;
}

void FlpLocationAdapter::singleShot(LocationAPI *client, void *alternate, uint32_t id,
                                    const LocSingleShotRequest &request, uint8_t forced) {
  if ((client == nullptr) == (alternate == nullptr)) {
    if (client) reportResponse(client, LOCATION_ERROR_INVALID_PARAMETER, id);
    return;
  }
  if (client) {
    auto it = clients_.find(client);
    if (it == clients_.end() || it->second.callbacks.singleShotCb == nullptr) {
      reportResponse(client, LOCATION_ERROR_CALLBACK_MISSING, id);
      return;
    }
  }
  if (request.timeout == 0) {
    if (client) reportResponse(client, LOCATION_ERROR_INVALID_PARAMETER, id);
    return;
  }
  const uint8_t tech = forced ? forced : chooseTechnology(request);
  bool joined = false;
  for (const auto &[key, r] : singleShots_) {
    if (r.request.power == request.power && r.request.accuracy == request.accuracy && r.technology < 5 &&
        inProgress_[r.technology]) {
      joined = true;
      break;
    }
  }
  uint32_t err = 0;
  bool answered = false;
  Location good{};
  if (!joined) {
    switch (tech) {
      case FLP_TECH_BEST_AVAILABLE: {
        if (conf_.NO_ZPP_BEFORE_WWAN == 0 && api()) {
          good.size = sizeof(good);
          if (api()->getBestAvailablePosition(&good) == 0 && accuracyCheck(good, request.accuracy, request.power)) {
            answered = true;
            break;
          }
        }
        err = api() ? api()->requestZppFix(0) : 1;
        if (err == 0) inProgress_[FLP_TECH_BEST_AVAILABLE] = 1;
        break;
      }
      case FLP_TECH_TERRESTRIAL: {
        const uint64_t until = blacklist_time();
        const uint64_t now_s = now_ms() / 1000;
        if (until != kNoBlacklist && now_s < until) {
          LOC_LOG("FLP: terrestrial positioning backed off for %u s more", static_cast<unsigned>(until - now_s));
          if (client) reportResponse(client, LOCATION_ERROR_TERRESTRIAL_BACKED_OFF, id);
          return;
        }
        const uint32_t seconds = request.timeout < 256000 ? request.timeout / 1000 : 255;
        err = api() ? api()->requestZppFix(static_cast<uint8_t>(seconds)) : 1;
        if (err == 0) inProgress_[FLP_TECH_TERRESTRIAL] = 1;
        break;
      }
      case FLP_TECH_WIFI:
        // Offered to the adapters; when none takes it the request only
        // waits for its time-out.
        if (api() && api()->requestSingleShot(&request, FLP_TECH_WIFI, this)) inProgress_[FLP_TECH_WIFI] = 1;
        break;
      case FLP_TECH_GNSS:
        err = startGnssShot(request);
        if (err == 0) inProgress_[FLP_TECH_GNSS] = 1;
        break;
      default:
        break;
    }
  }
  if (err != 0) {
    LOC_LOG("FLP: single shot %u failed to start (%u)", id, err);
    if (client) reportResponse(client, err, id);
    return;
  }
  if (!answered) {
    FlpSingleShotRecord rec{};
    rec.created = now_ms();
    rec.request = request;
    rec.alternate = alternate;
    rec.technology = tech;
    rec.weak = 1;
    singleShots_[{client, id}] = rec;
    if (!timerRunning_) {
      supervision_.start();
      timerRunning_ = 1;
    }
  }
  if (client) {
    reportResponse(client, 0, id);
    clearLoadBytes(client);
  }
  if (answered) {
    // The good best-available position answers this request straight away.
    FlpSingleShotRecord rec{};
    rec.created = now_ms();
    rec.request = request;
    rec.technology = tech;
    singleShots_[{client, id}] = rec;
    reportZppFixWith(good, false, true);
  }
}

void FlpLocationAdapter::afterShotsChanged(bool gnssExpired) {
  if (!gnssShotPending()) {
    if (!combined_.empty()) {
      restartCombined();
    } else if (gnssExpired && api()) {
      api()->stopFix();
    }
  }
  if (singleShots_.empty() && timerRunning_) {
    supervision_.stop();
    timerRunning_ = 0;
  }
}

void FlpLocationAdapter::cancelSingleShot(LocationAPI *client, uint32_t id) {
  auto it = singleShots_.find({client, id});
  if (it == singleShots_.end()) {
    reportResponse(client, LOCATION_ERROR_ID_UNKNOWN, id);
    return;
  }
  const bool gnss = it->second.request.power == 0;
  singleShots_.erase(it);
  afterShotsChanged(gnss);
  reportResponse(client, 0, id);
}

void FlpLocationAdapter::answerShot(std::map<LocationSessionKey, FlpSingleShotRecord>::iterator it,
                                    const Location &pos, uint32_t error) {
  LocationAPI *client = it->first.client;
  singleShots_.erase(it);
  if (client == nullptr) return;
  auto c = clients_.find(client);
  if (c != clients_.end() && c->second.callbacks.singleShotCb) c->second.callbacks.singleShotCb(client, pos, error);
}

void FlpLocationAdapter::onTimer(void *) { supervise(); }

void FlpLocationAdapter::supervise() {
  const uint64_t now = now_ms();
  bool gnssExpired = false;
  for (auto it = singleShots_.begin(); it != singleShots_.end();) {
    FlpSingleShotRecord &r = it->second;
    if (now - r.created < r.request.timeout) {
      ++it;
      continue;
    }
    auto next = std::next(it);
    if (r.request.power == 0) gnssExpired = true;
    LocationAPI *client = it->first.client;
    auto c = client ? clients_.find(client) : clients_.end();
    if (c == clients_.end() || c->second.callbacks.singleShotCb == nullptr) {
      singleShots_.erase(it);
      it = next;
      continue;
    }
    Location best{};
    best.size = sizeof(best);
    if (api() && api()->getBestAvailablePosition(&best) == 0 && accuracyCheck(best, r.request.accuracy, r.request.power)) {
      answerShot(it, best, 0);
    } else {
      if (r.request.power == 0 && r.weak == 1 && c->second.loadReported) statusToAll(FLP_STATUS_WEAK_GNSS_SIGNALS);
      if (r.candidate.size == sizeof(Location)) {
        const Location cand = r.candidate;
        answerShot(it, cand, LOCATION_ERROR_ACCURACY_CHECK_FAILED);
      } else {
        if (!engineLoaded_ && !c->second.loadFailedReported) statusToAll(FLP_STATUS_LOAD_FAILED);
        Location empty{};
        answerShot(it, empty, LOCATION_ERROR_TIMEOUT);
      }
    }
    it = next;
  }
  afterShotsChanged(gnssExpired);
}

/* ---- engine statuses -------------------------------------------------------- */

void FlpLocationAdapter::statusTo(LocationAPI *client, const FlpClientRecord &rec, uint8_t status) {
  if (rec.callbacks.systemInfoCb == nullptr) return;
  LocSystemInfo info{};
  info.size = sizeof(info);
  info.flags = LOC_SYSINFO_ENGINE_STATUS;
  info.engineStatus = status;
  rec.callbacks.systemInfoCb(client, info);
}

void FlpLocationAdapter::statusToAll(uint8_t status) {
  for (auto &[client, rec] : clients_) {
    statusTo(client, rec, status);
    if (status == FLP_STATUS_LOAD_FAILED) rec.loadFailedReported = 1;
  }
}

bool FlpLocationAdapter::reportEngineStatus(uint32_t status, uint32_t value) {
  // value: 0 every client, else the one client it names.
  auto *only = reinterpret_cast<LocationAPI *>(static_cast<uintptr_t>(value));
  for (auto &[client, rec] : clients_) {
    if (only == nullptr || only == client) statusTo(client, rec, static_cast<uint8_t>(status));
  }
  return true;
}

bool FlpLocationAdapter::clientHasSession(LocationAPI *client) const {
  for (const auto &[k, s] : combined_) {
    if (k.client == client) return true;
  }
  for (const auto &[k, s] : batching_) {
    if (k.client == client) return true;
  }
  for (const auto &[k, s] : singleShots_) {
    if (k.client == client) return true;
  }
  return false;
}

bool FlpLocationAdapter::anyNmeaClient() const {
  for (const auto &[client, rec] : clients_) {
    if (rec.callbacks.nmeaCb) return true;
  }
  return false;
}

/* ---- reports ------------------------------------------------------------------ */

void FlpLocationAdapter::answerShotsWith(const Location &pos,
                                         bool (*concerned)(const FlpLocationAdapter &, const FlpSingleShotRecord &),
                                         bool sendSuccess) {
  for (auto it = singleShots_.begin(); it != singleShots_.end();) {
    auto next = std::next(it);
    FlpSingleShotRecord &r = it->second;
    if (!concerned(*this, r)) {
      it = next;
      continue;
    }
    r.candidate = pos;
    r.candidate.size = sizeof(Location);
    if (!accuracyCheck(pos, r.request.accuracy, r.request.power)) {
      statusToAll(FLP_STATUS_POS_ACC_CHECK_FAILED);
    } else {
      if (sendSuccess) statusToAll(FLP_STATUS_FIX_SUCCESS);
      const bool gnss = r.request.power == 0;
      answerShot(it, pos, 0);
      if (gnss) afterShotsChanged(false);
    }
    it = next;
  }
  if (singleShots_.empty() && timerRunning_) {
    supervision_.stop();
    timerRunning_ = 0;
  }
}

void FlpLocationAdapter::emitNmea(const std::string &text, uint8_t source) {
  if (!text.empty()) reportNmea(text.c_str(), text.size(), source);
}

bool FlpLocationAdapter::reportPosition(const Location &location, const LocationInfo &info, uint32_t status) {
  svUsedValid_ = 0;
  if (status != 1) inProgress_[FLP_TECH_GNSS] = 0;
  if (info.flags & LOCATION_INFO_HAS_SV_USED) {
    svUsedValid_ = 1;
    std::memcpy(svUsed_, info.svUsed, sizeof(svUsed_));
  }
  // Engine status of the session's status, to clients with a session.
  int engineStatus = -1;
  switch (status) {
    case 4:
      engineStatus = FLP_STATUS_LOAD_FAILED;
      engineLoaded_ = 0;
      break;
    case 2:
      engineStatus = FLP_STATUS_FIX_FAILED;
      engineLoaded_ = 0;
      break;
    case 1:
      engineStatus = FLP_STATUS_LOAD_SUCCESS;
      engineLoaded_ = 1;
      break;
    case 0:
      engineStatus = FLP_STATUS_FIX_SUCCESS;
      break;
    default:
      break;
  }
  if (engineStatus >= 0) {
    for (auto &[client, rec] : clients_) {
      if (rec.callbacks.systemInfoCb == nullptr || !clientHasSession(client)) continue;
      uint8_t s = static_cast<uint8_t>(engineStatus);
      if (s == FLP_STATUS_LOAD_FAILED && rec.loadReported) s = FLP_STATUS_UNLOADED;
      if (!rec.loadReported && engineLoaded_) {
        statusTo(client, rec, FLP_STATUS_LOAD_SUCCESS);
        rec.loadReported = 1;
      }
      if (s != FLP_STATUS_LOAD_SUCCESS) statusTo(client, rec, s);
      if (s == FLP_STATUS_LOAD_FAILED) rec.loadFailedReported = 1;
    }
  }
  if (status == 3) {
    const FlpSingleShotRecord *first = nullptr;
    for (auto &[key, r] : singleShots_) {
      if (r.request.power != 0) continue;
      r.candidate = location;
      r.candidate.size = sizeof(Location);
      if (!first) first = &r;
    }
    if (first) startGnssShot(first->request);
    return true;
  }
  if (status != 0 && status != 1) return true;
  if (!(listeners_ == 0 || combined_.size() > 1 || !singleShots_.empty())) return true;
  const bool sessions = !combined_.empty() || !singleShots_.empty();
  if (conf_.NMEA_PROVIDER == 0 && anyNmeaClient() && sessions &&
      (status != 1 || conf_.NMEA_FOR_INTERMEDIATE_POS != 0)) {
    uint8_t fromFix = 1;
    if (location.latitude == 0 && location.longitude == 0 && location.timestamp == 0) fromFix = 0;
    if (status == 1 && conf_.INTERMEDIATE_POS == 0) fromFix = 0;
    NmeaSentences sentences;
    loc_nmea_generate_pos(location, info, fromFix, sentences, 0, nmeaMask_);
    std::string joined;
    for (const auto &s : sentences) {
      LOC_LOG("NMEA %s", s.c_str());
      joined += s;
    }
    emitNmea(joined, status == 0 ? 1 : 2);
  }
  if (status == 0 || conf_.INTERMEDIATE_POS != 0) {
    for (auto &[key, r] : singleShots_) {
      if (r.request.power == 0) {
        r.candidate = location;
        r.candidate.size = sizeof(Location);
      }
    }
    for (auto &[client, rec] : clients_) {
      if (rec.callbacks.trackingCb == nullptr) continue;
      bool tracking = false;
      for (const auto &[k, s] : combined_) tracking = tracking || k.client == client;
      if (tracking) rec.callbacks.trackingCb(client, location);
    }
    answerShotsWith(location, [](const FlpLocationAdapter &, const FlpSingleShotRecord &) { return true; },
                    engineStatus != FLP_STATUS_FIX_SUCCESS);
  }
  return true;
}

bool FlpLocationAdapter::reportZppFix(const Location &location, uint32_t) {
  return reportZppFixWith(location, false, false);
}

bool FlpLocationAdapter::reportZppFixWith(const Location &location, bool needQuery, bool noQuery) {
  inProgress_[FLP_TECH_BEST_AVAILABLE] = 0;
  inProgress_[FLP_TECH_TERRESTRIAL] = 0;
  Location chosen = location;
  if (!noQuery && conf_.NO_ZPP_BEFORE_WWAN == 0) {
    Location best{};
    best.size = sizeof(best);
    const bool ok = api() && api()->getBestAvailablePosition(&best) == 0;
    if (needQuery) {
      if (!ok) return false;
      chosen = best;
    } else if (ok && best.accuracy > 0 && best.accuracy < location.accuracy) {
      chosen = best;
    }
  } else if (needQuery) {
    return false;
  }
  answerShotsWith(chosen,
                  [](const FlpLocationAdapter &a, const FlpSingleShotRecord &r) {
                    const uint8_t t = a.chooseTechnology(r.request);
                    return t == FLP_TECH_BEST_AVAILABLE || t == FLP_TECH_TERRESTRIAL;
                  },
                  true);
  return true;
}

bool FlpLocationAdapter::reportWifiPosition(const Location &location, uint8_t code) {
  inProgress_[FLP_TECH_WIFI] = 0;
  Location chosen = location;
  Location best{};
  best.size = sizeof(best);
  const bool ok = api() && api()->getBestAvailablePosition(&best) == 0;
  // A failure with nothing better to offer still answers the waiting
  // shots, with the engine's code: left alone they would wait for their
  // supervision time-out and never learn why.
  if (!ok && code != 0) LOC_LOG("FLP: Wi-Fi position failed (%u) and no best available position", code);
  if (ok && best.accuracy > 0 && best.accuracy < location.accuracy) chosen = best;
  LOC_LOG("wifiAdapterSingleshotCb %d %d", static_cast<int>(chosen.latitude), static_cast<int>(chosen.longitude));
  for (auto it = singleShots_.begin(); it != singleShots_.end();) {
    auto next = std::next(it);
    if (it->second.request.power == 2) answerShot(it, chosen, code);
    it = next;
  }
  if (code == 0 && api()) api()->injectPosition(chosen.latitude, chosen.longitude, 1000.0f);
  afterShotsChanged(false);
  return true;
}

uint32_t FlpLocationAdapter::requestSingleShot(const LocSingleShotRequest *request, uint32_t technology,
                                               void *requester) {
  if (technology != FLP_TECH_GNSS || request == nullptr) return 0;
  LocSingleShotRequest r = *request;
  if (r.timeout == 0) r.timeout = conf_.SINGLESHOT_TIMEOUT;
  singleShotCommand(nullptr, requester, r, 0);
  return 1;
}

bool FlpLocationAdapter::reportBatchedLocations(const Location *locations, size_t count) {
  for (auto &[client, rec] : clients_) {
    if (rec.callbacks.batchingCb == nullptr) continue;
    bool batching = false;
    for (const auto &[k, o] : batching_) batching = batching || k.client == client;
    if (batching) rec.callbacks.batchingCb(client, count, locations);
  }
  return true;
}

bool FlpLocationAdapter::reportNmea(const char *sentence, size_t length, uint8_t source) {
  bool handled = false;
  LocationStatusReport report{};
  report.size = sizeof(report);
  if (systemStatus_) {
    handled = systemStatus_->setNmeaString(sentence, length);
    SystemStatusReports reports;
    systemStatus_->getReport(reports, true);
    if (!reports.list3.empty()) {
      const auto &item = reports.list3.back();
      report.value14 = item.field9_17[5];
      report.value15 = item.field9_17[6];
      report.value16 = item.field9_17[7];
      report.value17 = item.field9_17[8];
    }
  }
  if (listeners_ != 0) {
    for (auto &[client, rec] : clients_) {
      if (rec.callbacks.statusReportCb == nullptr) continue;
      bool tracking = false;
      for (const auto &[k, s] : combined_) tracking = tracking || k.client == client;
      if (tracking) rec.callbacks.statusReportCb(client, report);
    }
  }
  LocationNmeaRecord nmea{};
  nmea.size = sizeof(nmea);
  nmea.timestamp = now_ms();
  nmea.text = sentence;
  nmea.length = static_cast<uint32_t>(length);
  nmea.source = source;
  for (auto &[client, rec] : clients_) {
    if (rec.callbacks.nmeaCb) rec.callbacks.nmeaCb(client, nmea);
  }
  return handled;
}

bool FlpLocationAdapter::reportSv(const GnssSvNotification &svIn) {
  const bool weak = loc_sv_is_weak(svIn);
  for (auto &[key, r] : singleShots_) {
    if (r.weak == 1) r.weak = weak ? 1 : 0;
  }
  const uint64_t now = now_ms();
  for (auto &[client, rec] : clients_) {
    if (!weak) {
      rec.weakWindowStart = 0;
      continue;
    }
    if (rec.weakWindowStart == 0) rec.weakWindowStart = now;
    if (rec.lastWeakReport != 0 && now - rec.lastWeakReport <= kWeakGapMs) {
      if (now - rec.weakWindowStart >= kWeakWindowMs) {
        statusTo(client, rec, FLP_STATUS_WEAK_GNSS_SIGNALS);
        rec.weakWindowStart = 0;
      }
    } else {
      rec.weakWindowStart = now;
    }
    rec.lastWeakReport = now;
  }
  GnssSvNotification sv = svIn;
  if (svUsedValid_) {
    const uint32_t count = sv.count < GNSS_SV_MAX ? sv.count : GNSS_SV_MAX;
    for (uint32_t i = 0; i < count; i++) {
      GnssSv &s = sv.sv[i];
      int mask = -1;
      switch (s.constellation) {
        case LOC_CONSTELLATION_GPS:
          mask = LOC_SV_GPS;
          break;
        case LOC_CONSTELLATION_GLONASS:
          mask = LOC_SV_GLONASS;
          break;
        case LOC_CONSTELLATION_QZSS:
          mask = LOC_SV_QZSS;
          break;
        case LOC_CONSTELLATION_BEIDOU:
          mask = LOC_SV_BEIDOU;
          break;
        case LOC_CONSTELLATION_GALILEO:
          mask = LOC_SV_GALILEO;
          break;
        default:
          break;
      }
      if (mask >= 0 && s.svId >= 1 && s.svId <= 64 && (svUsed_[mask] & (1ull << (s.svId - 1)))) {
        s.flags |= GNSS_SV_USED_IN_FIX;
      }
    }
  }
  if (conf_.NMEA_PROVIDER == 0 && anyNmeaClient() && (!combined_.empty() || !singleShots_.empty())) {
    NmeaSentences sentences;
    loc_nmea_generate_sv(sv, sentences, nmeaMask_);
    std::string joined;
    for (const auto &s : sentences) joined += s;
    emitNmea(joined, 3);
  }
  svUsedValid_ = 0;
  return true;
}

/* ---- assistance-data information -------------------------------------------- */

uint32_t FlpLocationAdapter::pravoUrlMask(const char *url) {
  if (url == nullptr) return 0;
  const char *start = std::strstr(url, "pravo3");
  const char *dot = start ? std::strrchr(start + 6, '.') : nullptr;
  if (start == nullptr || dot == nullptr) {
    LOC_LOG("path unexpected [%s]", url);
    return 0;
  }
  LOC_LOG("PRAVO URL : %s", url);
  uint32_t mask = 0;
  for (const char *p = start + 6; p < dot; p++) {
    switch (*p) {
      case 'g':
      case 'G':
        mask |= 0x01;
        break;
      case 'e':
      case 'E':
        mask |= 0x02;
        break;
      case 'r':
      case 'R':
        mask |= 0x04;
        break;
      case 'j':
      case 'J':
        mask |= 0x08;
        break;
      case 'c':
      case 'C':
      case 'b':
      case 'B':
        mask |= 0x10;
        break;
      case 'i':
      case 'I':
        mask |= 0x20;
        break;
      default:
        break;
    }
  }
  return mask;
}

void FlpLocationAdapter::setPravoUrls(const char *url1, const char *url2, const char *url3) {
  const uint32_t mask = pravoUrlMask(url1) | pravoUrlMask(url2) | pravoUrlMask(url3);
  if (mask != 0) nmeaMask_ = mask;
}

bool FlpLocationAdapter::reportPravoInfo(uint32_t, uint32_t, uint32_t, const void *) {
  // The assistance-data information's server URLs reach the adapter with
  // the assistance-data client (setPravoUrls); nothing else is kept here.
  return true;
}
