#include "net_namespace.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "exec_argv.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// A holder: sleeps until killed, in the namespaces unshare made for it.
pid_t start_holder(const std::vector<std::string> &argv) {
  const ExecArgv a(argv);
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) dup2(devnull, 0), dup2(devnull, 1), dup2(devnull, 2);
    a.exec();
  }
  return pid;
}

std::string net_ns_of(pid_t pid) {
  char buf[64] = {};
  const std::string link = "/proc/" + std::to_string(pid) + "/ns/net";
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Waits (up to 30 s: fork and exec of a large test process crawl on a
// loaded machine) until pid's network namespace is neither ours nor
// `from`'s: the holder has made its own (a holder started through nsenter
// passes through `from`'s first).
bool wait_new_net_ns(pid_t pid, pid_t from) {
  const std::string ours = net_ns_of(getpid()), old = net_ns_of(from);
  for (int i = 0; i < 3000; i++) {
    const std::string now = net_ns_of(pid);
    if (now.empty()) return false;  // exited: refused
    if (now != old && now != ours) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool alive(pid_t pid) {
  int st;
  return pid > 0 && waitpid(pid, &st, WNOHANG) == 0;
}

}  // namespace

int run_argv(const std::vector<std::string> &argv, std::string *out, int timeout_ms) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const ExecArgv a(argv);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    a.exec();
  }
  close(fds[1]);
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string text;
  bool timed_out = false;
  for (;;) {
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p = {fds[0], POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (timed_out) kill(-pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  if (out) *out = text;
  if (timed_out) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A holder started with argv whose network namespace is new (not that of
// `from`) with its loopback up, or -1. A refusal under load (unshare or
// nsenter failing for want of memory or processes) is tried again a few
// times; a machine that refuses namespaces refuses every time.
pid_t NetNamespace::start_checked(const std::vector<std::string> &argv, pid_t from) {
  for (int attempt = 0; attempt < 5; attempt++) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
    holder_ = start_holder(argv);
    if (holder_ > 0 && wait_new_net_ns(holder_, from) && run("ip link set lo up") == 0) return holder_;
    if (holder_ > 0) stop(holder_);
    holder_ = -1;
  }
  return -1;
}

NetNamespace::NetNamespace() { start_checked({"unshare", "-rn", "sleep", "infinity"}, getpid()); }

NetNamespace::NetNamespace(const NetNamespace &parent, int) {
  std::vector<std::string> argv = parent.launcher();
  // Only the user namespace of the parent: the new one gets its own network.
  argv.erase(argv.begin() + 4);  // "-n"
  for (const char *a : {"unshare", "-n", "sleep", "infinity"}) argv.push_back(a);
  start_checked(argv, parent.holder_);
}

NetNamespace::~NetNamespace() {
  stop_capture();
  children_.clear();
  if (holder_ > 0) stop(holder_);
}

std::vector<std::string> NetNamespace::launcher() const {
  return {"nsenter", "-t", std::to_string(holder_), "-U", "-n", "--preserve-credentials"};
}

bool NetNamespace::wait_listening(const std::string &address_port, bool udp, int timeout_ms) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const std::string want = address_port[0] == ':' ? address_port + " " : " " + address_port + " ";
  do {
    std::string out;
    run(udp ? "ss -uln" : "ss -ltn", &out, 5000);
    if (out.find(want) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

int NetNamespace::run(const std::string &command, std::string *out, int timeout_ms) const {
  std::vector<std::string> argv = launcher();
  for (const char *a : {"sh", "-c"}) argv.push_back(a);
  argv.push_back(command);
  return run_argv(argv, out, timeout_ms);
}

pid_t NetNamespace::spawn(const std::string &command, const std::string &log_file) const {
  std::vector<std::string> argv = launcher();
  for (const char *a : {"sh", "-c"}) argv.push_back(a);
  argv.push_back(command);
  const ExecArgv a(std::move(argv));
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const int fd = open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) dup2(fd, 1), dup2(fd, 2);
    a.exec();
  }
  return pid;
}

NetNamespace *NetNamespace::child(size_t i) {
  while (ok() && children_.size() <= i) {
    std::unique_ptr<NetNamespace> c(new NetNamespace(*this, 0));
    if (!c->ok()) return nullptr;
    children_.push_back(std::move(c));
  }
  return i < children_.size() ? children_[i].get() : nullptr;
}

bool NetNamespace::capture(const std::string &iface, const std::string &file) {
  if (geteuid() != 0 || capture_ > 0) return false;
  capture_file_ = file;
  const std::string log_file = file + ".log";
  const ExecArgv a({"nsenter", "-t", std::to_string(holder_), "-n", "tcpdump", "-U", "--immediate-mode", "-n", "-i",
                    iface, "-w", file});
  capture_ = fork();
  if (capture_ == 0) {
    setpgid(0, 0);
    const int devnull = open("/dev/null", O_RDWR);
    const int log = open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (devnull >= 0) dup2(devnull, 0), dup2(log >= 0 ? log : devnull, 1), dup2(log >= 0 ? log : devnull, 2);
    a.exec();
  }
  // tcpdump writes the file's header once it listens.
  for (int i = 0; i < 200; i++) {
    if (access(file.c_str(), F_OK) == 0) return true;
    if (!alive(capture_)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop_capture();
  return false;
}

void NetNamespace::stop_capture() {
  if (capture_ <= 0) return;
  // A packet the kernel already handed to the capture socket may not be in
  // the file yet on a loaded host, and a stopped tcpdump drops it: stop only
  // once the file has stopped growing for 200 ms (at most 3 s).
  off_t last = -1;
  int still = 0;
  for (int i = 0; i < 60 && still < 4; i++) {
    struct stat st {};
    const off_t now = stat(capture_file_.c_str(), &st) == 0 ? st.st_size : -1;
    still = now == last ? still + 1 : 0;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop(capture_);
  capture_ = -1;
}

void NetNamespace::stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  kill(-pid, SIGTERM);
  for (int i = 0; i < 100; i++) {
    int st;
    if (waitpid(pid, &st, WNOHANG) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace testsupport
