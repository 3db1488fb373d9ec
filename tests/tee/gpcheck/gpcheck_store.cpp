/*
 * gpcheck's trusted-storage, time and partition commands (ids 40-69).
 * Parameters by position: p0 and p1 memory references, p2 a value; an
 * output memory reference gets the size written (TEE_ERROR_SHORT_BUFFER
 * and the size needed when it is too small).
 *
 *   40 create     p0 id, p1 initial data, p2.a flags
 *   41 read       p0 id, p1 out: the whole object
 *   42 write      p0 id, p1 data, p2.a position
 *   43 truncate   p0 id, p2.a size
 *   44 rename     p0 id, p1 new id
 *   45 delete     p0 id
 *   46 list       p1 out: {u32 id length, id, u32 data size} per object
 *   50 REE time, 51 system time, 53 TA persistent time: p1 out {seconds, millis}
 *   52 set TA persistent time: p2 {seconds, millis}
 *   54 wait       p2.a milliseconds; p1 out: the u64 uptime that passed
 *   60 device     p0 {device id, GUID}: the partition client's result
 *   61 add        p0 {device id, GUID, partition id, sectors}
 *   62 write      p0 {device id, GUID, partition id, first, count}, p1 data
 *   63 read       p0 as 62, p1 out
 * Partition results are the client's signed codes as the TEE result.
 */
#include <string.h>

#include "farrow_gp_storage.h"
#include "gpcheck.h"

namespace {

constexpr uint32_t kRW = TEE_DATA_FLAG_ACCESS_READ | TEE_DATA_FLAG_ACCESS_WRITE;
constexpr uint32_t kAll = kRW | TEE_DATA_FLAG_ACCESS_WRITE_META;

uint32_t rd32(const void *p) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24;
}
void wr32(void *p, uint32_t v) {
  uint8_t *b = static_cast<uint8_t *>(p);
  for (int i = 0; i < 4; i++) b[i] = (uint8_t)(v >> (8 * i));
}

TEE_Result put(TEE_Param &out, const void *data, uint32_t n) {
  if (out.memref.size < n) {
    out.memref.size = n;
    return TEE_ERROR_SHORT_BUFFER;
  }
  if (n) memcpy(out.memref.buffer, data, n);
  out.memref.size = n;
  return TEE_SUCCESS;
}

TEE_Result put_time(TEE_Param &out, const TEE_Time &t) {
  uint8_t b[8];
  wr32(b, t.seconds);
  wr32(b + 4, t.millis);
  return put(out, b, 8);
}

TEE_Result open(const TEE_Param &id, uint32_t flags, TEE_ObjectHandle *h) {
  return TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, id.memref.buffer, id.memref.size, flags, h);
}

/* fn runs on the opened object; the handle is closed after it unless fn
 * consumed it (a deletion) or the object was found corrupt (which closes
 * its own handle). */
TEE_Result with_object(const TEE_Param &id, uint32_t flags, TEE_Result (*fn)(TEE_ObjectHandle, TEE_Param *),
                       TEE_Param *p, bool consumes = false) {
  TEE_ObjectHandle h = TEE_HANDLE_NULL;
  TEE_Result r = open(id, flags, &h);
  if (r != TEE_SUCCESS) return r;
  r = fn(h, p);
  if (!consumes && r != TEE_ERROR_CORRUPT_OBJECT) TEE_CloseObject(h);
  return r;
}

TEE_Result read_all(TEE_ObjectHandle h, TEE_Param *p) {
  TEE_ObjectInfo info;
  TEE_Result r = TEE_GetObjectInfo1(h, &info);
  if (r != TEE_SUCCESS) return r;
  if (p[1].memref.size < info.dataSize) {
    p[1].memref.size = info.dataSize;
    return TEE_ERROR_SHORT_BUFFER;
  }
  uint32_t n = 0;
  r = TEE_ReadObjectData(h, p[1].memref.buffer, info.dataSize, &n);
  p[1].memref.size = r == TEE_SUCCESS ? n : 0;
  return r;
}

TEE_Result write_at(TEE_ObjectHandle h, TEE_Param *p) {
  TEE_Result r = TEE_SeekObjectData(h, (int32_t)p[2].value.a, TEE_DATA_SEEK_SET);
  return r == TEE_SUCCESS ? TEE_WriteObjectData(h, p[1].memref.buffer, p[1].memref.size) : r;
}

TEE_Result truncate(TEE_ObjectHandle h, TEE_Param *p) { return TEE_TruncateObjectData(h, p[2].value.a); }

TEE_Result rename(TEE_ObjectHandle h, TEE_Param *p) {
  return TEE_RenamePersistentObject(h, p[1].memref.buffer, p[1].memref.size);
}

TEE_Result remove(TEE_ObjectHandle h, TEE_Param *) { return TEE_CloseAndDeletePersistentObject1(h); }

TEE_Result list(TEE_Param &out) {
  TEE_ObjectEnumHandle e = nullptr;
  TEE_Result r = TEE_AllocatePersistentObjectEnumerator(&e);
  if (r != TEE_SUCCESS) return r;
  uint8_t *o = static_cast<uint8_t *>(out.memref.buffer);
  uint32_t used = 0;
  r = TEE_StartPersistentObjectEnumerator(e, TEE_STORAGE_PRIVATE);
  if (r == TEE_ERROR_ITEM_NOT_FOUND) r = TEE_SUCCESS;  // nothing stored
  else if (r == TEE_SUCCESS) {
    for (;;) {
      uint8_t id[TEE_OBJECT_ID_MAX_LEN];
      uint32_t len = 0;
      TEE_ObjectInfo info;
      r = TEE_GetNextPersistentObject(e, &info, id, &len);
      if (r == TEE_ERROR_ITEM_NOT_FOUND) {
        r = TEE_SUCCESS;
        break;
      }
      if (r != TEE_SUCCESS) break;
      if (used + 8 + len > out.memref.size) {
        r = TEE_ERROR_SHORT_BUFFER;
        break;
      }
      wr32(o + used, len);
      memcpy(o + used + 4, id, len);
      wr32(o + used + 4 + len, info.dataSize);
      used += 8 + len;
    }
  }
  TEE_FreePersistentObjectEnumerator(e);
  out.memref.size = used;
  return r;
}

/* The partition named by p0: its device handle and, with a partition id, its client. */
int32_t partition(const TEE_Param &in, uint32_t need, vesk_stor_handle *device, vesk_stor_handle *client) {
  const uint8_t *b = static_cast<const uint8_t *>(in.memref.buffer);
  if (in.memref.size < need) return -2;
  int32_t r = vesk_stor_device_init(rd32(b), b + 4, device);
  if (r == 0 && client) r = vesk_stor_open_partition(device, rd32(b + 20), client);
  return r;
}

}  // namespace

extern "C" TEE_Result gpcheck_store(uint32_t command, uint32_t, TEE_Param *p) {
  vesk_stor_handle d{}, c{};
  int32_t s;
  TEE_Time t{};
  switch (command) {
    case 40: {
      TEE_ObjectHandle h = TEE_HANDLE_NULL;
      const TEE_Result r = TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, p[0].memref.buffer, p[0].memref.size,
                                                      p[2].value.a ? p[2].value.a : kAll, TEE_HANDLE_NULL,
                                                      p[1].memref.size ? p[1].memref.buffer : nullptr,
                                                      p[1].memref.size, &h);
      if (h) TEE_CloseObject(h);
      return r;
    }
    case 41: return with_object(p[0], kRW, read_all, p);
    case 42: return with_object(p[0], kRW, write_at, p);
    case 43: return with_object(p[0], kRW, truncate, p);
    case 44: return with_object(p[0], kAll, rename, p);
    case 45: return with_object(p[0], kAll, remove, p, true);  // the handle goes with the object
    case 46: return list(p[1]);
    case 50: TEE_GetREETime(&t); return put_time(p[1], t);
    case 51: TEE_GetSystemTime(&t); return put_time(p[1], t);
    case 52: t.seconds = p[2].value.a; t.millis = p[2].value.b; return TEE_SetTAPersistentTime(&t);
    case 53: {
      const TEE_Result r = TEE_GetTAPersistentTime(&t);
      const TEE_Result w = put_time(p[1], t);
      return r != TEE_SUCCESS ? r : w;
    }
    case 54: {
      const uint64_t start = vesk_get_uptime();
      const TEE_Result r = TEE_Wait(p[2].value.a);
      const uint64_t passed = vesk_get_uptime() - start;
      uint8_t b[8];
      wr32(b, (uint32_t)passed);
      wr32(b + 4, (uint32_t)(passed >> 32));
      const TEE_Result w = put(p[1], b, 8);
      return r != TEE_SUCCESS ? r : w;
    }
    case 60: return (TEE_Result)partition(p[0], 20, &d, nullptr);
    case 61: {
      s = partition(p[0], 28, &d, nullptr);
      const uint8_t *b = static_cast<const uint8_t *>(p[0].memref.buffer);
      if (s == 0) s = vesk_stor_add_partition(&d, rd32(b + 20), rd32(b + 24));
      return (TEE_Result)s;
    }
    case 62:
    case 63: {
      s = partition(p[0], 32, &d, &c);
      const uint8_t *b = static_cast<const uint8_t *>(p[0].memref.buffer);
      if (s != 0) return (TEE_Result)s;
      const uint32_t first = rd32(b + 24), count = rd32(b + 28);
      if (p[1].memref.size < count * 512) {
        p[1].memref.size = count * 512;
        return TEE_ERROR_SHORT_BUFFER;
      }
      s = command == 62 ? vesk_stor_write_sectors(&c, first, count, p[1].memref.buffer)
                        : vesk_stor_read_sectors(&c, first, count, p[1].memref.buffer);
      if (command == 63 && s == 0) p[1].memref.size = count * 512;
      return (TEE_Result)s;
    }
    default: return TEE_ERROR_NOT_SUPPORTED;
  }
}
