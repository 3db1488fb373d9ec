/*
 * stm2: a table-driven, hierarchical state-machine engine.
 *
 * A machine type is constant data (states, inputs, a state x input table
 * of handlers, hooks); each instance keeps one small mutable record. The
 * engine owns no thread and no lock: the caller serialises every call on
 * one instance (the network manager calls it only from its command
 * thread). The busy flag only turns re-entrant calls on one instance (a
 * handler feeding its own instance) into STM_EBUSY.
 *
 * A state may host a child machine (an instance array of another type):
 * the child instance with the same index is activated when the state is
 * entered, deactivated when it is left, and sees every input first.
 *
 * Handler results: a state of the machine, STM_STATE_STAY (-1) or
 * STM_STATE_INACTIVE (-2, deactivates the instance).
 */
#ifndef STM2_H
#define STM2_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STM_STATE_STAY (-1)
#define STM_STATE_INACTIVE (-2)

#define STM_OK 0
#define STM_EBUSY (-1)
#define STM_ENOINST (-2)
#define STM_EUNHANDLED (-3)
#define STM_EINACTIVE (-4)
#define STM_EBADSTATE (-5)

/* Debug-hook kinds. */
#define STM_DBG_MACHINE_ENTRY 0
#define STM_DBG_STATE_ENTRY 1
#define STM_DBG_MACHINE_EXIT 2
#define STM_DBG_STATE_EXIT 3
#define STM_DBG_BEFORE_TRANSITION 4
#define STM_DBG_AFTER_TRANSITION 5

struct stm_state_machine_s;
typedef struct stm_state_machine_s stm_state_machine_t;

typedef int32_t stm_state_t;
typedef int32_t stm_input_t;

typedef stm_state_t (*stm_transition_fn_t)(stm_state_machine_t *sm, void *payload);
typedef void (*stm_state_entry_fn_t)(stm_state_machine_t *sm, stm_state_t previous, void *payload);
typedef void (*stm_state_exit_fn_t)(stm_state_machine_t *sm, stm_state_t next, void *payload);
typedef void (*stm_machine_fn_t)(stm_state_machine_t *sm, void *payload);
typedef void (*stm_error_fn_t)(int32_t error, const char *file, uint32_t line, stm_state_machine_t *sm);
typedef void (*stm_debug_fn_t)(int kind, stm_state_machine_t *sm, stm_state_t state, void *payload);

typedef struct stm_state_map_s {
  const char *name;
  stm_state_entry_fn_t entry;
  stm_state_exit_fn_t exit;
  stm_state_machine_t *child; /* instance array of the child machine, or null */
} stm_state_map_t;

typedef struct stm_input_map_s {
  const char *name;
  stm_input_t input;
} stm_input_map_t;

typedef struct stm_state_machine_constdata_s {
  uint32_t num_instances;
  int32_t num_states;
  const stm_state_map_t *state_map;
  uint32_t num_inputs;
  const stm_input_map_t *input_map;
  const stm_transition_fn_t *trans_map; /* num_states x num_inputs, row-major by state */
  stm_machine_fn_t entry;
  stm_machine_fn_t exit;
  stm_error_fn_t error_hook;
  stm_debug_fn_t debug_hook;
  stm_state_t initial_state;
} stm_state_machine_constdata_t;

typedef struct stm_state_machine_perinst_constdata_s {
  const stm_state_machine_constdata_t *const_data;
  const char *name;
  uint32_t uid;
  uint32_t this_ix;
} stm_state_machine_perinst_constdata_t;

struct stm_state_machine_s {
  const stm_state_machine_perinst_constdata_t *pi_const_data;
  stm_state_t current_state;
  int32_t curr_input_index;
  uint32_t curr_tag;
  uint8_t propagate_input; /* set by a handler: the parent also looks the input up */
  uint8_t is_locked;
};

int32_t stm_instance_activate(stm_state_machine_t *sm_array, uint32_t index, void *payload);
int32_t stm_activate(stm_state_machine_t *sm, void *payload);
int32_t stm_deactivate(stm_state_machine_t *sm, void *payload);
int32_t stm_instance_input(uint32_t tag, stm_state_machine_t *sm_array, uint32_t index, stm_input_t input,
                           void *payload);
int32_t stm_input(uint32_t tag, stm_state_machine_t *sm, stm_input_t input, void *payload);
stm_state_t stm_get_state(const stm_state_machine_t *sm);
stm_state_machine_t *stm_get_instance(stm_state_machine_t *sm_array, uint32_t index);

#ifdef __cplusplus
}
#endif
#endif
