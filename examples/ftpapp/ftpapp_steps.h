/* What the two FTP sample applications share: the console line of a
 * failed step, context 1's up event, the "a" NUL "b" texts of the FTP
 * requests and the request call itself. Each application includes it
 * once, with its own prefix for the console lines (FTPAPP_NAME). */
#ifndef FTPAPP_STEPS_H
#define FTPAPP_STEPS_H

#include "ymra_ftpc_api.h"
#include "ymra_net_api.h"
#include "zelt_module.h"

#define FTPAPP_CID 1u
#define FTPAPP_WAIT_TICKS 10u
#define FTPAPP_WAIT_TRIES 1500u

static volatile uint32_t g_up;
static char g_text[512];

static int failed(const char *step, int32_t code) {
  zm_logf(FTPAPP_NAME ": FAILED %s %d", step, (int)code);
  return 1;
}

static void on_pdp(uintptr_t handle, uintptr_t event, uintptr_t cid, uintptr_t user, uintptr_t w4, uintptr_t w5,
                   uintptr_t w6, uintptr_t w7) {
  (void)handle, (void)user, (void)w4, (void)w5, (void)w6, (void)w7;
  if (cid == FTPAPP_CID && event == YMRA_NET_PDP_EVENT_UP) g_up++;
}

/* "a" NUL "b" into g_text: the bytes with both terminators but the last. */
static uint32_t pair(const char *a, const char *b) {
  uint32_t n = 0;
  for (uint32_t i = 0; a[i]; i++) g_text[n++] = a[i];
  g_text[n++] = '\0';
  for (uint32_t i = 0; b[i]; i++) g_text[n++] = b[i];
  g_text[n] = '\0';
  return n;
}

static int32_t call(uint32_t sub, uint32_t h, uint32_t value, uint32_t value2, void *buf, uint32_t len, uint32_t *out) {
  return ymra_svc_call(YMRA_FTPC_MODULE_ID, sub, h, value, value2, buf, len, out, 0);
}

static uint32_t text_len(const char *t) {
  uint32_t n = 0;
  while (t[n]) n++;
  return n;
}

/* Connects h to host ("host[:port]"), trying for up to 10 s (the server
 * may come later): the last result. */
static int32_t connect_retrying(uint32_t h, const char *host) {
  const uint32_t len = text_len(host);
  int32_t r = 0;
  for (uint32_t i = 0; i < 50; i++) {
    r = call(YMRA_FTPC_REQ_CONNECT, h, 0, 0, (void *)host, len, 0);
    if (r == 1) break;
    zm_sleep_ticks(20);
  }
  return r;
}

/* Context 1 up: 1, or 0 after the failed step's line. */
static int cid_up(void) {
  const uint32_t pdp = ymra_net_pdp_open(on_pdp, 1);
  if (!pdp) return !failed("pdp", 0);
  const int32_t r = ymra_net_pdp_activate(pdp, FTPAPP_CID, 0, "internet");
  for (uint32_t i = 0; i < FTPAPP_WAIT_TRIES && !g_up; i++) zm_sleep_ticks(FTPAPP_WAIT_TICKS);
  if (!g_up) return !failed("cid up", r);
  zm_logf(FTPAPP_NAME ": cid 1 up");
  return 1;
}

#endif
