// The assistance client: when the data file, the integrity file and the
// network time are due, the download and time workers, the results, the
// retries and the daily throttle.
//
// Every member is touched on the binding's task (the engine's worker
// task) except in the two workers, which run on the download task, read
// only the settings and the data call, send statuses 1, 2 (and 3, 7 from
// the worker task) and post their results back.
#include "pravo_client.h"

#include <atomic>

#include "loc_clock.h"
#include "loc_download_task.h"
#include "msg.h"
#include "pravo_apis.h"
#include "prng.h"

#define PRAVO_LOG(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, __VA_ARGS__)

namespace {

constexpr uint32_t kBootupDelaySec = 3;
constexpr uint32_t kNtpDelaySec = 2;
constexpr uint32_t kDataCallUpSec = 60;
constexpr uint32_t kDataCallDownSec = 5;
constexpr uint32_t kIntegrityRetrySec = 300;
constexpr uint32_t kSystemTimeUncMs = 12000;
constexpr uint64_t kValidTimeMs = 315360000;
constexpr uint32_t kEngineUpIntegrityDefaultSec = 5;
constexpr uint32_t kNoVersionCheckBit = 0x10;

std::atomic<PravoClient *> g_live{nullptr};

const char *const kTimerNames[PravoClient::kTimerCount] = {
    "pravo timer",           "pravo retry timer", "bootup_delay_timer", "pravo integrity timer",
    "pravo integrity retry timer", "ntp timer",   "ntp retry timer",    "ntp delay timer"};

struct TimerOwner {
  PravoClient *client;
  int id;
};
TimerOwner g_timerOwners[PravoClient::kTimerCount];

uint32_t jitter(uint32_t base, uint32_t counter) { return (prng_next() % 60 + base) * counter; }

}  // namespace

PravoClient *PravoClient::live() { return g_live.load(); }

uint64_t PravoClient::nowSec() { return loc_engine_time_ms(true) / 1000; }
bool PravoClient::timeValid() { return loc_engine_time_ms(true) > kValidTimeMs; }
bool PravoClient::gnssLocked() const { return !PravoApis::instance().isGpsEnabled(); }
bool PravoClient::pravoEnabled() const { return PravoApis::instance().isPravoEnabled(); }

PravoClient::PravoClient(PravoModemBinding *binding)
    : binding_(binding), net_(&PravoClient::dataCallEvent, this), time_(&net_), data_(this) {
  for (int i = 0; i < kTimerCount; i++) {
    timers_[i] = std::make_unique<PravoTimer>(kTimerNames[i]);
    g_timerOwners[i] = {this, i};
    timers_[i]->set(i == kBootupDelayTimer ? kBootupDelaySec
                    : i == kNtpDelayTimer  ? kNtpDelaySec
                    : i == kNtpTimer       ? config_.ntpInterval
                                           : config_.retryIntervalBase,
                    [](void *o) {
                      auto *t = static_cast<TimerOwner *>(o);
                      PravoClient *c = t->client;
                      const auto id = static_cast<TimerId>(t->id);
                      c->post([c, id] { c->onTimer(id); });
                    },
                    &g_timerOwners[i]);
  }
  // The modem's boot time: kept across resets while the clock moves on.
  const uint64_t now = data_.platform().timeMs() / 1000;
  const int64_t stored = nv_.readTime("pravo_modem_boot_time");
  if (stored >= 0 && now >= (uint64_t)stored) {
    config_.modemBootTimeSec = (uint64_t)stored;
  } else {
    config_.modemBootTimeSec = now;
    nv_.saveItem("pravo_modem_boot_time", std::to_string(now));
    PRAVO_LOG("modem boot/reboot time set to 0x%x%x sec", (unsigned)(now >> 32), (unsigned)now);
  }
  g_live = this;
}

PravoClient::~PravoClient() {
  PravoClient *self = this;
  g_live.compare_exchange_strong(self, nullptr);
  for (auto &t : timers_) t->stop();
}

void PravoClient::post(std::function<void()> fn) {
  if (!loc_post_fn(binding_->task(), std::move(fn))) PRAVO_LOG("pravo: message not posted");
}

void PravoClient::requestPravoDownload(bool isRetry, uint32_t type) {
  post([this, isRetry, type] { handleDownloadRequest(isRetry, type); });
}
void PravoClient::requestIntegrityDownload(bool isRetry, uint32_t type) {
  post([this, isRetry, type] { handleIntegrityRequest(isRetry, type); });
}
void PravoClient::setPravoServers(const std::vector<std::string> &list) {
  post([this, list] { config_.setPravoServers(list); });
}
void PravoClient::setNtpServers(const std::vector<std::string> &list) {
  post([this, list] { config_.setNtpServers(list); });
}

void PravoClient::updateGpsLockStatus(bool enabled) {
  post([this, enabled] {
    if (!lockSeen_) {
      lockSeen_ = 1;
      timers_[kBootupDelayTimer]->start(kBootupDelaySec);
      return;
    }
    onGpsLockStatus(enabled);
  });
}

void PravoClient::onTimer(TimerId id) {
  switch (id) {
    case kPravoTimer: handleDownloadRequest(false, PRAVO_REQ_NONE); break;
    case kPravoRetryTimer:
      dataState_ = PRAVO_IDLE;
      handleDownloadRequest(true, PRAVO_REQ_NONE);
      break;
    case kIntegrityTimer: handleIntegrityRequest(false, 3); break;
    case kIntegrityRetryTimer:
      if (!pravoEnabled()) return;
      if (gnssLocked() && integrityState_ != PRAVO_IN_PROGRESS) {
        integrityState_ = PRAVO_DEFERRED;
        return;
      }
      if (integrityState_ == PRAVO_BLOCKED) integrityState_ = PRAVO_IDLE;
      handleIntegrityRequest(true, PRAVO_REQ_NONE);
      break;
    case kNtpTimer: requestNtpTime(false, PRAVO_REQ_NONE); break;
    case kNtpRetryTimer: requestNtpTime(true, PRAVO_REQ_NONE); break;
    case kNtpDelayTimer:
      requestNtpTime(true, timeRequestType_);
      timeRequestType_ = PRAVO_REQ_NONE;
      break;
    case kBootupDelayTimer: onGpsLockStatus(PravoApis::instance().isGpsEnabled()); break;
    default: break;
  }
}

void PravoClient::onGpsLockStatus(bool enabled) {
  if (timers_[kBootupDelayTimer]->isStarted()) timers_[kBootupDelayTimer]->stop();
  if (!enabled) {
    for (auto &t : timers_)
      if (t->isStarted()) t->stop();
    return;
  }
  if (!firstCycleDone_ && dataState_ == PRAVO_IDLE) {
    binding_->setVersionCheckMode(config_.versionCheck);
    if (pravoEnabled() && !gnssLocked()) binding_->queryPravoInfo(1, 0);
    uint32_t interval = config_.pravoInterval;
    const int64_t last = nv_.readTime("pravodownloadtime");
    if (last >= 0) {
      const uint64_t now = nowSec();
      const uint64_t since = now > (uint64_t)last ? now - (uint64_t)last : 0;
      interval = since < config_.pravoInterval ? (uint32_t)(config_.pravoInterval - since) : 0;
    }
    timers_[kPravoTimer]->start(interval);
    if (!config_.noPeriodicTime) timers_[kNtpTimer]->start(config_.ntpInterval);
    return;
  }
  if (integrityState_ == PRAVO_DEFERRED) {
    integrityState_ = PRAVO_IDLE;
    if (dataState_ != PRAVO_DEFERRED) handleIntegrityRequest(false, PRAVO_REQ_NONE);
  }
  if (dataState_ == PRAVO_DEFERRED) {
    dataState_ = PRAVO_IDLE;
    handleDownloadRequest(false, PRAVO_REQ_NONE);
  }
}

bool PravoClient::isDownloadAllowed(uint32_t kind) const {
  if (kind == PRAVO_KIND_INTEGRITY) return integrityDelay() == 0;
  if (!config_.throttleEnabled) return true;
  if (!timeValid() && nv_.readTime("pravodownloadtime") >= 0) return false;
  return nv_.getCount("pravo_request_rate") < 1;
}

void PravoClient::handleDownloadRequest(bool isRetry, uint32_t type) {
  if (!isRetry && type != 2 && config_.mpOnly) {
    PRAVO_LOG("pravo: the modem downloads data files itself");
    return;
  }
  if (dataState_ == PRAVO_IN_PROGRESS || dataState_ == PRAVO_BUSY || dataState_ == PRAVO_BLOCKED) {
    PRAVO_LOG("pravo: data file request dropped, state %d", (int)dataState_);
    return;
  }
  if (!pravoEnabled()) {
    PRAVO_LOG("pravo: disabled");
    post([this] { onDownloadResult(PRAVO_DL_DISABLED, ""); });
    return;
  }
  if (type != 2 && gnssLocked()) {
    dataState_ = PRAVO_DEFERRED;
    return;
  }
  if (!isDownloadAllowed(PRAVO_KIND_DATA)) {
    PRAVO_LOG("pravo: throttled");
    post([this] { binding_->reportEngineStatus(PRAVO_STATUS_DL_THROTTLED); });
    post([this] { onDownloadResult(PRAVO_DL_THROTTLED, ""); });
    return;
  }
  if (isRetry && dataRetries_ >= config_.retryTimesCap) {
    PRAVO_LOG("pravo: retries used up");
    return;
  }
  if (type != PRAVO_REQ_NONE) dataRequestType_ = type;
  if (!isRetry && timers_[kPravoRetryTimer]->isStarted()) {
    timers_[kPravoRetryTimer]->stop();
    dataRetries_ = 0;
  }
  downloadKind_ = PRAVO_KIND_DATA;
  startDownload(PRAVO_KIND_DATA);
}

void PravoClient::handleIntegrityRequest(bool isRetry, uint32_t type) {
  if (!binding_->isIntegritySupported() || !config_.integrityEnabled) return;
  const int64_t delay = integrityDelay();
  if (delay > 0) {
    timers_[kIntegrityTimer]->restart((uint32_t)delay);
    return;
  }
  if (integrityState_ == PRAVO_IN_PROGRESS) return;
  uint32_t backoff = 0;
  binding_->getBackoffTime(&backoff);
  if (type != PRAVO_REQ_NONE) dataRequestType_ = type;
  if (integrityState_ == PRAVO_BUSY || integrityState_ == PRAVO_BLOCKED) return;
  if (!pravoEnabled()) return;
  if (gnssLocked()) {
    integrityState_ = PRAVO_DEFERRED;
    return;
  }
  if (!isRetry && timers_[kIntegrityRetryTimer]->isStarted()) {
    timers_[kIntegrityRetryTimer]->stop();
    integrityRetries_ = 0;
  }
  integrityState_ = PRAVO_IN_PROGRESS;
  downloadKind_ = PRAVO_KIND_INTEGRITY;
  startDownload(PRAVO_KIND_INTEGRITY);
}

int64_t PravoClient::integrityDelay() const {
  // Disabled first: the adapters' gate asks on every start, without files.
  if (!config_.integrityEnabled) return -1;
  const int64_t last = nv_.readTime("pravodownloadtime");
  const int64_t lastInt = nv_.readTime("pravointdownloadtime");
  if (!timeValid() && lastInt >= 0) return -1;
  if (!config_.throttleEnabled) return 0;
  const uint32_t rate = config_.intRateCheckMinPerDay ? config_.intRateCheckMinPerDay : 1;
  const uint32_t duration = config_.fileDurationHours() * 3600u;
  const uint32_t days = duration / 86400u;
  if (last < 0) return -1;
  const uint32_t now = (uint32_t)nowSec();
  const uint32_t periods = ((now - (uint32_t)last) / 60u) / rate;
  const uint32_t intPeriods = ((now - (uint32_t)lastInt) / 60u) / rate;
  if ((uint32_t)last + duration - 86400u < now) return -1;
  if (periods >= days - 1) return -1;
  uint32_t maxFiles, first;
  switch (days) {
    case 7: maxFiles = 2, first = 3; break;
    case 3: maxFiles = 1, first = 1; break;
    case 1: maxFiles = 0, first = 1; break;
    default: return -1;
  }
  const int64_t stored = nv_.readTime("pravo_int_dload_count");
  const uint32_t count = stored < 0 ? 0 : (uint32_t)stored;
  if (count >= maxFiles) return -1;
  if (periods >= first && intPeriods > 1) return 0;
  if (periods < first) return (int64_t)((uint32_t)last + first * rate * 60u - now);
  if (intPeriods < 2) return (int64_t)((uint32_t)lastInt + rate * 120u - now);
  return 0;
}

void PravoClient::startDownload(uint32_t kind) {
  if (config_.pravoServers.empty()) {
    PRAVO_LOG("pravo: no server yet");
    if (kind == PRAVO_KIND_DATA)
      dataState_ = PRAVO_IDLE;
    else
      integrityState_ = PRAVO_IDLE;
    return;
  }
  if (!pravoEnabled() || gnssLocked()) {
    PRAVO_LOG("pravo: download not started (disabled or GNSS locked)");
    if (kind == PRAVO_KIND_INTEGRITY) integrityState_ = PRAVO_IDLE;
    return;
  }
  MsgTask *task = loc_download_task();
  if (task == nullptr) {
    if (kind == PRAVO_KIND_INTEGRITY) integrityState_ = PRAVO_IDLE;
    return;
  }
  if (kind == PRAVO_KIND_DATA) dataState_ = PRAVO_IN_PROGRESS;
  binding_->reportEngineStatus(PRAVO_STATUS_DL_START);
  if (!loc_post_fn(task, [this, kind] { downloadWorker(kind); })) {
    if (kind == PRAVO_KIND_DATA)
      dataState_ = PRAVO_IDLE;
    else
      integrityState_ = PRAVO_IDLE;
  }
}

void PravoClient::postResultAndRelease(std::function<void()> fn, uint8_t otherA, uint8_t otherB) {
  if (otherA == PRAVO_IDLE && otherB == PRAVO_IDLE) {
    net_.disconnect(kDataCallDownSec);
    PravoApis::instance().onDataConnectionStatus(false, 0);
  }
  post(std::move(fn));
}

void PravoClient::downloadWorker(uint32_t kind) {
  if (live() != this) return;
  auto result = [this, kind](int code, std::string data) {
    auto fn = [this, kind, code, data = std::move(data)] {
      if (kind == PRAVO_KIND_DATA)
        onDownloadResult(code, data);
      else
        onIntegrityResult(code, data);
    };
    if (kind == PRAVO_KIND_DATA)
      postResultAndRelease(std::move(fn), integrityState_, timeState_);
    else
      postResultAndRelease(std::move(fn), dataState_, timeState_);
  };
  if (!PravoApis::instance().isConnected() && net_.connect(kDataCallUpSec) != 0) {
    binding_->reportEngineStatus(PRAVO_STATUS_DATA_CALL_FAILED);
    result(PRAVO_DL_CONNECT, "");
    return;
  }
  binding_->reportEngineStatus(PRAVO_STATUS_DATA_CALL_SUCCESS);
  std::string data;
  const int code = data_.download(kind, &data);
  result(code, std::move(data));
}

void PravoClient::onDownloadResult(int code, const std::string &data) {
  dataState_ = PRAVO_IDLE;
  firstCycleDone_ = 1;
  infoHours_ = 0;
  infoTime_ = 0;
  if (code == PRAVO_DL_OK) {
    binding_->injectData(data, PRAVO_KIND_DATA);
    nv_.saveItem("pravodownloadtime", std::to_string(nowSec()));
    nv_.incrementCount("pravo_request_rate");
    timers_[kPravoTimer]->restart(config_.pravoInterval);
    dataRetries_ = 0;
    nv_.saveItem("pravo_int_dload_count", "0");
    const int64_t d = integrityDelay();
    if (d > 0) timers_[kIntegrityTimer]->restart((uint32_t)d);
    binding_->reportEngineStatus(PRAVO_STATUS_DL_SUCCESS);
    return;
  }
  binding_->injectData(std::string(1, '\x01'), PRAVO_KIND_DATA);
  if (code != PRAVO_DL_DISABLED) binding_->reportEngineStatus(PRAVO_STATUS_DL_FAILED);
  const uint32_t cap = config_.retryTimesCap;
  uint32_t delay = 0;
  if (code == PRAVO_DL_THROTTLED) {
    dataRetries_ = 0;
    delay = config_.retryLongInterval;
  } else if (code >= PRAVO_DL_URL_REFUSED && code <= PRAVO_DL_CONNECT) {
    if (cap != 0) {
      const uint32_t old = dataRetries_++;
      delay = old < cap ? config_.retryInterval : config_.retryLongInterval;
    }
  } else if (code == PRAVO_DL_CLIENT_ERROR) {
    dataState_ = PRAVO_BLOCKED;
    delay = config_.retryLongInterval;
    dataRetries_ = 0;
  } else if (cap != 0) {
    if (dataRetries_ < cap) {
      dataRetries_++;
      delay = jitter(config_.retryIntervalBase, dataRetries_);
    } else {
      dataRetries_ = 0;
      delay = config_.retryLongInterval;
    }
  }
  if (delay != 0)
    timers_[kPravoRetryTimer]->restart(delay);
  else
    PRAVO_LOG("pravo: no retry after %d", code);
}

void PravoClient::onIntegrityResult(int code, const std::string &data) {
  integrityState_ = PRAVO_IDLE;
  if (code == PRAVO_DL_OK) {
    binding_->injectData(data, PRAVO_KIND_INTEGRITY);
    nv_.saveItem("pravointdownloadtime", std::to_string(nowSec()));
    const int64_t count = nv_.readTime("pravo_int_dload_count");
    nv_.saveItem("pravo_int_dload_count", std::to_string((count < 0 ? 0 : count) + 1));
    if (firstCycleDone_ && config_.throttleEnabled) nv_.incrementCount("pravo_int_request_rate");
    const int64_t d = integrityDelay();
    if (d == 0)
      timers_[kIntegrityTimer]->restart(config_.pravoIntInterval);
    else if (d > 0)
      timers_[kIntegrityTimer]->restart((uint32_t)d);
    integrityRetries_ = 0;
    if (timers_[kIntegrityRetryTimer]->isStarted()) timers_[kIntegrityRetryTimer]->stop();
    return;
  }
  const uint32_t cap = config_.retryTimesCap;
  uint32_t delay;
  if (code == PRAVO_DL_THROTTLED) {
    integrityRetries_ = 0;
    delay = config_.retryLongInterval;
  } else if (code >= PRAVO_DL_URL_REFUSED && code <= PRAVO_DL_CONNECT) {
    const uint32_t old = integrityRetries_++;
    delay = old < cap ? kIntegrityRetrySec : config_.retryLongInterval;
  } else if (code == PRAVO_DL_CLIENT_ERROR || code == PRAVO_DL_SERVER_ERROR) {
    integrityState_ = PRAVO_BLOCKED;
    integrityRetries_ = 0;
    delay = config_.retryLongInterval;
  } else if (integrityRetries_ == cap) {
    integrityRetries_ = 0;
    delay = config_.retryLongInterval;
  } else {
    integrityRetries_++;
    delay = jitter(config_.retryIntervalBase, integrityRetries_);
  }
  if (timers_[kIntegrityTimer]->isStarted()) timers_[kIntegrityTimer]->stop();
  timers_[kIntegrityRetryTimer]->restart(delay);
}

void PravoClient::onIntegrityInjected(uint32_t result) {
  if (integrityInjectRetried_) {
    integrityInjectRetried_ = 0;
    return;
  }
  if (result != 0) {
    integrityInjectRetried_ = 1;
    handleIntegrityRequest(true, PRAVO_REQ_NONE);
  }
}

int PravoClient::requestNtpTime(bool isRetry, uint32_t type) {
  if (!isRetry && config_.ntpMpOnly && type != 0 && type != 2 && type != 4) return 1;
  if (config_.ntpServers.empty()) return 1;
  if (!isRetry && config_.systemTimeInject) {
    uint64_t t = 0, ref = 0;
    if (time_.getSystemTime(&t, &ref) == 1) binding_->injectTime(t, ref, kSystemTimeUncMs);
  }
  if (timeState_ == PRAVO_IN_PROGRESS || timeState_ == PRAVO_BUSY) return 6;
  if (!pravoEnabled()) return 15;
  if (timeRequestType_ != 2 && gnssLocked()) {
    if (infoHours_ == 0 && infoTime_ != 0) infoTime_ = 0;
    return 1;
  }
  if (!isRetry && timers_[kNtpRetryTimer]->isStarted()) {
    timers_[kNtpRetryTimer]->stop();
    timeRetries_ = 0;
  }
  if (type != PRAVO_REQ_NONE) timeRequestType_ = type;
  timeState_ = PRAVO_IN_PROGRESS;
  post([this] {
    MsgTask *task = live() == this ? loc_download_task() : nullptr;
    if (task == nullptr) {
      timeState_ = PRAVO_IDLE;
      return;
    }
    binding_->reportEngineStatus(PRAVO_STATUS_NTP_DL_START);
    if (!loc_post_fn(task, [this] { timeWorker(); })) timeState_ = PRAVO_IDLE;
  });
  return 0;
}

void PravoClient::timeWorker() {
  if (!pravoEnabled() || gnssLocked()) {
    // Nothing was asked: the time state goes back to idle, so the next
    // request is not held back for ever.
    post([this] { timeState_ = PRAVO_IDLE; });
    return;
  }
  if (!PravoApis::instance().isConnected() && net_.connect(kDataCallUpSec) != 0) {
    binding_->reportEngineStatus(PRAVO_STATUS_DATA_CALL_FAILED);
    postResultAndRelease([this] { onTimeResult(false, 0, 0, 0); }, dataState_, integrityState_);
    return;
  }
  binding_->reportEngineStatus(PRAVO_STATUS_DATA_CALL_SUCCESS);
  const std::string host = config_.ntpServers.empty() ? PRAVO_DEFAULT_NTP_SERVER : config_.ntpServers[0];
  time_.queryTime(host.c_str(), config_.ntpInterval,
                  [](void *o, bool ok, uint64_t t, uint64_t ref, uint64_t unc) {
                    auto *c = static_cast<PravoClient *>(o);
                    c->postResultAndRelease([c, ok, t, ref, unc] { c->onTimeResult(ok, t, ref, unc); }, c->dataState_,
                                            c->integrityState_);
                  },
                  this);
}

void PravoClient::onTimeResult(bool success, uint64_t timeMs, uint64_t referenceMs, uint64_t uncertaintyMs) {
  timeState_ = PRAVO_IDLE;
  // A failed query has no time to give: nothing is injected (a time of 0
  // would reach the modem as the GNSS epoch).
  if (success) binding_->injectTime(timeMs, referenceMs, (uint32_t)uncertaintyMs);
  if (success) {
    if (!config_.noPeriodicTime) timers_[kNtpTimer]->restart(config_.ntpInterval);
    timeRetries_ = 0;
    binding_->reportEngineStatus(PRAVO_STATUS_NTP_DL_SUCCESS);
    return;
  }
  if (timeRetries_ < config_.ntpRetryTimesCap) {
    timeRetries_++;
    timers_[kNtpRetryTimer]->restart(jitter(config_.ntpRetryInterval, timeRetries_));
  } else {
    timeRetries_ = 0;
    timers_[kNtpRetryTimer]->restart(config_.ntpInterval);
  }
  binding_->reportEngineStatus(PRAVO_STATUS_NTP_DL_FAILED);
}

void PravoClient::onPravoInfo(const PravoInfo &in) {
  post([this, in] {
    if (in.mask & 0x4) config_.setPravoServers(in.servers);
    if (in.mask & 0x8) config_.setNtpServers(in.ntpServers);
    infoHours_ = (in.mask & 0x1) ? in.hours : 0;
    infoTime_ = (in.mask & 0x2) ? in.time : 0;
    if ((in.mask & 0x20) && in.ageThreshold <= 168) config_.ageThresholdHours = (uint16_t)in.ageThreshold;
    if (in.result == 3) {
      infoHours_ = 0;
      infoTime_ = 0;
      firstCycleDone_ = 1;
      return;
    }
    if (in.result != 0) {
      infoHours_ = 0;
      infoTime_ = 0;
      return;
    }
    if (((in.mask & 0x10) && in.flag == 1 && in.type == 0) || ((in.mask & 0x2) && !(in.mask & 0x1))) {
      timeRequestType_ = in.type;
      requestNtpTime(false, in.type);
    }
    if (in.mask & 0x3) {
      if (in.mask & 0x1) {
        if (infoHours_ > config_.ageThresholdHours) {
          handleDownloadRequest(false, in.type);
        } else {
          const uint32_t hoursLeft = config_.pravoInterval / 3600u > infoHours_ ? config_.pravoInterval / 3600u - infoHours_ : 0;
          timers_[kPravoTimer]->restart(hoursLeft * 3600u);
          firstCycleDone_ = 1;
        }
        infoHours_ = 0;
        infoTime_ = 0;
      }
      return;
    }
    handleDownloadRequest(false, in.type);
  });
}

void PravoClient::onEngineUp() {
  post([this] {
    if (engineUpPending_) {
      int64_t d = integrityDelay();
      if (d == 0) d = kEngineUpIntegrityDefaultSec;
      if (d > 0) timers_[kIntegrityTimer]->restart((uint32_t)d);
    }
    engineUpPending_ = 0;
  });
}

void PravoClient::onDataConnectionStatus(bool connected, bool isType100) {
  post([this, connected, isType100] {
    if (!connected || !isType100 || dataState_ != PRAVO_IDLE) return;
    if (nv_.getCount("pravo_request_rate") != 0 || infoHours_ != 0 || infoTime_ != 0) return;
    if (pravoEnabled() && !gnssLocked()) binding_->queryPravoInfo(1, 1);
  });
}

void PravoClient::dataCallEvent(void *user, int up) {
  auto *c = static_cast<PravoClient *>(user);
  if (up) {
    PravoApis::instance().onDataConnectionStatus(true, 0);
  } else {
    PRAVO_LOG("pravo: data call down%s", c && c->dataState_ == PRAVO_BUSY ? " while busy" : "");
  }
}
