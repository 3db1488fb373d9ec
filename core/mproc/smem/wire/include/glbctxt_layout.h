/*
 * The global context: shared-memory item 404, where the boot chain and the
 * processors keep small named records. Its records are a chain from the
 * item's start: {u32 size of the record in bytes (header included), a
 * 12-byte name field holding at most 11 characters and a NUL, payload};
 * the chain ends at a record of size 0 or after 4096 bytes. The first
 * record is always "dalspinlock" (32 bytes).
 *
 * The platform record the boot chain leaves under "DAL_PLATFORM_INFO"
 * (its name field holds the first 11 characters, as every look-up
 * compares at most 11): four words of platform information {platform
 * type, platform version, platform subtype, external-host flag}, a count
 * N, then N {key, value} word pairs. The external-host flag is nonzero
 * when an external application processor drives the module.
 * All fields are little-endian (smem_layout.h's accessors).
 */
#ifndef GLBCTXT_LAYOUT_H
#define GLBCTXT_LAYOUT_H

#include <stdint.h>
#include <string.h>

#include "smem_layout.h"

#define GLBCTXT_SMEM_ITEM 404u
#define GLBCTXT_SMEM_BYTES 8192u
#define GLBCTXT_CHAIN_BYTES 4096u
#define GLBCTXT_HDR_BYTES 16u
#define GLBCTXT_NAME_FIELD 12u
#define GLBCTXT_NAME_MAX 11u
#define GLBCTXT_SPINLOCK_NAME "dalspinlock"
#define GLBCTXT_SPINLOCK_BYTES 32u

#define GLBCTXT_PLATFORM_INFO_NAME "DAL_PLATFORM_INFO"
#define GLBCTXT_PLATFORM_INFO_WORDS 4u
#define GLBCTXT_PLATFORM_PAIRS_MAX 16u

/* Writes a record's header at p (size and name, payload zeroed). */
static inline void glbctxt_record_init(uint8_t *p, uint32_t size, const char *name) {
  memset(p, 0, size);
  smem_put32(p, size);
  size_t n = strlen(name);
  memcpy(p + 4, name, n < GLBCTXT_NAME_MAX ? n : GLBCTXT_NAME_MAX);
}

/* The payload of the record named `name` in the chain at area (at most
 * `bytes` long, capped at GLBCTXT_CHAIN_BYTES), with its length in *len;
 * null when there is none or the chain is broken. */
static inline const uint8_t *glbctxt_find(const uint8_t *area, uint32_t bytes, const char *name, uint32_t *len) {
  if (bytes > GLBCTXT_CHAIN_BYTES) bytes = GLBCTXT_CHAIN_BYTES;
  for (uint32_t at = 0; at + GLBCTXT_HDR_BYTES <= bytes;) {
    const uint32_t size = smem_le32(area + at);
    if (size == 0) return 0;
    if (size < GLBCTXT_HDR_BYTES || size > bytes - at) return 0;
    if (strncmp((const char *)area + at + 4, name, GLBCTXT_NAME_MAX) == 0) {
      if (len) *len = size - GLBCTXT_HDR_BYTES;
      return area + at + GLBCTXT_HDR_BYTES;
    }
    at += size;
  }
  return 0;
}

#endif
