// The kit adapter's input buffer and its handshake reframing (see
// kit_internal.h). Record layout: type, version (2), length (2), payload;
// a handshake message: type, length (3), body.
#include <algorithm>
#include <cstring>

#include "kit_internal.h"

namespace kit {
namespace {

constexpr size_t kHeader = 5;
constexpr size_t kMaxRecord = 16384 + 2048;  // the longest protected record
constexpr size_t kMaxPlainRecord = 16384;
constexpr uint8_t kHandshake = 22, kChangeCipherSpec = 20;

size_t be16(const uint8_t *p) { return size_t(p[0]) << 8 | p[1]; }
size_t be24(const uint8_t *p) { return size_t(p[0]) << 16 | size_t(p[1]) << 8 | p[2]; }

void put_record(std::vector<uint8_t> &out, const uint8_t version[2], const uint8_t *data, size_t len) {
  const uint8_t h[kHeader] = {kHandshake, version[0], version[1], uint8_t(len >> 8), uint8_t(len)};
  out.insert(out.end(), h, h + kHeader);
  out.insert(out.end(), data, data + len);
}

}  // namespace

bool InputBuffer::resize(size_t want) {
  want = std::max(want, buffered());
  const size_t cap = (want + 1023) / 1024 * 1024;
  if (cap + kHeadRoom >= kMaxBytes) {
    mem_.clear();
    mem_.shrink_to_fit();
    datagrams_.clear();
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
  passing_ = true;
  ready_ = wr_;
}

void InputBuffer::reframe() {
  size_t pos = ready_;
  while (wr_ - pos >= kHeader) {
    const uint8_t *h = at(pos);
    if (h[1] != 3 || be16(h + 3) > kMaxRecord) return pass_through();  // not ours to judge
    if (wr_ - pos < kHeader + be16(h + 3)) return;                     // record incomplete
    if (h[0] == kChangeCipherSpec) return pass_through();  // the peer protects what follows
    if (h[0] != kHandshake) {
      pos += kHeader + be16(h + 3);
      ready_ = pos;
      continue;
    }
    // The handshake bytes of the complete handshake records from pos.
    const uint8_t version[2] = {h[1], h[2]};
    std::vector<uint8_t> hs;
    size_t end = pos;
    while (wr_ - end >= kHeader && at(end)[0] == kHandshake && at(end)[1] == 3) {
      const size_t l = be16(at(end) + 3);
      if (l > kMaxRecord || wr_ - end < kHeader + l) break;
      hs.insert(hs.end(), at(end) + kHeader, at(end) + kHeader + l);
      end += kHeader + l;
    }
    size_t whole = 0;
    while (hs.size() - whole >= 4 && hs.size() - whole >= 4 + be24(&hs[whole + 1])) whole += 4 + be24(&hs[whole + 1]);
    if (whole == 0) {
      if (hs.size() > kMaxBytes) pass_through();  // a message no buffer holds
      return;
    }
    // Whole messages packed into records of at most 16384 bytes (a longer
    // one alone, for the library to refuse), then the held rest.
    std::vector<uint8_t> out;
    size_t m = 0;
    while (m < whole) {
      size_t n = 0;
      while (m + n < whole) {
        const size_t len = 4 + be24(&hs[m + n + 1]);
        if (n > 0 && n + len > kMaxPlainRecord) break;
        n += len;
      }
      put_record(out, version, &hs[m], n);
      m += n;
    }
    const size_t ready_bytes = out.size();
    if (whole < hs.size()) put_record(out, version, &hs[whole], hs.size() - whole);
    const size_t old = end - pos, tail = wr_ - end;
    if (out.size() > old && out.size() - old > space()) {
      const size_t shift = rd_;  // a resize moves the unread bytes to the front
      if (!resize(wr_ - rd_ + out.size() - old)) return;
      pos -= shift;
      end -= shift;
    }
    std::memmove(at(pos + out.size()), at(end), tail);
    std::memcpy(at(pos), out.data(), out.size());
    wr_ = wr_ - old + out.size();
    ready_ = pos + ready_bytes;
    if (whole < hs.size()) {
      // A message is still incomplete: anything but more handshake
      // records after it is a peer interleaving; let the library say so.
      const size_t next = ready_ + kHeader + (hs.size() - whole);
      if (wr_ - next >= kHeader && at(next)[0] != kHandshake) pass_through();
      return;
    }
    pos = ready_;
  }
}

}  // namespace kit
