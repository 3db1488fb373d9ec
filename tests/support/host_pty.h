// The host end of one of the image's UART pseudo-terminals, opened raw as
// a terminal program would: writes that wait out a full line, and reads
// collected into got() until a text arrives or the time is up.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace testsupport {

// The host's end of a pty opened raw (extra open flags in `flags`); -1
// when it cannot be opened.
inline int open_raw_pty(const char *path, int flags) {
  const int fd = open(path, O_RDWR | O_NOCTTY | flags);
  if (fd < 0) return fd;
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// A pty the test makes and holds for the image's UART (handed over as
// "--uartN" spec() with fds() inherited): the image's end of the line,
// whose closing at the image's exit would hang the host's end up and
// discard what the host had not read yet, stays open here, so what left
// the module before a reset or a power cut can still be read from path().
class HeldPty {
 public:
  HeldPty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 || !ptsname(master_)) {
      close_all();
      return;
    }
    path_ = ptsname(master_);
    slave_ = open_raw_pty(path_.c_str(), O_CLOEXEC);
    if (slave_ < 0) close_all();
  }
  ~HeldPty() { close_all(); }
  HeldPty(const HeldPty &) = delete;
  HeldPty &operator=(const HeldPty &) = delete;

  bool ok() const { return master_ >= 0; }
  const std::string &path() const { return path_; }
  std::string spec() const { return "ptyfd:" + std::to_string(master_) + "," + std::to_string(slave_); }
  std::vector<int> fds() const { return {master_, slave_}; }

 private:
  void close_all() {
    for (int *fd : {&master_, &slave_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }
  int master_ = -1, slave_ = -1;
  std::string path_;
};

class HostPty {
 public:
  // Close-on-exec: a child the test starts meanwhile must not hold the
  // port open, or the image never sees the host close it (DTR down).
  explicit HostPty(const std::string &path) : fd_(open_raw_pty(path.c_str(), O_NONBLOCK | O_CLOEXEC)) {}
  ~HostPty() {
    if (fd_ >= 0) close(fd_);
  }
  HostPty(const HostPty &) = delete;
  HostPty &operator=(const HostPty &) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Writes the whole text, waiting while the line is full; false when the
  // image's end has gone (a pty whose other end is closed fails every
  // write with EIO and polls ready at once: retrying it would spin for
  // ever) or nothing more could be written for 30 s.
  bool send(const std::string &s) {
    size_t off = 0;
    auto last_progress = std::chrono::steady_clock::now();
    while (off < s.size()) {
      ssize_t n = write(fd_, s.data() + off, s.size() - off);
      if (n > 0) {
        off += (size_t)n;
        last_progress = std::chrono::steady_clock::now();
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      if (std::chrono::steady_clock::now() - last_progress > std::chrono::seconds(30)) return false;
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, kPollSliceMs);
      drain(0);  // keep the echo moving while the host side is full
    }
    return true;
  }

  // Reads until the text arrives (true) or the time is up.
  bool read_until(const std::string &text, int timeout_ms) {
    const auto t0 = std::chrono::steady_clock::now();
    while (got_.find(text) == std::string::npos) {
      const int left = timeout_ms - (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - t0)
                                        .count();
      if (left <= 0) return false;
      drain(left < kPollSliceMs ? left : kPollSliceMs);
    }
    return true;
  }

  // Reads whatever comes within the time.
  void drain(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) got_.append(buf, (size_t)n);
  }

  // Sends a command line and reads until `want` or "ERROR" arrives or the
  // time is up; returns what arrived.
  std::string command(const std::string &line, const std::string &want = "OK", int timeout_ms = 5000) {
    clear();
    send(line);
    const auto t0 = std::chrono::steady_clock::now();
    while (got_.find(want) == std::string::npos && got_.find("ERROR") == std::string::npos) {
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      if (spent.count() > timeout_ms) break;
      drain(kPollSliceMs);
    }
    return got_;
  }

  // Sends a command line and reads up to its final result: OK, or a whole
  // ERROR / +CME ERROR line (not cut inside its number), or the time-out;
  // returns what arrived.
  std::string command_final(const std::string &line, int timeout_ms = 15000) {
    clear();
    send(line);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      const size_t e = got_.find("ERROR");
      if (got_.find("\r\nOK\r\n") != std::string::npos ||
          (e != std::string::npos && got_.find("\r\n", e) != std::string::npos))
        break;
      drain(5);
    }
    return got_;
  }

  void clear() { got_.clear(); }
  const std::string &got() const { return got_; }

 private:
  static constexpr int kPollSliceMs = 50;
  int fd_ = -1;
  std::string got_;
};

// Bytes of any value, none of them the escape character, so that a data
// stream never holds an escape sequence.
inline std::string stream_bytes(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = (char)(x >> 24);
    if (s[i] == '+') s[i] = '-';
  }
  return s;
}

// Sends all of out through fd while reading what comes back, until as many
// bytes as were sent came back or nothing moved for idle_ms. With read
// false the host only writes (it stops reading) and returns once the
// writes have stopped moving for idle_ms.
inline std::string pump(int fd, const std::string &out, bool read_back, int idle_ms = 10000) {
  std::string in;
  size_t sent = 0;
  auto last = std::chrono::steady_clock::now();
  while (read_back ? in.size() < out.size() : sent < out.size()) {
    pollfd p{fd, (short)((read_back ? POLLIN : 0) | (sent < out.size() ? POLLOUT : 0)), 0};
    poll(&p, 1, 20);
    bool moved = false;
    if (sent < out.size()) {
      const ssize_t n = write(fd, out.data() + sent, std::min<size_t>(out.size() - sent, 4096));
      if (n > 0) {
        sent += (size_t)n;
        moved = true;
      }
    }
    if (read_back) {
      char buf[8192];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        in.append(buf, (size_t)n);
        moved = true;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (moved) last = now;
    if (now - last > std::chrono::milliseconds(idle_ms)) break;
  }
  if (!read_back) in.assign(out, 0, sent);  // what the host got rid of
  return in;
}

}  // namespace testsupport
