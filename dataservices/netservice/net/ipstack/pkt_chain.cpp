// Chain helpers: copies in and out at an offset, trims, strips, pull-up and
// the Internet checksum over buffers and chains. None of them takes a lock:
// the chain belongs to the caller; those that allocate or free go through
// pk_alloc/pk_free, which take lock 2 themselves.
#include <algorithm>
#include <cstring>

#include "ipstack_internal.h"

extern "C" {

int pk_copy_out(const pkt_buf *p, int32_t offset, void *dest, uint32_t length) {
  if (!p || !dest) return -1;
  auto *d = static_cast<uint8_t *>(dest);
  if (offset < 0) {  // bytes in front of the data of the first buffer
    const uint32_t front = static_cast<uint32_t>(-offset);
    if (p->data - front < p->buffer) return -1;
    const uint32_t n = front < length ? front : length;
    std::memcpy(d, p->data - front, n);
    if (n == length) return static_cast<int>(n);
    const int rest = pk_copy_out(p, 0, d + n, length - n);
    return rest < 0 ? static_cast<int>(n) : static_cast<int>(n) + rest;
  }
  uint32_t off = static_cast<uint32_t>(offset), done = 0;
  for (; p && done < length; p = p->chain_next) {
    if (off >= p->len) {
      off -= p->len;
      continue;
    }
    const uint32_t n = std::min(p->len - off, length - done);
    std::memcpy(d + done, p->data + off, n);
    done += n;
    off = 0;
  }
  return static_cast<int>(done);
}

int pk_copy_in(pkt_buf *p, uint32_t offset, const void *src, uint32_t length) {
  if (!p || !src || offset > p->total_len) return -1;
  pkt_buf *first = p;
  const auto *s = static_cast<const uint8_t *>(src);
  uint32_t off = offset, done = 0;
  for (; p && done < length; p = p->chain_next) {
    // Inside the chain only the data already there is overwritten; the last
    // buffer grows into its free room.
    const uint32_t cap = p->chain_next ? p->len
                                       : static_cast<uint32_t>(p->buffer + p->buf_size - p->data);
    if (off >= cap) {
      off -= std::min(off, p->len);
      continue;
    }
    const uint32_t n = std::min(cap - off, length - done);
    std::memcpy(p->data + off, s + done, n);
    if (off + n > p->len) {
      const uint32_t grow = off + n - p->len;
      p->len += grow;
      first->total_len += grow;
    }
    done += n;
    off = 0;
  }
  return static_cast<int>(done);
}

int pk_copy_chain(pkt_buf *dst, uint32_t dst_offset, const pkt_buf *src, uint32_t src_offset,
                  uint32_t length) {
  if (!dst || !src || src_offset + length > src->total_len) return -1;
  uint8_t tmp[256];
  uint32_t done = 0;
  while (done < length) {
    const uint32_t n = std::min<uint32_t>(sizeof tmp, length - done);
    if (pk_copy_out(src, static_cast<int32_t>(src_offset + done), tmp, n) != static_cast<int>(n))
      return -1;
    if (pk_copy_in(dst, dst_offset + done, tmp, n) != static_cast<int>(n)) return -1;
    done += n;
  }
  return 0;
}

uint32_t pk_headroom(const pkt_buf *p, uint32_t needed, int *enough) {
  while (p && p->len == 0 && p->chain_next) p = p->chain_next;
  const uint32_t room = p ? static_cast<uint32_t>(p->data - p->buffer) : 0;
  if (enough) *enough = room >= needed;
  return room;
}

int pk_trim_tail(pkt_buf *p, uint32_t bytes) {
  if (!p || bytes > p->total_len) return -1;
  const uint32_t keep = p->total_len - bytes;
  uint32_t seen = 0;
  pkt_buf *b = p;
  for (; b; b = b->chain_next) {
    if (seen + b->len >= keep) break;
    seen += b->len;
  }
  if (b) {
    b->len = keep - seen;
    pkt_buf *rest = b->chain_next;
    // Empty buffers from the end go back; the first buffer always stays.
    if (rest) {
      b->chain_next = nullptr;
      rest->chain_prev = nullptr;
      pk_free(rest);
    }
  }
  p->total_len = keep;
  return 0;
}

pkt_buf *pk_strip_front(pkt_buf *p, uint32_t bytes, void *copy_out) {
  if (!p || bytes > p->total_len) return nullptr;
  if (copy_out) pk_copy_out(p, 0, copy_out, bytes);
  uint32_t total = p->total_len - bytes;
  pkt_buf *first = p;
  while (bytes && p) {
    const uint32_t n = std::min(p->len, bytes);
    p->data += n;
    p->len -= n;
    bytes -= n;
    if (p->len == 0 && p->chain_next) {
      pkt_buf *next = p->chain_next;
      next->chain_prev = nullptr;
      // Keep the metadata with the new first buffer.
      next->net = p->net;
      next->peer = p->peer;
      next->type = p->type;
      p->chain_next = nullptr;
      pk_free(p);
      p = next;
      first = p;
    }
  }
  first->total_len = total;
  return first;
}

// Moves `need` bytes from the buffers starting at `from` to the end of
// dst's data, releasing buffers that become empty and linking dst to what
// is left. Returns the bytes still missing.
static uint32_t pull_into(pkt_buf *dst, pkt_buf *from, uint32_t need) {
  pkt_buf *b = from;
  while (need && b) {
    const uint32_t n = std::min(need, b->len);
    std::memcpy(dst->data + dst->len, b->data, n);
    dst->len += n;
    b->data += n;
    b->len -= n;
    need -= n;
    pkt_buf *next = b->chain_next;
    if (b->len == 0) {
      dst->chain_next = next;
      if (next) next->chain_prev = dst;
      b->chain_next = nullptr;
      pk_free(b);
    }
    b = next;
  }
  return need;
}

int pk_pullup(pkt_buf **pp, uint32_t bytes, uint32_t fields) {
  if (!pp || !*pp) return -1;
  pkt_buf *p = *pp;
  if (bytes > p->total_len) return -1;
  if (p->len >= bytes) return 0;
  // Enough room in the first buffer: move the following bytes forward.
  if (static_cast<uint32_t>(p->buffer + p->buf_size - p->data) >= bytes)
    return pull_into(p, p->chain_next, bytes - p->len) ? -1 : 0;
  pkt_buf *n = pk_alloc(bytes, 1);
  if (!n) return -1;
  n->total_len = p->total_len;
  if (fields & PK_PULL_TYPE) n->type = p->type;
  if (fields & PK_PULL_NET) n->net = p->net;
  if (fields & PK_PULL_PEER) n->peer = p->peer;
  n->proto_word3 = p->proto_word3;
  n->chain_next = p;
  p->chain_prev = n;
  *pp = n;
  return pull_into(n, p, bytes) ? -1 : 0;
}

uint16_t ip_sum16(const void *buffer, uint32_t words) {
  const auto *b = static_cast<const uint8_t *>(buffer);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < words; ++i) sum += static_cast<uint32_t>((b[2 * i] << 8) | b[2 * i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// Bytes are summed as big-endian 16-bit words by their position from the
// start of the summed range, so a buffer boundary on an odd byte changes
// nothing.
uint16_t pk_cksum(const pkt_buf *p, uint32_t initial, uint32_t offset) {
  uint64_t sum = initial;
  uint32_t pos = 0;
  for (; p; p = p->chain_next) {
    uint32_t start = 0;
    if (offset >= p->len) {
      offset -= p->len;
      continue;
    }
    start = offset;
    offset = 0;
    for (uint32_t i = start; i < p->len; ++i, ++pos)
      sum += (pos & 1) ? p->data[i] : static_cast<uint32_t>(p->data[i]) << 8;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint16_t pk_cksum_pad(const pkt_buf *p) { return static_cast<uint16_t>(~pk_cksum(p, 0, 0)); }

uint16_t ip6_pseudo_sum(const uint8_t *h, uint32_t payload_len, uint8_t next_header) {
  uint32_t sum = ip_sum16(h + 8, 16);
  sum += payload_len >> 16;
  sum += payload_len & 0xFFFF;
  sum += next_header;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

}  // extern "C"
