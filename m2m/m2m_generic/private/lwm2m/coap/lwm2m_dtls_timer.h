// Between the DTLS layer (lwm2m_dtls_kit.cpp) and its handshake timer task
// (lwm2m_dtls_timer.cpp): "DTLS_Handshake_Retrans", fed by the queue
// "DTLSQueue", exists only when agent 0's dtls_retrans setting is 1 (a
// missing or other value is stored as 0 and the task still runs this
// time). Nothing outside the CoAP seam includes this.
//
// A session's retransmission timer is one-shot; its expiry posts event 1
// with the session's timer record, and the task runs the record's handler,
// which steps the handshake and may arm the timer again. Event 2 starts
// the 120 s new-handshake hold-off ("mynewtmrDTLS"), or ends it when it
// runs; its expiry posts event 2 again.
//
// Threads: timer callbacks only post; the handler runs on the task and
// takes the DTLS layer's lock itself. A record's generation changes when
// its session forgets its timer, so a message already queued for the old
// one is ignored by the handler.
#pragma once

#include <stdint.h>

#include "ymra_os.h"

struct DtlsTimerRecord;
typedef void (*DtlsTimerHandler)(struct DtlsTimerRecord *record, uint32_t generation);

struct DtlsTimerRecord {
  YMRA_OS_TMR_HANDLE timer;
  DtlsTimerHandler handler;
  void *session;
  uint32_t generation;
};

extern "C" {
/* Creates a task with the timer task's stack, priority as priority and
 * preemption threshold, started at once, unless the holder has one: 0 or
 * -1. */
int32_t DTLS_CreateTimerTask(YMRA_OS_TASK_HANDLE *holder, const char *name, uint32_t priority,
                             YMRA_OS_TASK_ENTRY entry, uintptr_t argument);
/* 1 once the task runs. */
int32_t DTLS_TimerRunning(void);
/* Starts the record's one-shot timer "mytmrDTLS": 0, or -1 (no task:
 * "DTLS THREAD NOT YET INITIALIZED", or the timer service refused). */
int32_t DTLS_StartRetransmissionTimer(struct DtlsTimerRecord *record, uint32_t ms);
void DTLS_StopRetransmissionTimer(struct DtlsTimerRecord *record);
int32_t DTLS_StartNewHandshakeTimer(uintptr_t argument, uint32_t ms);
int32_t DTLS_PostNewHandshakeEvent(uintptr_t argument);
int32_t DTLS_GetNewHandshakeFlag(void);
void DTLS_SetNewHandshakeFlag(int32_t value);
}
