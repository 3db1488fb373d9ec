// The image agents (fota_main.h): the raw copy, the LZO-compressed blocks
// and the delta engine's run, with the engine's ports over the update
// partitions, the FOTA pool and the activity indicator.
#include <lzo/lzo1x.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fota_api.h"
#include "fota_common_priv.h"
#include "fota_internal.h"
#include "fota_main.h"
#include "kd_delta.h"
#include "memheap.h"
#include "plix_tlmm.h"
#include "rtos/rtos.h"
#include "tlmm.h"
#include "ymra_os.h"
#include "zelt.h"
#include "zelt_mem.h"

using namespace fota_internal;

namespace {

constexpr uint32_t kEntryPartition = 16, kEntryPayloadSize = 218, kEntryPayloadOffset = 222, kEntryAgentType = 226;
constexpr uint32_t kLzoHeader = 16, kLzoChunkHeader = 8;
constexpr char kLzoTag[12] = {'C', 'o', 'm', 'p', 'r', 'e', 's', 's', 'o', 'r', 'X', '\0'};
constexpr uint32_t kDeltaHeader = 12;
constexpr uint32_t kWindowBlock = 128 * 1024; // a block write of the memory windows
constexpr uint32_t kBackupPauseMs = 25;
constexpr uint32_t kActivityTicks = 1000;

uint16_t partition_of(const uint8_t *entry) { return le16(entry + kEntryPartition); }
uint32_t payload_of(const uint8_t *entry) { return le32(entry + kEntryPayloadOffset); }

// The ports' record, shared with the delta agent.
struct Ports {
  uint32_t backup_base = 0;
  uint32_t image_base = 0; // added to image addresses (a compressed image expanded in the pool's window)
  uint32_t block_size = 0;
  uint32_t sectors[YMRA_FOTA_DELTA_SECTORS_MAX] = {};
};
Ports g_ports;

// The activity indicator.
struct Activity {
  bool enabled = false;
  bool configured = false;
  uint8_t level = 0;
  uint32_t id = 0;
  uint64_t last = 0;
};
Activity g_activity;

uint32_t port_result(bool ok) { return ok ? KD_OK : KD_ERR_PORT; }

}  // namespace

extern "C" {

// ---- activity and time ------------------------------------------------------------

int32_t fota_timetick_get(uint64_t *out) {
  if (!out) return -2;
  *out = rtos_time_get();
  return 0;
}

int fota_activity_gpio_init(void) {
  fota_timetick_get(&g_activity.last);
  if (g_activity.configured) return 0;
  g_activity.configured = true;
  uint32_t id = 0;
  if (TLMM_GetGpioPinId(FOTA_ACTIVITY_PIN, &id) != 0) return 0;
  const plix_tlmm_config cfg{FOTA_ACTIVITY_PIN, 0, 1, 0, 0};
  if (plix_TLMM_Configure_Gpio(id, &cfg) != PLIX_TLMM_OK) return 0;
  g_activity.id = id;
  g_activity.enabled = true;
  return 1;
}

void fota_activity_tick(void) {
  uint64_t now = 0;
  if (fota_timetick_get(&now) != 0 || now - g_activity.last <= kActivityTicks) return;
  g_activity.last = now;
  if (!g_activity.enabled) return;
  g_activity.level = g_activity.level ? 0 : 1;
  plix_TLMM_Set_Gpio_Output(g_activity.id, FOTA_ACTIVITY_PIN, g_activity.level);
}

// ---- the FOTA pool ------------------------------------------------------------------

int fota_pool_alloc(fota_region *region, uint32_t size, void **address) {
  if (address) *address = nullptr;
  if (size == 0) return -1;
  if (!region) return -2;
  *region = nullptr;
  // The pool map cuts a region at the window's end; a caller that works in
  // all `size` bytes is refused instead.
  if (size > YMRA_FOTA_WINDOW_BYTES) return -4;
  void *at = nullptr;
  const int rc = fota_pool_map(region, 0, 0, size, &at);
  if (address) *address = at;
  return rc;
}

int fota_pool_map(fota_region *region, uint32_t zero, uint32_t offset, uint32_t size, void **address) {
  (void)zero;
  if (!address) return -1;
  *address = nullptr;
  if (size == 0) return -2;
  if (!region) return -3;
  *region = nullptr;
  if (offset >= YMRA_FOTA_WINDOW_BYTES) return -4;
  if (size > YMRA_FOTA_WINDOW_BYTES - offset) size = YMRA_FOTA_WINDOW_BYTES - offset; // an area ends at the window's end
  zelt_mem_pool_t pool = nullptr;
  if (zelt_mem_pool_attach("FOTA_POOL", &pool) != 0) return -3;
  zelt_mem_region_attr_t a;
  zelt_mem_region_attr_init(&a);
  a.mapping = ZELT_MEM_MAP_CONTIGUOUS;
  a.cache_attr = ZELT_MEM_ATTR_NONCACHEABLE;
  a.cache_mode = ZELT_MEM_CACHE_USE_ATTR;
  a.perm = ZELT_MEM_PERM_RW;
  a.physaddr = YMRA_FOTA_WINDOW_BASE + offset;
  zelt_mem_region_t r = nullptr;
  if (zelt_mem_region_create(&r, size, pool, &a) != 0) return -4;
  zelt_mem_region_attr_t got{};
  if (zelt_mem_region_attr_get(r, &got) != 0) {
    zelt_mem_region_delete(r);
    return -5;
  }
  *region = r;
  *address = reinterpret_cast<void *>(got.virtaddr);
  return 0;
}

void fota_pool_free(fota_region region) {
  if (region) zelt_mem_region_delete(region);
}

// ---- the delta engine's ports ---------------------------------------------------------

uint32_t KD_GetDelta(void *user, uint8_t *buffer, uint64_t offset, uint32_t size) {
  const auto *entry = static_cast<const uint8_t *>(user);
  const uint32_t at = payload_of(entry) + kDeltaHeader + (uint32_t)offset;
  ymra_fota_printf(2, 0, "Rdd [0x%02X] Offset: 0x%08X, Size: 0x%08X", YMRA_FOTA_PART_PACKAGE, (unsigned)offset,
                   (unsigned)size);
  return port_result(offset <= 0xFFFFFFFFull &&
                     ymra_fota_base_partition_data_read(YMRA_FOTA_PART_PACKAGE, at, buffer, size) == 1);
}

uint32_t KD_ReadImage(void *user, uint8_t *buffer, uint32_t address, uint32_t size) {
  const uint16_t id = partition_of(static_cast<const uint8_t *>(user));
  ymra_fota_printf(2, 0, "Rd  [0x%02X] Offset: 0x%08X, Size: 0x%08X", id, (unsigned)address, (unsigned)size);
  return port_result(ymra_fota_base_partition_data_read(id, g_ports.image_base + address, buffer, size) == 1);
}

uint32_t KD_WriteBlock(void *user, uint32_t address, const uint8_t *buffer) {
  const uint16_t id = partition_of(static_cast<const uint8_t *>(user));
  ymra_fota_printf(2, 0, "Wr  [0x%02X] Offset: 0x%08X, Size: 0x%08X", id, (unsigned)address,
                   (unsigned)g_ports.block_size);
  return port_result(ymra_fota_base_partition_block_write(id, g_ports.image_base + address, buffer) == 1);
}

uint32_t KD_ReadBackupBlock(void *, uint8_t *buffer, uint32_t offset, uint32_t size) {
  ymra_fota_printf(2, 0, "Rbb [0x%02X] Offset: 0x%08X, Size: 0x%08X", YMRA_FOTA_PART_SCRUB, (unsigned)offset,
                   (unsigned)size);
  ymra_os_taskSleep(ymra_os_ms2ticks(kBackupPauseMs));
  return port_result(
      ymra_fota_base_partition_data_read(YMRA_FOTA_PART_SCRUB, g_ports.backup_base + offset, buffer, size) == 1);
}

uint32_t KD_WriteBackupBlock(void *, uint32_t offset, const uint8_t *buffer) {
  ymra_fota_printf(2, 0, "Wbb [0x%02X] Offset: 0x%08X, Size: 0x%08X", YMRA_FOTA_PART_SCRUB,
                   (unsigned)(g_ports.backup_base + offset), (unsigned)g_ports.block_size);
  ymra_os_taskSleep(ymra_os_ms2ticks(kBackupPauseMs));
  return port_result(ymra_fota_base_partition_block_write(YMRA_FOTA_PART_SCRUB, g_ports.backup_base + offset, buffer) ==
                     1);
}

uint32_t KD_GetBlockSize(void *user) {
  uint32_t block = 0, size = 0;
  const uint16_t id = partition_of(static_cast<const uint8_t *>(user));
  if (id == 19 || id == 20) return g_ports.block_size = kWindowBlock;
  if (!ymra_fota_base_partition_info_get(id, &block, &size)) return 0;
  g_ports.block_size = block;
  return block;
}

uint32_t KD_Progress(void *, uint32_t percent) {
  ymra_fota_printf(0, 0, "Prctg %d", (int)percent);
  return KD_OK;
}

// The engine's messages come formatted ("%s" and the line); they go on
// to the AT ports as they are.
uint32_t KD_Trace(void *, const char *format, ...) {
  char line[YMRA_FOTA_REPORT_LINE_BYTES];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  return fota_urc_forward("%s", line) < 0 ? KD_ERR_PORT : KD_OK;
}

uint32_t KD_WatchDog(void) {
  fota_activity_tick();
  return KD_OK;
}

// ---- the agents ----------------------------------------------------------------------

int fota_agent_raw(uint8_t *entry) {
  ymra_fota_printf(0, 0, "Starting agent raw");
  const uint32_t size = le32(entry + kEntryPayloadSize);
  const uint16_t id = partition_of(entry);
  if (size == 0) return -2;
  uint32_t block = 0, psize = 0;
  if (!ymra_fota_base_partition_info_get(id, &block, &psize)) return -3;
  auto *buf = static_cast<uint8_t *>(zelt_malloc(block));
  if (!buf) return -4;
  int rc = 0;
  for (uint32_t o = 0; rc == 0 && o < size; o += block) {
    ymra_fota_printf(1, 0, "Prctg %d", (int)((uint64_t)o * 100 / size));
    uint32_t n = block;
    if (size - o < block) {
      std::memset(buf, 0xFF, block);
      n = size - o;
    }
    ymra_fota_printf(2, 0, "Rb  [0x%02X] Offset: 0x%08X, Size: 0x%08X", YMRA_FOTA_PART_PACKAGE,
                     (unsigned)(payload_of(entry) + o), (unsigned)n);
    if (!ymra_fota_base_partition_data_read(YMRA_FOTA_PART_PACKAGE, payload_of(entry) + o, buf, n)) {
      rc = -5;
      break;
    }
    ymra_fota_printf(2, 0, "Wr  [0x%02X] Offset: 0x%08X, Size: 0x%08X", id, (unsigned)o, (unsigned)n);
    if (!ymra_fota_base_partition_block_write(id, o, buf)) rc = -6;
  }
  zelt_free(buf);
  if (rc == 0) ymra_fota_printf(0, 0, "Done");
  return rc;
}

int fota_agent_lzo(uint8_t *entry) {
  ymra_fota_printf(0, 0, "Starting agent type 1");
  if (lzo_init() != LZO_E_OK) return -1;
  const uint16_t id = partition_of(entry);
  const uint32_t base = payload_of(entry);
  uint8_t header[kLzoHeader];
  if (!ymra_fota_base_partition_data_read(YMRA_FOTA_PART_PACKAGE, base, header, sizeof header)) return -2;
  if (std::memcmp(header, kLzoTag, sizeof kLzoTag) != 0) return -3;
  uint32_t block = 0, psize = 0;
  if (!ymra_fota_base_partition_info_get(id, &block, &psize)) return -9;
  uint32_t p = kLzoHeader, w = 0;
  for (;;) {
    uint8_t ch[kLzoChunkHeader];
    if (!ymra_fota_base_partition_data_read(YMRA_FOTA_PART_PACKAGE, base + p, ch, sizeof ch)) return -4;
    p += kLzoChunkHeader;
    const uint32_t plain = le32(ch), packed = le32(ch + 4);
    if (plain == 0 && packed == 0) {
      ymra_fota_printf(0, 0, "Done");
      return 0;
    }
    // Each chunk is one block of the partition: anything else is refused
    // before a byte is written (and bounds both buffers).
    if (plain != block || packed == 0 || packed > block + block / 16 + 64 + 3 || w > psize - block) return -8;
    auto *in = static_cast<uint8_t *>(zelt_malloc(packed));
    if (!in) return -5;
    auto *out = static_cast<uint8_t *>(zelt_malloc(plain));
    if (!out) {
      zelt_free(in);
      return -6;
    }
    int rc = 0;
    ymra_fota_printf(2, 0, "Rb  [0x%02X] Offset: 0x%08X, Size: 0x%08X", YMRA_FOTA_PART_PACKAGE, (unsigned)(base + p),
                     (unsigned)packed);
    lzo_uint got = plain;
    if (!ymra_fota_base_partition_data_read(YMRA_FOTA_PART_PACKAGE, base + p, in, packed))
      rc = -7;
    else if (lzo1x_decompress_safe(in, packed, out, &got, nullptr) != LZO_E_OK || got != plain)
      rc = -8;
    if (rc == 0) {
      ymra_fota_printf(2, 0, "Wr  [0x%02X] Offset: 0x%08X", id, (unsigned)w);
      if (!ymra_fota_base_partition_block_write(id, w, out)) rc = -9;
    }
    zelt_free(in);
    zelt_free(out);
    if (rc != 0) return rc;
    p += packed;
    w += plain;
  }
}

void fota_delta_image_base_set(uint32_t base) { g_ports.image_base = base; }

int fota_delta_backup_setup(uint16_t agent_type, uint32_t sectors) {
  uint32_t block = 0, size = 0;
  if (!ymra_fota_base_partition_info_get(YMRA_FOTA_PART_SCRUB, &block, &size)) return -1;
  g_ports.backup_base = agent_type == 8 || agent_type == 10 || agent_type == 13 ? 0 : size - block * sectors;
  return 0;
}

int fota_agent_delta(uint8_t *entry) {
  ymra_fota_printf(0, 0, "Starting agent kd");
  uint8_t h[kDeltaHeader];
  if (!ymra_fota_base_partition_data_read(YMRA_FOTA_PART_PACKAGE, payload_of(entry), h, sizeof h)) return -1;
  const uint32_t ram = le32(h), sector = le32(h + 4), sectors = le32(h + 8);
  // Bit 31 of the sectors word marks an object delta (an image delta's
  // count is at most 20).
  if (sectors & FOTA_DELTA_OBJECT) return fota_agent_object(entry, ram, sector, sectors & ~FOTA_DELTA_OBJECT);
  if (sectors > YMRA_FOTA_DELTA_SECTORS_MAX) return -2;
  if (fota_delta_backup_setup(le16(entry + kEntryAgentType), sectors) != 0) return -3;
  if (sector == 0 || sector != KD_GetBlockSize(entry)) return -4;
  g_ports.block_size = sector;
  for (uint32_t i = 0; i < sectors; i++) g_ports.sectors[i] = i * sector;
  fota_region region = nullptr;
  void *mem = nullptr;
  if (fota_pool_alloc(&region, ram, &mem) != 0) return -5;
  KD_PartitionEntry part{};
  part.ui32StartAddress = 0;
  part.type = KD_PT_FOTA;
  KD_DeviceData dev{};
  dev.ui32Operation = KD_OP_UPDATE;
  dev.pRAM = static_cast<uint8_t *>(mem);
  dev.ui32RamSize = ram;
  dev.ui32NumBackupSectors = sectors;
  dev.pBackupSectors = g_ports.sectors;
  dev.ui32NumPartitions = 1;
  dev.pPartitions = &part;
  dev.pTempPath = nullptr;
  dev.bSeparateTarget = 1;
  dev.pbUserData = entry;
  const uint32_t rc = KD_Update(&dev);
  fota_pool_free(region);
  if (rc != KD_OK) {
    ymra_fota_printf(0, 0, "Engine result 0x%08X", (unsigned)rc);
    return -6;
  }
  ymra_fota_printf(0, 0, "Done");
  return 0;
}

}  // extern "C"
