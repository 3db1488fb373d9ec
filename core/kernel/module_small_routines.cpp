// Small routines serving single services (see module_small_routines.h).
// None takes a lock of its own except the completion, which serialises on
// its object's mutex and calls the completion function after releasing it.
#include "module_small_routines.h"

#include <cstring>

extern "C" {

int hex_digit_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

uint8_t hex_pair_to_byte(const char *two) {
  if (!two) return 0;
  const int hi = hex_digit_value(two[0]), lo = hex_digit_value(two[1]);
  return (uint8_t)((hi < 0 ? 0 : hi) * 16 + (lo < 0 ? 0 : lo));
}

uint8_t *hex_text_to_bytes(uint8_t *out, const char *text, size_t length) {
  if (!out || !text || (length & 1)) return nullptr;
  for (size_t i = 0; i < length / 2; i++) out[i] = hex_pair_to_byte(text + 2 * i);
  out[length / 2] = 0;
  return out;
}

int hex_text_check(const char *text, size_t length) {
  if (!text || length == 0) return 0;
  for (size_t i = 0; i < length; i++)
    if (hex_digit_value((unsigned char)text[i]) < 0) return 0;
  return 1;
}

uint32_t pow2_round_up(uint32_t v) {
  if (v == 0 || (v & (v - 1)) == 0) return v;
  const uint32_t highest = 1u << (31 - __builtin_clz(v));
  return highest >= 0x80000000u ? 0 : highest * 2;
}

int cfg_key_compare(const cfg_map_entry *a, const cfg_map_entry *b) {
  if (!a || !b || !a->key || !b->key) return -1;
  const int c = std::strcmp(a->key, b->key);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

uint8_t byte_reader_next(byte_reader *r) {
  constexpr uint8_t kEndByte = 255;
  if (r->pos == r->end) {
    uint32_t count = 0;
    r->last_refill = r->source && r->source->refill ? r->source->refill(r->source, r, &count) : -1;
    r->end = r->pos ? r->pos + count : r->pos;
    if (count == 0) {
      r->at_end = 1;
      return kEndByte;
    }
  }
  if (!r->pos) {
    r->at_end = 1;
    return kEndByte;
  }
  return *r->pos++;
}

int complete_once(completion_once *c, int32_t value, uint8_t status) {
  zelt_pimutex_lock(&c->mutex);
  if (c->completed) {
    zelt_pimutex_unlock(&c->mutex);
    return 0;
  }
  c->completed = 1;
  zelt_pimutex_unlock(&c->mutex);
  completion_request *req = c->pending;
  if (c->status == 0) {
    c->status = status;
    if (status != 0) value = 0;
    if (req) req->result = value;
  }
  if (req) {
    req->done = 1;
    req->status = c->status;
  }
  c->pending = nullptr;
  return c->fn ? c->fn(c->arg) : 0;
}

uint32_t ipc_event_to_ctrl_cmd(uint32_t event) {
  switch (event) {
    case 1: return 4;
    case 2: return 5;
    case 3: return 6;
    default: return 0;
  }
}

void flash_reg_write_hook(uint32_t, uint32_t, uint32_t) {}

}  // extern "C"
