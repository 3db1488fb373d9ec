/* Threads module: creates further threads of its own through the kernel's
 * thread service, deletes one, lets one end by returning, fills every
 * slot, and logs what the service answered to arguments it must refuse,
 * one line "threads: <case> = <result>" each. Its workers then keep
 * running until the module is stopped. */
#include "zelt_module.h"

#define WORKERS 3
#define STACK_BYTES 4096
#define SLOTS 16
#define PRIORITY 140

/* One stack per thread this module ever has at once, and one more for
 * the creation that finds every slot taken. */
#define STACKS (SLOTS + 5)
static uint8_t g_stacks[STACKS][STACK_BYTES] __attribute__((aligned(16)));
static volatile uint32_t g_runs[STACKS];
static uint32_t g_handles[STACKS];

static void check(const char *name, int32_t rc) { zm_logf("threads: %s = %d", name, rc); }

static void worker(uintptr_t index) {
  zm_logf("threads: worker %u running", (unsigned)index);
  for (;;) {
    g_runs[index]++;
    zm_sleep_ticks(1);
  }
}

static void short_lived(uintptr_t index) { g_runs[index]++; }

static int32_t create(uint32_t slot, void (*entry)(uintptr_t), const char *name) {
  return zm_thread_create(&g_handles[slot], entry, slot, g_stacks[slot], STACK_BYTES, PRIORITY, name);
}

static int32_t create_with(const zm_thread_params *p, uintptr_t handle_out) {
  return zm_call(ZM_SVC_THREAD_CREATE, (uintptr_t)p, handle_out, 0);
}

void module_main(void) {
  static const char *const names[WORKERS] = {"worker0", "worker1", "worker2"};
  for (uint32_t i = 0; i < WORKERS; i++) check(names[i], create(i, worker, names[i]));
  zm_logf("threads: handles 0x%x 0x%x 0x%x", g_handles[0], g_handles[1], g_handles[2]);

  /* What the service must refuse. */
  const uintptr_t kernel = (uintptr_t)zm_kernel_call; /* firmware code */
  zm_thread_params p;
  uint32_t h = 0;
  memset(&p, 0, sizeof p);
  p.entry = (uintptr_t)worker;
  p.input = 9;
  p.stack = (uintptr_t)g_stacks[9];
  p.stack_size = STACK_BYTES;
  p.priority = PRIORITY;
  p.name = (uintptr_t)"refused";
  check("params_kernel", create_with((const zm_thread_params *)kernel, (uintptr_t)&h));
  check("handle_kernel", create_with(&p, kernel));
  check("handle_in_code", create_with(&p, (uintptr_t)worker));
  p.entry = kernel;
  check("entry_kernel", create_with(&p, (uintptr_t)&h));
  p.entry = (uintptr_t)g_stacks[9];
  check("entry_data", create_with(&p, (uintptr_t)&h));
  p.entry = (uintptr_t)worker;
  p.stack = kernel;
  check("stack_kernel", create_with(&p, (uintptr_t)&h));
  p.stack = (uintptr_t)worker;
  check("stack_in_code", create_with(&p, (uintptr_t)&h));
  p.stack = (uintptr_t)g_stacks[9];
  p.stack_size = 128;
  check("stack_small", create_with(&p, (uintptr_t)&h));
  p.stack_size = STACK_BYTES;
  p.name = kernel;
  check("name_kernel", create_with(&p, (uintptr_t)&h));
  p.name = 0;
  p.priority = 256;
  check("priority_256", create_with(&p, (uintptr_t)&h));
  check("delete_not_a_handle", zm_thread_delete(0x1234));
  check("delete_kernel_address", zm_thread_delete((uint32_t)kernel));
  check("state_not_a_handle", zm_thread_state(0x7D000000u));

  /* One is deleted while it runs: its handle is dead afterwards. */
  check("delete_worker2", zm_thread_delete(g_handles[2]));
  check("state_deleted", zm_thread_state(g_handles[2]));

  /* One ends by returning; its slot comes back at the next creation. */
  check("short", create(3, short_lived, "short"));
  while (zm_thread_state(g_handles[3]) == 1) zm_sleep_ticks(1);
  check("state_ended", zm_thread_state(g_handles[3]));

  /* Every slot taken: the two workers and fillers up to the limit. */
  uint32_t made = 0;
  int32_t rc = 0;
  for (uint32_t i = 4; i < STACKS && rc == 0; i++) {
    rc = create(i, worker, "filler");
    if (rc == 0) made++;
  }
  zm_logf("threads: fillers %u", made);
  check("full", rc);
  check("state_reclaimed", zm_thread_state(g_handles[3]));
  for (uint32_t i = 4; i < 4 + made; i++) zm_thread_delete(g_handles[i]);
  check("after_fillers", create(2, worker, "worker2"));
  zm_log("threads: done");
  for (;;) zm_sleep_ticks(100);
}
