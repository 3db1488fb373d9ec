// DTLS records as the network hands them to the kit's DTLS 1.2 PSK sessions
// (kit_dtls, sans-I/O: the LWM2M client's DTLS layer runs over it). The
// rest of the input after octet 0 is a list of datagrams, each a 2-octet
// big-endian length and its bytes. Octet 0 chooses who gets them:
//  0: a client that has sent its hello: the datagrams are the server's;
//  1: an accepting side (a server for one client): the datagrams are the
//     client's, from its address;
//  2: a kit client and a kit server shake hands for real and the first
//     datagram reshapes what goes between them: octet 0 the datagram
//     changed (in the order they were sent, both directions), then pairs
//     {offset, xor}. When nothing was changed the handshake must complete
//     and data sealed afterwards must arrive as it was sealed;
//  3: after a completed handshake, the datagrams go to the client (bit 2
//     of octet 0 clear) or the server.
// A session that ended must stay ended, and a peer's datagram never makes
// more plain data than the buffer given.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hw/hw.h"
#include "tls_kit.h"

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kIdentity = {'d', 'e', 'v', '1'};
const Bytes kKey = {'s', 'e', 'c', 'r', 'e', 't', '1', '2', '3', '4'};
const Bytes kClientAddress = {'1', '2', '7', '.', '0', '.', '0', '.', '1', ':', '5', '6', '8', '4'};

std::vector<Bytes> datagrams(const uint8_t *p, size_t n) {
  std::vector<Bytes> out;
  while (n >= 2) {
    const size_t len = std::min<size_t>(size_t(p[0]) << 8 | p[1], n - 2);
    out.emplace_back(p + 2, p + 2 + len);
    p += 2 + len;
    n -= 2 + len;
  }
  return out;
}

// One session whose datagrams go into its queue.
struct Side {
  std::vector<Bytes> out;
  kit_dtls *d = nullptr;
  static int send(void *arg, const uint8_t *p, size_t n) {
    static_cast<Side *>(arg)->out.emplace_back(p, p + n);
    return 0;
  }
  explicit Side(bool accept) {
    kit_dtls_config c{};
    c.identity = kIdentity.data();
    c.identity_len = kIdentity.size();
    c.key = kKey.data();
    c.key_len = kKey.size();
    c.send = send;
    c.arg = this;
    c.accept = accept ? 1 : 0;
    c.client_id = kClientAddress.data();
    c.client_id_len = kClientAddress.size();
    d = kit_dtls_new(&c);
    if (!d) std::abort();
  }
  ~Side() { kit_dtls_free(d); }
  Side(const Side &) = delete;
  Side &operator=(const Side &) = delete;

  // Hands one datagram in; the plain data it gives must fit the buffer,
  // and a session that ended stays ended.
  int input(const Bytes &b) {
    uint8_t plain[64];
    size_t got = 0;
    const int r = kit_dtls_input(d, b.data(), b.size(), plain, sizeof plain, &got);
    if (r == KIT_DTLS_DATA && got > sizeof plain) std::abort();
    if (r == KIT_DTLS_FAILED) ended = true;
    else if (ended) std::abort();
    return r;
  }
  bool ended = false;
};

// Exchanges flights until neither side sends, each datagram through
// reshape (which may change it) on its way; the number of datagrams sent.
template <typename F>
size_t handshake(Side &client, Side &server, F reshape) {
  size_t sent = 0;
  client.input({});
  for (int round = 0; round < 20 && (!client.out.empty() || !server.out.empty()); round++) {
    for (Side *from : {&client, &server}) {
      Side &to = from == &client ? server : client;
      std::vector<Bytes> q;
      q.swap(from->out);
      for (Bytes &b : q) {
        reshape(sent++, b);
        to.input(b);
      }
    }
  }
  return sent;
}

}  // namespace

// Random bytes come from the secure world's service, which writes into the
// board's memory; the sessions take their memory from the firmware heap.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  hw_board_init();
  hw_console_set_echo(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  const uint8_t mode = data[0] % 4;
  const std::vector<Bytes> in = datagrams(data + 1, size - 1);
  if (mode == 0) {
    Side client(false);
    client.input({});
    for (const Bytes &b : in) client.input(b);
    return 0;
  }
  if (mode == 1) {
    Side server(true);
    for (const Bytes &b : in) server.input(b);
    return 0;
  }
  Side client(false), server(true);
  if (mode == 2) {
    const Bytes change = in.empty() ? Bytes{} : in[0];
    bool changed = false;
    handshake(client, server, [&](size_t index, Bytes &b) {
      if (change.empty() || index != change[0] || b.empty()) return;
      for (size_t i = 1; i + 1 < change.size(); i += 2) {
        b[change[i] % b.size()] ^= change[i + 1];
        changed |= change[i + 1] != 0;
      }
    });
    if (changed) return 0;
    if (!kit_dtls_connected(client.d) || !kit_dtls_connected(server.d)) std::abort();
    static const uint8_t kText[] = "after";
    uint8_t sealed[256], plain[64];
    size_t n = 0, m = 0;
    if (kit_dtls_seal(server.d, kText, sizeof kText, sealed, sizeof sealed, &n) != 0) std::abort();
    if (kit_dtls_input(client.d, sealed, n, plain, sizeof plain, &m) != KIT_DTLS_DATA || m != sizeof kText ||
        std::memcmp(plain, kText, m) != 0)
      std::abort();
    return 0;
  }
  handshake(client, server, [](size_t, Bytes &) {});
  if (!kit_dtls_connected(client.d) || !kit_dtls_connected(server.d)) std::abort();
  Side &to = (data[0] & 4) ? server : client;
  for (const Bytes &b : in) to.input(b);
  return 0;
}
