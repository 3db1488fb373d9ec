// Router module 33: the MQTT-SN client for application modules
// (sdk/include/ymra_mqttsn_api.h), one table on the shape it shares with
// MQTT (mqtt_module_dispatch.h). A stopping module's instances are
// disconnected and deinitialised; a deinit asked while connected is
// refused. Texts come in through the router's checked copies; a received
// message is copied into the receive area the module named.
#include <cstring>

#include "memheap.h"
#include "mqtt_module_dispatch.h"
#include "ymra_mqttsn.h"
#include "ymra_mqttsn_api.h"
#include "ymra_rm.h"
#include "ymra_rm_svc.h"

namespace {

using mqttapi::Binding;
using mqttapi::Copy;

ymra_rm_svc::Handles g_handles{0x4d530001};  // "MS" and a count

// The client calls this with the Binding as `user`; the handle is not needed to find it. `data`
// changes type with the event: a pointer to an int32_t for a disconnect, to a ymra_mqttsn_msg_ind
// for a message. Other events, and either of these with null data, are dropped.
void on_event(ymra_mqttsn_handle, uint32_t event, uint32_t, void *data, void *user) {
  auto *b = static_cast<Binding *>(user);
  if (event == YMRA_MQTTSN_EVENT_DISCONNECT && data) {
    // The cast through uint32_t stops sign extension where uintptr_t is 64 bits wide: -1 is passed
    // on as 0xFFFFFFFF, not as all ones.
    mqttapi::binding_event(b, YMRA_MQTTSN_API_EV_DISCONNECT,
                           static_cast<uintptr_t>(static_cast<uint32_t>(*static_cast<int32_t *>(data))), 0);
    return;
  }
  if (event != YMRA_MQTTSN_EVENT_MESSAGE || !data) return;
  const auto *m = static_cast<const ymra_mqttsn_msg_ind *>(data);
  // The topic type sits in the high half of the value word, so type 1 goes out as 0x10000. `more`
  // is reduced to a bool, any non-zero count meaning that further pieces follow.
  mqttapi::binding_piece(b, YMRA_MQTTSN_API_EV_MESSAGE, static_cast<uintptr_t>(m->topic_type) << 16, m->topic,
                         m->topic_len, m->payload, m->payload_len, m->more != 0, YMRA_MQTTSN_API_MORE);
}

// The shared mqttapi handlers take this object as a template argument, so it has to stay constexpr
// at namespace scope. `opened` is an empty lambda because there is nothing to do here once a
// client exists.
constexpr mqttapi::Client<ymra_mqttsn_handle, ymra_mqttsn_event_cb, decltype(&ymra_mqttsn_conf)> kClient{
    .module = YMRA_MQTTSN_MODULE_ID, .handles = g_handles, .init = ymra_mqttsn_init, .on_event = on_event,
    .opened = [](ymra_mqttsn_handle, Binding *) {}, .deinit = ymra_mqttsn_deinit, .status = ymra_mqttsn_getClientStatus,
    .disconnect = ymra_mqttsn_disconnect, .ping = ymra_mqttsn_ping, .conf = ymra_mqttsn_conf,
    .disconnected = YMRA_MQTTSN_STATUS_DISCONNECTED, .close_needs_disconnected = true,
    .disconnect_at_stop = true, .release_failed = YMRA_RM_MISSING_RECORD, .text_max = YMRA_MQTTSN_API_TEXT_MAX,
    .set_cid = YMRA_MQTTSN_OPT_PDP_CID, .get_timeout = YMRA_MQTTSN_OPT_GET_CMD_TIMEOUT,
    .get_keepalive = YMRA_MQTTSN_OPT_GET_KEEPALIVE, .get_clean = YMRA_MQTTSN_OPT_GET_CLEAN_SESSION,
    .get_cid = YMRA_MQTTSN_OPT_GET_PDP_CID};

ymra_mqttsn_handle client(const Binding &b) { return mqttapi::client<kClient>(b); }

// A will of the request's value word: flag in the high half, then retain
// and QoS bytes.
ymra_mqttsn_will will_of(uint32_t v) {
  // 0x00010102 gives flag 1, retain 1 and QoS 2. The texts stay null and the length 0 until the
  // caller fills them in.
  return {v >> 16, static_cast<int32_t>(v & 0xFF), (v >> 8) & 0xFF, nullptr, nullptr, 0};
}

// Returns the result instead of writing it to `r`. Texts live in `c`, so they are valid only until
// this function returns.
int32_t conf_of(Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  // The client takes option values by pointer to non-const, and `q` is const, hence the local
  // copy.
  uint32_t v = q.value2;
  Copy c;
  switch (q.value) {
    case YMRA_MQTTSN_OPT_CLIENT_ID:
      return c.take(caller, q, YMRA_MQTTSN_API_TEXT_MAX) ? ymra_mqttsn_conf(client(b), 1, q.value, c.text) : -1;
    case YMRA_MQTTSN_OPT_CMD_TIMEOUT:
    case YMRA_MQTTSN_OPT_KEEPALIVE:
    case YMRA_MQTTSN_OPT_CLEAN_SESSION: return ymra_mqttsn_conf(client(b), 1, q.value, &v);
    case YMRA_MQTTSN_OPT_WILL: {
      ymra_mqttsn_will w = will_of(v);
      if (w.flag) {
        // Topic and message come in with one take, so the limit is doubled. A missing second text
        // refuses the whole option. With the flag clear no text is asked for, and the will goes on
        // with null texts.
        if (!c.take(caller, q, 2 * YMRA_MQTTSN_API_TEXT_MAX) || !c.second(true)) return -1;
        w.topic = c.text;
        w.message = c.second(true);
        w.length = static_cast<uint32_t>(std::strlen(w.message));
      }
      return ymra_mqttsn_conf(client(b), 1, q.value, &w);
    }
    default: {
      int32_t rc = -1;  // firmware references (pointers out, PDP handle), TLS and unknown options
      // `rc` stays -1 unless shared_option writes another result to it.
      mqttapi::shared_option<kClient>(b, q, r, &rc);
      return rc;
    }
  }
}

// The return value is stored last, so a result that shared_option put in `r.result` itself would
// be overwritten; it has to come back through `rc`.
void conf(Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) { r.result = conf_of(b, q, r, caller); }

void connect_gateway(Binding &b, const YMRA_SVC_REQ &, YMRA_SVC_RSP &r, uint32_t) {
  uint8_t code = 0;
  r.result = ymra_mqttsn_connect(client(b), &code);
  r.value = code;
}

void register_topic(Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  Copy c;
  uint16_t id = 0;
  uint8_t code = 0;
  // On a failed copy the handler leaves `r` as it received it, and the client is not called.
  if (!c.take(caller, q, YMRA_MQTTSN_API_TEXT_MAX)) return;
  r.result = ymra_mqttsn_register(client(b), c.text, &id, &code);
  // Id in the low half, return code in the high half: id 5 with code 2 gives 0x00020005.
  r.value = id | static_cast<uint32_t>(code) << 16;
}

void publish(Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  Copy c;
  if (!c.take(caller, q, YMRA_MQTTSN_API_TEXT_MAX)) return;
  const char *payload = c.second(true);
  if (!payload) return;
  uint8_t code = 0;
  // The three low bytes of `q.value` are separate arguments, lowest first: 0x00020100 passes 0, 1
  // and 2.
  r.result = ymra_mqttsn_publish(client(b), static_cast<uint8_t>(q.value & 0xFF),
                                 static_cast<uint8_t>((q.value >> 8) & 0xFF),
                                 static_cast<uint8_t>((q.value >> 16) & 0xFF), static_cast<uint16_t>(q.value2),
                                 c.text, payload, 0, &code);
  r.value = code;
}

// One body for both requests, which place the topic type differently: the second byte for
// subscribe, whose low byte holds another argument, and the low byte for unsubscribe. Type 1 is
// thus 0x0100 in the first and 0x01 in the second.
template <bool Subscribe>
void topic_op(Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  Copy c;
  const uint8_t type = static_cast<uint8_t>(Subscribe ? (q.value >> 8) & 0xFF : q.value & 0xFF);
  // A predefined topic is named by its id alone, so no text is copied and `c.text` keeps its
  // initial value.
  if (type != SN_TOPIC_ID_TYPE_PREDEF && !c.take(caller, q, YMRA_MQTTSN_API_TEXT_MAX)) return;
  // Checked before the casts below, which would turn 0x10001 into topic id 1.
  if (q.value2 > 0xFFFF) return;
  if (!Subscribe) {
    r.result = ymra_mqttsn_unsubscribe(client(b), type, c.text, static_cast<uint16_t>(q.value2));
    return;
  }
  uint16_t granted = 0;
  uint8_t code = 0;
  r.result = ymra_mqttsn_subscribe(client(b), static_cast<uint8_t>(q.value & 0xFF), type, c.text,
                                   static_cast<uint16_t>(q.value2), &granted, &code);
  r.value = granted | static_cast<uint32_t>(code) << 16;
}

void go_asleep(Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t) {
  // The range check comes before the cast, which would turn 65536 into 0.
  r.result = q.value > 0xFFFF ? -1 : ymra_mqttsn_sleep(client(b), static_cast<uint16_t>(q.value));
}

void awake(Binding &b, const YMRA_SVC_REQ &, YMRA_SVC_RSP &r, uint32_t) { r.result = ymra_mqttsn_awake(client(b)); }

void will_topic(Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  Copy c;
  // The will word is in `q.value` here, while the will option of conf has it in `q.value2`.
  ymra_mqttsn_will w = will_of(q.value);
  if (w.flag && !c.take(caller, q, YMRA_MQTTSN_API_TEXT_MAX)) return;
  w.topic = c.text;
  uint8_t code = 0;
  // A clear flag passes a null will, not a will with empty fields.
  r.result = ymra_mqttsn_willTopicUpdate(client(b), w.flag ? &w : nullptr, &code);
  r.value = code;
}

// There is no flag word as in will_topic: the text is required.
void will_message(Binding &b, const YMRA_SVC_REQ &q, YMRA_SVC_RSP &r, uint32_t caller) {
  Copy c;
  uint8_t code = 0;
  if (!c.take(caller, q, YMRA_MQTTSN_API_TEXT_MAX)) return;
  r.result = ymra_mqttsn_willMsgUpdate(client(b), c.text, static_cast<uint16_t>(c.len), &code);
  r.value = code;
}

// DEINIT and RELEASE share one handler, so both follow the close rules set in kClient. INIT has no
// row; its number goes to mqttapi::table separately, since a row's handler works on a Binding that
// already exists.
constexpr mqttapi::Row kRows[] = {
    {YMRA_MQTTSN_REQ_DEINIT, mqttapi::close<kClient>},
    {YMRA_MQTTSN_REQ_CONF, conf},
    {YMRA_MQTTSN_REQ_SOCKET, mqttapi::to_host<kClient, ymra_mqttsn_socket>},
    {YMRA_MQTTSN_REQ_CONNECT, connect_gateway},
    {YMRA_MQTTSN_REQ_DISCONNECT, mqttapi::disconnect<kClient>},
    {YMRA_MQTTSN_REQ_REGISTER, register_topic},
    {YMRA_MQTTSN_REQ_PUBLISH, publish},
    {YMRA_MQTTSN_REQ_SUBSCRIBE, topic_op<true>},
    {YMRA_MQTTSN_REQ_UNSUBSCRIBE, topic_op<false>},
    {YMRA_MQTTSN_REQ_PING, mqttapi::ping<kClient>},
    {YMRA_MQTTSN_REQ_SLEEP, go_asleep},
    {YMRA_MQTTSN_REQ_AWAKE, awake},
    {YMRA_MQTTSN_REQ_WILL_TOPIC, will_topic},
    {YMRA_MQTTSN_REQ_WILL_MESSAGE, will_message},
    {YMRA_MQTTSN_REQ_GET_STATUS, mqttapi::status<kClient>},
    {YMRA_MQTTSN_REQ_RELEASE, mqttapi::close<kClient>},
    {YMRA_MQTTSN_REQ_RECEIVE, mqttapi::receive},
};
constexpr ymra_rm_svc::Table<Binding> kTable = mqttapi::table<kClient, kRows>(YMRA_MQTTSN_REQ_INIT);

}  // namespace

// The only symbol with external linkage here; the handlers above are reached through the table it
// registers.
extern "C" int32_t ymra_mqttsn_api_register(void) { return ymra_rm_svc::register_table<kTable>(); }
