// The agents' observation queues (ostrel_lwm2m_obs_queue.h): admission
// within the byte budget with eviction of the oldest, replacement by key
// and sequence, removal by key or server, retrieval by age, and the
// persistence of every change.
#include "ostrel_lwm2m_obs_queue.h"

#include <cstdio>
#include <cstring>

#include "ostrel_conn_persistency.h"
#include "ostrel_lwm2m_carrier_config.h"
#include "ostrel_lwm2m_forms.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_os.h"
#include "ymra_os.h"
#include "zelt_boot.h"

namespace {

constexpr char kLwm2mSrc[] = "ostrel_lwm2m_utils_obs_queue";
constexpr uint32_t kAgents = LWM2M_CARRIER_COUNT;

// One queued notification, oldest first in its agent's list.
struct Item {
  Lwm2mList link;
  LwM2MObsQueueKey key;
  uint32_t sequence;
  uint32_t messageId;
  uint64_t producerTime;
  uint64_t queueTime;
  uint32_t content;
  LwM2MGenericData payload;
};

struct Queue {
  bool ready;
  Lwm2mList items;
  YMRA_OS_SEM_HANDLE sem;
  YMRA_OS_SEM_ATTR_HANDLE attr;
};
Queue g_queues[kAgents];

// The queues' items and semaphores belong to one boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (Queue &q : g_queues) q = {};
});

Item *item_of(Lwm2mList *p) { return reinterpret_cast<Item *>(p); }

bool key_valid(const LwM2MObsQueueKey &k) {
  return ostrel_lwm2m_cc_check_server_id(k.shortServerId) == 1 && ostrel_lwm2m_uri_is_valid(&k.path) == 1;
}
bool same_key(const LwM2MObsQueueKey &a, const LwM2MObsQueueKey &b) {
  return a.shortServerId == b.shortServerId && ostrel_lwm2m_uri_compare(&a.path, &b.path, 2) == 0;
}

// The agent's queue, made on first use when create is set.
Queue *queue_of(uint32_t agent, bool create) {
  if (agent >= kAgents || ostrel_lwm2m_cc_check_task(agent, 1) != 1) return nullptr;
  Queue &q = g_queues[agent];
  if (!q.ready && create) {
    char name[20];
    std::snprintf(name, sizeof name, "%s%u", "LwM2MObsQueueSem", unsigned(agent));
    if (ostrel_lwm2m_utils_sem_init(kLwm2mSrc, __LINE__, &q.sem, &q.attr, name) != 0) return nullptr;
    Lwm2mList_Init(&q.items);
    q.ready = true;
  }
  return q.ready ? &q : nullptr;
}

struct Held {
  explicit Held(Queue &q) : q_(q) { ok = ostrel_lwm2m_utils_sem_get(kLwm2mSrc, __LINE__, q_.sem) == 0; }
  ~Held() {
    if (ok) ostrel_lwm2m_utils_sem_put(kLwm2mSrc, __LINE__, q_.sem);
  }
  Queue &q_;
  bool ok;
};

void free_item(Item *it) {
  Lwm2mList_Remove(&it->link);
  ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &it->payload);
  ymra_os_free(it);
}

// The item of (key, sequence) or of the message id, newest first.
Item *find(Queue &q, const LwM2MObsQueueKey &key, const LwM2MObsQueueSeqInfo &info) {
  for (Lwm2mList *p = q.items.prev; p != &q.items; p = p->prev) {
    Item *it = item_of(p);
    if (!same_key(it->key, key)) continue;
    if (it->sequence == info.sequence || (info.messageId && it->messageId == info.messageId)) return it;
  }
  return nullptr;
}

// The mirror of one change in the connection persistence.
int32_t persist(uint32_t agent, const LwM2MObsQueueKey &key, const LwM2MObsQueueSeqInfo *info, uint32_t op) {
  const ConnPersistenceObsQueueRecord record = {key, info};
  const int32_t rc = ostrel_conn_persistency_update_cfg(agent, CONN_PERSISTENCE_OBSQUEUE, &record, op, nullptr);
  return rc == 0 || rc == CONN_PERSISTENCE_NOT_AVAILABLE ? 0 : rc;
}

}  // namespace

extern "C" {

int32_t ostrel_lwm2m_obsq_apply(uint32_t agent, const LwM2MObsQueueKey *key, const LwM2MObsQueueSeqInfo *info,
                                uint32_t op, uint8_t noPersist) {
  if (!key || op > LWM2M_OBSQ_REMOVE || (op == LWM2M_OBSQ_ADD && !info)) return -2;
  const bool serverWide = !key_valid(*key);
  if (serverWide && (op != LWM2M_OBSQ_REMOVE || ostrel_lwm2m_cc_check_server_id(key->shortServerId) != 1)) return -2;
  Queue *q = queue_of(agent, op == LWM2M_OBSQ_ADD);
  if (!q) return op == LWM2M_OBSQ_REMOVE ? 0 : -1;
  Held held(*q);
  if (!held.ok) return -1;
  int32_t rc = 0;
  if (op == LWM2M_OBSQ_REMOVE) {
    if (!noPersist && (rc = persist(agent, *key, info, op)) != 0) {
      LWM2M_ERROR("Apply operation failed. RES %d", (int)rc);
      return rc;
    }
    if (serverWide) LWM2M_INFO("Clean Queued info for shsid %hu", key->shortServerId);
    for (Lwm2mList *p = q->items.next; p != &q->items;) {
      Item *it = item_of(p);
      p = p->next;
      const bool match = serverWide ? it->key.shortServerId == key->shortServerId
                         : !same_key(it->key, *key) ? false
                         : !info ? true
                                 : it->sequence == info->sequence || (info->messageId && it->messageId == info->messageId);
      if (match) free_item(it);
    }
    return 0;
  }
  if (info->payloadLength > LWM2M_OBSQ_ITEM_BYTES) {
    LWM2M_ERROR("Size limit: expected up to %d - got %d", int(LWM2M_OBSQ_ITEM_BYTES), int(info->payloadLength));
    LWM2M_ERROR("Operation rejected: check failed");
    LWM2M_ERROR("Queue configuration not properly updated for task %d. RES %d", int(agent), -101);
    return -101;
  }
  // What the queue holds besides the notification this one replaces.
  Item *same = find(*q, *key, *info);
  uint32_t held_bytes = 0;
  for (Lwm2mList *p = q->items.next; p != &q->items; p = p->next)
    if (item_of(p) != same) held_bytes += item_of(p)->payload.size;
  if (same && same->payload.size != info->payloadLength) LWM2M_INFO("New size update raised");
  for (Lwm2mList *p = q->items.next; p != &q->items && held_bytes + info->payloadLength > LWM2M_OBSQ_BUDGET_BYTES;) {
    Item *it = item_of(p);
    p = p->next;
    if (it == same) continue;
    LWM2M_INFO("Calling remove for seq %u mid %u of /%u/%u/%u (%u)", unsigned(it->sequence), unsigned(it->messageId),
               unsigned(it->key.path.object), unsigned(it->key.path.instance), unsigned(it->key.path.resource),
               unsigned(it->key.shortServerId));
    const LwM2MObsQueueSeqInfo gone = {0, nullptr, 0, 0, it->messageId, it->sequence};
    if (!noPersist && (rc = persist(agent, it->key, &gone, LWM2M_OBSQ_REMOVE)) != 0) {
      LWM2M_ERROR("Operation rejected - extra items %u", 1u);
      LWM2M_ERROR("Queue configuration not properly updated for task %d. RES %d", int(agent), -101);
      return -101;
    }
    held_bytes -= it->payload.size;
    free_item(it);
  }
  if (!noPersist && (rc = persist(agent, *key, info, op)) != 0) {
    LWM2M_ERROR("Apply operation failed. RES %d", (int)rc);
    return rc;
  }
  uint64_t now = 0;
  if (ostrel_lwm2m_utils_os_get_ms_timestamp(&now) != 0 || now == 0) now = info->time;
  Item *it = same;
  if (!it) {
    it = static_cast<Item *>(ymra_os_calloc(sizeof(Item)));
    if (!it) return -102;
    it->key = *key;
    it->sequence = info->sequence;
    it->producerTime = info->time;
    Lwm2mList_AddTail(&it->link, &q->items);
  }
  if (ostrel_lwm2m_utils_generic_set(kLwm2mSrc, __LINE__, &it->payload, info->payload, info->payloadLength, 0) != 0 &&
      info->payloadLength) {
    free_item(it);
    return -102;
  }
  it->content = info->content;
  it->queueTime = now;
  if (info->messageId) it->messageId = info->messageId;
  return 0;
}

int32_t ostrel_lwm2m_obsq_retrieve(uint32_t agent, uint64_t minAgeMs, Lwm2mList **list, uint8_t *empty) {
  if (!list || *list) return -2;
  uint64_t now = 0;
  if (ostrel_lwm2m_utils_os_get_ms_timestamp(&now) != 0) return -2;
  Queue *q = queue_of(agent, false);
  if (!q) {
    if (empty) *empty = 1;
    return 0;
  }
  Held held(*q);
  if (!held.ok) return -1;
  auto *head = static_cast<Lwm2mList *>(ymra_os_calloc(sizeof(Lwm2mList)));
  if (!head) return -102;
  Lwm2mList_Init(head);
  if (empty) *empty = Lwm2mList_IsEmpty(&q->items) ? 1 : 0;
  int32_t rc = 0;
  for (Lwm2mList *p = q->items.prev; p != &q->items; p = p->prev) {
    const Item *it = item_of(p);
    if (it->queueTime > now || now - it->queueTime <= minAgeMs) continue;
    // The item as a record of one sequence whose payload is the item's own:
    // the merge copies it.
    LwM2MObsNotifyInfo record{};
    record.key = it->key;
    Lwm2mList_Init(&record.sequences);
    LwM2MObsSequence seq{};
    seq.payload = it->payload;
    seq.content = it->content;
    seq.firstTime = it->producerTime;
    seq.messageId = it->messageId;
    seq.sequence = it->sequence;
    Lwm2mList_AddTail(&seq.link, &record.sequences);
    const int32_t merged = ostrel_lwm2m_obsq_live_update(head, &record, LWM2M_OBSQ_ADD);
    if (merged != 0)
      LWM2M_ERROR("Fail %d detected for /%u/%u/%u/%u seq %d (shsid %d)", int(merged), unsigned(it->key.path.object),
                  unsigned(it->key.path.instance), unsigned(it->key.path.resource),
                  unsigned(it->key.path.resourceInstance), int(it->sequence), int(it->key.shortServerId));
  }
  if (rc != 0) LWM2M_ERROR("Failed to retrieve queue info %llu obsolete. RES %d", (unsigned long long)minAgeMs, (int)rc);
  *list = head;
  return rc;
}

int32_t ostrel_lwm2m_obsq_live_update(Lwm2mList *list, const LwM2MObsNotifyInfo *record, uint32_t op) {
  int32_t rc = 0;
  if (!list || !record || op > LWM2M_OBSQ_REMOVE || ostrel_lwm2m_cc_check_server_id(record->key.shortServerId) != 1) {
    rc = -2;
  } else if (ostrel_lwm2m_uri_is_valid(&record->key.path) != 1) {
    // A path that is not valid stands for every notification of the server.
    if (op == LWM2M_OBSQ_REMOVE) {
      LWM2M_INFO("Clean Queued info for shsid %hu", record->key.shortServerId);
      for (Lwm2mList *p = list->next; p != list;) {
        auto *n = reinterpret_cast<LwM2MObsNotifyInfo *>(p);
        p = p->next;
        if (n->key.shortServerId != record->key.shortServerId) continue;
        ostrel_lwm2m_obsq_item_reset(n);
        ymra_os_free(n);
      }
    } else {
      rc = -1;
    }
  } else {
    LwM2MObsNotifyInfo *n = nullptr;
    for (Lwm2mList *p = list->next; p != list && !n; p = p->next)
      if (same_key(reinterpret_cast<LwM2MObsNotifyInfo *>(p)->key, record->key))
        n = reinterpret_cast<LwM2MObsNotifyInfo *>(p);
    if (!n && op == LWM2M_OBSQ_ADD && (n = static_cast<LwM2MObsNotifyInfo *>(ymra_os_calloc(sizeof *n))) != nullptr) {
      n->key = record->key;
      Lwm2mList_Init(&n->sequences);
      Lwm2mList_AddTail(&n->link, list);
    }
    if (!n) return op == LWM2M_OBSQ_REMOVE ? 0 : -102;
    // A removal without sequences takes every notification of the key.
    if (op == LWM2M_OBSQ_REMOVE && Lwm2mList_IsEmpty(&record->sequences)) ostrel_lwm2m_obsq_info_reset(&n->sequences);
    for (const Lwm2mList *q = record->sequences.next; q != &record->sequences; q = q->next) {
      const auto *want = reinterpret_cast<const LwM2MObsSequence *>(q);
      LwM2MObsSequence *s = nullptr;
      for (Lwm2mList *p = n->sequences.next; p != &n->sequences && !s; p = p->next) {
        auto *c = reinterpret_cast<LwM2MObsSequence *>(p);
        if (c->sequence == want->sequence || (want->messageId && c->messageId == want->messageId)) s = c;
      }
      bool ok = true;
      if (op == LWM2M_OBSQ_REMOVE) {
        if (s) {
          Lwm2mList_Remove(&s->link);
          ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &s->payload);
          ymra_os_free(s);
        }
      } else {
        const bool made = !s;
        if (made && (s = static_cast<LwM2MObsSequence *>(ymra_os_calloc(sizeof *s))) != nullptr)
          Lwm2mList_AddTail(&s->link, &n->sequences);
        ok = s && (want->payload.size == 0 ? ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &s->payload) == 0
                                           : ostrel_lwm2m_utils_generic_set(kLwm2mSrc, __LINE__, &s->payload,
                                                                            want->payload.data, want->payload.size, 0) == 0);
        if (ok) {
          s->content = want->content;
          if (s->firstTime == 0) s->firstTime = want->firstTime;
          s->messageId = want->messageId;
          s->sequence = want->sequence;
        } else if (s && made) {
          Lwm2mList_Remove(&s->link);
          ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &s->payload);
          ymra_os_free(s);
        }
      }
      if (!ok) {
        LWM2M_ERROR("%s sequence %u mid %d failed /%u/%u/%u (%u)", op == LWM2M_OBSQ_REMOVE ? "Reset" : "Update",
                    unsigned(want->sequence), int(want->messageId), unsigned(record->key.path.object),
                    unsigned(record->key.path.instance), unsigned(record->key.path.resource),
                    unsigned(record->key.shortServerId));
        rc = -1;
      }
    }
    // A record left without notifications goes.
    if (Lwm2mList_IsEmpty(&n->sequences)) {
      Lwm2mList_Remove(&n->link);
      ymra_os_free(n);
    }
  }
  if (rc != 0) LWM2M_ERROR("Configuration not properly updated. RES %d", int(rc));
  return rc;
}

int32_t ostrel_lwm2m_obsq_info_reset(Lwm2mList *sequences) {
  if (!sequences) return -2;
  while (!Lwm2mList_IsEmpty(sequences)) {
    auto *s = reinterpret_cast<LwM2MObsSequence *>(sequences->next);
    Lwm2mList_Remove(&s->link);
    ostrel_lwm2m_utils_generic_reset(kLwm2mSrc, __LINE__, &s->payload);
    ymra_os_free(s);
  }
  return 0;
}

int32_t ostrel_lwm2m_obsq_item_reset(LwM2MObsNotifyInfo *record) {
  if (!record) return -2;
  ostrel_lwm2m_obsq_info_reset(&record->sequences);
  Lwm2mList_Remove(&record->link);
  return 0;
}

int32_t ostrel_lwm2m_obsq_list_reset(Lwm2mList *head) {
  if (!head) return -2;
  while (!Lwm2mList_IsEmpty(head)) {
    auto *n = reinterpret_cast<LwM2MObsNotifyInfo *>(head->next);
    ostrel_lwm2m_obsq_item_reset(n);
    ymra_os_free(n);
  }
  return 0;
}

int32_t ostrel_lwm2m_obsq_stats(uint32_t agent, uint32_t *items, uint32_t *bytes) {
  if (!items || !bytes) return -2;
  *items = *bytes = 0;
  Queue *q = queue_of(agent, false);
  if (!q) return 0;
  Held held(*q);
  for (Lwm2mList *p = q->items.next; p != &q->items; p = p->next) {
    (*items)++;
    *bytes += item_of(p)->payload.size;
  }
  return 0;
}

}  // extern "C"
