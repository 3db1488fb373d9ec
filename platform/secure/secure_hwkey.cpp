// The board's hardware key (secure/secure_hwkey.h).
#include "secure/secure_hwkey.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <sys/stat.h>

namespace {

// secure_hwkey_start reads the key from the state folder, or draws one and stores it there, so
// later runs get the same key. secure_hwkey_get hands out a copy, and only after a start that
// succeeded.
constexpr size_t kKeyBytes = 32;

std::mutex g_lock;
std::array<uint8_t, kKeyBytes> g_key{};
bool g_key_ok = false;

void draw(uint8_t *out, size_t len) {
  static std::random_device rd;
  for (size_t i = 0; i < len; i++) out[i] = (uint8_t)rd();
}

// Whitespace is skipped and any other character that is not a digit fails, so comments are not
// allowed here. Exactly 64 digits are needed: a 65th is left over in hi, a 66th meets the full
// key.
bool parse_hex_key(const std::string &text, uint8_t *key) {
  size_t k = 0;
  int hi = -1;
  for (char ch : text) {
    int v;
    if (ch >= '0' && ch <= '9') v = ch - '0';
    else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
    else if (ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t') continue;
    else return false;
    if (hi < 0) {
      hi = v;
      continue;
    }
    if (k == kKeyBytes) return false;
    key[k++] = (uint8_t)(hi << 4 | v);
    hi = -1;
  }
  return k == kKeyBytes && hi < 0;
}

// The file is the board's fuse: written once, owner-only.
bool load_key(const char *state_dir, uint8_t *key) {
  // Without a state folder each start draws a new key.
  if (!state_dir || !*state_dir) {
    draw(key, kKeyBytes);
    return true;
  }
  const std::string dir = std::string(state_dir) + "/secure";
  const std::string path = std::string(state_dir) + "/" + SECURE_HWKEY_FILE;
  std::ifstream in(path);
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that does not parse makes the start fail; it is not replaced, since a new key would
    // differ from the one used before.
    return parse_hex_key(text, key);
  }
  ::mkdir(dir.c_str(), 0700);
  draw(key, kKeyBytes);
  FILE *f = std::fopen(path.c_str(), "w");
  if (!f) return true;  // a key for this run only
  ::chmod(path.c_str(), 0600);
  // The padding to two digits matters: 0x0a must be written as "0a" for parse_hex_key to pair the
  // digits correctly.
  for (size_t i = 0; i < kKeyBytes; i++) std::fprintf(f, "%02x", key[i]);
  std::fprintf(f, "\n");
  std::fclose(f);
  return true;
}

}  // namespace

extern "C" {

int secure_hwkey_start(const char *state_dir) {
  uint8_t key[kKeyBytes];
  const bool ok = load_key(state_dir, key);
  {
    std::lock_guard<std::mutex> g(g_lock);
    std::memcpy(g_key.data(), key, kKeyBytes);
    // Set together with the key under one lock, so a reader never sees the flag of one start with
    // the key of another.
    g_key_ok = ok;
  }
  std::memset(key, 0, sizeof key);
  return ok ? 0 : -1;
}

// Returns -1 and leaves out untouched before a successful start.
int secure_hwkey_get(uint8_t out[32]) {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_key_ok || !out) return -1;
  std::memcpy(out, g_key.data(), kKeyBytes);
  return 0;
}

}  // extern "C"
