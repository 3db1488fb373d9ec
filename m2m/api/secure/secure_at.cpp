// The secure-data AT commands (secure_at.h): #SECK on the commands' own AT
// task, over Quillon's ECC and AES contexts through the crypto client.
#include "secure_at.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "at_utils.h"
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
}

}  // extern "C"
