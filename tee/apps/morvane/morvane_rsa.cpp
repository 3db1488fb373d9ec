// The RSA entry of the algorithm table. Key material: a 64-byte directory
// of eight (offset, length) pairs, then n, e, d, p, q, qInv, dP, dQ as
// big-endian integers; everything from d on is sealed. Keys below 2048
// bits are neither generated nor imported here.
#include "farrow_rsa.h"
#include "morvane_internal.h"

namespace {

// Implements RSA key generation, import, public-key export, sealing and the begin/update/finish
// operations for the algorithm table. Generation and import both end in build, which lays the
// eight integers out behind their directory; components reads them back as pointers into that
// buffer. rsa_begin checks the request against the key and opens a hash where one is needed,
// rsa_update feeds that hash or collects raw input, and rsa_finish loads the integers and runs the
// RSA operation. Whether a.hash is set decides which path update and finish take, so begin has to
// run first.
constexpr uint32_t kMinBits = 2048;
// The order is shared by the directory, Key::field and the arrays given to build. kD has to stay
// behind kN and kE, because sealing covers everything from d to the end.
enum Pair { kN, kE, kD, kP, kQ, kQinv, kDp, kDq };

// Signature hash ids and OAEP modes by digest 0-6.
constexpr uint32_t kSigHash[7] = {RSA_HASH_NONE, SW_HASH_MD5, SW_HASH_SHA1, SW_HASH_SHA224, SW_HASH_SHA256,
                                  SW_HASH_SHA384, SW_HASH_SHA512};
// rsa_finish reads this table for every padding, so entry 0 has to exist although rsa_begin
// refuses OAEP with digest 0.
constexpr uint32_t kOaepMode[7] = {1, 7, 2, 9, 8, 10, 11};
// DigestInfo prefixes of PKCS#1 v1.5 signatures by digest 0-6.
constexpr uint32_t kDigestInfo[7] = {0, 18, 15, 19, 19, 19, 19};

// A view of bytes owned elsewhere, valid only as long as the buffer it points into.
struct Comp {
  const uint8_t *p;
  uint32_t len;
};

// The eight components of the key material, each inside it.
bool components(const km_operation *op, Comp c[8]) {
  const KmBytes &m = op->keyblob.key_material;
  if (!m.data || m.len < 64) return false;
  for (uint32_t i = 0; i < 8; i++) {
    const uint32_t off = km_rd32(m.data + 8 * i), len = km_rd32(m.data + 8 * i + 4);
    // Written as a subtraction because off + len could wrap in 32 bits. With m.len 1000 and off
    // 900, a len of 100 passes and 101 is refused.
    if (off > m.len || len > m.len - off) return false;
    c[i] = {len ? m.data + off : nullptr, len};
  }
  // n and e are required, and n has to start right behind the directory, where build puts it. The
  // others may be empty and then carry a null pointer.
  return c[kN].len && c[kE].len && c[kN].p == m.data + 64;
}

// Length of n without leading zero bytes: 257 bytes that start with a single 00 count as 256. This
// is the block size that rsa_finish works with.
uint32_t key_bytes(const Comp c[8]) {
  uint32_t n = c[kN].len;
  const uint8_t *p = c[kN].p;
  while (n && *p == 0) p++, n--;
  return n;
}

// Key material of the given components, each after the last one written.
int32_t build(km_operation *op, const Comp c[8]) {
  uint32_t total = 64;
  for (uint32_t i = 0; i < 8; i++) total += c[i].len;
  // The old pointer is replaced, not freed, so the operation must not hold key material yet.
  KmBytes &m = op->keyblob.key_material;
  m.data = static_cast<uint8_t *>(km_zalloc(total));
  if (!m.data) return KM_E_MEMORY;
  m.len = total;
  uint32_t at = 64;
  for (uint32_t i = 0; i < 8; i++) {
    // An empty component keeps the pair (0, 0) from the zeroed allocation, which components reads
    // back as absent.
    if (!c[i].len) continue;
    km_wr32(m.data + 8 * i, at);
    km_wr32(m.data + 8 * i + 4, c[i].len);
    memcpy(m.data + at, c[i].p, c[i].len);
    at += c[i].len;
  }
  return 0;
}

// Owns up to eight big integers and wipes and frees them in its destructor, so the early returns
// of its users need no cleanup for them. Don't copy a Key: both destructors would free the same
// integers.
struct Key {
  vesk_rsa_key k{};
  s_bigint **field(uint32_t i) {
    s_bigint **f[8] = {&k.n, &k.e, &k.d, &k.p, &k.q, &k.qinv, &k.dp, &k.dq};
    return f[i];
  }
  bool alloc(uint32_t i) { return *field(i) || vesk_util_init_s_bigint(field(i)) == 0; }
  bool load(uint32_t i, const Comp &c) { return km2_rsa_init_key(field(i), c.p, c.len) == 0; }
  ~Key() {
    for (uint32_t i = 0; i < 8; i++)
      if (s_bigint *b = *field(i)) {
        km_wipe(b, sizeof *b);
        vesk_util_free_s_bigint(b);
      }
  }
};

int32_t rsa_generate(km_operation *op) {
  KmTeeParams &p = op->keyblob.p;
  const uint32_t bits = p.key_size.v;
  // Sizes run from 2048 to 4096 bits in steps of 64: 2112 is accepted, 2050 is not.
  if (!p.key_size.present || bits < kMinBits || bits % 64 || bits > 4096) return KM_E_UNSUPPORTED_KEY_SIZE;
  if (!p.rsa_exponent.present || (p.rsa_exponent.v != 3 && p.rsa_exponent.v != 65537)) {
    KM_LOG("rsaPublicExponent error: %llu", (unsigned long long)p.rsa_exponent.v);
    return KM_E_INVALID_ARGUMENT;
  }
  uint8_t e[5];
  // The exponent as five big-endian bytes: 65537 becomes 00 00 01 00 01.
  for (int i = 0; i < 5; i++) e[i] = (uint8_t)(p.rsa_exponent.v >> (8 * (4 - i)));
  Key key;
  for (uint32_t i = 0; i < 8; i++)
    if (!key.alloc(i)) {
      KM_LOG("km2_util_init_s_bigint failed");
      return KM_E_MEMORY;
    }
  key.k.type = RSA_KEY_PAIR_CRT;
  if (const int r = vesk_rsa_key_gen(&key.k, bits / 8, e, sizeof e)) {
    KM_FAIL(r);
    return r == RSA_ERR_KEYGEN_ATTEMPTS ? KM_E_UNKNOWN : KM_E_UNKNOWN;
  }
  // Whole 32-bit words of each integer, most significant first.
  uint8_t *buf = static_cast<uint8_t *>(km_zalloc(8 * BIGINT_MAX_BYTES));
  if (!buf) return KM_E_MEMORY;
  Comp c[8];
  uint32_t at = 0;
  int32_t r = 0;
  for (uint32_t i = 0; i < 8 && !r; i++) {
    const BIGINT *b = reinterpret_cast<const BIGINT *>(*key.field(i));
    // Counts whole words, so leading zero bytes stay in: 65537 fills one word and is stored as the
    // four bytes 00 01 00 01.
    const uint32_t len = (uint32_t)b->used * 4;
    if (len > 512 || _secmath_BIGINT_to_unsigned_bin(b, buf + at, len) != 0) {
      KM_LOG("SBILEN[%d>%d]!", (int)len, 512);
      r = -1;
      break;
    }
    c[i] = {buf + at, len};
    at += len;
  }
  if (!r) r = build(op, c);
  // build has copied the integers by now. The scratch buffer held the private ones too, so it is
  // wiped on success and on failure.
  km_wipe_free(buf, 8 * BIGINT_MAX_BYTES);
  return r;
}

int32_t rsa_import(uint32_t format, km_operation *op, const uint8_t *data, uint32_t len) {
  if (format != 1) return KM_E_INCOMPATIBLE_KEY_FORMAT;
  vesk_pkcs8_key k{};
  if (vesk_secpkcs8_parse(data, len, &k) != 0 || k.key_type != PKCS8_KEY_RSA) return KM_E_IMPORT_PARAMETER_MISMATCH;
  KmTeeParams &p = op->keyblob.p;
  const uint32_t n_bytes = k.u.rsa.n_len;
  // A size of 0 counts as not given and is taken from the modulus; otherwise the two have to
  // agree, so 2048 needs a modulus of 256 bytes. The minimum is checked afterwards and so covers
  // both cases.
  if (p.key_size.v) {
    if (n_bytes != p.key_size.v / 8) return KM_E_IMPORT_PARAMETER_MISMATCH;
  } else {
    p.key_size = {1, n_bytes * 8};
  }
  if (p.key_size.v < kMinBits) return KM_E_UNSUPPORTED_KEY_SIZE;
  uint64_t e = 0;
  if (k.u.rsa.e_len == 0 || k.u.rsa.e_len > 8) return KM_E_IMPORT_PARAMETER_MISMATCH;
  // Folds big-endian bytes into a number: 01 00 01 gives 1, 256, 65537. The limit of 8 bytes above
  // keeps it within 64 bits.
  for (uint32_t i = 0; i < k.u.rsa.e_len; i++) e = e << 8 | k.u.rsa.e[i];
  if (p.rsa_exponent.v) {
    if (p.rsa_exponent.v != e) return KM_E_IMPORT_PARAMETER_MISMATCH;
  } else {
    p.rsa_exponent = {1, e};
  }
  const Comp c[8] = {{k.u.rsa.n, k.u.rsa.n_len},   {k.u.rsa.e, k.u.rsa.e_len},     {k.u.rsa.d, k.u.rsa.d_len},
                     {k.u.rsa.p, k.u.rsa.p_len},   {k.u.rsa.q, k.u.rsa.q_len},     {k.u.rsa.qinv, k.u.rsa.qinv_len},
                     {k.u.rsa.dp, k.u.rsa.dp_len}, {k.u.rsa.dq, k.u.rsa.dq_len}};
  // A key without d can't be imported. The CRT values may be missing; rsa_finish then uses d
  // alone.
  if (!c[kD].len) return KM_E_IMPORT_PARAMETER_MISMATCH;
  return build(op, c);
}

int32_t rsa_export(uint32_t format, km_operation *op, uint8_t *out, uint32_t cap, uint32_t *written) {
  if (format != 0) {
    KM_LOG("Unsupported key import format in %s", __func__);
    KM_LOG("key format: %u", (unsigned)format);
    return KM_E_UNSUPPORTED_KEY_FORMAT;
  }
  if (!out || !cap) return KM_E_INVALID_ARGUMENT;
  Comp c[8];
  // Only the directory, n and e are used, and these are never sealed, so export works without
  // unsealing the key first.
  if (!components(op, c)) return KM_E_INVALID_ARGUMENT;
  return X509SubKeyInfo_write_noCert(KM_ALG_RSA, 0, c[kN].p, c[kN].len, c[kE].p, c[kE].len, out, cap, written);
}

int32_t rsa_is_public(km_operation *op, uint8_t *flag) {
  if (!op->alg.purpose.present) return KM_E_INCOMPATIBLE_PURPOSE;
  *flag = op->alg.purpose.v == KM_PURPOSE_ENCRYPT || op->alg.purpose.v == KM_PURPOSE_VERIFY;
  return 0;
}

int32_t rsa_secret(km_operation *op, uint32_t dir, uint8_t *iv, uint8_t *tag) {
  KmBytes &m = op->keyblob.key_material;
  if (!m.data || m.len < 64) return KM_E_INVALID_KEY_BLOB;
  const uint32_t off = km_rd32(m.data + 8 * kD);
  // An offset below 64 means that d is absent (0) or would overlap the directory. For a generated
  // 2048-bit key with e = 65537, d starts at 64 + 256 + 4 = 324, and from there to the end the
  // data is sealed or opened in place.
  if (off < 64 || off > m.len) return KM_E_INVALID_KEY_BLOB;
  return encryptDecryptKeyBlob(dir, m.data + off, m.len - off, iv, 16, tag, 12, op);
}

// With OAEP the digest belongs to the padding, so it is needed for encryption and decryption as
// well.
bool digest_needed(const KmAlgCtx &a) {
  return a.purpose.v == KM_PURPOSE_SIGN || a.purpose.v == KM_PURPOSE_VERIFY || a.padding.v == KM_PAD_OAEP;
}

int32_t rsa_begin(km_operation *op) {
  KmAlgCtx &a = op->alg;
  const KmTeeParams &p = op->keyblob.p;
  if (!a.purpose.present) return KM_E_UNSUPPORTED_PURPOSE;
  if (!a.padding.present) return KM_E_UNSUPPORTED_PADDING;
  const bool need = digest_needed(a);
  if (need && !a.digest.present) return KM_E_UNSUPPORTED_DIGEST;
  // Checked even where no digest is needed, because rsa_finish indexes its seven-entry tables with
  // this value.
  if (a.digest.v > 6) return KM_E_UNSUPPORTED_DIGEST;
  // Encrypt and verify use only the public half, so the purposes, digests and paddings authorised
  // for the key bind only sign and decrypt.
  if (a.purpose.v != KM_PURPOSE_ENCRYPT && a.purpose.v != KM_PURPOSE_VERIFY) {
    if (a.purpose.v > 3 || !km_list_has(p.purposes, p.n_purposes, a.purpose.v)) return KM_E_INCOMPATIBLE_PURPOSE;
    if (need && !km_list_has(p.digests, p.n_digests, a.digest.v)) return KM_E_INCOMPATIBLE_DIGEST;
    if (!km_list_has(p.paddings, p.n_paddings, a.padding.v)) return KM_E_INCOMPATIBLE_PADDING;
  }
  const bool cipher = a.purpose.v <= KM_PURPOSE_DECRYPT;
  switch (a.padding.v) {
    case KM_PAD_NONE:
      if (a.digest.v != 0) return KM_E_INCOMPATIBLE_DIGEST;
      break;
    case KM_PAD_OAEP:
    case KM_PAD_PKCS1_ENC:
      if (!cipher) return KM_E_UNSUPPORTED_PADDING;
      break;
    case KM_PAD_PSS:
    case KM_PAD_PKCS1_SIGN:
      if (cipher) return KM_E_UNSUPPORTED_PADDING;
      break;
    default: return KM_E_UNSUPPORTED_PADDING;
  }
  if ((a.padding.v == KM_PAD_OAEP || a.padding.v == KM_PAD_PSS) && a.digest.v == 0) return KM_E_INCOMPATIBLE_DIGEST;
  const uint32_t k = p.key_size.v / 8, dl = km_digest_bits(a.digest.v) / 8;
  // PSS has to fit the digest, a salt of the same length and two more bytes into the modulus:
  // SHA-512 needs 2 * 64 + 2 = 130 bytes.
  if (a.padding.v == KM_PAD_PSS && k < 2 * dl + 2) return KM_E_INCOMPATIBLE_DIGEST;
  // Only sign and verify with a digest open a hash. OAEP input is a message or ciphertext that has
  // to be collected unhashed.
  if (!cipher && a.digest.v && vesk_SW_Hash_Init(&a.hash, km_digest_hash_id(a.digest.v)) != 0) return KM_E_UNKNOWN;
  return 0;
}

int32_t rsa_update(km_operation *op, const uint8_t *in, uint32_t len, uint8_t *, uint32_t *out_len,
                   uint32_t *consumed) {
  KmAlgCtx &a = op->alg;
  if (out_len) *out_len = 0;
  if (!len) {
    if (consumed) *consumed = 0;
    return 0;
  }
  if (a.hash) {
    SwBufDesc d{const_cast<uint8_t *>(in), len};
    if (vesk_SW_Hash_Update(a.hash, &d, 1) != 0) return KM_E_UNKNOWN;
  } else {
    const uint32_t k = op->keyblob.p.key_size.v / 8;
    // Allocated on the first non-empty input, so a null a.buf tells rsa_finish that no raw data
    // came.
    if (!a.buf) {
      a.buf = static_cast<uint8_t *>(km_zalloc(k));
      if (!a.buf) return KM_E_MEMORY;
      a.buf_cap = k;
    }
    // Raw input can't exceed one modulus length in total: with 200 of 256 bytes filled, 56 more
    // fit and 57 are refused. buf_fill never passes buf_cap, so the subtraction can't wrap.
    if (len > a.buf_cap - a.buf_fill) {
      KM_LOG("space left %u, input %u", (unsigned)(a.buf_cap - a.buf_fill), (unsigned)len);
      return KM_E_INVALID_INPUT_LENGTH;
    }
    memcpy(a.buf + a.buf_fill, in, len);
    a.buf_fill += len;
  }
  if (consumed) *consumed = len;
  return 0;
}

int32_t rsa_finish(km_operation *op, const uint8_t *in, uint32_t in_len, const uint8_t *sig, uint32_t sig_len,
                   uint8_t *out, uint32_t *out_len) {
  KmAlgCtx &a = op->alg;
  // The capacity has to be read before *out_len is cleared. It is 0 if either pointer is null, so
  // the later size checks refuse that case as well.
  const uint32_t cap = out && out_len ? *out_len : 0;
  if (out_len) *out_len = 0;
  if (in_len) {
    uint32_t c = 0, n = 0;
    if (const int32_t r = rsa_update(op, in, in_len, nullptr, &n, &c)) return r;
  }
  // A secure processor's key signs and decrypts there, and this system has
  // none: its refusal is this finish's unknown error.
  if (km_is_spu_key(op) && (a.purpose.v == KM_PURPOSE_SIGN || a.purpose.v == KM_PURPOSE_DECRYPT) &&
      spu_sign_decrypt(op) != 0)
    return KM_E_UNKNOWN;
  Comp c[8];
  if (!components(op, c)) return KM_E_INVALID_ARGUMENT;
  Key key;
  // The CRT path needs all five values; if one is missing, only the plain exponent d is used.
  const bool crt = op->keyblob.p.key_size.v >= 512 && c[kP].len && c[kQ].len && c[kQinv].len && c[kDp].len &&
                   c[kDq].len;
  const bool pub = a.purpose.v == KM_PURPOSE_ENCRYPT || a.purpose.v == KM_PURPOSE_VERIFY;
  if (!key.load(kN, c[kN]) || !key.load(kE, c[kE]) || (!pub && !key.load(kD, c[kD]))) return KM_E_MEMORY;
  if (!pub && crt)
    for (uint32_t i = kP; i <= kDq; i++)
      if (!key.load(i, c[i])) return KM_E_MEMORY;
  if (a.purpose.v > 3) return KM_E_UNSUPPORTED_PURPOSE;
  const uint32_t k = key_bytes(c), dl = km_digest_bits(a.digest.v) / 8;
  uint8_t digest[64];
  const uint8_t *msg = a.buf;
  uint32_t msg_len = a.buf_fill;
  uint8_t *padded = nullptr;
  int32_t r = 0;
  if (a.hash) {
    SwBufDesc o{digest, dl};
    SwBufList ol{&o, 1};
    if (vesk_SW_Hash_Final(a.hash, &ol) != 0) return KM_E_UNKNOWN;
    vesk_SW_Hash_Deinit(&a.hash);
    msg = digest;
    msg_len = dl;
  } else if (!msg && a.purpose.v == KM_PURPOSE_DECRYPT) {
    KM_LOG("overflow_buf NULL in %s", __func__);
    return KM_E_INVALID_ARGUMENT;
  }
  static const uint8_t kEmpty[1] = {0};
  // An empty message still gets a valid pointer. Decryption without input was refused just before.
  if (!msg) msg = kEmpty, msg_len = 0;
  const uint32_t pad = a.padding.v;
  if (pad == KM_PAD_PKCS1_SIGN) {
    const uint32_t pi = kDigestInfo[a.digest.v];
    // PKCS#1 v1.5 adds at least 11 bytes around the prefix and digest: a 256-byte key with SHA-256
    // leaves 256 - 11 - 19 = 226 bytes, and 32 are used.
    if (k < pi + 11 || msg_len > k - 11 - pi) return KM_E_INVALID_INPUT_LENGTH;
  } else if (pad == KM_PAD_PSS) {
    if (k < 2 * dl + 2) return KM_E_INVALID_INPUT_LENGTH;
  } else if (pad == KM_PAD_PKCS1_ENC && a.purpose.v == KM_PURPOSE_ENCRYPT) {
    if (msg_len > k - 11) return KM_E_INVALID_INPUT_LENGTH;
  } else if (pad == KM_PAD_OAEP && a.purpose.v == KM_PURPOSE_ENCRYPT) {
    // OAEP costs two digests and two bytes: with 256 bytes and SHA-256, at most 190 bytes of
    // message fit.
    if (k < 2 * dl + 2 || msg_len > k - 2 * dl - 2) return KM_E_INVALID_INPUT_LENGTH;
  } else if (pad != KM_PAD_NONE && a.purpose.v == KM_PURPOSE_DECRYPT) {
    if (msg_len != k || (pad == KM_PAD_OAEP && k < 2 * dl + 2)) return KM_E_INVALID_INPUT_LENGTH;
  } else if (pad == KM_PAD_NONE) {
    if (msg_len > k) return KM_E_INVALID_INPUT_LENGTH;
    padded = static_cast<uint8_t *>(km_zalloc(k));
    if (!padded) return KM_E_MEMORY;
    // Right-aligns the message behind zeros, which keeps its value as a big-endian number: 3 bytes
    // in a 256-byte block start at 253.
    memcpy(padded + k - msg_len, msg, msg_len);
    int lt = 0;  // numerically below n
    // The first differing byte decides; off skips the leading zeros of n. A block equal to n
    // leaves lt at 0 and is refused like a larger one, since RSA works on numbers below the
    // modulus.
    for (uint32_t i = 0, off = c[kN].len - k; i < k && !lt; i++) {
      if (padded[i] != c[kN].p[off + i]) {
        lt = padded[i] < c[kN].p[off + i] ? 1 : 2;
      }
    }
    if (lt != 1) {
      km_wipe_free(padded, k);
      return KM_E_INVALID_ARGUMENT;
    }
    msg = padded;
    msg_len = k;
  }
  const vesk_rsa_pss_params pss{kSigHash[a.digest.v], dl};
  const vesk_rsa_oaep_params oaep{kOaepMode[a.digest.v], nullptr, 0};
  const uint32_t lib_pad = pad == KM_PAD_NONE ? RSA_PAD_NONE
                           : pad == KM_PAD_PKCS1_SIGN ? RSA_PAD_PKCS1_SIGN
                           : pad == KM_PAD_PKCS1_ENC ? RSA_PAD_PKCS1_ENCRYPT
                           : pad == KM_PAD_OAEP ? RSA_PAD_OAEP
                                                : RSA_PAD_PSS;
  uint32_t n = cap;
  switch (a.purpose.v) {
    case KM_PURPOSE_SIGN:
    case KM_PURPOSE_DECRYPT: {
      if (!out || cap < k) {
        r = KM_E_INSUFFICIENT_BUFFER;
        break;
      }
      const bool sign = a.purpose.v == KM_PURPOSE_SIGN;
      int lr = -1;
      // With CRT values there are two tries, first CRT and then plain d; without them the loop
      // starts at the second. A success ends it.
      for (int attempt = crt ? 0 : 1; attempt < 2 && lr != 0; attempt++) {
        key.k.type = attempt == 0 ? RSA_KEY_PRIVATE_CRT : RSA_KEY_PRIVATE;
        // Restored for each try, because a failed call may have changed n.
        n = cap;
        lr = sign ? vesk_rsa_sign_hash(&key.k, lib_pad, &pss, kSigHash[a.digest.v], msg, msg_len, out, &n)
                  : vesk_rsa_decrypt(&key.k, lib_pad, &oaep, msg, msg_len, out, &n);
        if (lr) KM_LOG(sign ? "km2_rsa_sign_hash failed with ret: %d" : "km2_rsa_decrypt failed with ret: %d", lr);
      }
      if (lr) r = sign ? KM_E_INVALID_INPUT_LENGTH : -1000;
      else *out_len = n;
      break;
    }
    case KM_PURPOSE_ENCRYPT:
      if (!out || cap < k) {
        r = KM_E_INSUFFICIENT_BUFFER;
        break;
      }
      key.k.type = RSA_KEY_PUBLIC;
      if (vesk_rsa_encrypt(&key.k, lib_pad, &oaep, msg, msg_len, out, &n) != 0) r = -1000;
      else *out_len = n;
      break;
    default:
      key.k.type = RSA_KEY_PUBLIC;
      // A signature shorter than the modulus fails before the library is called, with the same
      // error as a wrong one.
      if (!sig || sig_len < k ||
          vesk_rsa_verify_signature(&key.k, lib_pad, &pss, kSigHash[a.digest.v], msg, msg_len, sig, k) != 0)
        r = KM_E_VERIFICATION_FAILED;
      break;
  }
  km_wipe(digest, sizeof digest);
  // padded is held from the raw-padding branch to here, so a return added in between has to wipe
  // and free it.
  if (padded) km_wipe_free(padded, k);
  return r;
}

}  // namespace

// The functions above are local to this file and are reached through this entry. The initialiser
// is positional, so its order has to follow KmAlgorithmEntry.
const KmAlgorithmEntry km_rsa_entry = {KM_ALG_RSA, rsa_generate, rsa_begin, rsa_update, rsa_finish, km_hash_abort,
                                       rsa_import, rsa_export, rsa_is_public, rsa_secret};
