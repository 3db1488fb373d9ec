/*
 * The SPMI arbiter, as the firmware reaches it: one register window at
 * HW_SPMI_BASE (32-bit registers, byte offsets below), and the slaves
 * behind it, which device models register with hw_spmi_slave_add.
 *
 *   0xF800 + 4c        channel c's mapping: bits 8-15 peripheral, 16-19 slave
 *   0xA700 + 4c        channel c's owner (bits 0-2)
 *   0xA028, 0xA02C, 0xB000  debug status (bit 0 of 0xA028: bus error)
 *   0x400000 + o*0x1000 + c*0x8000  owner o's write-side block of channel c
 *   0xC00000 + o*0x1000 + c*0x8000  its read-side block
 *       +0x00 command (bits 27-31 opcode: 0 write, 1 read; bits 4-11 the
 *             offset in the peripheral; bits 0-2 byte count - 1)
 *       +0x04 configuration (bit 0 interrupt fetch)
 *       +0x08 status (bit 0 done, 1 failure, 2 denied, 3 dropped)
 *       +0x10, +0x14 write data; +0x18, +0x1C read data (little-endian)
 *   0x1800000 + c*0x1000  interrupt enable of c (bit 0)
 *   0x1800004 + c*0x1000  latched interrupt status of c (low byte)
 *   0x1800008 + c*0x1000  its clear register (write the bits to clear)
 *   0x1900000 + o*0x1000 + 4w  owner o's pending channels c = 32w + bit
 *
 * Channels are given out at power-on to every (slave, peripheral) a slave
 * reports present, in slave then peripheral order, all owned by owner
 * HW_SPMI_APPS_OWNER. A command runs at once: a chunk of up to 8 bytes
 * moves between the data words and the slave's registers, and the status
 * shows done. A command for an absent peripheral register still succeeds
 * (the slave reads 0 and drops writes), as the bus does.
 */
#ifndef HW_SPMI_H
#define HW_SPMI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HW_SPMI_BASE 0x02000000u
#define HW_SPMI_WINDOW_BYTES 0x02000000u
#define HW_SPMI_IRQ 190u
#define HW_SPMI_CHANNELS 128u
#define HW_SPMI_APPS_OWNER 0u
#define HW_SPMI_MAX_SLAVES 16u

#define HW_SPMI_CHNL_MAP(c) (0xF800u + 4u * (c))
#define HW_SPMI_CHNL_OWNER(c) (0xA700u + 4u * (c))
#define HW_SPMI_DEBUG0 0xA028u
#define HW_SPMI_DEBUG1 0xA02Cu
#define HW_SPMI_DEBUG2 0xB000u
#define HW_SPMI_WR_BLOCK(o, c) (0x400000u + (o) * 0x1000u + (c) * 0x8000u)
#define HW_SPMI_RD_BLOCK(o, c) (0xC00000u + (o) * 0x1000u + (c) * 0x8000u)
#define HW_SPMI_CMD 0x00u
#define HW_SPMI_CONFIG 0x04u
#define HW_SPMI_STATUS 0x08u
#define HW_SPMI_WDATA0 0x10u
#define HW_SPMI_WDATA1 0x14u
#define HW_SPMI_RDATA0 0x18u
#define HW_SPMI_RDATA1 0x1Cu
#define HW_SPMI_IRQ_ENABLE(c) (0x1800000u + (c) * 0x1000u)
#define HW_SPMI_IRQ_STATUS(c) (0x1800004u + (c) * 0x1000u)
#define HW_SPMI_IRQ_CLEAR(c) (0x1800008u + (c) * 0x1000u)
#define HW_SPMI_PENDING(o, w) (0x1900000u + (o) * 0x1000u + 4u * (w))

#define HW_SPMI_STATUS_DONE 0x1u
#define HW_SPMI_STATUS_FAILURE 0x2u
#define HW_SPMI_STATUS_DENIED 0x4u
#define HW_SPMI_STATUS_DROPPED 0x8u

/* A slave's registers (16-bit addresses: peripheral in the upper byte).
 * The calls run under the arbiter's lock; they must not call back into it
 * (hw_spmi_peripheral_irq excepted, which the arbiter defers). */
typedef struct {
  int (*present)(void *ctx, uint8_t peripheral);
  uint8_t (*read)(void *ctx, uint16_t addr);
  void (*write)(void *ctx, uint16_t addr, uint8_t value);
  void *ctx;
} hw_spmi_slave_ops;

/* Installs the arbiter window (once). */
void hw_spmi_install(void);
/* Puts a slave behind the arbiter; its channels are given out at the next
 * hw_spmi_map_channels. 0, or -1 for a bad slave id. */
int hw_spmi_slave_add(uint8_t sid, const hw_spmi_slave_ops *ops);
/* Gives out the channels again (at power-on, after slaves were added). */
void hw_spmi_map_channels(void);
/* A peripheral's interrupt: latches the bits on its channel and, when the
 * channel's interrupt is enabled, marks it pending and raises the line. */
void hw_spmi_peripheral_irq(uint8_t sid, uint8_t peripheral, uint8_t bits);
/* The next `commands` commands end with the status bits given instead of
 * running (bits without done leave the channel stuck); commands 0 restores
 * normal operation and finishes stuck channels. A test's way to break the
 * bus. */
void hw_spmi_fail_next(uint32_t status_bits, uint32_t commands);
/* The same for read commands only. */
void hw_spmi_fail_next_reads(uint32_t status_bits, uint32_t commands);

#ifdef __cplusplus
}
#endif
#endif
