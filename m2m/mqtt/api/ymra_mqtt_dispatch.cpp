// Router module 30: the MQTT client for application modules
// (sdk/include/ymra_mqtt_api.h), one table on the shape it shares with
// MQTT-SN (mqtt_module_dispatch.h). Texts are copied in with the router's
// checked copies; a received piece is copied into the receive area the
// module named, and the module is told through its handler on its
// callback thread.
//
// Ownership: a binding is allocated by init and freed with its instance at
// deinit or at the module's stop. A late event of a dead binding is dropped.
#include <cstring>

#include "memheap.h"
#include "mqtt_module_dispatch.h"
#include "ymra_mqtt.h"
#include "ymra_mqtt_api.h"
#include "ymra_rm.h"
#include "ymra_rm_svc.h"
#include "zelt.h"

namespace {

using mqttapi::Binding;
using mqttapi::Copy;

ymra_rm_svc::Handles g_handles{0x4d510001};  // "MQ" and a count

void on_event(ymra_mqtt_handle, uint32_t event, uint32_t, void *data, void *user) {
  if (event == YMRA_MQTT_EVENT_DISCONNECT && data)
    mqttapi::binding_event(static_cast<Binding *>(user), YMRA_MQTT_API_EV_DISCONNECT,
                           static_cast<uintptr_t>(static_cast<uint32_t>(*static_cast<int32_t *>(data))), 0);
}

// One piece into the module's area; the piece is valid only during this call.
void on_message(ymra_mqtt_handle, void *ctx, const char *topic, uint16_t topic_len, const uint8_t *payload,
                uint32_t payload_len, uint8_t more) {
  mqttapi::binding_piece(static_cast<Binding *>(ctx), YMRA_MQTT_API_EV_MESSAGE, 0, topic, topic_len, payload,
                         payload_len, more != 0, YMRA_MQTT_API_MORE);
}

void opened(ymra_mqtt_handle h, Binding *b) { ymra_mqtt_setGenericMsgCb(h, nullptr, nullptr, on_message, b); }

constexpr mqttapi::Client<ymra_mqtt_handle, ymra_mqtt_event_cb, decltype(&ymra_mqtt_conf)> kClient{
    .module = YMRA_MQTT_MODULE_ID, .handles = g_handles, .init = ymra_mqtt_init, .on_event = on_event,
    .opened = opened, .deinit = ymra_mqtt_deinit, .status = ymra_mqtt_getClientStatus,
    .disconnect = ymra_mqtt_disconnect, .ping = ymra_mqtt_ping, .conf = ymra_mqtt_conf,
    .disconnected = YMRA_MQTT_STATUS_DISCONNECTED, .close_needs_disconnected = false,
    .disconnect_at_stop = false, .release_failed = YMRA_RM_FAILURE, .text_max = YMRA_MQTT_API_TEXT_MAX,
    .set_cid = YMRA_MQTT_OPT_PDP_CID, .get_timeout = YMRA_MQTT_OPT_GET_CMD_TIMEOUT,
    .get_keepalive = YMRA_MQTT_OPT_GET_KEEPALIVE, .get_clean = YMRA_MQTT_OPT_GET_CLEAN_SESSION,
    .get_cid = YMRA_MQTT_OPT_GET_PDP_CID};

ymra_mqtt_handle client(const Binding &b) { return mqttapi::client<kClient>(b); }

int32_t conf_of(Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  const uint32_t v = q.value2;
  Copy c;
  switch (q.value) {
    case YMRA_MQTT_OPT_CLIENT_ID:
    case YMRA_MQTT_OPT_USERNAME:
    case YMRA_MQTT_OPT_PASSWORD:
      return c.take(caller, q, YMRA_MQTT_API_TEXT_MAX) ? ymra_mqtt_conf(client(b), 1, q.value, c.text) : -1;
    case YMRA_MQTT_OPT_CMD_TIMEOUT:
    case YMRA_MQTT_OPT_CLEAN_SESSION:
    case YMRA_MQTT_OPT_PROTOCOL: return ymra_mqtt_conf(client(b), 1, q.value, &v);
    case YMRA_MQTT_OPT_KEEPALIVE: {
      if (v > 0xFFFF) return -1;
      const uint16_t ka = (uint16_t)v;
      return ymra_mqtt_conf(client(b), 1, q.value, &ka);
    }
    case YMRA_MQTT_OPT_WILL: {
      const int32_t flag = (int32_t)(v >> 16), qos = (int32_t)(v & 0xFF), retain = (int32_t)((v >> 8) & 0xFF);
      if (!flag) return ymra_mqtt_conf(client(b), 1, q.value, &flag);
      if (!c.take(caller, q, 2 * YMRA_MQTT_API_TEXT_MAX) || !c.second(true)) return -1;
      return ymra_mqtt_conf(client(b), 5, q.value, &flag, &qos, &retain, c.text, c.second(true));
    }
    case YMRA_MQTT_OPT_NONE: return 0;
    default: {
      int32_t rc = -1;  // firmware references (TLS, PDP handle, pointers out) and unknown options
      mqttapi::shared_option<kClient>(b, q, r, &rc);
      return rc;
    }
  }
}

void conf(Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) { r.result = conf_of(b, q, r, caller); }

void publish(Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  Copy c;
  if (!c.take(caller, q, YMRA_MQTT_API_PUBLISH_MAX)) return;
  const char *payload = c.second(true);
  if (!payload || !*c.text) return;
  const uint32_t n = c.len - (uint32_t)(payload - c.text);
  r.result = ymra_mqtt_publish(client(b), (uint8_t)(q.value & 0xFF), (uint8_t)((q.value >> 8) & 0xFF),
                               (uint16_t)(q.value >> 16), c.text, reinterpret_cast<const uint8_t *>(payload), n);
}

template <bool Subscribe>
void topic_op(Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  Copy c;
  if (!c.take(caller, q, YMRA_MQTT_API_TEXT_MAX) || !*c.text || q.value > 0xFFFF) return;
  const ymra_mqtt_topic t{c.text, q.value2, 0, 0};
  r.result = Subscribe ? ymra_mqtt_subscribe(client(b), (uint16_t)q.value, 1, &t)
                       : ymra_mqtt_unsubscribe(client(b), (uint16_t)q.value, 1, &t);
}

void set_status(Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t) {
  r.result = q.value > 0xFF ? -1 : ymra_mqtt_setClientStatus(client(b), (uint8_t)q.value);
}

constexpr mqttapi::Row kRows[] = {
    {YMRA_MQTT_REQ_DEINIT, mqttapi::close<kClient>},
    {YMRA_MQTT_REQ_CONF, conf},
    {YMRA_MQTT_REQ_CONNECT, mqttapi::to_host<kClient, ymra_mqtt_connect>},
    {YMRA_MQTT_REQ_DISCONNECT, mqttapi::disconnect<kClient>},
    {YMRA_MQTT_REQ_PUBLISH, publish},
    {YMRA_MQTT_REQ_SUBSCRIBE, topic_op<true>},
    {YMRA_MQTT_REQ_UNSUBSCRIBE, topic_op<false>},
    {YMRA_MQTT_REQ_PING, mqttapi::ping<kClient>},
    {YMRA_MQTT_REQ_GET_STATUS, mqttapi::status<kClient>},
    {YMRA_MQTT_REQ_SET_STATUS, set_status},
    {YMRA_MQTT_REQ_RELEASE, mqttapi::close<kClient>},
    {YMRA_MQTT_REQ_RECEIVE, mqttapi::receive},
};
constexpr ymra_rm_svc::Table<Binding> kTable = mqttapi::table<kClient, kRows>(YMRA_MQTT_REQ_INIT);

}  // namespace

extern "C" int32_t ymra_mqtt_api_register(void) { return ymra_rm_svc::register_table<kTable>(); }
