/* Sample application of the firmware update through the request router
 * (ymra_fota_api.h).
 *
 * "/mod/fotaapp.pkg" holds an update package (the host puts it there).
 * The application opens two FOTA handles, the first with an event
 * handler; shows that a start without a check is refused, and that the
 * result code reads as that failure once and then as 1; reads the update
 * partition's block and size; writes the package into it block by block
 * (the last block padded with 0xFF); checks it on the check task, during
 * which the second handle answers 22, and hears the check's end as event 2
 * on its callback thread; arms the update and reads the state word back
 * (0); closes its handles and asks the power service for a restart, after
 * which the update agent applies the package.
 *
 * With "/mod/fotaapp.cfg" the package is downloaded instead of written:
 * one line "http <host> <port> <path> <tls 0|1> <verify 0|1|-> <CA file|->"
 * or "ftp <url> <user> <password>", on context 1. The application starts
 * the download on the first handle, logs the end's event with its result
 * and bytes ("fotaapp: download event 1 result 0 bytes <n>"), and goes on
 * with the check, the start and the restart when the result is 0.
 *
 * Each step logs a line "fotaapp: ..." on the console; a failed step logs
 * "fotaapp: FAILED <step> <code>" and the application ends there.
 */
#include "ymra_fota_api.h"
#include "ymra_fs_api.h"
#include "ymra_svc_api.h"
#include "zelt_module.h"

#define FOTAAPP_BLOCK (128u * 1024u)
#define FOTAAPP_WAIT_TICKS 2u

static uint8_t g_block[FOTAAPP_BLOCK];
static volatile uint32_t g_events;
static volatile uint32_t g_event, g_event_value, g_event_user, g_event_size;

static ymra_fota_api_download g_download;
static uint32_t g_download_mode;

static int is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

/* The next word of *p into out (cut to size); 0 when none is left. */
static int next_word(const char **p, char *out, uint32_t size) {
  while (is_space(**p)) (*p)++;
  uint32_t n = 0;
  for (; **p && !is_space(**p); (*p)++)
    if (n < size - 1) out[n++] = **p;
  out[n] = '\0';
  return n > 0;
}

static uint32_t number(const char *t) {
  uint32_t v = 0;
  for (; *t >= '0' && *t <= '9'; t++) v = v * 10 + (uint32_t)(*t - '0');
  return v;
}

/* 1 with a download configured, 0 without the file, -1 malformed. */
static int read_config(void) {
  static char text[1024];
  char word[256];
  const int32_t fd = ymra_fs_api_open("/mod/fotaapp.cfg", YMRA_FS_API_O_RDONLY, 0);
  if (fd < 0) return 0;
  const int32_t n = ymra_fs_api_read(fd, text, sizeof text - 1);
  ymra_fs_api_close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char *p = text;
  ymra_fota_api_download *d = &g_download;
  d->cid = 1;
  if (!next_word(&p, word, sizeof word)) return -1;
  if (word[0] == 'f') {
    g_download_mode = YMRA_FOTA_API_DOWNLOAD_FTP;
    d->passive = 1;
    return next_word(&p, d->url, sizeof d->url) && next_word(&p, d->user, sizeof d->user) &&
                   next_word(&p, d->password, sizeof d->password)
               ? 1
               : -1;
  }
  g_download_mode = YMRA_FOTA_API_DOWNLOAD_HTTP;
  if (!next_word(&p, d->host, sizeof d->host) || !next_word(&p, word, sizeof word)) return -1;
  d->port = (uint16_t)number(word);
  if (!next_word(&p, d->url, sizeof d->url) || !next_word(&p, word, sizeof word)) return -1;
  d->tls = (uint8_t)number(word);
  if (!next_word(&p, word, sizeof word)) return -1;
  if (word[0] != '-') {
    d->verify_given = 1;
    d->verify = (uint8_t)number(word);
  }
  if (next_word(&p, word, sizeof word) && word[0] != '-') {
    for (uint32_t i = 0; word[i] && i < sizeof d->ca_file - 1; i++) d->ca_file[i] = word[i];
  }
  return 1;
}

static int failed(const char *step, int32_t code) {
  zm_logf("fotaapp: FAILED %s %d", step, (int)code);
  return 1;
}

/* The update's events, on the callback thread. */
static void on_event(uintptr_t handle, uintptr_t event, uintptr_t size, uintptr_t value, uintptr_t user,
                     uintptr_t w5, uintptr_t w6, uintptr_t w7) {
  (void)handle, (void)w5, (void)w6, (void)w7;
  g_event = (uint32_t)event;
  g_event_size = (uint32_t)size;
  g_event_value = (uint32_t)value;
  g_event_user = (uint32_t)user;
  g_events++;
}

static int write_package(uint32_t h, uint32_t block, uint32_t size) {
  const int32_t fd = ymra_fs_api_open("/mod/fotaapp.pkg", YMRA_FS_API_O_RDONLY, 0);
  if (fd < 0) return failed("open the package", fd);
  uint32_t offset = 0, blocks = 0;
  for (;;) {
    uint32_t n = 0;
    while (n < block) {
      const int32_t got = ymra_fs_api_read(fd, g_block + n, block - n);
      if (got <= 0) break;
      n += (uint32_t)got;
    }
    if (n == 0) break;
    for (uint32_t i = n; i < block; i++) g_block[i] = 0xFF;
    if (offset + block > size) return failed("package larger than the partition", (int32_t)offset);
    const int32_t r = ymra_fota_api_block_write(h, offset, g_block, block);
    if (r != 1) return failed("block write", r);
    offset += block;
    blocks++;
    if (n < block) break;
  }
  ymra_fs_api_close(fd);
  zm_logf("fotaapp: wrote %u blocks", (unsigned)blocks);
  return 0;
}

void module_main(void) {
  zm_log("fotaapp: started");
  const uint32_t h1 = ymra_fota_api_init(on_event, 0x5A5A);
  const uint32_t h2 = ymra_fota_api_init(0, 0);
  if (!h1 || !h2) {
    failed("init", 0);
    return;
  }
  zm_log("fotaapp: two handles");
  const int configured = read_config();
  if (configured < 0) {
    failed("configuration", 0);
    return;
  }
  if (configured) {
    int32_t rd = ymra_fota_api_download_start(h1, g_download_mode, &g_download);
    for (uint32_t i = 0; i < sizeof g_download.password; i++) g_download.password[i] = 0;
    if (rd != 1) {
      failed("download start", rd);
      return;
    }
    zm_log("fotaapp: download started");
    while (g_events == 0) zm_sleep_ticks(FOTAAPP_WAIT_TICKS);
    zm_logf("fotaapp: download event %u result %u bytes %u", (unsigned)g_event, (unsigned)g_event_value,
            (unsigned)g_event_size);
    if (g_event != 1 || g_event_value != 0) {
      failed("download", (int32_t)g_event_value);
      return;
    }
    g_events = 0;
  }
  uint8_t code = 0;
  int32_t r = ymra_fota_api_call(YMRA_FOTA_SUB_START, h1, 0, 0);
  if (r != 0) {
    failed("start without a check", r);
    return;
  }
  uint8_t again = 0;
  if (ymra_fota_api_result(h1, &code) != 1 || ymra_fota_api_result(h1, &again) != 1) {
    failed("result", 0);
    return;
  }
  zm_logf("fotaapp: result %u then %u", (unsigned)code, (unsigned)again);
  uint32_t block = 0, size = 0;
  if ((r = ymra_fota_api_info(h1, &block, &size)) != 1) {
    failed("partition information", r);
    return;
  }
  zm_logf("fotaapp: partition block %u size %u", (unsigned)block, (unsigned)size);
  if (block != FOTAAPP_BLOCK) {
    failed("block size", (int32_t)block);
    return;
  }
  if (!configured && write_package(h1, block, size)) return;
  if ((r = ymra_fota_api_call(YMRA_FOTA_SUB_CHECK, h1, 0, 1)) != 1) {
    failed("check", r);
    return;
  }
  /* While the check runs, the other handle is refused with 22. */
  uint32_t busy = 0;
  while (g_events == 0) {
    uint32_t verbose = 0, speed = 0;
    if (ymra_fota_api_config_get(h2, &verbose, &speed) == 0 && ymra_fota_api_result(h2, &code) == 0 && !busy) {
      busy = 1;
      zm_log("fotaapp: second handle busy");
    }
    zm_sleep_ticks(FOTAAPP_WAIT_TICKS);
  }
  zm_logf("fotaapp: event %u value %u user %x", (unsigned)g_event, (unsigned)g_event_value, (unsigned)g_event_user);
  if (g_event != 2 || g_event_value != 0) {
    failed("check failed", (int32_t)g_event_value);
    return;
  }
  if (!busy) {
    uint32_t verbose = 0, speed = 0;
    ymra_fota_api_config_get(h2, &verbose, &speed);
  }
  if ((r = ymra_fota_api_call(YMRA_FOTA_SUB_START, h1, 0, 0)) != 1) {
    failed("start", r);
    return;
  }
  uint32_t state = 0xFFFF;
  if ((r = ymra_fota_api_state_get(h1, &state)) != 1) {
    failed("state", r);
    return;
  }
  zm_logf("fotaapp: armed, state %u", (unsigned)state);
  if ((r = ymra_fota_api_call(YMRA_FOTA_SUB_DEINIT, h1, 0, 0)) != 1 ||
      (r = ymra_fota_api_call(YMRA_FOTA_SUB_DEINIT, h2, 0, 0)) != 1) {
    failed("deinit", r);
    return;
  }
  if (ymra_fota_api_call(YMRA_FOTA_SUB_RESET, h1, 0, 0) != 0) {
    failed("a closed handle answered", 0);
    return;
  }
  zm_log("fotaapp: restarting");
  uint32_t p = 0;
  if (ymra_svc_call(YMRA_SVC_POWER_MODULE_ID, YMRA_SVC_OPEN, 0, 0, 0, 0, 0, &p, 0) != 1 || !p) {
    failed("power", 0);
    return;
  }
  ymra_svc_call(YMRA_SVC_POWER_MODULE_ID, YMRA_SVC_POWER_REQUEST, p, 0, 0, 0, 0, 0, 0);
  for (;;) zm_sleep_ticks(100);
}
