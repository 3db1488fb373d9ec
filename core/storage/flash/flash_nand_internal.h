// NAND driver internals shared by its files and its tests: the device
// parameter record, identification helpers and the checks that work on
// plain buffers.
#ifndef FLASH_NAND_INTERNAL_H
#define FLASH_NAND_INTERNAL_H

#include <cstdint>

#include "flash.h"
#include "flash_hal.h"

struct flash_nand_bb_marker {
  uint32_t page;    // within the block
  uint32_t offset;  // octet column in the page
  uint32_t length;
};

struct flash_nand_params {
  uint32_t bus_width;
  uint8_t vendor_type;
  flash_nand_bb_marker markers[2];
  char name[21];
  uint8_t id[8];
  uint32_t id_count;
  uint32_t block_count;
  uint32_t pages_per_block;
  uint32_t page_size;
  uint32_t spare_size;
  uint32_t time;      // device time value for the wait setting
  uint32_t ecc_bits;  // bits to correct per codeword
};

// Id decoding of a maker-0x98 device; false when the id does not describe
// a part this driver can run (512-octet pages, no ECC need).
bool flash_nand_decode_toshiba_id(const uint8_t id[4], flash_nand_params *out);
// ONFI parameter page (8 copies of 256 octets): the first copy with a good
// CRC fills out. false without one.
bool flash_nand_onfi_parse(const uint8_t *page, uint32_t len, flash_nand_params *out);
uint16_t flash_onfi_crc16(const uint8_t *p, uint32_t len);
// The static part table entry matching the id bytes, or null.
const flash_nand_params *flash_nand_static_match(uint32_t iface, const uint8_t *id, uint32_t id_len);
// Unique-id copies in a buffer: the id length given back (0 when none).
uint32_t flash_nand_uuid_validate(const uint8_t *buf, uint32_t buf_len, uint8_t *out, uint32_t out_len);
// Range check of a partition's page range: 0 or FLASH_DEVICE_INVALID_PARAMETER.
int flash_nand_check_range(uint32_t total_pages, uint32_t log2_ppb, uint32_t start, uint32_t count);
// An erased codeword may show at most this many zero bits (flipped cells).
constexpr uint32_t kFlashNandErasedMaxZeroBits = 4;
// The zero bits among `n` raw octets.
uint32_t flash_nand_zero_bits(const uint8_t *raw, uint32_t n);
// Class of a raw page from its parity octets: FLASH_HAL_FAIL,
// FLASH_HAL_ERASED or FLASH_HAL_ERASED_FLIPS.
int flash_nand_classify_erased(const uint8_t *raw, uint32_t codewords, uint32_t cw_raw, uint32_t parity_octets);

#endif
