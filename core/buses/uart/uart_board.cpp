// Board description of the UARTs: the serial driver's port configuration
// ("uart_build_props"), the platform UART API's port list
// ("plix_uart_props") and the device properties of each hardware UART.
// Kept as data, one look shows it whole.
#include <atomic>
#include <cstring>

#include "console_uart.h"
#include "dal_uart.h"
#include "hw/bam.h"
#include "hw/uart.h"
#include "uart_board.h"

namespace uart_board {

// Index 0..3 of the serial driver; the coexistence UART (index 4) has no
// keys in this image, so it reads as absent. The first UART, the AT port,
// runs with its DMA pipes (driver type 2): received bytes go to memory
// without the processor, so a slow hand-off to the deferred handler holds
// nothing back at the high rates.
const BuildProps kBuildProps[kSerialIndexes] = {
    {1, 0x2001000, 2, 0},
    {1, 0x2001002, 1, 0},
    {1, 0x2001003, 1, 0},
    {1, 0x2001001, 1, 0},
    {0, 0, 0, 0},
};

// The platform UART API's ports; the first UART with its DMA pipes too.
const PlixProps kPlixProps[kPlixConfiguredPorts] = {
    {0x2001000, 2}, {0x2001002, 1}, {0x2001003, 1}, {0x2001001, 1}, {0, 0}, {0, 0},
};

// Each UART's core clock, with the bus-interface clock managed. The bus
// vote (the serial block's master to memory, 500000 each way) is described
// but left off: "PnocVoteEnable" 0.
const ClockProps kClocks[4] = {
    {"gcc_blsp1_uart1_apps_clk", "gcc_blsp1_ahb_clk", 1, 0, 0, 0, 500000, 500000, 41, 0, 0, 0, 0, 0},
    {"gcc_blsp1_uart2_apps_clk", "gcc_blsp1_ahb_clk", 1, 0, 0, 0, 500000, 500000, 41, 0, 0, 0, 0, 0},
    {"gcc_blsp1_uart3_apps_clk", "gcc_blsp1_ahb_clk", 1, 0, 0, 0, 500000, 500000, 41, 0, 0, 0, 0, 0},
    {"gcc_blsp1_uart4_apps_clk", "gcc_blsp1_ahb_clk", 1, 0, 0, 0, 500000, 500000, 41, 0, 0, 0, 0, 0},
};

// Each UART's pins, named in the pin controller's board data; transmit and
// receive-ready drive, receive and clear-to-send are read, all pulled up.
constexpr TlmmUserSettings kOut{1, 3, 0}, kIn{0, 3, 0};
const PinProps kPins[4] = {
    {{"blsp_uart_tx[1]", "blsp_uart_rx[1]", "blsp_uart_cts_n[1]", "blsp_uart_rfr_n[1]"}, {kOut, kIn, kIn, kOut}},
    {{"blsp_uart_tx[2]", "blsp_uart_rx[2]", "blsp_uart_cts_n[2]", "blsp_uart_rfr_n[2]"}, {kOut, kIn, kIn, kOut}},
    {{"blsp_uart_tx[3]", "blsp_uart_rx[3]", nullptr, nullptr}, {kOut, kIn, {}, {}}},
    {{"blsp_uart_tx[4]", "blsp_uart_rx[4]", nullptr, nullptr}, {kOut, kIn, {}, {}}},
};

const DeviceProps kDevices[kDevices_] = {
    {0x2001000, HW_UART0_BASE, HW_UART0_IRQ, 0, true, HW_BAM_BLSP_BASE, HW_BAM_BLSP_IRQ, HW_UART0_BAM_RX_PIPE,
     HW_UART0_BAM_TX_PIPE, &kClocks[0], &kPins[0]},
    {0x2001001, HW_UART1_BASE, HW_UART1_IRQ, 0, true, 0, 0, 0, 0, &kClocks[1], &kPins[1]},
    {0x2001002, HW_UART2_BASE, HW_UART2_IRQ, 0, false, 0, 0, 0, 0, &kClocks[2], &kPins[2]},
    {0x2001003, HW_UART3_BASE, HW_UART3_IRQ, 0, false, 0, 0, 0, 0, &kClocks[3], &kPins[3]},
    // The debug console's UART: no flow-control pins, no DMA pipes, no
    // managed clock; only its own driver opens it (console_uart.h), never
    // the serial driver.
    {CONSOLE_UART_DEVICE_ID, HW_UART4_BASE, HW_UART4_IRQ, 0, false, 0, 0, 0, 0, nullptr, nullptr},
};

// The second serial port (the third core) carries a dial-up host: its DTR
// wire reaches GPIO 53, an input read with its pull-up (high: not
// asserted). The other cores have no DTR wire.
constexpr uint32_t kSecondPortDevice = 0x2001002, kSecondPortDtrGpio = 53;

uint32_t dtr_pin(uint32_t device_id) { return device_id == kSecondPortDevice ? kSecondPortDtrGpio : 0; }

const DeviceProps *device_props(uint32_t device_id) {
  for (const DeviceProps &d : kDevices)
    if (d.device_id == device_id) return &d;
  return nullptr;
}

bool prop_u32(uint32_t device_id, const char *name, uint32_t *out) {
  const DeviceProps *d = device_props(device_id);
  if (!d || !name || !out) return false;
  const bool bam = d->bam_base != 0;
  const struct {
    const char *name;
    uint32_t value;
    bool present;
  } props[] = {
      {"UartBase", d->uart_base, true},       {"Irq", d->irq, true},
      {"DetectBrk", d->detect_brk, true},     {"BamBase", d->bam_base, bam},
      {"BamIrq", d->bam_irq, bam},            {"BamRxPipeNum", d->bam_rx_pipe, bam},
      {"BamTxPipeNum", d->bam_tx_pipe, bam},
  };
  for (const auto &p : props)
    if (p.present && std::strcmp(p.name, name) == 0) {
      *out = p.value;
      return true;
    }
  return false;
}

}  // namespace uart_board

namespace {
std::atomic<uint32_t> g_variant{0};
}

extern "C" uint32_t uart_hw_variant(void) { return g_variant.load() & 0xFu; }
extern "C" void uart_hw_variant_set(uint32_t variant) { g_variant = variant & 0xFu; }
