// The reload of persisted connection state at activation against a
// stand-in for the connection persistence: what a client that is not
// bootstrapped deletes, what a session that is not resumed drops, and how
// a feature that keeps failing is retried and then given up.
#include <map>
#include <vector>

#include "agent_harness.h"
#include "lwm2m_coap_details.h"
#include "lwm2m_core.h"
#include "lwm2m_request.h"
#include "ostrel_lwm2m_agent_task.h"
#include "ostrel_lwm2m_conn_info.h"
#include "ostrel_lwm2m_forms.h"
#include "ostrel_lwm2m_init.h"

namespace {

// The stand-in: the answer of each feature's load, and what was asked.
struct Store {
  std::map<uint32_t, int32_t> answer;
  std::vector<uint32_t> loads, resets;
};
Store &store() {
  static Store s;
  return s;
}

struct Client {
  Client(uint8_t bootstrap) {
    store() = Store{};
    const Lwm2mConnStore s = {
        [](uint32_t, uint32_t feature, Lwm2mList *, int32_t *) {
          store().loads.push_back(feature);
          return store().answer.count(feature) ? store().answer[feature] : 0;
        },
        nullptr,
        [](uint32_t, uint32_t feature) {
          store().resets.push_back(feature);
          return 0;
        }};
    ostrel_conn_persistency_set_store(&s);
    k.context = Lwm2mCore_New();
    Lwm2mCore_SetAgent(k.context, 0, nullptr);
    Lwm2mCore_SetBootstrapState(k.context, bootstrap);
    ostrel_lwm2m_conn_persistency_init(&record);
  }
  ~Client() {
    ostrel_lwm2m_conn_persistency_release(&record);
    Lwm2mCore_Free(k.context);
    ostrel_conn_persistency_set_store(nullptr);
  }
  int32_t pass(uint8_t resume = 0) { return ostrel_lwm2m_check_conn_persistency(&k, &record, resume); }
  KiriStaticClient k{};
  LwM2MConnPersistRecord record;
};

TEST(AgentConnInfo, ReloadResetsRetriesAndGivesUp) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      ASSERT_EQ(0, setTaskAgentId(0, 0));
      {
        // Not bootstrapped: every feature's data is deleted, nothing loaded.
        Client c(LWM2M_BS_NOT_BOOTSTRAPPED);
        EXPECT_EQ(c.pass(), 0);
        EXPECT_EQ(store().resets, (std::vector<uint32_t>{0, 1, 3, 4, 2}));
        EXPECT_TRUE(store().loads.empty());
      }
      {
        // A session that is not resumed: observations and CoAP state are
        // deleted and not loaded; the rest loads in one pass.
        Client c(LWM2M_BS_BOOTSTRAPPED);
        EXPECT_EQ(c.pass(1), 0);
        EXPECT_EQ(store().resets, (std::vector<uint32_t>{1, 4}));
        EXPECT_EQ(store().loads, (std::vector<uint32_t>{0, 2}));
      }
      {
        // The queued notifications keep failing: every pass loads them
        // alone again; the ninth failed pass gives up.
        Client c(LWM2M_BS_BOOTSTRAPPED);
        store().answer[2] = -7;
        for (int pass = 1; pass <= 8; pass++) {
          EXPECT_EQ(c.pass(), -7) << pass;
          EXPECT_EQ(c.record.features[2].attempts, pass);
        }
        EXPECT_EQ(store().loads.size(), 4u + 7u) << "four features in the first pass, then OBSQUEUE alone";
        EXPECT_EQ(c.pass(), 0) << "given up";
        EXPECT_EQ(c.record.features[4].result, 0) << "ATTR never needs a second pass";
      }
    });
  }));
}

// The CoAP pairs the connection persistence keeps (its list of {link,
// pair} nodes, taken over) are what the client's load puts in its list; a
// store with nothing stored leaves the list empty.
TEST(AgentConnInfo, StoredCoapPairsAreLoadedIntoTheClient) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      ASSERT_EQ(0, setTaskAgentId(0, 0));
      ostrel_lwm2m_install_port();
      struct Node {
        Lwm2mList link;
        Lwm2mCoapDetails details;
      };
      static uint32_t asked = 99;
      const Lwm2mConnStore s = {[](uint32_t, uint32_t feature, Lwm2mList *list, int32_t *) {
                                  asked = feature;
                                  auto *n = static_cast<Node *>(ymra_os_calloc(sizeof(Node)));
                                  n->details = {6, 4, 2};
                                  Lwm2mList_AddTail(&n->link, list);
                                  return 0;
                                },
                                nullptr, nullptr};
      ostrel_conn_persistency_set_store(&s);
      Lwm2mContext *c = Lwm2mCore_New();
      Lwm2mCore_SetAgent(c, 0, nullptr);
      Lwm2mCore_LoadCoapDetails(c);  // no CoAP engine here: the walk stops after the stored pairs
      EXPECT_EQ(4u, asked) << "the COAP file of the persistence";
      Lwm2mCoapDetails d = {6, 0, 0};
      ASSERT_EQ(0, Lwm2mCore_GetCoapDetails(c, &d));
      EXPECT_EQ(4, d.ackTimeout);
      EXPECT_EQ(2, d.maxRetransmit);
      ostrel_conn_persistency_set_store(nullptr);
      Lwm2mCore_LoadCoapDetails(c);
      d = {6, 0, 0};
      EXPECT_EQ(-5, Lwm2mCore_GetCoapDetails(c, &d)) << "nothing stored";
      Lwm2mCore_Free(c);
    });
  }));
}

}  // namespace
