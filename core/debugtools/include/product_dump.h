/*
 * Crash-dump table: the list of memory regions the boot loader saves after
 * a crash. The table exists only on a boot that found the dump cookie set
 * ("SYDB"); its top-level table's physical address is then published in the
 * cookie. Layouts: crash_dump.h (crash_dump_layout).
 *
 * Ownership: the table is allocated once from the default heap and never
 * freed; the top-level table and the product buffer are static. The dump
 * mutex guards the set-up; entries are added only from it.
 */
#ifndef PRODUCT_DUMP_H
#define PRODUCT_DUMP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PRODUCT_BUFFER_BYTES 0x300u /* 768 */

/* 1 when the table was set up, 0 otherwise (the cookie is then set for the
 * next boot). */
int dump_table_init(void);
/* Appends words 0, 9, 10 and 11 of entry: 1, or 0 with no table, a null
 * entry or a full table (32 entries). */
int dump_table_add(const uint32_t entry[12]);
/* Registers the regions of the product dump (the product buffer and the
 * crash record) in the table; desc is the top-level table. 1 on success. */
int product_dump_register(const uint8_t *desc, uint32_t count, uint32_t desc_pa);
/* Adds the product buffer's region to the table: 1 (a failure is fatal). */
int product_dump_add_buffer(void);
/* Start-up entry "product_buffer_init" (group 1): creates the dump mutex,
 * then sets the table up and publishes it under the mutex
 * (product_dump_init). */
void product_buffer_init(void);
void product_dump_mutex_init(void);
void product_dump_init(void);
/* Writes the top-level table's physical address into the dump cookie. */
void product_dump_publish(void);
void product_dump_lock(void);
void product_dump_unlock(void);

/* The product buffer: data of the maker's code that must reach the dump. */
uint8_t *product_buffer(void);
/* The second-level table (null when none) and the top-level table's
 * physical address (0 when not published), for tests. */
const uint8_t *dump_table(void);
uint32_t dump_top_level_pa(void);

#ifdef __cplusplus
}
#endif
#endif
