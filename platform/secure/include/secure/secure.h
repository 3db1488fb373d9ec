/*
 * Secure monitor stand-in: what the image reaches with the secure monitor
 * call instruction.
 *
 * secure_smc() is the instruction: six argument registers r0..r5 in, the
 * answer (r0) returned and r1..r3 written to results. The monitor speaks one
 * of two conventions, chosen with secure_set_convention:
 *
 * - New (default): r0 is a function identifier (bit 31 fast call, bit 30
 *   64-bit call), r1 the argument-info word (low 4 bits: argument count),
 *   r2..r4 arguments 0 to 2, r5 argument 3, or with more than four arguments
 *   the physical address of a buffer holding arguments 3 to 9 (one word each).
 * - Legacy: r0 = 1, r1 = 0, r2 = physical address of a command buffer
 *   {total length, request offset, response-header offset, command id
 *   (service << 10 | command), request..., response header {length, data
 *   offset 12, complete flag}, response...}; a few register-form calls take
 *   their id in r0 and arguments in r1, r2.
 *
 * In both conventions PSCI CPU_SUSPEND (0x84000001: r1 power state, r2/r3
 * the resume address as low/high word, since it is a host address here)
 * powers the core down through the handler the boot loader stand-in
 * installs.
 *
 * Answers: 0 success, 1 interrupted (the caller repeats the call), negative
 * errors below. Buffers named by physical address are validated against
 * simulated RAM; a bad buffer gets SECURE_E_INVALID, never a crash.
 *
 * Thread-safe: kernel threads call it, tests read its log from outside.
 */
#ifndef SECURE_SECURE_H
#define SECURE_SECURE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SECURE_SMC_ARGS 6
#define SECURE_SMC_RESULTS 3

/* Answers (r0). */
enum {
  SECURE_OK = 0,
  SECURE_INTERRUPTED = 1,
  SECURE_E_FAILURE = -1,
  SECURE_E_INVALID = -2,      /* bad parameter or buffer */
  SECURE_E_DENIED = -3,
  SECURE_E_UNSUPPORTED = -4,  /* unknown call */
  SECURE_E_NOMEM = -5,
  SECURE_E_BUSY = -12,        /* try again later */
};

/* Identifiers the stand-in serves. Function ids are given without the fast
 * and 64-bit bits; the monitor ignores the fast bit. */
#define SECURE_FN_FAST_BIT 0x80000000u
#define SECURE_FN_64BIT_BIT 0x40000000u
#define SECURE_FN_AVAILABLE 0x02000601u   /* arg 0: id asked about; r1 = 1 when served */
#define SECURE_FN_WARM_BOOT 0x02000111u   /* entry, four all-ones, flags */
#define SECURE_FN_COLLAPSE 0x02000102u    /* power collapse through the secure world */
#define SECURE_FN_SMALL_CALL 0x02000109u  /* reset path's fixed call */
#define SECURE_FN_IO_WRITE 0x02000502u    /* secure register write: address, value */
#define SECURE_FN_RANDOM 0x02001001u      /* physical address, length */
#define SECURE_FN_RANDOM_ALT 0x02000A01u  /* the same service under its client's id */
#define SECURE_PSCI_CPU_SUSPEND 0x84000001u
#define SECURE_PSCI_STATE_POWERDOWN 0x40000004u
#define SECURE_PSCI_STATE_POWERDOWN_DEEP 0x40000008u

#define SECURE_LEGACY_CALL 1u               /* r0 of a command-buffer call */
#define SECURE_LEGACY_WARM_START 0x4001000u /* r1 0xDEADBEEF, r2 0 */
#define SECURE_LEGACY_COLLAPSE 0x402000u    /* r1 0xDEADBEEF, r2 mode word */
#define SECURE_LEGACY_IO_WRITE 0x1402222u   /* r1 address, r2 value */
#define SECURE_LEGACY_MAGIC 0xDEADBEEFu
#define SECURE_LEGACY_CMD(svc, cmd) (((uint32_t)(svc) << 10) | (uint32_t)(cmd))
/* Command ids of the command-buffer convention. */
#define SECURE_CMD_BOOT_ADDRESS SECURE_LEGACY_CMD(1, 1)  /* {flags, entry} */
#define SECURE_CMD_SMALL_CALL SECURE_LEGACY_CMD(1, 9)    /* {word, word} -> {word} */
#define SECURE_CMD_RANDOM 0x2801u                        /* {pa, length, 0, 0} */
#define SECURE_CMD_FATAL_NOTIFY SECURE_LEGACY_CMD(254, 2)
#define SECURE_CMD_ERR_MODE SECURE_LEGACY_CMD(254, 3)
/* Largest command buffer the monitor reads (one page). */
#define SECURE_LEGACY_MAX_BUFFER 4096u
#define SECURE_LEGACY_HEADER_BYTES 16u
#define SECURE_LEGACY_RESPONSE_HEADER_BYTES 12u
#define SECURE_RANDOM_MAX_BYTES 4096u

/* The monitor instruction. args and results must not be null. */
int32_t secure_smc(const uint32_t args[SECURE_SMC_ARGS], uint32_t results[SECURE_SMC_RESULTS]);

/* ---- configuration ------------------------------------------------------ */
typedef enum secure_convention {
  SECURE_CONVENTION_NEW = 0,
  SECURE_CONVENTION_LEGACY = 1,
} secure_convention;
void secure_set_convention(secure_convention c);
secure_convention secure_get_convention(void);

/* Power-down of the core (PSCI CPU_SUSPEND): the boot loader stand-in wakes
 * the core at resume_addr and normally does not come back; if it does, the
 * call answers 0 (the core woke with its context). Without a handler the
 * call answers 0 at once. */
typedef void (*secure_cpu_suspend_fn)(uint64_t resume_addr);
void secure_set_cpu_suspend_handler(secure_cpu_suspend_fn handler);

/* Random bytes: host randomness by default; a nonzero seed makes them a
 * fixed sequence (tests), 0 goes back to host randomness. */
void secure_random_seed(uint64_t seed);
/* The same generator into a host buffer (the secure world's own services). */
void secure_random_bytes(uint8_t *out, size_t len);

/* Further services (the trusted OS) plug in here. A function handler gets
 * the decoded arguments (count from the argument-info word) and fills up
 * to three results; a command handler gets the request and the response
 * area of the command buffer. Both return the answer. Registering a null
 * handler removes one; -1 when the table is full. */
typedef int32_t (*secure_fn_handler)(void *ctx, uint32_t fn_id, const uint32_t *args,
                                     uint32_t nargs, uint32_t results[SECURE_SMC_RESULTS]);
typedef int32_t (*secure_cmd_handler)(void *ctx, uint32_t cmd_id, const uint8_t *req,
                                      uint32_t req_len, uint8_t *resp, uint32_t resp_len);
int secure_register_fn(uint32_t fn_id, secure_fn_handler h, void *ctx);
int secure_register_cmd(uint32_t cmd_id, secure_cmd_handler h, void *ctx);

/* ---- fault injection (tests) ------------------------------------------- */
/* The next count calls (of any id) answer `answer` without effect; several
 * injections queue up in order. */
void secure_inject_answer(int32_t answer, uint32_t count);
void secure_inject_busy(uint32_t count);         /* SECURE_E_BUSY */
void secure_inject_interrupted(uint32_t count);  /* SECURE_INTERRUPTED */
void secure_inject_clear(void);

/* ---- what the image did (tests) --------------------------------------- */
typedef struct secure_call_record {
  uint32_t args[SECURE_SMC_ARGS];
  int32_t answer;
} secure_call_record;
#define SECURE_CALL_LOG_SIZE 256u
/* Copies the newest max records, oldest first; returns how many. */
uint32_t secure_call_log(secure_call_record *out, uint32_t max);
uint32_t secure_call_count(void);           /* since the last reset */
uint32_t secure_call_count_r0(uint32_t r0); /* calls whose r0 was exactly this */

typedef struct secure_state {
  uint64_t warm_boot_entry;  /* as passed: one word with the legacy and 32-bit forms */
  uint32_t warm_boot_flags;
  uint32_t warm_boot_sets;
  uint32_t warm_starts;      /* legacy warm-start notifications */
  uint32_t collapses;        /* collapses through the secure world */
  uint32_t cpu_suspends;
  uint32_t last_power_state;
  uint32_t small_calls;
  uint32_t small_call_words[2];
  uint32_t fatal_notifies;   /* service 254 command 2 */
  uint32_t err_mode;         /* last service 254 command 3 argument */
  uint32_t io_writes;
  uint32_t last_io_addr, last_io_value;
  uint32_t random_bytes;     /* bytes of randomness handed out */
  uint32_t bad_buffers;      /* calls refused for a bad buffer */
} secure_state;
void secure_state_get(secure_state *out);

/* Back to power-on state: log, counters, injections and recorded values
 * cleared. The convention, the handlers and the seed are kept. */
void secure_reset(void);

#ifdef __cplusplus
}
#endif
#endif
