// Directory-entry names: how (directory inode, name) becomes a database
// key, how names too long for a key are kept in continuation records, and
// how a directory is listed by walking the keys with its prefix.
//
// Key: 'd', the directory's inode (u32 LE), then nothing for ".", one zero
// byte for "..", the name itself below 104 bytes, or for longer names the
// first 8 bytes, the MD5 digest of the whole name and a sequence byte 0.
// Continuation records share the long key with sequence bytes 1, 2, 3 and
// hold 'L' plus the next 108 bytes of the name.
//
// Two different long names with the same first 8 bytes and the same digest
// share one key. The digest is not trusted to tell them apart: lookup,
// store and remove of a long name compare the full name kept in the
// continuation records, so a colliding name is never taken for the stored
// one (it is absent to a lookup and cannot be stored: no room for it).
//
// The key and value buffers are shared statics, valid until the next call;
// all calls run under the global file-system lock.
#include <cstring>

#include "err.h"
#include "fs_efs2.h"
#include "zelt.h"

namespace {

constexpr const char *kFile = "fs_diname";
constexpr uint8_t kKeyDir = 'd';
constexpr uint32_t kKeyPrefix = 5;
constexpr uint32_t kLongNameMin = 104;
constexpr uint32_t kLongPrefix = 8;
constexpr uint32_t kDigestBytes = 16;
constexpr uint32_t kLongKeyBytes = kKeyPrefix + kLongPrefix + kDigestBytes + 1;  // 30
constexpr uint32_t kPieceBytes = 108;

uint8_t g_key[kEfs2KeyMax];
uint32_t g_key_len;
uint8_t g_value[kEfs2ValueMax + 1];
uint32_t g_value_len = 0xFFFFFFFFu;

void key_prefix(uint8_t *k, uint32_t dir) {
  k[0] = kKeyDir;
  put32(k + 1, dir);
}

// Whether the continuation records of the long key (sequence byte 0 at
// the end) spell exactly `name`. Leaves g_key and g_value alone.
bool long_name_matches(fs_db *db, const uint8_t *key, uint32_t klen, const char *name,
                       uint32_t len) {
  uint8_t k[kLongKeyBytes];
  std::memcpy(k, key, klen);
  uint8_t v[kEfs2ValueMax + 1];
  for (uint32_t off = 0; off < len;) {
    k[klen - 1]++;
    uint32_t vlen = sizeof v;
    if (fs_db_lookup(db, k, klen, v, &vlen) != 0 || vlen < 1 || v[0] != kValLongName) return false;
    const uint32_t piece = vlen - 1;
    if (piece == 0 || piece > len - off || std::memcmp(v + 1, name + off, piece) != 0) return false;
    off += piece;
  }
  // No further piece: a longer stored name is another name.
  k[klen - 1]++;
  uint32_t vlen = sizeof v;
  return fs_db_lookup(db, k, klen, v, &vlen) != 0;
}

// For a long key that is present: whether it belongs to another name.
bool other_long_name(fs_db *db, uint32_t klen, const char *name, uint32_t len) {
  uint8_t v[kEfs2ValueMax + 1];
  uint32_t vlen = sizeof v;
  if (fs_db_lookup(db, g_key, klen, v, &vlen) != 0) return false;
  return !long_name_matches(db, g_key, klen, name, len);
}

}  // namespace

uint32_t fs_efs2_name_key(uint32_t dir, const char *name, uint32_t len, int *is_long) {
  if (len > EFS_NAME_MAX) ERR_FATAL_AT(kFile, __LINE__, len, 0, 0);
  key_prefix(g_key, dir);
  *is_long = 0;
  if ((len == 1 && name[0] == '.') || len == 0) {
    g_key_len = kKeyPrefix;
  } else if (len == 2 && name[0] == '.' && name[1] == '.') {
    g_key[kKeyPrefix] = 0;
    g_key_len = kKeyPrefix + 1;
  } else if (len < kLongNameMin) {
    std::memcpy(g_key + kKeyPrefix, name, len);
    g_key_len = kKeyPrefix + len;
  } else {
    std::memcpy(g_key + kKeyPrefix, name, kLongPrefix);
    md5_ctx c;
    md5_init(&c);
    md5_update(&c, name, len);
    md5_final(g_key + kKeyPrefix + kLongPrefix, &c);
    g_key[kLongKeyBytes - 1] = 0;
    g_key_len = kLongKeyBytes;
    *is_long = 1;
  }
  return g_key_len;
}

int fs_efs2_entry_store(fs_db *db, const char *name, uint32_t len, uint32_t dir,
                        const uint8_t *value, uint32_t value_len, uint32_t group, int replace,
                        int *is_new) {
  int is_long = 0;
  const uint32_t klen = fs_efs2_name_key(dir, name, len, &is_long);
  if (value_len > kEfs2ValueMax) ERR_FATAL_AT(kFile, __LINE__, value_len, 0, 0);
  *is_new = 0;
  if (is_long && other_long_name(db, klen, name, len)) return -EFS_ENOSPC;
  if (replace) {
    const int rc = fs_db_replace(db, g_key, klen, value, value_len, group);
    if (rc == 0) return 0;
    if (rc != FS_DB_MISSING) return rc;
  }
  int rc = fs_db_insert(db, g_key, klen, value, value_len, group);
  if (rc == FS_DB_EXISTS) return -EFS_ENOSPC;
  if (rc != 0) return rc;
  *is_new = 1;
  if (is_long) {
    uint8_t piece[1 + kPieceBytes];
    piece[0] = kValLongName;
    for (uint32_t off = 0; off < len; off += kPieceBytes) {
      const uint32_t n = len - off < kPieceBytes ? len - off : kPieceBytes;
      std::memcpy(piece + 1, name + off, n);
      g_key[klen - 1]++;
      rc = fs_db_insert(db, g_key, klen, piece, 1 + n, group);
      if (rc == FS_DB_EXISTS) return -EFS_ENOSPC;
      if (rc != 0) return rc;
    }
  }
  return 0;
}

int fs_efs2_key_lookup(fs_db *db, const uint8_t *key, uint32_t key_len) {
  if (key != g_key) {
    std::memcpy(g_key, key, key_len);
    g_key_len = key_len;
  }
  uint32_t len = sizeof g_value;
  const int rc = fs_db_lookup(db, g_key, key_len, g_value, &len);
  if (rc != 0) {
    g_value_len = 0xFFFFFFFFu;
    return rc == FS_DB_EIO ? -EFS_EIO : -EFS_ENOENT;
  }
  g_value_len = len;
  return 0;
}

int fs_efs2_entry_lookup(fs_db *db, const char *name, uint32_t len, uint32_t dir) {
  int is_long = 0;
  const uint32_t klen = fs_efs2_name_key(dir, name, len, &is_long);
  const int rc = fs_efs2_key_lookup(db, g_key, klen);
  if (rc == 0 && is_long && !long_name_matches(db, g_key, klen, name, len)) {
    g_value_len = 0xFFFFFFFFu;
    return -EFS_ENOENT;
  }
  return rc;
}

void fs_efs2_last_key(const uint8_t **key, uint32_t *len) {
  *key = g_key;
  *len = g_key_len;
}

void fs_efs2_last_value(const uint8_t **value, uint32_t *len) {
  if (g_value_len == 0xFFFFFFFFu) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  *value = g_value;
  *len = g_value_len;
}

int fs_efs2_key_remove(fs_db *db, const uint8_t *key, uint32_t key_len) {
  uint8_t k[kEfs2KeyMax];
  std::memcpy(k, key, key_len);
  const int rc = fs_db_delete(db, k, key_len);
  if (rc != 0) return rc == FS_DB_EIO ? -EFS_EIO : -EFS_ENOENT;
  const bool is_long = key_len == kLongKeyBytes && k[key_len - 1] == 0;
  if (is_long) {
    do {
      k[key_len - 1]++;
    } while (fs_db_delete(db, k, key_len) == 0);
  }
  return 0;
}

int fs_efs2_entry_remove(fs_db *db, const char *name, uint32_t len, uint32_t dir) {
  int is_long = 0;
  const uint32_t klen = fs_efs2_name_key(dir, name, len, &is_long);
  if (is_long && other_long_name(db, klen, name, len)) return -EFS_ENOENT;
  return fs_efs2_key_remove(db, g_key, klen);
}

fs_db_cursor *fs_efs2_dir_open(fs_db *db, uint32_t dir) {
  uint8_t k[kKeyPrefix];
  key_prefix(k, dir);
  return fs_db_open_cursor(db, k, kKeyPrefix);
}

int fs_efs2_dir_read(fs_db_cursor *c, uint32_t dir, efs_dirent *ent) {
  ent->d_stats_present = 0;
  uint8_t k[kEfs2KeyMax];
  uint32_t klen = sizeof k;
  int rc = fs_db_cursor_key(c, k, &klen);
  if (rc == FS_DB_EOF) return -EFS_EEOF;
  if (rc != 0) return rc;
  if (klen < kKeyPrefix || k[0] != kKeyDir || le32(k + 1) != dir) return -EFS_EEOF;
  if (klen > 7 && k[klen - 1] == 0) {
    // A long name: gather its continuation records.
    uint32_t n = 0;
    uint8_t seq = 1;
    for (;;) {
      if (fs_db_cursor_next(c) != 0) break;
      uint8_t k2[kEfs2KeyMax];
      uint32_t k2len = sizeof k2;
      if (fs_db_cursor_key(c, k2, &k2len) != 0) break;
      if (k2len != klen || std::memcmp(k2, k, klen - 1) != 0 || k2[klen - 1] != seq) break;
      uint8_t v[kEfs2ValueMax + 1];
      uint32_t vlen = sizeof v;
      const int vrc = fs_db_cursor_value(c, v, &vlen);
      if (vrc == FS_DB_EIO) return -EFS_EIO;
      if (vrc != 0 || vlen < 1 || v[0] != kValLongName) ERR_FATAL_AT(kFile, __LINE__, seq, vlen, 0);
      uint32_t piece = vlen - 1;
      if (n + piece > EFS_NAME_MAX) piece = EFS_NAME_MAX - n;
      std::memcpy(ent->d_name + n, v + 1, piece);
      n += piece;
      seq++;
    }
    ent->d_name[n] = '\0';
    return 0;
  }
  if (klen == kKeyPrefix) {
    std::strcpy(ent->d_name, ".");
  } else if (klen == kKeyPrefix + 1 && k[kKeyPrefix] == 0) {
    std::strcpy(ent->d_name, "..");
  } else {
    const uint32_t n = klen - kKeyPrefix;
    std::memcpy(ent->d_name, k + kKeyPrefix, n);
    ent->d_name[n] = '\0';
  }
  fs_db_cursor_next(c);
  return 0;
}

int fs_efs2_dir_close(fs_db_cursor *c) {
  if (c) fs_db_close_cursor(c);
  return 0;
}
