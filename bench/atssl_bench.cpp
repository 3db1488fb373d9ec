// #SSLD online mode at the wire's speed, both ways, and one request and
// its reply. appsimage boots once in a network namespace with
// "rmnet_data0" a TUN (10.64.0.1 on the far end); UART1 runs at 921600
// baud (AT+IPR), SSL ID 1 dials server.test there. Each sample, in turn:
//   - upload: the host types ATSSL_BENCH_BYTES (default 256 KiB, a whole
//     number of 300-byte packets, so no partial packet waits for txTo)
//     into the online session; a TLS sink times its first to its last
//     byte, then closes (NO CARRIER);
//   - download: a TLS source sends as many bytes as the handshake ends;
//     the host times its first to its last byte on the pty;
//   - request and reply: 100-byte lines through `openssl s_server -rev`
//     (each comes back reversed), txTo 0 (a partial packet goes as soon
//     as the host pauses; the default txTo holds it 5 s, which is the
//     setting's own period), the median of ATSSL_BENCH_TRIPS trips;
//     beside it the same lines from a Linux TLS client over a veth pair
//     to the same kind of server, in the same run;
//   - partial packet: txTo 5 (500 ms), one 10-byte line, which waits on
//     the engine for txTo after the host's last byte; the time to its
//     reply is set against txTo itself (a ratio near 1; a deadline that
//     restarted on the engine's passes held it about 100 ms more).
// Transfers are set against the line rate (8N1: ten bits a byte), the
// request and reply against Linux's; each figure is the median of the
// samples (ATSSL_BENCH_SAMPLES, default 5). Nothing leaves the machine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "bench_transfer.h"
#include "boot_and_type.h"
#include "host_pty.h"
#include "net_image.h"
#include "net_namespace.h"
#include "own_netns.h"
#include "temp_dir.h"

namespace {

using testsupport::HostPty;
using testsupport::NetImage;
using testsupport::NetNamespace;

constexpr long kBaud = 921600;
constexpr double kLineBytesPerS = kBaud / 10.0;
constexpr int kSinkPort = 4490, kSourcePort = 4491, kRevPort = 4492;
constexpr size_t kPacket = 300;  // #SSLCFG pktSz's default
constexpr size_t kLine = 100;    // one request: 99 characters and the newline
constexpr int kHoldTxTo = 5;     // txTo of the partial packet, in 100 ms

long env_number(const char *name, long dflt) {
  const char *env = std::getenv(name);
  const long n = env ? std::atol(env) : 0;
  return n > 0 ? n : dflt;
}
long upload_bytes() {
  const long n = env_number("ATSSL_BENCH_BYTES", 256L << 10);
  return (n + (long)kPacket - 1) / (long)kPacket * (long)kPacket;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
bool has(const std::string &s, const std::string &t) { return s.find(t) != std::string::npos; }

// "sink PORT CERT KEY N": per connection, the clock at its first byte, the
// bytes, the clock at its N-th byte; then it closes. "source PORT CERT KEY
// N": per connection, N bytes of 'd' once the handshake ends, then the
// close. Both serve one connection after another.
constexpr const char *kPeer = R"PY(
import socket, ssl, sys, time
mode, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[5])
l = socket.socket()
l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("0.0.0.0", port))
l.listen(1)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[3], sys.argv[4])
print("ready", flush=True)
while True:
    try:
        s = ctx.wrap_socket(l.accept()[0], server_side=True)
    except (ssl.SSLError, OSError):
        continue
    if mode == "source":
        s.sendall(b"d" * n)
        time.sleep(0.2)
    else:
        got, t0 = 0, 0.0
        while got < n:
            b = s.recv(65536)
            if not b:
                break
            if got == 0:
                t0 = time.time()
            got += len(b)
        print(t0, got, time.time(), flush=True)
    try:
        s.unwrap()
    except (ssl.SSLError, OSError):
        pass
    s.close()
)PY";

// "HOST PORT CA TRIPS": one TLS connection; TRIPS 100-byte lines, each
// timed to its reversed reply; prints the seconds of each.
constexpr const char *kRevClient = R"PY(
import socket, ssl, sys, time
host, port, ca, trips = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
ctx = ssl.create_default_context(cafile=ca)
for i in range(100):
    try:
        s = ctx.wrap_socket(socket.create_connection((host, port)), server_hostname="server.test")
        break
    except OSError:
        time.sleep(0.1)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
line = b"r" * 98 + b"q\n"
for i in range(trips):
    t0 = time.perf_counter()
    s.sendall(line)
    got = b""
    while not got.endswith(b"\n"):
        got += s.recv(4096)
    print(time.perf_counter() - t0, flush=True)
s.close()
)PY";

// Waits until the log holds text; false after timeout_ms.
bool wait_log(const std::string &log, const std::string &text, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!has(testsupport::read_host(log), text)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

double median(std::vector<double> v) { return bench::RatioReporter::median(std::move(v)); }

// The module side: one boot, SSL ID 1 set up on UART1 at 921600 baud.
class Module {
 public:
  Module() : net_({"--rmnet0", "tun:tun0"}, {}), certs_(tmp_.path()) {
    if (!certs_.ok || !net_.ok() || !net_.wait_address(0, "10.64.0.2")) {
      std::fprintf(stderr, "atssl_bench: the image or the certificates did not come up: %s\n", net_.why().c_str());
      return;
    }
    spawned_.push_back(
        net_.ns().spawn("dnsmasq -k --conf-file=/dev/null --pid-file= --user= --group= --no-resolv --no-hosts "
                        "--listen-address=10.64.0.1 --bind-dynamic --local=/test/ "
                        "--host-record=server.test,10.64.0.1"));
    const std::string script = tmp_.path() + "/peer.py";
    testsupport::write_host(script, kPeer);
    const std::string cert = certs_.path("server.pem") + " " + certs_.path("server.key");
    sink_log_ = tmp_.path() + "/sink.log";
    spawned_.push_back(net_.ns().spawn(
        "/usr/bin/python3 " + script + " sink " + std::to_string(kSinkPort) + " " + cert + " " + std::to_string(upload_bytes()),
        sink_log_));
    const std::string source_log = tmp_.path() + "/source.log";
    spawned_.push_back(
        net_.ns().spawn("/usr/bin/python3 " + script + " source " + std::to_string(kSourcePort) + " " + cert + " " +
                            std::to_string(download_bytes()),
                        source_log));
    spawned_.push_back(net_.ns().spawn("openssl s_server -quiet -rev -accept " + std::to_string(kRevPort) +
                                       " -cert " + certs_.path("server.pem") + " -key " + certs_.path("server.key")));
    pty_ = std::make_unique<HostPty>(testsupport::json_string(net_.img().command("uart 1 info"), "host"));
    ok_ = pty_->ok() && testsupport::at_ready(*pty_) && wait_log(sink_log_, "ready", 10000) &&
          wait_log(source_log, "ready", 10000) && at_ok("AT+IPR=" + std::to_string(kBaud) + "\r");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ok_ = ok_ && at_ok("AT#SGACT=1,1\r", 30000) && at_ok("AT#SSLEN=1,1\r");
    if (ok_) {
      const std::string ca = certs_.text("ca.pem");
      pty_->clear();
      pty_->send("AT#SSLSECDATA=1,1,1," + std::to_string(ca.size()) + "\r");
      ok_ = pty_->read_until("> ", 5000);
      if (ok_) {
        pty_->send(ca + "\x1a");
        ok_ = pty_->read_until("\r\nOK\r\n", 10000);
      }
    }
    ok_ = ok_ && at_ok("AT#SSLSECCFG2=1,4,1,1,0\r") && at_ok("AT#SSLSECCFG=1,0,1\r");
    if (!ok_) std::fprintf(stderr, "atssl_bench: the set-up failed:\n%s\n", pty_ ? pty_->got().c_str() : "");
  }
  ~Module() {
    for (pid_t p : spawned_) NetNamespace::stop(p);
  }
  bool ok() const { return ok_; }
  static long download_bytes() { return env_number("ATSSL_BENCH_BYTES", 256L << 10); }

  // Seconds from the sink's first byte to its last; 0 on failure.
  double upload(long n) {
    if (!set_cfg(50) || !dial(kSinkPort)) return 0;
    const size_t lines_before = count_lines(testsupport::read_host(sink_log_));
    // Lines, so no escape sequence can form.
    std::string data;
    while (static_cast<long>(data.size()) < n) data += std::string(63, 'b') + "\n";
    data.resize(static_cast<size_t>(n));
    pty_->send(data);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::string text;
    while (count_lines(text = testsupport::read_host(sink_log_)) <= lines_before) {
      if (std::chrono::steady_clock::now() >= end) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    size_t at = 0;
    for (size_t i = 0; i < lines_before; i++) at = text.find('\n', at) + 1;
    std::istringstream in(text.substr(at));
    double t0 = 0, t1 = 0;
    long bytes = 0;
    const bool counted = static_cast<bool>(in >> t0 >> bytes >> t1) && bytes == n;
    end_session("upload");
    return counted ? t1 - t0 : 0;
  }

  // Seconds from the first byte of the source on the pty to its n-th.
  double download(long n) {
    if (!set_cfg(50)) return 0;
    pty_->clear();
    pty_->send("AT#SSLD=1," + std::to_string(kSourcePort) + ",\"server.test\",0,0\r");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    size_t start = std::string::npos;
    std::chrono::steady_clock::time_point t0;
    while (std::chrono::steady_clock::now() < end) {
      pty_->drain(2);
      const std::string &g = pty_->got();
      if (start == std::string::npos) {
        const size_t c = g.find("CONNECT\r\n");
        if (c == std::string::npos || g.size() <= c + 9) continue;
        start = c + 9;
        t0 = std::chrono::steady_clock::now();
      }
      if (static_cast<long>(g.size() - start) >= n) {
        const double s = seconds_since(t0);
        const bool whole = g.find_first_not_of('d', start) >= start + static_cast<size_t>(n);
        end_session("download");
        if (!whole)
          std::fprintf(stderr, "atssl_bench: the download's bytes differ from %zu on: %s\n",
                       g.find_first_not_of('d', start) - start, g.substr(g.find_first_not_of('d', start), 80).c_str());
        return whole ? s : 0;
      }
    }
    std::fprintf(stderr, "atssl_bench: the download stopped at %zu bytes\n",
                 start == std::string::npos ? 0 : pty_->got().size() - start);
    return 0;
  }

  // Seconds from a 10-byte line (a partial packet) to its reply with txTo
  // 5; 0 on failure.
  double partial_hold() {
    if (!set_cfg(kHoldTxTo) || !dial(kRevPort)) return 0;
    pty_->clear();
    const auto t0 = std::chrono::steady_clock::now();
    pty_->send("hhhhhhhhp\n");
    const bool got = pty_->read_until("phhhhhhhh\n", 10000);
    const double s = seconds_since(t0);
    if (!got) std::fprintf(stderr, "atssl_bench: no reply to the partial packet:\n%s\n", pty_->got().c_str());
    escape_and_close();
    return got ? s : 0;
  }

  // The median seconds of `trips` request-and-reply round trips; 0 on
  // failure.
  double round_trips(int trips) {
    if (!set_cfg(0) || !dial(kRevPort)) return 0;
    const std::string line = std::string(kLine - 2, 'r') + "q\n";
    const std::string reply = "q" + std::string(kLine - 2, 'r') + "\n";
    std::vector<double> each;
    for (int i = 0; i < trips; i++) {
      pty_->clear();
      const auto t0 = std::chrono::steady_clock::now();
      pty_->send(line);
      if (!pty_->read_until(reply, 10000)) {
        std::fprintf(stderr, "atssl_bench: no reply to trip %d:\n%s\n", i, pty_->got().c_str());
        break;
      }
      each.push_back(seconds_since(t0));
    }
    escape_and_close();
    return static_cast<int>(each.size()) == trips ? median(each) : 0;
  }

 private:
  // The peer's close ends the session with NO CARRIER; one that does not
  // come within 10 s is noted and the session closed from here.
  void end_session(const char *what) {
    if (pty_->read_until("NO CARRIER", 10000)) return;
    std::fprintf(stderr, "atssl_bench: %s: no NO CARRIER after the peer's close\n", what);
    escape_and_close();
  }
  // Escape: a second of silence, +++, a second of silence; then close.
  void escape_and_close() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    pty_->clear();
    pty_->send("+++");
    pty_->read_until("\r\nOK\r\n", 10000);
    at_ok("AT#SSLH=1\r");
  }
  bool at_ok(const std::string &line, int timeout_ms = 15000) {
    return has(pty_->command_final(line, timeout_ms), "\r\nOK\r\n");
  }
  // pktSz 300, maxTo 90 s, defTo 10 s, txTo in 100 ms.
  bool set_cfg(int tx_to) {
    if (at_ok("AT#SSLCFG=1,1,300,90,100," + std::to_string(tx_to) + "\r")) return true;
    std::fprintf(stderr, "atssl_bench: #SSLCFG refused:\n%s\n", pty_->got().c_str());
    return false;
  }
  bool dial(int port) {
    pty_->clear();
    pty_->send("AT#SSLD=1," + std::to_string(port) + ",\"server.test\",0,0\r");
    if (pty_->read_until("CONNECT\r\n", 30000)) return true;
    std::fprintf(stderr, "atssl_bench: no CONNECT from port %d:\n%s\n", port, pty_->got().c_str());
    return false;
  }
  static size_t count_lines(const std::string &s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

  testsupport::TempDir tmp_{"atssl_bench_"};
  NetImage net_;
  testsupport::Certs certs_;
  std::unique_ptr<HostPty> pty_;
  std::vector<pid_t> spawned_;
  std::string sink_log_;
  bool ok_ = false;
};

// The same request and reply from Linux's own TLS client, 10.64.0.2 to
// `openssl s_server -rev` at 10.64.0.1 over a veth pair.
class LinuxPath {
 public:
  LinuxPath() : certs_(tmp_.path()) {
    if (!veth_.ok() || !certs_.ok) return;
    server_ = veth_.near().spawn("openssl s_server -quiet -rev -accept " + std::to_string(kRevPort) + " -cert " +
                                 certs_.path("server.pem") + " -key " + certs_.path("server.key"));
    ok_ = true;
  }
  ~LinuxPath() { NetNamespace::stop(server_); }
  bool ok() const { return ok_; }
  double round_trips(int trips, int run) {
    const std::string script = tmp_.path() + "/rev.py", log = tmp_.path() + "/rev" + std::to_string(run) + ".log";
    testsupport::write_host(script, kRevClient);
    const int rc = veth_.far().run("/usr/bin/python3 " + script + " 10.64.0.1 " + std::to_string(kRevPort) + " " +
                                       certs_.path("ca.pem") + " " + std::to_string(trips) + " > " + log,
                                   nullptr, 60000);
    std::istringstream in(testsupport::read_host(log));
    std::vector<double> each;
    for (double s; in >> s;) each.push_back(s);
    return rc == 0 && static_cast<int>(each.size()) == trips ? median(each) : 0;
  }

 private:
  testsupport::TempDir tmp_{"atssl_bench_linux_"};
  testsupport::Certs certs_;
  bench::VethPair veth_;
  pid_t server_ = -1;
  bool ok_ = false;
};

struct Samples {
  std::vector<double> upload, download, trip, linux_trip, wire, hold;
};
Samples g;

void keep(std::vector<double> &into, double s, const char *what) {
  std::fprintf(stderr, "atssl_bench: %s %.6f s\n", what, s);
  if (s > 0) into.push_back(s);
}

}  // namespace

int main(int argc, char **argv) {
  const int samples = static_cast<int>(env_number("ATSSL_BENCH_SAMPLES", 5));
  const int trips = static_cast<int>(env_number("ATSSL_BENCH_TRIPS", 20));
  bench::initialize_with_repetitions(argc, argv, samples);
  const long up = upload_bytes(), down = Module::download_bytes();
  {
    LinuxPath linux_path;
    Module module;
    if (!module.ok() || !linux_path.ok()) {
      std::fprintf(stderr, "atssl_bench: no set-up (module %d, Linux path %d)\n", module.ok(), linux_path.ok());
      return 1;
    }
    for (int i = 0; i < samples; i++) {
      keep(g.upload, module.upload(up), "upload");
      keep(g.download, module.download(down), "download");
      keep(g.trip, module.round_trips(trips), "request and reply");
      keep(g.linux_trip, linux_path.round_trips(trips, i), "Linux request and reply");
      keep(g.hold, module.partial_hold(), "partial packet");
    }
  }
  // The line's own time for the bytes, as a run of its own: the ratio
  // lines then read "module / wire".
  const std::vector<double> up_wire(g.upload.size(), up / kLineBytesPerS);
  const std::vector<double> down_wire(g.download.size(), down / kLineBytesPerS);
  bench::register_samples("online/upload/atssl", &g.upload, up);
  bench::register_samples("online/upload/line_rate", &up_wire, up);
  bench::register_samples("online/download/atssl", &g.download, down);
  bench::register_samples("online/download/line_rate", &down_wire, down);
  bench::register_samples("request_reply/atssl", &g.trip, 2 * kLine);
  bench::register_samples("request_reply/linux_tls", &g.linux_trip, 2 * kLine);
  const std::vector<double> tx_to(g.hold.size(), kHoldTxTo / 10.0);
  bench::register_samples("partial_packet/atssl", &g.hold, 10);
  bench::register_samples("partial_packet/txTo", &tx_to, 10);
  bench::RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const std::string tail = "/iterations:1/manual_time";
  rep.print_ratio("#SSLD upload / line rate", "online/upload/atssl" + tail, "online/upload/line_rate" + tail);
  rep.print_ratio("#SSLD download / line rate", "online/download/atssl" + tail, "online/download/line_rate" + tail);
  rep.print_ratio("#SSLD request and reply / Linux TLS client", "request_reply/atssl" + tail,
                  "request_reply/linux_tls" + tail);
  rep.print_ratio("#SSLD partial packet's reply / txTo", "partial_packet/atssl" + tail, "partial_packet/txTo" + tail);
  const double wire_ms = 2.0 * kLine / kLineBytesPerS * 1e3;
  std::printf("#SSLD upload %.1f %% of the line rate, download %.1f %%; request and reply %.2f ms (%.2f ms on the "
              "wire), Linux %.3f ms\n",
              g.upload.empty() ? 0 : 100.0 * up / kLineBytesPerS / median(g.upload),
              g.download.empty() ? 0 : 100.0 * down / kLineBytesPerS / median(g.download),
              median(g.trip) * 1e3, wire_ms, median(g.linux_trip) * 1e3);
  benchmark::Shutdown();
  return g.upload.empty() || g.download.empty() || g.trip.empty() || g.linux_trip.empty() || g.hold.empty() ? 1 : 0;
}
