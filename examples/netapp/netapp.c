/* Sample application of the networking modules through the request
 * router (ymra_net_api.h).
 *
 * It brings PDP context 1 up and waits for its event, reads the context's
 * address, echoes a datagram to itself over the loopback with a select
 * before the read, reads a non-blocking socket that has nothing, connects
 * to a loopback port nobody listens on and reads the error, tries every
 * socket number it did not open (each must be refused), reads the data
 * volume, opens a raw-IP handle on the context, asks the network service
 * for the registration and reads the answer's record, makes a secure
 * socket over a socket of its own (a PSK item stored, loaded and deleted;
 * foreign sockets and handles refused), and takes the context down again.
 *
 * With "/mod/netapp.cfg" holding "tcp <a.b.c.d> <port> <bytes>" it does
 * one thing instead: it connects to that address (trying every 100 ms for
 * up to 30 s, so the peer may come later), sends that many bytes and
 * closes, logging "netapp: sent <bytes>" (the benchmark's module side).
 * With "sys <a.b.c.d> <port> <name>" it runs against peers on the far side
 * of context 1: the name resolved over the context, a line echoed by the
 * TCP peer, an ICMP echo built whole and answered through a raw-IP
 * handle, and the context's totals before and after.
 *
 * Started with arguments (AT#M2MARG), it runs only the steps they list,
 * space-separated, in their order: up (context 1 up), udp, refused,
 * foreign, raw, nw, ssl, volume, down; each logs the one line "netapp:
 * <step> ok". Without arguments it runs them all with their detail lines.
 *
 * Each step logs "netapp: ..." lines on the console; a failed or unknown
 * step logs "netapp: FAILED <what> <code>" and the application ends there.
 */
#include "ymra_fs_api.h"
#include "ymra_net_api.h"
#include "ymra_os_api.h"
#include "zelt_module.h"

#define NETAPP_CID 1u
#define NETAPP_WAIT_TICKS 10u
#define NETAPP_WAIT_TRIES 1500u
#define NETAPP_UDP_PORT 47001u
#define NETAPP_CLOSED_PORT 47002u
#define NETAPP_LOOPBACK 0x7F000001u
#define NETAPP_SOCKETS_TRIED 32

static volatile uint32_t g_up, g_down;

/* Detail lines: every one in the full run, none in a step list, where
 * each step logs one line. */
static uint32_t g_verbose;
#define note(...)                    \
  do {                               \
    if (g_verbose) zm_logf(__VA_ARGS__); \
  } while (0)

static int failed(const char *step, int32_t code) {
  zm_logf("netapp: FAILED %s %d", step, (int)code);
  return 1;
}

static void on_pdp(uintptr_t handle, uintptr_t event, uintptr_t cid, uintptr_t user, uintptr_t w4, uintptr_t w5,
                   uintptr_t w6, uintptr_t w7) {
  (void)handle, (void)user, (void)w4, (void)w5, (void)w6, (void)w7;
  if (cid != NETAPP_CID) return;
  if (event == YMRA_NET_PDP_EVENT_UP) g_up++;
  if (event == YMRA_NET_PDP_EVENT_DOWN) g_down++;
}

static volatile uint32_t g_nw_answers, g_nw_event;

static void on_nw(uintptr_t handle, uintptr_t event, uintptr_t bytes, uintptr_t user, uintptr_t w4, uintptr_t w5,
                  uintptr_t w6, uintptr_t w7) {
  (void)handle, (void)bytes, (void)user, (void)w4, (void)w5, (void)w6, (void)w7;
  g_nw_event = (uint32_t)event;
  g_nw_answers++;
}

static int wait_for(volatile uint32_t *count) {
  for (uint32_t i = 0; i < NETAPP_WAIT_TRIES && *count == 0; i++) zm_sleep_ticks(NETAPP_WAIT_TICKS);
  return *count != 0;
}

static uint16_t be16(uint16_t v) { return (uint16_t)((v >> 8) | (v << 8)); }
static uint32_t be32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

static void loopback(YMRA_NET_ADDR *a, uint16_t port) {
  uint8_t *p = (uint8_t *)a;
  for (uint32_t i = 0; i < sizeof *a; i++) p[i] = 0;
  a->len = 16;
  a->family = YMRA_NET_AF_INET;
  a->port = be16(port);
  a->u.v4.addr = be32(NETAPP_LOOPBACK);
}

static int udp_echo(int32_t *out) {
  static uint8_t msg[YMRA_NET_ADDR_BYTES + 4];
  static uint8_t got[YMRA_NET_ADDR_BYTES + 16];
  static YMRA_NET_SELECT sel;
  YMRA_NET_ADDR a;
  const int32_t s = ymra_net_socket(YMRA_NET_AF_INET, YMRA_NET_SOCK_DGRAM);
  if (s < 0) return failed("udp socket", s);
  *out = s;
  loopback(&a, NETAPP_UDP_PORT);
  int32_t r = ymra_net_bind(s, &a);
  if (r != 0) return failed("udp bind", r);
  uint8_t *p = (uint8_t *)&a;
  for (uint32_t i = 0; i < YMRA_NET_ADDR_BYTES; i++) msg[i] = p[i];
  msg[YMRA_NET_ADDR_BYTES] = 'p', msg[YMRA_NET_ADDR_BYTES + 1] = 'i', msg[YMRA_NET_ADDR_BYTES + 2] = 'n',
  msg[YMRA_NET_ADDR_BYTES + 3] = 'g';
  r = ymra_net_send_to(s, msg, sizeof msg);
  if (r != 4) return failed("udp send to", r);
  sel.read.count = 1;
  sel.read.fd[0] = s;
  sel.write.count = 0;
  sel.timeout_ms = 2000;
  r = ymra_net_select(&sel);
  if (r != 1 || sel.read.count != 1) return failed("select", r);
  note("netapp: select 1");
  r = ymra_net_recv_from(s, got, sizeof got);
  if (r != 4) return failed("udp recv from", r);
  const YMRA_NET_ADDR *from = (const YMRA_NET_ADDR *)got;
  if (from->port != be16(NETAPP_UDP_PORT)) return failed("udp source port", be16(from->port));
  note("netapp: udp echo %c%c%c%c", got[YMRA_NET_ADDR_BYTES], got[YMRA_NET_ADDR_BYTES + 1],
          got[YMRA_NET_ADDR_BYTES + 2], got[YMRA_NET_ADDR_BYTES + 3]);
  r = ymra_net_nonblocking(s, 1);
  if (r != 0) return failed("non-blocking", r);
  r = ymra_net_recv(s, got, sizeof got);
  note("netapp: nothing waiting %d errno %d", (int)r, (int)ymra_net_errno());
  return 0;
}

/* The registration through the network service: one query, its event and
 * its record; another's handle is refused. */
static int registration(void) {
  static YMRA_NET_NW_REG_STATUS st;
  const uint32_t h = ymra_net_nw_open(on_nw, 11);
  if (!h) return failed("nw open", 0);
  int32_t r = ymra_net_nw_read(h, YMRA_NET_NW_REG_STATUS_EVENT, &st, sizeof st);
  if (r != -1) return failed("nw read before an answer", r);
  g_nw_answers = 0;
  r = ymra_net_nw_query(h, YMRA_NET_NW_REG_STATUS_EVENT, 0);
  if (r != 1 || !wait_for(&g_nw_answers)) return failed("nw query", r);
  r = ymra_net_nw_read(h, g_nw_event, &st, sizeof st);
  if (g_nw_event != YMRA_NET_NW_REG_STATUS_EVENT || r != (int32_t)sizeof st) return failed("nw read", r);
  note("netapp: registration result %u state %u rat %u", st.result, st.state, st.rat);
  if ((r = ymra_net_nw_close(h + 1)) != -1) return failed("foreign nw handle", r);
  if ((r = ymra_net_nw_close(h)) != 1) return failed("nw close", r);
  note("netapp: network handle closed");
  return 0;
}

#define NETAPP_TLS_1_2 2u
#define NETAPP_ECDHE_PSK_SUITE 55u
#define NETAPP_ITEM_PSK 2u
#define NETAPP_NO_ITEM (-55)
#define NETAPP_BAD_ARG (-6)

/* A PSK item's record: the name, then the text. */
static uint32_t psk_record(uint8_t *rec, const char *text) {
  static const char name[] = "netapp-psk";
  uint32_t n = 0;
  for (uint32_t i = 0; i < YMRA_NET_SSL_NAME_BYTES; i++) rec[i] = i < sizeof name - 1 ? (uint8_t)name[i] : 0;
  while (text[n]) rec[YMRA_NET_SSL_NAME_BYTES + n] = (uint8_t)text[n], n++;
  return YMRA_NET_SSL_NAME_BYTES + n;
}

/* Secure-socket objects of its own over a socket of its own. */
static int secure(void) {
  static uint8_t rec[YMRA_NET_SSL_NAME_BYTES + 32];
  static const uint8_t suites[] = {NETAPP_ECDHE_PSK_SUITE};
  int32_t rc = 0;
  const uint32_t cfg = ymra_net_ssl_config_new(NETAPP_TLS_1_2, 0, suites, sizeof suites, &rc);
  const uint32_t ctx = ymra_net_ssl_context_new();
  if (!cfg || !ctx) return failed("ssl objects", rc);
  const int32_t s = ymra_net_socket(YMRA_NET_AF_INET, YMRA_NET_SOCK_STREAM);
  if (s < 0) return failed("ssl socket", s);
  if ((rc = ymra_net_ssl_store(NETAPP_ITEM_PSK, rec, psk_record(rec, "id:00112"))) != NETAPP_BAD_ARG)
    return failed("odd psk stored", rc);
  if ((rc = ymra_net_ssl_store(NETAPP_ITEM_PSK, rec, psk_record(rec, "id:00112233"))) != 0)
    return failed("psk store", rc);
  if ((rc = ymra_net_ssl_load(ctx, NETAPP_ITEM_PSK, "netapp-psk", 10)) != 0) return failed("psk load", rc);
  if (ymra_net_ssl_secure_socket(cfg, ctx, s + 1, &rc) || rc != -1) return failed("foreign socket", rc);
  if (ymra_net_ssl_secure_socket(ctx, cfg, s, &rc) || rc != -1) return failed("swapped handles", rc);
  const uint32_t conn = ymra_net_ssl_secure_socket(cfg, ctx, s, &rc);
  if (!conn) return failed("secure socket", rc);
  note("netapp: secure socket %d pending %d", (int)rc, (int)ymra_net_ssl_pending(conn));
  if ((rc = ymra_net_ssl_close(conn + 1)) != -1) return failed("foreign ssl handle", rc);
  if ((rc = ymra_net_ssl_close(conn)) != 0) return failed("ssl close", rc);
  if ((rc = ymra_net_ssl_delete(NETAPP_ITEM_PSK, "netapp-psk", 10)) != 0) return failed("psk delete", rc);
  if ((rc = ymra_net_ssl_load(ctx, NETAPP_ITEM_PSK, "netapp-psk", 10)) != NETAPP_NO_ITEM)
    return failed("deleted psk loaded", rc);
  ymra_net_ssl_close(ctx);
  ymra_net_ssl_close(cfg);
  ymra_net_close(s);
  note("netapp: secure objects closed");
  return 0;
}

#define NETAPP_CHUNK 4096u
#define NETAPP_CONNECT_TRIES 300u
#define NETAPP_ERR_NOSPACE 24
#define NETAPP_ROOM_WAIT_MS 1000

static uint32_t number(const char **p) {
  uint32_t v = 0;
  while (**p == ' ' || **p == '.') (*p)++;
  while (**p >= '0' && **p <= '9') v = v * 10 + (uint32_t)(*(*p)++ - '0');
  return v;
}

/* A stream socket connected to a, trying every 100 ms for up to 30 s (the
 * peer may come later); -1 (logged) when none. */
static int32_t connect_retrying(YMRA_NET_ADDR *a) {
  int32_t s = -1, r = -1;
  for (uint32_t i = 0; i < NETAPP_CONNECT_TRIES && r != 0; i++) {
    if (s >= 0) ymra_net_close(s);
    s = ymra_net_socket(YMRA_NET_AF_INET, YMRA_NET_SOCK_STREAM);
    if (s < 0) return failed("tcp socket", s), -1;
    r = ymra_net_connect(s, a);
    if (r != 0) zm_sleep_ticks(NETAPP_WAIT_TICKS);
  }
  if (r != 0) {
    failed("tcp connect", ymra_net_errno());
    ymra_net_close(s);
    return -1;
  }
  return s;
}

/* "tcp a.b.c.d port bytes": the bulk send. */
static void tcp_send(const char *p) {
  static uint8_t chunk[NETAPP_CHUNK];
  uint32_t ip = 0;
  for (int i = 0; i < 4; i++) ip = ip << 8 | (number(&p) & 0xFFu);
  const uint32_t port = number(&p), total = number(&p);
  YMRA_NET_ADDR a;
  loopback(&a, (uint16_t)port);
  a.u.v4.addr = be32(ip);
  const int32_t s = connect_retrying(&a);
  if (s < 0) return;
  int32_t r;
  uint32_t sent = 0;
  static YMRA_NET_SELECT room;
  while (sent < total) {
    const uint32_t n = total - sent < NETAPP_CHUNK ? total - sent : NETAPP_CHUNK;
    r = ymra_net_send(s, chunk, n);
    if (r == 0 || (r < 0 && ymra_net_errno() == NETAPP_ERR_NOSPACE)) {
      /* The send buffer is full: the socket turns writable when the cap
       * lets a byte through again. */
      room.read.count = 0;
      room.write.count = 1;
      room.write.fd[0] = s;
      room.timeout_ms = NETAPP_ROOM_WAIT_MS;
      ymra_net_select(&room);
      continue;
    }
    if (r < 0) {
      failed("tcp send", ymra_net_errno());
      return;
    }
    sent += (uint32_t)r;
  }
  ymra_net_close(s);
  zm_logf("netapp: sent %u", (unsigned)sent);
}

#define NETAPP_RESOLVE_TRIES 20
#define NETAPP_ECHO_ID 0x4E41u
#define NETAPP_ECHO_BYTES 48u
#define NETAPP_RAW_TIMEOUT_MS 500u
#define NETAPP_RAW_READS 20

static volatile uint32_t g_raw_events, g_raw_waiting;

static void on_raw(uintptr_t handle, uintptr_t event, uintptr_t waiting, uintptr_t user, uintptr_t w4, uintptr_t w5,
                   uintptr_t w6, uintptr_t w7) {
  (void)handle, (void)event, (void)user, (void)w4, (void)w5, (void)w6, (void)w7;
  g_raw_waiting = (uint32_t)waiting;
  g_raw_events++;
}

/* The ones' complement sum of n bytes, folded and inverted. */
static uint16_t checksum(const uint8_t *p, uint32_t n) {
  uint32_t s = 0;
  for (uint32_t i = 0; i + 1 < n; i += 2) s += (uint32_t)(p[i] << 8 | p[i + 1]);
  if (n & 1u) s += (uint32_t)p[n - 1] << 8;
  while (s >> 16) s = (s & 0xFFFFu) + (s >> 16);
  return (uint16_t)~s;
}

/* A whole ICMP echo request from `own` to `peer` (IPv4 header included)
 * through a raw-IP handle on the context; its reply is read back whole. */
static int raw_echo(const uint8_t own[4], uint32_t peer) {
  static uint8_t pkt[NETAPP_ECHO_BYTES], got[256];
  uint32_t i;
  for (i = 0; i < sizeof pkt; i++) pkt[i] = 0;
  pkt[0] = 0x45;
  pkt[3] = NETAPP_ECHO_BYTES;
  pkt[8] = 64;
  pkt[9] = 1; /* ICMP */
  for (i = 0; i < 4; i++) pkt[12 + i] = own[i], pkt[16 + i] = (uint8_t)(peer >> (24 - 8 * i));
  pkt[20] = 8; /* echo request */
  pkt[24] = NETAPP_ECHO_ID >> 8, pkt[25] = NETAPP_ECHO_ID & 0xFFu, pkt[27] = 1;
  for (i = 28; i < sizeof pkt; i++) pkt[i] = (uint8_t)i;
  const uint16_t c = checksum(pkt + 20, sizeof pkt - 20);
  pkt[22] = (uint8_t)(c >> 8), pkt[23] = (uint8_t)c;
  const uint32_t raw = ymra_net_raw_open(on_raw, 13);
  if (!raw) return failed("raw open", 0);
  int32_t r = ymra_net_raw_connect(raw, 0, NETAPP_RAW_TIMEOUT_MS, NETAPP_CID);
  if (r != 1) return failed("raw connect", r);
  g_raw_events = 0;
  if ((r = ymra_net_raw_send(raw, pkt, sizeof pkt)) != (int32_t)sizeof pkt) return failed("raw send", r);
  if (!wait_for(&g_raw_events)) return failed("raw event", 0);
  zm_logf("netapp: raw waiting %u", (unsigned)g_raw_waiting);
  /* Whole packets: the reply is the one of type 0 with our identifier. */
  for (int n = 0; n < NETAPP_RAW_READS; n++) {
    r = ymra_net_raw_recv(raw, got, sizeof got);
    if (r >= 28 && got[9] == 1 && got[20] == 0 && got[24] == (NETAPP_ECHO_ID >> 8) &&
        got[25] == (NETAPP_ECHO_ID & 0xFFu)) {
      zm_logf("netapp: raw echo %d from %u.%u.%u.%u", (int)r, got[12], got[13], got[14], got[15]);
      ymra_net_raw_close(raw);
      return 0;
    }
  }
  ymra_net_raw_close(raw);
  return failed("raw echo", r);
}

/* "sys a.b.c.d port name": against peers on Linux's side of context 1:
 * the name resolved over the context, a line echoed over TCP, a raw ICMP
 * echo, and the context's totals before and after. */
static void system_run(const char *p) {
  static char name[64], echo[32];
  static char line[] = "netapp echo line";
  uint32_t ip = 0;
  for (int i = 0; i < 4; i++) ip = ip << 8 | (number(&p) & 0xFFu);
  const uint32_t port = number(&p);
  while (*p == ' ') p++;
  uint32_t n = 0;
  while (p[n] && p[n] != ' ' && p[n] != '\n' && p[n] != '\r' && n < sizeof name - 1) name[n] = p[n], n++;
  name[n] = 0;
  const uint32_t h = ymra_net_pdp_open(on_pdp, 7);
  if (!h) {
    failed("pdp open", 0);
    return;
  }
  uint32_t tx = 0, rx = 0;
  int32_t r = ymra_net_pdp_datavol(h, NETAPP_CID, 2, &tx, &rx);
  zm_logf("netapp: totals before %d %u %u", (int)r, (unsigned)tx, (unsigned)rx);
  r = ymra_net_pdp_activate(h, NETAPP_CID, 0, "internet");
  if (r != 1 || !wait_for(&g_up)) {
    failed("activate", r);
    return;
  }
  uint8_t own[4] = {0};
  if ((r = ymra_net_pdp_address(h, NETAPP_CID, 0, own, sizeof own)) != 1) {
    failed("address", r);
    return;
  }
  zm_logf("netapp: address %u.%u.%u.%u", own[0], own[1], own[2], own[3]);
  uint8_t a4[4] = {0};
  /* The name server may come later: a few tries. */
  r = -1;
  for (int i = 0; i < NETAPP_RESOLVE_TRIES && r != 0; i++)
    if ((r = ymra_net_resolve(NETAPP_CID, YMRA_NET_AF_INET, name, a4, sizeof a4)) != 0) zm_sleep_ticks(50);
  if (r != 0) zm_logf("netapp: resolve failed %d errno %d", (int)r, (int)ymra_net_errno());
  else zm_logf("netapp: resolved %s %u.%u.%u.%u", name, a4[0], a4[1], a4[2], a4[3]);
  r = ymra_net_resolve(NETAPP_CID, YMRA_NET_AF_INET, "nothing.invalid", a4, sizeof a4);
  zm_logf("netapp: unknown name %d errno %d", (int)r, (int)ymra_net_errno());

  YMRA_NET_ADDR a;
  loopback(&a, (uint16_t)port);
  a.u.v4.addr = be32(ip);
  const int32_t s = connect_retrying(&a);
  if (s < 0) return;
  if ((r = ymra_net_send(s, line, sizeof line - 1)) != (int32_t)sizeof line - 1) {
    failed("tcp send", r);
    return;
  }
  uint32_t got = 0;
  for (int i = 0; i < 50 && got < sizeof line - 1; i++) {
    r = ymra_net_recv(s, echo + got, sizeof echo - 1 - got);
    if (r <= 0) break;
    got += (uint32_t)r;
  }
  echo[got] = 0;
  zm_logf("netapp: tcp echo %s", echo);
  ymra_net_close(s);
  if (raw_echo(own, ip)) return;
  r = ymra_net_pdp_deactivate(h, NETAPP_CID);
  if (r != 1 || !wait_for(&g_down)) {
    failed("deactivate", r);
    return;
  }
  r = ymra_net_pdp_datavol(h, NETAPP_CID, 2, &tx, &rx);
  zm_logf("netapp: totals after %d %u %u", (int)r, (unsigned)tx, (unsigned)rx);
  ymra_net_pdp_close(h);
  zm_log("netapp: done");
}

/* ---- the step list ------------------------------------------------------ */

static uint32_t g_pdp;
static int32_t g_udp = -1, g_tcp = -1;

static int step_up(void) {
  g_pdp = ymra_net_pdp_open(on_pdp, 7);
  if (!g_pdp) return failed("pdp open", 0);
  int32_t r = ymra_net_pdp_activate(g_pdp, NETAPP_CID, 0, "internet");
  note("netapp: activate %d", (int)r);
  if (r != 1 || !wait_for(&g_up)) return failed("activate", r);
  note("netapp: cid 1 up");
  uint8_t addr[4] = {0};
  if ((r = ymra_net_pdp_address(g_pdp, NETAPP_CID, 0, addr, sizeof addr)) != 1) return failed("address", r);
  note("netapp: address %u.%u.%u.%u", addr[0], addr[1], addr[2], addr[3]);
  return 0;
}

static int step_udp(void) { return udp_echo(&g_udp); }

static int step_refused(void) {
  YMRA_NET_ADDR closed;
  g_tcp = ymra_net_socket(YMRA_NET_AF_INET, YMRA_NET_SOCK_STREAM);
  if (g_tcp < 0) return failed("tcp socket", g_tcp);
  loopback(&closed, NETAPP_CLOSED_PORT);
  const int32_t r = ymra_net_connect(g_tcp, &closed);
  note("netapp: refused %d errno %d", (int)r, (int)ymra_net_errno());
  return 0;
}

/* Every socket number it did not open is refused; then its own close. */
static int step_foreign(void) {
  int32_t r;
  for (int32_t n = 0; n < NETAPP_SOCKETS_TRIED; n++) {
    if (n == g_udp || n == g_tcp) continue;
    if ((r = ymra_net_close(n)) != -1) return failed("foreign close", n);
  }
  note("netapp: foreign sockets refused");
  if (g_udp >= 0) ymra_net_close(g_udp);
  if (g_tcp >= 0) ymra_net_close(g_tcp);
  g_udp = g_tcp = -1;
  return 0;
}

static int step_raw(void) {
  const uint32_t raw = ymra_net_raw_open(on_pdp, 9);
  if (!raw) return failed("raw open", 0);
  int32_t r = ymra_net_raw_connect(raw, 0, 500, NETAPP_CID);
  note("netapp: raw on cid 1 %d", (int)r);
  if ((r = ymra_net_raw_close(raw + 1)) != -1 || (r = ymra_net_pdp_close(raw)) != -1)
    return failed("foreign raw handle", r);
  if ((r = ymra_net_raw_close(raw)) != 1) return failed("raw close", r);
  note("netapp: raw handle closed");
  return 0;
}

static int step_volume(void) {
  uint32_t tx = 0, rx = 0;
  const int32_t r = ymra_net_pdp_datavol(g_pdp, NETAPP_CID, 1, &tx, &rx);
  note("netapp: data volume %d", (int)r);
  return r == 1 ? 0 : failed("data volume", r);
}

static int step_down(void) {
  const int32_t r = ymra_net_pdp_deactivate(g_pdp, NETAPP_CID);
  if (r != 1 || !wait_for(&g_down)) return failed("deactivate", r);
  note("netapp: cid 1 down");
  ymra_net_pdp_close(g_pdp);
  g_pdp = 0;
  return 0;
}

static const struct {
  const char *name;
  int (*run)(void);
} kSteps[] = {
    {"up", step_up},         {"udp", step_udp}, {"refused", step_refused}, {"foreign", step_foreign},
    {"raw", step_raw},       {"nw", registration}, {"ssl", secure},      {"volume", step_volume},
    {"down", step_down},
};

/* Without arguments every step runs in order, each with its detail lines. */
static const char kAllSteps[] = "up udp refused foreign raw nw ssl volume down";

static int same_word(const char *a, uint32_t n, const char *b) {
  uint32_t i = 0;
  while (i < n && b[i] && a[i] == b[i]) i++;
  return i == n && b[i] == 0;
}

/* Runs the space-separated steps of `list` in order; the first that fails
 * or is unknown ends the run. */
static void run_steps(const char *list) {
  const char *p = list;
  for (;;) {
    while (*p == ' ') p++;
    if (!*p) break;
    uint32_t n = 0;
    while (p[n] && p[n] != ' ') n++;
    uint32_t k = 0;
    while (k < sizeof kSteps / sizeof kSteps[0] && !same_word(p, n, kSteps[k].name)) k++;
    if (k == sizeof kSteps / sizeof kSteps[0]) {
      static char word[16];
      uint32_t i = 0;
      for (; i < n && i < sizeof word - 1; i++) word[i] = p[i];
      word[i] = 0;
      failed(word, -1);
      return;
    }
    if (kSteps[k].run()) return;
    if (!g_verbose) zm_logf("netapp: %s ok", kSteps[k].name);
    p += n;
  }
  zm_log("netapp: done");
}

void module_main(void) {
  static char cfg[80];
  static char args[YMRA_OS_API_ARGS_MAX + 1];
  const int32_t fd = ymra_fs_api_open("/mod/netapp.cfg", 0, 0);
  if (fd >= 0) {
    const int32_t n = ymra_fs_api_read(fd, cfg, sizeof cfg - 1);
    ymra_fs_api_close(fd);
    if (n > 4 && cfg[0] == 't' && cfg[1] == 'c' && cfg[2] == 'p') {
      cfg[n] = 0;
      tcp_send(cfg + 3);
      return;
    }
    if (n > 4 && cfg[0] == 's' && cfg[1] == 'y' && cfg[2] == 's') {
      cfg[n] = 0;
      system_run(cfg + 3);
      return;
    }
  }
  uint32_t len = 0;
  const uint32_t r = ymra_os_api_args(args, sizeof args, &len);
  zm_log("netapp: started");
  if (r == 0 && len > 0) {
    zm_logf("netapp: steps %s", args);
    run_steps(args);
    return;
  }
  g_verbose = 1;
  run_steps(kAllSteps);
}
