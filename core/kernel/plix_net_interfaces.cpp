// The interface family, requests 0x10295 to 0x102B2 (plix_net.h; a number
// the switch does not serve answers -1): an interface's IPv4
// configuration, its IPv6 addresses, interface numbers and counter
// blocks, ping, the IP filters, address texts and the packet-buffer
// profile, for application modules and kernel callers.
//
// Texts are copied in up to their terminator (64 bytes at most, interface
// names PLIX_NET_IF_NAME_BYTES); records are copied whole in and out with
// the checked copies. A refused copy answers the failure each request
// has always answered: 1 for a name or address text that cannot be read
// (0 for the dotted-text conversion, -2 for the number of a name), -1 for
// a record.
#include <algorithm>
#include <cstring>

#include "plix_net_internal.h"

namespace plix_net {
namespace {

constexpr size_t kTextMax = 64;
constexpr int32_t kInvalidAddress = PLIX_NET_ERR_INVALID_ADDR;

// Into the module's memory; an absent destination is a failure here.
bool put(uintptr_t dst, const void *src, size_t n) {
  return dst && zelt_copy_to_user(ptr<void>(dst), n, src, n) == 0;
}

// The descriptor of request 0x102AF: the kind, then the record's address.
struct StatsDescriptor {
  uint16_t kind;
  uintptr_t record;
};

// 0x10295: name p0, command p1 (0 get, 1 set), address a0, mask a1 and
// gateway a2 words.
int32_t ipv4_config(const plix_net_if_calls &c, const char *name, uintptr_t command_word, uintptr_t a0,
                    uintptr_t a1, uintptr_t a2) {
  uint32_t v[3] = {};
  const uintptr_t at[3] = {a0, a1, a2};
  const auto command = static_cast<int32_t>(command_word);
  if (command == 1) {
    if (!a0 || !a1 || !copy_in(&v[0], 4, a0) || !copy_in(&v[1], 4, a1)) return kInvalidAddress;
    if (a2 && !copy_in(&v[2], 4, a2)) return -1;
  }
  int32_t rc = c.ipv4_config(name, command, &v[0], &v[1], a2 ? &v[2] : nullptr);
  if (rc == 0 && command == 0)
    for (int i = 0; i < 3; ++i)
      if (at[i] && v[i] && !put(at[i], &v[i], 4)) rc = -1;
  return rc;
}

// 0x102AF: name p0, kind p1, direction a0 (2 read, 1 reset), descriptor a1.
int32_t stats(const plix_net_if_calls &c, const char *name, uintptr_t kind_word, uintptr_t direction,
              uintptr_t descriptor) {
  StatsDescriptor d{};
  const auto kind = static_cast<int32_t>(kind_word);
  uint32_t block[PLIX_NET_STATS_BLOCK_BYTES / 4];
  if (kind < 1 || kind > 6 || (direction != 1 && direction != 2) || !descriptor ||
      !copy_in(&d, sizeof d, descriptor))
    return -1;
  const int32_t n = c.stats(name, kind, direction == 1, block, sizeof block);
  d.kind = static_cast<uint16_t>(kind);
  return n > 0 && put(d.record, block, static_cast<size_t>(n)) && put(descriptor, &d, sizeof d) ? 0 : -1;
}

int32_t ping_ext(const plix_net_if_calls &c, uintptr_t params_at, uintptr_t outcome_at) {
  alignas(4) uint8_t params[PLIX_NET_PING_PARAMS_BYTES];
  alignas(4) uint8_t outcome[PLIX_NET_PING_OUTCOME_BYTES] = {};
  if (!params_at || !copy_in(params, sizeof params, params_at)) return -1;
  const int32_t rc = c.ping4_ext(params, outcome);
  if (outcome_at && !put(outcome_at, outcome, sizeof outcome)) return -1;
  return rc;
}

int32_t filter(const plix_net_if_calls &c, uint32_t request, uintptr_t record_at) {
  uint8_t rec[PLIX_NET_FILTER_RECORD_BYTES];
  if (!record_at || !copy_in(rec, sizeof rec, record_at)) return -1;
  return c.filter(request, rec, sizeof rec);
}

// 0x102A0: family p0, text p1, the address out to a0.
int32_t pton(const plix_net_if_calls &c, uintptr_t family_word, uintptr_t text_at, uintptr_t out_at) {
  char text[kTextMax];
  uint8_t out[16];
  if (!copy_text_in(text, family_word ? text_at : 0, sizeof text) || !out_at) return 1;
  const auto family = static_cast<int32_t>(family_word);
  const int32_t rc = c.pton(family, text, out);
  const size_t n = family == PLIX_NET_FAMILY_INET ? 4 : 16;
  if (rc == 0 && !put(out_at, out, n)) return 1;
  return rc;
}

// 0x102A1: family p0, the address p1, the text out to a0 of a1 bytes.
int32_t ntop(const plix_net_if_calls &c, uintptr_t family_word, uintptr_t src_at, uintptr_t dst_at,
             uintptr_t size) {
  const auto family = static_cast<int32_t>(family_word);
  const size_t n = family == PLIX_NET_FAMILY_INET ? 4 : family == PLIX_NET_FAMILY_INET6 ? 16 : 0;
  uint8_t src[16];
  char text[PLIX_NET_ADDR_TEXT_BYTES];
  if (!n || !src_at || !dst_at || size == 0 || !copy_in(src, n, src_at)) return -1;
  if (c.ntop(family, src, text, static_cast<uint32_t>(std::min<uintptr_t>(sizeof text, size))) != 0) return -1;
  return put(dst_at, text, std::strlen(text) + 1) ? 0 : -1;
}

// 0x102A8: the pools as u32 pairs {count, size} to p0, their number to p1,
// the profile to a0 (each may be absent).
int32_t buffer_profile(const plix_net_if_calls &c, uintptr_t table_at, uintptr_t entries_at, uintptr_t profile_at) {
  uint8_t pairs[8 * PLIX_NET_POOLS_MAX] = {};
  int32_t entries = 0, profile = 0;
  c.buffer_profile(pairs, &entries, &profile);
  const size_t bytes = 8u * static_cast<uint32_t>(entries);
  if ((table_at && !put(table_at, pairs, bytes)) || (entries_at && !put(entries_at, &entries, 4)) ||
      (profile_at && !put(profile_at, &profile, 4)))
    return -1;
  return 0;
}

}  // namespace

int32_t interface_requests(uint32_t request, uintptr_t p0, uintptr_t p1, uintptr_t a0, uintptr_t a1, uintptr_t a2,
                           uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  const plix_net_calls *calls_now = calls();
  if (!calls_now) return -1;
  const plix_net_if_calls &c = calls_now->interfaces;
  char text[kTextMax];
  char name[PLIX_NET_IF_NAME_BYTES + 1] = {};
  const bool named = [&] {
    switch (request) {
      case 0x10295:
      case 0x10298:
      case 0x1029C:
      case 0x1029F:
      case 0x102AF: return copy_text_in(name, p0, sizeof name);
      default: return false;
    }
  }();
  switch (request) {
    case 0x10295:
      return named ? ipv4_config(c, name, p1, a0, a1, a2) : 1;
    case 0x10296:
      return c.ping4(static_cast<uint32_t>(p0), static_cast<uint32_t>(p1));
    case 0x10298: {  // name p0, out p1: four 16-byte addresses, four u32 prefix lengths
      uint8_t rec[PLIX_NET_IP6_CONFIG_BYTES] = {};
      int32_t rc = named ? c.ipv6_config(name, rec) : 1;
      if (rc == 0 && !put(p1, rec, sizeof rec)) rc = -1;
      return rc;
    }
    case 0x1029C: {  // name p0, the number out to p1
      int32_t index = 0;
      int32_t rc = named ? c.number(name, &index) : -2;
      if (rc == 0 && p1 && !put(p1, &index, 4)) rc = -1;
      return rc;
    }
    case 0x1029F:  // name p0: 0 when the interface exists
      return named && c.number(name, nullptr) == 0 ? 0 : -1;
    case 0x102A0:
      return pton(c, p0, p1, a0);
    case 0x102A1:
      return ntop(c, p0, p1, a0, a1);
    case 0x102A2:
      if (!copy_text_in(text, p0, sizeof text)) return 0;
      return static_cast<int32_t>(c.ipv4_from_text(text));
    case 0x102A8:
      return buffer_profile(c, p0, p1, a0);
    case 0x102AB:
      return ping_ext(c, p0, p1);
    case PLIX_NET_FILTER_ADD:
    case PLIX_NET_FILTER_REMOVE:
      return filter(c, request, p0);
    case 0x102AF:
      return named ? stats(c, name, p1, a0, a1) : -1;
    default:
      return -1;
  }
}

}  // namespace plix_net
