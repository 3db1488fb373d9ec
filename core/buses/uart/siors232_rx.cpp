// UART serial driver: the receive path (direct and tail-character modes,
// AT/PPP autodetection), line events through the event queue, and the
// power management of a port (break, inactivity, request).
#include <cstring>

#include "err.h"
#include "msg.h"
#include "siors232_internal.h"
#include "uart_log.h"

namespace siors232 {

namespace {

// discard() reads this many bytes to the start of ring.data, so the ring's storage must be at
// least this large.
constexpr uint32_t kDiscardChunk = 1024;
constexpr uint32_t kLineIdle = 1, kLineBreak = 0;  // line-state values handed to the callback

// Caller holds rx_lock, so the client's receive callback runs under it. The item is gone on
// return: freed if empty, else given to the callback, else queued, else freed. A callback takes
// precedence over a queue.
void deliver(siors232_port *p, dsm_item_type *item) {
  if (p->stream_mode == SIO_DS_AUTODETECT_MODE || p->stream_mode == SIO_DS_RAWDATA_MODE)
    item->kind = SIORS232_RX_ITEM_KIND;
  if (item->length == 0) {
    DSM_FREE_BUFFER(item);
  } else if (p->rx_cb) {
    p->rx_cb(&item);
  } else if (p->rx_queue) {
    dsm_enqueue(p->rx_queue, &item, DSM_FILE_BASE, __LINE__);
  } else {
    DSM_FREE_PACKET(&item);
  }
}

// Out of items: what the hardware holds is read and dropped.
void discard(siors232_port *p) {
  // Emptying the hardware keeps receive going without a buffer. A short read ends the loop: 2500
  // waiting bytes are read as 1024, 1024 and 452. Bytes already in the ring are lost as well, and
  // overruns grows by what the device reports, not by the bytes dropped here.
  for (;;) {
    p->ring.reset();
    uint32_t n = 0, ovr = 0;
    DalUart_Read(p->dev, p->ring.data, kDiscardChunk, &n, &ovr);
    p->overruns += ovr;
    if (n < kDiscardChunk) break;
  }
  p->ring.reset();
  uart_log_1(UART_LOG_SRC_RX, __LINE__, p->index);
}

void packet_detected(siors232_port *p) {
  // Back to waiting before the callback, so a later 0x7E is reported again and a state set by the
  // callback is kept.
  p->ad_state = SIORS232_AD_WAITING;
  if (p->pkt_cb) p->pkt_cb();
}

// Watches the stream for the start of an AT command or a PPP frame, which begins with 0x7E. The
// state lives in the port, so a command may be split over reads. "AT" and a carriage return go
// through A_SEEN and AT_SEEN to FOUND with ad_count 3; "hello" is GARBAGE at its first byte. The
// data is delivered in either case.
void autodetect(siors232_port *p, dsm_item_type *item, uint32_t n) {
  item->kind = SIORS232_RX_ITEM_KIND;
  for (uint32_t k = 0; k < n; k++) {
    if (p->ad_state == SIORS232_AD_FOUND || p->ad_state == SIORS232_AD_GARBAGE) break;
    const uint8_t b = item->data[k];
    p->ad_count++;
    switch (p->ad_state) {
      case SIORS232_AD_WAITING:
        // Line ends ahead of a command are skipped. This break leaves the switch, not the loop.
        if (b == '\r' || b == '\n') break;
        if (b == 'A' || b == 'a')
          p->ad_state = SIORS232_AD_A_SEEN;
        else if (b == 0x7E)
          packet_detected(p);
        else
          p->ad_state = SIORS232_AD_GARBAGE;
        break;
      case SIORS232_AD_A_SEEN:
        if (b == 'T' || b == 't' || b == '/')
          p->ad_state = SIORS232_AD_AT_SEEN;
        else if (b != 'A' && b != 'a')
          p->ad_state = SIORS232_AD_GARBAGE;
        break;
      // Any byte after "AT" or "A/" completes the detection; its value does not matter.
      case SIORS232_AD_AT_SEEN: p->ad_state = SIORS232_AD_FOUND; break;
      default: break;
    }
  }
  if (p->ad_state == SIORS232_AD_GARBAGE) p->ad_count = 0;
}

// Reads straight into pool items until one is not filled. With a capacity of 100, 250 bytes give
// items of 100, 100 and 50. With exactly 200 a third read returns 0 bytes, and deliver() frees
// that empty item.
void rx_direct(siors232_port *p) {
  for (;;) {
    dsm_item_type *item = DSM_NEW_BUFFER(p->rx_pool);
    if (!item) {
      discard(p);
      return;
    }
    uint32_t n = 0, ovr = 0;
    DalUart_Read(p->dev, item->data, item->capacity, &n, &ovr);
    p->overruns += ovr;
    if (p->stream_mode == SIO_DS_AUTODETECT_MODE) autodetect(p, item, n);
    item->length = (uint16_t)n;
    const uint32_t args[] = {p->index, n};
    uart_log_data(UART_LOG_SRC_RX, __LINE__, item->data, n, 2, args);
    // Worked out before deliver(), which gives the item away; reading its capacity afterwards
    // would touch memory that may be freed.
    const bool full = n == item->capacity;
    deliver(p, item);
    // The receive callback may have asked for a hold, so the flag is checked again after each
    // item.
    if (!full || p->rx_held.load()) return;
  }
}

// Splits the ring's bytes into items at the tail character; false when the
// pool ran out.
bool packetize(siors232_port *p) {
  // consumed counts bytes copied and committed those delivered; the ring moves on by committed.
  // With tail '~' and "ab~cd" in the ring, "ab~" goes out as one item, and "cd" stays for a later
  // pass, to be copied again once more data is there. The caller holds rx_lock.
  uint32_t committed = 0, consumed = 0;
  dsm_item_type *item = nullptr;
  const uint32_t held = p->ring.count;
  while (consumed < held) {
    if (!item) {
      item = DSM_NEW_BUFFER(p->rx_pool);
      if (!item) {
        p->ring.advance_read(committed);
        discard(p);
        return false;
      }
      item->length = 0;
    }
    const uint8_t b = p->ring.at(consumed++);
    item->data[item->length++] = b;
    // The tail character is part of the item. An item that fills up first goes out without one.
    if (b == p->tail_char || item->length == item->capacity) {
      deliver(p, item);
      item = nullptr;
      committed = consumed;
    }
  }
  if (item) {
    // The ring is full and holds no tail for these bytes. Keeping them would leave no room to read
    // the rest, so the partial item is delivered.
    if (consumed >= p->ring.capacity) {
      deliver(p, item);
      committed = consumed;
    } else {
      DSM_FREE_BUFFER(item);  // its bytes stay in the ring for the next read
    }
  }
  p->ring.advance_read(committed);
  return true;
}

void rx_packets(siors232_port *p) {
  for (;;) {
    bool filled = false;
    // The free space can wrap, and one read covers one contiguous region. With a 1024-byte ring,
    // write at 900 and read at 300, the first read takes 124 bytes up to the end and the second
    // 300 at the front.
    for (int reads = 0; reads < 2; reads++) {
      const uint32_t region = p->ring.free_region();
      if (!region) break;
      uint32_t n = 0, ovr = 0;
      DalUart_Read(p->dev, p->ring.data + p->ring.write, region, &n, &ovr);
      p->overruns += ovr;
      p->ring.advance_write(n);
      filled = n == region;
      if (!filled) break;
    }
    // A read that got all it asked for may have left bytes in the hardware, so the loop goes on
    // until one falls short, the pool runs out or a hold is set.
    if (!packetize(p) || !filled || p->rx_held.load()) return;
  }
}

// The port's identifier in its trace events.
uint32_t port_id(const siors232_port *p) { return (uint32_t)SIO_PORT_UART_MAIN + p->index; }

constexpr uint32_t kTraceLineIn = 795, kTraceLineOut = 805, kTraceActivityIn = 891, kTraceActivityOut = 901;

}  // namespace

// The client's line callback, read under the port's receive lock, is
// called after the lock is let go: a client that sets its callback again
// from inside it takes that lock itself.
void sio_event_callback_b(siors232_port *p, uint32_t arg) {
  sio_trace_event(1, kTraceLineIn, port_id(p));
  sio_ioctl_event_callback_type cb;
  {
    Lock r(&p->rx_lock);
    cb = p->line_event_cb;
  }
  if (cb) cb(arg);
  sio_trace_event(1, kTraceLineOut, port_id(p));
}

// Receive activity on an open port: the client's callback is taken (it
// is armed once per wake-up) and called with the argument.
void sio_event_callback_a(siors232_port *p, uint32_t arg) {
  sio_trace_event(1, kTraceActivityIn, port_id(p));
  sio_ioctl_event_callback_type cb = nullptr;
  {
    Lock r(&p->rx_lock);
    cb = p->line_event_cb;
    p->line_event_cb = nullptr;
  }
  if (cb) cb(arg);
  sio_trace_event(1, kTraceActivityOut, port_id(p));
}

namespace {

void call_line_cb(siors232_port *p, uint32_t value) { sio_event_callback_b(p, value); }

}  // namespace

// A pool passed at open wins over the choice by mode. A mode not listed gives null, and
// siors232_mdd_open then fails with 255.
dsm_pool_mgmt_table_type *siors232_rx_pool(siors232_port *p) {
  if (p->param_pool) return p->param_pool;
  switch (p->stream_mode) {
    case SIO_DS_AUTODETECT_MODE:
    case SIO_DS_RAWDATA_MODE:
    case SIO_GENERIC_MODE: return DSM_SMALL_ITEM_POOL;
    case SIO_DS_PKT_MODE: return DSM_LARGE_ITEM_POOL;
    // The diagnostic service's 2,048-byte pool is not part of this build;
    // its streams take the large item pool.
    case SIO_DM_MODE: return DSM_LARGE_ITEM_POOL;
    default: return nullptr;
  }
}

// Device callback for received data. While a hold is set the bytes stay with the device, and
// siors232_rx_hold calls this again on release.
void siors232_rx_data_cb(void *ctx) {
  siors232_port *p = static_cast<siors232_port *>(ctx);
  Lock r(&p->rx_lock);
  if (!p->rx_open || !p->rx_pool || p->rx_held.load()) return;
  if (p->tail_used)
    rx_packets(p);
  else
    rx_direct(p);
}

void siors232_tx_done_cb(void *ctx) {
  siors232_port *p = static_cast<siors232_port *>(ctx);
  Lock t(&p->tx_lock);
  if (!p->tx_open) return;
  // Cleared before the engine runs, since tx_nothing_pending looks at it; otherwise a waiting
  // flush could not start its drain from there.
  p->write_in_flight = false;
  siors232_tx_start(p);
}

// Stores the event and leaves the work to event_dsr_fn, so the device's callback does not wait on
// the port's other locks. When the queue is full the new mask is dropped and counted in lost.
void siors232_line_event_cb(void *ctx, uint32_t mask) {
  siors232_port *p = static_cast<siors232_port *>(ctx);
  {
    Lock q(&p->events.lock);
    if (p->events.count >= kEventQueueEntries) {
      p->events.lost++;
      uart_log_2(UART_LOG_SRC_EVENT, __LINE__, p->index, mask);
    } else {
      p->events.entries[p->events.wpos] = mask;
      p->events.wpos = (p->events.wpos + 1) % kEventQueueEntries;
      p->events.count++;
    }
  }
  // exchange returns the old value, so the DSR is queued once for a burst of events. If queuing
  // fails, the flag is taken back so that the next event tries again.
  if (!p->event_queued.exchange(true) && dsr_enqueue(p->event_dsr, 0) != 1) {
    p->event_queued = false;
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "siors232_mdd: event DSR not queued");
  }
}

void event_dsr_fn(dsr_obj *, uintptr_t ctx, uintptr_t) {
  siors232_port *p = reinterpret_cast<siors232_port *>(ctx);
  // The flag drops first: an event queued while these run queues the DSR again.
  p->event_queued = false;
  // The masks are copied out under events.lock and handled after it is released, because the
  // handlers take the port's locks and call the client.
  uint32_t masks[kEventQueueEntries];
  uint32_t n = 0;
  {
    Lock q(&p->events.lock);
    while (p->events.count && n < kEventQueueEntries) {
      masks[n++] = p->events.entries[p->events.rpos];
      p->events.rpos = (p->events.rpos + 1) % kEventQueueEntries;
      p->events.count--;
    }
  }
  for (uint32_t k = 0; k < n; k++) {
    const uint32_t m = masks[k];
    uart_log_2(UART_LOG_SRC_EVENT, __LINE__, p->index, m);
    if (m & UART_EVENT_TX_COMPLETE) {
      Lock t(&p->tx_lock);
      if (p->tx_state == SIORS232_TX_FLUSH_PENDING && tx_nothing_pending(p)) tx_start_drain(p);
    }
    if (m & UART_EVENT_RX_ACTIVITY) {
      // rx_open is copied and rx_lock released before siors232_power_up, which takes the port lock
      // first and rx_lock after it. Keeping rx_lock here would reverse that order.
      bool open;
      {
        Lock r(&p->rx_lock);
        open = p->rx_open;
      }
      if (open) {
        siors232_power_up(p);
        sio_event_callback_a(p, UART_EVENT_RX_ACTIVITY);
      }
    }
    // A mask with both break bits powers the port down and then up, so it ends powered.
    if (m & UART_EVENT_BREAK_START) {
      if (uart_get_port_config(p->index, nullptr)) {
        siors232_power_down(p, SIORS232_PD_BREAK);
        call_line_cb(p, kLineBreak);
      }
    }
    if (m & UART_EVENT_BREAK_END) {
      if (uart_get_port_config(p->index, nullptr)) {
        siors232_power_up(p);
        call_line_cb(p, kLineIdle);
      }
    }
  }
}

// Takes the power state from the device rather than from the last request. A state other than full
// counts as unpowered; a failed query leaves the field alone.
void refresh_powered(siors232_port *p) {
  uint32_t st = 0;
  if (p->dev && DalUart_PowerGet(p->dev, &st) == UART_SUCCESS) p->powered = st == UART_POWER_FULL;
}

// Starts a one-shot timer; a period of 0 ms switches inactivity handling off.
void start_inactivity_timer(siors232_port *p) {
  if (p->inactivity_ms)
    timer_set(&p->inactivity_timer, p->inactivity_ms, 0, TIME_UNIT_MSEC);
  else
    timer_clr(&p->inactivity_timer, TIME_UNIT_MSEC);
}

void siors232_note_activity(siors232_port *p) {
  refresh_powered(p);
  Lock g(&p->lock);
  // Traffic wakes a port that inactivity switched off, but not one powered down by a break or a
  // request. siors232_power_up takes p->lock again, so this mutex has to be recursive.
  if (!p->powered && p->pd_reason == SIORS232_PD_INACTIVITY) siors232_power_up(p);
  if (p->powered) start_inactivity_timer(p);
}

// Returns 0 when the port is down or had nothing to switch off, 1 when it stays up. A write in
// flight blocks it, except for a break.
uint32_t siors232_power_down(siors232_port *p, uint32_t reason) {
  Lock g(&p->lock);
  if (!p->open || !p->powered) return 0;
  {
    Lock t(&p->tx_lock);
    if (p->write_in_flight && reason != SIORS232_PD_BREAK) return 1;
  }
  uart_port_config cfg;
  if (!uart_get_port_config(p->index, &cfg)) return 1;
  const uint32_t wake = cfg.wake_on_rx;
  timer_clr(&p->inactivity_timer, TIME_UNIT_MSEC);
  p->pd_reason = (uint8_t)reason;
  // Wake on receive is used when the board supports it, except after a break, where the BREAK_END
  // event powers the port up.
  const uint32_t state =
      (reason == SIORS232_PD_BREAK || !wake) ? UART_POWER_OFF : UART_POWER_OFF_WAKE_ON_RX;
  if (DalUart_PowerSet(p->dev, state) != UART_SUCCESS) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_MED, "siors232_mdd: UART %u refused power down",
                p->index);
    uart_log_2(UART_LOG_SRC_MDD, __LINE__, p->index, reason);
    return 1;
  }
  p->powered = 0;
  return 0;
}

void siors232_power_up(siors232_port *p) {
  Lock g(&p->lock);
  if (!p->open || p->powered) return;
  if (DalUart_PowerSet(p->dev, UART_POWER_FULL) == UART_SUCCESS) {
    p->powered = 1;
    Lock r(&p->rx_lock);
    Lock t(&p->tx_lock);
    // The flow lines are set again from the stored settings after power returns. SIO_FCTL_BEST,
    // the startup value, gives RTS asserted on the receive side and CTS control on for transmit.
    if (p->rx_open) {
      if (p->rx_flow == SIO_FCTL_OFF || p->rx_flow == SIO_FCTL_BEST)
        DalUart_SetRtsControl(p->dev, UART_RTS_ASSERTED);
      else if (p->rx_flow == SIO_CTSRFR_FCTL)
        DalUart_SetRtsControl(p->dev, UART_RTS_AUTO);
    }
    if (p->tx_open) {
      DalUart_RestoreCtsControl(p->dev);
      DalUart_SetCtsControl(p->dev, p->tx_flow == SIO_FCTL_OFF ? 0 : 1);
    }
  } else {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_MED, "siors232_mdd: UART %u refused power up", p->index);
  }
  p->pd_reason = SIORS232_PD_NONE;
  if (p->inactivity_ms) start_inactivity_timer(p);
}

// Timer context: it queues the DSR and leaves the locking and the power change to that.
void inactivity_expired(timer_cb_data_type data) {
  siors232_port *p = reinterpret_cast<siors232_port *>(data);
  if (dsr_enqueue(p->inactivity_dsr, 0) != 1)
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "siors232_mdd: inactivity DSR not queued");
}

void inactivity_dsr_fn(dsr_obj *, uintptr_t ctx, uintptr_t) {
  siors232_port *p = reinterpret_cast<siors232_port *>(ctx);
  Lock g(&p->lock);
  // The port may have been closed or powered down between the timer's expiry and this DSR.
  if (!p->open || !p->powered) return;
  if (timer_get(&p->inactivity_timer, TIME_UNIT_MSEC) != 0) return;  // re-armed meanwhile
  uint32_t active = 0;
  DalUart_RxActive(p->dev, &active);
  // A receiver that is still busy gets another full period instead of a power-down.
  if (!active)
    siors232_power_down(p, SIORS232_PD_INACTIVITY);
  else
    start_inactivity_timer(p);
}

}  // namespace siors232

extern "C" uint32_t siors232_rx_hold(sio_port_id_type port, uint32_t hold) {
  siors232::siors232_port *p = siors232::port_of(port);
  if (!p) return 1;
  // Setting a hold takes no lock, so it works from inside the receive callback, which runs under
  // rx_lock. Releasing one reads at once what arrived meanwhile; a release without a hold does
  // nothing.
  const bool was = p->rx_held.exchange(hold != 0);
  if (was && !hold) siors232::siors232_rx_data_cb(p);
  return 0;
}
