// TCP's wire pieces that need no connection: sequence arithmetic, the
// header fields, the option parser and builder, and the initial sequence
// number generator. Pure functions over bytes, tested on their own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace net::tcp {

// Sequence space is modulo 2^32: compare by signed difference.
inline bool seq_lt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
inline bool seq_leq(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }
inline bool seq_gt(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
inline bool seq_geq(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }
inline uint32_t seq_max(uint32_t a, uint32_t b) { return seq_gt(a, b) ? a : b; }
inline uint32_t seq_min(uint32_t a, uint32_t b) { return seq_lt(a, b) ? a : b; }

// Header flags.
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPush = 0x08, kAck = 0x10, kUrg = 0x20;
constexpr uint32_t kHdrLen = 20;
constexpr uint32_t kMaxOptBytes = 40;

// Options a segment carried, after the checks: each kind is taken only
// with its own length (MSS 4, window scale 3, SACK permitted 2, SACK
// 2 + 8n with n from 1 to 4, timestamps 10); parsing ends at an end
// option, a length below 2 or one that runs past the option area.
struct Options {
  bool has_mss = false;
  uint16_t mss = 0;  // raised to kMinMss
  bool has_wscale = false;
  uint8_t wscale = 0;  // capped at kMaxWscale
  bool sack_permitted = false;
  int sack_blocks = 0;
  uint32_t sack[4][2] = {};  // host order {left, right}
  bool has_ts = false;
  uint32_t ts_val = 0, ts_ecr = 0;
  bool malformed = false;  // a bad length ended parsing early (counted)
};

constexpr uint16_t kMinMss = 64;
constexpr uint8_t kMaxWscale = 14;

Options tcp_parse_options(const uint8_t *opt, size_t len);

// What an outgoing segment carries; tcp_build_options writes them, padded
// with zeros to a multiple of 4, at most 40 bytes, and returns the length.
struct OutOptions {
  bool mss = false;
  uint16_t mss_value = 0;
  bool sack_permitted = false;
  bool wscale = false;
  bool wscale_nop = false;  // a no-op after the window scale (SYN without ACK)
  uint8_t wscale_value = 0;
  bool ts = false;
  uint32_t ts_val = 0, ts_ecr = 0;
  int sack_blocks = 0;
  uint32_t sack[4][2] = {};
};
size_t tcp_build_options(const OutOptions &o, uint8_t *area);

// Initial sequence numbers: a clock ticking every 4 microseconds plus a
// keyed hash (SipHash-2-4) of the connection's four values under a 128-bit
// secret drawn once from the platform's random source, so that an off-path
// host can neither guess a new connection's numbers nor learn them from its
// own connections. Addresses and ports as on the wire (network order).
uint32_t isn_for(uint32_t laddr, uint16_t lport, uint32_t faddr, uint16_t fport, uint64_t clock_4us);
uint32_t isn_for6(const uint8_t laddr[16], uint16_t lport, const uint8_t faddr[16], uint16_t fport,
                  uint64_t clock_4us);
uint64_t siphash24(const uint8_t key[16], const uint8_t *data, size_t len);
// The secret; drawn on first use (tests may set it).
void isn_set_secret(const uint8_t key[16]);

}  // namespace net::tcp
