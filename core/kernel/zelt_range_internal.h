// Kernel bookkeeping memory shared by the range allocator and the region
// layer: the kernel page list and the record caches cut from its pages.
//
// The chip cuts each 4 KiB page into 146 range records, 102 region records
// or 256 virtual-only region records. Records hold pointers, which are twice
// as wide on this host, so a cache keeps the records of each page it took
// in a host array of that many records; the count per page and the bound of
// 16 pages are as on the chip. Records are never returned to the page list.
#ifndef ZELT_RANGE_INTERNAL_H
#define ZELT_RANGE_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zelt_report.h"

namespace zelt_mem_internal {

constexpr uint32_t kKernelPages = 16;

// Takes a page from the kernel page list; fatal when it is empty.
uint32_t kernel_page_take();
void kernel_pages_reset();

// A cache of fixed-size records. T's first word is a uint32_t that reads
// 0xFFFFFFFF on a record just handed out.
template <typename T, uint32_t PerPage>
class RecordCache {
 public:
  T *take() {
    if (!free_) refill();
    Slot *s = free_;
    free_ = s->next;
    in_use_++;
    T *t = &s->rec;
    std::memset(static_cast<void *>(t), 0, sizeof(T));
    uint32_t marker = 0xFFFFFFFFu;
    std::memcpy(static_cast<void *>(t), &marker, sizeof marker);
    return t;
  }
  void release(T *t) {
    Slot *s = reinterpret_cast<Slot *>(t);
    s->next = free_;
    free_ = s;
    in_use_--;
  }
  void reset() {
    free_ = nullptr;
    pages_ = 0;
    in_use_ = 0;
  }
  uint32_t in_use() const { return in_use_; }
  uint32_t pages() const { return pages_; }

 private:
  union Slot {
    T rec;
    Slot *next;
  };
  static_assert(offsetof(Slot, rec) == 0);
  void refill() {
    uint32_t page = kernel_page_take();
    Slot *slab = slabs_[page];
    pages_++;
    for (uint32_t i = PerPage; i-- > 0;) {
      slab[i].next = free_;
      free_ = &slab[i];
    }
  }
  Slot slabs_[kKernelPages][PerPage];
  Slot *free_ = nullptr;
  uint32_t pages_ = 0;
  uint32_t in_use_ = 0;
};

// The region layer's part of mem_caches_init: its record caches, the
// virtual address space, the pools and the memory mutex.
void region_caches_reset();
void spaces_build();

}  // namespace zelt_mem_internal

#endif
