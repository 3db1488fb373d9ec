/*
 * What the trusted storage's layers give the layers above them (see
 * gp_storage.cpp for the design): one file per layer, bottom up,
 *
 *   gp_storage_files.cpp    file requests to listener 0x7000, names, paths
 *   gp_storage_protect.cpp  the two per-TA keys, AES-256-CTR, SHA-256, HMAC
 *   gp_storage_objects.cpp  an object's files: meta-data, attributes, data
 *   gp_storage_index.cpp    the TA's index and the version table "vTable"
 *   gp_storage.cpp          the open-object table, the handles, the GP
 *                           functions and the protected-file exports.
 *
 * Private to these files; the rest of the GP layer sees only
 * gp_storage_internal.h. The per-TA context below holds every layer's
 * cache; it is made by gpCommon_Init and freed by gpCommon_Deinit.
 */
#ifndef GP_STORAGE_LAYERS_H
#define GP_STORAGE_LAYERS_H

#include <stdlib.h>

#include "farrow_crypto.h"
#include "farrow_gp_storage.h"
#include "farrow_internal.h"
#include "gp_storage_internal.h"

namespace gp_storage {

inline constexpr uint32_t kFileListener = FARROW_LISTENER_GPFS;
inline constexpr uint32_t kMetaBytes = 4096, kDescriptors = 70, kDescBytes = 56, kDescAt = 165;
inline constexpr uint32_t kNameBytes = 21, kDirBytes = 48, kIdMax = 64, kOpenSlots = 52;
inline constexpr uint32_t kVersionSlots = 9, kVersionEntryBytes = 53, kTableBytes = 512, kVFileBytes = 593;
inline constexpr uint32_t kIndexHead = 88, kIndexEntryBytes = 25;
inline constexpr uint32_t kPathBytes = 128, kReqPath = 256;
inline constexpr uint32_t kReadHead = 12, kWriteHead = 272;
inline constexpr uint32_t kDefaultMaxFiles = 60;
inline constexpr uint32_t kAccessFlags = 0x37, kCreateFlags = 0x437;
inline constexpr const char *kPrefix = "/persist/data/";
inline constexpr const char *kVTable = "vTable";
inline constexpr uint32_t kStatusNotFound = 2;

/* Meta-data offsets. */
enum : uint32_t {
  kMVersion = 32, kMName = 36, kMId = 57, kMIdLen = 121, kMDataSize = 125, kMObjSize = 129, kMMaxSize = 133,
  kMType = 137, kMUsage = 141, kMReserved = 145, kMAttrCount = 149, kMAttrLen = 153, kMAttrCap = 157, kMSegs = 161,
};

struct OpenEntry {
  uint8_t used;
  uint8_t id[kIdMax];
  uint32_t id_len;
  uint32_t count;
  uint8_t write_meta, read, write, share_read, share_write;
};

}  // namespace gp_storage

struct GPStorageContext {
  uint8_t path_queried;
  uint8_t use_prefix;
  uint8_t cipher_key[32];
  uint8_t hmac_key[32];
  uint8_t keys_derived;
  uint8_t *meta;
  char meta_name[gp_storage::kNameBytes];
  uint32_t open_used;
  gp_storage::OpenEntry open[gp_storage::kOpenSlots];
  uint8_t *index;
  char index_name[gp_storage::kDirBytes];
  uint8_t table[gp_storage::kTableBytes];
  uint8_t vfile[gp_storage::kVFileBytes];
  uint8_t table_loaded;
  uint8_t rpmb_in_use;
  uint8_t rpmb_decided;
  uint32_t listener_size;
  TEE_ObjectHandle sfs[gp_storage::kOpenSlots]; /* the secure files' handles by number - 1 */
};

struct GPPersistentRecord {
  uint8_t id[gp_storage::kIdMax];
  uint32_t id_len;
  uint32_t access;
  char dir[gp_storage::kDirBytes];
  uint8_t dir_valid;
  char index_name[gp_storage::kDirBytes];
  char file[gp_storage::kNameBytes];
  uint32_t version;
  uint8_t backup;
  uint8_t prefixed;
  uint8_t not_persistent;
  uint8_t cipher_key[32];
  uint8_t hmac_key[32];
  uint8_t keys_copied;
};

#define FAIL(code)                           \
  do {                                       \
    const TEE_Result fail_r_ = (code);       \
    FARROW_LOG_RET(VESK_LOG_ERROR, fail_r_); \
    return fail_r_;                          \
  } while (0)

namespace gp_storage {

using Rec = GPPersistentRecord;
using Obj = GPObject;

inline GPStorageContext *sctx() { return static_cast<GPStorageContext *>(farrow_ctx()->storage_ctx); }

inline uint32_t max_files() {
  const TAProperties *p = farrow_ctx()->props;
  return p && p->max_storage_files ? p->max_storage_files : kDefaultMaxFiles;
}
inline uint32_t gpIndex_Get_Index_Size() { return kIndexHead + kIndexEntryBytes * max_files(); }

inline void wipe(void *p, size_t n) {
  volatile uint8_t *b = static_cast<volatile uint8_t *>(p);
  while (n--) *b++ = 0;
}

/* File requests, names and paths (gp_storage_files.cpp). A null record
 * sends the default request kind. */
TEE_Result gpFileIO_Read_File(const Rec *r, const char *path, void *buf, uint32_t size, uint32_t offset,
                              uint32_t *count);
TEE_Result gpFileIO_Write_File(const Rec *r, const char *path, const void *buf, uint32_t size, uint32_t offset,
                               uint32_t *count);
TEE_Result gpFileIO_Remove_File(const Rec *r, const char *path);
TEE_Result gpFileIO_Rename_File(const Rec *r, const char *from, const char *to);
TEE_Result gpCommon_Init_App_Info(Rec *r);
TEE_Result sha_digest(uint32_t alg, const void *data, uint32_t len, uint8_t *out);
TEE_Result gpCommon_Gen_Random_Filename(const uint8_t *id, uint32_t len, char out[kNameBytes]);
TEE_Result gpCommon_Get_File_Path(Rec *r, const char *name, char *out, uint32_t size, const char *suffix = "");

/* Protection (gp_storage_protect.cpp); a null record uses the context's keys. */
TEE_Result gpCrypto_Encrypt(Rec *r, uint8_t *buf, uint32_t len, uint8_t iv[16]);
TEE_Result gpCrypto_Decrypt(Rec *r, uint8_t *buf, uint32_t len, const uint8_t iv[16]);
TEE_Result gpCrypto_Integrity_Protect(Rec *r, const uint8_t *data, uint32_t len, uint8_t *hash, uint8_t *mac);
TEE_Result gpCrypto_Integrity_Verify(Rec *r, const uint8_t *data, uint32_t len, const uint8_t *hash,
                                     const uint8_t *mac);

/* Object files (gp_storage_objects.cpp). */
TEE_Result data_Read_And_Verify_Meta_Data(Rec *r, Obj *o);
TEE_Result backup_restore(Rec *r);
TEE_Result gpData_Create_Object(Rec *r, Obj *o);
TEE_Result gpData_Open_Object(Rec *r, Obj *o);
TEE_Result gpData_Read_Data(Rec *r, uint8_t *buf, uint32_t size, uint32_t *count, Obj *o);
TEE_Result gpData_Write_Data(Rec *r, const uint8_t *buf, uint32_t size, Obj *o);
TEE_Result gpData_Trunc_Data(Rec *r, uint32_t size, Obj *o);
TEE_Result gpData_Delete_Object(Rec *r);
TEE_Result backup_remove(Rec *r); /* "<file>.bak", when there is one */
TEE_Result gpData_Update_MetaData_FileName(Rec *r, const char *old_file, const uint8_t *id, uint32_t len);
void gpCommon_Free_Attributes(Obj *o);
TEE_Result gpData_Seek_Data(Rec *r, int32_t offset, TEE_Whence whence, Obj *o);
void data_Copy_Object_Id(void *id, uint32_t *len); /* from the cached meta-data */
TEE_Result gpData_Allocate_MetaData_Cache();
void gpData_Free_MetaData_Cache();

/* Index and version table (gp_storage_index.cpp). */
TEE_Result gpVersion_Get_Version(Rec *r, const char *name, uint32_t *v);
uint8_t *entry(uint32_t i);
uint32_t index_count();
void sort_index();
TEE_Result table_start_over(Rec *r);
TEE_Result index_load(Rec *r);
TEE_Result index_write(Rec *r);
TEE_Result gpIndex_Create_Entry(Rec *r);
TEE_Result gpIndex_Get_Entry(Rec *r, Obj *o);
TEE_Result gpIndex_Set_Entry(Rec *r);
TEE_Result gpIndex_Delete_Entry(Rec *r);
TEE_Result gpIndex_File_Exists(Rec *r, uint32_t flags);
TEE_Result gpIndex_Rename_Entry(Rec *r, const uint8_t *id, uint32_t len);
TEE_Result gpIndex_Allocate_Index_Cache();
void gpIndex_Free_Index_Cache();

}  // namespace gp_storage

#endif
