// Packet buffers of the IPC router: chains of segments, each one heap
// allocation holding its record and data area (or wrapping an external
// receive buffer that goes back to its owner through the free callback).
//
// Ownership: whoever holds the packet handle owns every segment of the
// chain; ipc_router_packet_free releases them all and clears the handle.
#include <atomic>
#include <cstring>

#include "ipc_router.h"
#include "memheap.h"

namespace {

// Counts segments released without the expected magic; ipc_router_packet_bad_frees reports it.
std::atomic<uint32_t> g_bad_frees{0};

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
constexpr uint32_t round4(uint32_t n) { return (n + 3u) & ~3u; }

// Gives a segment with length 0 whose data area directly follows the record, so one zelt_free
// releases both. Only the record is zeroed; the data area keeps whatever the heap left there.
ipc_router_packet_type *seg_alloc(uint32_t area) {
  auto *p = static_cast<ipc_router_packet_type *>(zelt_malloc(sizeof(ipc_router_packet_type) + area));
  if (p == nullptr) return nullptr;
  std::memset(p, 0, sizeof *p);
  p->buffer = reinterpret_cast<uint8_t *>(p + 1);
  p->data = p->buffer;
  p->room = area;
  p->magic = IPC_ROUTER_PACKET_MAGIC;
  return p;
}

// The callback and its arguments are copied out first because the record is already freed when the
// callback runs. A segment with its own data area has no callback. A wrong magic is only counted;
// the release goes ahead.
void seg_free(ipc_router_packet_type *p) {
  ipc_router_free_cb_type cb = p->free_cb;
  void *buf = p->buffer;
  void *cookie = p->cookie;
  if (p->magic != IPC_ROUTER_PACKET_MAGIC) g_bad_frees++;
  p->magic = 0;
  zelt_free(p);
  if (cb) cb(buf, cookie);
}

// Needs a non-null segment.
ipc_router_packet_type *last_seg(ipc_router_packet_type *p) {
  while (p->next) p = p->next;
  return p;
}

}  // namespace

extern "C" {

// Room counts from data to the end of the area, so the headroom is taken off it. With headroom 30
// and size 5 the area is 36 bytes and room is 6. The length stays 0 until the caller fills the
// packet.
ipc_router_packet_type *ipc_router_packet_new(uint32_t headroom, uint32_t size) {
  ipc_router_packet_type *p = seg_alloc(round4(size + headroom));
  if (p == nullptr) return nullptr;
  p->data = p->buffer + headroom;
  p->room -= headroom;
  return p;
}

int ipc_router_packet_attach(ipc_router_packet_type **pkt, void *buf, uint32_t size,
                             ipc_router_free_cb_type free_cb, void *cookie) {
  if (pkt == nullptr || buf == nullptr || size == 0 || free_cb == nullptr) return IPC_ROUTER_STATUS_INVALID_PARAM;
  ipc_router_packet_type *p = *pkt;
  if (p == nullptr) {
    // No data area is needed, since buffer and data are about to point at the external memory.
    p = seg_alloc(0);
    if (p == nullptr) return IPC_ROUTER_STATUS_NO_MEM;
    *pkt = p;
  }
  p->data = p->buffer = static_cast<uint8_t *>(buf);
  p->length = p->room = size;
  p->free_cb = free_cb;
  p->cookie = cookie;
  return IPC_ROUTER_STATUS_SUCCESS;
}

uint32_t ipc_router_packet_copy_header(ipc_router_packet_type **pkt, const void *buf, uint32_t len) {
  if (pkt == nullptr || buf == nullptr || len == 0) return 0;
  ipc_router_packet_type *p = *pkt;
  // The header goes into the first segment only if the gap before data can hold it whole. External
  // buffers are excluded, as they belong to someone else. With a gap of 32 and a 20-byte header,
  // data moves back to offset 12, and length and room both grow by 20. Otherwise a new segment is
  // put in front.
  if (p && p->free_cb == nullptr && static_cast<uint32_t>(p->data - p->buffer) >= len) {
    p->data -= len;
    p->length += len;
    p->room += len;
    std::memcpy(p->data, buf, len);
    return len;
  }
  ipc_router_packet_type *n = seg_alloc(round4(len));
  if (n == nullptr) return 0;
  std::memcpy(n->data, buf, len);
  n->length = len;
  n->next = p;
  *pkt = n;
  return len;
}

uint32_t ipc_router_packet_copy_payload(ipc_router_packet_type **pkt, const void *buf, uint32_t len) {
  if (pkt == nullptr || buf == nullptr || len == 0) return 0;
  const auto *src = static_cast<const uint8_t *>(buf);
  uint32_t done = 0;
  ipc_router_packet_type *last = *pkt ? last_seg(*pkt) : nullptr;
  // Fills the spare room of the last segment before allocating. With room 16, length 10 and 9
  // bytes to add, 6 go here and 3 into a new segment. A trimmed external segment may show spare
  // room too, but its buffer is not ours to write.
  if (last && last->free_cb == nullptr && last->room > last->length) {
    const uint32_t n = last->room - last->length < len ? last->room - last->length : len;
    std::memcpy(last->data + last->length, src, n);
    last->length += n;
    done = n;
  }
  if (done < len) {
    ipc_router_packet_type *n = seg_alloc(round4(len - done));
    if (n == nullptr) return 0;
    std::memcpy(n->data, src + done, len - done);
    n->length = len - done;
    if (last) last->next = n;
    else *pkt = n;
  }
  return len;
}

// Consumes bytes from the front; a null buf discards them. Segments of 10 and 20 bytes read for 15
// leave only the second, with 15 bytes. The handle becomes null once the last segment is used up.
uint32_t ipc_router_packet_read(ipc_router_packet_type **pkt, void *buf, uint32_t len) {
  if (pkt == nullptr) return 0;
  auto *dst = static_cast<uint8_t *>(buf);
  uint32_t done = 0;
  while (*pkt && done < len) {
    ipc_router_packet_type *p = *pkt;
    const uint32_t n = p->length < len - done ? p->length : len - done;
    if (dst && n) std::memcpy(dst + done, p->data, n);
    p->data += n;
    p->length -= n;
    // Room shrinks with length so that data plus room still marks the end of the area. The bytes
    // passed over become headroom that copy_header can reuse.
    p->room -= n;
    done += n;
    if (p->length == 0) {
      *pkt = p->next;
      // For an external buffer this is where it goes back to its owner, so pointers into it must
      // not be kept across a read.
      seg_free(p);
    }
  }
  return done;
}

// Copies across segments without consuming anything, and returns less than len if the chain is
// shorter.
uint32_t ipc_router_packet_copy_out(const ipc_router_packet_type *pkt, void *buf, uint32_t len) {
  auto *dst = static_cast<uint8_t *>(buf);
  uint32_t done = 0;
  for (; pkt && done < len; pkt = pkt->next) {
    const uint32_t n = pkt->length < len - done ? pkt->length : len - done;
    std::memcpy(dst + done, pkt->data, n);
    done += n;
  }
  return done;
}

// Looks at the first segment only: it gives null when the bytes are split over segments, even if
// the chain holds enough.
void *ipc_router_packet_peek(ipc_router_packet_type *pkt, uint32_t len) {
  if (pkt == nullptr || pkt->length < len) return nullptr;
  return pkt->data;
}

uint32_t ipc_router_packet_length(const ipc_router_packet_type *pkt) {
  uint32_t n = 0;
  for (; pkt; pkt = pkt->next) n += pkt->length;
  return n;
}

// Cuts from the tail. Segments of 10 and 20 bytes trimmed to 15 keep 10 and 5. A chain already
// shorter than len is left as it is.
void ipc_router_packet_trim(ipc_router_packet_type **pkt, uint32_t len) {
  if (pkt == nullptr || *pkt == nullptr) return;
  if (len == 0) {
    ipc_router_packet_free(pkt);
    return;
  }
  ipc_router_packet_type *p = *pkt;
  uint32_t seen = 0;
  while (p) {
    // Equality counts as the cut point too, so a segment ending exactly at len keeps its length
    // and only those after it are freed.
    if (seen + p->length >= len) {
      p->length = len - seen;
      ipc_router_packet_type *rest = p->next;
      p->next = nullptr;
      ipc_router_packet_free(&rest);
      return;
    }
    seen += p->length;
    p = p->next;
  }
}

// Flattens the chain into one segment with headroom, so a header can be added to the copy without
// another allocation. The source is untouched, and a null source gives an empty packet.
ipc_router_packet_type *ipc_router_packet_dup(const ipc_router_packet_type *pkt) {
  const uint32_t len = ipc_router_packet_length(pkt);
  ipc_router_packet_type *n = ipc_router_packet_new(IPC_ROUTER_HEADROOM, len);
  if (n == nullptr) return nullptr;
  n->length = ipc_router_packet_copy_out(pkt, n->data, len);
  return n;
}

void ipc_router_packet_free(ipc_router_packet_type **pkt) {
  if (pkt == nullptr) return;
  ipc_router_packet_type *p = *pkt;
  *pkt = nullptr;
  while (p) {
    // Must be read before seg_free, which releases the record that holds it.
    ipc_router_packet_type *next = p->next;
    seg_free(p);
    p = next;
  }
}

uint32_t ipc_router_packet_bad_frees(void) { return g_bad_frees.load(); }

// A failure leaves the packet as it was, since copy_header allocates before it changes the chain.
int ipc_router_protocol_encode(const ipc_router_header_type *h, ipc_router_packet_type **pkt) {
  uint8_t hdr[IPC_ROUTER_MAX_HEADER_SIZE];
  const uint32_t n = ipc_router_wire_encode_header(h, hdr);
  if (n == 0) return IPC_ROUTER_STATUS_FAILURE;
  return ipc_router_packet_copy_header(pkt, hdr, n) == n ? IPC_ROUTER_STATUS_SUCCESS : IPC_ROUTER_STATUS_NO_MEM;
}

int ipc_router_protocol_decode(ipc_router_packet_type **pkt, ipc_router_header_type *h) {
  if (pkt == nullptr || *pkt == nullptr || h == nullptr) return IPC_ROUTER_STATUS_INVALID_PARAM;
  // The longest header with options is far below this; longer option
  // chains are malformed input and fail as short.
  uint8_t hdr[64];
  // Copied to a flat buffer because the header may span segments.
  const uint32_t have = ipc_router_packet_copy_out(*pkt, hdr, sizeof hdr);
  uint32_t consumed = 0;
  const int rc = ipc_router_wire_decode_header(hdr, have, h, &consumed);
  if (rc != IPC_ROUTER_WIRE_OK) return rc;
  // The header is dropped only after it decodes, so on an error the caller still has the whole
  // packet to free.
  ipc_router_packet_read(pkt, nullptr, consumed);
  return IPC_ROUTER_STATUS_SUCCESS;
}

}  // extern "C"
