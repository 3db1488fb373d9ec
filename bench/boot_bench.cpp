// Start-up time and memory of appsimage booted as its own process.
//
// Boot to the first AT OK: from the fork of the process to the first "OK"
// on UART1's pseudo-terminal. The bench asks the control socket for the
// terminal as soon as the socket answers and types "AT\r" every 2 ms from
// then on; the first answer counts. Fresh: a new, empty state folder each
// time (the NAND file is made and the file system formats); warm: the
// folder of an earlier boot that shut down in order. The baseline is the
// host's own floor for the same thing: this program started again as a
// peer that opens a pseudo-terminal, says where it is on a pipe and answers
// "OK" to "AT\r". Ten repetitions each (--benchmark_repetitions), medians
// in the ratio lines ("boot / process start and a terminal round trip").
//
// Memory of idle images: BOOT_BENCH_IMAGES images (default 2; 100 is the
// fleet the figures are quoted for) booted at once on fresh folders and,
// after an orderly shutdown, once more on the same folders (warm); each is
// measured once all its start-up groups are done and BOOT_BENCH_SETTLE_MS
// (default 1000) have passed: RSS and PSS from /proc/PID/smaps_rollup,
// summed over the images (counters rss_mb, pss_mb, with anon_mb and
// file_mb, the PSS shares of anonymous and file-backed pages) and per image
// (rss_mb_each, pss_mb_each). PSS divides each shared page between the
// processes that map it, so the sum is what the fleet costs the host. The
// baseline is a `sleep` process measured the same way; the memory lines
// give the per-image figures beside it.
//
// Fleet (`boot_bench fleet`, nothing else runs): BOOT_BENCH_IMAGES images
// (default 100; 1000 for the long run) booted on fresh folders, at most
// FLEET_WAVE at once (default two per host core), each given until all its
// start-up groups are done; then, after the
// settle time, the fleet's total RSS and PSS and its CPU over a 5 s window
// (FLEET_WINDOW_MS), as cores, from every image thread's run time. An image
// that exits or does not finish start-up is a failure (counter failures);
// the run then fails too. Printed as "fleet:" lines and counters. The first
// image boots alone: when the host's pseudo-terminals or process ids cannot
// hold the fleet (each image takes a few terminals and about a hundred
// threads; a thousand images need kernel.pty.max and kernel.pid_max above
// their defaults), the run says which limit is short and stops there.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "host_threads.h"
#include "host_pty.h"
#include "image_process.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::ImageProcess;

constexpr int kBootLimitMs = 30000;
constexpr int kTypeEveryMs = 2;
constexpr const char *kPeerFlag = "--boot-bench-pty-peer";

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

int env_int(const char *name, int fallback) {
  const char *v = std::getenv(name);
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

// ---- the baseline's peer: a pseudo-terminal that answers "AT\r" ----------

[[noreturn]] void run_pty_peer() {
  const int m = posix_openpt(O_RDWR | O_NOCTTY);
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) _exit(1);
  const char *name = ptsname(m);
  // Opened here as well, so the far end's open is not the first.
  const int keep = testsupport::open_raw_pty(name, 0);
  std::printf("%s\n", name);
  std::fflush(stdout);
  std::string got;
  char buf[256];
  for (;;) {
    const ssize_t n = read(m, buf, sizeof buf);
    if (n <= 0) _exit(0);
    got.append(buf, (size_t)n);
    for (size_t at; (at = got.find("AT\r")) != std::string::npos;) {
      got.erase(0, at + 3);
      if (write(m, "\r\nOK\r\n", 6) != 6) _exit(0);
    }
  }
  (void)keep;
}

// ---- one boot of the image, timed to its first answer -------------------

// A control-socket command; "" while the socket does not answer.
std::string control(const std::string &path, const std::string &line) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  std::string reply;
  if (connect(fd, (sockaddr *)&addr, sizeof addr) == 0) {
    const std::string out = line + "\n";
    if (write(fd, out.data(), out.size()) == (ssize_t)out.size()) {
      char ch;
      while (read(fd, &ch, 1) == 1 && ch != '\n') reply += ch;
    }
  }
  close(fd);
  return reply;
}

pid_t spawn(const std::vector<std::string> &args, int out_fd) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(out_fd >= 0 ? out_fd : devnull, 1);
    dup2(devnull, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

void reap(pid_t pid, int limit_ms) {
  const auto t0 = Clock::now();
  while (ms_since(t0) < limit_ms) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Types "AT\r" on the terminal every few milliseconds until "OK" comes;
// false after the limit.
bool first_ok(const std::string &pty_path, Clock::time_point t0) {
  testsupport::HostPty pty(pty_path);
  if (!pty.ok()) return false;
  auto next = Clock::now();
  while (ms_since(t0) < kBootLimitMs) {
    if (Clock::now() >= next) {
      pty.send("AT\r");
      next = Clock::now() + std::chrono::milliseconds(kTypeEveryMs);
    }
    pty.drain(1);
    if (pty.got().find("OK") != std::string::npos) return true;
  }
  return false;
}

// Milliseconds from the fork to the first OK of an image on state; 0 when
// it never came. The image is then shut down.
double boot_to_ok(const std::string &state) {
  const std::string ctl = state + "/control.sock";
  unlink(ctl.c_str());
  const auto t0 = Clock::now();
  const pid_t pid =
      spawn({testsupport::appsimage_path(), "--state", state, "--control", ctl}, -1);
  std::string pty;
  while (pty.empty() && ms_since(t0) < kBootLimitMs) {
    pty = testsupport::json_string(control(ctl, "uart 1 info"), "host");
    if (pty.empty()) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const bool ok = !pty.empty() && first_ok(pty, t0);
  const double ms = ms_since(t0);
  // Start-up ends before the shutdown, so the folder is whole for the next
  // (warm) boot.
  const auto wait0 = Clock::now();
  while (control(ctl, "status").find("\"all_groups_done\":true") == std::string::npos && ms_since(wait0) < kBootLimitMs)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  control(ctl, "shutdown");
  reap(pid, 20000);
  return ok ? ms : 0;
}

void report_ms(benchmark::State &st, double ms) {
  if (ms <= 0) {
    bench::fail(st, "no OK within the limit");
    return;
  }
  st.SetIterationTime(ms / 1000);
  st.counters["ms"] = ms;
}

void BM_BootFresh(benchmark::State &st) {
  if (bench::stopped(st)) return;
  for (auto _ : st) {
    testsupport::TempDir dir("boot_bench_");
    report_ms(st, boot_to_ok(dir.path()));
  }
}

testsupport::TempDir *g_warm;

void BM_BootWarm(benchmark::State &st) {
  if (bench::stopped(st)) return;
  if (!g_warm) {
    g_warm = new testsupport::TempDir("boot_bench_warm_");
    boot_to_ok(g_warm->path());  // the folder's first (fresh) boot
  }
  for (auto _ : st) report_ms(st, boot_to_ok(g_warm->path()));
}

void BM_BaselinePtyPeer(benchmark::State &st) {
  if (bench::stopped(st)) return;
  for (auto _ : st) {
    int p[2];
    if (pipe(p) != 0) {
      bench::fail(st, "no pipe");
      return;
    }
    const auto t0 = Clock::now();
    const pid_t pid = spawn({"/proc/self/exe", kPeerFlag}, p[1]);
    close(p[1]);
    std::string name;
    char ch;
    while (read(p[0], &ch, 1) == 1 && ch != '\n') name += ch;
    const bool ok = first_ok(name, t0);
    const double ms = ms_since(t0);
    close(p[0]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    report_ms(st, ok ? ms : 0);
  }
}

// ---- memory of idle images ------------------------------------------------

struct Mem {
  double rss_kb = 0, pss_kb = 0, anon_kb = 0, file_kb = 0;
};

Mem mem_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Mem m;
  std::string key;
  double kb;
  std::string unit;
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream l(line);
    if (!(l >> key >> kb)) continue;
    if (key == "Rss:") m.rss_kb = kb;
    else if (key == "Pss:") m.pss_kb = kb;
    else if (key == "Pss_Anon:") m.anon_kb = kb;
    else if (key == "Pss_File:") m.file_kb = kb;
  }
  return m;
}

void report_mem(benchmark::State &st, const std::vector<pid_t> &pids) {
  Mem sum;
  for (pid_t p : pids) {
    const Mem m = mem_of(p);
    sum.rss_kb += m.rss_kb;
    sum.pss_kb += m.pss_kb;
    sum.anon_kb += m.anon_kb;
    sum.file_kb += m.file_kb;
  }
  const double n = (double)pids.size();
  // The iteration's "time" is the PSS per process in kB (as µs), so the
  // ratio line compares memory.
  st.SetIterationTime(sum.pss_kb / n / 1e6);
  st.counters["images"] = n;
  st.counters["rss_mb"] = sum.rss_kb / 1024;
  st.counters["pss_mb"] = sum.pss_kb / 1024;
  st.counters["anon_mb"] = sum.anon_kb / 1024;
  st.counters["file_mb"] = sum.file_kb / 1024;
  st.counters["rss_mb_each"] = sum.rss_kb / 1024 / n;
  st.counters["pss_mb_each"] = sum.pss_kb / 1024 / n;
}

// The fresh images of the last run: shut down, their folders kept for the
// warm run (an image still running when they go is killed).
std::vector<std::unique_ptr<ImageProcess>> g_fresh;

bool boot_all(std::vector<std::unique_ptr<ImageProcess>> &imgs, const std::vector<std::string> &states) {
  const int n = env_int("BOOT_BENCH_IMAGES", 2);
  for (int i = 0; i < n; i++)
    imgs.push_back(std::make_unique<ImageProcess>(
        states.empty() ? std::vector<std::string>{} : std::vector<std::string>{"--state", states[(size_t)i]}));
  bool ok = true;
  for (auto &img : imgs) ok = img->wait_status("\"all_groups_done\":true", 120000) && ok;
  std::this_thread::sleep_for(std::chrono::milliseconds(env_int("BOOT_BENCH_SETTLE_MS", 1000)));
  return ok;
}

std::vector<pid_t> pids_of(const std::vector<std::unique_ptr<ImageProcess>> &imgs) {
  std::vector<pid_t> pids;
  for (const auto &img : imgs) pids.push_back(img->pid());
  return pids;
}

void shut_down(std::vector<std::unique_ptr<ImageProcess>> &imgs) {
  for (auto &img : imgs) img->command("shutdown");
  for (auto &img : imgs) img->wait_exit(30000);
}

void BM_MemoryFresh(benchmark::State &st) {
  for (auto _ : st) {
    g_fresh.clear();
    if (!boot_all(g_fresh, {})) {
      st.SkipWithError("an image did not finish start-up");
      return;
    }
    report_mem(st, pids_of(g_fresh));
    shut_down(g_fresh);
  }
}

void BM_MemoryWarm(benchmark::State &st) {
  std::vector<std::string> states;
  for (const auto &img : g_fresh) states.push_back(img->state_dir());
  if (states.empty()) {
    st.SkipWithError("no fresh images to boot again");
    return;
  }
  for (auto _ : st) {
    std::vector<std::unique_ptr<ImageProcess>> warm;
    if (!boot_all(warm, states)) {
      st.SkipWithError("an image did not finish start-up");
      return;
    }
    report_mem(st, pids_of(warm));
    shut_down(warm);
  }
}

void BM_BaselineSleepMemory(benchmark::State &st) {
  for (auto _ : st) {
    const pid_t pid = spawn({"/bin/sleep", "600"}, -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    report_mem(st, {pid});
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// ---- a fleet of idle images ------------------------------------------------

// Seconds of CPU a process's threads have run (the scheduler's own
// nanosecond figures: a tick count is too coarse for an idle image).
double cpu_s_of(pid_t pid) {
  double ns = 0;
  for (const auto &[tid, t] : bench::host_threads(pid)) ns += t.cpu_ns;
  return ns / 1e9;
}

long read_long(const char *path) {
  long v = -1;
  std::ifstream(path) >> v;
  return v;
}

// Pseudo-terminals a process holds: its descriptors open on the master
// multiplexer, one per terminal it made.
long pty_masters_of(pid_t pid) {
  long n = 0;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto &fd : std::filesystem::directory_iterator(fds, ec)) {
    const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.find("ptmx") != std::string::npos) n++;
  }
  return n;
}

// What keeps n images of `ptys` pseudo-terminals and `threads` threads each
// from running on this host ("" when they fit): the kernel's limits, which
// a long run raises beforehand (sysctl kernel.pty.max, kernel.pid_max,
// kernel.threads-max). Only the fleet's own needs count against them: the
// host's counts of terminals and threads in use are those of every
// namespace (a container's limits are not), and a busy host's would refuse
// a fleet of three; a fleet that does run into a limit shows as failures.
std::string fleet_short_of(int n, long ptys, long threads) {
  std::string out;
  const auto need = [&](const char *name, long limit, long wanted) {
    if (limit < 0 || wanted <= limit) return;
    out += std::string(out.empty() ? "" : "; ") + name + " " + std::to_string(limit) + " is short of the " +
           std::to_string(wanted) + " this fleet needs";
  };
  need("kernel.pty.max", read_long("/proc/sys/kernel/pty/max"), ptys * n);
  need("kernel.pid_max", read_long("/proc/sys/kernel/pid_max"), threads * n);
  need("kernel.threads-max", read_long("/proc/sys/kernel/threads-max"), threads * n);
  return out;
}

void BM_Fleet(benchmark::State &st) {
  const int n = env_int("BOOT_BENCH_IMAGES", 100);
  // Each image holds a control connection here; a thousand need the hard limit.
  rlimit fds{};
  if (getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur < fds.rlim_max) {
    fds.rlim_cur = fds.rlim_max;
    setrlimit(RLIMIT_NOFILE, &fds);
  }
  for (auto _ : st) {
    const auto t0 = Clock::now();
    std::vector<std::unique_ptr<ImageProcess>> imgs;
    // One image first: what it takes of the host's pseudo-terminals and
    // process ids tells whether the rest fit, before a thousand images run
    // into a limit at once.
    imgs.push_back(std::make_unique<ImageProcess>());
    if (!imgs.front()->wait_status("\"all_groups_done\":true", 300000)) {
      st.SkipWithError("the first image did not finish start-up");
      shut_down(imgs);
      return;
    }
    const std::string short_of = fleet_short_of(n, pty_masters_of(imgs.front()->pid()),
                                                (long)bench::host_threads(imgs.front()->pid()).size());
    if (!short_of.empty()) {
      std::printf("fleet: %s\n", short_of.c_str());
      st.SkipWithError(short_of.c_str());
      shut_down(imgs);
      return;
    }
    // At most FLEET_WAVE images (default two per host core) start up at
    // once, the next as soon as one is done: a thousand boots at once would
    // starve every image of the host for seconds, past its watchdog's slack.
    const int wave = std::max(1, env_int("FLEET_WAVE", 2 * (int)std::thread::hardware_concurrency()));
    std::vector<pid_t> up{imgs.front()->pid()};
    int failures = 0;
    size_t waited = 1;
    const auto wait_next = [&] {
      if (imgs[waited]->wait_status("\"all_groups_done\":true", 300000))
        up.push_back(imgs[waited]->pid());
      else
        failures++;
      waited++;
    };
    for (int i = 1; i < n; i++) {
      if ((int)(imgs.size() - waited) >= wave) wait_next();
      imgs.push_back(std::make_unique<ImageProcess>());
    }
    while (waited < imgs.size()) wait_next();
    const double boot_s = ms_since(t0) / 1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(env_int("BOOT_BENCH_SETTLE_MS", 1000)));
    const int window_ms = env_int("FLEET_WINDOW_MS", 5000);
    double cpu0 = 0, cpu1 = 0;
    for (pid_t p : up) cpu0 += cpu_s_of(p);
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(window_ms));
    for (pid_t p : up) cpu1 += cpu_s_of(p);
    const double cores = (cpu1 - cpu0) / (ms_since(w0) / 1000);
    for (pid_t p : up)
      if (kill(p, 0) != 0) failures++;
    report_mem(st, up);
    st.counters["images"] = n;
    st.counters["failures"] = failures;
    st.counters["cores"] = cores;
    st.counters["boot_s"] = boot_s;
    std::printf("fleet: %d images, %d failures, all up in %.1f s; total PSS %.1f MB, RSS %.1f MB; CPU %.4f cores\n", n,
                failures, boot_s, st.counters["pss_mb"].value, st.counters["rss_mb"].value, cores);
    if (failures) st.SkipWithError("an image failed to boot or exited");
    shut_down(imgs);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], kPeerFlag) == 0) run_pty_peer();
  if (argc >= 2 && std::strcmp(argv[1], "fleet") == 0) {
    argv[1] = argv[0];
    bench::initialize_with_repetitions(argc - 1, argv + 1, 1);
    benchmark::RegisterBenchmark("fleet", BM_Fleet)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
    bench::RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    return rep.report_unmeasured() ? 1 : 0;
  }
  bench::initialize_with_repetitions(argc, argv, 10);
  benchmark::RegisterBenchmark("boot_fresh", BM_BootFresh)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("boot_warm", BM_BootWarm)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("boot_baseline_pty_peer", BM_BaselinePtyPeer)
      ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("memory_fresh", BM_MemoryFresh)
      ->UseManualTime()->Iterations(1)->Repetitions(1)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("memory_warm", BM_MemoryWarm)
      ->UseManualTime()->Iterations(1)->Repetitions(1)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("memory_baseline_sleep", BM_BaselineSleepMemory)
      ->UseManualTime()->Iterations(1)->Repetitions(1)->Unit(benchmark::kMicrosecond);
  bench::RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  rep.print_ratio("boot to first AT OK, fresh / process and pty round trip", "boot_fresh/iterations:1/manual_time",
                  "boot_baseline_pty_peer/iterations:1/manual_time");
  rep.print_ratio("boot to first AT OK, warm / process and pty round trip", "boot_warm/iterations:1/manual_time",
                  "boot_baseline_pty_peer/iterations:1/manual_time");
  rep.print_ratio("PSS per idle image, fresh / sleep", "memory_fresh/iterations:1/repeats:1/manual_time",
                  "memory_baseline_sleep/iterations:1/repeats:1/manual_time");
  rep.print_ratio("PSS per idle image, warm / sleep", "memory_warm/iterations:1/repeats:1/manual_time",
                  "memory_baseline_sleep/iterations:1/repeats:1/manual_time");
  g_fresh.clear();
  delete g_warm;
  benchmark::Shutdown();
  // A benchmark that gave no figure fails the run.
  return rep.report_unmeasured() ? 1 : 0;
}
