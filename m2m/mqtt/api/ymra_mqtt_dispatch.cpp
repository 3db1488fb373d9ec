// Router module 30: the MQTT client for application modules
// (sdk/include/ymra_mqtt_api.h). Each handle is a binding in the router's
// registry owned by the calling module, so another module's handle finds
// nothing, and a stopping module's instances are deinitialised. Texts are
// copied in with the router's checked copies; a received piece is copied
// into the receive area the module named, and the module is told through
// its handler on its callback thread.
//
// Ownership: a binding is allocated by init and freed with its instance at
// deinit or at the module's stop. A late event of a dead binding is dropped.
#include <cstring>

#include "memheap.h"
#include "mqtt_module_binding.h"
#include "ymra_mqtt.h"
#include "ymra_mqtt_api.h"
#include "ymra_rm.h"
#include "ymra_rm_svc.h"
#include "zelt.h"

namespace {

using mqttapi::ModuleBinding;
using Binding = ModuleBinding;

constexpr uint32_t kModule = YMRA_MQTT_MODULE_ID;

ymra_rm_svc::Handles g_handles{0x4d510001};  // "MQ" and a count

ymra_mqtt_handle client(const Binding &b) { return static_cast<ymra_mqtt_handle>(b.h); }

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

int32_t destroy(Binding *b) {
  mqttapi::binding_kill(b);
  const int32_t rc = ymra_mqtt_deinit(client(*b));
  if (rc == 0) mqttapi::binding_free(b);
  return rc;
}

using Copy = ymra_rm_svc::CallerText;

int32_t init(const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  Binding *b = mqttapi::binding_new(q, caller);
  if (!b) return YMRA_RM_OK;
  ymra_mqtt_handle h = nullptr;
  r.result = ymra_mqtt_init(&h, on_event, b);
  if (r.result != 0) {
    mqttapi::binding_free(b);
    return YMRA_RM_OK;
  }
  b->h = h;
  ymra_mqtt_setGenericMsgCb(h, nullptr, nullptr, on_message, b);
  b->side = g_handles.next();
  if (!ymra_rm_svc::bind(caller, kModule, b, b->side, r, 0)) {
    destroy(b);
    r.result = -1;
  }
  return YMRA_RM_OK;
}

int32_t conf(Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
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
    case YMRA_MQTT_OPT_PDP_CID: {
      if (v > 0xFF) return -1;
      const int32_t cid = (int32_t)v;
      return ymra_mqtt_conf(client(b), 1, q.value, &cid);
    }
    case YMRA_MQTT_OPT_WILL: {
      const int32_t flag = (int32_t)(v >> 16), qos = (int32_t)(v & 0xFF), retain = (int32_t)((v >> 8) & 0xFF);
      if (!flag) return ymra_mqtt_conf(client(b), 1, q.value, &flag);
      if (!c.take(caller, q, 2 * YMRA_MQTT_API_TEXT_MAX) || !c.second(true)) return -1;
      return ymra_mqtt_conf(client(b), 5, q.value, &flag, &qos, &retain, c.text, c.second(true));
    }
    case YMRA_MQTT_OPT_GET_CMD_TIMEOUT: {
      uint32_t out = 0;
      const int32_t rc = ymra_mqtt_conf(client(b), 1, q.value, &out);
      r.value = out;
      return rc;
    }
    case YMRA_MQTT_OPT_GET_KEEPALIVE: {
      uint16_t out = 0;
      const int32_t rc = ymra_mqtt_conf(client(b), 1, q.value, &out);
      r.value = out;
      return rc;
    }
    case YMRA_MQTT_OPT_GET_CLEAN_SESSION:
    case YMRA_MQTT_OPT_GET_PDP_CID: {
      uint8_t out = 0;
      const int32_t rc = ymra_mqtt_conf(client(b), 1, q.value, &out);
      r.value = out;
      return rc;
    }
    case YMRA_MQTT_OPT_NONE: return 0;
    default: return -1;  // firmware references (TLS, PDP handle, pointers out) and unknown options
  }
}

int32_t publish(Binding &b, const YMRA_SVC_REQ &q, uint32_t caller) {
  Copy c;
  if (!c.take(caller, q, YMRA_MQTT_API_PUBLISH_MAX)) return -1;
  const char *payload = c.second(true);
  if (!payload || !*c.text) return -1;
  const uint32_t n = c.len - (uint32_t)(payload - c.text);
  return ymra_mqtt_publish(client(b), (uint8_t)(q.value & 0xFF), (uint8_t)((q.value >> 8) & 0xFF), (uint16_t)(q.value >> 16),
                           c.text, reinterpret_cast<const uint8_t *>(payload), n);
}

int32_t topic_op(Binding &b, const YMRA_SVC_REQ &q, uint32_t caller, bool subscribe) {
  Copy c;
  if (!c.take(caller, q, YMRA_MQTT_API_TEXT_MAX) || !*c.text || q.value > 0xFFFF) return -1;
  const ymra_mqtt_topic t{c.text, q.value2, 0, 0};
  return subscribe ? ymra_mqtt_subscribe(client(b), (uint16_t)q.value, 1, &t)
                   : ymra_mqtt_unsubscribe(client(b), (uint16_t)q.value, 1, &t);
}

int32_t dispatch(uint32_t sub, void *request, void *response, uint32_t caller) {
  YMRA_SVC_REQ *q;
  YMRA_SVC_RSP *r;
  const int32_t checked = ymra_rm_svc::records(request, response, -1, &q, &r);
  if (checked != YMRA_RM_OK) return checked;
  if (sub == YMRA_MQTT_REQ_INIT) return init(*q, *r, caller);
  if (sub > YMRA_MQTT_REQ_RECEIVE) return YMRA_RM_UNKNOWN_SUB;
  auto *b = ymra_rm_svc::bound<Binding>(caller, kModule, q->handle);
  if (!b) return YMRA_RM_OK;
  Copy c;
  switch (sub) {
    case YMRA_MQTT_REQ_DEINIT:
    case YMRA_MQTT_REQ_RELEASE:
      ymra_rm_unbind_handle(caller, kModule, YMRA_RM_BY_MODULE_SIDE, q->handle);
      r->result = destroy(b);
      break;
    case YMRA_MQTT_REQ_CONF: r->result = conf(*b, *q, *r, caller); break;
    case YMRA_MQTT_REQ_CONNECT:
      if (q->value <= 0xFFFF && c.take(caller, *q, YMRA_MQTT_API_TEXT_MAX))
        r->result = ymra_mqtt_connect(client(*b), c.text, (uint16_t)q->value);
      break;
    case YMRA_MQTT_REQ_DISCONNECT:
      mqttapi::binding_closing(b, true);
      r->result = ymra_mqtt_disconnect(client(*b));
      mqttapi::binding_closing(b, false);
      break;
    case YMRA_MQTT_REQ_PUBLISH: r->result = publish(*b, *q, caller); break;
    case YMRA_MQTT_REQ_SUBSCRIBE: r->result = topic_op(*b, *q, caller, true); break;
    case YMRA_MQTT_REQ_UNSUBSCRIBE: r->result = topic_op(*b, *q, caller, false); break;
    case YMRA_MQTT_REQ_PING: r->result = ymra_mqtt_ping(client(*b)); break;
    case YMRA_MQTT_REQ_GET_STATUS: {
      uint8_t st = 0;
      r->result = ymra_mqtt_getClientStatus(client(*b), &st);
      r->value = st;
      break;
    }
    case YMRA_MQTT_REQ_SET_STATUS:
      r->result = q->value > 0xFF ? -1 : ymra_mqtt_setClientStatus(client(*b), (uint8_t)q->value);
      break;
    case YMRA_MQTT_REQ_RECEIVE: r->result = mqttapi::binding_area(b, *q, caller); break;
    default: break;
  }
  return YMRA_RM_OK;
}

// A stopping module's instance: 11 without one, 16 when deinit fails.
int32_t ymra_mqtt_release(uint32_t, uintptr_t internal, uintptr_t, uintptr_t) {
  if (!internal) return YMRA_RM_MISSING_RECORD;
  return destroy(reinterpret_cast<Binding *>(internal)) == 0 ? 0 : YMRA_RM_FAILURE;
}

}  // namespace

extern "C" int32_t ymra_mqtt_api_register(void) {
  return ymra_rm_svc::register_module(kModule, dispatch, ymra_mqtt_release);
}
