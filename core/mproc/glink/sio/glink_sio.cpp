// G-Link serial bridge: port contexts, the serial driver operations, the
// G-Link callbacks and the work run on "glink_sio_task".
//
// Ownership: a port context is allocated zeroed on the first open of its
// port and kind and never freed (a port is opened again and again). A chain
// given to transmit belongs to the bridge until G-Link reports it sent or
// aborted (then freed) or the queue is dropped; a received chain belongs to
// the client once delivered. The open record's queues belong to the client.
//
// Locking: g_lock guards every port context; the work-queue mutex guards
// the two work queues. The work-queue mutex is never held while g_lock is
// taken. Client callbacks and G-Link calls that may call back (open, close,
// transmit) are made without g_lock; only glink_sigs_set is called with it.
#include <cstring>

#include "err.h"
#include "glink.h"
#include "glink_sio.h"
#include "glink_sio_internal.h"
#include "memheap.h"
#include "msg.h"
#include "rcinit.h"
#include "zelt_timer.h"

namespace glink_sio {

namespace {

constexpr const char *kErrFile = "glink_sio.c";
constexpr const char *kXport = "SMEM";
constexpr const char *kHost = "mpss";
// Timer durations are in counter ticks, so each millisecond constant is multiplied by this, after
// widening to 64 bits so the product can't wrap at 32.
constexpr uint32_t kCounterTicksPerMs = hw::kCounterTicksPerMs;
// open_port compares a data context's port with this list and sets its coalesce flag on a match;
// next_packet then merges small packets. Control contexts never get the flag.
constexpr sio_port_id_type kCoalescePorts[] = {0x0401, 0x0415};
// Only these ports may take receive items from the client's own pool; rx_pool ignores a pool given
// for another port and uses the shared large-item pool.
constexpr sio_port_id_type kPoolPorts[] = {0x0402, 0x0434, 0x0602, 0x0702};
constexpr uint8_t kPriorityFirst = DSM_HIGHEST_PRIORITY;

zelt_mutex_t g_lock;
uint8_t g_link_down = 1;
// Indexed by major slot, minor and kind (0 data, 1 control). Once take_ctx fills a slot it stays
// filled, which is why code may go on using a context pointer after releasing g_lock.
glink_sio_port_ctx *g_ctx[kMajors][GLINK_SIO_MINOR_LAST + 1][2];
glink_link_id g_link_id;

// Yields -1 for a foreign major, so the result must not index g_ctx until accepted has passed the
// port.
int major_slot(sio_port_id_type port) {
  const uint32_t major = SIO_PORT_MAJOR(port);
  return major == SIO_MAJOR_SMD ? 0 : major == SIO_MAJOR_SMD_MODEM ? 1 : -1;
}

bool accepted(sio_port_id_type port) {
  const uint32_t minor = SIO_PORT_MINOR(port);
  return major_slot(port) >= 0 && minor >= GLINK_SIO_MINOR_FIRST && minor <= GLINK_SIO_MINOR_LAST;
}

// Null means either a port the bridge does not take or one that was never opened. The caller holds
// g_lock.
glink_sio_port_ctx *find(sio_port_id_type port, bool control) {
  if (!accepted(port)) return nullptr;
  return g_ctx[major_slot(port)][SIO_PORT_MINOR(port)][control ? 1 : 0];
}

// ---- memory items --------------------------------------------------------

dsm_pool_mgmt_table_type *rx_pool(const glink_sio_port_ctx *c) {
  // All three conditions must hold: a listed port, parameters given at open, and a pool named in
  // them.
  for (sio_port_id_type p : kPoolPorts)
    if (c->port == p && c->param_given && c->param.rx_pool != nullptr) return c->param.rx_pool;
  return DSM_LARGE_ITEM_POOL;
}

// A receive intent for a request of size bytes: a chain that holds at least
// that much, offered at all it holds (each item's length set to its whole
// capacity; the receive path trims them to the packet). The modem fills an
// intent only with a packet that fits, so an intent offered at the
// requested size alone would keep a whole item for a short packet and be
// passed over by every longer one: such intents pile up until they hold
// the pool. A request that would take the pool below its reserve
// (GLINK_SIO_POOL_RESERVE_BYTES) is not served now.
dsm_item_type *alloc_intent(dsm_pool_mgmt_table_type *pool, uint32_t size, uint32_t *offered) {
  // An item size of zero would make the division below fail, so such a pool counts as having
  // nothing to give.
  if (pool->item_size == 0) return nullptr;
  // Rounds up to whole items: with 2048-byte items a request of 3000 gives (3000 + 2047) / 2048 =
  // 2 items, which offer 4096 bytes.
  const uint32_t items = (size + pool->item_size - 1) / pool->item_size;
  // A client's own pool is all its own; the shared pool keeps a reserve.
  const uint32_t reserve = pool == DSM_LARGE_ITEM_POOL ? GLINK_SIO_POOL_RESERVE_BYTES / pool->item_size : 0;
  if (pool->free_count < items + reserve) return nullptr;  // the rest is left to others
  dsm_item_type *head = nullptr, *tail = nullptr;
  uint32_t total = 0;
  while (total < size) {
    dsm_item_type *it = DSM_NEW_BUFFER(pool);
    // The free count checked above reserves nothing, so another user may take items in between.
    // The part of the chain already built is then freed as a whole.
    if (it == nullptr) {
      DSM_FREE_PACKET(&head);
      return nullptr;
    }
    // Until a packet arrives, length states the room in the item; notify_rx copies at most that
    // many bytes into it and then sets the real length.
    it->length = it->capacity;
    total += it->capacity;
    if (head == nullptr) head = it;
    else tail->next_in_packet = it;
    tail = it;
  }
  *offered = total;
  return head;
}

// Drops every queued packet and takes each off the outstanding count, since no sent report will
// come for them. The count is unsigned, so it is tested before each decrement to keep it from
// wrapping. Called with g_lock.
void free_queue(glink_sio_port_ctx *c) {
  if (c->open.tx_queue == nullptr) return;
  while (dsm_item_type *p = DSM_DEQUEUE(c->open.tx_queue)) {
    DSM_FREE_PACKET(&p);
    if (c->outstanding > 0) c->outstanding--;
  }
}

// ---- escape detection ------------------------------------------------------

void guard_expired(uintptr_t arg);

// Does nothing while the port has no guard timer, which is the case for control ports and for data
// ports between a disconnect and the next open.
void start_guard(glink_sio_port_ctx *c) {
  if (c->guard != nullptr) zelt_timer_restart(c->guard, static_cast<uint64_t>(GLINK_SIO_GUARD_MS) * kCounterTicksPerMs);
}

// Looks for three pluses framed by silence. State 0 waits for a silence, 1 has seen it, 2 and 3
// have one and two pluses, and 4 has three and waits for the closing silence, which guard_expired
// recognises. Called with g_lock, because the timer callback changes the same state.
void escape_scan(glink_sio_port_ctx *c, dsm_item_type *chain) {
  for (dsm_item_type *it = chain; it != nullptr; it = it->next_in_packet) {
    const uint32_t n = it->length;
    auto count_plus = [&](uint32_t max_len) {
      // The limit rejects an item holding more than the pluses still missing. From state 1 at most
      // three bytes pass, so "+++" goes 1, 2, 3, 4; from state 2 at most two pass. Any other byte
      // resets the state to 0 and ends the loop.
      if (n >= max_len) {
        c->esc_state = 0;
        return;
      }
      for (uint32_t i = 0; i < n && c->esc_state != 0; i++)
        c->esc_state = it->data[i] == '+' ? static_cast<uint8_t>(c->esc_state + 1) : 0;
    };
    switch (c->esc_state) {
      case 0: break;
      case 1: count_plus(4); break;
      case 2: count_plus(3); break;
      case 3: c->esc_state = (n == 1 && it->data[0] == '+') ? 4 : 0; break;
      // Data after the third plus means the closing silence did not come, so the pluses were
      // ordinary data.
      case 4:
      case 5: c->esc_state = 0; break;
      default: ERR_FATAL_AT(kErrFile, __LINE__, c->esc_state, c->port, 0);
    }
    it->kind = GLINK_SIO_ITEM_KIND_EXAMINED;
  }
  // Every scanned chain restarts the timer, so it expires only after a full guard time without
  // received data.
  start_guard(c);
}

// Runs when the guard time has passed in silence. The argument is the port number, not the
// context, so the context is looked up again under the lock.
void guard_expired(uintptr_t arg) {
  const auto port = static_cast<sio_port_id_type>(arg);
  sio_ioctl_callback_type esc = nullptr;
  {
    zelt_pimutex_guard g(&g_lock);
    glink_sio_port_ctx *c = find(port, false);
    if (c == nullptr) ERR_FATAL_AT(kErrFile, __LINE__, port, 0, 0);
    switch (c->esc_state) {
      case 0: c->esc_state = 1; break;
      case 1: break;
      case 2:
      // A pause inside the pluses breaks the sequence, but the pause itself serves as the leading
      // silence of a new one, hence state 1 and not 0.
      case 3: c->esc_state = 1; break;
      case 4:
        // Three pluses followed by silence complete the escape. The callback is copied here and
        // called once g_lock is released. The one-shot timer is started again so that continued
        // silence moves state 0 to 1 even if no more data arrives.
        esc = c->esc_cb;
        c->esc_state = 0;
        start_guard(c);
        break;
      case 5: c->esc_state = 0; break;
      default: ERR_FATAL_AT(kErrFile, __LINE__, c->esc_state, port, 0);
    }
  }
  if (esc != nullptr) esc();
}

// ---- G-Link callbacks -------------------------------------------------------

glink_sio_port_ctx *ctx_of(const void *priv) { return static_cast<glink_sio_port_ctx *>(const_cast<void *>(priv)); }

void w_connected(void *arg);
void w_remote_disconnected(void *arg);
void w_local_disconnected(void *arg);
void w_pump(void *arg);
void glink_sio_flush_check(void *arg);
void w_gone_empty(void *arg);
void w_open_channel(void *arg);

void notify_state(glink_handle_type h, const void *priv, glink_channel_event_type e) {
  glink_sio_port_ctx *c = ctx_of(priv);
  {
    zelt_pimutex_guard g(&g_lock);
    if (c->handle == nullptr) c->handle = h;  // the callback can come before glink_open returns
  }
  // The handlers transmit, close or reopen the channel, so they run as posted work and not inside
  // G-Link's callback.
  switch (e) {
    case GLINK_CONNECTED: post(w_connected, c, PostMode::kAlways); break;
    case GLINK_REMOTE_DISCONNECTED: post(w_remote_disconnected, c, PostMode::kAlways); break;
    case GLINK_LOCAL_DISCONNECTED: post(w_local_disconnected, c, PostMode::kAlways); break;
  }
}

// pkt_priv is the item chain that was queued as the intent, and ptr is the packet. The packet is
// copied into the chain, the chain is trimmed and scanned for the escape, then handed to the
// client. From that hand-over on, the chain must not be touched here.
void notify_rx(glink_handle_type h, const void *priv, const void *pkt_priv, const void *ptr, size_t size, size_t) {
  glink_sio_port_ctx *c = ctx_of(priv);
  auto *chain = static_cast<dsm_item_type *>(const_cast<void *>(pkt_priv));
  sio_rx_func_ptr_type rx_cb = nullptr;
  dsm_watermark_type *rx_q = nullptr;
  {
    zelt_pimutex_guard g(&g_lock);
    rx_cb = c->open.rx_func_ptr;
    rx_q = c->open.rx_queue;
  }
  // With no receiver, or for an empty packet, the chain goes straight back to its pool;
  // glink_rx_done is still called below.
  if ((rx_cb != nullptr || rx_q != nullptr) && size != 0) {
    const auto *src = static_cast<const uint8_t *>(ptr);
    size_t left = size;
    dsm_item_type *last = nullptr;
    for (dsm_item_type *it = chain; it != nullptr && left > 0; it = it->next_in_packet) {
      // Fills each item before going to the next: 3000 bytes in two 2048-byte items leave lengths
      // of 2048 and 952.
      const uint32_t n = static_cast<uint32_t>(left < it->length ? left : it->length);
      std::memcpy(it->data, src, n);
      it->length = static_cast<uint16_t>(n);
      src += n;
      left -= n;
      last = it;
    }
    // The intent was offered at the chain's full capacity, so a remainder means the packet was
    // larger than the intent. Delivering it would silently cut the data, so the system is stopped.
    if (left > 0) ERR_FATAL_AT(kErrFile, __LINE__, static_cast<uint32_t>(size), c->port, 0);
    // Items the packet did not reach go back to their pool.
    if (last != nullptr && last->next_in_packet != nullptr) {
      DSM_FREE_PACKET(&last->next_in_packet);
      last->next_in_packet = nullptr;
    }
    if (!c->control) {
      const uint8_t mode = c->open.stream_mode;
      if (mode == SIO_DS_RAWDATA_MODE || mode == SIO_DS_PKT_MODE) {
        zelt_pimutex_guard g(&g_lock);
        // The scan has to come before delivery, as it reads and marks items that belong to the
        // client afterwards.
        escape_scan(c, chain);
      } else if (mode != SIO_DS_AUTODETECT_MODE && mode != SIO_DM_MODE && mode != SIO_GENERIC_MODE) {
        ERR_FATAL_AT(kErrFile, __LINE__, mode, c->port, 0);
      }
    }
    // A client callback takes precedence; the receive queue is used only when none is set.
    if (rx_cb != nullptr) {
      rx_cb(&chain);
    } else {
      zelt_pimutex_guard g(&g_lock);
      DSM_ENQUEUE(rx_q, &chain);
    }
  } else {
    DSM_FREE_PACKET(&chain);
  }
  // Comes last because ptr is read by the copy above and must stay valid until then.
  glink_rx_done(h, ptr, 0);
}

// pkt_priv is the chain head w_pump passed to glink_txv. One report takes one off the outstanding
// count, even for a merged chain, as next_packet has already taken off the packets it merged in.
void notify_tx_done(glink_handle_type, const void *priv, const void *pkt_priv, const void *, size_t) {
  glink_sio_port_ctx *c = ctx_of(priv);
  auto *chain = static_cast<dsm_item_type *>(const_cast<void *>(pkt_priv));
  DSM_FREE_PACKET(&chain);
  sio_vv_func_ptr_type flush = nullptr;
  bool pump = false;
  {
    zelt_pimutex_guard g(&g_lock);
    if (c->outstanding > 0) c->outstanding--;
    // Flushed means both nothing in flight and nothing queued. The callback is cleared as it is
    // taken, so one flush request gives one call, made after the lock is released.
    if (c->outstanding == 0 && (c->open.tx_queue == nullptr || dsm_is_wm_empty(c->open.tx_queue))) {
      flush = c->flush_cb;
      c->flush_cb = nullptr;
    }
    // A packet G-Link refused earlier waits in pending_tx; a finished transmission is one of the
    // events that try it again.
    pump = c->is_open && !c->tx_disabled && c->pending_tx != nullptr;
  }
  if (flush != nullptr) flush();
  if (pump) post(w_pump, c, PostMode::kUnique);
}

void notify_tx_abort(glink_handle_type h, const void *priv, const void *pkt_priv) {
  // An aborted packet is accounted for exactly like a sent one, otherwise a flush would wait for
  // it for ever.
  notify_tx_done(h, priv, pkt_priv, nullptr, 0);
}

// A request the pool cannot serve now is kept as the port's pending intent
// and retried: a port with a receive queue retries when the queue runs
// empty (its reader freed items), and every port on the retry timer, so a
// port whose items are held elsewhere is served as soon as any come back.
void arm_intent_retry();

// The client turned inbound flow off (the bridge's queue towards its
// other side is above its high mark): the modem gets no intent, so it
// holds its data, until inbound flow is on again (which queues the intent
// held here).
bool inbound_held(const glink_sio_port_ctx *c) { return c->inbound_off != 0; }

// Returns 1 when the intent was queued or is kept for later, and 0 only when G-Link refused a
// chain that had been allocated.
int notify_rx_intent_req(glink_handle_type h, const void *priv, size_t size) {
  glink_sio_port_ctx *c = ctx_of(priv);
  {
    zelt_pimutex_guard g(&g_lock);
    if (inbound_held(c)) {
      // One size is kept per port, the largest asked for: 1000 followed by 4000 leaves 4000, and a
      // later 2000 changes nothing.
      if (size > c->pending_intent) c->pending_intent = static_cast<uint32_t>(size);
      return 1;
    }
  }
  uint32_t offered = 0;
  dsm_item_type *chain = alloc_intent(rx_pool(c), static_cast<uint32_t>(size), &offered);
  if (chain != nullptr) {
    // On success the chain belongs to the queued intent and comes back through notify_rx or
    // notify_rx_abort. On refusal it is still ours and must be freed.
    if (glink_queue_rx_intent(h, chain, offered) == GLINK_STATUS_SUCCESS) return 1;
    DSM_FREE_PACKET(&chain);
    return 0;
  }
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "intent_req: DSM alloc (size=%d) failed for stream: %d",
              static_cast<int>(size), c->open.stream_id);
  {
    zelt_pimutex_guard g(&g_lock);
    if (size > c->pending_intent) c->pending_intent = static_cast<uint32_t>(size);
  }
  // arm_intent_retry takes g_lock itself, so it is called after the block above has released it.
  arm_intent_retry();
  return 1;
}

// A packet G-Link refused may be accepted now that the other side has offered an intent, so the
// pump is run again.
void notify_remote_rx_intent(glink_handle_type, const void *priv, size_t) {
  glink_sio_port_ctx *c = ctx_of(priv);
  bool pump;
  {
    zelt_pimutex_guard g(&g_lock);
    pump = c->is_open && !c->tx_disabled;
  }
  if (pump) post(w_pump, c, PostMode::kUnique);
}

void notify_rx_sigs(glink_handle_type, const void *priv, uint32_t prev, uint32_t curr) {
  glink_sio_port_ctx *c = ctx_of(priv);
  sio_ioctl_callback_type dtr_cb = nullptr;
  CbData dtr{}, cd{}, ri{};
  bool pump = false;
  uint32_t changed;
  {
    zelt_pimutex_guard g(&g_lock);
    // Compares with both G-Link's previous value and the one stored here. After a close the stored
    // value is 0, so a DTR bit set in both prev and curr still counts as changed and is reported
    // to the client.
    changed = (curr ^ prev) | (curr ^ c->remote_sigs);
    c->remote_sigs = curr;
    if (changed & GLINK_SIO_SIG_DTR) {
      // When the other side drops DTR the escape detector goes back to its start state, so pluses
      // seen before the drop do not count towards a later sequence.
      if (!(curr & GLINK_SIO_SIG_DTR)) c->esc_state = 1;
      dtr_cb = c->dtr_cb;
      dtr = c->dtr_evt;
    }
    if (changed & GLINK_SIO_SIG_FLOW) {
      // This flag stops and starts w_pump. When it turns on, the pump is posted so that a packet
      // held back meanwhile goes out.
      c->flow_allowed = (curr & GLINK_SIO_SIG_FLOW) ? 1 : 0;
      pump = c->flow_allowed != 0;
    }
    if (changed & GLINK_SIO_SIG_CD) cd = c->cd_evt;
    if (changed & GLINK_SIO_SIG_RI) ri = c->ri_evt;
  }
  // The callbacks were copied under the lock and are called without it, so a client may call the
  // serial operations, which take g_lock, from inside them.
  if (dtr_cb != nullptr) dtr_cb();
  if (dtr.fn != nullptr) dtr.fn(dtr.data);
  if (pump) post(w_pump, c, PostMode::kUnique);
  if (cd.fn != nullptr) cd.fn(cd.data);
  if (ri.fn != nullptr) ri.fn(ri.data);
}

// An intent that ends without a packet: its chain was never delivered, so it returns to the pool
// here.
void notify_rx_abort(glink_handle_type, const void *, const void *pkt_priv) {
  auto *chain = static_cast<dsm_item_type *>(const_cast<void *>(pkt_priv));
  DSM_FREE_PACKET(&chain);
}

void gone_empty_cb(dsm_watermark_type *, void *data) { post(w_gone_empty, data, PostMode::kUnique); }

// ---- work items ---------------------------------------------------------------

void w_open_channel(void *arg) {
  // opening stays set from here until the channel is locally disconnected or glink_open fails, so
  // repeated opens issue only one glink_open.
  glink_sio_port_ctx *c = static_cast<glink_sio_port_ctx *>(arg);
  glink_open_config cfg{};
  {
    zelt_pimutex_guard g(&g_lock);
    if (c->opening) {
      // An open already issued: a close asked for meanwhile is cancelled.
      c->close_pending = 0;
      return;
    }
    c->opening = 1;
    // w_local_disconnected deletes the guard, so each new open creates it again. It is created
    // stopped and first runs when data is received.
    if (!c->control && c->guard == nullptr) {
      zelt_timer_attr_t a;
      zelt_timer_attr_init(&a);
      zelt_timer_attr_set_duration(&a, static_cast<uint64_t>(GLINK_SIO_GUARD_MS) * kCounterTicksPerMs);
      zelt_timer_attr_set_callback(&a, guard_expired, c->port);
      zelt_timer_attr_set_option(&a, ZELT_TIMER_OPT_ONESHOT | ZELT_TIMER_OPT_STOPPED);
      zelt_timer_create(&c->guard, &a);
    }
    if (c->open.rx_queue != nullptr) {
      // Lets the port try its pending intent as soon as the client has drained the receive queue.
      c->open.rx_queue->gone_empty_cb = gone_empty_cb;
      c->open.rx_queue->gone_empty_data = c;
    }
  }
  const uint32_t minor = SIO_PORT_MINOR(c->port);
  cfg.transport = kXport;
  cfg.remote_ss = kHost;
  cfg.name = c->control ? control_channel_name(minor) : data_channel_name(minor);
  cfg.options = 0;
  // Every callback gets this pointer back and turns it into the context with ctx_of; it stays
  // valid because contexts are never freed.
  cfg.priv = c;
  cfg.notify_rx = notify_rx;
  cfg.notify_tx_done = notify_tx_done;
  cfg.notify_state = notify_state;
  cfg.notify_rx_intent_req = notify_rx_intent_req;
  cfg.notify_remote_rx_intent = notify_remote_rx_intent;
  cfg.notify_rx_sigs = notify_rx_sigs;
  cfg.notify_rx_abort = notify_rx_abort;
  cfg.notify_tx_abort = notify_tx_abort;
  cfg.rx_intent_req_timeout_ms = 0;
  glink_handle_type h = nullptr;
  const glink_err_type rc = glink_open(&cfg, &h);
  zelt_pimutex_guard g(&g_lock);
  if (rc != GLINK_STATUS_SUCCESS) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "glink_sio: open of port 0x%04x failed (%d)", c->port, rc);
    // Without this reset a later open would take the early return above and never reach
    // glink_open.
    c->opening = 0;
    return;
  }
  if (c->handle == nullptr) c->handle = h;
}

// Only starts the close. The cleanup and the client's close callback follow in
// w_local_disconnected, once G-Link reports the disconnect.
void w_close_channel(void *arg) {
  glink_sio_port_ctx *c = static_cast<glink_sio_port_ctx *>(arg);
  glink_handle_type h;
  {
    zelt_pimutex_guard g(&g_lock);
    h = c->handle;
  }
  if (h != nullptr) glink_close(h);
}

void w_connected(void *arg) {
  glink_sio_port_ctx *c = static_cast<glink_sio_port_ctx *>(arg);
  bool pump;
  {
    zelt_pimutex_guard g(&g_lock);
    c->is_open = 1;
    // Signals set while the channel was closed were only stored by set_local; this sends them to
    // the other side.
    if (c->handle != nullptr) glink_sigs_set(c->handle, c->local_sigs);
    pump = !c->tx_disabled;
  }
  // Already on the task, so the pump is called directly, but only after the block has released
  // g_lock, which w_pump takes.
  if (pump) w_pump(c);
}

// The other side closed, so this side closes too. The handle is taken out under the lock so that
// it is closed from here. Queued packets are left alone; w_local_disconnected drops them.
void w_remote_disconnected(void *arg) {
  glink_sio_port_ctx *c = static_cast<glink_sio_port_ctx *>(arg);
  glink_handle_type old;
  {
    zelt_pimutex_guard g(&g_lock);
    c->is_open = 0;
    c->pending_intent = 0;
    old = c->handle;
    c->handle = nullptr;
  }
  if (old != nullptr) glink_close(old);
}

void open_port(glink_sio_port_ctx *c, const sio_open_type *rec);

// Ends every close. Transmit data is dropped and the guard deleted in both cases; then either the
// client asked for the close and gets its callback, or the record copied at the top is used to
// open the port again.
void w_local_disconnected(void *arg) {
  glink_sio_port_ctx *c = static_cast<glink_sio_port_ctx *>(arg);
  sio_vv_func_ptr_type close_cb = nullptr;
  sio_open_type rec;
  bool reopen = false;
  {
    zelt_pimutex_guard g(&g_lock);
    rec = c->open;
    c->is_open = 0;
    c->opening = 0;
    c->handle = nullptr;
    c->pending_intent = 0;
    free_queue(c);
    // This packet has already left the queue, so free_queue did not see it and it is freed and
    // uncounted separately.
    if (c->pending_tx != nullptr) {
      DSM_FREE_PACKET(&c->pending_tx);
      if (c->outstanding > 0) c->outstanding--;
    }
    if (!c->control && c->guard != nullptr) {
      zelt_timer_stop(c->guard);
      zelt_timer_delete(c->guard);
      c->guard = nullptr;
    }
    if (c->close_pending) {
      c->close_pending = 0;
      // Only a close by the client resets the signals. On a reopen local_sigs is kept, and
      // w_connected sends it again.
      c->local_sigs = GLINK_SIO_CONTROL_SIGS_INIT;
      c->flow_allowed = 1;
      c->inbound_off = 0;
      c->remote_sigs = 0;
      close_cb = c->close_cb;
      c->close_cb = nullptr;
    } else {
      reopen = true;
    }
  }
  if (close_cb != nullptr) close_cb();
  if (reopen) open_port(c, &rec);  // the modem closed it: wait for the modem again
}

// The next packet of the transmit queue; on a coalescing port small packets
// are merged up to GLINK_SIO_COALESCE_MAX bytes. Called with g_lock.
dsm_item_type *next_packet(glink_sio_port_ctx *c) {
  if (c->open.tx_queue == nullptr) return nullptr;
  dsm_item_type *p = DSM_DEQUEUE(c->open.tx_queue);
  if (p == nullptr || !c->coalesce) return p;
  // The packet may be one that an earlier call put back at high priority, so its priority is made
  // ordinary again before it is sent.
  p->priority = 0;
  uint32_t total = dsm_length_packet(p);
  while (dsm_item_type *more = DSM_DEQUEUE(c->open.tx_queue)) {
    const uint32_t n = dsm_length_packet(more);
    // An empty packet also ends the merge; it goes back and w_pump discards it on the next round.
    // If the maximum were 1500, packets of 600 and 700 would merge to 1300, and a following 300
    // would go back because 1600 is too much. The first packet is never split, whatever its size.
    if (n == 0 || total + n > GLINK_SIO_COALESCE_MAX) {
      more->priority = kPriorityFirst;  // back at the head of the queue
      DSM_ENQUEUE(c->open.tx_queue, &more);
      break;
    }
    dsm_item_type *tail = p;
    while (tail->next_in_packet != nullptr) tail = tail->next_in_packet;
    tail->next_in_packet = more;
    total += n;
    // Each queued packet was counted, but the merged chain is reported sent once. Three packets
    // merged into one take the count from 3 to 1, and notify_tx_done takes it to 0.
    if (c->outstanding > 0) c->outstanding--;
  }
  return p;
}

// G-Link asks for the contiguous bytes at an offset. With items of 100 and 50 bytes, offset 120
// skips the first and returns byte 20 of the second with size 30; offset 150 returns null with
// size 0. Empty items are passed over.
void *dsm_vprovider(void *iovec, size_t offset, size_t *size) {
  for (auto *it = static_cast<dsm_item_type *>(iovec); it != nullptr; it = it->next_in_packet) {
    if (offset < it->length) {
      *size = it->length - offset;
      return it->data + offset;
    }
    offset -= it->length;
  }
  *size = 0;
  return nullptr;
}

// The packet in hand is no longer in the queue, so it is counted off here and the rest by
// free_queue. Called with g_lock.
void drop_all(glink_sio_port_ctx *c, dsm_item_type **p) {
  DSM_FREE_PACKET(p);
  if (c->outstanding > 0) c->outstanding--;
  free_queue(c);
}

// Sends until the queue is empty, the channel is closed, the other side has stopped the flow or
// G-Link refuses a packet. In the last three cases the packet in hand is kept in pending_tx,
// unless the port drops data while closed.
void w_pump(void *arg) {
  glink_sio_port_ctx *c = static_cast<glink_sio_port_ctx *>(arg);
  bool flush_check = false;
  for (;;) {
    dsm_item_type *p;
    glink_handle_type h;
    {
      zelt_pimutex_guard g(&g_lock);
      // The held packet was dequeued before everything still in the queue, so it must go first to
      // keep the order.
      p = c->pending_tx;
      c->pending_tx = nullptr;
      if (p == nullptr) p = next_packet(c);
      if (p == nullptr) break;
      if (!c->is_open) {
        if (c->drop_closed) {
          drop_all(c, &p);
          flush_check = true;
        } else {
          c->pending_tx = p;
        }
        break;
      }
      if (!c->flow_allowed) {
        c->pending_tx = p;
        break;
      }
      const uint32_t len = dsm_length_packet(p);
      // An empty packet is never given to G-Link, so no sent report will count it off; that is
      // done here.
      if (len == 0) {
        DSM_FREE_PACKET(&p);
        if (c->outstanding > 0) c->outstanding--;
        flush_check = true;
        continue;
      }
      h = c->handle;
    }
    const uint32_t len = dsm_length_packet(p);
    // The chain serves both as the data to read and as the private pointer returned to
    // notify_tx_done. After success it must not be touched, since the report may already have
    // freed it. The call is made without g_lock because that callback takes it.
    const glink_err_type rc = glink_txv(h, p, p, len, dsm_vprovider, nullptr, GLINK_TX_REQ_INTENT);
    if (rc != GLINK_STATUS_SUCCESS) {
      zelt_pimutex_guard g(&g_lock);
      // The channel may have closed while the lock was released for the transmit call, so its
      // state is read again.
      if (c->drop_closed && !c->is_open) {
        drop_all(c, &p);
        flush_check = true;
      } else {
        c->pending_tx = p;
      }
      break;
    }
  }
  // Dropped and empty packets produce no sent report, so a waiting flush has to be checked
  // separately.
  if (flush_check) post(glink_sio_flush_check, c, PostMode::kUnique);
}

// Uses the same test as notify_tx_done. Whichever finds the port idle first takes and clears the
// callback, so it is not called twice.
void glink_sio_flush_check(void *arg) {
  glink_sio_port_ctx *c = static_cast<glink_sio_port_ctx *>(arg);
  sio_vv_func_ptr_type flush = nullptr;
  {
    zelt_pimutex_guard g(&g_lock);
    if (c->outstanding == 0 && (c->open.tx_queue == nullptr || dsm_is_wm_empty(c->open.tx_queue))) {
      flush = c->flush_cb;
      c->flush_cb = nullptr;
    }
  }
  if (flush != nullptr) flush();
}

// Tries the pending intent again. It is run when the receive queue empties, by the retry timer,
// and when inbound flow is turned on.
void w_gone_empty(void *arg) {
  glink_sio_port_ctx *c = static_cast<glink_sio_port_ctx *>(arg);
  uint32_t size;
  glink_handle_type h;
  {
    zelt_pimutex_guard g(&g_lock);
    size = c->pending_intent;
    h = c->handle;
    // With no handle or with inbound flow off the size stays pending for a later attempt.
    if (size == 0 || h == nullptr || inbound_held(c)) return;
    // Cleared before the lock is released, so a request arriving during the allocation is recorded
    // on its own; a failure below then keeps the larger of the two.
    c->pending_intent = 0;
  }
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "gone_empty: Trying to allocate DSM (size=%d) for stream: %d",
              static_cast<int>(size), c->open.stream_id);
  uint32_t offered = 0;
  dsm_item_type *chain = alloc_intent(rx_pool(c), size, &offered);
  if (chain == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "gone_empty: Allocate DSM (size=%d) failed for stream: %d",
                static_cast<int>(size), c->open.stream_id);
    {
      zelt_pimutex_guard g(&g_lock);
      if (size > c->pending_intent) c->pending_intent = size;
    }
    arm_intent_retry();
    return;
  }
  if (glink_queue_rx_intent(h, chain, offered) != GLINK_STATUS_SUCCESS) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "gone_empty: Queue intent (size=%d) failed for stream: %d",
                static_cast<int>(size), c->open.stream_id);
    DSM_FREE_PACKET(&chain);
    zelt_pimutex_guard g(&g_lock);
    if (size > c->pending_intent) c->pending_intent = size;
  }
}

// The retry timer: every port with a pending intent tries again on the
// task; one still short of items arms the timer again.
zelt_timer_t g_retry_timer;
// One timer serves all ports; this flag keeps a second port from restarting it and so delaying the
// first.
bool g_retry_armed;  // under g_lock

void w_retry_intents(void *) {
  // Has room for every slot of g_ctx, so the collection below can't overrun it.
  glink_sio_port_ctx *ports[kMajors * (GLINK_SIO_MINOR_LAST + 1) * 2];
  uint32_t n = 0;
  {
    zelt_pimutex_guard g(&g_lock);
    // Cleared before the ports are tried, so that one still short of items can arm the timer
    // again.
    g_retry_armed = false;
    for (auto &major : g_ctx)
      for (auto &minor : major)
        for (glink_sio_port_ctx *c : minor)
          if (c != nullptr && c->pending_intent != 0) ports[n++] = c;
  }
  // Runs after the lock is released, because w_gone_empty takes g_lock itself.
  for (uint32_t i = 0; i < n; ++i) w_gone_empty(ports[i]);
}

void retry_expired(uintptr_t) { post(w_retry_intents, nullptr, PostMode::kUnique); }

void arm_intent_retry() {
  zelt_pimutex_guard g(&g_lock);
  if (g_retry_armed) return;
  if (g_retry_timer == nullptr) {
    zelt_timer_attr_t a;
    zelt_timer_attr_init(&a);
    zelt_timer_attr_set_duration(&a, static_cast<uint64_t>(GLINK_SIO_INTENT_RETRY_MS) * kCounterTicksPerMs);
    zelt_timer_attr_set_callback(&a, retry_expired, 0);
    zelt_timer_attr_set_option(&a, ZELT_TIMER_OPT_ONESHOT | ZELT_TIMER_OPT_STOPPED);
    // If the timer can't be created the armed flag stays false, so the next shortage tries again.
    if (zelt_timer_create(&g_retry_timer, &a) != 0) return;
  }
  g_retry_armed = true;
  zelt_timer_restart(g_retry_timer, static_cast<uint64_t>(GLINK_SIO_INTENT_RETRY_MS) * kCounterTicksPerMs);
}

// Posted when the client registers the callback. It is read again here because the client may have
// removed it since the post.
void w_call_dtr(void *arg) {
  glink_sio_port_ctx *c = static_cast<glink_sio_port_ctx *>(arg);
  sio_ioctl_callback_type cb;
  {
    zelt_pimutex_guard g(&g_lock);
    cb = c->dtr_cb;
  }
  if (cb != nullptr) cb();
}

// The member pointer selects the DTR, CD or RI slot. Function and data are copied together under
// the lock so they always belong to the same registration.
void call_evt(glink_sio_port_ctx *c, CbData glink_sio_port_ctx::*which) {
  CbData d;
  {
    zelt_pimutex_guard g(&g_lock);
    d = c->*which;
  }
  if (d.fn != nullptr) d.fn(d.data);
}
void w_call_dtr_evt(void *arg) { call_evt(static_cast<glink_sio_port_ctx *>(arg), &glink_sio_port_ctx::dtr_evt); }
void w_call_cd_evt(void *arg) { call_evt(static_cast<glink_sio_port_ctx *>(arg), &glink_sio_port_ctx::cd_evt); }
void w_call_ri_evt(void *arg) { call_evt(static_cast<glink_sio_port_ctx *>(arg), &glink_sio_port_ctx::ri_evt); }

// Empties a queue a mode change left behind.
void w_empty_queue(void *arg) {
  // The argument is the queue itself, not a port context. The work runs later, so the client must
  // keep a replaced queue valid until it has been emptied.
  auto *wm = static_cast<dsm_watermark_type *>(arg);
  DSM_EMPTY_QUEUE(wm);
}

// ---- opening and the serial operations ------------------------------------------

glink_sio_port_ctx *take_ctx(sio_port_id_type port, bool control) {
  // A reference into the table, so the allocation below fills the slot directly. The caller holds
  // g_lock and has checked the port with accepted.
  glink_sio_port_ctx *&slot = g_ctx[major_slot(port)][SIO_PORT_MINOR(port)][control ? 1 : 0];
  if (slot == nullptr) {
    slot = static_cast<glink_sio_port_ctx *>(zelt_calloc(1, sizeof(glink_sio_port_ctx)));
    if (slot == nullptr) return nullptr;
    slot->port = port;
    slot->control = control ? 1 : 0;
    // The allocation zeroes the context, which would mean flow stopped; transmission must be
    // allowed until the other side says otherwise.
    slot->flow_allowed = 1;
    slot->inbound_off = 0;
    slot->local_sigs = control ? GLINK_SIO_CONTROL_SIGS_INIT : 0;
  }
  return slot;
}

void open_port(glink_sio_port_ctx *c, const sio_open_type *rec) {
  {
    zelt_pimutex_guard g(&g_lock);
    // The record and its parameters are copied, and open_param is redirected to the copy, so the
    // client's own structures are not needed after this block.
    c->open = *rec;
    if (rec->open_param != nullptr) {
      std::memcpy(&c->param, rec->open_param, sizeof c->param);
      c->param_given = 1;
      c->open.open_param = &c->param;
    }
    if (!c->control) {
      // Starts as if a silence had just passed, so an escape sequence may be the first data
      // received.
      c->esc_state = 1;
      for (sio_port_id_type p : kCoalescePorts)
        if (c->port == p) c->coalesce = 1;
    }
  }
  post(w_open_channel, c, PostMode::kAlways);
}

// Returns 1 for a refused port, 2 when memory runs out, and 0 when the open was accepted. The
// channel itself opens later on the task, so 0 does not mean connected.
uint32_t open_common(sio_open_type *rec, bool control) {
  if (rec == nullptr || !accepted(rec->port_id)) return 1;
  // Minors 5 to 7 name no channel: refused like a port the bridge does not
  // take, rather than stopping the system on a client's port number.
  if (data_channel_name(SIO_PORT_MINOR(rec->port_id)) == nullptr) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "glink_sio: port 0x%04x has no channel", rec->port_id);
    return 1;
  }
  glink_sio_port_ctx *c;
  {
    zelt_pimutex_guard g(&g_lock);
    c = take_ctx(rec->port_id, control);
  }
  if (c == nullptr) return 2;
  open_port(c, rec);
  return 0;
}

uint32_t sio_open_data(sio_open_type *rec) { return open_common(rec, false); }
uint32_t sio_open_control(sio_open_type *rec) { return open_common(rec, true); }

void close_common(sio_port_id_type port, sio_vv_func_ptr_type cb, bool control) {
  glink_sio_port_ctx *c;
  {
    zelt_pimutex_guard g(&g_lock);
    c = find(port, control);
    if (c == nullptr) return;
    // Stored before the work is posted, so w_local_disconnected finds both the request and the
    // callback.
    c->close_cb = cb;
    c->close_pending = 1;
  }
  post(w_close_channel, c, PostMode::kAlways);
}

void sio_close_data(sio_stream_id_type, sio_port_id_type port, sio_vv_func_ptr_type cb) { close_common(port, cb, false); }
void sio_close_control(sio_stream_id_type, sio_port_id_type port, sio_vv_func_ptr_type cb) {
  close_common(port, cb, true);
}

void transmit_common(sio_port_id_type port, dsm_item_type *chain, bool control) {
  glink_sio_port_ctx *c;
  bool pump;
  {
    zelt_pimutex_guard g(&g_lock);
    c = find(port, control);
    // A port that was never opened or has no transmit queue can't hold the chain, so it is freed
    // here, as the bridge already owns it.
    if (c == nullptr || c->open.tx_queue == nullptr) {
      DSM_FREE_PACKET(&chain);
      return;
    }
    // Counted in the same locked section as the enqueue, so a flush check never sees the packet in
    // one place but not the other. On a channel not yet open the packet waits in the queue until
    // w_connected runs the pump.
    c->outstanding++;
    DSM_ENQUEUE(c->open.tx_queue, &chain);
    pump = c->is_open && !c->tx_disabled;
  }
  if (pump) post(w_pump, c, PostMode::kUnique);
}

void sio_tx_data(sio_stream_id_type, sio_port_id_type port, dsm_item_type *chain) { transmit_common(port, chain, false); }
void sio_tx_control(sio_stream_id_type, sio_port_id_type port, dsm_item_type *chain) {
  transmit_common(port, chain, true);
}

void flush_common(sio_port_id_type port, sio_vv_func_ptr_type cb, bool control) {
  if (cb == nullptr) ERR_FATAL_AT(kErrFile, __LINE__, port, 0, 0);
  glink_sio_port_ctx *c;
  {
    zelt_pimutex_guard g(&g_lock);
    c = find(port, control);
    if (c == nullptr) return;
    // One flush callback is kept per port, so a new request replaces one still waiting. The check
    // is posted, so the client is called from the task even when nothing is outstanding.
    c->flush_cb = cb;
  }
  post(glink_sio_flush_check, c, PostMode::kUnique);
}

void sio_flush_data(sio_stream_id_type, sio_port_id_type port, sio_vv_func_ptr_type cb) { flush_common(port, cb, false); }

void sio_ioctl_data(sio_stream_id_type, sio_port_id_type port, sio_ioctl_cmd_type cmd, sio_ioctl_param_type *p) {
  // The whole command runs under g_lock, so ioctl_cmd must not call the client directly; it posts
  // work instead.
  zelt_pimutex_guard g(&g_lock);
  if (glink_sio_port_ctx *c = find(port, false)) ioctl_cmd(c, cmd, p);
}
void sio_ioctl_control(sio_stream_id_type, sio_port_id_type port, sio_ioctl_cmd_type cmd, sio_ioctl_param_type *p) {
  zelt_pimutex_guard g(&g_lock);
  if (glink_sio_port_ctx *c = find(port, true)) ioctl_cmd(c, cmd, p);
}

void sio_disable(sio_stream_id_type) {}

// Initialised by position, so this order must follow the members of sio_driver_interface.
sio_driver_interface g_iface = {sio_open_data,  sio_close_data,    sio_ioctl_data,    sio_tx_data,
                                sio_flush_data, sio_disable,       sio_open_control,  sio_close_control,
                                sio_ioctl_control, sio_tx_control};

void link_state(glink_link_info *info, void *) {
  bool up;
  {
    zelt_pimutex_guard g(&g_lock);
    g_link_down = info->link_state == GLINK_LINK_STATE_UP ? 0 : 1;
    up = g_link_down == 0;
  }
  if (up) wake_task();
}

void register_port(sio_port_id_type port) {
  sio_device_registration_type reg{};
  reg.port_id = port;
  reg.inactive = 0;
  reg.active = 1;
  reg.driver_interface = &g_iface;
  // A return of 0 is treated as a failed registration, and the system is stopped.
  if (sio_register_device(&reg) == 0) ERR_FATAL_AT(kErrFile, __LINE__, port, 0, 0);
}

}  // namespace

bool link_down() {
  zelt_pimutex_guard g(&g_lock);
  return g_link_down != 0;
}

// Called with g_lock held.
void set_local(glink_sio_port_ctx *c, uint32_t bits, bool on) {
  // The bits are stored even while the channel is closed; w_connected sends them later. Clearing
  // 0x4 from 0x5 leaves 0x1, so other signals are untouched.
  c->local_sigs = on ? (c->local_sigs | bits) : (c->local_sigs & ~bits);
  if (c->is_open && c->handle != nullptr) glink_sigs_set(c->handle, c->local_sigs);
}

void ioctl_cmd(glink_sio_port_ctx *c, sio_ioctl_cmd_type cmd, sio_ioctl_param_type *p) {
  // Answers from the last signals the other side reported, as exactly 0 or 1. The ON and OFF
  // commands change this side's signals instead, so a GET does not read back what was set here.
  auto out_bit = [&](uint32_t bit) {
    if (p != nullptr && p->out_byte != nullptr) *p->out_byte = (c->remote_sigs & bit) ? 1 : 0;
  };
  // The posted work gives the client a first call at once, so it can read the present state
  // without waiting for a change.
  auto record_evt = [&](CbData &slot, void (*work)(void *)) {
    if (p == nullptr || p->cb_with_data.cb == nullptr) ERR_FATAL_AT(kErrFile, __LINE__, cmd, c->port, 0);
    slot.fn = p->cb_with_data.cb;
    slot.data = p->cb_with_data.data;
    post(work, c, PostMode::kUnique);
  };
  switch (cmd) {
    case SIO_IOCTL_DCD_ON: set_local(c, GLINK_SIO_SIG_CD, true); break;
    case SIO_IOCTL_DCD_OFF: set_local(c, GLINK_SIO_SIG_CD, false); break;
    case SIO_IOCTL_GET_DCD: out_bit(GLINK_SIO_SIG_CD); break;
    case SIO_IOCTL_RI_ON: set_local(c, GLINK_SIO_SIG_RI, true); break;
    case SIO_IOCTL_RI_OFF: set_local(c, GLINK_SIO_SIG_RI, false); break;
    case SIO_IOCTL_GET_RI: out_bit(GLINK_SIO_SIG_RI); break;
    case SIO_IOCTL_DTR_CB_ON:
      c->dtr_cb = p != nullptr ? p->callback : nullptr;
      if (c->dtr_cb != nullptr) post(w_call_dtr, c, PostMode::kUnique);
      break;
    case SIO_IOCTL_DTR_CB_OFF: c->dtr_cb = nullptr; break;
    case SIO_IOCTL_RX_FLOW_ON:
      set_local(c, GLINK_SIO_SIG_FLOW, true);
      c->inbound_off = 0;  // callers hold g_lock
      post(w_gone_empty, c, PostMode::kUnique);  // the intent held meanwhile
      break;
    case SIO_IOCTL_RX_FLOW_OFF:
      set_local(c, GLINK_SIO_SIG_FLOW, false);
      // The cleared signal asks the other side to stop, and this flag makes notify_rx_intent_req
      // and w_gone_empty withhold intents as well.
      c->inbound_off = 1;
      break;
    case SIO_IOCTL_DSR_ON: set_local(c, GLINK_SIO_SIG_DTR, true); break;
    case SIO_IOCTL_DSR_OFF: set_local(c, GLINK_SIO_SIG_DTR, false); break;
    case SIO_IOCTL_GET_DTR: out_bit(GLINK_SIO_SIG_DTR); break;
    case SIO_IOCTL_GET_RTS: out_bit(GLINK_SIO_SIG_FLOW); break;
    case SIO_IOCTL_CLEAR_MODE: c->open.stream_mode = SIO_DS_AUTODETECT_MODE; break;
    case SIO_IOCTL_SET_ESC_CB:
      if (p == nullptr || p->callback == nullptr) ERR_FATAL_AT(kErrFile, __LINE__, cmd, c->port, 0);
      // Another mode is only logged and the callback is still recorded; notify_rx scans for the
      // escape only in these two modes.
      if (c->open.stream_mode != SIO_DS_RAWDATA_MODE && c->open.stream_mode != SIO_DS_PKT_MODE)
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH,
                    "glink_sio_ioctl_cmd: %d stream mode is not supported for Escape detect (port_id=%d).",
                    c->open.stream_mode, c->port);
      c->esc_cb = p->callback;
      break;
    case SIO_IOCTL_SET_PKT_CB:
      if (c->open.stream_mode == SIO_DS_AUTODETECT_MODE && p != nullptr && p->callback != nullptr)
        c->pkt_cb = p->callback;
      break;
    case SIO_IOCTL_FLUSH_TX:
      if (p == nullptr || p->callback == nullptr) ERR_FATAL_AT(kErrFile, __LINE__, cmd, c->port, 0);
      c->flush_cb = p->callback;
      post(glink_sio_flush_check, c, PostMode::kUnique);
      break;
    case SIO_IOCTL_SET_MODE:
      if (p != nullptr && p->open != nullptr) change_mode(c, p->open);
      break;
    case SIO_IOCTL_DTR_EVT_ON: record_evt(c->dtr_evt, w_call_dtr_evt); break;
    case SIO_IOCTL_DTR_EVT_OFF: c->dtr_evt = CbData{}; break;
    case SIO_IOCTL_DCD_EVT_ON: record_evt(c->cd_evt, w_call_cd_evt); break;
    case SIO_IOCTL_DCD_EVT_OFF: c->cd_evt = CbData{}; break;
    case SIO_IOCTL_RI_EVT_ON: record_evt(c->ri_evt, w_call_ri_evt); break;
    case SIO_IOCTL_RI_EVT_OFF: c->ri_evt = CbData{}; break;
    case GLINK_SIO_IOCTL_SET_DROP_CLOSED: c->drop_closed = p != nullptr && p->word != 0; break;
    case GLINK_SIO_IOCTL_GET_DROP_CLOSED:
      if (p != nullptr && p->out_byte != nullptr) *p->out_byte = c->drop_closed;
      break;
    case GLINK_SIO_IOCTL_SET_TX_DISABLED: {
      const uint8_t was = c->tx_disabled;
      c->tx_disabled = p != nullptr && p->word != 0;
      // While the flag was set transmit_common only queued packets, so the pump is needed now to
      // send them.
      if (was && !c->tx_disabled) post(w_pump, c, PostMode::kUnique);
      break;
    }
    case GLINK_SIO_IOCTL_GET_TX_DISABLED:
      if (p != nullptr && p->out_byte != nullptr) *p->out_byte = c->tx_disabled;
      break;
    default: break;
  }
}

// Called with g_lock held (ioctl 23).
void change_mode(glink_sio_port_ctx *c, const sio_open_type *rec) {
  // With an unchanged mode the rest of the record, including any different queues, is ignored.
  if (rec->stream_mode == c->open.stream_mode) return;
  c->open.stream_mode = rec->stream_mode;
  if (rec->tx_queue != c->open.tx_queue) {
    if (c->open.tx_queue != nullptr && !dsm_is_wm_empty(c->open.tx_queue)) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "change_mode: TX Queue not empty for stream: %d",
                  c->open.stream_id);
      post(w_empty_queue, c->open.tx_queue, PostMode::kAlways);
    }
    c->open.tx_queue = rec->tx_queue;
  }
  c->esc_cb = nullptr;
  c->pkt_cb = nullptr;
  if (rec->rx_queue != c->open.rx_queue) {
    dsm_watermark_type *old = c->open.rx_queue;
    c->open.rx_queue = rec->rx_queue;
    if (rec->rx_queue != nullptr) {
      rec->rx_queue->gone_empty_cb = gone_empty_cb;
      rec->rx_queue->gone_empty_data = c;
      // A queue that is already empty has nothing left to drain, so the pending intent is tried
      // straight away.
      if (dsm_is_wm_empty(rec->rx_queue)) post(w_gone_empty, c, PostMode::kUnique);
      else
        MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "change_mode: RX Queue contains some packets for stream: %d",
                    c->open.stream_id);
    } else {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "change_mode: RX Queue disabled for stream: %d", c->open.stream_id);
    }
    if (old != nullptr && !dsm_is_wm_empty(old)) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "change_mode: old RX Queue not empty for stream: %d",
                  c->open.stream_id);
      post(w_empty_queue, old, PostMode::kAlways);
    }
  }
  c->open.rx_func_ptr = rec->rx_func_ptr;
}

void glink_sio_bridge_init() {
  std::memset(g_ctx, 0, sizeof g_ctx);
  // The table, the lock and the flags must be ready before the registration below, since
  // link_state takes g_lock.
  zelt_pimutex_init(&g_lock);
  g_retry_armed = false;
  g_link_down = 1;
  g_link_id = glink_link_id{GLINK_LINK_ID_VER, kXport, kHost, link_state, nullptr};
  if (glink_register_link_state_cb(&g_link_id, nullptr) != GLINK_STATUS_SUCCESS)
    ERR_FATAL_AT(kErrFile, __LINE__, 0, 0, 0);
  for (uint32_t minor = GLINK_SIO_MINOR_FIRST; minor <= GLINK_SIO_MINOR_LAST; minor++)
    register_port(SIO_MAKE_PORT(SIO_MAJOR_SMD, minor));
  register_port(GLINK_SIO_PORT_MAJOR7);
}

}  // namespace glink_sio
