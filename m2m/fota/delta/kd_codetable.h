// The engine's table of codes: one pair of 32-bit words per entry, the
// entries ordered by code length. Word 0 holds the symbol in bits 0-14,
// word 1 the code length in bits 0-14; bits 15-26 of the two words hold
// the code's two 12-bit fields (code >> 3 and code >> 15), each bit-reversed
// so that a reader taking bits from the least significant end meets the
// code's first bit first.
#pragma once

#include <cstdint>

// The low `width` bits of value in reverse order (bit 0 becomes bit
// width - 1); the other bits cleared. A width above 32 counts as 32.
uint32_t bit_reverse(uint32_t value, uint32_t width);

// Writes the reversed fields of code into bits 15-26 of the pair at
// *index (words table[2 * *index] and table[2 * *index + 1]), keeping the
// pair's other bits.
void delta_code_entry_store(uint32_t *table, uint32_t code, const uint32_t *index);

// Fills table (room for `count` pairs) with the symbols whose length is
// not 0, shortest code first and, among equal lengths, in symbol order;
// each entry's code stored with delta_code_entry_store. Returns the
// number of entries stored; 0 without a table, codes or lengths, or for
// more symbols (32,768) than word 0's 15 bits name.
uint32_t delta_code_table_build(uint32_t *table, const uint32_t *codes, const uint8_t *lengths, uint32_t count);
