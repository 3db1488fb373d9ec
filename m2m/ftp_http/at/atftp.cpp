// The #FTP commands: the session record, their registration on the AT FTP
// task, and the handlers (the session's control-connection commands, the
// command-mode upload, the buffered download and the starts of the
// background transfers of atftp_xfer.cpp). Every handler ends its command
// once, unless the transfer it started ends it.
#include "atftp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "at_utils.h"
#include "atftp_internal.h"
#include "atpdp.h"
#include "atssl.h"
#include "ftpc_trace.h"
#include "utils_text.h"
#include "ymra_fota.h"
#include "ymra_fs.h"
#include "zelt_boot.h"

namespace {

ATFTPParam g_param;
uint32_t ftp_fota_sub_block_size = 2048;
atptask_handle_t g_task = nullptr;
// The AT task is a thread of one boot's kernel: a later boot makes its own.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_task = nullptr; });

// #FTPAPPEXT's block in collection, per instance.
struct AppendBlock {
  uint8_t *buf = nullptr;
  uint32_t size = 0, fill = 0;
};
AppendBlock g_append[AT_INSTANCE_COUNT];

struct Cmd {
  ymra_atp_handle_t h;
  uint8_t i;
  ymra_atp_request_t *r = nullptr;
  const char *arg(uint32_t n) const { return n < r->count ? r->params[n] : ""; }
  uint32_t count() const { return r->count; }
  uint8_t form() const { return r->type; }
  void ok() const { ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr); }
  void cme(int32_t code) const { ymra_atp_release(h, i, YMRA_ATP_RESULT_CME, code, nullptr); }
  void line(const char *fmt, ...) const __attribute__((format(printf, 2, 3))) {
    char text[1280];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    ymra_atp_msgout(h, i, text);
  }
};

bool connected() {
  return g_param.ftp != nullptr && g_param.ftp->connected && g_param.ftp->control && !g_param.pdp_down;
}

// Another instance's transfer holds the session.
bool held_by_other(const Cmd &c) { return g_param.busy && g_param.busy_instance != c.i; }

bool is_digits(const char *t) { return at_utils_is_number(t) == 1; }

uint32_t num(const char *t) {
  uint32_t v = 0;
  strToUL(t, &v);
  return v;
}

void strip_lf(char *t) {
  size_t n = std::strlen(t);
  while (n && (t[n - 1] == '\n' || t[n - 1] == '\r')) t[--n] = '\0';
}

template <typename F>
void with_cmd(ymra_atp_handle_t h, uint8_t i, F body) {
  Cmd c{h, i};
  if (!h) {
    ymra_atp_release(h, i, YMRA_ATP_RESULT_CME, 3, nullptr);
    return;
  }
  if (ymra_atp_get_input_data(h, i, &c.r) != 1 || !c.r) {
    c.cme(3);
    return;
  }
  // A context that went down closed the session: tidy it here, on this
  // task, before the command looks at it.
  if (g_param.pdp_down) {
    g_param.pdp_down = 0;
    if (g_param.ftp && !g_param.busy) {
      const uint8_t cid = g_param.cid;
      atftp_utils_ftpc_close_all(g_param, 1);
      atpdp_utils_sgact_lock(cid, 0);
    }
  }
  body(c);
}

// ---- session commands ------------------------------------------------------
// Runs in the PDP service's context: it only marks the session, which the
// next #FTP command closes on the AT FTP task (no QUIT: the context is gone).
void at_ftp_pdpinit_cb(ymra_pdp_handle, int32_t event, uint8_t cid, void *) {
  if (event == YMRA_PDP_EVENT_DOWN && g_param.ftp && g_param.cid == cid) g_param.pdp_down = 1;
}

void at_ftp_open_cb(ymra_atp_handle_t h, uint8_t i) {
  with_cmd(h, i, [](Cmd &c) {
    if (c.form() == YMRA_ATP_CMD_READ || c.form() == YMRA_ATP_CMD_EXEC) return c.cme(4);
    if (c.form() != YMRA_ATP_CMD_SET) return c.ok();
    ATFTPParam &p = g_param;
    if (p.ftp) return c.cme(608);
    if (c.count() < 3 || c.count() > 5) return c.cme(277);
    char addr[ATFTP_PARAM_TEXT_MAX + 64] = {};
    if (!at_utils_copy_unquoted(c.arg(0), addr, sizeof addr) || !addr[0]) return c.cme(4);
    p.port = 21;
    char host[257] = {};
    uint32_t host_len = sizeof host;
    uint8_t given = 0, bracket = 0;
    if (ymra_socket_parse_addr_and_port(addr, (uint32_t)std::strlen(addr), host, &host_len, &p.port, &given,
                                        &bracket) != 1 ||
        std::strlen(host) > ATFTP_NAME_MAX)
      return c.cme(4);
    char user[ATFTP_NAME_MAX + 1] = {}, pass[ATFTP_NAME_MAX + 1] = {};
    if (!at_utils_copy_unquoted(c.arg(1), user, sizeof user) || !user[0]) return c.cme(639);
    if (!at_utils_copy_unquoted(c.arg(2), pass, sizeof pass) || !pass[0]) return c.cme(640);
    uint8_t mode = FTPC_MODE_PORT;
    if (c.count() >= 4 && c.arg(3)[0]) {
      if (!is_digits(c.arg(3)) || num(c.arg(3)) > 1) return c.cme(4);
      mode = num(c.arg(3)) == 1 ? FTPC_MODE_PASV : FTPC_MODE_PORT;
    }
    int cid = -1;
    if (c.count() == 5 && c.arg(4)[0]) {
      if (!is_digits(c.arg(4)) || num(c.arg(4)) < 1 || num(c.arg(4)) > ATPDP_CID_MAX) return c.cme(36);
      cid = (int)num(c.arg(4));
    }
    std::snprintf(p.host, sizeof p.host, "%.200s", host);
    at_utils_strncpy(p.user, user, ATFTP_NAME_MAX);
    p.user[ATFTP_NAME_MAX] = '\0';
    at_utils_strncpy(p.password, pass, ATFTP_NAME_MAX);
    p.password[ATFTP_NAME_MAX] = '\0';
    volatile char *w = pass;
    for (size_t k = 0; k < sizeof pass; k++) w[k] = 0;
    p.mode = mode;
    auto give_up = [&](int32_t code) {
      atftp_utils_ftpc_close_all(p, 1);
      c.cme(code);
    };
    if (p.ssl && atftp_utils_config_ssl_param() != 1) {
      FTPC_ERR("[%s] ERROR Unable to get the SSL info", "atftp");
      return give_up(4);
    }
    if (ymra_pdp_init(&p.pdp, at_ftp_pdpinit_cb, nullptr) != 1) {
      p.pdp = nullptr;
      return give_up(4);
    }
    if (cid > 0) {
      uint8_t *up = nullptr;
      if (atpdp_utils_sgact_get_var(ATPDP_VAR_UP, (uint8_t)cid, &up) != 1) return give_up(4);
      if (!up || *up != 1) return give_up(556);
      p.cid = (uint8_t)cid;
    } else {
      uint8_t first = 0;
      if (atpdp_utils_get_first_active_cid(p.pdp, &first) != 1) return give_up(556);
      p.cid = first;
    }
    uint8_t type = 0;
    if (ymra_pdp_type_get(p.pdp, p.cid, &type) != 1) return give_up(4);
    if (atftp_utils_set_pdp_type(type, &p.ip_version) != 1) return give_up(4);
    if (ymra_pdp_activate(p.pdp, p.cid, nullptr, nullptr, nullptr, p.ip_version) != 1) return give_up(4);
    const int32_t rc = atftp_utils_open_conn(p);
    if (rc != 0) {
      FTPC_ERR("[%s] ERROR - failed to connect", "atftp");
      return give_up(rc == 1 || rc == 2 ? 562 : rc == 3 ? 558 : rc == 4 ? 1004 : 4);
    }
    if (atpdp_utils_sgact_lock(p.cid, 1) != 1) FTPC_ERR("[%s] #SGACT LOCK ERROR", "atftp");
    c.ok();
  });
}

void at_ftp_close_cb(ymra_atp_handle_t h, uint8_t i) {
  with_cmd(h, i, [](Cmd &c) {
    if (c.form() == YMRA_ATP_CMD_TEST) return c.ok();
    if (c.form() != YMRA_ATP_CMD_EXEC && c.form() != YMRA_ATP_CMD_NOPAR) return c.cme(4);
    if (!g_param.ftp) return c.ok();
    if (held_by_other(c)) return c.cme(3);
    const uint8_t cid = g_param.cid;
    const int32_t rc = atftp_utils_ftpc_close_all(g_param, 0);
    if (atpdp_utils_sgact_lock(cid, 0) != 1) FTPC_ERR("[%s] #SGACT UNLOCK ERROR", "atftp");
    rc == 1 ? c.ok() : c.cme(635);
  });
}

void at_ftp_cfg_cb(ymra_atp_handle_t h, uint8_t i) {
  with_cmd(h, i, [](Cmd &c) {
    ATFTPParam &p = g_param;
    switch (c.form()) {
      case YMRA_ATP_CMD_READ:
        c.line("#FTPCFG: %d,%d,%d,%d", p.timeout, p.ip_ignore, p.ssl, p.ext_off);
        return c.ok();
      case YMRA_ATP_CMD_TEST:
        c.line("#FTPCFG: (%d-%d),(%d,%d),(%d,%d),(%d,%d)", ATFTP_TO_MIN, ATFTP_TO_MAX, 0, 1, 0, 1, 0, 1);
        return c.ok();
      case YMRA_ATP_CMD_SET:
        break;
      default:
        return c.cme(4);
    }
    if (c.count() < 2 || c.count() > 4) return c.cme(4);
    for (uint32_t k = c.count(); k-- > 0;) {
      if (!is_digits(c.arg(k))) return c.cme(35);
      const uint32_t v = num(c.arg(k));
      if (k == 0 ? (v < ATFTP_TO_MIN || v > ATFTP_TO_MAX) : v > 1) return c.cme(36);
      if (k == 3) p.ext_off = (uint8_t)v;
      // Explicit TLS borrows SSL ID 1 of the secure-socket commands.
      if (k == 2 && v == 1 && atssl_utils_lock_instance(1, ATSSL_OWNER_FTP) != 1) return c.cme(1003);
      if (k == 2 && v == 0) atssl_utils_unlock_instance(1, ATSSL_OWNER_FTP);
      if (k == 2) p.ssl = (uint8_t)v;
    }
    p.timeout = (uint16_t)num(c.arg(0));
    p.ip_ignore = (uint8_t)num(c.arg(1));
    c.ok();
  });
}

void at_ftp_to_cb(ymra_atp_handle_t h, uint8_t i) {
  with_cmd(h, i, [](Cmd &c) {
    switch (c.form()) {
      case YMRA_ATP_CMD_READ: c.line("#FTPTO: %d", g_param.timeout); return c.ok();
      case YMRA_ATP_CMD_TEST: c.line("#FTPTO: (%d-%d)", ATFTP_TO_MIN, ATFTP_TO_MAX); return c.ok();
      case YMRA_ATP_CMD_NOPAR: return c.ok();
      case YMRA_ATP_CMD_SET: break;
      default: return c.cme(4);
    }
    if (c.count() > 1) return c.cme(277);
    if (!is_digits(c.arg(0))) return c.cme(35);
    const uint32_t v = num(c.arg(0));
    if (v < ATFTP_TO_MIN || v > ATFTP_TO_MAX) return c.cme(36);
    g_param.timeout = (uint16_t)v;
    c.ok();
  });
}

void at_ftp_type_cb(ymra_atp_handle_t h, uint8_t i) {
  with_cmd(h, i, [](Cmd &c) {
    switch (c.form()) {
      case YMRA_ATP_CMD_READ: c.line("#FTPTYPE: %d", g_param.rep == 'I' ? 0 : 1); return c.ok();
      case YMRA_ATP_CMD_TEST: c.line("#FTPTYPE: (0,1)"); return c.ok();
      case YMRA_ATP_CMD_EXEC: return connected() ? c.ok() : c.cme(615);
      case YMRA_ATP_CMD_SET: break;
      default: return c.cme(4);
    }
    if (c.count() != 1 || !is_digits(c.arg(0)) || num(c.arg(0)) > 1) return c.cme(277);
    g_param.rep = num(c.arg(0)) == 1 ? 'A' : 'I';
    c.ok();
  });
}

void at_ftp_message_cb(ymra_atp_handle_t h, uint8_t i) {
  with_cmd(h, i, [](Cmd &c) {
    if (c.form() == YMRA_ATP_CMD_TEST || c.form() == YMRA_ATP_CMD_NOPAR) return c.ok();
    if (c.form() != YMRA_ATP_CMD_EXEC) return c.cme(4);
    if (!connected()) return c.ok();
    char text[FTPC_REPLY_MAX];
    const char *last = atftp_utils_ftpc_last_response(g_param);
    std::snprintf(text, sizeof text, "%s", last ? last : "");
    strip_lf(text);
    c.line("#FTPMSG: %s", text);
    c.ok();
  });
}

// The checks of a command on one remote name of the open session; the
// name without its quotes, or false with the command ended.
bool session_name(const Cmd &c, char (&name)[ATFTP_PARAM_TEXT_MAX], int32_t bad_quote) {
  if (!connected()) return c.cme(615), false;
  if (held_by_other(c)) return c.cme(3), false;
  if (c.count() > 1) return c.cme(277), false;
  if (std::strlen(c.arg(0)) >= ATFTP_PARAM_TEXT_MAX) return c.cme(24), false;
  if (!at_utils_copy_unquoted(c.arg(0), name, sizeof name)) return c.cme(bad_quote), false;
  return true;
}

// #FTPCWD and #FTPDELE: one name, one command answered 2xx.
void path_command(ymra_atp_handle_t h, uint8_t i, int32_t (*op)(ymra_ftpc_handle, const char *)) {
  with_cmd(h, i, [op](Cmd &c) {
    if (c.form() == YMRA_ATP_CMD_TEST || c.form() == YMRA_ATP_CMD_NOPAR) return c.ok();
    if (c.form() != YMRA_ATP_CMD_SET) return c.cme(4);
    char name[ATFTP_PARAM_TEXT_MAX] = {};
    if (!session_name(c, name, 638)) return;
    op(g_param.ftp, name) == 1 ? c.ok() : c.cme(638);
  });
}

void at_ftp_cwd_cb(ymra_atp_handle_t h, uint8_t i) { path_command(h, i, atftp_utils_ftpc_chdir); }
void at_ftp_delete_cb(ymra_atp_handle_t h, uint8_t i) { path_command(h, i, atftp_utils_ftpc_dele); }

void at_ftp_pwd_cb(ymra_atp_handle_t h, uint8_t i) {
  with_cmd(h, i, [](Cmd &c) {
    if (c.form() == YMRA_ATP_CMD_TEST || c.form() == YMRA_ATP_CMD_NOPAR) return c.ok();
    if (c.form() != YMRA_ATP_CMD_EXEC) return c.cme(4);
    if (!connected()) return c.cme(615);
    if (held_by_other(c)) return c.cme(3);
    char text[ATFTP_NAME_MAX + 1] = {};
    if (atftp_utils_ftpc_pwd_verbose(g_param.ftp, text, ATFTP_NAME_MAX) != 1) return c.cme(618);
    strip_lf(text);
    c.line("#FTPPWD: %s", text);
    c.ok();
  });
}

// The size query with the session's type: 1 and the size, else 0.
bool query_size(const char *name, uint32_t *size) {
  return atftp_utils_ftpc_size(g_param.ftp, name, size, (char)g_param.rep) == 1;
}

void at_ftp_file_size_cb(ymra_atp_handle_t h, uint8_t i) {
  with_cmd(h, i, [](Cmd &c) {
    if (c.form() == YMRA_ATP_CMD_TEST) return c.ok();
    if (c.form() != YMRA_ATP_CMD_SET) return c.cme(4);
    char name[ATFTP_PARAM_TEXT_MAX] = {};
    uint32_t size = 0;
    if (!session_name(c, name, 622)) return;
    if (!query_size(name, &size)) return c.cme(622);
    c.line("#FTPFSIZE: %lu", (unsigned long)size);
    c.ok();
  });
}

void at_ftp_restart_cb(ymra_atp_handle_t h, uint8_t i) {
  with_cmd(h, i, [](Cmd &c) {
    switch (c.form()) {
      case YMRA_ATP_CMD_READ: c.line("#FTPREST: %lu", (unsigned long)g_param.restart); return c.ok();
      case YMRA_ATP_CMD_TEST: return c.ok();
      case YMRA_ATP_CMD_SET: break;
      default: return c.cme(4);
    }
    if (c.count() > 1) return c.cme(277);
    uint32_t v = 0;
    if (strToUL(c.arg(0), &v) != AT_STR_OK) return c.cme(35);
    g_param.restart = v;
    c.ok();
  });
}

// One #FTPCMD command and its digit, copied; 0 accepted, else the error.
int32_t cmd_param(const char *text, const char *digit, char **out, uint8_t *d) {
  if (at_utils_len_without_quotes(text) > ATFTP_NAME_MAX) return 3;
  char buf[ATFTP_NAME_MAX + 1] = {};
  if (!at_utils_copy_unquoted(text, buf, sizeof buf) || !buf[0]) return 3;
  if (at_utils_digit_or_empty(digit) != 1) return 3;
  const uint32_t v = digit[0] ? num(digit) : 0;
  if (v < 1 || v > 5) return 36;
  *out = static_cast<char *>(ymra_os_malloc((uint32_t)std::strlen(buf) + 1));
  if (!*out) return 23;
  std::memcpy(*out, buf, std::strlen(buf) + 1);
  *d = (uint8_t)v;
  return 0;
}

void at_ftp_cmd_cb(ymra_atp_handle_t h, uint8_t i) {
  with_cmd(h, i, [](Cmd &c) {
    if (c.form() == YMRA_ATP_CMD_TEST) {
      c.line("#FTPCMD: %d,(%d-%d),%d,(%d-%d)", ATFTP_NAME_MAX, 1, 5, ATFTP_NAME_MAX, 1, 5);
      return c.ok();
    }
    if (c.form() != YMRA_ATP_CMD_SET) return c.cme(3);
    if (!connected()) return c.cme(615);
    if (g_param.busy) return c.cme(3);
    if (c.count() != 2 && c.count() != 4) return c.cme(3);
    atftp_cmd_rec parsed{};
    if (c.count() == 4) {
      if (!c.arg(2)[0] || !c.arg(3)[0]) return c.cme(3);
      if (const int32_t e = cmd_param(c.arg(2), c.arg(3), &parsed.cmd[1], &parsed.digit[1])) return c.cme(e);
    }
    if (const int32_t e = cmd_param(c.arg(0), c.arg(1), &parsed.cmd[0], &parsed.digit[0])) {
      utils_free_and_clear(&parsed.cmd[1]);
      return c.cme(e);
    }
    auto *rec = static_cast<atftp_cmd_rec *>(ymra_os_calloc(sizeof(atftp_cmd_rec)));
    if (!rec) {
      FTPC_ERR("[%s] ERROR malloc failed", "atftp");
      utils_free_and_clear(&parsed.cmd[0]);
      utils_free_and_clear(&parsed.cmd[1]);
      return c.cme(23);
    }
    *rec = parsed;
    atftp_utils_exec_cmd(c.h, c.i, rec);
  });
}

// ---- transfers ----------------------------------------------------------------
// Opens the data connection of a transfer with the session's settings;
// false (and the command ended with 557) when it cannot.
bool open_data(const Cmd &c, const char *name, uint8_t type, uint32_t restart, bool type_sent) {
  if (ftpc_access(name, type, (char)g_param.rep, g_param.ftp->control, &g_param.data, restart, type_sent) != 1) {
    c.cme(557);
    return false;
  }
  return true;
}

// The checks every transfer shares: the session, nobody else's transfer.
bool transfer_allowed(const Cmd &c) {
  if (!connected()) {
    c.cme(615);
    return false;
  }
  // One data connection per session: a second transfer is refused.
  if (g_param.busy || g_param.data_state != ATFTP_DATA_NONE) {
    c.cme(3);
    return false;
  }
  return true;
}

void end_buffered_download() {
  if (g_param.pkt_state == ATFTP_PKT_OPEN && g_param.data) atftp_utils_close_data_connection(&g_param.data);
  if (g_param.data) ftpc_release_data(&g_param.data);
  g_param.pkt_state = ATFTP_PKT_NONE;
}

void at_ftp_get_cb(ymra_atp_handle_t h, uint8_t i) {
  with_cmd(h, i, [](Cmd &c) {
    if (c.form() == YMRA_ATP_CMD_TEST || c.form() == YMRA_ATP_CMD_NOPAR) return c.ok();
    if (c.form() != YMRA_ATP_CMD_SET) return c.cme(4);
    if (!transfer_allowed(c)) return;
    if (c.count() > 1) return c.cme(277);
    if (std::strlen(c.arg(0)) >= ATFTP_PARAM_TEXT_MAX) return c.cme(24);
    char name[ATFTP_PARAM_TEXT_MAX] = {};
    if (!at_utils_copy_unquoted(c.arg(0), name, sizeof name)) return c.cme(24);
    end_buffered_download();
    uint32_t size = 0;
    const bool binary = g_param.rep == 'I';
    if (binary && !query_size(name, &size)) return c.cme(622);
    if (!open_data(c, name, FTPC_TYPE_RETR, g_param.restart, binary)) return;
    g_param.restart = 0;
    atftp_utils_online_data_download(c.h, c.i);
  });
}

void at_ftp_list_cb(ymra_atp_handle_t h, uint8_t i) {
  with_cmd(h, i, [](Cmd &c) {
    if (c.form() == YMRA_ATP_CMD_TEST || c.form() == YMRA_ATP_CMD_NOPAR) return c.ok();
    if (c.form() != YMRA_ATP_CMD_SET && c.form() != YMRA_ATP_CMD_EXEC) return c.cme(4);
    if (!transfer_allowed(c)) return;
    char name[ATFTP_PARAM_TEXT_MAX] = {};
    if (c.form() == YMRA_ATP_CMD_SET) {
      if (c.count() > 1) return c.cme(277);
      if (std::strlen(c.arg(0)) >= ATFTP_PARAM_TEXT_MAX) return c.cme(24);
      if (!at_utils_copy_unquoted(c.arg(0), name, sizeof name)) return c.cme(24);
    }
    end_buffered_download();
    if (!open_data(c, name, FTPC_TYPE_LIST, 0, false)) return;
    atftp_utils_online_data_download(c.h, c.i);
  });
}

void store_command(ymra_atp_handle_t h, uint8_t i, bool append) {
  with_cmd(h, i, [append](Cmd &c) {
    if (c.form() == YMRA_ATP_CMD_TEST) {
      c.line("%s: %d,(0,1)", append ? "#FTPAPP" : "#FTPPUT", ATFTP_NAME_MAX);
      return c.ok();
    }
    if (c.form() == YMRA_ATP_CMD_NOPAR) return c.ok();
    if (c.form() != YMRA_ATP_CMD_SET) return c.cme(4);
    if (!connected()) return c.cme(615);
    if (g_param.data_state != ATFTP_DATA_NONE) return c.cme(append ? 3 : 608);
    if (g_param.busy) return c.cme(3);
    if (c.count() < 1 || c.count() > 2) return c.cme(append ? 4 : 277);
    uint32_t mode = 0;
    if (c.count() == 2 && c.arg(1)[0]) {
      if (!is_digits(c.arg(1))) return c.cme(35);
      mode = num(c.arg(1));
      if (mode > 1) return c.cme(36);
    }
    if (std::strlen(c.arg(0)) >= ATFTP_PARAM_TEXT_MAX) return c.cme(24);
    char name[ATFTP_PARAM_TEXT_MAX] = {};
    if (!at_utils_copy_unquoted(c.arg(0), name, sizeof name)) return c.cme(24);
    end_buffered_download();
    if (!open_data(c, name, append ? FTPC_TYPE_APPE : FTPC_TYPE_STOR, g_param.restart, false)) return;
    g_param.restart = 0;
    if (mode == 1) {
      g_param.data_state = 0;
      return c.ok();
    }
    atftp_utils_online_data_upload(c.h, c.i);
  });
}

void at_ftp_put_cb(ymra_atp_handle_t h, uint8_t i) { store_command(h, i, false); }
void at_ftp_append_cb(ymra_atp_handle_t h, uint8_t i) { store_command(h, i, true); }

void at_ftp_append_ext_cb(ymra_atp_handle_t h, uint8_t i) {
  with_cmd(h, i, [](Cmd &c) {
    if (c.form() == YMRA_ATP_CMD_TEST) {
      c.line("#FTPAPPEXT: (1-%d),(0,1)", ATFTP_BLOCK_BYTES);
      return c.ok();
    }
    if (c.form() == YMRA_ATP_CMD_NOPAR) return c.ok();
    if (c.form() != YMRA_ATP_CMD_SET) return c.cme(4);
    if (!connected()) return c.cme(615);
    if (g_param.data_state == ATFTP_DATA_NONE || !g_param.data) return c.cme(616);
    if (c.count() < 1 || c.count() > 2) return c.cme(277);
    if (c.count() == 2 && c.arg(1)[0]) {
      if (!is_digits(c.arg(1))) return c.cme(35);
      if (num(c.arg(1)) > 1) return c.cme(36);
      g_param.data_state = (uint8_t)num(c.arg(1));
    } else {
      g_param.data_state = 0;
    }
    if (!is_digits(c.arg(0))) return c.cme(35);
    const uint32_t size = num(c.arg(0));
    if (size < 1 || size > ATFTP_BLOCK_BYTES) return c.cme(36);
    AppendBlock &b = g_append[c.i];
    utils_free_and_clear(&b.buf);
    b.buf = static_cast<uint8_t *>(ymra_os_malloc(size + 1));
    if (!b.buf) return c.cme(23);
    b.size = size;
    b.fill = 0;
    if (ymra_atp_change_input_mode(c.h, c.i, YMRA_ATP_MODE_PROMPT) != 1) {
      utils_free_and_clear(&b.buf);
      return c.cme(620);
    }
  });
}

void at_ftp_append_ext_delegation(ymra_atp_handle_t h, uint8_t i, uint8_t ind, void *data) {
  if (data) zelt_free(data);
  if (ind != YMRA_ATP_IND_DATA || i >= AT_INSTANCE_COUNT) return;
  AppendBlock &b = g_append[i];
  if (!b.buf) return;
  const int32_t n = ymra_atp_rx(h, i, b.buf + b.fill, (int32_t)(b.size - b.fill));
  if (n > 0) b.fill += (uint32_t)n;
  if (b.fill < b.size) return;
  uint8_t scratch[64];
  while (ymra_atp_rx(h, i, scratch, sizeof scratch) > 0) {
  }
  const int32_t written = g_param.data ? ftpc_write(b.buf, (int32_t)b.size, g_param.data) : -1;
  utils_free_and_clear(&b.buf);
  if (written < 1) {
    FTPC_ERR("[%s] Send FAILED, write returned ERROR", "atftp");
    return (void)ymra_atp_release(h, i, YMRA_ATP_RESULT_CME, 624, nullptr);
  }
  char line[48];
  std::snprintf(line, sizeof line, "#FTPAPPEXT: %ld", (long)written);
  if (g_param.data_state == 1) {
    const bool closed = atftp_utils_close_data_connection(&g_param.data) == 1;
    if (g_param.data) ftpc_release_data(&g_param.data);
    g_param.data_state = ATFTP_DATA_NONE;
    ymra_atp_msgout(h, i, line);
    return (void)ymra_atp_release(h, i, closed ? YMRA_ATP_RESULT_OK : YMRA_ATP_RESULT_CME, closed ? -1 : 635, nullptr);
  }
  ymra_atp_msgout(h, i, line);
  ymra_atp_release(h, i, YMRA_ATP_RESULT_OK, -1, nullptr);
}

void at_ftp_get_packet_cb(ymra_atp_handle_t h, uint8_t i) {
  with_cmd(h, i, [](Cmd &c) {
    ATFTPParam &p = g_param;
    if (c.form() == YMRA_ATP_CMD_READ) {
      if (!connected()) return c.cme(615);
      c.line("#FTPGETPKT: %s,%d,%d", p.pkt_name, p.view, p.pkt_state == ATFTP_PKT_DONE ? 1 : 0);
      return c.ok();
    }
    if (c.form() == YMRA_ATP_CMD_TEST || c.form() == YMRA_ATP_CMD_NOPAR) return c.ok();
    if (c.form() != YMRA_ATP_CMD_SET) return c.cme(4);
    if (!connected()) return c.cme(615);
    if (p.busy || p.data_state != ATFTP_DATA_NONE) return c.cme(3);
    end_buffered_download();
    if (c.count() < 1 || c.count() > 2) return c.cme(4);
    uint8_t view = 0;
    if (c.count() == 2 && c.arg(1)[0]) {
      if (!is_digits(c.arg(1))) return c.cme(35);
      if (num(c.arg(1)) > 1) return c.cme(36);
      view = (uint8_t)num(c.arg(1));
    }
    if (std::strlen(c.arg(0)) >= ATFTP_PARAM_TEXT_MAX) return c.cme(24);
    char name[ATFTP_PARAM_TEXT_MAX] = {};
    if (!at_utils_copy_unquoted(c.arg(0), name, sizeof name)) return c.cme(24);
    std::snprintf(p.pkt_name, sizeof p.pkt_name, "%.200s", name);
    p.view = view;
    uint32_t size = 0;
    const bool binary = p.rep == 'I';
    if (binary && !query_size(name, &size)) return c.cme(622);
    p.pkt_total = binary ? (p.restart < size ? size - p.restart : size) : 0;
    p.received = 0;
    if (!open_data(c, name, FTPC_TYPE_RETR, p.restart, binary)) return;
    p.pkt_state = ATFTP_PKT_OPEN;
    p.restart = 0;
    c.ok();
  });
}

// Writes bytes to the port in pieces no larger than its free room.
void port_write(const Cmd &c, const uint8_t *bytes, uint32_t n, int32_t reserve) {
  uint32_t off = 0;
  for (int idle = 0; off < n && idle < 500;) {
    int32_t room = ymra_atp_tx(c.h, c.i, nullptr, -1) - reserve;
    if (room <= 0) {
      ymra_os_taskSleep(ymra_os_ms2ticks(10));
      idle++;
      continue;
    }
    const uint32_t piece = (uint32_t)room < n - off ? (uint32_t)room : n - off;
    const int32_t w = ymra_atp_tx(c.h, c.i, bytes + off, (int32_t)piece);
    if (w <= 0) break;
    off += (uint32_t)w;
    idle = 0;
  }
}

void at_ftp_receive_cb(ymra_atp_handle_t h, uint8_t i) {
  with_cmd(h, i, [](Cmd &c) {
    ATFTPParam &p = g_param;
    if (c.form() == YMRA_ATP_CMD_READ) {
      if (!connected() || p.pkt_state != ATFTP_PKT_OPEN || !p.data) return c.cme(615);
      int32_t n = ftpc_get_pending_data(p.data);
      if (n < 0) n = 0;
      if (n > (int32_t)ATFTP_RECV_MAX) n = ATFTP_RECV_MAX;
      c.line("#FTPRECV: %lu", (unsigned long)n);
      return c.ok();
    }
    if (c.form() == YMRA_ATP_CMD_TEST) {
      c.line("#FTPRECV: (1-%d)", ATFTP_RECV_MAX);
      return c.ok();
    }
    if (c.form() != YMRA_ATP_CMD_SET) return c.cme(4);
    if (p.pkt_state != ATFTP_PKT_OPEN) return c.cme(621);
    if (c.count() > 1) return c.cme(277);
    if (!is_digits(c.arg(0))) return c.cme(35);
    const uint32_t want = num(c.arg(0));
    if (want < 1 || want > ATFTP_RECV_MAX) return c.cme(36);
    if (!connected() || !p.data) return c.cme(615);
    uint8_t buf[ATFTP_RECV_MAX + 1] = {};
    const uint32_t wait_ms = (uint32_t)p.timeout * 100u;
    const int32_t n = ftpc_socket_wait(p.data, wait_ms) ? ftpc_read(buf, (int32_t)want, p.data) : -1;
    if (n == 0) {
      atftp_utils_close_data_connection(&p.data);
      if (p.data) ftpc_release_data(&p.data);
      p.pkt_state = ATFTP_PKT_DONE;
      return c.cme(621);
    }
    if (n < 0) return c.cme(622);
    p.received += (uint32_t)n;
    if (p.pkt_total && p.received >= p.pkt_total) {
      atftp_utils_close_data_connection(&p.data);
      if (p.data) ftpc_release_data(&p.data);
      p.pkt_state = ATFTP_PKT_DONE;
    }
    char head[40];
    const int hl = std::snprintf(head, sizeof head, "\r\n#FTPRECV: %ld\r\n", (long)n);
    port_write(c, reinterpret_cast<const uint8_t *>(head), (uint32_t)hl, 0);
    if (p.view == 1) {
      static char hex[2 * ATFTP_RECV_MAX + 1];
      utils_bin_to_hex(buf, (uint16_t)n, hex);
      port_write(c, reinterpret_cast<const uint8_t *>(hex), 2u * (uint32_t)n, 60);
    } else {
      port_write(c, buf, (uint32_t)n, 0);
    }
    c.ok();
  });
}

constexpr size_t kLocalPathBytes = ATFTP_LOCAL_NAME_MAX + sizeof ATFTP_LOCAL_DIR + 1;

// "/mod/<local>" into path; false for a name that is not one name there.
bool local_path(const char *local, char (&path)[kLocalPathBytes]) {
  if (!atftp_local_name_ok(local)) return false;
  std::snprintf(path, sizeof path, "%s%.122s", ATFTP_LOCAL_DIR, local);
  return true;
}

bool local_exists(const char *path) {
  struct efs_stat st {};
  return ymra_fs_stat(path, &st) == 0;
}

// #FTPGETF's local file: the file beside it created and truncated for
// writing (0660); an existing local file is left as it is until the
// download is complete, and only with overwrite. 1, or 0 refused.
int atftp_utils_open_file(const char *local, uint8_t overwrite, ftpc_local_file *file) {
  char path[kLocalPathBytes];
  if (!local_path(local, path)) {
    FTPC_ERR("[%s] ERROR wrong file length\r\n", "atftp");
    return 0;
  }
  if (local_exists(path) && !overwrite) {
    FTPC_ERR("[%s] ERROR file exist - overwrite not allowed\r\n", "atftp");
    return 0;
  }
  ymra_fs_mkdir("/mod", 0777);
  return ftpc_local_file_open(file, path, 0660) >= 0 ? 1 : 0;
}

void at_ftp_get_f_cb(ymra_atp_handle_t h, uint8_t i) {
  with_cmd(h, i, [](Cmd &c) {
    if (c.form() == YMRA_ATP_CMD_TEST) {
      c.line("#FTPGETF: %d,%d,(%d,%d),(%d,%d)", ATFTP_NAME_MAX, ATFTP_NAME_MAX, 0, 1, 0, 1);
      return c.ok();
    }
    if (c.form() == YMRA_ATP_CMD_NOPAR) return c.ok();
    if (c.form() != YMRA_ATP_CMD_SET) return c.cme(4);
    if (!transfer_allowed(c)) return;
    if (c.count() < 2 || c.count() > 4) return c.cme(4);
    uint32_t flags[2] = {0, 0};  // progress, overwrite
    for (uint32_t k = 3; k >= 2; k--) {
      if (c.count() <= k || !c.arg(k)[0]) continue;
      if (std::strlen(c.arg(k)) != 1 || !is_digits(c.arg(k))) return c.cme(35);
      if (num(c.arg(k)) > 1) return c.cme(36);
      flags[k - 2] = num(c.arg(k));
    }
    char local[ATFTP_NAME_MAX + 1] = {}, remote[ATFTP_NAME_MAX + 1] = {};
    if (at_utils_len_without_quotes(c.arg(1)) > ATFTP_NAME_MAX ||
        !at_utils_copy_unquoted(c.arg(1), local, sizeof local))
      return c.cme(3);
    if (at_utils_len_without_quotes(c.arg(0)) > ATFTP_NAME_MAX ||
        !at_utils_copy_unquoted(c.arg(0), remote, sizeof remote))
      return c.cme(3);
    // The local name is one name in "/mod/", checked before anything moves.
    char path[kLocalPathBytes];
    if (!local_path(local, path) || (!flags[1] && local_exists(path))) return c.cme(629);
    end_buffered_download();
    uint32_t size = 0;
    const bool binary = g_param.rep == 'I';
    if (binary && !query_size(remote, &size)) return c.cme(622);
    if (!open_data(c, remote, FTPC_TYPE_RETR, g_param.restart, binary)) return;
    ftpc_local_file file{};
    if (!atftp_utils_open_file(local, (uint8_t)flags[1], &file)) {
      atftp_utils_download_abort_connection(g_param);
      return c.cme(629);
    }
    atftp_utils_file_download(c.h, c.i, (uint8_t)flags[0], &file);
  });
}

void at_ftp_get_ota_cb(ymra_atp_handle_t h, uint8_t i) {
  with_cmd(h, i, [](Cmd &c) {
    if (c.form() == YMRA_ATP_CMD_TEST || c.form() == YMRA_ATP_CMD_NOPAR) return c.ok();
    if (c.form() != YMRA_ATP_CMD_SET) return c.cme(4);
    if (!connected()) return c.cme(615);
    if (c.count() < 1 || c.count() > 3) return c.cme(277);
    for (uint32_t k = 2; k >= 1; k--) {
      if (c.count() <= k) continue;
      if (at_utils_digit_or_empty(c.arg(k)) != 1) return c.cme(35);
      if (c.arg(k)[0] && num(c.arg(k)) > 1) return c.cme(36);
    }
    if (std::strlen(c.arg(0)) >= ATFTP_PARAM_TEXT_MAX) return c.cme(24);
    if (!transfer_allowed(c)) return;
    char remote[ATFTP_NAME_MAX + 1] = {};
    if (!at_utils_copy_unquoted(c.arg(0), remote, sizeof remote)) return c.cme(24);
    uint32_t sub = 0;
    if (ymra_fota_ftp_partition_info_get(2, &sub) != 1 || sub == 0) return c.cme(23);
    ftp_fota_sub_block_size = sub;
    end_buffered_download();
    uint32_t size = 0;
    if (!query_size(remote, &size)) return c.cme(622);
    uint32_t offset = 0;
    const bool resume = c.count() == 3 && c.arg(2)[0] == '1';
    if (resume && (ymra_fota_ftp_restart_get(&offset) != 1 || offset > size)) return c.cme(3);
    // A resumed download starts at an erase unit's start (a record taken
    // over from an older image may name another place).
    uint32_t unit = 0;
    if (offset && ymra_fota_ftp_partition_info_get(0, &unit) == 1 && unit) offset -= offset % unit;
    if (!open_data(c, remote, FTPC_TYPE_RETR, offset, true)) return;
    if (ymra_fota_ftp_restart_set(offset, 0) != 1) {
      atftp_utils_download_abort_connection(g_param);
      return c.cme(23);
    }
    const uint8_t progress = c.count() >= 2 && c.arg(1)[0] == '1';
    atftp_utils_ota_download(c.h, c.i, progress, offset, size);
  });
}

}  // namespace

ATFTPParam &atftp_param() { return g_param; }

extern "C" {

int32_t atftp_utils_getVar(uint32_t selector, void **out) {
  if (!out) {
    FTPC_ERR("%s", "ERROR NULL pointer");
    return -1;
  }
  if (selector == 0) *out = &g_param;
  else if (selector == 1) *out = &ftp_fota_sub_block_size;
  else return -1;
  return 1;
}

int32_t atftp_local_name_ok(const char *name) {
  if (!name || !name[0] || std::strlen(name) > ATFTP_LOCAL_NAME_MAX) return 0;
  if (std::strstr(name, "..")) return 0;
  for (const char *p = name; *p; p++) {
    const unsigned char ch = (unsigned char)*p;
    if (ch < 0x20 || ch == 0x7F || ch == '/' || ch == '\\') return 0;
  }
  return 1;
}

void app_init_FTP(ymra_atp_handle_t h) {
  if (!g_task && atptask_init(&g_task, 0, 0) != 1) {
    g_task = nullptr;
    return;
  }
  g_param = ATFTPParam{};
  // The update partition's status shows a resume record left from before.
  ymra_fota_status_load();
  g_param.timeout = ATFTP_TO_MIN;
  g_param.ext_off = 1;
  g_param.data_state = ATFTP_DATA_NONE;
  g_param.rep = 'I';
  g_param.port = 21;
  struct Row {
    const char *name;
    ymra_atp_handler_t handler;
    ymra_atp_delegation_t delegation;
    uint32_t flags;
  };
  static const Row kRows[] = {
      {"#FTPAPP", at_ftp_append_cb, at_ftp_upload_data_delegation, 0},
      {"#FTPAPPEXT", at_ftp_append_ext_cb, at_ftp_append_ext_delegation, 0},
      {"#FTPCFG", at_ftp_cfg_cb, nullptr, 0},
      {"#FTPCLOSE", at_ftp_close_cb, nullptr, 0},
      {"#FTPCMD", at_ftp_cmd_cb, at_ftp_cmd_delegation, 0},
      {"#FTPCWD", at_ftp_cwd_cb, nullptr, 0},
      {"#FTPDELE", at_ftp_delete_cb, nullptr, 0},
      {"#FTPFSIZE", at_ftp_file_size_cb, nullptr, 0},
      {"#FTPGET", at_ftp_get_cb, at_ftp_download_data_delegation, 0},
      {"#FTPGETPKT", at_ftp_get_packet_cb, nullptr, 0},
      {"#FTPLIST", at_ftp_list_cb, at_ftp_download_data_delegation, 0},
      {"#FTPMSG", at_ftp_message_cb, nullptr, 0},
      {"#FTPOPEN", at_ftp_open_cb, nullptr, 0},
      {"#FTPPUT", at_ftp_put_cb, at_ftp_upload_data_delegation, 0},
      {"#FTPPWD", at_ftp_pwd_cb, nullptr, 0},
      {"#FTPRECV", at_ftp_receive_cb, nullptr, 0},
      {"#FTPREST", at_ftp_restart_cb, nullptr, 0},
      {"#FTPTO", at_ftp_to_cb, nullptr, 0},
      {"#FTPTYPE", at_ftp_type_cb, nullptr, 0},
      {"#FTPGETF", at_ftp_get_f_cb, at_ftp_download_f_delegation, 0},
      {"#FTPGETOTA", at_ftp_get_ota_cb, at_ftp_download_ota_delegation, 128},
  };
  for (const Row &r : kRows) atptask_register(h, r.name, r.flags, r.handler, r.delegation, g_task);
}

}  // extern "C"
