// #NTP and #NTPCFG: one NTP query over the host's #SGACT context, the
// clock set from it, and the settings file "/settings/sntp/ntp.cfg".
#include "ntp_at.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "at_utils.h"
#include "atpdp.h"
#include "efs.h"
#include "ymra_fs.h"
#include "ymra_ntp.h"
#include "ymra_os.h"
#include "ymra_pdp.h"
#include "ymra_trace.h"

namespace {

ymra_atp_handle_t g_parser = nullptr;
// Holds two kinds of value: cid, auth type, key id and keys file come from #NTPCFG or the settings
// file, while server, port, timeout, zone and clock flag are rewritten by each accepted #NTP set.
// The result callback reads the zone, the clock flag and the semaphore from here too, so they must
// stay put while a query runs.
NTP_AT_CTX g_ctx;
// The modem's default cid is asked on the first command, not at start-up:
// the internal AT channel it needs runs only once the AT engine has
// started, after every feature init. A cid from the settings file stands.
bool g_cid_settled = false;

// The flag is raised before the modem is asked, so a failed attempt is not repeated and the cid
// stays as it was (1 from the defaults). Both handlers call this first, so a cid given by the
// first #NTPCFG still overrides the modem's.
void settle_default_cid() {
  if (g_cid_settled) return;
  g_cid_settled = true;
  ymra_pdp_handle p = nullptr;
  if (ymra_pdp_init(&p, nullptr, nullptr) != 1) return;
  uint8_t c = 0;
  if (ymra_pdp_default_cid_get(p, &c) == 1 && c >= 1 && c <= 6) g_ctx.cid = c;
  ymra_pdp_deinit(p);
}

#define TRACE(src, lvl, ...) ymra_trace_user("NTP_AT", src, __LINE__, lvl, __VA_ARGS__)
#define ERR_NTP(...) TRACE("at_hash_NTP", YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)
#define ERR_CFG(...) TRACE("at_hash_NTPCFG", YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)
#define ERR_COMMON(...) TRACE("ymra_at_ntp_common", YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)
#define INFO_COMMON(...) TRACE("ymra_at_ntp_common", YMRA_TRACE_LEVEL_INFO, __VA_ARGS__)

constexpr int32_t kCmeParam = 3, kCmeSetup = 4, kCmeTimeout = 30011, kCmeNoContext = 30015, kCmeClock = 30200;
constexpr uint32_t kKeyIdMax = 2147483647u;

// The query's reference: where the answer goes, and who settled it.
struct Query {
  easy_at_cmd_ref ref;
  // Leaves 0 only once, by compare-exchange in the callback or in at_ntp_query. Whichever side
  // makes the change owns the final answer, so the host does not get one from each.
  std::atomic<int> state{0};  // 0 waiting, 1 answered by the client, 2 given up
};

struct CmeRow {
  int32_t ntp_error;
  int32_t cme;
  const char *text;
};
// Searched in both directions: by client error in the callback and by CME code in cme_text.
// Several errors may share a code, as with 30020, but their rows then need the same text because
// cme_text stops at the first match.
constexpr CmeRow kCme[] = {
    {YMRA_NTP_ERR_RESOURCES, 30001, "sntp - not enough resources"},
    {YMRA_NTP_ERR_NET_TIMEOUT, 30002, "sntp - net timeout"},
    {YMRA_NTP_ERR_SOCKET, 30003, "sntp - socket error"},
    {YMRA_NTP_ERR_RESOLVE, 30005, "sntp - host name resolve error"},
    {YMRA_NTP_ERR_PARAM, 30006, "sntp - invalid parameter"},
    {YMRA_NTP_ERR_SEND_TIMEOUT, 30008, "sntp - send timeout"},
    {YMRA_NTP_ERR_SEND, 30009, "sntp - send error"},
    {YMRA_NTP_ERR_RESPONSE_TIMEOUT, 30011, "sntp - response timeout"},
    {YMRA_NTP_ERR_CONN_TIMEOUT, 30020, "sntp - generic error"},
    {YMRA_NTP_ERR_SOCKET_OPEN, 30020, "sntp - generic error"},
    {YMRA_NTP_ERR_GENERIC, 30020, "sntp - generic error"},
    {YMRA_NTP_ERR_AUTH, 30030, "sntp - server authentication fail"},
    {YMRA_NTP_ERR_KEYS_FILE, 30031, "sntp - server keys file missing"},
};

// The two codes that have no client error behind them are handled first. 30011 finds its text in
// the table even when it comes from the 60 s limit; 3 and 4 have no row and give null.
const char *cme_text(int32_t cme) {
  if (cme == kCmeNoContext) return "sntp - context not opened";
  if (cme == kCmeClock) return "sntp - cannot set time";
  for (const CmeRow &r : kCme)
    if (r.cme == cme) return r.text;
  return nullptr;
}

void answer_cme(const easy_at_cmd_ref &ref, int32_t cme) { easy_at_send_cme_error(ref.atHandle, &ref, cme, cme_text(cme)); }

// Called before the client is created and again after it is closed, so the two trace lines show
// what a query left allocated.
void ntp_at_log_mem_info() {
  uint32_t avail = 0, size = 0;
  ymra_os_memGetInfo(YMRA_OS_MEM_INFO_AVAILABLE, &avail);
  ymra_os_memGetInfo(YMRA_OS_MEM_INFO_SIZE, &size);
  INFO_COMMON("module API memory: %u free of %u bytes", (unsigned)avail, (unsigned)size);
}

// Sets the clock from the calendar record: true when it was set.
bool set_clock(const ymra_rtc_time &t) {
  const int32_t fd = ymra_rtc_open("/dev/rtc0", 0);
  if (fd == -1) return false;
  const bool ok = ymra_rtc_ioctl(fd, YMRA_RTC_SET_TIME, reinterpret_cast<uintptr_t>(&t), 0) == 0;
  ymra_rtc_close(fd);
  return ok;
}

// Sends the whole answer to the host itself, then wakes at_ntp_query. The state is claimed before
// anything is sent; a result that finds it already at 2 is only traced, since the handler answers
// the timeout.
void at_ntp_result_cb(YMRA_NTP_HANDLE, int32_t error, uint32_t, const uint32_t *time, void *user) {
  auto *q = static_cast<Query *>(user);
  int expected = 0;
  if (!q->state.compare_exchange_strong(expected, 1)) {
    ERR_COMMON("result %d after the time limit dropped", (int)error);
    return;
  }
  if (error != 0 || time == nullptr) {
    // Parameter error 3 is the fallback for a client error without a row in the table.
    int32_t cme = kCmeParam;
    for (const CmeRow &r : kCme)
      if (r.ntp_error == error) cme = r.cme;
    answer_cme(q->ref, cme);
  } else {
    ymra_rtc_time t{};
    // The zone counts quarter hours of 900 s: 4 adds 3600 s, -20 takes off 18000 s. The 64-bit
    // casts let a small time with a negative zone go below zero instead of wrapping.
    ntp_at_time_from_secs((int64_t)*time + (int64_t)g_ctx.timezone * 900, &t);
    t.zone = g_ctx.timezone;
    t.dst = 0;
    char line[64];
    std::snprintf(line, sizeof line, "%s: %02d/%02d/%02d, %02d:%02d:%02d+%02d", "#NTP", (int)t.year - 2000,
                  (int)t.month, (int)t.day, (int)t.hour, (int)t.minute, (int)t.second, (int)g_ctx.timezone);
    // The time line goes out before the clock is touched, so a clock failure shows as the #NTP
    // line followed by error 30200 in place of OK.
    ymra_atp_msgout(q->ref.atHandle, q->ref.instance, line);
    if (g_ctx.upd_clock == 1 && !set_clock(t)) answer_cme(q->ref, kCmeClock);
    else ymra_atp_release(q->ref.atHandle, q->ref.instance, YMRA_ATP_RESULT_OK, -1, nullptr);
  }
  // Must stay the last step: once woken, at_ntp_query closes the client, deletes the semaphore and
  // returns, which ends the life of the Query on its stack.
  if (g_ctx.sem) ymra_os_sem_put(g_ctx.sem);
}

bool make_sem() {
  if (g_ctx.sem) return true;
  // The four attribute names come first, then their values in the same order. The initial count is
  // 0, so the wait in at_ntp_query blocks until the callback puts.
  YMRA_OS_SEM_ATTR_HANDLE a = nullptr;
  if (ymra_os_sem_setAttrItem(&a, 4, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_SEM_ATTR_TYPE,
                              YMRA_OS_SEM_ATTR_INITIAL, YMRA_OS_V(0), YMRA_OS_V("NPTSem"), YMRA_OS_V(0),
                              YMRA_OS_V(0)) != 0)
    return false;
  return ymra_os_sem_init(&g_ctx.sem, &a) == 0;
}

// 0 answered by the client's callback; -1 set-up refused or the query did
// not start; -2 no answer within the limit; -3 the context is not active.
int32_t at_ntp_query(ymra_atp_handle_t h, uint8_t instance) {
  ntp_at_log_mem_info();
  Query q;
  q.ref = {h, instance};
  YMRA_NTP_HANDLE c = nullptr;
  // The client gets the address of a Query on this stack, so every path after this point has to
  // close the client before returning.
  if (ymra_ntp_init(&c, at_ntp_result_cb, &q) != 1) return -1;
  char version[16] = {};
  ymra_ntp_get_version(c, version, sizeof version);
  INFO_COMMON("client %s", version);
  // The option calls take an address and no size, so the widths of these locals matter: one byte
  // for the auth type, two for the port, four for the timeout and key id.
  const uint8_t auth = (uint8_t)g_ctx.auth_type;
  const uint32_t timeout = g_ctx.timeout, key = g_ctx.auth_key_id;
  const uint16_t port = g_ctx.port;
  if (ymra_ntp_set_cid(c, g_ctx.cid) != 1 || ymra_ntp_set_param(c, YMRA_NTP_OPT_SERVER, g_ctx.server) != 1 ||
      ymra_ntp_set_param(c, YMRA_NTP_OPT_PORT, &port) != 1 ||
      ymra_ntp_set_param(c, YMRA_NTP_OPT_TIMEOUT, &timeout) != 1 ||
      ymra_ntp_set_param(c, YMRA_NTP_OPT_AUTH, &auth) != 1 || ymra_ntp_set_param(c, YMRA_NTP_OPT_KEY_ID, &key) != 1 ||
      ymra_ntp_set_param(c, YMRA_NTP_OPT_KEYS_FILE, g_ctx.keys_file) != 1) {
    ymra_ntp_deinit(c);
    return -1;
  }
  int32_t result = 0;
  // The semaphore has to exist before the query starts, because the callback may run as soon as it
  // does. The context is checked before any query is sent.
  if (!make_sem()) result = -1;
  else if (ntp_at_check_pdp(g_ctx.cid) != 0) result = -3;
  else if (ymra_ntp_queryServerTime(c) != 1) result = -1;
  else if (ymra_os_sem_get(g_ctx.sem, ymra_os_ms2ticks(NTP_AT_WAIT_MS)) != 0) {
    int expected = 0;
    // The client may have answered just now: then its answer stands.
    if (q.state.compare_exchange_strong(expected, 2)) result = -2;
  }
  // The client and its task go first, so no late answer meets a deleted
  // semaphore.
  const int32_t closed = ymra_ntp_deinit(c);
  // A new semaphore for each query starts again at 0. A put that arrived just after the wait
  // expired therefore cannot end the next query's wait early.
  if (g_ctx.sem) {
    ymra_os_sem_deinit(g_ctx.sem);
    g_ctx.sem = nullptr;
  }
  ntp_at_log_mem_info();
  if (closed != 1 && result == 0) return -1;
  return result;
}

bool unquote(const char *p, char *dest, size_t size) { return at_param_unquote(p, dest, size) == 1; }

void at_ntp_handler(ymra_atp_handle_t h, uint8_t i) {
  settle_default_cid();
  ymra_atp_request_t *r = nullptr;
  const easy_at_cmd_ref ref{h, i};
  if (ymra_atp_get_input_data(h, i, &r) != 1 || r == nullptr) {
    answer_cme(ref, kCmeParam);
    return;
  }
  if (r->type == YMRA_ATP_CMD_TEST) {
    char line[80];
    std::snprintf(line, sizeof line, "%s: 64,(1-65535),(0-1),(%d-%d),(-47-48)", "#NTP", 1, 10);
    ymra_atp_msgout(h, i, line);
    ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
    return;
  }
  if (r->type != YMRA_ATP_CMD_SET || r->count < 2 || r->count > 5) {
    answer_cme(ref, kCmeParam);
    return;
  }
  uint32_t port = 0, timeout = 10;
  int32_t zone = 0;
  uint8_t upd = 0;
  char server[NTP_AT_SERVER_MAX + 1] = {};
  // Parsing goes into locals and g_ctx is written only when all of it succeeds, so a refused
  // command leaves the previous values alone. The ok tests also keep optional parameters from
  // being read beyond the count.
  bool ok = unquote(r->params[0], server, sizeof server) && server[0] != 0 &&
            strToUL(r->params[1], &port) == AT_STR_OK && port >= 1 && port <= 65535;
  if (ok && r->count >= 3) {
    // Compared as whole strings, so "01" or an empty parameter is refused.
    ok = std::strcmp(r->params[2], "0") == 0 || std::strcmp(r->params[2], "1") == 0;
    if (!ok) ERR_NTP("forbidden clock sync value!");
    upd = r->params[2][0] == '1';
  }
  if (ok && r->count >= 4) ok = strToUL(r->params[3], &timeout) == AT_STR_OK && timeout >= 1 && timeout <= 10;
  if (ok && r->count >= 5) ok = strToL(r->params[4], &zone) == AT_STR_OK && zone >= -47 && zone <= 48;
  if (!ok) {
    answer_cme(ref, kCmeParam);
    return;
  }
  std::memcpy(g_ctx.server, server, sizeof server);
  g_ctx.port = (uint16_t)port;
  g_ctx.upd_clock = upd;
  g_ctx.timeout = timeout;
  g_ctx.timezone = (int8_t)zone;
  const int32_t rc = at_ntp_query(h, i);
  // On 0 the callback has already sent the answer; another one here would be a second final result
  // for the same command.
  if (rc == 0) return;
  answer_cme(ref, rc == -3 ? kCmeNoContext : rc == -2 ? kCmeTimeout : kCmeSetup);
}

void at_ntpcfg_handler(ymra_atp_handle_t h, uint8_t i) {
  settle_default_cid();
  ymra_atp_request_t *r = nullptr;
  const easy_at_cmd_ref ref{h, i};
  char line[200];
  if (ymra_atp_get_input_data(h, i, &r) != 1 || r == nullptr) {
    answer_cme(ref, kCmeParam);
    return;
  }
  if (r->type == YMRA_ATP_CMD_READ) {
    int n = std::snprintf(line, sizeof line, "%s: %u,%u", "#NTPCFG", (unsigned)g_ctx.cid, (unsigned)g_ctx.auth_type);
    // The key id and file name are appended at offset n only for auth type 1. The longest line is
    // 12 + 12 + 128 = 152 characters, within the buffer.
    if (g_ctx.auth_type == 1)
      std::snprintf(line + n, sizeof line - n, ",%u,%s", (unsigned)g_ctx.auth_key_id, g_ctx.keys_file);
    ymra_atp_msgout(h, i, line);
    ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
    return;
  }
  if (r->type == YMRA_ATP_CMD_TEST) {
    std::snprintf(line, sizeof line, "%s: (%d-%d),(%d-%d),(1-%d)", "#NTPCFG", 1, 6, 0, 1, (int)kKeyIdMax);
    ymra_atp_msgout(h, i, line);
    ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
    return;
  }
  if (r->type != YMRA_ATP_CMD_SET || r->count < 1 || r->count > 4) {
    answer_cme(ref, kCmeParam);
    return;
  }
  // Works on a copy, so a half-parsed command can be dropped. Settings the command does not name
  // carry over: AT#NTPCFG=2 sets the auth type to 0 but keeps the old key id and keys file, and
  // saves them.
  NTP_AT_CTX next = g_ctx;
  uint32_t cid = 0, auth = 0, key = 0;
  bool ok = strToUL(r->params[0], &cid) == AT_STR_OK && cid >= 1 && cid <= 6;
  if (ok && r->count >= 2)
    ok = strToUL(r->params[1], &auth) == AT_STR_OK && (auth == 0 || (auth == 1 && r->count > 2));
  // Auth type 1 needs exactly four parameters. A failed unquote may already have written to
  // next.keys_file, which does no harm because next is then discarded.
  if (ok && auth == 1) {
    ok = r->count == 4 && strToUL(r->params[2], &key) == AT_STR_OK && key >= 1 && key <= kKeyIdMax &&
         unquote(r->params[3], next.keys_file, sizeof next.keys_file) && next.keys_file[0] != 0;
    next.auth_key_id = key;
  }
  if (!ok) {
    ERR_CFG("bad parameters");
    answer_cme(ref, kCmeParam);
    return;
  }
  next.cid = (uint8_t)cid;
  next.auth_type = (uint16_t)auth;
  const NTP_AT_CTX before = g_ctx;
  // The save function writes out g_ctx, so the new settings must be in place before the call; a
  // failed save puts the earlier ones back.
  g_ctx = next;
  if (ymra_ntp_at_save_config() != 1) {
    g_ctx = before;
    answer_cme(ref, kCmeParam);
    return;
  }
  ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
}

bool make_dir(const char *path, int which) {
  // A folder that already exists counts as success, so this can run on every save.
  if (ymra_fs_mkdir(path, 0777) == 0 || efs_errno == EFS_EEXIST) return true;
  ERR_COMMON("cannot create folder %d: %d", which, (int)efs_errno);
  return false;
}

}  // namespace

extern "C" {

void ntp_at_ctx_defaults(void) {
  // Also clears the semaphore handle, so this must not run while a query is in progress or the
  // handle is lost.
  std::memset(&g_ctx, 0, sizeof g_ctx);
  g_ctx.cid = 1;
  g_cid_settled = false;
  g_ctx.timeout = 10;
  // Lies outside the accepted 1..2147483647 and so stands for no key. The file holds it as -1, and
  // loading casts that back to the same value.
  g_ctx.auth_key_id = 0xFFFFFFFFu;
}

const NTP_AT_CTX *ntp_at_ctx(void) { return &g_ctx; }

int32_t ymra_ntp_at_save_config(void) {
  char line[200];
  // The longest line is 145 characters (cid, auth type, ten-digit key id, 128-character name,
  // separators and quotes), so n is the true length and not a truncated one.
  const int n = std::snprintf(line, sizeof line, "%u,%u,%d,\"%s\"", (unsigned)g_ctx.cid, (unsigned)g_ctx.auth_type,
                              (int)g_ctx.auth_key_id, g_ctx.keys_file);
  // The parent folder comes first, since the second cannot be made without it.
  if (!make_dir("/settings", 1) || !make_dir("/settings/sntp", 2)) return 0;
  const int fd = ymra_fs_open(NTP_AT_CFG_FILE, YMRA_FS_O_WRONLY | YMRA_FS_O_CREAT | YMRA_FS_O_TRUNC, 0660);
  if (fd < 0) {
    ERR_COMMON("Cannot open settings file, error: %d", (int)efs_errno);
    return 0;
  }
  const int32_t w = ymra_fs_write(fd, line, (uint32_t)n);
  ymra_fs_close(fd);
  if (w != n) {
    ERR_COMMON("settings file written in part: %d of %d", (int)w, n);
    return 0;
  }
  return 1;
}

// Changes g_ctx only after the whole line has been parsed and checked, so defaults must be set
// beforehand. A missing file counts as success.
int32_t ymra_ntp_at_load_config(void) {
  const int fd = ymra_fs_open(NTP_AT_CFG_FILE, YMRA_FS_O_RDONLY, 0);
  if (fd < 0) {
    INFO_COMMON("no settings file: defaults kept");
    return 1;
  }
  // One byte more than is read, so the text stays zero-terminated for sscanf.
  char text[257] = {};
  const int32_t n = ymra_fs_read(fd, text, 256);
  ymra_fs_close(fd);
  if (n <= 0) return 0;
  unsigned cid = 0, auth = 0;
  int key = 0;
  char file[129] = {};
  char close_quote = 0;
  // The fifth conversion takes the character after the name and must find the closing quote, so a
  // name longer than 128 characters is rejected, not cut short.
  const bool full = std::sscanf(text, "%u,%u,%d,\"%128[^\"]%c", &cid, &auth, &key, file, &close_quote) == 5 &&
                    close_quote == '"';
  int consumed = 0;
  // The set conversion above needs at least one character, so an empty name takes this second
  // pattern. %n is not counted in the result but is set only once both quotes have matched:
  // 2,0,-1,"" returns 3 with consumed at 9.
  const bool empty = !full && std::sscanf(text, "%u,%u,%d,\"\"%n", &cid, &auth, &key, &consumed) == 3 && consumed > 0;
  if (!full && !empty) {
    ERR_COMMON("settings file not understood: defaults kept");
    return 0;
  }
  if (cid < 1 || cid > 6 || auth > 1) {
    ERR_COMMON("ip type is out of range.");
    return 1;
  }
  g_ctx.cid = (uint8_t)cid;
  // Keeps settle_default_cid from replacing the stored cid with the modem's on the first command.
  g_cid_settled = true;
  g_ctx.auth_type = (uint16_t)auth;
  g_ctx.auth_key_id = (uint32_t)key;
  std::snprintf(g_ctx.keys_file, sizeof g_ctx.keys_file, "%s", full ? file : "");
  return 1;
}

// A failed stat is taken as nothing to delete and gives 1. The settings in memory stay in use
// until they are next loaded or reset.
int32_t ymra_ntp_at_erese_config(void) {
  struct efs_stat st {};
  if (ymra_fs_stat(NTP_AT_CFG_FILE, &st) != 0) return 1;
  return ymra_fs_unlink(NTP_AT_CFG_FILE) == 0 ? 1 : 0;
}

void ntp_at_time_from_secs(int64_t secs, ymra_rtc_time *out) {
  std::memset(out, 0, sizeof *out);
  int64_t days = secs / 86400, rest = secs % 86400;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 gives day 0 and rest
  // -1, corrected to day -1 and 86399, which is 23:59:59 on 31 December 1969.
  if (rest < 0) {
    rest += 86400;
    days--;
  }
  // Gregorian date of the Julian day number.
  const int64_t jdn = days + 2440588;
  // Years are counted from March, which puts the leap day last. For 951782400 s, days is 11016 and
  // a is 2483648, giving b 67, c 36524, d 99, e 365 and m 11; the lines below turn that into day
  // 29, month 2, year 2000.
  const int64_t a = jdn + 32044, b = (4 * a + 3) / 146097, c = a - 146097 * b / 4;
  const int64_t d = (4 * c + 3) / 1461, e = c - 1461 * d / 4, m = (5 * e + 2) / 153;
  out->day = (uint8_t)(e - (153 * m + 2) / 5 + 1);
  out->month = (uint8_t)(m + 3 - 12 * (m / 10));
  out->year = (uint16_t)(100 * b + d - 4800 + m / 10);
  out->hour = (uint8_t)(rest / 3600);
  out->minute = (uint8_t)(rest % 3600 / 60);
  out->second = (uint8_t)(rest % 60);
}

// Looks only at the handle #SGACT stored for the cid, so a context without one gives 5 whatever
// its state. at_ntp_query turns every nonzero result into -3, which the host sees as 30015.
int32_t ntp_at_check_pdp(uint8_t cid) {
  if (cid < 1 || cid > 6) return 2;
  ymra_pdp_handle owner = nullptr;
  uint8_t state = 0;
  if (atpdp_utils_sgact_get_var(ATPDP_VAR_HANDLE, cid, &owner) != 1 || owner == nullptr ||
      ymra_pdp_request_op(owner, cid, &state) != 1)
    return 5;
  if (state != 1) {
    ERR_COMMON("PDP (cid %d) not up!", (int)cid);
    return 6;
  }
  return 0;
}

int32_t ntp_at_init(void) {
  static const easy_at_entry kCommands[] = {{"#NTP", 3, at_ntp_handler}, {"#NTPCFG", 3, at_ntpcfg_handler}};
  g_parser = easy_at_init("NTP_AT", kCommands, 2);
  if (g_parser == nullptr) return 0;
  // Defaults go in before the load, which leaves them untouched when the file is missing or
  // unusable. The load's result is ignored, so a bad file does not stop the commands from working.
  ntp_at_ctx_defaults();
  ymra_ntp_at_load_config();
  return 1;
}

void ntp_at_feature_init(ymra_atp_handle_t) { ntp_at_init(); }

}  // extern "C"
