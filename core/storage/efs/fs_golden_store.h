/*
 * Golden-copy store: the storage area behind the page manager's golden-copy
 * requests (storage query and store), kept on a flash partition of its own
 * (device index 1, FS_DEVICE_INDEX_GOLDEN), outside the file system's
 * partition, so that a golden copy outlives any damage to the file system.
 *
 * Each good block of the partition holds at most one copy: its first page
 * a header (magic "FSGStore", version, sequence number, image length,
 * CRC-32 of the image), the image in the pages after it. A store goes to
 * the block that does not hold the newest copy and programs the header
 * last, so a store cut short leaves that newest copy in force; the copy
 * with the highest sequence number whose image checks is the golden copy.
 *
 * Owner: the page manager, on the fs task under the file system's global
 * lock. The device is opened and the storage buffer (one block's image
 * area, 128-octet aligned, from the firmware heap) taken at the first
 * request and kept until power-off.
 */
#ifndef FS_GOLDEN_STORE_H
#define FS_GOLDEN_STORE_H

#include <cstdint>

// Storage query: the area a golden copy is built in, holding the golden
// copy now stored (0xFF where there is none). -> 0 with the buffer, its
// size and the image's offset in it, or -EFS_ENODEV without the partition
// (or the heap for its buffer).
int fs_golden_store_query(void **buffer, uint32_t *size, uint32_t *offset);

// Stores the image of `length` octets at `image`, which lies in the
// storage area. -> 0, -EFS_EINVAL for an image outside the area, or
// -EFS_EIO when no block of the partition takes it.
int fs_golden_store_write(const void *image, uint32_t length);

#endif
