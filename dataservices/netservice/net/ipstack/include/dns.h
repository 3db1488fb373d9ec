/*
 * The stack's DNS client (resolver and cache) and its platform calls.
 *
 * Queries live in one list per data-call interface ("rmnet_data0" ..
 * "rmnet_data3", DNS interface index 0..3), each interface with four server
 * slots (at most two IPv4 and two IPv6). A caller makes a query entry and
 * waits on the DNS waiters' signal; "dnstick" sends the requests, one server
 * a time in slot order, one time-out apart; UDP input hands every datagram
 * from source port 53 to dns_reply_input, which fills the entry and wakes
 * the waiters. Answered entries stay as a cache until their TTL runs out.
 *
 * Locks: the client's state is guarded by resource lock 7 (net_port.h).
 * Lock 7 comes after lock 4 or alone: nothing holding lock 7 takes lock 4
 * (requests are built under 7 and sent after it is released), so UDP input
 * may enter dns_reply_input with lock 4 held. Waiters sleep without lock 7.
 *
 * Ownership: entries belong to the client. dns_query_type hands out a
 * pointer that is valid only while the caller holds lock 7; everything
 * outside the stack uses the copying calls (dns_query, dns_query_do,
 * in46_reshost) or the platform calls below, which never hand out entries.
 *
 * Decisions:
 *  - A reply is taken only when identifier, local port, source port 53, a
 *    server this entry asked and the question (name without case, type,
 *    class 1) all match; anything else is "not a reply of this client" (2)
 *    and counted (dns_client_stats), so UDP goes on with it. One that only
 *    shares a waiting entry's local port is discarded there (1) without an
 *    ICMP error, and the entry waits on for its answer: a flood of replies
 *    with wrong identifiers costs a lookup each, not an answer.
 *  - Names in replies are decompressed with pointers only backwards, at
 *    most 255 name bytes and 16 jumps; reserved label types are refused;
 *    every record must lie within the message. A TTL with its top bit set
 *    counts as 0; cache expiry is 64-bit stack time and cannot wrap. An
 *    answer reaches the caller waiting for it even when its TTL has run
 *    out (TTL 0); after that an expired answer is asked again.
 *  - At most DNS_MAX_ENTRIES_PER_IF entries per interface: a new query
 *    evicts the oldest answered entry; when all are pending it fails with
 *    -22. Identifiers and local ports are drawn at random per query.
 *  - The platform calls with an interface name take a null name for
 *    "rmnet_data0" (the forms without the interface name).
 *  - in46_reshost and in46_resolve live here, beside the resolver they
 *    wrap: the networking services build on them from above.
 */
#ifndef IPSTACK_DNS_H
#define IPSTACK_DNS_H

#include <stdint.h>

#include "pkt_buf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DNS_IF_COUNT 4
#define DNS_SERVERS_PER_IF 4
#define DNS_MAX_ADDRS 5
#define DNS_MAX_TXT 7
#define DNS_TXT_BYTES 64
#define DNS_NAME_BYTES 256
#define DNS_MAX_ENTRIES_PER_IF 32
#define DNS_TIMEOUT_DEFAULT_MS 2000u

#define DNS_TYPE_A 1
#define DNS_TYPE_NS 2
#define DNS_TYPE_CNAME 5
#define DNS_TYPE_PTR 12
#define DNS_TYPE_TXT 16
#define DNS_TYPE_AAAA 28

/* Error states of an entry. */
#define DNS_ERR_NONE 0
#define DNS_ERR_NOT_RESPONSE 2
#define DNS_ERR_OPCODE 3
#define DNS_ERR_NO_ANSWERS 4
#define DNS_ERR_RCODE 5
#define DNS_ERR_CLASS 6
#define DNS_ERR_DATA_LEN 7

/* Host-entry view of an answered query (addresses in network order). */
typedef struct dns_hostent {
  char *h_name;
  char **h_aliases;
  int32_t h_addrtype; /* 2 or 3 */
  int32_t h_length;   /* 4 or 16 */
  char **h_addr_list; /* null-terminated, up to DNS_MAX_ADDRS */
} dns_hostent;

typedef struct dns_query_entry {
  struct dns_query_entry *next;
  uint64_t last_sent;   /* stack time of the last request */
  uint64_t expiry;      /* stack time the cached answer runs out */
  uint32_t requests;    /* requests sent */
  uint16_t lport;       /* local UDP port */
  uint16_t id;          /* DNS identifier, 1..65535 */
  uint32_t replies;     /* replies received */
  uint32_t n_ipv4;
  uint32_t ipv4[DNS_MAX_ADDRS]; /* network order */
  int32_t error;        /* DNS_ERR_* */
  int32_t rcode;        /* 255 until a response arrives */
  char host[DNS_NAME_BYTES];
  char cname[DNS_NAME_BYTES]; /* canonical or pointer name text */
  uint32_t ns_ipv4;           /* the address record found for a name server */
  char alias[DNS_NAME_BYTES]; /* the name the first answer was given for */
  dns_hostent he;
  char *he_aliases[2];
  char *he_addrs[DNS_MAX_ADDRS + 1];
  int32_t qtype;
  uint32_t n_txt;
  char txt[DNS_MAX_TXT][DNS_TXT_BYTES];
  uint32_t n_ipv6;
  uint8_t ipv6[DNS_MAX_ADDRS][16];
  uint32_t asked_mask;        /* server slots a request went to */
  uint32_t delivered;         /* a caller has had the answer */
} dns_query_entry;

/* Client figures for diagnostics. */
typedef struct dns_client_stats {
  uint32_t requests_sent;
  uint32_t replies_taken;
  uint32_t replies_refused; /* not matching an entry: left to UDP */
  uint32_t replies_failed;  /* taken, with an error state */
  uint32_t entries;
  uint32_t evictions;
} dns_client_stats;

/* ---- the resolver ---- */

/* 0, or -1 when memory is short (nothing kept). init on a running client
 * does nothing. */
int dns_client_init(void);
void dns_client_free(void);
int dns_client_exists(void);

/* DNS interface index of an interface name, -1 for any other. */
int dns_if_index(const char *if_name);

/* 1 valid, 0 not. */
int dns_name_valid(const char *name);

/* One step of a query (lock 7 taken inside; *out valid only under lock 7
 * held by the caller, may be null): 0 answered, 1 pending, -10 invalid
 * name, -24 timed out, -27 no client or no server on the interface, -22 no
 * memory or all entries pending, -43 bad response. Type -1 matches any
 * type of an existing entry. */
int dns_query_type(const char *name, int type, dns_query_entry **out, int if_index);
/* dns_query_type with a copy of the answered entry (pointers inside the
 * copy point into the copy). */
int dns_query(const char *name, dns_query_entry *out, int type, int if_index);
/* Blocking query on interface index 0; the copy on 0. */
int dns_query_do(const char *name, int type, dns_query_entry *out);

/* Host entries (static storage, one caller at a time; null on failure).
 * A dotted quad is answered without a query. */
dns_hostent *dns_gethostbyname(const char *name);
dns_hostent *dns_gethostbyname2(const char *name, int family);

/* UDP input's hook for datagrams from port 53: p holds the DNS message
 * (data at the UDP payload, not consumed), from the 16- or 28-byte source
 * record, p->net the receiving interface. 0 taken, 1 not a reply of an
 * entry but sent to a local port of one (UDP discards it unless a socket
 * has that port: no port-unreachable for a port the client waits on), 2
 * not a reply of this client, -27 no client, -32 shorter than 19 bytes,
 * -20 no memory. */
int dns_reply_input(pkt_buf *p, uint16_t local_port, const uint8_t *from);

/* The resend and expiry pass of "dnstick"; the stack units until the next
 * pass is due, 0 when no entry needs one. */
uint32_t dns_tick(void);

void dns_client_stats_get(dns_client_stats *out);

/* Query timeout in ms (2,000 at start). */
uint32_t dns_client_timeout_ms(void);

/* Blocking resolution for the platform calls: type 1 or 28, the copy in
 * *result; -10 without a server on the interface (or invalid name), -20 no
 * memory, -24, -43, -27 as dns_query_type. */
int in46_reshost(const char *name, int type, dns_query_entry *result, int dns_if);
/* v4 given and already non-zero with a dotted-quad name: parsed, 0. Else an
 * A query (v4 given), then AAAA (v6 given) when that fails, on interface
 * index 0. -10 without client; 0 with the outputs filled; else the
 * resolver's result. */
int in46_resolve(const char *name, uint32_t *v4, uint8_t *v6, int unused);

/* ---- platform calls ---- */

/* Address record of the platform calls (20 bytes). */
typedef struct plix_ip_addr {
  uint16_t family; /* 2 or 3, 0 for an empty slot in a list */
  uint16_t pad;
  union {
    uint32_t v4; /* network order */
    uint8_t v6[16];
  } addr;
} plix_ip_addr;

typedef struct plix_dns_server_list {
  plix_ip_addr server[DNS_SERVERS_PER_IF];
} plix_dns_server_list;

/* Host entry with caller buffers for plix_Net_DNSc_Get_Host_By_Name_Text. */
typedef struct plix_dns_host_text {
  char *name;        /* may be null */
  uint32_t name_len; /* bytes of name */
  int32_t family;
  int32_t length;
  uint32_t count;            /* addresses written */
  char *addr[DNS_MAX_ADDRS]; /* each 16 (IPv4) or 48 (IPv6) bytes; may be null */
} plix_dns_host_text;

#define PLIX_DNS_ERR_BAD_ADDR (-20021)
#define PLIX_DNS_ERR_SCOPE (-20022)
#define PLIX_DNS_ERR_FAMILY_FULL (-20024)

int plix_Net_DNSc_Command(int command); /* 1 start, 2 stop */
int plix_Net_DNSc_Is_Started(void);
int plix_Net_DNSc_Reshost(const char *name, plix_ip_addr *rec, const char *if_name);
int plix_Net_DNSc_Add_Server(const char *addr_text, uint32_t slot, const char *if_name);
int plix_Net_DNSc_Del_Server(uint32_t slot, const char *if_name);
int plix_Net_DNSc_Get_Server_List(plix_dns_server_list *list, int dns_if);
int plix_Net_DNSc_Get_Server_Index(const char *addr_text, uint32_t *slot, const char *if_name);
int plix_Net_DNSc_Get_Host_By_Name_Text(const char *name, int family, plix_dns_host_text *out);
int plix_Net_DNSc_Set_Client_timeout(uint32_t ms);
int ip_addr_is_valid_unicast(int family, const void *address);

#ifdef __cplusplus
}
#endif

#endif
