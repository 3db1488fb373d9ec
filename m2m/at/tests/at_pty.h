// The whole image booted in-process (real time, or virtual time when asked)
// with the AT engine, and the host's end of UART1's pseudo-terminal in raw
// mode, so a test types AT commands exactly as a terminal program would.
//
// The image runs on a host thread of its own; its scenario thread makes the
// pty, runs the test's set-up on a kernel thread (for example registering a
// test module's commands), then waits until the test is done.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "at_port.h"
#include "hw/uart.h"
#include "in_process_image.h"
#include "ymra_atp.h"
#include "zelt.h"

namespace attest {

class AtPty {
 public:
  // virtual_time: the image's clock jumps to its next deadline whenever
  // every thread waits (a firmware timer of a minute costs nothing); the
  // test's own waits stay in host time.
  explicit AtPty(std::function<void()> setup = {}, bool virtual_time = false) : setup_(std::move(setup)) {
    image_ = std::thread([this, virtual_time] {
      testsupport::InProcessImageOptions o;
      o.virtual_time = virtual_time;
      testsupport::run_in_process_image(
          [this] {
            hw_uart_configure_host(1, "pty");
            path_ = hw_uart_host_path(1);
            wait_for_engine();
            if (setup_) setup_();
            ready_ = true;
            while (!done_) zelt_sleep(1);
          },
          o);
    });
    while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    fd_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ >= 0) {
      termios t{};
      tcgetattr(fd_, &t);
      cfmakeraw(&t);
      tcsetattr(fd_, TCSANOW, &t);
    }
  }
  ~AtPty() {
    if (fd_ >= 0) ::close(fd_);
    done_ = true;
    image_.join();
  }
  AtPty(const AtPty &) = delete;
  AtPty &operator=(const AtPty &) = delete;

  bool ok() const { return fd_ >= 0; }

  void send(const std::string &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  // Reads until `want` has arrived (returns everything read, including
  // it) or the time is up (returns what arrived).
  std::string expect(const std::string &want, int timeout_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (buf_.find(want) == std::string::npos) {
      if (!pull_before(end)) break;
    }
    const size_t at = buf_.find(want);
    if (at == std::string::npos) return take_all();
    std::string out = buf_.substr(0, at + want.size());
    buf_.erase(0, at + want.size());
    return out;
  }

  // Everything that arrives within ms.
  std::string drain(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (pull_before(end)) {
    }
    return take_all();
  }

  // Sends a line and returns the answer up to the end of its final result
  // (OK, ERROR, +CME/+CMS ERROR; verbose), or whatever arrived in time.
  std::string command(const std::string &line, int timeout_ms = 5000) {
    send(line);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      size_t cut = std::string::npos;
      auto consider = [&](size_t at, size_t len) {
        if (at != std::string::npos && (cut == std::string::npos || at + len < cut)) cut = at + len;
      };
      consider(buf_.find("\r\nOK\r\n"), 6);
      consider(buf_.find("\r\nERROR\r\n"), 9);
      const size_t e = buf_.find("ERROR: ");
      if (e != std::string::npos) consider(buf_.find("\r\n", e), 2);
      if (cut != std::string::npos) {
        std::string out = buf_.substr(0, cut);
        buf_.erase(0, cut);
        return out;
      }
      if (!pull_before(end)) break;
    }
    return take_all();
  }

  // The main task opens the engine's handle and binds the AT ports only
  // after every start-up group has finished, so the scenario can start
  // first: wait (bounded) until UART1's AT port is bound.
  static void wait_for_engine() {
    ymra_atp_handle_t h = nullptr;
    for (int i = 0; i < 10000; i++) {
      if (ymra_atp_get_atp_handle(&h) == 1 && AT_PORT_TABLE[1].port_type != AT_PORT_NONE) return;
      zelt_sleep(1);
    }
  }

 private:
  // Reads what arrives within the time left before end (at most one poll
  // slice); false when the time is already up.
  bool pull_before(std::chrono::steady_clock::time_point end) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pull(static_cast<int>(left));
    return true;
  }

  std::string take_all() {
    std::string out;
    out.swap(buf_);
    return out;
  }

  void pull(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms > 50 ? 50 : timeout_ms) <= 0) return;
    char tmp[512];
    const ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n > 0) buf_.append(tmp, static_cast<size_t>(n));
  }

  std::function<void()> setup_;
  std::thread image_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> done_{false};
  std::string path_;
  int fd_ = -1;
  std::string buf_;
};

}  // namespace attest
