// The state record of the SIM code, its gates, and the small file and
// trace helpers every part of it uses (ymra_sim_internal.h).
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hw/hw.h"
#include "ymra_fs.h"
#include "ymra_info.h"
#include "ymra_pdp.h"
#include "ymra_sim_internal.h"
#include "ymra_trace.h"

namespace ymra_sim {

State &state() {
  static State *s = new State;  // never destroyed: timers and clients may still read it at exit
  return *s;
}

bool Gate::create() {
  bool expected = false;
  if (!exists_.compare_exchange_strong(expected, true)) return false;
  zelt_signal_clear(&sig_, kGiven | kRemoved);
  return true;
}

void Gate::remove() {
  if (exists_.exchange(false)) zelt_signal_set(&sig_, kRemoved);
}

void Gate::give() {
  if (exists_.load()) zelt_signal_set(&sig_, kGiven);
}

int Gate::wait(uint32_t ms) {
  if (!exists_.load()) return -1;
  uint32_t bits = 0;
  const uint32_t mask = kGiven | kRemoved;
  if (ms == 0) {
    bits = zelt_signal_wait(&sig_, mask, ZELT_SIGNAL_ANY);
  } else if (zelt_signal_wait_timed(&sig_, mask, ZELT_SIGNAL_ANY, &bits, hw::ms_to_ticks(ms)) != ZELT_EOK) {
    return 0;
  }
  zelt_signal_clear(&sig_, kGiven);
  return (bits & kRemoved) || !exists_.load() ? -1 : 1;
}

bool file_exists(const char *path) {
  struct efs_stat st{};
  return ymra_fs_stat(path, &st) == 0;
}

int32_t file_size(const char *path) {
  struct efs_stat st{};
  return ymra_fs_stat(path, &st) == 0 ? static_cast<int32_t>(st.st_size) : -1;
}

int32_t read_file(const char *path, void *buf, uint32_t size) {
  const int fd = ymra_fs_open(path, YMRA_FS_O_RDONLY, 0);
  if (fd < 0) return -1;
  uint32_t got = 0;
  while (got < size) {
    const int32_t n = ymra_fs_read(fd, static_cast<uint8_t *>(buf) + got, size - got);
    if (n <= 0) break;
    got += static_cast<uint32_t>(n);
  }
  ymra_fs_close(fd);
  return static_cast<int32_t>(got);
}

bool write_file(const char *path, const void *buf, uint32_t size) {
  const int fd = ymra_fs_open(path, YMRA_FS_O_WRONLY | YMRA_FS_O_CREAT | YMRA_FS_O_TRUNC, 0660);
  if (fd < 0) return false;
  const int32_t n = size ? ymra_fs_write(fd, buf, size) : 0;
  return ymra_fs_close(fd) == 0 && n == static_cast<int32_t>(size);
}

bool remove_file(const char *path) { return ymra_fs_unlink(path) == 0; }

int vsim_write_byte_file(const char *path, uint8_t value) {
  const int fd = ymra_fs_open(path, YMRA_FS_O_RDWR | YMRA_FS_O_CREAT | YMRA_FS_O_TRUNC, 0660);
  if (fd < 0) return -2;
  ymra_fs_write(fd, &value, 1);
  ymra_fs_close(fd);
  return value;
}

namespace {

// Deletes the files of dir (and, with depth, empties its subdirectories
// one level down); the subdirectories stay when depth is 0.
void empty_dir(const char *dir, int depth) {
  EFSDIR *d = ymra_fs_opendir(dir);
  if (!d) return;
  char path[2 * EFS_NAME_MAX + 8];
  while (struct efs_dirent *e = ymra_fs_readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    std::snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
    struct efs_stat st{};
    if (ymra_fs_stat(path, &st) != 0) continue;
    if (EFS_S_ISDIR(st.st_mode)) {
      if (depth > 0) {
        empty_dir(path, depth - 1);
        ymra_fs_rmdir(path);
      }
    } else {
      ymra_fs_unlink(path);
    }
  }
  ymra_fs_closedir(d);
}

}  // namespace

// Removes the subdirectories of the first level too (once emptied), so a
// SimOs tree two levels deep goes whole; deeper levels are not visited.
int vsim_remove_dir(const char *path) {
  if (!path || !path[0]) return -1;
  EFSDIR *d = ymra_fs_opendir(path);
  if (!d) return -1;
  ymra_fs_closedir(d);
  empty_dir(path, 1);
  ymra_fs_rmdir(path);
  return 1;
}

YMRA_OS_TASK_HANDLE start_task(const char *name, uint32_t stack_bytes, uint32_t priority, YMRA_OS_TASK_ENTRY entry) {
  YMRA_OS_TASK_ATTR_HANDLE ta = nullptr;
  uint32_t rc = ymra_os_taskSetAttrItem(&ta, 6, YMRA_OS_ATTR_CREATE, YMRA_OS_ATTR_NAME, YMRA_OS_TASK_ATTR_STACK_SIZE,
                                        YMRA_OS_TASK_ATTR_PRIORITY, YMRA_OS_TASK_ATTR_THRESHOLD,
                                        YMRA_OS_TASK_ATTR_AUTOSTART, YMRA_OS_V(0), YMRA_OS_V(name),
                                        YMRA_OS_V(stack_bytes), YMRA_OS_V(priority), YMRA_OS_V(priority), YMRA_OS_V(1));
  YMRA_OS_TASK_HANDLE t = nullptr;
  if (rc == 0) rc = ymra_os_taskCreate(&t, &ta, entry, 0);
  if (rc != 0 && ta) ymra_os_taskSetAttrItem(&ta, 1, YMRA_OS_ATTR_DESTROY, YMRA_OS_V(0));
  return rc == 0 ? t : nullptr;
}

bool with_pdp(bool (*use)(void *pdp, void *arg), void *arg) {
  ymra_pdp_handle pdp = nullptr;
  int32_t rc = ymra_pdp_init(&pdp, nullptr, nullptr);
  if (rc != 1) {
    SIM_TRACE("pdp init %d", (int)rc);
    return false;
  }
  const bool ok = use(pdp, arg);
  if ((rc = ymra_pdp_deinit(pdp)) != 1) SIM_TRACE("pdp deinit %d", (int)rc);
  return ok;
}

void restart(const char *why) {
  SIM_TRACE("restart: %s", why);
  ymra_sys_reboot();
}

void trace(const char *func, int line, const char *fmt, ...) {
  char text[200];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  ymra_trace_log("ymra_sim", static_cast<uint32_t>(line), TC_SIM, YMRA_TRACE_LEVEL_ERROR, "%s: %s", func, text);
}

}  // namespace ymra_sim
