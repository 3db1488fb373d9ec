/*
 * Secure monitor calls: how the image asks the secure world for services.
 *
 * Two conventions: the legacy one passes a command buffer in memory shared
 * with the secure world; the new one passes a function identifier and up to
 * ten arguments in registers (arguments beyond the fourth in an indirect
 * buffer). Which one the secure world speaks is probed once and kept.
 *
 * Results are 0 or the negative codes below. Legacy results of the secure
 * world pass through when they are 0, -2..-5 or -15..-18 and become -1
 * otherwise; new-convention results are translated (see scm.cpp).
 */
#ifndef SCM_H
#define SCM_H

#include <stddef.h>
#include <stdint.h>

#include "zelt_mem.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  SCM_EOK = 0,
  SCM_EFAILED = -1,
  SCM_EWRONG_CONVENTION = -2, /* legacy call while the new convention is in use */
  SCM_ENOT_AVAILABLE = -4,    /* new convention not available */
  SCM_EINTERRUPTED = -7,
  SCM_ENOBUFFER = -15,        /* no buffer, too large, or no indirect buffer */
  SCM_EINVALID = -16,         /* null descriptor or bad argument */
  SCM_EDENIED = -18,
  SCM_EBUSY = -55,            /* still busy after every retry */
};

/* Convention state. */
#define SCM_CONVENTION_UNKNOWN 0u
#define SCM_CONVENTION_LEGACY 1u
#define SCM_CONVENTION_NEW32 2u
#define SCM_CONVENTION_NEW64 3u

#define SCM_SMC_ARGS 6
#define SCM_SMC_RESULTS 3
#define SCM_MAX_ARGS 10
#define SCM_ARGINFO_COUNT_MASK 0xFu

#define SCM_LEGACY_MAX_TOTAL 200u      /* total length must stay below this */
#define SCM_LEGACY_OVERHEAD 28u        /* header 16 + response header 12 */
#define SCM_LEGACY_REQUEST_OFFSET 16u
#define SCM_SMALL_CMD_ID 0x409u         /* service 1, command 9 */
#define SCM_RETRY_ATTEMPTS 68u
#define SCM_RETRY_DELAY_MS 30u

#define SCM_FN_AVAILABLE32 0x82000601u
#define SCM_FN_AVAILABLE64 0xC2000601u
#define SCM_FN_WARM_BOOT 0x02000111u
#define SCM_FN_COLLAPSE 0x02000102u
#define SCM_FN_SMALL_CALL 0x02000109u
#define SCM_FAST_CALL_BIT 0x80000000u
#define SCM_FN_IO_WRITE 0x02000502u
#define SCM_LEGACY_IO_WRITE 0x1402222u  /* register form: r1 address, r2 value */

/* New-convention call descriptor (caller-owned). */
typedef struct scm_desc {
  uint32_t arginfo;               /* low 4 bits: number of arguments */
  uint64_t args[SCM_MAX_ARGS];
  uint64_t ret[SCM_SMC_RESULTS];
  uintptr_t extra_arg_buf;        /* virtual address of the indirect buffer, 0 when none */
  uint64_t x5;                    /* register value of the fourth argument */
  zelt_mem_region_t extra_region; /* region of the indirect buffer, held for the call */
} scm_desc;

/* The raw monitor call: r0..r5 in, r1..r3 out, r0 returned; repeated while
 * the secure world answers 1 (interrupted). */
int32_t scm_smc(const uint32_t in[SCM_SMC_ARGS], uint32_t out[SCM_SMC_RESULTS]);
/* The same on a call record of six words (r0 function id, r1 argument
 * descriptor, r2..r5 arguments): an interrupted call is made again with the
 * same record; then r1..r3 go into its first three words; r0 returned. */
int32_t scm_smc_armv8(uint32_t record[SCM_SMC_ARGS]);

int scm_is_new_convention(void);
int scm_call_legacy(uint32_t svc_id, uint32_t cmd_id, const void *req, uint32_t req_len,
                    void *resp, uint32_t resp_len);
int scm_call(uint32_t svc_id, uint32_t cmd_id, const void *req, uint32_t req_len, void *resp,
             uint32_t resp_len);
int scm_call_small(const uint32_t req[2]);
/* Secure register write of one 32-bit value at a physical address: 0 on
 * success. The plain form takes the call lock; the error path's form does
 * not (interrupts are masked there and nothing else runs). */
int scm_io_write(uint32_t pa, uint32_t value);
int scm_io_write_nolock(uint32_t pa, uint32_t value);
int scm_call2(uint32_t fn_id, scm_desc *desc);
int scm_call2_retry(uint32_t fn_id, scm_desc *desc);
int scm_set_boot_address(uint64_t entry, uint32_t flags);
/* Random bytes from the secure world's generator into physical memory
 * [pa, pa + len): the new convention's fn_id with (pa, len) as two 64-bit
 * arguments, else the legacy service 10 command 1 with {pa, len, 0, 0}.
 * The caller cleans and invalidates the cache around it. 0 or the error. */
int scm_random_fill(uint32_t fn_id, uint32_t pa, uint32_t len);
/* Warm-boot entry through the legacy boot-address command buffer (service
 * 1, command 1, request {flags, entry}); boot-time only. */
int scm_legacy_boot_address(uint64_t entry, uint32_t flags);

int scm_buffer_init(void);
void *scm_buffer_alloc(uint32_t req_len, uint32_t resp_len, uint32_t *phys_out);
int scm_small_buffer_init(void);
int scm_args_prepare(scm_desc *desc);
int scm_args_release(scm_desc *desc);

/* Secure-call start-up: creates the call mutex; with the legacy convention
 * also the command buffers (-15 when they cannot be had). */
int scm_init(void);
/* Start-up entry "scm": scm_init with its result dropped (start-up init
 * functions return nothing). */
void scm_startup(void);

/* Enable flag (initially 1): while 0 the calls return 0 without calling and
 * the probe answers "legacy" without storing. */
void scm_set_enabled(int on);
int scm_enabled(void);
/* Owner bits ORed into every new-convention identifier (initially 0). */
void scm_set_owner_bits(uint32_t bits);
uint32_t scm_convention(void); /* SCM_CONVENTION_*, without probing */

/* Forgets the probe, the buffers and the mutex, as a restart of the image
 * does (the regions themselves belong to the restarted memory layer). */
void scm_reset_state(void);

#ifdef __cplusplus
}
#endif
#endif
