/*
 * What plays the PC on the module's USB port (--usb host|usbip[:PORT]|none)
 * and the control socket's "usb" commands.
 */
#ifndef RUN_USB_CONTROL_H
#define RUN_USB_CONTROL_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace run {

struct UsbSide {
  enum Kind { host, usbip, none } kind = host;
  uint16_t port = 3240;  // usbip's TCP port on 127.0.0.1
  // The host model's data ports' host sides by label ("diag", ...): "" is
  // the port's environment variable, else tcp.
  std::vector<std::pair<std::string, std::string>> data_specs;
  int ecm_tap = -1;      // host: the TAP of the CDC Ethernet function (taken by the host)
};

// "host", "usbip", "usbip:PORT" (1-65535) or "none". -> false with err.
bool usb_side_parse(const std::string &spec, UsbSide &out, std::string &err);

// What the device side adds to `usb info` (JSON members, without braces);
// called on the control thread, so it takes no firmware lock.
void usb_set_device_info(std::string (*fn)());
/* The device side's part of `usb log` (JSON members), e.g. its DBM
 * endpoints and their endless transfers. */
void usb_set_device_log(std::string (*fn)());

// Adds "usb info|log|plug|unplug|reset|suspend|resume".
void usb_register_control_commands();

// Starts the side chosen (the host model: its thread, VBUS on). -> false
// with err when it cannot.
bool usb_side_start(const UsbSide &side, std::string &err);
void usb_side_stop();

}  // namespace run

#endif
