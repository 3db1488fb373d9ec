/*
 * I2C transfers as clients hand them to the I2C driver: a transfer walks a
 * list of {data, length} buffers towards or from one 7-bit slave address;
 * a sequence runs several transfers back to back (repeated START between
 * them, one STOP at the end when their contexts say so).
 */
#ifndef I2C_TYPES_H
#define I2C_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct I2cBuffDesc {
  uint8_t *pBuff;
  uint32_t uBuffSize;
} I2cBuffDesc;

typedef enum I2cTranDirection { I2cTranDirIn = 0, I2cTranDirOut = 1 } I2cTranDirection;

/* 0 complete (START and STOP), 1 first of a chain (no STOP), 2 continuation
 * (repeated START, no STOP); any other value ends with STOP. */
typedef enum I2cTranCtxt {
  I2cTrCtxNotASequence = 0,
  I2cTrCtxSeqStart = 1,
  I2cTrCtxSeqContinue = 2,
  I2cTrCtxSeqEnd = 3,
} I2cTranCtxt;

typedef struct I2cTransfer {
  I2cBuffDesc *pI2cBuffDesc;
  uint32_t uTrSize;
  uint32_t tranCfg; /* the slave address */
  uint8_t eTranDirection;
  uint8_t eTranCtxt;
} I2cTransfer;

typedef struct I2cSequence {
  I2cTransfer *pTransfer;
  uint32_t uNumTransfers;
} I2cSequence;

typedef struct I2cClientConfig {
  uint32_t uBusFreqKhz;           /* default 100 */
  uint32_t uByteTransferTimeoutUs; /* default 200: the budget is this x stream bytes */
  uint32_t uFilter1;              /* clock control bits 26-27 */
  uint32_t uFilter2;              /* clock control bits 24-25 */
} I2cClientConfig;

typedef struct I2cIoResult {
  int32_t nOperationResult;
  uint32_t uOutByteCnt;
  uint32_t uInByteCnt;
} I2cIoResult;

typedef void (*I2cCallback)(uint32_t result, void *arg);

/* Transfer results (the engine's). */
#define I2C_RES_SUCCESS 0
#define I2C_ERR_STATE_INVALID 0x30000102
#define I2C_ERR_STATE_TIMEOUT 0x30000103
#define I2C_ERR_NOT_POWERED 0x30000105
#define I2C_ERR_BUS_BUSY 0x30000106
#define I2C_ERR_BUS_STAYS_BUSY 0x30000107
#define I2C_ERR_BUS_NOT_RELEASED 0x30000108
#define I2C_ERR_NULL_DEVICE 0x3000010A
#define I2C_ERR_NULL_TRANSFER 0x3000010B
#define I2C_ERR_NULL_SEQUENCE 0x3000010D
#define I2C_ERR_NULL_COUNT 0x3000010F
#define I2C_ERR_NULL_IO_RESULT 0x30000110
#define I2C_ERR_NULL_CALLBACK 0x30000111
#define I2C_ERR_NULL_ARGUMENT 0x30000112
#define I2C_ERR_DIRECTION 0x30000113
#define I2C_ERR_TAG_BUFFER 0x30000114
#define I2C_ERR_DMA 0x30000116
#define I2C_ERR_TOO_LONG 0x30000117 /* a stream the core's 16-bit counters cannot count */
#define I2C_ERR_CORE_BASE 0x30000000u   /* | core error bits (0xBC) */
#define I2C_ERR_BUS_BASE 0x10000000u    /* | status bits (0x38000FC) */
#define I2C_ERR_ABORT_BASE 0x20000000u  /* | composed status */

#ifdef __cplusplus
}
#endif
#endif
