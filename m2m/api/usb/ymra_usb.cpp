// The module maker's USB serial API on the USB serial adaptation layer.
//
// Ownership: an open allocates a handle and the instance's stream record
// (queues, open record, event group); close frees both. A take-over makes a
// second handle on the same stream record, and its close frees only itself.
// Received packets belong to the stream record from the receive callback
// until a read has copied them or the stream closes.
//
// Locks: g_lock guards the handle list, the saved handles and the attached
// flags. The driver is never called, nor a user callback, with it held
// (the driver's callbacks arrive with the stack lock held and take g_lock).
//
// Decisions:
// - Event 3 carries the new DTR level, read from the port as the event
//   comes.
// - The driver's callbacks name the instance, not a handle: an event for a
//   handle closed meanwhile finds the list's handle or none, never freed
//   memory.
// - A port may have other users listening for its attach and DTR changes;
//   the last close of an instance removes only the API's own listeners.
#include "ymra_usb.h"

#include <cctype>
#include <cstring>

#include "dsm.h"
#include "dsm_queue.h"
#include "hsu_al_ser.h"
#include "hw/hw.h"
#include "memheap.h"
#include "msg.h"
#include "queue.h"
#include "sio_ioctl.h"
#include "zelt.h"

namespace {

constexpr uint16_t kPorts[YMRA_USB_INSTANCES] = {0x0201, 0x021B, 0x0202, 0x0203, 0x0204, 0x020F, 0x0214, 0x0215};
constexpr uint32_t kEvWriteDone = 1u << 1, kEvReceived = 1u << 2;
constexpr uint32_t kTxLimitPackets = 1024;
constexpr uint32_t kTxLimitBytes = 1024u * DSM_LARGE_ITEM_SIZ;
constexpr uint32_t kRxLimitBytes = 65536;
constexpr uint8_t kStreamType = 2, kStreamMode = 4;
constexpr sio_ioctl_cmd_type kIoctlDtrFlowReceived = 85;
constexpr uint8_t kKind = 6;
constexpr uint32_t kMode = 2;

struct Stream {
  uint16_t instance;
  sio_open_type open;
  dsm_watermark_type txq;
  q_type txq_backing;
  dsm_watermark_type rxq;
  q_type rxq_backing;
  dsm_item_type *reading;  // the item being read, the rest of its packet after it
  uint16_t pos;
  zelt_signal_t ev;
  volatile uint32_t written;
  volatile uint32_t last_rx;
};

struct Handle {
  Stream *s;
  uint32_t owner;
  YMRA_USB_CB_FUNC cb;
  void *user_data;
  uint8_t attached;
  uint32_t dtr_fctl;
  uint16_t wr_timeout, rd_timeout;
};

zelt_lazy_pimutex g_lock;
Handle *g_list[YMRA_USB_INSTANCES];
Handle *g_saved[YMRA_USB_INSTANCES];
uint8_t g_attached[YMRA_USB_INSTANCES];

const sio_driver_interface kLayer = {hsu_al_ser_open, hsu_al_ser_close, hsu_al_ser_ioctl, hsu_al_ser_transmit,
                                     hsu_al_ser_flush_tx, nullptr, nullptr, nullptr, nullptr, nullptr};
const sio_driver_interface *g_ops = &kLayer;

void log_invalid(const char *fn, int line) {
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "%s@%d: invalid arguments", fn, line);
}

Handle *listed(YMRA_USB_HANDLE handle) {
  auto *h = reinterpret_cast<Handle *>(handle);
  if (h == nullptr || handle == YMRA_USB_INVALID_HANDLE) return nullptr;
  zelt_pimutex_guard g(g_lock.get());
  for (Handle *x : g_list)
    if (x == h) return h;
  return nullptr;
}

// The list's handle of an instance and what its callback needs, copied
// under the lock.
struct Target {
  Handle *h = nullptr;
  YMRA_USB_CB_FUNC cb = nullptr;
  void *user_data = nullptr;
};
Target target_of(uint16_t n) {
  zelt_pimutex_guard g(g_lock.get());
  Target t;
  if (n < YMRA_USB_INSTANCES && g_list[n]) t = Target{g_list[n], g_list[n]->cb, g_list[n]->user_data};
  return t;
}

void ioctl_port(const Stream *s, sio_stream_id_type stream, sio_ioctl_cmd_type cmd, sio_ioctl_param_type *p) {
  g_ops->ioctl(stream, kPorts[s->instance], cmd, p);
}

uint8_t read_line(const Stream *s, sio_ioctl_cmd_type cmd) {
  uint8_t v = 0;
  sio_ioctl_param_type p{};
  p.out_byte = &v;
  ioctl_port(s, s->open.stream_id, cmd, &p);
  return v ? 1 : 0;
}

void received(uint16_t n, dsm_item_type **chain) {
  if (chain == nullptr || *chain == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "received NULL DSM");
    return;
  }
  dsm_item_type *p = *chain;
  *chain = nullptr;
  const Target t = target_of(n);
  if (t.h == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "invalid ymra usb handle, dropping the DSM");
    DSM_FREE_PACKET(&p);
    return;
  }
  Stream *s = t.h->s;
  if (t.h->dtr_fctl == 2) {
    sio_ioctl_param_type q{};
    ioctl_port(s, s->open.stream_id, kIoctlDtrFlowReceived, &q);
  }
  uint32_t len = dsm_length_packet(p);
  s->last_rx = len;
  DSM_ENQUEUE(&s->rxq, &p);  // a full queue drops the packet and counts it
  if (t.cb) {
    t.cb(reinterpret_cast<YMRA_USB_HANDLE>(t.h), YMRA_USB_EV_RX, sizeof len, &len, t.user_data);
  } else {
    zelt_signal_set(&s->ev, kEvReceived);
  }
}

void write_done(uint16_t n) {
  const Target t = target_of(n);
  if (t.h == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "invalid ymra usb handle, dropping the DSM");
    return;
  }
  if (t.cb) {
    uint32_t v = t.h->s->written;
    t.cb(reinterpret_cast<YMRA_USB_HANDLE>(t.h), YMRA_USB_EV_TX, sizeof v, &v, t.user_data);
  } else {
    zelt_signal_set(&t.h->s->ev, kEvWriteDone);
  }
}

void dtr_changed(void *data) {
  const auto n = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(data));
  const Target t = target_of(n);
  if (t.h == nullptr || t.cb == nullptr) return;
  uint8_t level = read_line(t.h->s, SIO_IOCTL_GET_DTR);
  t.cb(reinterpret_cast<YMRA_USB_HANDLE>(t.h), YMRA_USB_EV_DTR, 1, &level, t.user_data);
}

void attach_changed(uint32_t port, uint8_t attached) {
  if (port >= 0x0401) return;
  uint16_t n = 0;
  while (n < YMRA_USB_INSTANCES && kPorts[n] != port) n++;
  if (n == YMRA_USB_INSTANCES) return;
  Target t;
  {
    zelt_pimutex_guard g(g_lock.get());
    g_attached[n] = attached ? 1 : 0;
    if (g_list[n]) {
      g_list[n]->attached = g_attached[n];
      t = Target{g_list[n], g_list[n]->cb, g_list[n]->user_data};
    }
  }
  if (t.h && t.cb) {
    uint32_t v = t.h->attached;
    t.cb(reinterpret_cast<YMRA_USB_HANDLE>(t.h), YMRA_USB_EV_ATTACH, sizeof v, &v, t.user_data);
  }
}

template <uint16_t N>
void rx_cb(dsm_item_type **chain) {
  received(N, chain);
}
template <uint16_t N>
void tx_done_cb() {
  write_done(N);
}
template <uint16_t... N>
struct Table {
  static constexpr sio_rx_func_ptr_type rx[] = {rx_cb<N>...};
  static constexpr sio_vv_func_ptr_type tx[] = {tx_done_cb<N>...};
};
using Callbacks = Table<0, 1, 2, 3, 4, 5, 6, 7>;

void free_stream(Stream *s) {
  for (dsm_item_type *p = s->reading; p != nullptr;) p = DSM_FREE_BUFFER(p);
  DSM_EMPTY_QUEUE(&s->rxq);
  dsm_queue_destroy(&s->rxq, __FILE__, __LINE__);
  DSM_EMPTY_QUEUE(&s->txq);
  dsm_queue_destroy(&s->txq, __FILE__, __LINE__);
  zelt_signal_destroy(&s->ev);
  zelt_free(s);
}

bool wait_bits(Stream *s, uint32_t bits, uint16_t timeout_ms) {
  if (timeout_ms == 0) {
    zelt_signal_wait(&s->ev, bits, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
    return true;
  }
  uint32_t got = 0;
  return zelt_signal_wait_timed(&s->ev, bits, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &got,
                                static_cast<uint64_t>(timeout_ms) * hw::kCounterTicksPerMs) == ZELT_EOK &&
         (got & bits);
}

// Lock held.
YMRA_USB_HANDLE take_over_locked(uint16_t n, uint32_t owner) {
  Handle *held = g_list[n];
  if (held == nullptr || held->owner != YMRA_USB_OWNER_YIELDS || g_saved[n] != nullptr) return YMRA_USB_INVALID_HANDLE;
  auto *copy = static_cast<Handle *>(zelt_calloc(1, sizeof(Handle)));
  if (copy == nullptr) return YMRA_USB_INVALID_HANDLE;
  *copy = Handle{held->s, owner, nullptr, nullptr, held->attached, 1, 0, 0};
  g_saved[n] = held;
  g_list[n] = copy;
  return reinterpret_cast<YMRA_USB_HANDLE>(copy);
}

}  // namespace

extern "C" {

void ymra_usb_set_driver(const sio_driver_interface *ops) { g_ops = ops ? ops : &kLayer; }

int ymra_usb_instance_of(const char *name) {
  if (name == nullptr) return -1;
  if (std::strncmp(name, "/dev/USB", 8) != 0 && std::strncmp(name, "/dev/usb", 8) != 0) return -1;
  const char *p = name + 8;
  while (*p == ' ' || *p == '\t') p++;
  const bool negative = *p == '-';
  if (negative) p++;
  uint32_t n = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)) && n < YMRA_USB_INSTANCES; p++) n = n * 10 + (*p - '0');
  if (negative && n != 0) return -1;
  return n < YMRA_USB_INSTANCES ? static_cast<int>(n) : -1;
}

YMRA_USB_HANDLE ymra_usb_open(const char *name, uint32_t owner) {
  const int n = ymra_usb_instance_of(name);
  if (n < 0) return YMRA_USB_INVALID_HANDLE;
  {
    zelt_pimutex_guard g(g_lock.get());
    const bool held = g_list[n] != nullptr;
    // Held already: only an owner that yields is displaced.
    if (held) return take_over_locked(static_cast<uint16_t>(n), owner);
  }
  auto *h = static_cast<Handle *>(zelt_calloc(1, sizeof(Handle)));
  auto *s = static_cast<Stream *>(zelt_calloc(1, sizeof(Stream)));
  if (h == nullptr || s == nullptr) {
    zelt_free(h);
    zelt_free(s);
    return YMRA_USB_INVALID_HANDLE;
  }
  s->instance = static_cast<uint16_t>(n);
  dsm_queue_init(&s->txq, kTxLimitBytes, &s->txq_backing);
  s->txq.limit_packets = kTxLimitPackets;
  dsm_queue_init(&s->rxq, kRxLimitBytes, &s->rxq_backing);
  zelt_signal_init(&s->ev);
  s->open.stream_type = kStreamType;
  s->open.stream_mode = kStreamMode;
  s->open.rx_func_ptr = Callbacks::rx[n];
  s->open.tx_queue = &s->txq;
  s->open.port_id = kPorts[n];
  *h = Handle{s, owner, nullptr, nullptr, 0, 1, 0, 0};
  {
    zelt_pimutex_guard g(g_lock.get());
    if (g_list[n] != nullptr) {  // another open came first
      free_stream(s);
      zelt_free(h);
      return YMRA_USB_INVALID_HANDLE;
    }
    g_list[n] = h;  // the open's own callbacks find it
  }
  if (g_ops->open(&s->open) != 0) {
    {
      zelt_pimutex_guard g(g_lock.get());
      g_list[n] = nullptr;
    }
    free_stream(s);
    zelt_free(h);
    return YMRA_USB_INVALID_HANDLE;
  }
  sio_ioctl_param_type q{};
  ioctl_port(s, s->open.stream_id, SIO_IOCTL_GET_USB_ATTACHED, &q);  // answered in place
  const uint8_t attached = q.byte ? 1 : 0;
  {
    zelt_pimutex_guard g(g_lock.get());
    h->attached = g_attached[n] = attached;
  }
  sio_ioctl_param_type p{};
  p.usb_attach_cb = attach_changed;
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "hsu_al_ser_ioctl SIO_IOCTL_SET_USB_ATTACH_CB");
  ioctl_port(s, s->open.stream_id, SIO_IOCTL_SET_USB_ATTACH_CB, &p);
  p = sio_ioctl_param_type{};
  p.cb_with_data.cb = dtr_changed;
  p.cb_with_data.data = reinterpret_cast<void *>(static_cast<uintptr_t>(n));
  ioctl_port(s, s->open.stream_id, SIO_IOCTL_DTR_EVT_ON, &p);
  return reinterpret_cast<YMRA_USB_HANDLE>(h);
}

int ymra_usb_close(YMRA_USB_HANDLE handle) {
  Handle *h = listed(handle);
  if (h == nullptr) return -1;
  Stream *s = h->s;
  {
    zelt_pimutex_guard g(g_lock.get());
    if (g_list[s->instance] != h) return -1;
    if (g_saved[s->instance] != nullptr) {
      // The displaced owner carries on.
      g_list[s->instance] = g_saved[s->instance];
      g_saved[s->instance] = nullptr;
      zelt_free(h);
      return 0;
    }
    g_list[s->instance] = nullptr;
  }
  // The port's attach and DTR listeners outlive its stream: the API takes
  // back its own, and leaves those of the port's other users.
  sio_ioctl_param_type p{};
  p.usb_attach_cb = attach_changed;
  ioctl_port(s, s->open.stream_id, SIO_IOCTL_CLR_USB_ATTACH_CB, &p);
  p = sio_ioctl_param_type{};
  p.cb_with_data.cb = dtr_changed;
  p.cb_with_data.data = reinterpret_cast<void *>(static_cast<uintptr_t>(s->instance));
  ioctl_port(s, s->open.stream_id, SIO_IOCTL_DTR_EVT_OFF, &p);
  g_ops->close(s->open.stream_id, kPorts[s->instance], nullptr);
  free_stream(s);
  zelt_free(h);
  return 0;
}

int ymra_usb_close_request(YMRA_USB_HANDLE handle) {
  if (handle == nullptr) return 11;
  return ymra_usb_close(handle) == 0 ? 0 : 16;
}

int ymra_usb_write(YMRA_USB_HANDLE handle, const void *bytes, uint32_t length) {
  return ymra_usb_write_bounded(handle, bytes, length, 0);
}

int ymra_usb_write_bounded(YMRA_USB_HANDLE handle, const void *bytes, uint32_t length, uint16_t max_wait_ms) {
  Handle *h = listed(handle);
  if (h == nullptr || (bytes == nullptr && length != 0)) {
    log_invalid("ymra_usb_write", __LINE__);
    return -1;
  }
  Stream *s = h->s;
  const bool sync = h->cb == nullptr;
  if (sync) zelt_signal_clear(&s->ev, kEvWriteDone);
  s->written = 0;
  uint32_t count = 0;
  const auto *src = static_cast<const uint8_t *>(bytes);
  while (count < length) {
    dsm_item_type *item = DSM_NEW_BUFFER(DSM_LARGE_ITEM_POOL);
    if (item == nullptr) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "%s@%d: no free space in DSM_DS_LARGE_ITEM_POOL", "ymra_usb_write",
                  __LINE__);
      break;
    }
    const uint32_t n = length - count < item->capacity ? length - count : item->capacity;
    std::memcpy(item->data, src + count, n);
    item->length = static_cast<uint16_t>(n);
    g_ops->transmit(s->open.stream_id, kPorts[s->instance], item);
    count += n;
  }
  s->written = count;
  g_ops->flush_tx(s->open.stream_id, kPorts[s->instance], Callbacks::tx[s->instance]);
  if (!sync) return 0;
  const uint16_t wait = max_wait_ms && (h->wr_timeout == 0 || h->wr_timeout > max_wait_ms) ? max_wait_ms : h->wr_timeout;
  return wait_bits(s, kEvWriteDone, wait) ? static_cast<int>(count) : 0;
}

int ymra_usb_read(YMRA_USB_HANDLE handle, void *buffer, uint32_t length) {
  return ymra_usb_read_bounded(handle, buffer, length, 0);
}

int ymra_usb_read_bounded(YMRA_USB_HANDLE handle, void *buffer, uint32_t length, uint16_t max_wait_ms) {
  Handle *h = listed(handle);
  if (h == nullptr || buffer == nullptr) {
    log_invalid("ymra_usb_read", __LINE__);
    return -1;
  }
  Stream *s = h->s;
  if (s->reading == nullptr) {
    const uint16_t wait =
        max_wait_ms && (h->rd_timeout == 0 || h->rd_timeout > max_wait_ms) ? max_wait_ms : h->rd_timeout;
    if (h->cb == nullptr && dsm_is_wm_empty(&s->rxq) && !wait_bits(s, kEvReceived, wait)) return 0;
    s->reading = DSM_DEQUEUE(&s->rxq);
    s->pos = 0;
  }
  auto *dst = static_cast<uint8_t *>(buffer);
  uint32_t copied = 0;
  while (s->reading != nullptr && copied < length) {
    dsm_item_type *it = s->reading;
    const uint32_t left = it->length - s->pos;
    const uint32_t n = left < length - copied ? left : length - copied;
    std::memcpy(dst + copied, it->data + s->pos, n);
    copied += n;
    s->pos = static_cast<uint16_t>(s->pos + n);
    if (s->pos == it->length) {
      s->reading = DSM_FREE_BUFFER(it);  // the next item of the packet, or none
      s->pos = 0;
      if (s->reading == nullptr) s->reading = DSM_DEQUEUE(&s->rxq);
    }
  }
  // Drained: a later synchronous read waits for the next packet.
  if (s->reading == nullptr && dsm_is_wm_empty(&s->rxq)) zelt_signal_clear(&s->ev, kEvReceived);
  return static_cast<int>(copied);
}

int ymra_usb_ioctl(YMRA_USB_HANDLE handle, uint32_t request, uintptr_t arg) {
  Handle *h = listed(handle);
  if (h == nullptr || request >= YMRA_USB_IOCTL_COUNT) return -1;
  Stream *s = h->s;
  void *ptr = reinterpret_cast<void *>(arg);
  const auto signal = [&](sio_ioctl_cmd_type on, sio_ioctl_cmd_type off) {
    sio_ioctl_param_type p{};
    g_ops->ioctl(0, kPorts[s->instance], arg ? on : off, &p);
    return 0;
  };
  switch (request) {
    case YMRA_USB_IOCTL_SET_CB_PAIR: {
      if (ptr == nullptr) return -1;
      const auto *pair = static_cast<const uintptr_t *>(ptr);
      zelt_pimutex_guard g(g_lock.get());
      h->cb = reinterpret_cast<YMRA_USB_CB_FUNC>(pair[0]);
      h->user_data = reinterpret_cast<void *>(pair[1]);
      return 0;
    }
    case YMRA_USB_IOCTL_GET_CB_PAIR: {
      if (ptr == nullptr) return -1;
      auto *pair = static_cast<uintptr_t *>(ptr);
      pair[0] = reinterpret_cast<uintptr_t>(h->cb);
      pair[1] = reinterpret_cast<uintptr_t>(h->user_data);
      return 0;
    }
    case YMRA_USB_IOCTL_SET_CB_FN: {
      zelt_pimutex_guard g(g_lock.get());
      h->cb = reinterpret_cast<YMRA_USB_CB_FUNC>(arg);
      return 0;
    }
    case YMRA_USB_IOCTL_GET_CB_FN:
      if (ptr == nullptr) return -1;
      *static_cast<uintptr_t *>(ptr) = reinterpret_cast<uintptr_t>(h->cb);
      return 0;
    case YMRA_USB_IOCTL_SET_CB_USERDATA: {
      zelt_pimutex_guard g(g_lock.get());
      h->user_data = ptr;
      return 0;
    }
    case YMRA_USB_IOCTL_GET_CB_USERDATA:
      if (ptr == nullptr) return -1;
      *static_cast<void **>(ptr) = h->user_data;
      return 0;
    case YMRA_USB_IOCTL_SET_DCD: return signal(SIO_IOCTL_DCD_ON, SIO_IOCTL_DCD_OFF);
    case YMRA_USB_IOCTL_SET_DSR: return signal(SIO_IOCTL_DSR_ON, SIO_IOCTL_DSR_OFF);
    case YMRA_USB_IOCTL_SET_RI: return signal(SIO_IOCTL_RI_ON, SIO_IOCTL_RI_OFF);
    case YMRA_USB_IOCTL_GET_RTS_STATE:
    case YMRA_USB_IOCTL_GET_DTR_STATE:
      if (ptr == nullptr) {
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "%s",
                    request == YMRA_USB_IOCTL_GET_RTS_STATE ? "YMRA_USB_IOCTL_GET_RTS_STATE NULL param"
                                                            : "YMRA_USB_IOCTL_GET_DTR_STATE NULL param");
        return -1;
      }
      *static_cast<uint32_t *>(ptr) =
          read_line(s, request == YMRA_USB_IOCTL_GET_RTS_STATE ? SIO_IOCTL_GET_RTS : SIO_IOCTL_GET_DTR);
      return 0;
    case YMRA_USB_IOCTL_GET_ATTACH_STATE:
      if (ptr == nullptr) return -1;
      *static_cast<uint8_t *>(ptr) = h->attached;
      return 0;
    case YMRA_USB_IOCTL_SET_DTR_FCTL:
      if (arg != 1 && arg != 2) {
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "Unable to set DTR flow control: invalid configuration value");
        return -1;
      }
      h->dtr_fctl = static_cast<uint32_t>(arg);
      return 0;
    case YMRA_USB_IOCTL_GET_DTR_FCTL:
      if (ptr == nullptr) return -1;
      *static_cast<uint32_t *>(ptr) = h->dtr_fctl;
      return 0;
    case YMRA_USB_IOCTL_SET_WR_TIMEOUT: h->wr_timeout = static_cast<uint16_t>(arg); return 0;
    case YMRA_USB_IOCTL_SET_RD_TIMEOUT: h->rd_timeout = static_cast<uint16_t>(arg); return 0;
    case YMRA_USB_IOCTL_GET_WR_TIMEOUT:
    case YMRA_USB_IOCTL_GET_RD_TIMEOUT:
      if (ptr == nullptr) return -1;
      *static_cast<uint16_t *>(ptr) = request == YMRA_USB_IOCTL_GET_WR_TIMEOUT ? h->wr_timeout : h->rd_timeout;
      return 0;
    case YMRA_USB_IOCTL_GET_OPEN_RECORD:
      if (ptr == nullptr) return -1;
      *static_cast<sio_open_type **>(ptr) = &s->open;
      return 0;
    case YMRA_USB_IOCTL_GET_KIND:
      if (ptr == nullptr) return -1;
      *static_cast<uint8_t *>(ptr) = kKind;
      return 0;
    case YMRA_USB_IOCTL_GET_MODE:
      if (ptr == nullptr) return -1;
      *static_cast<uint32_t *>(ptr) = kMode;
      return 0;
    case YMRA_USB_IOCTL_SET_LINE_FLAG: {
      sio_ioctl_param_type p{};
      p.byte = (arg & 0xFF) ? 1 : 0;
      ioctl_port(s, s->open.stream_id, SIO_IOCTL_SET_USB_LINE_FLAG, &p);
      return 0;
    }
    default: return -1;
  }
}

int ymra_usb_get_attach(const char *name) {
  zelt_pimutex_guard g(g_lock.get());
  if (name == nullptr) {
    for (uint8_t a : g_attached)
      if (a) return 1;
    return 0;
  }
  const int n = ymra_usb_instance_of(name);
  if (n != 0 && n != 1) return -1;
  return g_attached[n];
}

}  // extern "C"
