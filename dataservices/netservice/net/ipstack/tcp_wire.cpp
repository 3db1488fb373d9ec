// TCP option parsing and building, and the initial sequence numbers (see
// tcp_wire.h).
#include "tcp_wire.h"

#include <cstring>

#include "net_port.h"

namespace net::tcp {

namespace {

// Works byte by byte, so the address need not be aligned and the host's byte order does not
// matter. The casts keep a top byte of 0x80 or more from being shifted into an int's sign bit.
uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void put32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint8_t g_secret[16];
bool g_secret_set;

// b must lie between 1 and 63, since a shift by 64 is undefined.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

}  // namespace

// Walks the options by their length bytes. A known kind of the wrong length sets malformed but is
// stepped over and the walk goes on, while a length that cannot be followed stops it. When a kind
// comes twice, the later one wins.
Options tcp_parse_options(const uint8_t *opt, size_t len) {
  Options o;
  size_t i = 0;
  while (i < len) {
    const uint8_t kind = opt[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    // A kind in the last byte has no room for its length.
    if (i + 1 >= len) {
      o.malformed = true;
      break;
    }
    const uint8_t olen = opt[i + 1];
    // A length of 0 would keep the loop in place for ever, and one past the end would read beyond
    // the area.
    if (olen < 2 || i + olen > len) {
      o.malformed = true;
      break;
    }
    const uint8_t *v = opt + i + 2;
    switch (kind) {
      case 2:
        if (olen == 4) {
          o.has_mss = true;
          const uint16_t m = static_cast<uint16_t>(v[0] << 8 | v[1]);
          // 0 would divide by zero in the slow-start threshold, 1 would cut
          // a transfer into one-byte segments.
          o.mss = m < kMinMss ? kMinMss : m;
        } else {
          o.malformed = true;
        }
        break;
      case 3:
        if (olen == 3) {
          o.has_wscale = true;
          o.wscale = v[0] > kMaxWscale ? kMaxWscale : v[0];
        } else {
          o.malformed = true;
        }
        break;
      case 4:
        if (olen == 2) o.sack_permitted = true;
        else o.malformed = true;
        break;
      case 5:
        // Accepts lengths 10, 18, 26 and 34 only; 18 gives (18 - 2) / 8 = 2 blocks.
        if (olen >= 10 && (olen - 2) % 8 == 0 && (olen - 2) / 8 <= 4) {
          o.sack_blocks = (olen - 2) / 8;
          for (int b = 0; b < o.sack_blocks; ++b) {
            o.sack[b][0] = be32(v + 8 * b);
            o.sack[b][1] = be32(v + 8 * b + 4);
          }
        } else {
          o.malformed = true;
        }
        break;
      case 8:
        if (olen == 10) {
          o.has_ts = true;
          o.ts_val = be32(v);
          o.ts_ecr = be32(v + 4);
        } else {
          o.malformed = true;
        }
        break;
      default:
        break;  // unknown kinds are skipped by their length
    }
    i += olen;
  }
  return o;
}

// The area must have room for kMaxOptBytes. SACK blocks come last because they alone can be cut
// down to the space that is left: after 10 bytes of timestamps, four would need 44 bytes, so three
// are written and the total is 36.
size_t tcp_build_options(const OutOptions &o, uint8_t *a) {
  size_t n = 0;
  if (o.mss) {
    a[n++] = 2;
    a[n++] = 4;
    a[n++] = static_cast<uint8_t>(o.mss_value >> 8);
    a[n++] = static_cast<uint8_t>(o.mss_value);
  }
  if (o.sack_permitted) {
    a[n++] = 4;
    a[n++] = 2;
  }
  if (o.wscale) {
    a[n++] = 3;
    a[n++] = 3;
    a[n++] = o.wscale_value;
    if (o.wscale_nop) a[n++] = 1;
  }
  if (o.ts) {
    a[n++] = 8;
    a[n++] = 10;
    put32(a + n, o.ts_val);
    put32(a + n + 4, o.ts_ecr);
    n += 8;
  }
  if (o.sack_blocks > 0) {
    int blocks = o.sack_blocks;
    while (blocks > 0 && n + 2 + 8 * static_cast<size_t>(blocks) > kMaxOptBytes) --blocks;
    if (blocks > 0) {
      a[n++] = 5;
      a[n++] = static_cast<uint8_t>(2 + 8 * blocks);
      for (int b = 0; b < blocks; ++b) {
        put32(a + n, o.sack[b][0]);
        put32(a + n + 4, o.sack[b][1]);
        n += 8;
      }
    }
  }
  while (n % 4) a[n++] = 0;
  return n;
}

// Message words are read as little-endian whatever the host. Each word is mixed in with two
// rounds, and four more finish the hash.
uint64_t siphash24(const uint8_t key[16], const uint8_t *in, size_t len) {
  uint64_t k0, k1;
  std::memcpy(&k0, key, 8);
  std::memcpy(&k1, key + 8, 8);
  uint64_t v0 = 0x736f6d6570736575ull ^ k0, v1 = 0x646f72616e646f6dull ^ k1;
  uint64_t v2 = 0x6c7967656e657261ull ^ k0, v3 = 0x7465646279746573ull ^ k1;
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  const size_t whole = len - len % 8;
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= static_cast<uint64_t>(in[i + b]) << (8 * b);
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  // The length goes in the top byte, so inputs that differ only in trailing zeros hash
  // differently. For 12 bytes the last word holds 4 data bytes and the number 12.
  uint64_t last = static_cast<uint64_t>(len & 0xFF) << 56;
  for (size_t b = 0; b < len % 8; ++b) last |= static_cast<uint64_t>(in[whole + b]) << (8 * b);
  v3 ^= last;
  round();
  round();
  v0 ^= last;
  v2 ^= 0xFF;
  for (int r = 0; r < 4; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

void isn_set_secret(const uint8_t key[16]) {
  std::memcpy(g_secret, key, 16);
  g_secret_set = true;
}

namespace {
uint32_t isn_of(const uint8_t *in, size_t len, uint64_t clock_4us) {
  // Drawn once and then kept, since a new secret would break the steady rise of the numbers
  // between connections with the same ends.
  if (!g_secret_set) {
    for (int i = 0; i < 4; ++i) {
      const uint32_t r = secure_random_u32();
      std::memcpy(g_secret + 4 * i, &r, 4);
    }
    g_secret_set = true;
  }
  // The sum wraps at 2^32. For the same ends the hash is constant, so the number grows by 250,000
  // a second and comes round after about 4.8 hours.
  return static_cast<uint32_t>(clock_4us) + static_cast<uint32_t>(siphash24(g_secret, in, len));
}
}  // namespace

// The values are packed into a plain byte array, so no padding of a struct can get into the hash.
uint32_t isn_for(uint32_t laddr, uint16_t lport, uint32_t faddr, uint16_t fport, uint64_t clock_4us) {
  uint8_t in[12];
  std::memcpy(in, &laddr, 4);
  std::memcpy(in + 4, &faddr, 4);
  std::memcpy(in + 8, &lport, 2);
  std::memcpy(in + 10, &fport, 2);
  return isn_of(in, sizeof in, clock_4us);
}

uint32_t isn_for6(const uint8_t laddr[16], uint16_t lport, const uint8_t faddr[16], uint16_t fport,
                  uint64_t clock_4us) {
  uint8_t in[36];
  std::memcpy(in, laddr, 16);
  std::memcpy(in + 16, faddr, 16);
  std::memcpy(in + 32, &lport, 2);
  std::memcpy(in + 34, &fport, 2);
  return isn_of(in, sizeof in, clock_4us);
}

}  // namespace net::tcp
