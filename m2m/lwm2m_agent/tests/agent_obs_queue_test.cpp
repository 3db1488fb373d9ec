// The observation queue of an agent on the booted image: the byte budget
// with eviction of the oldest, the per-item limit, replacement by key and
// sequence, removals by key and by server, and retrieval by age.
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

}  // namespace
