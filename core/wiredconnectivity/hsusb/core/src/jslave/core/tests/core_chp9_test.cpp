// Chapter-9 requests as a host sends them, through the core's EP0 entry,
// on a started stack whose controller driver is a test double.
#include <gtest/gtest.h>

#include "core_harness.h"
#include "core_internal.h"

namespace {

// Each case stands for a boot: the boot resets run before it.
using CoreChp9 = ktest::BootTest;

using usbtest::Answer;
using usbtest::control;
using usbtest::g_dcd;
using usbtest::g_fn;
using usbtest::in_stack;
using usbtest::le16;

// bmRequestType values: bit 7 is the direction (set for IN), bits 5 and 6 the type (0x20 class,
// 0x40 vendor), the low bits the recipient (1 for an interface). So 0xA1 is 0x80 | 0x20 | 0x01, a
// class request that reads from an interface.
constexpr uint8_t kDevIn = 0x80;
constexpr uint8_t kDevOut = 0x00;
constexpr uint8_t kIfaceIn = 0x81;
constexpr uint8_t kClassIfaceOut = 0x21;
constexpr uint8_t kClassIfaceIn = 0xA1;
constexpr uint8_t kVendorDevIn = 0xC0;
constexpr uint8_t kVendorDevOut = 0x40;

TEST_F(CoreChp9, DescriptorsAreBuiltFromTheCoreTables) {
  in_stack([] {
    // Request 6 is GET_DESCRIPTOR, with the descriptor type in the high byte of wValue and the
    // index in the low one: 0x0100 is the device descriptor, 0x0200 the first configuration. 64
    // bytes are asked for and 18 exist, hence the short flag below.
    const Answer dev = control(kDevIn, 6, 0x0100, 0, 64);
    ASSERT_EQ(dev.rc, 0);
    ASSERT_EQ(dev.data.size(), 18u);
    EXPECT_TRUE(dev.short_flag);  // the host asked for more than is sent
    EXPECT_EQ(le16(dev.data, 2), 0x0200);
    EXPECT_EQ(dev.data[7], 64);
    EXPECT_EQ(le16(dev.data, 8), usbtest::kVendor);
    EXPECT_EQ(le16(dev.data, 10), usbtest::kProduct);
    EXPECT_EQ(dev.data[17], 1);

    // Hosts read the 9-byte header first to learn the total length, so wTotalLength must cover the
    // whole set even when the reply is cut to 9 bytes.
    const Answer head = control(kDevIn, 6, 0x0200, 0, 9);
    ASSERT_EQ(head.data.size(), 9u);
    EXPECT_FALSE(head.short_flag);
    const uint16_t total = le16(head.data, 2);
    // Configuration, interface and two endpoint descriptors, 32 bytes in all. They start at
    // offsets 0, 9, 18 and 25, which the checks below count from.
    EXPECT_EQ(total, 9 + 9 + 7 + 7);
    const Answer cfg = control(kDevIn, 6, 0x0200, 0, 0xFFFF);
    ASSERT_EQ(cfg.data.size(), total);
    EXPECT_EQ(cfg.data[4], 1);     // interfaces
    EXPECT_EQ(cfg.data[5], 1);     // bConfigurationValue
    EXPECT_EQ(cfg.data[7], 0xA0);  // bus powered, remote wakeup
    // bMaxPower is in units of 2 mA at this speed, so 250 means 500 mA.
    EXPECT_EQ(cfg.data[8], 250);
    // Length 9, type 4, interface 0, alternate setting 0, two endpoints, then class, subclass,
    // protocol and no string.
    const uint8_t iface[9] = {9, 4, 0, 0, 2, 0xFF, 0xFF, 0x30, 0};
    EXPECT_TRUE(std::equal(iface, iface + 9, cfg.data.begin() + 9));
    // Bulk pipes at high speed: 512 bytes, interval 0, IN marked 0x80.
    EXPECT_EQ(cfg.data[18 + 2], 0x81);
    EXPECT_EQ(cfg.data[18 + 3], PIPE_BULK);
    EXPECT_EQ(le16(cfg.data, 18 + 4), 512);
    EXPECT_EQ(cfg.data[25 + 2], 0x02);
    EXPECT_EQ(cfg.data[25 + 6], 0);

    // The other speed's configuration is the full-speed one, type 7.
    const Answer other = control(kDevIn, 7 - 1, 0x0700, 0, 0xFF);
    // 7 - 1 is again GET_DESCRIPTOR, and the 7 in wValue's high byte asks for the other-speed
    // configuration. Its bulk packet size is 64 where the high-speed one has 512.
    ASSERT_EQ(other.rc, 0);
    EXPECT_EQ(other.data[1], 7);
    EXPECT_EQ(le16(other.data, 18 + 4), 64);
    const Answer qual = control(kDevIn, 6, 0x0600, 0, 10);
    EXPECT_EQ(qual.data.size(), 10u);
  });
}

TEST_F(CoreChp9, StringsAreTheLanguageTableAndAsciiAsUtf16) {
  in_stack([] {
    const Answer langs = control(kDevIn, 6, 0x0300, 0, 255);
    // Four bytes long, type 3, then language 0x0409 (US English) with its low byte first.
    EXPECT_EQ(langs.data, (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
    const Answer dev = control(kDevIn, 6, 0x0100, 0, 18);
    struct Case {
      uint8_t index;
      const char *text;
    };
    // The indices are taken from the device descriptor, so the test does not depend on which
    // string slots the core hands out.
    const Case cases[] = {{dev.data[14], "Ostrel"}, {dev.data[15], "Zandor"}, {dev.data[16], "0a1b2c3d"}};
    for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      // Index 0 would ask for the language table instead of a text.
      ASSERT_NE(c.index, 0);
      const Answer s = control(kDevIn, 6, static_cast<uint16_t>(0x0300 | c.index), 0x0409, 255);
      const size_t n = std::strlen(c.text);
      // Two header bytes and two per character: "Ostrel" has 6 characters and gives 14 bytes.
      ASSERT_EQ(s.data.size(), 2 * (n + 1));
      EXPECT_EQ(s.data[0], 2 * (n + 1));
      EXPECT_EQ(s.data[1], 3);
      for (size_t i = 0; i < n; i++) {
        EXPECT_EQ(s.data[2 + 2 * i], c.text[i]);
        EXPECT_EQ(s.data[3 + 2 * i], 0);
      }
    }
    // A short wLength bounds the reply.
    EXPECT_EQ(control(kDevIn, 6, static_cast<uint16_t>(0x0300 | dev.data[15]), 0x0409, 2).data.size(), 2u);
  });
}

// Requests a host may send that the device does not serve: each is refused
// (the controller stalls EP0), and EP0 keeps answering afterwards.
TEST_F(CoreChp9, RequestsTheDeviceDoesNotServeStall) {
  // Raw setup fields, so that requests with unusual types and lengths can be listed as well. In
  // "string 40", wValue 0x0328 has 0x28, which is 40, as its index, past the 32 string slots.
  struct Case {
    const char *name;
    uint8_t type, req;
    uint16_t value, index, length;
  };
  const Case cases[] = {
      {"descriptor type 9", kDevIn, 6, 0x0900, 0, 64},
      {"string 40", kDevIn, 6, 0x0328, 0x0409, 255},
      {"configuration index 1", kDevIn, 6, 0x0201, 0, 255},
      {"BOS on a USB 2.0 device", kDevIn, 6, 0x0F00, 0, 255},
      {"unknown standard request", kDevIn, 0x20, 0, 0, 0},
      {"SET_DESCRIPTOR", kDevOut, 7, 0x0100, 0, 18},
      {"SYNCH_FRAME", 0x82, 12, 0, 0x81, 2},
      {"GET_INTERFACE unconfigured", kIfaceIn, 10, 0, 0, 1},
      {"class request, missing interface", kClassIfaceIn, 0x21, 0, 5, 7},
      {"vendor request, no handler", kVendorDevIn, 0x01, 0, 0, 8},
      {"vendor OUT, wLength 0xFFFF", kVendorDevOut, 0x01, 0, 0, 0xFFFF},
      {"SET_SEL of 5 bytes", kDevOut, 48, 0, 0, 5},
  };
  in_stack([&] {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const Answer a = control(c.type, c.req, c.value, c.index, c.length);
      EXPECT_NE(a.rc, 0);
      EXPECT_FALSE(a.stage);
      // A device descriptor read after each refusal shows that the refused request left no state
      // behind that blocks EP0.
      EXPECT_EQ(control(kDevIn, 6, 0x0100, 0, 18).data.size(), 18u);
    }
  });
}

TEST_F(CoreChp9, SetConfigurationChecksItsValueBeforeTheController) {
  in_stack([] {
    // A reference to the core's own record, so the later checks see each change without fetching
    // it again.
    const dev_app_t &app = static_cast<core_t *>(g_dcd.core)->dev_app;
    // The device has one configuration, value 1, so 2 must fail before the controller driver, the
    // function or the hook hears of it.
    const Answer bad = control(kDevOut, 9, 2, 0, 0);
    EXPECT_EQ(bad.rc, HSU_EINVAL);
    EXPECT_TRUE(g_dcd.config_states.empty());
    EXPECT_EQ(g_fn.enables, 0);
    EXPECT_EQ(app.called, 0) << "a refused value tells the device application nothing";

    const Answer ok = control(kDevOut, 9, 1, 0, 0);
    ASSERT_EQ(ok.rc, 0);
    EXPECT_TRUE(ok.in && ok.data.empty());  // zero-length status stage
    EXPECT_EQ(g_dcd.config_states, (std::vector<uint8_t>{1}));
    EXPECT_EQ(g_fn.enables, 1);
    // The interface's bulk IN and bulk OUT endpoints.
    EXPECT_EQ(g_dcd.enabled_eps, 2);
    EXPECT_TRUE(app.called && app.configured == 1);
    // Request 8 is GET_CONFIGURATION and request 10 GET_INTERFACE; the latter is refused until a
    // configuration is active, as the test above checks.
    EXPECT_EQ(control(kDevIn, 8, 0, 0, 1).data, (std::vector<uint8_t>{1}));
    EXPECT_EQ(control(kIfaceIn, 10, 0, 0, 1).data, (std::vector<uint8_t>{0}));

    // The active value again is acknowledged and disables nothing.
    EXPECT_EQ(control(kDevOut, 9, 1, 0, 0).rc, 0);
    EXPECT_EQ(g_fn.disables, 0);
    // Still the single entry from the first request: the repeat did not reach the controller
    // driver.
    EXPECT_EQ(g_dcd.config_states.size(), 1u);

    // Value 0 returns the device to the unconfigured state, so the function is disabled and both
    // endpoints closed.
    EXPECT_EQ(control(kDevOut, 9, 0, 0, 0).rc, 0);
    EXPECT_EQ(g_fn.disables, 1);
    EXPECT_EQ(g_dcd.enabled_eps, 0);
    EXPECT_EQ(app.configured, 0);
    EXPECT_EQ(control(kDevIn, 8, 0, 0, 1).data, (std::vector<uint8_t>{0}));
  });
}

TEST_F(CoreChp9, RemoteWakeupShowsInDeviceStatus) {
  in_stack([] {
    // Requests 3 and 1 are SET_FEATURE and CLEAR_FEATURE, and feature 1 is device remote wakeup.
    EXPECT_NE(control(kDevOut, 3, 1, 0, 0).rc, 0);  // no configuration yet
    ASSERT_EQ(control(kDevOut, 9, 1, 0, 0).rc, 0);
    EXPECT_EQ(control(kDevIn, 0, 0, 0, 2).data, (std::vector<uint8_t>{0, 0}));
    ASSERT_EQ(control(kDevOut, 3, 1, 0, 0).rc, 0);
    // Remote wakeup is bit 1 of the status word, hence 2. Bit 0, self powered, stays 0, in line
    // with the bus-powered configuration descriptor.
    EXPECT_EQ(control(kDevIn, 0, 0, 0, 2).data, (std::vector<uint8_t>{2, 0}));
    ASSERT_EQ(control(kDevOut, 1, 1, 0, 0).rc, 0);
    EXPECT_EQ(control(kDevIn, 0, 0, 0, 2).data, (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(control(kDevIn, 0, 0, 0, 1).data.size(), 1u);
  });
}

TEST_F(CoreChp9, SetAddressGoesToTheControllerWithAStatusStage) {
  in_stack([] {
    const Answer a = control(kDevOut, 5, 7, 0, 0);
    EXPECT_EQ(a.rc, 0);
    // An OUT request without data is finished by an empty IN status stage.
    EXPECT_TRUE(a.in && a.data.empty());
    EXPECT_EQ(g_dcd.address, 7);
  });
}

TEST_F(CoreChp9, ClassRequestsReachTheirInterfaceAndAHostLengthNeverStopsTheSystem) {
  in_stack([] {
    ASSERT_EQ(control(kDevOut, 9, 1, 0, 0).rc, 0);
    // The class handler takes the data stage the host announces.
    static std::vector<uint8_t> got;
    g_fn.on_class = [](const usb_ctrlrequest &s) {
      core_t *core = static_cast<core_t *>(g_dcd.core);
      // The data stage arrives after the handler returns, so the bytes are collected in a
      // completion. That lambda captures nothing, which is why got is static.
      return get_command_data(core, s.wLength,
                              [](request_t *r) {
                                auto *b = static_cast<uint8_t *>(r->buffer);
                                got.assign(b, b + r->bytes_transferred);
                                // The completion hands the request back as idle; send_io_request
                                // refuses one that is not, so EP0 could not use it again.
                                r->status = REQUEST_IDLE;
                              },
                              core_ep0_seq(core));
    };
    // SET_LINE_CODING: 0x80, 0x25, 0, 0 is 0x2580 with the low byte first, 9600 baud, followed by
    // one stop bit, no parity and 8 data bits.
    const Answer coding = control(kClassIfaceOut, 0x20, 0, 0, 7, {0x80, 0x25, 0, 0, 0, 0, 8});
    EXPECT_EQ(coding.rc, 0);
    EXPECT_EQ(got, (std::vector<uint8_t>{0x80, 0x25, 0, 0, 0, 0, 8}));
    ASSERT_EQ(g_fn.class_requests.size(), 1u);
    EXPECT_EQ(g_fn.class_requests[0].bRequest, 0x20);
    // wLength 0xFFFF: more than the EP0 request can take; refused.
    EXPECT_EQ(control(kClassIfaceOut, 0x20, 0, 0, 0xFFFF).rc, HSU_EINVAL);
    // The refused length must leave EP0 answering and the configuration active.
    EXPECT_EQ(control(kDevIn, 8, 0, 0, 1).data, (std::vector<uint8_t>{1}));
  });
}

TEST_F(CoreChp9, AReplyToAnOlderSetupIsDropped) {
  in_stack([] {
    core_t *core = static_cast<core_t *>(g_dcd.core);
    const uint8_t old_seq = core_ep0_seq(core);
    control(kDevIn, 6, 0x0100, 0, 18);  // a newer setup packet
    // Taken after the newer request, whose own reply also adds to this list; only the stale reply
    // is measured.
    const size_t before = g_dcd.ep0.size();
    // The stale sequence number makes the core drop the reply, yet the caller gets 0, so a late
    // reply is not an error for it.
    EXPECT_EQ(post_command_reply(core, 2, 2, old_seq), 0);
    EXPECT_EQ(g_dcd.ep0.size(), before);
  });
}

TEST_F(CoreChp9, VendorInWithoutDataIsAnsweredWithAnEmptyReply) {
  in_stack(
      [] {
        const Answer a = control(kVendorDevIn, 0x81, 0, 0, 8);
        EXPECT_EQ(a.rc, 0);
        EXPECT_TRUE(a.in && a.data.empty());
        // The host asked for 8 bytes and gets none, so the reply counts as short.
        EXPECT_TRUE(a.short_flag);
        EXPECT_NE(control(kVendorDevIn, 0x82, 0, 0, 8).rc, 0);
      },
      [](device_params_t &p) {
        // Returning 0 with a size of 0 accepts the request without data; any request other than
        // 0x81 returns an error and is refused.
        p.vendor_in = [](uint8_t req, uint16_t, uint16_t, uint8_t *, uint16_t, uint16_t *size) {
          *size = 0;
          return req == 0x81 ? 0 : HSU_ENOTSUP;
        };
      });
}

}  // namespace
