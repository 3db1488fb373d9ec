/* Sample application of the FTP client over explicit TLS through the
 * request router (ymra_ftpc_api.h with the secure-socket objects of
 * ymra_net_api.h).
 *
 * It brings PDP context 1 up, makes a TLS 1.2 configuration (the server
 * checked, one RSA suite, the certificate must name "server.test") and a
 * context holding the CA it reads from "/mod/ftpca.pem", opens an FTP
 * handle with them, connects to 10.64.0.1:2121, secures the connection
 * (AUTH TLS, PBSZ 0, PROT P), logs in as "tester", sizes and fetches
 * "f.bin", stores it back as "ftptls_put.bin", lists, quits and closes.
 * It then shows that a handle whose context the application has closed
 * refuses to secure with it, and that another name for the server fails
 * the handshake.
 *
 * Each step logs one line "ftptls: ..." on the console; a failed step
 * logs "ftptls: FAILED <step> <code>" and the application ends there.
 */
#define FTPAPP_NAME "ftptls"
#include "ymra_fs_api.h"
#include "ftpapp_steps.h"

#define FTPTLS_BUFFER (64u * 1024u)
#define FTPTLS_TLS_1_2 2u
#define FTPTLS_VERIFY 1u
#define FTPTLS_ECDHE_RSA_AES128_GCM 40u /* 0xC02F */
#define FTPTLS_ITEM_CA 0u
#define FTPTLS_DOMAIN_OPTION 0u

static uint8_t g_buf[FTPTLS_BUFFER];
static uint8_t g_rec[YMRA_NET_SSL_NAME_BYTES + 4096];

/* The CA item "ftptls-ca" from the file: its record is the name, then the PEM. */
static int32_t store_ca(void) {
  static const char name[] = "ftptls-ca";
  for (uint32_t i = 0; i < YMRA_NET_SSL_NAME_BYTES; i++) g_rec[i] = i < sizeof name - 1 ? (uint8_t)name[i] : 0;
  const int32_t fd = ymra_fs_api_open("/mod/ftpca.pem", YMRA_FS_API_O_RDONLY, 0);
  if (fd < 0) return -100;
  const int32_t n = ymra_fs_api_read(fd, g_rec + YMRA_NET_SSL_NAME_BYTES, sizeof g_rec - YMRA_NET_SSL_NAME_BYTES);
  ymra_fs_api_close(fd);
  if (n <= 0) return -101;
  return ymra_net_ssl_store(FTPTLS_ITEM_CA, g_rec, YMRA_NET_SSL_NAME_BYTES + (uint32_t)n);
}

/* A configuration that checks the server against the CA and `domain`. */
static uint32_t tls_config(const char *domain, uint32_t len, int32_t *rc) {
  static const uint8_t suites[] = {FTPTLS_ECDHE_RSA_AES128_GCM};
  const uint32_t cfg = ymra_net_ssl_config_new(FTPTLS_TLS_1_2, FTPTLS_VERIFY, suites, sizeof suites, rc);
  if (cfg && (*rc = ymra_net_ssl_option(cfg, FTPTLS_DOMAIN_OPTION, domain, len)) != 0) return 0;
  return cfg;
}

/* A handle on the server with the TLS objects set: 0 when refused. */
static uint32_t connected(uint32_t cfg, uint32_t ctx, int32_t *r) {
  uint32_t h = 0;
  if ((*r = call(YMRA_FTPC_REQ_OPEN, 0, 0, 0, 0, 0, &h)) != 1 || !h) return 0;
  if ((*r = call(YMRA_FTPC_REQ_OPTION, h, YMRA_FTPC_OPT_TLS, cfg, 0, ctx, 0)) != 1) return 0;
  return (*r = connect_retrying(h, "10.64.0.1:2121")) == 1 ? h : 0;
}

static int run(void) {
  if (!cid_up()) return 1;
  int32_t r = 0;

  if ((r = store_ca()) != 0) return failed("ca", r);
  const uint32_t cfg = tls_config("server.test", 11, &r);
  const uint32_t ctx = ymra_net_ssl_context_new();
  if (!cfg || !ctx) return failed("tls objects", r);
  if ((r = ymra_net_ssl_load(ctx, FTPTLS_ITEM_CA, "ftptls-ca", 9)) != 0) return failed("ca load", r);

  const uint32_t h = connected(cfg, ctx, &r);
  if (!h) return failed("connect", r);
  if ((r = call(YMRA_FTPC_REQ_SECURE, h, 0, 0, 0, 0, 0)) != 1) return failed("secure", r);
  zm_logf("ftptls: secured");
  uint32_t n = pair("tester", "secret");
  if ((r = call(YMRA_FTPC_REQ_LOGIN, h, 0, 0, g_text, n, 0)) != 1) return failed("login", r);
  uint32_t size = 0;
  static const char name[] = "f.bin";
  if ((r = call(YMRA_FTPC_REQ_SIZE, h, 'I', 0, (void *)name, sizeof name - 1, &size)) != 1) return failed("size", r);
  zm_logf("ftptls: size %u", (unsigned)size);
  for (uint32_t i = 0; i < sizeof name - 1; i++) g_buf[i] = (uint8_t)name[i];
  uint32_t got = 0;
  if ((r = call(YMRA_FTPC_REQ_GET, h, 'I', sizeof name - 1, g_buf, sizeof g_buf, &got)) != 1) return failed("get", r);
  zm_logf("ftptls: got %u", (unsigned)got);

  static const char put_name[] = "ftptls_put.bin";
  static uint8_t up[FTPTLS_BUFFER + sizeof put_name];
  for (uint32_t i = 0; i < sizeof put_name; i++) up[i] = (uint8_t)put_name[i];
  for (uint32_t i = 0; i < got; i++) up[sizeof put_name + i] = g_buf[i];
  if ((r = call(YMRA_FTPC_REQ_PUT, h, 'I', 0, up, (uint32_t)sizeof put_name + got, 0)) != 1) return failed("put", r);
  zm_logf("ftptls: put %u", (unsigned)got);
  uint32_t listed = 0;
  if ((r = call(YMRA_FTPC_REQ_LIST, h, 'A', 0, g_buf, sizeof g_buf, &listed)) != 1) return failed("list", r);
  zm_logf("ftptls: listed %d", listed > 0);
  if ((r = call(YMRA_FTPC_REQ_QUIT, h, 0, 0, 0, 0, 0)) != 1) return failed("quit", r);

  /* A context the application closed after naming it: the handle refuses
   * to secure (or transfer) with it rather than use a freed object. */
  const uint32_t ctx2 = ymra_net_ssl_context_new();
  if (!ctx2) return failed("second context", 0);
  if ((r = call(YMRA_FTPC_REQ_OPTION, h, YMRA_FTPC_OPT_TLS, cfg, 0, ctx2, 0)) != 1) return failed("option", r);
  ymra_net_ssl_close(ctx2);
  if ((r = connect_retrying(h, "10.64.0.1:2121")) != 1) return failed("reconnect", r);
  zm_logf("ftptls: closed context secure %d", (int)call(YMRA_FTPC_REQ_SECURE, h, 0, 0, 0, 0, 0));
  call(YMRA_FTPC_REQ_CLOSE, h, 0, 0, 0, 0, 0);

  /* The certificate names server.test, not other.test. */
  const uint32_t other = tls_config("other.test", 10, &r);
  if (!other) return failed("other config", r);
  const uint32_t h2 = connected(other, ctx, &r);
  if (!h2) return failed("connect other", r);
  zm_logf("ftptls: other name secure %d", (int)call(YMRA_FTPC_REQ_SECURE, h2, 0, 0, 0, 0, 0));
  if ((r = call(YMRA_FTPC_REQ_CLOSE, h2, 0, 0, 0, 0, 0)) != 1) return failed("close", r);
  ymra_net_ssl_close(other);
  ymra_net_ssl_close(ctx);
  ymra_net_ssl_close(cfg);
  zm_logf("ftptls: done");
  return 0;
}

void module_main(void) { run(); }
