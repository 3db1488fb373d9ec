// The secure item store (secure_store.h): records sealed and checked by
// Quillon's secure script (through tee_send), filed one per item.
#include "secure_store.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "efs.h"
#include "plix.h"
#include "tee_cmd.h"
#include "ymra_trace.h"
#include "zelt.h"
#include "zelt_boot.h"

using Bytes = std::vector<uint8_t>;

// An item handle: the caller's from open to close.
struct ymra_secure_ms_item {
  int32_t selector;
  uint16_t id;
  uint16_t flags;
  int list;        // the list of the record it marks; -1 for an item it creates
  bool writer;
  uint8_t todo;    // what its close does to the record: kMustWrite or kMustRemove
  Bytes pending;   // the stored form written at close
};

namespace {

constexpr uint32_t kLists = 15, kStaged = 0, kMemoryOnly = 3;
constexpr uint32_t kTag = 32, kHeader = 40, kMinRecord = 56;
// A record bound to its list carries the format mark 1 and its list in
// header bytes 0 and 1 (covered by the item's tag) and the trailer {u32
// version, u32 0, tag of everything before the tag}. A record of the
// format before (marks 0, no trailer) is read and filed again bound.
constexpr uint8_t kBound = 1;
constexpr uint32_t kTrailer = 8 + kTag;
// The version table's size in Quillon and its states: none yet, records
// without a version still read, every record bound, its object damaged.
constexpr uint32_t kMaxVersions = 512;
enum : uint32_t { kTableNone = 0, kTableMigrating = 1, kTableBound = 2, kTableDamaged = 3 };
constexpr uint16_t kKeyItem = 1, kSealItem = 2;
constexpr uint32_t kStageErr = SECURE_MS_E_STAGE;
constexpr uint8_t kFlagEncrypted = 0x20, kFlagSecret = 0x04;
constexpr size_t kMaxPath = 19;
const char *const kClassNames[kLists] = {"TSD",  "CSD",  "OSD",  "USD0", "USD1", "USD2",  "USD3", "USD4",
                                         "USD5", "USD6", "USD7", "USD8", "USD9", "USD10", "USD11"};

// An item's counter in the version table; deleted: its item was deleted
// (its last record is one version below).
struct Counter {
  uint32_t v = 0;
  bool deleted = false;
};
using Counters = std::map<uint32_t, Counter>;  // by list << 16 | id

// A record: its stored form and the marks of the item handles on it.
constexpr uint8_t kMarkWriter = 0x01;
// What a handle's close does to its item's record.
constexpr uint8_t kMustWrite = 0x02, kMustRemove = 0x04;
// Why a record file could not be read: missing, not a record (shorter than
// a record or longer than the largest), or the file calls failed.
constexpr uint32_t kFileMissing = 0, kFileNotRecord = 9, kFileError = 11;
struct Record {
  Bytes stored;
  uint8_t mark = 0;
  uint8_t readers = 0;
};

struct Store {
  zelt_lazy_pimutex mu;  // the record lock: lists, marks, stage, open count
  bool ready = false;
  uint32_t main = 0;  // Quillon's AES context holding the store key
  // The class lists, each in descending order of item id.
  std::map<uint16_t, Record, std::greater<uint16_t>> lists[kLists];
  // Items that an open handle creates (list << 16 | id): a second creator
  // is a second writer.
  std::set<uint32_t> creating;
  // The version table (list << 16 | id to counter) as Quillon keeps it,
  // and counters not filed there yet (a failed call: sent with the next).
  Counters versions, unfiled;
  uint32_t table_state = kTableNone;
  // Records refused at load (list << 16 | id): an older copy, one of
  // another list, one the version table cannot vouch for.
  std::set<uint32_t> refused;
  uint32_t open_items = 0;  // the store is in use while any handle is open
  uint32_t stage = 0;       // 0, 1 or 2: how many stage lists are sealed
  std::atomic<uint32_t> last_error{0};  // also set by item calls outside the lock
};
Store g;

// The store is prepared afresh at each boot: its key lives in a context of
// the boot's Quillon, which the last boot's number no longer names.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g.ready = false;
  g.main = 0;
  for (auto &l : g.lists) l.clear();
  g.creating.clear();
  g.versions.clear();
  g.unfiled.clear();
  g.table_state = kTableNone;
  g.refused.clear();
  g.open_items = 0;
  g.stage = 0;
  g.last_error = 0;
});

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
                  kRead = 20, kFree = 21, kImport = 22, kVersions = 24 };

// The item header of a record: bound to list (or, list -1, of the format
// before: the key record's).
void header_of(uint8_t *h, int list, uint16_t id, uint8_t flags, uint32_t n) {
  std::memset(h, 0, 8);
  if (list >= 0) {
    h[0] = kBound;
    h[1] = (uint8_t)list;
  }
  wr16(h + 2, id);
  h[4] = flags;
  wr16(h + 6, (uint16_t)n);
}

// A sealed item of header and data (plain data given).
bool seal(int list, uint16_t id, uint8_t flags, const uint8_t *data, uint32_t n, Bytes *record) {
  Bytes payload(kTag + 8 + n, 0);
  header_of(&payload[kTag], list, id, flags, n);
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
bool seal_encrypted(int list, uint16_t id, uint8_t flags, const uint8_t *data, uint32_t n,
                    const ymra_crypto_sym_ctx &key, Bytes *record) {
  if (n % 16 != 0) return false;
  const int slot = alloc_slot(n);
  if (slot < 0) return false;
  uint8_t header[8];
  header_of(header, list, id, flags, n);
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

// The tag of bytes [from, to) of a record under the store key, into tag.
bool sign(const Bytes &record, uint32_t from, uint32_t to, uint8_t *tag) {
  return Script{}.u32(kMain, g.main).op(kSign, record.data() + from, to - from).run(tag, kTag);
}
bool tag_matches(const Bytes &record, uint32_t from, uint32_t to, uint32_t tag_at) {
  uint8_t tag[kTag];
  if (!sign(record, from, to, tag)) return false;
  uint8_t diff = 0;
  for (uint32_t i = 0; i < kTag; i++) diff |= (uint8_t)(tag[i] ^ record[tag_at + i]);
  return diff == 0;
}

// The size of a record's item (header, padded data), and its trailer's
// place when it is bound.
uint32_t item_size(const Bytes &record) { return kHeader + padded(rd16(&record[38])); }
bool bound(const Bytes &record) {
  return record.size() >= kMinRecord && record[32] == kBound && record.size() == item_size(record) + kTrailer;
}
uint32_t version_of(const Bytes &record) { return rd32(&record[item_size(record)]); }

// Whether a record's tags are its own under the store key: the item's, and
// a bound record's trailer.
bool check(const Bytes &record) {
  if (record.size() < kMinRecord) return false;
  const uint32_t item = item_size(record);
  if (bound(record)) return tag_matches(record, kTag, item, 0) && tag_matches(record, 0, item + 8, item + 8);
  return record.size() == item && record[32] == 0 && record[33] == 0 && tag_matches(record, kTag, item, 0);
}

// A bound record of an item sealed for its list: the trailer of version v.
bool add_trailer(Bytes *record, uint32_t v) {
  const uint32_t item = item_size(*record);
  record->resize(item);
  const uint8_t word[8] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24), 0, 0, 0, 0};
  record->insert(record->end(), word, word + 8);
  record->resize(item + kTrailer, 0);
  return sign(*record, 0, item + 8, record->data() + item + 8);
}

// The item of a record of the format before bound to its list: the header
// marked and its tag made again (the data, encrypted apart from the
// header, stays).
bool rebind(Bytes *record, uint32_t list) {
  (*record)[32] = kBound;
  (*record)[33] = (uint8_t)list;
  return sign(*record, kTag, item_size(*record), record->data());
}

bool path_of(uint32_t list, uint16_t id, char (&out)[kMaxPath + 1]) {
  const int n = id ? std::snprintf(out, sizeof out, SECURE_MS_DIR "/%s/%u", kClassNames[list], (unsigned)id)
                   : std::snprintf(out, sizeof out, SECURE_MS_DIR "/%s", kClassNames[list]);
  return n > 0 && (size_t)n <= kMaxPath;
}

// A record's file replaced whole: the record goes to "<id>~" and reaches
// the flash before the name moves over to it, so a power cut leaves the
// old record or the new one. A "~" file left by a cut is dropped at load.
constexpr char kPartial = '~';
// The store's folder and a class folder in it, made when missing.
void make_class_dir(uint32_t list) {
  char dir[kMaxPath + 1];
  efs_mkdir(SECURE_MS_DIR, 0700);
  if (path_of(list, 0, dir)) efs_mkdir(dir, 0700);
}

bool write_file(uint32_t list, uint16_t id, const Bytes &record) {
  char path[kMaxPath + 1];
  if (!path_of(list, id, path)) return false;
  char partial[kMaxPath + 2];
  std::snprintf(partial, sizeof partial, "%s%c", path, kPartial);
  make_class_dir(list);
  const int fd = efs_open(partial, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0600);
  if (fd < 0) return false;
  const bool written = efs_write(fd, record.data(), (uint32_t)record.size()) == (int32_t)record.size();
  if (efs_close(fd) != 0 || !written || efs_sync("/") != 0 || efs_rename(partial, path) != 0) {
    efs_unlink(partial);
    return false;
  }
  efs_sync("/");
  return true;
}

// Reads the record file of an item whole: true with *out, or false with
// *why (kFileMissing, kFileNotRecord, kFileError).
bool secure_ms_read_item(uint32_t list, uint16_t id, Bytes *out, uint32_t *why) {
  char path[kMaxPath + 1];
  *why = kFileError;
  if (!path_of(list, id, path)) return false;
  const int fd = efs_open(path, EFS_O_RDONLY, 0);
  if (fd < 0) {
    if (efs_errno == EFS_ENOENT) *why = kFileMissing;
    return false;
  }
  struct efs_stat st {};
  bool ok = efs_fstat(fd, &st) == 0;
  if (ok && (st.st_size < kMinRecord || st.st_size > kHeader + SECURE_MS_MAX_DATA + kTrailer)) {
    *why = kFileNotRecord;
    ok = false;
  } else if (ok) {
    out->assign(st.st_size, 0);
    ok = efs_read(fd, out->data(), st.st_size) == (int32_t)st.st_size;
  }
  efs_close(fd);
  return ok;
}

uint32_t key_of(uint32_t list, uint16_t id) { return list << 16 | id; }

// ---- the version table in Quillon ----

// Reads the table into g.versions: false when Quillon cannot.
bool load_versions() {
  Bytes out(8 + kMaxVersions * 8, 0);
  const uint8_t read = 0;
  if (!Script{}.op(kVersions, &read, 1).run(out.data(), (uint32_t)out.size())) return false;
  const uint32_t count = rd32(&out[4]);
  if (count > kMaxVersions) return false;
  g.table_state = rd32(&out[0]);
  g.versions.clear();
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t *e = &out[8 + i * 8];
    g.versions[key_of(e[0], rd16(e + 2))] = Counter{rd32(e + 4), (e[1] & 1) != 0};
  }
  return true;
}

// Raises counters (and the table's state) in Quillon: the counters given
// and any a failed call left; false (kept for the next call) when Quillon
// did not file them.
bool raise_versions(const Counters &raise, uint32_t state) {
  for (const auto &[k, c] : raise) {
    for (Counters *m : {&g.unfiled, &g.versions}) {
      Counter &to = (*m)[k];
      if (c.v > to.v) to = c;
    }
  }
  Bytes payload = {1, (uint8_t)state, 0, 0};
  for (const auto &[k, c] : g.unfiled) {
    const uint32_t v = c.v;
    const uint8_t e[8] = {(uint8_t)(k >> 16), (uint8_t)(c.deleted ? 1 : 0), (uint8_t)k, (uint8_t)(k >> 8),
                          (uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    payload.insert(payload.end(), e, e + 8);
  }
  if (!Script{}.op(kVersions, payload.data(), (uint32_t)payload.size()).run(nullptr, 0)) {
    YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "secure store: versions not filed");
    return false;
  }
  g.unfiled.clear();
  if (state > g.table_state) g.table_state = state;
  return true;
}

// Files a record sealed for its list: the next version of its item, the
// file replaced whole, then the counter raised (or, with batch, left there
// for the caller to raise). *stored: the record.
bool file_record(uint32_t list, uint16_t id, const Bytes &item, Bytes *stored, Counters *batch = nullptr) {
  const uint32_t key = key_of(list, id);
  const auto it = g.versions.find(key);
  if (it == g.versions.end() && g.versions.size() >= kMaxVersions) return fail(SECURE_MS_E_MEMORY);
  const uint32_t v = (it == g.versions.end() ? 0 : it->second.v) + 1;
  Bytes record = item;
  if (g.table_state == kTableNone || g.table_state == kTableDamaged || record.size() < kMinRecord ||
      record[32] != kBound || record[33] != list || !add_trailer(&record, v) || !write_file(list, id, record))
    return fail(SECURE_MS_E_UNAVAILABLE);
  // The record is in place; a counter Quillon did not file goes with the next call.
  if (batch) (*batch)[key] = Counter{v};
  else raise_versions({{key, Counter{v}}}, 0);
  g.refused.erase(key);
  *stored = std::move(record);
  return true;
}

// Raises items' counters past their last records, marked deleted, so that
// no copy of one is taken back. Their files are removed after it (a power
// cut in between leaves the last record, which the next load removes).
void retire(uint32_t list, const std::vector<uint16_t> &ids) {
  Counters raise;
  for (const uint16_t id : ids) {
    const uint32_t key = key_of(list, id);
    const auto it = g.versions.find(key);
    if (it != g.versions.end()) raise[key] = Counter{it->second.v + 1, true};
    g.refused.erase(key);
  }
  if (!raise.empty()) raise_versions(raise, 0);
}

// The class lists: a record goes in at its id (one record per id, as one
// file per id); the store's own items 1 and 2 never go out by id.
void secure_ms_list_insert(uint32_t list, uint16_t id, Bytes stored) { g.lists[list][id].stored = std::move(stored); }
bool secure_ms_list_remove(uint32_t list, uint16_t id) {
  return id != kKeyItem && id != kSealItem && g.lists[list].erase(id) == 1;
}

// Carries out what a handle's close does to its item in a list: files the
// record written (the next version) or removes the item's record, then
// updates the list. List 3 is kept in memory only. False with the last
// error when the file calls failed (the action stays pending).
bool secure_ms_update_item(uint32_t list, ymra_secure_ms_item *item) {
  if (item->todo & kMustWrite) {
    Bytes stored = item->pending;
    if (list != kMemoryOnly && !file_record(list, item->id, item->pending, &stored)) return false;
    // The record of the current stage; a lower stage's copy stays sealed.
    secure_ms_list_insert(list, item->id, std::move(stored));
    item->todo &= (uint8_t)~kMustWrite;
  } else if (item->todo & kMustRemove) {
    char path[kMaxPath + 1];
    if (list != kMemoryOnly && path_of(list, item->id, path)) {
      retire(list, {item->id});
      if (efs_unlink(path) != 0 && efs_errno != EFS_ENOENT) {
        YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "[secure_ms_fs]: secure_ms_update_item() ERROR ymra_fs_unlink() %s",
                   path);
        return fail(SECURE_MS_E_UNAVAILABLE);
      }
      efs_sync("/");
    }
    secure_ms_list_remove(list, item->id);
    item->todo &= (uint8_t)~kMustRemove;
  }
  return true;
}

// Removes every file of a class folder (also records refused at load and
// names the store never makes).
void secure_ms_remove_file(uint32_t list) {
  char dir[kMaxPath + 1];
  if (!path_of(list, 0, dir)) return;
  EFSDIR *d = efs_opendir(dir);
  if (!d) {
    YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_INFO, "[secure_ms_fs]: secure_ms_remove_file no folder %s", dir);
    return;
  }
  std::vector<std::string> paths;
  while (struct efs_dirent *e = efs_readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      paths.push_back(std::string(dir) + "/" + e->d_name);
  efs_closedir(d);
  for (const std::string &p : paths) {
    YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_INFO, "[secure_ms_fs]: secure_ms_remove_file ymra_fs_unlink: %s", p.c_str());
    efs_unlink(p.c_str());
  }
  efs_sync("/");
}

// A record refused at load: left as it is, said on the console.
void refuse(uint32_t list, uint16_t id, const char *path, const char *why) {
  g.refused.insert(key_of(list, id));
  YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "secure store: %s refused: %s", path, why);
  debug_console_printf("secure store: %s refused: %s\n", path, why);
}

// The records of one class folder that pass their checks. Records of the
// format before go to *legacy (filed again bound by the caller); counters
// behind a record go to *raise.
void secure_ms_load_class(uint32_t list, std::vector<uint16_t> *legacy, Counters *raise) {
  char dir[kMaxPath + 1];
  if (!path_of(list, 0, dir)) return;
  EFSDIR *d = efs_opendir(dir);
  if (!d) return;
  std::vector<std::string> partials;
  while (struct efs_dirent *e = efs_readdir(d)) {
    char *end = nullptr;
    const unsigned long id = std::strtoul(e->d_name, &end, 10);
    if (end && end != e->d_name && end[0] == kPartial && !end[1]) partials.push_back(std::string(dir) + "/" + e->d_name);
    if (!end || *end || id == 0 || id > 0xFFFF || id == kKeyItem) continue;
    char path[kMaxPath + 1];
    if (!path_of(list, (uint16_t)id, path)) continue;  // a name past the path buffer is skipped
    Bytes r;
    uint32_t unread = 0;
    if (!secure_ms_read_item(list, (uint16_t)id, &r, &unread) || rd16(&r[34]) != id || !check(r)) {
      YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "secure store: %s dropped", path);
      continue;
    }
    const uint32_t key = key_of(list, (uint16_t)id);
    const auto kept = g.versions.find(key);
    char why[64];
    if (g.table_state == kTableDamaged) {
      refuse(list, (uint16_t)id, path, "the version table is damaged");
      continue;
    }
    if (!bound(r)) {
      // A record without a version is taken only until every record is bound.
      if (g.table_state == kTableBound || kept != g.versions.end()) {
        refuse(list, (uint16_t)id, path, "an older copy (a record without a version)");
        continue;
      }
      legacy->push_back((uint16_t)id);
    } else if (r[33] != list) {
      std::snprintf(why, sizeof why, "a record of list %s", r[33] < kLists ? kClassNames[r[33]] : "?");
      refuse(list, (uint16_t)id, path, why);
      continue;
    } else if (g.table_state == kTableNone) {
      // Its table was taken away: refused for good, its counter made past it.
      refuse(list, (uint16_t)id, path, "the version table is missing");
      (*raise)[key] = Counter{version_of(r) + 1};
      continue;
    } else if (kept != g.versions.end() && kept->second.deleted && version_of(r) + 1 == kept->second.v) {
      // The last record of a deleted item (a power cut inside the delete,
      // or put back): the delete is finished.
      YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "secure store: %s removed: its item was deleted", path);
      debug_console_printf("secure store: %s removed: its item was deleted\n", path);
      efs_unlink(path);
      continue;
    } else if (kept != g.versions.end() && version_of(r) < kept->second.v) {
      std::snprintf(why, sizeof why, "an older copy (version %lu, kept %lu)", (unsigned long)version_of(r),
                    (unsigned long)kept->second.v);
      refuse(list, (uint16_t)id, path, why);
      continue;
    } else if (kept == g.versions.end() || version_of(r) > kept->second.v) {
      // Filed before its counter was (a power cut in between).
      (*raise)[key] = Counter{version_of(r)};
    }
    secure_ms_list_insert(list, (uint16_t)id, std::move(r));
  }
  efs_closedir(d);
  for (const std::string &p : partials) efs_unlink(p.c_str());
}

// The store key: item 1's blob opened into an AES context, or a new key
// made and filed as item 1.
bool setup_key() {
  ymra_crypto_sym_ctx ctx{};
  if (ymra_crypto_sym_init(&ctx) != 1) return false;
  Bytes r;
  uint32_t why = 0;
  const bool found = secure_ms_read_item(kStaged, kKeyItem, &r, &why);
  if (found || why != kFileMissing) {
    const uint32_t n = found ? rd16(&r[38]) : 0;
    g.main = ctx.id;
    if (found && r.size() == kHeader + padded(n) && ymra_crypto_sym_import_blob(&ctx, &r[kHeader], n) == 1 &&
        check(r)) {
      secure_ms_list_insert(kStaged, kKeyItem, std::move(r));
      return true;
    }
    // A damaged or unreadable key record: nothing of the store can be
    // opened; it is left as it is for an investigation, not replaced.
    YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "secure store: key record refused (%lu)", (unsigned long)why);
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
  ok = ok && bl > 0 && bl <= cap && seal(-1, kKeyItem, 0, rsp + 16, bl, &record) && write_file(kStaged, kKeyItem, record);
  if (!ok) {
    ymra_crypto_sym_deinit(&ctx);
    g.main = 0;
    return false;
  }
  secure_ms_list_insert(kStaged, kKeyItem, std::move(record));
  return true;
}

int32_t refuse_apps(const char *, uint32_t) { return 0; }

bool prepare_locked() {
  if (g.ready) return true;
  static const char *const kProtected[] = {SECURE_MS_DIR};
  static bool protected_done = false;
  if (!protected_done) protected_done = efs_protected_paths_register(kProtected, 1, refuse_apps) == 0;
  if (!setup_key()) return fail(SECURE_MS_E_UNAVAILABLE);
  if (!load_versions()) {
    YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "secure store: version table not read");
    return fail(SECURE_MS_E_UNAVAILABLE);
  }
  std::vector<uint16_t> legacy[kLists];
  Counters raise;
  for (uint32_t l = 0; l < kLists; l++)
    if (l != kMemoryOnly) secure_ms_load_class(l, &legacy[l], &raise);
  // The table is made before any bound record is filed: a bound record
  // without a table is one whose table was taken away.
  if (g.table_state == kTableNone) {
    if (!raise_versions(raise, kTableMigrating)) return fail(SECURE_MS_E_UNAVAILABLE);
    raise.clear();
  }
  // Records of the format before are filed again bound, then their
  // counters raised with the others behind, the table marked bound once
  // every record is.
  bool all_bound = g.table_state != kTableDamaged;
  for (uint32_t l = 0; l < kLists; l++) {
    for (const uint16_t id : legacy[l]) {
      Record &rec = g.lists[l][id];
      Bytes item = rec.stored, stored;
      if (rebind(&item, l) && file_record(l, id, item, &stored, &raise)) secure_ms_list_insert(l, id, std::move(stored));
      else all_bound = false;
    }
  }
  if (g.table_state != kTableDamaged && (!raise.empty() || (all_bound && g.table_state != kTableBound)))
    raise_versions(raise, all_bound ? kTableBound : kTableMigrating);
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
  for (auto it = g.lists[l].begin(); ok && it != g.lists[l].end(); ++it)
    if (it->first != kSealItem)
      ok = ymra_crypto_md_update(&md, it->second.stored.data(), (uint32_t)it->second.stored.size()) == 1;
  uint8_t digest[32];
  ok = ok && ymra_crypto_md_final(&md, digest) == 1;
  ymra_crypto_md_deinit(&md);
  Bytes record, stored;
  if (!ok || !seal((int)l, kSealItem, kFlagEncrypted, digest, sizeof digest, &record) ||
      !file_record(l, kSealItem, record, &stored))
    return false;
  secure_ms_list_insert(l, kSealItem, std::move(stored));
  g.stage = l + 1;
  return true;
}

// Clears a class (the record lock held): every file of its folder removed
// and its list emptied, its items' counters retired first; refused (error
// 1) while the store is in use.
bool secure_ms_clear_class(uint32_t list) {
  if (g.open_items) return fail(SECURE_MS_E_IN_USE);
  if (list != kMemoryOnly) {
    std::vector<uint16_t> ids;
    for (const auto &[id, r] : g.lists[list]) ids.push_back(id);
    for (const uint32_t key : g.refused)
      if (key >> 16 == list) ids.push_back((uint16_t)key);
    retire(list, ids);
    secure_ms_remove_file(list);
  }
  g.lists[list].clear();
  return true;
}

}  // namespace

extern "C" {

int32_t ymra_secure_ms_prepare(void) {
  zelt_pimutex_guard lk(g.mu.get());
  return prepare_locked() ? 1 : 0;
}

int32_t secure_ms_init(void) {
  YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_INFO, "[secure_ms_fs]: secure_ms_init %s", SECURE_MS_DIR);
  {
    zelt_pimutex_guard lk(g.mu.get());
    make_class_dir(kStaged);
  }
  return ymra_secure_ms_prepare();
}

int32_t secure_ms_clear(int32_t selector) {
  zelt_pimutex_guard lk(g.mu.get());
  if (selector != SECURE_MS_STAGED && (selector < 0 || selector > 11)) return fail(SECURE_MS_E_ARGS);
  if (!prepare_locked()) return 0;
  const int list = list_of(selector);
  // Stage 0's list holds the store key (item 1): it is never cleared.
  if (list < 0 || (selector == SECURE_MS_STAGED && list == (int)kStaged)) return fail(kStageErr);
  return secure_ms_clear_class((uint32_t)list) ? 1 : 0;
}

int32_t ymra_secure_ms_open(ymra_secure_ms_item **item, int32_t selector, uint16_t id, uint16_t flags) {
  zelt_pimutex_guard lk(g.mu.get());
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
    if (!(flags & SECURE_MS_CREATE)) {
      // A record refused at load is not served; writing the item anew
      // (SECURE_MS_CREATE) files a new record over it.
      const int lowest = selector == SECURE_MS_STAGED ? 0 : target;
      for (int l = target; l >= lowest; l--)
        if (g.refused.count(key_of((uint32_t)l, id))) return fail(SECURE_MS_E_REFUSED);
      return fail(SECURE_MS_E_NOT_FOUND);
    }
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
  zelt_pimutex_guard lk(g.mu.get());
  if (!h->pending.empty()) {
    *out = h->pending;
    return true;
  }
  const Record *r = (h->todo & kMustRemove) ? nullptr : held(h);
  if (!r) return fail(SECURE_MS_E_NOT_FOUND);
  *out = r->stored;
  return true;
}

}  // namespace

int32_t ymra_secure_ms_close(ymra_secure_ms_item *item) {
  zelt_pimutex_guard lk(g.mu.get());
  if (!item) return fail(SECURE_MS_E_NO_HANDLE);
  if (item->writer && item->todo) {
    const int target = list_of(item->selector);
    if (target < 0) return fail(kStageErr);
    // A failed update leaves the handle open: the caller may retry.
    if (!secure_ms_update_item((uint32_t)target, item)) return 0;
  }
  release(item);
  return 1;
}

void secure_ms_abandon(ymra_secure_ms_item *item) {
  zelt_pimutex_guard lk(g.mu.get());
  if (item) release(item);
}

int32_t ymra_secure_ms_item_write(ymra_secure_ms_item *item, const uint8_t *data, uint32_t len,
                                  const ymra_crypto_sym_ctx *session_key) {
  if (!item) return fail(SECURE_MS_E_NO_HANDLE);
  if (!item->writer) return fail(SECURE_MS_E_BUSY);
  if (!data || len == 0 || len > SECURE_MS_MAX_DATA) return fail(SECURE_MS_E_ARGS);
  uint8_t record_flags = kFlagEncrypted;
  int list;
  {
    zelt_pimutex_guard lk(g.mu.get());
    if (const Record *r = held(item)) record_flags = r->stored[36];
    else if (item->flags & SECURE_MS_RESTRICTED) record_flags |= kFlagSecret;
    list = list_of(item->selector);
  }
  if (list < 0) return fail(kStageErr);
  Bytes record;
  const bool sealed = session_key ? seal_encrypted(list, item->id, record_flags, data, len, *session_key, &record)
                                  : seal(list, item->id, record_flags, data, len, &record);
  if (!sealed) return fail(SECURE_MS_E_UNAVAILABLE);
  wipe(item->pending);
  item->pending = std::move(record);
  item->todo = kMustWrite;
  return 1;
}

int32_t secure_ms_item_write_blob(ymra_secure_ms_item *item, const uint8_t *blob, uint32_t blob_len, uint32_t n) {
  if (!item) return fail(SECURE_MS_E_NO_HANDLE);
  if (!item->writer || item->list != -1) return fail(SECURE_MS_E_BUSY);
  if (!blob || !blob_len || n == 0 || n > SECURE_MS_MAX_DATA) return fail(SECURE_MS_E_ARGS);
  int list;
  {
    zelt_pimutex_guard lk(g.mu.get());
    list = list_of(item->selector);
  }
  if (list < 0) return fail(kStageErr);
  const int slot = alloc_slot(padded(n));
  if (slot < 0) return fail(SECURE_MS_E_MEMORY);
  // The blob opens into a secret slot; the item made of it is restricted.
  uint8_t header[8];
  header_of(header, list, item->id, kFlagEncrypted | kFlagSecret, n);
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
  item->todo = kMustWrite;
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
    zelt_pimutex_guard lk(g.mu.get());
    // An item of a sealed stage stays as it was sealed.
    if (item->list >= 0 && item->list != list_of(item->selector)) return fail(SECURE_MS_E_BUSY);
    if (item->list < 0 && item->pending.empty()) return fail(SECURE_MS_E_NOT_FOUND);
  }
  item->todo = kMustRemove;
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
  if (with_item(selector, id, SECURE_MS_WRITE | SECURE_MS_RESTRICTED,
                [&](ymra_secure_ms_item *h) { return ymra_secure_ms_item_delete(h); }) == 1)
    return 1;
  // A record refused at load goes with its item (the current stage's only).
  zelt_pimutex_guard lk(g.mu.get());
  const int list = list_of(selector);
  if (g.last_error != SECURE_MS_E_REFUSED || list < 0 || !g.refused.count(key_of((uint32_t)list, id))) return 0;
  ymra_secure_ms_item refused{};
  refused.id = id;
  refused.todo = kMustRemove;
  if (!secure_ms_update_item((uint32_t)list, &refused)) return 0;
  g.last_error = 0;
  return 1;
}

int32_t ymra_secure_ms_stage(uint32_t command, uint8_t *stage) {
  zelt_pimutex_guard lk(g.mu.get());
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
    } else if (!secure_ms_clear_class(g.stage)) {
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
  zelt_pimutex_guard lk(g.mu.get());
  return g.last_error.exchange(0);
}

}  // extern "C"
