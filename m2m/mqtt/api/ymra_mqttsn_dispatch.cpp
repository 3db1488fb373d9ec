// Router module 33: the MQTT-SN client for application modules
// (sdk/include/ymra_mqttsn_api.h). Each handle is a binding in the
// router's registry owned by the calling module, so another module's
// handle finds nothing; a stopping module's instances are disconnected and
// deinitialised. Texts come in through the router's checked copies; a
// received message is copied into the receive area the module named
// (mqtt_module_binding.h).
#include <cstring>

#include "memheap.h"
#include "mqtt_module_binding.h"
#include "ymra_mqttsn.h"
#include "ymra_mqttsn_api.h"
#include "ymra_rm.h"
#include "ymra_rm_svc.h"

namespace {

using Binding = mqttapi::ModuleBinding;
using Copy = ymra_rm_svc::CallerText;

constexpr uint32_t kModule = YMRA_MQTTSN_MODULE_ID;

ymra_rm_svc::Handles g_handles{0x4d530001};  // "MS" and a count

ymra_mqttsn_handle client(const Binding &b) { return static_cast<ymra_mqttsn_handle>(b.h); }

void on_event(ymra_mqttsn_handle, uint32_t event, uint32_t, void *data, void *user) {
  auto *b = static_cast<Binding *>(user);
  if (event == YMRA_MQTTSN_EVENT_DISCONNECT && data) {
    mqttapi::binding_event(b, YMRA_MQTTSN_API_EV_DISCONNECT,
                           static_cast<uintptr_t>(static_cast<uint32_t>(*static_cast<int32_t *>(data))), 0);
    return;
  }
  if (event != YMRA_MQTTSN_EVENT_MESSAGE || !data) return;
  const auto *m = static_cast<const ymra_mqttsn_msg_ind *>(data);
  mqttapi::binding_piece(b, YMRA_MQTTSN_API_EV_MESSAGE, static_cast<uintptr_t>(m->topic_type) << 16, m->topic,
                         m->topic_len, m->payload, m->payload_len, m->more != 0, YMRA_MQTTSN_API_MORE);
}

// At a module's stop the instance is disconnected first, so it can go.
int32_t destroy(Binding *b, bool stopping) {
  mqttapi::binding_kill(b);
  uint8_t st = 0;
  if (stopping && ymra_mqttsn_getClientStatus(client(*b), &st) == 0 && st != YMRA_MQTTSN_STATUS_DISCONNECTED)
    ymra_mqttsn_disconnect(client(*b));
  const int32_t rc = ymra_mqttsn_deinit(client(*b));
  if (rc == 0) mqttapi::binding_free(b);
  return rc;
}

int32_t init(const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  Binding *b = mqttapi::binding_new(q, caller);
  if (!b) return YMRA_RM_OK;
  ymra_mqttsn_handle h = nullptr;
  r.result = ymra_mqttsn_init(&h, on_event, b);
  if (r.result != 0) {
    mqttapi::binding_free(b);
    return YMRA_RM_OK;
  }
  b->h = h;
  b->side = g_handles.next();
  if (!ymra_rm_svc::bind(caller, kModule, b, b->side, r, 0)) {
    destroy(b, false);
    r.result = -1;
  }
  return YMRA_RM_OK;
}

int32_t conf(Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  uint32_t v = q.value2;
  Copy c;
  switch (q.value) {
    case YMRA_MQTTSN_OPT_CLIENT_ID:
      return c.take(caller, q, YMRA_MQTTSN_API_TEXT_MAX) ? ymra_mqttsn_conf(client(b), 1, q.value, c.text) : -1;
    case YMRA_MQTTSN_OPT_CMD_TIMEOUT:
    case YMRA_MQTTSN_OPT_KEEPALIVE:
    case YMRA_MQTTSN_OPT_CLEAN_SESSION: return ymra_mqttsn_conf(client(b), 1, q.value, &v);
    case YMRA_MQTTSN_OPT_PDP_CID: {
      if (v > 0xFF) return -1;
      int32_t cid = static_cast<int32_t>(v);
      return ymra_mqttsn_conf(client(b), 1, q.value, &cid);
    }
    case YMRA_MQTTSN_OPT_WILL: {
      ymra_mqttsn_will w{v >> 16, static_cast<int32_t>(v & 0xFF), (v >> 8) & 0xFF, nullptr, nullptr, 0};
      if (w.flag) {
        if (!c.take(caller, q, 2 * YMRA_MQTTSN_API_TEXT_MAX) || !c.second(true)) return -1;
        w.topic = c.text;
        w.message = c.second(true);
        w.length = static_cast<uint32_t>(std::strlen(w.message));
      }
      return ymra_mqttsn_conf(client(b), 1, q.value, &w);
    }
    case YMRA_MQTTSN_OPT_GET_CMD_TIMEOUT: {
      uint32_t out = 0;
      const int32_t rc = ymra_mqttsn_conf(client(b), 1, q.value, &out);
      r.value = out;
      return rc;
    }
    case YMRA_MQTTSN_OPT_GET_KEEPALIVE: {
      uint16_t out = 0;
      const int32_t rc = ymra_mqttsn_conf(client(b), 1, q.value, &out);
      r.value = out;
      return rc;
    }
    case YMRA_MQTTSN_OPT_GET_CLEAN_SESSION:
    case YMRA_MQTTSN_OPT_GET_PDP_CID: {
      uint8_t out = 0;
      const int32_t rc = ymra_mqttsn_conf(client(b), 1, q.value, &out);
      r.value = out;
      return rc;
    }
    default: return -1;  // firmware references (pointers out, PDP handle), TLS and unknown options
  }
}

int32_t publish(Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  Copy c;
  if (!c.take(caller, q, YMRA_MQTTSN_API_TEXT_MAX)) return -1;
  const char *payload = c.second(true);
  if (!payload) return -1;
  uint8_t code = 0;
  const int32_t rc = ymra_mqttsn_publish(client(b), static_cast<uint8_t>(q.value & 0xFF),
                                         static_cast<uint8_t>((q.value >> 8) & 0xFF),
                                         static_cast<uint8_t>((q.value >> 16) & 0xFF),
                                         static_cast<uint16_t>(q.value2), c.text, payload, 0, &code);
  r.value = code;
  return rc;
}

int32_t topic_op(Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller, bool subscribe) {
  Copy c;
  const uint8_t type = static_cast<uint8_t>(subscribe ? (q.value >> 8) & 0xFF : q.value & 0xFF);
  if (type != SN_TOPIC_ID_TYPE_PREDEF && !c.take(caller, q, YMRA_MQTTSN_API_TEXT_MAX)) return -1;
  if (q.value2 > 0xFFFF) return -1;
  if (!subscribe) return ymra_mqttsn_unsubscribe(client(b), type, c.text, static_cast<uint16_t>(q.value2));
  uint16_t granted = 0;
  uint8_t code = 0;
  const int32_t rc = ymra_mqttsn_subscribe(client(b), static_cast<uint8_t>(q.value & 0xFF), type, c.text,
                                           static_cast<uint16_t>(q.value2), &granted, &code);
  r.value = granted | static_cast<uint32_t>(code) << 16;
  return rc;
}

int32_t will_topic(Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  const uint32_t v = q.value;
  Copy c;
  ymra_mqttsn_will w{v >> 16, static_cast<int32_t>(v & 0xFF), (v >> 8) & 0xFF, nullptr, nullptr, 0};
  if (w.flag && !c.take(caller, q, YMRA_MQTTSN_API_TEXT_MAX)) return -1;
  w.topic = c.text;
  uint8_t code = 0;
  const int32_t rc = ymra_mqttsn_willTopicUpdate(client(b), w.flag ? &w : nullptr, &code);
  r.value = code;
  return rc;
}

int32_t dispatch(uint32_t sub, void *request, void *response, uint32_t caller) {
  YMRA_SVC_REQ *q;
  YMRA_SVC_RSP *r;
  const int32_t checked = ymra_rm_svc::records(request, response, -1, &q, &r);
  if (checked != YMRA_RM_OK) return checked;
  if (sub == YMRA_MQTTSN_REQ_INIT) return init(*q, *r, caller);
  if (sub > YMRA_MQTTSN_REQ_RECEIVE) return YMRA_RM_UNKNOWN_SUB;
  auto *b = ymra_rm_svc::bound<Binding>(caller, kModule, q->handle);
  if (!b) return YMRA_RM_OK;
  Copy c;
  uint8_t code = 0;
  switch (sub) {
    case YMRA_MQTTSN_REQ_DEINIT:
    case YMRA_MQTTSN_REQ_RELEASE: {
      uint8_t st = 0;
      if (ymra_mqttsn_getClientStatus(client(*b), &st) != 0 || st != YMRA_MQTTSN_STATUS_DISCONNECTED) {
        r->result = -1;  // disconnect first
        break;
      }
      ymra_rm_unbind_handle(caller, kModule, YMRA_RM_BY_MODULE_SIDE, q->handle);
      r->result = destroy(b, false);
      break;
    }
    case YMRA_MQTTSN_REQ_CONF: r->result = conf(*b, *q, *r, caller); break;
    case YMRA_MQTTSN_REQ_SOCKET:
      if (q->value <= 0xFFFF && c.take(caller, *q, YMRA_MQTTSN_API_TEXT_MAX))
        r->result = ymra_mqttsn_socket(client(*b), c.text, static_cast<uint16_t>(q->value));
      break;
    case YMRA_MQTTSN_REQ_CONNECT:
      r->result = ymra_mqttsn_connect(client(*b), &code);
      r->value = code;
      break;
    case YMRA_MQTTSN_REQ_DISCONNECT:
      mqttapi::binding_closing(b, true);
      r->result = ymra_mqttsn_disconnect(client(*b));
      mqttapi::binding_closing(b, false);
      break;
    case YMRA_MQTTSN_REQ_REGISTER: {
      uint16_t id = 0;
      if (c.take(caller, *q, YMRA_MQTTSN_API_TEXT_MAX)) {
        r->result = ymra_mqttsn_register(client(*b), c.text, &id, &code);
        r->value = id | static_cast<uint32_t>(code) << 16;
      }
      break;
    }
    case YMRA_MQTTSN_REQ_PUBLISH: r->result = publish(*b, *q, *r, caller); break;
    case YMRA_MQTTSN_REQ_SUBSCRIBE: r->result = topic_op(*b, *q, *r, caller, true); break;
    case YMRA_MQTTSN_REQ_UNSUBSCRIBE: r->result = topic_op(*b, *q, *r, caller, false); break;
    case YMRA_MQTTSN_REQ_PING: r->result = ymra_mqttsn_ping(client(*b)); break;
    case YMRA_MQTTSN_REQ_SLEEP:
      r->result = q->value > 0xFFFF ? -1 : ymra_mqttsn_sleep(client(*b), static_cast<uint16_t>(q->value));
      break;
    case YMRA_MQTTSN_REQ_AWAKE: r->result = ymra_mqttsn_awake(client(*b)); break;
    case YMRA_MQTTSN_REQ_WILL_TOPIC: r->result = will_topic(*b, *q, *r, caller); break;
    case YMRA_MQTTSN_REQ_WILL_MESSAGE:
      if (c.take(caller, *q, YMRA_MQTTSN_API_TEXT_MAX)) {
        r->result = ymra_mqttsn_willMsgUpdate(client(*b), c.text, static_cast<uint16_t>(c.len), &code);
        r->value = code;
      }
      break;
    case YMRA_MQTTSN_REQ_GET_STATUS: {
      uint8_t st = 0;
      r->result = ymra_mqttsn_getClientStatus(client(*b), &st);
      r->value = st;
      break;
    }
    case YMRA_MQTTSN_REQ_RECEIVE: r->result = mqttapi::binding_area(b, *q, caller); break;
    default: break;
  }
  return YMRA_RM_OK;
}

// A stopping module's instance: 11 without one or when deinit fails.
int32_t ymra_mqttsn_release(uint32_t, uintptr_t internal, uintptr_t, uintptr_t) {
  if (!internal) return YMRA_RM_MISSING_RECORD;
  return destroy(reinterpret_cast<Binding *>(internal), true) == 0 ? 0 : YMRA_RM_MISSING_RECORD;
}

}  // namespace

extern "C" int32_t ymra_mqttsn_api_register(void) {
  return ymra_rm_svc::register_module(kModule, dispatch, ymra_mqttsn_release);
}
