// Session files beside the credential that names a connection: TLS 1.3
// tickets ("<credential>_tls13_<base>[_<server>].session") and the kit's
// TLS 1.2 sessions ("<credential>_<base>[_<server>].session", one 112-byte
// record), both encrypted by the store. <server> is the server name sent,
// else the checked name. Server names and session bases join a path only
// when plain (letters, digits, '-', '.', '_'; not "." or ".."): any other
// text means no session file, and a full handshake.
#include <cstdio>
#include <cstring>

#include "efs.h"
#include "ssl_internal.h"
#include "tls13.h"
#include "tls_kit.h"

namespace plix_ssl {

bool session_text_ok(const char *s) {
  if (std::strcmp(s, ".") == 0 || std::strcmp(s, "..") == 0) return false;
  for (; *s; s++) {
    const char ch = *s;
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                    ch == '-' || ch == '.' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

bool session_credential(const plix_ssl_con *c, char out[SSL_CERT_PATH_MAX]) {
  lock();
  const plix_ssl_obj *o = obj_find(c->obj);
  const char *path = nullptr;
  if (o) {
    if (o->ncerts) path = o->certs[0].path;
    else if (o->nrpks) path = o->rpks[0].path;
    else if (o->ca.data) path = o->ca.path;
    else if (o->psk.data) path = o->psk.path;
  }
  if (path) std::snprintf(out, SSL_CERT_PATH_MAX, "%s", path);
  unlock();
  return path && path[0];
}

void plix_ssl_session_drop(plix_ssl_con *c) {
  if (!c->session_file[0] || !std::strstr(c->session_file, ".session")) return;
  SSL_MSG("ssl: session file deleted");
  efs_unlink(c->session_file);
}

int session_read(const char *path, uint8_t **data, uint32_t *len) { return ssl_cert_file_read(path, data, len); }

// The session base (the option-0 text) and the file name formed from it.
namespace {

// The file formats of a protocol's sessions: with the server and without.
struct Formats {
  const char *server, *plain;
};
constexpr Formats kTls13{"%s_tls13_%s_%s.session", "%s_tls13_%s.session"};
constexpr Formats kTls12{"%s_%s_%s.session", "%s_%s.session"};

// The name formed from the credential, the base and the server into out;
// false when none may be formed.
bool form_name(const plix_ssl_con *c, const char *base, const Formats &fmt, char out[SSL_CERT_PATH_MAX]) {
  char cred[SSL_CERT_PATH_MAX];
  if (!session_credential(c, cred)) {
    SSL_MSG("ssl: no credential names the session");
    return false;
  }
  // A resumed connection reports the status stored with its session, name
  // check included, so a session is kept apart by the name it was checked
  // against: the server name, or the checked name when no server name is
  // sent. With both, and different, no session is kept or offered (a
  // session checked for one name must not answer for another).
  const char *checked = c->policy.domain_check && c->policy.name[0] ? c->policy.name : nullptr;
  const char *who = c->server_name && c->server_name[0] ? c->server_name : nullptr;
  if (checked) {
    if (who && std::strncmp(who, checked, sizeof c->policy.name) != 0) {
      SSL_LOG("ssl: server name %s is not the checked name %s, full handshake", who, checked);
      return false;
    }
    who = checked;
  }
  const bool server = who != nullptr;
  if (!session_text_ok(base) || (server && !session_text_ok(who))) {
    SSL_LOG("ssl: session name refused, full handshake (%s)", server ? who : base);
    return false;
  }
  char name[SSL_CERT_PATH_MAX + 64];
  const int n = server ? std::snprintf(name, sizeof name, fmt.server, cred, base, who)
                       : std::snprintf(name, sizeof name, fmt.plain, cred, base);
  if (n < 0 || n >= int(SSL_CERT_PATH_MAX)) {
    SSL_MSG("ssl: session path too long, full handshake");
    return false;
  }
  std::memcpy(out, name, size_t(n) + 1);
  return true;
}

// Replaces the connection's session base by the file name formed from it
// (the base is kept for a TLS 1.2 name after a hand-over).
bool form(plix_ssl_con *c, const Formats &fmt) {
  Con *k = con_of(c);
  if (std::strstr(c->session_file, ".session")) return true;  // already formed
  std::snprintf(k->session_base, sizeof k->session_base, "%s", c->session_file);
  c->session_file[0] = '\0';
  char name[SSL_CERT_PATH_MAX];
  if (!form_name(c, k->session_base, fmt, name)) return false;
  std::memcpy(c->session_file, name, sizeof name);
  SSL_LOG("utility_SetupSessionFile: name: %s", c->session_file);
  return true;
}

void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t get32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void drop_file(const char *path) {
  SSL_MSG("ssl: session file deleted");
  efs_unlink(path);
}

// A TLS 1.2 session record at path that may be offered: the size, a suite
// the kit has and the configured suites allow, within its lifetime, and
// extended master secret when option 9 asks for it (an expired or refused
// file is deleted). 0 with the record, else -1.
int read12(const plix_ssl_con *c, const char *path, uint8_t record[PLIX_SSL_SESSION_RECORD]) {
  uint8_t *d = nullptr;
  uint32_t n = 0;
  if (session_read(path, &d, &n) != 0) return -1;
  int rc = -1;
  if (n != PLIX_SSL_SESSION_RECORD) {
    SSL_MSG("ssl: session record of %d bytes", n);
  } else {
    uint16_t suite;
    std::memcpy(&suite, d + PLIX_SSL_SES_SUITE, 2);
    bool allowed = kit_suite_known(suite) != 0, any = false, listed = false;
    for (uint16_t s : c->suites) {
      any |= s != 0;
      listed |= s == suite;
    }
    if (any && !listed) allowed = false;
    const uint32_t created = get32(d + PLIX_SSL_SES_CREATED), life = get32(d + PLIX_SSL_SES_LIFETIME);
    if (!allowed) {
      SSL_MSG("ssl: stored session suite %x not allowed", suite);
    } else if (now_s() - created > life) {
      SSL_MSG("ssl: stored session expired");
      drop_file(path);
    } else if (c->opt9 && d[PLIX_SSL_SES_EMS] != 1) {
      SSL_MSG("ssl: stored session without extended master secret");
      drop_file(path);
    } else {
      std::memcpy(record, d, PLIX_SSL_SESSION_RECORD);
      rc = 0;
    }
  }
  wipe_free(d, n);
  return rc;
}

}  // namespace

bool session_name13(plix_ssl_con *c) { return form(c, kTls13); }

int plix_ssl_session_name(plix_ssl_con *c) { return form(c, kTls12) ? 1 : 0; }

void session_restore_base(plix_ssl_con *c) {
  const Con *k = con_of(c);
  if (std::strstr(c->session_file, ".session"))
    std::snprintf(c->session_file, sizeof c->session_file, "%s", k->session_base);
}

bool session_id12(const plix_ssl_con *c, uint8_t id[32], uint32_t *len) {
  char path[SSL_CERT_PATH_MAX];
  uint8_t rec[PLIX_SSL_SESSION_RECORD];
  if (std::strstr(c->session_file, ".session") ||
      !form_name(c, c->session_file, kTls12, path))
    return false;
  if (read12(c, path, rec) != 0) {
    SSL_LOG("UpdateSessionID_byFileName: read session %s failed", path);
    return false;
  }
  *len = rec[PLIX_SSL_SES_ID_LEN] < 32 ? rec[PLIX_SSL_SES_ID_LEN] : 32;
  std::memcpy(id, rec + PLIX_SSL_SES_ID, *len);
  tls13_wipe(rec, sizeof rec);
  return *len > 0;
}

int plix_ssl_session_load(plix_ssl_con *c, uint8_t record[PLIX_SSL_SESSION_RECORD]) {
  if (!c->session_file[0] || read12(c, c->session_file, record) != 0) return -1;
  std::memcpy(&c->stored_status, record + PLIX_SSL_SES_STATUS, 4);
  c->stored_ems = record[PLIX_SSL_SES_EMS];
  return 0;
}

int plix_ssl_session_save(plix_ssl_con *c, uint8_t record[PLIX_SSL_SESSION_RECORD]) {
  if (!c->lifetime_s || !c->session_file[0] || !get32(record + PLIX_SSL_SES_CREATED)) return -1;
  put32(record + PLIX_SSL_SES_LIFETIME, c->lifetime_s);
  std::memcpy(record + PLIX_SSL_SES_STATUS, &c->verify_status, 4);
  const int rc = ssl_cert_file_write(c->session_file, record, PLIX_SSL_SESSION_RECORD);
  SSL_LOG("save session file[%s] result[%d]", c->session_file, rc);
  return rc;
}

}  // namespace plix_ssl
