// The PPP peer of a dial-up packet call (ppp_peer.h): framing, the option
// negotiation automaton shared by LCP, IPCP and IPV6CP, authentication and
// the IP carried.
//
// The automaton is the usual one reduced to what a peer that opens at once
// and never waits passively needs: Req-Sent, Ack-Rcvd, Ack-Sent, Opened,
// then Closing (our Terminate-Request out) or Stopped (given up, or the
// host terminated). LCP reaching Closing's end or Stopped ends the call.
#include "ppp_peer.h"

#include <mbedtls/md5.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

namespace modem_ppp {
namespace {

constexpr uint16_t kLcp = 0xC021, kPap = 0xC023, kChap = 0xC223, kIpcp = 0x8021, kIpv6cp = 0x8057;
constexpr uint16_t kIp4 = 0x0021, kIp6 = 0x0057;
constexpr uint8_t kFlag = 0x7E, kEsc = 0x7D;

enum Code : uint8_t {
  kConfReq = 1, kConfAck, kConfNak, kConfRej, kTermReq, kTermAck, kCodeRej, kProtoRej, kEchoReq, kEchoRep, kDiscard
};

// LCP options.
constexpr uint8_t kOptMru = 1, kOptAccm = 2, kOptAuth = 3, kOptMagic = 5, kOptPfc = 7, kOptAcfc = 8;
// IPCP options.
constexpr uint8_t kOptAddr = 3, kOptDns1 = 129, kOptDns2 = 131;
// IPV6CP option.
constexpr uint8_t kOptIid = 1;
constexpr uint8_t kChapMd5 = 5;
constexpr uint16_t kMinMru = 64;

uint16_t g_table[256];
bool make_table() {
  for (unsigned b = 0; b < 256; b++) {
    uint16_t v = static_cast<uint16_t>(b);
    for (int k = 0; k < 8; k++) v = (v & 1) ? static_cast<uint16_t>((v >> 1) ^ 0x8408) : static_cast<uint16_t>(v >> 1);
    g_table[b] = v;
  }
  return true;
}
const bool g_table_made = make_table();

uint32_t rd32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t rd16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put32(std::vector<uint8_t> &b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
void put16(std::vector<uint8_t> &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void opt32(std::vector<uint8_t> &b, uint8_t type, uint32_t v) {
  b.push_back(type);
  b.push_back(6);
  put32(b, v);
}

uint32_t random32() {
  static std::random_device rd;
  uint32_t v;
  do v = rd(); while (v == 0);
  return v;
}

const char *proto_name(uint16_t p) { return p == kLcp ? "lcp" : p == kIpcp ? "ipcp" : "ipv6cp"; }
const char *state_name(int s) {
  static const char *kNames[] = {"initial", "req-sent", "ack-rcvd", "ack-sent", "opened", "closing", "stopped"};
  return kNames[s];
}
std::string ip4_text(uint32_t a) {
  char b[16];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return b;
}

// Walks the options of a configure packet: false when one is malformed
// (length below 2 or past the end), which makes the whole packet bad.
template <typename Fn>
bool each_option(const std::vector<uint8_t> &opts, Fn fn) {
  for (size_t at = 0; at < opts.size();) {
    if (opts.size() - at < 2 || opts[at + 1] < 2 || opts[at + 1] > opts.size() - at) return false;
    fn(opts[at], opts.data() + at + 2, static_cast<size_t>(opts[at + 1] - 2), opts.data() + at);
    at += opts[at + 1];
  }
  return true;
}

}  // namespace

uint16_t fcs16(uint16_t fcs, const uint8_t *p, size_t n) {
  while (n--) fcs = static_cast<uint16_t>((fcs >> 8) ^ g_table[(fcs ^ *p++) & 0xFF]);
  return fcs;
}

std::string encode_frame(uint16_t protocol, const uint8_t *info, size_t n, uint32_t accm) {
  std::vector<uint8_t> raw = {0xFF, 0x03, static_cast<uint8_t>(protocol >> 8), static_cast<uint8_t>(protocol)};
  raw.insert(raw.end(), info, info + n);
  const uint16_t fcs = static_cast<uint16_t>(fcs16(0xFFFF, raw.data(), raw.size()) ^ 0xFFFF);
  raw.push_back(static_cast<uint8_t>(fcs));
  raw.push_back(static_cast<uint8_t>(fcs >> 8));
  std::string out;
  out.reserve(raw.size() * 2 + 2);
  out += static_cast<char>(kFlag);
  for (uint8_t b : raw) {
    if (b == kFlag || b == kEsc || (b < 0x20 && (accm >> b) & 1)) {
      out += static_cast<char>(kEsc);
      out += static_cast<char>(b ^ 0x20);
    } else {
      out += static_cast<char>(b);
    }
  }
  out += static_cast<char>(kFlag);
  return out;
}

Peer::Peer(const Config &cfg, HostSink to_host, NetSink to_net)
    : cfg_(cfg), to_host_(std::move(to_host)), to_net_(std::move(to_net)) {
  (void)g_table_made;
  if (cfg_.magic == 0) cfg_.magic = random32();
  opt_auth_ = cfg_.auth != Auth::kNone;
  lcp_.proto = kLcp;
  ipcp_.proto = kIpcp;
  ipv6cp_.proto = kIpv6cp;
}

void Peer::start(uint64_t now_ms) { cp_open(lcp_, now_ms); }

bool Peer::ipv4_open() const { return ipcp_.st == St::kOpened; }
bool Peer::ipv6_open() const { return ipv6cp_.st == St::kOpened; }

Peer::Cp *Peer::cp_of(uint16_t proto) {
  if (proto == kLcp) return &lcp_;
  if (proto == kIpcp && cfg_.ipv4) return &ipcp_;
  if (proto == kIpv6cp && cfg_.ipv6) return &ipv6cp_;
  return nullptr;
}

// ---- framing ---------------------------------------------------------------

void Peer::input(const uint8_t *p, size_t n, uint64_t now_ms) {
  for (size_t k = 0; k < n && !ended_; k++) {
    const uint8_t b = p[k];
    if (b == kFlag) {
      if (!rx_discard_ && !rx_.empty()) {
        if (rx_esc_) ctr_.runts++;  // an escape right before the flag aborts the frame
        else frame_in(rx_, now_ms);
      }
      rx_.clear();
      rx_esc_ = rx_discard_ = false;
      continue;
    }
    if (rx_discard_) continue;
    if (b < 0x20 && (rx_accm_ >> b) & 1) continue;  // inserted on the way
    if (b == kEsc) {
      rx_esc_ = true;
      continue;
    }
    if (rx_.size() >= kMaxFrameBytes) {
      ctr_.too_long++;
      rx_.clear();
      rx_esc_ = false;
      rx_discard_ = true;
      continue;
    }
    rx_.push_back(rx_esc_ ? static_cast<uint8_t>(b ^ 0x20) : b);
    rx_esc_ = false;
  }
}

void Peer::frame_in(const Bytes &f, uint64_t now) {
  if (f.size() < 4) {
    ctr_.runts++;
    return;
  }
  if (fcs16(0xFFFF, f.data(), f.size()) != kFcsGood) {
    ctr_.fcs_errors++;
    return;
  }
  size_t at = 0;
  const size_t end = f.size() - 2;
  // Address and control may be left out (ACFC); a frame with another
  // address or control is not ours.
  if (end - at >= 2 && f[0] == 0xFF) {
    if (f[1] != 0x03) {
      ctr_.runts++;
      return;
    }
    at = 2;
  }
  if (at >= end) {
    ctr_.runts++;
    return;
  }
  // A protocol field may be one byte (PFC): its low bit is set.
  uint16_t proto;
  if (f[at] & 1) {
    proto = f[at];
    at += 1;
  } else {
    if (end - at < 2 || !(f[at + 1] & 1)) {
      ctr_.runts++;
      return;
    }
    proto = rd16(&f[at]);
    at += 2;
  }
  ctr_.frames_in++;
  const Bytes info(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(end));
  if (proto == kLcp) {
    cp_packet(lcp_, info, now);
    return;
  }
  // Everything else waits for LCP: dropped before it is open.
  if (lcp_.st != St::kOpened) {
    ctr_.dropped++;
    return;
  }
  if (proto == kPap || proto == kChap) {
    auth_packet(proto, info, now);
    return;
  }
  if (Cp *cp = cp_of(proto)) {
    if (!in_network_) ctr_.dropped++;  // before authentication ended
    else cp_packet(*cp, info, now);
    return;
  }
  if ((proto == kIp4 && cfg_.ipv4) || (proto == kIp6 && cfg_.ipv6)) {
    const bool open = proto == kIp4 ? ipv4_open() : ipv6_open();
    if (!open || info.empty() || (info[0] >> 4) != (proto == kIp4 ? 4 : 6)) {
      ctr_.dropped++;
      return;
    }
    ctr_.ip_to_net++;
    to_net_(info.data(), info.size());
    return;
  }
  protocol_reject(proto, info);
}

void Peer::send(uint16_t proto, const Bytes &pkt) {
  // LCP always goes with every control character escaped: the host may not
  // have taken the new map yet.
  ctr_.frames_out++;
  to_host_(encode_frame(proto, pkt.data(), pkt.size(), proto == kLcp ? 0xFFFFFFFFu : tx_accm_));
}

void Peer::protocol_reject(uint16_t proto, const Bytes &info) {
  ctr_.protocol_rejects++;
  Bytes d;
  put16(d, proto);
  // The rejected information, cut to what the host's MRU leaves.
  const size_t room = peer_mru_ > 6 ? peer_mru_ - 6u : 0u;
  d.insert(d.end(), info.begin(), info.begin() + static_cast<long>(std::min(room, info.size())));
  send_cp(lcp_, kProtoRej, next_id_++, d);
}

void Peer::from_net(const uint8_t *p, size_t n) {
  if (ended_ || n == 0) return;
  const bool v4 = (p[0] >> 4) == 4;
  const bool v6 = (p[0] >> 4) == 6;
  if ((v4 && !ipv4_open()) || (v6 && !ipv6_open()) || (!v4 && !v6) || n > peer_mru_) {
    ctr_.net_dropped++;
    return;
  }
  ctr_.ip_to_host++;
  ctr_.frames_out++;
  to_host_(encode_frame(v4 ? kIp4 : kIp6, p, n, tx_accm_));
}

// ---- the negotiation automaton ---------------------------------------------

void Peer::send_cp(Cp &cp, uint8_t code, uint8_t id, const Bytes &data) {
  Bytes pkt = {code, id};
  put16(pkt, static_cast<uint16_t>(data.size() + 4));
  pkt.insert(pkt.end(), data.begin(), data.end());
  send(cp.proto, pkt);
}

void Peer::cp_open(Cp &cp, uint64_t now) {
  cp.restarts = cfg_.max_configure;
  send_conf_req(cp, now);
  cp.st = St::kReqSent;
}

void Peer::send_conf_req(Cp &cp, uint64_t now) {
  cp.id = next_id_++;
  send_cp(cp, kConfReq, cp.id, our_options(cp));
  cp.restarts--;
  cp.deadline = now + cfg_.restart_ms;
}

void Peer::send_term_req(Cp &cp, uint64_t now) {
  cp.id = next_id_++;
  send_cp(cp, kTermReq, cp.id, {});
  cp.restarts--;
  cp.deadline = now + cfg_.restart_ms;
}

void Peer::close(uint64_t now_ms) {
  if (ended_) return;
  if (lcp_.st == St::kOpened) layer_down(lcp_);
  lcp_.restarts = 1;
  send_term_req(lcp_, now_ms);
  lcp_.st = St::kStopped;
  layer_finished(lcp_);
}

void Peer::cp_packet(Cp &cp, const Bytes &pkt, uint64_t now) {
  if (pkt.size() < 4 || rd16(&pkt[2]) < 4 || rd16(&pkt[2]) > pkt.size()) {
    ctr_.runts++;
    return;
  }
  const uint8_t code = pkt[0], id = pkt[1];
  const Bytes data(pkt.begin() + 4, pkt.begin() + rd16(&pkt[2]));
  if (cp.st == St::kStopped || cp.st == St::kInitial) {
    // A control protocol given up on (the host terminated it, or it failed)
    // answers a request with Terminate-Ack, as a closed one does.
    if (code == kConfReq || code == kTermReq) send_cp(cp, kTermAck, id, {});
    else ctr_.dropped++;
    return;
  }
  switch (code) {
    case kConfReq: {
      Bytes answer;
      const uint8_t verdict = judge(cp, data, answer);
      if (verdict == 0) {
        ctr_.runts++;
        return;
      }
      if (cp.st == St::kOpened) {
        // The host starts over: so does this end.
        layer_down(cp);
        cp.restarts = cfg_.max_configure;
        send_conf_req(cp, now);
        cp.st = St::kReqSent;
      }
      send_cp(cp, verdict, id, answer);
      if (verdict == kConfAck) {
        if (cp.st == St::kAckRcvd) {
          cp.st = St::kOpened;
          layer_up(cp, now);
        } else {
          cp.st = St::kAckSent;
        }
      } else if (cp.st == St::kAckSent) {
        cp.st = St::kReqSent;
      }
      return;
    }
    case kConfAck:
      if (id != cp.id || data != our_options(cp)) {
        ctr_.dropped++;
        return;
      }
      if (cp.st == St::kReqSent) {
        cp.restarts = cfg_.max_configure;
        cp.st = St::kAckRcvd;
        cp.deadline = now + cfg_.restart_ms;
      } else if (cp.st == St::kAckSent) {
        cp.restarts = cfg_.max_configure;
        cp.st = St::kOpened;
        layer_up(cp, now);
      } else if (cp.st == St::kAckRcvd || cp.st == St::kOpened) {
        if (cp.st == St::kOpened) layer_down(cp);
        send_conf_req(cp, now);
        cp.st = St::kReqSent;
      }
      return;
    case kConfNak:
    case kConfRej:
      if (id != cp.id) {
        ctr_.dropped++;
        return;
      }
      nak_rej(cp, code, data, now);
      if (ended_) return;
      if (cp.st == St::kOpened) layer_down(cp);
      if (cp.st != St::kClosing) {
        send_conf_req(cp, now);
        if (cp.st != St::kAckSent) cp.st = St::kReqSent;
      }
      return;
    case kTermReq:
      send_cp(cp, kTermAck, id, {});
      if (cp.st == St::kOpened) layer_down(cp);
      cp.st = St::kStopped;
      cp.deadline = UINT64_MAX;
      layer_finished(cp);
      return;
    case kTermAck:
      if (cp.st == St::kClosing) {
        cp.st = St::kStopped;
        cp.deadline = UINT64_MAX;
        layer_finished(cp);
      } else if (cp.st == St::kAckRcvd) {
        cp.st = St::kReqSent;
      } else if (cp.st == St::kOpened) {
        layer_down(cp);
        send_conf_req(cp, now);
        cp.st = St::kReqSent;
      }
      return;
    case kCodeRej:
      return;  // nothing this end sends can be done without
    default:
      if (cp.proto == kLcp && lcp_extra(code, id, data, now)) return;
      send_cp(cp, kCodeRej, next_id_++, Bytes(pkt.begin(), pkt.begin() + rd16(&pkt[2])));
      return;
  }
}

// LCP's own codes: echo, discard, and the host's Protocol-Reject.
bool Peer::lcp_extra(uint8_t code, uint8_t id, const Bytes &data, uint64_t) {
  switch (code) {
    case kEchoReq: {
      if (lcp_.st != St::kOpened) {
        ctr_.dropped++;
        return true;
      }
      Bytes d;
      put32(d, opt_magic_ ? cfg_.magic : 0);
      if (data.size() > 4) d.insert(d.end(), data.begin() + 4, data.end());
      send_cp(lcp_, kEchoRep, id, d);
      return true;
    }
    case kEchoRep:
    case kDiscard:
      return true;
    case kProtoRej:
      // The host does not speak IPV6CP (or IPCP): that protocol stops.
      if (data.size() >= 2) {
        if (Cp *cp = cp_of(rd16(data.data())); cp && cp != &lcp_) {
          if (cp->st == St::kOpened) layer_down(*cp);
          cp->st = St::kStopped;
          cp->deadline = UINT64_MAX;
        }
      }
      return true;
    default:
      return false;
  }
}

void Peer::cp_timeout(Cp &cp, uint64_t now) {
  switch (cp.st) {
    case St::kReqSent:
    case St::kAckRcvd:
    case St::kAckSent:
      if (cp.restarts > 0) {
        send_conf_req(cp, now);
        if (cp.st == St::kAckRcvd) cp.st = St::kReqSent;
      } else {
        cp.st = St::kStopped;
        cp.deadline = UINT64_MAX;
        layer_finished(cp);
      }
      return;
    case St::kClosing:
      if (cp.restarts > 0) {
        send_term_req(cp, now);
      } else {
        cp.st = St::kStopped;
        cp.deadline = UINT64_MAX;
        layer_finished(cp);
      }
      return;
    default:
      cp.deadline = UINT64_MAX;
      return;
  }
}

void Peer::layer_up(Cp &cp, uint64_t now) {
  cp.deadline = UINT64_MAX;
  if (&cp != &lcp_) return;
  rx_accm_ = opt_accm_ ? want_rx_accm_ : 0xFFFFFFFFu;
  if (cfg_.auth == Auth::kNone) {
    network_phase(now);
    return;
  }
  auth_deadline_ = now + cfg_.auth_limit_ms;
  if (cfg_.auth == Auth::kChap) {
    chap_sends_ = cfg_.max_configure;
    chap_id_ = static_cast<uint8_t>(random32());
    send_challenge(now);
  }
}

void Peer::layer_down(Cp &cp) {
  if (&cp != &lcp_) return;
  // Everything above LCP goes down with it.
  for (Cp *n : {&ipcp_, &ipv6cp_}) {
    n->st = St::kInitial;
    n->deadline = UINT64_MAX;
  }
  in_network_ = authed_ = false;
  chap_deadline_ = auth_deadline_ = UINT64_MAX;
  rx_accm_ = tx_accm_ = 0xFFFFFFFFu;
}

void Peer::layer_finished(Cp &cp) {
  if (&cp == &lcp_) ended_ = true;
}

void Peer::network_phase(uint64_t now) {
  in_network_ = true;
  auth_deadline_ = chap_deadline_ = UINT64_MAX;
  if (cfg_.ipv4) cp_open(ipcp_, now);
  if (cfg_.ipv6) cp_open(ipv6cp_, now);
}

// ---- options ---------------------------------------------------------------

Peer::Bytes Peer::our_options(const Cp &cp) const {
  Bytes o;
  if (cp.proto == kLcp) {
    if (opt_accm_) opt32(o, kOptAccm, want_rx_accm_);
    if (opt_auth_) {
      o.push_back(kOptAuth);
      o.push_back(cfg_.auth == Auth::kChap ? 5 : 4);
      put16(o, cfg_.auth == Auth::kChap ? kChap : kPap);
      if (cfg_.auth == Auth::kChap) o.push_back(kChapMd5);
    }
    if (opt_magic_) opt32(o, kOptMagic, cfg_.magic);
  } else if (cp.proto == kIpcp) {
    if (opt_addr_) opt32(o, kOptAddr, cfg_.local4);
  } else if (opt_iid_) {
    o.push_back(kOptIid);
    o.push_back(10);
    o.insert(o.end(), cfg_.local_iid, cfg_.local_iid + 8);
  }
  return o;
}

// The host's Configure-Request: Ack when every option suits, else Nak of the
// values this end wants instead, or Reject of those it does not know (a
// Reject wins over a Nak). 0 when the packet is malformed.
uint8_t Peer::judge(Cp &cp, const Bytes &opts, Bytes &answer) {
  Bytes nak, rej;
  uint32_t accm = 0xFFFFFFFFu, magic = 0;
  uint16_t mru = 1500;
  bool saw_addr = false;
  auto nak32 = [&](uint8_t type, uint32_t v) { opt32(nak, type, v); };
  const bool ok = each_option(opts, [&](uint8_t type, const uint8_t *v, size_t n, const uint8_t *whole) {
    auto reject = [&] { rej.insert(rej.end(), whole, whole + n + 2); };
    if (cp.proto == kLcp) {
      if (type == kOptMru && n == 2) {
        mru = rd16(v);
        if (mru < kMinMru) nak.insert(nak.end(), {kOptMru, 4, 0x05, 0xDC});  // 1500
      } else if (type == kOptAccm && n == 4) {
        accm = rd32(v);
      } else if (type == kOptMagic && n == 4) {
        magic = rd32(v);
        // Our own number back is a line looped back (or a collision).
        if (magic == 0 || (opt_magic_ && magic == cfg_.magic)) nak32(kOptMagic, random32());
      } else if ((type == kOptPfc || type == kOptAcfc) && n == 0) {
        // The host can take compressed headers; this end sends them whole,
        // which is always allowed.
      } else {
        reject();  // authentication of this end to the host among them
      }
    } else if (cp.proto == kIpcp) {
      if (type == kOptAddr && n == 4) {
        saw_addr = true;
        if (rd32(v) != cfg_.peer4) nak32(kOptAddr, cfg_.peer4);
      } else if ((type == kOptDns1 || type == kOptDns2) && n == 4) {
        const uint32_t want = cfg_.dns4[type == kOptDns1 ? 0 : 1];
        if (want == 0) reject();
        else if (rd32(v) != want) nak32(type, want);
      } else {
        reject();  // header compression and the name servers of another network
      }
    } else {
      if (type == kOptIid && n == 8) {
        static const uint8_t kZero[8] = {};
        if (!std::memcmp(v, kZero, 8) || !std::memcmp(v, cfg_.local_iid, 8)) {
          nak.insert(nak.end(), {kOptIid, 10});
          nak.insert(nak.end(), cfg_.peer_iid, cfg_.peer_iid + 8);
        }
      } else {
        reject();
      }
    }
  });
  if (!ok) return 0;
  // A host that asks for no address is told the one it gets.
  if (cp.proto == kIpcp && !saw_addr && rej.empty()) nak32(kOptAddr, cfg_.peer4);
  if (!rej.empty()) {
    answer = rej;
    return kConfRej;
  }
  if (!nak.empty()) {
    answer = nak;
    return kConfNak;
  }
  answer = opts;
  if (cp.proto == kLcp) {
    tx_accm_ = accm;
    peer_mru_ = mru;
    peer_magic_ = magic;
  }
  return kConfAck;
}

void Peer::nak_rej(Cp &cp, uint8_t code, const Bytes &opts, uint64_t now) {
  each_option(opts, [&](uint8_t type, const uint8_t *v, size_t n, const uint8_t *) {
    if (cp.proto == kLcp) {
      if (type == kOptAccm) {
        if (code == kConfRej) opt_accm_ = false;
        else if (n == 4) want_rx_accm_ = rd32(v);
      } else if (type == kOptMagic) {
        if (code == kConfRej) opt_magic_ = false;
        else cfg_.magic = random32();
      } else if (type == kOptAuth) {
        // The host will not authenticate as asked: another of the two
        // methods is taken; none at all ends the call.
        const uint16_t other = n >= 2 ? rd16(v) : 0;
        if (code == kConfNak && other == kPap) cfg_.auth = Auth::kPap;
        else if (code == kConfNak && other == kChap && n == 3 && v[2] == kChapMd5) cfg_.auth = Auth::kChap;
        else {
          ctr_.auth_failures++;
          lcp_.restarts = cfg_.max_terminate;
          send_term_req(lcp_, now);
          lcp_.st = St::kClosing;
        }
      }
    } else if (cp.proto == kIpcp) {
      // This end's address is the network's: a Nak is not followed, a
      // Reject leaves it out.
      if (type == kOptAddr && code == kConfRej) opt_addr_ = false;
    } else if (type == kOptIid) {
      if (code == kConfRej) opt_iid_ = false;
      else if (n == 8) std::memcpy(cfg_.local_iid, v, 8);
    }
  });
}

// ---- authentication --------------------------------------------------------

void Peer::send_challenge(uint64_t now) {
  for (auto &b : chap_value_) b = static_cast<uint8_t>(random32());
  chap_id_++;
  Bytes d = {static_cast<uint8_t>(sizeof chap_value_)};
  d.insert(d.end(), chap_value_, chap_value_ + sizeof chap_value_);
  static const char kName[] = "modem";
  d.insert(d.end(), kName, kName + sizeof kName - 1);
  Bytes pkt = {1, chap_id_};
  put16(pkt, static_cast<uint16_t>(d.size() + 4));
  pkt.insert(pkt.end(), d.begin(), d.end());
  send(kChap, pkt);
  chap_sends_--;
  chap_deadline_ = now + cfg_.restart_ms;
}

void Peer::auth_packet(uint16_t proto, const Bytes &pkt, uint64_t now) {
  const bool wanted = (proto == kPap && cfg_.auth == Auth::kPap) || (proto == kChap && cfg_.auth == Auth::kChap);
  if (!wanted || pkt.size() < 4 || rd16(&pkt[2]) < 4 || rd16(&pkt[2]) > pkt.size()) {
    ctr_.dropped++;
    return;
  }
  const uint8_t code = pkt[0], id = pkt[1];
  const size_t len = rd16(&pkt[2]);
  auto answer = [&](uint8_t c, const char *msg) {
    Bytes r = {c, id};
    put16(r, static_cast<uint16_t>(4 + (proto == kPap ? 1 : 0) + std::strlen(msg)));
    if (proto == kPap) r.push_back(static_cast<uint8_t>(std::strlen(msg)));
    r.insert(r.end(), msg, msg + std::strlen(msg));
    send(proto, r);
  };
  if (authed_) {
    // A retransmitted request after success is answered again.
    if ((proto == kPap && code == 1) || (proto == kChap && code == 2)) answer(proto == kPap ? 2 : 3, "");
    return;
  }
  const bool any = cfg_.user.empty() && cfg_.password.empty();
  if (proto == kPap) {
    if (code != 1 || len < 6) {
      ctr_.dropped++;
      return;
    }
    const size_t ulen = pkt[4];
    if (5 + ulen >= len || 6 + ulen + pkt[5 + ulen] > len) {
      ctr_.runts++;
      return;
    }
    const std::string user(pkt.begin() + 5, pkt.begin() + 5 + static_cast<long>(ulen));
    const std::string pass(pkt.begin() + 6 + static_cast<long>(ulen),
                           pkt.begin() + 6 + static_cast<long>(ulen) + pkt[5 + ulen]);
    const bool ok = any || (user == cfg_.user && pass == cfg_.password);
    answer(ok ? 2 : 3, ok ? "" : "authentication failed");
    auth_done(ok, now);
    return;
  }
  // CHAP: a Response to our current challenge.
  if (code != 2 || id != chap_id_ || len < 5 || pkt[4] != 16 || len < 21) {
    ctr_.dropped++;
    return;
  }
  bool ok = any;
  if (!ok) {
    const std::string name(pkt.begin() + 21, pkt.begin() + static_cast<long>(len));
    Bytes in = {id};
    in.insert(in.end(), cfg_.password.begin(), cfg_.password.end());
    in.insert(in.end(), chap_value_, chap_value_ + sizeof chap_value_);
    uint8_t md[16];
    mbedtls_md5_ret(in.data(), in.size(), md);
    ok = (cfg_.user.empty() || name == cfg_.user) && std::memcmp(md, &pkt[5], 16) == 0;
  }
  answer(ok ? 3 : 4, ok ? "" : "authentication failed");
  auth_done(ok, now);
}

void Peer::auth_done(bool ok, uint64_t now) {
  chap_deadline_ = auth_deadline_ = UINT64_MAX;
  if (ok) {
    authed_ = true;
    network_phase(now);
    return;
  }
  ctr_.auth_failures++;
  layer_down(lcp_);
  lcp_.restarts = cfg_.max_terminate;
  send_term_req(lcp_, now);
  lcp_.st = St::kClosing;
}

// ---- time ------------------------------------------------------------------

uint64_t Peer::next_deadline_ms() const {
  if (ended_) return UINT64_MAX;
  return std::min({lcp_.deadline, ipcp_.deadline, ipv6cp_.deadline, chap_deadline_, auth_deadline_});
}

void Peer::tick(uint64_t now_ms) {
  if (ended_) return;
  if (auth_deadline_ <= now_ms) {
    auth_done(false, now_ms);
    return;
  }
  if (chap_deadline_ <= now_ms) {
    if (chap_sends_ > 0) send_challenge(now_ms);
    else chap_deadline_ = UINT64_MAX;
  }
  for (Cp *cp : {&lcp_, &ipcp_, &ipv6cp_})
    if (cp->deadline <= now_ms && !ended_) cp_timeout(*cp, now_ms);
}

std::string Peer::describe() const {
  std::string s;
  for (const Cp *cp : {&lcp_, &ipcp_, &ipv6cp_})
    s += std::string("\"") + proto_name(cp->proto) + "\":\"" + state_name(static_cast<int>(cp->st)) + "\",";
  s += "\"address\":\"" + ip4_text(cfg_.peer4) + "\",\"gateway\":\"" + ip4_text(cfg_.local4) + "\"";
  const struct {
    const char *name;
    uint64_t v;
  } c[] = {{"frames_in", ctr_.frames_in},         {"frames_out", ctr_.frames_out},
           {"fcs_errors", ctr_.fcs_errors},       {"too_long", ctr_.too_long},
           {"runts", ctr_.runts},                 {"protocol_rejects", ctr_.protocol_rejects},
           {"dropped", ctr_.dropped},             {"ip_to_net", ctr_.ip_to_net},
           {"ip_to_host", ctr_.ip_to_host},       {"net_dropped", ctr_.net_dropped},
           {"auth_failures", ctr_.auth_failures}};
  for (const auto &e : c) s += ",\"" + std::string(e.name) + "\":" + std::to_string(e.v);
  return s;
}

}  // namespace modem_ppp
