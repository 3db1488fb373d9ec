// The update package area's writer and the FTP download's resume record.
//
// The area is logical partition 3 of the update partition layer
// (fota_api.h); its geometry is read once. One lock serialises the
// writers' calls (the FTP and the HTTP download never run at the same
// time, but nothing forbids it). The staging buffer belongs to the
// caller's writer record. Every committed block clears the FOTA API's
// package-checked flag: a package written after a check is checked again
// before it can be armed.
//
// The status record (ymra_fota_status) is written only under g_lock and
// read from any thread without it: a sequence count that is odd while the
// record changes lets a reader retry instead of taking a torn copy.
#include "ymra_fota.h"

#include <atomic>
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
uint32_t g_block = 0, g_area = 0;

uint32_t block_bytes() { return g_block; }
uint32_t partition_bytes() { return g_area; }

ymra_fota_status g_status{0, 0, 0, 0, -1, {}};
std::atomic<uint32_t> g_status_seq{0};
constexpr uint32_t kStatusTries = 1000;

// Changes the status record; under g_lock.
template <typename F>
void update_status(F change) {
  g_status_seq.fetch_add(1, std::memory_order_acq_rel);
  change(g_status);
  g_status_seq.fetch_add(1, std::memory_order_release);
}

// Reads the package area's units (erase block and size) on first use;
// under g_lock.
bool ymra_fota_ftp_units_init() {
  if (g_units) return true;
  if (ymra_fota_base_partition_info_get(YMRA_FOTA_PART_PACKAGE, &g_block, &g_area) != 1 || g_block == 0) {
    FOTA_ERR("[%s] update partition not available", "fota");
    return false;
  }
  g_units = true;
  update_status([](ymra_fota_status &st) {
    st.partition_bytes = partition_bytes();
    st.block_bytes = block_bytes();
  });
  return true;
}

// Erases the block that holds offset and programs bytes (a whole block,
// padded with 0xFF by the caller) from the block's start; under g_lock.
bool program_block(uint32_t offset, const uint8_t *bytes) {
  if (ymra_fota_base_partition_block_write(YMRA_FOTA_PART_PACKAGE, offset - offset % block_bytes(), bytes) != 1)
    return false;
  ymra_fota_package_changed();
  return true;
}

bool write_file(uint32_t offset) {
  ymra_fs_mkdir("/nv", 0770);
  ymra_fs_mkdir("/nv/item_files", 0770);
  ymra_fs_mkdir("/nv/item_files/ostrel", 0770);
  ymra_fs_mkdir("/nv/item_files/ostrel/fota", 0770);
  const int fd = ymra_fs_open(YMRA_FOTA_RESTART_FILE, YMRA_FS_O_WRONLY | YMRA_FS_O_CREAT | YMRA_FS_O_TRUNC, 0660);
  if (fd < 0) return false;
  const uint8_t b[4] = {(uint8_t)offset, (uint8_t)(offset >> 8), (uint8_t)(offset >> 16), (uint8_t)(offset >> 24)};
  const bool ok = ymra_fs_write(fd, b, 4) == 4;
  ymra_fs_close(fd);
  return ok;
}

// Reads len bytes at offset of the area; an erased page reads 0xFF.
// Under g_lock, with the units read.
bool read_locked(uint32_t offset, uint8_t *out, uint32_t len) {
  if (offset + len > partition_bytes() || offset + len < offset) return false;
  return ymra_fota_base_partition_data_read(YMRA_FOTA_PART_PACKAGE, offset, out, len) == 1;
}

// The end of a download: its bytes read back from the partition, the
// status record's length and digest (all zero when the read fails).
// Under g_lock, with the partition open.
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
    st.committed_blocks = end / block_bytes();
    std::memcpy(st.sha256, digest, sizeof digest);
  });
}

}  // namespace

extern "C" {

int32_t ymra_fota_ftp_partition_info_get(uint32_t item, uint32_t *value) {
  if (!value || item > 2) return -1;
  zelt_pimutex_guard g(g_lock.get());
  if (!ymra_fota_ftp_units_init()) return 0;
  const uint32_t sizes[3] = {block_bytes(), partition_bytes(), YMRA_FOTA_SUB_BLOCK_BYTES};
  *value = sizes[item];
  return 1;
}

int32_t ymra_fota_ftp_write_partition(ymra_fota_writer *w, const uint8_t *bytes, uint32_t len) {
  if (!w || (!bytes && len)) return -1;
  zelt_pimutex_guard g(g_lock.get());
  if (!ymra_fota_ftp_units_init()) return -2;
  const uint32_t bb = block_bytes();
  if (!w->blockBuffer) {
    w->blockBuffer = static_cast<uint8_t *>(zelt_malloc(bb));
    if (!w->blockBuffer) return -3;
    std::memset(w->blockBuffer, 0xFF, bb);
    w->fill = 0;
    w->room = bb;
  }
  uint32_t done = 0;
  while (done < len) {
    if (w->offset >= partition_bytes()) {
      FOTA_ERR("[%s] update partition full", "fota");
      return -4;
    }
    const uint32_t n = len - done < w->room ? len - done : w->room;
    std::memcpy(w->blockBuffer + w->fill, bytes + done, n);
    w->fill += n;
    w->room -= n;
    done += n;
    if (w->room == 0) {
      if (!program_block(w->offset, w->blockBuffer)) {
        FOTA_ERR("[%s] block write failed at %u", "fota", (unsigned)w->offset);
        return -5;
      }
      w->offset += bb;
      w->fill = 0;
      w->room = bb;
      std::memset(w->blockBuffer, 0xFF, bb);
      update_status([&](ymra_fota_status &st) { st.committed_blocks = w->offset / bb; });
    }
  }
  return (int32_t)done;
}

int32_t ymra_fota_ftp_write_last_block(ymra_fota_writer *w) {
  if (!w) return -1;
  zelt_pimutex_guard g(g_lock.get());
  if (w->blockBuffer && w->fill != 0) {
    if (!ymra_fota_ftp_units_init() || !program_block(w->offset, w->blockBuffer)) return -5;
    w->offset += w->fill;
    w->fill = 0;
    w->room = block_bytes();
    std::memset(w->blockBuffer, 0xFF, block_bytes());
  }
  if (w->offset) record_download(w->offset);
  return 0;
}

void ymra_fota_ftp_writer_free(ymra_fota_writer *w) {
  if (!w) return;
  if (w->blockBuffer) zelt_free(w->blockBuffer);
  w->blockBuffer = nullptr;
  w->fill = w->room = 0;
}

int32_t ymra_fota_ftp_restart_get(uint32_t *offset) {
  if (!offset) return -1;
  const int fd = ymra_fs_open(YMRA_FOTA_RESTART_FILE, YMRA_FS_O_RDONLY, 0);
  if (fd < 0) return 0;
  uint8_t b[4] = {};
  const bool ok = ymra_fs_read(fd, b, 4) == 4;
  ymra_fs_close(fd);
  if (!ok) return 0;
  *offset = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
  return 1;
}

int32_t ymra_fota_ftp_restart_set(uint32_t offset, uint32_t mode) {
  if (mode > 2) return -1;
  bool ok;
  if (mode == 2) {
    struct efs_stat st{};
    ok = ymra_fs_stat(YMRA_FOTA_RESTART_FILE, &st) != 0 || ymra_fs_unlink(YMRA_FOTA_RESTART_FILE) == 0;
  } else {
    ok = write_file(offset);
  }
  if (ok) {
    zelt_pimutex_guard g(g_lock.get());
    update_status([&](ymra_fota_status &st) {
      st.resume_offset = mode == 2 ? -1 : (int32_t)offset;
      // A download starting (mode 0) has committed what it resumes from.
      if (mode == 0 && st.block_bytes) st.committed_blocks = offset / st.block_bytes;
    });
  }
  return ok ? 1 : 0;
}

int32_t ymra_fota_partition_read(uint32_t offset, uint8_t *out, uint32_t len) {
  if (!out) return -1;
  zelt_pimutex_guard g(g_lock.get());
  return ymra_fota_ftp_units_init() && read_locked(offset, out, len) ? 1 : 0;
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
  uint32_t offset = 0;
  const bool have = ymra_fota_ftp_restart_get(&offset) == 1;
  zelt_pimutex_guard g(g_lock.get());
  update_status([&](ymra_fota_status &st) { st.resume_offset = have ? (int32_t)offset : -1; });
}

}  // extern "C"
