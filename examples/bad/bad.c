/* Bad module: passes wild pointers and unknown request numbers and logs
 * what the platform answered, one line "bad: <case> = <result>" each. */
#include "zelt_module.h"

static uint8_t g_own[64];

static void check(const char *name, int32_t rc) { zm_logf("bad: %s = %d", name, rc); }

static void not_code(uintptr_t data) { (void)data; }

void module_main(void) {
  const uintptr_t kernel = (uintptr_t)zm_kernel_call; /* firmware code: never writable for us */
  const uintptr_t low = 0x1000;
  const uintptr_t wrap = (uintptr_t)-8;
  uintptr_t args[ZM_ARG_WORDS] = {0};

  check("log_wild", zm_call(ZM_LOG, low, 8, ZM_NO_ARGS));
  check("log_kernel", zm_call(ZM_LOG, kernel, 8, ZM_NO_ARGS));
  check("log_null", zm_call(ZM_LOG, 0, 8, ZM_NO_ARGS));
  check("tick_out_kernel", zm_call(ZM_TIMETICK_GET, kernel, kernel + 8, ZM_NO_ARGS));
  check("tick_out_wrap", zm_call(ZM_TIMETICK_GET, wrap, wrap, ZM_NO_ARGS));
  check("tod_out_kernel", zm_call(ZM_TIME_OF_DAY, ZM_TOD_SECS, kernel, ZM_NO_ARGS));
  check("args_wild", zm_call(ZM_TIMER_QUERY, 0, 0, low));
  check("args_kernel", zm_call(ZM_TIMER_QUERY, 0, 0, kernel));
  check("args_null", zm_call(ZM_TIMER_QUERY, 0, 0, 0));
  check("queue_out_kernel", zm_call(ZM_TIMER_QUEUE, kernel, 0, ZM_NO_ARGS));
  check("wait_forged_queue", zm_call(ZM_TIMER_WAIT, (uintptr_t)g_own, (uintptr_t)(g_own + 16), ZM_NO_ARGS));

  uintptr_t queue = 0;
  zm_timer_queue_create(&queue);
  zm_timer_attr attr;
  memset(&attr, 0, sizeof attr);
  attr.deferrable = 1;
  attr.notify = ZM_NOTIFY_CALLBACK;
  attr.func = (uintptr_t)g_own; /* data, not code */
  uint32_t handle = 0;
  check("timer_cb_not_code", zm_timer_create(&handle, &attr, queue));
  attr.func = (uintptr_t)not_code;
  args[0] = queue;
  check("timer_out_kernel", zm_request(ZM_TIMER_CREATE, kernel, (uintptr_t)&attr, args));
  args[0] = kernel;
  check("timer_queue_kernel", zm_request(ZM_TIMER_CREATE, (uintptr_t)&handle, (uintptr_t)&attr, args));

  check("other_handle_stop", zm_timer_stop(0xDEAD0000u));
  check("other_handle_delete", zm_timer_delete(0xDEAD0000u));
  check("unused_handle", zm_timer_stop(0xDEAD007Fu));
  check("not_a_handle", zm_timer_stop(0x12345u));

  check("request_0", zm_call(0, 0, 0, 0));
  check("request_97", zm_call(97, 0, 0, 0));
  check("request_ffff", zm_call(0xFFFF, 0, 0, 0));
  check("request_empty_slot", zm_call(0x10060, 0, 0, ZM_NO_ARGS));
  check("request_reserved", zm_call(0x103E8, 0, 0, ZM_NO_ARGS));
  check("request_10541", zm_call(0x10541, 0, 0, ZM_NO_ARGS));
  check("request_huge", zm_call(0x7FFFFFFF, 0, 0, ZM_NO_ARGS));
  check("router_bad_op", zm_call(0x50000, 9, 0, 0));
  check("timer_unknown", zm_call(0x10110, 0, 0, ZM_NO_ARGS));
  zm_log("bad: done");
}
