/*
 * The GlobalPlatform trusted storage of Farrow: persistent objects and
 * their enumerators (TEE_STORAGE_PRIVATE only), REE, system and TA
 * persistent time, and waits.
 *
 * Every persistent object is one file in the TA's own folder
 * "/persist/data/<folder>/" of the normal world, reached through the GP
 * file listener 0x7000. Object data and attributes are encrypted
 * (AES-256-CTR, a fresh IV per write); meta-data, the object index and the
 * version table "vTable" carry an HMAC-SHA256; both keys are derived per
 * TA by the trusted OS, so no other TA can read or forge them. Versions
 * chain every object file to the index and the index to "vTable", so an
 * older copy of one file put back is refused.
 *
 * What it does not protect against: without replay-protected memory, the
 * normal world can put back the TA's whole file set (index, "vTable" and
 * objects together, as copied at one moment) and the TA cannot tell; it
 * can also delete files, which makes objects unreadable or missing.
 */
#ifndef FARROW_GP_STORAGE_H
#define FARROW_GP_STORAGE_H

#include <stddef.h>
#include <stdint.h>

#include "farrow_gp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TEE_ERROR_CORRUPT_OBJECT_2 0xF0100002u
#define TEE_ERROR_STORAGE_NOT_AVAILABLE 0xF0100003u
#define TEE_ERROR_ACCESS_CONFLICT 0xFFFF0003u
#define TEE_ERROR_STORAGE_NO_SPACE 0xFFFF3041u
#define TEE_ERROR_TIME_NOT_SET 0xFFFF5000u
#define TEE_ERROR_TIME_NEEDS_RESET 0xFFFF5001u

#define TEE_STORAGE_PRIVATE 0x00000001u
#define TEE_OBJECT_ID_MAX_LEN 64u
#define TEE_DATA_MAX_POSITION 0xFFFFFFFFu

#define TEE_DATA_FLAG_ACCESS_READ 0x00000001u
#define TEE_DATA_FLAG_ACCESS_WRITE 0x00000002u
#define TEE_DATA_FLAG_ACCESS_WRITE_META 0x00000004u
#define TEE_DATA_FLAG_SHARE_READ 0x00000010u
#define TEE_DATA_FLAG_SHARE_WRITE 0x00000020u
#define TEE_DATA_FLAG_OVERWRITE 0x00000400u
#define TEE_HANDLE_FLAG_PERSISTENT 0x00010000u
#define TEE_HANDLE_FLAG_INITIALIZED 0x00020000u
#define TEE_TYPE_DATA 0xA00000BFu

typedef enum { TEE_DATA_SEEK_SET = 0, TEE_DATA_SEEK_CUR = 1, TEE_DATA_SEEK_END = 2 } TEE_Whence;

typedef struct GPObjectEnumerator *TEE_ObjectEnumHandle;

typedef struct TEE_Time {
  uint32_t seconds;
  uint32_t millis;
} TEE_Time;

/* ---- persistent objects ------------------------------------------------------------ */
FARROW_API TEE_Result TEE_OpenPersistentObject(uint32_t storageID, const void *objectID, uint32_t objectIDLen,
                                               uint32_t flags, TEE_ObjectHandle *object);
FARROW_API TEE_Result TEE_CreatePersistentObject(uint32_t storageID, const void *objectID, uint32_t objectIDLen,
                                                 uint32_t flags, TEE_ObjectHandle attributes, const void *initialData,
                                                 uint32_t initialDataLen, TEE_ObjectHandle *object);
FARROW_API TEE_Result TEE_CloseAndDeletePersistentObject1(TEE_ObjectHandle object);
FARROW_API void TEE_CloseAndDeletePersistentObject(TEE_ObjectHandle object);
FARROW_API TEE_Result TEE_RenamePersistentObject(TEE_ObjectHandle object, const void *newObjectID,
                                                 uint32_t newObjectIDLen);
FARROW_API TEE_Result TEE_ReadObjectData(TEE_ObjectHandle object, void *buffer, uint32_t size, uint32_t *count);
FARROW_API TEE_Result TEE_WriteObjectData(TEE_ObjectHandle object, const void *buffer, uint32_t size);
FARROW_API TEE_Result TEE_TruncateObjectData(TEE_ObjectHandle object, uint32_t size);
FARROW_API TEE_Result TEE_SeekObjectData(TEE_ObjectHandle object, int32_t offset, TEE_Whence whence);
FARROW_API TEE_Result TEE_AllocatePersistentObjectEnumerator(TEE_ObjectEnumHandle *objectEnumerator);
FARROW_API void TEE_FreePersistentObjectEnumerator(TEE_ObjectEnumHandle objectEnumerator);
FARROW_API void TEE_ResetPersistentObjectEnumerator(TEE_ObjectEnumHandle objectEnumerator);
FARROW_API TEE_Result TEE_StartPersistentObjectEnumerator(TEE_ObjectEnumHandle objectEnumerator, uint32_t storageID);
FARROW_API TEE_Result TEE_GetNextPersistentObject(TEE_ObjectEnumHandle objectEnumerator, TEE_ObjectInfo *objectInfo,
                                                  void *objectID, uint32_t *objectIDLen);
/* The persistent branches of the generic object calls (the transient
 * branches belong to the object model). */
FARROW_API TEE_Result TEE_GetObjectInfo1(TEE_ObjectHandle object, TEE_ObjectInfo *objectInfo);
FARROW_API void TEE_CloseObject(TEE_ObjectHandle object);

/* ---- time ------------------------------------------------------------------------------ */
FARROW_API void TEE_GetSystemTime(TEE_Time *time);
FARROW_API void TEE_GetREETime(TEE_Time *time);
FARROW_API TEE_Result TEE_GetTAPersistentTime(TEE_Time *time);
FARROW_API TEE_Result TEE_SetTAPersistentTime(const TEE_Time *time);
FARROW_API TEE_Result TEE_Wait(uint32_t timeout);

/* ---- protected files: the storage's encryption, integrity and file requests
 * with the TA's storage keys, without a persistent object ----------------------------- */
FARROW_API TEE_Result vesk_fts_encrypt(void *buffer, uint32_t length, void *iv, uint32_t iv_length);
FARROW_API TEE_Result vesk_fts_decrypt(void *buffer, uint32_t length, const void *iv, uint32_t iv_length);
FARROW_API TEE_Result vesk_fts_integrity_protect(const void *data, uint32_t length, void *hash, uint32_t hash_length,
                                                 void *mac, uint32_t mac_length);
FARROW_API TEE_Result vesk_fts_integrity_verify(const void *data, uint32_t length, const void *hash,
                                                uint32_t hash_length, const void *mac, uint32_t mac_length);
FARROW_API TEE_Result vesk_fts_read_file(const char *path, void *buffer, uint32_t size, uint32_t offset,
                                         uint32_t *count);
FARROW_API TEE_Result vesk_fts_write_file(const char *path, const void *buffer, uint32_t size, uint32_t offset,
                                          uint32_t *count);
FARROW_API TEE_Result vesk_fts_remove_file(const char *path);
FARROW_API TEE_Result vesk_fts_rename_file(const char *old_path, const char *new_path);

/* ---- secure files: persistent objects named by a path of at most 64
 * characters; POSIX-style flags (mode in bits 0-1, 0x40 create, 0x200
 * truncate, 0x400 append); handle 0 is none ------------------------------------------- */
typedef struct vesk_sfs_file_info {
  char name[65];
  uint32_t size;
} vesk_sfs_file_info;
FARROW_API uint32_t vesk_sfs_open(const char *path, int flags);
FARROW_API int vesk_sfs_close(uint32_t handle);
FARROW_API int vesk_sfs_read(uint32_t handle, void *buffer, int length);
FARROW_API int vesk_sfs_write(uint32_t handle, const void *buffer, int length);
FARROW_API int vesk_sfs_seek(uint32_t handle, int offset, int whence);
FARROW_API int vesk_sfs_getSize(uint32_t handle, uint32_t *size);
FARROW_API int vesk_sfs_rm(const char *path);
FARROW_API int vesk_sfs_error(void);
FARROW_API int vesk_sfs_get_file_list(vesk_sfs_file_info **list, uint32_t *count);
FARROW_API void vesk_sfs_clean_file_list(vesk_sfs_file_info *list);
FARROW_API int vesk_sfs_is_anti_rollback_enabled(uint8_t *enabled);

/* ---- byte and 16-bit strings -------------------------------------------------------------- */
FARROW_API size_t vesk_strlcpy(char *dst, const char *src, size_t size);
FARROW_API size_t vesk_strlcat(char *dst, const char *src, size_t size);
FARROW_API int vesk_strnicmp(const char *a, const char *b, size_t n);
FARROW_API size_t vesk_wstrlen(const uint16_t *s);
FARROW_API size_t vesk_wstrlcpy(uint16_t *dst, const uint16_t *src, size_t size);
FARROW_API size_t vesk_wstrlcat(uint16_t *dst, const uint16_t *src, size_t size);
FARROW_API uint16_t *vesk_strtowstr(const char *src, uint16_t *dst, size_t dst_bytes);
FARROW_API char *vesk_wstrtostr(const uint16_t *src, char *dst, size_t dst_bytes);
FARROW_API uint16_t *vesk_wstrchr(const uint16_t *s, uint16_t c);
FARROW_API int vesk_wstrcmp(const uint16_t *a, const uint16_t *b);

/* ---- storage partitions ------------------------------------------------------------- */
/* Device 3 is replay-protected memory (not served here: -1), device 11 is
 * served by the trusted OS, any other device by the normal world's
 * storage-partition listener 0x2001. Results: 0, -1 no slot or entry (or
 * device 3), -2 bad argument or response, -4 no such partition, -5 no
 * agreed protocol version, -6 out of memory, -19 partition id taken, or
 * the listener's or trusted OS's own status. */
typedef struct vesk_stor_handle {
  uint32_t id;
  uint32_t zero;
} vesk_stor_handle;
typedef struct vesk_stor_info {
  uint32_t device_id;
  uint8_t guid[16];
  uint32_t sector_size;
  uint32_t sectors;
  uint32_t free_sectors;
} vesk_stor_info;
FARROW_API int32_t vesk_stor_device_init(uint32_t device_id, const uint8_t *guid, vesk_stor_handle *device);
FARROW_API int32_t vesk_stor_open_partition(const vesk_stor_handle *device, uint32_t partition_id,
                                            vesk_stor_handle *client);
FARROW_API int32_t vesk_stor_device_get_info(const vesk_stor_handle *device, vesk_stor_info *info);
FARROW_API int32_t vesk_stor_client_get_info(const vesk_stor_handle *client, vesk_stor_info *info);
FARROW_API int32_t vesk_stor_add_partition(const vesk_stor_handle *device, uint32_t partition_id, uint32_t sectors);
FARROW_API int32_t vesk_stor_read_sectors(const vesk_stor_handle *client, uint32_t first, uint32_t count,
                                          void *buffer);
FARROW_API int32_t vesk_stor_write_sectors(const vesk_stor_handle *client, uint32_t first, uint32_t count,
                                           const void *buffer);
FARROW_API int32_t vesk_stor_remove_client(const vesk_stor_handle *client);
/* The write-protect configuration belongs to the replay-protected device's
 * back end, which this library does not have: -2 for a null handle, else -1. */
FARROW_API int32_t vesk_stor_read_wp_config(const vesk_stor_handle *device, void *config);
FARROW_API int32_t vesk_stor_write_wp_config(const vesk_stor_handle *device, const void *config);

#ifdef __cplusplus
}
#endif
#endif
