// The DTLS handshake timer task (lwm2m_dtls_timer.h).
#include "lwm2m_dtls_timer.h"

#include <atomic>
#include <cstring>

#include "lwm2m_dtls.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_utils.h"

namespace {

// Carries DTLS timer expiries from the timer callbacks to one task. A callback puts a small heap
// message on the queue; the task takes it off, runs the session's handler or turns the
// new-handshake hold-off on or off, and frees the message. DTLS_TimerInit has to succeed first: it
// creates the queue, then the task, then sets g_running, without which both start functions refuse
// to arm a timer.
constexpr char kLwm2mSrc[] = "dtls_timer";
constexpr uint32_t kQueueMessages = 100;
constexpr uint32_t kMsgWords = sizeof(void *) / 4;  // one pointer a message
constexpr uint32_t kTaskPriority = 219;
constexpr uint32_t kTaskStackBytes = 4096;
constexpr uint32_t kHoldOffMs = 120000;
constexpr uint32_t kRetransmissionEvent = 1, kNewHandshakeEvent = 2;

// The generation is copied when the timer expires, so the handler can compare it with the record's
// value at the time it runs.
struct TimerMessage {
  uint32_t event;
  uintptr_t argument;
  uint32_t generation;
};

// Holds the queued pointers alone, 400 bytes where a pointer takes 4; the messages themselves come
// from the heap.
alignas(8) uint8_t g_queue_area[kQueueMessages * sizeof(void *)];
YMRA_OS_Q_HANDLE g_queue = nullptr;
YMRA_OS_TASK_HANDLE g_task = nullptr;
std::atomic<bool> g_running{false};
// 1 while the hold-off lasts. Atomic because the task changes it while other threads read or set
// it through the flag functions below.
std::atomic<int32_t> g_new_handshake{0};
YMRA_OS_TMR_HANDLE g_new_timer = nullptr;  // the task's alone
uintptr_t g_new_argument = 0;

// A posted message belongs to the task, which frees it; one that could not be posted is freed
// here. There is no waiting, since timer callbacks come through here: with the queue full the
// event is lost and only logged.
bool post(uint32_t event, uintptr_t argument, uint32_t generation, const char *heapError, const char *notPosted) {
  auto *m = static_cast<TimerMessage *>(ymra_os_calloc(sizeof(TimerMessage)));
  if (!m) {
    LWM2M_ERROR("%s", heapError);
    return false;
  }
  m->event = event;
  m->argument = argument;
  m->generation = generation;
  // The queue carries the pointer, not the message, hence the address of m.
  if (!g_queue || ymra_os_q_tx(g_queue, &m, YMRA_OS_NO_WAIT, 0) != 0) {
    LWM2M_ERROR("%s", notPosted);
    ymra_os_free(m);
    return false;
  }
  return true;
}

// The argument is the record itself and is read here, so a record must outlive its armed timer.
void on_retransmission_timer(uintptr_t arg) {
  const auto *r = reinterpret_cast<const DtlsTimerRecord *>(arg);
  post(kRetransmissionEvent, arg, r->generation, "DTLS TIMER CB: MSG NOT POSTED - HEAP ERR ",
       "DTLS TIMER CB: MSG NOT POSTED");
}

void on_new_handshake_timer(uintptr_t arg) {
  post(kNewHandshakeEvent, arg, 0, "DTLS NEW HANDSHAKE CB: MSG NOT POSTED - HEAP ERR ",
       "DTLS NEW HANDSHAKE CB: MSG NOT POSTED");
}

void task_body(uintptr_t) {
  for (;;) {
    TimerMessage *m = nullptr;
    if (ymra_os_q_rx(g_queue, &m, YMRA_OS_WAIT_FOREVER) != 0) {
      LWM2M_ERROR("DTLS TIMER: error receiving a new message");
      continue;
    }
    if (!m) {
      LWM2M_ERROR("DTLS TIMER: received NULL message");
      continue;
    }
    if (m->event == kRetransmissionEvent) {
      auto *r = reinterpret_cast<DtlsTimerRecord *>(m->argument);
      if (!r || !r->handler) LWM2M_ERROR("DTLS TIMER: received TIMEOUT with invalid timer");
      else r->handler(r, m->generation);  // deletes the expired timer under the layer's lock
    } else if (m->event == kNewHandshakeEvent) {
      // Event 2 works as a toggle. With the flag at 0 it arms the 120000 ms timer and sets the
      // flag; the expiry posts event 2 again, which finds 1, deletes the timer and clears the
      // flag. If arming fails the flag stays 0, so the next event tries again.
      if (!g_new_handshake.load()) {
        if (DTLS_StartNewHandshakeTimer(m->argument, kHoldOffMs) == 0) g_new_handshake.store(1);
      } else {
        if (g_new_timer) ymra_os_utils_tmr_delete(g_new_timer);
        g_new_timer = nullptr;
        g_new_argument = 0;
        g_new_handshake.store(0);
      }
    } else {
      LWM2M_ERROR("DTLS TIMER: event not managed");
    }
    // Reached by handled, invalid and unknown events alike, so each message received is freed
    // once.
    ymra_os_free(m);
  }
}

}  // namespace

extern "C" {

int32_t DTLS_CreateTimerTask(YMRA_OS_TASK_HANDLE *holder, const char *name, uint32_t priority,
                             YMRA_OS_TASK_ENTRY entry, uintptr_t argument) {
  if (!holder) return -1;
  if (*holder) return 0;
  YMRA_OS_TASK_ATTR_HANDLE attr = nullptr;
  // The count of 6 covers six attribute names followed by their six values in the same order; a
  // change to one list needs the same change in the other and in the count.
  if (ymra_os_taskSetAttrItem(&attr, 6, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TASK_ATTR_STACK_SIZE,
                              YMRA_OS_TASK_ATTR_PRIORITY, YMRA_OS_TASK_ATTR_THRESHOLD, YMRA_OS_TASK_ATTR_AUTOSTART,
                              YMRA_OS_V(0), YMRA_OS_V(name), YMRA_OS_V(kTaskStackBytes), YMRA_OS_V(priority),
                              YMRA_OS_V(priority), YMRA_OS_V(1)) != 0 ||
      ymra_os_taskCreate(holder, &attr, entry, argument) != 0) {
    *holder = nullptr;
    return -1;
  }
  return 0;
}

int32_t DTLS_TimerInit(void) {
  uint32_t value = 0;
  const int32_t rc = ostrel_lwm2m_cc_get_dtls_retrans(0, &value);
  if (rc == 0 && value == 0) {
    LWM2M_ERROR("DTLS TIMER: DTLS Retransmission is disabled; value: %d", 0);
    return -1;
  }
  // A value of 5, say, is stored as 0 and this call still goes on to create the task; only a
  // failed store stops it.
  if (rc != 0 || value != 1) {
    if (ostrel_lwm2m_cc_store_dtls_retrans(0, 0) != 0) {
      LWM2M_ERROR("DTLS retransmission status: default value storing failed");
      return -1;
    }
  }
  // Queue and task are each created just once, so a call repeated after a failed task start reuses
  // the queue.
  if (!g_queue) {
    YMRA_OS_Q_ATTR_HANDLE attr = nullptr;
    if (ymra_os_q_setAttrItem(&attr, 5, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_Q_ATTR_MSG_WORDS,
                              YMRA_OS_Q_ATTR_AREA, YMRA_OS_Q_ATTR_AREA_SIZE, YMRA_OS_V(0), YMRA_OS_V("DTLSQueue"),
                              YMRA_OS_V(kMsgWords), YMRA_OS_V(g_queue_area), YMRA_OS_V(sizeof g_queue_area)) != 0) {
      LWM2M_ERROR("DTLS TIMER:Create queue attributes failed; error %d", -1);
      return -1;
    }
    if (ymra_os_q_init(&g_queue, &attr) != 0) {
      ymra_os_q_setAttrItem(&attr, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
      g_queue = nullptr;
      LWM2M_ERROR("DTLS TIMER: Queue init failed; error %d", -1);
      return -1;
    }
  }
  if (!g_task) {
    // The task starts at once and reads g_queue straight away, so the queue must exist by now.
    if (DTLS_CreateTimerTask(&g_task, "DTLS_Handshake_Retrans", kTaskPriority, task_body, 0) != 0) {
      LWM2M_ERROR("DTLS TIMER: thread start failed");
      return -1;
    }
    g_running.store(true);
    LWM2M_INFO("DTLS TIMER: task DTLS_Handshake_Retrans started");
  }
  return 0;
}

int32_t DTLS_TimerRunning(void) { return g_running.load() ? 1 : 0; }

int32_t DTLS_StartRetransmissionTimer(DtlsTimerRecord *r, uint32_t ms) {
  if (!r) return -1;
  if (!g_running.load()) {
    LWM2M_ERROR("DTLS THREAD NOT YET INITIALIZED");
    return -1;
  }
  // The handle in the record is overwritten, so a timer still armed there has to be stopped first.
  if (ymra_os_utils_tmr_create(&r->timer, ms, on_retransmission_timer, reinterpret_cast<uintptr_t>(r)) != 0) {
    r->timer = nullptr;
    LWM2M_ERROR("\r\nDTLS TIMER: not initialized: %d", -1);
    return -1;
  }
  return 0;
}

// Clearing the handle makes a second stop do nothing. A message already queued is not taken back.
void DTLS_StopRetransmissionTimer(DtlsTimerRecord *r) {
  if (!r || !r->timer) return;
  ymra_os_utils_tmr_delete(r->timer);
  r->timer = nullptr;
}

int32_t DTLS_StartNewHandshakeTimer(uintptr_t argument, uint32_t ms) {
  if (!g_running.load()) {
    LWM2M_ERROR("DTLS THREAD NOT YET INITIALIZED");
    return -1;
  }
  if (ymra_os_utils_tmr_create(&g_new_timer, ms, on_new_handshake_timer, argument) != 0) {
    g_new_timer = nullptr;
    LWM2M_ERROR("DTLS NEW HANDSHAKE TIMER: not initialized: %d", -1);
    return -1;
  }
  g_new_argument = argument;
  return 0;
}

// Goes through the queue instead of arming the timer here, which leaves g_new_timer to the task.
int32_t DTLS_PostNewHandshakeEvent(uintptr_t argument) {
  return post(kNewHandshakeEvent, argument, 0, "DTLS NEW HANDSHAKE CB: MSG NOT POSTED - HEAP ERR ",
              "DTLS NEW HANDSHAKE CB: MSG NOT POSTED")
             ? 0
             : -1;
}

int32_t DTLS_GetNewHandshakeFlag(void) { return g_new_handshake.load(); }
void DTLS_SetNewHandshakeFlag(int32_t value) { g_new_handshake.store(value); }

}  // extern "C"
