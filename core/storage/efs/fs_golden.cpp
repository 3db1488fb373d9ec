// Golden copy and image requests: the request record served by the fs task,
// the three file lists, the image builder and reader, the restore pass and
// the marker file.
//
// Ownership: everything here is static. The image buffer belongs to the
// file system that answers the storage query; the builder and reader only
// borrow it for one pass. Lock order: the request mutex alone (never with a
// file-system lock held); building, storing and restoring take the put
// mutex and then the global lock, as a file call would.
//
// The request record's first word is the enable word: it is set at each
// start once the image has named the files of list 0 (the configuration
// the golden copy keeps, fs_golden_copy_set_list0), and while it is 0
// golden copies are neither built nor restored. The storage area is the
// page manager's golden-copy store, on a partition of its own.
//
// The restore pass runs on a file system this start made afresh only (the
// first start, or one after damage was formatted over): on a file system
// that was kept, the listed files hold what was written to them since,
// which a restore would throw away at every start.
#include "fs_golden.h"

#include <cstring>

#include "efs.h"
#include "efs_internal.h"
#include "err.h"
#include "fs_counters.h"
#include "fs_efs2.h"
#include "fs_pm_ops.h"
#include "msg.h"

namespace {

constexpr const char *kFile = "fs_golden";
constexpr uint8_t kMagic[8] = {'F', 'S', 'G', 'I', 'm', 'a', 'g', 'e'};
constexpr uint32_t kOffMagic = 0, kOffVersion = 8, kOffCarried = 12, kOffList = 16,
                   kOffTime = 20, kOffZero = 24, kOffStored = 28, kOffMissing = 32,
                   kOffTrailer = 504;  // 36 to 503: 0xFF
constexpr uint32_t kRecordHead = 6;  // name length u16, data length u32
constexpr uint32_t kSigImage = 0x10;
constexpr uint32_t kRequestIdle = 0x1;  // on g_req_idle while no request is pending
// Creation time: the time service counts from 1980-01-06; the image keeps
// seconds since 1970. Earlier than this the clock is taken as unset.
constexpr uint32_t kGpsEpochOffsetSec = 315964800u;
constexpr uint32_t kTimeValidFromSec = 630719488u;
constexpr uint32_t kRestoreOflag = 0x80241u;  // create parents, truncate, create, write
constexpr uint32_t kRestoreMode = 0644;
constexpr uint32_t kMarkerOflag = 0x80040u;   // create parents, create
constexpr uint32_t kMarkerMode = 0444;
constexpr uint32_t kNodeImage = 0, kNodeStorage = 5, kNodeStore = 6;  // node ops 40, 45, 46
constexpr uint32_t kReadChunk = 1024;


struct file_list {
  const char *const *paths;
  uint32_t count;
  uint32_t restored;
  uint32_t skipped;
  uint32_t unrestored;  // count - restored
};

// The request record (112 octets on the chip; here the path is copied in
// full and the buffer is a host pointer).
struct request_record {
  uint32_t enabled;  // first word: set while list 0 is named
  uint32_t pending;
  uint32_t result;
  uint32_t type;
  uint8_t *buffer;
  uint32_t size;
  uint32_t offset;
  char path[EFS_PATH_MAX + 1];
};

struct builder_state {
  uint8_t *start;
  uint32_t size;
  uint8_t *header;
  uint32_t records_read;
  uint32_t offset;
  uint32_t stored;
  uint32_t missing;
  uint32_t list;
};

file_list g_lists[FS_GOLDEN_LISTS];
// List 0 as the image names it (kept across restarts of the file system).
const char *const *g_list0_paths;
uint32_t g_list0_count;
request_record g_req;
zelt_mutex_t g_req_lock;
bool g_req_ready;
zelt_signal_t *g_task_signal;
zelt_signal_t g_req_idle;  // what a requester waits on for the request's end
builder_state g_b;  // the image being built
builder_state g_r;  // the image being read back
uint32_t g_carried;  // field at offset 12 of the last image read back

const char *const kList1[] = {"/oem_1/home/oem_1_file_1", "/oem_1/home/oem_1_file_2"};
const char *const kList2[] = {"/oem_2/home/oem_2_file_1", "/oem_2/home/oem_2_file_2",
                              "/oem_2/home/oem_2_file_3", "/oem_2/home/oem_2_file_4",
                              "/oem_2/home/oem_2_file_5"};

uint32_t creation_time() {
  uint32_t s = static_cast<uint32_t>(fs_time_ms() / 1000);
  if (s < kTimeValidFromSec) s = 0;
  return s + kGpsEpochOffsetSec;
}

uint32_t round_length(uint32_t n) { return (n / FS_GOLDEN_HEADER_BYTES + 1) * FS_GOLDEN_HEADER_BYTES; }

// Calls node operation 40 + slot of the file system holding the path.
int node_call(const char *path, uint32_t slot, uintptr_t a, uintptr_t b, uintptr_t c) {
  int rc = fs_namei(&efs_lookup, path, 0);
  if (rc != 0) return rc;
  fs_vnode *t = efs_lookup.target;
  efs_lookup.target = nullptr;
  fs_lookup_release(&efs_lookup);
  rc = t->ops->passthrough[slot](t, a, b, c);
  fs_vnode_unref(t);
  return rc;
}

// The storage area of the file system holding the path: -> 0, or a
// negative code. A broken answer (no buffer or size, offset past the end)
// is fatal.
int storage_query(const char *path) {
  void *buf = nullptr;
  uint32_t size = 0, offset = 0;
  const int rc = node_call(path, kNodeStorage, reinterpret_cast<uintptr_t>(&buf),
                           reinterpret_cast<uintptr_t>(&size), reinterpret_cast<uintptr_t>(&offset));
  if (rc < 0) return rc;
  if (!buf || !size || offset > size) ERR_FATAL_AT(kFile, __LINE__, size, offset, 0);
  g_req.buffer = static_cast<uint8_t *>(buf);
  g_req.size = size;
  g_req.offset = offset;
  return 0;
}

// Builds and stores a golden copy of one list: -> 0 or an error number.
uint32_t build_and_store(uint32_t list) {
  if (!g_req.enabled) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "EFS: golden copy not enabled");
    return static_cast<uint32_t>(-FS_PM_ENOTSUPP);
  }
  zelt_pimutex_guard p(fs_put_mutex());
  zelt_pimutex_guard g(fs_global_mutex());
  int rc = storage_query(g_req.path);
  if (rc < 0) return static_cast<uint32_t>(-rc);
  const uint32_t space = g_req.size - g_req.offset;
  fs_golden_copy_begin(g_req.buffer + g_req.offset, space, list);
  const file_list &l = g_lists[list];
  for (uint32_t i = 0; i < l.count; i++) fs_golden_copy_add_file(l.paths[i]);
  const uint32_t len = fs_golden_copy_end();
  if (len == 0 || len > space || g_req.offset + len > g_req.size)
    ERR_FATAL_AT(kFile, __LINE__, len, space, g_req.offset);
  rc = node_call(g_req.path, kNodeStore, reinterpret_cast<uintptr_t>(g_req.buffer + g_req.offset),
                 len, 0);
  return rc < 0 ? static_cast<uint32_t>(-rc) : 0;
}

}  // namespace

extern "C" int fs_golden_copy_register(uint32_t slot, uint32_t count, const char *const *paths) {
  if (slot >= FS_GOLDEN_LISTS || count == 0 || !paths) return -1;
  zelt_pimutex_guard g(fs_global_mutex());
  g_lists[slot] = file_list{paths, count, 0, 0, count};
  return 0;
}

extern "C" void fs_golden_copy_set_list0(const char *const *paths, uint32_t count) {
  g_list0_paths = count ? paths : nullptr;
  g_list0_count = paths ? count : 0;
}

extern "C" void fs_golden_copy_files_list(void) {
  if (g_list0_count && fs_golden_copy_register(0, g_list0_count, g_list0_paths) != 0)
    ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  if (fs_golden_copy_register(1, 2, kList1) != 0) ERR_FATAL_AT(kFile, __LINE__, 1, 0, 0);
  if (fs_golden_copy_register(2, 5, kList2) != 0) ERR_FATAL_AT(kFile, __LINE__, 2, 0, 0);
}

extern "C" int fs_golden_copy_in_list(const char *path, uint32_t slot) {
  if (slot > FS_GOLDEN_LISTS || !path || !path[0]) ERR_FATAL_AT(kFile, __LINE__, slot, 0, 0);
  if (slot == FS_GOLDEN_LISTS) return 0;  // accepted, but no list lives there
  const file_list &l = g_lists[slot];
  const size_t n = std::strlen(path);
  for (uint32_t i = 0; i < l.count; i++)
    if (l.paths[i] && std::strlen(l.paths[i]) == n && std::memcmp(l.paths[i], path, n) == 0) return 1;
  return 0;
}

extern "C" int fs_golden_copy_enabled(void) { return 1; }

// ---- builder ------------------------------------------------------------------
extern "C" void fs_golden_copy_begin(void *buf, uint32_t size, uint32_t list) {
  if (!buf || size < FS_GOLDEN_HEADER_BYTES || list >= FS_GOLDEN_LISTS)
    ERR_FATAL_AT(kFile, __LINE__, size, list, 0);
  g_b = builder_state{};
  g_b.start = static_cast<uint8_t *>(buf);
  g_b.size = size;
  g_b.header = g_b.start;
  g_b.offset = FS_GOLDEN_HEADER_BYTES;
  g_b.list = list;
  std::memset(g_b.start, 0xFF, size);
  uint8_t *h = g_b.header;
  std::memcpy(h + kOffMagic, kMagic, sizeof kMagic);
  put32(h + kOffVersion, FS_GOLDEN_VERSION);
  put32(h + kOffCarried, g_carried);
  put32(h + kOffList, list);
  put32(h + kOffTime, creation_time());
  put32(h + kOffZero, 0);
  put32(h + kOffStored, 0);
  put32(h + kOffMissing, 0);
}

extern "C" void fs_golden_copy_add_file(const char *path) {
  if (!g_b.start || !path) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  struct efs_stat st{};
  if (efs_stat(path, &st) != 0) {
    g_b.missing++;
    put32(g_b.header + kOffMissing, g_b.missing);
    return;
  }
  const uint32_t name_len = static_cast<uint32_t>(std::strlen(path)) + 1;
  const uint64_t need = static_cast<uint64_t>(g_b.offset) + kRecordHead + name_len + st.st_size;
  if (need > g_b.size) ERR_FATAL_AT(kFile, __LINE__, g_b.offset, name_len, st.st_size);
  uint8_t *r = g_b.start + g_b.offset;
  put16(r, name_len);
  put32(r + 2, st.st_size);
  std::memcpy(r + kRecordHead, path, name_len);
  uint8_t *data = r + kRecordHead + name_len;
  uint32_t got = 0;
  const int fd = efs_open(path, EFS_O_RDONLY, 0);
  if (fd >= 0) {
    while (got < st.st_size) {
      const uint32_t want = st.st_size - got < kReadChunk ? st.st_size - got : kReadChunk;
      const int32_t n = efs_read(fd, data + got, want);
      if (n <= 0) break;
      got += static_cast<uint32_t>(n);
    }
    efs_close(fd);
  } else if (efs_errno == EFS_EINVAL || efs_errno == EFS_EISDIR) {
    // Items are not opened as streams; their value comes whole.
    if (st.st_size <= EFS_ITEM_MAX && efs_get(path, data, st.st_size) == static_cast<int>(st.st_size))
      got = st.st_size;
  }
  if (got != st.st_size) ERR_FATAL_AT(kFile, __LINE__, efs_errno, got, st.st_size);
  g_b.offset = static_cast<uint32_t>(need);
  g_b.stored++;
  put32(g_b.header + kOffStored, g_b.stored);
}

extern "C" uint32_t fs_golden_copy_end(void) {
  if (!g_b.start) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  std::memcpy(g_b.header + kOffTrailer, kMagic, sizeof kMagic);
  const uint32_t len = round_length(g_b.offset);
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "EFS: golden copy stored %u missing %u length %u",
              g_b.stored, g_b.missing, len);
  return len;
}

// ---- reader -------------------------------------------------------------------
extern "C" int fs_golden_copy_open(const void *buf, uint32_t size) {
  g_r = builder_state{};
  if (!buf || size < FS_GOLDEN_HEADER_BYTES) return -1;
  const auto *h = static_cast<const uint8_t *>(buf);
  if (std::memcmp(h + kOffMagic, kMagic, sizeof kMagic) != 0 ||
      std::memcmp(h + kOffTrailer, kMagic, sizeof kMagic) != 0 ||
      le32(h + kOffVersion) != FS_GOLDEN_VERSION)
    return -1;
  g_carried = le32(h + kOffCarried);
  g_r.start = const_cast<uint8_t *>(h);
  g_r.header = g_r.start;
  g_r.size = size;
  g_r.offset = FS_GOLDEN_HEADER_BYTES;
  g_r.list = le32(h + kOffList);
  g_r.stored = le32(h + kOffStored);
  return 0;
}

extern "C" int fs_golden_copy_next(fs_golden_record *rec) {
  if (!g_r.start || !rec || g_r.records_read >= g_r.stored) return 0;
  if (static_cast<uint64_t>(g_r.offset) + kRecordHead > g_r.size) return 0;
  const uint8_t *r = g_r.start + g_r.offset;
  const uint32_t name_len = le16(r), data_len = le32(r + 2);
  // A record that runs past the buffer or whose name is not terminated is
  // not a record: the count check then reports the damaged image.
  const uint64_t end = static_cast<uint64_t>(g_r.offset) + kRecordHead + name_len + data_len;
  if (end > g_r.size || (name_len && r[kRecordHead + name_len - 1] != '\0')) return 0;
  rec->list = g_r.list;
  rec->name_len = name_len;
  rec->data_len = data_len;
  rec->name = name_len ? reinterpret_cast<const char *>(r + kRecordHead) : nullptr;
  rec->data = r + kRecordHead + name_len;
  g_r.offset = static_cast<uint32_t>(end);
  g_r.records_read++;
  return 1;
}

extern "C" void fs_golden_copy_check_count(void) {
  if (g_r.records_read != g_r.stored) ERR_FATAL_AT(kFile, __LINE__, g_r.records_read, g_r.stored, 0);
}

// ---- requests -----------------------------------------------------------------
extern "C" void fs_golden_copy_request_init(zelt_thread_t task, zelt_signal_t *signal) {
  if (!task || !signal) ERR_FATAL_AT(kFile, __LINE__, task != nullptr, signal != nullptr, 0);
  if (!g_req_ready) {
    fs_osal_mutex_init(&g_req_lock);
    fs_osal_signal_init(&g_req_idle);
    g_req_ready = true;
  }
  g_req = request_record{};
  fs_osal_signal_set(&g_req_idle, kRequestIdle);
  g_req.enabled = g_list0_count != 0;
  g_task_signal = signal;
}

extern "C" int efs_image_request(const char *path, uint32_t type) {
  if (!path || !path[0] || type < EFS_IMAGE_FS || type > EFS_IMAGE_LIST2 ||
      std::strlen(path) > EFS_PATH_MAX)
    return efs_result(-EFS_EINVAL);
  if (!g_req_ready || !g_task_signal) return efs_result(-EFS_EPERM);
  fs_osal_mutex_lock(&g_req_lock);
  if (g_req.pending) {
    fs_osal_mutex_unlock(&g_req_lock);
    return efs_result(-EFS_EIMAGE_BUSY);
  }
  g_req.pending = 1;
  g_req.result = 0;
  g_req.type = type;
  std::strcpy(g_req.path, path);
  fs_osal_signal_clear(&g_req_idle, kRequestIdle);
  fs_osal_mutex_unlock(&g_req_lock);
  fs_osal_signal_set(g_task_signal, kSigImage);
  return 0;
}

extern "C" void fs_golden_copy_request_state(uint32_t *pending, uint32_t *result) {
  if (pending) *pending = g_req.pending;
  if (result) *result = g_req.result;
}

extern "C" void fs_golden_copy_request_wait(uint32_t timeout_ms, uint32_t *pending, uint32_t *result) {
  if (g_req_ready) {
    uint32_t bits = 0;
    (void)zelt_signal_wait_timed(&g_req_idle, kRequestIdle, ZELT_SIGNAL_ANY, &bits,
                                 uint64_t(timeout_ms) * HW_COUNTER_TICKS_PER_MS);
  }
  fs_golden_copy_request_state(pending, result);
}

extern "C" void fs_golden_copy_run_request(void) {
  if (!g_req.pending) ERR_FATAL_AT(kFile, __LINE__, g_req.type, 0, 0);
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "EFS: image request %u start", g_req.type);
  uint32_t result = 0;
  if (g_req.type == EFS_IMAGE_FS) {
    if (efs_sync(g_req.path) != 0) ERR_FATAL_AT(kFile, __LINE__, efs_errno, 0, 0);
    zelt_pimutex_guard p(fs_put_mutex());
    zelt_pimutex_guard g(fs_global_mutex());
    const int rc = node_call(g_req.path, kNodeImage, 0, 0, 0);
    if (rc < 0) result = static_cast<uint32_t>(-rc);
  } else {
    result = build_and_store(g_req.type - EFS_IMAGE_LIST0);
  }
  fs_osal_mutex_lock(&g_req_lock);
  g_req.result = result;
  g_req.pending = 0;
  fs_osal_signal_set(&g_req_idle, kRequestIdle);
  fs_osal_mutex_unlock(&g_req_lock);
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "EFS: image request end %u", result);
}

extern "C" void fs_golden_copy_restore(void) {
  MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "EFS: golden-copy restore start");
  if (!g_req.enabled) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "EFS: golden-copy restore end (not enabled)");
    return;
  }
  if (!fs_efs2_formatted()) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_LOW, "EFS: golden-copy restore end (the file system was kept)");
    return;
  }
  if (!g_lists[0].paths) ERR_FATAL_AT(kFile, __LINE__, 0, 0, 0);
  if (fs_golden_copy_enabled()) {
    zelt_pimutex_guard p(fs_put_mutex());
    zelt_pimutex_guard g(fs_global_mutex());
    if (storage_query("/") == 0 &&
        fs_golden_copy_open(g_req.buffer + g_req.offset, g_req.size - g_req.offset) == 0) {
      fs_golden_record rec{};
      bool write_failed = false;
      while (!write_failed && fs_golden_copy_next(&rec)) {
        if (rec.list >= FS_GOLDEN_LISTS || !rec.name || !rec.name[0])
          ERR_FATAL_AT(kFile, __LINE__, rec.list, rec.name_len, 0);
        file_list &l = g_lists[rec.list];
        if (fs_golden_copy_in_list(rec.name, rec.list)) {
          if (efs_put(rec.name, rec.data, rec.data_len, kRestoreOflag, kRestoreMode) != 0) {
            write_failed = true;
          } else {
            l.restored++;
          }
        } else {
          l.skipped++;
        }
      }
      // A pass cut short by a failed write has not read every record.
      if (!write_failed) fs_golden_copy_check_count();
    }
  }
  for (auto &l : g_lists) {
    if (!l.paths) continue;
    l.unrestored = l.count - (l.restored < l.count ? l.restored : l.count);
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "EFS: golden-copy restore %u skipped %u left %u",
                l.count, l.skipped, l.unrestored);
  }
}

// ---- marker -------------------------------------------------------------------
extern "C" int fs_golden_copy_mark_made(void) {
  uint8_t v[4];
  if (efs_get(FS_GOLDEN_MARKER, v, sizeof v) >= 0) return 0;
  if (efs_errno != EFS_ENOENT) return 0;
  put32(v, 1);
  return efs_put(FS_GOLDEN_MARKER, v, sizeof v, kMarkerOflag, kMarkerMode) == 0 ? 1 : 0;
}
