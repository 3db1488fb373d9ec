// Debug console: the output port every debug line goes through.
//
// Lines are kept in a bounded ring (oldest dropped first) that tests and the
// control socket read back, appended to the console file when one is set and
// copied to stderr when echo is on. One lock covers the ring, the file and
// the echo so that lines from different threads never interleave; waiters
// (outside host threads only) sleep on a condition variable.
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>

#include "hw/hw.h"
#include "hw_internal.h"

namespace {

std::mutex g_lock;
std::condition_variable g_cv;
std::deque<std::string> g_ring;
uint64_t g_seq = 0;  // lines ever written; the ring holds the last g_ring.size()
FILE *g_file = nullptr;
std::string g_path;     // the console file's name, for rotating it
long g_file_bytes = 0;  // its size as far as this process knows
bool g_echo = false;
constexpr size_t kResetTailLines = 60;  // copied to stderr by a reset nobody else records

// Keeps the console file bounded across boots and long runs: once it holds
// HW_CONSOLE_FILE_MAX_BYTES it becomes "<path>.1", the older ones shift up
// to "<path>.HW_CONSOLE_FILE_KEEP" (the oldest dropped) and a new file starts.
void rotate_locked() {
  if (g_file) std::fclose(g_file);
  g_file = nullptr;
  for (unsigned i = HW_CONSOLE_FILE_KEEP; i > 1; i--)
    std::rename((g_path + "." + std::to_string(i - 1)).c_str(),
                (g_path + "." + std::to_string(i)).c_str());
  std::rename(g_path.c_str(), (g_path + ".1").c_str());
  g_file = std::fopen(g_path.c_str(), "a");
  g_file_bytes = 0;
}

void open_file_locked(const char *path) {
  if (g_file) std::fclose(g_file);
  g_file = nullptr;
  g_path = path ? path : "";
  g_file_bytes = 0;
  if (!path) return;
  g_file = std::fopen(path, "a");
  if (!g_file) return;
  std::fseek(g_file, 0, SEEK_END);
  g_file_bytes = std::ftell(g_file);
  if (g_file_bytes >= (long)HW_CONSOLE_FILE_MAX_BYTES) rotate_locked();
}

void add_line_locked(const char *s, size_t n) {
  if (n > HW_CONSOLE_MAX_LINE) n = HW_CONSOLE_MAX_LINE;
  if (n && s[n - 1] == '\r') n--;
  g_ring.emplace_back(s, n);
  if (g_ring.size() > HW_CONSOLE_RING_LINES) g_ring.pop_front();
  g_seq++;
  if (g_file) {
    std::fwrite(s, 1, n, g_file);
    std::fputc('\n', g_file);
    // Flushed per line: the log must survive a crash of the process.
    std::fflush(g_file);
    g_file_bytes += (long)n + 1;
    if (g_file_bytes >= (long)HW_CONSOLE_FILE_MAX_BYTES) rotate_locked();
  }
  if (g_echo) {
    std::fwrite(s, 1, n, stderr);
    std::fputc('\n', stderr);
  }
}

bool ring_has_locked(const char *text, uint64_t from_seq) {
  uint64_t first_seq = g_seq - g_ring.size();
  size_t start = from_seq > first_seq ? (size_t)(from_seq - first_seq) : 0;
  for (size_t i = start; i < g_ring.size(); i++)
    if (g_ring[i].find(text) != std::string::npos) return true;
  return false;
}

}  // namespace

namespace hw_internal {

void console_flush(bool tail_to_stderr) {
  std::lock_guard<std::mutex> g(g_lock);
  if (g_file) std::fflush(g_file);
  if (!tail_to_stderr || g_file || g_echo) return;
  // Nothing else keeps the console (an image booted inside a test
  // process): its last lines are all that tells why the run ended.
  const size_t first = g_ring.size() > kResetTailLines ? g_ring.size() - kResetTailLines : 0;
  // The last line first: it is most often the cause, and a reader that
  // keeps only the head of a long report still sees it.
  std::fputs("--- the console's last lines before the reset", stderr);
  if (!g_ring.empty()) {
    std::fputs(", the last: ", stderr);
    std::fwrite(g_ring.back().data(), 1, g_ring.back().size(), stderr);
  }
  std::fputs(" ---\n", stderr);
  for (size_t i = first; i < g_ring.size(); i++) {
    std::fwrite(g_ring[i].data(), 1, g_ring[i].size(), stderr);
    std::fputc('\n', stderr);
  }
  std::fflush(stderr);
}

}  // namespace hw_internal

extern "C" {

void hw_console_write(const char *line) {
  if (!line) return;
  {
    std::lock_guard<std::mutex> g(g_lock);
    // One line per '\n'; a trailing newline does not make an empty line.
    const char *p = line;
    for (;;) {
      const char *nl = std::strchr(p, '\n');
      if (!nl) {
        if (*p || p == line) add_line_locked(p, std::strlen(p));
        break;
      }
      add_line_locked(p, (size_t)(nl - p));
      p = nl + 1;
      if (!*p) break;
    }
  }
  g_cv.notify_all();
}

void hw_console_set_file(const char *path) {
  std::lock_guard<std::mutex> g(g_lock);
  open_file_locked(path);
}

void hw_console_set_echo(int on) {
  std::lock_guard<std::mutex> g(g_lock);
  g_echo = on != 0;
}

size_t hw_console_snapshot(char *out, size_t size) {
  std::lock_guard<std::mutex> g(g_lock);
  size_t total = 0;
  for (const auto &l : g_ring) total += l.size() + 1;
  if (total) total--;  // no separator after the last line
  if (!out || size == 0) return total;
  // When the buffer is too small the oldest lines are left out, whole.
  size_t first = 0, len = total;
  while (len + 1 > size && first < g_ring.size()) {
    len -= g_ring[first].size() + (first + 1 < g_ring.size() ? 1 : 0);
    first++;
  }
  size_t pos = 0;
  for (size_t i = first; i < g_ring.size(); i++) {
    if (i > first) out[pos++] = '\n';
    std::memcpy(out + pos, g_ring[i].data(), g_ring[i].size());
    pos += g_ring[i].size();
  }
  out[pos] = '\0';
  return pos;
}

int hw_console_wait_for(const char *text, int timeout_ms) {
  if (!text) return 0;
  std::unique_lock<std::mutex> g(g_lock);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  uint64_t checked = 0;
  for (;;) {
    if (ring_has_locked(text, checked)) return 1;
    checked = g_seq;
    if (g_cv.wait_until(g, deadline) == std::cv_status::timeout)
      return ring_has_locked(text, checked) ? 1 : 0;
  }
}

void hw_console_clear(void) {
  std::lock_guard<std::mutex> g(g_lock);
  g_ring.clear();
}

}  // extern "C"
