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
#include "ostrel_lwm2m_appconfig.h"
#include "ostrel_lwm2m_crypto.h"
#include "ostrel_lwm2m_fota.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_obj_if.h"
#include "ostrel_lwm2m_primitives.h"
#include "ostrel_lwm2m_sm_response.h"
#include "ostrel_lwm2m_state_machine.h"
#include "ostrel_lwm2m_whitelist.h"
#include "ymra_lwm2m.h"

namespace {

// Holds the last event that hear() was given and how many there were. A second event overwrites
// the first, so only calls can tell one answer from two, or from none at all.
struct Heard {
  uint32_t event = 0xFFFF;
  uint32_t size = 0;
  // The checks read this copy after the request has returned, through casts to the response types.
  // A longer record is cut to 64 bytes, while size still holds its full length.
  uint8_t record[64] = {};
  int calls = 0;
};
// Shared by every handle opened with hear. It must be reset before each request: calls would
// otherwise add up, and a request that got no answer would show the record of the one before.
Heard g_heard;

// The handler's first and last arguments are ignored, so g_heard doesn't tell which handle was
// called. With two handles open on this handler, an event sent to both shows as calls being 2.
void hear(void *, uint32_t event, uint32_t size, void *record, uintptr_t) {
  g_heard.event = event;
  g_heard.size = size;
  std::memcpy(g_heard.record, record, size < sizeof g_heard.record ? size : sizeof g_heard.record);
  g_heard.calls++;
}

// Builds the payload on the ymra_os heap, because the callers give it back with ymra_os_free. The
// data pointer is stored as it is: reads pass a buffer of the test, whereas a SET passes a block
// from ymra_os_calloc that the test itself never frees.
Lwm2mResourcePayload *resource(ymra_lwm2m_handle *h, uint8_t levels, uint16_t o, uint16_t i, uint16_t r,
                               void *data = nullptr, uint32_t length = 0) {
  auto *p = static_cast<Lwm2mResourcePayload *>(ymra_os_calloc(sizeof(Lwm2mResourcePayload)));
  *p = {h, levels, o, i, r, 0, data, length, 0, 0};
  return p;
}

// The maker's agent's state machine, active, over the client of a context,
// which the task table names as agent 0's (the resource access finds the
// agent's client there).
LwM2MStateMachine active_agent0(Lwm2mContext *context) {
  // Zeroed first, so that answers starts null, and returned by value: the caller's copy is the one
  // that the requests work on. The entry in the task table is a side effect that stays after the
  // return.
  LwM2MStateMachine sm{};
  sm.agentId = 0;
  sm.state = LWM2M_SM_ACTIVE;
  sm.client = Lwm2mCore_GetOwnerClient(context);
  // A configuration already set for agent 0 is kept and only its client replaced. Without one,
  // as_agent0() supplies it. A test with its own configuration must therefore set it before it
  // calls this helper.
  LwM2MAppConfig *cfg = getTaskAppConfig(0, nullptr);
  (cfg ? *cfg : agenttest::as_agent0()).client = sm.client;
  return sm;
}

// The rows run in order over one state machine, one handle and one set of buffers. A request
// passes from its payload through ostrel_lwm2m_sm_manage_response to hear(), which has run by the
// time that call returns, so the record can be checked at once.
TEST(AgentAnswers, EachRequestRaisesItsRecord) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      uint8_t block[548] = {};
      block[363] = 1;  // full access to the protected objects
      lwm2mtest::Client c(lwm2mtest::standard_values(), block);
      // A failed ASSERT returns only from the lambda it stands in. Here it keeps the rest of the
      // task from using a null context.
      ASSERT_NE(nullptr, c.context);
      agenttest::TraceLines t;
      LwM2MStateMachine sm = active_agent0(c.context);
      ymra_lwm2m_handle *h = nullptr;
      ASSERT_EQ(1, ymra_lwm2m_init(&h, hear, 0));
      uint8_t small[4] = {}, large[16] = {};
      YMRA_LWM2M_LIST_ENTRY list[2] = {};
      YMRA_LWM2M_KEYS_T only_identity{};
      std::strcpy(only_identity.publicKey, "id");
      // In order: agent 1, parameter 7, action 1 (read), value 0. The state machine is agent 0's,
      // so the agent named in the record is what gets the request refused.
      YMRA_LWM2M_CFG_PARAMS cfg7 = {1, 7, 1, 0};
      // The payload is a function, so that each one is built just before it is sent and no payload
      // of a later row is left allocated when an ASSERT ends the loop early. The check gets the
      // raw record, and r[0] is its first byte, where these answers carry their result.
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
             // The lifetime of 20 fills 4 bytes with the low byte first, so the first byte is 20
             // and the other three are 0.
             EXPECT_EQ(20, large[0]);
             // The record carries the address of the asker's own buffer as a number. The value was
             // written there, not into the record.
             EXPECT_EQ(reinterpret_cast<uintptr_t>(large), rr->data);
           }},
          {"read into a buffer too small", READ_REQ, [&] { return resource(h, 3, 1, 0, 0, small, 1); },
           YMRA_LWM2M_READ_RES, [](const uint8_t *r) { EXPECT_EQ(5, r[0]); }},
          {"read of two levels", READ_REQ, [&] { return resource(h, 2, 1, 0, 0, large, 16); }, YMRA_LWM2M_READ_RES,
           [](const uint8_t *r) { EXPECT_EQ(4, r[0]); }},
          {"exist of object 3, one level", EXIST, [&] { return resource(h, 1, 3, 0, 0); }, YMRA_LWM2M_EXIST_RES,
           [](const uint8_t *r) {
             // Object 3 is not on this client and answers 5, while 33205 in the next row answers
             // 6: the two refusals are kept apart.
             EXPECT_EQ(5, r[0]);
             EXPECT_EQ(0, reinterpret_cast<const YMRA_LWM2M_EXIST_RES_T *>(r)->exists);
           }},
          {"exist of an absent object 33205", EXIST, [&] { return resource(h, 1, 33205, 0, 0); }, YMRA_LWM2M_EXIST_RES,
           [](const uint8_t *r) { EXPECT_EQ(6, r[0]); }},
          {"exist of level 0", EXIST, [&] { return resource(h, 0, 0, 0, 0); }, YMRA_LWM2M_EXIST_RES,
           [](const uint8_t *r) {
             // With level 0 the ids are not looked at as a path to anything: the question is about
             // the root, which exists.
             EXPECT_EQ(0, r[0]);
             EXPECT_EQ(1, reinterpret_cast<const YMRA_LWM2M_EXIST_RES_T *>(r)->exists);
           }},
          {"list of 1 (of 2)", LIST,
           [&] {
             // The request states room for 1 entry although list has 2. The client has two to
             // report, so one is left out and more must be 1.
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
             // The keys are a block of their own, hanging from the payload. The loop frees only
             // the payload itself, which leaves this block to ostrel_lwm2m_api_release_parts.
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
      // The order matters: release_parts finds the blocks that hang from a payload through the
      // payload, so it has to run before the payload is freed. The answer is checked last, from
      // the copy in g_heard.
      for (const Row &r : rows) {
        g_heard = {};
        void *p = r.payload();
        ostrel_lwm2m_sm_manage_response(&sm, r.id, 0, p);
        ostrel_lwm2m_api_release_parts(r.id, p);
        ymra_os_free(p);
        // An ASSERT, because the record was just zeroed: with no answer, a check that expects
        // result 0 would pass on the empty record.
        ASSERT_EQ(1, g_heard.calls) << r.what;
        EXPECT_EQ(r.event, g_heard.event) << r.what;
        r.check(g_heard.record);
      }

      // The enable state read answers the asker alone with the state's word.
      ymra_lwm2m_handle *other = nullptr;
      // Opened with the same handler, so an answer sent to every open handle would be counted
      // twice. The single call expected below shows that only h, named in the payload, was told.
      ASSERT_EQ(1, ymra_lwm2m_init(&other, hear, 0));
      // Changed from ACTIVE so that the answer must come from the state at the time of the
      // request. The word in status includes its quotation marks: "IDLE" with them is six
      // characters.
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
      // One byte, where the monitoring request wants a 16-bit word. It lies on the stack and stays
      // the test's, so only the payload is freed afterwards.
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

// The record a request answers with (the payload released), heard once.
const uint8_t *answer_to(LwM2MStateMachine &sm, uint32_t id, void *p) {
  // The pointer returned leads into g_heard, which the next request overwrites: a caller that
  // needs a record for longer must copy it. The payload is used up here and must not be touched
  // again.
  g_heard = {};
  ostrel_lwm2m_sm_manage_response(&sm, id, 0, p);
  ostrel_lwm2m_api_release_parts(id, p);
  ymra_os_free(p);
  // EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value. After a
  // failure here the record is still all zero and its result reads as 0.
  EXPECT_EQ(1, g_heard.calls) << id;
  return g_heard.record;
}

// The resource access by agent refuses what the client operations never
// see: an agent without a queue, a data pointer already set, an id no
// level holds, a resource its definition does not allow, a path that is
// not valid or not whitelisted.
TEST(AgentAnswers, TheResourceAccessByAgentChecksItsPathFirst) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      uint8_t block[548] = {};
      block[363] = 1;
      lwm2mtest::Client c(lwm2mtest::standard_values(), block);
      ASSERT_NE(nullptr, c.context);
      // The state machine returned is dropped: these calls take a path that names an agent, and
      // need just the client entered in the task table.
      active_agent0(c.context);
      agenttest::TraceLines t;
      const uint8_t *data = nullptr;
      const uint8_t seen = 1;
      int32_t length = 0;
      uint16_t type = 0;
      const uint32_t none = 0xFFFFFFFFu;
      const ostrel_lwm2m_res_path lifetime = {0, 1, 0, 1, none}, trigger = {0, 1, 0, 8, none};
      // Each differs from lifetime in one field. The path's fields are wider than 16 bits, so
      // 70000 has to be refused by range: cut to 16 bits it would become object instance 4464.
      const ostrel_lwm2m_res_path agent5 = {5, 1, 0, 1, none}, wide = {0, 70000, 0, 1, none};
      EXPECT_EQ(0, ostrel_lwm2m_obj_if_read(&lifetime, &data, &length, &type));
      EXPECT_EQ(4, length);
      EXPECT_EQ(6, ostrel_lwm2m_obj_if_read(&lifetime, &data, &length, &type)) << "data already set";
      // The successful read left data set, and a set pointer is refused with 6. Clearing it makes
      // sure that the 6 of the next two calls comes from the agent and the instance id.
      data = nullptr;
      EXPECT_EQ(6, ostrel_lwm2m_obj_if_read(&agent5, &data, &length, &type));
      EXPECT_EQ(6, ostrel_lwm2m_obj_if_read(&wide, &data, &length, &type));
      EXPECT_EQ(1, ostrel_lwm2m_obj_if_read(&trigger, &data, &length, &type)) << "executable only";
      EXPECT_EQ(3, ostrel_lwm2m_obj_if_write(&trigger, &seen, 1, 0, &type));
      EXPECT_TRUE(t.has("Resource not writable"));
      EXPECT_EQ(6, ostrel_lwm2m_obj_if_write(&lifetime, nullptr, 4, 0, &type));
      EXPECT_EQ(6, ostrel_lwm2m_obj_if_exec(nullptr));
      // The path that read refused with 1 and write with 3 is accepted here, so those refusals
      // came from the operation and not from the path.
      EXPECT_EQ(0, ostrel_lwm2m_obj_if_exec(&trigger));
      const ostrel_lwm2m_res_path gap = {0, 3, 65535, 1, none};  // a resource below no instance
      EXPECT_EQ(5, ostrel_lwm2m_obj_if_get(&gap, &data, &length));
      // The same path was read with 0 above. The get looks for whitelisted values only, so being
      // readable on the client is not enough.
      EXPECT_EQ(1, ostrel_lwm2m_obj_if_get(&lifetime, &data, &length)) << "not whitelisted";
      EXPECT_EQ(6, ostrel_lwm2m_obj_if_get(nullptr, &data, &length));
    });
  }));
}

// Writes the handle into the first bytes of the zeroed payload, so T must have its handle as first
// member. A type laid out differently would get the pointer in some other field.
template <class T>
T *payload(ymra_lwm2m_handle *h) {
  auto *p = static_cast<T *>(ymra_os_calloc(sizeof(T)));
  *reinterpret_cast<ymra_lwm2m_handle **>(p) = h;
  return p;
}

// The firmware-update requests, the services switches (parameters 6 to
// 8) and the cipher restriction, on the maker's agent: what each answers
// and what it leaves in the agent's files and state.
TEST(AgentAnswers, FirmwareUpdateServicesAndCipherRequests) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      lwm2mtest::Client c(lwm2mtest::standard_values());
      ASSERT_NE(nullptr, c.context);
      static LwM2MAppConfig cfg{};
      ASSERT_EQ(0, setTaskAgentId(0, 0));
      // Entered before active_agent0() is called, which then finds this configuration and puts the
      // client into it. It is static because the table holds its address.
      ASSERT_EQ(0, setTaskAppConfig(0, &cfg));
      ASSERT_EQ(0, setTaskState(0, 1));
      agenttest::TraceLines t;
      LwM2MStateMachine sm = active_agent0(c.context);
      ymra_lwm2m_handle *h = nullptr;
      ASSERT_EQ(1, ymra_lwm2m_init(&h, hear, 0));
      // Reads every kind of answer through one type, and the callers use only its result. Other
      // fields have to be read from g_heard with the type that belongs to the request.
      auto run = [&](uint32_t id, void *p) {
        return reinterpret_cast<const YMRA_LWM2M_CFG_ENTRY_RES_T *>(answer_to(sm, id, p));
      };
      auto fota_cfg = [&](int32_t mode, int32_t option) {
        auto *p = payload<Lwm2mModePayload>(h);
        p->mode = mode;
        p->option = option;
        return run(FOTA_CFG_REQ, p)->result;
      };
      // The status answer is written into this array: word 0 is the state and word 1, during a
      // wait, the seconds left. It has to be read after fota_status() has returned.
      uint32_t status[3] = {};
      auto fota_status = [&] {
        auto *p = payload<Lwm2mBufferPayload>(h);
        p->buffer = status;
        return run(FOTA_STATUS_REQ, p)->result;
      };

      // Mode and option are checked, stored in the two files and loaded.
      EXPECT_EQ(1, fota_cfg(5, 0));
      EXPECT_EQ(1, fota_cfg(1, 2));
      EXPECT_EQ(0, fota_cfg(1, 1));
      uint32_t mode = 9, action = 9;
      ASSERT_EQ(0, ostrel_lwm2m_fota_get_config(0, &mode, &action));
      EXPECT_EQ(1u, mode);
      EXPECT_EQ(1u, action);
      EXPECT_EQ(std::string("\x01\0\0\0", 4), agenttest::get_file("/lwm2m/VRK/config/fotaMode"));
      // Clears the details in memory, so that the mode and the time-out action found next can only
      // have come from the two files.
      cfg.fotaDetails = {};
      ASSERT_EQ(0, ostrel_lwm2m_fota_mode_get(&mode));
      EXPECT_EQ(1u, mode);
      EXPECT_EQ(1u, cfg.fotaDetails.toutAction);

      // Mode 1: an update goes ahead at once; a download waits for the
      // host's acknowledgement, and while it waits the mode stays.
      uint32_t decision = 9;
      // The second argument is the event: 0 a reset, 1 a download, 2 an update. The decision comes
      // back as 0 to wait, 1 to go ahead, 2 to reset.
      ASSERT_EQ(0, ostrel_lwm2m_fota_event_cb(0, 2, &decision));
      EXPECT_EQ(1u, decision);
      EXPECT_EQ(7u, cfg.fotaDetails.intStatus);
      ASSERT_EQ(0, ostrel_lwm2m_fota_event_cb(0, 1, &decision));
      EXPECT_EQ(0u, decision);
      ASSERT_EQ(0, fota_status());
      EXPECT_EQ(2u, status[0]);
      // The window is seven days, 7 * 86,400 = 604,800 s. The ten seconds below it allow for the
      // time that passes between the event and the status request.
      EXPECT_GE(status[1], 604790u);
      EXPECT_LE(status[1], 604800u);
      EXPECT_EQ(1, fota_cfg(0, 0));
      EXPECT_TRUE(t.has("FOTA SM is active: request rejected"));
      ASSERT_EQ(0, ostrel_lwm2m_fota_event_cb(0, 1, &decision));
      EXPECT_EQ(0u, decision) << "not acknowledged yet";
      {
        auto *p = payload<Lwm2mModePayload>(h);
        p->mode = 1;
        EXPECT_EQ(0, run(FOTA_ACK_REQ, p)->result);
        // run() leaves g_heard as it was, so the event id of the acknowledgement can still be
        // checked after its result.
        EXPECT_EQ(YMRA_LWM2M_FOTA_ACK_RES, g_heard.event);
      }
      ASSERT_EQ(0, ostrel_lwm2m_fota_event_cb(0, 1, &decision));
      EXPECT_EQ(1u, decision);
      ASSERT_EQ(0, fota_status());
      EXPECT_EQ(3u, status[0]);
      // A reset clears the wait; mode 4 reports 8.
      ASSERT_EQ(0, ostrel_lwm2m_fota_event_cb(0, 0, &decision));
      EXPECT_EQ(2u, decision);
      // Accepted only because the reset ended the wait; a change of mode during one is rejected,
      // as above.
      EXPECT_EQ(0, fota_cfg(4, 0));
      ASSERT_EQ(0, fota_status());
      EXPECT_EQ(8u, status[0]);
      EXPECT_EQ(-2, ostrel_lwm2m_fota_event_cb(0, 4, &decision));
      // Mode 3: a wait of two days leaves 432,000 s of the window; past
      // seven days the time-out action decides (0 resets, 1 goes ahead).
      constexpr uint64_t kDay = 86400000;
      // Each round starts with a reset, since the configuration would be refused while a wait is
      // active. The inner action hides the variable of the same name above.
      for (uint32_t action : {0u, 1u}) {
        ASSERT_EQ(0, ostrel_lwm2m_fota_event_cb(0, 0, &decision));
        ASSERT_EQ(0, fota_cfg(3, int32_t(action)));
        ASSERT_EQ(0, ostrel_lwm2m_fota_event_cb(0, 2, &decision));
        EXPECT_EQ(0u, decision);
        // Moves the start of the wait back instead of sleeping. opTime counts milliseconds and the
        // status seconds: 604,800 - 172,800 leaves 432,000.
        cfg.fotaDetails.opTime -= 2 * kDay;
        ASSERT_EQ(0, fota_status());
        EXPECT_EQ(6u, status[0]);
        EXPECT_GE(status[1], 431990u);
        EXPECT_LE(status[1], 432000u);
        // With the two days above, the wait is now seven days and one second old, 604,801 s, just
        // past the window. The event then asks again, and the time-out action decides.
        cfg.fotaDetails.opTime -= 5 * kDay + 1000;
        ASSERT_EQ(0, ostrel_lwm2m_fota_event_cb(0, 2, &decision));
        EXPECT_EQ(action ? 1u : 2u, decision) << action;
        EXPECT_EQ(action ? 7u : 0u, cfg.fotaDetails.intStatus) << action;
      }

      // Parameter 7 (bootstrap finished) is switched, read back and kept
      // in the service file.
      auto cfg_req = [&](uint32_t param, uint32_t act, uint32_t value) {
        const YMRA_LWM2M_CFG_PARAMS q = {0, param, act, value};
        auto *p = payload<Lwm2mRecordPayload>(h);
        p->record = ymra_os_calloc(sizeof q);
        std::memcpy(p->record, &q, sizeof q);
        run(CFG, p);
        // Returned by value, so the copy outlives the next request. In the query, act 0 writes the
        // parameter and act 1 reads it.
        return *reinterpret_cast<const YMRA_LWM2M_CFG_RES_T *>(g_heard.record);
      };
      EXPECT_EQ(0, cfg_req(7, 0, 1).result);
      const YMRA_LWM2M_CFG_RES_T got = cfg_req(7, 1, 0);
      EXPECT_EQ(0, got.result);
      EXPECT_EQ(1u, got.read);
      EXPECT_EQ(1u, got.value);
      // Parameter 7 is kept under key 1; keys 0 and 2 stay off.
      EXPECT_EQ("0=0\r\n1=1\r\n2=0\r\n", agenttest::get_file("/lwm2m/VRK/config/serviceMgmt"));
      // Parameter 6 starts and stops positioning through the GNSS service.
      EXPECT_EQ(0, cfg_req(6, 0, 1).result);
      EXPECT_EQ(1u, cfg_req(6, 1, 0).value);
      EXPECT_EQ(0, cfg_req(6, 0, 0).result);
      EXPECT_EQ(0u, cfg_req(6, 1, 0).value);
      EXPECT_FALSE(t.has("unable to start gnss service"));
      EXPECT_EQ(1, cfg_req(8, 2, 0).result);
      EXPECT_TRUE(t.has("Invalid actionId value 2"));

      // Cipher mode 1 answers 0 and is kept for new sessions; 2 fails.
      auto cipher = [&](int32_t m) {
        auto *p = payload<Lwm2mModePayload>(h);
        p->mode = m;
        return run(CIPHER_CFG_REQ, p)->result;
      };
      EXPECT_EQ(0, cipher(1));
      uint32_t stored = 9;
      ASSERT_EQ(0, ostrel_lwm2m_cipher_mode_read(0, &stored));
      EXPECT_EQ(1u, stored);
      EXPECT_EQ(1, cipher(2));
      EXPECT_TRUE(t.has("Invalid cipher mode"));
      EXPECT_EQ(0, cipher(0));
      ASSERT_EQ(0, ostrel_lwm2m_cipher_mode_read(0, &stored));
      EXPECT_EQ(0u, stored);
      ymra_os_free(sm.answers);
      ymra_lwm2m_deinit(h);
      // Taken out of the table because cfg.client points to the client of c, which ends with this
      // scope, while the static cfg would stay reachable.
      setTaskAppConfig(0, nullptr);
    });
  }));
}

// The Device object's custom values: whitelisted in the shared group with
// their defaults (a persisted value wins), set and read back through the
// API, kept in their value file; a resource not whitelisted is refused.
TEST(AgentAnswers, DeviceCustomValuesAreSetKeptAndReadBack) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      agenttest::mkdirs("/lwm2m/custom");
      // The value is 50, low byte first. The file must be there before the defaults are
      // whitelisted, because that is when a persisted value takes the place of the default.
      agenttest::put_file("/lwm2m/custom/3_0_9_0", std::string("\x32\0\0\0", 4));
      ASSERT_EQ(0, ostrel_lwm2m_whitelist_device_defaults(0));
      lwm2mtest::Client c(lwm2mtest::standard_values());
      ASSERT_NE(nullptr, c.context);
      LwM2MStateMachine sm = active_agent0(c.context);
      ymra_lwm2m_handle *h = nullptr;
      ASSERT_EQ(1, ymra_lwm2m_init(&h, hear, 0));
      auto run = [&](uint32_t id, Lwm2mResourcePayload *p) { return answer_to(sm, id, p)[0]; };
      uint8_t buffer[32] = {};
      // Gives the value's bytes as text, or the result code as a digit when the request fails: "4"
      // below means refused. The buffer is cleared each time so that no earlier value shows
      // through.
      auto get = [&](uint16_t r, uint32_t size = sizeof buffer) {
        std::memset(buffer, 0, sizeof buffer);
        const uint8_t rc = run(GET_REQ, resource(h, 3, 3, 0, r, buffer, size));
        return rc ? std::to_string(rc) : std::string(reinterpret_cast<char *>(buffer),
                                                      reinterpret_cast<const YMRA_LWM2M_GET_RES_T *>(g_heard.record)->length);
      };
      EXPECT_EQ("CellularModule", get(17));
      EXPECT_EQ(std::string("\x32\0\0\0", 4), get(9)) << "the persisted value, not the default 100";
      auto *data = static_cast<uint8_t *>(ymra_os_calloc(1));
      data[0] = 'X';
      EXPECT_EQ(0, run(SET_REQ, resource(h, 3, 3, 0, 17, data, 1)));
      EXPECT_EQ("X", get(17));
      EXPECT_EQ("X", agenttest::get_file("/lwm2m/custom/3_0_17_0"));
      EXPECT_EQ("4", get(17, 0)) << "a buffer too small";
      auto *two = static_cast<uint8_t *>(ymra_os_calloc(2));
      EXPECT_EQ(4, run(SET_REQ, resource(h, 3, 3, 0, 20, two, 2))) << "2 bytes for an integer";
      // The refused 2 bytes changed nothing: the value is still its default of four zero bytes.
      EXPECT_EQ(std::string(4, '\0'), get(20));
      auto *y = static_cast<uint8_t *>(ymra_os_calloc(1));
      EXPECT_EQ(4, run(SET_REQ, resource(h, 3, 3, 0, 18, y, 1))) << "not whitelisted";
      EXPECT_EQ("4", get(18));
      EXPECT_NE(std::string::npos, agenttest::get_file("/lwm2m/custom/white_listed").find("3_0_17_0\r\n"));
      ymra_os_free(sm.answers);
      ymra_lwm2m_deinit(h);
    });
  }));
}

}  // namespace
