// G-Link internals shared by the core, the data path, migration, the OS
// services and the transports.
//
// Ownership: a core context is allocated at transport registration and
// never freed. A channel context is allocated by glink_channel_ctx_new (for
// glink_open, a remote open or a migration placeholder) and freed by
// glink_channel_ctx_free only: when its last reference goes
// (glink_channel_release), or at once when an open does not keep it (an
// add that is refused, a remote open merged into the local side's entry,
// the remote-opened entry a local open takes over). Freeing destroys its
// mutexes first, so no kernel object outlives the memory it lives in. Its
// intents record belongs to it and is freed with it (or handed over with
// the entry it moves to). A packet delivered to the client and not yet
// given back when its channel record is freed moves to the core's list of
// held packets (glink_datapath.cpp); glink_rx_done finds it there by its
// buffer and gives the buffer back to its transport.
//
// Lock order: host mutex -> transport channel mutex -> channel intents
// mutex -> held-packets mutex; the transmit worker's mutex is taken alone
// or after the channel mutex (never with the intents mutex held). Client
// callbacks run with none of these held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "glink.h"
#include "glink_core_if.h"
#include "smem_list.h"
#include "zelt.h"

#define GLINK_CH_MAGIC 0x6E496C47u
#define GLINK_CH_NAME_LEN 32u
#define GLINK_NUM_HOSTS 9u

enum glink_local_state : uint8_t { GLINK_LS_NONE = 0, GLINK_LS_CLOSED, GLINK_LS_OPENING, GLINK_LS_OPENED, GLINK_LS_CLOSING };
enum glink_remote_state : uint8_t { GLINK_RS_NONE = 0, GLINK_RS_CLOSED, GLINK_RS_OPENED, GLINK_RS_SSR };
enum glink_link_state : uint8_t { GLINK_XPORT_DOWN = 0, GLINK_XPORT_NEGOTIATING, GLINK_XPORT_UP };

struct glink_os_event {
  zelt_signal_t sig;
};

struct glink_channel_intents;

struct glink_channel_ctx {
  smem_list_link_type link;
  char name[GLINK_CH_NAME_LEN];
  uint32_t lcid;
  uint32_t rcid;
  uint8_t local_state;
  uint8_t remote_state;
  uint32_t local_sigs;
  uint32_t remote_sigs;
  zelt_mutex_t tx_cs;
  glink_channel_intents *intents;
  zelt_mutex_t sched_cs;
  uint32_t sched_prio;
  glink_transport_if_type *if_ptr;
  const void *priv;
  glink_rx_notification_cb notify_rx;
  glink_rx_tracer_pkt_notification_cb notify_rx_tracer_pkt;
  glink_rxv_notification_cb notify_rxv;
  glink_tx_notification_cb notify_tx_done;
  glink_state_notification_cb notify_state;
  glink_notify_rx_intent_req_cb notify_rx_intent_req;
  glink_notify_remote_rx_intent_cb notify_remote_rx_intent;
  glink_notify_rx_sigs_cb notify_rx_sigs;
  glink_notify_rx_abort_cb notify_rx_abort;
  glink_notify_tx_abort_cb notify_tx_abort;
  uint32_t options;
  uint64_t tx_bytes, tx_acked_bytes, rx_bytes, rx_done_bytes;
  uint32_t tx_count, tx_acked_count, rx_count, rx_done_count;
  uint32_t rx_intent_req_timeout_ms;
  uint32_t ref_count;
  uint32_t magic;
  uint32_t option_words[2];
};

struct glink_channel_intents {
  smem_list_link_type ready_link;
  glink_channel_ctx *ch;
  zelt_mutex_t cs;
  glink_os_event event;
  uint32_t waiting_size;
  smem_list_type remote_intents;
  smem_list_type remote_in_use;
  smem_list_type local_intents;
  smem_list_type local_in_use;
  glink_rx_intent_type *cur_rx;
  smem_list_type tx_queue;
};

struct glink_tx_worker {
  glink_os_event event;
  zelt_mutex_t cs;
  smem_list_type ready;
  glink_transport_if_type *if_ptr;
  zelt_thread_t thread;
};

struct glink_core_ops {
  glink_err_type (*verify_open_cfg)(glink_open_config *cfg);
  glink_err_type (*channel_init)(glink_channel_ctx *ch);
  void (*channel_free)(glink_channel_ctx *ch);
  void (*deliver)(glink_channel_ctx *ch, glink_rx_intent_type *intent);
  glink_err_type (*tx)(glink_channel_ctx *ch, glink_tx_pkt_type *pkt, int req_intent);
};

struct glink_core_xport_ctx {
  const char *name;
  const char *remote;
  const glink_core_version_type *versions;
  int32_t version_idx;
  uint8_t link_state;
  uint8_t caps;
  uint32_t max_cid;
  uint32_t next_lcid;
  smem_list_type channels;
  zelt_mutex_t ch_cs;
  uint32_t next_liid;
  zelt_mutex_t liid_cs;
  glink_tx_worker *worker;
  const glink_core_ops *ops;
};

// ---- OS services (glink_os.cpp) ------------------------------------------
void glink_os_mutex_init(zelt_mutex_t *m);
void glink_os_mutex_deinit(zelt_mutex_t *m);
void glink_os_lock(zelt_mutex_t *m);
void glink_os_unlock(zelt_mutex_t *m);
void *glink_os_malloc(size_t n);
void *glink_os_calloc(size_t n);
void glink_os_free(void *p);
void glink_os_event_init(glink_os_event *e);
void glink_os_event_deinit(glink_os_event *e);
void glink_os_event_set(glink_os_event *e);
void glink_os_event_clear(glink_os_event *e);
int glink_os_event_wait(glink_os_event *e);
int glink_os_event_wait_timeout(glink_os_event *e, uint32_t ms);
zelt_thread_t glink_os_thread_create(void (*entry)(void *), void *arg, const char *name);
void glink_os_register_isr(uint32_t irq, void (*handler)(void *), void *ctx);
void glink_os_send_interrupt(uint32_t target, uint32_t interrupt);
void glink_os_logs_create();
// Logs: one "[%s, %s, %s, %s, %x]" line; empty strings for absent names.
void glink_log_event(const char *event, const char *ch, const char *xport, const char *host,
                     uint32_t value);
void glink_log_error(const char *event, const char *ch, const char *xport, const char *host,
                     uint32_t value);
void glink_log_msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void glink_log_error_msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The log filter (glink_log_filter.cpp): whether an event line of
// "G-LINK ULOG" is written; a channel added successfully, or freed, for
// the filter's channel match.
bool glink_log_filter_pass(const char *event, const char *channel, const char *xport, const char *host);
void glink_log_filter_added(const glink_channel_ctx *ch);
void glink_log_filter_freed(const glink_channel_ctx *ch);

[[noreturn]] void glink_fatal(const char *file, uint32_t line, uint32_t p1, uint32_t p2, uint32_t p3);

// ---- core (glink_core.cpp) -------------------------------------------------
uint32_t glink_host_index(const char *host);
struct glink_host_slot {
  zelt_mutex_t cs;
  smem_list_type xports;
};
glink_host_slot *glink_host(uint32_t idx);
glink_transport_if_type *glink_best_xport(uint32_t host_idx);
// Adds a fresh record for a local or a remote open, merging it with the
// other side's entry of the same name. `opened` (local opens from
// glink_open) receives the record the channel lives in: the remote side's
// entry when there is one (ch is then freed). A migrating channel passes
// none and keeps its own record; its ref_count holds the references it
// carries over, to which the local side's is added.
glink_err_type glink_add_channel(glink_transport_if_type *t, glink_channel_ctx *ch, uint32_t prio,
                                 bool local, glink_channel_ctx **opened = nullptr);
// A zeroed channel context with its transmit and scheduling mutexes
// created; null without memory.
glink_channel_ctx *glink_channel_ctx_new();
// Destroys the context's mutexes, then frees it. The only way a context is
// freed: a mutex left created stays linked in the kernel's list of mutexes,
// and the kernel goes on writing those links into whatever reuses the memory.
void glink_channel_ctx_free(glink_channel_ctx *ch);
bool glink_channel_ref_acquire(glink_channel_ctx *ch, bool need_open);
void glink_channel_release(glink_channel_ctx *ch);
bool glink_channel_fully_open(glink_channel_ctx *ch);
glink_channel_ctx *glink_find_by_lcid(glink_core_xport_ctx *x, uint32_t lcid);
glink_channel_ctx *glink_find_by_rcid(glink_core_xport_ctx *x, uint32_t rcid);
// Before a remote open: when the name's remote side is open already, the
// far side has lost that channel (it restarted unseen, or repeats itself);
// the old remote side is closed as on a remote close, and the open goes on.
void glink_remote_reopen(glink_transport_if_type *t, uint32_t rcid, const char *name);
void glink_plain_remote_open(glink_transport_if_type *t, uint32_t rcid, const char *name, uint32_t prio);
void glink_plain_open_ack(glink_transport_if_type *t, uint32_t lcid, uint32_t prio);
void glink_close_ack_entry(glink_transport_if_type *t, uint32_t lcid);
void glink_remote_close_entry(glink_transport_if_type *t, uint32_t rcid);
void glink_copy_name(char *dst, const char *src);

// ---- data path (glink_datapath.cpp) ------------------------------------
extern const glink_core_ops glink_full_ops;
extern const glink_core_ops glink_intentless_ops;
extern const glink_core_if_type glink_core_full_if;
extern const glink_core_if_type glink_core_intentless_if;
void glink_abort_on_close(glink_channel_ctx *ch);
void glink_start_tx_worker(glink_transport_if_type *t);
// Creates the list of delivered packets that outlived their channel.
void glink_datapath_init();

// ---- migration (glink_migration.cpp) ---------------------------------------
void glink_migrating_remote_open(glink_transport_if_type *t, uint32_t rcid, const char *name,
                                 uint32_t prio);
void glink_migrating_open_ack(glink_transport_if_type *t, uint32_t lcid, uint32_t prio);
bool glink_is_placeholder(const glink_channel_ctx *ch);
