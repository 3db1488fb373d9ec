// The resource graph from its callers' side: node creation order and
// waiting, aliases and markers, the aggregation plugins and the request
// pipeline, events and queries, and fatal definitions.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "ULogFront.h"
#include "dsr.h"
#include "kernel_harness.h"
#include "npa.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

// A one-resource test node whose driver records what it was given.
struct TestNode {
  // node points at res and carries this object's address as its data, so a TestNode must stay
  // where it was built for as long as the graph may use it.
  npa_resource_definition res;
  npa_node_definition node;
  // Includes the driver call made while the node is created, so a node that has just been defined
  // holds one entry before any client issues a request.
  std::vector<npa_resource_state> calls;
  TestNode(const char *name, const npa_resource_plugin *plugin, npa_resource_state max = 1000, uint32_t attr = 0)
      : res{name, "units", max, plugin, attr, nullptr, nullptr, nullptr, nullptr},
        node{name, driver, 0, this, 0, nullptr, 1, &res} {}
  // Static, because the graph stores a plain function pointer; the object is found again through
  // the node's data. Returning s unchanged accepts the state as requested.
  static npa_resource_state driver(npa_resource *r, npa_client *, npa_resource_state s) {
    static_cast<TestNode *>(r->node->data)->calls.push_back(s);
    return s;
  }
  npa_resource *r() const { return res.handle; }
};

// Returns what run_in_kernel returns, which the tests compare with 0. dsr_init comes before
// npa_init, and an ASSERT that fails inside the body leaves only the body.
int run(const std::function<void()> &body) {
  zelt_boot_reset_run();  // each run stands for a boot
  return ktest::run_in_kernel([&] {
    dsr_init();
    npa_init();
    body();
  });
}

// Reads data as a C string, so it suits availability callbacks, which pass the name that became
// available.
void note(void *ctx, uint32_t, void *data, uint32_t) {
  static_cast<std::vector<std::string> *>(ctx)->push_back(static_cast<const char *>(data));
}

// The buffer is static to keep 16 KB off the calling thread's stack. The returned string is a
// copy, so a later call does not change it.
std::string npa_log() {
  static char buf[16384];
  ulog_text_snapshot(ULogCore_FindLog("NPA Log"), buf, sizeof buf);
  return buf;
}

// Node a is defined first but needs b and the name /test/c, which arrive one after the other. It
// has to appear inside the npa_define_marker call that supplies the last name, with no wait in
// between.
TEST(NpaGraph, NodesWaitForTheirDependenciesAndAreCreatedInTheDefiningCall) {
  EXPECT_EQ(0, run([] {
    std::vector<std::string> seen;
    TestNode b("/test/b", &npa_max_plugin);
    npa_node_dependency deps[] = {{"/test/b", NPA_CLIENT_REQUIRED, nullptr}, {"/test/c", NPA_NO_CLIENT, nullptr}};
    TestNode a("/test/a", &npa_max_plugin);
    a.node.dependency_count = 2;
    a.node.dependencies = deps;
    npa_define_node(&a.node, nullptr, note, &seen);
    EXPECT_EQ(nullptr, a.r());
    EXPECT_FALSE(npa_resource_available("/test/a"));
    npa_define_node(&b.node, nullptr, note, &seen);
    EXPECT_EQ(nullptr, a.r()) << "still waits for /test/c";
    // A marker is enough to satisfy a dependency that asks for no client.
    npa_define_marker("/test/c");
    ASSERT_NE(nullptr, a.r());
    // The order is that of creation, not of definition: b's callback runs first although a was
    // defined before it.
    EXPECT_EQ((std::vector<std::string>{"/test/b", "/test/a"}), seen);
    EXPECT_NE(nullptr, deps[0].handle);
    EXPECT_EQ(nullptr, deps[1].handle) << "a wait-only dependency has no client";
    // The initial call of the driver came from the initialisation client.
    EXPECT_EQ(1u, a.calls.size());
    EXPECT_NE(std::string::npos, npa_log().find("npa_create_node"));
    // A callback on an existing name runs at once, in this thread.
    seen.clear();
    npa_resource_available_cb("/test/a", note, &seen);
    EXPECT_EQ((std::vector<std::string>{"/test/a"}), seen);
  }));
}

// The alias is declared while its target does not exist yet. Until the target is created the alias
// must act as an unknown name, for waiters and for clients.
TEST(NpaGraph, AliasReleasesItsWaitersWithTheTargetsRecord) {
  EXPECT_EQ(0, run([] {
    std::vector<std::string> seen;
    npa_resource_available_cb("/test/alias", note, &seen);
    npa_alias_resource("/test/target", "/test/alias", nullptr, nullptr);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(nullptr, npa_create_sync_client("/test/alias", "c", NPA_CLIENT_REQUIRED));
    TestNode t("/test/target", &npa_max_plugin);
    npa_define_node(&t.node, nullptr, nullptr, nullptr);
    // The waiter is told the name it asked for, not the name of the target.
    EXPECT_EQ((std::vector<std::string>{"/test/alias"}), seen);
    npa_client_handle c = npa_create_sync_client("/test/alias", "c", NPA_CLIENT_REQUIRED);
    ASSERT_NE(nullptr, c);
    // The client hangs on the target itself, so a request through the alias changes the target's
    // state.
    EXPECT_EQ(t.r(), c->resource);
    npa_issue_required_request(c, 42);
    EXPECT_EQ(42u, t.r()->active_state);
  }));
}

// A marker counts as available but has no resource definition behind it, so whatever needs a real
// resource has to be refused without stopping the system.
TEST(NpaGraph, MarkersRefuseClientsEventsAndQueries) {
  EXPECT_EQ(0, run([] {
    npa_define_marker("/test/marker");
    EXPECT_TRUE(npa_resource_available("/test/marker"));
    EXPECT_EQ(nullptr, npa_create_sync_client("/test/marker", "c", NPA_CLIENT_REQUIRED));
    EXPECT_EQ(nullptr, npa_create_event("/test/marker", "e", NPA_TRIGGER_CHANGE_EVENT, note, nullptr));
    EXPECT_NE(std::string::npos, npa_log().find("Can't create event"));
    npa_query_result q;
    // The two codes tell a name that exists but cannot answer from a name that is not there at
    // all.
    EXPECT_EQ(NPA_QUERY_UNSUPPORTED_QUERY_ID, npa_query_by_name("/test/marker", NPA_QUERY_CURRENT_STATE, &q));
    EXPECT_EQ(NPA_QUERY_UNKNOWN_RESOURCE, npa_query_by_name("/test/none", NPA_QUERY_CURRENT_STATE, &q));
  }));
}

// One step of a plugin table: a client index and its request (or a limit
// for LIMIT_MAX clients, or -1 to complete the request).
struct Step {
  // Index into the clients of the enclosing PluginCase, in the order they are listed.
  int client;
  // Signed and 64 bits wide so that 0xFFFFFFFF, a valid request, stays distinct from the -1 that
  // completes a request.
  int64_t value;
  npa_resource_state want_request;  // the aggregate
  // Differs from want_request where a limit applies: with a request of 100 and limits of 50 and
  // 30, the aggregate stays 100 and the driver gets 30.
  npa_resource_state want_driver;   // what the driver was given last
};
struct PluginCase {
  const char *name;
  const npa_resource_plugin *plugin;
  std::vector<npa_client_type> clients;
  std::vector<Step> steps;
};

// Checks two values after each step, the plugin's aggregate and the state given to the driver, so
// a wrong fold can be told from a wrong limit. In the limits case the driver sees 100, 50, 30,
// then 50 when the 30 is removed, and 100 when the other limit completes.
TEST(NpaGraph, PluginsAggregateAsTabled) {
  const std::vector<PluginCase> cases = {
      {"max: A=5 B=3, A drops to 1", &npa_max_plugin, {NPA_CLIENT_REQUIRED, NPA_CLIENT_REQUIRED},
       {{0, 5, 5, 5}, {1, 3, 5, 5}, {0, 1, 3, 3}}},
      {"max: all ones means the max", &npa_max_plugin, {NPA_CLIENT_REQUIRED}, {{0, 0xFFFFFFFF, 1000, 1000}}},
      {"max: suppressible class joins the aggregate", &npa_max_plugin, {NPA_CLIENT_REQUIRED, NPA_CLIENT_SUPPRESSIBLE},
       {{0, 10, 10, 10}, {1, 20, 20, 20}, {1, -1, 10, 10}}},
      {"min: 0 and 7 give 7, all 0 gives 0", &npa_min_plugin, {NPA_CLIENT_REQUIRED, NPA_CLIENT_REQUIRED},
       {{0, 0, 0, 0}, {1, 7, 7, 7}, {0, 4, 4, 4}, {0, 0, 7, 7}, {1, 0, 0, 0}}},
      {"min: all ones means the max", &npa_min_plugin, {NPA_CLIENT_REQUIRED}, {{0, 0xFFFFFFFF, 1000, 1000}}},
      {"binary: any non-zero vote gives the max", &npa_binary_plugin, {NPA_CLIENT_REQUIRED, NPA_CLIENT_REQUIRED},
       {{0, 3, 1000, 1000}, {1, 9, 1000, 1000}, {0, 0, 1000, 1000}, {1, 0, 0, 0}}},
      {"limits 50 and 30 clip to 30; 0 removes a limit", &npa_max_plugin,
       {NPA_CLIENT_REQUIRED, NPA_CLIENT_LIMIT_MAX, NPA_CLIENT_LIMIT_MAX},
       {{0, 100, 100, 100}, {1, 50, 100, 50}, {2, 30, 100, 30}, {2, 0, 100, 50}, {1, -1, 100, 100}}},
      {"identity: the last request is the state", &npa_identity_plugin, {NPA_CLIENT_REQUIRED, NPA_CLIENT_REQUIRED},
       {{0, 9, 9, 9}, {1, 2, 2, 2}}},
  };
  // One kernel for the table (the graph lives for the process): one
  // resource per case.
  EXPECT_EQ(0, run([&] {
    static std::vector<std::string> names;
    // A deque does not move its elements when it grows at the end, so the pointers inside earlier
    // nodes and those the graph holds stay valid; a vector would move them.
    static std::deque<TestNode> nodes;  // the graph keeps them
    // The names are all built before the first c_str() is taken. Growing the vector later could
    // move the strings and leave the nodes with dangling names.
    for (size_t i = 0; i < cases.size(); i++) names.push_back("/test/plugin/" + std::to_string(i));
    for (size_t i = 0; i < cases.size(); i++) {
      const PluginCase &pc = cases[i];
      SCOPED_TRACE(pc.name);
      TestNode &n = nodes.emplace_back(names[i].c_str(), pc.plugin);
      npa_define_node(&n.node, nullptr, nullptr, nullptr);
      std::vector<npa_client_handle> cl;
      for (npa_client_type t : pc.clients) cl.push_back(npa_create_sync_client(names[i].c_str(), "c", t));
      for (const Step &s : pc.steps) {
        npa_client_handle c = cl[s.client];
        ASSERT_NE(nullptr, c);
        if (s.value < 0) npa_complete_request(c);
        else if (c->type == NPA_CLIENT_LIMIT_MAX) npa_issue_limit_max_request(c, static_cast<uint32_t>(s.value));
        else npa_issue_required_request(c, static_cast<uint32_t>(s.value));
        EXPECT_EQ(s.want_request, n.r()->request_state) << "step client " << s.client << " value " << s.value;
        // Reading the last entry is valid even if a step skips the driver, because creation has
        // already recorded a call.
        EXPECT_EQ(s.want_driver, n.calls.back());
      }
      // Nodes stay defined for the rest of the run.
    }
  }));
}

// The first request asks for 0, the state the resource already has, so an extra driver call can
// come only from the first-request rule. The repeat must then leave the count at 2.
TEST(NpaGraph, FirstRequestAlwaysRunsTheDriverAndRepeatsAreSkipped) {
  EXPECT_EQ(0, run([] {
    TestNode n("/test/first", &npa_max_plugin);
    npa_define_node(&n.node, nullptr, nullptr, nullptr);
    npa_client_handle c = npa_create_sync_client("/test/first", "c", NPA_CLIENT_REQUIRED);
    npa_issue_required_request(c, 0);
    EXPECT_EQ(2u, n.calls.size()) << "creation and the first request";
    // The low bit of the sequence tells whether the request was skipped: 0 after the driver ran, 1
    // after the repeat below.
    EXPECT_EQ(0u, c->sequence & 1u);
    npa_issue_required_request(c, 0);
    EXPECT_EQ(2u, n.calls.size());
    EXPECT_EQ(1u, c->sequence & 1u) << "a request that needed no work";
    // A request marked fire-and-forget makes the next one run the driver.
    npa_set_request_attribute(c, NPA_REQUEST_FIRE_AND_FORGET);
    npa_issue_required_request(c, 5);
    npa_issue_required_request(c, 5);
    // The count goes 2 to 3 for the change to 5 and to 4 for the repeat, which would be skipped
    // without the earlier fire-and-forget request.
    EXPECT_EQ(4u, n.calls.size());
  }));
}

// The single-client rule refuses a second required client, yet the impulse client made afterwards
// still works beside the first.
TEST(NpaGraph, SingleClientResourcesAndImpulses) {
  EXPECT_EQ(0, run([] {
    TestNode n("/test/single", &npa_max_plugin, 1000, NPA_RESOURCE_SINGLE_CLIENT | NPA_RESOURCE_IMPULSE_UNCONDITIONAL);
    npa_define_node(&n.node, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, npa_create_sync_client("/test/single", "one", NPA_CLIENT_REQUIRED));
    EXPECT_EQ(nullptr, npa_create_sync_client("/test/single", "two", NPA_CLIENT_REQUIRED));
    EXPECT_NE(std::string::npos, npa_log().find("only supports a SINGLE client"));
    EXPECT_EQ(nullptr, npa_create_sync_client("/test/single", "bad", NPA_CLIENT_VECTOR)) << "type not accepted";
    // 0x3 has two bits set, while a client type is a single bit.
    EXPECT_EQ(nullptr, npa_create_sync_client("/test/single", "bad", 0x3)) << "not one type";
    npa_client_handle imp = npa_create_sync_client("/test/single", "imp", NPA_CLIENT_IMPULSE);
    npa_issue_impulse_request(imp);
    // The count is taken after the first impulse, since a client's first request may reach the
    // driver anyway. Only the second one shows the effect of the unconditional attribute.
    const size_t before = n.calls.size();
    npa_issue_impulse_request(imp);
    EXPECT_EQ(before + 1, n.calls.size()) << "an impulse always reaches the driver here";
  }));
}

struct Seen {
  std::vector<uint32_t> codes;
};
void record_code(void *ctx, uint32_t code, void *, uint32_t) { static_cast<Seen *>(ctx)->codes.push_back(code); }

// Waits until the event worker has delivered n codes.
bool delivered(const Seen &s, size_t n) {
  // Polls because the codes are added by another thread. It gives up after 500 sleeps, so a lost
  // event fails the test instead of hanging it.
  for (int i = 0; i < 500 && s.codes.size() < n; i++) zelt_sleep(1);
  return s.codes.size() >= n;
}

// The change event marks the progress of the worker: each move waits for one change code before
// the threshold and watermark codes are looked at, so every move has to alter the state.
TEST(NpaGraph, ChangeThresholdAndWatermarkEventsFireOnTheirCrossings) {
  EXPECT_EQ(0, run([] {
    TestNode n("/test/events", &npa_max_plugin);
    npa_define_node(&n.node, nullptr, nullptr, nullptr);
    npa_client_handle c = npa_create_sync_client("/test/events", "c", NPA_CLIENT_REQUIRED);
    npa_client_handle lim = npa_create_sync_client("/test/events", "l", NPA_CLIENT_LIMIT_MAX);
    Seen change, thr, wm;
    npa_create_event("/test/events", "chg", NPA_TRIGGER_CHANGE_EVENT, record_code, &change);
    npa_event_handle t = npa_create_event("/test/events", "thr", NPA_TRIGGER_THRESHOLD_EVENT, record_code, &thr);
    npa_event_handle w = npa_create_event("/test/events", "wm", NPA_TRIGGER_WATERMARK_EVENT, record_code, &wm);
    npa_set_event_thresholds(t, 100, 200);
    npa_issue_required_request(c, 50);  // let the add items run first
    ASSERT_TRUE(delivered(change, 1));
    struct Move {
      npa_resource_state to;
      int want;  // threshold code, 0 none
    };
    // With the limits at 100 and 200, entering the range gives 7, rising above it 8 and falling
    // below it 6. The last move, 150 to 180, stays inside and must give nothing.
    for (Move m : {Move{150, 7}, Move{250, 8}, Move{150, 7}, Move{50, 6}, Move{150, 7}, Move{180, 0}}) {
      const size_t before = thr.codes.size();
      npa_issue_required_request(c, m.to);
      ASSERT_TRUE(delivered(change, change.codes.size() + 1));
      // Leaves time for a threshold code that comes after the change code. Without it the case
      // that expects none could pass too early.
      zelt_sleep(5);
      if (m.want) {
        ASSERT_EQ(before + 1, thr.codes.size()) << m.to;
        EXPECT_EQ(static_cast<uint32_t>(m.want), thr.codes.back()) << m.to;
      } else {
        EXPECT_EQ(before, thr.codes.size()) << m.to;
      }
    }
    // Headroom is the request state minus the active max: with the state
    // at 180, limits of 169, 170 and 171 give 11, 10 and 9. The low
    // watermark 10 fires on 11 -> 10 only.
    npa_set_event_watermarks(w, 10, 100);
    // The first limit takes the headroom from 180 - 1000 = -820 up to 11, which passes 10 in the
    // rising direction and must not fire the low watermark.
    for (npa_resource_state limit : {169u, 170u, 171u}) {
      npa_issue_limit_max_request(lim, limit);
      ASSERT_TRUE(delivered(change, change.codes.size() + 1));
      zelt_sleep(5);
    }
    // The whole vector is compared, so an extra code from 10 to 9, or from the moves made before
    // the watermarks were set, would fail here.
    EXPECT_EQ((std::vector<uint32_t>{NPA_EVENT_LO_WATERMARK}), wm.codes);
    for (uint32_t code : change.codes) EXPECT_EQ(NPA_EVENT_CHANGE, code);
  }));
}

// Covers ids that have an answer and ids that do not. Without a limit client the active max equals
// the defined maximum, so both rows expect 77.
TEST(NpaGraph, QueriesAnswerTheBuiltInTable) {
  EXPECT_EQ(0, run([] {
    TestNode n("/test/query", &npa_max_plugin, 77);
    npa_define_node(&n.node, nullptr, nullptr, nullptr);
    npa_client_handle c = npa_create_sync_client("/test/query", "c", NPA_CLIENT_REQUIRED);
    npa_issue_required_request(c, 12);
    struct Q {
      uint32_t id, status, type, value;
    };
    // A row with status 1 also expects an empty reference as its result, so the test checks what
    // is left in the result on failure and not just the status.
    for (Q q : {Q{NPA_QUERY_CURRENT_STATE, 0, NPA_QUERY_TYPE_STATE, 12}, Q{NPA_QUERY_ACTIVE_MAX, 0, NPA_QUERY_TYPE_STATE, 77},
                Q{NPA_QUERY_RESOURCE_MAX, 0, NPA_QUERY_TYPE_STATE, 77}, Q{NPA_QUERY_RESOURCE_LATENCY, 1, NPA_QUERY_TYPE_REFERENCE, 0},
                Q{NPA_QUERY_REQUEST_STATE, 0, NPA_QUERY_TYPE_STATE, 12}, Q{0x999, 1, NPA_QUERY_TYPE_REFERENCE, 0}}) {
      // A fresh zeroed result for each row keeps a value from the previous query from passing as
      // an answer.
      npa_query_result r{};
      EXPECT_EQ(q.status, npa_query_by_name("/test/query", q.id, &r)) << q.id;
      EXPECT_EQ(q.type, r.type) << q.id;
      EXPECT_EQ(q.value, r.data.value) << q.id;
    }
    npa_query_result r{};
    EXPECT_EQ(0u, npa_query_by_client(c, NPA_QUERY_CLIENT_ACTIVE_REQUEST, &r));
    EXPECT_EQ(12u, r.data.state);
    // A null result pointer is reported as such, whatever the id.
    EXPECT_EQ(NPA_QUERY_NULL_POINTER, npa_query_by_name("/test/query", 0, nullptr));
  }));
}

// Issuing on an async client may return before the work is done, so the state is read only after
// the callback has been seen.
TEST(NpaGraph, AsyncClientsAreToldWhenTheirRequestIsDone) {
  EXPECT_EQ(0, run([] {
    TestNode n("/test/async", &npa_max_plugin);
    npa_define_node(&n.node, nullptr, nullptr, nullptr);
    Seen done;
    npa_client_handle c = npa_create_async_client("/test/async", "a", NPA_CLIENT_REQUIRED, record_code, &done);
    ASSERT_NE(nullptr, c);
    npa_issue_required_request(c, 33);
    ASSERT_TRUE(delivered(done, 1));
    EXPECT_EQ(33u, n.r()->active_state);
    npa_destroy_client(c);
    // No wait is needed here: the vote of 33 is gone and the driver's new state is in place when
    // npa_destroy_client returns.
    EXPECT_EQ(0u, n.r()->active_state) << "destroy withdraws the vote in this thread";
  }));
}

TEST(NpaGraphDeath, BrokenDefinitionsStopTheSystem) {
  // The child starts the binary afresh: the cases before left kernel threads
  // behind that a plain fork would copy half-way.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static TestNode twice("/test/twice", &npa_max_plugin);
  static TestNode again("/test/twice", &npa_max_plugin);
  // Both nodes are sound on their own; the second must stop the system because its name is already
  // taken by a created resource.
  KTEST_EXPECT_FATAL_AT("npa_graph", dsr_init(); npa_define_node(&twice.node, nullptr, nullptr, nullptr);
                        npa_define_node(&again.node, nullptr, nullptr, nullptr));
  static std::string long_name(64, 'x');
  KTEST_EXPECT_FATAL_AT("npa_graph", dsr_init(); npa_define_marker(long_name.c_str()));
  // A null client is a fatal error, reported by the client module, and not a request that is
  // quietly ignored.
  KTEST_EXPECT_FATAL_AT("npa_client", dsr_init(); npa_init(); npa_issue_required_request(nullptr, 1));
}

}  // namespace
