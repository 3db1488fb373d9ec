/*
 * The serial-engine core's access layer: field reads and writes of one
 * core's registers, the I2C clock divider and status summary, the SPI
 * device and transfer parameters, and builders of the register-write
 * command elements the DMA path queues in place of register writes.
 *
 * It keeps no state: every call takes the core's base address first (the
 * register base the firmware reaches with hw_read32; the command builders
 * take the physical base, which on this board is the same). The I2C
 * transfer engine and the SPI device layer call it; nothing above them
 * touches the registers. No locking: each core belongs to one driver
 * instance, under that driver's locks.
 *
 * Results: HAL_TRIVO_OK, or HAL_TRIVO_ERR_ARG for a rejected argument
 * (the clock divider has its own codes, below).
 */
#ifndef HAL_TRIVO_H
#define HAL_TRIVO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HAL_TRIVO_OK 0u
#define HAL_TRIVO_ERR_ARG 1u
#define HAL_TRIVO_CLK_ERR_FAST_DIVIDER 5u /* fast divider below 3 */
#define HAL_TRIVO_CLK_ERR_HS_DIVIDER 6u   /* high-speed divider outside 3..7 */
#define HAL_TRIVO_CLK_ERR_FREQUENCY 7u    /* above 3400 kHz */

#define HAL_TRIVO_STATE_INVALID 255u
#define HAL_TRIVO_VERSION_TEXT "HAL_TRIVOE_V_2.0"

/* Register offsets. */
#define TRIVO_CONFIG 0x000u
#define TRIVO_STATE 0x004u
#define TRIVO_IO_MODES 0x008u
#define TRIVO_SW_RESET 0x00Cu
#define TRIVO_OPERATIONAL 0x018u
#define TRIVO_ERROR_FLAGS 0x01Cu
#define TRIVO_OPERATIONAL_MASK 0x028u
#define TRIVO_HW_VERSION 0x030u
#define TRIVO_MX_OUTPUT_COUNT 0x100u
#define TRIVO_MX_OUTPUT_CNT_CURRENT 0x104u
#define TRIVO_OUTPUT_FIFO 0x110u
#define TRIVO_MX_WRITE_COUNT 0x150u
#define TRIVO_MX_WRITE_CNT_CURRENT 0x154u
#define TRIVO_MX_INPUT_COUNT 0x200u
#define TRIVO_MX_INPUT_CNT_CURRENT 0x204u
#define TRIVO_MX_READ_COUNT 0x208u
#define TRIVO_MX_READ_CNT_CURRENT 0x20Cu
#define TRIVO_INPUT_FIFO_WORD_CNT 0x214u
#define TRIVO_INPUT_FIFO 0x218u
#define SPI_CONFIG 0x300u
#define SPI_IO_CONTROL 0x304u
#define SPI_DEASSERT_WAIT 0x310u
#define I2C_MASTER_CLK_CTL 0x400u
#define I2C_MASTER_STATUS 0x404u
#define I2C_MASTER_CONFIG 0x408u
#define I2C_MASTER_BUS_CLEAR 0x40Cu
#define TRIVO_SUBSYSTEM_REG 0xB140u /* in the peripheral-subsystem block */

/* Register fields: TRIVO_CONFIG's clock and output-flag bits, TRIVO_IO_MODES'
 * bit shift, I2C_MASTER_CONFIG's tag version, and the counters' fields
 * (current output, write, input and read counts; input FIFO words). */
#define APP_CLK_ON_EN (1u << 12)
#define CORE_CLK_ON_EN (1u << 13)
#define FIFO_CLK_GATE_EN (1u << 14)
#define EN_EXT_OUT_FLAG (1u << 16)
#define OUTPUT_BIT_SHIFT_EN (1u << 16)
#define EN_VERSION_TWO_TAG (1u << 0)
#define MX_OUTPUT_CNT_CURRENT 0xFFFFu
#define MX_WRITE_CNT_CURRENT 0xFFFFu
#define MX_INPUT_CNT_CURRENT 0xFFFFu
#define MX_READ_CNT_CURRENT 0xFFFFu
#define INPUT_FIFO_WORD_CNT 0x1FFu

/* Operational flags. */
#define TRIVO_OP_OUTPUT_NOT_EMPTY (1u << 4)
#define TRIVO_OP_INPUT_NOT_EMPTY (1u << 5)
#define TRIVO_OP_OUTPUT_SERVICE (1u << 8)
#define TRIVO_OP_INPUT_SERVICE (1u << 9)
#define TRIVO_OP_MAX_OUTPUT_DONE (1u << 10)
#define TRIVO_OP_MAX_INPUT_DONE (1u << 11)
#define TRIVO_OP_OUTPUT_BLOCK_REQ (1u << 12)
#define TRIVO_OP_INPUT_BLOCK_REQ (1u << 13)
#define TRIVO_OP_READ_MASK 0xFFF0u
#define TRIVO_OP_CLEAR_MASK 0xCFF0u
#define TRIVO_ERR_MASK 0xBCu
#define TRIVO_ERR_READ_MASK 0x3Cu
#define I2C_STATUS_ERR_MASK 0x38000FCu
#define I2C_STATUS_BUS_ACTIVE (1u << 8)

typedef enum HAL_trivo_State {
  HAL_TRIVO_RESET_STATE = 0,
  HAL_TRIVO_RUN_STATE = 1,
  HAL_TRIVO_PAUSE_STATE = 3,
} HAL_trivo_State;

typedef enum HAL_trivo_IoMode {
  HAL_TRIVO_FIFO_MODE = 0,
  HAL_TRIVO_BLOCK_MODE = 1,
  HAL_TRIVO_DMA_MODE = 3,
} HAL_trivo_IoMode;

#define HAL_TRIVO_MINI_CORE_SPI 1u
#define HAL_TRIVO_MINI_CORE_I2C 2u

/* The FIFO description the drivers keep, in this order. */
typedef struct HAL_trivo_FifoInfo {
  uint32_t input_fifo_words;
  uint32_t output_fifo_words;
  uint32_t output_block_words;
  uint32_t output_fifo_blocks;
  uint32_t input_block_words;
  uint32_t input_fifo_blocks;
  uint32_t hw_version;
} HAL_trivo_FifoInfo;

/* One register write for the DMA engine: word 0 address (bits 0-23) and
 * command (24-31, 0 write), word 1 value, word 2 mask, word 3 zero. Laid
 * out as the engine reads it (16 bytes, little-endian). */
typedef struct HAL_trivo_CmdElement {
  uint32_t addr_cmd;
  uint32_t value;
  uint32_t mask;
  uint32_t reserved;
} HAL_trivo_CmdElement;

typedef struct HAL_trivo_CmdList {
  HAL_trivo_CmdElement *elements;
  uint32_t count;
  uint32_t size_bytes; /* count x 16 */
} HAL_trivo_CmdList;

typedef struct HAL_trivo_SpiDeviceParams {
  uint32_t clock_idle_high;
  uint32_t input_first;
  uint32_t high_speed;
  uint32_t clock_always_on;
  uint32_t cs_kept_asserted;
  uint32_t cs_active_high;
  uint32_t cs_index;          /* 0..3 */
  uint32_t deassert_wait;     /* clock cycles, 1..64 */
  uint32_t loopback;
  uint32_t input_packing;
} HAL_trivo_SpiDeviceParams;

typedef enum HAL_trivo_SpiDirection {
  HAL_TRIVO_SPI_INPUT_ONLY = 0,
  HAL_TRIVO_SPI_OUTPUT_ONLY = 1,
  HAL_TRIVO_SPI_BIDIRECTIONAL = 2,
} HAL_trivo_SpiDirection;

typedef struct HAL_trivo_SpiTransferParams {
  uint32_t bits_per_word;
  uint32_t pack;
  uint32_t unpack;
  uint32_t bit_shift;
  uint32_t input_words;
  uint32_t output_words;
  uint32_t direction; /* HAL_trivo_SpiDirection */
  uint32_t mode;      /* HAL_trivo_IoMode */
} HAL_trivo_SpiTransferParams;

/* Field primitives: (register AND mask) >> shift; and a write of
 * (old AND reg_mask AND NOT field_mask) OR ((value << shift) AND field_mask).
 * A shift of 32 or more yields 0. */
uint32_t HAL_TRIVO_ReadField(uint32_t base, uint32_t offset, uint32_t mask, uint32_t shift);
void HAL_TRIVO_WriteField(uint32_t base, uint32_t offset, uint32_t reg_mask, uint32_t mask, uint32_t shift,
                          uint32_t value);

void HAL_TRIVO_Reset(uint32_t base);
/* Stores a pointer to the version text when out is given, then resets. */
void HAL_TRIVO_GetHwInfo(uint32_t base, const char **version);
uint32_t HAL_TRIVO_IsStateValid(uint32_t base);
uint32_t HAL_TRIVO_GetState(uint32_t base); /* HAL_TRIVO_STATE_INVALID without STATE_VALID */
uint32_t HAL_TRIVO_SetState(uint32_t base, uint32_t state);
uint32_t HAL_TRIVO_SetStateDirect(uint32_t base, uint32_t state);
void HAL_TRIVO_SetMiniCore(uint32_t base, uint32_t mini_core);
void HAL_TRIVO_SetNoInput(uint32_t base, uint32_t input_used);
void HAL_TRIVO_SetNoOutput(uint32_t base, uint32_t output_used);
void HAL_TRIVO_ConfigureI2cCore(uint32_t base);
void HAL_TRIVO_SetIoModes(uint32_t base, uint32_t out_mode, uint32_t in_mode, uint32_t bit_shift, uint32_t pack,
                          uint32_t unpack);
uint32_t HAL_TRIVO_SetOutputCount(uint32_t base, uint32_t mode, uint32_t count, uint32_t no_end);
uint32_t HAL_TRIVO_SetInputCount(uint32_t base, uint32_t mode, uint32_t count, uint32_t no_end);
void HAL_TRIVO_SetOperationalMask(uint32_t base, uint32_t mask);
uint32_t HAL_TRIVO_GetErrorFlags(uint32_t base);
uint32_t HAL_TRIVO_ClearErrorFlags(uint32_t base, uint32_t flags);
uint32_t HAL_TRIVO_GetOperational(uint32_t base);
uint32_t HAL_TRIVO_ClearOperational(uint32_t base, uint32_t flags);
void HAL_TRIVO_SetSubsystemBit(uint32_t block_base, uint32_t mask, uint32_t n);
void HAL_TRIVO_GetFifoInfo(uint32_t base, HAL_trivo_FifoInfo *info);
uint32_t HAL_TRIVO_GetOutputCount(uint32_t base, uint32_t mode, uint32_t requested);
uint32_t HAL_TRIVO_GetInputCount(uint32_t base, uint32_t mode, uint32_t requested);
uint32_t HAL_TRIVO_GetInputFifoWordCount(uint32_t base);
void HAL_TRIVO_PushOutputWord(uint32_t base, uint32_t word);
uint32_t HAL_TRIVO_PopInputWord(uint32_t base, uint32_t *word);

uint32_t HAL_TRIVO_I2cSetClock(uint32_t base, uint32_t input_khz, uint32_t bus_khz, uint32_t filter1,
                               uint32_t filter2);
void HAL_TRIVO_I2cBusClear(uint32_t base);
void HAL_TRIVO_I2cClearStatus(uint32_t base, uint32_t error_bits);
uint32_t HAL_TRIVO_I2cIsBusActive(uint32_t base);
uint32_t HAL_TRIVO_I2cIsClockForcedLowOrIdle(uint32_t base);
uint32_t HAL_TRIVO_I2cGetClockState(uint32_t base);
uint32_t HAL_TRIVO_I2cGetRawStatus(uint32_t base);
uint32_t HAL_TRIVO_I2cGetComposedStatus(uint32_t base);

/* Spins for the given microseconds on the system counter (the kernel
 * charges the spin to the clock first): the drivers' polling step. */
void HAL_TRIVO_BusyWaitUs(uint32_t us);

uint32_t HAL_TRIVO_SpiSetDeviceParameters(uint32_t base, const HAL_trivo_SpiDeviceParams *p);
uint32_t HAL_TRIVO_SpiAddDeviceParameterCmds(uint32_t base, uint32_t phys_base, const HAL_trivo_SpiDeviceParams *p,
                                             HAL_trivo_CmdList *list);
uint32_t HAL_TRIVO_SpiSetTransferParameters(uint32_t base, const HAL_trivo_SpiTransferParams *p);
uint32_t HAL_TRIVO_SpiAddTransferParameterCmds(uint32_t phys_base, const HAL_trivo_SpiTransferParams *p,
                                               HAL_trivo_CmdList *list);
uint32_t HAL_TRIVO_AddMiniCoreCmd(uint32_t phys_base, uint32_t mini_core, HAL_trivo_CmdList *list);
uint32_t HAL_TRIVO_AddStateCmd(uint32_t phys_base, uint32_t state, HAL_trivo_CmdList *list);

#ifdef __cplusplus
}
#endif
#endif
