// The event service: reports are tested against the event mask, stamped,
// copied into a record of the diagnostic heap and queued; the diagnostic
// task drains the queue into report packets of several events each, with
// short time stamps where the high bits repeat.
//
// Ownership: a record belongs to the queue from event_q_put until the
// drain takes it off; the drain frees it once it is serialised into a
// packet (or discarded). The diagnostic task alone takes records off.
//
// Locking: reports come from any thread and from interrupt handlers, which
// may not take a kernel mutex, so the queue links, the byte count, the
// drop counters and the two markers share one critical section that masks
// interrupts (one core: masking excludes everyone). It is a leaf and held
// for a few stores only; the heap takes its own interrupt-safe lock.
//
// Bound: the queue holds what the diagnostic heap holds (kHeapBytes). At
// the bound a report is counted as a drop; the first record that fits
// again is preceded by event 0 carrying the drop count and the time of the
// first drop.
//
// Decisions:
// - Packets are built in the outbound ring (diagbuf), so they keep their
//   place among messages and logs and share its flow control: while the
//   ring has no room the events wait in the queue. A packet is therefore
//   also bounded by the ring's largest record.
// - A packet holds events of one extended version and one parameter: an
//   extended event under another parameter starts a new packet, or it
//   would be reported under the first one's parameter.
#include <atomic>
#include <cstring>

#include "diag.h"
#include "diag_internal.h"
#include "err.h"
#include "memheap.h"
#include "msg.h"
#include "rtos/rtos.h"
#include "zelt.h"
#include "zelt_bytes.h"

namespace {

constexpr uint8_t kEventCode = 0x60;
constexpr uint8_t kExtCode = 0x98;
constexpr uint32_t kHdrBytes = 3;
constexpr uint32_t kExtHdrBytes = 11;
constexpr uint32_t kMaxPayload = 255;
constexpr uint32_t kQueueOverhead = 5;  // byte count per record beyond its payload
constexpr uint16_t kDropEventId = 0;
constexpr uint32_t kHeapBytes = 32768;
constexpr uint16_t kShortTimeBit = 0x8000;
constexpr uint64_t kShortTimeRef = ~0xFFFFull;  // bits 16-63 must match for a short time
// A packet must fit one ring record.
constexpr uint32_t kPacketCap = DIAGBUF_MAX_ALLOC - kExtHdrBytes;

struct EventRec {
  EventRec *next;
  uint8_t stream;
  uint16_t ext_version;
  uint32_t ext_param;
  uint16_t id;
  uint64_t ts;
  uint8_t length;
  uint8_t payload[];
};

// Critical section of the event state (see the top).
struct IrqGuard {
  IrqGuard() : posture(rtos_interrupt_control(RTOS_INT_DISABLE)) {}
  ~IrqGuard() { rtos_interrupt_control(posture); }
  IrqGuard(const IrqGuard &) = delete;
  IrqGuard &operator=(const IrqGuard &) = delete;
  uint32_t posture;
};

alignas(16) uint8_t g_heap_area[kHeapBytes];
mem_heap_state g_heap;
std::atomic<int> g_ready{0};

// Queue and markers (under IrqGuard).
EventRec *g_head = nullptr, *g_tail = nullptr;
uint32_t g_q_bytes = 0;
EventRec *g_end_marker = nullptr, *g_disable_marker = nullptr;
uint32_t g_drops_pending = 0, g_drops_total = 0, g_allocs = 0;
uint64_t g_first_drop_ts = 0;
bool g_heap_failed = false;

// Stream bits (bit 0: the tool's port) and the packet limits.
std::atomic<uint8_t> g_stream{0};
std::atomic<uint32_t> g_threshold{128}, g_max_events{50}, g_max_bytes{512}, g_stale_ms{1000};

constexpr auto put16 = zelt_put_le16;

void sat_add(uint32_t &c, uint32_t n) { c = c > 0xFFFFFFFFu - n ? 0xFFFFFFFFu : c + n; }

// After a failure the heap is tried again only when it reports room.
void *heap_alloc(uint32_t size) {
  if (g_heap_failed) {
    mem_heap_stats s;
    mem_heap_stats_get(&g_heap, &s);
    if (s.largest_free < size + MEM_BLOCK_HEADER_BYTES) return nullptr;
  }
  void *p = mem_malloc(&g_heap, size);
  g_heap_failed = p == nullptr;
  return p;
}

void q_append(EventRec *r) {
  r->next = nullptr;
  if (g_tail)
    g_tail->next = r;
  else
    g_head = r;
  g_tail = r;
  g_q_bytes += r->length + kQueueOverhead;
}

// Takes the first record off; null when empty.
EventRec *q_take() {
  IrqGuard g;
  EventRec *r = g_head;
  if (!r) return nullptr;
  g_head = r->next;
  if (!g_head) g_tail = nullptr;
  g_q_bytes -= r->length + kQueueOverhead;
  return r;
}

EventRec *new_record(uint32_t length) {
  auto *r = static_cast<EventRec *>(diag_heap_malloc(sizeof(EventRec) + length));
  if (r) r->length = (uint8_t)length;
  return r;
}

// Allocates the record of a new event, preceded by the drop report while
// drops are pending; counts a drop when nothing fits.
EventRec *event_alloc(uint32_t length, EventRec **drop_rec) {
  *drop_rec = nullptr;
  IrqGuard g;
  if (g_drops_pending) {
    EventRec *d = new_record(4);
    EventRec *r = d ? new_record(length) : nullptr;
    if (d && r) {
      d->stream = 1;
      d->ext_version = 0;
      d->ext_param = 0;
      d->id = kDropEventId;
      d->ts = g_first_drop_ts;
      zelt_put_le32(d->payload, g_drops_pending);
      sat_add(g_allocs, 2);
      g_drops_pending = 0;
      *drop_rec = d;
      return r;
    }
    if (d) diag_heap_free(d);
  } else if (EventRec *r = new_record(length)) {
    sat_add(g_allocs, 1);
    return r;
  }
  if (!g_drops_pending) g_first_drop_ts = diag_time_stamp();
  sat_add(g_drops_pending, 1);
  sat_add(g_drops_total, 1);
  return nullptr;
}

uint16_t id_word(const EventRec *r) {
  const uint16_t len_code = r->length > 2 ? 3 : r->length;
  return (uint16_t)((r->id & 0xFFF) | (len_code << 13));
}

uint32_t body_bytes(const EventRec *r) { return 2u + r->length + (r->length > 2 ? 1u : 0u); }

bool same_packet(const EventRec *a, const EventRec *b) {
  return a->ext_version == b->ext_version && (a->ext_version == 0 || a->ext_param == b->ext_param);
}

// Discards records that may not go out (events off, or not for the port)
// from the head, up to and including the end marker.
void discard_head() {
  for (;;) {
    EventRec *r;
    bool was_end = false;
    {
      IrqGuard g;
      r = g_head;
      if (!r || !g_end_marker) return;
      if ((g_stream.load() & 1) && (r->stream & 1)) return;
      g_head = r->next;
      if (!g_head) g_tail = nullptr;
      g_q_bytes -= r->length + kQueueOverhead;
      if (r == g_end_marker) {
        g_end_marker = nullptr;
        was_end = true;
      }
      if (r == g_disable_marker) {
        g_disable_marker = nullptr;
        event_control(0, 1);
      }
    }
    diag_heap_free(r);
    if (was_end) return;
  }
}

struct Sizing {
  uint32_t count = 0;
  uint32_t bytes = 0;
};

// Sizes the packet that starts at the head. Only records up to the end
// marker count; the caller has discarded what may not go out at the head.
Sizing size_packet() {
  Sizing s;
  IrqGuard g;
  const EventRec *first = g_head;
  if (!first || !g_end_marker) return s;
  uint64_t ref = 0;
  const uint32_t max_events = g_max_events.load(), max_bytes = g_max_bytes.load();
  const uint32_t cap = max_bytes < kPacketCap ? max_bytes : kPacketCap;
  for (const EventRec *r = first; r; r = r->next) {
    if (!(r->stream & 1) || !same_packet(first, r)) break;
    const bool full = s.count == 0 || (r->ts & kShortTimeRef) != (ref & kShortTimeRef);
    const uint32_t n = body_bytes(r) + (full ? 8u : 2u);
    if (s.count && s.bytes + n > cap) break;
    if (full) ref = r->ts;
    s.bytes += n;
    s.count++;
    if (r == g_end_marker || s.count >= max_events || s.bytes >= cap) break;
  }
  return s;
}

uint8_t *serialise(uint8_t *p, const EventRec *r, uint64_t &ref, bool first) {
  const bool full = first || (r->ts & kShortTimeRef) != (ref & kShortTimeRef);
  put16(p, (uint16_t)(id_word(r) | (full ? 0 : kShortTimeBit)));
  p += 2;
  if (full) {
    ref = r->ts;
    zelt_put_le64(p, r->ts);
    p += 8;
  } else {
    put16(p, (uint16_t)(r->ts >> 8));
    p += 2;
  }
  if (r->length > 2) *p++ = r->length;
  std::memcpy(p, r->payload, r->length);
  return p + r->length;
}

// Builds one packet in the ring; false when there is nothing to send or
// the ring has no room now.
bool send_packet() {
  discard_head();
  const Sizing s = size_packet();
  if (!s.count) return false;
  uint16_t ext_version;
  uint32_t ext_param;
  {
    IrqGuard g;
    ext_version = g_head->ext_version;
    ext_param = g_head->ext_param;
  }
  const uint32_t hdr = ext_version ? kExtHdrBytes : kHdrBytes;
  auto *pkt = static_cast<uint8_t *>(
      diagbuf_alloc_code(ext_version ? kExtCode : kEventCode, hdr + s.bytes, 0, DIAGBUF_KIND_MSG, 0, 0));
  if (!pkt) {
    diag_internal::flow_blocked();  // retried with the ring's drain
    return false;
  }
  uint8_t *p = pkt;
  if (ext_version) {
    p[1] = (uint8_t)ext_version;
    put16(p + 2, 1);
    zelt_put_le32(p + 4, ext_param);
    p += 8;
    p[0] = kEventCode;
  }
  put16(p + 1, (uint16_t)s.bytes);
  p += kHdrBytes;
  uint64_t ref = 0;
  bool disable = false;
  for (uint32_t i = 0; i < s.count; i++) {
    EventRec *r = q_take();
    p = serialise(p, r, ref, i == 0);
    {
      IrqGuard g;
      if (r == g_end_marker) g_end_marker = nullptr;
      if (r == g_disable_marker) {
        g_disable_marker = nullptr;
        disable = true;
      }
    }
    diag_heap_free(r);
  }
  diagbuf_commit(pkt);
  if (disable) event_control(0, 1);
  return true;
}

void stale_timer_start() {
  const uint32_t ms = g_stale_ms.load();
  if (ms) diag_internal::event_stale_timer_start(ms);
}

}  // namespace

extern "C" {

void *diag_heap_malloc(uint32_t size) {
  if (g_ready.load(std::memory_order_acquire) != 2) return nullptr;
  return heap_alloc(size);
}

void diag_heap_free(void *p) {
  if (p) mem_free(&g_heap, p);
}

void event_init(void) {
  int expected = 0;
  if (!g_ready.compare_exchange_strong(expected, 1)) return;
  mem_heap_init(&g_heap, g_heap_area, sizeof g_heap_area, nullptr);
  mem_heap_use_isr_lock(&g_heap);
  g_ready.store(2, std::memory_order_release);
  diag_sleep_vote(DIAG_SLEEP_CLIENT_EVENT, 1);
}

int event_report_payload_ext(uint16_t id, uint8_t length, const void *payload, uint32_t version,
                             const uint32_t *param) {
  if (version > 1 || (version == 1 && !param)) return 0;
  if (!event_is_enabled(id)) return 0;
  if (g_ready.load(std::memory_order_acquire) != 2) return 0;
  if (!length || !payload) length = 0;
  if (length > kMaxPayload) length = kMaxPayload;
  EventRec *drop = nullptr;
  EventRec *r = event_alloc(length, &drop);
  if (!r) return 0;
  r->stream = 1;
  r->ext_version = (uint16_t)version;
  r->ext_param = version == 1 ? *param : 0;
  r->id = id;
  r->ts = diag_time_stamp();
  if (length) std::memcpy(r->payload, payload, length);
  {
    IrqGuard g;
    if (drop) q_append(drop);
    q_append(r);
  }
  event_q_check();
  return 1;
}

void event_report_payload(uint16_t id, uint8_t length, const void *payload) {
  event_report_payload_ext(id, length, payload, 0, nullptr);
}
int event_report_ext(uint16_t id, uint32_t version, const uint32_t *param) {
  return event_report_payload_ext(id, 0, nullptr, version, param);
}
void event_report(uint16_t id) { event_report_payload(id, 0, nullptr); }

void event_q_check(void) {
  uint32_t bytes;
  bool empty;
  {
    IrqGuard g;
    bytes = g_q_bytes;
    empty = g_head == nullptr;
  }
  // With the port's stream off nothing waits for a packet: the drain
  // discards the queue at once, and no timer runs while no tool listens.
  if (bytes >= g_threshold.load() || (!empty && !(g_stream.load() & 1)))
    event_q_send_now();
  else if (!empty)
    stale_timer_start();
}

void event_q_send_now(void) {
  {
    IrqGuard g;
    if (!g_end_marker) g_end_marker = g_tail;
  }
  // The kernel's signal set is safe from interrupt handlers, so the task is
  // signalled directly in either context.
  diag_set_sigs(DIAG_EVENT_TIMER_SIG);
}

void event_q_mark_disable(void) {
  bool empty;
  {
    IrqGuard g;
    empty = g_tail == nullptr;
    if (!empty) g_disable_marker = g_tail;
  }
  if (empty) event_control(0, 1);
}

int event_drain(void) {
  // Whole packets go out while the ring takes them; a full ring leaves the
  // rest queued until its drain makes room.
  for (int sent = 0;; sent++) {
    if (!send_packet()) {
      bool again;
      {
        IrqGuard g;
        again = g_end_marker == nullptr && g_head != nullptr;
      }
      if (again) event_q_check();
      return sent;
    }
  }
}

void event_stale_expired(void) { event_q_send_now(); }

void event_control(uint8_t value, uint8_t mask) {
  mask &= 3;
  const uint8_t now = (uint8_t)((g_stream.load() & ~mask) | (value & mask));
  g_stream = now;
  if (g_ready.load() != 2) return;
  if (!now)
    event_q_send_now();
  else
    event_q_check();
}

void event_enable_reporting(uint8_t value, uint8_t mask) { event_control(value, mask); }
int event_reporting_enabled(void) { return g_stream.load() & 1; }

void event_config(uint32_t threshold, uint32_t max_events, uint32_t max_bytes) {
  g_threshold = threshold;
  g_max_events = max_events ? max_events : 1;
  g_max_bytes = max_bytes;
}

void event_set_stale_time(uint32_t ms) {
  g_stale_ms = ms;
  if (!ms) diag_internal::event_stale_timer_stop();
}

uint32_t event_get_alloc_count(void) {
  IrqGuard g;
  return g_allocs;
}
uint32_t event_get_drop_count(void) {
  IrqGuard g;
  return g_drops_total;
}
void event_reset_counts(void) {
  IrqGuard g;
  g_allocs = 0;
  g_drops_total = 0;
}

void event_counters(uint32_t out[2]) {
  IrqGuard g;
  out[0] = g_drops_total;
  out[1] = g_allocs;
}
void event_counters_reset(void) { event_reset_counts(); }

}  // extern "C"
