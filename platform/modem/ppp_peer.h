// The network side of a dial-up packet call: the PPP peer a host meets
// behind CONNECT of ATD*99#.
//
// It frames in the HDLC-like way of asynchronous links (flags, escapes, the
// async control character map, FCS-16), negotiates LCP (map, magic number,
// MRU, echo, terminate), asks the host to authenticate when the call's
// context wants it (PAP or CHAP with MD5), hands the host its address and
// DNS servers by IPCP and an interface identifier by IPV6CP, and carries
// IP between the host and the network side it is given.
//
// One Peer is one call. It owns no thread and no lock: its owner (the AT
// parser's worker) calls every member from one thread, feeds it the host's
// bytes and the network's packets, and calls tick() at or after
// next_deadline_ms() for its retransmissions. Output leaves through the two
// sinks given at construction, called from inside those members.
//
// Bad input never reaches the network and never comes back to the host:
// frames with a bad check sequence, frames longer than the MRU allows and
// runts are dropped and counted; an unknown protocol gets Protocol-Reject
// once LCP is open (dropped and counted before); IP before its control
// protocol is open is dropped and counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace modem_ppp {

// FCS-16 over n bytes, from fcs (0xFFFF at the start of a frame). A frame
// whose data and transmitted FCS run through it gives kFcsGood.
uint16_t fcs16(uint16_t fcs, const uint8_t *p, size_t n);
inline constexpr uint16_t kFcsGood = 0xF0B8;

// One frame as it goes on the line: flag, address and control, protocol,
// info, FCS, flag; bytes below 0x20 whose bit is set in accm, the flag and
// the escape are escaped.
std::string encode_frame(uint16_t protocol, const uint8_t *info, size_t n, uint32_t accm);

enum class Auth { kNone, kPap, kChap };

struct Config {
  uint32_t local4 = 0;     // this end's address (the network's gateway), host order
  uint32_t peer4 = 0;      // the host's address
  uint32_t dns4[2] = {};   // 0: none
  bool ipv4 = true;        // IPCP offered; else rejected as a protocol
  bool ipv6 = false;       // IPV6CP likewise
  uint8_t local_iid[8] = {};
  uint8_t peer_iid[8] = {};  // the identifier suggested to the host
  Auth auth = Auth::kNone;
  // What the host must give; both empty: any name and secret pass (the
  // network's own check is not modelled). CHAP checks against password.
  std::string user, password;
  uint32_t magic = 0;  // this end's magic number; 0 picks one
  uint32_t restart_ms = 3000;
  int max_configure = 10;
  int max_terminate = 2;
  uint32_t auth_limit_ms = 30000;  // the host's authentication must come by then
};

struct Counters {
  uint64_t frames_in = 0, frames_out = 0;
  uint64_t fcs_errors = 0;         // check sequence wrong
  uint64_t too_long = 0;           // past the largest frame the MRU allows
  uint64_t runts = 0;              // shorter than a frame can be, or bad header
  uint64_t protocol_rejects = 0;   // unknown protocols answered Protocol-Reject
  uint64_t dropped = 0;            // well formed, but not to be taken now
  uint64_t ip_to_net = 0, ip_to_host = 0;
  uint64_t net_dropped = 0;        // packets of the network the host cannot take now
  uint64_t auth_failures = 0;
};

class Peer {
 public:
  using HostSink = std::function<void(const std::string &bytes)>;
  using NetSink = std::function<void(const uint8_t *packet, size_t n)>;

  // The largest information field this end takes (its MRU, 1500) and the
  // largest frame before unescaping that it assembles.
  static constexpr size_t kMru = 1500;
  static constexpr size_t kMaxFrameBytes = kMru + 8;

  Peer(const Config &cfg, HostSink to_host, NetSink to_net);
  // Sends the first LCP Configure-Request.
  void start(uint64_t now_ms);
  void input(const uint8_t *p, size_t n, uint64_t now_ms);
  // One IP packet of the network for the host.
  void from_net(const uint8_t *p, size_t n);
  void tick(uint64_t now_ms);
  // The earliest time tick() has something to do; UINT64_MAX for none.
  uint64_t next_deadline_ms() const;
  // The network ends the call: one Terminate-Request, then ended.
  void close(uint64_t now_ms);
  // LCP is finished (terminated by either side, or negotiation failed): the
  // call is over.
  bool ended() const { return ended_; }
  bool ipv4_open() const;
  bool ipv6_open() const;
  const Counters &counters() const { return ctr_; }
  // The peer's state as JSON members (with no braces).
  std::string describe() const;

 private:
  enum class St { kInitial, kReqSent, kAckRcvd, kAckSent, kOpened, kClosing, kStopped };
  struct Cp {
    uint16_t proto = 0;
    St st = St::kInitial;
    uint8_t id = 0;       // of our last Configure- or Terminate-Request
    int restarts = 0;     // left
    uint64_t deadline = UINT64_MAX;
  };
  using Bytes = std::vector<uint8_t>;

  void frame_in(const Bytes &f, uint64_t now);
  void send(uint16_t proto, const Bytes &pkt);
  void send_cp(Cp &cp, uint8_t code, uint8_t id, const Bytes &data);
  void cp_open(Cp &cp, uint64_t now);
  void send_conf_req(Cp &cp, uint64_t now);
  void send_term_req(Cp &cp, uint64_t now);
  void cp_packet(Cp &cp, const Bytes &pkt, uint64_t now);
  void cp_timeout(Cp &cp, uint64_t now);
  void layer_up(Cp &cp, uint64_t now);
  void layer_down(Cp &cp);
  void layer_finished(Cp &cp);
  // Options: our request, the host's request judged (code 2, 3 or 4 and the
  // options of the answer), and the host's Nak or Reject of ours.
  Bytes our_options(const Cp &cp) const;
  uint8_t judge(Cp &cp, const Bytes &opts, Bytes &answer);
  void nak_rej(Cp &cp, uint8_t code, const Bytes &opts, uint64_t now);
  bool lcp_extra(uint8_t code, uint8_t id, const Bytes &data, uint64_t now);
  void auth_packet(uint16_t proto, const Bytes &pkt, uint64_t now);
  void send_challenge(uint64_t now);
  void auth_done(bool ok, uint64_t now);
  void network_phase(uint64_t now);
  void protocol_reject(uint16_t proto, const Bytes &info);
  Cp *cp_of(uint16_t proto);

  Config cfg_;
  HostSink to_host_;
  NetSink to_net_;
  Counters ctr_;
  // Receiver: the frame being assembled, an escape pending, discarding to
  // the next flag after an over-long frame.
  Bytes rx_;
  bool rx_esc_ = false, rx_discard_ = false;
  uint32_t rx_accm_ = 0xFFFFFFFFu;  // what the host may insert: dropped
  uint32_t tx_accm_ = 0xFFFFFFFFu;  // what the host asked to have escaped
  uint32_t want_rx_accm_ = 0;       // our request
  uint16_t peer_mru_ = 1500;
  uint32_t peer_magic_ = 0;
  bool opt_accm_ = true, opt_magic_ = true, opt_auth_ = true;  // still in our LCP request
  bool opt_addr_ = true, opt_iid_ = true;
  Cp lcp_, ipcp_, ipv6cp_;
  bool authed_ = false;
  bool in_network_ = false;
  uint8_t chap_id_ = 0;
  uint8_t chap_value_[16] = {};
  int chap_sends_ = 0;
  uint64_t chap_deadline_ = UINT64_MAX;
  uint64_t auth_deadline_ = UINT64_MAX;
  uint8_t next_id_ = 1;
  bool ended_ = false;
};

}  // namespace modem_ppp
