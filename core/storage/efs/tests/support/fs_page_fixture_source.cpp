// The page fixture as the file system's device, for tests that run the
// whole file system on the page store: each mount (a remount too) starts a
// fresh fixture instance over the store, which keeps what was written.
#include <cstring>

#include "fs_pm_fixture.h"
#include "hw/page_store.h"
#include "msg.h"
#include "zelt_boot.h"

namespace {

// Store opened when the test opened none (2048-byte pages, 8 MB).
constexpr uint32_t kDefaultPageBytes = 2048;
constexpr uint32_t kDefaultPages = 4096;

fs_pm_fixture g_fixture;
bool g_fixture_up;
// The instance's page buffer comes from the boot's heap: a new boot starts
// without it (the store below keeps what was written).
[[maybe_unused]] const int g_boot_reset = zelt_boot_reset_add([] {
  g_fixture = fs_pm_fixture{};
  g_fixture_up = false;
});

fs_pm_base *open_fixture(uint32_t *page_bytes) {
  if (!hw_page_store_is_open()) {
    MSG_SPRINTF(MSG_SSID_DFLT, MSG_LEGACY_HIGH, "EFS: no flash store, using a RAM store");
    if (hw_page_store_open(nullptr, kDefaultPageBytes, kDefaultPages) != 0) return nullptr;
  }
  if (g_fixture_up) fs_pm_fixture_close(&g_fixture);
  g_fixture = fs_pm_fixture{};
  fs_pm_base *pm = fs_pm_fixture_init(&g_fixture);
  g_fixture_up = pm != nullptr;
  *page_bytes = hw_page_store_page_size();
  return pm;
}

// The next mount looks for the fixture's header copies first.
void erase_headers() {
  const uint32_t page = hw_page_store_page_size();
  if (!page) return;
  static uint8_t erased[FS_PM_FIXTURE_MAX_PAGE];
  std::memset(erased, HW_PAGE_STORE_ERASED, page);
  for (uint32_t p = 0; p < FS_PM_FIXTURE_HEADER_PAGES; p++) hw_page_store_write(p, erased);
}

constexpr efs_device_source kPageFixture{open_fixture, erase_headers};

}  // namespace

extern "C" void efs_use_page_fixture(void) { efs_set_device_source(&kPageFixture); }
