// The FTP client's reply reader and the replies it parses, on bytes as a
// server sends them on the control connection: each input is the stream
// the server sends, handed to the reader in pieces whose sizes the input's
// first byte sets. Replies are read one after another (multi-line ones to
// their last line) until the stream ends, and each reply's text goes
// through the passive-mode parsers. The connection reads through the
// client's external TLS seam, whose read gives the input's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_kernel.h"
#include "ymra_ftpc_utility.h"

namespace {

struct Stream {
  const uint8_t *data;
  size_t size, pos, piece;
};
Stream g_in;

int32_t read_cb(void *, uint8_t *bytes, int32_t len) {
  const size_t left = g_in.size - g_in.pos;
  size_t n = left < g_in.piece ? left : g_in.piece;
  if (n > (size_t)len) n = (size_t)len;
  if (n == 0) return 0;  // the server closed the connection
  std::memcpy(bytes, g_in.data + g_in.pos, n);
  g_in.pos += n;
  return (int32_t)n;
}
int32_t pending_cb(void *) { return 0; }

}  // namespace

void fuzz_setup() {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  std::vector<uint8_t> body(data + 1, data + size);
  g_in = Stream{body.data(), body.size(), 0, (size_t)(data[0] % 64) + 1};
  // The connection as the client makes it (zeroed, its line buffer), with
  // the input behind its TLS seam.
  auto *c = static_cast<ftpc_conn *>(std::calloc(1, sizeof(ftpc_conn)));
  c->line = static_cast<uint8_t *>(std::malloc(FTPC_LINE_BUFFER_BYTES));
  c->put = c->get = c->line;
  c->free_space = (int32_t)FTPC_LINE_BUFFER_BYTES;
  c->direction = FTPC_DIR_CONTROL;
  c->socket = 3;
  c->tls = 1;
  c->ssl_obj = &g_in;
  c->ext.read = read_cb;
  c->ext.pending = pending_cb;
  for (int replies = 0; replies < 1000; replies++) {
    const int32_t expected = replies % 2 ? '2' : -23;
    if (ftpc_read_resp(expected, c) == 0 && g_in.pos >= g_in.size && c->available == 0) break;
    if (std::memchr(c->last, '\0', sizeof c->last) == nullptr) std::abort();  // a reply without its end
    uint8_t addr[4];
    uint16_t port = 0;
    ftpc_pasv_reply(c->last, addr, &port);
    ftpc_epsv_reply(c->last, &port);
  }
  std::free(c->line);
  std::free(c);
  return 0;
}
