// NAND chip and controller models: cells, id and ONFI page, ECC through the
// controller's DMA engine, bad blocks, failures and power cuts.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "file_bytes.h"
#include "hw/bam.h"
#include "hw/hw.h"
#include "hw/nand.h"
#include "run/control.h"

namespace {

constexpr uint32_t kPage = 2048, kSpare = 64, kRaw = kPage + kSpare;
constexpr uint32_t kUser = 516, kCw = 528;

// The flash BAM's pipe registers (hw/bam.h).
uint32_t pipe_reg(uint32_t pipe, uint32_t off) { return HW_NAND_BAM_BASE + 0x13000u + pipe * 0x1000u + off; }
constexpr uint32_t kPipeCtrl = 0x000, kPipeReset = 0x004, kPipeIrqStatus = 0x010, kPipeDoorbell = 0x818,
                   kPipeFifoAddr = 0x81C, kPipeFifoSize = 0x820;
constexpr uint32_t kPipeEnable = 0x2, kPipeToMemory = 0x8, kPipeSystemMode = 0x20;

// A hand-built submission: descriptor FIFOs of the flash BAM's pipes,
// command elements and data buffers in RAM.
class Dma {
 public:
  static constexpr uint32_t kBase = HW_RAM_BASE + 0x100000;
  static constexpr uint32_t kRing = 0x1000;
  static constexpr uint32_t kElems = kBase + 3 * kRing;
  static constexpr uint32_t kData = kBase + 0x8000;  // user data, 4 x 516 octets
  static constexpr uint32_t kStatus = kBase + 0x7000;

  Dma() {
    for (uint32_t p = 0; p < HW_NAND_PIPES; p++) {
      hw_write32(pipe_reg(p, kPipeReset), 1);
      hw_write32(pipe_reg(p, kPipeFifoAddr), kBase + p * kRing);
      hw_write32(pipe_reg(p, kPipeFifoSize), kRing);
      hw_write32(pipe_reg(p, kPipeCtrl),
                 kPipeEnable | kPipeSystemMode | (p == HW_NAND_PIPE_READ ? kPipeToMemory : 0u));
      prod_[p] = 0;
    }
  }
  void elem(uint32_t reg_off, uint32_t value, uint32_t kind = HW_NAND_CE_WRITE) {
    const uint32_t pa = kElems + nel_ * 16;
    hw_write32(pa, reg_off | kind << 24);
    hw_write32(pa + 4, value);
    hw_write32(pa + 8, 0xFFFFFFFFu);
    hw_write32(pa + 12, 0);
    nel_++;
  }
  void desc(uint32_t pipe, uint32_t pa, uint32_t size, uint32_t flags) {
    const uint32_t at = kBase + pipe * kRing + prod_[pipe];
    hw_write32(at, pa);
    hw_write32(at + 4, size | flags << 24);
    prod_[pipe] += 8;
  }
  // One command descriptor holding every element so far.
  void submit_commands(uint32_t flags = 0) {
    desc(HW_NAND_PIPE_CMD, kElems, nel_ * 16, HW_NAND_DESC_CMD | HW_NAND_DESC_INT | flags);
    for (uint32_t p : {HW_NAND_PIPE_READ, HW_NAND_PIPE_WRITE, HW_NAND_PIPE_CMD})
      hw_write32(pipe_reg(p, kPipeDoorbell), prod_[p]);
  }
  uint8_t *mem(uint32_t pa, uint32_t n) { return static_cast<uint8_t *>(hw_phys_ptr(pa, n)); }

  void config(bool ecc, uint32_t cws) {
    elem(HW_NAND_REG_CFG0, (cws - 1) << 6);
    elem(HW_NAND_REG_CFG1, (kPage - (cws - 1) * kCw + 1) << 6);
    elem(HW_NAND_REG_ECC_CFG, ecc ? 0x42000700u : 0x42000701u);
  }
  void address(uint32_t page, uint32_t column = 0) {
    elem(HW_NAND_REG_ADDR0, column | page << 16);
    elem(HW_NAND_REG_ADDR1, page >> 16);
  }

  // ECC page program of 4 x 516 user octets from kData, with `extra`
  // more octets handed to the write pipe than the page takes.
  void program(uint32_t page, uint32_t cmd_flags = 0, uint32_t extra = 0) {
    config(true, 4);
    address(page);
    if (extra) desc(HW_NAND_PIPE_WRITE, kData + 4 * kUser, extra, HW_NAND_DESC_EOT);
    for (uint32_t k = 0; k < 4; k++) {
      desc(HW_NAND_PIPE_WRITE, kData + k * kUser, kUser, HW_NAND_DESC_EOT);
      elem(HW_NAND_REG_CMD, HW_NAND_OP_PROGRAM);
      elem(HW_NAND_REG_EXEC, 1);
      elem(HW_NAND_REG_STATUS, kStatus + k * 4, HW_NAND_CE_READ);
    }
    elem(HW_NAND_REG_DEV_STATUS, kStatus + 0x40, HW_NAND_CE_READ);
    submit_commands(cmd_flags);
  }
  // ECC page read into kData (buffers posted for the first `posted`
  // codewords); status words at kStatus, erased status after.
  void read(uint32_t page, uint32_t posted = 4) {
    config(true, 4);
    address(page);
    elem(HW_NAND_REG_READ_LOC, HW_NAND_LOC(0, kUser, 0));
    elem(HW_NAND_REG_READ_LOC_LAST, HW_NAND_LOC(0, kUser, 1));
    for (uint32_t k = 0; k < 4; k++) {
      if (k < posted) desc(HW_NAND_PIPE_READ, kData + k * kUser, kUser, HW_NAND_DESC_INT);
      elem(HW_NAND_REG_CMD, HW_NAND_OP_PAGE_READ_ALL);
      elem(HW_NAND_REG_EXEC, 1);
      elem(HW_NAND_REG_STATUS, kStatus + k * 4, HW_NAND_CE_READ);
      elem(HW_NAND_REG_ERASED_CW_STATUS, kStatus + 0x20 + k * 4, HW_NAND_CE_READ);
    }
    submit_commands();
  }
  uint32_t status(uint32_t k) { return hw_read32(kStatus + k * 4); }
  uint32_t erased(uint32_t k) { return hw_read32(kStatus + 0x20 + k * 4); }
  uint32_t dev_status() { return hw_read32(kStatus + 0x40); }

 private:
  uint32_t prod_[HW_NAND_PIPES] = {};
  uint32_t nel_ = 0;
};

class NandModel : public ::testing::Test {
 protected:
  void SetUp() override {
    hw_board_init();
    hw_nand_chip_onfi(&chip, 16);
    chip.factory_bad[0] = 5;
    chip.factory_bad_count = 1;
    ASSERT_EQ(0, hw_nand_open(nullptr, &chip));
  }
  void TearDown() override { hw_nand_close(); }
  std::vector<uint8_t> raw(uint32_t page) {
    std::vector<uint8_t> b(kRaw);
    EXPECT_EQ(0, hw_nand_raw_read(page, b.data()));
    return b;
  }
  void fill_user(Dma &d, uint8_t seed) {
    uint8_t *p = d.mem(Dma::kData, 4 * kUser);
    for (uint32_t i = 0; i < 4 * kUser; i++) p[i] = (uint8_t)(i * 7 + seed);
  }
  static uint32_t expected(uint32_t k) { return (3 - k) << 12 | HW_NAND_ST_DONE; }
  hw_nand_chip chip{};
};

TEST_F(NandModel, CellsProgramOnlyClearBitsAndEraseSetsTheBlock) {
  std::vector<uint8_t> a(kRaw, 0xF0), b(kRaw, 0x3C);
  ASSERT_EQ(0, hw_nand_raw_program(70, a.data()));
  ASSERT_EQ(0, hw_nand_raw_program(70, b.data()));
  EXPECT_EQ(0x30, raw(70)[0]);
  EXPECT_EQ(0x30, raw(70)[kRaw - 1]);  // the spare area too
  EXPECT_EQ(0xFF, raw(71)[0]);
  ASSERT_EQ(0, hw_nand_raw_erase(1));
  EXPECT_EQ(std::vector<uint8_t>(kRaw, 0xFF), raw(70));
  EXPECT_EQ(-1, hw_nand_raw_program(16 * 64, a.data()));
  EXPECT_EQ(-1, hw_nand_raw_erase(16));
  hw_nand_stats st;
  hw_nand_get_stats(&st);
  EXPECT_EQ(2u, st.programs);
  EXPECT_EQ(1u, st.erases);
}

TEST_F(NandModel, FactoryBadBlocksCarryTheirMarkInPagesZeroAndOne) {
  EXPECT_EQ(0x00, raw(5 * 64)[kPage]);
  EXPECT_EQ(0x00, raw(5 * 64 + 1)[kPage]);
  EXPECT_EQ(0xFF, raw(5 * 64 + 2)[kPage]);
  EXPECT_EQ(0xFF, raw(4 * 64)[kPage]);
}

TEST_F(NandModel, IdBytesAndOnfiPageThroughTheController) {
  Dma d;
  d.config(false, 1);
  d.elem(HW_NAND_REG_ADDR0, 0);
  d.elem(HW_NAND_REG_CMD, HW_NAND_OP_FETCH_ID);
  d.elem(HW_NAND_REG_EXEC, 1);
  d.elem(HW_NAND_REG_ID, Dma::kStatus, HW_NAND_CE_READ);
  d.elem(HW_NAND_REG_ADDR0, 0x20);
  d.elem(HW_NAND_REG_EXEC, 1);
  d.elem(HW_NAND_REG_ID, Dma::kStatus + 4, HW_NAND_CE_READ);
  d.elem(HW_NAND_REG_STATUS, Dma::kStatus + 8, HW_NAND_CE_READ);
  d.submit_commands();
  EXPECT_EQ(0x1590AA2Cu, hw_read32(Dma::kStatus));
  EXPECT_EQ(0x49464E4Fu, hw_read32(Dma::kStatus + 4));  // "ONFI"
  EXPECT_EQ(HW_NAND_ST_DONE, hw_read32(Dma::kStatus + 8));

  uint8_t pp[2048];
  ASSERT_EQ(0, hw_nand_param_page(pp));
  for (uint32_t k = 0; k < HW_NAND_PARAM_COPIES; k++) {
    const uint8_t *c = pp + k * 256;
    EXPECT_EQ(hw_nand_onfi_crc16(c, 254), (uint16_t)(c[254] | c[255] << 8));
    EXPECT_EQ(0, std::memcmp(c, "ONFI", 4));
    EXPECT_EQ(2048u, (uint32_t)(c[80] | c[81] << 8));
    EXPECT_EQ(64u, (uint32_t)c[92]);
    EXPECT_EQ(16u, (uint32_t)c[96]);
  }
}

TEST_F(NandModel, EccProgramAndReadBackKeepTheMarkerOctetErased) {
  Dma w;
  fill_user(w, 3);
  std::vector<uint8_t> want(w.mem(Dma::kData, 4 * kUser), w.mem(Dma::kData, 4 * kUser) + 4 * kUser);
  w.program(130);
  EXPECT_EQ(HW_NAND_DEV_READY, w.dev_status());
  for (uint32_t k = 0; k < 4; k++) EXPECT_EQ(expected(k), w.status(k) & 0xF13F);
  // Whatever the data, the first spare octet stays a good-block mark.
  EXPECT_EQ(0xFF, raw(130)[kPage]);
  EXPECT_EQ(want[0], raw(130)[0]);

  std::memset(w.mem(Dma::kData, 4 * kUser), 0, 4 * kUser);
  Dma r;
  r.read(130);
  for (uint32_t k = 0; k < 4; k++) EXPECT_EQ(expected(k), r.status(k) & 0xF13F) << k;
  EXPECT_EQ(0, std::memcmp(want.data(), r.mem(Dma::kData, 4 * kUser), 4 * kUser));
  EXPECT_EQ(HW_BAM_PIPE_IRQ_DESC, hw_read32(pipe_reg(HW_NAND_PIPE_READ, kPipeIrqStatus)) & HW_BAM_PIPE_IRQ_DESC);
}

// The controller's program and the production writer's encoder lay the
// same cells for the same data: every codeword's parity (the controller
// works a page's out together at its last codeword) and the marker octet
// moved to the swap octet. The user octets past the page's main octets are
// erased, as the production writer leaves them.
TEST_F(NandModel, ControllerProgramLaysTheCellsOfTheProductionEncoder) {
  for (const uint8_t seed : {0, 3, 200}) {
    Dma w;
    fill_user(w, seed);
    uint8_t *user = w.mem(Dma::kData, 4 * kUser);
    std::memset(user + kPage, 0xFF, 4 * kUser - kPage);
    const std::vector<uint8_t> main(user, user + kPage);
    w.program(140);
    ASSERT_EQ(HW_NAND_DEV_READY, w.dev_status());
    ASSERT_EQ(0, hw_nand_program_ecc_page(141, main.data(), kPage));
    EXPECT_EQ(raw(141), raw(140)) << "seed " << (int)seed;
    ASSERT_EQ(0, hw_nand_raw_erase(140 / chip.pages_per_block));
  }
}

// The data pipes are the flash BAM's: a read with too few posted buffers
// fails the codeword that finds none, and write data an operation leaves
// over is dropped at its end (UNLOCK) instead of landing in the next page.
TEST_F(NandModel, DataPipeShortfallsAreControllerErrorsAndLeftoversDoNotCarryOver) {
  Dma w;
  fill_user(w, 5);
  std::vector<uint8_t> want(w.mem(Dma::kData, 4 * kUser), w.mem(Dma::kData, 4 * kUser) + 4 * kUser);
  hw_nand_stats st0;
  hw_nand_get_stats(&st0);
  w.program(140, HW_NAND_DESC_UNLOCK, 100);  // 100 octets too many, handed over first
  hw_nand_stats st1;
  hw_nand_get_stats(&st1);
  EXPECT_EQ(st0.dma_errors + 1, st1.dma_errors);
  EXPECT_EQ(st0.submissions + 1, st1.submissions);
  Dma w2;
  w2.program(141);
  std::vector<uint8_t> page(kPage);
  ASSERT_EQ(0, hw_nand_read_ecc_page(141, page.data(), kPage));
  EXPECT_EQ(0, std::memcmp(want.data(), page.data(), kPage));

  Dma r;
  r.read(141, 3);
  for (uint32_t k = 0; k < 3; k++) EXPECT_EQ(expected(k), r.status(k) & 0xF13F) << k;
  EXPECT_EQ(expected(3) | HW_NAND_ST_CTRL_ERROR, r.status(3) & 0xF13F);
  hw_nand_stats st2;
  hw_nand_get_stats(&st2);
  EXPECT_EQ(st1.dma_errors + 1, st2.dma_errors);
}

TEST_F(NandModel, BitFlipsAreCorrectedUpToTheStrengthAndReportedBeyond) {
  Dma w;
  fill_user(w, 9);
  std::vector<uint8_t> want(w.mem(Dma::kData, 4 * kUser), w.mem(Dma::kData, 4 * kUser) + 4 * kUser);
  w.program(200);
  // Codeword 0: four flips (corrected); codeword 1: five flips (too many).
  for (uint32_t i = 0; i < 4; i++) ASSERT_EQ(0, hw_nand_inject_bitflip(200, 10 + i * 50, i));
  for (uint32_t i = 0; i < 5; i++) ASSERT_EQ(0, hw_nand_inject_bitflip(200, kCw + 3 + i, 1));
  EXPECT_NE(want[10], raw(200)[10]);
  Dma r;
  r.read(200);
  EXPECT_EQ(expected(0), r.status(0) & 0xF13F);
  EXPECT_EQ(expected(1) | HW_NAND_ST_ECC_FAIL, r.status(1) & 0xF13F);
  EXPECT_EQ(0u, r.erased(1));
  EXPECT_EQ(expected(2), r.status(2) & 0xF13F);
  EXPECT_EQ(0, std::memcmp(want.data(), r.mem(Dma::kData, kUser), kUser));
  hw_nand_stats st;
  hw_nand_get_stats(&st);
  EXPECT_EQ(4u, st.corrected_bits);
  EXPECT_EQ(1u, st.uncorrectable);
}

TEST_F(NandModel, ErasedPagesReportErasedCodewordsAndFlippedOnesDoNot) {
  ASSERT_EQ(0, hw_nand_inject_bitflip(301, 517, 2));  // a parity octet of codeword 0
  Dma r;
  r.read(300);
  for (uint32_t k = 0; k < 4; k++) {
    EXPECT_EQ(expected(k) | HW_NAND_ST_ECC_FAIL, r.status(k) & 0xF13F);
    EXPECT_EQ(HW_NAND_ERASED_CW, r.erased(k) & HW_NAND_ERASED_CW);
  }
  Dma r2;
  r2.read(301);
  EXPECT_EQ(0u, r2.erased(0) & HW_NAND_ERASED_CW);
  EXPECT_EQ(HW_NAND_ERASED_CW, r2.erased(1) & HW_NAND_ERASED_CW);
}

TEST_F(NandModel, InjectedFailuresLeaveTheCellsAndReportThroughDeviceStatus) {
  Dma w;
  fill_user(w, 1);
  hw_nand_fail_program(3, 1);
  w.program(3 * 64);
  EXPECT_EQ(HW_NAND_DEV_READY | HW_NAND_DEV_PROGRAM_FAIL, w.dev_status());
  EXPECT_EQ(std::vector<uint8_t>(kRaw, 0xFF), raw(3 * 64));
  Dma w2;
  w2.program(3 * 64);  // the failure was for one program only
  EXPECT_EQ(HW_NAND_DEV_READY, w2.dev_status());

  hw_nand_fail_erase(HW_NAND_ANY_BLOCK, 1);
  EXPECT_EQ(-1, hw_nand_raw_erase(3));
  EXPECT_NE(0xFF, raw(3 * 64)[0]);
  hw_nand_wear_out(3);
  EXPECT_EQ(-1, hw_nand_raw_erase(3));
  EXPECT_EQ(-1, hw_nand_raw_erase(3));
  EXPECT_EQ(0, hw_nand_raw_erase(4));
}

TEST_F(NandModel, PowerCutAfterNOperationsTearsTheCutProgramAndKillsTheChip) {
  std::vector<uint8_t> zero(kRaw, 0x00);
  hw_nand_cut_power_after(2, 100);
  EXPECT_EQ(0, hw_nand_raw_program(64, zero.data()));
  EXPECT_EQ(0, hw_nand_raw_erase(2));
  EXPECT_FALSE(hw_nand_power_is_cut());
  EXPECT_EQ(-1, hw_nand_raw_program(65, zero.data()));  // the third is cut
  EXPECT_TRUE(hw_nand_power_is_cut());
  std::vector<uint8_t> torn = raw(65);
  EXPECT_EQ(0x00, torn[99]);
  EXPECT_EQ(0xFF, torn[100]);
  EXPECT_EQ(-1, hw_nand_raw_program(66, zero.data()));
  EXPECT_EQ(-1, hw_nand_raw_erase(1));
  EXPECT_EQ(0x00, raw(64)[0]);  // block 1 untouched by the dead chip
  hw_nand_power_restore();
  EXPECT_EQ(0, hw_nand_raw_erase(1));

  // A torn ECC program reads back uncorrectable.
  Dma w;
  fill_user(w, 5);
  hw_nand_cut_power_after(0, 700);
  w.program(400);
  EXPECT_EQ(HW_NAND_DEV_READY | HW_NAND_DEV_PROGRAM_FAIL, w.dev_status());
  hw_nand_power_restore();
  Dma r;
  r.read(400);
  EXPECT_EQ(expected(0), r.status(0) & 0xF13F);
  EXPECT_EQ(expected(1) | HW_NAND_ST_ECC_FAIL, r.status(1) & 0xF13F);
  EXPECT_EQ(0u, r.erased(1));
}

// A program cut part-way through its cells: the torn prefix whole, every
// later cell holding an arbitrary part of the bits the data clears (never a
// bit the data keeps), the same again for the same seed.
TEST_F(NandModel, ANoisyTearLeavesArbitraryBitsOfTheProgramAfterItsPrefix) {
  std::vector<uint8_t> data(kRaw);
  for (uint32_t i = 0; i < kRaw; i++) data[i] = uint8_t(i * 37 + 11);
  auto tear = [&](uint32_t page, uint32_t torn, uint32_t seed) {
    hw_nand_cut_power_tearing(0, torn, seed);
    EXPECT_EQ(-1, hw_nand_raw_program(page, data.data()));
    hw_nand_power_restore();
    return raw(page);
  };
  const std::vector<uint8_t> a = tear(64, 300, 7);
  uint32_t partial = 0, whole = 0, none = 0;
  for (uint32_t i = 0; i < kRaw; i++) {
    ASSERT_EQ(a[i] & data[i], data[i]) << "octet " << i << " lost a bit the data keeps";
    if (i < 300) {
      ASSERT_EQ(data[i], a[i]) << "octet " << i << " of the prefix";
      continue;
    }
    if (a[i] == data[i]) ++whole;
    else if (a[i] == 0xFF) ++none;
    else ++partial;
  }
  EXPECT_GT(partial, (kRaw - 300) / 4) << "the tail is not a mix of programmed and unprogrammed bits";
  EXPECT_GT(whole + none, 0u);
  ASSERT_EQ(0, hw_nand_raw_erase(1));
  EXPECT_EQ(a, tear(64, 300, 7)) << "the same cut left other cells";
  ASSERT_EQ(0, hw_nand_raw_erase(1));
  EXPECT_NE(a, tear(64, 300, 8)) << "another seed left the same cells";
  // Seed 0 is the clean prefix; torn 0 with a seed tears from the start.
  const std::vector<uint8_t> clean = tear(448, 300, 0);
  EXPECT_EQ(std::vector<uint8_t>(kRaw - 300, 0xFF), std::vector<uint8_t>(clean.begin() + 300, clean.end()));
  const std::vector<uint8_t> from0 = tear(449, 0, 9);
  EXPECT_NE(std::vector<uint8_t>(kRaw, 0xFF), from0);
  EXPECT_NE(data, from0);
}

TEST_F(NandModel, CutWithoutTearLeavesTheErasedBlockAsItWas) {
  std::vector<uint8_t> zero(kRaw, 0x00);
  ASSERT_EQ(0, hw_nand_raw_program(128, zero.data()));
  hw_nand_cut_power_after(0, 0);
  EXPECT_EQ(-1, hw_nand_raw_erase(2));
  EXPECT_EQ(0x00, raw(128)[0]);
  hw_nand_power_restore();
  ASSERT_EQ(0, hw_nand_raw_program(128 + 40, zero.data()));
  hw_nand_cut_power_after(0, 1);  // torn erase: the first half of the pages
  EXPECT_EQ(-1, hw_nand_raw_erase(2));
  EXPECT_EQ(0xFF, raw(128)[0]);
  EXPECT_EQ(0x00, raw(128 + 40)[0]);
}

TEST_F(NandModel, ControlCommandArmsAPowerCutThatEndsTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  hw_nand_register_control_commands();
  EXPECT_NE(std::string::npos, control::execute("nand info").find("\"blocks\":16"));
  EXPECT_NE(std::string::npos, control::execute("nand flip 7 0 1").find("\"ok\":true"));
  EXPECT_NE(std::string::npos, control::execute("nand cut x").find("\"ok\":false"));
  EXPECT_NE(std::string::npos, control::execute("nand cut 1 64 1 2").find("\"ok\":false"));
  EXPECT_NE(std::string::npos, control::execute("nand cut 1 64 9").find("\"noise_seed\":9"));
  EXPECT_NE(std::string::npos, control::execute("nand cut 1 64").find("\"cut_after\":1"));
  std::vector<uint8_t> zero(kRaw, 0x00);
  EXPECT_EQ(0, hw_nand_raw_program(64, zero.data()));
  EXPECT_EXIT(hw_nand_raw_program(65, zero.data()), ::testing::ExitedWithCode(HW_NAND_POWER_CUT_EXIT_CODE),
              "nand: power cut, run ended");
}

TEST(NandModelFile, ImageKeepsCellsAndFlipsAcrossReopenAndRecreatesOnNewGeometry) {
  hw_board_init();
  char dir[] = "/tmp/nand_model_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string path = std::string(dir) + "/nand.img";
  hw_nand_chip chip;
  hw_nand_chip_onfi(&chip, 8);
  ASSERT_EQ(0, hw_nand_open(path.c_str(), &chip));
  std::vector<uint8_t> a(kRaw, 0x5A), b(kRaw);
  ASSERT_EQ(0, hw_nand_raw_program(9, a.data()));
  ASSERT_EQ(0, hw_nand_inject_bitflip(9, 0, 0));
  hw_nand_close();

  ASSERT_EQ(0, hw_nand_open(path.c_str(), &chip));
  ASSERT_EQ(0, hw_nand_raw_read(9, b.data()));
  EXPECT_EQ(0x5B, b[0]);
  EXPECT_EQ(0x5A, b[1]);
  ASSERT_EQ(0, hw_nand_inject_bitflip(9, 0, 0));  // the remembered flip is undone
  ASSERT_EQ(0, hw_nand_raw_read(9, b.data()));
  EXPECT_EQ(0x5A, b[0]);
  hw_nand_close();

  hw_nand_chip_onfi(&chip, 4);
  ASSERT_EQ(0, hw_nand_open(path.c_str(), &chip));
  ASSERT_EQ(0, hw_nand_raw_read(9, b.data()));
  EXPECT_EQ(std::vector<uint8_t>(kRaw, 0xFF), b);
  hw_nand_close();
  std::string rm = "rm -rf " + std::string(dir);
  EXPECT_EQ(0, std::system(rm.c_str()));
}

// Cells never programmed, and blocks erased again, hold no space in the
// image file: they read erased, beside programmed pages, across a reopen.
TEST(NandModelFile, ErasedCellsHoldNoFileSpaceAndReadErasedBesideProgrammedOnes) {
  hw_board_init();
  char dir[] = "/tmp/nand_model_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string path = std::string(dir) + "/nand.img";
  const auto allocated = [&] {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? (long)st.st_blocks * 512 : -1L;
  };
  const std::vector<uint8_t> erased(kRaw, 0xFF);
  std::vector<uint8_t> a(kRaw, 0x5A), b(kRaw);
  hw_nand_chip chip;
  hw_nand_chip_onfi(&chip, 8);
  ASSERT_EQ(0, hw_nand_open(path.c_str(), &chip));
  const long empty = allocated();
  for (uint32_t p = 64; p < 128; p++) ASSERT_EQ(0, hw_nand_raw_program(p, a.data()));
  ASSERT_EQ(0, hw_nand_raw_program(130, a.data()));
  EXPECT_GE(allocated(), empty + 64L * kRaw);
  ASSERT_EQ(0, hw_nand_raw_erase(1));
  EXPECT_LT(allocated(), empty + 2L * 4096 + 2L * kRaw);  // the edges' host pages and page 130's
  for (uint32_t p : {64u, 127u, 129u, 131u}) {
    ASSERT_EQ(0, hw_nand_raw_read(p, b.data()));
    EXPECT_EQ(erased, b) << p;
  }
  hw_nand_close();

  ASSERT_EQ(0, hw_nand_open(path.c_str(), &chip));
  ASSERT_EQ(0, hw_nand_raw_read(130, b.data()));
  EXPECT_EQ(a, b);
  for (uint32_t p : {64u, 129u, 131u}) {
    ASSERT_EQ(0, hw_nand_raw_read(p, b.data()));
    EXPECT_EQ(erased, b) << p;
  }
  // A page programmed next to one kept from the last run leaves it as it was.
  std::vector<uint8_t> c(kRaw, 0x0F);
  ASSERT_EQ(0, hw_nand_raw_program(131, c.data()));
  ASSERT_EQ(0, hw_nand_raw_read(130, b.data()));
  EXPECT_EQ(a, b);
  ASSERT_EQ(0, hw_nand_raw_read(131, b.data()));
  EXPECT_EQ(c, b);
  hw_nand_close();
  std::string rm = "rm -rf " + std::string(dir);
  EXPECT_EQ(0, std::system(rm.c_str()));
}

// A write the cell file refuses (a full disk; here the file size limit
// below the chip's size) fails its program and stops the chip as a power
// cut would: later programs fail, reads go on, and the file holds only what
// it took. In a child: the limit is the process's.
void program_past_the_file_size_limit() {
  hw_board_init();
  hw_nand_set_power_cut_handler(nullptr);  // an earlier case's image handler would end the child
  char dir[] = "/tmp/nand_model_XXXXXX";
  if (!mkdtemp(dir)) std::_Exit(10);
  const std::string path = std::string(dir) + "/nand.img";
  hw_nand_chip chip;
  hw_nand_chip_onfi(&chip, 8);
  const std::vector<uint8_t> a(kRaw, 0x5A);
  const std::vector<uint8_t> erased(kRaw, 0xFF);
  std::vector<uint8_t> b(kRaw);
  if (hw_nand_open(path.c_str(), &chip) != 0 || hw_nand_raw_program(9, a.data()) != 0) std::_Exit(11);
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit was{};
  getrlimit(RLIMIT_FSIZE, &was);
  rlimit low = was;
  low.rlim_cur = 64 * 1024;  // page 200 lies beyond it, page 10 inside
  if (setrlimit(RLIMIT_FSIZE, &low) != 0) std::_Exit(12);
  const int far = hw_nand_raw_program(200, a.data());
  const int after = hw_nand_raw_program(10, a.data());
  setrlimit(RLIMIT_FSIZE, &was);
  if (far != -1) std::_Exit(1);
  if (!hw_nand_power_is_cut() || after != -1) std::_Exit(2);
  if (hw_nand_raw_read(9, b.data()) != 0 || b != a) std::_Exit(3);
  hw_nand_close();
  if (hw_nand_open(path.c_str(), &chip) != 0 || hw_nand_power_is_cut()) std::_Exit(4);
  if (hw_nand_raw_read(10, b.data()) != 0 || b != erased) std::_Exit(5);
  if (hw_nand_raw_read(9, b.data()) != 0 || b != a) std::_Exit(6);
  hw_nand_close();
  std::exit(std::system(("rm -rf " + std::string(dir)).c_str()) == 0 ? 0 : 13);
}

TEST(NandModelFile, AWriteTheCellFileRefusesFailsItsProgramAndStopsTheChip) {
  EXPECT_EXIT(program_past_the_file_size_limit(), ::testing::ExitedWithCode(0),
              "nand: cannot write the cell file: File too large; the chip stops as at a power cut");
}

// ---- image files that cannot be trusted ----------------------------------
// The trailer's layout as the model writes it: the last 8192 octets.
constexpr uint32_t kTrailer = 8192, kTrPageSizeAt = 12, kTrVersionAt = 8, kTrFlipCountAt = 36,
                   kTrFlipsAt = 64;

class NandImageFile : public ::testing::Test {
 protected:
  void SetUp() override {
    hw_board_init();
    ASSERT_NE(nullptr, mkdtemp(dir));
    path = std::string(dir) + "/nand.img";
    hw_nand_chip_onfi(&chip, 8);
    ASSERT_EQ(0, hw_nand_open(path.c_str(), &chip));
    std::vector<uint8_t> a(kRaw, 0x5A);
    ASSERT_EQ(0, hw_nand_raw_program(9, a.data()));
    hw_nand_close();
  }
  void TearDown() override {
    hw_nand_close();
    EXPECT_EQ(0, std::system(("rm -rf " + std::string(dir)).c_str()));
  }
  std::vector<uint8_t> file() { return testsupport::read_file_bytes(path); }
  void put(const std::vector<uint8_t> &b) { ASSERT_TRUE(testsupport::write_file_bytes(path, b)); }
  std::vector<uint8_t> raw_page(uint32_t page) {
    std::vector<uint8_t> b(kRaw);
    EXPECT_EQ(0, hw_nand_raw_read(page, b.data()));
    return b;
  }
  static void put32le(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
  }
  char dir[32] = "/tmp/nand_image_XXXXXX";
  std::string path;
  hw_nand_chip chip{};
};

TEST_F(NandImageFile, DamagedFilesAreRefusedAndLeftAsTheyAre) {
  const std::vector<uint8_t> good = file();
  ASSERT_GT(good.size(), kTrailer);
  const size_t t = good.size() - kTrailer;
  struct Case {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> damage;
  } cases[] = {
      {"cut short", [](std::vector<uint8_t> &b) { b.resize(b.size() - 4096); }},
      {"shorter than a trailer", [](std::vector<uint8_t> &b) { b.resize(100); }},
      {"magic overwritten", [t](std::vector<uint8_t> &b) { b[t] ^= 0xFF; }},
      {"unknown version", [t](std::vector<uint8_t> &b) { put32le(b, t + kTrVersionAt, 7); }},
      {"impossible page size", [t](std::vector<uint8_t> &b) { put32le(b, t + kTrPageSizeAt, 1234); }},
      {"geometry bigger than the file", [t](std::vector<uint8_t> &b) { put32le(b, t + kTrPageSizeAt, 4096); }},
  };
  for (const auto &c : cases) {
    std::vector<uint8_t> bad = good;
    c.damage(bad);
    put(bad);
    hw_console_clear();
    EXPECT_EQ(-1, hw_nand_open(path.c_str(), &chip)) << c.what;
    EXPECT_EQ(0, hw_nand_is_open()) << c.what;
    EXPECT_TRUE(file() == bad) << c.what << ": the file was changed";
    EXPECT_EQ(1, hw_console_wait_for("damaged image refused", 0)) << c.what;
    hw_nand_close();
  }
  // The sound image still opens with its cells.
  put(good);
  ASSERT_EQ(0, hw_nand_open(path.c_str(), &chip));
  EXPECT_EQ(0x5A, raw_page(9)[0]);
}

// Flip entries that name no cell are dropped and the image kept; a sound
// entry among them still reads back as a corrected flip.
TEST_F(NandImageFile, FlipTableEntriesNamingNoCellAreDroppedAndTheImageKept) {
  struct Case {
    const char *what;
    std::vector<std::pair<uint32_t, uint32_t>> entries;  // page, bit
    uint32_t count;                                       // 0: the entries' count
    uint32_t kept;
  } cases[] = {
      {"bit beyond the page", {{9, 0xFFFFFFF0u}, {9, kRaw * 8}, {9, 3}}, 0, 1},
      {"page beyond the chip", {{8 * 64, 0}, {0xFFFFFFFFu, 1}, {9, 3}}, 0, 1},
      {"repeated entry", {{9, 3}, {9, 3}}, 0, 1},
      {"count beyond the table", {{9, 3}}, 0xFFFFFFFFu, 0},
  };
  const std::vector<uint8_t> good = file();
  const size_t t = good.size() - kTrailer;
  for (const auto &c : cases) {
    std::vector<uint8_t> bad = good;
    for (size_t i = 0; i < c.entries.size(); i++) {
      put32le(bad, t + kTrFlipsAt + 8 * i, c.entries[i].first);
      put32le(bad, t + kTrFlipsAt + 8 * i + 4, c.entries[i].second);
    }
    put32le(bad, t + kTrFlipCountAt, c.count ? c.count : (uint32_t)c.entries.size());
    put(bad);
    hw_console_clear();
    ASSERT_EQ(0, hw_nand_open(path.c_str(), &chip)) << c.what;
    EXPECT_EQ(1, hw_console_wait_for("flip table damaged", 0)) << c.what;
    // Programming the page resolves the flips against the cells: no entry
    // may point outside them (the sanitizer watches).
    std::vector<uint8_t> zero(kRaw, 0x00);
    ASSERT_EQ(0, hw_nand_raw_program(9, zero.data())) << c.what;
    hw_nand_close();
    const std::vector<uint8_t> after = file();
    const uint32_t n = (uint32_t)after[t + kTrFlipCountAt] | (uint32_t)after[t + kTrFlipCountAt + 1] << 8;
    EXPECT_LE(n, c.kept) << c.what;
    put(good);
  }
}

// The table for each part: the earlier part's file system runs to the end
// of the device; the board's part keeps it that size and has the update's
// partitions behind it. No two partitions share a block, and each lies on
// the chip.
TEST(NandModelPtable, BootPartitionTableOfEachPart) {
  struct Part {
    void (*chip)(hw_nand_chip *);
    uint32_t entries;
    uint32_t efs_length;
  };
  for (const Part &p : {Part{hw_nand_chip_earlier, 9, 0xFFFFFFFFu}, Part{hw_nand_chip_default, 16, HW_NAND_EFS2APPS_BLOCKS}}) {
    hw_board_init();
    hw_nand_chip chip;
    p.chip(&chip);
    ASSERT_EQ(0, hw_nand_open(nullptr, &chip));
    uint8_t t[HW_NAND_PTABLE_MAX_BYTES];
    const uint32_t n = hw_nand_boot_ptable(t, sizeof t, 0);
    auto le = [&](uint32_t o) { return (uint32_t)(t[o] | t[o + 1] << 8 | t[o + 2] << 16 | (uint32_t)t[o + 3] << 24); };
    ASSERT_EQ(16u + p.entries * 28u, n) << chip.blocks;
    EXPECT_EQ(0x55EE73AAu, le(0));
    EXPECT_EQ(0xE35EBDDBu, le(4));
    EXPECT_EQ(4u, le(8));
    EXPECT_EQ(p.entries, le(12));
    std::vector<int> owner(chip.blocks, -1);
    bool update = false;
    for (uint32_t i = 0; i < p.entries; i++) {
      const uint8_t *e = t + 16 + i * 28;
      const std::string name(reinterpret_cast<const char *>(e), strnlen(reinterpret_cast<const char *>(e), 16));
      const uint32_t first = le(16 + i * 28 + 16), len = le(16 + i * 28 + 20);
      const uint32_t end = len == 0xFFFFFFFFu ? chip.blocks : first + len;
      ASSERT_LE(end, chip.blocks) << name;
      for (uint32_t b = first; b < end; b++) {
        EXPECT_EQ(-1, owner[b]) << name << " shares block " << b;
        owner[b] = (int)i;
      }
      if (name == "efs2apps") {
        EXPECT_EQ(p.efs_length, len);
      } else if (name == "0:APPS") {
        EXPECT_EQ(HW_NAND_GOLDEN_START, end);
      } else if (name == HW_NAND_GOLDEN_PARTITION) {
        EXPECT_EQ(HW_NAND_SPARE_START, end);
      } else if (name == "ico" && p.entries == 16) {
        // The calibration partition: its NV file ends 1.125 MiB in, after
        // the reserve.
        EXPECT_EQ(HW_NAND_CAL_START, first);
        EXPECT_GE((len - len / 33 - 1) * 128u * 1024u, 0x120000u);
      } else if (name == "ico") {
        EXPECT_EQ(HW_NAND_ICO_BLOCK, first);
      }
      // scrub: at least the backup area, a package area and the delta
      // engine's 20 backup sectors, after the 1-in-33 reserve.
      if (name == HW_NAND_SCRUB_PARTITION) {
        EXPECT_GE((len - len / 33 - 1) * 128u * 1024u, 0x680000u + 40u * 128u * 1024u);
        EXPECT_GE((len - len / 33 - 1) * 128u * 1024u - 0x680000u - 20u * 128u * 1024u, 16u << 20)
            << "a 16 MiB package";
      }
      update = update || name == HW_NAND_FOTA_STAT_PARTITION;
    }
    EXPECT_EQ(p.entries == 16, update);
    EXPECT_EQ(0u, hw_nand_boot_ptable(t, 20, 0));
    hw_nand_close();
  }
}

// An image of the earlier part keeps its part when the board's part is
// asked for; a new image gets the board's part.
TEST(NandModelFile, EarlierPartImageKeepsItsPart) {
  hw_board_init();
  char dir[] = "/tmp/nand_model_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string old_img = std::string(dir) + "/old.img", new_img = std::string(dir) + "/new.img";
  hw_nand_chip earlier;
  hw_nand_chip_earlier(&earlier);
  ASSERT_EQ(0, hw_nand_open(old_img.c_str(), &earlier));
  std::vector<uint8_t> a(kRaw, 0x5A), b(kRaw);
  ASSERT_EQ(0, hw_nand_raw_program(9, a.data()));
  hw_nand_close();
  ASSERT_EQ(0, hw_nand_open(old_img.c_str(), nullptr));
  EXPECT_EQ(HW_NAND_EARLIER_BLOCKS, hw_nand_chip_info()->blocks);
  EXPECT_EQ(0, hw_nand_created());
  ASSERT_EQ(0, hw_nand_raw_read(9, b.data()));
  EXPECT_EQ(a, b);
  hw_nand_close();
  ASSERT_EQ(0, hw_nand_open(new_img.c_str(), nullptr));
  EXPECT_EQ(HW_NAND_BOARD_BLOCKS, hw_nand_chip_info()->blocks);
  hw_nand_close();
  EXPECT_EQ(0, std::system(("rm -rf " + std::string(dir)).c_str()));
}

// Partitions as the boot ROM and a production programmer reach them: by
// name (case and "0:" aside), over the good blocks only, through the ECC
// layout; a flip within the strength is corrected, a torn page is not
// data, and production programming costs no operation of the statistics.
TEST(NandModelPartition, ProgramAndReadOverGoodBlocksByName) {
  hw_board_init();
  hw_nand_chip chip;
  hw_nand_chip_default(&chip);
  chip.factory_bad[0] = HW_NAND_APPS_START + 1;
  chip.factory_bad_count = 1;
  ASSERT_EQ(0, hw_nand_open(nullptr, &chip));
  uint8_t t[HW_NAND_PTABLE_MAX_BYTES];
  const uint32_t tn = hw_nand_boot_ptable(t, sizeof t, 0);
  uint32_t first = 0, blocks = 0;
  ASSERT_EQ(0, hw_nand_partition_find(t, tn, "APPS", &first, &blocks));
  EXPECT_EQ(HW_NAND_APPS_START, first);
  EXPECT_EQ(0, hw_nand_partition_find(t, tn, "0:T_FOTA_STAT", nullptr, nullptr));
  EXPECT_EQ(-1, hw_nand_partition_find(t, tn, "0:NONE", nullptr, nullptr));
  uint64_t size = 0;
  ASSERT_EQ(0, hw_nand_partition_size(t, tn, "apps", &size));
  EXPECT_EQ((uint64_t)(blocks - 1) * 64 * kPage, size);
  const uint32_t block = 64 * kPage;
  std::vector<uint8_t> data(2 * block + 100);
  for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 7 + i / 2048);
  hw_nand_stats before{}, after{};
  hw_nand_get_stats(&before);
  ASSERT_EQ(0, hw_nand_partition_program(t, tn, "0:apps", 0, data.data(), (uint32_t)data.size()));
  hw_nand_get_stats(&after);
  EXPECT_EQ(before.programs, after.programs);
  EXPECT_EQ(before.erases, after.erases);
  // Logical block 1 is the third physical one: the bad block is passed over.
  std::vector<uint8_t> raw(kRaw), page(kPage);
  ASSERT_EQ(0, hw_nand_raw_read((HW_NAND_APPS_START + 1) * 64, raw.data()));
  EXPECT_EQ(0x00, raw[kPage]);
  EXPECT_EQ(0, hw_nand_read_ecc_page((HW_NAND_APPS_START + 2) * 64, page.data(), kPage));
  EXPECT_EQ(0, std::memcmp(page.data(), data.data() + block, kPage));
  std::vector<uint8_t> back(data.size());
  ASSERT_EQ(0, hw_nand_partition_read(t, tn, "apps", 0, back.data(), (uint32_t)back.size()));
  EXPECT_EQ(data, back);
  // Across a page boundary, the rest of the last page erased.
  uint8_t mid[8];
  ASSERT_EQ(0, hw_nand_partition_read(t, tn, "apps", 2 * block + 96, mid, sizeof mid));
  EXPECT_EQ(0, std::memcmp(mid, data.data() + 2 * block + 96, 4));
  EXPECT_EQ(std::vector<uint8_t>(4, 0xFF), std::vector<uint8_t>(mid + 4, mid + 8));
  const uint32_t last = (HW_NAND_APPS_START + 3) * 64;
  EXPECT_EQ(1, hw_nand_read_ecc_page(last + 1, page.data(), kPage));
  ASSERT_EQ(0, hw_nand_inject_bitflip(last, 10, 3));
  ASSERT_EQ(0, hw_nand_read_ecc_page(last, page.data(), kPage));
  EXPECT_EQ(0, std::memcmp(page.data(), data.data() + 2 * block, 100));
  // A page cut short in its program reads as no data.
  hw_nand_set_power_cut_handler(nullptr);
  hw_nand_cut_power_after(0, 600);
  EXPECT_NE(0, hw_nand_program_ecc_page(last + 2, data.data(), kPage));
  hw_nand_power_restore();
  EXPECT_EQ(-1, hw_nand_read_ecc_page(last + 2, page.data(), kPage));
  // A block's pages are read as one run: the flip corrected in it, and a
  // torn page among them fails the whole read.
  ASSERT_EQ(0, hw_nand_partition_read(t, tn, "apps", 0, back.data(), (uint32_t)back.size()));
  EXPECT_EQ(data, back);
  std::vector<uint8_t> run(3 * kPage);
  EXPECT_EQ(-1, hw_nand_partition_read(t, tn, "apps", 2 * block, run.data(), (uint32_t)run.size()));
  EXPECT_EQ(-1, hw_nand_partition_program(t, tn, "none", 0, data.data(), 10));
  hw_nand_close();
}

}  // namespace
