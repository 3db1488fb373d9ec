// The IP data path to the modem, whole: packets written into the modem's
// unix socket of link 1 cross the A2, the BAM model, the data multiplexer
// and rmnet to an echo at rmnet's receive hook, and come back on the same
// socket. Packets and bytes per second for 64, 576 and 1500-byte packets,
// beside the same packets copied through a memcpy ring between two host
// threads (there and back) in the same run; prints the ratios.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "image_bench.h"
#include "in_process_image.h"
#include "modem/modem_a2.h"
#include "modem/modem_net.h"
#include "net_if.h"
#include "pkt_buf.h"
#include "rmnet_bam.h"
#include "temp_dir.h"
#include "timer.h"

namespace {

constexpr uint32_t kBatch = 2000;   // packets per iteration
constexpr uint32_t kWindow = 16;    // packets in flight: within the stack pool of the smallest size
testsupport::TempDir *g_dir;
std::string g_sock;

void echo(int slot, const uint8_t *pkt, uint32_t len) {
  pkt_buf *p = pk_alloc(len + RMNET_BAM_HEADROOM + 4, 1);
  if (!p) return;
  p->data = p->buffer + RMNET_BAM_HEADROOM;
  std::memcpy(p->data, pkt, len);
  p->len = p->total_len = len;
  p->net = net_if_at(slot);
  rmnet_bam_send(p);
}

// One batch through the whole path on host threads; seconds, or -1.
double path_batch(uint32_t size) {
  static int n = 0;
  const std::string mine = g_dir->path() + "/peer" + std::to_string(n++);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{}, to{};
  a.sun_family = to.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, mine.c_str());
  std::strcpy(to.sun_path, g_sock.c_str());
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<uint8_t> pkt(size, 0x5A), in(2048);
  pkt[0] = 0x45;
  const auto t0 = std::chrono::steady_clock::now();
  uint32_t sent = 0, got = 0;
  bool ok = true;
  while (got < kBatch && ok) {
    while (sent < kBatch && sent - got < kWindow) {
      sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
      sent++;
    }
    ok = recv(fd, in.data(), in.size(), 0) == (ssize_t)size;
    got++;
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  close(fd);
  unlink(mine.c_str());
  return ok ? s : -1;
}

// The scenario runs on a kernel thread: the batch runs on a host thread
// while it waits on the kernel's clock.
double on_host(uint32_t size) {
  std::atomic<bool> done{false};
  double s = -1;
  std::thread t([&] {
    s = path_batch(size);
    done = true;
  });
  while (!done) time_sleep_ms(1);
  t.join();
  return s;
}

void BM_DataPathEcho(benchmark::State &st) {
  const uint32_t size = (uint32_t)st.range(0);
  for (auto _ : st) {
    const double s = on_host(size);
    if (s < 0) {
      st.SkipWithError("packets did not come back");
      break;
    }
    st.SetIterationTime(s);
  }
  st.SetItemsProcessed(st.iterations() * kBatch);
  st.SetBytesProcessed(st.iterations() * kBatch * size * 2);
}
BENCHMARK(BM_DataPathEcho)->Arg(64)->Arg(576)->Arg(1500)->UseManualTime();

// The baseline: the same packets through a memcpy ring to a second host
// thread that copies each one back through a second ring.
struct Ring {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> q;
  void put(const uint8_t *p, size_t n) {
    {
      std::lock_guard<std::mutex> l(m);
      q.emplace_back(p, p + n);
    }
    cv.notify_one();
  }
  size_t take(uint8_t *out) {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return !q.empty(); });
    const size_t n = q.front().size();
    std::memcpy(out, q.front().data(), n);
    q.pop_front();
    return n;
  }
};

double ring_batch(uint32_t size) {
  Ring there, back;
  std::thread peer([&] {
    std::vector<uint8_t> b(2048);
    for (uint32_t i = 0; i < kBatch; i++) {
      const size_t n = there.take(b.data());
      back.put(b.data(), n);
    }
  });
  std::vector<uint8_t> pkt(size, 0x5A), in(2048);
  const auto t0 = std::chrono::steady_clock::now();
  uint32_t sent = 0, got = 0;
  while (got < kBatch) {
    while (sent < kBatch && sent - got < kWindow) {
      there.put(pkt.data(), pkt.size());
      sent++;
    }
    back.take(in.data());
    got++;
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  peer.join();
  return s;
}

void BM_BaselineMemcpyRing(benchmark::State &st) {
  const uint32_t size = (uint32_t)st.range(0);
  for (auto _ : st) {
    double s = -1;
    std::atomic<bool> done{false};
    std::thread t([&] {
      s = ring_batch(size);
      done = true;
    });
    while (!done) time_sleep_ms(1);
    t.join();
    st.SetIterationTime(s);
  }
  st.SetItemsProcessed(st.iterations() * kBatch);
  st.SetBytesProcessed(st.iterations() * kBatch * size * 2);
}
BENCHMARK(BM_BaselineMemcpyRing)->Arg(64)->Arg(576)->Arg(1500)->UseManualTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  testsupport::TempDir dir("dmux_bench_");
  g_dir = &dir;
  g_sock = dir.path() + "/rmnet0";
  std::string err;
  if (!modem_net::configure(0, "unix:" + g_sock, err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  testsupport::InProcessImageOptions opt = bench::host_clock_options();
  return testsupport::run_in_process_image(
      [] {
        rmnet_bam_set_rx_hook(echo);
        for (int i = 0; i < 500 && modem_a2_channel_state(0) != 3; i++) time_sleep_ms(10);
        bench::RatioReporter rep;
        benchmark::RunSpecifiedBenchmarks(&rep);
        for (const char *sz : {"64", "576", "1500"}) {
          const std::string what = std::string("data path echo, ") + sz + "-byte packets";
          rep.print_ratio(what.c_str(), std::string("BM_DataPathEcho/") + sz + "/manual_time",
                          std::string("BM_BaselineMemcpyRing/") + sz + "/manual_time");
        }
        benchmark::Shutdown();
      },
      opt);
}
