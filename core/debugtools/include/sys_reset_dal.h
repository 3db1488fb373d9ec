/*
 * The crypto engine's three clocks ("gcc_crypto_ahb_clk",
 * "gcc_crypto_axi_clk", "gcc_crypto_clk") through the clock driver's
 * device (0x02000145, SYS_RESET_DEVICE_ID: the device that once carried
 * the system reset is the clock driver's; a reset goes through the system
 * power driver 0x02000144). Each call is the clock driver's look-up,
 * enable, disable or reset (value 0 deasserts, 1 asserts, 2 pulses) through
 * the handle, counted here. Clock ids are 1 to 3. Results: 0, or -1
 * (unknown name or id, bad argument, the driver refused).
 */
#ifndef SYS_RESET_DAL_H
#define SYS_RESET_DAL_H

#include <stdint.h>

#include "DALSys.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SYS_RESET_DEVICE_ID 0x02000145u
#define CLOCK_CRYPTO_CLOCKS 3u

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
