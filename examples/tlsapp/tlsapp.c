/* Sample application of the platform secure sockets (ymra_ssl_api.h).
 *
 * Stores a PSK table (identity "module1", a 16-byte key), loads it into a
 * client object, opens a TCP socket to 10.64.0.1:4433 (tried for up to 30
 * s, so the server may come after the boot), runs TLS 1.3 over it with the
 * server name "tlsapp.test" in its configuration record, writes a line
 * and reads the echo, then shuts down and frees. One console line per
 * step:
 *
 *   tlsapp: <step> <result>
 *   tlsapp: echo <text>
 *   tlsapp: done
 */
#include "ymra_ssl_api.h"
#include "zelt_module.h"

static const uint8_t k_table[] = {0xB7, 0x00, 0x00, 0x01, 0x00, 0x07, 'm', 'o', 'd', 'u', 'l', 'e', '1', 0x00, 0x10,
                                  0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd,
                                  0xee, 0xff};
static char g_name[16] = "tlsapp.psk";
static char g_server[] = "tlsapp.test";
static ymra_ssl_config g_cfg;
static ymra_psock_addr g_to;
static char g_line[] = "hello over tls\n";
static char g_echo[64];
static uint32_t g_word;

static void step(const char *what, int32_t rc) { zm_logf("tlsapp: %s %d", what, (int)rc); }

static int32_t tcp_connect(void) {
  g_to.family = 2;
  g_to.port = (uint16_t)(4433 >> 8 | (4433 & 0xFF) << 8);
  g_to.addr = 0x0100400Au; /* 10.64.0.1 */
  for (int i = 0; i < 300; i++) {
    const int32_t s = ymra_ssl_req(YMRA_PSOCK_OPEN, 2, 1, 0, 0);
    if (s < 0) return s;
    if (ymra_ssl_req(YMRA_PSOCK_CONNECT, (uintptr_t)s, (uintptr_t)&g_to, 16, 0) == 0) return s;
    ymra_ssl_req(YMRA_PSOCK_CLOSE, (uintptr_t)s, 0, 0, 0);
    zm_sleep_ticks(10);
  }
  return -1;
}

void module_main(void) {
  int32_t rc = ymra_ssl_req(YMRA_SSL_CERT_STORE, (uintptr_t)g_name, YMRA_SSL_TYPE_PSK, (uintptr_t)k_table, sizeof k_table);
  step("store", rc);
  const int32_t obj = ymra_ssl_req(YMRA_SSL_OBJ_NEW, 2, 0, 0, 0);
  step("object", obj != 0);
  step("load", ymra_ssl_req(YMRA_SSL_CERT_LOAD, (uintptr_t)obj, YMRA_SSL_TYPE_PSK, (uintptr_t)g_name, 0));
  const int32_t sock = tcp_connect();
  step("socket", sock > 0);
  const int32_t con = ymra_ssl_req(YMRA_SSL_CON_NEW, (uintptr_t)obj, 1, 0, 0);
  step("connection", con != 0);
  step("attach", ymra_ssl_req(YMRA_SSL_FD_SET, (uintptr_t)con, (uintptr_t)sock, 0, 0));
  g_cfg.bytes[0] = 0x34; /* TLS 1.3 */
  ymra_ssl_config_server_name(&g_cfg, g_server, sizeof g_server - 1);
  step("configure", ymra_ssl_req(YMRA_SSL_CONFIGURE, (uintptr_t)con, (uintptr_t)&g_cfg, 0, 0));
  g_word = 0; /* session lifetime 0: no ticket file */
  step("option", ymra_ssl_req(YMRA_SSL_OPTION, (uintptr_t)con, 1, (uintptr_t)&g_word, 4));
  step("connect", ymra_ssl_req(YMRA_SSL_CONNECT, (uintptr_t)con, 0, 0, 0));
  step("write", ymra_ssl_req(YMRA_SSL_WRITE, (uintptr_t)con, (uintptr_t)g_line, sizeof g_line - 1, 0));
  uint32_t got = 0;
  for (int i = 0; i < 20 && (got == 0 || g_echo[got - 1] != '\n'); i++) {
    const int32_t n = ymra_ssl_req(YMRA_SSL_READ, (uintptr_t)con, (uintptr_t)(g_echo + got), sizeof g_echo - 1 - got, 0);
    if (n <= 0) break;
    got += (uint32_t)n;
  }
  if (got && g_echo[got - 1] == '\n') got--;
  g_echo[got] = 0;
  zm_logf("tlsapp: echo %s", g_echo);
  step("shutdown", ymra_ssl_req(YMRA_SSL_SHUTDOWN, (uintptr_t)con, 0, 0, 0));
  ymra_ssl_req(YMRA_PSOCK_CLOSE, (uintptr_t)sock, 0, 0, 0);
  step("free", ymra_ssl_req(YMRA_SSL_OBJ_FREE, (uintptr_t)obj, 0, 0, 0));
  zm_logf("tlsapp: done");
}
