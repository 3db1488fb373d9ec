// The RPM client (rpmclient.h): resources and their keys per set, the
// message queue, the channel "rpm_requests" and start-up.
//
// Ownership and locking: one client state, created by rpm_init. Resource,
// key and message records and events are never freed (records return to
// their free lists). The client mutex guards everything; it is released
// only while a caller waits for an event, while churning polls the
// channel and waits for an answer, and between two tries of a full
// transport FIFO, so acknowledgements (which take it in G-Link's receive
// context) get in. Every completion raises the client's answer signal; a
// caller that needs an answer (or room the power processor makes as it
// reads) waits on it, at most one kernel tick per round, and then polls
// again: the wait ends as the answer arrives, not at the next tick.
#include "rpmclient.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ULogFront.h"
#include "err.h"
#include "glink.h"
#include "hw/hw.h"
#include "memheap.h"
#include "npa.h"
#include "rpm_containers.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t kFreeRecords = 50;
constexpr uint32_t kTxBufferSize = 256;
constexpr uint32_t kRxBufferSize = 64;
constexpr uint32_t kMaxActiveInFlight = 2;
constexpr uint32_t kMaxInFlight = 25;
constexpr uint32_t kNowaitMaxMessages = 8;  // rpm_force_sync_nowait: 8 requests fit the FIFO
constexpr uint32_t kLogSize = 4096;
constexpr uint32_t kSigConnected = 0x1u, kSigLinkUp = 0x2u;
constexpr uint32_t kSigAnswer = 0x1u;
// One kernel tick: the longest an answer wait lasts before the channel is
// polled again (an answer taken with interrupts off raises no signal).
constexpr uint64_t kAnswerWaitTicks = hw::ms_to_ticks(10);
const char *const kSetNames[RPM_SETS] = {"active", "sleep", "next active"};
const char *const kNackText[RPM_NACK_REASONS] = {"none", "invalid message", "malformed command",
                                                 "invalid header", "resource does not exist"};

struct Value {
  uint8_t *data;
  uint32_t len, cap;
  bool valid;
};

struct rpm_key_record {
  uint32_t key;
  Value sent_active, req_active, sent_sleep, req_sleep, req_next;
  uint8_t dirty[RPM_SETS];
};

struct rpm_resource_record {
  uint32_t id, type, key_count;
  rpm_key_record *keys;
  uint8_t dirty[RPM_SETS];
};

struct Event {
  Event *next;  // first word: the pool's link
  zelt_signal_t sig;
};

struct rpm_message_record {
  uint32_t msg_id, set, type, id;
  rpm_resource_record *res;
  Event *event;
  rpm_message_record *link;  // last word: the queues' link
};

struct ServiceNode {
  inmap_node_t node;
  uint32_t service;
  void (*handler)(const uint8_t *payload, uint32_t len, void *arg);
  void *arg;
};

struct Client {
  bool initialised;
  zelt_mutex_t m;
  zelt_signal_t startup;
  zelt_signal_t answer;  // kSigAnswer: a message completed
  uint32_t next_id;
  inq_t completed, in_flight, held, free_recs, events;
  inmap_t *services;
  kvp_t *reader;
  kvp_t *compose;
  glink_handle_type ch;
  bool connected;
  bytearray_t *batch;
  uint32_t dirty_count[RPM_SETS];
  rpm_resource_record **res;
  uint32_t res_count, res_cap;
  ULogHandle log;
};
Client g;
// The client is one boot's: its records, channel and signals were made on
// that boot's heap and kernel.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g = Client{}; });

#define RLOG(n, ...) ULogFront_RealTimePrintf(g.log, n, __VA_ARGS__)

uint32_t age(uint32_t id) { return g.next_id - id; }

Value &requested(rpm_key_record &k, uint32_t set) {
  return set == RPM_ACTIVE_SET ? k.req_active : set == RPM_SLEEP_SET ? k.req_sleep : k.req_next;
}
Value &sent(rpm_key_record &k, uint32_t set) { return set == RPM_SLEEP_SET ? k.sent_sleep : k.sent_active; }

void value_reserve(Value &v, uint32_t n) {
  if (n <= v.cap) return;
  auto *d = static_cast<uint8_t *>(zelt_realloc(v.data, n));
  if (d == nullptr) ERR_FATAL_AT("rpm_resource", 100, n, 0, 0);
  v.data = d;
  v.cap = n;
}
void value_set(Value &v, const uint8_t *bytes, uint32_t n) {
  value_reserve(v, n);
  if (n) std::memcpy(v.data, bytes, n);
  v.len = n;
  v.valid = true;
}
bool value_equal(const Value &v, const uint8_t *bytes, uint32_t n) {
  return v.valid && v.len == n && (n == 0 || std::memcmp(v.data, bytes, n) == 0);
}

void set_dirty(rpm_resource_record *r, uint32_t set, bool dirty) {
  if ((bool)r->dirty[set] == dirty) return;
  if (!dirty && g.dirty_count[set] == 0) ERR_FATAL_AT("rpm_resource", 120, set, 0, 0);
  r->dirty[set] = dirty;
  if (dirty) g.dirty_count[set]++;
  else g.dirty_count[set]--;
}

uint64_t res_key(uint32_t type, uint32_t id) { return (uint64_t)type << 32 | id; }

rpm_resource_record *find_resource(uint32_t type, uint32_t id, bool create) {
  const uint64_t k = res_key(type, id);
  rpm_resource_record **end = g.res + g.res_count;
  rpm_resource_record **at =
      std::lower_bound(g.res, end, k, [](rpm_resource_record *r, uint64_t v) { return res_key(r->type, r->id) < v; });
  if (at != end && res_key((*at)->type, (*at)->id) == k) return *at;
  if (!create) return nullptr;
  if (g.res_count == g.res_cap) {
    const uint32_t cap = g.res_cap ? g.res_cap * 2 : 16;
    const size_t pos = (size_t)(at - g.res);
    auto *n = static_cast<rpm_resource_record **>(zelt_realloc(g.res, cap * sizeof(*g.res)));
    if (n == nullptr) ERR_FATAL_AT("rpm_resource", 140, cap, 0, 0);
    g.res = n;
    g.res_cap = cap;
    at = g.res + pos;
    end = g.res + g.res_count;
  }
  auto *r = static_cast<rpm_resource_record *>(zelt_calloc(1, sizeof(rpm_resource_record)));
  if (r == nullptr) ERR_FATAL_AT("rpm_resource", 146, type, id, 0);
  r->type = type;
  r->id = id;
  std::memmove(at + 1, at, (size_t)(end - at) * sizeof(*at));
  *at = r;
  g.res_count++;
  return r;  // queued messages hold the record itself, which does not move
}

// The resource's entry of the key, found by a halving search of its keys
// (kept sorted) or inserted zero-filled at its place; each of the entry's
// five values then holds at least `size` bytes. No memory stops the system.
rpm_key_record *rpm_ShadowReserve(rpm_resource_record *r, uint32_t key, uint32_t size) {
  rpm_key_record *const end = r->keys + r->key_count;
  rpm_key_record *at =
      std::lower_bound(r->keys, end, key, [](const rpm_key_record &k, uint32_t v) { return k.key < v; });
  const uint32_t i = (uint32_t)(at - r->keys);
  if (at == end || at->key != key) {
    auto *keys = static_cast<rpm_key_record *>(zelt_realloc(r->keys, (r->key_count + 1) * sizeof(rpm_key_record)));
    if (keys == nullptr) ERR_FATAL_AT("rpm_resource", 165, key, 0, 0);
    r->keys = keys;
    std::memmove(&r->keys[i + 1], &r->keys[i], (r->key_count - i) * sizeof(rpm_key_record));
    r->keys[i] = rpm_key_record{};
    r->keys[i].key = key;
    r->key_count++;
  }
  rpm_key_record &k = r->keys[i];
  for (Value *v : {&k.sent_active, &k.req_active, &k.sent_sleep, &k.req_sleep, &k.req_next}) value_reserve(*v, size);
  return &k;
}

void update(rpm_resource_record *r, uint32_t set, kvp_t *kvps) {
  if (kvps == nullptr) {
    for (uint32_t i = 0; i < r->key_count; i++) {
      requested(r->keys[i], set).valid = false;
      sent(r->keys[i], set).valid = false;
      r->keys[i].dirty[set] = 0;
    }
    set_dirty(r, set, true);
    return;
  }
  kvp_rewind(kvps);
  bool any = false;
  uint32_t key, len;
  const uint8_t *val;
  while (kvp_get(kvps, &key, &len, &val)) {
    rpm_key_record *k = rpm_ShadowReserve(r, key, len);
    if (len) {
      value_set(requested(*k, set), val, len);
      k->dirty[set] = !value_equal(sent(*k, set), val, len);
    } else {
      requested(*k, set).valid = false;
      requested(*k, set).len = 0;
      k->dirty[set] = sent(*k, set).valid;
    }
    any = any || k->dirty[set];
  }
  set_dirty(r, set, any);
}

// Composes the key-value data of the resource's set; false when the
// message would carry nothing (neither data nor a full invalidation).
bool compose(rpm_resource_record *r, uint32_t set, bool *full_invalidate) {
  kvp_reset(g.compose);
  *full_invalidate = false;
  if (!r->dirty[set]) return false;
  for (uint32_t i = 0; i < r->key_count; i++) {
    rpm_key_record &k = r->keys[i];
    if (!k.dirty[set]) continue;
    Value &req = requested(k, set);
    if (req.valid) {
      kvp_put(g.compose, k.key, req.len, req.data);
      RLOG(2, "\trpm_dirty_key (key: 0x%08x) (length: 0x%08x)", k.key, req.len);
      value_set(sent(k, set), req.data, req.len);
    } else {
      kvp_put(g.compose, k.key, 0, nullptr);
      RLOG(1, "\trpm_invalidated_key (key: 0x%08x)", k.key);
      sent(k, set).valid = false;
    }
    k.dirty[set] = 0;
  }
  set_dirty(r, set, false);
  bool holds = false;
  for (uint32_t i = 0; i < r->key_count && !holds; i++)
    holds = sent(r->keys[i], set).valid || requested(r->keys[i], set).valid;
  if (!holds) {
    RLOG(0, "\trpm_fully_invalidate");
    *full_invalidate = true;
    kvp_reset(g.compose);
  }
  return kvp_raw_size(g.compose) > 0 || *full_invalidate;
}

void retire(rpm_message_record *m) {
  RLOG(1, "rpm_retire_msg (msg_id: 0x%0.8x)", m->msg_id);
  if (m->event) zelt_signal_set(&m->event->sig, 1);
  m->event = nullptr;
  inq_append(&g.free_recs, m);
}

void issue(rpm_message_record *m);
void churn_locked(uint32_t msg_id);

void complete(uint32_t msg_id) {
  RLOG(1, "rpm_mq_completed (msg_id: 0x%0.8x)", msg_id);
  zelt_signal_set(&g.answer, kSigAnswer);
  inq_iterator_t it;
  inq_iterator_init(&g.in_flight, &it);
  const bool oldest = inq_head(&g.in_flight) && static_cast<rpm_message_record *>(inq_head(&g.in_flight))->msg_id == msg_id;
  rpm_message_record *m = nullptr;
  for (; inq_iterator_current(&it); inq_iterator_next(&it))
    if (static_cast<rpm_message_record *>(inq_iterator_current(&it))->msg_id == msg_id) {
      m = static_cast<rpm_message_record *>(inq_iterator_remove(&it));
      break;
    }
  if (m == nullptr) ERR_FATAL_AT("rpm_mq", 260, msg_id, 0, 0);
  if (oldest) {
    retire(m);
    auto *head = static_cast<rpm_message_record *>(inq_head(&g.in_flight));
    const uint32_t head_age = head ? age(head->msg_id) : 0;
    while (auto *c = static_cast<rpm_message_record *>(inq_head(&g.completed))) {
      if (head && age(c->msg_id) <= head_age) break;
      retire(static_cast<rpm_message_record *>(inq_pop(&g.completed)));
    }
  } else {
    inq_iterator_init(&g.completed, &it);
    while (inq_iterator_current(&it) &&
           age(static_cast<rpm_message_record *>(inq_iterator_current(&it))->msg_id) > age(msg_id))
      inq_iterator_next(&it);
    inq_iterator_insert(&it, m);
  }
  while (inq_size(&g.held) && inq_size(&g.in_flight) < kMaxActiveInFlight)
    issue(static_cast<rpm_message_record *>(inq_pop(&g.held)));
}

// Waits, with the mutex released, until a message completes or a kernel
// tick has passed. The signal is cleared under the mutex before the caller
// looked, so an answer taken after that look ends the wait at once.
void await_answer_unlocked() {
  uint32_t bits = 0;
  zelt_signal_wait_timed(&g.answer, kSigAnswer, ZELT_SIGNAL_ANY, &bits, kAnswerWaitTicks);
}

// Sends one packet, trying again while the transport's FIFO is full: the
// power processor makes room as it reads, and answers what it read.
void send_packet(const uint8_t *data, uint32_t size) {
  for (;;) {
    zelt_signal_clear(&g.answer, kSigAnswer);
    const glink_err_type rc = glink_tx(g.ch, nullptr, data, size, 0);
    if (rc == GLINK_STATUS_SUCCESS) return;
    if (rc != GLINK_STATUS_OUT_OF_RESOURCES) ERR_FATAL_AT("rpmclient", 300, (uint32_t)rc, size, 0);
    zelt_pimutex_unlock(&g.m);
    await_answer_unlocked();
    zelt_pimutex_lock(&g.m);
  }
}

void issue(rpm_message_record *m) {
  inq_append(&g.in_flight, m);
  if (!g.connected) {
    RLOG(2, "rpm_message_autocomplete (rpm_is_up: %s) (override: %s)", "no", "clear");
    set_dirty(m->res, m->set, false);
    complete(m->msg_id);
    return;
  }
  RLOG(3, "rpm_sending_message (resource: 0x%08x) (id: 0x%08x) (msg_id: 0x%0.8x)", m->type, m->id, m->msg_id);
  bool full = false;
  if (!compose(m->res, m->set, &full)) {
    RLOG(1, "\trpm_redundant_message (msg_id: 0x%08x)", m->msg_id);
    complete(m->msg_id);
    return;
  }
  const uint32_t data_len = kvp_raw_size(g.compose);
  uint8_t hdr[RPM_REQ_HDR_SIZE];
  rpm_req_header_put(hdr, m->msg_id, m->set, m->type, m->id, data_len);
  if (m->set == RPM_NEXT_ACTIVE_SET) {
    bytearray_put(g.batch, hdr, sizeof hdr);
    bytearray_put(g.batch, kvp_raw_bytes(g.compose), data_len);
    return;
  }
  if (RPM_REQ_HDR_SIZE + data_len > kTxBufferSize) ERR_FATAL_AT("rpmclient", 340, data_len, 0, 0);
  uint8_t tx[kTxBufferSize];
  std::memcpy(tx, hdr, sizeof hdr);
  if (data_len) std::memcpy(tx + sizeof hdr, kvp_raw_bytes(g.compose), data_len);
  RLOG(3, "MDA_raw_buffer_size: 0x%08x) (data_len: 0x%08x) (header_size: 0x%08x)", RPM_REQ_HDR_SIZE + data_len,
       data_len, RPM_REQ_HDR_SIZE);
  while (inq_size(&g.in_flight) >= kMaxInFlight)
    churn_locked(static_cast<rpm_message_record *>(inq_head(&g.in_flight))->msg_id);
  send_packet(tx, RPM_REQ_HDR_SIZE + data_len);
}

uint32_t send_message(uint32_t set, rpm_resource_record *r) {
  auto *m = static_cast<rpm_message_record *>(inq_pop(&g.free_recs));
  if (m == nullptr) m = static_cast<rpm_message_record *>(zelt_calloc(1, sizeof(rpm_message_record)));
  if (m == nullptr) ERR_FATAL_AT("rpm_mq", 360, 0, 0, 0);
  m->msg_id = g.next_id++;
  if (g.next_id == 0) g.next_id = 1;
  m->set = set;
  m->type = r->type;
  m->id = r->id;
  m->res = r;
  m->event = nullptr;
  if (set == RPM_ACTIVE_SET && inq_size(&g.in_flight) >= kMaxActiveInFlight) {
    RLOG(3, "rpm_holding_message (resource: 0x%08x) (id: 0x%08x) (msg_id: 0x%0.8x)", m->type, m->id, m->msg_id);
    inq_append(&g.held, m);
  } else {
    issue(m);
  }
  return m->msg_id;
}

rpm_message_record *find_queued(uint32_t msg_id) {
  for (inq_t *q : {&g.completed, &g.in_flight, &g.held})
    for (auto *m = static_cast<rpm_message_record *>(inq_head(q)); m; m = m->link)
      if (m->msg_id == msg_id) return m;
  return nullptr;
}

void churn_locked(uint32_t msg_id) {
  RLOG(1, "rpm_churn_queue (msg_id: 0x%08x)", msg_id);
  bool logged = false;
  while (find_queued(msg_id)) {
    if (!logged) RLOG(1, "\tchurning (msg_id: 0x%08x)", msg_id);
    logged = true;
    // The signal is cleared before the poll, so an answer that lands after
    // the look below still ends the wait at once. One unlock and one lock
    // per round: the sleep path churns with interrupts masked, where a
    // taken mutex is fatal, so it takes the mutex no more often than it must.
    zelt_signal_clear(&g.answer, kSigAnswer);
    zelt_pimutex_unlock(&g.m);
    if (glink_rx_poll(g.ch) != GLINK_STATUS_SUCCESS) ERR_FATAL_AT("rpmclient", 400, msg_id, 0, 0);
    if (find_queued(msg_id) != nullptr) await_answer_unlocked();  // the RPM needs the CPU to answer
    zelt_pimutex_lock(&g.m);
  }
  RLOG(1, "rpm_churning_complete (msg_id: 0x%08x)", msg_id);
}

// ---- receiving ------------------------------------------------------------

void req_service(const uint8_t *payload, uint32_t len, void *) {
  kvp_attach(g.reader, payload, len);
  const char *err = nullptr;
  const uint8_t *msg_id = nullptr;
  uint32_t key, n;
  const uint8_t *val;
  while (kvp_get(g.reader, &key, &n, &val)) {
    if (key == RPM_KEY_ERR && n) err = reinterpret_cast<const char *>(val);
    else if (key == RPM_KEY_MSG_ID && n >= 4) msg_id = val;
  }
  if (msg_id == nullptr) {
    RLOG(0, "rpm_wire_error (error: \"invalid packet\")");
    return;
  }
  const uint32_t id = smem_le32(msg_id);
  if (err) {
    char text[64] = {};
    std::memcpy(text, err, std::min<size_t>(sizeof text - 1, strnlen(err, payload + len - val)));
    // The text lives in the packet: stored as characters, not by address.
    char line[128];
    std::snprintf(line, sizeof line, "rpm_wire_error (msg_id: 0x%08x) (error: \"%s\")", (unsigned)id, text);
    ULogFront_RealTimeText(g.log, line);
  }
  complete(id);
}

void dispatch(const uint8_t *msg, uint32_t size) {
  const uint32_t w0 = smem_le32(msg);
  const uint32_t version = w0 >> 24;
  if (version == 0) {
    RLOG(0, "rpm_msg_v0");
    kvp_t outer{};
    bytearray_t arr{};
    outer.data = &arr;
    kvp_attach(&outer, msg, size);
    uint32_t service, n;
    const uint8_t *payload;
    if (!kvp_get(&outer, &service, &n, &payload)) {
      RLOG(0, "rpm_wire_error (error: \"invalid packet\")");
      return;
    }
    auto *s = static_cast<ServiceNode *>(inmap_find(g.services, service));
    if (s == nullptr) ERR_FATAL_AT("rpm_wire", 460, service, 0, 0);
    s->handler(payload, n, s->arg);
    return;
  }
  if (version != 1) {
    RLOG(1, "rpm_msg_ver_unknown 0x%08x)", w0);
    ERR_FATAL_AT("rpm_wire", 466, w0, 0, 0);
  }
  RLOG(0, "rpm_msg_v1");
  if (size < 8) ERR_FATAL_AT("rpm_wire", 469, size, 0, 0);
  const uint32_t type = (w0 >> 16) & 0xFFu, id = smem_le32(msg + 4);
  if (type == RPM_ACK_TYPE_ACK) {
    if (id == 0) RLOG(0, "rpm_wire_error (error: \"invalid packet\")");
    else complete(id);
    return;
  }
  if (type == RPM_ACK_TYPE_NACK) {
    const uint32_t reason = size > 8 ? msg[8] : 0;
    if (reason >= RPM_NACK_REASONS) ERR_FATAL_AT("rpm_wire", 478, id, reason, 0);
    RLOG(2, "rpm_wire_error (msg_id: 0x%08x) (error: %s)", id, kNackText[reason]);
    complete(id);
    return;
  }
  ERR_FATAL_AT("rpm_wire", 483, w0, id, 0);
}

void notify_rxv(glink_handle_type h, const void *, const void *, void *iovec, size_t size, size_t,
                glink_buffer_provider_fn vprovider, glink_buffer_provider_fn) {
  if (h != g.ch || size == 0) return;
  zelt_pimutex_guard l(g.m);
  uint8_t buf[kRxBufferSize];
  if (size > sizeof buf) ERR_FATAL_AT("rpmclient", 490, (uint32_t)size, 0, 0);
  size_t got = 0;
  while (got < size) {
    size_t piece = 0;
    const void *p = vprovider(iovec, got, &piece);
    if (p == nullptr || piece == 0) break;
    if (piece % 4 || got + piece > sizeof buf) ERR_FATAL_AT("rpmclient", 496, (uint32_t)piece, (uint32_t)got, 0);
    std::memcpy(buf + got, p, piece);
    got += piece;
  }
  if (got != size) ERR_FATAL_AT("rpmclient", 500, (uint32_t)got, (uint32_t)size, 0);
  dispatch(buf, (uint32_t)size);
}

void notify_tx_done(glink_handle_type, const void *, const void *, const void *, size_t) {}

void notify_state(glink_handle_type, const void *, glink_channel_event_type e) {
  if (e != GLINK_CONNECTED) return;
  g.connected = true;
  zelt_signal_set(&g.startup, kSigConnected);
}

void link_state(glink_link_info *info, void *) {
  if (info->link_state == GLINK_LINK_STATE_UP) zelt_signal_set(&g.startup, kSigLinkUp);
}

bool wait_startup(uint32_t bit, uint64_t deadline) {
  const uint64_t now = hw_clock_now();
  if (now >= deadline) return (zelt_signal_get(&g.startup) & bit) != 0;
  uint32_t got = 0;
  return zelt_signal_wait_timed(&g.startup, bit, ZELT_SIGNAL_ANY, &got, deadline - now) == ZELT_EOK;
}

}  // namespace

extern "C" {

void rpm_init(void) {
  if (g.initialised) return;
  g.initialised = true;
  if (ULogFront_RealTimeInit(&g.log, "RPMMasterLog", kLogSize, ULOG_MEM_HEAP, ULOG_LOCK_OS) != ULOG_OK)
    ERR_FATAL_AT("rpmclient", 530, 0, 0, 0);
  zelt_pimutex_init(&g.m);
  zelt_signal_init(&g.startup);
  zelt_signal_init(&g.answer);
  g.next_id = 1;
  constexpr uint32_t kLink = offsetof(rpm_message_record, link);
  inq_init(&g.completed, kLink);
  inq_init(&g.in_flight, kLink);
  inq_init(&g.held, kLink);
  inq_init(&g.free_recs, kLink);
  inq_init(&g.events, 0);
  for (uint32_t i = 0; i < kFreeRecords; i++) {
    auto *m = static_cast<rpm_message_record *>(zelt_calloc(1, sizeof(rpm_message_record)));
    if (m == nullptr) ERR_FATAL_AT("rpm_mq", 545, i, 0, 0);
    inq_append(&g.free_recs, m);
  }
  g.services = inmap_create(0, offsetof(ServiceNode, service));
  auto *req = static_cast<ServiceNode *>(zelt_calloc(1, sizeof(ServiceNode)));
  if (req == nullptr) ERR_FATAL_AT("rpmclient", 550, 0, 0, 0);
  req->service = RPM_SERVICE_REQ;
  req->handler = req_service;
  inmap_insert(g.services, req);
  g.reader = kvp_create(0);
  g.compose = kvp_create(128);
  g.batch = bytearray_create(0);
  g.connected = false;

  glink_link_id id{GLINK_LINK_ID_VER, nullptr, RPM_EDGE, link_state, nullptr};
  if (glink_register_link_state_cb(&id, nullptr) != GLINK_STATUS_SUCCESS) ERR_FATAL_AT("rpmclient", 560, 0, 0, 0);
  // The wait for the RPM is bounded: a silent RPM stops the system naming
  // it, rather than holding start-up for ever.
  const uint64_t deadline = hw_clock_now() + hw::ms_to_ticks(RPM_STARTUP_WAIT_MS);
  if (wait_startup(kSigLinkUp, deadline)) {
    glink_open_config cfg{};
    cfg.remote_ss = RPM_EDGE;
    cfg.name = RPM_CHANNEL;
    cfg.notify_rxv = notify_rxv;
    cfg.notify_tx_done = notify_tx_done;
    cfg.notify_state = notify_state;
    if (glink_open(&cfg, &g.ch) != GLINK_STATUS_SUCCESS) ERR_FATAL_AT("rpmclient", 571, 0, 0, 0);
  }
  if (!wait_startup(kSigConnected, deadline) || g.ch == nullptr) {
    static const err_const_type rec = {575, "The RPM did not open rpm_requests within %d ms (link %d, channel %d)",
                                       "rpmclient"};
    err_fatal(&rec, RPM_STARTUP_WAIT_MS, (zelt_signal_get(&g.startup) & kSigLinkUp) != 0, g.ch != nullptr);
  }
  RLOG(0, "rpm_glink_up");
  npa_define_marker("/init/rpm");
}

uint32_t rpm_post_request(rpm_set_type set, uint32_t resource, uint32_t id, kvp_t *kvps) {
  if (set >= RPM_SETS) return 0;
  zelt_pimutex_guard l(g.m);
  RLOG(3, "rpm_post_request (resource: 0x%08x) (id: 0x%08x) (set: \"%s\")", resource, id, kSetNames[set]);
  rpm_resource_record *r = find_resource(resource, id, true);
  update(r, set, kvps);
  if (set != RPM_ACTIVE_SET || !r->dirty[set]) return 0;
  const uint32_t msg_id = send_message(set, r);
  RLOG(3, "\trpm_posted (resource: 0x%08x) (id: 0x%08x) (msg_id: 0x%08x)", resource, id, msg_id);
  return msg_id;
}

int rpm_barrier(uint32_t msg_id) {
  if (msg_id == 0) return 0;
  zelt_pimutex_guard l(g.m);
  RLOG(1, "rpm_barrier (msg_id: 0x%08x)", msg_id);
  rpm_message_record *head = nullptr;
  for (inq_t *q : {&g.completed, &g.in_flight, &g.held})
    if ((head = static_cast<rpm_message_record *>(inq_head(q)))) break;
  rpm_message_record *m = head && age(msg_id) <= age(head->msg_id) ? find_queued(msg_id) : nullptr;
  int rc = 0;
  if (m == nullptr) {
    RLOG(1, "rpm_msg_wait_complete (msg_id: 0x%0.8x) (event: 0x0)", msg_id);
  } else {
    if (m->event == nullptr) {
      auto *e = static_cast<Event *>(inq_pop(&g.events));
      if (e == nullptr) {
        e = static_cast<Event *>(zelt_calloc(1, sizeof(Event)));
        if (e == nullptr) ERR_FATAL_AT("rpmclient", 610, 0, 0, 0);
        zelt_signal_init(&e->sig);
      }
      zelt_signal_clear(&e->sig, 1);
      m->event = e;
    }
    Event *e = m->event;
    RLOG(2, "rpm_msg_wait (msg_id: 0x%0.8x) (event: 0x%08x)", msg_id, (uint32_t)(uintptr_t)e);
    zelt_pimutex_unlock(&g.m);
    uint32_t bits = 0;
    const bool done = zelt_signal_wait_timed(&e->sig, 1, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR, &bits,
                                             hw::ms_to_ticks(RPM_BARRIER_TIMEOUT_MS)) == ZELT_EOK && (bits & 1u);
    zelt_pimutex_lock(&g.m);
    if (done) {
      RLOG(2, "rpm_msg_wait_complete (msg_id: 0x%0.8x) (event: 0x%08x)", msg_id, (uint32_t)(uintptr_t)e);
    } else {
      // The power processor never answered: the message keeps its place in
      // the queue but no longer names the event, so a late answer signals
      // nothing that is handed out again.
      RLOG(1, "rpm_barrier timed out (msg_id: 0x%08x)", msg_id);
      if (rpm_message_record *still = find_queued(msg_id); still && still->event == e) still->event = nullptr;
      zelt_signal_clear(&e->sig, 1);
      rc = -1;
    }
    inq_append(&g.events, e);
  }
  RLOG(1, "\trpm_barrier_return (msg_id: 0x%08x)", msg_id);
  return rc;
}

void rpm_churn_queue(uint32_t msg_id) {
  zelt_pimutex_guard l(g.m);
  churn_locked(msg_id);
}

namespace {
uint32_t force_sync_locked(rpm_set_type set, uint32_t max = UINT32_MAX);
}

uint32_t rpm_force_sync(rpm_set_type set) {
  if (set >= RPM_SETS) return 0;
  zelt_pimutex_guard l(g.m);
  return force_sync_locked(set);
}

int rpm_no_msg_in_flight(void) {
  if (rtos_mutex_get(&g.m.m, RTOS_NO_WAIT) != RTOS_SUCCESS) return 0;
  const int none = inq_size(&g.in_flight) == 0 && inq_size(&g.held) == 0;
  zelt_pimutex_unlock(&g.m);
  return none;
}

// The client's lock taken only when free at once, and no answer awaited,
// so that neither the flush nor a wait for room can block.
int rpm_force_sync_nowait(rpm_set_type set, uint32_t *msg_id) {
  if (set >= RPM_SETS || msg_id == nullptr) return -1;
  *msg_id = 0;
  if (rtos_mutex_get(&g.m.m, RTOS_NO_WAIT) != RTOS_SUCCESS) return -1;
  int rc = -1;
  // A flush of more messages than the transport's FIFO surely holds could
  // have to wait for room, or for answers once kMaxInFlight are out: a
  // larger sleep set goes out a few requests per call (-1 until the last),
  // a larger next-active batch is refused.
  if (inq_size(&g.in_flight) == 0 && inq_size(&g.held) == 0) {
    if (g.dirty_count[set] <= kNowaitMaxMessages) {
      *msg_id = force_sync_locked(set);
      rc = 0;
    } else if (set != RPM_NEXT_ACTIVE_SET) {
      force_sync_locked(set, kNowaitMaxMessages);
    }
  }
  zelt_pimutex_unlock(&g.m);
  return rc;
}

namespace {
// Flushes the set's dirty resources, at most max of them (the rest stay
// dirty for a later flush).
uint32_t force_sync_locked(rpm_set_type set, uint32_t max) {
  RLOG(4, "rpm_force_sync (set: %d) (dirty: %d,%d,%d)", (int)set, (int)g.dirty_count[0], (int)g.dirty_count[1],
       (int)g.dirty_count[2]);
  if (set == RPM_NEXT_ACTIVE_SET && g.dirty_count[set])
    while (auto *m = static_cast<rpm_message_record *>(inq_head(&g.in_flight))) churn_locked(m->msg_id);
  uint32_t last = 0, sent_count = 0;
  bytearray_clear(g.batch);
  uint32_t flushed = 0;
  for (uint32_t i = 0; i < g.res_count && flushed < max; i++) {
    rpm_resource_record *r = g.res[i];
    if (!r->dirty[set]) continue;
    flushed++;
    RLOG(2, "\trpm_flushing (resource: 0x%08x) (id: 0x%08x)", r->type, r->id);
    const uint32_t id = send_message(set, r);
    if (id) {
      last = id;
      sent_count++;
    }
  }
  if (max == UINT32_MAX && g.dirty_count[set] != 0) ERR_FATAL_AT("rpmclient", 660, set, g.dirty_count[set], 0);
  if (set == RPM_NEXT_ACTIVE_SET && sent_count && bytearray_size(g.batch) && g.connected)
    send_packet(g.batch->data, bytearray_size(g.batch));
  bytearray_clear(g.batch);
  RLOG(2, "rpm_flushed (set: %d) (msg_id: 0x%08x)", (int)set, last);
  return last;
}
}  // namespace

uint32_t rpm_get_request_size(rpm_set_type set, uint32_t resource, uint32_t id) {
  if (set >= RPM_SETS) return 0;
  zelt_pimutex_guard l(g.m);
  rpm_resource_record *r = find_resource(resource, id, false);
  if (r == nullptr || !r->dirty[set]) return 0;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < r->key_count; i++) sum += requested(r->keys[i], set).len + 8;
  return sum ? sum + 28 : 0;
}

void rpm_preallocate_resource_kvp(uint32_t resource, uint32_t id, uint32_t key, uint32_t length) {
  zelt_pimutex_guard l(g.m);
  rpm_resource_record *r = find_resource(resource, id, true);
  (void)rpm_ShadowReserve(r, key, length);
}

int rpm_is_mq_empty(void) {
  zelt_pimutex_guard l(g.m);
  return inq_size(&g.in_flight) == 0;
}

int rpm_is_up(void) { return g.connected; }

void rpm_msg_to_misc_resource_to_abort(void) {
  RLOG(0, "rpm_msg_to_misc_resource_to_abort");
  kvp_t *k = kvp_create(16);
  const uint32_t v = RPM_ABORT_CONSTANT;
  kvp_put(k, RPM_KEY_ABORT, 4, &v);
  rpm_post_request(RPM_ACTIVE_SET, RPM_RESOURCE_MISC, 0, k);
  kvp_destroy(k);
}

}  // extern "C"
