/*
 * The SPI driver as a device of the device-access framework (instance 1:
 * 0x2000048, 2-5: 0x20000B9-BC, 6: 0x200012A; interface version 0x10000)
 * and the kernel-side SPI master API over it (`plix_SPIM_`).
 *
 * A client attaches by id, opens the handle (the first open powers the
 * bus), may set a 68-byte configuration (SpiConfig) and submits transfers.
 * The driver queues at most 12 per bus (a 13th answers 6; an empty one 8)
 * and runs them one after the other on the bus's worker thread. A
 * synchronous transfer answers the record's final status (2 done, 4
 * failed); one with a callback answers 1 (queued) and the callback gets
 * (status, argument) from the worker once the transfer has ended.
 *
 * Transfers run in block mode, polled: the wait runs the core's service
 * and input/output steps until the transfer ends, and gives up when the
 * core makes no progress for 400 us.
 */
#ifndef DDISPI_H
#define DDISPI_H

#include <stdint.h>

#include "DALSys.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SPI_INTERFACE_VERSION 0x00010000u
#define SPI_INSTANCES 6u
uint32_t spi_instance_device_id(uint32_t instance); /* 0 for none */

enum {
  SPI_SLOT_CONFIGURE = 9,
  SPI_SLOT_TRANSFER = 10, /* (SpiTransfer *, out id, 0): synchronous */
  SPI_SLOT_TRANSFER_CB = 11, /* (SpiTransfer *, out id, 0): with its callback */
  SPI_SLOT_STATUS = 12,   /* (id, out status) */
  SPI_SLOT_GET_CONFIG = 13, /* (out SpiConfig) */
  SPI_SLOT_BLOCK_SIZES = 14, /* (out input block bytes, out output block bytes) */
  SPI_SLOT_CANCEL = 15,   /* transfers still queued fail (4) */
  SPI_SLOT_COUNT = 16,
};

#define SPI_STATUS_QUEUED 1
#define SPI_STATUS_DONE 2
#define SPI_STATUS_RUNNING 3
#define SPI_STATUS_FAILED 4
#define SPI_QUEUE_FULL 6
#define SPI_STALE_ID 7
#define SPI_EMPTY_REQUEST 8
#define SPI_QUEUE_RECORDS 12u

/* Seventeen words, the chip's layout. */
typedef struct SpiConfig {
  uint32_t clock_always_on;   /* 0 */
  uint32_t clock_idle_high;   /* 1 */
  uint32_t clock_phase;       /* 2: 0 samples input first */
  uint32_t deassert_ns;       /* 3 */
  uint32_t min_hz;            /* 4: 0 no minimum */
  uint32_t hz;                /* 5 */
  uint32_t cs_active_high;    /* 6 */
  uint32_t cs_kept_asserted;  /* 7 */
  uint32_t high_speed;        /* 8 */
  uint32_t cs_index;          /* 9 */
  uint32_t no_input_packing;  /* 10: 0 sets the packing bit */
  uint32_t bits_per_word;     /* 11 */
  uint32_t reserved12;
  uint32_t loopback;          /* 13 */
  uint32_t reserved[3];
} SpiConfig;

typedef void (*SpiCallback)(uint32_t status, void *arg);

typedef struct SpiTransfer {
  const uint8_t *out; /* null or length 0: no output side */
  uint32_t out_len;
  uint8_t *in;        /* null or length 0: no input side */
  uint32_t in_len;
  SpiCallback callback;
  void *arg;
} SpiTransfer;

extern const DalDriverRecord spi_dal_driver;

static inline int32_t SPI_GetConfig(DalDeviceHandle *h, SpiConfig *c) {
  return h->table[SPI_SLOT_GET_CONFIG]((uintptr_t)h, (uintptr_t)c, 0, 0);
}
static inline int32_t SPI_BlockSizes(DalDeviceHandle *h, uint32_t *in_bytes, uint32_t *out_bytes) {
  return h->table[SPI_SLOT_BLOCK_SIZES]((uintptr_t)h, (uintptr_t)in_bytes, (uintptr_t)out_bytes, 0);
}
/* Queued transfers (not the running one) end as failed: a synchronous
 * caller returns 4, a callback gets 4. */
static inline int32_t SPI_CancelTransfers(DalDeviceHandle *h) {
  return h->table[SPI_SLOT_CANCEL]((uintptr_t)h, 0, 0, 0);
}

static inline int32_t SPI_Configure(DalDeviceHandle *h, const SpiConfig *c) {
  return h->table[SPI_SLOT_CONFIGURE]((uintptr_t)h, (uintptr_t)c, 0, 0);
}
static inline int32_t SPI_Transfer(DalDeviceHandle *h, const SpiTransfer *t, uint32_t *id) {
  return h->table[SPI_SLOT_TRANSFER]((uintptr_t)h, (uintptr_t)t, (uintptr_t)id, 0);
}
static inline int32_t SPI_TransferWithCallback(DalDeviceHandle *h, const SpiTransfer *t, uint32_t *id) {
  return h->table[SPI_SLOT_TRANSFER_CB]((uintptr_t)h, (uintptr_t)t, (uintptr_t)id, 0);
}
static inline int32_t SPI_TransferStatus(DalDeviceHandle *h, uint32_t id, uint32_t *status) {
  return h->table[SPI_SLOT_STATUS]((uintptr_t)h, id, (uintptr_t)status, 0);
}

/* ---- the SPI master API ------------------------------------------------- */
#define SPIM_OK 0
#define SPIM_ERR_PARAM (-70002)
#define SPIM_ERR_CONFIG (-70004)
#define SPIM_ERR_TRANSFER (-70005)
#define SPIM_ERR_ATTACH (-70006)
#define SPIM_ERR_DETACH (-70007)
#define SPIM_ERR_POWER_ON (-70008)
#define SPIM_ERR_POWER_OFF (-70009)
#define SPIM_ERR_BUFFER (-70010)
#define SPIM_ERR_COPY (-70011)
#define SPIM_ERR_HANDLE (-70012)
#define SPIM_ERR_NO_HANDLE (-70013)

/* The 28-byte configuration of the API (byte offsets: 0 mode 0-3, 4 chip-
 * select polarity, 9 bits per word, 10 chip select, 12 clock in Hz, 16
 * deassertion time, 20 chip select kept asserted, 24 loopback). */
#define SPIM_CONFIG_BYTES 28u
#define SPIM_DESCRIPTOR_BYTES 12u /* transmit buffer, receive buffer, length: 32-bit words */

typedef struct plix_spim_handle plix_spim_handle;
int32_t plix_SPIM_Open(uint32_t instance, plix_spim_handle **out);
int32_t plix_SPIM_Close(plix_spim_handle *h);
int32_t plix_SPIM_Power_On(plix_spim_handle *h);
int32_t plix_SPIM_Power_Off(plix_spim_handle *h);
/* config: the 28 bytes; tx, rx, len the descriptor's fields (kernel
 * addresses); without a callback the transfer is synchronous. */
int32_t plix_SPIM_Full_Duplex(plix_spim_handle *h, const uint8_t *config, const uint8_t *tx, uint8_t *rx,
                              uint32_t len, SpiCallback callback, void *arg);

/* A module's full-duplex transfer on a handle of the calling module: the
 * 28-byte configuration and 12-byte descriptor copied from the module, both
 * buffers wholly in its memory (else -70011), then plix_SPIM_Full_Duplex
 * on kernel copies; w3 the module's trampoline, w4 its argument. */
int32_t plix_spim_full_duplex_from_module(plix_spim_handle *device, uintptr_t config, uintptr_t descriptor,
                                          uintptr_t w3, uintptr_t w4, uintptr_t w5, uintptr_t w6);

#ifdef __cplusplus
}
#endif
#endif
