// The trusted OS's log reader (lorn_log.h). Its state (reader wrap count
// and offset, the line being assembled, the message count) belongs to its
// one thread; the trusted OS writes the ring concurrently and the reader
// tolerates being lapped. The kick is a signal bit any thread may set.
#include "lorn_log.h"

#include <atomic>
#include <cstring>

#include "msg.h"
#include "veskcom.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "zelt_mem.h"

#define LOG_MSG(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, __VA_ARGS__)
#define LOG_ERR(...) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, __VA_ARGS__)

namespace {

constexpr uint32_t kPriority = 170, kStack = 8192;
constexpr uint32_t kKickBit = 0x1;
constexpr uint32_t kLineBytes = 104;
constexpr uint32_t kDataCache = 1, kInvalidate = 1;

struct Reader {
  const uint8_t *buf = nullptr;
  uint16_t wrap = 0, off = 0;
  char line[kLineBytes] = {};
  uint32_t len = 0;
  zelt_signal_t kick{};
  std::atomic<bool> running{false};
  zelt_thread_t thread = nullptr;
};
Reader g_r;
std::atomic<uint32_t> g_messages{0};

// The reader's thread and kick signal are kernel objects of one boot, and
// its count is that boot's: until the next boot's driver starts, a kick
// must not reach the previous boot's signal.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_r.running = false;
  g_r.thread = nullptr;
  g_r.kick = zelt_signal_t{};
  g_r.buf = nullptr;
  g_messages = 0;
});

uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

void emit() {
  g_r.line[g_r.len] = 0;
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "%s", g_r.line);
  g_messages++;
  g_r.len = 0;
}

// One pass over what the writer added since the last.
void pass() {
  const uint8_t *ring = g_r.buf + 4;
  const uint16_t w = rd16(g_r.buf), o = (uint16_t)(rd16(g_r.buf + 2) % LORN_LOG_RING_BYTES);
  const uint16_t lag = w >= g_r.wrap ? (uint16_t)(w - g_r.wrap) : 2;
  if (lag >= 2 || (lag == 1 && g_r.off < o)) {
    // Lapped: the oldest byte that survives is the one after the writer's,
    // 4095 bytes behind it: in the writer's own lap when the writer stands
    // at the ring's last byte, else in the lap before.
    g_r.off = (uint16_t)((o + 1) % LORN_LOG_RING_BYTES);
    g_r.wrap = g_r.off == 0 ? w : (uint16_t)(w - 1);
  }
  if (g_r.off == o && g_r.wrap == w) return;
  if (zelt_mem_cache_clean(reinterpret_cast<uintptr_t>(g_r.buf), VESKCOM_LOG_BYTES, kInvalidate, kDataCache) != 0)
    LOG_ERR("[%s]::cache invalidate failed", "lorn_log_thread_entry");
  LOG_MSG("=== Log start: start_offset: %d, log_len: %d ===", (int)g_r.off, 0);
  LOG_MSG("=== Log end drv_offset: %d, tz_offset: %d===", (int)g_r.off, (int)o);
  auto advance = [] {
    g_r.off = (uint16_t)((g_r.off + 1) % LORN_LOG_RING_BYTES);
    if (g_r.off == 0) g_r.wrap++;
  };
  for (uint32_t n = 0; n < LORN_LOG_RING_BYTES && (g_r.off != o || g_r.wrap != w); n++) {
    const char c = (char)ring[g_r.off];
    advance();
    if (c == '\n' || c == '\r') {
      if (c == '\r' && (g_r.off != o || g_r.wrap != w) && ring[g_r.off] == '\n') advance();
      emit();
      continue;
    }
    if (g_r.len == LORN_LOG_LINE_MAX) emit();
    g_r.line[g_r.len++] = c;
  }
  if (g_r.len) emit();
  LOG_MSG("=== Log end , total msgs logged to Zoldmon: %d===", (int)g_messages.load());
}

void thread_entry(void *) {
  g_r.wrap = g_r.off = 0;
  g_r.len = 0;
  std::memset(g_r.line, 0, sizeof g_r.line);
  for (;;) {
    pass();
    uint32_t bits = 0;
    zelt_signal_wait_timed(&g_r.kick, kKickBit, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits, ZELT_TIME_FOREVER);
  }
}

}  // namespace

extern "C" {

int lorn_log_driver_init(void) {
  g_r.running = false;
  uint32_t length = 0;
  uint8_t *va = nullptr;
  if (veskcom_log_buffer(nullptr, &length, &va) != 0 || !va) {
    LOG_ERR("[%s]:: LORN log buffer not registered", "lorn_log_driver_init");
    return -1;
  }
  if (length != VESKCOM_LOG_BYTES) {
    LOG_ERR("[%s]:: Invalid VESK log buffer size. Killing LORN logging thread", "lorn_log_driver_init");
    return -1;
  }
  g_r.buf = va;
  g_r.kick = zelt_signal_t{};
  if (zelt_signal_init(&g_r.kick) != 0) return -1;
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, "lorn_log_thread");
  zelt_thread_attr_set_priority(&a, kPriority);
  zelt_thread_attr_set_stack_size(&a, kStack);
  if (zelt_thread_create(&g_r.thread, &a, thread_entry, nullptr) != 0) {
    LOG_ERR("LORN log driver thread creation failed");
    zelt_signal_destroy(&g_r.kick);
    return -1;
  }
  g_r.running = true;
  return 0;
}

void lorn_log_startup(void) { lorn_log_driver_init(); }

void lorn_log_kick(void) {
  if (g_r.running) zelt_signal_set(&g_r.kick, kKickBit);
}

uint32_t lorn_log_messages(void) { return g_messages.load(); }

}  // extern "C"
