/*
 * The chip's hardware trace blocks: the system trace macrocell (STM) with
 * its stimulus ports, the trace memory controller as a FIFO (ETF) and as a
 * router to memory (ETR), the control and status block (CSR), the
 * replicator, three trace funnels, the processor's trace macrocell (ETM),
 * two cross-trigger interfaces (CTI), the
 * packet aggregator (TPDA), the monitor (TPDM) and the hardware-event
 * block. Each block is a 4 KB register window.
 *
 * Common to every window:
 *   +0xFB0 lock access: 0xC5ACCE55 opens the block for writes, any other
 *          value locks it again; a write to a locked block is dropped and
 *          counted (the lock register itself always takes writes)
 *   +0xFB4 lock status: bit 1 set while locked
 *   +0xFA0 claim set, +0xFA4 claim clear (4 tag bits); both read back the
 *          tags currently claimed
 * Every accepted write is kept in the blocks' write log (newest
 * HW_TRACE_LOG_SIZE), so tests see what the firmware did.
 *
 * The STM (configuration window HW_STM_BASE; stimulus ports from
 * HW_STM_STIM_BASE, 256 bytes each, HW_STM_PORTS of them):
 *   +0xE80 trace control: bit 0 enable, bit 1 timestamps
 *   +0xE00 stimulus port enable mask (bit n for ports n, n + 32, ...)
 *   +0xFC8 feature register (revision 6, feature value 3: 0x00030006)
 * While enabled, a store into an enabled port becomes one stream record
 * (the layout below) when the STM's funnel port (the second funnel's port
 * HW_STM_FUNNEL_PORT) lets it through; a store is 1, 2 or 4 bytes
 * (hw_stm_stimulus_write; hw_write32 into the window is a 4-byte store).
 *
 * Stream record, 16 bytes little-endian:
 *   u16 port, u8 offset in the port's window (it says how the store was
 *   marked: 0x88 marked data, 0x98 plain data, 0xE0 time-stamped flag, ...),
 *   u8 size in bytes, u32 value, u64 time (counter ticks)
 *
 * Where records go: the ETF (HW_ETF_BASE) while it captures (+0x20 bit 0)
 * in mode 0 (+0x28, circular buffer) keeps them in its ring of
 * HW_ETF_RING_BYTES, the oldest overwritten; its read register +0x10 gives
 * the ring word by word, oldest first, and 0xFFFFFFFF when it is empty.
 * In mode 2 (hardware FIFO) the ETF passes them on to the ETR
 * (HW_ETR_BASE) while that captures: it writes them circularly into
 * simulated memory at the buffer address (+0x118 low, +0x11C high) of
 * +0x04 32-bit words, and counts the bytes written. Records with nowhere
 * to go are counted as dropped. Status +0x0C bit 2 (ready) is set while
 * the controller does not capture; a flush (+0x304 bit 6) with stop on
 * flush (bit 12) ends the capture.
 *
 * The ETR's +0x18 (write pointer) gives the buffer address of the next
 * record it writes.
 *
 * The CSR (HW_CSR_BASE) routes the ETR: +0x30 bit 0 on, bit 2 to the USB
 * trace port instead of memory; +0x38 bit 0 opens the pipe from the ETR to
 * the trace port's USB function. Routed to USB, the ETR hands each record
 * to the trace BAM's pipe 0 (HW_BAM_TRACE_BASE, hw/bam.h) while the pipe is
 * open; that BAM-to-BAM producer's peer on the USB BAM feeds the USB
 * controller's DBM endpoint (hw/usb_dcd.h). A record that cannot move (the
 * pipe closed, a BAM pipe not enabled, the DBM FIFO full) is dropped.
 *
 * The SD card path: the replicator's second output (+0x04 filter 0)
 * reaches the card pins once the SD controller's trace registers hold
 * their values (HW_SD_TRACE_CTL 0x181, HW_SD_TRACE_CFG
 * HW_SD_TRACE_CFG_VALUE); the ETF in mode 2 then hands each record there,
 * and the card (hw_trace_sd_attach, a host file) appends it.
 *
 * The processor's embedded trace macrocell (ETM, HW_ETM_BASE):
 *   +0x004 program control: bit 0 trace on
 *   +0x00C status: bit 0 idle (set while trace is off)
 *   +0x040 trace id (7 bits)
 * Its trace enters the second funnel's port HW_ETM_FUNNEL_PORT; the model
 * makes no instruction trace, only one stream record on each switch while
 * that funnel port is enabled: port HW_TRACE_ETM_PORT, offset 0, size 4,
 * value bit 0 on (1) or off (0), bits 8-14 the trace id.
 *
 * The cross-trigger interfaces (HW_CTI0_BASE, HW_CTI1_BASE; HW_CTI_CHANNELS
 * channels, HW_CTI_TRIGGERS triggers each):
 *   +0x00 control: bit 0 enable
 *   +0x14 application trigger set: the written channel bits are raised and
 *         stay raised; a read gives the channels raised now
 *   +0x18 application trigger clear: the written channel bits drop
 *   +0x1C application pulse: the written channels are raised for one
 *         event only (counted in cti_pulses while the block is enabled)
 *   +0x20 + 4 n, +0xA0 + 4 n: trigger-in n and trigger-out n enables (a
 *         bit per channel)
 *   +0x13C channel-out status: the raised channels while enabled, else 0
 * The packet aggregator (HW_TPDA_BASE) and the monitor (HW_TPDM_BASE) are
 * plain registers here: what the firmware sets is what it reads back.
 */
#ifndef HW_TRACE_H
#define HW_TRACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HW_TRACE_WINDOW_BYTES 0x1000u
#define HW_TRACE_UNLOCK_KEY 0xC5ACCE55u
#define HW_TRACE_LOCK_KEY 0x3A5331AAu
#define HW_TRACE_LOCK_ACCESS 0xFB0u
#define HW_TRACE_LOCK_STATUS 0xFB4u
#define HW_TRACE_CLAIM_SET 0xFA0u
#define HW_TRACE_CLAIM_CLR 0xFA4u

#define HW_CSR_BASE 0x06001000u
#define HW_STM_BASE 0x06002000u
#define HW_TPDA_BASE 0x06003000u
#define HW_TPDM_BASE 0x06004000u
#define HW_HWEVENT_BASE 0x06005000u
#define HW_CTI0_BASE 0x06010000u
#define HW_CTI1_BASE 0x06011000u
#define HW_FUNNEL0_BASE 0x06041000u
#define HW_FUNNEL1_BASE 0x06042000u
#define HW_ETM_BASE 0x06043000u
#define HW_FUNNEL2_BASE 0x06045000u
#define HW_REPLICATOR_BASE 0x06046000u
#define HW_ETF_BASE 0x06047000u
#define HW_ETR_BASE 0x06048000u

#define HW_STM_STIM_BASE 0x06280000u
#define HW_STM_PORTS 64u
#define HW_STM_PORT_BYTES 256u

#define HW_STM_CONTROL 0xE80u
#define HW_STM_PORT_ENABLE 0xE00u
#define HW_STM_FEATURES 0xFC8u
#define HW_STM_FEATURES_VALUE 0x00030006u

#define HW_TMC_RSZ 0x04u
#define HW_TMC_STS 0x0Cu
#define HW_TMC_RRD 0x10u
#define HW_TMC_CTL 0x20u
#define HW_TMC_MODE 0x28u
#define HW_TMC_AXICTL 0x110u
#define HW_TMC_DBALO 0x118u
#define HW_TMC_DBAHI 0x11Cu
#define HW_TMC_FFCR 0x304u
#define HW_TMC_STS_READY 0x4u
#define HW_TMC_FFCR_FLUSH 0x40u
#define HW_TMC_FFCR_STOP_ON_FLUSH 0x1000u
#define HW_TMC_EMPTY_WORD 0xFFFFFFFFu

#define HW_TMC_RWP 0x18u
#define HW_CSR_ROUTE 0x30u
#define HW_CSR_ROUTE_ON 0x1u
#define HW_CSR_ROUTE_USB 0x4u
#define HW_CSR_USB_PIPE 0x38u
#define HW_REPLICATOR_FILTER 0x04u

#define HW_SD_TRACE_CTL 0x0119E000u
#define HW_SD_TRACE_CFG 0x0119C000u
#define HW_SD_TRACE_CTL_VALUE 0x181u
#define HW_SD_TRACE_CFG_VALUE 0x00100303u

#define HW_ETM_PRGCTL 0x004u
#define HW_ETM_STATUS 0x00Cu
#define HW_ETM_STATUS_IDLE 0x1u
#define HW_ETM_TRACE_ID 0x040u
#define HW_ETM_FUNNEL_BASE HW_FUNNEL1_BASE
#define HW_ETM_FUNNEL_PORT 0u
#define HW_STM_FUNNEL_BASE HW_FUNNEL1_BASE
#define HW_STM_FUNNEL_PORT 7u
#define HW_TRACE_ETM_PORT 0xFFFFu

#define HW_CTI_CONTROL 0x00u
#define HW_CTI_APPSET 0x14u
#define HW_CTI_APPCLEAR 0x18u
#define HW_CTI_APPPULSE 0x1Cu
#define HW_CTI_INEN 0x20u
#define HW_CTI_OUTEN 0xA0u
#define HW_CTI_CHOUTSTATUS 0x13Cu
#define HW_CTI_CHANNELS 4u
#define HW_CTI_TRIGGERS 8u

#define HW_ETF_RING_BYTES 0x10000u
#define HW_TRACE_RECORD_BYTES 16u
#define HW_TRACE_LOG_SIZE 256u

/* True when [pa, pa + 4) lies in a trace block's register window (the
 * stimulus ports not included). */
int hw_trace_is_block_register(uint32_t pa);

/* A store of `bytes` (1, 2 or 4) into the stimulus ports. */
void hw_stm_stimulus_write(uint32_t pa, uint32_t value, uint32_t bytes);

/* The SD card of the trace path: records are appended to the file at
 * path (created when missing); 0, or -1 when it cannot be opened. Without
 * a card the path's records are dropped. */
int hw_trace_sd_attach(const char *path);
void hw_trace_sd_detach(void);

typedef struct hw_trace_write_rec {
  uint32_t pa;
  uint32_t value;
} hw_trace_write_rec;
/* The newest max accepted block writes, oldest first; how many were copied
 * (with a null out: how many are held). */
uint32_t hw_trace_log(hw_trace_write_rec *out, uint32_t max);
void hw_trace_log_clear(void);

typedef struct hw_trace_counters {
  uint32_t records;        /* stream records made */
  uint32_t dropped;        /* records with no capturing sink */
  uint32_t locked_writes;  /* writes a locked block dropped */
  uint32_t etr_bytes;      /* bytes the ETR wrote to memory */
  uint32_t cti_pulses;     /* channel pulses of enabled cross triggers */
  uint32_t usb_bytes;      /* bytes the ETR handed to the USB trace port */
  uint32_t sd_bytes;       /* bytes written to the SD card */
} hw_trace_counters;
void hw_trace_counters_get(hw_trace_counters *out);

#ifdef __cplusplus
}
#endif
#endif
