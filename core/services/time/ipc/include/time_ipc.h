/*
 * Time synchronisation with the modem: the task "time_ipc" (priority 140)
 * writes changed time bases to their item files and talks to the modem's
 * network time service (time_svc_v01.h), so neither slow path runs in the
 * callers that change a base.
 *
 * The time service hands its changes over through the sync hooks
 * (time_sync_hooks_set), which this service installs at start-up: a
 * changed base is copied into its write slot (one per base) and queued;
 * the task writes each queued slot to "/nvm/alpha/item_file/time/<name>"
 * (8 bytes, through the time service's item-put operation), so several
 * changes before the task runs give one write, of the latest value. A base
 * changed by more than 10 ms is sent to the modem (message 32), by the
 * task too, the latest value once.
 *
 * The client: set up once the service appears (bxp_time_client_init at
 * start-up, or the appearance signal): it turns the indications on
 * (message 33). Indications 39, 40, 45 and 46 set a base's offset as the
 * modem has it (not written back nor sent again); an indication for base 1
 * makes the task query the service's status (message 37).
 *
 * Decisions: the watchdog heartbeat timer (bit 0x4) runs only while the
 * task works on a signal; blocked in its wait the task rests with the
 * watchdog, so an idle image is not woken for it. The service id of the
 * network time service is 0x16.
 */
#ifndef TIME_IPC_H
#define TIME_IPC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Signal bits of the task. */
#define TIME_IPC_SIG_DOG 0x4u
#define TIME_IPC_SIG_LOG8 0x8u
#define TIME_IPC_SIG_WRITE 0x20u
#define TIME_IPC_SIG_LOG40 0x40u
#define TIME_IPC_SIG_SRC1 0x80u
#define TIME_IPC_SIG_SRC2 0x100u
#define TIME_IPC_SIG_SRC6 0x200u
#define TIME_IPC_SIG_QUERY 0x1000u
#define TIME_IPC_SIG_SERVICE 0x2000u

#define TIME_IPC_ITEM_PATH "/nvm/alpha/item_file/time/%s"

/* The task's entry (start-up task "time_ipc"). */
void time_ipc(uintptr_t arg);
/* Start-up init "bxp_time_client_init": watches for the service and sets
 * the client up at once when it is there. */
void bxp_time_client_init(void);

/* Queues the write of a base's offset (the sync hook); 0, or -1 for a bad
 * base or when the value buffer cannot be had. */
int time_ipc_queue_write(uint32_t base, int64_t offset_ms);
/* Sends a base to the service (message 32, the sync hook): the send is
 * the task's, after the pending writes (the write bit carries both). */
void time_ipc_send_base(uint32_t base, uint64_t value_ms);

/* Starts the client once: 0, -1 the service lookup failed, -2 the client
 * could not be made, -3 message 33 failed. Later calls answer 0 at once. */
int time_remote_client_start(void);

/* The task's start-up handshake, then its log line. */
void time_task_startup_done(void);
/* The task's watchdog report: reports with its client handle and re-arms
 * the one-shot heartbeat timer (bit 0x4) with the report period. */
void time_task_dog_report(void);
/* Keeps the two bytes of the service's status (message 37). */
void time_remote_status_set(uint8_t valid, uint8_t status);

/* 64-bit subtraction of two-word values (low word first): result = a - b.
 * A null argument stops the system. */
void qw_sub(uint32_t result[2], const uint32_t a[2], const uint32_t b[2]);

/* What the task has done (tests and status). */
typedef struct time_ipc_stats {
  uint32_t writes;         /* item writes tried */
  uint32_t write_failures;
  uint32_t sends;          /* messages 32 */
  uint32_t queries;        /* messages 37 answered */
  uint32_t indications;    /* indications that changed a base */
  uint8_t status_valid;    /* the two bytes kept from message 37 */
  uint8_t status;
  uint8_t client_started;
} time_ipc_stats;
void time_ipc_stats_get(time_ipc_stats *out);

#ifdef __cplusplus
}
#endif
#endif
