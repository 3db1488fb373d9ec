// The maker's objects, from a device-management server and from the host,
// on one appsimage in a network namespace (rmnet0 on a TUN) with the
// maker's agent registered to the test LWM2M server over the TUN.
//
// Server half: the test LWM2M server (libcoap) reads the Device object
// /3/0 as TLV from the module; beside it, in the same run, the same GET of
// the same payload from coap-server-notls in a sibling namespace over a
// veth pair. Each sample is the server's own time from sending the request
// to its answer; one benchmark repetition reports one sample (manual
// time); the ratio line reads "module / coap-server".
//
// Host half: an AT#LWM2MR round trip on UART1 (the AT task, the LWM2M AT
// worker, the agent's task and back) beside an AT+CGMI round trip on the
// same port (the AT engine and the modem's parser); the ratio line reads
// "AT#LWM2MR / AT+CGMI". Ratios are of medians over the repetitions.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "boot_and_type.h"
#include "host_pty.h"
#include "lwm2m_agent_tree.h"
#include "lwm2m_server_peer.h"
#include "net_image.h"

namespace {

using testsupport::Lwm2mServerPeer;
using testsupport::NetImage;

constexpr int kSamples = 9;

std::vector<double> g_module, g_base;
testsupport::HostPty *g_pty = nullptr;

// The samples (seconds) of a bench event line, empty (and said) when it is
// missing or an answer was not the expected length.
std::vector<double> samples(const std::string &event, long length) {
  std::vector<double> out = Lwm2mServerPeer::bench_seconds(event, length);
  if (out.empty()) std::fprintf(stderr, "%s: %s\n", "lwm2m_objects_bench", event.substr(0, 200).c_str());
  return out;
}

std::string unhex(const std::string &h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// The server half: the module's and the baseline's samples.
void server_samples(NetImage &net) {
  testsupport::NetNamespace *side = net.ns().child(0);
  if (!side) return;
  const std::string veth = "ip link add veth0 type veth peer name veth1 && ip link set veth1 netns " +
                           std::to_string(side->pid()) + " && ip addr add 10.99.0.1/24 dev veth0 && ip link set veth0 up";
  if (net.ns().run(veth) != 0 || side->run("ip addr add 10.99.0.2/24 dev veth1 && ip link set veth1 up") != 0) {
    std::fprintf(stderr, "lwm2m_objects_bench: no veth pair\n");
    return;
  }
  const pid_t coap_server = side->spawn("coap-server-notls -A 10.99.0.2 -p 5683 -d 4", net.dir() + "/coap-server.log");
  {
    Lwm2mServerPeer module(net.ns(), net.dir(), "--address 10.64.0.1 --port 5683", "module");
    if (module.ok() && !module.wait("\"event\":\"register\"", 60000).empty()) {
      // The module's own /3/0 is the payload the baseline serves.
      const std::string first = module.ask("get /3/0 11542");
      const std::string payload = unhex(Lwm2mServerPeer::text(first, "payload"));
      const long length = long(payload.size());
      testsupport::write_host(net.dir() + "/device.tlv", payload);
      for (int i = 0; i < 50 && net.ns().run("coap-client-notls -m put -f " + net.dir() + "/device.tlv" +
                                             " coap://10.99.0.2/3/0") != 0;
           i++) {
      }
      g_module = samples(module.ask("bench /3/0 " + std::to_string(kSamples) + " 11542", "\"event\":\"bench\"", 60000),
                         length);
      Lwm2mServerPeer base(net.ns(), net.dir(), "--address 10.99.0.1 --port 5683", "base");
      if (base.ok() && !base.ask("connect 10.99.0.2 5683", "connected").empty()) {
        base.ask("get /3/0");  // warm-up
        g_base = samples(base.ask("bench /3/0 " + std::to_string(kSamples), "\"event\":\"bench\"", 60000), length);
      }
    } else {
      std::fprintf(stderr, "lwm2m_objects_bench: no registration: %s\n", module.output().substr(0, 400).c_str());
    }
  }
  testsupport::NetNamespace::stop(coap_server);
}

// Round trips of line whose answer must hold want.
void round_trips(benchmark::State &st, const char *line, const char *want) {
  for (auto _ : st) {
    if (!g_pty) {
      st.SkipWithError("no UART1");
      break;
    }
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

// The host half's port: UART1 once the LWM2M commands answer (the last
// feature module is in and the agent's task runs); null when not.
std::unique_ptr<testsupport::HostPty> uart1(NetImage &net) {
  auto pty = std::make_unique<testsupport::HostPty>(testsupport::json_string(net.img().command("uart 1 info"), "host"));
  if (!pty->ok() || !testsupport::at_ready(*pty)) return nullptr;
  pty->command_final("ATE0\r");
  for (int i = 0; i < 200; i++) {
    if (pty->command_final("AT#LWM2MR=0,16,0,0,0\r", 2000).find("#LWM2MR: \"") != std::string::npos) return pty;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fprintf(stderr, "lwm2m_objects_bench: no #LWM2MR answer\n");
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  bench::initialize_with_repetitions(argc, argv, kSamples);
  NetImage net({"--rmnet0", "tun:tun0"}, testsupport::lwm2m_agent_files("coap://10.64.0.1:5683", "600"));
  if (!net.ok()) {
    std::fprintf(stderr, "lwm2m_objects_bench: %s\n", net.why().c_str());
    return 1;
  }
  server_samples(net);
  std::unique_ptr<testsupport::HostPty> pty = uart1(net);
  g_pty = pty.get();
  bench::register_samples("Read_3_0_TLV/module", &g_module, 0);
  bench::register_samples("Read_3_0_TLV/coap_server", &g_base, 0);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("Read /3/0 (TLV) module / coap-server", "Read_3_0_TLV/module/iterations:1/manual_time",
                       "Read_3_0_TLV/coap_server/iterations:1/manual_time");
  reporter.print_ratio("AT#LWM2MR / AT+CGMI", "BM_AtLwm2mRead/real_time", "BM_AtCgmi/real_time");
  benchmark::Shutdown();
  g_pty = nullptr;
  return g_module.empty() || g_base.empty() || !pty ? 1 : 0;
}
