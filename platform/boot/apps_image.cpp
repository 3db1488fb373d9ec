// The application image's header check and the board's factory image
// (boot/apps_image.h). The digest is the host's SHA-256 (OpenSSL's, which
// uses the processor's hash instructions), as a boot loader uses the chip's
// crypto engine rather than software: the check is on every boot's path.
#include "boot/apps_image.h"

#include <openssl/evp.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr char kMagic[4] = {'Y', 'A', 'P', 'P'};
constexpr uint32_t kFormat = 1;
// Large reads: each read finds the partition's good blocks from its start.
constexpr uint32_t kChunk = 256 * 1024;

// The digest engine's start-up (the library's configuration and its
// SHA-256), begun on a thread of its own while the board comes up, so the
// check does not wait for it; the check waits for it to end.
struct Warm {
  std::mutex m;
  bool started = false;
  std::thread t;
  void wait() {
    std::lock_guard<std::mutex> l(m);
    if (t.joinable()) t.join();
  }
  ~Warm() { wait(); }
};

Warm &warm() {
  static Warm w;
  return w;
}

// Feeds the digest on a thread of its own, one buffer at a time: hand()
// returns once the last buffer handed over is hashed (so the caller may
// fill that one again) and the new one is taken; false when a digest
// update failed. finish() waits for the last buffer.
class Hasher {
 public:
  explicit Hasher(EVP_MD_CTX *c) : c_(c), t_([this] { run(); }) {}
  ~Hasher() { finish(); }
  bool hand(const uint8_t *p, size_t n) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [this] { return !p_; });
    p_ = p;
    n_ = n;
    cv_.notify_all();
    return ok_;
  }
  bool finish() {
    {
      std::unique_lock<std::mutex> l(m_);
      cv_.wait(l, [this] { return !p_; });
      done_ = true;
      cv_.notify_all();
    }
    if (t_.joinable()) t_.join();
    return ok_;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      cv_.wait(l, [this] { return p_ || done_; });
      if (!p_) return;
      const uint8_t *p = p_;
      const size_t n = n_;
      l.unlock();
      const bool ok = EVP_DigestUpdate(c_, p, n) == 1;
      l.lock();
      ok_ = ok_ && ok;
      p_ = nullptr;
      cv_.notify_all();
    }
  }
  EVP_MD_CTX *c_;
  std::mutex m_;
  std::condition_variable cv_;
  const uint8_t *p_ = nullptr;
  size_t n_ = 0;
  bool done_ = false, ok_ = true;
  std::thread t_;
};

uint32_t le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

}  // namespace

extern "C" {

void boot_factory_image(uint8_t *out) {
  uint8_t *body = out + BOOT_APPS_HEADER_BYTES;
  uint32_t x = BOOT_FACTORY_SEED;
  for (uint32_t i = 0; i < BOOT_FACTORY_BODY_BYTES; i += 4) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    for (uint32_t k = 0; k < 4 && i + k < BOOT_FACTORY_BODY_BYTES; k++) body[i + k] = (uint8_t)(x >> (8 * k));
  }
  std::memset(out, 0, BOOT_APPS_HEADER_BYTES);
  std::memcpy(out, kMagic, sizeof kMagic);
  put32(out + 4, kFormat);
  put32(out + 8, BOOT_FACTORY_BODY_BYTES);
  std::memcpy(out + 12, BOOT_FACTORY_VERSION, sizeof BOOT_FACTORY_VERSION - 1);
  EVP_Digest(body, BOOT_FACTORY_BODY_BYTES, out + 32, nullptr, EVP_sha256(), nullptr);
}

void boot_crypto_warm_up(void) {
  Warm &w = warm();
  std::lock_guard<std::mutex> l(w.m);
  if (w.started) return;
  w.started = true;
  // The library itself is set up by the program's start (without the
  // host's configuration file); what is left is the digest's fetch.
  w.t = std::thread([] { EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr)); });
}

int boot_apps_image_verify(boot_read_fn read, void *ctx, uint64_t size, char *version) {
  warm().wait();
  uint8_t h[BOOT_APPS_HEADER_BYTES];
  if (!read || size < sizeof h || read(ctx, 0, h, sizeof h) != 0) return 0;
  if (std::memcmp(h, kMagic, sizeof kMagic) != 0 || le32(h + 4) != kFormat) return 0;
  const uint32_t body = le32(h + 8);
  if (body > size - sizeof h) return 0;
  // Read from the partition's start in whole chunks (whole blocks and
  // pages for the flash); the header's octets are not hashed. Reading a
  // chunk (the flash model's work) and hashing the one before take about
  // as long each, so they run side by side on two buffers.
  EVP_MD_CTX *c = EVP_MD_CTX_new();
  bool ok = c && EVP_DigestInit_ex(c, EVP_sha256(), nullptr) == 1;
  {
    std::vector<uint8_t> chunks[2] = {std::vector<uint8_t>(kChunk), std::vector<uint8_t>(kChunk)};
    Hasher hasher(c);
    const uint64_t end = sizeof h + (uint64_t)body;
    uint32_t i = 0;
    for (uint64_t at = 0; ok && at < end; at += kChunk, i ^= 1) {
      const uint32_t n = end - at < kChunk ? (uint32_t)(end - at) : kChunk;
      const uint32_t skip = at == 0 ? (uint32_t)sizeof h : 0;
      // The buffer read into now was hashed before the other one was handed over.
      ok = read(ctx, at, chunks[i].data(), n) == 0 && hasher.hand(chunks[i].data() + skip, n - skip);
    }
    ok = hasher.finish() && ok;
  }
  uint8_t digest[32];
  ok = ok && EVP_DigestFinal_ex(c, digest, nullptr) == 1 && std::memcmp(digest, h + 32, sizeof digest) == 0;
  EVP_MD_CTX_free(c);
  if (!ok) return 0;
  if (version) {
    std::memcpy(version, h + 12, BOOT_APPS_VERSION_BYTES);
    version[BOOT_APPS_VERSION_BYTES] = '\0';
  }
  return 1;
}

}  // extern "C"
