/*
 * The normal-world services trusted applications call back through their
 * listeners (veskcom.h's listener library), each on a thread of its own:
 *   10      file system ("fs_thread"): POSIX-style file calls on the flash
 *           file system, 8040-byte requests and responses;
 *   0x7000  GP persistent storage ("gpfs_thread"): whole-request reads and
 *           writes (with a ".bak" copy on request), removes and renames,
 *           12288-byte buffers;
 *   11      time ("time_thread"): UTC (0x302) and the calendar (0x303) from
 *           the time-of-day service; 0x304 and 0x306 answer 0;
 *   0x1100  wait ("wait_thread"): sleeps in the kernel until the counter
 *           has passed the asked milliseconds (at most TEE_WAIT_MAX_MS),
 *           never less, then answers {session, 0};
 *   0x2001  storage partitions ("stor_thread"): device information, sector
 *           reads and writes and the partition list over the device files
 *           "/persist/stor/dev<id>.img" (TEE_STOR_DEVICE_SECTORS sectors).
 *
 * Each service answers one request at a time; the trusted side's caller
 * waits until the response is sent. A bad request gets an error in its
 * response and never stops a service. The file and GP services share the
 * last error (command 0x21C).
 */
#ifndef TEE_LISTENERS_H
#define TEE_LISTENERS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TEE_LISTENER_FS 10u
#define TEE_LISTENER_TIME 11u
#define TEE_LISTENER_WAIT 0x1100u
#define TEE_LISTENER_GP 0x7000u
#define TEE_FS_BUFFER_BYTES 8040u
#define TEE_FS_SHARED_BYTES 8192u
#define TEE_GP_BUFFER_BYTES 12288u
#define TEE_SMALL_SHARED_BYTES 4096u
#define TEE_WAIT_MAX_MS 60000u
#define TEE_LISTENER_STOR 0x2001u
#define TEE_STOR_SECTOR_BYTES 512u
#define TEE_STOR_DEVICE_SECTORS 128u

/* Each registers its listener and starts its thread: 0 (also when the
 * listener is registered already), or -1. The close unregisters and joins. */
int fs_start(uint32_t listener_id);
int fs_close(void);
int gpfs_start(uint32_t listener_id);
int gpfs_close(void);
int time_listener_start(uint32_t listener_id);
int wait_listener_start(uint32_t listener_id);
int stor_listener_start(uint32_t listener_id);

/* The file service then the GP service (both closed again when either
 * fails), then the time, wait and storage-partition services (a failure of theirs is logged
 * and left). 0 or the first error. */
int listener_services_start(void);

#ifdef __cplusplus
}
#endif
#endif
