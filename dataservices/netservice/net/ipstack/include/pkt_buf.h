/*
 * Packet buffers of the IP stack and the intrusive queue the stack uses.
 *
 * Every packet byte of the stack lives in a pkt_buf taken from one of at
 * most three fixed pools (one per buffer size, sorted by size). A packet is
 * one buffer or a chain linked through chain_next; the first buffer holds
 * total_len, the metadata (net, peer, type) and the header pointers.
 *
 * Ownership: a packet has one owner at a time. Whoever is handed a packet
 * (a protocol input, a link driver's pkt_send, net_rx_enqueue) owns it and
 * must pass it on or release it with pk_free; after a call that consumes a
 * packet the caller never touches it again, whatever the result. refs above
 * 1 means several holders share the same buffer; pk_free releases one
 * reference.
 *
 * Locks: resource lock 2 (net_port.h) guards the pools, their statistics and
 * the memory-buffer record queue; every pk_* call that allocates or frees
 * takes it itself (nested takes are fine). The pk_* chain helpers that do
 * not allocate take no lock: the chain is the caller's.
 */
#ifndef NET_PKT_BUF_H
#define NET_PKT_BUF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct net_if;

/* Five words: head, tail, count, highest and lowest count ever. Elements
 * are linked through their first word. No lock of its own: a queue shared
 * between tasks is guarded by its owner's resource lock. */
typedef struct net_queue {
  void *head;
  void *tail;
  int32_t count;
  int32_t max_count;
  int32_t min_count;
} net_queue;
void net_q_put(net_queue *q, void *element);
void *net_q_get(net_queue *q);

/* Flags of a pkt_buf. */
#define PKT_F_ALLOCATED 0x0010u
#define PKT_F_RESTORE 0x0040u   /* data and lengths restored to the whole area on release */
#define PKT_F_EXT_BLOCK 0x0800u /* ext_block is freed with NP_FREE on release */

/* Link-level packet types, network order as stored in `type` (host value
 * shown; compare with net_htons). */
#define NET_TYPE_IPV4 0x0800u
#define NET_TYPE_ARP 0x0806u
#define NET_TYPE_IPV6 0x86DDu

typedef struct pkt_buf {
  struct pkt_buf *q_next;     /* net_queue link; null while in no queue */
  struct pkt_buf *chain_prev; /* previous buffer of the packet (none for the first) */
  struct pkt_buf *chain_next; /* next buffer of the packet */
  uint8_t *buffer;            /* start of the data area, fixed */
  uint32_t buf_size;          /* size of the area = size of the owning pool */
  uint8_t *data;              /* current data start inside the area */
  uint32_t total_len;         /* whole packet (first buffer) */
  uint32_t len;               /* bytes of data in this buffer */
  uint8_t *nethdr;            /* network header, set by the receive path */
  struct net_if *net;         /* interface the packet came from or goes to */
  uint32_t peer;              /* IPv4 peer or next hop, network order */
  uint16_t type;              /* link-level type, network order */
  uint16_t refs;              /* 1 after allocation */
  uint16_t flags;             /* PKT_F_* */
  uint32_t proto_word1;
  uint8_t *ip6hdr;
  uint32_t proto_word2;
  uint32_t ip6_mtu; /* 1280 after allocation */
  void *ext_block;
  uint32_t proto_word3;
  uint32_t id; /* pool index * 100 + number in the pool */
} pkt_buf;

/* One (count, size) entry of a pool table. */
typedef struct pk_pool_entry {
  uint32_t count;
  uint32_t size;
} pk_pool_entry;

#define PK_MAX_POOLS 3
#define PK_MIN_SIZE 128u
#define PK_MAX_SIZE 5120u
#define PK_MAX_COUNT 60u

/* Pools. */
int pk_pools_create(const pk_pool_entry *table, int entries);
int pk_pools_remove(const pk_pool_entry *table, int entries);
int pk_init(uint32_t size, uint32_t count);
int pk_reserve(uint32_t size, uint32_t count, int remove);
/* -1: free bytes of all pools; a pool index: that pool's free bytes; else -1. */
int pk_free_bytes(int pool);

/* Figures of one pool, for diagnostics (pool index 0..2, ascending size):
 * 0, or -1 when there is no such pool. */
typedef struct pk_pool_figures {
  uint32_t size;
  uint32_t count;
  uint32_t free;
} pk_pool_figures;
int pk_pool_figures_get(int pool, pk_pool_figures *out);
/* The same, read without lock 2 (a host-side look: each word is whole). */
int pk_pool_figures_peek(int pool, pk_pool_figures *out);
int pk_pool_count(void);
/* Error counters: no pool of that size, (unused), double release, release of
 * a still-linked buffer. */
void pk_error_counts(uint32_t out[4]);

/* Allocation and release. pk_alloc gives one buffer of the first pool whose
 * size is at least length; null when none is free (single != 1 logs). */
pkt_buf *pk_alloc(uint32_t length, int single);
void pk_free(pkt_buf *p);

/* Packet utilities. */
pkt_buf *pk_from_data(const void *data, uint32_t length, int headroom);
pkt_buf *pk_read(void *dest, pkt_buf *p, uint32_t length, uint32_t *remaining_out);
pkt_buf *pk_dup(pkt_buf *p);
pkt_buf *pk_prepend(pkt_buf *p, uint32_t length);
pkt_buf *pk_gather(pkt_buf *p, uint32_t headroom);
/* The packet itself when at least headroom bytes precede its data, else a
 * single-buffer copy with that room (the old one released); null when no
 * buffer fits (the packet stays as it was). */
pkt_buf *pk_ensure_headroom(pkt_buf *p, uint32_t headroom);

/* Profiles: 1..3 built in, 4 a table given by the caller. */
int pk_profile_get(const pk_pool_entry **table_out, int *entries_out, int *profile_out);
int pk_profile_switch(int profile);
int pk_profile_set_user(const pk_pool_entry *table, int entries);

/* Chain helpers (no allocation unless stated). Offsets count from the
 * first buffer's data; pk_copy_out accepts a negative offset (bytes in
 * front of the data of the first buffer). */
int pk_copy_out(const pkt_buf *p, int32_t offset, void *dest, uint32_t length);
int pk_copy_in(pkt_buf *p, uint32_t offset, const void *src, uint32_t length);
int pk_copy_chain(pkt_buf *dst, uint32_t dst_offset, const pkt_buf *src, uint32_t src_offset,
                  uint32_t length);
/* Bytes available in front of the data of the first buffer holding data;
 * *enough tells whether they reach `needed`. */
uint32_t pk_headroom(const pkt_buf *p, uint32_t needed, int *enough);
int pk_trim_tail(pkt_buf *p, uint32_t bytes);
pkt_buf *pk_strip_front(pkt_buf *p, uint32_t bytes, void *copy_out);
/* Field mask of pk_pullup: the fields copied to a new first buffer. */
#define PK_PULL_TYPE 1u
#define PK_PULL_NET 2u
#define PK_PULL_PEER 4u
#define PK_PULL_PROTO 8u
#define PK_PULL_MCAST 16u
#define PK_PULL_IPOPT 32u
int pk_pullup(pkt_buf **pp, uint32_t bytes, uint32_t fields);
uint32_t pk_buffers(const pkt_buf *p); /* number of buffers in the chain */
uint32_t pk_free_buffers(void);       /* free buffers of all pools */

/* Checksums: folded, not inverted, unless stated. */
uint16_t ip_sum16(const void *buffer, uint32_t words);
uint16_t pk_cksum(const pkt_buf *p, uint32_t initial, uint32_t offset);
uint16_t pk_cksum_pad(const pkt_buf *p); /* inverted, over all buffers */
uint16_t ip6_pseudo_sum(const uint8_t *ip6hdr, uint32_t payload_len, uint8_t next_header);

#ifdef __cplusplus
}
#endif

#endif
