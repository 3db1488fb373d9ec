/* Socket-options module: hands the socket requests options 0x1017 (stream
 * upcall) and 0x1019 (datagram callback) with addresses of its own choosing
 * (a function of its own, a trap in its data), which the stack must never
 * call; then a datagram to itself over the loopback, which would have run
 * the callback.
 *
 * Each step logs one line "sockopt: <step> = <result> error <socket error>"
 * and the echo "sockopt: datagram = <bytes> <same|differs>", then
 * "sockopt: done". A call of its function from anywhere logs
 * "sockopt: CALLED".
 */
#include "zelt_module.h"

#define REQ_SOCKET 0x10277u
#define REQ_BIND 0x10278u
#define REQ_SETSOCKOPT 0x1027Cu
#define REQ_CLOSE 0x1027Eu
#define REQ_ERRNO 0x1027Fu
#define REQ_RECV 0x10281u
#define REQ_SENDTO 0x10282u
#define LEVEL_SOCKET 0xFFFFu
#define OPT_STREAM_UPCALL 0x1017u
#define OPT_DATAGRAM_CALLBACK 0x1019u
#define PORT 7311

static uintptr_t g_args[ZM_ARG_WORDS];
static unsigned char g_trap[16];
static unsigned char g_addr[36];
static unsigned char g_buf[64];
static const char g_text[] = "to myself";

static int32_t req(uint32_t r, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1, uintptr_t a2, uintptr_t a3) {
  memset(g_args, 0, sizeof g_args);
  g_args[0] = a0;
  g_args[1] = a1;
  g_args[2] = a2;
  g_args[3] = a3;
  return zm_request(r, p0, p1, g_args);
}

static void own_function(void) { zm_log("sockopt: CALLED"); }

static void option(const char *step, int32_t s, uint32_t name, uintptr_t value) {
  const int32_t rc = req(REQ_SETSOCKOPT, (uintptr_t)s, LEVEL_SOCKET, name, value, sizeof value, 0);
  zm_logf("sockopt: %s = %d error %d", step, rc, req(REQ_ERRNO, (uintptr_t)s, 0, 0, 0, 0, 0));
}

void module_main(void) {
  memset(g_trap, 0xCC, sizeof g_trap);
  const int32_t stream = req(REQ_SOCKET, 2, 1, 0, 0, 0, 0);
  const int32_t dgram = req(REQ_SOCKET, 2, 2, 0, 0, 0, 0);
  option("upcall own function", stream, OPT_STREAM_UPCALL, (uintptr_t)&own_function);
  option("upcall trap", stream, OPT_STREAM_UPCALL, (uintptr_t)g_trap);
  option("callback own function", dgram, OPT_DATAGRAM_CALLBACK, (uintptr_t)&own_function);
  option("callback trap", dgram, OPT_DATAGRAM_CALLBACK, (uintptr_t)g_trap);
  /* 127.0.0.1:PORT, the 16-byte record. */
  memset(g_addr, 0, sizeof g_addr);
  g_addr[0] = 2;
  g_addr[2] = PORT >> 8;
  g_addr[3] = PORT & 0xFF;
  g_addr[4] = 127;
  g_addr[7] = 1;
  req(REQ_BIND, (uintptr_t)dgram, (uintptr_t)g_addr, 16, 0, 0, 0);
  req(REQ_SENDTO, (uintptr_t)dgram, (uintptr_t)g_text, sizeof g_text, 0, (uintptr_t)g_addr, 16);
  const int32_t n = req(REQ_RECV, (uintptr_t)dgram, (uintptr_t)g_buf, sizeof g_buf, 0, 0, 0);
  zm_logf("sockopt: datagram = %d %s", n,
          n == (int32_t)sizeof g_text && memcmp(g_buf, g_text, sizeof g_text) == 0 ? "same" : "differs");
  req(REQ_CLOSE, (uintptr_t)stream, 0, 0, 0, 0, 0);
  req(REQ_CLOSE, (uintptr_t)dgram, 0, 0, 0, 0, 0);
  zm_log("sockopt: done");
}
