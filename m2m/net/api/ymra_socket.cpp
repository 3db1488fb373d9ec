// Module-API sockets over the platform socket API: address forms, option
// and error tables, the send cap and the binding to a PDP context.
#include "ymra_socket.h"

#include <cstring>
#include <iterator>

#include "net_utils.h"
#include "ymra_os.h"
#include "ymra_pdp.h"
#include "ymra_trace.h"

namespace {

#define TRACE_ERR(...) YMRA_TRACE(TC_SOCKET, YMRA_TRACE_LEVEL_ERROR, __VA_ARGS__)
#define TRACE_INFO(...) YMRA_TRACE(TC_SOCKET, YMRA_TRACE_LEVEL_INFO, __VA_ARGS__)

// Socket-level calls to the stack use this level; stack_level() puts it in place of
// YMRA_SOL_SOCKET.
constexpr int32_t kStackLevelSocket = -1;
// These are stack names, not module-API names, and the two ranges overlap: the stack's 0x1012 is
// reached through module-API 0x1009, while module-API 0x1012 maps to 0x0200. Pass them straight to
// the plix calls, not through ymra_socket_opt_translate().
constexpr int32_t kStackSndBuf = 0x1001, kStackSndLowat = 0x1003, kStackRcvTimeo = 0x1006, kStackTxData = 0x1012,
                  kStackNonBlock = 0x1016;
// Room for the IPv6 form, the larger one; the IPv4 form fills the first 16 bytes.
constexpr int kAddrMax = 28;

struct OptPair {
  int32_t api, stack;
};
// Option names, {module-API name, stack name}, one table per level,
// searched in order. Socket level: the 4.4BSD numbers and the module API's
// own; a stack name of 0 is not supported.
constexpr struct {
  // 0x1003 maps to 0, so a caller cannot replace the send low-water mark that
  // ymra_socket_match_writable() keeps in step with the send cap.
  OptPair socket[22];
  OptPair tcp[2];
} ymra_socket_opt_map = {
    {
        {0x0001, 0},      {0x0002, 0x0092}, {0x0004, 0x0004}, {0x0008, 0x0008}, {0x0010, 0},
    {0x0020, 0},      {0x0080, 0x0080}, {0x0100, 0x0100}, {-129, -129},     {0x1001, 0x1001},
    {0x1002, 0x1002}, {0x1003, 0},      {0x1004, 0},      {0x1005, 0x1005}, {0x1006, 0x1006},
    {0x1007, 0x1007}, {0x1008, 0},      {0x1009, 0x1012}, {0x1010, 0x1011}, {0x1011, 0x1016},
    {0x1012, 0x0200}, {0x1013, 0x0400},
    },
    {{1, 0x2004}, {3, 0x2008}},
};

// {module-API code, stack code}; the first pair is the answer for a code
// the table lacks.
constexpr OptPair ymra_socket_errno_map[] = {
    {-1, -1}, {0, 0},   {3, 20},  {4, 19},  {5, 21},  {6, 10},  {7, 9},   {8, 5},   {9, 7},
    {10, 8},  {11, 14}, {12, 29}, {15, 22}, {17, 11}, {18, 3},  {20, 12}, {23, 30}, {24, 1},
    {25, 16}, {26, 31}, {27, 24}, {28, 4},  {32, 15}, {34, 2},  {35, 6},
};
// Guards the number of pairs only. Their order matters too: ymra_socket_errno_translate() answers
// with the first pair when nothing matches.
static_assert(sizeof ymra_socket_errno_map / sizeof ymra_socket_errno_map[0] == 25);

// The error belongs to the calling task, not to a socket, so a later call on another socket
// overwrites it.
void set_errno(int32_t code) { ymra_os_set_task_error((uint32_t)code); }

// Copies the socket's error into the task's, so a stack code of 0 clears an older error. With s ==
// -1 there is no socket to ask and the task's error stays as it was.
void ymra_socket_update_errno(int32_t s) {
  if (s == -1) return;
  set_errno(ymra_socket_errno_translate(plix_errno(s)));
}

// Module-API record to the stack's form (28 bytes of room).
void ymra_socket_addr_to_stack(const ymra_socket_addr *in, uint8_t out[kAddrMax]) {
  if (in == nullptr || out == nullptr) {
    TRACE_ERR("Invalid params");
    return;
  }
  // For IPv4 this leaves the last 12 of the 28 bytes zero.
  std::memset(out, 0, kAddrMax);
  const bool v6 = in->family == YMRA_AF_INET6;
  // Both forms must agree on everything behind the first two bytes, which are copied unchanged.
  // The first two are then overwritten, because the stack keeps a 16-bit family there.
  std::memcpy(out, in, v6 ? 28 : 16);
  const uint16_t fam = v6 ? PLIX_AF_INET6 : PLIX_AF_INET;
  std::memcpy(out, &fam, 2);
}

// Stack form to the module-API record; the copied length (16 or 28).
int32_t ymra_socket_addr_from_stack(const uint8_t in[kAddrMax], ymra_socket_addr *out) {
  uint16_t fam;
  std::memcpy(&fam, in, 2);
  // A family other than PLIX_AF_INET6, zero included, is read as IPv4.
  const bool v6 = fam == PLIX_AF_INET6;
  const int32_t n = v6 ? 28 : 16;
  std::memcpy(out, in, (size_t)n);
  out->len = 0;
  out->family = v6 ? YMRA_AF_INET6 : YMRA_AF_INET;
  return n;
}

// Common path of bind and connect: converts the address, makes the call, then stores the error. A
// null addr is logged by the conversion and still reaches fn as null; len goes through unchanged.
int32_t addressed(int32_t (*fn)(int32_t, const void *, int32_t), int32_t s, const ymra_socket_addr *addr,
                  int32_t len) {
  uint8_t st[kAddrMax] = {};
  ymra_socket_addr_to_stack(addr, st);
  const int32_t rc = fn(s, addr ? st : nullptr, len);
  ymra_socket_update_errno(s);
  return rc;
}

// Common path of accept and the two name calls. The incoming *len is not consulted, so addr needs
// room for a full 28-byte record whatever the caller put there. *len is written only when addr is
// given as well.
int32_t name_query(int32_t (*fn)(int32_t, void *, int32_t *), int32_t s, ymra_socket_addr *addr, int32_t *len) {
  uint8_t st[kAddrMax] = {};
  int32_t n = kAddrMax;
  const int32_t rc = fn(s, st, &n);
  // Success is >= 0 rather than == 0 because accept answers with a handle.
  if (rc >= 0 && addr != nullptr) {
    const int32_t got = ymra_socket_addr_from_stack(st, addr);
    if (len) *len = got;
  }
  ymra_socket_update_errno(s);
  return rc;
}

// The room a send may use: 65 % of the send buffer less what is queued;
// false when the socket does not tell.
bool send_room(int32_t s, int32_t &room, int32_t &sndbuf, int32_t &txdata) {
  int32_t l1 = 4, l2 = 4;
  if (plix_getsockopt(s, kStackLevelSocket, kStackSndBuf, &sndbuf, &l1) != 0 ||
      plix_getsockopt(s, kStackLevelSocket, kStackTxData, &txdata, &l2) != 0)
    return false;
  // Dividing first keeps the product small but rounds down to whole hundreds: a buffer of 8192
  // gives 81 * 65 = 5265, and with 1000 bytes queued the room is 4265. The result is zero or
  // negative once the queue reaches the cap.
  room = (sndbuf / 100) * 65 - txdata;
  return true;
}

// The length a send may use. -1 when nothing fits (error 24 stored).
int32_t send_cap(const char *call, int32_t s, int32_t len) {
  int32_t room = 0, sndbuf = 0, txdata = 0;
  // Without figures from the socket the length goes through uncapped, and the stack decides.
  if (!send_room(s, room, sndbuf, txdata)) return len;
  if (room < len) {
    len = room;
    TRACE_INFO("[%s] len limited to %d, SO_SNDBUF %d, SO_TXDATA %d", call, (int)len, (int)sndbuf, (int)txdata);
  }
  // Reached when room is zero or negative, and also for a requested length of 0.
  if (len < 1) {
    set_errno(YMRA_SOCKET_ERR_NOSPACE);
    return -1;
  }
  return len;
}

int32_t stack_level(int32_t level) { return level == YMRA_SOL_SOCKET ? kStackLevelSocket : level; }

}  // namespace

extern "C" {

// A select calls the socket writable once the send cap lets a byte
// through: room of (SO_SNDBUF / 100) * 65 - SO_TXDATA >= 1 is free room of
// SO_SNDBUF - (SO_SNDBUF / 100) * 65 + 1 (the stack's send low-water
// mark). Made with each socket and after each SO_SNDBUF, which clears it.
void ymra_socket_match_writable(int32_t s) {
  int32_t sndbuf = 0, l = 4;
  // The negative check lets callers pass the result of a failed socket or accept call directly.
  if (s < 0 || plix_getsockopt(s, kStackLevelSocket, kStackSndBuf, &sndbuf, &l) != 0 || sndbuf <= 0) return;
  // For 8192 the mark is 8192 - 5265 + 1 = 2928: with 5264 bytes queued 2928 are free and one byte
  // may be sent, with 5265 queued neither holds. The rounding must stay the same as in
  // send_room(), or select and send disagree.
  const int32_t lowat = sndbuf - (sndbuf / 100) * 65 + 1;
  plix_setsockopt(s, kStackLevelSocket, kStackSndLowat, &lowat, 4);
}

// Stack 1 gives 24 and stack 0 gives 0; a code without a pair, such as 13, gives -1.
int32_t ymra_socket_errno_translate(int32_t stack_code) {
  for (const OptPair &p : ymra_socket_errno_map)
    if (p.stack == stack_code) return p.api;
  return ymra_socket_errno_map[0].api;
}

// Returns 0 alike for an unknown level, a name missing from the table and a name listed as
// unsupported, so callers need a single check.
int32_t ymra_socket_opt_translate(int32_t level, int32_t name) {
  const OptPair *t = nullptr;
  size_t n = 0;
  if (level == YMRA_SOL_SOCKET) {
    t = ymra_socket_opt_map.socket;
    n = std::size(ymra_socket_opt_map.socket);
  } else if (level == YMRA_IPPROTO_TCP) {
    t = ymra_socket_opt_map.tcp;
    n = std::size(ymra_socket_opt_map.tcp);
  }
  for (size_t i = 0; i < n; i++)
    if (t[i].api == name) return t[i].stack;
  return 0;
}

// The protocol argument is ignored and 0 is passed on; a domain other than YMRA_AF_INET6 opens an
// IPv4 socket.
int32_t ymra_socket_bsd_socket(int32_t domain, int32_t type, int32_t) {
  const int32_t s = plix_socket(domain == YMRA_AF_INET6 ? PLIX_AF_INET6 : PLIX_AF_INET, type, 0);
  ymra_socket_match_writable(s);
  ymra_socket_update_errno(s);
  return s;
}

int32_t ymra_socket_bsd_bind(int32_t s, const ymra_socket_addr *addr, int32_t len) {
  return addressed(plix_bind, s, addr, len);
}

int32_t ymra_socket_bsd_connect(int32_t s, const ymra_socket_addr *addr, int32_t len) {
  // addressed() has already stored the socket's error, so the in-progress code below must be set
  // after it.
  const int32_t rc = addressed(plix_connect, s, addr, len);
  // A non-blocking connect whose handshake ended since the call returned
  // reads no error any more: it was in progress when the call answered.
  if (rc < 0 && plix_errno(s) == 0) set_errno(YMRA_SOCKET_ERR_INPROGRESS);
  return rc;
}

int32_t ymra_socket_bsd_listen(int32_t s, int32_t backlog) {
  const int32_t rc = plix_listen(s, backlog);
  ymra_socket_update_errno(s);
  return rc;
}

int32_t ymra_socket_bsd_accept(int32_t s, ymra_socket_addr *addr, int32_t *len) {
  const int32_t c = name_query(plix_accept, s, addr, len);
  // The new socket has its own send buffer and needs its own low-water mark. The error stored by
  // name_query() is that of the listening socket s.
  ymra_socket_match_writable(c);
  return c;
}

int32_t ymra_socket_bsd_get_peer_name(int32_t s, ymra_socket_addr *addr, int32_t *len) {
  return name_query(plix_getpeername, s, addr, len);
}

int32_t ymra_socket_bsd_get_sock_name(int32_t s, ymra_socket_addr *addr, int32_t *len) {
  return name_query(plix_getsockname, s, addr, len);
}

int32_t ymra_socket_bsd_recv(int32_t s, void *buf, int32_t len, int32_t flags) {
  const int32_t rc = plix_recv(s, buf, len, flags);
  ymra_socket_update_errno(s);
  return rc;
}

int32_t ymra_socket_bsd_recv_from(int32_t s, void *buf, int32_t len, int32_t flags, ymra_socket_addr *from,
                                  int32_t *fromlen) {
  uint8_t st[kAddrMax] = {};
  int32_t n = kAddrMax;
  const int32_t rc = plix_recvfrom(s, buf, len, flags, st, &n);
  // The sender's address is filled in only when data arrived; on 0 or an error, from and fromlen
  // keep their old contents.
  if (rc > 0 && from != nullptr) {
    const int32_t got = ymra_socket_addr_from_stack(st, from);
    if (fromlen) *fromlen = got;
    if (got == 28) {
      char text[48];
      if (inet_ntop(NET_AF_INET6, from->u.v6.addr, text, sizeof text))
        TRACE_INFO("plix_recvfrom IP address: %s, length %d", text, (int)rc);
    }
  }
  ymra_socket_update_errno(s);
  return rc;
}

int32_t ymra_socket_bsd_send(int32_t s, const void *buf, int32_t len, int32_t flags) {
  // The cap can shorten the send, so a successful result may be less than len and the caller has
  // to send the rest itself.
  const int32_t n = send_cap("ymra_socket_bsd_send", s, len);
  if (n < 0) return -1;
  const int32_t rc = plix_send(s, buf, n, flags);
  ymra_socket_update_errno(s);
  return rc;
}

int32_t ymra_socket_bsd_send_to(int32_t s, const void *buf, int32_t len, int32_t flags, const ymra_socket_addr *to,
                                int32_t tolen) {
  uint8_t st[kAddrMax] = {};
  ymra_socket_addr_to_stack(to, st);
  const int32_t n = send_cap("ymra_socket_bsd_send_to", s, len);
  // The task already holds the no-space error here; reading the socket's error now would overwrite
  // it.
  if (n < 0) return -1;
  const int32_t rc = plix_sendto(s, buf, n, flags, to ? st : nullptr, tolen);
  ymra_socket_update_errno(s);
  return rc;
}

int32_t ymra_socket_bsd_set_sock_opt(int32_t s, int32_t level, int32_t name, const void *value, int32_t len) {
  const int32_t st = ymra_socket_opt_translate(level, name);
  // An unsupported option fails without reaching the stack and leaves the task's error untouched.
  if (st == 0) return -1;
  const int32_t rc = plix_setsockopt(s, stack_level(level), st, value, len);
  if (rc == 0 && st == kStackSndBuf) ymra_socket_match_writable(s);
  ymra_socket_update_errno(s);
  return rc;
}

int32_t ymra_socket_bsd_get_sock_opt(int32_t s, int32_t level, int32_t name, void *value, int32_t *len) {
  const int32_t st = ymra_socket_opt_translate(level, name);
  if (st == 0 || value == nullptr || len == nullptr) return -1;
  // The caller's length is passed by value: it is not written back.
  int32_t n = *len;
  const int32_t rc = plix_getsockopt(s, stack_level(level), st, value, &n);
  ymra_socket_update_errno(s);
  if (rc != 0) return rc;
  // The stack answers in milliseconds and the caller gets seconds and microseconds: 2500 becomes 2
  // and 500000. With less than 8 bytes of room the millisecond value stays as it is.
  if (st == kStackRcvTimeo && *len >= 8) {
    int32_t ms;
    std::memcpy(&ms, value, 4);
    const plix_timeval tv{ms / 1000, (ms % 1000) * 1000};
    std::memcpy(value, &tv, sizeof tv);
  } else if (st == kStackSndBuf && *len >= 4) {
    int32_t v;
    std::memcpy(&v, value, 4);
    // Reports the part of the buffer a send may fill, by the same rounding as send_room(): 8192
    // reads as 5265. The value read is therefore lower than the one the stack holds.
    v = (v / 100) * 65;
    std::memcpy(value, &v, 4);
  }
  return rc;
}

int32_t ymra_socket_bsd_ioctl(int32_t s, int32_t request, const void *arg) {
  if (request != YMRA_FIONBIO) return -1;
  int32_t word = 0;
  // A null arg counts as 0, which turns non-blocking mode off.
  if (arg != nullptr) std::memcpy(&word, arg, 4);
  const int32_t on = word != 0 ? 1 : 0;
  const int32_t rc = plix_setsockopt(s, YMRA_SOL_SOCKET, kStackNonBlock, &on, 4);
  ymra_socket_update_errno(s);
  return rc;
}

int32_t ymra_socket_bsd_select(int32_t, ymra_socket_fd_set *rd, ymra_socket_fd_set *wr, ymra_socket_fd_set *ex,
                               const ymra_socket_timeval *tv) {
  // No timeout record becomes -1. Microseconds are cut to whole milliseconds, so 0 s and 999 us
  // becomes 0.
  const int32_t ms = tv ? tv->sec * 1000 + tv->usec / 1000 : -1;
  return plix_select(rd, wr, ex, ms);
}

int32_t ymra_socket_bsd_fd_zero(ymra_socket_fd_set *set) { return plix_fd_zero(set); }
int32_t ymra_socket_bsd_fd_set(int32_t s, ymra_socket_fd_set *set) { return plix_fd_set(s, set); }
int32_t ymra_socket_bsd_fd_clr(int32_t s, ymra_socket_fd_set *set) { return plix_fd_clr(s, set); }
int32_t ymra_socket_bsd_fd_isset(int32_t s, ymra_socket_fd_set *set) { return plix_fd_isset(s, set) & 0xFF; }

int32_t ymra_socket_bsd_close(int32_t s) {
  const int32_t rc = plix_socketclose(s);
  ymra_socket_update_errno(s);
  return rc;
}

int32_t ymra_socket_errno(void) { return (int32_t)ymra_os_get_task_error(); }

// Looks in three places in order: the task's error, the socket's own error, then the send room.
// The task's error comes first and may stem from a call on another socket.
int32_t ymra_socket_call_errno(int32_t s) {
  int32_t err = ymra_socket_errno();
  if (err == 0) err = ymra_socket_errno_translate(plix_errno(s));
  if (err != 0) return err;
  // A send refused for want of room leaves its error in the task alone.
  int32_t room = 0, sndbuf = 0, txdata = 0;
  // Works the refusal out again from the current figures, so the answer turns to 0 once the queue
  // has drained enough.
  return send_room(s, room, sndbuf, txdata) && room < 1 ? YMRA_SOCKET_ERR_NOSPACE : 0;
}

// Swapping is its own inverse, so both directions use the same function.
uint16_t ymra_socket_bsd_htons(uint16_t v) { return byte_swap16(v); }
uint16_t ymra_socket_bsd_ntohs(uint16_t v) { return byte_swap16(v); }
uint32_t ymra_socket_bsd_htonl(uint32_t v) { return byte_swap32(v); }
uint32_t ymra_socket_bsd_ntohl(uint32_t v) { return byte_swap32(v); }

int32_t ymra_socket_bsd_inet_pton(int32_t family, const char *text, void *out) {
  const int rc = inet_pton(family == YMRA_AF_INET ? NET_AF_INET : NET_AF_INET6, text, out);
  // Swaps the results 0 and 1 of inet_pton, so 0 means the text was converted and 1 that it was
  // not a valid address; other values pass unchanged.
  return rc == 0 ? 1 : rc == 1 ? 0 : rc;
}

const char *ymra_socket_bsd_inet_ntop(int32_t family, const void *addr, char *text, uint32_t size) {
  return inet_ntop(family == YMRA_AF_INET ? NET_AF_INET : NET_AF_INET6, addr, text, size);
}

// Ties the socket to a context by binding it to that context's own address. Returns -1 without
// binding when the context has no address of the socket's family to give.
int32_t ymra_socket_set_cid(int32_t s, uint8_t cid) {
  uint8_t st[kAddrMax] = {};
  int32_t n = kAddrMax;
  // Asked for the family only; the zeroed st makes the IPv4 branch the default if nothing is
  // filled in.
  plix_getsockname(s, st, &n);
  ymra_socket_update_errno(s);
  uint16_t fam;
  std::memcpy(&fam, st, 2);
  int32_t rc;
  if (fam == PLIX_AF_INET6) {
    uint8_t a6[16];
    if (ymra_pdp_get_addresses(nullptr, cid, YMRA_PDP_TYPE_IPV6, a6) != 1) return -1;
    // The address sits at offset 8 of the IPv6 form; the bytes before it, port included, stay as
    // getsockname gave them.
    std::memcpy(st + 8, a6, 16);
    rc = plix_bind(s, st, 28);
  } else {
    uint32_t a4;
    if (ymra_pdp_get_addresses(nullptr, cid, YMRA_PDP_TYPE_IPV4, &a4) != 1) return -1;
    plix_sockaddr_in in{};
    in.family = PLIX_AF_INET;
    in.addr = a4;
    rc = plix_bind(s, &in, 16);
  }
  ymra_socket_update_errno(s);
  return rc;
}

// The datagram calls by the names the NTP client uses.
int32_t ymra_socket_sendto(int32_t s, const void *buf, int32_t len, int32_t flags, const ymra_socket_addr *to,
                           int32_t tolen) {
  return ymra_socket_bsd_send_to(s, buf, len, flags, to, tolen);
}

int32_t ymra_socket_recvfrom(int32_t s, void *buf, int32_t len, int32_t flags, ymra_socket_addr *from,
                             int32_t *fromlen) {
  return ymra_socket_bsd_recv_from(s, buf, len, flags, from, fromlen);
}

}  // extern "C"
