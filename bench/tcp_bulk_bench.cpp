// TCP bulk transfer through the module: the module's source job to a
// python sink on the far end of "rmnet_data0" (a TUN, 10.64.0.1), and a
// python sender to the module's sink job; beside the same python sink and
// sender between two Linux namespaces joined by a veth pair, in the same
// run. Nothing leaves the machine (net_namespace.h).
//
// Each iteration moves TCP_BULK_BENCH_BYTES (default 20,000,000) one way.
// Its time is the receiver's, from the first byte to the end of the
// stream: the python sink's, or the module's sink job's own (nettest's
// `sock status` gives it). The sender's time would count the bench's
// diagnostic round trips around the module's accept and sink job (a
// python start each, about a tenth of a second), not the transfer.
// Every transfer is checked end to end: the receiver's byte count and
// SHA-256 against the sender's, or the iteration fails. The python peers
// hash outside their timed stretch; the module's source job digests its
// stream only when its status is asked for, after the transfer; its sink
// job hashes what it reads as it reads it (part of the module's time).
// The counter MBps is bytes over that time; the ratio lines read
// "module / Linux" time per byte (2 means half Linux's speed). Beside the
// module's MB/s: its host cost over the transfer, from the host's own
// accounting of every thread of the image (host_threads.h) and the packets
// the link's bridge carried both ways (segments and acknowledgements, the
// control socket's `net stats 0`): switches_per_segment (host context
// switches, voluntary and involuntary, per packet), cpu_ms_per_MB (host CPU
// time of the whole image per megabyte moved) and segments. The window is
// the transfer: down from the source job's start to the sink's end; up
// from the accepted connection to the sink job's end, its status polls
// (one diagnostic request every 20 ms) included.
// Repetitions give medians (--benchmark_repetitions, default 3).
// TCP_BULK_BENCH_COUNTERS=1 prints the module's TCP counters, its socket
// layer's counters (pools, memory buffers) and its connections at the end;
// TCP_BULK_BENCH_SNDBUF and _RCVBUF set the module's send buffer (down)
// and receive buffer (up) in bytes, to see whether the window bounds it.
// TCP_BULK_BENCH_THREADS=1 prints each transfer's host context switches
// and CPU time by thread name, to see which hand-off costs them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "bench_transfer.h"
#include "host_threads.h"
#include "net_image.h"
#include "net_namespace.h"
#include "temp_dir.h"

namespace {

using testsupport::NetImage;
using testsupport::NetNamespace;

long bench_bytes() {
  const char *env = std::getenv("TCP_BULK_BENCH_BYTES");
  const long n = env ? std::atol(env) : 0;
  return n > 0 ? n : 20000000;
}

// "sink ADDR PORT BYTES": one connection, read to the end into a buffer
// made (and touched) before the accept, print "done <bytes> <seconds from
// the first byte> <sha256>". "send ADDR PORT BYTES SEED": a seeded pseudo-
// random stream made and hashed before the connect, connect, send, shut
// down, wait for the receiver's close, print "done <bytes> <seconds from
// the connect> <sha256>". The hashes are taken outside the timed stretch
// and compared by the bench: any byte lost, doubled or changed on the way
// fails the transfer, at no cost to its time, the same for both paths.
constexpr const char *kPeer = R"PY(
import hashlib, random, socket, sys, time
mode, addr, port, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
if mode == "sink":
    buf = bytearray(b"\1") * (size + (1 << 16))
    view, spill = memoryview(buf), bytearray(1 << 16)
    l = socket.socket()
    l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind((addr, port))
    l.listen(1)
    print("ready", flush=True)
    c, _ = l.accept()
    n, extra, t0 = 0, 0, None
    while True:
        k = c.recv_into(view[n:n + (1 << 20)]) if n < len(buf) else c.recv_into(spill)
        if not k:
            break
        if t0 is None:
            t0 = time.monotonic()
        if n < len(buf):
            n += k
        else:
            extra += k
    t = time.monotonic() - t0
    print("done", n + extra, t, hashlib.sha256(view[:n]).hexdigest(), flush=True)
else:
    # In pieces: one randbytes call makes at most 2**31 bits.
    r, data = random.Random(int(sys.argv[5])), bytearray()
    while len(data) < size:
        data += r.randbytes(min(1 << 24, size - len(data)))
    data = bytes(data)
    digest = hashlib.sha256(data).hexdigest()
    s = socket.create_connection((addr, port), timeout=120)
    t0 = time.monotonic()
    view = memoryview(data)
    for at in range(0, size, 1 << 20):
        s.sendall(view[at:at + (1 << 20)])
    s.shutdown(socket.SHUT_WR)
    s.recv(1)
    print("done", size, time.monotonic() - t0, digest, flush=True)
)PY";

// Waits (bounded) until the file holds `word`; its text.
std::string wait_text(const std::string &path, const std::string &word, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string s;
  while ((s = testsupport::read_host(path)).find(word) == std::string::npos && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return s;
}

// A peer's "done <bytes> <seconds> <sha256>" line; seconds 0 when there
// is none.
struct Done {
  long bytes = -1;
  double seconds = 0;
  std::string sha256;
};
Done done_of(const std::string &text) {
  Done d;
  const size_t p = text.find("done ");
  if (p == std::string::npos) return d;
  char sha[65] = {};
  if (std::sscanf(text.c_str() + p, "done %ld %lf %64s", &d.bytes, &d.seconds, sha) != 3) return Done{};
  d.sha256 = sha;
  return d;
}

// The receiver's seconds when it got exactly n bytes with the sender's
// digest; else 0, with a word on what arrived.
double checked(const Done &got, long n, const std::string &sent_sha256) {
  if (got.bytes == n && !got.sha256.empty() && got.sha256 == sent_sha256) return got.seconds;
  std::fprintf(stderr, "tcp_bulk_bench: %ld of %ld bytes arrived, sha256 %s, sent %s\n", got.bytes, n,
               got.sha256.c_str(), sent_sha256.c_str());
  return 0;
}

// One path: where the sink listens and where the sender connects to, and
// the two ends that run the peers.
// The host cost of the last transfer (module path only).
struct Cost {
  bool known = false;
  double cpu_ns = 0;
  long switches = 0, packets = 0;
};

class Path {
 public:
  virtual ~Path() = default;
  virtual bool ok() const = 0;
  // Seconds to move n bytes towards the far end (down) or from it (up).
  virtual double down(long n) = 0;
  virtual double up(long n) = 0;
  virtual Cost cost() const { return {}; }

 protected:
  testsupport::TempDir tmp_{"tcp_bulk_bench_"};
  std::string script() {
    const std::string p = tmp_.path() + "/peer.py";
    if (testsupport::read_host(p).empty()) testsupport::write_host(p, kPeer);
    return p;
  }
};

// appsimage with "rmnet_data0" on a TUN; nettest's jobs are the module's end.
class ModulePath final : public Path {
 public:
  ModulePath() : net_(std::vector<std::string>{"--rmnet0", "tun:tun0"}) {
    ok_ = net_.ok() && net_.wait_address(0, "10.64.0.2");
    if (!ok_) std::fprintf(stderr, "tcp_bulk_bench: the image did not come up: %s\n", net_.why().c_str());
  }
  ~ModulePath() override {
    // What bounded the module's transfers: its TCP counters (buffer
    // shortages, retransmissions, delayed acknowledgements).
    if (ok_ && std::getenv("TCP_BULK_BENCH_COUNTERS"))
      std::fprintf(stderr, "tcp_bulk_bench: %s\n%s\n%s\n", net_.nettest("tcp counters").c_str(), net_.nettest("counters").c_str(), net_.nettest("tcp conns").c_str());
  }
  bool ok() const override { return ok_; }
  Cost cost() const override { return cost_; }
  double down(long n) override {
    const std::string log = tmp_.path() + "/sink.log";
    std::remove(log.c_str());
    const pid_t sink = net_.ns().spawn("/usr/bin/python3 " + script() + " sink 10.64.0.1 7101 " + std::to_string(n), log);
    wait_text(log, "ready", 10000);
    const long h = handle(net_.nettest("sock open inet stream"));
    const std::string hs = std::to_string(h);
    if (const char *b = std::getenv("TCP_BULK_BENCH_SNDBUF")) net_.nettest("sock opt " + hs + " set 0 0x1001 " + b);
    Done got;
    if (h > 0 && NetImage::field(net_.nettest("sock connect " + hs + " 10.64.0.1 7101 5000", 10), "result") == 0) {
      Meter m(*this);
      if (NetImage::field(net_.nettest("source " + hs + " " + std::to_string(n) + " 7"), "result") == 0)
        got = done_of(wait_text(log, "done", 300000));
    }
    // The source job's digest of its stream, taken after the transfer.
    const double s = got.seconds > 0 ? checked(got, n, NetImage::text(net_.nettest("sock status " + hs), "sha256")) : 0;
    net_.nettest("sock close " + hs);
    NetNamespace::stop(sink);
    return s;
  }
  double up(long n) override {
    if (listener_ <= 0) {
      listener_ = handle(net_.nettest("sock open inet stream"));
      const std::string ls = std::to_string(listener_);
      if (const char *b = std::getenv("TCP_BULK_BENCH_RCVBUF")) net_.nettest("sock opt " + ls + " set 0 0x1002 " + b);
      net_.nettest("sock bind " + ls + " 0.0.0.0 7102");
      net_.nettest("sock listen " + ls + " 1");
    }
    const std::string log = tmp_.path() + "/send.log";
    std::remove(log.c_str());
    const pid_t src = net_.ns().spawn("/usr/bin/python3 " + script() + " send 10.64.0.2 7102 " + std::to_string(n) + " 7", log);
    // The sender makes its whole stream and its digest before it connects:
    // about ten seconds a gigabyte on top of its start.
    const long accept_ms = 10000 + n / 100000;
    const long c = handle(net_.nettest("sock accept " + std::to_string(listener_) + " " + std::to_string(accept_ms),
                                       static_cast<int>(accept_ms / 1000 + 5)));
    double s = 0;
    std::unique_ptr<Meter> m = std::make_unique<Meter>(*this);
    if (c > 0 && NetImage::field(net_.nettest("sink " + std::to_string(c)), "result") == 0) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
      std::string st;
      while ((st = net_.nettest("sock status " + std::to_string(c))).find("\"done\": true") == std::string::npos &&
             std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      m.reset();
      net_.nettest("sock close " + std::to_string(c));
      // The whole stream came, as it was sent: the sender ends once the
      // module closed.
      Done got;
      got.bytes = NetImage::field(st, "bytes");
      got.seconds = (double)NetImage::field(st, "job_us") / 1e6;
      got.sha256 = NetImage::text(st, "sha256");
      s = checked(got, n, done_of(wait_text(log, "done", 30000)).sha256);
    }
    NetNamespace::stop(src);
    return s;
  }

 private:
  static long handle(const std::string &answer) { return NetImage::field(answer, "result"); }
  // Packets both ways on link 0 so far.
  long packets() {
    const std::string s = net_.img().command("net stats 0");
    auto after = [&](const std::string &key) {
      const size_t p = s.find(key);
      return p == std::string::npos ? 0L : testsupport::json_number(s.substr(p), "packets");
    };
    return after("\"tx\":") + after("\"rx\":");
  }
  // Takes the image's host totals and the link's packets around a transfer.
  class Meter {
   public:
    explicit Meter(ModulePath &p) : p_(p), k0_(p.packets()) {}
    ~Meter() {
      const bench::HostCost h = bench::host_cost(a0_, bench::host_threads(p_.net_.img().pid()));
      const long packets = p_.packets() - k0_;
      p_.cost_ = Cost{true, h.cpu_ns, h.switches, packets};
      if (!std::getenv("TCP_BULK_BENCH_THREADS") || packets <= 0) return;
      std::fprintf(stderr, "tcp_bulk_bench: %ld packets; switches per packet and CPU ms by thread:\n", packets);
      for (const auto &[name, v] : h.by_name)
        if (v.first > 0) std::fprintf(stderr, "  %-16s %7.3f %8.1f\n", name.c_str(), (double)v.first / packets, v.second / 1e6);
    }

   private:
    ModulePath &p_;
    bench::HostThreads a0_ = bench::host_threads(p_.net_.img().pid());
    long k0_;
  };
  NetImage net_;
  Cost cost_;
  long listener_ = -1;
  bool ok_ = false;
};

// Two Linux namespaces joined by a veth pair, 10.64.0.1 and 10.64.0.2.
class LinuxPath final : public Path {
 public:
  LinuxPath() {
    if (!veth_.ok()) std::fprintf(stderr, "tcp_bulk_bench: the veth pair did not come up\n");
  }
  bool ok() const override { return veth_.ok(); }
  double down(long n) override { return transfer(veth_.far(), veth_.near(), "10.64.0.1", n); }
  double up(long n) override { return transfer(veth_.near(), veth_.far(), "10.64.0.2", n); }

 private:
  // The sender in `from`, the sink in `to` on addr; the sink's time.
  double transfer(NetNamespace &from, NetNamespace &to, const std::string &addr, long n) {
    const std::string sink_log = tmp_.path() + "/lsink.log", send_log = tmp_.path() + "/lsend.log";
    std::remove(sink_log.c_str());
    std::remove(send_log.c_str());
    const pid_t sink = to.spawn("/usr/bin/python3 " + script() + " sink " + addr + " 7103 " + std::to_string(n), sink_log);
    wait_text(sink_log, "ready", 10000);
    const pid_t src = from.spawn("/usr/bin/python3 " + script() + " send " + addr + " 7103 " + std::to_string(n) + " 7", send_log);
    const Done got = done_of(wait_text(sink_log, "done", 300000));
    const double s = got.seconds > 0 ? checked(got, n, done_of(wait_text(send_log, "done", 30000)).sha256) : 0;
    NetNamespace::stop(src);
    NetNamespace::stop(sink);
    // A failed baseline says what its peers printed (a once-in-many-runs
    // failure is otherwise only "the transfer did not complete").
    if (s <= 0)
      std::fprintf(stderr, "tcp_bulk_bench: Linux transfer to %s failed; sink said:\n%s\nsender said:\n%s\n", addr.c_str(),
                   testsupport::read_host(sink_log).substr(0, 2000).c_str(),
                   testsupport::read_host(send_log).substr(0, 2000).c_str());
    return s;
  }
  bench::VethPair veth_;
};

std::unique_ptr<Path> g_module, g_linux;

void bm_bulk(benchmark::State &state, std::unique_ptr<Path> *path, bool down) {
  if (!*path || !(*path)->ok()) {
    bench::fail(state, "the namespaces or the image did not come up");
    return;
  }
  const long n = bench_bytes();
  bench::timed_transfers(state, n, [&](long b) { return down ? (*path)->down(b) : (*path)->up(b); });
  const Cost c = (*path)->cost();
  if (c.known && c.packets > 0) {
    state.counters["segments"] = (double)c.packets;
    state.counters["switches_per_segment"] = (double)c.switches / (double)c.packets;
    state.counters["cpu_ms_per_MB"] = c.cpu_ns / 1e6 / ((double)n / 1e6);
  }
}

}  // namespace

int main(int argc, char **argv) {
  bench::initialize_with_repetitions(argc, argv, 3);
  g_module = std::make_unique<ModulePath>();
  g_linux = std::make_unique<LinuxPath>();
  for (const bool down : {true, false}) {
    const std::string way = down ? "down" : "up";
    benchmark::RegisterBenchmark(("tcp_" + way + "/module").c_str(), bm_bulk, &g_module, down)
        ->UseManualTime()->Iterations(1)->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark(("tcp_" + way + "/linux").c_str(), bm_bulk, &g_linux, down)
        ->UseManualTime()->Iterations(1)->Unit(benchmark::kNanosecond);
  }
  bench::RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  rep.print_ratio("tcp module to Linux, time per byte", "tcp_down/module/iterations:1/manual_time",
                  "tcp_down/linux/iterations:1/manual_time");
  rep.print_ratio("tcp Linux to module, time per byte", "tcp_up/module/iterations:1/manual_time",
                  "tcp_up/linux/iterations:1/manual_time");
  g_module.reset();
  g_linux.reset();
  benchmark::Shutdown();
  return 0;
}
