/*
 * The serial-engine cores of the peripheral block and the devices on their
 * buses.
 *
 * A core has an output FIFO and an input FIFO of 32-bit words, transfer
 * counters, a state machine (reset, run, pause) and a mini-core: an I2C
 * master (MINI_CORE 2) executing a tag stream, or an SPI master
 * (MINI_CORE 1) shifting words out and in. Registers follow the layout the
 * drivers' access layer uses (HW_SE_*); every register is 32 bits.
 *
 * Data leaves the output FIFO only in run state, at wire speed: the core
 * keeps a bus time cursor and a byte (an SPI word) completes one wire time
 * after the previous one, or after it was pushed when the bus was idle.
 * Work is done lazily on register accesses up to the current counter time,
 * so a driver that polls with the firmware's busy-wait sees the transfer
 * take its wire time (on virtual time the busy-wait moves the clock). The
 * core's line is raised when an access finds a service flag newly set.
 *
 * Word packing: with UNPACK_EN (output) and PACK_EN (input) a FIFO word
 * carries 4 words of up to 8 bits, 2 of up to 16 bits or one wider word,
 * the first in the low bits. Counts are in bus words (bytes for I2C).
 *
 * I2C wire time: 9 bit times per byte at the bus clock taken from
 * I2C_MASTER_CLK_CTL over the core's input clock: the clock controller's
 * "gcc_blsp1_qup<n>_i2c_apps_clk" or "_spi_apps_clk" as the core starts
 * running (HW_SE_INPUT_CLOCK_HZ for a core without one, or what a test
 * set): fast divider f gives input / (2 (f + 3)); a
 * non-zero high-speed divider d gives input / (3 (d + 1)) after the master
 * code. SPI: word bits (N + 1) per word at the input clock.
 *
 * I2C tags executed (the output stream, byte by byte): 0x81 START + address
 * byte (0x0F in the address position is the high-speed master code: no
 * device answers, it is not an error), 0x8A START + address byte for a
 * zero-length write, 0x82/0x83 write chunk (count, data; 0x83 ends with
 * STOP), 0x85/0x86/0x87 read chunk (count; 0x87 ends with STOP), 0x93
 * flush, 0x96 padding. A read chunk puts its tag, its count and the data
 * bytes into the input stream. An address no device answers sets
 * HW_SE_I2C_ERR_ADDR_NACK in I2C_MASTER_STATUS, issues STOP and takes no
 * more of the output stream until the core leaves run state.
 *
 * Devices: a register file (256 byte registers, one address byte, auto
 * increment with wrap), an EEPROM (8 KiB, two address bytes, big-endian,
 * auto increment with wrap) at any 7-bit address of any core; an SPI NOR
 * flash (HW_SE_FLASH_BYTES, JEDEC id HW_SE_FLASH_ID) on chip select 0 of
 * every core: 0x9F id, 0x03 read (3 address bytes), 0x06 write enable,
 * 0x04 write disable, 0x05 status (bit 0 busy, bit 1 write enabled), 0x02
 * page program (wraps in its 256-byte page, clears bits only), 0x20 sector
 * erase (4 KiB to 0xFF); program and erase need write enable and keep the
 * busy bit for HW_SE_FLASH_PROGRAM_US / HW_SE_FLASH_ERASE_US. SPI_CONFIG
 * bit 8 (loopback) echoes the output words into the input.
 *
 * The board's battery charger answers at HW_SE_CHARGER_ADDR on core
 * HW_SE_CHARGER_BUS from power-on as a register file (one address byte,
 * auto increment with wrap) over the charger's own registers (hw/charger.h,
 * with `charger` and `charger set <reg> <hex>`); peek and poke reach them
 * too.
 *
 * DMA (output and input modes 3): core n's output comes from transmit pipe
 * HW_SE_BAM_TX_PIPE(n) of the serial block's BAM and its input goes to
 * receive pipe HW_SE_BAM_RX_PIPE(n), bus words as 1, 2 or 4 bytes in memory
 * (low byte first). A command descriptor's 16-byte elements {address bits
 * 0-23 with command 0, value, mask} are masked register writes into the
 * core. In I2C DMA mode the flush tag 0x93 puts one byte into the input.
 * An SPI transfer's chip select is released after the words of the EOT
 * descriptor (unless kept asserted). The BAM completes a transmit data
 * descriptor when its words have gone out at wire speed (the cores'
 * deadlines below move them).
 *
 * Interrupt mode: a running core with a service interrupt unmasked in
 * TRIVO_OPERATIONAL_MASK moves on its own. The end of its next byte (SPI
 * word) is a deadline of the platform clock (hw_model_deadline_hook); when
 * it is due the core moves up to it and its line is raised for service and
 * error bits newly set, so a driver waiting for the interrupt sees the
 * transfer at wire speed (on virtual time the kernel jumps to the deadline).
 *
 * Logs (rings of HW_SE_LOG_ROWS, newest kept): I2C rows per START, chunk
 * and STOP; SPI rows per chip-select frame. Control: `i2c log`, `i2c add
 * <bus> <addr> regs|eeprom`, `spi log`.
 *
 * All calls may be made from any host thread. The model's one lock comes
 * before the clock controller's (a core reads its input clock as it starts
 * running) and no other; the line is raised after dropping it.
 */
#ifndef HW_SERIAL_ENGINE_H
#define HW_SERIAL_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Cores 1..18 in 2 KiB windows of the peripheral block. Lines 95-99 serve
 * cores 1-5; the later cores' lines follow from 250 (100-102 are the power
 * key's and the crash button's). */
#define HW_SE_CORES 18u
#define HW_SE_BASE(n) (0x078B5000u + 0x800u * ((n) - 1u))
#define HW_SE_IRQ(n) ((n) <= 5u ? 94u + (n) : 244u + (n))
#define HW_SE_WINDOW_BYTES 0x800u
#define HW_SE_INPUT_CLOCK_HZ 19200000u
/* The core's DMA pipes on the serial block's BAM (hw/bam.h, HW_BAM_BLSP_*):
 * the block has pipes for cores 1..HW_SE_DMA_CORES only; the others run
 * FIFO and block modes. */
#define HW_SE_DMA_CORES 7u
#define HW_SE_BAM_TX_PIPE(n) (2u * (n))
#define HW_SE_BAM_RX_PIPE(n) (2u * (n) + 1u)
#define HW_SE_HW_VERSION 0x20020000u

/* Registers. */
#define HW_SE_CONFIG 0x000u
#define HW_SE_STATE 0x004u
#define HW_SE_IO_MODES 0x008u
#define HW_SE_SW_RESET 0x00Cu
#define HW_SE_OPERATIONAL 0x018u
#define HW_SE_ERROR_FLAGS 0x01Cu
#define HW_SE_OPERATIONAL_MASK 0x028u
#define HW_SE_VERSION 0x030u
#define HW_SE_MX_OUTPUT_COUNT 0x100u
#define HW_SE_MX_OUTPUT_CNT_CURRENT 0x104u
#define HW_SE_OUTPUT_FIFO 0x110u
#define HW_SE_MX_WRITE_COUNT 0x150u
#define HW_SE_MX_WRITE_CNT_CURRENT 0x154u
#define HW_SE_MX_INPUT_COUNT 0x200u
#define HW_SE_MX_INPUT_CNT_CURRENT 0x204u
#define HW_SE_MX_READ_COUNT 0x208u
#define HW_SE_MX_READ_CNT_CURRENT 0x20Cu
#define HW_SE_INPUT_FIFO_WORD_CNT 0x214u
#define HW_SE_INPUT_FIFO 0x218u
#define HW_SE_SPI_CONFIG 0x300u
#define HW_SE_SPI_IO_CONTROL 0x304u
#define HW_SE_SPI_DEASSERT_WAIT 0x310u
#define HW_SE_I2C_CLK_CTL 0x400u
#define HW_SE_I2C_STATUS 0x404u
#define HW_SE_I2C_CONFIG 0x408u
#define HW_SE_I2C_BUS_CLEAR 0x40Cu

/* Fields the model acts on. */
#define HW_SE_STATE_VALID 0x4u
#define HW_SE_MINI_CORE_SPI 1u
#define HW_SE_MINI_CORE_I2C 2u
#define HW_SE_OP_OUT_NOT_EMPTY (1u << 4)
#define HW_SE_OP_IN_NOT_EMPTY (1u << 5)
#define HW_SE_OP_OUT_SERVICE (1u << 8)
#define HW_SE_OP_IN_SERVICE (1u << 9)
#define HW_SE_OP_MAX_OUT_DONE (1u << 10)
#define HW_SE_OP_MAX_IN_DONE (1u << 11)
#define HW_SE_OP_OUT_BLOCK_REQ (1u << 12)
#define HW_SE_OP_IN_BLOCK_REQ (1u << 13)
#define HW_SE_ERR_OUT_OVERRUN (1u << 2)  /* a push into a full output FIFO */
#define HW_SE_ERR_IN_UNDERRUN (1u << 5)  /* a pop from an empty input FIFO */
#define HW_SE_I2C_BUS_ACTIVE (1u << 8)
#define HW_SE_I2C_ERR_ADDR_NACK (1u << 2)
#define HW_SE_I2C_ERR_DATA_NACK (1u << 4)
#define HW_SE_I2C_ERR_BAD_TAG (1u << 7)
#define HW_SE_SPI_LOOPBACK (1u << 8)
#define HW_SE_FIFO_WORDS 32u  /* 8 blocks of 4 words, each direction */

#define HW_SE_FLASH_BYTES 0x100000u
#define HW_SE_FLASH_ID 0x5A4014u /* manufacturer 0x5A, type 0x40, capacity 2^0x14 */
#define HW_SE_FLASH_PROGRAM_US 400u
#define HW_SE_FLASH_ERASE_US 30000u
#define HW_SE_LOG_ROWS 256u

#define HW_SE_CHARGER_BUS 2u
#define HW_SE_CHARGER_ADDR 0x12u

/* HW_SE_CHARGER is the board's charger alone; hw_se_i2c_add refuses it. */
typedef enum hw_se_device_kind { HW_SE_REGS = 0, HW_SE_EEPROM = 1, HW_SE_CHARGER = 2 } hw_se_device_kind;

/* Adds the cores' windows and the flash on each core (once; hw_board_init). */
void hw_serial_engine_install(void);
/* Puts a device at a 7-bit address of core 1..18: 0, or -1 for a bad core or
 * address or one already taken. */
int hw_se_i2c_add(uint32_t core, uint32_t addr, hw_se_device_kind kind);
int hw_se_i2c_remove(uint32_t core, uint32_t addr);
/* A register-file or EEPROM device's bytes, for tests: 0, or -1 when no
 * device is there or the range runs past it. */
int hw_se_i2c_peek(uint32_t core, uint32_t addr, uint32_t offset, uint8_t *out, uint32_t len);
int hw_se_i2c_poke(uint32_t core, uint32_t addr, uint32_t offset, const uint8_t *in, uint32_t len);
/* The flash's bytes, for tests (-1 past its end). */
int hw_se_flash_peek(uint32_t core, uint32_t offset, uint8_t *out, uint32_t len);
/* Fixes a core's input clock, the clock controller no longer asked (tests). */
void hw_se_set_input_clock(uint32_t core, uint32_t hz);
/* The current wire rate of a core in bits per second (0 before a clock is set). */
uint64_t hw_se_wire_bits_per_second(uint32_t core);
/* The logs as JSON arrays of rows, oldest first. */
size_t hw_se_i2c_log_json(char *out, size_t size);
size_t hw_se_spi_log_json(char *out, size_t size);
void hw_se_logs_clear(void);
/* Adds `i2c log`, `i2c add <bus> <addr> regs|eeprom`, `spi log`, and the
 * charger's commands (hw_charger_register_control_commands). */
void hw_serial_engine_register_control_commands(void);

#ifdef __cplusplus
}
#endif
#endif
