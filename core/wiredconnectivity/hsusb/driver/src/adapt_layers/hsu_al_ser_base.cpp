// The common machinery of one USB serial port: one bulk read outstanding
// and its delivery to the stream owner through "hsu_al_task", the transmit
// path (queue -> pending chain -> at most the in-flight limit of transfers
// -> completed; the write that reaches the limit is one the controller
// reports), the 20 ms poll of transmit completions, the flush that
// gives up after 200 ms, the small-packet throttle of the dial-up ports,
// and the close sequence that aborts outstanding transfers first.
//
// Everything runs under the stack lock: the port driver's calls take it,
// the function driver's callbacks arrive with it, and the timers run in
// "hsu_al_task" inside it. Chains: the pending chain, the in-flight chain
// and the receive chain belong to the instance; a forwarded chain belongs
// to the stream owner from the moment it is queued for the task.
#include <cstring>

#include "hsu_al_ser_internal.h"
#include "hsu_power.h"
#include "hsusb_shared.h"

namespace hsu_al_ser {
namespace {

// Stack-timer owner kinds of the three timers.
constexpr uint32_t kOwnerPoll = 6, kOwnerFlush = 5, kOwnerThrottle = 25;
constexpr uint32_t kTimerOption = 2;

void al_ser_base_tx_timer_cb(uintptr_t arg);
void al_ser_base_flush_tx_timer_cb(uintptr_t arg);
void al_ser_base_rx_throttle_timer_cb(uintptr_t arg);

void finish_flush(Base *b) {
  void (*cb)(Base *) = b->flush_cb;
  b->flush_cb = nullptr;
  if (b->flush_timer != 0) hsu_timer_cancel(&b->flush_timer);
  b->flush_pending = 0;
  if (cb != nullptr) cb(b);
}

void internal_close(Base *b) {
  hsu_ulog_1(HSU_LOG_DATA, "%s, hsu_al_ser_base_i_internal_close, close_complete_cb 0x%8X", kind_name(b->kind));
  if (b->close_pending != 0) fatal(__FILE__, __LINE__, b->close_pending);
  if (b->flush_timer != 0) hsu_timer_cancel(&b->flush_timer);
  void (*done)(Base *) = b->close_cb;
  b->pool = nullptr;
  b->stream = kClosedStream;
  b->close_cb = nullptr;
  b->flow[0] = b->flow[1] = kFlowClosed;
  b->in_flight_limit = 0;
  b->poll_ms = 0;
  b->write_in_progress = 0;
  b->flush_cb = nullptr;
  b->rx_cb = nullptr;
  b->rx_size_at_open = 0;
  b->read_in_progress = 0;
  b->waiting_for_buffers = 0;
  b->throttle_ms = 0;
  b->small_packets = 0;
  if (b->pending != nullptr) DSM_FREE_PACKET(&b->pending);
  if (b->txq != nullptr) DSM_EMPTY_QUEUE(b->txq);
  if (b->rxq != nullptr) DSM_EMPTY_QUEUE(b->rxq);
  b->txq = nullptr;
  b->rxq = nullptr;
  if (done != nullptr) done(b);
}

// A cancelled completion during a close: true while a close is under way,
// so that the completion neither forwards data nor starts transfers.
bool close_check(Base *b) {
  if (b->close_pending == 0) return false;
  const uint8_t was = b->close_pending--;
  if (was == 1 && !hsu_al_ser_base_is_closed(b)) internal_close(b);
  return true;
}

// A packet in flight whose user_ptr holds the copy buffer it was gathered
// into (in application-buffer mode user_ptr is the application's buffer,
// which is the application's to reuse once the transfer completes).
bool holds_copy(const Base *b, const dsm_item_type *pkt) { return !b->app_buffer_mode && pkt->user_ptr != nullptr; }

void release_copy(Base *b, dsm_item_type *pkt) {
  if (holds_copy(b, pkt)) hsu_al_tx_gather_buf_release(pkt->user_ptr);
  pkt->user_ptr = nullptr;
}

void stop_poll_timer(Base *b) {
  if (b->poll_timer != 0) hsu_timer_cancel(&b->poll_timer);
  b->poll_running = 0;
}

void forward(Base *b, dsm_item_type *chain) {
  hsu_al_dsm_utils_compact_chain(&chain, kCompactLimit);
  if (chain != nullptr) {
    if (is_modem_kind(b->kind)) {
      // A flood is small packets arriving faster than the stream owners
      // take them: one that finds nothing waiting for delivery is a host
      // waiting on each answer (AT commands one by one), which the
      // throttle's pause would only slow down.
      const uint32_t first = chain->length;
      if (first >= 1 && first < kSmallPacketBytes && hsu_al_task_serial_rx_backlog() != 0) {
        b->small_packets++;
        b->stats[kStatSmall]++;
      } else if (b->small_packets != 0) {
        b->small_packets--;
      }
    }
    if (b->rx_cb == nullptr && b->rxq == nullptr) {
      hsu_ulog_2(HSU_LOG_DATA, "%s, no_rx_cb_and_no_rx_wmq, package_drop, data_ptr 0x%08X", kind_name(b->kind),
                 reinterpret_cast<uintptr_t>(chain));
      DSM_FREE_PACKET(&chain);
      b->stats[kStatRxDrop]++;
    } else {
      chain->user_ptr = b;
      hsu_al_task_queue_serial_rx(chain);
    }
  }
  b->rx_chain = nullptr;
}

// A chain that could not be sent goes back in front of the pending data.
void hold_in_front(Base *b, dsm_item_type *chain) {
  dsm_item_type *last = chain;
  while (last->next_in_packet != nullptr) last = last->next_in_packet;
  last->next_in_packet = b->pending;
  b->pending = chain;
}

int tx_write(Base *b, dsm_item_type *chain, void *buf, uint32_t size, bool copied) {
  b->stats[kStatSegments]++;
  void *bufs[1] = {buf};
  const uint32_t sizes[1] = {size};
  // A submission that fills the in-flight limit leaves the writer waiting
  // for a completion: the controller reports that one, so the next data
  // goes out as soon as the host has read it rather than at the next poll.
  const bool waits = b->in_flight_count + 1 >= b->in_flight_limit;
  const int rc = waits ? cdc_write_multiple_notify(b->fn, bufs, sizes, 1, nullptr)
                       : cdc_write_multiple(b->fn, bufs, sizes, 1, nullptr);
  if (rc == HSU_ESUSPENDED && hsu_bus_mode_get(0) == HSU_BUS_MODE_SUSPENDED) {
    // The host suspended the bus without letting the device wake it: the
    // chain waits in front of the pending data until the host resumes the
    // bus (hsu_al_ser_base_i_resumed sends it). What waits is bounded by the transmit
    // queue's watermarks, which hold the stream owner back meanwhile.
    if (copied) hsu_al_tx_gather_buf_release(buf);
    hold_in_front(b, chain);
    return HSU_ESUSPENDED;
  }
  if (rc == HSU_ESUSPENDED || rc == HSU_EFAIL) {
    // Suspended (or the pipe went away with the configuration): the packet,
    // the queue and the pending chain go, as a host that is not there reads
    // nothing.
    if (copied) hsu_al_tx_gather_buf_release(buf);
    hsu_ulog_1(HSU_LOG_DATA, "%s, ESUSPENDED, dropping_all_pacet_tx_wmq", kind_name(b->kind));
    b->stats[kStatTxDrop]++;
    DSM_FREE_PACKET(&chain);
    if (b->txq != nullptr) DSM_EMPTY_QUEUE(b->txq);
    if (b->pending != nullptr) DSM_FREE_PACKET(&b->pending);
    if (b->in_flight_count == 0) {
      b->write_in_progress = 0;
      if (b->flush_pending) finish_flush(b);
      b->abort_write_issued = 0;
      close_check(b);
    }
    return HSU_ESUSPENDED;
  }
  if (rc == HSU_EAGAIN || rc == HSU_ENOMEM) {
    // The function's ring is full, or the controller's request memory is
    // all in flight (a host that stops reading holds it): the chain waits
    // in front of the pending data for the next poll, by which the host's
    // reads have given memory back.
    if (copied) hsu_al_tx_gather_buf_release(buf);
    hold_in_front(b, chain);
    base_start_poll_timer(b);
    return HSU_EAGAIN;
  }
  if (rc != 0) fatal(__FILE__, __LINE__, static_cast<uintptr_t>(-rc));
  if (copied) {
    if (chain->next_in_packet != nullptr) DSM_FREE_PACKET(&chain->next_in_packet);
    chain->user_ptr = buf;
  } else if (!b->app_buffer_mode) {
    chain->user_ptr = nullptr;
  }
  // The in-flight chain is a list of packets linked through the queue link.
  chain->link.next_ptr = nullptr;
  if (b->in_flight == nullptr) {
    b->in_flight = chain;
  } else {
    dsm_item_type *t = b->in_flight;
    while (t->link.next_ptr != nullptr) t = static_cast<dsm_item_type *>(static_cast<void *>(t->link.next_ptr));
    t->link.next_ptr = reinterpret_cast<q_link_entry *>(chain);
  }
  b->in_flight_count++;
  if (b->in_flight_count > b->stats[kStatTxHigh]) b->stats[kStatTxHigh] = b->in_flight_count;
  b->write_in_progress = 1;
  if (b->kind == SER4_HSU_IFACE) {
    hsu_ulog_2(HSU_LOG_DATA, "%s, ser4_transfer_submitted, buf_size %u", kind_name(b->kind), size);
    if (size == kSer4CounterResetBytes) b->app_transfers = 0;
  }
  cdc_handle_tx_completion(b->fn);
  return 0;
}

dsm_item_type *next_in_flight(dsm_item_type *p) {
  return reinterpret_cast<dsm_item_type *>(p->link.next_ptr);
}

int send_buffer(Base *b, dsm_item_type *chain) {
  if (chain == nullptr) fatal(__FILE__, __LINE__);
  if (hsu_bus_mode_get(0) == HSU_BUS_MODE_SUSPENDED)
    hsu_ulog_2(HSU_LOG_DATA, "%s, during_suspend, ser_if_data_ptr 0x%08X", kind_name(b->kind),
               reinterpret_cast<uintptr_t>(chain));
  void *buf = nullptr;
  uint32_t size = 0;
  bool copied = false;
  if (b->app_buffer_mode) {
    // Each item names one application buffer: one transfer per item, the
    // rest of the chain pends. An item without a buffer of its own sends
    // the data it carries, as on the other ports.
    if (chain->next_in_packet != nullptr) {
      hold_in_front(b, chain->next_in_packet);
      chain->next_in_packet = nullptr;
    }
    if (chain->user_ptr == nullptr) {
      hsu_ulog_1(HSU_LOG_DATA, "%s, hsu_efs_sync_app_ptr_null", kind_name(b->kind));
      buf = chain->data;
      size = chain->length;
    } else {
      if (chain->user_word == 0) hsu_ulog_1(HSU_LOG_DATA, "%s, hsu_efs_sync_app_field_null", kind_name(b->kind));
      buf = chain->user_ptr;
      size = chain->user_word;
    }
  } else if (chain->next_in_packet == nullptr) {
    buf = chain->data;
    size = chain->length;
  } else {
    void *gather = nullptr;
    const uint32_t first_two = chain->length + chain->next_in_packet->length;
    if (first_two < HSU_AL_TX_GATHER_BYTES && hsu_al_tx_gather_buf_free_count() != 0 &&
        !b->keep_data_when_disabled)
      gather = hsu_al_tx_gather_buf_get();
    // An empty first item would make the split cut nothing: the empty
    // items go before the cut, so every piece sent holds data.
    hsu_al_dsm_utils_compact_chain(&chain, 0);
    if (chain == nullptr) {
      if (gather != nullptr) hsu_al_tx_gather_buf_release(gather);
      b->stats[kStatTxDrop]++;
      return 0;
    }
    const uint32_t limit = gather != nullptr ? HSU_AL_TX_GATHER_BYTES : chain->length;
    dsm_item_type *tail = nullptr;
    hsu_al_dsm_utils_split_chain(DSM_LARGE_ITEM_POOL, &chain, dsm_length_packet(chain), &tail, limit);
    if (tail != nullptr) {
      dsm_item_type *last = tail;
      while (last->next_in_packet != nullptr) last = last->next_in_packet;
      last->next_in_packet = b->pending;
      b->pending = tail;
    }
    if (gather != nullptr) {
      size = hsu_al_dsm_utils_copy_chain_to_buf(chain, dsm_length_packet(chain), gather, HSU_AL_TX_GATHER_BYTES);
      buf = gather;
      copied = true;
      b->stats[kStatGathered]++;
    } else if (chain->next_in_packet != nullptr) {
      // Without the copy buffer a cut chain is one item; the rest pends.
      dsm_item_type *rest = chain->next_in_packet;
      chain->next_in_packet = nullptr;
      dsm_item_type *last = rest;
      while (last->next_in_packet != nullptr) last = last->next_in_packet;
      last->next_in_packet = b->pending;
      b->pending = rest;
      buf = chain->data;
      size = chain->length;
    } else {
      buf = chain->data;
      size = chain->length;
    }
  }
  if (size == 0) {
    if (copied) hsu_al_tx_gather_buf_release(buf);
    b->stats[kStatTxDrop]++;
    DSM_FREE_PACKET(&chain);
    return 0;
  }
  b->stats[kStatTxBytes] += size;
  if (is_modem_kind(b->kind)) hsu_dun_log_record(HSU_DUN_LOG_TX, buf, size);
  return tx_write(b, chain, buf, size, copied);
}

void send_all(Base *b) {
  if (b->txq == nullptr && b->pending == nullptr) return;
  b->send_all_running = 1;
  while (true) {
    if (b->pending == nullptr && (b->txq == nullptr || dsm_is_wm_empty(b->txq))) break;
    if (!b->enabled) break;
    if (b->in_flight_count >= b->in_flight_limit) {
      base_start_poll_timer(b);
      break;
    }
    dsm_item_type *chain = b->pending;
    if (chain != nullptr) {
      // The pending chain is a run of packets: take one packet's items.
      b->pending = nullptr;
    } else {
      chain = DSM_DEQUEUE(b->txq);
      if (chain == nullptr) break;
      b->stats[kStatDequeued]++;
    }
    const int rc = send_buffer(b, chain);
    if (rc == HSU_ESUSPENDED || rc == HSU_EAGAIN) break;
  }
  b->send_all_running = 0;
}

void al_ser_base_tx_timer_cb(uintptr_t arg) {
  auto *b = reinterpret_cast<Base *>(arg);
  b->poll_running = 0;
  if (!b->enabled && !b->keep_data_when_disabled) return;
  if (b->close_pending != 0 || hsu_al_ser_base_is_closed(b)) return;
  b->stats[kStatPolls]++;
  if (b->enabled && b->fn != nullptr && b->fn->in_pipe != nullptr) cdc_handle_tx_completion(b->fn);
  send_all(b);
  base_start_poll_timer(b);
}

void al_ser_base_flush_tx_timer_cb(uintptr_t arg) {
  auto *b = reinterpret_cast<Base *>(arg);
  if (!b->flush_pending) return;
  b->flush_elapsed += kFlushStepMs;
  if (b->flush_elapsed < kFlushGiveUpMs) {
    if (b->enabled && b->fn != nullptr && b->fn->in_pipe != nullptr) cdc_handle_tx_completion(b->fn);
    if (b->write_in_progress) {
      hsu_timer_set(&b->flush_timer, kFlushStepMs, kTimerOption);
    } else if (b->flush_pending) {
      finish_flush(b);
    }
    return;
  }
  hsu_ulog_1(HSU_LOG_DATA, "%s, al_ser_base_flush_tx_timer_cb, aborting", kind_name(b->kind));
  b->abort_write_issued = 1;
  if (b->fn != nullptr && b->fn->in_pipe != nullptr) {
    hsu_cdc_fd_api_abort_write(b->fn);
  }
  // Nothing could be cancelled (the function is gone): the flush ends here.
  if (b->flush_pending && b->in_flight_count == 0) {
    b->write_in_progress = 0;
    b->abort_write_issued = 0;
    finish_flush(b);
  }
}

void al_ser_base_rx_throttle_timer_cb(uintptr_t arg) {
  auto *b = reinterpret_cast<Base *>(arg);
  b->throttle_running = 0;
  hsu_ulog_1(HSU_LOG_DATA, "%s, DUN throttle", kind_name(b->kind));
  hsu_al_ser_base_i_rx_setup_read(b);
}

void abort_read(Base *b) {
  hsu_ulog_1(HSU_LOG_DATA, "%s, al_ser_base_internal_abort_read", kind_name(b->kind));
  if (b->fn != nullptr) hsu_cdc_fd_api_abort_read(b->fn);
}
void abort_write(Base *b) {
  hsu_ulog_1(HSU_LOG_DATA, "%s, al_ser_base_internal_abort_write", kind_name(b->kind));
  if (b->fn != nullptr) hsu_cdc_fd_api_abort_write(b->fn);
}

}  // namespace

bool has_bulk_out(const Base *b) { return b->fn != nullptr && !(b->fn->info.flags & CDC_INIT_TRACE); }

bool hsu_al_ser_base_is_closed(const Base *b) { return b->stream == kClosedStream; }

void base_start_poll_timer(Base *b) {
  if (!b->enabled || b->poll_timer == 0 || b->poll_running) return;
  if (b->in_flight_count == 0 && b->pending == nullptr && (b->txq == nullptr || dsm_is_wm_empty(b->txq))) return;
  b->poll_running = 1;
  hsu_timer_set(&b->poll_timer, b->poll_ms, kTimerOption);
}

void base_stop_timers(Base *b) {
  stop_poll_timer(b);
  if (b->throttle_timer != 0) hsu_timer_cancel(&b->throttle_timer);
  b->throttle_running = 0;
}

void hsu_al_ser_base_init(Base *b) {
  *b = Base{};
  b->flush_timer = hsu_timer_init(kOwnerFlush, HSU_TIMER_AL_LOCKED, al_ser_base_flush_tx_timer_cb, reinterpret_cast<uintptr_t>(b));
  b->stream = kClosedStream;
  b->flow[0] = b->flow[1] = kFlowClosed;
  b->keep_data_when_disabled = 1;
}

void hsu_al_ser_base_reset(Base *b) {
  b->fn = nullptr;
  b->enabled = 0;
  if (b->flush_timer != 0) hsu_timer_cancel(&b->flush_timer);
  std::memset(b->stats, 0, sizeof b->stats);
}

OpenArgs open_args(const sio_open_type &o, uint8_t kind, dsm_pool_mgmt_table_type *pool, uint32_t in_flight_limit) {
  OpenArgs a{};
  a.port = o.port_id;
  a.kind = kind;
  a.stream = static_cast<uint16_t>(o.stream_id);
  a.mode = o.stream_mode;
  a.txq = o.tx_queue;
  a.rxq = o.rx_queue;
  a.rx_cb = o.rx_func_ptr;
  a.pool = pool;
  a.in_flight_limit = in_flight_limit;
  a.poll_ms = kPollPeriodMs;
  a.flow[0] = o.tx_flow;
  a.flow[1] = o.rx_flow;
  return a;
}

void hsu_al_ser_base_open(Base *b, const OpenArgs &a) {
  require_lock(__LINE__);
  b->pool = a.pool;
  b->port = a.port;
  b->kind = a.kind;
  b->stream = a.stream;
  b->mode = a.mode;
  b->flow[0] = a.flow[0];
  b->flow[1] = a.flow[1];
  b->in_flight_limit = a.in_flight_limit;
  b->poll_ms = a.poll_ms;
  b->rx_cb = a.rx_cb;
  b->close_pending = 0;
  b->close_cb = nullptr;
  b->flush_cb = nullptr;
  b->write_in_progress = 0;
  b->read_in_progress = 0;
  b->throttle_ms = kThrottlePauseMs;
  b->rx_unit = a.pool->item_size / kReceiveUnitAlign * kReceiveUnitAlign;
  if (b->rx_unit == 0) b->rx_unit = a.pool->item_size;
  b->rx_size_at_open = b->rx_unit;
  b->rx_buf_size = b->rx_unit;
  if (b->pending != nullptr) DSM_FREE_PACKET(&b->pending);
  if (b->txq != nullptr) DSM_EMPTY_QUEUE(b->txq);
  if (b->rxq != nullptr) DSM_EMPTY_QUEUE(b->rxq);
  b->txq = a.txq;
  b->rxq = a.rx_cb != nullptr ? nullptr : a.rxq;
  if (b->poll_timer == 0 && b->poll_ms != 0)
    b->poll_timer = hsu_timer_init(kOwnerPoll, HSU_TIMER_AL_LOCKED, al_ser_base_tx_timer_cb, reinterpret_cast<uintptr_t>(b));
  if (is_modem_kind(b->kind)) {
    b->small_packets = 0;
    if (b->throttle_timer == 0)
      b->throttle_timer =
          hsu_timer_init(kOwnerThrottle, HSU_TIMER_AL_LOCKED, al_ser_base_rx_throttle_timer_cb, reinterpret_cast<uintptr_t>(b));
  }
  b->inbound_flow = 1;
  b->held = 0;
  std::memset(b->stats, 0, sizeof b->stats);
}

void hsu_al_ser_base_i_rx_setup_read(Base *b) {
  if (b->rx_chain != nullptr) return;
  HSU_LOCK();
  if (is_modem_kind(b->kind)) {
    if (b->small_packets >= kThrottleSmallPackets) {
      hsu_ulog_2(HSU_LOG_DATA, "%s, DUN throttle, cnt %u", kind_name(b->kind), b->small_packets);
      if (b->enabled && !b->throttle_running && b->throttle_timer != 0) {
        b->throttle_running = 1;
        hsu_timer_set(&b->throttle_timer, b->throttle_ms, kTimerOption);
      }
      b->small_packets = 0;
      HSU_UNLOCK();
      return;
    }
    b->throttle_running = 0;
  }
  if (!b->enabled || hsu_al_ser_base_is_closed(b) || b->pool == nullptr) {
    HSU_UNLOCK();
    return;
  }
  if (hsu_al_dsm_utils_pool_is_low(b->pool)) {
    b->waiting_for_buffers = 1;
    hsu_ulog_2(HSU_LOG_DATA, "%s, dsm_pool_not_available, dsm_pool_id %u", kind_name(b->kind),
               reinterpret_cast<uintptr_t>(b->pool));
    HSU_UNLOCK();
    return;
  }
  dsm_item_type *chain = hsu_al_dsm_utils_alloc_chain(b->pool, b->pool->item_size);
  if (chain == nullptr) {
    b->waiting_for_buffers = 1;
    HSU_UNLOCK();
    return;
  }
  b->waiting_for_buffers = 0;
  void *bufs[1] = {chain->data};
  const uint32_t sizes[1] = {b->rx_buf_size};
  const int rc = cdc_read_multiple(b->fn, bufs, sizes, 1, nullptr);
  if (rc == 0) {
    b->read_in_progress = 1;
    b->rx_chain = chain;
  } else {
    DSM_FREE_PACKET(&chain);
  }
  HSU_UNLOCK();
}

void hsu_al_ser_base_i_rx_done(Base *b, const int8_t *status, const uint32_t *sizes, uint32_t count, bool setup_next) {
  if (count == 0) fatal(__FILE__, __LINE__);
  if (!b->inbound_flow) {
    b->held = count;
    b->held_status = status[0];
    b->held_size = sizes[0];
    return;
  }
  dsm_item_type *item = b->rx_chain;
  if (item == nullptr) return;  // the read was abandoned (closed meanwhile)
  const int8_t st = status[0];
  if (st == CDC_IO_FAILED) {
    item->length = 0;
    b->stats[kStatRxDrop]++;
  } else if (st == CDC_IO_OK) {
    item->length = static_cast<uint16_t>(sizes[0]);
    if (sizes[0] == 0) {
      b->stats[kStatZeroReads]++;
    } else {
      b->stats[kStatRxBytes] += sizes[0];
      if (is_modem_kind(b->kind)) hsu_dun_log_record(HSU_DUN_LOG_RX, item->data, sizes[0]);
      if (b->mode == SIO_DS_RAWDATA_MODE && b->rx_hook != nullptr) b->rx_hook(b, item, item->data, sizes[0]);
    }
  } else if (st == CDC_IO_CANCELLED) {
    b->rx_chain = nullptr;
    DSM_FREE_PACKET(&item);
    b->read_in_progress = 0;
    if (close_check(b)) return;
    if (setup_next) hsu_al_ser_base_i_rx_setup_read(b);
    return;
  }
  b->stats[kStatReadDone]++;
  b->read_in_progress = 0;
  forward(b, item);
  hsu_al_ser_base_i_rx_setup_read(b);
}

void hsu_al_ser_base_i_read_done(const int8_t *status, void **, const uint32_t *sizes, uint32_t count, void *app) {
  auto *b = static_cast<Base *>(app);
  hsu_al_ser_base_i_rx_done(b, status, sizes, count, false);
}

void hsu_al_ser_base_forward_rx_to_app(dsm_item_type *chain) {
  if (chain == nullptr) fatal(__FILE__, __LINE__);
  auto *b = static_cast<Base *>(chain->user_ptr);
  if (b == nullptr) fatal(__FILE__, __LINE__);
  chain->user_ptr = nullptr;
  HSU_LOCK();
  const sio_rx_func_ptr_type cb = b->rx_cb;
  dsm_watermark_type *q = b->rxq;
  HSU_UNLOCK();
  // A chain that arrives after its stream closed has no owner any more.
  if (cb != nullptr) {
    cb(&chain);
    if (chain != nullptr) DSM_FREE_PACKET(&chain);
  } else if (q != nullptr) {
    DSM_ENQUEUE(q, &chain);
  } else {
    hsu_ulog_2(HSU_LOG_DATA, "%s, hsu_status_error, data_ptr 0x%08X", kind_name(b->kind),
               reinterpret_cast<uintptr_t>(chain));
    DSM_FREE_PACKET(&chain);
    b->stats[kStatRxDrop]++;
  }
}

void hsu_al_ser_base_transmit(Base *b, dsm_item_type *chain) {
  require_lock(__LINE__);
  if (!b->enabled) {
    b->stats[kStatTxDrop]++;
    if (b->keep_data_when_disabled && b->txq != nullptr) {
      DSM_ENQUEUE(b->txq, &chain);
      base_start_poll_timer(b);
    } else {
      DSM_FREE_PACKET(&chain);
    }
    return;
  }
  b->stats[kStatTxCalls]++;
  if (b->in_flight_count >= b->in_flight_limit || b->pending != nullptr) {
    if (b->txq != nullptr) {
      DSM_ENQUEUE(b->txq, &chain);
    } else {
      dsm_item_type **at = &b->pending;
      while (*at != nullptr) at = &(*at)->next_in_packet;
      *at = chain;
    }
    if (b->in_flight_count < b->in_flight_limit) send_all(b);
    base_start_poll_timer(b);
    return;
  }
  send_buffer(b, chain);
  if (b->in_flight_count < b->in_flight_limit &&
      (b->pending != nullptr || (b->txq != nullptr && !dsm_is_wm_empty(b->txq))))
    send_all(b);
  base_start_poll_timer(b);
}

void base_poll_now(Base *b) {
  if (b->enabled && b->fn != nullptr && b->fn->in_pipe != nullptr) cdc_handle_tx_completion(b->fn);
}

void hsu_al_ser_base_i_tx_done(const int8_t *status, void **, const uint32_t *, uint32_t count, void *app) {
  auto *b = static_cast<Base *>(app);
  for (uint32_t i = 0; i < count && b->in_flight != nullptr; i++) {
    dsm_item_type *pkt = b->in_flight;
    int8_t st = status[i];
    if (st == CDC_IO_FAILED) {
      b->stats[kStatTxErr]++;
      if (b->keep_data_when_disabled) st = CDC_IO_CANCELLED;
    }
    if (st != CDC_IO_OK && st != CDC_IO_CANCELLED && st != CDC_IO_FAILED) fatal(__FILE__, __LINE__, st);
    if (st == CDC_IO_CANCELLED && !b->abort_write_issued && b->keep_data_when_disabled &&
        b->close_pending == 0 && !holds_copy(b, pkt)) {
      // A cancelled packet held in place is sent again: back in front of
      // the pending data.
      b->in_flight = next_in_flight(pkt);
      pkt->link.next_ptr = nullptr;
      dsm_item_type *last = pkt;
      while (last->next_in_packet != nullptr) last = last->next_in_packet;
      last->next_in_packet = b->pending;
      b->pending = pkt;
      b->in_flight_count--;
      continue;
    }
    if (b->app_buffer_mode && st == CDC_IO_OK && b->kind == SER4_HSU_IFACE) {
      hsu_ulog_2(HSU_LOG_DATA, "%s, SER4, packet_tansfer_completed, mem_read_counter %u", kind_name(b->kind),
                 b->app_transfers);
      b->app_transfers++;
    }
    release_copy(b, pkt);
    b->in_flight = next_in_flight(pkt);
    pkt->link.next_ptr = nullptr;
    DSM_FREE_PACKET(&pkt);
    if (b->in_flight_count != 0) b->in_flight_count--;
  }
  if (close_check(b)) {
    while (b->in_flight != nullptr) {
      dsm_item_type *pkt = b->in_flight;
      b->in_flight = next_in_flight(pkt);
      release_copy(b, pkt);
      pkt->link.next_ptr = nullptr;
      DSM_FREE_PACKET(&pkt);
    }
    b->in_flight_count = 0;
    b->write_in_progress = 0;
    return;
  }
  if (b->in_flight_count == 0 && b->pending == nullptr && (b->txq == nullptr || dsm_is_wm_empty(b->txq))) {
    b->write_in_progress = 0;
    if (b->flush_pending) finish_flush(b);
    b->abort_write_issued = 0;
  } else if (b->in_flight_count < b->in_flight_limit && !b->send_all_running && b->enabled) {
    send_all(b);
  }
}

void hsu_al_ser_base_flush_tx(Base *b, void (*done)(Base *)) {
  HSU_LOCK();
  base_poll_now(b);
  b->flush_cb = done;
  if (b->flush_pending) {
    hsu_ulog_1(HSU_LOG_DATA, "%s, hsu_al_ser_base_flush_tx, already_called, cb 0x%8X", kind_name(b->kind));
    HSU_UNLOCK();
    return;
  }
  b->flush_pending = 1;
  if (!b->write_in_progress && b->pending == nullptr && (b->txq == nullptr || dsm_is_wm_empty(b->txq))) {
    finish_flush(b);
  } else {
    b->flush_elapsed = 0;
    hsu_timer_set(&b->flush_timer, kFlushStepMs, kTimerOption);
  }
  HSU_UNLOCK();
}

void hsu_al_ser_base_close(Base *b, void (*done)(Base *), bool abort) {
  require_lock(__LINE__);
  b->held = 0;
  if (b->close_pending != 0) fatal(__FILE__, __LINE__);
  b->close_cb = done;
  const bool reading = b->rx_chain != nullptr;
  const bool writing = b->in_flight_count != 0;
  if (!reading && !writing) {
    stop_poll_timer(b);
    internal_close(b);
    return;
  }
  if (reading) {
    if (abort && writing) {
      b->close_pending = 2;
      abort_write(b);
    } else {
      b->close_pending++;
    }
    abort_read(b);
  } else if (abort) {
    b->close_pending++;
    abort_write(b);
  } else {
    // In-flight writes complete on their own; the last one closes.
    b->close_pending++;
  }
  stop_poll_timer(b);
}

bool hsu_al_ser_base_ioctl(Base *b, sio_ioctl_cmd_type cmd, sio_ioctl_param_type *param) {
  if (hsu_al_ser_base_is_closed(b) || param == nullptr) fatal(__FILE__, __LINE__, cmd);
  switch (cmd) {
    case SIO_IOCTL_SET_FLOW:
      b->flow[0] = param->flow.tx_flow;
      b->flow[1] = param->flow.rx_flow;
      return true;
    case SIO_IOCTL_GET_FLOW:
      param->flow.tx_flow = b->flow[0];
      param->flow.rx_flow = b->flow[1];
      return true;
    case SIO_IOCTL_SET_RATE:
    case SIO_IOCTL_SET_RATE_NOW:
      return true;
    default:
      return false;
  }
}

void hsu_al_ser_base_i_enabled(Base *b) {
  require_lock(__LINE__);
  if (b->enabled) fatal(__FILE__, __LINE__);
  b->enabled = 1;
  if (b->close_pending == 0 && !hsu_al_ser_base_is_closed(b)) {
    if (b->inbound_flow && has_bulk_out(b)) hsu_al_ser_base_i_rx_setup_read(b);
    if (b->keep_data_when_disabled) base_start_poll_timer(b);
  }
}

void hsu_al_ser_base_i_disabled(Base *b) {
  if (!b->enabled) fatal(__FILE__, __LINE__);
  b->enabled = 0;
  // Writes the controller already finished (the host read them; their
  // completion waits for the next poll) are taken first: put back, they
  // would go out a second time, to the next program on the host's port.
  // (Disabled first, so that the completion starts no new write.)
  if (b->in_flight != nullptr && b->fn != nullptr && b->fn->in_pipe != nullptr && b->fn->in_pipe->dcd_handle != nullptr)
    cdc_handle_tx_completion(b->fn);
  // The function's pipes are gone: the outstanding read and writes will
  // never complete, so the instance forgets them (the data in flight is
  // put back for resending where the port keeps its data).
  if (b->rx_chain != nullptr) {
    DSM_FREE_PACKET(&b->rx_chain);
    b->read_in_progress = 0;
  }
  while (b->in_flight != nullptr) {
    dsm_item_type *pkt = b->in_flight;
    b->in_flight = next_in_flight(pkt);
    pkt->link.next_ptr = nullptr;
    if (holds_copy(b, pkt)) {
      release_copy(b, pkt);
      DSM_FREE_PACKET(&pkt);
    } else if (b->keep_data_when_disabled) {
      dsm_item_type **at = &b->pending;
      while (*at != nullptr) at = &(*at)->next_in_packet;
      *at = pkt;
    } else {
      DSM_FREE_PACKET(&pkt);
    }
  }
  b->in_flight_count = 0;
  if (!b->keep_data_when_disabled) {
    stop_poll_timer(b);
    b->write_in_progress = 0;
  }
  // A close that waited for the aborted transfers ends now.
  if (b->close_pending != 0) {
    b->close_pending = 0;
    if (!hsu_al_ser_base_is_closed(b)) internal_close(b);
  }
  if (b->flush_pending) {
    b->write_in_progress = 0;
    finish_flush(b);
  }
}

// What a port keeps while its function is disabled (the transmit queue,
// the pending chain, the data of cancelled transfers put back) waits for
// the host to come back. A bus reset is where a host, the same or another,
// starts anew: no byte meant for the last session may reach it, so the
// kept transmit data goes (counted as one drop).
void base_bus_reset(Base *b) {
  HSU_LOCK();
  if (b->pending != nullptr || (b->txq != nullptr && !dsm_is_wm_empty(b->txq))) {
    hsu_ulog_1(HSU_LOG_DATA, "%s, bus_reset, kept_tx_dropped", kind_name(b->kind));
    b->stats[kStatTxDrop]++;
  }
  if (b->pending != nullptr) DSM_FREE_PACKET(&b->pending);
  if (b->txq != nullptr) DSM_EMPTY_QUEUE(b->txq);
  // Nothing is left to write: a flush waiting for it ends now.
  if (b->in_flight_count == 0) {
    b->write_in_progress = 0;
    if (b->flush_pending) finish_flush(b);
  }
  HSU_UNLOCK();
}

void hsu_al_ser_base_i_resumed(Base *b) {
  // What waited while the bus was suspended goes now.
  if (b->enabled && !hsu_al_ser_base_is_closed(b) && b->close_pending == 0) send_all(b);
  if (!b->inbound_flow || b->held != 0 || !b->enabled || hsu_al_ser_base_is_closed(b)) return;
  if (b->keep_data_when_disabled) base_start_poll_timer(b);
  if (has_bulk_out(b) && b->rx_chain == nullptr) {
    hsu_ulog_1(HSU_LOG_DATA, "%s, hsu_al_ser_base_i_resumed, queuing_rx_buffer", kind_name(b->kind));
    hsu_al_ser_base_i_rx_setup_read(b);
  }
}

}  // namespace hsu_al_ser
