// Lists of fixed memory nodes with uncached buffers, over a caller's array
// that stays in place for the list's life. A node released with its buffer
// keeps the old addresses, so such a list is built again before reuse.
#include "err.h"
#include "hsu_al_ser.h"
#include "hsusb_shared.h"
#include "zelt_mem.h"

namespace {

[[noreturn]] void fatal(uint32_t line) { ERR_FATAL_AT("hsu_al_mem", line, 0, 0, 0); }

}  // namespace

extern "C" {

uint32_t rb_queue_init(hsu_al_mem_node *nodes, uint32_t buf_size, uint32_t count, uint32_t alloc_buffers) {
  if (nodes == nullptr || buf_size == 0) fatal(__LINE__);
  for (uint32_t i = 0; i < count; i++) {
    hsu_al_mem_node &n = nodes[i];
    if (alloc_buffers) {
      void *virt = nullptr;
      uint32_t phys = 0;
      if (!usb_alloc_memory(buf_size, &virt, &phys)) {
        hsu_ulog_1(HSU_LOG_ERR, "%s, failed_to_allocate_mem_for_buffer", "rb_queue_init");
        return 0;
      }
      n.virt = virt;
      n.phys = phys;
    }
    n.next = i + 1 < count ? &nodes[i + 1] : nullptr;
    n.free = 1;
    n.filled = 0;
    n.length = 0;
  }
  return 1;
}

hsu_al_mem_node *hsu_al_mem_get_free_node(hsu_al_mem_node *first, uint32_t count) {
  if (first == nullptr) fatal(__LINE__);
  for (hsu_al_mem_node *n = first; n != nullptr && count != 0; n = n->next, count--) {
    if (n->free) return n;
  }
  return nullptr;
}

uint32_t hsu_al_mem_all_nodes_free(hsu_al_mem_node *first, uint32_t count) {
  if (first == nullptr) fatal(__LINE__);
  for (hsu_al_mem_node *n = first; n != nullptr && count != 0; n = n->next, count--) {
    if (!n->free) return 0;
  }
  return 1;
}

void hsu_al_mem_release_node(hsu_al_mem_node *node, uint32_t free_memory) {
  if (node == nullptr) fatal(__LINE__);
  node->free = 1;
  node->length = 0;
  if (free_memory && node->phys != 0 && !usb_free_memory(node->virt)) fatal(__LINE__);
}

void hsu_al_mem_release_nodes(hsu_al_mem_node *first, uint32_t free_memory) {
  if (first == nullptr) fatal(__LINE__);
  for (hsu_al_mem_node *n = first; n != nullptr; n = n->next) hsu_al_mem_release_node(n, free_memory);
}

// The region usb_alloc_memory created for a buffer is the one whose
// virtual range starts at the buffer.
uint32_t usb_free_memory(void *buf) {
  if (buf == nullptr) fatal(__LINE__);
  zelt_mem_region_t region = nullptr;
  int rc = zelt_mem_region_find(&region, reinterpret_cast<uintptr_t>(buf), ZELT_MEM_NO_ADDR);
  if (rc == 0) rc = zelt_mem_region_delete(region);
  if (rc != 0) {
    hsu_ulog_3(HSU_LOG_ERR, "%s, free_mem_fail %u, vir_addr 0x%X", "usb_free_memory", static_cast<uint32_t>(rc),
               reinterpret_cast<uintptr_t>(buf));
    return 0;
  }
  return 1;
}

}  // extern "C"
