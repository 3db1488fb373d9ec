// The flash log's transfer commands (plume.h): files received from the
// host tool and sent to it, deletions, certificate pushes, and application
// modules loaded from "/datatx/" or the spare flash partition and
// stopped, images written into that partition. All run on "PLUME Thread"
// under the service lock, one frame at a time.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "efs.h"
#include "flash.h"
#include "flash_module_source.h"
#include "hw/nand.h"
#include "memheap.h"
#include "plix_ssl.h"
#include "plume_internal.h"
#include "ymra_appmng.h"
#include "zelt.h"
#include "zelt_boot.h"
#include "zelt_report.h"

namespace plume {
namespace {

constexpr uint64_t kChunkPaceTicks = 192000;  // 10 ms of the 19.2 MHz counter
constexpr uint64_t kStopSettleTicks = 1920000;  // 100 ms

struct ModuleSlot {
  char name[EFS_PATH_MAX + 1];
  ymra_appmng_app *app;
  bool used;
};
ModuleSlot g_modules[PLUME_MODULE_SLOTS];
// The slots name application records of the boot that pushed them.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (ModuleSlot &m : g_modules) m = ModuleSlot{};
});

// Makes every directory on path ("/a/", "/a/b/", ...) up to its last '/'.
void make_dirs(const char *path) {
  char dir[EFS_PATH_MAX + 1];
  for (const char *p = std::strchr(path + 1, '/'); p; p = std::strchr(p + 1, '/')) {
    const size_t n = (size_t)(p - path);
    if (n >= sizeof dir) return;
    std::memcpy(dir, path, n);
    dir[n] = 0;
    efs_mkdir(dir, 0777);
  }
}

// Ends a transfer that did not complete: its file goes.
void drop_received() {
  if (g_state.fd < 0) return;
  efs_close(g_state.fd);
  g_state.fd = -1;
  if (g_state.path[0]) efs_unlink(g_state.path);
}

// The path a first frame names: dir and the payload's name, or the
// payload itself for code 2 (dir null); false when it is refused.
bool first_path(const Frame &f, const char *dir, char *out) {
  char name[EFS_PATH_MAX + 1];
  payload_name(f, name, EFS_PATH_MAX);
  if (name[0] == 0) return false;
  if (dir == nullptr) {
    if (std::strchr(name, '/') == nullptr) return datatx_path(name, out);
    if (name[0] != '/') return false;
    if (efs_path_fold(name, out) != 0) return false;
    make_dirs(out);
    return true;
  }
  if (f.code == 14) {
    const char *slash = std::strchr(name, '/');
    if (slash == nullptr) return false;
    char sub[EFS_PATH_MAX + 1], d[EFS_PATH_MAX + 1];
    std::snprintf(sub, sizeof sub, "%.*s", (int)(slash - name), name);
    if (!datatx_path(sub, d)) return false;
    efs_mkdir(d, 0777);
  } else {
    efs_mkdir(PLUME_DIR, 0777);
    if (std::strcmp(dir, PLUME_DIR) != 0) efs_mkdir(dir, 0777);
  }
  const char *sub = name;
  char rel[EFS_PATH_MAX + 1];
  if (std::strcmp(dir, PLUME_DIR) != 0) {
    std::snprintf(rel, sizeof rel, "%s%s", dir + std::strlen(PLUME_DIR), name);
    sub = rel;
  }
  return datatx_path(sub, out);
}

}  // namespace

void PLUME_Receive_File(const Frame &f, const char *dir) {
  if (f.seq == 1) {
    char path[EFS_PATH_MAX + 1];
    if (!first_path(f, dir, path)) {
      if (f.code != 14) reply(f.tag, PLUME_REPLY_FAIL);  // a name without '/' drops a code-14 frame
      return;
    }
    drop_received();
    std::snprintf(g_state.path, sizeof g_state.path, "%s", path);
    g_state.total = f.total;
    g_state.received = 0;
    g_state.complete = 0;
    g_state.last_seq = 1;
    efs_unlink(path);
    g_state.fd = efs_open(path, EFS_O_RDWR | EFS_O_CREAT | EFS_O_APPEND, 0644);
    if (g_state.fd >= 0 && f.total == 0) {
      efs_close(g_state.fd);
      g_state.fd = -1;
      g_state.complete = 1;
      reply(f.tag, PLUME_REPLY_OK);
    }
    return;
  }
  if (g_state.fd < 0) return;
  if (f.seq != (uint16_t)(g_state.last_seq + 1)) {
    reply(f.tag, PLUME_REPLY_FAIL);
    drop_received();
    return;
  }
  const int n = f.len ? efs_write(g_state.fd, f.payload, f.len) : 0;
  if (n < 0 || (uint32_t)n != f.len || g_state.received + f.len > g_state.total) {
    drop_received();
    reply(f.tag, PLUME_REPLY_FAIL);
    return;
  }
  g_state.received += f.len;
  g_state.last_seq = f.seq;
  if (g_state.received == g_state.total) {
    g_state.complete = 1;
    efs_close(g_state.fd);
    g_state.fd = -1;
    reply(f.tag, PLUME_REPLY_OK);
  }
}

int PLUME_Send_File(const Frame &f, const char *path) {
  const char *base = std::strrchr(path, '/');
  base = base ? base + 1 : path;
  std::snprintf(g_state.path, sizeof g_state.path, "%s", path);
  std::snprintf(g_state.pending, sizeof g_state.pending, "%s", base);
  const int fd = efs_open(path, EFS_O_RDONLY, 0);
  if (fd < 0) return -1;
  flog_send_frame(f.tag, PLUME_REPLY_FILE, 1, 0, base, (uint32_t)std::strlen(base));
  struct efs_stat st{};
  if (efs_fstat(fd, &st) != 0) {
    reply(f.tag, PLUME_REPLY_FAIL);
    efs_close(fd);
    return -1;
  }
  uint8_t chunk[PLUME_SEND_CHUNK];
  uint32_t sent = 0;
  for (uint32_t k = 0; sent < st.st_size; k++) {
    if (efs_lseek(fd, (int32_t)(k * PLUME_SEND_CHUNK), 0) < 0) break;
    const int n = efs_read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    if (!flog_send_frame(f.tag, PLUME_REPLY_FILE, (uint16_t)(k + 2), st.st_size, chunk, (uint32_t)n)) break;
    sent += (uint32_t)n;
    zelt_sleep_timetick_nondeferrable(kChunkPaceTicks);
  }
  efs_close(fd);
  return sent == st.st_size ? 0 : -1;
}

void PLUME_Delete_File(const Frame &f, const char *dir) {
  const uint8_t tag = f.tag;
  const bool empty = f.len < 4 || (f.payload[0] | f.payload[1] | f.payload[2] | f.payload[3]) == 0;
  reset_connection();
  g_state.open = true;
  g_state.tag = tag;
  if (empty) return reply(tag, PLUME_REPLY_FAIL);
  char name[EFS_PATH_MAX + 1], rel[EFS_PATH_MAX + 1], path[EFS_PATH_MAX + 1];
  payload_name(f, name, EFS_PATH_MAX);
  std::snprintf(rel, sizeof rel, "%s%s", dir + std::strlen(PLUME_DIR), name);
  reply(tag, datatx_path(rel, path) && efs_unlink(path) == 0 ? PLUME_REPLY_OK : PLUME_REPLY_FAIL);
}

namespace {

// A whole file in a zeroed heap block of its size + 4; null when it cannot
// be read.
uint8_t *read_whole(const char *path, uint32_t *len) {
  const int fd = efs_open(path, EFS_O_RDONLY, 0);
  if (fd < 0) {
    ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "Opening EFS file %s failed", path);
    return nullptr;
  }
  ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_LOW, "Opening EFS file %s successfly", path);
  struct efs_stat st{};
  uint8_t *data = efs_fstat(fd, &st) == 0 ? static_cast<uint8_t *>(zelt_calloc(1, st.st_size + 4)) : nullptr;
  uint32_t got = 0;
  while (data != nullptr && got < st.st_size) {
    const int n = efs_read(fd, data + got, st.st_size - got);
    if (n <= 0) break;
    got += (uint32_t)n;
  }
  efs_close(fd);
  if (data != nullptr && got == st.st_size) {
    *len = got;
    return data;
  }
  ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "Reading EFS file %s failed", path);
  zelt_free(data);
  return nullptr;
}

// Key material never stays in the heap after use.
void wipe_free(uint8_t *data, uint32_t len) {
  if (data == nullptr) return;
  volatile uint8_t *p = data;
  for (uint32_t i = 0; i < len; i++) p[i] = 0;
  zelt_free(data);
}

// Hands the pushed files to the secure-socket store under name: kind 1 a
// certificate with its key, 2 a CA list of one file, 3 a PSK table, 4 a
// certificate chain as given. Only kind 1 reads the second file.
int ssl_convert_and_store(uint32_t kind, const char *cert_path, const char *key_path, const char *name) {
  ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "PLUME: Read Cert/PSK from %s", cert_path);
  uint32_t cert_len = 0, key_len = 0;
  uint8_t *cert = read_whole(cert_path, &cert_len);
  uint8_t *key = nullptr;
  if (kind == 1 && cert != nullptr) {
    ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "Read Key from %s", key_path);
    key = read_whole(key_path, &key_len);
  }
  if (cert == nullptr || (kind == 1 && key == nullptr)) {
    ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "PLUME: Read Cert/PSK from Failed %s and KeyPath  %s", cert_path,
             key_path ? key_path : "");
    wipe_free(cert, cert_len);
    wipe_free(key, key_len);
    return -1;
  }
  plix_ssl_cert_info info{};
  info.type = (uint8_t)kind;
  const plix_ssl_blob blob{cert, cert_len};
  const plix_ssl_blob *const list[1] = {&blob};
  switch (kind) {
    case 1: info.u.cert = {cert, cert_len, key, key_len, nullptr}; break;
    case 2: info.u.ca = {1, list}; break;
    case 3: info.u.psk = {cert_len, reinterpret_cast<const char *>(cert)}; break;
    default: info.u.di = {cert_len, cert}; break;
  }
  ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "PLUME_ssl_convert_and_store cert %s", name);
  const int32_t rc = SSL_cert_convert_and_store(&info, name);
  wipe_free(cert, cert_len);
  wipe_free(key, key_len);
  return rc == 0 ? 0 : -1;
}

}  // namespace

void PLUME_App_Cert_Push_Cmd(const Frame &f) {
  const uint32_t kind = (uint32_t)(f.code - 17) / 3 + 1;  // codes 17, 20, 23, 26
  if (f.seq == 1) {
    char name[EFS_PATH_MAX + 1];
    payload_name(f, name, EFS_PATH_MAX);
    const char *slash = std::strchr(name, '/');
    if (slash == nullptr) return;  // dropped
    if (std::strlen(g_state.cert_name) <= 1) std::snprintf(g_state.cert_name, sizeof g_state.cert_name, "%s", slash + 1);
    Frame sub = f;
    sub.code = 14;  // received as into a subdirectory of "/datatx/"
    PLUME_Receive_File(sub, PLUME_DIR);  // a file of 0 bytes completes here
  } else {
    PLUME_Receive_File(f, PLUME_DIR);
  }
  if (!g_state.complete) return;
  g_state.complete = 0;
  // Kinds 1, 2 and 4 come as two files, the certificate first; it waits
  // as the pending file until the second one is in.
  if (kind != 3 && g_state.pending[0] == 0) {
    std::snprintf(g_state.pending, sizeof g_state.pending, "%s", g_state.path);
    g_state.path[0] = 0;
    g_state.received = g_state.total = 0;
    g_state.last_seq = 0;
    return;
  }
  const char *cert = kind == 3 ? g_state.path : g_state.pending;
  const int rc = ssl_convert_and_store(kind, cert, kind == 3 ? nullptr : g_state.path, g_state.cert_name);
  // The pushed files go whatever the store said: key material is never
  // left in the clear. The next push in this connection names its own
  // credential.
  efs_unlink(g_state.path);
  if (kind != 3) efs_unlink(g_state.pending);
  g_state.path[0] = g_state.pending[0] = g_state.cert_name[0] = 0;
  reply(f.tag, rc == 0 ? PLUME_REPLY_OK : PLUME_REPLY_FAIL);
}

void discard_pending(const Frame &f) {
  char name[EFS_PATH_MAX + 1];
  payload_name(f, name, EFS_PATH_MAX);
  if (name[0] == 0) return reply(f.tag, PLUME_REPLY_FAIL);
  if (g_state.pending[0] && std::strncmp(g_state.pending, name, f.len) == 0 && efs_unlink(g_state.path) == 0) {
    g_state.path[0] = g_state.pending[0] = 0;
    return reply(f.tag, PLUME_REPLY_OK);
  }
  reply(f.tag, PLUME_REPLY_FAIL);
}

namespace {

ModuleSlot *free_slot() {
  for (ModuleSlot &s : g_modules)
    if (!s.used) return &s;
  return nullptr;
}

void take_slot(ModuleSlot *slot, const char *name, ymra_appmng_app *app) {
  *slot = ModuleSlot{};
  std::snprintf(slot->name, sizeof slot->name, "%s", name);
  slot->app = app;
  slot->used = true;
}

// The only partition an image may be pushed into: every other one of the
// board's table holds the loaders, the modem's file system, the secure
// world, this image, the factory record or this image's file system.
bool writable_partition(const char *name) { return std::strcmp(name, HW_NAND_SPARE_PARTITION) == 0; }

}  // namespace

void PLUME_Module_Load_Cmd(const Frame &f, uint32_t storage_type) {
  if (f.seq > 1) return reply(f.tag, PLUME_REPLY_FAIL);
  const bool from_partition = storage_type == PLUME_STORAGE_PARTITION;
  char text[EFS_PATH_MAX + 1], path[EFS_PATH_MAX + 1];
  payload_name(f, text, PLUME_LINE_MAX);
  const char *name = text;
  if (from_partition) {
    // Partition names hold a ':' themselves ("0:SPARE"): the module's name
    // follows the last one.
    char *colon = std::strrchr(text, ':');
    if (colon == nullptr) return reply(f.tag, PLUME_REPLY_FAIL);
    *colon = 0;
    name = colon + 1;
    ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "PLUME Module Name EFS: %s and Module path %s", name, text);
    // Images are pushed into the spare partition only (code 35), so modules
    // are loaded from there only too.
    if (name[0] == 0 || !writable_partition(text)) return reply(f.tag, PLUME_REPLY_FAIL);
  } else if (name[0] == 0 || !datatx_path(name, path)) {
    return reply(f.tag, PLUME_REPLY_FAIL);
  }
  ModuleSlot *slot = free_slot();
  if (slot == nullptr) return reply(f.tag, PLUME_REPLY_FAIL);
  // The application manager's loader: ELF images are authenticated,
  // unsigned ones run only where the device's owner allows them.
  ymra_appmng_app *app = nullptr;
  const uint32_t rc = from_partition ? ymra_appMng_startReservedFromPartition(text, name, 1, &app)
                                : ymra_appMng_startReserved(path, 1, &app);
  if (rc != 0) return reply(f.tag, PLUME_REPLY_FAIL);
  take_slot(slot, name, app);
  reply(f.tag, PLUME_REPLY_OK);
}

void PLUME_Module_Stop_Cmd(const Frame &f) {
  char name[EFS_PATH_MAX + 1];
  payload_name(f, name, PLUME_LINE_MAX);
  for (ModuleSlot &s : g_modules) {
    if (!s.used || std::strcmp(s.name, name) != 0) continue;  // whole names
    if (ymra_appMng_stop(s.app) != YMRA_APPMNG_RESULT_OK) return;
    zelt_sleep_timetick_nondeferrable(kStopSettleTicks);
    s = ModuleSlot{};
    return reply(f.tag, PLUME_REPLY_OK);
  }
}

void end_partition_push() {
  if (g_state.part) flash_dal_detach(g_state.part);
  zelt_free(g_state.stage);
  g_state.part = nullptr;
  g_state.stage = nullptr;
}

namespace {

// Opens the partition, checks the image fits and erases it; false on any
// failure (the partition closed again).
bool start_partition_push(const char *name, uint32_t total) {
  flash_handle *h = nullptr;
  if (flash_dal_attach(FLASH_DEVICE_ID, &h) != 0) return false;
  g_state.part = h;
  flash_info info{};
  if (flash_dal_device_init(h) != 0 || flash_nand_open_partition(h, name) != 0 || flash_get_info(h, &info) != 0)
    return false;
  const uint64_t capacity = (uint64_t)info.partition_block_count * info.pages_per_block * info.page_size_bytes;
  if (info.page_size_bytes == 0 || total == 0 || total > capacity) return false;
  int result = 0;
  for (uint32_t b = 0; b < info.partition_block_count; b++) {
    flash_block_vector v{b, 1, &result};
    if (flash_nand_erase_blocks(h, &v, 1) != FLASH_DEVICE_DONE) return false;
  }
  g_state.stage = static_cast<uint8_t *>(zelt_calloc(1, info.page_size_bytes));
  if (g_state.stage == nullptr) return false;
  g_state.page_size = info.page_size_bytes;
  return true;
}

// Programs the staging page at the page index, zero-padded, and clears it.
bool write_stage() {
  flash_mem_desc_buf buf{g_state.stage, g_state.page_size, 1, nullptr, 0, 0};
  flash_page_iovec iov{g_state.page_index, 1, g_state.page_size, 0};
  if (flash_write_pages(g_state.part, FLASH_MAIN, &buf, &iov) != FLASH_DEVICE_DONE) return false;
  g_state.page_index++;
  g_state.stage_fill = 0;
  std::memset(g_state.stage, 0, g_state.page_size);
  return true;
}

void fail_partition_push(uint8_t tag) {
  end_partition_push();
  reply(tag, PLUME_REPLY_FAIL);
}

}  // namespace

void push_partition(const Frame &f) {
  if (f.seq == 1) {
    char text[EFS_PATH_MAX + 1];
    payload_name(f, text, EFS_PATH_MAX);
    // Partition names hold a ':' themselves ("0:SPARE"): the image's name
    // follows the last one.
    char *colon = std::strrchr(text, ':');
    if (colon == nullptr) return;  // dropped
    *colon = 0;
    if (std::strlen(text) < 3) return;  // dropped
    end_partition_push();
    std::snprintf(g_state.path, sizeof g_state.path, "%s", colon + 1);
    ZELT_MSG(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "PLUME_Push_FTL_Cmd : Partition Name %s and Binary Name %s", text,
             g_state.path);
    // The code of a module started from the partition is not overwritten
    // under it: the push waits for the module's stop.
    if (!writable_partition(text) || flash_module_source_in_use(text) || !start_partition_push(text, f.total))
      return fail_partition_push(f.tag);
    g_state.page_index = g_state.stage_fill = g_state.written = 0;
    g_state.total = f.total;
    g_state.last_seq = 1;
    return;
  }
  if (g_state.part == nullptr) return reply(f.tag, PLUME_REPLY_FAIL);
  if (f.seq != (uint16_t)(g_state.last_seq + 1) || f.len > g_state.total - g_state.written)
    return fail_partition_push(f.tag);
  for (uint32_t at = 0; at < f.len;) {
    const uint32_t n = std::min<uint32_t>(f.len - at, g_state.page_size - g_state.stage_fill);
    std::memcpy(g_state.stage + g_state.stage_fill, f.payload + at, n);
    g_state.stage_fill += n;
    at += n;
    if (g_state.stage_fill == g_state.page_size && !write_stage()) return fail_partition_push(f.tag);
  }
  g_state.written += f.len;
  g_state.last_seq = f.seq;
  if (g_state.written != g_state.total) return;
  if (g_state.stage_fill > 0 && !write_stage()) return fail_partition_push(f.tag);
  end_partition_push();
  reply(f.tag, PLUME_REPLY_OK);
}

}  // namespace plume
