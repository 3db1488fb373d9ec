/* Sample application of the module services backed by the modem.
 *
 * Through the request router only it reads the module's IMEI, model,
 * software version, factory serial number and hardware configuration; writes 2500 bytes into NV item 4627 (three pieces on
 * the modem's side) and reads them back; sets "/dev/rtc0" to 29 February
 * 2024 and reads it back; reads the power-saving timers and sets the
 * periodic one; lists the modem's configuration packages and selects one
 * that is not active (it becomes pending). Then it waits for the modem's power-saving status
 * (event 7, on its callback thread). When the file "/m2mservices.restart"
 * is absent it creates it and restarts the module through the power
 * service (after a request of an unknown kind, which is refused); at the
 * boot after that it first logs the clock the last boot set (kept across
 * the restart), runs the steps again and logs that it came up again.
 *
 * Each step logs a line "m2mservices: ..." on the console; a failed step
 * logs "m2mservices: FAILED <step> <code>" and the application ends there.
 */
#include "ymra_fs_api.h"
#include "ymra_svc_api.h"
#include "zelt_module.h"

#define SVC_NV_ITEM 4627u
#define SVC_NV_BYTES 2500u
#define SVC_PERIODIC 0x47u
#define SVC_WAIT_TICKS 10u
#define SVC_MARKER "/m2mservices.restart"
#define SVC_MARKER_MODE 0644u
#define SVC_POWER_BAD_KIND 7u
#define SVC_POWER_RESTART 0u

static uint8_t g_out[SVC_NV_BYTES];
static uint8_t g_back[SVC_NV_BYTES];
static char g_text[64];
static const char g_rtc_path[] = "/dev/rtc0";
static YMRA_SVC_RTC_TIME g_time;
static volatile uint32_t g_status_events;
static volatile uint32_t g_status_periodic;
static YMRA_SVC_PDC_MBN g_mbn[25];
static char g_desc[256];

static int failed(const char *step, int32_t code) {
  zm_logf("m2mservices: FAILED %s %d", step, (int)code);
  return 1;
}

static int32_t call(uint32_t module, uint32_t sub, uint32_t handle, uint32_t value, uint32_t value2, void *buf,
                    uint32_t len, uint32_t *out, uint32_t *out2) {
  return ymra_svc_call(module, sub, handle, value, value2, buf, len, out, out2);
}

/* The power-saving status, on the callback thread. */
static void on_psm(uintptr_t handle, uintptr_t event, uintptr_t valid, uintptr_t periodic, uintptr_t active,
                   uintptr_t w5, uintptr_t w6, uintptr_t w7) {
  (void)handle, (void)valid, (void)active, (void)w5, (void)w6, (void)w7;
  if (event != YMRA_SVC_PSM_EVENT_STATUS) return;
  g_status_periodic = (uint32_t)periodic;
  g_status_events++;
  zm_logf("m2mservices: psm status event 7 periodic %u", (unsigned)periodic);
}

static int info_steps(void) {
  static const struct {
    uint32_t item;
    const char *name;
  } items[] = {{3, "imei"}, {1, "model"}, {14, "software"}, {4, "serial"}, {13, "hardware"}};
  uint32_t h = 0;
  int32_t r = call(YMRA_SVC_INFO_MODULE_ID, YMRA_SVC_OPEN, 0, 0, 0, 0, 0, &h, 0);
  if (r != 1) return failed("info open", r);
  for (unsigned i = 0; i < sizeof items / sizeof items[0]; i++) {
    r = call(YMRA_SVC_INFO_MODULE_ID, YMRA_SVC_INFO_ITEM, h, items[i].item, 0, g_text, sizeof g_text, 0, 0);
    if (r != 1) return failed(items[i].name, r);
    zm_logf("m2mservices: %s %s", items[i].name, g_text);
  }
  call(YMRA_SVC_INFO_MODULE_ID, YMRA_SVC_CLOSE, h, 0, 0, 0, 0, 0, 0);
  return 0;
}

static int nv_steps(void) {
  uint32_t h = 0, n = 0;
  int32_t r = call(YMRA_SVC_NV_MODULE_ID, YMRA_SVC_OPEN, 0, 0, 0, 0, 0, &h, 0);
  if (r != 1) return failed("nv open", r);
  for (uint32_t i = 0; i < SVC_NV_BYTES; i++) g_out[i] = (uint8_t)(i * 13u + 5u);
  r = call(YMRA_SVC_NV_MODULE_ID, YMRA_SVC_NV_WRITE, h, SVC_NV_ITEM, 0, g_out, SVC_NV_BYTES, &n, 0);
  if (r != 1) return failed("nv write", r);
  r = call(YMRA_SVC_NV_MODULE_ID, YMRA_SVC_NV_READ, h, SVC_NV_ITEM, 0, g_back, SVC_NV_BYTES, &n, 0);
  if (r != 1 || n != SVC_NV_BYTES) return failed("nv read", r);
  for (uint32_t i = 0; i < SVC_NV_BYTES; i++)
    if (g_back[i] != g_out[i]) return failed("nv compare", (int32_t)i);
  zm_logf("m2mservices: nv item %u %u bytes back", SVC_NV_ITEM, (unsigned)n);
  call(YMRA_SVC_NV_MODULE_ID, YMRA_SVC_CLOSE, h, 0, 0, 0, 0, 0, 0);
  return 0;
}

static int32_t rtc_set(uint32_t h) {
  g_time.year = 2024;
  g_time.month = 2;
  g_time.day = 29;
  g_time.hour = 12;
  g_time.minute = 0;
  g_time.second = 0;
  g_time.zone = 4;
  g_time.dst = 0;
  return call(YMRA_SVC_RTC_MODULE_ID, YMRA_SVC_RTC_CONTROL, h, 1, 0, &g_time, sizeof g_time, 0, 0);
}

/* Sets the clock (unless it only reads what the last boot left) and logs
 * what it reads back under the label given. */
static int rtc_steps(int set, const char *label) {
  uint32_t h = 0;
  int32_t r = call(YMRA_SVC_RTC_MODULE_ID, YMRA_SVC_OPEN, 0, 0, 0, (void *)g_rtc_path, sizeof g_rtc_path, &h, 0);
  if (r != 0) return failed("rtc open", r);
  if (set) r = rtc_set(h);
  if (r != 0) return failed("rtc set", r);
  g_time.year = 0;
  r = call(YMRA_SVC_RTC_MODULE_ID, YMRA_SVC_RTC_CONTROL, h, 0, 0, &g_time, sizeof g_time, 0, 0);
  if (r != 0) return failed("rtc get", r);
  /* Two digits each; the module's formatter has no field widths. */
  zm_logf("m2mservices: %s %u-%u%u-%u%u %u%u:%u%u", label, (unsigned)g_time.year, g_time.month / 10u,
          g_time.month % 10u, g_time.day / 10u, g_time.day % 10u, g_time.hour / 10u, g_time.hour % 10u,
          g_time.minute / 10u, g_time.minute % 10u);
  call(YMRA_SVC_RTC_MODULE_ID, YMRA_SVC_RTC_CLOSE, h, 0, 0, 0, 0, 0, 0);
  return 0;
}

static int psm_steps(uint32_t *handle) {
  uint32_t h = 0, active = 0, periodic = 0, result = 0;
  int32_t r = call(YMRA_SVC_PSM_MODULE_ID, YMRA_SVC_OPEN, 0, 0, 0, (void *)(uintptr_t)on_psm, 0, &h, 0);
  if (r != 1) return failed("psm open", r);
  r = call(YMRA_SVC_PSM_MODULE_ID, YMRA_SVC_GET, h, YMRA_SVC_PSM_ACTIVE, 0, 0, 0, &active, &result);
  if (r != 1) return failed("psm active", r);
  r = call(YMRA_SVC_PSM_MODULE_ID, YMRA_SVC_SET, h, YMRA_SVC_PSM_PERIODIC, SVC_PERIODIC, 0, 0, 0, &result);
  if (r != 1) return failed("psm set periodic", r);
  r = call(YMRA_SVC_PSM_MODULE_ID, YMRA_SVC_GET, h, YMRA_SVC_PSM_PERIODIC, 0, 0, 0, &periodic, &result);
  if (r != 1 || periodic != SVC_PERIODIC) return failed("psm periodic", r);
  zm_logf("m2mservices: psm active %u periodic %u", (unsigned)active, (unsigned)periodic);
  *handle = h;
  return 0;
}

/* Lists the packages; *chosen = the first one not active (or -1). */
static int pdc_list(uint32_t h, const char *label, int32_t *chosen) {
  uint32_t n = 0;
  const int32_t r = call(YMRA_SVC_PDC_MODULE_ID, YMRA_SVC_PDC_LIST, h, 0, 0, g_mbn, sizeof g_mbn, &n, 0);
  if (r != 1) return failed(label, r);
  zm_logf("m2mservices: %s %u packages", label, (unsigned)n);
  *chosen = -1;
  for (uint32_t i = 0; i < n; i++) {
    char id[YMRA_SVC_PDC_ID_MAX + 1];
    uint32_t k = 0;
    for (; k < g_mbn[i].id_len && k < YMRA_SVC_PDC_ID_MAX; k++) id[k] = g_mbn[i].id[k];
    id[k] = 0;
    const char *state = g_mbn[i].active ? " active" : g_mbn[i].pending ? " pending" : "";
    zm_logf("m2mservices: %s %s version %x%s", label, id, (unsigned)g_mbn[i].version, state);
    if (!g_mbn[i].active && *chosen < 0) *chosen = (int32_t)i;
  }
  return 0;
}

static int pdc_steps(void) {
  uint32_t h = 0, version = 0;
  int32_t chosen = -1, after = -1;
  int32_t r = call(YMRA_SVC_PDC_MODULE_ID, YMRA_SVC_OPEN, 0, 0, 0, 0, 0, &h, 0);
  if (r != 1) return failed("pdc open", r);
  if (pdc_list(h, "pdc", &chosen)) return 1;
  if (chosen < 0) return failed("pdc nothing to select", 0);
  r = call(YMRA_SVC_PDC_MODULE_ID, YMRA_SVC_PDC_DESCRIPTION, h, (uint32_t)chosen, 0, g_desc, sizeof g_desc, &version, 0);
  if (r != 1) return failed("pdc description", r);
  zm_logf("m2mservices: pdc description %s", g_desc);
  r = call(YMRA_SVC_PDC_MODULE_ID, YMRA_SVC_PDC_SELECT, h, (uint32_t)chosen, 0, 0, 0, 0, 0);
  if (r != 1) return failed("pdc select", r);
  if (pdc_list(h, "pdc after select", &after)) return 1;
  call(YMRA_SVC_PDC_MODULE_ID, YMRA_SVC_CLOSE, h, 0, 0, 0, 0, 0, 0);
  return 0;
}

void module_main(void) {
  zm_log("m2mservices: started");
  uint32_t psm = 0;
  const int32_t fd = ymra_fs_api_open(SVC_MARKER, YMRA_FS_API_O_RDONLY, 0);
  if (fd >= 0) {
    ymra_fs_api_close(fd);
    /* The clock set before the restart is still there (a minute or so on). */
    if (rtc_steps(0, "rtc kept")) return;
  }
  if (info_steps() || nv_steps() || rtc_steps(1, "rtc") || psm_steps(&psm) || pdc_steps()) return;
  if (fd >= 0) {
    zm_log("m2mservices: up again after the restart");
    return;
  }
  zm_log("m2mservices: waiting for the power-saving status");
  while (g_status_events == 0) zm_sleep_ticks(SVC_WAIT_TICKS);
  const int32_t made = ymra_fs_api_open(SVC_MARKER, YMRA_FS_API_O_WRONLY | YMRA_FS_API_O_CREAT, SVC_MARKER_MODE);
  if (made < 0) {
    failed("marker", made);
    return;
  }
  ymra_fs_api_close(made);
  uint32_t power = 0;
  int32_t r = call(YMRA_SVC_POWER_MODULE_ID, YMRA_SVC_OPEN, 0, 0, 0, 0, 0, &power, 0);
  if (r != 1) {
    failed("power open", r);
    return;
  }
  r = call(YMRA_SVC_POWER_MODULE_ID, YMRA_SVC_POWER_REQUEST, power, SVC_POWER_BAD_KIND, 0, 0, 0, 0, 0);
  zm_logf("m2mservices: power request of kind 7 answered %d", (int)r);
  zm_log("m2mservices: restarting");
  r = call(YMRA_SVC_POWER_MODULE_ID, YMRA_SVC_POWER_REQUEST, power, SVC_POWER_RESTART, 0, 0, 0, 0, 0);
  failed("restart", r); /* a restart under way does not return */
}
