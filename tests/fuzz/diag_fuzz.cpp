// The diagnostic service of the booted image behind a port held in memory
// (tests/support/diag_capture_port.h, as the image's diagnostic tests use): each input reaches the
// service's receive callback as the port delivers bytes, so the HDLC
// decoder, the framing switch and every dispatch table registered at
// start-up see it. The first octet chooses the form: even, the rest goes as
// it stands (the decoder's own input); odd, the rest is a list of requests
// {u8 length (0: the rest), length octets}, each HDLC-framed here with a
// good check sequence, so the tables are reached without the fuzzer having
// to find the CRC, and framed as the port expects them now (HDLC, or header
// framing once the tool has switched HDLC off). A raw input is followed by
// a flag, so that each input stands alone: no frame begun in one input is
// completed by the next. After each input the service is given time to
// answer and the captured output is dropped.
//
// Some requests exist to reset, power off or crash the board (the mode
// change, the download-mode restart, the debug-tool subsystems' crash,
// download and power commands,
// the stress test's fatal task); the board then does what was asked, which
// ends the process. Inputs that carry one are skipped, so that a reset the
// fuzzer sees is one nobody asked for.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "diag.h"
#include "diag_capture_port.h"
#include "err_action.h"
#include "fuzz_kernel.h"

namespace {

using testsupport::diagcap::g_out;
using testsupport::diagcap::g_out_lock;
using testsupport::diagcap::g_rx;

constexpr uint32_t kStepMs = 20;
constexpr uint32_t kQuietSteps = 3;
constexpr uint32_t kMaxSteps = 200;

// What the service sent since the last call (and forgets it).
size_t take_out_bytes() {
  std::lock_guard<std::mutex> g(g_out_lock);
  const size_t n = g_out.size();
  g_out.clear();
  return n;
}

void settle_service() {
  uint32_t quiet = 0;
  for (uint32_t i = 0; i < kMaxSteps && quiet < kQuietSteps; ++i) {
    fuzz_settle(kStepMs);
    quiet = take_out_bytes() == 0 ? quiet + 1 : 0;
  }
}

void deliver(const uint8_t *data, size_t size) {
  if (g_rx && size) g_rx(data, static_cast<uint32_t>(size));
}

uint32_t rd32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

constexpr uint8_t kModeCmd = 0x29, kDloadCmd = 0x3A;
constexpr uint16_t kStressCmd = 6;
constexpr uint8_t kStressFatalType = 15;
constexpr size_t kStressHeader = 8, kStressEntry = 16;

bool subsys_is(const uint8_t *p, size_t n, uint8_t id) {
  return n >= 2 && (p[0] == DIAG_SUBSYS_CMD_F || p[0] == DIAG_SUBSYS_CMD_VER_2_F) && p[1] == id;
}

// A request whose job is to reset, power off or crash the board.
bool asks_for_reset(const uint8_t *p, size_t n) {
  if (n == 0) return false;
  if (p[0] == kModeCmd || p[0] == kDloadCmd) return true;
  if (subsys_is(p, n, TMS_DIAG_SUBSYS) || subsys_is(p, n, TMS_DIAG_SUBSYS_EDL)) return true;
  if (subsys_is(p, n, DIAG_SUBSYS_DIAG_SERV) && n >= kStressHeader && (p[2] | p[3] << 8) == kStressCmd) {
    const uint32_t tasks = rd32(p + 4);
    for (size_t k = 0; k < tasks && kStressHeader + kStressEntry * k < n; ++k)
      if (p[kStressHeader + kStressEntry * k] == kStressFatalType) return true;
  }
  return false;
}

// A raw input, read as HDLC: every frame it holds (the flag that follows it
// ends the last one) with its escapes undone. Frames the decoder drops for
// a bad check sequence are looked at too, which only skips more.
bool hdlc_asks_for_reset(const uint8_t *d, size_t n) {
  std::vector<uint8_t> frame;
  for (size_t i = 0; i <= n; ++i) {
    if (i == n || d[i] == DIAG_HDLC_FLAG) {
      if (asks_for_reset(frame.data(), frame.size())) return true;
      frame.clear();
    } else if (d[i] == DIAG_HDLC_ESC && i + 1 < n) {
      frame.push_back(d[++i] ^ DIAG_HDLC_ESC_XOR);
    } else {
      frame.push_back(d[i]);
    }
  }
  return false;
}

// A raw input, read as header framing: the payload behind every
// {flag, version, u16 length}, and behind every lone flag; the three bytes
// the last input ended with go in front, for a header split between inputs.
uint8_t g_tail[3];
size_t g_tail_len;

bool header_asks_for_reset(const uint8_t *d, size_t n) {
  std::vector<uint8_t> v(g_tail, g_tail + g_tail_len);
  v.insert(v.end(), d, d + n);
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != DIAG_HDLC_FLAG) continue;
    if (asks_for_reset(v.data() + i + 1, v.size() - i - 1)) return true;
    if (i + 4 <= v.size() && v[i + 1] == DIAG_HDR_FRAME_VERSION && asks_for_reset(v.data() + i + 4, v.size() - i - 4))
      return true;
  }
  return asks_for_reset(v.data(), v.size());
}

void keep_tail(const uint8_t *d, size_t n) {
  g_tail_len = std::min(n, sizeof g_tail);
  std::memcpy(g_tail, d + n - g_tail_len, g_tail_len);
}

}  // namespace

void fuzz_setup() { settle_service(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > DIAG_RX_BUF_SIZE) return 0;
  if ((data[0] & 1) == 0) {
    const uint8_t *raw = data + 1;
    const size_t n = size - 1;
    if (diag_hdlc_disabled() ? header_asks_for_reset(raw, n) : hdlc_asks_for_reset(raw, n)) return 0;
    if (diag_hdlc_disabled()) {
      keep_tail(raw, n);
      deliver(raw, n);
    } else {
      static const uint8_t kFlag = DIAG_HDLC_FLAG;
      deliver(raw, n);
      deliver(&kFlag, 1);
      keep_tail(&kFlag, 1);  // the port may have switched to header framing
    }
  } else {
    std::vector<uint8_t> out;
    size_t i = 1;
    while (i < size) {
      size_t len = data[i++];
      if (len == 0 || len > size - i) len = size - i;
      if (asks_for_reset(data + i, len)) return 0;
      std::vector<uint8_t> f(diag_hdlc_bound(static_cast<uint32_t>(len)) + DIAG_HDR_FRAME_OVERHEAD);
      f.resize(diag_frame_encode(data + i, static_cast<uint32_t>(len), f.data(), static_cast<uint32_t>(f.size())));
      out.insert(out.end(), f.begin(), f.end());
      i += len;
    }
    g_tail_len = 0;
    deliver(out.data(), out.size());
  }
  settle_service();
  return 0;
}
