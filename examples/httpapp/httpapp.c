/* Sample application of the platform HTTP client (ymra_httpc_api.h).
 *
 * Reads "/mod/httpapp.cfg", one line "<server> <port> <script port>
 * <path> [<tls port> <tls script port> <CA file>]": a server holding
 * <path> (fetched whole with GET and its length read with HEAD) and, on
 * the second port, a script server that answers "/chunked" in chunked
 * coding and echoes the body of a POST to "/echo". With the last three,
 * the same server over TLS and a TLS script server, checked as
 * "server.test" against the CA (a DER file): the file fetched and the
 * chunked answer read over secure sessions, each on a secure-socket object
 * of the module's own, and a session that expects another name refused.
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
 *   httpapp: tls get <status> <bytes> <hash>
 *   httpapp: tls chunked <status> <bytes> <hash>
 *   httpapp: tls wrong name <connect result>
 *   httpapp: tls foreign context <session>   an object it did not make: none
 *   httpapp: done
 *   httpapp: FAILED <step> <code>
 */
#include "ymra_fs_api.h"
#include "ymra_httpc_api.h"
#include "ymra_ssl_api.h"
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
static char g_cfg[300];
/* The CA as stored: 0xAD 0x01, count, then the length and DER of each. */
static uint8_t g_ca[4096];
static ymra_ssl_config g_tls;
static const char g_host[] = "server.test", g_wrong[] = "wrong.test";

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

/* A session on a TLS context (0: plain) connected to the server, tried
 * while nothing listens (-3); *rc gets the last result. */
static uint32_t session_on(uint32_t tls, const char *server, uint16_t port, int32_t *rc) {
  const uint32_t s = plix_Net_HTTPc_New_Session(30000, tls, on_answer, &g_a, 512, 512);
  *rc = -1;
  if (!s) return 0;
  if (tls && (*rc = plix_Net_HTTPc_Configure_SSL(s, &g_tls)) != 0) return s;
  for (uint32_t i = 0; i < HA_CONNECT_TRIES; i++) {
    if ((*rc = plix_Net_HTTPc_Connect(s, server, port)) != -3) break;
    zm_sleep_ticks(10);
  }
  return s;
}

static uint32_t session(const char *server, uint16_t port) {
  int32_t rc = 0;
  const uint32_t s = session_on(0, server, port, &rc);
  if (s && rc == 0) return s;
  if (s) plix_Net_HTTPc_Free_Session(s);
  return 0;
}

/* A client object holding the CA of the DER file, stored as name: the
 * object, or 0. */
static uint32_t ca_object(const char *path, char *name) {
  const int32_t fd = ymra_fs_api_open(path, 0, 0);
  if (fd < 0) return 0;
  const int32_t n = ymra_fs_api_read(fd, g_ca + 8, sizeof g_ca - 8);
  ymra_fs_api_close(fd);
  if (n <= 0) return 0;
  g_ca[0] = 0xAD, g_ca[1] = 0x01, g_ca[2] = 0, g_ca[3] = 1;
  g_ca[4] = (uint8_t)((uint32_t)n >> 24), g_ca[5] = (uint8_t)((uint32_t)n >> 16);
  g_ca[6] = (uint8_t)((uint32_t)n >> 8), g_ca[7] = (uint8_t)n;
  if (ymra_ssl_req(YMRA_SSL_CERT_STORE, (uintptr_t)name, 2, (uintptr_t)g_ca, (uintptr_t)n + 8) != 0) return 0;
  const int32_t obj = ymra_ssl_req(YMRA_SSL_OBJ_NEW, 2, 0, 0, 0);
  if (obj == 0 || ymra_ssl_req(YMRA_SSL_CERT_LOAD, (uintptr_t)obj, 2, (uintptr_t)name, 0) != 0) return 0;
  return (uint32_t)obj;
}

/* TLS 1.3 (with TLS 1.2 behind it), the chain, the name and the validity
 * checked. No server name is sent: the record's 32-bit address of one
 * cannot name module memory in every build. */
static void tls_config(const char *host) {
  uint32_t n = 0;
  memset(&g_tls, 0, sizeof g_tls);
  g_tls.bytes[0] = 0x34;
  g_tls.bytes[18] = 1;
  g_tls.bytes[19] = 1;
  while (host[n] && n < 63) g_tls.bytes[21 + n] = (uint8_t)host[n], n++;
}

static int secure_steps(const char *server, uint16_t port, uint16_t script, const char *ca, const char *path) {
  static char name1[] = "httpapp-ca1", name2[] = "httpapp-ca2";
  /* Each server's tickets beside a CA item of its own. */
  const uint32_t obj1 = ca_object(ca, name1), obj2 = ca_object(ca, name2);
  if (!obj1 || !obj2) return failed("tls ca", 0);
  int32_t rc = 0;
  tls_config(g_host);
  uint32_t s = session_on(obj1, server, port, &rc);
  if (!s || rc != 0) return failed("tls connect", rc);
  int32_t r = run(s, YMRA_HTTPC_GET, path);
  if (r != 0) return failed("tls get", r);
  zm_logf("httpapp: tls get %u %u %x", (unsigned)g_a.status, (unsigned)g_a.bytes, (unsigned)g_a.hash);
  plix_Net_HTTPc_Free_Session(s);

  s = session_on(obj2, server, script, &rc);
  if (!s || rc != 0) return failed("tls connect script", rc);
  r = run(s, YMRA_HTTPC_GET, "/chunked");
  if (r != 0) return failed("tls chunked", r);
  zm_logf("httpapp: tls chunked %u %u %x", (unsigned)g_a.status, (unsigned)g_a.bytes, (unsigned)g_a.hash);
  plix_Net_HTTPc_Free_Session(s);

  tls_config(g_wrong);
  s = session_on(obj1, server, port, &rc);
  zm_logf("httpapp: tls wrong name %d", (int)rc);
  if (s) plix_Net_HTTPc_Free_Session(s);
  zm_logf("httpapp: tls foreign context %u",
          (unsigned)plix_Net_HTTPc_New_Session(30000, obj1 ^ 0x5A5A5A5Au, on_answer, &g_a, 512, 512));
  ymra_ssl_req(YMRA_SSL_OBJ_FREE, obj1, 0, 0, 0);
  ymra_ssl_req(YMRA_SSL_OBJ_FREE, obj2, 0, 0, 0);
  return 0;
}

void module_main(void) {
  char server[48], port[8], script[8], path[64], tls_port[8], tls_script[8], ca[64];
  const int32_t fd = ymra_fs_api_open("/mod/httpapp.cfg", 0, 0);
  if (fd < 0) return (void)failed("config", fd);
  const int32_t n = ymra_fs_api_read(fd, g_cfg, sizeof g_cfg - 1);
  ymra_fs_api_close(fd);
  if (n <= 0) return (void)failed("config", n);
  g_cfg[n] = 0;
  const char *p = word(g_cfg, server, sizeof server);
  p = word(p, port, sizeof port);
  p = word(p, script, sizeof script);
  p = word(p, path, sizeof path);
  p = word(p, tls_port, sizeof tls_port);
  p = word(p, tls_script, sizeof tls_script);
  word(p, ca, sizeof ca);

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
  if (ca[0] && secure_steps(server, number(tls_port), number(tls_script), ca, path) != 0) return;
  zm_log("httpapp: done");
}
