// The module-API FTP operations and the one handle list of the system.
//
// The list holds at most two handles (application modules and the AT FTP
// session together) under one leaf mutex, taken only to look a handle up,
// add or remove it; no operation holds it across network I/O. A handle is
// used by one task at a time; the caller quits before deinit.
#include <cstdio>
#include <cstring>

#include "ftpc_trace.h"
#include "ymra_ftpc_utility.h"
#include "ymra_os.h"
#include "zelt.h"
#include "zelt_boot.h"

// The one list of FTP handles: two slots under a leaf mutex.
struct ftpc_handle_list {
  zelt_mutex_t lock;
  ymra_ftpc_handle slots[YMRA_FTPC_HANDLES_MAX] = {};
};

namespace {

constexpr uint32_t kPathMax = 1018, kRenameMax = 1017;

// The common checks of an operation on a handle: in the list, connected,
// with a control connection. 1 when all hold, else the operation's result.
int32_t check(ymra_ftpc_handle h, const char *op, int32_t *rc) {
  // The list is asked first because h may already be released: its fields are read only after it
  // is found there. An unconnected handle gives 0 and a bad one -1, and callers pass both on.
  if (!ftpc_handle_known(h)) {
    FTPC_ERR("[%s] %s", op, "Wrong handle");
    *rc = -1;
    return 0;
  }
  if (!h->connected) {
    FTPC_ERR("[%s] Socket not connected", op);
    *rc = 0;
    return 0;
  }
  if (!h->control) {
    FTPC_ERR("[%s] %s", op, "NULL ftpc Handle");
    *rc = -1;
    return 0;
  }
  return 1;
}

// Sends one command and judges it by the reply class: '2' for a finished command, '3' for RNFR,
// which FTP answers by asking for the next one. Formats without a path still hold a %s, filled
// with an empty string, so one snprintf call serves both.
int32_t simple(ymra_ftpc_handle h, const char *op, const char *fmt, const char *path, uint32_t max, char expect) {
  int32_t rc = 0;
  if (!check(h, op, &rc)) return rc;
  if (path && std::strlen(path) > max) {
    FTPC_ERR("[%s] %s", op, "Path too long");
    return -1;
  }
  char line[FTPC_REPLY_MAX];
  std::snprintf(line, sizeof line, fmt, path ? path : "");
  if (ftpc_send_cmd(line, expect, h->control) != 1) {
    FTPC_ERR("[%s] %s", op, "Bad answer");
    return 0;
  }
  return 1;
}

// A retrieval's idle callback: it never stops the transfer.
int32_t ymra_ftpc_idle_cb(ftpc_conn *, uint32_t, void *) { return 1; }

// Shared body of the five transfer calls. Argument faults give -1 before the connection is looked
// at, so they are reported the same way with or without a session, and nothing has been sent. The
// descriptor's kind picks the file or the buffer engine.
int32_t transfer(ymra_ftpc_handle h, YMRA_FTPC_XFER_T *t, const char *remote, char rep, uint8_t type,
                 const char *op) {
  int32_t rc = 0;
  if (!ftpc_handle_known(h)) {
    FTPC_ERR("[%s] %s", op, "Wrong handle");
    return -1;
  }
  if (!t || !remote) {
    FTPC_ERR("[%s] %s", op, "NULL pointer");
    return -1;
  }
  const bool upload = type == FTPC_TYPE_STOR || type == FTPC_TYPE_APPE;
  if (t->kind == YMRA_FTPC_XFER_BUFFER && !t->u.buffer.data) {
    FTPC_ERR("[%s] %s - buffer", op, "NULL pointer");
    return -1;
  }
  if (upload && t->kind == YMRA_FTPC_XFER_FILE && !t->u.file.path) {
    FTPC_ERR("[%s] %s - input", op, "NULL pointer");
    return -1;
  }
  if (t->kind != YMRA_FTPC_XFER_FILE && t->kind != YMRA_FTPC_XFER_BUFFER) {
    FTPC_ERR("[%s] bad XFER type", op);
    return -1;
  }
  if (!check(h, op, &rc)) return rc;
  if (type == FTPC_TYPE_RETR) {
    h->control->idle_cb = ymra_ftpc_idle_cb;
    h->control->idle_time = {1, 0};
    h->control->cb_period = 4096;
  }
  // A name list is always transferred as text, whatever type was passed in.
  ftpc_xfer_ctx ctx{h, h->control, h->cb, h->user, type, type == FTPC_TYPE_NLST ? 'A' : rep, 0};
  // The old request is cleared before xfer is raised. ymra_ftpc_abort stores a request only when
  // it sees xfer set, so in the opposite order an abort arriving between the two stores would be
  // wiped.
  __atomic_store_n(&h->abort_req, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&h->xfer, 1, __ATOMIC_RELEASE);
  const int32_t r = t->kind == YMRA_FTPC_XFER_FILE ? ftpc_xfer_file(&t->u.file, remote, &ctx)
                                                   : ftpc_xfer_buffer(&t->u.buffer, remote, &ctx);
  // Lowering xfer first sends later aborts down the direct path; the clear then drops a request
  // that came too late for this transfer. One stored even later is removed by the clear at the
  // next start.
  __atomic_store_n(&h->xfer, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&h->abort_req, 0, __ATOMIC_RELEASE);
  if (r == 0) {
    FTPC_ERR("[%s] %s", op, "Bad answer");
    return 0;
  }
  return 1;
}

// The list's handles (the boot's heap) and its lock (an object of the boot's
// kernel) belong to one boot.
ftpc_handle_list g_list;
bool g_list_made = false;
// The constant exists for its initialiser, which registers the reset during static initialisation.
// Slots are emptied without freeing the handles, and lowering the flag makes the next access build
// a new mutex.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_list = ftpc_handle_list{};
  g_list_made = false;
});

}  // namespace

extern "C" {

// Wipes the whole object, callback and user word included, so it must run before those are set and
// not on a handle that holds a connection, whose pointer would be lost.
void ftpc_handle_defaults(ymra_ftpc_handle h) {
  std::memset(h, 0, sizeof *h);
  h->cid = 1;
  h->port = 21;
  h->mode = FTPC_MODE_PASV;
  h->timeout = {10, 0};
}

int32_t ftpc_get_handle_list(ftpc_handle_list **out) {
  if (!out) return -1;
  // Interrupts are masked because the mutex cannot protect its own creation: two tasks making the
  // first call could both initialise it. If creation fails the flag stays false and the next call
  // tries again.
  const uint32_t posture = rtos_interrupt_control(RTOS_INT_DISABLE);
  if (!g_list_made) g_list_made = zelt_pimutex_init(&g_list.lock) == 0;
  rtos_interrupt_control(posture);
  *out = &g_list;
  return 1;
}

// Takes no lock itself; callers that share the list hold it. Both slots are named one by one, so a
// larger YMRA_FTPC_HANDLES_MAX needs a change here too.
uint32_t ftpc_handle_list_count(const ftpc_handle_list *l) {
  return l ? (l->slots[0] != nullptr) + (l->slots[1] != nullptr) : 0;
}

int32_t ftpc_add_to_list(ymra_ftpc_handle h) {
  if (!h) {
    FTPC_ERR("[%s] %s", __func__, "NULL pointer");
    return -1;
  }
  ftpc_handle_list *l = nullptr;
  ftpc_get_handle_list(&l);
  zelt_pimutex_guard g(&l->lock);
  for (auto &slot : l->slots)
    if (!slot) {
      slot = h;
      ymra_ftpc_DisableLPM(l);  // the first handle takes the vote
      return 1;
    }
  FTPC_ERR("[%s] Too many handles in list", __func__);
  return 0;
}

int32_t ftpc_remove_from_list(ymra_ftpc_handle h) {
  ftpc_handle_list *l = nullptr;
  ftpc_get_handle_list(&l);
  zelt_pimutex_guard g(&l->lock);
  for (auto &slot : l->slots)
    if (slot && slot == h) {
      // Called while h still has its slot, so the last handle is seen as a count of 1; clearing
      // the slot first would show 0. The add does the reverse and fills the slot before its call,
      // so the first handle also counts 1.
      ymra_ftpc_EnableLPM(l);  // the last handle drops it
      slot = nullptr;
      return 1;
    }
  return 0;
}

void ftpc_list_free_cb(void *item) {
  auto h = static_cast<ymra_ftpc_handle>(item);
  if (!h) return;
  std::memset(h, 0, sizeof *h);
  ymra_os_free(h);
}

int32_t ftpc_handle_known(ymra_ftpc_handle h) {
  // Needed besides the scan: a free slot is null and would match a null handle.
  if (!h) return 0;
  ftpc_handle_list *l = nullptr;
  ftpc_get_handle_list(&l);
  zelt_pimutex_guard g(&l->lock);
  for (auto slot : l->slots)
    if (slot == h) return 1;
  return 0;
}

uint32_t ymra_ftpc_handle_count(void) {
  ftpc_handle_list *l = nullptr;
  ftpc_get_handle_list(&l);
  zelt_pimutex_guard g(&l->lock);
  return ftpc_handle_list_count(l);
}

int32_t ymra_ftpc_init(ymra_ftpc_handle *out, ymra_ftpc_event_cb cb, void *user) {
  // The caller must null the reference first; otherwise a second init would overwrite, and so
  // leak, a live handle.
  if (!out || *out) {
    FTPC_ERR("[%s] Bad argument", __func__);
    return -1;
  }
  auto h = static_cast<ymra_ftpc_handle>(ymra_os_calloc(sizeof(ymra_ftpc_handle_s)));
  if (!h) {
    FTPC_ERR("[%s] Malloc failed", __func__);
    return 0;
  }
  ftpc_handle_defaults(h);
  h->cb = cb;
  h->user = user;
  // With both slots taken the new object is freed and the caller's reference stays null, since it
  // is written only after the handle is listed.
  if (ftpc_add_to_list(h) != 1) {
    FTPC_ERR("[%s] ERROR adding handle - free handle", __func__);
    ymra_os_free(h);
    return 0;
  }
  *out = h;
  return 1;
}

int32_t ymra_ftpc_deinit(ymra_ftpc_handle h) {
  if (!h) {
    FTPC_ERR("[%s] Deinit failed, NULL handle", __func__);
    return 0;
  }
  // Unlisting comes first: from here other calls refuse h before its memory goes. A handle already
  // released is not found and gives 1, with no read through it.
  if (!ftpc_remove_from_list(h)) return 1;
  if (h->control) {
    // A caller that did not quit: the connection goes with the handle.
    ftpc_close(&h->control);
  }
  ftpc_list_free_cb(h);
  return 1;
}

int32_t ymra_ftpc_release_handle(ymra_ftpc_handle h) {
  if (!h) return 11;
  // The list is asked before connected is read. After a quit the control pointer is null, so
  // deinit does not close it a second time.
  if (ftpc_handle_known(h) && h->connected) ymra_ftpc_quit(h, 1);
  return ymra_ftpc_deinit(h) <= 0 ? 16 : 0;
}

// The second parameter is ignored. value is a number for some options and an address for others:
// CID_GET writes through it, while the SSL and PDP handle options keep the pointer.
int32_t ymra_ftpc_conf(ymra_ftpc_handle h, uint32_t, uint32_t option, uintptr_t value, uintptr_t value2) {
  if (!ftpc_handle_known(h)) {
    FTPC_ERR("[%s] %s", __func__, "Wrong handle");
    return -1;
  }
  const int32_t v = (int32_t)value;
  switch (option) {
    case YMRA_FTPC_OPT_CID_SET: {
      const int8_t cid = (int8_t)(value & 0xFF);
      // The id cannot change while connected, even to a valid value.
      if (cid < 0 || h->connected) {
        FTPC_ERR("[%s] Wrong CID value: %d", __func__, cid);
        return 0;
      }
      h->cid = cid;
      return 1;
    }
    case YMRA_FTPC_OPT_CID_GET:
      if (!value) {
        FTPC_ERR("[%s] Wrong CID ptr", __func__);
        return 0;
      }
      *reinterpret_cast<int8_t *>(value) = h->cid;
      return 1;
    case YMRA_FTPC_OPT_SSL: {
      int32_t rc = 1;
      // The two references are judged apart: one that is given is stored even when the other is
      // missing and the result is 0.
      if (value) h->ssl_config = reinterpret_cast<void *>(value);
      else {
        FTPC_ERR("[%s] Wrong SSL Config handle", __func__);
        rc = 0;
      }
      if (value2) h->ssl_context = reinterpret_cast<void *>(value2);
      else {
        FTPC_ERR("[%s] Wrong SSL Context handle", __func__);
        rc = 0;
      }
      return rc;
    }
    case YMRA_FTPC_OPT_CONN_MODE:
      h->mode = (uint32_t)value;
      return 1;
    case YMRA_FTPC_OPT_TIMEOUT:
      if (value < YMRA_FTPC_TIMEOUT_MIN_MS || value > YMRA_FTPC_TIMEOUT_MAX_MS) {
        FTPC_ERR("[%s] Wrong FTPTO value: %d", __func__, v);
        return 0;
      }
      // Splits milliseconds into seconds and microseconds: 12345 becomes 12 and 345000.
      h->timeout = {(int32_t)(value / 1000), (int32_t)((value % 1000) * 1000)};
      return 1;
    case YMRA_FTPC_OPT_IP_IGNORE:
      if (value > 1) {
        FTPC_ERR("[%s] Wrong IP Igno value: %d", __func__, v);
        return 0;
      }
      h->ip_ignore = (uint8_t)value;
      return 1;
    case YMRA_FTPC_OPT_PORT:
      if (value == 0) {
        FTPC_ERR("[%s] Wrong FTPPort value: %d", __func__, v);
        return 0;
      }
      h->port = (uint16_t)value;
      return 1;
    case YMRA_FTPC_OPT_PDP_TYPE:
      if ((value & 0xFF) > 2) {
        FTPC_ERR("[%s] Wrong PDP TYPE value: %d", __func__, v);
        return 0;
      }
      h->pdp_type = (uint8_t)(value & 0xFF);
      return 1;
    case YMRA_FTPC_OPT_PDP_HANDLE:
      if (!value) {
        FTPC_ERR("[%s] Wrong PDP Handle value", __func__);
        return 0;
      }
      h->pdp = reinterpret_cast<void *>(value);
      return 1;
    case YMRA_FTPC_OPT_TCP_WINDOW:
      if (value < 536 || value > 65535) {
        FTPC_ERR("[%s] Wrong TCP Window value: %d", __func__, v);
        return 0;
      }
      h->tcp_window = (uint32_t)value;
      return 1;
    default:
      return 0;
  }
}

int32_t ymra_ftpc_connect(ymra_ftpc_handle h, const char *host) {
  if (!ftpc_handle_known(h)) {
    FTPC_ERR("[%s] %s", __func__, "Wrong handle");
    return -1;
  }
  if (!host) {
    FTPC_ERR("[%s] Wrong host address", __func__);
    return -1;
  }
  int32_t s = -1;
  if (ymra_ftpc_associate_cid(h, host, &s) != 1) {
    FTPC_ERR("[%s] CID association failed", __func__);
    return 0;
  }
  // Done before connecting, because TCP settles window scaling in the opening handshake.
  // tcp_window is 0 unless the option set it.
  if (ftpc_configure_socket(s, h->tcp_window) != 1) {
    FTPC_ERR("[%s] TCP socket config failed", __func__);
    ymra_socket_bsd_close(s);
    return 0;
  }
  // The control socket's waits are bounded by the handle's time-out.
  ftpc_set_timeouts(s, &h->timeout);
  if (ymra_ftpc_socket_connect(&h->server, s) != 1) {
    FTPC_ERR("[%s] ERROR CANNOT connect", __func__);
    return 0;
  }
  ftpc_conn *c = nullptr;
  if (ftpc_socket_control_set(&c, s) != 1) {
    FTPC_ERR("[%s] CANNOT setup control socket", __func__);
    return 0;
  }
  ftpc_control_adopt(h, c);
  return 1;
}

int32_t ymra_ftpc_login(ymra_ftpc_handle h, const char *user, const char *password) {
  if (!ftpc_handle_known(h)) return -1;
  if (!user || !password) {
    FTPC_ERR("[%s] user or password NULL", __func__);
    return -1;
  }
  // The lengths are tested before the connection, so an overlong name gives -1 even without a
  // session.
  if (std::strlen(user) > YMRA_FTPC_USER_MAX || std::strlen(password) > YMRA_FTPC_USER_MAX) {
    FTPC_ERR("[%s] User or Password too long", __func__);
    return -1;
  }
  int32_t rc = 0;
  if (!check(h, __func__, &rc)) return rc;
  return ftpc_login(h->control, user, password);
}

int32_t ymra_ftpc_quit(ymra_ftpc_handle h, uint8_t skip) {
  int32_t rc = 0;
  if (!check(h, __func__, &rc)) return rc;
  // The data connection hangs off the control connection, so it goes first. The result of
  // ftpc_quit is kept, but the handle is torn down whatever it is, and a second quit returns 0.
  if (h->control->data) ftpc_release_data(&h->control->data);
  rc = ftpc_quit(h->control, skip);
  ftpc_conn_free(h->control);
  h->control = nullptr;
  h->connected = 0;
  return rc;
}

int32_t ymra_ftpc_chdir(ymra_ftpc_handle h, const char *p) {
  if (!p) return -1;
  return simple(h, __func__, "CWD %s", p, kPathMax, '2');
}
int32_t ymra_ftpc_cdup(ymra_ftpc_handle h) { return simple(h, __func__, "CDUP%s", nullptr, kPathMax, '2'); }
int32_t ymra_ftpc_mkdir(ymra_ftpc_handle h, const char *p) {
  if (!p) return -1;
  return simple(h, __func__, "MKD %s", p, kPathMax, '2');
}
int32_t ymra_ftpc_rmdir(ymra_ftpc_handle h, const char *p) {
  if (!p) return -1;
  return simple(h, __func__, "RMD %s", p, kPathMax, '2');
}
int32_t ymra_ftpc_dele(ymra_ftpc_handle h, const char *p) {
  if (!p) return -1;
  return simple(h, __func__, "DELE %s", p, kPathMax, '2');
}

int32_t ymra_ftpc_rename(ymra_ftpc_handle h, const char *from, const char *to) {
  if (!from || !to) return -1;
  // Checked before RNFR goes out, so a too long target cannot leave the server waiting for an RNTO
  // that never comes.
  if (std::strlen(to) > kRenameMax) return -1;
  const int32_t rc = simple(h, "ymra_ftpc_rename - RNFR", "RNFR %s", from, kRenameMax, '3');
  if (rc != 1) return rc;
  return simple(h, "ymra_ftpc_rename - RNTO", "RNTO %s", to, kRenameMax, '2');
}

int32_t ymra_ftpc_mod_date(ymra_ftpc_handle h, const char *path, char *out, uint32_t size) {
  if (!path || !out) return -1;
  const int32_t rc = simple(h, __func__, "MDTM %s", path, kRenameMax, '2');
  if (rc != 1) return rc;
  // Skips the three-digit reply code and the space after it; a reply with nothing beyond them
  // gives an empty text.
  const char *text = std::strlen(h->control->last) > 4 ? h->control->last + 4 : "";
  std::strncpy(out, text, size);
  return 1;
}

int32_t ymra_ftpc_size(ymra_ftpc_handle h, const char *path, uint32_t *size, char type) {
  if (!ftpc_handle_known(h)) return -1;
  if (!path || !size) return -1;
  if (std::strlen(path) > kRenameMax) return -1;
  int32_t rc = 0;
  if (!check(h, __func__, &rc)) return rc;
  return ftpc_size(h->control, path, size, type);
}

int32_t ymra_ftpc_pwd(ymra_ftpc_handle h, char *out, uint32_t size) {
  if (!out || size == 0) return -1;
  const int32_t rc = simple(h, __func__, "PWD%s", nullptr, kPathMax, '2');
  if (rc != 1) return rc;
  const char *q = std::strchr(h->control->last, '"');
  if (!q) {
    FTPC_ERR("[%s] %s", __func__, "NULL pointer");
    return 0;
  }
  uint32_t n = 0;
  // The directory is the quoted part of the reply. n + 1 < size keeps a byte for the terminator:
  // size 4 turns "/sub" into "/su".
  for (const char *p = q + 1; *p && *p != '"' && n + 1 < size; p++) out[n++] = *p;
  out[n] = '\0';
  return 1;
}

int32_t ymra_ftpc_pwd_verbose(ymra_ftpc_handle h, char *out) {
  if (!out) return -1;
  const int32_t rc = simple(h, __func__, "PWD%s", nullptr, kPathMax, '2');
  if (rc != 1) return rc;
  const size_t n = strnlen(h->control->last, 999);  // out holds 1000 bytes
  std::memcpy(out, h->control->last, n);
  out[n] = 0;
  return 1;
}

int32_t ymra_ftpc_abort(ymra_ftpc_handle h) {
  int32_t rc = 0;
  if (!check(h, __func__, &rc)) return rc;
  // Beside a running transfer the control connection is the transfer's:
  // the abort is asked for, and the transfer's task sends ABOR and reads
  // its replies at its next step (within one read's wait).
  if (__atomic_load_n(&h->xfer, __ATOMIC_ACQUIRE)) {
    __atomic_store_n(&h->abort_req, 1, __ATOMIC_RELEASE);
    return 1;
  }
  rc = ftpc_abort(h->control);
  if (rc == -1) FTPC_ERR("[%s] Wrong operation", __func__);
  return rc;
}

// The text belongs to the control connection: copy it before the next command changes it or quit
// frees it.
const char *ymra_ftpc_last_response(ymra_ftpc_handle h) {
  if (!ftpc_handle_known(h) || !h->connected || !h->control) return nullptr;
  return h->control->last;
}

int32_t ymra_ftpc_get(ymra_ftpc_handle h, YMRA_FTPC_XFER_T *t, const char *remote, char type) {
  return transfer(h, t, remote, type, FTPC_TYPE_RETR, __func__);
}
int32_t ymra_ftpc_put(ymra_ftpc_handle h, YMRA_FTPC_XFER_T *t, const char *remote, char type) {
  return transfer(h, t, remote, type, FTPC_TYPE_STOR, __func__);
}
// Takes the same path as put, but APPE adds to an existing remote file where STOR replaces it.
int32_t ymra_ftpc_append(ymra_ftpc_handle h, YMRA_FTPC_XFER_T *t, const char *remote, char type) {
  return transfer(h, t, remote, type, FTPC_TYPE_APPE, __func__);
}
int32_t ymra_ftpc_list(ymra_ftpc_handle h, YMRA_FTPC_XFER_T *t, const char *remote, char type) {
  return transfer(h, t, remote, type, FTPC_TYPE_LIST, __func__);
}
int32_t ymra_ftpc_nlst(ymra_ftpc_handle h, YMRA_FTPC_XFER_T *t, const char *remote) {
  return transfer(h, t, remote, 'A', FTPC_TYPE_NLST, __func__);
}

}  // extern "C"
