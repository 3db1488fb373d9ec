// G-Link core: the transport registry per host, version and feature
// negotiation, the open and close handshakes in both directions, channel
// ids, references and states, signals, and link-state notification.
//
// Ownership: see glink_internal.h. A channel context lives while its local
// side, its remote side or a running call holds a reference; the last
// release unlinks and frees it. The transport's channel mutex (recursive)
// guards its channel list, states, ids, reference counts and magic words.
#include <cstring>

#include "glink_internal.h"
#include "zelt_boot.h"

namespace {

// Passed first to each glink_fatal call here; the number after it differs from call to call, so a
// stop can be traced to its place in the code.
constexpr const char *kFile = "glink_core";
// The position of a name is the host's index into g_hosts: "apss" is 0, "mpss" is 1. Every entry
// needs a name, because glink_host_index hands each one to strcmp.
constexpr const char *kHosts[GLINK_NUM_HOSTS] = {"apss", "mpss", "lpass", "dsps", "wcnss",
                                                 "tz",   "rpm",  "spss",  "cdsp"};

glink_host_slot g_hosts[GLINK_NUM_HOSTS];

// One link-state listener. The link must stay the first field, since list pointers are cast
// straight to LinkNotif. xport and remote_ss are either null, which matches any, or point at the
// record's own buffers, so the registering caller's strings need not outlive the call. The
// record's address is the handle the client gets.
struct LinkNotif {
  smem_list_link_type link;
  const char *xport;
  const char *remote_ss;
  char xport_buf[GLINK_CH_NAME_LEN];
  char remote_buf[GLINK_CH_NAME_LEN];
  glink_link_state_notif_cb cb;
  void *priv;
};
smem_list_type g_link_notifs;
// Guards the listener list. set_link_state also writes the link state under it, and listeners'
// callbacks run with it held.
zelt_mutex_t g_link_cs;
bool g_inited = false;

// The hosts' transports and the link listeners are one boot's: the
// transports' records live in that boot's heap. The next boot's
// glink_init lists them afresh.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (glink_host_slot &h : g_hosts) h = glink_host_slot{};
  g_link_notifs = smem_list_type{};
  g_link_cs = zelt_mutex_t{};
  // Must be cleared along with the rest: if it stayed true, glink_init would return early and
  // leave the zeroed lists and mutexes uninitialized.
  g_inited = false;
});

const char *xname(glink_transport_if_type *t) { return t ? t->glink_core_priv->name : ""; }
const char *xhost(glink_transport_if_type *t) { return t ? t->glink_core_priv->remote : ""; }

// Reads the channel's name and transport, so it has to run while the record is still alive; a null
// channel logs empty strings.
void log_ch(const char *ev, glink_channel_ctx *ch, uint32_t v) {
  glink_log_event(ev, ch ? ch->name : "", ch ? xname(ch->if_ptr) : "", ch ? xhost(ch->if_ptr) : "", v);
}

// Writes the state and tells the listeners in one hold of g_link_cs. glink_register_link_state_cb
// lists its record and scans for links already up under the same mutex, so a listener registering
// meanwhile learns of a link coming up from one of the two places, not from both or neither.
void set_link_state(glink_transport_if_type *t, uint8_t state) {
  glink_core_xport_ctx *x = t->glink_core_priv;
  glink_os_lock(&g_link_cs);
  x->link_state = state;
  if (state != GLINK_XPORT_NEGOTIATING) {
    glink_link_info info{x->name, x->remote,
                         state == GLINK_XPORT_UP ? GLINK_LINK_STATE_UP : GLINK_LINK_STATE_DOWN};
    // The step to the next record reads n after its callback has returned, so a callback must not
    // deregister its own record.
    for (auto *n = static_cast<LinkNotif *>(smem_list_first(&g_link_notifs)); n;
         n = static_cast<LinkNotif *>(smem_list_next(&g_link_notifs, n))) {
      // Both filters must match, and a null one matches anything: remote_ss "mpss" with a null
      // xport hears of every transport to mpss.
      if ((n->remote_ss == nullptr || std::strcmp(n->remote_ss, x->remote) == 0) &&
          (n->xport == nullptr || std::strcmp(n->xport, x->name) == 0))
        n->cb(&info, n->priv);
    }
  }
  glink_os_unlock(&g_link_cs);
}

// Ends negotiation with the agreed version and features, and picks the intentless or the full set
// of operations from the capabilities that set_version returns.
void settle(glink_transport_if_type *t, uint32_t v, uint32_t f) {
  glink_core_xport_ctx *x = t->glink_core_priv;
  // Both rx_version and rx_version_ack can reach agreement in one exchange; the second to arrive
  // must not set the transport up again.
  if (x->link_state == GLINK_XPORT_UP) return;
  x->caps = (uint8_t)t->set_version(t, v, f);
  if (x->caps & GLINK_CAPABILITY_INTENTLESS) {
    x->ops = &glink_intentless_ops;
    t->glink_core_if_ptr = &glink_core_intentless_if;
  } else {
    // Registration does not ask for these four calls, because only here is it known that the link
    // uses intents and needs them.
    if (!t->allocate_rx_intent || !t->deallocate_rx_intent || !t->tx_cmd_local_rx_intent ||
        !t->tx_cmd_local_rx_done)
      glink_fatal(kFile, 70, 0, 0, 0);
    x->ops = &glink_full_ops;
    t->glink_core_if_ptr = &glink_core_full_if;
    glink_start_tx_worker(t);
  }
  // Comes last because glink_open picks any transport that is UP and at once calls through its
  // ops, which have to be in place by then.
  set_link_state(t, GLINK_XPORT_UP);
}

// Starts at the table's last entry and moves toward the first as rx_version_ack steps down, so the
// table must be in ascending version order.
const glink_core_version_type &cur_version(glink_core_xport_ctx *x) {
  if (x->version_idx < 0) glink_fatal(kFile, 80, (uint32_t)x->version_idx, 0, 0);
  return x->versions[x->version_idx];
}

void link_up(glink_transport_if_type *t) {
  glink_core_xport_ctx *x = t->glink_core_priv;
  const glink_core_version_type &v = cur_version(x);
  // Set before the command goes out: an answer that settled the link during the call would
  // otherwise have its UP overwritten. Listeners are not told of this state.
  x->link_state = GLINK_XPORT_NEGOTIATING;
  t->tx_cmd_version(t, v.version, v.features);
  glink_log_event("GLINK_EVENT_LINK_UP", "", x->name, x->remote, 0);
}

void rx_version(glink_transport_if_type *t, uint32_t version, uint32_t features) {
  glink_core_xport_ctx *x = t->glink_core_priv;
  const glink_core_version_type &v = cur_version(x);
  // On a mismatch the reply names this side's own version, and version_idx stays put; lowering
  // happens only in rx_version_ack.
  if (v.version != version) {
    t->tx_cmd_version_ack(t, v.version, v.features);
    return;
  }
  const uint32_t n = v.negotiate_features(t, &v, features);
  t->tx_cmd_version_ack(t, version, n);
  // Settles only if the whole offered set was accepted. If negotiate_features cuts 0x3 to 0x1, the
  // ack carries 0x1 and the link keeps negotiating until a set comes that passes unchanged.
  if (n == features) settle(t, version, n);
}

void rx_version_ack(glink_transport_if_type *t, uint32_t version, uint32_t features) {
  glink_core_xport_ctx *x = t->glink_core_priv;
  const glink_core_version_type *v = &cur_version(x);
  if (v->version == version) {
    const uint32_t n = v->negotiate_features(t, v, features);
    // A set that still shrinks is offered again in its smaller form; one that comes back unchanged
    // is agreed.
    if (n != features) t->tx_cmd_version(t, version, n);
    else settle(t, version, n);
    return;
  }
  while (x->versions[x->version_idx].version > version && x->version_idx >= 1) x->version_idx--;
  // The loop above stops at the first entry not newer than the acked version, or at index 0. With
  // versions 1, 2, 3 and index 2, an ack for 2 moves to index 1 and offers 2; an ack for 0 ends at
  // index 0 and offers 1.
  v = &cur_version(x);
  t->tx_cmd_version(t, v->version, v->features);
}

// Closes the remote side of every channel when the link goes. A fully open channel with two
// references goes to three for the walk, to two in glink_remote_close_entry and to one at the
// release here; the last one stays with the client until it calls glink_close.
void link_down(glink_transport_if_type *t) {
  glink_core_xport_ctx *x = t->glink_core_priv;
  // Comes before the walk, so that glink_remote_close_entry sends no ack over the dead link and
  // glink_open no longer picks this transport.
  set_link_state(t, GLINK_XPORT_DOWN);
  glink_os_lock(&x->ch_cs);
  auto *ch = static_cast<glink_channel_ctx *>(smem_list_first(&x->channels));
  if (ch) ch->ref_count++;
  while (ch) {
    auto *next = static_cast<glink_channel_ctx *>(smem_list_next(&x->channels, ch));
    // The next record is pinned before the mutex is dropped; callbacks and releases below could
    // otherwise free it and leave the walk with a dangling pointer.
    if (next) next->ref_count++;
    glink_os_unlock(&x->ch_cs);
    if (ch->remote_state == GLINK_RS_OPENED) {
      // Notifies the client and drops the remote side's reference. The branch below serves a local
      // open that the remote side never joined, which has no such reference to drop.
      glink_remote_close_entry(t, ch->rcid);
    } else if ((ch->local_state == GLINK_LS_OPENING || ch->local_state == GLINK_LS_OPENED) &&
               ch->notify_state) {
      ch->notify_state(ch, ch->priv, GLINK_REMOTE_DISCONNECTED);
    }
    // The far side's close ack can no longer come, so the pending local close is completed here.
    if (ch->local_state == GLINK_LS_CLOSING) glink_close_ack_entry(t, ch->lcid);
    glink_os_lock(&x->ch_cs);
    // From now on glink_add_channel ignores this record when matching names, and glink_close
    // finishes without asking the far side.
    ch->remote_state = GLINK_RS_SSR;
    glink_os_unlock(&x->ch_cs);
    glink_channel_release(ch);
    glink_os_lock(&x->ch_cs);
    ch = next;
  }
  glink_os_unlock(&x->ch_cs);
}

void rx_remote_sigs(glink_transport_if_type *t, uint32_t rcid, uint32_t sigs) {
  glink_core_xport_ctx *x = t->glink_core_priv;
  glink_os_lock(&x->ch_cs);
  glink_channel_ctx *ch = glink_find_by_rcid(x, rcid);
  if (ch == nullptr) {
    glink_os_unlock(&x->ch_cs);
    glink_log_error_msg("Dropping remote sigs update for unknown channel(rcid=%d), sigs=0x%x", (int)rcid, sigs);
    return;
  }
  const uint32_t prev = ch->remote_sigs;
  ch->remote_sigs = sigs;
  glink_os_unlock(&x->ch_cs);
  // Called without the channel mutex, with the old and the new value, even when the two are equal.
  if (ch->notify_rx_sigs) ch->notify_rx_sigs(ch, ch->priv, prev, sigs);
}

// Assigns the next free local channel id; channel mutex held.
uint32_t next_lcid(glink_core_xport_ctx *x) {
  for (;;) {
    bool used = false;
    for (auto *c = static_cast<glink_channel_ctx *>(smem_list_first(&x->channels)); c;
         c = static_cast<glink_channel_ctx *>(smem_list_next(&x->channels, c)))
      if (c->lcid == x->next_lcid) used = true;
    const uint32_t id = x->next_lcid;
    // Advances even past an id in use, so the search moves on. With max_cid 4 the ids run 1, 2, 3,
    // 1; 0 is not given out because it marks a record without an id.
    if (++x->next_lcid >= x->max_cid) x->next_lcid = 1;
    if (!used) return id;
  }
}

}  // namespace

// Cuts names to GLINK_CH_NAME_LEN - 1 characters and always terminates them, which strncpy alone
// does not do for a long source. dst must hold GLINK_CH_NAME_LEN bytes, as strncpy also fills the
// rest with zeros.
void glink_copy_name(char *dst, const char *src) {
  std::strncpy(dst, src, GLINK_CH_NAME_LEN - 1);
  dst[GLINK_CH_NAME_LEN - 1] = 0;
}

// Returns GLINK_NUM_HOSTS for a null or unknown name, so callers must check the result before
// indexing g_hosts.
uint32_t glink_host_index(const char *host) {
  if (host == nullptr) return GLINK_NUM_HOSTS;
  for (uint32_t i = 0; i < GLINK_NUM_HOSTS; i++)
    if (std::strcmp(kHosts[i], host) == 0) return i;
  return GLINK_NUM_HOSTS;
}

glink_host_slot *glink_host(uint32_t idx) { return idx < GLINK_NUM_HOSTS ? &g_hosts[idx] : nullptr; }

// Picks the UP transport with the lowest priority number; on a tie the one registered first stays.
// Priorities 200, 100, 100 give the second. Returns null when none is up; host_idx must be in
// range.
glink_transport_if_type *glink_best_xport(uint32_t host_idx) {
  glink_transport_if_type *best = nullptr;
  for (auto *t = static_cast<glink_transport_if_type *>(smem_list_first(&g_hosts[host_idx].xports)); t;
       t = static_cast<glink_transport_if_type *>(smem_list_next(&g_hosts[host_idx].xports, t)))
    if (t->glink_core_priv->link_state == GLINK_XPORT_UP &&
        (best == nullptr || t->glink_priority < best->glink_priority))
      best = t;
  return best;
}

// Needs the channel mutex held. Id 0 never matches, because records whose local close has finished
// carry it.
glink_channel_ctx *glink_find_by_lcid(glink_core_xport_ctx *x, uint32_t lcid) {
  for (auto *c = static_cast<glink_channel_ctx *>(smem_list_first(&x->channels)); c;
       c = static_cast<glink_channel_ctx *>(smem_list_next(&x->channels, c)))
    if (c->lcid == lcid && lcid != 0) return c;
  return nullptr;
}
// Also requires the remote side to be open, so a second close or a late signal update for the same
// id finds no channel.
glink_channel_ctx *glink_find_by_rcid(glink_core_xport_ctx *x, uint32_t rcid) {
  for (auto *c = static_cast<glink_channel_ctx *>(smem_list_first(&x->channels)); c;
       c = static_cast<glink_channel_ctx *>(smem_list_next(&x->channels, c)))
    if (c->rcid == rcid && rcid != 0 && c->remote_state == GLINK_RS_OPENED) return c;
  return nullptr;
}

// The answer holds only as long as the channel mutex is held; glink_channel_ref_acquire therefore
// asks under it.
bool glink_channel_fully_open(glink_channel_ctx *ch) {
  return ch->if_ptr->glink_core_priv->link_state == GLINK_XPORT_UP &&
         ch->local_state == GLINK_LS_OPENED && ch->remote_state == GLINK_RS_OPENED;
}

// Takes a reference if the channel is live and, with need_open, open on both sides. Each true
// result must be paired with one glink_channel_release.
bool glink_channel_ref_acquire(glink_channel_ctx *ch, bool need_open) {
  if (ch == nullptr || ch->magic != GLINK_CH_MAGIC) return false;
  glink_core_xport_ctx *x = ch->if_ptr->glink_core_priv;
  glink_os_lock(&x->ch_cs);
  // The magic word is tested again under the mutex, since glink_channel_release may have cleared
  // it after the first test.
  bool ok = ch->magic == GLINK_CH_MAGIC && (!need_open || glink_channel_fully_open(ch));
  if (ok) ch->ref_count++;
  glink_os_unlock(&x->ch_cs);
  return ok;
}

// The zeroed record has no magic, no references and both side states at 0; it counts as a live
// channel only once glink_add_channel has set these.
glink_channel_ctx *glink_channel_ctx_new() {
  auto *ch = static_cast<glink_channel_ctx *>(glink_os_calloc(sizeof(glink_channel_ctx)));
  if (ch == nullptr) return nullptr;
  glink_os_mutex_init(&ch->tx_cs);
  glink_os_mutex_init(&ch->sched_cs);
  return ch;
}

// For records that are off the channel list or were never on it; it neither unlinks nor looks at
// the reference count.
void glink_channel_ctx_free(glink_channel_ctx *ch) {
  glink_log_filter_freed(ch);
  glink_os_mutex_deinit(&ch->tx_cs);
  glink_os_mutex_deinit(&ch->sched_cs);
  glink_os_free(ch);
}

// Drops one reference; the caller must not touch the channel afterwards unless it holds another.
void glink_channel_release(glink_channel_ctx *ch) {
  glink_core_xport_ctx *x = ch->if_ptr->glink_core_priv;
  glink_os_lock(&x->ch_cs);
  if (ch->ref_count == 0 || ch->magic != GLINK_CH_MAGIC) glink_fatal(kFile, 241, ch->ref_count, ch->magic, 0);
  if (--ch->ref_count > 0) {
    glink_os_unlock(&x->ch_cs);
    return;
  }
  // Cleared under the mutex together with the unlinking, so neither glink_channel_ref_acquire nor
  // a lookup can revive a channel whose count has reached 0.
  ch->magic = 0;
  smem_list_remove(&x->channels, ch);
  // ops stays null until settle has chosen a set.
  if (x->ops) x->ops->channel_free(ch);
  glink_os_unlock(&x->ch_cs);
  glink_channel_ctx_free(ch);
}

// Lists ch, or merges it with the record the other side already made under the same name. A
// non-null opened marks a client's open, which joins the existing record; a local call with a null
// opened is a migration, which keeps ch. As ch may be freed on the way, callers go on with the
// record in opened and not with ch.
glink_err_type glink_add_channel(glink_transport_if_type *t, glink_channel_ctx *ch, uint32_t prio,
                                 bool local, glink_channel_ctx **opened) {
  glink_core_xport_ctx *x = t->glink_core_priv;
  if (ch->name[0] == 0) return GLINK_STATUS_INVALID_PARAM;
  ch->if_ptr = t;
  glink_os_lock(&x->ch_cs);
  glink_channel_ctx *cand = nullptr;
  for (auto *c = static_cast<glink_channel_ctx *>(smem_list_first(&x->channels)); c;
       c = static_cast<glink_channel_ctx *>(smem_list_next(&x->channels, c))) {
    // Records left from a lost link keep their name until their client closes them; skipping them
    // lets the name be opened afresh meanwhile.
    if (c == ch || std::strcmp(c->name, ch->name) != 0 || c->remote_state == GLINK_RS_SSR) continue;
    // Looks at the side being opened. State 0 means that side has not opened yet, so the record
    // can be joined; 1 is passed over; anything else refuses the open. The local and the remote
    // state values must therefore agree on 0 and 1.
    const uint8_t s = local ? c->local_state : c->remote_state;
    if (s == 0) cand = c;
    else if (s == 1) continue;
    else {
      glink_os_unlock(&x->ch_cs);
      glink_channel_ctx_free(ch);
      return GLINK_STATUS_CH_ALREADY_OPEN;
    }
  }
  if (cand && local && opened != nullptr) {
    // A local open joins the entry the remote side opened: that entry stays
    // the channel's record, because a receive thread may be holding it (it
    // drops the channel mutex to call back or to queue an intent). It takes
    // the open's configuration and the local side's reference; the record
    // made for the open was never seen by anyone and is freed.
    cand->priv = ch->priv;
    cand->options = ch->options;
    cand->rx_intent_req_timeout_ms = ch->rx_intent_req_timeout_ms;
    cand->option_words[0] = ch->option_words[0];
    cand->option_words[1] = ch->option_words[1];
    cand->notify_rx = ch->notify_rx;
    cand->notify_rx_tracer_pkt = ch->notify_rx_tracer_pkt;
    cand->notify_rxv = ch->notify_rxv;
    cand->notify_tx_done = ch->notify_tx_done;
    cand->notify_state = ch->notify_state;
    cand->notify_rx_intent_req = ch->notify_rx_intent_req;
    cand->notify_remote_rx_intent = ch->notify_remote_rx_intent;
    cand->notify_rx_sigs = ch->notify_rx_sigs;
    cand->notify_rx_abort = ch->notify_rx_abort;
    cand->notify_tx_abort = ch->notify_tx_abort;
    cand->local_state = GLINK_LS_OPENING;
    // A record opened by the remote side alone had one reference and now has two, one for each
    // side.
    cand->ref_count++;
    glink_os_unlock(&x->ch_cs);
    glink_channel_ctx_free(ch);
    *opened = cand;
    // Uses the id given to the record when the remote side opened it. The mutex is already
    // released, so the transport is not called with it held.
    const glink_err_type rc = t->tx_cmd_ch_open(t, cand->lcid, cand->name, prio);
    if (rc != 0) {
      glink_os_lock(&x->ch_cs);
      // Back to the unopened state, so a later open can join this record again; the release below
      // drops just the local reference and the remote side keeps its own.
      cand->local_state = GLINK_LS_NONE;
      glink_os_unlock(&x->ch_cs);
      *opened = nullptr;
      glink_channel_release(cand);
    } else {
      glink_log_filter_added(cand);
    }
    return rc;
  }
  if (cand && local) {
    // A migrating channel keeps its own record (its client holds it) and
    // takes over the entry its remote side opened on the new transport,
    // which only the migrating thread has seen (it holds the host mutex).
    ch->lcid = cand->lcid;
    ch->rcid = cand->rcid;
    ch->intents = cand->intents;
    ch->remote_state = cand->remote_state;
    ch->remote_sigs = cand->remote_sigs;
    // Adds what the old entry held plus one for this open: an entry with one reference raises ch's
    // count by two.
    ch->ref_count += cand->ref_count + 1;
    ch->local_state = GLINK_LS_OPENING;
    ch->magic = GLINK_CH_MAGIC;
    // The intents point back at their channel and must follow the move; the old entry gives them
    // up on the next line.
    if (ch->intents) ch->intents->ch = ch;
    cand->intents = nullptr;
    // The old record leaves and ch joins the list in one hold of the mutex, so a lookup by id
    // finds one or the other, never neither or both.
    smem_list_remove(&x->channels, cand);
    cand->magic = 0;
    smem_list_append(&x->channels, ch);
    glink_os_unlock(&x->ch_cs);
    glink_channel_ctx_free(cand);
    const glink_err_type rc = t->tx_cmd_ch_open(t, ch->lcid, ch->name, prio);
    if (rc == 0) glink_log_filter_added(ch);
    return rc;
  }
  if (cand && !local) {
    cand->rcid = ch->rcid;
    cand->ref_count++;
    // Runs before the remote state turns to opened, so nobody sees a fully open channel that has
    // not been initialized.
    const glink_err_type rc = x->ops->channel_init(cand);
    if (rc == 0) cand->remote_state = GLINK_RS_OPENED;
    // Decided under the mutex, and paired with the same test in glink_plain_open_ack: whichever of
    // the remote open and the local ack comes second reports GLINK_CONNECTED, so the client hears
    // it once.
    const bool connected = rc == 0 && cand->local_state == GLINK_LS_OPENED;
    glink_os_unlock(&x->ch_cs);
    t->tx_cmd_ch_remote_open_ack(t, cand->rcid, prio);
    if (connected) cand->notify_state(cand, cand->priv, GLINK_CONNECTED);
    glink_channel_ctx_free(ch);
    if (rc == 0) glink_log_filter_added(cand);
    return rc;
  }
  if (x->channels.count >= x->max_cid) {
    glink_os_unlock(&x->ch_cs);
    glink_channel_ctx_free(ch);
    return GLINK_STATUS_OUT_OF_RESOURCES;
  }
  ch->ref_count += 1;
  ch->magic = GLINK_CH_MAGIC;
  if (local) ch->local_state = GLINK_LS_OPENING;
  else ch->remote_state = GLINK_RS_OPENED;
  // Records opened by the remote side get a local id too; the client's later open sends that one.
  ch->lcid = next_lcid(x);
  // A purely local open skips channel_init here; it runs when the remote side joins. For a remote
  // open it comes before listing, so on failure the record can simply be freed.
  if (!local) {
    const glink_err_type rc = x->ops->channel_init(ch);
    if (rc != 0) {
      glink_os_unlock(&x->ch_cs);
      glink_channel_ctx_free(ch);
      return rc;
    }
  }
  smem_list_append(&x->channels, ch);
  glink_os_unlock(&x->ch_cs);
  if (!local) {
    t->tx_cmd_ch_remote_open_ack(t, ch->rcid, prio);
    glink_log_filter_added(ch);
    return GLINK_STATUS_SUCCESS;
  }
  // Set before the command is sent and cleared again if that fails, because the release below can
  // free the record.
  if (opened != nullptr) *opened = ch;
  const glink_err_type rc = t->tx_cmd_ch_open(t, ch->lcid, ch->name, prio);
  if (rc != 0) {
    ch->local_state = GLINK_LS_CLOSED;
    if (opened != nullptr) *opened = nullptr;
    glink_channel_release(ch);
  } else {
    glink_log_filter_added(ch);
  }
  return rc;
}

// Closes the remote side of a channel of this name that is still open, so that a new remote open
// is not refused as a duplicate. Stored names are cut to GLINK_CH_NAME_LEN - 1 characters, hence
// the bounded comparison.
void glink_remote_reopen(glink_transport_if_type *t, uint32_t rcid, const char *name) {
  glink_core_xport_ctx *x = t->glink_core_priv;
  glink_os_lock(&x->ch_cs);
  uint32_t open_rcid = 0;
  for (auto *c = static_cast<glink_channel_ctx *>(smem_list_first(&x->channels)); c && !open_rcid;
       c = static_cast<glink_channel_ctx *>(smem_list_next(&x->channels, c)))
    if (c->remote_state == GLINK_RS_OPENED && std::strncmp(c->name, name, GLINK_CH_NAME_LEN - 1) == 0)
      open_rcid = c->rcid;
  glink_os_unlock(&x->ch_cs);
  // 0 means no open channel was found, as an open one is never looked up by id 0.
  if (open_rcid == 0) return;
  glink_log_error_msg("Remote open of channel %s (rcid=%d) while rcid=%d is open: closing that one first", name,
                      (int)rcid, (int)open_rcid);
  glink_remote_close_entry(t, open_rcid);
}

void glink_plain_remote_open(glink_transport_if_type *t, uint32_t rcid, const char *name, uint32_t prio) {
  (void)prio;
  glink_channel_ctx *ch = glink_channel_ctx_new();
  if (ch == nullptr) glink_fatal(kFile, 330, rcid, 0, 0);
  glink_copy_name(ch->name, name);
  ch->rcid = rcid;
  char logname[GLINK_CH_NAME_LEN];
  glink_copy_name(logname, name);
  // The transport's own priority is passed on, not the one received. ch may be freed inside, so
  // the log line below works from the name and the transport.
  const glink_err_type rc = glink_add_channel(t, ch, t->glink_priority, false);
  glink_log_event("GLINK_EVENT_RM_CH_OPEN", logname, xname(t), xhost(t), (uint32_t)rc);
  // Any refusal stops the processor, including a name whose remote side is still open;
  // glink_remote_reopen clears that case if called first.
  if (rc != 0) glink_fatal(kFile, 339, (uint32_t)rc, rcid, 0);
}

void glink_plain_open_ack(glink_transport_if_type *t, uint32_t lcid, uint32_t prio) {
  (void)prio;
  glink_core_xport_ctx *x = t->glink_core_priv;
  glink_os_lock(&x->ch_cs);
  glink_channel_ctx *ch = glink_find_by_lcid(x, lcid);
  // A client may close before its open is acked; the late ack must not turn the closing channel
  // back into an open one.
  if (ch == nullptr || ch->local_state == GLINK_LS_CLOSING) {
    glink_os_unlock(&x->ch_cs);
    glink_log_msg("Dropping open ack for closed/closing channel(lcid=%d,chctx=%p)", (int)lcid, (void *)ch);
    return;
  }
  if (ch->local_state != GLINK_LS_OPENING) glink_fatal(kFile, 352, lcid, ch->local_state, 0);
  ch->local_state = GLINK_LS_OPENED;
  const bool connected = ch->remote_state == GLINK_RS_OPENED;
  glink_os_unlock(&x->ch_cs);
  if (connected) ch->notify_state(ch, ch->priv, GLINK_CONNECTED);
  log_ch("GLINK_EVENT_CH_OPEN_ACK", ch, lcid);
}

// Finishes a local close. Besides the transport's ack, glink_close and link_down call it directly
// when no ack can be expected.
void glink_close_ack_entry(glink_transport_if_type *t, uint32_t lcid) {
  glink_core_xport_ctx *x = t->glink_core_priv;
  glink_os_lock(&x->ch_cs);
  glink_channel_ctx *ch = glink_find_by_lcid(x, lcid);
  if (ch == nullptr) {
    glink_os_unlock(&x->ch_cs);
    glink_log_msg("Dropping close ack for unknown channel(lcid=%d)", (int)lcid);
    return;
  }
  log_ch("GLINK_EVENT_CH_CLOSE_ACK", ch, lcid);
  if (ch->local_state != GLINK_LS_CLOSING) {
    // A close ack this side never asked for (a restarted modem's, or one
    // for an id a new channel took meanwhile): the far side can send it,
    // so it is dropped rather than stopping this processor.
    const uint8_t ls = ch->local_state;
    glink_os_unlock(&x->ch_cs);
    glink_log_error_msg("Dropping close ack for channel %s (lcid=%d) in state %d", ch->name, (int)lcid, (int)ls);
    return;
  }
  ch->local_state = GLINK_LS_CLOSED;
  // Frees the id for next_lcid even if the remote side keeps the record alive, and keeps a
  // repeated ack from finding this channel.
  ch->lcid = 0;
  glink_os_unlock(&x->ch_cs);
  // Done before the client hears GLINK_LOCAL_DISCONNECTED, and while the local reference still
  // keeps the record alive; the release at the end may free it.
  if (x->ops == &glink_full_ops) glink_abort_on_close(ch);
  ch->notify_state(ch, ch->priv, GLINK_LOCAL_DISCONNECTED);
  glink_channel_release(ch);
}

// Ends the remote side of a channel: the ack goes out, the client is told if its own side is in
// use, and the remote side's reference is dropped. The record stays while the local side holds it.
void glink_remote_close_entry(glink_transport_if_type *t, uint32_t rcid) {
  glink_core_xport_ctx *x = t->glink_core_priv;
  glink_os_lock(&x->ch_cs);
  glink_channel_ctx *ch = glink_find_by_rcid(x, rcid);
  if (ch == nullptr) {
    glink_os_unlock(&x->ch_cs);
    glink_log_msg("Dropping remote close for unknown channel(rcid=%d)", (int)rcid);
    return;
  }
  log_ch("GLINK_EVENT_CH_REMOTE_CLOSE", ch, rcid);
  // Must come before the state and id change below, while glink_find_by_rcid still finds the
  // channel. It runs with the channel mutex held, which is recursive.
  if (t->glink_core_if_ptr && t->glink_core_if_ptr->rx_cmd_rx_intent_req_ack)
    t->glink_core_if_ptr->rx_cmd_rx_intent_req_ack(t, rcid, 0);
  ch->remote_state = GLINK_RS_CLOSED;
  ch->rcid = 0;
  const uint8_t ls = ch->local_state;
  glink_os_unlock(&x->ch_cs);
  // Sends the id from the parameter, as the channel's own was just zeroed. When link_down is the
  // caller the link is no longer UP and no ack is sent.
  if (x->link_state == GLINK_XPORT_UP) t->tx_cmd_ch_remote_close_ack(t, rcid);
  if (ls != GLINK_LS_NONE && ls != GLINK_LS_CLOSED && ch->notify_state)
    ch->notify_state(ch, ch->priv, GLINK_REMOTE_DISCONNECTED);
  glink_channel_release(ch);
}

namespace {

const glink_core_if_type kRegistrationIf = {};

}  // namespace

extern "C" {

void glink_init(void) {
  glink_os_logs_create();
  if (g_inited) return;
  smem_list_init(&g_link_notifs);
  glink_os_mutex_init(&g_link_cs);
  glink_datapath_init();
  for (glink_host_slot &h : g_hosts) {
    glink_os_mutex_init(&h.cs);
    smem_list_init(&h.xports);
  }
  // Set last. A later call in the same boot only repeats glink_os_logs_create and leaves
  // registered transports and listeners alone.
  g_inited = true;
}

void glink_startup_init(void) { glink_init(); }

// Records a transport under its host in state DOWN; it can carry channels only after link_up and
// the version exchange have run.
glink_err_type glink_core_register_transport(glink_transport_if_type *t, glink_core_transport_cfg *cfg) {
  if (!t || !cfg || !cfg->name || !cfg->remote_ss || !cfg->version || !cfg->version_count ||
      !cfg->max_cid || !t->tx_cmd_version || !t->tx_cmd_version_ack || !t->set_version ||
      !t->tx_cmd_ch_open || !t->tx_cmd_ch_close || !t->tx_cmd_ch_remote_open_ack ||
      !t->tx_cmd_ch_remote_close_ack || !t->ssr)
    return GLINK_STATUS_INVALID_PARAM;
  const uint32_t host = glink_host_index(cfg->remote_ss);
  if (host >= GLINK_NUM_HOSTS) return GLINK_STATUS_INVALID_PARAM;
  (void)kRegistrationIf;
  // A starting interface for the version exchange; settle replaces it once the capabilities are
  // known.
  t->glink_core_if_ptr = &glink_core_full_if;
  auto *x = static_cast<glink_core_xport_ctx *>(glink_os_calloc(sizeof(glink_core_xport_ctx)));
  if (x == nullptr) return GLINK_STATUS_OUT_OF_RESOURCES;
  // The name, host and version table are kept by pointer, so the configuration's strings and table
  // must outlive the transport.
  x->name = cfg->name;
  x->remote = cfg->remote_ss;
  x->versions = cfg->version;
  // Negotiation opens with the last entry, the newest of an ascending table.
  x->version_idx = (int32_t)cfg->version_count - 1;
  x->max_cid = cfg->max_cid;
  x->next_lcid = 1;
  glink_os_mutex_init(&x->ch_cs);
  glink_os_mutex_init(&x->liid_cs);
  smem_list_init(&x->channels);
  x->link_state = GLINK_XPORT_DOWN;
  // Must be set before the transport is listed, since glink_best_xport reads it from every entry.
  t->glink_core_priv = x;
  glink_os_lock(&g_hosts[host].cs);
  smem_list_append(&g_hosts[host].xports, t);
  glink_os_unlock(&g_hosts[host].cs);
  glink_log_event("GLINK_EVENT_REGISTER_XPORT", "", x->name, x->remote, 0);
  return GLINK_STATUS_SUCCESS;
}

// Checks the configuration, picks a transport that is up, fills a new record and lets
// glink_add_channel list or merge it. On any failure the handle is null.
glink_err_type glink_open(glink_open_config *cfg, glink_handle_type *handle) {
  if (handle) *handle = nullptr;
  if (!cfg || !handle || !cfg->remote_ss || !cfg->name || !cfg->notify_state) {
    glink_log_error("GLINK_EVENT_CH_OPEN", cfg && cfg->name ? cfg->name : "", "", "", 0xFFFFFFFFu);
    return GLINK_STATUS_INVALID_PARAM;
  }
  const uint32_t host = glink_host_index(cfg->remote_ss);
  if (host >= GLINK_NUM_HOSTS) {
    glink_log_error("GLINK_EVENT_CH_OPEN", cfg->name, "", cfg->remote_ss, 0xFFFFFFFFu);
    return GLINK_STATUS_INVALID_PARAM;
  }
  glink_transport_if_type *best = glink_best_xport(host);
  glink_transport_if_type *t = nullptr;
  uint32_t prio = 0;
  if (cfg->transport == nullptr) {
    t = best;
    prio = t ? t->glink_priority : 0;
  } else {
    for (auto *c = static_cast<glink_transport_if_type *>(smem_list_first(&g_hosts[host].xports)); c;
         c = static_cast<glink_transport_if_type *>(smem_list_next(&g_hosts[host].xports, c)))
      if (std::strcmp(c->glink_core_priv->name, cfg->transport) == 0 &&
          c->glink_core_priv->link_state == GLINK_XPORT_UP) {
        t = c;
        break;
      }
    // The priority sent to the far side. With t at 200 and the best at 100,
    // GLINK_OPT_INITIAL_XPORT sends 100; without it 200 goes out.
    if (t) prio = (cfg->options & GLINK_OPT_INITIAL_XPORT) && best ? best->glink_priority : t->glink_priority;
  }
  if (t == nullptr) {
    glink_log_error("GLINK_EVENT_CH_OPEN", cfg->name, cfg->transport, cfg->remote_ss,
                    (uint32_t)GLINK_STATUS_NO_TRANSPORT);
    return GLINK_STATUS_NO_TRANSPORT;
  }
  glink_channel_ctx *ch = glink_channel_ctx_new();
  if (ch == nullptr) return GLINK_STATUS_OUT_OF_RESOURCES;
  glink_copy_name(ch->name, cfg->name);
  ch->priv = cfg->priv;
  ch->options = cfg->options;
  ch->rx_intent_req_timeout_ms = cfg->rx_intent_req_timeout_ms;
  // Without the flag the words stay 0 from the zeroed allocation, and the configuration's fields
  // are not read.
  if (cfg->options & GLINK_OPT_OPTION_WORDS) {
    ch->option_words[0] = cfg->option_words[0];
    ch->option_words[1] = cfg->option_words[1];
  }
  // ops is set here, because an UP transport has been through settle. The record is not listed
  // yet, so a refusal only has to free it.
  const glink_err_type vrc = t->glink_core_priv->ops->verify_open_cfg(cfg);
  if (vrc != 0) {
    glink_channel_ctx_free(ch);
    glink_log_error("GLINK_EVENT_CH_OPEN", cfg->name, xname(t), xhost(t), (uint32_t)vrc);
    return vrc;
  }
  ch->notify_rx = cfg->notify_rx;
  ch->notify_rx_tracer_pkt = cfg->notify_rx_tracer_pkt;
  ch->notify_rxv = cfg->notify_rxv;
  ch->notify_tx_done = cfg->notify_tx_done;
  ch->notify_state = cfg->notify_state;
  ch->notify_rx_intent_req = cfg->notify_rx_intent_req;
  ch->notify_remote_rx_intent = cfg->notify_remote_rx_intent;
  ch->notify_rx_sigs = cfg->notify_rx_sigs;
  ch->notify_rx_abort = cfg->notify_rx_abort;
  ch->notify_tx_abort = cfg->notify_tx_abort;
  char logname[GLINK_CH_NAME_LEN];
  glink_copy_name(logname, cfg->name);
  glink_channel_ctx *rec = nullptr;
  const glink_err_type rc = glink_add_channel(t, ch, prio, true, &rec);
  // rec can be the remote side's record instead of ch, which is then already freed. A state
  // callback may run on another thread before this line, so it should use the channel it is passed
  // and not the stored handle.
  if (rc == 0) *handle = rec;
  glink_log_event("GLINK_EVENT_CH_OPEN", logname, xname(t), xhost(t), (uint32_t)rc);
  if (rc != 0) glink_log_error("GLINK_EVENT_CH_OPEN", logname, xname(t), xhost(t), (uint32_t)rc);
  return rc;
}

// Starts a local close. GLINK_LOCAL_DISCONNECTED marks its end, either later through the far
// side's ack or within this call when there is no far side to ask.
glink_err_type glink_close(glink_handle_type ch) {
  if (ch == nullptr || ch->magic != GLINK_CH_MAGIC) return GLINK_STATUS_INVALID_PARAM;
  glink_transport_if_type *t = ch->if_ptr;
  glink_core_xport_ctx *x = t->glink_core_priv;
  glink_os_lock(&x->ch_cs);
  if (ch->local_state != GLINK_LS_OPENING && ch->local_state != GLINK_LS_OPENED) {
    glink_os_unlock(&x->ch_cs);
    log_ch("GLINK_EVENT_CH_CLOSE", ch, (uint32_t)GLINK_STATUS_CH_ALREADY_CLOSED);
    return GLINK_STATUS_CH_ALREADY_CLOSED;
  }
  // Set before the close command is sent, as glink_close_ack_entry drops an ack for a channel that
  // is not closing.
  ch->local_state = GLINK_LS_CLOSING;
  // Copied under the mutex, because finishing the close sets the channel's id to 0.
  const uint32_t lcid = ch->lcid;
  if (ch->remote_state != GLINK_RS_SSR && x->link_state == GLINK_XPORT_UP) {
    glink_os_unlock(&x->ch_cs);
    log_ch("GLINK_EVENT_CH_CLOSE", ch, 0);
    return t->tx_cmd_ch_close(t, lcid);
  }
  glink_os_unlock(&x->ch_cs);
  glink_close_ack_entry(t, lcid);
  return GLINK_STATUS_SUCCESS;
}

glink_err_type glink_sigs_set(glink_handle_type ch, uint32_t sigs) {
  if (!glink_channel_ref_acquire(ch, true)) return GLINK_STATUS_CH_NOT_FULLY_OPENED;
  const glink_err_type rc = ch->if_ptr->tx_cmd_set_sigs(ch->if_ptr, ch->lcid, sigs);
  // Recorded only when the transport took the command, so glink_sigs_local_get does not report a
  // value that was refused.
  if (rc == 0) ch->local_sigs = sigs;
  log_ch("GLINK_EVENT_CH_SIG_SET", ch, sigs);
  glink_channel_release(ch);
  return rc;
}

glink_err_type glink_sigs_local_get(glink_handle_type ch, uint32_t *sigs) {
  if (sigs == nullptr) return GLINK_STATUS_INVALID_PARAM;
  if (!glink_channel_ref_acquire(ch, true)) return GLINK_STATUS_CH_NOT_FULLY_OPENED;
  *sigs = ch->local_sigs;
  log_ch("GLINK_EVENT_CH_SIG_L_GET", ch, *sigs);
  glink_channel_release(ch);
  return GLINK_STATUS_SUCCESS;
}

glink_err_type glink_sigs_remote_get(glink_handle_type ch, uint32_t *sigs) {
  if (sigs == nullptr) return GLINK_STATUS_INVALID_PARAM;
  if (!glink_channel_ref_acquire(ch, true)) return GLINK_STATUS_CH_NOT_FULLY_OPENED;
  *sigs = ch->remote_sigs;
  log_ch("GLINK_EVENT_CH_SIG_R_GET", ch, *sigs);
  glink_channel_release(ch);
  return GLINK_STATUS_SUCCESS;
}

// Adds a listener and, before returning, calls it for each matching link already up; it must be
// ready to run when passed in.
glink_err_type glink_register_link_state_cb(glink_link_id *id, void *priv) {
  if (!id || id->version != GLINK_LINK_ID_VER || !id->link_notifier) return GLINK_STATUS_INVALID_PARAM;
  if (id->remote_ss && glink_host_index(id->remote_ss) >= GLINK_NUM_HOSTS) return GLINK_STATUS_INVALID_PARAM;
  // Refused instead of cut: a shortened name would fail the exact comparison with the transport's
  // full name and the listener would never be called.
  if ((id->xport && std::strlen(id->xport) >= GLINK_CH_NAME_LEN) ||
      (id->remote_ss && std::strlen(id->remote_ss) >= GLINK_CH_NAME_LEN))
    return GLINK_STATUS_INVALID_PARAM;
  auto *n = static_cast<LinkNotif *>(glink_os_calloc(sizeof(LinkNotif)));
  if (n == nullptr) return GLINK_STATUS_OUT_OF_RESOURCES;
  if (id->xport) {
    glink_copy_name(n->xport_buf, id->xport);
    n->xport = n->xport_buf;
  }
  if (id->remote_ss) {
    glink_copy_name(n->remote_buf, id->remote_ss);
    n->remote_ss = n->remote_buf;
  }
  n->cb = id->link_notifier;
  n->priv = priv;
  // Filled in before any callback runs, so the listener can already find its handle in id.
  id->handle = reinterpret_cast<glink_link_handle_type>(n);
  glink_os_lock(&g_link_cs);
  smem_list_append(&g_link_notifs, n);
  for (glink_host_slot &h : g_hosts)
    for (auto *t = static_cast<glink_transport_if_type *>(smem_list_first(&h.xports)); t;
         t = static_cast<glink_transport_if_type *>(smem_list_next(&h.xports, t))) {
      glink_core_xport_ctx *x = t->glink_core_priv;
      if (x->link_state != GLINK_XPORT_UP) continue;
      if ((n->remote_ss == nullptr || std::strcmp(n->remote_ss, x->remote) == 0) &&
          (n->xport == nullptr || std::strcmp(n->xport, x->name) == 0)) {
        glink_link_info info{x->name, x->remote, GLINK_LINK_STATE_UP};
        n->cb(&info, priv);
      }
    }
  glink_os_unlock(&g_link_cs);
  return GLINK_STATUS_SUCCESS;
}

// Waits for g_link_cs, so a callback running on another thread has finished before the record is
// freed. The handle is that record and must not be used again.
glink_err_type glink_deregister_link_state_cb(glink_link_handle_type handle) {
  if (handle == nullptr) return GLINK_STATUS_INVALID_PARAM;
  glink_os_lock(&g_link_cs);
  smem_list_remove(&g_link_notifs, handle);
  glink_os_unlock(&g_link_cs);
  glink_os_free(handle);
  return GLINK_STATUS_SUCCESS;
}

glink_err_type glink_rx_poll(glink_handle_type ch) {
  if (ch == nullptr) return GLINK_STATUS_INVALID_PARAM;
  // Polling is optional; registration does not require the call.
  if (ch->if_ptr->poll == nullptr) return GLINK_STATUS_API_NOT_SUPPORTED;
  return ch->if_ptr->poll(ch->if_ptr);
}

}  // extern "C"

// The shared entries of both core interfaces.
namespace glink_core_entries {
// The leading :: reaches the function of the unnamed namespace above; without it each wrapper
// would find its own name first and call itself without end.
void link_up(glink_transport_if_type *t) { ::link_up(t); }
void link_down(glink_transport_if_type *t) { ::link_down(t); }
void rx_version(glink_transport_if_type *t, uint32_t v, uint32_t f) { ::rx_version(t, v, f); }
void rx_version_ack(glink_transport_if_type *t, uint32_t v, uint32_t f) { ::rx_version_ack(t, v, f); }
void rx_remote_sigs(glink_transport_if_type *t, uint32_t r, uint32_t s) { ::rx_remote_sigs(t, r, s); }
}  // namespace glink_core_entries
