/* Sample application of the module API.
 *
 * Through the module API only (request 0x50000 to the OS layer and the
 * file API) it creates a semaphore, a mutex, an event group, a message
 * queue, a periodic timer and a worker task; sends messages to the worker,
 * which adds them up under the mutex and acknowledges each one on the
 * semaphore; waits for the timer's callback to set an event bit three
 * times; writes and reads back a file and a large file (past one piece of
 * the large-file format); and traces one line through the trace call.
 *
 * Then it keeps everything it holds (the worker waits on the queue, the
 * timer keeps running, the large file stays open), so that stopping it
 * shows the firmware releasing an application's handles.
 *
 * Each step logs a line "m2mapp: ..." on the console; a failed step logs
 * "m2mapp: FAILED <step> <code>" and the application ends there.
 */
#include "ymra_fs_api.h"
#include "ymra_os_api.h"
#include "zelt_module.h"

#define M2MAPP_MESSAGES 5u
#define M2MAPP_MSG_WORDS 4u
#define M2MAPP_QUEUE_BYTES (8u * M2MAPP_MSG_WORDS * 4u)
#define M2MAPP_WORKER_PRIORITY 140u
#define M2MAPP_WORKER_STACK 8192u
#define M2MAPP_TIMER_MS 100u
#define M2MAPP_TIMER_ARG 7u
#define M2MAPP_TIMER_FIRES 3u
#define M2MAPP_WAIT_TICKS 500u

#define M2MAPP_EV_WORKER_DONE 0x1u
#define M2MAPP_EV_TIMER 0x2u
#define M2MAPP_EV_NEVER 0x80000000u

#define M2MAPP_FILE "/m2mapp.txt"
#define M2MAPP_LARGE_FILE "/m2mapp_large"
#define M2MAPP_CHUNK 4096u
#define M2MAPP_LARGE_CHUNKS 10u /* 40960 bytes: two pieces */
#define M2MAPP_FILE_MODE 0644u

#define M2MAPP_MSG_DATA 1u
#define M2MAPP_MSG_LAST 2u

static uint32_t g_sem, g_mtx, g_ev, g_queue, g_timer, g_worker;
static volatile uint32_t g_sum;         /* worker's total, under the mutex */
static volatile uint32_t g_timer_fires; /* on the callback thread */

/* The worker's stack, in the application's own data: its locals are
 * application memory that its requests may point at. */
static uint64_t g_worker_stack[M2MAPP_WORKER_STACK / sizeof(uint64_t)];
static uint32_t g_tx_msg[M2MAPP_MSG_WORDS];
static uint8_t g_chunk[M2MAPP_CHUNK];
static uint8_t g_back[M2MAPP_CHUNK];

static int step_failed(const char *step, uint32_t code) {
  zm_logf("m2mapp: FAILED %s %u", step, code);
  return 1;
}

static uint32_t op(uint32_t sub, uint32_t handle, uintptr_t w1, uintptr_t w2, uintptr_t w3) {
  return ymra_os_api_op(sub, handle, w1, w2, w3, 0);
}

/* Builds an attribute record of `count` items (item 0, create, first) and
 * turns it into an object with the init sub id. */
static uint32_t make_object(uint32_t setattr, uint32_t init, uint8_t count, const uint32_t *ids,
                            const uintptr_t *values, uint32_t *handle) {
  uint32_t attr = 0;
  uint32_t r = ymra_os_api_attr(setattr, &attr, count, ids, values);
  if (r != 0) return r;
  return ymra_os_api_init(init, handle, &attr);
}

static void worker(uintptr_t arg) {
  (void)arg;
  for (;;) {
    uint32_t rx[M2MAPP_MSG_WORDS];
    if (op(YMRA_OS_SUB_Q_RX, g_queue, (uintptr_t)rx, YMRA_OS_API_WAIT_FOREVER, 0) != 0) return;
    if (rx[0] == M2MAPP_MSG_DATA) {
      if (op(YMRA_OS_SUB_MTX_GET, g_mtx, YMRA_OS_API_WAIT_FOREVER, 0, 0) != 0) return;
      g_sum += rx[1];
      op(YMRA_OS_SUB_MTX_PUT, g_mtx, 0, 0, 0);
      op(YMRA_OS_SUB_SEM_PUT, g_sem, 0, 0, 0);
    } else if (rx[0] == M2MAPP_MSG_LAST) {
      op(YMRA_OS_SUB_EV_SET, g_ev, M2MAPP_EV_WORKER_DONE, 0, 0);
    }
  }
}

/* Timer callback, on the application's callback thread: (argument, timer
 * handle, ...). */
static void on_timer(uintptr_t w0, uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5,
                     uintptr_t w6, uintptr_t w7) {
  (void)w2, (void)w3, (void)w4, (void)w5, (void)w6, (void)w7;
  if (w0 != M2MAPP_TIMER_ARG || w1 != g_timer) return;
  g_timer_fires++;
  op(YMRA_OS_SUB_EV_SET, g_ev, M2MAPP_EV_TIMER, 0, 0);
}

static int create_objects(void) {
  static const uint32_t sem_ids[] = {YMRA_OS_API_ITEM_CREATE, YMRA_OS_API_ITEM_NAME, YMRA_OS_API_SEM_TYPE, YMRA_OS_API_SEM_INITIAL};
  static const uintptr_t sem_vals[] = {0, (uintptr_t) "m2mSem", 0 /* counting */, 0};
  static const uint32_t mtx_ids[] = {YMRA_OS_API_ITEM_CREATE, YMRA_OS_API_ITEM_NAME};
  static const uintptr_t mtx_vals[] = {0, (uintptr_t) "m2mMtx"};
  static const uint32_t ev_ids[] = {YMRA_OS_API_ITEM_CREATE, YMRA_OS_API_ITEM_NAME};
  static const uintptr_t ev_vals[] = {0, (uintptr_t) "m2mEv"};
  static const uint32_t q_ids[] = {YMRA_OS_API_ITEM_CREATE, YMRA_OS_API_ITEM_NAME, YMRA_OS_API_Q_MSG_WORDS, YMRA_OS_API_Q_AREA_SIZE};
  static const uintptr_t q_vals[] = {0, (uintptr_t) "m2mQ", M2MAPP_MSG_WORDS, M2MAPP_QUEUE_BYTES};
  uint32_t r;

  if ((r = make_object(YMRA_OS_SUB_SEM_SETATTR, YMRA_OS_SUB_SEM_INIT, 4, sem_ids, sem_vals, &g_sem)) != 0)
    return step_failed("semaphore", r);
  zm_log("m2mapp: semaphore created");
  if ((r = make_object(YMRA_OS_SUB_MTX_SETATTR, YMRA_OS_SUB_MTX_INIT, 2, mtx_ids, mtx_vals, &g_mtx)) != 0)
    return step_failed("mutex", r);
  zm_log("m2mapp: mutex created");
  if ((r = make_object(YMRA_OS_SUB_EV_SETATTR, YMRA_OS_SUB_EV_INIT, 2, ev_ids, ev_vals, &g_ev)) != 0)
    return step_failed("event group", r);
  zm_log("m2mapp: event group created");
  if ((r = make_object(YMRA_OS_SUB_Q_SETATTR, YMRA_OS_SUB_Q_INIT, 4, q_ids, q_vals, &g_queue)) != 0)
    return step_failed("queue", r);
  zm_log("m2mapp: queue created");

  uintptr_t ticks = 0;
  if ((r = ymra_os_api_op(YMRA_OS_SUB_MS2TICKS, 0, M2MAPP_TIMER_MS, 0, 0, &ticks)) != 0 || ticks == 0)
    return step_failed("ms2ticks", r);
  const uint32_t tmr_ids[] = {YMRA_OS_API_ITEM_CREATE, YMRA_OS_API_ITEM_NAME, YMRA_OS_API_TMR_CALLBACK, YMRA_OS_API_TMR_ARG,
                              YMRA_OS_API_TMR_PERIOD, YMRA_OS_API_TMR_PERIODIC};
  const uintptr_t tmr_vals[] = {0, (uintptr_t) "m2mTmr", (uintptr_t)on_timer, M2MAPP_TIMER_ARG, ticks, 1};
  if ((r = make_object(YMRA_OS_SUB_TMR_SETATTR, YMRA_OS_SUB_TMR_INIT, 6, tmr_ids, tmr_vals, &g_timer)) != 0)
    return step_failed("timer", r);
  zm_logf("m2mapp: timer created (%u ticks)", (uint32_t)ticks);

  const uint32_t task_ids[] = {YMRA_OS_API_ITEM_CREATE, YMRA_OS_API_ITEM_NAME, YMRA_OS_API_TASK_STACK,
                               YMRA_OS_API_TASK_STACK_SIZE, YMRA_OS_API_TASK_PRIORITY};
  const uintptr_t task_vals[] = {0, (uintptr_t) "m2mWorker", (uintptr_t)g_worker_stack, sizeof g_worker_stack,
                                 M2MAPP_WORKER_PRIORITY};
  uint32_t attr = 0;
  if ((r = ymra_os_api_attr(YMRA_OS_SUB_TASK_SETATTR, &attr, 5, task_ids, task_vals)) != 0)
    return step_failed("task attributes", r);
  if ((r = ymra_os_api_task_create(&g_worker, &attr, worker, 0)) != 0) return step_failed("task", r);
  zm_log("m2mapp: task created");
  return 0;
}

static int exchange_messages(void) {
  uint32_t r, expected = 0;
  for (uint32_t i = 1; i <= M2MAPP_MESSAGES; i++) {
    g_tx_msg[0] = M2MAPP_MSG_DATA;
    g_tx_msg[1] = i * 10u;
    expected += i * 10u;
    if ((r = op(YMRA_OS_SUB_Q_TX, g_queue, (uintptr_t)g_tx_msg, M2MAPP_WAIT_TICKS, 0)) != 0)
      return step_failed("queue send", r);
    if ((r = op(YMRA_OS_SUB_SEM_GET, g_sem, M2MAPP_WAIT_TICKS, 0, 0)) != 0) return step_failed("acknowledge", r);
  }
  g_tx_msg[0] = M2MAPP_MSG_LAST;
  g_tx_msg[1] = 0;
  if ((r = op(YMRA_OS_SUB_Q_TX, g_queue, (uintptr_t)g_tx_msg, M2MAPP_WAIT_TICKS, 0)) != 0)
    return step_failed("queue send", r);
  uintptr_t got = 0;
  if ((r = ymra_os_api_op(YMRA_OS_SUB_EV_GET, g_ev, M2MAPP_EV_WORKER_DONE, YMRA_OS_API_EV_OR_CLEAR, M2MAPP_WAIT_TICKS,
                          &got)) != 0)
    return step_failed("worker done", r);
  if ((r = op(YMRA_OS_SUB_MTX_GET, g_mtx, M2MAPP_WAIT_TICKS, 0, 0)) != 0) return step_failed("mutex get", r);
  const uint32_t sum = g_sum;
  if ((r = op(YMRA_OS_SUB_MTX_PUT, g_mtx, 0, 0, 0)) != 0) return step_failed("mutex put", r);
  if (sum != expected) return step_failed("sum", sum);
  zm_logf("m2mapp: %u messages exchanged, sum %u", M2MAPP_MESSAGES, sum);
  return 0;
}

static int run_timer(void) {
  uint32_t r;
  if ((r = op(YMRA_OS_SUB_TMR_START, g_timer, 0, 0, 0)) != 0) return step_failed("timer start", r);
  for (uint32_t i = 0; i < M2MAPP_TIMER_FIRES; i++) {
    uintptr_t got = 0;
    if ((r = ymra_os_api_op(YMRA_OS_SUB_EV_GET, g_ev, M2MAPP_EV_TIMER, YMRA_OS_API_EV_OR_CLEAR, M2MAPP_WAIT_TICKS,
                            &got)) != 0)
      return step_failed("timer event", r);
  }
  zm_logf("m2mapp: timer fired %u times", M2MAPP_TIMER_FIRES);
  return 0;
}

static uint8_t pattern(uint32_t offset) { return (uint8_t)(offset * 7u + (offset >> 12)); }

static int small_file(void) {
  static const char text[] = "m2mapp file contents";
  static char back[sizeof text];
  int32_t fd = ymra_fs_api_open(M2MAPP_FILE, YMRA_FS_API_O_RDWR | YMRA_FS_API_O_CREAT | YMRA_FS_API_O_TRUNC,
                                M2MAPP_FILE_MODE);
  if (fd < 0) return step_failed("file open", (uint32_t)ymra_fs_api_error());
  if (ymra_fs_api_write(fd, text, sizeof text) != (int32_t)sizeof text)
    return step_failed("file write", (uint32_t)ymra_fs_api_error());
  if (ymra_fs_api_close(fd) != 0) return step_failed("file close", (uint32_t)ymra_fs_api_error());
  fd = ymra_fs_api_open(M2MAPP_FILE, YMRA_FS_API_O_RDONLY, 0);
  if (fd < 0) return step_failed("file reopen", (uint32_t)ymra_fs_api_error());
  if (ymra_fs_api_read(fd, back, sizeof back) != (int32_t)sizeof back || memcmp(back, text, sizeof text) != 0)
    return step_failed("file read", (uint32_t)ymra_fs_api_error());
  ymra_fs_api_close(fd);
  zm_logf("m2mapp: file written and read back (%u bytes)", (uint32_t)sizeof text);
  return 0;
}

/* Leaves the large file open: *fd_out. */
static int large_file(int32_t *fd_out) {
  const int32_t fd = ymra_fs_api_open(
      M2MAPP_LARGE_FILE, YMRA_FS_API_O_LARGE | YMRA_FS_API_O_RDWR | YMRA_FS_API_O_CREAT | YMRA_FS_API_O_TRUNC,
      M2MAPP_FILE_MODE);
  if (fd < 0) return step_failed("large open", (uint32_t)ymra_fs_api_error());
  for (uint32_t c = 0; c < M2MAPP_LARGE_CHUNKS; c++) {
    for (uint32_t i = 0; i < M2MAPP_CHUNK; i++) g_chunk[i] = pattern(c * M2MAPP_CHUNK + i);
    if (ymra_fs_api_write(fd, g_chunk, M2MAPP_CHUNK) != (int32_t)M2MAPP_CHUNK)
      return step_failed("large write", (uint32_t)ymra_fs_api_error());
  }
  if (ymra_fs_api_lseek(fd, 0, YMRA_FS_API_SEEK_SET) != 0) return step_failed("large seek", (uint32_t)ymra_fs_api_error());
  for (uint32_t c = 0; c < M2MAPP_LARGE_CHUNKS; c++) {
    if (ymra_fs_api_read(fd, g_back, M2MAPP_CHUNK) != (int32_t)M2MAPP_CHUNK)
      return step_failed("large read", (uint32_t)ymra_fs_api_error());
    for (uint32_t i = 0; i < M2MAPP_CHUNK; i++)
      if (g_back[i] != pattern(c * M2MAPP_CHUNK + i)) return step_failed("large compare", c * M2MAPP_CHUNK + i);
  }
  const int32_t end = ymra_fs_api_lseek(fd, 0, YMRA_FS_API_SEEK_END);
  if (end != (int32_t)(M2MAPP_LARGE_CHUNKS * M2MAPP_CHUNK)) return step_failed("large size", (uint32_t)end);
  zm_logf("m2mapp: large file written and read back (%u bytes)", (uint32_t)end);
  *fd_out = fd;
  return 0;
}

static int trace(void) {
  uint32_t sent = 0;
  const uint32_t r =
      ymra_os_api_trace(YMRA_OS_TRACE_CLASS_USER, YMRA_OS_TRACE_LEVEL_INFO, "m2mapp: hello from the trace call", &sent);
  if (r != 0) return step_failed("trace", r);
  zm_logf("m2mapp: trace call answered (sent %u)", sent);
  return 0;
}

void module_main(void) {
  zm_log("m2mapp: started");
  int32_t large_fd = -1;
  if (create_objects() || exchange_messages() || run_timer() || small_file() || large_file(&large_fd) || trace())
    return;
  zm_logf("m2mapp: holding its handles (large file %d)", large_fd);
  /* Nothing sets this bit: the application waits here until it is stopped. */
  op(YMRA_OS_SUB_EV_GET, g_ev, M2MAPP_EV_NEVER, YMRA_OS_API_EV_OR, YMRA_OS_API_WAIT_FOREVER);
}
