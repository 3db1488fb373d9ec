// What the DNS client, its platform calls and the LAN's DNS proxy share:
// the wire helpers for names and the task hooks. Nothing outside the
// stack uses these.
#ifndef DNS_INTERNAL_H
#define DNS_INTERNAL_H

#include <cstdint>

#include "dns.h"
#include "net_port.h"
#include "pkt_buf.h"
#include "zelt.h"

namespace net {

constexpr uint32_t kDnsHeaderBytes = 12;

// Holds the DNS client's lock 7 for a scope.
struct Lock7 {
  Lock7() { net_res_lock(NET_RES_DNS, NET_WAIT_FOREVER); }
  ~Lock7() { net_res_unlock(NET_RES_DNS); }
  Lock7(const Lock7 &) = delete;
  Lock7 &operator=(const Lock7 &) = delete;
};

constexpr uint16_t kDnsPort = 53;
// Request packets are at most this long (RFC 1035 2.3.4).
constexpr uint32_t kDnsRequestBytes = 512;

// Encodes a dotted name as labels into out (room bytes): the bytes written
// (ending with the zero label), 0 when it does not fit or a label is empty
// or longer than 63. A trailing '.' is allowed.
uint32_t dns_name_encode(const char *name, uint8_t *out, uint32_t room);

// Reads the (possibly compressed) name at msg[at] into text (256 bytes,
// dotted, no trailing dot). Pointers only backwards, at most kMaxJumps,
// the name at most 255 bytes on the wire, reserved label types refused.
// The offset after the name as it stands in place, or -1.
int32_t dns_name_read(const uint8_t *msg, uint32_t len, uint32_t at, char *text);

// UDP input's hook for datagrams from port 53; p's data at the IP header,
// the DNS message `offset` bytes further. Results as dns_reply_input.
int dns_reply_input_at(const pkt_buf *p, uint32_t offset, uint16_t local_port,
                       const uint8_t *from);

// A server slot of an interface (family 0 free, 2 IPv4, 3 IPv6; scope
// the interface number 1..6 of a link-local IPv6 server, else 0).
struct dns_server {
  int family;
  uint32_t v4;  // network order
  uint8_t v6[16];
  uint32_t scope;
};
// The server slots of DNS interface index i (0..3) and their count; null
// without client state. Lock 7 held by the caller.
dns_server *dns_servers_locked(int i);
uint32_t *dns_server_count_locked(int i);
void dns_timeout_set_locked(uint32_t ms);

// The proxy's pieces (dns_proxy.cpp).
// Upcall of both listeners (argument -473): -11 for another argument,
// else 0 with the packet consumed.
int dns_proxy_upcall(pkt_buf *p, void *arg, const uint8_t *from);
// Decodes the uncompressed name at encoded (length bytes of message left)
// into out (256 bytes): the bytes the name took, or -1.
int32_t dns_name_decode(const uint8_t *encoded, char *out, uint32_t length);
int local_name_lookup(const char *name, uint8_t *address, int type);
int dns_proxy_resolve(const char *name, uint8_t *address, int type);
int dns_proxy_reply(const char *name, uint16_t id, const uint8_t *address, int type,
                    const uint8_t *from);
void dns_proxy_answer(const char *name, uint16_t id, const uint8_t *from, int type);
void _DnsServerProcessRequest();

// The DHCP server's pieces (dhcp_server.cpp): the REQUEST decision (q the
// message's fixed part, options after the cookie) and the listener's upcall.
int dhcps_request(const uint8_t *q, const uint8_t *options, uint32_t length, int slot);
int _dhs_upcall(pkt_buf *p, void *arg, const uint8_t *from);

// The tasks (net_tasks.cpp runs them on "dnstick" and "dns_proxy").
void dns_tick_task(zelt_signal_t *wake);
void dns_proxy_task(zelt_signal_t *wake);
void wake_dns_tick();
void wake_dns_proxy();
void wake_dns_waiters();
zelt_signal_t *dns_waiters_signal();

}  // namespace net

#endif
