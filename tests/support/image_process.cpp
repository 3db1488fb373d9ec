#include "image_process.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "exec_argv.h"
#include "host_command.h"

namespace testsupport {
namespace {
using Clock = std::chrono::steady_clock;

int ms_since(Clock::time_point t0) {
  return (int)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// A test that writes to an image (control socket, port, pipe) which has
// just gone gets EPIPE and reports it; the signal would end the whole test
// program with nothing said.
const bool kSigpipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();
}  // namespace

std::string appsimage_path() {
  const char *env = getenv("APPSIMAGE");
  if (env && *env) return env;
#ifdef APPSIMAGE_PATH
  return APPSIMAGE_PATH;
#else
  return "appsimage";
#endif
}

ImageProcess::ImageProcess(std::vector<std::string> extra_args) : ImageProcess(std::move(extra_args), {}) {}

ImageProcess::ImageProcess(std::vector<std::string> extra_args, std::vector<std::string> launcher)
    : ImageProcess(std::move(extra_args), std::move(launcher), {}) {}

ImageProcess::ImageProcess(std::vector<std::string> extra_args, std::vector<std::string> launcher,
                           std::vector<int> inherited) {
  char tmpl[] = "/tmp/appsimage-test-XXXXXX";
  fresh_ = state_ = mkdtemp(tmpl);
  control_ = fresh_ + "/control.sock";
  // The image takes the last "--state": a test's own folder keeps the
  // console, and a failure message must read it there.
  for (size_t i = 0; i + 1 < extra_args.size(); i++)
    if (extra_args[i] == "--state") state_ = extra_args[i + 1];
  std::vector<std::string> args = launcher;
  for (const std::string &a : {appsimage_path(), std::string("--state"), state_, std::string("--control"), control_})
    args.push_back(a);
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  const ExecArgv argv(std::move(args));
  pid_ = fork();
  if (pid_ == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 1);
    for (const int fd : inherited) fcntl(fd, F_SETFD, 0);
    argv.exec();
  }
}

ImageProcess::~ImageProcess() {
  if (fd_ >= 0) close(fd_);
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::string rm = "rm -rf '" + fresh_ + "'";
  if (system(rm.c_str()) != 0) {
  }
}

bool ImageProcess::connect_control(int timeout_ms) {
  auto t0 = Clock::now();
  while (ms_since(t0) < timeout_ms) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, control_.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, (sockaddr *)&addr, sizeof addr) == 0) {
      fd_ = fd;
      return true;
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// An image that powers on again after a sleep keeps its control socket
// but not the connections it had: a command whose connection went is sent
// once more on a new one.
std::string ImageProcess::command(const std::string &line) {
  // An image that takes the line but never answers (a wedged control
  // thread) must fail the test that asked, not hold it until ctest's
  // time-out kills it with nothing said: five minutes is longer than any
  // command takes.
  constexpr int kAnswerMs = 300000;
  for (int attempt = 0; attempt < 2; attempt++) {
    if (fd_ < 0 && !connect_control(10000)) return "";
    std::string out = line + "\n";
    if (write(fd_, out.data(), out.size()) == (ssize_t)out.size()) {
      std::string reply;
      const auto t0 = Clock::now();
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const int left = kAnswerMs - ms_since(t0);
        const int ready = left > 0 ? poll(&p, 1, left) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
          std::fprintf(stderr, "image %d gave no answer to \"%s\" in %d s\n", (int)pid_, line.c_str(),
                       kAnswerMs / 1000);
          close(fd_);
          fd_ = -1;
          return "";
        }
        char ch;
        if (read(fd_, &ch, 1) != 1) break;
        if (ch == '\n') return reply;
        reply += ch;
      }
    }
    close(fd_);
    fd_ = -1;
  }
  return "";
}

bool ImageProcess::wait_status(const std::string &text, int timeout_ms) {
  return wait_reply("status", text, timeout_ms);
}

bool ImageProcess::wait_reply(const std::string &line, const std::string &text, int timeout_ms) {
  auto t0 = Clock::now();
  while (ms_since(t0) < timeout_ms) {
    if (command(line).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool ImageProcess::wait_usb_modem_port(int timeout_ms) {
  return wait_reply("usb info", "\"port\":\"0x0201\",\"bound\":1,\"open\":1,\"enabled\":1", timeout_ms);
}

int ImageProcess::wait_exit(int timeout_ms) {
  if (exited_) return status_;
  auto t0 = Clock::now();
  while (ms_since(t0) < timeout_ms) {
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void ImageProcess::send_signal(int sig) { kill(pid_, sig); }

std::string read_console_log(const std::string &state) {
  // The image rotates the log at its bound: the older parts first. An empty
  // part is skipped (streaming it would fail ss).
  std::stringstream ss;
  for (const char *part : {".3", ".2", ".1", ""}) {
    std::ifstream in(state + "/console.log" + part);
    if (in && in.peek() != std::char_traits<char>::eof()) ss << in.rdbuf();
  }
  return ss.str();
}

std::string ImageProcess::console_log() const { return read_console_log(state_); }

std::string ImageProcess::thread_stacks() const {
  if (pid_ <= 0 || exited_) return "(no image)";
  const std::string cmd = "timeout 120 gdb -p " + std::to_string(pid_) +
                          " -batch -nx -ex 'set pagination off' -ex 'thread apply all bt 30' 2>&1";
  const std::string out = run_host(cmd);
  return out.empty() ? "(gdb gave nothing)" : out;
}

}  // namespace testsupport
