// A fault in the kernel's own mode ends the run from its signal handler;
// the record the kernel keeps on the way out is the next boot's crash, on
// its console and through "crash". Records that are not the kernel's are
// no crash.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crash_dump.h"
#include "crash_store.h"
#include "hw/hw.h"
#include "kernel_harness.h"
#include "plix.h"
#include "zelt_txm.h"

namespace {

namespace fs = std::filesystem;

bool has(const std::string &s, const std::string &text) { return s.find(text) != std::string::npos; }

// The first call passes no buffer and only gets the size to allocate, plus one spare byte; the
// second call's return value trims the string to what was copied.
std::string console() {
  std::string out(hw_console_snapshot(nullptr, 0) + 1, '\0');
  out.resize(hw_console_snapshot(out.data(), out.size()));
  return out;
}

// Owns a fresh temporary directory for the lifetime of the object; path is empty if it could not
// be made.
struct StateDir {
  std::string path;
  StateDir() {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/kabort_XXXXXX";
    path = mkdtemp(tmpl) ? tmpl : "";
  }
  ~StateDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The temporary stream closes at the end of its statement, so the bytes are in the file on return.
// Empty bytes still create a file, of length zero.
void put(const std::string &file, const std::vector<uint8_t> &bytes) {
  fs::create_directories(fs::path(file).parent_path());
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
}

}  // namespace

TEST(KernelAbortRecordDeathTest, AKernelFaultIsTheNextBootsCrash) {
  StateDir state;
  ASSERT_FALSE(state.path.empty());
  // The statement runs in a child process, so only what it leaves under state.path reaches the
  // boots below. The child must be forked here, with the path already chosen: one that reran the
  // test from its start would make another directory.
  EXPECT_DEATH(
      {
        boot_crash::on_boot(state.path);
        ktest::run_in_kernel([] {
          zelt_txm_module_manager();
          plix_handler_table_init();
          *reinterpret_cast<volatile uint32_t *>(uintptr_t{0x10}) = 1;
        });
      },
      "kernel abort: code 5");

  // Drops earlier console text, so the record line checked below can only come from this boot.
  hw_console_clear();
  boot_crash::on_boot(state.path);
  const std::string crash = boot_crash::last_crash_json();
  // Address 16 is the 0x10 the child stored to.
  for (const char *want : {"\"present\":true", "\"kind\":\"kernel_abort\"", "\"this_boot\":true", "\"code\":5",
                           "\"fault_address\":16"})
    EXPECT_TRUE(has(crash, want)) << want << " missing in " << crash;
  EXPECT_FALSE(has(crash, "\"thread\":\"\"")) << "the faulting thread is named: " << crash;
  EXPECT_TRUE(has(console(), "boot: kernel abort record: code 5, thread \"")) << console();
  EXPECT_TRUE(fs::exists(fs::path(state.path) / "crash" / "last" / "abort.bin"));
  EXPECT_FALSE(fs::exists(fs::path(state.path) / "crash" / "abort.bin")) << "taken once";

  // The boot after it still answers the last crash, not as its own.
  boot_crash::on_boot(state.path);
  const std::string again = boot_crash::last_crash_json();
  EXPECT_TRUE(has(again, "\"kind\":\"kernel_abort\"") && has(again, "\"this_boot\":false")) << again;
}

TEST(KernelAbortRecord, ARecordThatIsNotTheKernelsIsNoCrash) {
  std::vector<uint8_t> good(BOOT_KABORT_BYTES, 0);
  const uint32_t magic = BOOT_KABORT_MAGIC;
  // Lowest byte first: i = 1 stores bits 8 to 15.
  for (int i = 0; i < 4; i++) good[BOOT_KABORT_OFF_MAGIC + i] = (uint8_t)(magic >> (8 * i));
  std::vector<uint8_t> foreign = good;
  // Flipping every bit of one byte guarantees a mismatch, whatever the magic is.
  foreign[BOOT_KABORT_OFF_MAGIC] ^= 0xFF;
  const struct {
    const char *name;
    std::vector<uint8_t> bytes;
    bool crash;
  } cases[] = {
      {"whole", good, true},
      {"short", std::vector<uint8_t>(good.begin(), good.begin() + 20), false},
      {"long", [&] { auto b = good; b.push_back(0); return b; }(), false},
      {"foreign", foreign, false},
      {"empty", {}, false},
  };
  for (const auto &c : cases) {
    // A new directory for each case, so no record or saved crash carries over from the one before.
    StateDir state;
    put(state.path + "/crash/abort.bin", c.bytes);
    boot_crash::on_boot(state.path);
    const std::string crash = boot_crash::last_crash_json();
    EXPECT_EQ(c.crash, has(crash, "\"kind\":\"kernel_abort\"")) << c.name << ": " << crash;
    EXPECT_EQ(c.crash, has(crash, "\"present\":true")) << c.name << ": " << crash;
  }
}
