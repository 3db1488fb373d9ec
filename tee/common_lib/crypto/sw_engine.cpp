// The software crypto engine's frame: its environment, memory routines,
// the handle table, the self-test gate and the status translation.
#include "sw_internal.h"

namespace {

// Supplies the crypto objects with memory, comparison, policy and random services, and turns
// object pointers into checked 32-bit handles. Services reach the objects through the environment
// table returned by sw_env_get, which sw_object_new stores in each object's head so that later
// calls find it there. Handles index a table hung on the library context; it is created by the
// first encode and dropped by farrow_crypto_release. Freeing an object retires its handle first,
// then wipes and releases the memory.
void env_log(const char *format, va_list ap) { vesk_vlog(VESK_LOG_ERROR, format, ap); }
int env_compare(const void *a, const void *b, uint32_t n) { return vesk_memcmp_ct(a, b, n) == 0 ? 0 : 1; }

const SwEnvironment g_env = {
    {1u, 0x53574556u /* "SWEV" */},
    vesk_malloc,
    vesk_free,
    vesk_realloc,
    memcpy,
    memset,
    env_compare,
    memmove,
    nullptr, /* no engine-drawn random bytes: callers use vesk_prng_getdata */
    env_log,
    crypto_algorithm_permitted,
    fips_pairwise_test_enabled,
    vesk_cy_wait,
};

// One slot of the handle table.
struct HandleSlot {
  // A null object marks a free slot. The generation outlives the object, which is how handles to
  // earlier occupants are told apart.
  void *object;
  uint32_t tag;
  uint16_t generation;
};

struct HandleTable {
  uint32_t capacity;
  HandleSlot *slots;
};

// A handle keeps the slot number plus one in its low 16 bits, so no more than 65535 slots can be
// addressed.
constexpr uint32_t kMaxSlots = 0xFFFFu;

HandleTable *table(bool create) {
  LibraryContext *c = farrow_ctx();
  if (!c) return nullptr;
  auto *t = static_cast<HandleTable *>(c->crypto_handles);
  if (!t && create) {
    t = static_cast<HandleTable *>(vesk_malloc(sizeof(HandleTable)));
    c->crypto_handles = t;
  }
  return t;
}

}  // namespace

const SwEnvironment *sw_env_get(void) { return &g_env; }

void sw_wipe(void *p, size_t n) {
  if (!p) return;
  // Writing through a volatile pointer keeps the compiler from dropping stores to memory that is
  // about to be freed or go out of scope.
  volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
  while (n--) *v++ = 0;
}

void *sw_mem_alloc(const SwEnvironment *env, uint32_t size) {
  if (!env || size == 0xFFFFFFFFu || !env->alloc) return nullptr;
  void *p = env->alloc(size);
  // Callers rely on the zero fill: a new hash object starts with a null state and no back end,
  // which hash_cleanup and the back-end checks depend on.
  if (p) env->fill(p, 0, size);
  return p;
}

void sw_mem_free(const SwEnvironment *env, void *p) {
  if (p && env) env->release(p);
}

void sw_mem_wipe(const SwEnvironment *, void *p, uint32_t n) { sw_wipe(p, n); }

// Copies no more than cap bytes and returns the number copied, so 20 bytes into a 16-byte buffer
// returns 16. The caller has to compare the result with len to notice truncation.
uint32_t sw_mem_copy(const SwEnvironment *env, void *dst, uint32_t cap, const void *src, uint32_t len) {
  const uint32_t n = cap < len ? cap : len;
  if (!dst || !src || n == 0) return 0;
  env->copy(dst, src, n);
  return n;
}

uint32_t sw_mem_compare(const SwEnvironment *env, const void *a, const void *b, uint32_t n) {
  // An environment that cannot compare yields a nonzero value, so a caller testing for 0 treats it
  // as a mismatch.
  if (!env || !env->compare) return 0xFFFFFFFFu;
  return env->compare(a, b, n) == 0 ? 0 : 1;
}

uint32_t sw_permitted(const SwEnvironment *env, uint32_t cls) { return env && env->permitted ? env->permitted(cls) : 0; }

uint32_t sw_random(const SwEnvironment *env, void *buf, uint32_t n) {
  // g_env has no random entry, so with that environment the result is 0.
  if (!env || !buf || n == 0 || sw_wraps(buf, n) || !env->random) return 0;
  return env->random(buf, n);
}

uint32_t sw_object_new(const SwEnvironment *env, uint32_t size, uint32_t tag) {
  if (!env) return 0;
  auto *o = static_cast<SwObjectHead *>(sw_mem_alloc(env, size));
  if (!o) return 0;
  o->tag = tag;
  o->env = env;
  const uint32_t h = sw_handle_encode(o, tag);
  if (!h) sw_mem_free(env, o);
  return h;
}

void sw_object_free(uint32_t handle, void *object, uint32_t size) {
  // Read before the wipe, because the head that holds env is cleared along with the rest of the
  // object.
  const SwEnvironment *env = static_cast<SwObjectHead *>(object)->env;
  sw_handle_forget(handle);
  sw_wipe(object, size);
  sw_mem_free(env, object);
}

uint32_t sw_state_copy(const SwEnvironment *env, void **state, uint32_t *size, const void *src, uint32_t src_size) {
  *state = nullptr;
  *size = 0;
  // A null source counts as success and leaves an empty state, so objects that were never set up
  // can be copied too.
  if (!src) return SW_OK;
  *state = sw_mem_alloc(env, src_size);
  if (!*state) return SW_ERR_NO_MEMORY;
  memcpy(*state, src, src_size);
  *size = src_size;
  return SW_OK;
}

void sw_state_free(const SwEnvironment *env, void **state, uint32_t *size) {
  if (*state) {
    sw_wipe(*state, *size);
    sw_mem_free(env, *state);
  }
  *state = nullptr;
  *size = 0;
}

// ---- handles ----------------------------------------------------------------------------------
uint32_t sw_handle_encode(void *object, uint32_t tag) {
  if (!object) return 0;
  HandleTable *t = table(true);
  if (!t) return 0;
  uint32_t i = 0;
  while (i < t->capacity && t->slots[i].object) i++;
  if (i == t->capacity) {
    if (t->capacity >= kMaxSlots) return 0;
    // Capacity runs 16, 32, 64 and so on; 32768 doubles to 65536 and is clamped to 65535.
    const uint32_t grown = t->capacity ? (t->capacity * 2 > kMaxSlots ? kMaxSlots : t->capacity * 2) : 16;
    auto *s = static_cast<HandleSlot *>(vesk_realloc(t->slots, grown * (uint32_t)sizeof(HandleSlot)));
    if (!s) return 0;
    // The added slots must read as free, with generation 0.
    memset(s + t->capacity, 0, (grown - t->capacity) * sizeof(HandleSlot));
    t->slots = s;
    t->capacity = grown;
  }
  HandleSlot &slot = t->slots[i];
  slot.object = object;
  slot.tag = tag;
  // Each reuse of a slot changes the generation, and 0 is skipped on wrap, so no valid handle is
  // 0. The first object gets 0x00010001; once it is freed, the next one in that slot gets
  // 0x00020001 and the old handle no longer decodes.
  if (++slot.generation == 0) slot.generation = 1;
  return (uint32_t)slot.generation << 16 | (i + 1);
}

void *sw_handle_decode(uint32_t handle, uint32_t tag) {
  const uint32_t i = (handle & 0xFFFFu);
  if (i == 0) return nullptr;
  HandleTable *t = table(false);
  if (!t || i > t->capacity) return nullptr;
  const HandleSlot &slot = t->slots[i - 1];
  if (!slot.object || slot.tag != tag || slot.generation != (handle >> 16)) return nullptr;
  // The object's own tag word agrees with the slot's.
  if (*static_cast<const uint32_t *>(slot.object) != tag) return nullptr;
  return slot.object;
}

void sw_handle_forget(uint32_t handle) {
  HandleTable *t = table(false);
  const uint32_t i = handle & 0xFFFFu;
  // A stale handle is ignored, so it cannot evict the slot's present occupant. The generation is
  // left in place for the next encode to advance.
  if (!t || i == 0 || i > t->capacity || t->slots[i - 1].generation != (handle >> 16)) return;
  t->slots[i - 1].object = nullptr;
  t->slots[i - 1].tag = 0;
}

void farrow_crypto_release(void) {
  LibraryContext *c = farrow_ctx();
  auto *t = static_cast<HandleTable *>(c->crypto_handles);
  if (!t) return;
  // Only the table goes; objects still registered are not freed here.
  vesk_free(t->slots);
  vesk_free(t);
  c->crypto_handles = nullptr;
}

// ---- results ----------------------------------------------------------------------------------
uint32_t sw_status_map(uint32_t status) {
  switch (status) {
    case SW_OK: return SW_RES_OK;
    case SW_ERR_BAD_ARG: return SW_RES_BAD_ARG;
    case 3: return 17;
    case SW_ERR_UNSUPPORTED: return SW_RES_UNSUPPORTED;
    case SW_ERR_NO_MEMORY: return SW_RES_NO_MEMORY;
    default: return SW_RES_FAILURE;
  }
}

// ---- random bytes -----------------------------------------------------------------------------
int vesk_get_random_bytes(void *buffer, uint32_t len) {
  if (!buffer || len == 0) return -1;
  // A short read from the generator counts as failure.
  return vesk_prng_getdata(buffer, len) == len ? 0 : -1;
}

int vesk_toggle_random_bit(void *buffer, uint32_t len) {
  if (!buffer || len == 0) return 0x10;
  uint8_t r[16];
  if (vesk_get_random_bytes(r, sizeof r) != 0) return -1;
  const uint64_t v = farrow_rd64(r);
  // Flips exactly one bit, so the buffer is sure to change. The first eight random bytes choose
  // the byte and the ninth the bit: v = 10 with len = 4 selects byte 2, and r[8] = 0x0B selects
  // bit 3, mask 0x08.
  static_cast<uint8_t *>(buffer)[v % len] ^= (uint8_t)(1u << (r[8] & 7));
  sw_wipe(r, sizeof r);
  return 0;
}
