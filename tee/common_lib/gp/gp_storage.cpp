/*
 * GP trusted storage: persistent objects kept as files of the TA's folder
 * in the normal world, reached only through the GP file listener 0x7000.
 *
 * Layers, bottom up:
 *   file requests   whole-path read, write (with a ".bak" copy on request),
 *                   remove and rename, split to the listener's buffer;
 *   protection      two per-TA keys from vesk_kdf (the trusted OS binds the
 *                   calling TA into the derivation), AES-256-CTR with a
 *                   fresh IV per segment write, SHA-256 of each encrypted
 *                   segment, HMAC-SHA256 of meta-data, index and "vTable";
 *   object files    a 4096-byte meta-data block, the attribute segment and
 *                   the data segments (70 descriptors);
 *   index, vTable   the TA's object list with each object's version, and
 *                   the table holding the index's own version;
 *   handles         the open-object table and the GP functions.
 *
 * Rollback: each object's meta-data must carry the version the index
 * names, the index the version "vTable" names; an older copy of any one
 * file put back is found and refused. "vTable" is accepted only whole
 * (593 bytes) with its HMAC: a 592-byte table is corrupt, and so is a
 * missing one while the TA's index exists (deleting it must not reset the
 * versions). Limit: there is no replay-protected memory here (device 3 is
 * a stub), so a replay of the TA's whole file set (index, "vTable" and the
 * objects together, copied at one moment) is not detectable.
 *
 * Order of writes, for power cuts: data segments, meta-data, index, then
 * "vTable". The first write of each operation asks the normal world to
 * copy the file to "<name>.bak" first; a file that fails its checks gives
 * way to a backup that passes them, so a cut anywhere leaves the old or the
 * new content of an object, never a mix. An object file without such a
 * backup is removed with its index entry; the index and "vTable" are never
 * removed: without a valid backup they answer TEE_ERROR_CORRUPT_OBJECT on
 * every load, across restarts, until the TA creates with
 * TEE_DATA_FLAG_OVERWRITE over a corrupt index.
 *
 * One TA instance runs one request at a time: no locks.
 */
#include <stdlib.h>

#include "farrow_crypto.h"
#include "farrow_gp_storage.h"
#include "farrow_internal.h"
#include "gp_storage_internal.h"

namespace {

constexpr uint32_t kFileListener = FARROW_LISTENER_GPFS;
constexpr uint32_t kMetaBytes = 4096, kDescriptors = 70, kDescBytes = 56, kDescAt = 165;
constexpr uint32_t kNameBytes = 21, kDirBytes = 48, kIdMax = 64, kOpenSlots = 52;
constexpr uint32_t kVersionSlots = 9, kVersionEntryBytes = 53, kTableBytes = 512, kVFileBytes = 593;
constexpr uint32_t kIndexHead = 88, kIndexEntryBytes = 25;
constexpr uint32_t kPathBytes = 128, kReqPath = 256;
constexpr uint32_t kReadHead = 12, kWriteHead = 272;
constexpr uint32_t kDefaultMaxFiles = 60;
constexpr uint32_t kAccessFlags = 0x37, kCreateFlags = 0x437;
constexpr const char *kPrefix = "/persist/data/";
constexpr const char *kVTable = "vTable";
constexpr uint32_t kStatusNotFound = 2;

/* Derivation texts of the two storage keys: fixed for the life of a device. */
constexpr char kCipherLabel[] = "Farrow trusted storage cipher key";     /* 33 */
constexpr char kCipherContext[] = "object attributes and data segments"; /* 35 */
constexpr char kHmacLabel[] = "Farrow trusted storage HMAC key";         /* 31 */
constexpr char kHmacContext[] = "meta-data, index and version table";   /* 34 */
static_assert(sizeof kCipherLabel - 1 == 33 && sizeof kCipherContext - 1 == 35 && sizeof kHmacLabel - 1 == 31,
              "the derivation texts keep their lengths");

/* Meta-data offsets. */
enum : uint32_t {
  kMVersion = 32, kMName = 36, kMId = 57, kMIdLen = 121, kMDataSize = 125, kMObjSize = 129, kMMaxSize = 133,
  kMType = 137, kMUsage = 141, kMReserved = 145, kMAttrCount = 149, kMAttrLen = 153, kMAttrCap = 157, kMSegs = 161,
};

struct OpenEntry {
  uint8_t used;
  uint8_t id[kIdMax];
  uint32_t id_len;
  uint32_t count;
  uint8_t write_meta, read, write, share_read, share_write;
};

}  // namespace

struct GPStorageContext {
  uint8_t path_queried;
  uint8_t use_prefix;
  uint8_t cipher_key[32];
  uint8_t hmac_key[32];
  uint8_t keys_derived;
  uint8_t *meta;
  char meta_name[kNameBytes];
  uint32_t open_used;
  OpenEntry open[kOpenSlots];
  uint8_t *index;
  char index_name[kDirBytes];
  uint8_t table[kTableBytes];
  uint8_t vfile[kVFileBytes];
  uint8_t table_loaded;
  uint8_t rpmb_in_use;
  uint8_t rpmb_decided;
  uint32_t listener_size;
  TEE_ObjectHandle sfs[kOpenSlots]; /* the secure files' handles by number - 1 */
};

struct GPPersistentRecord {
  uint8_t id[kIdMax];
  uint32_t id_len;
  uint32_t access;
  char dir[kDirBytes];
  uint8_t dir_valid;
  char index_name[kDirBytes];
  char file[kNameBytes];
  uint32_t version;
  uint8_t backup;
  uint8_t prefixed;
  uint8_t not_persistent;
  uint8_t cipher_key[32];
  uint8_t hmac_key[32];
  uint8_t keys_copied;
};

struct GPObjectEnumerator {
  uint32_t magic;
  uint8_t started;
  uint32_t one;
  uint32_t next;
  uint32_t count;
  GPPersistentRecord *rec;
};

namespace {

using Rec = GPPersistentRecord;
using Obj = GPObject;

GPStorageContext *sctx() { return static_cast<GPStorageContext *>(farrow_ctx()->storage_ctx); }

#define FAIL(code)                                   \
  do {                                               \
    const TEE_Result fail_r_ = (code);               \
    FARROW_LOG_RET(VESK_LOG_ERROR, fail_r_);         \
    return fail_r_;                                  \
  } while (0)

uint32_t max_files() {
  const TAProperties *p = farrow_ctx()->props;
  return p && p->max_storage_files ? p->max_storage_files : kDefaultMaxFiles;
}
uint32_t index_size() { return kIndexHead + kIndexEntryBytes * max_files(); }

void wipe(void *p, size_t n) {
  volatile uint8_t *b = static_cast<volatile uint8_t *>(p);
  while (n--) *b++ = 0;
}

/* ---- file requests (listener 0x7000) ----------------------------------------------------- */

uint32_t kind_of(const Rec *r) {
  if (!r || r->prefixed) return 0;
  return r->not_persistent ? 1 : 2;
}

int listener_size(uint32_t minimum, uint32_t *size) {
  GPStorageContext *c = sctx();
  if (c->listener_size == 0) {
    uint32_t s = 0;
    if (vesk_get_listener_buffer_size(kFileListener, &s) != 0) return -1;
    c->listener_size = s;
  }
  if (c->listener_size <= minimum) return -1; /* no room for a byte of data */
  *size = c->listener_size;
  return 0;
}

void put_req_path(uint8_t *field, const char *path) {
  const size_t n = strnlen(path, kReqPath - 1);
  memcpy(field, path, n);
}

// One chunk's request to the file listener: 0 when the listener served it,
// else the transport's failure or the listener's status. *resized is set
// when the listener's buffer changed under us: the size is asked again and
// the chunk resent.
int file_exchange(uint8_t *req, uint32_t req_len, uint8_t *rsp, uint32_t rsp_len, bool *resized) {
  *resized = false;
  const int r = vesk_request_service(kFileListener, req, req_len, rsp, rsp_len);
  if (r == -2) {
    sctx()->listener_size = 0;
    *resized = true;
    return r;
  }
  if (r != 0) return r;
  return (int32_t)farrow_rd32(rsp + 4);
}

int file_read(const char *path, void *buf, uint32_t size, uint32_t offset, uint32_t *count, uint32_t kind) {
  *count = 0;
  uint8_t req[268];
  memset(req, 0, sizeof req);
  farrow_wr32(req, 0 + 4 * kind);
  put_req_path(req + 4, path);
  for (;;) {
    uint32_t lsize;
    if (listener_size(kReadHead, &lsize) != 0) return -1;
    const uint32_t limit = lsize - kReadHead < size ? lsize - kReadHead : size;
    uint8_t *rsp = static_cast<uint8_t *>(vesk_malloc(limit + kReadHead));
    if (!rsp) return -1;
    int retry = 0, result = 0;
    while (*count < size) {
      const uint32_t at = offset + *count;
      if (at < offset) {
        result = -1;
        break;
      }
      const uint32_t want = size - *count < limit ? size - *count : limit;
      farrow_wr32(req + 260, at);
      farrow_wr32(req + 264, want);
      bool resized;
      const int r = file_exchange(req, sizeof req, rsp, limit + kReadHead, &resized);
      if (resized) {
        retry = 1;
        break;
      }
      if (r != 0) {
        result = r;
        break;
      }
      const uint32_t got = farrow_rd32(rsp + 8);
      if (got > want) break;
      memcpy(static_cast<uint8_t *>(buf) + *count, rsp + kReadHead, got);
      *count += got;
      if (got == 0) break;
    }
    vesk_free(rsp);
    if (!retry) return result;
  }
}

int file_write(const char *path, const void *buf, uint32_t size, uint32_t offset, uint32_t *count, uint32_t backup,
               uint32_t kind) {
  *count = 0;
  uint8_t rsp[12];
  for (;;) {
    uint32_t lsize;
    if (listener_size(kWriteHead, &lsize) != 0) return -1;
    const uint32_t limit = lsize - kWriteHead < size ? lsize - kWriteHead : size;
    uint8_t *req = static_cast<uint8_t *>(vesk_malloc(limit + kWriteHead));
    if (!req) return -1;
    farrow_wr32(req, 1 + 4 * kind);
    put_req_path(req + 4, path);
    farrow_wr32(req + 268, backup);
    int retry = 0, result = 0;
    while (*count < size) {
      const uint32_t at = offset + *count;
      if (at < offset) {
        result = -1;
        break;
      }
      const uint32_t n = size - *count < limit ? size - *count : limit;
      farrow_wr32(req + 260, at);
      farrow_wr32(req + 264, n);
      memcpy(req + kWriteHead, static_cast<const uint8_t *>(buf) + *count, n);
      memset(rsp, 0, sizeof rsp);
      bool resized;
      const int r = file_exchange(req, kWriteHead + n, rsp, sizeof rsp, &resized);
      if (resized) {
        retry = 1;
        break;
      }
      if (r != 0) {
        result = r;
        break;
      }
      const uint32_t put = farrow_rd32(rsp + 8);
      *count += put;
      farrow_wr32(req + 268, 0);
      backup = 0;
      if (put == 0) break;
    }
    vesk_free(req);
    if (!retry) return result;
  }
}

int file_simple(uint32_t op, const char *a, const char *b, uint32_t kind) {
  uint8_t req[516], rsp[8];
  memset(req, 0, sizeof req);
  memset(rsp, 0, sizeof rsp);
  farrow_wr32(req, op + 4 * kind);
  put_req_path(req + 4, a);
  if (b) put_req_path(req + 260, b);
  const int r = vesk_request_service(kFileListener, req, b ? 516 : 260, rsp, sizeof rsp);
  if (r != 0) return r;
  return (int32_t)farrow_rd32(rsp + 4);
}

TEE_Result map_io(int r) {
  if (r == 0) return TEE_SUCCESS;
  if (r == (int)kStatusNotFound) return TEE_ERROR_ITEM_NOT_FOUND;
  return TEE_ERROR_STORAGE_NOT_AVAILABLE;
}

bool path_ok(const char *p) { return p && strnlen(p, kPathBytes + 1) <= kPathBytes; }

TEE_Result io_read(const Rec *r, const char *path, void *buf, uint32_t size, uint32_t offset, uint32_t *count) {
  if (!path_ok(path) || !buf || !count || size == 0) FAIL(TEE_ERROR_BAD_PARAMETERS);
  return map_io(file_read(path, buf, size, offset, count, kind_of(r)));
}
TEE_Result io_write(const Rec *r, const char *path, const void *buf, uint32_t size, uint32_t offset,
                    uint32_t *count) {
  if (!path_ok(path) || !buf || !count || size == 0) FAIL(TEE_ERROR_BAD_PARAMETERS);
  return map_io(file_write(path, buf, size, offset, count, r ? r->backup : 0, kind_of(r)));
}
TEE_Result io_remove(const Rec *r, const char *path) {
  if (!path_ok(path)) FAIL(TEE_ERROR_BAD_PARAMETERS);
  return map_io(file_simple(2, path, nullptr, kind_of(r)));
}
TEE_Result io_rename(const Rec *r, const char *from, const char *to) {
  if (!path_ok(from) || !path_ok(to)) FAIL(TEE_ERROR_BAD_PARAMETERS);
  return map_io(file_simple(3, from, to, kind_of(r)));
}

/* ---- names and paths --------------------------------------------------------------------- */

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";

TEE_Result init_app_info(Rec *r) {
  if (r->dir_valid) return TEE_SUCCESS;
  uint8_t id[32];
  memset(id, 0, sizeof id);
  if (vesk_get_tz_app_id(id, sizeof id) != 0) FAIL(TEE_ERROR_GENERIC);
  char *o = r->dir;
  for (uint32_t i = 0; i < 32; i += 3) {
    const uint32_t n = 32 - i;
    const uint32_t v = (uint32_t)id[i] << 16 | (n > 1 ? (uint32_t)id[i + 1] << 8 : 0) | (n > 2 ? id[i + 2] : 0);
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = n > 1 ? kAlphabet[(v >> 6) & 63] : '_';
    *o++ = n > 2 ? kAlphabet[v & 63] : '_';
  }
  *o = 0;
  memcpy(r->index_name, r->dir, kDirBytes);
  r->dir_valid = 1;
  return TEE_SUCCESS;
}

TEE_Result sha_digest(uint32_t alg, const void *data, uint32_t len, uint8_t *out) {
  uint32_t h = 0;
  if (vesk_SW_Hash_Init(&h, alg) != 0) return TEE_ERROR_GENERIC;
  SwBufDesc in{const_cast<void *>(data), len};
  SwBufDesc od{out, alg == SW_HASH_SHA1 ? 20u : 32u};
  SwBufList ol{&od, 1};
  const uint32_t r = (len ? vesk_SW_Hash_Update(h, &in, 1) : 0) | vesk_SW_Hash_Final(h, &ol);
  vesk_SW_Hash_Deinit(&h);
  return r == 0 ? TEE_SUCCESS : TEE_ERROR_GENERIC;
}

TEE_Result file_name_of(const uint8_t *id, uint32_t len, char out[kNameBytes]) {
  uint8_t d[20];
  if (sha_digest(SW_HASH_SHA1, id, len, d) != 0) FAIL(TEE_ERROR_GENERIC);
  for (int i = 0; i < 20; i++) out[i] = kAlphabet[d[i] & 0x3F];
  out[20] = 0;
  return TEE_SUCCESS;
}

/* The path query (command 12): a service that does not serve it (status
 * -1 in the second word) gets prefixed paths. */
TEE_Result query_paths() {
  GPStorageContext *c = sctx();
  if (c->path_queried) return TEE_SUCCESS;
  uint8_t req[4], rsp[12];
  farrow_wr32(req, 12);
  memset(rsp, 0, sizeof rsp);
  const int r = vesk_request_service(kFileListener, req, 4, rsp, sizeof rsp);
  if (r != 0) FAIL((TEE_Result)r);
  if (farrow_rd32(rsp + 8) != 0 || farrow_rd32(rsp + 4) != 2) c->use_prefix = 1;
  c->path_queried = 1;
  return TEE_SUCCESS;
}

TEE_Result file_path(Rec *r, const char *name, char *out, uint32_t size, const char *suffix = "") {
  if (!r || !name || !out) FAIL(TEE_ERROR_BAD_PARAMETERS);
  const TEE_Result q = query_paths();
  if (q != 0) return q;
  const uint8_t prefix = sctx()->use_prefix;
  size_t need = strlen(r->dir) + strlen(name) + 1 + strlen(suffix) + (prefix ? strlen(kPrefix) : 0);
  if (need >= size) FAIL(TEE_ERROR_BAD_PARAMETERS);
  r->prefixed = prefix;
  out[0] = 0;
  if (prefix) strcat(out, kPrefix);
  strcat(out, r->dir);
  strcat(out, "/");
  strcat(out, name);
  strcat(out, suffix);
  return TEE_SUCCESS;
}

/* ---- protection ---------------------------------------------------------------------------- */

TEE_Result gen_keys(Rec *r) {
  GPStorageContext *c = sctx();
  if (!c->keys_derived) {
    if (vesk_kdf(nullptr, 32, kCipherLabel, sizeof kCipherLabel - 1, kCipherContext, sizeof kCipherContext - 1,
                 c->cipher_key, 32) != 0 ||
        vesk_kdf(nullptr, 32, kHmacLabel, sizeof kHmacLabel - 1, kHmacContext, sizeof kHmacContext - 1, c->hmac_key,
                 32) != 0) {
      wipe(c->cipher_key, 32);
      wipe(c->hmac_key, 32);
      FAIL(TEE_ERROR_GENERIC);
    }
    c->keys_derived = 1;
  }
  if (r && !r->keys_copied) {
    memcpy(r->cipher_key, c->cipher_key, 32);
    memcpy(r->hmac_key, c->hmac_key, 32);
    r->keys_copied = 1;
  }
  return TEE_SUCCESS;
}

const uint8_t *cipher_key(const Rec *r) { return r ? r->cipher_key : sctx()->cipher_key; }
const uint8_t *hmac_key(const Rec *r) { return r ? r->hmac_key : sctx()->hmac_key; }

/* AES-256-CTR in place under the record's cipher key. */
TEE_Result ctr(const Rec *r, uint8_t *buf, uint32_t len, const uint8_t iv[16]) {
  uint32_t h = 0;
  if (vesk_SW_Cipher_Init(&h, SW_CIPHER_AES256) != 0) FAIL(TEE_ERROR_GENERIC);
  const uint32_t mode = SW_CIPHER_MODE_CTR, dir = SW_CIPHER_ENCRYPT;
  SwBufDesc in{buf, len}, od{buf, len};
  SwBufList ol{&od, 1};
  const uint32_t e = vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_MODE, &mode, 4) |
                     vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_DIRECTION, &dir, 4) |
                     vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_KEY, cipher_key(r), 32) |
                     vesk_SW_Cipher_SetParam(h, SW_CIPHER_PARAM_IV, iv, 16) | vesk_SW_CipherData(h, &in, 1, &ol);
  vesk_SW_Cipher_DeInit(&h);
  if (e != 0) FAIL(TEE_ERROR_GENERIC);
  return TEE_SUCCESS;
}

TEE_Result encrypt(Rec *r, uint8_t *buf, uint32_t len, uint8_t iv[16]) {
  const TEE_Result k = gen_keys(r);
  if (k != 0) return k;
  if (vesk_prng_getdata(iv, 16) != 16) FAIL(TEE_ERROR_GENERIC);
  if (!buf || !len) FAIL(TEE_ERROR_BAD_PARAMETERS);
  return ctr(r, buf, len, iv);
}

TEE_Result decrypt(Rec *r, uint8_t *buf, uint32_t len, const uint8_t iv[16]) {
  const TEE_Result k = gen_keys(r);
  if (k != 0) return k;
  if (!buf || !len) FAIL(TEE_ERROR_BAD_PARAMETERS);
  return ctr(r, buf, len, iv);
}

TEE_Result hmac(const Rec *r, const uint8_t *data, uint32_t len, uint8_t out[32]) {
  SwBufDesc in{const_cast<uint8_t *>(data), len}, od{out, 32};
  SwBufList ol{&od, 1};
  if (vesk_SW_Hmac(hmac_key(r), 32, &in, 1, &ol, SW_HASH_SHA256) != 0) FAIL(TEE_ERROR_GENERIC);
  return TEE_SUCCESS;
}

TEE_Result protect(Rec *r, const uint8_t *data, uint32_t len, uint8_t *hash, uint8_t *mac) {
  const TEE_Result k = gen_keys(r);
  if (k != 0) return k;
  if (hash && sha_digest(SW_HASH_SHA256, data, len, hash) != 0) FAIL(TEE_ERROR_GENERIC);
  if (mac) return hmac(r, data, len, mac);
  return TEE_SUCCESS;
}

/* TEE_ERROR_MAC_INVALID on a mismatch; both comparisons run whole. */
TEE_Result verify(Rec *r, const uint8_t *data, uint32_t len, const uint8_t *hash, const uint8_t *mac) {
  const TEE_Result k = gen_keys(r);
  if (k != 0) return k;
  uint8_t v[32];
  int differ = 0;
  if (hash) {
    if (sha_digest(SW_HASH_SHA256, data, len, v) != 0) FAIL(TEE_ERROR_GENERIC);
    differ |= timesafe_memcmp(v, hash, 32);
  }
  if (mac) {
    const TEE_Result h = hmac(r, data, len, v);
    if (h != 0) return h;
    differ |= timesafe_memcmp(v, mac, 32);
  }
  return differ ? TEE_ERROR_MAC_INVALID : TEE_SUCCESS;
}

/* ---- version table ------------------------------------------------------------------------ */

uint8_t *slot(uint32_t i) { return sctx()->table + 6 + i * kVersionEntryBytes; }

void empty_table() {
  uint8_t *t = sctx()->table;
  memset(t, 0, kTableBytes);
  t[1] = kVersionSlots;
}

/* Whether the TA's index file or its backup exists. */
TEE_Result index_present(Rec *r, bool *present) {
  *present = false;
  static const char *const kSuffixes[] = {"", ".bak"};
  for (const char *suffix : kSuffixes) {
    char path[kPathBytes];
    const TEE_Result p = file_path(r, r->index_name, path, sizeof path, suffix);
    if (p != 0) return p;
    uint8_t one;
    uint32_t n = 0;
    const TEE_Result rd = io_read(r, path, &one, 1, 0, &n);
    if (rd == TEE_SUCCESS && n > 0) *present = true;
    if (rd != TEE_SUCCESS && rd != TEE_ERROR_ITEM_NOT_FOUND) return rd;
  }
  return TEE_SUCCESS;
}

TEE_Result vtable_write(Rec *r) {
  GPStorageContext *c = sctx();
  uint8_t *f = c->vfile;
  memset(f, 0, kVFileBytes);
  memcpy(f + 32, r->dir, kDirBytes);
  memcpy(f + 80, c->table, kTableBytes);
  f[592] = 1;
  TEE_Result p = protect(r, f + 32, kVFileBytes - 32, nullptr, f);
  if (p != 0) return p;
  char path[kPathBytes];
  p = file_path(r, kVTable, path, sizeof path);
  if (p != 0) return p;
  r->backup = 1;
  uint32_t n = 0;
  const TEE_Result w = io_write(r, path, f, kVFileBytes, 0, &n);
  r->backup = 0;
  /* Left in place: a short table is torn and gives way to its backup; a
   * removed one would make the TA's index corrupt for good. */
  if (w != 0 || n != kVFileBytes) FAIL(w != 0 ? w : TEE_ERROR_GENERIC);
  return TEE_SUCCESS;
}

/* "vTable" is taken only whole and authentic. A table torn by a cut in its
 * own write (any other short length) gives way to its backup. */
TEE_Result vtable_read(Rec *r, const char *suffix, bool *torn) {
  GPStorageContext *c = sctx();
  char path[kPathBytes];
  TEE_Result p = file_path(r, kVTable, path, sizeof path, suffix);
  if (p != 0) return p;
  uint32_t n = 0;
  const TEE_Result rd = io_read(r, path, c->vfile, kVFileBytes, 0, &n);
  if (rd != 0) return rd;
  *torn = n != kVFileBytes && n != kVFileBytes - 1;
  if (n != kVFileBytes) FAIL(TEE_ERROR_CORRUPT_OBJECT);
  p = verify(r, c->vfile + 32, kVFileBytes - 32, nullptr, c->vfile);
  if (p == TEE_ERROR_MAC_INVALID) FAIL(TEE_ERROR_CORRUPT_OBJECT);
  if (p != 0) return p;
  if (strncmp(reinterpret_cast<const char *>(c->vfile + 32), r->dir, kDirBytes) != 0 || c->vfile[592] != 1)
    FAIL(TEE_ERROR_CORRUPT_OBJECT);
  memcpy(c->table, c->vfile + 80, kTableBytes);
  return TEE_SUCCESS;
}

/* Whether the version table lives in replay-protected memory: only when the
 * TA's property asks for it and device 3 answers, which the stub never
 * does; the stand-in's secure-state bit 5 then sends it to "vTable". */
TEE_Result decide_rpmb() {
  GPStorageContext *c = sctx();
  if (c->rpmb_decided) return TEE_SUCCESS;
  uint8_t value[12];
  memset(value, 0, sizeof value);
  uint32_t detail = 0;
  bool wanted = vesk_cfg_getpropval("Farrow_gppo_rpmb_enablement", 28, 0, value, sizeof value, &detail) != 0 ||
                      farrow_rd32(value + 8) != 0;
  if (wanted) {
    vesk_stor_handle device{};
    static const uint8_t kNoGuid[16] = {};
    if (vesk_stor_device_init(3, kNoGuid, &device) != 0) {
      uint32_t state[2] = {0, 0};
      if (vesk_get_secure_state(state) != 0 || !(state[0] & 0x20)) FAIL(TEE_ERROR_GENERIC);
      wanted = false;
    }
  }
  c->rpmb_in_use = wanted ? 1 : 0;
  c->rpmb_decided = 1;
  /* No replay-protected device serves this library: a table there is refused. */
  if (c->rpmb_in_use) FAIL(TEE_ERROR_GENERIC);
  return TEE_SUCCESS;
}

TEE_Result table_load(Rec *r) {
  GPStorageContext *c = sctx();
  if (c->table_loaded) return TEE_SUCCESS;
  const TEE_Result d = decide_rpmb();
  if (d != 0) return d;
  empty_table();
  bool torn = false;
  TEE_Result rd = vtable_read(r, "", &torn);
  if (rd == TEE_ERROR_CORRUPT_OBJECT && torn) {
    bool torn_bak = false;
    const TEE_Result b = vtable_read(r, ".bak", &torn_bak);
    if (b == TEE_SUCCESS) {
      char from[kPathBytes], to[kPathBytes];
      if (file_path(r, kVTable, from, sizeof from, ".bak") == 0 && file_path(r, kVTable, to, sizeof to) == 0)
        rd = io_rename(r, from, to);
    }
  } else if (rd == TEE_ERROR_ITEM_NOT_FOUND) {
    /* Only a TA without an index starts with an empty table. */
    bool present = false;
    const TEE_Result ip = index_present(r, &present);
    if (ip != 0) return ip;
    if (present) FAIL(TEE_ERROR_CORRUPT_OBJECT);
    empty_table();
    rd = vtable_write(r);
  }
  if (rd != 0) {
    empty_table();
    return rd;
  }
  c->table_loaded = 1;
  return TEE_SUCCESS;
}

int find_slot(const char *name) {
  for (uint32_t i = 0; i < kVersionSlots; i++)
    if (slot(i)[0] == 1 && strncmp(reinterpret_cast<const char *>(slot(i) + 1), name, kDirBytes) == 0) return (int)i;
  return -1;
}

TEE_Result version_get(Rec *r, const char *name, uint32_t *v) {
  const TEE_Result l = table_load(r);
  if (l != 0) return l;
  if (!name) {
    *v = farrow_rd32(sctx()->table + 2);
    return TEE_SUCCESS;
  }
  const int i = find_slot(name);
  if (i < 0) return TEE_ERROR_ITEM_NOT_FOUND;
  *v = farrow_rd32(slot((uint32_t)i) + 49);
  return TEE_SUCCESS;
}

TEE_Result version_set(Rec *r, const char *name, uint32_t v) {
  const TEE_Result l = table_load(r);
  if (l != 0) return l;
  uint8_t *t = sctx()->table;
  int i = find_slot(name);
  if (i < 0) {
    if (t[0] >= kVersionSlots) FAIL(TEE_ERROR_OUT_OF_MEMORY);
    for (uint32_t k = 0; k < kVersionSlots && i < 0; k++)
      if (slot(k)[0] == 0) i = (int)k;
    if (i < 0) FAIL(TEE_ERROR_OUT_OF_MEMORY);
    memset(slot((uint32_t)i), 0, kVersionEntryBytes);
    slot((uint32_t)i)[0] = 1;
    strncpy(reinterpret_cast<char *>(slot((uint32_t)i) + 1), name, kDirBytes - 1);
    t[0]++;
  }
  farrow_wr32(slot((uint32_t)i) + 49, v);
  if (v > farrow_rd32(t + 2)) farrow_wr32(t + 2, v);
  if (vtable_write(r) != 0) {
    sctx()->table_loaded = 0; /* read again next time */
    FAIL(TEE_ERROR_GENERIC);
  }
  return TEE_SUCCESS;
}

/* ---- index --------------------------------------------------------------------------------- */

uint8_t *entry(uint32_t i) { return sctx()->index + kIndexHead + i * kIndexEntryBytes; }
uint32_t index_count() { return farrow_rd32(sctx()->index + 84); }

int compare_entries(const void *a, const void *b) {
  return memcmp(static_cast<const uint8_t *>(b), static_cast<const uint8_t *>(a), 20);
}
void sort_index() { qsort(sctx()->index + kIndexHead, max_files(), kIndexEntryBytes, compare_entries); }

/* One variant of the index into the cache. A file that fails its checks is
 * left where it is: the index names the TA's objects, and only the TA can
 * decide to give them up (a create with TEE_DATA_FLAG_OVERWRITE). Without a
 * version entry the index was never acknowledged (a cut in the first
 * create, before "vTable" named it): it counts as absent. */
TEE_Result index_read_file(Rec *r, const char *suffix) {
  GPStorageContext *c = sctx();
  char path[kPathBytes];
  TEE_Result p = file_path(r, r->index_name, path, sizeof path, suffix);
  if (p != 0) return p;
  uint32_t expected = 0;
  p = version_get(r, r->index_name, &expected);
  if (p != 0) return p;
  c->index_name[0] = 0;
  uint32_t n = 0;
  const uint32_t size = index_size();
  p = io_read(r, path, c->index, size, 0, &n);
  if (p != 0) return p;
  if (n < size) FAIL(TEE_ERROR_CORRUPT_OBJECT);
  p = verify(r, c->index + 32, size - 32, nullptr, c->index);
  if (p == TEE_ERROR_MAC_INVALID || (p == 0 && (strncmp(reinterpret_cast<char *>(c->index + 32), r->index_name,
                                                        kDirBytes) != 0 ||
                                                farrow_rd32(c->index + 80) != expected ||
                                                index_count() > max_files())))
    FAIL(TEE_ERROR_CORRUPT_OBJECT);
  if (p != 0) return p;
  memcpy(c->index_name, r->index_name, kDirBytes);
  return TEE_SUCCESS;
}

/* The index, from its file or from a backup that carries the version
 * "vTable" names (left by a cut between the index's write and the table's):
 * that backup takes the file's place. A corrupt index without one stays
 * TEE_ERROR_CORRUPT_OBJECT on every load, and its version entry stays, so a
 * restart never turns it into an empty index. */
TEE_Result index_load(Rec *r) {
  GPStorageContext *c = sctx();
  if (c->index_name[0] && strncmp(c->index_name, r->index_name, kDirBytes) == 0) return TEE_SUCCESS;
  const TEE_Result m = index_read_file(r, "");
  if (m != TEE_ERROR_CORRUPT_OBJECT && m != TEE_ERROR_ITEM_NOT_FOUND) return m;
  const TEE_Result b = index_read_file(r, ".bak");
  if (b == TEE_SUCCESS) {
    char from[kPathBytes], to[kPathBytes];
    TEE_Result rn = file_path(r, r->index_name, from, sizeof from, ".bak");
    if (rn == 0) rn = file_path(r, r->index_name, to, sizeof to);
    if (rn == 0) rn = io_rename(r, from, to);
    if (rn == 0) return TEE_SUCCESS;
  }
  c->index_name[0] = 0;
  return m;
}

TEE_Result index_write(Rec *r) {
  GPStorageContext *c = sctx();
  uint32_t v = 0;
  TEE_Result p = version_get(r, r->index_name, &v);
  if (p == TEE_ERROR_ITEM_NOT_FOUND) p = version_get(r, nullptr, &v);
  if (p != 0) return p;
  const uint32_t size = index_size();
  memset(c->index + 32, 0, kDirBytes);
  strncpy(reinterpret_cast<char *>(c->index + 32), r->index_name, kDirBytes - 1);
  farrow_wr32(c->index + 80, v + 1);
  p = protect(r, c->index + 32, size - 32, nullptr, c->index);
  if (p != 0) return p;
  char path[kPathBytes];
  p = file_path(r, r->index_name, path, sizeof path);
  if (p != 0) return p;
  r->backup = 1;
  uint32_t n = 0;
  p = io_write(r, path, c->index, size, 0, &n);
  r->backup = 0;
  c->index_name[0] = 0;
  /* A failed write is left in place: the next load finds it torn or one
   * version ahead of "vTable" and takes the backup, the index before. */
  if (p != 0 || n != size) FAIL(p != 0 ? p : TEE_ERROR_GENERIC);
  p = version_set(r, r->index_name, v + 1);
  if (p != 0) return p;
  memcpy(c->index_name, r->index_name, kDirBytes);
  return TEE_SUCCESS;
}

int index_search(const uint8_t *id, uint32_t len, char name[kNameBytes]) {
  if (file_name_of(id, len, name) != 0) return -2;
  int lo = 0, hi = (int)index_count() - 1;
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    const int cmp = memcmp(name, entry((uint32_t)mid), kNameBytes);
    if (cmp == 0) return mid;
    if (cmp > 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return -1;
}

void set_entry(uint8_t *e, const Rec *r) {
  memset(e, 0, kIndexEntryBytes);
  memcpy(e, r->file, 20);
  farrow_wr32(e + 21, r->version);
}

TEE_Result index_create_entry(Rec *r) {
  GPStorageContext *c = sctx();
  const TEE_Result l = index_load(r);
  if (l == TEE_ERROR_ITEM_NOT_FOUND || l == TEE_ERROR_CORRUPT_OBJECT) {
    memset(c->index, 0, index_size());
    farrow_wr32(c->index + 84, 1);
    set_entry(entry(0), r);
    return index_write(r);
  }
  if (l != 0) return l;
  const uint32_t n = index_count();
  if (n >= max_files()) FAIL(TEE_ERROR_OUT_OF_MEMORY);
  set_entry(entry(n), r);
  farrow_wr32(c->index + 84, n + 1);
  sort_index();
  return index_write(r);
}

TEE_Result index_get_entry(Rec *r, Obj *o) {
  const TEE_Result l = index_load(r);
  if (l != 0) return l;
  char name[kNameBytes];
  const int i = index_search(r->id, r->id_len, name);
  if (i == -2) FAIL(TEE_ERROR_GENERIC);
  if (i < 0) return TEE_ERROR_ITEM_NOT_FOUND;
  o->data_pos = 0;
  memset(r->file, 0, kNameBytes);
  memcpy(r->file, entry((uint32_t)i), 20);
  r->version = farrow_rd32(entry((uint32_t)i) + 21);
  return TEE_SUCCESS;
}

TEE_Result index_set_entry(Rec *r) {
  const TEE_Result l = index_load(r);
  if (l != 0) return l;
  char name[kNameBytes];
  const int i = index_search(r->id, r->id_len, name);
  if (i < 0) return i == -2 ? TEE_ERROR_GENERIC : TEE_ERROR_ITEM_NOT_FOUND;
  set_entry(entry((uint32_t)i), r);
  sort_index();
  return index_write(r);
}

TEE_Result index_delete_entry(Rec *r) {
  const TEE_Result l = index_load(r);
  if (l == TEE_ERROR_ITEM_NOT_FOUND) return TEE_SUCCESS;
  if (l != 0) return l;
  char name[kNameBytes];
  const int i = index_search(r->id, r->id_len, name);
  if (i < 0) return i == -2 ? TEE_ERROR_GENERIC : TEE_ERROR_ITEM_NOT_FOUND;
  memset(entry((uint32_t)i), 0, kIndexEntryBytes);
  const uint32_t n = index_count() - 1;
  farrow_wr32(sctx()->index + 84, n);
  if (n) sort_index();
  return index_write(r);
}

/* TEE_ERROR_ACCESS_CONFLICT when the id is in the index. A corrupt index
 * cannot say: it answers TEE_ERROR_CORRUPT_OBJECT unless the TA creates
 * with TEE_DATA_FLAG_OVERWRITE, which gives up the index's old entries
 * (the create starts a new index over it). */
TEE_Result index_exists(Rec *r, uint32_t flags) {
  const TEE_Result l = index_load(r);
  if (l == TEE_ERROR_ITEM_NOT_FOUND) return TEE_SUCCESS;
  if (l == TEE_ERROR_CORRUPT_OBJECT && (flags & TEE_DATA_FLAG_OVERWRITE)) return TEE_SUCCESS;
  if (l != 0) return l;
  char name[kNameBytes];
  const int i = index_search(r->id, r->id_len, name);
  if (i == -2) FAIL(TEE_ERROR_GENERIC);
  return i >= 0 ? TEE_ERROR_ACCESS_CONFLICT : TEE_SUCCESS;
}

/* ---- object files ---------------------------------------------------------------------------- */

uint8_t *desc(uint32_t k) { return sctx()->meta + kDescAt + k * kDescBytes; }
uint32_t first_data(const uint8_t *m) { return farrow_rd32(m + kMAttrCount) ? 1 : 0; }

/* Reads and verifies one variant of an object file's meta-data into the cache. */
TEE_Result meta_read_file(Rec *r, const char *suffix) {
  GPStorageContext *c = sctx();
  if (!suffix[0] && c->meta_name[0] && memcmp(c->meta_name, r->file, kNameBytes) == 0) return TEE_SUCCESS;
  memset(c->meta, 0, 4);
  c->meta_name[0] = 0;
  char path[kPathBytes];
  TEE_Result p = file_path(r, r->file, path, sizeof path, suffix);
  if (p != 0) return p;
  uint32_t n = 0;
  p = io_read(r, path, c->meta, kMetaBytes, 0, &n);
  if (p != 0) return p;
  if (n < kMetaBytes) {
    io_remove(r, path);
    FAIL(TEE_ERROR_CORRUPT_OBJECT);
  }
  p = verify(r, c->meta + 32, kMetaBytes - 32, nullptr, c->meta);
  if (p == TEE_ERROR_MAC_INVALID ||
      (p == 0 && (memcmp(c->meta + kMName, r->file, kNameBytes) != 0 || farrow_rd32(c->meta + kMVersion) != r->version ||
                  farrow_rd32(c->meta + kMIdLen) > kIdMax || farrow_rd32(c->meta + kMSegs) > kDescriptors))) {
    io_remove(r, path);
    FAIL(TEE_ERROR_CORRUPT_OBJECT);
  }
  if (p != 0) return p;
  memcpy(c->meta_name, r->file, kNameBytes);
  return TEE_SUCCESS;
}

TEE_Result meta_read(Rec *r, Obj *o) {
  TEE_Result m = meta_read_file(r, "");
  if (m == TEE_ERROR_CORRUPT_OBJECT || m == TEE_ERROR_ITEM_NOT_FOUND) {
    const TEE_Result b = meta_read_file(r, ".bak");
    if (b != TEE_SUCCESS) {
      sctx()->meta_name[0] = 0;
      return m;
    }
    char from[kPathBytes], to[kPathBytes];
    TEE_Result rn = file_path(r, r->file, from, sizeof from, ".bak");
    if (rn == 0) rn = file_path(r, r->file, to, sizeof to);
    if (rn == 0) rn = io_rename(r, from, to);
    if (rn != 0) {
      sctx()->meta_name[0] = 0;
      return m;
    }
    m = TEE_SUCCESS;
  }
  if (m != 0) return m;
  const uint8_t *meta = sctx()->meta;
  if (o) {
    o->data_size = farrow_rd32(meta + kMDataSize);
    o->object_size = farrow_rd32(meta + kMObjSize);
    o->type = farrow_rd32(meta + kMType);
    o->usage = farrow_rd32(meta + kMUsage);
    o->reserved = farrow_rd32(meta + kMReserved);
  }
  return TEE_SUCCESS;
}

TEE_Result meta_write(Rec *r) {
  GPStorageContext *c = sctx();
  TEE_Result p = protect(r, c->meta + 32, kMetaBytes - 32, nullptr, c->meta);
  if (p != 0) return p;
  char path[kPathBytes];
  p = file_path(r, r->file, path, sizeof path);
  if (p != 0) return p;
  uint32_t n = 0;
  p = io_write(r, path, c->meta, kMetaBytes, 0, &n);
  if (p != 0 || n != kMetaBytes) {
    c->meta_name[0] = 0;
    io_remove(r, path);
    FAIL(p != 0 ? p : TEE_ERROR_GENERIC);
  }
  memcpy(c->meta_name, r->file, kNameBytes);
  return TEE_SUCCESS;
}

/* Segment k into buf (S bytes): untouched when never written. */
TEE_Result segment_read(Rec *r, uint32_t k, uint8_t *buf, uint32_t s) {
  GPStorageContext *c = sctx();
  if (farrow_rd32(c->meta + kMSegs) <= k) return TEE_SUCCESS;
  char path[kPathBytes];
  TEE_Result p = file_path(r, r->file, path, sizeof path);
  if (p != 0) return p;
  uint32_t n = 0;
  p = io_read(r, path, buf, s, farrow_rd32(desc(k)), &n);
  if (p != 0) return p;
  if (n < s) {
    c->meta_name[0] = 0;
    io_remove(r, path);
    FAIL(TEE_ERROR_CORRUPT_OBJECT);
  }
  p = verify(r, buf, s, desc(k) + 24, nullptr);
  if (p == TEE_ERROR_MAC_INVALID) {
    c->meta_name[0] = 0;
    io_remove(r, path);
    FAIL(TEE_ERROR_CORRUPT_OBJECT);
  }
  if (p != 0) return p;
  return decrypt(r, buf, s, desc(k) + 8);
}

TEE_Result segment_write(Rec *r, uint32_t k, uint8_t *buf, uint32_t s) {
  GPStorageContext *c = sctx();
  TEE_Result p = encrypt(r, buf, s, desc(k) + 8);
  if (p == 0) p = protect(r, buf, s, desc(k) + 24, nullptr);
  if (p != 0) return p;
  char path[kPathBytes];
  p = file_path(r, r->file, path, sizeof path);
  if (p != 0) return p;
  uint32_t n = 0;
  p = io_write(r, path, buf, s, farrow_rd32(desc(k)), &n);
  if (p != 0 || n != s) {
    c->meta_name[0] = 0;
    io_remove(r, path);
    FAIL(p != 0 ? p : TEE_ERROR_GENERIC);
  }
  return TEE_SUCCESS;
}

void new_descriptor(uint32_t k, uint32_t f) {
  if (k <= f || farrow_rd32(desc(k) + 4) != 0) return;
  farrow_wr32(desc(k) + 4, farrow_rd32(desc(k - 1) + 4));
  farrow_wr32(desc(k), farrow_rd32(desc(k - 1)) + farrow_rd32(desc(k - 1) + 4));
}

void fix_segment_size(uint32_t s) {
  const uint8_t *m = sctx()->meta;
  const uint32_t f = first_data(m);
  farrow_wr32(desc(f) + 4, s);
  farrow_wr32(desc(f), kMetaBytes + (f ? farrow_rd32(m + kMAttrLen) : 0));
}

void bump_segments(uint32_t k) {
  uint8_t *m = sctx()->meta;
  if (farrow_rd32(m + kMSegs) < k + 1) farrow_wr32(m + kMSegs, k + 1);
}

/* Zeros from the data size up to target. */
TEE_Result extend_zeroes(Rec *r, uint8_t *buf, uint32_t s, uint32_t f, uint32_t target, Obj *o) {
  if (f + target / s >= kDescriptors) FAIL(TEE_ERROR_OUT_OF_MEMORY);
  uint32_t k = f + o->data_size / s;
  while (o->data_size < target) {
    new_descriptor(k, f);
    memset(buf, 0, s);
    TEE_Result p = segment_read(r, k, buf, s);
    if (p != 0) return p;
    const uint32_t off = o->data_size % s;
    const uint32_t n = s - off < target - o->data_size ? s - off : target - o->data_size;
    memset(buf + off, 0, n);
    p = segment_write(r, k, buf, s);
    if (p != 0) return p;
    bump_segments(k);
    o->data_size += n;
    k++;
  }
  return TEE_SUCCESS;
}

void finish_meta(Rec *r, Obj *o) {
  uint8_t *m = sctx()->meta;
  r->version++;
  farrow_wr32(m + kMVersion, r->version);
  farrow_wr32(m + kMDataSize, o->data_size);
}

uint32_t attr_bytes(const Obj *o) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < o->attr_count; i++)
    n += (o->attrs[i].attributeID & 0x20000000u) ? 12 : 8 + o->attrs[i].content.ref.length;
  return n;
}

TEE_Result data_create(Rec *r, Obj *o) {
  GPStorageContext *c = sctx();
  memset(c->meta, 0, kMetaBytes);
  c->meta_name[0] = 0;
  const uint32_t need = attr_bytes(o);
  const uint32_t alen = o->attr_count ? (need > kMetaBytes ? need : kMetaBytes) : 0;
  uint8_t *m = c->meta;
  farrow_wr32(m + kMVersion, r->version);
  memcpy(m + kMName, r->file, kNameBytes);
  memcpy(m + kMId, r->id, r->id_len);
  farrow_wr32(m + kMIdLen, r->id_len);
  farrow_wr32(m + kMObjSize, o->object_size);
  farrow_wr32(m + kMMaxSize, 0x7FFFFFFF);
  farrow_wr32(m + kMType, o->type);
  farrow_wr32(m + kMUsage, o->usage);
  farrow_wr32(m + kMReserved, o->reserved);
  farrow_wr32(m + kMAttrCount, o->attr_count);
  farrow_wr32(m + kMAttrLen, alen ? alen : kMetaBytes);
  farrow_wr32(m + kMAttrCap, o->attr_capacity);
  if (o->attr_count) {
    uint8_t *seg = static_cast<uint8_t *>(vesk_malloc(alen));
    if (!seg) FAIL(TEE_ERROR_OUT_OF_MEMORY);
    uint8_t *p = seg;
    for (uint32_t i = 0; i < o->attr_count; i++) {
      const TEE_Attribute &a = o->attrs[i];
      farrow_wr32(p, a.attributeID);
      if (a.attributeID & 0x20000000u) {
        farrow_wr32(p + 4, a.content.value.a);
        farrow_wr32(p + 8, a.content.value.b);
        p += 12;
      } else {
        farrow_wr32(p + 4, a.content.ref.length);
        memcpy(p + 8, a.content.ref.buffer, a.content.ref.length);
        p += 8 + a.content.ref.length;
      }
    }
    farrow_wr32(desc(0), kMetaBytes);
    farrow_wr32(desc(0) + 4, alen);
    farrow_wr32(m + kMSegs, 1);
    const TEE_Result w = segment_write(r, 0, seg, alen);
    wipe(seg, alen);
    vesk_free(seg);
    if (w != 0) return w;
  }
  return meta_write(r);
}

void free_attrs(Obj *o) {
  if (!o->attrs) return;
  for (uint32_t i = 0; i < o->attr_count; i++)
    if (!(o->attrs[i].attributeID & 0x20000000u) && o->attrs[i].content.ref.buffer) {
      wipe(o->attrs[i].content.ref.buffer, o->attrs[i].content.ref.length);
      vesk_free(o->attrs[i].content.ref.buffer);
    }
  vesk_free(o->attrs);
  o->attrs = nullptr;
  o->attr_count = 0;
}

TEE_Result data_open(Rec *r, Obj *o) {
  TEE_Result p = meta_read(r, o);
  if (p != 0) return p;
  const uint8_t *m = sctx()->meta;
  const uint32_t count = farrow_rd32(m + kMAttrCount);
  o->attr_capacity = farrow_rd32(m + kMAttrCap);
  if (!count) return TEE_SUCCESS;
  const uint32_t alen = farrow_rd32(m + kMAttrLen);
  if (alen < kMetaBytes || alen > 0x100000 || count > alen / 8) FAIL(TEE_ERROR_CORRUPT_OBJECT);
  uint8_t *seg = static_cast<uint8_t *>(vesk_malloc(alen));
  o->attrs = static_cast<TEE_Attribute *>(vesk_malloc(count * sizeof(TEE_Attribute)));
  if (!seg || !o->attrs) {
    vesk_free(seg);
    vesk_free(o->attrs);
    o->attrs = nullptr;
    FAIL(TEE_ERROR_OUT_OF_MEMORY);
  }
  p = segment_read(r, 0, seg, alen);
  uint32_t at = 0;
  for (uint32_t i = 0; p == 0 && i < count; i++) {
    if (at + 8 > alen) {
      p = TEE_ERROR_CORRUPT_OBJECT;
      break;
    }
    TEE_Attribute &a = o->attrs[i];
    a.attributeID = farrow_rd32(seg + at);
    o->attr_count = i + 1;
    if (a.attributeID & 0x20000000u) {
      if (at + 12 > alen) {
        p = TEE_ERROR_CORRUPT_OBJECT;
        break;
      }
      a.content.value.a = farrow_rd32(seg + at + 4);
      a.content.value.b = farrow_rd32(seg + at + 8);
      at += 12;
    } else {
      const uint32_t len = farrow_rd32(seg + at + 4);
      if (len > alen - at - 8) {
        a.content.ref.length = 0;
        p = TEE_ERROR_CORRUPT_OBJECT;
        break;
      }
      a.content.ref.buffer = vesk_malloc(len ? len : 1);
      a.content.ref.length = len;
      if (!a.content.ref.buffer) {
        a.content.ref.length = 0;
        p = TEE_ERROR_OUT_OF_MEMORY;
        break;
      }
      memcpy(a.content.ref.buffer, seg + at + 8, len);
      at += 8 + len;
    }
  }
  wipe(seg, alen);
  vesk_free(seg);
  if (p != 0) free_attrs(o);
  return p;
}

TEE_Result data_read(Rec *r, uint8_t *buf, uint32_t size, uint32_t *count, Obj *o) {
  *count = 0;
  if (o->data_size == 0 || !buf || size == 0 || o->data_pos >= o->data_size) return TEE_SUCCESS;
  TEE_Result p = meta_read(r, o);
  if (p != 0) return p;
  const uint8_t *m = sctx()->meta;
  const uint32_t f = first_data(m), s = farrow_rd32(desc(f) + 4);
  if (s == 0) FAIL(TEE_ERROR_CORRUPT_OBJECT);
  uint8_t *seg = static_cast<uint8_t *>(vesk_malloc(s));
  if (!seg) FAIL(TEE_ERROR_OUT_OF_MEMORY);
  for (uint32_t k = f + o->data_pos / s;; k++) {
    if (k >= kDescriptors) {
      p = TEE_ERROR_CORRUPT_OBJECT;
      break;
    }
    memset(seg, 0, s);
    p = segment_read(r, k, seg, s);
    if (p != 0) break;
    const uint32_t off = o->data_pos % s;
    uint32_t n = s - off;
    if (n > size - *count) n = size - *count;
    if (n > o->data_size - o->data_pos) n = o->data_size - o->data_pos;
    memcpy(buf + *count, seg + off, n);
    o->data_pos += n;
    *count += n;
    if (*count == size || o->data_pos >= o->data_size) break;
  }
  wipe(seg, s);
  vesk_free(seg);
  return p;
}

TEE_Result data_write(Rec *r, const uint8_t *buf, uint32_t size, Obj *o) {
  TEE_Result p = meta_read(r, o);
  if (p != 0) return p;
  r->backup = 1;
  const uint8_t *m = sctx()->meta;
  const uint32_t f = first_data(m);
  if (farrow_rd32(desc(f) + 4) == 0) fix_segment_size(size > 4096 ? size : 4096);
  const uint32_t s = farrow_rd32(desc(f) + 4);
  if (f + ((uint64_t)o->data_pos + size) / s >= kDescriptors) {
    r->backup = 0;
    FAIL(TEE_ERROR_OUT_OF_MEMORY);
  }
  uint8_t *seg = static_cast<uint8_t *>(vesk_malloc(s));
  if (!seg) {
    r->backup = 0;
    FAIL(TEE_ERROR_OUT_OF_MEMORY);
  }
  if (o->data_pos > o->data_size) {
    p = extend_zeroes(r, seg, s, f, o->data_pos, o);
    r->backup = 0;
  }
  uint32_t left = size;
  for (uint32_t k = f + o->data_pos / s; p == 0 && left; k++) {
    new_descriptor(k, f);
    memset(seg, 0, s);
    const uint32_t off = o->data_pos % s;
    const uint32_t n = s - off < left ? s - off : left;
    /* A segment written whole needs none of its old bytes. */
    if (n < s) p = segment_read(r, k, seg, s);
    if (p != 0) break;
    memcpy(seg + off, buf, n);
    p = segment_write(r, k, seg, s);
    if (p != 0) break;
    bump_segments(k);
    o->data_pos += n;
    buf += n;
    left -= n;
    r->backup = 0;
  }
  r->backup = 0;
  if (p == 0) {
    if (o->data_pos > o->data_size) o->data_size = o->data_pos;
    finish_meta(r, o);
    p = meta_write(r);
  }
  wipe(seg, s);
  vesk_free(seg);
  return p;
}

TEE_Result data_trunc(Rec *r, uint32_t size, Obj *o) {
  if (size == o->data_size) return TEE_SUCCESS;
  TEE_Result p = meta_read(r, o);
  if (p != 0) return p;
  r->backup = 1;
  const uint32_t f = first_data(sctx()->meta);
  if (farrow_rd32(desc(f) + 4) == 0) fix_segment_size(4096);
  const uint32_t s = farrow_rd32(desc(f) + 4);
  uint8_t *seg = static_cast<uint8_t *>(vesk_malloc(s));
  if (!seg) {
    r->backup = 0;
    FAIL(TEE_ERROR_OUT_OF_MEMORY);
  }
  if (size > o->data_size) {
    p = extend_zeroes(r, seg, s, f, size, o);
    r->backup = 0;
  } else {
    farrow_wr32(sctx()->meta + kMSegs, size / s + 1 + f);
    o->data_size = size;
  }
  if (p == 0) {
    finish_meta(r, o);
    p = meta_write(r);
  }
  r->backup = 0;
  vesk_free(seg);
  return p;
}

TEE_Result data_delete(Rec *r) {
  char path[kPathBytes], bak[kPathBytes];
  TEE_Result p = file_path(r, r->file, path, sizeof path);
  if (p == 0) p = file_path(r, r->file, bak, sizeof bak, ".bak");
  if (p != 0) return p;
  if (sctx()->meta_name[0] && memcmp(sctx()->meta_name, r->file, kNameBytes) == 0) sctx()->meta_name[0] = 0;
  p = io_remove(r, path);
  if (p == 0) {
    p = io_remove(r, bak);
    if (p == TEE_ERROR_ITEM_NOT_FOUND) p = TEE_SUCCESS;
  }
  if (p != 0) vesk_log(VESK_LOG_FATAL, "[%s] [%s] Failed to remove %s", __func__, __func__, path);
  return p;
}

/* The rename's first step: the old file's meta-data takes the new name,
 * id and a raised version. */
TEE_Result data_rename_meta(Rec *r, const char *old_file, const uint8_t *id, uint32_t len) {
  GPStorageContext *c = sctx();
  char new_file[kNameBytes];
  memcpy(new_file, r->file, kNameBytes);
  memcpy(r->file, old_file, kNameBytes);
  TEE_Result p = meta_read_file(r, "");
  memcpy(r->file, new_file, kNameBytes);
  if (p == TEE_ERROR_ITEM_NOT_FOUND) p = TEE_ERROR_CORRUPT_OBJECT;
  if (p != 0) return p;
  uint8_t *m = c->meta;
  memcpy(m + kMName, new_file, kNameBytes);
  memset(m + kMId, 0, kIdMax);
  memcpy(m + kMId, id, len);
  farrow_wr32(m + kMIdLen, len);
  r->version++;
  farrow_wr32(m + kMVersion, r->version);
  p = protect(r, m + 32, kMetaBytes - 32, nullptr, m);
  if (p != 0) return p;
  memcpy(r->file, old_file, kNameBytes);
  char path[kPathBytes];
  p = file_path(r, r->file, path, sizeof path);
  memcpy(r->file, new_file, kNameBytes);
  if (p != 0) return p;
  uint32_t n = 0;
  p = io_write(r, path, m, kMetaBytes, 0, &n);
  c->meta_name[0] = 0;
  if (p != 0 || n != kMetaBytes) {
    io_remove(r, path);
    FAIL(p != 0 ? p : TEE_ERROR_GENERIC);
  }
  return TEE_SUCCESS;
}

TEE_Result index_rename_entry(Rec *r, const uint8_t *id, uint32_t len) {
  TEE_Result p = index_load(r);
  if (p != 0) return p;
  char name[kNameBytes], old_file[kNameBytes];
  if (index_search(id, len, name) >= 0) return TEE_ERROR_ACCESS_CONFLICT;
  const int i = index_search(r->id, r->id_len, old_file);
  if (i < 0) return i == -2 ? TEE_ERROR_GENERIC : TEE_ERROR_ITEM_NOT_FOUND;
  r->version = farrow_rd32(entry((uint32_t)i) + 21);
  memcpy(r->file, name, kNameBytes);
  char from[kPathBytes], to[kPathBytes], from_bak[kPathBytes], to_bak[kPathBytes];
  p = file_path(r, old_file, from, sizeof from);
  if (p == 0) p = file_path(r, name, to, sizeof to);
  if (p == 0) p = file_path(r, old_file, from_bak, sizeof from_bak, ".bak");
  if (p == 0) p = file_path(r, name, to_bak, sizeof to_bak, ".bak");
  if (p == 0) p = data_rename_meta(r, old_file, id, len);
  if (p == 0) p = io_rename(r, from, to);
  if (p == 0) {
    p = io_rename(r, from_bak, to_bak);
    if (p == TEE_ERROR_ITEM_NOT_FOUND) p = TEE_SUCCESS;
  }
  if (p != 0) return p;
  p = index_load(r);
  if (p != 0) return p;
  set_entry(entry((uint32_t)i), r);
  sort_index();
  return index_write(r);
}

/* ---- open-object table and handles ------------------------------------------------------------- */

OpenEntry *find_open(const Rec *r) {
  GPStorageContext *c = sctx();
  for (OpenEntry &e : c->open)
    if (e.used && e.id_len == r->id_len && memcmp(e.id, r->id, r->id_len) == 0) return &e;
  return nullptr;
}

TEE_Result table_open(const Rec *r, uint32_t f) {
  GPStorageContext *c = sctx();
  if (c->open_used >= kOpenSlots) FAIL(TEE_ERROR_OUT_OF_MEMORY);
  OpenEntry *e = find_open(r);
  const uint8_t wm = (f & TEE_DATA_FLAG_ACCESS_WRITE_META) != 0, rd = (f & TEE_DATA_FLAG_ACCESS_READ) != 0,
                wr = (f & TEE_DATA_FLAG_ACCESS_WRITE) != 0, sr = (f & TEE_DATA_FLAG_SHARE_READ) != 0,
                sw = (f & TEE_DATA_FLAG_SHARE_WRITE) != 0;
  if (e) {
    if (wm || e->write_meta || (rd && e->share_read != e->count) || (wr && e->share_write != e->count) ||
        (e->read && !sr) || (e->write && !sw))
      return TEE_ERROR_ACCESS_CONFLICT;
  } else {
    for (OpenEntry &x : c->open)
      if (!x.used) {
        e = &x;
        break;
      }
    if (!e) FAIL(TEE_ERROR_BAD_STATE);
    memset(e, 0, sizeof *e);
    e->used = 1;
    memcpy(e->id, r->id, r->id_len);
    e->id_len = r->id_len;
    c->open_used++;
  }
  e->count++;
  e->write_meta += wm;
  e->read += rd;
  e->write += wr;
  e->share_read += sr;
  e->share_write += sw;
  return TEE_SUCCESS;
}

TEE_Result table_close(const Rec *r) {
  OpenEntry *e = find_open(r);
  if (!e) return TEE_ERROR_ITEM_NOT_FOUND;
  const uint32_t f = r->access;
  e->write_meta -= (f & TEE_DATA_FLAG_ACCESS_WRITE_META) != 0;
  e->read -= (f & TEE_DATA_FLAG_ACCESS_READ) != 0;
  e->write -= (f & TEE_DATA_FLAG_ACCESS_WRITE) != 0;
  e->share_read -= (f & TEE_DATA_FLAG_SHARE_READ) != 0;
  e->share_write -= (f & TEE_DATA_FLAG_SHARE_WRITE) != 0;
  if (--e->count == 0) {
    memset(e, 0, sizeof *e);
    sctx()->open_used--;
  }
  return TEE_SUCCESS;
}

TEE_Result handler_delete(Rec *r) {
  const TEE_Result d = index_delete_entry(r);
  if (d != 0) FARROW_LOG_RET(VESK_LOG_ERROR, d);
  const TEE_Result t = table_close(r);
  if (t != 0) FARROW_LOG_RET(VESK_LOG_ERROR, t);
  return d;
}

TEE_Result handler_update(Rec *r) { return index_set_entry(r); }

void free_object(Obj *o) {
  if (!o) return;
  if (o->link) {
    wipe(o->link->cipher_key, 32);
    wipe(o->link->hmac_key, 32);
    vesk_free(o->link);
  }
  free_attrs(o);
  wipe(o, sizeof *o);
  vesk_free(o);
}

Obj *new_object(uint32_t id_len, const void *id, uint32_t flags) {
  Obj *o = static_cast<Obj *>(vesk_malloc(sizeof(Obj)));
  Rec *r = static_cast<Rec *>(vesk_malloc(sizeof(Rec)));
  if (!o || !r) {
    vesk_free(o);
    vesk_free(r);
    return nullptr;
  }
  o->magic = GP_MAGIC_OBJECT;
  o->link = r;
  o->flags = flags | TEE_HANDLE_FLAG_PERSISTENT | TEE_HANDLE_FLAG_INITIALIZED;
  o->max_size = 0x7FFFFFFF;
  if (id_len) memcpy(r->id, id, id_len);
  r->id_len = id_len;
  r->access = o->flags;
  const TAProperties *p = farrow_ctx()->props;
  r->not_persistent = p ? p->files_no_persist : 0;
  return o;
}

void check_handle(const void *h) {
  if (!h || gp_check_object_handle(h) != 0) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
}
Obj *persistent(TEE_ObjectHandle h) {
  check_handle(h);
  Obj *o = reinterpret_cast<Obj *>(h);
  if (!o->link || !(o->flags & TEE_HANDLE_FLAG_PERSISTENT)) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  return o;
}

// The storage context and its caches (about 6 KiB) are made on the first
// storage call, not at the TA's start: a TA that keeps no objects (the key
// master, in 28 KiB of heap) keeps that room for its own operations.
TEE_Result storage_ready() { return gpCommon_Init(); }

/* A segment that fails its hash was removed with its file: the backup made
 * before the interrupted operation takes the file's place, and the call is
 * tried once more on it. */
bool recover(Obj *o) {
  sctx()->meta_name[0] = 0;
  return meta_read(o->link, o) == TEE_SUCCESS;
}

/* TEE_ERROR_CORRUPT_OBJECT closes the handle. Found by the data layer, the
 * object's index entry goes with it; found in the index, the object's files
 * stay (the object may well be sound) and only the handle's table entry is
 * released. */
TEE_Result corrupt_close(Obj *o, TEE_Result r, bool from_index) {
  if (r != TEE_ERROR_CORRUPT_OBJECT) return r;
  if (from_index)
    (void)table_close(o->link);
  else
    (void)handler_delete(o->link);
  free_object(o);
  return r;
}

}  // namespace

/* ---- storage context --------------------------------------------------------------------------- */

TEE_Result gpCommon_Init(void) {
  LibraryContext *lc = farrow_ctx();
  if (!lc->storage_ctx) {
    lc->storage_ctx = vesk_malloc(sizeof(GPStorageContext));
    if (!lc->storage_ctx) FAIL(TEE_ERROR_OUT_OF_MEMORY);
    sctx()->rpmb_in_use = 1;  // until the version table's placement is decided
  }
  GPStorageContext *c = sctx();
  if (!c->index) c->index = static_cast<uint8_t *>(vesk_malloc(index_size()));
  if (!c->meta) c->meta = static_cast<uint8_t *>(vesk_malloc(kMetaBytes));
  if (!c->index || !c->meta) FAIL(TEE_ERROR_OUT_OF_MEMORY);
  return TEE_SUCCESS;
}

TEE_Result gpCommon_Deinit(void) {
  LibraryContext *lc = farrow_ctx();
  GPStorageContext *c = sctx();
  if (!c) return TEE_SUCCESS;
  vesk_free(c->index);
  vesk_free(c->meta);
  wipe(c, sizeof *c);
  vesk_free(c);
  lc->storage_ctx = nullptr;
  return TEE_SUCCESS;
}

/* ---- the GP functions --------------------------------------------------------------------------- */

TEE_Result TEE_OpenPersistentObject(uint32_t storageID, const void *objectID, uint32_t objectIDLen, uint32_t flags,
                                    TEE_ObjectHandle *object) {
  vesk_log(VESK_LOG_TRACE, "[%s] [%s] sID=0x%X, flags=0x%08X", "gp_storage", __func__, (unsigned)storageID,
           (unsigned)flags);
  if (storageID != TEE_STORAGE_PRIVATE) return TEE_ERROR_ITEM_NOT_FOUND;
  if (objectIDLen > kIdMax || (!objectID && objectIDLen) || !object || (flags & ~kAccessFlags))
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  *object = TEE_HANDLE_NULL;
  if (const TEE_Result ready = storage_ready()) FAIL(ready);
  Obj *o = new_object(objectIDLen, objectID, flags);
  if (!o) FAIL(TEE_ERROR_OUT_OF_MEMORY);
  Rec *r = o->link;
  TEE_Result p = init_app_info(r);
  if (p == 0) p = index_get_entry(r, o);
  if (p == 0) p = table_open(r, o->flags);
  if (p != 0) {
    if (p == TEE_ERROR_CORRUPT_OBJECT && r->file[0]) (void)data_delete(r);
    free_object(o);
    return p;
  }
  p = data_open(r, o);
  if (p != 0) {
    if (p == TEE_ERROR_CORRUPT_OBJECT)
      (void)handler_delete(r);
    else
      (void)table_close(r);
    free_object(o);
    return p;
  }
  *object = o;
  return TEE_SUCCESS;
}

TEE_Result TEE_CreatePersistentObject(uint32_t storageID, const void *objectID, uint32_t objectIDLen, uint32_t flags,
                                      TEE_ObjectHandle attributes, const void *initialData, uint32_t initialDataLen,
                                      TEE_ObjectHandle *object) {
  if (storageID != TEE_STORAGE_PRIVATE) return TEE_ERROR_ITEM_NOT_FOUND;
  if (objectIDLen > kIdMax || (!objectID && objectIDLen) || !object || (flags & ~kCreateFlags) ||
      initialDataLen >= 0x80000000u || (!initialData && initialDataLen) ||
      (initialDataLen && gp_check_readable_buffer(initialData, initialDataLen) != 0))
    TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  const Obj *attr = nullptr;
  if (attributes) {
    check_handle(attributes);
    attr = reinterpret_cast<const Obj *>(attributes);
    if (attr->flags == 0) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  }
  *object = TEE_HANDLE_NULL;
  if (const TEE_Result ready = storage_ready()) FAIL(ready);
  Obj *o = new_object(objectIDLen, objectID, flags & kAccessFlags);
  if (!o) FAIL(TEE_ERROR_OUT_OF_MEMORY);
  Rec *r = o->link;
  o->type = TEE_TYPE_DATA;
  if (attr) {
    o->type = attr->type;
    o->object_size = attr->object_size;
    o->usage = attr->usage;
    o->attr_capacity = attr->attr_capacity;
    if (attr->attr_count) {
      o->attrs = static_cast<TEE_Attribute *>(vesk_malloc(attr->attr_count * sizeof(TEE_Attribute)));
      if (!o->attrs) {
        free_object(o);
        FAIL(TEE_ERROR_OUT_OF_MEMORY);
      }
      for (uint32_t i = 0; i < attr->attr_count; i++) {
        o->attrs[i] = attr->attrs[i];
        o->attr_count = i + 1;
        if (attr->attrs[i].attributeID & 0x20000000u) continue;
        const uint32_t n = attr->attrs[i].content.ref.length;
        o->attrs[i].content.ref.buffer = vesk_malloc(n ? n : 1);
        if (!o->attrs[i].content.ref.buffer) {
          o->attrs[i].content.ref.length = 0;
          free_object(o);
          FAIL(TEE_ERROR_OUT_OF_MEMORY);
        }
        memcpy(o->attrs[i].content.ref.buffer, attr->attrs[i].content.ref.buffer, n);
      }
    }
  }
  TEE_Result p = init_app_info(r);
  if (p == 0) p = index_exists(r, flags);
  if (p == 0) p = file_name_of(r->id, r->id_len, r->file);
  /* A new object starts at the highest version ever stored. */
  if (p == 0) p = version_get(r, nullptr, &r->version);
  if (p == 0) p = data_create(r, o);
  if (p != 0) {
    free_object(o);
    return p;
  }
  p = index_create_entry(r);
  if (p == 0) {
    p = table_open(r, o->flags);
    if (p != 0) (void)index_delete_entry(r);
  }
  if (p != 0) {
    (void)data_delete(r);
    free_object(o);
    return p;
  }
  if (initialDataLen) {
    p = data_write(r, static_cast<const uint8_t *>(initialData), initialDataLen, o);
    if (p == 0) p = handler_update(r);
    if (p != 0) {
      (void)data_delete(r);
      (void)handler_delete(r);
      free_object(o);
      return p;
    }
  }
  o->data_pos = 0;
  *object = o;
  return TEE_SUCCESS;
}

TEE_Result TEE_CloseAndDeletePersistentObject1(TEE_ObjectHandle object) {
  if (!object) return TEE_SUCCESS;
  Obj *o = persistent(object);
  if (!(o->flags & TEE_DATA_FLAG_ACCESS_WRITE_META)) TEE_Panic(TEE_ERROR_ACCESS_DENIED);
  (void)handler_delete(o->link);
  const TEE_Result r = data_delete(o->link);
  free_object(o);
  return r;
}

void TEE_CloseAndDeletePersistentObject(TEE_ObjectHandle object) { (void)TEE_CloseAndDeletePersistentObject1(object); }

TEE_Result TEE_RenamePersistentObject(TEE_ObjectHandle object, const void *newObjectID, uint32_t newObjectIDLen) {
  if (!object || newObjectIDLen > kIdMax || (!newObjectID && newObjectIDLen)) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  Obj *o = persistent(object);
  if (!(o->flags & TEE_DATA_FLAG_ACCESS_WRITE_META)) TEE_Panic(TEE_ERROR_ACCESS_DENIED);
  Rec *r = o->link;
  const TEE_Result p = index_rename_entry(r, static_cast<const uint8_t *>(newObjectID), newObjectIDLen);
  if (p == TEE_ERROR_CORRUPT_OBJECT) return corrupt_close(o, p, true);
  if (p != 0) return p;
  OpenEntry *e = find_open(r);
  if (!e) return TEE_ERROR_ITEM_NOT_FOUND;
  memset(e->id, 0, kIdMax);
  memcpy(e->id, newObjectID, newObjectIDLen);
  e->id_len = newObjectIDLen;
  memset(r->id, 0, kIdMax);
  memcpy(r->id, newObjectID, newObjectIDLen);
  r->id_len = newObjectIDLen;
  return TEE_SUCCESS;
}

TEE_Result TEE_ReadObjectData(TEE_ObjectHandle object, void *buffer, uint32_t size, uint32_t *count) {
  if (!object || size >= 0x80000000u || !count) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  Obj *o = persistent(object);
  if (!buffer && size) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  if (!(o->flags & TEE_DATA_FLAG_ACCESS_READ)) TEE_Panic(TEE_ERROR_ACCESS_DENIED);
  *count = 0;
  if (size == 0) return TEE_SUCCESS;
  const uint32_t at = o->data_pos;
  TEE_Result p = data_read(o->link, static_cast<uint8_t *>(buffer), size, count, o);
  if (p == TEE_ERROR_CORRUPT_OBJECT && recover(o)) {
    o->data_pos = at;
    p = data_read(o->link, static_cast<uint8_t *>(buffer), size, count, o);
  }
  return corrupt_close(o, p, false);
}

TEE_Result TEE_WriteObjectData(TEE_ObjectHandle object, const void *buffer, uint32_t size) {
  if (!object || size >= 0x80000000u) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  Obj *o = persistent(object);
  if (!buffer && size) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  if (!(o->flags & TEE_DATA_FLAG_ACCESS_WRITE)) TEE_Panic(TEE_ERROR_ACCESS_DENIED);
  if ((uint64_t)o->data_pos + size > TEE_DATA_MAX_POSITION) return TEE_ERROR_OVERFLOW;
  if (size == 0) return TEE_SUCCESS;
  const uint32_t at = o->data_pos;
  TEE_Result p = data_write(o->link, static_cast<const uint8_t *>(buffer), size, o);
  if (p == TEE_ERROR_CORRUPT_OBJECT && recover(o)) {
    o->data_pos = at;
    p = data_write(o->link, static_cast<const uint8_t *>(buffer), size, o);
  }
  if (p != 0) return corrupt_close(o, p, false);
  return corrupt_close(o, handler_update(o->link), true);
}

TEE_Result TEE_TruncateObjectData(TEE_ObjectHandle object, uint32_t size) {
  if (!object) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  Obj *o = persistent(object);
  if (!(o->flags & TEE_DATA_FLAG_ACCESS_WRITE)) TEE_Panic(TEE_ERROR_ACCESS_DENIED);
  if (size >= 0x80000000u) return TEE_ERROR_BAD_PARAMETERS;
  TEE_Result p = data_trunc(o->link, size, o);
  if (p == TEE_ERROR_CORRUPT_OBJECT && recover(o)) p = data_trunc(o->link, size, o);
  if (p != 0) return corrupt_close(o, p, false);
  return corrupt_close(o, handler_update(o->link), true);
}

TEE_Result TEE_SeekObjectData(TEE_ObjectHandle object, int32_t offset, TEE_Whence whence) {
  if (!object) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  Obj *o = persistent(object);
  uint64_t base;
  switch (whence) {
    case TEE_DATA_SEEK_SET:
      o->data_pos = offset < 0 ? 0 : (uint32_t)offset;
      return TEE_SUCCESS;
    case TEE_DATA_SEEK_CUR: base = o->data_pos; break;
    case TEE_DATA_SEEK_END: base = o->data_size; break;
    default: return TEE_ERROR_BAD_PARAMETERS;
  }
  if (offset < 0) {
    const uint64_t back = (uint64_t)(-(int64_t)offset);
    o->data_pos = back > base ? 0 : (uint32_t)(base - back);
    return TEE_SUCCESS;
  }
  if (base + (uint64_t)offset > TEE_DATA_MAX_POSITION) return TEE_ERROR_OVERFLOW;
  o->data_pos = (uint32_t)(base + (uint64_t)offset);
  return TEE_SUCCESS;
}

TEE_Result TEE_AllocatePersistentObjectEnumerator(TEE_ObjectEnumHandle *objectEnumerator) {
  if (!objectEnumerator) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  *objectEnumerator = nullptr;
  auto *e = static_cast<GPObjectEnumerator *>(vesk_malloc(sizeof(GPObjectEnumerator)));
  if (!e) FAIL(TEE_ERROR_OUT_OF_MEMORY);
  e->rec = static_cast<Rec *>(vesk_malloc(sizeof(Rec)));
  if (!e->rec) {
    vesk_free(e);
    FAIL(TEE_ERROR_OUT_OF_MEMORY);
  }
  e->magic = GP_MAGIC_OBJECT;
  const TAProperties *p = farrow_ctx()->props;
  e->rec->not_persistent = p ? p->files_no_persist : 0;
  const TEE_Result r = init_app_info(e->rec);
  if (r != 0) {
    vesk_free(e->rec);
    vesk_free(e);
    return r;
  }
  *objectEnumerator = e;
  return TEE_SUCCESS;
}

void TEE_FreePersistentObjectEnumerator(TEE_ObjectEnumHandle objectEnumerator) {
  if (!objectEnumerator) return;
  check_handle(objectEnumerator);
  wipe(objectEnumerator->rec, sizeof(Rec));
  vesk_free(objectEnumerator->rec);
  objectEnumerator->magic = 0;
  vesk_free(objectEnumerator);
}

void TEE_ResetPersistentObjectEnumerator(TEE_ObjectEnumHandle objectEnumerator) {
  if (!objectEnumerator) return;
  check_handle(objectEnumerator);
  objectEnumerator->started = 0;
  objectEnumerator->next = 0;
  objectEnumerator->count = 0;
}

TEE_Result TEE_StartPersistentObjectEnumerator(TEE_ObjectEnumHandle objectEnumerator, uint32_t storageID) {
  if (storageID != TEE_STORAGE_PRIVATE) return TEE_ERROR_ITEM_NOT_FOUND;
  check_handle(objectEnumerator);
  if (const TEE_Result ready = storage_ready()) FAIL(ready);
  const TEE_Result l = index_load(objectEnumerator->rec);
  if (l != 0) return l;
  objectEnumerator->count = index_count();
  if (objectEnumerator->count == 0) return TEE_ERROR_ITEM_NOT_FOUND;
  objectEnumerator->started = 1;
  objectEnumerator->one = 1;
  objectEnumerator->next = 0;
  return TEE_SUCCESS;
}

TEE_Result TEE_GetNextPersistentObject(TEE_ObjectEnumHandle objectEnumerator, TEE_ObjectInfo *objectInfo,
                                       void *objectID, uint32_t *objectIDLen) {
  if (!objectEnumerator || !objectID || !objectIDLen) TEE_Panic(TEE_ERROR_BAD_PARAMETERS);
  check_handle(objectEnumerator);
  GPObjectEnumerator *e = objectEnumerator;
  if (!e->started) return TEE_ERROR_ITEM_NOT_FOUND;
  Rec *base = e->rec;
  TEE_Result p = index_load(base);
  if (p != 0) return p;
  /* Every entry that fails its check is dropped from the index; the step
   * goes on to the next, so a filled entry or an error comes back. */
  while (e->next < e->count && e->next < max_files()) {
    const uint32_t i = e->next++;
    if (!entry(i)[0]) continue;
    Rec r = *base;
    memset(r.file, 0, kNameBytes);
    memcpy(r.file, entry(i), 20);
    r.version = farrow_rd32(entry(i) + 21);
    Obj tmp{};
    tmp.magic = GP_MAGIC_OBJECT;
    p = meta_read(&r, &tmp);
    wipe(&r.cipher_key, 64);
    if (p == 0) {
      if (objectInfo) {
        memset(objectInfo, 0, sizeof *objectInfo);
        objectInfo->objectType = tmp.type;
        objectInfo->objectSize = tmp.object_size;
        objectInfo->objectUsage = tmp.usage;
        objectInfo->dataSize = tmp.data_size;
      }
      const uint8_t *m = sctx()->meta;
      const uint32_t len = farrow_rd32(m + kMIdLen);
      memcpy(objectID, m + kMId, len);
      *objectIDLen = len;
      return TEE_SUCCESS;
    }
    p = index_load(base);
    if (p != 0) return p;
    memset(entry(i), 0, kIndexEntryBytes);
    farrow_wr32(sctx()->index + 84, index_count() - 1);
    sort_index();
    p = index_write(base);
    if (p != 0) return p;
    e->next = i; /* the entries moved up by one */
    if (e->count) e->count--;
  }
  return TEE_ERROR_ITEM_NOT_FOUND;
}

TEE_Result gpCommon_Get_Object_Info(TEE_ObjectHandle object, TEE_ObjectInfo *info) {
  if (!object || !info) return TEE_ERROR_BAD_PARAMETERS;
  const Obj *o = reinterpret_cast<const Obj *>(object);
  info->objectType = o->type;
  info->objectSize = o->object_size;
  info->maxObjectSize = o->object_size;
  info->objectUsage = o->usage;
  info->dataSize = o->data_size;
  info->dataPosition = o->data_pos;
  info->handleFlags = o->flags;
  return TEE_SUCCESS;
}

TEE_Result gpCommon_Close_Object(TEE_ObjectHandle object) {
  Obj *o = reinterpret_cast<Obj *>(object);
  if (!o || !o->link) return TEE_ERROR_BAD_PARAMETERS;
  const TEE_Result t = table_close(o->link);
  if (t != 0) FARROW_LOG_RET(VESK_LOG_ERROR, t);
  free_object(o);
  return t;
}

/* ---- protected files: the storage's own protection and file requests, with
 * the context's keys and the default request kind ------------------------------------------ */

TEE_Result vesk_fts_encrypt(void *buffer, uint32_t length, void *iv, uint32_t iv_length) {
  if (const TEE_Result ready = storage_ready()) FAIL(ready);
  if (!iv || iv_length != 16) FAIL(TEE_ERROR_BAD_PARAMETERS);
  return encrypt(nullptr, static_cast<uint8_t *>(buffer), length, static_cast<uint8_t *>(iv));
}

TEE_Result vesk_fts_decrypt(void *buffer, uint32_t length, const void *iv, uint32_t iv_length) {
  if (const TEE_Result ready = storage_ready()) FAIL(ready);
  if (!iv || iv_length != 16) FAIL(TEE_ERROR_BAD_PARAMETERS);
  return decrypt(nullptr, static_cast<uint8_t *>(buffer), length, static_cast<const uint8_t *>(iv));
}

TEE_Result vesk_fts_integrity_protect(const void *data, uint32_t length, void *hash, uint32_t hash_length, void *mac,
                                      uint32_t mac_length) {
  if (const TEE_Result ready = storage_ready()) FAIL(ready);
  if ((!hash && !mac) || !data || !length || (hash && hash_length != 32) || (mac && mac_length != 32))
    FAIL(TEE_ERROR_BAD_PARAMETERS);
  return protect(nullptr, static_cast<const uint8_t *>(data), length, static_cast<uint8_t *>(hash),
                 static_cast<uint8_t *>(mac));
}

TEE_Result vesk_fts_integrity_verify(const void *data, uint32_t length, const void *hash, uint32_t hash_length,
                                     const void *mac, uint32_t mac_length) {
  if (const TEE_Result ready = storage_ready()) FAIL(ready);
  if ((!hash && !mac) || !data || !length || (hash && hash_length != 32) || (mac && mac_length != 32))
    FAIL(TEE_ERROR_BAD_PARAMETERS);
  return verify(nullptr, static_cast<const uint8_t *>(data), length, static_cast<const uint8_t *>(hash),
                static_cast<const uint8_t *>(mac));
}

TEE_Result vesk_fts_read_file(const char *path, void *buffer, uint32_t size, uint32_t offset, uint32_t *count) {
  if (const TEE_Result ready = storage_ready()) FAIL(ready);
  return io_read(nullptr, path, buffer, size, offset, count);
}

TEE_Result vesk_fts_write_file(const char *path, const void *buffer, uint32_t size, uint32_t offset,
                               uint32_t *count) {
  if (const TEE_Result ready = storage_ready()) FAIL(ready);
  return io_write(nullptr, path, buffer, size, offset, count);
}

TEE_Result vesk_fts_remove_file(const char *path) {
  if (const TEE_Result ready = storage_ready()) FAIL(ready);
  return io_remove(nullptr, path);
}

TEE_Result vesk_fts_rename_file(const char *old_path, const char *new_path) {
  if (const TEE_Result ready = storage_ready()) FAIL(ready);
  return io_rename(nullptr, old_path, new_path);
}

/* ---- secure files' handle table: small numbers for object handles --------------------- */

uint32_t gpCommon_Sfs_Add(TEE_ObjectHandle object) {
  GPStorageContext *c = sctx();
  if (!c || !object) return 0;
  for (uint32_t i = 0; i < kOpenSlots; i++)
    if (!c->sfs[i]) {
      c->sfs[i] = object;
      return i + 1;
    }
  return 0;
}

TEE_ObjectHandle gpCommon_Sfs_Find(uint32_t handle) {
  GPStorageContext *c = sctx();
  if (!c || handle == 0 || handle > kOpenSlots) return TEE_HANDLE_NULL;
  return c->sfs[handle - 1];
}

void gpCommon_Sfs_Drop(uint32_t handle) {
  GPStorageContext *c = sctx();
  if (c && handle && handle <= kOpenSlots) c->sfs[handle - 1] = TEE_HANDLE_NULL;
}

int gpCommon_Rpmb_In_Use(void) { return sctx() && sctx()->rpmb_in_use && sctx()->table_loaded ? 1 : 0; }
