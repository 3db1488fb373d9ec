// A test LWM2M server and bootstrap server, a test peer on Debian's
// libcoap (libcoap-3-openssl) through its installed API.
//
//   lwm2m_server [--address A] [--port P] [--psk-port Q --identity ID --key KEY] [--psk ID2:KEY2]...
//                [--loss SPEC] [--log LEVEL] [--idle S]
//
// It listens on A:P (UDP, default 0.0.0.0:5683) and, with --psk-port, on
// A:Q for DTLS with pre-shared keys: the key of the identity the client
// names, from --identity/--key and each --psk (ID is also the identity
// hint); an unknown identity fails the handshake. Each handshake's
// identity is an event "psk" (known true or false). It serves
//   POST /rd?ep=..  Register: 2.01 with Location-Path rd/<n>
//   POST /rd/<n>    Update: 2.04;  DELETE /rd/<n>: De-register, 2.02
//   POST /bs?ep=..  Bootstrap-Request: 2.04
// With --bootstrap DM-URI[,SSID[,LIFETIME[,IDENTITY,KEY-HEX]]] it is a
// bootstrap server: after its 2.04 to a Bootstrap-Request it deletes /0
// and /1, writes the DM server's Security instance /0/1 (security mode 0,
// pre-shared key, with an identity and key, else 3, no security) and its
// Server instance /1/1 in TLV, and sends Bootstrap-Finish (POST /bs), one
// request after the answer of the one before; --bootstrap-self 1 writes
// only the bootstrap server's own instance /0/0 in place of /0/1 and /1/1;
// --bootstrap-hold 1 answers the request and leaves the rest to commands.
// Each step's answer is a bootstrap-step event, the end bootstrap-done.
// and sends the device-management operations back over the session the
// client last registered or bootstrapped on (or one opened with connect).
// Commands, one a line on stdin:
//   connect HOST PORT (a session from the server's address to a client
//   that has not registered) | get PATH [ACCEPT] | observe PATH [ACCEPT] | cancel PATH
//   reset PATH (the next notification of PATH's observation is answered
//   with a reset and the observation forgotten)
//   discover PATH | put PATH FORMAT HEX | post PATH [FORMAT HEX] | delete PATH
//   attr PATH QUERY | bench PATH COUNT [ACCEPT] | loss SPEC | quit
//   drop (the server stops holding the client's session, event dropped)
// Events, one JSON object a line on stdout: ready, register, update,
// deregister, bootstrap, dtls (a DTLS session new or connected, with at_us
// of a steady clock, as register has; gone when a session ended), response (code, format, observe, payload in hex,
// length, ms from send to answer), timeout, bench (every sample's ms).
// --log sets libcoap's log level (7 debug; its lines go to stderr); --idle
// ends a client's session (DTLS association included) after S idle seconds.
// loss hands libcoap's packet-loss setting (datagrams it sends, counted
// from the start, or a percentage) over.
#include <arpa/inet.h>
#include <coap3/coap.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

coap_context_t *g_ctx;
coap_address_t g_listen;  // the server's own address: a connect sends from it
std::map<std::string, std::string> g_keys;  // pre-shared key by identity
coap_session_t *g_session;  // where operations go
int g_registrations;
bool g_quit;

struct Pending {
  std::string op;
  std::chrono::steady_clock::time_point sent;
  std::string path;
  bool reset = false;  // answer the next notification with a reset
};
std::map<std::string, Pending> g_pending;  // by token (hex)
// An upload past one block goes in Block1 blocks of 1,024 bytes, one per
// 2.31, with Size1 and no other options (no Request-Tag: the client takes
// option numbers up to 60 only).
struct Upload {
  std::string op, path;
  int format = -1;
  std::vector<uint8_t> data;
  unsigned next = 0;
} g_upload;
constexpr size_t kBlock = 1024;

struct Bench {
  int left = 0;
  std::string path;
  int accept = -1;
  std::vector<double> ms;
} g_bench;

std::string hex(const uint8_t *p, size_t n) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
std::vector<uint8_t> unhex(const std::string &h) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
  return b;
}
std::string text(const uint8_t *p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++)
    if (p[i] >= 32 && p[i] < 127 && p[i] != '"' && p[i] != '\\') s += char(p[i]);
  return s;
}
// Microseconds of a steady clock: the times of the "register" and "dtls"
// events (the bench takes their differences).
long long now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void emit(const std::string &json) {
  std::fputs(json.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
std::string code_text(coap_pdu_code_t c) {
  char b[24];
  std::snprintf(b, sizeof b, "%d.%02d", int(c) >> 5, int(c) & 31);
  return b;
}
std::string query_of(const coap_string_t *q) { return q ? text(q->s, q->length) : ""; }
std::string peer_of(coap_session_t *s) {
  const coap_address_t *a = coap_session_get_addr_remote(s);
  char host[64] = "";
  if (a->addr.sa.sa_family == AF_INET) inet_ntop(AF_INET, &a->addr.sin.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a->addr.sin.sin_port));
}
void use_session(coap_session_t *s) {
  if (s == g_session) return;
  if (g_session) coap_session_release(g_session);
  g_session = coap_session_reference(s);
}
bool body(const coap_pdu_t *pdu, std::string *out, size_t *length) {
  size_t len = 0, offset = 0, total = 0;
  const uint8_t *data = nullptr;
  *length = 0;
  if (!coap_get_data_large(pdu, &len, &data, &offset, &total)) return false;
  *out = hex(data, len);
  *length = len;
  return true;
}

void on_update(coap_resource_t *r, coap_session_t *s, const coap_pdu_t *req, const coap_string_t *q, coap_pdu_t *rsp) {
  use_session(s);
  const coap_str_const_t *path = coap_resource_get_uri_path(r);
  // An Update that carries the object links shows them as register does.
  size_t len = 0;
  const uint8_t *data = nullptr;
  coap_get_data(req, &len, &data);
  const std::string links = len ? ",\"payload\":\"" + text(data, len) + "\"" : "";
  emit("{\"event\":\"update\",\"location\":\"/" + text(path->s, path->length) + "\",\"query\":\"" + query_of(q) + "\"" +
       links + "}");
  coap_pdu_set_code(rsp, COAP_RESPONSE_CODE_CHANGED);
}

std::vector<coap_resource_t *> g_gone;  // de-registered, deleted after the step
void on_deregister(coap_resource_t *r, coap_session_t *, const coap_pdu_t *, const coap_string_t *, coap_pdu_t *rsp) {
  const coap_str_const_t *path = coap_resource_get_uri_path(r);
  emit("{\"event\":\"deregister\",\"location\":\"/" + text(path->s, path->length) + "\"}");
  coap_pdu_set_code(rsp, COAP_RESPONSE_CODE_DELETED);
  g_gone.push_back(r);
}

void on_register(coap_resource_t *, coap_session_t *s, const coap_pdu_t *req, const coap_string_t *q,
                 coap_pdu_t *rsp) {
  use_session(s);
  const std::string n = std::to_string(++g_registrations);
  const std::string where = "rd/" + n;
  coap_resource_t *r = coap_resource_init(coap_new_str_const(reinterpret_cast<const uint8_t *>(where.data()),
                                                             where.size()),
                                          COAP_RESOURCE_FLAGS_RELEASE_URI);
  coap_register_request_handler(r, COAP_REQUEST_POST, on_update);
  coap_register_request_handler(r, COAP_REQUEST_DELETE, on_deregister);
  coap_add_resource(g_ctx, r);
  size_t len = 0;
  const uint8_t *data = nullptr;
  coap_get_data(req, &len, &data);
  emit("{\"event\":\"register\",\"peer\":\"" + peer_of(s) + "\",\"query\":\"" + query_of(q) + "\",\"payload\":\"" +
       text(data, len) + "\",\"location\":\"/" + where + "\",\"at_us\":" + std::to_string(now_us()) + "}");
  coap_pdu_set_code(rsp, COAP_RESPONSE_CODE_CREATED);
  coap_add_option(rsp, COAP_OPTION_LOCATION_PATH, 2, reinterpret_cast<const uint8_t *>("rd"));
  coap_add_option(rsp, COAP_OPTION_LOCATION_PATH, n.size(), reinterpret_cast<const uint8_t *>(n.data()));
}

// ---- bootstrap-server mode ----------------------------------------------------------------
// The provisioning steps, sent one at a time once the Bootstrap-Request is
// answered (a step goes out from the main loop, never from a handler).
struct BootstrapStep {
  coap_pdu_code_t code;
  std::string path;
  std::vector<uint8_t> tlv;
};
std::vector<BootstrapStep> g_bs_plan;
size_t g_bs_next;
bool g_bs_due, g_bs_hold;

// One TLV resource with a value (LwM2M 1.0 TLV: 8-bit id, length in the
// type byte up to 7, else an 8- or 16-bit length field).
void tlv_put(std::vector<uint8_t> &out, unsigned id, const std::vector<uint8_t> &value) {
  const size_t n = value.size();
  if (n < 8) {
    out.push_back(uint8_t(0xC0 | n));
  } else if (n < 256) {
    out.push_back(0xC8);
  } else {
    out.push_back(0xD0);
  }
  out.push_back(uint8_t(id));
  if (n >= 256) out.push_back(uint8_t(n >> 8));
  if (n >= 8) out.push_back(uint8_t(n));
  out.insert(out.end(), value.begin(), value.end());
}
std::vector<uint8_t> tlv_int(long v) {
  std::vector<uint8_t> b;
  int bytes = v >= -128 && v < 128 ? 1 : v >= -32768 && v < 32768 ? 2 : 4;
  for (int i = bytes - 1; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
  return b;
}
std::vector<uint8_t> tlv_text(const std::string &t) { return {t.begin(), t.end()}; }

std::vector<uint8_t> security_instance(const std::string &uri, bool bootstrap, int ssid, const std::string &identity,
                                       const std::string &key_hex) {
  std::vector<uint8_t> t;
  const bool psk = !identity.empty();
  tlv_put(t, 0, tlv_text(uri));
  tlv_put(t, 1, {uint8_t(bootstrap ? 1 : 0)});
  tlv_put(t, 2, tlv_int(psk ? 0 : 3));
  if (psk) {
    tlv_put(t, 3, tlv_text(identity));
    tlv_put(t, 5, unhex(key_hex));
  }
  tlv_put(t, 10, tlv_int(ssid));
  return t;
}

// The plan from --bootstrap's value, or the bootstrap server's own
// instance (self) with the server's own URI.
void plan_bootstrap(const std::string &spec, bool self, const std::string &own_uri) {
  std::vector<std::string> f;
  std::stringstream in(spec);
  for (std::string part; std::getline(in, part, ',');) f.push_back(part);
  const std::string uri = f.empty() ? "" : f[0];
  const int ssid = f.size() > 1 ? std::atoi(f[1].c_str()) : 1;
  const long lifetime = f.size() > 2 ? std::atol(f[2].c_str()) : 86400;
  const std::string identity = f.size() > 4 ? f[3] : "", key = f.size() > 4 ? f[4] : "";
  g_bs_plan = {{COAP_REQUEST_CODE_DELETE, "/0", {}}, {COAP_REQUEST_CODE_DELETE, "/1", {}}};
  if (self) {
    g_bs_plan.push_back({COAP_REQUEST_CODE_PUT, "/0/0", security_instance(own_uri, true, 0, "", "")});
  } else {
    g_bs_plan.push_back({COAP_REQUEST_CODE_PUT, "/0/1", security_instance(uri, false, ssid, identity, key)});
    std::vector<uint8_t> server;
    tlv_put(server, 0, tlv_int(ssid));
    tlv_put(server, 1, tlv_int(lifetime));
    tlv_put(server, 6, {0});
    tlv_put(server, 7, tlv_text("U"));
    g_bs_plan.push_back({COAP_REQUEST_CODE_PUT, "/1/1", server});
  }
  g_bs_plan.push_back({COAP_REQUEST_CODE_POST, "/bs", {}});
}

// The bootstrap-server options (pairs, as the others); own_uri is the
// server's own URI for --bootstrap-self.
void bootstrap_options(int argc, char **argv, const std::string &own_uri) {
  std::string spec;
  bool self = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string o = argv[i], v = argv[i + 1];
    if (o == "--bootstrap") spec = v;
    else if (o == "--bootstrap-self") self = v == "1";
    else if (o == "--bootstrap-hold") g_bs_hold = v == "1";
  }
  if (!spec.empty() || self) plan_bootstrap(spec, self, own_uri);
}

bool send(const std::string &op, coap_pdu_code_t code, const std::string &path, int observe, int format, int accept,
          const std::string &query, const std::vector<uint8_t> &payload);

void bootstrap_step() {
  g_bs_due = false;
  if (g_bs_next >= g_bs_plan.size()) return;
  const BootstrapStep &st = g_bs_plan[g_bs_next++];
  send("bootstrap-step", st.code, st.path, -1, st.tlv.empty() ? -1 : 11542, -1, "", st.tlv);
}

// The answer of a step: the next one follows; the answer of the finish
// (or a step refused) ends the bootstrap.
void bootstrap_answered(coap_pdu_code_t code) {
  const BootstrapStep &st = g_bs_plan[g_bs_next - 1];
  emit("{\"event\":\"bootstrap-step\",\"path\":\"" + st.path + "\",\"code\":\"" + code_text(code) + "\"}");
  const bool ok = COAP_RESPONSE_CLASS(code) == 2;
  if (ok && g_bs_next < g_bs_plan.size()) {
    g_bs_due = true;
    return;
  }
  emit(std::string("{\"event\":\"bootstrap-done\",\"ok\":") + (ok ? "true" : "false") + "}");
  g_bs_next = g_bs_plan.size();
}

void on_bootstrap(coap_resource_t *, coap_session_t *s, const coap_pdu_t *, const coap_string_t *q, coap_pdu_t *rsp) {
  use_session(s);
  emit("{\"event\":\"bootstrap\",\"peer\":\"" + peer_of(s) + "\",\"query\":\"" + query_of(q) + "\"}");
  coap_pdu_set_code(rsp, COAP_RESPONSE_CODE_CHANGED);
  if (!g_bs_plan.empty() && !g_bs_hold) {
    g_bs_next = 0;
    g_bs_due = true;
  }
}

void add_split(coap_pdu_t *pdu, uint16_t option, const std::string &s, char sep) {
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string::npos) end = s.size();
    if (end > start) coap_add_option(pdu, option, end - start, reinterpret_cast<const uint8_t *>(s.data() + start));
    start = end + 1;
  }
}

void add_uint(coap_pdu_t *pdu, uint16_t option, unsigned v) {
  uint8_t b[4];
  coap_add_option(pdu, option, coap_encode_var_safe(b, sizeof b, v), b);
}

// One request of the server over the session; false when there is none.
bool send(const std::string &op, coap_pdu_code_t code, const std::string &path, int observe, int format, int accept,
          const std::string &query, const std::vector<uint8_t> &payload) {
  if (!g_session) {
    emit("{\"event\":\"error\",\"text\":\"no session\"}");
    return false;
  }
  coap_pdu_t *pdu = coap_pdu_init(COAP_MESSAGE_CON, code, coap_new_message_id(g_session),
                                  coap_session_max_pdu_size(g_session));
  // Tokens are the server's own, unique across sessions: an observation
  // outlives the session it was made in (a client restarted with its
  // observations kept notifies under the old token), and a new session's
  // requests must not take that token again.
  static uint64_t next_token = 0;
  uint8_t token[8];
  size_t tl = 0;
  for (uint64_t v = ++next_token; v; v >>= 8) tl++;
  for (size_t i = 0; i < tl; i++) token[i] = uint8_t(next_token >> (8 * (tl - 1 - i)));
  coap_add_token(pdu, tl, token);
  if (observe >= 0) add_uint(pdu, COAP_OPTION_OBSERVE, unsigned(observe));
  add_split(pdu, COAP_OPTION_URI_PATH, path[0] == '/' ? path.substr(1) : path, '/');
  if (format >= 0) add_uint(pdu, COAP_OPTION_CONTENT_FORMAT, unsigned(format));
  if (!query.empty()) add_split(pdu, COAP_OPTION_URI_QUERY, query[0] == '?' ? query.substr(1) : query, '&');
  if (accept >= 0) add_uint(pdu, COAP_OPTION_ACCEPT, unsigned(accept));
  if (payload.size() > kBlock || (!g_upload.data.empty() && g_upload.next > 0 && op == g_upload.op)) {
    const unsigned n = g_upload.next;
    const size_t at = n * kBlock, len = std::min(kBlock, g_upload.data.size() - at);
    const bool more = at + len < g_upload.data.size();
    add_uint(pdu, COAP_OPTION_BLOCK1, (n << 4) | (more ? 8u : 0u) | 6u);
    add_uint(pdu, COAP_OPTION_SIZE1, unsigned(g_upload.data.size()));
    coap_add_data(pdu, len, g_upload.data.data() + at);
  } else if (!payload.empty()) {
    coap_add_data(pdu, payload.size(), payload.data());
  }
  g_pending[hex(token, tl)] = {op, std::chrono::steady_clock::now(), path};
  return coap_send(g_session, pdu) != COAP_INVALID_MID;
}

coap_response_t on_response(coap_session_t *, const coap_pdu_t *sent, const coap_pdu_t *received, const coap_mid_t mid) {
  const coap_bin_const_t t = coap_pdu_get_token(received);
  const std::string key = hex(t.s, t.length);
  auto it = g_pending.find(key);
  const double ms = it == g_pending.end() ? -1
                    : std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - it->second.sent).count();
  const std::string op = it == g_pending.end() ? "notify" : it->second.op;
  if (it != g_pending.end() && it->second.reset) {
    emit("{\"event\":\"reset\",\"path\":\"" + it->second.path + "\",\"mid\":" + std::to_string(mid) + "}");
    g_pending.erase(it);
    return COAP_RESPONSE_FAIL;  // libcoap answers a confirmable one with a reset
  }
  coap_opt_iterator_t oi;
  const coap_opt_t *cf = coap_check_option(received, COAP_OPTION_CONTENT_FORMAT, &oi);
  const coap_opt_t *ob = coap_check_option(received, COAP_OPTION_OBSERVE, &oi);
  std::string payload;
  size_t length = 0;
  body(received, &payload, &length);
  if (it != g_pending.end() && !g_upload.data.empty() && op == g_upload.op &&
      coap_pdu_get_code(received) == COAP_RESPONSE_CODE_CONTINUE) {
    g_pending.erase(it);
    g_upload.next++;
    send(g_upload.op, g_upload.op == "post" ? COAP_REQUEST_CODE_POST : COAP_REQUEST_CODE_PUT, g_upload.path, -1,
         g_upload.format, -1, "", {});
    return COAP_RESPONSE_OK;
  }
  if (!g_upload.data.empty() && op == g_upload.op) g_upload = Upload{};
  if (op == "bootstrap-step") {
    g_pending.erase(key);
    bootstrap_answered(coap_pdu_get_code(received));
    return COAP_RESPONSE_OK;
  }
  if (op == "bench") {
    g_bench.ms.push_back(ms);
    g_pending.erase(key);
    if (--g_bench.left > 0) {
      send("bench", COAP_REQUEST_CODE_GET, g_bench.path, -1, -1, g_bench.accept, "", {});
    } else {
      std::ostringstream o;
      o << "{\"event\":\"bench\",\"path\":\"" << g_bench.path << "\",\"length\":" << length << ",\"ms\":[";
      for (size_t i = 0; i < g_bench.ms.size(); i++) o << (i ? "," : "") << g_bench.ms[i];
      o << "]}";
      emit(o.str());
    }
    return COAP_RESPONSE_OK;
  }
  std::ostringstream o;
  o << "{\"event\":\"response\",\"op\":\"" << op << "\",\"mid\":" << mid << ",\"code\":\""
    << code_text(coap_pdu_get_code(received)) << "\",\"format\":"
    << (cf ? int(coap_decode_var_bytes(coap_opt_value(cf), coap_opt_length(cf))) : -1);
  if (ob) o << ",\"observe\":" << coap_decode_var_bytes(coap_opt_value(ob), coap_opt_length(ob));
  o << ",\"length\":" << length << ",\"payload\":\"" << payload << "\",\"ms\":" << ms << ",\"token\":\"" << key << "\"}";
  emit(o.str());
  if (!ob && it != g_pending.end()) g_pending.erase(it);
  (void)sent;
  return COAP_RESPONSE_OK;
}

void on_nack(coap_session_t *, const coap_pdu_t *sent, const coap_nack_reason_t reason, const coap_mid_t mid) {
  if (!sent) return;
  const coap_bin_const_t t = coap_pdu_get_token(sent);
  auto it = g_pending.find(hex(t.s, t.length));
  emit("{\"event\":\"timeout\",\"op\":\"" + (it == g_pending.end() ? std::string("?") : it->second.op) +
       "\",\"mid\":" + std::to_string(mid) + ",\"reason\":" + std::to_string(int(reason)) + "}");
  if (it != g_pending.end() && it->second.op == "bootstrap-step") {
    emit("{\"event\":\"bootstrap-done\",\"ok\":false}");
    g_bs_next = g_bs_plan.size();
  }
  if (it != g_pending.end()) g_pending.erase(it);
}

bool resolve(const std::string &host, int port, coap_address_t *out) {
  coap_address_init(out);
  out->addr.sin.sin_family = AF_INET;
  out->addr.sin.sin_port = htons(uint16_t(port));
  out->size = sizeof(struct sockaddr_in);
  return inet_pton(AF_INET, host.c_str(), &out->addr.sin.sin_addr) == 1;
}

void command(const std::string &line) {
  std::istringstream in(line);
  std::string op, path, a, b;
  in >> op >> path >> a >> b;
  if (op == "quit") {
    g_quit = true;
  } else if (op == "connect") {
    coap_address_t dst;
    if (!resolve(path, std::atoi(a.c_str()), &dst)) return emit("{\"event\":\"error\",\"text\":\"bad address\"}");
    // From the server's own address and port, as a session of a
    // registration would: the client lets in its servers' datagrams only.
    coap_session_t *s = coap_new_client_session(g_ctx, &g_listen, &dst, COAP_PROTO_UDP);
    if (s) {
      use_session(s);
      coap_session_release(s);
    }
    emit(std::string("{\"event\":\"connected\",\"ok\":") + (s ? "true" : "false") + "}");
  } else if (op == "get" || op == "observe" || op == "discover") {
    const int accept = op == "discover" ? 40 : a.empty() ? -1 : std::atoi(a.c_str());
    send(op, COAP_REQUEST_CODE_GET, path, op == "observe" ? 0 : -1, -1, accept, "", {});
  } else if (op == "reset") {
    bool found = false;
    for (auto &p : g_pending)
      if (p.second.op == "observe" && p.second.path == path) found = p.second.reset = true;
    emit(std::string("{\"event\":\"reset-armed\",\"ok\":") + (found ? "true" : "false") + "}");
  } else if (op == "cancel") {
    send(op, COAP_REQUEST_CODE_GET, path, 1, -1, -1, "", {});
  } else if (op == "put" || op == "post") {
    const int format = a.empty() ? -1 : std::atoi(a.c_str());
    const std::vector<uint8_t> data = unhex(b);
    if (data.size() > kBlock) g_upload = Upload{op, path, format, data, 0};
    send(op, op == "put" ? COAP_REQUEST_CODE_PUT : COAP_REQUEST_CODE_POST, path, -1, format, -1, "", data);
  } else if (op == "delete") {
    send(op, COAP_REQUEST_CODE_DELETE, path, -1, -1, -1, "", {});
  } else if (op == "attr") {
    send(op, COAP_REQUEST_CODE_PUT, path, -1, -1, -1, a, {});
  } else if (op == "bench") {
    g_bench = Bench{};
    g_bench.left = std::atoi(a.c_str());
    g_bench.path = path;
    g_bench.accept = b.empty() ? -1 : std::atoi(b.c_str());
    if (g_bench.left > 0) send("bench", COAP_REQUEST_CODE_GET, path, -1, -1, g_bench.accept, "", {});
  } else if (op == "drop") {
    // The server stops holding the client's session: with --idle, its
    // association then ends once idle (event dtls "gone").
    if (g_session) coap_session_release(g_session);
    g_session = nullptr;
    emit("{\"event\":\"dropped\"}");
  } else if (op == "loss") {
    coap_debug_set_packet_loss(path.c_str());
  } else if (!op.empty()) {
    emit("{\"event\":\"error\",\"text\":\"unknown command\"}");
  }
}

// A client that ends its DTLS association is let go, so that its next
// hello (a resumed session, say) opens a new association.
int on_event(coap_session_t *session, const coap_event_t event) {
  if (event == COAP_EVENT_SERVER_SESSION_NEW || event == COAP_EVENT_DTLS_CONNECTED)
    emit(std::string("{\"event\":\"dtls\",\"state\":\"") + (event == COAP_EVENT_DTLS_CONNECTED ? "connected" : "new") +
         "\",\"peer\":\"" + peer_of(session) + "\",\"at_us\":" + std::to_string(now_us()) + "}");
  if (event == COAP_EVENT_SERVER_SESSION_DEL)
    emit("{\"event\":\"dtls\",\"state\":\"gone\",\"peer\":\"" + peer_of(session) + "\"}");
  if (event == COAP_EVENT_DTLS_CLOSED && session == g_session) {
    coap_session_release(g_session);
    g_session = nullptr;
  }
  return 0;
}

// The key of the identity a DTLS client names (none for an unknown one).
const coap_bin_const_t *key_of(coap_bin_const_t *identity, coap_session_t *, void *) {
  static coap_bin_const_t key;
  const std::string id(reinterpret_cast<const char *>(identity->s), identity->length);
  const auto it = g_keys.find(id);
  std::string printable;
  for (char c : id) printable += (c >= 32 && c < 127 && c != '"' && c != '\\') ? c : '?';
  emit("{\"event\":\"psk\",\"identity\":\"" + printable + "\",\"known\":" +
       (it == g_keys.end() ? "false" : "true") + "}");
  if (it == g_keys.end()) return nullptr;
  key.s = reinterpret_cast<const uint8_t *>(it->second.data());
  key.length = it->second.size();
  return &key;
}

}  // namespace

int main(int argc, char **argv) {
  std::string address = "0.0.0.0", identity, key;
  int port = 5683, psk_port = 0, log_level = LOG_WARNING, idle = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string o = argv[i];
    if (o == "--address") address = argv[i + 1];
    else if (o == "--port") port = std::atoi(argv[i + 1]);
    else if (o == "--psk-port") psk_port = std::atoi(argv[i + 1]);
    else if (o == "--identity") identity = argv[i + 1];
    else if (o == "--key") key = argv[i + 1];
    else if (o == "--loss") coap_debug_set_packet_loss(argv[i + 1]);
    else if (o == "--log") log_level = std::atoi(argv[i + 1]);
    else if (o == "--idle") idle = std::atoi(argv[i + 1]);
    else if (o == "--psk") {
      const std::string pair = argv[i + 1];
      const size_t colon = pair.find(':');
      if (colon != std::string::npos) g_keys[pair.substr(0, colon)] = pair.substr(colon + 1);
    }
  }
  if (!identity.empty()) g_keys[identity] = key;
  coap_startup();
  coap_set_log_level(coap_log_t(log_level));
  coap_dtls_set_log_level(coap_log_t(log_level));
  g_ctx = coap_new_context(nullptr);
  if (!g_ctx) return 1;
  coap_context_set_block_mode(g_ctx, COAP_BLOCK_USE_LIBCOAP | COAP_BLOCK_SINGLE_BODY);
  if (idle > 0) coap_context_set_session_timeout(g_ctx, unsigned(idle));
  coap_address_t &listen = g_listen;
  if (!resolve(address, port, &listen) || !coap_new_endpoint(g_ctx, &listen, COAP_PROTO_UDP)) {
    std::fprintf(stderr, "lwm2m_server: cannot listen on %s:%d\n", address.c_str(), port);
    return 1;
  }
  if (psk_port) {
    static coap_dtls_spsk_t spsk{};
    spsk.version = COAP_DTLS_SPSK_SETUP_VERSION;
    spsk.psk_info.key.s = reinterpret_cast<const uint8_t *>(key.data());
    spsk.psk_info.key.length = key.size();
    spsk.psk_info.hint.s = reinterpret_cast<const uint8_t *>(identity.data());
    spsk.psk_info.hint.length = identity.size();
    spsk.validate_id_call_back = key_of;
    coap_address_t secure;
    if (!coap_dtls_is_supported() || !coap_context_set_psk2(g_ctx, &spsk) || !resolve(address, psk_port, &secure) ||
        !coap_new_endpoint(g_ctx, &secure, COAP_PROTO_DTLS)) {
      std::fprintf(stderr, "lwm2m_server: no DTLS-PSK endpoint on %d\n", psk_port);
      return 1;
    }
  }
  bootstrap_options(argc, argv, "coap://" + address + ":" + std::to_string(port));
  coap_resource_t *rd = coap_resource_init(coap_make_str_const("rd"), 0);
  coap_register_request_handler(rd, COAP_REQUEST_POST, on_register);
  coap_add_resource(g_ctx, rd);
  coap_resource_t *bs = coap_resource_init(coap_make_str_const("bs"), 0);
  coap_register_request_handler(bs, COAP_REQUEST_POST, on_bootstrap);
  coap_add_resource(g_ctx, bs);
  coap_register_response_handler(g_ctx, on_response);
  coap_register_nack_handler(g_ctx, on_nack);
  coap_register_event_handler(g_ctx, on_event);
  emit("{\"event\":\"ready\",\"port\":" + std::to_string(port) + "}");
  const int fd = coap_context_get_coap_fd(g_ctx);
  std::string pending;
  while (!g_quit) {
    struct pollfd p[2] = {{0, POLLIN, 0}, {fd, POLLIN, 0}};
    const coap_tick_t now = [] {
      coap_tick_t t;
      coap_ticks(&t);
      return t;
    }();
    const unsigned wait = coap_io_prepare_epoll(g_ctx, now);
    poll(p, fd >= 0 ? 2 : 1, fd >= 0 ? int(wait ? wait : 1000) : 10);
    if (p[0].revents & (POLLIN | POLLHUP)) {
      char buf[4096];
      const ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, size_t(n));
      for (size_t e; (e = pending.find('\n')) != std::string::npos;) {
        command(pending.substr(0, e));
        pending.erase(0, e + 1);
      }
    }
    coap_io_process(g_ctx, COAP_IO_NO_WAIT);
    if (g_bs_due) bootstrap_step();
    for (coap_resource_t *r : g_gone) coap_delete_resource(g_ctx, r);
    g_gone.clear();
  }
  if (g_session) coap_session_release(g_session);
  coap_free_context(g_ctx);
  coap_cleanup();
  return 0;
}
