// The configuration selector driven as the start drives it: item files laid
// into a fresh file system, the platform's chip id and the chip registers
// set, then the items read, the composition chosen and the device
// parameters built. The stack start is a seam here: the test sees the
// options the selector hands it.
#include <gtest/gtest.h>


#include <cstring>
#include <string>
#include <vector>

#include "efs_api_harness.h"
#include "hsu_conf_sel.h"
#include "hw/hw.h"
#include "hw/usb_dcd.h"
#include "kernel_harness.h"

namespace {

constexpr uint32_t kChipRegsPa = HW_USB_CHIP_BASE, kChipConfigPa = HW_USB_CHIP_BASE + 0x070u,
                   kChipSerialPa = HW_USB_CHIP_BASE + 0x134u;

// These tests set the chip configuration word and serial number the
// selector reads: they lay plain memory where the chip's registers sit
// before the board is laid out, which then leaves the model's chip window
// out.
class ChipRegistersAsMemory : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(hw_phys_add_ram(kChipRegsPa, HW_USB_CHIP_SIZE), 0); }
};
const auto *const kChipRegs = ::testing::AddGlobalTestEnvironment(new ChipRegistersAsMemory);
constexpr uint32_t kImemBase = 0x08600000u, kImemBytes = 0x00029000u;
constexpr const char *kListFile = "/nv/item_files/conf/hsusb0.conf";

uint32_t g_chip_id = 388;
int chip_source(uint32_t *chip_id, uint32_t *word) {
  *chip_id = g_chip_id;
  *word = 0x1234;
  return 0;
}

// The always-on memory as a window of words; the USB BAM's pipe memory in
// it may be RAM of the board's already, which then shadows it.
uint32_t g_imem[kImemBytes / 4];
uint32_t imem_read(void *, uint32_t off) { return g_imem[off / 4]; }
void imem_write(void *, uint32_t off, uint32_t v) { g_imem[off / 4] = v; }

void map_chip() {
  static const int mapped = hw_mmio_add(kImemBase, kImemBytes, imem_read, imem_write, nullptr);
  ASSERT_EQ(mapped, 0);
  hw_write32(kChipConfigPa, 0);
  hw_write32(kChipSerialPa, 0);
}

std::string item_path(uint32_t id) { return hsu_conf_sel_nv_item_get(id)->path; }

void put_item(uint32_t id, std::vector<uint8_t> bytes) {
  ASSERT_GE(efs_put(item_path(id).c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()),
                    EFS_O_CREAT | EFS_O_AUTODIR, 0777),
            0);
}

// One byte of an item file, -1 when it cannot be read as one byte.
int item_byte(uint32_t id) {
  uint8_t b = 0;
  return efs_get(item_path(id).c_str(), &b, 1) == 1 ? b : -1;
}

// A fresh start's inputs: no item files, no list file, platform 0.
void clean_start(uint32_t chip_id = 388) {
  map_chip();
  for (uint32_t id = 0; id < HSU_NV_ITEM_COUNT; ++id) efs_unlink(item_path(id).c_str());
  efs_unlink(kListFile);
  g_chip_id = chip_id;
  hsu_platform_set_source(chip_source);
  hsu_conf_sel_set_vendor_id(HSU_VENDOR_ID_PLACEHOLDER);
}

// The start's first half: platform, items, composition.
const hsu_comp_info *choose() {
  hsu_platform_init();
  hsu_conf_sel_nv_write_conf_files();
  hsu_conf_sel_nv_read_all();
  return hsu_conf_sel_choose_composition();
}

std::string read_text(const char *path) {
  char buf[2048];
  const int fd = efs_open(path, EFS_O_RDONLY, 0);
  if (fd < 0) return "<missing>";
  const int n = efs_read(fd, buf, sizeof buf);
  efs_close(fd);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

TEST(HsuConfSelItems, NoFilesGiveDefaultsAndTheListFile) {
  efsapi::run([] {
    clean_start();
    choose();
    for (uint32_t id = 0; id < HSU_NV_ITEM_COUNT; ++id) {
      const hsu_conf_sel_nv_item *it = hsu_conf_sel_nv_item_get(id);
      if (id == HSU_NV_DEVICE_COMPOSITION) continue;  // rewritten with the default
      EXPECT_EQ(it->value, it->default_value) << it->path;
    }
    std::string expect;
    for (uint32_t id = 0; id < HSU_NV_ITEM_COUNT; ++id) expect += item_path(id) + "\n";
    EXPECT_EQ(read_text(kListFile), expect);
    EXPECT_EQ(hsu_conf_sel_nv_lpm_allowed(), 1);
  });
}

TEST(HsuConfSelItems, ListFileRewrittenOnlyWhenItsLengthDiffers) {
  efsapi::run([] {
    clean_start();
    hsu_conf_sel_nv_write_conf_files();
    const std::string good = read_text(kListFile);
    // Same length, other text: kept as it is.
    std::string same_len(good.size(), 'x');
    ASSERT_EQ(efsapi::put_file(kListFile, same_len), 0);
    hsu_conf_sel_nv_write_conf_files();
    EXPECT_EQ(read_text(kListFile), same_len);
    // Shorter: written again.
    ASSERT_EQ(efsapi::put_file(kListFile, "short\n"), 0);
    hsu_conf_sel_nv_write_conf_files();
    EXPECT_EQ(read_text(kListFile), good);
  });
}

TEST(HsuConfSelItems, FileContentsBecomeValues) {
  struct Case {
    uint32_t id;
    std::vector<uint8_t> bytes;
    uint32_t expect;
  };
  const Case cases[] = {
      {HSU_NV_IGNORE_DTR_DROP, {0x05}, 1},               // non-zero stored as 1
      {HSU_NV_USB_CORE_SELECT, {0x07}, 0},               // never read
      {HSU_NV_REMOTE_WAKEUP_DELAY, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
      {HSU_NV_ECM_RX_DSM_ITEM_CNT, {0x10}, 25},          // wrong size: default
      {HSU_NV_DISABLE_SLEEP_VOTING, {0x00, 0x00}, 1},    // wrong size: default
      {HSU_NV_PERFORMANCE_SETTINGS, {0x00}, 0},
      {HSU_NV_PHY_CONFIG, {}, 0xFFFFFFFFu},              // empty: default
  };
  efsapi::run([&] {
    for (const Case &c : cases) {
      clean_start();
      put_item(c.id, c.bytes);
      choose();
      EXPECT_EQ(hsu_conf_sel_nv_value(c.id), c.expect) << item_path(c.id);
    }
    clean_start();
    put_item(HSU_NV_DISABLE_LPM, {1});
    choose();
    EXPECT_EQ(hsu_conf_sel_nv_lpm_allowed(), 0);
  });
}

TEST(HsuConfSelPlatform, ChipIdSelectsTheRecord) {
  struct Case {
    uint32_t chip;
    uint8_t kind, default_nv, ss_phy_disabled;
  };
  const Case cases[] = {{388, 0, 0x80, 0}, {15, 4, 0x00, 1}, {16, 5, 0x01, 0}};
  efsapi::run([&] {
    for (const Case &c : cases) {
      clean_start(c.chip);
      choose();
      const hsu_platform_info_t *p = hsu_platform_get_info();
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->kind, c.kind);
      EXPECT_EQ(p->state, 0);
      EXPECT_EQ(p->platform_info, 0x1234u);
      EXPECT_EQ(hsu_conf_sel_default_nv_value(), c.default_nv);
      EXPECT_EQ(hsu_conf_sel_nv_value(HSU_NV_SS_PHY_DISABLED), c.ss_phy_disabled);
      EXPECT_EQ(hsu_conf_sel_get_cur_comp()->nv_value, c.default_nv) << c.chip;
    }
  });
}

TEST(HsuConfSelChoice, StoredValueOrTheDefaultWrittenBack) {
  struct Case {
    int stored;  // -1: no item file
    uint8_t comp_id;
    uint16_t product;
    int file_after;
  };
  const Case cases[] = {
      {-1, 0x3D, 0x110A, 0x80},   // missing
      {0x54, 0x3D, 0x110A, 0x80}, // treated as missing
      {0x4F, 0x3D, 0x110A, 0x80},
      {0xFF, 0x3D, 0x110A, 0x80}, // the disabled record does not count
      {0x99, 0x3D, 0x110A, 0x80}, // no such record
      {0x37, 0x3D, 0x110A, 0x80}, // lists kind 13: unusable
      {0x3D, 0x3D, 0x110A, 0x80}, // composition 0x2D lists kind 13 too
      {0x83, 0x41, 0x110B, 0x83},
      {0x56, 0x40, 0x90FB, 0x56},
      {0x0F, 0x06, 0x900B, 0x0F},
      {0x80, 0x3D, 0x110A, 0x80},
  };
  efsapi::run([&] {
    for (const Case &c : cases) {
      clean_start();
      if (c.stored >= 0) put_item(HSU_NV_DEVICE_COMPOSITION, {static_cast<uint8_t>(c.stored)});
      const hsu_comp_info *comp = choose();
      ASSERT_NE(comp, nullptr);
      EXPECT_EQ(comp->id, c.comp_id) << "stored " << c.stored;
      EXPECT_EQ(comp->product_id, c.product);
      EXPECT_EQ(item_byte(HSU_NV_DEVICE_COMPOSITION), c.file_after) << "stored " << c.stored;
      EXPECT_EQ(hsu_conf_sel_device_composition(), c.file_after);
    }
  });
}

TEST(HsuConfSelChoice, ChipConfigurationPicksItsOwnDefault) {
  efsapi::run([] {
    clean_start();
    hw_write32(kChipConfigPa, 1u << 1);  // bits 1-5 read 1
    EXPECT_EQ(choose()->nv_value, 0x42);
    EXPECT_EQ(item_byte(HSU_NV_DEVICE_COMPOSITION), 0x42);
    clean_start();
    hw_write32(kChipConfigPa, 3u << 1);  // bits 1-5 read 3: the platform's default
    EXPECT_EQ(choose()->nv_value, 0x80);
  });
}

TEST(HsuConfSelChoice, DefaultUpdateRefusesValuesFrom255) {
  efsapi::run([] {
    clean_start();
    hsu_platform_init();
    hsu_conf_sel_comp_utils_update_default_comp_nv_value(255);
    hsu_conf_sel_comp_utils_update_default_comp_nv_value(0x1000);
    EXPECT_EQ(hsu_conf_sel_default_nv_value(), 0x80);
    hsu_conf_sel_comp_utils_update_default_comp_nv_value(0x83);
    EXPECT_EQ(hsu_conf_sel_default_nv_value(), 0x83);
  });
}

// Every record the selector may pick passes the check and gives the core
// 1 to 9 function-driver instances; every record listing kind 13 (and the
// two of item values 0x4F and 0x54) is never picked. A wrong count in the table would stop the system at start.
TEST(HsuConfSelTable, SelectableRecordsPassTheCheck) {
  efsapi::run([] {
    clean_start();
    uint32_t selectable = 0, refused = 0;
    for (const hsu_comp_info &c : hsu_comp_table) {
      if (!c.enabled) continue;
      EXPECT_EQ(hsu_conf_sel_comp_by_nv_value(c.nv_value), &c);
      bool kind13 = false;
      for (uint8_t k : c.ifaces) kind13 = kind13 || k == HSU_IFACE_NO_CLASS_13;
      clean_start();
      put_item(HSU_NV_DEVICE_COMPOSITION, {c.nv_value});
      const hsu_comp_info *chosen = choose();
      if (kind13) refused++;
      if (kind13 || c.nv_value == 0x4F || c.nv_value == 0x54) {
        EXPECT_EQ(chosen->id, 0x3D) << std::hex << int(c.id);
        continue;
      }
      EXPECT_EQ(chosen, &c) << std::hex << int(c.id);
      EXPECT_EQ(hsu_conf_sel_build_device_params(chosen), 0);
      selectable++;
    }
    EXPECT_EQ(refused, 13u);  // the records the table lists with kind 13
    EXPECT_GT(selectable, 0u);
  });
}

TEST(HsuConfSelInstances, NumberedWithinTheirClass) {
  efsapi::run([] {
    clean_start();
    put_item(HSU_NV_DEVICE_COMPOSITION, {0x23});  // DIAG, SER4, VEXA, 15
    ASSERT_EQ(choose()->id, 0x13);
    EXPECT_EQ(hsu_conf_sel_iface_instance(DIAG_HSU_IFACE), 0);
    EXPECT_EQ(hsu_conf_sel_iface_instance(SER4_HSU_IFACE), 1);
    EXPECT_EQ(hsu_conf_sel_iface_instance(NMEA_HSU_IFACE), HSU_INSTANCE_NONE);
    EXPECT_EQ(hsu_conf_sel_iface_instance(VEXA_HSU_IFACE), 0);
    EXPECT_EQ(hsu_conf_sel_iface_instance(CSVT_HSU_IFACE), HSU_INSTANCE_NONE);
    EXPECT_EQ(hsu_conf_sel_iface_instance(15), 0);
  });
}

TEST(HsuConfSelInstances, NetworkInstancesLeaveOutKinds25And26) {
  struct Case {
    uint8_t nv;
    uint8_t net;
    int ecm1_is_net, standard_ecm;
  };
  const Case cases[] = {
      {0x39, 2, 1, 0},  // 15, 16, 26
      {0x43, 2, 1, 0},  // 15, 27
      {0x45, 1, 0, 0},  // 15
      {0x0F, 1, 0, 1},  // composition 0x06
      {0x83, 1, 0, 1},  // composition 0x41
      {0x19, 5, 1, 0},  // five network functions: only the first two count
      {0x56, 0, 0, 0},
  };
  efsapi::run([&] {
    for (const Case &c : cases) {
      clean_start();
      put_item(HSU_NV_DEVICE_COMPOSITION, {c.nv});
      ASSERT_EQ(choose()->nv_value, c.nv);
      EXPECT_EQ(hsu_conf_sel_num_net_instances(), c.net) << std::hex << int(c.nv);
      EXPECT_EQ(hsu_conf_sel_ecm_instance_is_net(0), c.net > 0);
      EXPECT_EQ(hsu_conf_sel_ecm_instance_is_net(1), c.ecm1_is_net);
      EXPECT_EQ(hsu_conf_sel_ecm_instance_is_net(2), 0);
      EXPECT_EQ(hsu_conf_sel_is_standard_ecm(), c.standard_ecm);
    }
  });
}

TEST(HsuConfSelInstances, BadKindsAndBadCountsStop) {
  struct Case {
    const char *name;
    void (*body)();
  };
  static hsu_comp_info miscounted;
  const Case cases[] = {
      {"kind 0", [] { hsu_conf_sel_iface_instance(0); }},
      {"kind 30", [] { hsu_conf_sel_iface_instance(30); }},
      {"counts", [] {
         miscounted = *hsu_conf_sel_comp_by_nv_value(0x80);
         miscounted.num_acm = 1;
         hsu_conf_sel_comp_validate(&miscounted);
       }},
      {"kind 13 counted as ACM", [] {
         hsu_conf_sel_comp_validate(hsu_conf_sel_comp_by_nv_value(0x37));
       }},
  };
  ktest::expect_each_fatal_in_kernel(cases);
}

TEST(HsuConfSelDevice, ParametersOfTheChosenComposition) {
  efsapi::run([] {
    clean_start();
    hw_write32(kChipSerialPa, 0x00A1B2C3u);
    const hsu_comp_info *comp = choose();
    ASSERT_EQ(hsu_conf_sel_build_device_params(comp), 0);
    const device_params_t *p = hsu_conf_sel_device_params();
    ASSERT_NE(p->dev_info, nullptr);
    EXPECT_EQ(p->dev_info->vendor, HSU_VENDOR_ID_PLACEHOLDER);
    EXPECT_EQ(p->dev_info->product, 0x110A);
    EXPECT_EQ(p->dev_info->dev_class, 0);
    EXPECT_EQ(p->dev_info->bcd_usb, 0x0200);
    EXPECT_STREQ(p->dev_info->product_name, "Ostrel Zandor");
    EXPECT_STREQ(p->dev_info->product_manufacturer, "Ostrel");
    EXPECT_STREQ(p->dev_info->configuration, "Ostrel Configuration");
    EXPECT_STREQ(p->dev_info->product_serial, "a1b2c3");
    ASSERT_EQ(p->num_of_configs, 1);
    const config_param_t &cfg = p->config_param[0];
    EXPECT_STREQ(cfg.config_name, "USB3.0 configuration 0");
    EXPECT_EQ(cfg.attributes, CONFIG_SELF_POWERED | CONFIG_REMOTE_WAKEUP);
    EXPECT_EQ(cfg.max_power, 250);
    ASSERT_EQ(cfg.num_of_fd_instances, 3);
    const uint8_t want[3][2] = {{FD_OBEX, 1}, {FD_ACM, 2}, {FD_ECM, 1}};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(cfg.fd_instances[i].type, want[i][0]);
      EXPECT_EQ(cfg.fd_instances[i].count, want[i][1]);
    }
    uint16_t reply = 7;
    EXPECT_EQ(p->vendor_in(0x81, 0, 0, nullptr, 0, &reply), 0);
    EXPECT_EQ(reply, 0);
    EXPECT_EQ(p->vendor_in(0x80, 0, 0, nullptr, 0, &reply), HSU_ENOTSUP);
    EXPECT_EQ(p->get_string, nullptr);
    EXPECT_EQ(p->vendor_out_setup, nullptr);

    hsu_conf_sel_set_vendor_id(HSU_VENDOR_ID_PLACEHOLDER - 1);
    ASSERT_EQ(hsu_conf_sel_build_device_params(comp), 0);
    EXPECT_EQ(p->dev_info->vendor, HSU_VENDOR_ID_PLACEHOLDER - 1);
  });
}

TEST(HsuConfSelDevice, ClassAndProductStringFollowTheKind) {
  struct Case {
    uint8_t nv;
    uint8_t dev_class;
    const char *product;
    uint32_t obex, ecm;
  };
  const Case cases[] = {
      {0x0F, 2, "Ostrel Zandor", 1, 1},   // kind 1: CDC device class
      {0x1E, 0, "Nimbo CDMA Tech", 2, 5}, // kind 6: alternative product
      {0x56, 0, "Ostrel Zandor", 4, 0},   // no network function: no ECM driver
  };
  efsapi::run([&] {
    for (const Case &c : cases) {
      clean_start();
      put_item(HSU_NV_DEVICE_COMPOSITION, {c.nv});
      ASSERT_EQ(hsu_conf_sel_build_device_params(choose()), 0);
      const device_params_t *p = hsu_conf_sel_device_params();
      EXPECT_EQ(p->dev_info->dev_class, c.dev_class);
      EXPECT_STREQ(p->dev_info->product_name, c.product);
      const config_param_t &cfg = p->config_param[0];
      EXPECT_EQ(cfg.fd_instances[0].type, FD_OBEX);
      EXPECT_EQ(cfg.fd_instances[0].count, c.obex);
      const fd_instance_t &last = cfg.fd_instances[cfg.num_of_fd_instances - 1];
      if (c.ecm) {
        EXPECT_EQ(last.type, FD_ECM);
        EXPECT_EQ(last.count, c.ecm);
      } else {
        EXPECT_EQ(last.type, FD_ACM);
      }
    }
  });
}

// The whole start with the stack start as a seam.
const jstart_options_t *g_started = nullptr;
uint32_t g_bring_ups = 0;
int g_post_init_core = -1;
jcontroller_entry_t g_controller{};

TEST(HsuConfSelStart, HsusbStartsTheStackWithThePoolAndParameters) {
  struct Case {
    uint8_t nv;
    uint32_t dun_log;
    uint32_t pool;
    int sharing;
  };
  // The stack's figures and the room for the function drivers' transfer copies.
  const Case cases[] = {{0x80, 0, 73936 + 128 * 1024, 0}, {0x28, 1, 90320 + 128 * 1024, 1}};
  efsapi::run([&] {
    for (const Case &c : cases) {
      clean_start();
      put_item(HSU_NV_DEVICE_COMPOSITION, {c.nv});
      if (c.dun_log) put_item(HSU_NV_DUN_LOG_ENABLED, {1, 0, 0, 0});
      hw_write32(kChipSerialPa, 0xBEEF);
      g_started = nullptr;
      g_bring_ups = 0;
      g_post_init_core = -1;
      hsu_conf_sel_seams_t s{};
      s.bring_up = [](uint32_t core) {
        EXPECT_EQ(core, 0u);
        g_bring_ups++;
        return 0;
      };
      s.start_stack = [](const jstart_options_t *o) {
        g_started = o;
        g_controller = o->controllers[0];
        return 0;
      };
      s.vbus_start = [] {};
      s.power_init = [] {};
      hsu_conf_sel_set_seams(&s);
      hsu_register_post_init([](uint32_t core) { g_post_init_core = static_cast<int>(core); }, 0);
      hsusb();
      hsu_conf_sel_set_seams(nullptr);

      ASSERT_NE(g_started, nullptr);
      EXPECT_EQ(g_bring_ups, 1u);
      EXPECT_EQ(g_started->mem.pool0_size, c.pool);
      EXPECT_NE(g_started->mem.pool0_virt, 0u);
      EXPECT_EQ(g_started->num_controllers, 1);
      EXPECT_EQ(g_controller.kind, 2);
      EXPECT_EQ(g_controller.params, hsu_conf_sel_device_params());
      EXPECT_EQ(hsu_conf_sel_ecm_int_ep_sharing(), c.sharing);
      EXPECT_EQ(hsu_conf_sel_stack_started(), 1);
      EXPECT_EQ(g_post_init_core, 0);

      // The boot-download record: product id, serial and both markers.
      const uint16_t product = hsu_conf_sel_get_cur_comp()->product_id;
      EXPECT_EQ(hw_read32(HSU_DLOAD_RECORD_PA), product);
      EXPECT_EQ(hw_read32(HSU_DLOAD_RECORD_PA + 4), 0x66656562u);  // "beef"
      EXPECT_EQ(hw_read32(HSU_DLOAD_RECORD_PA + 8), 0u);
      EXPECT_EQ(hw_read32(HSU_DLOAD_RECORD_PA + 132), 0x71432909u);
      EXPECT_EQ(hw_read32(HSU_DLOAD_RECORD_PA + 136), 0x61945374u);
    }
  });
}

TEST(HsuConfSelStart, FailedStackStartStops) {
  const struct {
    const char *name;
    void (*body)();
  } cases[] = {{"stack start fails", [] {
                  efsapi::boot();
                  hsu_platform_set_source(chip_source);
                  hsu_conf_sel_seams_t s{};
                  s.start_stack = [](const jstart_options_t *) { return -12; };
                  s.power_init = [] {};
                  hsu_conf_sel_set_seams(&s);
                  hsusb();
                }}};
  ktest::expect_each_fatal_in_kernel(cases);
}

}  // namespace
