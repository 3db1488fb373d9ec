// G-Link data path: receive intents, the per-transport transmit thread,
// delivery of received packets and the address providers.
//
// Ownership: intent records and transmit packets are allocated here and
// freed here (rx done without reuse, transmit done without reuse, close
// aborts, channel free). The intents mutex of a channel guards its six
// lists, the current receive intent and the waiting size; the worker mutex
// guards the ready list and the channels' transmit queues; it is taken
// alone or after the transport's channel mutex, never before it.
//
// Held packets: a client may hold a delivered packet past the end of its
// channel (a modem restart drops the channel while the router still holds
// a message). Freeing the channel moves such intents to g_held, each with
// the transport that owns its buffer; glink_rx_done looks there first, by
// the buffer alone (the client's handle may be null, stale or another
// channel's by then), and gives the buffer back to its transport. The held
// mutex is a leaf.
#include <cstdio>
#include <cstring>

#include "glink_internal.h"

namespace {

constexpr const char *kFile = "glink_core";

const char *xname(glink_channel_ctx *ch) { return ch->if_ptr->glink_core_priv->name; }
const char *xhost(glink_channel_ctx *ch) { return ch->if_ptr->glink_core_priv->remote; }
void log_ch(const char *ev, glink_channel_ctx *ch, uint32_t v) {
  glink_log_event(ev, ch->name, xname(ch), xhost(ch), v);
}

int refuse_intent_req(glink_handle_type, const void *, size_t) { return 0; }
void ignore_sigs(glink_handle_type, const void *, uint32_t, uint32_t) {}

template <typename T>
T *first(smem_list_type *l) { return static_cast<T *>(smem_list_first(l)); }
template <typename T>
T *next(smem_list_type *l, T *n) { return static_cast<T *>(smem_list_next(l, n)); }

// ---- full transports -----------------------------------------------------

glink_err_type full_verify(glink_open_config *cfg) {
  const bool w0 = (cfg->options & GLINK_OPT_OPTION_WORDS) != 0;
  (void)w0;
  if ((!cfg->notify_rx && !cfg->notify_rxv) || !cfg->notify_tx_done) return GLINK_STATUS_INVALID_PARAM;
  if (!cfg->notify_rx_intent_req) cfg->notify_rx_intent_req = refuse_intent_req;
  if (!cfg->notify_rx_sigs) cfg->notify_rx_sigs = ignore_sigs;
  return GLINK_STATUS_SUCCESS;
}

glink_err_type full_channel_init(glink_channel_ctx *ch) {
  if (ch->intents) return GLINK_STATUS_SUCCESS;  // kept across a remote re-open
  auto *in = static_cast<glink_channel_intents *>(glink_os_calloc(sizeof(glink_channel_intents)));
  if (in == nullptr) return GLINK_STATUS_OUT_OF_RESOURCES;
  in->ch = ch;
  glink_os_mutex_init(&in->cs);
  glink_os_event_init(&in->event);
  smem_list_init(&in->remote_intents);
  smem_list_init(&in->remote_in_use);
  smem_list_init(&in->local_intents);
  smem_list_init(&in->local_in_use);
  smem_list_init(&in->tx_queue);
  ch->intents = in;
  return GLINK_STATUS_SUCCESS;
}

void free_list(smem_list_type *l) {
  while (auto *n = smem_list_first(l)) {
    smem_list_remove(l, n);
    glink_os_free(n);
  }
}

void give_back_to(glink_transport_if_type *t, glink_rx_intent_type *in) {
  t->deallocate_rx_intent(t, in);
  // Only an intent whose packet the transport cannot hand over in one piece
  // has a linear copy buffer of its own.
  if (in->data) glink_os_free(in->data);
  glink_os_free(in);
}

void give_back_local(glink_channel_ctx *ch, glink_rx_intent_type *in) { give_back_to(ch->if_ptr, in); }

// Whether ptr is what the client was handed for this intent: the iovec
// (vector delivery), the linear copy or the transport's own buffer.
bool intent_holds(glink_rx_intent_type *i, const void *ptr, bool rxv) {
  if (i->iovec == ptr) return true;
  if (rxv) return false;
  size_t seg = 0;
  return i->data == ptr || i->vprovider(i->iovec, 0, &seg) == ptr;
}

smem_list_type g_held;
zelt_mutex_t g_held_cs;

// Gives back a packet held past its channel. The intent cannot be queued
// again without its channel, so a reuse asked for is answered "not open"
// (the client then forgets the intent as on a closed channel).
bool give_back_held(const void *ptr, int reuse, glink_err_type *rc) {
  glink_rx_intent_type *found = nullptr;
  glink_os_lock(&g_held_cs);
  for (auto *i = first<glink_rx_intent_type>(&g_held); i && !found; i = next(&g_held, i))
    if (intent_holds(i, ptr, false)) found = i;
  if (found) smem_list_remove(&g_held, found);
  glink_os_unlock(&g_held_cs);
  if (found == nullptr) return false;
  glink_log_event("GLINK_EVENT_CH_RX_DONE", "", found->owner->glink_core_priv->name,
                  found->owner->glink_core_priv->remote, found->iid);
  give_back_to(found->owner, found);
  *rc = reuse ? GLINK_STATUS_CH_NOT_FULLY_OPENED : GLINK_STATUS_SUCCESS;
  return true;
}

void full_channel_free(glink_channel_ctx *ch) {
  glink_channel_intents *in = ch->intents;
  if (in == nullptr) return;
  glink_os_lock(&in->cs);
  free_list(&in->remote_intents);
  free_list(&in->remote_in_use);
  while (auto *i = first<glink_rx_intent_type>(&in->local_intents)) {
    smem_list_remove(&in->local_intents, i);
    give_back_local(ch, i);
  }
  // A packet being received when the channel went never reaches a client.
  if (in->cur_rx) give_back_local(ch, in->cur_rx);
  in->cur_rx = nullptr;
  while (auto *i = first<glink_rx_intent_type>(&in->local_in_use)) {
    smem_list_remove(&in->local_in_use, i);
    i->ch = nullptr;
    glink_os_lock(&g_held_cs);
    smem_list_append(&g_held, i);
    glink_os_unlock(&g_held_cs);
  }
  free_list(&in->tx_queue);
  glink_os_unlock(&in->cs);
  glink_os_mutex_deinit(&in->cs);
  glink_os_event_deinit(&in->event);
  glink_os_free(in);
  ch->intents = nullptr;
}

void full_deliver(glink_channel_ctx *ch, glink_rx_intent_type *intent) {
  glink_channel_intents *in = ch->intents;
  if (intent != in->cur_rx) glink_fatal(kFile, 110, intent->iid, 0, 0);
  if (intent->used < intent->pkt_sz) return;
  glink_os_lock(&in->cs);
  in->cur_rx = nullptr;
  smem_list_append(&in->local_in_use, intent);
  glink_os_unlock(&in->cs);
  ch->rx_count++;
  ch->rx_bytes += intent->pkt_sz;
  if (ch->notify_rxv) {
    ch->notify_rxv(ch, ch->priv, intent->pkt_priv, intent->iovec, intent->pkt_sz, intent->size,
                   intent->vprovider, intent->pprovider);
    return;
  }
  size_t seg = 0;
  void *buf = intent->vprovider(intent->iovec, 0, &seg);
  if (buf == nullptr) glink_fatal(kFile, 125, intent->iid, 0, 0);
  if (intent->pkt_sz > seg) {
    if (intent->data == nullptr) glink_fatal(kFile, 127, intent->iid, 0, 0);
    size_t off = 0;
    while (off < intent->pkt_sz) {
      void *p = intent->vprovider(intent->iovec, off, &seg);
      if (p == nullptr || off + seg > intent->pkt_sz) glink_fatal(kFile, 131, (uint32_t)off, 0, 0);
      std::memcpy(static_cast<uint8_t *>(intent->data) + off, p, seg);
      off += seg;
    }
    buf = intent->data;
  }
  ch->notify_rx(ch, ch->priv, intent->pkt_priv, buf, intent->pkt_sz, intent->size);
}

glink_rx_intent_type *take_remote_intent(glink_channel_intents *in, uint32_t size) {
  for (auto *i = first<glink_rx_intent_type>(&in->remote_intents); i; i = next(&in->remote_intents, i))
    if (i->size >= size) {
      smem_list_remove(&in->remote_intents, i);
      return i;
    }
  return nullptr;
}

glink_err_type full_tx(glink_channel_ctx *ch, glink_tx_pkt_type *pkt, int req_intent) {
  glink_channel_intents *in = ch->intents;
  glink_transport_if_type *t = ch->if_ptr;
  glink_os_lock(&in->cs);
  glink_rx_intent_type *ri = take_remote_intent(in, pkt->size);
  if (ri == nullptr && !req_intent) {
    glink_os_unlock(&in->cs);
    glink_os_free(pkt);
    log_ch("GLINK_EVENT_CH_TX", ch, (uint32_t)GLINK_STATUS_NO_REMOTE_INTENT_FOUND);
    return GLINK_STATUS_NO_REMOTE_INTENT_FOUND;
  }
  if (ri == nullptr) {
    glink_os_event_clear(&in->event);
    in->waiting_size = pkt->size;
    glink_os_unlock(&in->cs);
    glink_err_type rc = GLINK_STATUS_SUCCESS;
    if (!glink_channel_fully_open(ch)) rc = GLINK_STATUS_CH_NOT_FULLY_OPENED;
    else if (t->tx_cmd_rx_intent_req(t, ch->lcid, pkt->size) != 0) rc = GLINK_STATUS_TX_CMD_FAILURE;
    else if (ch->rx_intent_req_timeout_ms == 0) glink_os_event_wait(&in->event);
    else rc = glink_os_event_wait_timeout(&in->event, ch->rx_intent_req_timeout_ms);
    glink_os_lock(&in->cs);
    in->waiting_size = 0;
    if (rc == 0) {
      ri = take_remote_intent(in, pkt->size);
      if (ri == nullptr) rc = GLINK_STATUS_NO_REMOTE_INTENT_FOUND;
    }
    if (rc != 0) {
      glink_os_unlock(&in->cs);
      glink_os_free(pkt);
      log_ch("GLINK_EVENT_CH_TX", ch, (uint32_t)rc);
      return rc;
    }
  }
  pkt->iid = ri->iid;
  pkt->intent_cookie = ri->intent_cookie;
  ri->data = const_cast<void *>(pkt->data);
  ri->pkt_priv = pkt->pkt_priv;
  ri->used = ri->pkt_sz = pkt->size;
  smem_list_append(&in->remote_in_use, ri);
  glink_os_unlock(&in->cs);

  // The transmit thread takes the channel mutex before the worker mutex,
  // so the reference it will hold is counted under both in the same order
  // (taking it under the worker mutex alone could deadlock with it).
  glink_core_xport_ctx *x = t->glink_core_priv;
  glink_tx_worker *w = x->worker;
  glink_os_lock(&x->ch_cs);
  glink_os_lock(&w->cs);
  smem_list_append(&in->tx_queue, pkt);
  log_ch("GLINK_EVENT_CH_TX_INTENT_ID", ch, pkt->iid);
  if (in->tx_queue.count == 1) {
    ch->ref_count++;
    smem_list_append(&w->ready, in);
  }
  glink_os_unlock(&w->cs);
  glink_os_unlock(&x->ch_cs);
  glink_os_event_set(&w->event);
  return GLINK_STATUS_SUCCESS;
}

void tx_worker(void *arg) {
  auto *w = static_cast<glink_tx_worker *>(arg);
  glink_transport_if_type *t = w->if_ptr;
  glink_core_xport_ctx *x = t->glink_core_priv;
  glink_os_event_clear(&w->event);
  glink_os_event_set(&w->event);
  glink_channel_intents *cur = nullptr;
  for (;;) {
    glink_os_event_wait(&w->event);
    glink_os_event_clear(&w->event);
    glink_os_lock(&w->cs);
    if (cur == nullptr) cur = first<glink_channel_intents>(&w->ready);
    glink_os_unlock(&w->cs);
    while (cur) {
      glink_channel_intents *in = cur;
      // The record the intents belong to is read under the channel mutex: a
      // migration hands them to its placeholder under it.
      glink_os_lock(&x->ch_cs);
      glink_channel_ctx *ch = in->ch;
      glink_os_lock(&w->cs);
      auto *pkt = first<glink_tx_pkt_type>(&in->tx_queue);
      glink_os_unlock(&w->cs);
      bool abort_cb = false;
      if (pkt && glink_channel_fully_open(ch)) {
        const uint32_t before = pkt->size_remaining;
        const glink_err_type rc = t->tx(t, ch->lcid, pkt);
        if (rc != 0 || pkt->size_remaining == before) {
          glink_os_unlock(&x->ch_cs);
          break;  // the transport resumes us when it can take more
        }
      } else if (pkt) {
        if (ch->local_state != GLINK_LS_CLOSED && ch->notify_tx_abort) {
          // Only a packet whose intent is still in use is given back here:
          // without it the packet was given back already (by a transmit
          // done the far side sent for it, or by the close ack).
          glink_os_lock(&in->cs);
          for (auto *ri = first<glink_rx_intent_type>(&in->remote_in_use); ri; ri = next(&in->remote_in_use, ri))
            if (ri->iid == pkt->iid) {
              smem_list_remove(&in->remote_in_use, ri);
              glink_os_free(ri);
              abort_cb = true;
              break;
            }
          glink_os_unlock(&in->cs);
        }
        pkt->size_remaining = 0;
      }
      glink_os_unlock(&x->ch_cs);
      const void *cookie = pkt ? pkt->pkt_priv : nullptr;
      if (abort_cb) ch->notify_tx_abort(ch, ch->priv, cookie);
      glink_os_lock(&w->cs);
      glink_channel_intents *nx = next(&w->ready, cur);
      bool empty = false;
      if (pkt && pkt->size_remaining == 0) {
        smem_list_remove(&in->tx_queue, pkt);
        glink_os_free(pkt);
      }
      if (in->tx_queue.count == 0) {
        smem_list_remove(&w->ready, cur);
        empty = true;
      }
      if (nx == nullptr) nx = first<glink_channel_intents>(&w->ready);
      glink_os_unlock(&w->cs);
      if (empty) glink_channel_release(ch);
      cur = nx;
    }
  }
}

void tx_resume(glink_transport_if_type *t) {
  if (t->glink_core_priv->worker) glink_os_event_set(&t->glink_core_priv->worker->event);
}

glink_channel_ctx *find_rcid_locked(glink_transport_if_type *t, uint32_t rcid) {
  return glink_find_by_rcid(t->glink_core_priv, rcid);
}

void queue_remote_intent(glink_channel_ctx *ch, glink_rx_intent_type *ri) {
  glink_channel_intents *in = ch->intents;
  glink_os_lock(&in->cs);
  smem_list_append(&in->remote_intents, ri);
  const bool wake = in->waiting_size != 0 && ri->size >= in->waiting_size;
  if (wake) {
    in->waiting_size = 0;
    glink_os_event_set(&in->event);
  }
  glink_os_unlock(&in->cs);
  if (!wake && ch->notify_remote_rx_intent) ch->notify_remote_rx_intent(ch, ch->priv, ri->size);
}

void rx_intent_put_cookie(glink_transport_if_type *t, uint32_t rcid, uint32_t riid, uint32_t size,
                          uint32_t cookie) {
  glink_core_xport_ctx *x = t->glink_core_priv;
  glink_os_lock(&x->ch_cs);
  glink_channel_ctx *ch = find_rcid_locked(t, rcid);
  if (ch == nullptr || ch->intents == nullptr) {
    glink_os_unlock(&x->ch_cs);
    glink_log_msg("Dropping intent(size=%d,riid=%d) for unknown channel(rcid=%d)", (int)size, (int)riid, (int)rcid);
    return;
  }
  auto *ri = static_cast<glink_rx_intent_type *>(glink_os_calloc(sizeof(glink_rx_intent_type)));
  if (ri == nullptr) glink_fatal(kFile, 283, rcid, riid, size);
  ri->iid = riid;
  ri->size = size;
  ri->intent_cookie = cookie;
  log_ch("GLINK_EVENT_CH_INTENT_PUT", ch, size);
  glink_os_unlock(&x->ch_cs);
  queue_remote_intent(ch, ri);
}

void rx_intent_put(glink_transport_if_type *t, uint32_t rcid, uint32_t riid, uint32_t size) {
  rx_intent_put_cookie(t, rcid, riid, size, 0);
}

glink_rx_intent_type *rx_get_pkt_ctx(glink_transport_if_type *t, uint32_t rcid, uint32_t liid) {
  glink_core_xport_ctx *x = t->glink_core_priv;
  glink_os_lock(&x->ch_cs);
  glink_channel_ctx *ch = find_rcid_locked(t, rcid);
  if (ch == nullptr || ch->intents == nullptr) {
    glink_os_unlock(&x->ch_cs);
    glink_log_msg("Dropping packet req(liid=%d) for unknown channel(rcid=%d)", (int)liid, (int)rcid);
    return nullptr;
  }
  glink_channel_intents *in = ch->intents;
  glink_os_lock(&in->cs);
  if (in->cur_rx == nullptr) {
    glink_rx_intent_type *found = nullptr;
    for (auto *i = first<glink_rx_intent_type>(&in->local_intents); i; i = next(&in->local_intents, i))
      if (i->iid == liid) found = i;
    if (found == nullptr) {
      // Data for an intent this side never queued (or gave back): the
      // transport skips the fragment.
      glink_os_unlock(&in->cs);
      glink_os_unlock(&x->ch_cs);
      glink_log_error_msg("Dropping packet for unknown intent(liid=%d) on channel(rcid=%d)", (int)liid, (int)rcid);
      return nullptr;
    }
    smem_list_remove(&in->local_intents, found);
    in->cur_rx = found;
  } else if (in->cur_rx->iid != liid) {
    const uint32_t cur_iid = in->cur_rx->iid;
    glink_os_unlock(&in->cs);
    glink_os_unlock(&x->ch_cs);
    glink_log_error_msg("Dropping packet for intent(liid=%d) while intent(liid=%d) is being received", (int)liid,
                        (int)cur_iid);
    return nullptr;
  }
  glink_rx_intent_type *cur = in->cur_rx;
  glink_os_unlock(&in->cs);
  log_ch("GLINK_EVENT_CH_GET_PKT_CTX", ch, liid);
  glink_os_unlock(&x->ch_cs);
  return cur;
}

void rx_put_pkt_ctx(glink_transport_if_type *t, uint32_t rcid, glink_rx_intent_type *intent, int complete) {
  (void)complete;
  if (intent == nullptr) glink_fatal(kFile, 326, rcid, 0, 0);
  glink_core_xport_ctx *x = t->glink_core_priv;
  glink_os_lock(&x->ch_cs);
  glink_channel_ctx *ch = find_rcid_locked(t, rcid);
  if (ch == nullptr) {
    glink_os_unlock(&x->ch_cs);
    glink_log_msg("Dropping put_pkt_ctx for unknown channel(rcid=%d)", (int)rcid);
    return;
  }
  ch->ref_count++;
  log_ch("GLINK_EVENT_CH_PUT_PKT_CTX", ch, intent->iid);
  glink_os_unlock(&x->ch_cs);
  x->ops->deliver(ch, intent);
  glink_channel_release(ch);
}

void rx_tx_done(glink_transport_if_type *t, uint32_t rcid, uint32_t riid, int reuse) {
  glink_core_xport_ctx *x = t->glink_core_priv;
  glink_os_lock(&x->ch_cs);
  glink_channel_ctx *ch = find_rcid_locked(t, rcid);
  if (ch == nullptr || ch->intents == nullptr) {
    glink_os_unlock(&x->ch_cs);
    glink_log_msg("Dropping TX Done(riid=%d) for unknown channel(rcid=%d)", (int)riid, (int)rcid);
    return;
  }
  glink_channel_intents *in = ch->intents;
  glink_os_lock(&in->cs);
  glink_rx_intent_type *ri = nullptr;
  for (auto *i = first<glink_rx_intent_type>(&in->remote_in_use); i; i = next(&in->remote_in_use, i))
    if (i->iid == riid) {
      ri = i;
      break;
    }
  if (ri) smem_list_remove(&in->remote_in_use, ri);
  glink_os_unlock(&in->cs);
  if (ri == nullptr) {
    glink_os_unlock(&x->ch_cs);
    return;
  }
  log_ch("GLINK_EVENT_CH_TX_DONE", ch, riid);
  ch->tx_acked_count++;
  ch->tx_acked_bytes += ri->pkt_sz;
  ch->ref_count++;
  glink_os_unlock(&x->ch_cs);
  ch->notify_tx_done(ch, ch->priv, ri->pkt_priv, ri->data, ri->pkt_sz);
  if (reuse) {
    ri->data = nullptr;
    ri->pkt_priv = nullptr;
    ri->used = ri->pkt_sz = 0;
    queue_remote_intent(ch, ri);
  } else {
    glink_os_free(ri);
  }
  glink_channel_release(ch);
}

void rx_intent_req(glink_transport_if_type *t, uint32_t rcid, uint32_t size) {
  glink_core_xport_ctx *x = t->glink_core_priv;
  glink_os_lock(&x->ch_cs);
  glink_channel_ctx *ch = find_rcid_locked(t, rcid);
  if (ch == nullptr) {
    glink_os_unlock(&x->ch_cs);
    glink_log_msg("Dropping intent req (size=%d) for unknown channel(rcid=%d)", (int)size, (int)rcid);
    return;
  }
  ch->ref_count++;
  glink_os_unlock(&x->ch_cs);
  const int granted = ch->notify_rx_intent_req ? ch->notify_rx_intent_req(ch, ch->priv, size) : 0;
  t->tx_cmd_remote_rx_intent_req_ack(t, ch->lcid, granted ? 1 : 0);
  glink_channel_release(ch);
}

void rx_intent_req_ack(glink_transport_if_type *t, uint32_t rcid, int granted) {
  glink_core_xport_ctx *x = t->glink_core_priv;
  glink_os_lock(&x->ch_cs);
  glink_channel_ctx *ch = find_rcid_locked(t, rcid);
  if (ch == nullptr) {
    glink_os_unlock(&x->ch_cs);
    glink_log_msg("Dropping intent req for unknown channel(rcid=%d)", (int)rcid);
    return;
  }
  if (!granted && ch->intents) {
    glink_os_lock(&ch->intents->cs);
    ch->intents->waiting_size = 0;
    glink_os_event_set(&ch->intents->event);
    glink_os_unlock(&ch->intents->cs);
  }
  glink_os_unlock(&x->ch_cs);
}

// ---- intentless transports ---------------------------------------------------

glink_err_type il_verify(glink_open_config *cfg) {
  if (!cfg->notify_rxv || !cfg->notify_tx_done) return GLINK_STATUS_INVALID_PARAM;
  if (!cfg->notify_rx_sigs) cfg->notify_rx_sigs = ignore_sigs;
  return GLINK_STATUS_SUCCESS;
}
glink_err_type il_init(glink_channel_ctx *) { return GLINK_STATUS_SUCCESS; }
void il_free(glink_channel_ctx *) {}
void il_deliver(glink_channel_ctx *ch, glink_rx_intent_type *intent) {
  ch->notify_rxv(ch, ch->priv, nullptr, intent->iovec, intent->pkt_sz, 0, intent->vprovider,
                 intent->pprovider);
}
glink_err_type il_tx(glink_channel_ctx *ch, glink_tx_pkt_type *pkt, int) {
  return ch->if_ptr->tx(ch->if_ptr, ch->lcid, pkt);
}



}  // namespace

namespace glink_core_entries {
void link_up(glink_transport_if_type *t);
void link_down(glink_transport_if_type *t);
void rx_version(glink_transport_if_type *t, uint32_t v, uint32_t f);
void rx_version_ack(glink_transport_if_type *t, uint32_t v, uint32_t f);
void rx_remote_sigs(glink_transport_if_type *t, uint32_t r, uint32_t s);
}  // namespace glink_core_entries

const glink_core_ops glink_full_ops = {full_verify, full_channel_init, full_channel_free, full_deliver, full_tx};
const glink_core_ops glink_intentless_ops = {il_verify, il_init, il_free, il_deliver, il_tx};

const glink_core_if_type glink_core_full_if = {
    glink_core_entries::link_up,        glink_core_entries::link_down,
    glink_core_entries::rx_version,     glink_core_entries::rx_version_ack,
    glink_migrating_remote_open,        glink_migrating_open_ack,
    glink_close_ack_entry,              glink_remote_close_entry,
    rx_intent_put,                      rx_intent_put_cookie,
    rx_get_pkt_ctx,                     rx_put_pkt_ctx,
    rx_tx_done,                         rx_intent_req,
    rx_intent_req_ack,                  glink_core_entries::rx_remote_sigs,
    tx_resume,
};

const glink_core_if_type glink_core_intentless_if = {
    glink_core_entries::link_up,    glink_core_entries::link_down,
    glink_core_entries::rx_version, glink_core_entries::rx_version_ack,
    glink_plain_remote_open,        glink_plain_open_ack,
    glink_close_ack_entry,          glink_remote_close_entry,
    nullptr,                        nullptr,
    nullptr,                        rx_put_pkt_ctx,
    nullptr,                        nullptr,
    nullptr,                        glink_core_entries::rx_remote_sigs,
    nullptr,
};

void glink_datapath_init() {
  smem_list_init(&g_held);
  glink_os_mutex_init(&g_held_cs);
}

void glink_abort_on_close(glink_channel_ctx *ch) {
  glink_channel_intents *in = ch->intents;
  if (in == nullptr) return;
  smem_list_type rx, tx;
  smem_list_init(&rx);
  smem_list_init(&tx);
  glink_os_lock(&in->cs);
  if (ch->notify_rx_abort) smem_list_concat(&in->local_intents, &rx);
  if (ch->notify_tx_abort) smem_list_concat(&in->remote_in_use, &tx);
  glink_os_unlock(&in->cs);
  while (auto *i = first<glink_rx_intent_type>(&rx)) {
    smem_list_remove(&rx, i);
    ch->notify_rx_abort(ch, ch->priv, i->pkt_priv);
    give_back_local(ch, i);
  }
  while (auto *i = first<glink_rx_intent_type>(&tx)) {
    smem_list_remove(&tx, i);
    ch->notify_tx_abort(ch, ch->priv, i->pkt_priv);
    glink_os_free(i);
  }
}

void glink_start_tx_worker(glink_transport_if_type *t) {
  glink_core_xport_ctx *x = t->glink_core_priv;
  if (x->worker) return;
  auto *w = static_cast<glink_tx_worker *>(glink_os_calloc(sizeof(glink_tx_worker)));
  if (w == nullptr) glink_fatal(kFile, 470, 0, 0, 0);
  glink_os_event_init(&w->event);
  glink_os_mutex_init(&w->cs);
  // The ready list links the intents records through their ready link.
  smem_list_init_at(&w->ready, offsetof(glink_channel_intents, ready_link));
  w->if_ptr = t;
  x->worker = w;
  char name[ZELT_THREAD_NAME_SIZE];
  std::snprintf(name, sizeof name, "GLink%s%s", x->name, x->remote);
  w->thread = glink_os_thread_create(tx_worker, w, name);
}

extern "C" {

void *glink_single_buffer_vprovider(void *iovec, size_t offset, size_t *size) {
  auto *p = static_cast<glink_tx_pkt_type *>(iovec);
  if (p == nullptr || size == nullptr || offset >= p->size) return nullptr;
  *size = p->size - offset;
  return const_cast<uint8_t *>(static_cast<const uint8_t *>(p->data)) + offset;
}

static void *iovec_walk(glink_iovec_seg *head, glink_iovec_seg **cursor, size_t offset, size_t *size) {
  glink_iovec_seg *s = *cursor;
  if (s == nullptr || s->offset > offset) s = head;
  while (s && s->offset + s->size <= offset) s = s->next;
  if (s == nullptr) return nullptr;
  *cursor = s;
  *size = s->size - (offset - s->offset);
  return static_cast<uint8_t *>(s->data) + (offset - s->offset);
}

void *glink_iovec_vprovider(void *iovec, size_t offset, size_t *size) {
  auto *v = static_cast<glink_iovec *>(iovec);
  if (v == nullptr || size == nullptr) return nullptr;
  return iovec_walk(v->vlist, &v->vlast, offset, size);
}

void *glink_iovec_pprovider(void *iovec, size_t offset, size_t *size) {
  auto *v = static_cast<glink_iovec *>(iovec);
  if (v == nullptr || size == nullptr) return nullptr;
  return iovec_walk(v->plist, &v->plast, offset, size);
}

glink_err_type glink_txv(glink_handle_type ch, const void *pkt_priv, void *iovec, size_t size,
                         glink_buffer_provider_fn vprovider, glink_buffer_provider_fn pprovider,
                         uint32_t options) {
  if (!ch || !iovec || size == 0 || (!vprovider && !pprovider)) return GLINK_STATUS_INVALID_PARAM;
  if (!glink_channel_ref_acquire(ch, true)) return GLINK_STATUS_CH_NOT_FULLY_OPENED;
  glink_core_xport_ctx *x = ch->if_ptr->glink_core_priv;
  const bool full = x->ops == &glink_full_ops;
  glink_tx_pkt_type stack_pkt{};
  glink_tx_pkt_type *pkt = &stack_pkt;
  if (full) {
    pkt = static_cast<glink_tx_pkt_type *>(glink_os_calloc(sizeof(glink_tx_pkt_type)));
    if (pkt == nullptr) {
      glink_channel_release(ch);
      return GLINK_STATUS_OUT_OF_RESOURCES;
    }
  }
  glink_os_lock(&ch->tx_cs);
  pkt->pkt_priv = pkt_priv;
  pkt->size = pkt->size_remaining = (uint32_t)size;
  pkt->vprovider = vprovider;
  pkt->pprovider = pprovider;
  pkt->data = iovec;
  pkt->iovec = vprovider == glink_single_buffer_vprovider ? pkt : iovec;
  const glink_err_type rc = x->ops->tx(ch, pkt, options & GLINK_TX_REQ_INTENT);
  ch->tx_count++;
  ch->tx_bytes += size;
  log_ch("GLINK_EVENT_CH_TX", ch, (uint32_t)rc);
  glink_os_unlock(&ch->tx_cs);
  glink_channel_release(ch);
  return rc;
}

glink_err_type glink_tx(glink_handle_type ch, const void *pkt_priv, const void *data, size_t size,
                        uint32_t options) {
  return glink_txv(ch, pkt_priv, const_cast<void *>(data), size, glink_single_buffer_vprovider,
                   nullptr, options);
}

glink_err_type glink_queue_rx_intent(glink_handle_type ch, const void *pkt_priv, size_t size) {
  if (ch == nullptr || size == 0) return GLINK_STATUS_INVALID_PARAM;
  if (!glink_channel_ref_acquire(ch, true)) return GLINK_STATUS_CH_NOT_FULLY_OPENED;
  glink_transport_if_type *t = ch->if_ptr;
  glink_core_xport_ctx *x = t->glink_core_priv;
  glink_err_type rc = GLINK_STATUS_SUCCESS;
  if (x->ops != &glink_full_ops) {
    glink_channel_release(ch);
    return GLINK_STATUS_API_NOT_SUPPORTED;
  }
  auto *i = static_cast<glink_rx_intent_type *>(glink_os_calloc(sizeof(glink_rx_intent_type)));
  if (i == nullptr) {
    glink_channel_release(ch);
    return GLINK_STATUS_OUT_OF_RESOURCES;
  }
  glink_os_lock(&x->liid_cs);
  i->iid = x->next_liid++;
  glink_os_unlock(&x->liid_cs);
  i->size = (uint32_t)size;
  i->pkt_priv = pkt_priv;
  i->ch = ch;
  i->owner = t;
  rc = t->allocate_rx_intent(t, (uint32_t)size, i);
  if (rc != 0) {
    glink_os_free(i);
  } else {
    size_t seg = 0;
    if (!ch->notify_rxv && (i->vprovider(i->iovec, 0, &seg) == nullptr || seg < size)) {
      i->data = glink_os_malloc(size);
      if (i->data == nullptr) {
        t->deallocate_rx_intent(t, i);
        glink_os_free(i);
        rc = GLINK_STATUS_OUT_OF_RESOURCES;
      }
    }
  }
  if (rc == 0) {
    glink_channel_intents *in = ch->intents;
    glink_os_lock(&in->cs);
    smem_list_append(&in->local_intents, i);
    glink_os_unlock(&in->cs);
    rc = t->tx_cmd_local_rx_intent(t, ch->lcid, (uint32_t)size, i->iid);
    if (rc != 0) {
      glink_os_lock(&in->cs);
      smem_list_remove(&in->local_intents, i);
      glink_os_unlock(&in->cs);
      give_back_local(ch, i);
    }
  }
  log_ch("GLINK_EVENT_CH_Q_RX_INTENT", ch, (uint32_t)rc);
  glink_channel_release(ch);
  return rc;
}

glink_err_type glink_rx_done(glink_handle_type ch, const void *ptr, int reuse) {
  if (ptr == nullptr) return GLINK_STATUS_INVALID_PARAM;
  // A packet that outlived its channel first: the handle is then not read.
  glink_err_type held_rc = GLINK_STATUS_SUCCESS;
  if (give_back_held(ptr, reuse, &held_rc)) return held_rc;
  if (ch == nullptr) return GLINK_STATUS_INVALID_PARAM;
  if (!glink_channel_ref_acquire(ch, true)) return GLINK_STATUS_CH_NOT_FULLY_OPENED;
  glink_transport_if_type *t = ch->if_ptr;
  if (t->glink_core_priv->ops != &glink_full_ops) {
    glink_channel_release(ch);
    return GLINK_STATUS_API_NOT_SUPPORTED;
  }
  glink_channel_intents *in = ch->intents;
  glink_os_lock(&in->cs);
  glink_rx_intent_type *found = nullptr;
  for (auto *i = first<glink_rx_intent_type>(&in->local_in_use); i && !found; i = next(&in->local_in_use, i))
    if (intent_holds(i, ptr, ch->notify_rxv != nullptr)) found = i;
  if (found == nullptr) {
    glink_os_unlock(&in->cs);
    log_ch("GLINK_EVENT_CH_RX_DONE", ch, (uint32_t)GLINK_STATUS_INVALID_PARAM);
    glink_channel_release(ch);
    return GLINK_STATUS_INVALID_PARAM;
  }
  smem_list_remove(&in->local_in_use, found);
  ch->rx_done_count++;
  ch->rx_done_bytes += found->pkt_sz;
  const uint32_t liid = found->iid;
  if (reuse) {
    found->used = found->pkt_sz = 0;
    smem_list_append(&in->local_intents, found);
  }
  glink_os_unlock(&in->cs);
  if (!reuse) give_back_local(ch, found);
  t->tx_cmd_local_rx_done(t, ch->lcid, liid, reuse);
  log_ch("GLINK_EVENT_CH_RX_DONE", ch, 0);
  glink_channel_release(ch);
  return GLINK_STATUS_SUCCESS;
}

}  // extern "C"
