/* Sample application of the flash log's log handles (module requests
 * 0x10354-0x10356).
 *
 * It opens the handle "applog" twice (the same id both times), waits a
 * few seconds for a host tool to connect, then writes twelve lines
 * "applog line <n> of flogapp" 300 ms apart: the tenth flushes the
 * handle's buffer into "/datatx/applog/applog.log", the last two stay
 * buffered until the tool asks for the file. Closing id 0 and an unknown
 * id are refused. Each step logs "flogapp: ..." on the console.
 */
#include "zelt_module.h"

#define FLOG_OPEN 0x10354u
#define FLOG_PRINTF_HANDLE 0x10355u
#define FLOG_CLOSE 0x10356u
#define FLOG_LINES 12u
#define FLOG_START_TICKS 300u
#define FLOG_GAP_TICKS 30u

/* A message constant: line, subsystem, mask, format, file. */
typedef struct {
  uint16_t line, ssid;
  uint32_t mask;
  const char *fmt;
  const char *file;
} flog_msg;

static const flog_msg kLine = {1, 0, 0, "applog line %d of %s", "flogapp"};
static const char kName[] = "applog";
static const char kSelf[] = "flogapp";
static uint32_t g_id, g_id2;

void module_main(void) {
  zm_log("flogapp: started");
  int32_t rc = zm_request(FLOG_OPEN, (uintptr_t)&g_id, (uintptr_t)kName, 0);
  int32_t rc2 = zm_request(FLOG_OPEN, (uintptr_t)&g_id2, (uintptr_t)kName, 0);
  if (rc != 0 || rc2 != 0 || g_id == 0 || g_id != g_id2) {
    zm_logf("flogapp: FAILED open %d %d", (int)rc, (int)rc2);
    return;
  }
  if ((rc = zm_request(FLOG_CLOSE, 0, 0, 0)) != -2 || (rc2 = zm_request(FLOG_CLOSE, g_id + 1, 0, 0)) != -7) {
    zm_logf("flogapp: FAILED close %d %d", (int)rc, (int)rc2);
    return;
  }
  zm_log("flogapp: opened");
  zm_sleep_ticks(FLOG_START_TICKS);
  for (uint32_t n = 1; n <= FLOG_LINES; n++) {
    const uintptr_t args[10] = {2, n, (uintptr_t)kSelf};
    if ((rc = zm_request(FLOG_PRINTF_HANDLE, g_id, (uintptr_t)&kLine, args)) != 0) {
      zm_logf("flogapp: FAILED line %u %d", (unsigned)n, (int)rc);
      return;
    }
    zm_sleep_ticks(FLOG_GAP_TICKS);
  }
  zm_log("flogapp: done");
}
