// The AT MQTT-SN commands: one table of sixteen rows {name, set handler,
// read handler, test reply} served by the dispatch both families share
// (atmq_commands.h) on the family's AT task, and a handler per command
// that is the family's own. Every handler ends its command exactly once.
// State and decisions: atmqttsn.h.
#include "atmqttsn.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "atmq_commands.h"
#include "atmqttsn_internal.h"
#include "atpdp.h"
#include "zelt_boot.h"

namespace {

using namespace atmq;

constexpr uint32_t kMaxKeepAlive = 3600, kMaxTimeoutS = 60;
constexpr size_t kMaxClientId = 23;

atptask_handle_t g_task = nullptr;
// The AT task is a thread of one boot's kernel: a later boot makes its own.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_task = nullptr; });

#define COUNT(c, n)                                                       \
  do {                                                                    \
    if ((c).count() != (n)) REFUSE(c, 277, "Parameter is incorrect");     \
  } while (0)

// The record of an enabled instance with its client, or null.
mqttsn_at_instance *record(uint8_t instance) { return g_mqttsn_at.record(instance); }

// The client status; false when it cannot be read.
bool status(mqttsn_at_instance *r, uint8_t *st) { return ymra_mqttsn_getClientStatus(r->client, st) == 0; }

bool logged_in(uint8_t st) {
  return st == YMRA_MQTTSN_STATUS_SOCKET || st == YMRA_MQTTSN_STATUS_CONNECTED || st == YMRA_MQTTSN_STATUS_ASLEEP;
}

// The instance, its record and its status, or the answer already given.
struct Target {
  mqttsn_at_instance *r = nullptr;
  uint8_t st = 0;
};
bool target(const Cmd &c, const char *arg, Target *t, bool wide = false) {
  uint8_t n = 0;
  uint32_t n32 = 0;
  const bool converted = wide ? (u32(arg, &n32) && n32 <= 255) : u8(arg, &n);
  if (wide) n = static_cast<uint8_t>(n32);
  if (!converted || !(t->r = record(n))) {
    c.cme(3);
    return false;
  }
  if (!status(t->r, &t->st)) {
    c.cme(3);
    return false;
  }
  return true;
}

// A 16-bit decimal topic id.
bool topic_id(const char *text, uint16_t *id) {
  uint32_t v = 0;
  if (!u32(text, &v) || v > 0xFFFF) return false;
  *id = static_cast<uint16_t>(v);
  return true;
}

// The topic of #MQSNSUB and #MQSNUNS by its type: not empty; at most two
// characters for the types 1 and 2; for type 1 the predefined topic id.
// False once refused.
bool topic_of(const Cmd &c, const char *text, uint8_t type, uint16_t *id) {
  if (!text || !*text || (type != SN_TOPIC_ID_TYPE_NORMAL && std::strlen(text) > 2)) {
    MQTT_TRACE_AS(c.source, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "invalid topic");
    c.cme(3);
    return false;
  }
  if (type == SN_TOPIC_ID_TYPE_PREDEF && !topic_id(text, id)) {
    MQTT_TRACE_AS(c.source, TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "Predefined Topic Id is incorrect");
    c.cme(3);
    return false;
  }
  return true;
}

template <typename F>
void each_enabled(const Cmd &c, F line_of) {
  atmq::each_enabled(g_mqttsn_at, c, line_of);
}

// ---- the set forms ---------------------------------------------------------------------
// <enable> 0: refused while logged in.
void disable(const Cmd &c, uint8_t n) {
  mqttsn_at_instance *r = record(n);
  uint8_t st = 0;
  if (!r || !status(r, &st)) return c.cme(3);
  if (logged_in(st)) REFUSE(c, 1214, "Client connected, Cannot perform deinit: %d", (int)st);
  if (mqttsn_at_clientDeinit(n) != 1) return c.cme(1201);
  c.ok();
}

void cfg_set(const Cmd &c) {
  COUNT(c, 4);
  uint8_t n = 0;
  uint32_t port = 0, cid = 0;
  if (!u8(c.arg(0), &n)) return c.cme(3);
  char *host = unquote(c.arg(1));
  if (!host || !*host) REFUSE(c, 3, "Host name is empty");
  if (!*c.arg(2)) REFUSE(c, 3, "Port is empty");
  if (!u32(c.arg(2), &port) || port >= 65536) REFUSE(c, 3, "Port number is invalid");
  if (!u32(c.arg(3), &cid) || cid < 1 || cid > 6) REFUSE(c, 3, "cid is invalid");
  mqttsn_at_instance *r = record(n);
  uint8_t st = 0;
  if (!r || !status(r, &st)) return c.cme(3);
  if (logged_in(st)) REFUSE(c, 1214, "Cannot perform confiuration. Already logged in: %d", (int)st);
  r->port = static_cast<uint16_t>(port);
  if (!set_host(r, host)) return c.cme(3);
  int32_t icid = static_cast<int32_t>(cid);
  if (ymra_mqttsn_conf(r->client, 1, YMRA_MQTTSN_OPT_PDP_CID, &icid) != 0) return c.cme(1202);
  ymra_pdp_handle pdp = nullptr;
  if (atpdp_utils_sgact_get_var(ATPDP_VAR_HANDLE, static_cast<uint8_t>(cid), &pdp) != 1 || !pdp)
    REFUSE(c, 3, "Get PDP Handle Failed");
  if (ymra_mqttsn_conf(r->client, 1, YMRA_MQTTSN_OPT_PDP_HANDLE, pdp) != 0) return c.cme(1202);
  c.ok();
}

void cfg2_set(const Cmd &c) {
  COUNT(c, 3);
  uint8_t n = 0, clean = 0;
  uint32_t ka = 0;
  if (!u8(c.arg(0), &n)) return c.cme(3);
  if (!*c.arg(1) || !u32(c.arg(1), &ka) || ka >= 65536) REFUSE(c, 3, "Keepalive is incorrect");
  if (ka == 0 || ka > kMaxKeepAlive) REFUSE(c, 3, "Keepalive is invalid");
  if (!flag(c.arg(2), &clean)) return c.cme(3);
  mqttsn_at_instance *r = record(n);
  uint8_t st = 0;
  if (!r || !status(r, &st)) return c.cme(3);
  if (logged_in(st)) REFUSE(c, 1214, "Cannot perform configuration. Already logged in: %d", (int)st);
  uint32_t clean32 = clean;
  if (ymra_mqttsn_conf(r->client, 1, YMRA_MQTTSN_OPT_KEEPALIVE, &ka) != 0 ||
      ymra_mqttsn_conf(r->client, 1, YMRA_MQTTSN_OPT_CLEAN_SESSION, &clean32) != 0)
    return c.cme(1202);
  c.ok();
}

void tcfg_set(const Cmd &c) {
  COUNT(c, 2);
  uint32_t n = 0, t = 0;
  if (!u32(c.arg(0), &n) || n > 255) return c.cme(3);
  if (!*c.arg(1) || !u32(c.arg(1), &t) || t > kMaxTimeoutS || t == 0) REFUSE(c, 3, "Pkt timeout is invalid");
  Target tg;
  if (!target(c, c.arg(0), &tg, true)) return;
  if (logged_in(tg.st)) REFUSE(c, 1214, "Cannot perform configuration. Already logged in: %d", (int)tg.st);
  uint32_t ms = t * 1000;
  if (ymra_mqttsn_conf(tg.r->client, 1, YMRA_MQTTSN_OPT_CMD_TIMEOUT, &ms) != 0) return c.cme(1202);
  c.ok();
}

void wcfg_set(const Cmd &c) {
  uint8_t will = 0, retain = 0, qos = 0;
  if (c.count() < 2 || !flag(c.arg(1), &will)) return c.cme(3);
  COUNT(c, will ? 6u : 2u);
  Target tg;
  if (!target(c, c.arg(0), &tg)) return;
  if (tg.st == YMRA_MQTTSN_STATUS_CONNECTED || tg.st == YMRA_MQTTSN_STATUS_ASLEEP)
    REFUSE(c, 1214, "Already connected: %d", (int)tg.st);
  ymra_mqttsn_will w{};
  if (will) {
    if (std::strlen(c.arg(3)) != 1 || !u8(c.arg(3), &qos) || qos > 2) REFUSE(c, 3, "will qos is incorrect");
    if (!flag(c.arg(2), &retain)) REFUSE(c, 3, "will qos is incorrect");
    char *topic = unquote(c.arg(4));
    char *msg = unquote(c.arg(5));
    if (!*topic && !*msg) REFUSE(c, 3, "topic or message is empty");
    if (!*topic) REFUSE(c, 3, "topic is empty");
    if (!*msg) REFUSE(c, 3, "Message is empty");
    w = {1, qos, retain, topic, msg, static_cast<uint32_t>(std::strlen(msg) & 0xFFFF)};
  }
  if (ymra_mqttsn_conf(tg.r->client, 1, YMRA_MQTTSN_OPT_WILL, &w) != 0) REFUSE(c, 1202, "Set last will failed");
  c.ok();
}

void sock_set(const Cmd &c) {
  COUNT(c, 2);
  uint8_t create = 0;
  if (!u8(c.arg(1), &create)) REFUSE(c, 3, "<create> is incorrect");
  if (create > 1) REFUSE(c, 3, "<create> value is incorrect");
  Target tg;
  if (!target(c, c.arg(0), &tg)) return;
  if (create) {
    if (tg.st != YMRA_MQTTSN_STATUS_DISCONNECTED)
      REFUSE(c, 1214, "Invalid client status. Cannot create socket: %d", (int)tg.st);
    if (ymra_mqttsn_socket(tg.r->client, tg.r->host ? tg.r->host : "", tg.r->port) != 0) return c.cme(1204);
    tg.r->socket = 1;
    return c.ok();
  }
  if (tg.st != YMRA_MQTTSN_STATUS_SOCKET) REFUSE(c, 1214, "Invalid client status. Cannot delete socket");
  if (ymra_mqttsn_disconnect(tg.r->client) != 0) return c.cme(1204);
  tg.r->socket = 0;
  c.ok();
}

void conn_set(const Cmd &c) {
  COUNT(c, 2);
  uint8_t n = 0;
  if (!u8(c.arg(0), &n)) return c.cme(3);
  char *id = unquote(c.arg(1));
  if (!id || !*id) REFUSE(c, 3, "client ID is empty");
  if (std::strlen(id) > kMaxClientId) REFUSE(c, 3, "client ID is incorrect");
  Target tg;
  if (!target(c, c.arg(0), &tg)) return;
  if (tg.st == YMRA_MQTTSN_STATUS_CONNECTED || tg.st == YMRA_MQTTSN_STATUS_ASLEEP)
    REFUSE(c, 3, "Cannot perform connection. Already connected: %d", (int)tg.st);
  if (tg.st != YMRA_MQTTSN_STATUS_SOCKET) REFUSE(c, 1214, "Cannot perform connection: %d", (int)tg.st);
  if (ymra_mqttsn_conf(tg.r->client, 1, YMRA_MQTTSN_OPT_CLIENT_ID, id) != 0) return c.cme(1202);
  uint8_t code = 0;
  if (ymra_mqttsn_connect(tg.r->client, &code) != 0 || code != 0) REFUSE(c, 1205, "Connect failed: %d", (int)code);
  c.ok();
}

void disc_set(const Cmd &c) {
  COUNT(c, 1);
  Target tg;
  if (!target(c, c.arg(0), &tg)) return;
  if (tg.st != YMRA_MQTTSN_STATUS_CONNECTED) REFUSE(c, 1214, "Client not connected. Canot disconnect: %d", (int)tg.st);
  if (ymra_mqttsn_disconnect(tg.r->client) != 0) return c.cme(1206);
  tg.r->socket = 0;
  c.ok();
}

void reg_set(const Cmd &c) {
  COUNT(c, 2);
  char *topic = unquote(c.arg(1));
  Target tg;
  if (!topic || !*topic) REFUSE(c, 3, "topic is empty");
  if (!target(c, c.arg(0), &tg)) return;
  if (tg.st != YMRA_MQTTSN_STATUS_CONNECTED)
    REFUSE(c, 1214, "Client not connected. Cannot send Register: %d", (int)tg.st);
  uint16_t id = 0;
  uint8_t code = 0;
  if (ymra_mqttsn_register(tg.r->client, topic, &id, &code) != 0 || code != 0)
    REFUSE(c, 1209, "Register failed: %d", (int)code);
  c.line("%s: %d", "#MQSNREG", (int)id);
  c.ok();
}

void sub_set(const Cmd &c) {
  COUNT(c, 4);
  uint8_t n = 0, qos = 0, type = 0;
  uint16_t id = 0;
  if (!u8(c.arg(0), &n)) return c.cme(3);
  if (std::strlen(c.arg(1)) != 1) REFUSE(c, 3, "qos is incorrect");
  if (!u8(c.arg(1), &qos) || qos > 2) REFUSE(c, 3, "qos is invalid");
  if (!u8(c.arg(2), &type) || type > 2) REFUSE(c, 3, "Topic Type is incorrect");
  char *topic = unquote(c.arg(3));
  if (!topic_of(c, topic, type, &id)) return;
  Target tg;
  if (!target(c, c.arg(0), &tg)) return;
  if (tg.st != YMRA_MQTTSN_STATUS_CONNECTED) REFUSE(c, 1214, "Client not connected: %d", (int)tg.st);
  uint16_t granted = 0;
  uint8_t code = 0;
  if (ymra_mqttsn_subscribe(tg.r->client, qos, type, type == SN_TOPIC_ID_TYPE_PREDEF ? nullptr : topic, id, &granted,
                            &code) != 0 ||
      code != 0)
    REFUSE(c, 1209, "Subscribe failed: %d", (int)code);
  if (type == SN_TOPIC_ID_TYPE_NORMAL)
    c.line("%s: %d,%d", "#MQSNSUB", (int)qos, (int)granted);
  else
    c.line("%s: %d", "#MQSNSUB", (int)qos);
  c.ok();
}

void uns_set(const Cmd &c) {
  COUNT(c, 3);
  uint8_t n = 0, type = 0;
  uint16_t id = 0;
  if (!u8(c.arg(0), &n)) return c.cme(3);
  if (!u8(c.arg(1), &type) || type > 2) REFUSE(c, 3, "Topic Type is incorrect");
  char *topic = unquote(c.arg(2));
  if (!topic_of(c, topic, type, &id)) return;
  Target tg;
  if (!target(c, c.arg(0), &tg)) return;
  if (tg.st != YMRA_MQTTSN_STATUS_CONNECTED) REFUSE(c, 1214, "Client not connected: %d", (int)tg.st);
  if (ymra_mqttsn_unsubscribe(tg.r->client, type, type == SN_TOPIC_ID_TYPE_PREDEF ? nullptr : topic, id) != 0)
    return c.cme(1210);
  c.ok();
}

void pubs_set(const Cmd &c) {
  COUNT(c, 6);
  char *topic = unquote(c.arg(2));
  char *msg = at_utils_strip_quotes(c.arg(5));
  uint8_t n = 0, type = 0, retain = 0, qos = 0;
  uint16_t id = 0;
  if (!u8(c.arg(0), &n)) return c.cme(3);
  if (!u8(c.arg(1), &type) || type > 2) REFUSE(c, 3, "Topic Type is incorrect");
  if (!topic || !*topic || std::strlen(topic) > 2) REFUSE(c, 3, "invalid topic");
  if (type != SN_TOPIC_ID_TYPE_SHORT && !topic_id(topic, &id)) REFUSE(c, 3, "Topic Id is incorrect");
  if (type == SN_TOPIC_ID_TYPE_SHORT && std::strlen(topic) != 2) REFUSE(c, 3, "invalid topic");
  if (!flag(c.arg(3), &retain)) REFUSE(c, 3, "retain is invalid");
  if (std::strlen(c.arg(4)) != 1 || !u8(c.arg(4), &qos) || qos > 3) REFUSE(c, 3, "will qos is incorrect");
  Target tg;
  if (!target(c, c.arg(0), &tg)) return;
  const bool allowed = (tg.st == YMRA_MQTTSN_STATUS_CONNECTED && qos <= 2) ||
                       (tg.st == YMRA_MQTTSN_STATUS_SOCKET && qos == SN_QOS_MINUS_ONE);
  if (!allowed) REFUSE(c, 1214, "Status is invalid. Cannot perform publish: %d", (int)tg.st);
  uint8_t code = 0;
  if (ymra_mqttsn_publish(tg.r->client, qos, retain, type, id, type == SN_TOPIC_ID_TYPE_SHORT ? topic : nullptr,
                          msg ? msg : "", 0, &code) != 0 ||
      code != 0)
    REFUSE(c, 1208, "Publish failed: %d", (int)code);
  c.ok();
}

uint32_t head_size(const mqttsn_at_msg &) { return kLineBytes; }
int head(char *out, uint32_t size, unsigned n, const mqttsn_at_msg &m) {
  return std::snprintf(out, size, "\r\n%s: %u,%d,%s,%u\r\n<<<\r\n", "#MQSNREAD", n, (int)m.topic_type, m.topic,
                       (unsigned)m.payload_len);
}

void wtup_set(const Cmd &c) {
  uint8_t will = 0, retain = 0, qos = 0;
  if (c.count() < 2 || !flag(c.arg(1), &will)) return c.cme(3);
  COUNT(c, will ? 5u : 2u);
  Target tg;
  if (!target(c, c.arg(0), &tg)) return;
  if (tg.st != YMRA_MQTTSN_STATUS_CONNECTED)
    REFUSE(c, 1214, "Client not connected. Cannot send will topic update: %d", (int)tg.st);
  ymra_mqttsn_will w{};
  if (will) {
    if (std::strlen(c.arg(3)) != 1) REFUSE(c, 3, "will qos is invalid");
    if (!u8(c.arg(3), &qos) || qos > 2) REFUSE(c, 3, "will qos is incorrect");
    if (!flag(c.arg(2), &retain)) REFUSE(c, 3, "will qos is incorrect");
    char *topic = unquote(c.arg(4));
    if (!*topic) REFUSE(c, 3, "topic is empty");
    w = {1, qos, retain, topic, nullptr, 0};
  }
  uint8_t code = 0;
  const int32_t rc = ymra_mqttsn_willTopicUpdate(tg.r->client, will ? &w : nullptr, &code);
  if (rc != 0 || code != 0) REFUSE(c, 1211, "Set last will failed, %d, %d", (int)rc, (int)code);
  MQTT_TRACE_AS(c.source, TC_GENERIC, YMRA_TRACE_LEVEL_INFO, "Update last will succeeded");
  c.ok();
}

void wmup_set(const Cmd &c) {
  COUNT(c, 2);
  char *msg = unquote(c.arg(1));
  if (!msg) REFUSE(c, 3, "Invalid Message");
  if (!*msg) REFUSE(c, 3, "Message is empty");
  Target tg;
  if (!target(c, c.arg(0), &tg)) return;
  if (tg.st != YMRA_MQTTSN_STATUS_CONNECTED) REFUSE(c, 1214, "Client not connected: %d", (int)tg.st);
  uint8_t code = 0;
  const uint16_t len = static_cast<uint16_t>(std::strlen(msg) & 0xFFFF);
  if (ymra_mqttsn_willMsgUpdate(tg.r->client, msg, len, &code) != 0 || code != 0) return c.cme(1212);
  c.ok();
}

void state_set(const Cmd &c) {
  if (c.count() < 2) return c.cme(277);
  COUNT(c, std::strcmp(c.arg(1), "1") == 0 ? 3u : 2u);
  uint32_t n = 0, state = 0;
  if (!u32(c.arg(0), &n) || n > 255) return c.cme(3);
  if (!*c.arg(1)) REFUSE(c, 3, "state length is zero");
  if (!u32(c.arg(1), &state)) REFUSE(c, 3, "state conversion failed");
  if (state > 2) REFUSE(c, 3, "state range is invalid");
  mqttsn_at_instance *r = record(static_cast<uint8_t>(n));
  if (!r) return c.cme(3);
  uint8_t st = 0;
  if (!status(r, &st)) return c.cme(1214);
  if (st == YMRA_MQTTSN_STATUS_ASLEEP && state == 2) {
    if (ymra_mqttsn_awake(r->client) != 0) REFUSE(c, 1213, "Set Awake state Failed");
    r->awake = 1;
    return c.ok();
  }
  if (st == YMRA_MQTTSN_STATUS_ASLEEP && state == 0) {
    uint8_t code = 0;
    if (ymra_mqttsn_connect(r->client, &code) != 0 || code != 0) REFUSE(c, 1213, "Set Active state Failed");
    r->sleep_duration = 0;
    r->awake = 0;
    return c.ok();
  }
  if (st == YMRA_MQTTSN_STATUS_CONNECTED && state == 1) {
    uint32_t duration = 0;
    if (!*c.arg(2)) REFUSE(c, 3, "duration length is zero");
    if (!u32(c.arg(2), &duration)) REFUSE(c, 3, "duration convertion failed");
    if (duration == 0) REFUSE(c, 3, "duration value is zero");
    if (ymra_mqttsn_sleep(r->client, static_cast<uint16_t>(duration & 0xFFFF)) != 0)
      REFUSE(c, 1213, "Set Awake state Failed");
    r->sleep_duration = duration;
    r->awake = 0;
    return c.ok();
  }
  REFUSE(c, 1214, "Unexpected state: %d, %d", (int)st, (int)state);
}

// ---- the read forms -------------------------------------------------------------------
void cfg_read(const Cmd &c) {
  each_enabled(c, [&](uint8_t n, mqttsn_at_instance *r) {
    uint8_t cid = 0;
    if (ymra_mqttsn_conf(r->client, 1, YMRA_MQTTSN_OPT_GET_PDP_CID, &cid) != 0) return 1202;
    if (!r->host) {
      c.line("#MQSNCFG: ,\"\",,");
      c.ok();
      return -1;
    }
    return c.out(c.line("%s: %u,%s,%u,%u", "#MQSNCFG", (unsigned)n, r->host, (unsigned)r->port, (unsigned)cid));
  });
}

void wcfg_read(const Cmd &c) {
  each_enabled(c, [&](uint8_t n, mqttsn_at_instance *r) {
    ymra_mqttsn_will w{};
    if (ymra_mqttsn_conf(r->client, 1, YMRA_MQTTSN_OPT_GET_WILL, &w) != 0) return 1202;
    return c.out(w.flag ? c.line("%s: %d,%d,%d,%d,%s,%s", "#MQSNWCFG", (int)n, 1, (int)w.retain, (int)w.qos,
                                 w.topic ? w.topic : "", w.message ? w.message : "")
                        : c.line("%s: %d,0", "#MQSNWCFG", (int)n));
  });
}

void sock_read(const Cmd &c) {
  each_enabled(c, [&](uint8_t n, mqttsn_at_instance *r) {
    uint8_t st = 0;
    const bool open = status(r, &st) && st != YMRA_MQTTSN_STATUS_DISCONNECTED && r->socket;
    return c.out(c.line("%s: %u,%d", "#MQSNSOCK", (unsigned)n, open ? 1 : 0));
  });
}

void state_read(const Cmd &c) {
  each_enabled(c, [&](uint8_t n, mqttsn_at_instance *r) {
    uint8_t st = 0;
    if (!status(r, &st)) return 3;
    if (st != YMRA_MQTTSN_STATUS_ASLEEP) r->awake = 0;
    if (st == YMRA_MQTTSN_STATUS_ASLEEP && r->awake) return c.out(c.line("%s: %u,%d", "#MQSNSTATE", (unsigned)n, 2));
    if (st == YMRA_MQTTSN_STATUS_ASLEEP)
      return c.out(c.line("%s: %u,%d,%d", "#MQSNSTATE", (unsigned)n, 1, (int)r->sleep_duration));
    return c.out(c.line("%s: %u,%d", "#MQSNSTATE", (unsigned)n, 0));
  });
}

int32_t keepalive_of(ymra_mqttsn_handle h, uint16_t *ka, uint8_t *clean) {
  if (ymra_mqttsn_conf(h, 1, YMRA_MQTTSN_OPT_GET_KEEPALIVE, ka) != 0) return -1;
  return ymra_mqttsn_conf(h, 1, YMRA_MQTTSN_OPT_GET_CLEAN_SESSION, clean);
}
int32_t timeout_of(ymra_mqttsn_handle h, uint32_t *ms) {
  return ymra_mqttsn_conf(h, 1, YMRA_MQTTSN_OPT_GET_CMD_TIMEOUT, ms);
}

// ---- the table and the dispatch ---------------------------------------------------------
constexpr atmq::Shape<MqttsnFamily> kShape{
    .fam = g_mqttsn_at, .en = "#MQSNEN", .read = "#MQSNREAD",
    .en_count = {277, "Parameter is incorrect"}, .unavailable = "mqttsn_at_clientIsAvailable is False",
    .init_failed = 1200, .deinit_failed = 1201, .client_init = mqttsn_at_clientInit,
    .client_deinit = mqttsn_at_clientDeinit, .disable = disable,
    .read_count = {277, "Parameter is incorrect"}, .read_instance = {3, nullptr},
    .item_failed = "mqttsn_at_MsgQGetItem failed", .free_failed = "mqttsn_at_MsgQFreeMsg failed",
    .mismatch_numbers = true, .head_size = head_size, .head = head, .unread_failed = 23,
    .no_form = 4, .default_names_row = true, .trace_not_found = true,
    .keepalive = "#MQSNCFG2", .timeout = "#MQSNTCFG", .conn = "#MQSNCONN", .keepalive_of = keepalive_of,
    .timeout_of = timeout_of, .status = ymra_mqttsn_getClientStatus, .unreadable = 1202};

constexpr atmq::Row atmqttsn_cmd_table[] = {
    {"#MQSNEN", atmq::enable<kShape>, atmq::enable_read<kShape>, "#MQSNEN: (1-2),(0-1)"},
    {"#MQSNCFG", cfg_set, cfg_read, "#MQSNCFG: (1-2),512,(1-65535),(1-6)"},
    {"#MQSNCFG2", cfg2_set, atmq::keepalive_read<kShape>, "#MQSNCFG2: (1-2),(1-3600),(0-1)"},
    {"#MQSNWCFG", wcfg_set, wcfg_read, "#MQSNWCFG: (1-2),(0-1),(0-1),(0-2),256,1024"},
    {"#MQSNTCFG", tcfg_set, atmq::timeout_read<kShape>, "#MQSNTCFG: (1-2),(1-60)"},
    {"#MQSNSOCK", sock_set, sock_read, "#MQSNSOCK: (1-2),(0-1)"},
    {"#MQSNCONN", conn_set, atmq::conn_read<kShape>, "#MQSNCONN: (1-2),23"},
    {"#MQSNDISC", disc_set, nullptr, "#MQSNDISC: (1-2)"},
    {"#MQSNREG", reg_set, nullptr, "#MQSNREG: (1-2),256"},
    {"#MQSNSUB", sub_set, nullptr, "#MQSNSUB: (1-2),(0-2),(0-2),256"},
    {"#MQSNUNS", uns_set, nullptr, "#MQSNUNS: (1-2),(0-2),256"},
    {"#MQSNPUBS", pubs_set, nullptr, "#MQSNPUBS: (1-2),(0-2),2,(0-1),(0-3),1024"},
    {"#MQSNREAD", atmq::read_message<kShape>, atmq::read_count<kShape>, "#MQSNREAD: (1-2),(1-30)"},
    {"#MQSNWTUP", wtup_set, nullptr, "#MQSNWTUP: (1-2),(0-1),(0-1),(0-2),256"},
    {"#MQSNWMUP", wmup_set, nullptr, "#MQSNWMUP: (1-2),1024"},
    {"#MQSNSTATE", state_set, state_read, "#MQSNSTATE: (1-2),(0-2),(1-3600)"},
};

}  // namespace

extern "C" void app_init_MQTTSN(ymra_atp_handle_t h) { atmq::install<kShape, atmqttsn_cmd_table>(h, &g_task); }
