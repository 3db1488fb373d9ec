// The AT MQTT commands: the table of eleven rows served by the dispatch
// both families share (atmq_commands.h) on the family's AT task, and a
// handler per command that is the family's own. Every handler ends its
// command exactly once. State and decisions: atmqtt.h.
#include "atmqtt.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "at_utils.h"
#include "atmq_commands.h"
#include "atmqtt_internal.h"
#include "atpdp.h"
#include "atssl.h"
#include "mqtt_trace.h"
#include "zelt_boot.h"

namespace {

using namespace atmq;

constexpr uint32_t kMaxCredential = 512;
constexpr uint16_t kSubscribeId = 11, kPublishId = 10;
constexpr uint32_t kMaxKeepAlive = 3600, kMaxTimeoutS = 60;

atptask_handle_t g_task = nullptr;
// The AT task is a thread of one boot's kernel: a later boot makes its own.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_task = nullptr; });

// The record of an enabled instance with its client, or null (traced).
mqtt_at_instance *record(uint8_t instance) { return g_mqtt_at.record(instance); }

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

template <typename F>
void each_enabled(const Cmd &c, F line_of) {
  atmq::each_enabled(g_mqtt_at, c, line_of);
}

// ---- the commands ---------------------------------------------------------------------
// <enable> 0: refused while connected; the TLS instance given back.
void disable(const Cmd &c, uint8_t n) {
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
  if (!set_host(r, host)) return c.cme(3);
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
    MQTT_TRACE_AS(c.source, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "Generic Message callback not set :%d", (int)rc);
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

uint32_t head_size(const mqtt_at_msg &m) { return static_cast<uint32_t>(std::strlen(m.topic) + 64); }
int head(char *out, uint32_t size, unsigned n, const mqtt_at_msg &m) {
  return std::snprintf(out, size, "\r\n%s: %u,%s,%lu\r\n<<<\r\n", "#MQREAD", n, m.topic, (unsigned long)m.payload_len);
}

// ---- read forms ----------------------------------------------------------------------
void mqcfg_read(const Cmd &c) {
  each_enabled(c, [&](uint8_t n, mqtt_at_instance *r) {
    uint8_t cid = 0;
    if (ymra_mqtt_conf(r->client, 1, YMRA_MQTT_OPT_GET_PDP_CID, &cid) != 0) return 1102;
    return c.out(r->host ? c.line("%s: %u,%s,%u,%u,%u", "#MQCFG", (unsigned)n, r->host, (unsigned)r->port,
                                  (unsigned)cid, (unsigned)r->ssl)
                         : c.line("%s: %u,\"\",,,0", "#MQCFG", (unsigned)n));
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

int32_t keepalive_of(ymra_mqtt_handle h, uint16_t *ka, uint8_t *clean) {
  return ymra_mqtt_conf(h, 1, YMRA_MQTT_OPT_GET_KEEPALIVE, ka) != 0 ||
                 ymra_mqtt_conf(h, 1, YMRA_MQTT_OPT_GET_CLEAN_SESSION, clean) != 0
             ? -1
             : 0;
}
int32_t timeout_of(ymra_mqtt_handle h, uint32_t *ms) { return ymra_mqtt_conf(h, 1, YMRA_MQTT_OPT_GET_CMD_TIMEOUT, ms); }

// ---- the table and the dispatch ---------------------------------------------------------
void mqsub_set(const Cmd &c) { topic_cmd(c, true); }
void mquns_set(const Cmd &c) { topic_cmd(c, false); }

constexpr atmq::Shape<MqttFamily> kShape{
    .fam = g_mqtt_at, .en = "#MQEN", .read = "#MQREAD",
    .en_count = {3, "Incomplete arguments"}, .unavailable = "mqtt_at_clientIsAvailable is False",
    .init_failed = 1100, .deinit_failed = 1101, .client_init = mqtt_at_clientInit,
    .client_deinit = mqtt_at_clientDeinit, .disable = disable,
    .read_count = {3, nullptr}, .read_instance = {3, "instance Num is incorrect"},
    .item_failed = "mqtt_at_MsgQGetItem failed", .free_failed = "mqtt_at_MsgQFreeMsg failed",
    .mismatch_numbers = false, .head_size = head_size, .head = head, .unread_failed = 0,
    .no_form = -1, .default_names_row = false, .trace_not_found = false,
    .keepalive = "#MQCFG2", .timeout = "#MQTCFG", .conn = "#MQCONN", .keepalive_of = keepalive_of,
    .timeout_of = timeout_of, .status = ymra_mqtt_getClientStatus, .unreadable = 1102};

constexpr atmq::Row kCommands[] = {
    {"#MQEN", atmq::enable<kShape>, atmq::enable_read<kShape>, "#MQEN: (1-2),(0-1)"},
    {"#MQCFG", mqcfg_set, mqcfg_read, "#MQCFG: (1-2),512,(1-65535),(1-6),(0-1)"},
    {"#MQCFG2", mqcfg2_set, atmq::keepalive_read<kShape>, "#MQCFG2: (1-2),(1-3600),(0-1)"},
    {"#MQWCFG", mqwcfg_set, mqwcfg_read, "#MQWCFG: (1-2),(0-1),(0-1),(0-2),256,1024"},
    {"#MQTCFG", mqtcfg_set, atmq::timeout_read<kShape>, "#MQTCFG: (1-2),(1-60)"},
    {"#MQCONN", mqconn_set, atmq::conn_read<kShape>, "#MQCONN: (1-2),512,512,512"},
    {"#MQDISC", mqdisc_set, nullptr, "#MQDISC: (1-2)"},
    {"#MQSUB", mqsub_set, nullptr, "#MQSUB: (1-2),256"},
    {"#MQUNS", mquns_set, nullptr, "#MQUNS: (1-2),256"},
    {"#MQPUBS", mqpubs_set, nullptr, "#MQPUBS: (1-2),256,(0-1),(0-2),65536"},
    {"#MQREAD", atmq::read_message<kShape>, atmq::read_count<kShape>, "#MQREAD: (1-2),(1-30)"},
};

}  // namespace

extern "C" void app_init_MQTT(ymra_atp_handle_t h) { atmq::install<kShape, kCommands>(h, &g_task); }
