// The LKV single shot of the GNSS API (ymra_gnss.h): the enable item in the
// modem's NV, and requests served one at a time by the task "LKVtask",
// whose result (event 1, a 72-byte GnssLocationRecord) goes to every
// handle that has asked for one. The single shot is the best available
// position of the location engine; a request the engine cannot make, or a
// fix that does not come within 20 s, ends it with error 1 (an all-zero
// location). A request the engine answers with a failure response
// (gnss_response_cb) ends at once without any event.
#include <cstring>

#include "gnss_engine_temp.h"
#include "hw/hw.h"
#include "ymra_gnss_internal.h"
#include "ymra_trace.h"

namespace {

using namespace ymra_gnss;

constexpr uint32_t kNvLkv = 65733;
constexpr uint8_t kLkvOn = 4;
constexpr uint32_t kQueue = 20, kFixWaitMs = 20000;
constexpr uint32_t kRequest = 1;

zelt_lazy_pimutex g_lock;  // the queue and the task
zelt_signal_t g_sig;
bool g_task = false;
YMRA_GNSS_HANDLE g_queue[kQueue];
// The GNSS event group of the single shot: bit 1 once it has ended (its
// result delivered, or a failure response of the engine).
constexpr uint32_t kShotEnded = 1;
zelt_signal_t g_events;
uint32_t g_head = 0, g_count = 0;

void trace(const char *text) { ymra_trace_log(kFile, __LINE__, TC_GNSS, YMRA_TRACE_LEVEL_ERROR, "%s", text); }

// Read (write 0xFF) or write the item: the NV result, lkvEnabled refreshed.
int lkv_nv(int write) {
  const uint32_t size = nv_size(kNvLkv);
  if (size == 0 || size > 64) return 0;
  uint8_t buf[64] = {};
  if (write >= 0) {
    buf[0] = (uint8_t)write;
    if (!nv_access(kNvLkv, true, buf, size)) return 0;
    std::memset(buf, 0, sizeof buf);
  }
  if (!nv_access(kNvLkv, false, buf, size)) return 0;
  if (buf[0] == kLkvOn) g_state.lkvEnabled = 1;
  if (buf[0] == 0) g_state.lkvEnabled = 0;
  return 1;
}

zelt_lazy_pimutex g_delivery;  // a result's walk of the handles against deinit

void deliver(const GnssLocationRecord &rec) {
  zelt_pimutex_guard d(g_delivery.get());
  const uint16_t n = handle_count();
  for (int i = 0; i < n; i++) {
    YMRA_GNSS_HANDLE h = handle_at(i);
    if (!h || !h->lkvRequested) continue;
    h->lkvBusy = 1;
    GnssLocationRecord copy = rec;
    if (h->callback) h->callback(h, YMRA_GNSS_EV_NMEA, sizeof copy, &copy, h->context);
    h->lkvBusy = 0;
  }
}

void single_shot(YMRA_GNSS_HANDLE h) {
  h->lkvRequested = 1;
  zelt_signal_clear(&g_events, kShotEnded);
  loc_best_position_ind_msg_v02 m{};
  GnssLocationRecord rec{};
  uint32_t refused = 0;
  const int rc = gnss_engine::best_position(&m, kFixWaitMs, &refused);
  if (refused) {
    gnss_response_cb(refused);  // the engine's failure: nobody is told
  } else {
    if (rc != 0 || !m.latitude_valid || !m.longitude_valid) {
      trace("_ymra_gnss_LKV fail");
      rec.error = 1;
    } else {
      rec.timestamp = m.timestamp_valid ? m.timestamp : 0;
      rec.latitude = m.latitude;
      rec.longitude = m.longitude;
      rec.altitude = m.altitude_ell_valid ? m.altitude_ell : 0;
      rec.altitudeMsl = m.altitude_valid ? m.altitude : 0;
      rec.speed = m.speed_valid ? m.speed : 0;
      rec.bearing = m.heading_valid ? m.heading : 0;
      rec.hAccuracy = m.uncertainty_valid ? m.uncertainty : 0;
      rec.vAccuracy = m.vuncertainty_valid ? m.vuncertainty : 0;
    }
    deliver(rec);
    zelt_signal_set(&g_events, kShotEnded);
  }
  uint32_t bits = 0;
  zelt_signal_wait_timed(&g_events, kShotEnded, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits,
                         hw::ms_to_ticks(kFixWaitMs));
}

void task_main(void *) {
  for (;;) {
    zelt_signal_wait(&g_sig, kRequest, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
    for (;;) {
      YMRA_GNSS_HANDLE h = nullptr;
      {
        zelt_pimutex_guard g(g_lock.get());
        if (!g_count) break;
        h = g_queue[g_head];
        g_head = (g_head + 1) % kQueue;
        g_count--;
      }
      // A handle released since it asked is no longer listed: skipped.
      if (listed(h)) single_shot(h);
    }
  }
}

}  // namespace

namespace ymra_gnss {
void lkv_quiesce() { zelt_pimutex_guard d(g_delivery.get()); }
}  // namespace ymra_gnss

extern "C" {

// The response callbacks of the single shot's engine client: a failure
// ends the single shot.
void gnss_response_cb(uint32_t status) {
  if (status) zelt_signal_set(&g_events, kShotEnded);
}
void gnss_collective_response_cb(uint32_t count, const uint8_t *statuses) {
  if (count && statuses && statuses[0]) zelt_signal_set(&g_events, kShotEnded);
}

int ymra_gnss_EnableLKV(YMRA_GNSS_HANDLE, uint32_t enable) {
  if (enable > 1) return -1;
  return lkv_nv(enable ? kLkvOn : 0);
}

int ymra_gnss_GetLKVstatus(YMRA_GNSS_HANDLE, uint8_t *status) {
  if (!status) return 0;
  const int rc = lkv_nv(-1);
  *status = (uint8_t)g_state.lkvEnabled;
  return rc;
}

int ymra_gnss_LKV(YMRA_GNSS_HANDLE h) {
  lkv_nv(-1);
  if (!g_state.lkvEnabled) {
    trace("LKV - Disabled");
    return 0;
  }
  if (!listed(h)) {
    trace("ymra_gnss_LKV completed");
    return 0;
  }
  zelt_pimutex_guard g(g_lock.get());
  if (!g_task) {
    trace("Initialize and start the LKV task");
    zelt_signal_init(&g_sig);
    zelt_signal_init(&g_events);
    zelt_thread_attr_t a;
    zelt_thread_attr_init(&a);
    zelt_thread_attr_set_name(&a, "LKVtask");
    zelt_thread_attr_set_priority(&a, 232);
    zelt_thread_attr_set_stack_size(&a, 16384);
    zelt_thread_t t;
    if (zelt_thread_create(&t, &a, task_main, nullptr) != 0) {
      trace("ymra_os_taskCreate fail");
      zelt_signal_destroy(&g_sig);
      zelt_signal_destroy(&g_events);
      return 0;
    }
    g_task = true;
  }
  if (g_count == kQueue) {
    trace("ymra_os_q_tx fail");
    return 0;
  }
  g_queue[(g_head + g_count) % kQueue] = h;
  g_count++;
  zelt_signal_set(&g_sig, kRequest);
  trace("ymra_gnss_LKV completed");
  return 1;
}

}  // extern "C"
