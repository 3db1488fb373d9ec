// Private parts of the kit folder shared by its files.
#pragma once

#include <cstddef>

namespace kit {

// The kit library's random source: the platform's random-byte service, in
// pieces of at most what one call may draw. 0, or -1.
int rng(void *, unsigned char *out, size_t len);

}  // namespace kit

#include <cstdint>
#include <vector>

namespace kit {

// The adapter's input buffer: bytes the service put at the input position
// and the kit library has not read yet.
//
// The library reads only the "ready" part. On a stream connection, until
// the peer's ChangeCipherSpec, plaintext handshake records are reframed
// first: the library cannot take a handshake message split over records
// (small maximum fragments), so consecutive handshake records are merged
// and cut again at message boundaries; a message still incomplete stays
// held, as one record, until the bytes that finish it arrive. Records of
// another type, and everything from the ChangeCipherSpec on, pass as they
// came. On a datagram connection each put is one datagram.
//
// Capacity: whole KiB, at most kMaxBytes with its head room (a resize
// beyond fails and drops the buffer).
class InputBuffer {
 public:
  static constexpr size_t kHeadRoom = 136;
  static constexpr size_t kMaxBytes = 65536;

  explicit InputBuffer(bool stream) : stream_(stream) {}
  // Grows (or shrinks, never below what is buffered) to hold want bytes:
  // false when that would pass kMaxBytes (the buffer is then dropped).
  bool resize(size_t want);
  size_t capacity() const { return cap_; }
  size_t space() const { return cap_ - wr_; }
  uint8_t *put_position() { return mem_.data() + kHeadRoom + wr_; }
  // n bytes were written at put_position(): 0, or -1 when n does not fit.
  int commit(size_t n);
  // Bytes buffered and not read by the library yet.
  size_t buffered() const { return wr_ - rd_; }
  size_t ready() const { return ready_ - rd_; }
  bool holding() const { return wr_ > ready_; }
  // What the library reads: up to len bytes of the ready part (one
  // datagram at most on a datagram connection); 0 when none is ready.
  size_t read(uint8_t *out, size_t len);
  // The first ready bytes, for a look before the library reads them.
  const uint8_t *peek() const { return mem_.data() + kHeadRoom + rd_; }
  // Stops reframing (the handshake is over, or the peer interleaved).
  void pass_through();

 private:
  void reframe();
  void compact();
  uint8_t *at(size_t i) { return mem_.data() + kHeadRoom + i; }

  bool stream_;
  bool passing_ = false;
  std::vector<uint8_t> mem_;
  size_t cap_ = 0, rd_ = 0, ready_ = 0, wr_ = 0;
  std::vector<size_t> datagrams_;  // lengths of the datagrams buffered
};

}  // namespace kit
