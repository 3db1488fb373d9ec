// The state-machine engine. Every operation checks its instance, takes the
// busy flag (released on every path out through the Busy guard), and
// leaves the instance either fully in its old state or fully in the new
// one: a failing child activation rolls the parent's entry back.
#include "stm2.h"

#include "err.h"
#include "msg.h"

namespace {

const stm_state_machine_constdata_t *machine(const stm_state_machine_t *sm) {
  return sm->pi_const_data->const_data;
}

// A missing instance or table is a broken invariant of the caller.
#define STM_CHECK(sm)                                                                                 \
  do {                                                                                                \
    if ((sm) == nullptr) fatal(__LINE__, "sm == NULL");                                              \
    if ((sm)->pi_const_data == nullptr) fatal(__LINE__, "sm->pi_const_data == NULL");                \
    if ((sm)->pi_const_data->const_data == nullptr) fatal(__LINE__, "sm->pi_const_data->const_data == NULL"); \
  } while (0)

[[noreturn]] void fatal(uint32_t line, const char *what) {
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_FATAL, "%s, %d - Fatal Error: '%s'", "stm2.cpp", (int)line, what);
  ERR_FATAL_AT("stm2.cpp", line, 0, 0, 0);
}

int32_t report(stm_state_machine_t *sm, int32_t code, uint32_t line) {
  const stm_state_machine_constdata_t *m = machine(sm);
  if (m->error_hook) m->error_hook(code, "stm2.cpp", line, sm);
  else
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "stm2 %s: error %d at line %d", sm->pi_const_data->name,
                (int)code, (int)line);
  return code;
}

void debug(stm_state_machine_t *sm, int kind, stm_state_t state, void *payload) {
  if (machine(sm)->debug_hook) machine(sm)->debug_hook(kind, sm, state, payload);
}

struct Busy {
  stm_state_machine_t *sm;
  bool taken;
  explicit Busy(stm_state_machine_t *s) : sm(s), taken(!s->is_locked) {
    if (taken) sm->is_locked = 1;
  }
  ~Busy() {
    if (taken) sm->is_locked = 0;
  }
};

const stm_state_map_t &state_row(stm_state_machine_t *sm, stm_state_t s) { return machine(sm)->state_map[s]; }

stm_state_machine_t *child_of(stm_state_machine_t *sm, stm_state_t s) {
  stm_state_machine_t *arr = state_row(sm, s).child;
  return arr ? stm_get_instance(arr, sm->pi_const_data->this_ix) : nullptr;
}

void run_state_exit(stm_state_machine_t *sm, stm_state_t next, void *payload) {
  const stm_state_map_t &row = state_row(sm, sm->current_state);
  if (row.exit) {
    row.exit(sm, next, payload);
    debug(sm, STM_DBG_STATE_EXIT, next, payload);
  }
}

void run_state_entry(stm_state_machine_t *sm, stm_state_t previous, void *payload) {
  const stm_state_map_t &row = state_row(sm, sm->current_state);
  if (row.entry) {
    row.entry(sm, previous, payload);
    debug(sm, STM_DBG_STATE_ENTRY, previous, payload);
  }
}

void run_machine_exit(stm_state_machine_t *sm, void *payload) {
  if (machine(sm)->exit) {
    machine(sm)->exit(sm, payload);
    debug(sm, STM_DBG_MACHINE_EXIT, STM_STATE_INACTIVE, payload);
  }
}

// The child of the current state, when it has one; 0 otherwise.
int32_t activate_child(stm_state_machine_t *sm, void *payload) {
  stm_state_machine_t *c = child_of(sm, sm->current_state);
  return c ? stm_activate(c, payload) : STM_OK;
}
int32_t deactivate_child(stm_state_machine_t *sm, void *payload) {
  stm_state_machine_t *c = child_of(sm, sm->current_state);
  return c ? stm_deactivate(c, payload) : STM_OK;
}

}  // namespace

extern "C" {

stm_state_machine_t *stm_get_instance(stm_state_machine_t *sm_array, uint32_t index) {
  STM_CHECK(sm_array);
  stm_state_machine_t *base = sm_array - sm_array->pi_const_data->this_ix;
  if (index >= machine(sm_array)->num_instances) return nullptr;
  return base + index;
}

stm_state_t stm_get_state(const stm_state_machine_t *sm) {
  STM_CHECK(sm);
  return sm->current_state;
}

int32_t stm_activate(stm_state_machine_t *sm, void *payload) {
  STM_CHECK(sm);
  Busy b(sm);
  if (!b.taken) return report(sm, STM_EBUSY, __LINE__);
  if (sm->current_state != STM_STATE_INACTIVE) return STM_OK;
  const stm_state_machine_constdata_t *m = machine(sm);
  sm->curr_input_index = -1;
  sm->curr_tag = 0;
  if (m->entry) {
    m->entry(sm, payload);
    debug(sm, STM_DBG_MACHINE_ENTRY, m->initial_state, payload);
  }
  sm->current_state = m->initial_state;
  run_state_entry(sm, STM_STATE_INACTIVE, payload);
  const int32_t rc = activate_child(sm, payload);
  if (rc != STM_OK) {
    run_state_exit(sm, STM_STATE_INACTIVE, payload);
    sm->current_state = STM_STATE_INACTIVE;
    run_machine_exit(sm, payload);
    return report(sm, rc, __LINE__);
  }
  return STM_OK;
}

int32_t stm_deactivate(stm_state_machine_t *sm, void *payload) {
  STM_CHECK(sm);
  Busy b(sm);
  if (!b.taken) return report(sm, STM_EBUSY, __LINE__);
  if (sm->current_state == STM_STATE_INACTIVE) return STM_OK;
  const int32_t rc = deactivate_child(sm, payload);
  if (rc != STM_OK) return report(sm, rc, __LINE__);
  run_state_exit(sm, STM_STATE_INACTIVE, payload);
  sm->current_state = STM_STATE_INACTIVE;
  run_machine_exit(sm, payload);
  return STM_OK;
}

int32_t stm_instance_activate(stm_state_machine_t *sm_array, uint32_t index, void *payload) {
  stm_state_machine_t *sm = stm_get_instance(sm_array, index);
  if (sm == nullptr) return report(sm_array, STM_ENOINST, __LINE__);
  return stm_activate(sm, payload);
}

int32_t stm_input(uint32_t tag, stm_state_machine_t *sm, stm_input_t input, void *payload) {
  STM_CHECK(sm);
  Busy b(sm);
  if (!b.taken) return report(sm, STM_EBUSY, __LINE__);
  if (sm->current_state == STM_STATE_INACTIVE) return report(sm, STM_EINACTIVE, __LINE__);
  const stm_state_machine_constdata_t *m = machine(sm);
  sm->propagate_input = 0;
  int32_t result = STM_EUNHANDLED;
  bool look_up = true;
  if (stm_state_machine_t *c = child_of(sm, sm->current_state)) {
    result = stm_input(tag, c, input, payload);
    if (result != STM_OK && result != STM_EUNHANDLED && result != STM_EINACTIVE)
      return report(sm, result, __LINE__);
    look_up = result != STM_OK || c->propagate_input;
  }
  if (!look_up) return result;
  uint32_t col = 0;
  while (col < m->num_inputs && m->input_map[col].input != input) col++;
  if (col == m->num_inputs) return result;
  const stm_transition_fn_t fn = m->trans_map[(uint32_t)sm->current_state * m->num_inputs + col];
  if (fn == nullptr) return result;
  result = STM_OK;
  sm->curr_input_index = (int32_t)col;
  sm->curr_tag = tag;
  debug(sm, STM_DBG_BEFORE_TRANSITION, sm->current_state, payload);
  const stm_state_t next = fn(sm, payload);
  debug(sm, STM_DBG_AFTER_TRANSITION, next, payload);
  if (next == STM_STATE_STAY || next == sm->current_state) return result;
  if (next < STM_STATE_INACTIVE || next >= m->num_states) return report(sm, STM_EBADSTATE, __LINE__);
  int32_t rc = deactivate_child(sm, payload);
  if (rc != STM_OK) return report(sm, rc, __LINE__);
  run_state_exit(sm, next, payload);
  const stm_state_t previous = sm->current_state;
  sm->current_state = next;
  if (next == STM_STATE_INACTIVE) {
    run_machine_exit(sm, payload);
    return result;
  }
  run_state_entry(sm, previous, payload);
  rc = activate_child(sm, payload);
  if (rc != STM_OK) return report(sm, rc, __LINE__);
  return result;
}

int32_t stm_instance_input(uint32_t tag, stm_state_machine_t *sm_array, uint32_t index, stm_input_t input,
                           void *payload) {
  stm_state_machine_t *sm = stm_get_instance(sm_array, index);
  if (sm == nullptr) return report(sm_array, STM_ENOINST, __LINE__);
  return stm_input(tag, sm, input, payload);
}

}  // extern "C"
