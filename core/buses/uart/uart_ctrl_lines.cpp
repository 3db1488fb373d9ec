// Control lines of the first UART: DTR in, DSR, DCD and RI out, through
// GPIO pins (a later UART with a DTR wire on the board gets its DTR input
// alone); routing on request, remembered in item files; the DTR monitor
// with its 25 ms debounce and transmitter gating; the control-line task
// "DalUartThread".
//
// The task owns the list of initialised devices (at most four, index =
// event-bit position). The GPIO interrupt handler and the debounce timers
// only set event bits; the task reads pins, acts, and calls clients.
// Routing runs in the ioctl caller's task under the device's controller
// lock. Lock order: the task-list lock, then a device's controller lock.
//
// Line reports to the modem's line-state service are recorded in the UART
// driver log; there is no messaging client to carry them in this build.
#include <cstring>

#include "dal_uart_internal.h"
#include "file_seam.h"
#include "gpioint.h"
#include "hw/gpio.h"
#include "hw/hw.h"
#include "msg.h"
#include "uart_board.h"
#include "uart_log.h"
#include "zelt_boot.h"

namespace {

constexpr uint32_t kFirstUartId = 0x2001000;
// Also the width of each group of event bits: bits 0 to 3 are DTR edges, 4 to 7 expired debounce
// timers, 8 to 11 CTS reports. A larger value would make the groups overlap and outgrow the 0xFFF
// wait mask.
constexpr uint32_t kMaxDevices = 4;
constexpr uint32_t kTaskPriority = 231;
constexpr uint32_t kTaskStackBytes = 2048;
constexpr uint32_t kDebounceMs = 25;
constexpr uint32_t kPullNone = 0, kPullDown = 1, kPullUp = 3;
// Entry 0 is a filler, so an index from a request is used unchanged: index 1 is GPIO 28 and index
// 5 is GPIO 50.
constexpr uint8_t kRouteGpio[] = {0, 28, 30, 49, 19, 50, 51};  // index 1..6
constexpr const char *kDtrItem = "/nv/item_files/ostrel/gpiodtrcfg";
constexpr const char *kDcdItem = "/nv/item_files/ostrel/gpiodcdcfg";
constexpr const char *kRiItem = "/nv/item_files/ostrel/gpioringcfg";
// Line reports: line 1 DTR, line 0 the CTS GPIO.
constexpr uint32_t kReportDtr = 1, kReportCts = 0;

using Lock = zelt_pimutex_guard;

struct Task {
  bool started = false;
  zelt_thread_t thread = nullptr;
  zelt_signal_t events;
  zelt_mutex_t lock;
  uart_device *devices[kMaxDevices] = {};
};
Task g_task;
// The task, its lock and its device list belong to one kernel run: a new
// boot starts the task again with an empty list.
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] { g_task = Task{}; });

// ---- pin driver ---------------------------------------------------------------
uint32_t pin_reg(uint32_t pin, uint32_t off) { return HW_GPIO_BASE + pin * HW_GPIO_STRIDE + off; }
// Writes the whole configuration register, so any field not given here becomes 0.
void pin_config(uint32_t pin, bool output, uint32_t pull) {
  hw_write32(pin_reg(pin, HW_GPIO_CFG), (output ? HW_GPIO_CFG_OE : 0) | pull);
}
// Returns the masked input bit, not a normalised 0 or 1. Callers compare it with 0 or with an
// earlier reading.
uint32_t pin_read(uint32_t pin) { return hw_read32(pin_reg(pin, HW_GPIO_IO)) & HW_GPIO_IO_IN; }
void pin_write(uint32_t pin, uint32_t level) {
  hw_write32(pin_reg(pin, HW_GPIO_IO), level ? HW_GPIO_IO_OUT : 0);
}

bool is_first_uart(const uart_device *d) { return d->cfg.device_id == kFirstUartId; }
bool routable_variant() {
  const uint32_t v = uart_hw_variant();
  return v == 1 || v == 6 || v == 7 || v == 8;
}

// A missing, unreadable or empty item gives 0, which everywhere in this code means that the line
// has no pin.
uint8_t read_item(const char *path) {
  const int fd = file_seam_open(path);
  if (fd < 0) return 0;
  uint8_t b = 0;
  if (file_seam_read(fd, &b, 1) != 1) b = 0;
  file_seam_close(fd);
  return b;
}
bool write_item(const char *path, uint8_t gpio) { return file_seam_mem_put(path, &gpio, 1) == 0; }

void uart_line_report(uint32_t line, uint32_t level) { uart_log_2(UART_LOG_SRC_DEBUG, __LINE__, line, level); }

// A DTR pin changed (interrupt context, through the GPIO interrupt
// controller, which has cleared the pin's status): the device's task
// samples the level.
void dtr_isr(uintptr_t context) {
  // The context is only compared with the listed pointers, never dereferenced, so an edge for a
  // device that has left the list sets no bit.
  for (uint32_t i = 0; i < kMaxDevices; i++)
    if (g_task.devices[i] == reinterpret_cast<uart_device *>(context)) zelt_signal_set(&g_task.events, 1u << i);
}

// The timer's data is the task index set at its definition: device 2 sets bit 6.
void debounce_expired(timer_cb_data_type data) {
  zelt_signal_set(&g_task.events, 1u << (4 + (uint32_t)data));
}

// The timer takes task_index as its data, so the device must already have its place in the task
// list. If the timer cannot be defined, monitoring still works, but the task then acts on each
// edge without debounce.
void init_data_ready_monitor(uart_device *d) {
  if (!d->debounce_defined) {
    if (timer_def_osal(&d->debounce_timer, &timer_non_defer_group, TIMER_FUNC1_CB_TYPE,
                       reinterpret_cast<void *>(debounce_expired), d->task_index) == TE_SUCCESS)
      d->debounce_defined = true;
  }
  // Through the port's pin entry while it holds an interrupt record.
  if (d->irq_rec)
    (void)uart_interrupt_register_pin(&d->irq_rec->entries[kUartPinEntry], d->lines[kLineDtr].gpio,
                                      GPIOINT_TRIGGER_BOTH, dtr_isr, reinterpret_cast<uintptr_t>(d));
  else
    (void)GPIOIntr_RegisterIsr(d->lines[kLineDtr].gpio, GPIOINT_TRIGGER_BOTH, dtr_isr,
                               reinterpret_cast<uintptr_t>(d));
  // Both permissions start granted, so the transmitter is not held before a DTR level has been
  // judged.
  d->dtr_permission = d->cts_permission = 1;
}

// Needs the DTR slot still filled when there is no interrupt record, because the pin number
// selects what to deregister. Callers therefore clear the slot afterwards.
void deinit_data_ready_monitor(uart_device *d) {
  if (d->irq_rec) {
    uart_interrupt_entry &e = d->irq_rec->entries[kUartPinEntry];
    if (e.registered) uart_interrupt_deregister(&e);
  } else if (d->lines[kLineDtr].gpio) {
    (void)GPIOIntr_DeregisterIsr(d->lines[kLineDtr].gpio, dtr_isr);
  }
  if (d->debounce_defined) {
    timer_clr(&d->debounce_timer, TIME_UNIT_MSEC);
    timer_undef(&d->debounce_timer);
    d->debounce_defined = false;
  }
  // The line is no longer watched, so nothing could lift a hold later; the permissions are granted
  // before the gate is applied again.
  d->dtr_permission = d->cts_permission = 1;
  uart_dal::tx_gate_apply(d);
}

// Acts on a stable DTR level (0 asserted).
void dtr_stable(uart_device *d, uint32_t level) {
  // Only the gating depends on the monitor and on full power. The report and the client's callback
  // follow every stable level, with the active-low pin turned into 1 for asserted.
  if (d->dtr_monitor && d->power == UART_POWER_FULL) {
    d->dtr_permission = level == 0;
    uart_dal::tx_gate_apply(d);
  }
  if (is_first_uart(d)) uart_line_report(kReportDtr, level == 0 ? 1 : 0);
  if (d->dtr_level_cb) d->dtr_level_cb(0, level == 0 ? 1 : 0);
}

void task_main(void *) {
  for (;;) {
    // The bits are cleared as they are taken, so an edge that arrives during the pass below wakes
    // the task again.
    uint32_t bits = zelt_signal_wait(&g_task.events, 0xFFFu, ZELT_SIGNAL_ANY | ZELT_SIGNAL_CLEAR);
    // Held for the whole pass, client callbacks included: a slow callback delays the other
    // devices, and ctrl_task_unregister waits for the pass to end.
    Lock g(&g_task.lock);
    for (uint32_t i = 0; i < kMaxDevices; i++) {
      uart_device *d = g_task.devices[i];
      if (!d) continue;
      const uint32_t pin = d->lines[kLineDtr].gpio;
      if (pin && (bits & ((1u << i) | (1u << (4 + i))))) {
        const uint32_t level = pin_read(pin);
        // An edge wins over a timer expiry seen in the same pass, because the level has just moved
        // and needs a full quiet period. A pin that falls at 0 ms and bounces at 10 ms is judged
        // at about 35 ms.
        if (bits & (1u << i)) {
          d->dtr_level = level;
          if (d->debounce_defined)
            timer_set(&d->debounce_timer, kDebounceMs, 0, TIME_UNIT_MSEC);
          else
            dtr_stable(d, level);
        } else if (level == d->dtr_level) {
          // The level at expiry equals the one sampled at the last edge, so it is taken as
          // settled.
          dtr_stable(d, level);
        } else {
          // The level differs although no new edge was seen in this pass, so the new level has to
          // last through a window of its own.
          d->dtr_level = level;
          timer_set(&d->debounce_timer, kDebounceMs, 0, TIME_UNIT_MSEC);
        }
      }
      if ((bits & (1u << (8 + i))) && is_first_uart(d) && d->lines[kLineCts].gpio)
        uart_line_report(kReportCts, pin_read(d->lines[kLineCts].gpio) == 0 ? 1 : 0);
    }
  }
}

// Turns the pin back into an input so that it no longer drives the wire; a pin of 0 is ignored.
void release_pin(uint32_t gpio, uint32_t pull) {
  if (gpio) pin_config(gpio, false, pull);
}

// Indexes outside 1 to 6 give 0, which the output routines refuse: 2 gives GPIO 30, 7 gives 0.
uint8_t index_gpio(uint32_t index) { return index >= 1 && index <= 6 ? kRouteGpio[index] : 0; }

// Returns 0 when the line is on the requested pin, else 1. The old pin is released before the
// choice is stored, so a failed store leaves the line without a pin.
uint32_t output_set(uart_device *d, uint32_t line, const char *item, uint8_t gpio) {
  if (!d || !is_first_uart(d) || !routable_variant() || !gpio) return 1;
  Lock g(&d->ctrl_lock);
  uart_line_slot &s = d->lines[line];
  // Asking for the present pin changes nothing, so the level it is driving is kept.
  if (s.gpio == gpio) return 0;
  if (s.gpio) {
    release_pin(s.gpio, kPullDown);
    s = {0, 0};
  }
  if (!write_item(item, gpio)) return 1;
  pin_config(gpio, true, kPullNone);
  pin_write(gpio, 1);
  s = {gpio, 1};
  return 0;
}
uint32_t output_clear(uart_device *d, uint32_t line, const char *item, uint8_t gpio) {
  if (!d || !is_first_uart(d) || !routable_variant()) return 1;
  Lock g(&d->ctrl_lock);
  uart_line_slot &s = d->lines[line];
  // The caller has to name the pin in use; a mismatch leaves the routing and the item file alone.
  if (!s.gpio || s.gpio != gpio) return 1;
  release_pin(s.gpio, kPullNone);
  s = {0, 0};
  file_seam_mem_remove(item);
  return 0;
}

}  // namespace

namespace uart_dal {

int ctrl_task_register(uart_device *d) {
  if (!g_task.started) {
    if (zelt_signal_init(&g_task.events) != 0 || zelt_pimutex_init(&g_task.lock) != 0) return -1;
    zelt_thread_attr_t a;
    zelt_thread_attr_init(&a);
    zelt_thread_attr_set_name(&a, "DalUartThread");
    zelt_thread_attr_set_priority(&a, kTaskPriority);
    zelt_thread_attr_set_stack_size(&a, kTaskStackBytes);
    if (zelt_thread_create(&g_task.thread, &a, task_main, nullptr) != 0) return -1;
    // Set only once the thread exists, so a failed start is tried again at the next registration.
    g_task.started = true;
  }
  Lock g(&g_task.lock);
  for (uint32_t i = 0; i < kMaxDevices; i++) {
    if (!g_task.devices[i]) {
      g_task.devices[i] = d;
      // The index fixes the device's event bits and is the debounce timer's data, so it must not
      // change while the device is listed.
      d->task_index = i;
      d->in_task_list = true;
      return 0;
    }
  }
  return -1;
}

void ctrl_task_unregister(uart_device *d) {
  if (!g_task.started || !d->in_task_list) return;
  // Waits for a running pass of the task, so after the return the task no longer touches the
  // device. The freed place can go to another device.
  Lock g(&g_task.lock);
  g_task.devices[d->task_index] = nullptr;
  d->in_task_list = false;
}

void uart_control_lines_init(uart_device *d) {
  memset(d->lines, 0, sizeof d->lines);
  d->dtr_monitor = false;
  d->dtr_level = kDtrNotSampled;
  if (!is_first_uart(d)) {
    // A port with a DTR wire only: the same monitor, debounce and level
    // callback as the first UART's, without its line reports.
    const uint32_t pin = uart_board::dtr_pin(d->cfg.device_id);
    if (!pin) return;
    Lock g(&d->ctrl_lock);
    // On the second serial port this is GPIO 53; every other line stays 0, so the shared routines
    // treat those lines as absent.
    d->lines[kLineDtr] = {static_cast<uint8_t>(pin), 1};
    pin_config(pin, false, kPullUp);
    init_data_ready_monitor(d);
    // Sampled after the interrupt is registered, so a change from here on also raises an edge.
    d->dtr_level = pin_read(pin);
    return;
  }
  const uint32_t v = uart_hw_variant();
  Lock g(&d->ctrl_lock);
  if (v == 2 || v == 3) {
    d->lines[kLineDtr].gpio = 49;
    d->lines[kLineDsr].gpio = 12;
    d->lines[kLineDcd].gpio = 15;
    d->lines[kLineRi].gpio = 25;
  } else if (routable_variant()) {
    // These variants take their pins from the stored routing. DSR has no item and stays without a
    // pin.
    d->lines[kLineDtr].gpio = read_item(kDtrItem);
    d->lines[kLineDcd].gpio = read_item(kDcdItem);
    d->lines[kLineRi].gpio = read_item(kRiItem);
  } else if (v == 0 || v == 4 || v == 5 || v == 9 || v == 15) {
    d->lines[kLineDtr].gpio = 49;
    d->lines[kLineDsr].gpio = 40;
    d->lines[kLineDcd].gpio = 41;
    d->lines[kLineRi].gpio = 42;
  } else {
    // Variants 10 to 14 end here with every line unrouted, CTS and RFR included.
    return;
  }
  d->lines[kLineCts].gpio = 2;
  d->lines[kLineRfr].gpio = 3;
  for (uint32_t l = 0; l < kLineCount; l++) {
    const uint32_t pin = d->lines[l].gpio;
    if (!pin) continue;
    const bool input = l == kLineCts || l == kLineDtr;
    // The pull-up makes an unconnected input read high, which is not asserted. Outputs need no
    // pull as they are driven.
    pin_config(pin, !input, input ? kPullUp : kPullNone);
    d->lines[l].configured = 1;
  }
  uart_line_report(kReportCts, pin_read(d->lines[kLineCts].gpio));
  if (d->lines[kLineDtr].gpio) {
    init_data_ready_monitor(d);
    d->dtr_level = pin_read(d->lines[kLineDtr].gpio);
    uart_line_report(kReportDtr, d->dtr_level);
  }
}

void ctrl_lines_close(uart_device *d) {
  Lock g(&d->ctrl_lock);
  // Has to come before the slots are wiped, since the monitor's removal reads the DTR pin from
  // them.
  if (d->lines[kLineDtr].gpio) deinit_data_ready_monitor(d);
  d->dtr_monitor = false;
  d->tx_gated = false;
  memset(d->lines, 0, sizeof d->lines);
}

void ctrl_lines_power_changed(uart_device *d) {
  tx_gate_apply(d);
}

}  // namespace uart_dal

extern "C" {

uint32_t DalUart_DsrMonitorEnable(uart_device *d, uint32_t on) {
  if (!d) return 1;
  Lock g(&d->ctrl_lock);
  if (!d->lines[kLineDtr].gpio) return 2;
  if (on) {
    d->dtr_monitor = true;
    // The pin is sampled at once, so the gate fits the present level without waiting for an edge:
    // a high pin withdraws the permission straight away.
    d->dtr_level = pin_read(d->lines[kLineDtr].gpio);
    d->dtr_permission = d->dtr_level == 0;
  } else {
    // Grants the permission again, so a transmitter held by a deasserted DTR is not left stopped.
    d->dtr_permission = 1;
    d->dtr_monitor = false;
  }
  uart_dal::tx_gate_apply(d);
  return 0;
}

uint32_t DalUart_DsrMonitorStatus(uart_device *d, uint32_t *on) {
  if (!d || !on) return 1;
  *on = d->dtr_monitor ? 1 : 0;
  return 0;
}

uint32_t DalUart_SetDsrLevEvtCb(uart_device *d, uart_level_cb_type cb) {
  if (!d) return 1;
  d->dtr_level_cb = cb;
  // A new callback hears the present level at once, in the caller's task; later calls come from
  // the control-line task. A null callback ends the notices.
  if (cb && d->lines[kLineDtr].gpio) cb(0, pin_read(d->lines[kLineDtr].gpio) == 0 ? 1 : 0);
  return 0;
}

uint32_t uart_dtr_gpio_set(uart_device *d, uint32_t index) {
  // DTR may only use index 1 (GPIO 28) or 5 (GPIO 50).
  if (!d || !is_first_uart(d) || !routable_variant() || (index != 1 && index != 5)) return 1;
  const uint8_t gpio = index_gpio(index);
  Lock g(&d->ctrl_lock);
  uart_line_slot &s = d->lines[kLineDtr];
  if (s.gpio == gpio) return 0;
  if (s.gpio) {
    // The monitor goes first, while the slot still names the old pin and before that pin is
    // reconfigured.
    deinit_data_ready_monitor(d);
    release_pin(s.gpio, kPullDown);
    s = {0, 0};
  }
  if (!write_item(kDtrItem, gpio)) return 1;
  s = {gpio, 1};
  pin_config(gpio, false, kPullUp);
  // On a port that is not open the pin is only configured and remembered, without interrupt or
  // timer.
  if (d->open) {
    init_data_ready_monitor(d);
    d->dtr_level = pin_read(gpio);
    uart_line_report(kReportDtr, d->dtr_level);
  }
  return 0;
}

uint32_t uart_dtr_gpio_clear(uart_device *d, uint32_t index) {
  if (!d || !is_first_uart(d) || !routable_variant()) return 1;
  Lock g(&d->ctrl_lock);
  uart_line_slot &s = d->lines[kLineDtr];
  if (!s.gpio || s.gpio != index_gpio(index) || (index != 1 && index != 5)) return 1;
  deinit_data_ready_monitor(d);
  release_pin(s.gpio, kPullNone);
  s = {0, 0};
  d->dtr_monitor = false;
  file_seam_mem_remove(kDtrItem);
  return 0;
}

uint32_t uart_dcd_gpio_set(uart_device *d, uint32_t index) {
  return output_set(d, kLineDcd, kDcdItem, index_gpio(index));
}
uint32_t uart_dcd_gpio_clear(uart_device *d, uint32_t index) {
  return output_clear(d, kLineDcd, kDcdItem, index_gpio(index));
}
uint32_t uart_ri_gpio_set(uart_device *d, uint32_t index) {
  // RI accepts index 2 (GPIO 30) alone; any other index becomes 0 and is refused with 1.
  return output_set(d, kLineRi, kRiItem, index == 2 ? index_gpio(index) : 0);
}
uint32_t uart_ri_gpio_clear(uart_device *d, uint32_t index) {
  return output_clear(d, kLineRi, kRiItem, index == 2 ? index_gpio(index) : 0);
}

uint32_t uart_ctrl_line_gpio(uart_device *d, uint32_t line) {
  if (!d || line >= kLineCount) return 0;
  // Maps the caller's line numbers to slots, so they do not depend on the order of the slot
  // enumeration: 0 is DTR, 4 is CTS.
  static constexpr uart_line order[] = {kLineDtr, kLineDsr, kLineDcd, kLineRi, kLineCts, kLineRfr};
  return d->lines[order[line]].gpio;
}

// -1 means no DTR pin; otherwise 0 is asserted and a nonzero value is not asserted.
int uart_dtr_level(uart_device *d) {
  if (!d || !d->lines[kLineDtr].gpio) return -1;
  return (int)pin_read(d->lines[kLineDtr].gpio);
}

int uart_drive_output(uart_device *d, uint32_t line_cmd, uint32_t level) {
  if (!d) return -1;
  // Command 14 selects DSR and 15 RI; every other value falls through to DCD.
  const uart_line l = line_cmd == 14 ? kLineDsr : line_cmd == 15 ? kLineRi : kLineDcd;
  if (!d->lines[l].gpio) return -13;
  pin_write(d->lines[l].gpio, level ? 1 : 0);
  return 0;
}

}  // extern "C"
