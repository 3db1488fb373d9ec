// Board description of the UARTs (private to the UART code).
#ifndef UART_BOARD_H
#define UART_BOARD_H

#include <cstdint>

#include "tlmm.h"

namespace uart_board {

constexpr uint32_t kSerialIndexes = 5;       // four UARTs and the coexistence UART
constexpr uint32_t kPlixConfiguredPorts = 6; // "UART_FIRST_PLIX_ID" .. "UART_SIXTH_PLIX_ID"
constexpr uint32_t kDevices_ = 5;  // four UARTs and the debug console's

struct BuildProps {
  uint32_t feature;      // "FEATURE_..._UART"
  uint32_t device_id;    // "UART_..._DALDEVICEID"
  uint32_t driver_type;  // "UART_..._DRIVER_TYPE"
  uint32_t wake_on_rx;   // "UART_..._PD_WAKE_ON_RX"
};
struct PlixProps {
  uint32_t device_id;
  uint32_t driver_type;
};
// A UART's clock properties ("UartClockName", "PClockName", "ManagePCLK",
// "ResetClock", "ClockFundFreq", "PnocVoteEnable" and the two votes).
struct ClockProps {
  const char *core_clock;
  const char *pclk;
  uint32_t manage_pclk, reset_clock, fund_freq, vote_enable;
  uint32_t pnoc_ib, pnoc_ab, pnoc_master, pnoc_slave;
  uint32_t nocap_ib, nocap_ab, nocap_master, nocap_slave;
};
// A UART's pins in the order transmit, receive, clear-to-send,
// receive-ready: "GpioTxDataName" .. "GpioRfrDataName" (null: no pin) and
// "GpioTxConfig" .. "GpioRfrConfig" {direction, pull, drive}.
struct PinProps {
  const char *name[4];
  TlmmUserSettings config[4];
};
struct DeviceProps {
  uint32_t device_id;
  uint32_t uart_base;    // "UartBase"
  uint32_t irq;          // "Irq"
  uint32_t detect_brk;   // "DetectBrk"
  bool flow_pins;        // CTS and RFR pins named
  uint32_t bam_base;     // "BamBase" of a device with DMA pipes, else 0
  uint32_t bam_irq;      // "BamIrq"
  uint32_t bam_rx_pipe;  // "BamRxPipeNum"
  uint32_t bam_tx_pipe;  // "BamTxPipeNum"
  const ClockProps *clock;  // null: the board's fixed input clock
  const PinProps *pins;     // null: no pins of its own to claim
};

// Driver types 2 and 3 select the DMA pipes.
constexpr bool dma_driver(uint32_t driver_type) { return driver_type == 2 || driver_type == 3; }

extern const BuildProps kBuildProps[kSerialIndexes];
extern const PlixProps kPlixProps[kPlixConfiguredPorts];
extern const DeviceProps kDevices[kDevices_];
const DeviceProps *device_props(uint32_t device_id);
// A device's numeric property by its configuration name ("UartBase",
// "Irq", "DetectBrk", and for a device with DMA pipes "BamBase", "BamIrq",
// "BamRxPipeNum", "BamTxPipeNum"): true with the value in *out, false
// (and *out untouched) for an unknown device or a property it lacks.
bool prop_u32(uint32_t device_id, const char *name, uint32_t *out);

// The GPIO of the host's DTR wire on a UART other than the first (whose
// control lines are routed through the item files, uart_ctrl_lines.cpp),
// or 0 when the port has none.
uint32_t dtr_pin(uint32_t device_id);

}  // namespace uart_board

#endif
