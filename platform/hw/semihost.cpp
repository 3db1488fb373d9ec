// The debug host's semihosting stand-in (hw/semihost.h): a ring of the
// command lines the firmware handed over, under one leaf lock.
#include "hw/semihost.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <string>

namespace {

struct Host {
  std::mutex mu;
  std::deque<std::string> lines;
  uint32_t count = 0;
};
Host &host() {
  static auto *h = new Host;
  return *h;
}

}  // namespace

extern "C" {

int32_t hw_semihost_system(const char *line, size_t len) {
  Host &h = host();
  std::lock_guard<std::mutex> g(h.mu);
  if (len > HW_SEMIHOST_LINE_MAX) len = HW_SEMIHOST_LINE_MAX;
  h.lines.emplace_back(line ? std::string(line, strnlen(line, len)) : std::string());
  if (h.lines.size() > HW_SEMIHOST_LINES) h.lines.pop_front();
  h.count++;
  return 0;
}

size_t hw_semihost_lines(char *out, size_t size) {
  Host &h = host();
  std::lock_guard<std::mutex> g(h.mu);
  std::string all;
  for (const std::string &l : h.lines) all += l + "\n";
  if (!out) return all.size();
  if (!size) return 0;
  size_t n = all.size() < size - 1 ? all.size() : size - 1;
  while (n < all.size() && n > 0 && all[n - 1] != '\n') n--;  // whole lines only
  std::memcpy(out, all.data(), n);
  out[n] = 0;
  return n;
}

uint32_t hw_semihost_count(void) {
  Host &h = host();
  std::lock_guard<std::mutex> g(h.mu);
  return h.count;
}

}  // extern "C"
