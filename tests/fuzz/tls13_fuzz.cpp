// The TLS 1.3 engine as a client: its record layer, the reassembly of
// handshake messages over records, and the handshake messages themselves.
// The first octet chooses how the input reaches the engine:
//  0: the input is the server's answer to the engine's ClientHello, as it
//     stands;
//  1: a server (the tests' scripted server) answers the ClientHello for
//     real and the input reshapes the answer: octet 1 the size of the
//     plaintext records the ServerHello is re-cut into, octet 2 the
//     plaintext of each protected record, octet 3 the segments the wire is
//     fed in (0: whole), then pairs {offset (2 octets), xor} that change
//     the wire. When nothing was changed the handshake must complete, and
//     a record the server seals afterwards must read back as it was sent;
//  2: after a handshake that completed, the input is what the server
//     sends next (records of any kind), fed in one piece.
#include <cstdlib>

#include "scripted_server.h"

using namespace t13;

namespace {

// Feeds wire in segments until the handshake ends one way or another;
// what the client sends meanwhile goes to sent.
int drive(Client &cl, const Bytes &wire, size_t segment, Bytes *sent) {
  int r = TLS13_IN_PROGRESS;
  for (size_t at = 0; at < wire.size() && r == TLS13_IN_PROGRESS; at += segment) {
    r = cl.feed(Bytes(wire.begin() + long(at), wire.begin() + long(std::min(wire.size(), at + segment))));
    *sent += cl.take();
  }
  return r;
}

Bytes recut_server_hello(const Bytes &flight, size_t piece) {
  if (flight.size() < 5) return flight;
  const size_t end = std::min(flight.size(), 5 + (size_t(flight[3]) << 8 | flight[4]));
  Bytes wire;
  for (size_t at = 5; at < end; at += piece)
    wire += record(22, Bytes(flight.begin() + long(at), flight.begin() + long(std::min(end, at + piece))));
  wire += Bytes(flight.begin() + long(end), flight.end());
  return wire;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const uint8_t mode = data[0] % 3;
  const Bytes in(data + 1, data + size);
  Client cl;
  const Bytes hello = cl.hello();
  if (hello.empty()) std::abort();
  Bytes sent;
  if (mode == 0) {
    drive(cl, in, in.size() ? in.size() : 1, &sent);
    return 0;
  }
  ScriptedServer srv;
  if (mode == 2) {
    if (cl.feed(srv.answer(hello)) != 0) std::abort();
    const Bytes fin = cl.take();
    if (fin.empty() || !srv.accept_client_finished(fin)) std::abort();
    size_t n = in.size();
    tls13_read_records(cl.c, &cl.out, in.data(), &n);
    return 0;
  }
  if (in.size() < 3) return 0;
  const size_t sh_piece = in[0] ? in[0] : 16384, segment = in[2] ? in[2] : 65536;
  srv.protected_piece = in[1];
  Bytes wire = recut_server_hello(srv.answer(hello), sh_piece);
  bool changed = false;
  for (size_t i = 3; i + 2 < in.size(); i += 3) {
    const size_t at = (size_t(in[i]) << 8 | in[i + 1]) % wire.size();
    changed |= in[i + 2] != 0;
    wire[at] ^= in[i + 2];
  }
  const int r = drive(cl, wire, segment, &sent);
  if (changed) return 0;
  if (r != 0 || !tls13_is_established(cl.c) || sent.empty() || !srv.accept_client_finished(sent)) std::abort();
  const Bytes text{'a', 'f', 't', 'e', 'r'};
  const Bytes rec = srv.seal(23, text);
  size_t n = rec.size();
  if (tls13_read_records(cl.c, &cl.out, rec.data(), &n) != 0 || cl.take() != text) std::abort();
  return 0;
}
