// The shared pseudo-random generator (prng.h).
#include "prng.h"

#include "zelt.h"

namespace {

constexpr uint32_t kWords = 55;
constexpr uint32_t kShortLag = 24;
constexpr uint32_t kMultiplier = 69069u;

zelt_lazy_pimutex g_lock;
uint32_t g_state[kWords];
uint32_t g_j = kWords - kShortLag, g_k = 0;
bool g_seeded = false;

void fill(uint32_t seed) {
  for (uint32_t &w : g_state) {
    seed = seed * kMultiplier + 1u;
    w = seed;
  }
  g_k = 0;
  g_j = kWords - kShortLag;
  g_seeded = true;
}

}  // namespace

extern "C" {

void prng_seed(uint32_t seed) {
  zelt_pimutex_guard g(g_lock.get());
  fill(seed);
}

uint32_t prng_next(void) {
  zelt_pimutex_guard g(g_lock.get());
  if (!g_seeded) fill(0);
  g_state[g_k] += g_state[g_j];
  const uint32_t v = g_state[g_k];
  g_k = (g_k + 1) % kWords;
  g_j = (g_j + 1) % kWords;
  return v;
}

}  // extern "C"
