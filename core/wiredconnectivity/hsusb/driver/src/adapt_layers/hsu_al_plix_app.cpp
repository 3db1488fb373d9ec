// The USB channel of application modules on the SER3 port.
//
// Ownership: the channel record is static. A received chain belongs to the
// channel from the receive callback on (current packet or receive queue)
// until a read copies and frees it, or a disconnect drops it; a written
// item belongs to the serial layer from the transmit on.
//
// Lock: the stack lock guards the record. The receive callback arrives
// without it (the adaptation-layer task) and takes it; the connection
// callback arrives with it held. Module callbacks are delivered with it
// held: a delivery only queues the words for the module's callback thread.
//
// Decisions:
// - The word naming the read buffer, and the buffer itself, are checked to
//   be the caller's before they are used; a read whose buffer is null, not
//   the caller's or smaller than the packet answers -1 and keeps the
//   packet for the next read.
// - A read may name a word for the packet's length (the result is only
//   0 or an error, and a module echoing binary data has no other way to
//   learn it).
// - A read returns the whole received packet, every item of its chain,
//   not only the first item (the rest would be lost).
// - At most HSU_AL_PLIX_RX_LIMIT bytes wait unread: a module that never
//   reads cannot take the whole item pool; later packets are dropped.
// - Open, and the ioctl's open check, come before a callback is
//   registered, so a refused ioctl holds no callback slot; a callback set
//   again gives the earlier registration back.
#include "hsu_al_plix_app.h"

#include <cstring>
#include <initializer_list>

#include "dsm_queue.h"
#include "hsu_al_ser.h"
#include "hsusb_shared.h"
#include "plix.h"
#include "queue.h"
#include "sio_ioctl.h"
#include "zelt_txm.h"

namespace {

constexpr uint32_t kTxLow = 8192, kTxHigh = 15360, kTxLimit = 16384, kTxPackets = 16;
constexpr sio_stream_id_type kStream = 1;
constexpr const char *kName = "plix_usb";

struct Callback {
  hsu_al_plix_cb_t fn = nullptr;
  uintptr_t word = 0;
  rtos_module_instance *owner = nullptr;  // the registering module, or null
};

struct Channel {
  Callback rx, disconnect;
  dsm_item_type *current = nullptr;
  sio_open_type open{};
  dsm_watermark_type txq{};
  q_type txq_backing{};
  dsm_watermark_type rxq{};
  q_type rxq_backing{};
  bool rxq_made = false;
  uint8_t connected = 0;
  sio_ioctl_param_type param{};
  uint8_t is_open = 0;
};

Channel g;

struct Caller {
  rtos_module_instance *inst = nullptr;
  bool module() const { return inst && inst != ZELT_KERNEL_MODULE; }
};

Caller caller() {
  Caller c;
  uint32_t id = 0;
  if (caller_module_info_get(&id, &c.inst) != 0) c.inst = nullptr;
  return c;
}

bool mine(const Caller &c, uintptr_t addr, size_t n) {
  if (!addr) return false;
  return !c.module() || zelt_module_addr_in_range(addr, n).in_range;
}

int copy_in(const Caller &c, void *dst, uintptr_t src, size_t n) {
  if (!c.module()) {
    std::memcpy(dst, reinterpret_cast<const void *>(src), n);
    return 0;
  }
  return zelt_copy_from_user_ext(c.inst, dst, n, reinterpret_cast<const void *>(src), n);
}

int copy_out(const Caller &c, uintptr_t dst, const void *src, size_t n) {
  if (n == 0) return 0;
  if (!c.module()) {
    std::memcpy(reinterpret_cast<void *>(dst), src, n);
    return 0;
  }
  return zelt_copy_to_user_ext(c.inst, reinterpret_cast<void *>(dst), n, src, n);
}

uint32_t packet_length(const dsm_item_type *p) {
  uint32_t n = 0;
  for (; p != nullptr; p = p->next_in_packet) n += p->length;
  return n;
}

void deliver(const Callback &cb) {
  if (cb.fn != nullptr) cb.fn(cb.word, 0, 0, 0, 0, 0, 0, 0);
}

void forget(Callback &cb) {
  if (cb.owner != nullptr && cb.fn != nullptr)
    (void)plix_callback_release(cb.owner, reinterpret_cast<uintptr_t>(cb.fn));
  cb = Callback{};
}

// Frees the current packet and everything queued. Lock held.
void drop_received() {
  if (g.current != nullptr) DSM_FREE_PACKET(&g.current);
  if (!g.rxq_made) return;
  for (dsm_item_type *p = DSM_DEQUEUE(&g.rxq); p != nullptr; p = DSM_DEQUEUE(&g.rxq)) DSM_FREE_PACKET(&p);
}

void plix_hi_wm_cb(dsm_watermark_type *, void *) { hsu_ulog_1(HSU_LOG_DATA, "%s, hi_WM_hit", kName); }
void plix_lo_wm_cb(dsm_watermark_type *, void *) { hsu_ulog_1(HSU_LOG_DATA, "%s, low_WM_hit", kName); }

void module_unloaded(rtos_module_instance *m) {
  HSU_LOCK();
  // The module's trampolines are freed with it; a slot given to another
  // module later must not receive this channel's calls.
  for (Callback *cb : {&g.rx, &g.disconnect})
    if (cb->owner == m) *cb = Callback{};
  HSU_UNLOCK();
}

int32_t ioctl_request(uint32_t command, uintptr_t fn, uintptr_t word) {
  const Caller c = caller();
  if (!fn || !mine(c, fn, 4)) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, Address doesn't belong to current module", kName);
    return HSU_AL_PLIX_BAD_IOCTL;
  }
  HSU_LOCK();
  const bool open = g.is_open != 0;
  HSU_UNLOCK();
  if (!open || (command != 0 && command != 1)) return plix_USB_Ioctl(command, nullptr, word);
  if (!c.module()) return plix_USB_Ioctl(command, reinterpret_cast<hsu_al_plix_cb_t>(fn), word);
  const uint32_t id = command == 0 ? HSU_AL_PLIX_RX_CB_ID : HSU_AL_PLIX_DISCONNECT_CB_ID;
  uintptr_t tramp = 0;
  if (plix_callback_register(id, fn, word, 0, fn, &tramp) != 0 || tramp == 0) return HSU_AL_PLIX_FAIL;
  HSU_LOCK();
  const int32_t rc = plix_USB_Ioctl(command, reinterpret_cast<hsu_al_plix_cb_t>(tramp), word);
  if (rc == HSU_AL_PLIX_OK) (command == 0 ? g.rx : g.disconnect).owner = c.inst;
  HSU_UNLOCK();
  if (rc != HSU_AL_PLIX_OK) (void)plix_callback_release(c.inst, tramp);
  return rc;
}

int32_t plix_row_handler(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t, uintptr_t,
                         uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  return plix_USB_Handler(request, p0, p1, a0);
}

}  // namespace

extern "C" {

int32_t plix_USB_Handler(uint32_t request, uintptr_t a1, uintptr_t a2, uintptr_t a3) {
  switch (request) {
    case HSU_AL_PLIX_OPEN: return plix_USB_Open();
    case HSU_AL_PLIX_READ: return plix_USB_Read(a1, static_cast<uint16_t>(a2), a3);
    case HSU_AL_PLIX_WRITE: return plix_USB_Write(a1, static_cast<uint16_t>(a2));
    case HSU_AL_PLIX_IOCTL: return ioctl_request(static_cast<uint32_t>(a1 & 0xFF), a2, a3);
    default: return HSU_AL_PLIX_FAIL;
  }
}

int32_t plix_USB_Open(void) {
  HSU_LOCK();
  if (g.is_open) {
    hsu_ulog_1(HSU_LOG_DATA, "%s, ser3_channel_already_open", kName);
    HSU_UNLOCK();
    return HSU_AL_PLIX_ALREADY_OPEN;
  }
  g.connected = 0;
  dsm_queue_init(&g.txq, kTxLimit, &g.txq_backing);
  dsm_set_low_wm(&g.txq, kTxLow);
  dsm_set_hi_wm(&g.txq, kTxHigh);
  g.txq.limit_packets = kTxPackets;
  g.txq.low_cb = plix_lo_wm_cb;
  g.txq.high_cb = plix_hi_wm_cb;
  g.txq.low_data = g.txq.high_data = &g.open.port_id;
  g.open = sio_open_type{};
  g.open.stream_id = kStream;
  g.open.port_id = HSU_AL_PLIX_PORT;
  g.open.tx_queue = &g.txq;
  g.open.rx_func_ptr = hsu_al_plix_app_rx_cb_func;
  if (hsu_al_ser_open(&g.open) != HSU_AL_SER_OPEN_OK) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, ser open failed", kName);
    dsm_queue_destroy(&g.txq, __FILE__, __LINE__);
    HSU_UNLOCK();
    return HSU_AL_PLIX_FAIL;
  }
  if (!g.rxq_made) {
    dsm_queue_init(&g.rxq, HSU_AL_PLIX_RX_LIMIT, &g.rxq_backing);
    g.rxq_made = true;
  }
  g.is_open = 1;
  g.param.callback = hsu_al_plix_dtr_event_cb;
  HSU_UNLOCK();
  sio_ioctl_param_type p = g.param;
  hsu_al_ser_ioctl(kStream, HSU_AL_PLIX_PORT, SIO_IOCTL_DTR_CB_ON, &p);
  return HSU_AL_PLIX_OK;
}

void hsu_al_plix_app_rx_cb_func(dsm_item_type **chain) {
  if (chain == nullptr || *chain == nullptr) {
    hsu_ulog_1(HSU_LOG_DATA, "%s, received NULL DSM", kName);
    return;
  }
  dsm_item_type *p = *chain;
  *chain = nullptr;
  HSU_LOCK();
  if (g.rx.fn == nullptr) {
    hsu_ulog_1(HSU_LOG_DATA, "%s, plix_app_cb_func not registered, dropping the DSM", kName);
    DSM_FREE_PACKET(&p);
  } else {
    if (g.current == nullptr) {
      g.current = p;
    } else {
      // A full queue drops the packet itself (and counts it).
      DSM_ENQUEUE(&g.rxq, &p);
    }
    deliver(g.rx);
  }
  HSU_UNLOCK();
}

int32_t plix_USB_Read(uintptr_t buffer_word, uint16_t size, uintptr_t length_word) {
  const Caller c = caller();
  HSU_LOCK();
  if (!g.is_open) {
    HSU_UNLOCK();
    hsu_ulog_1(HSU_LOG_ERR, "%s, User called read without opening the channel", kName);
    return HSU_AL_PLIX_NOT_OPEN;
  }
  if (g.current == nullptr) {
    HSU_UNLOCK();
    hsu_ulog_1(HSU_LOG_DATA, "%s, no_data", kName);
    return HSU_AL_PLIX_NO_DATA;
  }
  uintptr_t buffer = 0;
  const uint32_t length = packet_length(g.current);
  int32_t rc = HSU_AL_PLIX_FAIL;
  if (mine(c, buffer_word, sizeof buffer) && copy_in(c, &buffer, buffer_word, sizeof buffer) == 0 && buffer != 0 &&
      length <= size && mine(c, buffer, length ? length : 1) &&
      (!length_word || mine(c, length_word, sizeof length))) {
    rc = HSU_AL_PLIX_OK;
    uint32_t at = 0;
    for (const dsm_item_type *it = g.current; it != nullptr && rc == HSU_AL_PLIX_OK; it = it->next_in_packet) {
      if (copy_out(c, buffer + at, it->data, it->length) != 0) rc = HSU_AL_PLIX_FAIL;
      at += it->length;
    }
    if (rc == HSU_AL_PLIX_OK && length_word && copy_out(c, length_word, &length, sizeof length) != 0)
      rc = HSU_AL_PLIX_FAIL;
  }
  if (rc != HSU_AL_PLIX_OK) {
    // Kept: the caller may read it again with a buffer that fits.
    HSU_UNLOCK();
    hsu_ulog_2(HSU_LOG_ERR, "%s, unable to send data to user %d bytes", kName, length);
    return rc;
  }
  DSM_FREE_PACKET(&g.current);
  g.current = DSM_DEQUEUE(&g.rxq);
  HSU_UNLOCK();
  return HSU_AL_PLIX_OK;
}

int32_t plix_USB_Write(uintptr_t buffer, uint16_t length) {
  const Caller c = caller();
  HSU_LOCK();
  const bool open = g.is_open != 0;
  HSU_UNLOCK();
  if (!open) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, User called write without opening the channel", kName);
    return HSU_AL_PLIX_NOT_OPEN;
  }
  if (length > HSU_AL_PLIX_WRITE_MAX) return HSU_AL_PLIX_NO_BUFFER;
  if (!buffer || !mine(c, buffer, length ? length : 1)) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, unable to copy data from user %d bytes", kName, length);
    return HSU_AL_PLIX_FAIL;
  }
  if (length == 0) return HSU_AL_PLIX_OK;  // nothing to carry
  dsm_item_type *item = DSM_NEW_BUFFER(DSM_LARGE_ITEM_POOL);
  if (item == nullptr) return HSU_AL_PLIX_NO_BUFFER;
  if (length > item->capacity) {
    DSM_FREE_PACKET(&item);
    return HSU_AL_PLIX_NO_BUFFER;
  }
  if (copy_in(c, item->data, buffer, length) != 0) {
    hsu_ulog_2(HSU_LOG_ERR, "%s, unable to copy data from user %d bytes", kName, length);
    DSM_FREE_PACKET(&item);
    return HSU_AL_PLIX_FAIL;
  }
  item->length = length;
  hsu_al_ser_transmit(kStream, HSU_AL_PLIX_PORT, item);
  return HSU_AL_PLIX_OK;
}

int32_t plix_USB_Ioctl(uint32_t command, hsu_al_plix_cb_t handle, uintptr_t word) {
  HSU_LOCK();
  int32_t rc = HSU_AL_PLIX_OK;
  if (!g.is_open) {
    hsu_ulog_1(HSU_LOG_ERR, "%s, User called ioctl without opening the channel", kName);
    rc = HSU_AL_PLIX_NOT_OPEN;
  } else if ((command != 0 && command != 1) || handle == nullptr) {
    rc = HSU_AL_PLIX_BAD_IOCTL;
  } else {
    Callback &cb = command == 0 ? g.rx : g.disconnect;
    forget(cb);
    cb.fn = handle;
    cb.word = word;
  }
  HSU_UNLOCK();
  return rc;
}

void hsu_al_plix_dtr_event_cb(void) {
  HSU_LOCK();
  g.param.out_byte = &g.connected;
  sio_ioctl_param_type p = g.param;
  hsu_al_ser_ioctl(kStream, HSU_AL_PLIX_PORT, SIO_IOCTL_GET_DTR, &p);
  if (g.connected == 0) {
    hsu_ulog_1(HSU_LOG_DATA, "%s, disconnect event", kName);
    drop_received();
    deliver(g.disconnect);
  }
  HSU_UNLOCK();
}

uint32_t hsu_al_plix_app_pending(void) {
  HSU_LOCK();
  uint32_t n = g.current != nullptr ? 1 : 0;
  if (g.rxq_made && g.rxq.backing_queue != nullptr) n += static_cast<uint32_t>(q_cnt(g.rxq.backing_queue));
  HSU_UNLOCK();
  return n;
}

int hsu_al_plix_app_register(void) {
  (void)zelt_module_unloaded_hook_add(module_unloaded);
  return plix_family_register(PLIX_USB_SERIAL_FIRST, plix_row_handler);
}

}  // extern "C"
