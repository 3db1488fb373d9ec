// Control transfers and the enumeration a PC does, on the controller
// model's host side.
#include <chrono>
#include <cstring>

#include "hw/usb_dcd.h"
#include "usbhost/usb_host.h"

namespace usbhost {

// Performs control transfers on the controller model and builds a host's enumeration from them.
// enumerate() resets the port, assigns the address, reads the descriptors, has
// parse_configuration() turn the configuration set into functions, fetches their names with
// read_string() and finally selects configuration 1. All requests go through control(), which
// retries while the device answers NAK and calls the caller's wait between tries. No state is kept
// between calls; results go into the caller's Device.
int control(const Wait &wait, uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
            uint8_t *data, uint32_t *len) {
  const uint8_t setup[8] = {type, request, (uint8_t)value, (uint8_t)(value >> 8), (uint8_t)index,
                            (uint8_t)(index >> 8), (uint8_t)length, (uint8_t)(length >> 8)};
  uint32_t moved = 0;
  // However often the device's other endpoints wake the wait, a transfer
  // EP0 leaves unanswered ends.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(kControlLimitSeconds);
  int r = hw_usb_host_control_start(setup, data);
  while (r == 0) {
    r = hw_usb_host_control_step(&moved);
    if (r != HW_USB_NAK) break;
    // r is still HW_USB_NAK on this exit, so a timeout reaches the caller as a nonzero result with
    // *len set to 0.
    if (!wait() || std::chrono::steady_clock::now() > give_up) break;
    r = 0;
  }
  if (len) *len = r == 0 ? moved : 0;
  return r;
}

// Fills out with one Function per interface in its setting 0, keeping the first endpoint found of
// each kind. n may be less than the set's own total when the read was cut short. out is left empty
// on failure, and why says what was wrong.
bool parse_configuration(const uint8_t *d, size_t n, std::vector<Function> &out, std::string &why) {
  out.clear();
  if (n < 9 || d[0] < 9 || d[1] != 2) {
    why = "no configuration descriptor first";
    return false;
  }
  const size_t total = (size_t)(d[2] | d[3] << 8);
  if (total < n) n = total;  // bytes past wTotalLength are not the set's
  Function *cur = nullptr;
  Function *alt = nullptr;
  bool continue_alt = false;
  for (size_t i = 0; i < n;) {
    const uint8_t blen = d[i];
    // A length below 2 has no type byte, and a length of 0 would keep the loop in place forever.
    // Since i < n, the subtraction cannot wrap.
    if (blen < 2 || blen > n - i) {
      why = "descriptor at " + std::to_string(i) + " of length " + std::to_string(blen) + " runs past the set";
      out.clear();
      return false;
    }
    const uint8_t type = d[i + 1];
    if (type == 4 && blen >= 9) {
      if (d[i + 3] == 0) {  // alternate settings other than 0 are not the PC's default
        out.emplace_back();
        // Adding an element may move the others, so cur is taken afresh. An older alt may now
        // dangle, but it is not used again before it is looked up anew.
        cur = &out.back();
        cur->number = d[i + 2];
        cur->cls = d[i + 5];
        cur->subclass = d[i + 6];
        cur->protocol = d[i + 7];
        cur->string_index = d[i + 8];
        continue_alt = false;
      } else {
        // Setting 1 of an interface already seen: its bulk pair is kept
        // beside the default setting's (a data interface's frames).
        cur = nullptr;
        alt = nullptr;
        if (d[i + 3] == 1)
          for (Function &f : out)
            if (f.number == d[i + 2]) alt = &f;
        continue_alt = alt != nullptr;
      }
    } else if (type == 5 && blen >= 7 && cur == nullptr && continue_alt) {
      const bool in = (d[i + 2] & 0x80) != 0;
      if ((d[i + 3] & 3) == 2 && in && !alt->alt_bulk_in) alt->alt_bulk_in = d[i + 2];
      if ((d[i + 3] & 3) == 2 && !in && !alt->alt_bulk_out) alt->alt_bulk_out = d[i + 2];
    } else if (type == 5 && blen >= 7 && cur != nullptr) {
      // The low 11 bits are the packet size: bytes 00 02 give 0x200, or 512.
      Endpoint e{d[i + 2], d[i + 3], (uint16_t)((d[i + 4] | d[i + 5] << 8) & 0x7FF)};
      cur->endpoints.push_back(e);
      const bool in = (e.address & 0x80) != 0;
      const uint8_t kind = e.attributes & 3;
      if (kind == 2 && in && !cur->bulk_in) cur->bulk_in = e.address;
      if (kind == 2 && !in && !cur->bulk_out) cur->bulk_out = e.address;
      if (kind == 3 && in && !cur->notify_in) cur->notify_in = e.address;
    }
    i += blen;
  }
  return true;
}

// Returns an empty string for index 0 and for any failure, so a device with unreadable names still
// enumerates.
std::string read_string(const Wait &wait, uint8_t index) {
  if (index == 0) return "";
  uint8_t d[255] = {};
  uint32_t len = 0;
  // Language 0x0409, as a PC asks after reading the language list.
  if (control(wait, 0x80, 6, (uint16_t)(0x0300 | index), 0x0409, sizeof d, d, &len) != 0) return "";
  if (len < 2 || d[1] != 3) return "";
  // Trusts neither length alone: the smaller of the declared and the received one bounds the loop.
  // With n = 8 the units at 2, 4 and 6 are read; an odd last byte is skipped.
  const uint32_t n = d[0] < len ? d[0] : len;
  std::string s;
  for (uint32_t i = 2; i + 1 < n; i += 2) {
    const uint16_t c = (uint16_t)(d[i] | d[i + 1] << 8);
    s += c >= 0x20 && c < 0x7F ? (char)c : '?';
  }
  return s;
}

// Returns 0, or an error code with the failed step in why; out may then be partly filled. Without
// a recovery function, wait serves after each reset.
int enumerate(const Wait &wait, uint8_t address, Device &out, std::string &why, const Wait &recovery) {
  // A PC leaves the device its reset recovery time before the next SETUP:
  // one sent while the device still handles the reset would be lost.
  auto reset = [&] {
    const int r = hw_usb_host_reset();
    if (r == 0) (recovery ? recovery : wait)();
    return r;
  };
  out = Device{};
  uint8_t d[512] = {};
  uint32_t len = 0;
  int r = reset();
  if (r != 0) {
    why = "port reset failed";
    return r;
  }
  // A PC asks for 64 bytes at address 0 to learn EP0's packet size.
  if ((r = control(wait, 0x80, 6, 0x0100, 0, 64, d, &len)) != 0) {
    why = "device descriptor at address 0";
    return r;
  }
  if (len < 8 || d[1] != 1) {
    why = "short or malformed device descriptor (" + std::to_string(len) + " bytes)";
    return HW_USB_BADARG;
  }
  if ((r = reset()) != 0) {
    why = "second port reset failed";
    return r;
  }
  if ((r = control(wait, 0x00, 5, address, 0, 0, nullptr, &len)) != 0) {
    why = "SET_ADDRESS";
    return r;
  }
  out.address = address;
  if ((r = control(wait, 0x80, 6, 0x0100, 0, 18, d, &len)) != 0) {
    why = "device descriptor";
    return r;
  }
  if (len < 18 || d[0] < 18 || d[1] != 1) {
    why = "short or malformed device descriptor (" + std::to_string(len) + " bytes)";
    return HW_USB_BADARG;
  }
  out.device.assign(d, d + 18);
  out.vendor = (uint16_t)(d[8] | d[9] << 8);
  out.product = (uint16_t)(d[10] | d[11] << 8);
  // Saved now because the configuration reads below overwrite d.
  const uint8_t i_manufacturer = d[14], i_product = d[15], i_serial = d[16];
  // The first 9 bytes are enough to learn the length of the whole set, which is then read in a
  // second request.
  if ((r = control(wait, 0x80, 6, 0x0200, 0, 9, d, &len)) != 0) {
    why = "configuration descriptor";
    return r;
  }
  if (len < 9 || d[1] != 2) {
    why = "short or malformed configuration descriptor (" + std::to_string(len) + " bytes)";
    return HW_USB_BADARG;
  }
  uint16_t total = (uint16_t)(d[2] | d[3] << 8);
  // A set longer than the 512-byte buffer is read only up to that size; if the cut falls inside a
  // descriptor, parse_configuration() refuses it.
  if (total > sizeof d) total = sizeof d;
  if ((r = control(wait, 0x80, 6, 0x0200, 0, total, d, &len)) != 0) {
    why = "configuration descriptor set";
    return r;
  }
  if (!parse_configuration(d, len, out.functions, why)) return HW_USB_BADARG;
  out.config.assign(d, d + len);
  out.manufacturer = read_string(wait, i_manufacturer);
  out.product_name = read_string(wait, i_product);
  out.serial = read_string(wait, i_serial);
  for (Function &f : out.functions) f.name = read_string(wait, f.string_index);
  if ((r = control(wait, 0x00, 9, 1, 0, 0, nullptr, &len)) != 0) {
    why = "SET_CONFIGURATION 1";
    return r;
  }
  out.configuration = 1;
  return 0;
}

}  // namespace usbhost
