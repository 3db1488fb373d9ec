// Key-master service of the secure monitor stand-in (secure/secure_km.h).
//
// A blob is "KMB1", a 12-byte sealing nonce, the 32-byte key sealed with
// ChaCha20-Poly1305 under the hardware key, and the 16-byte tag: it opens
// on this board only, and any changed byte makes it fail to open (-33).
//
// Locking: g_lock guards the hardware key, the operation table, the reject
// count and the statistics. Calls come from kernel threads; the control
// command comes from the control thread.
#include "secure/secure_km.h"

#include <mbedtls/chachapoly.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <sys/stat.h>

#include "hw/hw.h"
#include "secure/secure.h"

namespace {

constexpr uint8_t kMagic[4] = {'K', 'M', 'B', '1'};
constexpr size_t kKeyBytes = 32;
constexpr size_t kSealNonceAt = 4, kSealedAt = 16, kSealTagAt = 48;
static_assert(kSealTagAt + SECURE_KM_TAG_BYTES == SECURE_KM_BLOB_BYTES);

struct Operation {
  uint32_t handle = 0;  // 0: slot free
  uint32_t mode = 0;
  mbedtls_chachapoly_context cp;
  uint8_t held[SECURE_KM_TAG_BYTES];  // decrypting: the last bytes seen
  size_t held_len = 0;
};

std::mutex g_lock;
std::array<uint8_t, kKeyBytes> g_hw_key{};
bool g_key_ok = false;
std::array<Operation, SECURE_KM_MAX_OPERATIONS> g_ops;
uint32_t g_next_handle = 1;
uint32_t g_reject = 0;
secure_km_stats g_stats{};

void draw(uint8_t *out, size_t len) {
  static std::random_device rd;
  for (size_t i = 0; i < len; i++) out[i] = (uint8_t)rd();
}

void wipe(void *p, size_t n) {
  volatile auto *v = static_cast<volatile uint8_t *>(p);
  while (n--) *v++ = 0;
}

// One ChaCha20-Poly1305 call over a whole message; 0 or nonzero.
int seal(const uint8_t *key, const uint8_t *nonce, const uint8_t *in, size_t len, uint8_t *out, uint8_t *tag) {
  mbedtls_chachapoly_context c;
  mbedtls_chachapoly_init(&c);
  int rc = mbedtls_chachapoly_setkey(&c, key);
  if (!rc) rc = mbedtls_chachapoly_encrypt_and_tag(&c, len, nonce, nullptr, 0, in, out, tag);
  mbedtls_chachapoly_free(&c);
  return rc;
}

int unseal(const uint8_t *key, const uint8_t *nonce, const uint8_t *in, size_t len, const uint8_t *tag,
           uint8_t *out) {
  mbedtls_chachapoly_context c;
  mbedtls_chachapoly_init(&c);
  int rc = mbedtls_chachapoly_setkey(&c, key);
  if (!rc) rc = mbedtls_chachapoly_auth_decrypt(&c, len, nonce, nullptr, 0, tag, in, out);
  mbedtls_chachapoly_free(&c);
  return rc;
}

// ---- CBOR, as far as the parameter maps need it ----
struct Cbor {
  const uint8_t *p, *end;
  bool head(uint8_t *major, uint64_t *arg) {
    if (p >= end) return false;
    const uint8_t ib = *p++;
    *major = ib >> 5;
    const uint8_t ai = ib & 0x1F;
    if (ai < 24) {
      *arg = ai;
      return true;
    }
    if (ai > 27) return false;  // indefinite lengths are not used
    const size_t n = size_t(1) << (ai - 24);
    if ((size_t)(end - p) < n) return false;
    *arg = 0;
    for (size_t i = 0; i < n; i++) *arg = *arg << 8 | *p++;
    return true;
  }
  // Skips one item; depth bounds nesting.
  bool skip(int depth = 0) {
    uint8_t major;
    uint64_t arg;
    if (depth > 4 || !head(&major, &arg)) return false;
    switch (major) {
      case 2: case 3:
        if ((uint64_t)(end - p) < arg) return false;
        p += arg;
        return true;
      case 4:
        for (uint64_t i = 0; i < arg; i++)
          if (!skip(depth + 1)) return false;
        return true;
      case 5:
        for (uint64_t i = 0; i < 2 * arg; i++)
          if (!skip(depth + 1)) return false;
        return true;
      default:
        return true;
    }
  }
};

// The nonce (key 58, a 12-byte byte string) of a parameter map.
bool find_nonce(const uint8_t *map, size_t len, uint8_t nonce[SECURE_KM_NONCE_BYTES]) {
  Cbor c{map, map + len};
  uint8_t major;
  uint64_t n;
  if (!c.head(&major, &n) || major != 5) return false;
  for (uint64_t i = 0; i < n; i++) {
    uint64_t key;
    if (!c.head(&major, &key) || major != 0) return false;
    if (key != SECURE_KM_PARAM_NONCE) {
      if (!c.skip()) return false;
      continue;
    }
    uint64_t blen;
    if (!c.head(&major, &blen) || major != 2 || blen != SECURE_KM_NONCE_BYTES ||
        (uint64_t)(c.end - c.p) < blen)
      return false;
    std::memcpy(nonce, c.p, SECURE_KM_NONCE_BYTES);
    return true;
  }
  return false;
}

const uint8_t *params_of(uint32_t pa, uint32_t len) {
  if (len == 0 || len > SECURE_KM_MAX_PARAMS) return nullptr;
  return static_cast<const uint8_t *>(hw_phys_ptr(pa, len));
}

Operation *find_op(uint32_t handle) {
  if (!handle) return nullptr;
  for (Operation &o : g_ops)
    if (o.handle == handle) return &o;
  return nullptr;
}

void end_op(Operation &o) {
  mbedtls_chachapoly_free(&o.cp);
  wipe(o.held, sizeof o.held);
  o.handle = 0;
  o.held_len = 0;
  g_stats.open--;
}

int32_t generate(const uint32_t *a, uint32_t n, uint32_t res[SECURE_SMC_RESULTS]) {
  if (n < 4 || !params_of(a[0], a[1]) || a[3] < SECURE_KM_BLOB_BYTES) return SECURE_E_INVALID;
  auto *blob = static_cast<uint8_t *>(hw_phys_ptr(a[2], SECURE_KM_BLOB_BYTES));
  if (!blob) return SECURE_E_INVALID;
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_key_ok) return SECURE_E_FAILURE;
  uint8_t key[kKeyBytes];
  draw(key, sizeof key);
  std::memcpy(blob, kMagic, sizeof kMagic);
  draw(blob + kSealNonceAt, SECURE_KM_NONCE_BYTES);
  const int rc = seal(g_hw_key.data(), blob + kSealNonceAt, key, kKeyBytes, blob + kSealedAt, blob + kSealTagAt);
  wipe(key, sizeof key);
  if (rc) return SECURE_E_FAILURE;
  g_stats.generated++;
  res[0] = SECURE_KM_BLOB_BYTES;
  return SECURE_OK;
}

int32_t begin(const uint32_t *a, uint32_t n, uint32_t res[SECURE_SMC_RESULTS]) {
  if (n < 5) return SECURE_E_INVALID;
  const uint32_t mode = a[0];
  const uint8_t *params = params_of(a[3], a[4]);
  uint8_t nonce[SECURE_KM_NONCE_BYTES];
  if (mode > SECURE_KM_MODE_DECRYPT || !params || !find_nonce(params, a[4], nonce)) return SECURE_E_INVALID;
  const auto *blob = a[2] ? static_cast<const uint8_t *>(hw_phys_ptr(a[1], a[2])) : nullptr;
  if (!blob) return SECURE_E_INVALID;
  std::lock_guard<std::mutex> g(g_lock);
  uint8_t key[kKeyBytes];
  if (g_reject || !g_key_ok || a[2] != SECURE_KM_BLOB_BYTES || std::memcmp(blob, kMagic, sizeof kMagic) != 0 ||
      unseal(g_hw_key.data(), blob + kSealNonceAt, blob + kSealedAt, kKeyBytes, blob + kSealTagAt, key) != 0) {
    if (g_reject) g_reject--;
    g_stats.rejected++;
    return SECURE_KM_E_INVALID_KEY_BLOB;
  }
  Operation *slot = nullptr;
  for (Operation &o : g_ops)
    if (!o.handle) {
      slot = &o;
      break;
    }
  if (!slot) {
    wipe(key, sizeof key);
    return SECURE_E_NOMEM;
  }
  mbedtls_chachapoly_init(&slot->cp);
  const mbedtls_chachapoly_mode_t m = mode == SECURE_KM_MODE_ENCRYPT ? MBEDTLS_CHACHAPOLY_ENCRYPT
                                                                     : MBEDTLS_CHACHAPOLY_DECRYPT;
  const int rc = mbedtls_chachapoly_setkey(&slot->cp, key) || mbedtls_chachapoly_starts(&slot->cp, nonce, m);
  wipe(key, sizeof key);
  if (rc) {
    mbedtls_chachapoly_free(&slot->cp);
    return SECURE_E_FAILURE;
  }
  slot->handle = g_next_handle++;
  if (!g_next_handle) g_next_handle = 1;
  slot->mode = mode;
  slot->held_len = 0;
  g_stats.operations++;
  g_stats.open++;
  res[0] = slot->handle;
  return SECURE_OK;
}

int32_t update(const uint32_t *a, uint32_t n, uint32_t res[SECURE_SMC_RESULTS]) {
  if (n < 5) return SECURE_E_INVALID;
  const uint32_t len = a[2], room = a[4];
  const auto *in = len ? static_cast<const uint8_t *>(hw_phys_ptr(a[1], len)) : nullptr;
  auto *out = room ? static_cast<uint8_t *>(hw_phys_ptr(a[3], room)) : nullptr;
  std::lock_guard<std::mutex> g(g_lock);
  Operation *o = find_op(a[0]);
  if (!o || (len && !in)) return SECURE_E_INVALID;
  if (o->mode == SECURE_KM_MODE_ENCRYPT) {
    if (len > room || (len && !out)) return SECURE_E_INVALID;
    if (len && mbedtls_chachapoly_update(&o->cp, len, in, out)) return SECURE_E_FAILURE;
    res[0] = len;
    res[1] = len;
    return SECURE_OK;
  }
  // Decrypting: everything but the last 16 bytes seen so far goes out.
  const size_t total = o->held_len + len;
  const size_t emit = total > SECURE_KM_TAG_BYTES ? total - SECURE_KM_TAG_BYTES : 0;
  if (emit > room || (emit && !out)) return SECURE_E_INVALID;
  uint8_t joined[SECURE_KM_TAG_BYTES];
  size_t from_held = emit < o->held_len ? emit : o->held_len;
  if (from_held && mbedtls_chachapoly_update(&o->cp, from_held, o->held, out)) return SECURE_E_FAILURE;
  const size_t from_in = emit - from_held;
  if (from_in && mbedtls_chachapoly_update(&o->cp, from_in, in, out + from_held)) return SECURE_E_FAILURE;
  // The new tail: what is left of the held bytes, then the rest of the input.
  size_t k = 0;
  for (size_t i = from_held; i < o->held_len; i++) joined[k++] = o->held[i];
  for (size_t i = from_in; i < len; i++) joined[k++] = in[i];
  std::memcpy(o->held, joined, k);
  o->held_len = k;
  wipe(joined, sizeof joined);
  res[0] = (uint32_t)emit;
  res[1] = len;
  return SECURE_OK;
}

int32_t finish(const uint32_t *a, uint32_t n, uint32_t res[SECURE_SMC_RESULTS]) {
  if (n < 3) return SECURE_E_INVALID;
  const uint32_t room = a[2];
  auto *out = room ? static_cast<uint8_t *>(hw_phys_ptr(a[1], room)) : nullptr;
  std::lock_guard<std::mutex> g(g_lock);
  Operation *o = find_op(a[0]);
  if (!o) return SECURE_E_INVALID;
  uint8_t tag[SECURE_KM_TAG_BYTES];
  int32_t answer = SECURE_OK;
  if (o->mode == SECURE_KM_MODE_ENCRYPT) {
    if (room < SECURE_KM_TAG_BYTES || !out)
      answer = SECURE_E_INVALID;
    else if (mbedtls_chachapoly_finish(&o->cp, out))
      answer = SECURE_E_FAILURE;
    else
      res[0] = SECURE_KM_TAG_BYTES;
  } else if (o->held_len != SECURE_KM_TAG_BYTES || mbedtls_chachapoly_finish(&o->cp, tag)) {
    answer = SECURE_KM_E_VERIFICATION;
  } else {
    uint8_t diff = 0;
    for (size_t i = 0; i < SECURE_KM_TAG_BYTES; i++) diff |= (uint8_t)(tag[i] ^ o->held[i]);
    answer = diff ? SECURE_KM_E_VERIFICATION : SECURE_OK;
  }
  end_op(*o);
  return answer;
}

int32_t abort_op(const uint32_t *a, uint32_t n) {
  if (n < 1) return SECURE_E_INVALID;
  std::lock_guard<std::mutex> g(g_lock);
  Operation *o = find_op(a[0]);
  if (!o) return SECURE_E_INVALID;
  end_op(*o);
  return SECURE_OK;
}

int32_t serve(void *, uint32_t fn, const uint32_t *args, uint32_t n, uint32_t res[SECURE_SMC_RESULTS]) {
  switch (fn) {
    case SECURE_FN_KM_GENERATE: return generate(args, n, res);
    case SECURE_FN_KM_BEGIN: return begin(args, n, res);
    case SECURE_FN_KM_UPDATE: return update(args, n, res);
    case SECURE_FN_KM_FINISH: return finish(args, n, res);
    case SECURE_FN_KM_ABORT: return abort_op(args, n);
    default: return SECURE_E_UNSUPPORTED;
  }
}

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

// Loads the state folder's hardware key, making it on the folder's first
// start (the file is the board's fuse, written once, owner-only).
bool load_key(const char *state_dir, uint8_t *key) {
  if (!state_dir || !*state_dir) {
    draw(key, kKeyBytes);
    return true;
  }
  const std::string dir = std::string(state_dir) + "/secure";
  const std::string path = std::string(state_dir) + "/" + SECURE_KM_KEY_FILE;
  std::ifstream in(path);
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parse_hex_key(text, key);
  }
  ::mkdir(dir.c_str(), 0700);
  draw(key, kKeyBytes);
  FILE *f = std::fopen(path.c_str(), "w");
  if (!f) return true;  // a key for this run only; blobs will not outlive it
  ::chmod(path.c_str(), 0600);
  for (size_t i = 0; i < kKeyBytes; i++) std::fprintf(f, "%02x", key[i]);
  std::fprintf(f, "\n");
  std::fclose(f);
  return true;
}

}  // namespace

extern "C" {

int secure_km_start(const char *state_dir) {
  uint8_t key[kKeyBytes];
  const bool ok = load_key(state_dir, key);
  {
    std::lock_guard<std::mutex> g(g_lock);
    for (Operation &o : g_ops)
      if (o.handle) end_op(o);
    std::memcpy(g_hw_key.data(), key, kKeyBytes);
    g_key_ok = ok;
    g_reject = 0;
  }
  wipe(key, sizeof key);
  for (uint32_t fn : {SECURE_FN_KM_GENERATE, SECURE_FN_KM_BEGIN, SECURE_FN_KM_UPDATE, SECURE_FN_KM_FINISH,
                      SECURE_FN_KM_ABORT})
    secure_register_fn(fn, serve, nullptr);
  return ok ? 0 : -1;
}

int secure_km_hw_key(uint8_t out[32]) {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_key_ok || !out) return -1;
  std::memcpy(out, g_hw_key.data(), kKeyBytes);
  return 0;
}

void secure_km_reject(uint32_t count) {
  std::lock_guard<std::mutex> g(g_lock);
  g_reject += count;
}

void secure_km_stats_get(secure_km_stats *out) {
  if (!out) return;
  std::lock_guard<std::mutex> g(g_lock);
  *out = g_stats;
  out->pending = g_reject;
}

}  // extern "C"
