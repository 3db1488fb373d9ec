// The data services' shared state (modem/modem_data.h): the call table
// and what the smaller services record, under the state record's lock.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "modem/modem_data.h"

namespace modem_data_internal {

using Client = std::pair<uint32_t, uint32_t>;  // router {node, port}

constexpr uint32_t kNipdMaxData = 1358;  // what one non-IP datagram may carry, either way

struct Counters {
  uint64_t tx_pkts = 0, rx_pkts = 0, tx_bytes = 0, rx_bytes = 0, tx_drops = 0, rx_drops = 0;
};

struct Share {
  Client client;
  uint32_t handle;  // the packet-data handle the start answered
};

struct Fam {
  bool up = false;
  std::vector<Share> shares;
  Counters base;   // the link's counters when the family came up or was reset
  Counters added;  // what the control socket added
};

struct Call {
  std::string apn;
  int link = 0;  // 1..4
  int cid = 0;
  Fam fam[3];
  uint32_t v4 = 0, v4_gw = 0, v4_mask = 0, v4_dns[2] = {};  // host order
  uint8_t v6[16] = {}, v6_gw[16] = {}, v6_dns[2][16] = {};
  uint8_t v6_prefix = 64;
  uint32_t mtu = modem_data::kMtu;
};

struct CallTable {
  std::map<std::string, Call> calls;                                 // by APN
  std::map<std::string, std::pair<uint32_t, uint32_t>> refusals;    // APN -> verbose {type, reason}
  std::map<std::string, int> pins;                                  // APN -> link
  std::set<Client> live;                                            // clients of the data services
  std::map<Client, uint8_t> bound;                                  // client -> bound link (1..4)
  std::map<Client, uint8_t> nipd_bound;                             // non-IP client -> bound link (1..4)
  std::vector<modem_data::Filter> filters;
  uint32_t next_handle = 1;
  uint32_t next_filter = 1;
  std::vector<modem_data::NipdSend> nipd_sent;
  bool spoil_format = false;
  unsigned refuse_port_opens = 0;
  unsigned start_requests = 0;  // every start request, answered or refused
};

CallTable &table();
std::string ip4_text(uint32_t host);
std::string ip6_text(const uint8_t a[16]);
bool ip4_parse(const std::string &s, uint32_t &host);
bool ip6_parse(const std::string &s, uint8_t out[16]);
// The addresses a dial-up packet call of context cid gets on link (1..4),
// as a data call of the context's APN there would get them (record lock
// held): false when a data call holds the link or the APN.
bool dialup_plan(int cid, const std::string &apn, int link, Call &out);
// Counts the asking client among the live clients.
void note_client(uint32_t node, uint32_t port);

}  // namespace modem_data_internal
