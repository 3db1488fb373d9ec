// The host model against the real USB stack and controller driver on the
// controller model, inside the kernel. The bus layer is a test double that
// hands out the resources and serves the interrupt from the test's thread
// (pump), as in the driver's own stack tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <mutex>

#include "stack_on_model.h"

namespace {

// Each case stands for a boot: the boot resets run before it.
using UsbHost = ktest::BootTest;

// Runs the host's rounds on the test's thread, serving the firmware's
// interrupt, until cond holds; fails after 5 s.
template <typename Cond>
bool serve_until(usbhost::Host &host, Cond cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    host.service(kPump);
    pump();
  }
  return true;
}

TEST_F(UsbHost, EnumeratesTheStackAndReadsItsDescriptors) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              start_on_the_model();
              usbhost::Device d;
              std::string why;
              ASSERT_EQ(usbhost::enumerate(kPump, 9, d, why), 0) << why;
              EXPECT_EQ(d.vendor, kVendor);
              EXPECT_EQ(d.product, kProduct);
              EXPECT_EQ(d.manufacturer, "Ostrel");
              EXPECT_EQ(d.product_name, "Zandor");
              EXPECT_EQ(d.serial, "0a1b2c3d");
              EXPECT_EQ(d.configuration, 1);
              hw_usb_dcd_info info;
              hw_usb_dcd_get_info(&info);
              EXPECT_EQ(info.address, 9u);
              EXPECT_EQ(g_fn.enables, 1);
              ASSERT_EQ(d.functions.size(), 1u);
              const usbhost::Function &f = d.functions[0];
              EXPECT_EQ(f.cls, 0xFF);
              EXPECT_EQ(f.protocol, 0x30);
              EXPECT_EQ(f.name, "Ostrel");
              EXPECT_EQ(f.bulk_in & 0x80, 0x80);
              EXPECT_NE(f.bulk_out, 0);
              EXPECT_EQ(f.bulk_out & 0x80, 0);
              // What the device does not have stalls and the host goes on.
              EXPECT_EQ(usbhost::read_string(kPump, 40), "");
              uint8_t buf[64];
              uint32_t len = 0;
              EXPECT_EQ(usbhost::control(kPump, 0x80, 6, 0x0900, 0, 64, buf, &len), HW_USB_STALL);
              EXPECT_EQ(usbhost::read_string(kPump, d.device[14]), "Ostrel");
              // An interface string the device cannot give (it stalls)
              // leaves the function unnamed; the enumeration goes on.
              g_iface.if_string = 40;
              ASSERT_EQ(usbhost::enumerate(kPump, 4, d, why), 0) << why;
              ASSERT_EQ(d.functions.size(), 1u);
              EXPECT_EQ(d.functions[0].name, "");
              EXPECT_EQ(d.configuration, 1);
            }),
            0);
}

// A device that stops answering or is not on the bus ends the enumeration
// with the reason, not a hang.
TEST_F(UsbHost, EnumerationEndsOnADeviceThatDoesNotAnswer) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              start_on_the_model();
              usbhost::Device d;
              std::string why;
              const usbhost::Wait give_up = [] { return false; };  // the firmware never serves its interrupt
              EXPECT_EQ(usbhost::enumerate(give_up, 3, d, why), HW_USB_NAK);
              EXPECT_EQ(why, "device descriptor at address 0");
              hw_usb_host_vbus(0);
              pump();
              EXPECT_EQ(usbhost::enumerate(kPump, 3, d, why), HW_USB_GONE);
            }),
            0);
}

std::vector<uint8_t> config_with(std::vector<uint8_t> rest) {
  std::vector<uint8_t> c{9, 2, 0, 0, 1, 1, 0, 0x80, 50};
  c.insert(c.end(), rest.begin(), rest.end());
  c[2] = (uint8_t)c.size();
  c[3] = (uint8_t)(c.size() >> 8);
  return c;
}

TEST_F(UsbHost, ConfigurationSetsFromTheDevice) {
  const std::vector<uint8_t> iface0{9, 4, 0, 0, 3, 0xFF, 0xFF, 0xFF, 5};
  const std::vector<uint8_t> ep_in{7, 5, 0x81, 2, 0x00, 0x02, 0}, ep_out{7, 5, 0x01, 2, 0x00, 0x02, 0},
      ep_int{7, 5, 0x82, 3, 0x40, 0x00, 5};
  const std::vector<uint8_t> alt1{9, 4, 0, 1, 1, 0xFF, 0xFF, 0xFF, 0}, ep_alt{7, 5, 0x83, 2, 0x00, 0x02, 0};
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (const auto &p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  struct Case {
    const char *what;
    std::vector<uint8_t> set;
    bool ok;
    size_t functions;
  };
  std::vector<Case> cases{
      {"a function with bulk and notification endpoints", config_with(cat({iface0, ep_in, ep_out, ep_int})), true, 1},
      {"another alternate setting is not the default's", config_with(cat({iface0, ep_in, ep_out, alt1, ep_alt})), true,
       1},
      {"a descriptor of length 0", config_with(cat({iface0, {0, 5, 0x81}})), false, 0},
      {"a descriptor longer than the set", config_with(cat({iface0, {40, 5, 0x81, 2}})), false, 0},
      {"not a configuration descriptor first", cat({iface0, ep_in}), false, 0},
      {"shorter than a configuration descriptor", {9, 2, 9, 0}, false, 0},
  };
  // Bytes past wTotalLength are not the set's.
  std::vector<uint8_t> trailing = config_with(cat({iface0, ep_in, ep_out}));
  trailing.insert(trailing.end(), {3, 5, 0});
  cases.push_back({"garbage past wTotalLength", trailing, true, 1});
  for (const Case &c : cases) {
    std::vector<usbhost::Function> fs;
    std::string why;
    EXPECT_EQ(usbhost::parse_configuration(c.set.data(), c.set.size(), fs, why), c.ok) << c.what;
    EXPECT_EQ(fs.size(), c.functions) << c.what;
    if (c.ok && !fs.empty()) {
      EXPECT_EQ(fs[0].bulk_in, 0x81) << c.what;
      EXPECT_EQ(fs[0].bulk_out, 0x01) << c.what;
      EXPECT_EQ(fs[0].string_index, 5) << c.what;
    }
    if (!c.ok) {
      EXPECT_FALSE(why.empty()) << c.what;
    }
  }
}

// The host's work: it enumerates on its own, puts the modem-type port on
// a pty, raises DTR|RTS while a program holds it and carries its bytes both
// ways, drops DTR|RTS when the last holder closes it, and a
// reset enumerates again with the same pty; an unplug unbinds it.
TEST_F(UsbHost, ModemPortPtyCarriesDataAndLineStateWhileHeld) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              start_on_the_model();
              std::vector<std::string> announced;
              std::mutex amu;
              usbhost::Host::Options o;
              o.modem_names = {"Ostrel"};
              o.announce = [&](const std::string &l) {
                std::lock_guard<std::mutex> g(amu);
                announced.push_back(l);
              };
              usbhost::Host host(o);
              ASSERT_TRUE(serve_until(host, [&] { return host.configured(); })) << host.log_json();
              const std::string path = host.pty_path("Ostrel");
              ASSERT_FALSE(path.empty());
              {
                std::lock_guard<std::mutex> g(amu);
                ASSERT_EQ(announced, std::vector<std::string>{"hw: usb modem port pty " + path});
              }
              EXPECT_EQ(host.line_state("Ostrel"), -1);  // nobody has it open: nothing sent

              auto line_requests = [] {
                std::vector<uint16_t> v;
                for (const usb_ctrlrequest &r : g_fn.class_requests)
                  if (r.bmRequestType == 0x21 && r.bRequest == 0x22) v.push_back(r.wValue);
                return v;
              };
              const int a = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
              ASSERT_GE(a, 0);
              ASSERT_TRUE(serve_until(host, [&] { return host.line_state("Ostrel") == 3; })) << host.log_json();

              // What the program writes reaches the function's OUT pipe
              // as it was written; what the function sends comes back raw.
              core_t *core = core_get_by_idx(0);
              static std::string got;
              static bool out_done;
              got.clear();
              out_done = false;
              request_t *rx = core_request_alloc(512, nullptr);
              ASSERT_NE(rx, nullptr);
              rx->transfer_size = 512;
              rx->complete = [](request_t *r) {
                got.assign(static_cast<char *>(r->buffer), r->bytes_transferred);
                out_done = true;
              };
              ASSERT_EQ(core_read_data(core, &g_pipes[1], rx), 0);
              ASSERT_EQ(write(a, "AT\r", 3), 3);
              ASSERT_TRUE(serve_until(host, [] { return out_done; })) << host.log_json();
              EXPECT_EQ(got, "AT\r");
              core_request_free(rx);
              request_t *tx = core_request_alloc(6, nullptr);
              ASSERT_NE(tx, nullptr);
              std::memcpy(tx->buffer, "\r\nOK\r\n", 6);
              tx->transfer_size = 6;
              tx->complete = [](request_t *) {};
              ASSERT_EQ(core_send_data(core, &g_pipes[0], tx), 0);
              std::string back;
              ASSERT_TRUE(serve_until(host, [&] {
                char c[64];
                const ssize_t n = read(a, c, sizeof c);
                if (n > 0) back.append(c, (size_t)n);
                return back.size() >= 6;
              })) << host.log_json();
              EXPECT_EQ(back, "\r\nOK\r\n");
              const std::string info = host.info_json();
              for (const char *part : {"\"configured\":true", "\"address\":1", "\"class\":\"ff/ff/30\"",
                                       "\"name\":\"Ostrel\"", "\"manufacturer\":\"Ostrel\"", "\"held\":true",
                                       "\"line_state\":3", "\"speed\":\"high\""})
                EXPECT_NE(info.find(part), std::string::npos) << part << " in " << info;
              EXPECT_NE(info.find("\"pty\":\"" + path + "\""), std::string::npos) << info;
              const int b = open(path.c_str(), O_RDWR | O_NOCTTY);  // a second holder
              ASSERT_GE(b, 0);
              close(a);
              // Still held by b: no drop. The open of b and close of a are
              // both seen before b's close is.
              close(b);
              ASSERT_TRUE(serve_until(host, [&] { return host.line_state("Ostrel") == 0; })) << host.log_json();
              EXPECT_EQ(line_requests(), (std::vector<uint16_t>{3, 0}));
              EXPECT_NE(host.info_json().find("\"configured\":true"), std::string::npos);

              // A reset enumerates again; the port keeps its pty.
              host.reset();
              ASSERT_TRUE(serve_until(host, [&] { return host.log_json().find("\"reset\"") != std::string::npos; }));
              ASSERT_TRUE(serve_until(host, [&] { return host.configured(); })) << host.log_json();
              EXPECT_EQ(g_fn.enables, 2);
              EXPECT_EQ(host.pty_path("Ostrel"), path);
              {
                std::lock_guard<std::mutex> g(amu);
                EXPECT_EQ(announced.size(), 1u);  // the same pty: not announced again
              }
              // An unplug is a disconnect: the function is told, the port unbound.
              host.unplug();
              ASSERT_TRUE(serve_until(host, [&] { return !host.configured(); }));
              EXPECT_EQ(g_fn.disables, 2);
              EXPECT_NE(host.info_json().find("\"bound\":false"), std::string::npos);
              host.plug();
              ASSERT_TRUE(serve_until(host, [&] {
                hw_usb_dcd_info i;
                hw_usb_dcd_get_info(&i);
                return i.vbus != 0;
              }));
            }),
            0);
}

// A data-type function's TCP host end: made and announced at enumeration,
// the bulk IN read while no program is connected (dropped), one program's
// bytes carried both ways, its going away seen.
TEST_F(UsbHost, DataPortListenerReadsAlwaysAndCarriesOneProgram) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              start_on_the_model();
              std::vector<std::string> announced;
              usbhost::Host::Options o;
              o.modem_names = {};
              o.data_ports = {{"Ostrel", "ostrel", "tcp", ""}, {"Absent", "absent", "tcp", ""}};
              o.announce_data = [&](const std::string &l) { announced.push_back(l); };
              usbhost::Host host(o);
              ASSERT_TRUE(serve_until(host, [&] { return host.configured(); })) << host.log_json();
              const uint16_t port = host.tcp_port("Ostrel");
              ASSERT_NE(port, 0);
              EXPECT_EQ(host.tcp_port("Absent"), 0);  // no such function: no host end
              ASSERT_EQ(announced, std::vector<std::string>{"hw: ostrel port tcp 127.0.0.1:" + std::to_string(port)});

              core_t *core = core_get_by_idx(0);
              auto send_in = [&](const char *text) {
                request_t *tx = core_request_alloc(64, nullptr);
                std::memcpy(tx->buffer, text, std::strlen(text));
                tx->transfer_size = std::strlen(text);
                tx->complete = [](request_t *r) { core_request_free(r); };
                return core_send_data(core, &g_pipes[0], tx);
              };
              // Nobody connected: read and dropped, so the pipe never backs up.
              ASSERT_EQ(send_in("lost"), 0);
              ASSERT_TRUE(serve_until(host, [&] { return host.info_json().find("\"dropped\":4") != std::string::npos; }))
                  << host.info_json();

              const int c = socket(AF_INET, SOCK_STREAM, 0);
              sockaddr_in a{};
              a.sin_family = AF_INET;
              a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
              a.sin_port = htons(port);
              ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
              ASSERT_TRUE(serve_until(host, [&] { return host.info_json().find("\"held\":true") != std::string::npos; }));
              static std::string got;
              static bool out_done;
              got.clear();
              out_done = false;
              request_t *rx = core_request_alloc(512, nullptr);
              rx->transfer_size = 512;
              rx->complete = [](request_t *r) {
                got.assign(static_cast<char *>(r->buffer), r->bytes_transferred);
                out_done = true;
              };
              ASSERT_EQ(core_read_data(core, &g_pipes[1], rx), 0);
              ASSERT_EQ(send(c, "\x7e\x00", 2, 0), 2);
              ASSERT_TRUE(serve_until(host, [] { return out_done; })) << host.log_json();
              EXPECT_EQ(got, std::string("\x7e\x00", 2));
              core_request_free(rx);
              ASSERT_EQ(send_in("back"), 0);
              std::string back;
              ASSERT_TRUE(serve_until(host, [&] {
                char b[16];
                const ssize_t n = recv(c, b, sizeof b, MSG_DONTWAIT);
                if (n > 0) back.append(b, (size_t)n);
                return back.size() >= 4;
              }));
              EXPECT_EQ(back, "back");
              close(c);
              ASSERT_TRUE(serve_until(host, [&] { return host.info_json().find("\"held\":false") != std::string::npos; }))
                  << host.log_json();
            }),
            0);
}

// Host sides a user may give, and what is refused.
TEST_F(UsbHost, DataPortSpecs) {
  const struct {
    const char *spec;
    bool ok, pty;
    uint16_t port;
  } cases[] = {{"tcp", true, false, 0},     {"pty", true, true, 0},      {"tcp:4000", true, false, 4000},
               {"4000", true, false, 4000}, {"tcp:65536", false, false, 0}, {"tcp:", false, false, 0},
               {"udp:1", false, false, 0},  {"123456", false, false, 0},    {"", false, false, 0}};
  for (const auto &c : cases) {
    bool pty = false;
    uint16_t port = 1;
    EXPECT_EQ(usbhost::parse_data_port_spec(c.spec, pty, port), c.ok) << c.spec;
    if (c.ok) {
      EXPECT_EQ(pty, c.pty) << c.spec;
      EXPECT_EQ(port, c.port) << c.spec;
    }
  }
}

}  // namespace

