// nettest's TCP commands (nettest_tcp.h): the connection list and the
// stack-wide TCP counters, encoded byte by byte, little-endian.
#include "nettest_tcp.h"

#include <cstring>
#include <vector>

#include "diag.h"
#include "nettest.h"
#include "net_tcp.h"

namespace {

constexpr uint32_t kHdr = 4;
constexpr uint32_t kEntryBytes = 4 + 6 + 6 + 12 * 4 + 6 * 4 + 5 * 4 + 3 * 4 + 2 + 1 + 2 * 16;

struct Out {
  uint8_t *p;
  void u8(uint8_t v) { *p++ = v; }
  void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v));
    u8(static_cast<uint8_t>(v >> 8));
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; i++) u8(static_cast<uint8_t>(v >> (8 * i)));
  }
  void bytes(const void *src, uint32_t n) {
    std::memcpy(p, src, n);
    p += n;
  }
};

uint16_t cmd_of(const uint8_t *q) { return static_cast<uint16_t>(q[2] | q[3] << 8); }

void *conns(const uint8_t *q) {
  tcp_conn_info list[NETTEST_TCP_CONNS];
  const int total = tcp_conn_list(list, NETTEST_TCP_CONNS);
  const uint32_t n = static_cast<uint32_t>(total < NETTEST_TCP_CONNS ? total : NETTEST_TCP_CONNS);
  auto *r = static_cast<uint8_t *>(diagpkt_subsys_alloc(NETTEST_DIAG_SUBSYS_ID, cmd_of(q), kHdr + 8 + n * kEntryBytes));
  if (!r) return nullptr;
  Out o{r + kHdr};
  o.u32(static_cast<uint32_t>(total));
  o.u32(n);
  for (uint32_t i = 0; i < n; i++) {
    const tcp_conn_info &c = list[i];
    o.u32(c.state);
    o.bytes(&c.laddr, 4);
    o.u16(c.lport);
    o.bytes(&c.faddr, 4);
    o.u16(c.fport);
    for (uint32_t v : {c.snd_una, c.snd_nxt, c.snd_max, c.snd_wnd, c.snd_cwnd, c.snd_ssthresh, c.rcv_nxt, c.rcv_wnd,
                       c.rcv_adv, c.rto_ms, c.srtt_ms, c.maxseg})
      o.u32(v);
    for (uint32_t t : c.timers) o.u32(t);
    for (uint32_t v : {c.rto_left_ms, c.rxt_count, c.persist_probes, c.dupacks, c.flags, c.snd_cc, c.rcv_cc,
                       c.reass_segments})
      o.u32(v);
    o.u8(c.snd_scale);
    o.u8(c.rcv_scale);
    o.u8(c.ip_version);
    o.bytes(c.laddr6, 16);
    o.bytes(c.faddr6, 16);
  }
  return r;
}

void *counters(const uint8_t *q) {
  const int n = tcp_counter_count();
  uint32_t names = 0;
  for (int i = 0; i < n; i++) names += static_cast<uint32_t>(std::strlen(tcp_counter_name(i)) + 1);
  auto *r = static_cast<uint8_t *>(
      diagpkt_subsys_alloc(NETTEST_DIAG_SUBSYS_ID, cmd_of(q), kHdr + 8 + 4 * static_cast<uint32_t>(n) + names));
  if (!r) return nullptr;
  Out o{r + kHdr};
  o.u32(static_cast<uint32_t>(n));
  o.u32(tcp_last_drop_reason());
  for (int i = 0; i < n; i++) o.u32(tcp_counter_get(i));
  for (int i = 0; i < n; i++) o.bytes(tcp_counter_name(i), static_cast<uint32_t>(std::strlen(tcp_counter_name(i)) + 1));
  return r;
}

}  // namespace

extern "C" void *nettest_tcp_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != kHdr) return diagpkt_alloc_text(0x15, req, len);
  return cmd_of(q) == NETTEST_TCP_CONNS_CMD ? conns(q) : counters(q);
}
