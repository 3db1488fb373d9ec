// The TLS 1.3 client engine (core/tls/tls13 on its crypto port) against
// one `openssl s_server -tls1_3 -WWW` in this process's own network
// namespace (own_netns.h), beside libssl's client over the same loopback
// path in the same run:
//
// - handshakes: a fresh TCP connection, a full handshake (x25519,
//   TLS_AES_128_GCM_SHA256, the server's P-256 certificate checked against
//   the CA with its name) and a close_notify, one per iteration; the
//   baseline is `openssl s_time -new` with the same suite, group and
//   checks, its wall time divided by its connections;
// - bulk: a GET of TLS13_BENCH_BYTES (default 32 MiB) served by s_server
//   from a file, read to its end; the baseline is the same GET through a
//   small client on libssl in this process.
//
// Each benchmark reports medians over its repetitions (manual time); the
// ratio lines read "engine / baseline" time per handshake and per byte.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "hw/hw.h"
#include "own_netns.h"
#include "temp_dir.h"
#include "tls13.h"
#include "tls13_cert_port.h"
#include "tls13_crypto_port.h"

// The engine's two port hooks: nothing to drop, X.509 only.
extern "C" void tls13_port_drop_session(tls13_conn *) {}
extern "C" int tls13_port_cert_type_enabled(tls13_conn *, int type) { return type == 0; }

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPort = 4433;
constexpr int kHandshakes = 100;  // per repetition
constexpr int kWaitMs = 20000;
constexpr const char *kHost = "server.test";

long bulk_bytes() {
  const char *env = std::getenv("TLS13_BENCH_BYTES");
  const long n = env ? std::atol(env) : 0;
  return n > 0 ? n : 32L << 20;
}

struct Server {
  testsupport::TempDir dir{"tls13_bench_"};
  testsupport::Certs certs{dir.path()};
  std::unique_ptr<testsupport::Peer> peer;
  std::string ca;
  bool ok = false;

  Server() {
    if (!testsupport::g_in_namespace || !certs.ok) return;
    {
      std::ofstream f(dir.path() + "/bulk.bin", std::ios::binary);
      std::vector<char> block(1 << 16);
      for (size_t i = 0; i < block.size(); i++) block[i] = char('a' + i % 26);
      for (long left = bulk_bytes(); left > 0; left -= long(block.size()))
        f.write(block.data(), std::min<long>(left, long(block.size())));
    }
    ca = certs.text("ca.pem");
    peer = std::make_unique<testsupport::Peer>(
        "sh -c 'cd " + dir.path() +
            " && exec openssl s_server -tls1_3 -WWW -quiet -num_tickets 0 -accept 127.0.0.1:" + std::to_string(kPort) +
            " -ciphersuites TLS_AES_128_GCM_SHA256 -groups X25519 -cert ecserver.pem -key " + "ecserver.key'",
        dir.path() + "/server.log");
    for (int i = 0; i < 200 && !ok; i++) {
      const int fd = dial();
      ok = fd >= 0;
      if (fd >= 0)
        close(fd);
      else
        usleep(25000);
    }
  }

  static int dial() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
};

Server &server() {
  static Server s;
  return s;
}

// ---- the engine as a client ----

struct WallClock : tls13_clock_cb {
  WallClock() {
    op = [](tls13_clock_cb *) -> uint64_t {
      return uint64_t(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count());
    };
  }
};

bool send_all(int fd, tls13_buf *out) {
  for (size_t at = 0; at < out->length;) {
    const ssize_t n = send(fd, out->base + at, out->length - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += size_t(n);
  }
  out->length = 0;
  return true;
}

// Received bytes not yet consumed, read in large pieces.
struct Input {
  std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 18);
  size_t start = 0, end = 0;
  bool fill(int fd) {
    if (start == end) start = end = 0;
    if (end == buf.size()) {
      std::copy(buf.begin() + long(start), buf.begin() + long(end), buf.begin());
      end -= start;
      start = 0;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kWaitMs) != 1) return false;
    const ssize_t n = recv(fd, buf.data() + end, buf.size() - end, 0);
    if (n <= 0) return false;
    end += size_t(n);
    return true;
  }
};

class EngineClient {
 public:
  EngineClient() {
    const std::string &ca = server().ca;
    verifier_ok_ = tls13_port_verifier_init(&verifier_, reinterpret_cast<const uint8_t *>(ca.data()), ca.size(), kHost,
                                            &clock_) == 0;
    cfg_.clock_ms = &clock_;
    cfg_.groups = groups_;
    cfg_.suites = suites_;
    cfg_.check_server_chain = &verifier_.head;
    tls13_buf_setup(&out_, small_, sizeof small_);
  }
  ~EngineClient() {
    tls13_buf_wipe_free(&out_);
    tls13_port_verifier_release(&verifier_);
  }

  // One connection: the handshake, then when get is given the response
  // to it read to the end (its application bytes in *got). False on a
  // failure.
  bool run(const std::string &get = "", long *got = nullptr) {
    if (!verifier_ok_) return false;
    const int fd = Server::dial();
    if (fd < 0) return false;
    tls13_conn *c = tls13_conn_create(&cfg_, 0);
    tls13_set_sni_name(c, kHost, 0);
    tls13_hello_options opts{};
    size_t none = 0;
    int r = tls13_drive_handshake(c, &out_, nullptr, &none, &opts);
    bool ok = r == TLS13_IN_PROGRESS && send_all(fd, &out_);
    while (ok && r == TLS13_IN_PROGRESS) {
      ok = in_.fill(fd);
      size_t n = in_.end - in_.start;
      if (ok) r = tls13_drive_handshake(c, &out_, in_.buf.data() + in_.start, &n, &opts);
      in_.start += n;
      if (out_.length) ok = send_all(fd, &out_) && ok;
    }
    ok = ok && r == 0;
    if (ok && !get.empty()) {
      tls13_write_data(c, &out_, reinterpret_cast<const uint8_t *>(get.data()), get.size());
      ok = send_all(fd, &out_);
      long bytes = 0;
      // To the server's close_notify (256) or the end of the stream.
      while (ok && r == 0) {
        while (r == 0 && in_.start < in_.end) {
          size_t n = in_.end - in_.start;
          r = tls13_read_records(c, &out_, in_.buf.data() + in_.start, &n);
          in_.start += n;
          bytes += long(out_.length);
          out_.length = 0;
          if (n == 0) break;
        }
        if (r == 0 && !in_.fill(fd)) break;
      }
      ok = r == 0 || r == TLS13_PEER_ALERT;
      if (got) *got = bytes;
    }
    if (r == 0) {
      tls13_write_alert(c, &out_, 1, 0);
      send_all(fd, &out_);
    }
    out_.length = 0;
    in_.start = in_.end = 0;
    close(fd);
    tls13_conn_destroy(c);
    return ok;
  }

 private:
  WallClock clock_;
  tls13_port_verifier verifier_{};
  bool verifier_ok_ = false;
  const tls13_group *groups_[2] = {&tls13_group_x25519, nullptr};
  const tls13_suite *suites_[2] = {&tls13_suite_aes128_gcm_sha256, nullptr};
  tls13_config cfg_{};
  uint8_t small_[512];
  tls13_buf out_;
  Input in_;
};

// ---- the baseline: libssl's client, the same GET ----

bool libssl_get(const std::string &get, long *got) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
  SSL_CTX_set1_groups_list(ctx, "X25519");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(ctx, server().certs.path("ca.pem").c_str(), nullptr);
  const int fd = Server::dial();
  SSL *ssl = SSL_new(ctx);
  SSL_set_tlsext_host_name(ssl, kHost);
  SSL_set1_host(ssl, kHost);
  SSL_set_fd(ssl, fd);
  bool ok = fd >= 0 && SSL_connect(ssl) == 1 && SSL_write(ssl, get.data(), int(get.size())) == int(get.size());
  long bytes = 0;
  std::vector<char> buf(1 << 16);
  for (int n; ok && (n = SSL_read(ssl, buf.data(), int(buf.size()))) > 0;) bytes += n;
  *got = bytes;
  SSL_shutdown(ssl);
  SSL_free(ssl);
  if (fd >= 0) close(fd);
  SSL_CTX_free(ctx);
  return ok;
}

const std::string &bulk_request() {
  static const std::string r = "GET /bulk.bin HTTP/1.0\r\n\r\n";
  return r;
}

// ---- benchmarks ----

void BM_EngineHandshake(benchmark::State &state) {
  if (!server().ok) return state.SkipWithError("no s_server in the namespace");
  EngineClient client;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!client.run()) return state.SkipWithError("handshake failed");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
BENCHMARK(BM_EngineHandshake)->UseManualTime()->Iterations(kHandshakes)->Unit(benchmark::kMicrosecond);

// One `openssl s_time -new` run a repetition: its wall time per connection.
void BM_STimeHandshake(benchmark::State &state) {
  if (!server().ok) return state.SkipWithError("no s_server in the namespace");
  const std::string cmd = "openssl s_time -new -tls1_3 -time 1 -connect 127.0.0.1:" + std::to_string(kPort) +
                          " -ciphersuites TLS_AES_128_GCM_SHA256 -verify 1 -CAfile " + server().certs.path("ca.pem") +
                          " 2>&1";
  for (auto _ : state) {
    const auto t0 = Clock::now();
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char line[512];
    while (p && std::fgets(line, sizeof line, p)) out += line;
    if (p) pclose(p);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const size_t at = out.find(" connections in ");
    const size_t start = out.rfind('\n', at);
    const long n = at == std::string::npos ? 0 : std::atol(out.c_str() + (start == std::string::npos ? 0 : start + 1));
    if (n <= 0) return state.SkipWithError(("s_time: " + out.substr(0, 200)).c_str());
    state.SetIterationTime(secs / double(n));
  }
}
BENCHMARK(BM_STimeHandshake)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

template <bool kEngine>
void BM_BulkRead(benchmark::State &state) {
  if (!server().ok) return state.SkipWithError("no s_server in the namespace");
  EngineClient client;
  long got = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool ok = kEngine ? client.run(bulk_request(), &got) : libssl_get(bulk_request(), &got);
    if (!ok || got < bulk_bytes()) return state.SkipWithError("the transfer did not complete");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * got);
}
BENCHMARK_TEMPLATE(BM_BulkRead, true)
    ->Name("BM_EngineBulkRead")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_BulkRead, false)
    ->Name("BM_LibsslBulkRead")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  hw_board_init();  // the engine's random bytes come from the secure world's service
  bench::initialize_with_repetitions(argc, argv, 5);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto &t = reporter.ns_per_iter;
  auto at = [&](const char *name) {
    for (const auto &[k, v] : t)
      if (k.rfind(name, 0) == 0) return v;
    return 0.0;
  };
  const double eh = at("BM_EngineHandshake"), sh = at("BM_STimeHandshake");
  const double eb = at("BM_EngineBulkRead"), lb = at("BM_LibsslBulkRead");
  if (eh > 0 && sh > 0)
    std::printf("handshakes per second: engine %.0f, s_time %.0f\nratio handshake: %.2f (%.1f ns, baseline %.1f ns)\n",
                1e9 / eh, 1e9 / sh, eh / sh, eh, sh);
  const double mb = double(bulk_bytes()) / 1e6;
  if (eb > 0 && lb > 0)
    std::printf(
        "bulk read of %.1f MB: engine %.1f MB/s, libssl %.1f MB/s\nratio bulk read: %.2f (%.1f ns, baseline %.1f ns)\n",
        mb, mb / (eb / 1e9), mb / (lb / 1e9), eb / lb, eb, lb);
  benchmark::Shutdown();
  return 0;
}
