// The engine on a small two-level machine: activation and deactivation
// hooks and their order, inputs handled, unhandled, passed to a child and
// up from it, handler results that stay, deactivate or leave the machine,
// re-entrant calls and index look-ups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stm2.h"

namespace {

std::vector<std::string> g_log;
std::vector<int32_t> g_errors;
stm_state_t g_next = 1;  // what the parent's handler returns
bool g_child_pass_up = false;

enum { kIn0 = 10, kIn1 = 11, kInChild = 12, kInReenter = 13, kInMissing = 99 };

extern stm_state_machine_t g_parent[2];
extern stm_state_machine_t g_child[2];

void log(const std::string &s) { g_log.push_back(s); }

stm_state_t parent_go(stm_state_machine_t *, void *) {
  log("p.go");
  return g_next;
}
stm_state_t parent_reenter(stm_state_machine_t *sm, void *) {
  EXPECT_EQ(stm_input(0, sm, kIn0, nullptr), STM_EBUSY);
  return STM_STATE_STAY;
}
stm_state_t child_go(stm_state_machine_t *sm, void *) {
  log("c.go");
  sm->propagate_input = g_child_pass_up ? 1 : 0;
  return STM_STATE_STAY;
}

void p_entry(stm_state_machine_t *, stm_state_t prev, void *) { log("p.entry" + std::to_string(prev)); }
void p_exit(stm_state_machine_t *, stm_state_t next, void *) { log("p.exit" + std::to_string(next)); }
void m_entry(stm_state_machine_t *, void *) { log("p.m_entry"); }
void m_exit(stm_state_machine_t *, void *) { log("p.m_exit"); }
void c_entry(stm_state_machine_t *, stm_state_t, void *) { log("c.entry"); }
void c_exit(stm_state_machine_t *, stm_state_t, void *) { log("c.exit"); }
void on_error(int32_t code, const char *, uint32_t, stm_state_machine_t *) { g_errors.push_back(code); }

// Child: one state, handles kInChild and kIn1.
const stm_state_map_t kChildStates[] = {{"C0", c_entry, c_exit, nullptr}};
const stm_input_map_t kChildInputs[] = {{"IN_CHILD", kInChild}, {"IN1", kIn1}};
const stm_transition_fn_t kChildTrans[] = {child_go, child_go};
const stm_state_machine_constdata_t kChildMachine = {2, 1, kChildStates, 2, kChildInputs, kChildTrans,
                                                     nullptr, nullptr, on_error, nullptr, 0};
const stm_state_machine_perinst_constdata_t kChildInst[] = {{&kChildMachine, "C[0]", 0, 0},
                                                            {&kChildMachine, "C[1]", 0, 1}};

// Parent: S0 (no child), S1 (child), S2 (no entry/exit). Inputs kIn0,
// kIn1, kInReenter; kIn1 has an empty cell in S1.
const stm_state_map_t kParentStates[] = {
    {"S0", p_entry, p_exit, nullptr}, {"S1", p_entry, p_exit, g_child}, {"S2", nullptr, nullptr, nullptr}};
const stm_input_map_t kParentInputs[] = {{"IN0", kIn0}, {"IN1", kIn1}, {"REENTER", kInReenter}};
const stm_transition_fn_t kParentTrans[] = {
    parent_go, parent_go, parent_reenter,  // S0
    parent_go, nullptr, nullptr,           // S1
    parent_go, parent_go, nullptr,         // S2
};
const stm_state_machine_constdata_t kParentMachine = {2, 3, kParentStates, 3, kParentInputs, kParentTrans,
                                                      m_entry, m_exit, on_error, nullptr, 0};
const stm_state_machine_perinst_constdata_t kParentInst[] = {{&kParentMachine, "P[0]", 0, 0},
                                                             {&kParentMachine, "P[1]", 0, 1}};

stm_state_machine_t g_parent[2] = {{&kParentInst[0], STM_STATE_INACTIVE, 0, 0, 0, 0},
                                   {&kParentInst[1], STM_STATE_INACTIVE, 0, 0, 0, 0}};
stm_state_machine_t g_child[2] = {{&kChildInst[0], STM_STATE_INACTIVE, 0, 0, 0, 0},
                                  {&kChildInst[1], STM_STATE_INACTIVE, 0, 0, 0, 0}};

class Stm2 : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto *a : {g_parent, g_child})
      for (int i = 0; i < 2; i++) a[i].current_state = STM_STATE_INACTIVE, a[i].is_locked = 0;
    g_log.clear();
    g_errors.clear();
    g_next = 1;
    g_child_pass_up = false;
  }
  stm_state_machine_t *p = &g_parent[1];
};

TEST_F(Stm2, ActivationRunsHooksOnceAndDeactivationUndoesIt) {
  EXPECT_EQ(stm_instance_activate(g_parent, 1, nullptr), STM_OK);
  EXPECT_EQ(g_log, (std::vector<std::string>{"p.m_entry", "p.entry-2"}));
  EXPECT_EQ(p->curr_input_index, -1);
  g_log.clear();
  EXPECT_EQ(stm_activate(p, nullptr), STM_OK);  // already active: nothing runs
  EXPECT_TRUE(g_log.empty());
  EXPECT_EQ(stm_deactivate(p, nullptr), STM_OK);
  EXPECT_EQ(g_log, (std::vector<std::string>{"p.exit-2", "p.m_exit"}));
  EXPECT_EQ(stm_get_state(p), STM_STATE_INACTIVE);
  g_log.clear();
  EXPECT_EQ(stm_deactivate(p, nullptr), STM_OK);
  EXPECT_TRUE(g_log.empty());
  EXPECT_EQ(stm_input(0, p, kIn0, nullptr), STM_EINACTIVE);
}

TEST_F(Stm2, TransitionsAndHandlerResults) {
  ASSERT_EQ(stm_activate(p, nullptr), STM_OK);
  struct Case {
    const char *what;
    stm_state_t from, handler_result;
    stm_input_t input;
    int32_t rc;
    stm_state_t to;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"unknown input", 0, 1, kInMissing, STM_EUNHANDLED, 0, {}},
      {"stay", 0, STM_STATE_STAY, kIn0, STM_OK, 0, {"p.go"}},
      {"same state", 0, 0, kIn0, STM_OK, 0, {"p.go"}},
      {"state count", 0, 3, kIn0, STM_EBADSTATE, 0, {"p.go"}},
      {"below inactive", 0, -3, kIn0, STM_EBADSTATE, 0, {"p.go"}},
      {"to S2", 0, 2, kIn0, STM_OK, 2, {"p.go", "p.exit2"}},
      {"to S1 starts the child", 2, 1, kIn0, STM_OK, 1, {"p.go", "p.entry2", "c.entry"}},
      {"empty cell in S1, child handles", 1, 0, kIn1, STM_OK, 1, {"c.go"}},
      {"S1 to S0 stops the child", 1, 0, kIn0, STM_OK, 0, {"p.go", "c.exit", "p.exit0", "p.entry1"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(stm_get_state(p), c.from);
    g_log.clear();
    g_next = c.handler_result;
    EXPECT_EQ(stm_input(7, p, c.input, nullptr), c.rc);
    EXPECT_EQ(stm_get_state(p), c.to);
    EXPECT_EQ(g_log, c.log);
  }
}

TEST_F(Stm2, ChildPassesAnInputUp) {
  ASSERT_EQ(stm_activate(p, nullptr), STM_OK);
  g_next = 1;
  ASSERT_EQ(stm_input(0, p, kIn0, nullptr), STM_OK);  // into S1, child active
  g_log.clear();
  g_next = STM_STATE_STAY;
  EXPECT_EQ(stm_input(0, p, kInChild, nullptr), STM_OK);  // child handles, no pass-up
  EXPECT_EQ(g_log, (std::vector<std::string>{"c.go"}));
  g_log.clear();
  g_child_pass_up = true;
  EXPECT_EQ(stm_input(0, p, kIn1, nullptr), STM_OK);  // child handles, parent's S1 cell is empty
  EXPECT_EQ(g_log, (std::vector<std::string>{"c.go"}));
  g_log.clear();
  EXPECT_EQ(stm_input(0, p, kIn0, nullptr), STM_OK);  // child does not know kIn0: the parent does
  EXPECT_EQ(g_log, (std::vector<std::string>{"p.go"}));
}

TEST_F(Stm2, DeactivatingHandlerRunsStateExitThenMachineExit) {
  ASSERT_EQ(stm_activate(p, nullptr), STM_OK);
  g_log.clear();
  g_next = STM_STATE_INACTIVE;
  EXPECT_EQ(stm_input(0, p, kIn0, nullptr), STM_OK);
  EXPECT_EQ(g_log, (std::vector<std::string>{"p.go", "p.exit-2", "p.m_exit"}));
  EXPECT_EQ(stm_get_state(p), STM_STATE_INACTIVE);
}

TEST_F(Stm2, ReentryIsBusyAndIndexesAreChecked) {
  ASSERT_EQ(stm_activate(p, nullptr), STM_OK);
  EXPECT_EQ(stm_input(0, p, kInReenter, nullptr), STM_OK);
  EXPECT_EQ(g_errors, (std::vector<int32_t>{STM_EBUSY}));
  EXPECT_EQ(p->is_locked, 0);
  EXPECT_EQ(stm_instance_activate(g_parent, 2, nullptr), STM_ENOINST);
  EXPECT_EQ(stm_instance_input(0, g_parent, 2, kIn0, nullptr), STM_ENOINST);
  EXPECT_EQ(stm_get_instance(&g_parent[1], 0), &g_parent[0]);
  EXPECT_EQ(stm_get_instance(g_parent, 2), nullptr);
}

}  // namespace
