/* Sample application of the FTP client through the request router
 * (ymra_ftpc_api.h).
 *
 * "/mod/ftpapp.cfg", one line "<host[:port]> <user> <password> <remote>
 * [abort]", names the server and the file; without it the application
 * uses "10.64.0.1:2121 tester secret f.bin". It brings PDP context 1 up,
 * opens an FTP handle with an event handler, connects (trying for up to
 * 10 s, so the server may come later), logs in, reads the file's size and
 * time, fetches it into its buffer and into "/mod/ftpapp.dat", stores the
 * buffer back as "ftpapp_put.bin", appends to it, renames it
 * "ftpapp_moved.bin", stores "/mod/ftpapp.dat" as "ftpapp_file.bin",
 * lists the folder into its buffer and into "/mod/ftpapp.lst", reads its
 * names, tries a second and a third handle (the third must be refused
 * while two exist), quits and closes. With "abort" its handler aborts a
 * second fetch into the file at the first data event, and the session
 * goes on. A buffer outside its memory and a handler outside its code are
 * refused.
 *
 * The buffer holds FTPAPP_BUFFER bytes: the firmware refuses a fetch into
 * it of a larger file before any byte moves, and the file then only goes
 * into "/mod/ftpapp.dat"; what is stored back is its first FTPAPP_BUFFER
 * bytes, read from that file.
 *
 * Each step logs one line "ftpapp: ..." on the console (a transfer's
 * events as "events <step>: <first> <data events> <last> bytes <sum of
 * their bytes> so far <the last one's count> ordered <1 when every data
 * event's count was the sum up to it>"); a failed step logs "ftpapp:
 * FAILED <step> <code>" and the application ends there.
 */
#define FTPAPP_NAME "ftpapp"
#include "ymra_fs_api.h"
#include "ftpapp_steps.h"

/* Module memory (about 1 MiB for every loaded application) bounds it. */
#define FTPAPP_BUFFER (512u * 1024u)
#define FTPAPP_LOCAL "/mod/ftpapp.dat"
#define FTPAPP_WORD_MAX 128u

static const char put_name[] = "ftpapp_put.bin";
/* The put request's name and NUL sit just before the buffer, so the
 * fetched bytes go back without a copy. */
static uint8_t g_area[sizeof put_name + FTPAPP_BUFFER];
static uint8_t *const g_buf = g_area + sizeof put_name;

/* The configuration's four words, or the defaults. */
static char g_host[FTPAPP_WORD_MAX] = "10.64.0.1:2121";
static char g_user[FTPAPP_WORD_MAX] = "tester";
static char g_password[FTPAPP_WORD_MAX] = "secret";
static char g_remote[FTPAPP_WORD_MAX] = "f.bin";
static char g_abort[FTPAPP_WORD_MAX];

static int is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

/* The next word of *p into out (cut to its size); 0 when none is left. */
static int next_word(const char **p, char *out) {
  while (is_space(**p)) (*p)++;
  uint32_t n = 0;
  for (; **p && !is_space(**p); (*p)++)
    if (n < FTPAPP_WORD_MAX - 1) out[n++] = **p;
  out[n] = '\0';
  return n > 0;
}

/* Reads the configuration file: 1 when it is absent or whole, else 0. */
static int read_config(void) {
  static char text[4 * FTPAPP_WORD_MAX];
  const int32_t fd = ymra_fs_api_open("/mod/ftpapp.cfg", YMRA_FS_API_O_RDONLY, 0);
  if (fd < 0) return 1;
  const int32_t n = ymra_fs_api_read(fd, text, sizeof text - 1);
  ymra_fs_api_close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char *p = text;
  if (!(next_word(&p, g_host) && next_word(&p, g_user) && next_word(&p, g_password) && next_word(&p, g_remote)))
    return 0;
  next_word(&p, g_abort);
  return 1;
}

/* The events of the last transfer, as the handler saw them. */
static volatile uint32_t g_ev_first, g_ev_last, g_ev_data, g_ev_sum, g_ev_so_far, g_ev_ordered;
static volatile uint32_t g_abort_at_data, g_abort_result;
static uint32_t g_handle;

static void on_ftp(uintptr_t handle, uintptr_t event, uintptr_t bytes, uintptr_t word, uintptr_t so_far, uintptr_t w5,
                   uintptr_t w6, uintptr_t w7) {
  (void)w5, (void)w6, (void)w7;
  if (handle != g_handle || word != 0x5EED) return;
  if (!g_ev_first) g_ev_first = (uint32_t)event;
  if (event == YMRA_FTPC_API_EV_DOWNLOAD_DATA || event == YMRA_FTPC_API_EV_UPLOAD_DATA) {
    g_ev_data++;
    g_ev_sum += (uint32_t)bytes;
    if (so_far != g_ev_sum) g_ev_ordered = 0;
    if (g_abort_at_data) {
      g_abort_at_data = 0;
      g_abort_result = (uint32_t)ymra_svc_call(YMRA_FTPC_MODULE_ID, YMRA_FTPC_REQ_ABORT, g_handle, 0, 0, 0, 0, 0, 0);
    }
  }
  g_ev_so_far = (uint32_t)so_far;
  g_ev_last = (uint32_t)event;
}

static void events_reset(void) {
  g_ev_first = g_ev_last = g_ev_data = g_ev_sum = g_ev_so_far = 0;
  g_ev_ordered = 1;
}

/* Waits (up to 2 s) for the transfer's end event, then logs the events. */
static void events_log(const char *step) {
  for (uint32_t i = 0; i < 200 && g_ev_last != YMRA_FTPC_API_EV_DOWNLOAD_END && g_ev_last != YMRA_FTPC_API_EV_UPLOAD_END;
       i++)
    zm_sleep_ticks(1);
  zm_logf("ftpapp: events %s: %u %u %u bytes %u so far %u ordered %u", step, (unsigned)g_ev_first,
          (unsigned)g_ev_data, (unsigned)g_ev_last, (unsigned)g_ev_sum, (unsigned)g_ev_so_far, (unsigned)g_ev_ordered);
}

/* The text occurs in the first n bytes of b. */
static int contains(const uint8_t *b, uint32_t n, const char *text) {
  const uint32_t k = text_len(text);
  for (uint32_t i = 0; i + k <= n; i++) {
    uint32_t j = 0;
    while (j < k && b[i + j] == (uint8_t)text[j]) j++;
    if (j == k) return 1;
  }
  return 0;
}

/* The first n bytes of the stored file into the buffer: 1 when all came. */
static int read_back(uint32_t n) {
  const int32_t fd = ymra_fs_api_open(FTPAPP_LOCAL, YMRA_FS_API_O_RDONLY, 0);
  if (fd < 0) return 0;
  uint32_t got = 0;
  while (got < n) {
    const uint32_t want = n - got < 8192u ? n - got : 8192u;
    const int32_t r = ymra_fs_api_read(fd, g_buf + got, want);
    if (r <= 0) break;
    got += (uint32_t)r;
  }
  ymra_fs_api_close(fd);
  return got == n;
}

static uint32_t open_handle(ymra_ftpc_api_handler handler) {
  uint32_t h = 0;
  return call(YMRA_FTPC_REQ_OPEN, 0, 0x5EED, 0, (void *)(uintptr_t)handler, 0, &h) == 1 ? h : 0;
}

/* The text occurs in the local file's first FTPAPP_BUFFER bytes. */
static int file_contains(const char *path, const char *text) {
  const int32_t fd = ymra_fs_api_open(path, YMRA_FS_API_O_RDONLY, 0);
  if (fd < 0) return 0;
  const int32_t n = ymra_fs_api_read(fd, g_buf, FTPAPP_BUFFER);
  ymra_fs_api_close(fd);
  return n > 0 && contains(g_buf, (uint32_t)n, text);
}

/* The reply code (first three characters) of a text call's answer. */
static int32_t code_of(uint32_t sub, uint32_t h) {
  static char line[64];
  line[0] = 0;
  if (call(sub, h, 0, 0, line, sizeof line, 0) != 1) return -1;
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

static int run(void) {
  if (!read_config()) return failed("config", 0);
  if (!cid_up()) return 1;
  int32_t r = 0;

  /* A handler that is not the module's code is refused. */
  zm_logf("ftpapp: foreign handler %d", (int)call(YMRA_FTPC_REQ_OPEN, 0, 0, 0, (void *)(uintptr_t)0x1000, 0, 0));
  const uint32_t h = open_handle(on_ftp);
  if (!h) return failed("open", 0);
  g_handle = h;
  if ((r = connect_retrying(h, g_host)) != 1) return failed("connect", r);
  zm_logf("ftpapp: connected");
  uint32_t n = pair(g_user, g_password);
  if ((r = call(YMRA_FTPC_REQ_LOGIN, h, 0, 0, g_text, n, 0)) != 1) return failed("login", r);
  zm_logf("ftpapp: logged in");

  const uint32_t name_len = text_len(g_remote);
  uint32_t size = 0;
  if ((r = call(YMRA_FTPC_REQ_SIZE, h, 'I', 0, g_remote, name_len, &size)) != 1) return failed("size", r);
  zm_logf("ftpapp: size %u", (unsigned)size);
  static char when[FTPAPP_WORD_MAX];
  for (uint32_t i = 0; i < name_len; i++) when[i] = g_remote[i];
  uint32_t when_len = 0;
  if ((r = call(YMRA_FTPC_REQ_MDTM, h, 0, name_len, when, sizeof when, &when_len)) != 1) return failed("mdtm", r);
  zm_logf("ftpapp: mdtm %u %s", (unsigned)when_len, when);
  /* An answer buffer outside the module's memory is refused. */
  zm_logf("ftpapp: foreign buffer %d", (int)call(YMRA_FTPC_REQ_MDTM, h, 0, name_len, (void *)(uintptr_t)0x1000, 64, 0));

  /* Into the buffer: the name at its start. */
  for (uint32_t i = 0; i < name_len; i++) g_buf[i] = (uint8_t)g_remote[i];
  uint32_t got = 0;
  events_reset();
  r = call(YMRA_FTPC_REQ_GET, h, 'I', name_len, g_buf, FTPAPP_BUFFER, &got);
  const int in_buffer = r == 1;
  if (in_buffer) events_log("get");
  if (in_buffer)
    zm_logf("ftpapp: got %u", (unsigned)got);
  else if (r == -1 && size > FTPAPP_BUFFER)
    zm_logf("ftpapp: get refused, %u bytes over the buffer's %u", (unsigned)size, (unsigned)FTPAPP_BUFFER);
  else
    return failed("get", r);

  n = pair(g_remote, FTPAPP_LOCAL);
  uint32_t written = 0;
  if (g_abort[0]) {
    events_reset();
    g_abort_at_data = 1;
    r = call(YMRA_FTPC_REQ_GET_FILE, h, 'I', 0, g_text, n, 0);
    events_log("aborted get");
    zm_logf("ftpapp: abort %u get %d then size %d", (unsigned)g_abort_result, (int)r,
            (int)call(YMRA_FTPC_REQ_SIZE, h, 'I', 0, g_remote, name_len, 0));
  }
  events_reset();
  if ((r = call(YMRA_FTPC_REQ_GET_FILE, h, 'I', 0, g_text, n, &written)) != 1) return failed("get file", r);
  events_log("get file");
  zm_logf("ftpapp: stored " FTPAPP_LOCAL " %u", (unsigned)written);
  n = pair(g_remote, "/datatx/private/x");
  zm_logf("ftpapp: protected path %d", (int)call(YMRA_FTPC_REQ_GET_FILE, h, 'I', 0, g_text, n, 0));

  /* The buffer back under another name: the name, a NUL, the bytes. A file
   * the buffer could not take gives its first bytes from the stored copy. */
  if (!in_buffer) {
    got = written < FTPAPP_BUFFER ? written : FTPAPP_BUFFER;
    if (!read_back(got)) return failed("read back", (int32_t)got);
  }
  uint8_t *up = g_buf - sizeof put_name;
  for (uint32_t i = 0; i < sizeof put_name; i++) up[i] = (uint8_t)put_name[i];
  events_reset();
  if ((r = call(YMRA_FTPC_REQ_PUT, h, 'I', 0, up, (uint32_t)sizeof put_name + got, 0)) != 1) return failed("put", r);
  events_log("put");
  zm_logf("ftpapp: put %u", (unsigned)got);

  static const char tail[] = "ftpapp_put.bin\0-tail";
  zm_logf("ftpapp: append %d", (int)call(YMRA_FTPC_REQ_APPEND, h, 'I', 0, (void *)tail, sizeof tail - 1, 0));
  n = pair(put_name, "ftpapp_moved.bin");
  zm_logf("ftpapp: rename %d", (int)call(YMRA_FTPC_REQ_RENAME, h, 0, 0, g_text, n, 0));
  n = pair("ftpapp_file.bin", FTPAPP_LOCAL);
  uint32_t sent = 0;
  events_reset();
  if ((r = call(YMRA_FTPC_REQ_PUT, h, 'I', YMRA_FTPC_UPLOAD_FILE, g_text, n, &sent)) != 1) return failed("put file", r);
  events_log("put file");
  zm_logf("ftpapp: put file %u", (unsigned)sent);

  uint32_t listed = 0;
  if ((r = call(YMRA_FTPC_REQ_LIST, h, 'A', 0, g_buf, FTPAPP_BUFFER, &listed)) != 1) return failed("list", r);
  zm_logf("ftpapp: list has moved %d", contains(g_buf, listed, "ftpapp_moved.bin"));
  g_buf[0] = 0;
  if ((r = call(YMRA_FTPC_REQ_NLST, h, 'A', 0, g_buf, FTPAPP_BUFFER, &listed)) != 1) return failed("nlst", r);
  zm_logf("ftpapp: names have moved %d put %d", contains(g_buf, listed, "ftpapp_moved.bin"),
          contains(g_buf, listed, "ftpapp_put.bin"));
  n = pair("", "/mod/ftpapp.lst");
  if ((r = call(YMRA_FTPC_REQ_GET_FILE, h, 'A', YMRA_FTPC_GET_FILE_LIST, g_text, n, 0)) != 1)
    return failed("list file", r);
  zm_logf("ftpapp: list file has file %d", file_contains("/mod/ftpapp.lst", "ftpapp_file.bin"));
  const int32_t pwd = code_of(YMRA_FTPC_REQ_PWD_VERBOSE, h);
  const int32_t up_one = call(YMRA_FTPC_REQ_CDUP, h, 0, 0, 0, 0, 0);
  zm_logf("ftpapp: pwd verbose %d cdup %d last %d", (int)pwd, (int)up_one, (int)code_of(YMRA_FTPC_REQ_LAST_RESPONSE, h));

  const uint32_t second = open_handle(0);
  const uint32_t third = second ? open_handle(0) : 0;
  zm_logf("ftpapp: second %d third %d", second != 0, third != 0);
  if (second) call(YMRA_FTPC_REQ_CLOSE, second, 0, 0, 0, 0, 0);

  if ((r = call(YMRA_FTPC_REQ_QUIT, h, 0, 0, 0, 0, 0)) != 1) return failed("quit", r);
  if ((r = call(YMRA_FTPC_REQ_CLOSE, h, 0, 0, 0, 0, 0)) != 1) return failed("close", r);
  zm_logf("ftpapp: done");
  return 0;
}

void module_main(void) { run(); }
