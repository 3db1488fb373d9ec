/*
 * Error-fatal path. Platform code stops the system with err_fatal on a
 * broken invariant; it never returns.
 *
 * err_fatal masks interrupts, writes where and why into the crash record (a
 * statically placed block of simulated RAM that the boot loader reads after
 * the reset), writes the line "ERR_FATAL <file>:<line> <message>" to the
 * debug console, tells the secure world, writes the failure-reason text,
 * runs the registered crash callbacks in slot order and resets the chip
 * through a forced watchdog bite. The run then ends with exit code
 * ERR_FATAL_EXIT_CODE.
 *
 * A fatal error before err_init only fills the record's header and the
 * register snapshot and bites at once (no callbacks, no time stamps). A
 * fatal error raised while the first one is handled (typically by a crash
 * callback) records the second error, leaves the reentrancy text in
 * aux_message and bites at once.
 */
#ifndef ERR_H
#define ERR_H

#include <stddef.h>
#include <stdint.h>

/* err_const_type, ERR_FATAL_FMT and ERR_FATAL_EXIT_CODE: the kernel's
 * fatal-error path, which this service takes over. */
#include "zelt_report.h"

#ifdef __cplusplus
extern "C" {
#endif

void err_fatal(const err_const_type *rec, uint32_t p1, uint32_t p2, uint32_t p3)
    __attribute__((noreturn));

/* err_fatal with an explicit source name and line, as the platform's call
 * sites name them ("zelt_init", 128). */
#define ERR_FATAL_AT(file_name, line_no, p1, p2, p3)                               \
  do {                                                                            \
    static const err_const_type err_rec_ = {(uint16_t)(line_no), ERR_FATAL_FMT,   \
                                            (file_name)};                         \
    err_fatal(&err_rec_, (uint32_t)(p1), (uint32_t)(p2), (uint32_t)(p3));         \
  } while (0)

/* The kernel's exception loop: step 1 of the path, then the record with the
 * faulting instruction address as line, no file (null keeps the field) and
 * "Exception detected" as message; err_fatal_store_info goes on into the
 * actions and does not come back. */
void err_fatal_enter(void);
void err_fatal_store_info(uint32_t line, const char *file, const char *message, uint32_t p1,
                          uint32_t p2, uint32_t p3) __attribute__((noreturn));

/* The last step of the fatal path, after the bite: one kick, then 10 ms
 * busy-waits with a kick every fifth. Never returns. */
void err_final_spin(void) __attribute__((noreturn));

/* Puts fn into the first free of the ten crash-callback slots: 1, or 0 when
 * all ten are taken. Slots are never freed. Callbacks run in slot order on
 * the failing thread with interrupts masked; they must not block. */
int err_fatal_cb_register(void (*fn)(void));
/* The one early callback, run before the pre-flush actions (null: none). */
void err_set_preflush_callback(void (*fn)(void));

/* What the system monitor lends the fatal path once it runs: its
 * failure-reason buffer in shared memory, the modem's inbound state bits
 * (bit 3: the modem acknowledged the error), whether it already copied a
 * peer's failure reason, its error GPIO, and the outgoing state bits (bit
 * value 1 tells the modem of the error). Any member may be null. The
 * system monitor registers it at its start; until then the fatal path
 * writes the reason beside the crash record, signals and waits for no
 * acknowledgement and drives no pin. The state-bit members wait for the
 * point-to-point state bits between the processors, not built yet. The
 * record must outlive the run. */
typedef struct err_sys_m_hooks {
  char *(*sfr_buffer)(void);
  uint32_t (*read_peer_bits)(void);
  const volatile uint32_t *peer_sfr_written;
  const uint32_t *error_gpio_pin;        /* null: no error GPIO configured */
  /* Sets bits of the outgoing point-to-point state-bit entry
   * "master-kernel" towards the modem (processor 1); null: no entry. */
  void (*set_local_bits)(uint32_t bits);
} err_sys_m_hooks;
void err_set_sys_m_hooks(const err_sys_m_hooks *hooks);

/* The shared-memory event log's writer (smem_event_log_write's form), which
 * the image composition hands in: the fatal path's pre-flush step writes two
 * events to log 0 with the callback lock, 0x60002 {the first 20 bytes of
 * the failing thread's name, its id} and 0x60001 {the first 20 bytes of the
 * file name, the line}. Null: no events. */
typedef void (*err_smem_log_fn)(uint32_t log, uint32_t event_id, uint32_t reserved, uint32_t a1, uint32_t a2,
                                uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t use_callback_lock);
void err_set_smem_log_writer(err_smem_log_fn writer);

/* Makes err_fatal the kernel's fatal-error handler (zelt_fatal_handler_set):
 * the image composition calls it before the kernel starts, err_init again. */
void err_kernel_handler_install(void);

/* Start-up entry "err_init" (group 1): time stamps, failure-reason buffer,
 * the record's header and image version strings; full path from then on. */
void err_init(void);

/* ---- error-log table -----------------------------------------------------
 * Twenty slots counting non-fatal errors by place. err_init numbers the
 * slots 0..19 and clears their counts (err_log_init). err_log_put counts an
 * error of a place (the source file's base name, cut to 8 characters, and
 * the line): 1 when counted, 0 when the table is full of other places or
 * not set up yet. A count stops at 255. */
#define ERR_LOG_SLOTS 20u
#define ERR_LOG_FILE_CHARS 8u
typedef struct err_log_entry {
  uint8_t index;
  uint8_t count; /* 0: free */
  char file[ERR_LOG_FILE_CHARS + 1];
  uint32_t line;
} err_log_entry;
void err_log_init(void);
int err_log_put(const char *file, uint32_t line);
/* 1 and a copy of the slot, 0 for a slot of 20 or more. */
int err_log_get(uint32_t slot, err_log_entry *out);

/* A messaging transport's status as a negative error number: 0 -> 0,
 * 5 -> -9 (bad descriptor), 8 -> -12 (out of memory), 11 -> -2 (no such
 * entry), anything else -> -4 (interrupted). */
int32_t err_status_to_errno(int32_t status);

/* Compiler stack-guard failure: err_fatal {98, ERR_FATAL_FMT, "zelt_init"}. */
void __stack_chk_fail(void) __attribute__((noreturn));

/* ---- crash record ------------------------------------------------------
 * Byte layout of the record in simulated RAM (little-endian, offsets are
 * part of the dump format the boot loader reads). Pointer fields are one
 * 32-bit word as on the chip: a pointer into simulated RAM is stored as its
 * physical address, any other pointer as the low 32 bits of its host
 * address, which is enough to name a callback or a call site in a dump. */
#define ERR_CR_REG_WORDS 40u
#define ERR_CR_FILE_SIZE 50u
#define ERR_CR_MESSAGE_SIZE 80u
#define ERR_CR_AUX_MESSAGE_SIZE 80u
#define ERR_CRASH_CB_SLOTS 10u
#define ERR_CR_IMAGE_VERSION_SIZE 128u

/* One crash-callback slot: the callback, set to 1 before it runs, and the
 * time stamp taken at the slot (empty slots too). */
typedef struct __attribute__((packed)) err_crash_cb_slot {
  uint32_t fn;
  uint8_t called;
  uint8_t pad[3];
  uint64_t ticks;
} err_crash_cb_slot;

/* The record's fields, as the dump lays them out; the record is written
 * byte by byte at these offsets (ERR_CR_*), never through this type. */
typedef struct __attribute__((packed)) err_crash_record_fields {
  uint32_t format_version; /* 1 */
  uint8_t cpu_kind;        /* 1 */
  uint8_t reserved0[3];
  uint32_t cpu_version; /* 1 */
  uint32_t regs[ERR_CR_REG_WORDS];
  uint8_t os_kind; /* 2 */
  uint8_t reserved1[3];
  uint32_t os_version;  /* 1 */
  uint32_t thread_id;   /* kernel id of the thread of the first fatal error */
  uint32_t record_kind; /* 4 */
  uint32_t line;
  uint8_t time_of_day[8];
  uint8_t reserved2[8];
  uint64_t entry_ticks; /* on entry */
  uint64_t reset_ticks; /* just before the bite */
  char file[ERR_CR_FILE_SIZE];
  char message[ERR_CR_MESSAGE_SIZE];
  uint8_t reserved3[2];
  uint32_t param[3];
  uint8_t reserved4[80];
  char aux_message[ERR_CR_AUX_MESSAGE_SIZE];
  uint32_t preflush_cb;
  uint8_t preflush_cb_called;
  uint8_t reserved5[3];
  uint64_t preflush_ticks;
  err_crash_cb_slot crash_cb[ERR_CRASH_CB_SLOTS];
  uint8_t reserved6[8];
  uint64_t callbacks_done_ticks; /* after the ten callbacks */
  uint32_t current_action;
  uint32_t record; /* the caller's err_const_type */
  char image_version[3][ERR_CR_IMAGE_VERSION_SIZE];
} err_crash_record_fields;

#define ERR_CR_OFFSET(field) ((uint32_t)offsetof(err_crash_record_fields, field))
#define ERR_CRASH_RECORD_SIZE ((uint32_t)sizeof(err_crash_record_fields))
#define ERR_CR_FORMAT_VERSION ERR_CR_OFFSET(format_version)
#define ERR_CR_CPU_KIND ERR_CR_OFFSET(cpu_kind)
#define ERR_CR_CPU_VERSION ERR_CR_OFFSET(cpu_version)
#define ERR_CR_REGS ERR_CR_OFFSET(regs)
#define ERR_CR_OS_KIND ERR_CR_OFFSET(os_kind)
#define ERR_CR_OS_VERSION ERR_CR_OFFSET(os_version)
#define ERR_CR_THREAD_ID ERR_CR_OFFSET(thread_id)
#define ERR_CR_RECORD_KIND ERR_CR_OFFSET(record_kind)
#define ERR_CR_LINE ERR_CR_OFFSET(line)
#define ERR_CR_TIME_OF_DAY ERR_CR_OFFSET(time_of_day)
#define ERR_CR_ENTRY_TICKS ERR_CR_OFFSET(entry_ticks)
#define ERR_CR_RESET_TICKS ERR_CR_OFFSET(reset_ticks)
#define ERR_CR_FILE ERR_CR_OFFSET(file)
#define ERR_CR_MESSAGE ERR_CR_OFFSET(message)
#define ERR_CR_PARAM ERR_CR_OFFSET(param)
#define ERR_CR_AUX_MESSAGE ERR_CR_OFFSET(aux_message)
#define ERR_CR_PREFLUSH_CB ERR_CR_OFFSET(preflush_cb)
#define ERR_CR_PREFLUSH_CALLED ERR_CR_OFFSET(preflush_cb_called)
#define ERR_CR_PREFLUSH_TICKS ERR_CR_OFFSET(preflush_ticks)
#define ERR_CR_CRASH_CB ERR_CR_OFFSET(crash_cb)
#define ERR_CR_CRASH_CB_SLOT ((uint32_t)sizeof(err_crash_cb_slot))
#define ERR_CR_CALLBACKS_DONE_TICKS ERR_CR_OFFSET(callbacks_done_ticks)
#define ERR_CR_CURRENT_ACTION ERR_CR_OFFSET(current_action)
#define ERR_CR_RECORD ERR_CR_OFFSET(record)
#define ERR_CR_IMAGE_VERSION ERR_CR_OFFSET(image_version)

#define ERR_REENTRANCY_TEXT "ERR_FATAL reentrancy violation, remove cb until resolved"
#define ERR_SFR_INIT_TEXT "SFR Init: wdog or kernel error suspected."
#define ERR_SFR_SIZE 80u        /* what the error service writes */
#define ERR_SFR_BUFFER_SIZE 90u /* the buffer; a peer's reason may fill it */

/* The record's bytes (simulated RAM at its fixed address once the board is
 * laid out; before that a host block of the same layout). */
uint8_t *err_crash_record(void);
/* Physical address of the record, 0 while it is not in simulated RAM. */
uint32_t err_crash_record_pa(void);

/* Run-time state of the error service, for tests and the dump. */
typedef struct err_state_view {
  uint8_t initialised;
  uint8_t sfr_written;
  uint8_t in_fatal;
  uint32_t saved_irq_mask;
  const char *sfr_buffer;
} err_state_view;
void err_state_get(err_state_view *out);

/* The last fatal error as a C view of the record (tests, boot loader). */
typedef struct err_last_record {
  int valid;
  uint16_t line;
  char file[50];
  char message[128]; /* the format expanded with the three parameters */
  uint32_t params[3];
} err_last_record;
const err_last_record *err_last(void);

#ifdef __cplusplus
}
#endif
#endif
