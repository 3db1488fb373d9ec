// The HTTP engine's reading of a response (m2m/ftp_http/http/
// iphttp_response.cpp): the input is what a server answers, read the way
// the engine reads it: the status line, the header lines of a 2xx head,
// then the body - chunk by chunk for a chunked body (size line, data, the
// line that closes the chunk), up to its length for a body of known
// length, else to the end. It checks that lines stay within the engine's
// line buffer (997 characters kept), the content type within its 99, and
// that no more body is taken than the length or the chunks announce.
#include <cstdlib>
#include <cstring>

#include "iphttp_response.h"

namespace {

struct Stream {
  const uint8_t *p;
  size_t n;
  // The next line into buf; false when the input ended first.
  bool line(IPHTTPLine &l, char *buf, uint32_t size) {
    l.start(buf, size);
    while (n > 0) {
      --n;
      const bool done = l.feed(char(*p++));
      if (l.length > IPHTTPLine::kKeep || buf[l.length] != '\0') std::abort();
      if (done) return true;
    }
    return false;
  }
  size_t take(size_t want) {
    const size_t got = want < n ? want : n;
    p += got;
    n -= got;
    return got;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Stream s{data, size};
  char buf[1000];
  IPHTTPLine line;
  if (!s.line(line, buf, sizeof buf)) return 0;
  const int32_t status = IPHTTP_ParseNumericRes(buf, "HTTP/");
  IPHTTPHead head;
  if (status >= 200 && status <= 206)
    while (s.line(line, buf, sizeof buf) && line.length > 0) iphttp_head_line(buf, &head);
  if (std::strlen(head.content_type) > 99 || head.content_length < -1) std::abort();
  if (head.chunked) {
    while (s.line(line, buf, sizeof buf)) {
      const uint32_t chunk = iphttp_chunk_size(buf);
      if (chunk == 0) break;  // the last chunk
      if (s.take(chunk) > chunk) std::abort();
      if (!s.line(line, buf, sizeof buf)) break;  // the line that closes the chunk
    }
  } else if (head.content_length >= 0) {
    if (s.take(size_t(head.content_length)) > size_t(head.content_length)) std::abort();
  }
  return 0;
}
