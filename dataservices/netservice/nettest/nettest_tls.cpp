// nettest's secure-socket commands (nettest_tls.h): one service call each.
#include <cstring>
#include <string>
#include <vector>

#include "nettest_tls.h"
#include "nettest_wire.h"
#include "plix_socket.h"
#include "plix_ssl.h"

namespace {

using namespace nettest_wire;

// Every answer is the status alone, or the status and some bytes.
void *answer(const uint8_t *q, int32_t rc, const void *data = nullptr, uint32_t n = 0) {
  uint8_t *r = rsp(q, 4 + n);
  if (!r) return nullptr;
  Out o(r);
  o.i32(rc);
  if (n) o.bytes(data, n);
  return r - kHdr;
}

std::string text(const uint8_t *p, size_t n) { return std::string(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), n)); }

void *obj_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != kHdr + 5) return bad_len(req, len);
  const uint32_t v = rd32(q + 5);
  if (q[4] > 1) return bad_parm(req, len);
  const int32_t rc = q[4] == 0 ? int32_t(plix_Net_SSL_Obj_New(v)) : plix_Net_SSL_Obj_Free(v);
  return answer(q, rc);
}

void *cred_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  constexpr uint32_t kFixed = kHdr + 8 + 64;
  if (len < kFixed) return bad_len(req, len);
  const uint8_t what = q[4], type = q[5];
  const uint16_t len1 = uint16_t(q[6] | q[7] << 8);
  const uint32_t obj = rd32(q + 8);
  const std::string name = text(q + 12, 64);
  const uint8_t *d = q + kFixed;
  const uint32_t n = len - kFixed;
  if (what == 1) return answer(q, SSL_cert_load(obj, type, name.c_str()));
  if (what != 0 || len1 > n) return bad_parm(req, len);
  plix_ssl_cert_info info{};
  info.type = type;
  plix_ssl_blob blob{d, n};
  const plix_ssl_blob *list[1] = {&blob};
  std::string psk;
  switch (type) {
    case SSL_CERT_TYPE_CERT:
    case SSL_CERT_TYPE_RPK:
      info.u.cert = {d, len1, d + len1, n - len1, nullptr};
      break;
    case SSL_CERT_TYPE_CA:
      info.u.ca.count = 1;
      info.u.ca.certs = list;
      break;
    case SSL_CERT_TYPE_PSK:
      psk.assign(reinterpret_cast<const char *>(d), n);
      info.u.psk.len = n;
      info.u.psk.text = psk.c_str();
      break;
    default:
      return answer(q, -2);
  }
  return answer(q, SSL_cert_convert_and_store(&info, name.c_str()));
}

void *con_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != kHdr + 9) return bad_len(req, len);
  const uint32_t a = rd32(q + 5), b = rd32(q + 9);
  switch (q[4]) {
    case 0: return answer(q, int32_t(plix_Net_SSL_Con_New(a, b)));
    case 1: return answer(q, plix_Net_SSL_Fd_Set(a, int32_t(b)));
    case 2: return answer(q, plix_Net_SSL_Shutdown(a));
    default: return bad_parm(req, len);
  }
}

void *config_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != kHdr + 4 + 2 + 16 + 67 + 4 + 64) return bad_len(req, len);
  const uint8_t *p = q + kHdr;
  const uint32_t con = rd32(p);
  p += 4;
  plix_ssl_config cfg{};
  auto u16 = [&p] {
    const uint16_t v = uint16_t(p[0] | p[1] << 8);
    p += 2;
    return v;
  };
  cfg.protocol = u16();
  for (uint16_t &s : cfg.suites) s = u16();
  std::memcpy(cfg.policy, p, sizeof cfg.policy);
  p += sizeof cfg.policy;
  cfg.max_fragment_length = u16();
  cfg.fragment_negotiation_off = u16();
  const std::string sni = text(p, 64);
  cfg.server_name = sni.c_str();
  cfg.server_name_len = uint16_t(sni.size());
  return answer(q, plix_Net_SSL_Configure(con, &cfg));
}

void *option_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len < kHdr + 12 || rd32(q + 12) != len - kHdr - 12u) return bad_len(req, len);
  return answer(q, plix_Net_SSL_Option_Set(rd32(q + 4), rd32(q + 8), len > kHdr + 12 ? q + 16 : nullptr, rd32(q + 12)));
}

void *connect_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != kHdr + 5) return bad_len(req, len);
  const uint32_t con = rd32(q + 4);
  return answer(q, q[8] ? plix_Net_SSL_Accept(con) : plix_Net_SSL_Connect(con));
}

void *write_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len <= kHdr + 8) return bad_len(req, len);
  const uint32_t con = rd32(q + 4), count = rd32(q + 8);
  const uint8_t *d = q + kHdr + 8;
  const uint32_t n = len - kHdr - 8;
  if (count > NETTEST_TLS_WRITE_MAX) return bad_parm(req, len);
  // The given bytes repeated to count, written in pieces of up to 4 KiB.
  std::vector<uint8_t> piece(count < 4096 ? count : 4096);
  for (size_t i = 0; i < piece.size(); i++) piece[i] = d[i % n];
  int32_t rc = 0;
  for (uint32_t done = 0; done < count && rc >= 0;) {
    const uint32_t k = count - done < piece.size() ? count - done : uint32_t(piece.size());
    // The pattern continues across pieces.
    if (done % n) {
      for (uint32_t i = 0; i < k; i++) piece[i] = d[(done + i) % n];
    }
    rc = plix_Net_SSL_Write(con, piece.data(), int32_t(k));
    if (rc >= 0) done += k;
    if (done == count) rc = int32_t(count);
  }
  return answer(q, rc);
}

void *read_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  if (len != kHdr + 12) return bad_len(req, len);
  const uint32_t con = rd32(q + 4), max = rd32(q + 8), wait_ms = rd32(q + 12);
  if (!max || max > NETTEST_TLS_READ_MAX || wait_ms > NETTEST_TLS_WAIT_MAX_MS) return bad_parm(req, len);
  uint8_t buf[NETTEST_TLS_READ_MAX];
  // Waits for readable data on the connection's socket, at most wait_ms.
  int32_t sock = plix_ssl_con_socket(con);
  if (sock <= 0) return answer(q, sock ? sock : -1);
  plix_fd_set_t rd;
  plix_fd_zero(&rd);
  plix_fd_set(sock, &rd);
  if (plix_select(&rd, nullptr, nullptr, int32_t(wait_ms)) <= 0) return answer(q, 0);
  const int32_t n = plix_Net_SSL_Read(con, buf, int32_t(max));
  return answer(q, n, buf, n > 0 ? uint32_t(n) : 0);
}

const diagpkt_user_table_entry_type kRows[] = {
    {NETTEST_TLS_OBJ, NETTEST_TLS_OBJ, obj_handler, 0},
    {NETTEST_TLS_CRED, NETTEST_TLS_CRED, cred_handler, 0},
    {NETTEST_TLS_CON, NETTEST_TLS_CON, con_handler, 0},
    {NETTEST_TLS_CONFIG, NETTEST_TLS_CONFIG, config_handler, 0},
    {NETTEST_TLS_OPTION, NETTEST_TLS_OPTION, option_handler, 0},
    {NETTEST_TLS_CONNECT, NETTEST_TLS_CONNECT, connect_handler, 0},
    {NETTEST_TLS_WRITE, NETTEST_TLS_WRITE, write_handler, 0},
    {NETTEST_TLS_READ, NETTEST_TLS_READ, read_handler, 0},
};
diagpkt_user_table_type g_table = {0, 0xFF, NETTEST_DIAG_SUBSYS_ID, sizeof kRows / sizeof kRows[0], 1, -1, kRows};

}  // namespace

extern "C" void nettest_tls_register(void) { diagpkt_tbl_register(&g_table); }
