// The reload of persisted connection state at activation over the
// connection persistence's files: what a client that is not bootstrapped
// deletes, what a session that is not resumed drops, how a feature that
// keeps failing is retried and then given up, and the CoAP pairs stored.
#include <string>

#include "agent_harness.h"
#include "lwm2m_coap_details.h"
#include "lwm2m_core.h"
#include "lwm2m_request.h"
#include "ostrel_lwm2m_agent_task.h"
#include "ostrel_lwm2m_conn_info.h"
#include "ostrel_lwm2m_init.h"

namespace {

constexpr char kDir[] = "lwm2m/VRK/config/";
const char *const kFiles[] = {"srv_cfg", "obs_cfg", "attr_cfg", "obsQueue_cfg", "coap_cfg"};

std::string path(const char *name) { return std::string(kDir) + name; }

// Every feature's file, each with one line its feature keeps.
void lay_files() {
  agenttest::mkdirs("lwm2m/VRK/config");
  agenttest::put_file(path("srv_cfg"), "[REGISTRATION_STATUS]\r\n1=1,4,2F726431,0,0,0,0,-1\r\n[DTLS_INFO]\r\n");
  agenttest::put_file(path("obs_cfg"), "[NOTIFY_DEETS]\r\n1_3_0_13=1,AA,0,,0,1,2,0\r\n");
  agenttest::put_file(path("attr_cfg"), "[ATTRIBUTE_DEETS]\r\n1_3_0_13_65535=5,1,0,0,0.0,0,0.0,0,0.0,0\r\n");
  agenttest::put_file(path("obsQueue_cfg"), "[CAPTURE_DEETS]\r\n1_3_0_13_65535_1=1,AA,0,0,0\r\n");
  agenttest::put_file(path("coap_cfg"), "[COAP_DEETS]\r\n6=4,2\r\n");
}

struct Client {
  Client(uint8_t bootstrap) {
    k.context = Lwm2mCore_New();
    Lwm2mCore_SetAgent(k.context, 0, nullptr);
    Lwm2mCore_SetBootstrapState(k.context, bootstrap);
    ostrel_lwm2m_conn_persistency_init(&record);
  }
  ~Client() {
    ostrel_lwm2m_conn_persistency_release(&record);
    Lwm2mCore_Free(k.context);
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
        // Not bootstrapped: every feature's file is deleted.
        lay_files();
        Client c(LWM2M_BS_NOT_BOOTSTRAPPED);
        EXPECT_EQ(c.pass(), 0);
        for (const char *f : kFiles) EXPECT_EQ("<missing>", agenttest::get_file(path(f))) << f;
      }
      {
        // A session that is not resumed: observations and CoAP state go,
        // the rest stays (the client without servers restores nothing of
        // it, and fails nothing).
        lay_files();
        Client c(LWM2M_BS_BOOTSTRAPPED);
        c.pass(1);
        EXPECT_EQ("<missing>", agenttest::get_file(path("obs_cfg")));
        EXPECT_EQ("<missing>", agenttest::get_file(path("coap_cfg")));
        EXPECT_NE("<missing>", agenttest::get_file(path("srv_cfg")));
        EXPECT_NE("<missing>", agenttest::get_file(path("obsQueue_cfg")));
        for (const char *f : kFiles) agenttest::put_file(path(f), "");
      }
      {
        // A queued notification the queue refuses (over its 2,048 bytes per
        // item): every pass loads that entry alone again; the ninth failed
        // pass gives up.
        const std::string payload(2 * 2100, 'A');
        agenttest::put_file(path("obsQueue_cfg"),
                            "[CAPTURE_DEETS]\r\n1_3_0_13_65535_1=2100," + payload + ",0,0,0\r\n");
        Client c(LWM2M_BS_BOOTSTRAPPED);
        for (int pass = 1; pass <= 8; pass++) {
          EXPECT_NE(c.pass(), 0) << pass;
          EXPECT_EQ(c.record.features[2].attempts, pass);
          EXPECT_EQ(c.record.features[2].pending.count, 1u) << "the failed entry alone";
        }
        EXPECT_EQ(c.pass(), 0) << "given up";
        EXPECT_EQ(c.record.features[4].result, 0) << "ATTR never needs a second pass";
        agenttest::put_file(path("obsQueue_cfg"), "");
      }
    });
  }));
}

// The CoAP pairs of "coap_cfg" are what the client's load puts in its
// list; with no file the list stays empty.
TEST(AgentConnInfo, StoredCoapPairsAreLoadedIntoTheClient) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      ASSERT_EQ(0, setTaskAgentId(0, 0));
      ostrel_lwm2m_install_port();
      agenttest::mkdirs("lwm2m/VRK/config");
      agenttest::put_file(path("coap_cfg"), "[COAP_DEETS]\r\n6=4,2\r\n");
      Lwm2mContext *c = Lwm2mCore_New();
      Lwm2mCore_SetAgent(c, 0, nullptr);
      Lwm2mCore_LoadCoapDetails(c);  // no CoAP engine here: the walk stops after the stored pairs
      Lwm2mCoapDetails d = {6, 0, 0};
      ASSERT_EQ(0, Lwm2mCore_GetCoapDetails(c, &d));
      EXPECT_EQ(4, d.ackTimeout);
      EXPECT_EQ(2, d.maxRetransmit);
      efs_unlink(path("coap_cfg").c_str());
      Lwm2mCore_LoadCoapDetails(c);
      d = {6, 0, 0};
      EXPECT_EQ(-5, Lwm2mCore_GetCoapDetails(c, &d)) << "nothing stored";
      Lwm2mCore_Free(c);
    });
  }));
}

}  // namespace
