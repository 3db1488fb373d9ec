// AT line assembly and command parsing: each input is what a host writes to
// UART1 of the booted image (the UART model's receive side, so the bytes
// take the driver, the AT port and the parser task as from the pty), with
// a closing S3. Afterwards the port is given time to answer, and instance 0
// is put back to its V.250 settings, so a changed S3 or echo does not carry
// over to the next input.
//
// Inputs that open the multiplexer are skipped: it takes UART1 for frames,
// and its receiver has a target of its own.
#include <algorithm>
#include <cctype>
#include <string>

#include "at_internal.h"
#include "fuzz_kernel.h"
#include "hw/uart.h"
#include "zelt.h"

namespace {

constexpr int kUart = 1;
constexpr uint32_t kStepMs = 20;
constexpr uint32_t kQuietSteps = 3;
constexpr uint32_t kMaxSteps = 500;

bool opens_mux(const uint8_t *data, size_t size) {
  std::string s(reinterpret_cast<const char *>(data), size);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s.find("CMUX") != std::string::npos;
}

// Waits until the UART has taken every byte and sent nothing new for a
// few steps.
void settle_port() {
  uint32_t last = ~0u, quiet = 0;
  for (uint32_t i = 0; i < kMaxSteps && quiet < kQuietSteps; ++i) {
    fuzz_settle(kStepMs);
    hw_uart_info info{};
    hw_uart_get_info(kUart, &info);
    quiet = (info.tx_bytes == last && info.rx_count == 0 && info.tx_count == 0) ? quiet + 1 : 0;
    last = info.tx_bytes;
  }
}

}  // namespace

void fuzz_setup() { settle_port(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (opens_mux(data, size)) return 0;
  hw_uart_inject_rx(kUart, data, size);
  hw_uart_inject_rx(kUart, "\r", 1);
  settle_port();
  YMRA_ATP_INSTANCE *in = atp::instance(0);
  if (in) atp::reset_settings(*in);
  return 0;
}
