// Flash client (module fs_flash_dal_shim): opens one partition of the NAND driver by name and turns
// page and block requests into the driver's transfer vectors.
//
// Records come from a static pool of three, taken on open and never given
// back. Each keeps the driver's information record and an uncached page
// buffer (a whole flash page, main and spare) for erased-page checks. No
// lock: the driver serialises its operations.

#include <cstring>

#include "flash.h"
#include "flash_nand_internal.h"
#include "fs_flash_client.h"
#include "zelt_mem.h"
#include "zelt_boot.h"

struct fs_flash_client {
  uint32_t free_marker;  // 1 = free
  flash_handle *handle;
  flash_info info;
  zelt_mem_region_t page_region;
  uint8_t *page_buf;
  flash_mem_desc_buf vec;
  uint32_t opened;
};

namespace {

fs_flash_client g_pool[FS_FLASH_CLIENTS];
bool g_pool_ready = false;
// The clients' page regions are one boot's.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (fs_flash_client &c : g_pool) c = fs_flash_client{};
  g_pool_ready = false;
});

// The transfer vector of a page request {page, count, main octets, spare octets}.
void fill_vector(fs_flash_client *c, uint32_t kind, uint32_t count, void *main, void *spare, uint32_t spare_len,
                 flash_page_iovec &iov, uint32_t page) {
  iov = flash_page_iovec{page, count, c->info.page_size_bytes, spare_len};
  c->vec = flash_mem_desc_buf{};
  if (kind != FLASH_SPARE) {
    c->vec.main_buf = main;
    c->vec.main_len = count * c->info.page_size_bytes;
    c->vec.main_pages = count;
  }
  if (kind != FLASH_MAIN) {
    c->vec.spare_buf = spare;
    c->vec.spare_len = count * spare_len;
    c->vec.spare_pages = count;
  }
}

}  // namespace

fs_flash_client *flash_open(const char *partition) {
  if (!g_pool_ready) {
    for (fs_flash_client &c : g_pool) c.free_marker = 1;
    g_pool_ready = true;
  }
  fs_flash_client *c = nullptr;
  for (fs_flash_client &r : g_pool)
    if (r.free_marker == 1) {
      c = &r;
      break;
    }
  if (!c || !partition) return nullptr;
  flash_handle *h = nullptr;
  if (flash_dal_attach(FLASH_DEVICE_ID, &h) != 0) return nullptr;
  if (flash_dal_device_init(h) != 0 || flash_nand_open_partition(h, partition) != 0) {
    flash_dal_detach(h);
    return nullptr;
  }
  c->free_marker = 0;
  c->handle = h;
  flash_get_info(h, &c->info);
  zelt_mem_pool_t pool = nullptr;
  zelt_mem_region_attr_t a;
  zelt_mem_region_attr_init(&a);
  a.cache_mode = ZELT_MEM_CACHE_USE_ATTR;
  a.cache_attr = ZELT_MEM_ATTR_NONCACHEABLE;
  a.perm = ZELT_MEM_PERM_RW;
  zelt_mem_region_attr_t got{};
  if (zelt_mem_pool_attach(ZELT_MEM_DEFAULT_POOL, &pool) == 0 &&
      zelt_mem_region_create(&c->page_region, c->info.total_page_size_bytes, pool, &a) == 0 &&
      zelt_mem_region_attr_get(c->page_region, &got) == 0)
    c->page_buf = reinterpret_cast<uint8_t *>(got.virtaddr);
  c->opened = 1;
  return c;
}

const flash_info *fs_flash_info(const fs_flash_client *c) { return c ? &c->info : nullptr; }

int fs_flash_read_pages(fs_flash_client *c, uint32_t kind, uint32_t page, uint32_t count, void *main, void *spare,
                        uint32_t spare_len) {
  flash_page_iovec iov;
  fill_vector(c, kind, count, main, spare, spare_len, iov, page);
  return flash_read_pages(c->handle, kind, &c->vec, &iov);
}

int fs_flash_write_pages(fs_flash_client *c, uint32_t kind, uint32_t page, uint32_t count, const void *main,
                         const void *spare, uint32_t spare_len) {
  flash_page_iovec iov;
  fill_vector(c, kind, count, const_cast<void *>(main), const_cast<void *>(spare), spare_len, iov, page);
  return flash_write_pages(c->handle, kind, &c->vec, &iov);
}

int fs_flash_erase_block(fs_flash_client *c, uint32_t block) {
  int result = 0;
  flash_block_vector v{block, 1, &result};
  return flash_nand_erase_blocks(c->handle, &v, 1);
}

int fs_flash_block_state(fs_flash_client *c, uint32_t block, uint32_t *state) {
  return flash_nand_get_block_state(c->handle, block, state);
}

int fs_flash_set_block_state(fs_flash_client *c, uint32_t block, uint32_t state) {
  return flash_block_set_state(c->handle, block, state);
}

int fs_flash_copy_page(fs_flash_client *c, uint32_t src, uint32_t dst) {
  const uint32_t limit = c->info.partition_block_count * c->info.pages_per_block;
  if (src >= limit || dst >= limit) return FLASH_DEVICE_FAIL;
  if (src == dst) return FLASH_DEVICE_DONE;
  flash_copy_iovec v{src, dst, 1};
  return flash_nand_copy_pages(c->handle, &v, 1);
}

// The page's cells are read raw (ECC off, main and spare into the page
// buffer) and each codeword may hold at most four zero bits. The driver's
// own erased report looks at a codeword's parity only, so a program cut
// short before the parity reads as erased there; the file system would
// then program over it and lose what it writes.
int fs_flash_page_erased(fs_flash_client *c, uint32_t page) {
  constexpr uint32_t kCodewordData = 512;
  if (!c->page_buf) return 0;
  const uint32_t main_bytes = c->info.page_size_bytes, total = c->info.total_page_size_bytes;
  // A page smaller than a codeword is checked as one.
  const uint32_t codewords = main_bytes >= kCodewordData ? main_bytes / kCodewordData : 1;
  if (total < main_bytes) return 0;
  const int rc = fs_flash_read_pages(c, FLASH_RAW, page, 1, c->page_buf, c->page_buf + main_bytes, total - main_bytes);
  if (rc != FLASH_DEVICE_DONE) return 0;
  const uint32_t cw_raw = total / codewords;
  for (uint32_t k = 0; k < codewords; k++)
    if (flash_nand_zero_bits(c->page_buf + k * cw_raw, cw_raw) > kFlashNandErasedMaxZeroBits) return 0;
  return 1;
}
