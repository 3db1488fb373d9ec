/* Sample application with its own diagnostic commands: subsystem 250.
 *
 *   code 1     echo: answers {0x4B, 250, u16 1, "pong", the request's data}
 *   code 2     removes the table, answers {0x4B, 250, u16 2, i32 result};
 *              later requests of the subsystem are the platform's "bad
 *              command"
 *
 * Before it registers it tries tables the platform must refuse and logs
 * how many were. Lines:
 *
 *   diagcmd: refused <n> of <m>
 *   diagcmd: registered <result>
 *   diagcmd: request <code> <length>
 */
#include "zelt_module.h"

#define DC_SUBSYS 250u

static uint8_t g_buf[64];
static uint8_t g_rsp[80];
static zm_diag_cmd_row g_rows[2];
static zm_diag_cmd_table g_table;

static void send(uint32_t length) { zm_call(ZM_DIAG_RESPONSE, (uintptr_t)g_rsp, length, ZM_NO_ARGS); }

static uint32_t header(const uint8_t *req) {
  memcpy(g_rsp, req, 4);
  return 4;
}

static void on_echo(const uint8_t *req, uint32_t length) {
  uint32_t n = header(req);
  memcpy(g_rsp + n, "pong", 4);
  n += 4;
  for (uint32_t i = 4; i < length && n < sizeof g_rsp; i++) g_rsp[n++] = req[i];
  send(n);
}

static void on_remove(const uint8_t *req, uint32_t length) {
  (void)length;
  const int32_t rc = zm_call(ZM_DIAG_TABLE_REMOVE, (uintptr_t)&g_table, 0, ZM_NO_ARGS);
  uint32_t n = header(req);
  memcpy(g_rsp + n, &rc, 4);
  send(n + 4);
}

typedef void (*handler_fn)(const uint8_t *req, uint32_t length);

static void dispatch(uintptr_t handler, uintptr_t buf, uintptr_t length, uintptr_t w3, uintptr_t w4,
                     uintptr_t w5, uintptr_t w6, uintptr_t w7) {
  (void)w3, (void)w4, (void)w5, (void)w6, (void)w7;
  const uint8_t *req = (const uint8_t *)buf;
  zm_logf("diagcmd: request %u %u", (unsigned)(req[2] | req[3] << 8), (unsigned)length);
  ((handler_fn)handler)(req, (uint32_t)length);
}

static int32_t add(const zm_diag_cmd_table *t) { return zm_call(ZM_DIAG_TABLE_ADD, (uintptr_t)t, 0, ZM_NO_ARGS); }

void module_main(void) {
  g_rows[0].code_lo = 1;
  g_rows[0].code_hi = 1;
  g_rows[0].handler = (uintptr_t)on_echo;
  g_rows[1].code_lo = 2;
  g_rows[1].code_hi = 2;
  g_rows[1].handler = (uintptr_t)on_remove;
  const zm_diag_cmd_table good = {0x4B, DC_SUBSYS, 2, sizeof g_buf, (uintptr_t)g_rows, (uintptr_t)dispatch,
                                  (uintptr_t)g_buf};

  /* Tables the platform refuses: each differs from the good one in one field. */
  zm_diag_cmd_table bad[7];
  for (int i = 0; i < 7; i++) bad[i] = good;
  bad[0].cmd_code = 0x10;                  /* not a subsystem command */
  bad[1].count = 0;
  bad[2].count = 17;
  bad[3].rows = 0x10;                      /* rows outside the module */
  bad[4].dispatcher = (uintptr_t)g_buf;    /* dispatcher in its data */
  bad[5].buf = 0x1000;                     /* buffer outside the module */
  bad[6].buf_size = 2;
  static zm_diag_cmd_row bad_rows[1];
  bad_rows[0].code_lo = 1;
  bad_rows[0].code_hi = 1;
  bad_rows[0].handler = (uintptr_t)g_rsp;  /* handler in its data */
  int refused = 0, tried = 0;
  for (int i = 0; i < 7; i++, tried++) refused += add(&bad[i]) == -1;
  zm_diag_cmd_table data_handler = good;
  data_handler.count = 1;
  data_handler.rows = (uintptr_t)bad_rows;
  refused += add(&data_handler) == -1, tried++;
  refused += zm_call(ZM_DIAG_TABLE_REMOVE, (uintptr_t)&g_table, 0, ZM_NO_ARGS) == -1, tried++;
  zm_logf("diagcmd: refused %d of %d", refused, tried);

  g_table = good;
  int32_t rc = add(&g_table);
  if (rc == 0 && add(&g_table) != -1) rc = 1; /* the same table twice */
  zm_logf("diagcmd: registered %d", (int)rc);
  for (;;) zm_sleep_ticks(100);
}
