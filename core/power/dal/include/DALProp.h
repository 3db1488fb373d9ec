/*
 * Device configuration properties: a driver's board and chip settings
 * (register bases, port counts, address lists, board structures), found
 * through its device id or string device name and read by property name
 * or numeric id.
 *
 * The properties are a read-only blob per chip, laid out at build time by
 * tools/devcfg from the board's tables (image/devcfg). The image hands in
 * its property-info table once, before any driver reads it
 * (`DALSYS_SetPropertyInfoTable`); on first use the entry whose chip id
 * equals the upper half of the SOC hardware-version register (0x0194D000)
 * is selected, and a chip without an entry has no properties. A device
 * block may start with "DevCfgVersionInfo", whose elements {version << 16
 * | offset} select a block for the chip's version (the register's lower
 * half); a lookup searches that block, then the device block, then the
 * common block (device id 0), and fails with -1.
 *
 * Blob layout (little-endian words, offsets from the blob's start):
 * {total size, name section, string section, byte section, word section,
 * device count}, device entries {id, block offset}; a block is properties
 * {type << 24 | name offset (or bit 23 | number), value...} ended by
 * 0xFF00FF00. Stored types: 0x02 a word; 0x08 a length byte L then L + 1
 * bytes in the block; 0x11 a string-section offset; 0x12 an index into
 * the structure table; 0x14 a word-section offset of {C, C + 1 words};
 * 0x18 a byte-section offset of {L, L + 1 bytes}.
 *
 * Returned types: 0x02 a 32-bit value; 0x10 a string (length without the
 * terminator); 0x11 bytes; 0x12 words (length in words) or a structure
 * (its length as the table gives it). Everything is constant data and is
 * read without a lock; failures return -1 (and go to the framework's log,
 * which keeps nothing).
 */
#ifndef DALPROP_H
#define DALPROP_H

#include <stdint.h>

#include "DALSys.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DALPROP_ATTR_TYPE_UINT32 0x02u
#define DALPROP_ATTR_TYPE_STRING_PTR 0x10u
#define DALPROP_ATTR_TYPE_BYTE_SEQ 0x11u
#define DALPROP_ATTR_TYPE_UINT32_SEQ 0x12u

/* Stored types of the blob. */
#define DALPROP_STORED_UINT32 0x02u
#define DALPROP_STORED_INLINE_BYTES 0x08u
#define DALPROP_STORED_STRING 0x11u
#define DALPROP_STORED_STRUCT 0x12u
#define DALPROP_STORED_WORDS 0x14u
#define DALPROP_STORED_BYTES 0x18u
#define DALPROP_END_MARKER 0xFF00FF00u
#define DALPROP_BY_NUMBER 0x00800000u

#define DALPROP_HW_VERSION_PA 0x0194D000u

typedef struct DalPropStructPtr {
  uint32_t length;
  const void *pointer;
} DalPropStructPtr;

typedef struct DalPropInfo {
  const uint8_t *dir; /* the blob */
  const DalPropStructPtr *structs;
  uint32_t string_device_count;
  const DalStringDevice *string_devices; /* .props: the device's block offset */
} DalPropInfo;

typedef struct DalPropInfoEntry {
  uint32_t chip_id;
  const DalPropInfo *info; /* null ends the table */
  uint32_t reserved[2];
} DalPropInfoEntry;

typedef struct DALSYSPropertyVar {
  uint32_t type;
  uint32_t length;
  uintptr_t value; /* the value word, or a pointer to the data */
} DALSYSPropertyVar;

typedef struct DALSYSPropertyHandle {
  const DalPropInfo *info;
  uint32_t block; /* offset of the device's block in the blob */
} DALSYSPropertyHandle;

/* The image's table; selection happens again on the next lookup. */
void DALSYS_SetPropertyInfoTable(const DalPropInfoEntry *table);
/* 0: this chip's property info (null when it has none); else null. */
const DalPropInfo *DALSYS_GetChipPropInfo(uint32_t which);
/* 0, or -1 (handle cleared) when the device has no block. */
int32_t DALSYS_GetDALPropertyHandle(uint32_t device_id, DALSYSPropertyHandle *h);
int32_t DALSYS_GetDALPropertyHandleStr(const char *device_name, DALSYSPropertyHandle *h);
/* 0 or -1; with a name the lookup is by name, else by number. The type is
 * stored into the output first. */
int32_t DALSYS_GetPropertyValue(const DALSYSPropertyHandle *h, const char *name, uint32_t id,
                                DALSYSPropertyVar *out);
/* Stores the property's value word, or the default when the lookup fails:
 * 0, or the lookup's non-zero result (the default was stored). Nothing is
 * stored through a null place. */
int32_t dal_prop_get_u32_default(const DALSYSPropertyHandle *h, const char *name, uint32_t *out, uint32_t def);
/* Stores the property's value word: 1 found, 0 not (the place unchanged).
 * The first word is not read; it keeps the call shape of the bus drivers'
 * set-up, which pass their driver word there. */
int32_t dal_prop_get_u32(uint32_t unused, const DALSYSPropertyHandle *h, const char *name, uint32_t *out);

#ifdef __cplusplus
}
#endif
#endif
