// The debug console (net_console.h): one memory-item pool and transmit
// watermark queue made when the console opens, one serial stream on port
// 0x0011 that is never closed. The format buffer and the line-open flag are
// the console's; g_lock guards them and the stream word.
#include "net_console.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "dsm.h"
#include "efs.h"
#include "memheap.h"
#include "ipstack_internal.h"
#include "pkt_buf.h"
#include "sio.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t kPoolBytes = 262144;
constexpr uint16_t kItemBytes = 512;
constexpr size_t kFormatBytes = 256;  // at most 255 characters and the terminator
constexpr uint16_t kClosed = 0xFFFF;

dsm_pool_mgmt_table_type g_pool;
dsm_watermark_type g_tx_wm;
q_type g_tx_q;
uint16_t g_stream = kClosed;
bool g_line_open;
char g_format[kFormatBytes];
zelt_mutex_t g_lock;
bool g_lock_made;
// The stream, the pool and the lock belong to one boot.
// The pool record is left to the memory-item layer, which takes it off its
// list and clears it at the same reset (zeroed here while still listed, it
// would cut that list short).
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_tx_wm = dsm_watermark_type{};
  g_tx_q = q_type{};
  g_stream = kClosed;
  g_line_open = false;
  g_lock_made = false;
});

void rx_ignored(dsm_item_type **chain) { DSM_FREE_PACKET(chain); }

void write_locked(uint32_t length, const char *text) {
  if (!length || !text || g_stream == kClosed) return;
  dsm_item_type *item = DSM_NEW_BUFFER(&g_pool);
  if (!item) return;
  if (length > item->capacity) length = item->capacity;
  std::memcpy(item->data, text, length);
  item->length = static_cast<uint16_t>(length);
  sio_transmit(static_cast<sio_stream_id_type>(g_stream), item);
}

}  // namespace

extern "C" {

dsm_item_type *net_pkt_to_items(const pkt_buf *p) {
  dsm_pool_mgmt_table_type *pool = net_data_pool(2);
  if (!p || !pool) return nullptr;
  dsm_item_type *head = nullptr, *tail = nullptr;
  for (const pkt_buf *b = p; b; b = b->chain_next) {
    for (uint32_t off = 0; off < b->len;) {
      if (!tail || tail->length == tail->capacity) {
        dsm_item_type *item = DSM_NEW_BUFFER(pool);
        if (!item) {
          DSM_FREE_PACKET(&head);
          return nullptr;
        }
        if (tail) tail->next_in_packet = item;
        else head = item;
        tail = item;
      }
      const uint32_t n = std::min<uint32_t>(b->len - off, (uint32_t)(tail->capacity - tail->length));
      std::memcpy(tail->data + tail->length, b->data + off, n);
      tail->length = (uint16_t)(tail->length + n);
      off += n;
    }
  }
  return head;
}

int console_write_pkt(const pkt_buf *p) {
  if (!g_lock_made) return 0;
  zelt_lock_guard g(g_lock);
  if (g_stream == kClosed) return 0;
  dsm_item_type *chain = net_pkt_to_items(p);
  if (!chain) return 0;
  sio_transmit(static_cast<sio_stream_id_type>(g_stream), chain);
  return 1;
}

void console_init(void) {
  if (!g_lock_made) {
    zelt_pimutex_init(&g_lock);
    g_lock_made = true;
  }
  if (g_stream != kClosed) return;
  struct efs_stat st{};
  if (efs_stat(NET_CONSOLE_CONFIG_FILE, &st) != 0 || st.st_size == 0) {
    NET_DBG("CONSOLE_PRINTF: access /datatx/mavo_config failure");
    return;
  }
  char first = 0;
  const int fd = efs_open(NET_CONSOLE_CONFIG_FILE, EFS_O_RDONLY, 0);
  if (fd < 0) {
    NET_DBG("CONSOLE_PRINTF: filehandle NULL!!");
    return;
  }
  const int n = efs_read(fd, &first, 1);
  efs_close(fd);
  if (n != 1 || first != '1') {
    NET_DBG("CONSOLE_PRINTF: Config Value not set as 1");
    return;
  }
  void *mem = zelt_malloc(kPoolBytes);
  if (!mem) return;
  DSM_INIT_POOL(&g_pool, mem, kPoolBytes, kItemBytes, 0, nullptr);
  dsm_queue_init(&g_tx_wm, kPoolBytes, &g_tx_q);
  sio_open_type o{};
  o.stream_mode = SIO_GENERIC_MODE;
  o.tx_queue = &g_tx_wm;
  o.rx_func_ptr = rx_ignored;
  o.port_id = static_cast<sio_port_id_type>(NET_CONSOLE_PORT);
  o.open_param = &g_pool;
  const sio_stream_id_type s = sio_open(&o);
  if (s == SIO_NO_STREAM_ID) {
    NET_DBG("CONSOLE_PRINTF: Sio Port Open Failed\n");
    zelt_free(mem);
    return;
  }
  zelt_lock_guard g(g_lock);
  g_stream = static_cast<uint16_t>(s);
  g_line_open = false;
  NET_DBG("CONSOLE_PRINTF: Initialized\n");
}

int console_is_open(void) {
  if (!g_lock_made) return 0;
  zelt_lock_guard g(g_lock);
  return g_stream != kClosed;
}

void console_write(uint32_t length, const char *text) {
  if (!g_lock_made) return;
  zelt_lock_guard g(g_lock);
  write_locked(length, text);
}

void console_printf(const char *format, ...) {
  if (!g_lock_made || !format) return;
  zelt_lock_guard g(g_lock);
  if (g_stream == kClosed) return;
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(g_format, sizeof g_format, format, ap);
  va_end(ap);
  if (n <= 0) return;
  const uint32_t len = static_cast<uint32_t>(n) < sizeof g_format ? static_cast<uint32_t>(n) : sizeof g_format - 1;
  if (g_line_open) {
    write_locked(2, "\r\n");
    g_line_open = false;
  }
  uint32_t from = 0;
  for (uint32_t i = 0; i < len; ++i) {
    if (g_format[i] != '\n') continue;
    write_locked(i - from, g_format + from);
    write_locked(2, "\r\n");
    from = i + 1;
  }
  write_locked(len - from, g_format + from);
  g_line_open = from < len;
}

}  // extern "C"
