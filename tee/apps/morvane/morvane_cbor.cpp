// Morvane's CBOR codec (RFC 8949, definite lengths only): a pull decoder
// that hands out one item at a time with its map label attached, and an
// encoder that inserts each container's head when the container closes.
// Neither allocates; strings are references into the input.
#include "morvane_internal.h"

namespace {

constexpr uint64_t kMaxSigned = 0x7FFFFFFFFFFFFFFFull;

// Each read of the input goes through here, which keeps pos at or below len, so len - pos can't
// wrap. A short read sets err for good, and every later call then fails at once.
const uint8_t *take(CborDecoder *d, uint32_t n) {
  if (d->err || d->len - d->pos < n) {
    d->err = true;
    return nullptr;
  }
  const uint8_t *p = d->p + d->pos;
  d->pos += n;
  return p;
}

// One item without labels or counting; tags folded in.
int read_item(CborDecoder *d, CborItem *it, int depth) {
  // Has to come before the dereference below, since take returns null once the input is spent or
  // failed.
  if (d->err || d->pos >= d->len) return 6;
  const uint8_t b = *take(d, 1);
  const uint8_t major = b >> 5, info = b & 0x1F;
  uint64_t arg = info;
  if (info >= 24 && info <= 27) {
    // An info of 24 to 27 announces 1, 2, 4 or 8 big-endian argument bytes. For 0x19 0x01 0xF4,
    // info is 25, n is 2 and arg becomes 500.
    const uint32_t n = 1u << (info - 24);
    const uint8_t *q = take(d, n);
    if (!q) return 6;
    arg = 0;
    for (uint32_t i = 0; i < n; i++) arg = arg << 8 | q[i];
  } else if (info > 27) {
    return 5;
  }
  switch (major) {
    case 0:
      it->type = arg <= kMaxSigned ? CBOR_INT : CBOR_UINT64;
      // Above kMaxSigned the cast keeps only the bit pattern, so a CBOR_UINT64 has to be read back
      // as unsigned.
      it->value.i = (int64_t)arg;
      return 0;
    case 1:
      if (arg > kMaxSigned) return 9;
      it->type = CBOR_INT;
      it->value.i = -1 - (int64_t)arg;
      return 0;
    case 2:
    case 3: {
      // Compared in 64 bits before the casts below; a huge arg cut to 32 bits first could pass for
      // a length that fits.
      if (arg > d->len - d->pos) return 6;
      it->type = major == 2 ? CBOR_BYTES : CBOR_TEXT;
      it->value.len = (uint32_t)arg;
      it->value.ptr = take(d, (uint32_t)arg);
      return 0;
    }
    case 4:
    case 5:
      // cbor_get_next stores this count in a 16-bit field.
      if (arg >= 65536) return 3;
      it->type = major == 4 ? CBOR_ARRAY : CBOR_MAP;
      it->value.i = (int64_t)arg;
      return 0;
    case 6: {
      // A chain of tags is bounded by the input; the depth bound keeps the
      // stack flat all the same.
      if (depth > 64) return 15;
      // Tag n below 63 sets bit n and 55799 sets bit 63; other tags leave no trace.
      it->tags |= arg == 55799 ? 1ull << 63 : arg < 63 ? 1ull << arg : 0;
      const int r = read_item(d, it, depth + 1);
      // Only the outermost tag goes on to interpret the set, when the inner ones are all folded
      // in. Bits 0 to 3 stand for tags 0 to 3; two of them on one item reach the last branch and
      // fail.
      if (r || depth) return r;
      const uint64_t dates = it->tags & 0xF;
      if (!dates) return 0;
      if (dates == 1) {
        if (it->type != CBOR_TEXT) return 15;
        it->type = CBOR_DATE_STRING;
      } else if (dates == 2) {
        if (it->type == CBOR_UINT64) return 13;
        if (it->type != CBOR_INT) return 15;
        it->type = CBOR_EPOCH_DATE;
      } else if (dates == 4 || dates == 8) {
        if (it->type != CBOR_BYTES) return 15;
        it->type = dates == 4 ? CBOR_POS_BIGNUM : CBOR_NEG_BIGNUM;
      } else {
        return 15;
      }
      return 0;
    }
    default:
      if (info >= 20 && info <= 23) {
        // Relies on the types for false, true, null and undefined being numbered in that order
        // from CBOR_FALSE.
        it->type = (uint8_t)(CBOR_FALSE + (info - 20));
        return 0;
      }
      if (info == 24 && arg < 32) return 14;
      it->type = CBOR_SIMPLE;
      it->value.i = (int64_t)(arg & 0xFF);
      return 0;
  }
}

// An entry of the current level is done: close every level it fills.
void count_entry(CborDecoder *d) {
  while (d->level) {
    if (--d->stack[d->level - 1].left) return;
    d->level--;
  }
}

void put(CborEncoder *e, uint32_t at, const uint8_t *b, uint32_t n) {
  if (e->out_err || e->error) return;
  if (at > e->used || e->cap - e->used < n) {
    e->out_err = true;
    return;
  }
  // Without a buffer only used advances, so the same calls measure the size; cap still applies.
  if (e->p) {
    memmove(e->p + at + n, e->p + at, e->used - at);
    memcpy(e->p + at, b, n);
  }
  e->used += n;
}

uint32_t head_bytes(uint8_t major, uint64_t v, uint8_t out[9]) {
  const uint8_t m = (uint8_t)(major << 5);
  if (v < 24) {
    out[0] = (uint8_t)(m | v);
    return 1;
  }
  const uint32_t n = v < 256 ? 1 : v < 65536 ? 2 : v <= 0xFFFFFFFFull ? 4 : 8;
  out[0] = (uint8_t)(m | (n == 1 ? 24 : n == 2 ? 25 : n == 4 ? 26 : 27));
  for (uint32_t i = 0; i < n; i++) out[1 + i] = (uint8_t)(v >> (8 * (n - 1 - i)));
  return 1 + n;
}

void head(CborEncoder *e, uint8_t major, uint64_t v) {
  uint8_t b[9];
  put(e, e->used, b, head_bytes(major, v, b));
}

void count_item(CborEncoder *e) {
  if (e->error) return;
  // In a map a label and its value are counted separately, which is why cbor_close halves the
  // number.
  uint16_t &n = e->level ? e->stack[e->level - 1].items : e->top_items;
  if (n >= 65534) {
    e->error = 3;
    return;
  }
  n++;
}

// The form -1 - v can't overflow, even for the lowest int64_t. For -7 the argument is 6 and the
// byte 0x26.
void write_int(CborEncoder *e, int64_t v) {
  if (v >= 0)
    head(e, 0, (uint64_t)v);
  else
    head(e, 1, (uint64_t)(-1 - v));
}

void label(CborEncoder *e, int64_t l) {
  if (l == CBOR_NO_LABEL) return;
  write_int(e, l);
  count_item(e);
}

}  // namespace

void cbor_decode_open(CborDecoder *d, const uint8_t *p, uint32_t len) {
  memset(d, 0, sizeof *d);
  d->p = p;
  d->len = p ? len : 0;
}

int cbor_get_next(CborDecoder *d, CborItem *out) {
  memset(out, 0, sizeof *out);
  int r = read_item(d, out, 0);
  if (r) return r;
  // One call takes label and value together, as left counts pairs in a map. The stored major is
  // the item type, so this test needs CBOR_MAP to be 5.
  if (d->level && d->stack[d->level - 1].major == 5) {
    CborItem v{};
    r = read_item(d, &v, 0);
    if (r) return r;
    if (out->type == CBOR_TEXT)
      v.label_type = CBOR_TEXT;
    else if (out->type == CBOR_INT || out->type == CBOR_UINT64 || out->type == CBOR_BYTES)
      v.label_type = out->type;
    else
      return 10;
    v.label = out->value;
    *out = v;
  }
  out->nesting = d->level;
  // An empty container is never pushed and counts as a finished entry at once. A filled one counts
  // in its parent only when its last entry closes it.
  if ((out->type == CBOR_ARRAY || out->type == CBOR_MAP) && out->value.i > 0) {
    if (d->level >= CBOR_MAX_NEST) return 2;
    d->stack[d->level].left = (uint16_t)out->value.i;
    d->stack[d->level].major = out->type;
    d->level++;
    return 0;
  }
  count_entry(d);
  return 0;
}

void cbor_encode_open(CborEncoder *e, uint8_t *p, uint32_t cap) {
  memset(e, 0, sizeof *e);
  e->p = p;
  e->cap = cap;
}

static void open_container(CborEncoder *e, int64_t l, uint8_t major) {
  if (e->error) return;
  // Label and container are counted in the parent, before level rises. Taking start after the
  // label makes the head land between label and content.
  label(e, l);
  count_item(e);
  if (e->level >= CBOR_MAX_NEST) {
    e->error = 2;
    return;
  }
  e->stack[e->level].start = e->used;
  e->stack[e->level].items = 0;
  e->stack[e->level].major = major;
  e->level++;
}

void cbor_open_array(CborEncoder *e, int64_t l) { open_container(e, l, 4); }
void cbor_open_map(CborEncoder *e, int64_t l) { open_container(e, l, 5); }

void cbor_add_int(CborEncoder *e, int64_t l, int64_t v) {
  if (e->error) return;
  label(e, l);
  write_int(e, v);
  count_item(e);
}

void cbor_add_bytes(CborEncoder *e, int64_t l, const uint8_t *p, uint32_t n) {
  if (e->error) return;
  if (n == 0xFFFFFFFFu) {
    e->error = 7;
    return;
  }
  label(e, l);
  head(e, 2, n);
  put(e, e->used, p, n);
  count_item(e);
}

void cbor_close(CborEncoder *e) {
  if (e->error) return;
  if (!e->level) {
    e->error = 4;
    return;
  }
  const auto &lv = e->stack[--e->level];
  uint8_t b[9];
  const uint32_t n = head_bytes(lv.major, lv.major == 5 ? lv.items / 2u : lv.items, b);
  // Inserting at start shifts only this container's content, so the starts of outer levels stay
  // valid. A map of 1 to 2 holds 0x01 0x02 with items at 2, and closing it puts 0xA1 in front.
  put(e, lv.start, b, n);
}

int cbor_finish(CborEncoder *e, uint32_t *size) {
  // Structural errors win over a full buffer, and size is written only on success.
  if (e->error) return e->error;
  if (e->level) return 11;
  if (e->out_err) return 1;
  if (size) *size = e->used;
  return 0;
}
