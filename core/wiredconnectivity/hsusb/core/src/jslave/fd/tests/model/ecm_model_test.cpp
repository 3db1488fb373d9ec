// An Ethernet function on the real controller driver and the controller
// model, in both shapes: the standard CDC Ethernet function (IAD, the
// Ethernet functional descriptor with its MAC string, a data interface
// whose setting 1 carries the bulk pair) and the vendor single interface.
// A PC selects the data setting, sends the Ethernet class requests, good
// and malformed, and reads the notifications. Only the bus layer is a
// test double.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cdc_fd.h"
#include "core_harness.h"
#include "hsu_dcd.h"
#include "hw/hw.h"
#include "hw/usb_dcd.h"
#include "tests/host_side.h"

#include "tests/bus_double.h"

#include "model_host.h"

namespace {

// Each case stands for a boot: the boot resets run before it.
using EcmModel = ktest::BootTest;

// The Ethernet adaptation layer as the function sees it.
struct App {
  // Holds the context of the function built last. With two functions configured it is the second
  // one's, so a test that needs a particular function takes it from the list below.
  cdc_ctx *ctx = nullptr;
  std::vector<cdc_ctx *> all;  // every function built, in order
  uint32_t flags = 0;
  int enabled = 0, disabled = 0;
  std::vector<uint16_t> packet_filters;
  std::vector<uint8_t> multicast;
  // Starts at a value no good request in these tests sends, so a multicast callback that never ran
  // cannot pass for one that set two filters.
  uint16_t mc_count = 0xFFFF;
  // What one power-filter callback received, sizes only. The mask and pattern bytes are not kept,
  // so the tests check how the request was split, not its contents.
  struct Power {
    uint16_t filter, length, mask_size, pattern_size;
  };
  std::vector<Power> power;
  // Neither 0 nor 1 on purpose: a function that passed the layer's word straight on would answer
  // 0x55, and the test expects 1.
  uint32_t active_word = 0x55;  // what the get-filter callback writes
};
App g_app;

// Runs once for each function built. Every function gets the same g_app as its callback argument,
// so the counters and lists add up over all functions of a configuration.
int app_init(cdc_ctx *ctx, cdc_app_cbs *cb, cdc_init_info *info, void **app) {
  g_app.ctx = ctx;
  g_app.all.push_back(ctx);
  *app = &g_app;
  info->flags = g_app.flags;
  info->max_segment_size = 2048;
  info->subclass = 0xFF;
  info->protocol = 0xFF;
  info->comm_string = "ECM";
  info->data_string = "ECM";
  std::strcpy(info->ecm.mac_string, "02A0C6123450");
  // The host names this statistic with selector 1. Selector 2 is then one that is not kept, and
  // selector 0 names none; both must stall.
  info->ecm.statistics = 1u << 0;  // XMIT_OK only
  // Two filters are numbered 0 and 1, which is why a request for filter 2 is refused while filter
  // 1 is accepted.
  info->ecm.power_filters = 2;
  info->ecm.mc_filters = 2;
  cb->enabled = [](void *a) {
    static_cast<App *>(a)->enabled++;
    return 0;
  };
  cb->disabled = [](void *a) { static_cast<App *>(a)->disabled++; };
  cb->write_multi_done = [](const int8_t *, void **, const uint32_t *, uint32_t, void *) {};
  cb->read_multi_done = [](const int8_t *, void **, const uint32_t *, uint32_t, void *) {};
  cb->set_packet_filter = [](uint16_t bits, void *a) {
    static_cast<App *>(a)->packet_filters.push_back(bits);
    return 0;
  };
  // n counts addresses, not bytes: two filters copy 6 * 2 = 12 bytes. The bytes are copied so that
  // the test can compare them after the request has ended.
  cb->set_multicast_filters = [](const uint8_t *f, uint16_t n, void *a) {
    auto *s = static_cast<App *>(a);
    s->multicast.assign(f, f + 6 * n);
    s->mc_count = n;
    return 0;
  };
  cb->set_power_filter = [](uint16_t filter, uint16_t len, uint16_t mask_size, const uint8_t *, const uint8_t *,
                            uint16_t pattern_size, void *a) {
    static_cast<App *>(a)->power.push_back({filter, len, mask_size, pattern_size});
    return 0;
  };
  cb->get_power_filter = [](uint16_t, uint32_t *active, void *a) {
    *active = static_cast<App *>(a)->active_word;
    return 0;
  };
  // Four different bytes make the byte order visible. For selector 1 the word is 0x01020301, and
  // the host must read 1, 3, 2, 1, low byte first.
  cb->get_statistic = [](uint32_t bit, uint32_t *out, void *) {
    *out = 0x01020300u | bit;
    return 0;
  };
  return 0;
}

fd_instance_t g_ecm[1] = {{FD_VENDOR, 1, cdc_init_ecm}};
config_param_t g_ecm_config = {1, g_ecm, nullptr, CONFIG_REMOTE_WAKEUP, 250};

using Device = modelhost::Device;
const auto host_read = modelhost::read_in;

// Enumerates and configures the function (flags: its init info's); its
// configuration set and endpoints.
Device configure(uint32_t flags, config_param_t *cfg = &g_ecm_config) {
  // The order matters: the reset would wipe flags set before it, and app_init reads the flags
  // while enumeration builds the function, so both the flags and the hook must be in place before
  // enumerate runs.
  g_app = App{};
  g_app.flags = flags;
  cdc_set_ecm_app_init(app_init);
  return modelhost::enumerate(cfg);
}

// Descriptors of one type in the configuration set.
std::vector<std::vector<uint8_t>> of_type(const std::vector<uint8_t> &c, uint8_t type) {
  // Walks the set by each descriptor's own length byte. A zero length ends the walk, since it
  // would otherwise never advance, and the bound on i + 1 keeps the type byte inside the set.
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i + 1 < c.size() && c[i] != 0; i += c[i])
    if (c[i + 1] == type) out.emplace_back(c.begin() + i, c.begin() + i + c[i]);
  return out;
}

// Reads a string descriptor in US English (0x0409) and keeps the low byte of each UTF-16 unit,
// which is enough for ASCII. Text starts after the two header bytes: a 12-character MAC takes 2 +
// 24 = 26 bytes. A refused request gives "?", which matches no expected string.
std::string string_descriptor(uint8_t index) {
  uint8_t d[255] = {};
  uint32_t len = 0;
  if (host_control(0x80, 6, 0x0300 | index, 0x0409, 255, d, &len) != 0) return "?";
  std::string s;
  for (uint32_t i = 2; i + 1 < len; i += 2) s += static_cast<char>(d[i]);
  return s;
}

// The two flag sets reach the function through app_init and pick its shape: this one gives an IAD
// with two interfaces, the other a single interface without class descriptors.
constexpr uint32_t kStackFlags = CDC_INIT_BUFFER_DIRECT | 0x100 | 0x800;
constexpr uint32_t kVendorFlags = 0x1F | 0x800;

TEST_F(EcmModel, StandardShapeCarriesFramesOnlyInDataSettingOne) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              const Device dev = configure(kStackFlags);
              // An ASSERT that fails in a helper returns from that helper only, so the body has to
              // stop itself before it uses a device that was not configured.
              if (HasFatalFailure()) return;
              const auto iad = of_type(dev.config, 0x0B);
              ASSERT_EQ(iad.size(), 1u);
              EXPECT_EQ(iad[0][3], 2) << "two interfaces in the function";
              // Type 4 is the interface descriptor. The bytes checked below are 2 the number, 3
              // the alternate setting, 4 the endpoint count, 5 to 7 class, subclass and protocol,
              // and 8 the string index.
              const auto ifaces = of_type(dev.config, 4);
              ASSERT_EQ(ifaces.size(), 3u);  // communication, data settings 0 and 1
              // Class 2, subclass 6 is the CDC Ethernet control model. The 0xFF subclass and
              // protocol that app_init offers do not show in this shape.
              EXPECT_EQ(std::vector<uint8_t>(ifaces[0].begin() + 5, ifaces[0].begin() + 8),
                        (std::vector<uint8_t>{2, 6, 0}));
              EXPECT_EQ(ifaces[1][3], 0);
              EXPECT_EQ(ifaces[1][4], 0) << "setting 0 has no endpoints";
              EXPECT_EQ(ifaces[2][3], 1);
              EXPECT_EQ(ifaces[2][4], 2);
              EXPECT_EQ(ifaces[2][5], 10);
              const uint8_t comm = ifaces[0][2], data = ifaces[1][2];
              std::vector<uint8_t> eth;
              // Subtype 0x0F marks the Ethernet functional descriptor among the class-specific
              // ones. If there is none, eth stays empty and the size check stops the test before
              // any byte is indexed.
              for (const auto &d : of_type(dev.config, 0x24))
                if (d[2] == 0x0F) eth = d;
              ASSERT_EQ(eth.size(), 13u);
              EXPECT_EQ(string_descriptor(eth[3]), "02A0C6123450");
              EXPECT_EQ(eth[4], 1) << "bmEthernetStatistics";
              // Two-byte fields arrive low byte first: 2048 is 0x0800, sent as 0x00, 0x08.
              EXPECT_EQ(eth[8] | eth[9] << 8, 2048);
              EXPECT_EQ(eth[10] | eth[11] << 8, 2);
              EXPECT_EQ(eth[12], 2);

              EXPECT_EQ(g_app.enabled, 0) << "setting 0 carries no frames";
              uint32_t len = 0;
              // SET_INTERFACE carries the setting in wValue and the interface number in wIndex,
              // here the number read from the descriptors.
              ASSERT_EQ(host_control(0x01, 11, 1, data, 0, nullptr, &len), 0);
              EXPECT_EQ(g_app.enabled, 1);
              EXPECT_NE(g_app.ctx->in_pipe, nullptr);
              // A setting that does not exist must leave the current one running. The enable count
              // stays at 1, and the disable count of 1 after the next request shows that the
              // refusal disabled nothing.
              EXPECT_EQ(host_control(0x01, 11, 2, data, 0, nullptr, &len), HW_USB_STALL);
              EXPECT_EQ(g_app.enabled, 1);
              ASSERT_EQ(host_control(0x01, 11, 0, data, 0, nullptr, &len), 0);
              EXPECT_EQ(g_app.disabled, 1);
              // The pipe belongs to setting 1 and must be gone in setting 0; selecting setting 1
              // again enables the function a second time.
              EXPECT_EQ(g_app.ctx->in_pipe, nullptr);
              ASSERT_EQ(host_control(0x01, 11, 1, data, 0, nullptr, &len), 0);
              EXPECT_EQ(g_app.enabled, 2);

              // Both notifications name the communication interface.
              ASSERT_EQ(ecm_notify_network_connection(g_app.ctx, 1), 0);
              EXPECT_EQ(host_read(dev.intr, 64), (std::vector<uint8_t>{0xA1, 0x00, 1, 0, comm, 0, 0, 0}));
              const uint32_t rates[2] = {1000000u, 500000u};
              ASSERT_EQ(ecm_notify_conn_speed_change(g_app.ctx, rates), 0);
              const auto speed = host_read(dev.intr, 64);
              // An 8-byte notification header and two 4-byte rates.
              ASSERT_EQ(speed.size(), 16u);
              EXPECT_EQ(speed[4], comm);
            }),
            0);
}

TEST_F(EcmModel, VendorShapeIsOneInterfaceNamedByTheLayer) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              const Device dev = configure(kVendorFlags);
              if (HasFatalFailure()) return;
              EXPECT_TRUE(of_type(dev.config, 0x0B).empty());
              EXPECT_TRUE(of_type(dev.config, 0x24).empty());
              const auto ifaces = of_type(dev.config, 4);
              ASSERT_EQ(ifaces.size(), 1u);
              // Three endpoints: the bulk pair and the interrupt one. Subclass and protocol come
              // from app_init in this shape.
              EXPECT_EQ(std::vector<uint8_t>(ifaces[0].begin() + 4, ifaces[0].begin() + 8),
                        (std::vector<uint8_t>{3, 0xFF, 0xFF, 0xFF}));
              EXPECT_EQ(string_descriptor(ifaces[0][8]), "ECM");
              EXPECT_NE(dev.intr, 0);
              EXPECT_EQ(g_app.enabled, 1) << "one setting: enabled by the configuration";
              ASSERT_EQ(ecm_notify_network_connection(g_app.ctx, 0), 0);
              EXPECT_EQ(host_read(dev.intr, 64), (std::vector<uint8_t>{0xA1, 0x00, 0, 0, ifaces[0][2], 0, 0, 0}));
            }),
            0);
}

// The class requests, good and malformed: every malformed one stalls, the
// layer sees nothing of it, and the function answers the next request.
TEST_F(EcmModel, ClassRequestsAreCheckedAgainstTheirWireForm) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              const Device dev = configure(kStackFlags);
              if (HasFatalFailure()) return;
              const uint8_t comm = of_type(dev.config, 4)[0][2];
              // Zero-filled and one byte longer than the largest wLength, 0xFFFF. Being static, it
              // keeps 64 KiB off the stack.
              static uint8_t big[0x10000];
              const uint8_t filters[12] = {1, 0, 0x5E, 0, 0, 1, 1, 0, 0x5E, 0, 0, 0xFB};
              // A 10-byte power filter: the mask size, two mask bytes, six pattern bytes.
              const uint8_t power_ok[10] = {2, 0, 0xFF, 0x0F, 1, 2, 3, 4, 5, 6};
              // The mask size reads 0xFFFF while only 8 bytes follow it. In the good filter, 10 -
              // 2 size bytes - 2 mask bytes leaves the 6 pattern bytes.
              const uint8_t power_bad[10] = {0xFF, 0xFF, 0xFF, 0x0F, 1, 2, 3, 4, 5, 6};
              struct Case {
                const char *what;
                uint8_t type, request;
                uint16_t value, length;
                const uint8_t *data;
                int want;
              };
              const Case cases[] = {
                  {"packet filter", 0x21, 0x43, 0x0F, 0, nullptr, 0},
                  {"packet filter of wLength 0xFFFF", 0x21, 0x43, 0x0F, 0xFFFF, big, HW_USB_STALL},
                  {"two multicast filters", 0x21, 0x40, 2, 12, filters, 0},
                  {"more multicast filters than offered", 0x21, 0x40, 3, 18, big, HW_USB_STALL},
                  {"multicast filters of a wrong length", 0x21, 0x40, 1, 7, big, HW_USB_STALL},
                  {"multicast filters of wLength 0xFFFF", 0x21, 0x40, 2, 0xFFFF, big, HW_USB_STALL},
                  {"power filter", 0x21, 0x41, 1, 10, power_ok, 0},
                  {"power filter whose mask runs past it", 0x21, 0x41, 1, 10, power_bad, HW_USB_STALL},
                  {"power filter of wLength 0xFFFF", 0x21, 0x41, 1, 0xFFFF, big, HW_USB_STALL},
                  {"power filter beyond the count", 0x21, 0x41, 2, 10, power_ok, HW_USB_STALL},
                  {"get power filter of wLength 0xFFFF", 0xA1, 0x42, 0, 0xFFFF, big, HW_USB_STALL},
                  {"statistic of wLength 0xFFFF", 0xA1, 0x44, 1, 0xFFFF, big, HW_USB_STALL},
                  {"statistic selector 0", 0xA1, 0x44, 0, 4, big, HW_USB_STALL},
                  {"statistic not kept", 0xA1, 0x44, 2, 4, big, HW_USB_STALL},
                  {"control line state of wLength 0xFFFF", 0x21, 0x22, 1, 0xFFFF, big, HW_USB_STALL},
                  {"encapsulated command of wLength 0xFFFF", 0x21, 0x00, 0, 0xFFFF, big, HW_USB_STALL},
                  {"unknown request", 0x21, 0x45, 0, 0, nullptr, HW_USB_STALL},
              };
              for (const Case &c : cases) {
                SCOPED_TRACE(c.what);
                uint32_t len = 0;
                // Each case works on its own copy, so an IN answer cannot alter the shared inputs.
                // A case without data takes zero bytes from big, which avoids arithmetic on a null
                // pointer.
                std::vector<uint8_t> buf(c.data ? c.data : big, (c.data ? c.data : big) + c.length);
                EXPECT_EQ(host_control(c.type, c.request, c.value, comm, c.length, buf.data(), &len), c.want);
                uint8_t st[2] = {};
                // GET_STATUS is a plain standard request: its success shows that a stall ended
                // with the refused request and did not stick to the control endpoint.
                EXPECT_EQ(host_control(0x80, 0, 0, 0, 2, st, &len), 0) << "EP0 answers after the case";
              }
              // One entry per good request: had a malformed one reached its callback, these lists
              // would be longer or the multicast record changed.
              EXPECT_EQ(g_app.packet_filters, (std::vector<uint16_t>{0x0F}));
              EXPECT_EQ(g_app.mc_count, 2);
              EXPECT_EQ(g_app.multicast, std::vector<uint8_t>(filters, filters + 12));
              ASSERT_EQ(g_app.power.size(), 1u);
              EXPECT_EQ(g_app.power[0].filter, 1);
              EXPECT_EQ(g_app.power[0].mask_size, 2);
              EXPECT_EQ(g_app.power[0].pattern_size, 6);

              // The pattern-filter state is exactly 0 or 1, whatever the layer wrote.
              uint8_t d[8] = {};
              uint32_t len = 0;
              // The layer writes 0x55 and the host reads 1, as two bytes.
              ASSERT_EQ(host_control(0xA1, 0x42, 1, comm, 2, d, &len), 0);
              EXPECT_EQ(std::vector<uint8_t>(d, d + len), (std::vector<uint8_t>{1, 0}));
              g_app.active_word = 0;
              ASSERT_EQ(host_control(0xA1, 0x42, 1, comm, 2, d, &len), 0);
              EXPECT_EQ(std::vector<uint8_t>(d, d + len), (std::vector<uint8_t>{0, 0}));
              ASSERT_EQ(host_control(0xA1, 0x44, 1, comm, 4, d, &len), 0);
              EXPECT_EQ(std::vector<uint8_t>(d, d + len), (std::vector<uint8_t>{1, 3, 2, 1}));
            }),
            0);
}

// While sharing is on, only the first function built has an interrupt
// endpoint, and the second one's notices go out on it, still naming the
// second one's interface; without an owner they have no pipe.
TEST_F(EcmModel, SharedInterruptEndpointBelongsToTheFirstFunction) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              // Static because the owner callback is a lambda without captures, which cannot reach
              // a local variable. The assignment below clears it each time the body runs.
              static cdc_ctx *first = nullptr;
              first = nullptr;
              // Must come before configure: which function gets an interrupt endpoint shows in the
              // descriptors, so it is settled by the time the device is enumerated.
              ecm_set_int_ep_sharing(1, [] { return first; });
              // A count of 2 in one entry builds two functions with the same init, so app_init
              // runs twice and records both contexts in order.
              static fd_instance_t two[1] = {{FD_VENDOR, 2, cdc_init_ecm}};
              static config_param_t cfg = {1, two, nullptr, CONFIG_REMOTE_WAKEUP, 250};
              const Device dev = configure(kVendorFlags, &cfg);
              if (HasFatalFailure()) return;
              const std::vector<uint8_t> &d = dev.config;
              const auto ifaces = of_type(d, 4);
              ASSERT_EQ(ifaces.size(), 2u);
              EXPECT_EQ(ifaces[0][4], 3);
              EXPECT_EQ(ifaces[1][4], 2) << "the second function has no interrupt endpoint";
              // Finds the one interrupt endpoint in the set: byte 3 of an endpoint descriptor is
              // its transfer type, byte 2 its address.
              uint8_t intr = 0;
              for (const auto &e : of_type(d, 5))
                if (e[3] == PIPE_INTR) intr = e[2];
              ASSERT_NE(intr, 0);
              ASSERT_EQ(g_app.all.size(), 2u);
              cdc_ctx *second = g_app.all[1];
              EXPECT_EQ(ecm_notify_network_connection(second, 1), HSU_ENOPIPE) << "no owner yet";
              // The owner is looked up when a notice is sent, not when sharing is turned on: the
              // same call that had no pipe a moment ago now succeeds.
              first = g_app.all[0];
              ASSERT_EQ(ecm_notify_network_connection(second, 1), 0);
              EXPECT_EQ(host_read(intr, 64), (std::vector<uint8_t>{0xA1, 0x00, 1, 0, ifaces[1][2], 0, 0, 0}));
              ecm_set_int_ep_sharing(0, nullptr);
            }),
            0);
}

}  // namespace
