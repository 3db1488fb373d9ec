/* Sample application of the I2C masters.
 *
 * On instance 1, once the device answers, it writes 16 registers of the register-file device at 0x50
 * (register pointer 0, then the values), writes the pointer again and
 * reads the 16 registers back, each transfer ending with its callback.
 * Then it checks what is refused: instance 13 and 0, a 17th open, a
 * transfer without a context word, and an address nobody answers (a bus
 * error in the callback).
 *
 * On SPI instance 1 it reads the flash's JEDEC id, then with loopback on
 * sees its bytes echoed, and queues thirteen transfers (the queue holds 12).
 *
 * Each step logs a line "buses: ..." on the console; a failed step logs
 * "buses: FAILED <step> <code>" and the application ends there.
 */
#include "ymra_bus_api.h"
#include "zelt_module.h"

#define REGS 16u
#define DEVICE 0x50u
#define NOBODY 0x33u
#define WAIT_TICKS 1u
#define WAIT_LIMIT 500u
#define DEVICE_WAIT_TICKS 10u
#define DEVICE_WAIT_TRIES 3000u

static volatile uint32_t g_done;
static volatile uint32_t g_result;
static volatile uintptr_t g_context;

static int failed(const char *step, int32_t code) {
  zm_logf("buses: FAILED %s %d", step, (int)code);
  return 1;
}

static void on_done(uintptr_t result, uintptr_t context, uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5,
                    uintptr_t w6, uintptr_t w7) {
  (void)w2, (void)w3, (void)w4, (void)w5, (void)w6, (void)w7;
  g_result = (uint32_t)result;
  g_context = context;
  g_done++;
}

/* One transfer, waiting for its callback: the callback's result. */
static int32_t transfer(uint32_t h, uint32_t addr, uint8_t *buf, uint32_t len, uint32_t flags, uint32_t *result) {
  ymra_i2c_config cfg = {400, addr, 0, 0, 0, 0};
  ymra_i2c_descriptor d = {(uint32_t)(uintptr_t)buf, len, 0, flags};
  const uint32_t before = g_done;
  const int32_t r = ymra_i2c_transfer(h, &cfg, &d, on_done, 0xB05);
  if (r != 0) return r;
  for (uint32_t i = 0; g_done == before && i < WAIT_LIMIT; i++) zm_sleep_ticks(WAIT_TICKS);
  if (g_done == before || g_context != 0xB05) return -1;
  *result = g_result;
  return 0;
}

static int refusals(uint32_t h) {
  uint32_t other = 0;
  int32_t r = ymra_i2c_open(13, &other);
  if (r != YMRA_I2C_ERR_ATTACH) return failed("instance 13", r);
  r = ymra_i2c_open(0, &other);
  if (r != YMRA_I2C_ERR_INSTANCE) return failed("instance 0", r);
  uint32_t extra[15];
  for (uint32_t i = 0; i < 15; i++)
    if ((r = ymra_i2c_open(1, &extra[i])) != 0) return failed("open", r);
  r = ymra_i2c_open(1, &other);
  if (r != YMRA_I2C_ERR_HANDLE) return failed("17th open", r);
  for (uint32_t i = 0; i < 15; i++)
    if ((r = ymra_i2c_close(extra[i])) != 0) return failed("close", r);
  uint8_t b[2] = {0, 0};
  ymra_i2c_config cfg = {400, DEVICE, 0, 0, 0, 0};
  ymra_i2c_descriptor d = {(uint32_t)(uintptr_t)b, 2, 0, YMRA_I2C_FLAG_WRITE};
  r = ymra_i2c_transfer(h, &cfg, &d, on_done, 0);
  if (r != YMRA_I2C_ERR_NO_CONTEXT) return failed("no context", r);
  uint32_t result = 0;
  if ((r = transfer(h, NOBODY, b, 2, YMRA_I2C_FLAG_WRITE, &result)) != 0) return failed("nack transfer", r);
  if ((result & 0xF0000000u) != YMRA_I2C_BUS_ERROR) return failed("nack result", (int32_t)result);
  zm_logf("buses: i2c nack 0x%x", result);
  zm_log("buses: i2c refusals done");
  return 0;
}

static volatile uint32_t g_spi_done;
static volatile uint32_t g_spi_status;

static void on_spi(uintptr_t status, uintptr_t argument, uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5,
                   uintptr_t w6, uintptr_t w7) {
  (void)argument, (void)w2, (void)w3, (void)w4, (void)w5, (void)w6, (void)w7;
  g_spi_status = (uint32_t)status;
  g_spi_done++;
}

static int32_t spi_wait(uint32_t count) {
  for (uint32_t i = 0; g_spi_done < count && i < WAIT_LIMIT; i++) zm_sleep_ticks(WAIT_TICKS);
  return g_spi_done >= count ? 0 : -1;
}

static int spi_steps(void) {
  uint32_t h = 0;
  int32_t r = ymra_spi_open(1, &h);
  if (r != 0) return failed("spi open", r);
  if ((r = ymra_spi_power(h, 1)) != 0) return failed("spi power on", r);
  ymra_spi_config cfg = {0, 0, 0, 8, 0, 0, 9600000, 0, {0, 0, 0}, 0, 0};
  uint8_t tx[4] = {0x9F, 0, 0, 0}, rx[4] = {0, 0, 0, 0};
  ymra_spi_descriptor d = {(uint32_t)(uintptr_t)tx, (uint32_t)(uintptr_t)rx, 4};
  if ((r = ymra_spi_full_duplex(h, &cfg, &d, on_spi, 1)) != 0) return failed("spi id", r);
  if (spi_wait(1) || g_spi_status != YMRA_SPI_DONE) return failed("spi id status", (int32_t)g_spi_status);
  zm_logf("buses: spi id %x %x %x", rx[1], rx[2], rx[3]);
  cfg.loopback = 1;
  uint8_t echo[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, back[8];
  for (uint32_t i = 0; i < 8; i++) back[i] = 0;
  ymra_spi_descriptor e = {(uint32_t)(uintptr_t)echo, (uint32_t)(uintptr_t)back, 8};
  if ((r = ymra_spi_full_duplex(h, &cfg, &e, on_spi, 2)) != 0) return failed("spi loopback", r);
  if (spi_wait(2) || g_spi_status != YMRA_SPI_DONE) return failed("spi loopback status", (int32_t)g_spi_status);
  for (uint32_t i = 0; i < 8; i++)
    if (back[i] != echo[i]) return failed("spi echo", (int32_t)i);
  zm_log("buses: spi loopback echoed");
  /* Twelve queue; a thirteenth is refused (6) while they are all still
   * queued. The bus's worker runs above this thread, so it usually has taken
   * some of them by then and the thirteenth queues too (0). */
  /* Each transfer's callback has its own argument: callbacks of one module
   * that are alike in every word are merged into one while they wait. */
  const uint32_t before = g_spi_done;
  for (uint32_t i = 0; i < 12; i++)
    if ((r = ymra_spi_full_duplex(h, &cfg, &e, on_spi, 3 + i)) != 0) return failed("spi queue", r);
  r = ymra_spi_full_duplex(h, &cfg, &e, on_spi, 15);
  if (r != YMRA_SPI_QUEUE_FULL && r != 0) return failed("spi 13th", r);
  if (spi_wait(before + (r == 0 ? 13 : 12))) return failed("spi queue drain", (int32_t)g_spi_done);
  zm_logf("buses: spi 13th queued %d", (int)r);
  uint32_t bad = h ^ 1u;
  if ((r = ymra_spi_power(bad, 1)) != YMRA_SPI_ERR_HANDLE) return failed("spi foreign handle", r);
  if ((r = ymra_spi_power(h, 0)) != 0 || (r = ymra_spi_close(h)) != 0) return failed("spi close", r);
  zm_log("buses: spi done");
  return 0;
}

void module_main(void) {
  zm_log("buses: started");
  uint32_t h = 0;
  int32_t r = ymra_i2c_open(1, &h);
  if (r != 0) {
    failed("open", r);
    return;
  }
  uint8_t out[REGS + 1];
  out[0] = 0;
  for (uint32_t i = 0; i < REGS; i++) out[i + 1] = (uint8_t)(0x5A ^ (i * 17u));
  // The device answers once the board has it ("i2c add 1 0x50 regs"):
  // until then the address is not acknowledged.
  uint32_t result = 1;
  zm_log("buses: waiting for the device");
  for (uint32_t i = 0; i < DEVICE_WAIT_TRIES; i++) {
    if ((r = transfer(h, DEVICE, out, REGS + 1, YMRA_I2C_FLAG_WRITE, &result)) != 0) break;
    if ((result & 0xF0000000u) != YMRA_I2C_BUS_ERROR) break;
    zm_sleep_ticks(DEVICE_WAIT_TICKS);
  }
  if (r != 0 || result != 0) {
    failed("write", r ? r : (int32_t)result);
    return;
  }
  uint8_t ptr = 0, in[REGS];
  for (uint32_t i = 0; i < REGS; i++) in[i] = 0;
  if ((r = transfer(h, DEVICE, &ptr, 1, YMRA_I2C_FLAG_WRITE, &result)) != 0 || result != 0 ||
      (r = transfer(h, DEVICE, in, REGS, YMRA_I2C_FLAG_READ, &result)) != 0 || result != 0) {
    failed("read back", r ? r : (int32_t)result);
    return;
  }
  for (uint32_t i = 0; i < REGS; i++)
    if (in[i] != out[i + 1]) {
      failed("compare", (int32_t)i);
      return;
    }
  zm_log("buses: i2c read back 16 registers");
  if (refusals(h)) return;
  if (spi_steps()) return;
  if ((r = ymra_i2c_close(h)) != 0) {
    failed("close", r);
    return;
  }
  zm_log("buses: done");
}
