/* Sample application of the data-call requests.
 *
 * Reads its arguments from "/mod/datacall.cfg", one line "<apn> <ip version>
 * [<count> [<hold seconds>]]" (version 4, 6 or 10, or 0 for a non-IP call;
 * count 1 and hold 0 when absent), then count times:
 * takes a handle, sets the APN and IP version, starts the call, waits for
 * the call to come up (event 1, and event 4 too for version 10), prints
 * the call on one line, keeps it up for the hold time, stops it, waits for event 2, prints the end reason
 * and releases the handle. Lines:
 *
 *   datacall: event <n>
 *   datacall: up <cycle> dev <device> mtu <mtu> v4 <addr> mask <mask> gw <gw> dns <dns1> <dns2>
 *             v6 <addr>/<prefix> gw <gw> dns <dns1> <dns2>
 *   datacall: nonip <cycle> <length> <first bytes in hex>   (non-IP: the first
 *             block that came, at most 16 bytes shown; a non-IP call waits
 *             for it instead of holding)
 *   datacall: down <cycle> reason <type> <code>
 *   datacall: done <cycles>
 *   datacall: FAILED <step> <code>
 *
 * A family the call does not have prints "-" for its fields. Events come
 * on the module's callback thread; the main thread waits for them.
 */
#include "ymra_dss_api.h"
#include "ymra_fs_api.h"
#include "zelt_module.h"

#define DC_WAIT_TICKS 1u
#define DC_WAIT_LIMIT 3000u /* 30 s */

static volatile uint32_t g_events[8];
static volatile uint32_t g_nonip_len;
static uint8_t g_nonip[16];
static char g_line[400];
static char g_cfg[200];

static void on_event(dss_hndl h, void *user, int event, dss_evt_payload_t *p) {
  (void)h, (void)user;
  if (event == DSS_EVT_NIPD_DATA && p && p->data && !g_nonip_len) {
    for (uint32_t i = 0; i < p->data_len && i < sizeof g_nonip; i++) g_nonip[i] = ((const uint8_t *)p->data)[i];
    g_nonip_len = p->data_len;
  }
  if (event >= 1 && event <= 6) g_events[event]++;
  zm_logf("datacall: event %d", event);
}

static int failed(const char *step, int code) {
  zm_logf("datacall: FAILED %s %d", step, code);
  return 1;
}

static int wait_event(int event, uint32_t seen) {
  for (uint32_t i = 0; i < DC_WAIT_LIMIT; i++) {
    if (g_events[event] > seen) return 1;
    zm_sleep_ticks(DC_WAIT_TICKS);
  }
  return 0;
}

static uint32_t put_text(char *to, uint32_t at, const char *s) {
  while (*s && at + 1 < sizeof g_line) to[at++] = *s++;
  to[at] = 0;
  return at;
}

static uint32_t put_num(char *to, uint32_t at, uint32_t v, uint32_t base) {
  char b[12];
  int n = 0;
  do {
    b[n++] = "0123456789abcdef"[v % base];
    v /= base;
  } while (v && n < 11);
  while (n && at + 1 < sizeof g_line) to[at++] = b[--n];
  to[at] = 0;
  return at;
}

static uint32_t put_v4(char *to, uint32_t at, int valid, const uint8_t *a) {
  if (!valid) return put_text(to, at, "-");
  for (int i = 0; i < 4; i++) {
    if (i) at = put_text(to, at, ".");
    at = put_num(to, at, a[i], 10);
  }
  return at;
}

static uint32_t put_v6(char *to, uint32_t at, int valid, const uint8_t *a) {
  if (!valid) return put_text(to, at, "-");
  for (int i = 0; i < 8; i++) {
    if (i) at = put_text(to, at, ":");
    at = put_num(to, at, (uint32_t)a[2 * i] << 8 | a[2 * i + 1], 16);
  }
  return at;
}

static int parse_uint(const char **p, uint32_t *out) {
  while (**p == ' ') (*p)++;
  if (**p < '0' || **p > '9') return 0;
  uint32_t v = 0;
  while (**p >= '0' && **p <= '9') v = v * 10 + (uint32_t)(*(*p)++ - '0');
  *out = v;
  return 1;
}

static uint32_t g_hold_s;

static int cycle(const char *apn, uint32_t apn_len, uint32_t version, uint32_t n) {
  dss_hndl h = 0;
  int rc = dss_get_data_srvc_hndl(on_event, 0, &h);
  if (rc != 0) return failed("handle", rc);
  dss_call_param_value_t v = {apn, apn_len};
  if ((rc = dss_set_data_call_param(h, PLIX_DSS_CALL_INFO_APN_NAME_E, &v)) != 0) return failed("apn", rc);
  v.buf_val = 0;
  v.num_val = version ? version : 1; /* non-IP: the extended technology */
  if ((rc = dss_set_data_call_param(h, version ? PLIX_DSS_CALL_INFO_IP_VERSION_E : PLIX_DSS_CALL_INFO_EXT_TECH_E,
                                    &v)) != 0)
    return failed("version", rc);
  const uint32_t up = g_events[DSS_EVT_NET_CONN], fam_up = g_events[DSS_EVT_NET_FAMILY_UP],
                 down = g_events[DSS_EVT_NET_NO_NET];
  if ((rc = dss_start_data_call(h)) != 0) return failed("start", rc);
  if (!wait_event(DSS_EVT_NET_CONN, up)) return failed("up", 0);
  if (version == 10 && !wait_event(DSS_EVT_NET_FAMILY_UP, fam_up)) return failed("family up", 0);
  char dev[16] = {0};
  uint32_t mtu = 0;
  dss_addr_info_t a4 = {0}, a6 = {0};
  if ((rc = dss_get_device_name(h, dev, sizeof dev)) != 0) return failed("device", rc);
  if ((rc = dss_get_link_mtu(h, &mtu)) != 0) return failed("mtu", rc);
  const int have4 = version && dss_get_ip_addr_by_family(h, &a4, 4) == 0,
            have6 = version && dss_get_ip_addr_by_family(h, &a6, 6) == 0;
  uint32_t at = put_text(g_line, 0, "datacall: up ");
  at = put_num(g_line, at, n, 10);
  at = put_text(g_line, at, " dev ");
  at = put_text(g_line, at, dev);
  at = put_text(g_line, at, " mtu ");
  at = put_num(g_line, at, mtu, 10);
  at = put_text(g_line, at, " v4 ");
  at = put_v4(g_line, at, have4 && a4.iface_addr_valid, a4.iface_addr);
  at = put_text(g_line, at, " mask ");
  at = put_v4(g_line, at, have4, (const uint8_t *)&a4.iface_mask);
  at = put_text(g_line, at, " gw ");
  at = put_v4(g_line, at, have4 && a4.gtwy_addr_valid, a4.gtwy_addr);
  at = put_text(g_line, at, " dns ");
  at = put_v4(g_line, at, have4 && a4.dnsp_addr_valid, a4.dnsp_addr);
  at = put_text(g_line, at, " ");
  at = put_v4(g_line, at, have4 && a4.dnss_addr_valid, a4.dnss_addr);
  at = put_text(g_line, at, " v6 ");
  at = put_v6(g_line, at, have6 && a6.iface_addr_valid, a6.iface_addr);
  at = put_text(g_line, at, "/");
  at = put_num(g_line, at, have6 ? a6.iface_mask : 0, 10);
  at = put_text(g_line, at, " gw ");
  at = put_v6(g_line, at, have6 && a6.gtwy_addr_valid, a6.gtwy_addr);
  at = put_text(g_line, at, " dns ");
  at = put_v6(g_line, at, have6 && a6.dnsp_addr_valid, a6.dnsp_addr);
  at = put_text(g_line, at, " ");
  put_v6(g_line, at, have6 && a6.dnss_addr_valid, a6.dnss_addr);
  zm_logf("%s", g_line);
  if (!version) {
    const uint32_t seen = g_events[DSS_EVT_NIPD_DATA];
    g_nonip_len = 0;
    if (!wait_event(DSS_EVT_NIPD_DATA, seen)) return failed("non-IP data", 0);
    at = put_text(g_line, 0, "datacall: nonip ");
    at = put_num(g_line, at, n, 10);
    at = put_text(g_line, at, " ");
    at = put_num(g_line, at, g_nonip_len, 10);
    at = put_text(g_line, at, " ");
    for (uint32_t i = 0; i < g_nonip_len && i < sizeof g_nonip; i++) {
      if (g_nonip[i] < 16) at = put_text(g_line, at, "0");
      at = put_num(g_line, at, g_nonip[i], 16);
    }
    zm_logf("%s", g_line);
  }
  /* A second at a time: holding a call costs one wake-up a second. */
  for (uint32_t t = 0; t < g_hold_s; t++) zm_sleep_ticks(100);
  if ((rc = dss_stop_data_call(h)) != 0) return failed("stop", rc);
  if (!wait_event(DSS_EVT_NET_NO_NET, down)) return failed("down", 0);
  dss_ce_reason_t r = {0, 0};
  if ((rc = dss_get_call_end_reason(h, &r, 0)) != 0) return failed("reason", rc);
  zm_logf("datacall: down %u reason %d %u", (unsigned)n, (int)r.reason_type, (unsigned)r.reason_code);
  if ((rc = dss_rel_data_srvc_hndl(h)) != 0) return failed("release", rc);
  return 0;
}

void module_main(void) {
  const int32_t fd = ymra_fs_api_open("/mod/datacall.cfg", 0, 0);
  if (fd < 0) {
    failed("config", (int)fd);
    return;
  }
  const int32_t n = ymra_fs_api_read(fd, g_cfg, sizeof g_cfg - 1);
  ymra_fs_api_close(fd);
  if (n <= 0) {
    failed("config", (int)n);
    return;
  }
  g_cfg[n] = 0;
  const char *p = g_cfg;
  while (*p == ' ') p++;
  const char *apn = p;
  while (*p && *p != ' ' && *p != '\r' && *p != '\n') p++;
  const uint32_t apn_len = (uint32_t)(p - apn);
  uint32_t version = 0, count = 1;
  if (!apn_len || !parse_uint(&p, &version)) {
    failed("arguments", 0);
    return;
  }
  if (parse_uint(&p, &count)) parse_uint(&p, &g_hold_s);
  for (uint32_t i = 1; i <= count; i++)
    if (cycle(apn, apn_len, version, i) != 0) return;
  zm_logf("datacall: done %u", (unsigned)count);
}
