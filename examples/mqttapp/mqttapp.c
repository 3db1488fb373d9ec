/* Sample application of the MQTT client through the request router
 * (ymra_mqtt_api.h).
 *
 * The MQTT demo: it brings PDP context 1 up, makes an MQTT instance,
 * connects to the broker (10.64.0.1:1883 unless told otherwise) as
 * "mqttapp" (user "tester"), subscribes to "app/echo", publishes a
 * 3,000-byte message there at QoS 0, 1 and 2 and reads each one back in
 * pieces through its receive area, then disconnects. It keeps a second
 * instance open, which the firmware releases when the application stops.
 *
 * The MQTT-SN demo: the same through the MQTT-SN client
 * (ymra_mqttsn_api.h) with the gateway (10.64.0.1:1885 unless told
 * otherwise) as "mqttapp-sn": it registers "app/sn", subscribes to it,
 * publishes a message at QoS 1 and reads it back, is refused QoS -1 on a
 * normal topic id, disconnects and deinits, and keeps a second instance
 * with its socket open for the firmware to release.
 *
 * Without arguments it runs both demos, MQTT first. Its arguments
 * (AT#M2MARG: space-separated words) choose what runs:
 *   args  := steps | bench
 *   steps := step [step]          each demo at most once, in the order given
 *   step  := "mqtt" [host [port]] the MQTT demo against that broker
 *          | "sn" [host [port]]   the MQTT-SN demo against that gateway
 *   host  := an IPv4 address or a name (any word but "mqtt" and "sn" that
 *            is not all digits); default 10.64.0.1
 *   port  := 1 to 65535 in decimal; default 1883 for "mqtt", 1885 for "sn"
 *   bench := "pub <n> <qos> <bytes> <run> [<window>]" | "recv <n> <qos> <run>"
 * e.g. "sn 10.64.0.1 1886 mqtt". Arguments that do not fit log "mqttapp:
 * FAILED args <k>", k the first word not understood (counted from 1), and
 * nothing runs.
 *
 * The benchmark's loops run against the default broker after the same
 * connect:
 *   "pub <n> <qos> <bytes> <run> [<window>]"  publishes n messages of
 *                             <bytes> (0: 16) to "app/bench" at the QoS
 *                             from <window> threads (1 to 8, default 1:
 *                             one message on its way at a time), then logs
 *                             "mqttapp: published <n> ticks <t> run <run>";
 *   "recv <n> <qos> <run>"    subscribes to "app/bench" at the QoS, logs
 *                             "mqttapp: waiting run <run>", and once n
 *                             messages came logs "mqttapp: received <n>
 *                             ticks <t> run <run>" (first to last message);
 * and ends with "mqttapp: done run <run>". <t> counts the module's time
 * ticks; <run> tells one run's lines from another's.
 *
 * Each step logs one line "mqttapp: ..." on the console (a demo starts
 * with "mqttapp: mqtt broker <host> <port>" or "mqttapp: sn gateway <host>
 * <port>", and a run of demos ends with "mqttapp: done"); a failed step
 * logs "mqttapp: FAILED <step> <code>" and the application ends there.
 */
#include "ymra_mqtt_api.h"
#include "ymra_mqttsn_api.h"
#include "ymra_net_api.h"
#include "ymra_os_api.h"
#include "zelt_module.h"

#define MQTTAPP_CID 1u
#define MQTTAPP_MSG 3000u
#define MQTTAPP_AREA 512u
#define MQTTAPP_BENCH_MAX 1024u
#define MQTTAPP_BROKER_PORT 1883u
#define MQTTAPP_GATEWAY_PORT 1885u

/* Where a demo connects: an address or a name, and a port. */
struct mqttapp_peer {
  const char *host;
  uint32_t port;
};
static const char kDefaultHost[] = "10.64.0.1";
static struct mqttapp_peer g_broker = {kDefaultHost, MQTTAPP_BROKER_PORT};
static struct mqttapp_peer g_gateway = {kDefaultHost, MQTTAPP_GATEWAY_PORT};

static volatile uint32_t g_up;
static volatile uint32_t g_got, g_messages, g_bad;
static uint8_t g_area[MQTTAPP_AREA];
static uint8_t g_msg[MQTTAPP_MSG + 16];
static uint8_t g_out[16 + MQTTAPP_MSG];
static uint32_t g_h;
/* The benchmark's receive loop: messages are only counted and timed. */
static volatile uint32_t g_counting;
static volatile uint64_t g_first_tick, g_last_tick;

static int failed(const char *step, int32_t code) {
  zm_logf("mqttapp: FAILED %s %d", step, (int)code);
  return 1;
}

static int32_t call(uint32_t sub, uint32_t h, uint32_t value, uint32_t value2, const void *buf, uint32_t len,
                    uint32_t *out) {
  return ymra_svc_call(YMRA_MQTT_MODULE_ID, sub, h, value, value2, (void *)buf, len, out, 0);
}

static void on_pdp(uintptr_t handle, uintptr_t event, uintptr_t cid, uintptr_t user, uintptr_t w4, uintptr_t w5,
                   uintptr_t w6, uintptr_t w7) {
  (void)handle, (void)user, (void)w4, (void)w5, (void)w6, (void)w7;
  if (cid == MQTTAPP_CID && event == YMRA_NET_PDP_EVENT_UP) g_up++;
}

/* A piece in the receive area: the topic, a NUL, the payload's bytes. */
static void on_mqtt(uintptr_t handle, uintptr_t event, uintptr_t a, uintptr_t user, uintptr_t b, uintptr_t w5,
                    uintptr_t w6, uintptr_t w7) {
  (void)user, (void)w5, (void)w6, (void)w7;
  if (event != YMRA_MQTT_API_EV_MESSAGE) return;
  const uint32_t n = (uint32_t)b & ~YMRA_MQTT_API_MORE;
  const int last = !((uint32_t)b & YMRA_MQTT_API_MORE);
  if (g_counting) {
    if (last) g_last_tick = zm_timetick();
    if (last && g_messages == 0) g_first_tick = g_last_tick;
  } else if (a + 1 + n > MQTTAPP_AREA || g_got + n > sizeof g_msg) {
    g_bad++;
  } else {
    for (uint32_t i = 0; i < n; i++) g_msg[g_got++] = g_area[a + 1 + i];
  }
  if (last) g_messages++;
  ymra_mqtt_receive_area((uint32_t)handle, g_area, sizeof g_area);
}

static uint32_t text_len(const char *t) {
  uint32_t n = 0;
  while (t[n]) n++;
  return n;
}

static int32_t conf_text(uint32_t option, const char *text) {
  return call(YMRA_MQTT_REQ_CONF, g_h, option, 0, text, text_len(text), 0);
}

/* ---- MQTT-SN ---- */
static uint32_t g_sn;
static volatile uint32_t g_sn_got, g_sn_type;
static uint8_t g_sn_area[64];
static char g_sn_msg[32];

static int32_t sn(uint32_t sub, uint32_t value, uint32_t value2, const void *buf, uint32_t len, uint32_t *out) {
  return ymra_svc_call(YMRA_MQTTSN_MODULE_ID, sub, g_sn, value, value2, (void *)buf, len, out, 0);
}

/* A message in the receive area: the topic text, a NUL, the payload. */
static void on_sn(uintptr_t handle, uintptr_t event, uintptr_t a, uintptr_t user, uintptr_t b, uintptr_t w5,
                  uintptr_t w6, uintptr_t w7) {
  (void)user, (void)w5, (void)w6, (void)w7;
  if (event != YMRA_MQTTSN_API_EV_MESSAGE) return;
  const uint32_t topic = (uint32_t)a & 0xFFFFu, n = (uint32_t)b & ~YMRA_MQTTSN_API_MORE;
  uint32_t i = 0;
  for (; i < n && i + 1 < sizeof g_sn_msg && topic + 1 + i < sizeof g_sn_area; i++)
    g_sn_msg[i] = (char)g_sn_area[topic + 1 + i];
  g_sn_msg[i] = 0;
  g_sn_type = (uint32_t)a >> 16;
  g_sn_got++;
  ymra_mqttsn_receive_area((uint32_t)handle, g_sn_area, sizeof g_sn_area);
}

static int run_sn(void) {
  static const char id[] = "mqttapp-sn", topic[] = "app/sn";
  const char *host = g_gateway.host;
  const uint32_t host_len = text_len(host);
  zm_logf("mqttapp: sn gateway %s %u", host, (unsigned)g_gateway.port);
  static const char message[] = "\0snhello"; /* no short name, NUL, payload */
  int32_t r = ymra_svc_call(YMRA_MQTTSN_MODULE_ID, YMRA_MQTTSN_REQ_INIT, 0, 0, 0, (void *)on_sn, 0, &g_sn, 0);
  if (r != 0 || !g_sn) return failed("sn init", r);
  if ((r = sn(YMRA_MQTTSN_REQ_CONF, 0, 0, id, sizeof id - 1, 0)) != 0 ||
      (r = sn(YMRA_MQTTSN_REQ_CONF, 6, MQTTAPP_CID, 0, 0, 0)) != 0)
    return failed("sn conf", r);
  if ((r = sn(YMRA_MQTTSN_REQ_RECEIVE, 0, 0, g_sn_area, sizeof g_sn_area, 0)) != 0) return failed("sn area", r);
  if ((r = sn(YMRA_MQTTSN_REQ_SOCKET, g_gateway.port, 0, host, host_len, 0)) != 0) return failed("sn socket", r);
  uint32_t code = 9, st = 0, v = 0;
  if ((r = sn(YMRA_MQTTSN_REQ_CONNECT, 0, 0, 0, 0, &code)) != 0 || code != 0) return failed("sn connect", r);
  sn(YMRA_MQTTSN_REQ_GET_STATUS, 0, 0, 0, 0, &st);
  zm_logf("mqttapp: sn connected %u", (unsigned)st);
  if ((r = sn(YMRA_MQTTSN_REQ_REGISTER, 0, 0, topic, sizeof topic - 1, &v)) != 0 || (v >> 16) != 0)
    return failed("sn register", r);
  const uint32_t tid = v & 0xFFFFu;
  zm_logf("mqttapp: sn registered %u", (unsigned)tid);
  if ((r = sn(YMRA_MQTTSN_REQ_SUBSCRIBE, 1, 0, topic, sizeof topic - 1, &v)) != 0) return failed("sn subscribe", r);
  zm_logf("mqttapp: sn subscribed %u", (unsigned)(v & 0xFFFFu));
  if ((r = sn(YMRA_MQTTSN_REQ_PUBLISH, 1, tid, message, sizeof message - 1, &code)) != 0) return failed("sn publish", r);
  for (uint32_t i = 0; i < 1000 && !g_sn_got; i++) zm_sleep_ticks(10);
  zm_logf("mqttapp: sn echo %s type %u", g_sn_msg, (unsigned)g_sn_type);
  zm_logf("mqttapp: sn qos -1 normal %d", (int)sn(YMRA_MQTTSN_REQ_PUBLISH, 3, tid, message, sizeof message - 1, 0));
  if ((r = sn(YMRA_MQTTSN_REQ_DISCONNECT, 0, 0, 0, 0, 0)) != 0) return failed("sn disconnect", r);
  sn(YMRA_MQTTSN_REQ_GET_STATUS, 0, 0, 0, 0, &st);
  zm_logf("mqttapp: sn disconnected %u", (unsigned)st);
  if ((r = sn(YMRA_MQTTSN_REQ_DEINIT, 0, 0, 0, 0, 0)) != 0) return failed("sn deinit", r);
  g_sn = 0;
  r = ymra_svc_call(YMRA_MQTTSN_MODULE_ID, YMRA_MQTTSN_REQ_INIT, 0, 0, 0, (void *)on_sn, 0, &g_sn, 0);
  if (r == 0) r = sn(YMRA_MQTTSN_REQ_CONF, 6, MQTTAPP_CID, 0, 0, 0);
  if (r == 0) r = sn(YMRA_MQTTSN_REQ_SOCKET, g_gateway.port, 0, host, host_len, 0);
  zm_logf("mqttapp: sn kept %d", r == 0 && g_sn);
  return 0;
}

/* Context 1 up, for every demo. */
static int pdp_up(void) {
  const uint32_t pdp = ymra_net_pdp_open(on_pdp, 1);
  if (!pdp) return failed("pdp", 0);
  const int32_t r = ymra_net_pdp_activate(pdp, MQTTAPP_CID, 0, "internet");
  for (uint32_t i = 0; i < 1500 && !g_up; i++) zm_sleep_ticks(10);
  if (!g_up) return failed("cid up", r);
  zm_logf("mqttapp: cid 1 up");
  return 0;
}

/* An instance made, configured and connected to the broker. */
static int connect_broker(void) {
  int32_t r;
  if ((r = call(YMRA_MQTT_REQ_INIT, 0, 0, 0, (const void *)on_mqtt, 0, &g_h)) != 0 || !g_h) return failed("init", r);
  if ((r = conf_text(0, "mqttapp")) != 0 || (r = conf_text(7, "tester")) != 0 || (r = conf_text(8, "secret")) != 0)
    return failed("conf", r);
  zm_logf("mqttapp: refused option %d", (int)call(YMRA_MQTT_REQ_CONF, g_h, 17, 0, 0, 0, 0));
  if ((r = call(YMRA_MQTT_REQ_RECEIVE, g_h, 0, 0, g_area, sizeof g_area, 0)) != 0) return failed("area", r);
  for (uint32_t i = 0; i < 50; i++) {
    r = call(YMRA_MQTT_REQ_CONNECT, g_h, g_broker.port, 0, g_broker.host, text_len(g_broker.host), 0);
    if (r == 0) break;
    zm_sleep_ticks(20);
  }
  if (r != 0) return failed("connect", r);
  uint32_t st = 0;
  call(YMRA_MQTT_REQ_GET_STATUS, g_h, 0, 0, 0, 0, &st);
  zm_logf("mqttapp: connected %u", (unsigned)st);
  return 0;
}

static int run_mqtt(void) {
  zm_logf("mqttapp: mqtt broker %s %u", g_broker.host, (unsigned)g_broker.port);
  if (connect_broker()) return 1;
  int32_t r;
  uint32_t st = 0;
  static const char topic[] = "app/echo";
  if ((r = call(YMRA_MQTT_REQ_SUBSCRIBE, g_h, 1, 2, topic, sizeof topic - 1, 0)) != 0) return failed("subscribe", r);
  zm_logf("mqttapp: subscribed");

  /* topic NUL payload */
  for (uint32_t i = 0; i < sizeof topic; i++) g_out[i] = (uint8_t)topic[i];
  for (uint32_t i = 0; i < MQTTAPP_MSG; i++) g_out[sizeof topic + i] = (uint8_t)('a' + (i * 7u) % 26u);
  for (uint32_t qos = 0; qos <= 2; qos++) {
    g_got = 0;
    const uint32_t before = g_messages;
    if ((r = call(YMRA_MQTT_REQ_PUBLISH, g_h, (10u + qos) << 16 | qos, 0, g_out, sizeof topic + MQTTAPP_MSG, 0)) != 0)
      return failed("publish", r);
    for (uint32_t i = 0; i < 1000 && g_messages == before; i++) zm_sleep_ticks(10);
    uint32_t same = g_got == MQTTAPP_MSG && !g_bad;
    for (uint32_t i = 0; same && i < MQTTAPP_MSG; i++) same = g_msg[i] == g_out[sizeof topic + i];
    zm_logf("mqttapp: qos %u echo %u same %u", (unsigned)qos, (unsigned)g_got, (unsigned)same);
  }
  zm_logf("mqttapp: publish qos 3 %d", (int)call(YMRA_MQTT_REQ_PUBLISH, g_h, 3, 0, g_out, sizeof topic + 4, 0));
  if ((r = call(YMRA_MQTT_REQ_DISCONNECT, g_h, 0, 0, 0, 0, 0)) != 0) return failed("disconnect", r);
  call(YMRA_MQTT_REQ_GET_STATUS, g_h, 0, 0, 0, 0, &st);
  zm_logf("mqttapp: disconnected %u", (unsigned)st);
  if ((r = call(YMRA_MQTT_REQ_DEINIT, g_h, 0, 0, 0, 0, 0)) != 0) return failed("deinit", r);
  zm_logf("mqttapp: stale handle %d", (int)call(YMRA_MQTT_REQ_PING, g_h, 0, 0, 0, 0, 0));

  uint32_t kept = 0;
  zm_logf("mqttapp: kept %d", call(YMRA_MQTT_REQ_INIT, 0, 0, 0, (const void *)on_mqtt, 0, &kept) == 0 && kept);
  return 0;
}

/* The next decimal number of *p (0 when none), skipping spaces. */
static uint32_t number(const char **p) {
  uint32_t v = 0;
  while (**p == ' ') (*p)++;
  while (**p >= '0' && **p <= '9') v = v * 10u + (uint32_t)(*(*p)++ - '0');
  return v;
}

static const char kBenchTopic[] = "app/bench";

/* The publish loop's threads: thread k of w sends messages k, k + w, ...,
 * so at most w messages are on their way at a time (at QoS 1 and 2 each
 * waits for its acknowledgement, with its own packet identifier: the
 * message's number from 1). Each thread calls on its own request records,
 * so no thread waits for a free set. Thread 0 is the caller itself. */
#define MQTTAPP_WINDOW_MAX 8u
#define MQTTAPP_PUB_STACK 4096u
static uint8_t g_pub_stacks[MQTTAPP_WINDOW_MAX - 1][MQTTAPP_PUB_STACK] __attribute__((aligned(16)));
static uint32_t g_pub_n, g_pub_qos, g_pub_len, g_pub_window;
static volatile uint32_t g_pub_done;
static volatile int32_t g_pub_error;

static YMRA_SVC_RECORDS g_pub_records[MQTTAPP_WINDOW_MAX];

static void publisher(uintptr_t k) {
  YMRA_SVC_RECORDS *rs = &g_pub_records[k];
  for (uint32_t i = (uint32_t)k; i < g_pub_n && !g_pub_error; i += g_pub_window) {
    const uint32_t id_qos = (i % 65535u + 1u) << 16 | g_pub_qos;
    const int32_t r = ymra_svc_call_on(&rs->rec, &rs->req, &rs->rsp, YMRA_MQTT_MODULE_ID, YMRA_MQTT_REQ_PUBLISH, g_h,
                                       id_qos, 0, g_out, g_pub_len, 0, 0);
    if (r != 0) g_pub_error = r;
  }
  __atomic_add_fetch(&g_pub_done, 1u, __ATOMIC_SEQ_CST);
}

static int bench_publish(uint32_t n, uint32_t qos, uint32_t bytes, uint32_t window, uint32_t run) {
  if (bytes == 0) bytes = 16;
  if (bytes > MQTTAPP_BENCH_MAX) return failed("size", (int32_t)bytes);
  if (window == 0) window = 1;
  if (window > MQTTAPP_WINDOW_MAX) return failed("window", (int32_t)window);
  for (uint32_t i = 0; i < sizeof kBenchTopic; i++) g_out[i] = (uint8_t)kBenchTopic[i];
  for (uint32_t i = 0; i < bytes; i++) g_out[sizeof kBenchTopic + i] = (uint8_t)('0' + i % 10u);
  g_pub_n = n, g_pub_qos = qos, g_pub_len = sizeof kBenchTopic + bytes, g_pub_window = window;
  g_pub_done = 0, g_pub_error = 0;
  const uint64_t t0 = zm_timetick();
  uint32_t handles[MQTTAPP_WINDOW_MAX];
  for (uint32_t k = 1; k < window; k++) {
    const int32_t r =
        zm_thread_create(&handles[k], publisher, k, g_pub_stacks[k - 1], MQTTAPP_PUB_STACK, 240, "mqttapp_pub");
    if (r != 0) {
      g_pub_error = r;
      window = k;
      break;
    }
  }
  publisher(0);
  while (g_pub_done < window) zm_sleep_ticks(1);
  if (g_pub_error != 0) return failed("publish", g_pub_error);
  zm_logf("mqttapp: published %u ticks %lu run %u", (unsigned)n, (unsigned long)(zm_timetick() - t0), (unsigned)run);
  return 0;
}

static int bench_receive(uint32_t n, uint32_t qos, uint32_t run) {
  g_counting = 1;
  const int32_t r = call(YMRA_MQTT_REQ_SUBSCRIBE, g_h, 1, qos, kBenchTopic, sizeof kBenchTopic - 1, 0);
  if (r != 0) return failed("subscribe", r);
  zm_logf("mqttapp: waiting run %u", (unsigned)run);
  /* At most a minute without a message. */
  for (uint32_t idle = 0, seen = 0; g_messages < n && idle < 6000; idle++) {
    if (g_messages != seen) seen = g_messages, idle = 0;
    zm_sleep_ticks(1);
  }
  if (g_messages < n) return failed("received", (int32_t)g_messages);
  zm_logf("mqttapp: received %u ticks %lu run %u", (unsigned)n, (unsigned long)(g_last_tick - g_first_tick),
          (unsigned)run);
  return 0;
}

static int bench(const char *args) {
  const int publish = args[0] == 'p';
  const char *p = args + (publish ? 3 : 4);
  const uint32_t n = number(&p), qos = number(&p), bytes = publish ? number(&p) : 0, run = number(&p);
  const uint32_t window = publish ? number(&p) : 0;
  if (pdp_up() || connect_broker()) return 1;
  if (publish ? bench_publish(n, qos, bytes, window, run) : bench_receive(n, qos, run)) return 1;
  const int32_t r = call(YMRA_MQTT_REQ_DISCONNECT, g_h, 0, 0, 0, 0, 0);
  if (r != 0) return failed("disconnect", r);
  call(YMRA_MQTT_REQ_DEINIT, g_h, 0, 0, 0, 0, 0);
  zm_logf("mqttapp: done run %u", (unsigned)run);
  return 0;
}

/* ---- The arguments ---- */

static int same_text(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

static int all_digits(const char *w) {
  for (; *w; w++)
    if (*w < '0' || *w > '9') return 0;
  return 1;
}

/* A port word: 1 to 65535, at most five digits (no wrap). */
static int port_of(const char *w, uint32_t *port) {
  uint32_t v = 0, n = 0;
  for (; *w && n < 6; w++, n++) v = v * 10u + (uint32_t)(*w - '0');
  if (*w || n > 5 || v == 0 || v > 0xFFFFu) return 0;
  *port = v;
  return 1;
}

/* The demos to run, in order: 'm' MQTT, 's' MQTT-SN. */
static char g_steps[3] = "ms";

/* Splits args into words in place and reads the step list into g_steps,
 * g_broker and g_gateway; 0, or the first word not understood (from 1). */
static uint32_t read_steps(char *args) {
  char *words[8];
  uint32_t count = 0, steps = 0;
  for (char *p = args; *p;) {
    while (*p == ' ') *p++ = 0;
    if (!*p) break;
    if (count == sizeof words / sizeof words[0]) return count + 1;
    words[count++] = p;
    while (*p && *p != ' ') p++;
  }
  if (count == 0) return 0; /* only spaces: as no arguments */
  for (uint32_t i = 0; i < count;) {
    const char step = same_text(words[i], "mqtt") ? 'm' : same_text(words[i], "sn") ? 's' : 0;
    if (!step || steps == 2 || (steps == 1 && g_steps[0] == step)) return i + 1;
    g_steps[steps++] = step;
    struct mqttapp_peer *peer = step == 'm' ? &g_broker : &g_gateway;
    i++;
    if (i == count || same_text(words[i], "mqtt") || same_text(words[i], "sn")) continue;
    if (all_digits(words[i])) return i + 1;
    peer->host = words[i++];
    if (i == count || same_text(words[i], "mqtt") || same_text(words[i], "sn")) continue;
    if (!port_of(words[i], &peer->port)) return i + 1;
    i++;
  }
  g_steps[steps] = 0;
  return 0;
}

static int is_bench(const char *a) {
  return (a[0] == 'p' && a[1] == 'u' && a[2] == 'b' && (a[3] == ' ' || !a[3])) ||
         (a[0] == 'r' && a[1] == 'e' && a[2] == 'c' && a[3] == 'v' && (a[4] == ' ' || !a[4]));
}

void module_main(void) {
  static char args[YMRA_OS_API_ARGS_MAX + 1];
  uint32_t len = 0;
  if (ymra_os_api_args(args, sizeof args, &len) == 0 && len > 0) {
    if (is_bench(args)) {
      bench(args);
      return;
    }
    const uint32_t bad = read_steps(args);
    if (bad) {
      failed("args", (int32_t)bad);
      return;
    }
  }
  if (pdp_up()) return;
  for (const char *step = g_steps; *step; step++)
    if ((*step == 'm' ? run_mqtt() : run_sn()) != 0) return;
  zm_logf("mqttapp: done");
}
