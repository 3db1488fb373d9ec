// The client-certificate choice for the TLS 1.3 engine (see
// tls13_cert_port.h): which stored item answers a CertificateRequest.
// The selector owns the signer of the taken item; the chain entries point
// into the caller's items.
#include <cstring>

#include "msg.h"
#include "tls13_cert_port.h"

namespace {

// Certificates beyond the tenth are read past but not kept, so the key behind them is still found.
constexpr size_t kMaxChain = 10;
constexpr uint32_t kSchemeScore = 1u << 24, kAuthorityScore = 1u << 28;
constexpr uint8_t kSigRsa = 1, kSigEcdsa = 3;

// The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit a
// signed int.
uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

struct Item {
  tls13_bytes certs[kMaxChain];  // a raw public key: its SubjectPublicKeyInfo alone
  size_t n = 0;
  tls13_bytes key{};
};

// A stored item read against its length: false when it does not parse.
bool parse_item(const uint8_t *d, uint32_t len, bool rpk, Item &it) {
  if (!d || len < 4 || d[0] != (rpk ? 'R' : 'C') || d[1] != '1') return false;
  size_t at = rpk ? 2 : 4;
  const size_t count = rpk ? 1 : (size_t(d[2]) << 8 | d[3]);
  for (size_t i = 0; i <= count; ++i) {
    // Tested as two subtractions so that a huge length cannot wrap: at never exceeds len, and the
    // second test runs only when four bytes remain.
    if (len - at < 4 || len - at - 4 < be32(d + at)) return false;
    const tls13_bytes b{d + at + 4, be32(d + at)};
    if (i == count) {
      it.key = b;
    } else if (it.n < kMaxChain) {
      it.certs[it.n++] = b;
    }
    at += 4 + b.len;
  }
  return it.n > 0 && it.key.len > 0;
}

// The item key's kind: 0 RSA, 1 EC (curve in *curve), -1 unusable.
int key_kind(const Item &it, uint16_t *curve) {
  kit_key *k = kit_key_parse(it.key.ptr, it.key.len);
  if (!k) return -1;
  const int kind = kit_key_kind(k, curve);
  kit_key_free(k);
  return kind;
}

// 0x0804 to 0x0806 are the RSA-PSS schemes for ordinary RSA keys, with SHA-256, SHA-384 and
// SHA-512.
bool pss(uint16_t s) { return s >= 0x0804 && s <= 0x0806; }

// An RSA key goes with any of the PSS schemes, but an EC key is bound to the scheme of its own
// curve: curve 24 fits 0x0503 and not 0x0403.
bool fits(int kind, uint16_t curve, uint16_t s) {
  if (kind == 0) return pss(s);
  return kind == 1 && s == (curve == 23 ? 0x0403 : curve == 24 ? 0x0503 : curve == 25 ? 0x0603 : 0);
}

// An issuer the server named.
bool issuer_named(const Item &it, const tls13_bytes *names, size_t n) {
  kit_chain *leaf = kit_chain_new();
  bool named = false;
  const uint8_t *dn = nullptr;
  size_t dn_len = 0;
  if (leaf && kit_chain_add_der(leaf, it.certs[0].ptr, it.certs[0].len) == 0 &&
      kit_chain_name_der(leaf, 0, 1, &dn, &dn_len) == 0) {
    for (size_t i = 0; i < n && !named; ++i)
      named = names[i].len == dn_len && std::memcmp(names[i].ptr, dn, dn_len) == 0;
  }
  // Freed only after the comparison, as dn was obtained from this chain.
  kit_chain_free(leaf);
  return named;
}

// Clears the config together with the signer, because the config may still point at the signer and
// chain of an earlier choice.
void drop(tls13_port_selector *s, tls13_config *cfg) {
  if (s->signer_made) tls13_port_signer_release(&s->signer);
  s->signer_made = 0;
  s->taken = -1;
  cfg->client_chain = nullptr;
  cfg->client_chain_count = 0;
  cfg->sign_client_verify = nullptr;
}

}  // namespace

extern "C" {

void tls13_port_selector_init(tls13_port_selector *s) {
  std::memset(s, 0, sizeof *s);
  s->head.op = hal_cert_select;
  s->taken = -1;
}

// Has no config to clear, so a config filled by hal_cert_select must no longer be used for signing
// after this.
void tls13_port_selector_release(tls13_port_selector *s) {
  if (s->signer_made) tls13_port_signer_release(&s->signer);
  s->signer_made = 0;
  s->taken = -1;
}

// Returns 0 both when an item was taken and when none fits; the caller tells them apart by
// client_chain. -1 means unusable arguments or a signer that could not be made.
int hal_cert_select(tls13_choose_cert_cb *self, tls13_conn *c, const uint16_t *schemes, size_t nschemes,
                    const tls13_bytes *authorities, size_t nauthorities, int raw_public_key) {
  auto *s = reinterpret_cast<tls13_port_selector *>(self);
  tls13_config *cfg = c ? tls13_conn_config(c) : nullptr;
  if (!s || !cfg || !schemes || !nschemes || (nauthorities && !authorities)) return -1;
  // Done before the search, so a request that no item fits leaves no earlier certificate in the
  // config.
  drop(s, cfg);
  const uint8_t *const *items = raw_public_key ? s->rpks : s->items;
  const uint32_t *lens = raw_public_key ? s->rpk_lens : s->item_lens;
  const size_t n = raw_public_key ? s->nrpks : s->nitems;

  int best = -1;
  uint32_t best_score = 0;
  for (size_t i = 0; i < n && i < TLS13_PORT_MAX_ITEMS; ++i) {
    Item it;
    uint16_t curve = 0;
    const int kind = parse_item(items[i], lens[i], raw_public_key, it) ? key_kind(it, &curve) : -1;
    if (kind < 0) continue;
    if (raw_public_key) {
      // Only the first item counts: its key kind against the schemes' low
      // bytes, RSA-PSS standing for RSA.
      const uint8_t sig = kind == 0 ? kSigRsa : kSigEcdsa;
      // The low byte of 0x0403 is 3, which equals kSigEcdsa. 0x0804 ends in 4 and would match
      // neither kind, hence the mapping to kSigRsa.
      for (size_t k = 0; k < nschemes && best < 0; ++k)
        if ((pss(schemes[k]) ? kSigRsa : uint8_t(schemes[k])) == sig) best = 0;
      break;
    }
    uint32_t score = 0;
    for (size_t k = 0; k < nschemes && !score; ++k)
      if (fits(kind, curve, schemes[k])) score = kSchemeScore;
    if (nauthorities) score = issuer_named(it, authorities, nauthorities) ? score + kAuthorityScore : 0;
    // Strictly greater: of equal items the first stored wins, and a score of 0 is never taken.
    if (score > best_score) {
      best_score = score;
      best = int(i);
    }
  }
  if (best < 0) {
    MSG_HASH(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "no client certificate of %d fits the request", int(n));
    return 0;
  }
  Item it;
  parse_item(items[best], lens[best], raw_public_key, it);
  if (tls13_port_signer_init(&s->signer, it.key.ptr, it.key.len) != 0) return -1;
  // Set only once the signer exists, so drop and release never touch one that failed to
  // initialise.
  s->signer_made = 1;
  s->taken = best;
  // Copied into the selector because it is a local, while the config keeps the pointer after the
  // return.
  for (size_t i = 0; i < it.n; ++i) s->chain[i] = it.certs[i];
  cfg->client_chain = s->chain;
  cfg->client_chain_count = uint32_t(it.n);
  cfg->sign_client_verify = &s->signer.head;
  return 0;
}

}  // extern "C"
