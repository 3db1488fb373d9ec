// A package downloaded into the update package area, over FTP (#FTPGETOTA)
// and over HTTP (#HTTPQRY then #HTTPRCVOTA), each beside `curl -o` of the
// same file from the same server over Linux's own stack, in the same run.
// The image runs in-process with data link 0 on a TUN in the process's own
// namespace (ftpbed.h); vsftpd serves a package of FOTA_DOWNLOAD_BENCH_BYTES
// (default 16 MiB, what the package area holds) at 10.64.0.1, nginx the same
// folder on port 8081. Each sample times the command to its OK; the writer
// erases and programs the area block by block as it goes (every byte on
// the NAND model). The samples alternate inside one boot; a ratio line
// reads "module / curl" time, medians of the repetitions. The smoke run in
// CTest takes 512 KiB.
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

constexpr int kSamples = 5;

std::vector<double> g_ftp_s, g_ftp_curl_s, g_http_s, g_http_curl_s;

// The area's first `bytes` as the writer left them: its status's length and
// digest of the last download.
bool area_holds(const std::string &bytes) {
  ymra_fota_status st{};
  return ymra_fota_status_get(&st) == 1 && st.written_bytes == bytes.size() &&
         ftptest::hex_of(st.sha256, 32) == ftptest::sha256_hex(bytes);
}

}  // namespace

int main(int argc, char **argv) {
  bench::initialize_with_repetitions(argc, argv, kSamples);
  const char *e = std::getenv("FOTA_DOWNLOAD_BENCH_BYTES");
  const long bytes = e && std::atol(e) > 0 ? std::atol(e) : 16L << 20;
  if (!testsupport::g_in_namespace) {
    std::fprintf(stderr, "fota_download_bench: no namespace\n");
    return 1;
  }
  {
    ftptest::FtpBed bed(ftptest::Server::kVsftpd);
    const std::string pkg = ftptest::random_bytes((size_t)bytes, 61);
    bed.put_file("pkg.bin", pkg);
    testsupport::TempDir host("fota_download_bench_");
    attest::AtPty &at = bed.at;
    testsupport::Peer nginx(testsupport::nginx_command(bed.root(), 8081), bed.root() + "/nginx.out");
    if (!bed.open("1")) {
      std::fprintf(stderr, "fota_download_bench: no session: %s\n", bed.last_open.c_str());
      return 1;
    }
    if (!has(at.command("AT#HTTPCFG=1,\"10.64.0.1\",8081,0,,,0,120,1\r"), "\r\nOK\r\n")) {
      std::fprintf(stderr, "fota_download_bench: #HTTPCFG refused\n");
      return 1;
    }
    for (int i = 0; i < kSamples; i++) {
      auto t0 = Clock::now();
      const std::string ftp_answer = at.command("AT#FTPGETOTA=\"pkg.bin\"\r", 1800000);
      const bool ftp_ok = has(ftp_answer, "\r\nOK\r\n") && area_holds(pkg);
      if (!ftp_ok) std::fprintf(stderr, "fota_download_bench: #FTPGETOTA: %s\n", ftp_answer.substr(0, 300).c_str());
      const double ftp = ftp_ok ? seconds_since(t0) : -1;
      const double ftp_curl = curl_to_file("ftp://10.64.0.1:2121/pkg.bin", host.path(), bytes);

      t0 = Clock::now();
      const std::string qry = at.command("AT#HTTPQRY=1,0,\"/pkg.bin\"\r", 20000);
      const std::string ring = at.expect("#HTTPRING: 1,200,", 20000) + at.expect("\r\n", 20000);
      std::string http_answer = has(qry, "\r\nOK\r\n") && has(ring, "#HTTPRING: 1,200,")
                                    ? at.command("AT#HTTPRCVOTA=1\r", 1800000)
                                    : "<query: " + qry + ring + ">";
      const bool http_ok = has(http_answer, "\r\nOK\r\n") && area_holds(pkg);
      if (!http_ok) std::fprintf(stderr, "fota_download_bench: #HTTPRCVOTA: %s\n", http_answer.substr(0, 300).c_str());
      const double http = http_ok ? seconds_since(t0) : -1;
      const double http_curl = curl_to_file("http://10.64.0.1:8081/pkg.bin", host.path(), bytes);

      std::fprintf(stderr, "fota_download_bench: sample %d: FTPGETOTA %.3f s (curl %.3f), HTTPRCVOTA %.3f s (curl %.3f)\n",
                   i, ftp, ftp_curl, http, http_curl);
      for (auto [v, set] : {std::pair{ftp, &g_ftp_s}, {ftp_curl, &g_ftp_curl_s}, {http, &g_http_s},
                            {http_curl, &g_http_curl_s}})
        if (v > 0) set->push_back(v);
    }
    at.command("AT#FTPCLOSE\r", 20000);
  }
  bench::register_samples("FTPGETOTA/module", &g_ftp_s, bytes);
  bench::register_samples("FTPGETOTA/curl", &g_ftp_curl_s, bytes);
  bench::register_samples("HTTPRCVOTA/module", &g_http_s, bytes);
  bench::register_samples("HTTPRCVOTA/curl", &g_http_curl_s, bytes);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("#FTPGETOTA into the package area / curl -o", "FTPGETOTA/module/iterations:1/manual_time",
                       "FTPGETOTA/curl/iterations:1/manual_time");
  reporter.print_ratio("#HTTPQRY + #HTTPRCVOTA into the package area / curl -o",
                       "HTTPRCVOTA/module/iterations:1/manual_time", "HTTPRCVOTA/curl/iterations:1/manual_time");
  benchmark::Shutdown();
  const bool all = !g_ftp_s.empty() && !g_ftp_curl_s.empty() && !g_http_s.empty() && !g_http_curl_s.empty();
  return all ? 0 : 1;
}
