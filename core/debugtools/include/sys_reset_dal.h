/*
 * The system reset driver's device (0x02000145, SYS_RESET_DEVICE_ID) in
 * the device-access framework. The same device carries the clock calls of
 * the clock driver for the crypto engine's three clocks, until a clock
 * driver of its own exists: "gcc_crypto_ahb_clk", "gcc_crypto_axi_clk" and
 * "gcc_crypto_clk", each counted (enables, disables, resets) and kept on or
 * off.
 *
 * Slots: 9 reset (sys_reset_reset; does not return), 10 clock look-up by
 * name, 11 enable, 12 disable, 13 reset (value 0 deasserts, 1 asserts, 2
 * pulses). The call routines below go through a handle; clock ids are 1
 * to 3. Results: 0, or -1 (unknown name or id, bad argument).
 */
#ifndef SYS_RESET_DAL_H
#define SYS_RESET_DAL_H

#include <stdint.h>

#include "DALSys.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SYS_RESET_INTERFACE_VERSION 0x00010000u
enum {
  SYS_RESET_SLOT_RESET = 9,
  SYS_RESET_SLOT_CLOCK_ID = 10,
  SYS_RESET_SLOT_CLOCK_ENABLE = 11,
  SYS_RESET_SLOT_CLOCK_DISABLE = 12,
  SYS_RESET_SLOT_CLOCK_RESET = 13,
  SYS_RESET_SLOT_COUNT = 14,
};
#define CLOCK_CRYPTO_CLOCKS 3u

extern const DalDriverRecord sys_reset_dal_driver;

int32_t clock_get_id(DalDeviceHandle *h, const char *name, uint32_t *id);
int32_t clock_enable(DalDeviceHandle *h, uint32_t id);
int32_t clock_disable(DalDeviceHandle *h, uint32_t id);
int32_t clock_reset(DalDeviceHandle *h, uint32_t id, uint32_t value);

/* What the crypto clocks went through (any thread may read it). */
typedef struct clock_crypto_state {
  const char *name;
  uint32_t on;
  uint32_t enables, disables, resets;
} clock_crypto_state;
void clock_crypto_state_get(clock_crypto_state out[CLOCK_CRYPTO_CLOCKS]);

#ifdef __cplusplus
}
#endif
#endif
