/*
 * The module's USB port exported over USB/IP (protocol version 0x0111, all
 * fields big-endian), so that a machine's own USB/IP client (its virtual
 * host controller) or a test client plays the host.
 *
 * Listens on 127.0.0.1 only. One device, bus id "1-1". A connection may ask
 * for the device list (OP_REQ_DEVLIST) or import the device
 * (OP_REQ_IMPORT); after an import it carries USBIP_CMD_SUBMIT and
 * USBIP_CMD_UNLINK and gets USBIP_RET_SUBMIT and USBIP_RET_UNLINK.
 *
 * The device: an import (and a device list while nothing is imported)
 * raises VBUS, resets the bus and gives the device its address itself (the
 * client's virtual host controller answers SET_ADDRESS without sending
 * it); the device's descriptors fill the replies. The end of the
 * importing connection is an unplug (VBUS off).
 *
 * URBs: control URBs become the setup, data and status stages of a control
 * transfer on EP0 (SET_ADDRESS is answered here); bulk and interrupt URBs
 * go to the endpoint the header names. A STALL is status -EPIPE; a control
 * transfer the device leaves unanswered for kControlLimitSeconds ends with
 * -ETIMEDOUT. Each endpoint's queue holds at most kUrbQueueLimit URBs; a
 * URB past the bound, or past kUrbBytesLimit, or past kQueuedBytesLimit
 * for the whole connection, is answered at once with -ENOMEM. UNLINK of a
 * URB still queued answers -ECONNRESET and the URB gets no RET_SUBMIT; an
 * IN URB holding part of its data is completed with what it has instead,
 * and UNLINK of a URB already answered answers 0.
 *
 * Bad input: a header with an unknown command or version, a direction,
 * endpoint, device id or length out of range, or an isochronous URB ends
 * that connection (an unplug when it had imported); the image goes on. A
 * second import (on the importing connection or another) is refused with
 * status 1.
 *
 * One thread, sleeping in poll on the sockets and the model's
 * notifications: no CPU when idle.
 */
#ifndef USBHOST_USBIP_SERVER_H
#define USBHOST_USBIP_SERVER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace usbhost {

class UsbipServer {
 public:
  static constexpr size_t kUrbQueueLimit = 64;
  static constexpr uint32_t kUrbBytesLimit = 4u << 20;
  static constexpr size_t kQueuedBytesLimit = 16u << 20;
  static constexpr int kConnectionLimit = 8;

  struct Options {
    uint16_t port = 3240;  // 0: any free port (tests)
    uint8_t address = 1;   // the address the server gives the device
    // Where "hw: usb usbip 127.0.0.1:<port> busid 1-1" goes (stdout when empty).
    std::function<void(const std::string &)> announce;
  };
  explicit UsbipServer(Options o);
  ~UsbipServer();
  UsbipServer(const UsbipServer &) = delete;
  UsbipServer &operator=(const UsbipServer &) = delete;

  // Binds 127.0.0.1:port, announces it and starts the thread; false with
  // err when the port cannot be had.
  bool start(std::string &err);
  void stop();

  // For tests that serve the firmware's interrupt on their own thread: binds
  // and announces as start does, without the thread; each service() then
  // runs one round without blocking (the accepts, the commands read, the
  // URBs the device lets move, the replies), with wait serving the device
  // while the import waits for it.
  bool listen_only(std::string &err);
  void service(const std::function<bool()> &wait);
  uint16_t port() const;

  // The bus and the USB/IP host end (listening address, clients, the
  // importer, URBs pending), as JSON members.
  std::string info_json() const;
  // The server's log (connections, imports, bad headers), as a JSON array.
  std::string log_json() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace usbhost

#endif
