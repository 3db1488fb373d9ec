// The observation queue of an agent on the booted image: the byte budget
// with eviction of the oldest, the per-item limit, replacement by key and
// sequence, removals by key and by server, retrieval by age, and the
// merge of notify records into a notify list.
#include <string>
#include <vector>

#include "agent_harness.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_obs_queue.h"

namespace {

LwM2MObsQueueKey key(uint16_t ssid, uint16_t o, uint16_t i, uint16_t r) {
  LwM2MObsQueueKey k{};
  k.shortServerId = ssid;
  k.path = {o, i, r, LWM2M_URI_UNSET};
  return k;
}

int32_t add(const LwM2MObsQueueKey &k, uint32_t sequence, const std::vector<uint8_t> &payload, uint32_t mid = 0) {
  const LwM2MObsQueueSeqInfo s = {uint32_t(payload.size()), payload.data(), 11542, 1, mid, sequence};
  return ostrel_lwm2m_obsq_apply(0, &k, &s, LWM2M_OBSQ_ADD, 1);
}

// The sequences retrieved (newest first) with their payload sizes.
std::vector<std::pair<uint32_t, uint32_t>> retrieve(uint64_t minAge, uint8_t *empty = nullptr) {
  Lwm2mList *list = nullptr;
  EXPECT_EQ(ostrel_lwm2m_obsq_retrieve(0, minAge, &list, empty), 0);
  std::vector<std::pair<uint32_t, uint32_t>> out;
  if (!list) return out;
  for (Lwm2mList *n = list->next; n != list; n = n->next) {
    auto *info = reinterpret_cast<LwM2MObsNotifyInfo *>(n);
    for (Lwm2mList *s = info->sequences.next; s != &info->sequences; s = s->next) {
      auto *seq = reinterpret_cast<LwM2MObsSequence *>(s);
      out.emplace_back(seq->sequence, seq->payload.size);
    }
  }
  ostrel_lwm2m_obsq_list_reset(list);
  ymra_os_free(list);
  return out;
}

uint32_t items() {
  uint32_t n = 0, bytes = 0;
  ostrel_lwm2m_obsq_stats(0, &n, &bytes);
  return n;
}

TEST(AgentObsQueue, BudgetLimitsReplacementRemovalAndAge) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      ASSERT_EQ(0, setTaskAgentId(0, 0));
      // Nothing queued yet: a removal is fine, a retrieval finds nothing.
      const LwM2MObsQueueKey a = key(1, 3, 0, 9), b = key(1, 3, 0, 10), other = key(2, 1, 0, 1);
      EXPECT_EQ(ostrel_lwm2m_obsq_apply(0, &a, nullptr, LWM2M_OBSQ_REMOVE, 1), 0);
      uint8_t empty = 0;
      EXPECT_TRUE(retrieve(0, &empty).empty());
      EXPECT_EQ(empty, 1);
      // One payload past 2,048 bytes is refused; 2,048 fit an empty queue.
      EXPECT_EQ(add(a, 1, std::vector<uint8_t>(2049, 1)), -101);
      EXPECT_EQ(items(), 0u);
      EXPECT_EQ(add(a, 1, std::vector<uint8_t>(2048, 1)), 0);
      EXPECT_EQ(ostrel_lwm2m_obsq_apply(0, &a, nullptr, LWM2M_OBSQ_REMOVE, 1), 0);
      EXPECT_EQ(items(), 0u);
      // Three of 1,000 bytes and a fourth: the oldest goes, 3,000 stay.
      for (uint32_t s = 1; s <= 4; s++) EXPECT_EQ(add(s % 2 ? a : b, s, std::vector<uint8_t>(1000, uint8_t(s))), 0);
      EXPECT_EQ(items(), 3u);
      ymra_os_taskSleep(ymra_os_ms2ticks(20));
      const auto got = retrieve(0);
      ASSERT_EQ(got.size(), 3u);
      // Newest first, grouped by key: b holds 4 and 2, a holds 3.
      EXPECT_EQ(got[0], std::make_pair(4u, 1000u));
      EXPECT_EQ(got[1], std::make_pair(2u, 1000u));
      EXPECT_EQ(got[2], std::make_pair(3u, 1000u));
      // The same key and sequence replaces the queued one (no eviction).
      EXPECT_EQ(add(a, 3, std::vector<uint8_t>(900, 7), 55), 0);
      EXPECT_EQ(items(), 3u);
      // Just queued: not older than 0 ms yet; a long minimum age hides all.
      EXPECT_TRUE(retrieve(60000).empty());
      // Removal of one by its message id, then of a whole server.
      const LwM2MObsQueueSeqInfo mid = {0, nullptr, 0, 0, 55, 0};
      EXPECT_EQ(ostrel_lwm2m_obsq_apply(0, &a, &mid, LWM2M_OBSQ_REMOVE, 1), 0);
      EXPECT_EQ(items(), 2u);
      EXPECT_EQ(add(other, 1, {1, 2, 3}), 0);
      LwM2MObsQueueKey server1 = key(1, 0, 0, 0);
      server1.path = {LWM2M_URI_UNSET, LWM2M_URI_UNSET, LWM2M_URI_UNSET, LWM2M_URI_UNSET};
      EXPECT_EQ(add(server1, 9, {1}), -2) << "a server-wide key only removes";
      EXPECT_EQ(ostrel_lwm2m_obsq_apply(0, &server1, nullptr, LWM2M_OBSQ_REMOVE, 1), 0);
      EXPECT_EQ(items(), 1u);
      ymra_os_taskSleep(ymra_os_ms2ticks(20));
      EXPECT_EQ(retrieve(0), (std::vector<std::pair<uint32_t, uint32_t>>{{1u, 3u}}));
      EXPECT_EQ(ostrel_lwm2m_obsq_apply(0, &other, nullptr, LWM2M_OBSQ_REMOVE, 1), 0);
      EXPECT_EQ(items(), 0u);
    });
  }));
}

// The merge into a notify list: "key/seq:payload" of every sequence, in list order.
std::string merged(Lwm2mList *list) {
  std::string out;
  for (Lwm2mList *n = list->next; n != list; n = n->next) {
    auto *info = reinterpret_cast<LwM2MObsNotifyInfo *>(n);
    for (Lwm2mList *s = info->sequences.next; s != &info->sequences; s = s->next) {
      auto *seq = reinterpret_cast<LwM2MObsSequence *>(s);
      out += std::to_string(info->key.shortServerId) + "." + std::to_string(info->key.path.resource) + "/" +
             std::to_string(seq->sequence) + ":" +
             std::string(reinterpret_cast<const char *>(seq->payload.data), seq->payload.size) + " ";
    }
  }
  return out;
}

TEST(AgentObsQueue, LiveUpdateMergesAndRemovesSequences) {
  EXPECT_EQ(0, agenttest::boot([] {
    Lwm2mList list;
    Lwm2mList_Init(&list);
    // A record of one sequence (none for seq 0) whose payload is a text.
    auto apply = [&](const LwM2MObsQueueKey &k, uint32_t seq, uint32_t mid, const char *text, uint32_t op) {
      LwM2MObsNotifyInfo r{};
      r.key = k;
      Lwm2mList_Init(&r.sequences);
      LwM2MObsSequence s{};
      s.payload = {uint32_t(std::string(text).size()), reinterpret_cast<uint8_t *>(const_cast<char *>(text))};
      s.sequence = seq;
      s.messageId = mid;
      if (seq) Lwm2mList_AddTail(&s.link, &r.sequences);
      return ostrel_lwm2m_obsq_live_update(&list, &r, op);
    };
    const LwM2MObsQueueKey a = key(1, 3, 0, 9), b = key(1, 3, 0, 10), c = key(2, 3, 0, 9);
    LwM2MObsQueueKey all1 = a;
    all1.path.object = LWM2M_URI_UNSET;
    const struct {
      LwM2MObsQueueKey k;
      uint32_t seq, mid;
      const char *text;
      uint32_t op;
      int32_t rc;
      const char *after;
    } steps[] = {
        {a, 1, 0, "x", LWM2M_OBSQ_ADD, 0, "1.9/1:x "},
        {a, 2, 7, "y", LWM2M_OBSQ_ADD, 0, "1.9/1:x 1.9/2:y "},
        {a, 5, 7, "z", LWM2M_OBSQ_ADD, 0, "1.9/1:x 1.9/5:z "},  // the same message id updates it
        {b, 1, 0, "b", LWM2M_OBSQ_ADD, 0, "1.9/1:x 1.9/5:z 1.10/1:b "},
        {c, 1, 0, "c", LWM2M_OBSQ_ADD, 0, "1.9/1:x 1.9/5:z 1.10/1:b 2.9/1:c "},
        {a, 1, 0, "", LWM2M_OBSQ_REMOVE, 0, "1.9/5:z 1.10/1:b 2.9/1:c "},
        {a, 9, 0, "", LWM2M_OBSQ_REMOVE, 0, "1.9/5:z 1.10/1:b 2.9/1:c "},  // none such: fine
        {b, 0, 0, "", LWM2M_OBSQ_REMOVE, 0, "1.9/5:z 2.9/1:c "},          // no sequence: the whole key
        {all1, 1, 0, "q", LWM2M_OBSQ_ADD, -1, "1.9/5:z 2.9/1:c "},        // server-wide: removal only
        {all1, 0, 0, "", LWM2M_OBSQ_REMOVE, 0, "2.9/1:c "},
        {key(0, 3, 0, 9), 1, 0, "q", LWM2M_OBSQ_ADD, -2, "2.9/1:c "},
        {c, 1, 0, "c", 2, -2, "2.9/1:c "},
    };
    for (const auto &st : steps) {
      EXPECT_EQ(apply(st.k, st.seq, st.mid, st.text, st.op), st.rc) << st.after;
      EXPECT_EQ(merged(&list), st.after);
    }
    EXPECT_EQ(ostrel_lwm2m_obsq_live_update(nullptr, nullptr, LWM2M_OBSQ_ADD), -2);
    EXPECT_EQ(ostrel_lwm2m_obsq_list_reset(&list), 0);
  }));
}

}  // namespace
