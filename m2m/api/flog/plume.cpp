// The flash log service (plume.h): configuration, the port and its frame
// ring, "PLUME Thread" and the dispatch of commands, and the log handles
// with their log files. The transfer commands are in plume_cmds.cpp.
#include "plume.h"

#include <cstdio>
#include <cstring>

#include "dsm.h"
#include "dsm_queue.h"
#include "efs.h"
#include "memheap.h"
#include "plix.h"
#include "plume_internal.h"
#include "rtos/rtos.h"
#include "sio.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace plume {

plume_state g_state;

}  // namespace plume

using namespace plume;

namespace {

constexpr uint32_t kPoolBytes = 131072;
constexpr uint32_t kThreadPriority = 152, kThreadStackBytes = 8192;
constexpr uint64_t kFramePaceTicks = 192000;  // 10 ms of the 19.2 MHz counter
constexpr uint32_t kRingSignal = 0x1u;
constexpr uint8_t kStreamMode = 4;
constexpr uint16_t kConfigFieldsValue = 0x11;
constexpr uint32_t kLastCode = 36;
constexpr uint32_t kModuleStringMax = 64;

// ---- the frame ring: filled by the receive callback, drained by the thread.
// Bound: 10 frames; a frame arriving with all 10 slots full is dropped.
uint8_t g_slots[PLUME_RING_SLOTS][PLUME_FRAME_MAX];
uint32_t g_slot_len[PLUME_RING_SLOTS];
uint32_t g_write_index, g_read_index;
uint32_t g_free = PLUME_RING_SLOTS;  // changed with interrupts masked
uint32_t g_dropped;
zelt_signal_t g_ring_signal;
// The bytes of a frame still arriving (the port hands any run of bytes).
uint8_t g_gather[PLUME_FRAME_MAX];
uint32_t g_gathered;

bool g_running = false;
zelt_lazy_pimutex g_lock;
sio_stream_id_type g_stream = SIO_NO_STREAM_ID;
dsm_pool_mgmt_table_type g_pool;
// The serial drivers' open parameter names the receive pool through a
// pointer to a pool pointer.
dsm_pool_mgmt_table_type *g_pool_param = &g_pool;
dsm_watermark_type g_tx_wm;
q_type g_tx_q;
zelt_thread_t g_thread = nullptr;

// ---- log handles
struct plume_log_handle {
  plume_log_handle *next;
  uint32_t id;
  char name[EFS_PATH_MAX + 1];
  uint16_t count;
  uint16_t threshold;
  uint16_t capacity;
  zelt_mutex_t lock;
  char *buffer;  // capacity + 1 bytes: records each ended by 0x03, NUL after
};
plume_log_handle *g_handles = nullptr;
// The module requests' handlers are registered once a boot: each boot's
// start clears the request table.
bool g_requests_registered = false;

// The service's thread, stream, pools, ring, handles and transfer state
// belong to one boot: a later boot that found them would take the previous
// boot's thread for running and its freed handles for live, and would
// never register its module requests again.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_state = plume_state{};
  std::memset(g_slot_len, 0, sizeof g_slot_len);
  g_write_index = g_read_index = 0;
  g_free = PLUME_RING_SLOTS;
  g_dropped = 0;
  g_ring_signal = zelt_signal_t{};
  g_gathered = 0;
  g_running = false;
  g_stream = SIO_NO_STREAM_ID;
  g_pool = dsm_pool_mgmt_table_type{};
  g_tx_wm = dsm_watermark_type{};
  g_tx_q = q_type{};
  g_thread = nullptr;
  g_handles = nullptr;
  g_requests_registered = false;
});

uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

void push_frame(const uint8_t *data, uint32_t len) {
  const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
  const bool room = __atomic_load_n(&g_free, __ATOMIC_ACQUIRE) > 0;
  rtos_interrupt_control(prev);
  if (!room) {
    g_dropped++;
    return;
  }
  std::memcpy(g_slots[g_write_index], data, len);
  g_slot_len[g_write_index] = len;
  g_write_index = (g_write_index + 1) % PLUME_RING_SLOTS;
  const uint32_t p2 = rtos_interrupt_control(RTOS_INT_DISABLE);
  g_free--;
  rtos_interrupt_control(p2);
  zelt_signal_set(&g_ring_signal, kRingSignal);
}

// Cuts what arrived into frames by their headers.
void gather(const uint8_t *data, uint32_t len) {
  while (len > 0) {
    const uint32_t need = g_gathered >= PLUME_HEADER_BYTES ? PLUME_HEADER_BYTES + le16(g_gather + 8) : PLUME_HEADER_BYTES;
    const uint32_t take = need - g_gathered < len ? need - g_gathered : len;
    std::memcpy(g_gather + g_gathered, data, take);
    g_gathered += take;
    data += take;
    len -= take;
    if (g_gathered < PLUME_HEADER_BYTES) continue;
    const uint32_t payload = le16(g_gather + 8);
    if (payload > PLUME_PAYLOAD_MAX) {
      g_gathered = 0;  // not a frame: start again with the next bytes
      g_dropped++;
    } else if (g_gathered == PLUME_HEADER_BYTES + payload) {
      push_frame(g_gather, g_gathered);
      g_gathered = 0;
    }
  }
}

void flog_rx_cb(dsm_item_type **chain) {
  for (dsm_item_type *i = chain ? *chain : nullptr; i; i = i->next_in_packet) gather(i->data, i->length);
  if (chain && *chain) DSM_FREE_PACKET(chain);
}

void flog_task(void *) {
  for (;;) {
    while (__atomic_load_n(&g_free, __ATOMIC_ACQUIRE) == PLUME_RING_SLOTS) {
      zelt_signal_wait(&g_ring_signal, kRingSignal, ZELT_SIGNAL_ANY);
      zelt_signal_clear(&g_ring_signal, kRingSignal);
    }
    PLUME_Process_Cmd(g_slot_len[g_read_index], g_slots[g_read_index]);
    g_read_index = (g_read_index + 1) % PLUME_RING_SLOTS;
    const uint32_t prev = rtos_interrupt_control(RTOS_INT_DISABLE);
    g_free++;
    rtos_interrupt_control(prev);
    zelt_sleep_timetick_nondeferrable(kFramePaceTicks);
  }
}

void flog_send_text(const char *text) {
  if (g_stream == SIO_NO_STREAM_ID) return;
  dsm_item_type *item = DSM_NEW_BUFFER(&g_pool);
  if (item == nullptr) return;
  const uint32_t n = (uint32_t)std::strlen(text) < item->capacity ? (uint32_t)std::strlen(text) : item->capacity;
  std::memcpy(item->data, text, n);
  item->length = (uint16_t)n;
  sio_transmit(g_stream, item);
}

plume_log_handle *find_by_id(uint32_t id) {
  for (plume_log_handle *h = g_handles; h; h = h->next)
    if (h->id == id) return h;
  return nullptr;
}
// Takes the handle out of the list (the service lock held); false when it
// is not listed.
bool plume_unlink_handle(plume_log_handle *h) {
  for (plume_log_handle **at = &g_handles; *at; at = &(*at)->next)
    if (*at == h) {
      *at = h->next;
      return true;
    }
  return false;
}
plume_log_handle *find_by_name(const char *name) {
  for (plume_log_handle *h = g_handles; h; h = h->next)
    if (std::strncmp(h->name, name, EFS_PATH_MAX) == 0) return h;
  return nullptr;
}

// Drops the oldest records of text (len bytes) until extra more fit in
// capacity; false when a record has no end.
bool make_room(char *text, uint32_t &len, uint32_t extra, uint32_t capacity) {
  while (len + extra > capacity) {
    char *end = static_cast<char *>(std::memchr(text, PLUME_END_OF_RECORD, len));
    if (end == nullptr) return false;
    const uint32_t cut = (uint32_t)(end - text) + 1;
    std::memmove(text, text + cut, len - cut);
    len -= cut;
    text[len] = 0;
  }
  return true;
}

// Writes the handle's buffer behind its file's newest records (the
// handle's mutex held).
void plume_flush_to_file(plume_log_handle &h) {
  char path[EFS_PATH_MAX + 1], dir[2 * EFS_PATH_MAX];
  if (plume_log_path(h.name, path, sizeof path) != 0) return;
  std::snprintf(dir, sizeof dir, "%s%s", PLUME_DIR, h.name);
  efs_mkdir(PLUME_DIR, 0777);
  efs_mkdir(dir, 0777);
  uint32_t add = (uint32_t)std::strlen(h.buffer);
  if (add == 0) return;
  int fd = efs_open(path, EFS_O_RDWR | EFS_O_CREAT, 0644);
  if (fd < 0) return;
  struct efs_stat st{};
  if (efs_fstat(fd, &st) != 0 || st.st_size > (uint32_t)h.capacity + 1) {
    efs_close(fd);
    efs_unlink(path);  // a file grown past its bound: the buffer waits for the next flush
    return;
  }
  auto *text = static_cast<char *>(zelt_calloc(1, (size_t)h.capacity + 1));
  if (text == nullptr) {
    efs_close(fd);
    return;
  }
  int n = efs_read(fd, text, st.st_size);
  uint32_t len = n > 0 ? (uint32_t)n : 0;
  text[len] = 0;
  efs_close(fd);
  if (make_room(text, len, add, h.capacity)) {
    std::memcpy(text + len, h.buffer, add);
    len += add;
    fd = efs_open(path, EFS_O_RDWR | EFS_O_CREAT | EFS_O_TRUNC, 0644);
    if (fd >= 0) {
      efs_write(fd, text, len);
      efs_close(fd);
      h.buffer[0] = 0;
    }
  }
  zelt_free(text);
}

void plume_buffer_append(plume_log_handle &h, const char *msg) {
  const uint32_t m = (uint32_t)std::strlen(msg) + 1;  // with its end of record
  if (h.buffer == nullptr || m > (uint32_t)h.capacity + 1) return;
  uint32_t len = (uint32_t)std::strlen(h.buffer);
  if (!make_room(h.buffer, len, m, h.capacity)) return;
  std::memcpy(h.buffer + len, msg, m - 1);
  h.buffer[len + m - 1] = (char)PLUME_END_OF_RECORD;
  h.buffer[len + m] = 0;
  if (++h.count >= h.threshold) {
    plume_flush_to_file(h);
    h.count = 0;
  }
}

// Code 34: name ':' u32 threshold, one separator byte, u32 capacity.
void configure_handle(const Frame &f) {
  const uint8_t *colon = static_cast<const uint8_t *>(std::memchr(f.payload, ':', f.len));
  if (colon && (uint32_t)(f.payload + f.len - colon) >= 1 + 4 + 1 + 4) {
    char name[EFS_PATH_MAX + 1] = {};
    std::memcpy(name, f.payload, (size_t)(colon - f.payload) < EFS_PATH_MAX ? (size_t)(colon - f.payload) : EFS_PATH_MAX);
    const uint32_t threshold = le32(colon + 1), capacity = le32(colon + 6);
    zelt_pimutex_guard g(service_lock());
    if (plume_log_handle *h = find_by_name(name)) {
      zelt_pimutex_guard hg(&h->lock);
      if (threshold) h->threshold = (uint16_t)threshold;
      if (capacity) {
        auto *b = static_cast<char *>(zelt_calloc(1, (size_t)(uint16_t)capacity + 1));
        if (b) {
          zelt_free(h->buffer);
          h->buffer = b;
          h->capacity = (uint16_t)capacity;
        }
      }
    }
  }
  reply(f.tag, PLUME_REPLY_OK);
}

// ---- module requests

// A module's NUL-terminated string, at most max characters, copied from
// its memory.
bool copy_module_string(uintptr_t src, char *out, uint32_t max) {
  uint32_t i = 0;
  for (; i < max; i++) {
    if (zelt_copy_from_user(&out[i], 1, reinterpret_cast<const void *>(src + i), 1) != 0) return false;
    if (out[i] == 0) return true;
  }
  out[i] = 0;
  return true;
}

// Formats a module's format with its integer words (plume.h).
void format_module_line(const char *fmt, const uintptr_t *args, uint32_t argc, char *out, uint32_t size) {
  uint32_t o = 0, a = 0;
  for (const char *p = fmt; *p && o + 1 < size; p++) {
    if (*p != '%') {
      out[o++] = *p;
      continue;
    }
    char spec[16] = "%";
    uint32_t s = 1;
    while (p[1] && std::strchr("-+ #0123456789.", p[1]) && s < sizeof spec - 3) spec[s++] = *++p;
    while (p[1] && std::strchr("hlqjzt", p[1])) p++;
    const char conv = *++p;
    if (conv == 0) break;
    int w = 0;
    if (conv == '%') {
      w = std::snprintf(out + o, size - o, "%%");
    } else if (std::strchr("diuxXc", conv)) {
      spec[s++] = conv;
      spec[s] = 0;
      w = a < argc ? std::snprintf(out + o, size - o, spec, (unsigned)args[a++]) : 0;
    } else if (conv == 's') {
      char str[kModuleStringMax + 1] = {};
      if (a < argc && !copy_module_string(args[a++], str, kModuleStringMax)) str[0] = 0;
      w = std::snprintf(out + o, size - o, "%s", str);
    } else if (a < argc) {
      a++;
    }
    if (w > 0) o += (uint32_t)w < size - o ? (uint32_t)w : size - o - 1;
  }
  out[o] = 0;
}

// The line of a message-constant record in module memory: {u16 line, u16
// subsystem, u32 mask, format address, ...}.
bool module_line(uintptr_t record, uintptr_t argc, const uintptr_t *args, char *out, uint32_t size) {
  if (record == 0) return false;
  struct {
    uint16_t line, ssid;
    uint32_t mask;
    uintptr_t fmt;
  } rec{};
  if (zelt_copy_from_user(&rec, sizeof rec, reinterpret_cast<const void *>(record), sizeof rec) != 0) return false;
  char fmt[PLUME_LINE_MAX + 1];
  if (rec.fmt == 0 || !copy_module_string(rec.fmt, fmt, PLUME_LINE_MAX)) return false;
  format_module_line(fmt, args, argc < PLUME_ARGS_MAX ? (uint32_t)argc : PLUME_ARGS_MAX, out, size);
  return true;
}

int32_t request_handler(uint32_t request, uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5,
                        uintptr_t a6, uintptr_t a7, uintptr_t a8, uintptr_t a9, uintptr_t a10, uintptr_t a11,
                        uintptr_t a12) {
  char line[PLUME_LINE_MAX + 1];
  switch (request) {
    case PLUME_REQ_PRINTF: {
      const uintptr_t args[PLUME_ARGS_MAX] = {a3, a4, a5, a6, a7, a8, a9, a10, a11};
      if (!module_line(a1, a2, args, line, sizeof line)) return -1;
      return plume_printf(line);
    }
    case PLUME_REQ_PRINTF_HANDLE: {
      const uintptr_t args[PLUME_ARGS_MAX] = {a4, a5, a6, a7, a8, a9, a10, a11, a12};
      if (!module_line(a2, a3, args, line, sizeof line)) return -1;
      return plume_printf_handle((uint32_t)a1, line);
    }
    case PLUME_REQ_OPEN: {
      char name[EFS_PATH_MAX + 1];
      if (a1 == 0 || a2 == 0 || !copy_module_string(a2, name, PLUME_LINE_MAX)) return -2;
      uint32_t id = 0;
      const int rc = plume_open_handle(&id, name);
      if (rc == 0 && zelt_copy_to_user(reinterpret_cast<void *>(a1), sizeof id, &id, sizeof id) != 0) return -2;
      return rc;
    }
    case PLUME_REQ_CLOSE: return plume_close_handle((uint32_t)a1);
    default: return 1;
  }
}

}  // namespace

namespace plume {

zelt_mutex_t *service_lock() { return g_lock.get(); }

void reply(uint8_t tag, uint8_t code) { flog_send_frame(tag, code, 0, 0, nullptr, 0); }

bool flog_send_frame(uint8_t tag, uint8_t code, uint16_t seq, uint32_t total, const void *payload, uint32_t len) {
  if (g_stream == SIO_NO_STREAM_ID || PLUME_HEADER_BYTES + len > PLUME_FRAME_MAX) return false;
  dsm_item_type *item = DSM_NEW_BUFFER(&g_pool);
  if (item == nullptr) return false;
  if (PLUME_HEADER_BYTES + len > item->capacity) {
    DSM_FREE_PACKET(&item);
    return false;
  }
  uint8_t *d = item->data;
  std::memset(d, 0, PLUME_HEADER_BYTES);
  d[0] = tag;
  d[1] = code;
  d[2] = (uint8_t)seq;
  d[3] = (uint8_t)(seq >> 8);
  for (int i = 0; i < 4; i++) d[4 + i] = (uint8_t)(total >> (8 * i));
  d[8] = (uint8_t)len;
  d[9] = (uint8_t)(len >> 8);
  if (len) std::memcpy(d + PLUME_HEADER_BYTES, payload, len);
  item->length = (uint16_t)(PLUME_HEADER_BYTES + len);
  sio_transmit(g_stream, item);
  return true;
}

void reset_connection() {
  if (g_state.fd >= 0) efs_close(g_state.fd);
  end_partition_push();
  g_state = plume_state{};
}

void payload_name(const Frame &f, char *out, uint32_t max) {
  uint32_t n = 0;
  while (n < f.len && n < max && f.payload[n] != 0) {
    out[n] = (char)f.payload[n];
    n++;
  }
  out[n] = 0;
}

bool datatx_path(const char *sub, char *out) {
  char joined[2 * EFS_PATH_MAX + 2], folded[EFS_PATH_MAX + 1], real[EFS_PATH_MAX + 1];
  std::snprintf(joined, sizeof joined, "%s%s", PLUME_DIR, sub);
  if (std::strlen(joined) > EFS_PATH_MAX || efs_canonical_path(joined, folded, real) < 0) return false;
  const size_t base = std::strlen(PLUME_DIR);
  if (std::strncmp(real, PLUME_DIR, base) != 0 || real[base] == 0) return false;
  std::snprintf(out, EFS_PATH_MAX + 1, "%s", real);
  return true;
}

void send_log(const Frame &f) {
  char name[EFS_PATH_MAX + 1], path[EFS_PATH_MAX + 1];
  payload_name(f, name, PLUME_LINE_MAX);
  if (name[0] == 0 || plume_log_path(name, path, sizeof path) != 0) return reply(f.tag, PLUME_REPLY_FAIL);
  {
    zelt_pimutex_guard g(service_lock());
    if (plume_log_handle *h = find_by_name(name)) {
      zelt_pimutex_guard hg(&h->lock);
      plume_flush_to_file(*h);
      h->count = 0;
    }
  }
  if (PLUME_Send_File(f, path) != 0) reply(f.tag, PLUME_REPLY_FAIL);
}

}  // namespace plume

extern "C" {

uint32_t plume_config_port(const char *text, uint32_t len) {
  if (text == nullptr || len == 0 || text[0] != '1') return 0;
  if (len >= 2 && text[1] == ';') {
    if (len >= 6 && std::strncmp(text + 2, "UART", 4) == 0) return PLUME_PORT_UART;
    if (len >= 10 && std::strncmp(text + 2, "USB_SER3", 8) == 0) return PLUME_PORT_USB_SER3;
  }
  return PLUME_PORT_DEFAULT;
}

int plume_running(void) { return g_running ? 1 : 0; }

void plume_init(void) { (void)plume_app_start(); }

int plume_app_start(void) {
  plume_register_requests();
  if (g_running) return 0;
  g_write_index = g_read_index = 0;
  g_free = PLUME_RING_SLOTS;
  g_gathered = 0;
  struct efs_stat st{};
  if (efs_stat(PLUME_CONFIG_FILE, &st) != 0 || st.st_size == 0) return 0;
  char text[16] = {};
  const int fd = efs_open(PLUME_CONFIG_FILE, EFS_O_RDONLY, 0);
  if (fd < 0) return 0;
  const int n = efs_read(fd, text, sizeof text - 1);
  efs_close(fd);
  const uint32_t port = plume_config_port(text, n > 0 ? (uint32_t)n : 0);
  if (port == 0) return 0;
  void *mem = zelt_malloc(kPoolBytes);
  if (mem == nullptr) return 0;
  DSM_INIT_POOL(&g_pool, mem, kPoolBytes, PLUME_FRAME_MAX, 0, nullptr);
  dsm_queue_init(&g_tx_wm, kPoolBytes, &g_tx_q);
  zelt_signal_init(&g_ring_signal);
  sio_open_type o{};
  o.stream_mode = kStreamMode;
  o.tx_queue = &g_tx_wm;
  o.rx_bitrate = o.tx_bitrate = (sio_bitrate_type)kConfigFieldsValue;
  o.port_id = (sio_port_id_type)port;
  o.rx_func_ptr = flog_rx_cb;
  o.open_param = &g_pool_param;
  g_stream = sio_open(&o);
  if (g_stream == SIO_NO_STREAM_ID) return 0;
  g_state = plume_state{};
  zelt_thread_attr_t a;
  zelt_thread_attr_init(&a);
  zelt_thread_attr_set_name(&a, "PLUME Thread");
  zelt_thread_attr_set_priority(&a, kThreadPriority);
  zelt_thread_attr_set_stack_size(&a, kThreadStackBytes);
  if (zelt_thread_create(&g_thread, &a, flog_task, nullptr) != ZELT_EOK) {
    flog_send_text("Failed to start PLUME thread.");
    flog_send_text("\r\n");
    flog_send_text("\r\n");
    return 0;
  }
  g_running = true;
  return 0;
}

void PLUME_Process_Cmd(uint32_t len, const uint8_t *frame) {
  if (len < PLUME_HEADER_BYTES || frame == nullptr) return;
  Frame f{frame[0], frame[1], le16(frame + 2), le32(frame + 4), le16(frame + 8), frame + PLUME_HEADER_BYTES};
  if (f.len > len - PLUME_HEADER_BYTES) f.len = (uint16_t)(len - PLUME_HEADER_BYTES);
  zelt_pimutex_guard g(service_lock());
  if (f.code > kLastCode) return;
  // Only opening a connection, the plain acknowledgement and a handle's
  // settings answer any tag.
  if (f.code != 0 && f.code != 33 && f.code != 34 && (!g_state.open || f.tag != g_state.tag)) return;
  switch (f.code) {
    case 0:
      reset_connection();
      g_state.open = true;
      g_state.tag = f.tag;
      reply(f.tag, PLUME_REPLY_OK);
      break;
    case 2: PLUME_Receive_File(f, nullptr); break;
    case 3: case 9: case 15: {
      char name[EFS_PATH_MAX + 1], path[EFS_PATH_MAX + 1];
      payload_name(f, name, EFS_PATH_MAX);
      if (name[0] == 0 || !datatx_path(name, path) || PLUME_Send_File(f, path) != 0) reply(f.tag, PLUME_REPLY_FAIL);
      break;
    }
    case 4: case 10: case 16: PLUME_Delete_File(f, PLUME_DIR); break;
    case 13: PLUME_Delete_File(f, PLUME_DIR "ssl/"); break;
    case 6: g_state.echo = 1; break;
    case 7: g_state.echo = 0; break;
    case 8: PLUME_Receive_File(f, PLUME_DIR); break;
    case 11: PLUME_Receive_File(f, PLUME_DIR "ssl/"); break;
    case 14: PLUME_Receive_File(f, PLUME_DIR); break;
    case 17: case 20: case 23: case 26: PLUME_App_Cert_Push_Cmd(f); break;
    case 29: send_log(f); break;
    case 30: PLUME_Module_Load_Cmd(f, PLUME_STORAGE_FILE); break;
    case 31: PLUME_Module_Stop_Cmd(f); break;
    case 32: discard_pending(f); break;
    case 33: reply(f.tag, PLUME_REPLY_OK); break;
    case 34: configure_handle(f); break;
    case 35: push_partition(f); break;
    case 36: PLUME_Module_Load_Cmd(f, PLUME_STORAGE_PARTITION); break;
    default: break;
  }
}

int plume_log_path(const char *name, char *path, uint32_t size) {
  if (name == nullptr || name[0] == 0 || std::strchr(name, '/') || std::strcmp(name, ".") == 0 ||
      std::strcmp(name, "..") == 0)
    return -1;
  const int n = std::snprintf(path, size, "%s%s/%s.log", PLUME_DIR, name, name);
  return n > 0 && (uint32_t)n < size && (uint32_t)n <= EFS_PATH_MAX ? 0 : -1;
}

int plume_open_handle(uint32_t *id, const char *name) {
  if (id == nullptr || name == nullptr) return -2;
  zelt_pimutex_guard g(service_lock());
  if (plume_log_handle *h = find_by_name(name)) {
    *id = h->id;
    return 0;
  }
  auto *h = static_cast<plume_log_handle *>(zelt_calloc(1, sizeof(plume_log_handle)));
  if (h == nullptr) return -3;
  h->threshold = PLUME_DEFAULT_THRESHOLD;
  h->capacity = PLUME_DEFAULT_CAPACITY;
  h->buffer = static_cast<char *>(zelt_calloc(1, (size_t)h->capacity + 1));
  if (h->buffer == nullptr || zelt_pimutex_init(&h->lock) != 0) {
    zelt_free(h->buffer);
    zelt_free(h);
    return -3;
  }
  std::snprintf(h->name, sizeof h->name, "%.*s", (int)PLUME_LINE_MAX, name);
  do mem_heap_random_fill(&h->id, sizeof h->id);
  while (h->id == 0 || find_by_id(h->id));
  h->next = g_handles;
  g_handles = h;
  *id = h->id;
  return 0;
}

int plume_close_handle(uint32_t id) {
  if (id == 0) return -2;
  zelt_pimutex_guard g(service_lock());
  plume_log_handle *h = find_by_id(id);
  if (h == nullptr || !plume_unlink_handle(h)) return -7;
  zelt_pimutex_lock(&h->lock);
  zelt_free(h->buffer);
  zelt_pimutex_unlock(&h->lock);
  zelt_pimutex_destroy(&h->lock);
  zelt_free(h);
  return 0;
}

int plume_printf_handle(uint32_t id, const char *line) {
  if (line == nullptr) return -1;
  char text[PLUME_LINE_MAX + 1];
  std::snprintf(text, sizeof text, "%s", line);
  zelt_pimutex_guard g(service_lock());
  if (id != 0) {
    plume_log_handle *h = find_by_id(id);
    if (h == nullptr) return 0;
    zelt_pimutex_guard hg(&h->lock);
    plume_buffer_append(*h, text);
  }
  if (g_state.echo) flog_send_frame(1, PLUME_REPLY_ECHO, 0, 0, text, (uint32_t)std::strlen(text));
  return 0;
}

int plume_printf(const char *line) { return plume_printf_handle(0, line); }

void plume_register_requests(void) {
  if (g_requests_registered) return;
  g_requests_registered = true;
  plix_register_handlers(PLUME_REQ_PRINTF, 2, request_handler);
  plix_register_handlers(PLUME_REQ_OPEN, 5, request_handler);
}

}  // extern "C"
