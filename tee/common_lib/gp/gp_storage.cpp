/*
 * GP trusted storage: persistent objects kept as files of the TA's folder
 * in the normal world, reached only through the GP file listener 0x7000.
 *
 * Layers, bottom up:
 *   file requests   whole-path read, write (with a ".bak" copy on request),
 *                   remove and rename, split to the listener's buffer;
 *   protection      two per-TA keys from vesk_kdf (the trusted OS binds the
 *                   calling TA into the derivation), AES-256-CTR with a
 *                   fresh IV per segment write, SHA-256 of each encrypted
 *                   segment, HMAC-SHA256 of meta-data, index and "vTable";
 *   object files    a 4096-byte meta-data block, the attribute segment and
 *                   the data segments (70 descriptors);
 *   index, vTable   the TA's object list with each object's version, and
 *                   the table holding the index's own version;
 *   handles         the open-object table and the GP functions.
 * Each layer has its own file; gp_storage_layers.h names them and what
 * each gives the layers above. This file holds the handles.
 *
 * Rollback: each object's meta-data must carry the version the index
 * names, the index the version "vTable" names; an older copy of any one
 * file put back is found and refused. "vTable" is accepted only whole
 * (593 bytes) with its HMAC: a 592-byte table is corrupt, and so is a
 * missing one while the TA's index exists (deleting it must not reset the
 * versions), unless its backup passes the checks. Limit: there is no replay-protected memory here (device 3 is
 * a stub), so a replay of the TA's whole file set (index, "vTable" and the
 * objects together, copied at one moment) is not detectable.
 *
 * Order of writes, for power cuts: data segments, meta-data, index, then
 * "vTable"; the index write is each operation's commit. A create writes
 * the whole object file, initial data included, before the index names it;
 * a rename copies the object to its new file name first and removes the
 * old files after the index names the copy; a delete removes the files
 * after the index has dropped them. The first write of each operation asks the normal world to
 * copy the file to "<name>.bak" first; a file that fails its checks gives
 * way to a backup that passes them, so a cut anywhere leaves the old or the
 * new content of an object, never a mix. Nothing that fails its checks is
 * removed: without a valid backup an object file, the index and "vTable"
 * answer TEE_ERROR_CORRUPT_OBJECT on every access, across restarts, and so
 * does an index or object file that is missing while "vTable" or the index
 * names it. The TA gives such a file up with a create with
 * TEE_DATA_FLAG_OVERWRITE: over a corrupt "vTable" it starts a new table and
 * a new index, over a corrupt index a new index, over a corrupt object it
 * puts the new object in its place.
 *
 * One TA instance runs one request at a time: no locks.
 */
#include "gp_storage_layers.h"

struct GPObjectEnumerator {
  uint32_t magic;
  uint8_t started;
  uint32_t one;
  uint32_t next;
  uint32_t count;
  GPPersistentRecord *rec;
};

using namespace gp_storage;

namespace {

/* ---- open-object table and handles ------------------------------------------------------------- */

OpenEntry *find_open(const Rec *r) {
  GPStorageContext *c = sctx();
  for (OpenEntry &e : c->open)
    if (e.used && e.id_len == r->id_len && memcmp(e.id, r->id, r->id_len) == 0) return &e;
  return nullptr;
}

TEE_Result table_open(const Rec *r, uint32_t f) {
  GPStorageContext *c = sctx();
  if (c->open_used >= kOpenSlots) FAIL(TEE_ERROR_OUT_OF_MEMORY);
  OpenEntry *e = find_open(r);
  const uint8_t wm = (f & TEE_DATA_FLAG_ACCESS_WRITE_META) != 0, rd = (f & TEE_DATA_FLAG_ACCESS_READ) != 0,
                wr = (f & TEE_DATA_FLAG_ACCESS_WRITE) != 0, sr = (f & TEE_DATA_FLAG_SHARE_READ) != 0,
                sw = (f & TEE_DATA_FLAG_SHARE_WRITE) != 0;
  if (e) {
    if (wm || e->write_meta || (rd && e->share_read != e->count) || (wr && e->share_write != e->count) ||
        (e->read && !sr) || (e->write && !sw))
      return TEE_ERROR_ACCESS_CONFLICT;
  } else {
    for (OpenEntry &x : c->open)
      if (!x.used) {
        e = &x;
        break;
      }
    if (!e) FAIL(TEE_ERROR_BAD_STATE);
    memset(e, 0, sizeof *e);
    e->used = 1;
    memcpy(e->id, r->id, r->id_len);
    e->id_len = r->id_len;
    c->open_used++;
  }
  e->count++;
  e->write_meta += wm;
  e->read += rd;
  e->write += wr;
  e->share_read += sr;
  e->share_write += sw;
  return TEE_SUCCESS;
}

TEE_Result gpHandler_Close_Handle(const Rec *r) {
  OpenEntry *e = find_open(r);
  if (!e) return TEE_ERROR_ITEM_NOT_FOUND;
  const uint32_t f = r->access;
  e->write_meta -= (f & TEE_DATA_FLAG_ACCESS_WRITE_META) != 0;
  e->read -= (f & TEE_DATA_FLAG_ACCESS_READ) != 0;
  e->write -= (f & TEE_DATA_FLAG_ACCESS_WRITE) != 0;
  e->share_read -= (f & TEE_DATA_FLAG_SHARE_READ) != 0;
  e->share_write -= (f & TEE_DATA_FLAG_SHARE_WRITE) != 0;
  if (--e->count == 0) {
    memset(e, 0, sizeof *e);
    sctx()->open_used--;
  }
  return TEE_SUCCESS;
}

TEE_Result gpHandler_Delete_Handle(Rec *r) {
  const TEE_Result d = gpIndex_Delete_Entry(r);
  if (d != 0) FARROW_LOG_RET(VESK_LOG_ERROR, d);
  const TEE_Result t = gpHandler_Close_Handle(r);
  if (t != 0) FARROW_LOG_RET(VESK_LOG_ERROR, t);
  return d;
}

TEE_Result gpHandler_Update_Handle(Rec *r) { return gpIndex_Set_Entry(r); }

// An existing object: its index entry, then its place in the open-object table.
TEE_Result gpHandler_Open_Handle(Rec *r, Obj *o) {
  const TEE_Result p = gpIndex_Get_Entry(r, o);
  return p == 0 ? table_open(r, o->flags) : p;
}

// A new object (or one that replaces a corrupt object under its id, whose
// index entry is rewritten): its place in the table, then the index entry
// that names its file; the table entry is given back when the index refuses.
TEE_Result gpHandler_Create_Handle(Rec *r, Obj *o, bool replace) {
  TEE_Result p = table_open(r, o->flags);
  if (p == 0) {
    p = replace ? gpIndex_Set_Entry(r) : gpIndex_Create_Entry(r);
    if (p != 0) (void)gpHandler_Close_Handle(r);
  }
  return p;
}

// The index and the files under the new id, then the table entry and the record.
TEE_Result gpHandler_Rename_Handle(Rec *r, const void *id, uint32_t len) {
  const TEE_Result p = gpIndex_Rename_Entry(r, static_cast<const uint8_t *>(id), len);
  if (p != 0) return p;
  OpenEntry *e = find_open(r);
  if (!e) return TEE_ERROR_ITEM_NOT_FOUND;
  memset(e->id, 0, kIdMax);
  memcpy(e->id, id, len);
  e->id_len = len;
  memset(r->id, 0, kIdMax);
  memcpy(r->id, id, len);
  r->id_len = len;
  return TEE_SUCCESS;
}

void gpCommon_Free_Object(Obj *o) {
  if (!o) return;
  if (o->link) {
    wipe(o->link->cipher_key, 32);
    wipe(o->link->hmac_key, 32);
    vesk_free(o->link);
  }
  gpCommon_Free_Attributes(o);
  wipe(o, sizeof *o);
  vesk_free(o);
}

Obj *gpCommon_Init_Handles(uint32_t id_len, const void *id, uint32_t flags) {
  Obj *o = static_cast<Obj *>(vesk_malloc(sizeof(Obj)));
  Rec *r = static_cast<Rec *>(vesk_malloc(sizeof(Rec)));
  if (!o || !r) {
    vesk_free(o);
    vesk_free(r);
    return nullptr;
  }
  o->magic = GP_MAGIC_OBJECT;
  o->link = r;
  o->flags = flags | TEE_HANDLE_FLAG_PERSISTENT | TEE_HANDLE_FLAG_INITIALIZED;
  o->max_size = 0x7FFFFFFF;
  if (id_len) memcpy(r->id, id, id_len);
  r->id_len = id_len;
  r->access = o->flags;
  const TAProperties *p = farrow_ctx()->props;
  r->not_persistent = p ? p->files_no_persist : 0;
  return o;
}

// A new object takes the attributes object's type, sizes and usage and a
// copy of its attributes, buffers and all; what was copied before a failed
// allocation is freed with the object.
TEE_Result gpCommon_Copy_Attributes(Obj *o, const Obj *attr) {
  o->type = attr->type;
  o->object_size = attr->object_size;
  o->usage = attr->usage;
  o->attr_capacity = attr->attr_capacity;
  if (!attr->attr_count) return TEE_SUCCESS;
  o->attrs = static_cast<TEE_Attribute *>(vesk_malloc(attr->attr_count * sizeof(TEE_Attribute)));
  if (!o->attrs) return TEE_ERROR_OUT_OF_MEMORY;
  for (uint32_t i = 0; i < attr->attr_count; i++) {
    o->attrs[i] = attr->attrs[i];
    o->attr_count = i + 1;
    if (attr->attrs[i].attributeID & 0x20000000u) continue;
    const uint32_t n = attr->attrs[i].content.ref.length;
    o->attrs[i].content.ref.buffer = vesk_malloc(n ? n : 1);
    if (!o->attrs[i].content.ref.buffer) {
      o->attrs[i].content.ref.length = 0;
      return TEE_ERROR_OUT_OF_MEMORY;
    }
    memcpy(o->attrs[i].content.ref.buffer, attr->attrs[i].content.ref.buffer, n);
  }
  return TEE_SUCCESS;
}

void check_handle(const void *h) {
  if (!h || gp_check_object_handle(h) != 0) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
}
Obj *persistent(TEE_ObjectHandle h) {
  check_handle(h);
  Obj *o = reinterpret_cast<Obj *>(h);
  if (!o->link || !(o->flags & TEE_HANDLE_FLAG_PERSISTENT)) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  return o;
}

// The storage context and its caches (about 6 KiB) are made on the first
// storage call, not at the TA's start: a TA that keeps no objects (the key
// master, in 28 KiB of heap) keeps that room for its own operations.
TEE_Result storage_ready() { return gpCommon_Init(); }

/* A segment that fails its hash: the backup made before the interrupted
 * operation, when it passes the checks, takes the file's place, and the
 * call is tried once more on it. */
bool recover(Obj *o) {
  return backup_restore(o->link) == TEE_SUCCESS && data_Read_And_Verify_Meta_Data(o->link, o) == TEE_SUCCESS;
}

/* TEE_ERROR_CORRUPT_OBJECT closes the handle; the object's files and its
 * index entry stay, so the object answers the same on every open until the
 * TA gives it up. */
TEE_Result corrupt_close(Obj *o, TEE_Result r) {
  if (r != TEE_ERROR_CORRUPT_OBJECT) return r;
  (void)gpHandler_Close_Handle(o->link);
  gpCommon_Free_Object(o);
  return r;
}

/* Whether the object the index names under the record's id answers
 * TEE_ERROR_CORRUPT_OBJECT: its meta-data, its attributes or any of its
 * data. An object that is open is not asked. */
bool object_corrupt(const Rec *base) {
  if (find_open(base)) return false;
  Obj *o = gpCommon_Init_Handles(base->id_len, base->id, TEE_DATA_FLAG_ACCESS_READ);
  uint8_t *buf = static_cast<uint8_t *>(vesk_malloc(kMetaBytes));
  TEE_Result p = o && buf ? TEE_SUCCESS : TEE_ERROR_OUT_OF_MEMORY;
  if (p == 0) {
    *o->link = *base;
    p = gpIndex_Get_Entry(o->link, o);
  }
  if (p == 0) p = gpData_Open_Object(o->link, o);
  for (uint32_t n = 1; p == 0 && n && o->data_pos < o->data_size;) {
    p = gpData_Read_Data(o->link, buf, kMetaBytes, &n, o);
    if (p == TEE_ERROR_CORRUPT_OBJECT && recover(o)) p = TEE_SUCCESS;
  }
  vesk_free(buf);
  gpCommon_Free_Object(o);
  return p == TEE_ERROR_CORRUPT_OBJECT;
}

// The enumerator's entry count, from the index as it stands now.
TEE_Result gpIndex_Get_Index_Info(Rec *r, GPObjectEnumerator *e) {
  const TEE_Result l = index_load(r);
  if (l != 0) return l;
  e->count = index_count();
  return TEE_SUCCESS;
}

// The next object of an enumeration: its id and, when asked, its information.
TEE_Result gpIndex_Get_Enum_Entry(Rec *base, TEE_ObjectInfo *objectInfo, void *objectID, uint32_t *objectIDLen,
                                  GPObjectEnumerator *e) {
  TEE_Result p = index_load(base);
  if (p != 0) return p;
  /* An entry whose object fails its checks is skipped and kept: the
   * object answers TEE_ERROR_CORRUPT_OBJECT when opened. */
  while (e->next < e->count && e->next < max_files()) {
    const uint32_t i = e->next++;
    if (!entry(i)[0]) continue;
    Rec r = *base;
    memset(r.file, 0, kNameBytes);
    memcpy(r.file, entry(i), 20);
    r.version = farrow_rd32(entry(i) + 21);
    Obj tmp{};
    tmp.magic = GP_MAGIC_OBJECT;
    p = data_Read_And_Verify_Meta_Data(&r, &tmp);
    wipe(&r.cipher_key, 64);
    if (p == 0) {
      if (objectInfo) {
        memset(objectInfo, 0, sizeof *objectInfo);
        objectInfo->objectType = tmp.type;
        objectInfo->objectSize = tmp.object_size;
        objectInfo->objectUsage = tmp.usage;
        objectInfo->dataSize = tmp.data_size;
      }
      data_Copy_Object_Id(objectID, objectIDLen);
      return TEE_SUCCESS;
    }
    if (p != TEE_ERROR_CORRUPT_OBJECT) return p;
  }
  return TEE_ERROR_ITEM_NOT_FOUND;
}

}  // namespace

/* ---- storage context --------------------------------------------------------------------------- */

TEE_Result gpCommon_Init(void) {
  LibraryContext *lc = farrow_ctx();
  if (!lc->storage_ctx) {
    lc->storage_ctx = vesk_malloc(sizeof(GPStorageContext));
    if (!lc->storage_ctx) FAIL(TEE_ERROR_OUT_OF_MEMORY);
    sctx()->rpmb_in_use = 1;  // until the version table's placement is decided
  }
  if (gpIndex_Allocate_Index_Cache() != 0 || gpData_Allocate_MetaData_Cache() != 0) FAIL(TEE_ERROR_OUT_OF_MEMORY);
  return TEE_SUCCESS;
}

TEE_Result gpCommon_Deinit(void) {
  LibraryContext *lc = farrow_ctx();
  GPStorageContext *c = sctx();
  if (!c) return TEE_SUCCESS;
  gpIndex_Free_Index_Cache();
  gpData_Free_MetaData_Cache();
  wipe(c, sizeof *c);
  vesk_free(c);
  lc->storage_ctx = nullptr;
  return TEE_SUCCESS;
}

/* ---- the GP functions --------------------------------------------------------------------------- */

TEE_Result TEE_OpenPersistentObject(uint32_t storageID, const void *objectID, uint32_t objectIDLen, uint32_t flags,
                                    TEE_ObjectHandle *object) {
  vesk_log(VESK_LOG_TRACE, "[%s] [%s] sID=0x%X, flags=0x%08X", "gp_storage", __func__, (unsigned)storageID,
           (unsigned)flags);
  if (storageID != TEE_STORAGE_PRIVATE) return TEE_ERROR_ITEM_NOT_FOUND;
  if (objectIDLen > kIdMax || (!objectID && objectIDLen) || !object || (flags & ~kAccessFlags))
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  *object = TEE_HANDLE_NULL;
  if (const TEE_Result ready = storage_ready()) FAIL(ready);
  Obj *o = gpCommon_Init_Handles(objectIDLen, objectID, flags);
  if (!o) FAIL(TEE_ERROR_OUT_OF_MEMORY);
  Rec *r = o->link;
  TEE_Result p = gpCommon_Init_App_Info(r);
  if (p == 0) p = gpHandler_Open_Handle(r, o);
  if (p != 0) {
    gpCommon_Free_Object(o);
    return p;
  }
  p = gpData_Open_Object(r, o);
  if (p != 0) {
    (void)gpHandler_Close_Handle(r);
    gpCommon_Free_Object(o);
    return p;
  }
  *object = o;
  return TEE_SUCCESS;
}

TEE_Result TEE_CreatePersistentObject(uint32_t storageID, const void *objectID, uint32_t objectIDLen, uint32_t flags,
                                      TEE_ObjectHandle attributes, const void *initialData, uint32_t initialDataLen,
                                      TEE_ObjectHandle *object) {
  if (storageID != TEE_STORAGE_PRIVATE) return TEE_ERROR_ITEM_NOT_FOUND;
  if (objectIDLen > kIdMax || (!objectID && objectIDLen) || !object || (flags & ~kCreateFlags) ||
      initialDataLen >= 0x80000000u || (!initialData && initialDataLen) ||
      (initialDataLen && gp_check_readable_buffer(initialData, initialDataLen) != 0))
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  const Obj *attr = nullptr;
  if (attributes) {
    check_handle(attributes);
    attr = reinterpret_cast<const Obj *>(attributes);
    if (attr->flags == 0) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  *object = TEE_HANDLE_NULL;
  if (const TEE_Result ready = storage_ready()) FAIL(ready);
  Obj *o = gpCommon_Init_Handles(objectIDLen, objectID, flags & kAccessFlags);
  if (!o) FAIL(TEE_ERROR_OUT_OF_MEMORY);
  Rec *r = o->link;
  o->type = TEE_TYPE_DATA;
  if (attr && gpCommon_Copy_Attributes(o, attr) != 0) {
    gpCommon_Free_Object(o);
    FAIL(TEE_ERROR_OUT_OF_MEMORY);
  }
  TEE_Result p = gpCommon_Init_App_Info(r);
  /* With TEE_DATA_FLAG_OVERWRITE a version table that stays corrupt is
   * given up for a new one, and with it the old index. */
  if (p == 0 && (flags & TEE_DATA_FLAG_OVERWRITE)) p = table_start_over(r);
  if (p == 0) p = gpIndex_File_Exists(r, flags);
  /* With TEE_DATA_FLAG_OVERWRITE the new object takes the place of a
   * corrupt one under its id; a sound or open object stays in the way. */
  const bool replace = p == TEE_ERROR_ACCESS_CONFLICT && (flags & TEE_DATA_FLAG_OVERWRITE) && object_corrupt(r);
  if (replace) p = TEE_SUCCESS;
  if (p == 0) p = replace ? gpIndex_Get_Entry(r, o) : gpCommon_Gen_Random_Filename(r->id, r->id_len, r->file);
  const uint32_t replaced = r->version;
  /* A new object starts at the highest version ever stored; one that
   * replaces a corrupt object is never at the version the index names for
   * that one, so until the index write names it the object stays corrupt. */
  if (p == 0) p = gpVersion_Get_Version(r, nullptr, &r->version);
  if (p == 0 && replace && r->version <= replaced) r->version = replaced + 1;
  /* The corrupt object's backup failed its checks: it is no backup of the new one. */
  if (p == 0 && replace) p = backup_remove(r);
  if (p != 0) {
    gpCommon_Free_Object(o);
    return p;
  }
  /* The object file is whole, initial data and all, before the index write
   * that names it: a cut leaves no object (or the corrupt one) or the whole
   * new one. */
  p = gpData_Create_Object(r, o);
  if (p == 0 && initialDataLen) p = gpData_Write_Data(r, static_cast<const uint8_t *>(initialData), initialDataLen, o);
  if (p == 0) p = gpHandler_Create_Handle(r, o, replace);
  if (p != 0) {
    /* A new object's file is named by nothing yet; a replaced one's is
     * named by the index and left for its checks. */
    if (!replace) (void)gpData_Delete_Object(r);
    gpCommon_Free_Object(o);
    return p;
  }
  o->data_pos = 0;
  *object = o;
  return TEE_SUCCESS;
}

TEE_Result TEE_CloseAndDeletePersistentObject1(TEE_ObjectHandle object) {
  if (!object) return TEE_SUCCESS;
  Obj *o = persistent(object);
  if (!(o->flags & TEE_DATA_FLAG_ACCESS_WRITE_META)) TEE_Panic(TEE_ERROR_ACCESS_DENIED);
  (void)gpHandler_Delete_Handle(o->link);
  const TEE_Result r = gpData_Delete_Object(o->link);
  gpCommon_Free_Object(o);
  return r;
}

void TEE_CloseAndDeletePersistentObject(TEE_ObjectHandle object) { (void)TEE_CloseAndDeletePersistentObject1(object); }

TEE_Result TEE_RenamePersistentObject(TEE_ObjectHandle object, const void *newObjectID, uint32_t newObjectIDLen) {
  if (!object || newObjectIDLen > kIdMax || (!newObjectID && newObjectIDLen)) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  Obj *o = persistent(object);
  if (!(o->flags & TEE_DATA_FLAG_ACCESS_WRITE_META)) TEE_Panic(TEE_ERROR_ACCESS_DENIED);
  Rec *r = o->link;
  return corrupt_close(o, gpHandler_Rename_Handle(r, newObjectID, newObjectIDLen));
}

TEE_Result TEE_ReadObjectData(TEE_ObjectHandle object, void *buffer, uint32_t size, uint32_t *count) {
  if (!object || size >= 0x80000000u || !count) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  Obj *o = persistent(object);
  if (!buffer && size) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  if (!(o->flags & TEE_DATA_FLAG_ACCESS_READ)) TEE_Panic(TEE_ERROR_ACCESS_DENIED);
  *count = 0;
  if (size == 0) return TEE_SUCCESS;
  const uint32_t at = o->data_pos;
  TEE_Result p = gpData_Read_Data(o->link, static_cast<uint8_t *>(buffer), size, count, o);
  if (p == TEE_ERROR_CORRUPT_OBJECT && recover(o)) {
    o->data_pos = at;
    p = gpData_Read_Data(o->link, static_cast<uint8_t *>(buffer), size, count, o);
  }
  return corrupt_close(o, p);
}

TEE_Result TEE_WriteObjectData(TEE_ObjectHandle object, const void *buffer, uint32_t size) {
  if (!object || size >= 0x80000000u) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  Obj *o = persistent(object);
  if (!buffer && size) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  if (!(o->flags & TEE_DATA_FLAG_ACCESS_WRITE)) TEE_Panic(TEE_ERROR_ACCESS_DENIED);
  if ((uint64_t)o->data_pos + size > TEE_DATA_MAX_POSITION) return TEE_ERROR_OVERFLOW;
  if (size == 0) return TEE_SUCCESS;
  const uint32_t at = o->data_pos;
  TEE_Result p = gpData_Write_Data(o->link, static_cast<const uint8_t *>(buffer), size, o);
  if (p == TEE_ERROR_CORRUPT_OBJECT && recover(o)) {
    o->data_pos = at;
    p = gpData_Write_Data(o->link, static_cast<const uint8_t *>(buffer), size, o);
  }
  if (p != 0) return corrupt_close(o, p);
  return corrupt_close(o, gpHandler_Update_Handle(o->link));
}

TEE_Result TEE_TruncateObjectData(TEE_ObjectHandle object, uint32_t size) {
  if (!object) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  Obj *o = persistent(object);
  if (!(o->flags & TEE_DATA_FLAG_ACCESS_WRITE)) TEE_Panic(TEE_ERROR_ACCESS_DENIED);
  if (size >= 0x80000000u) return TEE_ERROR_BAD_PARAMETERS;
  TEE_Result p = gpData_Trunc_Data(o->link, size, o);
  if (p == TEE_ERROR_CORRUPT_OBJECT && recover(o)) p = gpData_Trunc_Data(o->link, size, o);
  if (p != 0) return corrupt_close(o, p);
  return corrupt_close(o, gpHandler_Update_Handle(o->link));
}

TEE_Result TEE_SeekObjectData(TEE_ObjectHandle object, int32_t offset, TEE_Whence whence) {
  if (!object) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  Obj *o = persistent(object);
  return gpData_Seek_Data(o->link, offset, whence, o);
}

TEE_Result TEE_AllocatePersistentObjectEnumerator(TEE_ObjectEnumHandle *objectEnumerator) {
  if (!objectEnumerator) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  *objectEnumerator = nullptr;
  auto *e = static_cast<GPObjectEnumerator *>(vesk_malloc(sizeof(GPObjectEnumerator)));
  if (!e) FAIL(TEE_ERROR_OUT_OF_MEMORY);
  e->rec = static_cast<Rec *>(vesk_malloc(sizeof(Rec)));
  if (!e->rec) {
    vesk_free(e);
    FAIL(TEE_ERROR_OUT_OF_MEMORY);
  }
  e->magic = GP_MAGIC_OBJECT;
  const TAProperties *p = farrow_ctx()->props;
  e->rec->not_persistent = p ? p->files_no_persist : 0;
  const TEE_Result r = gpCommon_Init_App_Info(e->rec);
  if (r != 0) {
    vesk_free(e->rec);
    vesk_free(e);
    return r;
  }
  *objectEnumerator = e;
  return TEE_SUCCESS;
}

void TEE_FreePersistentObjectEnumerator(TEE_ObjectEnumHandle objectEnumerator) {
  if (!objectEnumerator) return;
  check_handle(objectEnumerator);
  wipe(objectEnumerator->rec, sizeof(Rec));
  vesk_free(objectEnumerator->rec);
  objectEnumerator->magic = 0;
  vesk_free(objectEnumerator);
}

void TEE_ResetPersistentObjectEnumerator(TEE_ObjectEnumHandle objectEnumerator) {
  if (!objectEnumerator) return;
  check_handle(objectEnumerator);
  objectEnumerator->started = 0;
  objectEnumerator->next = 0;
  objectEnumerator->count = 0;
}

TEE_Result TEE_StartPersistentObjectEnumerator(TEE_ObjectEnumHandle objectEnumerator, uint32_t storageID) {
  if (storageID != TEE_STORAGE_PRIVATE) return TEE_ERROR_ITEM_NOT_FOUND;
  check_handle(objectEnumerator);
  if (const TEE_Result ready = storage_ready()) FAIL(ready);
  const TEE_Result l = gpIndex_Get_Index_Info(objectEnumerator->rec, objectEnumerator);
  if (l != 0) return l;
  if (objectEnumerator->count == 0) return TEE_ERROR_ITEM_NOT_FOUND;
  objectEnumerator->started = 1;
  objectEnumerator->one = 1;
  objectEnumerator->next = 0;
  return TEE_SUCCESS;
}

TEE_Result TEE_GetNextPersistentObject(TEE_ObjectEnumHandle objectEnumerator, TEE_ObjectInfo *objectInfo,
                                       void *objectID, uint32_t *objectIDLen) {
  if (!objectEnumerator || !objectID || !objectIDLen) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  check_handle(objectEnumerator);
  GPObjectEnumerator *e = objectEnumerator;
  if (!e->started) return TEE_ERROR_ITEM_NOT_FOUND;
  return gpIndex_Get_Enum_Entry(e->rec, objectInfo, objectID, objectIDLen, e);
}

TEE_Result gpCommon_Get_Object_Info(TEE_ObjectHandle object, TEE_ObjectInfo *info) {
  if (!object || !info) return TEE_ERROR_BAD_PARAMETERS;
  const Obj *o = reinterpret_cast<const Obj *>(object);
  info->objectType = o->type;
  info->objectSize = o->object_size;
  info->maxObjectSize = o->object_size;
  info->objectUsage = o->usage;
  info->dataSize = o->data_size;
  info->dataPosition = o->data_pos;
  info->handleFlags = o->flags;
  return TEE_SUCCESS;
}

TEE_Result gpCommon_Close_Object(TEE_ObjectHandle object) {
  Obj *o = reinterpret_cast<Obj *>(object);
  if (!o || !o->link) return TEE_ERROR_BAD_PARAMETERS;
  const TEE_Result t = gpHandler_Close_Handle(o->link);
  if (t != 0) FARROW_LOG_RET(VESK_LOG_ERROR, t);
  gpCommon_Free_Object(o);
  return t;
}

/* ---- protected files: the storage's own protection and file requests, with
 * the context's keys and the default request kind ------------------------------------------ */

TEE_Result vesk_fts_encrypt(void *buffer, uint32_t length, void *iv, uint32_t iv_length) {
  if (const TEE_Result ready = storage_ready()) FAIL(ready);
  if (!iv || iv_length != 16) FAIL(TEE_ERROR_BAD_PARAMETERS);
  return gpCrypto_Encrypt(nullptr, static_cast<uint8_t *>(buffer), length, static_cast<uint8_t *>(iv));
}

TEE_Result vesk_fts_decrypt(void *buffer, uint32_t length, const void *iv, uint32_t iv_length) {
  if (const TEE_Result ready = storage_ready()) FAIL(ready);
  if (!iv || iv_length != 16) FAIL(TEE_ERROR_BAD_PARAMETERS);
  return gpCrypto_Decrypt(nullptr, static_cast<uint8_t *>(buffer), length, static_cast<const uint8_t *>(iv));
}

TEE_Result vesk_fts_integrity_protect(const void *data, uint32_t length, void *hash, uint32_t hash_length, void *mac,
                                      uint32_t mac_length) {
  if (const TEE_Result ready = storage_ready()) FAIL(ready);
  if ((!hash && !mac) || !data || !length || (hash && hash_length != 32) || (mac && mac_length != 32))
    FAIL(TEE_ERROR_BAD_PARAMETERS);
  return gpCrypto_Integrity_Protect(nullptr, static_cast<const uint8_t *>(data), length, static_cast<uint8_t *>(hash),
                                    static_cast<uint8_t *>(mac));
}

TEE_Result vesk_fts_integrity_verify(const void *data, uint32_t length, const void *hash, uint32_t hash_length,
                                     const void *mac, uint32_t mac_length) {
  if (const TEE_Result ready = storage_ready()) FAIL(ready);
  if ((!hash && !mac) || !data || !length || (hash && hash_length != 32) || (mac && mac_length != 32))
    FAIL(TEE_ERROR_BAD_PARAMETERS);
  return gpCrypto_Integrity_Verify(nullptr, static_cast<const uint8_t *>(data), length,
                                   static_cast<const uint8_t *>(hash), static_cast<const uint8_t *>(mac));
}

TEE_Result vesk_fts_read_file(const char *path, void *buffer, uint32_t size, uint32_t offset, uint32_t *count) {
  if (const TEE_Result ready = storage_ready()) FAIL(ready);
  return gpFileIO_Read_File(nullptr, path, buffer, size, offset, count);
}

TEE_Result vesk_fts_write_file(const char *path, const void *buffer, uint32_t size, uint32_t offset,
                               uint32_t *count) {
  if (const TEE_Result ready = storage_ready()) FAIL(ready);
  return gpFileIO_Write_File(nullptr, path, buffer, size, offset, count);
}

TEE_Result vesk_fts_remove_file(const char *path) {
  if (const TEE_Result ready = storage_ready()) FAIL(ready);
  return gpFileIO_Remove_File(nullptr, path);
}

TEE_Result vesk_fts_rename_file(const char *old_path, const char *new_path) {
  if (const TEE_Result ready = storage_ready()) FAIL(ready);
  return gpFileIO_Rename_File(nullptr, old_path, new_path);
}

/* ---- secure files' handle table: small numbers for object handles --------------------- */

uint32_t gpCommon_Sfs_Add(TEE_ObjectHandle object) {
  GPStorageContext *c = sctx();
  if (!c || !object) return 0;
  for (uint32_t i = 0; i < kOpenSlots; i++)
    if (!c->sfs[i]) {
      c->sfs[i] = object;
      return i + 1;
    }
  return 0;
}

TEE_ObjectHandle gpCommon_Sfs_Find(uint32_t handle) {
  GPStorageContext *c = sctx();
  if (!c || handle == 0 || handle > kOpenSlots) return TEE_HANDLE_NULL;
  return c->sfs[handle - 1];
}

void gpCommon_Sfs_Drop(uint32_t handle) {
  GPStorageContext *c = sctx();
  if (c && handle && handle <= kOpenSlots) c->sfs[handle - 1] = TEE_HANDLE_NULL;
}

int gpCommon_Rpmb_In_Use(void) { return sctx() && sctx()->rpmb_in_use && sctx()->table_loaded ? 1 : 0; }
