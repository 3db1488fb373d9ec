// The interrupt controller's configuration: every line of the controller,
// the names drivers look lines up by, and the register block (distributor
// at its base, CPU interface 0x2000 above it).
#include "devcfg_structs.h"

#include "hw/gpio.h"
#include "hw/hw.h"
#include "hw/watchdog.h"
#include "mpmint.h"

namespace {
constexpr InterruptInitEntry kIntcInit[] = {
    {HW_GPIO_SUMMARY_IRQ, 0, "tlmm_summary"},
    {HW_IRQ_MODEM_WDOG, 0, "modem_wdog"},
    {MPM_IRQ, 0, "mpm"},
    {INTC_INVALID_ID, 0, nullptr},
};
constexpr InterruptRegisterTable kIntcRegs = {HW_GICD_BASE, 0, HW_GICC_BASE - HW_GICD_BASE, {0, 0}};
}  // namespace

const InterruptConfigData g_intc_config = {0, HW_IRQ_LINES, kIntcInit, &kIntcRegs};
