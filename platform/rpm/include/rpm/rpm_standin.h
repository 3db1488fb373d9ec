/*
 * The power processor's stand-in: just enough of the RPM for start-up not
 * to wait for ever. It publishes the table of contents and the two FIFOs
 * of its message RAM, answers G-Link version negotiation (version 1, no
 * features), opens the channel "rpm_requests" when this processor opens it,
 * and acknowledges every request message by its id. Runs on its own host
 * thread; woken by this processor's interrupt {target 8, interrupt 0},
 * it interrupts back on line 200.
 */
#ifndef RPM_RPM_STANDIN_H
#define RPM_RPM_STANDIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RPM_MSG_RAM_PHYS 0x00060000u
#define RPM_MSG_RAM_SIZE 0x3000u
#define RPM_TOC_OFFSET 0x2F00u
#define RPM_TOC_ID 0x67727430u
#define RPM_FIFO_APPS_TO_RPM 0x61703272u
#define RPM_FIFO_RPM_TO_APPS 0x72326170u
#define RPM_FIFO_SIZE 0x400u
#define RPM_IRQ_TO_APPS 200u
#define RPM_CHANNEL "rpm_requests"

/* Lays the message RAM out and starts the thread (once per process;
 * a later call lays the RAM out afresh). 0 or -1. */
int rpm_standin_start(void);
/* Requests acknowledged so far and the last message id. */
uint32_t rpm_standin_acks(void);
uint32_t rpm_standin_last_msg_id(void);
int rpm_standin_channel_open(void);

#ifdef __cplusplus
}
#endif
#endif
