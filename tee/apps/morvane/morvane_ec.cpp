// The EC entry of the algorithm table: NIST prime-curve keys for ECDSA.
// Key material: key size, three (offset, length) pairs, then d, x and y as
// L-byte big-endian values; only d is sealed.
#include "morvane_internal.h"

namespace {

struct CurveRow {
  uint32_t curve, bits;
  const char *p, *a, *b, *gx, *gy, *n;
};
// Each row's curve has to equal its index: key_size_valid indexes the table by curve number, while
// by_bits searches it by size. The same number selects the OID on export.
const CurveRow kCurves[] = {
    {0, 224, "ffffffffffffffffffffffffffffffff000000000000000000000001",
     "fffffffffffffffffffffffffffffffefffffffffffffffffffffffe",
     "b4050a850c04b3abf54132565044b0b7d7bfd8ba270b39432355ffb4",
     "b70e0cbd6bb4bf7f321390b94a03c1d356c21122343280d6115c1d21",
     "bd376388b5f723fb4c22dfe6cd4375a05a07476444d5819985007e34",
     "ffffffffffffffffffffffffffff16a2e0b8f03e13dd29455c5c2a3d"},
    {1, 256, "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
     "ffffffff00000001000000000000000000000000fffffffffffffffffffffffc",
     "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b",
     "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296",
     "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5",
     "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"},
    {2, 384, "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff",
     "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000fffffffc",
     "b3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875ac656398d8a2ed19d2a85c8edd3ec2aef",
     "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7",
     "3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f",
     "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973"},
    {3, 521,
     "01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
     "ffffffffffffffffffffff",
     "01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
     "fffffffffffffffffffffc",
     "0051953eb9618e1c9a1f929a21a0b68540eea2da725b99b315f3b8b489918ef109e156193951ec7e937b1652c0bd3bb1bf073573df883d"
     "2c34f1ef451fd46b503f00",
     "00c6858e06b70404e9cd9e3ecb662395b4429c648139053fb521f828af606b4d3dbaa14b5e77efe75928fe1dc127a2ffa8de3348b3c185"
     "6a429bf97e7e31c2e5bd66",
     "011839296a789a3bc0045c8a5fb42c7d1bd998f54449579b446817afbd17273e662c97ee72995ef42640c550b9013fad0761353c7086a2"
     "72c24088be94769fd16650",
     "01fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffa51868783bf2f966b7fcc0148f709a5d03bb5c9b889"
     "9c47aebb6fb71e91386409"},
};

const CurveRow *by_bits(uint32_t bits) {
  for (const CurveRow &r : kCurves)
    if (r.bits == bits) return &r;
  return nullptr;
}

// Rounds up, so 521 bits take 66 bytes. The fixed 66-byte buffers below are sized for that largest
// curve.
uint32_t len_of(uint32_t bits) { return (bits + 7) / 8; }

// Reconciles the two ways of naming a curve and fills in the missing one: a key size of 256 alone
// also sets ec_curve to 1. After a 0 return both are present and by_bits finds the size, so
// ec_generate and ec_import dereference its result without a null test.
int32_t key_size_valid(km_operation *op) {
  KmTeeParams &p = op->keyblob.p;
  const bool s = p.key_size.present, c = p.ec_curve.present;
  if (!s && !c) return KM_E_UNSUPPORTED_KEY_SIZE;
  const CurveRow *bys = s ? by_bits(p.key_size.v) : nullptr;
  // A curve number above 3 becomes null here, before it can index the table.
  const CurveRow *byc = c && p.ec_curve.v <= 3 ? &kCurves[p.ec_curve.v] : nullptr;
  if (s && c) {
    if (!bys || !byc) {
      KM_LOG("%s: Unsupported key size", __func__);
      return KM_E_UNSUPPORTED_KEY_SIZE;
    }
    // Both pointers go into kCurves, so comparing them compares rows. Size 256 with curve 2 names
    // two known curves that differ, which is an invalid argument and not an unsupported size.
    if (bys != byc) {
      KM_LOG("%s:%u: 0x%x %s 0x%x", __func__, __LINE__, (unsigned)p.key_size.v, "!=", (unsigned)p.ec_curve.v);
      return KM_E_INVALID_ARGUMENT;
    }
    return 0;
  }
  const CurveRow *r = s ? bys : byc;
  if (!r) {
    KM_LOG("%s: Unsupported key size", __func__);
    return KM_E_UNSUPPORTED_KEY_SIZE;
  }
  p.key_size = {1, r->bits};
  p.ec_curve = {1, r->curve};
  return 0;
}

bool init_curve(SwEccContext *ctx, const CurveRow &r) {
  return vesk_SW_GENERIC_ECC_init(ctx, r.p, r.a, r.b, r.gx, r.gy, r.n, 1) == 0;
}

// Key material for d, x, y of L bytes each (right-aligned).
int32_t build_material(km_operation *op, uint32_t bits, KmSpan d, KmSpan x, KmSpan y) {
  const uint32_t l = len_of(bits);
  KmBytes &m = op->keyblob.key_material;
  m.data = static_cast<uint8_t *>(km_zalloc(3 * l + 28));
  if (!m.data) return KM_E_MEMORY;
  m.len = 3 * l + 28;
  // Seven 32-bit words make the 28-byte header. For P-521 L is 66, the fields start at 28, 94 and
  // 160, and the total is 226.
  const uint32_t w[7] = {bits, 28, l, 28 + l, l, 28 + 2 * l, l};
  for (uint32_t i = 0; i < 7; i++) km_wr32(m.data + 4 * i, w[i]);
  // Copies to the end of the field and leaves the zeros from km_zalloc in front. A 31-byte d for
  // P-256 starts at offset 29, so byte 28 stays 0.
  if (d.p) memcpy(m.data + 28 + l - d.len, d.p, d.len);
  if (x.p) memcpy(m.data + 28 + 2 * l - x.len, x.p, x.len);
  if (y.p) memcpy(m.data + 28 + 3 * l - y.len, y.p, y.len);
  return 0;
}

// The d, x, y fields of the key material, checked against its size.
bool material(const km_operation *op, uint32_t *bits, const uint8_t **d, const uint8_t **x, const uint8_t **y) {
  const KmBytes &m = op->keyblob.key_material;
  if (!m.data || m.len < 28) return false;
  *bits = km_rd32(m.data);
  const uint32_t l = len_of(*bits);
  // by_bits is tested first, so an unknown size read from the header is refused before the length
  // derived from it counts.
  if (!by_bits(*bits) || m.len != 3 * l + 28) return false;
  // Pair i sits at bytes 4 + 8i and 8 + 8i. For i = 1 these are bytes 12 and 16, which must hold
  // 28 + l and l.
  for (uint32_t i = 0; i < 3; i++)
    if (km_rd32(m.data + 4 + 8 * i) != 28 + i * l || km_rd32(m.data + 8 + 8 * i) != l) return false;
  *d = m.data + 28;
  *x = m.data + 28 + l;
  *y = m.data + 28 + 2 * l;
  return true;
}

int32_t ec_generate(km_operation *op) {
  if (const int32_t r = key_size_valid(op)) return r;
  const CurveRow &row = *by_bits(op->keyblob.p.key_size.v);
  const uint32_t l = len_of(row.bits);
  auto *ctx = static_cast<SwEccContext *>(km_zalloc(sizeof(SwEccContext)));
  if (!ctx) return KM_E_MEMORY;
  SwEccBigval d{};
  SwEccAffinePoint q{};
  uint8_t bd[66], bx[66], by[66];
  int32_t r = 0;
  // The chain stops at the first failure and every branch falls through to the wipes below, so no
  // step may return early once ctx exists.
  if (!init_curve(ctx, row)) {
    KM_LOG("%s: vesk_SW_GENERIC_ECC_init failed keySize: %u", __func__, (unsigned)row.bits);
    r = KM_E_UNKNOWN;
  } else if (vesk_SW_GENERIC_ECC_keypair_generate(&d, &q, ctx) != 0) {
    KM_LOG("%s: vesk_SW_GENERIC_ECC_keypair_generate failed keysize: %u", __func__, (unsigned)row.bits);
    r = KM_E_UNKNOWN;
  } else if (vesk_SW_GENERIC_ECC_bigval_to_binary(bd, l, &d, ctx, SW_ECC_KIND_PRIVATE) ||
             vesk_SW_GENERIC_ECC_bigval_to_binary(bx, l, &q.x, ctx, SW_ECC_KIND_X) ||
             vesk_SW_GENERIC_ECC_bigval_to_binary(by, l, &q.y, ctx, SW_ECC_KIND_Y)) {
    KM_LOG("%s: km_ecc_serialize_key failed keysize: %u", __func__, (unsigned)row.bits);
    r = KM_E_UNKNOWN;
  } else {
    r = build_material(op, row.bits, {bd, l}, {bx, l}, {by, l});
  }
  // d exists as a number and as bytes, and both copies are cleared on success and failure alike;
  // the one that remains is in the key material.
  km_wipe(&d, sizeof d);
  km_wipe(bd, sizeof bd);
  km_wipe_free(ctx, sizeof(SwEccContext));
  return r;
}

// An imported key's point must lie on the curve and be d·G: a pair that
// does not belong together would sign with one key and export another.
int32_t ec_import(uint32_t format, km_operation *op, const uint8_t *data, uint32_t len) {
  if (format != 1) return KM_E_INCOMPATIBLE_KEY_FORMAT;
  KmEcKey k;
  // k only refers to data; nothing is copied until build_material. An RSA key parses with result 0
  // and type 1, so the type has to be tested too.
  const int32_t pr = pkcs8_parse(data, len, &k);
  if (pr != 0 || k.type != 3) {
    KM_FAIL(pr);
    return KM_E_IMPORT_PARAMETER_MISMATCH;
  }
  KmTeeParams &p = op->keyblob.p;
  // A requested size has to agree with the key; without one the key's own size is taken over. This
  // first test compares byte lengths, and the exact match in bits follows below.
  if (p.key_size.v) {
    if (len_of(p.key_size.v) != len_of(k.key_size)) return KM_E_IMPORT_PARAMETER_MISMATCH;
  } else {
    p.key_size = {1, k.key_size};
  }
  // Also checks a requested curve. With ec_curve 2 and a P-256 key, the size becomes 256, the rows
  // differ, and the import ends as a mismatch.
  if (key_size_valid(op) != 0 || p.key_size.v != k.key_size) return KM_E_IMPORT_PARAMETER_MISMATCH;
  const CurveRow &row = *by_bits(k.key_size);
  const uint32_t l = len_of(row.bits);
  auto *ctx = static_cast<SwEccContext *>(km_zalloc(sizeof(SwEccContext)));
  if (!ctx) return KM_E_MEMORY;
  int32_t r = build_material(op, row.bits, k.d, k.x, k.y);
  SwEccBigval d{};
  SwEccAffinePoint q{}, given{};
  uint8_t gx[66], gy[66];
  const uint8_t *md, *mx, *my;
  uint32_t bits = 0;
  if (!r) {
    // The order matters: init_curve sets up the ctx that the later calls use, and material sets
    // md, mx and my before they are read. It also proves that the stored layout can be read back.
    if (!init_curve(ctx, row) || !material(op, &bits, &md, &mx, &my) ||
        vesk_SW_GENERIC_ECC_binary_to_bigval(&d, md, l, ctx, SW_ECC_KIND_PRIVATE) ||
        vesk_SW_GENERIC_ECC_binary_to_bigval(&given.x, mx, l, ctx, SW_ECC_KIND_X) ||
        vesk_SW_GENERIC_ECC_binary_to_bigval(&given.y, my, l, ctx, SW_ECC_KIND_Y) ||
        vesk_SW_GENERIC_ECC_affine_point_on_curve(&given, ctx) != 1 ||
        vesk_SW_GENERIC_ECC_pubkey_generate(&d, &q, ctx) != 0 ||
        vesk_SW_GENERIC_ECC_bigval_to_binary(gx, l, &q.x, ctx, SW_ECC_KIND_X) ||
        vesk_SW_GENERIC_ECC_bigval_to_binary(gy, l, &q.y, ctx, SW_ECC_KIND_Y) || memcmp(gx, mx, l) != 0 ||
        memcmp(gy, my, l) != 0)
      r = KM_E_IMPORT_PARAMETER_MISMATCH;
  }
  // Reached with r set by build_material as well, so a memory error keeps its own code. After a
  // mismatch the material is still attached to op, and only the return value tells the caller to
  // reject it.
  km_wipe(&d, sizeof d);
  km_wipe_free(ctx, sizeof(SwEccContext));
  return r;
}

int32_t ec_export(uint32_t format, km_operation *op, uint8_t *out, uint32_t cap, uint32_t *written) {
  if (format != 0) {
    KM_LOG("Unsupported key export format (%u) in %s", (unsigned)format, __func__);
    return KM_E_UNSUPPORTED_KEY_FORMAT;
  }
  if (!out || !cap || !written) return KM_E_INVALID_ARGUMENT;
  uint32_t bits;
  const uint8_t *d, *x, *y;
  if (!material(op, &bits, &d, &x, &y)) return KM_E_INVALID_ARGUMENT;
  // Only x and y are handed on, at full length L as the writer expects. by_bits can't return null
  // here because material has already accepted the size.
  return X509SubKeyInfo_write_noCert(KM_ALG_EC, by_bits(bits)->curve, x, len_of(bits), y, len_of(bits), out, cap, written);
}

// The answer depends on the operation and not on the key: it is set for verifying, which needs
// only x and y.
int32_t ec_is_public(km_operation *op, uint8_t *flag) {
  if (!op->alg.purpose.present) return KM_E_INCOMPATIBLE_PURPOSE;
  *flag = op->alg.purpose.v == KM_PURPOSE_VERIFY;
  return 0;
}

int32_t ec_secret(km_operation *op, uint32_t dir, uint8_t *iv, uint8_t *tag) {
  KmBytes &m = op->keyblob.key_material;
  if (!m.data || m.len < 28) return KM_E_INVALID_KEY_BLOB;
  // The first pair in the header describes d, so x and y stay readable in a sealed blob. The
  // header lies outside that range, which lets sealing and opening find the same offset and
  // length.
  const uint32_t off = km_rd32(m.data + 4), len = km_rd32(m.data + 8);
  // off is tested first so that m.len - off can't wrap.
  if (off > m.len || len > m.len - off) return KM_E_INVALID_KEY_BLOB;
  return encryptDecryptKeyBlob(dir, m.data + off, len, iv, 16, tag, 12, op);
}

int32_t ec_begin(km_operation *op) {
  KmAlgCtx &a = op->alg;
  KmTeeParams &p = op->keyblob.p;
  if (!a.purpose.present || (a.purpose.v != KM_PURPOSE_SIGN && a.purpose.v != KM_PURPOSE_VERIFY))
    return KM_E_UNSUPPORTED_PURPOSE;
  if (!a.digest.present || a.digest.v > 6) return KM_E_UNSUPPORTED_DIGEST;
  // The key's lists of purposes and digests bind signing only; verifying goes ahead without
  // consulting them.
  if (a.purpose.v == KM_PURPOSE_SIGN) {
    if (!km_list_has(p.purposes, p.n_purposes, KM_PURPOSE_SIGN)) return KM_E_INCOMPATIBLE_PURPOSE;
    if (!km_list_has(p.digests, p.n_digests, a.digest.v)) {
      KM_LOG("operation->algCtx.digest: %u", (unsigned)a.digest.v);
      return KM_E_INCOMPATIBLE_DIGEST;
    }
  }
  // Digest 0 means no hashing: no hash state is created, and ec_update collects the raw input
  // instead.
  if (a.digest.v && vesk_SW_Hash_Init(&a.hash, km_digest_hash_id(a.digest.v)) != 0) {
    KM_LOG("km_hash_init failed in %s for digest:%u", __func__, (unsigned)a.digest.v);
    return KM_E_UNKNOWN;
  }
  return 0;
}

int32_t ec_update(km_operation *op, const uint8_t *in, uint32_t len, uint8_t *, uint32_t *out_len,
                  uint32_t *consumed) {
  KmAlgCtx &a = op->alg;
  if (out_len) *out_len = 0;
  // All input is reported as consumed, including any bytes the raw buffer has no room for.
  if (consumed) *consumed = len;
  if (!len) return 0;
  if (a.digest.v) {
    SwBufDesc d{const_cast<uint8_t *>(in), len};
    if (vesk_SW_Hash_Update(a.hash, &d, 1) != 0) {
      KM_LOG("km_hash_update failed in %s for len:%u ret:%d", __func__, (unsigned)len, -49);
      return KM_E_UNKNOWN;
    }
    return 0;
  }
  const uint32_t cap = op->keyblob.p.key_size.v / 8;
  if (!a.buf) {
    a.buf = static_cast<uint8_t *>(km_zalloc(cap));
    if (!a.buf) return KM_E_MEMORY;
    a.buf_cap = cap;
  }
  // Keeps the leading bytes and drops the rest. With P-256 and two updates of 20 bytes, the first
  // stores 20, the second 12, and the last 8 are ignored.
  const uint32_t k = len < a.buf_cap - a.buf_fill ? len : a.buf_cap - a.buf_fill;
  memcpy(a.buf + a.buf_fill, in, k);
  a.buf_fill += k;
  return 0;
}

int32_t ec_finish(km_operation *op, const uint8_t *in, uint32_t in_len, const uint8_t *sig, uint32_t sig_len,
                  uint8_t *out, uint32_t *out_len) {
  KmAlgCtx &a = op->alg;
  // The capacity has to be read before the next line clears *out_len, which makes every failure
  // below report zero bytes written.
  const uint32_t cap = out && out_len ? *out_len : 0;
  if (out_len) *out_len = 0;
  // Last input takes the same path as an update, so it is hashed or buffered before the message is
  // settled.
  if (in_len) {
    uint32_t c, n = 0;
    if (const int32_t r = ec_update(op, in, in_len, nullptr, &n, &c)) return r;
  }
  // A secure processor's key signs there, and this system has none: its
  // refusal is this finish's unknown error.
  if (km_is_spu_key(op) && a.purpose.v == KM_PURPOSE_SIGN && spu_sign_decrypt(op) != 0) return KM_E_UNKNOWN;
  uint32_t bits;
  const uint8_t *md, *mx, *my;
  if (!material(op, &bits, &md, &mx, &my)) return KM_E_INVALID_ARGUMENT;
  if (a.purpose.v != KM_PURPOSE_SIGN && a.purpose.v != KM_PURPOSE_VERIFY) return KM_E_UNSUPPORTED_PURPOSE;
  const uint32_t l = len_of(bits);
  // Zeroed at the start and at least L bytes long for every curve, which the case without digest
  // or input below depends on.
  uint8_t digest[66] = {};
  const uint8_t *msg;
  uint32_t msg_len;
  if (a.digest.v) {
    SwBufDesc o{digest, km_digest_bits(a.digest.v) / 8};
    SwBufList ol{&o, 1};
    if (vesk_SW_Hash_Final(a.hash, &ol) != 0) {
      KM_LOG("km_hash_finish failed in %s", __func__);
      return KM_E_UNKNOWN;
    }
    // The result is already in digest, so the hash state can go before the curve work starts.
    vesk_SW_Hash_Deinit(&a.hash);
    msg = digest;
    msg_len = o.len;
  } else if (a.buf_fill) {
    msg = a.buf;
    msg_len = a.buf_fill;
  } else {
    msg = digest;  // L zero bytes
    msg_len = l;
  }
  auto *ctx = static_cast<SwEccContext *>(km_zalloc(sizeof(SwEccContext)));
  if (!ctx) return KM_E_MEMORY;
  int32_t r = 0;
  if (!init_curve(ctx, *by_bits(bits))) {
    r = KM_E_UNKNOWN;
  } else if (a.purpose.v == KM_PURPOSE_SIGN) {
    SwEccBigval d{};
    SwEccSignature s{};
    // The signature is r then s, L bytes each and without DER: 64 bytes for P-256, 132 for P-521.
    // A null out or out_len gives cap 0 and stops here, so *out_len is written below only when it
    // exists.
    if (!out || cap < 2 * l) {
      KM_LOG("Invalid output length for ECC sign in %s", __func__);
      r = KM_E_INSUFFICIENT_BUFFER;
    } else if (vesk_SW_GENERIC_ECC_binary_to_bigval(&d, md, l, ctx, SW_ECC_KIND_PRIVATE) != 0 ||
               vesk_SW_GENERIC_ECDSA_sign(msg, msg_len, &d, &s, ctx) != 0 ||
               vesk_SW_GENERIC_ECC_bigval_to_binary(out, l, &s.r, ctx, SW_ECC_KIND_R) != 0 ||
               vesk_SW_GENERIC_ECC_bigval_to_binary(out + l, l, &s.s, ctx, SW_ECC_KIND_S) != 0) {
      r = KM_E_INVALID_INPUT_LENGTH;
    } else {
      *out_len = 2 * l;
    }
    km_wipe(&d, sizeof d);
  } else {
    SwEccAffinePoint q{};
    SwEccSignature s{};
    // The same layout is expected back, r in the first L bytes and s in the next. A value that
    // can't be converted ends with the same error as a signature that doesn't match.
    if (!sig || sig_len <= 15 || sig_len < 2 * l) {
      KM_LOG("Invalid signature length for ECDSA verify in %s", __func__);
      r = KM_E_VERIFICATION_FAILED;
    } else if (vesk_SW_GENERIC_ECC_binary_to_bigval(&q.x, mx, l, ctx, SW_ECC_KIND_X) != 0 ||
               vesk_SW_GENERIC_ECC_binary_to_bigval(&q.y, my, l, ctx, SW_ECC_KIND_Y) != 0 ||
               vesk_SW_GENERIC_ECC_binary_to_bigval(&s.r, sig, l, ctx, SW_ECC_KIND_R) != 0 ||
               vesk_SW_GENERIC_ECC_binary_to_bigval(&s.s, sig + l, l, ctx, SW_ECC_KIND_S) != 0 ||
               vesk_SW_GENERIC_ECDSA_verify(msg, msg_len, &q, &s, ctx) != 0) {
      r = KM_E_VERIFICATION_FAILED;
    }
  }
  // digest and ctx are cleared whether signing or verifying succeeded or not.
  km_wipe(digest, sizeof digest);
  km_wipe_free(ctx, sizeof(SwEccContext));
  return r;
}

}  // namespace

// The initialiser goes by position, so the handlers have to follow the field order of
// KmAlgorithmEntry. Abort is the one handler not defined here.
const KmAlgorithmEntry km_ec_entry = {KM_ALG_EC, ec_generate, ec_begin, ec_update, ec_finish, km_hash_abort,
                                      ec_import, ec_export, ec_is_public, ec_secret};
