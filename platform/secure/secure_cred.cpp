// The credential manager's LWM2M personalisation record (secure_cred.h).
#include "secure/secure_cred.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "hw/hw.h"
#include "secure/secure.h"

namespace {

// The record lives in a three-line text file (identity, key digits, SMS digits) and is read afresh
// for every monitor call, so a change takes effect at once. secure_cred_start fixes the path and
// registers serve; secure_cred_set_lwm2m_keys replaces or removes the file. Both directions apply
// valid(), so a file edited by hand has to meet the same rules. g_lock covers the path and the
// file access.
constexpr uint32_t kIdentityAt = 0, kPskAt = 33, kSmsAt = 66;
constexpr size_t kSmsDigits = 32;

std::mutex g_lock;
std::string g_path;  // empty: no state folder

void wipe(std::string &s) {
  // Written through a volatile pointer, so the compiler may not drop the stores even though the
  // string is not read again.
  volatile char *p = s.empty() ? nullptr : &s[0];
  for (size_t i = 0; i < s.size(); i++) p[i] = 0;
  s.clear();
}

bool hex_digits(const std::string &s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool printable(const std::string &s) {
  // Space is refused too, and so are line breaks, which would upset the one-value-per-line file.
  for (char c : s)
    if (c <= ' ' || c > '~') return false;
  return true;
}

bool valid(const std::string &id, const std::string &psk, const std::string &sms) {
  // The key is hexadecimal text of whole bytes, hence the even length of at least 2; the SMS value
  // must have exactly 32 digits.
  return !id.empty() && id.size() <= SECURE_CRED_TEXT_MAX && printable(id) && psk.size() >= 2 &&
         psk.size() <= SECURE_CRED_TEXT_MAX && psk.size() % 2 == 0 && hex_digits(psk) && sms.size() == kSmsDigits &&
         hex_digits(sms);
}

// The three lines of the record file; false when there is none in form.
bool load(std::string &id, std::string &psk, std::string &sms) {
  if (g_path.empty()) return false;
  std::ifstream in(g_path);
  if (!in) return false;
  std::getline(in, id);
  std::getline(in, psk);
  std::getline(in, sms);
  return valid(id, psk, sms);
}

int32_t serve(void *, uint32_t fn, const uint32_t *args, uint32_t n, uint32_t res[SECURE_SMC_RESULTS]) {
  if (fn != SECURE_FN_CRED_LWM2M_KEYS) return SECURE_E_UNSUPPORTED;
  if (n < 2 || args[1] != SECURE_CRED_RECORD_BYTES) return SECURE_E_INVALID;
  auto *record = static_cast<uint8_t *>(hw_phys_ptr(args[0], SECURE_CRED_RECORD_BYTES));
  if (!record) return SECURE_E_INVALID;
  // Cleared before loading, so a missing record reads as zeros and shorter values are followed by
  // zeros.
  std::memset(record, 0, SECURE_CRED_RECORD_BYTES);
  std::string id, psk, sms;
  bool ok;
  {
    std::lock_guard<std::mutex> g(g_lock);
    ok = load(id, psk, sms);
  }
  if (ok) {
    std::memcpy(record + kIdentityAt, id.data(), id.size());
    std::memcpy(record + kPskAt, psk.data(), psk.size());
    std::memcpy(record + kSmsAt, sms.data(), sms.size());
  }
  wipe(id);
  wipe(psk);
  wipe(sms);
  // A missing or malformed record is not a failed call: the answer is SECURE_OK and only this
  // result tells the two cases apart.
  res[0] = ok ? 1 : 0;
  return SECURE_OK;
}

}  // namespace

extern "C" {

int secure_cred_start(const char *state_dir) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_path = state_dir && *state_dir ? std::string(state_dir) + "/secure/lwm2m_keys" : "";
  }
  return secure_register_fn(SECURE_FN_CRED_LWM2M_KEYS, serve, nullptr) == 0 ? 0 : -1;
}

int secure_cred_set_lwm2m_keys(const char *identity, const char *psk_hex, const char *sms_hex) {
  std::lock_guard<std::mutex> g(g_lock);
  if (g_path.empty()) return -1;
  // A null identity deletes the record; one that is already gone counts as success.
  if (!identity) return std::remove(g_path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
  // Null key texts become empty strings, which valid() refuses.
  std::string id = identity, psk = psk_hex ? psk_hex : "", sms = sms_hex ? sms_hex : "";
  int rc = -1;
  if (valid(id, psk, sms)) {
    ::mkdir(g_path.substr(0, g_path.rfind('/')).c_str(), 0700);
    // Written beside the record and then renamed over it, so a failed write leaves the old record
    // in place.
    const std::string side = g_path + "~";
    FILE *f = std::fopen(side.c_str(), "w");
    if (f) {
      ::chmod(side.c_str(), 0600);
      const bool written = std::fprintf(f, "%s\n%s\n%s\n", id.c_str(), psk.c_str(), sms.c_str()) > 0;
      // fclose comes first so the file is closed in every case, and its result counts because
      // buffered data may fail to be written only then.
      rc = std::fclose(f) == 0 && written && std::rename(side.c_str(), g_path.c_str()) == 0 ? 0 : -1;
    }
  }
  wipe(id);
  wipe(psk);
  wipe(sms);
  return rc;
}

}  // extern "C"
