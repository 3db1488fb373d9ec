// Dial-up packet calls (modem_at_ppp.h): one PPP peer per AT channel,
// bound to a link of the packet bridge for the life of the call.
//
// Ownership: calls[] and every Peer belong to the AT worker thread. The
// inboxes live for the process (the bridge's link thread may still be
// inside put() while a call ends; release_link waits that out, and an
// inbox outlives any call anyway). An inbox holds at most kInboxPackets;
// beyond that the network's packet is dropped and counted, as a radio
// bearer drops what the device does not read.
#include "modem_at_ppp.h"

#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "modem/modem_net.h"
#include "modem_at_cmd.h"
#include "modem_at_internal.h"
#include "modem_data_internal.h"
#include "ppp_peer.h"

namespace modem_at::ppp {
namespace {

constexpr size_t kInboxPackets = 256;
constexpr int kMaxCid = 15;

struct Inbox {
  std::mutex m;
  bool open = false;
  std::deque<std::vector<uint8_t>> q;
  uint64_t dropped = 0;
};

struct CallRec {
  std::unique_ptr<modem_ppp::Peer> peer;
  int link = -1;  // the bridge's link (0..3)
  int cid = 0;
  bool in_record = false;  // the context's entry was marked active by this call
};

std::array<Inbox, MODEM_AT_CHANNELS> &g_inbox = *new std::array<Inbox, MODEM_AT_CHANNELS>;
// The worker changes g_calls under g_calls_m; the control thread reads
// them under it ("modem ppp").
std::mutex g_calls_m;
std::array<CallRec, MODEM_AT_CHANNELS> g_calls;
void (*g_wake)(uint32_t) = nullptr;

uint64_t now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

bool put(void *ctx, int, const uint8_t *p, size_t n) {
  const auto ch = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx));
  Inbox &in = g_inbox[ch];
  {
    std::lock_guard<std::mutex> l(in.m);
    if (!in.open) return false;
    if (in.q.size() >= kInboxPackets) {
      in.dropped++;
      return false;
    }
    in.q.emplace_back(p, p + n);
  }
  if (g_wake) g_wake(ch);
  return true;
}

void iid_of(const uint8_t a[16], uint8_t out[8]) { std::memcpy(out, a + 8, 8); }

}  // namespace

Dial parse_dial(const std::string &d, int &cid) {
  cid = 0;
  size_t k = 0;
  while (k < d.size() && (d[k] == 'T' || d[k] == 'P')) k++;
  if (d.compare(k, 3, "*99") != 0) return Dial::kOther;
  std::string rest = d.substr(k + 3);
  // Dial modifiers after the '#' change nothing of a packet call.
  while (!rest.empty() && std::strchr(",TPW!@", rest.back())) rest.pop_back();
  if (rest.empty() || rest.back() != '#') return Dial::kOther;
  rest.pop_back();
  if (rest.empty()) return Dial::kPacket;
  if (rest[0] != '*') return Dial::kBad;
  std::vector<std::string> f;
  size_t at = 1;
  for (;;) {
    const size_t star = rest.find('*', at);
    f.push_back(rest.substr(at, star == std::string::npos ? std::string::npos : star - at));
    if (star == std::string::npos) break;
    at = star + 1;
  }
  // [called address][*[layer-2 protocol][*[cid]]]
  if (f.size() > 3) return Dial::kBad;
  if (f.size() >= 2 && !f[1].empty() && f[1] != "PPP" && f[1] != "1") return Dial::kBad;
  if (f.size() == 3 && !f[2].empty()) {
    if (f[2].size() > 2 || f[2].find_first_not_of("0123456789") != std::string::npos) return Dial::kBad;
    cid = std::stoi(f[2]);
    if (cid < 1 || cid > kMaxCid) return Dial::kBad;
  }
  return Dial::kPacket;
}

void set_wake(void (*wake)(uint32_t)) { g_wake = wake; }

bool active(uint32_t ch) { return ch < MODEM_AT_CHANNELS && g_calls[ch].peer != nullptr; }

bool open(uint32_t ch, int cid, HostSink to_host) {
  if (ch >= MODEM_AT_CHANNELS || active(ch)) return false;
  State &st = state();
  modem_ppp::Config cfg;
  CallRec rec;
  {
    std::lock_guard<std::recursive_mutex> l(st.m);
    // The default context is the lowest one defined; none defined: cid 1
    // with no APN, as a network attaches without one.
    if (cid == 0) cid = st.pdp.empty() ? 1 : st.pdp.begin()->first;
    auto it = st.pdp.find(cid);
    if (it == st.pdp.end() && !st.pdp.empty()) return false;
    if (it != st.pdp.end() && (it->second.active || it->second.type == "Non-IP")) return false;
    const std::string apn = it != st.pdp.end() ? it->second.apn : "";
    const std::string type = it != st.pdp.end() ? it->second.type : "IP";
    modem_data_internal::Call plan;
    int link = -1;
    for (int l = 0; l < modem_net::kLinkCount && link < 0; l++) {
      modem_net::AddressPlan p;
      if (!modem_net::link_is_up(l) || !modem_net::link_plan(l, p) || modem_net::link_claimed(l)) continue;
      if (modem_data_internal::dialup_plan(cid, apn, l + 1, plan)) link = l;
    }
    if (link < 0) return false;
    cfg.ipv4 = type != "IPV6";
    cfg.ipv6 = type == "IPV6" || type == "IPV4V6";
    cfg.local4 = plan.v4_gw;
    cfg.peer4 = plan.v4;
    cfg.dns4[0] = plan.v4_dns[0];
    cfg.dns4[1] = plan.v4_dns[1];
    iid_of(plan.v6_gw, cfg.local_iid);
    iid_of(plan.v6, cfg.peer_iid);
    if (!std::memcmp(cfg.local_iid, cfg.peer_iid, 8)) cfg.local_iid[7] ^= 0x01;
    if (it != st.pdp.end()) {
      cfg.auth = it->second.auth == 1 ? modem_ppp::Auth::kPap
                 : it->second.auth == 2 ? modem_ppp::Auth::kChap
                                        : modem_ppp::Auth::kNone;
      cfg.user = it->second.user;
      cfg.password = it->second.password;
      it->second.active = true;
      if (cfg.ipv4) it->second.address = modem_data_internal::ip4_text(plan.v4);
      rec.in_record = true;
    }
    rec.link = link;
    rec.cid = cid;
  }
  {
    std::lock_guard<std::mutex> l(g_inbox[ch].m);
    g_inbox[ch].q.clear();
    g_inbox[ch].open = true;
  }
  if (!modem_net::claim_link(rec.link, put, reinterpret_cast<void *>(static_cast<uintptr_t>(ch)))) {
    std::lock_guard<std::mutex> l(g_inbox[ch].m);
    g_inbox[ch].open = false;
    return false;
  }
  const int link = rec.link;
  std::lock_guard<std::mutex> l(g_calls_m);
  rec.peer = std::make_unique<modem_ppp::Peer>(cfg, std::move(to_host), [link](const uint8_t *p, size_t n) {
    modem_net::from_module(link, p, n);
  });
  g_calls[ch] = std::move(rec);
  return true;
}

void start(uint32_t ch) {
  std::lock_guard<std::mutex> l(g_calls_m);
  if (active(ch)) g_calls[ch].peer->start(now_ms());
}

void input(uint32_t ch, const std::string &bytes) {
  std::lock_guard<std::mutex> l(g_calls_m);
  if (!active(ch)) return;
  g_calls[ch].peer->input(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), now_ms());
}

void service(uint32_t ch, bool online) {
  if (!active(ch)) return;
  std::deque<std::vector<uint8_t>> q;
  {
    std::lock_guard<std::mutex> l(g_inbox[ch].m);
    q.swap(g_inbox[ch].q);
    if (!online) {
      g_inbox[ch].dropped += q.size();
      return;
    }
  }
  std::lock_guard<std::mutex> l(g_calls_m);
  modem_ppp::Peer &p = *g_calls[ch].peer;
  for (const auto &pkt : q) p.from_net(pkt.data(), pkt.size());
  const uint64_t now = now_ms();
  if (p.next_deadline_ms() <= now) p.tick(now);
}

bool ended(uint32_t ch) { return active(ch) && g_calls[ch].peer->ended(); }

void close(uint32_t ch, bool tell_host) {
  if (!active(ch)) return;
  std::lock_guard<std::mutex> g(g_calls_m);
  CallRec &c = g_calls[ch];
  if (tell_host) c.peer->close(now_ms());
  modem_net::release_link(c.link);
  {
    std::lock_guard<std::mutex> l(g_inbox[ch].m);
    g_inbox[ch].open = false;
    g_inbox[ch].q.clear();
  }
  if (c.in_record) {
    State &st = state();
    std::lock_guard<std::recursive_mutex> l(st.m);
    auto it = st.pdp.find(c.cid);
    if (it != st.pdp.end()) {
      it->second.active = false;
      it->second.address.clear();
    }
  }
  c = CallRec{};
}

int64_t next_timeout_ms() {
  uint64_t first = UINT64_MAX;
  for (const CallRec &c : g_calls)
    if (c.peer) first = std::min(first, c.peer->next_deadline_ms());
  if (first == UINT64_MAX) return -1;
  const uint64_t now = now_ms();
  return first <= now ? 0 : static_cast<int64_t>(first - now);
}

std::string describe() {
  std::lock_guard<std::mutex> g(g_calls_m);
  std::string s;
  for (uint32_t ch = 0; ch < MODEM_AT_CHANNELS; ch++) {
    if (!active(ch)) continue;
    uint64_t dropped;
    {
      std::lock_guard<std::mutex> l(g_inbox[ch].m);
      dropped = g_inbox[ch].dropped;
    }
    s += std::string(s.empty() ? "" : ",") + "{\"channel\":" + std::to_string(ch) +
         ",\"cid\":" + std::to_string(g_calls[ch].cid) + ",\"link\":" + std::to_string(g_calls[ch].link) + "," +
         g_calls[ch].peer->describe() + ",\"inbox_dropped\":" + std::to_string(dropped) + "}";
  }
  return s;
}

}  // namespace modem_at::ppp

namespace modem_at::cmd {

// +CGAUTH=<cid>[,<auth_prot>[,<userid>[,<password>]]]: what the context's
// dial-up calls ask of the host (0 none, 1 PAP, 2 CHAP) and the name and
// secret it must give. The read form never shows the password.
int cmd_cgauth(Ctx &c, Form f, const std::vector<std::string> &a) {
  constexpr size_t kMaxText = 64;
  if (f == Form::kTest) {
    c.info.push_back("+CGAUTH: (1-" + std::to_string(kMaxCid) + "),(0-2),(0-64),(0-64)");
    return kOk;
  }
  if (f == Form::kRead) {
    for (const auto &kv : c.st.pdp)
      c.info.push_back("+CGAUTH: " + std::to_string(kv.first) + "," + std::to_string(kv.second.auth) + "," +
                       q(to_charset(c.s, kv.second.user)));
    return kOk;
  }
  int cid = 0, prot = 0;
  if (f != Form::kSet || a.empty() || a.size() > 4 || !to_int(a[0], cid) || cid < 1 || cid > kMaxCid)
    return kCmeInvalidParam;
  if (a.size() >= 2 && !a[1].empty() && (!to_int(a[1], prot) || prot < 0 || prot > 2)) return kCmeInvalidParam;
  std::string user, pass, raw;
  if (a.size() >= 3 && !a[2].empty() && (!unquote(a[2], raw) || !from_charset(c.s, raw, user)))
    return kCmeInvalidParam;
  if (a.size() >= 4 && !a[3].empty() && (!unquote(a[3], raw) || !from_charset(c.s, raw, pass)))
    return kCmeInvalidParam;
  if (user.size() > kMaxText || pass.size() > kMaxText) return kCmeInvalidParam;
  auto it = c.st.pdp.find(cid);
  if (it == c.st.pdp.end()) return kCmeInvalidIndex;
  it->second.auth = prot;
  // No protocol: no credentials either.
  it->second.user = prot ? user : "";
  it->second.password = prot ? pass : "";
  return kOk;
}

}  // namespace modem_at::cmd
