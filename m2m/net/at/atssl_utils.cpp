// The AT secure-socket service's records: the ten SSL IDs' settings and
// holders, their stored configuration files, the security data and its
// flags.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "atpdp.h"
#include "atssl.h"
#include "atssl_internal.h"
#include "efs.h"
#include "ymra_fs.h"
#include "ymra_os.h"
#include "ymra_pdp.h"
#include "ymra_trace.h"
#include "zelt.h"

namespace {

#define TRACE_ERR(...) YMRA_TRACE(TC_SOCKET, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)

// SSL ID n lives at index n - 1 here and in the tables below. atssl_utils_get_var hands out
// addresses inside these arrays, so they must stay in place for the life of the program.
atssl_instance g_inst[ATSSL_ID_MAX];
atssl_sec_data_flags g_sec_flags[ATSSL_SECDATA_MAX];
// One word per preloaded CA slot. Only the bit of value 2 is changed one at a time, by
// atssl_utils_update_sec_data_flags; a loaded record replaces the whole word.
uint16_t atssl_preloaded_ca_flags[ATSSL_PRELOADED_MAX];
uint8_t atssl_shared_ssl_status = 0;

// Lock and unlock of an SSL ID are one step under this mutex: the FTP,
// MQTT and HTTP tasks race the AT task on the owner test.
zelt_mutex_t g_lock_mtx;

// One kind of stored record: the stem of its file name, its full length in bytes with the two-byte
// header, and how many numbered files it has.
struct KindInfo {
  const char *base;
  uint32_t size;
  uint32_t ids;
};
// The row index is the kind number that callers pass, so the order must match the ATSSL_CFG_
// constants. A size is 2 header bytes plus 2 per field: 22 is ten fields, 12 is five, 4 is one.
constexpr KindInfo kKinds[] = {
    {"sslseccfg_conf", 6, ATSSL_ID_MAX}, {"sslseccfg2_conf", 12, ATSSL_ID_MAX},
    {"sslsecdata_conf", 6, ATSSL_SECDATA_MAX}, {"sslcfg_conf", 22, ATSSL_ID_MAX},
    {"sslen_conf", 4, ATSSL_ID_MAX}, {"sslsecCA_conf", 6, ATSSL_PRELOADED_MAX},
};
constexpr uint32_t kKindCount = sizeof kKinds / sizeof kKinds[0];
// The local record buffers have this length and are filled by kKinds[].size, so it must not fall
// below the largest size in the table.
constexpr uint32_t kRecordMax = 22;

bool kind_ok(uint32_t kind) { return kind < kKindCount; }
// The kind is tested first: the && keeps an unknown kind from indexing kKinds.
bool id_ok(uint32_t id, uint32_t kind) { return kind_ok(kind) && id >= 1 && id <= kKinds[kind].ids; }

// Fields are 16-bit, low byte first, and start after the two header bytes. Field 1 holding 300
// (0x012C) is 0x2C at byte 4 and 0x01 at byte 5; field 9 ends at byte 21, the last of a 22-byte
// record.
uint16_t get16(const uint8_t *r, uint32_t field) { return (uint16_t)(r[2 + 2 * field] | (r[3 + 2 * field] << 8)); }
void put16(uint8_t *r, uint32_t field, uint32_t v) {
  r[2 + 2 * field] = (uint8_t)v;
  r[3 + 2 * field] = (uint8_t)(v >> 8);
}

// The default cid of the #SSLCFG record: the modem's default context, 1
// when it cannot be had.
// During start-up the modem is not asked: its internal AT channel runs
// only once the AT engine has started, after the feature inits. The
// #SSLCFG defaults then stay in memory with cid 1 and their files are
// written by the first #SSLCFG or a later start-up.
bool g_starting = false;

// Falls back to 1 on each failure, also when the modem reports a cid outside 1 to ATPDP_CID_MAX,
// so a default record gets a usable number whatever happens.
uint8_t default_cid() {
  ymra_pdp_handle h = nullptr;
  uint8_t cid = 1;
  if (g_starting) return cid;
  if (ymra_pdp_init(&h, nullptr, nullptr) == 1) {
    if (atpdp_utils_get_default_cid(h, &cid) != 1 || cid < 1 || cid > ATPDP_CID_MAX) cid = 1;
    ymra_pdp_deinit(h);
  }
  return cid;
}

// Copies a record's fields into memory without checking anything: the caller has already passed id
// and kind through id_ok. The header bytes are not looked at. An enable record matches no case and
// changes nothing, because its flag has to go through the lock in apply_enable.
void apply_record(uint32_t id, uint32_t kind, const uint8_t *r) {
  if (kind == ATSSL_CFG_SECDATA) {
    g_sec_flags[id - 1] = {get16(r, 0), get16(r, 1)};
    return;
  }
  if (kind == ATSSL_CFG_SECCA) {
    atssl_preloaded_ca_flags[id - 1] = get16(r, 0);
    return;
  }
  // The two kinds handled above count their own indexes, not SSL IDs, so g_inst is only indexed
  // once they are out of the way.
  atssl_instance &in = g_inst[id - 1];
  switch (kind) {
    case ATSSL_CFG_SECCFG:
      in.cipher_suite = get16(r, 0);
      in.auth_mode = get16(r, 1);
      // Derived, not stored, so it has to be worked out again whenever the suite changes: 13 gives
      // 0, 14 gives 1.
      in.cipher_is_hex = in.cipher_suite > 13 ? 1 : 0;
      break;
    case ATSSL_CFG_SECCFG2:
      // A stored 0 becomes 4, the value the default record carries, so memory never takes a
      // version of 0 from a file.
      in.version = get16(r, 0) == 0 ? 4 : get16(r, 0);
      in.SNI = get16(r, 1);
      in.cust_CA = get16(r, 2);
      in.preloaded_CA = get16(r, 3);
      in.MinVersion = get16(r, 4);
      break;
    case ATSSL_CFG_SSLCFG:
      in.cid = (uint8_t)get16(r, 0);
      in.pktSz = get16(r, 1);
      in.maxTo = get16(r, 2);
      in.defTo = get16(r, 3);
      in.txTo = get16(r, 4);
      in.skipHostMismatch = get16(r, 5);
      in.SSLSRingMode = (uint8_t)get16(r, 6);
      in.equalizeTx = get16(r, 7);
      in.NoCarrierMode = get16(r, 8);
      in.connTo = get16(r, 9);
      break;
    default:
      break;
  }
}

// Takes or lets go of the #SSL commands' lock by a stored enable flag.
bool apply_enable(uint32_t id, uint16_t enabled) {
  // Only the exact value 1 takes the lock; any other stored value goes to the release branch. Both
  // branches act as ATSSL_OWNER_AT, so an ID held by another owner makes either of them fail.
  if (enabled == 1) {
    if (atssl_utils_lock_instance(id, ATSSL_OWNER_AT) != 1) {
      TRACE_ERR("[%s] ERROR cannot set SSL lock on ID %d", __func__, (int)id);
      return false;
    }
  } else if (atssl_utils_unlock_instance(id, ATSSL_OWNER_AT) != 1) {
    TRACE_ERR("[%s] ERROR cannot remove SSL lock on ID %d", __func__, (int)id);
    return false;
  }
  return true;
}

// Gives 0 when the path was there, 1 when it was made and -1 when making it failed.
int mkdir_if_absent(const char *path) {
  struct efs_stat st{};
  if (ymra_fs_stat(path, &st) == 0) return 0;
  return ymra_fs_mkdir(path, 0660) == 0 ? 1 : -1;
}

// Every level of a path made when absent.
void mkdirs(const char *path) {
  // A working copy, since the loop cuts the string at each slash in turn. Paths longer than 63
  // characters would be cut here.
  char p[64];
  std::snprintf(p, sizeof p, "%s", path);
  // Starting one character in skips the leading slash, which would otherwise name an empty path. A
  // level is made only when a slash follows it: "/a/b/" makes "/a" and "/a/b", while "/a/b" makes
  // only "/a". That is why the callers append "/".
  for (char *s = p + 1; *s; s++) {
    if (*s != '/') continue;
    *s = 0;
    mkdir_if_absent(p);
    *s = '/';
  }
}

// The configuration directory (and every folder above it) made when
// absent: 1 when it was absent, 0 when it was there.
int32_t atssl_utils_create_config_dir() {
  struct efs_stat st{};
  // Must be asked before mkdirs runs: afterwards the directory exists and a first start could no
  // longer be told from a later one.
  const bool had = ymra_fs_stat(ATSSL_CONF_DIR, &st) == 0;
  mkdirs(ATSSL_CONF_DIR "/");
  return had ? 0 : 1;
}

// A result of 1 means the question was answered, not that the file is there: that is in *exists.
// Any failing stat counts as absent, with size 0; -1 is for null arguments.
int32_t atssl_utils_check_file_status(const char *path, uint8_t *exists, uint32_t *size) {
  if (!path || !exists || !size) return -1;
  struct efs_stat st{};
  if (ymra_fs_stat(path, &st) == 0) {
    *exists = 1;
    *size = st.st_size;
  } else {
    *exists = 0;
    *size = 0;
  }
  return 1;
}

int32_t atssl_utils_delete_file(const char *path) {
  uint8_t exists = 0;
  uint32_t size = 0;
  if (atssl_utils_check_file_status(path, &exists, &size) != 1) return 0;
  // An absent file counts as deleted, so repeating a delete or a reset succeeds.
  if (!exists) return 1;
  return ymra_fs_unlink(path) == 0 ? 1 : 0;
}

// Where one type of security data is kept: folder, file name stem and highest index.
struct SecType {
  const char *dir;
  const char *base;
  uint32_t max;
};
// The row index is the data type, and for the first three rows also the bit number in the flags
// word: certificate 1, CA 2, key 4. Moving a row would change both the paths and the meaning of
// flags already stored. The preloaded CA must stay last, because the range checks compare against
// it.
constexpr SecType kSecTypes[] = {
    {ATSSL_CONF_DIR, "ClientCert", ATSSL_SECDATA_MAX},
    {ATSSL_CONF_DIR, "CACert", ATSSL_SECDATA_MAX},
    {ATSSL_CONF_DIR, "ClientKey", ATSSL_SECDATA_MAX},
    {ATSSL_PRELOADED_DIR, "preload_CACert", ATSSL_PRELOADED_MAX},
};

void wipe_free(uint8_t *p, uint32_t n) {
  if (!p) return;
  // Written through a volatile pointer so that the compiler cannot drop the zeroing as dead stores
  // ahead of the free.
  volatile uint8_t *v = p;
  for (uint32_t i = 0; i < n; i++) v[i] = 0;
  ymra_os_free(p);
}

// Application modules keep out of the service's folders: the key and the
// certificates are the firmware's own.
int refuse_apps(const char *, uint32_t) { return 0; }
// The number of entries is passed as a literal 2 in atssl_utils_var_init; a new path here needs
// that count raised too.
constexpr const char *kProtected[] = {ATSSL_CONF_DIR, "/nv/item_files/ostrel/ssl_cert"};

}  // namespace

extern "C" {

// Stores in *out the address of the live variable, not a copy, so the caller reads and writes the
// service's state directly and without g_lock_mtx. Gives 1 on success, 0 for an unknown variable
// and -1 for a bad id or a null out.
int32_t atssl_utils_get_var(uint32_t variable, uint32_t id, void *out) {
  // The upper limit of id depends on what is asked for. The shared status has no id of its own,
  // yet the call still needs one in the SSL ID range.
  uint32_t max = ATSSL_ID_MAX;
  if (variable == ATSSL_VAR_SECDATA_FLAGS) max = ATSSL_SECDATA_MAX;
  if (variable == ATSSL_VAR_PRELOADED) max = ATSSL_PRELOADED_MAX;
  if (variable > ATSSL_VAR_VERSION) {
    TRACE_ERR("[atssl_utils_get_var] ERROR wrong variable %d", (int)variable);
    return 0;
  }
  if (id < 1 || id > max) {
    TRACE_ERR("[%s] SSL ID out of range", __func__);
    return -1;
  }
  if (!out) return -1;
  void **o = static_cast<void **>(out);
  atssl_instance &in = g_inst[id - 1];
  switch (variable) {
    case ATSSL_VAR_INSTANCE: *o = &in; break;
    case ATSSL_VAR_CIPHER: *o = &in.cipher_suite; break;
    case ATSSL_VAR_AUTH: *o = &in.auth_mode; break;
    case ATSSL_VAR_SNI: *o = &in.SNI; break;
    case ATSSL_VAR_SHARED: *o = &atssl_shared_ssl_status; break;
    case ATSSL_VAR_SECDATA_FLAGS: *o = &g_sec_flags[id - 1]; break;
    case ATSSL_VAR_PRELOADED: *o = &atssl_preloaded_ca_flags[id - 1]; break;
    // ATSSL_VAR_VERSION ends up here, the highest number the check above lets through.
    default: *o = &in.version; break;
  }
  return 1;
}

// Takes an ID that is free (owner 0) or already held by the same owner. No count is kept: two
// locks by one owner are ended by a single unlock. Gives 1 when held, otherwise 0.
int32_t atssl_utils_lock_instance(uint32_t id, uint32_t owner) {
  if (id < 1 || id > ATSSL_ID_MAX) return 0;
  zelt_lock_guard g(&g_lock_mtx);
  atssl_instance &in = g_inst[id - 1];
  if (in.owner != 0 && in.owner != owner) {
    TRACE_ERR("[%s] ERROR, SSL ID: %d already locked by: %d", __func__, (int)id, (int)in.owner);
    return 0;
  }
  // The modem is told before the record changes, so when it refuses, owner and locked keep their
  // former values.
  if (atssl_set_ssl_modem_state(1) != 1) {
    TRACE_ERR("[%s] ERROR, cannot lock modem", __func__);
    return 0;
  }
  in.owner = (uint8_t)owner;
  in.locked = 1;
  return 1;
}

// Another owner's lock is refused, but an ID nobody holds passes the test: it gives 1 and the
// modem is still told. atssl_utils_fs_read_config avoids that call for IDs that are disabled and
// not locked.
int32_t atssl_utils_unlock_instance(uint32_t id, uint32_t owner) {
  if (id < 1 || id > ATSSL_ID_MAX) return 0;
  zelt_lock_guard g(&g_lock_mtx);
  atssl_instance &in = g_inst[id - 1];
  if (in.owner != 0 && in.owner != owner) {
    TRACE_ERR("[%s] ERROR, SSL ID: %d locked by another app: %d", __func__, (int)id, (int)in.owner);
    return 0;
  }
  if (atssl_set_ssl_modem_state(0) != 1) {
    TRACE_ERR("[%s] ERROR, cannot unlock modem", __func__);
    return 0;
  }
  in.owner = 0;
  in.locked = 0;
  return 1;
}

// Builds the file path and reports the record length that goes with it. Kind 3 with ID 7 gives
// "sslcfg_conf_07" in the configuration directory and 22 bytes. Every refusal is -1 and leaves
// both outputs as they were.
int32_t atssl_utils_get_config_path(uint32_t id, uint32_t kind, char *path, uint32_t size, uint32_t *record_size) {
  if (!path || !record_size || size > 64) return -1;  // paths are at most 63 characters
  if (!kind_ok(kind)) {
    TRACE_ERR("[%s] unknown config", __func__);
    return -1;
  }
  if (!id_ok(id, kind)) {
    TRACE_ERR("[%s] SSL ID out of range", __func__);
    return -1;
  }
  std::snprintf(path, size, "%s/%s_%02d", ATSSL_CONF_DIR, kKinds[kind].base, (int)id);
  *record_size = kKinds[kind].size;
  return 1;
}

// Builds a complete default record in the caller's buffer, which must hold the kind's size;
// kRecordMax is enough for all of them. Nothing is applied or written here. Kinds without a case
// of their own keep zero fields: disabled, or no security data flags.
int32_t atssl_utils_get_default_config(uint32_t id, uint32_t kind, uint8_t *record) {
  if (!record) return -1;
  if (!kind_ok(kind)) {
    TRACE_ERR("[%s] ERROR unknown config: %d, ID: %d", __func__, (int)kind, (int)id);
    return -1;
  }
  if (!id_ok(id, kind)) return -1;
  std::memset(record, 0, kKinds[kind].size);
  // The header is the zero-based index, then the ID itself: ID 3 starts with the bytes 2, 3.
  record[0] = (uint8_t)(id - 1);
  record[1] = (uint8_t)id;
  switch (kind) {
    case ATSSL_CFG_SECCFG:
      put16(record, 0, 0);
      put16(record, 1, 1);  // the server is checked by default
      break;
    case ATSSL_CFG_SECCFG2:
      put16(record, 0, 4);
      put16(record, 1, 0);
      put16(record, 2, 1);
      put16(record, 3, 1);
      put16(record, 4, 3);  // TLS 1.2 at the least by default
      break;
    case ATSSL_CFG_SSLCFG: {
      // The order is that of the fields in apply_record: cid, pktSz, maxTo, defTo, txTo,
      // skipHostMismatch, SSLSRingMode, equalizeTx, NoCarrierMode, connTo. Adding a field means
      // changing both places, the record size in kKinds and the loop's count.
      const uint16_t v[] = {default_cid(), 300, 90, 100, 50, 0 /* host name checked */, 0, 0, 0, 0};
      for (uint32_t i = 0; i < 10; i++) put16(record, i, v[i]);
      break;
    }
    case ATSSL_CFG_SECCA:
      // Slot 1 starts with the bit of value 2 on, the one atssl_utils_update_sec_data_flags sets
      // for a preloaded certificate; the other slots start at 0.
      put16(record, 0, id == 1 ? 2 : 0);
      break;
    default:
      break;
  }
  return 1;
}

// Changes memory only; atssl_utils_fs_write_default_config is its counterpart for the file. The
// default of the enable kind is off, which means letting go of the lock, so it can fail when
// another owner holds the ID.
int32_t atssl_utils_set_default_config(uint32_t id, uint32_t kind) {
  if (!id_ok(id, kind)) return -1;
  if (kind == ATSSL_CFG_SSLEN) return apply_enable(id, 0) ? 1 : 0;
  uint8_t r[kRecordMax];
  if (atssl_utils_get_default_config(id, kind, r) != 1) return 0;
  apply_record(id, kind, r);
  return 1;
}

int32_t atssl_utils_fs_write_config(uint32_t id, uint32_t kind, const uint8_t *record, uint32_t length) {
  if (!record || !id_ok(id, kind)) return -1;
  char path[64];
  uint32_t size = 0;
  if (atssl_utils_get_config_path(id, kind, path, sizeof path, &size) != 1) return 0;
  // Only a full record is accepted, so a caller cannot leave the tail of an earlier record behind
  // its own data.
  if (length != size) {
    TRACE_ERR("[atssl_utils_fs_write_config] ERROR config size missmatch");
    return 0;
  }
  // Only the SSLCFG file may be created here, since start-up can leave it unwritten while the
  // default cid is unknown. For the other kinds a missing file makes the open fail and the call
  // give 0.
  const uint32_t flags = YMRA_FS_O_WRONLY | (kind == ATSSL_CFG_SSLCFG ? YMRA_FS_O_CREAT : 0);
  const int fd = ymra_fs_open(path, flags, 0660);
  if (fd < 0) return 0;
  const int32_t n = ymra_fs_write(fd, record, length);
  ymra_fs_close(fd);
  // A record written in part is a failure: the command says so.
  if (n != (int32_t)length) {
    TRACE_ERR("[%s] short write %d of %d", __func__, (int)n, (int)length);
    return 0;
  }
  return 1;
}

int32_t atssl_utils_fs_write_default_config(uint32_t id, uint32_t kind) {
  if (!id_ok(id, kind)) return -1;
  // Reports success though nothing is written: atssl_utils_fs_read_config sets the defaults in
  // memory only after a 1 from here, and they are needed even while the file has to wait.
  if (kind == ATSSL_CFG_SSLCFG && atssl_check_default_cid() != 1) {
    TRACE_ERR("[%s] default cid not available yet, ID: %d", __func__, (int)id);
    return 1;
  }
  char path[64];
  uint32_t size = 0;
  uint8_t r[kRecordMax];
  if (atssl_utils_get_config_path(id, kind, path, sizeof path, &size) != 1 ||
      atssl_utils_get_default_config(id, kind, r) != 1)
    return 0;
  // Truncation matters when a file that is too long is being repaired: a leftover tail would keep
  // it above the record size, and the next read would reject it again.
  const int fd = ymra_fs_open(path, YMRA_FS_O_WRONLY | YMRA_FS_O_CREAT | YMRA_FS_O_TRUNC, 0660);
  if (fd < 0) return 0;
  const int32_t n = ymra_fs_write(fd, r, size);
  ymra_fs_close(fd);
  return n == (int32_t)size ? 1 : 0;
}

// Loads every ID of one kind in a first pass and puts the marked ones back to defaults in a
// second. The result is 0 as soon as one ID needed repair, even when the repair worked, so 0 means
// the stored configuration was not complete, not that memory is unset.
int32_t atssl_utils_fs_read_config(uint32_t kind) {
  if (!kind_ok(kind)) return 0;
  const KindInfo &k = kKinds[kind];
  // Indexed by id - 1 for every kind, so no kind may have more ids than ATSSL_ID_MAX.
  bool repair[ATSSL_ID_MAX] = {};
  int32_t result = 1;
  for (uint32_t id = 1; id <= k.ids; id++) {
    char path[64];
    uint32_t size = 0;
    uint8_t exists = 0;
    uint32_t fsize = 0;
    if (atssl_utils_get_config_path(id, kind, path, sizeof path, &size) != 1) {
      TRACE_ERR("[atssl_utils_fs_read_config] WARNING failed to get conf path for ID: %d", (int)id);
      repair[id - 1] = true;
      continue;
    }
    // A file shorter than the record is accepted as an older form; an empty one or one longer than
    // the record is not, and the upper bound also keeps the read inside r.
    if (atssl_utils_check_file_status(path, &exists, &fsize) != 1 || !exists || fsize > size || fsize == 0) {
      TRACE_ERR("[atssl_utils_fs_read_config] WARNING wrong file size or it does NOT exsist, ID: %d", (int)id);
      repair[id - 1] = true;
      continue;
    }
    const int fd = ymra_fs_open(path, YMRA_FS_O_RDONLY, 0);
    if (fd < 0) {
      repair[id - 1] = true;
      continue;
    }
    uint8_t r[kRecordMax] = {};
    // An older, shorter record: the fields it lacks keep their defaults.
    if (fsize < size) atssl_utils_get_default_config(id, kind, r);
    // Overlays the first fsize bytes on what r holds. A 10-byte sslseccfg2 file supplies fields 0
    // to 3, and MinVersion keeps its default of 3.
    const int32_t n = ymra_fs_read(fd, r, fsize);
    ymra_fs_close(fd);
    if (n != (int32_t)fsize) {
      TRACE_ERR("[atssl_utils_fs_read_config] WARNING, failed to read file for ID: %d", (int)id);
      repair[id - 1] = true;
      continue;
    }
    // A disabled ID is free already (start-up cleared every lock): the
    // modem is only told of the IDs to hold.
    if (kind == ATSSL_CFG_SSLEN) {
      // The locked test matters when the files are read again later: an ID that is held but now
      // stored as disabled has to be released.
      if (get16(r, 0) == 1 || g_inst[id - 1].locked) apply_enable(id, get16(r, 0));
    } else
      apply_record(id, kind, r);
  }
  for (uint32_t id = 1; id <= k.ids; id++) {
    if (!repair[id - 1]) continue;
    result = 0;
    // File first, then memory: if the file cannot be written, the || skips the second call and the
    // values in memory stay as they are.
    if (atssl_utils_fs_write_default_config(id, kind) != 1 || atssl_utils_set_default_config(id, kind) != 1)
      TRACE_ERR("[%s] restore to default failed, config: %d, ID: %d", __func__, (int)kind, (int)id);
  }
  return result;
}

// Removes the file only; the settings in memory stay in force. An absent file gives 1.
int32_t atssl_utils_fs_delete_config(uint32_t id, uint32_t kind) {
  if (!id_ok(id, kind)) return -1;
  char path[64];
  uint32_t size = 0;
  if (atssl_utils_get_config_path(id, kind, path, sizeof path, &size) != 1) return 0;
  if (atssl_utils_delete_file(path) != 1) {
    TRACE_ERR("[%s] delete failed, file: %.*s", __func__, 63, path);
    return 0;
  }
  return 1;
}

int32_t atssl_utils_reset_config(void) {
  int32_t ok = 1;
  // These are row numbers of kKinds: the two security settings, sslcfg and sslen. Rows 2 and 5 are
  // left out because they record which certificates and keys are stored, and a reset does not
  // remove those. The loop carries on after a failure so that as many files as possible go.
  for (uint32_t kind : {0u, 1u, 3u, 4u})
    for (uint32_t id = 1; id <= ATSSL_ID_MAX; id++)
      if (atssl_utils_fs_delete_config(id, kind) != 1) ok = 0;
  return ok;
}

int32_t atssl_utils_delete_old_config(void) {
  const char *names[] = {"sslseccfg_conf", "sslseccfg2_conf", "Root_CA", "Client_Cert", "Client_Key"};
  uint32_t failed = 0;
  for (const char *n : names) {
    char path[64];
    std::snprintf(path, sizeof path, "%s/%s", ATSSL_OLD_CONF_DIR, n);
    if (atssl_utils_delete_file(path) != 1) {
      TRACE_ERR("[%s] old %s delete error", __func__, n);
      failed++;
    }
  }
  // The folder can only be removed when empty, so one failed delete ends the attempt here. A
  // folder that does not exist counts as success.
  if (failed) return 0;
  struct efs_stat st{};
  if (ymra_fs_stat(ATSSL_OLD_CONF_DIR, &st) == 0 && ymra_fs_rmdir(ATSSL_OLD_CONF_DIR) < 0) {
    TRACE_ERR("[%s] old dir path delete error", __func__);
    return 0;
  }
  return 1;
}

// Brings the service from files to memory: folders, first-start defaults, cleared locks, then
// every kind read. Gives 0 if a default could not be written or any kind needed repair, but goes
// through all the steps regardless.
int32_t atssl_utils_var_init(uint8_t shared) {
  // Set until the last record is read, so that default_cid does not ask the modem. A return added
  // in between would leave it set and pin the default cid to 1.
  g_starting = true;
  // Keeps the registration to once per process, even if this function runs again.
  static bool protected_done = false;
  if (!protected_done) {
    efs_protected_paths_register(kProtected, 2, refuse_apps);
    protected_done = true;
  }
  int32_t ok = 1;
  const bool had_dir = atssl_utils_create_config_dir() != 1;
  mkdirs(ATSSL_PRELOADED_DIR "/");
  atssl_shared_ssl_status = shared ? 1 : 0;
  if (!had_dir) {
    // In shared mode no defaults are written at this point: the old configuration is removed, and
    // the read loop below makes the missing files as repairs.
    if (shared == 0) {
      for (uint32_t kind = 0; kind < kKindCount; kind++)
        for (uint32_t id = 1; id <= kKinds[kind].ids; id++)
          if (atssl_utils_fs_write_default_config(id, kind) != 1) {
            TRACE_ERR("[%s] restore to default failed, config: %d, ID: %d", __func__, (int)kind, (int)id);
            ok = 0;
          }
    } else if (atssl_utils_delete_old_config() != 1) {
      TRACE_ERR("[%s] failed to remove old configuration directory", __func__);
    }
  }
  // Must come before the read loop: the enable records read there take the locks again, and
  // clearing afterwards would lose them.
  for (atssl_instance &in : g_inst) in.locked = in.owner = 0;
  for (uint32_t kind = 0; kind < kKindCount; kind++)
    if (atssl_utils_fs_read_config(kind) != 1) {
      TRACE_ERR("[%s] failed to update configuration number: %d", __func__, (int)kind);
      ok = 0;
    }
  g_starting = false;
  return ok;
}

// ---- security data --------------------------------------------------------------

int32_t atssl_utils_get_sec_data_path(uint32_t index, uint32_t type, char *path, uint32_t size) {
  // The size limit matches the 64-byte path buffers used throughout. Type 2 with index 3 gives
  // "ClientKey_03" in the configuration directory.
  if (!path || size > 63 + 1) return -1;
  if (type > ATSSL_SEC_PRELOADED_CA) {
    TRACE_ERR("[%s] ERROR unknown data type: %d", __func__, (int)type);
    return -1;
  }
  if (index < 1 || index > kSecTypes[type].max) return -1;
  std::snprintf(path, size, "%s/%s_%02d", kSecTypes[type].dir, kSecTypes[type].base, (int)index);
  return 1;
}

// On 1 the caller owns *buffer and frees it through the ymra_os pool. On 0 it is null and the
// length 0, so a caller may look at both after a failure.
int32_t atssl_utils_fs_read_sec_data(uint8_t **buffer, const char *path, uint16_t *length) {
  if (!buffer || !path || !length) return -1;
  *buffer = nullptr;
  *length = 0;
  uint8_t exists = 0;
  uint32_t size = 0;
  // The length is handed back in 16 bits, so a file above 65535 bytes is refused rather than
  // reported with a wrapped length.
  if (atssl_utils_check_file_status(path, &exists, &size) != 1 || !exists || size == 0 || size > 0xFFFF) return 0;
  uint8_t *b = static_cast<uint8_t *>(ymra_os_malloc(size + 1));
  if (!b) return 0;
  const int fd = ymra_fs_open(path, YMRA_FS_O_RDONLY, 0);
  if (fd < 0) {
    ymra_os_free(b);
    return 0;
  }
  const int32_t n = ymra_fs_read(fd, b, size);
  ymra_fs_close(fd);
  if (n != (int32_t)size) {
    // What was read so far may be part of a key, so it is wiped and not just freed.
    wipe_free(b, size);
    return 0;
  }
  // The extra byte allocated above ends the data with a zero, so PEM text can be used as a string;
  // *length does not count it.
  b[size] = 0;
  *buffer = b;
  *length = (uint16_t)size;
  return 1;
}

// Replaces the file's whole contents; the old ones are gone once the open succeeds. The flags are
// not touched: a caller that stores security data also calls atssl_utils_update_sec_data_flags.
int32_t atssl_utils_fs_write_sec_data(const uint8_t *data, uint32_t length, const char *path) {
  if (!data || !path) return -1;
  const int fd = ymra_fs_open(path, YMRA_FS_O_WRONLY | YMRA_FS_O_CREAT | YMRA_FS_O_TRUNC, 0660);
  if (fd < 0) return 0;
  const int32_t n = ymra_fs_write(fd, data, length);
  ymra_fs_close(fd);
  return n == (int32_t)length ? 1 : 0;
}

// Changes one flag in memory, then rewrites the whole flag file from memory. A 0 speaks of the
// file only: the word in memory has changed by then.
int32_t atssl_utils_update_sec_data_flags(uint32_t index, uint32_t type, uint8_t set) {
  if (type > ATSSL_SEC_PRELOADED_CA) return -1;
  if (index < 1 || index > kSecTypes[type].max) return -1;
  uint8_t r[kRecordMax] = {};
  r[0] = (uint8_t)(index - 1);
  r[1] = (uint8_t)index;
  uint32_t kind;
  if (type == ATSSL_SEC_PRELOADED_CA) {
    uint16_t &w = atssl_preloaded_ca_flags[index - 1];
    // Only the bit of value 2 moves: a word of 1 becomes 3 when set and goes back to 1 when
    // cleared.
    w = set ? (uint16_t)(w | 2u) : (uint16_t)(w & ~2u);
    put16(r, 0, w);
    kind = ATSSL_CFG_SECCA;
  } else {
    atssl_sec_data_flags &f = g_sec_flags[index - 1];
    // With flags at 3 (certificate and CA), setting type 2 gives 7; clearing type 1 after that
    // gives 5.
    const uint16_t bit = (uint16_t)(1u << type);
    f.flags = set ? (uint16_t)(f.flags | bit) : (uint16_t)(f.flags & ~bit);
    put16(r, 0, f.flags);
    // The md5 field is not being changed, but the file is written anew and would otherwise lose
    // it.
    put16(r, 1, f.md5);
    kind = ATSSL_CFG_SECDATA;
  }
  // The flag files exist from start-up; one removed since is made again.
  char path[64];
  uint32_t size = 0;
  if (atssl_utils_get_config_path(index, kind, path, sizeof path, &size) != 1) return 0;
  const int fd = ymra_fs_open(path, YMRA_FS_O_WRONLY | YMRA_FS_O_CREAT | YMRA_FS_O_TRUNC, 0660);
  const int32_t n = fd < 0 ? -1 : ymra_fs_write(fd, r, size);
  if (fd >= 0) ymra_fs_close(fd);
  if (n != (int32_t)size) {
    TRACE_ERR("[atssl_utils_update_sec_data_flags] ERROR - failed to write SSLSECDATA flags to FS");
    return 0;
  }
  return 1;
}

int32_t atssl_utils_delete_sec_data(uint32_t index, uint32_t type) {
  if (type > ATSSL_SEC_PRELOADED_CA || index < 1 || index > kSecTypes[type].max) return -1;
  char path[64];
  if (atssl_utils_get_sec_data_path(index, type, path, sizeof path) != 1) return 0;
  if (atssl_utils_delete_file(path) != 1) return 0;
  // The flag is cleared only after the file is gone, so a failed delete leaves it set. A file that
  // was already absent still gets its flag cleared.
  return atssl_utils_update_sec_data_flags(index, type, 0) == 1 ? 1 : 0;
}

// Sends a line such as "name: 3,1" (index, type) and then the raw bytes. Gives 0 when the data
// cannot be read, -1 for bad arguments or when no memory is left for the digest.
int32_t atssl_utils_print_sec_data(ymra_atp_handle_t h, uint8_t instance, const char *name, uint32_t index,
                                   uint32_t type) {
  if (!h || !name || type > ATSSL_SEC_PRELOADED_CA || index < 1 || index > kSecTypes[type].max) return -1;
  uint8_t *data = nullptr;
  uint32_t len = 0;
  if (type == ATSSL_SEC_CLIENT_KEY) {
    // The key is never shown: only its MD5 digest, whatever the flag.
    uint8_t *key = nullptr;
    uint32_t key_len = 0;
    if (atssl_read_client_key(index, &key, &key_len) != 1) return 0;
    data = static_cast<uint8_t *>(ymra_os_malloc(16));
    if (!data) {
      wipe_free(key, key_len);
      return -1;
    }
    atssl_utils_calc_MD5(key, key_len, data);
    // The clear key goes before anything is sent: from here on data holds only the 16 digest
    // bytes.
    wipe_free(key, key_len);
    len = 16;
  } else {
    char path[64];
    uint16_t n = 0;
    if (atssl_utils_get_sec_data_path(index, type, path, sizeof path) != 1 ||
        atssl_utils_fs_read_sec_data(&data, path, &n) != 1)
      return 0;
    len = n;
  }
  char line[48];
  std::snprintf(line, sizeof line, "%s: %d,%d", name, (int)index, (int)type);
  atssl_write_line_then_raw(h, instance, line, data, len);
  wipe_free(data, len);
  return 1;
}

// Hands one index's stored data to the TLS library and loads it into the given context. The CA
// goes alone, the client certificate together with its key; a preloaded CA is not handled here and
// gives -1.
int32_t atssl_utils_store_sec_data_to_ymra(uint32_t index, uint32_t type, ymra_ssl_ctxt_handle context) {
  if (index < 1 || index > ATSSL_SECDATA_MAX) return -1;
  if (type == ATSSL_SEC_CLIENT_KEY) {
    TRACE_ERR("[%s] ERROR - store key together with cert!", __func__);
    return -1;
  }
  if (type == ATSSL_SEC_CA_CERT) {
    char path[64];
    uint8_t *ca = nullptr;
    uint16_t n = 0;
    atssl_utils_get_sec_data_path(index, type, path, sizeof path);
    if (atssl_utils_fs_read_sec_data(&ca, path, &n) != 1) {
      TRACE_ERR("[%s] ERROR reading cert from FS", __func__);
      return 0;
    }
    // Points into ca without copying, so the buffer must live until both the store and the load
    // have returned.
    const YMRA_SSL_CA_ENTRY e{ca, n};
    YMRA_SSL_CERT_DATA d{};
    d.ca.count = 1;
    d.ca.entries[0] = &e;
    // The store name is the same for every index, so the load has to follow its own store
    // directly. The same holds for "ClientCert" below.
    int32_t rc = ymra_ssl_cert_store(YMRA_SSL_CERT_CA, d, "CAList") == 0 &&
                         ymra_ssl_cert_load(context, YMRA_SSL_CERT_CA, "CAList") == 0
                     ? 1
                     : 0;
    if (!rc) TRACE_ERR("[%s] ERROR ymra CA cert load", __func__);
    ymra_os_free(ca);
    return rc;
  }
  if (type == ATSSL_SEC_CLIENT_CERT) {
    uint8_t *cert = nullptr, *key = nullptr;
    uint16_t cn = 0;
    uint32_t kn = 0;
    char path[64];
    atssl_utils_get_sec_data_path(index, type, path, sizeof path);
    // The key is read only once the certificate is in hand. If the key fails, the certificate is
    // the one buffer left to free, since atssl_read_client_key sets its output to null before it
    // can fail.
    if (atssl_utils_fs_read_sec_data(&cert, path, &cn) != 1 || atssl_read_client_key(index, &key, &kn) != 1) {
      ymra_os_free(cert);
      TRACE_ERR("[%s] ERROR reading cert from FS", __func__);
      return 0;
    }
    YMRA_SSL_CERT_DATA d{};
    d.client = {cert, cn, key, kn};
    int32_t rc = ymra_ssl_cert_store(YMRA_SSL_CERT_CLIENT, d, "ClientCert") == 0 &&
                         ymra_ssl_cert_load(context, YMRA_SSL_CERT_CLIENT, "ClientCert") == 0
                     ? 1
                     : 0;
    if (!rc) TRACE_ERR("[%s] ERROR ymra client cert load", __func__);
    ymra_os_free(cert);
    // The key is in the clear here and is wiped on success and failure alike; the certificate is
    // public and is only freed.
    wipe_free(key, kn);
    return rc;
  }
  return -1;
}

}  // extern "C"

// ---- for the rest of the service ------------------------------------------------

bool atssl_utils_starting(void) { return g_starting; }

void atssl_utils_boot_reset(void) {
  // Makes the mutex anew, so no task may hold it or wait on it at this point. The records are only
  // zeroed; atssl_utils_var_init fills them from the files afterwards.
  zelt_pimutex_init(&g_lock_mtx);
  for (atssl_instance &in : g_inst) in = atssl_instance{};
  for (atssl_sec_data_flags &f : g_sec_flags) f = atssl_sec_data_flags{};
  for (uint16_t &w : atssl_preloaded_ca_flags) w = 0;
}

// An id outside 1 to ATSSL_ID_MAX gives null, which callers must test for. The pointer leads to
// the live record, and reading through it takes no lock.
atssl_instance *atssl_inst(uint32_t id) { return id >= 1 && id <= ATSSL_ID_MAX ? &g_inst[id - 1] : nullptr; }
atssl_sec_data_flags *atssl_sec_flags(uint32_t index) {
  return index >= 1 && index <= ATSSL_SECDATA_MAX ? &g_sec_flags[index - 1] : nullptr;
}
// Slots other than 1 to 3 read as 0, the same as a slot without flags.
uint16_t atssl_preloaded_word(uint32_t slot) { return slot >= 1 && slot <= 3 ? atssl_preloaded_ca_flags[slot - 1] : 0; }
void atssl_wipe_free(uint8_t *p, uint32_t n) { wipe_free(p, n); }
