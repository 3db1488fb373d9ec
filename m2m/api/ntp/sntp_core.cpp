// The SNTP core: one datagram out and in on the query's socket, the
// 48-byte message with its optional key id and MD5 MAC, the reply checks
// and the keys file.
#include "sntp_core.h"

#include <cstring>
#include <string>

#include "efs.h"
#include "ymra_fs.h"
#include "ymra_trace.h"

namespace {

#define NTP_ERR(...) ntp_trace(__FILE__, __LINE__, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)
#define NTP_INFO(...) ntp_trace(__FILE__, __LINE__, YMRA_TRACE_LEVEL_INFO, __VA_ARGS__)

// Upper bound on the heap taken for the file, which is read whole in one call: 4096 bytes pass,
// 4097 are refused.
constexpr uint32_t kKeysFileMax = 4096;

void put_be32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}
// Each byte is widened to uint32_t before its shift; left as an int, a first byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
uint64_t be64(const uint8_t *p) { return (uint64_t)be32(p) << 32 | be32(p + 4); }

// Asked by send and receive before either touches the socket; each turns false into a status of
// its own.
bool domain_ok(const sntp_net_ctx *ctx) {
  if (ctx->domain == SNTP_DOMAIN_V4 || ctx->domain == SNTP_DOMAIN_V6) return true;
  NTP_ERR("Unexpected network domain!");
  return false;
}

// Equal without an early exit, so the time taken tells nothing of where
// two digests differ.
bool same_digest(const uint8_t *a, const uint8_t *b, size_t n) {
  uint8_t d = 0;
  // One differing bit anywhere leaves d non-zero to the end.
  for (size_t i = 0; i < n; i++) d |= (uint8_t)(a[i] ^ b[i]);
  return d == 0;
}

// One whitespace-separated field of at most max characters: false when it
// is missing or longer.
bool field(const char *&p, std::string &out, size_t max) {
  while (*p == ' ' || *p == '\t') p++;
  const char *s = p;
  while (*p && *p != ' ' && *p != '\t') p++;
  // A field that is too long is still stored and stepped over whole, so p stands behind it and the
  // caller sees false, not a cut value.
  out.assign(s, (size_t)(p - s));
  return !out.empty() && out.size() <= max;
}

}  // namespace

extern "C" {

// *sent is written only when the whole datagram went out; on every other path it keeps the
// caller's value.
int32_t sntp_core_send_to(sntp_net_ctx *ctx, const void *buf, uint32_t len, uint32_t *sent) {
  if (ctx == nullptr || buf == nullptr) return SNTP_ST_OTHER;
  // With an unknown domain nothing is sent, so only an empty message counts as complete.
  if (!domain_ok(ctx)) return len == 0 ? SNTP_ST_OK : SNTP_ST_PARTIAL;
  ymra_socket_addr to{};
  int32_t to_len;
  if (ctx->domain == SNTP_DOMAIN_V4) {
    to.len = 16;
    to.family = YMRA_AF_INET;
    std::memcpy(&to.u.v4.addr, ctx->addr, 4);
    to_len = 16;
  } else {
    to.len = 28;
    to.family = YMRA_AF_INET6;
    std::memcpy(to.u.v6.addr, ctx->addr, 16);
    to_len = 28;
  }
  // The context keeps the port in host order and the address as raw bytes, so only the port is
  // converted.
  to.port = ymra_socket_bsd_htons(ctx->port);
  const int32_t n = ymra_socket_sendto(ctx->socket, buf, (int32_t)len, 0, &to, to_len);
  if (n < 0) {
    switch (ymra_socket_errno()) {
      case 8: case 13: case 14: case 21: return SNTP_ST_CONN;
      case 9: return SNTP_ST_BAD_SOCKET;
      case 10: return SNTP_ST_TIMEOUT;
      case 26: return SNTP_ST_NO_ROUTE;
      case 34: return SNTP_ST_SEND_OTHER;
      default: return SNTP_ST_OTHER;
    }
  }
  if ((uint32_t)n != len) {
    NTP_ERR("NOT all data transmitted! %d", (int)n);
    return SNTP_ST_PARTIAL;
  }
  if (sent) *sent = (uint32_t)n;
  return SNTP_ST_OK;
}

int32_t sntp_core_recv_from(sntp_net_ctx *ctx, void *buf, uint32_t size, int32_t flags, uint32_t *received,
                            ymra_socket_addr *source) {
  // Cleared before any return, so a failed or empty receive leaves a count of 0.
  if (received) *received = 0;
  if (ctx == nullptr || buf == nullptr) return SNTP_ST_RECV;
  NTP_INFO("Receive %u bytes over udp datagram...", (unsigned)size);
  if (!domain_ok(ctx)) return SNTP_ST_EMPTY;
  ymra_socket_addr from{};
  int32_t from_len = ctx->domain == SNTP_DOMAIN_V4 ? 16 : 28;
  const int32_t n = ymra_socket_recvfrom(ctx->socket, buf, (int32_t)size, flags, &from, &from_len);
  // The socket error is not translated here: run_query reads ymra_socket_errno() right after this
  // status, so no other socket call may come in between.
  if (n < 0) return SNTP_ST_RECV;
  if (n == 0) return SNTP_ST_EMPTY;
  if (received) *received = (uint32_t)n;
  if (source) std::memcpy(source, &from, from_len == 28 ? 28 : 16);
  return SNTP_ST_OK;
}

int32_t sntp_load_key(const char *file, uint32_t key_id, sntp_key *out) {
  if (file == nullptr || out == nullptr || file[0] == 0) return YMRA_NTP_ERR_KEYS_FILE;
  // For example "keys.txt" becomes "/settings/sntp/keys.txt", while "/a/keys.txt" is used as it
  // stands.
  std::string path = file[0] == '/' ? std::string(file) : std::string(YMRA_NTP_KEYS_DIR) + file;
  struct efs_stat st {};
  if (ymra_fs_stat(path.c_str(), &st) != 0 || st.st_size == 0 || st.st_size > kKeysFileMax) {
    NTP_ERR("keys file %s missing, empty or too large", path.c_str());
    return YMRA_NTP_ERR_KEYS_FILE;
  }
  const int fd = ymra_fs_open(path.c_str(), YMRA_FS_O_RDONLY, 0);
  if (fd < 0) return YMRA_NTP_ERR_KEYS_FILE;
  std::string text(st.st_size, '\0');
  const int32_t n = ymra_fs_read(fd, text.data(), (uint32_t)st.st_size);
  ymra_fs_close(fd);
  // A short read is refused as a whole, since its last line could hold a key cut in the middle.
  if (n != (int32_t)st.st_size) return YMRA_NTP_ERR_KEYS_FILE;
  int32_t rc = YMRA_NTP_ERR_KEYS_FILE;  // until a key line is seen
  // Either line-end character closes a line. With "\r\n" the "\n" then yields an empty line, which
  // is skipped below. After the last line pos is past the size and the loop ends.
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    const char *p = line.c_str();
    while (*p == ' ' || *p == '\t') p++;
    if (*p == 0 || *p == '#') continue;
    std::string id, digest, key;
    // Ten characters hold the largest 32-bit id, 4294967295. The digest name is read only to get
    // past it.
    const bool shaped = field(p, id, 10) && field(p, digest, 15);
    const bool key_ok = shaped && field(p, key, YMRA_NTP_KEY_MAX);
    // The first line that is neither blank nor a comment changes the answer from "no keys in the
    // file" to "no usable key of that id", even if the line is malformed.
    if (rc == YMRA_NTP_ERR_KEYS_FILE) rc = YMRA_NTP_ERR_PARAM;
    char *e = nullptr;
    const unsigned long v = shaped ? std::strtoul(id.c_str(), &e, 10) : 0;
    // e is set only for a shaped line, so !shaped must be tested first. The test of *e turns away
    // an id such as "12x".
    if (!shaped || *e != 0 || v != key_id) {
      std::memset(key.data(), 0, key.size());
      continue;
    }
    if (!key_ok) {
      NTP_ERR("key %u refused: longer than %u characters or missing", (unsigned)key_id, (unsigned)YMRA_NTP_KEY_MAX);
      std::memset(key.data(), 0, key.size());
      // The first line with the wanted id decides; a later line with the same id is not tried.
      break;
    }
    out->id = key_id;
    out->len = (uint32_t)key.size();
    std::memcpy(out->key, key.data(), key.size());
    std::memset(key.data(), 0, key.size());
    rc = 0;
    break;
  }
  std::memset(text.data(), 0, text.size());
  return rc;
}

// msg must have room for 68 bytes when a key is given and 48 otherwise. A return of 0 means the
// MAC failed and the message must not be sent.
uint32_t sntp_build_request(uint8_t *msg, uint64_t tx, const sntp_key *key) {
  std::memset(msg, 0, SNTP_MSG_BYTES);
  // 192 + 32 + 3 gives the byte 0xE3.
  msg[0] = (3u << 6) | (4u << 3) | 3u;  // leap unknown, version 4, client
  msg[2] = 8;                            // poll
  put_be32(msg + 40, (uint32_t)(tx >> 32));
  put_be32(msg + 44, (uint32_t)tx);
  if (key == nullptr) return SNTP_MSG_BYTES;
  put_be32(msg + SNTP_MSG_BYTES, key->id);
  // The MAC covers the first 48 bytes and not the key id, so every header field has to be in place
  // before this call.
  if (ntp_make_mac(msg + SNTP_MSG_BYTES + 4, "MD5", msg, SNTP_MSG_BYTES, key->key, key->len) != 16) return 0;
  return SNTP_MSG_BYTES + SNTP_MAC_BYTES;
}

int32_t sntp_check_reply(const uint8_t *msg, uint32_t len, uint64_t tx, const sntp_key *key, uint32_t *unix_secs) {
  if (msg == nullptr || len < SNTP_MSG_BYTES) return 1;
  const uint8_t leap = msg[0] >> 6, mode = msg[0] & 7, stratum = msg[1];
  const uint64_t origin = be64(msg + 24), transmit = be64(msg + 40);
  if (mode != 4 || leap == 3 || stratum == 0 || transmit == 0 || origin != tx) {
    NTP_ERR("reply ignored: mode %u leap %u stratum %u%s%s", mode, leap, stratum, transmit == 0 ? " no time" : "",
            origin != tx ? " another originate time" : "");
    return 1;
  }
  if (key != nullptr) {
    uint8_t digest[16];
    // The length is tested first, so the key id at byte 48 and the digest at bytes 52 to 67 are
    // read only when the datagram holds them.
    if (len < SNTP_MSG_BYTES + SNTP_MAC_BYTES || be32(msg + SNTP_MSG_BYTES) != key->id ||
        ntp_make_mac(digest, "MD5", msg, SNTP_MSG_BYTES, key->key, key->len) != 16 ||
        !same_digest(digest, msg + SNTP_MSG_BYTES + 4, sizeof digest)) {
      NTP_ERR("reply ignored: server authentication failed");
      return 2;
    }
  }
  // Era 0 ends in 2036: a transmit time with its top bit clear is in era 1.
  const uint32_t secs = (uint32_t)(transmit >> 32);
  // The unsigned subtraction wraps, which makes era 1 come out right without a branch: 0 seconds,
  // the start of era 1, gives 4294967296 - 2208988800 = 2085978496, a time in February 2036.
  if (unix_secs) *unix_secs = secs - SNTP_UNIX_OFFSET;
  return 0;
}

}  // extern "C"
