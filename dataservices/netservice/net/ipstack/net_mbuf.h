// Memory buffers (mbufs): small records that describe bytes inside packet
// buffers, chained into segments and socket-buffer records.
//
// An mbuf never holds data of its own: `data`/`len` point into `pkt` (or
// into nothing for an mbuf taken with length 0). Several mbufs may point
// into one packet buffer; the packet's `refs` counts them and m_free
// releases one reference. Every allocated mbuf is on the in-use queue until
// m_free, so dtom can find it and the figures can count it.
//
// Bound: the records come from the memory-buffer reserve of the packet
// pools (half as many again as packet buffers, 117 with the default
// profile); at the bound m_getnbuf returns null and callers fail with
// "no buffers" (1), never wait inside the allocator.
//
// Locks: the in-use queue and the reserve are guarded by resource lock 2,
// which every call here takes itself (the mutexes are recursive).
#ifndef NET_MBUF_H
#define NET_MBUF_H

#include <cstdint>

#include "pkt_buf.h"

namespace net {

// Types of an mbuf.
enum : uint8_t {
  MT_FREE = 0,
  MT_DATA = 1,
  MT_HEADER = 2,   // a stream send's piece
  MT_PKTHDR = 3,   // packet header of an outgoing segment
  MT_SONAME = 9,   // a socket address (36 bytes)
  MT_MAX = 13,
};

// Packet flag (pkt_buf.flags) of the last packet of a datagram record.
constexpr uint16_t PKT_F_EOR = 0x0100u;
// Packet flag: the send path must not coalesce into this packet.
constexpr uint16_t PKT_F_NOCOALESCE = 0x0400u;

struct mbuf {
  mbuf *next;        // in-use queue link (first word: net_queue element)
  pkt_buf *pkt;      // the packet buffer, null for an mbuf without data
  uint32_t len;      // valid bytes
  uint8_t *data;     // first valid byte, inside pkt's area
  uint8_t *base;     // start of pkt's data area
  uint32_t size;     // size of pkt's data area
  mbuf *chain_next;  // next mbuf of the same record or segment
  mbuf *rec_next;    // first mbuf of the next record (socket buffers)
  uint8_t type;      // MT_*; MT_FREE on a free record
  mbuf *q_prev;      // in-use queue back link (O(1) removal)
};

// Figures of the memory-buffer records, for diagnostics.
struct mbuf_figures {
  uint32_t in_use;      // allocated now
  uint32_t allocs;      // allocations ever
  uint32_t frees;       // frees ever
  uint32_t copies;      // m_copy parts that copied bytes
  uint32_t clones;      // m_copy parts that shared a packet
  uint32_t reserve;     // records the reserve can still hand out
};
void mbuf_figures_get(mbuf_figures *out);
uint32_t mbuf_in_use_peek();  // in_use read without lock 2

// TCP counters per interface slot, in the order of the MIB-II TCP group.
constexpr int TCP_MIB_WORDS = 16;
enum tcp_mib_word {
  tcpRtoAlgorithm, tcpRtoMin, tcpRtoMax, tcpMaxConn, tcpActiveOpens, tcpPassiveOpens,
  tcpAttemptFails, tcpEstabResets, tcpCurrEstab, tcpInSegs, tcpOutSegs, tcpRetransSegs,
  tcpInErrs, tcpOutRsts, tcpMibSpare14, tcpMibSpare15
};
extern uint32_t tcp_mib[6][TCP_MIB_WORDS];
void tcp_mib_init();  // 5, 1000, 60000, -1 in the first four words

// Clears the open-socket list and the TCP counter blocks (TCP empties its
// own control-block list in its init); run once by the stack's start-up
// before any socket exists.
void mbuf_init();

// An mbuf of `type` (1..13, else net_panic "m_getnbuf bad type"): with len
// > 0 over a fresh packet buffer of at least len bytes (pkt->len = len,
// mbuf len 0), else without packet. Null when no buffer or record is left.
mbuf *m_getnbuf(int type, uint32_t len);
// An mbuf holding a copy of len bytes (len = its length).
mbuf *m_get_copy(const void *data, uint32_t len, int type);
// An mbuf wrapping packet buffer p (a reference taken over: p is owned by
// the mbuf afterwards); data/len are p's. Null when no record is left (p
// untouched, still the caller's).
mbuf *m_wrap(pkt_buf *p, int type);
// Frees one mbuf (net_panic "m_free: missing" when it is not in use) and
// returns its chain_next.
mbuf *m_free(mbuf *m);
void m_free_chain(mbuf *m);
// A new chain of len bytes from offset: aligned parts of unshared packets
// are shared (clone), others copied. Null for len 0 or no memory (partial
// chain freed); net_panic "m_copy: bad len" past the chain.
mbuf *m_copy(mbuf *m, uint32_t offset, uint32_t len);
// n > 0 trims n bytes at the front, n < 0 -n bytes at the end.
void m_trim(mbuf *m, int32_t n);
// Keeps a single-owner packet's own data and lengths in step with its mbuf.
void m_sync_pkt(mbuf *m);
// Bytes described by a chain (through chain_next).
uint32_t m_length(const mbuf *m);
// The in-use mbuf whose packet area holds address (net_panic "dtom").
mbuf *dtom(const void *address);

// Doubly linked list helpers of TCP reassembly and control-block lists:
// every element begins with {next, prev}.
struct list_link {
  list_link *next;
  list_link *prev;
};
void list_insert(list_link *element, list_link *after);
void list_remove(list_link *element);

// The memory-buffer reserve of the packet pools: take one record's place
// (false at the bound) and give it back.
bool pk_mbuf_take();
void pk_mbuf_return();
uint32_t pk_mbuf_reserve();
// Run by pk_free after buffers went back to their pools (no lock held):
// wakes the senders that wait for packet buffers. Cheap when none waits.
void so_pkt_returned();

// A packet for `payload` bytes with `room` bytes in front of the first
// buffer's data: one buffer when it fits, else a chain of the largest
// buffers (lengths set, bytes not). Null when the buffers are short.
pkt_buf *pk_chain_alloc(uint32_t payload, uint32_t room);

// Packet-pool queries of the socket layer and TCP.
uint32_t pk_free_count();         // free packet buffers over all pools
uint32_t pk_total_count();        // packet buffers of all pools
uint32_t pk_unreserved_bytes();   // size x (count - reserve-held) over pools
// Size of the last pool with a free buffer, 0 none. spare_largest: the
// last pool counts only while more than a quarter of its buffers are free,
// the share a send leaves to the segments TCP builds and to input.
uint32_t pk_largest_free_size(bool spare_largest = false);
uint32_t pk_first_free_size();    // size of the first pool with a free buffer, 1 none
// Free buffers of the pools whose buffers hold at least min_size bytes, less
// a quarter of each such pool's buffers (the share left to the segments TCP
// builds and to other input): what a receive window may promise to fill.
uint32_t pk_spare_free_of(uint32_t min_size);

}  // namespace net

#endif
