// Small pieces of the update agent (fota_main.h): its status mutex, made on
// the first status read, and the removal of one bit from a word, which the
// agent's bit splitting uses.
//
// The mutex lives on the default heap and is never freed: the agent reads
// its status until the reset that ends the update.
#include "fota_main.h"
#include "memheap.h"

namespace {

zelt_mutex_t *g_status_mutex;

}  // namespace

extern "C" {

void fota_status_mutex_init(void) {
  if (g_status_mutex) return;
  auto *m = static_cast<zelt_mutex_t *>(zelt_malloc(sizeof(zelt_mutex_t)));
  if (!m) return;
  g_status_mutex = m;
  zelt_pimutex_init(m);
}

zelt_mutex_t *fota_status_mutex(void) { return g_status_mutex; }

int bits_remove(uint32_t *out, uint32_t value, uint32_t position) {
  const uint32_t bit = position < 32 ? 1u << position : 0;
  const uint32_t below = bit - 1;  // all ones when bit is 0: the value stays
  if (out) *out = (value & below) | ((value & ~(bit | below)) >> 1);
  return (value & bit) != 0;
}

}  // extern "C"
