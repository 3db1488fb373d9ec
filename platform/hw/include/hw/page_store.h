/*
 * Page store model: a simulated flash part that holds an array of whole
 * pages, reached by function calls as a simple page controller. It stands
 * under the flash file system's page fixture, which tests and benchmarks
 * select; the image runs on the NAND model that the board opens.
 *
 * Two backings: RAM (path null), or a host file mapped into memory. Reads
 * and writes are copies into the mapping, so no host call blocks a kernel
 * thread; the host writes the file back on its own, and hw_page_store_close
 * flushes it. A page never
 * written reads as erased (all 0xFF bytes).
 *
 * One store per process. The RAM store keeps its contents across
 * hw_page_store_close only when `keep` was asked, so a test can "restart"
 * the firmware above it and read back what it wrote.
 */
#ifndef HW_PAGE_STORE_H
#define HW_PAGE_STORE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HW_PAGE_STORE_ERASED 0xFFu

/* Opens the store. With a path: an existing file of exactly page_size x
 * page_count bytes keeps its contents, any other is recreated erased. With
 * a null path: a RAM store, erased unless a kept RAM store of the same
 * geometry is still there. -> 0, or -1 (already open, bad geometry, host
 * failure). page_size must be a power of two from 512 to 65,536. */
int hw_page_store_open(const char *path, uint32_t page_size, uint32_t page_count);
/* Closes the store (a file is flushed and unmapped). keep = 1 keeps a RAM
 * store's contents for the next open; a file always keeps them. */
void hw_page_store_close(int keep);
int hw_page_store_is_open(void);

uint32_t hw_page_store_page_size(void);  /* 0 when closed */
uint32_t hw_page_store_page_count(void); /* 0 when closed */

/* Whole-page transfers. -> 0, or -1 (closed, page out of range, or the
 * write was dropped by a power cut). */
int hw_page_store_read(uint32_t page, void *buf);
int hw_page_store_write(uint32_t page, const void *buf);

/* Fault injection: after `writes` more page writes succeed, every further
 * write is dropped (returns -1, the page keeps its old contents) until the
 * store is closed. 0 disarms. */
void hw_page_store_cut_power_after(uint32_t writes);

/* Statistics since open, for tests. */
uint32_t hw_page_store_reads(void);
uint32_t hw_page_store_writes(void);

#ifdef __cplusplus
}
#endif
#endif
