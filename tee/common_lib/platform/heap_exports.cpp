/*
 * The allocation functions TAs and the library call, over the TA's heap
 * (frame/heap.c), and four small memory routines. One rule of their own:
 * what vesk_malloc and vesk_realloc hand out beyond what the caller had
 * is cleared, so no TA reads another allocation's leftovers.
 */
#include "farrow_internal.h"

void *vesk_realloc(void *block, uint32_t size) {
  LibraryContext *c = farrow_ctx();
  const uint32_t old = block ? FarrowHeap_block_size(block) : 0;
  uint8_t *n = (uint8_t *)FarrowHeap_realloc(c->heap, c->heap_slots, block, size);
  if (n && old < size) vesk_memset(n + old, 0, size - old);
  return n;
}

void *vesk_malloc(uint32_t size) { return vesk_realloc(0, size); }

void vesk_free(void *block) {
  if (!block) return;
  LibraryContext *c = farrow_ctx();
  FarrowHeap_free(c->heap, c->heap_slots, block);
}

int vesk_query_heap_info(uint32_t info[6]) {
  LibraryContext *c = farrow_ctx();
  FarrowHeapStats st;
  if (!info || FarrowHeap_stats(c->heap, c->heap_slots, &st) != 1) return -1;
  info[0] = st.total;
  info[1] = st.used_bytes;
  info[2] = st.free_bytes;
  info[3] = st.header_bytes;
  info[4] = st.slack_bytes;
  info[5] = st.largest_free_run;
  return 0;
}

uint32_t memscpy(void *dst, uint32_t dst_size, const void *src, uint32_t len) {
  const uint32_t n = dst_size < len ? dst_size : len;
  memcpy(dst, src, n);
  return n;
}

uint32_t memsmove(void *dst, uint32_t dst_size, const void *src, uint32_t len) {
  const uint32_t n = dst_size < len ? dst_size : len;
  memmove(dst, src, n);
  return n;
}

void *vesk_memset(void *dst, int value, uint32_t len) {
  volatile uint8_t *p = (volatile uint8_t *)dst;
  for (uint32_t i = 0; i < len; i++) p[i] = (uint8_t)value;
  return dst;
}

int vesk_memcmp_ct(const void *a, const void *b, uint32_t len) {
  const volatile uint8_t *x = (const volatile uint8_t *)a, *y = (const volatile uint8_t *)b;
  uint8_t acc = 0;
  for (uint32_t i = 0; i < len; i++) acc |= (uint8_t)(x[i] ^ y[i]);
  acc = (uint8_t)((acc & 0xF) | (acc >> 4));
  acc = (uint8_t)((acc & 3) | (acc >> 2));
  acc = (uint8_t)((acc & 1) | (acc >> 1));
  return acc;
}

int timesafe_memcmp(const void *a, const void *b, uint32_t len) { return vesk_memcmp_ct(a, b, len); }
