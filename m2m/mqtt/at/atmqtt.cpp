// The AT MQTT commands: registration on the family's AT task, the dispatch
// by form, and one handler per command. Every handler ends its command
// exactly once. State and decisions: atmqtt.h.
#include "atmqtt.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "at_utils.h"
#include "atmq_common.h"
#include "atmqtt_internal.h"
#include "atpdp.h"
#include "atssl.h"
#include "mqtt_trace.h"

namespace {

using namespace atmq;

constexpr uint32_t kMaxCredential = 512;
constexpr uint16_t kSubscribeId = 11, kPublishId = 10;
constexpr uint32_t kMaxKeepAlive = 3600, kMaxTimeoutS = 60;
// Trace source names: the dispatch, and the commands' refusals.
constexpr const char *kDispatchSource = "atmqtt", *kCommandSource = "atmqtt_commands";

atptask_handle_t g_task = nullptr;

// The record of an enabled instance with its client, or null.
mqtt_at_instance *record(uint8_t instance) {
  mqtt_at_instance *r = nullptr;
  if (mqtt_at_getClientHandle(instance, &r) != 1) {
    MQTT_TRACE_AS(kCommandSource, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "mqtt_at_getClientHandle Failed");
    return nullptr;
  }
  if (!r) {
    MQTT_TRACE_AS(kCommandSource, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "Handle is null");
    return nullptr;
  }
  if (!r->client) {
    MQTT_TRACE_AS(kCommandSource, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "Handle error");
    return nullptr;
  }
  return r;
}

bool connected(mqtt_at_instance *r, bool *ok) {
  uint8_t st = 0;
  *ok = ymra_mqtt_getClientStatus(r->client, &st) == 0;
  return st == YMRA_MQTT_STATUS_CONNECTED;
}

void release_ssl(mqtt_at_instance *r) {
  if (r->ssl_config || r->ssl_ctxt) atssl_utils_delete_ssl_config(MQTT_AT_SSL_ID, r->ssl_config, r->ssl_ctxt);
  r->ssl_config = nullptr;
  r->ssl_ctxt = nullptr;
}

// Walks the enabled instances for a read form: one line each, then OK.
template <typename F>
void each_enabled(const Cmd &c, F line_of) {
  if (mqtt_at_getEnabledCount() == 0) return c.ok();
  for (uint8_t n = 1; n <= mqtt_at_getInstanceCount(); n++) {
    mqtt_at_instance *r = nullptr;
    if (mqtt_at_getClientHandle(n, &r) != 1 || !r) continue;
    const int32_t code = line_of(n, r);
    if (code != 0) return c.cme(code);
  }
  c.ok();
}

// ---- the commands ---------------------------------------------------------------------
void mqen_set(const Cmd &c) {
  uint8_t n = 0, en = 0;
  if (c.count() != 2) REFUSE(c, 3, "Incomplete arguments");
  if (!u8(c.arg(0), &n)) return c.cme(3);
  if (!flag(c.arg(1), &en)) REFUSE(c, 3, "<enable> is not in range");
  if (en) {
    if (!mqtt_at_clientIsAvailable(n)) REFUSE(c, 3, "mqtt_at_clientIsAvailable is False");
    if (mqtt_at_clientInit(n) != 1) return c.cme(1100);
    mqtt_at_instance *r = nullptr;
    if (mqtt_at_getClientHandle(n, &r) != 1) return c.cme(mqtt_at_clientDeinit(n) == 1 ? 3 : 1101);
    if (!r) return c.cme(3);
    return c.ok();
  }
  mqtt_at_instance *r = record(n);
  if (!r) return c.cme(3);
  bool ok = false;
  if (connected(r, &ok) || !ok) REFUSE(c, 3, "Client connected, Cannot perform deinit");
  if (r->ssl) {
    atssl_utils_unlock_instance(MQTT_AT_SSL_ID, MQTT_AT_SSL_OWNER);
    r->ssl = 0;
  }
  if (mqtt_at_clientDeinit(n) != 1) return c.cme(1101);
  c.ok();
}

void mqcfg_set(const Cmd &c) {
  if (c.count() != 4 && c.count() != 5) return c.cme(3);
  uint8_t n = 0, ssl = 0;
  uint32_t port = 0, cid = 0;
  if (!u8(c.arg(0), &n)) return c.cme(3);
  char *host = unquote(c.arg(1));
  if (!host || !*host) REFUSE(c, 3, "Host name is empty");
  if (!c.arg(2) || !*c.arg(2)) REFUSE(c, 3, "Port is empty");
  if (!u32(c.arg(2), &port)) REFUSE(c, 3, "Port number< is invalid");
  if (port >= 65536) REFUSE(c, 3, "Port number> is invalid");
  if (!u32(c.arg(3), &cid)) REFUSE(c, 3, "Unable to convert cid");
  if (cid < 1 || cid > 6) REFUSE(c, 3, "cid is invalid");
  const bool ssl_given = c.count() == 5;
  if (ssl_given && !u8(c.arg(4), &ssl)) REFUSE(c, 3, "Unable to convert ssl flag");
  if (ssl > 1) REFUSE(c, 3, "ssl enable parameter is invalid");
  mqtt_at_instance *r = record(n);
  if (!r) return c.cme(3);
  bool ok = false;
  if (connected(r, &ok) || !ok) REFUSE(c, 3, "Already logged in");
  if (r->ssl && ssl == 0) REFUSE(c, 3, "SSL Set cannot be disabled");
  r->port = static_cast<uint16_t>(port);
  const size_t len = std::strlen(host);
  auto *copy = static_cast<char *>(ymra_os_malloc(static_cast<uint32_t>(len + 1)));
  if (!copy) return c.cme(3);
  std::memcpy(copy, host, len + 1);
  if (r->host) ymra_os_free(r->host);
  r->host = copy;
  const int32_t icid = static_cast<int32_t>(cid);
  if (ymra_mqtt_conf(r->client, 1, YMRA_MQTT_OPT_PDP_CID, &icid) != 0) return c.cme(3);
  ymra_pdp_handle pdp = nullptr;
  if (atpdp_utils_sgact_get_var(ATPDP_VAR_HANDLE, static_cast<uint8_t>(cid), &pdp) != 1)
    REFUSE(c, 3, "Get PDP Handle Failed");
  if (!pdp) REFUSE(c, 3, "PDP handle is NULL");
  if (ymra_mqtt_conf(r->client, 1, YMRA_MQTT_OPT_PDP_HANDLE, pdp) != 0) return c.cme(3);
  if (ssl_given) {
    if (ssl == 1 && atssl_utils_lock_instance(MQTT_AT_SSL_ID, MQTT_AT_SSL_OWNER) != 1) return c.cme(1003);
    if (ssl == 0) atssl_utils_unlock_instance(MQTT_AT_SSL_ID, MQTT_AT_SSL_OWNER);
    r->ssl = ssl;
  }
  c.ok();
}

void mqcfg2_set(const Cmd &c) {
  uint8_t n = 0, clean = 0;
  uint32_t ka = 0;
  if (c.count() != 3 || !u8(c.arg(0), &n)) return c.cme(3);
  if (!*c.arg(1)) REFUSE(c, 3, "Keepalive is empty");
  if (!u32(c.arg(1), &ka) || ka >= 65536) REFUSE(c, 3, "Keepalive is Incorrect");
  if (ka == 0) REFUSE(c, 3, "Keepalive is invalid");
  if (ka > kMaxKeepAlive) REFUSE(c, 3, "Keepalive> is invalid");
  if (!flag(c.arg(2), &clean)) return c.cme(3);
  mqtt_at_instance *r = record(n);
  if (!r) return c.cme(3);
  bool ok = false;
  if (connected(r, &ok) || !ok) REFUSE(c, 3, "Already logged in");
  const uint16_t ka16 = static_cast<uint16_t>(ka);
  const uint32_t clean32 = clean;
  if (ymra_mqtt_conf(r->client, 1, YMRA_MQTT_OPT_KEEPALIVE, &ka16) != 0 ||
      ymra_mqtt_conf(r->client, 1, YMRA_MQTT_OPT_CLEAN_SESSION, &clean32) != 0)
    return c.cme(1102);
  c.ok();
}

void mqtcfg_set(const Cmd &c) {
  uint32_t n = 0, t = 0;
  if (c.count() != 2 || !u32(c.arg(0), &n)) return c.cme(3);
  if (!*c.arg(1)) REFUSE(c, 3, "Pkt timeout length is zero");
  if (!u32(c.arg(1), &t)) REFUSE(c, 3, "Pkt timeout convertion failed");
  if (t > kMaxTimeoutS) REFUSE(c, 3, "Pkt timeout range is invalid");
  if (t == 0) REFUSE(c, 3, "Pkt timeout value is zero");
  mqtt_at_instance *r = n <= 255 ? record(static_cast<uint8_t>(n)) : nullptr;
  if (!r) return c.cme(3);
  bool ok = false;
  if (connected(r, &ok) || !ok) REFUSE(c, 3, "Already connected");
  const uint32_t ms = t * 1000;
  if (ymra_mqtt_conf(r->client, 1, YMRA_MQTT_OPT_CMD_TIMEOUT, &ms) != 0) return c.cme(1102);
  c.ok();
}

void mqwcfg_set(const Cmd &c) {
  uint8_t n = 0, will = 0, retain = 0, qos = 0;
  if (c.count() < 2 || !flag(c.arg(1), &will)) return c.cme(3);
  if (c.count() != (will ? 6u : 2u)) REFUSE(c, 3, "Parameter is incorrect");
  if (!u8(c.arg(0), &n)) return c.cme(3);
  mqtt_at_instance *r = record(n);
  if (!r) return c.cme(3);
  bool ok = false;
  if (connected(r, &ok) || !ok) REFUSE(c, 3, "Already connected");
  if (!will) {
    const int32_t off = 0;
    if (ymra_mqtt_conf(r->client, 1, YMRA_MQTT_OPT_WILL, &off) != 0) return c.cme(1102);
    return c.ok();
  }
  if (!c.arg(3) || std::strlen(c.arg(3)) != 1) REFUSE(c, 3, "will qos is invalid");
  if (!u8(c.arg(3), &qos)) REFUSE(c, 3, "will qos is incorrect");
  if (!flag(c.arg(2), &retain)) REFUSE(c, 3, "will retain is invalid");
  char *topic = unquote(c.arg(4));
  char *msg = unquote(c.arg(5));
  if (!*topic) REFUSE(c, 3, "topic is empty");
  if (!*msg) REFUSE(c, 3, "Message is empty");
  const int32_t on = 1, q = qos, rt = retain;
  if (ymra_mqtt_conf(r->client, 5, YMRA_MQTT_OPT_WILL, &on, &q, &rt, topic, msg) != 0) return c.cme(1102);
  c.ok();
}

void mqconn_set(const Cmd &c) {
  uint8_t n = 0;
  if (c.count() != 4) return c.cme(3);
  char *id = unquote(c.arg(1));
  char *user = unquote(c.arg(2));
  char *pass = unquote(c.arg(3));
  if (!u8(c.arg(0), &n)) return c.cme(3);
  if (std::strlen(user) > kMaxCredential || std::strlen(pass) > kMaxCredential)
    REFUSE(c, 3, "Username/ Password is incorrect");
  if (std::strlen(id) > kMaxCredential) REFUSE(c, 3, "client ID is incorrect");
  mqtt_at_instance *r = record(n);
  if (!r) return c.cme(3);
  uint8_t st = 0;
  if (ymra_mqtt_getClientStatus(r->client, &st) != 0) return c.cme(3);
  if (st == YMRA_MQTT_STATUS_CONNECTED) REFUSE(c, 3, "Already connected");
  if (st != 0 && st != 4 && st != 5) REFUSE(c, 3, "Cannot perform connection");
  bool tls = false;
  if (r->ssl) {
    if (atssl_utils_do_ssl_config(r->host ? r->host : "", MQTT_AT_SSL_ID, &r->ssl_config, &r->ssl_ctxt) != 1)
      REFUSE(c, 1108, "ERROR Unable to get the SSL info\r\n");
    tls = true;
    if (ymra_mqtt_conf(r->client, 2, YMRA_MQTT_OPT_SSL, r->ssl_config, r->ssl_ctxt) != 0) {
      release_ssl(r);
      return c.cme(1102);
    }
  }
  int32_t rc = ymra_mqtt_conf(r->client, 1, YMRA_MQTT_OPT_CLIENT_ID, id);
  if (rc == 0 && *user) rc = ymra_mqtt_conf(r->client, 1, YMRA_MQTT_OPT_USERNAME, user);
  if (rc == 0 && *pass) rc = ymra_mqtt_conf(r->client, 1, YMRA_MQTT_OPT_PASSWORD, pass);
  if (rc != 0) {
    if (tls) release_ssl(r);
    return c.cme(1102);
  }
  rc = ymra_mqtt_setGenericMsgCb(r->client, nullptr, nullptr, mqtt_at_messageCallback, r);
  if (rc != 0)
    MQTT_TRACE_AS(kCommandSource, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "Generic Message callback not set :%d", (int)rc);
  if (ymra_mqtt_connect(r->client, r->host ? r->host : "", r->port) != 0) {
    if (tls) release_ssl(r);
    return c.cme(1103);
  }
  c.ok();
}

void mqdisc_set(const Cmd &c) {
  uint8_t n = 0;
  if (c.count() != 1 || !u8(c.arg(0), &n)) return c.cme(3);
  mqtt_at_instance *r = record(n);
  if (!r) return c.cme(3);
  if (ymra_mqtt_disconnect(r->client) != 0) return c.cme(1104);
  if (r->ssl) release_ssl(r);
  c.ok();
}

void topic_cmd(const Cmd &c, bool subscribe) {
  uint8_t n = 0;
  if (c.count() != 2 || !u8(c.arg(0), &n)) return c.cme(3);
  char *topic = unquote(c.arg(1));
  if (!*topic) REFUSE(c, 3, "topic is empty");
  mqtt_at_instance *r = record(n);
  if (!r) return c.cme(3);
  const ymra_mqtt_topic t = {topic, 1, reinterpret_cast<uintptr_t>(subscribe ? mqtt_at_messageCallback : nullptr),
                             reinterpret_cast<uintptr_t>(subscribe ? r : nullptr)};
  if (subscribe ? ymra_mqtt_subscribe(r->client, kSubscribeId, 1, &t) != 0
                : ymra_mqtt_unsubscribe(r->client, kSubscribeId, 1, &t) != 0)
    return c.cme(subscribe ? 1106 : 1107);
  c.ok();
}

void mqpubs_set(const Cmd &c) {
  uint8_t n = 0, retain = 0, qos = 0;
  if (c.count() != 5) return c.cme(3);
  char *topic = unquote(c.arg(1));
  char *msg = at_utils_strip_quotes(c.arg(4));
  if (!u8(c.arg(0), &n)) return c.cme(3);
  if (!*topic) REFUSE(c, 3, "topic is empty");
  if (!flag(c.arg(2), &retain)) REFUSE(c, 3, "retain is invalid");
  if (std::strlen(c.arg(3)) != 1) REFUSE(c, 3, "qos is incorrect");
  if (!u8(c.arg(3), &qos)) REFUSE(c, 3, "qos is invalid");
  mqtt_at_instance *r = record(n);
  if (!r) return c.cme(3);
  const uint32_t len = static_cast<uint32_t>(std::strlen(msg));
  if (ymra_mqtt_publish(r->client, qos, retain, kPublishId, topic, reinterpret_cast<const uint8_t *>(msg), len) != 0)
    return c.cme(1105);
  c.ok();
}

void mqread_set(const Cmd &c) {
  uint8_t n = 0, id = 0;
  if (c.count() != 2) return c.cme(3);
  if (!u8(c.arg(0), &n)) REFUSE(c, 3, "instance Num is incorrect");
  if (!u8(c.arg(1), &id)) REFUSE(c, 3, "Msg id is incorrect");
  if (!record(n)) return c.cme(3);
  mqtt_at_msg *m = mqtt_at_MsgQGetItem(id);
  if (!m) REFUSE(c, 3, "mqtt_at_MsgQGetItem failed");
  if (m->instance != (int8_t)n) REFUSE(c, 3, "instance num mismatch");
  const uint32_t size = static_cast<uint32_t>(std::strlen(m->topic) + 64);
  auto *head = static_cast<char *>(ymra_os_malloc(size));
  if (!head) return c.cme(23);
  const int len = std::snprintf(head, size, "\r\n%s: %u,%s,%lu\r\n<<<\r\n", "#MQREAD", (unsigned)n, m->topic,
                                (unsigned long)m->payload_len);
  const bool sent = tx_all(c, head, (uint32_t)len) && tx_all(c, m->payload, m->payload_len) && tx_all(c, "\r\n", 2);
  ymra_os_free(head);
  if (!sent) return c.cme(3);
  if (mqtt_at_MsgQFreeMsg(m) != 1) REFUSE(c, 3, "mqtt_at_MsgQFreeMsg failed");
  c.ok();
}

// ---- read forms ----------------------------------------------------------------------
void mqen_read(const Cmd &c) {
  for (uint8_t n = 1; n <= mqtt_at_getInstanceCount(); n++)
    c.line("%s: %u,%d", "#MQEN", (unsigned)n, mqtt_at_clientIsAvailable(n) ? 0 : 1);
  c.ok();
}

void mqcfg_read(const Cmd &c) {
  each_enabled(c, [&](uint8_t n, mqtt_at_instance *r) {
    uint8_t cid = 0;
    if (ymra_mqtt_conf(r->client, 1, YMRA_MQTT_OPT_GET_PDP_CID, &cid) != 0) return 1102;
    return c.out(r->host ? c.line("%s: %u,%s,%u,%u,%u", "#MQCFG", (unsigned)n, r->host, (unsigned)r->port,
                                  (unsigned)cid, (unsigned)r->ssl)
                         : c.line("%s: %u,\"\",,,0", "#MQCFG", (unsigned)n));
  });
}

void mqcfg2_read(const Cmd &c) {
  each_enabled(c, [&](uint8_t n, mqtt_at_instance *r) {
    uint16_t ka = 0;
    uint8_t clean = 0;
    if (ymra_mqtt_conf(r->client, 1, YMRA_MQTT_OPT_GET_KEEPALIVE, &ka) != 0 ||
        ymra_mqtt_conf(r->client, 1, YMRA_MQTT_OPT_GET_CLEAN_SESSION, &clean) != 0)
      return 1102;
    c.line("%s: %u,%u,%u", "#MQCFG2", (unsigned)n, (unsigned)ka, (unsigned)clean);
    return 0;
  });
}

void mqtcfg_read(const Cmd &c) {
  each_enabled(c, [&](uint8_t n, mqtt_at_instance *r) {
    uint32_t ms = 0;
    if (ymra_mqtt_conf(r->client, 1, YMRA_MQTT_OPT_GET_CMD_TIMEOUT, &ms) != 0) return 1102;
    c.line("%s: %u,%lu", "#MQTCFG", (unsigned)n, (unsigned long)(ms / 1000));
    return 0;
  });
}

void mqwcfg_read(const Cmd &c) {
  each_enabled(c, [&](uint8_t n, mqtt_at_instance *r) {
    uint8_t on = 0, qos = 0, retain = 0;
    const char *topic = nullptr, *msg = nullptr;
    if (ymra_mqtt_conf(r->client, 5, YMRA_MQTT_OPT_GET_WILL, &on, &qos, &retain, &topic, &msg) != 0) return 1102;
    return c.out(on ? c.line("%s: %d,%d,%d,%d,%s,%s", "#MQWCFG", (int)n, 1, (int)retain, (int)qos,
                             topic ? topic : "", msg ? msg : "")
                    : c.line("%s: %d,0", "#MQWCFG", (int)n));
  });
}

void mqconn_read(const Cmd &c) {
  each_enabled(c, [&](uint8_t n, mqtt_at_instance *r) {
    uint8_t st = 0;
    if (ymra_mqtt_getClientStatus(r->client, &st) != 0) return 3;
    return c.out(c.line("%s: %u,%d", "#MQCONN", (unsigned)n, (int)st));
  });
}

void mqread_read(const Cmd &c) {
  each_enabled(c, [&](uint8_t n, mqtt_at_instance *) {
    const int32_t unread = mqtt_at_MsgQGetUnreadCount(n);
    c.line("%s: %u,%u", "#MQREAD", (unsigned)n, (unsigned)(unread < 0 ? 0 : unread));
    return 0;
  });
}

// ---- the table and the dispatch ---------------------------------------------------------
struct Command {
  const char *name;
  void (*set)(const Cmd &);
  void (*read)(const Cmd &);  // null: the read form answers ERROR
  const char *test;
};

void mqsub_set(const Cmd &c) { topic_cmd(c, true); }
void mquns_set(const Cmd &c) { topic_cmd(c, false); }

constexpr Command kCommands[] = {
    {"#MQEN", mqen_set, mqen_read, "#MQEN: (1-2),(0-1)"},
    {"#MQCFG", mqcfg_set, mqcfg_read, "#MQCFG: (1-2),512,(1-65535),(1-6),(0-1)"},
    {"#MQCFG2", mqcfg2_set, mqcfg2_read, "#MQCFG2: (1-2),(1-3600),(0-1)"},
    {"#MQWCFG", mqwcfg_set, mqwcfg_read, "#MQWCFG: (1-2),(0-1),(0-1),(0-2),256,1024"},
    {"#MQTCFG", mqtcfg_set, mqtcfg_read, "#MQTCFG: (1-2),(1-60)"},
    {"#MQCONN", mqconn_set, mqconn_read, "#MQCONN: (1-2),512,512,512"},
    {"#MQDISC", mqdisc_set, nullptr, "#MQDISC: (1-2)"},
    {"#MQSUB", mqsub_set, nullptr, "#MQSUB: (1-2),256"},
    {"#MQUNS", mquns_set, nullptr, "#MQUNS: (1-2),256"},
    {"#MQPUBS", mqpubs_set, nullptr, "#MQPUBS: (1-2),256,(0-1),(0-2),65536"},
    {"#MQREAD", mqread_set, mqread_read, "#MQREAD: (1-2),(1-30)"},
};

void dispatch(ymra_atp_handle_t h, uint8_t instance) {
  Cmd c{h, instance, kCommandSource};
  if (ymra_atp_get_input_data(h, instance, &c.r) != 1 || !c.r || !c.r->name) {
    MQTT_TRACE_AS(kDispatchSource, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "Param is NULL");
    return c.error();
  }
  const Command *cmd = nullptr;
  for (const Command &k : kCommands)
    if (strcasecmp(k.name, c.r->name) == 0) cmd = &k;
  if (!cmd) return c.error();
  switch (c.r->type) {
    case YMRA_ATP_CMD_SET: return cmd->set(c);
    case YMRA_ATP_CMD_READ: return cmd->read ? cmd->read(c) : c.error();
    case YMRA_ATP_CMD_TEST:
      c.line("%s", cmd->test);
      return c.ok();
    default:
      MQTT_TRACE_AS(kDispatchSource, TC_GENERIC, YMRA_TRACE_LEVEL_INFO, "***** DEFAULT *****");
      return c.error();
  }
}

}  // namespace

extern "C" void app_init_MQTT(ymra_atp_handle_t h) {
  if (!g_task && atptask_init(&g_task, 0, 0) != 1) {
    g_task = nullptr;
    return;
  }
  mqtt_at_set_atp(h);
  for (const Command &k : kCommands) atptask_register(h, k.name, 0, dispatch, nullptr, g_task);
  mqtt_at_MsgQInit();
}
