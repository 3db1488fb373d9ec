/*
 * The secure item store's version table: one counter per stored item (list
 * and id), kept here as a persistent object of Quillon's trusted storage so
 * that the normal world, which holds the records, cannot turn a counter
 * back. The store files a record with a version above its item's counter
 * and then raises the counter; a record below its counter is an older copy
 * put back, which the store refuses. Counters only go up: a deleted item
 * keeps its counter (raised past its last record).
 *
 * Object "secure-store-versions": u32 "SSVT", u32 state (1: records of the
 * format without a version may still be read, 2: no longer), u32 count,
 * then count entries {u8 list, u8 flags (1: the item was deleted), u16 id,
 * u32 counter} by list and id.
 *
 * The trusted storage itself is what bounds this: without replay-protected
 * memory the normal world can put back Quillon's whole storage folder as
 * copied at one moment, and then the counters of that moment.
 */
#include "farrow_gp_storage.h"
#include "quillon_internal.h"

namespace {

constexpr char kObjectId[] = "secure-store-versions";
constexpr uint32_t kMagic = 0x54565353u, kHead = 12, kEntry = 8;
constexpr uint32_t kFlags = TEE_DATA_FLAG_ACCESS_READ | TEE_DATA_FLAG_ACCESS_WRITE;

struct Table {
  bool loaded = false;
  uint32_t state = 0;  // 0 no table
  uint32_t count = 0;
  uint8_t entries[QSTORE_VERSIONS_MAX * kEntry];
};
Table g_table;

uint32_t key_of(const uint8_t *e) { return (uint32_t)e[0] << 16 | q_rd16(e + 2); }

/* Reads the object once: 0, or the storage's error (the table stays
 * unloaded, so a later call tries again). */
TEE_Result load() {
  if (g_table.loaded) return TEE_SUCCESS;
  TEE_ObjectHandle h = TEE_HANDLE_NULL;
  TEE_Result r = TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, kObjectId, sizeof kObjectId - 1, kFlags, &h);
  if (r == TEE_ERROR_ITEM_NOT_FOUND) {
    g_table.state = 0;
    g_table.count = 0;
    g_table.loaded = true;
    return TEE_SUCCESS;
  }
  if (r != TEE_SUCCESS) return r;
  uint8_t head[kHead];
  uint32_t n = 0;
  r = TEE_ReadObjectData(h, head, kHead, &n);
  if (r == TEE_SUCCESS && n == 0) {
    // An object a power cut left before its first content: no table yet.
    TEE_CloseObject(h);
    g_table.state = 0;
    g_table.count = 0;
    g_table.loaded = true;
    return TEE_SUCCESS;
  }
  if (r == TEE_SUCCESS && (n != kHead || q_rd32(head) != kMagic || q_rd32(head + 8) > QSTORE_VERSIONS_MAX))
    r = TEE_ERROR_CORRUPT_OBJECT;
  const uint32_t count = r == TEE_SUCCESS ? q_rd32(head + 8) : 0;
  if (r == TEE_SUCCESS) r = TEE_ReadObjectData(h, g_table.entries, count * kEntry, &n);
  if (r == TEE_SUCCESS && n != count * kEntry) r = TEE_ERROR_CORRUPT_OBJECT;
  TEE_CloseObject(h);
  if (r != TEE_SUCCESS) return r;
  g_table.state = q_rd32(head + 4);
  g_table.count = count;
  g_table.loaded = true;
  return TEE_SUCCESS;
}

/* Writes the table whole (the trusted storage keeps the old or the new
 * object across a power cut). */
TEE_Result store(uint32_t state, uint32_t count) {
  uint8_t head[kHead];
  q_wr32(head, kMagic);
  q_wr32(head + 4, state);
  q_wr32(head + 8, count);
  const uint32_t n = kHead + count * kEntry;
  uint8_t *buf = static_cast<uint8_t *>(vesk_malloc(n));
  if (!buf) return TEE_ERROR_OUT_OF_MEMORY;
  memcpy(buf, head, kHead);
  memcpy(buf + kHead, g_table.entries, count * kEntry);
  TEE_ObjectHandle h = TEE_HANDLE_NULL;
  TEE_Result r = TEE_OpenPersistentObject(TEE_STORAGE_PRIVATE, kObjectId, sizeof kObjectId - 1, kFlags, &h);
  if (r == TEE_ERROR_ITEM_NOT_FOUND) {
    // Made with its content, so that no empty table is ever filed.
    r = TEE_CreatePersistentObject(TEE_STORAGE_PRIVATE, kObjectId, sizeof kObjectId - 1, kFlags, TEE_HANDLE_NULL,
                                   buf, n, &h);
  } else if (r == TEE_SUCCESS) {
    r = TEE_SeekObjectData(h, 0, TEE_DATA_SEEK_SET);
    if (r == TEE_SUCCESS) r = TEE_WriteObjectData(h, buf, n);
  }
  vesk_free(buf);
  if (h) TEE_CloseObject(h);
  return r;
}

/* The entry of a key, or where it goes (*found false). */
uint32_t find(uint32_t key, bool *found) {
  uint32_t lo = 0, hi = g_table.count;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2, k = key_of(g_table.entries + mid * kEntry);
    if (k == key) {
      *found = true;
      return mid;
    }
    if (k < key) lo = mid + 1;
    else hi = mid;
  }
  *found = false;
  return lo;
}

}  // namespace

bool damaged(TEE_Result r) { return r == TEE_ERROR_CORRUPT_OBJECT || r == TEE_ERROR_CORRUPT_OBJECT_2; }

uint32_t q_store_versions_read(uint8_t *out, uint32_t cap) {
  const TEE_Result r = load();
  if (r != TEE_SUCCESS && !damaged(r)) return QSTORE_VERSIONS_UNAVAILABLE;
  const uint32_t count = r == TEE_SUCCESS ? g_table.count : 0;
  if (cap < 8 + count * kEntry) return QSTORE_VERSIONS_NO_ROOM;
  q_wr32(out, r == TEE_SUCCESS ? g_table.state : QSTORE_STATE_DAMAGED);
  q_wr32(out + 4, count);
  memcpy(out + 8, g_table.entries, count * kEntry);
  return 0;
}

uint32_t q_store_versions_raise(uint32_t state, const uint8_t *entries, uint32_t count) {
  // A damaged table is left as it is (for an investigation), never made anew.
  const TEE_Result lr = load();
  if (lr != TEE_SUCCESS) return damaged(lr) ? QSTORE_VERSIONS_REFUSED : QSTORE_VERSIONS_UNAVAILABLE;
  // The new table is built in place and put back when it cannot be filed.
  static uint8_t saved[QSTORE_VERSIONS_MAX * kEntry];
  const uint32_t old_count = g_table.count;
  memcpy(saved, g_table.entries, old_count * kEntry);
  uint32_t result = 0;
  for (uint32_t i = 0; i < count && result == 0; i++) {
    const uint8_t *e = entries + i * kEntry;
    bool found = false;
    const uint32_t at = find(key_of(e), &found);
    uint8_t *slot = g_table.entries + at * kEntry;
    if (found) {
      // A higher counter comes with its flags.
      if (q_rd32(e + 4) > q_rd32(slot + 4)) {
        slot[1] = e[1];
        q_wr32(slot + 4, q_rd32(e + 4));
      }
      continue;
    }
    if (g_table.count == QSTORE_VERSIONS_MAX) {
      result = QSTORE_VERSIONS_NO_ROOM;
      break;
    }
    memmove(slot + kEntry, slot, (g_table.count - at) * kEntry);
    memset(slot, 0, kEntry);
    slot[0] = e[0];
    slot[1] = e[1];
    q_wr16(slot + 2, q_rd16(e + 2));
    q_wr32(slot + 4, q_rd32(e + 4));
    g_table.count++;
  }
  const uint32_t new_state = state > g_table.state ? state : g_table.state;
  if (result == 0 && store(new_state, g_table.count) != TEE_SUCCESS) {
    // What the object holds now is read again at the next call.
    g_table.loaded = false;
    return QSTORE_VERSIONS_UNAVAILABLE;
  }
  if (result != 0) {
    memcpy(g_table.entries, saved, old_count * kEntry);
    g_table.count = old_count;
    return result;
  }
  g_table.state = new_state;
  return 0;
}
