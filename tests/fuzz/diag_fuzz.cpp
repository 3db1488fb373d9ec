// The diagnostic service of the booted image behind a port held in memory
// (tests/support/diag_capture_port.h, as the image's diagnostic tests use): each input reaches the
// service's receive callback as the port delivers bytes, so the HDLC
// decoder, the framing switch and every dispatch table registered at
// start-up see it. The first octet chooses the form: even, the rest goes as
// it stands (the decoder's own input); odd, the rest is a list of requests
// {u8 length (0: the rest), length octets}, each HDLC-framed here with a
// good check sequence, so the tables are reached without the fuzzer having
// to find the CRC. After each
// input the service is given time to answer and the captured output is
// dropped.
#include <cstring>
#include <mutex>
#include <vector>

#include "diag.h"
#include "diag_capture_port.h"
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

}  // namespace

void fuzz_setup() { settle_service(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > DIAG_RX_BUF_SIZE) return 0;
  if ((data[0] & 1) == 0) {
    deliver(data + 1, size - 1);
  } else {
    std::vector<uint8_t> out;
    size_t i = 1;
    while (i < size) {
      size_t len = data[i++];
      if (len == 0 || len > size - i) len = size - i;
      std::vector<uint8_t> f(diag_hdlc_bound(static_cast<uint32_t>(len)));
      f.resize(diag_hdlc_encode(data + i, static_cast<uint32_t>(len), f.data(), static_cast<uint32_t>(f.size())));
      out.insert(out.end(), f.begin(), f.end());
      i += len;
    }
    deliver(out.data(), out.size());
  }
  settle_service();
  return 0;
}
