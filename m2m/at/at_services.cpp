// Services of the AT engine that other subsystems call (at_services.h).
//
// Ownership: the registration words are atomics set at start-up; the
// notification table, the current directories and the key table are short
// records copied in and out with interrupts masked (a few hundred bytes,
// no call out while masked). An upload belongs to the AT task that runs
// the command and its delegation: its record is touched only there.
#include "at_services.h"

#include <atomic>
#include <cstring>

#include "at_utils.h"
#include "efs.h"
#include "memheap.h"
#include "msg.h"
#include "rtos/rtos.h"
#include "zelt_boot.h"

namespace {

struct IrqMask {
  uint32_t old;
  IrqMask() : old(rtos_interrupt_control(RTOS_INT_DISABLE)) {}
  ~IrqMask() { rtos_interrupt_control(old); }
};

std::atomic<at_profile_hook_fn> g_profile_hook{nullptr};
std::atomic<at_psm_hook_fn> g_psm_hook{nullptr};

struct NotifySlot {
  m2m_notify_fn fn;
  uintptr_t a, b;
};
NotifySlot g_notify[M2M_NOTIFY_SLOTS] = {};

NotifySlot notify_slot(uint32_t slot) {
  IrqMask m;
  return g_notify[slot];
}

// ---- paths ------------------------------------------------------------------
constexpr const char *kClassPrefix[AT_FS_PATH_CLASSES] = {
    "/SDA", "/.efs_private", "/firmware", "/safe", "/datatx",
    "/efs_public", "/nv", "/ril", "/lwm2m", "/SimOs"};
constexpr uint32_t kClassConp = 8;

// Classes 0, 2 and 9 count only when the module API's state query of index
// 0 does not answer 1 (or answers it with its flag set). That query is not
// part of this image, so it never answers 1 and the classes always count.
bool class_counts(uint32_t) { return true; }

char g_cwd[AT_INSTANCE_COUNT][AT_FS_PATH_MAX + 1] = {"/", "/", "/", "/", "/"};

// Folds "." and ".." and repeated '/' of an absolute path into out.
bool normalise(const char *in, char *out, size_t room) {
  size_t o = 0;
  out[o++] = '/';
  const char *p = in;
  while (*p) {
    while (*p == '/') p++;
    const char *seg = p;
    while (*p && *p != '/') p++;
    const size_t n = static_cast<size_t>(p - seg);
    if (n == 0 || (n == 1 && seg[0] == '.')) continue;
    if (n == 2 && seg[0] == '.' && seg[1] == '.') {
      while (o > 1 && out[o - 1] != '/') o--;
      if (o > 1) o--;  // the '/' before the dropped segment
      continue;
    }
    if (o > 1) {
      if (o + 1 >= room) return false;
      out[o++] = '/';
    }
    if (o + n >= room) return false;
    std::memcpy(out + o, seg, n);
    o += n;
  }
  out[o] = 0;
  return true;
}

// ---- uploads ------------------------------------------------------------------
constexpr uint16_t kCmeNotAllowed = 3;
constexpr uint16_t kCmeNotSupported = 4;
constexpr uint16_t kCmeMemoryFailure = 23;
constexpr int32_t kUploadChunkBytes = 512;

struct Upload {
  int fd = -1;
  uint32_t remaining = 0;
};
Upload g_upload[AT_INSTANCE_COUNT];

void end_upload(ymra_atp_handle_t h, uint8_t instance, int32_t kind, int32_t code) {
  Upload &u = g_upload[instance];
  if (u.fd >= 0) efs_close(u.fd);
  u = Upload{};
  ymra_atp_release(h, instance, kind, code, nullptr);
}

// ---- application file keys ---------------------------------------------------
struct FileKey {
  char path[AT_FS_PATH_MAX + 1];
  uint16_t key;
};
FileKey g_keys[AT_APP_FILE_KEYS] = {};

// The notification slots the boot's services fill, the instances' folders
// and uploads (descriptors of the boot's file system) and the file keys
// belong to one boot.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  for (NotifySlot &n : g_notify) n = NotifySlot{};
  for (auto &c : g_cwd) std::strcpy(c, "/");
  for (Upload &u : g_upload) u = Upload{};
  for (FileKey &k : g_keys) k = FileKey{};
});

}  // namespace

extern "C" {

volatile uint8_t at_psm_urc_setting = 0;

void at_profile_hook(at_profile_hook_fn fn) { g_profile_hook.store(fn); }
void at_psm_hook(at_psm_hook_fn fn) { g_psm_hook.store(fn); }

int at_profile_hook_call(int kind, int profile, int second, int ext_reset) {
  const at_profile_hook_fn fn = g_profile_hook.load();
  return fn ? fn(kind, profile, second, ext_reset) : 0;
}

int at_psm_hook_call(void) {
  const at_psm_hook_fn fn = g_psm_hook.load();
  return fn ? fn() : 1;
}

int m2m_notify_set_slot(uint32_t slot, m2m_notify_fn fn, uintptr_t a, uintptr_t b) {
  if (slot >= M2M_NOTIFY_SLOTS) return -1;
  IrqMask m;
  g_notify[slot] = {fn, a, b};
  return 0;
}

int ymra_atp_register_cfun_cb(m2m_notify_fn fn) {
  return m2m_notify_set_slot(M2M_NOTIFY_SLOT_CFUN, fn, 0, 0);
}

int ymra_atp_register_nipd_cb(m2m_notify_fn fn) {
  return m2m_notify_set_slot(M2M_NOTIFY_SLOT_NIPD, fn, 0, 0);
}

int m2m_notify_cfun_indication(uint32_t mode) {
  const NotifySlot s = notify_slot(M2M_NOTIFY_SLOT_CFUN);
  if (!s.fn) return 0;
  s.fn(mode == 0 ? 1 : 0);
  return 1;
}

int m2m_notify_state_indication(uint32_t state) {
  constexpr uint32_t kNipdState = 8;
  if (state != kNipdState) return 0;
  const NotifySlot s = notify_slot(M2M_NOTIFY_SLOT_NIPD);
  if (!s.fn) return 0;
  s.fn(0);
  return 1;
}

int at_fs_path_class(const char *path, uint32_t cls) {
  if (!path || !*path || cls >= AT_FS_PATH_CLASSES) return 0;
  if (cls == kClassConp) return std::strstr(path, "conp") ? 1 : 0;
  const char *prefix = kClassPrefix[cls];
  if (path[0] != '/') prefix++;  // a relative path is compared without the '/'
  const size_t n = std::strlen(prefix);
  if (std::strncmp(path, prefix, n) != 0) return 0;
  if (path[n] != 0 && path[n] != '/') return 0;
  return class_counts(cls) ? 1 : 0;
}

int at_fs_path_protected(const char *path) {
  for (uint32_t c = 0; c < AT_FS_PATH_CLASSES; c++)
    if (at_fs_path_class(path, c)) return 1;
  return 0;
}

char *at_fs_resolve_path(uint8_t instance, const char *path) {
  if (instance >= AT_INSTANCE_COUNT || !path) return nullptr;
  char joined[2 * (AT_FS_PATH_MAX + 1)];
  if (path[0] == '/') {
    if (std::strlen(path) >= sizeof joined) return nullptr;
    std::strcpy(joined, path);
  } else {
    char cwd[AT_FS_PATH_MAX + 1];
    {
      IrqMask m;
      std::memcpy(cwd, g_cwd[instance], sizeof cwd);
    }
    const size_t a = std::strlen(cwd), b = std::strlen(path);
    if (a + 1 + b >= sizeof joined) return nullptr;
    std::memcpy(joined, cwd, a);
    joined[a] = '/';
    std::memcpy(joined + a + 1, path, b + 1);
  }
  char norm[AT_FS_PATH_MAX + 1];
  if (!normalise(joined, norm, sizeof norm)) return nullptr;
  const size_t n = std::strlen(norm);
  auto *out = static_cast<char *>(zelt_malloc(n + 1));
  if (!out) return nullptr;
  std::memcpy(out, norm, n + 1);
  return out;
}

int at_fs_set_cwd(uint8_t instance, const char *path) {
  char *resolved = at_fs_resolve_path(instance, path);
  if (!resolved) return -1;
  {
    IrqMask m;
    std::strcpy(g_cwd[instance], resolved);
  }
  zelt_free(resolved);
  return 0;
}

int AT_m2mWrite_setCallbk(ymra_atp_handle_t h, const ymra_atp_request_t *req, uint8_t instance,
                          uint16_t *err) {
  uint16_t dummy = 0;
  uint16_t &code = err ? *err : dummy;
  code = kCmeNotSupported;
  if (!req || instance >= AT_INSTANCE_COUNT || req->count != 2 || !req->params) return 0;
  char name[AT_FS_PATH_MAX + 1];
  uint32_t size = 0;
  if (!at_param_unquote(req->params[0], name, sizeof name) || !*name) return 0;
  if (strToUL(req->params[1], &size) != AT_STR_OK || size == 0 || size > AT_M2M_WRITE_MAX_BYTES)
    return 0;
  code = kCmeNotAllowed;
  if (g_upload[instance].fd >= 0) return 0;
  char *path = at_fs_resolve_path(instance, name);
  if (!path) return 0;
  int fd = -1;
  // Besides the AT file commands' own classes, the upload honours the file
  // system's one table of protected paths, as every path-taking request
  // from outside does: a host cannot overwrite what an application may not
  // (the application manager's configuration and images, the secure
  // stores, the module settings).
  if (!at_fs_path_protected(path) && efs_protected_check(path, EFS_ACCESS_WRITE) == 0)
    fd = efs_open(path, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
  zelt_free(path);
  if (fd < 0) return 0;
  g_upload[instance] = {fd, size};
  if (ymra_atp_change_input_mode(h, instance, YMRA_ATP_MODE_PROMPT) != 1) {
    efs_close(fd);
    g_upload[instance] = Upload{};
    return 0;
  }
  code = 0;
  return 1;
}

void at_m2m_write_data_handler(ymra_atp_handle_t h, uint8_t instance, uint8_t indication,
                               void *) {
  if (instance >= AT_INSTANCE_COUNT || g_upload[instance].fd < 0) return;
  Upload &u = g_upload[instance];
  if (indication == YMRA_ATP_IND_ESCAPE || indication == YMRA_ATP_IND_CLOSE) {
    end_upload(h, instance, 1, -1);  // the session ended before the bytes arrived
    return;
  }
  if (indication != YMRA_ATP_IND_DATA) return;
  uint8_t buf[kUploadChunkBytes];
  while (u.remaining) {
    const int32_t want = u.remaining < sizeof buf ? static_cast<int32_t>(u.remaining) : kUploadChunkBytes;
    const int32_t got = ymra_atp_rx(h, instance, buf, want);
    if (got <= 0) return;  // wait for more input
    if (efs_write(u.fd, buf, static_cast<uint32_t>(got)) != got) {
      MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_ERROR, "m2mwrite: file write failed");
      end_upload(h, instance, 2, kCmeMemoryFailure);
      return;
    }
    u.remaining -= static_cast<uint32_t>(got);
  }
  end_upload(h, instance, 0, -1);
}

uint16_t at_app_file_key_id(const char *path) {
  if (!path || !*path) return 0;
  IrqMask m;
  for (const FileKey &k : g_keys)
    if (k.key && std::strcmp(k.path, path) == 0) return k.key;
  return 0;
}

int at_app_file_key_set(const char *path, uint16_t key) {
  if (!path || !*path || std::strlen(path) > AT_FS_PATH_MAX) return -1;
  IrqMask m;
  FileKey *free_row = nullptr;
  for (FileKey &k : g_keys) {
    if (k.key && std::strcmp(k.path, path) == 0) {
      k.key = key;  // 0 unlists it
      return 0;
    }
    if (!k.key && !free_row) free_row = &k;
  }
  if (!key) return 0;
  if (!free_row) return -1;
  std::strcpy(free_row->path, path);
  free_row->key = key;
  return 0;
}

}  // extern "C"
