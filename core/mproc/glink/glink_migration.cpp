// Channel migration between the transports of one host: the migrating
// forms of remote open and open ack used by full transports, and the
// placeholder channel (with its logging callbacks) that stands in on the
// old transport until its close completes.
//
// Both entries serialise on the host mutex; a migration holds the old and
// the new transport's channel mutexes together, old first.
#include <cstring>

#include "glink_internal.h"

namespace {

constexpr const char *kFile = "glink_channel_migration";

}  // namespace

extern "C" {

void glink_dummy_rx_notification_cb(glink_handle_type h, const void *, const void *, const void *ptr,
                                    size_t size, size_t) {
  glink_log_msg("glink_dummy_rx_notification_cb called: handle=0x%p, ptr=0x%p, size=%d", (void *)h, ptr, (int)size);
}
void glink_dummy_rx_tracer_pkt_notification_cb(glink_handle_type h, const void *, const void *,
                                               const void *ptr, size_t size) {
  glink_log_msg("glink_dummy_rx_tracer_pkt_notification_cb called: handle=0x%p, ptr=0x%p, size=%d", (void *)h, ptr,
                (int)size);
}
void glink_dummy_rxv_notification_cb(glink_handle_type h, const void *, const void *, void *iovec, size_t size,
                                     size_t, glink_buffer_provider_fn, glink_buffer_provider_fn) {
  glink_log_msg("glink_dummy_rxv_notification_cb called: handle: 0x%p, iovec=0x%p, size=%d", (void *)h, iovec,
                (int)size);
}
void glink_dummy_tx_notification_cb(glink_handle_type h, const void *, const void *, const void *ptr,
                                    size_t size) {
  glink_log_msg("glink_dummy_tx_notification_cb called: handle: 0x%p, ptr=0x%p, size=%d", (void *)h, ptr, (int)size);
}
void glink_dummy_state_notification_cb(glink_handle_type h, const void *, glink_channel_event_type event) {
  glink_log_msg("glink_dummy_state_notification_cb called: handle: 0x%p, event=%d", (void *)h, (int)event);
}
int glink_dummy_notify_rx_intent_req_cb(glink_handle_type h, const void *, size_t req) {
  glink_log_msg("glink_dummy_notify_rx_intent_req_cb called: handle: 0x%p, req size=%d", (void *)h, (int)req);
  return 0;
}
void glink_dummy_notify_rx_intent_cb(glink_handle_type h, const void *, size_t size) {
  glink_log_msg("glink_dummy_notify_rx_intent_cb called: handle: 0x%p, size=%d", (void *)h, (int)size);
}
void glink_dummy_notify_rx_sigs_cb(glink_handle_type h, const void *, uint32_t prev, uint32_t curr) {
  glink_log_msg("glink_dummy_notify_rx_sigs_cb called: handle: 0x%p, prev sigs=0x%x curr sigs=0x%x", (void *)h,
                prev, curr);
}
void glink_dummy_rx_abort_cb(glink_handle_type h, const void *, const void *) {
  glink_log_msg("glink_dummy_rx_abort_cb called: handle: 0x%p ", (void *)h);
}
void glink_dummy_notify_tx_abort_cb(glink_handle_type h, const void *, const void *) {
  glink_log_msg("glink_dummy_notify_tx_abort_cb called: handle: 0x%p ", (void *)h);
}

}  // extern "C"

bool glink_is_placeholder(const glink_channel_ctx *ch) {
  return ch->notify_state == glink_dummy_state_notification_cb;
}

namespace {

glink_transport_if_type *xport_with_prio(uint32_t host, uint32_t prio) {
  for (auto *t = static_cast<glink_transport_if_type *>(smem_list_first(&glink_host(host)->xports)); t;
       t = static_cast<glink_transport_if_type *>(smem_list_next(&glink_host(host)->xports, t)))
    if (t->glink_priority == prio) return t;
  return nullptr;
}

glink_transport_if_type *choose_target(uint32_t host, glink_channel_ctx *c, uint32_t prio) {
  if (!(c->options & GLINK_OPT_INITIAL_XPORT)) return c->if_ptr;
  glink_transport_if_type *best = glink_best_xport(host);
  if (best && best->glink_priority <= prio) return xport_with_prio(host, prio);
  return best;
}

// Moves channel c to transport x (host mutex held by the caller).
void migrate(glink_channel_ctx *c, glink_transport_if_type *x) {
  glink_transport_if_type *old = c->if_ptr;
  glink_core_xport_ctx *ox = old->glink_core_priv;
  glink_os_lock(&ox->ch_cs);
  if (c->local_state == GLINK_LS_CLOSING) {
    glink_os_unlock(&ox->ch_cs);
    return;
  }
  glink_os_lock(&x->glink_core_priv->ch_cs);
  glink_channel_ctx *ph = glink_channel_ctx_new();
  if (ph == nullptr) glink_fatal(kFile, 95, 0, 0, 0);
  std::memcpy(ph->name, c->name, sizeof ph->name);
  ph->priv = c->priv;
  ph->lcid = c->lcid;
  ph->rcid = c->rcid;
  ph->local_sigs = c->local_sigs;
  ph->remote_sigs = c->remote_sigs;
  ph->if_ptr = old;
  // The references split between the two records. The placeholder takes
  // those its transport side will give back: the local side's (the close
  // sent below), the remote side's when it is open there, and the transmit
  // thread's while the channel's queue (which goes with the intents) is not
  // empty. Every other reference belongs to a call running on c, which
  // releases c; c keeps those, and the new transport adds its own.
  const uint32_t remote_ref = c->remote_state == GLINK_RS_OPENED ? 1u : 0u;
  uint32_t worker_ref = 0;
  if (c->intents != nullptr && ox->worker != nullptr) {
    glink_os_lock(&ox->worker->cs);
    worker_ref = c->intents->tx_queue.count != 0 ? 1u : 0u;
    glink_os_unlock(&ox->worker->cs);
  }
  const uint32_t moved = 1u + remote_ref + worker_ref;
  if (c->ref_count < moved) glink_fatal(kFile, 100, c->ref_count, moved, 0);
  ph->ref_count = moved;
  ph->magic = c->magic;
  ph->rx_intent_req_timeout_ms = c->rx_intent_req_timeout_ms;
  ph->remote_state = c->remote_state;
  ph->notify_rx = glink_dummy_rx_notification_cb;
  ph->notify_rx_tracer_pkt = glink_dummy_rx_tracer_pkt_notification_cb;
  ph->notify_rxv = glink_dummy_rxv_notification_cb;
  ph->notify_tx_done = glink_dummy_tx_notification_cb;
  ph->notify_state = glink_dummy_state_notification_cb;
  ph->notify_rx_intent_req = glink_dummy_notify_rx_intent_req_cb;
  ph->notify_remote_rx_intent = glink_dummy_notify_rx_intent_cb;
  ph->notify_rx_sigs = glink_dummy_notify_rx_sigs_cb;
  ph->notify_rx_abort = glink_dummy_rx_abort_cb;
  ph->notify_tx_abort = glink_dummy_notify_tx_abort_cb;
  smem_list_remove(&ox->channels, c);
  smem_list_append(&ox->channels, ph);
  ph->local_state = GLINK_LS_CLOSING;
  if (c->intents) {
    // The old record stays with the placeholder's transport side: nothing
    // refers to it once c takes over the new transport's entry.
    ph->intents = c->intents;
    ph->intents->ch = ph;
    c->intents = nullptr;
  }
  const uint32_t lcid = ph->lcid;
  c->local_state = c->remote_state = 0;
  c->lcid = c->rcid = 0;
  c->ref_count -= moved;
  old->tx_cmd_ch_close(old, lcid);
  const glink_err_type rc = glink_add_channel(x, c, x->glink_priority, true);
  if (rc != 0) glink_fatal(kFile, 133, (uint32_t)rc, 0, 0);
  glink_os_unlock(&x->glink_core_priv->ch_cs);
  glink_os_unlock(&ox->ch_cs);
}

// A remote open that cannot be added (a name open on this side of the
// transport already, or no channel id left) is the far side's doing: it is
// logged and dropped, not a stop of this processor.
void remote_add(glink_transport_if_type *t, glink_channel_ctx *ch, uint32_t prio, const char *name) {
  const glink_err_type rc = glink_add_channel(t, ch, prio, false);
  if (rc != 0) glink_log_error_msg("Dropping remote open of channel %s: %d", name, (int)rc);
}

}  // namespace

void glink_migrating_remote_open(glink_transport_if_type *t, uint32_t rcid, const char *name, uint32_t prio) {
  glink_core_xport_ctx *tx = t->glink_core_priv;
  glink_remote_reopen(t, rcid, name);
  glink_channel_ctx *ch = glink_channel_ctx_new();
  if (ch == nullptr) glink_fatal(kFile, 144, rcid, 0, 0);
  glink_copy_name(ch->name, name);
  ch->rcid = rcid;
  char logname[GLINK_CH_NAME_LEN];
  glink_copy_name(logname, name);
  const uint32_t host = glink_host_index(tx->remote);
  glink_host_slot *hs = glink_host(host);
  glink_os_lock(&hs->cs);
  glink_channel_ctx *c = nullptr;
  for (auto *x = static_cast<glink_transport_if_type *>(smem_list_first(&hs->xports)); x && !c;
       x = static_cast<glink_transport_if_type *>(smem_list_next(&hs->xports, x))) {
    glink_core_xport_ctx *xc = x->glink_core_priv;
    glink_os_lock(&xc->ch_cs);
    for (auto *k = static_cast<glink_channel_ctx *>(smem_list_first(&xc->channels)); k;
         k = static_cast<glink_channel_ctx *>(smem_list_next(&xc->channels, k)))
      if (std::strcmp(k->name, logname) == 0 && k->remote_state != GLINK_RS_SSR && k->notify_state &&
          !glink_is_placeholder(k) && k->local_state != GLINK_LS_NONE)
        c = k;
    glink_os_unlock(&xc->ch_cs);
  }
  if (c == nullptr) {
    const glink_err_type rc = glink_add_channel(t, ch, t->glink_priority, false);
    glink_log_event("GLINK_EVENT_RM_CH_OPEN", logname, tx->name, tx->remote, (uint32_t)rc);
    if (rc != 0) glink_log_error_msg("Dropping remote open of channel %s: %d", logname, (int)rc);
    glink_os_unlock(&hs->cs);
    return;
  }
  glink_transport_if_type *x = choose_target(host, c, prio);
  if (x == nullptr) x = c->if_ptr;  // the far side's priority names no transport
  if (x == c->if_ptr) {
    glink_log_event("GLINK_EVENT_CH_NO_MIGRATION", logname, tx->name, tx->remote, 0);
    remote_add(t, ch, x->glink_priority, logname);
  } else {
    glink_log_event("GLINK_EVENT_CH_MIGRATION_IN_PROGRESS", logname, tx->name, tx->remote, 0);
    if (x == t) {
      remote_add(t, ch, t->glink_priority, logname);
    } else {
      t->tx_cmd_ch_remote_open_ack(t, rcid, x->glink_priority);
      glink_channel_ctx_free(ch);
      c->remote_state = GLINK_RS_OPENED;
      c->rcid = rcid;
    }
    migrate(c, x);
  }
  glink_os_unlock(&hs->cs);
  glink_log_event("GLINK_EVENT_RM_CH_OPEN", logname, tx->name, tx->remote, 0);
}

void glink_migrating_open_ack(glink_transport_if_type *t, uint32_t lcid, uint32_t prio) {
  glink_core_xport_ctx *tx = t->glink_core_priv;
  const uint32_t host = glink_host_index(tx->remote);
  glink_host_slot *hs = glink_host(host);
  glink_os_lock(&hs->cs);
  glink_os_lock(&tx->ch_cs);
  glink_channel_ctx *ch = glink_find_by_lcid(tx, lcid);
  if (ch == nullptr) {
    glink_log_error_msg("Dropping open ack for unknown channel(lcid=%d)", (int)lcid);
    glink_os_unlock(&tx->ch_cs);
    glink_os_unlock(&hs->cs);
    return;
  }
  // A priority that names no transport of the host (the far side's word)
  // keeps the channel where it is.
  glink_transport_if_type *x = xport_with_prio(host, prio);
  if (x == nullptr) x = t;
  if (x == t || !(ch->options & GLINK_OPT_INITIAL_XPORT)) {
    if (ch->local_state == GLINK_LS_CLOSING) {
      glink_os_unlock(&tx->ch_cs);
    } else if (ch->local_state != GLINK_LS_OPENING) {
      // An acknowledgement this side never asked for (one left over from
      // the modem's previous run across its restart): dropped, not fatal,
      // so a far side's mistake cannot stop this processor.
      glink_os_unlock(&tx->ch_cs);
      glink_os_unlock(&hs->cs);
      glink_log_error_msg("Dropping open ack for channel %s (lcid=%d) in state %d", ch->name, (int)lcid,
                          (int)ch->local_state);
      return;
    } else {
      ch->local_state = GLINK_LS_OPENED;
      const bool connected = ch->remote_state == GLINK_RS_OPENED;
      glink_os_unlock(&tx->ch_cs);
      if (connected) ch->notify_state(ch, ch->priv, GLINK_CONNECTED);
    }
  } else {
    glink_os_unlock(&tx->ch_cs);
    migrate(ch, x);
  }
  glink_os_unlock(&hs->cs);
  glink_log_event("GLINK_EVENT_CH_OPEN_ACK", ch->name, tx->name, tx->remote, lcid);
}
