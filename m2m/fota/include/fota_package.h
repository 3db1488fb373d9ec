/*
 * The update package's layout, checked before anything in it is used:
 * the header's covered region and entry table within the package area,
 * each entry's payload within the package and its partition within what
 * the module has, a raw application image's own digest, and the
 * signature behind the covered region. Pure functions over bytes the
 * caller has read (the check, ymra_fota_check.cpp, reads them from the
 * package area; the fuzz target from memory).
 *
 * Layout (little-endian): "UPD_PKG" at 36, the covered region's digest at
 * 190, its length L at 446 (the region is [446, 446 + L)), the entry count
 * N at 450, entry i at 480 + 256 i; payload offsets count from the
 * package's start. Behind the covered region, at 446 + L, the signature:
 * "PKG_SIG" and a NUL, then the ECDSA P-256 signature (r, then s, 32 bytes
 * each, big-endian) of the SHA-256 of bytes [0, 446 + L).
 */
#ifndef FOTA_PACKAGE_H
#define FOTA_PACKAGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FOTA_PACKAGE_HEADER_BYTES 480u
#define FOTA_PACKAGE_ENTRY_BYTES 256u
#define FOTA_PACKAGE_COVERED_AT 446u
/* The most entries a package holds (the tools write a handful). */
#define FOTA_PACKAGE_MAX_ENTRIES 64u
#define FOTA_PACKAGE_SIGNATURE_BYTES 64u
#define FOTA_PACKAGE_TRAILER_BYTES 72u /* the tag and the signature */

/* Agent types whose partition field is no partition: the calibration slot
 * (3), the file-system records (4) and the calibration erase (5). */
#define FOTA_PACKAGE_AGENT_RAW 0u
#define FOTA_PACKAGE_AGENT_CALIBRATION 3u
#define FOTA_PACKAGE_AGENT_FILESYSTEM 4u
#define FOTA_PACKAGE_AGENT_SPECIAL 5u
#define FOTA_PACKAGE_CALIBRATION_SLOTS 5u
#define FOTA_PACKAGE_CALIBRATION_SLOT 0x7800u
#define FOTA_PACKAGE_CALIBRATION_HEADER 0x414u

typedef struct fota_package_layout {
  uint32_t end;         /* 446 + L: the signed bytes, the signature's offset */
  uint16_t count;       /* N */
  uint32_t table_end;   /* 480 + 256 N */
} fota_package_layout;

/* What a layout fault is (0 none), for the console line. */
typedef enum fota_package_fault {
  FOTA_PACKAGE_FAULT_NONE = 0,
  FOTA_PACKAGE_FAULT_COVERED,       /* the covered region is shorter than the header or past the area */
  FOTA_PACKAGE_FAULT_COUNT,         /* more entries than the bound, or a table past the covered region */
  FOTA_PACKAGE_FAULT_PAYLOAD,       /* a payload outside the package or over the entry table */
  FOTA_PACKAGE_FAULT_PARTITION,     /* a partition the module does not have, or one no entry may write */
  FOTA_PACKAGE_FAULT_LENGTH,        /* a length over its partition, or a raw image not its payload */
  FOTA_PACKAGE_FAULT_DELTA,         /* a delta header the delta agent refuses */
} fota_package_fault;

/* The header's layout against the package area's size (the header's tag
 * is checked before). FOTA_PACKAGE_FAULT_NONE and *out, or the fault. */
fota_package_fault fota_package_header_layout(const uint8_t *header, uint64_t area_bytes, fota_package_layout *out);

/* The bytes of a partition: 1 and *bytes when the module has it, else 0. */
typedef int (*fota_package_partition_fn)(void *ctx, uint16_t id, uint32_t *bytes);

/* One entry against the layout: its payload within [table_end, end), and
 * for the agents that write a partition the partition known (its size
 * from `partition`) and not the record or the package area, the lengths
 * within it; a raw entry's payload is its destination's bytes. The
 * calibration entries' slot within the slots and the calibration
 * partition. */
fota_package_fault fota_package_entry_layout(const fota_package_layout *layout, const uint8_t *entry,
                                             fota_package_partition_fn partition, void *ctx);

/* The signature behind the covered region: 1 and the 64 bytes when the
 * trailer carries the tag, 0 when it is not signed. */
int fota_package_signature(const uint8_t *trailer, uint8_t signature[FOTA_PACKAGE_SIGNATURE_BYTES]);

/* An application image's header ("YAPP", format 1, body length, version
 * text, the body's SHA-256) against the payload's size: 1 and the body's
 * length and expected digest when it is whole, else 0. */
int fota_package_app_image(const uint8_t *head, uint32_t size, uint32_t *body, uint8_t digest[32]);
#define FOTA_PACKAGE_APP_HEADER_BYTES 64u

/* A delta entry's payload (agent type 2) begins with u32 working RAM, u32
 * sector size, u32 backup sectors. An image delta (sectors bit 31 clear)
 * needs at most YMRA_FOTA_DELTA_SECTORS_MAX backup sectors, its sector
 * the partition's erase block, and working RAM the engine can run in
 * within the FOTA pool's window; an object delta's header is its agent's
 * to judge. `payload` is the payload's size, `block` the partition's. */
#define FOTA_PACKAGE_AGENT_DELTA 2u
#define FOTA_PACKAGE_DELTA_HEADER_BYTES 12u
fota_package_fault fota_package_delta_header(const uint8_t *h, uint32_t payload, uint32_t block);

const char *fota_package_fault_text(fota_package_fault f);

#ifdef __cplusplus
}
#endif
#endif
