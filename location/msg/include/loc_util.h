/*
 * Small routines the location engine shares: value-to-name lookups for
 * logs, a decimal parser, a whole-file reader and a string concatenation.
 * None dereferences a null argument.
 */
#ifndef LOC_UTIL_H
#define LOC_UTIL_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "zelt.h"

struct loc_name_val {
  const char *name;
  int32_t val;
};

/* The name of the first row with the value, else "UNKNOWN". */
const char *loc_get_name_from_val(const loc_name_val *table, size_t rows, int32_t val);
const char *loc_get_msg_q_status_name(int32_t result);
const char *loc_get_engine_status_name(int32_t status);

/* Skips white space, takes an optional "-" (white space may follow it),
 * then at most 9 decimal digits within the length; anything after the
 * digits is ignored. Malformed input, a null text and a 10th digit give 0. */
int32_t loc_util_string_to_int(const char *text, size_t length);

/* Reads the whole file into a new buffer the caller frees with delete[].
 * 0; -1 for a null argument, a missing file or a short read; -3 without
 * memory. Nothing stays allocated on failure. */
int32_t loc_util_read_file(const char *path, uint8_t **buffer, uint32_t *length);

void loc_util_string_concat(std::string *out, const char *first, const char *second);

/* A table of 32 optional non-negative values. */
#define LOC_SLOTS 32
struct loc_slots {
  int32_t value[LOC_SLOTS];
  uint8_t present[LOC_SLOTS];
};

/* Every entry empty. */
void loc_slots_init(loc_slots *table);
/* The smallest value present at index start or above, removed; when its
 * index is above start it is stored again at (its index - start). -1 when
 * there is none (the table unchanged). */
int32_t loc_slots_take_min(loc_slots *table, uint32_t start);
/* Stores the value at index 32 - n, for 0 < n < 32; other n are ignored. */
void loc_slots_put(loc_slots *table, int32_t value, uint32_t n);

/* Locks with the kernel layer's priority-inheritance lock; 0. */
int32_t loc_util_mutex_lock(zelt_mutex_t *mutex);

#endif
