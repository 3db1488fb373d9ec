/* Sample application of the platform location API (module requests
 * 0x10000-0x10019).
 *
 * Steps, each logged "locapp: ..." on the console:
 *  1. bad requests: a callback table and a user buffer outside the module,
 *     an unknown client, the unsupported and the unknown ids;
 *  2. a client with a user buffer tracks every second: each callback-4
 *     record is logged "locapp: fix <lat> <lon> <alt> <size>";
 *  3. a second client tracks every 5 s, then the first one stops;
 *     the first one batches every 200 ms until the modem's batch is full
 *     and its fixes are read back: "locapp: batch <count> oldest first"
 *     (or "out of order"), then "locapp: batching stopped"; then, with
 *     "locapp: waiting for the service", it waits for two more fixes of the
 *     second client, which the test lets come only after taking the
 *     modem's location service away and back ("locapp: service back");
 *  4. three geofences around points 1 km apart: the collective response
 *     logs "locapp: collective <e1> <e2> <e3>"; then it waits for a breach
 *     ("locapp: breach <id>");
 *  5. a single shot, "locapp: single <error> <lat> <lon>";
 *  6. the best available position, "locapp: best <error> <flags>";
 *  7. a second single shot, which the test answers with no fix;
 *  8. "locapp: done"; with the second client still tracking it writes
 *     through a bad pointer, so the platform stops the module in the middle
 *     of that session.
 * Every engine status that reaches a client is logged "locapp: status <n>".
 * A failed step logs "locapp: FAILED <step> <code>" and the application
 * ends there. Positions are printed with six decimals, altitudes in whole
 * metres.
 */
#include "plix_loc_api.h"
#include "zelt_module.h"

#define WAIT_TICKS 5u
#define WAIT_STEPS 4000u /* 20,000 ticks */

static uint8_t g_buffer[4096];
static uint8_t g_buffer2[1024];
static volatile uint32_t g_fixes, g_breaches, g_collectives, g_singles, g_responses, g_batches;
static volatile uint32_t g_last_error;
static volatile uint32_t g_watched, g_watched_fixes; /* one client's fixes */

static int failed(const char *step, int32_t code) {
  zm_logf("locapp: FAILED %s %d", step, (int)code);
  return 1;
}

/* "-12.345678" from degrees, "122" from metres. */
static void degrees(char *out, size_t n, double v) {
  const char *sign = v < 0 ? "-" : "";
  if (v < 0) v = -v;
  const uint32_t whole = (uint32_t)v;
  const uint32_t frac = (uint32_t)((v - whole) * 1000000.0 + 0.5);
  char digits[8];
  zm_snprintf(digits, sizeof digits, "%u", (unsigned)(1000000u + (frac > 999999u ? 999999u : frac)));
  zm_snprintf(out, n, "%s%u.%s", sign, (unsigned)whole, digits + 1);
}

static int32_t req(uint32_t id, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1, uintptr_t a2) {
  uintptr_t args[ZM_ARG_WORDS] = {a0, a1, a2};
  return zm_request(id, p0, p1, args);
}

static void on_capabilities(uintptr_t id, uintptr_t mask, uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5,
                            uintptr_t w6, uintptr_t w7) {
  (void)id, (void)mask, (void)w2, (void)w3, (void)w4, (void)w5, (void)w6, (void)w7;
}

static void on_response(uintptr_t id, uintptr_t error, uintptr_t session, uintptr_t w3, uintptr_t w4, uintptr_t w5,
                        uintptr_t w6, uintptr_t w7) {
  (void)id, (void)session, (void)w3, (void)w4, (void)w5, (void)w6, (void)w7;
  g_last_error = (uint32_t)error;
  g_responses++;
}

static void on_collective(uintptr_t id, uintptr_t count, uintptr_t errors, uintptr_t ids, uintptr_t w4, uintptr_t w5,
                          uintptr_t w6, uintptr_t w7) {
  (void)id, (void)ids, (void)w4, (void)w5, (void)w6, (void)w7;
  const uint8_t *e = (const uint8_t *)errors;
  if (count == 3)
    zm_logf("locapp: collective %u %u %u", (unsigned)e[0], (unsigned)e[1], (unsigned)e[2]);
  else
    zm_logf("locapp: collective of %u", (unsigned)count);
  g_collectives++;
}

static void on_fix(uintptr_t id, uintptr_t record, uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5,
                   uintptr_t w6, uintptr_t w7) {
  (void)w2, (void)w3, (void)w4, (void)w5, (void)w6, (void)w7;
  const plix_Loc_Location *l = (const plix_Loc_Location *)record;
  char lat[24], lon[24];
  degrees(lat, sizeof lat, l->latitude);
  degrees(lon, sizeof lon, l->longitude);
  zm_logf("locapp: fix %s %s %d %u client %u", lat, lon, (int)l->altitude, (unsigned)l->size, (unsigned)id);
  if (id == g_watched) g_watched_fixes++;
  g_fixes++;
}

static void on_batch(uintptr_t id, uintptr_t count, uintptr_t records, uintptr_t w3, uintptr_t w4, uintptr_t w5,
                     uintptr_t w6, uintptr_t w7) {
  (void)id, (void)w3, (void)w4, (void)w5, (void)w6, (void)w7;
  const plix_Loc_Location *l = (const plix_Loc_Location *)records;
  uint32_t ordered = 1;
  for (uintptr_t i = 0; i < count; i++) {
    if (l[i].size != sizeof *l) ordered = 0;
    if (i > 0 && l[i].timestamp <= l[i - 1].timestamp) ordered = 0;
  }
  zm_logf("locapp: batch %u %s", (unsigned)count, ordered ? "oldest first" : "out of order");
  g_batches++;
}

static void on_breach(uintptr_t id, uintptr_t record, uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5,
                      uintptr_t w6, uintptr_t w7) {
  (void)id, (void)w2, (void)w3, (void)w4, (void)w5, (void)w6, (void)w7;
  const plix_Loc_Geofence_Breach *b = (const plix_Loc_Geofence_Breach *)record;
  for (uint32_t i = 0; i < b->count; i++) zm_logf("locapp: breach %u", (unsigned)b->ids[i]);
  g_breaches++;
}

static void on_single(uintptr_t id, uintptr_t record, uintptr_t error, uintptr_t w3, uintptr_t w4, uintptr_t w5,
                      uintptr_t w6, uintptr_t w7) {
  (void)id, (void)w3, (void)w4, (void)w5, (void)w6, (void)w7;
  const plix_Loc_Location *l = (const plix_Loc_Location *)record;
  char lat[24], lon[24];
  degrees(lat, sizeof lat, l->latitude);
  degrees(lon, sizeof lon, l->longitude);
  zm_logf("locapp: single %u %s %s flags 0x%x", (unsigned)error, lat, lon, (unsigned)l->flags);
  g_singles++;
}

static void on_system_info(uintptr_t id, uintptr_t record, uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5,
                           uintptr_t w6, uintptr_t w7) {
  (void)id, (void)w2, (void)w3, (void)w4, (void)w5, (void)w6, (void)w7;
  const plix_Loc_System_Info *info = (const plix_Loc_System_Info *)record;
  if (info->flags & PLIX_LOC_SYSINFO_ENGINE_STATUS) zm_logf("locapp: status %u", (unsigned)info->engineStatus);
}

static int wait_for(volatile uint32_t *counter, uint32_t at_least) {
  for (uint32_t i = 0; i < WAIT_STEPS && *counter < at_least; i++) zm_sleep_ticks(WAIT_TICKS);
  return *counter >= at_least;
}

static plix_loc_callbacks_t g_table;

/* The callbacks' addresses, low 32 bits (position-independent code: set at
 * run time). */
static void fill_table(void) {
  g_table.size = sizeof g_table;
  g_table.entry[PLIX_LOC_CB_CAPABILITIES - 1] = (uint32_t)(uintptr_t)on_capabilities;
  g_table.entry[PLIX_LOC_CB_RESPONSE - 1] = (uint32_t)(uintptr_t)on_response;
  g_table.entry[PLIX_LOC_CB_COLLECTIVE - 1] = (uint32_t)(uintptr_t)on_collective;
  g_table.entry[PLIX_LOC_CB_TRACKING - 1] = (uint32_t)(uintptr_t)on_fix;
  g_table.entry[PLIX_LOC_CB_BATCHING - 1] = (uint32_t)(uintptr_t)on_batch;
  g_table.entry[PLIX_LOC_CB_GEOFENCE_BREACH - 1] = (uint32_t)(uintptr_t)on_breach;
  g_table.entry[PLIX_LOC_CB_SINGLE_SHOT - 1] = (uint32_t)(uintptr_t)on_single;
  g_table.entry[PLIX_LOC_CB_SYSTEM_INFO - 1] = (uint32_t)(uintptr_t)on_system_info;
}

static int bad_requests(void) {
  uint32_t id = 0;
  int32_t r = req(PLIX_LOC_REQ_INIT, (uintptr_t)&id, (uintptr_t)0x1000, 0, 0, 0);
  if (r != PLIX_LOC_ERR_INVALID_PARAM) return failed("table outside", r);
  r = req(PLIX_LOC_REQ_INIT, 0x1000, (uintptr_t)&g_table, 0, 0, 0);
  if (r != PLIX_LOC_ERR_INVALID_PARAM) return failed("id outside", r);
  plix_loc_callbacks_t odd = g_table;
  odd.size = 46;
  r = req(PLIX_LOC_REQ_INIT, (uintptr_t)&id, (uintptr_t)&odd, 0, 0, 0);
  if (r != PLIX_LOC_ERR_GENERAL) return failed("size 46", r);
  r = req(PLIX_LOC_REQ_SET_USER_BUFFER, 1, 0x1000, 64, 0, 0);
  if (r != PLIX_LOC_ERR_INVALID_PARAM) return failed("buffer outside", r);
  r = req(PLIX_LOC_REQ_DEINIT, 77, 0, 0, 0, 0);
  if (r != PLIX_LOC_ERR_UNKNOWN_ID) return failed("unknown client", r);
  for (uint32_t k = 0x1000B; k <= 0x1000D; k++)
    if ((r = req(k, 1, 2, 3, 4, 5)) != PLIX_LOC_ERR_NO_ENGINE) return failed("0x1000B-D", r);
  /* Every request's pointer outside the module: 3 (the client need not exist). */
  static uint32_t word;
  static uint8_t rec[32];
  const uintptr_t out = 0x1000, in = (uintptr_t)&word, r32 = (uintptr_t)rec;
  static const struct {
    uint32_t id;
    int slot; /* which argument is outside: 1 p1, 2 a0, 3 a1, 4 a2 */
  } outside[] = {
      {PLIX_LOC_REQ_START_TRACKING, 1},   {PLIX_LOC_REQ_START_TRACKING, 2}, {PLIX_LOC_REQ_UPDATE_TRACKING, 2},
      {PLIX_LOC_REQ_START_BATCHING, 1},   {PLIX_LOC_REQ_START_BATCHING, 2}, {PLIX_LOC_REQ_UPDATE_BATCHING, 2},
      {PLIX_LOC_REQ_ADD_GEOFENCES, 2},    {PLIX_LOC_REQ_ADD_GEOFENCES, 3},  {PLIX_LOC_REQ_ADD_GEOFENCES, 4},
      {PLIX_LOC_REQ_REMOVE_GEOFENCES, 2}, {PLIX_LOC_REQ_SINGLE_SHOT, 2},    {PLIX_LOC_REQ_START_DATA_SESSION, 1},
      {PLIX_LOC_REQ_ENGINE_STATUS, 1},    {PLIX_LOC_REQ_BEST_POSITION, 1},  {PLIX_LOC_REQ_SINGLE_SHOT_OPTIONS, 1},
      {PLIX_LOC_REQ_SINGLE_SHOT_OPTIONS, 2}, {PLIX_LOC_REQ_START_AUX_SESSION, 1}, {PLIX_LOC_REQ_START_AUX_SESSION, 2},
      {PLIX_LOC_REQ_PRAVO_DOWNLOAD, 1},   {PLIX_LOC_REQ_STATUS_REPORT, 1},
  };
  for (uint32_t i = 0; i < sizeof outside / sizeof outside[0]; i++) {
    const uint32_t id = outside[i].id;
    const int s = outside[i].slot;
    /* Geofence counts are 1; the other words point at the module's own memory. */
    uintptr_t p1 = s == 1 ? out : r32;
    if (id == PLIX_LOC_REQ_ADD_GEOFENCES || id == PLIX_LOC_REQ_REMOVE_GEOFENCES) p1 = 1;
    if (id == PLIX_LOC_REQ_SINGLE_SHOT) p1 = 0; /* kind 0 */
    r = req(id, 1, p1, s == 2 ? out : id == PLIX_LOC_REQ_SINGLE_SHOT ? in : r32, s == 3 ? out : r32,
            s == 4 ? out : in);
    if (r != PLIX_LOC_ERR_INVALID_PARAM) {
      zm_logf("locapp: request 0x%x argument %d", (unsigned)id, s);
      return failed("pointer outside", r);
    }
  }
  plix_loc_callbacks_t no_response = g_table;
  no_response.entry[PLIX_LOC_CB_RESPONSE - 1] = 0;
  if ((r = req(PLIX_LOC_REQ_INIT, (uintptr_t)&id, (uintptr_t)&no_response, 0, 0, 0)) != PLIX_LOC_ERR_CALLBACK_MISSING)
    return failed("no callback 2", r);
  if ((r = req(PLIX_LOC_REQ_SINGLE_SHOT, 1, 3, in, 0, 0)) != PLIX_LOC_ERR_INVALID_PARAM) return failed("kind 3", r);
  if ((r = req(0x1001A, 0, 0, 0, 0, 0)) != PLIX_LOC_ERR_GENERAL) return failed("0x1001A", r);
  if ((r = req(PLIX_LOC_REQ_LAST, 0, 0, 0, 0, 0)) != PLIX_LOC_ERR_GENERAL) return failed("0x10030", r);
  zm_log("locapp: bad requests refused");
  return 0;
}

static int open_client(uint32_t *id, uint8_t *buffer, uint32_t size) {
  int32_t r = req(PLIX_LOC_REQ_INIT, (uintptr_t)id, (uintptr_t)&g_table, 0, 0, 0);
  if (r != 0) return failed("init", r);
  r = req(PLIX_LOC_REQ_SET_USER_BUFFER, *id, (uintptr_t)buffer, size, 0, 0);
  if (r != 0) return failed("user buffer", r);
  return 0;
}

static int track(uint32_t id, uint32_t interval, uint32_t *session) {
  plix_Loc_Tracking_Options o = {sizeof o, interval, 0, 0, {0}};
  const int32_t r = req(PLIX_LOC_REQ_START_TRACKING, id, (uintptr_t)&o, (uintptr_t)session, 0, 0);
  return r == 0 ? 0 : failed("start tracking", r);
}

static int batching(uint32_t id) {
  plix_Loc_Batching_Options o = {sizeof o, 200, 0, 0};
  uint32_t session = 0;
  int32_t r = req(PLIX_LOC_REQ_START_BATCHING, id, (uintptr_t)&o, (uintptr_t)&session, 0, 0);
  if (r != 0) return failed("start batching", r);
  if (!wait_for(&g_batches, 1)) return failed("batch", 0);
  if ((r = req(PLIX_LOC_REQ_STOP_BATCHING, id, session, 0, 0, 0)) != 0) return failed("stop batching", r);
  zm_log("locapp: batching stopped");
  return 0;
}

/* The second client's tracking outlives the service going away. */
static int service_back(uint32_t watched) {
  g_watched = watched;
  const uint32_t before = g_watched_fixes;
  zm_log("locapp: waiting for the service");
  if (!wait_for(&g_watched_fixes, before + 2)) return failed("fixes after the service", (int32_t)g_watched_fixes);
  zm_log("locapp: service back");
  return 0;
}

static int geofences(uint32_t id) {
  static plix_Loc_Geofence_Option opts[3];
  static plix_Loc_Geofence_Info infos[3];
  static const double lat[3] = {45.4700, 45.4800, 45.4900};
  for (int i = 0; i < 3; i++) {
    opts[i].size = sizeof opts[i];
    opts[i].breachMask = 1 | 2;
    opts[i].responsiveness = 1000;
    infos[i].size = sizeof infos[i];
    infos[i].latitude = lat[i];
    infos[i].longitude = 9.19;
    infos[i].radius = 300;
  }
  const uint32_t *ids = 0;
  const int32_t r = req(PLIX_LOC_REQ_ADD_GEOFENCES, id, 3, (uintptr_t)opts, (uintptr_t)infos, (uintptr_t)&ids);
  if (r != 0 || !ids) return failed("add geofences", r);
  zm_logf("locapp: geofences %u %u %u", (unsigned)ids[0], (unsigned)ids[1], (unsigned)ids[2]);
  if (!wait_for(&g_collectives, 1)) return failed("collective response", 0);
  zm_log("locapp: waiting for a breach");
  if (!wait_for(&g_breaches, 1)) return failed("breach", 0);
  return 0;
}

static int single(uint32_t id, uint32_t n) {
  uint32_t session = 0;
  const int32_t r = req(PLIX_LOC_REQ_SINGLE_SHOT, id, 0, (uintptr_t)&session, 0, 0);
  if (r != 0) return failed("single shot", r);
  if (!wait_for(&g_singles, n)) return failed("single-shot callback", 0);
  return 0;
}

void module_main(void) {
  zm_log("locapp: started");
  fill_table();
  if (bad_requests()) return;
  uint32_t a = 0, b = 0, sa = 0, sb = 0;
  if (open_client(&a, g_buffer, sizeof g_buffer) || track(a, 1000, &sa)) return;
  zm_logf("locapp: tracking client %u session %u", (unsigned)a, (unsigned)sa);
  zm_log("locapp: waiting for a fix");
  if (!wait_for(&g_fixes, 3)) {
    failed("fixes", (int32_t)g_fixes);
    return;
  }
  if (open_client(&b, g_buffer2, sizeof g_buffer2) || track(b, 5000, &sb)) return;
  int32_t r = req(PLIX_LOC_REQ_STOP_TRACKING, a, sa, 0, 0, 0);
  if (r != 0) {
    failed("stop tracking", r);
    return;
  }
  zm_logf("locapp: second client %u tracks at 5 s", (unsigned)b);
  if (batching(a) || service_back(b)) return;
  if (geofences(a)) return;
  if (single(a, 1)) return;
  uint32_t session = 0;
  const uint32_t before = g_singles;
  r = req(PLIX_LOC_REQ_BEST_POSITION, a, (uintptr_t)&session, 0, 0, 0);
  if (r != 0) {
    failed("best position", r);
    return;
  }
  if (!wait_for(&g_singles, before + 1)) {
    failed("best-position callback", 0);
    return;
  }
  zm_log("locapp: waiting for no fix");
  zm_sleep_ticks(200);
  if (single(a, before + 2)) return;
  r = req(PLIX_LOC_REQ_DEINIT, a, 0, 0, 0, 0);
  if (r != 0) {
    failed("deinit", r);
    return;
  }
  zm_log("locapp: done");
  zm_sleep_ticks(100);
  static volatile uintptr_t where = 16;
  *(volatile uint32_t *)where = 0xDEAD;
  zm_log("locapp: still running");
}
