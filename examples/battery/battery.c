/* Sample application of the battery and charger requests.
 *
 * It waits until the register-file device at 0x50 on I2C instance 1
 * answers (the test adds it once the charger's registers are as it
 * wants), so its first battery query comes after that; then it asks the
 * battery level (0x1044D), the charger's state requests (0x1044E-0x10452)
 * and logs each answer:
 *
 *   battery: waiting
 *   battery: request <id in hex> = <result> value <value>
 *   battery: done
 *   battery: FAILED <step> <code>
 */
#include "ymra_bus_api.h"
#include "zelt_module.h"

#define GATE_DEVICE 0x50u
#define GATE_TRIES 3000u
#define GATE_TICKS 10u
#define DONE_WAIT_LIMIT 500u

static volatile uint32_t g_done;
static volatile uint32_t g_result;

static void on_done(uintptr_t result, uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5,
                    uintptr_t w6, uintptr_t w7) {
  (void)w1, (void)w2, (void)w3, (void)w4, (void)w5, (void)w6, (void)w7;
  g_result = (uint32_t)result;
  g_done++;
}

/* 0 once a one-byte write to the gate device is acknowledged. */
static int32_t wait_for_gate(void) {
  uint32_t h = 0;
  int32_t r = ymra_i2c_open(1, &h);
  if (r != 0) return r;
  static uint8_t ptr;
  ymra_i2c_config cfg = {400, GATE_DEVICE, 0, 0, 0, 0};
  ymra_i2c_descriptor d = {(uint32_t)(uintptr_t)&ptr, 1, 0, YMRA_I2C_FLAG_WRITE};
  r = -1;
  for (uint32_t i = 0; i < GATE_TRIES && r != 0; i++) {
    const uint32_t before = g_done;
    const int32_t q = ymra_i2c_transfer(h, &cfg, &d, on_done, 1);
    if (q != 0) {
      r = q;
      break;
    }
    for (uint32_t k = 0; g_done == before && k < DONE_WAIT_LIMIT; k++) zm_sleep_ticks(1);
    if (g_done != before && g_result == 0) r = 0;
    else zm_sleep_ticks(GATE_TICKS);
  }
  ymra_i2c_close(h);
  return r;
}

void module_main(void) {
  zm_log("battery: waiting");
  const int32_t gate = wait_for_gate();
  if (gate != 0) {
    zm_logf("battery: FAILED gate %d", (int)gate);
    return;
  }
  for (uint32_t id = 0x1044Du; id <= 0x10452u; id++) {
    uint32_t value = 0xFFFFFFFFu;
    const int32_t r = zm_request(id, (uintptr_t)&value, 0, 0);
    zm_logf("battery: request %x = %d value %u", (unsigned)id, (int)r, (unsigned)(id == 0x1044Du ? value : value & 0xFFu));
  }
  zm_log("battery: done");
}
