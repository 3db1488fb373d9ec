// The kit adapter's connections without the service: a stand-in for the
// service calls an adapter makes, and a driver that runs a connection's
// slots the way the service's state machine does, with the wire between
// two connections in the caller's hands. Shared by the kit's tests and the
// fuzz target tls_kit.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "plix_ssl_engine.h"

namespace kt {

using Bytes = std::vector<uint8_t>;

inline void put32(Bytes &b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void put16(Bytes &b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// A PSK table in the store's form: identities "other" and "device-1",
// each with 16 bytes of its first letter as key.
inline Bytes psk_table() {
  Bytes t = {0xB7, 0x00};
  put16(t, 2);
  for (const char *id : {"other", "device-1"}) {
    put16(t, uint16_t(std::strlen(id)));
    t.insert(t.end(), id, id + std::strlen(id));
    const Bytes k(16, uint8_t(id[0]));
    put16(t, uint16_t(k.size()));
    t.insert(t.end(), k.begin(), k.end());
  }
  return t;
}

// What a connection's object holds and what the service did for it.
struct Side {
  plix_ssl_con con{};
  const Bytes *cert_item = nullptr;  // the object's certificate item
  const Bytes *ca = nullptr;
  const Bytes *psk = nullptr;
  int verify_alert = 0;         // what the policy answers
  int32_t verify_result = 0;    // the status it records
  size_t chain_seen = 0;        // certificates the policy was shown
  Bytes wire;                   // bytes sent on the socket
  std::vector<Bytes> datagrams; // the same, one entry per send
  std::map<std::string, Bytes> *sessions = nullptr;  // session files by name
  int drops = 0;
  int32_t stored_status = 0;    // what a loaded session file carries
  uint32_t now_s = 1700000000;

  Side() { registry()[&con] = this; }
  ~Side() { registry().erase(&con); }
  Side(const Side &) = delete;
  static Side *of(plix_ssl_con *c) { return registry().at(c); }
  static std::map<const plix_ssl_con *, Side *> &registry() {
    static std::map<const plix_ssl_con *, Side *> m;
    return m;
  }
};

inline int32_t svc_send(plix_ssl_con *c, int32_t, const uint8_t *data, uint32_t len) {
  Side *s = Side::of(c);
  if (len == 0) return 0;
  s->wire.insert(s->wire.end(), data, data + len);
  s->datagrams.emplace_back(data, data + len);
  return int32_t(len);
}
inline int32_t svc_creds(plix_ssl_con *c, plix_ssl_creds *out) {
  Side *s = Side::of(c);
  *out = plix_ssl_creds{};
  if (s->cert_item) {
    out->certs = 1;
    out->cert_data[0] = s->cert_item->data();
    out->cert_len[0] = uint32_t(s->cert_item->size());
  }
  if (s->ca) {
    out->ca = s->ca->data();
    out->ca_len = uint32_t(s->ca->size());
  }
  if (s->psk) {
    out->psk = s->psk->data();
    out->psk_len = uint32_t(s->psk->size());
  }
  return 0;
}
inline int svc_verify(plix_ssl_con *c, const plix_ssl_der *, size_t count) {
  Side *s = Side::of(c);
  s->chain_seen = count;
  c->verify_status = s->verify_result;
  return s->verify_alert;
}
inline uint32_t svc_now() { return 1700000000; }
inline int svc_session_name(plix_ssl_con *c) {
  if (!Side::of(c)->sessions) return 0;
  std::strcpy(c->session_file, "/cred_base.session");
  return 1;
}
inline int svc_session_load(plix_ssl_con *c, uint8_t rec[PLIX_SSL_SESSION_RECORD]) {
  Side *s = Side::of(c);
  auto it = s->sessions->find(c->session_file);
  if (it == s->sessions->end() || it->second.size() != PLIX_SSL_SESSION_RECORD) return -1;
  std::memcpy(rec, it->second.data(), PLIX_SSL_SESSION_RECORD);
  std::memcpy(&c->stored_status, rec + PLIX_SSL_SES_STATUS, 4);
  return 0;
}
inline int svc_session_save(plix_ssl_con *c, uint8_t rec[PLIX_SSL_SESSION_RECORD]) {
  Side *s = Side::of(c);
  if (!s->sessions) return -1;  // no session file was named
  std::memcpy(rec + PLIX_SSL_SES_STATUS, &c->verify_status, 4);
  (*s->sessions)[c->session_file] = Bytes(rec, rec + PLIX_SSL_SESSION_RECORD);
  return 0;
}
inline void svc_session_drop(plix_ssl_con *c) {
  Side *s = Side::of(c);
  s->drops++;
  if (s->sessions) s->sessions->erase(c->session_file);
}

inline const plix_ssl_service_calls g_calls = {svc_send,         svc_creds,        svc_verify,       svc_now,
                                               svc_session_name, svc_session_load, svc_session_save, svc_session_drop};

// A connection of the kit, set up as the service would before Connect or
// Accept.
struct Conn {
  Side side;
  plix_ssl_con &c = side.con;
  const plix_ssl_engine_ops &ops = plix_ssl_kit_ops;
  Bytes plain;          // plaintext the connection received
  int last = 0;         // the last step result
  uint8_t alert_level = 0, alert_desc = 0;  // an alert it met (sent or received)
  bool alert_sent = false;
  bool recount = false;  // hands slot 6 the count again after slot 7 cleared it

  Conn(uint8_t role, uint8_t transport, uint16_t protocol) {
    c.svc = &g_calls;
    c.role = role;
    c.transport = transport;
    c.protocol = protocol;
    c.socket = 7;
    c.datagram_size = transport == PLIX_SSL_TRANSPORT_DTLS ? 1460 : 0;
    c.lifetime_s = 86400;
  }
  ~Conn() {
    if (c.kit) ops.free_engine(&c);
  }
  bool create() {
    c.kit = ops.create(&c);
    return c.kit != nullptr && (c.role == PLIX_SSL_ROLE_SERVER || ops.configure(&c) == 0);
  }
  // The step loop of the service's state machine over bytes that arrived.
  void feed(const uint8_t *data, size_t len) {
    if (!ops.room(&c, uint32_t(len)) && !ops.grow(&c, uint32_t(len))) {
      last = -1;
      return;
    }
    std::memcpy(ops.in_pos(&c), data, len);
    uint16_t pair[2] = {uint16_t(len), 0};
    if (ops.reassemble(&c, pair) == PLIX_SSL_STEP_NEED_INPUT) {
      last = PLIX_SSL_STEP_NEED_INPUT;
      return;
    }
    run(recount ? uint32_t(len) : pair[0]);
  }
  void run(uint32_t n) {
    for (int guard = 0; guard < 64; ++guard) {
      last = ops.process(&c, n);
      n = 0;
      switch (last) {
        case PLIX_SSL_STEP_OUTPUT:
          svc_send(&c, c.socket, ops.out(&c), ops.out_len(&c));
          continue;
        case PLIX_SSL_STEP_PLAINTEXT: {
          const uint8_t *p = nullptr;
          const uint32_t l = ops.take_plain(&c, &p);
          plain.insert(plain.end(), p, p + l);
          continue;
        }
        case PLIX_SSL_STEP_RECORD_HANDLED: continue;
        case PLIX_SSL_STEP_NEED_INPUT:
          if (ops.another_record(&c) == PLIX_SSL_STEP_OUTPUT) continue;
          return;
        case PLIX_SSL_STEP_ALERT_READY:
          alert_level = ops.alert_level(&c);
          alert_desc = ops.alert_description(&c);
          alert_sent = true;
          ops.abandon(&c);
          ops.send_alert(&c, c.socket, alert_level, alert_desc);
          return;
        case PLIX_SSL_STEP_PEER_ALERT:
          alert_level = ops.alert_level(&c);
          alert_desc = ops.alert_description(&c);
          return;
        default:
          return;
      }
    }
  }
  // Bytes this side sent since the last call.
  Bytes take_wire() {
    Bytes w;
    w.swap(side.wire);
    side.datagrams.clear();
    return w;
  }
};

// Carries what each side sent to the other until neither has more to say.
inline void pump(Conn &a, Conn &b, size_t chunk = 0) {
  for (int round = 0; round < 32; ++round) {
    bool moved = false;
    for (Conn *from : {&a, &b}) {
      Conn *to = from == &a ? &b : &a;
      if (from->c.transport == PLIX_SSL_TRANSPORT_DTLS) {
        std::vector<Bytes> d;
        d.swap(from->side.datagrams);
        from->side.wire.clear();
        for (const Bytes &g : d) to->feed(g.data(), g.size());
        moved |= !d.empty();
        continue;
      }
      const Bytes w = from->take_wire();
      for (size_t at = 0; at < w.size();) {
        const size_t n = chunk ? std::min(chunk, w.size() - at) : w.size() - at;
        to->feed(w.data() + at, n);
        at += n;
      }
      moved |= !w.empty();
    }
    if (!moved) return;
  }
}

// A stream of TLS records cut again into records of at most max payload
// bytes each (how a peer with small maximum fragments sends).
inline Bytes rechop(const Bytes &w, size_t max) {
  Bytes out;
  for (size_t at = 0; at + 5 <= w.size();) {
    const size_t len = size_t(w[at + 3]) << 8 | w[at + 4];
    for (size_t o = 0; o < len || (len == 0 && o == 0); o += max) {
      const size_t n = std::min(max, len - o);
      out.insert(out.end(), {w[at], w[at + 1], w[at + 2], uint8_t(n >> 8), uint8_t(n)});
      out.insert(out.end(), w.begin() + long(at + 5 + o), w.begin() + long(at + 5 + o + n));
      if (len == 0) break;
    }
    at += 5 + len;
  }
  return out;
}

}  // namespace kt
