/*
 * The PC on the module's USB port: a host that enumerates the device through
 * the controller model's host side as a PC's USB core does, keeps what it
 * learnt (descriptors, strings, functions by interface string, endpoints)
 * and puts each modem-type function (class 255, named by its interface
 * string) on a pseudo-terminal, as a PC's serial driver puts it on a tty:
 * the pty's bytes go to the function's bulk OUT endpoint and its bulk IN
 * endpoint's bytes come back, while a program holds the pty open; DTR and
 * RTS (SET_CONTROL_LINE_STATE 3) are raised when a program opens it and
 * dropped (0) when the last one closes it. While the host has the bus
 * suspended no transfers move; a device the host let wake it (remote
 * wake-up) resumes the bus itself.
 *
 * Each data-type function (class 255, found by its interface string:
 * "DIAG", ...) gets a host end on its first enumeration, as the PC's tools
 * reach it: a TCP listener on the loopback address for one program at a
 * time, or a pty, announced on the debug console as
 * "hw: <label> port tcp 127.0.0.1:<port>" or "hw: <label> port pty <path>".
 * Its bulk IN is read all the time the function is bound; what arrives
 * with no program connected is dropped.
 *
 * A CDC Ethernet function (a communication interface of subclass 6 and its
 * data interface) is put on a TAP device when one is given, as a PC's
 * Ethernet class driver puts it on a network interface: the host selects
 * the data interface's setting 1, sets the packet filter, reads the
 * notifications, and moves whole frames between the TAP and the bulk pair.
 *
 * One thread serves it, sleeping on the model's notifications, the ptys and
 * the commands: no CPU when idle.
 */
#ifndef USBHOST_USB_HOST_H
#define USBHOST_USB_HOST_H

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace usbhost {

struct Endpoint {
  uint8_t address = 0;  // bit 7 IN
  uint8_t attributes = 0;
  uint16_t max_packet = 0;
};

struct Function {
  uint8_t number = 0;  // bInterfaceNumber
  uint8_t cls = 0, subclass = 0, protocol = 0;
  uint8_t string_index = 0;
  std::string name;  // the interface string; "" when it has none
  std::vector<Endpoint> endpoints;
  uint8_t bulk_in = 0, bulk_out = 0, notify_in = 0;  // 0: none
  // The bulk pair of alternate setting 1, when the interface has one (a CDC
  // Ethernet data interface carries its frames there).
  uint8_t alt_bulk_in = 0, alt_bulk_out = 0;
};

struct Device {
  std::vector<uint8_t> device;  // the device descriptor
  std::vector<uint8_t> config;  // the whole configuration descriptor set
  uint16_t vendor = 0, product = 0;
  std::string manufacturer, product_name, serial;
  uint8_t address = 0;
  uint8_t configuration = 0;
  std::vector<Function> functions;
};

// Called while a transfer waits for the device (the model answered NAK);
// returns false to give the transfer up.
using Wait = std::function<bool()>;

// One control transfer through the model's host side: 0 (*len: data bytes
// moved), or HW_USB_STALL, HW_USB_GONE, HW_USB_NAK (given up: wait said so,
// or kControlLimitSeconds passed).
constexpr int kControlLimitSeconds = 5;
int control(const Wait &wait, uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
            uint8_t *data, uint32_t *len);

// The functions of a configuration descriptor set. Malformed sets (a
// descriptor shorter than its header, longer than what is left, a
// configuration descriptor that is not first) -> false with why.
bool parse_configuration(const uint8_t *d, size_t n, std::vector<Function> &out, std::string &why);

// A string descriptor as ASCII (others as '?'); "" when it cannot be read.
std::string read_string(const Wait &wait, uint8_t index);

// The enumeration a PC does after the port reset: the first 64 bytes of the
// device descriptor at address 0, a second reset, SET_ADDRESS, the device,
// configuration and string descriptors, SET_CONFIGURATION 1. 0, or the
// transfer's result (or HW_USB_BADARG for a malformed descriptor) with why.
// recovery runs after each reset until the device is ready for a SETUP
// again (wait once when empty).
int enumerate(const Wait &wait, uint8_t address, Device &out, std::string &why, const Wait &recovery = {});

// The controller model's bus as JSON members (VBUS, RUN_STOP, on the bus,
// link, speed, address, PHY in L2): the start of both host sides' info.
std::string bus_json();
// A host side's log, newest last, as a JSON array.
std::string log_json(const std::deque<std::string> &log);

// A data-type function's host end.
struct DataPort {
  std::string function;  // the interface string
  std::string label;     // the name in its console line
  std::string spec;      // "tcp", "tcp:PORT", "PORT" or "pty"; "" the environment's, else tcp
  std::string env;       // the environment variable read when spec is ""
};

// A data port's host side: "tcp" (any free port), "tcp:PORT", "PORT" or
// "pty". False for anything else.
bool parse_data_port_spec(const std::string &spec, bool &pty, uint16_t &port);

class Host {
 public:
  struct Options {
    std::vector<std::string> modem_names{"MODEM", "CSVT"};  // interface strings of the modem-type ports
    uint8_t address = 1;
    // Where "hw: usb modem port pty <path>" goes (stdout when empty); the
    // other modem-type ports are labelled by their names ("hw: usb csvt ...").
    std::function<void(const std::string &)> announce;
    // The data-type functions served.
    std::vector<DataPort> data_ports{{"DIAG", "diag", "", "APPSIMAGE_DIAG_PORT"},
                                     {"SER6", "debug", "", "APPSIMAGE_DEBUG_PORT"},
                                     {"SER5", "flog", "", "APPSIMAGE_FLOG_PORT"},
                                     {"SER3", "ser3", "", "APPSIMAGE_SER3_PORT"},
                                     {"VORX", "vorx", "", "APPSIMAGE_VORX_PORT"}};
    // Where a data port's "hw: <label> port ..." line goes (the debug
    // console when empty).
    std::function<void(const std::string &)> announce_data;
    // The TAP the CDC Ethernet function's frames travel through (-1 none);
    // the host owns it from then on.
    int ecm_tap = -1;
  };
  explicit Host(Options o);
  ~Host();
  Host(const Host &) = delete;
  Host &operator=(const Host &) = delete;

  // Takes the model's notifications and starts the thread; VBUS on.
  void start();
  void stop();

  // One round of the host's work on the caller's thread instead of the
  // host's own (do not start() then): the first round takes the model's
  // notifications and enumerates a device on the bus; each runs the
  // commands and notifications seen, the ptys' holders and their data;
  // wait serves the device while a transfer waits for it.
  void service(const Wait &wait);

  // The commands: run on the host's thread; they return at once.
  void plug();
  void unplug();
  // The host's driver lets the network function go (the device stays
  // configured), or claims it again and puts it back on the TAP.
  void release_ethernet();
  void claim_ethernet();
  void reset();
  void suspend();
  void resume();
  // Sends one SEND_ENCAPSULATED_COMMAND with data to the network function
  // on the TAP (its communication interface); the result is a log line.
  void send_encapsulated(std::vector<uint8_t> data);
  // The host's wake-up policy for the device (allowed at start): when
  // allowed, a suspend of a configured device whose configuration has the
  // remote-wakeup attribute is preceded by SET_FEATURE(DEVICE_REMOTE_WAKEUP),
  // and every resume is followed by CLEAR_FEATURE. Takes effect at the next
  // suspend.
  void set_remote_wakeup(bool allowed);

  // The bus, the device as enumerated and the host ends, as JSON members.
  std::string info_json() const;
  // The host's log (enumeration steps, errors), newest last, as a JSON array.
  std::string log_json() const;

  // The pty of the function named so ("" when none).
  std::string pty_path(const std::string &function) const;
  // True once the device is configured (after the last plug or reset).
  bool configured() const;
  // Waits until configured or the timeout passes.
  bool wait_configured(int timeout_ms) const;
  // The TCP port of a data function's listener (0 when none).
  uint16_t tcp_port(const std::string &function) const;
  // The last SET_CONTROL_LINE_STATE value sent to the function (-1 none).
  int line_state(const std::string &function) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace usbhost

#endif
