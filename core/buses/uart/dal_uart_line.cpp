// The line settings and status of an open device: rate, character
// format, RTS and CTS flow control, break, loopback, the status word and
// the register dump, and the CTS change callback.
#include "dal_uart_internal.h"
#include "hw/uart.h"
#include "uart_log.h"
#include "uart_regs.h"

using uart_dal::UART_CTRL_CTS_FLOW;
using uart_dal::UART_CTRL_LOOPBACK;
using uart_dal::imr_update;
using uart_dal::one_hot4;
using uart_dal::set_baud_rate;
using uart_dal::set_rts_hw;

namespace {

using Lock = zelt_pimutex_guard;

const uart_regs_ops &R = uart_regs();

void ctrl_set(uart_device *d, uint32_t bit, bool on) {
  if (on)
    uart_dal::ctrl_update(d, bit, 0);
  else
    uart_dal::ctrl_update(d, 0, bit);
}

constexpr uint32_t kCheckedRates[] = {300,   600,   1200,   2400,   4800,   9600,  19200,
                                      38400, 57600, 115200, 230400, 460800, 921600};

}  // namespace

extern "C" {

uint32_t DalUart_SetRate(uart_device *d, uint32_t rate) {
  if (!d) return UART_ERROR;
  return set_baud_rate(d, rate);
}

uint32_t DalUart_GetRate(uart_device *d, uint32_t *rate) {
  if (!d || !rate) return UART_ERROR;
  *rate = d->baud;
  return UART_SUCCESS;
}

uint32_t DalUart_CheckRate(uint32_t rate) {
  for (uint32_t r : kCheckedRates)
    if (r == rate) return UART_SUCCESS;
  return UART_ERROR;
}

uint32_t DalUart_SetCharFormat(uart_device *d, uint32_t parity, uint32_t bits, uint32_t stop) {
  if (!d || !one_hot4(parity) || !one_hot4(bits) || !one_hot4(stop)) return UART_ERROR;
  Lock g(&d->ctrl_lock);
  R.set_format(&d->regs, stop, bits, parity);
  return UART_SUCCESS;
}

uint32_t DalUart_SetRtsControl(uart_device *d, uint32_t control) {
  if (!d || control > UART_RTS_AUTO) return UART_ERROR;
  d->rts_control = (uint8_t)control;
  if (d->power == UART_POWER_FULL) set_rts_hw(d, control);
  return UART_SUCCESS;
}

uint32_t DalUart_GetRtsControl(uart_device *d, uint32_t *control) {
  if (!d || !control) return UART_ERROR;
  *control = d->rts_control;
  return UART_SUCCESS;
}

uint32_t DalUart_SetCtsControl(uart_device *d, uint32_t on) {
  if (!d || on > 1) return UART_ERROR;
  d->cts_control = (uint8_t)on;
  ctrl_set(d, UART_CTRL_CTS_FLOW, on);
  return UART_SUCCESS;
}

uint32_t DalUart_GetCTS(uart_device *d, uint32_t *active) {
  if (!d || !active) return UART_ERROR;
  // The CTS input reads the same in every power state of this controller;
  // no wake-up is needed for the read.
  *active = (R.status(&d->regs) & UART_ST_CTS) ? 1 : 0;
  return UART_SUCCESS;
}

uint32_t DalUart_SetBreak(uart_device *d) {
  if (!d) return UART_ERROR;
  Lock g(&d->ctrl_lock);
  R.break_start(&d->regs);
  return UART_SUCCESS;
}

uint32_t DalUart_ClearBreak(uart_device *d) {
  if (!d) return UART_ERROR;
  Lock g(&d->ctrl_lock);
  R.break_stop(&d->regs);
  return UART_SUCCESS;
}

uint32_t DalUart_LoopbackSet(uart_device *d, uint32_t on) {
  if (!d) return UART_ERROR;
  ctrl_set(d, UART_CTRL_LOOPBACK, on);
  return UART_SUCCESS;
}

uint32_t DalUart_GetStatus(uart_device *d, uint32_t *status) {
  if (!d || !status) return UART_ERROR;
  uint32_t s = 0;
  {
    Lock g(&d->rx_lock);
    const uart_rx_buffer &b = d->rxb[d->ridx];
    if (!(d->ridx != d->widx || d->rx_full) || b.read == b.fill) s |= UART_STATUS_RX_EMPTY;
    s |= d->err_bits;
    d->err_bits = 0;
  }
  const uint32_t sr = R.status(&d->regs);
  if (sr & UART_ST_RX_BREAK) s |= UART_STATUS_RX_BREAK;
  if (sr & UART_ST_PAR_FRAME) s |= UART_STATUS_PAR_FRAME;
  if (sr & UART_ST_OVERRUN) s |= UART_STATUS_OVERRUN;
  if (sr & UART_ST_TX_EMPTY) s |= UART_STATUS_TX_EMPTY;
  if (sr & UART_ST_TX_READY) s |= 0x100u;
  if (sr & UART_ST_RX_FULL) s |= 0x20u;
  if (sr & UART_ST_RX_READY) s |= 0x40u;
  if (sr & UART_ST_CTS) s |= UART_STATUS_CTS;
  *status = s;
  return UART_SUCCESS;
}

uint32_t DalUart_DumpRegs(uart_device *d) {
  if (!d) return UART_ERROR;
  uint32_t regs[kUartSnapshotWords];
  R.snapshot(&d->regs, regs);
  uart_log_3(UART_LOG_SRC_DEBUG, __LINE__, regs[0], regs[1], regs[2]);
  return UART_SUCCESS;
}

uint32_t DalUart_SetCtsEvtCb(uart_device *d, void (*cb)(uint32_t)) {
  if (!d || !cb) return UART_ERROR;
  d->cts_evt_cb = cb;
  R.reset_cts_irq(&d->regs);  // only changes from now on
  imr_update(d, UART_IRQ_CTS_CHANGE, 0);
  return UART_SUCCESS;
}
uint32_t DalUart_SuspendCtsControl(uart_device *d) { return d ? UART_SUCCESS : UART_ERROR; }
uint32_t DalUart_RestoreCtsControl(uart_device *d) { return d ? UART_SUCCESS : UART_ERROR; }

}  // extern "C"
