// The AT FTP and HTTP downloads beside curl over Linux's own stack from the
// same servers, in the same run. The image runs in-process with data link 0
// on a TUN in the process's own namespace (ftpbed.h); vsftpd serves one file
// of FTP_HTTP_BENCH_BYTES (default 50 MB) at 10.64.0.1, and a second of
// FTP_HTTP_BENCH_FILE_BYTES (default 8 MiB) for #FTPGETF; nginx serves the
// same folder on port 8081.
//
//  - #FTPGET: from the command to NO CARRIER, the host reading UART1 and
//    writing the bytes to a file;
//  - #FTPGETF into "/mod/": from the command to its OK;
//  - #HTTPQRY then #HTTPRCV: from the query to #HTTPRCV's OK, the host
//    writing the body to a file;
// each against `curl -o <file>` of the same URL. The samples alternate
// inside one boot; each benchmark repetition reports one (manual time), so
// a ratio line reads "module / curl" time, medians of the repetitions.
// UART1 runs at 921600 bit/s: the port, not the network, bounds the first
// first (about 9 minutes for 50 MB each); the smoke run in CTest takes 256 KiB.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_curl.h"
#include "bench_ratio.h"
#include "ftpbed.h"
#include "nginx_peer.h"

namespace {

using ftptest::has;
using Clock = std::chrono::steady_clock;
using bench::curl_to_file;
using bench::seconds_since;

constexpr int kSamples = 3;

std::vector<double> g_ftp_s, g_ftp_curl_s, g_getf_s, g_getf_curl_s, g_http_s, g_http_curl_s;

long env_bytes(const char *name, long fallback) {
  const char *e = std::getenv(name);
  const long n = e ? std::atol(e) : 0;
  return n > 0 ? n : fallback;
}

// The host's side of an online download: the port's bytes to a file.
bool store(const std::string &path, const std::string &bytes, long want) {
  testsupport::write_file(path, bytes);
  return (long)bytes.size() == want;
}

// #HTTPQRY of path on profile 1 then #HTTPRCV: the body between the
// prompt and the final OK, or a text saying what came instead.
std::string http_get(attest::AtPty &at, const std::string &path, int timeout_ms) {
  const std::string ok = at.command("AT#HTTPQRY=1,0,\"" + path + "\"\r", 20000);
  if (!has(ok, "\r\nOK\r\n")) return "<#HTTPQRY: " + ok + ">";
  const std::string ring = at.expect("\r\n", 20000) + at.expect("\r\n", 20000);
  if (!has(ring, "#HTTPRING: 1,200,")) return "<no #HTTPRING: " + ring + ">";
  at.send("AT#HTTPRCV=1\r");
  const std::string head = at.expect("\r\n<<<", 20000);
  if (!has(head, "\r\n<<<")) return "<no prompt: " + head + ">";
  const std::string rest = at.command("", timeout_ms);
  const size_t end = rest.rfind("\r\nOK\r\n");
  if (end == std::string::npos) return "<no OK after " + std::to_string(rest.size()) + " bytes>";
  return rest.substr(0, end);
}

}  // namespace

int main(int argc, char **argv) {
  bench::initialize_with_repetitions(argc, argv, kSamples);
  const long bytes = env_bytes("FTP_HTTP_BENCH_BYTES", 50L * 1000 * 1000);
  const long file_bytes = env_bytes("FTP_HTTP_BENCH_FILE_BYTES", 8L << 20);
  if (!testsupport::g_in_namespace) {
    std::fprintf(stderr, "ftp_http_bench: no namespace\n");
    return 1;
  }
  {
    ftptest::FtpBed bed(ftptest::Server::kVsftpd);
    const std::string big = ftptest::random_bytes((size_t)bytes, 51);
    bed.put_file("big.bin", big);
    bed.put_file("file.bin", ftptest::random_bytes((size_t)file_bytes, 52));
    testsupport::TempDir host("ftp_http_bench_");
    attest::AtPty &at = bed.at;
    testsupport::Peer nginx(testsupport::nginx_command(bed.root(), 8081), bed.root() + "/nginx.out");
    if (!bed.open("1")) {
      std::fprintf(stderr, "ftp_http_bench: no session: %s\n", bed.last_open.c_str());
      return 1;
    }
    if (!has(at.command("AT#HTTPCFG=1,\"10.64.0.1\",8081,0,,,0,120,1\r"), "\r\nOK\r\n")) {
      std::fprintf(stderr, "ftp_http_bench: #HTTPCFG refused\n");
      return 1;
    }
    const std::string ftp_url = "ftp://10.64.0.1:2121/";
    const std::string http_url = "http://10.64.0.1:8081/";
    for (int i = 0; i < kSamples; i++) {
      auto t0 = Clock::now();
      const std::string got = bed.online("AT#FTPGET=\"big.bin\"\r", 1800000);
      const bool ftp_ok = store(host.path() + "/ftp.bin", got, bytes);
      const double ftp = ftp_ok ? seconds_since(t0) : -1;
      const double ftp_curl = curl_to_file(ftp_url + "big.bin", host.path(), bytes);

      // A fresh local name each time: #FTPGETF does not overwrite.
      t0 = Clock::now();
      const std::string getf_line = "AT#FTPGETF=\"file.bin\",\"file" + std::to_string(i) + ".bin\",0\r";
      const std::string getf_answer = at.command(getf_line, 600000);
      const bool getf_ok = has(getf_answer, "\r\nOK\r\n");
      if (!getf_ok) std::fprintf(stderr, "ftp_http_bench: #FTPGETF: %s\n", getf_answer.c_str());
      const double getf = getf_ok ? seconds_since(t0) : -1;
      const double getf_curl = curl_to_file(ftp_url + "file.bin", host.path(), file_bytes);

      t0 = Clock::now();
      const std::string body = http_get(at, "/big.bin", 1800000);
      const bool http_ok = store(host.path() + "/http.bin", body, bytes);
      if (!http_ok) std::fprintf(stderr, "ftp_http_bench: #HTTPRCV: %s\n", body.substr(0, 300).c_str());
      const double http = http_ok ? seconds_since(t0) : -1;
      const double http_curl = curl_to_file(http_url + "big.bin", host.path(), bytes);

      std::fprintf(stderr,
                   "ftp_http_bench: sample %d: FTPGET %.3f s (curl %.3f), FTPGETF %.3f s (curl %.3f), "
                   "HTTPRCV %.3f s (curl %.3f)\n",
                   i, ftp, ftp_curl, getf, getf_curl, http, http_curl);
      for (auto [v, set] : {std::pair{ftp, &g_ftp_s}, {ftp_curl, &g_ftp_curl_s}, {getf, &g_getf_s},
                            {getf_curl, &g_getf_curl_s}, {http, &g_http_s}, {http_curl, &g_http_curl_s}})
        if (v > 0) set->push_back(v);
    }
    at.command("AT#FTPCLOSE\r", 20000);
  }
  bench::register_samples("FTPGET/module", &g_ftp_s, bytes);
  bench::register_samples("FTPGET/curl", &g_ftp_curl_s, bytes);
  bench::register_samples("FTPGETF/module", &g_getf_s, file_bytes);
  bench::register_samples("FTPGETF/curl", &g_getf_curl_s, file_bytes);
  bench::register_samples("HTTPRCV/module", &g_http_s, bytes);
  bench::register_samples("HTTPRCV/curl", &g_http_curl_s, bytes);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("#FTPGET to the port / curl -o", "FTPGET/module/iterations:1/manual_time",
                       "FTPGET/curl/iterations:1/manual_time");
  reporter.print_ratio("#FTPGETF into /mod / curl -o", "FTPGETF/module/iterations:1/manual_time",
                       "FTPGETF/curl/iterations:1/manual_time");
  reporter.print_ratio("#HTTPQRY + #HTTPRCV to the port / curl -o", "HTTPRCV/module/iterations:1/manual_time",
                       "HTTPRCV/curl/iterations:1/manual_time");
  benchmark::Shutdown();
  const bool all = !g_ftp_s.empty() && !g_ftp_curl_s.empty() && !g_getf_s.empty() && !g_getf_curl_s.empty() &&
                   !g_http_s.empty() && !g_http_curl_s.empty();
  return all ? 0 : 1;
}
