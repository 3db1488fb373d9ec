// The receive side of the HTTP client: the task "httpc" waits in a select
// on the sockets of sessions awaiting an answer, reads all that arrived
// (the sockets do not wait), splits it into header and body
// (Content-Length or chunked) and hands the body to the session callback
// piece by piece; it ends answers that stall, cannot be parsed or lose
// their connection.
#include <cstring>

#include "httpc_internal.h"
#include "net_port.h"

namespace httpc {
namespace {

constexpr uint32_t kReadBuffer = HTTPC_RESPONSE_BUFFER;
constexpr uint32_t kPollMs = 200;
constexpr uint32_t kReadsPerCycle = 16;
constexpr uint32_t kScanMs = 500;

const uint8_t *find_crlf(const uint8_t *p, const uint8_t *end, bool twice) {
  const size_t need = twice ? 4 : 2;
  for (; p + need <= end; p++) {
    if (p[0] == '\r' && p[1] == '\n' && (!twice || (p[2] == '\r' && p[3] == '\n'))) return p;
  }
  return nullptr;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of header name (with its colon) at the start of a line of the
// header block [h, h + n): the bytes behind the colon and its spaces up to
// the line's CRLF.
bool httpc_find_header(const uint8_t *h, uint32_t n, const char *name, const uint8_t **v, uint32_t *vlen) {
  const size_t nl = std::strlen(name);
  const uint8_t *end = h + n;
  for (const uint8_t *line = h; line < end;) {
    const uint8_t *eol = find_crlf(line, end, false);
    if (!eol) eol = end;
    if (static_cast<size_t>(eol - line) >= nl) {
      size_t i = 0;
      while (i < nl && lower(static_cast<char>(line[i])) == lower(name[i])) i++;
      if (i == nl) {
        const uint8_t *p = line + nl;
        while (p < eol && *p == ' ') p++;
        *v = p;
        *vlen = static_cast<uint32_t>(eol - p);
        return true;
      }
    }
    line = eol + 2;
  }
  return false;
}

bool only_spaces(const uint8_t *p, const uint8_t *end) {
  for (; p < end; p++)
    if (*p != ' ') return false;
  return true;
}

// A decimal Content-Length below 2^31 followed only by spaces.
bool parse_length(const uint8_t *p, uint32_t n, uint32_t *out) {
  const uint8_t *end = p + n;
  uint64_t v = 0;
  const uint8_t *q = p;
  for (; q < end && *q >= '0' && *q <= '9'; q++) {
    v = v * 10 + (*q - '0');
    if (v > 0x7FFFFFFFu) return false;
  }
  if (q == p || !only_spaces(q, end)) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool is_chunked(const uint8_t *p, uint32_t n) {
  static const char kWord[] = "chunked";
  if (n < 7) return false;
  for (int i = 0; i < 7; i++)
    if (lower(static_cast<char>(p[i])) != kWord[i]) return false;
  return only_spaces(p + 7, p + n);
}

// The status code: the number at offset 9 of the status line, 0 when none.
uint32_t httpc_parse_status(const uint8_t *p, const uint8_t *end) {
  uint32_t v = 0;
  for (; p < end && *p >= '0' && *p <= '9'; p++) {
    v = v * 10 + (*p - '0');
    if (v > 100000) break;
  }
  return v;
}

// A hexadecimal chunk size below 2^31 followed only by spaces.
bool httpc_parse_chunk_size(const char *p, uint32_t n, uint32_t *out) {
  uint64_t v = 0;
  uint32_t i = 0;
  for (; i < n; i++) {
    const char c = lower(p[i]);
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) break;
    v = v * 16 + static_cast<uint32_t>(d);
    if (v > 0x7FFFFFFFu) return false;
  }
  if (i == 0) return false;
  for (; i < n; i++)
    if (p[i] != ' ') return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// The chunked body in [p, end). Returns 0 to go on, 1 when the last chunk
// was read, -7 when the coding is malformed.
int chunked(httpc_session *s, const uint8_t *p, const uint8_t *end) {
  while (p < end) {
    if (s->skip) {  // the CRLF behind a chunk's data
      const uint8_t want = s->skip == 2 ? '\r' : '\n';
      if (*p != want) return -7;
      s->skip--;
      p++;
      continue;
    }
    if (s->chunk_remainder) {
      const uint32_t avail = static_cast<uint32_t>(end - p);
      const uint32_t piece = avail < s->chunk_remainder ? avail : s->chunk_remainder;
      s->chunk_remainder -= piece;
      httpc_notify(s, 1, p, piece);
      p += piece;
      if (!s->chunk_remainder) s->skip = 2;
      continue;
    }
    // A size line, possibly begun in an earlier read: collected until its
    // CRLF, at most 15 characters before it.
    const uint8_t c = *p++;
    if (s->size_line_len > kSizeLineMax + 1) return -7;
    s->size_line[s->size_line_len++] = static_cast<char>(c);
    const uint32_t n = s->size_line_len;
    if (n >= 2 && s->size_line[n - 2] == '\r' && s->size_line[n - 1] == '\n') {
      uint32_t size = 0;
      const bool ok = httpc_parse_chunk_size(s->size_line, n - 2, &size);
      s->size_line_len = 0;
      if (!ok) return -7;
      HTTPC_DBG("httpc: slot %u chunk size %u", s->slot, size);
      if (size == 0) return 1;
      s->chunk_remainder = size;
    } else if (n > kSizeLineMax + 1) {
      return -7;
    }
  }
  return 0;
}

}  // namespace

void end_response(httpc_session *s, int32_t code) {
  if (code) s->result = code;
  if (pending(s) && code) httpc_notify(s, code, nullptr, 0);
  s->result = 0;
  set_pending(s, 0);
  s->flags &= ~(kFlagHeaderDone | kFlagChunked);
  s->skip = 0;
  s->chunk_remainder = 0;
  s->size_line_len = 0;
  if (s->body_state) NP_FREE(s->body_state);
  s->body_state = nullptr;
  if (s->resp) std::memset(s->resp, 0, s->resp_cap);
  s->header_fill = 0;
  s->header_ref = nullptr;
  if (s->body) std::memset(s->body, 0, s->body_cap);
  s->body_len = 0;
}

namespace {

// One read of the answer (the header phase, then the body).
void parse(httpc_session *s, const uint8_t *data, uint32_t length) {
  if (!s->body_state) {
    if (s->header_fill + length >= s->resp_cap) return end_response(s, -6);
    std::memcpy(s->resp + s->header_fill, data, length);
    s->header_fill += length;
    const uint8_t *blank = find_crlf(s->resp, s->resp + s->header_fill, true);
    if (!blank) return;  // the next read continues the header
    s->flags |= kFlagHeaderDone;
    s->header_length = static_cast<uint32_t>(blank - s->resp) + 4;
    s->header_ref = s->resp;
    s->status = s->header_fill > 9 ? httpc_parse_status(s->resp + 9, blank) : 0;
    if (s->status < 100 || s->status > 999) return end_response(s, -5);
    s->content_length = 0;
    const uint8_t *v;
    uint32_t vl;
    uint32_t cl;
    if (httpc_find_header(s->resp, s->header_length, "Content-Length:", &v, &vl) && parse_length(v, vl, &cl))
      s->content_length = cl;
    s->skip = 0;
    if (httpc_find_header(s->resp, s->header_length, "Transfer-Encoding:", &v, &vl) && is_chunked(v, vl))
      s->flags |= kFlagChunked;
    const uint8_t *body = s->resp + s->header_length;
    const uint32_t held = s->header_fill - s->header_length;
    HTTPC_DBG("httpc: slot %u header %u bytes, %u body bytes held", s->slot, s->header_length, held);
    const bool chunked_body = (s->flags & kFlagChunked) != 0;
    const bool no_body = s->command == HTTPC_HEAD || s->command == HTTPC_CONNECT;
    if (!chunked_body && (held >= s->content_length || no_body)) {
      if (no_body) httpc_notify(s, 0, nullptr, s->content_length);
      else httpc_notify(s, 0, s->content_length ? body : nullptr, s->content_length);
      set_pending(s, 0);
      return end_response(s, 0);
    }
    s->body_state = static_cast<httpc_body_state *>(NP_ALLOC(sizeof(httpc_body_state)));
    if (!s->body_state) return end_response(s, -3);
    s->body_state->chunked = chunked_body ? 1 : 0;
    if (!chunked_body) {
      s->body_state->remaining = s->content_length - held;
      return httpc_notify(s, 1, held ? body : nullptr, held);
    }
    s->chunk_remainder = 0;
    s->size_line_len = 0;
    data = body;
    length = held;
    if (!length) return httpc_notify(s, 1, nullptr, 0);  // the header alone
  } else if (!s->body_state->chunked) {
    httpc_body_state *b = s->body_state;
    if (b->remaining > length) {
      httpc_notify(s, 1, data, length);
      b->remaining -= length;
      return;
    }
    // The last piece is cut to the bytes due: what follows belongs to no
    // answer of this session.
    httpc_notify(s, 0, data, b->remaining);
    set_pending(s, 0);
    return end_response(s, 0);
  }
  const bool header_due = s->header_ref != nullptr;
  const int r = chunked(s, data, data + length);
  if (r < 0) return end_response(s, r);
  if (r == 1) {
    httpc_notify(s, 0, nullptr, 0);
    set_pending(s, 0);
    return end_response(s, 0);
  }
  // The header goes with the first delivery even when no chunk data
  // followed it in this read.
  if (header_due && s->header_ref) httpc_notify(s, 1, nullptr, 0);
}

}  // namespace

int32_t httpc_parse_response(httpc_session *s, const uint8_t *data, uint32_t length) {
  if (!s || !data || !length) return -7;
  if (!pending(s)) {
    HTTPC_DBG("httpc: slot %u drops %u bytes, no answer awaited", s->slot, length);
    return -1;
  }
  parse(s, data, length);
  s->last_activity = now_ticks();
  return 0;
}

int32_t httpc_read_session(httpc_session *s) {
  if (!s) return -7;
  auto *buf = static_cast<uint8_t *>(NP_ALLOC(kReadBuffer));
  if (!buf) {
    HTTPC_DBG("httpc: no read buffer of %u bytes", kReadBuffer);
    return -5;
  }
  int32_t rc = 0;
  // What is there is read (the socket does not wait): until a read would
  // block, the answer ends, or kReadsPerCycle reads, after which the other
  // sessions have their turn and the next select finds the rest at once.
  int32_t n = 1;  // no read yet: nothing to report
  for (uint32_t reads = 0; reads < kReadsPerCycle && pending(s); reads++) {
    n = httpc_recv(s, buf, static_cast<int32_t>(kReadBuffer - 1));
    if (n <= 0) break;
    s->last_activity = now_ticks();
    buf[n] = 0;
    rc = httpc_parse_response(s, buf, static_cast<uint32_t>(n));
  }
  if (n < 0) {
    const int32_t err = plix_errno(s->sock);
    if (err != 6 && err != 1) {
      const int32_t code = err == 0 ? -8 : -1;
      if (pending(s)) {
        httpc_notify(s, code, nullptr, 0);
        set_pending(s, 0);
      }
      if (code == -8) {
        HTTPC_DBG("httpc: slot %u closed by the server", s->slot);
        if (!s->connected) s->flags |= kFlagReconnect;
      }
      end_response(s, 0);
      httpc_close_connection(s, 0);
      rc = err;
    }
  } else if (n == 0) {
    // End of stream reported as a zero read: the server closed.
    if (pending(s)) {
      httpc_notify(s, -8, nullptr, 0);
      set_pending(s, 0);
    }
    if (!s->connected) s->flags |= kFlagReconnect;
    end_response(s, 0);
    httpc_close_connection(s, 0);
  }
  NP_FREE(buf);
  return rc;
}

void httpc_check_timeouts() {
  httpc_context &c = client();
  for (uint32_t i = 0; i < HTTPC_MAX_SESSIONS; i++) {
    httpc_session *s = c.slots[i];
    if (!s || !pending(s)) continue;
    bool timed_out = false;
    {
      zelt_pimutex_guard g(slot_lock(i));
      const uint64_t t = ms_to_ticks(s->timeout_ms);
      const uint64_t now = now_ticks();
      if (t && s->last_activity && now >= s->last_activity + t) {
        HTTPC_DBG("httpc: slot %u timed out (state %u, socket %d)", i, s->state, s->sock);
        httpc_notify(s, -4, nullptr, 0);
        set_pending(s, 0);
        end_response(s, 0);
        timed_out = true;
      }
    }
    if (timed_out) httpc_close_connection(s, 1);
  }
}

int32_t httpc_poll_cycle(uint32_t *count) {
  httpc_context &c = client();
  plix_fd_set_t set;
  plix_fd_zero(&set);
  zelt_pimutex_guard table(table_lock());
  if (!c.started) return 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < HTTPC_MAX_SESSIONS; i++) {
    httpc_session *s = c.slots[i];
    if (!s || !pending(s)) continue;
    zelt_pimutex_guard g(slot_lock(i));
    if (!pending(s)) continue;
    if (s->sock >= 0) plix_fd_set(s->sock, &set);
    n++;
  }
  *count += n;
  if (!n) return 0;
  if (set.count && plix_select(&set, nullptr, nullptr, static_cast<int32_t>(kPollMs)) > 0) {
    for (uint32_t i = 0; i < HTTPC_MAX_SESSIONS; i++) {
      httpc_session *s = c.slots[i];
      if (!s || !pending(s)) continue;
      zelt_pimutex_guard g(slot_lock(i));
      if (pending(s) && s->sock >= 0 && plix_fd_isset(s->sock, &set)) httpc_read_session(s);
    }
  } else if (!set.count) {
    net_task_sleep(static_cast<uint32_t>(ms_to_ticks(kPollMs)));
  }
  const uint64_t now = now_ticks();
  if (now >= c.last_scan + ms_to_ticks(kScanMs)) {
    httpc_check_timeouts();
    c.last_scan = now;
  }
  return 0;
}

void httpc_rx_task(void *) {
  httpc_context &c = client();
  if (!c.started) {
    HTTPC_DBG("httpc: task started with the client stopped");
    return;
  }
  for (;;) {
    zelt_signal_t *sig = c.signal;
    if (!c.started || !sig) break;
    net_signal_wait_bits(sig, 0x1, 1, 0, NET_WAIT_FOREVER);
    // Each cycle's select waits for the sockets' readiness: no pause
    // between cycles.
    while (c.started) {
      uint32_t count = 0;
      httpc_poll_cycle(&count);
      if (!count) break;
    }
  }
  HTTPC_DBG("httpc: client stopped, task ends");
}

}  // namespace httpc
