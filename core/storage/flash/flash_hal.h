// NAND controller layer (private to the NAND driver): register values,
// command sequences and DMA descriptors for one page, block or id
// operation, and the decoding of the controller's status words.
//
// Used only under the NAND driver's device mutex. Buffers are given as
// physical addresses of uncached memory (the driver's own data region).
#ifndef FLASH_HAL_H
#define FLASH_HAL_H

#include <cstdint>

// Statuses of every operation.
enum : int {
  FLASH_HAL_SUCCESS = 0,
  FLASH_HAL_FAIL = 1,
  FLASH_HAL_CTRL_ERROR = 2,
  FLASH_HAL_ERASED = 8,
  FLASH_HAL_NOT_READY = 9,
  FLASH_HAL_CW_SEQUENCE = 10,
  FLASH_HAL_UNCORRECTABLE = 0x10,
  FLASH_HAL_ERASED_FLIPS = 0x11,
  FLASH_HAL_DEVICE_ERROR = 0x12,
};

// Error flags of the last operation.
constexpr uint32_t kHalErrCmdMem = 0x2, kHalErrDescMem = 0x4, kHalErrWait = 0x8,
                   kHalErrSequence = 0x80, kHalErrFail = 0x200, kHalErrErased = 0x800,
                   kHalErrStepList = 0x1000, kHalErrNoWriteBuffer = 0x2000, kHalErrCtrl = 0x4000;

constexpr uint32_t kHalEccOff = 1, kHalEccMain = 2, kHalEccMainSpare = 3;
constexpr uint32_t kHalMaxCodewords = 8;

struct flash_hal_layout_part {
  uint32_t count;     // codewords of this shape
  uint32_t data;      // user data octets
  uint32_t raw;       // raw octets
  uint32_t spare;     // spare user octets
};
struct flash_hal_layout {
  uint32_t parts;
  flash_hal_layout_part part[2];
};

struct flash_hal_dev;

// The erased-page check the driver runs when a read ends uncorrectable:
// -> FLASH_HAL_FAIL, FLASH_HAL_ERASED or FLASH_HAL_ERASED_FLIPS.
using flash_hal_erased_check_fn = int (*)(flash_hal_dev *dev, uint32_t page);

int flash_hal_open(uint32_t iface, uint32_t chip_select, flash_hal_dev **out);
void flash_hal_close(flash_hal_dev *dev);

void flash_hal_set_page_size(flash_hal_dev *dev, uint32_t bytes);
void flash_hal_set_spare_size(flash_hal_dev *dev, uint32_t bytes);
void flash_hal_set_bus_width(flash_hal_dev *dev, uint32_t bits);
void flash_hal_set_ecc_mode(flash_hal_dev *dev, uint32_t mode);
void flash_hal_set_ecc_strength(flash_hal_dev *dev, uint32_t bits);
void flash_hal_set_address_cycles(flash_hal_dev *dev, uint32_t row, uint32_t col);
void flash_hal_set_wait(flash_hal_dev *dev, uint32_t wait);
void flash_hal_set_erased_check(flash_hal_dev *dev, flash_hal_erased_check_fn fn);

uint32_t flash_hal_ecc_mode(const flash_hal_dev *dev);
uint32_t flash_hal_ecc_strength(const flash_hal_dev *dev);
uint32_t flash_hal_codeword_raw(const flash_hal_dev *dev);
uint32_t flash_hal_error_flags(const flash_hal_dev *dev);

void flash_hal_spare_layout(const flash_hal_dev *dev, flash_hal_layout *out);
// Octets of controller memory for a transfer of `pages` pages.
uint32_t flash_hal_mem_need(const flash_hal_dev *dev, uint32_t pages);
// Command region (rings, command elements, status words) and data region
// (filler), both uncached: host pointer and physical address. -> 0 or 0xC
// when a region is too small.
int flash_hal_mem_init(flash_hal_dev *dev, uint8_t *cmd, uint32_t cmd_pa, uint32_t cmd_size, uint8_t *data,
                       uint32_t data_pa, uint32_t data_size);

// Page transfers. main_pa / spare_pa 0: that area is not transferred.
// With ECC (mode 3) main carries page-size octets and spare the spare user
// octets; without ECC main carries the first page-size raw octets and spare
// the rest of the raw page.
int flash_hal_read_page(flash_hal_dev *dev, uint32_t page, uint32_t main_pa, uint32_t spare_pa,
                        uint32_t spare_len);
int flash_hal_write_page(flash_hal_dev *dev, uint32_t page, uint32_t main_pa, uint32_t spare_pa,
                         uint32_t spare_len);
int flash_hal_erase_block(flash_hal_dev *dev, uint32_t first_page);
// Id bytes (4) at an id address, after a reset when `reset` is set.
int flash_hal_read_id(flash_hal_dev *dev, uint32_t address, int reset, uint32_t *id);
// A page of the device command `opcode` (0xEC parameter page) into dst_pa.
int flash_hal_read_param_page(flash_hal_dev *dev, uint32_t opcode, uint32_t dst_pa, uint32_t len);
// `len` octets at column `column` of a page, without ECC.
int flash_hal_read_bytes(flash_hal_dev *dev, uint32_t page, uint32_t column, uint32_t dst_pa, uint32_t len);

#endif
