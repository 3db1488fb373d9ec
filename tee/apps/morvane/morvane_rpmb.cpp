// The rollback-resistance store: key ids recorded in the replay-protected
// memory block, region 2 of the partition (1,536 u64 slots, 0 free), with a
// cache of the whole region loaded on first use and freed at shutdown.
//
// The store is opened only by opening the RPMB partitions, which nothing in
// this system does (the library serves no replay-protected device): it
// stays closed, every call succeeds without touching storage, and no key is
// rollback resistant. The opened paths are kept whole for a platform that
// opens it.
#include "farrow_gp_storage.h"
#include "morvane_internal.h"

namespace {

constexpr uint32_t kSectorBytes = 512;
struct Region {
  uint32_t first, sectors;
};
constexpr Region kRegions[KM_RPMB_REGIONS] = {{0, 8}, {8, 8}, {16, 24}};
constexpr uint32_t kKeyIdRegion = 2;
constexpr uint32_t kTableBytes = 24 * kSectorBytes;
constexpr uint32_t kSlots = kTableBytes / 8, kSlotsPerSector = kSectorBytes / 8;
constexpr int32_t kNotOpened = -14, kIoFailed = -8;

struct Store {
  uint8_t opened = 0;
  vesk_stor_handle *handle = nullptr;
  uint8_t *cache = nullptr;
};
Store g;

int32_t check(uint32_t region, uint32_t len, uint32_t offset) {
  if (!g.handle) {
    KM_LOG("Partition not opened for writing!");
    return kNotOpened;
  }
  if (region >= KM_RPMB_REGIONS) {
    KM_LOG("Invalid Partition: %u", (unsigned)region);
    return KM_E_INVALID_ARGUMENT;
  }
  if (len % kSectorBytes) {
    KM_LOG("Invalid buflen: %u", (unsigned)len);
    return KM_E_INVALID_ARGUMENT;
  }
  if (offset + len / kSectorBytes > kRegions[region].sectors) {
    KM_LOG("Invalid partition_offset: %u", (unsigned)offset);
    KM_LOG("partition_len: %u", (unsigned)kRegions[region].sectors);
    KM_LOG("buflen: %u", (unsigned)len);
    return KM_E_INVALID_ARGUMENT;
  }
  return 0;
}

uint64_t slot(uint32_t i) { return km_rd64(g.cache + 8 * i); }

}  // namespace

int32_t km_rpmb_read_sectors(uint32_t region, void *buf, uint32_t len, uint32_t offset) {
  if (!buf) return KM_E_INVALID_ARGUMENT;
  if (!g.opened) return 0;
  if (const int32_t r = check(region, len, offset)) return r;
  const int32_t r = vesk_stor_read_sectors(g.handle, kRegions[region].first + offset, len / kSectorBytes, buf);
  if (r) {
    KM_LOG("vesk_stor_read_sectors() failed=%ld!", (long)r);
    return kIoFailed;
  }
  return 0;
}

int32_t km_rpmb_write_sectors(uint32_t region, const void *buf, uint32_t len, uint32_t offset) {
  if (!buf) return KM_E_INVALID_ARGUMENT;
  if (!g.opened) return 0;
  if (const int32_t r = check(region, len, offset)) return r;
  const int32_t r = vesk_stor_write_sectors(g.handle, kRegions[region].first + offset, len / kSectorBytes, buf);
  if (r) {
    KM_LOG("vesk_stor_write_sectors() failed=%ld!", (long)r);
    return kIoFailed;
  }
  return 0;
}

int32_t rpmb_alloc_read(void) {
  if (g.cache) return 0;
  auto *c = static_cast<uint8_t *>(km_zalloc(kTableBytes));
  if (!c) return KM_E_MEMORY;
  g.cache = c;
  const int32_t r = km_rpmb_read_sectors(kKeyIdRegion, g.cache, kTableBytes, 0);
  if (r) {
    km_log_fail("rpmb_alloc_read", __LINE__, r);
    km_wipe_free(g.cache, kTableBytes);
    g.cache = nullptr;
  }
  return r;
}

int km_rpmb_opened(void) { return g.opened; }

int32_t km_check_key_id_rpmb(uint64_t key_id) {
  if (!g.opened) return 0;
  if (const int32_t r = rpmb_alloc_read()) return r;
  for (uint32_t i = 0; i < kSlots; i++)
    if (slot(i) == key_id) {
      KM_LOG("key_id in %s: %llu", "rpmb", (unsigned long long)key_id);
      return 0;
    }
  KM_LOG("key id not present %s: %llu", "rpmb", (unsigned long long)key_id);
  return KM_E_INVALID_KEY_BLOB;
}

int32_t km_add_key_id_rpmb(uint64_t key_id) {
  if (!g.opened) return 0;
  if (const int32_t r = rpmb_alloc_read()) return r;
  for (uint32_t i = 0; i < kSlots; i++) {
    if (slot(i)) continue;
    km_wr64(g.cache + 8 * i, key_id);
    const uint32_t sector = i / kSlotsPerSector;
    return km_rpmb_write_sectors(kKeyIdRegion, g.cache + sector * kSectorBytes, kSectorBytes, sector);
  }
  return KM_E_KEY_MAX_OPS_EXCEEDED;
}

void km_rpmb_release(void) {
  if (g.cache) km_wipe_free(g.cache, kTableBytes);
  g.cache = nullptr;
}
