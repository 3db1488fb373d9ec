// The serial adaptation layer on the whole stack: the configuration
// selector's start with composition item 0x23 (DIAG, SER4, modem, network),
// the real bus layer, device core, controller driver and function drivers
// on the controller model, "hsu_al_task" and the timers running. A PC on
// the model's host side enumerates the device and uses SER4's bulk pipes,
// the port whose receive buffers come from the application's pool and
// whose transmit items name the application's own buffers. The stack
// starts once per process (its records outlive a kernel), so each test
// runs in a process of its own, as ctest runs them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "DALProp.h"
#include "DALSys.h"
#include "al_board.h"
#include "cdc_fd.h"
#include "dsm.h"
#include "efs_api_harness.h"
#include "hsu_al_ser.h"
#include "hsu_conf_sel.h"
#include "hsu_dcd.h"
#include "hsu_os_bus.h"
#include "hsusb_shared.h"
#include "hw/hw.h"
#include "hw/usb_dcd.h"
#include "intc_dal.h"
#include "time_harness.h"
#include "zelt.h"

extern const DalPropInfoEntry al_board_devcfg_table[];

namespace {

// Each case stands for a boot: the boot resets run before it.
using HsuAlSerStack = ktest::BootTest;

constexpr uint16_t kSer4 = 0x020F;
constexpr uint8_t kItemDiagSer4ModemNet = 0x23;
constexpr uint32_t kChipRegsPa = 0x000A6000u;
constexpr int kWaitMs = 30000;

const InterruptRegisterTable kRegs = {HW_GICD_BASE, 0, HW_GICC_BASE - HW_GICD_BASE, {0, 0}};
const InterruptInitEntry kInit[] = {{INTC_INVALID_ID, 0, nullptr}};
const DalDriverRecord *const kDrivers[] = {&intc_dal_driver};
const DalDriverList kList{1, kDrivers};
uint32_t soc_version(void *, uint32_t) { return 0x20130100u; }

// The low-power sequences are out of this test: the cable is in, the
// controller never leaves full power.
const hsu_os_bus_lpm_ops_t kLpmOps = {
    [](uint32_t, uint32_t) {}, [](uint32_t, uint32_t) {}, [](uint32_t) -> int { return 1; },
    [](uint32_t) -> int { return 0; }, [](uint32_t) -> int { return 1; }, nullptr,
};

const jdriver_register_fn kDriverRegistrations[] = {snps_usb3_dcd_register, nullptr};
std::function<void()> g_al_task = [] { hsu_al_task_main(0); };

template <typename P>
bool wait_for(P pred) {
  for (int i = 0; i < kWaitMs; i++) {
    if (pred()) return true;
    zelt_sleep(1);
  }
  return pred();
}

// The application's receive pool: small items, so a host's transfer can
// be larger than one buffer.
constexpr uint16_t kAppItemBytes = 512;
constexpr uint32_t kAppItems = 8;
alignas(64) uint8_t g_app_pool_mem[DSM_POOL_MEM_SIZE(kAppItems, kAppItemBytes, DSM_DEFAULT_PAD_SIZE)];
dsm_pool_mgmt_table_type g_app_pool;

// What the receive callback saw: the bytes and whether every item was the
// application pool's.
struct Received {
  std::mutex m;
  std::string bytes;
  std::vector<uint32_t> packets;  // the length of each packet delivered
  bool foreign_item = false;
  bool hold = false;                 // the application keeps what it gets
  std::vector<dsm_item_type *> held;
};
Received g_rx;

void on_receive(dsm_item_type **chain) {
  std::lock_guard<std::mutex> g(g_rx.m);
  uint32_t len = 0;
  for (dsm_item_type *it = *chain; it != nullptr; it = it->next_in_packet) {
    g_rx.bytes.append(reinterpret_cast<const char *>(it->data), it->length);
    len += it->length;
    if (it->pool != &g_app_pool && it->pool != DSM_SMALL_ITEM_POOL) g_rx.foreign_item = true;
  }
  g_rx.packets.push_back(len);
  if (g_rx.hold) {
    g_rx.held.push_back(*chain);
    *chain = nullptr;
  } else {
    DSM_FREE_PACKET(chain);
  }
}

size_t received_packets() {
  std::lock_guard<std::mutex> g(g_rx.m);
  return g_rx.packets.size();
}

size_t received_bytes() {
  std::lock_guard<std::mutex> g(g_rx.m);
  return g_rx.bytes.size();
}

int control(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint16_t length, uint8_t *data,
            uint32_t *len) {
  const uint8_t setup[8] = {type, req, (uint8_t)value, (uint8_t)(value >> 8), (uint8_t)index, (uint8_t)(index >> 8),
                            (uint8_t)length, (uint8_t)(length >> 8)};
  int r = hw_usb_host_control_start(setup, data);
  for (int i = 0; r == 0 && i < kWaitMs; i++) {
    zelt_sleep(1);
    r = hw_usb_host_control_step(len);
    if (r != HW_USB_NAK) return r;
    r = 0;
  }
  return HW_USB_NAK;
}

std::string string_descriptor(uint8_t index) {
  uint8_t d[255] = {};
  uint32_t len = 0;
  if (index == 0 || control(0x80, 6, 0x0300 | index, 0x0409, 255, d, &len) != 0) return "";
  std::string s;
  for (uint32_t i = 2; i + 1 < len; i += 2) s += static_cast<char>(d[i]);
  return s;
}

// The PC's view of one function: its bulk endpoints.
struct Pipes {
  uint8_t in = 0, out = 0;
};

// Enumerates as a PC does and configures the device; the bulk endpoints of
// the interface the device names `name`.
Pipes enumerate(const char *name) {
  Pipes p;
  hw_usb_host_vbus(1);
  hsu_al_task_enqueue_cmd_ex([](uintptr_t) { hsusb_vregmgr_vbus_callback_al_queued(1); }, 0, 1);
  EXPECT_TRUE(wait_for([] {
    hw_usb_dcd_info i{};
    hw_usb_dcd_get_info(&i);
    return i.run_stop != 0;
  }));
  EXPECT_EQ(hw_usb_host_reset(), 0);
  uint32_t len = 0;
  EXPECT_EQ(control(0x00, 5, 3, 0, 0, nullptr, &len), 0);
  std::vector<uint8_t> c(1024);
  EXPECT_EQ(control(0x80, 6, 0x0200, 0, 1024, c.data(), &len), 0);
  c.resize(len);
  bool mine = false;
  for (size_t i = 0; i + 1 < c.size() && c[i] != 0; i += c[i]) {
    if (c[i + 1] == 4) mine = string_descriptor(c[i + 8]) == name;
    if (c[i + 1] == 5 && mine && c[i + 3] == PIPE_BULK) (c[i + 2] & 0x80 ? p.in : p.out) = c[i + 2];
  }
  EXPECT_EQ(control(0x00, 9, 1, 0, 0, nullptr, &len), 0);
  return p;
}

// Starts the stack as the image's start-up does, with the composition item
// laid in first; the host has enumerated and configured the device.
Pipes start() {
  static const int added = hw_mmio_add(DALPROP_HW_VERSION_PA, 4, soc_version, nullptr, nullptr);
  (void)added;
  for (uint32_t pa : {kChipRegsPa, HSU_DLOAD_RECORD_PA & ~0xFFFu})
    if (!hw_phys_ptr(pa, 0x1000)) (void)hw_phys_add_ram(pa, 0x1000);
  DALSYS_SetPropertyInfoTable(al_board_devcfg_table);
  DALSYS_Init();
  EXPECT_GE(DALSYS_RegisterDriverList(&kList), 0);
  efsapi::boot();
  const uint8_t item = kItemDiagSer4ModemNet;
  EXPECT_GE(efs_put(hsu_conf_sel_nv_item_get(HSU_NV_DEVICE_COMPOSITION)->path, &item, 1,
                    EFS_O_CREAT | EFS_O_AUTODIR, 0777),
            0);
  dsm_init();
  EXPECT_NE(dsm_init_pool(&g_app_pool, g_app_pool_mem, sizeof g_app_pool_mem, kAppItemBytes, 0, nullptr, __FILE__,
                          __LINE__),
            0u);
  hsu_platform_set_source([](uint32_t *chip, uint32_t *word) {
    *chip = 1;
    *word = 0;
    return 0;
  });
  // Above the body (lower runs first), as in the start-up table.
  ktest::spawn("hsu_al_task", ktest::kBodyPriority - 1, &g_al_task);

  cdc_set_acm_app_init(hsu_al_ser_acm_init);
  cdc_set_obex_app_init(hsu_al_ser_obex_init);
  // No network function here: its layer leaves it out.
  cdc_set_ecm_app_init([](cdc_ctx *, cdc_app_cbs *, cdc_init_info *, void **) { return 1; });
  hsu_conf_sel_seams_t s{};
  s.power_init = [] {};
  s.start_stack = [](const jstart_options_t *opts) {
    static jstart_options_t o;
    o = *opts;
    o.driver_registrations = kDriverRegistrations;
    o.cdc_init[0] = cdc_init_acm;
    o.cdc_init[1] = cdc_init_ecm;
    o.cdc_init[2] = cdc_init_obex;
    const int rc = jstart_stack(&o);
    while (hsu_al_lock_nesting() != 0) hsu_al_lock_leave();
    return rc;
  };
  s.al_init = hsu_al_ser_init;
  s.vbus_start = [] {};
  hsu_conf_sel_set_seams(&s);
  hsusb();
  hsu_conf_sel_set_seams(nullptr);
  hsu_os_bus_set_lpm_ops(&kLpmOps);
  return enumerate("SER4");
}

// The host sends one transfer; true once the device took all of it.
bool host_out(uint8_t ep, const std::string &data) {
  size_t sent = 0;
  return wait_for([&] {
    const int r = hw_usb_host_out(ep, reinterpret_cast<const uint8_t *>(data.data()) + sent,
                                  static_cast<uint32_t>(data.size() - sent), 0);
    if (r > 0) sent += static_cast<size_t>(r);
    return sent == data.size() || (r < 0 && r != HW_USB_NAK);
  }) && sent == data.size();
}

// What the host reads from the IN endpoint until the device ends a
// transfer.
std::string host_in(uint8_t ep) {
  std::string got;
  int done = 0;
  uint8_t buf[4096];
  wait_for([&] {
    const int r = hw_usb_host_in(ep, buf, sizeof buf, &done);
    if (r > 0) got.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(r));
    return done != 0 || (r < 0 && r != HW_USB_NAK);
  });
  return got;
}

dsm_watermark_type g_txq;
q_type g_txq_backing;
dsm_pool_mgmt_table_type *g_block = &g_app_pool;  // the open parameter block: its pool word

sio_open_type ser4_record() {
  dsm_queue_init(&g_txq, 65536, &g_txq_backing);
  sio_open_type o{};
  o.port_id = kSer4;
  o.stream_id = 5;
  o.stream_mode = SIO_GENERIC_MODE;
  o.tx_queue = &g_txq;
  o.rx_func_ptr = on_receive;
  o.open_param = &g_block;
  return o;
}

// A transmit item naming an application buffer; its own data is what must
// not be sent.
dsm_item_type *app_item(const std::string &app_buffer) {
  dsm_item_type *it = DSM_NEW_BUFFER(DSM_LARGE_ITEM_POOL);
  std::memcpy(it->data, "WRONG", 5);
  it->length = 5;
  it->user_ptr = const_cast<char *>(app_buffer.data());
  it->user_word = static_cast<uint32_t>(app_buffer.size());
  return it;
}

std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

void in_stack(const std::function<void(const Pipes &)> &body) {
  ASSERT_EQ(ttest::run([&] {
              const Pipes p = start();
              if (::testing::Test::HasFailure()) return;
              ASSERT_NE(p.in, 0) << "no SER4 function";
              ASSERT_NE(p.out, 0);
              {
                std::lock_guard<std::mutex> g(g_rx.m);
                g_rx.bytes.clear();
                g_rx.packets.clear();
                g_rx.foreign_item = false;
                g_rx.hold = false;
                g_rx.held.clear();
              }
              body(p);
            }),
            0);
}

// Host data lands in the application pool's buffers, a transfer larger
// than one buffer in several packets, in order; a transmit sends the
// application buffer its item names (not the item's own bytes), one after
// the other with one transfer in flight; an item without a buffer sends
// its own data.
TEST_F(HsuAlSerStack, Ser4ReceivesIntoTheApplicationsBuffersAndSendsThem) {
  in_stack([](const Pipes &p) {
    sio_open_type o = ser4_record();
    ASSERT_EQ(hsu_al_ser_open(&o), static_cast<uint32_t>(HSU_AL_SER_OPEN_OK));
    // The first read holds one of the application's buffers.
    ASSERT_TRUE(wait_for([] { return g_app_pool.free_count == kAppItems - 1; })) << g_app_pool.free_count;

    const std::string small = pattern(100, 1), large = pattern(3 * kAppItemBytes + 200, 2);
    ASSERT_TRUE(host_out(p.out, small));
    ASSERT_TRUE(wait_for([&] { return received_bytes() == small.size(); }));
    ASSERT_TRUE(host_out(p.out, large));
    ASSERT_TRUE(wait_for([&] { return received_bytes() == small.size() + large.size(); })) << received_bytes();
    {
      std::lock_guard<std::mutex> g(g_rx.m);
      EXPECT_EQ(g_rx.bytes, small + large);
      EXPECT_FALSE(g_rx.foreign_item) << "received into buffers that are not the application's";
      ASSERT_GE(g_rx.packets.size(), 5u);
      EXPECT_EQ(g_rx.packets[0], small.size());
      for (size_t i = 1; i < g_rx.packets.size(); i++) EXPECT_LE(g_rx.packets[i], kAppItemBytes) << i;
    }

    const uint32_t large_free = DSM_LARGE_ITEM_POOL->free_count;
    const std::string a = pattern(700, 3), b = pattern(kAppItemBytes, 4), c = pattern(90, 5);
    hsu_al_ser_transmit(0, kSer4, app_item(a));
    // A chain of two items: each names its own buffer, one transfer each.
    dsm_item_type *two = app_item(b);
    two->next_in_packet = app_item(c);
    hsu_al_ser_transmit(0, kSer4, two);
    dsm_item_type *own = DSM_NEW_BUFFER(DSM_LARGE_ITEM_POOL);
    std::memcpy(own->data, "own bytes", 9);
    own->length = 9;
    hsu_al_ser_transmit(0, kSer4, own);
    EXPECT_EQ(host_in(p.in), a);
    EXPECT_EQ(host_in(p.in), b);
    EXPECT_EQ(host_in(p.in), c);
    EXPECT_EQ(host_in(p.in), "own bytes");
    // Every transmit item went back once its transfer completed.
    EXPECT_TRUE(wait_for([&] { return DSM_LARGE_ITEM_POOL->free_count == large_free; }))
        << DSM_LARGE_ITEM_POOL->free_count << " of " << large_free;

    hsu_al_ser_close(0, kSer4, nullptr);
    EXPECT_TRUE(wait_for([] { return g_app_pool.free_count == kAppItems; })) << g_app_pool.free_count;
  });
}

// Closing with a read outstanding gives its application buffer back and
// the slot free for the next open; closing with an application buffer
// the host never reads gives up on the transfer after the flush's time,
// calls the close callback and frees the item.
TEST_F(HsuAlSerStack, Ser4ClosesWithPendingBuffers) {
  in_stack([](const Pipes &) {
    sio_open_type o = ser4_record();
    ASSERT_EQ(hsu_al_ser_open(&o), static_cast<uint32_t>(HSU_AL_SER_OPEN_OK));
    ASSERT_TRUE(wait_for([] { return g_app_pool.free_count == kAppItems - 1; }));
    hsu_al_ser_close(0, kSer4, nullptr);
    EXPECT_EQ(g_app_pool.free_count, kAppItems) << "the outstanding read kept its buffer";

    // A buffer the host never reads, another waiting behind it: a close
    // with a callback flushes, gives up and aborts; one without aborts at
    // once and returns closed.
    for (bool with_callback : {true, false}) {
      SCOPED_TRACE(with_callback ? "close with a callback" : "close without a callback");
      sio_open_type again = ser4_record();
      ASSERT_EQ(hsu_al_ser_open(&again), static_cast<uint32_t>(HSU_AL_SER_OPEN_OK));
      ASSERT_TRUE(wait_for([] { return g_app_pool.free_count == kAppItems - 1; }));
      const uint32_t large_free = DSM_LARGE_ITEM_POOL->free_count;
      const std::string unread = pattern(300, 5);
      hsu_al_ser_transmit(0, kSer4, app_item(unread));
      hsu_al_ser_transmit(0, kSer4, app_item(unread));
      static volatile int closed;
      closed = 0;
      if (with_callback) {
        hsu_al_ser_close(0, kSer4, [] { closed = 1; });
        ASSERT_TRUE(wait_for([] { return closed != 0; })) << "the close never finished";
      } else {
        hsu_al_ser_close(0, kSer4, nullptr);
      }
      EXPECT_TRUE(wait_for([&] { return DSM_LARGE_ITEM_POOL->free_count == large_free; }))
          << DSM_LARGE_ITEM_POOL->free_count << " of " << large_free;
      EXPECT_TRUE(wait_for([] { return g_app_pool.free_count == kAppItems; })) << g_app_pool.free_count;
    }

    // The slot is free again.
    sio_open_type third = ser4_record();
    EXPECT_EQ(hsu_al_ser_open(&third), static_cast<uint32_t>(HSU_AL_SER_OPEN_OK));
    hsu_al_ser_close(0, kSer4, nullptr);
  });
}

// An application that keeps every buffer it was given stops reception
// (the host's data waits, refused); returning one restarts it, and the
// host's data arrives.
TEST_F(HsuAlSerStack, Ser4ReceptionResumesWhenTheApplicationReturnsABuffer) {
  in_stack([](const Pipes &p) {
    sio_open_type o = ser4_record();
    ASSERT_EQ(hsu_al_ser_open(&o), static_cast<uint32_t>(HSU_AL_SER_OPEN_OK));
    ASSERT_TRUE(wait_for([] { return g_app_pool.free_count == kAppItems - 1; }));
    {
      std::lock_guard<std::mutex> g(g_rx.m);
      g_rx.hold = true;
    }
    for (uint32_t i = 0; i < kAppItems; i++) {
      ASSERT_TRUE(host_out(p.out, pattern(100, static_cast<int>(i)))) << i;
      ASSERT_TRUE(wait_for([&] { return received_packets() == i + 1; })) << i;
    }
    EXPECT_EQ(g_app_pool.free_count, 0u);
    const std::string late = pattern(100, 50);
    EXPECT_EQ(hw_usb_host_out(p.out, reinterpret_cast<const uint8_t *>(late.data()), 100, 0), HW_USB_NAK)
        << "read into a buffer the application holds";
    dsm_item_type *one = nullptr;
    {
      std::lock_guard<std::mutex> g(g_rx.m);
      g_rx.hold = false;
      one = g_rx.held.back();
      g_rx.held.pop_back();
    }
    DSM_FREE_PACKET(&one);
    ASSERT_TRUE(host_out(p.out, late));
    ASSERT_TRUE(wait_for([&] { return received_packets() == kAppItems + 1; }));
    {
      std::lock_guard<std::mutex> g(g_rx.m);
      EXPECT_EQ(g_rx.bytes.substr(g_rx.bytes.size() - late.size()), late);
      for (dsm_item_type *c : g_rx.held) DSM_FREE_PACKET(&c);
      g_rx.held.clear();
    }
    hsu_al_ser_close(0, kSer4, nullptr);
    EXPECT_TRUE(wait_for([] { return g_app_pool.free_count == kAppItems; })) << g_app_pool.free_count;
  });
}

// Application buffers smaller than one bulk packet: a packet the host
// sends is spread over as many reads as it takes, nothing lost or
// reordered.
alignas(64) uint8_t g_tiny_mem[DSM_POOL_MEM_SIZE(4, 256, DSM_DEFAULT_PAD_SIZE)];
dsm_pool_mgmt_table_type g_tiny;
dsm_pool_mgmt_table_type *g_tiny_block = &g_tiny;

TEST_F(HsuAlSerStack, Ser4BuffersSmallerThanAPacketLoseNothing) {
  in_stack([](const Pipes &p) {
    ASSERT_NE(dsm_init_pool(&g_tiny, g_tiny_mem, sizeof g_tiny_mem, 256, 0, nullptr, __FILE__, __LINE__), 0u);
    sio_open_type o = ser4_record();
    o.open_param = &g_tiny_block;
    ASSERT_EQ(hsu_al_ser_open(&o), static_cast<uint32_t>(HSU_AL_SER_OPEN_OK));
    const std::string d = pattern(600, 9);
    ASSERT_TRUE(host_out(p.out, d));
    ASSERT_TRUE(wait_for([&] { return received_bytes() == d.size(); })) << received_bytes();
    std::lock_guard<std::mutex> g(g_rx.m);
    EXPECT_EQ(g_rx.bytes, d);
    EXPECT_EQ(g_rx.packets, (std::vector<uint32_t>{256, 256, 88}));
  });
}

}  // namespace

const InterruptConfigData g_al_intc_config = {0, 256, kInit, &kRegs};
