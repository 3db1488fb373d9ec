// Key blobs: the 395-byte packed header, its sealing (AES-GCM of the key
// material under a device-bound key of the key id, the boot state and the
// caller's identity; HMAC-SHA256 over the whole blob) and its opening, and
// the configuration properties that shape both.
#include "morvane_internal.h"

namespace {

// The first 8 of the 16 format bytes; the words 2 and 3 that keyBlobRequiresUpgrade expects follow
// them.
constexpr uint8_t kMagic[8] = {'D', 'K', 'M', 'K', 0, 0, 0, 0};
// The sealing fields follow the 319 bytes written by pack without a gap: the tag at 327 is 12
// bytes long, the IV at 339 is 16, and the MAC at 363 is 32, which ends the header at 395.
constexpr uint32_t kOffMaterialAt = 319, kSizeAt = 323, kTagAt = 327, kIvAt = 339, kPluginOffAt = 355,
                   kPluginLenAt = 359, kMacAt = 363;
constexpr uint32_t kTagBytes = 12, kIvBytes = 16, kMacBytes = 32;

// Constants of the application: every stored blob depends on them.
constexpr char kMacLabel[30] = "KeymasterBlobIntegrityLabel01";  // 29 characters
// The label and context go into the MAC key derivation without their terminators (29 and 38
// bytes), while kKeyContextText goes into the material key with its own (38 bytes). Changing
// either length changes the keys.
constexpr char kMacContext[39] = "MorvaneKeyBlobIntegrityContextVersion1";  // 38 characters
constexpr char kKeyContextText[38] = "MorvaneKeyMaterialEncryptionContext01";  // 37 + NUL
static_assert(sizeof kMacLabel == 30 && sizeof kMacContext == 39 && sizeof kKeyContextText == 38);
constexpr uint8_t kVerifiedBootKey[32] = {0x4d, 0x6f, 0x72, 0x76, 0x61, 0x6e, 0x65, 0x2d, 0x76, 0x62, 0x6b,
                                          0x2d, 0x30, 0x31, 0x9a, 0x1c, 0x5e, 0x27, 0xb3, 0x40, 0x88, 0x61,
                                          0x0f, 0xd2, 0x73, 0x19, 0xe4, 0x2b, 0x56, 0xc8, 0x3d, 0x07};

// Packs (write) or unpacks (read) the header field by field, in layout
// order; a read refuses list counts above their capacity.
struct Packer {
  // One routine serves both directions, so writer and reader cannot drift apart in layout. at is
  // the cursor; count1 and count2 add up the entries of the two header sections.
  uint8_t *h;
  bool write;
  uint32_t at = 0, count1 = 0, count2 = 0;
  bool bad = false;

  void u8(uint8_t &v) {
    if (write) h[at] = v; else v = h[at];
    at += 1;
  }
  void u32(uint32_t &v) {
    if (write) km_wr32(h + at, v); else v = km_rd32(h + at);
    at += 4;
  }
  void u64(uint64_t &v) {
    if (write) km_wr64(h + at, v); else v = km_rd64(h + at);
    at += 8;
  }
  // A list takes cap words and then its count, whatever its length: with cap 4 and 2 entries,
  // words 0 and 1 are used, 8 bytes are skipped, the count lies at base + 16 and the cursor ends
  // at base + 20.
  void list32(uint32_t *v, uint32_t &n, uint32_t cap) {
    const uint32_t base = at;
    if (!write) {
      // The count lies behind the entries, so a read must fetch it ahead to know how many to take.
      n = km_rd32(h + base + 4 * cap);
      if (n > cap) {
        // n = 0 keeps the loop inside v, but the u32 after it loads the stored count again. The
        // caller must therefore test bad before it uses the lists.
        bad = true;
        n = 0;
      }
    }
    for (uint32_t i = 0; i < cap; i++) {
      if (i < n) u32(v[i]); else at += 4;
    }
    u32(n);
    count1 += n;
  }
  // Takes 5 bytes and counts as one entry even when absent, so the layout does not depend on which
  // parameters are set.
  void opt32(KmOpt32 &o) {
    u8(o.present);
    u32(o.v);
    count1++;
  }
  void opt64(KmOpt64 &o, uint32_t *count) {
    u8(o.present);
    u64(o.v);
    (*count)++;
  }
  void flag(uint8_t &f) {
    u8(f);
    count1++;
  }
};

// The field order is the blob format: moving, adding or dropping a call shifts all later fields
// and makes stored blobs unreadable.
void pack(Packer &k, KmKeyblob &b) {
  KmTeeParams &p = b.p;
  if (k.write) memcpy(k.h, b.format, 16); else memcpy(b.format, k.h, 16);
  k.at = 16;
  k.u64(b.key_id);
  // Skips bytes 24 to 27, where km_write_key_header puts count1 once it is known.
  k.at = 28;
  k.list32(p.purposes, p.n_purposes, KM_MAX_PURPOSES);
  k.opt32(p.algorithm);
  k.opt32(p.key_size);
  k.list32(p.modes, p.n_modes, KM_MAX_MODES);
  k.list32(p.digests, p.n_digests, KM_MAX_DIGESTS);
  k.list32(p.paddings, p.n_paddings, KM_MAX_PADDINGS);
  k.flag(p.caller_nonce);
  k.opt32(p.min_mac_length);
  k.opt32(p.ec_curve);
  k.opt64(p.rsa_exponent, &k.count1);
  // A byte with a fixed place in the layout: written as 0, and read into a local that is then
  // dropped.
  uint8_t never = 0;
  k.flag(never);
  k.opt32(p.usage);
  k.opt32(p.min_seconds_between_ops);
  k.opt32(p.max_uses_per_boot);
  k.flag(p.all_users);
  {  // user secure ids, u64 each
    const uint32_t base = k.at;
    if (!k.write) {
      // Laid out like list32, with the count behind the slots, but with entries of 8 bytes.
      p.n_sids = km_rd32(k.h + base + 8 * KM_MAX_SIDS);
      if (p.n_sids > KM_MAX_SIDS) {
        k.bad = true;
        p.n_sids = 0;
      }
    }
    for (uint32_t i = 0; i < KM_MAX_SIDS; i++) {
      if (i < p.n_sids) k.u64(p.sids[i]); else k.at += 8;
    }
    k.u32(p.n_sids);
    k.count1 += p.n_sids;
  }
  k.flag(p.no_auth_required);
  k.opt32(p.user_auth_type);
  k.opt32(p.auth_timeout);
  k.flag(p.all_applications);
  never = 0;
  k.flag(never);
  k.opt32(p.origin);
  k.flag(p.rollback_resistant);
  k.opt32(p.os_version);
  k.opt32(p.os_patch);
  // The second section starts behind its count at 273. Three dates of 9 bytes, the 5-byte user id,
  // one flag and the 9-byte creation date bring the cursor to 319, where the sealing fields begin.
  k.at = 277;
  k.opt64(p.active_date, &k.count2);
  k.opt64(p.origination_expire, &k.count2);
  k.opt64(p.usage_expire, &k.count2);
  {
    // Has the 5-byte shape of opt32 but belongs to the second section, so it is written out here
    // to count in count2.
    uint8_t f = p.user_id.present;
    k.u8(f);
    p.user_id.present = f;
    k.u32(p.user_id.v);
    k.count2++;
  }
  never = 0;
  k.u8(never);
  k.count2++;
  k.opt64(p.creation_date, &k.count2);
}

// name_size includes the terminating NUL, such as 12 for the 11 characters of use_128_256. The
// value is the third word of the record and is stored only on success.
bool cfg_read(const char *name, uint32_t name_size, uint32_t *value) {
  uint32_t rec[3] = {}, detail = 0;
  if (vesk_cfg_getpropval(name, name_size, 0, rec, sizeof rec, &detail) != 0) {
    vesk_log(8, "Error: vesk_cfg_getpropval in %s failed for %s, ret_size = %d", "cfg", name, (int)detail);
    return false;
  }
  *value = rec[2];
  return true;
}

struct CachedProp {
  uint8_t cached;
  uint32_t value;
};
// A property is read once per start. A failed read caches the default as well, so it is not tried
// again and the answer stays the same for the whole run.
uint32_t prop(CachedProp &c, const char *name, uint32_t size, uint32_t dflt) {
  if (!c.cached) {
    if (!cfg_read(name, size, &c.value)) c.value = dflt;
    c.cached = 1;
  }
  return c.value;
}
CachedProp g_bandwidth, g_key_bits, g_throttle;

int32_t ICrypto_device_kdf(const uint8_t *in, uint32_t in_len, uint8_t *out, uint32_t out_len) {
  BroltObject svc{};
  const int32_t r = vesk_open(TEE_OS_CLASS_CRYPTO_DEVICE, &svc);
  if (r != 0 || !svc.invoke) {
    KM_LOG("vesk_open failed: %d", (int)r);
    return -1;
  }
  BroltArg a[2] = {};
  a[0].b = BroltBuf{const_cast<uint8_t *>(in), in_len};
  a[1].b = BroltBuf{out, out_len};
  const int32_t c = svc.invoke(svc.context, 2, a, BROLT_COUNTS(1, 1, 0, 0));
  // The service is opened for each call and released before the result is looked at, so failures
  // do not hold on to it.
  brolt_release(&svc);
  // A result shorter than asked for counts as a failure; otherwise part of the key would be
  // whatever the buffer held before.
  if (c != 0 || a[1].b.size != out_len) {
    KM_LOG("ICrypto_device_kdf failed: %d output_len_temp: %u output_len: %u", (int)c, (unsigned)a[1].b.size,
           (unsigned)out_len);
    return -1;
  }
  return 0;
}

// Always derives 32 bytes and hands out the first out_len, so a 128-bit key is the first half of
// the 256-bit one. Longer requests are refused, as work could not serve them.
int32_t getDeviceBoundDerivedKey(bool throttle, const uint8_t *ctx, uint32_t ctx_len, uint8_t *out, uint32_t out_len) {
  if (out_len > 32) return -5;
  uint8_t work[32] = {};
  int32_t r = ICrypto_device_kdf(ctx, ctx_len, work, 32);
  if (!r && throttle) {
    const uint32_t n = get_enable_throttle_iterations();
    // Each round feeds the last result back in: with 3 iterations the KDF runs 4 times, with the
    // default 0 once. The count shapes the key, so changing the property makes blobs bound to an
    // application id or data fail to open.
    for (uint32_t i = 0; !r && i < n; i++) r = ICrypto_device_kdf(work, 32, work, 32);
  }
  if (!r) memcpy(out, work, out_len);
  km_wipe(work, sizeof work);
  return r;
}

}  // namespace

int32_t getDerivedKey(uint32_t role, uint8_t *out, uint32_t out_len) {
  if (role == KM_KEY_BLOB_MAC) {
    if (vesk_kdf(nullptr, 0, kMacLabel, 29, kMacContext, 38, out, out_len) != 0) {
      KM_FAIL(-1);
      return -1;
    }
    return 0;
  }
  if (role == KM_KEY_AUTH_TOKEN_MAC) {
    // 32 random bytes, drawn at the first need of a start and kept.
    static uint8_t key[32];
    static bool have = false;
    if (out_len != sizeof key) return KM_E_INSUFFICIENT_BUFFER;
    if (!have) {
      // A failed draw leaves have unset, so the next request tries again and a partly filled key
      // is never handed out.
      if (!km_random(key, sizeof key)) return KM_E_UNKNOWN;
      have = true;
    }
    memcpy(out, key, sizeof key);
    return 0;
  }
  KM_LOG("%s: Not supported key type", "getDerivedKey");
  return KM_E_UNSUPPORTED_TAG;
}

// With verify set, mac is the expected value and is only compared; otherwise it receives the
// result. The tag is computed in a local first, so mac may point into data, as it does in
// serializeKeyBlob.
int32_t hmacVerifyKeyBlob(uint32_t verify, const uint8_t *data, uint32_t len, uint8_t *mac, uint32_t mac_len) {
  if (mac_len != kMacBytes) return KM_E_INSUFFICIENT_BUFFER;
  uint8_t key[32], tag[kMacBytes];
  int32_t r = getDerivedKey(KM_KEY_BLOB_MAC, key, sizeof key);
  if (!r) r = km_hmac_sha256(key, sizeof key, data, len, tag);
  km_wipe(key, sizeof key);
  if (!r && verify) r = vesk_memcmp_ct(tag, mac, kMacBytes) == 0 ? 0 : KM_E_INVALID_KEY_BLOB;
  else if (!r) memcpy(mac, tag, kMacBytes);
  km_wipe(tag, sizeof tag);
  return r;
}

namespace {

// The blob's MAC over the whole blob with the MAC field zeroed: 0 when it
// matches (the field is then put back), -33 when not (the field stays zero).
int32_t isKm20Blob(uint8_t *blob, uint32_t len) {
  // The MAC was made while its own field was zero, so the field must be zeroed again to repeat the
  // calculation. This writes to blob, which must hold at least the 395-byte header.
  uint8_t saved[kMacBytes];
  memcpy(saved, blob + kMacAt, kMacBytes);
  memset(blob + kMacAt, 0, kMacBytes);
  const int32_t r = hmacVerifyKeyBlob(1, blob, len, saved, kMacBytes);
  if (r == KM_E_INVALID_KEY_BLOB) km_log_fail("isKm20Blob", __LINE__, r);
  if (r) return r;
  memcpy(blob + kMacAt, saved, kMacBytes);
  return 0;
}

// MAC, format and boot-state checks of a presented blob.
int32_t keyBlobRequiresUpgrade(uint8_t *blob, uint32_t len) {
  // The MAC comes first, so the fields below are read only from an unaltered blob: a damaged one
  // is reported as invalid and not as needing an upgrade.
  if (const int32_t r = isKm20Blob(blob, len)) return r;
  if (memcmp(blob, kMagic, 8) != 0 || km_rd32(blob + 8) != 2 || km_rd32(blob + 12) != 3) {
    KM_LOG("blob format %u %u", (unsigned)km_rd32(blob + 8), (unsigned)km_rd32(blob + 12));
    return KM_E_KEY_REQUIRES_UPGRADE;
  }
  uint8_t rot[KM_ROT_BYTES];
  uint32_t v = 0, patch = 0;
  km_boot_state(rot, &v, &patch);
  // 259 and 264 are the values of os_version and os_patch in pack's layout, each one byte behind
  // its presence flag. Any difference, higher or lower, asks for an upgrade. rot is not compared
  // here: encryptDecryptKeyBlob mixes op->rot into the key.
  if (km_rd32(blob + 259) != v || km_rd32(blob + 264) != patch) return KM_E_KEY_REQUIRES_UPGRADE;
  return 0;
}

}  // namespace

uint32_t get_enable_set_bandwidth(void) { return prop(g_bandwidth, "enable_set_bandwidth", 21, 1); }
uint32_t get_use_128_256(void) { return prop(g_key_bits, "use_128_256", 12, 256); }
uint32_t get_enable_throttle_iterations(void) {
  return prop(g_throttle, "enable_throttle_iterations", 27, 0);
}

// The clock starts at kStart on the first call and advances with uptime: if that call comes at
// uptime 5000, one at 8000 returns kStart + 3000. A base of 0 counts as not set, so a first call
// at uptime 0 is repeated by the next.
uint64_t km_current_date(void) {
  static uint8_t set = 0;
  static uint64_t base = 0;
  constexpr uint64_t kStart = 1522188337000ull;
  const uint64_t now = vesk_get_uptime();
  uint64_t date = kStart;
  if (set && base) {
    date = kStart + (now - base);
  } else {
    base = now;
    set = 1;
  }
  KM_LOG("*curr_time_date: %lu", (unsigned long)date);
  return date;
}

// The results feed new headers and the upgrade check alike, so other values here would make
// existing blobs report that they need an upgrade.
void km_boot_state(uint8_t rot[KM_ROT_BYTES], uint32_t *os_version, uint32_t *os_patch) {
  memset(rot, 0, KM_ROT_BYTES);
  memcpy(rot, kVerifiedBootKey, 32);
  km_wr32(rot + 64, 256);
  *os_version = 1;
  *os_patch = 1;
}

// Fills bytes 0 to 318 only; offsets, tag, IV and MAC are left to serializeKeyBlob. The two counts
// are written last because they are known only after packing.
void km_write_key_header(const km_operation *op, uint8_t *hdr) {
  memset(hdr, 0, 319);
  KmKeyblob b = op->keyblob;  // the packer takes references
  Packer k{hdr, true};
  pack(k, b);
  km_wr32(hdr + 24, k.count1);
  km_wr32(hdr + 273, k.count2);
}

// Works in place: data is both input and output. direction 0 encrypts and fills tag, any other
// value decrypts and checks it. The first failing step skips the rest, but the cipher is released
// on every path after a successful init.
int32_t KM2_Cipher_keyBlob(uint32_t direction, const uint8_t *key, uint32_t key_len, uint8_t *iv, uint32_t iv_len,
                           uint8_t *tag, uint32_t tag_len, uint8_t *data, uint32_t len) {
  if (key_len != 16 && key_len != 32) {
    KM_LOG("Unsupported key size: %u", (unsigned)key_len);
    return KM_E_UNSUPPORTED_KEY_SIZE;
  }
  uint32_t h = 0;
  if (const uint32_t e = vesk_SW_Cipher_Init(&h, key_len == 16 ? SW_CIPHER_AES128 : SW_CIPHER_AES256))
    return e == SW_RES_NO_MEMORY ? KM_E_MEMORY : KM_E_UNKNOWN;
  const uint32_t dir = direction ? SW_CIPHER_DECRYPT : SW_CIPHER_ENCRYPT, mode = SW_CIPHER_MODE_GCM;
  uint32_t s = vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_DIRECTION, &dir, 4);
  if (!s) s = vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_MODE, &mode, 4);
  if (!s) s = vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_KEY, key, key_len);
  if (!s) s = vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_IV, iv, iv_len);
  // The IV is also authenticated as additional data, so both directions must pass it with the same
  // length.
  if (!s) s = vesk_SW_AE_UpdateAAD(h, iv, iv_len);
  // The expected tag has to be set before the final step when decrypting; when encrypting it
  // exists only after that step and is fetched before the cipher is released.
  if (!s && direction) s = vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_TAG, tag, tag_len);
  SwBufDesc in{data, len}, out{data, len}, none{nullptr, 0};
  SwBufList ol{&out, 1};
  if (!s && len) s = vesk_SW_AE_UpdateData(h, &in, 1, &ol);
  if (!s) s = vesk_SW_AE_FinalData(h, &none, 1, nullptr);
  if (!s && !direction) s = vesk_SW_Cipher_GetParam(h, SW_CIPHER_PARAM_TAG, tag, tag_len);
  vesk_SW_Cipher_DeInit(&h);
  if (s) {
    KM_FAIL(-(int32_t)s);
    // A key material that does not open is a blob made for another caller
    // or another key.
    return s == SW_RES_NO_MEMORY ? KM_E_MEMORY : direction ? KM_E_INVALID_KEY_BLOB : -(int32_t)s;
  }
  return 0;
}

// The material key depends on the key id, the boot state and the caller's id and data, so the same
// four are needed to open a blob; a wrong one gives another key and the tag check fails.
int32_t encryptDecryptKeyBlob(uint32_t direction, uint8_t *data, uint32_t len, uint8_t *iv, uint32_t iv_len,
                              uint8_t *tag, uint32_t tag_len, const km_operation *op) {
  // Both the key length and the cipher follow this property, so a blob sealed under 256 does not
  // open under 128.
  const uint32_t bits = get_use_128_256();
  if (bits != 128 && bits != 256) return KM_E_UNSUPPORTED_KEY_SIZE;
  const uint32_t a = op->app_id_present ? op->app_id.len : 0, d = op->app_data_present ? op->app_data.len : 0;
  // The parts are laid end to end: 8 bytes of key id and the boot state fill 84, so an id of 4
  // bytes and data of 6 put the text at 94 and make 132 in all.
  const uint32_t ctx_len = 8 + KM_ROT_BYTES + a + d + 38;
  auto *ctx = static_cast<uint8_t *>(km_zalloc(ctx_len));
  if (!ctx) {
    km_log_fail("generate_key_context", __LINE__, KM_E_MEMORY);
    return KM_E_MEMORY;
  }
  km_wr64(ctx, op->keyblob.key_id);
  memcpy(ctx + 8, op->rot, KM_ROT_BYTES);
  if (a) memcpy(ctx + 84, op->app_id.data, a);
  if (d) memcpy(ctx + 84 + a, op->app_data.data, d);
  memcpy(ctx + 84 + a + d, kKeyContextText, 38);
  uint8_t key[32];
  // The extra derivation rounds apply only when the caller gave an id or data.
  int32_t r = getDeviceBoundDerivedKey(a || d, ctx, ctx_len, key, bits / 8);
  km_wipe_free(ctx, ctx_len);
  if (r) {
    KM_FAIL(r);
    return r;
  }
  r = KM2_Cipher_keyBlob(direction, key, bits / 8, iv, iv_len, tag, tag_len, data, len);
  km_wipe(key, sizeof key);
  return r;
}

int32_t serializeKeyBlob(uint8_t *out, uint32_t cap, km_operation *op, uint32_t *written) {
  KmKeyblob &b = op->keyblob;
  // The blob is the header plus the material as it stands: 32 bytes of material need 427. Nothing
  // is written when cap is smaller.
  const uint32_t need = KM_HEADER_BYTES + b.key_material.len;
  if (!out || cap < need) {
    KM_LOG("%s: rsplen less than required length rsplen: %u required_len: %u", "serializeKeyBlob", (unsigned)cap,
           (unsigned)need);
    return KM_E_INSUFFICIENT_BUFFER;
  }
  // The zeroing also sets the MAC field to 0, as the MAC calculation expects, and leaves the
  // plugin offset and length at 0, which the reader takes as no plugin data.
  memset(out, 0, need);
  km_write_key_header(op, out);
  if (!km_random(out + kIvAt, kIvBytes)) {
    km_log_fail("encryptKeyBlob", __LINE__, KM_E_UNKNOWN);
    return KM_E_UNKNOWN;
  }
  const KmAlgorithmEntry *e = km_find_algorithm(b.p.algorithm.v);
  if (!e) return KM_E_UNSUPPORTED_ALGORITHM;
  // Must run before the copy of key_material below, as that copy is what ends up in the blob; it
  // also fills the tag in the header.
  int32_t r = e->encrypt_decrypt_secret(op, 0, out + kIvAt, out + kTagAt);
  if (r) {
    km_log_fail("encryptKeyBlob", __LINE__, r);
    return r;
  }
  km_wr32(out + kOffMaterialAt, KM_HEADER_BYTES);
  km_wr32(out + kSizeAt, b.key_material.len);
  memcpy(out + KM_HEADER_BYTES, b.key_material.data, b.key_material.len);
  // Last, because the MAC covers the finished header and the sealed material; a field changed
  // after this would make the blob invalid.
  r = hmacVerifyKeyBlob(0, out, need, out + kMacAt, kMacBytes);
  if (r) {
    KM_FAIL(r);
    return r;
  }
  *written = need;
  return 0;
}

int32_t deserializeKeyBlobCommon(const uint8_t *blob, uint32_t len, km_operation *op) {
  // At least one byte of material must follow the header, so the shortest accepted blob is 396
  // bytes. This also covers the fixed header offsets read below.
  if (!blob || len < KM_HEADER_BYTES + 1) return KM_E_INVALID_KEY_BLOB;
  // The checks zero and restore the MAC field: they work on a copy, the
  // client's buffer is an input.
  auto *copy = static_cast<uint8_t *>(km_zalloc(len));
  if (!copy) return KM_E_MEMORY;
  memcpy(copy, blob, len);
  // Nothing is unpacked into op until the MAC, format and version have been accepted.
  int32_t r = keyBlobRequiresUpgrade(copy, len);
  if (r) {
    km_log_fail("deserializeKeyBlobCommon", __LINE__, r);
    km_wipe_free(copy, len);
    return r;
  }
  Packer k{copy, false};
  pack(k, op->keyblob);
  if (k.bad) {
    km_wipe_free(copy, len);
    return KM_E_INVALID_KEY_BLOB;
  }
  const uint32_t off = km_rd32(copy + kOffMaterialAt), size = km_rd32(copy + kSizeAt);
  const uint32_t poff = km_rd32(copy + kPluginOffAt), plen = km_rd32(copy + kPluginLenAt);
  // Testing off against len first keeps len - off from wrapping, and comparing size with that
  // difference avoids an overflow in off + size. For a blob of 427 bytes and an offset of 395,
  // size may be at most 32.
  if (off < KM_HEADER_BYTES || off > len || size > len - off || size == 0) {
    km_wipe_free(copy, len);
    return KM_E_INVALID_INPUT_LENGTH;
  }
  KmBytes &m = op->keyblob.key_material;
  // From here the buffer belongs to op: the failures below return without freeing it.
  m.data = static_cast<uint8_t *>(km_zalloc(size));
  if (!m.data) {
    km_wipe_free(copy, len);
    return KM_E_MEMORY;
  }
  memcpy(m.data, copy + off, size);
  m.len = size;
  const KmAlgorithmEntry *e = km_find_algorithm(op->keyblob.p.algorithm.v);
  // The algorithm's own routine opens the material that was just copied into op; the IV and tag
  // come from the working copy, which must live until then.
  r = e ? e->encrypt_decrypt_secret(op, 1, copy + kIvAt, copy + kTagAt) : KM_E_UNSUPPORTED_ALGORITHM;
  if (r) km_log_fail("copyKeyMaterial", __LINE__, r);
  // Plugin data lies after the header, within the blob.
  if (!r && (poff || plen)) {
    // The same wrap-free bounds test as for the material; an offset inside the header is refused
    // too.
    if (poff < KM_HEADER_BYTES || poff > len || plen > len - poff) r = KM_E_INVALID_KEY_BLOB;
    else r = km_plugin_read(copy + poff, plen, op);
    if (r) km_log_fail("deserializeKeyBlobCommon", __LINE__, r);
  }
  km_wipe_free(copy, len);
  return r;
}
