// The service client's report messages: each carries the api and its
// converted record and, on the worker task, hands it to the adapters.
#ifndef LOC_LUMO_MSGS_H
#define LOC_LUMO_MSGS_H

#include <cstdlib>
#include <cstring>

#include "loc_lumo_api.h"
#include "msg.h"

#define LOC_LUMO_LOG(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, __VA_ARGS__)

/* UTC milliseconds of the GPS epoch, 6 January 1980. */
constexpr uint64_t kLocGpsEpochUnixMs = 315964800000ull;
constexpr uint32_t kLocSyncTimeoutMs = 1000;

/* A value present in a message goes into a record with its flag. */
template <typename Flags, typename Dst, typename Src>
inline void loc_put(uint8_t valid, Flags &flags, uint64_t flag, Dst &dst, Src value) {
  if (!valid) return;
  flags = (Flags)(flags | flag);
  dst = (Dst)value;
}

/* A request answered by the indication of its own id, waited for at most
 * 1 s; true when the answer is in `answer` (zeroed first). */
template <typename Answer>
bool loc_lumo_sync(locClientHandle h, uint32_t id, const void *req, Answer *answer, uint32_t *rc = nullptr) {
  std::memset(static_cast<void *>(answer), 0, sizeof *answer);
  const uint32_t r = loc_sync_send_req(h, id, req, kLocSyncTimeoutMs, id, answer);
  if (rc != nullptr) *rc = r;
  return r == LOC_CLIENT_SUCCESS;
}

struct LocLumoMsg : LocEngineMsg {
  explicit LocLumoMsg(LumoApiBase *a) : api(a) {}
  LumoApiBase *api;
};

struct LocOpenMsg : LocLumoMsg {
  LocOpenMsg(LumoApiBase *a, uint32_t m) : LocLumoMsg(a), mask(m) {}
  void proc() const override { api->open(mask); }
  uint32_t mask;
};

struct LocSsrMsg : LocLumoMsg {
  explicit LocSsrMsg(LumoApiBase *a) : LocLumoMsg(a) {}
  void proc() const override {
    const uint32_t mask = api->eventMask();
    api->close();
    api->open(mask);
  }
};

struct MsgReportLocation : LocLumoMsg {
  MsgReportLocation(LumoApiBase *a, const Location &l, const LocationInfo &i, uint32_t s)
      : LocLumoMsg(a), location(l), info(i), status(s) {}
  void proc() const override { api->reportPosition(location, info, status); }
  Location location;
  LocationInfo info;
  uint32_t status;
};

struct MsgReportWwanZppFix : LocLumoMsg {
  MsgReportWwanZppFix(LumoApiBase *a, const Location &l, uint8_t s) : LocLumoMsg(a), location(l), status(s) {}
  void proc() const override { api->reportZppFix(location, status); }
  Location location;
  uint8_t status;
};

/* A heap copy of a large answer; the two reports below carry one each. */
struct LocLumoBlobMsg : LocLumoMsg {
  LocLumoBlobMsg(LumoApiBase *a, const void *p, size_t n) : LocLumoMsg(a), data(std::malloc(n)) {
    if (data != nullptr) std::memcpy(data, p, n);
  }
  ~LocLumoBlobMsg() override { std::free(data); }
  void *data;
};

/* The scan list of the answer, to the first adapter that handles it. */
struct MsgReportWwanScanList : LocLumoBlobMsg {
  MsgReportWwanScanList(LumoApiBase *a, const void *p, size_t n) : LocLumoBlobMsg(a, p, n) {}
  void proc() const override {
    if (data != nullptr) api->reportWwanScanList(data);
  }
};

/* The cell list of the answer, the same way. */
struct MsgReportFdcLList : LocLumoBlobMsg {
  MsgReportFdcLList(LumoApiBase *a, const void *p, size_t n) : LocLumoBlobMsg(a, p, n) {}
  void proc() const override {
    if (data != nullptr) api->reportFdclList(data);
  }
};

struct MsgGeofenceBreach : LocLumoMsg {
  MsgGeofenceBreach(LumoApiBase *a, uint32_t i, const Location &l, uint8_t t, uint64_t ts)
      : LocLumoMsg(a), id(i), location(l), type(t), timestamp(ts) {}
  void proc() const override { api->reportGeofenceBreach(id, location, type, timestamp); }
  uint32_t id;
  Location location;
  uint8_t type;
  uint64_t timestamp;
};

struct MsgGeofenceAlert : LocLumoMsg {
  MsgGeofenceAlert(LumoApiBase *a, uint8_t c) : LocLumoMsg(a), code(c) {}
  void proc() const override { api->reportGeofenceAlert(code); }
  uint8_t code;
};

struct MsgReportNmea : LocLumoMsg {
  MsgReportNmea(LumoApiBase *a, const char *s, size_t n) : LocLumoMsg(a), length(n) {
    sentence = static_cast<char *>(std::malloc(n + 1));
    if (sentence == nullptr) {
      LOC_LUMO_LOG("new allocation failed, fatal error.");
      return;
    }
    std::memcpy(sentence, s, n);
    sentence[n] = '\0';
  }
  ~MsgReportNmea() override { std::free(sentence); }
  void proc() const override {
    if (sentence != nullptr) api->reportNmea(sentence, length, 4);
  }
  char *sentence = nullptr;
  size_t length;
};

struct MsgReportSv : LocLumoMsg {
  MsgReportSv(LumoApiBase *a, const GnssSvNotification &s) : LocLumoMsg(a), sv(s) {}
  void proc() const override { api->reportSv(sv); }
  GnssSvNotification sv;
};

struct MsgFixSessionStarted : LocLumoMsg {
  MsgFixSessionStarted(LumoApiBase *a, uint32_t i, uint8_t s, uint8_t acc)
      : LocLumoMsg(a), interval(i), singleFix(s), accuracy(acc) {}
  void proc() const override { api->reportFixSessionStarted(interval, singleFix); }
  uint32_t interval;
  uint8_t singleFix;
  uint8_t accuracy;
};

struct MsgFixSessionStopped : LocLumoMsg {
  explicit MsgFixSessionStopped(LumoApiBase *a) : LocLumoMsg(a) {}
  void proc() const override { api->reportFixSessionStopped(); }
};

struct MsgBatchingStopped : LocLumoMsg {
  explicit MsgBatchingStopped(LumoApiBase *a) : LocLumoMsg(a) {}
  void proc() const override { api->reportBatchingStopped(); }
};

struct MsgZppRequested : LocLumoMsg {
  explicit MsgZppRequested(LumoApiBase *a) : LocLumoMsg(a) {}
  void proc() const override { api->reportZppRequested(); }
};

struct MsgReportBsObsDataRequest : LocLumoMsg {
  MsgReportBsObsDataRequest(LumoApiBase *a, const LocBsObsDataRequest &r)
      : LocLumoMsg(a), request(new LocBsObsDataRequest(r)) {}
  ~MsgReportBsObsDataRequest() override { delete request; }
  void proc() const override { api->requestBsObservedData(*request); }
  LocBsObsDataRequest *request;
};

/* The batch-full notice: reads the batch on the worker task. */
struct LocBatchFullMsg : LocLumoMsg {
  LocBatchFullMsg(LumoApiBase *a, uint32_t c) : LocLumoMsg(a), count(c) {}
  void proc() const override { api->getBatchedLocations(count); }
  uint32_t count;
};

#endif
