// ClientHello, ServerHello/HelloRetryRequest checks and EncryptedExtensions.
//
// The sent-extension set (one bit per extension number below 64) starts
// with cookie, gains every extension a ClientHello carries (the port's
// additional extensions excepted) and loses each one the server answers:
// a server may answer only what was offered, and only once.
//
// When the hello options list supported versions, the ClientHello is also
// an ordinary TLS 1.2 ClientHello (legacy suites, SHA-1 schemes, extended
// master secret, renegotiation indication, a stored session id), so that a
// TLS 1.2 server's answer can be handed to the kit.
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "tls13_internal.h"
#include "tls_kit.h"

using namespace tls13;

namespace {

// Builds the outgoing ClientHello and checks the server's two replies to it, with state kept in
// the connection between the steps. tls13_write_client_hello picks keys and extensions, writes the
// message through Builder and Ext, then feeds it to the key schedules. tls13_parse_server_hello
// consumes the reply, fixing suite, group and key pair; after a retry the writer runs again and
// reuses the schedule it finds. tls13_handle_encrypted_extensions comes last and judges its
// extensions against whatever is still left in sent_ext, so these calls depend on their order.
constexpr uint16_t kExtServerName = 0, kExtMaxFragment = 1, kExtStatusRequest = 5,
                   kExtSupportedGroups = 10, kExtPointFormats = 11, kExtSigAlgs = 13, kExtAlpn = 16,
                   kExtClientCertType = 19, kExtServerCertType = 20, kExtEms = 23,
                   kExtPsk = 41, kExtEarlyData = 42, kExtVersions = 43, kExtCookie = 44,
                   kExtPskModes = 45, kExtCertAuthorities = 47, kExtSigAlgsCert = 50,
                   kExtKeyShare = 51, kExtRenegotiation = 0xFF01;

// Defined only for numbers below 64, since a larger shift is undefined; callers test the number
// first. kExtRenegotiation (0xFF01) therefore has no bit.
constexpr uint64_t bit(uint16_t e) { return uint64_t(1) << e; }

// Which message may carry each restricted extension.
struct ExtRule {
  // Unused slots of types are zero. An extension with no row here, such as kExtClientCertType, is
  // not restricted by message. A HelloRetryRequest shares type 2 with ServerHello, so telling
  // those two apart is left to tls13_parse_server_hello.
  uint16_t ext;
  uint8_t types[6];
};
constexpr ExtRule kRules[] = {
    {kExtServerName, {1, 8}},
    {kExtMaxFragment, {1, 8}},
    {kExtStatusRequest, {1, 11, 13}},
    {kExtSupportedGroups, {1, 8}},
    {kExtSigAlgs, {1, 13}},
    {kExtAlpn, {1, 8}},
    {kExtPsk, {1, 2}},
    {kExtEarlyData, {1, 8, 4}},
    {kExtVersions, {1, 2}},
    {kExtCookie, {1, 2}},
    {kExtPskModes, {1}},
    {kExtCertAuthorities, {1, 13}},
    {kExtKeyShare, {1, 2}},
};

constexpr uint16_t kSigAlgs[] = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806,
                                 0x0401, 0x0501, 0x0601, 0x0201, 0x0203};
// Length of the prefix of kSigAlgs sent as signature_algorithms in a hello without TLS 1.2. The
// two SHA-1 schemes must stay at the end of the table: they then go out in
// signature_algorithms_cert but not in this prefix.
constexpr size_t kSigAlgsTls13 = 9;
// signature_algorithms of a hello that also offers TLS 1.2: RSA PKCS#1
// ahead of RSA-PSS, so that a TLS 1.2 server with an RSA key signs its key
// exchange in a form the kit that continues such a handshake can check (it
// has no RSA-PSS in TLS 1.2); a TLS 1.3 server still picks RSA-PSS, the
// only RSA form TLS 1.3 allows.
constexpr uint16_t kSigAlgsTls12[] = {0x0403, 0x0503, 0x0603, 0x0401, 0x0501, 0x0601,
                                      0x0804, 0x0805, 0x0806, 0x0201, 0x0203};

// A ServerHello whose random equals these bytes is a HelloRetryRequest; nothing else in the
// message tells the two apart.
constexpr uint8_t kHrrRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                    0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                    0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// Returns 0 for a size that has no code, which the ClientHello writer turns into
// TLS13_BAD_FRAGMENT_LENGTH. The EncryptedExtensions handler uses the same mapping to compare the
// server's answer.
int mfl_code(uint16_t mfl) {
  switch (mfl) {
    case 512: return 1;
    case 1024: return 2;
    case 2048: return 3;
    case 4096: return 4;
    default: return 0;
  }
}

bool compat(const tls13_hello_options *o) { return o && o->versions[0] != 0; }

// Open vectors of the message being built: offsets of their length fields.
struct Builder {
  // The first failed append stays in r and turns later writes into no-ops, so callers can write a
  // run of fields and test r once. Code that patches the buffer directly must test r beforehand.
  tls13_buf *b;
  int r = 0;
  void u(uint32_t v, size_t k) {
    if (!r) r = buf_put_be(b, v, k);
  }
  void bytes(const void *p, size_t n) {
    if (!r) r = tls13_buf_append(b, p, n);
  }
  // Reserves a k-byte length field and returns its offset, to be given to close with the same k.
  // An offset stays valid if the buffer's base moves while the body is appended.
  size_t open(size_t k) {
    const size_t at = b->length;
    u(0, k);
    return at;
  }
  // Counts what follows the length field: opened at 10 with k = 2 and a buffer length of 17 now,
  // it stores 5. After a failed write the field may not exist, hence the test.
  void close(size_t at, size_t k) {
    if (!r) put_be(b->base + at, uint32_t(b->length - at - k), k);
  }
};

// One extension, open for as long as the object lives: the destructor fills in the length. Each
// object needs its own scope, or the next extension would be counted into this one's body.
struct Ext {
  Builder &bd;
  tls13_conn *c;
  size_t body;
  Ext(Builder &b, tls13_conn *conn, uint16_t type, bool track = true) : bd(b), c(conn) {
    bd.u(type, 2);
    body = bd.open(2);
    // Recording the number here is what lets the reply parsers accept an answer to it. A second
    // hello sets again the bits that a retry request cleared.
    if (track && type < 64) c->sent_ext |= bit(type);
  }
  ~Ext() { bd.close(body, 2); }
};

// The list ends at a null entry. The index handed out also selects the matching slot in
// c->group_keys, so both arrays must keep the same order.
const tls13_group *configured_group(const tls13_conn *c, uint16_t id, size_t *index) {
  for (size_t i = 0; c->config->groups[i]; ++i) {
    if (c->config->groups[i]->id == id) {
      if (index) *index = i;
      return c->config->groups[i];
    }
  }
  return nullptr;
}

int write_share(Builder &bd, tls13_group_keys *k) {
  bd.u(k->alg->id, 2);
  bd.u(uint32_t(k->public_key.len), 2);
  bd.bytes(k->public_key.ptr, k->public_key.len);
  return bd.r;
}

// With a group already fixed, one share is written for it; otherwise one for each configured
// group. With no options, or with bit 0 of skip_key_share set, the list goes out empty and the
// server has to ask for a group by a retry.
int key_shares(tls13_conn *c, Builder &bd, const tls13_hello_options *opts) {
  Ext e(bd, c, kExtKeyShare);
  const size_t list = bd.open(2);
  if (c->group) {
    if (!c->selected_keys) {
      size_t i = 0;
      if (configured_group(c, c->group->id, &i) && c->group_keys[i]) {
        c->selected_keys = c->group_keys[i];
        // The pair changes owner. Clearing the slot keeps tls13_release_group_keys from completing
        // the same pair through both pointers.
        c->group_keys[i] = nullptr;
      } else if (int r = c->group->generate(c->group, &c->selected_keys)) {
        return r;
      }
    }
    if (int r = write_share(bd, c->selected_keys)) return r;
  } else if (opts && !(opts->skip_key_share & 1)) {
    for (size_t i = 0; i < c->group_count; ++i) {
      const tls13_group *g = c->config->groups[i];
      // A pair that already exists is kept, so its public value stays the same if the shares are
      // written again.
      if (!c->group_keys[i])
        if (int r = g->generate(g, &c->group_keys[i])) return r;
      if (int r = write_share(bd, c->group_keys[i])) return r;
    }
  }
  bd.close(list, 2);
  return bd.r;
}

}  // namespace

// The caller zeroes seen once per message and passes it for each extension in it. Numbers of 64
// and up skip both the placement and the duplicate test but still reach the observer, which runs
// last and so sees nothing that those tests refused.
int tls13_check_extension(tls13_conn *c, uint8_t msg_type, uint16_t ext, uint64_t *seen,
                          const uint8_t *data, size_t len) {
  if (ext < 64) {
    for (const ExtRule &rule : kRules) {
      if (rule.ext != ext) continue;
      bool allowed = false;
      for (uint8_t t : rule.types) allowed |= (t == msg_type);
      if (!allowed) return TLS13_ILLEGAL_PARAMETER;
    }
    if (*seen & bit(ext)) return TLS13_ILLEGAL_PARAMETER;
    *seen |= bit(ext);
  }
  if (tls13_observe_cb *ob = c->config->observe_extension)
    if (ob->op(ob, c, msg_type, ext, data, len) != 0) return TLS13_EXT_REJECTED;
  return 0;
}

// Serves the first hello and the one after a retry. Success is TLS13_IN_PROGRESS, not 0. An early
// error return leaves the message uncommitted, while schedules and key pairs made so far stay
// attached to the connection.
int tls13_write_client_hello(tls13_conn *c, tls13_msg_writer *w, const tls13_hello_options *opts,
                             tls13_bytes cookie) {
  tls13_config *cfg = c->config;
  const bool tls12 = compat(opts);
  // The first hello creates the schedule, so finding one means this is the hello after a retry.
  const bool second = c->schedule != nullptr;
  if (!cfg->suites || !cfg->suites[0]) return TLS13_BAD_CONFIG;

  // Pre-shared keys first: a ticket names the group and suite to use.
  tls13_psk_offer offer{};
  if (int r = tls13_psk_setup(c, opts, &offer)) return r;
  if (second && offer.count > 1) offer.count = 1;
  if (!second) {
    c->schedule = tls13_schedule_create(c->suite, cfg->suites, cfg->label_prefix);
    if (!c->schedule) return TLS13_NO_MEMORY;
    if (int r = tls13_schedule_advance(c->schedule, offer.count ? offer.key[0] : tls13_bytes{}))
      return r;
    for (uint16_t i = 1; i < offer.count; ++i) {
      tls13_schedule *s = tls13_schedule_create(c->suite, cfg->suites, cfg->label_prefix);
      if (!s) return TLS13_NO_MEMORY;
      // Stored before it is advanced, so that a failure there does not lose the pointer. The
      // schedule for key i sits at extra[i - 1], which makes the array built further down line up
      // with the offer's indices.
      c->extra[c->extra_count++] = s;
      if (int r = tls13_schedule_advance(s, offer.key[i])) return r;
    }
  }
  c->psk_count = offer.count;
  c->psk_is_ticket = uint8_t(offer.ticket);
  if (offer.count) c->hs_flags |= 1;

  tls13_buf *b = w->out;
  if (int r = w->begin(w, kHsClientHello)) return r;
  // Start of the handshake message, past the record header. The message begins with a type byte
  // and a three-byte length, and that length is filled in once the size is known.
  const size_t msg_start = w->record_start + kRecordHeader;
  Builder bd{b};
  // TLS 1.3 keeps the TLS 1.2 number in this field; the real offer is in supported_versions.
  bd.u(0x0303, 2);
  bd.bytes(c->client_random, 32);
  if (cfg->use_stored_session_id && tls12) {
    c->session_id_len = cfg->stored_session_id_len < 32 ? cfg->stored_session_id_len : 32;
    std::memcpy(c->session_id, cfg->stored_session_id, c->session_id_len);
  }
  bd.u(uint32_t(c->session_id_len), 1);
  bd.bytes(c->session_id, c->session_id_len);

  size_t at = bd.open(2);
  for (size_t i = 0; cfg->suites[i]; ++i) bd.u(cfg->suites[i]->id, 2);
  if (opts) {
    // The caller's own list, ended by a zero, is used when it has entries or when at most one
    // version was given. With two versions and an empty list, the kit's TLS 1.2 suites are offered
    // instead.
    if (opts->versions[1] == 0 || opts->legacy_suites[0] != 0) {
      for (uint16_t s : opts->legacy_suites) {
        if (!s) break;
        bd.u(s, 2);
      }
    } else {
      size_t n = 0;
      const uint16_t *kit = kit_tls12_suites(cfg->offer_psk_suites, &n);
      for (size_t i = 0; i < n; ++i) bd.u(kit[i], 2);
    }
  }
  // Renegotiation is signalled by this suite value, by the extension further down, or by both:
  // mode 0 sends just the value, mode 1 just the extension, any other mode both.
  if (cfg->renegotiation_mode != 1 && tls12) bd.u(0x00FF, 2);
  bd.close(at, 2);
  bd.u(0x0100, 2);  // one compression method: null

  const size_t exts = bd.open(2);
  if (int r = key_shares(c, bd, opts)) return r;
  if (c->server_name) {
    Ext e(bd, c, kExtServerName);
    const size_t n = std::strlen(c->server_name);
    // Counts one type byte, two length bytes and the name: an 11-byte name gives 14 here and 11 in
    // the inner length.
    bd.u(uint32_t(n + 3), 2);
    bd.u(0, 1);
    bd.u(uint32_t(n), 2);
    bd.bytes(c->server_name, n);
  }
  {
    Ext e(bd, c, kExtVersions);
    const size_t list = bd.open(1);
    // tls13_parse_server_hello accepts only a version found in this array, so it must mirror what
    // is sent. Zero entries are skipped and the rest packed to the front.
    std::memset(c->offered_versions, 0, sizeof c->offered_versions);
    if (opts && opts->versions[0]) {
      size_t k = 0;
      for (uint16_t v : opts->versions)
        if (v) {
          bd.u(v, 2);
          c->offered_versions[k++] = v;
        }
    } else {
      bd.u(0x0304, 2);
      c->offered_versions[0] = 0x0304;
    }
    bd.close(list, 1);
  }
  {
    Ext e(bd, c, kExtSigAlgsCert);
    bd.u(sizeof kSigAlgs, 2);
    for (uint16_t s : kSigAlgs) bd.u(s, 2);
  }
  {
    Ext e(bd, c, kExtSigAlgs);
    // Both lengths count bytes at two per scheme: 18 for the TLS 1.3 prefix, 22 for the full TLS
    // 1.2 list.
    const uint16_t *list = tls12 ? kSigAlgsTls12 : kSigAlgs;
    const size_t n = tls12 ? std::size(kSigAlgsTls12) : kSigAlgsTls13;
    bd.u(uint32_t(2 * n), 2);
    for (size_t i = 0; i < n; ++i) bd.u(list[i], 2);
  }
  {
    Ext e(bd, c, kExtSupportedGroups);
    bd.u(uint32_t(2 * c->group_count), 2);
    for (size_t i = 0; i < c->group_count; ++i) bd.u(cfg->groups[i]->id, 2);
  }
  {
    Ext e(bd, c, kExtPointFormats);
    bd.u(0x0100, 2);
  }
  if (cookie.len) {
    Ext e(bd, c, kExtCookie);
    bd.u(uint32_t(cookie.len), 2);
    bd.bytes(cookie.ptr, cookie.len);
  }
  // The caller's array ends at type 0xFFFF; leaving out that entry would run the loop past its
  // end.
  for (const tls13_extra_ext *x = opts ? opts->extra : nullptr; x && x->type != 0xFFFF; ++x) {
    Ext e(bd, c, x->type, false);
    bd.bytes(x->data, x->len);
  }
  if (cfg->store_ticket) {
    Ext e(bd, c, kExtPskModes);
    bd.u(1, 1);
    bd.u((cfg->flags & psk_with_dhe_only) ? 1 : 0, 1);
  }
  if (!cfg->max_fragment_length_disabled) {
    const int code = mfl_code(cfg->max_fragment_length);
    if (!code) return TLS13_BAD_FRAGMENT_LENGTH;
    Ext e(bd, c, kExtMaxFragment);
    bd.u(uint32_t(code), 1);
  }
  if (tls13_port_cert_type_enabled(c, 2)) {
    Ext e(bd, c, kExtClientCertType);
    const bool x509 = tls13_port_cert_type_enabled(c, 0);
    // List length, then raw public key (2) ahead of X.509 (0), the latter only if enabled: the
    // body is 02 02 00 or 01 02.
    bd.u(x509 ? 2 : 1, 1);
    bd.u(2, 1);
    if (x509) bd.u(0, 1);
  }
  if (cfg->offer_server_cert_type) {
    Ext e(bd, c, kExtServerCertType);
    bd.u(0x020200, 3);
  }
  if (tls12) {
    // The constructor and destructor alone write this extension, giving the type and a zero
    // length.
    Ext e(bd, c, kExtEms);
  }
  if (cfg->renegotiation_mode != 0 && tls12) {
    Ext e(bd, c, kExtRenegotiation);
    bd.u(0, 1);
  }
  size_t binders_at = 0;
  const size_t hlen = tls13_schedule_hash_kind(c->schedule)->digest_size;
  // TLS 1.3 requires this extension to be last, because the binders cover everything ahead of
  // them. A new extension belongs above this block.
  if (offer.count) {
    Ext e(bd, c, kExtPsk);
    const size_t ids = bd.open(2);
    for (uint16_t i = 0; i < offer.count; ++i) {
      bd.u(uint32_t(offer.identity[i].len), 2);
      bd.bytes(offer.identity[i].ptr, offer.identity[i].len);
      bd.u(offer.age[i], 4);
    }
    bd.close(ids, 2);
    // Taken before the list length is reserved, so the hashed part stops right after the
    // identities. Two offers with a 32-byte hash put 2 + 2 * 33 = 68 bytes behind this offset.
    binders_at = b->length;
    const size_t list = bd.open(2);
    for (uint16_t i = 0; i < offer.count; ++i) {
      bd.u(uint32_t(hlen), 1);
      // Zeros hold the place of the binders, so that every enclosing length is final before the
      // partial message is hashed.
      for (size_t k = 0; k < hlen; ++k) bd.u(0, 1);
    }
    bd.close(list, 2);
  }
  bd.close(exts, 2);
  if (bd.r) return bd.r;
  // Must precede the hashing below, as the transcript includes this header.
  put_be(b->base + msg_start + 1, uint32_t(b->length - msg_start - 4), 3);

  tls13_schedule *all[kMaxPsks] = {c->schedule};
  size_t nsched = 1;
  for (uint16_t i = 0; i < c->extra_count; ++i) all[nsched++] = c->extra[i];
  if (offer.count) {
    // Each binder covers the ClientHello up to the end of the identities.
    const size_t partial = binders_at - msg_start;
    // Points at the first binder's length byte, past the two-byte list length; the value goes one
    // byte further on, and each round moves by 1 + hlen.
    uint8_t *binder = b->base + binders_at + 2;
    for (size_t i = 0; i < offer.count && i < nsched; ++i) {
      tls13_transcript_update(all[i], b->base + msg_start, partial);
      uint8_t key[TLS13_MAX_DIGEST];
      int r = tls13_derive_secret_empty(all[i], key, offer.ticket ? "res binder" : "ext binder");
      if (!r) r = tls13_verify_data(binder + 1, all[i], key);
      // Wiped before r is tested, so the binder key is cleared on the failure path too.
      tls13_wipe(key, sizeof key);
      if (r) return r;
      binder += 1 + hlen;
    }
    // The rest goes in only after all binders are written, because each transcript has to hold the
    // final bytes of every binder, not the zeros.
    for (size_t i = 0; i < nsched; ++i)
      tls13_transcript_update(all[i], b->base + binders_at, b->length - binders_at);
  } else {
    for (size_t i = 0; i < nsched; ++i)
      tls13_transcript_update(all[i], b->base + msg_start, b->length - msg_start);
  }
  if (int r = w->commit(w)) return r;
  return TLS13_IN_PROGRESS;
}

// msg must hold at least the four-byte handshake header, or len - 4 wraps around. The session id,
// cookie and share in sh point into msg and live no longer than it does. The message is not added
// to the transcript here.
int tls13_parse_server_hello(tls13_conn *c, tls13_server_hello *sh, const uint8_t *msg, size_t len) {
  bool v13 = false;
  // A failure before supported_versions 0x0304 was read is a protocol
  // version mismatch; the downgrade sentinel alone always stays
  // illegal_parameter, so that it can never lead to the TLS 1.2 fallback.
  auto fail = [&](int e) { return (e == TLS13_ILLEGAL_PARAMETER && !v13) ? TLS13_PROTOCOL_VERSION : e; };
  *sh = {};
  Reader rd{msg + 4, len - 4};
  const uint32_t legacy_version = rd.be(2);
  const uint8_t *random = nullptr;
  if (!rd.take(32, &random)) return TLS13_DECODE_ERROR;
  sh->is_hrr = std::memcmp(random, kHrrRandom, 32) == 0;
  if (std::memcmp(random + 24, "DOWNGRD", 7) == 0 && (random[31] == 0 || random[31] == 1)) {
    TLS13_MSG("ServerHello carries the downgrade sentinel %d", random[31]);
    return TLS13_ILLEGAL_PARAMETER;
  }
  Reader sid = rd.vec(1);
  if (!rd.ok || sid.n > 32) return TLS13_DECODE_ERROR;
  sh->session_id = {sid.p, sid.n};
  sh->suite = uint16_t(rd.be(2));
  if (!rd.ok) return TLS13_DECODE_ERROR;
  // No version has been read yet, so fail turns a bad compression byte into
  // TLS13_PROTOCOL_VERSION.
  if (rd.n < 1 || rd.be(1) != 0) return fail(TLS13_ILLEGAL_PARAMETER);
  // A hello that ends here has no extensions, so it cannot have selected TLS 1.3.
  if (rd.n == 0) return TLS13_PROTOCOL_VERSION;
  Reader ex = rd.vec(2);
  if (!ex.ok || rd.n != 0) return TLS13_DECODE_ERROR;
  uint64_t seen = 0;
  bool has_version = false;
  while (ex.n) {
    const uint16_t type = uint16_t(ex.be(2));
    Reader d = ex.vec(2);
    if (!ex.ok) return TLS13_DECODE_ERROR;
    // The result depends on position: a duplicate ahead of supported_versions is reported as a
    // version mismatch, one behind it as TLS13_ILLEGAL_PARAMETER.
    if (int r = tls13_check_extension(c, kHsServerHello, type, &seen, d.p, d.n)) return fail(r);
    // This number does not fit the 64-bit set, so it is let through without a look at what was
    // sent.
    if (type != kExtRenegotiation) {
      if (type >= 64 || !(c->sent_ext & bit(type))) return TLS13_UNSUPPORTED_EXTENSION;
      c->sent_ext &= ~bit(type);
    }
    switch (type) {
      case kExtPsk:
        if (sh->is_hrr) return fail(TLS13_ILLEGAL_PARAMETER);
        sh->psk_index = uint16_t(d.be(2));
        if (!d.ok || d.n) return TLS13_DECODE_ERROR;
        sh->has_psk = 1;
        break;
      case kExtVersions:
        sh->version = uint16_t(d.be(2));
        if (!d.ok || d.n) return TLS13_DECODE_ERROR;
        has_version = true;
        v13 = sh->version == 0x0304;
        break;
      case kExtCookie: {
        if (!sh->is_hrr) return fail(TLS13_ILLEGAL_PARAMETER);
        Reader ck = d.vec(2);
        if (!d.ok || d.n) return TLS13_DECODE_ERROR;
        if (ck.n == 0) {
          TLS13_MSG("HelloRetryRequest: empty cookie");
          return TLS13_DECODE_ERROR;
        }
        sh->cookie = {ck.p, ck.n};
        break;
      }
      case kExtKeyShare: {
        const uint16_t gid = uint16_t(d.be(2));
        // A retry request names just the group it wants; a ServerHello adds the server's public
        // value.
        if (sh->is_hrr) {
          if (!d.ok || d.n) return TLS13_DECODE_ERROR;
          sh->share_group = gid;
          sh->has_share = 1;
          break;
        }
        Reader key = d.vec(2);
        if (!d.ok || d.n) {
          TLS13_MSG("ServerHello: key_share does not fill its extension");
          return TLS13_DECODE_ERROR;
        }
        size_t idx = 0;
        // A group fixed earlier must be the one answered. Otherwise the server's choice must be a
        // group whose key pair is waiting in group_keys, and that pair moves to selected_keys.
        if (c->group) {
          if (gid != c->group->id) return fail(TLS13_ILLEGAL_PARAMETER);
        } else {
          if (!configured_group(c, gid, &idx) || !c->group_keys[idx])
            return fail(TLS13_ILLEGAL_PARAMETER);
          c->group = c->config->groups[idx];
          c->selected_keys = c->group_keys[idx];
          c->group_keys[idx] = nullptr;
          // Completing with release set and no secret discards a pair. The chosen slot was cleared
          // above, so this loop passes over it.
          for (size_t i = 0; i < c->group_count; ++i)  // every other group's pair
            if (c->group_keys[i]) c->group_keys[i]->complete(&c->group_keys[i], 1, nullptr, {});
        }
        if (!c->selected_keys) return fail(TLS13_ILLEGAL_PARAMETER);
        sh->share_group = gid;
        sh->share = {key.p, key.n};
        sh->has_share = 1;
        break;
      }
      default:
        break;
    }
  }
  if (!has_version) return TLS13_PROTOCOL_VERSION;
  bool offered = false;
  for (uint16_t v : c->offered_versions) offered |= (v && v == sh->version);
  // An unoffered 0x0303 gives TLS13_PROTOCOL_VERSION through fail, an unoffered 0x0304 gives
  // TLS13_ILLEGAL_PARAMETER. An offered older version passes here and is turned into the version
  // error on the next line.
  if (!offered) return fail(TLS13_ILLEGAL_PARAMETER);
  if (sh->version != 0x0304) return TLS13_PROTOCOL_VERSION;
  const tls13_suite *suite = nullptr;
  for (size_t i = 0; c->config->suites[i]; ++i)
    if (c->config->suites[i]->id == sh->suite) suite = c->config->suites[i];
  // A suite that is already fixed, for instance by a retry request, may not change in a later
  // hello.
  if (!suite || (c->suite && c->suite != suite)) return fail(TLS13_ILLEGAL_PARAMETER);
  c->suite = suite;
  if (!sh->is_hrr) {
    // The PSK is settled first because the flag tested below decides whether a hello without a
    // share is acceptable.
    if (sh->has_psk) {
      if (int r = tls13_psk_accept(c, sh->psk_index)) return fail(r);
    }
    if (!sh->has_share && !(c->flags & TLS13_F_PSK_ACCEPTED)) return fail(TLS13_ILLEGAL_PARAMETER);
  } else if (c->state == TLS13_ST_WAIT_SH) {
    // A retry must change the hello: a group that was configured and got
    // no share in it, or a cookie. (A second retry is refused as such.)
    size_t idx = 0;
    // Covers a pair that key_shares moved out of group_keys: its slot is empty, so the slot test
    // alone would take the group for one that had no share.
    const bool shared = c->selected_keys && c->group && c->group->id == sh->share_group;
    if (sh->has_share && (!configured_group(c, sh->share_group, &idx) || c->group_keys[idx] || shared))
      return fail(TLS13_ILLEGAL_PARAMETER);
    if (!sh->has_share && !sh->cookie.len) return fail(TLS13_ILLEGAL_PARAMETER);
  }
  // Tested last, when 0x0304 is known to be selected, so a wrong value is reported as
  // TLS13_ILLEGAL_PARAMETER and does not hide a version mismatch.
  if (legacy_version != 0x0303) return fail(TLS13_ILLEGAL_PARAMETER);
  return 0;
}

// Success is TLS13_IN_PROGRESS. Negotiated values are written into the config itself, not into the
// connection. As above, msg must include its four-byte header.
int tls13_handle_encrypted_extensions(tls13_conn *c, const uint8_t *msg, size_t len) {
  tls13_config *cfg = c->config;
  Reader rd{msg + 4, len - 4};
  Reader ex = rd.vec(2);
  if (!rd.ok || rd.n) return TLS13_DECODE_ERROR;
  uint64_t seen = 0;
  bool mfl_answered = false;
  while (ex.n) {
    const uint16_t type = uint16_t(ex.be(2));
    Reader d = ex.vec(2);
    if (!ex.ok) return TLS13_DECODE_ERROR;
    if (int r = tls13_check_extension(c, kHsEncryptedExtensions, type, &seen, d.p, d.n)) return r;
    // Bits already cleared by the ServerHello are gone, so an extension answered there cannot be
    // answered again here.
    if (type >= 64 || !(c->sent_ext & bit(type))) return TLS13_UNSUPPORTED_EXTENSION;
    c->sent_ext &= ~bit(type);
    switch (type) {
      case kExtServerName:
        if (d.n) return TLS13_DECODE_ERROR;
        break;
      case kExtMaxFragment: {
        const uint32_t code = d.be(1);
        if (!d.ok || d.n) return TLS13_DECODE_ERROR;
        // The server has to repeat the requested size exactly: for 1024 only code 2 is accepted.
        if (int(code) != mfl_code(cfg->max_fragment_length)) return TLS13_ILLEGAL_PARAMETER;
        mfl_answered = true;
        break;
      }
      case kExtClientCertType: {
        const uint32_t t = d.be(1);
        if (!d.ok || d.n) return TLS13_DECODE_ERROR;
        if (!tls13_port_cert_type_enabled(c, int(t))) return TLS13_ILLEGAL_PARAMETER;
        cfg->client_cert_type = uint8_t(t);
        break;
      }
      case kExtServerCertType: {
        const uint32_t t = d.be(1);
        if (!d.ok || d.n) return TLS13_DECODE_ERROR;
        cfg->server_cert_type = uint8_t(t);
        break;
      }
      default:
        break;
    }
  }
  // With no answer the smaller limit was not agreed, so the usual TLS plaintext limit of 16384
  // applies.
  if (!cfg->max_fragment_length_disabled && !mfl_answered) cfg->max_fragment_length = 16384;
  // Reached only after the whole message was accepted, so a refused one leaves the transcript
  // unchanged.
  tls13_transcript_update(c->schedule, msg, len);
  return TLS13_IN_PROGRESS;
}
