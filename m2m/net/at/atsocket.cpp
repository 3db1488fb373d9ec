// The AT socket settings: #TCPMAXWIN and its item file, and the TCP
// options every AT client's socket gets.
#include "atsocket.h"

#include <cstdio>
#include <cstring>

#include "at_utils.h"
#include "efs.h"
#include "ymra_fs.h"
#include "ymra_socket.h"
#include "ymra_trace.h"
#include "zelt_boot.h"

namespace {

// Keeps one TCP window setting in g_max_win with a copy in ATSOCKET_WIN_FILE, and applies it to
// sockets passed in by the AT clients. At start-up atsocket_utils_var_init loads the value or
// writes the default. #TCPMAXWIN later changes memory first and the file second, while the socket
// function reads memory alone.
#define TRACE_ERR(...) YMRA_TRACE(TC_SOCKET, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)

constexpr int32_t kCmeNotAllowed = 3, kCmeUnknown = 4, kCmeBadValue = 36, kCmeParamCount = 277;

atptask_handle_t g_task = nullptr;
// The AT task is a thread of one boot's kernel: a later boot makes its own.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_task = nullptr; });
uint32_t g_max_win = 0;

// 0 lies outside the range but is valid: it means that no window is set and sockets keep the
// stack's own size.
bool value_ok(uint32_t v) { return v == 0 || (v >= ATSOCKET_WIN_MIN && v <= ATSOCKET_WIN_MAX); }

bool item_ok(uint32_t item) {
  if (item != ATSOCKET_CFG_TCP_MAX_WIN) {
    TRACE_ERR("[%s] ERROR unknown config %d", __func__, (int)item);
    return false;
  }
  return true;
}

void at_tcpmaxwin_handler(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  // Remains if no branch takes the request, so a failed fetch or another command type ends in CME
  // 4.
  int32_t cme = kCmeUnknown;
  char line[48];
  if (ymra_atp_get_input_data(h, i, &r) == 1 && r != nullptr) {
    if (r->type == YMRA_ATP_CMD_SET) {
      uint32_t v = 0;
      // The chain stops at the first failure. atsocket_utils_set_config does the range test, so a
      // value it refuses never reaches the file.
      if (r->count != 1) cme = kCmeParamCount;
      else if (!at_utils_is_number(r->params[0]) || strToUL(r->params[0], &v) != AT_STR_OK ||
               atsocket_utils_set_config(ATSOCKET_CFG_TCP_MAX_WIN, v) != 1)
        cme = kCmeBadValue;
      else if (atsocket_utils_save_config(ATSOCKET_CFG_TCP_MAX_WIN, v, 1) != 1) cme = kCmeNotAllowed;
      else cme = 0;
    } else if (r->type == YMRA_ATP_CMD_READ) {
      uint32_t v = 0;
      if (atsocket_utils_get_config(ATSOCKET_CFG_TCP_MAX_WIN, &v) == 1) {
        std::snprintf(line, sizeof line, "%s: %d", r->name, (int)v);
        ymra_atp_msgout(h, i, line);
        cme = 0;
      }
    } else if (r->type == YMRA_ATP_CMD_TEST) {
      std::snprintf(line, sizeof line, "%s: (0,%d-%d)", r->name, (int)ATSOCKET_WIN_MIN, (int)ATSOCKET_WIN_MAX);
      ymra_atp_msgout(h, i, line);
      cme = 0;
    }
  }
  if (cme == 0) ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
  else ymra_atp_release(h, i, YMRA_ATP_RESULT_CME, cme, nullptr);
}

}  // namespace

extern "C" {

void app_init_atsocket(ymra_atp_handle_t h) {
  if (!g_task && atptask_init(&g_task, 0, 0) != 1) {
    TRACE_ERR("[%s] atptask_init failed", __func__);
    g_task = nullptr;
    return;
  }
  // Runs before the command is registered, so that the first read already sees the stored value.
  // On failure the command is still registered.
  if (atsocket_utils_var_init() != 1) TRACE_ERR("[%s] settings not initialised", __func__);
  if (atptask_register(h, "#TCPMAXWIN", 0x80, at_tcpmaxwin_handler, nullptr, g_task) != 1)
    TRACE_ERR("[%s] atptask_register failed", __func__);
}

int32_t atsocket_utils_get_config(uint32_t item, uint32_t *value) {
  if (value == nullptr) {
    TRACE_ERR("[%s] ERROR wrong config", __func__);
    return -1;
  }
  if (!item_ok(item)) return -1;
  *value = g_max_win;
  return 1;
}

int32_t atsocket_utils_set_config(uint32_t item, uint32_t value) {
  if (!item_ok(item) || !value_ok(value)) return -1;
  g_max_win = value;
  return 1;
}

int32_t atsocket_utils_load_def_config(uint32_t item, uint32_t *value) {
  if (value == nullptr || !item_ok(item)) return -1;
  *value = 0;
  return 1;
}

int32_t atsocket_utils_load_config(uint32_t item, uint32_t *value) {
  if (value == nullptr || !item_ok(item)) return -1;
  uint32_t v = 0;
  // The stored number passes the same range test as a typed one, so unusable content leads to the
  // default just as a failed read does.
  if (atsocket_utils_fs_read_file(ATSOCKET_WIN_FILE, sizeof v, &v) == 1 && value_ok(v)) {
    *value = v;
    return 1;
  }
  TRACE_ERR("[%s] read failed - restore default value", __func__);
  if (atsocket_utils_load_def_config(item, value) != 1) {
    TRACE_ERR("[%s] ERROR loading default", __func__);
    return 0;
  }
  // Tells atsocket_utils_var_init that *value is usable but is the default, so the file has to be
  // written again.
  return -2;
}

int32_t atsocket_utils_save_config(uint32_t item, uint32_t value, uint8_t truncate) {
  if (!item_ok(item)) return -1;
  const int32_t rc = atsocket_utils_fs_write_file(ATSOCKET_WIN_FILE, sizeof value, &value, truncate);
  if (rc != 1) TRACE_ERR("[%s] ERROR %s save failed", __func__, "#TCPMAXWIN");
  return rc;
}

int32_t atsocket_utils_var_init(void) {
  uint32_t v = 0;
  // Each call makes one level, so the parents come first. Their results are ignored because the
  // folders may already exist.
  ymra_fs_mkdir("/nv", 0777);
  ymra_fs_mkdir("/nv/item_files", 0777);
  ymra_fs_mkdir("/nv/item_files/ostrel", 0777);
  // Success means a new folder with no file in it yet. Any failure, an existing folder included,
  // takes the load path, which has its own fallback to the default.
  const bool created = ymra_fs_mkdir("/nv/item_files/ostrel/socket_conf", 0660) == 0;
  int32_t rc = 1;
  if (created) {
    if (atsocket_utils_load_def_config(ATSOCKET_CFG_TCP_MAX_WIN, &v) != 1) {
      TRACE_ERR("[%s] ERROR load default failed", __func__);
      return 0;
    }
    rc = atsocket_utils_save_config(ATSOCKET_CFG_TCP_MAX_WIN, v, 1);
  } else {
    const int32_t l = atsocket_utils_load_config(ATSOCKET_CFG_TCP_MAX_WIN, &v);
    if (l == 0) return 0;
    if (l == -2) rc = atsocket_utils_save_config(ATSOCKET_CFG_TCP_MAX_WIN, v, 1);
  }
  // The value goes live even when saving it failed; the return value reports the save.
  g_max_win = v;
  return rc == 1 ? 1 : 0;
}

// The socket configuration's whole-file read: same results and traces.
int32_t atsocket_utils_fs_read_file(const char *path, uint32_t size, void *buffer) {
  return ymra_socket_fs_read_file(path, size, buffer);
}

int32_t atsocket_utils_fs_write_file(const char *path, uint32_t size, const void *data, uint8_t truncate) {
  if (path == nullptr || data == nullptr) return -1;
  // With truncate 0 the file must already exist and bytes beyond size stay as they were; otherwise
  // it is created or emptied first.
  const uint32_t flags = truncate ? (YMRA_FS_O_WRONLY | YMRA_FS_O_CREAT | YMRA_FS_O_TRUNC) : YMRA_FS_O_WRONLY;
  const int fd = ymra_fs_open(path, flags, 0660);
  if (fd < 0) {
    TRACE_ERR("[%s] ERROR opening file", __func__);
    return 0;
  }
  const int32_t n = ymra_fs_write(fd, data, size);
  ymra_fs_close(fd);
  // A short write counts as a failure, as does an error result.
  if (n != (int32_t)size) {
    TRACE_ERR("[%s] ERROR write size missmatch", __func__);
    return 0;
  }
  return 1;
}

int32_t atsocket_utils_set_socket_window_size(int32_t s) {
  // One copy serves both the test and the option, since the command handler may change g_max_win
  // in between.
  const uint32_t win = g_max_win;
  if (win == 0) return 1;
  if (ymra_socket_bsd_set_sock_opt(s, YMRA_SOL_SOCKET, YMRA_SO_RCVBUF, &win, sizeof win) != 0) {
    TRACE_ERR("[%s] TCP window size set failed", __func__);
    return 0;
  }
  return 1;
}

int32_t atsocket_utils_enable_selective_ack(int32_t s) {
  const uint32_t on = 1;
  if (ymra_socket_bsd_set_sock_opt(s, YMRA_SOL_SOCKET, YMRA_SO_TCPSACK, &on, sizeof on) != 0) {
    TRACE_ERR("[%s] SO_TCPSACK set failed", __func__);
    return 0;
  }
  return 1;
}

}  // extern "C"
