// The serial road over USB, as a host program meets it: appsimage booted as
// its own process with its USB host model, driven on the pseudo-terminal
// of the USB modem port ("hw: usb modem port pty <path>").
//   - "AT" -> "OK" (echo off), beside a bare pty echo of "AT\r";
//   - data mode after ATD*99# (the modem's far end on its line test, which
//     returns every byte): a block written
//     and read back, beside the same block through the bare pty echo.
// Each figure is the median over --benchmark_repetitions; the summary
// prints the medians of the single round trips and the ratios to the
// baselines. USB_AT_BENCH_DATA_BYTES sets the block (default 1 MiB; the
// smoke test sets a short one). An image whose USB host model shows no
// modem port pty in `usb info`, or a round trip that goes wrong, fails the
// run (exit 1) with the reason.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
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
constexpr int kPtyMs = 30000;  // the host model's enumeration after the boot
constexpr int kAnswerMs = 10000;
constexpr int kStreamMs = 120000;
const char kPtyField[] = "\"function\":\"MODEM\",\"pty\":\"";
const char kAt[] = "AT\r";
const char kAtOk[] = "\r\nOK\r\n";

bench::RatioReporter g_reporter;
testsupport::HostPty *g_modem;
bool g_failed;  // a benchmark could not make its round trips
std::map<std::string, std::vector<double>> g_single;  // every round trip, in ms

void fail(benchmark::State &st, const std::string &why) {
  g_failed = true;
  st.SkipWithError(why.c_str());
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

size_t data_bytes() {
  const char *v = std::getenv("USB_AT_BENCH_DATA_BYTES");
  const long n = v ? std::strtol(v, nullptr, 10) : 0;
  return n > 0 ? static_cast<size_t>(n) : size_t{1} << 20;
}

std::string block() {
  std::string b(data_bytes(), '\0');
  for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<char>('a' + i % 26);  // no escape character
  return b;
}

// The modem port's pty as `usb info` names the host model's end of it
// (the "hw: usb modem port pty" line goes to the image's standard output,
// which is not kept); "" when none showed in time.
std::string modem_pty(testsupport::ImageProcess &img) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPtyMs);
  for (;;) {
    const std::string info = img.command("usb info");
    const size_t at = info.find(kPtyField);
    if (at != std::string::npos) {
      const size_t from = at + sizeof kPtyField - 1, q = info.find('"', from);
      if (q != std::string::npos) return info.substr(from, q - from);
    }
    if (std::chrono::steady_clock::now() > end) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void BM_PtyEchoAt(benchmark::State &st) { bench::time_pty_echo(st, kAt, kAnswerMs, g_single["PtyEchoAt"]); }

void BM_UsbAtOk(benchmark::State &st) {
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string r = g_modem->command(kAt, "OK\r\n", kAnswerMs);
    g_single["UsbAtOk"].push_back(ms_since(t0));
    if (r != kAtOk) {
      fail(st, ("AT answered " + r).c_str());
      break;
    }
  }
}

// Writes the block and reads it all back; "" or what went wrong.
std::string echo_block(testsupport::HostPty &pty, const std::string &b, benchmark::State &st) {
  pty.clear();
  const auto t0 = std::chrono::steady_clock::now();
  pty.send(b);
  bool whole = false;
  while (!(whole = pty.got().size() >= b.size()) && ms_since(t0) < kStreamMs) pty.drain(50);
  st.SetIterationTime(ms_since(t0) / 1000);
  if (!whole) return "data stopped after " + std::to_string(pty.got().size()) + " bytes";
  if (pty.got().compare(0, b.size(), b) != 0) return "data came back changed";
  return "";
}

void BM_PtyEchoData(benchmark::State &st) {
  bench::PtyEcho echo;
  if (!echo.host() || !echo.host()->ok()) {
    fail(st, "openpty");
    return;
  }
  const std::string b = block();
  for (auto _ : st) {
    const std::string err = echo_block(*echo.host(), b, st);
    if (!err.empty()) {
      fail(st, err.c_str());
      break;
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * b.size()));
}

// Data mode after ATD*99#, then "+++" (after its guard time) and ATH.
void BM_UsbDataModeEcho(benchmark::State &st) {
  const std::string b = block();
  g_modem->clear();
  g_modem->send("ATD*99#\r");
  if (!g_modem->read_until("\r\nCONNECT\r\n", kAnswerMs)) {
    fail(st, ("ATD*99# answered " + g_modem->got()).c_str());
    return;
  }
  for (auto _ : st) {
    const std::string err = echo_block(*g_modem, b, st);
    if (!err.empty()) {
      fail(st, err.c_str());
      break;
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * b.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  g_modem->clear();
  g_modem->send("+++");
  g_modem->read_until("\r\nOK\r\n", 5000);
  g_modem->command("ATH\r", "OK\r\n", kAnswerMs);
}

double single_median_ms(const std::string &key) {
  auto it = g_single.find(key);
  return it == g_single.end() || it->second.empty() ? -1 : bench::RatioReporter::median(it->second);
}

double median_ms(const std::string &full) {
  auto it = g_reporter.ns_per_iter.find(full);
  return it == g_reporter.ns_per_iter.end() ? -1 : it->second / 1e6;
}

void summary() {
  const double at = single_median_ms("UsbAtOk"), echo = single_median_ms("PtyEchoAt");
  if (at > 0 && echo > 0) {
    std::vector<double> v = g_single["UsbAtOk"];
    std::sort(v.begin(), v.end());
    std::printf("usb: AT -> OK %.3f ms, median of %zu (90%% within %.3f ms, slowest %.3f ms); pty echo %.3f ms; ratio %.1f\n",
                at, v.size(), v[v.size() * 9 / 10], v.back(), echo, at / echo);
  }
  const double data = median_ms("UsbDataModeEcho/iterations:1/manual_time");
  const double base = median_ms("PtyEchoData/iterations:1/manual_time");
  if (data > 0 && base > 0)
    std::printf("usb: data mode, %zu bytes echoed in %.1f ms (%.0f B/s); pty echo %.1f ms (%.0f B/s); ratio %.1f\n",
                data_bytes(), data, data_bytes() / data * 1000, base, data_bytes() / base * 1000, data / base);
  g_reporter.print_ratio("USB AT -> OK / pty echo", "UsbAtOk/real_time", "PtyEchoAt/real_time");
  g_reporter.print_ratio("USB data mode / pty echo", "UsbDataModeEcho/iterations:1/manual_time",
                         "PtyEchoData/iterations:1/manual_time");
}

}  // namespace

int main(int argc, char **argv) {
  bench::initialize_with_repetitions(argc, argv, 3);
  testsupport::ImageProcess img;
  if (!img.wait_status("\"all_groups_done\":true", kBootMs)) {
    std::fprintf(stderr, "usb_at_bench: the image did not start\n%s\n", img.console_log().c_str());
    return 1;
  }
  const std::string path = modem_pty(img);
  if (path.empty()) {
    std::fprintf(stderr, "usb_at_bench: usb info shows no USB modem port pty\n%s\n", img.command("usb info").c_str());
    return 1;
  }
  auto modem = std::make_unique<testsupport::HostPty>(path);
  if (!modem->ok() || modem->command("ATE0\r", "OK\r\n", kAnswerMs).find("OK") == std::string::npos) {
    std::fprintf(stderr, "usb_at_bench: the USB modem port %s does not answer ATE0\n", path.c_str());
    return 1;
  }
  g_modem = modem.get();
  img.command("modem loopback 1");
  benchmark::RegisterBenchmark("PtyEchoAt", BM_PtyEchoAt)->UseRealTime();
  benchmark::RegisterBenchmark("UsbAtOk", BM_UsbAtOk)->UseRealTime();
  benchmark::RegisterBenchmark("PtyEchoData", BM_PtyEchoData)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("UsbDataModeEcho", BM_UsbDataModeEcho)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks(&g_reporter);
  benchmark::Shutdown();
  summary();
  g_modem = nullptr;
  modem.reset();
  img.command("shutdown");
  return img.wait_exit(20000) == 0 && !g_failed ? 0 : 1;
}
