/* Sample application of the MQTT client through the request router
 * (ymra_mqtt_api.h).
 *
 * It brings PDP context 1 up, makes an MQTT instance, connects to the
 * broker at 10.64.0.1:1883 as "mqttapp" (user "tester"), subscribes to
 * "app/echo", publishes a 3,000-byte message there at QoS 0, 1 and 2 and
 * reads each one back in pieces through its receive area, then
 * disconnects. It keeps a second instance open, which the firmware
 * releases when the application stops.
 *
 * Each step logs one line "mqttapp: ..." on the console; a failed step
 * logs "mqttapp: FAILED <step> <code>" and the application ends there.
 */
#include "ymra_mqtt_api.h"
#include "ymra_net_api.h"
#include "zelt_module.h"

#define MQTTAPP_CID 1u
#define MQTTAPP_MSG 3000u
#define MQTTAPP_AREA 512u

static volatile uint32_t g_up;
static volatile uint32_t g_got, g_messages, g_bad;
static uint8_t g_area[MQTTAPP_AREA];
static uint8_t g_msg[MQTTAPP_MSG + 16];
static uint8_t g_out[16 + MQTTAPP_MSG];
static uint32_t g_h;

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
  if (a + 1 + n > MQTTAPP_AREA || g_got + n > sizeof g_msg) g_bad++;
  else
    for (uint32_t i = 0; i < n; i++) g_msg[g_got++] = g_area[a + 1 + i];
  if (!((uint32_t)b & YMRA_MQTT_API_MORE)) g_messages++;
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

static int run(void) {
  const uint32_t pdp = ymra_net_pdp_open(on_pdp, 1);
  if (!pdp) return failed("pdp", 0);
  int32_t r = ymra_net_pdp_activate(pdp, MQTTAPP_CID, 0, "internet");
  for (uint32_t i = 0; i < 1500 && !g_up; i++) zm_sleep_ticks(10);
  if (!g_up) return failed("cid up", r);
  zm_logf("mqttapp: cid 1 up");

  if ((r = call(YMRA_MQTT_REQ_INIT, 0, 0, 0, (const void *)on_mqtt, 0, &g_h)) != 0 || !g_h) return failed("init", r);
  if ((r = conf_text(0, "mqttapp")) != 0 || (r = conf_text(7, "tester")) != 0 || (r = conf_text(8, "secret")) != 0)
    return failed("conf", r);
  zm_logf("mqttapp: refused option %d", (int)call(YMRA_MQTT_REQ_CONF, g_h, 17, 0, 0, 0, 0));
  if ((r = call(YMRA_MQTT_REQ_RECEIVE, g_h, 0, 0, g_area, sizeof g_area, 0)) != 0) return failed("area", r);
  static const char host[] = "10.64.0.1";
  for (uint32_t i = 0; i < 50; i++) {
    if ((r = call(YMRA_MQTT_REQ_CONNECT, g_h, 1883, 0, host, sizeof host - 1, 0)) == 0) break;
    zm_sleep_ticks(20);
  }
  if (r != 0) return failed("connect", r);
  uint32_t st = 0;
  call(YMRA_MQTT_REQ_GET_STATUS, g_h, 0, 0, 0, 0, &st);
  zm_logf("mqttapp: connected %u", (unsigned)st);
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
  zm_logf("mqttapp: done");
  return 0;
}

void module_main(void) { run(); }
