// Private links between the hardware models of this folder.
#ifndef HW_INTERNAL_H
#define HW_INTERNAL_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace hw_internal {

// Power-on state of each model, called by hw_power_on_reset.
void phys_power_on();
void timer_frames_power_on();
void timer_ctrl_install();  // the frames' control block, once (board set-up)
void sysreg_power_on();
void intc_power_on();  // platform/hw/intc.cpp

// Pushes buffered console output to its file (reset path); with
// tail_to_stderr and neither a file nor echo, copies the last lines to
// stderr instead, so a run that has no console file still says why it ended.
void console_flush(bool tail_to_stderr);

// At the end of a run (a reset, a power cut): the bytes that have left a
// UART's wire but that its host thread has not written to the host end
// yet go there now (bounded), since they are the host's, not the module's.
void uart_host_out_flush();

// Opens the host file at path (made when missing) read-write, of exactly
// bytes: a file of another size is emptied and resized, and fresh says so
// (its contents are zeros then). On success the caller owns *fd; -1 on any
// failure, with nothing left open.
int open_backing_file(const char *path, uint64_t bytes, int *fd, bool *fresh);

// Maps the host file at path (made when missing) read-write and shared, of
// exactly bytes: a file of another size is emptied and resized, and fresh
// says so (its contents are zeros then). On success the caller owns *fd
// and the mapping at *base; -1 on any failure, with nothing left open.
int map_backing_file(const char *path, size_t bytes, uint8_t **base, int *fd, bool *fresh);

// Calls each(from, to, ctx) for every byte range of the file below limit
// that may hold data (the rest are holes and read as zeros); all of it
// when the host cannot tell.
void backing_data_ranges(int fd, uint64_t limit, void (*each)(uint64_t from, uint64_t to, void *ctx), void *ctx);

// Zeroes [offset, offset + len) of a backing mapping at base: the whole host
// pages inside it are given back (a hole punched into the file fd, or the
// pages of an anonymous private mapping when fd is -1), the rest written.
void discard_backing(uint8_t *base, int fd, uint64_t offset, uint64_t len);

// A model's large register file: words that read as zero and cost no host
// memory until written. The pages come from an anonymous mapping, and
// clear() hands them back, so a power-on reset does not touch the file.
class ZeroWords {
 public:
  ZeroWords() = default;
  ZeroWords(const ZeroWords &) = delete;
  ZeroWords &operator=(const ZeroWords &) = delete;
  ~ZeroWords();
  bool assign(size_t words);  // all zero; false when the host has no room
  // A write of the value a word already holds (firmware clearing registers
  // that were never set) leaves its page untouched. set and load are single
  // ordered accesses, for a model whose register reads take no lock (what
  // the model wrote before a set is seen by a load of the new value).
  void set(size_t i, uint32_t v) {
    if (load(i) != v) __atomic_store_n(&w_[i], v, __ATOMIC_RELEASE);
  }
  uint32_t load(size_t i) const { return __atomic_load_n(&w_[i], __ATOMIC_ACQUIRE); }
  void clear();
  size_t size() const { return n_; }

 private:
  uint32_t *w_ = nullptr;
  size_t n_ = 0;
};

// Zeroes every word of a register array that is not zero already: words
// that were never written stay on pages the host never had to give.
template <typename Words>
void clear_set_words(Words &w) {
  for (auto &x : w)
    if (x) x = 0;
}

// The newest N records of what firmware wrote to a model (the caller
// holds the model's lock around both calls).
template <typename T, uint32_t N>
struct WriteLog {
  std::array<T, N> recs{};
  uint32_t next = 0, count = 0;
  void push(const T &r) {
    recs[next] = r;
    next = (next + 1) % N;
    if (count < N) count++;
  }
  void clear() { next = count = 0; }
  // Copies the newest max records, oldest first; returns how many (with a
  // null out: how many are held).
  uint32_t copy(T *out, uint32_t max) const {
    if (!out) return count;
    const uint32_t n = count < max ? count : max;
    const uint32_t first = (next + N - n) % N;
    for (uint32_t i = 0; i < n; i++) out[i] = recs[(first + i) % N];
    return n;
  }
};

}  // namespace hw_internal

#endif
