// The update package area's streaming writer and the FTP download's
// resume record.
//
// The area is logical partition 3 of the update partition layer
// (fota_api.h); its units are read once. One lock serialises the writers'
// calls (the downloads never run at the same time, but nothing forbids
// it). The write buffer belongs to the caller's writer record. A new
// transfer's start erases the area's first erase unit: whatever the
// transfer then delivers, the package before it cannot be armed again.
// Every committed write unit clears the FOTA API's package-checked flag: a
// package written after a check is checked again before it can be armed.
//
// The resume record's memory copy is kept under g_lock too (the AT
// download and the status reader use it from different tasks).
//
// The status record (ymra_fota_status) is written only under g_lock and
// read from any thread without it: a sequence count that is odd while the
// record changes lets a reader retry instead of taking a torn copy.
#include "ymra_fota.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fota_api.h"
#include "memheap.h"
#include "tls13_crypto_port.h"
#include "ymra_fs.h"
#include "ymra_trace.h"
#include "zelt.h"

#define FOTA_ERR(...) ymra_trace_log(__FILE__, __LINE__, TC_FOTA, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)

namespace {

zelt_lazy_pimutex g_lock;
bool g_units = false;
uint32_t g_block = 0, g_area = 0, g_sub = 0;

ymra_fota_status g_status{0, 0, 0, 0, -1, {}};
std::atomic<uint32_t> g_status_seq{0};
constexpr uint32_t kStatusTries = 1000;

// The resume record's memory copy (g_lock).
struct Restart {
  uint32_t flag, offset;
};
Restart *g_restart = nullptr;

// Changes the status record; under g_lock.
template <typename F>
void update_status(F change) {
  g_status_seq.fetch_add(1, std::memory_order_acq_rel);
  change(g_status);
  g_status_seq.fetch_add(1, std::memory_order_release);
}

// Under g_lock.
bool units_locked() {
  if (g_units) return true;
  uint32_t block = 0, area = 0, sub = 0;
  if (ymra_fota_base_partition_info_get_extended(YMRA_FOTA_PART_PACKAGE, &block, &area, &sub) != 1 || !block ||
      !sub || block % sub) {
    FOTA_ERR("[%s] update partition not available", "ymra_fota_ftp_units_init");
    return false;
  }
  g_block = block;
  g_area = area;
  g_sub = sub;
  g_units = true;
  update_status([](ymra_fota_status &st) {
    st.partition_bytes = g_area;
    st.block_bytes = g_block;
  });
  return true;
}

// Writes the full or last buffer at its offset, erasing first at an erase
// unit's start: 0, or the erase or write code. Under g_lock.
int32_t put_buffer(ymra_fota_writer *w, int32_t erase_code, int32_t write_code) {
  if (w->offset + g_sub > g_area || w->offset + g_sub < w->offset) {
    FOTA_ERR("Error in data write %d", write_code);
    return write_code;
  }
  if (w->offset % g_block == 0 && ymra_fota_base_partition_block_unlock(YMRA_FOTA_PART_PACKAGE, w->offset) != 1) {
    FOTA_ERR("Error in block unlock %d", erase_code);
    return erase_code;
  }
  if (ymra_fota_base_partition_data_write(YMRA_FOTA_PART_PACKAGE, w->offset, w->buffer, g_sub) != 1) {
    FOTA_ERR("Error in data write %d", write_code);
    return write_code;
  }
  ymra_fota_package_changed();
  return 0;
}

uint32_t le32(const uint8_t *b) {
  return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}
void put_le32(uint8_t *b, uint32_t v) {
  for (int i = 0; i < 4; i++) b[i] = (uint8_t)(v >> (8 * i));
}

void encode_restart(const Restart &r, uint8_t out[YMRA_FOTA_RESTART_BYTES]) {
  put_le32(out, YMRA_FOTA_RESTART_MAGIC);
  put_le32(out + 4, r.flag);
  put_le32(out + 8, r.offset);
  uint32_t sum = 0;
  for (int i = 4; i < 12; i++) sum += out[i];
  put_le32(out + 12, sum);
  put_le32(out + 16, ~YMRA_FOTA_RESTART_MAGIC);
}

void make_dirs() {
  ymra_fs_mkdir("/nv", 0770);
  ymra_fs_mkdir("/nv/item_files", 0770);
  ymra_fs_mkdir("/nv/item_files/ostrel", 0770);
}

bool write_restart(const Restart &r) {
  make_dirs();
  uint8_t b[YMRA_FOTA_RESTART_BYTES];
  encode_restart(r, b);
  const int fd = ymra_fs_open(YMRA_FOTA_RESTART_FILE, YMRA_FS_O_WRONLY | YMRA_FS_O_CREAT | YMRA_FS_O_TRUNC, 0660);
  if (fd < 0) {
    FOTA_ERR("[%s] ERROR opening file\r\n", "ymra_fota_ftp_restart_set");
    return false;
  }
  const bool ok = ymra_fs_write(fd, b, sizeof b) == (int32_t)sizeof b;
  ymra_fs_close(fd);
  if (!ok) FOTA_ERR("[%s] ERROR wrong write size\r\n", "ymra_fota_ftp_restart_set");
  return ok;
}

// An older image's 4-byte record becomes the new record, once; under
// g_lock. Nothing when there is none or the new record already exists.
void take_over_old_record() {
  struct efs_stat st{};
  if (ymra_fs_stat(YMRA_FOTA_RESTART_OLD_FILE, &st) != 0) return;
  struct efs_stat now{};
  bool ok = ymra_fs_stat(YMRA_FOTA_RESTART_FILE, &now) == 0;
  if (!ok && st.st_size == 4) {
    uint8_t b[4] = {};
    const int fd = ymra_fs_open(YMRA_FOTA_RESTART_OLD_FILE, YMRA_FS_O_RDONLY, 0);
    if (fd >= 0) {
      ok = ymra_fs_read(fd, b, 4) == 4;
      ymra_fs_close(fd);
    }
    if (ok) {
      const uint32_t offset = le32(b);
      ok = write_restart(Restart{offset ? 1u : 0u, offset});
    }
  }
  // A record that cannot be read, or one the new record already
  // replaces, goes as well: the old place is never read again.
  if (ok || st.st_size != 4) ymra_fs_unlink(YMRA_FOTA_RESTART_OLD_FILE);
}

// Reads and checks the record file; under g_lock.
bool read_restart(Restart *out) {
  static const char *const kOp = "ymra_fota_ftp_restart_get";
  take_over_old_record();
  struct efs_stat st{};
  if (ymra_fs_stat(YMRA_FOTA_RESTART_FILE, &st) != 0) {
    FOTA_ERR("[%s] ERROR getting file status\r\n", kOp);
    return false;
  }
  if (st.st_size != YMRA_FOTA_RESTART_BYTES) {
    FOTA_ERR("[%s] ERROR wrong file size\r\n", kOp);
    return false;
  }
  const int fd = ymra_fs_open(YMRA_FOTA_RESTART_FILE, YMRA_FS_O_RDONLY, 0);
  if (fd < 0) {
    FOTA_ERR("[%s] ERROR opening file\r\n", kOp);
    return false;
  }
  uint8_t b[YMRA_FOTA_RESTART_BYTES] = {};
  const bool got = ymra_fs_read(fd, b, sizeof b) == (int32_t)sizeof b;
  ymra_fs_close(fd);
  if (!got) {
    FOTA_ERR("[%s] ERROR reading file\r\n", kOp);
    return false;
  }
  if (le32(b) != YMRA_FOTA_RESTART_MAGIC || le32(b + 16) != ~YMRA_FOTA_RESTART_MAGIC) {
    FOTA_ERR("[%s] ERROR wrong magic num\r\n", kOp);
    return false;
  }
  uint32_t sum = 0;
  for (int i = 4; i < 12; i++) sum += b[i];
  if (sum != le32(b + 12)) {
    FOTA_ERR("[%s] ERROR wrong checksum\r\n", kOp);
    return false;
  }
  out->flag = le32(b + 4);
  out->offset = le32(b + 8);
  return true;
}

// Keeps r as the memory copy; under g_lock.
bool keep_restart(const Restart &r) {
  if (!g_restart) g_restart = static_cast<Restart *>(zelt_malloc(sizeof(Restart)));
  if (!g_restart) {
    FOTA_ERR("[%s] ERROR malloc failed\r\n", "ymra_fota_ftp_restart_get");
    return false;
  }
  *g_restart = r;
  return true;
}

void drop_restart() {
  zelt_free(g_restart);
  g_restart = nullptr;
}

// Reads len bytes at offset of the area; an erased page reads 0xFF.
// Under g_lock, with the units read.
bool read_locked(uint32_t offset, uint8_t *out, uint32_t len) {
  if (offset + len > g_area || offset + len < offset) return false;
  return ymra_fota_base_partition_data_read(YMRA_FOTA_PART_PACKAGE, offset, out, len) == 1;
}

// The end of a download: its bytes read back from the partition, the
// status record's length and digest (all zero when the read fails).
// Under g_lock, with the units read.
void record_download(uint32_t end) {
  uint8_t digest[32] = {};
  const uint32_t ps = 0x8000;
  auto *chunk = static_cast<uint8_t *>(zelt_malloc(ps));
  tls13_hash *h = chunk ? tls13_sha256.create(&tls13_sha256) : nullptr;
  bool ok = h != nullptr;
  for (uint32_t at = 0; ok && at < end; at += ps) {
    const uint32_t n = end - at < ps ? end - at : ps;
    ok = read_locked(at, chunk, n);
    if (ok) h->update(h, chunk, n);
  }
  if (h) h->final(h, ok ? digest : nullptr, 0);
  if (!ok) std::memset(digest, 0, sizeof digest);
  zelt_free(chunk);
  update_status([&](ymra_fota_status &st) {
    st.written_bytes = end;
    st.committed_blocks = end / g_block;
    std::memcpy(st.sha256, digest, sizeof digest);
  });
}

}  // namespace

extern "C" {

int32_t ymra_fota_ftp_units_init(void) {
  zelt_pimutex_guard g(g_lock.get());
  return units_locked() ? 1 : 0;
}

int32_t ymra_fota_ftp_partition_info_get(uint32_t action, ...) {
  static const char *const kOp = "ymra_fota_ftp_partition_info_get";
  va_list ap;
  va_start(ap, action);
  uint32_t *out[3] = {};
  const uint32_t wanted = action == 3 ? 3 : 1;
  for (uint32_t i = 0; i < wanted && action <= 3; i++) out[i] = va_arg(ap, uint32_t *);
  va_end(ap);
  if (action > 3) {
    FOTA_ERR("[%s] Error unknown action", kOp);
    return -1;
  }
  if (action == 3 && (!out[0] || !out[1] || !out[2])) {
    FOTA_ERR("[%s] Error NULL ptr: Block: 0x%x, Part: 0x%x, SubB: 0x%x", kOp, (unsigned)(uintptr_t)out[0],
             (unsigned)(uintptr_t)out[1], (unsigned)(uintptr_t)out[2]);
    return -1;
  }
  if (action < 3 && !out[0]) {
    if (action == 0) FOTA_ERR("[%s] Error NULL block ptr", kOp);
    else if (action == 1) FOTA_ERR("[%s] Error NULL partition ptr", kOp);
    else FOTA_ERR("[%s] Error NULL sub block ptr", kOp);
    return -1;
  }
  zelt_pimutex_guard g(g_lock.get());
  if (!units_locked()) return 0;
  const uint32_t values[3] = {g_block, g_area, g_sub};
  if (action == 3)
    for (int i = 0; i < 3; i++) *out[i] = values[i];
  else
    *out[0] = values[action];
  return 1;
}

int32_t ymra_fota_ftp_writer_begin(ymra_fota_writer *w) {
  if (!w) return -1;
  zelt_pimutex_guard g(g_lock.get());
  if (!units_locked()) return -21;
  ymra_fota_package_changed();
  if (w->offset) return 0;
  if (ymra_fota_base_partition_block_unlock(YMRA_FOTA_PART_PACKAGE, 0) != 1) {
    FOTA_ERR("Error in block unlock %d", -22);
    return -22;
  }
  return 0;
}

int32_t ymra_fota_ftp_write_partition(ymra_fota_writer *w, const uint8_t *bytes, uint32_t len) {
  if (!w || !bytes || !len) {
    FOTA_ERR("ymra_fota_ftp_write_partition wrong pointer or length");
    return -1;
  }
  zelt_pimutex_guard g(g_lock.get());
  if (!units_locked()) return -21;
  if (!w->buffer) {
    // The offset is the caller's: 0 for a new transfer, the resume point
    // of a resumed one.
    w->buffer = static_cast<uint8_t *>(zelt_malloc(g_sub));
    if (!w->buffer) {
      FOTA_ERR("Error %d", -21);
      return -21;
    }
    // The area's partition stays open while the writer has its buffer:
    // each unit's erase and program, and the read-back at the end, would
    // otherwise open it afresh and read its whole bad-block map.
    ymra_fota_base_partition_keep_open(YMRA_FOTA_PART_PACKAGE, 1);
    std::memset(w->buffer, 0xFF, g_sub);
    w->fill = 0;
    w->room = g_sub;
  }
  uint32_t done = 0;
  while (done < len) {
    const uint32_t left = len - done;
    if (left > w->room) {
      std::memcpy(w->buffer + w->fill, bytes + done, w->room);
      done += w->room;
      w->fill += w->room;
      w->room = 0;
    }
    if (w->room == 0) {
      if (const int32_t rc = put_buffer(w, -22, -23)) return rc;
      std::memset(w->buffer, 0xFF, g_sub);
      w->fill = 0;
      w->room = g_sub;
      w->offset += g_sub;
      update_status([&](ymra_fota_status &st) { st.committed_blocks = w->offset / g_block; });
      continue;
    }
    // What remains fits (a buffer filled exactly waits for the next call
    // or the last-block call).
    std::memcpy(w->buffer + w->fill, bytes + done, left);
    w->fill += left;
    w->room -= left;
    done = len;
  }
  return 0;
}

int32_t ymra_fota_ftp_write_last_block(ymra_fota_writer *w) {
  if (!w) {
    FOTA_ERR("ymra_fota_ftp_write_last_block wrong pointer");
    return -1;
  }
  zelt_pimutex_guard g(g_lock.get());
  if (!w->buffer || !units_locked()) return 0;
  if (w->fill) {
    if (const int32_t rc = put_buffer(w, -24, -25)) return rc;
    w->offset += w->fill;
    w->fill = 0;
    w->room = g_sub;
    std::memset(w->buffer, 0xFF, g_sub);
  }
  if (w->offset) record_download(w->offset);
  return 0;
}

void ymra_fota_ftp_writer_free(ymra_fota_writer *w) {
  if (!w) return;
  if (w->buffer) ymra_fota_base_partition_keep_open(YMRA_FOTA_PART_PACKAGE, 0);
  zelt_free(w->buffer);
  w->buffer = nullptr;
  w->fill = w->room = 0;
}

int32_t ymra_fota_ftp_restart_get(uint32_t *offset) {
  if (!offset) return -1;
  zelt_pimutex_guard g(g_lock.get());
  Restart r{};
  if (!read_restart(&r) || !keep_restart(r)) return 0;
  *offset = r.offset;
  return 1;
}

int32_t ymra_fota_ftp_restart_set(uint32_t offset, uint32_t action) {
  static const char *const kOp = "ymra_fota_ftp_restart_set";
  zelt_pimutex_guard g(g_lock.get());
  bool ok = false;
  switch (action) {
    case YMRA_FOTA_RESTART_CREATE: {
      // Written whole at once: a record that only exists once the first
      // unit is stored would leave a cut before it without any record.
      const Restart r{offset ? 1u : 0u, offset};
      ok = keep_restart(r) && write_restart(r);
      if (!ok) FOTA_ERR("[%s] ERROR creating file\r\n", kOp);
      break;
    }
    case YMRA_FOTA_RESTART_STORE:
      if (!g_restart) {
        FOTA_ERR("[%s] ERROR NULL structure ptr\r\n", kOp);
        return 0;
      }
      g_restart->flag = 1;
      g_restart->offset = offset;
      ok = write_restart(*g_restart);
      break;
    case YMRA_FOTA_RESTART_CLEAR: {
      struct efs_stat st{};
      ok = ymra_fs_stat(YMRA_FOTA_RESTART_FILE, &st) != 0 || ymra_fs_unlink(YMRA_FOTA_RESTART_FILE) == 0;
      if (!ok) FOTA_ERR("[%s] ERROR deleting file \r\n", kOp);
      drop_restart();
      break;
    }
    default: FOTA_ERR("[%s] ERROR unknown action\r\n", kOp); return -1;
  }
  if (ok)
    update_status([&](ymra_fota_status &st) {
      st.resume_offset = action == YMRA_FOTA_RESTART_CLEAR ? -1 : (int32_t)offset;
      // A download starting has committed what it resumes from.
      if (action == YMRA_FOTA_RESTART_CREATE && st.block_bytes) st.committed_blocks = offset / st.block_bytes;
    });
  return ok ? 1 : 0;
}

int32_t ymra_fota_partition_read(uint32_t offset, uint8_t *out, uint32_t len) {
  if (!out) return -1;
  zelt_pimutex_guard g(g_lock.get());
  return units_locked() && read_locked(offset, out, len) ? 1 : 0;
}

int32_t ymra_fota_status_get(ymra_fota_status *out) {
  if (!out) return -1;
  for (uint32_t i = 0; i < kStatusTries; i++) {
    const uint32_t before = g_status_seq.load(std::memory_order_acquire);
    if (before & 1u) continue;
    ymra_fota_status copy;
    std::memcpy(&copy, &g_status, sizeof copy);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (g_status_seq.load(std::memory_order_relaxed) == before) {
      *out = copy;
      return 1;
    }
  }
  return 0;
}

void ymra_fota_status_load(void) {
  zelt_pimutex_guard g(g_lock.get());
  Restart r{};
  const bool have = read_restart(&r);
  update_status([&](ymra_fota_status &st) { st.resume_offset = have ? (int32_t)r.offset : -1; });
}

}  // extern "C"
