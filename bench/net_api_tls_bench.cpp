// The TLS half of the module API's bulk transfers (bench/net_api_bench.cpp
// is the TCP half, over appsimage and a module), beside the same transfer
// done by Linux's own tools in the same run. The process enters a network
// namespace of its own at load (own_netns.h); the image runs in-process on
// host time with data link 0 on a TUN there (tun_image.h), Linux is
// 10.64.0.1 and the module 10.64.0.2.
//
// NET_API_BENCH_BYTES (default 8 MiB) of 1 KiB lines over one `ymra_ssl`
// TLS 1.3 connection to `openssl s_server -rev`, which sends every line
// back reversed, ending with a marker line; the time runs from the first
// byte sent to the marker's return, after the handshake and a probe line.
// The baseline is `openssl s_client` from Linux to the same kind of server
// at the same address, timed the same way by a python driver. The samples
// are taken first, alternately, inside one boot; each benchmark repetition
// then reports one of them (manual time), so the ratio line reads "module
// / Linux" time per byte.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "own_netns.h"
#include "temp_dir.h"
#include "tun_image.h"
#include "ymra_os.h"
#include "ymra_pdp.h"
#include "ymra_socket.h"
#include "ymra_ssl.h"
#include "zelt.h"
#include "zelt_tick.h"

namespace {

using testsupport::Certs;
using testsupport::Peer;

constexpr int kSamples = 3;
constexpr int kLineBytes = 1024;
constexpr int kChunkLines = 16;
constexpr uint16_t kModulePort = 5001, kLinuxPort = 5101;

long bench_bytes() {
  const char *env = std::getenv("NET_API_BENCH_BYTES");
  const long n = env ? std::atol(env) : 0;
  return (n > 0 ? n : 8L << 20) / kLineBytes * kLineBytes;
}

// Sends N bytes of lines and the marker through s_client, reads until the
// reversed marker came back; prints the seconds.
constexpr const char *kDriver = R"PY(
import subprocess, sys, threading, time
addr, n = sys.argv[1], int(sys.argv[2])
line = b"a" * 1023 + b"\n"
p = subprocess.Popen(["openssl", "s_client", "-connect", addr, "-quiet", "-tls1_3", "-CAfile", sys.argv[3]],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(sys.argv[4], "w"), bufsize=0)
def read_until(total):
    got = 0
    while got < total:
        b = p.stdout.read(1 << 16)
        if not b:
            break
        got += len(b)
    return got
p.stdin.write(b"x\n")
read_until(2)
t0 = time.monotonic()
def send():
    for _ in range(n // 1024):
        p.stdin.write(line)
    p.stdin.write(b"END\n")
threading.Thread(target=send).start()
got = read_until(n + 4)
print("seconds", time.monotonic() - t0, got, flush=True)
p.kill()
)PY";

std::vector<double> g_module_s, g_linux_s;

std::string s_server(const Certs &c, uint16_t port) {
  return "openssl s_server -accept " + std::to_string(port) + " -naccept 1 -rev -quiet -tls1_3 -cert " +
         c.path("server.pem") + " -key " + c.path("server.key");
}

uint64_t now_us() { return zelt_timetick_get() / (HW_COUNTER_TICKS_PER_MS / 1000); }

bool wait_readable(int32_t s, bool want_write) {
  ymra_socket_fd_set rd, wr;
  ymra_socket_bsd_fd_zero(&rd);
  ymra_socket_bsd_fd_zero(&wr);
  ymra_socket_bsd_fd_set(s, &rd);
  if (want_write) ymra_socket_bsd_fd_set(s, &wr);
  const ymra_socket_timeval tv{5, 0};
  return ymra_socket_bsd_select(s + 1, &rd, want_write ? &wr : nullptr, nullptr, &tv) > 0;
}

// One transfer over ymra_ssl; its seconds, or a negative value.
double module_transfer(const Certs &certs, uint16_t port, long bytes) {
  const ymra_socket_addr to = [&] {
    ymra_socket_addr a{};
    a.family = YMRA_AF_INET;
    a.port = ymra_socket_bsd_htons(port);
    ymra_socket_bsd_inet_pton(YMRA_AF_INET, "10.64.0.1", &a.u.v4.addr);
    return a;
  }();
  int32_t s = -1;
  for (int i = 0; i < 100 && s < 0; i++) {
    s = ymra_socket_bsd_socket(YMRA_AF_INET, PLIX_SOCK_STREAM, 0);
    if (ymra_socket_bsd_connect(s, &to, 16) != 0) {
      ymra_socket_bsd_close(s);
      s = -1;
      ymra_os_taskSleep(ymra_os_ms2ticks(100));
    }
  }
  if (s < 0) return -1;
  const uint8_t suites[] = {49};
  int32_t rc = 0;
  ymra_ssl_config_handle cfg = ymra_ssl_create_config(YMRA_SSL_TLS_1_3, 1, suites, 1, &rc);
  ymra_ssl_ctxt_handle ctx = ymra_ssl_create_ctxt();
  const std::string ca = testsupport::read_file(certs.path("ca.pem"));
  YMRA_SSL_CA_ENTRY entry{reinterpret_cast<const uint8_t *>(ca.data()), (uint32_t)ca.size()};
  YMRA_SSL_CERT_DATA d{};
  d.ca.count = 1;
  d.ca.entries[0] = &entry;
  const std::string name = "bench" + std::to_string(port);
  ymra_ssl_cert_store(YMRA_SSL_CERT_CA, d, name.c_str());
  ymra_ssl_cert_load(ctx, YMRA_SSL_CERT_CA, name.c_str());
  ymra_ssl_config(cfg, YMRA_SSL_OPT_DOMAIN_NAME, (void *)"server.test");
  // Non-blocking from the start: one task both writes and reads.
  const int32_t one = 1;
  ymra_socket_bsd_ioctl(s, YMRA_FIONBIO, &one);
  ymra_ssl_conn_handle c = ymra_ssl_secure_socket(cfg, ctx, s, &rc);
  double secs = -1;
  const int32_t hs = c ? ymra_ssl_connect(c) : rc;
  if (hs != 0) std::fprintf(stderr, "net_api_tls_bench: no TLS connection: %d\n", (int)hs);
  if (hs == 0) {
    std::vector<char> chunk(kLineBytes * kChunkLines, 'a');
    for (int i = 1; i <= kChunkLines; i++) chunk[(size_t)i * kLineBytes - 1] = '\n';
    std::vector<char> in(1 << 16);
    auto receive = [&](long want) {
      long got = 0;
      while (got < want) {
        const int32_t r = ymra_ssl_read(c, in.data(), (int32_t)in.size());
        if (r > 0) got += r;
        else if (r != YMRA_SSL_ERR_WOULD_BLOCK || !wait_readable(s, false)) return got;
      }
      return got;
    };
    if (ymra_ssl_write(c, "x\n", 2) == 2 && receive(2) == 2) {
      const uint64_t t0 = now_us();
      long sent = 0, got = 0;
      bool marker = false;
      while (got < bytes + 4) {
        bool progress = false;
        if (sent < bytes) {
          const int32_t w = ymra_ssl_write(c, chunk.data(), (int32_t)chunk.size());
          if (w > 0) sent += w, progress = true;
          else if (w != YMRA_SSL_ERR_WOULD_BLOCK) {
            std::fprintf(stderr, "net_api_tls_bench: write %d\n", (int)w);
            break;
          }
        } else if (!marker) {
          marker = ymra_ssl_write(c, "END\n", 4) == 4;
          progress = marker;
        }
        const int32_t r = ymra_ssl_read(c, in.data(), (int32_t)in.size());
        if (r > 0) got += r, progress = true;
        else if (r != YMRA_SSL_ERR_WOULD_BLOCK) {
          std::fprintf(stderr, "net_api_tls_bench: read %d\n", (int)r);
          break;
        }
        if (!progress && !wait_readable(s, sent < bytes)) {
          std::fprintf(stderr, "net_api_tls_bench: stalled\n");
          break;
        }
      }
      if (got == bytes + 4) secs = (double)(now_us() - t0) / 1e6;
      else std::fprintf(stderr, "net_api_tls_bench: %ld of %ld bytes sent, %ld back\n", sent, bytes, got);
    }
  }
  ymra_ssl_shutdown(c);
  ymra_socket_bsd_close(s);
  ymra_ssl_delete_config(cfg);
  ymra_ssl_delete_ctxt(ctx);
  ymra_ssl_cert_delete(YMRA_SSL_CERT_CA, name.c_str());
  return secs;
}

// One transfer by the python driver and s_client; its seconds, or -1.
double linux_transfer(const Certs &certs, const std::string &dir, int i, long bytes) {
  const std::string log = dir + "/driver" + std::to_string(i) + ".log";
  Peer driver("/usr/bin/python3 " + dir + "/driver.py 10.64.0.1:" + std::to_string(kLinuxPort + i) + " " +
                  std::to_string(bytes) + " " + certs.path("ca.pem") + " " + log + ".err",
              log);
  for (int waited = 0; waited < 600000; waited += 50) {
    const std::string out = driver.output();
    const size_t p = out.find("seconds ");
    if (p != std::string::npos && out.find('\n', p) != std::string::npos) {
      double s = 0;
      long got = 0;
      return std::sscanf(out.c_str() + p, "seconds %lf %ld", &s, &got) == 2 && got == bytes + 4 ? s : -1;
    }
    ymra_os_taskSleep(ymra_os_ms2ticks(50));
  }
  return -1;
}

void replay(benchmark::State &state, const std::vector<double> &samples, long bytes) {
  static size_t next[2];
  size_t &k = next[&samples == &g_module_s ? 0 : 1];
  for (auto _ : state) {
    if (samples.empty()) {
      state.SkipWithError("no transfer completed");
      break;
    }
    state.SetIterationTime(samples[k++ % samples.size()]);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

}  // namespace

int main(int argc, char **argv) {
  bench::initialize_with_repetitions(argc, argv, kSamples);
  const long bytes = bench_bytes();
  testsupport::TempDir dir("net_api_tls_bench_");
  Certs certs(dir.path());
  if (!testsupport::g_in_namespace || !certs.ok) {
    std::fprintf(stderr, "net_api_tls_bench: no namespace or no certificates\n");
    return 1;
  }
  testsupport::write_file(dir.path() + "/driver.py", kDriver);
  std::vector<std::unique_ptr<Peer>> servers;
  for (int i = 0; i < kSamples; i++) {
    servers.push_back(std::make_unique<Peer>(s_server(certs, (uint16_t)(kModulePort + i)), "/dev/null"));
    servers.push_back(std::make_unique<Peer>(s_server(certs, (uint16_t)(kLinuxPort + i)), "/dev/null"));
  }
  const std::string why = testsupport::run_in_tun_image([&] {
    ymra_pdp_handle h = nullptr;
    static volatile int up = 0;
    if (ymra_pdp_init(&h, [](ymra_pdp_handle, int32_t ev, uint8_t, void *) { up = ev == YMRA_PDP_EVENT_UP; },
                      nullptr) != 1 ||
        ymra_pdp_activate(h, 1, "internet", nullptr, nullptr, 0) != 1)
      return;
    for (int i = 0; i < 1500 && !up; i++) ymra_os_taskSleep(1);
    if (!up) std::fprintf(stderr, "net_api_tls_bench: cid 1 did not come up\n");
    for (int i = 0; i < kSamples && up; i++) {
      const double m = module_transfer(certs, (uint16_t)(kModulePort + i), bytes);
      const double l = linux_transfer(certs, dir.path(), i, bytes);
      std::fprintf(stderr, "net_api_tls_bench: sample %d: module %.3f s, Linux %.3f s\n", i, m, l);
      if (m > 0) g_module_s.push_back(m);
      if (l > 0) g_linux_s.push_back(l);
    }
    ymra_pdp_deinit(h);
  }, 1800000);
  if (!why.empty()) std::fprintf(stderr, "net_api_tls_bench: %s\n", why.c_str());
  benchmark::RegisterBenchmark("TLS13/ymra_ssl", [bytes](benchmark::State &s) { replay(s, g_module_s, bytes); })
      ->UseManualTime()
      ->Iterations(1);
  benchmark::RegisterBenchmark("TLS13/openssl_s_client", [bytes](benchmark::State &s) {
    replay(s, g_linux_s, bytes);
  })->UseManualTime()->Iterations(1);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("ymra_ssl TLS 1.3 / openssl s_client", "TLS13/ymra_ssl/iterations:1/manual_time",
                       "TLS13/openssl_s_client/iterations:1/manual_time");
  benchmark::Shutdown();
  return g_module_s.empty() || g_linux_s.empty() ? 1 : 0;
}
