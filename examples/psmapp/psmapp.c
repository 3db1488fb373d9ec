/* Sample application of the power-saving-mode requests.
 *
 * Registers as a PSM client, asks whether the modem is there, tries the
 * votes the daemon must refuse (an active time without a GPRS timer 2
 * encoding, a window whose upper bound is below its lower one, a client id
 * that is not its own), merges two windows, then votes: 2 s of activity,
 * then 120 s in PSM. Every status message is shown; health checks are
 * acknowledged. The messages share one event buffer, so the module waits
 * (at most 5 s) for the answer to its registration before going on. Lines:
 *
 *   psmapp: registered <id>
 *   psmapp: status <status> reason <reason>
 *   psmapp: refused <active time result> <window result> <other id result>
 *   psmapp: merged <lower> <upper> <modem required>
 *   psmapp: voted <result>
 *   psmapp: FAILED <step> <code>
 */
#include "ymra_psm_api.h"
#include "zelt_module.h"

#define PSMAPP_ACTIVE_S 2
#define PSMAPP_SLEEP_S 120

#define PSMAPP_WAIT_TICKS 500u /* 5 s of 10 ms ticks */

static psm_cb_msg g_event;
static int32_t g_id = -1;
static psm_window g_windows[2];
static volatile uint32_t g_heard;

/* One event buffer holds the latest message: the main thread waits for
 * each answer it expects, so none is overwritten before it is shown. */
static void on_status(psm_cb_msg *m) {
  zm_logf("psmapp: status %d reason %d", (int)m->status, (int)m->reason);
  if (m->status == PSM_ST_HEALTH_CHECK) psm_client_ack_health_check(g_id);
  g_heard++;
}

static void wait_heard(uint32_t n) {
  for (uint32_t i = 0; i < PSMAPP_WAIT_TICKS && g_heard < n; i++) zm_sleep_ticks(1);
}

static int failed(const char *step, int code) {
  zm_logf("psmapp: FAILED %s %d", step, code);
  return 1;
}

static void seconds(psm_time_info *t, uint32_t s) {
  memset(t, 0, sizeof *t);
  t->format = 1;
  t->seconds = s;
}

static int run(void) {
  int32_t rc = psm_client_register(&g_id, on_status, &g_event);
  if (rc != 0) return failed("register", rc);
  zm_logf("psmapp: registered %d", (int)g_id);
  wait_heard(1);
  if ((rc = psm_client_modem_query(g_id)) != 0) return failed("query", rc);

  psm_vote_time_req odd;
  memset(&odd, 0, sizeof odd);
  odd.active_time = 3;
  seconds(&odd.time_in_psm, PSMAPP_SLEEP_S);
  psm_vote_window_req back;
  memset(&back, 0, sizeof back);
  seconds(&back.window.lower, 200);
  seconds(&back.window.upper, 100);
  const int32_t a = psm_client_vote_time(g_id, &odd);
  const int32_t b = psm_client_vote_window(g_id, &back);
  const int32_t c = psm_client_withdraw_vote(g_id == 0 ? 1 : 0);
  zm_logf("psmapp: refused %d %d %d", (int)a, (int)b, (int)c);

  seconds(&g_windows[0].lower, 300);
  seconds(&g_windows[0].upper, 900);
  seconds(&g_windows[1].lower, 100);
  seconds(&g_windows[1].upper, 600);
  g_windows[1].modem_required = 1;
  psm_window_list list = {2, g_windows};
  psm_window merged;
  memset(&merged, 0, sizeof merged);
  if ((rc = psm_client_merge_windows(g_id, &list, &merged)) != 0) return failed("merge", rc);
  zm_logf("psmapp: merged %u %u %u", merged.lower.seconds, merged.upper.seconds, merged.modem_required);

  psm_vote_time_req v;
  memset(&v, 0, sizeof v);
  v.active_time = PSMAPP_ACTIVE_S;
  v.modem_required = 1;
  seconds(&v.time_in_psm, PSMAPP_SLEEP_S);
  rc = psm_client_vote_time(g_id, &v);
  zm_logf("psmapp: voted %d", (int)rc);
  return 0;
}

void module_main(void) { (void)run(); }
