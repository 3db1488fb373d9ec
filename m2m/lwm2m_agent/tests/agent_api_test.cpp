// The LWM2M API's calls on the booted image, from a task that holds agent
// 0's slot and queue: one table of arguments and answers (what each call
// refuses, and what it posts), the handle that outlives its deinit while
// a request is due, and the lists and whitelist the answers use.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "agent_harness.h"
#include "ostrel_lwm2m_init.h"
#include "ostrel_lwm2m_nfyack.h"
#include "ostrel_lwm2m_primitives.h"
#include "ostrel_lwm2m_sm_response.h"
#include "ostrel_lwm2m_whitelist.h"
#include "ymra_lwm2m.h"

namespace {

// Takes the next primitive off agent 0's queue: its id (0 when none) and
// the payload, which the caller releases with release().
uint32_t take(void **payload) {
  uint32_t id = 0;
  *payload = nullptr;
  // An empty queue gives 0 with a null payload, which the callers use to tell that nothing was
  // posted and to end a drain.
  if (ostrel_lwm2m_primitive_receive(0, &id, payload) != 0) return 0;
  return id;
}
// Only for requests of the API, whose payload starts with the handle. The two indications received
// further down start with other data, so they are freed directly.
void release(uint32_t id, void *payload) {
  ostrel_lwm2m_api_release_parts(id, payload);
  // Reads the handle out of the payload, so it must come before the free. Retiring the last
  // request of a closed handle lets its record go: the handle must not be used after that.
  ymra_lwm2m_request_retired(*static_cast<ymra_lwm2m_handle **>(payload));
  ymra_os_free(payload);
}

// Needed because ymra_lwm2m_init refuses a null handler. The tests here look at what is posted to
// the queue, not at events.
void ignore(void *, uint32_t, uint32_t, void *, uintptr_t) {}

// Agent 0 valid with its queue live, on the calling task.
void own_agent0() {
  // Sets up the table first and the agent in it after that: the queue is created for a slot that
  // is already valid. The calls answer 0 on success, while ostrel_lwm2m_primitive_ready answers 1
  // for a queue that is live.
  initTaskTable();
  ASSERT_EQ(0, setTaskAgentId(0, 0));
  ASSERT_EQ(0, setTaskState(0, 1));
  ASSERT_EQ(0, ostrel_lwm2m_queue_create(0));
  ASSERT_EQ(1, ostrel_lwm2m_primitive_ready(0));
}

// No state machine runs, so a posted request stays in agent 0's queue until the test takes it.
// That makes both halves of a call visible: the answer given at once, and the primitive left
// behind with its payload.
TEST(AgentApi, CallsRefuseBadArgumentsAndPostWhatTheyTake) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      own_agent0();
      agenttest::TraceLines t;
      ymra_lwm2m_handle *h = nullptr;
      ASSERT_EQ(-1, ymra_lwm2m_init(&h, nullptr, 0));
      ASSERT_EQ(1, ymra_lwm2m_init(&h, ignore, 0));
      const YMRA_LWM2M_RES_PATH p3 = {3, 1, 0, 1, 0};
      const YMRA_LWM2M_RES_PATH p16 = {3, 16, 1, 0, 0};
      uint8_t buf[16];
      uint16_t word = 0x0100;
      YMRA_LWM2M_KEYS_T keys{};
      std::strcpy(keys.endpointName, "ep");
      YMRA_LWM2M_KEYS_T long_key{};
      std::memset(long_key.psk, 'k', 64);
      long_key.psk[64] = 'x';  // no terminator within the field
      YMRA_LWM2M_CIPHER_CFG_ENTRY entries[4];
      const YMRA_LWM2M_ENABLE_PARAMS kind2 = {0, 1, 5, 5, 2}, enable = {1, 1, 5, 5, 0};
      const YMRA_LWM2M_STS_PARAMS sts_bad_url = {1, "http://x", 8, 0, 0}, sts_key12 = {0, nullptr, 0, 0, 12},
                                  sts_key0 = {0, nullptr, 0, 0, 0}, sts_type3 = {3, nullptr, 0, 0, 0},
                                  sts_type5 = {5, nullptr, 0, 0, 0}, sts_key10 = {0, nullptr, 0, 0, 10}, sts_url = {1, "coaps://dm:5684", 15, 1, 0};
      // The answers seen here are 1 for a call that was taken, -1 for a bad argument, -2 for an
      // agent that is not valid and 0 for other refusals. An answer of 1 doesn't imply a post: the
      // configuration calls return 1 with posted 0.
      struct Row {
        const char *what;
        std::function<int32_t()> call;
        int32_t answer;
        uint32_t posted;  // the primitive id, 0 for none
      };
      // The order of the rows matters. The key 10 row writes the server file that the next key 0
      // row finds with an empty entry, the second odis index 1 needs the first, and agent config 1
      // points the handle at agent 1 until the last row sets it back to 0.
      const std::vector<Row> rows = {
          {"enable kind 2", [&] { return ymra_lwm2m_enable(h, &kind2); }, -1, 0},
          {"enable", [&] { return ymra_lwm2m_enable(h, &enable); }, 1, ENABLE_REQ},
          {"ack 2", [&] { return ymra_lwm2m_ack(h, 2); }, -1, 0},
          {"ack 1", [&] { return ymra_lwm2m_ack(h, 1); }, 1, ACK_REQ},
          {"read without buffer", [&] { return ymra_lwm2m_read(h, &p3, nullptr, 16); }, -1, 0},
          {"read", [&] { return ymra_lwm2m_read(h, &p3, buf, sizeof buf); }, 1, READ_REQ},
          {"write of 0 bytes", [&] { return ymra_lwm2m_write(h, &p3, buf, 0); }, 1, WRITE_REQ},
          {"set of 0 bytes", [&] { return ymra_lwm2m_set(h, &p3, buf, 0); }, -1, 0},
          {"get of size 0", [&] { return ymra_lwm2m_get(h, &p3, buf, 0); }, -1, 0},
          {"sts type 3", [&] { return ymra_lwm2m_sts(h, &sts_type3); }, -1, 0},
          {"sts malformed URL", [&] { return ymra_lwm2m_sts(h, &sts_bad_url); }, 0, 0},
          {"sts key 12", [&] { return ymra_lwm2m_sts(h, &sts_key12); }, 0, 0},
          {"sts key 0 (no built-in server set)", [&] { return ymra_lwm2m_sts(h, &sts_key0); }, 0, 0},
          {"sts type 5", [&] { return ymra_lwm2m_sts(h, &sts_type5); }, 1, STS_REQ},
          {"sts key 10 (set)", [&] {
             // Written only now, so that the earlier key 0 row meets no file at all. Key 0 gets an
             // empty entry and key 10 a URL.
             agenttest::mkdirs("/lwm2m/config");
             agenttest::put_file("/" YMRA_LWM2M_STS_SERVERS_FILE, "0=\r\n10=coap://bs.test:5683\r\n");
             return ymra_lwm2m_sts(h, &sts_key10);
           }, 1, STS_REQ},
          {"sts key 0 (set empty)", [&] { return ymra_lwm2m_sts(h, &sts_key0); }, 0, 0},
          {"sts coaps URL", [&] { return ymra_lwm2m_sts(h, &sts_url); }, 1, STS_REQ},
          {"mon", [&] { return ymra_lwm2m_mon(h, &p3, &word); }, 1, MON_REQ},
          {"nfyack uri of 4 levels", [&] {
             const YMRA_LWM2M_RES_PATH p4 = {4, 1, 0, 1, 0};
             return ymra_lwm2m_nfyack_uri(h, 1, &p4);
           }, -1, 0},
          {"nfyack list of 0", [&] { return ymra_lwm2m_nfyack_list(h, nullptr, 0); }, -1, 0},
          {"injkeys 0 without keys", [&] { return ymra_lwm2m_injkeys(h, 0, nullptr); }, -1, 0},
          {"injkeys with a 65-character key", [&] { return ymra_lwm2m_injkeys(h, 0, &long_key); }, -1, 0},
          {"injkeys 4", [&] { return ymra_lwm2m_injkeys(h, 4, &keys); }, -1, 0},
          {"injkeys 2 without keys", [&] { return ymra_lwm2m_injkeys(h, 2, nullptr); }, 1, INJKEYS_REQ},
          {"injkeys 0", [&] { return ymra_lwm2m_injkeys(h, 0, &keys); }, 1, INJKEYS_REQ},
          {"cipher read of 0", [&] { return ymra_lwm2m_cipher_cfg_read(h, entries, 0); }, -1, 0},
          {"cipher read of 4", [&] { return ymra_lwm2m_cipher_cfg_read(h, entries, 4); }, -1, 0},
          {"cipher mode 2", [&] { return ymra_lwm2m_cipher_cfg(h, 2); }, -1, 0},
          {"fota cfg mode 5", [&] { return ymra_lwm2m_fota_cfg(h, 5, 0); }, -1, 0},
          {"list of 0", [&] { return ymra_lwm2m_list(h, nullptr, 0); }, -1, 0},
          {"exist", [&] { return ymra_lwm2m_exist(h, &p16); }, 1, EXIST},
          {"agent config 5", [&] { return ymra_lwm2m_agent_config(h, 5); }, -1, 0},
          {"odis index 5", [&] { return ymra_lwm2m_odis_config(h, 5, "a"); }, -1, 0},
          {"odis index 4", [&] { return ymra_lwm2m_odis_config(h, 4, "a"); }, 0, 0},
          {"odis index 1", [&] { return ymra_lwm2m_odis_config(h, 1, "a"); }, 1, 0},
          {"odis index 1 again", [&] { return ymra_lwm2m_odis_config(h, 1, "b"); }, 0, 0},
          {"odis set: agent 2 not valid", [&] { return ymra_lwm2m_odis_set(h, 0); }, -2, 0},
          {"agent config 1", [&] { return ymra_lwm2m_agent_config(h, 1); }, 1, 0},
          {"read for agent 1 (not valid)", [&] { return ymra_lwm2m_read(h, &p3, buf, sizeof buf); }, -2, 0},
          {"nfyack status for agent 1", [&] { return ymra_lwm2m_nfyack_status(h, 0, 0); }, -2, 0},
          {"agent config 0", [&] { return ymra_lwm2m_agent_config(h, 0); }, 1, 0},
      };
      for (const Row &r : rows) {
        EXPECT_EQ(r.answer, r.call()) << r.what;
        void *payload = nullptr;
        // Takes from the queue even when nothing should be there, so an unexpected post is caught
        // in its own row and not blamed on the next.
        const uint32_t id = take(&payload);
        EXPECT_EQ(r.posted, id) << r.what;
        if (!payload) continue;
        EXPECT_EQ(h, *static_cast<ymra_lwm2m_handle **>(payload)) << r.what << ": the payload names the asker";
        if (id == WRITE_REQ) {
          const auto *q = static_cast<Lwm2mResourcePayload *>(payload);
          EXPECT_NE(nullptr, q->data) << "a one-byte copy for 0 bytes";
          EXPECT_EQ(0u, q->length);
        }
        if (id == STS_REQ) {
          const auto *q = static_cast<Lwm2mResourcePayload *>(payload);
          // Built with the length, so it doesn't depend on a terminator after the text. For an STS
          // request, levels holds the type.
          const std::string text(static_cast<const char *>(q->data), q->length);
          // Three rows get here: type 5 carries no text, the URL row has its flag set, and key 10
          // has it clear and carries the URL looked up in the server file.
          EXPECT_EQ(q->levels == 5 ? "" : q->flag ? "coaps://dm:5684,1" : "coap://bs.test:5683,1", text) << r.what;
        }
        if (id == INJKEYS_REQ) {
          // The keys travel in a copy: the caller's record may go at once.
          const auto *q = static_cast<Lwm2mInjkeysPayload *>(payload);
          // Action 0 brought keys and action 2 was called with none, so the payload must hold a
          // copy in the one case and null in the other.
          if (q->action == 0) {
            ASSERT_NE(nullptr, q->keys);
            EXPECT_NE(static_cast<const void *>(&keys), static_cast<const void *>(q->keys));
            EXPECT_STREQ("ep", q->keys->endpointName);
          } else {
            EXPECT_EQ(nullptr, q->keys);
          }
        }
        // Last in the loop, since the checks above read the payload and the blocks that hang from
        // it.
        release(id, payload);
      }
      EXPECT_TRUE(t.has("server specified not existent"));
      EXPECT_TRUE(t.has("malformed URL"));
      // The refused key was 64 times k. Looking for only eight in a row also finds a shortened
      // piece of it.
      EXPECT_FALSE(t.has("kkkkkkkk")) << "no key reaches a trace";

      // The queue is full at 25: the call answers 0 and posts nothing.
      int32_t last = 1;
      uint32_t posted = 0;
      // Counts the calls that answered 1 and stops at the first other answer. With room for 25,
      // the 26th call returns 0 and posted stays at 25. The limit of 40 ends the loop if the queue
      // should never fill.
      for (int i = 0; i < 40 && last == 1; i++) posted += (last = ymra_lwm2m_get_stat(h)) == 1;
      EXPECT_EQ(0, last);
      EXPECT_EQ(LWM2M_QUEUE_CAPACITY, posted);
      // Empties the queue and retires all these requests, so that the handle has exactly one due
      // in the next part.
      for (void *payload = nullptr; uint32_t id = take(&payload);) release(id, payload);

      // A handle closed while a request is due: out of the list at once,
      // its record kept until the request is retired, no event for it.
      ASSERT_EQ(1, ymra_lwm2m_get_stat(h));
      EXPECT_EQ(1, ymra_lwm2m_deinit(h));
      EXPECT_EQ(0, ymra_lwm2m_handle_is_open(h));
      EXPECT_EQ(0, ymra_lwm2m_deinit(h));
      void *payload = nullptr;
      ASSERT_EQ(uint32_t(GET_STAT_REQ), take(&payload));
      // Must stay before the release: h is closed but its record still exists, because the request
      // taken above is not yet retired.
      ostrel_lwm2m_api_send_event(h, YMRA_LWM2M_GET_STAT_RES, buf, 12);  // dropped, not called
      release(GET_STAT_REQ, payload);
    });
  }));
}

// Both lists hold six entries and refuse a seventh. What they post is taken straight from agent
// 0's queue and compared field by field.
TEST(AgentApi, NotifyAcknowledgementAndMonitoringListsKeepTheirBounds) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      own_agent0();
      agenttest::TraceLines t;
      uint8_t array[8 * 8];
      // Goes in as the room in the array, in entries of 8 bytes, and comes out as the number
      // listed. It is 0 after the first call and has to be set to 8 again before the next.
      uint32_t count = 8;
      ASSERT_EQ(0, ostrel_lwm2m_nfyack_get_list(3, array, &count));
      EXPECT_EQ(0u, count) << "an agent that never added anything";
      for (uint16_t r = 0; r < 6; r++) {
        const LwM2MUri p = {3, 0, r, 0};
        EXPECT_EQ(0, ostrel_lwm2m_nfyack_uri(0, 1, &p));
        // If a repeated path took a second entry, the six places would be used up after r = 2 and
        // the call for r = 3 would fail.
        EXPECT_EQ(0, ostrel_lwm2m_nfyack_uri(0, 1, &p)) << "the same path again keeps one entry";
      }
      const LwM2MUri seventh = {3, 0, 9, 0}, absent = {4, 0, 0, 0}, listed = {3, 0, 2, 0};
      EXPECT_EQ(-1, ostrel_lwm2m_nfyack_uri(0, 1, &seventh));
      EXPECT_TRUE(t.has("List full, impossible to add further elements"));
      EXPECT_EQ(0, ostrel_lwm2m_nfyack_uri(0, 0, &absent)) << "removing a path not listed";
      count = 8;
      ASSERT_EQ(0, ostrel_lwm2m_nfyack_get_list(0, array, &count));
      EXPECT_EQ(6u, count);
      // With the switch off a listed path's result posts nothing; on, it does.
      EXPECT_EQ(-1, ostrel_lwm2m_nfyack_send_ind(0, &listed, 1, 1));
      uint8_t on = 1;
      ASSERT_EQ(0, ostrel_lwm2m_nfyack_status(0, 1, &on));
      // The switch is on now, so this refusal comes from the list alone. A result is posted only
      // when both the switch and the list allow it.
      EXPECT_EQ(-1, ostrel_lwm2m_nfyack_send_ind(0, &seventh, 1, 1)) << "not listed";
      ASSERT_EQ(0, ostrel_lwm2m_nfyack_send_ind(0, &listed, 7, 1));
      void *payload = nullptr;
      uint32_t id = 0;
      ASSERT_EQ(0, ostrel_lwm2m_primitive_receive(0, &id, &payload));
      EXPECT_EQ(uint32_t(NFYACK_IND), id);
      // The payload is read as 16-bit words: the object in word 0, the resource in word 2 and the
      // server in word 5.
      uint16_t words[6];
      std::memcpy(words, payload, sizeof words);
      EXPECT_EQ(3, words[0]);
      EXPECT_EQ(2, words[2]);
      EXPECT_EQ(7, words[5]) << "the short server id";
      ymra_os_free(payload);

      // Monitoring: objects, by the handle that asked; a seventh fails.
      for (uint16_t o = 1; o <= 6; o++) {
        const LwM2MUri p = {o, 0, 0, 0};
        // 0x1234 is a bare number, not an open handle. It is stored with the entry and comes back
        // as the owner in the indication.
        EXPECT_EQ(0, ostrel_lwm2m_mon_set(0x1234, &p, 1, LWM2M_MON_LIMIT));
      }
      const LwM2MUri obj7 = {7, 0, 0, 0};
      EXPECT_EQ(-1, ostrel_lwm2m_mon_set(0x1234, &obj7, 1, LWM2M_MON_LIMIT));
      EXPECT_TRUE(t.has("Failed managing monitoring request. MAX LIST SIZE REACHED"));
      // Resource 14 was never named in a request: the entry for object 3 covers it, and the
      // indication carries the resource that changed.
      const LwM2MUri w3 = {3, 0, 14, 0}, w7 = {7, 0, 1, 0};
      ASSERT_EQ(0, ostrel_lwm2m_mon_send_ind(&w3));
      ASSERT_EQ(0, ostrel_lwm2m_primitive_receive(0, &id, &payload));
      EXPECT_EQ(uint32_t(MONITOR_IND), id);
      const auto *m = static_cast<const Lwm2mMonitorPayload *>(payload);
      EXPECT_EQ(3, m->object);
      EXPECT_EQ(14, m->resource);
      EXPECT_EQ(0x1234u, m->owner);
      ymra_os_free(payload);
      EXPECT_EQ(-3, ostrel_lwm2m_mon_send_ind(&w7)) << "an object not monitored posts nothing";
    });
  }));
}

// Follows a value through the size check, the shared whitelist, the files and memory. A refused
// value must leave the old one in place, and a default must not reach the agent's value file.
TEST(AgentApi, WhitelistedValuesFitTheirTypeAndPersist) {
  EXPECT_EQ(0, agenttest::boot([] {
    agenttest::on_task([] {
      own_agent0();
      agenttest::TraceLines t;
      struct Size {
        uint32_t type, size;
        int32_t fits;
      };
      // Each entry is a type, a size and whether they fit. Types 2 and 6 take the odd sizes 0 and
      // 99; type 3 refuses 2 bytes but takes 4, type 5 takes 1 and not 2, type 7 takes 8 and not
      // 4.
      for (const Size &s : std::vector<Size>{{2, 0, 1}, {6, 99, 1}, {3, 2, 0}, {3, 4, 1}, {4, 8, 1}, {5, 1, 1},
                                             {5, 2, 0}, {7, 4, 0}, {7, 8, 1}, {1, 4, 0}})
        EXPECT_EQ(s.fits, ostrel_lwm2m_whitelist_check_size(s.type, s.size)) << s.type << "/" << s.size;

      const LwM2MUri p = {3, 0, 30000, 65535};
      const uint8_t four[4] = {1, 0, 0, 0};
      LwM2MGenericData def{4, const_cast<uint8_t *>(four)};
      EXPECT_EQ(0, ostrel_lwm2m_whitelist_add(LWM2M_WL_SHARED, &p, &def, 3));
      // 7 means that the path is already listed. The file read below still has a single line for
      // it.
      EXPECT_EQ(7, ostrel_lwm2m_whitelist_add(LWM2M_WL_SHARED, &p, &def, 3));
      EXPECT_EQ(0, ostrel_lwm2m_whitelist_is_whitelisted(0, &p)) << "the shared group counts for every carrier";
      EXPECT_EQ("3_0_30000_65535\r\n", agenttest::get_file("/lwm2m/custom/white_listed"));
      const uint8_t two[2] = {5, 5}, eight[8] = {9, 0, 0, 0, 0, 0, 0, 0};
      // The path was added with type 3, which 2 bytes don't fit. The next set passes 8 bytes,
      // which do, although the default had 4: the size may change within what the type allows.
      EXPECT_EQ(-1, ostrel_lwm2m_set_custom(&p, two, 2));
      EXPECT_TRUE(t.has("New Value Validity error"));
      const uint8_t *v = nullptr;
      uint32_t n = 0;
      ASSERT_EQ(0, ostrel_lwm2m_get_custom(&p, &v, &n));
      EXPECT_EQ(4u, n) << "the old value stays";
      ASSERT_EQ(0, ostrel_lwm2m_set_custom(&p, eight, 8));
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(eight), 8),
                agenttest::get_file("/lwm2m/custom/3_0_30000_65535"));
      const LwM2MUri other = {3, 0, 30001, 65535};
      EXPECT_EQ(-3, ostrel_lwm2m_get_custom(&other, &v, &n));

      // From a definition while objects are defined: its type (a string
      // array is taken as a string), the default, the count of successes.
      Lwm2mResourceDefinition text{};
      text.type = 9;
      uint32_t counted = 0;
      const uint8_t name[] = {'M', 'o', 'd'};
      EXPECT_EQ(0, ostrel_lwm2m_whitelist_resource(&text, 0, 3, 0, 17, 65535, &counted, name, sizeof name));
      EXPECT_EQ(7, ostrel_lwm2m_whitelist_resource(&text, 0, 3, 0, 17, 65535, &counted, name, sizeof name));
      EXPECT_EQ(1, ostrel_lwm2m_whitelist_resource(nullptr, 0, 3, 0, 18, 65535, &counted, name, sizeof name));
      // The first call answered 0 and the second 7 for a path already listed, and both count. The
      // third had no definition, answered 1 and was not counted.
      EXPECT_EQ(2u, counted);
      EXPECT_TRUE(t.has("Failed to whitelist resource /3/0/18/65535."));
      const LwM2MUri seventeen = {3, 0, 17, 65535};
      ASSERT_EQ(0, ostrel_lwm2m_get_custom(&seventeen, &v, &n));
      EXPECT_EQ("Mod", std::string(reinterpret_cast<const char *>(v), n)) << "the default, in memory only";
      EXPECT_EQ("<missing>", agenttest::get_file("/lwm2m/VRK/custom/3_0_17_65535"));
      const uint8_t longer[] = {'L', 'o', 'n', 'g', 'e', 'r'};
      ASSERT_EQ(0, ostrel_lwm2m_set_custom(&seventeen, longer, sizeof longer)) << "a string of any size";
    });
  }));
}

}  // namespace
