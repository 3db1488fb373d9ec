// A small TLS 1.3 server for the engine's tests and the fuzz target
// tls13, built on the engine's own key schedule, X25519 and the crypto
// port: it answers one ClientHello with x25519 and suite 0x1301, and every
// message can be bent on the way out, so a test names the fault and the
// alert it expects.
#ifndef TLS13_SCRIPTED_SERVER_H
#define TLS13_SCRIPTED_SERVER_H

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

#include "tls13_crypto_port.h"
#include "tls13_internal.h"
#include "tls13_test_util.h"

namespace t13 {

inline Bytes &operator+=(Bytes &a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline void put16(Bytes &b, uint32_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void put24(Bytes &b, uint32_t v) {
  b.push_back(uint8_t(v >> 16));
  put16(b, v);
}
inline Bytes ext(uint16_t type, const Bytes &data) {
  Bytes e;
  put16(e, type);
  put16(e, uint32_t(data.size()));
  e.insert(e.end(), data.begin(), data.end());
  return e;
}
inline Bytes handshake(uint8_t type, const Bytes &body) {
  Bytes m{type};
  put24(m, uint32_t(body.size()));
  m.insert(m.end(), body.begin(), body.end());
  return m;
}
inline Bytes record(uint8_t type, const Bytes &body) {
  Bytes r{type, 3, 3};
  put16(r, uint32_t(body.size()));
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

struct ParsedHello {
  Bytes session_id;
  Bytes x25519_share;
  std::map<uint16_t, Bytes> exts;
  std::vector<uint16_t> share_groups;
};

inline ParsedHello parse_client_hello(const Bytes &msg) {
  ParsedHello h;
  tls13::Reader rd{msg.data() + 4, msg.size() - 4};
  rd.be(2);
  const uint8_t *p;
  rd.take(32, &p);
  tls13::Reader sid = rd.vec(1);
  h.session_id.assign(sid.p, sid.p + sid.n);
  rd.vec(2);
  rd.vec(1);
  tls13::Reader ex = rd.vec(2);
  while (ex.n) {
    const uint16_t t = uint16_t(ex.be(2));
    tls13::Reader d = ex.vec(2);
    h.exts[t].assign(d.p, d.p + d.n);
    if (t == 51) {
      tls13::Reader list = d.vec(2);
      while (list.n) {
        const uint16_t g = uint16_t(list.be(2));
        tls13::Reader k = list.vec(2);
        h.share_groups.push_back(g);
        if (g == 0x1d) h.x25519_share.assign(k.p, k.p + k.n);
      }
    }
  }
  return h;
}

class ScriptedServer {
 public:
  const tls13_suite *suite = &tls13_suite_aes128_gcm_sha256;
  uint8_t priv[32] = {0x42, 1, 2, 3};
  // Fault points: each may rewrite its message (header included) or the
  // list of extensions before the message is framed.
  std::function<void(Bytes &random)> on_random;
  std::function<void(std::vector<Bytes> &exts)> on_sh_exts, on_ee_exts;
  std::function<void(Bytes &msg)> on_cert, on_cv, on_finished;
  ParsedHello hello;
  Bytes psk;            // when set: the early secret's key, and selected_identity below
  uint16_t psk_index = 0;
  std::vector<Bytes> after_ee;  // handshake messages sent between EncryptedExtensions and Certificate
  size_t protected_piece = 0;   // when set: each protected message in records of this many bytes

  ~ScriptedServer() {
    tls13_schedule_free(s_);
    release(dec_);
    release(enc_);
  }

  // The ServerHello record, then the protected flight, from the client's
  // first output (one ClientHello record).
  Bytes answer(const Bytes &client_records) {
    if (client_records.size() < 5) return {};
    const Bytes ch(client_records.begin() + 5, client_records.end());
    hello = parse_client_hello(ch);
    s_ = tls13_schedule_create(suite, nullptr, nullptr);
    tls13_schedule_advance(s_, {psk.data(), psk.size()});
    tls13_transcript_update(s_, ch.data(), ch.size());
    Bytes sh = server_hello();
    tls13_transcript_update(s_, sh.data(), sh.size());
    uint8_t shared[32];
    x25519_mul(shared, priv, hello.x25519_share.data());
    tls13_schedule_advance(s_, {shared, 32});
    tls13_derive_secret(s_, s_hs_, "s hs traffic");
    tls13_derive_secret(s_, c_hs_, "c hs traffic");
    enc_ = tls13_aead_make(suite, nullptr, 1, s_hs_);
    dec_ = tls13_aead_make(suite, nullptr, 0, c_hs_);
    Bytes out = record(22, sh);
    std::vector<Bytes> ee_exts;
    if (on_ee_exts) on_ee_exts(ee_exts);
    out += seal_hs(handshake(8, vec16(ee_exts)));
    for (const Bytes &m : after_ee) out += seal_hs(m);
    Bytes cert_body{0};
    Bytes list;
    put24(list, 3 + 4 + 2);
    put24(list, 4);
    list += Bytes{0x30, 0x02, 0x05, 0x00};
    put16(list, 0);
    cert_body += list;
    if (psk.empty()) {  // a PSK handshake has no certificates
      out += seal_hs(handshake(11, cert_body), on_cert);
      Bytes cv;
      put16(cv, 0x0804);
      put16(cv, 4);
      cv += Bytes{1, 2, 3, 4};
      out += seal_hs(handshake(15, cv), on_cv);
    }
    Bytes fin(32);
    tls13_verify_data(fin.data(), s_, s_hs_);
    out += seal_hs(handshake(20, fin), on_finished);
    return out;
  }

  Bytes seal(uint8_t inner, const Bytes &pt) {
    Bytes rec{23, 3, 3, 0, 0};
    const size_t n = pt.size() + 1 + 16;
    rec[3] = uint8_t(n >> 8);
    rec[4] = uint8_t(n);
    rec.resize(5 + n);
    uint8_t nonce[12];
    std::memcpy(nonce, enc_->static_iv, 12);
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= uint8_t(enc_seq_ >> (8 * i));
    ++enc_seq_;
    enc_->encrypt_init(enc_, nonce, rec.data(), 5);
    size_t w = enc_->encrypt_update(enc_, rec.data() + 5, pt.data(), pt.size());
    w += enc_->encrypt_update(enc_, rec.data() + 5 + w, &inner, 1);
    enc_->encrypt_final(enc_, rec.data() + 5 + w);
    return rec;
  }

  // The client's last flight: checks its Finished and switches both
  // directions to the application secrets.
  bool accept_client_finished(const Bytes &flight) {
    Bytes fin = open_one(flight);
    if (fin.size() != 37 || fin.back() != 22) return false;
    fin.pop_back();
    Bytes expect(32);
    tls13_verify_data(expect.data(), s_, c_hs_);
    if (!std::equal(expect.begin(), expect.end(), fin.begin() + 4)) return false;
    tls13_transcript_update(s_, fin.data(), fin.size());
    release(enc_);
    release(dec_);
    enc_ = tls13_aead_make(suite, nullptr, 1, s_ap_);
    dec_ = tls13_aead_make(suite, nullptr, 0, c_ap_);
    enc_seq_ = dec_seq_ = 0;
    return true;
  }

  // Opens one protected record of the client's (content type last).
  Bytes open_one(const Bytes &rec) {
    Bytes pt(rec.size());
    uint8_t nonce[12];
    std::memcpy(nonce, dec_->static_iv, 12);
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= uint8_t(dec_seq_ >> (8 * i));
    ++dec_seq_;
    const size_t n = dec_->decrypt(dec_, pt.data(), rec.data() + 5, rec.size() - 5, nonce, rec.data(), 5);
    if (n == SIZE_MAX) return {};
    pt.resize(n);
    return pt;
  }

  void rekey_send() { rekey(s_ap_, enc_, enc_seq_, 1); }
  void rekey_receive() { rekey(c_ap_, dec_, dec_seq_, 0); }

 private:
  tls13_schedule *s_ = nullptr;
  tls13_aead *enc_ = nullptr, *dec_ = nullptr;
  uint64_t enc_seq_ = 0, dec_seq_ = 0;
  uint8_t s_hs_[64], c_hs_[64], s_ap_[64], c_ap_[64];

  void rekey(uint8_t *secret, tls13_aead *&a, uint64_t &seq, int encrypt) {
    uint8_t next[32];
    tls13_hkdf_expand_label(suite->hash, next, 32, {secret, 32}, "traffic upd", {}, "tls13 ");
    std::memcpy(secret, next, 32);
    release(a);
    a = tls13_aead_make(suite, nullptr, encrypt, secret);
    seq = 0;
  }
  static void release(tls13_aead *&a) {
    if (!a) return;
    a->dispose(a);
    std::free(a);
    a = nullptr;
  }
  static Bytes vec16(const std::vector<Bytes> &parts) {
    Bytes b;
    size_t n = 0;
    for (const Bytes &p : parts) n += p.size();
    put16(b, uint32_t(n));
    for (const Bytes &p : parts) b += p;
    return b;
  }
  Bytes server_hello() {
    Bytes random(32, 0x5a);
    if (on_random) on_random(random);
    uint8_t pub[32];
    x25519_mul_base(pub, priv);
    Bytes share;
    put16(share, 0x1d);
    put16(share, 32);
    share.insert(share.end(), pub, pub + 32);
    std::vector<Bytes> exts = {ext(43, {3, 4}), ext(51, share)};
    if (!psk.empty()) exts.push_back(ext(41, {uint8_t(psk_index >> 8), uint8_t(psk_index)}));
    if (on_sh_exts) on_sh_exts(exts);
    Bytes body{3, 3};
    body += random;
    body.push_back(uint8_t(hello.session_id.size()));
    body += hello.session_id;
    put16(body, suite->id);
    body.push_back(0);
    body += vec16(exts);
    return handshake(2, body);
  }
  Bytes seal_hs(Bytes msg, const std::function<void(Bytes &)> &bend = nullptr) {
    if (bend) bend(msg);
    tls13_transcript_update(s_, msg.data(), msg.size());
    if (msg[0] == 20) {  // after the server Finished: the application secrets
      tls13_schedule_advance(s_, {});
      tls13_derive_secret(s_, s_ap_, "s ap traffic");
      tls13_derive_secret(s_, c_ap_, "c ap traffic");
    }
    if (!protected_piece) return seal(22, msg);
    Bytes out;
    for (size_t at = 0; at < msg.size(); at += protected_piece)
      out += seal(22, Bytes(msg.begin() + long(at), msg.begin() + long(std::min(msg.size(), at + protected_piece))));
    return out;
  }
};

struct Clock : tls13_clock_cb {
  uint64_t now = 5000;
  Clock() { op = [](tls13_clock_cb *self) { return static_cast<Clock *>(self)->now; }; }
};

// The engine as a client, with the buffers and options a port would keep.
struct Client {
  Clock clock;
  const tls13_group *groups[3] = {&tls13_group_x25519, nullptr, nullptr};
  tls13_config cfg{};
  tls13_hello_options opts{};
  tls13_conn *c = nullptr;
  uint8_t small[256];
  tls13_buf out;

  Client() {
    cfg.clock_ms = &clock;
    cfg.groups = groups;
    cfg.suites = tls13_builtin_suites;
    tls13_buf_setup(&out, small, sizeof small);
  }
  ~Client() {
    tls13_conn_destroy(c);
    tls13_buf_wipe_free(&out);
  }
  Bytes hello() {
    c = tls13_conn_create(&cfg, 0);
    size_t none = 0;
    // Nothing when the first step does not wait for the server.
    if (tls13_drive_handshake(c, &out, nullptr, &none, &opts) != TLS13_IN_PROGRESS) return {};
    return take();
  }
  Bytes take() {
    Bytes b(out.base, out.base + out.length);
    out.length = 0;
    return b;
  }
  int feed(const Bytes &in) {
    size_t n = in.size();
    const int r = tls13_drive_handshake(c, &out, in.data(), &n, &opts);
    return r;
  }
};

}  // namespace t13

#endif
