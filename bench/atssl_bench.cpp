// #SSLD online mode against Linux's own TLS client on the same path: the
// host types ATSSL_BENCH_BYTES (default 256 KiB) into UART1 of appsimage,
// online on SSL ID 1, to a TLS sink on the far end of "rmnet_data0" (a TUN,
// 10.64.0.1); beside it `openssl s_client` sends the same bytes to the same
// sink between two Linux namespaces joined by a veth pair, in the same run.
// Nothing leaves the machine (net_namespace.h).
//
// The time is the sink's, from its first byte to its last (it prints both
// clocks and the count), so the boot, the AT set-up and the handshake do
// not count. The ratio line reads "#SSLD / Linux" time per byte: it carries
// the UART's own rate, which a module's host link has too.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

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

constexpr int kSinkPort = 4490;

long bench_bytes() {
  const char *env = std::getenv("ATSSL_BENCH_BYTES");
  const long n = env ? std::atol(env) : 0;
  return n > 0 ? n : 256L << 10;
}

// "PORT CERT KEY N": one TLS connection; the clock at its first byte, the
// bytes, the clock at its N-th byte (or at the close).
constexpr const char *kSink = R"PY(
import socket, ssl, sys, time
port, n = int(sys.argv[1]), int(sys.argv[4])
l = socket.socket()
l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("0.0.0.0", port))
l.listen(1)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
print("ready", flush=True)
s = ctx.wrap_socket(l.accept()[0], server_side=True)
got, t0 = 0, 0.0
while got < n:
    b = s.recv(65536)
    if not b:
        break
    if got == 0:
        t0 = time.time()
    got += len(b)
print(t0, got, time.time(), flush=True)
time.sleep(1)
)PY";

bool has(const std::string &s, const std::string &t) { return s.find(t) != std::string::npos; }

// Starts the sink in ns; its log.
std::string start_sink(NetNamespace &ns, const testsupport::TempDir &tmp, const testsupport::Certs &certs, long n,
                       pid_t *pid) {
  const std::string script = tmp.path() + "/sink.py", log = tmp.path() + "/sink.log";
  testsupport::write_host(script, kSink);
  std::remove(log.c_str());
  *pid = ns.spawn("python3 " + script + " " + std::to_string(kSinkPort) + " " + certs.path("server.pem") + " " +
                      certs.path("server.key") + " " + std::to_string(n),
                  log);
  for (int i = 0; i < 500 && !has(testsupport::read_host(log), "ready"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return log;
}

// The sink's seconds from its first to its n-th byte, 0 when it did not
// count n bytes in time.
double sink_seconds(const std::string &log, long n, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string text;
  for (;;) {
    text = testsupport::read_host(log);
    int lines = 0;
    for (char c : text) lines += c == '\n';
    if (lines >= 2 || std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::istringstream in(text.substr(text.find('\n') + 1));
  double t0 = 0, t1 = 0;
  long bytes = 0;
  if (!(in >> t0 >> bytes >> t1) || bytes != n) return 0;
  return t1 - t0;
}

// One boot per transfer: SSL ID 1 set up on UART1, dialled online, the
// bytes typed.
double module_transfer(long n) {
  testsupport::TempDir tmp("atssl_bench_");
  const testsupport::Certs certs(tmp.path());
  NetImage net({"--rmnet0", "tun:tun0"}, {});
  if (!certs.ok || !net.ok() || !net.wait_address(0, "10.64.0.2")) {
    std::fprintf(stderr, "atssl_bench: the image or the certificates did not come up: %s\n", net.why().c_str());
    return 0;
  }
  const pid_t dns = net.ns().spawn(
      "dnsmasq -k --conf-file=/dev/null --pid-file= --user= --group= --no-resolv --no-hosts "
      "--listen-address=10.64.0.1 --bind-dynamic --local=/test/ --host-record=server.test,10.64.0.1");
  pid_t sink = -1;
  const std::string log = start_sink(net.ns(), tmp, certs, n, &sink);
  HostPty pty(testsupport::json_string(net.img().command("uart 1 info"), "host"));
  double s = 0;
  const std::string ca = certs.text("ca.pem");
  bool ready = pty.ok() && testsupport::at_ready(pty) && has(pty.command_final("AT#SGACT=1,1\r", 30000), "OK") &&
               has(pty.command_final("AT#SSLEN=1,1\r"), "OK");
  if (ready) {
    pty.clear();
    pty.send("AT#SSLSECDATA=1,1,1," + std::to_string(ca.size()) + "\r");
    ready = pty.read_until("> ", 5000);
    if (ready) {
      pty.send(ca + "\x1a");
      ready = pty.read_until("\r\nOK\r\n", 10000);
    }
  }
  ready = ready && has(pty.command_final("AT#SSLSECCFG2=1,4,1,1,0\r"), "OK") &&
          has(pty.command_final("AT#SSLSECCFG=1,0,1\r"), "OK");
  if (ready) {
    pty.clear();
    pty.send("AT#SSLD=1," + std::to_string(kSinkPort) + ",\"server.test\",0,0\r");
    ready = pty.read_until("CONNECT\r\n", 30000);
  }
  if (ready) {
    // Lines, so no escape sequence can form.
    std::string data;
    while (static_cast<long>(data.size()) < n) data += std::string(63, 'b') + "\n";
    data.resize(static_cast<size_t>(n));
    pty.send(data);
    s = sink_seconds(log, n, 300000);
  } else {
    std::fprintf(stderr, "atssl_bench: the set-up failed:\n%s\n", pty.got().c_str());
  }
  NetNamespace::stop(sink);
  NetNamespace::stop(dns);
  return s;
}

// openssl s_client between two Linux namespaces, 10.64.0.2 to 10.64.0.1.
class LinuxPath {
 public:
  LinuxPath() : certs_(tmp_.path()) {}
  bool ok() const { return veth_.ok() && certs_.ok; }
  double transfer(long n) {
    NetNamespace &near = veth_.near(), &far = veth_.far();
    const std::string data = tmp_.path() + "/data";
    if (near.run("head -c " + std::to_string(n) + " /dev/zero > " + data) != 0) return 0;
    pid_t sink = -1;
    const std::string log = start_sink(near, tmp_, certs_, n, &sink);
    const pid_t src = far.spawn("sh -c 'cat " + data + "; sleep 5' | openssl s_client -quiet -connect 10.64.0.1:" +
                                std::to_string(kSinkPort) + " -CAfile " + certs_.path("ca.pem"));
    const double s = sink_seconds(log, n, 300000);
    NetNamespace::stop(src);
    NetNamespace::stop(sink);
    return s;
  }

 private:
  testsupport::TempDir tmp_{"atssl_bench_linux_"};
  testsupport::Certs certs_;
  bench::VethPair veth_;
};

}  // namespace

int main(int argc, char **argv) {
  LinuxPath linux_path;
  return bench::run_paired(argc, argv,
                           {"ssl/atssl_online", "ssl/linux_s_client", "#SSLD online to Linux's s_client, time per byte",
                            bench_bytes(), module_transfer, [&](long n) { return linux_path.transfer(n); },
                            [&] { return linux_path.ok(); }});
}
