// The packet-domain commands of the modem's AT parser stand-in beside the
// context commands of modem_at_cmds.cpp: +CGATT (attach is registration on
// E-UTRAN), +CGEREP with the +CGEV reports it asks for and +CGCONTRDP (what
// the network gave an active context's call).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "modem_at_cmd.h"
#include "modem_data_internal.h"

namespace modem_at::cmd {
namespace {

namespace mdi = modem_data_internal;

constexpr int kFirstBearerId = 5;  // EPS bearer identities run 5..15
constexpr int kLastBearerId = 15;

// The call of a context, when one is up on it (the data services' table).
const mdi::Call *call_of(int cid) {
  for (const auto &kv : mdi::table().calls)
    if (kv.second.cid == cid && (kv.second.fam[modem_data::kV4].up || kv.second.fam[modem_data::kV6].up))
      return &kv.second;
  return nullptr;
}

// An address with its mask, as 27.007 writes them by default: dot-separated
// decimal bytes, the mask's behind the address's.
std::string dotted(const uint8_t *addr, const uint8_t *mask, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += (s.empty() ? "" : ".") + std::to_string(addr[i]);
  for (size_t i = 0; mask && i < n; i++) s += "." + std::to_string(mask[i]);
  return s;
}

std::string v4_dotted(uint32_t host, const uint32_t *mask = nullptr) {
  const uint8_t a[4] = {(uint8_t)(host >> 24), (uint8_t)(host >> 16), (uint8_t)(host >> 8), (uint8_t)host};
  if (!mask) return dotted(a, nullptr, 4);
  const uint8_t m[4] = {(uint8_t)(*mask >> 24), (uint8_t)(*mask >> 16), (uint8_t)(*mask >> 8), (uint8_t)*mask};
  return dotted(a, m, 4);
}

std::string v6_dotted(const uint8_t *a, int prefix = -1) {
  if (prefix < 0) return dotted(a, nullptr, 16);
  uint8_t m[16] = {};
  for (int i = 0; i < 16; i++) {
    const int bits = prefix - 8 * i;
    m[i] = bits >= 8 ? 0xFF : bits <= 0 ? 0 : (uint8_t)(0xFF << (8 - bits));
  }
  return dotted(a, m, 16);
}

bool any_v6(const uint8_t *a) {
  for (int i = 0; i < 16; i++)
    if (a[i]) return true;
  return false;
}

// The +CGCONTRDP lines of one active context: its call's parameters per
// family that is up, or just the context when no call carries it.
void contrdp_lines(Ctx &c, int cid, const Pdp &p) {
  const std::string head = "+CGCONTRDP: " + std::to_string(cid) + "," +
                           std::to_string(std::min(kLastBearerId, kFirstBearerId + cid - 1)) + "," + q(p.apn);
  const mdi::Call *call = call_of(cid);
  if (!call) {
    c.info.push_back(head);
    return;
  }
  const std::string mtu = std::to_string(call->mtu);
  if (call->fam[modem_data::kV4].up) {
    const std::string dns2 = call->v4_dns[1] ? q(v4_dotted(call->v4_dns[1])) : "";
    c.info.push_back(head + "," + q(v4_dotted(call->v4, &call->v4_mask)) + "," + q(v4_dotted(call->v4_gw)) + "," +
                     q(v4_dotted(call->v4_dns[0])) + "," + dns2 + ",,,0,0," + mtu);
  }
  if (call->fam[modem_data::kV6].up) {
    const std::string dns2 = any_v6(call->v6_dns[1]) ? q(v6_dotted(call->v6_dns[1])) : "";
    c.info.push_back(head + "," + q(v6_dotted(call->v6, call->v6_prefix)) + "," + q(v6_dotted(call->v6_gw)) + "," +
                     q(v6_dotted(call->v6_dns[0])) + "," + dns2);
  }
}

}  // namespace

void packet_event(Ctx &c, const std::string &event) { c.urcs.push_back("+CGEV: " + event); }

std::string context_v6_address(int cid) {
  const mdi::Call *call = call_of(cid);
  return call && call->fam[modem_data::kV6].up ? v6_dotted(call->v6) : "";
}

int cmd_cgatt(Ctx &c, Form f, const std::vector<std::string> &a) {
  State &st = c.st;
  if (f == Form::kTest) {
    c.info.push_back("+CGATT: (0,1)");
    return kOk;
  }
  if (f == Form::kRead) {
    c.info.push_back(std::string("+CGATT: ") + (registered(st) ? "1" : "0"));
    return kOk;
  }
  int on = 0;
  if (f != Form::kSet || a.size() != 1 || !to_int(a[0], on) || on > 1) return kCmeInvalidParam;
  if (on == (registered(st) ? 1 : 0)) return kOk;  // already so: nothing to do
  const int before = st.reg;
  if (on) {
    st.ps_detached = false;
    st.reg = modem_state::network_registration(st);
    if (st.reg != before) registration_changed(c);
    return registered(st) ? kOk : kCmeNoNetwork;
  }
  // Detaching from EPS leaves every context.
  st.ps_detached = true;
  st.reg = modem_state::network_registration(st);
  for (auto &kv : st.pdp) kv.second.active = false;
  if (st.reg != before) registration_changed(c);
  packet_event(c, "ME DETACH");
  return kOk;
}

int cmd_cgerep(Ctx &c, Form f, const std::vector<std::string> &a) {
  if (f == Form::kTest) {
    c.info.push_back("+CGEREP: (0-2),(0,1)");
    return kOk;
  }
  if (f == Form::kRead) {
    c.info.push_back("+CGEREP: " + std::to_string(c.s.cgerep) + "," + std::to_string(c.s.cgerep_bfr));
    return kOk;
  }
  int mode = 0, bfr = 0;
  if (f == Form::kSet) {
    if (a.size() > 2 || (!a[0].empty() && (!to_int(a[0], mode) || mode > 2))) return kCmeInvalidParam;
    if (a.size() == 2 && (!to_int(a[1], bfr) || bfr > 1)) return kCmeInvalidParam;
  }
  c.s.cgerep = mode;
  c.s.cgerep_bfr = bfr;
  return kOk;
}

int cmd_cgcontrdp(Ctx &c, Form f, const std::vector<std::string> &a) {
  State &st = c.st;
  if (f == Form::kTest) {
    std::string list;
    for (const auto &kv : st.pdp)
      if (kv.second.active) list += (list.empty() ? "" : ",") + std::to_string(kv.first);
    c.info.push_back("+CGCONTRDP: (" + list + ")");
    return kOk;
  }
  if (f == Form::kRead) return kError;
  int only = 0;
  if (f == Form::kSet && (a.size() != 1 || !to_int(a[0], only) || only < 1 || only > kMaxCid)) return kCmeInvalidParam;
  for (const auto &kv : st.pdp)
    if (kv.second.active && (only == 0 || kv.first == only)) contrdp_lines(c, kv.first, kv.second);
  return kOk;
}

}  // namespace modem_at::cmd
