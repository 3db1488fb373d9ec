// The engine context, its arena and its trace: the two-ended allocator over
// the caller's working RAM. The low end grows up from the base, the high end
// down from the top; there is no free list, callers roll an end back to a
// mark they took (stack order). Every request is rounded up to 8 bytes.
#include "kd_engine.h"

#include <cstdio>

namespace kd {

// Keeps the one context and the one arena that the engine's code shares, so two runs cannot
// overlap. mal_create sets the four arena addresses and has to come before any allocation;
// afterwards callers take marks and roll either end back. Failures pass through fail, messages
// through trace. Delta bytes arrive either through the callback in g_ctx.read, guarded by a sticky
// error, or straight from the KD_GetDelta port.
Context g_ctx;
Arena g_arena;

// Returns the code it was given, so a caller can record and return in one statement. A later,
// different code is still returned but does not replace the first one in last_error.
uint32_t fail(uint32_t code) {
  if (code != KD_OK && g_ctx.last_error == KD_OK) g_ctx.last_error = code;
  return code;
}

// The finished line goes to the port as an argument of "%s", so a percent sign in it is not read
// as a format again. Text beyond 319 characters is cut.
void trace(const char *format, ...) {
  char line[320];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  KD_Trace(g_ctx.user, "%s", line);
}

static bool log_alloc() { return (g_ctx.flags & flag::kLogAllocator) != 0; }
static uint32_t used_low() { return uint32_t(g_arena.low - g_arena.base); }
static uint32_t used_high() { return uint32_t(g_arena.top - g_arena.high); }

void mal_create(uint8_t *base, uint32_t size) {
  uintptr_t b = reinterpret_cast<uintptr_t>(base);
  // The start rounds up and the end rounds down: base 0x1003 with size 0x20 gives 0x1008 to
  // 0x1020, 24 usable bytes.
  uintptr_t start = (b + 7u) & ~uintptr_t(7);
  uintptr_t end = (b + size) & ~uintptr_t(7);
  // A region too small to hold an aligned unit would end before it starts; it becomes an empty
  // arena instead.
  if (end < start) end = start;
  g_arena.base = g_arena.low = start;
  g_arena.top = g_arena.high = end;
  g_arena.created++;
  if (log_alloc()) trace("Sylvane: mal_create size 0x%x memory_position 0x%x\n", size, unsigned(start));
}

void *mal_allocate(uint64_t n) {
  if (n > 0xFFFFFFFFu) n = 0xFFFFFFFFu; // more than any arena: refused below
  uint64_t need = align8(n);
  if (log_alloc()) trace("Sylvane: mal_allocate size 0x%x curr_start 0x%x curr_finish 0x%x\n", unsigned(n), used_low(), used_high());
  // need is 64 bits wide, so the sum cannot wrap where addresses have 32 bits.
  if (g_arena.low + need > g_arena.high) {
    fail(KD_ERR_NO_MEMORY);
    trace("Sylvane: mal_allocate, Not enough memory, missing %ld [Error 0x%x]\n",
          long(g_arena.low + need - g_arena.high), KD_ERR_NO_MEMORY);
    return nullptr;
  }
  void *p = reinterpret_cast<void *>(g_arena.low);
  g_arena.low += need;
  return p;
}

void *mal_allocate_list(uint64_t n) { return mal_allocate(n); }

void *mal_allocate_from_end(uint64_t n) {
  if (n > 0xFFFFFFFFu) n = 0xFFFFFFFFu;
  uint64_t need = align8(n);
  if (log_alloc())
    trace("Sylvane: mal_allocate_from_end request size 0x%x size 0x%x curr_start 0x%x curr_finish 0x%x\n", unsigned(n),
          unsigned(need), used_low(), used_high());
  if (g_arena.high < g_arena.low + need) {
    fail(KD_ERR_NO_MEMORY);
    trace("Sylvane: mal_allocate_from_end, Not enough memory, missing %ld [Error 0x%x]\n",
          long(g_arena.low + need - g_arena.high), KD_ERR_NO_MEMORY);
    return nullptr;
  }
  g_arena.high -= need;
  return reinterpret_cast<void *>(g_arena.high);
}

void mal_free_all() {
  g_arena.low = g_arena.base;
  g_arena.high = g_arena.top;
  if (log_alloc()) trace("Sylvane: mal_free_all curr_start 0x%x curr_finish 0x%x\n", used_low(), used_high());
}

void mal_free_to_start() {
  g_arena.low = g_arena.base;
  if (log_alloc()) trace("Sylvane: mal_free_to_start curr_start 0x%x\n", used_low());
}

void mal_free_to_finish() {
  g_arena.high = g_arena.top;
  if (log_alloc()) trace("Sylvane: mal_free_to_finish curr_finish 0x%x\n", used_high());
}

// Marks that came from the allocators are already multiples of 8 and pass through unchanged.
static uintptr_t round_mark(void *mark) { return (reinterpret_cast<uintptr_t>(mark) + 7u) & ~uintptr_t(7); }

void mal_free_start(void *mark) { mal_set_free_start(mark); }

// Accepts a mark from the base up to the high end; any other leaves the arena as it was and
// returns 0.
int mal_set_free_start(void *mark) {
  uintptr_t m = round_mark(mark);
  if (m > g_arena.high || m < g_arena.base) return 0;
  g_arena.low = m;
  if (log_alloc()) trace("Sylvane: mal_set_free_start curr_start 0x%x\n", used_low());
  return 1;
}

// A mark below the low end or above the top is ignored without a result, unlike in
// mal_set_free_start.
void mal_set_free_finish(void *mark) {
  uintptr_t m = round_mark(mark);
  if (m < g_arena.low || m > g_arena.top) return;
  g_arena.high = m;
  if (log_alloc()) trace("Sylvane: mal_set_free_finish curr_finish 0x%x curr_start 0x%x\n", used_high(), used_low());
}

uint32_t mal_free_bytes() { return uint32_t(g_arena.high - g_arena.low); }

// Reflected table CRCs: CRC-32 (0xEDB88320) and CRC-32C (0x82F63B78), both
// with initial value and final XOR 0xFFFFFFFF, so a signature continues
// across calls.
struct CrcTable {
  uint32_t t[256];
  // Eight shift steps per index, run at compile time. Index 128 is halved to 1 in seven steps and
  // the eighth yields the polynomial itself.
  constexpr explicit CrcTable(uint32_t poly) : t() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
      t[i] = c;
    }
  }
};
static constexpr CrcTable kCrc32(0xEDB88320u);
static constexpr CrcTable kCrc32c(0x82F63B78u);
static const uint32_t *g_crc_table = kCrc32.t;

// The choice is global and holds for later signature calls, so do not switch tables in the middle
// of a continued signature.
void signature_select_crc32c(bool on) { g_crc_table = on ? kCrc32c.t : kCrc32.t; }

uint32_t signature(uint32_t crc, const uint8_t *data, size_t n) {
  // This undoes the closing inversion of the previous call: signature(signature(0, a), b) equals
  // the signature of a followed by b.
  crc = ~crc;
  for (size_t i = 0; i < n; i++) crc = g_crc_table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

uint32_t KD_ReadDeltaAt(uint8_t *buffer, uint64_t offset, uint32_t size) {
  if (!g_ctx.read) return fail(KD_ERR_NO_READ_CALLBACK);
  // After one failed read, later calls return the same code without reaching the callback for as
  // long as sticky stays set.
  if (g_ctx.sticky) return g_ctx.sticky;
  uint32_t r = g_ctx.read(buffer, offset, size);
  if (r != KD_OK) {
    g_ctx.sticky = r;
    fail(r);
  }
  return r;
}

// Leaves *value untouched when the port fails.
uint32_t KD_ReadDeltaU32(void *user, uint32_t *value, uint64_t offset) {
  uint8_t b[4];
  const uint32_t r = KD_GetDelta(user, b, offset, sizeof b);
  if (r == KD_OK) *value = get_u32(b);
  return r;
}

uint32_t KD_ReadDeltaFile(uint8_t *buffer, uint64_t offset, uint32_t size) {
  uint32_t r = KD_GetDelta(g_ctx.user, buffer, g_ctx.delta_pos + offset, size);
  if (r == KD_OK && (g_ctx.flags & flag::kLogDeltaReads)) {
    uint64_t a = g_ctx.delta_pos + offset;
    trace("Sylvane: Read from delta - offset 0x%08x%08x, size 0x%x, sig 0x%x\n", unsigned(a >> 32), unsigned(a), size,
          signature(0, buffer, size));
  }
  return r;
}

} // namespace kd
