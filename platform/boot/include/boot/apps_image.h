/*
 * The application image in "apps" as the boot loader takes it, and the
 * update state it consults while an update runs.
 *
 * Image: a 64-octet header, little-endian, then the body:
 *   0  "YAPP"
 *   4  u32 1 (format version)
 *   8  u32 body length
 *  12  20 octets version text, NUL-padded
 *  32  SHA-256 of the body
 * An image verifies when the magic and format version are there, the body
 * fits the partition and its digest matches.
 *
 * The factory image the board programs into a blank "apps" has the version
 * text "FACTORY-1.0" and a body of BOOT_FACTORY_BODY_BYTES octets from
 * xorshift32 (x ^= x << 13; x ^= x >> 17; x ^= x << 5) seeded with
 * BOOT_FACTORY_SEED, each state giving four octets, low octet first
 * (tools/fota/appsimg.py makes the same bytes).
 *
 * Update state: the record in "t_fota_stat" (one copy at the start of each
 * of its first two good blocks: u16 state, u16 its complement, ..., u32 at
 * 20 the offset of the image's backup copy in "scrub", u32 at 42 the copy's
 * sequence number, "higi" at 244). The valid copy with the higher sequence
 * number holds; none: idle. While the state is at most 0xF000 an update is
 * in progress, and the backup copy in "scrub" at that offset may stand in
 * for an "apps" that is half written.
 */
#ifndef BOOT_APPS_IMAGE_H
#define BOOT_APPS_IMAGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BOOT_APPS_HEADER_BYTES 64u
#define BOOT_APPS_VERSION_BYTES 20u
#define BOOT_FACTORY_VERSION "FACTORY-1.0"
#define BOOT_FACTORY_BODY_BYTES (2u * 1024u * 1024u - BOOT_APPS_HEADER_BYTES)
#define BOOT_FACTORY_SEED 0x59415050u
/* The boot loader's end of a run whose module has no bootable image. */
#define BOOT_NO_IMAGE_EXIT_CODE 77

/* Builds the factory image (header and body) into out, which holds at
 * least BOOT_APPS_HEADER_BYTES + BOOT_FACTORY_BODY_BYTES octets. */
void boot_factory_image(uint8_t *out);

/* Checks an image of a partition: `read(ctx, offset, out, len)` reads the
 * partition (0 on success), `size` is its octets. -> 1 and the version
 * text (NUL-terminated, out of BOOT_APPS_VERSION_BYTES + 1) when it
 * verifies, else 0. */
typedef int (*boot_read_fn)(void *ctx, uint64_t offset, void *out, uint32_t len);
int boot_apps_image_verify(boot_read_fn read, void *ctx, uint64_t size, char *version);

/* What the last boot found: "apps <version> from apps|backup", or "no
 * bootable image" (empty before the check); and the update state word it
 * read (-1: no valid record, which reads as idle). The control socket's
 * "status" shows that word only until the firmware reads or writes the
 * record itself (ymra_fota_state_seen). */
const char *boot_image_status(void);
int boot_update_state(void);

#ifdef __cplusplus
}
#endif
#endif
