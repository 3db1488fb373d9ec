// The flash device's table of operations over the NAND driver (flash_device.h).
#include "flash_device.h"

#include "flash.h"
#include "memheap.h"
#include "zelt.h"

namespace {

flash_handle *drv(flash_device *d) { return static_cast<flash_handle *>(d->driver); }

int op_close(flash_device *) { return FLASH_DEVICE_DONE; }

int op_open(flash_device *d, const char *name) { return flash_nand_open_partition(drv(d), name); }

int op_geometry(flash_device *d, uint32_t *blocks, uint32_t *ppb, uint32_t *page) {
  flash_info fi{};
  const int rc = flash_get_info(drv(d), &fi);
  if (rc != FLASH_DEVICE_DONE) return rc;
  if (blocks) *blocks = fi.partition_block_count;
  if (ppb) *ppb = fi.pages_per_block;
  if (page) *page = fi.page_size_bytes;
  return FLASH_DEVICE_DONE;
}

int op_erase(flash_device *d, uint32_t first, uint32_t count) {
  flash_block_vector v{first, count, nullptr};
  return flash_nand_erase_blocks(drv(d), &v, 1);
}

int op_state_get(flash_device *d, uint32_t block, uint32_t *state) {
  return flash_nand_get_block_state(drv(d), block, state);
}

int op_state_set(flash_device *d, uint32_t block, uint32_t state) { return flash_block_set_state(drv(d), block, state); }

int op_write(flash_device *d, uint32_t first, uint32_t count, const void *data) {
  flash_info fi{};
  if (flash_get_info(drv(d), &fi) != FLASH_DEVICE_DONE) return FLASH_DEVICE_FAIL;
  flash_mem_desc_buf buf{const_cast<void *>(data), count * fi.page_size_bytes, count, nullptr, 0, 0};
  flash_page_iovec iov{first, count, fi.page_size_bytes, 0};
  return flash_write_pages(drv(d), FLASH_MAIN, &buf, &iov);
}

int op_read(flash_device *d, uint32_t first, uint32_t count, void *data) {
  flash_info fi{};
  if (flash_get_info(drv(d), &fi) != FLASH_DEVICE_DONE) return FLASH_DEVICE_FAIL;
  flash_mem_desc_buf buf{data, count * fi.page_size_bytes, count, nullptr, 0, 0};
  flash_page_iovec iov{first, count, fi.page_size_bytes, 0};
  return flash_read_pages(drv(d), FLASH_MAIN, &buf, &iov);
}

const flash_device_ops kOps = {op_close, op_open, op_geometry, op_erase, op_state_get, op_state_set, op_write, op_read};

}  // namespace

extern "C" int flash_device_attach(uint32_t device_id, flash_device **out) {
  if (!out) return -1;
  *out = nullptr;
  flash_handle *h = nullptr;
  if (flash_dal_attach(device_id, &h) != 0) return -1;
  auto *d = static_cast<flash_device *>(zelt_calloc(1, sizeof(flash_device)));
  if (!d || flash_dal_device_init(h) != 0) {
    zelt_free(d);
    flash_dal_detach(h);
    return -1;
  }
  d->ops = &kOps;
  d->driver = h;
  *out = d;
  return 0;
}

extern "C" int flash_device_detach(flash_device *d) {
  if (!d) return -1;
  flash_dal_detach(drv(d));
  zelt_free(d);
  return 0;
}
