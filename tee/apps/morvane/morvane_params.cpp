// Parameter maps: the label table, the reader that turns a CBOR map into
// (tag, value) parameters, the generate/import and begin parsers, the
// caller's identity from its credentials, and the operation context.
#include "morvane_internal.h"

namespace {

// Turns CBOR parameter maps into fields of a km_operation. The label table gives a map label its
// tag, and km_next_param yields one checked (tag, value) pair per call, with the current label
// kept by the caller between calls. The key-creation parser, the begin parser and getAppId loop
// over that reader and store what they accept in the key's parameters, the algorithm context or
// the identity buffer. Byte values are copied into the operation, which owns them until
// km_operation_release wipes and frees them. The parsers rely on the zeroed state that
// km_operation_new provides.
struct Label {
  int64_t label;
  uint32_t tag;
};
constexpr Label kLabels[] = {
    {0, KM_TAG_APPLICATION_ID}, {51, KM_TAG_ALGORITHM},   {52, KM_TAG_KEY_SIZE},
    {53, KM_TAG_PURPOSE},       {54, KM_TAG_DIGEST},      {55, KM_TAG_PADDING},
    {56, KM_TAG_BLOCK_MODE},    {57, KM_TAG_EC_CURVE},    {58, KM_TAG_NONCE},
    {59, KM_TAG_RSA_PUBLIC_EXPONENT}, {60, KM_TAG_MIN_MAC_LENGTH}, {61, KM_TAG_APPLICATION_DATA},
    {62, KM_TAG_CALLER_NONCE},
};

// An enumeration value that km_next_param lets through for its tag. A pair missing from the list
// is refused: label 51 with value 3 passes, with value 2 it gives KM_E_UNSUPPORTED_TAG. A new
// label whose tag has type 1 or 2 needs rows here, or all its values fail.
struct Accepted {
  uint32_t tag;
  uint64_t value;
};
constexpr Accepted kAccepted[] = {
    {KM_TAG_ALGORITHM, 1},  {KM_TAG_ALGORITHM, 3},  {KM_TAG_ALGORITHM, 32}, {KM_TAG_ALGORITHM, 128},
    {KM_TAG_PURPOSE, 2},    {KM_TAG_PURPOSE, 3},    {KM_TAG_PURPOSE, 0},    {KM_TAG_PURPOSE, 1},
    {KM_TAG_DIGEST, 0},     {KM_TAG_DIGEST, 1},     {KM_TAG_DIGEST, 2},     {KM_TAG_DIGEST, 3},
    {KM_TAG_DIGEST, 4},     {KM_TAG_DIGEST, 5},     {KM_TAG_DIGEST, 6},     {KM_TAG_PADDING, 1},
    {KM_TAG_PADDING, 2},    {KM_TAG_PADDING, 3},    {KM_TAG_PADDING, 4},    {KM_TAG_PADDING, 5},
    {KM_TAG_PADDING, 64},   {KM_TAG_BLOCK_MODE, 1}, {KM_TAG_BLOCK_MODE, 2}, {KM_TAG_BLOCK_MODE, 3},
    {KM_TAG_BLOCK_MODE, 32}, {KM_TAG_EC_CURVE, 0},  {KM_TAG_EC_CURVE, 1},   {KM_TAG_EC_CURVE, 2},
    {KM_TAG_EC_CURVE, 3},
};

// Item types that end the reader's search for a value. Containers are stepped over, though their
// integer label is remembered for the values inside.
bool value_item(uint8_t t) {
  return t == CBOR_INT || t == CBOR_UINT64 || t == CBOR_BYTES || t == CBOR_TEXT || t == CBOR_FALSE ||
         t == CBOR_TRUE;
}

// Overwrites dst without freeing it, so dst has to be empty on entry. If allocation fails, data is
// null and len keeps its old value.
int32_t copy_bytes(KmBytes *dst, const uint8_t *p, uint32_t n) {
  dst->data = static_cast<uint8_t *>(km_zalloc(n));
  if (!dst->data) return KM_E_MEMORY;
  memcpy(dst->data, p, n);
  dst->len = n;
  return 0;
}

void free_bytes(KmBytes *b) {
  km_wipe_free(b->data, b->len);
  b->data = nullptr;
  b->len = 0;
}

}  // namespace

int km_next_param(CborDecoder *d, CborItem *cur, bool *have_label, KmParam *out) {
  CborItem it;
  for (;;) {
    const int r = cbor_get_next(d, &it);
    if (r) return r;
    // The label outlives the call, which is how arrays work: for {53: [2, 3]} the array item sets
    // label 53, then 2 and 3 arrive without an integer label and come out as two purposes.
    if (it.label_type == CBOR_INT) {
      *cur = it;
      *have_label = true;
    }
    if (value_item(it.type)) break;
  }
  // A value came before any integer label. Like the decoder's own codes, 12 just ends the callers'
  // loops.
  if (!*have_label) return 12;
  memset(out, 0, sizeof *out);
  const Label *l = nullptr;
  for (const Label &x : kLabels)
    if (x.label == cur->label.i) l = &x;
  if (!l) return KM_E_UNSUPPORTED_TAG;
  out->tag = l->tag;
  const bool is_int = it.type == CBOR_INT || it.type == CBOR_UINT64;
  // The tag's top four bits give its value type: 1 and 2 enumerations, 3 and 4 32-bit numbers, 5
  // and 10 64-bit numbers, 7 a boolean, 9 bytes.
  switch (l->tag >> 28) {
    case 1:
    case 2: {
      const bool match = is_int || it.type == CBOR_FALSE || it.type == CBOR_TRUE;
      const uint64_t v = is_int ? (uint64_t)it.value.i : 0;  // false and true count as 0
      for (const Accepted &a : kAccepted)
        if (match && a.tag == l->tag && a.value == v && it.type != CBOR_UINT64) {
          out->u32 = (uint32_t)v;
          return 0;
        }
      return KM_E_UNSUPPORTED_TAG;
    }
    case 3:
    case 4:
      // Anything other than an integer from 0 to 0x7fffffff reads as 0 and is not an error, so the
      // code that uses the number has to deal with 0. rsa_generate, for one, refuses a key size of
      // 0.
      out->u32 = it.type == CBOR_INT && it.value.i >= 0 && it.value.i < 0x80000000ll ? (uint32_t)it.value.i : 0;
      return 0;
    case 5:
    case 10: out->u64 = it.type == CBOR_INT ? (uint64_t)it.value.i : 0; return 0;
    case 7:
      if (it.type != CBOR_FALSE && it.type != CBOR_TRUE) return KM_E_INVALID_ARGUMENT;
      out->u32 = it.type == CBOR_TRUE;
      return 0;
    case 9:
      if (it.type == CBOR_BYTES || it.type == CBOR_TEXT) {
        // The decoder's pointer is passed on as it is, with no copy made here; a parser that keeps
        // the bytes has to copy them.
        out->ptr = it.value.ptr;
        out->len = it.value.len;
      } else if (it.type == CBOR_INT) {
        out->u64 = (uint64_t)it.value.i;  // the integer's 8 bytes, little-endian
        out->len = 8;
      }
      return 0;
    default: return KM_E_UNSUPPORTED_TAG;
  }
}

// A bytes parameter's bytes (integers carry theirs in u64).
static const uint8_t *param_bytes(const KmParam &p) {
  // For an integer the result points into p itself, so it has to be used before the next
  // km_next_param call clears p. The integer 5 gives the bytes 05 00 00 00 00 00 00 00.
  return p.ptr ? p.ptr : reinterpret_cast<const uint8_t *>(&p.u64);
}

static int32_t store_app_data(km_operation *op, const KmParam &p, const char *who) {
  // Tested before the length, so even an empty value is refused after a stored one. An empty value
  // that comes first leaves the flag clear, and a later one can still be stored.
  if (op->app_data_present) {
    KM_LOG("%s: operation->applicationData.data repeated", who);
    return KM_E_INVALID_ARGUMENT;
  }
  if (!p.len) return 0;
  op->app_data_present = 1;
  if (copy_bytes(&op->app_data, param_bytes(p), p.len) != 0) {
    km_log_fail(who, __LINE__, KM_E_MEMORY);
    return KM_E_MEMORY;
  }
  return 0;
}

int32_t parseGenImportKey(const uint8_t *map, uint32_t len, km_operation *op) {
  CborDecoder d;
  CborItem cur{};
  bool have = false;
  KmParam p;
  cbor_decode_open(&d, map, len);
  int r;
  // A dry run over the whole map: op is touched only after the map has read through to its end,
  // code 6. An unknown label or refused value also stops here and is reported as
  // KM_E_INVALID_ARGUMENT.
  while ((r = km_next_param(&d, &cur, &have, &p)) == 0) {
  }
  if (r != 6) {
    KM_LOG("Error parsing rocbor %d", r);
    KM_FAIL(KM_E_INVALID_ARGUMENT);
    return KM_E_INVALID_ARGUMENT;
  }
  cbor_decode_open(&d, map, len);
  // Without this reset the second pass would start with the last label of the first one still in
  // force.
  have = false;
  KmTeeParams &t = op->keyblob.p;
  t.no_auth_required = 1;
  while (km_next_param(&d, &cur, &have, &p) == 0) {
    switch (p.tag) {
      case KM_TAG_PURPOSE:
        // Repeatable tags append until their array is full. An error return leaves the earlier
        // entries in op.
        if (t.n_purposes >= KM_MAX_PURPOSES) return KM_E_UNSUPPORTED_PURPOSE;
        t.purposes[t.n_purposes++] = p.u32;
        break;
      case KM_TAG_BLOCK_MODE:
        if (t.n_modes >= KM_MAX_MODES) return KM_E_UNSUPPORTED_BLOCK_MODE;
        t.modes[t.n_modes++] = p.u32;
        break;
      case KM_TAG_DIGEST:
        if (t.n_digests >= KM_MAX_DIGESTS) return KM_E_UNSUPPORTED_DIGEST;
        t.digests[t.n_digests++] = p.u32;
        break;
      case KM_TAG_PADDING:
        if (t.n_paddings >= KM_MAX_PADDINGS) return KM_E_UNSUPPORTED_PADDING;
        t.paddings[t.n_paddings++] = p.u32;
        break;
      // Single-valued tags keep the last value: {52: [2048, 3072]} ends as 3072.
      case KM_TAG_ALGORITHM: t.algorithm = {1, p.u32}; break;
      case KM_TAG_KEY_SIZE: t.key_size = {1, p.u32}; break;
      case KM_TAG_EC_CURVE: t.ec_curve = {1, p.u32}; break;
      case KM_TAG_MIN_MAC_LENGTH: t.min_mac_length = {1, p.u32}; break;
      case KM_TAG_RSA_PUBLIC_EXPONENT: t.rsa_exponent = {1, p.u64}; break;
      case KM_TAG_CALLER_NONCE: t.caller_nonce = 1; break;
      case KM_TAG_APPLICATION_DATA:
        if (const int32_t e = store_app_data(op, p, "parseGenImportKey")) return e;
        break;
      // The identity is taken from the credentials by getAppId, so a caller can't name one in its
      // own parameters.
      case KM_TAG_APPLICATION_ID: return KM_E_UNSUPPORTED_TAG;
      default: break;
    }
  }
  return 0;
}

int32_t parseBeginInputs(const uint8_t *map, uint32_t len, km_operation *op) {
  CborDecoder d;
  CborItem cur{};
  bool have = false;
  KmParam p;
  cbor_decode_open(&d, map, len);
  KmAlgCtx &a = op->alg;
  for (int r = km_next_param(&d, &cur, &have, &p); r == 0; r = km_next_param(&d, &cur, &have, &p)) {
    switch (p.tag) {
      case KM_TAG_PURPOSE:
        // An operation runs with one purpose, mode, digest and padding, so a second value is an
        // error here, whereas key creation collects lists.
        if (a.purpose.present) return KM_E_UNSUPPORTED_PURPOSE;
        a.purpose = {1, p.u32};
        break;
      case KM_TAG_BLOCK_MODE:
        if (a.mode.present) return KM_E_UNSUPPORTED_BLOCK_MODE;
        a.mode = {1, p.u32};
        break;
      case KM_TAG_DIGEST:
        if (a.digest.present) return KM_E_UNSUPPORTED_DIGEST;
        a.digest = {1, p.u32};
        break;
      case KM_TAG_PADDING:
        if (a.padding.present) return KM_E_UNSUPPORTED_PADDING;
        a.padding = {1, p.u32};
        break;
      case KM_TAG_MIN_MAC_LENGTH:
        // There is no presence flag: a length of 0 counts as not given and may be followed by
        // another.
        if (a.mac_length) return KM_E_INVALID_MAC_LENGTH;
        a.mac_length = p.u32;
        break;
      case KM_TAG_NONCE:
        if (!p.len) break;
        if (a.nonce.data || a.nonce.len || p.len > KM_NONCE_MAX) return KM_E_INVALID_NONCE;
        if (copy_bytes(&a.nonce, param_bytes(p), p.len) != 0) {
          KM_FAIL(KM_E_MEMORY);
          return KM_E_MEMORY;
        }
        break;
      case KM_TAG_APPLICATION_DATA:
        if (const int32_t e = store_app_data(op, p, "parseBeginInputs")) return e;
        break;
      case KM_TAG_APPLICATION_ID: return KM_E_UNSUPPORTED_TAG;
      default: break;
    }
  }
  return 0;
}

// The caller's identity. A failure fails the request (-38 or the
// credentials' own code): a key bound to an empty identity would open for
// every caller whose credentials fail the same way.
int32_t getAppId(BroltObject creds, km_operation *op) {
  if (!op) return KM_E_INVALID_ARGUMENT;
  uint8_t value[128] = {};
  static const char kName[4] = {'c', 'c', 'r', 'd'};
  BroltArg a[2] = {};
  a[0].b = BroltBuf{const_cast<char *>(kName), 4};
  a[1].b = BroltBuf{value, sizeof value};
  if (!creds.invoke) return KM_E_INVALID_ARGUMENT;
  const int32_t r = creds.invoke(creds.context, 1, a, BROLT_COUNTS(1, 1, 0, 0));
  if (r != 0) {
    KM_FAIL(r);
    return r;
  }
  CborDecoder d;
  CborItem cur{};
  bool have = false;
  KmParam p;
  // Only the bytes the credentials wrote: the zeros after the map would
  // read as further values of its last label, a repeated identity.
  const uint32_t n = a[1].b.size < sizeof value ? (uint32_t)a[1].b.size : (uint32_t)sizeof value;
  cbor_decode_open(&d, value, n);
  while (km_next_param(&d, &cur, &have, &p) == 0) {
    if (p.tag != KM_TAG_APPLICATION_ID) continue;
    if (op->app_id_present) {
      KM_LOG("%s: operation->applicationId.data repeated", "getAppId");
      return KM_E_INVALID_ARGUMENT;
    }
    // The bytes may lie in the stack buffer value or in p, and both end with this call, so op
    // needs its own copy.
    if (copy_bytes(&op->app_id, param_bytes(p), p.len) != 0) {
      KM_FAIL(KM_E_MEMORY);
      return KM_E_MEMORY;
    }
    op->app_id_present = 1;
  }
  if (!op->app_id_present || !op->app_id.len) return KM_E_INVALID_ARGUMENT;
  return 0;
}

km_operation *km_operation_new(void) { return static_cast<km_operation *>(km_zalloc(sizeof(km_operation))); }

// Accepts null and a partly filled operation, such as one left by a failed parse. The struct goes
// last because the helpers before it still read op.
void km_operation_release(km_operation *op) {
  if (!op) return;
  free_bytes(&op->keyblob.key_material);
  spu_plugin_free(op);
  free_bytes(&op->app_id);
  free_bytes(&op->app_data);
  free_bytes(&op->alg.nonce);
  km_wipe_free(op->alg.buf, op->alg.buf_cap);
  if (op->alg.cipher) vesk_SW_Cipher_DeInit(&op->alg.cipher);
  if (op->alg.hash) vesk_SW_Hash_Deinit(&op->alg.hash);
  km2_hmac_free(op);
  km_wipe_free(op, sizeof *op);
}
