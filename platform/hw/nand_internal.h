// Private link between the NAND chip model and the NAND controller model.
// Both run under the one lock of nand_internal::lock(); the chip functions
// below expect it held.
#ifndef HW_NAND_INTERNAL_H
#define HW_NAND_INTERNAL_H

#include <cstdint>
#include <mutex>

#include "hw/nand.h"

namespace nand_internal {

// Little-endian words of the controller's registers and the chip's files.
inline uint32_t le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline void put32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

std::mutex &lock();
bool is_open();
const hw_nand_chip &chip();
uint32_t raw_size();  // page + spare octets

// Copies the cells of a page (page + spare octets).
void read_cells(uint32_t page, uint8_t *out);
// The cells of count pages from page on, one after the other: one read of
// the cell file for the run.
void read_cells_run(uint32_t page, uint32_t count, uint8_t *out);
// Bit positions (from the start of the page) of the flips remembered in
// [from, from + len) octets of a page; returns how many (at most max).
uint32_t flips_in(uint32_t page, uint32_t from, uint32_t len, uint32_t *bits, uint32_t max);
// Programs a page (cells &= data) or erases a block, through the fault
// injection. false: the device reports the operation failed.
bool program(uint32_t page, const uint8_t *data);
bool erase(uint32_t block);
// The same as production leaves the cells: no fault injection, no power-cut
// count, no statistics. false: the cell file refused them.
bool program_production(uint32_t page, const uint8_t *data);
bool erase_production(uint32_t block);
// The id octets the chip answers at an id address (0: the id bytes, 0x20:
// "ONFI" on an ONFI part, other addresses 0).
uint8_t id_byte(uint32_t address, uint32_t index);
// The octets of the parameter page (8 copies); out holds 2048 octets.
void param_page(uint8_t *out);

// Statistics of the controller.
void count_corrected(uint32_t bits);
void count_uncorrectable();
void count_dma_error();

// Runs the power-cut handler once when a cut happened; call without the lock.
void run_cut_handler_if_due();

// Controller model: registers the window once; resets its registers.
void ctrl_attach();
void ctrl_reset();

}  // namespace nand_internal

#endif
