// The file system's flash devices: a static device object per partition
// (index 0 "0:EFS2APPS", the file system's own; index 1 the golden-copy
// partition) over its flash client, with the operation table.
//
// Device pages of at least 512 octets: with smaller flash pages each device
// page covers `ratio` flash pages. Each is opened once, at its first use,
// and never closed.

#include <cstring>

#include "err.h"
#include "flash.h"
#include "fs_device.h"
#include "fs_flash_client.h"
#include "hw/nand.h"
#include "zelt_boot.h"

namespace {

constexpr const char *kPartitions[FS_DEVICE_INDEXES] = {"0:EFS2APPS", HW_NAND_GOLDEN_PARTITION};
#define DEV_FATAL(line, a, b, c) ERR_FATAL_AT("fs_device_efs_flash", line, a, b, c)

fs_device_data g_devices[FS_DEVICE_INDEXES];
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (fs_device_data &d : g_devices) d = fs_device_data{};
});

fs_flash_client *cl(efs_device_t d) { return d->client; }
const flash_info &info(efs_device_t d) { return *fs_flash_info(d->client); }

const char *op_name(efs_device_t d) { return info(d).device_name; }
int op_maker(efs_device_t d) { return (int)info(d).maker_id; }
int op_device_id(efs_device_t d) { return (int)info(d).device_id; }
uint32_t op_blocks(efs_device_t d) { return info(d).partition_block_count; }
uint32_t op_pages_per_block(efs_device_t d) { return info(d).pages_per_block / d->ratio; }
uint32_t op_page_size(efs_device_t d) {
  if (d->flash_page_size >= FS_DEVICE_MIN_PAGE) return d->flash_page_size;
  if (d->ratio * d->flash_page_size != FS_DEVICE_MIN_PAGE) DEV_FATAL(__LINE__, d->ratio, d->flash_page_size, 0);
  return FS_DEVICE_MIN_PAGE;
}
uint32_t op_total_page(efs_device_t d) { return info(d).total_page_size_bytes; }
uint32_t op_kind(efs_device_t d) { return d->kind; }

int op_bad_block_check(efs_device_t d, uint32_t block) {
  uint32_t state = FLASH_BLOCK_OK;
  if (fs_flash_block_state(cl(d), block, &state) != 0) return 0;
  return state == FLASH_BLOCK_BAD ? FS_DEVICE_BAD_BLOCK : 0;
}
int op_mark_bad(efs_device_t d, uint32_t block) { return fs_flash_set_block_state(cl(d), block, FLASH_BLOCK_BAD); }

int op_write_page(efs_device_t d, uint32_t page, const void *data) {
  const auto *p = static_cast<const uint8_t *>(data);
  for (uint32_t i = 0; i < d->ratio; i++) {
    const int rc = fs_flash_write_pages(cl(d), FLASH_MAIN, page * d->ratio + i, 1, p + i * d->flash_page_size,
                                        nullptr, 0);
    if (rc != 0) return rc;
  }
  return 0;
}
int op_erase_block(efs_device_t d, uint32_t block) { return fs_flash_erase_block(cl(d), block); }
int op_zero(efs_device_t) { return 0; }
int op_minus_one(efs_device_t) { return -1; }
int op_minus_one_block(efs_device_t, uint32_t) { return -1; }
int op_six(efs_device_t) { return 6; }
int op_two(efs_device_t) { return 2; }

int op_read_page(efs_device_t d, uint32_t page, void *data) {
  return fs_flash_read_pages(cl(d), FLASH_MAIN, page * d->ratio, d->ratio, data, nullptr, 0);
}
int op_is_erased(efs_device_t d, uint32_t page) {
  for (uint32_t i = 0; i < d->ratio; i++)
    if (!fs_flash_page_erased(cl(d), page * d->ratio + i)) return 0;
  return 1;
}
int op_partial_write(efs_device_t d, uint32_t page, const void *data, uint32_t offset, uint32_t len) {
  const auto *p = static_cast<const uint8_t *>(data);
  uint32_t flash_page = page * d->ratio + offset / d->flash_page_size;
  uint32_t within = offset % d->flash_page_size;
  // The NAND driver writes whole pages only: a piece becomes a page whose
  // other octets are left erased.
  while (len > 0) {
    const uint32_t piece = d->flash_page_size - within < len ? d->flash_page_size - within : len;
    uint8_t buf[8192];
    if (d->flash_page_size > sizeof buf) DEV_FATAL(__LINE__, d->flash_page_size, 0, 0);
    std::memset(buf, 0xFF, d->flash_page_size);
    std::memcpy(buf + within, p, piece);
    if (fs_flash_write_pages(cl(d), FLASH_MAIN, flash_page, 1, buf, nullptr, 0) != 0)
      DEV_FATAL(__LINE__, flash_page, within, piece);
    p += piece;
    len -= piece;
    flash_page++;
    within = 0;
  }
  return 0;
}
int op_is_block_erased(efs_device_t d, uint32_t block) {
  if (block >= info(d).partition_block_count) return 0;
  const uint32_t ppb = info(d).pages_per_block;
  for (uint32_t i = 0; i < ppb; i++)
    if (!fs_flash_page_erased(cl(d), block * ppb + i)) return 0;
  return 1;
}
int op_read_spare(efs_device_t d, uint32_t page, void *spare) {
  return fs_flash_read_pages(cl(d), FLASH_SPARE, page, 1, nullptr, spare, info(d).max_spare_udata_bytes);
}
int op_read_mpages(efs_device_t d, uint32_t page, uint32_t count, void *data) {
  return fs_flash_read_pages(cl(d), FLASH_MAIN, page * d->ratio, count * d->ratio, data, nullptr, 0);
}
int op_copy_page(efs_device_t d, uint32_t src, uint32_t dst) { return fs_flash_copy_page(cl(d), src, dst); }
uint32_t op_spare_user(efs_device_t d) { return info(d).max_spare_udata_bytes; }
int op_write_with_spare(efs_device_t d, uint32_t page, const void *data, const void *spare) {
  return fs_flash_write_pages(cl(d), FLASH_MAIN_SPARE, page, 1, data, spare, info(d).max_spare_udata_bytes) == 0
             ? 0
             : -1;
}
int op_read_spare_len(efs_device_t d, uint32_t page, void *spare, uint32_t len) {
  return fs_flash_read_pages(cl(d), FLASH_SPARE, page, 1, nullptr, spare, len);
}
int op_read_with_spare(efs_device_t d, uint32_t page, void *data, void *spare) {
  return fs_flash_read_pages(cl(d), FLASH_MAIN_SPARE, page, 1, data, spare, info(d).max_spare_udata_bytes);
}
int op_write_mode(efs_device_t d) {
  const uint32_t mode = info(d).write_mode;
  if (mode > 2) DEV_FATAL(__LINE__, mode, 0, 0);
  return (int)mode;
}

const fs_device_ops kOps = {
    op_name, op_maker, op_device_id, op_blocks, op_pages_per_block, op_page_size, op_total_page, op_kind,
    op_bad_block_check, op_mark_bad, op_write_page, op_erase_block, op_zero, op_read_page, op_is_erased,
    op_partial_write, op_minus_one_block, op_minus_one, op_minus_one, op_minus_one, op_is_block_erased,
    op_read_spare, op_read_mpages, op_copy_page, op_zero, op_spare_user, op_write_with_spare, op_read_spare_len,
    op_read_with_spare, nullptr, nullptr, op_write_mode, nullptr, nullptr, nullptr, op_six, op_two, op_six,
    op_six, op_minus_one,
};

}  // namespace

efs_device_t fs_device_efs_flash_open(uint32_t index) {
  if (index >= FS_DEVICE_INDEXES) DEV_FATAL(__LINE__, index, 0, 0);
  fs_device_data &g_device = g_devices[index];
  if (g_device.client) return &g_device;
  fs_flash_client *c = flash_open(kPartitions[index]);
  if (!c) return nullptr;
  const flash_info &fi = *fs_flash_info(c);
  uint8_t kind;
  switch (fi.type) {
    case FLASH_TYPE_NOR: kind = FS_DEVICE_KIND_NOR; break;
    case FLASH_TYPE_NOR_PAGED: kind = FS_DEVICE_KIND_NOR_PAGED; break;
    case FLASH_TYPE_NAND:
    case 3: kind = FS_DEVICE_KIND_NAND; break;
    default: DEV_FATAL(__LINE__, fi.type, 0, 0);
  }
  g_device.ops = kOps;
  g_device.kind = kind;
  g_device.client = c;
  g_device.flash_page_size = fi.page_size_bytes;
  g_device.ratio = fi.page_size_bytes < FS_DEVICE_MIN_PAGE ? FS_DEVICE_MIN_PAGE / fi.page_size_bytes : 1;
  return &g_device;
}
