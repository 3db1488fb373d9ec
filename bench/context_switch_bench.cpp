// Context switches of the simulated CPU: two kernel threads ping-pong
// through semaphores and hand a mutex back and forth; the baselines are the
// same patterns between two plain host threads (std::binary_semaphore, and
// std::mutex + std::condition_variable). Every iteration is one round trip,
// two switches. Each kernel benchmark reports its ratio to the baseline
// measured just before it in the same run (counter "x_host"), and a summary
// line per pair is printed at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <semaphore>
#include <thread>

#include "rtos/rtos.h"

namespace {

constexpr int64_t kRoundTrips = 20000;
constexpr uint32_t kPriority = 10;

using Clock = std::chrono::steady_clock;

double g_host_sem_ns = 0, g_kernel_sem_ns = 0;
double g_host_mutex_ns = 0, g_kernel_mutex_ns = 0;

double ns_per_round_trip(Clock::time_point t0, Clock::time_point t1, int64_t n) {
  return n ? std::chrono::duration<double, std::nano>(t1 - t0).count() / (double)n : 0;
}

void report(benchmark::State &state, double ns, double baseline) {
  state.counters["ns_per_switch"] = ns / 2;
  if (baseline > 0) state.counters["x_host"] = ns / baseline;
}

// ---- host-thread baselines ----

void BM_HostSemaphorePingPong(benchmark::State &state) {
  std::binary_semaphore ping{0}, pong{0};
  bool done = false;
  std::thread partner([&] {
    for (;;) {
      ping.acquire();
      if (done) return;
      pong.release();
    }
  });
  auto t0 = Clock::now();
  for (auto _ : state) {
    ping.release();
    pong.acquire();
  }
  auto t1 = Clock::now();
  done = true;
  ping.release();
  partner.join();
  g_host_sem_ns = ns_per_round_trip(t0, t1, state.iterations());
  report(state, g_host_sem_ns, 0);
}

void BM_HostMutexHandOff(benchmark::State &state) {
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;  // 0: benchmark thread, 1: partner, -1: stop
  std::thread partner([&] {
    std::unique_lock<std::mutex> lk(m);
    for (;;) {
      cv.wait(lk, [&] { return turn != 0; });
      if (turn < 0) return;
      turn = 0;
      cv.notify_one();
    }
  });
  auto t0 = Clock::now();
  for (auto _ : state) {
    std::unique_lock<std::mutex> lk(m);
    turn = 1;
    cv.notify_one();
    cv.wait(lk, [&] { return turn == 0; });
  }
  auto t1 = Clock::now();
  {
    std::lock_guard<std::mutex> g(m);
    turn = -1;
  }
  cv.notify_one();
  partner.join();
  g_host_mutex_ns = ns_per_round_trip(t0, t1, state.iterations());
  report(state, g_host_mutex_ns, 0);
}

// ---- kernel threads ----
// The benchmark loop itself runs on kernel thread "bench"; "partner" answers.
// Both have the same priority, so every hand-over happens at a blocking call.

struct KernelBench {
  benchmark::State *state;
  rtos_thread bench{}, partner{};
  rtos_semaphore ping{}, pong{};
  rtos_mutex m{};
  bool done = false;
  double ns = 0;
  void (*bench_entry)(uintptr_t);
  void (*partner_entry)(uintptr_t);
};

KernelBench *self_of(uintptr_t arg) { return reinterpret_cast<KernelBench *>(arg); }

// The partner has returned (or is about to on the CPU's next turn): clean up
// and stop the kernel; the bench thread stays parked in rtos_kernel_stop.
void finish(KernelBench *k) {
  rtos_thread_relinquish();
  rtos_thread_delete(&k->partner);
  rtos_kernel_stop(0);
}

void sem_bench(uintptr_t arg) {
  KernelBench *k = self_of(arg);
  auto t0 = Clock::now();
  for (auto _ : *k->state) {
    rtos_semaphore_put(&k->ping);
    rtos_semaphore_get(&k->pong, RTOS_WAIT_FOREVER);
  }
  auto t1 = Clock::now();
  k->ns = ns_per_round_trip(t0, t1, k->state->iterations());
  k->done = true;
  rtos_semaphore_put(&k->ping);
  finish(k);
}

void sem_partner(uintptr_t arg) {
  KernelBench *k = self_of(arg);
  for (;;) {
    rtos_semaphore_get(&k->ping, RTOS_WAIT_FOREVER);
    if (k->done) return;
    rtos_semaphore_put(&k->pong);
  }
}

// bench owns the mutex between iterations; each put hands it to the waiting
// partner, and the next get blocks until the partner hands it back.
void mutex_bench(uintptr_t arg) {
  KernelBench *k = self_of(arg);
  rtos_mutex_get(&k->m, RTOS_WAIT_FOREVER);
  rtos_thread_resume(&k->partner);
  rtos_thread_relinquish();  // the partner blocks on the mutex
  auto t0 = Clock::now();
  for (auto _ : *k->state) {
    rtos_mutex_put(&k->m);
    rtos_mutex_get(&k->m, RTOS_WAIT_FOREVER);
  }
  auto t1 = Clock::now();
  k->ns = ns_per_round_trip(t0, t1, k->state->iterations());
  k->done = true;
  rtos_mutex_put(&k->m);
  finish(k);
}

void mutex_partner(uintptr_t arg) {
  KernelBench *k = self_of(arg);
  for (;;) {
    rtos_mutex_get(&k->m, RTOS_WAIT_FOREVER);
    bool stop = k->done;
    rtos_mutex_put(&k->m);
    if (stop) return;
  }
}

void define(void *arg) {
  auto *k = static_cast<KernelBench *>(arg);
  rtos_semaphore_create(&k->ping, "ping", 0);
  rtos_semaphore_create(&k->pong, "pong", 0);
  rtos_mutex_create(&k->m, "handoff", RTOS_NO_INHERIT);
  bool mutex_case = k->bench_entry == mutex_bench;
  rtos_thread_create(&k->partner, "partner", k->partner_entry, reinterpret_cast<uintptr_t>(k), nullptr, 0,
                     kPriority, kPriority, 0, mutex_case ? RTOS_DONT_START : RTOS_AUTO_START);
  rtos_thread_create(&k->bench, "bench", k->bench_entry, reinterpret_cast<uintptr_t>(k), nullptr, 0, kPriority,
                     kPriority, 0, RTOS_AUTO_START);
}

double run_kernel(benchmark::State &state, void (*bench)(uintptr_t), void (*partner)(uintptr_t)) {
  // Kept for the rest of the process: the bench thread stays parked on it.
  auto *k = new KernelBench{};
  k->state = &state;
  k->bench_entry = bench;
  k->partner_entry = partner;
  rtos_config cfg{1, 0};
  rtos_kernel_run(&cfg, define, k);
  return k->ns;
}

void BM_KernelSemaphorePingPong(benchmark::State &state) {
  g_kernel_sem_ns = run_kernel(state, sem_bench, sem_partner);
  report(state, g_kernel_sem_ns, g_host_sem_ns);
}

void BM_KernelMutexHandOff(benchmark::State &state) {
  g_kernel_mutex_ns = run_kernel(state, mutex_bench, mutex_partner);
  report(state, g_kernel_mutex_ns, g_host_mutex_ns);
}

// Fixed iteration counts: each kernel run leaves its parked threads behind,
// so every benchmark runs exactly once, and briefly.
BENCHMARK(BM_HostSemaphorePingPong)->Iterations(kRoundTrips)->UseRealTime();
BENCHMARK(BM_KernelSemaphorePingPong)->Iterations(kRoundTrips)->UseRealTime();
BENCHMARK(BM_HostMutexHandOff)->Iterations(kRoundTrips)->UseRealTime();
BENCHMARK(BM_KernelMutexHandOff)->Iterations(kRoundTrips)->UseRealTime();

void print_ratio(const char *what, double kernel, double host) {
  if (kernel > 0 && host > 0)
    std::printf("%s: kernel %.0f ns, host threads %.0f ns per round trip, ratio %.2f\n", what, kernel, host,
                kernel / host);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratio("semaphore ping-pong", g_kernel_sem_ns, g_host_sem_ns);
  print_ratio("mutex hand-off", g_kernel_mutex_ns, g_host_mutex_ns);
  return 0;
}
