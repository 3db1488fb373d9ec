// The handshake reframing shared by the kit and the module API's secure
// sockets: the input is a stream of TLS records as a peer sends them
// (octet 0 sets the size of the pieces it is put in, 1 to 256), read out
// after every put, and the rest after the reframing is ended. Beyond
// crashes it checks what the reframing promises: nothing is lost, added
// or reordered (the payloads read are those put, in order and by record
// type), and before the reframing ends each handshake record read holds at
// most 16384 bytes and starts with a message header.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tls_reframe.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The records' (type, payload) octets of whole records, and where the
// whole records end.
struct Flat {
  Bytes types, bytes;
  size_t whole = 0;
};

Flat flatten(const Bytes &w) {
  Flat f;
  size_t at = 0;
  while (at + 5 <= w.size()) {
    const size_t n = size_t(w[at + 3]) << 8 | w[at + 4];
    if (at + 5 + n > w.size()) break;
    for (size_t i = 0; i < n; i++) {
      f.types.push_back(w[at]);
      f.bytes.push_back(w[at + 5 + i]);
    }
    at += 5 + n;
  }
  f.whole = at;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 200000) return 0;
  const size_t piece = size_t(data[0]) + 1;
  const Bytes wire(data + 1, data + size);
  tls_reframe::InputBuffer in(true);
  if (!in.resize(1024)) std::abort();
  Bytes out;
  bool dropped = false;
  for (size_t at = 0; at < wire.size() && !dropped; at += piece) {
    const size_t n = std::min(piece, wire.size() - at);
    if (in.space() < n && !in.resize(in.buffered() + n)) {
      dropped = true;  // more than the buffer may hold: it drops what it had
      break;
    }
    std::memcpy(in.put_position(), wire.data() + at, n);
    if (in.commit(n) != 0) std::abort();
    uint8_t buf[777];
    while (size_t got = in.read(buf, sizeof buf)) out.insert(out.end(), buf, buf + got);
  }
  if (dropped) return 0;
  // Until the reframing ended, a handshake record read starts with a
  // message header and holds at most 16384 bytes.
  if (!in.passing()) {
    for (size_t at = 0; at + 5 <= out.size(); at += 5 + (size_t(out[at + 3]) << 8 | out[at + 4])) {
      const size_t n = size_t(out[at + 3]) << 8 | out[at + 4];
      if (out[at] == 22 && (n < 4 || n > 16384)) std::abort();
    }
  }
  // Ended now, the buffer gives the rest: for a stream of well-formed
  // records, exactly the bytes put, by type, in order (anything else ends
  // the reframing at once and passes as it came).
  in.pass_through();
  uint8_t buf[777];
  while (size_t got = in.read(buf, sizeof buf)) out.insert(out.end(), buf, buf + got);
  if (in.buffered() != 0) std::abort();
  const Flat put = flatten(wire);
  if (put.whole != wire.size()) return 0;
  for (size_t at = 0; at + 5 <= wire.size(); at += 5 + (size_t(wire[at + 3]) << 8 | wire[at + 4]))
    if (wire[at + 1] != 3 || (size_t(wire[at + 3]) << 8 | wire[at + 4]) > 16384 + 2048) return 0;
  const Flat got = flatten(out);
  if (got.whole != out.size() || got.bytes != put.bytes || got.types != put.types) std::abort();
  return 0;
}
