// The maker's USB serial API over a stand-in port driver that records what
// the API asks of the USB serial functions and hands it received packets
// and line events: names, the open record, reads that resume inside an
// item, DTR events with their level, DTR flow modes, attach states, the
// trace owner's take-over, and writes cut into items.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dsm.h"
#include "kernel_harness.h"
#include "sio_ioctl.h"
#include "ymra_usb.h"

namespace {

struct Port {
  sio_rx_func_ptr_type rx = nullptr;
  sio_ioctl_data_callback_type dtr_cb = nullptr;
  void *dtr_data = nullptr;
  uint8_t dtr = 0;
  uint8_t attached = 0;
  int listeners = 0;  // attach and DTR listeners added, less those removed by their owner
  std::string sent;
  std::vector<sio_ioctl_cmd_type> ioctls;
  int closes = 0;
  sio_open_type record{};
};
std::map<uint16_t, Port> g_ports;
sio_ioctl_usb_attach_callback_type g_attach_cb;

const sio_driver_interface kFake = {
    [](sio_open_type *o) -> uint32_t {
      if (o->port_id == 0x0215) return 1;  // the layer knows no such port
      Port &p = g_ports[o->port_id];
      p.rx = o->rx_func_ptr;
      p.record = *o;
      return 0;
    },
    [](sio_stream_id_type, sio_port_id_type port, sio_vv_func_ptr_type) { g_ports[port].closes++; },
    [](sio_stream_id_type, sio_port_id_type port, sio_ioctl_cmd_type cmd, sio_ioctl_param_type *param) {
      Port &p = g_ports[port];
      p.ioctls.push_back(cmd);
      if (cmd == SIO_IOCTL_GET_DTR) *param->out_byte = p.dtr;
      if (cmd == SIO_IOCTL_GET_USB_ATTACHED) param->byte = p.attached;  // in place, as the modem ports do
      if (cmd == SIO_IOCTL_SET_USB_ATTACH_CB) {
        g_attach_cb = param->usb_attach_cb;
        p.listeners++;
      }
      if (cmd == SIO_IOCTL_DTR_EVT_ON) {
        p.dtr_cb = param->cb_with_data.cb;
        p.dtr_data = param->cb_with_data.data;
        p.listeners++;
      }
      if (cmd == SIO_IOCTL_CLR_USB_ATTACH_CB && param->usb_attach_cb == g_attach_cb) p.listeners--;
      if (cmd == SIO_IOCTL_DTR_EVT_OFF && param->cb_with_data.cb == p.dtr_cb &&
          param->cb_with_data.data == p.dtr_data)
        p.listeners--;
    },
    [](sio_stream_id_type, sio_port_id_type port, dsm_item_type *chain) {
      for (dsm_item_type *i = chain; i; i = i->next_in_packet)
        g_ports[port].sent.append(reinterpret_cast<char *>(i->data), i->length);
      DSM_FREE_PACKET(&chain);
    },
    [](sio_stream_id_type, sio_port_id_type, sio_vv_func_ptr_type done) {
      if (done) done();
    },
    nullptr, nullptr, nullptr, nullptr, nullptr};

void deliver(uint16_t port, const std::string &bytes) {
  dsm_item_type *it = DSM_NEW_BUFFER(DSM_LARGE_ITEM_POOL);
  std::memcpy(it->data, bytes.data(), bytes.size());
  it->length = static_cast<uint16_t>(bytes.size());
  g_ports[port].rx(&it);
}

struct Events {
  std::vector<uint32_t> kinds;
  std::vector<uint32_t> values;
};
void record(YMRA_USB_HANDLE, uint32_t event, uint32_t size, void *value, void *user) {
  auto *e = static_cast<Events *>(user);
  e->kinds.push_back(event);
  e->values.push_back(size == 1 ? *static_cast<uint8_t *>(value) : *static_cast<uint32_t *>(value));
}

template <typename F>
void run(F body) {
  ASSERT_EQ(ktest::run_in_kernel([&] {
              dsm_init();
              g_ports.clear();
              ymra_usb_set_driver(&kFake);
              body();
              ymra_usb_set_driver(nullptr);
            }),
            0);
}

TEST(YmraUsb, NamesOpenRecordAndRefusedOpens) {
  run([] {
    const struct {
      const char *name;
      int instance;
    } names[] = {{"/dev/USB8", -1}, {"/dev/USB-1", -1}, {"/dev/US", -1}, {nullptr, -1}, {"/dev/tty3", -1},
                 {"/dev/USB12", -1}, {"/dev/USBx", 0}, {"/dev/usb3", 3}, {"/dev/USB 7", 7}, {"/dev/USB5z", 5}};
    for (const auto &n : names) EXPECT_EQ(ymra_usb_instance_of(n.name), n.instance) << (n.name ? n.name : "null");

    const YMRA_USB_HANDLE h = ymra_usb_open("/dev/usb3", 0);
    ASSERT_NE(h, YMRA_USB_INVALID_HANDLE);
    sio_open_type *rec = nullptr;
    ASSERT_EQ(ymra_usb_ioctl(h, YMRA_USB_IOCTL_GET_OPEN_RECORD, reinterpret_cast<uintptr_t>(&rec)), 0);
    EXPECT_EQ(rec->port_id, 0x0203);
    EXPECT_EQ(g_ports[0x0203].record.stream_type, 2);
    EXPECT_EQ(g_ports[0x0203].record.stream_mode, 4);
    EXPECT_EQ(g_ports[0x0203].record.rx_queue, nullptr);
    EXPECT_EQ(ymra_usb_open("/dev/USB3", 0), YMRA_USB_INVALID_HANDLE) << "held by an owner that does not yield";
    EXPECT_EQ(ymra_usb_open("/dev/USB7", 0), YMRA_USB_INVALID_HANDLE) << "port 0x0215 is unknown to the layer";
    EXPECT_EQ(ymra_usb_ioctl(h, YMRA_USB_IOCTL_COUNT, 0), -1);
    EXPECT_EQ(ymra_usb_close_request(nullptr), 11);
    EXPECT_EQ(ymra_usb_close(h), 0);
    EXPECT_EQ(g_ports[0x0203].closes, 1);
    EXPECT_EQ(ymra_usb_close_request(h), 16) << "closed already";
    EXPECT_EQ(ymra_usb_write(h, "x", 1), -1);
  });
}

TEST(YmraUsb, ReadsResumeInsideAnItemAndEventsCarryValues) {
  run([] {
    const uint32_t large_free = DSM_LARGE_ITEM_POOL->free_count;
    const YMRA_USB_HANDLE h = ymra_usb_open("/dev/USB3", 0);
    ASSERT_NE(h, YMRA_USB_INVALID_HANDLE);
    Events ev;
    const uintptr_t pair[2] = {reinterpret_cast<uintptr_t>(record), reinterpret_cast<uintptr_t>(&ev)};
    ASSERT_EQ(ymra_usb_ioctl(h, YMRA_USB_IOCTL_SET_CB_PAIR, reinterpret_cast<uintptr_t>(pair)), 0);
    EXPECT_EQ(ymra_usb_ioctl(h, YMRA_USB_IOCTL_SET_CB_PAIR, 0), -1);

    deliver(0x0203, "abcdef");
    deliver(0x0203, "XYZ");
    ASSERT_EQ(ev.kinds, (std::vector<uint32_t>{YMRA_USB_EV_RX, YMRA_USB_EV_RX}));
    EXPECT_EQ(ev.values, (std::vector<uint32_t>{6, 3}));
    char buf[4];
    std::string got;
    for (int want : {4, 4, 1, 0}) {
      const int n = ymra_usb_read(h, buf, sizeof buf);
      EXPECT_EQ(n, want);
      got.append(buf, n > 0 ? n : 0);
    }
    EXPECT_EQ(got, "abcdefXYZ");
    EXPECT_EQ(ymra_usb_read(h, nullptr, 4), -1);

    // DTR: the event carries the level the port reports now.
    ev = Events{};
    Port &p = g_ports[0x0203];
    ASSERT_NE(p.dtr_cb, nullptr);
    p.dtr = 1;
    p.dtr_cb(p.dtr_data);
    p.dtr = 0;
    p.dtr_cb(p.dtr_data);
    EXPECT_EQ(ev.kinds, (std::vector<uint32_t>{YMRA_USB_EV_DTR, YMRA_USB_EV_DTR}));
    EXPECT_EQ(ev.values, (std::vector<uint32_t>{1, 0}));

    // DTR flow: 3 is refused and the mode stays; mode 2 asks the port on
    // each received packet.
    uint32_t mode = 0;
    EXPECT_EQ(ymra_usb_ioctl(h, YMRA_USB_IOCTL_SET_DTR_FCTL, 3), -1);
    ASSERT_EQ(ymra_usb_ioctl(h, YMRA_USB_IOCTL_GET_DTR_FCTL, reinterpret_cast<uintptr_t>(&mode)), 0);
    EXPECT_EQ(mode, 1u);
    ASSERT_EQ(ymra_usb_ioctl(h, YMRA_USB_IOCTL_SET_DTR_FCTL, 2), 0);
    p.ioctls.clear();
    deliver(0x0203, "q");
    EXPECT_EQ(p.ioctls, (std::vector<sio_ioctl_cmd_type>{85}));

    // Attach: instance 2's state is not told by name, only in the sum.
    ASSERT_NE(g_attach_cb, nullptr);
    EXPECT_EQ(ymra_usb_get_attach(nullptr), 0);
    g_attach_cb(0x0202, 1);
    EXPECT_EQ(ymra_usb_get_attach("/dev/USB2"), -1);
    EXPECT_EQ(ymra_usb_get_attach(nullptr), 1);
    ev = Events{};
    g_attach_cb(0x0203, 1);
    g_attach_cb(0x0401, 1);  // no instance's port
    EXPECT_EQ(ev.kinds, (std::vector<uint32_t>{YMRA_USB_EV_ATTACH}));
    uint8_t attached = 0;
    ASSERT_EQ(ymra_usb_ioctl(h, YMRA_USB_IOCTL_GET_ATTACH_STATE, reinterpret_cast<uintptr_t>(&attached)), 0);
    EXPECT_EQ(attached, 1);
    g_attach_cb(0x0202, 0);
    g_attach_cb(0x0203, 0);

    // The packet left unread goes with the close.
    EXPECT_EQ(ymra_usb_close(h), 0);
    EXPECT_EQ(DSM_LARGE_ITEM_POOL->free_count, large_free);
  });
}

TEST(YmraUsb, TakeOverAndWrites) {
  run([] {
    g_ports[0x0201].attached = 1;  // the host has the modem port configured
    const YMRA_USB_HANDLE trace = ymra_usb_open("/dev/USB0", YMRA_USB_OWNER_YIELDS);
    ASSERT_NE(trace, YMRA_USB_INVALID_HANDLE);
    EXPECT_EQ(ymra_usb_get_attach("/dev/usb0"), 1);
    const YMRA_USB_HANDLE app = ymra_usb_open("/dev/USB0", 7);
    ASSERT_NE(app, YMRA_USB_INVALID_HANDLE);
    EXPECT_NE(app, trace);
    EXPECT_EQ(ymra_usb_open("/dev/USB0", 8), YMRA_USB_INVALID_HANDLE) << "one displaced owner at a time";
    EXPECT_EQ(ymra_usb_write(trace, "t", 1), -1) << "displaced";

    // A synchronous write in items of the pool's size, all flushed.
    const std::string big(2500, 'w');
    EXPECT_EQ(ymra_usb_write(app, big.data(), big.size()), 2500);
    EXPECT_EQ(g_ports[0x0201].sent, big);
    EXPECT_EQ(ymra_usb_write(app, nullptr, 3), -1);
    // With a callback: 0 now, event 1 with the count.
    Events ev;
    const uintptr_t pair[2] = {reinterpret_cast<uintptr_t>(record), reinterpret_cast<uintptr_t>(&ev)};
    ASSERT_EQ(ymra_usb_ioctl(app, YMRA_USB_IOCTL_SET_CB_PAIR, reinterpret_cast<uintptr_t>(pair)), 0);
    EXPECT_EQ(ymra_usb_write(app, "hi", 2), 0);
    EXPECT_EQ(ev.kinds, (std::vector<uint32_t>{YMRA_USB_EV_TX}));
    EXPECT_EQ(ev.values, (std::vector<uint32_t>{2}));

    // Closing the second owner gives the port back; the stream and its
    // listeners stay. The last close takes back the API's own listeners
    // (the port's other users keep theirs), then closes the stream.
    EXPECT_EQ(g_ports[0x0201].listeners, 2);
    EXPECT_EQ(ymra_usb_close(app), 0);
    EXPECT_EQ(g_ports[0x0201].closes, 0);
    EXPECT_EQ(g_ports[0x0201].listeners, 2);
    EXPECT_EQ(ymra_usb_write(trace, "t", 1), 1);
    EXPECT_EQ(ymra_usb_close(trace), 0);
    EXPECT_EQ(g_ports[0x0201].closes, 1);
    EXPECT_EQ(g_ports[0x0201].listeners, 0);
    g_attach_cb(0x0201, 0);  // the flag outlives the handle; the next test starts detached
  });
}

}  // namespace
