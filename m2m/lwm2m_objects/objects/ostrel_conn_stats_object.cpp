// Object 7 "Connectivity Statistics": SMS and IP traffic counted between a
// Start and a Stop, or for a collection period, by the collector thread
// "Lwm2mConnStat" over the modem's PDP counters.
//
// One collector record for the module, shared by the handler (agent task),
// the thread and the timer callback: the running and stop flags change
// under its guard mutex (a leaf lock); the totals are written by the
// thread only, and a reader signals the thread and waits 50 ms for them,
// and on a loaded system longer, until the thread has collected once.
// The thread is made on the first Start and stays; the timer is made and
// deleted per interval.
#include <atomic>
#include <cstring>

#include "lwm2m_sms_manager.h"
#include "objects/ostrel_object_common.h"
#include "ostrel_lwm2m_connectivity.h"
#include "ostrel_lwm2m_os.h"
#include "zelt.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_conn_stats_object";
constexpr uint16_t kObject = 7;
constexpr uint64_t kIntervalMs = 180000;
constexpr uint32_t kCollectBit = 1;
constexpr uint32_t kSettleMs = 50, kStopSettleMs = 100;
constexpr uint8_t kHighestCid = 6;
constexpr uint32_t kThreadStack = 12288, kThreadPriority = 231;

struct ConnStatsData {
  uint32_t smsRx;
  uint32_t smsTx;
  int64_t period;  // seconds
};

// Counter order of the PDP totals: bytes sent, bytes received, packets
// sent, packets received.
struct Collector {
  uint32_t smsLast, smsCurrent, smsSent;
  uint64_t base[4], current[4], total[4];
  uint32_t largest;
  bool running, smsStopped;
  uint64_t periodMs, leftMs, intervalMs;
  YMRA_OS_TMR_HANDLE timer;
  YMRA_OS_TMR_HANDLE spent;  // the timer of the interval before, run out
  YMRA_OS_EV_HANDLE event;
  YMRA_OS_TASK_HANDLE thread;
  uintptr_t agentTask;  // whose PDP and SMS handles the collector reads through
} g_collector;
zelt_lazy_pimutex g_guard;
std::atomic<uint32_t> g_collections;  // collections the thread has finished
std::atomic<bool> g_collecting;       // the thread is in one now
constexpr uint32_t kCollectWaitMs = 2000, kCollectPollMs = 5;

using lwm2mobj::ResourceRow;
constexpr uint8_t R = LWM2M_OP_READ, RW = LWM2M_OP_READ_WRITE, X = LWM2M_OP_EXECUTE;

ConnStatsData *data_of(void *client, int32_t instanceId, uint32_t *count, bool create) {
  return static_cast<ConnStatsData *>(
      lwm2mobj::instance_data(client, kObject, uint16_t(instanceId), count, create, sizeof(ConnStatsData)));
}

int32_t init_callback(void *client, uint16_t) { return Ostrel_ConnStatsObject_CreateInstance(client, 0); }

void sleep_ms(uint32_t ms) { ymra_os_taskSleep(ymra_os_ms2ticks(ms)); }

// The collection count that shows a collection begun after now: one
// already under way may have read the counters before the caller's signal.
uint32_t next_collection() { return g_collections.load() + (g_collecting.load() ? 2 : 1); }

// Waits until the collector has counted up to `target`: 50 ms at least,
// then in short steps, bounded (the totals a reader then sees are at most
// that old).
void wait_collected(uint32_t target, uint32_t settle_ms) {
  sleep_ms(settle_ms);
  for (uint32_t waited = 0; int32_t(g_collections.load() - target) < 0 && waited < kCollectWaitMs;
       waited += kCollectPollMs)
    sleep_ms(kCollectPollMs);
}

// Signals the collector and waits for it to update the totals.
void refresh() {
  bool running;
  uint32_t target = 0;
  {
    zelt_pimutex_guard g(g_guard.get());
    running = g_collector.running && g_collector.event;
    target = next_collection();
    if (running) ymra_os_ev_set(g_collector.event, kCollectBit, 0);
  }
  if (running) wait_collected(target, kSettleMs);
}

// The totals of the contexts 1 to 6 that are defined (an undefined one
// counts nothing rather than failing the whole read).
bool read_pdp(uint64_t out[4], uint32_t *largest) {
  const uintptr_t task = g_collector.agentTask;
  std::memset(out, 0, 4 * sizeof(uint64_t));
  uint32_t biggest = 0;
  bool any = false;
  for (uint8_t cid = 1; cid <= kHighestCid; cid++) {
    uint8_t type = 0;
    Lwm2mPdpStats s{};
    if (ostrel_lwm2m_utils_get_pdp_type_by_cid(&task, cid, &type) != 0 ||
        ostrel_lwm2m_utils_pdp_stats_cid(&task, cid, &s) != 0)
      continue;
    any = true;
    for (int i = 0; i < 4; i++) out[i] += s.counters[i];
    if (s.value > biggest) biggest = s.value;
  }
  if (largest) *largest = biggest;
  return any;
}

void collect_once() {
  Collector &c = g_collector;
  uint32_t ref = 0;
  if (ostrel_lwm2m_utils_get_sms_reference(c.agentTask, &ref) == 0 && !c.smsStopped && c.smsLast < 256 && ref < 256) {
    c.smsSent += Ostrel_ConnStatsObject_SmsDelta(c.smsLast, ref);
    c.smsLast = ref;
  }
  c.smsCurrent = ref;
  uint64_t now[4] = {};
  uint32_t largest = 0;
  if (!read_pdp(now, &largest)) {
    LWM2M_INFO("ostrel_lwm2m_utils_pdp_stats_cids Failed");
    return;
  }
  bool backwards = false;
  for (int i = 0; i < 4; i++) backwards = backwards || now[i] < c.base[i];
  if (backwards) {
    LWM2M_INFO("TX/RX Counters are reset because max value reached");
    std::memset(c.base, 0, sizeof c.base);
    std::memset(c.current, 0, sizeof c.current);
    std::memset(c.total, 0, sizeof c.total);
    c.largest = 0;
    return;
  }
  for (int i = 0; i < 4; i++) {
    c.total[i] += now[i] - c.base[i];
    c.base[i] = c.current[i] = now[i];
  }
  if (largest > c.largest) c.largest = largest;
}

void collector_thread(uintptr_t) {
  for (;;) {
    uint32_t got = 0;
    if (ostrel_lwm2m_utils_os_ev_wait(g_collector.event, kCollectBit, &got) != 0) {
      sleep_ms(kSettleMs);
      continue;
    }
    g_collecting = true;
    collect_once();
    g_collections.fetch_add(1);
    g_collecting = false;
  }
}

bool ostrel_lwm2m_conn_stats_thread_start() {
  if (g_collector.thread) return true;
  YMRA_OS_TASK_ATTR_HANDLE ta = nullptr;
  uint32_t rc = ymra_os_taskSetAttrItem(&ta, 5, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TASK_ATTR_STACK_SIZE,
                                        YMRA_OS_TASK_ATTR_PRIORITY, YMRA_OS_TASK_ATTR_AUTOSTART, YMRA_OS_V(0),
                                        YMRA_OS_V("Lwm2mConnStat"), YMRA_OS_V(kThreadStack),
                                        YMRA_OS_V(kThreadPriority), YMRA_OS_V(1));
  if (rc == 0) rc = ymra_os_taskCreate(&g_collector.thread, &ta, collector_thread, 0);
  if (rc != 0) {
    LWM2M_ERROR("Thread creation failed; error %d", (int)rc);
    g_collector.thread = nullptr;
    return false;
  }
  return true;
}

void timer_cb(uintptr_t);

void drop_timers() {
  Collector &c = g_collector;
  if (c.timer) ostrel_lwm2m_utils_os_timer_stop(c.timer);
  if (c.spent) ostrel_lwm2m_utils_os_timer_stop(c.spent);
  c.timer = c.spent = nullptr;
}

// Arms the first interval of the collection: false when the timer does
// not start.
bool arm_timer() {
  Collector &c = g_collector;
  drop_timers();
  Ostrel_ConnStatsObject_NextInterval(c.periodMs, &c.leftMs, &c.intervalMs);
  return ostrel_lwm2m_utils_os_timer_start(&c.timer, uint32_t(c.intervalMs), timer_cb, 0) == 0;
}

// The timer's own callback never deletes the timer it runs on: the next
// interval gets a fresh timer, and the spent one is deleted at the next
// interval, Start or Stop.
void timer_cb(uintptr_t) {
  zelt_pimutex_guard g(g_guard.get());
  Collector &c = g_collector;
  if (!c.running) return;
  if (c.event) ymra_os_ev_set(c.event, kCollectBit, 0);
  if (c.periodMs != 0 && c.leftMs == 0) {
    c.smsStopped = true;
    c.running = false;
    return;
  }
  if (c.spent) ostrel_lwm2m_utils_os_timer_stop(c.spent);
  c.spent = c.timer;
  c.timer = nullptr;
  Ostrel_ConnStatsObject_NextInterval(c.periodMs, &c.leftMs, &c.intervalMs);
  if (ostrel_lwm2m_utils_os_timer_start(&c.timer, uint32_t(c.intervalMs), timer_cb, 0) != 0)
    LWM2M_ERROR("Internal Timer error");
}

void stop_collection() {
  bool running;
  uint32_t target = 0;
  {
    zelt_pimutex_guard g(g_guard.get());
    running = g_collector.running;
    target = next_collection();
    if (running && g_collector.event) ymra_os_ev_set(g_collector.event, kCollectBit, 0);
    g_collector.smsStopped = true;
  }
  if (running) wait_collected(target, kStopSettleMs);
  zelt_pimutex_guard g(g_guard.get());
  g_collector.running = false;
  g_collector.periodMs = g_collector.leftMs = g_collector.intervalMs = 0;
  drop_timers();
}

int32_t read_resource(LwM2MReadBuffer *b, ConnStatsData *d, int32_t resourceId, uint8_t **value, int32_t *size) {
  if (resourceId == 0 || (resourceId >= 2 && resourceId <= 5)) refresh();
  const Collector &c = g_collector;
  switch (resourceId) {
    case 0:
      d->smsTx = c.smsSent;
      return lwm2mobj::answer_i32(b, int32_t(d->smsTx), value, size);
    case 1:
      // The messages the SMS binding has been indicated since the last reset.
      d->smsRx = lwm2m_sms_manager_incoming(0);
      return lwm2mobj::answer_i32(b, int32_t(d->smsRx), value, size);
    case 2: return lwm2mobj::answer_i64(b, int64_t(c.total[0] / 1024u), value, size);
    case 3: return lwm2mobj::answer_i64(b, int64_t(c.total[1] / 1024u), value, size);
    case 4: return lwm2mobj::answer_i64(b, int64_t(c.largest), value, size);
    case 5: {
      uint64_t sum = 0, terms = 0;
      if (c.total[0] && c.total[2]) {
        sum += c.total[0] / c.total[2];
        terms++;
      }
      if (c.total[1] && c.total[3]) {
        sum += c.total[1] / c.total[3];
        terms++;
      }
      return lwm2mobj::answer_i64(b, int64_t(terms ? sum / terms : 0), value, size);
    }
    case 8: return lwm2mobj::answer_i64(b, d->period, value, size);
    default: return LWM2M_RESULT_INTERNAL;
  }
}

}  // namespace

extern "C" {

uint32_t Ostrel_ConnStatsObject_SmsDelta(uint32_t last, uint32_t current) {
  return current >= last ? current - last : 256u - last + current;
}

void Ostrel_ConnStatsObject_NextInterval(uint64_t period, uint64_t *left, uint64_t *interval) {
  if (period == 0) {
    *interval = kIntervalMs;
    *left = kIntervalMs;
  } else if (*left <= kIntervalMs) {
    *interval = *left;
    *left = 0;
  } else {
    *interval = kIntervalMs;
    *left -= kIntervalMs;
  }
}

void Ostrel_ConnStatsObject_Define(void *client) {
  if (!client) {
    LWM2M_ERROR("Not able to define object %d. NULL client pointer.", kObject);
    return;
  }
  const uint32_t mode = lwm2mobj::custom_mode();
  const bool full = mode == 1 || mode == 3 || mode == 4;
  const ResourceRow all[] = {
      {0, "SMS Tx Counter", KiriResourceType_Integer, 0, 1, R, false},
      {1, "SMS Rx Counter", KiriResourceType_Integer, 0, 1, R, false},
      {2, "Tx Data", KiriResourceType_Integer, 0, 1, R, false},
      {3, "Rx Data", KiriResourceType_Integer, 0, 1, R, false},
      {4, "Max Message Size", KiriResourceType_Integer, 0, 1, R, false},
      {5, "Average Message Size", KiriResourceType_Integer, 0, 1, R, false},
      {6, "Start", KiriResourceType_None, 1, 1, X, false},
      {7, "Stop", KiriResourceType_None, 1, 1, X, false},
      {8, "Collection Period", KiriResourceType_Integer, 0, 1, RW, false},
  };
  // Custom mode 2 has the data counters and the executables only.
  ResourceRow rows[std::size(all)];
  size_t n = 0;
  for (const ResourceRow &r : all)
    if (full || r.id == 2 || r.id == 3 || r.id == 6 || r.id == 7) rows[n++] = r;
  lwm2mobj::define_object(static_cast<KiriStaticClient *>(client),
                          {kObject, "Connectivity Statistics", 0, 1, 1, Ostrel_ConnStatsObject_Handler, init_callback},
                          std::span(rows, n));
}

int32_t Ostrel_ConnStatsObject_CreateInstance(void *client, uint16_t instanceId) {
  auto *c = static_cast<KiriStaticClient *>(client);
  if (!c || instanceId == 65535) return -1;
  uint32_t count = 0;
  if (!data_of(c, instanceId, &count, true)) return -1;
  if (count <= 1) {
    const uint32_t mode = lwm2mobj::custom_mode();
    static constexpr uint16_t kFull[] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    static constexpr uint16_t kData[] = {2, 3, 6, 7};
    if (mode == 2) lwm2mobj::create_instance(c, kObject, instanceId, kData);
    else lwm2mobj::create_instance(c, kObject, instanceId, kFull);
  }
  return 0;
}

void Ostrel_ConnStatsObject_Reset(void *client) {
  if (ConnStatsData *d = data_of(client, 0, nullptr, false)) {
    d->smsRx = 0;
    d->smsTx = 0;
  }
  lwm2m_sms_manager_incoming(1);
  zelt_pimutex_guard g(g_guard.get());
  Collector &c = g_collector;
  const Collector keep = c;
  std::memset(&c, 0, sizeof c);
  c.agentTask = keep.agentTask;
  c.timer = keep.timer;
  c.spent = keep.spent;
  c.event = keep.event;
  c.thread = keep.thread;
  c.periodMs = keep.periodMs;
  c.leftMs = keep.leftMs;
}

int32_t Ostrel_ConnStatsObject_StartCollector(void *client) {
  if (!client) {
    LWM2M_ERROR("StartTimerCollector: client NULL");
    return 1;
  }
  Collector &c = g_collector;
  c.agentTask = ostrel_lwm2m_get_current_task();
  if (!c.event && ostrel_lwm2m_utils_os_ev_init(&c.event) != 0) {
    LWM2M_ERROR("OS ev init failed");
    return 1;
  }
  {
    zelt_pimutex_guard g(g_guard.get());
    if (!arm_timer()) {
      LWM2M_ERROR("StartTimerCollector: tmr_start Error");
      return 1;
    }
    c.smsStopped = false;
  }
  uint32_t ref = 0;
  ostrel_lwm2m_utils_get_sms_reference(c.agentTask, &ref);
  uint64_t now[4] = {};
  if (!read_pdp(now, nullptr)) LWM2M_INFO("ostrel_lwm2m_utils_pdp_stats_cids Failed");
  {
    zelt_pimutex_guard g(g_guard.get());
    c.smsLast = c.smsCurrent = ref;
    c.smsSent = 0;
    std::memcpy(c.base, now, sizeof now);
    std::memcpy(c.current, now, sizeof now);
    std::memset(c.total, 0, sizeof c.total);
    c.largest = 0;
    c.running = true;
  }
  return ostrel_lwm2m_conn_stats_thread_start() ? 0 : 1;
}

int32_t Ostrel_ConnStatsObject_Handler(void *client, int32_t operation, int32_t objectId, int32_t instanceId,
                                       int32_t resourceId, int32_t, uint8_t **value, int32_t *size, bool *changed) {
  LwM2MReadBuffer *b = lwm2mobj::begin(client, objectId, kObject);
  uint32_t count = 0;
  ConnStatsData *d = data_of(client, instanceId, &count, operation == KIRI_OP_CREATE_INSTANCE);
  if (!b || count > 1 || !d) return LWM2M_RESULT_INTERNAL;
  if (const int32_t a = lwm2mobj::lifecycle(client, operation, kObject, instanceId); a >= 0) return a;
  switch (operation) {
    case KIRI_OP_READ:
      if (!value || !size) return LWM2M_RESULT_INTERNAL;
      return read_resource(b, d, resourceId, value, size);
    case KIRI_OP_WRITE: {
      int64_t v = 0;
      if (resourceId != 8 || !value || !size || !changed || *size != 8 || !lwm2mobj::integer_value(*value, 8, &v) ||
          v < 0)
        return LWM2M_RESULT_INTERNAL;
      *changed = d->period != v;
      d->period = v;
      return LWM2M_RESULT_CHANGED;
    }
    case KIRI_OP_EXECUTE:
      if (resourceId == 6) {
        stop_collection();
        Ostrel_ConnStatsObject_Reset(client);
        {
          zelt_pimutex_guard g(g_guard.get());
          g_collector.periodMs = uint64_t(d->period) * 1000u;
          g_collector.leftMs = g_collector.periodMs;
        }
        return Ostrel_ConnStatsObject_StartCollector(client) == 0 ? LWM2M_RESULT_SUCCESS : LWM2M_RESULT_INTERNAL;
      }
      if (resourceId == 7) {
        // A collection with a period ends by itself; Stop only ends an open one.
        if (d->period == 0) stop_collection();
        return LWM2M_RESULT_SUCCESS;
      }
      return LWM2M_RESULT_INTERNAL;
    default: return LWM2M_RESULT_INTERNAL;
  }
}

}  // extern "C"
