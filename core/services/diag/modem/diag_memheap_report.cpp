// The once-a-second memory report (diag_memheap_report.h).
#include "diag_memheap_report.h"

#include "memheap.h"
#include "msg.h"
#include "timer.h"
#include "ymra_os.h"

namespace {

constexpr uint32_t kUnread = 0xFFFFFFFFu;

timer_type g_timer;
uint32_t g_pool_size = kUnread;  // read once, retried until a read succeeds

uint32_t pool_item(uint32_t item) {
  uint32_t v = kUnread;
  if (ymra_os_memGetInfo(item, &v) != 0) v = kUnread;
  return v;
}

void report(uintptr_t) { memheap_stats_report(); }

}  // namespace

extern "C" {

void memheap_stats_report(void) {
  if (g_pool_size == kUnread) {
    g_pool_size = pool_item(YMRA_OS_MEM_INFO_SIZE);
    const uint32_t size = g_pool_size;
    if (size == kUnread) MSG_HASH(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "memory pool size not read: %u", size);
  }
  const uint32_t fragments = pool_item(YMRA_OS_MEM_INFO_FRAGMENTS);
  if (fragments == kUnread) MSG_HASH(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "memory_fragments not read: %u", fragments);
  const uint32_t available = pool_item(YMRA_OS_MEM_INFO_AVAILABLE);
  if (available == kUnread) MSG_HASH(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "available_bytes not read: %u", available);
  const uint32_t max_used = pool_item(YMRA_OS_MEM_INFO_MAX_USED);
  if (max_used == kUnread) MSG_HASH(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "max_occupation not read: %u", max_used);
  const uint32_t size = g_pool_size;
  // One line each: the message's key is the line it is on.
  MSG_HASH(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "pool: fragments %u available %u max_used %u size %u", fragments, available, max_used, size);
  // The heap takes its own lock for the statistics.
  mem_heap_stats st{};
  mem_heap_stats_get(mem_default_heap(), &st);
  const uint32_t heap_used = st.used_bytes + st.header_bytes;
  const uint32_t total = st.total_bytes, used = st.used_bytes, free_bytes = total - heap_used;
  const uint32_t peak = st.peak_requested, largest = st.largest_request;
  MSG_HASH(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "heap %u used %u %u free %u max %u req %u", total, used, heap_used, free_bytes, peak, largest);
}

void memheap_stats_report_start(void) {
  g_pool_size = kUnread;
  if (timer_def_osal(&g_timer, &timer_default_group, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(report), 0) !=
          TE_SUCCESS ||
      timer_set(&g_timer, 1, 1, TIME_UNIT_SEC) != TE_SUCCESS)
    MSG_HASH(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "memory report timer not armed");
}

}  // extern "C"
