/* Test module of the Wi-Fi positioning system test: single shots of power
 * level 2 through the platform location API, which the engine answers
 * from the Wi-Fi chip's scan and the positioning server.
 *
 * Steps, each logged "wifiapp: ...":
 *  1. a client with the single-shot and system-information callbacks;
 *  2. once the go-ahead pin "/dev/GPIO1" (chip GPIO 28 on the default
 *     hardware variant) reads 1, a single shot: "wifiapp: single <error>
 *     <lat> <lon>" when answered, "wifiapp: status <n>" for every engine
 *     status (the test raises the pin once it has set the chip's access
 *     points and the server);
 *  3. "wifiapp: next" and, once the pin reads 0, a second single shot (the
 *     test changes the access points and the server between the two);
 *  4. "wifiapp: done".
 */
#include "plix_loc_api.h"
#include "ymra_svc_api.h"
#include "zelt_module.h"

#define WAIT_TICKS 5u
#define WAIT_STEPS 2400u /* 12,000 ticks: 2 minutes */

static uint8_t g_buffer[4096];
static volatile uint32_t g_singles, g_statuses;
static plix_loc_callbacks_t g_table;

static int32_t req(uint32_t id, uintptr_t p0, uintptr_t p1, uintptr_t a0) {
  uintptr_t args[ZM_ARG_WORDS] = {a0};
  return zm_request(id, p0, p1, args);
}

static void degrees(char *out, size_t n, double v) {
  const char *sign = v < 0 ? "-" : "";
  if (v < 0) v = -v;
  const uint32_t whole = (uint32_t)v;
  const uint32_t hundredths = (uint32_t)((v - whole) * 100.0 + 0.5);
  char digits[8];
  zm_snprintf(digits, sizeof digits, "%u", (unsigned)(100u + (hundredths > 99u ? 99u : hundredths)));
  zm_snprintf(out, n, "%s%u.%s", sign, (unsigned)whole, digits + 1);
}

static void none(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e, uintptr_t f, uintptr_t g,
                 uintptr_t h) {
  (void)a, (void)b, (void)c, (void)d, (void)e, (void)f, (void)g, (void)h;
}

static void on_single(uintptr_t id, uintptr_t record, uintptr_t error, uintptr_t w3, uintptr_t w4, uintptr_t w5,
                      uintptr_t w6, uintptr_t w7) {
  (void)id, (void)w3, (void)w4, (void)w5, (void)w6, (void)w7;
  const plix_Loc_Location *l = (const plix_Loc_Location *)record;
  char lat[24], lon[24];
  degrees(lat, sizeof lat, l->latitude);
  degrees(lon, sizeof lon, l->longitude);
  zm_logf("wifiapp: single %u %s %s", (unsigned)error, lat, lon);
  g_singles++;
}

static void on_info(uintptr_t id, uintptr_t record, uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5,
                    uintptr_t w6, uintptr_t w7) {
  (void)id, (void)w2, (void)w3, (void)w4, (void)w5, (void)w6, (void)w7;
  const plix_Loc_System_Info *s = (const plix_Loc_System_Info *)record;
  if (s->flags & PLIX_LOC_SYSINFO_ENGINE_STATUS) zm_logf("wifiapp: status %u", (unsigned)s->engineStatus);
  g_statuses++;
}

/* Waits (bounded) until the go-ahead pin reads level; 0 when it did. */
static int go_ahead(uint32_t pin, uint32_t level) {
  for (uint32_t i = 0; i < WAIT_STEPS; i++) {
    uint32_t now = 0;
    const int32_t r = ymra_svc_gpio_read(pin, &now);
    if (r != 0) {
      zm_logf("wifiapp: FAILED pin read %d", (int)r);
      return -1;
    }
    if (now == level) return 0;
    zm_sleep_ticks(WAIT_TICKS);
  }
  zm_logf("wifiapp: FAILED no go-ahead %u", (unsigned)level);
  return -1;
}

static int shot(uint32_t id) {
  uint32_t session = 0;
  const int32_t r = req(PLIX_LOC_REQ_SINGLE_SHOT, id, 2, (uintptr_t)&session);
  if (r != 0) zm_logf("wifiapp: FAILED single shot %d", (int)r);
  return r;
}

void module_main(void) {
  g_table.size = sizeof g_table;
  g_table.entry[PLIX_LOC_CB_CAPABILITIES - 1] = (uint32_t)(uintptr_t)none;
  g_table.entry[PLIX_LOC_CB_RESPONSE - 1] = (uint32_t)(uintptr_t)none;
  g_table.entry[PLIX_LOC_CB_COLLECTIVE - 1] = (uint32_t)(uintptr_t)none;
  g_table.entry[PLIX_LOC_CB_SINGLE_SHOT - 1] = (uint32_t)(uintptr_t)on_single;
  g_table.entry[PLIX_LOC_CB_SYSTEM_INFO - 1] = (uint32_t)(uintptr_t)on_info;
  uint32_t id = 0;
  int32_t r = req(PLIX_LOC_REQ_INIT, (uintptr_t)&id, (uintptr_t)&g_table, 0);
  if (r != 0) {
    zm_logf("wifiapp: FAILED init %d", (int)r);
    return;
  }
  r = req(PLIX_LOC_REQ_SET_USER_BUFFER, id, (uintptr_t)g_buffer, sizeof g_buffer);
  if (r != 0) {
    zm_logf("wifiapp: FAILED buffer %d", (int)r);
    return;
  }
  const uint32_t pin = ymra_svc_gpio_open("/dev/GPIO1");
  if (!pin) {
    zm_log("wifiapp: FAILED pin open");
    return;
  }
  zm_log("wifiapp: client");
  /* The test sets the chip's access points after the boot. */
  if (go_ahead(pin, 1)) return;
  zm_log("wifiapp: first");
  if (shot(id)) return;
  for (uint32_t i = 0; i < WAIT_STEPS && g_singles < 1; i++) zm_sleep_ticks(WAIT_TICKS);
  zm_log("wifiapp: next");
  if (go_ahead(pin, 0)) return;
  if (shot(id)) return;
  for (uint32_t i = 0; i < WAIT_STEPS; i++) zm_sleep_ticks(WAIT_TICKS);
  zm_log("wifiapp: done");
}
