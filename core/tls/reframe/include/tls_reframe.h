// Handshake reframing for TLS libraries that take no handshake message
// split over records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tls_reframe {

// A TLS library's input buffer: bytes that came from the peer and the
// library has not read yet. The kit adapter feeds one (at the service's
// input position); the module API's secure sockets feed one from their
// socket during a handshake.
//
// The library reads only the "ready" part. On a stream connection, until
// the peer's ChangeCipherSpec, the payloads of plaintext handshake records
// are taken out of their records and cut again at message boundaries: the
// libraries take no handshake message split over records (small maximum
// fragments, a proxy that re-cuts records, a header cut over two records),
// so whole messages go out in records of at most 16384 bytes, a longer
// message alone in pieces of 16384 with its header in the first. The bytes
// of a message still incomplete are held (at most kMaxHeld) until the
// bytes that finish it arrive. Records of another type between messages
// pass as they came; the ChangeCipherSpec, a record of another type inside
// a message, a record that is no TLS record and a message longer than
// kMaxHeld end the reframing: what is held goes out as it is, and
// everything from there on passes as it came. The exception is the
// ChangeCipherSpec right after a TLS 1.3 HelloRetryRequest: it passes and
// the reframing goes on, as the second ServerHello is plaintext too (TLS
// 1.3 protects every later record as application data, type 23, which
// passes between messages). On a datagram connection each put is one
// datagram.
//
// Work is linear in the bytes put, however they are cut: each record is
// looked at once, and only the held message's bytes are copied.
//
// Capacity: whole KiB, at most kMaxBytes with its head room (a resize
// beyond fails and drops the buffer).
class InputBuffer {
 public:
  static constexpr size_t kHeadRoom = 136;
  static constexpr size_t kMaxBytes = 65536;
  static constexpr size_t kMaxHeld = 65536;

  explicit InputBuffer(bool stream) : stream_(stream) {}
  // Grows (or shrinks, never below what is buffered) to hold want bytes:
  // false when that would pass kMaxBytes (the buffer is then dropped).
  bool resize(size_t want);
  size_t capacity() const { return cap_; }
  size_t space() const { return cap_ - wr_; }
  uint8_t *put_position() { return mem_.data() + kHeadRoom + wr_; }
  // n bytes were written at put_position(): 0, or -1 when n does not fit.
  int commit(size_t n);
  // Bytes buffered and not read by the library yet (a held message's too).
  size_t buffered() const { return wr_ - rd_ + held_.size(); }
  size_t ready() const { return ready_ - rd_; }
  bool holding() const { return wr_ > ready_ || !held_.empty(); }
  // What the library reads: up to len bytes of the ready part (one
  // datagram at most on a datagram connection); 0 when none is ready.
  size_t read(uint8_t *out, size_t len);
  // The first ready bytes, for a look before the library reads them.
  const uint8_t *peek() const { return mem_.data() + kHeadRoom + rd_; }
  // Stops reframing (the handshake is over, or the peer interleaved).
  void pass_through();
  bool passing() const { return passing_; }

 private:
  void reframe();
  // Moves the whole messages at the front of held_ into out as records;
  // all of held_ with flush (the reframing ends).
  void emit(std::vector<uint8_t> &out, bool flush);
  // Puts out in place of the raw bytes [ready_, end): false when the
  // buffer could not grow (it is then dropped).
  bool splice(const std::vector<uint8_t> &out, size_t end);
  void compact();
  uint8_t *at(size_t i) { return mem_.data() + kHeadRoom + i; }

  bool stream_;
  bool passing_ = false;
  std::vector<uint8_t> mem_;
  size_t cap_ = 0, rd_ = 0, ready_ = 0, wr_ = 0;  // [ready_, wr_): raw, not judged yet
  std::vector<size_t> datagrams_;  // lengths of the datagrams buffered
  std::vector<uint8_t> held_;      // handshake bytes of a message not complete yet
  uint8_t version_[2] = {3, 3};    // of the handshake records, for the records made
  bool retried_ = false;           // the last whole message was a HelloRetryRequest
};

}  // namespace tls_reframe
