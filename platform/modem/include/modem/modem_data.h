/*
 * The modem's data calls (stand-in): the wireless data service and its
 * smaller neighbours (data format, port mapping, filters, non-IP data,
 * internal IPv6), and the calls they keep.
 *
 * One call per APN, on one of the links 1..4 (rmnet_data0..3 on this
 * processor): the first link no other APN holds, or the link pinned to the
 * APN; a fifth APN is refused. A call has up to three families (IPv4,
 * IPv6, non-IP); each family is shared by the clients that started it
 * (each with a packet-data handle of its own) and goes down when the last
 * share stops, when the control socket drops it, or when its clients are
 * gone. Every family that goes down sends its clients a last counter
 * report (0x01) and then the disconnected status (0x22).
 *
 * Addresses, per APN: what the profile's lines pdp.<cid>.v4, .gw, .dns,
 * .v6, .gw6, .dns6 and .mtu give the APN's context (modem_profile.cpp);
 * for every part they do not give, the packet bridge's plan of the link when its
 * backend has one (so a host-side peer sees the address it expects), else
 * 10.64.n.2/30 with gateway 10.64.n.1, n the call's PDP context; DNS
 * 10.64.255.53 and 10.64.255.54; IPv6 2001:db8:0:n::2/64 with gateway
 * 2001:db8:0:n::1 and DNS 2001:db8::53 and 2001:db8::54; MTU 1500 (the
 * plan's when it has one). The call's PDP context is the state record's
 * entry with that APN (made when missing), marked active while the call
 * is up, so AT+CGACT? and AT+CGPADDR show it.
 *
 * Counters of a family: what the packet bridge counted on the link since
 * the family came up or was reset (IPv4 when it is up, else IPv6), plus
 * what "modem call traffic" added. The password of a start request is
 * never kept or shown.
 *
 * Lock: the state record's (calls and PDP contexts together); indications
 * are built under it and sent after it is released.
 */
#ifndef MODEM_MODEM_DATA_H
#define MODEM_MODEM_DATA_H

#ifdef __cplusplus
#include <cstdint>
#include <string>
#include <vector>

namespace modem_data {

constexpr int kLinks = 4;
constexpr uint32_t kMtu = 1500;

// Families as the control words name them.
enum Family { kV4 = 0, kV6 = 1, kNonIp = 2 };

// "modem call list": the members of the JSON answer.
std::string list_json();
// Drops families of the APN's call (mask bit 1 << Family) with the
// verbose end reason {type, reason}. 0, or -1 when no such family is up.
int drop(const std::string &apn, unsigned family_mask, uint32_t type, uint32_t reason);
// New addresses for a family that is up (connected again with the
// reconfigure flag). dns may hold one or two servers; mtu 0 keeps it.
int set_addr(const std::string &apn, Family f, const std::string &addr_len, const std::string &gw,
             const std::vector<std::string> &dns, uint32_t mtu, std::string &error);
// Refuse every start on the APN with that verbose reason (236 still brings
// the call up), or accept again.
void refuse_apn(const std::string &apn, uint32_t type, uint32_t reason);
void accept_apn(const std::string &apn);
// Puts the APN's next call on that link (1..4); 0 clears.
void pin_link(const std::string &apn, int link);
// Drops every family of every call with that verbose reason, each with
// its last counter report and disconnected status (a modem about to
// restart): the number of families dropped.
int drop_all(uint32_t type, uint32_t reason);
// Sends non-IP data (1..1358 bytes, one datagram) as indication 0x23 to the non-IP
// clients bound to the link of the APN's non-IP call: the number of
// clients, or -1 with the error text.
int nonip_data(const std::string &apn, const std::vector<uint8_t> &data, std::string &error);
// Adds packets of 100 bytes each way to the family's counters.
int traffic(const std::string &apn, Family f, uint32_t tx, uint32_t rx);

// Test hooks of the smaller services.
void format_spoil_next();                // the next data-format echo differs (QoS format 1)
void refuse_port_open(unsigned count);   // refuse that many port-open requests
struct Filter {
  uint32_t handle;
  int link;     // the client's bound link (1..4), 0 unbound
  uint8_t ip;   // 4 or 6
  uint8_t proto;
  uint16_t start, count;
};
std::vector<Filter> filters();
// Non-IP data blocks this processor sent: length and the two flag bytes.
struct NipdSend {
  uint32_t len;
  uint8_t flag1, flag2;
  std::vector<uint8_t> data;  // the block itself
};
std::vector<NipdSend> nipd_sent();
// Clients of the data services this processor has open.
unsigned live_clients();
// Forgets every call, refusal, pin, filter and hook (a fresh modem).
void reset();

}  // namespace modem_data
#endif
#endif
