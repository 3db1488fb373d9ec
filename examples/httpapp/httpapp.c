/* Sample application of the platform HTTP client (ymra_httpc_api.h).
 *
 * Reads "/mod/httpapp.cfg", one line "<server> <port> <script port>
 * <path>": a server holding <path> (fetched whole with GET and its length
 * read with HEAD) and, on the second port, a script server that answers
 * "/chunked" in chunked coding and echoes the body of a POST to "/echo".
 * The server is tried for up to 30 s, so it may come after the boot. Each
 * answer's body is counted and hashed (32-bit FNV-1a) on the way, so the
 * test can compare it byte for byte. Lines:
 *
 *   httpapp: get <status> <bytes> <hash>
 *   httpapp: head <status> <length> <body bytes>
 *   httpapp: chunked <status> <bytes> <hash>
 *   httpapp: post <status> <echoed body>
 *   httpapp: crlf <result>          a URL holding CR LF, refused
 *   httpapp: foreign <result>       a session number it does not own
 *   httpapp: done
 *   httpapp: FAILED <step> <code>
 */
#include "ymra_fs_api.h"
#include "ymra_httpc_api.h"
#include "zelt_module.h"

#define HA_WAIT_TICKS 1u
#define HA_WAIT_LIMIT 12000u /* 120 s */
#define HA_CONNECT_TRIES 300u

struct answer {
  volatile int32_t end; /* 1 while running, else the ending state */
  volatile uint32_t status, bytes, hash, length;
  char echo[128];
};
static struct answer g_a;
static char g_cfg[200];

static void on_answer(void *arg, int32_t state, const ymra_httpc_response *r) {
  struct answer *a = (struct answer *)arg;
  a->status = r->code;
  a->length = r->length;
  if (r->data) {
    const uint8_t *d = (const uint8_t *)r->data;
    uint32_t h = a->hash;
    for (uint32_t i = 0; i < r->length; i++) {
      if (a->bytes + i < sizeof a->echo - 1) a->echo[a->bytes + i] = (char)d[i];
      h = (h ^ d[i]) * 16777619u;
    }
    a->hash = h;
    a->bytes += r->length;
  }
  if (state <= 0) a->end = state;
}

static int failed(const char *step, int32_t code) {
  zm_logf("httpapp: FAILED %s %d", step, (int)code);
  return 1;
}

static void reset(struct answer *a) {
  memset(a, 0, sizeof *a);
  a->end = 1;
  a->hash = 2166136261u;
}

/* Runs one request and waits for its end: the ending state, 1 on time-out. */
static int32_t run(uint32_t s, uint32_t command, const char *url) {
  reset(&g_a);
  const int32_t rc = plix_Net_HTTPc_Request(s, command, url);
  if (rc != 0) return rc;
  for (uint32_t i = 0; i < HA_WAIT_LIMIT && g_a.end == 1; i++) zm_sleep_ticks(HA_WAIT_TICKS);
  return g_a.end;
}

static const char *word(const char *p, char *out, uint32_t cap) {
  while (*p == ' ') p++;
  uint32_t n = 0;
  while (*p && *p != ' ' && *p != '\n' && *p != '\r' && n + 1 < cap) out[n++] = *p++;
  out[n] = 0;
  return p;
}

static uint16_t number(const char *t) {
  uint32_t v = 0;
  while (*t >= '0' && *t <= '9') v = v * 10 + (uint32_t)(*t++ - '0');
  return (uint16_t)v;
}

static uint32_t session(const char *server, uint16_t port) {
  const uint32_t s = plix_Net_HTTPc_New_Session(30000, 0, on_answer, &g_a, 512, 512);
  if (!s) return 0;
  for (uint32_t i = 0; i < HA_CONNECT_TRIES; i++) {
    if (plix_Net_HTTPc_Connect(s, server, port) == 0) return s;
    zm_sleep_ticks(10);
  }
  plix_Net_HTTPc_Free_Session(s);
  return 0;
}

void module_main(void) {
  char server[48], port[8], script[8], path[64];
  const int32_t fd = ymra_fs_api_open("/mod/httpapp.cfg", 0, 0);
  if (fd < 0) return (void)failed("config", fd);
  const int32_t n = ymra_fs_api_read(fd, g_cfg, sizeof g_cfg - 1);
  ymra_fs_api_close(fd);
  if (n <= 0) return (void)failed("config", n);
  g_cfg[n] = 0;
  const char *p = word(g_cfg, server, sizeof server);
  p = word(p, port, sizeof port);
  p = word(p, script, sizeof script);
  word(p, path, sizeof path);

  plix_Net_HTTPc_Start();
  uint32_t s = session(server, number(port));
  if (!s) return (void)failed("connect", 0);
  int32_t r = run(s, YMRA_HTTPC_GET, path);
  if (r != 0) return (void)failed("get", r);
  zm_logf("httpapp: get %u %u %x", (unsigned)g_a.status, (unsigned)g_a.bytes, (unsigned)g_a.hash);
  r = run(s, YMRA_HTTPC_HEAD, path);
  if (r != 0) return (void)failed("head", r);
  zm_logf("httpapp: head %u %u %u", (unsigned)g_a.status, (unsigned)g_a.length, (unsigned)g_a.bytes);
  zm_logf("httpapp: crlf %d", (int)plix_Net_HTTPc_Request(s, YMRA_HTTPC_GET, "/a\r\nX-Injected: 1"));
  zm_logf("httpapp: foreign %d", (int)plix_Net_HTTPc_Disconnect(s ^ 0x5A5A5A5Au));
  plix_Net_HTTPc_Free_Session(s);

  s = session(server, number(script));
  if (!s) return (void)failed("connect script", 0);
  r = run(s, YMRA_HTTPC_GET, "/chunked");
  if (r != 0) return (void)failed("chunked", r);
  zm_logf("httpapp: chunked %u %u %x", (unsigned)g_a.status, (unsigned)g_a.bytes, (unsigned)g_a.hash);
  if ((r = plix_Net_HTTPc_Set_Param(s, "name", "a b&c")) != 0 || (r = plix_Net_HTTPc_Set_Param(s, "n", "\n")) != 0)
    return (void)failed("param", r);
  r = run(s, YMRA_HTTPC_POST, "/echo");
  if (r != 0) return (void)failed("post", r);
  zm_logf("httpapp: post %u %s", (unsigned)g_a.status, g_a.echo);
  plix_Net_HTTPc_Free_Session(s);
  zm_log("httpapp: done");
}
