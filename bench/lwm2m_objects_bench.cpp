// The maker's objects read by a device-management server: the test LWM2M
// server (libcoap) reads the Device object /3/0 as TLV from the module's
// agent, registered to it over the TUN (appsimage in a network namespace,
// rmnet0 on a TUN); beside it, in the same run, the same GET of the same
// payload from coap-server-notls in a sibling namespace over a veth pair.
// Each sample is the server's own time from sending the request to its
// answer; one benchmark repetition reports one sample (manual time), and
// the ratio line reads "module / coap-server".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "lwm2m_agent_tree.h"
#include "lwm2m_server_peer.h"
#include "net_image.h"

namespace {

using testsupport::Lwm2mServerPeer;
using testsupport::NetImage;

constexpr int kSamples = 9;

std::vector<double> g_module, g_base;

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

}  // namespace

int main(int argc, char **argv) {
  bench::initialize_with_repetitions(argc, argv, kSamples);
  NetImage net({"--rmnet0", "tun:tun0"}, testsupport::lwm2m_agent_files("coap://10.64.0.1:5683", "600"));
  testsupport::NetNamespace *side = net.ok() ? net.ns().child(0) : nullptr;
  if (!net.ok() || !side) {
    std::fprintf(stderr, "lwm2m_objects_bench: %s\n", net.why().c_str());
    return 1;
  }
  const std::string veth = "ip link add veth0 type veth peer name veth1 && ip link set veth1 netns " +
                           std::to_string(side->pid()) + " && ip addr add 10.99.0.1/24 dev veth0 && ip link set veth0 up";
  if (net.ns().run(veth) != 0 || side->run("ip addr add 10.99.0.2/24 dev veth1 && ip link set veth1 up") != 0) {
    std::fprintf(stderr, "lwm2m_objects_bench: no veth pair\n");
    return 1;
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
  bench::register_samples("Read_3_0_TLV/module", &g_module, 0);
  bench::register_samples("Read_3_0_TLV/coap_server", &g_base, 0);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("Read /3/0 (TLV) module / coap-server", "Read_3_0_TLV/module/iterations:1/manual_time",
                       "Read_3_0_TLV/coap_server/iterations:1/manual_time");
  benchmark::Shutdown();
  return g_module.empty() || g_base.empty() ? 1 : 0;
}
