// An OBEX function on a started stack whose controller driver is a test
// double: the descriptors of a data port and of a trace function, class
// requests with and without the layer's handler, and the enable that waits
// for the host's alternate setting 1.
#include <gtest/gtest.h>

#include <vector>

#include "cdc_fd.h"
#include "core_harness.h"

namespace {

// Each case stands for a boot: the boot resets run before it.
using CdcObex = ktest::BootTest;

using usbtest::Answer;
using usbtest::control;
using usbtest::g_dcd;

struct ObexApp {
  uint32_t flags = 0;
  bool class_handler = false;
  int enables = 0, disables = 0;
  std::vector<uint8_t> requests;  // bRequest of each class request the handler saw
};
ObexApp g_obex;

int obex_app_init(cdc_ctx *, cdc_app_cbs *cb, cdc_init_info *info, void **app) {
  *app = &g_obex;
  info->flags = g_obex.flags;
  info->subclass = 0xFF;
  info->protocol = 0x30;
  info->comm_string = "DIAG";
  info->data_string = "DIAG";
  cb->enabled = [](void *a) {
    static_cast<ObexApp *>(a)->enables++;
    return 0;
  };
  cb->disabled = [](void *a) { static_cast<ObexApp *>(a)->disables++; };
  cb->write_multi_done = [](const int8_t *, void **, const uint32_t *, uint32_t, void *) {};
  cb->read_multi_done = [](const int8_t *, void **, const uint32_t *, uint32_t, void *) {};
  if (g_obex.class_handler) {
    // Slot 10: (app, bRequest, wValue, wIndex, wLength).
    int (*handler)(void *, uint8_t, uint16_t, uint16_t, uint16_t) = [](void *a, uint8_t req, uint16_t, uint16_t,
                                                                        uint16_t) -> int {
      static_cast<ObexApp *>(a)->requests.push_back(req);
      return HSU_ENOTSUP;
    };
    cb->set_comm_feature = reinterpret_cast<int (*)(uint8_t, const uint8_t *, void *)>(
        reinterpret_cast<void *>(handler));
  }
  return 0;
}

fd_instance_t g_obex_fd[1] = {{FD_VENDOR, 1, cdc_init_obex}};
config_param_t g_obex_config = {1, g_obex_fd, nullptr, CONFIG_REMOTE_WAKEUP, 250};

void with_obex(const ObexApp &app, const std::function<void()> &body) {
  g_obex = app;
  cdc_set_obex_app_init(obex_app_init);
  usbtest::in_stack(
      [&] {
        ASSERT_EQ(control(0x00, 9, 1, 0, 0).rc, 0);
        body();
      },
      [](device_params_t &p) { p.config_param = &g_obex_config; });
}

std::vector<std::vector<uint8_t>> config_descriptors() {
  const Answer a = control(0x80, 6, 0x0200, 0, 0xFFFF);
  std::vector<std::vector<uint8_t>> out;
  for (size_t at = 0; at + 1 < a.data.size() && a.data[at] != 0; at += a.data[at])
    out.emplace_back(a.data.begin() + static_cast<long>(at), a.data.begin() + static_cast<long>(at + a.data[at]));
  return out;
}

constexpr uint32_t kDataPortFlags =
    CDC_INIT_SINGLE_IFACE | CDC_INIT_VENDOR_SPECIFIC | CDC_INIT_NO_CLASS_DESC | CDC_INIT_NO_ALT_SETTINGS;

// The shapes the serial layer asks for (one stack start per test): a data
// port (bulk IN and OUT, no functional descriptors), a trace function (one
// bulk IN), and the class form with the OBEX functional descriptors.
TEST_F(CdcObex, DataPortHasBulkInAndOut) {
  with_obex(ObexApp{kDataPortFlags}, [] {
    const auto d = config_descriptors();
    ASSERT_EQ(d.size(), 4u);  // config, interface, bulk IN, bulk OUT
    EXPECT_EQ(std::vector<uint8_t>(d[1].begin() + 4, d[1].begin() + 8), (std::vector<uint8_t>{2, 0xFF, 0xFF, 0x30}));
    EXPECT_TRUE(d[2][2] & 0x80);
    EXPECT_FALSE(d[3][2] & 0x80);
    EXPECT_EQ(g_obex.enables, 1);  // one setting: enabled by SET_CONFIGURATION
  });
}

TEST_F(CdcObex, TraceFunctionHasOneBulkIn) {
  with_obex(ObexApp{kDataPortFlags | CDC_INIT_TRACE}, [] {
    const auto d = config_descriptors();
    ASSERT_EQ(d.size(), 3u);  // config, interface, one endpoint
    EXPECT_EQ(d[1][4], 1);
    EXPECT_EQ(d[2][1], 5);
    EXPECT_TRUE(d[2][2] & 0x80);
    EXPECT_EQ(d[2][3], PIPE_BULK);
  });
}

TEST_F(CdcObex, ClassFormCarriesTheObexFunctionalDescriptors) {
  with_obex(ObexApp{CDC_INIT_SINGLE_IFACE | CDC_INIT_NO_ALT_SETTINGS}, [] {
    const auto d = config_descriptors();
    ASSERT_EQ(d.size(), 7u);  // config, interface (class 2, subclass 11), header, OBEX, union, two endpoints
    EXPECT_EQ(std::vector<uint8_t>(d[1].begin() + 5, d[1].begin() + 8), (std::vector<uint8_t>{2, 11, 0}));
    EXPECT_EQ(d[2], (std::vector<uint8_t>{5, 0x24, 0x00, 0x10, 0x01}));
    EXPECT_EQ(d[3], (std::vector<uint8_t>{5, 0x24, 0x15, 0x00, 0x01}));
    EXPECT_EQ(d[4], (std::vector<uint8_t>{5, 0x24, 0x06, 0, 0}));  // one interface: its own number twice
  });
}

// Class requests stall, with or without a data stage; with the layer's
// handler each reaches it first. Vendor requests are not the handler's.
void expect_class_requests_stall(bool handler) {
  ObexApp app{kDataPortFlags};
  app.class_handler = handler;
  with_obex(app, [handler] {
    const struct {
      uint8_t type, req;
      uint16_t value, length;
      std::vector<uint8_t> out;
    } cases[] = {{0x21, 0x00, 0, 4, {1, 2, 3, 4}}, {0xA1, 0x01, 0, 64, {}}, {0xA1, 0x21, 0, 0xFFFF, {}},
                 {0x21, 0x22, 3, 0, {}},           {0x41, 0x01, 0, 0, {}}};
    for (const auto &c : cases) {
      const int stalls = g_dcd.stalls;
      const Answer a = control(c.type, c.req, c.value, 0, c.length, c.out);
      EXPECT_TRUE(a.rc != 0 || g_dcd.stalls != stalls) << int(c.type) << "/" << int(c.req);
    }
    if (handler) {
      EXPECT_EQ(g_obex.requests, (std::vector<uint8_t>{0x00, 0x01, 0x21, 0x22}));
    }
    EXPECT_EQ(control(0x80, 8, 0, 0, 1).data, (std::vector<uint8_t>{1}));  // the device answers on
  });
}

TEST_F(CdcObex, ClassRequestsStallWithoutTheLayersHandler) { expect_class_requests_stall(false); }
TEST_F(CdcObex, ClassRequestsStallThroughTheLayersRefusal) { expect_class_requests_stall(true); }

// With two alternate settings the layer sees the function enabled only
// once the host selects setting 1, and disabled when it goes back to 0.
TEST_F(CdcObex, TwoSettingsEnableOnlyAtSettingOne) {
  with_obex(ObexApp{CDC_INIT_SINGLE_IFACE | CDC_INIT_VENDOR_SPECIFIC | CDC_INIT_NO_CLASS_DESC}, [] {
    EXPECT_EQ(g_obex.enables, 0);
    ASSERT_EQ(control(0x01, 11, 1, 0, 0).rc, 0);
    EXPECT_EQ(g_obex.enables, 1);
    ASSERT_EQ(control(0x01, 11, 0, 0, 0).rc, 0);
    EXPECT_EQ(g_obex.disables, 1);
    EXPECT_EQ(g_obex.enables, 1);
    EXPECT_NE(control(0x01, 11, 2, 0, 0).rc, 0);  // no setting 2
  });
}

}  // namespace
