// The kit adapter as a TLS 1.2 client (the kit library behind the engine
// table), with a PSK suite so that no certificate is needed: its input
// buffer's reframing and the kit's handshake. The first octet chooses how
// the input reaches the client:
//  0: the input is the server's answer to the client's hello, as it
//     stands, fed in one piece;
//  1: a kit server answers for real and the input reshapes the answer:
//     octet 1 the size of the records it is re-cut into, octet 2 the
//     segments it is fed in (0: whole), then pairs {offset (2 octets),
//     xor} that change it. When nothing was changed the handshake must
//     complete and data the server writes afterwards must arrive as it was
//     written;
//  2: after a handshake that completed, the input is what the server
//     sends next (records of any kind).
#include <cstdlib>

#include "hw/hw.h"
#include "kit_conn.h"

using kt::Bytes;
using kt::Conn;

namespace {

constexpr uint8_t kClient = PLIX_SSL_ROLE_CLIENT, kServer = PLIX_SSL_ROLE_SERVER, kTls = PLIX_SSL_TRANSPORT_TLS;
constexpr uint16_t kTls12 = 0x33;

const Bytes &psk() {
  static const Bytes t = kt::psk_table();
  return t;
}

void feed(Conn &c, const Bytes &w, size_t segment) {
  for (size_t at = 0; at < w.size(); at += segment) c.feed(w.data() + at, std::min(segment, w.size() - at));
}

}  // namespace

// The kit's connections take their memory from the firmware heap of the
// simulated board; a fatal error's record goes to stderr.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  hw_board_init();
  hw_console_set_echo(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const uint8_t mode = data[0] % 3;
  const Bytes in(data + 1, data + size);
  Conn cli(kClient, kTls, kTls12), srv(kServer, kTls, kTls12);
  cli.side.psk = srv.side.psk = &psk();
  if (!cli.create() || !srv.create() || cli.ops.start(&cli.c) != PLIX_SSL_IN_PROGRESS) std::abort();
  if (mode == 0) {
    feed(cli, in, in.size() ? in.size() : 1);
    return 0;
  }
  srv.feed(cli.ops.out(&cli.c), cli.ops.out_len(&cli.c));
  Bytes flight = srv.take_wire();
  if (mode == 2) {
    feed(cli, flight, flight.size());
    kt::pump(cli, srv);
    if (!cli.ops.complete(&cli.c)) std::abort();
    feed(cli, in, in.size() ? in.size() : 1);
    return 0;
  }
  if (in.size() < 2 || flight.empty()) return 0;
  flight = kt::rechop(flight, in[0] ? in[0] : 16384);
  bool changed = false;
  for (size_t i = 2; i + 2 < in.size(); i += 3) {
    const size_t at = (size_t(in[i]) << 8 | in[i + 1]) % flight.size();
    changed |= in[i + 2] != 0;
    flight[at] ^= in[i + 2];
  }
  feed(cli, flight, in[1] ? in[1] : flight.size());
  kt::pump(cli, srv);
  if (changed) return 0;
  if (!cli.ops.complete(&cli.c) || !srv.ops.complete(&srv.c)) std::abort();
  static const uint8_t kText[] = "after";
  if (srv.ops.write(&srv.c, srv.c.socket, kText, sizeof kText) != int32_t(sizeof kText)) std::abort();
  kt::pump(cli, srv);
  if (cli.plain != Bytes(kText, kText + sizeof kText)) std::abort();
  return 0;
}
