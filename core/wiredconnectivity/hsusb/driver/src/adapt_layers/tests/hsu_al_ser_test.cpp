// The serial adaptation layer on the kernel: the memory-item chain
// utilities and the copy buffer, memory nodes, and the port driver's open
// and transmit rules with the functions of the default composition bound
// (the configuration selector's start on seams, the functions not yet
// enabled by a host).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cdc_fd.h"
#include "dsm.h"
#include "efs_api_harness.h"
#include "hsu_al_plix_app.h"
#include "hsu_al_ser.h"
#include "hsu_conf_sel.h"
#include "hsu_power.h"
#include "hsusb_shared.h"
#include "hw/hw.h"
#include "jos_internal.h"
#include "kernel_harness.h"

namespace {

// Each case stands for a boot: the boot resets run before it.
using HsuAlDsmUtils = ktest::BootTest;
using HsuAlMem = ktest::BootTest;
using HsuAlSer = ktest::BootTest;
using HsuAlDunLog = ktest::BootTest;
using HsuAlPlixApp = ktest::BootTest;

dsm_item_type *chain_of(const std::vector<std::string> &parts) {
  dsm_item_type *head = nullptr;
  dsm_item_type **tail = &head;
  for (const std::string &p : parts) {
    dsm_item_type *it = DSM_NEW_BUFFER(DSM_LARGE_ITEM_POOL);
    std::memcpy(it->data, p.data(), p.size());
    it->length = static_cast<uint16_t>(p.size());
    *tail = it;
    tail = &it->next_in_packet;
  }
  return head;
}

uint32_t items(const dsm_item_type *c) {
  uint32_t n = 0;
  for (; c != nullptr; c = c->next_in_packet) n++;
  return n;
}

TEST_F(HsuAlDsmUtils, ChainsTakeWholeItemsAndCopyOnlyWhatFits) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              dsm_init();
              const uint32_t unit = DSM_LARGE_ITEM_POOL->item_size;
              const struct {
                uint32_t size, items;
              } sizes[] = {{1, 1}, {unit, 1}, {unit + 1, 2}, {0, 0}};
              for (const auto &c : sizes) {
                dsm_item_type *ch = hsu_al_dsm_utils_alloc_chain(DSM_LARGE_ITEM_POOL, c.size);
                EXPECT_EQ(items(ch), c.items) << c.size;
                if (ch != nullptr) DSM_FREE_PACKET(&ch);
              }
              dsm_item_type *ch = hsu_al_dsm_utils_alloc_chain(DSM_LARGE_ITEM_POOL, 10);
              EXPECT_EQ(hsu_al_dsm_utils_copy_buf_to_chain("0123456789", 10, ch), 1u);
              char buf[16] = {};
              EXPECT_EQ(hsu_al_dsm_utils_copy_chain_to_buf(ch, 10, buf, 9), 0u);  // too small: nothing
              EXPECT_EQ(buf[0], 0);
              EXPECT_EQ(hsu_al_dsm_utils_copy_chain_to_buf(ch, 10, buf, sizeof buf), 10u);
              EXPECT_EQ(std::string(buf, 10), "0123456789");
              // Capacity below the length: refused.
              EXPECT_EQ(hsu_al_dsm_utils_copy_buf_to_chain(buf, unit + 1, ch), 0u);
              DSM_FREE_PACKET(&ch);
            }),
            0);
}

TEST_F(HsuAlDsmUtils, SplitKeepsWholeItemsAndCompactDropsEmptyOnes) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              dsm_init();
              dsm_item_type *c = chain_of({"aaaa", "bbbb", "cccc"});
              dsm_item_type *tail = nullptr;
              hsu_al_dsm_utils_split_chain(DSM_LARGE_ITEM_POOL, &c, 12, &tail, 9);
              EXPECT_EQ(items(c), 2u);
              EXPECT_EQ(items(tail), 1u);
              DSM_FREE_PACKET(&c);
              DSM_FREE_PACKET(&tail);
              // Within the maximum: untouched.
              c = chain_of({"aa", "bb"});
              tail = nullptr;
              hsu_al_dsm_utils_split_chain(DSM_LARGE_ITEM_POOL, &c, 4, &tail, 8);
              EXPECT_EQ(items(c), 2u);
              EXPECT_EQ(tail, nullptr);
              DSM_FREE_PACKET(&c);
              // Empty items go, short large items move to small ones.
              const uint32_t small_free = DSM_SMALL_ITEM_POOL->free_count;
              c = chain_of({"", "hi", "", std::string(200, 'x'), ""});
              hsu_al_dsm_utils_compact_chain(&c, 10);
              ASSERT_EQ(items(c), 2u);
              EXPECT_EQ(c->pool, DSM_SMALL_ITEM_POOL);
              EXPECT_EQ(std::string(reinterpret_cast<char *>(c->data), c->length), "hi");
              EXPECT_EQ(c->next_in_packet->length, 200u);
              EXPECT_EQ(DSM_SMALL_ITEM_POOL->free_count, small_free - 1);
              DSM_FREE_PACKET(&c);
              c = chain_of({"", ""});
              hsu_al_dsm_utils_compact_chain(&c, 10);
              EXPECT_EQ(c, nullptr);
            }),
            0);
}

TEST_F(HsuAlDsmUtils, CopyBufferIsHeldByOneAtATime) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              void *b = hsu_al_tx_gather_buf_get();
              ASSERT_NE(b, nullptr);
              EXPECT_EQ(hsu_al_tx_gather_buf_get(), nullptr);
              EXPECT_EQ(hsu_al_tx_gather_buf_free_count(), 0u);
              hsu_al_tx_gather_buf_release(b);
              EXPECT_EQ(hsu_al_tx_gather_buf_free_count(), 1u);
              void *again = hsu_al_tx_gather_buf_get();
              EXPECT_EQ(again, b);
              hsu_al_tx_gather_buf_release(again);
            }),
            0);
}

TEST_F(HsuAlMem, FreeNodeSearchAndRelease) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              hsu_al_mem_node nodes[3] = {};
              ASSERT_EQ(rb_queue_init(nodes, 512, 3, 1), 1u);
              EXPECT_EQ(nodes[0].next, &nodes[1]);
              EXPECT_EQ(nodes[2].next, nullptr);
              EXPECT_NE(nodes[0].phys, 0u);
              nodes[1].free = 0;
              EXPECT_EQ(hsu_al_mem_get_free_node(nodes, 3), &nodes[0]);
              nodes[0].free = 0;
              EXPECT_EQ(hsu_al_mem_get_free_node(nodes, 3), &nodes[2]);
              EXPECT_EQ(hsu_al_mem_get_free_node(nodes, 2), nullptr);
              EXPECT_EQ(hsu_al_mem_all_nodes_free(nodes, 3), 0u);
              hsu_al_mem_release_nodes(nodes, 1);  // buffers freed too
              EXPECT_EQ(hsu_al_mem_all_nodes_free(nodes, 3), 1u);
            }),
            0);
}

// ---- the port driver with the default composition's functions bound -----

constexpr uint32_t kChipRegsPa = 0x000A6000u;

// The functions as the function drivers would create them: a context whose
// core is the (only) core, bound under the stack lock.
struct Functions {
  core_t *core = reinterpret_cast<core_t *>(0x1000);
  cdc_ctx acm[2]{};
  cdc_ctx obex{};
  cdc_app_cbs cbs[3]{};
  cdc_init_info info[3]{};
  void *app[3]{};
  void bind() {
    hsu_al_lock_enter(__FILE__, __LINE__);
    for (int i = 0; i < 2; i++) {
      acm[i].core = core;
      ASSERT_EQ(hsu_al_ser_acm_init(&acm[i], &cbs[i], &info[i], &app[i]), 0);
    }
    obex.core = core;
    ASSERT_EQ(hsu_al_ser_obex_init(&obex, &cbs[2], &info[2], &app[2]), 0);
    hsu_al_lock_leave();
  }
};

// The start as the image runs it, with the controller and the stack start
// left out: the composition of the default item (DIAG, MODEM, CSVT).
void start_selector() {
  // Plain memory where no model answers (the chip's registers, the
  // boot-download record).
  for (uint32_t pa : {kChipRegsPa, HSU_DLOAD_RECORD_PA & ~0xFFFu})
    if (!hw_phys_ptr(pa, 0x1000)) (void)hw_phys_add_ram(pa, 0x1000);
  dsm_init();
  hsu_platform_set_source([](uint32_t *chip, uint32_t *word) {
    *chip = 1;
    *word = 0;
    return 0;
  });
  hsu_conf_sel_seams_t s{};
  s.power_init = [] {};
  s.start_stack = [](const jstart_options_t *) { return 0; };
  s.al_init = hsu_al_ser_init;
  s.vbus_start = [] {};
  hsu_conf_sel_set_seams(&s);
  hsusb();
  hsu_conf_sel_set_seams(nullptr);
}

// The selector started and the default composition's functions bound.
void start_and_bind(Functions &f) {
  hsu_os_sync_init();
  hsu_al_lock_leave();
  start_selector();
  f.bind();
}

sio_open_type open_record(uint16_t port, void *param = nullptr) {
  static dsm_watermark_type txq;
  static q_type txq_backing;
  dsm_queue_init(&txq, 65536, &txq_backing);
  sio_open_type o{};
  o.port_id = port;
  o.stream_id = 7;
  o.stream_mode = SIO_GENERIC_MODE;
  o.tx_queue = &txq;
  o.rx_func_ptr = [](dsm_item_type **c) { DSM_FREE_PACKET(c); };
  o.open_param = param;
  return o;
}

TEST_F(HsuAlSer, OpenResultsAndSlotsGivenBack) {
  efsapi::run([] {
              hsu_os_sync_init();
              hsu_al_lock_leave();
              sio_open_type early = open_record(SIO_PORT_USB_MDM);
              EXPECT_EQ(hsu_al_ser_open(&early), static_cast<uint32_t>(HSU_AL_SER_OPEN_NOT_INIT));
              start_selector();
              Functions f;
              f.bind();
              EXPECT_STREQ(f.info[0].comm_string, "MODEM");
              EXPECT_STREQ(f.info[1].comm_string, "CSVT");
              EXPECT_STREQ(f.info[2].comm_string, "DIAG");
              EXPECT_EQ(f.info[0].subclass, 0xFF);
              EXPECT_EQ(f.info[1].subclass, 0xFE);
              EXPECT_EQ(f.info[2].protocol, 0x30);

              dsm_pool_mgmt_table_type *pool = DSM_LARGE_ITEM_POOL;
              dsm_pool_mgmt_table_type *no_pool = nullptr;
              struct Case {
                const char *what;
                uint16_t port;
                void *param;
                uint32_t want;
              };
              const Case cases[] = {
                  {"modem port", SIO_PORT_USB_MDM, nullptr, HSU_AL_SER_OPEN_OK},
                  {"modem port again", SIO_PORT_USB_MDM, nullptr, HSU_AL_SER_OPEN_SLOT_TAKEN},
                  {"CSVT port", SIO_PORT_USB_MDM2, nullptr, HSU_AL_SER_OPEN_OK},
                  {"routed here, unknown", 0x0205, nullptr, HSU_AL_SER_OPEN_REFUSED},
                  {"NMEA: not in the composition", 0x0203, nullptr, HSU_AL_SER_OPEN_REFUSED},
                  {"DCI: not in the composition", 0x0217, &pool, HSU_AL_SER_OPEN_REFUSED},
                  {"DIAG without parameter block", SIO_PORT_USB_DIAG, nullptr, HSU_AL_SER_OPEN_REFUSED},
                  {"DIAG without pool", SIO_PORT_USB_DIAG, &no_pool, HSU_AL_SER_OPEN_REFUSED},
                  // The refusals above took no slot.
                  {"DIAG with its pool", SIO_PORT_USB_DIAG, &pool, HSU_AL_SER_OPEN_OK},
              };
              for (const Case &c : cases) {
                sio_open_type o = open_record(c.port, c.param);
                EXPECT_EQ(hsu_al_ser_open(&o), c.want) << c.what;
              }
              EXPECT_EQ(hsu_al_ser_open(nullptr), static_cast<uint32_t>(HSU_AL_SER_OPEN_REFUSED));

              // Line state while no host has enabled the functions.
              hsu_al_ser_port_state s{};
              ASSERT_EQ(hsu_al_ser_port_state_get(SIO_PORT_USB_MDM, &s), 1);
              EXPECT_EQ(s.open, 1);
              EXPECT_EQ(s.enabled, 0);
              EXPECT_EQ(s.dtr, 0);
              EXPECT_EQ(hsu_al_ser_port_state_get(SIO_PORT_USB_DIAG, &s), 0);

              // A stream owner's slips: no chain, a port never opened, an
              // unknown ioctl; and dial-up data without DTR is dropped.
              hsu_al_ser_transmit(0, SIO_PORT_USB_MDM, nullptr);
              const uint32_t large_free = DSM_LARGE_ITEM_POOL->free_count;
              hsu_al_ser_transmit(0, 0x021C, chain_of({"x"}));
              hsu_al_ser_transmit(0, SIO_PORT_USB_MDM, chain_of({"", "AT", ""}));
              EXPECT_EQ(DSM_LARGE_ITEM_POOL->free_count, large_free);
              sio_ioctl_param_type p{};
              hsu_al_ser_ioctl(0, SIO_PORT_USB_MDM, SIO_IOCTL_UART_POWER_DOWN, &p);
              uint8_t dtr = 9;
              p.out_byte = &dtr;
              hsu_al_ser_ioctl(0, SIO_PORT_USB_MDM, SIO_IOCTL_GET_DTR, &p);
              EXPECT_EQ(dtr, 0);

              // Closes without callback finish before they return and give
              // the slots back.
              for (uint16_t port : {SIO_PORT_USB_MDM, SIO_PORT_USB_MDM2, SIO_PORT_USB_DIAG})
                hsu_al_ser_close(0, port, nullptr);
              sio_open_type again = open_record(SIO_PORT_USB_MDM);
              EXPECT_EQ(hsu_al_ser_open(&again), static_cast<uint32_t>(HSU_AL_SER_OPEN_OK));
              sio_open_type diag = open_record(SIO_PORT_USB_DIAG, &pool);
              EXPECT_EQ(hsu_al_ser_open(&diag), static_cast<uint32_t>(HSU_AL_SER_OPEN_OK));
            });
}

// The diagnostic port's line state: the connection-change callback runs at
// registration and on each change of the host's enable, a close forgets
// it, the line follows the host's enable, data written before the host
// enables the function waits, and the host's class requests are refused.
TEST_F(HsuAlSer, DataPortConnectionAndClassRequests) {
  efsapi::run([] {
    Functions f;
    start_and_bind(f);
    static int calls;
    calls = 0;
    dsm_pool_mgmt_table_type *pool = DSM_LARGE_ITEM_POOL;
    sio_open_type o = open_record(SIO_PORT_USB_DIAG, &pool);
    ASSERT_EQ(hsu_al_ser_open(&o), static_cast<uint32_t>(HSU_AL_SER_OPEN_OK));
    sio_ioctl_param_type p{};
    p.callback = [] { calls++; };
    hsu_al_ser_ioctl(0, SIO_PORT_USB_DIAG, SIO_IOCTL_DTR_CB_ON, &p);
    EXPECT_EQ(calls, 1);  // at once
    uint8_t dtr = 9;
    p.out_byte = &dtr;
    hsu_al_ser_ioctl(0, SIO_PORT_USB_DIAG, SIO_IOCTL_GET_DTR, &p);
    EXPECT_EQ(dtr, 0);  // not enabled by a host yet

    // Written before the host enables the function: queued, not dropped.
    hsu_al_ser_transmit(0, SIO_PORT_USB_DIAG, chain_of({"early"}));
    EXPECT_FALSE(dsm_is_wm_empty(o.tx_queue));

    const cdc_app_cbs &cb = f.cbs[2];
    hsu_al_lock_enter(__FILE__, __LINE__);
    EXPECT_EQ(cb.enabled(f.app[2]), 0);
    EXPECT_EQ(calls, 2);
    hsu_al_lock_leave();
    hsu_al_ser_ioctl(0, SIO_PORT_USB_DIAG, SIO_IOCTL_GET_DTR, &p);
    EXPECT_EQ(dtr, 1);
    hsu_al_lock_enter(__FILE__, __LINE__);
    EXPECT_EQ(cb.enabled(f.app[2]), 0);  // no change: no call
    EXPECT_EQ(calls, 2);
    cb.disabled(f.app[2]);
    EXPECT_EQ(calls, 3);
    // Slot 10 is the class-request handler: every request refused.
    ASSERT_NE(cb.set_comm_feature, nullptr);
    auto *class_request = reinterpret_cast<int (*)(void *, uint8_t, uint16_t, uint16_t, uint16_t)>(
        reinterpret_cast<void *>(cb.set_comm_feature));
    for (uint8_t req : {0x00, 0x20, 0x22, 0xFF})
      EXPECT_EQ(class_request(f.app[2], req, 0xFFFF, 0, 0xFFFF), HSU_ENOTSUP) << int(req);
    hsu_al_lock_leave();

    hsu_al_ser_close(0, SIO_PORT_USB_DIAG, nullptr);
    hsu_al_lock_enter(__FILE__, __LINE__);
    EXPECT_EQ(cb.enabled(f.app[2]), 0);
    cb.disabled(f.app[2]);
    hsu_al_lock_leave();
    EXPECT_EQ(calls, 3);  // the closed stream's callback is gone
  });
}

// The functions of item 0x0A (the modem, DIAG, NMEA, SER3) as the
// function drivers would bind them, with no host.
struct Item0A {
  core_t *core = reinterpret_cast<core_t *>(0x1000);
  cdc_ctx acm{}, obex[3]{};
  cdc_app_cbs cbs[4]{};
  cdc_init_info info[4]{};
  void *app[4]{};
  void start() {
    hsu_os_sync_init();
    hsu_al_lock_leave();
    const uint8_t item = 0x0A;
    ASSERT_GE(efs_put(hsu_conf_sel_nv_item_get(HSU_NV_DEVICE_COMPOSITION)->path, &item, 1,
                      EFS_O_CREAT | EFS_O_AUTODIR, 0777),
              0);
    start_selector();
    hsu_al_lock_enter(__FILE__, __LINE__);
    acm.core = core;
    ASSERT_EQ(hsu_al_ser_acm_init(&acm, &cbs[0], &info[0], &app[0]), 0);
    for (int i = 0; i < 3; i++) {
      obex[i].core = core;
      ASSERT_EQ(hsu_al_ser_obex_init(&obex[i], &cbs[1 + i], &info[1 + i], &app[1 + i]), 0);
    }
    hsu_al_lock_leave();
  }
};

// With item 0x0A bound and no host: what each data port reports as its
// line and what becomes of data written to it.
TEST_F(HsuAlSer, DataPortsWithoutAHostByKind) {
  efsapi::run([] {
    Item0A f;
    f.start();
    if (::testing::Test::HasFatalFailure()) return;
    const cdc_init_info *info = f.info;
    EXPECT_STREQ(info[2].comm_string, "NMEA");
    EXPECT_STREQ(info[3].comm_string, "SER3");

    dsm_pool_mgmt_table_type *pool = DSM_LARGE_ITEM_POOL;
    const struct {
      const char *what;
      uint16_t port;
      void *param;
      uint8_t line;  // ioctl 0x0C before the host enables the function
      bool kept;     // a write before the host enables it waits
    } cases[] = {
        {"DIAG: line follows the host, data kept", SIO_PORT_USB_DIAG, &pool, 0, true},
        {"NMEA: keeps its data, always connected", 0x0203, nullptr, 1, true},
        {"SER3: drops its data, not connected", 0x0204, nullptr, 0, false},
    };
    for (const auto &c : cases) {
      static int calls;
      calls = 0;
      dsm_watermark_type txq;
      q_type backing;
      dsm_queue_init(&txq, 65536, &backing);
      sio_open_type o{};
      o.port_id = c.port;
      o.stream_id = 9;
      o.stream_mode = SIO_GENERIC_MODE;
      o.tx_queue = &txq;
      o.rx_func_ptr = [](dsm_item_type **ch) { DSM_FREE_PACKET(ch); };
      o.open_param = c.param;
      ASSERT_EQ(hsu_al_ser_open(&o), static_cast<uint32_t>(HSU_AL_SER_OPEN_OK)) << c.what;
      sio_ioctl_param_type p{};
      p.callback = [] { calls++; };
      hsu_al_ser_ioctl(0, c.port, SIO_IOCTL_DTR_CB_ON, &p);
      EXPECT_EQ(calls, 1) << c.what;
      uint8_t line = 9;
      p.out_byte = &line;
      hsu_al_ser_ioctl(0, c.port, SIO_IOCTL_GET_DTR, &p);
      EXPECT_EQ(line, c.line) << c.what;
      const uint32_t free_before = DSM_LARGE_ITEM_POOL->free_count;
      hsu_al_ser_transmit(0, c.port, chain_of({"x"}));
      EXPECT_EQ(!dsm_is_wm_empty(&txq), c.kept) << c.what;
      if (!c.kept) {
        EXPECT_EQ(DSM_LARGE_ITEM_POOL->free_count, free_before) << c.what;
      }
      hsu_al_ser_close(0, c.port, nullptr);
      DSM_EMPTY_QUEUE(&txq);
    }
  });
}

// The modem and diagnostic ports keep what they are given while no host
// has the function enabled; a disconnect keeps it for the host's return, a
// bus reset (a host, the same or another, starting anew) drops it.
TEST_F(HsuAlSer, KeptDataGoesAtABusReset) {
  efsapi::run([] {
    Functions f;
    start_and_bind(f);
    if (::testing::Test::HasFatalFailure()) return;
    dsm_pool_mgmt_table_type *pool = DSM_LARGE_ITEM_POOL;
    auto bus = [](uint8_t mode) {
      hsu_al_lock_enter(__FILE__, __LINE__);
      hsu_bus_mode_changed(0, mode);
      hsu_al_lock_leave();
    };
    for (const auto &[port, param] : {std::pair<uint16_t, void *>{SIO_PORT_USB_MDM, nullptr},
                                      std::pair<uint16_t, void *>{SIO_PORT_USB_DIAG, &pool}}) {
      sio_open_type o = open_record(port, param);
      ASSERT_EQ(hsu_al_ser_open(&o), static_cast<uint32_t>(HSU_AL_SER_OPEN_OK)) << port;
      // The modem port sends only while the host holds DTR; a host that
      // vanished never dropped it.
      hsu_al_lock_enter(__FILE__, __LINE__);
      if (port == SIO_PORT_USB_MDM) {
        EXPECT_EQ(f.cbs[0].set_control_line_state(1, f.app[0]), 0);
      }
      hsu_al_lock_leave();
      const uint32_t free_before = DSM_LARGE_ITEM_POOL->free_count;
      hsu_al_ser_transmit(0, port, chain_of({"the last host's"}));
      bus(HSU_BUS_MODE_DISCONNECTED);
      bus(HSU_BUS_MODE_CONNECTED);
      EXPECT_FALSE(dsm_is_wm_empty(o.tx_queue)) << port;
      bus(HSU_BUS_MODE_RESET);
      EXPECT_TRUE(dsm_is_wm_empty(o.tx_queue)) << port;
      EXPECT_EQ(DSM_LARGE_ITEM_POOL->free_count, free_before) << port;
      hsu_al_ser_close(0, port, nullptr);
    }
  });
}

// The modem port's own ioctls: the receive-buffer size kept to whole
// receive units within what the open set up, the client's word, and DTR
// forced on as if the host had set it (one DTR edge, which also ends the
// DTR override). A data port ignores them.
TEST_F(HsuAlSer, ModemPortBufferSizeClientWordAndForcedDtr) {
  efsapi::run([] {
    Functions f;
    start_and_bind(f);
    sio_open_type o = open_record(SIO_PORT_USB_MDM);
    ASSERT_EQ(hsu_al_ser_open(&o), static_cast<uint32_t>(HSU_AL_SER_OPEN_OK));
    const uint32_t unit = DSM_LARGE_ITEM_POOL->item_size / 512 * 512;
    auto ioctl = [](sio_ioctl_cmd_type cmd, uint32_t word = 0, uint16_t port = SIO_PORT_USB_MDM) {
      sio_ioctl_param_type p{};
      p.word = word;
      hsu_al_ser_ioctl(0, port, cmd, &p);
      return p.word;
    };
    EXPECT_EQ(ioctl(SIO_IOCTL_GET_RX_BUFFER_SIZE), unit);
    const struct {
      uint32_t request, size;
    } sizes[] = {{0, unit}, {1, unit}, {unit - 1, unit}, {unit, unit}, {unit + 1, unit}, {0xFFFFFFFFu, unit}};
    for (const auto &c : sizes) {
      ioctl(SIO_IOCTL_SET_RX_BUFFER_SIZE, c.request);
      EXPECT_EQ(ioctl(SIO_IOCTL_GET_RX_BUFFER_SIZE), c.size) << c.request;
    }
    EXPECT_EQ(ioctl(SIO_IOCTL_GET_CLIENT_WORD), 0u);
    ioctl(SIO_IOCTL_SET_CLIENT_WORD, 0xCAFE0001u);
    EXPECT_EQ(ioctl(SIO_IOCTL_GET_CLIENT_WORD), 0xCAFE0001u);

    static int edges;
    edges = 0;
    sio_ioctl_param_type p{};
    p.callback = [] { edges++; };
    hsu_al_ser_ioctl(0, SIO_PORT_USB_MDM, SIO_IOCTL_DTR_CB_ON, &p);
    uint8_t dtr = 9;
    auto read_dtr = [&] {
      sio_ioctl_param_type q{};
      q.out_byte = &dtr;
      hsu_al_ser_ioctl(0, SIO_PORT_USB_MDM, SIO_IOCTL_GET_DTR, &q);
      return dtr;
    };
    sio_ioctl_param_type on{};
    on.byte = 1;
    hsu_al_ser_ioctl(0, SIO_PORT_USB_MDM, SIO_IOCTL_SET_USB_LINE_FLAG, &on);
    const uint32_t large_free = DSM_LARGE_ITEM_POOL->free_count;
    ioctl(SIO_IOCTL_USB_DTR_FORCE);
    EXPECT_EQ(read_dtr(), 1);
    EXPECT_EQ(edges, 1);
    ioctl(SIO_IOCTL_USB_DTR_FORCE);  // DTR already set: no second edge
    EXPECT_EQ(edges, 1);
    // The forced edge ended the override: once the host drops DTR, dial-up
    // data is dropped again rather than queued.
    hsu_al_lock_enter(__FILE__, __LINE__);
    EXPECT_EQ(f.cbs[0].set_control_line_state(0, f.app[0]), 0);
    hsu_al_lock_leave();
    EXPECT_EQ(read_dtr(), 0);
    EXPECT_EQ(edges, 2);
    hsu_al_ser_transmit(0, SIO_PORT_USB_MDM, chain_of({"CONNECT"}));
    EXPECT_EQ(DSM_LARGE_ITEM_POOL->free_count, large_free);
    EXPECT_TRUE(dsm_is_wm_empty(o.tx_queue));

    // On a data port these are commands it does not handle: ignored.
    dsm_pool_mgmt_table_type *pool = DSM_LARGE_ITEM_POOL;
    sio_open_type d = open_record(SIO_PORT_USB_DIAG, &pool);
    ASSERT_EQ(hsu_al_ser_open(&d), static_cast<uint32_t>(HSU_AL_SER_OPEN_OK));
    for (sio_ioctl_cmd_type cmd : {SIO_IOCTL_GET_RX_BUFFER_SIZE, SIO_IOCTL_SET_RX_BUFFER_SIZE, SIO_IOCTL_GET_CLIENT_WORD,
                                   SIO_IOCTL_SET_CLIENT_WORD, SIO_IOCTL_USB_DTR_FORCE})
      EXPECT_EQ(ioctl(cmd, 77, SIO_PORT_USB_DIAG), 77u) << cmd;
    hsu_al_ser_close(0, SIO_PORT_USB_DIAG, nullptr);
    hsu_al_ser_close(0, SIO_PORT_USB_MDM, nullptr);
  });
}

// Several users of one modem port: listeners added before the port's first
// open and after it all hear each DTR edge and attach change; the same one
// added twice is called once; a listener that removes itself while called
// does not cost the others their call, and one it removes is not called; each removal takes only its own
// owner's listener (a second removal, or one never added, changes nothing); a close keeps them (they are their users', not the
// stream's); a full table refuses the next one.
TEST_F(HsuAlSer, ModemPortListenersOfSeveralUsers) {
  efsapi::run([] {
    Functions f;
    start_and_bind(f);
    static std::vector<std::string> heard;
    heard.clear();
    struct User {
      const char *name;
    };
    static User a{"a"}, b{"b"}, once{"once"}, x{"x"};
    static sio_ioctl_data_callback_type note = [](void *u) {
      heard.push_back(std::string("dtr ") + static_cast<User *>(u)->name);
    };
    const sio_ioctl_usb_attach_callback_type attach_a = [](uint32_t port, uint8_t on) {
      heard.push_back("attach a " + std::to_string(port) + " " + std::to_string(on));
    };
    const sio_ioctl_usb_attach_callback_type attach_b = [](uint32_t port, uint8_t on) {
      heard.push_back("attach b " + std::to_string(port) + " " + std::to_string(on));
    };
    auto ioctl = [](sio_ioctl_cmd_type cmd, sio_ioctl_param_type p) {
      hsu_al_ser_ioctl(0, SIO_PORT_USB_MDM2, cmd, &p);
    };
    auto dtr_evt = [&](sio_ioctl_cmd_type cmd, sio_ioctl_data_callback_type cb, void *data) {
      sio_ioctl_param_type p{};
      p.cb_with_data.cb = cb;
      p.cb_with_data.data = data;
      ioctl(cmd, p);
    };
    auto attach = [&](sio_ioctl_cmd_type cmd, sio_ioctl_usb_attach_callback_type cb) {
      sio_ioctl_param_type p{};
      p.usb_attach_cb = cb;
      ioctl(cmd, p);
    };
    auto host_lines = [&](uint16_t value) {
      hsu_al_lock_enter(__FILE__, __LINE__);
      EXPECT_EQ(f.cbs[1].set_control_line_state(value, f.app[1]), 0);
      hsu_al_lock_leave();
    };
    auto bus = [](uint8_t mode) {
      hsu_al_lock_enter(__FILE__, __LINE__);
      hsu_bus_mode_changed(0, mode);
      hsu_al_lock_leave();
    };
    auto take = [] {
      std::vector<std::string> got;
      got.swap(heard);
      return got;
    };
    using V = std::vector<std::string>;
    const std::string csvt = std::to_string(SIO_PORT_USB_MDM2);

    // User a before anyone opened the port, user b after its open.
    dtr_evt(SIO_IOCTL_DTR_EVT_ON, note, &a);
    attach(SIO_IOCTL_SET_USB_ATTACH_CB, attach_a);
    sio_open_type o = open_record(SIO_PORT_USB_MDM2);
    ASSERT_EQ(hsu_al_ser_open(&o), static_cast<uint32_t>(HSU_AL_SER_OPEN_OK));
    dtr_evt(SIO_IOCTL_DTR_EVT_ON, note, &b);
    dtr_evt(SIO_IOCTL_DTR_EVT_ON, note, &b);  // the same listener again: kept once
    attach(SIO_IOCTL_SET_USB_ATTACH_CB, attach_b);
    // One that takes itself and x, added after it, off while it is called.
    static sio_ioctl_data_callback_type self_removing = [](void *u) {
      heard.push_back(std::string("dtr ") + static_cast<User *>(u)->name);
      sio_ioctl_param_type p{};
      p.cb_with_data.cb = self_removing;
      p.cb_with_data.data = u;
      hsu_al_ser_ioctl(0, SIO_PORT_USB_MDM2, SIO_IOCTL_DTR_EVT_OFF, &p);
      p.cb_with_data.cb = note;
      p.cb_with_data.data = &x;
      hsu_al_ser_ioctl(0, SIO_PORT_USB_MDM2, SIO_IOCTL_DTR_EVT_OFF, &p);
    };
    dtr_evt(SIO_IOCTL_DTR_EVT_ON, self_removing, &once);
    dtr_evt(SIO_IOCTL_DTR_EVT_ON, note, &x);

    host_lines(3);
    EXPECT_EQ(take(), (V{"dtr a", "dtr b", "dtr once"}));
    host_lines(1);  // DTR unchanged: no one
    EXPECT_EQ(take(), V{});
    bus(HSU_BUS_MODE_DISCONNECTED);
    bus(HSU_BUS_MODE_CONNECTED);
    EXPECT_EQ(take(), (V{"attach a " + csvt + " 0", "attach b " + csvt + " 0", "attach a " + csvt + " 1",
                         "attach b " + csvt + " 1"}));

    // a goes: b still hears; a removal of what was never added changes nothing.
    dtr_evt(SIO_IOCTL_DTR_EVT_OFF, note, &a);
    attach(SIO_IOCTL_CLR_USB_ATTACH_CB, attach_a);
    attach(SIO_IOCTL_CLR_USB_ATTACH_CB, attach_a);
    dtr_evt(SIO_IOCTL_DTR_EVT_OFF, note, &a);
    host_lines(0);
    EXPECT_EQ(take(), (V{"dtr b"}));
    bus(HSU_BUS_MODE_DISCONNECTED);
    EXPECT_EQ(take(), (V{"attach b " + csvt + " 0"}));

    // The stream's close leaves b's listeners: DTR raised and the cable
    // back after it are heard.
    hsu_al_ser_close(0, SIO_PORT_USB_MDM2, nullptr);
    host_lines(1);
    bus(HSU_BUS_MODE_CONNECTED);
    EXPECT_EQ(take(), (V{"dtr b", "attach b " + csvt + " 1"}));

    // Four listeners at most: b and three more; a fifth is refused.
    static User c{"c"}, d{"d"}, e{"e"}, g{"g"};
    for (User *u : {&c, &d, &e, &g}) dtr_evt(SIO_IOCTL_DTR_EVT_ON, note, u);
    host_lines(0);
    EXPECT_EQ(take(), (V{"dtr b", "dtr c", "dtr d", "dtr e"}));
  });
}

// The dial-up packet log: which directions each item value records, the
// copy cut at 128 bytes with the full length kept, and the ring of 64
// read back oldest first once it has wrapped.
TEST_F(HsuAlDunLog, SwitchesByItemValueAndARingOfTheLast64) {
  ASSERT_EQ(ktest::run_in_kernel([] {
              hsu_os_sync_init();
              const uint8_t byte = 'x';
              const struct {
                uint32_t value;
                bool rx, tx;
              } values[] = {{0, false, false}, {1, true, true}, {2, false, false}, {3, true, false},
                            {4, false, true},  {5, true, false}, {6, false, true}, {7, true, true},
                            {8, false, false}};
              hsu_dun_log_entry e[HSU_DUN_LOG_ENTRIES + 1];
              for (const auto &c : values) {
                hsu_dun_log_init(c.value);
                hsu_dun_log_record(HSU_DUN_LOG_RX, &byte, 1);
                hsu_dun_log_record(HSU_DUN_LOG_TX, &byte, 1);
                const uint32_t n = hsu_dun_log_read(e, HSU_DUN_LOG_ENTRIES);
                EXPECT_EQ(n, uint32_t(c.rx) + uint32_t(c.tx)) << c.value;
                if (c.rx && n > 0) {
                  EXPECT_EQ(e[0].direction, HSU_DUN_LOG_RX) << c.value;
                }
                if (c.tx && n > 0) {
                  EXPECT_EQ(e[n - 1].direction, HSU_DUN_LOG_TX) << c.value;
                }
              }

              hsu_dun_log_init(7);
              std::vector<uint8_t> big(300);
              for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i);
              hsu_dun_log_record(HSU_DUN_LOG_TX, big.data(), static_cast<uint32_t>(big.size()));
              ASSERT_EQ(hsu_dun_log_read(e, 1), 1u);
              EXPECT_EQ(e[0].length, 300u);
              EXPECT_EQ(e[0].copied, HSU_DUN_LOG_COPY_BYTES);
              EXPECT_EQ(e[0].data[127], 127);
              for (uint32_t i = 1; i <= HSU_DUN_LOG_ENTRIES; i++) hsu_dun_log_record(HSU_DUN_LOG_RX, big.data(), i);
              ASSERT_EQ(hsu_dun_log_read(e, HSU_DUN_LOG_ENTRIES + 1), HSU_DUN_LOG_ENTRIES);
              EXPECT_EQ(e[0].length, 1u);  // the 300-byte entry was the one reused
              EXPECT_EQ(e[HSU_DUN_LOG_ENTRIES - 1].length, HSU_DUN_LOG_ENTRIES);
              EXPECT_LE(e[0].timestamp, e[HSU_DUN_LOG_ENTRIES - 1].timestamp);
            }),
            0);
}


// The application modules' channel on SER3 (item 0x0A, no host), called
// as a firmware caller: refusals before open, one open, callbacks, reads
// that keep a packet they cannot deliver, whole chains, the write limit,
// and a disconnect that drops what waits.
TEST_F(HsuAlPlixApp, ChannelRequestsOnSer3) {
  efsapi::run([] {
    Item0A f;
    f.start();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_STREQ(f.info[3].comm_string, "SER3");

    static int received, disconnects;
    static uintptr_t rx_word;
    received = disconnects = 0;
    const hsu_al_plix_cb_t on_rx = [](uintptr_t w0, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                                      uintptr_t) {
      received++;
      rx_word = w0;
    };
    const hsu_al_plix_cb_t on_gone = [](uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                                        uintptr_t) { disconnects++; };
    char buf[64] = {};
    uintptr_t word = reinterpret_cast<uintptr_t>(buf);
    const uintptr_t at_word = reinterpret_cast<uintptr_t>(&word);
    uint32_t length = 0;
    const uintptr_t at_length = reinterpret_cast<uintptr_t>(&length);

    // Before open, and requests of the row that do nothing.
    EXPECT_EQ(plix_USB_Handler(HSU_AL_PLIX_READ, at_word, sizeof buf, 0), HSU_AL_PLIX_NOT_OPEN);
    EXPECT_EQ(plix_USB_Handler(HSU_AL_PLIX_WRITE, word, 1, 0), HSU_AL_PLIX_NOT_OPEN);
    EXPECT_EQ(plix_USB_Ioctl(0, on_rx, 0), HSU_AL_PLIX_NOT_OPEN);
    EXPECT_EQ(plix_USB_Handler(0x10405, 0, 0, 0), HSU_AL_PLIX_FAIL);
    EXPECT_EQ(plix_USB_Handler(0x10419, 0, 0, 0), HSU_AL_PLIX_FAIL);

    ASSERT_EQ(plix_USB_Handler(HSU_AL_PLIX_OPEN, 0, 0, 0), HSU_AL_PLIX_OK);
    EXPECT_EQ(plix_USB_Handler(HSU_AL_PLIX_OPEN, 0, 0, 0), HSU_AL_PLIX_ALREADY_OPEN);
    EXPECT_EQ(disconnects, 0);

    // Without a receive callback a packet is dropped.
    const uint32_t large_free = DSM_LARGE_ITEM_POOL->free_count;
    dsm_item_type *c = chain_of({"lost"});
    hsu_al_plix_app_rx_cb_func(&c);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(hsu_al_plix_app_pending(), 0u);
    EXPECT_EQ(DSM_LARGE_ITEM_POOL->free_count, large_free);
    hsu_al_plix_app_rx_cb_func(nullptr);
    dsm_item_type *none = nullptr;
    hsu_al_plix_app_rx_cb_func(&none);

    const struct {
      uint32_t command;
      hsu_al_plix_cb_t fn;
      int32_t want;
    } ioctls[] = {{2, on_rx, HSU_AL_PLIX_BAD_IOCTL}, {0, nullptr, HSU_AL_PLIX_BAD_IOCTL},
                  {0, on_rx, HSU_AL_PLIX_OK}, {1, on_gone, HSU_AL_PLIX_OK}};
    for (const auto &i : ioctls) EXPECT_EQ(plix_USB_Ioctl(i.command, i.fn, 0x55), i.want) << i.command;
    EXPECT_EQ(plix_USB_Handler(HSU_AL_PLIX_READ, at_word, sizeof buf, 0), HSU_AL_PLIX_NO_DATA);

    // Two packets, the second a chain of two items: one callback each.
    c = chain_of({"one"});
    hsu_al_plix_app_rx_cb_func(&c);
    c = chain_of({"tw", "o!"});
    hsu_al_plix_app_rx_cb_func(&c);
    EXPECT_EQ(received, 2);
    EXPECT_EQ(rx_word, 0x55u);
    EXPECT_EQ(hsu_al_plix_app_pending(), 2u);

    // Refused reads keep the first packet.
    uintptr_t null_word = 0;
    const struct {
      const char *what;
      uintptr_t word;
      uint16_t size;
    } refused[] = {{"null word", 0, sizeof buf},
                   {"word holding null", reinterpret_cast<uintptr_t>(&null_word), sizeof buf},
                   {"buffer shorter than the packet", at_word, 2}};
    for (const auto &r : refused) {
      EXPECT_EQ(plix_USB_Read(r.word, r.size, at_length), HSU_AL_PLIX_FAIL) << r.what;
      EXPECT_EQ(hsu_al_plix_app_pending(), 2u) << r.what;
    }
    ASSERT_EQ(plix_USB_Handler(HSU_AL_PLIX_READ, at_word, 3, at_length), HSU_AL_PLIX_OK);
    EXPECT_EQ(std::string(buf, length), "one");
    ASSERT_EQ(plix_USB_Handler(HSU_AL_PLIX_READ, at_word, sizeof buf, at_length), HSU_AL_PLIX_OK);
    EXPECT_EQ(std::string(buf, length), "two!");
    EXPECT_EQ(plix_USB_Handler(HSU_AL_PLIX_READ, at_word, sizeof buf, at_length), HSU_AL_PLIX_NO_DATA);
    EXPECT_EQ(DSM_LARGE_ITEM_POOL->free_count, large_free);

    // Writes: the item's size is the limit; SER3 without a host drops
    // what is sent, and nothing is kept.
    static char big[HSU_AL_PLIX_WRITE_MAX + 1];
    const uintptr_t at_big = reinterpret_cast<uintptr_t>(big);
    EXPECT_EQ(plix_USB_Handler(HSU_AL_PLIX_WRITE, at_big, sizeof big, 0), HSU_AL_PLIX_NO_BUFFER);
    EXPECT_EQ(plix_USB_Handler(HSU_AL_PLIX_WRITE, 0, 4, 0), HSU_AL_PLIX_FAIL);
    EXPECT_EQ(plix_USB_Handler(HSU_AL_PLIX_WRITE, at_big, HSU_AL_PLIX_WRITE_MAX, 0), HSU_AL_PLIX_OK);
    EXPECT_EQ(DSM_LARGE_ITEM_POOL->free_count, large_free);

    // The host disables the function: what waits goes, the module is told.
    c = chain_of({"a"});
    hsu_al_plix_app_rx_cb_func(&c);
    c = chain_of({"b"});
    hsu_al_plix_app_rx_cb_func(&c);
    EXPECT_EQ(hsu_al_plix_app_pending(), 2u);
    hsu_al_lock_enter(__FILE__, __LINE__);
    EXPECT_EQ(f.cbs[3].enabled(f.app[3]), 0);
    EXPECT_EQ(disconnects, 0);
    f.cbs[3].disabled(f.app[3]);
    hsu_al_lock_leave();
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(hsu_al_plix_app_pending(), 0u);
    EXPECT_EQ(DSM_LARGE_ITEM_POOL->free_count, large_free);
  });
}

}  // namespace

