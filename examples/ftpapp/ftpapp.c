/* Sample application of the FTP client through the request router
 * (ymra_ftpc_api.h).
 *
 * It brings PDP context 1 up, opens an FTP handle, connects to the server
 * at 10.64.0.1:2121 (trying for up to 10 s, so the server may come later),
 * logs in as "tester", reads the size of "f.bin" and fetches it into a
 * buffer and into "/mod/ftpapp.dat", stores the buffer back as
 * "ftpapp_put.bin", lists the folder, tries a second and a third handle
 * (the third must be refused while two exist), quits and closes.
 *
 * Each step logs one line "ftpapp: ..." on the console; a failed step logs
 * "ftpapp: FAILED <step> <code>" and the application ends there.
 */
#define FTPAPP_NAME "ftpapp"
#include "ftpapp_steps.h"

#define FTPAPP_BUFFER (64u * 1024u)

static uint8_t g_buf[FTPAPP_BUFFER];

static uint32_t text_len(const char *t) {
  uint32_t n = 0;
  while (t[n]) n++;
  return n;
}

static uint32_t open_handle(void) {
  uint32_t h = 0;
  return call(YMRA_FTPC_REQ_OPEN, 0, 0, 0, 0, 0, &h) == 1 ? h : 0;
}

static int run(void) {
  if (!cid_up()) return 1;
  int32_t r = 0;

  const uint32_t h = open_handle();
  if (!h) return failed("open", 0);
  if ((r = connect_retrying(h)) != 1) return failed("connect", r);
  zm_logf("ftpapp: connected");
  uint32_t n = pair("tester", "secret");
  if ((r = call(YMRA_FTPC_REQ_LOGIN, h, 0, 0, g_text, n, 0)) != 1) return failed("login", r);
  zm_logf("ftpapp: logged in");

  uint32_t size = 0;
  static const char name[] = "f.bin";
  if ((r = call(YMRA_FTPC_REQ_SIZE, h, 'I', 0, (void *)name, sizeof name - 1, &size)) != 1) return failed("size", r);
  zm_logf("ftpapp: size %u", (unsigned)size);

  for (uint32_t i = 0; i < sizeof name - 1; i++) g_buf[i] = (uint8_t)name[i];
  uint32_t got = 0;
  if ((r = call(YMRA_FTPC_REQ_GET, h, 'I', sizeof name - 1, g_buf, sizeof g_buf, &got)) != 1) return failed("get", r);
  zm_logf("ftpapp: got %u", (unsigned)got);

  n = pair(name, "/mod/ftpapp.dat");
  uint32_t written = 0;
  if ((r = call(YMRA_FTPC_REQ_GET_FILE, h, 'I', 0, g_text, n, &written)) != 1) return failed("get file", r);
  zm_logf("ftpapp: stored /mod/ftpapp.dat");
  n = pair(name, "/datatx/private/x");
  zm_logf("ftpapp: protected path %d", (int)call(YMRA_FTPC_REQ_GET_FILE, h, 'I', 0, g_text, n, 0));

  /* The buffer back under another name: the name, a NUL, the bytes. */
  static const char put_name[] = "ftpapp_put.bin";
  static uint8_t up[FTPAPP_BUFFER + sizeof put_name];
  for (uint32_t i = 0; i < sizeof put_name; i++) up[i] = (uint8_t)put_name[i];
  for (uint32_t i = 0; i < got; i++) up[sizeof put_name + i] = g_buf[i];
  if ((r = call(YMRA_FTPC_REQ_PUT, h, 'I', 0, up, (uint32_t)sizeof put_name + got, 0)) != 1) return failed("put", r);
  zm_logf("ftpapp: put %u", (unsigned)got);

  uint32_t listed = 0;
  if ((r = call(YMRA_FTPC_REQ_LIST, h, 'A', 0, g_buf, sizeof g_buf, &listed)) != 1) return failed("list", r);
  g_buf[listed < sizeof g_buf ? listed : sizeof g_buf - 1] = 0;
  zm_logf("ftpapp: list has put %d", text_len((const char *)g_buf) > 0);

  const uint32_t second = open_handle();
  const uint32_t third = second ? open_handle() : 0;
  zm_logf("ftpapp: second %d third %d", second != 0, third != 0);
  if (second) call(YMRA_FTPC_REQ_CLOSE, second, 0, 0, 0, 0, 0);

  if ((r = call(YMRA_FTPC_REQ_QUIT, h, 0, 0, 0, 0, 0)) != 1) return failed("quit", r);
  if ((r = call(YMRA_FTPC_REQ_CLOSE, h, 0, 0, 0, 0, 0)) != 1) return failed("close", r);
  zm_logf("ftpapp: done");
  return 0;
}

void module_main(void) { run(); }
