/*
 * The trusted storage's object files: a 4096-byte meta-data block (name,
 * id, sizes, type, the object's version and 70 segment descriptors), the
 * attribute segment and the data segments. The context caches one
 * meta-data block, named by meta_name. A file that fails its checks gives
 * way to its backup when that one passes them; without one it is left as
 * it is and answers TEE_ERROR_CORRUPT_OBJECT on every access: only the TA
 * gives an object up (a delete, or a create with TEE_DATA_FLAG_OVERWRITE).
 */
#include "gp_storage_layers.h"

namespace gp_storage {

/* ---- object files ---------------------------------------------------------------------------- */

uint8_t *desc(uint32_t k) { return sctx()->meta + kDescAt + k * kDescBytes; }
uint32_t first_data(const uint8_t *m) { return farrow_rd32(m + kMAttrCount) ? 1 : 0; }

/* Reads and verifies one variant of an object file's meta-data into the cache. */
TEE_Result meta_read_file(Rec *r, const char *suffix) {
  GPStorageContext *c = sctx();
  if (!suffix[0] && c->meta_name[0] && memcmp(c->meta_name, r->file, kNameBytes) == 0) return TEE_SUCCESS;
  memset(c->meta, 0, 4);
  c->meta_name[0] = 0;
  char path[kPathBytes];
  TEE_Result p = gpCommon_Get_File_Path(r, r->file, path, sizeof path, suffix);
  if (p != 0) return p;
  uint32_t n = 0;
  p = gpFileIO_Read_File(r, path, c->meta, kMetaBytes, 0, &n);
  if (p != 0) return p;
  if (n < kMetaBytes) FAIL(TEE_ERROR_CORRUPT_OBJECT);
  p = gpCrypto_Integrity_Verify(r, c->meta + 32, kMetaBytes - 32, nullptr, c->meta);
  if (p == TEE_ERROR_MAC_INVALID ||
      (p == 0 && (memcmp(c->meta + kMName, r->file, kNameBytes) != 0 || farrow_rd32(c->meta + kMVersion) != r->version ||
                  farrow_rd32(c->meta + kMIdLen) > kIdMax || farrow_rd32(c->meta + kMSegs) > kDescriptors)))
    FAIL(TEE_ERROR_CORRUPT_OBJECT);
  if (p != 0) return p;
  memcpy(c->meta_name, r->file, kNameBytes);
  return TEE_SUCCESS;
}

/* The backup, when it passes the checks (it carries the version the index
 * names: a cut came before the index write), takes the file's place. */
TEE_Result backup_restore(Rec *r) {
  TEE_Result p = meta_read_file(r, ".bak");
  if (p != 0) {
    sctx()->meta_name[0] = 0;
    return p;
  }
  char from[kPathBytes], to[kPathBytes];
  p = gpCommon_Get_File_Path(r, r->file, from, sizeof from, ".bak");
  if (p == 0) p = gpCommon_Get_File_Path(r, r->file, to, sizeof to);
  if (p == 0) p = gpFileIO_Rename_File(r, from, to);
  if (p != 0) sctx()->meta_name[0] = 0;
  return p;
}

/* A file the index names is never "not found": missing, it is corrupt. */
TEE_Result data_Read_And_Verify_Meta_Data(Rec *r, Obj *o) {
  TEE_Result m = meta_read_file(r, "");
  if (m == TEE_ERROR_CORRUPT_OBJECT || m == TEE_ERROR_ITEM_NOT_FOUND) {
    if (backup_restore(r) == TEE_SUCCESS)
      m = TEE_SUCCESS;
    else if (m == TEE_ERROR_ITEM_NOT_FOUND)
      FAIL(TEE_ERROR_CORRUPT_OBJECT);
  }
  if (m != 0) return m;
  const uint8_t *meta = sctx()->meta;
  if (o) {
    o->data_size = farrow_rd32(meta + kMDataSize);
    o->object_size = farrow_rd32(meta + kMObjSize);
    o->type = farrow_rd32(meta + kMType);
    o->usage = farrow_rd32(meta + kMUsage);
    o->reserved = farrow_rd32(meta + kMReserved);
  }
  return TEE_SUCCESS;
}

TEE_Result meta_write(Rec *r) {
  GPStorageContext *c = sctx();
  TEE_Result p = gpCrypto_Integrity_Protect(r, c->meta + 32, kMetaBytes - 32, nullptr, c->meta);
  if (p != 0) return p;
  char path[kPathBytes];
  p = gpCommon_Get_File_Path(r, r->file, path, sizeof path);
  if (p != 0) return p;
  uint32_t n = 0;
  p = gpFileIO_Write_File(r, path, c->meta, kMetaBytes, 0, &n);
  /* A failed write is left for the next read's checks, which give way to
   * the backup the operation's first write made. */
  if (p != 0 || n != kMetaBytes) {
    c->meta_name[0] = 0;
    FAIL(p != 0 ? p : TEE_ERROR_GENERIC);
  }
  memcpy(c->meta_name, r->file, kNameBytes);
  return TEE_SUCCESS;
}

/* Segment k into buf (S bytes): untouched when never written. */
TEE_Result segment_read(Rec *r, uint32_t k, uint8_t *buf, uint32_t s) {
  GPStorageContext *c = sctx();
  if (farrow_rd32(c->meta + kMSegs) <= k) return TEE_SUCCESS;
  char path[kPathBytes];
  TEE_Result p = gpCommon_Get_File_Path(r, r->file, path, sizeof path);
  if (p != 0) return p;
  uint32_t n = 0;
  p = gpFileIO_Read_File(r, path, buf, s, farrow_rd32(desc(k)), &n);
  if (p != 0) return p;
  if (n >= s) p = gpCrypto_Integrity_Verify(r, buf, s, desc(k) + 24, nullptr);
  if (n < s || p == TEE_ERROR_MAC_INVALID) {
    c->meta_name[0] = 0;
    FAIL(TEE_ERROR_CORRUPT_OBJECT);
  }
  if (p != 0) return p;
  return gpCrypto_Decrypt(r, buf, s, desc(k) + 8);
}

TEE_Result segment_write(Rec *r, uint32_t k, uint8_t *buf, uint32_t s) {
  GPStorageContext *c = sctx();
  TEE_Result p = gpCrypto_Encrypt(r, buf, s, desc(k) + 8);
  if (p == 0) p = gpCrypto_Integrity_Protect(r, buf, s, desc(k) + 24, nullptr);
  if (p != 0) return p;
  char path[kPathBytes];
  p = gpCommon_Get_File_Path(r, r->file, path, sizeof path);
  if (p != 0) return p;
  uint32_t n = 0;
  p = gpFileIO_Write_File(r, path, buf, s, farrow_rd32(desc(k)), &n);
  if (p != 0 || n != s) {
    c->meta_name[0] = 0;
    FAIL(p != 0 ? p : TEE_ERROR_GENERIC);
  }
  return TEE_SUCCESS;
}

void new_descriptor(uint32_t k, uint32_t f) {
  if (k <= f || farrow_rd32(desc(k) + 4) != 0) return;
  farrow_wr32(desc(k) + 4, farrow_rd32(desc(k - 1) + 4));
  farrow_wr32(desc(k), farrow_rd32(desc(k - 1)) + farrow_rd32(desc(k - 1) + 4));
}

void fix_segment_size(uint32_t s) {
  const uint8_t *m = sctx()->meta;
  const uint32_t f = first_data(m);
  farrow_wr32(desc(f) + 4, s);
  farrow_wr32(desc(f), kMetaBytes + (f ? farrow_rd32(m + kMAttrLen) : 0));
}

void bump_segments(uint32_t k) {
  uint8_t *m = sctx()->meta;
  if (farrow_rd32(m + kMSegs) < k + 1) farrow_wr32(m + kMSegs, k + 1);
}

/* Zeros from the data size up to target. */
TEE_Result extend_zeroes(Rec *r, uint8_t *buf, uint32_t s, uint32_t f, uint32_t target, Obj *o) {
  if (f + target / s >= kDescriptors) FAIL(TEE_ERROR_OUT_OF_MEMORY);
  uint32_t k = f + o->data_size / s;
  while (o->data_size < target) {
    new_descriptor(k, f);
    memset(buf, 0, s);
    TEE_Result p = segment_read(r, k, buf, s);
    if (p != 0) return p;
    const uint32_t off = o->data_size % s;
    const uint32_t n = s - off < target - o->data_size ? s - off : target - o->data_size;
    memset(buf + off, 0, n);
    p = segment_write(r, k, buf, s);
    if (p != 0) return p;
    bump_segments(k);
    o->data_size += n;
    k++;
  }
  return TEE_SUCCESS;
}

void finish_meta(Rec *r, Obj *o) {
  uint8_t *m = sctx()->meta;
  r->version++;
  farrow_wr32(m + kMVersion, r->version);
  farrow_wr32(m + kMDataSize, o->data_size);
}

uint32_t attr_bytes(const Obj *o) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < o->attr_count; i++)
    n += (o->attrs[i].attributeID & 0x20000000u) ? 12 : 8 + o->attrs[i].content.ref.length;
  return n;
}

TEE_Result gpData_Create_Object(Rec *r, Obj *o) {
  GPStorageContext *c = sctx();
  memset(c->meta, 0, kMetaBytes);
  c->meta_name[0] = 0;
  const uint32_t need = attr_bytes(o);
  const uint32_t alen = o->attr_count ? (need > kMetaBytes ? need : kMetaBytes) : 0;
  uint8_t *m = c->meta;
  farrow_wr32(m + kMVersion, r->version);
  memcpy(m + kMName, r->file, kNameBytes);
  memcpy(m + kMId, r->id, r->id_len);
  farrow_wr32(m + kMIdLen, r->id_len);
  farrow_wr32(m + kMObjSize, o->object_size);
  farrow_wr32(m + kMMaxSize, 0x7FFFFFFF);
  farrow_wr32(m + kMType, o->type);
  farrow_wr32(m + kMUsage, o->usage);
  farrow_wr32(m + kMReserved, o->reserved);
  farrow_wr32(m + kMAttrCount, o->attr_count);
  farrow_wr32(m + kMAttrLen, alen ? alen : kMetaBytes);
  farrow_wr32(m + kMAttrCap, o->attr_capacity);
  if (o->attr_count) {
    uint8_t *seg = static_cast<uint8_t *>(vesk_malloc(alen));
    if (!seg) FAIL(TEE_ERROR_OUT_OF_MEMORY);
    uint8_t *p = seg;
    for (uint32_t i = 0; i < o->attr_count; i++) {
      const TEE_Attribute &a = o->attrs[i];
      farrow_wr32(p, a.attributeID);
      if (a.attributeID & 0x20000000u) {
        farrow_wr32(p + 4, a.content.value.a);
        farrow_wr32(p + 8, a.content.value.b);
        p += 12;
      } else {
        farrow_wr32(p + 4, a.content.ref.length);
        memcpy(p + 8, a.content.ref.buffer, a.content.ref.length);
        p += 8 + a.content.ref.length;
      }
    }
    farrow_wr32(desc(0), kMetaBytes);
    farrow_wr32(desc(0) + 4, alen);
    farrow_wr32(m + kMSegs, 1);
    const TEE_Result w = segment_write(r, 0, seg, alen);
    wipe(seg, alen);
    vesk_free(seg);
    if (w != 0) return w;
  }
  return meta_write(r);
}

void gpCommon_Free_Attributes(Obj *o) {
  if (!o->attrs) return;
  for (uint32_t i = 0; i < o->attr_count; i++)
    if (!(o->attrs[i].attributeID & 0x20000000u) && o->attrs[i].content.ref.buffer) {
      wipe(o->attrs[i].content.ref.buffer, o->attrs[i].content.ref.length);
      vesk_free(o->attrs[i].content.ref.buffer);
    }
  vesk_free(o->attrs);
  o->attrs = nullptr;
  o->attr_count = 0;
}

TEE_Result gpData_Open_Object(Rec *r, Obj *o) {
  TEE_Result p = data_Read_And_Verify_Meta_Data(r, o);
  if (p != 0) return p;
  const uint8_t *m = sctx()->meta;
  const uint32_t count = farrow_rd32(m + kMAttrCount);
  o->attr_capacity = farrow_rd32(m + kMAttrCap);
  if (!count) return TEE_SUCCESS;
  const uint32_t alen = farrow_rd32(m + kMAttrLen);
  if (alen < kMetaBytes || alen > 0x100000 || count > alen / 8) FAIL(TEE_ERROR_CORRUPT_OBJECT);
  uint8_t *seg = static_cast<uint8_t *>(vesk_malloc(alen));
  o->attrs = static_cast<TEE_Attribute *>(vesk_malloc(count * sizeof(TEE_Attribute)));
  if (!seg || !o->attrs) {
    vesk_free(seg);
    vesk_free(o->attrs);
    o->attrs = nullptr;
    FAIL(TEE_ERROR_OUT_OF_MEMORY);
  }
  p = segment_read(r, 0, seg, alen);
  uint32_t at = 0;
  for (uint32_t i = 0; p == 0 && i < count; i++) {
    if (at + 8 > alen) {
      p = TEE_ERROR_CORRUPT_OBJECT;
      break;
    }
    TEE_Attribute &a = o->attrs[i];
    a.attributeID = farrow_rd32(seg + at);
    o->attr_count = i + 1;
    if (a.attributeID & 0x20000000u) {
      if (at + 12 > alen) {
        p = TEE_ERROR_CORRUPT_OBJECT;
        break;
      }
      a.content.value.a = farrow_rd32(seg + at + 4);
      a.content.value.b = farrow_rd32(seg + at + 8);
      at += 12;
    } else {
      const uint32_t len = farrow_rd32(seg + at + 4);
      if (len > alen - at - 8) {
        a.content.ref.length = 0;
        p = TEE_ERROR_CORRUPT_OBJECT;
        break;
      }
      a.content.ref.buffer = vesk_malloc(len ? len : 1);
      a.content.ref.length = len;
      if (!a.content.ref.buffer) {
        a.content.ref.length = 0;
        p = TEE_ERROR_OUT_OF_MEMORY;
        break;
      }
      memcpy(a.content.ref.buffer, seg + at + 8, len);
      at += 8 + len;
    }
  }
  wipe(seg, alen);
  vesk_free(seg);
  if (p != 0) gpCommon_Free_Attributes(o);
  return p;
}

TEE_Result gpData_Read_Data(Rec *r, uint8_t *buf, uint32_t size, uint32_t *count, Obj *o) {
  *count = 0;
  if (o->data_size == 0 || !buf || size == 0 || o->data_pos >= o->data_size) return TEE_SUCCESS;
  TEE_Result p = data_Read_And_Verify_Meta_Data(r, o);
  if (p != 0) return p;
  const uint8_t *m = sctx()->meta;
  const uint32_t f = first_data(m), s = farrow_rd32(desc(f) + 4);
  if (s == 0) FAIL(TEE_ERROR_CORRUPT_OBJECT);
  uint8_t *seg = static_cast<uint8_t *>(vesk_malloc(s));
  if (!seg) FAIL(TEE_ERROR_OUT_OF_MEMORY);
  for (uint32_t k = f + o->data_pos / s;; k++) {
    if (k >= kDescriptors) {
      p = TEE_ERROR_CORRUPT_OBJECT;
      break;
    }
    memset(seg, 0, s);
    p = segment_read(r, k, seg, s);
    if (p != 0) break;
    const uint32_t off = o->data_pos % s;
    uint32_t n = s - off;
    if (n > size - *count) n = size - *count;
    if (n > o->data_size - o->data_pos) n = o->data_size - o->data_pos;
    memcpy(buf + *count, seg + off, n);
    o->data_pos += n;
    *count += n;
    if (*count == size || o->data_pos >= o->data_size) break;
  }
  wipe(seg, s);
  vesk_free(seg);
  return p;
}

TEE_Result gpData_Write_Data(Rec *r, const uint8_t *buf, uint32_t size, Obj *o) {
  TEE_Result p = data_Read_And_Verify_Meta_Data(r, o);
  if (p != 0) return p;
  r->backup = 1;
  const uint8_t *m = sctx()->meta;
  const uint32_t f = first_data(m);
  if (farrow_rd32(desc(f) + 4) == 0) fix_segment_size(size > 4096 ? size : 4096);
  const uint32_t s = farrow_rd32(desc(f) + 4);
  if (f + ((uint64_t)o->data_pos + size) / s >= kDescriptors) {
    r->backup = 0;
    FAIL(TEE_ERROR_OUT_OF_MEMORY);
  }
  uint8_t *seg = static_cast<uint8_t *>(vesk_malloc(s));
  if (!seg) {
    r->backup = 0;
    FAIL(TEE_ERROR_OUT_OF_MEMORY);
  }
  if (o->data_pos > o->data_size) {
    p = extend_zeroes(r, seg, s, f, o->data_pos, o);
    r->backup = 0;
  }
  uint32_t left = size;
  for (uint32_t k = f + o->data_pos / s; p == 0 && left; k++) {
    new_descriptor(k, f);
    memset(seg, 0, s);
    const uint32_t off = o->data_pos % s;
    const uint32_t n = s - off < left ? s - off : left;
    /* A segment written whole needs none of its old bytes. */
    if (n < s) p = segment_read(r, k, seg, s);
    if (p != 0) break;
    memcpy(seg + off, buf, n);
    p = segment_write(r, k, seg, s);
    if (p != 0) break;
    bump_segments(k);
    o->data_pos += n;
    buf += n;
    left -= n;
    r->backup = 0;
  }
  r->backup = 0;
  if (p == 0) {
    if (o->data_pos > o->data_size) o->data_size = o->data_pos;
    finish_meta(r, o);
    p = meta_write(r);
  }
  wipe(seg, s);
  vesk_free(seg);
  return p;
}

TEE_Result gpData_Trunc_Data(Rec *r, uint32_t size, Obj *o) {
  if (size == o->data_size) return TEE_SUCCESS;
  TEE_Result p = data_Read_And_Verify_Meta_Data(r, o);
  if (p != 0) return p;
  r->backup = 1;
  const uint32_t f = first_data(sctx()->meta);
  if (farrow_rd32(desc(f) + 4) == 0) fix_segment_size(4096);
  const uint32_t s = farrow_rd32(desc(f) + 4);
  uint8_t *seg = static_cast<uint8_t *>(vesk_malloc(s));
  if (!seg) {
    r->backup = 0;
    FAIL(TEE_ERROR_OUT_OF_MEMORY);
  }
  if (size > o->data_size) {
    p = extend_zeroes(r, seg, s, f, size, o);
    r->backup = 0;
  } else {
    farrow_wr32(sctx()->meta + kMSegs, size / s + 1 + f);
    o->data_size = size;
  }
  if (p == 0) {
    finish_meta(r, o);
    p = meta_write(r);
  }
  r->backup = 0;
  vesk_free(seg);
  return p;
}

TEE_Result backup_remove(Rec *r) {
  char bak[kPathBytes];
  TEE_Result p = gpCommon_Get_File_Path(r, r->file, bak, sizeof bak, ".bak");
  if (p == 0) p = gpFileIO_Remove_File(r, bak);
  return p == TEE_ERROR_ITEM_NOT_FOUND ? TEE_SUCCESS : p;
}

TEE_Result gpData_Delete_Object(Rec *r) {
  char path[kPathBytes];
  TEE_Result p = gpCommon_Get_File_Path(r, r->file, path, sizeof path);
  if (p != 0) return p;
  if (sctx()->meta_name[0] && memcmp(sctx()->meta_name, r->file, kNameBytes) == 0) sctx()->meta_name[0] = 0;
  p = gpFileIO_Remove_File(r, path);
  if (p == 0) p = backup_remove(r);
  if (p != 0) vesk_log(VESK_LOG_FATAL, "[%s] [%s] Failed to remove %s", __func__, __func__, path);
  return p;
}

/* The rename's copy: the object file under its new name (r->file), with
 * the meta-data naming it, the new id and a raised version, then the
 * segments as they are. The old file is left untouched, so until the index
 * names the copy a cut leaves the object under its old id; a copy cut short
 * is named by nothing and is written over by the next try. */
TEE_Result gpData_Update_MetaData_FileName(Rec *r, const char *old_file, const uint8_t *id, uint32_t len) {
  GPStorageContext *c = sctx();
  char new_file[kNameBytes], from[kPathBytes], to[kPathBytes];
  memcpy(new_file, r->file, kNameBytes);
  memcpy(r->file, old_file, kNameBytes);
  TEE_Result p = data_Read_And_Verify_Meta_Data(r, nullptr);
  if (p == 0) p = gpCommon_Get_File_Path(r, old_file, from, sizeof from);
  memcpy(r->file, new_file, kNameBytes);
  if (p == TEE_ERROR_ITEM_NOT_FOUND) p = TEE_ERROR_CORRUPT_OBJECT;
  if (p == 0) p = gpCommon_Get_File_Path(r, new_file, to, sizeof to);
  if (p != 0) return p;
  uint8_t *m = c->meta;
  c->meta_name[0] = 0;
  const uint32_t segs = farrow_rd32(m + kMSegs);
  const uint32_t end = segs ? farrow_rd32(desc(segs - 1)) + farrow_rd32(desc(segs - 1) + 4) : kMetaBytes;
  if (end < kMetaBytes) FAIL(TEE_ERROR_CORRUPT_OBJECT);
  memcpy(m + kMName, new_file, kNameBytes);
  memset(m + kMId, 0, kIdMax);
  memcpy(m + kMId, id, len);
  farrow_wr32(m + kMIdLen, len);
  r->version++;
  farrow_wr32(m + kMVersion, r->version);
  p = gpCrypto_Integrity_Protect(r, m + 32, kMetaBytes - 32, nullptr, m);
  if (p != 0) return p;
  /* A backup left under the new name by an earlier object is no backup of this one. */
  p = backup_remove(r);
  if (p != 0) return p;
  uint32_t n = 0;
  p = gpFileIO_Write_File(r, to, m, kMetaBytes, 0, &n);
  if (p == 0 && n != kMetaBytes) p = TEE_ERROR_GENERIC;
  if (p != 0 || end == kMetaBytes) return p;
  uint8_t *chunk = static_cast<uint8_t *>(vesk_malloc(kMetaBytes));
  if (!chunk) FAIL(TEE_ERROR_OUT_OF_MEMORY);
  for (uint32_t at = kMetaBytes; p == 0 && at < end; at += n) {
    const uint32_t want = end - at < kMetaBytes ? end - at : kMetaBytes;
    p = gpFileIO_Read_File(r, from, chunk, want, at, &n);
    if (p == 0 && n != want) p = TEE_ERROR_CORRUPT_OBJECT;
    if (p == 0) p = gpFileIO_Write_File(r, to, chunk, want, at, &n);
    if (p == 0 && n != want) p = TEE_ERROR_GENERIC;
  }
  vesk_free(chunk);
  if (p != 0) FARROW_LOG_RET(VESK_LOG_ERROR, p);
  return p;
}

/* Moves the data position; a position before the start is clamped to 0. */
TEE_Result gpData_Seek_Data(Rec *, int32_t offset, TEE_Whence whence, Obj *o) {
  uint64_t base;
  switch (whence) {
    case TEE_DATA_SEEK_SET:
      o->data_pos = offset < 0 ? 0 : (uint32_t)offset;
      return TEE_SUCCESS;
    case TEE_DATA_SEEK_CUR: base = o->data_pos; break;
    case TEE_DATA_SEEK_END: base = o->data_size; break;
    default: return TEE_ERROR_BAD_PARAMETERS;
  }
  if (offset < 0) {
    const uint64_t back = (uint64_t)(-(int64_t)offset);
    o->data_pos = back > base ? 0 : (uint32_t)(base - back);
    return TEE_SUCCESS;
  }
  if (base + (uint64_t)offset > TEE_DATA_MAX_POSITION) return TEE_ERROR_OVERFLOW;
  o->data_pos = (uint32_t)(base + (uint64_t)offset);
  return TEE_SUCCESS;
}

void data_Copy_Object_Id(void *id, uint32_t *len) {
  const uint8_t *m = sctx()->meta;
  *len = farrow_rd32(m + kMIdLen);
  memcpy(id, m + kMId, *len);
}

TEE_Result gpData_Allocate_MetaData_Cache() {
  GPStorageContext *c = sctx();
  if (!c->meta) c->meta = static_cast<uint8_t *>(vesk_malloc(kMetaBytes));
  return c->meta ? TEE_SUCCESS : TEE_ERROR_OUT_OF_MEMORY;
}

void gpData_Free_MetaData_Cache() {
  GPStorageContext *c = sctx();
  vesk_free(c->meta);
  c->meta = nullptr;
  c->meta_name[0] = 0;
}

}  // namespace gp_storage
