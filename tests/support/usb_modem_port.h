// The USB modem port's pseudo-terminal as `usb info` names it, once the
// host model has configured the device: for tests and benchmarks that
// drive AT on that port.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "image_process.h"

namespace testsupport {

// "" when the device was not configured with a modem pty within ms.
inline std::string usb_modem_pty(ImageProcess &img, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    const std::string info = img.command("usb info");
    const std::string path = json_string(info, "pty");
    if (!path.empty() && info.find("\"configured\":true") != std::string::npos) return path;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

}  // namespace testsupport
