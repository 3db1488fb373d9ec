// nettest's socket commands and data jobs (nettest_sock.h). The diagnostic
// handler decodes a request into the one command slot, wakes the socket
// task and waits for the answer; the task runs the command through the
// platform socket API and, between commands, moves the jobs' data over
// non-blocking sockets and select. With no job running the task sleeps on
// its signal and takes no CPU.
#include "nettest_sock.h"

#include <bit>
#include <cstring>

#include "diag.h"
#include "net_port.h"
#include "net_sock_stats.h"
#include "nettest_sha256.h"
#include "pkt_buf.h"
#include "plix_socket.h"
#include "zelt.h"

namespace {

constexpr uint32_t kHdr = 4;
constexpr uint32_t kBufBytes = 8192;
constexpr uint32_t kMaxDatagram = 65535;
// While jobs run, the task looks at the command slot this often.
constexpr int32_t kJobPollMs = 10;
constexpr uint32_t kTicksPerMs = NET_TICKS_1S / 1000u;

enum JobKind : uint32_t { kNone = 0, kSource = 1, kSink = 2, kEcho = 3, kUdpEcho = 4 };
enum JobState : uint32_t { kRunning = 1, kDone = 2, kPaused = 4, kFailed = 8 };

struct Job {
  int32_t handle = 0;
  uint32_t kind = kNone;
  uint32_t state = 0;
  uint64_t target = 0;  // source: bytes to send
  uint64_t bytes = 0;   // sent (source) or received (sink, echo)
  uint64_t x = 0;       // source stream state (1 from the job's start)
  uint8_t pending[kBufBytes]{};
  uint32_t pend_at = 0, pend_len = 0;  // source or echo bytes not yet taken
  int32_t error = 0;
  // Counter ticks of the first byte moved and of the end of the stream
  // (0: not yet): the job's own time, as a receiver on Linux counts it.
  uint64_t first_tick = 0, end_tick = 0;
  // Sink and echo: the digest of what was read, fed as it comes. Source:
  // the digest of the stream's first `digested` bytes, taken up to what
  // was produced only when a status asks for it (digest_x: the stream's
  // state at that point), so the hash costs the send path nothing.
  nettest_sha256 sha{};
  uint64_t digest_x = 0;
  uint64_t digested = 0;
};

constinit Job g_jobs[NETTEST_SOCK_JOBS];  // all zero: no page of it is written before a job

// The one command slot: the diagnostic task is the only client.
struct Command {
  uint8_t req[96];
  uint16_t len = 0;
  uint8_t answer[160];
  uint32_t answer_len = 0;
  bool done = false;
  bool abandoned = false;
};
Command g_cmd;
bool g_cmd_pending;
zelt_mutex_t *g_lock;
zelt_signal_t *g_task_sig;  // a command waits
zelt_signal_t *g_done_sig;  // the command is answered
zelt_thread_t g_task;
uint8_t g_udp_buf[kMaxDatagram];

uint32_t rd32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
int32_t rdi(const uint8_t *p) { return static_cast<int32_t>(rd32(p)); }
uint16_t rd16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint64_t rd64(const uint8_t *p) { return rd32(p) | uint64_t(rd32(p + 4)) << 32; }
uint16_t cmd_of(const uint8_t *q) { return static_cast<uint16_t>(q[2] | q[3] << 8); }
uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

class Out {
 public:
  explicit Out(uint8_t *p) : p_(p), start_(p) {}
  void u32(uint32_t v) {
    for (int i = 0; i < 4; i++) *p_++ = static_cast<uint8_t>(v >> (8 * i));
  }
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  void u64(uint64_t v) {
    u32(static_cast<uint32_t>(v));
    u32(static_cast<uint32_t>(v >> 32));
  }
  void u16(uint16_t v) {
    *p_++ = static_cast<uint8_t>(v);
    *p_++ = static_cast<uint8_t>(v >> 8);
  }
  void u8(uint8_t v) { *p_++ = v; }
  void bytes(const void *src, uint32_t n) {
    std::memcpy(p_, src, n);
    p_ += n;
  }
  uint32_t size() const { return static_cast<uint32_t>(p_ - start_); }

 private:
  uint8_t *p_;
  uint8_t *start_;
};

plix_sockaddr_in sockaddr(const uint8_t *addr4, uint16_t port) {
  plix_sockaddr_in a{};
  a.family = PLIX_AF_INET;
  a.port = swap16(port);
  std::memcpy(&a.addr, addr4, 4);
  return a;
}

plix_sockaddr_in6 sockaddr6(const uint8_t *addr16, uint16_t port) {
  plix_sockaddr_in6 a{};
  a.family = PLIX_AF_INET6;
  a.port = swap16(port);
  std::memcpy(a.addr, addr16, 16);
  return a;
}

Job *job_of(int32_t h) {
  for (Job &j : g_jobs)
    if (j.kind != kNone && j.handle == h) return &j;
  return nullptr;
}

Job *job_new(int32_t h, uint32_t kind) {
  Job *j = job_of(h);
  if (!j)
    for (Job &f : g_jobs)
      if (f.kind == kNone || (f.state & (kDone | kFailed))) {
        j = &f;
        break;
      }
  if (!j) return nullptr;
  j->handle = h;
  j->kind = kind;
  j->state = kRunning;
  j->target = j->bytes = 0;
  j->x = j->digest_x = 1;
  j->pend_at = j->pend_len = 0;
  j->error = 0;
  j->first_tick = j->end_tick = 0;
  nettest_sha256_init(&j->sha);
  j->digested = 0;
  const int32_t on = 1;
  plix_setsockopt(h, PLIX_SOL_SOCKET, 0x1016, &on, sizeof on);
  // A source or echo job hands the stack whole pieces: select calls its
  // socket writable only once a piece (kBufBytes) fits, or half the send
  // buffer when that is less. With room for one segment asked (what a
  // stream send of a segment's worth waits for), every acknowledgement
  // woke the job for a send of a segment or two: two hand-offs of the
  // simulated core per acknowledgement of a bulk transfer. And with no
  // mark at all a nearly full buffer woke the job for a send that took
  // nothing. A mark the caller set higher stays.
  if (kind == kSource || kind == kEcho) {
    int32_t sndbuf = 0, lowat = 0, len = sizeof sndbuf;
    int32_t want = static_cast<int32_t>(kBufBytes);
    if (plix_getsockopt(h, PLIX_SOL_SOCKET, 0x1001, &sndbuf, &len) == 0 && sndbuf / 2 < want)
      want = sndbuf / 2 > 0 ? sndbuf / 2 : 1;
    len = sizeof lowat;
    if (plix_getsockopt(h, PLIX_SOL_SOCKET, 0x1003, &lowat, &len) == 0 && lowat < want)
      plix_setsockopt(h, PLIX_SOL_SOCKET, 0x1003, &want, sizeof want);
  }
  return j;
}

// The stream: each xorshift64 word (shifts 13, 7, 17), low byte first;
// the state starts at the 32-bit seed. Eight bytes a step, stored whole:
// a source job makes its bytes on the simulated core, as part of its
// time, and a step of four bytes (xorshift32) took a tenth of a bulk
// transfer's time there. A little-endian host stores the word as it is;
// its bytes put one by one and read back as a word stalled each step
// (the read waits for the eight stores), a fifth of the core's time
// in a bulk send.
void fill_stream(uint64_t *x, uint8_t *out, uint32_t n) {
  uint64_t v = *x;
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    v ^= v << 13;
    v ^= v >> 7;
    v ^= v << 17;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out + i, &v, 8);
    } else {
      for (int k = 0; k < 8; ++k) out[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
  }
  if (i < n) {
    v ^= v << 13;
    v ^= v >> 7;
    v ^= v << 17;
    for (uint32_t k = 0; i + k < n; ++k) out[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  *x = v;
}

// A source job's digest brought up to every byte it produced (sent or
// pending): the stream is made again from where the digest stopped, in the
// pieces the job made it in (whole kBufBytes pieces but the last), so a
// length that is no multiple of 8 ends the stream where the job's did.
void source_digest(Job &j) {
  static uint8_t piece[kBufBytes];
  const uint64_t made = j.bytes + j.pend_len;
  while (j.digested < made) {
    const uint64_t left = j.target - j.digested;
    const uint32_t n = left < kBufBytes ? static_cast<uint32_t>(left) : kBufBytes;
    fill_stream(&j.digest_x, piece, n);
    nettest_sha256_update(&j.sha, piece, n);
    j.digested += n;
  }
}

uint64_t ticks_now() {
  uint32_t t[2] = {0, 0};
  net_timetick_read(t);
  return t[0] | uint64_t(t[1]) << 32;
}

// Microseconds from the job's first byte to its end (or to now while it
// runs); 0 before the first byte.
uint64_t job_us(const Job &j) {
  if (j.first_tick == 0) return 0;
  const uint64_t end = j.end_tick ? j.end_tick : ticks_now();
  return (end - j.first_tick) * 1000u / kTicksPerMs;
}

void job_fail(Job &j) {
  j.error = plix_errno(j.handle);
  j.state = (j.state & ~kRunning) | kFailed;
}

// Sends what is pending: bytes taken, 0 or less when none (a failure
// other than "would block" or "no buffers" fails the job).
int32_t send_pending(Job &j) {
  const int32_t rc = plix_send(j.handle, j.pending + j.pend_at, static_cast<int32_t>(j.pend_len), 0);
  if (rc <= 0) {
    if (rc < 0 && plix_errno(j.handle) != 6 && plix_errno(j.handle) != 1) job_fail(j);
    return rc;
  }
  j.pend_at += static_cast<uint32_t>(rc);
  j.pend_len -= static_cast<uint32_t>(rc);
  return rc;
}

// Moves what it can without waiting; the sockets are non-blocking.
void job_step(Job &j, bool can_read, bool can_write) {
  if (!(j.state & kRunning)) return;
  if (j.kind == kSource && can_write) {
    for (int rounds = 0; rounds < 64; ++rounds) {
      if (j.pend_len == 0) {
        const uint64_t left = j.target - j.bytes;
        if (left == 0) {
          plix_shutdown(j.handle, 1);
          j.state = kDone;
          j.end_tick = ticks_now();
          return;
        }
        const uint32_t n = left < kBufBytes ? static_cast<uint32_t>(left) : kBufBytes;
        fill_stream(&j.x, j.pending, n);
        j.pend_at = 0;
        j.pend_len = n;
      }
      const int32_t rc = send_pending(j);
      if (rc <= 0) return;
      if (j.first_tick == 0) j.first_tick = ticks_now();
      j.bytes += static_cast<uint32_t>(rc);
    }
    return;
  }
  if (j.kind == kUdpEcho && can_read) {
    for (int rounds = 0; rounds < 16; ++rounds) {
      plix_sockaddr_in6 from{};  // room for either family's record
      int32_t fl = sizeof from;
      const int32_t n = plix_recvfrom(j.handle, g_udp_buf, sizeof g_udp_buf, 0, &from, &fl);
      if (n < 0) return;
      j.bytes += static_cast<uint32_t>(n);
      if (n > 0) plix_sendto(j.handle, g_udp_buf, n, 0, &from, fl);
    }
    return;
  }
  // Sink and echo: read while there is room (echo: while its last piece is
  // out), and for echo write what was read.
  for (int rounds = 0; rounds < 64; ++rounds) {
    if (j.kind == kEcho && j.pend_len > 0) {
      if (!can_write) return;
      if (send_pending(j) <= 0) return;
      continue;
    }
    if ((j.state & kPaused) || !can_read) return;
    const int32_t n = plix_recv(j.handle, j.pending, kBufBytes, 0);
    if (n == 0) {
      if (j.kind == kEcho) plix_shutdown(j.handle, 1);
      j.state = kDone;
      j.end_tick = ticks_now();
      return;
    }
    if (n < 0) {
      if (plix_errno(j.handle) != 6) job_fail(j);
      return;
    }
    if (j.first_tick == 0) j.first_tick = ticks_now();
    nettest_sha256_update(&j.sha, j.pending, static_cast<uint32_t>(n));
    j.bytes += static_cast<uint32_t>(n);
    if (j.kind == kEcho) {
      j.pend_at = 0;
      j.pend_len = static_cast<uint32_t>(n);
    }
  }
}

bool jobs_running() {
  for (const Job &j : g_jobs)
    if (j.kind != kNone && (j.state & kRunning)) return true;
  return false;
}

// One pass over the running jobs: select with a short time-out, then each
// steps as far as it can.
void jobs_pass() {
  plix_fd_set_t rd, wr;
  plix_fd_zero(&rd);
  plix_fd_zero(&wr);
  int n = 0;
  for (Job &j : g_jobs) {
    if (j.kind == kNone || !(j.state & kRunning)) continue;
    if (j.kind == kSource || (j.kind == kEcho && j.pend_len)) {
      if (plix_fd_set(j.handle, &wr) == 0) ++n;
    }
    if ((j.kind == kSink || j.kind == kEcho || j.kind == kUdpEcho) && !(j.state & kPaused) &&
        !(j.kind == kEcho && j.pend_len)) {
      if (plix_fd_set(j.handle, &rd) == 0) ++n;
    }
  }
  if (n == 0) {
    net_task_sleep(kJobPollMs * kTicksPerMs);
    return;
  }
  const int32_t ready = plix_select(&rd, &wr, nullptr, kJobPollMs);
  if (ready < 0) {
    // A socket of a job is gone: that job has failed.
    for (Job &j : g_jobs)
      if (j.kind != kNone && (j.state & kRunning) && plix_errno(j.handle) == -1) {
        j.error = -1;
        j.state = kFailed;
      }
    return;
  }
  // A pass that waited out its time-out lets each sending job try once
  // anyway: room below its low-water mark is then taken too, so a stream
  // whose window is shut still fills its send buffer as far as it can.
  const bool quiet = ready == 0;
  uint64_t before = 0, after = 0;
  for (Job &j : g_jobs) {
    if (j.kind == kNone || !(j.state & kRunning)) continue;
    before += j.bytes + j.pend_len + j.state;
    const bool sends = j.kind == kSource || (j.kind == kEcho && j.pend_len);
    job_step(j, plix_fd_isset(j.handle, &rd) == 1, plix_fd_isset(j.handle, &wr) == 1 || (quiet && sends));
    after += j.bytes + j.pend_len + j.state;
  }
  // Ready but nothing moved (a send refused for want of packet buffers):
  // give the stack a tick to free some instead of spinning.
  if (ready > 0 && before == after) net_task_sleep(kTicksPerMs);
}

// Waits until h is readable (accept) or writable (connect), at most ms.
int32_t wait_ready(int32_t h, bool write, uint32_t ms) {
  plix_fd_set_t s, e;
  plix_fd_zero(&s);
  plix_fd_zero(&e);
  plix_fd_set(h, &s);
  plix_fd_set(h, &e);
  return plix_select(write ? nullptr : &s, write ? &s : nullptr, &e, static_cast<int32_t>(ms));
}

// ---- commands (on the task) ----
void run_command(Command &c) {
  const uint8_t *q = c.req;
  const uint8_t *a = q + kHdr;
  const uint16_t code = cmd_of(q);
  Out o(c.answer);
  const int32_t h = c.len >= kHdr + 4 ? rdi(a) : 0;
  int32_t rc = -1;
  auto finish = [&](int32_t handle) {
    o.i32(rc);
    o.i32(handle > 0 ? plix_errno(handle) : -1);
  };
  switch (code) {
    case NETTEST_SOCK_OPEN: {
      rc = plix_socket(rdi(a), rdi(a + 4), rdi(a + 8));
      finish(rc);
      break;
    }
    case NETTEST_SOCK_BIND:
    case NETTEST_SOCK_BIND6: {
      const plix_sockaddr_in s4 = sockaddr(a + 4, rd16(a + 8));
      const plix_sockaddr_in6 s6 = sockaddr6(a + 4, rd16(a + 20));
      rc = code == NETTEST_SOCK_BIND6 ? plix_bind(h, &s6, sizeof s6) : plix_bind(h, &s4, sizeof s4);
      finish(h);
      break;
    }
    case NETTEST_SOCK_LISTEN:
      rc = plix_listen(h, rdi(a + 4));
      finish(h);
      break;
    case NETTEST_SOCK_ACCEPT:
    case NETTEST_SOCK_ACCEPT6: {
      const bool v6 = code == NETTEST_SOCK_ACCEPT6;
      const uint32_t ms = rd32(a + 4);
      plix_sockaddr_in6 peer{};  // room for either family's record
      int32_t len = v6 ? sizeof peer : sizeof(plix_sockaddr_in);
      if (ms == 0 || wait_ready(h, false, ms) > 0) rc = plix_accept(h, &peer, &len);
      finish(rc > 0 ? rc : h);
      if (v6) {
        o.bytes(peer.addr, 16);
      } else {
        plix_sockaddr_in p4{};
        std::memcpy(&p4, &peer, sizeof p4);
        o.bytes(&p4.addr, 4);
      }
      o.u16(swap16(peer.port));
      break;
    }
    case NETTEST_SOCK_CONNECT:
    case NETTEST_SOCK_CONNECT6: {
      const bool v6 = code == NETTEST_SOCK_CONNECT6;
      const plix_sockaddr_in s4 = sockaddr(a + 4, rd16(a + 8));
      const plix_sockaddr_in6 s6 = sockaddr6(a + 4, rd16(a + 20));
      const void *s = v6 ? static_cast<const void *>(&s6) : &s4;
      const int32_t sl = v6 ? sizeof s6 : sizeof s4;
      const uint32_t ms = rd32(a + (v6 ? 22 : 10));
      if (ms == 0) {
        rc = plix_connect(h, s, sl);
      } else {
        int32_t nb = 0, l = sizeof nb;
        plix_getsockopt(h, PLIX_SOL_SOCKET, 0x1016, &nb, &l);
        const int32_t on = 1;
        plix_setsockopt(h, PLIX_SOL_SOCKET, 0x1016, &on, sizeof on);
        rc = plix_connect(h, s, sl);
        // The stack may finish the handshake between the call and the read
        // of its error, and a connected socket's error is 0: in progress or
        // done meanwhile, the wait and a second connect tell the outcome.
        const int32_t first = rc == -1 ? plix_errno(h) : 0;
        if (rc == -1 && (first == 22 || first == 0)) {
          wait_ready(h, true, ms);
          rc = plix_connect(h, s, sl);
        }
        // The connect's outcome, before the option call below writes the
        // socket's error.
        const int32_t err = plix_errno(h);
        plix_setsockopt(h, PLIX_SOL_SOCKET, 0x1016, &nb, sizeof nb);
        o.i32(rc);
        o.i32(err);
        break;
      }
      finish(h);
      break;
    }
    case NETTEST_SOCK_OPT: {
      const bool set = a[4] != 0;
      const int32_t level = rdi(a + 5), name = rdi(a + 9);
      int32_t v[2] = {rdi(a + 13), rdi(a + 17)};
      const bool pair = name == 0x80 || name == 0x1005 || name == 0x1006;
      int32_t len = pair ? 8 : 4;
      rc = set ? plix_setsockopt(h, level, name, v, len) : plix_getsockopt(h, level, name, v, &len);
      finish(h);
      o.i32(v[0]);
      o.i32(pair ? v[1] : 0);
      break;
    }
    case NETTEST_MCAST: {
      const bool join = a[4] != 0, v6 = a[5] == 3;
      uint8_t v[20];
      std::memcpy(v, a + 6, 16);
      if (!v6) std::memcpy(v + 4, a + 22, 4);
      else std::memcpy(v + 16, a + 22, 4);
      const int32_t name = v6 ? (join ? 0x53 : 0x54) : (join ? 12 : 13);
      rc = plix_setsockopt(h, PLIX_SOL_SOCKET, name, v, v6 ? 20 : 8);
      finish(h);
      break;
    }
    case NETTEST_SOCK_SHUTDOWN:
      rc = plix_shutdown(h, rdi(a + 4));
      finish(h);
      break;
    case NETTEST_SOCK_CLOSE: {
      rc = plix_socketclose(h);
      if (Job *j = job_of(h)) j->kind = kNone;
      finish(h);
      break;
    }
    case NETTEST_SOCK_STATUS: {
      int32_t readable = 0, queued = 0, l = 4;
      rc = plix_getsockopt(h, PLIX_SOL_SOCKET, 0x1011, &readable, &l);
      l = 4;
      plix_getsockopt(h, PLIX_SOL_SOCKET, 0x1012, &queued, &l);
      finish(h);
      Job *j = job_of(h);
      o.u32(static_cast<uint32_t>(readable));
      o.u32(static_cast<uint32_t>(queued));
      o.u32(j ? j->kind : 0);
      o.u32(j ? j->state : 0);
      o.u64(j ? j->bytes : 0);
      uint8_t d[32] = {};
      if (j && j->kind == kSource) source_digest(*j);
      if (j) nettest_sha256_digest(&j->sha, d);
      o.bytes(d, 32);
      o.i32(j ? j->error : 0);
      o.u64(j ? job_us(*j) : 0);
      break;
    }
    case NETTEST_JOB_SOURCE:
    case NETTEST_JOB_SINK:
    case NETTEST_JOB_ECHO: {
      const uint32_t kind = code == NETTEST_JOB_SOURCE ? kSource : code == NETTEST_JOB_SINK ? kSink : kEcho;
      Job *j = plix_errno(h) >= 0 ? job_new(h, kind) : nullptr;
      if (j && kind == kSource) {
        j->target = rd64(a + 4);
        j->x = j->digest_x = rd32(a + 12) ? rd32(a + 12) : 1;
      }
      rc = j ? 0 : -1;
      finish(h);
      break;
    }
    case NETTEST_JOB_PAUSE:
    case NETTEST_JOB_RESUME: {
      Job *j = job_of(h);
      if (j) {
        if (code == NETTEST_JOB_PAUSE) j->state |= kPaused;
        else j->state &= ~kPaused;
      }
      rc = j ? 0 : -1;
      finish(h);
      break;
    }
    case NETTEST_UDP_ECHO:
    case NETTEST_UDP_ECHO6: {
      const bool v6 = code == NETTEST_UDP_ECHO6;
      const int32_t s = plix_socket(v6 ? PLIX_AF_INET6 : PLIX_AF_INET, PLIX_SOCK_DGRAM, 0);
      const uint8_t any[4] = {};
      const plix_sockaddr_in b = sockaddr(any, rd16(a));
      plix_sockaddr_in6 b6{};
      b6.family = PLIX_AF_INET6;
      b6.port = swap16(rd16(a));
      const bool bound = v6 ? plix_bind(s, &b6, sizeof b6) == 0 : plix_bind(s, &b, sizeof b) == 0;
      if (s > 0 && bound && job_new(s, kUdpEcho)) {
        rc = s;
      } else if (s > 0) {
        plix_socketclose(s);
      }
      finish(rc);
      break;
    }
    case NETTEST_UDP_SEND: {
      int32_t s = h;
      const bool own = h == 0;
      if (own) s = plix_socket(PLIX_AF_INET, PLIX_SOCK_DGRAM, 0);
      const plix_sockaddr_in to = sockaddr(a + 4, rd16(a + 8));
      const uint32_t size = rd32(a + 10), seed = rd32(a + 14), ms = rd32(a + 18);
      int32_t got = -1;
      uint8_t equal = 0;
      if (s > 0 && size <= kMaxDatagram) {
        static uint8_t out[kMaxDatagram];
        uint64_t x = seed ? seed : 1;
        fill_stream(&x, out, size);
        // Address 0 on a socket of the caller's: a send to its peer (what a
        // connected socket of either family does).
        rc = !own && to.addr == 0 ? plix_send(s, out, static_cast<int32_t>(size), 0)
                                  : plix_sendto(s, out, static_cast<int32_t>(size), 0, &to, sizeof to);
        if (rc >= 0 && ms > 0 && wait_ready(s, false, ms) > 0) {
          got = plix_recvfrom(s, g_udp_buf, sizeof g_udp_buf, PLIX_MSG_DONTWAIT, nullptr, nullptr);
          equal = got == static_cast<int32_t>(size) && std::memcmp(g_udp_buf, out, size) == 0;
        }
      }
      finish(s);
      o.i32(got);
      o.u8(equal);
      if (own && s > 0) plix_socketclose(s);
      break;
    }
    case NETTEST_COUNTERS: {
      net_sock_stats st{};
      rc = net_sock_stats_get(a[0], &st);
      o.i32(rc);
      o.i32(0);
      for (uint32_t w : st.udp) o.u32(w);
      for (uint32_t w : st.tcp) o.u32(w);
      o.u32(st.last_drop);
      o.u32(st.mbufs_in_use);
      o.u32(st.mbuf_copies);
      o.u32(st.mbuf_clones);
      o.u32(st.mbuf_reserve);
      o.i32(pk_free_bytes(-1));
      o.u32(st.open_sockets);
      o.u32(st.socket_queue_drops);
      break;
    }
    default:
      finish(h);
      break;
  }
  c.answer_len = o.size();
}

void sock_task(void *) {
  for (;;) {
    bool have = false;
    {
      zelt_lock_guard g(g_lock);
      have = g_cmd_pending;
    }
    if (have) {
      run_command(g_cmd);
      zelt_lock_guard g(g_lock);
      g_cmd_pending = false;
      g_cmd.done = true;
      net_signal_set(g_done_sig, 1);
      continue;
    }
    if (jobs_running()) {
      jobs_pass();
      continue;
    }
    net_signal_wait(g_task_sig, NET_WAIT_FOREVER);
  }
}

// Request lengths (after the 4-byte header) of each command.
int expected_len(uint16_t code) {
  switch (code) {
    case NETTEST_SOCK_OPEN: return 12;
    case NETTEST_SOCK_BIND: return 10;
    case NETTEST_SOCK_LISTEN: return 8;
    case NETTEST_SOCK_ACCEPT: return 8;
    case NETTEST_SOCK_CONNECT: return 14;
    case NETTEST_SOCK_OPT: return 21;
    case NETTEST_SOCK_SHUTDOWN: return 8;
    case NETTEST_SOCK_CLOSE:
    case NETTEST_SOCK_STATUS:
    case NETTEST_JOB_SINK:
    case NETTEST_JOB_ECHO:
    case NETTEST_JOB_PAUSE:
    case NETTEST_JOB_RESUME: return 4;
    case NETTEST_JOB_SOURCE: return 16;
    case NETTEST_UDP_ECHO:
    case NETTEST_UDP_ECHO6: return 2;
    case NETTEST_UDP_SEND: return 22;
    case NETTEST_COUNTERS: return 1;
    case NETTEST_SOCK_BIND6: return 22;
    case NETTEST_SOCK_CONNECT6: return 26;
    case NETTEST_SOCK_ACCEPT6: return 8;
    case NETTEST_MCAST: return 26;
    default: return -1;
  }
}

}  // namespace

extern "C" {

int nettest_sock_start(void) {
  if (g_task) return 0;
  g_lock = net_mutex_create();
  g_task_sig = net_signal_create();
  g_done_sig = net_signal_create();
  if (!g_lock || !g_task_sig || !g_done_sig) return -1;
  return net_task_create(sock_task, 16384, "nettest_sock", 120, 0, nullptr, &g_task);
}

void *nettest_sock_handler(void *req, uint16_t len) {
  auto *q = static_cast<uint8_t *>(req);
  const uint16_t code = cmd_of(q);
  const int want = expected_len(code);
  if (want < 0) return diagpkt_alloc_text(0x14, req, len);
  if (len != kHdr + static_cast<uint32_t>(want)) return diagpkt_alloc_text(0x15, req, len);
  if (!g_task) return diagpkt_alloc_text(0x14, req, len);
  {
    zelt_lock_guard g(g_lock);
    if (g_cmd_pending) {
      // The last command, abandoned after its wait, still runs.
      auto *r = static_cast<uint8_t *>(diagpkt_subsys_alloc(75, code, kHdr + 8));
      if (!r) return nullptr;
      Out o(r + kHdr);
      o.i32(-3);
      o.i32(-1);
      return r;
    }
    std::memcpy(g_cmd.req, q, len);
    g_cmd.len = len;
    g_cmd.done = false;
    g_cmd_pending = true;
  }
  net_signal_set(g_task_sig, 1);
  // A wake-up left from an abandoned command may end a wait early: wait
  // until this command is done or its time is up.
  const uint32_t deadline = net_now() + NETTEST_SOCK_WAIT_MS * (NET_STACK_TIME_PER_S / 1000u);
  for (;;) {
    {
      zelt_lock_guard g(g_lock);
      if (g_cmd.done) break;
    }
    const auto left = static_cast<int32_t>(deadline - net_now());
    if (left <= 0) break;
    net_signal_wait(g_done_sig, static_cast<uint32_t>(left) * (NET_TICKS_1S / NET_STACK_TIME_PER_S));
  }
  zelt_lock_guard g(g_lock);
  if (!g_cmd.done) {
    auto *r = static_cast<uint8_t *>(diagpkt_subsys_alloc(75, code, kHdr + 8));
    if (!r) return nullptr;
    Out o(r + kHdr);
    o.i32(-2);
    o.i32(-1);
    return r;
  }
  auto *r = static_cast<uint8_t *>(diagpkt_subsys_alloc(75, code, kHdr + g_cmd.answer_len));
  if (!r) return nullptr;
  std::memcpy(r + kHdr, g_cmd.answer, g_cmd.answer_len);
  return r;
}

}  // extern "C"
