// The input buffer and its handshake reframing (see tls_reframe.h).
// Record layout: type, version (2), length (2), payload; a handshake
// message: type, length (3), body.
#include "tls_reframe.h"

#include <algorithm>
#include <cstring>

namespace tls_reframe {
namespace {

constexpr size_t kHeader = 5;
constexpr size_t kMaxRecord = 16384 + 2048;  // the longest protected record
constexpr size_t kMaxPlainRecord = 16384;
constexpr size_t kMessageHeader = 4;
constexpr uint8_t kHandshake = 22, kChangeCipherSpec = 20;
constexpr uint8_t kServerHello = 2;
// The random of a ServerHello that is a TLS 1.3 HelloRetryRequest, after
// the message header and the legacy version.
constexpr uint8_t kRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                      0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                      0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
constexpr size_t kRandomAt = kMessageHeader + 2;

size_t be16(const uint8_t *p) { return size_t(p[0]) << 8 | p[1]; }
size_t be24(const uint8_t *p) { return size_t(p[0]) << 16 | size_t(p[1]) << 8 | p[2]; }

void put_record(std::vector<uint8_t> &out, const uint8_t version[2], const uint8_t *data, size_t len) {
  const uint8_t h[kHeader] = {kHandshake, version[0], version[1], uint8_t(len >> 8), uint8_t(len)};
  out.insert(out.end(), h, h + kHeader);
  out.insert(out.end(), data, data + len);
}

// Bytes of the whole message at p (n bytes from there), 0 when it is not
// whole yet.
size_t whole_message(const uint8_t *p, size_t n) {
  if (n < kMessageHeader) return 0;
  const size_t len = kMessageHeader + be24(p + 1);
  return len <= n ? len : 0;
}

bool is_retry_request(const uint8_t *m, size_t len) {
  return len >= kRandomAt + sizeof kRetryRandom && m[0] == kServerHello &&
         std::memcmp(m + kRandomAt, kRetryRandom, sizeof kRetryRandom) == 0;
}

}  // namespace

bool InputBuffer::resize(size_t want) {
  want = std::max(want, wr_ - rd_);
  const size_t cap = (want + 1023) / 1024 * 1024;
  if (cap + kHeadRoom >= kMaxBytes) {
    mem_.clear();
    mem_.shrink_to_fit();
    datagrams_.clear();
    held_.clear();
    cap_ = rd_ = ready_ = wr_ = 0;
    return false;
  }
  compact();
  mem_.resize(cap + kHeadRoom);
  mem_.shrink_to_fit();
  cap_ = cap;
  return true;
}

void InputBuffer::compact() {
  if (rd_ == 0) return;
  std::memmove(at(0), at(rd_), wr_ - rd_);
  ready_ -= rd_;
  wr_ -= rd_;
  rd_ = 0;
}

int InputBuffer::commit(size_t n) {
  if (n > space()) return -1;
  if (n == 0) return 0;
  wr_ += n;
  if (!stream_) {
    datagrams_.push_back(n);
    ready_ = wr_;
  } else if (passing_) {
    ready_ = wr_;
  } else {
    reframe();
  }
  return 0;
}

size_t InputBuffer::read(uint8_t *out, size_t len) {
  size_t n;
  if (!stream_) {
    if (datagrams_.empty()) return 0;
    const size_t d = datagrams_.front();
    datagrams_.erase(datagrams_.begin());
    n = std::min(d, len);
    std::memcpy(out, at(rd_), n);
    rd_ += d;  // a datagram is read whole or not at all
  } else {
    n = std::min(len, ready_ - rd_);
    std::memcpy(out, at(rd_), n);
    rd_ += n;
  }
  if (rd_ == wr_) rd_ = ready_ = wr_ = 0;
  return n;
}

void InputBuffer::pass_through() {
  if (passing_) return;
  if (stream_ && !held_.empty()) {
    std::vector<uint8_t> out;
    emit(out, true);
    if (!splice(out, ready_)) return;
    ready_ += out.size();
  }
  passing_ = true;
  ready_ = wr_;
}

void InputBuffer::emit(std::vector<uint8_t> &out, bool flush) {
  size_t m = 0;
  for (;;) {
    // Whole messages packed into records of at most 16384 bytes; a longer
    // one alone, in pieces with its header in the first.
    size_t n = 0, len;
    while ((len = whole_message(held_.data() + m + n, held_.size() - m - n)) != 0) {
      if (n > 0 && n + len > kMaxPlainRecord) break;
      retried_ = is_retry_request(held_.data() + m + n, len);
      n += len;
      if (n >= kMaxPlainRecord) break;
    }
    if (n == 0 && flush) n = held_.size() - m;  // the rest as it is
    if (n == 0) break;
    for (size_t piece = 0; piece < n; piece += kMaxPlainRecord)
      put_record(out, version_, held_.data() + m + piece, std::min(kMaxPlainRecord, n - piece));
    m += n;
  }
  held_.erase(held_.begin(), held_.begin() + long(m));
}

bool InputBuffer::splice(const std::vector<uint8_t> &out, size_t end) {
  const size_t old = end - ready_, tail = wr_ - end;
  if (out.size() > old && out.size() - old > space()) {
    const size_t shift = rd_;  // a resize moves the unread bytes to the front
    if (!resize(wr_ - rd_ + out.size() - old)) return false;
    end -= shift;
  }
  std::memmove(at(ready_ + out.size()), at(end), tail);
  if (!out.empty()) std::memcpy(at(ready_), out.data(), out.size());
  wr_ = wr_ - old + out.size();
  return true;
}

void InputBuffer::reframe() {
  size_t pos = ready_;
  std::vector<uint8_t> out;
  bool end = false;
  while (wr_ - pos >= kHeader) {
    const uint8_t *h = at(pos);
    const size_t len = be16(h + 3);
    if (h[1] != 3 || len > kMaxRecord) {  // not ours to judge
      end = true;
      break;
    }
    if (wr_ - pos < kHeader + len) break;  // the record is incomplete
    if (h[0] != kHandshake) {
      // The peer protects what follows its ChangeCipherSpec, but for the
      // one a TLS 1.3 server sends after a HelloRetryRequest: its second
      // ServerHello is plaintext. A record inside a message is the peer
      // interleaving: the library says so.
      const bool after_retry = h[0] == kChangeCipherSpec && retried_ && held_.empty();
      retried_ = false;
      if (!after_retry && (h[0] == kChangeCipherSpec || !held_.empty())) {
        end = true;
        break;
      }
      out.insert(out.end(), h, h + kHeader + len);  // an alert between messages
      pos += kHeader + len;
      continue;
    }
    if (held_.empty()) std::memcpy(version_, h + 1, 2);
    held_.insert(held_.end(), h + kHeader, h + kHeader + len);
    pos += kHeader + len;
    if (held_.size() > kMaxHeld) {  // a message no buffer holds
      end = true;
      break;
    }
    emit(out, false);
  }
  if (end) emit(out, true);
  if (out.empty() && pos == ready_ && !end) return;
  if (!splice(out, pos)) return;
  ready_ += out.size();
  if (end) {
    passing_ = true;
    ready_ = wr_;
  }
}

}  // namespace tls_reframe
