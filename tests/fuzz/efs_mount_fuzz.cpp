// Mount of a damaged NAND image: a 64-block file-system partition of the
// board's chip (held in memory) is formatted once and given a few committed
// pages (the base image); each input is a list of patches laid over the
// partition's cells, which are then written back through the chip's direct
// cell access (erase, program) before the page manager mounts them and
// every page written is read back.
//
// Input: records {u16 page, u16 offset (little-endian; the offset within the
// page's data + spare octets, modulo their count), u8 length, length
// octets}; page with bit 15 set is any page of the partition (modulo their
// count), else the n-th page the base image holds programmed (modulo their
// count), where the superblock, log and data pages are. A short tail is
// ignored.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "flash.h"
#include "fs_counters.h"
#include "fs_device.h"
#include "fs_pm.h"
#include "fs_pm_internal.h"
#include "fuzz_kernel.h"
#include "hw/nand.h"
#include "modem/modem.h"
#include "smem.h"

namespace {

constexpr uint32_t kBlocks = 64;
constexpr uint32_t kPages = 24;  // logical pages of the base image
efs_device_t g_dev;
std::vector<uint8_t> g_base;  // the partition's cells (page + spare, page by page)
uint32_t g_raw, g_ppb, g_first_page;
std::vector<uint32_t> g_programmed;  // partition pages the base image holds programmed
// One page for the page manager's transfers, on the controller's DMA boundary.
alignas(FS_PM_BUFFER_ALIGN) uint8_t g_page[8192];

int in_use(void *, uint32_t) { return 1; }

int mount(fs_pm &pm) {
  fs_malloc_init();
  void *copy = fs_malloc_aligned_or_die(hw_nand_chip_info()->page_size);
  const int rc = fs_pm_init(&pm, g_dev, copy);
  fs_pm_base *b = fs_pm_base_of(&pm);
  b->ops->register_in_use_query(b, in_use, nullptr);
  return rc;
}

bool erased(const uint8_t *p, uint32_t n) {
  static const std::vector<uint8_t> blank(n, HW_NAND_ERASED);
  return std::memcmp(p, blank.data(), n) == 0;
}

void put_partition(const std::vector<uint8_t> &cells) {
  for (uint32_t b = 0; b < kBlocks; ++b) {
    if (hw_nand_raw_erase(HW_NAND_EFS2APPS_START + b) != 0) std::abort();
    for (uint32_t p = 0; p < g_ppb; ++p) {
      const uint32_t i = b * g_ppb + p;
      const uint8_t *c = cells.data() + uint64_t{i} * g_raw;
      if (!erased(c, g_raw) && hw_nand_raw_program(g_first_page + i, c) != 0) std::abort();
    }
  }
}

}  // namespace

void fuzz_setup() {
  if (hw_nand_open(nullptr, nullptr) != 0) std::abort();
  modem_config c;
  modem_config_default(&c);
  c.glink = 0;
  if (modem_start(&c) != 0) std::abort();
  smem_init();
  uint8_t t[HW_NAND_PTABLE_MAX_BYTES];
  const uint32_t n = hw_nand_boot_ptable(t, sizeof t, kBlocks);
  void *item = smem_alloc(FLASH_PTABLE_ITEM, n);
  if (!item) std::abort();
  std::memcpy(item, t, n);
  g_dev = fs_device_efs_flash_open(0);
  if (!g_dev) std::abort();
  const hw_nand_chip *chip = hw_nand_chip_info();
  g_raw = hw_nand_raw_page_size();
  g_ppb = chip->pages_per_block;
  g_first_page = HW_NAND_EFS2APPS_START * g_ppb;
  // Format and commit a few pages in two transactions.
  fs_pm pm{};
  mount(pm);
  fs_pm_base *b = fs_pm_base_of(&pm);
  if (chip->page_size > sizeof g_page) std::abort();
  for (uint32_t round = 0; round < 2; ++round) {
    b->ops->begin_transaction(b);
    for (uint32_t lp = 0; lp < kPages; ++lp) {
      std::memset(g_page, static_cast<int>(lp + round), chip->page_size);
      b->ops->page_write(b, lp, g_page, 0);
    }
    b->ops->end_transaction(b);
  }
  g_base.resize(uint64_t{kBlocks} * g_ppb * g_raw);
  for (uint32_t i = 0; i < kBlocks * g_ppb; ++i)
    if (hw_nand_raw_read(g_first_page + i, g_base.data() + uint64_t{i} * g_raw) != 0) std::abort();
  for (uint32_t i = 0; i < kBlocks * g_ppb; ++i)
    if (!erased(g_base.data() + uint64_t{i} * g_raw, g_raw)) g_programmed.push_back(i);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> cells = g_base;
  const uint32_t pages = kBlocks * g_ppb;
  size_t i = 0;
  while (i + 5 <= size) {
    uint16_t sel, off;
    std::memcpy(&sel, data + i, 2);
    std::memcpy(&off, data + i + 2, 2);
    const size_t len = data[i + 4];
    i += 5;
    const uint32_t page = (sel & 0x8000) ? (sel & 0x7FFF) % pages : g_programmed[sel % g_programmed.size()];
    uint8_t *c = cells.data() + uint64_t{page} * g_raw;
    for (size_t k = 0; k < len && i < size; ++k, ++i) c[(off + k) % g_raw] = data[i];
  }
  put_partition(cells);
  fs_pm pm{};
  mount(pm);
  fs_pm_base *b = fs_pm_base_of(&pm);
  for (uint32_t lp = 0; lp < kPages; ++lp) b->ops->page_read(b, lp, g_page);
  return 0;
}
