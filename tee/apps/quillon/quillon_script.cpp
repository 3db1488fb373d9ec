/*
 * The secure-script command (SECURE_MS_ID): a short script of operations
 * over up to 16 buffers kept in Quillon, so that the normal world builds,
 * seals, authenticates and opens items and imports keys into contexts
 * without the plain contents reaching it.
 *
 * Request: u32 72, u32 script length L, then from byte 8 the operations,
 * each {u16 code, u16 payload length (not 0), payload padded to 4}.
 * Response: u32 72, u32 success (1 when the script ended with status 0),
 * u32 code (the error number recorded, else the last status), u32 size of
 * the output area (the response size - 16), the output area.
 *
 * Item: 32-byte tag | u32 word | u8 flags (0x20 encrypted, 0x04 secret) |
 * u8 | u16 data length n | n data bytes padded with zeros to 16 (encrypted
 * with the main context in AES-CBC, zero IV, when flag 0x20). The tag is
 * the SHA-256 of everything after it, encrypted in AES-CBC with the main
 * context and a zero IV; an item is used only when its tag verifies
 * (compared in constant time, before anything is decrypted).
 *
 * Operation 24 keeps the secure item store's version table
 * (quillon_versions.cpp): {u8 0} reads it into the output area; {u8 1, u8
 * state, u16 0, entries} raises counters and the state.
 *
 * A buffer holding key material or a secret item is secret: it is never
 * read out, searched or written out as an item without the secret flag,
 * and whatever an operation fills from it is secret too.
 */
#include "quillon_internal.h"

namespace {

constexpr uint32_t kSlots = 16, kItemHeader = 40, kTag = 32;
/* The script's operation codes (u16 at the head of each operation). */
enum ScriptOp : uint32_t {
  retrieve_main_ctx, retrieve_secondary_ctx, aux_data, data_length, in_bfr, out_bfr, in_offset, out_offset,
  get_signature, encrypt_and_sign, bfr_alloc, bfr_add_data, bfr_add_key, bfr_add_item, bfr_md, bfr_final, bfr_encdec,
  bfr_xor, bfr_rotate, bfr_write, bfr_read, bfr_free, crypto_import, bfr_find, store_versions,
  kOps  // the count
};
constexpr uint8_t kFlagEncrypted = 0x20, kFlagSecret = 0x04;
enum Status : uint32_t { kOk = 0, kRefused = 2, kStart = 5, kNoRoom = 6, kCryptoFailed = 10 };

struct Slot {
  uint8_t *p;
  uint32_t size;
  uint8_t secret;
};
Slot g_slots[kSlots];

struct Run {
  uint32_t main = 0, second = 0;
  int in = -1, out = -1;
  const uint8_t *aux = nullptr;
  uint32_t aux_len = 0;
  uint32_t data_len = 0, in_off = 0, out_off = 0;
  uint8_t *area;
  uint32_t area_size;
  uint32_t status = kStart;
  uint32_t error = 0;
};

/* Fails the operation with an error number. */
bool fail(Run &r, uint32_t error) {
  r.error = error;
  return false;
}
bool set(Run &r, uint32_t status) {
  r.status = status;
  return status == kOk;
}
bool within(uint64_t off, uint64_t len, uint64_t size) { return off <= size && len <= size - off; }
uint32_t padded(uint32_t n) { return (n + 15) & ~15u; }

/* The tag of bytes [p, p+n): SHA-256 encrypted with the main context. */
bool tag_of(const Run &r, const uint8_t *p, uint32_t n, uint8_t out[kTag]) {
  uint8_t iv[16] = {0};
  return ymra_crypto_md(6, p, n, out) && ymra_crypto_aes_cbc_encdec(r.main, 0, out, out, kTag, iv) == 1;
}

/* Builds the item of header (8 bytes) and data n into out (40 + padded n). */
bool seal_item(Run &r, const uint8_t header[8], const uint8_t *data, uint32_t n, uint8_t *out) {
  const uint32_t pn = padded(n);
  memcpy(out + kTag, header, 8);
  memset(out + kItemHeader, 0, pn);
  memcpy(out + kItemHeader, data, n);
  if (header[4] & kFlagEncrypted) {
    uint8_t iv[16] = {0};
    if (ymra_crypto_aes_cbc_encdec(r.main, 0, out + kItemHeader, out + kItemHeader, pn, iv) != 1) return false;
  }
  return tag_of(r, out + kTag, 8 + pn, out);
}

/* Checks an item's tag and opens its data into a fresh buffer (the caller
 * wipes and frees it): the data, *n its length, *flags its flags. */
uint8_t *open_item(Run &r, const uint8_t *item, uint32_t len, uint32_t *n, uint8_t *flags) {
  if (len < kItemHeader) return nullptr;
  const uint32_t dn = q_rd16(item + 38), pn = padded(dn);
  if (len < kItemHeader + pn) return nullptr;
  uint8_t tag[kTag];
  if (!tag_of(r, item + kTag, 8 + pn, tag)) return nullptr;
  const bool good = vesk_memcmp_ct(tag, item, kTag) == 0;
  q_wipe(tag, sizeof tag);
  if (!good) return nullptr;
  uint8_t *data = static_cast<uint8_t *>(vesk_malloc(pn ? pn : 16));
  if (!data) return nullptr;
  memcpy(data, item + kItemHeader, pn);
  if (item[36] & kFlagEncrypted) {
    uint8_t iv[16] = {0};
    if (ymra_crypto_aes_cbc_encdec(r.main, 1, data, data, pn, iv) != 1) {
      q_wipe_free(data, pn);
      return nullptr;
    }
  }
  *n = dn;
  *flags = item[36];
  return data;
}

Slot *slot_of(int i) { return i >= 0 && i < (int)kSlots && g_slots[i].p ? &g_slots[i] : nullptr; }

/* A slot payload {u8 slot}: the slot index, or -1 after the error. */
int pick_slot(Run &r, const uint8_t *p, uint32_t len, uint32_t e_len, uint32_t e_range, uint32_t e_empty) {
  if (len != 1) return fail(r, e_len), -1;
  if (p[0] >= kSlots) return fail(r, e_range), -1;
  if (!g_slots[p[0]].p) return fail(r, e_empty), -1;
  return p[0];
}

bool u32_payload(Run &r, const uint8_t *p, uint32_t len, uint32_t error, uint32_t *v) {
  if (len != 4) return fail(r, error);
  *v = q_rd32(p);
  return true;
}

/* ---- the operations ----------------------------------------------------------------------- */
bool op(Run &r, uint32_t code, const uint8_t *p, uint32_t len) {
  switch (code) {
    case retrieve_main_ctx:
    case retrieve_secondary_ctx: {
      uint32_t id;
      if (len < 4) return set(r, kCryptoFailed);
      id = q_rd32(p);
      if (code == retrieve_main_ctx ? !q_find(id, KIND_AES) : !ymra_crypto_retrieve_ctx(&id)) return set(r, kCryptoFailed);
      (code == retrieve_main_ctx ? r.main : r.second) = id;
      return true;
    }
    case aux_data:
      r.aux = p;
      r.aux_len = len;
      return true;
    case data_length:
      r.data_len = len >= 4 ? q_rd32(p) : 0;
      return true;
    case in_bfr:
    case out_bfr: {
      const int s = pick_slot(r, p, len, 336, 341, 346);
      if (s < 0) return false;
      (code == in_bfr ? r.in : r.out) = s;
      return true;
    }
    case in_offset: return u32_payload(r, p, len, 406, &r.in_off);
    case out_offset: return u32_payload(r, p, len, 430, &r.out_off);
    case get_signature:
      if (!r.main) return fail(r, 458);
      if (r.area_size < kTag) return fail(r, 458);
      return set(r, tag_of(r, p, len, r.area) ? kOk : kCryptoFailed);
    case encrypt_and_sign: {
      if (!r.main) return fail(r, 494);
      if (len < kTag + 8) return fail(r, 500);
      const uint8_t *header = p + kTag;
      const uint32_t n = q_rd16(header + 6);
      if (len < kTag + 8 + n || r.area_size < kItemHeader + padded(n)) return fail(r, 500);
      return set(r, seal_item(r, header, header + 8, n, r.area) ? kOk : kCryptoFailed);
    }
    case bfr_alloc: {
      if (len != 2) return fail(r, 553);
      const uint32_t size = q_rd16(p);
      if (r.area_size < 1) return fail(r, 553);
      for (uint32_t i = 0; i < kSlots; i++) {
        if (g_slots[i].p) continue;
        g_slots[i].p = static_cast<uint8_t *>(vesk_malloc(size ? size : 1));
        if (!g_slots[i].p) return set(r, kNoRoom);
        g_slots[i].size = size;
        g_slots[i].secret = 0;
        r.area[0] = (uint8_t)i;
        return set(r, kOk);
      }
      return set(r, kNoRoom);
    }
    case bfr_add_data: {
      Slot *o = slot_of(r.out);
      if (!o || !within(r.out_off, len, o->size)) return fail(r, 608);
      memcpy(o->p + r.out_off, p, len);
      return set(r, kOk);
    }
    case bfr_add_key: {
      Slot *o = slot_of(r.out);
      if (!o || r.out_off > o->size) return fail(r, 638);
      uint32_t n = 0;
      if (secure_blob_decapsulate(p, len, nullptr, &n) != 1 || n > o->size - r.out_off ||
          secure_blob_decapsulate(p, len, o->p + r.out_off, &n) != 1)
        return set(r, kCryptoFailed);
      o->secret = 1;
      return set(r, kOk);
    }
    case bfr_add_item: {
      Slot *o = slot_of(r.out);
      if (!r.main) return set(r, kCryptoFailed);
      uint32_t n = 0;
      uint8_t flags = 0;
      uint8_t *data = open_item(r, p, len, &n, &flags);
      if (!data) return set(r, kCryptoFailed);
      const bool fits = o && within(r.out_off, n, o->size);
      if (fits) {
        memcpy(o->p + r.out_off, data, n);
        if (flags & kFlagSecret) o->secret = 1;
      }
      q_wipe_free(data, padded(n));
      return fits ? set(r, kOk) : fail(r, 674);
    }
    case bfr_md: {
      uint32_t alg;
      if (!u32_payload(r, p, len, 735, &alg)) return false;
      Slot *i = slot_of(r.in), *o = slot_of(r.out);
      if (!i || !within(r.in_off, r.data_len, i->size)) return fail(r, 723);
      const uint32_t dl = q_md_len(alg);
      if (!o || !within(r.out_off, dl, o->size)) return fail(r, 729);
      if (!dl || !ymra_crypto_md(alg, i->p + r.in_off, r.data_len, o->p + r.out_off)) return set(r, kCryptoFailed);
      if (i->secret) o->secret = 1;
      return set(r, kOk);
    }
    case bfr_final: {
      if (!r.second) return fail(r, 837);
      const uint32_t kind = tz_crypto_find_alg_by_id(r.second);
      if (kind > KIND_CMAC) return fail(r, 853);
      Slot *o = slot_of(r.out);
      if (!o || r.out_off > o->size) return fail(r, 861);
      uint32_t n = 0;
      const int32_t rc = q_final_ctx(r.second, o->p + r.out_off, o->size - r.out_off, &n);
      if (rc == -1) return fail(r, 861);
      return set(r, rc == 1 ? kOk : kCryptoFailed);
    }
    case bfr_encdec: {
      if (len != 1) return fail(r, 927);
      if (!r.second) return fail(r, 909);
      Slot *i = slot_of(r.in), *o = slot_of(r.out);
      if (!i || !within(r.in_off, r.data_len, i->size)) return fail(r, 915);
      if (!o || !within(r.out_off, r.data_len, o->size)) return fail(r, 921);
      const uint32_t kind = tz_crypto_find_alg_by_id(r.second);
      if (kind != KIND_AES) return fail(r, 967);  // Quillon's DES runs through its own commands
      const uint32_t dir = p[0] == 0 ? 1 : 0;
      bool ok;
      if (r.aux) {
        uint8_t iv[16] = {0};
        memcpy(iv, r.aux, r.aux_len < 16 ? r.aux_len : 16);
        ok = ymra_crypto_aes_cbc_encdec(r.second, dir, i->p + r.in_off, o->p + r.out_off, r.data_len, iv) == 1;
      } else {
        ok = r.data_len % 16 == 0;
        for (uint32_t at = 0; ok && at < r.data_len; at += 16)
          ok = ymra_crypto_aes_ecb_encdec(r.second, dir, i->p + r.in_off + at, o->p + r.out_off + at) == 1;
      }
      if (i->secret) o->secret = 1;
      return set(r, ok ? kOk : kCryptoFailed);
    }
    case bfr_xor: {
      uint32_t n;
      if (!u32_payload(r, p, len, 1020, &n)) return false;
      Slot *i = slot_of(r.in), *o = slot_of(r.out);
      if (!i || !within(r.in_off, n, i->size)) return fail(r, 1008);
      if (!o || !within(r.out_off, n, o->size)) return fail(r, 1014);
      for (uint32_t k = 0; k < n; k++) o->p[r.out_off + k] ^= i->p[r.in_off + k];
      if (i->secret) o->secret = 1;
      return set(r, kOk);
    }
    case bfr_rotate: {
      uint32_t n;
      if (!u32_payload(r, p, len, 1066, &n)) return false;
      Slot *o = slot_of(r.out);
      if (!o) return fail(r, 1060);
      if (o->size == 0) return set(r, kOk);
      n %= o->size;
      uint8_t *t = static_cast<uint8_t *>(vesk_malloc(o->size));
      if (!t) return set(r, kNoRoom);
      memcpy(t, o->p + n, o->size - n);
      memcpy(t + o->size - n, o->p, n);
      memcpy(o->p, t, o->size);
      q_wipe_free(t, o->size);
      return set(r, kOk);
    }
    case bfr_write: {
      if (len < 8 || !r.main) return false;
      const uint32_t n = q_rd16(p + 6);
      Slot *i = slot_of(r.in);
      if (r.area_size < kItemHeader + padded(n) || !i || !within(r.in_off, n, i->size)) return false;
      if (i->secret && !(p[4] & kFlagSecret)) return set(r, kRefused);
      if (!seal_item(r, p, i->p + r.in_off, n, r.area)) return fail(r, 1166);
      q_wipe(i->p + r.in_off, n);
      return set(r, kOk);
    }
    case bfr_read: {
      const int s = pick_slot(r, p, len, 1193, 1199, 1205);
      if (s < 0) return false;
      Slot &b = g_slots[s];
      if (b.secret) return set(r, kRefused);
      if (r.in_off > b.size) return set(r, kCryptoFailed);
      const uint32_t n = b.size - r.in_off < r.area_size ? b.size - r.in_off : r.area_size;
      memcpy(r.area, b.p + r.in_off, n);
      return set(r, kOk);
    }
    case bfr_free: {
      const int s = pick_slot(r, p, len, 1241, 1247, 1253);
      if (s < 0) return false;
      q_wipe_free(g_slots[s].p, g_slots[s].size);
      g_slots[s] = Slot{};
      return set(r, kOk);
    }
    case crypto_import: {
      uint32_t type;
      if (!u32_payload(r, p, len, 1327, &type)) return false;
      if (!r.aux) return fail(r, 1300);
      if (!r.main) return fail(r, 1314);
      if (!r.second) return fail(r, 1320);
      uint32_t n = 0;
      uint8_t flags = 0;
      uint8_t *data = open_item(r, r.aux, r.aux_len, &n, &flags);
      if (!data) return fail(r, 1657);
      const uint32_t kind = tz_crypto_find_alg_by_id(r.second);
      int32_t rc = 0;
      uint32_t error = 0;
      if (type == 0) {
        if (kind == KIND_HMAC) rc = ymra_crypto_hmac_setup(r.second, 0, data, n);
        else if (kind == KIND_CMAC) rc = ymra_crypto_cmac_setup(r.second, data, n);
        else if (kind == KIND_AES || kind == KIND_DES) {
          /* A symmetric key is kept sealed in its context. */
          if (kind == KIND_DES && n != 8 && n != 16 && n != 24) error = 1430;
          else if (kind == KIND_DES) q_des_set_variant(r.second, n / 8);
          uint32_t bl = 0;
          uint8_t blob[32 + QBLOB_OVERHEAD];
          if (!error && n <= 32 && (bl = sizeof blob, secure_blob_encapsulate(data, n, blob, &bl) == 1))
            rc = ymra_crypto_aes_des_keyblob_import(r.second, kind == KIND_DES, blob, bl);
          else if (!error)
            error = 1377;
        } else {
          error = 1637;
        }
      } else if (type >= 1 && type <= 10) {
        static const uint32_t wrong_kind[11] = {0, 1475, 1491, 1507, 1523, 1539, 1553, 1582, 1598, 1614, 1630};
        static const uint32_t dp_index[11] = {0, 0, 0, 0, 1, 2, 3, 3, 4, 5, 6};
        if (kind != KIND_ECC) error = wrong_kind[type];
        else if (type == 1) rc = ymra_crypto_ecc_public_key_import(r.second, data, n);
        else if (type == 2) rc = ymra_crypto_ecc_private_key_import(r.second, data, n);
        else if (type == 6) {
          rc = ymra_crypto_ecc_dp_import(r.second, 3, data, n / 2) == 1 ? 1 : 0;
          if (rc != 1) error = 1561;
          else rc = ymra_crypto_ecc_dp_import(r.second, 4, data + n / 2, n - n / 2);
        } else {
          rc = ymra_crypto_ecc_dp_import(r.second, dp_index[type], data, n);
        }
      } else {
        error = 1637;
      }
      q_wipe_free(data, padded(n));
      if (error) return fail(r, error);
      if (rc != 1) return fail(r, 1657);
      return set(r, kOk);
    }
    case bfr_find: {
      Slot *i = slot_of(r.in);
      if (!i || r.in_off > i->size) return fail(r, 1688);
      if (i->secret) return fail(r, 1698);
      const uint32_t n = (uint32_t)strnlen(reinterpret_cast<const char *>(p), len);
      if (r.area_size < 4) return fail(r, 1688);
      uint32_t found = 0;
      if (n)
        for (uint32_t at = r.in_off; at + n <= i->size; at++)
          if (memcmp(i->p + at, p, n) == 0) {
            found = at;
            break;
          }
      q_wr32(r.area, found);
      return set(r, kOk);
    }
    case store_versions: {
      if (len < 1 || (p[0] == 1 && (len < 4 || (len - 4) % 8 != 0)) || p[0] > 1) return fail(r, 1792);
      const uint32_t e = p[0] == 0 ? q_store_versions_read(r.area, r.area_size)
                                   : q_store_versions_raise(p[1], p + 4, (len - 4) / 8);
      if (e == QSTORE_VERSIONS_NO_ROOM) return set(r, kNoRoom);
      if (e == QSTORE_VERSIONS_REFUSED) return set(r, kRefused);
      return set(r, e == 0 ? kOk : kCryptoFailed);
    }
  }
  return fail(r, 1774);
}

void ymra_secure_ms_tee_cmd_func(const uint8_t *req, uint32_t rl, uint8_t *rsp, uint32_t sl) {
  const QIo io{req, rl, rsp, sl};
  if (!req || !rsp) return;
  if (sl < 16) {
    q_status(io, 0);
    q_result(io, -7);
    return;
  }
  q_wr32(rsp + 4, 0);
  q_wr32(rsp + 8, (uint32_t)-1);
  q_wr32(rsp + 12, sl - 16);
  Run r;
  r.area = rsp + 16;
  r.area_size = sl - 16;
  const uint32_t L = rl >= 8 ? q_rd32(req + 4) : 0;
  const uint64_t end = 8ull + L;
  if (rl < 8 || end > rl) {
    r.error = 1780;
  } else {
    uint64_t at = 8;
    while (at + 4 <= end) {
      const uint32_t code = q_rd16(req + at), len = q_rd16(req + at + 2);
      if (code >= kOps) {
        r.error = 1774;
        break;
      }
      if (len == 0 || at + 4 + len > end) {
        r.error = 1780;
        break;
      }
      if (!op(r, code, req + at + 4, len)) break;
      at += 4 + ((len + 3u) & ~3u);
    }
  }
  q_wr32(rsp + 4, r.status == kOk && r.error == 0 ? 1 : 0);
  q_wr32(rsp + 8, r.error ? r.error : r.status);
}

}  // namespace

void q_register_script(QHandler *t) { t[SECURE_MS_ID] = ymra_secure_ms_tee_cmd_func; }
