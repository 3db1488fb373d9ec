// The DNS client: per-interface query lists, the cache, request sending on
// "dnstick" and the reply parser UDP input calls.
//
// Ownership: the client state and every entry are allocated here and freed
// here (an error or time-out seen by a caller, cache expiry, eviction, the
// client's stop). Lock 7 guards all of it; the rules of dns.h hold: lock 7
// is never held while lock 4 is taken, so a tick builds its requests under
// lock 7 and sends them after releasing it.
//
// An entry is pending while its response code is 255; a reply that passes
// every match check but gives no usable answer (no answers, only records of
// another class or a bad length) sets the error state and leaves the entry
// pending, so that the next server is asked and a later good reply from an
// asked server is still taken. Response codes 1 to 5 are final (-43).
#include <algorithm>
#include <cstring>

#include "dns_internal.h"
#include "ip6.h"
#include "ipstack_internal.h"
#include "net_udp.h"
#include "net_utils.h"
#include "zelt_boot.h"

namespace net {
namespace {

constexpr int kMaxJumps = 16;
constexpr uint32_t kJobsPerPass = 8;
// Failed or exhausted entries no caller came back for go after this many
// time-outs past their last request, so they cannot fill a list for good.
constexpr uint32_t kStaleTimeouts = 5;

// One block holds everything, so stopping the client drops the servers and the time-out along with
// the entries.
struct Client {
  // The index is both the DNS interface number and the network slot: replies are assigned by
  // net_if_slot and requests leave through slots[ifx].
  dns_query_entry *lists[DNS_IF_COUNT];
  dns_server servers[DNS_IF_COUNT][DNS_SERVERS_PER_IF];
  // Must equal the number of occupied slots in servers. The retry logic compares it with requests
  // sent to tell when the servers are used up.
  uint32_t counts[DNS_IF_COUNT];
  uint32_t entries;
  uint32_t timeout_ms;
  dns_client_stats stats;
};
Client *g_client;  // lock 7
// The client lives in the boot's heap.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_client = nullptr; });

// A request ready to go, built under lock 7 and sent after it.
struct Job {
  // The job carries copies of everything sending needs, because the entry and the client may be
  // freed once lock 7 is released.
  int ifx;
  dns_server to;
  uint16_t sport;
  uint32_t len;
  uint8_t msg[kDnsRequestBytes];
};

// Multiplies before dividing, so a time-out shorter than a second does not round to zero early on.
uint64_t ms_to_units(uint64_t ms) { return ms * NET_STACK_TIME_PER_S / 1000u; }
uint64_t timeout_units() { return ms_to_units(g_client->timeout_ms); }

bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool answered(const dns_query_entry *e) { return e->rcode == 0; }

// A pointer to the link is walked, so the list head needs no separate case. The victim is gone on
// return, and callers must have read its next beforehand.
void unlink_free(int ifx, dns_query_entry *victim) {
  for (dns_query_entry **pp = &g_client->lists[ifx]; *pp; pp = &(*pp)->next)
    if (*pp == victim) {
      *pp = victim->next;
      NP_FREE(victim);
      --g_client->entries;
      return;
    }
}

// Identifiers need to differ just within one interface's list. Zero is not used. The search ends
// because a list is limited to DNS_MAX_ENTRIES_PER_IF entries.
uint16_t fresh_id(int ifx) {
  for (;;) {
    const auto id = static_cast<uint16_t>(secure_random_u32());
    if (id == 0) continue;
    bool used = false;
    for (const dns_query_entry *e = g_client->lists[ifx]; e && !used; e = e->next) used = e->id == id;
    if (!used) return id;
  }
}

// The n-th configured slot of an interface (n from 0), -1 when fewer.
int nth_server(int ifx, uint32_t n) {
  // n is lowered at occupied slots alone: with slots 0 and 2 filled, n = 1 gives slot 2.
  for (int s = 0; s < DNS_SERVERS_PER_IF; ++s)
    if (g_client->servers[ifx][s].family != 0 && n-- == 0) return s;
  return -1;
}

// Returns the message length, or 0 when the name cannot be encoded. The room passed on is short by
// 4 bytes, kept for the type and class. The host "ab.c" takes 6 bytes, so the request is the
// header plus 10.
uint32_t build_request(const dns_query_entry *e, uint8_t *msg) {
  std::memset(msg, 0, kDnsHeaderBytes);
  wr16(msg, e->id);
  wr16(msg + 2, 0x0100);  // recursion desired
  wr16(msg + 4, 1);
  const uint32_t n = dns_name_encode(e->host, msg + kDnsHeaderBytes, kDnsRequestBytes - kDnsHeaderBytes - 4);
  if (n == 0) return 0;
  uint8_t *q = msg + kDnsHeaderBytes + n;
  wr16(q, static_cast<uint16_t>(e->qtype));
  wr16(q + 2, 1);
  return kDnsHeaderBytes + n + 4;
}

void send_job(const Job &j) {
  pkt_buf *p = pk_chain_alloc(j.len, max_hdr_len + 12 + 48);
  if (!p) {
    NET_DBG("dns: no packet buffer for a request");
    return;
  }
  if (pk_copy_in(p, 0, j.msg, j.len) != static_cast<int>(j.len)) {
    pk_free(p);
    return;
  }
  // Each interface's servers are asked over that interface's data call
  // when it is configured; otherwise routing chooses.
  net_if *n = slots[j.ifx];
  // Lock 4 covers the choice of interface and the send. Lock 7 must not be held on entry.
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  if (j.to.family == 2) {
    p->peer = j.to.v4;
    p->net = n && n->ip_addr ? n : nullptr;
    (void)udp_send(kDnsPort, j.sport, p);
  } else {
    const bool ll = j.to.v6[0] == 0xFE && (j.to.v6[1] & 0xC0) == 0x80;
    // For a link-local server no interface is set here; the scope given to udp6_send identifies
    // the link. For other addresses the interface is used if it has a source address for the
    // server.
    p->net = !ll && n && ip6_src_select(j.to.v6, n) ? n : nullptr;
    (void)udp6_send(j.to.v6, j.to.scope, kDnsPort, j.sport, p);
  }
  net_res_unlock(NET_RES_NET);
}

// Parsed reply, filled apart from the entry and copied into it only when
// it answers.
struct Parsed {
  uint32_t n_ipv4;
  uint32_t ipv4[DNS_MAX_ADDRS];
  uint32_t n_ipv6;
  uint8_t ipv6[DNS_MAX_ADDRS][16];
  uint32_t n_txt;
  char txt[DNS_MAX_TXT][DNS_TXT_BYTES];
  char cname[DNS_NAME_BYTES];
  char alias[DNS_NAME_BYTES];
  // Starts as the name in the question and moves to the target at each CNAME.
  char chain[DNS_NAME_BYTES];  // the name answers must be given for
  char owner[DNS_NAME_BYTES];
  char ns_name[DNS_NAME_BYTES];
  uint32_t ns_ipv4;
  uint64_t ttl_s;
  bool any_ttl;
  // Decides whether the record may be copied into the entry. CNAMEs followed on the way do not set
  // it.
  bool got;  // an answer of the asked type
};

bool same_name(const char *a, const char *b) { return strcasecmp_ascii(a, b) == 0; }

// Reads the records after the question. 0, or the error state (5 for a
// malformed message).
int parse_records(const uint8_t *msg, uint32_t len, uint32_t at, int qtype, Parsed &r) {
  const uint32_t an = rd16(msg + 6), ns = rd16(msg + 8), ar = rd16(msg + 10);
  int err = 0;
  for (uint32_t i = 0; i < an + ns + ar; ++i) {
    const int32_t after = dns_name_read(msg, len, at, r.owner);
    // Ten fixed bytes follow the owner name: type, class, TTL and data length. They must be inside
    // the message before h is read.
    if (after < 0 || static_cast<uint32_t>(after) + 10 > len) {
      NET_DBG("dns: record %u runs past the message", i);
      return DNS_ERR_RCODE;
    }
    const uint8_t *h = msg + after;
    const uint16_t type = rd16(h), cls = rd16(h + 2);
    uint32_t ttl = static_cast<uint32_t>(h[4]) << 24 | h[5] << 16 | h[6] << 8 | h[7];
    const uint32_t rdlen = rd16(h + 8);
    const uint32_t rd = static_cast<uint32_t>(after) + 10;
    if (rd + rdlen > len) {
      NET_DBG("dns: record data runs past the message");
      return DNS_ERR_RCODE;
    }
    // Moves to the next record before the contents are examined, so the continue below cannot
    // leave the walk standing still.
    at = rd + rdlen;
    if (cls != 1) {
      err = DNS_ERR_CLASS;
      continue;
    }
    if (ttl & 0x80000000u) ttl = 0;  // RFC 2181 8
    const bool answer = i < an;
    const bool additional = i >= an + ns;
    if (answer) {
      // An answer counts when its owner is the name reached so far. Records are taken in message
      // order, so a CNAME has to come before the addresses of its target.
      const bool for_chain = same_name(r.owner, r.chain);
      bool stored = false;
      switch (type) {
        case DNS_TYPE_A:
          if (rdlen != 4) {
            err = DNS_ERR_DATA_LEN;
            break;
          }
          // Addresses beyond DNS_MAX_ADDRS are passed over without an error.
          if (for_chain && qtype == DNS_TYPE_A && r.n_ipv4 < DNS_MAX_ADDRS) {
            r.ipv4[r.n_ipv4++] = rd32n(msg + rd);
            stored = true;
          }
          break;
        case DNS_TYPE_AAAA:
          if (rdlen != 16) {
            err = DNS_ERR_DATA_LEN;
            break;
          }
          if (for_chain && qtype == DNS_TYPE_AAAA && r.n_ipv6 < DNS_MAX_ADDRS) {
            std::memcpy(r.ipv6[r.n_ipv6++], msg + rd, 16);
            stored = true;
          }
          break;
        case DNS_TYPE_CNAME:
        case DNS_TYPE_PTR: {
          char target[DNS_NAME_BYTES];
          const int32_t end = dns_name_read(msg, len, rd, target);
          // The name must end inside its own record, even if the message has further bytes.
          if (end < 0 || static_cast<uint32_t>(end) > at) {
            err = DNS_ERR_DATA_LEN;
            break;
          }
          if (!for_chain) break;
          std::memcpy(r.cname, target, sizeof target);
          // A CNAME redirects the search, a PTR does not. After "a CNAME b", an address record
          // counts if its owner is b.
          if (type == DNS_TYPE_CNAME) std::memcpy(r.chain, target, sizeof target);
          stored = type == qtype;
          break;
        }
        case DNS_TYPE_TXT: {
          if (!for_chain) break;
          // One TXT record may hold several strings, each behind a length byte; each takes a txt
          // row and is cut to DNS_TXT_BYTES - 1. The break on an overlong string leaves this loop,
          // not the switch, so strings already read are kept.
          for (uint32_t o = rd; o < at && r.n_txt < DNS_MAX_TXT;) {
            const uint32_t n = msg[o];
            if (o + 1 + n > at) {
              err = DNS_ERR_DATA_LEN;
              break;
            }
            const uint32_t keep = std::min<uint32_t>(n, DNS_TXT_BYTES - 1);
            std::memcpy(r.txt[r.n_txt], msg + o + 1, keep);
            r.txt[r.n_txt++][keep] = 0;
            o += 1 + n;
          }
          stored = qtype == DNS_TYPE_TXT && r.n_txt > 0;
          break;
        }
        default:
          break;
      }
      if (stored || type == DNS_TYPE_CNAME) {
        if (!r.alias[0]) std::memcpy(r.alias, r.owner, sizeof r.owner);
        // The answer lives as long as its shortest part: a CNAME with 300 s leading to an address
        // with 60 s gives 60.
        r.ttl_s = r.any_ttl ? std::min<uint64_t>(r.ttl_s, ttl) : ttl;
        r.any_ttl = true;
      }
      r.got = r.got || stored;
    } else if (!additional) {
      if (type == DNS_TYPE_NS && !r.got && !r.ns_name[0] &&
          dns_name_read(msg, len, rd, r.ns_name) < 0)
        r.ns_name[0] = 0;
    } else if (type == DNS_TYPE_A && rdlen == 4 && r.ns_name[0] && same_name(r.owner, r.ns_name)) {
      r.ns_ipv4 = rd32n(msg + rd);
    }
  }
  return err;
}

// Accepts a sender if it is a server this entry was sent to. asked_mask has a bit per slot: 5
// means slots 0 and 2. The sender block has its family in the first two bytes, an IPv4 address at
// offset 4 or an IPv6 address at 8.
bool asked_source(const dns_query_entry *e, int ifx, const uint8_t *from) {
  uint16_t fam;
  std::memcpy(&fam, from, 2);
  for (int s = 0; s < DNS_SERVERS_PER_IF; ++s) {
    if (!(e->asked_mask & (1u << s))) continue;
    const dns_server &sv = g_client->servers[ifx][s];
    if (fam == 2 && sv.family == 2 && rd32n(from + 4) == sv.v4) return true;
    if (fam == 3 && sv.family == 3 && std::memcmp(from + 8, sv.v6, 16) == 0) return true;
  }
  return false;
}

// Returns 2 for a datagram that does not belong to an entry, which then stays untouched, and 0 for
// one that does, even if its answer was unusable. The caller must have checked that the header is
// complete.
int reply_locked(const uint8_t *msg, uint32_t len, int ifx, uint16_t lport, const uint8_t *from,
                 Parsed &r) {
  const uint16_t id = rd16(msg);
  dns_query_entry *e = g_client->lists[ifx];
  while (e && !(e->id == id && e->lport == lport)) e = e->next;
  if (!e || !asked_source(e, ifx, from) || rd16(msg + 4) != 1) {
    ++g_client->stats.replies_refused;
    return 2;
  }
  // The question must be the one asked.
  const int32_t qend = dns_name_read(msg, len, kDnsHeaderBytes, r.chain);
  if (qend < 0 || static_cast<uint32_t>(qend) + 4 > len || !same_name(r.chain, e->host) ||
      rd16(msg + qend) != e->qtype || rd16(msg + qend + 2) != 1) {
    ++g_client->stats.replies_refused;
    return 2;
  }
  ++e->replies;
  // Once an answer is stored, later replies to the same query are counted and change nothing.
  if (answered(e)) return 0;
  const uint16_t flags = rd16(msg + 2);
  const int rcode = flags & 0x0F;
  int err = 0;
  if (!(flags & 0x8000)) err = DNS_ERR_NOT_RESPONSE;
  else if ((flags >> 11) & 0x0F) err = DNS_ERR_OPCODE;
  else if (rcode != 0) err = DNS_ERR_RCODE;
  else if (rd16(msg + 6) == 0) err = DNS_ERR_NO_ANSWERS;
  else err = parse_records(msg, len, static_cast<uint32_t>(qend) + 4, e->qtype, r);
  // Just a response code taken from the header ends the query. Flags 0x8183 give code 3 and set
  // it; a malformed message under code 0 reports the same error value but leaves the entry
  // waiting.
  if (err == DNS_ERR_RCODE && rcode >= 1 && rcode <= 5 && (flags & 0x8000)) e->rcode = rcode;
  // A bad class or length in some records does not spoil the reply if a usable answer was found
  // beside them.
  if (!err || ((err == DNS_ERR_CLASS || err == DNS_ERR_DATA_LEN) && r.got)) {
    if (r.got) {
      // The counts and arrays are copied together from r, so a rejected reply cannot leave half an
      // answer in the entry.
      e->n_ipv4 = r.n_ipv4;
      std::memcpy(e->ipv4, r.ipv4, sizeof e->ipv4);
      e->n_ipv6 = r.n_ipv6;
      std::memcpy(e->ipv6, r.ipv6, sizeof e->ipv6);
      e->n_txt = r.n_txt;
      std::memcpy(e->txt, r.txt, sizeof e->txt);
      std::memcpy(e->cname, r.cname, sizeof e->cname);
      std::memcpy(e->alias, r.alias, sizeof e->alias);
      e->ns_ipv4 = r.ns_ipv4;
      e->expiry = net_time_ms() + r.ttl_s * NET_STACK_TIME_PER_S;
      e->rcode = 0;
      e->error = err;
      ++g_client->stats.replies_taken;
      if (err) ++g_client->stats.replies_failed;
      return 0;
    }
    err = DNS_ERR_NO_ANSWERS;
  }
  e->error = err;
  ++g_client->stats.replies_failed;
  NET_DBG("dns: reply for %s refused, error %d, rcode %d", e->host, err, rcode);
  return 0;
}

// The view holds pointers into the entry it belongs to. After a copy they would still point at the
// cached original, so they are built again for the copy, which is in no list and gets a null next.
void fix_view(dns_query_entry *e) {
  e->next = nullptr;
  const bool v6 = e->qtype == DNS_TYPE_AAAA;
  e->he.h_name = e->host;
  e->he_aliases[0] = e->alias[0] ? e->alias : nullptr;
  e->he_aliases[1] = nullptr;
  e->he.h_aliases = e->he_aliases;
  e->he.h_addrtype = v6 ? 3 : 2;
  e->he.h_length = v6 ? 16 : 4;
  const uint32_t n = v6 ? e->n_ipv6 : e->n_ipv4;
  // Runs one past the last address so that a full list is still ended by a null pointer.
  for (uint32_t i = 0; i <= DNS_MAX_ADDRS; ++i)
    e->he_addrs[i] = i < n ? (v6 ? reinterpret_cast<char *>(e->ipv6[i])
                                 : reinterpret_cast<char *>(&e->ipv4[i]))
                           : nullptr;
  e->he.h_addr_list = e->he_addrs;
}

// A local port for a new entry, drawn before lock 7 (UDP's endpoint list
// is under lock 4, which is never taken below lock 7).
uint16_t draw_port() {
  net_res_lock(NET_RES_NET, NET_WAIT_FOREVER);
  uint16_t port = udp_port_alloc();
  net_res_unlock(NET_RES_NET);
  // When no port is handed out, one is drawn from 49152 to 49152 + 16383 = 65535.
  if (port == 0) port = static_cast<uint16_t>(49152 + secure_random_u32() % 16384);
  return port;
}

// dns_query_type under lock 7.
int query_locked(const char *name, int type, dns_query_entry **out, int if_index, uint16_t port) {
  if (out) *out = nullptr;
  if (!g_client || if_index < 0 || if_index >= DNS_IF_COUNT || g_client->counts[if_index] == 0)
    return -27;
  if (!dns_name_valid(name) || std::strlen(name) >= 255) {
    NET_DBG("dns_query_type: invalid name");
    return -10;
  }
  const uint64_t now = net_time_ms();
  for (dns_query_entry *e = g_client->lists[if_index]; e; e = e->next) {
    // Type -1 accepts a cached entry of whatever type; if none matches, it is refused below, since
    // there is no type to ask for.
    if (type != -1 && e->qtype != type) continue;
    if (!same_name(e->host, name) && !(e->alias[0] && same_name(e->alias, name))) continue;
    if (answered(e)) {
      // An answer is handed out once even after it has expired. With TTL 0, the first caller still
      // gets it, and the next one removes it and asks again.
      if (e->expiry > now || !e->delivered) {
        e->delivered = 1;
        if (out) *out = e;
        return 0;
      }
      unlink_free(if_index, e);
      // The entry has just been freed, so the walk must stop here; a new one is made below.
      break;
    }
    if (e->rcode >= 1 && e->rcode <= 5) {
      NET_DBG("dns_query_type : ENP_BAD_RESPONSE, Deleting entry %p for host %s ", e, e->host);
      unlink_free(if_index, e);
      return -43;
    }
    // Still pending while servers remain to be asked or the last one may yet answer. With two
    // servers and 1000 ms, requests sent on time at 0 and 1000 give the time-out from 2000.
    if (e->requests < g_client->counts[if_index] || now - e->last_sent < timeout_units()) {
      if (out) *out = e;
      return 1;
    }
    NET_DBG("dns_query_type : ENP_TIMEOUT, Deleting entry %p for host %s ", e, e->host);
    unlink_free(if_index, e);
    return -24;
  }
  if (type != DNS_TYPE_A && type != DNS_TYPE_AAAA && type != DNS_TYPE_PTR && type != DNS_TYPE_TXT)
    return -10;
  uint32_t here = 0;
  dns_query_entry *oldest = nullptr;
  for (dns_query_entry *e = g_client->lists[if_index]; e; e = e->next) {
    ++here;
    // Answered entries are the candidates for eviction, picked by the oldest request. A list full
    // of unanswered queries yields -22, so waiting callers keep theirs.
    if (answered(e) && (!oldest || e->last_sent < oldest->last_sent)) oldest = e;
  }
  if (here >= DNS_MAX_ENTRIES_PER_IF) {
    if (!oldest) return -22;
    unlink_free(if_index, oldest);
    ++g_client->stats.evictions;
  }
  // requests, asked_mask, delivered and next are not set below; they must come zeroed from
  // NP_ALLOC.
  auto *e = static_cast<dns_query_entry *>(NP_ALLOC(sizeof(dns_query_entry)));
  if (!e) return -22;
  e->id = fresh_id(if_index);
  e->lport = port;
  e->rcode = 255;
  e->qtype = type;
  std::strncpy(e->host, name, sizeof e->host - 1);
  dns_query_entry **tail = &g_client->lists[if_index];
  while (*tail) tail = &(*tail)->next;
  *tail = e;
  ++g_client->entries;
  NET_DBG("Prepared new query %p for host %s. Signal DNSC\n", e, e->host);
  if (out) *out = e;
  // Wakes the tick task, which may be asleep without a deadline, to send the first request.
  wake_dns_tick();
  return 1;
}

}  // namespace

// ---- wire helpers ----

uint32_t dns_name_encode(const char *name, uint8_t *out, uint32_t room) {
  uint32_t o = 0;
  const char *s = name;
  while (*s) {
    const char *dot = std::strchr(s, '.');
    const uint32_t n = static_cast<uint32_t>(dot ? dot - s : std::strlen(s));
    // The sum counts the length byte, the label and the final zero, so the terminator has its
    // place before the label is written.
    if (n == 0 || n > 63 || o + 1 + n + 1 > room || o + 1 + n + 1 > 255) return 0;
    out[o++] = static_cast<uint8_t>(n);
    std::memcpy(out + o, s, n);
    o += n;
    s += n;
    if (*s == '.') ++s;
  }
  if (o == 0 || o + 1 > room) return 0;
  out[o++] = 0;
  return o;
}

// Returns the offset just after the name where it was first met, or -1 if it is malformed. text
// needs 254 bytes: the 255-byte wire limit leaves at most 253 characters and the terminator.
int32_t dns_name_read(const uint8_t *msg, uint32_t len, uint32_t at, char *text) {
  uint32_t pos = at, out = 0, wire = 0;
  int32_t end = -1;
  int jumps = 0;
  text[0] = 0;
  for (;;) {
    if (pos >= len) return -1;
    const uint8_t b = msg[pos];
    if ((b & 0xC0) == 0xC0) {
      if (pos + 1 >= len) return -1;
      const uint32_t target = static_cast<uint32_t>(b & 0x3F) << 8 | msg[pos + 1];
      // Only backwards, so every jump shortens the walk; bounded besides.
      if (target >= pos || ++jumps > kMaxJumps) return -1;
      // Kept from the first jump alone, as the record goes on after that pointer. A pointer at 40
      // leading to 12 gives 42, wherever the name ends.
      if (end < 0) end = static_cast<int32_t>(pos + 2);
      pos = target;
      continue;
    }
    if (b & 0xC0) return -1;  // reserved label types
    if (b == 0) {
      if (wire + 1 > 255) return -1;
      text[out] = 0;
      return end < 0 ? static_cast<int32_t>(pos + 1) : end;
    }
    if (pos + 1 + b > len) return -1;
    wire += b + 1u;
    if (wire + 1 > 255) return -1;
    if (out) text[out++] = '.';
    std::memcpy(text + out, msg + pos + 1, b);
    out += b;
    pos += 1u + b;
  }
}

dns_server *dns_servers_locked(int i) {
  return g_client && i >= 0 && i < DNS_IF_COUNT ? g_client->servers[i] : nullptr;
}
uint32_t *dns_server_count_locked(int i) {
  return g_client && i >= 0 && i < DNS_IF_COUNT ? &g_client->counts[i] : nullptr;
}
void dns_timeout_set_locked(uint32_t ms) {
  if (g_client) g_client->timeout_ms = ms;
}

// Returns 0 when the reply reached its entry, 1 when the port is in use but the identifier is
// unknown, 2 when nothing matches, and negative values for a short message, no client or no
// memory. p is not freed here.
int dns_reply_input_at(const pkt_buf *p, uint32_t offset, uint16_t local_port, const uint8_t *from) {
  if (!p || p->total_len < offset + 19) {
    Lock7 lock;
    return g_client ? -32 : -27;
  }
  const int ifx = p->net ? net_if_slot(p->net) : -1;
  uint8_t id[2];
  if (pk_copy_out(p, static_cast<int32_t>(offset), id, 2) != 2) return -32;
  {
    // A datagram whose identifier and port match no entry is refused here,
    // before any copy: a flood of them must cost the input path little, so
    // that the real answer behind it is still read.
    Lock7 lock;
    if (!g_client) return -27;
    if (ifx < 0 || ifx >= DNS_IF_COUNT) return 2;
    bool port_used = false, match = false;
    for (const dns_query_entry *e = g_client->lists[ifx]; e && !match; e = e->next) {
      port_used = port_used || e->lport == local_port;
      match = e->lport == local_port && e->id == rd16(id);
    }
    if (!match) {
      ++g_client->stats.replies_refused;
      return port_used ? 1 : 2;
    }
  }
  const uint32_t len = std::min<uint32_t>(p->total_len - offset, 65535);
  // One block: the message, then the parse record (too large for a stack
  // frame on the input path).
  auto *block = static_cast<uint8_t *>(NP_ALLOC(len + sizeof(Parsed)));
  if (!block) return -20;
  // The record lies at the start of the block, where the allocation is aligned for it; the message
  // bytes behind it need no alignment. Its counts and flags must start at zero, which is expected
  // of NP_ALLOC.
  auto *r = reinterpret_cast<Parsed *>(block);
  uint8_t *msg = block + sizeof(Parsed);
  int rc = 2;
  if (pk_copy_out(p, static_cast<int32_t>(offset), msg, len) == static_cast<int>(len)) {
    Lock7 lock;
    // Lock 7 was released for the copy, so the client may have been stopped and the entry removed;
    // both are looked up again.
    rc = g_client ? reply_locked(msg, len, ifx, local_port, from, *r) : -27;
  }
  NP_FREE(block);
  // Waiters are woken for unusable replies too, since a refusal by the server ends their query.
  if (rc == 0) wake_dns_waiters();
  return rc;
}

}  // namespace net

using namespace net;

extern "C" {

int dns_client_init(void) {
  Lock7 lock;
  // A second call keeps the existing client with its servers and cache.
  if (g_client) return 0;
  g_client = static_cast<Client *>(NP_ALLOC(sizeof(Client)));
  if (!g_client) return -1;
  g_client->timeout_ms = DNS_TIMEOUT_DEFAULT_MS;
  return 0;
}

void dns_client_free(void) {
  Lock7 lock;
  if (!g_client) return;
  for (auto &head : g_client->lists)
    while (head) {
      dns_query_entry *n = head->next;
      NP_FREE(head);
      head = n;
    }
  NP_FREE(g_client);
  g_client = nullptr;
  // Callers blocked on a query wake up, ask again and get -27.
  wake_dns_waiters();
}

int dns_client_exists(void) {
  Lock7 lock;
  return g_client != nullptr;
}

// The position in the table is the interface index used throughout, so the order must follow the
// network slots.
int dns_if_index(const char *if_name) {
  if (!if_name) return -1;
  static const char *const kNames[DNS_IF_COUNT] = {"rmnet_data0", "rmnet_data1", "rmnet_data2",
                                                   "rmnet_data3"};
  for (int i = 0; i < DNS_IF_COUNT; ++i)
    if (std::strcmp(if_name, kNames[i]) == 0) return i;
  return -1;
}

uint32_t dns_client_timeout_ms(void) {
  Lock7 lock;
  return g_client ? g_client->timeout_ms : DNS_TIMEOUT_DEFAULT_MS;
}

// Accepts letters, digits, hyphens and dots in labels of up to 63 characters. Address literals are
// refused, so callers that allow them must parse them first.
int dns_name_valid(const char *name) {
  if (!name) return 0;
  const size_t len = std::strlen(name);
  if (len == 0 || len >= 256) return 0;
  uint8_t scratch[16];
  if (inet_pton(NET_AF_INET, name, scratch) == 0) {
    NET_DBG("dns_name_valid: an IPv4 address");
    return 0;
  }
  if (inet_pton(NET_AF_INET6, name, scratch) == 0) {
    NET_DBG("dns_name_valid: an IPv6 address");
    return 0;
  }
  if (!alnum(name[0])) return 0;
  size_t label = 0;
  for (size_t i = 0; i < len; ++i) {
    const char c = name[i];
    if (c == '.') {
      // name[i - 1] exists here because the first character was found to be alphanumeric, so a dot
      // cannot be at index 0. "a-.b" fails on the hyphen before the dot.
      if (!alnum(name[i - 1]) || (i + 1 < len && !alnum(name[i + 1]))) return 0;
      label = 0;
      continue;
    }
    if (!alnum(c) && c != '-') return 0;
    if (++label > 63) return 0;
  }
  if (len == 255 && name[254] != '.') return 0;
  return 1;
}

// The pointer returned refers to the cached entry, which a later query, a tick or the client's
// stop can free. dns_query gives out a copy instead.
int dns_query_type(const char *name, int type, dns_query_entry **out, int if_index) {
  const uint16_t port = draw_port();
  Lock7 lock;
  return query_locked(name, type, out, if_index, port);
}

int dns_query(const char *name, dns_query_entry *out, int type, int if_index) {
  const uint16_t port = draw_port();
  Lock7 lock;  // the entry stays while it is copied
  dns_query_entry *e = nullptr;
  const int rc = query_locked(name, type, &e, if_index, port);
  if (rc == 0 && e && out) {
    // The caller's block is written on 0 alone; while the query is pending it stays as it was.
    std::memcpy(out, e, sizeof *out);
    fix_view(out);
  }
  return rc;
}
int dns_query_do(const char *name, int type, dns_query_entry *out) {
  for (;;) {
    const int rc = dns_query(name, out, type, 0);
    if (rc == 0) NET_DBG("dns_query_do : DNS Resolution successfull for %s", name);
    if (rc == -24) NET_DBG("dns_query_do : ENP_TIMEOUT, Deleting entry for host %s ", name);
    if (rc == -43) NET_DBG("dns_query_do : ENP_BAD_RESPONSE, Deleting entry for host %s ", name);
    if (rc != 1) return rc;
    // Several callers share the waiters' signal and each wait clears it:
    // the wait is bounded, so a caller whose wake-up another took looks
    // again soon.
    net_signal_wait(dns_waiters_signal(), 5 * NET_TICKS_10MS);
  }
}

int dns_reply_input(pkt_buf *p, uint16_t local_port, const uint8_t *from) {
  return dns_reply_input_at(p, 0, local_port, from);
}

// Makes one pass over the entries and returns the stack time units until the next is needed: 0 for
// no deadline, 1 for as soon as possible. It must be called without lock 7 or lock 4.
uint32_t dns_tick(void) {
  Job *jobs = nullptr;
  uint32_t njobs = 0;
  uint64_t next = 0;
  bool more = false;
  {
    Lock7 lock;
    if (!g_client) return 0;
    const uint64_t now = net_time_ms();
    const uint64_t tmo = timeout_units();
    for (int ifx = 0; ifx < DNS_IF_COUNT; ++ifx) {
      for (dns_query_entry *e = g_client->lists[ifx], *n; e; e = n) {
        // Read beforehand, because the entry may be freed in this round.
        n = e->next;
        if (answered(e)) {
          // An answer no caller came for goes like a stale failure.
          if (e->expiry <= now && (e->delivered || now - e->expiry >= kStaleTimeouts * tmo)) unlink_free(ifx, e);
          else if (!e->delivered) next = next ? std::min(next, e->expiry + kStaleTimeouts * tmo) : e->expiry + kStaleTimeouts * tmo;
          continue;
        }
        // A final response code stops further requests, even if some servers have not been asked.
        const bool failed = e->rcode != 255;
        const bool due = e->requests == 0 || now - e->last_sent >= tmo;
        if (failed || e->requests >= g_client->counts[ifx]) {
          // Gives a caller time to fetch the result. With a time-out of 1000 ms, the entry goes
          // 5000 ms after its last request.
          if (now - e->last_sent >= kStaleTimeouts * tmo) {
            unlink_free(ifx, e);
            continue;
          }
          // Wakes the callers once the last server has had its full time, so that they collect the
          // -24.
          if (!failed && due && e->requests > 0) {
            NET_DBG("DNS Entry %p, tries %d, DNS servers %d, Exhausted all retries for host %s on iface %d",
                    e, static_cast<int>(e->requests), static_cast<int>(g_client->counts[ifx]), e->host, ifx);
            wake_dns_waiters();
          }
          const uint64_t at = e->last_sent + (due ? kStaleTimeouts * tmo : tmo);
          next = next ? std::min(next, at) : at;
          continue;
        }
        if (!due) {
          next = next ? std::min(next, e->last_sent + tmo) : e->last_sent + tmo;
          continue;
        }
        // Entries beyond the eighth are left unchanged; the return value of 1 brings the next pass
        // at once.
        if (njobs == kJobsPerPass) {
          more = true;
          continue;
        }
        if (!jobs) {
          jobs = static_cast<Job *>(NP_ALLOC(sizeof(Job) * kJobsPerPass));
          if (!jobs) {
            more = true;
            // Leaves this interface's list; the following interfaces are still visited, and the
            // entries not sent stay due.
            break;
          }
        }
        // The number of requests so far picks the server, so each one is asked once, in slot
        // order.
        const int slot = nth_server(ifx, e->requests);
        Job &j = jobs[njobs];
        j.len = slot >= 0 ? build_request(e, j.msg) : 0;
        if (j.len == 0) {
          // With no server to ask or a name that cannot be encoded, the entry counts as exhausted,
          // which keeps it from coming up as due again.
          e->requests = g_client->counts[ifx];
          continue;
        }
        NET_DBG("DNS Entry %p, tries %d, DNS servers %d, Send DNS Req for host %s on iface %d", e,
                static_cast<int>(e->requests), static_cast<int>(g_client->counts[ifx]), e->host, ifx);
        j.ifx = ifx;
        j.to = g_client->servers[ifx][slot];
        j.sport = e->lport;
        // Recorded before the request leaves, so even a very quick reply finds its sender marked
        // as asked. A request that send_job has to drop counts as sent, and the next server
        // follows after the time-out.
        e->asked_mask |= 1u << slot;
        ++e->requests;
        e->last_sent = now;
        ++g_client->stats.requests_sent;
        ++njobs;
        next = next ? std::min(next, now + tmo) : now + tmo;
      }
    }
  }
  for (uint32_t i = 0; i < njobs; ++i) send_job(jobs[i]);
  if (jobs) NP_FREE(jobs);
  if (more) return 1;
  if (!next) return 0;
  // The clock is read again since sending took time. A deadline already passed gives 1, because 0
  // would mean that nothing is waiting.
  const uint64_t now = net_time_ms();
  return next > now ? static_cast<uint32_t>(std::min<uint64_t>(next - now, 0xFFFFFFF0u)) : 1;
}

void dns_client_stats_get(dns_client_stats *out) {
  if (!out) return;
  Lock7 lock;
  // Without a client the caller gets zeros.
  std::memset(out, 0, sizeof *out);
  if (!g_client) return;
  *out = g_client->stats;
  out->entries = g_client->entries;
}

}  // extern "C"

namespace net {

// Runs for good; its passes start when the signal is set or the computed wait ends.
void dns_tick_task(zelt_signal_t *wake) {
  constexpr uint64_t kTicksPerUnit = NET_TICKS_1S / NET_STACK_TIME_PER_S;
  constexpr uint64_t kMaxWaitTicks = 200ull * NET_TICKS_1S;
  for (;;) {
    const uint32_t units = dns_tick();
    // Asleep on the signal while no entry waits for a pass; one kernel
    // tick more than the deadline, as a wait may end up to one early.
    uint64_t wait = NET_WAIT_FOREVER;
    // The cap keeps the tick count small; waking early is harmless, as dns_tick works out the
    // remaining time again.
    if (units) wait = std::min<uint64_t>(kMaxWaitTicks, uint64_t(units) * kTicksPerUnit + NET_TICKS_10MS);
    net_signal_wait(wake, static_cast<uint32_t>(wait));
  }
}

}  // namespace net
