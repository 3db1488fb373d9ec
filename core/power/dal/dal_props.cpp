// Device configuration properties over the selected chip's blob
// (DALProp.h). The blob is decoded with explicit little-endian reads; a
// position that would leave the blob ends the walk with -1.
#include <atomic>
#include <cstring>

#include "DALProp.h"
#include "hw/hw.h"

namespace {

std::atomic<const DalPropInfoEntry *> g_table{nullptr};
std::atomic<const DalPropInfo *> g_selected{nullptr};
std::atomic<bool> g_chosen{false};
std::atomic<uint32_t> g_version{0};

// The framework's log keeps nothing on this board.
void dal_log(const char *, ...) {}

uint32_t rd(const uint8_t *blob, uint32_t at) {
  const uint8_t *p = blob + at;
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

const DalPropInfo *selected() {
  if (!g_chosen.load(std::memory_order_acquire)) {
    const uint32_t hw = hw_read32(DALPROP_HW_VERSION_PA);
    const DalPropInfo *info = nullptr;
    for (const DalPropInfoEntry *e = g_table.load(std::memory_order_acquire); e && e->info; ++e)
      if (e->chip_id == hw >> 16) {
        info = e->info;
        break;
      }
    g_version.store(hw & 0xFFFFu, std::memory_order_release);
    g_selected.store(info, std::memory_order_release);
    g_chosen.store(true, std::memory_order_release);
  }
  return g_selected.load(std::memory_order_acquire);
}

struct Blob {
  const uint8_t *p;
  uint32_t size;
  bool has(uint32_t at, uint32_t n) const { return at <= size && n <= size - at; }
  uint32_t word(uint32_t at) const { return rd(p, at); }
};

Blob blob_of(const DalPropInfo *info) {
  Blob b{info->dir, 0};
  b.size = rd(info->dir, 0);
  return b;
}

// The block of a device id, or 0 when there is none.
uint32_t device_block(const Blob &b, uint32_t id, bool *found) {
  const uint32_t n = b.word(20);
  for (uint32_t i = 0; i < n && b.has(24 + 8 * i, 8); i++)
    if (b.word(24 + 8 * i) == id) {
      *found = true;
      return b.word(28 + 8 * i);
    }
  *found = false;
  return 0;
}

// Bytes a property's value takes after its header, or 0 for an unknown type.
uint32_t value_bytes(const Blob &b, uint32_t type, uint32_t at) {
  switch (type) {
    case DALPROP_STORED_UINT32:
    case DALPROP_STORED_STRING:
    case DALPROP_STORED_STRUCT:
    case DALPROP_STORED_WORDS:
    case DALPROP_STORED_BYTES: return 4;
    case DALPROP_STORED_INLINE_BYTES: return b.has(at, 1) ? ((b.p[at] + 2u + 3u) & ~3u) : 0;
    default: return 0;
  }
}

int32_t decode(const DalPropInfo *info, const Blob &b, uint32_t type, uint32_t at, DALSYSPropertyVar *out) {
  const uint32_t v = b.word(at);
  switch (type) {
    case DALPROP_STORED_UINT32: *out = {DALPROP_ATTR_TYPE_UINT32, 4, v}; return 0;
    case DALPROP_STORED_INLINE_BYTES:
      *out = {DALPROP_ATTR_TYPE_BYTE_SEQ, b.p[at] + 1u, reinterpret_cast<uintptr_t>(b.p + at + 1)};
      return 0;
    case DALPROP_STORED_STRING: {
      const uint32_t off = b.word(8) + v;
      if (!b.has(off, 1)) return -1;
      const char *s = reinterpret_cast<const char *>(b.p + off);
      *out = {DALPROP_ATTR_TYPE_STRING_PTR, static_cast<uint32_t>(strnlen(s, b.size - off)), reinterpret_cast<uintptr_t>(s)};
      return 0;
    }
    case DALPROP_STORED_STRUCT: {
      const DalPropStructPtr &e = info->structs[v];
      *out = {DALPROP_ATTR_TYPE_UINT32_SEQ, e.length, reinterpret_cast<uintptr_t>(e.pointer)};
      return 0;
    }
    case DALPROP_STORED_WORDS: {
      const uint32_t off = b.word(16) + v;
      if (!b.has(off, 4)) return -1;
      *out = {DALPROP_ATTR_TYPE_UINT32_SEQ, b.word(off) + 1u, reinterpret_cast<uintptr_t>(b.p + off + 4)};
      return 0;
    }
    case DALPROP_STORED_BYTES: {
      const uint32_t off = b.word(12) + v;
      if (!b.has(off, 1)) return -1;
      *out = {DALPROP_ATTR_TYPE_BYTE_SEQ, b.p[off] + 1u, reinterpret_cast<uintptr_t>(b.p + off + 1)};
      return 0;
    }
    default: dal_log("Unknown type- pPropVar:0x%x", out); return -1;
  }
}

enum class Walk { kFound, kEnd, kError };

// Walks one block from at: kFound with *out set, kEnd at the marker.
Walk walk(const DalPropInfo *info, const Blob &b, uint32_t at, const char *name, uint32_t id, DALSYSPropertyVar *out,
          int32_t *rc) {
  for (;;) {
    if (!b.has(at, 4)) return Walk::kError;
    const uint32_t head = b.word(at);
    if (head == DALPROP_END_MARKER) return Walk::kEnd;
    const uint32_t type = head >> 24;
    const uint32_t field = (head & DALPROP_BY_NUMBER) ? (head & 0x7FFFFFu) : (head & 0xFFFFFFu);
    bool hit;
    if (name) {
      const uint32_t off = b.word(4) + field;
      hit = !(head & DALPROP_BY_NUMBER) && b.has(off, 1) &&
            std::strncmp(reinterpret_cast<const char *>(b.p + off), name, b.size - off) == 0;
    } else {
      hit = field == id;
    }
    if (hit) {
      out->type = type;
      if (!b.has(at + 4, 4)) return Walk::kError;
      *rc = decode(info, b, type, at + 4, out);
      return Walk::kFound;
    }
    const uint32_t skip = value_bytes(b, type, at + 4);
    if (skip == 0) {
      dal_log("Unknown prop value- pPropVar:0x%x", out);
      dal_log("SkipProp error- pszName:%s", name);
      return Walk::kError;
    }
    at += 4 + skip;
  }
}

// The version block of a device block, or 0.
uint32_t version_block(const DalPropInfo *, const Blob &b, uint32_t block) {
  if (!b.has(block, 8)) return 0;
  const uint32_t head = b.word(block);
  if (head >> 24 != DALPROP_STORED_WORDS || (head & DALPROP_BY_NUMBER)) return 0;
  const uint32_t noff = b.word(4) + (head & 0xFFFFFFu);
  if (!b.has(noff, 18) || std::strcmp(reinterpret_cast<const char *>(b.p + noff), "DevCfgVersionInfo") != 0) return 0;
  const uint32_t off = b.word(16) + b.word(block + 4);
  if (!b.has(off, 4)) return 0;
  const uint32_t count = b.word(off) + 1;
  const uint32_t version = g_version.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < count && b.has(off + 4 + 4 * i, 4); i++) {
    const uint32_t e = b.word(off + 4 + 4 * i);
    if (e >> 16 == version) return block + (e & 0xFFFFu);
  }
  return 0;
}

}  // namespace

extern "C" {

void DALSYS_SetPropertyInfoTable(const DalPropInfoEntry *table) {
  g_table.store(table, std::memory_order_release);
  g_chosen.store(false, std::memory_order_release);
}

const DalPropInfo *DALSYS_GetChipPropInfo(uint32_t which) { return which == 0 ? selected() : nullptr; }

int32_t DALSYS_GetDALPropertyHandle(uint32_t device_id, DALSYSPropertyHandle *h) {
  if (!h) return -1;
  *h = DALSYSPropertyHandle{};
  const DalPropInfo *info = selected();
  bool found = false;
  const uint32_t block = info ? device_block(blob_of(info), device_id, &found) : 0;
  if (!found) {
    dal_log("Failed- DeviceId:0x%x", device_id);
    return -1;
  }
  *h = DALSYSPropertyHandle{info, block};
  return 0;
}

int32_t DALSYS_GetDALPropertyHandleStr(const char *device_name, DALSYSPropertyHandle *h) {
  if (!h) return -1;
  *h = DALSYSPropertyHandle{};
  const DalPropInfo *info = selected();
  if (!info || !device_name) return -1;
  const DalStringDevice *e = dal_string_device_find(info->string_devices, info->string_device_count, device_name);
  if (!e) {
    dal_log("Failed- pszDevName:%s DALPROP_PropsInfo:0x%x", device_name, info);
    return -1;
  }
  *h = DALSYSPropertyHandle{info, e->props};
  return 0;
}

int32_t DALSYS_GetPropertyValue(const DALSYSPropertyHandle *h, const char *name, uint32_t id, DALSYSPropertyVar *out) {
  if (!h || !out) return -1;
  if (!h->info) {
    dal_log("DALPROP_PropsInfo is NULL- pszName:%s", name);
    return -1;
  }
  const Blob b = blob_of(h->info);
  if (!h->info->dir || h->block == 0) {
    dal_log("pDALPropsDir or pbDevicePropsPos is NULL- pszName:%s", name);
    return -1;
  }
  bool common = false;
  const uint32_t common_block = device_block(b, 0, &common);
  (void)common_block;
  // The first device entry's block is the common one when id 0 is listed.
  const uint32_t first_block = b.has(28, 4) ? b.word(28) : 0;
  uint32_t blocks[3];
  uint32_t n = 0;
  if (const uint32_t v = version_block(h->info, b, h->block)) blocks[n++] = v;
  blocks[n++] = h->block;
  if (common && first_block != h->block) blocks[n++] = first_block;
  for (uint32_t i = 0; i < n; i++) {
    int32_t rc = -1;
    switch (walk(h->info, b, blocks[i], name, id, out, &rc)) {
      case Walk::kFound: return rc;
      case Walk::kError: return -1;
      case Walk::kEnd: break;
    }
  }
  dal_log("Property not found- pszName:%s", name);
  return -1;
}

int32_t dal_prop_get_u32_default(const DALSYSPropertyHandle *h, const char *name, uint32_t *out, uint32_t def) {
  DALSYSPropertyVar v{};
  const int32_t rc = DALSYS_GetPropertyValue(h, name, 0, &v);
  if (out) *out = rc == 0 ? static_cast<uint32_t>(v.value) : def;
  return rc;
}

int32_t dal_prop_get_u32(uint32_t, const DALSYSPropertyHandle *h, const char *name, uint32_t *out) {
  DALSYSPropertyVar v{};
  if (!out || DALSYS_GetPropertyValue(h, name, 0, &v) != 0) return 0;
  *out = static_cast<uint32_t>(v.value);
  return 1;
}

}  // extern "C"
