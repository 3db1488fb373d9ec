// The LWM2M objects seen from the host: an AT#LWM2MR round trip on UART1
// (the AT task, the LWM2M AT worker, the agent's task and back) beside an
// AT+CGMI round trip on the same port (the AT engine and the modem's
// parser), on appsimage booted with the maker's agent running. The ratio
// line reads "AT#LWM2MR / AT+CGMI", medians of the repetitions.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "boot_and_type.h"
#include "fsput_tool.h"
#include "host_pty.h"
#include "image_process.h"
#include "lwm2m_agent_tree.h"
#include "temp_dir.h"

namespace {

constexpr int kSamples = 5;
testsupport::HostPty *g_pty = nullptr;

// Round trips of line whose answer must hold want.
void round_trips(benchmark::State &st, const char *line, const char *want) {
  for (auto _ : st) {
    const std::string r = g_pty->command_final(line, 15000);
    if (r.find(want) == std::string::npos) {
      st.SkipWithError(("unexpected answer: " + r).c_str());
      break;
    }
  }
}

void BM_AtLwm2mRead(benchmark::State &st) { round_trips(st, "AT#LWM2MR=0,16,0,0,0\r", "#LWM2MR: \""); }
void BM_AtCgmi(benchmark::State &st) { round_trips(st, "AT+CGMI\r", "\r\nOK\r\n"); }
BENCHMARK(BM_AtLwm2mRead)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AtCgmi)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  bench::initialize_with_repetitions(argc, argv, kSamples);
  testsupport::TempDir tmp("lwm2m_objects_bench_");
  const std::string state = tmp.path() + "/state";
  std::vector<std::string> ops = {"--state", state};
  const auto files = testsupport::lwm2m_agent_files("coap://10.64.0.1:5683");
  for (size_t i = 0; i < files.size(); i++) {
    const std::string host = tmp.path() + "/put" + std::to_string(i);
    testsupport::write_host(host, files[i].second);
    const std::string dir = files[i].first.substr(0, files[i].first.rfind('/'));
    if (!dir.empty()) ops.insert(ops.end(), {"mkdir", dir});
    ops.insert(ops.end(), {"put", host, files[i].first});
  }
  if (testsupport::run_fsput(FSPUT_PATH, tmp.path(), ops).code != 0) {
    std::fprintf(stderr, "lwm2m_objects_bench: fsput failed\n");
    return 1;
  }
  testsupport::ImageProcess img({"--state", state});
  if (!img.wait_status("\"all_groups_done\":true", 30000)) return 1;
  testsupport::HostPty pty(testsupport::json_string(img.command("uart 1 info"), "host"));
  if (!pty.ok() || !testsupport::at_ready(pty)) return 1;
  pty.command_final("ATE0\r");
  // The LWM2M commands answer once the last feature module is in and the
  // agent's task runs.
  bool ready = false;
  for (int i = 0; i < 200 && !ready; i++) {
    ready = pty.command_final("AT#LWM2MR=0,16,0,0,0\r", 2000).find("#LWM2MR: \"") != std::string::npos;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ready) {
    std::fprintf(stderr, "lwm2m_objects_bench: no #LWM2MR answer\n");
    return 1;
  }
  g_pty = &pty;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("AT#LWM2MR / AT+CGMI", "BM_AtLwm2mRead/real_time", "BM_AtCgmi/real_time");
  benchmark::Shutdown();
  g_pty = nullptr;
  img.command("shutdown");
  img.wait_exit(30000);
  return reporter.ns_per_iter.count("BM_AtLwm2mRead/real_time") ? 0 : 1;
}
