// Device layer: opening a flash device by kind and index, and the counted
// page transfers and erases every layer of the storage core programs the
// flash through.
//
// A transfer is timed on the file system's timetick (fs_ticks_now, the
// system timer) and added to the flash counters with the caller's
// transfer kind. Page buffers must be 128-byte aligned, as the flash
// controller moves them by DMA; a misaligned one is a broken caller and
// stops the system. No lock of its own: callers hold the file system's
// global lock, and the NAND driver serialises the device.

#include <cstdint>

#include "err.h"
#include "fs_counters.h"
#include "fs_pm.h"
#include "memheap.h"
#include "msg.h"

namespace {

constexpr const char *kFile = "fs_device";
constexpr uintptr_t kBufferAlign = FS_PM_BUFFER_ALIGN;

void check_aligned(const void *buf, uint32_t page, uint32_t line) {
  if (reinterpret_cast<uintptr_t>(buf) % kBufferAlign != 0)
    ERR_FATAL_AT(kFile, line, page, reinterpret_cast<uintptr_t>(buf) % kBufferAlign, 0);
}

uint32_t elapsed_us(uint64_t since) { return static_cast<uint32_t>(fs_ticks_to_us(fs_ticks_now() - since)); }

}  // namespace

extern "C" efs_device_t fs_device_open(uint32_t kind, uint32_t index) {
  switch (kind) {
    case FS_DEVICE_KIND_NAND:
    case FS_DEVICE_KIND_NAND_ALT:
    case FS_DEVICE_KIND_NOR:
    case FS_DEVICE_KIND_NOR_PAGED: {
      efs_device_t dev = fs_device_efs_flash_open(index);
      if (dev != nullptr && dev->kind >= FS_DEVICE_KIND_NONE) ERR_FATAL_AT(kFile, __LINE__, dev->kind, index, 0);
      return dev;
    }
    case 3:
    case 4:
    case 5:
    case 6:
    case 8:
      return nullptr;  // kinds known to the device layer, not provided here
    default:
      ERR_FATAL_AT(kFile, __LINE__, kind, index, 0);
  }
}

extern "C" efs_device_t fs_device_open_root(uint8_t *kind) {
  efs_device_t dev = fs_device_open(FS_DEVICE_KIND_NAND, FS_DEVICE_INDEX_FS);
  *kind = dev != nullptr ? dev->kind : uint8_t(FS_DEVICE_KIND_NONE);
  return dev;
}

extern "C" int fs_device_read_page(efs_device_t dev, uint32_t page, void *buf, uint32_t kind,
                                   int stop_on_error) {
  check_aligned(buf, page, __LINE__);
  const uint64_t t0 = fs_ticks_now();
  const int rc = dev->ops.read_page(dev, page, buf);
  fs_counters_add(FS_OP_READ, kind, 1, elapsed_us(t0));
  if (rc != 0 && stop_on_error == FS_DEVICE_STOP_ON_ERROR) ERR_FATAL_AT(kFile, __LINE__, page, rc, kind);
  return rc;
}

extern "C" int fs_device_write_page(efs_device_t dev, uint32_t page, const void *buf, uint32_t kind) {
  check_aligned(buf, page, __LINE__);
  const uint64_t t0 = fs_ticks_now();
  const int rc = dev->ops.write_page(dev, page, buf);
  fs_counters_add(FS_OP_WRITE, kind, 1, elapsed_us(t0));
  dev->ops.post_write(dev);
  return rc;
}

extern "C" int fs_device_check_page(efs_device_t dev, uint32_t page, uint32_t kind) {
  const int rc = dev->ops.is_erased(dev, page);
  if (rc == 0) ERR_FATAL_AT(kFile, __LINE__, page, kind, 0);
  return rc;
}

extern "C" int fs_pm_dev_erase(efs_device_t dev, uint32_t block, uint32_t kind) {
  const uint64_t t0 = fs_ticks_now();
  const int rc = dev->ops.erase_block(dev, block);
  fs_counters_add(FS_OP_ERASE, kind, 1, elapsed_us(t0));
  return rc;
}

// The heap block's own address sits in the word before the aligned page.
extern "C" uint8_t *fs_device_page_alloc(uint32_t size) {
  void *raw = zelt_malloc(size + kBufferAlign + sizeof(void *));
  if (raw == nullptr) return nullptr;
  const uintptr_t at = (reinterpret_cast<uintptr_t>(raw) + sizeof(void *) + kBufferAlign - 1) & ~(kBufferAlign - 1);
  reinterpret_cast<void **>(at)[-1] = raw;
  return reinterpret_cast<uint8_t *>(at);
}

extern "C" void fs_device_page_free(uint8_t *page) {
  if (page != nullptr) zelt_free(reinterpret_cast<void **>(page)[-1]);
}
