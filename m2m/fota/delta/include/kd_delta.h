// The delta-update engine: rebuilds an image partition in place from the
// image it holds (the source) and a delta, so that a reset at any moment
// leaves enough in flash for the next run to finish the job.
//
// Who calls it: the update agent's delta agent, once per delta entry, in the
// main task during start-up (nothing else runs; the engine takes no lock).
// The caller fills a KD_DeviceData on its stack and calls KD_Update; the
// engine works only in the caller's RAM (pRAM, ui32RamSize) through its own
// two-ended arena and never calls a system heap. It reaches storage only
// through the port callbacks declared at the bottom of this header, which the
// caller's side links in (the update agent's ports over the update
// partitions; kd_ram_flash.h for tests, benchmarks and fuzzing).
//
// Results are 32-bit codes: KD_OK or one of the KD_ERR_* values below. The
// first failure of a run is also kept as the run's last error.
//
// The delta format, the resume rules and every point settled here that the
// format leaves open are in this folder's README.md; tools/fota/fotadelta.py
// writes deltas in the same format.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Partition types of KD_PartitionEntry.type. */
#define KD_PT_FOTA 0u     /* image partition */
#define KD_PT_FS_IMAGE 2u /* image partition holding a file-system image */
/* any other value: a file-system partition (updated file by file) */

typedef struct KD_PartitionEntry {
  const char *name;        /* matched against a partition-list component */
  uint32_t ui32StartAddress; /* image start inside the image partition */
  const char *pMountPath;  /* file-system partitions */
  const char *pSourcePath;
  const char *pTargetPath;
  uint32_t ui32Reserved;
  uint8_t type;            /* KD_PT_* */
} KD_PartitionEntry;

typedef struct KD_DeviceData {
  uint32_t ui32Operation; /* KD_OP_* */
  uint8_t *pRAM;          /* working RAM; required */
  uint32_t ui32RamSize;   /* at least KD_MIN_RAM unless the operation is KD_OP_INFO */
  uint32_t ui32NumBackupSectors;
  const uint32_t *pBackupSectors; /* backup sector offsets, block aligned */
  uint32_t ui32NumPartitions;
  const KD_PartitionEntry *pPartitions;
  const char *pTempPath;  /* the file-system update's temporary directory; the update agent gives null */
  uint8_t bSeparateTarget;
  uint32_t ui32Reserved[3];
  void *pbUserData;       /* first argument of every port callback */
} KD_DeviceData;

/* Operations. */
#define KD_OP_UPDATE 0u          /* verification ("Scout") then update pass */
#define KD_OP_VERIFY 1u          /* verification only */
#define KD_OP_DRY_RUN 2u         /* compute and check every sector, write nothing */
#define KD_OP_UPDATE_ONLY 3u     /* update pass without the verification pass */
#define KD_OP_REVERSE 4u         /* refused */
#define KD_OP_UPDATE_SAVE 5u     /* as 0 (section contexts are kept for every operation); progress: update only */
#define KD_OP_CHECK_TARGET 6u    /* does the partition already hold the target */
#define KD_OP_RESERVED 100u      /* refused by the image update */
#define KD_OP_VERIFY_SOURCE 101u /* verify the source only */
#define KD_OP_INFO 300u          /* list the components' header fields */

#define KD_MIN_RAM 0x10004u

/* Results. */
#define KD_OK 0x00000000u
#define KD_ERR_PORT 0x80000000u             /* a port failed; component not handled */
#define KD_ERR_PARAM 0x80000002u
#define KD_ERR_STREAM_HEADER 0x8000000Du    /* bad LZMA section header */
#define KD_ERR_VERIFY 0x8000000Eu           /* post-write check; sectors that match neither image */
#define KD_ERR_ENDIAN 0x80000010u
#define KD_ERR_NO_MEMORY 0x8000001Eu
#define KD_ERR_RAM_TEST 0x8000001Fu
#define KD_ERR_NO_READ_CALLBACK 0x80000023u
#define KD_ERR_NO_PORT 0x8000002Bu
#define KD_ERR_BACKUP_ALIGN 0x8000002Cu
#define KD_ERR_START_ALIGN 0x8000002Du
#define KD_ERR_OPERATION 0x8000012Du
#define KD_ERR_COMPRESSION 0x8000012Eu      /* unsupported compression type; fail-safe section with relocation */
#define KD_ERR_NOT_REVERSE 0x8000012Fu
#define KD_ERR_BACKUP_COUNT 0x80000130u
#define KD_ERR_BLOCK_SIZE 0x80000131u
#define KD_ERR_REVERSE 0x80000132u
#define KD_ERR_IFS_COMPRESSED 0x80000133u
#define KD_ERR_DRY_RUN_RAM 0x80000137u
#define KD_ERR_FRAGMENTS 0x8000013Au
#define KD_ERR_TOO_MANY_BUFFERS 0x8000013Bu
#define KD_ERR_DELTA 0x8000013Cu            /* size 0, signature failure, RAM below KD_MIN_RAM */
#define KD_ERR_NOT_SOURCE 0x8000013Eu       /* "Image is not A" */
#define KD_ERR_NOT_TARGET 0x8000013Fu       /* "Image is not B" */
#define KD_ERR_NO_MARKER 0x80000140u
#define KD_ERR_PROTOCOL 0x80000141u
#define KD_ERR_SCOUT 0x80000142u
#define KD_ERR_PARTITION 0x80000143u
#define KD_ERR_PARTITION_TYPE 0x800100F6u   /* PT_FSIMAGE component */
#define KD_ERR_BACKUP_SPACE 0x80010015u
#define KD_ERR_STREAM 0xFFFFFFFFu           /* a stream did not decode (-1) */

/* Entry points. */
uint32_t KD_Update(KD_DeviceData *dev);
uint32_t KD_UpdateWithRam(KD_DeviceData *dev, uint8_t *ram, uint32_t size, uint32_t *pRequired);
uint32_t KD_GetRequiredRam(uint32_t *pRequired, KD_DeviceData *dev);
uint32_t KD_GetBackupRequirements(KD_DeviceData *dev, uint32_t *pNumBuffers, uint32_t *pSectorSize);
uint32_t KD_GetSourceImageSize(KD_DeviceData *dev, uint32_t *pSize); /* 0, or 1 without a header */
uint32_t KD_GetTargetImageSize(KD_DeviceData *dev, uint32_t *pSize);
int32_t KD_GetRunTypeBit17(KD_DeviceData *dev, uint32_t *pBit);      /* 0, or -1 */
uint32_t KD_GetDeltaVersion(void *user, uint8_t *ram, uint32_t size);
uint32_t KD_GetDeltaScoutVersion(void *user, uint8_t *ram, uint32_t size);

/* One entry of KD_ReportSections. */
typedef struct KD_SectionInfo {
  uint32_t oldOffset, oldSize, newOffset, newSize, ramSize;
} KD_SectionInfo;
/* The section count, or an error code (values from 0x80000000 up). */
uint32_t KD_ReportSections(void *user, uint32_t maxSections, KD_SectionInfo *sections, uint8_t *ram,
                           uint32_t size);

/* Decompresses the stream at `offset` of the delta whole: with no RAM only
   *pSize is set; 0 on success, -1 when the produced size differs. */
int32_t KD_DecompressStream(void *user, uint32_t offset, uint32_t size, uint8_t *ram, uint32_t ramSize,
                            uint32_t *pSize, uint8_t **pData, uint32_t *pDataSize);

/* The one partition name of the delta's partition-list component, copied
   into buffer without a terminator (the bytes behind it are left as they
   were). 0x80000000 when the list does not name exactly one partition or
   the name is longer than bufferSize. */
uint32_t KD_GetFsPartitionName(KD_DeviceData *dev, uint8_t *buffer, uint32_t bufferSize);

/* Sets the temporary directory of the file-system update to `path` followed
   by "/a"; KD_ERR_PARAM (nothing changed) for a null path or one longer
   than 256 bytes. */
uint32_t KD_SetFsTempPath(const char *path);

uint32_t KD_GetUpiVersionString(char *buffer); /* "10.6.2.1"; buffer of at least 9 bytes */
uint32_t KD_GetUpiProtocolVersion(void);       /* 0x106101 */
uint32_t KD_GetUpiScoutVersion(void);          /* 0x104000 */

/* Byte-buffer utilities. */
typedef struct KD_Buffer {
  uint8_t *data;
  uint32_t capacity;
  uint32_t length;
} KD_Buffer;
uint32_t KD_BufferSet(KD_Buffer *buffer, const uint8_t *source, uint32_t length); /* 0, or 1 */
int32_t KD_BufferCompare(const uint8_t *a, uint32_t aLength, const uint8_t *b, uint32_t bLength);
int32_t KD_BufferFind(const uint8_t *haystack, uint32_t length, const uint8_t *needle, uint32_t needleLength);

/* ---- Port callbacks: defined by the side that links the engine. ----
   Each returns 0 for success and 0x80000000 for failure unless stated. */
uint32_t KD_GetDelta(void *user, uint8_t *buffer, uint64_t offset, uint32_t size);
uint32_t KD_ReadImage(void *user, uint8_t *buffer, uint32_t address, uint32_t size);
uint32_t KD_WriteBlock(void *user, uint32_t address, const uint8_t *buffer); /* one block, erased first */
uint32_t KD_ReadBackupBlock(void *user, uint8_t *buffer, uint32_t offset, uint32_t size);
uint32_t KD_WriteBackupBlock(void *user, uint32_t offset, const uint8_t *buffer);
uint32_t KD_GetBlockSize(void *user); /* 0 when unknown */
uint32_t KD_Progress(void *user, uint32_t percent);
uint32_t KD_Trace(void *user, const char *format, ...) __attribute__((format(printf, 2, 3)));
uint32_t KD_WatchDog(void);

#ifdef __cplusplus
}
#endif
