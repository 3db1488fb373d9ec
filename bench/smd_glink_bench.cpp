// Round trips of 64, 512 and 4096 bytes between the modem stand-in and this
// processor over shared memory: through the channel layer's LOOPBACK (the
// modem sends, this processor echoes in chunks of at most 512 bytes) and
// through a G-Link echo channel (the modem sends into this processor's
// receive intent, a client here sends the packet back), beside a baseline
// in the same run: the same bytes handed between two host threads through
// a mutex and condition variable. Prints each ratio to the baseline and
// the SMD / G-Link ratio per size.
//
// The firmware runs on the simulated kernel in a host thread of its own;
// the benchmarks drive the modem's side from the main thread, as the
// modem processor would.
#include <benchmark/benchmark.h>

#include "bench_kernel.h"
#include "bench_ping_pong.h"
#include "bench_ratio.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dsr.h"
#include "glink.h"
#include "hw/hw.h"
#include "modem/modem.h"
#include "modem/modem_smd.h"
#include "rtos/rtos.h"
#include "smd.h"
#include "smem.h"
#include "smsm.h"
#include "zelt.h"

namespace {

constexpr const char *kEchoChannel = "BENCH_ECHO";
constexpr uint32_t kIntentSize = 4096, kIntents = 8;
constexpr int kTimeoutMs = 5000;

std::atomic<bool> g_ready{false}, g_stop{false}, g_failed{false};

// ---- this processor's G-Link echo client (kernel threads) --------------------

glink_handle_type g_echo = nullptr;

void echo_rx(glink_handle_type h, const void *, const void *, const void *ptr, size_t size, size_t) {
  if (glink_tx(h, ptr, ptr, size, GLINK_TX_REQ_INTENT) != GLINK_STATUS_SUCCESS) glink_rx_done(h, ptr, 1);
}
void echo_tx_done(glink_handle_type h, const void *, const void *pkt_priv, const void *, size_t) {
  glink_rx_done(h, pkt_priv, 1);  // the received buffer went back out: reuse its intent
}
void echo_state(glink_handle_type h, const void *, glink_channel_event_type e) {
  if (e != GLINK_CONNECTED) return;
  for (uint32_t i = 0; i < kIntents; i++) glink_queue_rx_intent(h, nullptr, kIntentSize);
}
int echo_intent_req(glink_handle_type, const void *, size_t) { return 1; }

// ---- the modem's side of the echo channel (host threads) ---------------------

struct ModemEcho {
  std::mutex m;
  std::condition_variable cv;
  size_t got = 0;
} g_modem;

void modem_rx(modem_channel *, const uint8_t *, uint32_t size, void *) {
  std::lock_guard<std::mutex> l(g_modem.m);
  g_modem.got += size;
  g_modem.cv.notify_all();
}

bool glink_round_trip(modem_channel *ch, const std::vector<uint8_t> &data) {
  {
    std::lock_guard<std::mutex> l(g_modem.m);
    g_modem.got = 0;
  }
  for (int tries = 0; modem_channel_send(ch, data.data(), (uint32_t)data.size()) != 0; tries++) {
    if (tries > 1000) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));  // waits for an intent to come back
  }
  std::unique_lock<std::mutex> l(g_modem.m);
  return g_modem.cv.wait_for(l, std::chrono::milliseconds(kTimeoutMs), [&] { return g_modem.got >= data.size(); });
}

modem_channel *g_modem_ch = nullptr;

void BM_SmdLoopback(benchmark::State &st) {
  const std::vector<uint8_t> data(st.range(0), 0x5A);
  for (auto _ : st)
    if (modem_smd_round_trip(data.data(), (uint32_t)data.size(), kTimeoutMs) != 0) st.SkipWithError("no echo");
  st.SetBytesProcessed(st.iterations() * 2 * st.range(0));
}
BENCHMARK(BM_SmdLoopback)->Arg(64)->Arg(512)->Arg(4096)->UseRealTime();

void BM_GlinkEcho(benchmark::State &st) {
  const std::vector<uint8_t> data(st.range(0), 0xA5);
  for (auto _ : st)
    if (!glink_round_trip(g_modem_ch, data)) st.SkipWithError("no echo");
  st.SetBytesProcessed(st.iterations() * 2 * st.range(0));
}
BENCHMARK(BM_GlinkEcho)->Arg(64)->Arg(512)->Arg(4096)->UseRealTime();

void BM_BaselineThreadPingPong(benchmark::State &st) {
  bench::thread_ping_pong(st, (size_t)st.range(0), (size_t)st.range(0));
}
BENCHMARK(BM_BaselineThreadPingPong)->Arg(64)->Arg(512)->Arg(4096)->UseRealTime();

void firmware(void *) {
  modem_config c;
  modem_config_default(&c);
  modem_channel_service svc{kEchoChannel, kIntentSize, kIntents, 0, nullptr, modem_rx, nullptr, nullptr, nullptr};
  if (modem_start(&c) != 0 || modem_channel_service_register(&svc) != 0) {
    g_failed = true;
    rtos_kernel_stop(1);
  }
  smem_init();
  dsr_init();
  smsm_init();
  smd_init();
  glink_init();
  xport_smem_init();
  glink_open_config cfg{};
  cfg.remote_ss = "mpss";
  cfg.name = kEchoChannel;
  cfg.notify_rx = echo_rx;
  cfg.notify_tx_done = echo_tx_done;
  cfg.notify_state = echo_state;
  cfg.notify_rx_intent_req = echo_intent_req;
  for (int i = 0; i < 500 && glink_open(&cfg, &g_echo) != GLINK_STATUS_SUCCESS; i++) zelt_sleep(1);
  g_ready = true;
  while (!g_stop) zelt_sleep(10);
  modem_stop();
  rtos_kernel_stop(0);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  hw_board_init();
  int rc = 0;
  std::thread kernel([&] {
    rc = bench::run_on_kernel_thread(
        {.name = "smd_glink_bench", .priority = 100, .stack_bytes = 16384, .body = firmware, .virtual_time = false});
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end && !g_failed &&
         !(g_ready && modem_smd_loopback_open() && (g_modem_ch = modem_channel_find(kEchoChannel)) &&
           modem_channel_is_open(g_modem_ch) && modem_channel_remote_intents(g_modem_ch) > 0))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (g_modem_ch == nullptr || !modem_smd_loopback_open()) {
    std::fprintf(stderr, "smd_glink_bench: LOOPBACK or the G-Link echo channel did not open\n");
    g_stop = true;
    kernel.join();
    return 1;
  }
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char *n : {"64", "512", "4096"}) {
    const std::string smd = std::string("BM_SmdLoopback/") + n + "/real_time";
    const std::string gl = std::string("BM_GlinkEcho/") + n + "/real_time";
    const std::string base = std::string("BM_BaselineThreadPingPong/") + n + "/real_time";
    reporter.print_ratio((std::string("SMD/G-Link ") + n + " bytes").c_str(), smd, gl);
    reporter.print_ratio((std::string("SMD/baseline ") + n + " bytes").c_str(), smd, base);
    reporter.print_ratio((std::string("G-Link/baseline ") + n + " bytes").c_str(), gl, base);
  }
  g_stop = true;
  kernel.join();
  return rc;
}
