// A stand-in for the modem's location-service client: records every
// request the adapters make and answers with configured results, so the
// frame and the adapters run on the real worker task without a modem.
#ifndef FAKE_LUMO_API_H
#define FAKE_LUMO_API_H

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "loc_engine_context.h"
#include "loc_lumo_api.h"
#include "zelt.h"

// Each override turns its request into one line of text through log, which appends it to a list
// that the test later empties with take and compares in order. Requests arrive on the worker task
// while the test reads from its own, so the mutex guards that list. The result fields have no
// lock: set them before posting the request that reads them.
class FakeLumoApi : public LumoApiBase {
 public:
  FakeLumoApi(MsgTask *task, void *context) : LumoApiBase(task, 0, context) { zelt_pimutex_init(&m_); }

  // The object the factory made last, null before that; it lets a test reach the fake the engine
  // created for itself.
  static FakeLumoApi *instance;
  static LumoApiBase *factory(MsgTask *task, void *context) { return instance = new FakeLumoApi(task, context); }

  // The service client's opens so far (the first, then reopens).
  void setOpens(uint32_t n) { opens_ = n; }

  // The calls made so far, as "name arg..." strings; taking them clears them.
  std::vector<std::string> take() {
    zelt_pimutex_guard l(&m_);
    std::vector<std::string> out;
    // Swapping under the lock means a call logged meanwhile lands in this result or the next one,
    // never in neither.
    out.swap(calls_);
    return out;
  }
  uint32_t addGeofence(uint32_t *outId, uint32_t tx, const LocGeofenceOption &, const LocGeofenceCircle &,
                       uint32_t confidence) override {
    const uint32_t r = next(geofenceResults);
    // Only a success writes the id and uses up a number: results 0, 4, 0 give ids 100, none, 101.
    if (r == 0) *outId = nextGeofenceId++;
    log("addGeofence %u %u", tx, confidence);
    return r;
  }
  // log returns nothing, so the comma operator supplies the 0 result here and in the similar
  // overrides.
  uint32_t removeGeofence(uint32_t id, uint32_t tx) override { return log("removeGeofence %u %u", id, tx), 0; }
  uint32_t setBatchSize(uint32_t size) override { return log("setBatchSize %u", size), 0; }
  uint32_t resetState() override { return log("resetState"), 0; }
  uint32_t startSingleFix(const LocSingleShotRequest &o) override {
    return log("startSingleFix %u %u", o.timeout, o.accuracy), 0;
  }
  uint32_t startTracking(const LocTrackingOptions &o, uint32_t accuracy) override {
    return log("startTracking %u %u %u", o.minInterval, o.accuracy, accuracy), 0;
  }
  uint32_t stopFix() override { return log("stopFix"), 0; }
  uint32_t startDistanceTracking(uint32_t id, const LocTrackingOptions &o) override {
    log("startDistanceTracking %u %u", id, o.minDistance);
    return distanceResult;
  }
  uint32_t stopDistanceTracking(uint32_t id) override { return log("stopDistanceTracking %u", id), 0; }
  uint32_t startBatching(uint32_t id, const LocBatchingOptions &o, uint32_t, uint32_t, uint8_t) override {
    return log("startBatching %u %u", id, o.minInterval), 0;
  }
  uint32_t stopBatching(uint32_t id) override { return log("stopBatching %u", id), 0; }
  uint32_t getBatchedLocations(uint32_t n) override { return log("getBatchedLocations %u", n), 0; }
  uint32_t releaseBatch() override { return log("releaseBatch"), 0; }
  uint32_t requestZppFix(uint8_t option) override { return log("requestZppFix %u", option), 0; }
  // The position is copied out even when the result is an error.
  uint32_t getBestAvailablePosition(Location *out) override {
    log("getBestAvailablePosition");
    *out = best;
    return bestResult;
  }
  uint32_t deleteAidingData(const LocDeleteAidingRecord &r) override {
    return log("deleteAidingData %u %u %u %u", r.deleteAll, r.first, r.second, r.third), 0;
  }

  // Applies to each distance start until changed, unlike the geofence results, which are used
  // once.
  uint32_t distanceResult = 0;
  std::deque<uint32_t> geofenceResults;
  uint32_t nextGeofenceId = 100;
  Location best{};
  uint32_t bestResult = 12;

 private:
  static uint32_t next(std::deque<uint32_t> &q) {
    // An exhausted queue means success, so a test need only queue results up to its last failure.
    if (q.empty()) return 0;
    const uint32_t r = q.front();
    q.pop_front();
    return r;
  }
  template <typename... A>
  void log(const char *fmt, A... args) {
    char line[96];
    // Entries longer than 95 characters are cut.
    std::snprintf(line, sizeof(line), fmt, args...);
    zelt_pimutex_guard l(&m_);
    calls_.push_back(line);
  }
  zelt_mutex_t m_{};
  std::vector<std::string> calls_;
};

inline FakeLumoApi *FakeLumoApi::instance = nullptr;

#endif
