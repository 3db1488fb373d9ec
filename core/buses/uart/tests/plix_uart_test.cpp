// Platform UART API over the UART core model: open rules, transmit and
// receive buffers through the internal loopback, ioctl values, and the
// module requests seen from a real module thread (checked copies, handle
// values, callbacks through the module's callback thread).
#include <atomic>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "dal_uart.h"
#include "dal_uart_internal.h"
#include "file_seam.h"
#include "hw/bam.h"
#include "hw/hw.h"
#include "hw/uart.h"
#include "plix.h"
#include "plix_uart.h"
#include "rtos/rtos_module.h"
#include "time_harness.h"
#include "tiny_module.h"
#include "zelt_boot.h"
#include "zelt_txm.h"

namespace {

// Polls cond until it holds. With the default 2000 ms it checks at 0, 5, ... 1995 ms and once more
// after the last sleep, so a condition that turns true during that sleep still counts. With ms = 0
// it checks once and does not sleep. cond runs many times, so it must be repeatable.
template <typename F>
bool wait_for(F cond, uint32_t ms = 2000) {
  for (uint32_t t = 0; t < ms; t += 5) {
    if (cond()) return true;
    ttest::sleep_ms(5);
  }
  return cond();
}

// Each entry is {byte count, user data} in the order the callbacks ran. Tests note the size before
// an action and wait for it to grow, so entries must not be removed while a test waits on such a
// count.
struct Calls {
  std::vector<std::pair<uint32_t, uintptr_t>> tx, rx;
} g_calls;
void tx_cb(uint32_t n, void *u) { g_calls.tx.emplace_back(n, reinterpret_cast<uintptr_t>(u)); }
void rx_cb(uint32_t n, void *u) { g_calls.rx.emplace_back(n, reinterpret_cast<uintptr_t>(u)); }

// Both callbacks are the same for every port opened this way, so g_calls does not tell ports
// apart; the user data given with a request is the one mark that comes back. Fields not set here
// stay zero.
plix_UART_Open_Config config(bool loopback = false) {
  plix_UART_Open_Config c{};
  c.baud_rate = 115200;
  c.stop_bits = 1;
  c.bits_per_char = 3;
  c.loopback = loopback ? 1 : 0;
  c.tx_cb = tx_cb;
  c.rx_cb = rx_cb;
  return c;
}

// Runs body as one boot and returns the result of ttest::run, which callers expect to be 0. An
// ASSERT inside body leaves just that lambda, so the shutdown and the return to variant 0 still
// happen and a failed test does not pass its variant on to the next one.
int run(std::function<void()> body) {
  hw_board_init();
  hw_power_on_reset();
  zelt_boot_reset_run();  // each run stands for a boot
  g_calls = {};
  const int rc = ttest::run(body);
  hw_uart_shutdown();
  uart_hw_variant_set(0);
  return rc;
}

// Turns a plain number into the user data pointer. It is never dereferenced; tx_cb and rx_cb turn
// it back into the number for comparison.
void *ud(uintptr_t v) { return reinterpret_cast<void *>(v); }

TEST(PlixUart, OpenRulesAndVariantShift) {
  EXPECT_EQ(run([] {
              const plix_UART_Open_Config c = config();
              plix_uart_handle h = nullptr, h2 = nullptr;
              EXPECT_EQ(plix_UART_Open(nullptr, 2, &c), PLIX_UART_FAIL);
              EXPECT_EQ(plix_UART_Open(&h, 2, nullptr), PLIX_UART_FAIL);
              EXPECT_EQ(plix_UART_Open(&h, 24, &c), PLIX_UART_FAIL);
              EXPECT_EQ(plix_UART_Open(&h, 4, &c), PLIX_UART_FAIL);  // no configuration
              ASSERT_EQ(plix_UART_Open(&h, 2, &c), PLIX_UART_OK);
              // IN_USE, not FAIL: callers can tell a port that is already open from one that
              // cannot be opened at all.
              EXPECT_EQ(plix_UART_Open(&h2, 2, &c), PLIX_UART_IN_USE);
              uart_device *dev = nullptr;
              // Command 10 hands out the device behind the handle. The test uses it to see which
              // configuration the port number was mapped to.
              ASSERT_EQ(plix_UART_Ioctl(h, 10, &dev), PLIX_UART_OK);
              EXPECT_EQ(dev->cfg.device_id, 0x2001003u);
              EXPECT_EQ(plix_UART_Close(h), PLIX_UART_OK);
              EXPECT_EQ(plix_UART_Close(nullptr), PLIX_UART_FAIL);
              ASSERT_EQ(plix_UART_Open(&h, 2, &c), PLIX_UART_OK);  // open again after close
              EXPECT_EQ(plix_UART_Close(h), PLIX_UART_OK);

              // Variant 6: port 1 is served by the configuration of port 2.
              uart_hw_variant_set(6);
              // The shift adds one to the port before the lookup: 1 becomes 2 and shows the same
              // device id as port 2 did above, 3 becomes 4, and 23 becomes 24, which is out of
              // range. The range must therefore hold for the shifted number as well.
              ASSERT_EQ(plix_UART_Open(&h, 1, &c), PLIX_UART_OK);
              ASSERT_EQ(plix_UART_Ioctl(h, 10, &dev), PLIX_UART_OK);
              EXPECT_EQ(dev->cfg.device_id, 0x2001003u);
              EXPECT_EQ(plix_UART_Open(&h2, 3, &c), PLIX_UART_FAIL);  // shifted to 4: no configuration
              EXPECT_EQ(plix_UART_Open(&h2, 23, &c), PLIX_UART_FAIL);  // becomes 24
              EXPECT_EQ(plix_UART_Close(h), PLIX_UART_OK);
              uart_hw_variant_set(0);

              // A controller that another device holds open is not taken over.
              uart_device_config dc{};
              dc.device_id = 0x2001000;
              dc.controller_type = 1;
              // This device is opened below the platform API, so port 0 is not marked as open
              // there. The open that follows therefore gets FAIL from the device layer and not
              // IN_USE.
              uart_device *other = uart_device_init(&dc);
              uart_open_config oc{115200, 1, 8, 2, UART_RTS_AUTO, 1};
              ASSERT_EQ(DalUart_Open(other, &oc), UART_SUCCESS);
              EXPECT_EQ(plix_UART_Open(&h, 0, &c), PLIX_UART_FAIL);
              DalUart_DeInit(other);
              // Had the refused open left port 0 marked, this one would return IN_USE.
              ASSERT_EQ(plix_UART_Open(&h, 0, &c), PLIX_UART_OK);  // and the mark was cleared
              EXPECT_EQ(plix_UART_Close(h), PLIX_UART_OK);
            }),
            0);
}

// The same buffers through the first UART, which runs with its DMA pipes,
// and through the fourth, in FIFO mode.
struct LoopbackCase {
  uint8_t port;  // platform UART API port
  int hw_port;   // the core behind it
  bool dma;
};

class PlixUartLoopback : public ::testing::TestWithParam<LoopbackCase> {};

TEST_P(PlixUartLoopback, BuffersThroughLoopback) {
  // Static, so that the lambda given to run can use p without capturing it.
  static LoopbackCase p;
  // Assigned apart from the declaration on purpose. A static initializer runs once per process,
  // while this body runs once per parameter, so initializing p with GetParam() would repeat the
  // first case under the name of the second.
  p = GetParam();
  EXPECT_EQ(run([] {
              const plix_UART_Open_Config c = config();
              plix_uart_handle h = nullptr;
              ASSERT_EQ(plix_UART_Open(&h, p.port, &c), PLIX_UART_OK);
              uart_device *dev = nullptr;
              ASSERT_EQ(plix_UART_Ioctl(h, 10, &dev), PLIX_UART_OK);
              // Checked first because the pipe byte counts expected further down depend on the
              // mode.
              ASSERT_EQ(dev->dma, p.dma);
              // Snapshots, since the counters are compared as differences. Both cases read the
              // pipes of the first UART; in the FIFO case they must not move at all.
              hw_bam_pipe_stats rx_before{}, tx_before{};
              hw_bam_pipe_stats_get(HW_BAM_BLSP_BASE, HW_UART0_BAM_RX_PIPE, &rx_before);
              hw_bam_pipe_stats_get(HW_BAM_BLSP_BASE, HW_UART0_BAM_TX_PIPE, &tx_before);
              EXPECT_EQ(plix_UART_Transmit(h, nullptr, 4, ud(1)), PLIX_UART_FAIL);
              // Data arriving with no request is kept by the hardware.
              std::vector<uint8_t> out(5000);
              // The pattern starts 1, 8, 15 and repeats after 256 bytes, so a lost or doubled byte
              // shifts everything behind it and the memcmp below fails.
              for (size_t i = 0; i < out.size(); i++) out[i] = (uint8_t)(i * 7 + 1);
              hw_uart_set_cts(p.hw_port, 0);  // the far end holds the transmitter
              ASSERT_EQ(plix_UART_Transmit(h, out.data(), (uint32_t)out.size(), ud(9)), PLIX_UART_OK);
              EXPECT_EQ(plix_UART_Transmit(h, out.data(), 1, ud(9)), PLIX_UART_FAIL);  // busy
              uint8_t busy = 0;
              EXPECT_EQ(plix_UART_Ioctl(h, 8, &busy), PLIX_UART_OK);
              EXPECT_EQ(busy, 1);
              uint32_t rate = 9600;
              // The same rate is accepted on an idle port in IoctlValues, so the refusal comes
              // from the pending transmit and not from the value.
              EXPECT_EQ(plix_UART_Ioctl(h, 1, &rate), PLIX_UART_FAIL);  // not while transmitting
              // CTS is still held here, so busy can fall to 0 only because the purge drops the
              // data, not because the data drained.
              EXPECT_EQ(plix_UART_Ioctl(h, 22, nullptr), PLIX_UART_OK);  // purge
              EXPECT_EQ(plix_UART_Ioctl(h, 8, &busy), PLIX_UART_OK);
              EXPECT_EQ(busy, 0);
              hw_uart_set_cts(p.hw_port, 1);
              // Through the internal loopback, RFR wired to CTS: nothing is lost
              // while no receive request is queued.
              uint8_t on_flag = 1;
              ASSERT_EQ(plix_UART_Ioctl(h, 7, &on_flag), PLIX_UART_OK);
              // Forgets whatever the purged transmit reported, because exactly one transmit
              // callback is expected for the next buffer.
              g_calls.tx.clear();
              ASSERT_EQ(plix_UART_Transmit(h, out.data(), (uint32_t)out.size(), ud(9)), PLIX_UART_OK);
              ASSERT_TRUE(wait_for([h] { return plix_uart_unserved_notifications(h) > 0; }));
              EXPECT_TRUE(g_calls.rx.empty());
              // Requests with user data 3, then one with 7 discards them.
              std::vector<uint8_t> in(8192);
              uint8_t spare[16];
              // Served at once from the kept data.
              ASSERT_EQ(plix_UART_Receive(h, in.data(), 2048, ud(3)), PLIX_UART_OK);
              // Checked without waiting: data was already held, so the callback must have run
              // inside the Receive call.
              ASSERT_EQ(g_calls.rx.size(), 1u);
              uint32_t got = g_calls.rx[0].first;
              EXPECT_GT(got, 0u);
              // Drains what was kept while no request was queued. If a Receive brings no callback,
              // that request stays queued for in + got, and the loop must stop before it queues a
              // second one for the same place.
              while (plix_uart_unserved_notifications(h) > 0 && got < out.size()) {
                const size_t before = g_calls.rx.size();
                ASSERT_EQ(plix_UART_Receive(h, in.data() + got, 2048, ud(3)), PLIX_UART_OK);
                if (g_calls.rx.size() == before) break;
                got += g_calls.rx.back().first;
              }
              // The rest comes with later notifications.
              while (got < out.size()) {
                // Taken before Receive, which may complete inside the call; taken afterwards, that
                // callback would be missed and the wait would time out.
                const size_t before = g_calls.rx.size();
                // A request may still be queued from the loop above. Adding another for the same
                // offset would let two requests fill the same bytes.
                if (plix_uart_rx_queue_empty(h)) {
                  ASSERT_EQ(plix_UART_Receive(h, in.data() + got, 2048, ud(3)), PLIX_UART_OK);
                }
                ASSERT_TRUE(wait_for([&] { return g_calls.rx.size() > before; }));
                got += g_calls.rx.back().first;
              }
              EXPECT_EQ(got, out.size());
              EXPECT_EQ(std::memcmp(in.data(), out.data(), out.size()), 0);
              // The last byte can be received before the transmit side reports completion, so the
              // callback has to be waited for.
              ASSERT_TRUE(wait_for([] { return !g_calls.tx.empty(); }));
              ASSERT_EQ(g_calls.tx.size(), 1u);  // one callback for the whole buffer
              EXPECT_EQ(g_calls.tx[0], (std::pair<uint32_t, uintptr_t>{5000, 9}));
              hw_uart_info info{};
              hw_uart_get_info(p.hw_port, &info);
              EXPECT_EQ(info.overruns, 0u);
              // In DMA mode the bytes went through the pipes, both ways.
              hw_bam_pipe_stats rx{}, tx{};
              hw_bam_pipe_stats_get(HW_BAM_BLSP_BASE, HW_UART0_BAM_RX_PIPE, &rx);
              hw_bam_pipe_stats_get(HW_BAM_BLSP_BASE, HW_UART0_BAM_TX_PIPE, &tx);
              EXPECT_EQ(rx.bytes - rx_before.bytes, p.dma ? out.size() : 0u);
              // The purged transmit had handed over its first buffer.
              EXPECT_EQ(tx.bytes - tx_before.bytes, p.dma ? UART_BUFFER_BYTES + out.size() : 0u);

              // Three requests share one buffer, which is fine because just the last survives: the
              // change of user data from 3 to 7 discards the two queued before it.
              ASSERT_EQ(plix_UART_Receive(h, spare, sizeof spare, ud(3)), PLIX_UART_OK);
              ASSERT_EQ(plix_UART_Receive(h, spare, sizeof spare, ud(3)), PLIX_UART_OK);
              EXPECT_EQ(plix_uart_rx_queue_empty(h), 0);
              ASSERT_EQ(plix_UART_Receive(h, spare, sizeof spare, ud(7)), PLIX_UART_OK);
              const uint8_t one[3] = {'a', 'b', 'c'};
              const size_t before = g_calls.rx.size();
              ASSERT_EQ(plix_UART_Transmit(h, one, 3, ud(0)), PLIX_UART_OK);
              ASSERT_TRUE(wait_for([&] { return g_calls.rx.size() > before; }));
              // The request asked for 16 bytes and completes with the 3 that came; a receive does
              // not wait until its buffer is full.
              EXPECT_EQ(g_calls.rx.back(), (std::pair<uint32_t, uintptr_t>{3, 7}));
              EXPECT_EQ(g_calls.rx.size(), before + 1);  // the requests of 3 were dropped
              EXPECT_EQ(plix_uart_rx_queue_empty(h), 1);

              // Power: off refuses transfers, on restores them.
              ASSERT_TRUE(wait_for([h] {
                // busy starts at 1, so a failed ioctl is not taken for an idle transmitter. The
                // three bytes just sent may still be draining, and the port should be idle before
                // power goes off.
                uint8_t busy = 1;
                return plix_UART_Ioctl(h, 8, &busy) == 0 && busy == 0;
              }));
              EXPECT_EQ(plix_UART_Power_Off(h), PLIX_UART_OK);
              // 9 is neither on nor off, so a call that returned OK without writing the value
              // would show.
              uint8_t on = 9;
              EXPECT_EQ(plix_UART_Get_Power(h, &on), PLIX_UART_OK);
              EXPECT_EQ(on, 0);
              EXPECT_EQ(plix_UART_Power_Off(h), PLIX_UART_FAIL);
              EXPECT_EQ(plix_UART_Transmit(h, one, 3, ud(0)), PLIX_UART_FAIL);
              EXPECT_EQ(plix_UART_Receive(h, spare, 3, ud(0)), PLIX_UART_FAIL);
              // With power off this reads 0 although the refused Receive queued nothing, so 0
              // means that a request waits only while the port is powered.
              EXPECT_EQ(plix_uart_rx_queue_empty(h), 0);
              EXPECT_EQ(plix_UART_Power_On(h), PLIX_UART_OK);
              EXPECT_EQ(plix_UART_Get_Power(h, &on), PLIX_UART_OK);
              EXPECT_EQ(on, 1);
              EXPECT_EQ(plix_UART_Close(h), PLIX_UART_OK);
            }),
            0);
}

// Port 0 runs on core 1 with DMA and port 3 on core 2 with the FIFO. The test name comes from the
// mode alone, so a further case with the same mode needs a different naming rule, as gtest
// requires unique names.
INSTANTIATE_TEST_SUITE_P(Modes, PlixUartLoopback,
                         ::testing::Values(LoopbackCase{0, 1, true}, LoopbackCase{3, 2, false}),
                         [](const ::testing::TestParamInfo<LoopbackCase> &i) {
                           return std::string(i.param.dma ? "Dma" : "Fifo");
                         });

// FIFO mode moves words: every length, whole words or not, comes back byte
// for byte, also past the end of one receive buffer (a transfer's last
// short word must not be split across two buffers).
TEST(PlixUart, FifoModeLengthsOffWordsComeBackWhole) {
  EXPECT_EQ(run([] {
              const plix_UART_Open_Config c = config(true);
              plix_uart_handle h = nullptr;
              ASSERT_EQ(plix_UART_Open(&h, 3, &c), PLIX_UART_OK);
              constexpr uint32_t kRequest = 2048;
              uint8_t seed = 1;
              // 1 and 3 are less than a word, 4 is exactly one, and 5, 257 and 2049 leave one byte
              // over while 2047 leaves three. 2047 fits in one request of 2048; 2049 needs a
              // second.
              for (uint32_t len : {1u, 3u, 4u, 5u, 257u, 2047u, 2049u}) {
                SCOPED_TRACE(len);
                std::vector<uint8_t> out(len);
                // seed wraps at 256 and carries on from one length to the next (30, then 59, 88,
                // 117), so old bytes from the previous length do not pass for new ones.
                for (uint8_t &b : out) b = seed += 29;
                g_calls = {};
                // The spare kRequest bytes let a request start at the last missing byte, len - 1,
                // and still fit. The 0xEE fill marks what was never written.
                std::vector<uint8_t> in(len + kRequest + 8, 0xEE);
                uint32_t got = 0;
                ASSERT_EQ(plix_UART_Transmit(h, out.data(), len, ud(1)), PLIX_UART_OK);
                while (got < len) {
                  const size_t before = g_calls.rx.size();
                  if (plix_uart_rx_queue_empty(h)) {
                    ASSERT_EQ(plix_UART_Receive(h, in.data() + got, kRequest, ud(2)), PLIX_UART_OK);
                  }
                  ASSERT_TRUE(wait_for([&] { return g_calls.rx.size() > before; })) << got;
                  got += g_calls.rx.back().first;
                }
                EXPECT_EQ(got, len);
                EXPECT_EQ(std::memcmp(in.data(), out.data(), len), 0);
                // For len = 5 the last word carries one real byte; if its padding were copied too,
                // in[5] would no longer be 0xEE.
                EXPECT_EQ(in[len], 0xEE) << "nothing past the bytes sent";
                // The transmit must be finished before this pass ends: out is destroyed there, and
                // the next Transmit would be refused while the port is busy.
                ASSERT_TRUE(wait_for([] { return !g_calls.tx.empty(); }));
              }
              hw_uart_info info{};
              hw_uart_get_info(2, &info);
              EXPECT_EQ(info.overruns, 0u);
              EXPECT_EQ(plix_UART_Close(h), PLIX_UART_OK);
            }),
            0);
}

TEST(PlixUart, IoctlValues) {
  EXPECT_EQ(run([] {
              const plix_UART_Open_Config c = config();
              plix_uart_handle h = nullptr, h1 = nullptr;
              ASSERT_EQ(plix_UART_Open(&h, 0, &c), PLIX_UART_OK);
              ASSERT_EQ(plix_UART_Open(&h1, 1, &c), PLIX_UART_OK);
              // The table runs in order and its effects add up: the rate of 9600 and the flow
              // control switched off by command 0 are read back after the loop, so the order of
              // those entries matters.
              struct Case {
                plix_uart_handle *h;
                uint32_t cmd, value;
                int rc;
              } cases[] = {
                  {&h, 5, 2, PLIX_UART_BAD_VALUE}, {&h, 5, 1, 0},          {&h, 6, 2, PLIX_UART_BAD_VALUE},
                  {&h, 6, 3, 0},                   {&h, 4, 4, PLIX_UART_BAD_VALUE}, {&h, 4, 2, 0},
                  {&h, 1, 14400, PLIX_UART_BAD_VALUE}, {&h, 1, 9600, 0},   {&h, 0, 2, PLIX_UART_FAIL},
                  {&h, 0, 0, 0},                   {&h1, 13, 1, PLIX_UART_FAIL}, {&h, 13, 2, PLIX_UART_BAD_VALUE},
                  {&h, 13, 1, 0},                  {&h, 99, 0, PLIX_UART_FAIL},
              };
              for (const Case &k : cases) {
                uint32_t w = k.value;
                uint8_t b = (uint8_t)k.value;
                // Command 0 takes a byte and the others in the table a 32-bit word, so the pointer
                // passed must be of the matching width.
                const bool byte_arg = k.cmd == 0;
                EXPECT_EQ(plix_UART_Ioctl(*k.h, k.cmd, byte_arg ? (void *)&b : (void *)&w), k.rc)
                    << k.cmd << " " << k.value;
              }
              uint32_t rate = 0;
              EXPECT_EQ(plix_UART_Ioctl(h, 3, &rate), 0);
              EXPECT_EQ(rate, 9600u);
              uint8_t flag = 9;
              EXPECT_EQ(plix_UART_Ioctl(h, 2, &flag), 0);
              EXPECT_EQ(flag, 0);  // flow control switched off by command 0
              EXPECT_EQ(plix_UART_Ioctl(h, 22, nullptr), 0);
              // Command 23 writes a byte and so refuses null, whereas the purge, command 22, takes
              // no argument. flag was 0 from command 2, so the 1 below proves that it was written.
              EXPECT_EQ(plix_UART_Ioctl(h, 23, nullptr), PLIX_UART_FAIL);
              EXPECT_EQ(plix_UART_Ioctl(h, 23, &flag), 0);
              EXPECT_EQ(flag, 1);
              // rate still holds the 9600 read above; here it is merely a value that command 14
              // refuses.
              EXPECT_EQ(plix_UART_Ioctl(h1, 14, &rate), PLIX_UART_BAD_VALUE);
              uint32_t one = 1;
              EXPECT_EQ(plix_UART_Ioctl(h1, 16, &one), PLIX_UART_NO_LINE);  // no DCD on this port
              EXPECT_EQ(plix_UART_Close(h1), 0);
              EXPECT_EQ(plix_UART_Close(h), 0);
            }),
            0);
}

// ---- module requests --------------------------------------------------------

constexpr uint32_t kDataSize = 16384;
constexpr uint32_t kEntryOffset = testsupport::kTinyModuleEntryOffset;
constexpr uint32_t kUartModuleId = 0x55415254;

void wr32(uint8_t *b, size_t off, uint32_t v) { testsupport::put_le32(b, off, v); }

// Runs on the module's own thread, which is what makes the requests subject to the module's memory
// bounds. Everything a good request points at lies in the module's data area; the kernel_ locals
// stand for addresses outside it. An ASSERT here ends only this function, not the test that
// started it.
void probe_body(rtos_module_instance *m) {
  auto *data = reinterpret_cast<uint8_t *>(m->data_start);
  // The areas must not overlap: configuration from 0, handle at 32, results at 40, transfer buffer
  // from 64 and the argument words from 4096, all inside the 16384 bytes of data.
  uint8_t *cfg = data, *handle = data + 32, *out = data + 40, *buf = data + 64;
  auto *args = reinterpret_cast<uintptr_t *>(data + 4096);
  // Puts the extra arguments into module memory and zeroes the rest, so a request with two
  // arguments does not see the dispatcher left in the third word by an earlier open. The list must
  // not be longer than PLIX_ARG_WORDS, and each call overwrites the words of the one before.
  auto call = [&](uint32_t req, uintptr_t p0, uintptr_t p1, std::initializer_list<uintptr_t> a) {
    size_t i = 0;
    for (uintptr_t v : a) args[i++] = v;
    for (; i < PLIX_ARG_WORDS; i++) args[i] = 0;
    return rtos_module_kernel_call(req, p0, p1, reinterpret_cast<uintptr_t>(args));
  };
  std::memset(cfg, 0, PLIX_UART_CONFIG_BYTES);
  // Written by byte offset because this is the module's layout, not the host struct. The rate, the
  // 1 and the 3 are the same values that config() uses.
  wr32(cfg, 0, 115200);
  cfg[5] = 1;
  cfg[6] = 3;
  wr32(cfg, 8, 1);  // loopback
  wr32(cfg, 20, 0x1111);
  wr32(cfg, 24, 0x2222);
  const uintptr_t dispatcher = m->code_start + kEntryOffset;
  const auto h_at = reinterpret_cast<uintptr_t>(handle);
  // A configuration outside the module's memory is refused.
  uint8_t kernel_cfg[PLIX_UART_CONFIG_BYTES];
  // The copy has the same content as cfg, so its address is the one possible reason for the
  // refusal.
  std::memcpy(kernel_cfg, cfg, sizeof kernel_cfg);
  EXPECT_EQ(call(PLIX_UART_REQ_OPEN, h_at, 2, {reinterpret_cast<uintptr_t>(kernel_cfg), 0, dispatcher}), -1);
  uint32_t kernel_handle = 0;
  EXPECT_EQ(call(PLIX_UART_REQ_OPEN, reinterpret_cast<uintptr_t>(&kernel_handle), 2,
                 {reinterpret_cast<uintptr_t>(cfg), 0, dispatcher}),
            -1);
  // and the port was given back.
  ASSERT_EQ(call(PLIX_UART_REQ_OPEN, h_at, 2, {reinterpret_cast<uintptr_t>(cfg), 0, dispatcher}), 0);
  uint32_t hv = 0;
  std::memcpy(&hv, handle, 4);
  // The module gets a number XORed with a key, not a pointer; the first open port has number 0.
  // The bad values below are numbers 4 and 1 under the same key, neither of them open, and a raw
  // 0.
  EXPECT_EQ(hv, 0u ^ PLIX_UART_HANDLE_KEY);
  EXPECT_EQ(call(PLIX_UART_REQ_OPEN, h_at, 2, {reinterpret_cast<uintptr_t>(cfg), 0, dispatcher}),
            PLIX_UART_IN_USE);
  // Bad handle values.
  for (uintptr_t bad : {uintptr_t(4 ^ PLIX_UART_HANDLE_KEY), uintptr_t(1 ^ PLIX_UART_HANDLE_KEY), uintptr_t(0)})
    EXPECT_EQ(rtos_module_kernel_call(PLIX_UART_REQ_POWER_ON, bad, 0, PLIX_NO_ARGS), -1) << bad;
  // Wild pointers.
  uint8_t kernel_buf[8] = {};
  EXPECT_EQ(call(PLIX_UART_REQ_TRANSMIT, hv, reinterpret_cast<uintptr_t>(kernel_buf), {8, 0}), -1);
  EXPECT_EQ(call(PLIX_UART_REQ_RECEIVE, hv, reinterpret_cast<uintptr_t>(kernel_buf), {8, 0}), -1);
  // The start lies inside the module and only the end of the 8 bytes does not, so checking the
  // start address alone would accept it.
  EXPECT_EQ(call(PLIX_UART_REQ_RECEIVE, hv, m->data_end - 3, {8, 0}), -1);  // runs past the module
  EXPECT_EQ(rtos_module_kernel_call(PLIX_UART_REQ_GET_POWER, hv, reinterpret_cast<uintptr_t>(kernel_buf),
                                    PLIX_NO_ARGS),
            -1);
  EXPECT_EQ(call(PLIX_UART_REQ_IOCTL, hv, 3, {reinterpret_cast<uintptr_t>(kernel_buf)}), -1);
  // out is good module memory, so it is the command that is refused: in the kernel it returns the
  // address of a device.
  EXPECT_EQ(call(PLIX_UART_REQ_IOCTL, hv, 10, {reinterpret_cast<uintptr_t>(out)}), -1);  // no kernel pointer
  // Good requests.
  out[0] = 9;
  EXPECT_EQ(rtos_module_kernel_call(PLIX_UART_REQ_GET_POWER, hv, reinterpret_cast<uintptr_t>(out), PLIX_NO_ARGS), 0);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(rtos_module_kernel_call(PLIX_UART_REQ_GET_LINE_MODE, hv, reinterpret_cast<uintptr_t>(out), PLIX_NO_ARGS),
            0);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(call(PLIX_UART_REQ_IOCTL, hv, 3, {reinterpret_cast<uintptr_t>(out)}), 0);
  uint32_t rate = 0;
  std::memcpy(&rate, out, 4);
  EXPECT_EQ(rate, 115200u);
  wr32(out, 0, 2);
  // The UART's own error code reaches the module unchanged, unlike the plain -1 for a bad pointer
  // or handle.
  EXPECT_EQ(call(PLIX_UART_REQ_IOCTL, hv, 5, {reinterpret_cast<uintptr_t>(out)}), PLIX_UART_BAD_VALUE);
  const uint32_t runs = m->callbacks_run;
  // The receive is queued first, at buf + 16, clear of the six bytes sent from buf. The port loops
  // back, so two callbacks follow, one for each direction, and hence the runs + 2.
  ASSERT_EQ(call(PLIX_UART_REQ_RECEIVE, hv, reinterpret_cast<uintptr_t>(buf + 16), {16, 5}), 0);
  std::memcpy(buf, "module", 6);
  ASSERT_EQ(call(PLIX_UART_REQ_TRANSMIT, hv, reinterpret_cast<uintptr_t>(buf), {6, 4}), 0);
  ASSERT_TRUE(wait_for([&] { return m->callbacks_run >= runs + 2; }));
  EXPECT_EQ(std::memcmp(buf + 16, "module", 6), 0);
  EXPECT_EQ(rtos_module_kernel_call(PLIX_UART_REQ_CLOSE, hv, 0, PLIX_NO_ARGS), 0);
  // The handle value stops being valid with the first close.
  EXPECT_EQ(rtos_module_kernel_call(PLIX_UART_REQ_CLOSE, hv, 0, PLIX_NO_ARGS), -1);
  // A port left open is closed when the module goes away.
  ASSERT_EQ(call(PLIX_UART_REQ_OPEN, h_at, 3, {reinterpret_cast<uintptr_t>(cfg), 0, dispatcher}), 0);
}

TEST(PlixUart, ModuleRequests) {
  EXPECT_EQ(run([] {
              ASSERT_TRUE(testsupport::module_host_up());
              // The request handlers must be registered before the module thread runs, because
              // probe_body reaches the UART only through kernel calls.
              ASSERT_EQ(plix_uart_register_requests(), 0);
              static uint8_t record[ZELT_MODULE_INSTANCE_BYTES];
              auto *m = reinterpret_cast<rtos_module_instance *>(record);
              ASSERT_EQ(testsupport::tiny_module_start(m, testsupport::tiny_module_image(kUartModuleId, kDataSize),
                                                       "uart", "/datatx/uart.bin"),
                        0);
              ASSERT_TRUE(testsupport::run_on_module_thread(m, probe_body));
              // The module's open port 3 still holds its number.
              const plix_UART_Open_Config c = config();
              plix_uart_handle h = nullptr;
              // Ports opened by modules and by the kernel share one set of numbers, so the port
              // left open by probe_body blocks this open until the module is released.
              EXPECT_EQ(plix_UART_Open(&h, 3, &c), PLIX_UART_IN_USE);
              plix_uart_release_module(m);
              ASSERT_EQ(plix_UART_Open(&h, 3, &c), PLIX_UART_OK);
              EXPECT_EQ(plix_UART_Close(h), 0);
              // The module is stopped and unloaded last, after its port has been released and its
              // number shown to be free.
              rtos_module_stop(m);
              rtos_module_unload(m);
            }),
            0);
}

}  // namespace
