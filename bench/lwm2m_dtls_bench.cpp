// The LWM2M agent's DTLS-PSK handshake and first registration to the test
// LWM2M server (libcoap) on coaps://10.64.0.1:5684, appsimage in a network
// namespace with rmnet0 on a TUN; beside it, in the same run, `openssl
// s_client -dtls1_2 -psk` handshakes to the same server over Linux's own
// stack on the same path. Each sample is the server's own time from the new
// DTLS session to its completed handshake (and, for the module, to the
// Register); a module sample boots a fresh image with a fresh server.
// One benchmark repetition reports one sample (manual time); the ratio line
// reads "module / s_client".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "lwm2m_server_peer.h"
#include "net_image.h"

namespace {

using testsupport::Lwm2mServerPeer;
using testsupport::NetImage;

constexpr int kSamples = 5;
constexpr const char *kServerArgs = "--address 10.64.0.1 --port 5683 --psk-port 5684 --identity dev1 --key secret1234";

std::vector<double> g_module_handshake, g_module_register, g_openssl_handshake;

std::vector<std::pair<std::string, std::string>> agent_files() {
  return {{"/lwm2m/VRK/lwm2m_VRK.ini",
           "[GENERAL]\nAGENT_ID=0\nAPN_CID=1\nDTLS_ENABLED=1\nSMS_IN_REG=0\nACL_TEST_ACTIVE=1\n"
           "[SECURITY_OBJECT]\nBOOT_SHORT_SERVER_ID=1\n[SERVER_OBJECT]\nDM_LIFETIME=600\n"},
          {"/lwm2m/VRK/DEF/object_list", "0_0\r\n1_0\r\n2_0\r\n"},
          {"/lwm2m/VRK/DEF/0_0", "0_0=coaps://10.64.0.1:5684\r\n1_0=0\r\n2_0=0\r\n3_0=dev1\r\n5_0=secret1234\r\n10_0=1\r\n"},
          {"/lwm2m/VRK/DEF/1_0", "0_0=1\r\n1_0=600\r\n6_0=0\r\n7_0=U\r\n"},
          {"/lwm2m/VRK/DEF/2_0", "0_0=1\r\n1_0=0\r\n2_1=15\r\n3_0=1\r\n"},
          {"/lwm2m_b01_enabled", ""}};
}

double at(const std::string &event) { return double(Lwm2mServerPeer::number(event, "at_us")); }

// Samples as many as the repetitions asked (a module sample is a boot).
int samples_asked(int argc, char **argv) {
  const std::string flag = "--benchmark_repetitions=";
  for (int i = 1; i < argc; i++)
    if (std::string(argv[i]).rfind(flag, 0) == 0) return std::max(1, std::atoi(argv[i] + flag.size()));
  return kSamples;
}

}  // namespace

int main(int argc, char **argv) {
  const int samples = samples_asked(argc, argv);
  bench::initialize_with_repetitions(argc, argv, kSamples);
  // Each module sample boots a fresh image (a restarted one resumes its
  // stored registration instead of registering); the last one stays for
  // the s_client samples.
  std::unique_ptr<NetImage> net;
  for (int i = 0; i < samples; i++) {
    net.reset();
    net = std::make_unique<NetImage>(std::vector<std::string>{"--rmnet0", "tun:tun0"}, agent_files());
    if (!net->ok()) {
      std::fprintf(stderr, "lwm2m_dtls_bench: %s\n", net->why().c_str());
      return 1;
    }
    Lwm2mServerPeer server(net->ns(), net->dir(), kServerArgs, "module");
    const std::string fresh = server.wait("\"state\":\"new\"", 60000);
    const std::string done = server.wait("\"state\":\"connected\"", 60000);
    const std::string reg = server.wait("\"event\":\"register\"", 60000);
    if (fresh.empty() || done.empty() || reg.empty()) {
      std::fprintf(stderr, "lwm2m_dtls_bench: module sample %d: %s\n", i, server.output().substr(0, 400).c_str());
      break;
    }
    g_module_handshake.push_back((at(done) - at(fresh)) / 1e6);
    g_module_register.push_back((at(reg) - at(fresh)) / 1e6);
  }
  {
    // openssl's client from Linux's side of the link (10.64.0.1) to the
    // server's address: the same stack path the module's datagrams meet.
    Lwm2mServerPeer server(net->ns(), net->dir(), kServerArgs, "openssl");
    for (int i = 0; i < samples && server.ok(); i++) {
      net->ns().run("echo | timeout 10 openssl s_client -dtls1_2 -connect 10.64.0.1:5684 -psk 73656372657431323334"
                   " -psk_identity dev1 -cipher PSK-AES128-CCM8 >/dev/null 2>&1");
      const std::string fresh = server.wait("\"state\":\"new\"", 10000);
      const std::string done = server.wait("\"state\":\"connected\"", 10000);
      if (fresh.empty() || done.empty()) {
        std::fprintf(stderr, "lwm2m_dtls_bench: s_client sample %d: %s\n", i, server.output().substr(0, 400).c_str());
        break;
      }
      g_openssl_handshake.push_back((at(done) - at(fresh)) / 1e6);
    }
  }
  bench::register_samples("DTLS_handshake/module", &g_module_handshake, 0);
  bench::register_samples("DTLS_handshake/s_client", &g_openssl_handshake, 0);
  bench::register_samples("DTLS_handshake_and_Register/module", &g_module_register, 0);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("DTLS-PSK handshake module / s_client", "DTLS_handshake/module/iterations:1/manual_time",
                       "DTLS_handshake/s_client/iterations:1/manual_time");
  reporter.print_ratio("handshake and Register (module) / s_client handshake",
                       "DTLS_handshake_and_Register/module/iterations:1/manual_time",
                       "DTLS_handshake/s_client/iterations:1/manual_time");
  benchmark::Shutdown();
  return g_module_handshake.empty() || g_openssl_handshake.empty() ? 1 : 0;
}
