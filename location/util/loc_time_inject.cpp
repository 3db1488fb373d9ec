// Time injection into the GPS time base (loc_small_routines.h) and its
// message (loc_inject_time_msg.h).
#include <atomic>

#include "loc_cfg.h"
#include "loc_inject_time_msg.h"
#include "loc_lumo_api.h"
#include "loc_small_routines.h"
#include "msg.h"
#include "time_genoff.h"

namespace {

// Written by the engine's tasks, one injection at a time; atomic so that a
// read on another task sees a whole value.
std::atomic<uint64_t> g_last_injected_ms{0};

#define LOC_TIME_LOG(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, __VA_ARGS__)

bool injection_enabled() {
  int32_t value = 1;
  uint8_t set = 0;
  const loc_param_entry table[] = {{LOC_TIME_INJECTION_KEY, &value, &set, 'n'}};
  loc_read_conf(LOC_CONF_PATH, table, 1);
  return !set || value != 0;
}

}  // namespace

void loc_inject_time(uint64_t time_ms, uint32_t source) {
  LOC_TIME_LOG("loc_inject_time: time %llu ms, source %u", (unsigned long long)time_ms, (unsigned)source);
  if (source != LOC_TIME_SOURCE_FORCED && time_ms - g_last_injected_ms.load() < LOC_TIME_THROTTLE_MS) {
    LOC_TIME_LOG("loc_inject_time: less than 30 minutes after the last injection, dropped");
    return;
  }
  if (!injection_enabled()) {
    LOC_TIME_LOG("loc_inject_time: time injection disabled");
    return;
  }
  g_last_injected_ms.store(time_ms);
  if (time_ms <= LOC_GPS_EPOCH_UNIX_MS) {
    LOC_TIME_LOG("loc_inject_time: time not after the GPS epoch, not set");
    return;
  }
  uint64_t gps_ms = time_ms - LOC_GPS_EPOCH_UNIX_MS;
  LOC_TIME_LOG("loc_inject_time: GPS time %llu ms", (unsigned long long)gps_ms);
  time_genoff_set(LOC_TIME_BASE_GPS, &gps_ms, TIME_FMT_MSEC);
}

uint64_t loc_last_injected_ms(void) { return g_last_injected_ms.load(); }

uint32_t loc_inject_time_msg_proc(const loc_inject_time_msg *msg) {
  if (msg == nullptr) return 1;
  LOC_TIME_LOG("inject time %llu ms, reference %llu", (unsigned long long)msg->time_ms,
               (unsigned long long)msg->time_reference);
  uint32_t result = 1;
  if (msg->adapter != nullptr)
    result = msg->adapter->injectTime(msg->time_ms, msg->time_reference, (uint32_t)msg->uncertainty);
  else
    loc_inject_time(msg->time_ms, LOC_TIME_SOURCE_FORCED);
  switch (result) {
    case 0: LOC_TIME_LOG("inject time: success"); break;
    case 1: LOC_TIME_LOG("inject time: failure or set directly"); break;
    case 2: LOC_TIME_LOG("inject time: invalid"); break;
    default: LOC_TIME_LOG("inject time: result %u", (unsigned)result); break;
  }
  return result;
}

void loc_inject_time_msg::proc() const { loc_inject_time_msg_proc(this); }
