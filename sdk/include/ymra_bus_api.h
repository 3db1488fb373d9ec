/*
 * The I2C and SPI masters for application modules.
 *
 * Open a bus instance (1-12; the board wires 1-4) to get a handle; a
 * transfer moves one buffer to or from one 7-bit slave address and ends
 * with a callback on the module's callback thread: handler(result,
 * context, 0...), result 0 or the driver's code (0x1000xxxx a bus error
 * such as an address nobody answers). The buffer must stay in place until
 * the callback has come. Close the handle when done; a module that stops
 * has its buses closed for it.
 *
 * Records keep the chip's layout: 32-bit little-endian words, a buffer
 * address as its low 32 bits.
 */
#ifndef YMRA_BUS_API_H
#define YMRA_BUS_API_H

#include <stdint.h>

#include "zelt_module.h"

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_I2C_OPEN 0x103C0u     /* p0 instance, p1 out uint32_t handle */
#define YMRA_I2C_TRANSFER 0x103C1u /* p0 handle, p1 config, args: descriptor, count, 0, context, 0, handler */
#define YMRA_I2C_CLOSE 0x103C4u    /* p0 handle */

#define YMRA_I2C_FLAG_WRITE (1u << 2)
#define YMRA_I2C_FLAG_READ (1u << 3)

/* Results beside the driver's codes. */
#define YMRA_I2C_ERR_ARGUMENT (-60001)
#define YMRA_I2C_ERR_INSTANCE (-60002)
#define YMRA_I2C_ERR_ATTACH (-60004)
#define YMRA_I2C_ERR_DETACH (-60035)
#define YMRA_I2C_ERR_NO_DEVICE (-60036)
#define YMRA_I2C_ERR_NO_CALLBACK (-60039)
#define YMRA_I2C_ERR_NO_CONTEXT (-60040)
#define YMRA_I2C_ERR_BUFFER (-60041)
#define YMRA_I2C_ERR_COPY (-60044)
#define YMRA_I2C_ERR_HANDLE (-60045)
#define YMRA_I2C_BUS_ERROR 0x10000000u

typedef struct ymra_i2c_config {
  uint32_t bus_khz;
  uint32_t slave_address;
  uint32_t unused;
  uint32_t stretch_limit_us; /* 0: 2,500 */
  uint32_t core_config1;
  uint32_t core_config2;
} ymra_i2c_config;

typedef struct ymra_i2c_descriptor {
  uint32_t buffer; /* low 32 bits of the buffer's address */
  uint32_t length;
  uint32_t unused;
  uint32_t flags; /* YMRA_I2C_FLAG_READ or _WRITE */
} ymra_i2c_descriptor;

static inline int32_t ymra_i2c_open(uint32_t instance, uint32_t *handle) {
  return zm_request(YMRA_I2C_OPEN, instance, (uintptr_t)handle, 0);
}

static inline int32_t ymra_i2c_transfer(uint32_t handle, const ymra_i2c_config *cfg, const ymra_i2c_descriptor *d,
                                        zm_callback_fn handler, uintptr_t context) {
  const uintptr_t args[ZM_ARG_WORDS] = {(uintptr_t)d, 1, 0, context, 0, (uintptr_t)handler, 0, 0, 0, 0};
  return zm_request(YMRA_I2C_TRANSFER, handle, (uintptr_t)cfg, args);
}

static inline int32_t ymra_i2c_close(uint32_t handle) { return zm_request(YMRA_I2C_CLOSE, handle, 0, 0); }

/* ---- SPI ------------------------------------------------------------------
 * Open an instance (1-6; the board wires 1, with a NOR flash on chip
 * select 0), power it on, run full-duplex transfers (the same length out
 * and in), power it off and close. A transfer answers 0 once queued (6
 * when 12 are queued already) and its callback gets (status, argument):
 * status 2 done, 4 failed; the receive buffer holds the bytes by then.
 * Both buffers must lie wholly in the module's memory. */
#define YMRA_SPI_OPEN 0x103A2u        /* p0 instance, p1 out uint32_t handle */
#define YMRA_SPI_FULL_DUPLEX 0x103A3u /* p0 handle, p1 config, args: descriptor, handler, argument */
#define YMRA_SPI_POWER_ON 0x103A4u
#define YMRA_SPI_POWER_OFF 0x103A5u
#define YMRA_SPI_CLOSE 0x103A6u

#define YMRA_SPI_DONE 2u
#define YMRA_SPI_FAILED 4u
#define YMRA_SPI_QUEUE_FULL 6
#define YMRA_SPI_ERR_PARAM (-70002)
#define YMRA_SPI_ERR_ATTACH (-70006)
#define YMRA_SPI_ERR_BUFFER (-70010)
#define YMRA_SPI_ERR_COPY (-70011)
#define YMRA_SPI_ERR_HANDLE (-70012)
#define YMRA_SPI_ERR_NO_HANDLE (-70013)

/* 28 bytes, the chip's layout. */
typedef struct ymra_spi_config {
  uint32_t mode;           /* 0-3: polarity and phase */
  uint32_t cs_active_high;
  uint8_t unused8;
  uint8_t bits_per_word;
  uint8_t cs_index;
  uint8_t unused11;
  uint32_t clock_hz;
  uint8_t deassert_time;
  uint8_t unused17[3];
  uint32_t cs_kept_asserted;
  uint32_t loopback;
} ymra_spi_config;

typedef struct ymra_spi_descriptor {
  uint32_t tx; /* low 32 bits of the buffers' addresses */
  uint32_t rx;
  uint32_t length;
} ymra_spi_descriptor;

static inline int32_t ymra_spi_open(uint32_t instance, uint32_t *handle) {
  return zm_request(YMRA_SPI_OPEN, instance, (uintptr_t)handle, 0);
}
static inline int32_t ymra_spi_power(uint32_t handle, int on) {
  return zm_request(on ? YMRA_SPI_POWER_ON : YMRA_SPI_POWER_OFF, handle, 0, 0);
}
static inline int32_t ymra_spi_full_duplex(uint32_t handle, const ymra_spi_config *cfg, const ymra_spi_descriptor *d,
                                           zm_callback_fn handler, uintptr_t argument) {
  const uintptr_t args[ZM_ARG_WORDS] = {(uintptr_t)d, (uintptr_t)handler, argument, 0, 0, 0, 0, 0, 0, 0};
  return zm_request(YMRA_SPI_FULL_DUPLEX, handle, (uintptr_t)cfg, args);
}
static inline int32_t ymra_spi_close(uint32_t handle) { return zm_request(YMRA_SPI_CLOSE, handle, 0, 0); }

#ifdef __cplusplus
}
#endif
#endif
