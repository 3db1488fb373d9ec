// File programming on the diagnostic port (diag_xfp_port.h).
#include "diag_xfp_port.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "crash_dump.h"
#include "diag.h"
#include "diag_xfp_engine.h"
#include "diag_xfp_proto.h"
#include "diagcomm_modem.h"
#include "efs.h"
#include "hw/hw.h"
#include "msg.h"
#include "sys_m.h"
#include "zelt.h"

namespace {

constexpr uint8_t kFlag[4] = {0x04, 0x06, 0x24, 0x19};
constexpr uint32_t kTreeDepth = 8;

uint8_t imem_byte(uint32_t pa) { return (uint8_t)(hw_read32(pa & ~3u) >> ((pa & 3u) * 8)); }

std::atomic<int> g_owner{0};
std::atomic<void (*)(uint8_t)> g_status_sender{nullptr};
std::atomic<void (*)(const uint8_t *)> g_log_writer{nullptr};

void log_line(const uint8_t line[XFP_LOG_LINE_BYTES]) {
  if (void (*w)(const uint8_t *) = g_log_writer.load()) return w(line);
  char text[XFP_LOG_LINE_BYTES - 1] = {};
  std::memcpy(text, line, 14);
  MSG_SPRINTF(MSG_SSID_DIAG, MSG_LEGACY_HIGH, "xfp: %s", text);
}

int err_now() { return efs_errno; }

int remove_tree_at(const char *path, uint32_t depth) {
  if (efs_unlink(path) == 0) return 0;
  struct efs_stat st {};
  if (efs_stat(path, &st) != 0) return -1;
  if (!EFS_S_ISDIR(st.st_mode) || depth == 0) return -1;
  if (EFSDIR *d = efs_opendir(path)) {
    while (struct efs_dirent *e = efs_readdir(d)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      char child[XFP_PATH_MAX + 64];
      const size_t n = std::strlen(path);
      std::snprintf(child, sizeof child, "%s%s%s", path, n && path[n - 1] == '/' ? "" : "/", e->d_name);
      if (remove_tree_at(child, depth - 1) != 0) {
        efs_closedir(d);
        return -1;
      }
    }
    efs_closedir(d);
  }
  return efs_rmdir(path);
}

const xfp_file_ops kFileOps = {
    [](const char *p, int *err) { return remove_tree_at(p, kTreeDepth) == 0 ? 0 : (*err = err_now(), -1); },
    [](const char *p, int *err) { return efs_mkdir(p, 0666) == 0 ? 0 : (*err = err_now(), -1); },
    [](const char *p, int *err) {
      const int fd = efs_open(p, EFS_O_WRONLY | EFS_O_CREAT, 0777);
      if (fd < 0) *err = err_now();
      return fd;
    },
    [](int fd, const uint8_t *d, uint32_t n, int *err) {
      const int32_t w = efs_write(fd, d, n);
      if (w < 0) *err = err_now();
      return w;
    },
    [](int fd, int *err) { return efs_close(fd) == 0 ? 0 : (*err = err_now(), -1); },
    [](const char *p, int *err) { return efs_sync(p) == 0 ? 0 : (*err = err_now(), -1); },
};

constexpr uint64_t kFatalPauseMs = 2000;

const xfp_io kIo = {xfp_send_status, log_line, xfp_prog_event};
const xfp_engine_hooks kEngine = {xfp_send_status, diagcomm_cmd_send, sys_m_reset, nullptr, xfp_cmd_response_take,
                                  xfp_cmd_response_clear};

void start() {
  if (!xfp_claim(XFP_OWNER_DIAG_PORT)) return;
  xfp_process(0);
  xfp_set_active(1);
}

void rx(const uint8_t *data, uint32_t len) {
  if (g_owner.load() != XFP_OWNER_DIAG_PORT || !xfp_frame_append(data, len)) return;
  do {
    xfp_process(1);
  } while (xfp_frame_append(nullptr, 0));
}

const diag_xfp_port_ops kPort = {start, rx};

// A frame the UART transport holds, on the diagnostic task.
void uart_frame() {
  if (g_owner.load() == XFP_OWNER_UART) xfp_process(1);
}

}  // namespace

extern "C" {

int diag_xfp_boot_mode(void) {
  for (uint32_t i = 0; i < 4; i++)
    if (imem_byte(BOOT_XFP_FLAG_PA + i) != kFlag[i]) return -1;
  return imem_byte(BOOT_XFP_FLAG_PA + 4);
}

void diag_xfp_port_init(void) {
  const int mode = diag_xfp_boot_mode();
  if (mode != 0x20 && mode != 0x21 && mode != 0x31 && mode != 0x41 && mode != 0x51) return;
  g_owner = 0;
  g_status_sender = nullptr;
  g_log_writer = nullptr;
  xfp_proto_setup(&kIo, &kFileOps);
  xfp_engine_setup(&kEngine);
  diag_xfp_port_set(&kPort);
  diag_xfp_frame_hook_set(uart_frame);
}

int diag_xfp_takes_answers(void) { return g_owner.load() != 0 && xfp_is_active() && xfp_engine_busy(); }

int xfp_claim(int owner) {
  int none = 0;
  if (!g_owner.compare_exchange_strong(none, owner) && none != owner) return 0;
  // The diagnostic port no longer counts 0x55 bytes once the UART has it.
  if (owner == XFP_OWNER_UART) diag_xfp_port_set(nullptr);
  return 1;
}

void xfp_send_status(uint8_t code) {
  if (void (*sender)(uint8_t) = g_status_sender.load()) return sender(code);
  if (!diag_tool_tx(&code, 1)) log_line(reinterpret_cast<const uint8_t *>("XFP_SEND_ERR\0\0\n\r"));
  diag_tool_tx_flush();
}

void xfp_set_status_sender(void (*sender)(uint8_t code)) {
  g_status_sender = sender;
  xfp_set_active(sender != nullptr);
}

void xfp_set_log_writer(void (*writer)(const uint8_t line[16])) { g_log_writer = writer; }

void xfp_fatal(uint32_t code) {
  uint8_t line[XFP_LOG_LINE_BYTES] = {};
  std::snprintf(reinterpret_cast<char *>(line), sizeof line, "\n\rXFP_%u\n\r", (unsigned)code);
  log_line(line);
  zelt_sleep_timetick(kFatalPauseMs * hw::kCounterTicksPerMs);
  sys_m_reset();
}

}  // extern "C"
