// The state both AT families keep beside their module-API clients, built
// once for either (Family): the instance table of two records, the
// thirty-slot received-message store under its own semaphore, the joining
// of message pieces in a record, the announcement of a stored message and
// of a connection that ended by itself; and the family's named entry
// points over it (ATMQ_STORE_API). What differs between the families is
// data: their names, their record and slot types, their client's init.
#pragma once

#include <cstdio>
#include <cstring>

#include "mqtt_trace.h"
#include "ymra_atp.h"
#include "ymra_os.h"
#include "zelt.h"

namespace atmq {

// Entries for the instances 1 to N, each empty or a record; the mutex is a
// leaf, held for table operations only.
template <typename Rec, int N>
class InstanceTable {
 public:
  // The entry (possibly empty) and 1; 0 for an instance out of range.
  int32_t get(uint8_t instance, Rec **out) {
    if (instance < 1 || instance > N || !out) return 0;
    zelt_pimutex_guard g(lock_.get());
    *out = items_[instance - 1];
    return 1;
  }
  int32_t available(uint8_t instance) {
    if (instance < 1 || instance > N) return 0;
    zelt_pimutex_guard g(lock_.get());
    return items_[instance - 1] ? 0 : 1;
  }
  int32_t enabled() {
    zelt_pimutex_guard g(lock_.get());
    int32_t n = 0;
    for (Rec *r : items_) n += r != nullptr;
    return n;
  }
  // A new boot: the records were the last boot's (its heap).
  void forget_for_boot() {
    for (Rec *&r : items_) r = nullptr;
  }
  // Writes the entry (null empties it): 1; 0 for an instance out of range.
  int32_t set(uint8_t instance, Rec *r) {
    if (instance < 1 || instance > N) return 0;
    zelt_pimutex_guard g(lock_.get());
    items_[instance - 1] = r;
    return 1;
  }
  // The instance of the first record that `match` accepts, 0 when none.
  template <typename Match>
  int32_t find(Match match) {
    zelt_pimutex_guard g(lock_.get());
    for (int32_t i = 0; i < N; i++)
      if (items_[i] && match(*items_[i])) return i + 1;
    return 0;
  }

 private:
  zelt_lazy_pimutex lock_;
  Rec *items_[N] = {};
};

// A zero-filled record whose client `init(&rec->client, rec)` makes,
// stored for the instance (1 to count) with `set`: 1, or 0 with nothing
// left behind.
template <typename Rec, typename Init, typename Deinit, typename Set>
int32_t client_init(uint8_t instance, int32_t count, Init init, Deinit deinit, Set set) {
  if (instance < 1 || instance > count) return 0;
  auto *r = static_cast<Rec *>(ymra_os_calloc(sizeof(Rec)));
  if (!r) return 0;
  if (init(&r->client, r) != 0 || set(instance, r) != 1) {
    if (r->client) deinit(r->client);
    ymra_os_free(r);
    return 0;
  }
  return 1;
}

// The client of the record that `get` finds destroyed first (0 when the
// module API refuses), the entry emptied with `clear`, then the instance's
// stored messages, the host copy and the record: 1; -1 when there is no
// record.
template <typename Rec, typename Get, typename Deinit, typename Clear, typename FreeMessages>
int32_t client_deinit(uint8_t instance, Get get, Deinit deinit, Clear clear, FreeMessages free_messages) {
  Rec *r = nullptr;
  if (get(instance, &r) != 1 || !r) return -1;
  if (deinit(r->client) != 0) return 0;
  clear(instance);
  free_messages(instance);
  if (r->host) ymra_os_free(r->host);
  if (r->reasm) ymra_os_free(r->reasm);
  ymra_os_free(r);
  return 1;
}

// Slots shared by a family's instances; a message id is its slot's
// position + 1, the lowest free slot first. Slot: free, instance, id,
// topic, payload, payload_len (and what else the family keeps, zero when
// free).
template <typename Slot, int N>
class MsgStore {
 public:
  // source: the trace source name of the family's store.
  MsgStore(const char *sem_name, const char *source, const char *get_fail, const char *put_fail)
      : name_(sem_name), source_(source), get_fail_(get_fail), put_fail_(put_fail) {}

  int32_t init() {
    if (!sem_) {
      YMRA_OS_SEM_ATTR_HANDLE a = nullptr;
      if (ymra_os_sem_setAttrItem(&a, 4, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_SEM_ATTR_TYPE,
                                  YMRA_OS_SEM_ATTR_INITIAL, YMRA_OS_V(0), YMRA_OS_V(name_),
                                  YMRA_OS_V(YMRA_OS_SEM_COUNTING), YMRA_OS_V(1)) != 0 ||
          ymra_os_sem_init(&sem_, &a) != 0) {
        sem_ = nullptr;
        return 0;
      }
    }
    if (!take()) return 0;
    for (Slot &m : slots_) reset(m);
    give();
    return 1;
  }
  // A new boot: the semaphore and the messages' texts were the last boot's
  // (its kernel and heap), so they are dropped, not freed.
  void forget_for_boot() {
    sem_ = nullptr;
    for (Slot &m : slots_) m = Slot{};
  }

  int32_t free_id() {
    if (!take()) return -1;
    int32_t id = -1;
    for (int32_t i = 0; i < N && id < 0; i++)
      if (slots_[i].free) id = i + 1;
    return give() ? id : -1;
  }
  // Copies of topic and payload into the slot of id; `extra` fills the
  // family's own fields. 1 on success.
  template <typename Extra>
  int32_t put(int32_t id, int32_t instance, const char *topic, uint16_t topic_len, const uint8_t *payload,
              uint32_t payload_len, Extra extra) {
    if (id < 1 || id > N || instance < 1 || !topic || !payload || topic_len == 0 || payload_len == 0) return 0;
    if (!take()) return 0;
    Slot &m = slots_[id - 1];
    m.free = 0;
    m.instance = static_cast<int8_t>(instance);
    m.id = static_cast<uint8_t>(id);
    extra(m);
    m.topic = static_cast<char *>(ymra_os_malloc(topic_len + 1u));
    m.payload = static_cast<uint8_t *>(ymra_os_malloc(payload_len + 1u));
    int32_t rc = 1;
    if (!m.topic || !m.payload) {
      reset(m);
      rc = 0;
    } else {
      std::memcpy(m.topic, topic, topic_len);
      m.topic[topic_len] = '\0';
      std::memcpy(m.payload, payload, payload_len);
      m.payload[payload_len] = 0;
      m.payload_len = payload_len;
    }
    return give() ? rc : 0;
  }
  Slot *get(int32_t id) {
    if (id < 1 || id > N || !take()) return nullptr;
    Slot *m = slots_[id - 1].free ? nullptr : &slots_[id - 1];
    return give() ? m : nullptr;
  }
  int32_t free_msg(Slot *slot) {
    if (!slot || !take()) return 0;
    reset(*slot);
    return give() ? 1 : 0;
  }
  int32_t unread(int32_t instance) {
    if (!take()) return -1;
    int32_t n = 0;
    for (const Slot &m : slots_) n += !m.free && m.instance == instance;
    return give() ? n : -1;
  }
  void free_instance(int32_t instance) {
    for (Slot &m : slots_) {
      if (!take()) return;
      if (!m.free && m.instance == instance) reset(m);
      give();
    }
  }

 private:
  bool take() {
    if (!sem_ || ymra_os_sem_get(sem_, YMRA_OS_WAIT_FOREVER) != 0) {
      MQTT_TRACE_AS(source_, TC_SOCKET, YMRA_TRACE_LEVEL_ERROR, "%s", get_fail_);
      return false;
    }
    return true;
  }
  bool give() {
    if (ymra_os_sem_put(sem_) != 0) {
      MQTT_TRACE_AS(source_, TC_SOCKET, YMRA_TRACE_LEVEL_ERROR, "%s", put_fail_);
      return false;
    }
    return true;
  }
  static void reset(Slot &m) {
    if (m.topic) ymra_os_free(m.topic);
    if (m.payload) ymra_os_free(m.payload);
    m = Slot{};
    m.free = 1;
    m.instance = -1;
    m.id = 0xFF;
  }

  const char *name_, *source_, *get_fail_, *put_fail_;
  YMRA_OS_SEM_HANDLE sem_ = nullptr;
  Slot slots_[N] = {};
};

// A copy of `host` as the record's host name (the record owns it): false
// when out of memory, the old name kept.
template <typename Rec>
bool set_host(Rec *r, const char *host) {
  const size_t len = std::strlen(host);
  auto *copy = static_cast<char *>(ymra_os_malloc(static_cast<uint32_t>(len + 1)));
  if (!copy) return false;
  std::memcpy(copy, host, len + 1);
  if (r->host) ymra_os_free(r->host);
  r->host = copy;
  return true;
}

// One piece of a received message, after the 10 ms pause that paces
// delivery: a whole message goes to `whole(payload, length)` at once;
// pieces are joined in the record's reassembly fields (reasm, reasm_len)
// until the last one. Collected pieces are dropped when the buffer cannot
// grow.
template <typename Rec, typename Whole>
void join_piece(Rec *r, const uint8_t *payload, uint32_t len, uint32_t more, Whole whole) {
  constexpr uint32_t kPieceGapMs = 10;
  ymra_os_taskSleep(ymra_os_ms2ticks(kPieceGapMs));
  if (!payload) return;
  if (!r || (r->reasm_len == 0 && more != 1)) return whole(payload, len);
  auto *grown = static_cast<uint8_t *>(ymra_os_malloc(r->reasm_len + len + 1));
  if (!grown) {
    if (r->reasm) ymra_os_free(r->reasm);
    r->reasm = nullptr;
    r->reasm_len = 0;
    return;
  }
  if (r->reasm) {
    std::memcpy(grown, r->reasm, r->reasm_len);
    ymra_os_free(r->reasm);
  }
  std::memcpy(grown + r->reasm_len, payload, len);
  r->reasm = grown;
  r->reasm_len += len;
  r->reasm[r->reasm_len] = 0;
  if (more == 1) return;
  whole(r->reasm, r->reasm_len);
  ymra_os_free(r->reasm);
  r->reasm = nullptr;
  r->reasm_len = 0;
}

// "<prefix>: <instance>,DISCONNECT" to every AT instance (-1 for a record
// no instance holds); source: the trace source name of the family's store.
inline void disconnect_line(ymra_atp_handle_t h, const char *source, const char *prefix, int32_t instance) {
  constexpr uint32_t kLineBytes = 256;
  auto *line = static_cast<char *>(ymra_os_malloc(kLineBytes));
  if (!line) {
    MQTT_TRACE_AS(source, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "Malloc failed");
    return;
  }
  std::snprintf(line, kLineBytes, "%s: %d,DISCONNECT", prefix, instance ? (int)instance : -1);
  ymra_atp_unsolicited_broadcast(h, line, 0);
  ymra_os_free(line);
}

// What a family says in its traces and lines.
struct Names {
  const char *store_source;    // trace source of the store and the callbacks
  const char *command_source;  // trace source of the commands' refusals
  const char *dispatch_source; // trace source of the dispatch by form
  const char *conn;            // prefix of "<conn>: <n>,DISCONNECT"
  // Traces of a record lookup that found no entry, or an empty one; null
  // where the family traces neither.
  const char *get_failed, *no_record;
};

// One family's instance table, message store and the AT engine its lines
// go out on (set by the feature init).
template <typename Rec, typename Msg, int Instances, int Slots>
struct Family {
  using Record = Rec;
  using Message = Msg;
  static constexpr int kInstances = Instances;

  Family(const Names &n, const char *sem_name, const char *get_fail, const char *put_fail)
      : names(n), store(sem_name, n.store_source, get_fail, put_fail) {}

  const Names &names;
  InstanceTable<Rec, Instances> table;
  MsgStore<Msg, Slots> store;
  ymra_atp_handle_t atp = nullptr;

  void forget_for_boot() {
    table.forget_for_boot();
    store.forget_for_boot();
    atp = nullptr;
  }

  // The record of an enabled instance with its client, or null (traced).
  Rec *record(uint8_t instance) {
    Rec *r = nullptr;
    const char *why = nullptr;
    if (table.get(instance, &r) != 1)
      why = names.get_failed;
    else if (!r)
      why = names.no_record;
    else if (!r->client)
      why = "Handle error";
    else
      return r;
    if (why) MQTT_TRACE_AS(names.command_source, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "%s", why);
    return nullptr;
  }

  // A whole message of `client` stored with `put(id, instance)` (1 when
  // stored) and announced with the line `print(line, size, instance, id)`
  // writes; "#MQRING: 0" when the store is full. A client no instance
  // holds is ignored.
  template <typename Put, typename Print>
  void announce(const void *client, uint16_t topic_len, Put put, Print print) {
    const int32_t instance = table.find([&](const Rec &r) { return client && r.client == client; });
    if (instance == 0) return;
    const int32_t id = store.free_id();
    if (id < 0) {
      ymra_atp_unsolicited_broadcast(atp, "#MQRING: 0", 0);
      return;
    }
    const uint32_t size = topic_len + 100u;
    auto *line = static_cast<char *>(ymra_os_malloc(size));
    if (!line) return;
    if (put(id, instance) == 1) {
      print(line, size, instance, id);
      ymra_atp_unsolicited_broadcast(atp, line, 0);
    }
    ymra_os_free(line);
  }

  // "<conn>: <instance>,DISCONNECT" for the instance of the record.
  void disconnected(const Rec *rec) {
    disconnect_line(atp, names.store_source, names.conn, table.find([&](const Rec &r) { return &r == rec; }));
  }
};

}  // namespace atmq

// The family's named entry points over its Family object F, for its
// prefix P (mqtt_at, mqttsn_at), declared under their full names by the
// family's header (atmqtt.h, atmqttsn.h):
//
// Instance table (two entries, instances 1 and 2): the entry operations
// answer 1, or 0 for another instance.
//  P_getClientHandle(n, &rec)  the entry, possibly empty
//  P_setClientHandle(n, rec), P_clearClientHandle(n)
//  P_clientIsAvailable(n)      1 while the entry is empty
//  P_getInstanceCount()        2; P_getEnabledCount() the records held
//  P_clientInit(n)             a record and its client into the empty
//                              entry: 1, or 0 with nothing left behind
//  P_clientDeinit(n)           the client destroyed (0 when the module API
//                              refuses), then the entry, the instance's
//                              messages and the record: 1; -1 no record
// Received-message store (thirty slots; an id is a slot's position + 1,
// the lowest free one first):
//  P_MsgQInit()                the semaphore made once, every slot freed:
//                              1, or 0 without a semaphore
//  P_MsgQGetFreeId()           the lowest free id, -1 when full
//  P_MsgQGetItem(id)           the stored message, or null
//  P_MsgQFreeMsg(slot)         1 when freed
//  P_MsgQGetUnreadCount(n)     the instance's messages, -1 on a failure
//  P_MsgQFreeInstance(n)       every message of the instance freed
//
// INIT(&client, CALLBACK, record) makes a record's client (0 on success),
// DEINIT destroys one. Expanded inside the family's extern "C" block.
#define ATMQ_STORE_API(P, F, INIT, CALLBACK, DEINIT)                                                                         \
  using P##_rec_t = decltype(F)::Record;                                                                          \
  using P##_msg_t = decltype(F)::Message;                                                                         \
  int32_t P##_getClientHandle(uint8_t instance, P##_rec_t **out) { return F.table.get(instance, out); }           \
  int32_t P##_setClientHandle(uint8_t instance, P##_rec_t *rec) { return F.table.set(instance, rec); }            \
  int32_t P##_clearClientHandle(uint8_t instance) { return F.table.set(instance, nullptr); }                      \
  int32_t P##_getInstanceCount(void) { return decltype(F)::kInstances; }                                          \
  int32_t P##_clientIsAvailable(uint8_t instance) { return F.table.available(instance); }                         \
  int32_t P##_getEnabledCount(void) { return F.table.enabled(); }                                                 \
  int32_t P##_clientInit(uint8_t instance) {                                                                      \
    return atmq::client_init<P##_rec_t>(                                                                          \
        instance, P##_getInstanceCount(), [](auto *out, P##_rec_t *r) { return INIT(out, CALLBACK, r); }, DEINIT, \
        P##_setClientHandle);                                                                                     \
  }                                                                                                               \
  int32_t P##_clientDeinit(uint8_t instance) {                                                                    \
    return atmq::client_deinit<P##_rec_t>(instance, P##_getClientHandle, DEINIT, P##_clearClientHandle,           \
                                          P##_MsgQFreeInstance);                                                  \
  }                                                                                                               \
  int32_t P##_MsgQInit(void) { return F.store.init(); }                                                           \
  int32_t P##_MsgQGetFreeId(void) { return F.store.free_id(); }                                                   \
  P##_msg_t *P##_MsgQGetItem(int32_t id) { return F.store.get(id); }                                              \
  int32_t P##_MsgQFreeMsg(P##_msg_t *slot) { return F.store.free_msg(slot); }                                     \
  int32_t P##_MsgQGetUnreadCount(int32_t instance) { return F.store.unread(instance); }                           \
  void P##_MsgQFreeInstance(int32_t instance) { F.store.free_instance(instance); }
