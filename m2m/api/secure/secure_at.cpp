// The secure-data AT commands (secure_at.h) on their own AT task: #SECK over
// Quillon's ECC and AES contexts, #SECW, #SECEW, #SECR, #SECD and #SECM over
// the secure item store (secure_store.h).
#include "secure_at.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "at_services.h"
#include "at_utils.h"
#include "efs.h"
#include "memheap.h"
#include "secure_store.h"
#include "ymra_trace.h"
#include "zelt.h"
#include "zelt_boot.h"

namespace {

// Registration value passed with each of the nine commands in app_init_SECDATA.
constexpr uint32_t kRegistration = 7;
// Largest data block, in bytes, that these commands take or print as hexadecimal. 256 bytes are
// 512 digits, the 512 of the #SECW and #SECEW test answers. The answer buffers of 16 + 2 * kHexMax
// bytes rest on it: "#SECEW" with a full block needs 6 + 4 + 512 + 1 = 523 of 528.
constexpr size_t kHexMax = 256;

// One instance, g, is shared by all handlers. The mutex covers the key pair and the session, which
// secure_at_session_key may read from another task; data_size and checked are used without it, by
// handlers registered on the one AT task and by app_init_SECDATA. ecc and public_x count only
// while key_pair is true, session_key only while session is true.
struct State {
  zelt_lazy_pimutex mu;  // the AT task runs the handlers; the key may be read elsewhere
  bool key_pair = false;
  ymra_crypto_ecc_ctx ecc{};
  uint8_t public_x[32] = {};
  bool session = false;
  ymra_crypto_sym_ctx session_key{};
  atptask_handle_t task = nullptr;
  uint32_t data_size = 0;  // of the uploaded data file
  char checked[65] = {};   // the file name of the last #SECCK
};
// Filled by #SECT; read by #SECW and #SECEW when no data is given, and by #SECP, which removes it
// once it has succeeded. The write commands leave it in place, so one upload can be written to
// several items.
constexpr const char *kDataFile = "/sect_data.der";
State g;
// The AT task is a thread of one boot's kernel: a later boot makes its own.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g.task = nullptr; });

// The module's key pair, made when missing: true when it exists.
bool ensure_key_pair() {
  // An existing pair is kept, so repeated #SECK commands show the same public key. The caller
  // holds g.mu.
  if (g.key_pair) return true;
  ymra_crypto_ecc_ctx c{};
  if (ymra_crypto_ecc_init(&c) != 1) return false;
  uint8_t y[32];
  // The context is built in a local and moved to g.ecc only when every step has worked. A failure
  // after public_x was touched does no harm to the answer, since public_line goes by key_pair. The
  // Y half is not kept: the answer line carries X alone.
  if (ymra_crypto_ecc_set_dp(&c, ymra_crypto_p256) == 1 && ymra_crypto_ecc_generate(&c) == 1 &&
      ymra_crypto_ecc_public(&c, g.public_x, y) == 1) {
    g.ecc = c;
    g.key_pair = true;
    return true;
  }
  ymra_crypto_ecc_deinit(&c);
  return false;
}

// Gives the context back before the flag is cleared; without an open session it does nothing to
// the context, so it can be called at any time under g.mu.
void drop_session() {
  if (g.session) ymra_crypto_sym_deinit(&g.session_key);
  g.session = false;
}

// The host's X||Y text into the session key (and, with an item id, the
// secret into that new staged item): true on success.
bool agree(const char *hex, uint32_t item = 0) {
  // Needs g.ecc to hold a pair, so at_seck calls ensure_key_pair first. At most 128 digits are
  // taken, which make 64 bytes: X at point, Y at point + 32.
  const size_t n = std::strlen(hex);
  if (n == 0 || n % 2 != 0 || n > 128) return false;
  uint8_t point[64] = {};
  if (at_utils_hex_to_bytes(hex, point, sizeof point) != (int32_t)(n / 2)) return false;
  // The old session ends here, after the text has been parsed but before the derivation. Malformed
  // text therefore leaves the old key usable, while a failed derivation or import leaves no
  // session at all.
  drop_session();
  uint16_t len = 0;
  // The first call has no output buffer and only asks for the length of the key blob; it is
  // checked against the 128 bytes of blob before the second call fills them.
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
  // The session is in force from here on. When the item cannot be written, for example because it
  // already exists, the command answers ERROR but the new session key stays.
  g.session = true;
  // The item holds the secret itself (32 bytes), put in by Quillon.
  return item == 0 || secure_ms_write_blob(SECURE_MS_STAGED, (uint16_t)item, blob, len, 32) == 1;
}

// Before a pair exists the length is 0 and the line reads #SECK: "" with nothing between the
// quotes, which is what a read command then answers.
bool public_line(char *out, size_t cap) {
  return at_hex_answer_line("#SECK", g.public_x, g.key_pair ? sizeof g.public_x : 0, out, cap) >= 0;
}

char *unquote(char *p);

// Runs wholly under g.mu, so no other task sees a half-changed key pair or session. The exec form
// makes the pair and shows it, one parameter also agrees on a session key, and a second parameter
// stores the secret as a staged item. ok carries the result, answer whether a line is due.
void at_seck(ymra_atp_handle_t h, uint8_t instance) {
  if (instance >= 5) return;
  ymra_atp_request_t *r = nullptr;
  if (ymra_atp_get_input_data(h, instance, &r) != 1 || !r) {
    ymra_atp_release(h, instance, YMRA_ATP_RESULT_ERROR, -1, nullptr);
    return;
  }
  zelt_pimutex_guard lk(g.mu.get());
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
      } else if (r->count == 2 && r->params && r->params[0] && r->params[1]) {
        // With an item id (at most five digits): the secret is stored, no line.
        uint32_t item = 0;
        const char *id = r->params[1];
        // The digits are checked before strtoul, so signs, spaces and quotes are refused; five
        // digits are at most 99999, which the range check below then limits to 65535.
        bool digits = *id && std::strlen(id) <= 5;
        for (const char *c = id; digits && *c; c++) digits = *c >= '0' && *c <= '9';
        if (digits) item = (uint32_t)std::strtoul(id, nullptr, 10);
        ok = digits && item >= 3 && item <= 65535 && ensure_key_pair() && agree(unquote(r->params[0]), item);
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
  // Only a full pair of quotes is removed; a single character or a lone quote comes back
  // unchanged. The result points into the request's own buffer, so it must not be freed and lasts
  // no longer than the request.
  const size_t n = std::strlen(p);
  if (n >= 2 && p[0] == '"' && p[n - 1] == '"') {
    p[n - 1] = 0;
    return p + 1;
  }
  return p;
}

// A decimal number within [lo, hi]: true with *out.
bool number(const char *p, uint32_t lo, uint32_t hi, uint32_t *out) {
  // The limit of five characters keeps v at 99999 or less, so the sum cannot overflow. Leading
  // zeros count towards it: "00003" is 3, "000003" is refused. *out is written only on success.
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
  // With list_required the second parameter must be present but may still be empty: 5,"" names
  // staged item 5, while 5 alone is taken only by #SECR and #SECD.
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
  // Each letter sets a bit and repeats change nothing. No valid text can give 0, because the write
  // or the create bit is always added below, so 0 is free to mean refusal.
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
  // The letter E belongs to #SECW only; there it has the sole effect of leaving out 0x80. For
  // #SECW, "NA" gives 0x04 | 0x02 | 0x80 = 0x86 and "NAE" gives 0x06; for #SECEW, "N" gives 0x02 |
  // 0x10 = 0x12.
  if (encrypted && e) return 0;
  flags |= create ? SECURE_MS_CREATE : SECURE_MS_WRITE;
  if (!encrypted && !e) flags |= 0x80;
  if (encrypted) flags |= 0x10;
  return flags;
}

// Ends a command: the line goes out before the release, and a line that could not be sent turns
// the result into ERROR. A line passed with ok false is not sent, so callers may build it in
// either case.
void finish(ymra_atp_handle_t h, uint8_t i, bool ok, const char *line = nullptr) {
  if (ok && line && ymra_atp_msgout(h, i, line) != 1) ok = false;
  ymra_atp_release(h, i, ok ? YMRA_ATP_RESULT_OK : YMRA_ATP_RESULT_ERROR, -1, nullptr);
}

}  // namespace

// Answers -1 for null arguments, 0 when the file is missing, larger than kHexMax or not read
// whole, and 1 with a heap block. The caller owns that block and releases it with zelt_free,
// wiping it first as write_command does.
int32_t ymra_sect_data_read(uint8_t **block, uint32_t *size) {
  if (!block || !size) return -1;
  *block = nullptr;
  *size = 0;
  const int fd = efs_open(kDataFile, EFS_O_RDONLY, 0);
  if (fd < 0) return 0;
  struct efs_stat st {};
  uint8_t *data = nullptr;
  int32_t got = -1;
  // An empty file still gets a block of one byte, so a null pointer can only mean failure; the
  // call then answers 1 with size 0, and the caller has to check for that.
  if (efs_fstat(fd, &st) == 0 && st.st_size <= kHexMax &&
      (data = static_cast<uint8_t *>(zelt_calloc(1, st.st_size ? st.st_size : 1))) != nullptr)
    got = efs_read(fd, data, st.st_size);
  efs_close(fd);
  if (!data || got != (int32_t)st.st_size) {
    if (data) {
      std::memset(data, 0, st.st_size);
      zelt_free(data);
    }
    return 0;
  }
  *block = data;
  *size = st.st_size;
  return 1;
}

namespace {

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
  if (!flags) {
    finish(h, i, false);
    return;
  }
  uint8_t data[kHexMax];
  size_t len = 0;
  const char *hex = nullptr;
  if (r.count == 4) {
    hex = unquote(r.params[3]);
    const size_t n = std::strlen(hex);
    // The digits must convert completely: the count returned has to equal half the text, so one
    // wrong character refuses the whole write. Up to 512 digits fill data exactly.
    if (n == 0 || n % 2 || n > 2 * kHexMax || at_utils_hex_to_bytes(hex, data, sizeof data) != (int32_t)(n / 2)) {
      finish(h, i, false);
      return;
    }
    len = n / 2;
  } else {
    // Without data: the uploaded data file, whole.
    uint8_t *file = nullptr;
    uint32_t n = 0;
    // data_size gates the file: while it is 0 nothing is read, even if a file exists. The copy
    // fits because ymra_sect_data_read refuses files above kHexMax, the size of data.
    const bool read = g.data_size && ymra_sect_data_read(&file, &n) == 1 && n > 0;
    if (read) std::memcpy(data, file, n);
    if (file) {
      std::memset(file, 0, n);
      zelt_free(file);
    }
    if (!read) {
      finish(h, i, false);
      return;
    }
    len = n;
  }
  ymra_crypto_sym_ctx key{};
  // Only the context structure is copied under the lock, which is released before the slower store
  // call. #SECK, which replaces the session, is registered on the same AT task as this command.
  if (encrypted) {
    zelt_pimutex_guard lk(g.mu.get());
    if (!g.session) {
      finish(h, i, false);
      return;
    }
    key = g.session_key;
  }
  const bool ok = secure_ms_write(selector, id, flags, data, (uint32_t)len, encrypted ? &key : nullptr) == 1;
  // #SECEW with data given in the command ends with the bare result; the other successful forms
  // also answer a line.
  if (!ok || (encrypted && hex)) {
    std::memset(data, 0, sizeof data);
    finish(h, i, ok);
    return;
  }
  // With data the text as given; from the file its bytes in hexadecimal.
  char line[16 + 2 * kHexMax];
  const bool built = hex ? std::snprintf(line, sizeof line, "%s: \"%s\"", name, hex) > 0
                         : at_hex_answer_line(name, data, len, line, sizeof line) >= 0;
  std::memset(data, 0, sizeof data);
  finish(h, i, built, built ? line : nullptr);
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

// Answers the item's data as one hexadecimal line. A restricted item cannot be read this way, as
// the store refuses it; the list may be left out, which means the staged one.
void at_secr(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  if (i >= 5) return;
  if (ymra_atp_get_input_data(h, i, &r) != 1 || !r) return finish(h, i, false);
  if (r->type == YMRA_ATP_CMD_TEST) return finish(h, i, true, "#SECR: (3-65535),(0-11)");
  uint16_t id = 0;
  int32_t selector = 0;
  if (r->type != YMRA_ATP_CMD_SET || r->count > 2 || !item_address(*r, &id, &selector, false))
    return finish(h, i, false);
  // secure_ms_read needs room for SECURE_MS_MAX_DATA, 512 bytes, but the answer line takes at most
  // kHexMax, 256. A longer item is read, then refused by at_hex_answer_line, and the command ends
  // with ERROR.
  uint8_t data[SECURE_MS_MAX_DATA];
  uint32_t n = 0;
  char line[16 + 2 * kHexMax];
  // Clears what an earlier call left behind, so that the code examined after the read can only
  // come from this one.
  secure_ms_last_error();
  const bool ok = secure_ms_read(selector, id, data, &n) == 1 &&
                  at_hex_answer_line("#SECR", data, n, line, sizeof line) >= 0;
  std::memset(data, 0, sizeof data);
  // A record the store refused at load (an older copy put back, one of
  // another list): "memory failure", the console saying which.
  if (!ok && secure_ms_last_error() == SECURE_MS_E_REFUSED)
    ymra_atp_release(h, i, YMRA_ATP_RESULT_CME, 23, nullptr);
  else
    finish(h, i, ok, ok ? line : nullptr);
  // The line held the item's data as digits, so it is wiped like the binary copy, and only after
  // it has been sent.
  std::memset(line, 0, sizeof line);
}

// Deleting is repeatable: the second #SECD of the same item also answers OK. The last error is
// looked at only when the delete failed, thanks to the order of the two tests.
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

// The read form prepares the store first, so that the stage is known, and shows it as 0 to 2. The
// set form passes 1 to 4 on as the stage command; the store itself refuses a command that does not
// fit the current stage, which ends in ERROR here.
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
  uint32_t cmd = 0;
  if (r->type != YMRA_ATP_CMD_SET || r->count != 1 || !number(r->params[0], 1, 4, &cmd)) return finish(h, i, false);
  uint8_t stage = 0;
  finish(h, i, ymra_secure_ms_stage(cmd, &stage) == 1);
}

// ---- #SECP ------------------------------------------------------------------------------

void cme(ymra_atp_handle_t h, uint8_t i, int32_t code) { ymra_atp_release(h, i, YMRA_ATP_RESULT_CME, code, nullptr); }

// Hands the uploaded file to vsim_personalise. The set form brings an IV and needs a session key;
// the exec form runs with a zero IV and with the key only if there is one. The file is removed at
// the end only if everything, including sending the answer, went well.
void at_secp(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  if (ymra_atp_get_input_data(h, i, &r) != 1 || !r) return finish(h, i, false);
  if (r->type == YMRA_ATP_CMD_TEST) return finish(h, i, true);
  if (r->type == YMRA_ATP_CMD_READ || r->type == YMRA_ATP_CMD_NOPAR) return cme(h, i, 4);
  uint8_t iv[16] = {0};
  ymra_crypto_sym_ctx key{};
  bool have_key;
  {
    zelt_pimutex_guard lk(g.mu.get());
    have_key = g.session;
    key = g.session_key;
  }
  if (r->type == YMRA_ATP_CMD_SET) {
    if (r->count != 1 || !r->params[0]) return finish(h, i, false);
    const char *p = unquote(r->params[0]);
    if (!*p) return finish(h, i, false);
    // The text must be exactly 32 characters long, two per IV byte, even though reading may stop
    // early at a character that is no digit.
    if (!have_key || std::strlen(p) != 32) return cme(h, i, 4);
    // Read as hexadecimal up to the first other character; the rest stays zero.
    for (int k = 0; k < 32; k++) {
      const int v = at_utils_hex_nibble(p[k]);
      if (v < 0) break;
      // Even positions give the high half, odd ones the low half: "A1" makes 0xA0, then 0xA1.
      // "12G4..." stops at G and leaves 0x12 followed by fifteen zero bytes.
      iv[k / 2] |= (uint8_t)(k % 2 ? v : v << 4);
    }
  } else if (r->type != YMRA_ATP_CMD_EXEC) {
    return finish(h, i, false);
  }
  uint8_t out[kHexMax];
  // n goes in as the room in out and comes back as the length produced; it is checked against the
  // buffer again before use. A length of 0 is a success without an answer line.
  uint32_t n = sizeof out;
  if (vsim_personalise(kDataFile, g.data_size, have_key ? 1 : 0, iv, have_key ? &key : nullptr, out, &n) != 0 ||
      n > sizeof out)
    return finish(h, i, false);  // the file stays
  char line[16 + 2 * kHexMax];
  bool ok = true;
  if (n) {
    // Each byte's two digits swapped.
    for (uint32_t k = 0; k < n; k++) out[k] = (uint8_t)(out[k] << 4 | out[k] >> 4);
    ok = at_hex_answer_line("#SECP", out, n, line, sizeof line) >= 0 && ymra_atp_msgout(h, i, line) == 1;
  }
  // When the line could not be sent the file and its size stay, so the command can be given again.
  if (ok) {
    g.data_size = 0;
    efs_unlink(kDataFile);
  }
  finish(h, i, ok);
}

// ---- #SECT and #SECCK ---------------------------------------------------------------------

void at_sect(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  if (ymra_atp_get_input_data(h, i, &r) != 1 || !r) return finish(h, i, false);
  if (r->type == YMRA_ATP_CMD_TEST) return finish(h, i, true);
  if (r->type == YMRA_ATP_CMD_READ) {
    char line[32];
    std::snprintf(line, sizeof line, "%s%s%lu", "#SECT", ": ", (unsigned long)g.data_size);
    return finish(h, i, true, line);
  }
  uint32_t size = 0;
  // The parameter is read only when there is exactly one; otherwise p is null and digits false,
  // which leads to the error below. At most seven digits are taken, so the size is 9999999 or
  // less.
  const char *p = r->count == 1 ? r->params[0] : nullptr;
  bool digits = p && *p && std::strlen(p) <= 7;
  for (const char *c = p; digits && *c; c++) digits = *c >= '0' && *c <= '9';
  if (r->type != YMRA_ATP_CMD_SET || !digits) {
    ymra_atp_release(h, i, YMRA_ATP_RESULT_CME, 4, nullptr);
    return;
  }
  size = (uint32_t)std::strtoul(p, nullptr, 10);
  // The upload of the AT engine: the request made {path, size}.
  char path[32];
  std::snprintf(path, sizeof path, "%s", kDataFile);
  char count[16];
  std::snprintf(count, sizeof count, "%lu", (unsigned long)size);
  char *params[2] = {path, count};
  ymra_atp_request_t up{r->name, YMRA_ATP_CMD_SET, 2, params};
  uint16_t err = 0;
  // Once the engine has accepted the upload this handler must not release the command. If it
  // refuses, data_size goes to 0, so the commands that use the file see no data, and the engine's
  // error code is answered.
  if (AT_m2mWrite_setCallbk(h, &up, i, &err)) {
    g.data_size = size;  // the engine ends the command once the bytes are in
    return;
  }
  g.data_size = 0;
  ymra_atp_release(h, i, YMRA_ATP_RESULT_CME, err, nullptr);
}

// The file check: the file decrypted with the context holds data, the
// SHA-256 of the data and padding bytes each holding the padding length.
bool check_file(int fd, ymra_crypto_sym_ctx *key) {
  struct efs_stat st {};
  // 48 bytes is the smallest file: one block's worth of data and padding, 16 bytes together, plus
  // the 32-byte digest.
  if (efs_fstat(fd, &st) != 0 || st.st_size < 48) return false;
  constexpr uint32_t kChunk = 4096, kTail = 48;
  ymra_crypto_md_ctx md{};
  if (ymra_crypto_md_init(&md) != 1) return false;
  bool ok = ymra_crypto_md_setup(&md, 6) == 1;
  std::vector<uint8_t> chunk(kChunk), pending;
  uint8_t iv[16] = {0};
  uint32_t left = st.st_size;
  while (ok && left) {
    const uint32_t want = left < kChunk ? left : kChunk;
    std::fill(chunk.begin(), chunk.end(), 0);
    const int32_t got = efs_read(fd, chunk.data(), want);
    if (got <= 0) {
      ok = false;
      break;
    }
    left -= (uint32_t)got;
    // The length is rounded up to whole AES blocks, 20 bytes becoming 32; the chunk was zeroed
    // beforehand so that the added bytes are defined.
    const uint32_t n = ((uint32_t)got + 15) & ~15u;
    ok = ymra_crypto_sym_enc_dec(key, 1, chunk.data(), chunk.data(), n, iv) == 1;
    pending.insert(pending.end(), chunk.begin(), chunk.begin() + n);
    // Everything but the last 48 bytes is data.
    if (ok && pending.size() > kTail) {
      const size_t feed = pending.size() - kTail;
      ok = ymra_crypto_md_update(&md, pending.data(), (uint32_t)feed) == 1;
      pending.erase(pending.begin(), pending.begin() + (long)feed);
    }
  }
  uint8_t digest[32] = {};
  // 255 stands for a failure so far and is refused by the test that follows. With a last byte of 5
  // the tail is 11 data bytes, the digest from offset 11, and 5 padding bytes; the 11 bytes are
  // still to be hashed. With 16 no data is left in the tail.
  const uint32_t pad = ok && pending.size() == kTail ? pending[kTail - 1] : 255;
  ok = ok && pad <= 16;
  if (ok && 16 - pad) ok = ymra_crypto_md_update(&md, pending.data(), 16 - pad) == 1;
  ok = ok && ymra_crypto_md_final(&md, digest) == 1;
  ymra_crypto_md_deinit(&md);
  if (!ok) return false;
  // All differences are gathered before the verdict, so the loops run to the end whichever byte
  // differs.
  uint8_t diff = 0;
  for (uint32_t k = 0; k < pad; k++) diff |= (uint8_t)(pending[kTail - 1 - k] ^ pad);
  for (uint32_t k = 0; k < 32; k++) diff |= (uint8_t)(digest[k] ^ pending[16 - pad + k]);
  std::fill(pending.begin(), pending.end(), 0);
  std::fill(chunk.begin(), chunk.end(), 0);
  return diff == 0;
}

// Checks a file with the key of a staged item, imported into a context of its own, so the session
// of #SECK is neither needed nor changed. The read form shows the name of the last file checked,
// without its result.
void at_secck(ymra_atp_handle_t h, uint8_t i) {
  ymra_atp_request_t *r = nullptr;
  if (i >= 5) return;
  if (ymra_atp_get_input_data(h, i, &r) != 1 || !r) return finish(h, i, false);
  if (r->type == YMRA_ATP_CMD_TEST) return finish(h, i, true, "#SECCK: (64),(3-65535)");
  if (r->type == YMRA_ATP_CMD_READ) {
    char line[96];
    std::snprintf(line, sizeof line, "#SECCK: \"%s\"", g.checked);
    return finish(h, i, true, line);
  }
  uint32_t id = 0;
  if (r->type != YMRA_ATP_CMD_SET || r->count != 2 || !number(r->params[1], 3, 65535, &id))
    return finish(h, i, false);
  char *path = r->params[0];
  const size_t pn = std::strlen(path);
  if (pn >= 2 && path[0] == '"' && path[pn - 1] == '"') {
    path[pn - 1] = 0;
    path++;
  } else if (std::strchr(path, '"')) {
    return finish(h, i, false);  // misplaced quotes
  }
  if (!*path) return finish(h, i, false);
  char *resolved = at_fs_resolve_path(i, path);
  if (!resolved) return finish(h, i, false);
  const char *name = std::strrchr(resolved, '/');
  name = name ? name + 1 : resolved;
  const size_t nn = std::strlen(name);
  // 64 characters and the terminating zero fill g.checked exactly; a longer name is refused
  // instead of cut. The resolved path is heap memory and is freed on every way out from here.
  if (nn < 1 || nn > 64) {
    zelt_free(resolved);
    return finish(h, i, false);
  }
  std::snprintf(g.checked, sizeof g.checked, "%s", name);  // kept whatever the check gives
  bool ok = false;
  ymra_crypto_sym_ctx key{};
  if (ymra_crypto_sym_init(&key) == 1) {
    if (secure_ms_import_key(SECURE_MS_STAGED, (uint16_t)id, &key) == 1) {
      const int fd = efs_open(resolved, EFS_O_RDONLY, 0);
      if (fd >= 0) {
        ok = check_file(fd, &key);
        efs_close(fd);
      }
    }
    ymra_crypto_sym_deinit(&key);
  }
  zelt_free(resolved);
  finish(h, i, ok);
}

}  // namespace

extern "C" {

/* Stands in until the virtual SIM's personalisation is part of the image. */
__attribute__((weak)) int32_t vsim_personalise(const char *, uint32_t, int32_t, const uint8_t *,
                                               const ymra_crypto_sym_ctx *, uint8_t *, uint32_t *len) {
  // A length of 0 and a failing result make #SECP answer ERROR and keep the uploaded file.
  if (len) *len = 0;
  return -1;
}

int32_t at_hex_answer_line(const char *name, const uint8_t *data, size_t len, char *out, size_t cap) {
  if (!name || !out || len > kHexMax || (len && !data)) return -1;
  // The 4 covers colon, space and two quotes, the 1 the terminating zero. "#SECK" with 32 bytes
  // needs 5 + 4 + 64 + 1 = 74 bytes. Checking this first lets the loop write without further
  // bounds tests.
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

// Takes the lock because the caller may be on another task than the one running #SECK. Answers 0,
// with *out untouched, when no session exists.
int32_t secure_at_session_key(ymra_crypto_sym_ctx *out) {
  zelt_pimutex_guard lk(g.mu.get());
  if (!g.session || !out) return 0;
  *out = g.session_key;
  return 1;
}

void app_init_SECDATA(ymra_atp_handle_t h) {
  // The task is made once per boot; a repeated call finds g.task set and only registers again.
  // Without the task none of the commands is registered.
  if (!g.task && atptask_init(&g.task, 0, 0) != 1) {
    g.task = nullptr;
    YMRA_TRACE(TC_GENERIC, YMRA_TRACE_LEVEL_ERROR, "secure-data AT task not made");
    return;
  }
  struct efs_stat st {};
  // A file left from before the start is taken up with its size, so #SECW or #SECP can use it
  // without a new #SECT.
  if (efs_stat(kDataFile, &st) == 0) g.data_size = st.st_size;
  // The only command with a data handler, since its bytes arrive after the command line.
  atptask_register(h, "#SECT", kRegistration, at_sect, at_m2m_write_data_handler, g.task);
  atptask_register(h, "#SECP", kRegistration, at_secp, nullptr, g.task);
  atptask_register(h, "#SECCK", kRegistration, at_secck, nullptr, g.task);
  atptask_register(h, "#SECK", kRegistration, at_seck, nullptr, g.task);
  atptask_register(h, "#SECW", kRegistration, at_secw, nullptr, g.task);
  atptask_register(h, "#SECEW", kRegistration, at_secew, nullptr, g.task);
  atptask_register(h, "#SECD", kRegistration, at_secd, nullptr, g.task);
  atptask_register(h, "#SECR", kRegistration, at_secr, nullptr, g.task);
  atptask_register(h, "#SECM", kRegistration, at_secm, nullptr, g.task);
}

}  // extern "C"
