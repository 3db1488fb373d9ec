// The LKV single shot of the GNSS API (ymra_gnss.h): the enable item in the
// modem's NV, and requests served one at a time by the task "LKVtask",
// whose result (event 1, a 72-byte GnssLocationRecord) goes to every
// handle that has asked for one. Each single shot is a platform location
// client of its own asking the engine for one fix at power level 1 (the
// terrestrial fix when the engine has it configured, else its best
// available position); the engine's result, its error converted, is the
// event. A request the engine cannot take ends with error 1 (an all-zero
// location); one the engine answers with a failure response ends at once
// without any event, and so does one with no answer in 200,000 OS ticks
// (about 34 minutes).
#include <cstring>

#include "hw/hw.h"
#include "plix_loc.h"
#include "ymra_gnss_internal.h"
#include "ymra_trace.h"

namespace {

using namespace ymra_gnss;

constexpr uint32_t kNvLkv = 65733;
constexpr uint8_t kLkvOn = 4;
constexpr uint32_t kQueue = 20, kShotWaitOsTicks = 200000;
constexpr uint32_t kUserBuffer = 3072;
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

void failed_shot() {
  GnssLocationRecord rec{};
  rec.error = 1;
  deliver(rec);
}

// The engine's single-shot callback: the result to the handles that asked.
void on_single_shot(uintptr_t, uintptr_t record, uintptr_t error, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                    uintptr_t) {
  ymra_trace_log(kFile, __LINE__, TC_GNSS, YMRA_TRACE_LEVEL_ERROR, "_ymra_gnss_LKV_singleShot_cb - err = %d",
                 (int)error);
  GnssLocationRecord rec{};
  if (const auto *l = reinterpret_cast<const plix_Loc_Location *>(record)) {
    rec.timestamp = l->timestamp;
    rec.latitude = l->latitude;
    rec.longitude = l->longitude;
    rec.altitude = l->altitude;
    rec.altitudeMsl = l->altitudeMeanSeaLevel;
    rec.speed = l->speed;
    rec.bearing = l->bearing;
    rec.hAccuracy = l->accuracy;
    rec.vAccuracy = l->verticalAccuracy;
    rec.speedAccuracy = l->speedAccuracy;
    rec.bearingAccuracy = l->bearingAccuracy;
  }
  rec.error = (uint8_t)error;
  deliver(rec);
  zelt_signal_set(&g_events, kShotEnded);
}

void on_response(uintptr_t, uintptr_t error, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  gnss_response_cb((uint32_t)error);
}
void on_collective(uintptr_t, uintptr_t count, uintptr_t errors, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                   uintptr_t) {
  gnss_collective_response_cb((uint32_t)count, reinterpret_cast<const uint8_t *>(errors));
}
void on_capabilities(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {}

void single_shot(YMRA_GNSS_HANDLE h) {
  plix_loc_kcallbacks_t cb{};
  cb.size = sizeof(plix_loc_callbacks_t);
  cb.cb[PLIX_LOC_CB_CAPABILITIES - 1] = on_capabilities;
  cb.cb[PLIX_LOC_CB_RESPONSE - 1] = on_response;
  cb.cb[PLIX_LOC_CB_COLLECTIVE - 1] = on_collective;
  cb.cb[PLIX_LOC_CB_SINGLE_SHOT - 1] = on_single_shot;
  uint32_t client = 0;
  if (plix_Loc_Init(&client, &cb) != PLIX_LOC_OK) {
    failed_shot();
    return;
  }
  h->lkvClientId = client;
  alignas(4) static uint8_t buffer[kUserBuffer];  // the task's, one single shot at a time
  if (plix_Loc_Set_User_Buffer(client, buffer, sizeof buffer) != PLIX_LOC_OK) {
    trace("FAILED - plix_Loc_Set_User_Buffer");
    plix_Loc_Deinit(client);
    failed_shot();
    return;
  }
  h->lkvRequested = 1;
  zelt_signal_clear(&g_events, kShotEnded);
  uint32_t session = 0;
  if (plix_Loc_Get_Single_Shot(client, 1, &session) != PLIX_LOC_OK) {
    trace("lkv FAILED - plix_Loc_Get_Single_Shot");
    plix_Loc_Deinit(client);
    failed_shot();
    return;
  }
  uint32_t bits = 0;
  // The kernel's wait counts counter ticks, the module API's time-out OS ticks.
  const uint64_t wait = hw::ms_to_ticks(ymra_os_ticks2us(kShotWaitOsTicks) / 1000u);
  zelt_signal_wait_timed(&g_events, kShotEnded, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits, wait);
  if (plix_Loc_Deinit(client) != PLIX_LOC_OK) trace("FAILED - plix_Loc_Deinit");
  h->lkvClientId = 0;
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
