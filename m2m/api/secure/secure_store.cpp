// The secure item store (secure_store.h): records sealed and checked by
// Quillon's secure script (through tee_send), filed one per item.
#include "secure_store.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "efs.h"
#include "tee_cmd.h"
#include "ymra_trace.h"

using Bytes = std::vector<uint8_t>;

// An item handle: the caller's from open to close.
struct ymra_secure_ms_item {
  int32_t selector;
  uint16_t id;
  uint16_t flags;
  int list;        // the list of the record it marks; -1 for an item it creates
  bool writer;
  bool deleted;    // delete the item at close
  Bytes pending;   // the stored form written at close
};

namespace {

constexpr uint32_t kLists = 15, kStaged = 0, kMemoryOnly = 3;
constexpr uint32_t kTag = 32, kHeader = 40, kMinRecord = 56;
constexpr uint16_t kKeyItem = 1, kSealItem = 2;
constexpr uint32_t kStageErr = SECURE_MS_E_STAGE;
constexpr uint8_t kFlagEncrypted = 0x20, kFlagSecret = 0x04;
constexpr size_t kMaxPath = 19;
const char *const kClassNames[kLists] = {"TSD",  "CSD",  "OSD",  "USD0", "USD1", "USD2",  "USD3", "USD4",
                                         "USD5", "USD6", "USD7", "USD8", "USD9", "USD10", "USD11"};

// A record: its stored form and the marks of the item handles on it.
constexpr uint8_t kMarkWriter = 0x01;
struct Record {
  Bytes stored;
  uint8_t mark = 0;
  uint8_t readers = 0;
};

struct Store {
  std::mutex mu;  // the record lock: lists, marks, stage, open count
  bool ready = false;
  uint32_t main = 0;  // Quillon's AES context holding the store key
  std::map<uint16_t, Record> lists[kLists];
  // Items that an open handle creates (list << 16 | id): a second creator
  // is a second writer.
  std::set<uint32_t> creating;
  uint32_t open_items = 0;  // the store is in use while any handle is open
  uint32_t stage = 0;       // 0, 1 or 2: how many stage lists are sealed
  std::atomic<uint32_t> last_error{0};  // also set by item calls outside the lock
};
Store g;

uint32_t padded(uint32_t n) { return (n + 15) & ~15u; }
void wr16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t *p) { return (uint32_t)p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

void wipe(Bytes &b) {
  if (!b.empty()) std::memset(b.data(), 0, b.size());
}

bool fail(uint32_t e) {
  g.last_error = e;
  return false;
}

// A script of Quillon's secure-script operations.
struct Script {
  Bytes ops;
  Script &op(uint16_t code, const uint8_t *p, uint32_t n) {
    const uint8_t head[4] = {(uint8_t)code, (uint8_t)(code >> 8), (uint8_t)n, (uint8_t)(n >> 8)};
    ops.insert(ops.end(), head, head + 4);
    ops.insert(ops.end(), p, p + n);
    while (ops.size() % 4) ops.push_back(0);
    return *this;
  }
  Script &u32(uint16_t code, uint32_t v) {
    const uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    return op(code, b, 4);
  }
  Script &u8(uint16_t code, uint8_t v) { return op(code, &v, 1); }
  // Runs it: true when it succeeded, the output in out (cap bytes).
  bool run(uint8_t *out, uint32_t cap) const {
    uint8_t *p = tee_buf_alloc((uint32_t)ops.size(), cap);
    if (!p) return false;
    std::memcpy(p, ops.data(), ops.size());
    int32_t result = -1;
    return tee_send(p, out, &result) == 1 && result == 0;
  }
};

enum : uint16_t { kMain = 0, kSecond = 1, kAux = 2, kDataLen = 3, kIn = 4, kOut = 5, kInOff = 6, kOutOff = 7,
                  kSign = 8, kEncSign = 9, kAlloc = 10, kAddData = 11, kAddKey = 12, kAddItem = 13, kEncDec = 16, kWrite = 19,
                  kRead = 20, kFree = 21, kImport = 22 };

// A sealed record of header and data (plain data given).
bool seal(uint16_t id, uint8_t flags, const uint8_t *data, uint32_t n, Bytes *record) {
  Bytes payload(kTag + 8 + n, 0);
  wr16(&payload[kTag + 2], id);
  payload[kTag + 4] = flags;
  wr16(&payload[kTag + 6], (uint16_t)n);
  std::memcpy(payload.data() + kTag + 8, data, n);
  record->assign(kHeader + padded(n), 0);
  const bool ok = Script{}.u32(kMain, g.main).op(kEncSign, payload.data(), (uint32_t)payload.size())
                      .run(record->data(), (uint32_t)record->size());
  std::memset(payload.data(), 0, payload.size());
  return ok;
}

// A buffer slot in Quillon of n bytes: its number, or -1.
int alloc_slot(uint32_t n) {
  uint8_t out[4] = {0xFF};
  const uint8_t size[2] = {(uint8_t)n, (uint8_t)(n >> 8)};
  return Script{}.op(kAlloc, size, 2).run(out, sizeof out) ? out[0] : -1;
}
void free_slot(int slot) { Script{}.u8(kFree, (uint8_t)slot).run(nullptr, 0); }

// A record of data that Quillon first decrypts with the session key.
bool seal_encrypted(uint16_t id, uint8_t flags, const uint8_t *data, uint32_t n, const ymra_crypto_sym_ctx &key,
                    Bytes *record) {
  if (n % 16 != 0) return false;
  const int slot = alloc_slot(n);
  if (slot < 0) return false;
  uint8_t header[8] = {0, 0, 0, 0, flags, 0, 0, 0};
  wr16(header + 2, id);
  wr16(header + 6, (uint16_t)n);
  const uint8_t zero_iv[16] = {0}, decrypt = 0;
  record->assign(kHeader + padded(n), 0);
  const bool ok = Script{}
                      .u32(kMain, g.main)
                      .u32(kSecond, key.id)
                      .u8(kOut, (uint8_t)slot)
                      .u32(kOutOff, 0)
                      .op(kAddData, data, n)
                      .u8(kIn, (uint8_t)slot)
                      .u32(kInOff, 0)
                      .u32(kDataLen, n)
                      .op(kAux, zero_iv, 16)
                      .op(kEncDec, &decrypt, 1)
                      .op(kWrite, header, 8)
                      .run(record->data(), (uint32_t)record->size());
  free_slot(slot);
  return ok;
}

// Whether a record's tag is its own under the store key.
bool check(const Bytes &record) {
  if (record.size() < kMinRecord || record.size() != kHeader + padded(rd16(&record[38]))) return false;
  uint8_t tag[kTag];
  if (!Script{}.u32(kMain, g.main).op(kSign, record.data() + kTag, (uint32_t)record.size() - kTag).run(tag, kTag))
    return false;
  uint8_t diff = 0;
  for (uint32_t i = 0; i < kTag; i++) diff |= (uint8_t)(tag[i] ^ record[i]);
  return diff == 0;
}

bool path_of(uint32_t list, uint16_t id, char (&out)[kMaxPath + 1]) {
  const int n = id ? std::snprintf(out, sizeof out, SECURE_MS_DIR "/%s/%u", kClassNames[list], (unsigned)id)
                   : std::snprintf(out, sizeof out, SECURE_MS_DIR "/%s", kClassNames[list]);
  return n > 0 && (size_t)n <= kMaxPath;
}

bool write_file(uint32_t list, uint16_t id, const Bytes &record) {
  char dir[kMaxPath + 1], path[kMaxPath + 1];
  if (!path_of(list, 0, dir) || !path_of(list, id, path)) return false;
  efs_mkdir(SECURE_MS_DIR, 0700);
  efs_mkdir(dir, 0700);
  const int fd = efs_open(path, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0600);
  if (fd < 0) return false;
  const bool ok = efs_write(fd, record.data(), (uint32_t)record.size()) == (int32_t)record.size();
  return efs_close(fd) == 0 && ok;
}

bool read_file(const char *path, Bytes *out) {
  const int fd = efs_open(path, EFS_O_RDONLY, 0);
  if (fd < 0) return false;
  struct efs_stat st {};
  bool ok = efs_fstat(fd, &st) == 0 && st.st_size >= kMinRecord && st.st_size <= kHeader + SECURE_MS_MAX_DATA;
  if (ok) {
    out->assign(st.st_size, 0);
    ok = efs_read(fd, out->data(), st.st_size) == (int32_t)st.st_size;
  }
  efs_close(fd);
  return ok;
}

// The records of one class folder that pass their check.
void load_list(uint32_t list) {
  char dir[kMaxPath + 1];
  if (!path_of(list, 0, dir)) return;
  EFSDIR *d = efs_opendir(dir);
  if (!d) return;
  while (struct efs_dirent *e = efs_readdir(d)) {
    char *end = nullptr;
    const unsigned long id = std::strtoul(e->d_name, &end, 10);
    if (!end || *end || id == 0 || id > 0xFFFF) continue;
    char path[kMaxPath + 1];
    if (!path_of(list, (uint16_t)id, path)) continue;  // a name past the path buffer is skipped
    Bytes r;
    if (read_file(path, &r) && rd16(&r[34]) == id && check(r)) {
      g.lists[list][(uint16_t)id].stored = std::move(r);
    } else {
      YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "secure store: %s dropped", path);
    }
  }
  efs_closedir(d);
}

// The store key: item 1's blob opened into an AES context, or a new key
// made and filed as item 1.
bool setup_key() {
  ymra_crypto_sym_ctx ctx{};
  if (ymra_crypto_sym_init(&ctx) != 1) return false;
  char path[kMaxPath + 1];
  path_of(kStaged, kKeyItem, path);
  Bytes r;
  if (read_file(path, &r)) {
    const uint32_t n = rd16(&r[38]);
    g.main = ctx.id;
    if (r.size() == kHeader + padded(n) && ymra_crypto_sym_import_blob(&ctx, &r[kHeader], n) == 1 && check(r)) {
      g.lists[kStaged][kKeyItem].stored = std::move(r);
      return true;
    }
    // A damaged key record: nothing of the store can be opened; it is left
    // as it is for an investigation, not replaced.
    YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "secure store: key record refused");
    ymra_crypto_sym_deinit(&ctx);
    g.main = 0;
    return false;
  }
  // A new AES-256 key made inside Quillon; only its blob leaves.
  uint8_t req[12] = {50, 0, 0, 0}, rsp[16 + 128] = {};
  std::memcpy(req + 4, &ctx.id, 4);
  const uint32_t bits = 256;
  std::memcpy(req + 8, &bits, 4);
  bool ok = ymra_crypto_run(req, 12, rsp, 12, "store key") == 1;
  uint8_t ex[12] = {55, 0, 0, 0};
  std::memcpy(ex + 4, &ctx.id, 4);
  const uint32_t cap = 128;
  std::memcpy(ex + 8, &cap, 4);
  ok = ok && ymra_crypto_run(ex, 12, rsp, sizeof rsp, "store key blob") == 1;
  const uint32_t bl = rd32(rsp + 12);
  g.main = ctx.id;
  Bytes record;
  ok = ok && bl > 0 && bl <= cap && seal(kKeyItem, 0, rsp + 16, bl, &record) && write_file(kStaged, kKeyItem, record);
  if (!ok) {
    ymra_crypto_sym_deinit(&ctx);
    g.main = 0;
    return false;
  }
  g.lists[kStaged][kKeyItem].stored = std::move(record);
  return true;
}

int32_t refuse_apps(const char *, uint32_t) { return 0; }

bool prepare_locked() {
  if (g.ready) return true;
  static const char *const kProtected[] = {SECURE_MS_DIR};
  static bool protected_done = false;
  if (!protected_done) protected_done = efs_protected_paths_register(kProtected, 1, refuse_apps) == 0;
  if (!setup_key()) return fail(SECURE_MS_E_UNAVAILABLE);
  for (uint32_t l = 0; l < kLists; l++)
    if (l != kMemoryOnly) load_list(l);
  // A stage list holding item 2 (the digest that sealed it) is sealed.
  g.stage = g.lists[0].count(kSealItem) ? (g.lists[1].count(kSealItem) ? 2 : 1) : 0;
  g.ready = true;
  return true;
}

// The list a selector writes to: -1 the current stage's, 0..11 lists 3..14
// (1..11 only at stage 0).
int list_of(int32_t selector) {
  if (selector == SECURE_MS_STAGED) return (int)g.stage;
  if (selector >= 1 && selector <= 11 && g.stage != 0) return -1;
  return selector >= 0 && selector <= 11 ? (int)(selector + 3) : -1;
}

// The record an address names: for the staged lists the current stage's
// and then the lower ones', the first found winning. Null when none; *in
// the list it was found in.
Record *lookup(int32_t selector, uint16_t id, int *in = nullptr) {
  const int list = list_of(selector);
  if (list < 0) return nullptr;
  const int lowest = selector == SECURE_MS_STAGED ? 0 : list;
  for (int l = list; l >= lowest; l--) {
    const auto it = g.lists[l].find(id);
    if (it != g.lists[l].end()) {
      if (in) *in = l;
      return &it->second;
    }
  }
  return nullptr;
}

// Seals the current stage: the SHA-256 of its records (item 2 aside, by
// descending id, each in its stored form) as its item 2; then the next stage.
bool seal_stage() {
  const uint32_t l = g.stage;
  ymra_crypto_md_ctx md{};
  if (ymra_crypto_md_init(&md) != 1) return false;
  bool ok = ymra_crypto_md_setup(&md, 6) == 1;
  for (auto it = g.lists[l].rbegin(); ok && it != g.lists[l].rend(); ++it)
    if (it->first != kSealItem)
      ok = ymra_crypto_md_update(&md, it->second.stored.data(), (uint32_t)it->second.stored.size()) == 1;
  uint8_t digest[32];
  ok = ok && ymra_crypto_md_final(&md, digest) == 1;
  ymra_crypto_md_deinit(&md);
  Bytes record;
  if (!ok || !seal(kSealItem, kFlagEncrypted, digest, sizeof digest, &record) || !write_file(l, kSealItem, record))
    return false;
  g.lists[l][kSealItem].stored = std::move(record);
  g.stage = l + 1;
  return true;
}

// Drops what the current stage holds (its files and records); refused
// (error 1) while the store is in use.
bool drop_stage() {
  if (g.open_items) return fail(SECURE_MS_E_IN_USE);
  const uint32_t l = g.stage;
  for (const auto &[id, r] : g.lists[l]) {
    char path[kMaxPath + 1];
    if (path_of(l, id, path)) efs_unlink(path);
  }
  g.lists[l].clear();
  return true;
}

}  // namespace

extern "C" {

int32_t ymra_secure_ms_prepare(void) {
  std::lock_guard<std::mutex> lk(g.mu);
  return prepare_locked() ? 1 : 0;
}

int32_t ymra_secure_ms_open(ymra_secure_ms_item **item, int32_t selector, uint16_t id, uint16_t flags) {
  std::lock_guard<std::mutex> lk(g.mu);
  if (!item) return fail(SECURE_MS_E_ARGS);
  *item = nullptr;
  if ((selector != SECURE_MS_STAGED && (selector < 0 || selector > 11)) || id < 3) return fail(SECURE_MS_E_ARGS);
  if (!prepare_locked()) return 0;
  const int target = list_of(selector);
  if (target < 0) return fail(kStageErr);
  int in = -1;
  Record *r = lookup(selector, id, &in);
  const bool write = (flags & (SECURE_MS_WRITE | SECURE_MS_CREATE)) != 0;
  const uint32_t key = (uint32_t)target << 16 | id;
  if (r) {
    if (flags & SECURE_MS_CREATE) return fail(SECURE_MS_E_EXISTS);
    if ((r->stored[36] & kFlagSecret) && !(flags & SECURE_MS_RESTRICTED)) return fail(SECURE_MS_E_BUSY);
    // One writer, or any number of readers.
    if ((write && (r->readers || (r->mark & kMarkWriter))) || (!write && (r->mark & kMarkWriter)))
      return fail(SECURE_MS_E_BUSY);
    if (!write && r->readers == 0xFF) return fail(SECURE_MS_E_BUSY);
  } else {
    if (!(flags & SECURE_MS_CREATE)) return fail(SECURE_MS_E_NOT_FOUND);
    if (g.creating.count(key)) return fail(SECURE_MS_E_BUSY);
  }
  auto *h = new (std::nothrow) ymra_secure_ms_item{};
  if (!h) return fail(SECURE_MS_E_MEMORY);
  h->selector = selector;
  h->id = id;
  h->flags = flags;
  h->list = r ? in : -1;
  h->writer = write;
  if (!r) g.creating.insert(key);
  else if (write) r->mark |= kMarkWriter;
  else r->readers++;
  g.open_items++;
  *item = h;
  return 1;
}

namespace {

// The record a handle holds a mark on (null for an item it creates).
Record *held(const ymra_secure_ms_item *h) {
  if (h->list < 0) return nullptr;
  const auto it = g.lists[h->list].find(h->id);
  return it == g.lists[h->list].end() ? nullptr : &it->second;
}

// Gives the handle's mark back and frees it.
void release(ymra_secure_ms_item *h) {
  if (Record *r = held(h)) {
    if (h->writer) r->mark &= (uint8_t)~kMarkWriter;
    else if (r->readers) r->readers--;
  }
  if (h->list < 0) {
    const int target = list_of(h->selector);
    g.creating.erase((uint32_t)(target < 0 ? 0 : target) << 16 | h->id);
  }
  wipe(h->pending);
  delete h;
  g.open_items--;
}

// The stored form of the item a handle reads: a copy, or false (error set).
bool stored_of(const ymra_secure_ms_item *h, Bytes *out) {
  std::lock_guard<std::mutex> lk(g.mu);
  if (!h->pending.empty()) {
    *out = h->pending;
    return true;
  }
  const Record *r = h->deleted ? nullptr : held(h);
  if (!r) return fail(SECURE_MS_E_NOT_FOUND);
  *out = r->stored;
  return true;
}

}  // namespace

int32_t ymra_secure_ms_close(ymra_secure_ms_item *item) {
  std::lock_guard<std::mutex> lk(g.mu);
  if (!item) return fail(SECURE_MS_E_NO_HANDLE);
  if (item->writer && (item->deleted || !item->pending.empty())) {
    const int target = list_of(item->selector);
    if (target < 0) return fail(kStageErr);
    char path[kMaxPath + 1];
    if (item->deleted) {
      g.lists[target].erase(item->id);
      if (target != (int)kMemoryOnly && path_of((uint32_t)target, item->id, path)) efs_unlink(path);
    } else {
      // A failed write leaves the handle open: the caller may retry.
      if (target != (int)kMemoryOnly && !write_file((uint32_t)target, item->id, item->pending))
        return fail(SECURE_MS_E_UNAVAILABLE);
      // The record of the current stage; a lower stage's copy stays sealed.
      g.lists[target][item->id].stored = item->pending;
    }
  }
  release(item);
  return 1;
}

void secure_ms_abandon(ymra_secure_ms_item *item) {
  std::lock_guard<std::mutex> lk(g.mu);
  if (item) release(item);
}

int32_t ymra_secure_ms_item_write(ymra_secure_ms_item *item, const uint8_t *data, uint32_t len,
                                  const ymra_crypto_sym_ctx *session_key) {
  if (!item) return fail(SECURE_MS_E_NO_HANDLE);
  if (!item->writer) return fail(SECURE_MS_E_BUSY);
  if (!data || len == 0 || len > SECURE_MS_MAX_DATA) return fail(SECURE_MS_E_ARGS);
  uint8_t record_flags = kFlagEncrypted;
  {
    std::lock_guard<std::mutex> lk(g.mu);
    if (const Record *r = held(item)) record_flags = r->stored[36];
    else if (item->flags & SECURE_MS_RESTRICTED) record_flags |= kFlagSecret;
  }
  Bytes record;
  const bool sealed = session_key ? seal_encrypted(item->id, record_flags, data, len, *session_key, &record)
                                  : seal(item->id, record_flags, data, len, &record);
  if (!sealed) return fail(SECURE_MS_E_UNAVAILABLE);
  wipe(item->pending);
  item->pending = std::move(record);
  item->deleted = false;
  return 1;
}

int32_t secure_ms_item_write_blob(ymra_secure_ms_item *item, const uint8_t *blob, uint32_t blob_len, uint32_t n) {
  if (!item) return fail(SECURE_MS_E_NO_HANDLE);
  if (!item->writer || item->list != -1) return fail(SECURE_MS_E_BUSY);
  if (!blob || !blob_len || n == 0 || n > SECURE_MS_MAX_DATA) return fail(SECURE_MS_E_ARGS);
  const int slot = alloc_slot(padded(n));
  if (slot < 0) return fail(SECURE_MS_E_MEMORY);
  // The blob opens into a secret slot; the item made of it is restricted.
  uint8_t header[8] = {0, 0, 0, 0, (uint8_t)(kFlagEncrypted | kFlagSecret), 0, 0, 0};
  wr16(header + 2, item->id);
  wr16(header + 6, (uint16_t)n);
  Bytes record(kHeader + padded(n), 0);
  const bool ok = Script{}
                      .u32(kMain, g.main)
                      .u8(kOut, (uint8_t)slot)
                      .u32(kOutOff, 0)
                      .op(kAddKey, blob, blob_len)
                      .u8(kIn, (uint8_t)slot)
                      .u32(kInOff, 0)
                      .op(kWrite, header, 8)
                      .run(record.data(), (uint32_t)record.size());
  free_slot(slot);
  if (!ok) return fail(SECURE_MS_E_UNAVAILABLE);
  item->pending = std::move(record);
  return 1;
}

int32_t ymra_secure_ms_item_read(ymra_secure_ms_item *item, uint32_t size, uint8_t *buf, uint32_t *len) {
  if (!item) return fail(SECURE_MS_E_NO_HANDLE);
  if (!len) return fail(SECURE_MS_E_ARGS);
  Bytes r;
  if (!stored_of(item, &r)) return 0;
  // A restricted item's data stays inside Quillon (its buffer is secret).
  if (r[36] & kFlagSecret) return fail(SECURE_MS_E_BUSY);
  const uint32_t n = rd16(&r[38]);
  if (!buf) {
    *len = n;
    return 1;
  }
  if (size < n) return fail(SECURE_MS_E_ARGS);
  const int slot = alloc_slot(padded(n));
  if (slot < 0) return fail(SECURE_MS_E_MEMORY);
  uint8_t data[SECURE_MS_MAX_DATA];
  const bool ok = Script{}
                      .u32(kMain, g.main)
                      .u8(kOut, (uint8_t)slot)
                      .u32(kOutOff, 0)
                      .op(kAddItem, r.data(), (uint32_t)r.size())
                      .u32(kInOff, 0)
                      .u8(kRead, (uint8_t)slot)
                      .run(data, padded(n));
  free_slot(slot);
  if (!ok) return fail(SECURE_MS_E_UNAVAILABLE);
  std::memcpy(buf, data, n);
  std::memset(data, 0, sizeof data);
  *len = n;
  return 1;
}

int32_t ymra_secure_ms_item_delete(ymra_secure_ms_item *item) {
  if (!item) return fail(SECURE_MS_E_NO_HANDLE);
  if (!item->writer) return fail(SECURE_MS_E_BUSY);
  {
    std::lock_guard<std::mutex> lk(g.mu);
    // An item of a sealed stage stays as it was sealed.
    if (item->list >= 0 && item->list != list_of(item->selector)) return fail(SECURE_MS_E_BUSY);
    if (item->list < 0 && item->pending.empty()) return fail(SECURE_MS_E_NOT_FOUND);
  }
  item->deleted = true;
  wipe(item->pending);
  item->pending.clear();
  return 1;
}

int32_t ymra_secure_ms_crypto_import(ymra_secure_ms_item *item, const ymra_crypto_sym_ctx *ctx, uint32_t) {
  if (!item) return fail(SECURE_MS_E_NO_HANDLE);
  if (!ctx) return fail(SECURE_MS_E_ARGS);
  Bytes r;
  if (!stored_of(item, &r)) return 0;
  const bool ok = Script{}
                      .u32(kMain, g.main)
                      .u32(kSecond, ctx->id)
                      .op(kAux, r.data(), (uint32_t)r.size())
                      .u32(kImport, 0)
                      .run(nullptr, 0);
  return ok ? 1 : fail(SECURE_MS_E_UNAVAILABLE);
}

}  // extern "C"

namespace {

// One item call between an open and a close: 1, or 0 with the last error
// of the step that failed.
template <typename Op>
int32_t with_item(int32_t selector, uint16_t id, uint16_t flags, Op op) {
  ymra_secure_ms_item *h = nullptr;
  if (ymra_secure_ms_open(&h, selector, id, flags) != 1) return 0;
  if (op(h) != 1) {
    secure_ms_abandon(h);
    return 0;
  }
  if (ymra_secure_ms_close(h) != 1) {
    secure_ms_abandon(h);
    return 0;
  }
  return 1;
}

}  // namespace

extern "C" {

int32_t secure_ms_write(int32_t selector, uint16_t id, uint32_t flags, const uint8_t *data, uint32_t len,
                        const ymra_crypto_sym_ctx *session_key) {
  return with_item(selector, id, (uint16_t)(flags | SECURE_MS_WRITE), [&](ymra_secure_ms_item *h) {
    return ymra_secure_ms_item_write(h, data, len, session_key);
  });
}

int32_t secure_ms_write_blob(int32_t selector, uint16_t id, const uint8_t *blob, uint32_t blob_len, uint32_t n) {
  return with_item(selector, id, SECURE_MS_WRITE | SECURE_MS_CREATE | SECURE_MS_RESTRICTED,
                   [&](ymra_secure_ms_item *h) { return secure_ms_item_write_blob(h, blob, blob_len, n); });
}

int32_t secure_ms_read(int32_t selector, uint16_t id, uint8_t *out, uint32_t *len) {
  if (!out || !len) return fail(SECURE_MS_E_ARGS);
  return with_item(selector, id, 0, [&](ymra_secure_ms_item *h) {
    return ymra_secure_ms_item_read(h, SECURE_MS_MAX_DATA, out, len);
  });
}

int32_t secure_ms_import_key(int32_t selector, uint16_t id, const ymra_crypto_sym_ctx *ctx) {
  return with_item(selector, id, SECURE_MS_RESTRICTED,
                   [&](ymra_secure_ms_item *h) { return ymra_secure_ms_crypto_import(h, ctx, 0); });
}

int32_t secure_ms_delete(int32_t selector, uint16_t id) {
  return with_item(selector, id, SECURE_MS_WRITE | SECURE_MS_RESTRICTED,
                   [&](ymra_secure_ms_item *h) { return ymra_secure_ms_item_delete(h); });
}

int32_t ymra_secure_ms_stage(uint32_t command, uint8_t *stage) {
  std::lock_guard<std::mutex> lk(g.mu);
  int32_t r = 1;
  if (command > 4) {
    g.last_error = SECURE_MS_E_ARGS;
    r = -1;
  } else if (command != 0 && !prepare_locked()) {
    r = 0;
  } else if (command != 0) {
    // 1 and 3 seal stage 0 or 1 and move up; 2 and 4 drop what stage 1 or 2 holds.
    static const uint32_t kNeeds[5] = {0, 0, 1, 1, 2};  // the stage each command requires
    const uint32_t need = kNeeds[command];
    if (g.stage != need) {
      g.last_error = kStageErr;
      r = 0;
    } else if (command % 2 == 1) {
      r = seal_stage() ? 1 : (g.last_error = SECURE_MS_E_UNAVAILABLE, 0);
    } else if (!drop_stage()) {
      r = 0;
    }
  }
  if (stage) *stage = (uint8_t)g.stage;
  return r;
}

uint8_t *secure_ms_params_append(uint8_t *pos, uint16_t op, uint16_t len, const void *data) {
  if (!pos || len == 0 || !data) return pos;
  wr16(pos, op);
  wr16(pos + 2, len);
  std::memcpy(pos + 4, data, len);
  return pos + 4 + ((len + 3u) & ~3u);
}

uint8_t *secure_ms_params_start(const uint32_t *first, const uint32_t *second, uint32_t size, uint32_t rsp_size,
                                uint8_t **request) {
  if (!request) return nullptr;
  const uint32_t objects = (first ? 8u : 0u) + (second ? 8u : 0u);
  *request = ymra_crypto_alloc_request(YMRA_SECURE_MS_ID, objects + size, rsp_size);
  uint8_t *pos = *request;
  for (const auto &[op, handle] : {std::pair{kMain, first}, std::pair{kSecond, second}}) {
    if (!handle) continue;
    const uint8_t le[4] = {(uint8_t)*handle, (uint8_t)(*handle >> 8), (uint8_t)(*handle >> 16),
                           (uint8_t)(*handle >> 24)};
    pos = secure_ms_params_append(pos, op, 4, le);
  }
  return pos;
}

uint32_t secure_ms_last_error(void) {
  std::lock_guard<std::mutex> lk(g.mu);
  return g.last_error.exchange(0);
}

}  // extern "C"
