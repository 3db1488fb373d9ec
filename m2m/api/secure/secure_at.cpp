// The secure-data AT commands (secure_at.h) on their own AT task: #SECK over
// Quillon's ECC and AES contexts, #SECW, #SECEW, #SECR, #SECD and #SECM over
// the secure item store (secure_store.h).
#include "secure_at.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "at_utils.h"
#include "secure_store.h"
#include "ymra_trace.h"

namespace {

constexpr uint32_t kRegistration = 7;
constexpr size_t kHexMax = 256;

struct State {
  std::mutex mu;  // the AT task runs the handlers; the key may be read elsewhere
  bool key_pair = false;
  ymra_crypto_ecc_ctx ecc{};
  uint8_t public_x[32] = {};
  bool session = false;
  ymra_crypto_sym_ctx session_key{};
  atptask_handle_t task = nullptr;
};
State g;

// The module's key pair, made when missing: true when it exists.
bool ensure_key_pair() {
  if (g.key_pair) return true;
  ymra_crypto_ecc_ctx c{};
  if (ymra_crypto_ecc_init(&c) != 1) return false;
  uint8_t y[32];
  if (ymra_crypto_ecc_set_dp(&c, ymra_crypto_p256) == 1 && ymra_crypto_ecc_generate(&c) == 1 &&
      ymra_crypto_ecc_public(&c, g.public_x, y) == 1) {
    g.ecc = c;
    g.key_pair = true;
    return true;
  }
  ymra_crypto_ecc_deinit(&c);
  return false;
}

void drop_session() {
  if (g.session) ymra_crypto_sym_deinit(&g.session_key);
  g.session = false;
}

// The host's X||Y text into the session key: true on success.
bool agree(const char *hex) {
  const size_t n = std::strlen(hex);
  if (n == 0 || n % 2 != 0 || n > 128) return false;
  uint8_t point[64] = {};
  if (at_utils_hex_to_bytes(hex, point, sizeof point) != (int32_t)(n / 2)) return false;
  drop_session();
  uint16_t len = 0;
  if (ymra_crypto_ecc_derive(&g.ecc, point, point + 32, nullptr, &len) != 1 || len == 0 || len > 128) return false;
  uint8_t blob[128];
  if (ymra_crypto_ecc_derive(&g.ecc, point, point + 32, blob, &len) != 1) return false;
  ymra_crypto_sym_ctx s{};
  if (ymra_crypto_sym_init(&s) != 1) return false;
  if (ymra_crypto_sym_import_blob(&s, blob, len) != 1) {
    ymra_crypto_sym_deinit(&s);
    return false;
  }
  g.session_key = s;
  g.session = true;
  return true;
}

bool public_line(char *out, size_t cap) {
  return at_hex_answer_line("#SECK", g.public_x, g.key_pair ? sizeof g.public_x : 0, out, cap) >= 0;
}

void at_seck(ymra_atp_handle_t h, uint8_t instance) {
  if (instance >= 5) return;
  ymra_atp_request_t *r = nullptr;
  if (ymra_atp_get_input_data(h, instance, &r) != 1 || !r) {
    ymra_atp_release(h, instance, YMRA_ATP_RESULT_ERROR, -1, nullptr);
    return;
  }
  std::lock_guard<std::mutex> lk(g.mu);
  char line[96];
  bool ok = false, answer = false;
  switch (r->type) {
    case YMRA_ATP_CMD_TEST: ok = true; break;
    case YMRA_ATP_CMD_READ: ok = answer = true; break;
    case YMRA_ATP_CMD_EXEC: ok = answer = ensure_key_pair(); break;
    case YMRA_ATP_CMD_SET:
      if (r->count == 1 && r->params && r->params[0]) {
        char *hex = r->params[0];
        const size_t n = std::strlen(hex);
        if (n >= 2 && hex[0] == '"' && hex[n - 1] == '"') {
          hex[n - 1] = 0;
          hex++;
        }
        ok = answer = ensure_key_pair() && agree(hex);
      }
      break;
    default: break;
  }
  if (ok && answer) ok = public_line(line, sizeof line) && ymra_atp_msgout(h, instance, line) == 1;
  ymra_atp_release(h, instance, ok ? YMRA_ATP_RESULT_OK : YMRA_ATP_RESULT_ERROR, -1, nullptr);
}

// ---- #SECW, #SECEW, #SECR, #SECD, #SECM ------------------------------------------------

// A parameter without its surrounding quotes (edited in place).
char *unquote(char *p) {
  const size_t n = std::strlen(p);
  if (n >= 2 && p[0] == '"' && p[n - 1] == '"') {
    p[n - 1] = 0;
    return p + 1;
  }
  return p;
}

// A decimal number within [lo, hi]: true with *out.
bool number(const char *p, uint32_t lo, uint32_t hi, uint32_t *out) {
  if (!p || !*p || std::strlen(p) > 5) return false;
  uint32_t v = 0;
  for (const char *c = p; *c; c++) {
    if (*c < '0' || *c > '9') return false;
    v = v * 10 + (uint32_t)(*c - '0');
  }
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// The item id and the list selector (an absent or empty list: staged).
bool item_address(const ymra_atp_request_t &r, uint16_t *id, int32_t *selector, bool list_required) {
  uint32_t v = 0;
  if (r.count < 1 || !number(r.params[0], 3, 65535, &v)) return false;
  *id = (uint16_t)v;
  *selector = SECURE_MS_STAGED;
  if (r.count < 2) return !list_required;
  const char *list = unquote(r.params[1]);
  if (!*list) return true;
  if (!number(list, 0, 11, &v)) return false;
  *selector = (int32_t)v;
  return true;
}

// The write letters into open flags (0 when refused).
uint32_t letters(char *text, bool encrypted) {
  text = unquote(text);
  if (!*text) return 0;
  uint32_t flags = 0;
  bool create = false, e = false;
  for (const char *c = text; *c; c++) {
    switch (*c) {
      case 'W': flags |= SECURE_MS_WRITE; break;
      case 'N': create = true; break;
      case 'A': flags |= SECURE_MS_RESTRICTED; break;
      case 'R': flags |= 0x08; break;
      case 'T': flags |= 0x10; break;
      case 'C': flags |= 0x20; break;
      case 'E': e = true; break;
      default: return 0;
    }
  }
  if (encrypted && e) return 0;
  flags |= create ? SECURE_MS_CREATE : SECURE_MS_WRITE;
  if (!encrypted && !e) flags |= 0x80;
  if (encrypted) flags |= 0x10;
  return flags;
}

void finish(ymra_atp_handle_t h, uint8_t i, bool ok, const char *line = nullptr) {
  if (ok && line && ymra_atp_msgout(h, i, line) != 1) ok = false;
  ymra_atp_release(h, i, ok ? YMRA_ATP_RESULT_OK : YMRA_ATP_RESULT_ERROR, -1, nullptr);
}

// #SECW and #SECEW: write an item from hexadecimal data.
void write_command(ymra_atp_handle_t h, uint8_t i, const ymra_atp_request_t &r, bool encrypted) {
  const char *name = encrypted ? "#SECEW" : "#SECW";
  if (r.type == YMRA_ATP_CMD_TEST) {
    finish(h, i, true,
           encrypted ? "#SECEW: (3-65535),(0-11),(\"A\",\"C\",\"N\",\"R\",\"W\"),512"
                     : "#SECW: (3-65535),(0-11),(\"A\",\"C\",\"E\",\"N\",\"R\",\"T\",\"W\"),512");
    return;
  }
  uint16_t id = 0;
  int32_t selector = 0;
  if (r.type != YMRA_ATP_CMD_SET || r.count < 2 || r.count > 4 || !item_address(r, &id, &selector, true) ||
      r.count < 3) {
    finish(h, i, false);
    return;
  }
  const uint32_t flags = letters(r.params[2], encrypted);
  // Without data the item comes from the uploaded data file (#SECT), which is not built.
  if (!flags || r.count < 4) {
    finish(h, i, false);
    return;
  }
  const char *hex = unquote(r.params[3]);
  const size_t n = std::strlen(hex);
  uint8_t data[kHexMax];
  if (n == 0 || n % 2 || n > 2 * kHexMax || at_utils_hex_to_bytes(hex, data, sizeof data) != (int32_t)(n / 2)) {
    finish(h, i, false);
    return;
  }
  ymra_crypto_sym_ctx key{};
  if (encrypted) {
    std::lock_guard<std::mutex> lk(g.mu);
    if (!g.session) {
      finish(h, i, false);
      return;
    }
    key = g.session_key;
  }
  const bool ok = secure_ms_write(selector, id, flags, data, (uint32_t)(n / 2), encrypted ? &key : nullptr) == 1;
  std::memset(data, 0, sizeof data);
  if (!ok || encrypted) {
    finish(h, i, ok);
    return;
  }
  std::string line = std::string(name) + ": \"" + hex + "\"";
  finish(h, i, true, line.c_str());
}

void at_secw(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  if (i >= 5) return;
  if (ymra_atp_get_input_data(h, i, &r) != 1 || !r) return finish(h, i, false);
  write_command(h, i, *r, false);
}
void at_secew(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  if (i >= 5) return;
  if (ymra_atp_get_input_data(h, i, &r) != 1 || !r) return finish(h, i, false);
  write_command(h, i, *r, true);
}

void at_secr(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  if (i >= 5) return;
  if (ymra_atp_get_input_data(h, i, &r) != 1 || !r) return finish(h, i, false);
  if (r->type == YMRA_ATP_CMD_TEST) return finish(h, i, true, "#SECR: (3-65535),(0-11)");
  uint16_t id = 0;
  int32_t selector = 0;
  if (r->type != YMRA_ATP_CMD_SET || r->count > 2 || !item_address(*r, &id, &selector, false))
    return finish(h, i, false);
  uint8_t data[SECURE_MS_MAX_DATA];
  uint32_t n = 0;
  char line[16 + 2 * kHexMax];
  const bool ok = secure_ms_read(selector, id, data, &n) == 1 &&
                  at_hex_answer_line("#SECR", data, n, line, sizeof line) >= 0;
  std::memset(data, 0, sizeof data);
  finish(h, i, ok, ok ? line : nullptr);
  std::memset(line, 0, sizeof line);
}

void at_secd(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  if (i >= 5) return;
  if (ymra_atp_get_input_data(h, i, &r) != 1 || !r) return finish(h, i, false);
  if (r->type == YMRA_ATP_CMD_TEST) return finish(h, i, true, "#SECD: (3-65535),(0-11)");
  uint16_t id = 0;
  int32_t selector = 0;
  if (r->type != YMRA_ATP_CMD_SET || r->count > 2 || !item_address(*r, &id, &selector, false))
    return finish(h, i, false);
  // An item that does not exist is deleted already.
  finish(h, i, secure_ms_delete(selector, id) == 1 || secure_ms_last_error() == SECURE_MS_E_NOT_FOUND);
}

void at_secm(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  if (i >= 5) return;
  if (ymra_atp_get_input_data(h, i, &r) != 1 || !r) return finish(h, i, false);
  if (r->type == YMRA_ATP_CMD_TEST) return finish(h, i, true, "#SECM: (1-4)");
  if (r->type == YMRA_ATP_CMD_READ) {
    uint8_t stage = 0;
    char line[16];
    const bool ok = ymra_secure_ms_prepare() == 1 && ymra_secure_ms_stage(0, &stage) == 1 && stage <= 2;
    std::snprintf(line, sizeof line, "#SECM: %d", (int)stage);
    return finish(h, i, ok, line);
  }
  // The stage commands (1..4) need the staged lists of stages 1 and 2.
  finish(h, i, false);
}

}  // namespace

extern "C" {

int32_t at_hex_answer_line(const char *name, const uint8_t *data, size_t len, char *out, size_t cap) {
  if (!name || !out || len > kHexMax || (len && !data)) return -1;
  const size_t need = std::strlen(name) + 4 + 2 * len + 1;
  if (cap < need) return -1;
  static const char kDigits[] = "0123456789ABCDEF";
  size_t at = (size_t)std::snprintf(out, cap, "%s: \"", name);
  for (size_t i = 0; i < len; i++) {
    out[at++] = kDigits[data[i] >> 4];
    out[at++] = kDigits[data[i] & 15];
  }
  out[at++] = '"';
  out[at] = 0;
  return (int32_t)at;
}

int32_t secure_at_session_key(ymra_crypto_sym_ctx *out) {
  std::lock_guard<std::mutex> lk(g.mu);
  if (!g.session || !out) return 0;
  *out = g.session_key;
  return 1;
}

void app_init_SECDATA(ymra_atp_handle_t h) {
  if (!g.task && atptask_init(&g.task, 0, 0) != 1) {
    g.task = nullptr;
    YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "secure-data AT task not made");
    return;
  }
  atptask_register(h, "#SECK", kRegistration, at_seck, nullptr, g.task);
  atptask_register(h, "#SECW", kRegistration, at_secw, nullptr, g.task);
  atptask_register(h, "#SECEW", kRegistration, at_secew, nullptr, g.task);
  atptask_register(h, "#SECD", kRegistration, at_secd, nullptr, g.task);
  atptask_register(h, "#SECR", kRegistration, at_secr, nullptr, g.task);
  atptask_register(h, "#SECM", kRegistration, at_secm, nullptr, g.task);
  // The store's preparation at start-up (it loads Quillon): the main task
  // runs the feature inits before the AT ports answer.
  if (ymra_secure_ms_prepare() != 1) YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "secure store not ready");
}

}  // extern "C"
