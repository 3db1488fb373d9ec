/*
 * The integrity record of Farrow's image, shared by the library (which
 * checks it in FIPS mode) and tools/teesign (which fills it after linking).
 *
 * The record sits in the library's writable data, found in the ELF file by
 * its 16-byte marker. teesign writes the covered range (offsets from the
 * load address: the read-only segments from the ELF header on, which the
 * loader maps unchanged) and the HMAC-SHA-256 of those bytes under the
 * fixed key below. The key detects a changed image; it protects nothing
 * secret (the image itself is signed by teesign's signing key).
 */
#ifndef FARROW_INTEGRITY_H
#define FARROW_INTEGRITY_H

#include <stdint.h>

#define FARROW_INTEGRITY_MARKER "FarrowIntegrity1" /* 16 bytes, no terminator stored */
#define FARROW_INTEGRITY_MARKER_BYTES 16u
#define FARROW_INTEGRITY_VALUE_BYTES 32u

typedef struct FarrowIntegrityRecord {
  uint8_t marker[FARROW_INTEGRITY_MARKER_BYTES];
  uint32_t covered_start;  /* offset from the load address */
  uint32_t covered_end;
  uint32_t value_start;    /* offsets inside the record */
  uint32_t value_end;
  uint8_t value[FARROW_INTEGRITY_VALUE_BYTES];
} FarrowIntegrityRecord;

/* Byte offsets of the record's fields, for a writer working on the file. */
#define FARROW_INTEGRITY_OFF_COVERED_START 16u
#define FARROW_INTEGRITY_OFF_COVERED_END 20u
#define FARROW_INTEGRITY_OFF_VALUE_START 24u
#define FARROW_INTEGRITY_OFF_VALUE_END 28u
#define FARROW_INTEGRITY_OFF_VALUE 32u

static const uint8_t kFarrowIntegrityKey[32] = {
    0x46, 0x61, 0x72, 0x72, 0x6f, 0x77, 0x20, 0x69, 0x6d, 0x61, 0x67, 0x65, 0x20, 0x69, 0x6e, 0x74,
    0x65, 0x67, 0x72, 0x69, 0x74, 0x79, 0x20, 0x6b, 0x65, 0x79, 0x2c, 0x20, 0x76, 0x31, 0x00, 0x01};

#endif
