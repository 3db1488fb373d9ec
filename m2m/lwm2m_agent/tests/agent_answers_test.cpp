// The agent's answers to the API's requests on a client of the core (the
// standard values: Security 0 and 1, Server 0 with lifetime 20, Access
// Control, two entries in the object list): one table of requests with the answer record each raises and
// what it holds, on an agent record in a given state.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "agent_harness.h"
#include "lwm2m_fixture.h"
#include "ostrel_lwm2m_primitives.h"
#include "ostrel_lwm2m_sm_response.h"
#include "ostrel_lwm2m_state_machine.h"
#include "ymra_lwm2m.h"

namespace {

struct Heard {
  uint32_t event = 0xFFFF;
  uint32_t size = 0;
  uint8_t record[64] = {};
  int calls = 0;
};
Heard g_heard;

void hear(void *, uint32_t event, uint32_t size, void *record, uintptr_t) {
  g_heard.event = event;
  g_heard.size = size;
  std::memcpy(g_heard.record, record, size < sizeof g_heard.record ? size : sizeof g_heard.record);
  g_heard.calls++;
}

Lwm2mResourcePayload *resource(ymra_lwm2m_handle *h, uint8_t levels, uint16_t o, uint16_t i, uint16_t r,
                               void *data = nullptr, uint32_t length = 0) {
  auto *p = static_cast<Lwm2mResourcePayload *>(ymra_os_calloc(sizeof(Lwm2mResourcePayload)));
  *p = {h, levels, o, i, r, 0, data, length, 0, 0};
  return p;
}

TEST(AgentAnswers, EachRequestRaisesItsRecord) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      uint8_t block[548] = {};
      block[363] = 1;  // full access to the protected objects
      lwm2mtest::Client c(lwm2mtest::standard_values(), block);
      ASSERT_NE(nullptr, c.context);
      agenttest::TraceLines t;
      LwM2MStateMachine sm{};
      sm.agentId = 0;
      sm.state = LWM2M_SM_ACTIVE;
      sm.client = Lwm2mCore_GetOwnerClient(c.context);
      ymra_lwm2m_handle *h = nullptr;
      ASSERT_EQ(1, ymra_lwm2m_init(&h, hear, 0));
      uint8_t small[4] = {}, large[16] = {};
      YMRA_LWM2M_LIST_ENTRY list[2] = {};
      YMRA_LWM2M_KEYS_T only_identity{};
      std::strcpy(only_identity.publicKey, "id");
      YMRA_LWM2M_CFG_PARAMS cfg7 = {1, 7, 1, 0};
      struct Row {
        const char *what;
        uint32_t id;
        std::function<void *()> payload;
        uint32_t event;
        std::function<void(const uint8_t *)> check;
      };
      const std::vector<Row> rows = {
          {"read with a 16-byte buffer", READ_REQ, [&] { return resource(h, 3, 1, 0, 1, large, sizeof large); },
           YMRA_LWM2M_READ_RES,
           [&](const uint8_t *r) {
             const auto *rr = reinterpret_cast<const YMRA_LWM2M_READ_RES_T *>(r);
             EXPECT_EQ(0, rr->path.result);
             EXPECT_EQ(4u, rr->length);
             EXPECT_EQ(20, large[0]);
             EXPECT_EQ(reinterpret_cast<uintptr_t>(large), rr->data);
           }},
          {"read into a buffer too small", READ_REQ, [&] { return resource(h, 3, 1, 0, 0, small, 1); },
           YMRA_LWM2M_READ_RES, [](const uint8_t *r) { EXPECT_EQ(5, r[0]); }},
          {"read of two levels", READ_REQ, [&] { return resource(h, 2, 1, 0, 0, large, 16); }, YMRA_LWM2M_READ_RES,
           [](const uint8_t *r) { EXPECT_EQ(4, r[0]); }},
          {"exist of object 3, one level", EXIST, [&] { return resource(h, 1, 3, 0, 0); }, YMRA_LWM2M_EXIST_RES,
           [](const uint8_t *r) {
             EXPECT_EQ(5, r[0]);
             EXPECT_EQ(0, reinterpret_cast<const YMRA_LWM2M_EXIST_RES_T *>(r)->exists);
           }},
          {"exist of an absent object 33205", EXIST, [&] { return resource(h, 1, 33205, 0, 0); }, YMRA_LWM2M_EXIST_RES,
           [](const uint8_t *r) { EXPECT_EQ(6, r[0]); }},
          {"exist of level 0", EXIST, [&] { return resource(h, 0, 0, 0, 0); }, YMRA_LWM2M_EXIST_RES,
           [](const uint8_t *r) {
             EXPECT_EQ(0, r[0]);
             EXPECT_EQ(1, reinterpret_cast<const YMRA_LWM2M_EXIST_RES_T *>(r)->exists);
           }},
          {"list of 1 (of 2)", LIST,
           [&] {
             auto *p = static_cast<Lwm2mBufferPayload *>(ymra_os_calloc(sizeof(Lwm2mBufferPayload)));
             *p = {h, 0, list, 1};
             return p;
           },
           YMRA_LWM2M_LIST_RES,
           [&](const uint8_t *r) {
             const auto *lr = reinterpret_cast<const YMRA_LWM2M_LIST_RES_T *>(r);
             EXPECT_EQ(0, lr->result);
             EXPECT_EQ(1, lr->entries);
             EXPECT_EQ(1, lr->more) << "entries were left out";
             EXPECT_EQ(1, list[0].object) << "object 0 is never listed";
           }},
          {"injkeys with only an identity", INJKEYS_REQ,
           [&] {
             auto *p = static_cast<Lwm2mInjkeysPayload *>(ymra_os_calloc(sizeof(Lwm2mInjkeysPayload)));
             p->handle = h;
             p->keys = static_cast<YMRA_LWM2M_KEYS_T *>(ymra_os_calloc(sizeof(YMRA_LWM2M_KEYS_T)));
             *p->keys = only_identity;
             return p;
           },
           YMRA_LWM2M_INJKEYS_RES, [](const uint8_t *r) { EXPECT_EQ(5, r[0]); }},
          {"cfg parameter 7 for agent 1", CFG,
           [&] {
             auto *p = static_cast<Lwm2mRecordPayload *>(ymra_os_calloc(sizeof(Lwm2mRecordPayload)));
             p->handle = h;
             p->record = ymra_os_calloc(sizeof cfg7);
             std::memcpy(p->record, &cfg7, sizeof cfg7);
             return p;
           },
           YMRA_LWM2M_CFG_RES, [&](const uint8_t *r) {
             EXPECT_EQ(1, r[0]);
             EXPECT_TRUE(t.has("Command not supported for agent 1"));
           }},
          {"get stat", GET_STAT_REQ,
           [&] {
             auto *p = static_cast<Lwm2mHandleWord *>(ymra_os_calloc(sizeof(Lwm2mHandleWord)));
             p->handle = h;
             return p;
           },
           YMRA_LWM2M_GET_STAT_RES, [](const uint8_t *r) {
             EXPECT_EQ(0, r[0]);
             EXPECT_EQ(LWM2M_SM_ACTIVE, r[1]);
           }},
      };
      for (const Row &r : rows) {
        g_heard = {};
        void *p = r.payload();
        ostrel_lwm2m_sm_manage_response(&sm, r.id, 0, p);
        ostrel_lwm2m_api_release_parts(r.id, p);
        ymra_os_free(p);
        ASSERT_EQ(1, g_heard.calls) << r.what;
        EXPECT_EQ(r.event, g_heard.event) << r.what;
        r.check(g_heard.record);
      }

      // The enable state read answers the asker alone with the state's word.
      ymra_lwm2m_handle *other = nullptr;
      ASSERT_EQ(1, ymra_lwm2m_init(&other, hear, 0));
      sm.state = LWM2M_SM_IDLE;
      g_heard = {};
      auto *e = static_cast<Lwm2mEnablePayload *>(ymra_os_calloc(sizeof(Lwm2mEnablePayload)));
      e->handle = h;
      ostrel_lwm2m_sm_manage_response(&sm, ENABLE_READ_REQ, 0, e);
      ymra_os_free(e);
      EXPECT_EQ(1, g_heard.calls);
      const auto *er = reinterpret_cast<const YMRA_LWM2M_ENABLE_RES_T *>(g_heard.record);
      EXPECT_EQ(0, er->result);
      EXPECT_EQ(LWM2M_SM_IDLE, er->state);
      EXPECT_STREQ("\"IDLE\"", er->status);
      // A monitoring request with a wrong data size gets no answer.
      g_heard = {};
      uint8_t one = 0;
      auto *m = resource(h, 3, 1, 0, 0, &one, 1);
      ostrel_lwm2m_sm_manage_response(&sm, MON_REQ, 0, m);
      ymra_os_free(m);
      EXPECT_EQ(0, g_heard.calls);
      EXPECT_TRUE(t.has("Payload size mismatch: expected 2 - got 1"));
      ymra_os_free(sm.answers);
      ymra_lwm2m_deinit(other);
      ymra_lwm2m_deinit(h);
    });
  }));
}

}  // namespace
