/* Sample application of the GNSS API through the request router (module
 * id 3).
 *
 * It opens a GNSS handle, names its areas and enables both services
 * (position reports and NMEA), starts, and logs the first position report
 * (event 0, 144 bytes: latitude and longitude in millionths of a degree,
 * altitude in metres) and the first GGA sentence (event 1) that come, then
 * stops and closes. Before it starts it checks that bad requests are
 * refused: an unknown sub id, service 2, and a handle it never opened.
 *
 * Each step logs a line "gnssapp: ..." on the console; a failed step logs
 * "gnssapp: FAILED <step> <code>" and the application ends there.
 */
#include "ymra_gnss_api.h"
#include "ymra_svc_api.h"
#include "zelt_module.h"

#define GNSS_WAIT_TICKS 5u

static YMRA_GNSS_API_REPORT g_report;
static char g_nmea[2000];
static volatile uint32_t g_reports, g_report_size, g_ggas, g_word;
static char g_gga[100];

static int failed(const char *step, int32_t code) {
  zm_logf("gnssapp: FAILED %s %d", step, (int)code);
  return 1;
}

static int32_t call(uint32_t sub, uint32_t h, uint32_t value, void *buffer, uint32_t length, uint32_t *out) {
  return ymra_svc_call(YMRA_GNSS_MODULE_ID, sub, h, value, 0, buffer, length, out, 0);
}

/* Events on the callback thread: {handle, event, size, word, area}. */
static void on_event(uintptr_t handle, uintptr_t event, uintptr_t size, uintptr_t word, uintptr_t area, uintptr_t w5,
                     uintptr_t w6, uintptr_t w7) {
  (void)area, (void)w5, (void)w6, (void)w7;
  if (event == YMRA_GNSS_API_EV_POSITION) {
    g_report_size = (uint32_t)size;
    g_word = (uint32_t)word;
    g_reports++;
  } else if (event == YMRA_GNSS_API_EV_NMEA && size != 72 && g_ggas == 0) {
    /* An event carries the sentences of one report: the GGA among them. */
    const char *gga = 0;
    for (uint32_t k = 0; k + 5 < sizeof g_nmea && g_nmea[k] && !gga; k++)
      if (g_nmea[k] == '$' && g_nmea[k + 3] == 'G' && g_nmea[k + 4] == 'G' && g_nmea[k + 5] == 'A') gga = &g_nmea[k];
    if (gga) {
      uint32_t i = 0;
      for (; i + 1 < sizeof g_gga && gga[i] && gga[i] != '*'; i++) g_gga[i] = gga[i];
      g_gga[i] = 0;
      g_ggas++;
    } else {
      call(YMRA_GNSS_REQ_ENABLE, (uint32_t)handle, 1, g_nmea, sizeof g_nmea, 0); /* the next sentence */
    }
  }
}

static int bad_requests(uint32_t h) {
  int32_t r = call(13, h, 0, 0, 0, 0);
  if (r != -1000 - 2) return failed("sub 13", r); /* the router: unknown sub id */
  uint32_t out = 0;
  r = ymra_svc_call(YMRA_GNSS_MODULE_ID, YMRA_GNSS_REQ_ENABLE, h, 2, 0, 0, 0, &out, 0);
  if (r != -1) return failed("service 2", r);
  r = call(YMRA_GNSS_REQ_START, h + 1, 0, 0, 0, 0);
  if (r != 0) return failed("handle not opened", r);
  zm_log("gnssapp: bad requests refused");
  return 0;
}

void module_main(void) {
  zm_log("gnssapp: started");
  uint32_t h = 0;
  int32_t r = call(YMRA_GNSS_REQ_INIT, 0, 7, (void *)(uintptr_t)on_event, 0, &h);
  if (r != 1 || !h) {
    failed("init", r);
    return;
  }
  if (bad_requests(h)) return;
  if ((r = call(YMRA_GNSS_REQ_ENABLE, h, 0, &g_report, sizeof g_report, 0)) != 1) {
    failed("enable 0", r);
    return;
  }
  if ((r = call(YMRA_GNSS_REQ_ENABLE, h, 1, g_nmea, sizeof g_nmea, 0)) != 1) {
    failed("enable 1", r);
    return;
  }
  if ((r = call(YMRA_GNSS_REQ_START, h, 0, 0, 0, 0)) != 1) {
    failed("start", r);
    return;
  }
  zm_log("gnssapp: waiting for a fix");
  while (g_reports == 0 || g_ggas == 0) zm_sleep_ticks(GNSS_WAIT_TICKS);
  if (g_word != 7) {
    failed("word", (int32_t)g_word);
    return;
  }
  zm_logf("gnssapp: report %u bytes lat %d lon %d alt %d", (unsigned)g_report_size,
          (int)(g_report.latitude * 1000000.0 + 0.5), (int)(g_report.longitude * 1000000.0 + 0.5),
          (int)(g_report.altitude + 0.5));
  zm_logf("gnssapp: nmea %s", g_gga);
  if ((r = call(YMRA_GNSS_REQ_STOP, h, 0, 0, 0, 0)) != 1 || (r = call(YMRA_GNSS_REQ_DEINIT, h, 0, 0, 0, 0)) != 1) {
    failed("stop", r);
    return;
  }
  zm_log("gnssapp: done");
}
