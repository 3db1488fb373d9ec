/*
 * The clock controller of the application processor: the global block
 * (HW_GCC_BASE) and the CPU subsystem's block (HW_APCS_BASE; only its PLL
 * page 0x8000 and its CPU clock domain page 0x10000 are modelled).
 *
 * Registers, as the firmware sees them (offsets from their block):
 *   branch control (per clock)  bit 0 enable, bits 12-14 memory retention,
 *                               bits 16-24 divider - 1, bits 28-31 status
 *                               (0 while the clock runs, 8 while it is off)
 *   block reset                 bit 0 asserts the reset
 *   0x45004 clock votes         one bit per voted clock (crypto, sleep, AHB)
 *   0x45000 PLL votes           bit 0 the global PLL (source 2); the power
 *                               processor's own vote keeps it running too
 *   domain +0 command           bit 0 update: set by firmware, cleared once
 *                               the new setting is taken; bit 31 root off
 *                               (no clock of the domain runs)
 *   domain +4 configuration     bits 0-4 divider field - 1, bits 8-10 source
 *                               selection, bit 13 counter (M/N) mode
 *   domain +8/+12/+16           M, NOT(N - M), NOT(2D)
 *   PLL +0 mode                 bit 0 output, 1 bypass off, 2 reset off,
 *                               20 voting mode, 22 update (cleared once
 *                               taken), 30 vote acknowledged, 31 locked (two
 *                               reads after bypass and reset are off)
 *   PLL +4 L, +8 alpha, +12 alpha upper (a 40-bit fraction of 2^40),
 *       +16 user control (bit 0 main output, bits 8-11 post-divider - 1,
 *       bits 12-14 pre-divider - 1), +20, +32 control, +36 status, +40
 *   0x74000 debug selection     bits 0-8 the clock, bits 12-13 divide by
 *                               four, bit 16 enable; selection 0x16A takes
 *                               the CPU block's selection, which is always
 *                               the CPU clock (its register 0x1101C shares
 *                               a page with the interprocessor interrupts
 *                               and is not modelled)
 *   0x74004 counter control     bit 20 starts a count (the counter clock,
 *                               branch 0x30034 bit 0, must run)
 *   0x74008 counter status      bit 25 done, bits 0-24 the count, which
 *                               ((count x 9600 + 47171) / 65543) x 4000
 *                               maps back to the clock's rate in Hz
 *
 * Rates come from the registers alone: the crystal is 19.2 MHz, a PLL runs
 * at 19.2 MHz x (L + alpha / 2^40) / pre / post while its output, bypass
 * and reset bits (or its vote) and its main output are on, a domain's
 * source selection (0 crystal, 1 the global PLL, 6 the 32,768 Hz sleep
 * clock; in the CPU domain 5 the CPU PLL) is divided by (field + 1) / 2 and
 * scaled by M / N, and a branch divides its domain's rate by its divider.
 * A branch runs while it is enabled (its bit or its vote) and its domain's
 * source runs, unless a fault holds it on or off.
 *
 * Every firmware write is logged (the last HW_CLOCK_LOG writes). All calls
 * may be made from any host thread.
 */
#ifndef HW_CLOCK_CTRL_H
#define HW_CLOCK_CTRL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HW_GCC_BASE 0x01800000u
#define HW_GCC_SIZE 0x00100000u
#define HW_APCS_BASE 0x0B000000u
#define HW_APCS_SIZE 0x00200000u
#define HW_XO_HZ 19200000u
#define HW_SLEEP_CLK_HZ 32768u
#define HW_CLOCK_LOG 128u
#define HW_CLOCK_CPU_NAME "cpu"

typedef struct hw_clock_state {
  int on;
  uint32_t hz;
} hw_clock_state;

/* Adds the register windows and lays the power-on state (once). */
void hw_clock_ctrl_install(void);
/* The named clock's state now ("cpu": the CPU's clock); 0, or -1 for an
 * unknown name. */
int hw_clock_get(const char *name, hw_clock_state *out);
/* The modelled clocks (the CPU's not among them): their number, and the
 * i-th one's name (null past the end). */
uint32_t hw_clock_count(void);
const char *hw_clock_name(uint32_t i);

typedef enum hw_clock_fault_kind {
  HW_CLOCK_FAULT_OFF = 0,      /* no fault */
  HW_CLOCK_FAULT_STUCK_ON,     /* the branch runs whatever it is told */
  HW_CLOCK_FAULT_STUCK_OFF,    /* the branch never runs */
  HW_CLOCK_FAULT_STUCK_UPDATE, /* its domain never takes a new setting */
} hw_clock_fault_kind;
/* 0, or -1 for an unknown name. Power-on clears every fault. */
int hw_clock_fault(const char *name, hw_clock_fault_kind kind);

/* A firmware write: block 0 the global block, 1 the CPU subsystem's. */
typedef struct hw_clock_write_rec {
  uint32_t block, offset, value;
} hw_clock_write_rec;
/* Copies the newest max writes, oldest first; returns how many. */
uint32_t hw_clock_write_log(hw_clock_write_rec *out, uint32_t max);

/* Models whose block resets live in the global block learn of firmware
 * writes there: fn gets the offset and the value of each write, after the
 * model took it and with no model lock held. One hook; null removes it. */
void hw_clock_ctrl_set_write_hook(void (*fn)(uint32_t offset, uint32_t value));

/* Adds "clock", "clock <name>", "clock cpu" and "clock fault <name>
 * stuck-on|stuck-off|off" to the control socket. */
void hw_clock_register_control_commands(void);

#ifdef __cplusplus
}
#endif
#endif
