// The adapter base and the service client's base: the adapter list, the
// fan-out of reports, the engine-to-service event mask and the adapters'
// pending-message gate.
#include <cstring>

#include "loc_lumo_api.h"
#include "loc_lumo_msgs.h"

namespace {

LocAdapterGateHooks g_gate_hooks;

}  // namespace

uint64_t loc_lumo_service_mask(uint32_t m) {
  auto has = [m](uint32_t bits) { return (m & bits) != 0; };
  uint64_t s = 0;
  if (has(1u << 0)) s |= 0x1;
  if (has(1u << 1)) s |= 0x2;
  if (has((1u << 2) | (1u << 3))) s |= 0x4;
  if (has(1u << 5)) s |= 0x8 | 0x10 | 0x20;
  if (has(1u << 8)) s |= 0x40;
  if (has((1u << 0) | (1u << 3))) s |= 0x100;
  if (has((1u << 1) | (1u << 3))) s |= 0x200;
  if (has((1u << 0) | (1u << 2) | (1u << 3))) s |= 0x1000;
  if (has(1u << 11)) s |= 0x400;
  if (has(1u << 12)) s |= 0x800;
  if (has(1u << 19)) s |= 0x10000;
  return s;
}

void loc_adapter_set_gate_hooks(const LocAdapterGateHooks &hooks) { g_gate_hooks = hooks; }
void loc_adapter_set_integrity_hooks(bool (*integrityDelay)(uint32_t *), void (*requestIntegrityDownload)()) {
  g_gate_hooks.integrityDelay = integrityDelay;
  g_gate_hooks.requestIntegrityDownload = requestIntegrityDownload;
}

// ---- LocEngineAdapter ------------------------------------------------------

LocEngineAdapter::LocEngineAdapter(uint32_t eventMask, void *context, LumoApiBase *api, MsgTask *task,
                                   uint32_t waitSeconds, uint32_t retryLimit)
    : eventMask_(eventMask),
      context_(context),
      api_(api),
      msgTask_(task),
      waitSeconds_(waitSeconds),
      retryLimit_(retryLimit) {
  pendingTimer_.set(0, &LocEngineAdapter::pendingTimerExpired, this);
  if (api_ != nullptr) api_->addAdapter(this);
}

LocEngineAdapter::~LocEngineAdapter() {
  pendingTimer_.stop();
  if (api_ != nullptr) api_->removeAdapter(this);
  for (LocEngineMsg *m : pending_) delete m;
  pending_.clear();
}

void LocEngineAdapter::sendMsg(LocEngineMsg *msg) const {
  if (msgTask_ != nullptr) {
    msgTask_->post(msg);
  } else {
    delete msg;
  }
}

uint32_t LocEngineAdapter::gateTest(const LocEngineMsg &msg) const {
  if (msg.retried != 0) return 0;
  if (resendCount_ >= retryLimit_) {
    LOC_LUMO_LOG("location: adapter resend limit %u reached", retryLimit_);
    return 0;
  }
  if (g_gate_hooks.enginePendingDelay != nullptr) {
    const uint32_t wait = g_gate_hooks.enginePendingDelay();
    if (wait != 0) return wait;
  }
  uint32_t delay = 1;
  if (g_gate_hooks.integrityDelay == nullptr || !g_gate_hooks.integrityDelay(&delay) || delay != 0) return 0;
  return waitSeconds_;
}

void LocEngineAdapter::holdBack(LocEngineMsg *copy) {
  if (copy == nullptr) return;
  copy->retried = 1;
  pending_.push_back(copy);
}

void LocEngineAdapter::holdBackAndWait(LocEngineMsg *copy, uint32_t seconds) {
  holdBack(copy);
  if (pendingTimer_.isStarted()) return;
  LOC_LUMO_LOG("location: holding back a request %u s", seconds);
  if (g_gate_hooks.requestIntegrityDownload != nullptr) g_gate_hooks.requestIntegrityDownload();
  pendingTimer_.set(seconds, &LocEngineAdapter::pendingTimerExpired, this);
  pendingTimer_.start();
}

// Runs on "LocTimerMsgTask": hands every parked message back to the
// adapter's task, where it runs with its `retried` flag set.
void LocEngineAdapter::pendingTimerExpired(void *self) {
  auto *a = static_cast<LocEngineAdapter *>(self);
  LOC_LUMO_LOG("location: re-posting %zu held messages", a->pending_.size());
  a->resendCount_++;
  std::vector<LocEngineMsg *> held;
  held.swap(a->pending_);
  for (LocEngineMsg *m : held) {
    if (a->msgTask_ != nullptr) {
      a->msgTask_->post(m);
    } else {
      delete m;
    }
  }
}

// ---- LumoApiBase -----------------------------------------------------------

LumoApiBase::LumoApiBase(MsgTask *task, uint32_t excludedMask, void *context)
    : msgTask_(task), context_(context), excludedMask_(excludedMask) {}

size_t LumoApiBase::adapterCount() const {
  size_t n = 0;
  while (n < kMaxAdapters && adapters_[n] != nullptr) n++;
  return n;
}

void LumoApiBase::addAdapter(LocEngineAdapter *adapter) {
  if (adapter == nullptr) return;
  for (size_t i = 0; i < kMaxAdapters; i++) {
    if (adapters_[i] == adapter) return;
    if (adapters_[i] == nullptr) {
      adapters_[i] = adapter;
      if (msgTask_ != nullptr) msgTask_->post(new LocOpenMsg(this, adapter->eventMask()));
      return;
    }
  }
  LOC_LUMO_LOG("location: adapter list full");
}

void LumoApiBase::removeAdapter(LocEngineAdapter *adapter) {
  const size_t n = adapterCount();
  for (size_t i = 0; i < n; i++) {
    if (adapters_[i] != adapter) continue;
    adapters_[i] = adapters_[n - 1];
    adapters_[n - 1] = nullptr;
    return;
  }
}

#define LOC_EVERY(call)                                                  \
  for (size_t i = 0; i < kMaxAdapters && adapters_[i] != nullptr; i++) { \
    adapters_[i]->call;                                                  \
  }
#define LOC_FIRST(call)                                                  \
  for (size_t i = 0; i < kMaxAdapters && adapters_[i] != nullptr; i++) { \
    if (adapters_[i]->call) break;                                       \
  }

void LumoApiBase::reportEngineStatus(uint32_t status) { LOC_EVERY(reportEngineStatus(status, 0)); }
void LumoApiBase::reportWifiPosition(const Location &l, uint8_t code) { LOC_EVERY(reportWifiPosition(l, code)); }
uint32_t LumoApiBase::requestSingleShot(const LocSingleShotRequest *a, uint32_t b, void *c) {
  for (size_t i = 0; i < kMaxAdapters && adapters_[i] != nullptr; i++) {
    const uint32_t r = adapters_[i]->requestSingleShot(a, b, c);
    if (r != 0) return r;
  }
  return 0;
}
void LumoApiBase::reportPosition(const Location &l, const LocationInfo &info, uint32_t status) {
  LOC_EVERY(reportPosition(l, info, status));
}
void LumoApiBase::reportZppFix(const Location &l, uint32_t status) { LOC_EVERY(reportZppFix(l, status)); }
void LumoApiBase::reportBatchedLocations(const Location *l, size_t count) {
  LOC_EVERY(reportBatchedLocations(l, count));
}
void LumoApiBase::reportWwanScanList(const void *list) { LOC_FIRST(reportWwanScanList(list)); }
void LumoApiBase::reportFdclList(const void *list) { LOC_FIRST(reportFdclList(list)); }
void LumoApiBase::reportGeofenceBreach(uint32_t id, const Location &l, uint8_t type, uint64_t ts) {
  LOC_FIRST(reportGeofenceBreach(id, l, type, ts));
}
void LumoApiBase::reportGeofenceAlert(uint8_t code) { LOC_FIRST(reportGeofenceAlert(code)); }
void LumoApiBase::reportNmea(const char *s, size_t len, uint8_t source) { LOC_FIRST(reportNmea(s, len, source)); }
void LumoApiBase::reportSv(const GnssSvNotification &sv) { LOC_FIRST(reportSv(sv)); }
void LumoApiBase::handleEngineUpEvent() { LOC_EVERY(handleEngineUpEvent()); }
void LumoApiBase::handleEngineDownEvent() { LOC_EVERY(handleEngineDownEvent()); }
void LumoApiBase::reportFixSessionStarted(uint32_t intervalMs, uint8_t singleFix) {
  const uint32_t record[4] = {16, intervalMs, 0, 0};
  LOC_EVERY(reportFixSessionStarted(record, singleFix));
}
void LumoApiBase::reportFixSessionStopped() { LOC_EVERY(reportFixSessionStopped()); }
void LumoApiBase::reportBatchingStopped() { LOC_EVERY(reportBatchingStopped()); }
void LumoApiBase::reportZppRequested() { LOC_EVERY(reportZppRequested()); }
void LumoApiBase::reportPravoServers(const char *s1, const char *s2, const char *s3) {
  LOC_FIRST(reportPravoServers(s1, s2, s3));
}
void LumoApiBase::requestPravoData() { LOC_FIRST(requestPravoData()); }
void LumoApiBase::requestTime() { LOC_FIRST(requestTime()); }
void LumoApiBase::requestBsObservedData(const LocBsObsDataRequest &r) { LOC_FIRST(requestBsObservedData(r)); }
void LumoApiBase::reportPravoInfo(uint32_t status, uint32_t a, uint32_t b, const void *info) {
  LOC_EVERY(reportPravoInfo(status, a, b, info));
}
