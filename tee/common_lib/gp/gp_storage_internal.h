/*
 * What the trusted storage shares with the rest of the GP layer: the
 * object-handle record (persistent objects use its storage link), the
 * per-TA storage context's start and end, the persistent branches of
 * object information and closing, and the time state's start and end.
 */
#ifndef GP_STORAGE_INTERNAL_H
#define GP_STORAGE_INTERNAL_H

#include "farrow_gp_storage.h"
#include "farrow_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

struct GPPersistentRecord;

/* The object-handle record; starts with the magic "VOBJ". */
struct GPObject {
  uint32_t magic;
  uint32_t type;
  uint32_t object_size;
  uint32_t max_size;
  uint32_t usage;
  uint32_t data_size;
  uint32_t data_pos;
  uint32_t flags;
  TEE_Attribute *attrs;
  uint32_t attr_count;
  uint32_t attr_capacity;
  uint32_t reserved;
  struct GPPersistentRecord *link; /* null for transient objects */
  void *rsa;
};

FARROW_HIDDEN TEE_Result gpCommon_Init(void);
FARROW_HIDDEN TEE_Result gpCommon_Deinit(void);
FARROW_HIDDEN TEE_Result gpCommon_Get_Object_Info(TEE_ObjectHandle object, TEE_ObjectInfo *info);
FARROW_HIDDEN TEE_Result gpCommon_Close_Object(TEE_ObjectHandle object);

FARROW_HIDDEN void GPStor_release(void);

/* The secure files' numbers for object handles (0: none or no room), and
 * whether the version table lives in replay-protected memory. */
FARROW_HIDDEN uint32_t gpCommon_Sfs_Add(TEE_ObjectHandle object);
FARROW_HIDDEN TEE_ObjectHandle gpCommon_Sfs_Find(uint32_t handle);
FARROW_HIDDEN void gpCommon_Sfs_Drop(uint32_t handle);
FARROW_HIDDEN int gpCommon_Rpmb_In_Use(void);

FARROW_HIDDEN TEE_Result GPTime_init(void);
FARROW_HIDDEN void GPTime_shutdown(void);
FARROW_HIDDEN TEE_Result GPTime_legacyWait(uint32_t timeout, uint32_t cancellation_id);

#ifdef __cplusplus
}
#endif
#endif
