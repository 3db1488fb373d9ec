// Positions to the host, from outside: appsimage booted as its own process
// with AT$GPSP=1 and AT$GPSNMUN=1,1,0,0,0,0,0 on UART1's pseudo-terminal;
// one iteration is a new fix on the control socket ("modem gnss fix") to
// the first "$GPSNMUN: $GPGGA," line on the pty (the modem's report through
// the GNSS API and the AT module). Beside it in the same run, the modem's
// own unsolicited code ("modem urc") to its line on the same pty. Then a
// message to the network: AT+CMGS of a 140-byte PDU, its prompt, the PDU
// and Ctrl-Z to the final OK (through the AT engine's forwarding and the
// modem's message commands), beside an AT+CSQ round trip on the same pty.
// Prints the ratios of the medians.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench_ratio.h"
#include "host_pty.h"
#include "image_process.h"

namespace {

constexpr int kBootMs = 30000, kAnswerMs = 10000;
bench::RatioReporter g_reporter;
testsupport::ImageProcess *g_img;
testsupport::HostPty *g_uart;

void BM_FixToNmeaLine(benchmark::State &st) {
  int n = 0;
  for (auto _ : st) {
    g_uart->clear();
    g_img->command(n++ % 2 ? "modem gnss fix 45.4642 9.19 122 10 87.5 8" : "modem gnss fix 45.4643 9.19 122 10 87.5 8");
    if (!g_uart->read_until("$GPSNMUN: $GPGGA,", kAnswerMs) || !g_uart->read_until("*", kAnswerMs)) {
      st.SkipWithError("no $GPSNMUN line");
      break;
    }
  }
}

void BM_BaselineModemUrc(benchmark::State &st) {
  int n = 0;
  for (auto _ : st) {
    const std::string text = "BENCHURC" + std::to_string(n++);
    g_uart->clear();
    g_img->command("modem urc " + text);
    if (!g_uart->read_until(text + "\r\n", kAnswerMs)) {
      st.SkipWithError("no URC line");
      break;
    }
  }
}

// A 140-byte SMS-SUBMIT (no service centre given): 14 bytes of header,
// 126 of 8-bit data.
std::string submit_140() {
  std::string pdu = "0011000B915155100000F2000400" "7E";
  for (int i = 0; i < 126; i++) pdu += "5A";
  return pdu;
}

void BM_CmgsRoundTrip(benchmark::State &st) {
  const std::string pdu = submit_140() + "\x1A";
  for (auto _ : st) {
    g_uart->clear();
    g_uart->send("AT+CMGS=140\r");
    if (!g_uart->read_until("\r\n> ", kAnswerMs)) {
      st.SkipWithError("no prompt");
      break;
    }
    g_uart->clear();
    g_uart->send(pdu);
    if (!g_uart->read_until("\r\nOK\r\n", kAnswerMs)) {
      st.SkipWithError("no +CMGS answer");
      break;
    }
  }
}

void BM_BaselineCsq(benchmark::State &st) {
  for (auto _ : st) {
    g_uart->clear();
    g_uart->send("AT+CSQ\r");
    if (!g_uart->read_until("\r\nOK\r\n", kAnswerMs)) {
      st.SkipWithError("no +CSQ answer");
      break;
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  bench::initialize_with_repetitions(argc, argv, 5);
  testsupport::ImageProcess img;
  if (!img.wait_status("\"all_groups_done\":true", kBootMs)) {
    std::fprintf(stderr, "gnss_sms_bench: the image did not start\n%s\n", img.console_log().c_str());
    return 1;
  }
  testsupport::HostPty uart(testsupport::json_string(img.command("uart 1 info"), "host"));
  if (!uart.ok() || uart.command_final("AT$GPSP=1\r").find("\r\nOK\r\n") == std::string::npos ||
      uart.command_final("AT$GPSNMUN=1,1,0,0,0,0,0\r").find("\r\nOK\r\n") == std::string::npos ||
      uart.command_final("ATE0\r").find("\r\nOK\r\n") == std::string::npos) {
    std::fprintf(stderr, "gnss_sms_bench: UART1 does not take the GNSS commands: %s\n", uart.got().c_str());
    return 1;
  }
  g_img = &img;
  g_uart = &uart;
  benchmark::RegisterBenchmark("FixToNmeaLine", BM_FixToNmeaLine)->UseRealTime()->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BaselineModemUrc", BM_BaselineModemUrc)->UseRealTime()->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("CmgsRoundTrip", BM_CmgsRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BaselineCsq", BM_BaselineCsq)->UseRealTime()->Unit(benchmark::kMicrosecond);
  benchmark::RunSpecifiedBenchmarks(&g_reporter);
  benchmark::Shutdown();
  g_reporter.print_ratio("modem gnss fix -> $GPSNMUN line / modem urc -> its line", "FixToNmeaLine/real_time",
                         "BaselineModemUrc/real_time");
  g_reporter.print_ratio("AT+CMGS of a 140-byte PDU / AT+CSQ, round trips", "CmgsRoundTrip/real_time",
                         "BaselineCsq/real_time");
  g_uart = nullptr;
  g_img = nullptr;
  return 0;
}
