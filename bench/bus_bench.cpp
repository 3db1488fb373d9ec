// The bus drivers in the booted image on the host clock, each beside its
// baseline in the same run:
//  - 4 KiB SPI full-duplex transfers (loopback) by a module thread through
//    request 0x103A3, beside the same transfers by a firmware thread on the
//    SPI driver;
//  - the same firmware-thread transfers from buffers the DMA engine reaches
//    (by DMA on the core's pipes), beside the block-mode ones;
//  - 16-byte I2C reads of the register-file device through I2CDRV_Read,
//    beside the same bytes moved by the access layer's FIFO calls alone.
// Each run also reports its throughput against the model's wire rate at
// the bus clock ("x_wire": 1.0 is the wire's own speed).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "DDII2C.h"
#include "DDISPI.h"
#include "HALtrivo.h"
#include "bench_ratio.h"
#include "hw/hw.h"
#include "hw/serial_engine.h"
#include "image_bench.h"
#include "memheap.h"
#include "plix.h"
#include "rtos/rtos.h"
#include "rtos/rtos_module.h"
#include "tiny_module.h"
#include "zelt.h"
#include "zelt_txm.h"

namespace {

constexpr uint32_t kSpiBytes = 4096, kSpiHz = 19200000, kSpiCore = 4;
constexpr uint32_t kI2cBytes = 16, kI2cKhz = 400, kI2cCore = 1, kI2cDev = 0x50;
constexpr uint32_t kModuleId = 0x42555342, kModulePriority = 230;  // held at the module ceiling, below the SPI worker
constexpr uint32_t kSpimHandleMask = 0x5A00;

void wire_counters(benchmark::State &state, uint32_t core, double bytes_per_iter, double wire_bits_per_byte) {
  state.SetBytesProcessed((int64_t)(bytes_per_iter * (double)state.iterations()));
  const double wire = (double)hw_se_wire_bits_per_second(core) / wire_bits_per_byte;
  state.counters["wire_Bps"] = wire;
  // Wire seconds per iteration over real seconds per iteration.
  state.counters["x_wire"] = benchmark::Counter(bytes_per_iter / wire, benchmark::Counter::kIsIterationInvariantRate);
}

std::vector<uint8_t> spim_config() {
  std::vector<uint8_t> c(SPIM_CONFIG_BYTES, 0);
  c[9] = 8;
  for (int i = 0; i < 4; i++) c[12 + i] = (uint8_t)(kSpiHz >> (8 * i));
  c[24] = 1;  // loopback
  return c;
}

// ---- SPI: the firmware thread on the driver -------------------------------
// Host buffers: the DMA engine cannot reach them, the transfer runs in
// block mode; heap buffers go by DMA.
void spi_driver_4k(benchmark::State &state, bool dma) {
  DalDeviceHandle *d = nullptr;
  if (DAL_DeviceAttachEx(nullptr, spi_instance_device_id(1), SPI_INTERFACE_VERSION, &d) != 0 ||
      d->table[DAL_SLOT_OPEN]((uintptr_t)d, 0, 0, 0) != 0) {
    state.SkipWithError("no SPI bus");
    return;
  }
  SpiConfig cfg{0, 0, 0, 0, 0, kSpiHz, 0, 0, 0, 0, 0, 8, 0, 1, {0, 0, 0}};
  SPI_Configure(d, &cfg);
  std::vector<uint8_t> host_tx(kSpiBytes, 0xA5), host_rx(kSpiBytes);
  auto *heap_tx = static_cast<uint8_t *>(zelt_malloc(kSpiBytes));
  auto *heap_rx = static_cast<uint8_t *>(zelt_malloc(kSpiBytes));
  if (heap_tx) std::memset(heap_tx, 0xA5, kSpiBytes);
  uint8_t *tx = dma ? heap_tx : host_tx.data(), *rx = dma ? heap_rx : host_rx.data();
  SpiTransfer t{tx, kSpiBytes, rx, kSpiBytes, nullptr, nullptr};
  uint32_t id;
  if (!tx || !rx) state.SkipWithError("no memory");
  else
    for (auto _ : state)
      if (SPI_Transfer(d, &t, &id) != SPI_STATUS_DONE) state.SkipWithError("transfer failed");
  if (rx && rx[kSpiBytes - 1] != 0xA5) state.SkipWithError("no echo");
  zelt_free(heap_tx);
  zelt_free(heap_rx);
  wire_counters(state, kSpiCore, kSpiBytes, 8);
  d->table[DAL_SLOT_CLOSE]((uintptr_t)d, 0, 0, 0);
  DAL_DeviceDetach(d);
}

void BM_SpiDriver4K(benchmark::State &state) { spi_driver_4k(state, false); }
void BM_SpiDriver4KDma(benchmark::State &state) { spi_driver_4k(state, true); }

// ---- SPI: a module thread through 0x103A3 ------------------------------------
rtos_module_instance *g_module;
std::atomic<bool> g_module_done{false};
benchmark::State *g_module_state;

uint32_t callbacks_run() { return __atomic_load_n(&g_module->callbacks_run, __ATOMIC_ACQUIRE); }

// Polls in 10 us sleeps for up to two seconds. The module's callback thread
// runs at this thread's priority (the module ceiling holds both), so each
// poll also gives it the processor.
bool wait_for_callback(uint32_t before) {
  constexpr uint64_t kPollTicks = 192, kPolls = 200000;
  for (uint64_t i = 0; i < kPolls; i++) {
    if (callbacks_run() != before) return true;
    rtos_thread_relinquish();
    zelt_sleep_timetick(kPollTicks);
  }
  return false;
}

void module_spi_body(uintptr_t) {
  benchmark::State &state = *g_module_state;
  // Module memory: handle, configuration, descriptor, argument block, buffers.
  auto *base = reinterpret_cast<uint8_t *>(g_module->data_start);
  auto *handle = reinterpret_cast<uint32_t *>(base);
  uint8_t *cfg = base + 64, *desc = base + 128;
  auto *args = reinterpret_cast<uintptr_t *>(base + 256);
  uint8_t *tx = base + 1024, *rx = tx + kSpiBytes;
  const std::vector<uint8_t> c = spim_config();
  std::memcpy(cfg, c.data(), c.size());
  std::memset(tx, 0x3C, kSpiBytes);
  if (rtos_module_kernel_call(0x103A2u, 1, reinterpret_cast<uintptr_t>(handle), PLIX_NO_ARGS) != 0 ||
      rtos_module_kernel_call(0x103A4u, *handle, 0, PLIX_NO_ARGS) != 0) {
    state.SkipWithError("no SPI handle");
  } else {
    testsupport::put_le32(desc, 0, (uint32_t)reinterpret_cast<uintptr_t>(tx));
    testsupport::put_le32(desc, 4, (uint32_t)reinterpret_cast<uintptr_t>(rx));
    testsupport::put_le32(desc, 8, kSpiBytes);
    std::memset(args, 0, PLIX_ARG_WORDS * sizeof(uintptr_t));
    args[0] = reinterpret_cast<uintptr_t>(desc);
    args[1] = g_module->code_start + testsupport::kTinyModuleEntryOffset;  // the module's callback
    args[2] = 1;
    // The request only queues the transfer; it has ended when the module's
    // callback has run, so each iteration waits for that.
    for (auto _ : state) {
      const uint32_t before = callbacks_run();
      if (rtos_module_kernel_call(0x103A3u, *handle, reinterpret_cast<uintptr_t>(cfg),
                                  reinterpret_cast<uintptr_t>(args)) != 0) {
        state.SkipWithError("request failed");
        break;
      }
      if (!wait_for_callback(before)) {
        state.SkipWithError("no callback");
        break;
      }
    }
    if (rx[kSpiBytes - 1] != 0x3C) state.SkipWithError("no echo");
    rtos_module_kernel_call(0x103A6u, *handle, 0, PLIX_NO_ARGS);
  }
  wire_counters(state, kSpiCore, kSpiBytes, 8);
  g_module_done = true;
}

void BM_SpiModule4K(benchmark::State &state) {
  if (!g_module) {
    state.SkipWithError("no module");
    return;
  }
  g_module_state = &state;
  g_module_done = false;
  if (rtos_module_thread_create(g_module, "bus_bench", module_spi_body, 0, kModulePriority, nullptr) != 0) {
    state.SkipWithError("no module thread");
    return;
  }
  while (!g_module_done) zelt_sleep(1);
}

// ---- I2C --------------------------------------------------------------------
void BM_I2cDriverRead16(benchmark::State &state) {
  DalDeviceHandle *h = nullptr;
  if (DAL_DeviceAttachEx(nullptr, i2c_instance_device_id(kI2cCore), I2C_INTERFACE_VERSION, &h) != 0 ||
      I2CDRV_Open(h) != 0) {
    state.SkipWithError("no I2C bus");
    return;
  }
  uint8_t buf[kI2cBytes];
  I2cBuffDesc d{buf, kI2cBytes};
  I2cTransfer t{&d, kI2cBytes, kI2cDev, I2cTranDirIn, I2cTrCtxNotASequence};
  I2cClientConfig cfg{kI2cKhz, 200, 0, 0};
  uint32_t n = 0;
  for (auto _ : state)
    if (I2CDRV_Read(h, &t, &cfg, &n) != 0 || n != kI2cBytes) state.SkipWithError("read failed");
  wire_counters(state, kI2cCore, kI2cBytes, 9);
  I2CDRV_Close(h);
  DAL_DeviceDetach(h);
}

// The same read as its tag stream through the FIFO registers, nothing else.
void BM_I2cHalFifoRead16(benchmark::State &state) {
  DalDeviceHandle *h = nullptr;  // keeps the bus's clock on
  if (DAL_DeviceAttachEx(nullptr, i2c_instance_device_id(kI2cCore), I2C_INTERFACE_VERSION, &h) != 0 ||
      I2CDRV_Open(h) != 0) {
    state.SkipWithError("no I2C bus");
    return;
  }
  const uint32_t base = HW_SE_BASE(kI2cCore);
  const uint32_t stream = 0x81u | (kI2cDev << 1 | 1u) << 8 | 0x87u << 16 | kI2cBytes << 24;
  const uint32_t in_bytes = kI2cBytes + 2, in_words = (in_bytes + 3) / 4;
  HAL_TRIVO_ConfigureI2cCore(base);
  HAL_TRIVO_I2cSetClock(base, 19200, kI2cKhz, 0, 0);
  for (auto _ : state) {
    HAL_TRIVO_SetState(base, HAL_TRIVO_RESET_STATE);
    HAL_TRIVO_SetIoModes(base, HAL_TRIVO_FIFO_MODE, HAL_TRIVO_FIFO_MODE, 0, 1, 1);
    HAL_TRIVO_SetOutputCount(base, HAL_TRIVO_FIFO_MODE, 4, 0);
    HAL_TRIVO_SetInputCount(base, HAL_TRIVO_FIFO_MODE, in_bytes, 0);
    HAL_TRIVO_SetState(base, HAL_TRIVO_RUN_STATE);
    HAL_TRIVO_PushOutputWord(base, stream);
    for (uint32_t got = 0; got < in_words;) {
      if (!HAL_TRIVO_GetInputFifoWordCount(base)) continue;
      uint32_t w;
      HAL_TRIVO_PopInputWord(base, &w);
      got++;
    }
  }
  HAL_TRIVO_SetState(base, HAL_TRIVO_RESET_STATE);
  wire_counters(state, kI2cCore, kI2cBytes, 9);
  I2CDRV_Close(h);
  DAL_DeviceDetach(h);
}

BENCHMARK(BM_SpiDriver4K)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SpiDriver4KDma)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SpiModule4K)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_I2cDriverRead16)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_I2cHalFifoRead16)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  bench::initialize_with_repetitions(argc, argv, 5);
  bench::RatioReporter reporter;
  static uint8_t record[ZELT_MODULE_INSTANCE_BYTES];
  const int rc = bench::run_benchmarks_in_image(reporter, [] {
    hw_se_i2c_remove(kI2cCore, kI2cDev);
    hw_se_i2c_add(kI2cCore, kI2cDev, HW_SE_REGS);
    g_module = testsupport::tiny_module_started(kModuleId, "busbench", record);
  });
  reporter.print_ratio("spi module 4 KiB / driver", "BM_SpiModule4K/real_time", "BM_SpiDriver4K/real_time");
  reporter.print_ratio("spi driver 4 KiB dma / block", "BM_SpiDriver4KDma/real_time", "BM_SpiDriver4K/real_time");
  reporter.print_ratio("i2c driver read 16 B / HAL FIFO", "BM_I2cDriverRead16/real_time",
                       "BM_I2cHalFifoRead16/real_time");
  benchmark::Shutdown();
  return rc;
}
