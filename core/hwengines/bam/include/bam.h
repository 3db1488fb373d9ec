/*
 * BAM DMA driver: attaches BAM instances by physical base (several clients
 * may share one), initialises pipes in system mode (software writes the
 * descriptors) or BAM-to-BAM mode, queues transfers and reports completed
 * descriptors and errors to each pipe's callback, from the interrupt path
 * (directly or in a deferred-service thread, as the instance's target entry
 * says) or from a poll. Its core dump copies an instance's registers and
 * FIFOs into client buffers.
 *
 * Results: 0 success, 1 failure (or a null handle), unless stated. The
 * driver never stops the system: every failure is a line in the "BAM" log
 * and a result; the caller decides.
 *
 * Ownership: bam_init returns a client record the caller passes back to
 * bam_deinit; bam_pipe_init returns a pipe record freed by bam_pipe_deinit.
 * The driver copies the configurations it is given. Descriptor FIFOs and
 * the buffers a transfer names belong to the client; the driver only
 * writes descriptors into the FIFO.
 *
 * Callbacks: completion events run with only the pipe's walk mutex held (a
 * completion callback may submit new transfers on its own pipe, but must
 * not walk or poll that pipe); pipe error events with no driver mutex held;
 * BAM-level events under the device mutex.
 *
 * Decisions:
 *  - Deferred interrupt service: the interrupt entry masks and records
 *    each pending pipe and takes bit 31 as the BAM-level source: it masks
 *    bit 31 in the EE source mask and marks the BAM level pending. The
 *    device's deferred service then serves the BAM level (and unmasks bit
 *    31) before the pipes. No source bit at or above the number of pipes
 *    ever indexes the pipe table.
 *  - BAM-to-BAM pipe-memory table: this target has none, so the client's
 *    FIFO addresses stand.
 *  - The delivery flag of bam_pipe_poll is the result record's last word.
 */
#ifndef BAM_H
#define BAM_H

#include <stddef.h>
#include <stdint.h>

#include "zelt_mem.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uintptr_t bam_handle;

#define BAM_SUCCESS 0u
#define BAM_FAILED 1u
#define BAM_POLL_DELIVERED 4u

/* Device configuration. */
typedef struct bam_config_type {
  uint32_t bam_pa;
  uintptr_t bam_va;      /* 0: the driver maps the register block */
  uint32_t bam_irq;      /* 0: none */
  uint32_t bam_irq_mask; /* BAM-level sources this client wants */
  uint32_t sum_thresh;   /* descriptor-count threshold */
  uint32_t options;
  uint32_t bam_mti_irq_pa; /* copied, not interpreted */
} bam_config_type;

typedef enum {
  BAM_EVENT_INVALID = 0,
  BAM_EVENT_EOT = 1,
  BAM_EVENT_DESC_DONE = 2,
  BAM_EVENT_OUT_OF_DESC = 3, /* pipe status 0x08 */
  BAM_EVENT_WAKEUP = 4,      /* pipe status 0x04 */
  BAM_EVENT_EMPTY = 6,       /* pipe status 0x02, BAM status 0x10 */
  BAM_EVENT_ERROR = 7,       /* pipe status 0x10, BAM status 0x02 or 0x04 */
  BAM_EVENT_IN_PROGRESS = 8, /* pipe status 0x80 */
  BAM_EVENT_IDLE = 9,        /* pipe status 0x40 */
  BAM_EVENT_BAM_ERROR = 10,  /* BAM status 0x08 */
  BAM_EVENT_ACKED = 12,      /* a batch on a pipe with option 0x02000000 */
} bam_event_type;

/* The result every callback receives, seven words. For bam_pipe_poll the
 * last word is the delivery flag on input. */
typedef struct bam_result_type {
  uintptr_t cb_data;
  uint32_t event;
  union {
    struct {
      uint32_t iovec_addr;
      uint32_t iovec_size_flags;
      uint32_t accum_size_bytes;
      uintptr_t xfer_cb_data;
    } xfer;
    struct {
      uint32_t status;
      uint32_t address;
      uint32_t data;
      uint32_t bus_ctrls;
    } error;
  } data;
  uint32_t deliver;
} bam_result_type;

typedef void (*bam_callback_func_type)(bam_result_type result);
typedef struct bam_callback_type {
  bam_callback_func_type func;
  uintptr_t data;
} bam_callback_type;

/* Pipe options. */
#define BAM_O_DESC_DONE 0x01u
#define BAM_O_INACTIVE 0x02u
#define BAM_O_WAKEUP 0x04u
#define BAM_O_OUT_OF_DESC 0x08u
#define BAM_O_ERROR 0x10u
#define BAM_O_EOT 0x20u
#define BAM_O_PIPE_CTRL_BIT4 0x10000u
#define BAM_O_ACK_BATCH 0x02000000u
#define BAM_O_NO_HW_CONFIG 0x04000000u

#define BAM_DIR_CONSUMER 0u /* memory to the pipe's far end (transmit) */
#define BAM_DIR_PRODUCER 1u /* the far end to memory (receive) */
#define BAM_MODE_BAM2BAM 0u
#define BAM_MODE_SYSTEM 1u

typedef struct bam_pipe_config_type {
  uint32_t options;
  uint8_t dir;
  uint8_t mode;
  uintptr_t desc_base_va;
  uint32_t desc_base_pa;
  uint32_t desc_size;
  uint32_t evt_thresh;
  uint32_t lock_group;
  uint32_t peer_base_pa;
  uint32_t data_base_pa;
  uint32_t peer_pipe_num;
  uintptr_t data_base_va;
  uint32_t data_size;
} bam_pipe_config_type;

/* Transfer flags. */
#define BAM_IOVEC_FLAG_INT 0x800u
#define BAM_IOVEC_FLAG_EOT 0x400u
#define BAM_IOVEC_FLAG_EOB 0x200u
#define BAM_IOVEC_FLAG_NWD 0x100u
#define BAM_IOVEC_FLAG_CMD 0x080u
#define BAM_IOVEC_FLAG_LOCK 0x040u
#define BAM_IOVEC_FLAG_UNLOCK 0x020u
#define BAM_IOVEC_FLAG_IMM_CMD 0x010u
#define BAM_IOVEC_FLAG_NO_SUBMIT 0x008u

/* Start-up entry "bam_drv": target configuration, the "BAM" log, the
 * global mutex. Must run before any bam_init. */
void bam_drv_init(void);

bam_handle bam_init(const bam_config_type *config, const bam_callback_type *cb);
uint32_t bam_deinit(bam_handle handle, uint32_t disable);
uint32_t bam_reset(bam_handle handle);
/* The BAM's properties read at attach: its pipe count and version. 0, or
 * 1 for a bad handle or a null place. */
typedef struct bam_properties_type {
  uint32_t num_pipes;
  uint32_t version;
  uint32_t pa;
} bam_properties_type;
uint32_t bam_get_properties(bam_handle handle, bam_properties_type *out);
bam_handle bam_pipe_init(bam_handle handle, uint32_t pipe_num, const bam_pipe_config_type *cfg,
                         const bam_callback_type *cb);
uint32_t bam_pipe_deinit(bam_handle pipe);
uint32_t bam_pipe_enable(bam_handle pipe);
uint32_t bam_pipe_disable(bam_handle pipe);
uint32_t bam_pipe_transfer(bam_handle pipe, uint32_t buf_pa, uint16_t size, uint16_t flags,
                           uintptr_t user_data);
uint32_t bam_pipe_getfreecount(bam_handle pipe);
uint32_t bam_pipe_setirqmode(bam_handle pipe, uint32_t irq_en, uint32_t options);
uint32_t bam_pipe_poll(bam_handle pipe, bam_result_type *result);
/* One completion walk: the events completed up to now, each through the
 * pipe callback in ring order under the walk mutex, as the interrupt
 * service delivers them (so a walk of the interrupt service never passes
 * it). Returns the number of events; 0 for a null handle. A client that
 * polls a busy pipe in passes of bounded work calls this once per pass,
 * where bam_pipe_poll without a record walks until the pipe is idle. */
uint32_t bam_pipe_walk(bam_handle pipe);
/* Turns a pipe's completion sources (descriptor done and EOT) on or off in
 * interrupt mode, leaving its other sources and the options the walk reads
 * as they are: a client that walks the pipe itself (bam_pipe_poll) right
 * after its transfers needs no interrupt while nothing it submitted is
 * still in flight. Turning them on clears their latched status first, so a
 * completion from before does not interrupt: the caller walks the pipe
 * once more afterwards for it. While the deferred service has the pipe
 * masked, the new enables are what it restores. 1 when the pipe is not in
 * interrupt mode. */
uint32_t bam_pipe_done_irq(bam_handle pipe, uint32_t on);

/* ---- core dump ------------------------------------------------------- */
typedef struct bam_coredump_config_type {
  uintptr_t user_buffer;
  uint32_t buf_size;
  uint32_t pipe_mask;
  uint32_t peer_pipe_mask;
  uintptr_t descfifo_buf;
  uint32_t descfifo_size;
  uintptr_t datafifo_buf;
  uint32_t datafifo_size;
} bam_coredump_config_type;

typedef struct bam_info_type {
  uint32_t num_pipes;
  uint32_t header_size;   /* 24 */
  uint32_t bam_rec_size;  /* 268 */
  uint32_t pipe_rec_size; /* 120 */
  uint32_t max_fifo_size; /* 32767 */
} bam_info_type;

#define BAM_DUMP_HEADER_MAGIC 0x00010102u
#define BAM_DUMP_HEADER_SIZE 24u
#define BAM_DUMP_BAM_REC_SIZE 268u
#define BAM_DUMP_PIPE_REC_SIZE 120u
#define BAM_DUMP_BAM_REC_KIND 1u
#define BAM_DUMP_PIPE_REC_KIND 2u
#define BAM_DUMP_RESULT_BUFFER_SMALL 3u

uint32_t bam_core_dump(bam_handle handle, const bam_coredump_config_type *cfg);
uint32_t bam_get_info(bam_handle handle, bam_info_type *info);

/* Memory for a system-mode pipe's descriptor FIFO: `size` bytes from the
 * default pool, uncached, anywhere. 0 with the region in *region and its
 * attributes in *attr; -1 when it cannot be made (*region null) or read
 * back (*region holds it, for the caller to delete). */
int bam_desc_fifo_region_create(uint32_t size, zelt_mem_region_t *region, zelt_mem_region_attr_t *attr);

#ifdef __cplusplus
}
#endif
#endif
