// CMAC (SP 800-38B, RFC 4493) as MAC algorithm 1 of the engine's MAC
// object: a CBC chain of AES over the message, the last block masked with
// the subkey K1 (whole) or K2 (padded with 0x80 and zeros).
//
// The state is flat: key schedule, subkeys, chaining value and the held
// block, so a copy of the MAC object is a copy of its bytes. The last 1 to
// 16 bytes of the message are always held back for the final step. A reset
// restarts the chain with the same key, so one key serves many messages.
#include "sw_mac_be.h"

namespace {

constexpr uint32_t kErrNotReady = 0xB00001u; /* cipher or key not set yet */
constexpr uint32_t kErrNoKey = 0xB00002u;    /* data before a key */
constexpr uint32_t kErrKeyLen = 0x500002u;   /* the cipher object's key-length refusal */
constexpr uint32_t kErrIvLen = 0x500004u;    /* a 16-byte IV on a 64-bit block cipher */
constexpr uint32_t kNoCipher = 5;
constexpr uint32_t kBlock = 16;

struct CmacState {
  uint32_t keyed;   // a key is set: the schedule and subkeys are valid
  uint32_t cipher;  // engine cipher id 0..4, kNoCipher before one is chosen
  uint32_t mode;    // CBC
  SwAesKey key;
  uint8_t k1[kBlock], k2[kBlock];
  uint8_t chain[kBlock];
  uint8_t block[kBlock];
  uint32_t fill;
  uint32_t block_len;
};

CmacState *state(SwMacObject *o) { return static_cast<CmacState *>(o->state); }

void dbl(uint8_t out[kBlock], const uint8_t in[kBlock]) {
  const uint8_t carry = in[0] >> 7;
  for (uint32_t i = 0; i < kBlock - 1; i++) out[i] = (uint8_t)(in[i] << 1 | in[i + 1] >> 7);
  out[kBlock - 1] = (uint8_t)(in[kBlock - 1] << 1) ^ (uint8_t)(0x87 & -carry);
}

void chain_block(CmacState *s, const uint8_t *p) {
  for (uint32_t i = 0; i < kBlock; i++) s->chain[i] ^= p[i];
  sw_aes_encrypt(&s->key, s->chain, s->chain);
}

void restart(CmacState *s) {
  sw_wipe(s->chain, kBlock);
  sw_wipe(s->block, kBlock);
  s->fill = 0;
}

void forget_key(CmacState *s) {
  sw_wipe(&s->key, sizeof s->key);
  sw_wipe(s->k1, kBlock);
  sw_wipe(s->k2, kBlock);
  restart(s);
  s->keyed = 0;
}

uint32_t set_key(CmacState *s, const uint8_t *key, uint32_t len) {
  if (s->cipher > 4 || s->mode > 12) return kErrNotReady;
  forget_key(s);
  if (s->cipher <= 1) return kErrIvLen;  // DES and triple DES have 8-byte blocks: no CMAC here
  static const uint32_t kKeyLen[5] = {8, 24, 16, 24, 32};
  if (!key || len != kKeyLen[s->cipher]) return kErrKeyLen;
  sw_aes_setkey_enc(&s->key, key, len);
  uint8_t l[kBlock] = {0};
  sw_aes_encrypt(&s->key, l, l);
  dbl(s->k1, l);
  dbl(s->k2, s->k1);
  sw_wipe(l, sizeof l);
  s->block_len = kBlock;
  s->keyed = 1;
  return SW_OK;
}

uint32_t cmac_param(SwMacObject *o, uint32_t id, uint32_t value, const void *buf, uint32_t len,
                    uint32_t *size_out) {
  CmacState *s = state(o);
  switch (id) {
    case SW_MAC_PARAM_CIPHER:
      if (value > 4) return SW_ERR_BAD_ARG;
      s->cipher = value;
      return SW_OK;
    case SW_MAC_PARAM_KEY: return set_key(s, static_cast<const uint8_t *>(buf), len);
    case SW_MAC_PARAM_LENGTH: {
      if (!s->keyed) return kErrNotReady;
      if (!buf) {
        if (!size_out) return SW_ERR_BAD_ARG;
        *size_out = 4;
        return SW_OK;
      }
      if (len < 4) return SW_ERR_BAD_ARG;
      const uint32_t mac_len = kBlock;
      memcpy(const_cast<void *>(buf), &mac_len, 4);
      if (size_out) *size_out = 4;
      return SW_OK;
    }
    default: return SW_ERR_UNSUPPORTED;
  }
}

uint32_t cmac_update(SwMacObject *o, const uint8_t *p, uint32_t n) {
  CmacState *s = state(o);
  if (!s->keyed) return kErrNoKey;
  if (n == 0) return SW_OK;
  // Top up the held block; it is chained only once more data follows it.
  const uint32_t take = kBlock - s->fill < n ? kBlock - s->fill : n;
  memcpy(s->block + s->fill, p, take);
  s->fill += take, p += take, n -= take;
  if (n == 0) return SW_OK;
  chain_block(s, s->block);
  for (; n > kBlock; p += kBlock, n -= kBlock) chain_block(s, p);
  memcpy(s->block, p, n);
  s->fill = n;
  return SW_OK;
}

uint32_t cmac_final(SwMacObject *o, uint8_t *out, uint32_t cap) {
  CmacState *s = state(o);
  if (!s->keyed) return kErrNoKey;
  if (cap < kBlock) return SW_ERR_BAD_ARG;
  uint8_t last[kBlock];
  const uint8_t *mask = s->fill == kBlock ? s->k1 : s->k2;
  memcpy(last, s->block, s->fill);
  if (s->fill < kBlock) {
    last[s->fill] = 0x80;
    memset(last + s->fill + 1, 0, kBlock - s->fill - 1);
  }
  for (uint32_t i = 0; i < kBlock; i++) last[i] ^= mask[i];
  chain_block(s, last);
  memcpy(out, s->chain, kBlock);
  sw_wipe(last, sizeof last);
  restart(s);
  return SW_OK;
}

uint32_t cmac_reset(SwMacObject *o) {
  restart(state(o));
  return SW_OK;
}

uint32_t cmac_cleanup(SwMacObject *o) {
  sw_state_free(o->env, &o->state, &o->state_size);
  return SW_OK;
}

// The MAC object copied the flat state already.
uint32_t cmac_copy(SwMacObject *, const SwMacObject *) { return SW_OK; }

void cmac_setup(SwMacObject *o) {
  CmacState *s = state(o);
  s->cipher = kNoCipher;
  s->mode = 1;
}

}  // namespace

const SwMacBackend sw_cmac_backend = {sizeof(CmacState), cmac_cleanup, cmac_reset, cmac_param, cmac_update,
                                      cmac_final,        cmac_copy,    cmac_setup};
