// Page store model: an array of whole pages, in RAM or in a host file
// mapped into memory. Transfers are copies into the mapping, so a kernel
// thread never blocks in a host call; the mapping is shared, so what was
// written survives the process being killed (the host writes it back).
//
// One store per process, guarded by one mutex (the firmware calls it from
// kernel threads, tests may open and close it from the host thread).

#include "hw/page_store.h"
#include "hw_internal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr uint32_t kMinPageBytes = 512;
constexpr uint32_t kMaxPageBytes = 65536;

struct Store {
  std::mutex mu;
  bool open = false;
  uint32_t page_size = 0;
  uint32_t page_count = 0;
  uint8_t *base = nullptr;   // the mapping or ram.data()
  size_t bytes = 0;
  int fd = -1;               // -1 for the RAM store
  std::vector<uint8_t> ram;  // RAM store (kept across a close with keep)
  uint32_t kept_page_size = 0;
  uint32_t kept_page_count = 0;
  uint32_t cut_after = 0;    // writes left before the power cut; 0 = disarmed
  bool cut_armed = false;
  bool power_cut = false;
  uint32_t reads = 0;
  uint32_t writes = 0;
};

Store &store() {
  static Store s;
  return s;
}

bool geometry_ok(uint32_t page_size, uint32_t page_count) {
  if (page_size < kMinPageBytes || page_size > kMaxPageBytes) return false;
  if ((page_size & (page_size - 1)) != 0) return false;
  return page_count != 0 && page_count <= (1u << 24);
}

int open_file(Store &s, const char *path, size_t bytes) {
  bool fresh = false;
  if (hw_internal::map_backing_file(path, bytes, &s.base, &s.fd, &fresh) != 0) return -1;
  if (fresh) std::memset(s.base, HW_PAGE_STORE_ERASED, bytes);
  return 0;
}

}  // namespace

extern "C" {

int hw_page_store_open(const char *path, uint32_t page_size, uint32_t page_count) {
  Store &s = store();
  std::lock_guard<std::mutex> g(s.mu);
  if (s.open || !geometry_ok(page_size, page_count)) return -1;
  const size_t bytes = static_cast<size_t>(page_size) * page_count;
  if (path != nullptr) {
    if (open_file(s, path, bytes) != 0) return -1;
  } else {
    const bool keep = !s.ram.empty() && s.kept_page_size == page_size &&
                      s.kept_page_count == page_count;
    if (!keep) s.ram.assign(bytes, HW_PAGE_STORE_ERASED);
    s.base = s.ram.data();
    s.fd = -1;
  }
  s.open = true;
  s.page_size = page_size;
  s.page_count = page_count;
  s.bytes = bytes;
  s.cut_armed = false;
  s.power_cut = false;
  s.reads = 0;
  s.writes = 0;
  return 0;
}

void hw_page_store_close(int keep) {
  Store &s = store();
  std::lock_guard<std::mutex> g(s.mu);
  if (!s.open) return;
  if (s.fd >= 0) {
    ::msync(s.base, s.bytes, MS_SYNC);
    ::munmap(s.base, s.bytes);
    ::close(s.fd);
    s.fd = -1;
  } else if (keep) {
    s.kept_page_size = s.page_size;
    s.kept_page_count = s.page_count;
  } else {
    s.ram.clear();
    s.ram.shrink_to_fit();
    s.kept_page_size = s.kept_page_count = 0;
  }
  s.base = nullptr;
  s.open = false;
  s.page_size = s.page_count = 0;
}

int hw_page_store_is_open(void) {
  Store &s = store();
  std::lock_guard<std::mutex> g(s.mu);
  return s.open ? 1 : 0;
}

uint32_t hw_page_store_page_size(void) {
  Store &s = store();
  std::lock_guard<std::mutex> g(s.mu);
  return s.page_size;
}

uint32_t hw_page_store_page_count(void) {
  Store &s = store();
  std::lock_guard<std::mutex> g(s.mu);
  return s.page_count;
}

int hw_page_store_read(uint32_t page, void *buf) {
  Store &s = store();
  std::lock_guard<std::mutex> g(s.mu);
  if (!s.open || page >= s.page_count || buf == nullptr) return -1;
  std::memcpy(buf, s.base + static_cast<size_t>(page) * s.page_size, s.page_size);
  ++s.reads;
  return 0;
}

int hw_page_store_write(uint32_t page, const void *buf) {
  Store &s = store();
  std::lock_guard<std::mutex> g(s.mu);
  if (!s.open || page >= s.page_count || buf == nullptr) return -1;
  if (s.power_cut) return -1;
  if (s.cut_armed) {
    if (s.cut_after == 0) {
      s.power_cut = true;
      return -1;
    }
    --s.cut_after;
  }
  std::memcpy(s.base + static_cast<size_t>(page) * s.page_size, buf, s.page_size);
  ++s.writes;
  return 0;
}

void hw_page_store_cut_power_after(uint32_t writes) {
  Store &s = store();
  std::lock_guard<std::mutex> g(s.mu);
  s.cut_armed = writes != 0;
  s.cut_after = writes;
  s.power_cut = false;
}

uint32_t hw_page_store_reads(void) {
  Store &s = store();
  std::lock_guard<std::mutex> g(s.mu);
  return s.reads;
}

uint32_t hw_page_store_writes(void) {
  Store &s = store();
  std::lock_guard<std::mutex> g(s.mu);
  return s.writes;
}

}  // extern "C"
