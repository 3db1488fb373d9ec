// AT#FPLMN: read or clear the SIM's forbidden-networks list now, or clean
// it every 1 to 60 minutes with the timer "FPLMN_Timer"; the setting lives
// in two small files and is restored at start-up.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "atnet.h"
#include "efs.h"
#include "ymra_fs.h"
#include "ymra_info.h"
#include "ymra_os.h"
#include "ymra_trace.h"
#include "zelt_boot.h"

namespace {

// Start-up puts the command handler on an AT task, then loads the two saved numbers into g_enable
// and g_period and arms the timer if cleaning was on. From then on each request enters at
// at_fplmn_callback, which answers reads and tests itself and hands the set form to set_form.
// Helpers below it return small status codes that set_form turns into a CME error, and done closes
// the request. g_timer links command and timer: creating, starting, stopping and deleting all go
// by whether it is null, and it must exist before a start has any effect.
#define TRACE_ERR(...) YMRA_TRACE(TC_NET, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)
#define TRACE_INFO(...) YMRA_TRACE(TC_NET, YMRA_TRACE_LEVEL_INFO, __VA_ARGS__)

constexpr const char *kEnableFile = "/NET/FPLMN_enable";
constexpr const char *kPeriodFile = "/NET/FPLMN_period";
// The answer buffer holds 1024 bytes of list text plus one byte for the terminator.
constexpr uint32_t kPeriodMin = 1, kPeriodMax = 60, kAnswerBytes = 1025;
constexpr int32_t kCmeFile = 3, kCmeSyntax = 4, kCmeSim = 13, kCmeInternal = 100;

atptask_handle_t g_task = nullptr;
// The AT task is a thread of one boot's kernel: a later boot makes its own.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_task = nullptr; });
// The copy in memory answers the read form. A set request changes it after its other steps have
// succeeded, so a refused request leaves both values as they were.
uint32_t g_enable = 0, g_period = kPeriodMax;
YMRA_OS_TMR_HANDLE g_timer = nullptr;
char g_answer[kAnswerBytes];

// ---- files ---------------------------------------------------------------------

int atnet_readFS(const char *file, uint32_t max, uint32_t *value) {
  // Returns 1 on success and 0 on failure, and *value is written on success alone, so a caller's
  // default survives a failed read.
  if (file == nullptr || value == nullptr) {
    TRACE_ERR("#FPLMN atnet_readFS fileName/value NULL");
    return 0;
  }
  struct efs_stat st {};
  if (ymra_fs_stat(file, &st) != 0) {
    TRACE_ERR("#FPLMN atnet_readFS error ymra_fs_stat()");
    return 0;
  }
  // The limit also protects buf below: it must stay under 8 so that at least one zero byte remains
  // to end the text for strtoul. The callers pass 1 and 2.
  if (st.st_size > max) {
    TRACE_ERR("#FPLMN atnet_readFS error ymra_fs_read() num bytes %ld of %ld", (long)st.st_size, (long)max);
    return 0;
  }
  const int fd = ymra_fs_open(file, 0, 0);
  if (fd < 0) {
    TRACE_ERR("#FPLMN atnet_readFS error ymra_fs_open() [%ld]", (long)fd);
    return 0;
  }
  char buf[8] = {};
  const int32_t n = ymra_fs_read(fd, buf, st.st_size);
  ymra_fs_close(fd);
  // A short read counts as failure. An empty file passes, though, and gives 0: that means off for
  // the enable file, and FPLMNInit refuses it as a period.
  if (n != (int32_t)st.st_size) {
    TRACE_ERR("#FPLMN atnet_readFS error ymra_fs_read() num bytes %ld of %ld", (long)n, (long)st.st_size);
    return 0;
  }
  *value = (uint32_t)std::strtoul(buf, nullptr, 10);
  return 1;
}

int atnet_writeFS(const char *file, uint32_t count, uint32_t value) {
  if (file == nullptr) {
    TRACE_ERR("#FPLMN atnet_writeFS fileName NULL");
    return 0;
  }
  // The result is not looked at, since the directory may already be there; if it can't be used,
  // the open that follows reports it.
  ymra_fs_mkdir("/NET", 0777);
  const int fd = ymra_fs_open(file, 0x241, 0660);
  if (fd < 0) {
    TRACE_ERR("#FPLMN atnet_writeFS error ymra_fs_open() [%ld]", (long)fd);
    return 0;
  }
  char buf[8] = {};
  // Exactly count bytes go to the file, padded with zeros from buf. Period 5 with count 2 is
  // stored as '5' and a zero byte, and reads back as 5; period 60 fills both bytes. A value with
  // more digits than count would be cut.
  std::snprintf(buf, count + 1, "%d", (int)value);
  const int32_t n = ymra_fs_write(fd, buf, count);
  ymra_fs_close(fd);
  if (n != (int32_t)count) {
    TRACE_ERR("#FPLMN atnet_writeFS error ymra_fs_write() num bytes %ld of %ld", (long)n, (long)count);
    return 0;
  }
  return 1;
}

// A null pointer skips that file. The enable file comes first, so on -2 *enable has already been
// replaced; FPLMNInit therefore reads into locals.
int FPLMNReadFSParams(uint32_t *enable, uint32_t *period) {
  if (enable && !atnet_readFS(kEnableFile, 1, enable)) {
    TRACE_ERR("#FPLMN FPLMNReadFSParams error reading in file %s [%d]", kEnableFile, 0);
    return -1;
  }
  if (period && !atnet_readFS(kPeriodFile, 2, period)) {
    TRACE_ERR("#FPLMN FPLMNReadFSParams error reading %s [%d]", kPeriodFile, 0);
    return -2;
  }
  return 0;
}

// Null skips a file here too, which lets switching off keep the saved period. On -2 the enable
// file has already been written.
int FPLMNWriteFSParams(const uint32_t *enable, const uint32_t *period) {
  if (enable && !atnet_writeFS(kEnableFile, 1, *enable)) {
    TRACE_ERR("#FPLMN FPLMNWriteFSParams error writing in file %s [%d]", kEnableFile, 0);
    return -1;
  }
  if (period && !atnet_writeFS(kPeriodFile, 2, *period)) {
    TRACE_ERR("#FPLMN FPLMNWriteFSParams error writing in file %s [%d]", kPeriodFile, 0);
    return -2;
  }
  return 0;
}

// ---- the SIM's list ---------------------------------------------------------------

int FPLMNClearReq() { return EF_FPLMN_Clear() == 1 ? 0 : -1; }

// The list text into buf (size bytes, zeroed first; the caller keeps one
// more byte for the terminator).
int FPLMNReadReq(char *buf, size_t size) {
  std::memset(buf, 0, size);
  return EF_FPLMN_Read(buf, size) == 1 ? 0 : -1;
}

// ---- the timer ------------------------------------------------------------------

int atnet_startTimer(YMRA_OS_TMR_HANDLE t) {
  // The stop makes a running timer begin its full period again. Its failure is merely traced, and
  // the start decides the result.
  if (const uint32_t rc = ymra_os_tmr_stop(t)) TRACE_INFO("#FPLMN atnet_startTimer ymra_os_tmr_stop error [%d]", (int)rc);
  if (const uint32_t rc = ymra_os_tmr_start(t)) {
    TRACE_ERR("#FPLMN atnet_startTimer ymra_os_tmr_start error [%d]", (int)rc);
    return 0;
  }
  return 1;
}

int atnet_stopTimer(YMRA_OS_TMR_HANDLE t) {
  if (const uint32_t rc = ymra_os_tmr_stop(t)) {
    TRACE_ERR("#FPLMN atnet_stopTimer ymra_os_tmr_stop error [%d]", (int)rc);
    return 0;
  }
  return 1;
}

// The timer is created as non-periodic, so each expiry has to start it again. That happens even
// when the clear failed, so the next period brings another try.
void FPLMNPeriodicCleaningCb(uintptr_t) {
  TRACE_INFO("#FPLMN FPLMNPeriodicCleaningCb FPLMN timer expired");
  if (g_timer == nullptr) {
    TRACE_ERR("#FPLMN FPLMNPeriodicCleaningCb ERROR YMRA_OS_TMR_INVALID");
    return;
  }
  if (FPLMNClearReq() != 0) TRACE_ERR("#FPLMN FPLMNPeriodicCleaningCb Clear error");
  if (!atnet_startTimer(g_timer)) TRACE_ERR("#FPLMN FPLMNPeriodicCleaningCb Timer error()");
}

int FPLMNPeriodicCleaningInit(uint32_t period) {
  // An existing timer is kept and counts as success, with the period argument ignored. To change
  // the period, the old timer must first go through FPLMNPeriodicCleaningDeInit.
  if (g_timer != nullptr) {
    TRACE_INFO("#FPLMN FPLMNPeriodicCleaningInit Timer : %d %d", (int)g_enable, (int)g_period);
    return 0;
  }
  YMRA_OS_TMR_ATTR_HANDLE attr = nullptr;
  uint32_t rc = ymra_os_tmr_setAttrItem(&attr, 1, YMRA_OS_ATTR_CREATE, YMRA_OS_V(0));
  if (rc != 0) {
    TRACE_ERR("#FPLMN FPLMNPeriodicCleaningInit Cannot create attr item for timer [%d]", (int)rc);
    return -1;
  }
  // The five attribute names come first, then their five values in the same order; both lists and
  // the count must change together. Minutes become milliseconds before ticks: 60 gives 3,600,000,
  // well within 32 bits.
  rc = ymra_os_tmr_setAttrItem(&attr, 5, YMRA_OS_ATTR_NAME, YMRA_OS_TMR_ATTR_CALLBACK, YMRA_OS_TMR_ATTR_ARG,
                               YMRA_OS_TMR_ATTR_PERIOD, YMRA_OS_TMR_ATTR_PERIODIC, YMRA_OS_V("FPLMN_Timer"),
                               YMRA_OS_V(&FPLMNPeriodicCleaningCb), YMRA_OS_V(0),
                               YMRA_OS_V(ymra_os_ms2ticks(period * 60000u)), YMRA_OS_V(0));
  if (rc != 0) {
    TRACE_ERR("#FPLMN FPLMNPeriodicCleaningInit Cannot set attr item for timer [%d]", (int)rc);
    ymra_os_tmr_setAttrItem(&attr, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
    return -2;
  }
  rc = ymra_os_tmr_init(&g_timer, &attr);
  if (rc != 0) {
    TRACE_ERR("#FPLMN FPLMNPeriodicCleaningInit Cannot init timer [%d]", (int)rc);
    if (attr) ymra_os_tmr_setAttrItem(&attr, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
    // Null keeps the "no timer" meaning, so a later call can try to create it again.
    g_timer = nullptr;
    return -3;
  }
  return 0;
}

int FPLMNPeriodicCleaningStart() {
  if (g_timer == nullptr) {
    TRACE_ERR("#FPLMN FPLMNPeriodicCleaningStart INVALID Timer : %d %d", (int)g_enable, (int)g_period);
    return 0;
  }
  if (!atnet_startTimer(g_timer)) {
    TRACE_ERR("#FPLMN FPLMNPeriodicCleaningStart Start error [%d]", 0);
    return -1;
  }
  return 0;
}

// Having no timer is traced but returns 0, so switching off can still complete when none was
// created.
int FPLMNPeriodicCleaningStop() {
  if (g_timer == nullptr) {
    TRACE_ERR("#FPLMN FPLMNPeriodicCleaningStop INVALID Timer : %d %d", (int)g_enable, (int)g_period);
    return 0;
  }
  if (!atnet_stopTimer(g_timer)) {
    TRACE_ERR("#FPLMN FPLMNPeriodicCleaningStop Stop error [%d]", 0);
    return -1;
  }
  return 0;
}

int FPLMNPeriodicCleaningDeInit() {
  if (g_timer == nullptr) {
    TRACE_ERR("#FPLMN FPLMNPeriodicCleaningDeInit INVALID Timer : %d %d", (int)g_enable, (int)g_period);
    return 0;
  }
  const uint32_t rc = ymra_os_tmr_deinit(g_timer);
  g_timer = nullptr;  // forgotten all the same
  if (rc != 0) {
    TRACE_ERR("#FPLMN ymra_os_tmr_deinit error [%d]", (int)rc);
    return -1;
  }
  return 0;
}

// Defaults are set first, so unreadable or out-of-range files leave cleaning off with period 60,
// and the read form then shows "#FPLMN: 0,60".
int FPLMNInit() {
  std::memset(g_answer, 0, sizeof g_answer);
  g_timer = nullptr;
  g_enable = 0;
  g_period = kPeriodMax;
  uint32_t enable = 0, period = kPeriodMax;
  if (FPLMNReadFSParams(&enable, &period) != 0) {
    TRACE_ERR("#FPLMN FPLMNInit Read FS error");
    return -1;
  }
  // Values the command could not have written are not taken.
  if (enable > 1 || period < kPeriodMin || period > kPeriodMax) {
    TRACE_ERR("#FPLMN FPLMNInit Read FS error");
    return -1;
  }
  g_enable = enable;
  g_period = period;
  if (g_enable == 1) {
    if (FPLMNPeriodicCleaningInit(g_period) != 0) {
      TRACE_ERR("#FPLMN FPLMNInit Init timer error");
      return -2;
    }
    if (FPLMNPeriodicCleaningStart() != 0) {
      TRACE_ERR("#FPLMN FPLMNInit Start timer error [%d]", -1);
      return -3;
    }
  }
  return 0;
}

// ---- the command ------------------------------------------------------------------

void done(ymra_atp_handle_t h, uint8_t i, int32_t cme) {
  if (cme == 0) ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
  else ymra_atp_release(h, i, YMRA_ATP_RESULT_CME, cme, nullptr);
}

// Accepts exactly one character, so "03" is refused. The checks run left to right, and an empty
// string fails before s[1] is read.
bool one_digit(const char *s) { return s && s[0] >= '0' && s[0] <= '9' && s[1] == 0; }

// Returns 0 or the CME code for the caller to send. The count is tested before the first parameter
// is touched.
int32_t set_form(const ymra_atp_request_t &r) {
  if (r.count < 1 || r.count > 2 || !one_digit(r.params[0])) return kCmeSyntax;
  const int action = r.params[0][0] - '0';
  const bool alone = r.count == 1;
  switch (action) {
    case 0: {
      if (!alone) return kCmeSyntax;
      // When cleaning is already off, the answer is OK with no file or timer work.
      if (g_enable == 1) {
        const uint32_t off = 0;
        // The file is written first: if that fails, the timer has not been touched and g_enable
        // stays 1.
        if (FPLMNWriteFSParams(&off, nullptr) != 0 || FPLMNPeriodicCleaningStop() != 0 ||
            FPLMNPeriodicCleaningDeInit() != 0)
          return kCmeFile;
        g_enable = 0;
      }
      return 0;
    }
    case 1: {
      uint32_t period = kPeriodMax;
      if (!alone) {
        const char *p = r.params[1];
        const size_t n = std::strlen(p);
        // At most two digits are taken, so atoi can't overflow. "05" passes as 5, "0" and "61"
        // fail the range check, and "060" is refused for its length.
        if (n == 0 || n > 2) return kCmeSyntax;
        for (size_t k = 0; k < n; k++)
          if (p[k] < '0' || p[k] > '9') return kCmeSyntax;
        period = (uint32_t)std::atoi(p);
        if (period < kPeriodMin || period > kPeriodMax) return kCmeSyntax;
      }
      // Without this, FPLMNPeriodicCleaningInit would find the old timer and keep its period. With
      // an unchanged period the timer stays and its countdown begins anew.
      if (g_enable == 1 && period != g_period) FPLMNPeriodicCleaningDeInit();
      const uint32_t on = 1;
      if (FPLMNPeriodicCleaningInit(period) != 0 || FPLMNPeriodicCleaningStart() != 0 ||
          FPLMNWriteFSParams(&on, &period) != 0)
        return kCmeFile;
      g_enable = 1;
      g_period = period;
      return 0;
    }
    case 2:
      if (!alone) return kCmeSyntax;
      return FPLMNClearReq() == 0 ? 0 : kCmeSim;
    case 3:
      if (!alone) return kCmeSyntax;
      // The last byte of g_answer is held back and stays zero from the callback's memset, so the
      // text is terminated even when all 1024 bytes are used.
      return FPLMNReadReq(g_answer, kAnswerBytes - 1) == 0 ? 0 : kCmeSim;
    default:
      return kCmeSyntax;
  }
}

void at_fplmn_callback(ymra_atp_handle_t h, uint8_t i) {
  if (h == nullptr) {
    TRACE_ERR("#FPLMN at_fplmn_callback atpHandle == NULL");
    return;
  }
  ymra_atp_request_t *r = nullptr;
  if (ymra_atp_get_input_data(h, i, &r) != 1 || r == nullptr) {
    TRACE_ERR("#FPLMN at_fplmn_callback atpParam == NULL");
    done(h, i, kCmeInternal);
    return;
  }
  // g_answer is shared between requests; clearing it stops a list read earlier from being printed
  // after action 0, 1 or 2.
  std::memset(g_answer, 0, sizeof g_answer);
  char line[48];
  switch (r->type) {
    case YMRA_ATP_CMD_READ:
      std::snprintf(line, sizeof line, "#FPLMN: %d,%d", (int)g_enable, (int)g_period);
      ymra_atp_msgout(h, i, line);
      done(h, i, 0);
      return;
    case YMRA_ATP_CMD_TEST:
      std::snprintf(line, sizeof line, "#FPLMN: (0-3),(%d-%d)", (int)kPeriodMin, (int)kPeriodMax);
      ymra_atp_msgout(h, i, line);
      done(h, i, 0);
      return;
    case YMRA_ATP_CMD_SET: {
      const int32_t cme = set_form(*r);
      // Text is present after a successful action 3 alone. An empty list prints no line, just OK.
      if (cme == 0 && g_answer[0]) ymra_atp_msgout(h, i, g_answer);
      done(h, i, cme);
      return;
    }
    default:
      done(h, i, kCmeSyntax);
      return;
  }
}

int atnet_init() {
  if (FPLMNInit() != 0) {
    TRACE_ERR("#FPLMN atnet_init FPLMN Init Error");
    return 0;
  }
  return 1;
}

}  // namespace

extern "C" void app_init_atnet(ymra_atp_handle_t h) {
  // The task is made once and reused by later calls; after a failure the handle is null again, so
  // another call can retry.
  if (!g_task && atptask_init(&g_task, 0, 0) != 1) {
    g_task = nullptr;
    return;
  }
  if (atptask_register(h, "#FPLMN", 0x200, at_fplmn_callback, nullptr, g_task) != 1) return;
  // The result is ignored on purpose of availability: the command is already registered and works
  // with the defaults if restoring fails.
  atnet_init();
}
