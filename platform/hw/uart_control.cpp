// The control socket's commands for the far ends of the UARTs ("uart") and
// the GPIO pins ("gpio"), through the models' public calls only.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hw/gpio.h"
#include "hw/uart.h"
#include "run/control.h"

namespace {

// Lets an operator act as the device at the other end of a UART or on a GPIO pin, through two text
// commands. Each handler checks its arguments before it touches a model, sets err and returns an
// empty string when they are bad, and otherwise answers with JSON members without the outer
// braces. After a change the reply is read back from the model, so it shows the resulting state
// instead of echoing the request.
bool parse_level(const std::string &s, int &out) {
  if (s == "0" || s == "1") {
    out = s == "1";
    return true;
  }
  return false;
}

std::string info_json(int port) {
  hw_uart_info i{};
  hw_uart_get_info(port, &i);
  char buf[512];
  snprintf(buf, sizeof buf,
           "\"port\":%d,\"host\":\"%s\",\"rate\":%u,\"clock_hz\":%u,\"rfr\":%u,\"cts\":%u,\"dtr\":%u,"
           "\"break\":%u,\"tx_break\":%u,\"loopback\":%u,\"rx_bytes\":%u,\"tx_bytes\":%u,"
           "\"overruns\":%u,\"rx_fifo\":%u,\"tx_fifo\":%u,\"ctrl\":%u,\"sr\":%u,\"imr\":%u,\"isr\":%u",
           port, control::json_escape(hw_uart_host_path(port)).c_str(), i.rate, i.clock_hz, i.rfr, i.cts, i.dtr,
           i.in_break, i.tx_break, i.loopback, i.rx_bytes, i.tx_bytes, i.overruns, i.rx_count,
           i.tx_count, i.ctrl, i.sr, i.imr, i.isr);
  std::string s = buf;
  // The core is powered while its receiver or transmitter is enabled (the
  // driver gates both with the clocks).
  s += std::string(",\"power\":\"") + ((i.ctrl & (HW_UART_CTRL_RX_EN | HW_UART_CTRL_TX_EN)) ? "on" : "off") + "\"";
  if (port == 1) {
    // DSR towards the host, on the pin the board variants wire it to.
    for (uint32_t pin : {40u, 12u}) {
      if (!hw_gpio_is_output(pin)) continue;
      s += std::string(",\"dsr\":\"") + (hw_gpio_level(pin) ? "high" : "low") + "\"";
      break;
    }
    // Output lines towards the host on the pins the board can route them to.
    s += ",\"outputs\":{";
    bool first = true;
    for (uint32_t pin : {12u, 15u, 25u, 19u, 28u, 30u, 40u, 41u, 42u, 49u, 50u, 51u}) {
      // Pins not configured as outputs are left out, so with 12 and 25 driven high the object
      // reads {"12":1,"25":1}, and it can be empty.
      if (!hw_gpio_is_output(pin)) continue;
      s += (first ? "\"" : ",\"") + std::to_string(pin) + "\":" + std::to_string(hw_gpio_level(pin));
      first = false;
    }
    s += "}";
  }
  return s;
}

}  // namespace

void hw_uart_register_control_commands() {
  control::register_command(
      "uart",
      "far end of a UART: uart <1-5> info | dtr 0|1 | cts 0|1 | break [0|1] | send TEXT",
      [](const std::vector<std::string> &args, std::string &err) -> std::string {
        if (args.size() < 2) {
          err = "usage: uart <1-5> info|dtr|cts|break|send";
          return {};
        }
        char *end = nullptr;
        const long port = strtol(args[0].c_str(), &end, 10);
        // The end pointer check rejects trailing characters such as "2x", and ports count from 1,
        // so 0 is refused too.
        if (!end || *end || port < 1 || port > (long)HW_UART_COUNT) {
          err = "bad port";
          return {};
        }
        const std::string &what = args[1];
        int level = 1;
        if (what == "info") return info_json((int)port);
        // Handled ahead of the level check, since the words after send are free text and need not
        // be 0 or 1.
        if (what == "send") {
          std::string text;
          // Words are joined by single spaces and a carriage return follows: "send a b" injects 4
          // bytes and reports 4. With no words, the carriage return goes alone.
          for (size_t k = 2; k < args.size(); k++) text += (k > 2 ? " " : "") + args[k];
          text += "\r";
          hw_uart_inject_rx((int)port, text.data(), text.size());
          return "\"sent\":" + std::to_string(text.size());
        }
        if (args.size() > 2 && !parse_level(args[2], level)) {
          err = "level must be 0 or 1";
          return {};
        }
        // The exact count makes the level mandatory here; "dtr" without one falls through to the
        // unknown command error.
        if (what == "dtr" && args.size() == 3) {
          hw_uart_set_dtr((int)port, level);
        } else if (what == "cts" && args.size() == 3) {
          hw_uart_set_cts((int)port, level);
        } else if (what == "break") {
          if (args.size() == 2) {
            // A short break: the line is held down and released again.
            hw_uart_set_break((int)port, 1);
            hw_uart_set_break((int)port, 0);
          } else {
            hw_uart_set_break((int)port, level);
          }
        } else {
          err = "unknown uart command";
          return {};
        }
        return info_json((int)port);
      });
  control::register_command(
      "gpio", "GPIO pin: gpio <pin> (level) | gpio <pin> 0|1 (drive) | gpio <pin> release",
      [](const std::vector<std::string> &args, std::string &err) -> std::string {
        char *end = nullptr;
        // The -1 stands for a missing pin and keeps args[0] from being read when the list is
        // empty.
        const long pin = args.empty() ? -1 : strtol(args[0].c_str(), &end, 10);
        if (args.empty() || !end || *end || pin < 0 || pin >= (long)HW_GPIO_PINS || args.size() > 2) {
          err = "usage: gpio <pin> [0|1|release]";
          return {};
        }
        if (args.size() == 2) {
          // Left unset on purpose of the order below: parse_level fills it before hw_gpio_drive
          // reads it, and on failure that call is not reached.
          int level;
          if (args[1] == "release") {
            hw_gpio_release((uint32_t)pin);
          } else if (parse_level(args[1], level)) {
            hw_gpio_drive((uint32_t)pin, level);
          } else {
            err = "level must be 0, 1 or release";
            return {};
          }
        }
        // Reached by the plain query as well as after a drive or release, so the three forms share
        // one reply.
        return "\"pin\":" + std::to_string(pin) + ",\"level\":" +
               std::to_string(hw_gpio_level((uint32_t)pin)) + ",\"output\":" +
               (hw_gpio_is_output((uint32_t)pin) ? "true" : "false") +
               ",\"pending\":" + std::to_string(hw_gpio_intr_pending((uint32_t)pin));
      });
}
