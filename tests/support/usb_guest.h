// A Linux guest as the module's USB host: qemu-system-x86_64 under TCG
// boots Debian's kernel with the initramfs of usb_guest/ (built once per
// build tree by usb_guest/make_initramfs.py). The guest attaches a USB/IP
// device at 10.0.2.2:PORT (the host's 127.0.0.1 through user-mode
// networking), binds the option serial driver and runs an exchange on the
// modem's ttyUSB; its results are "GUEST: ..." lines on its serial console,
// which is this process's pipe. Every wait is bounded on the host's clock.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "exec_argv.h"
#include "host_command.h"

namespace testsupport {

// A child process whose standard input is ours to write and whose standard
// output and error come back on one pipe. Killed when it goes out of scope.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string> &argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    const ExecArgv args(argv);
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      setpgid(0, 0);
      args.exec();
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;
  ~ChildProcess() {
    stop();
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }

  bool started() const { return pid_ > 0; }
  // Waits until `want` is in what the child printed after `from`; -> its
  // offset, or npos when `ms` pass or the child ends first.
  size_t wait_for(const std::string &want, int ms, size_t from = 0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const size_t at = got_.find(want, from);
      if (at != std::string::npos) return at;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return std::string::npos;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, (int)left.count()) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n > 0) {
        got_.append(buf, (size_t)n);
      } else if (n == 0) {
        close(out_);
        out_ = -1;
      }
    }
  }
  // Waits for a whole line holding `want` (after `from`); -> the line,
  // or "" when none came in `ms`.
  std::string wait_line(const std::string &want, int ms, size_t from = 0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    const size_t at = wait_for(want, ms, from);
    if (at == std::string::npos) return "";
    const int left = (int)std::max<long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    const size_t nl = wait_for("\n", left, at);
    if (nl == std::string::npos) return "";
    const size_t start = got_.rfind('\n', at);
    return got_.substr(start == std::string::npos ? 0 : start + 1, nl - (start == std::string::npos ? 0 : start + 1));
  }
  void send(const std::string &s) {
    if (in_ >= 0 && write(in_, s.data(), s.size()) < 0) {
    }
  }
  // Waits up to `ms` for the child to end by itself, then kills it.
  void stop(int ms = 0) {
    if (pid_ <= 0) return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= end) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      usleep(20000);
    }
    pid_ = -1;
  }
  const std::string &output() const { return got_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string got_;
};

struct UsbGuestFiles {
  std::string kernel;
  std::string initramfs;
  std::string error;  // non-empty: the guest cannot run, and why
};

// Builds (or finds cached) a guest's initramfs in the build tree with its
// maker (usb_guest/make_initramfs.py, or mm_guest's for the
// connection-manager guest).
inline UsbGuestFiles guest_files(const std::string &maker) {
  UsbGuestFiles f;
  if (run_host("command -v qemu-system-x86_64 >/dev/null && echo yes").find("yes") == std::string::npos) {
    f.error = "no qemu-system-x86_64 (scripts/deps installs qemu-system-x86)";
    return f;
  }
  int status = -1;
  const std::string out =
      run_host("/usr/bin/python3 " + maker + " " USB_GUEST_KERNEL_DIR " " USB_GUEST_BUILD_DIR " 2>&1", &status);
  if (status != 0) {
    f.error = out.empty() ? "the guest's initramfs could not be built (scripts/deps unpacks its kernel)" : out;
    return f;
  }
  const size_t nl = out.find('\n');
  f.kernel = out.substr(0, nl);
  f.initramfs = out.substr(nl + 1, out.find('\n', nl + 1) - nl - 1);
  return f;
}
inline UsbGuestFiles usb_guest_files() { return guest_files(USB_GUEST_DIR "/make_initramfs.py"); }

// Boots the guest; `params` are its fwt.* settings (usb_guest/init).
// forward_port: a TCP port of the host's 127.0.0.1 that qemu forwards to
// the same port of the guest (0: none). second_serial: a host tty (a
// module's UART pty) that becomes the guest's ttyS1 ("": none). memory_mb:
// the guest's memory, which holds its whole root.
inline std::vector<std::string> usb_guest_command(const UsbGuestFiles &f, const std::string &params,
                                                  int forward_port = 0, const std::string &second_serial = "",
                                                  int memory_mb = 512) {
  std::string net = "user,id=n0";
  if (forward_port > 0) {
    const std::string p = std::to_string(forward_port);
    net += ",hostfwd=tcp:127.0.0.1:" + p + "-:" + p;
  }
  std::vector<std::string> cmd = {"qemu-system-x86_64", "-accel", "tcg", "-m", std::to_string(memory_mb),
                                  "-display", "none", "-serial", "stdio"};
  if (!second_serial.empty()) cmd.insert(cmd.end(), {"-serial", second_serial});
  // no_timer_check: the guest kernel's check that the timer interrupt
  // ticks counts ticks in a short busy loop, which an emulated CPU starved
  // by a loaded host fails ("IO-APIC + timer doesn't work", a panic).
  cmd.insert(cmd.end(), {"-monitor", "none", "-no-reboot", "-kernel", f.kernel, "-initrd", f.initramfs, "-append",
                         "console=ttyS0 loglevel=4 panic=-1 no_timer_check " + params, "-netdev", net, "-device", "virtio-net-pci,netdev=n0,romfile="});
  return cmd;
}

}  // namespace testsupport
