/*
 * The trusted storage's index and version table. The index lists the TA's
 * objects (file name and version, sorted); "vTable" holds the index's own
 * version and the highest version ever stored, so an older copy of either
 * put back is refused. Neither file is ever removed by the storage: one
 * that fails its checks, without a backup that passes them, answers
 * TEE_ERROR_CORRUPT_OBJECT on every load until the TA starts over (a
 * create with TEE_DATA_FLAG_OVERWRITE).
 */
#include "gp_storage_layers.h"

namespace gp_storage {

/* ---- version table ------------------------------------------------------------------------ */

uint8_t *slot(uint32_t i) { return sctx()->table + 6 + i * kVersionEntryBytes; }

void empty_table() {
  uint8_t *t = sctx()->table;
  memset(t, 0, kTableBytes);
  t[1] = kVersionSlots;
}

/* Whether the TA's index file or its backup exists. */
TEE_Result index_present(Rec *r, bool *present) {
  *present = false;
  static const char *const kSuffixes[] = {"", ".bak"};
  for (const char *suffix : kSuffixes) {
    char path[kPathBytes];
    const TEE_Result p = gpCommon_Get_File_Path(r, r->index_name, path, sizeof path, suffix);
    if (p != 0) return p;
    uint8_t one;
    uint32_t n = 0;
    const TEE_Result rd = gpFileIO_Read_File(r, path, &one, 1, 0, &n);
    if (rd == TEE_SUCCESS && n > 0) *present = true;
    if (rd != TEE_SUCCESS && rd != TEE_ERROR_ITEM_NOT_FOUND) return rd;
  }
  return TEE_SUCCESS;
}

TEE_Result vtable_write(Rec *r) {
  GPStorageContext *c = sctx();
  uint8_t *f = c->vfile;
  memset(f, 0, kVFileBytes);
  memcpy(f + 32, r->dir, kDirBytes);
  memcpy(f + 80, c->table, kTableBytes);
  f[592] = 1;
  TEE_Result p = gpCrypto_Integrity_Protect(r, f + 32, kVFileBytes - 32, nullptr, f);
  if (p != 0) return p;
  char path[kPathBytes];
  p = gpCommon_Get_File_Path(r, kVTable, path, sizeof path);
  if (p != 0) return p;
  r->backup = 1;
  uint32_t n = 0;
  const TEE_Result w = gpFileIO_Write_File(r, path, f, kVFileBytes, 0, &n);
  r->backup = 0;
  /* Left in place: a torn table fails its checks and gives way to its
   * backup; a removed one would lose the versions it held. */
  if (w != 0 || n != kVFileBytes) FAIL(w != 0 ? w : TEE_ERROR_GENERIC);
  return TEE_SUCCESS;
}

/* "vTable" is taken only whole (593 bytes) and authentic; any other copy
 * answers TEE_ERROR_CORRUPT_OBJECT. */
TEE_Result vtable_read(Rec *r, const char *suffix) {
  GPStorageContext *c = sctx();
  char path[kPathBytes];
  TEE_Result p = gpCommon_Get_File_Path(r, kVTable, path, sizeof path, suffix);
  if (p != 0) return p;
  uint32_t n = 0;
  const TEE_Result rd = gpFileIO_Read_File(r, path, c->vfile, kVFileBytes, 0, &n);
  if (rd != 0) return rd;
  if (n != kVFileBytes) FAIL(TEE_ERROR_CORRUPT_OBJECT);
  p = gpCrypto_Integrity_Verify(r, c->vfile + 32, kVFileBytes - 32, nullptr, c->vfile);
  if (p == TEE_ERROR_MAC_INVALID) FAIL(TEE_ERROR_CORRUPT_OBJECT);
  if (p != 0) return p;
  if (strncmp(reinterpret_cast<const char *>(c->vfile + 32), r->dir, kDirBytes) != 0 || c->vfile[592] != 1)
    FAIL(TEE_ERROR_CORRUPT_OBJECT);
  memcpy(c->table, c->vfile + 80, kTableBytes);
  return TEE_SUCCESS;
}

/* Whether the version table lives in replay-protected memory: only when the
 * TA's property asks for it and device 3 answers, which the stub never
 * does; the stand-in's secure-state bit 5 then sends it to "vTable". */
TEE_Result version_Is_Rpmb_Usage_Enabled() {
  GPStorageContext *c = sctx();
  if (c->rpmb_decided) return TEE_SUCCESS;
  uint8_t value[12];
  memset(value, 0, sizeof value);
  uint32_t detail = 0;
  bool wanted = vesk_cfg_getpropval("Farrow_gppo_rpmb_enablement", 28, 0, value, sizeof value, &detail) != 0 ||
                      farrow_rd32(value + 8) != 0;
  if (wanted) {
    vesk_stor_handle device{};
    static const uint8_t kNoGuid[16] = {};
    if (vesk_stor_device_init(3, kNoGuid, &device) != 0) {
      uint32_t state[2] = {0, 0};
      if (vesk_get_secure_state(state) != 0 || !(state[0] & 0x20)) FAIL(TEE_ERROR_GENERIC);
      wanted = false;
    }
  }
  c->rpmb_in_use = wanted ? 1 : 0;
  c->rpmb_decided = 1;
  /* No replay-protected device serves this library: a table there is refused. */
  if (c->rpmb_in_use) FAIL(TEE_ERROR_GENERIC);
  return TEE_SUCCESS;
}

/* A "vTable" that fails its checks, or is missing, gives way to its backup
 * when that one passes them: the table one write back, as a cut in the
 * table's own write leaves it (the index then passes as it is, or gives
 * way to its own backup). Without such a backup a missing table is a
 * first start only while the TA has no index; otherwise the table answers
 * TEE_ERROR_CORRUPT_OBJECT until the TA starts over (table_start_over). */
TEE_Result table_load(Rec *r) {
  GPStorageContext *c = sctx();
  if (c->table_loaded) return TEE_SUCCESS;
  const TEE_Result d = version_Is_Rpmb_Usage_Enabled();
  if (d != 0) return d;
  empty_table();
  TEE_Result rd = vtable_read(r, "");
  if (rd == TEE_ERROR_CORRUPT_OBJECT || rd == TEE_ERROR_ITEM_NOT_FOUND) {
    const TEE_Result b = vtable_read(r, ".bak");
    char from[kPathBytes], to[kPathBytes];
    if (b == TEE_SUCCESS && gpCommon_Get_File_Path(r, kVTable, from, sizeof from, ".bak") == 0 &&
        gpCommon_Get_File_Path(r, kVTable, to, sizeof to) == 0)
      rd = gpFileIO_Rename_File(r, from, to);
  }
  if (rd == TEE_ERROR_ITEM_NOT_FOUND) {
    /* Only a TA without an index starts with an empty table. */
    bool present = false;
    const TEE_Result ip = index_present(r, &present);
    if (ip != 0) return ip;
    if (present) FAIL(TEE_ERROR_CORRUPT_OBJECT);
    empty_table();
    rd = vtable_write(r);
  }
  if (rd != 0) {
    empty_table();
    return rd;
  }
  c->table_loaded = 1;
  return TEE_SUCCESS;
}

/* The highest index version that an authentic copy of the TA's index (the
 * file or its backup) carries; 0 without one. */
uint32_t highest_index_version(Rec *r) {
  GPStorageContext *c = sctx();
  static const char *const kSuffixes[] = {"", ".bak"};
  uint32_t highest = 0;
  const uint32_t size = gpIndex_Get_Index_Size();
  for (const char *suffix : kSuffixes) {
    char path[kPathBytes];
    uint32_t n = 0;
    if (gpCommon_Get_File_Path(r, r->index_name, path, sizeof path, suffix) != 0 ||
        gpFileIO_Read_File(r, path, c->index, size, 0, &n) != 0 || n < size ||
        gpCrypto_Integrity_Verify(r, c->index + 32, size - 32, nullptr, c->index) != 0 ||
        strncmp(reinterpret_cast<const char *>(c->index + 32), r->index_name, kDirBytes) != 0)
      continue;
    if (farrow_rd32(c->index + 80) > highest) highest = farrow_rd32(c->index + 80);
  }
  c->index_name[0] = 0;
  return highest;
}

/* The TA's way out of a version table that stays corrupt: a new table, so
 * a new index (and the TA's objects from then on) can be stored; the old
 * index and its objects are given up. Versions go on above every version
 * the TA's authentic index copies show (an object file is at most one
 * version ahead of the index that names it), so no file of the old set
 * matches a version of the new one. */
TEE_Result table_start_over(Rec *r) {
  const TEE_Result l = table_load(r);
  if (l != TEE_ERROR_CORRUPT_OBJECT) return l;
  const uint32_t highest = highest_index_version(r) + 2;
  empty_table();
  farrow_wr32(sctx()->table + 2, highest);
  const TEE_Result w = vtable_write(r);
  if (w != 0) {
    empty_table();
    return w;
  }
  sctx()->table_loaded = 1;
  return TEE_SUCCESS;
}

int find_slot(const char *name) {
  for (uint32_t i = 0; i < kVersionSlots; i++)
    if (slot(i)[0] == 1 && strncmp(reinterpret_cast<const char *>(slot(i) + 1), name, kDirBytes) == 0) return (int)i;
  return -1;
}

TEE_Result gpVersion_Get_Version(Rec *r, const char *name, uint32_t *v) {
  const TEE_Result l = table_load(r);
  if (l != 0) return l;
  if (!name) {
    *v = farrow_rd32(sctx()->table + 2);
    return TEE_SUCCESS;
  }
  const int i = find_slot(name);
  if (i < 0) return TEE_ERROR_ITEM_NOT_FOUND;
  *v = farrow_rd32(slot((uint32_t)i) + 49);
  return TEE_SUCCESS;
}

TEE_Result gpVersion_Set_Version(Rec *r, const char *name, uint32_t v) {
  const TEE_Result l = table_load(r);
  if (l != 0) return l;
  uint8_t *t = sctx()->table;
  int i = find_slot(name);
  if (i < 0) {
    if (t[0] >= kVersionSlots) FAIL(TEE_ERROR_OUT_OF_MEMORY);
    for (uint32_t k = 0; k < kVersionSlots && i < 0; k++)
      if (slot(k)[0] == 0) i = (int)k;
    if (i < 0) FAIL(TEE_ERROR_OUT_OF_MEMORY);
    memset(slot((uint32_t)i), 0, kVersionEntryBytes);
    slot((uint32_t)i)[0] = 1;
    strncpy(reinterpret_cast<char *>(slot((uint32_t)i) + 1), name, kDirBytes - 1);
    t[0]++;
  }
  farrow_wr32(slot((uint32_t)i) + 49, v);
  if (v > farrow_rd32(t + 2)) farrow_wr32(t + 2, v);
  if (vtable_write(r) != 0) {
    sctx()->table_loaded = 0; /* read again next time */
    FAIL(TEE_ERROR_GENERIC);
  }
  return TEE_SUCCESS;
}

/* ---- index --------------------------------------------------------------------------------- */

uint8_t *entry(uint32_t i) { return sctx()->index + kIndexHead + i * kIndexEntryBytes; }
uint32_t index_count() { return farrow_rd32(sctx()->index + 84); }

int compare_entries(const void *a, const void *b) {
  return memcmp(static_cast<const uint8_t *>(b), static_cast<const uint8_t *>(a), 20);
}
void sort_index() { qsort(sctx()->index + kIndexHead, max_files(), kIndexEntryBytes, compare_entries); }

/* One variant of the index into the cache. A file that fails its checks is
 * left where it is: the index names the TA's objects, and only the TA can
 * decide to give them up (a create with TEE_DATA_FLAG_OVERWRITE). Without a
 * version entry the index was never acknowledged (a cut in the first
 * create, before "vTable" named it): it counts as absent. */
TEE_Result index_read_file(Rec *r, const char *suffix) {
  GPStorageContext *c = sctx();
  char path[kPathBytes];
  TEE_Result p = gpCommon_Get_File_Path(r, r->index_name, path, sizeof path, suffix);
  if (p != 0) return p;
  uint32_t expected = 0;
  p = gpVersion_Get_Version(r, r->index_name, &expected);
  if (p != 0) return p;
  c->index_name[0] = 0;
  uint32_t n = 0;
  const uint32_t size = gpIndex_Get_Index_Size();
  p = gpFileIO_Read_File(r, path, c->index, size, 0, &n);
  /* "vTable" names this index: missing, it was lost, not never made. */
  if (p == TEE_ERROR_ITEM_NOT_FOUND && !suffix[0]) FAIL(TEE_ERROR_CORRUPT_OBJECT);
  if (p != 0) return p;
  if (n < size) FAIL(TEE_ERROR_CORRUPT_OBJECT);
  p = gpCrypto_Integrity_Verify(r, c->index + 32, size - 32, nullptr, c->index);
  if (p == TEE_ERROR_MAC_INVALID || (p == 0 && (strncmp(reinterpret_cast<char *>(c->index + 32), r->index_name,
                                                        kDirBytes) != 0 ||
                                                farrow_rd32(c->index + 80) != expected ||
                                                index_count() > max_files())))
    FAIL(TEE_ERROR_CORRUPT_OBJECT);
  if (p != 0) return p;
  memcpy(c->index_name, r->index_name, kDirBytes);
  return TEE_SUCCESS;
}

/* The index, from its file or from a backup that carries the version
 * "vTable" names (left by a cut between the index's write and the table's):
 * that backup takes the file's place. A corrupt index without one stays
 * TEE_ERROR_CORRUPT_OBJECT on every load, and its version entry stays, so a
 * restart never turns it into an empty index. */
TEE_Result index_load(Rec *r) {
  GPStorageContext *c = sctx();
  if (c->index_name[0] && strncmp(c->index_name, r->index_name, kDirBytes) == 0) return TEE_SUCCESS;
  const TEE_Result m = index_read_file(r, "");
  if (m != TEE_ERROR_CORRUPT_OBJECT && m != TEE_ERROR_ITEM_NOT_FOUND) return m;
  const TEE_Result b = index_read_file(r, ".bak");
  if (b == TEE_SUCCESS) {
    char from[kPathBytes], to[kPathBytes];
    TEE_Result rn = gpCommon_Get_File_Path(r, r->index_name, from, sizeof from, ".bak");
    if (rn == 0) rn = gpCommon_Get_File_Path(r, r->index_name, to, sizeof to);
    if (rn == 0) rn = gpFileIO_Rename_File(r, from, to);
    if (rn == 0) return TEE_SUCCESS;
  }
  c->index_name[0] = 0;
  return m;
}

TEE_Result index_write(Rec *r) {
  GPStorageContext *c = sctx();
  c->index_name[0] = 0; /* the cache holds the index only once it is written */
  uint32_t v = 0;
  TEE_Result p = gpVersion_Get_Version(r, r->index_name, &v);
  if (p == TEE_ERROR_ITEM_NOT_FOUND) p = gpVersion_Get_Version(r, nullptr, &v);
  if (p != 0) return p;
  const uint32_t size = gpIndex_Get_Index_Size();
  memset(c->index + 32, 0, kDirBytes);
  strncpy(reinterpret_cast<char *>(c->index + 32), r->index_name, kDirBytes - 1);
  farrow_wr32(c->index + 80, v + 1);
  p = gpCrypto_Integrity_Protect(r, c->index + 32, size - 32, nullptr, c->index);
  if (p != 0) return p;
  char path[kPathBytes];
  p = gpCommon_Get_File_Path(r, r->index_name, path, sizeof path);
  if (p != 0) return p;
  r->backup = 1;
  uint32_t n = 0;
  p = gpFileIO_Write_File(r, path, c->index, size, 0, &n);
  r->backup = 0;
  c->index_name[0] = 0;
  /* A failed write is left in place: the next load finds it torn or one
   * version ahead of "vTable" and takes the backup, the index before. */
  if (p != 0 || n != size) FAIL(p != 0 ? p : TEE_ERROR_GENERIC);
  p = gpVersion_Set_Version(r, r->index_name, v + 1);
  if (p != 0) return p;
  memcpy(c->index_name, r->index_name, kDirBytes);
  return TEE_SUCCESS;
}

int index_search(const uint8_t *id, uint32_t len, char name[kNameBytes]) {
  if (gpCommon_Gen_Random_Filename(id, len, name) != 0) return -2;
  int lo = 0, hi = (int)index_count() - 1;
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    const int cmp = memcmp(name, entry((uint32_t)mid), kNameBytes);
    if (cmp == 0) return mid;
    if (cmp > 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return -1;
}

void set_entry(uint8_t *e, const Rec *r) {
  memset(e, 0, kIndexEntryBytes);
  memcpy(e, r->file, 20);
  farrow_wr32(e + 21, r->version);
}

TEE_Result gpIndex_Create_Entry(Rec *r) {
  GPStorageContext *c = sctx();
  const TEE_Result l = index_load(r);
  if (l == TEE_ERROR_ITEM_NOT_FOUND || l == TEE_ERROR_CORRUPT_OBJECT) {
    memset(c->index, 0, gpIndex_Get_Index_Size());
    farrow_wr32(c->index + 84, 1);
    set_entry(entry(0), r);
    return index_write(r);
  }
  if (l != 0) return l;
  const uint32_t n = index_count();
  if (n >= max_files()) FAIL(TEE_ERROR_OUT_OF_MEMORY);
  set_entry(entry(n), r);
  farrow_wr32(c->index + 84, n + 1);
  sort_index();
  return index_write(r);
}

TEE_Result gpIndex_Get_Entry(Rec *r, Obj *o) {
  const TEE_Result l = index_load(r);
  if (l != 0) return l;
  char name[kNameBytes];
  const int i = index_search(r->id, r->id_len, name);
  if (i == -2) FAIL(TEE_ERROR_GENERIC);
  if (i < 0) return TEE_ERROR_ITEM_NOT_FOUND;
  o->data_pos = 0;
  memset(r->file, 0, kNameBytes);
  memcpy(r->file, entry((uint32_t)i), 20);
  r->version = farrow_rd32(entry((uint32_t)i) + 21);
  return TEE_SUCCESS;
}

TEE_Result gpIndex_Set_Entry(Rec *r) {
  const TEE_Result l = index_load(r);
  if (l != 0) return l;
  char name[kNameBytes];
  const int i = index_search(r->id, r->id_len, name);
  if (i < 0) return i == -2 ? TEE_ERROR_GENERIC : TEE_ERROR_ITEM_NOT_FOUND;
  set_entry(entry((uint32_t)i), r);
  sort_index();
  return index_write(r);
}

TEE_Result gpIndex_Delete_Entry(Rec *r) {
  const TEE_Result l = index_load(r);
  if (l == TEE_ERROR_ITEM_NOT_FOUND) return TEE_SUCCESS;
  if (l != 0) return l;
  char name[kNameBytes];
  const int i = index_search(r->id, r->id_len, name);
  if (i < 0) return i == -2 ? TEE_ERROR_GENERIC : TEE_ERROR_ITEM_NOT_FOUND;
  memset(entry((uint32_t)i), 0, kIndexEntryBytes);
  const uint32_t n = index_count() - 1;
  farrow_wr32(sctx()->index + 84, n);
  if (n) sort_index();
  return index_write(r);
}

/* TEE_ERROR_ACCESS_CONFLICT when the id is in the index. A corrupt index
 * cannot say: it answers TEE_ERROR_CORRUPT_OBJECT unless the TA creates
 * with TEE_DATA_FLAG_OVERWRITE, which gives up the index's old entries
 * (the create starts a new index over it). */
TEE_Result gpIndex_File_Exists(Rec *r, uint32_t flags) {
  const TEE_Result l = index_load(r);
  if (l == TEE_ERROR_ITEM_NOT_FOUND) return TEE_SUCCESS;
  if (l == TEE_ERROR_CORRUPT_OBJECT && (flags & TEE_DATA_FLAG_OVERWRITE)) return TEE_SUCCESS;
  if (l != 0) return l;
  char name[kNameBytes];
  const int i = index_search(r->id, r->id_len, name);
  if (i == -2) FAIL(TEE_ERROR_GENERIC);
  return i >= 0 ? TEE_ERROR_ACCESS_CONFLICT : TEE_SUCCESS;
}

/* Rename: the object is copied to its new file name first; the index
 * write that names the copy is the commit, after which the old files go.
 * A cut before it leaves the object under its old id, after it under the
 * new one (an old file left behind is named by nothing). */
TEE_Result gpIndex_Rename_Entry(Rec *r, const uint8_t *id, uint32_t len) {
  TEE_Result p = index_load(r);
  if (p != 0) return p;
  char name[kNameBytes], old_file[kNameBytes];
  if (index_search(id, len, name) >= 0) return TEE_ERROR_ACCESS_CONFLICT;
  const int i = index_search(r->id, r->id_len, old_file);
  if (i < 0) return i == -2 ? TEE_ERROR_GENERIC : TEE_ERROR_ITEM_NOT_FOUND;
  const uint32_t old_version = farrow_rd32(entry((uint32_t)i) + 21);
  r->version = old_version;
  memcpy(r->file, name, kNameBytes);
  char from[kPathBytes], from_bak[kPathBytes];
  p = gpCommon_Get_File_Path(r, old_file, from, sizeof from);
  if (p == 0) p = gpCommon_Get_File_Path(r, old_file, from_bak, sizeof from_bak, ".bak");
  if (p == 0) p = gpData_Update_MetaData_FileName(r, old_file, id, len);
  if (p == 0) p = index_load(r);
  if (p == 0) {
    set_entry(entry((uint32_t)i), r);
    sort_index();
    p = index_write(r);
  }
  if (p != 0) {
    /* The handle goes on with the object as the index names it. */
    memcpy(r->file, old_file, kNameBytes);
    r->version = old_version;
    return p;
  }
  (void)gpFileIO_Remove_File(r, from);
  (void)gpFileIO_Remove_File(r, from_bak);
  return TEE_SUCCESS;
}

TEE_Result gpIndex_Allocate_Index_Cache() {
  GPStorageContext *c = sctx();
  if (!c->index) c->index = static_cast<uint8_t *>(vesk_malloc(gpIndex_Get_Index_Size()));
  return c->index ? TEE_SUCCESS : TEE_ERROR_OUT_OF_MEMORY;
}

void gpIndex_Free_Index_Cache() {
  GPStorageContext *c = sctx();
  vesk_free(c->index);
  c->index = nullptr;
  c->index_name[0] = 0;
}

}  // namespace gp_storage
