/*
 * The TA's heap (farrow_heap.h has the block layout and the rules).
 *
 * Invariants every operation relies on and checks as it goes: the control
 * block's canary equals its slot's; blocks lie back to back from the
 * region's first block to its last, each previous-size field the distance
 * back to its neighbour; a free block's checksum is over header words 1-7
 * and the free magic, a used block's over words 1-5 and the used magic;
 * each size-class list is sorted by size and linked by distances that stay
 * inside the heap; `lowest` of a class names the lowest class at or above
 * it with a free block. A check that fails ends the TA through
 * vesk_err_fatal: the heap is never repaired, and a corrupt one never
 * hands out memory.
 */
#include <string.h>

#include "farrow_internal.h"

enum {
  kFlagRegionMask = 0x0F,
  kFlagFirst = 0x10,
  kFlagFree = 0x20,
  kFlagBackwards = 0x40,
  kFlagLast = 0x80,
};

static const uint32_t kClassBound[FARROW_HEAP_CLASSES - 1] = {16,   32,   64,    96,    192,   256,   336,  768,
                                                              1536, 3072, 8192, 16384, 32768, 65536, 131072};
#define LAST_CLASS (FARROW_HEAP_CLASSES - 1)
#define MAX_REQUEST (0xFFFFFFFFu - 32u)

/* ---- header fields --------------------------------------------------------------------- */
static uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
static void wr16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
static uint8_t b_slack(const uint8_t *b) { return b[2]; }
static uint8_t b_flags(const uint8_t *b) { return b[3]; }
static uint32_t b_size(const uint8_t *b) { return farrow_rd32(b + 4); }
static uint32_t b_prev(const uint8_t *b) { return farrow_rd32(b + 8); }
static uint32_t b_link(const uint8_t *b) { return farrow_rd32(b + 12); }
static int b_free(const uint8_t *b) { return (b_flags(b) & kFlagFree) != 0; }
static unsigned b_region(const uint8_t *b) { return b_flags(b) & kFlagRegionMask; }
static void set_flags(uint8_t *b, uint8_t f) { b[3] = f; }
static void set_size(uint8_t *b, uint32_t v) { farrow_wr32(b + 4, v); }
static void set_prev(uint8_t *b, uint32_t v) { farrow_wr32(b + 8, v); }

static uint16_t sum_words(const uint8_t *b, int last_word, uint16_t magic) {
  uint16_t x = magic;
  for (int w = 1; w <= last_word; w++) x ^= rd16(b + 2 * w);
  return x;
}
static uint16_t free_sum(const FarrowHeap *h, const uint8_t *b) { return sum_words(b, 7, h->free_magic); }
static uint16_t used_sum(const FarrowHeap *h, const uint8_t *b) { return sum_words(b, 5, h->used_magic); }
static int free_valid(const FarrowHeap *h, const uint8_t *b) { return rd16(b) == free_sum(h, b); }
static int used_valid(const FarrowHeap *h, const uint8_t *b) { return rd16(b) == used_sum(h, b); }
/* The checksum in the form flag bit 5 names. */
static int header_valid(const FarrowHeap *h, const uint8_t *b) { return b_free(b) ? free_valid(h, b) : used_valid(h, b); }
static void seal(const FarrowHeap *h, uint8_t *b) { wr16(b, b_free(b) ? free_sum(h, b) : used_sum(h, b)); }

static __attribute__((noreturn)) void corrupt(void) { vesk_err_fatal(); }

/* ---- geometry ---------------------------------------------------------------------------- */
static unsigned class_of(uint32_t n) {
  for (unsigned c = 0; c < LAST_CLASS; c++)
    if (n <= kClassBound[c]) return c;
  return LAST_CLASS;
}

static int in_heap(const FarrowHeap *h, const uint8_t *p) {
  return p >= h->first && p < h->first + h->total_size;
}

static const FarrowHeapRegion *region_of(const FarrowHeap *h, const uint8_t *b) {
  const unsigned r = b_region(b);
  if (r >= h->region_count) corrupt();
  return &h->regions[r];
}
static int in_region(const FarrowHeapRegion *r, const uint8_t *p) { return p >= r->first && p < r->first + r->size; }
/* A block of `size` at b that keeps inside the region. */
static int fits_region(const FarrowHeapRegion *r, const uint8_t *b, uint32_t size) {
  return in_region(r, b) && size >= FARROW_HEAP_HEADER_BYTES && (size_t)(r->first + r->size - b) >= size;
}

/* The block after b, or null for the last block of its region. */
static uint8_t *next_block(const FarrowHeap *h, uint8_t *b) {
  if (b_flags(b) & kFlagLast) return 0;
  const FarrowHeapRegion *r = region_of(h, b);
  uint8_t *n = b + b_size(b);
  if (!fits_region(r, b, b_size(b)) || !in_region(r, n)) corrupt();
  return n;
}

static void check_common(const FarrowHeap *h, const FarrowHeapSlots *s) {
  if (!h || !s || !s->canaries || !s->free_slots || h->slot >= FARROW_HEAP_SLOTS || h->canary != s->canaries[h->slot])
    corrupt();
}

/* ---- free lists ---------------------------------------------------------------------------- */
static uint8_t *link_target(const FarrowHeap *h, const uint8_t *b) {
  const uint32_t d = b_link(b);
  if (d == 0) return 0;
  uint8_t *t = (b_flags(b) & kFlagBackwards) ? (uint8_t *)b - d : (uint8_t *)b + d;
  if (!in_heap(h, t)) corrupt();
  return t;
}

static void set_link(const FarrowHeap *h, uint8_t *b, const uint8_t *to) {
  uint8_t f = b_flags(b) & (uint8_t)~kFlagBackwards;
  uint32_t d = 0;
  if (to) {
    if (to < b) {
      f |= kFlagBackwards;
      d = (uint32_t)(b - to);
    } else {
      d = (uint32_t)(to - b);
    }
  }
  set_flags(b, f);
  farrow_wr32(b + 12, d);
  seal(h, b);
}

static void list_insert(FarrowHeap *h, uint8_t *b) {
  const unsigned c = class_of(b_size(b));
  FarrowHeapBin *bin = &h->bins[c];
  const int was_empty = bin->first == 0;
  uint8_t *prev = 0, *cur = bin->first;
  while (cur && b_size(cur) < b_size(b)) {
    prev = cur;
    cur = link_target(h, cur);
  }
  set_link(h, b, cur);
  if (prev)
    set_link(h, prev, b);
  else
    bin->first = b;
  if (!cur) bin->last = b;
  bin->count++;
  if (was_empty) {
    bin->lowest = (uint16_t)c;
    for (int j = (int)c - 1; j >= 0 && h->bins[j].first == 0; j--) h->bins[j].lowest = (uint16_t)c;
  }
}

static void list_remove(FarrowHeap *h, uint8_t *b) {
  const unsigned c = class_of(b_size(b));
  FarrowHeapBin *bin = &h->bins[c];
  uint8_t *prev = 0, *cur = bin->first;
  for (uint32_t steps = 0; cur && cur != b; steps++) {
    if (steps > h->block_count) corrupt();
    prev = cur;
    cur = link_target(h, cur);
  }
  if (!cur) corrupt(); /* a free block that is not on its list */
  uint8_t *after = link_target(h, b);
  if (prev)
    set_link(h, prev, after);
  else
    bin->first = after;
  if (bin->last == b) bin->last = prev;
  bin->count--;
  set_link(h, b, 0);
  if (!bin->first && c < LAST_CLASS) {
    const uint16_t up = h->bins[c + 1].lowest;
    for (int j = (int)c; j >= 0; j--)
      if (h->bins[j].lowest == c) h->bins[j].lowest = up;
  }
}

/* ---- hooks ---------------------------------------------------------------------------------- */
static int enter_hook(FarrowHeap *h) {
  if (h->reserved) memset(h->reserved, 0, FARROW_HEAP_RESERVED_BYTES);
  return 1;
}
static int leave_hook(FarrowHeap *h) {
  (void)h;
  return 1;
}
static void enter(FarrowHeap *h) {
  if (h && h->enter) h->enter(h);
}
static void leave(FarrowHeap *h) {
  if (h->leave) h->leave(h);
}

/* ---- operations ------------------------------------------------------------------------------ */
int FarrowHeap_init(FarrowHeap *h, FarrowHeapSlots *s, void *region, uint32_t size) {
  if (!h || !s || !s->canaries || !s->free_slots || s->used >= FARROW_HEAP_SLOTS || !region || size < 31) corrupt();
  if (h->canary != 0 && h->slot < FARROW_HEAP_SLOTS && h->canary == s->canaries[h->slot]) return 1;
  memset(h, 0, sizeof *h);
  uint8_t *a = (uint8_t *)(((uintptr_t)region + 15) & ~(uintptr_t)15);
  uint8_t *first = a + FARROW_HEAP_RESERVED_BYTES;
  const uint8_t *end = (const uint8_t *)region + size;
  /* The region must hold the reserved area and one block with room for data. */
  if (end < first + 2 * FARROW_HEAP_HEADER_BYTES) corrupt();
  const uint32_t block = (uint32_t)((end - first) & ~(ptrdiff_t)15);
  h->reserved = a;
  h->enter = enter_hook;
  h->leave = leave_hook;
  h->mode = size >= FARROW_HEAP_SIZE_CLASS_MIN ? FARROW_HEAP_MODE_CLASSES : FARROW_HEAP_MODE_NEXT_FIT;

  const uint16_t slot = s->free_slots[s->used];
  if (slot >= FARROW_HEAP_SLOTS) corrupt();
  uint32_t canary = 0;
  uint16_t magics[2] = {0, 0};
  if (vesk_prng_getdata(&canary, 4) != 4) corrupt();
  if (vesk_prng_getdata(magics, 4) != 4) corrupt();
  s->canaries[slot] = canary;
  h->canary = canary;
  h->slot = slot;
  h->free_magic = magics[0];
  h->used_magic = magics[1];
  s->used++;

  memset(first, 0, FARROW_HEAP_HEADER_BYTES);
  set_flags(first, kFlagFirst | kFlagLast | kFlagFree);
  set_size(first, block);
  h->first = first;
  h->next_fit = first;
  h->block_count = 1;
  h->total_size = block;
  h->regions[0].first = first;
  h->regions[0].size = block;
  h->regions[0].last = first;
  h->region_count = 1;
  if (h->mode == FARROW_HEAP_MODE_CLASSES)
    list_insert(h, first); /* sets lowest of every class up to the block's */
  seal(h, first);
  return 1;
}

/* Takes a free block of at least n bytes, or gives null. */
static uint8_t *find_classes(FarrowHeap *h, uint32_t n) {
  unsigned k = h->bins[class_of(n)].lowest;
  if (k > LAST_CLASS || !h->bins[k].first) return 0;
  const uint8_t *largest = h->bins[k].last;
  if (!in_heap(h, largest) || !free_valid(h, largest)) corrupt();
  if (k < LAST_CLASS && b_size(largest) < n) {
    k = h->bins[k + 1].lowest;
    if (k > LAST_CLASS || !h->bins[k].first) return 0;
  }
  uint8_t *b = h->bins[k].first;
  for (uint32_t steps = 0; b; steps++) {
    if (!in_heap(h, b) || steps > h->block_count) corrupt();
    if (b_size(b) >= n) break;
    b = link_target(h, b);
  }
  if (!b) return 0;
  if (!free_valid(h, b) || !b_free(b)) corrupt();
  list_remove(h, b);
  return b;
}

static uint8_t *find_next_fit(FarrowHeap *h, uint32_t n) {
  uint8_t *b = h->next_fit;
  if (!in_heap(h, b) || !header_valid(h, b)) corrupt();
  for (uint32_t i = 0; i < h->block_count; i++) {
    uint8_t *after = next_block(h, b);
    uint8_t *wrap = after ? after : h->first;
    if (b_size(b) == 0 || b_size(wrap) == 0) corrupt();
    if (b_free(b) && b_size(b) >= n) return b;
    b = wrap;
    h->next_fit = b;
  }
  return 0;
}

void *FarrowHeap_alloc(FarrowHeap *h, FarrowHeapSlots *s, uint32_t size) {
  if (size == 0 || size > MAX_REQUEST || !h || size > h->total_size) return 0;
  enter(h);
  check_common(h, s);
  const uint32_t n = (size + 31u) & ~15u;
  uint8_t *b = h->mode == FARROW_HEAP_MODE_CLASSES ? find_classes(h, n) : find_next_fit(h, n);
  if (!b) {
    leave(h);
    return 0;
  }
  const FarrowHeapRegion *r = region_of(h, b);
  const uint32_t have = b_size(b);
  if (have > n) {
    uint8_t *rest = b + n;
    memset(rest, 0, FARROW_HEAP_HEADER_BYTES);
    uint8_t f = (uint8_t)(b_region(b) | kFlagFree);
    if (b_flags(b) & kFlagLast) {
      f |= kFlagLast;
      set_flags(b, b_flags(b) & (uint8_t)~kFlagLast);
      h->regions[b_region(b)].last = rest;
    }
    set_flags(rest, f);
    set_size(rest, have - n);
    set_prev(rest, n);
    set_size(b, n);
    h->block_count++;
    if (h->mode == FARROW_HEAP_MODE_CLASSES) list_insert(h, rest);
    if (!(f & kFlagLast)) {
      uint8_t *after = rest + (have - n);
      if (!in_region(r, after) || !header_valid(h, after)) corrupt();
      set_prev(after, have - n);
      seal(h, after);
    }
    seal(h, rest);
  }
  set_flags(b, b_flags(b) & (uint8_t)~(kFlagFree | kFlagBackwards));
  b[2] = (uint8_t)(n - 16 - size);
  if (h->mode == FARROW_HEAP_MODE_NEXT_FIT) {
    uint8_t *after = next_block(h, b);
    h->next_fit = after ? after : h->first;
  }
  if (h->used_bytes + (uint64_t)size > h->total_size) corrupt();
  h->used_bytes += size;
  if (h->used_bytes > h->high_water) h->high_water = h->used_bytes;
  if (size > h->largest_request) h->largest_request = size;
  seal(h, b);
  leave(h);
  return b + FARROW_HEAP_HEADER_BYTES;
}

int FarrowHeap_free(FarrowHeap *h, FarrowHeapSlots *s, void *p) {
  if (!p) return 1;
  enter(h);
  check_common(h, s);
  uint8_t *b = (uint8_t *)p - FARROW_HEAP_HEADER_BYTES;
  if (((uintptr_t)b & 15) != 0 || !in_heap(h, b)) corrupt();
  const FarrowHeapRegion *r = region_of(h, b);
  if (!in_region(r, b) || b_free(b) || !fits_region(r, b, b_size(b)) || b_slack(b) >= 16 || !used_valid(h, b))
    corrupt();
  const uint32_t requested = b_size(b) - 16 - b_slack(b);
  if (requested > h->used_bytes) corrupt();
  h->used_bytes -= requested;
  set_flags(b, b_flags(b) | kFlagFree);
  farrow_wr32(b + 12, 0);

  /* Backwards: a neighbour that fails its checks is left alone. */
  if (!(b_flags(b) & kFlagFirst) && b_prev(b) != 0) {
    uint8_t *pb = b - b_prev(b);
    if (in_region(r, pb) && b_free(pb) && fits_region(r, pb, b_size(pb)) && free_valid(h, pb) &&
        b_region(pb) == b_region(b)) {
      if (h->mode == FARROW_HEAP_MODE_CLASSES) list_remove(h, pb);
      set_size(pb, b_size(pb) + b_size(b));
      if (b_flags(b) & kFlagLast) {
        set_flags(pb, b_flags(pb) | kFlagLast);
        h->regions[b_region(b)].last = pb;
      }
      memset(b, 0, 8);
      if (h->next_fit == b) h->next_fit = pb;
      b = pb;
      h->block_count--;
    }
  }
  /* Forwards. */
  if (!(b_flags(b) & kFlagLast)) {
    uint8_t *nb = b + b_size(b);
    if (!in_region(r, nb) || !header_valid(h, nb)) corrupt();
    if (b_free(nb) && fits_region(r, nb, b_size(nb))) {
      if (h->mode == FARROW_HEAP_MODE_CLASSES) list_remove(h, nb);
      set_size(b, b_size(b) + b_size(nb));
      if (b_flags(nb) & kFlagLast) {
        set_flags(b, b_flags(b) | kFlagLast);
        h->regions[b_region(b)].last = b;
      }
      memset(nb, 0, 12);
      if (h->next_fit == nb) h->next_fit = b;
      h->block_count--;
    }
  }
  if (h->mode == FARROW_HEAP_MODE_CLASSES)
    list_insert(h, b);
  else
    h->next_fit = b;
  seal(h, b);
  if (!(b_flags(b) & kFlagLast)) {
    uint8_t *after = b + b_size(b);
    if (!in_region(r, after) || !header_valid(h, after)) corrupt();
    set_prev(after, b_size(b));
    seal(h, after);
  }
  if (h->used_bytes == 0) h->next_fit = h->first;
  leave(h);
  return 1;
}

void *FarrowHeap_realloc(FarrowHeap *h, FarrowHeapSlots *s, void *p, uint32_t size) {
  if (!p) return FarrowHeap_alloc(h, s, size);
  if (size == 0) {
    FarrowHeap_free(h, s, p);
    return 0;
  }
  void *n = FarrowHeap_alloc(h, s, size);
  if (!n) return 0;
  const uint32_t old = FarrowHeap_block_size(p);
  memcpy(n, p, size < old ? size : old);
  FarrowHeap_free(h, s, p);
  return n;
}

uint32_t FarrowHeap_block_size(const void *p) {
  if (!p) return 0;
  return b_size((const uint8_t *)p - FARROW_HEAP_HEADER_BYTES) - FARROW_HEAP_HEADER_BYTES;
}

int FarrowHeap_stats(FarrowHeap *h, FarrowHeapSlots *s, FarrowHeapStats *out) {
  enter(h);
  check_common(h, s);
  FarrowHeapStats st;
  memset(&st, 0, sizeof st);
  uint32_t run = 0;
  uint8_t *b = h->first;
  while (b) {
    if (!in_heap(h, b) || st.blocks >= h->block_count || !header_valid(h, b)) corrupt();
    st.blocks++;
    st.header_bytes += FARROW_HEAP_HEADER_BYTES;
    if (b_free(b)) {
      st.free_bytes += b_size(b) - FARROW_HEAP_HEADER_BYTES;
      /* Neighbouring free blocks count as one run: one header stays. */
      run += b_size(b);
      if (run - FARROW_HEAP_HEADER_BYTES > st.largest_free_run) st.largest_free_run = run - FARROW_HEAP_HEADER_BYTES;
    } else {
      if (b_size(b) < 16u + b_slack(b)) corrupt();
      st.used_blocks++;
      st.used_bytes += b_size(b) - 16 - b_slack(b);
      st.slack_bytes += b_slack(b);
      run = 0;
    }
    b = next_block(h, b);
  }
  st.total = st.header_bytes + st.used_bytes + st.free_bytes + st.slack_bytes;
  st.high_water = h->high_water;
  st.largest_request = h->largest_request;
  if (st.used_bytes != h->used_bytes || st.blocks < 1 || st.blocks != h->block_count || st.total != h->total_size)
    corrupt();
  if (out) *out = st;
  leave(h);
  return 1;
}

int FarrowHeap_release(FarrowHeap *h, FarrowHeapSlots *s) {
  check_common(h, s);
  if (s->used > 0) s->used--;
  if (s->used < FARROW_HEAP_SLOTS) s->free_slots[s->used] = h->slot;
  if (h->used_bytes != 0) corrupt();
  if (h->reserved) memset(h->reserved, 0, FARROW_HEAP_RESERVED_BYTES);
  memset(h, 0, sizeof *h);
  return 1;
}
