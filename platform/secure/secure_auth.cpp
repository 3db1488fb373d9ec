// Image authentication service of the secure monitor stand-in (see
// secure/secure_auth.h): per-image sessions fed by the image's four calls,
// an HMAC-SHA-256 check under the module key, and the key itself, read from
// the state folder or taken from the SDK's development key.
#include "secure/secure_auth.h"

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "hw/hw.h"
#include "secure/host_sha256.h"
#include "secure/secure.h"

#ifndef SECURE_AUTH_DEFAULT_KEY_TEXT
// Four monitor calls drive one session per image in a fixed order: init reads and stores the
// metadata, mem names the memory holding the code, reset computes the verdict and check hands it
// out once. serve holds g_lock for the whole of a call, which covers the sessions, the key and the
// statistics together. secure_auth_start registers serve for the four calls and loads the key;
// without a usable key every image is refused. The key parser and the HMAC keep no state of their
// own.
#define SECURE_AUTH_DEFAULT_KEY_TEXT ""
#endif

namespace {

// ---- SHA-256 ---------------------------------------------------------------
// The host's (secure/host_sha256.h): every boot checks the trusted images
// through it.
constexpr size_t kBlock = 64;

// Initialised on construction, so each object is used for one message; secure_auth_hmac makes a
// new one for each pass.
struct Sha256 {
  host_sha256 h;
  Sha256() { host_sha256_init(&h); }
  void update(const uint8_t *p, size_t n) { host_sha256_update(&h, p, n); }
  void final(uint8_t out[32]) { host_sha256_final(&h, out); }
};

// ---- sessions ----------------------------------------------------------------
constexpr uint32_t kElfMagic = 0x464C457F;
// Sizes and offsets of the 32-bit ELF header and program header, read byte by byte so that
// alignment in simulated RAM does not matter.
constexpr uint32_t kElfHeaderBytes = 52, kPhBytes = 32;
constexpr uint32_t kElfPhOffset = 28, kElfPhCount = 44;
constexpr uint32_t kPhType = 0, kPhFileSize = 16, kPhFlags = 24;
// The hash segment is marked in bits 24 to 26 of the program header's flags: 0x02000000 >> 24 & 7
// is 2.
constexpr uint32_t kPtLoad = 1, kHashFlag = 2, kHashShift = 24, kHashMask = 7;
constexpr uint32_t kPreambleBytes = 128, kPreMagic = 0x4D4F4455;
constexpr uint32_t kPreCodeSize = 56, kPreExtraCode = 68;
// Zero is the pass value, so AUTH_CHECK has to write kVerdictFail explicitly for a session that
// was not checked or did not pass.
constexpr uint32_t kVerdictPass = 0, kVerdictFail = 1;

// step only moves forward, one call at a time; init and AUTH_CHECK start the session over.
// load_file_size and code_pa mean something only once the step that sets them is reached.
struct Session {
  enum Step { kIdle, kInit, kMem, kChecked } step = kIdle;
  std::vector<uint8_t> headers;  // ELF header and program headers
  std::array<uint8_t, SECURE_AUTH_MAC_BYTES> mac{};
  uint32_t load_file_size = 0;
  uint32_t code_pa = 0;
  bool passed = false;
};

std::mutex g_lock;
Session g_sessions[SECURE_AUTH_IMAGES];
uint8_t g_key[SECURE_AUTH_KEY_BYTES];
// False until a key is set, and check() refuses every image while it is.
bool g_key_ok;
secure_auth_stats g_stats;

uint32_t rd32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads and checks the metadata: the header, the program headers behind it
// and the hash segment behind them, all in simulated RAM.
int32_t init(Session &s, uint32_t pa) {
  s = Session{};  // a new image starts over, whatever the old one reached
  const auto *hdr = static_cast<const uint8_t *>(hw_phys_ptr(pa, kElfHeaderBytes));
  // The program headers must follow the ELF header directly, because the arithmetic below and the
  // signed range both treat the two as one block.
  if (!hdr || rd32(hdr) != kElfMagic || rd32(hdr + kElfPhOffset) != kElfHeaderBytes) return SECURE_E_INVALID;
  const uint32_t count = rd16(hdr + kElfPhCount);
  if (count == 0 || count > SECURE_AUTH_MAX_SEGMENTS) return SECURE_E_INVALID;
  // With three segments this is 52 + 3 * 32 = 148 bytes, and the MAC is expected at offset 148.
  // The limit on count keeps the sum small.
  const uint32_t header_bytes = kElfHeaderBytes + count * kPhBytes;
  const auto *meta = static_cast<const uint8_t *>(hw_phys_ptr(pa, header_bytes + SECURE_AUTH_MAC_BYTES));
  if (!meta) return SECURE_E_INVALID;
  bool have_load = false, have_hash = false;
  uint32_t load_size = 0;
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t *ph = meta + kElfHeaderBytes + i * kPhBytes;
    if (rd32(ph + kPhType) == kPtLoad) {
      have_load = true;
      load_size = rd32(ph + kPhFileSize);  // the last loadable segment is the one loaded
    }
    if (((rd32(ph + kPhFlags) >> kHashShift) & kHashMask) == kHashFlag) {
      // Exactly one hash segment is allowed, and its size must be that of the MAC. Its file offset
      // is not consulted: the MAC is taken from right behind the program headers.
      if (have_hash || rd32(ph + kPhFileSize) != SECURE_AUTH_MAC_BYTES) return SECURE_E_INVALID;
      have_hash = true;
    }
  }
  // The minimum size ensures that check() can read the preamble words at offsets 56 and 68 inside
  // the segment.
  if (!have_load || !have_hash || load_size < kPreambleBytes) return SECURE_E_INVALID;
  // Copied out of RAM, so the HMAC later covers the headers that were checked here even if the
  // image reuses that memory.
  s.headers.assign(meta, meta + header_bytes);
  std::memcpy(s.mac.data(), meta + header_bytes, SECURE_AUTH_MAC_BYTES);
  s.load_file_size = load_size;
  // Set last: any refusal above leaves the session idle, and AUTH_MEM then fails.
  s.step = Session::kInit;
  return SECURE_OK;
}

bool check(const Session &s) {
  if (!g_key_ok) return false;
  const auto *code = static_cast<const uint8_t *>(hw_phys_ptr(s.code_pa, s.load_file_size));
  if (!code || rd32(code) != kPreMagic) return false;
  // What the loader reads into memory must all be signed.
  const uint64_t loaded = (uint64_t)rd32(code + kPreCodeSize) + rd32(code + kPreExtraCode);
  // The sum is 64 bits wide so that large sizes cannot wrap: 0xFFFFFFFF + 2 stays 0x100000001
  // instead of becoming 1. Equality passes, as 0xF000 + 0x1000 does in a segment of 0x10000.
  if (loaded > s.load_file_size) return false;
  uint8_t mac[32];
  secure_auth_hmac(g_key, sizeof g_key, s.headers.data(), s.headers.size(), code, s.load_file_size, mac);
  // Collects the differences of all bytes instead of stopping at the first, so the time taken does
  // not show where the MACs differ.
  uint8_t diff = 0;
  for (size_t i = 0; i < sizeof mac; i++) diff |= (uint8_t)(mac[i] ^ s.mac[i]);
  return diff == 0;
}

int32_t serve(void *, uint32_t fn, const uint32_t *args, uint32_t nargs, uint32_t res[SECURE_SMC_RESULTS]) {
  res[0] = 0;
  if (nargs < 1 || args[0] >= SECURE_AUTH_IMAGES) return SECURE_E_INVALID;
  std::lock_guard<std::mutex> g(g_lock);
  Session &s = g_sessions[args[0]];
  switch (fn) {
    case SECURE_FN_AUTH_INIT:
      if (nargs < 2) return SECURE_E_INVALID;
      return init(s, args[1]);
    case SECURE_FN_AUTH_MEM:
      if (nargs < 3) return SECURE_E_INVALID;
      if (s.step != Session::kInit) return SECURE_E_FAILURE;
      // The region may be larger than the segment, but only the first load_file_size bytes are
      // authenticated.
      if (args[2] < s.load_file_size || !hw_phys_ptr(args[1], args[2])) return SECURE_E_INVALID;
      s.code_pa = args[1];
      s.step = Session::kMem;
      return SECURE_OK;
    case SECURE_FN_AUTH_RESET:
      if (s.step != Session::kMem) return SECURE_E_FAILURE;
      // A refused image still gets SECURE_OK here; the verdict is held back until AUTH_CHECK.
      s.passed = check(s);
      s.step = Session::kChecked;
      (s.passed ? g_stats.passed : g_stats.refused)++;
      return SECURE_OK;
    case SECURE_FN_AUTH_CHECK:
      res[0] = s.step == Session::kChecked && s.passed ? kVerdictPass : kVerdictFail;
      // The verdict can be read once. A second AUTH_CHECK finds an idle session and reports a
      // failure.
      s = Session{};
      return SECURE_OK;
    default:
      return SECURE_E_UNSUPPORTED;
  }
}

}  // namespace

extern "C" {

// Hashes a and b as one continuous message, so headers and code give the same MAC as if they lay
// next to each other. A key longer than 64 bytes is replaced by its hash, a shorter one is padded
// with zeros. Either part may be empty.
void secure_auth_hmac(const uint8_t *key, size_t key_len, const uint8_t *a, size_t a_len, const uint8_t *b,
                      size_t b_len, uint8_t mac[32]) {
  uint8_t k[kBlock] = {};
  if (key_len > kBlock) {
    Sha256 kh;
    kh.update(key, key_len);
    kh.final(k);
  } else if (key_len) {
    std::memcpy(k, key, key_len);
  }
  uint8_t ipad[kBlock], opad[kBlock];
  for (size_t i = 0; i < kBlock; i++) {
    ipad[i] = (uint8_t)(k[i] ^ 0x36);
    opad[i] = (uint8_t)(k[i] ^ 0x5c);
  }
  uint8_t inner[32];
  Sha256 in;
  in.update(ipad, kBlock);
  if (a_len) in.update(a, a_len);
  if (b_len) in.update(b, b_len);
  in.final(inner);
  Sha256 out;
  out.update(opad, kBlock);
  out.update(inner, sizeof inner);
  out.final(mac);
}

// Spaces, tabs and line ends may stand anywhere between digits, even within a pair, but the text
// must hold exactly two digits per byte. '4' and then 'f' give 4 << 4 | 15 = 0x4F. On failure key
// may already be partly written, so callers must go by the return value.
int secure_parse_key_text(const char *text, uint8_t *key, size_t bytes) {
  if (!text || !key) return -1;
  size_t n = 0;
  int high = -1;
  bool comment = false, line_start = true;
  for (const char *p = text; *p; p++) {
    const char c = *p;
    if (c == '\n') {
      comment = false;
      line_start = true;
      continue;
    }
    // Only a '#' in the very first column starts a comment; after a space it is an invalid digit
    // and fails the parse.
    if (line_start && c == '#') comment = true;
    line_start = false;
    if (comment || c == ' ' || c == '\t' || c == '\r') continue;
    const int d = hex_digit(c);
    // The length is tested before the digit is used, so surplus digits are refused and never
    // written past the end of key.
    if (d < 0 || n == bytes) return -1;
    if (high < 0) {
      high = d;
    } else {
      key[n++] = (uint8_t)(high << 4 | d);
      high = -1;
    }
  }
  // A high digit still waiting means an odd number of digits.
  return n == bytes && high < 0 ? 0 : -1;
}

int secure_auth_parse_key(const char *text, uint8_t key[SECURE_AUTH_KEY_BYTES]) {
  return secure_parse_key_text(text, key, SECURE_AUTH_KEY_BYTES);
}

int secure_auth_set_key(const uint8_t *key, size_t len) {
  std::lock_guard<std::mutex> g(g_lock);
  // A null key or a wrong length also withdraws the key set before, so from then on every check
  // fails.
  if (!key || len != SECURE_AUTH_KEY_BYTES) {
    g_key_ok = false;
    return -1;
  }
  std::memcpy(g_key, key, len);
  g_key_ok = true;
  return 0;
}

int secure_auth_start(const char *state_dir) {
  for (uint32_t fn : {SECURE_FN_AUTH_INIT, SECURE_FN_AUTH_MEM, SECURE_FN_AUTH_RESET, SECURE_FN_AUTH_CHECK})
    secure_register_fn(fn, serve, nullptr);
  uint8_t key[SECURE_AUTH_KEY_BYTES];
  int rc = 0;
  bool from_state = false, ok = false;
  if (state_dir && *state_dir) {
    std::ifstream f(std::string(state_dir) + "/" + SECURE_AUTH_KEY_FILE, std::ios::binary);
    if (f) {
      const std::string text{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
      from_state = true;
      ok = secure_auth_parse_key(text.c_str(), key) == 0;
      if (!ok) rc = -1;  // a key that is there but broken never falls back
    }
  }
  // Used only when the state folder has no key file that opens. Only a broken file there makes the
  // function return -1.
  if (!from_state) ok = secure_auth_parse_key(SECURE_AUTH_DEFAULT_KEY_TEXT, key) == 0;
  secure_auth_set_key(ok ? key : nullptr, ok ? sizeof key : 0);
  std::memset(key, 0, sizeof key);
  // Taken this late because secure_auth_set_key locks the same mutex. Sessions begun under an
  // earlier key are dropped here.
  std::lock_guard<std::mutex> g(g_lock);
  for (Session &s : g_sessions) s = Session{};
  g_stats = secure_auth_stats{};
  g_stats.key_from_state = from_state && ok ? 1 : 0;
  return rc;
}

void secure_auth_stats_get(secure_auth_stats *out) {
  if (!out) return;
  std::lock_guard<std::mutex> g(g_lock);
  *out = g_stats;
}

}  // extern "C"
