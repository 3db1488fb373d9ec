// The application image's header check and the board's factory image
// (boot/apps_image.h). The digest is the host's SHA-256 (secure/host_sha256.h,
// on the processor's hash instructions), as a boot loader uses the chip's
// crypto engine rather than software: the check is on every boot's path.
#include "boot/apps_image.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "secure/host_sha256.h"

namespace {

constexpr char kMagic[4] = {'Y', 'A', 'P', 'P'};
constexpr uint32_t kFormat = 1;
// Large reads: each read finds the partition's good blocks from its start.
constexpr uint32_t kChunk = 256 * 1024;

uint32_t le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// Feeds the digest on a thread of its own, one buffer at a time: hand()
// returns once the last buffer handed over is hashed (so the caller may
// fill that one again) and the new one is taken. finish() waits for the
// last buffer.
class Hasher {
 public:
  explicit Hasher(host_sha256 *c) : c_(c), t_([this] { run(); }) {}
  ~Hasher() { finish(); }
  void hand(const uint8_t *p, size_t n) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [this] { return !p_; });
    p_ = p;
    n_ = n;
    cv_.notify_all();
  }
  void finish() {
    {
      std::unique_lock<std::mutex> l(m_);
      cv_.wait(l, [this] { return !p_; });
      done_ = true;
      cv_.notify_all();
    }
    if (t_.joinable()) t_.join();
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
      host_sha256_update(c_, p, n);
      l.lock();
      p_ = nullptr;
      cv_.notify_all();
    }
  }
  host_sha256 *c_;
  std::mutex m_;
  std::condition_variable cv_;
  const uint8_t *p_ = nullptr;
  size_t n_ = 0;
  bool done_ = false;
  std::thread t_;
};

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
  host_sha256_of(body, BOOT_FACTORY_BODY_BYTES, out + 32);
}

int boot_apps_image_verify(boot_read_fn read, void *ctx, uint64_t size, char *version) {
  uint8_t h[BOOT_APPS_HEADER_BYTES];
  if (!read || size < sizeof h || read(ctx, 0, h, sizeof h) != 0) return 0;
  if (std::memcmp(h, kMagic, sizeof kMagic) != 0 || le32(h + 4) != kFormat) return 0;
  const uint32_t body = le32(h + 8);
  if (body > size - sizeof h) return 0;
  // Read from the partition's start in whole chunks (whole blocks and
  // pages for the flash); the header's octets are not hashed. Reading a
  // chunk (the flash model's work) and hashing the one before take about
  // as long each, so they run side by side on two buffers.
  host_sha256 c;
  host_sha256_init(&c);
  bool ok = true;
  {
    std::vector<uint8_t> chunks[2] = {std::vector<uint8_t>(kChunk), std::vector<uint8_t>(kChunk)};
    Hasher hasher(&c);
    const uint64_t end = sizeof h + (uint64_t)body;
    uint32_t i = 0;
    for (uint64_t at = 0; ok && at < end; at += kChunk, i ^= 1) {
      const uint32_t n = end - at < kChunk ? (uint32_t)(end - at) : kChunk;
      const uint32_t skip = at == 0 ? (uint32_t)sizeof h : 0;
      // The buffer read into now was hashed before the other one was handed over.
      ok = read(ctx, at, chunks[i].data(), n) == 0;
      if (ok) hasher.hand(chunks[i].data() + skip, n - skip);
    }
    hasher.finish();
  }
  uint8_t digest[32];
  host_sha256_final(&c, digest);
  ok = ok && std::memcmp(digest, h + 32, sizeof digest) == 0;
  if (!ok) return 0;
  if (version) {
    std::memcpy(version, h + 12, BOOT_APPS_VERSION_BYTES);
    version[BOOT_APPS_VERSION_BYTES] = '\0';
  }
  return 1;
}

}  // extern "C"
