// The software tracer: start-up, the boot configuration, output on and
// off, clients, the STM port set and port writes, the rate limiter, the
// trace data writer and the tracer's diagnostic commands (subsystem 90,
// 0x105-0x10F).
//
// Locks: the tracer lock (initialisation, port set-up, client
// registration), then the masks' mutex (output, entity and event changes).
// The writer and the port writes take none; the limiter uses atomics.
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ULogCore.h"
#include "diag.h"
#include "memheap.h"
#include "rtos/rtos.h"
#include "vorx_dal.h"
#include "vorx_internal.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "zelt_tick.h"

using namespace vorx_internal;

namespace {

// Only the tail of this text is handed out: tracer_tag_get copies its last bytes, and kTagLen
// leaves out the terminating null.
constexpr char kTag[] = "QTVQ_HXU_9518833X22T6";
constexpr uint32_t kTagLen = sizeof kTag - 1;
// The boot word is accepted when its upper 16 bits equal kBootValid; the default events are then
// loaded only if bit kBootDefaultMask is set as well.
constexpr uint32_t kBootValid = 0x5144u, kBootDefaultMask = 0x2u;
constexpr uint8_t kDefaultEvents[16] = {0x00, 0xF8, 0x03, 0x00, 0x00, 0xC0, 0x7F, 0x00,
                                        0xC0, 0xFF, 0x01, 0x00, 0xFF, 0x01, 0x00, 0x00};
// Includes the terminating null, so a formatted text of up to 131 characters stays on the stack
// and one of 132 goes to the heap.
constexpr uint32_t kFormatStack = 132;
constexpr uint32_t kStartEvent = 104;

zelt_lazy_pimutex g_lock;
bool g_ports_ready = false;
uint32_t g_fixed[2] = {0, 0};
uint32_t g_slot_fail = 0;
// Null until tracer_load_boot_config has found the word; tracer_boot_config_set refuses to write
// while it is null.
uint32_t *g_config_word = nullptr;

// A byte budget per window of one millisecond. A limit of 0 means no limiting, and
// tracer_rate_check lets everything through until ready is set.
struct Rate {
  std::atomic<uint32_t> bytes{0};
  std::atomic<uint64_t> window{0};
  std::atomic<uint32_t> limit{0};
  uint32_t ready = 0;
  uint64_t ticks_per_ms = 0;
} g_rate;

// Client handles are pointers into this array, so records stay in place while in use; g_pool_used
// tells at the same index whether a record is taken.
std::array<tracer_client, 16> g_pool_records{};
std::array<bool, 16> g_pool_used{};

void tracer_rate_init() {
  g_rate.bytes = 0;
  g_rate.window = 0;
  g_rate.limit = 0;
  g_rate.ticks_per_ms = hw::kCounterTicksPerMs;  // the system timer's frequency / 1000
  g_rate.ready = 1;
}

// Takes two fixed ports and up to four slot ports. Without the second fixed port the first is
// given back, so that a later tracer_simple can try again.
bool tracer_ports_init() {
  g_fixed[0] = stm_port_alloc();
  if (!g_fixed[0]) return false;
  g_fixed[1] = stm_port_alloc();
  if (!g_fixed[1]) {
    stm_port_free(g_fixed[0]);
    g_fixed[0] = 0;
    return false;
  }
  uint32_t slots[4] = {};
  g_slot_fail = 0;
  // A slot that gets no port stays 0 in the array. One to three failures are tolerated and
  // counted; only four make the set-up fail.
  for (uint32_t &s : slots)
    if (!(s = stm_port_alloc())) g_slot_fail++;
  if (g_slot_fail == 4) return false;
  port_pool_set(slots, g_fixed[1]);
  g_event_write = 1;
  return true;
}

// The named logs' trace port: one client of entity "ulog" carries every
// log switched to the trace port, the log's trace id as the protocol byte
// of its packets.
tracer_client g_ulog_client{};
bool g_ulog_client_open = false;

// The clients, their ports and the boot configuration word belong to one
// boot: with the last boot's records a later boot's tracer kept ports its
// STM driver no longer held and found its client pool in use.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_ports_ready = false;
  g_fixed[0] = g_fixed[1] = 0;
  g_slot_fail = 0;
  g_config_word = nullptr;
  g_rate.bytes = 0;
  g_rate.window = 0;
  g_rate.limit = 0;
  g_rate.ready = 0;
  g_rate.ticks_per_ms = 0;
  g_pool_records = {};
  g_pool_used = {};
  g_ulog_client = tracer_client{};
  g_ulog_client_open = false;
});

// Works on a copy of the shared client, so that logs writing at the same time don't overwrite each
// other's protocol byte. Empty data is refused because trace_client_write takes length 0 to mean
// that data is a format string. The result is 0 even when the masks or the rate limit drop the
// record.
int ulog_trace_write(uint32_t trace_handle, uint32_t options, const void *data, uint32_t len) {
  if (!g_ulog_client_open || len == 0) return -1;
  tracer_client c = g_ulog_client;
  c.protocol = (uint8_t)trace_handle;
  return trace_client_write(&c, options, len, data) == 0 ? 0 : -1;
}

// Folds the thread's address into 16 bits: 0x08612340 becomes 0x1234. Threads whose addresses
// differ by a multiple of 1 MiB get the same id.
uint16_t thread_id() {
  return (uint16_t)(reinterpret_cast<uintptr_t>(rtos_thread_identify()) >> 4);
}

// Caller holds g_lock. The port is allocated only after a free record is found, so a full pool
// uses up no port; a full pool and a missing port both give 1.
int tracer_client_register(tracer_client_handle *out, uint8_t entity, uint8_t protocol) {
  for (size_t i = 0; i < g_pool_records.size(); i++) {
    if (g_pool_used[i]) continue;
    const uint32_t port = stm_port_alloc();
    if (!port) return 1;
    g_pool_used[i] = true;
    // The thread id is taken here, once, and only for entity 1: later packets name the thread that
    // opened the client, not the one that writes.
    g_pool_records[i] = tracer_client{port, entity, protocol, {0, 0}, entity == 1 ? thread_id() : (uint16_t)0};
    g_clients++;
    *out = &g_pool_records[i];
    return 0;
  }
  return 1;
}

// Each store goes to the same address; only the data pointer moves. Eight bytes starting at an
// address of the form 4k + 1 go out as stores of 1, 2, 4 and 1 bytes. Words are put together byte
// by byte, low byte first, so the data is never read through a wider pointer.
void stm_bytes(uint32_t addr, const uint8_t *p, uint32_t n) {
  auto le = [](const uint8_t *q, int k) {
    uint32_t v = 0;
    for (int i = 0; i < k; i++) v |= (uint32_t)q[i] << (8 * i);
    return v;
  };
  // The alignment rule of the port writes, on the data's own address.
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  if (n && (a & 1u)) {
    stm_store(addr, *p, 1);
    p++, n--, a++;
  }
  if (n >= 2 && (a & 3u) == 2) {
    stm_store(addr, le(p, 2), 2);
    p += 2, n -= 2;
  }
  for (; n >= 4; p += 4, n -= 4) stm_store(addr, le(p, 4), 4);
  for (; n >= 2; p += 2, n -= 2) stm_store(addr, le(p, 2), 2);
  if (n) stm_store(addr, *p, 1);
}

void tracer_stm_payload(uint32_t port, uint32_t flags, uint32_t length, const void *data) {
  // Bits 0x08 and 0x10 are removed so that they can't change the data offset in tracer_stm_write;
  // packet_start and packet_end still receive the full flags.
  tracer_stm_write(port, flags & ~0x18u, length, data);
}

void tracer_stm_packet(uint32_t port, uint32_t flags, uint32_t h1, uint32_t h2, uint32_t length, const void *data) {
  packet_start(port, flags, h1, h2);
  tracer_stm_payload(port, flags, length, data);
  packet_end(port, flags);
}

void tracer_client_unregister(tracer_client_handle h) {
  const size_t i = (size_t)(h - g_pool_records.data());
  // A handle below the pool gives a negative difference, which turns into a huge index and fails
  // the range test. A record already released is skipped, so g_clients isn't lowered twice.
  if (i < g_pool_records.size() && g_pool_used[i]) {
    stm_port_free(g_pool_records[i].port);
    g_pool_used[i] = false;
    g_pool_records[i] = tracer_client{};
    g_clients--;
  }
}

// The 256-bit mask of what tracer_client_may_write lets through, zeros
// past it or while the tracer is not initialised.
void tracer_event_mask_get(uint8_t *buf, uint32_t len) {
  std::memset(buf, 0, len);
  if (!g_initialised.load()) return;
  for (uint32_t i = 0; i < 256 && i / 8 < len; i++)
    if (tracer_entity_is_enabled(i)) buf[i / 8] |= (uint8_t)(1u << (i % 8));
}

// The 128-bit mask of tracer_is_event_enabled; only block 0 exists.
void tracer_entity_mask_get(uint8_t *buf, uint32_t block, uint32_t len) {
  std::memset(buf, 0, len);
  if (block != 0 || !g_initialised.load()) return;
  // 128 ids fill 16 bytes; in the 32-byte field of command 0x10A the rest stays zero.
  for (uint32_t i = 0; i < 128 && i / 8 < len; i++)
    if (tracer_is_event_enabled(i)) buf[i / 8] |= (uint8_t)(1u << (i % 8));
}

}  // namespace

extern "C" {

void tracer_stm_write(uint32_t port, uint32_t options, uint32_t length, const void *data) {
  if (!g_stm_ports || !port || !data) return;
  // Options act by clearing address bits: option 0x80, for example, removes bit 7 from the data
  // offset within the port.
  const uint32_t off = VORX_SP_DATA & ~(options & 0x98u);
  stm_bytes(port + off, static_cast<const uint8_t *>(data), length);
}

int tracer_is_initialized(void) { return g_initialised.load(); }

// Starts from an empty event mask, so a missing or invalid word leaves all events off. 0x51440002
// loads the defaults, 0x51440001 is valid but loads none. Output is only ever switched on here,
// never off, so a caller that wants it off must clear it first.
void tracer_load_boot_config(void) {
  g_config_word = reinterpret_cast<uint32_t *>(vorx_imem_base());
  (void)tracer_event_set_all(0);
  (void)tracer_event_set(0, 0);
  if (!g_config_word) return;
  const uint32_t w = *g_config_word;
  if ((w >> 16) != kBootValid || !(w & kBootDefaultMask)) return;
  for (uint32_t i = 0; i < 128; i++)
    if (kDefaultEvents[i / 8] & (1u << (i % 8))) (void)tracer_event_set(i, 1);
  if (tracer_event_count()) g_output = 1;
}

// Takes effect at the next tracer_load_boot_config. Only the low 16 bits are kept: 0x10002 is
// stored as 0x51440002. vorx_control reads the same word and tests other bits of it.
int tracer_boot_config_set(uint32_t value) {
  if (!g_config_word || !g_initialised.load()) return TRACER_NO_CONFIG;
  *g_config_word = kBootValid << 16 | (value & 0xFFFFu);
  return 0;
}

void tracer_rate_limit_set(uint32_t limit) { g_rate.limit = limit; }

// Returns 0 to send and 1 to drop. With a limit of 100, a write of 60 passes and a second one
// makes 120: it is dropped within the same millisecond, otherwise it opens a new window holding
// 60. Dropped bytes count too. The clock is read only once the budget is exceeded, and a single
// write above the limit still passes when the window has run out.
int tracer_rate_check(uint32_t bytes) {
  const uint32_t limit = g_rate.limit.load();
  if (limit == 0 || !g_rate.ready) return 0;
  // Read before the clock, so that now - start can't wrap when another thread restarts the window
  // in between.
  const uint64_t start = g_rate.window.load();
  if (g_rate.bytes.fetch_add(bytes) + bytes <= limit) return 0;
  const uint64_t now = zelt_timetick_get();
  if (now - start < g_rate.ticks_per_ms) return 1;
  g_rate.window.store(now);
  g_rate.bytes.store(bytes);
  return 0;
}

void tracer_diag_register(void);

int tracer_init(void) {
  zelt_pimutex_guard g(g_lock.get());
  if (g_initialised.load()) return 0;
  // Registered before anything can fail, so the commands can report the state even if the attach
  // below does not succeed.
  tracer_diag_register();
  // Must come before tracer_load_boot_config, which may set it to 1.
  g_output = 0;
  g_clients = 0;
  tracer_entity_set_all(0);
  tracer_load_boot_config();
  tracer_rate_init();
  if (!g_stm_ports) {
    DalDeviceHandle *h = nullptr;
    // On failure g_initialised stays 0, and the next tracer_init runs the whole sequence again.
    if (DAL_DeviceAttachEx(nullptr, VORX_DEVICE_STM_PORTS, VORX_STM_INTERFACE_VERSION, &h) != 0 || !h) return 1;
    g_stm_ports = h;
  }
  g_initialised = 1;
  return 0;
}

// Returns 0 whatever happened; ports or a client that could not be had are tried again on the next
// call. tracer_init takes g_lock itself and therefore runs before the guarded block.
int tracer_simple(void) {
  (void)tracer_init();
  {
    zelt_pimutex_guard g(g_lock.get());
    if (g_initialised.load() && !g_ports_ready) g_ports_ready = tracer_ports_init();
    if (g_initialised.load() && !g_ulog_client_open && (g_ulog_client.port = stm_port_alloc()) != 0) {
      g_ulog_client.entity = 11;
      g_ulog_client_open = true;
      // Installed last: once the logs can call the writer, the client's port and entity are
      // already filled in.
      ulog_trace_writer_set(ulog_trace_write);
    }
  }
  vorx_trace_event(kStartEvent, 0);
  return 0;
}

// Initialises the tracer on demand, so a client may be opened before tracer_simple has run. On
// failure the caller's handle is null.
int tracer_client_open(tracer_client_handle *h, uint8_t kind, uint8_t option) {
  if (!h) return 1;
  *h = nullptr;
  if (kind == 2) return 1;
  (void)tracer_init();
  zelt_pimutex_guard g(g_lock.get());
  return g_initialised.load() ? tracer_client_register(h, kind, option) : 1;
}

void tracer_client_close(tracer_client_handle *h) {
  if (!h || !*h) return;
  zelt_pimutex_guard g(g_lock.get());
  tracer_client_unregister(*h);
  *h = nullptr;
}

int tracer_output_set(int on) {
  if (!g_initialised.load()) return TRACER_NOT_INIT;
  if ((g_output.load() != 0) == (on != 0)) return TRACER_UNCHANGED;
  zelt_pimutex_guard g(masks_mutex());
  if (!on) {
    g_output = 0;
    (void)vorx_trace_path_deactivate();
    return 0;
  }
  // With nothing to trace, output is marked on but the path stays down; tracer_entity_enable
  // activates it when the first event is switched on.
  if (g_clients.load() == 0 && tracer_event_count() == 0 && !tracer_any_entity()) {
    g_output = 1;
    return TRACER_CHANGED_STOPPED;
  }
  if (vorx_trace_path_activate() != 0) return TRACER_NO_PATH;
  g_output = 1;
  return 0;
}

// Despite its name this changes the event mask, through tracer_event_set; -1 stands for all
// events, and event 0 is refused.
int tracer_entity_enable(int32_t entity, int on) {
  if (!g_initialised.load()) return TRACER_NOT_INIT;
  if (entity != -1 && (entity < 1 || entity >= (int32_t)TRACER_EVENTS)) return TRACER_NOT_ALLOWED;
  zelt_pimutex_guard g(masks_mutex());
  int rc;
  auto set = [&] { return entity == -1 ? tracer_event_set_all(on ? 1 : 0) : tracer_event_set((uint32_t)entity, on ? 1 : 0); };
  if (on && g_output.load()) {
    // The path comes first, so that a failure leaves the mask as it was.
    if (vorx_trace_path_activate() != 0) return TRACER_NO_PATH;
    rc = set();
  } else if (on) {
    (void)vorx_trace_path_deactivate();
    rc = set();
    if (rc == 0) rc = TRACER_CHANGED_STOPPED;
  } else {
    rc = set();
  }
  if (!g_output.load() || (g_clients.load() == 0 && tracer_event_count() == 0)) (void)vorx_trace_path_deactivate();
  return rc;
}

// The counterpart of tracer_entity_enable: it changes the entity states, not the event mask.
int tracer_event_enable(uint32_t id, int on) {
  return id == TRACER_ENTITY_ALL ? tracer_entity_state_set(1, 0, on ? 1 : 0) : tracer_entity_state_set(0, id, on ? 1 : 0);
}

// Sends a packet without payload, the id being its second header word. A masked or out-of-range
// event is dropped and still gives 0.
int tracer_client_event(tracer_client_handle c, uint32_t id) {
  if (!c) return 1;
  if (tracer_client_may_write(c) && id < TRACER_EVENTS && tracer_is_event_enabled(id)) {
    packet_start(c->port, 0, TRACER_EVENT_HEADER, id);
    packet_end(c->port, 0);
  }
  return 0;
}

// Copies the end of the tag without a terminating null: 12 bytes start at character 9. Beyond 21
// bytes the rest of the buffer is left untouched.
void tracer_tag_get(char *buf, uint32_t len) {
  const uint32_t n = len < kTagLen ? len : kTagLen;
  std::memcpy(buf, kTag + kTagLen - n, n);
}

// ---- the trace data writer -----------------------------------------------------
int trace_client_write(tracer_client_handle c, uint32_t options, uint32_t length, const void *data, ...) {
  if (!c) return 1;
  if (!tracer_client_may_write(c)) return 0;
  alignas(4) char stack[kFormatStack];
  char *heap = nullptr;
  const void *bytes = data;
  // Length 0 makes data a printf format. The first pass also measures: n is the full length even
  // when the text was cut, which sizes the heap buffer.
  if (length == 0) {
    va_list ap;
    va_start(ap, data);
    const int n = std::vsnprintf(stack, sizeof stack, static_cast<const char *>(data), ap);
    va_end(ap);
    if (n < 0) {
      stack[0] = '!';
      length = 1;
    } else if ((uint32_t)n < kFormatStack) {
      length = (uint32_t)n;
    } else {
      heap = static_cast<char *>(zelt_malloc((size_t)n + 1));
      if (!heap) return 1;
      // The first pass used up the argument list, so it is started again.
      va_start(ap, data);
      const int m = std::vsnprintf(heap, (size_t)n + 1, static_cast<const char *>(data), ap);
      va_end(ap);
      length = m < 0 ? 0 : (uint32_t)m;
    }
    bytes = heap ? heap : stack;
  }
  const uint32_t flags = ((options & 1u) ? 0x08u : 0u) | ((options & 2u) ? 0x80u : 0u);
  // A record over the limit is dropped whole, and the caller still gets 0.
  if (tracer_rate_check(length) == 0) {
    if (c->entity == 0) {
      tracer_stm_write(c->port, flags, length, bytes);
    } else {
      // Entity in byte 0, protocol in byte 1 and, for entity 1 only, the thread id in the upper
      // half: entity 1, protocol 0, thread 1234 gives 0x04D20001.
      const uint32_t h2 = c->entity == 1 ? (uint32_t)1 | (uint32_t)c->protocol << 8 | (uint32_t)c->thread_id << 16
                                         : (uint32_t)c->entity | (uint32_t)c->protocol << 8;
      tracer_stm_packet(c->port, flags, length, h2, length, bytes);
    }
  }
  zelt_free(heap);
  return 0;
}

// ---- tests of 0x1FF ------------------------------------------------------------------
int tracer_test_data(uint32_t count) {
  static tracer_client_handle client = nullptr;
  static uint32_t serial = 0;
  if (!client && tracer_client_open(&client, 1, 1) != 0) return 1;
  for (uint32_t i = 0; i < count; i++)
    if (trace_client_write(client, 3, 0, "VORX tracer test data %d", (int)serial++) != 0) return 1;
  return 0;
}

// End state 0 switches output off, clears the events and reloads the boot configuration, which may
// switch output on again; 1 enables everything; other values keep the test's settings.
int tracer_test_events(uint8_t kind, uint8_t end_state) {
  if (kind != 1) return 3;
  tracer_client_handle c = nullptr;
  if (tracer_client_open(&c, 1, 0) != 0) return 1;
  (void)tracer_event_enable(1, 1);
  (void)tracer_output_set(1);
  (void)trace_client_write(c, 2, 0, "Events enabled by default: %d", (int)tracer_event_count());
  (void)trace_client_write(c, 3, 0, "Hello, World!");
  c->thread_id = 1234;
  (void)trace_client_write(c, 0, 0, "My thread 1234");
  (void)tracer_entity_enable(105, 1);
  (void)tracer_entity_enable(106, 1);
  (void)trace_client_write(c, 1, 0, "Events enabled for test: %d", (int)tracer_event_count());
  (void)tracer_client_event(c, 0);
  (void)tracer_client_event(c, 105);
  vorx_trace_event(105, 0);
  vorx_trace_event(105, 2, 1174u, 4112u);
  vorx_trace_event(106, 3, 0x58524F56u, 0x63617254u, 0x21217265u);  // "VORX", "Trac", "er!!"
  if (end_state == 0) {
    (void)tracer_output_set(0);
    (void)tracer_entity_enable(-1, 0);
    tracer_load_boot_config();
  } else if (end_state == 1) {
    (void)tracer_entity_enable(-1, 1);
    (void)tracer_event_enable(TRACER_ENTITY_ALL, 1);
    (void)tracer_output_set(1);
  }
  tracer_client_close(&c);
  return 0;
}

}  // extern "C"

// ---- diagnostic commands 0x105-0x10F ----------------------------------------------
namespace {

uint8_t *rsp(const uint8_t *req, uint32_t len) { return diag_rsp(req, len); }
void status(const uint8_t *req, int st) { diag_status(req, st); }
void error(uint8_t code, const void *req, uint16_t len) { diag_error(code, req, len); }

void *handler(void *req_v, uint16_t len) {
  const auto *q = static_cast<const uint8_t *>(req_v);
  const uint16_t cmd = len >= 4 ? diagpkt_subsys_get_cmd_code(q) : 0;
  static constexpr uint16_t kMin[] = {4, 5, 4, 6, 4, 4, 9, 14, 8, 8, 12};
  // The range tests come before the table lookup, which would otherwise index outside kMin.
  // Command 0x10B uses entry 6: 9 bytes, for the flag at 4 and the id at 5 to 8.
  if (len < 4 || cmd < 0x105 || cmd > 0x10F || len < kMin[cmd - 0x105]) {
    error(DIAG_BAD_LEN_F, req_v, len);
    return nullptr;
  }
  switch (cmd) {
    case 0x105:
      if (uint8_t *r = rsp(q, 8)) {
        r[4] = (uint8_t)(g_output.load() | (vorx_trace_path_state() == 2) << 1 | g_ports_ready << 2 |
                         g_initialised.load() << 3 | (g_rate.limit.load() != 0) << 4);
        r[5] = (uint8_t)g_clients.load();
        const uint32_t n = tracer_event_count();
        // The count is capped at 0xFFFF and sent low byte first: 300 gives 0x2C, 0x01.
        r[6] = (uint8_t)(n > 0xFFFF ? 0xFF : n), r[7] = (uint8_t)((n > 0xFFFF ? 0xFFFF : n) >> 8);
        diagpkt_rsp_commit(r);
      }
      break;
    case 0x106: status(q, tracer_output_set(q[4] != 0)); break;
    case 0x107:
      if (uint8_t *r = rsp(q, 36)) {
        tracer_event_mask_get(r + 4, 32);
        diagpkt_rsp_commit(r);
      }
      break;
    case 0x108: status(q, tracer_event_enable(q[5], q[4] != 0)); break;
    case 0x109:
      if (uint8_t *r = rsp(q, 16)) {
        tracer_tag_get(reinterpret_cast<char *>(r + 4), 12);
        diagpkt_rsp_commit(r);
      }
      break;
    case 0x10A:
      if (uint8_t *r = rsp(q, 38)) {
        // The block number is optional: a 4-byte request reads block 0.
        r[4] = len >= 6 ? q[4] : 0, r[5] = len >= 6 ? q[5] : 0;
        tracer_entity_mask_get(r + 6, (uint32_t)(r[4] | r[5] << 8), 32);
        diagpkt_rsp_commit(r);
      }
      break;
    // 0xFFFFFFFF becomes -1 and so addresses all events.
    case 0x10B: status(q, tracer_entity_enable((int32_t)rd32(q + 5), q[4] != 0)); break;
    case 0x10C: status(q, TRACER_NO_PATH); break;
    case 0x10D: status(q, tracer_boot_config_set(rd32(q + 4))); break;
    case 0x10E:
    case 0x10F:
      if ((q[4] | q[5] << 8) != 1) {
        error(DIAG_BAD_PARM_F, req_v, len);
        break;
      }
      // Applied before the answer is allocated, so the limit holds even if no answer can be sent.
      if (cmd == 0x10F) tracer_rate_limit_set(rd32(q + 8));
      if (uint8_t *r = rsp(q, cmd == 0x10E ? 12 : 8)) {
        r[4] = 1;
        if (cmd == 0x10E) wr32(r + 8, g_rate.limit.load());
        diagpkt_rsp_commit(r);
      }
      break;
    default: break;
  }
  return nullptr;
}

const diagpkt_user_table_entry_type kRows[] = {{0x105, 0x10B, handler, 0}, {0x10C, 0x10F, handler, 0}};
diagpkt_user_table_type g_table = {0, 0xFF, kDiagSubsys, 2, 0xFF, -1, kRows};

}  // namespace

namespace vorx_internal {
// The length must be at least 4, as len - 4 is unsigned. The body is zeroed, so callers fill in
// only what differs from 0; null means no buffer, and no answer is sent.
uint8_t *diag_rsp(const uint8_t *req, uint32_t len) {
  auto *r = static_cast<uint8_t *>(diagpkt_subsys_alloc(kDiagSubsys, diagpkt_subsys_get_cmd_code(req), len));
  if (r) std::memset(r + 4, 0, len - 4);
  return r;
}
void diag_status(const uint8_t *req, int st) {
  if (uint8_t *r = diag_rsp(req, 5)) {
    r[4] = (uint8_t)st;
    diagpkt_rsp_commit(r);
  }
}
void diag_error(uint8_t code, const void *req, uint16_t len) {
  diagpkt_rsp_commit(diagpkt_alloc_text(code, req, len));
}
}  // namespace vorx_internal

// Registers the table once; tracer_init calls it under g_lock, which keeps two first calls apart.
extern "C" void tracer_diag_register(void) {
  static bool done = false;
  if (done) return;
  done = true;
  diagpkt_tbl_register(&g_table);
}
