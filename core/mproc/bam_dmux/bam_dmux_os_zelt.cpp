// The multiplexer's OS layer: its two logs, zeroed allocation and timer
// definition that stop the system on failure, millisecond timers, and the
// descriptor memory carved from shared-memory item 472.
//
// The logs are the named rings "BAM_DMUX_INFO" (INFO, WRN, ERR and FATAL
// lines) and "BAM_DMUX_DBG" (per-frame and per-transfer lines), 8192 bytes
// each. An INFO line is formatted here and stored whole; a DBG line, written
// for every frame both ways, is stored as its format and argument words and
// formatted when the log is read (its "%s" arguments are all static names),
// so the data path pays no formatting per frame.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "bam_dmux_internal.h"
#include "hw/hw.h"
#include "memheap.h"
#include "rtos/rtos.h"
#include "ULogFront.h"
#include "smem.h"
#include "timetick.h"
#include "zelt_boot.h"
#include "zelt_mem.h"

namespace {

constexpr uint32_t kLogBytes = 8192;
constexpr uint32_t kLineMax = 256;
constexpr uint32_t kDescItem = 472;  // "SMEM_A2_BAM_DESCRIPTOR_FIFO"
constexpr uint32_t kDescItemSize = 4096;

ULogHandle g_logs[2];
const char *const kLogNames[2] = {"BAM_DMUX_INFO", "BAM_DMUX_DBG"};

struct DescMem {
  uint8_t *va = nullptr;
  uint32_t pa = 0;
  uint32_t offset = 0;
} g_desc;

// The logs live in the boot's heap and the descriptor item in the boot's
// shared memory: each boot takes its own.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_logs[0] = g_logs[1] = nullptr;
  g_desc = DescMem{};
});

}  // namespace

extern "C" {

void bdx_log_init(void) {
  for (uint32_t i = 0; i < 2; i++)
    if (g_logs[i] == nullptr) ULogFront_RealTimeInit(&g_logs[i], kLogNames[i], kLogBytes, ULOG_MEM_HEAP, ULOG_LOCK_OS);
  BDX_DBG("LOG:%d:0x%X: BAM_DMUX Log is initialized.");
}

namespace {
// The arguments fmt takes: its conversions, "%%" aside.
uint32_t conversions(const char *fmt) {
  uint32_t n = 0;
  for (const char *p = fmt; *p; p++) {
    if (*p != '%') continue;
    if (p[1] == '%') p++;
    else n++;
  }
  return n;
}
}  // namespace

bool bdx_dbg_on(void) { return ulog_wants_records(g_logs[static_cast<uint32_t>(BdxLog::kDbg)]) != 0; }

void bdx_dbg(uint32_t nargs, const char *fmt, ...) {
  ULogHandle h = g_logs[static_cast<uint32_t>(BdxLog::kDbg)];
  if (h == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  if (nargs <= ULOG_MAX_ARGS) {
    ULogFront_RealTimeVprintf(h, nargs, fmt, ap);
  } else {
    char line[kLineMax];
    std::vsnprintf(line, sizeof line, fmt, ap);
    ULogFront_RealTimeText(h, line);
  }
  va_end(ap);
}

void bdx_log(BdxLog which, const char *fmt, ...) {
  ULogHandle h = g_logs[static_cast<uint32_t>(which)];
  if (h == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  if (which == BdxLog::kDbg) {
    const uint32_t n = conversions(fmt);
    if (n <= ULOG_MAX_ARGS) {
      ULogFront_RealTimeVprintf(h, n, fmt, ap);
      va_end(ap);
      return;
    }
  }
  char line[kLineMax];
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  ULogFront_RealTimeText(h, line);
}

uint32_t bam_dmux_log_text(uint32_t which, char *out, uint32_t size) {
  if (which > 1 || out == nullptr || size == 0) return 0;
  return (uint32_t)ulog_text_snapshot(g_logs[which], out, size);
}

uint32_t bdx_thread_id(void) { return (uint32_t)(uintptr_t)rtos_thread_identify(); }

void *bdx_calloc(uint32_t count, uint32_t size, const char *func, uint32_t line) {
  void *p = zelt_calloc(count, size);
  if (p == nullptr) {
    static const err_const_type rec = {(uint16_t)__LINE__, "FATAL:OS:%d:0x%X: Calloc failed count=%d, size=%d, func=%s, line=%d.",
                                       BDX_FILE_OS};
    bdx_log(BdxLog::kInfo, rec.fmt, __LINE__, bdx_thread_id(), (int)count, (int)size, func, (int)line);
    err_fatal(&rec, __LINE__, bdx_thread_id(), count);
  }
  return p;
}

void bdx_free(void *p) { zelt_free(p); }

void bdx_timer_def(timer_type *t, void (*cb)(timer_cb_data_type), timer_cb_data_type ctx) {
  // Not deferrable: the modem waits on what these timers decide.
  const int ret = timer_def_osal(t, &timer_non_defer_group, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(cb), ctx);
  if (ret != 0)
    BDX_FATAL(BDX_FILE_OS, "FATAL:OS:%d:0x%X: timer_def_osal failed!, cb=0x%X, cb_ctx=0x%X, ret=%d.", bdx_p((void *)cb),
              (uint32_t)ctx, ret);
}

void bdx_timer_start(timer_type *t, uint32_t ms) { timer_set(t, ms, 0, TIME_UNIT_MSEC); }
void bdx_timer_stop(timer_type *t) { timer_clr(t, TIME_UNIT_MSEC); }
uint64_t bdx_now_ticks(void) { return timetick_get(); }
uint64_t bdx_ticks_per_ms(void) { return hw::kCounterTicksPerMs; }

void *bdx_desc_mem_alloc(uint32_t size, uint32_t *pa) {
  if (g_desc.va == nullptr) {
    g_desc.va = static_cast<uint8_t *>(smem_alloc(kDescItem, kDescItemSize));
    if (g_desc.va == nullptr)
      BDX_FATAL(BDX_FILE_OS, "FATAL:OS:%d:0x%X: SMEM_A2_BAM_DESCRIPTOR_FIFO allocation failed smem_size=%d.",
                (int)kDescItemSize);
    g_desc.pa = bdx_phys(g_desc.va);
    g_desc.offset = 0;
  }
  if (size > kDescItemSize - g_desc.offset)
    BDX_FATAL(BDX_FILE_OS, "FATAL:OS:%d:0x%X: Descriptor memory exhausted! smem_size=%d, offset=%d, size=%d.",
              (int)kDescItemSize, (int)g_desc.offset, (int)size);
  void *va = g_desc.va + g_desc.offset;
  if (pa) *pa = g_desc.pa + g_desc.offset;
  g_desc.offset += size;
  return va;
}

// The kernel layer's translation; shared memory lies outside its regions,
// so that falls back to the board's physical map.
uint32_t bdx_phys(const void *va) {
  const uint32_t pa = zelt_lookup_physaddr(reinterpret_cast<uintptr_t>(va));
  return pa ? pa : hw_phys_addr(va);
}

}  // extern "C"
