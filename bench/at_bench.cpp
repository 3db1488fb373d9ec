// The serial road from outside, as a host program meets it: appsimage
// booted as its own process, driven on UART1's pseudo-terminal.
//   - "AT" -> "OK" (echo off) and a forwarded "AT+CGMI", each beside a
//     bare pty echo of the same command in the same run (a host thread
//     echoing on a pty pair, opened from the host side as UART1 is);
//   - a 5000-byte line echoed by the engine, and data mode after ATD*99#
//     (the modem's far end echoes), as bytes per second against the line
//     rate (8N1: ten bits a byte);
// at 115200 baud and, when AT+IPR=921600 is taken, at 921600. Each figure
// is the median over --benchmark_repetitions; the summary prints each
// beside its wire time, the round trips as the median of every single
// command timed (a repetition's mean moves with one slow outlier). AT_BENCH_DATA_BYTES sets the data-mode transfer
// (default 1 MiB each way; the smoke test sets a short one).
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "host_pty.h"
#include "image_process.h"
#include "pty_echo.h"

namespace {

constexpr int kBootMs = 60000;
constexpr int kAnswerMs = 10000;
constexpr int kStreamMs = 120000;  // a long line or a data block, even far below the line rate
constexpr size_t kLongLine = 5000;
constexpr long kRates[] = {115200, 921600};

const char kAt[] = "AT\r";
const char kAtOk[] = "\r\nOK\r\n";
const char kCgmi[] = "AT+CGMI\r";

bench::RatioReporter g_reporter;
testsupport::ImageProcess *g_img;
testsupport::HostPty *g_uart;
long g_rate = 115200;
size_t g_cgmi_answer = 0;  // bytes of the last AT+CGMI answer
// Every single round trip timed, in ms, by benchmark name.
std::map<std::string, std::vector<double>> g_single;

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Puts UART1 at rate (AT+IPR); false when the image refuses it.
bool set_rate(benchmark::State &st, long rate) {
  if (g_rate == rate) return true;
  const std::string r = g_uart->command("AT+IPR=" + std::to_string(rate) + "\r", "OK\r\n", kAnswerMs);
  if (r.find("\r\nOK\r\n") == std::string::npos) {
    bench::fail(st, "AT+IPR=" + std::to_string(rate) + " answered " + r);
    return false;
  }
  g_rate = rate;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  g_uart->drain(0);
  return true;
}

void BM_PtyEcho(benchmark::State &st, const char *cmd, const std::string &key) {
  bench::time_pty_echo(st, cmd, kAnswerMs, g_single[key]);
}

void BM_AtOk(benchmark::State &st, long rate, const std::string &key) {
  if (bench::stopped(st)) return;
  if (!set_rate(st, rate)) return;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string r = g_uart->command(kAt, "OK\r\n", kAnswerMs);
    g_single[key].push_back(ms_since(t0));
    if (r != kAtOk) {
      bench::fail(st, "AT answered " + r);
      break;
    }
  }
}

void BM_Cgmi(benchmark::State &st, long rate, const std::string &key) {
  if (bench::stopped(st)) return;
  if (!set_rate(st, rate)) return;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string r = g_uart->command(kCgmi, "OK\r\n", kAnswerMs);
    g_single[key].push_back(ms_since(t0));
    if (r.find("\r\nOK\r\n") == std::string::npos) {
      bench::fail(st, "AT+CGMI answered " + r);
      break;
    }
    g_cgmi_answer = r.size();
  }
}

// A 5000-byte line with echo on: from its first byte written to its last
// byte echoed. The engine refuses so long a command; only the echo counts.
void BM_LongLineEcho(benchmark::State &st, long rate) {
  if (bench::stopped(st)) return;
  if (!set_rate(st, rate)) return;
  if (g_uart->command("ATE1\r", "OK\r\n", kAnswerMs).find("OK") == std::string::npos) {
    bench::fail(st, "ATE1 refused");
    return;
  }
  const std::string line = "AT" + std::string(kLongLine - 3, 'Z') + "\r";
  for (auto _ : st) {
    g_uart->clear();
    const auto t0 = std::chrono::steady_clock::now();
    g_uart->send(line);
    const bool echoed = g_uart->read_until(line, kStreamMs);
    st.SetIterationTime(ms_since(t0) / 1000);
    if (!echoed) {
      bench::fail(st, "echo stopped after " + std::to_string(g_uart->got().size()) + " bytes");
      break;
    }
    // The final result, so the next line starts clean.
    g_uart->read_until("\r\n", kAnswerMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    g_uart->drain(0);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kLongLine));
  g_uart->command("ATE0\r", "OK\r\n", kAnswerMs);
}

size_t data_bytes() {
  const char *v = std::getenv("AT_BENCH_DATA_BYTES");
  const long n = v ? std::strtol(v, nullptr, 10) : 0;
  return n > 0 ? static_cast<size_t>(n) : size_t{1} << 20;
}

// Data mode after ATD*99#: a block written and read back from the modem's
// far end on its line test, byte-exact; then "+++" (with its guard times) and ATH.
void BM_DataModeEcho(benchmark::State &st, long rate) {
  if (bench::stopped(st)) return;
  if (!set_rate(st, rate)) return;
  const size_t n = data_bytes();
  std::string block(n, '\0');
  for (size_t i = 0; i < n; i++) block[i] = static_cast<char>('a' + i % 26);  // no escape character
  g_uart->command("ATS12=10\r", "OK\r\n", kAnswerMs);
  g_uart->clear();
  g_uart->send("ATD*99#\r");
  if (!g_uart->read_until("\r\nCONNECT\r\n", kAnswerMs)) {
    bench::fail(st, "ATD*99# answered " + g_uart->got());
    return;
  }
  for (auto _ : st) {
    g_uart->clear();
    const auto t0 = std::chrono::steady_clock::now();
    g_uart->send(block);
    bool whole = false;
    while (!(whole = g_uart->got().size() >= n) && ms_since(t0) < kStreamMs) g_uart->drain(50);
    st.SetIterationTime(ms_since(t0) / 1000);
    if (!whole || g_uart->got().compare(0, n, block) != 0) {
      bench::fail(st, whole ? std::string("data came back changed")
                            : "data stopped after " + std::to_string(g_uart->got().size()) + " bytes");
      break;
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  g_uart->clear();
  g_uart->send("+++");
  g_uart->read_until("\r\nOK\r\n", 5000);
  g_uart->command("ATH\r", "OK\r\n", kAnswerMs);
}

double wire_ms(size_t bytes, long rate) { return static_cast<double>(bytes) * 10 * 1000 / static_cast<double>(rate); }

std::string name(const char *what, long rate) { return std::string(what) + "/" + std::to_string(rate); }

double median_ms(const std::string &full) {
  auto it = g_reporter.ns_per_iter.find(full);
  return it == g_reporter.ns_per_iter.end() ? -1 : it->second / 1e6;
}

// The median of every single round trip of a benchmark; -1 for none.
double single_median_ms(const std::string &key) {
  auto it = g_single.find(key);
  return it == g_single.end() || it->second.empty() ? -1 : bench::RatioReporter::median(it->second);
}

size_t single_count(const std::string &key) {
  auto it = g_single.find(key);
  return it == g_single.end() ? 0 : it->second.size();
}

void summary(long rate) {
  const double echo_at = single_median_ms(name("PtyEcho_AT", rate));
  const double echo_cgmi = single_median_ms(name("PtyEcho_CGMI", rate));
  const double at = single_median_ms(name("AtOk", rate));
  const double cgmi = single_median_ms(name("Cgmi", rate));
  const double line = median_ms(name("LongLineEcho", rate) + "/iterations:1/manual_time");
  const double data = median_ms(name("DataModeEcho", rate) + "/iterations:1/manual_time");
  const double line_rate = static_cast<double>(rate) / 10;
  if (at > 0)
    std::printf("at %ld: AT -> OK %.2f ms, median of %zu (wire time %.2f ms; pty echo %.3f ms)\n", rate, at,
                single_count(name("AtOk", rate)), wire_ms(3 + 6, rate), echo_at);
  if (cgmi > 0)
    std::printf("at %ld: AT+CGMI %.2f ms, median of %zu (wire time %.2f ms for %zu bytes; pty echo %.3f ms)\n", rate,
                cgmi, single_count(name("Cgmi", rate)), wire_ms(sizeof kCgmi - 1 + g_cgmi_answer, rate), sizeof kCgmi - 1 + g_cgmi_answer, echo_cgmi);
  if (line > 0)
    std::printf("at %ld: %zu-byte line echoed at %.0f B/s, %.3f of the line rate (%.0f B/s)\n", rate, kLongLine,
                kLongLine / line * 1000, kLongLine / line * 1000 / line_rate, line_rate);
  if (data > 0)
    std::printf("at %ld: data mode, %zu bytes echoed at %.0f B/s, %.3f of the line rate (%.0f B/s)\n", rate,
                data_bytes(), data_bytes() / data * 1000, data_bytes() / data * 1000 / line_rate, line_rate);
  g_reporter.print_ratio(("AT -> OK / pty echo at " + std::to_string(rate)).c_str(),
                         name("AtOk", rate) + "/real_time", name("PtyEcho_AT", rate) + "/real_time");
  g_reporter.print_ratio(("AT+CGMI / pty echo at " + std::to_string(rate)).c_str(),
                         name("Cgmi", rate) + "/real_time", name("PtyEcho_CGMI", rate) + "/real_time");
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  testsupport::ImageProcess img;
  if (!img.wait_status("\"all_groups_done\":true", kBootMs)) {
    std::fprintf(stderr, "at_bench: the image did not start\n%s\n", img.console_log().c_str());
    return 1;
  }
  testsupport::HostPty uart(testsupport::json_string(img.command("uart 1 info"), "host"));
  img.command("modem loopback 1");  // data mode's far end returns every byte
  if (!uart.ok() || uart.command("ATE0\r", "OK\r\n", kAnswerMs).find("OK") == std::string::npos) {
    std::fprintf(stderr, "at_bench: UART1 does not answer\n");
    return 1;
  }
  g_img = &img;
  g_uart = &uart;
  for (long rate : kRates) {
    benchmark::RegisterBenchmark(name("PtyEcho_AT", rate).c_str(), BM_PtyEcho, kAt, name("PtyEcho_AT", rate))
        ->UseRealTime();
    benchmark::RegisterBenchmark(name("AtOk", rate).c_str(), BM_AtOk, rate, name("AtOk", rate))->UseRealTime();
    benchmark::RegisterBenchmark(name("PtyEcho_CGMI", rate).c_str(), BM_PtyEcho, kCgmi, name("PtyEcho_CGMI", rate))
        ->UseRealTime();
    benchmark::RegisterBenchmark(name("Cgmi", rate).c_str(), BM_Cgmi, rate, name("Cgmi", rate))->UseRealTime();
    benchmark::RegisterBenchmark(name("LongLineEcho", rate).c_str(), BM_LongLineEcho, rate)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(name("DataModeEcho", rate).c_str(), BM_DataModeEcho, rate)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks(&g_reporter);
  benchmark::Shutdown();
  for (long rate : kRates) summary(rate);
  g_uart = nullptr;
  g_img = nullptr;
  img.command("shutdown");
  return img.wait_exit(20000) == 0 ? 0 : 1;
}
