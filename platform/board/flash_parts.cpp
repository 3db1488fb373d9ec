// The board's partitions as production and a test bench reach them: the
// factory application image in a blank "apps", partitions programmed
// before the boot (`appsimage --program`), and the control socket's
// "flash sha256 <partition> [length]" and "flash info".
//
// The prepared factory image: what production leaves on a new chip (its
// bad-block marks and the factory application image, nothing else) is the
// same on every board of a build, and making it (the image's bytes, their
// digest, the ECC of every page) is most of a fresh boot's set-up. So the
// first fresh boot of a build makes it once, on a cell file of its own in
// the host's temporary folder, and every fresh state folder starts as a
// sparse copy of it. A copy is made beside and renamed into place, so
// boots racing to make it each find a whole file or none; the build's
// executable (its inode, size and time) is in the name, so another build
// never takes this one's; making one removes those not written for a day
// (earlier builds'), so the folder does not grow with every build. Without
// the folder, or on any error, the board lays a fresh chip as before.
#include <dirent.h>
#include <fcntl.h>
#include <mbedtls/sha256.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "board_internal.h"
#include "boot/apps_image.h"
#include "hw/nand.h"
#include "run/control.h"

namespace {

std::vector<uint8_t> table() {
  std::vector<uint8_t> t(HW_NAND_PTABLE_MAX_BYTES);
  t.resize(hw_nand_boot_ptable(t.data(), (uint32_t)t.size(), 0));
  return t;
}

bool parse_u64(const std::string &s, uint64_t &out) {
  if (s.empty()) return false;
  char *end = nullptr;
  out = std::strtoull(s.c_str(), &end, 0);
  return end && !*end;
}

// "<tmp>/appsimage-factory/<exe identity>.img", or "" when the executable
// cannot be examined.
std::string prepared_path() {
  struct stat exe{};
  if (::stat("/proc/self/exe", &exe) != 0) return {};
  const char *tmp = std::getenv("TMPDIR");
  const std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/appsimage-factory";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  char name[96];
  std::snprintf(name, sizeof name, "/%llx-%llx-%llx.img", (unsigned long long)exe.st_ino,
                (unsigned long long)exe.st_size, (unsigned long long)exe.st_mtim.tv_sec);
  return dir + name;
}

// Removes the files of dir not written for a day.
void remove_stale(const std::string &dir) {
  constexpr time_t kStaleSeconds = 24 * 3600;
  DIR *d = ::opendir(dir.c_str());
  if (!d) return;
  const time_t now = std::time(nullptr);
  while (const dirent *e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string f = dir + "/" + e->d_name;
    struct stat st{};
    if (::stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtim.tv_sec > kStaleSeconds)
      ::unlink(f.c_str());
  }
  ::closedir(d);
}

// Makes the prepared image at path: a fresh chip on a file of its own, the
// factory image programmed, closed, and renamed into place.
bool make_prepared(const std::string &path) {
  remove_stale(path.substr(0, path.rfind('/')));
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(tmp.c_str());  // the chip model makes its own file there
  if (hw_nand_open(tmp.c_str(), nullptr) != 0) return false;
  board_internal::program_factory_apps();
  hw_nand_close();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

namespace board_internal {

int copy_sparse(const std::string &src, const std::string &dst, bool sync) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return e;
  }
  int err = 0;
  struct stat st{};
  if (::fstat(in, &st) != 0 || ::ftruncate(out, st.st_size) != 0) err = errno;
  std::vector<char> buf(1 << 16);
  for (off_t at = 0; err == 0 && at < st.st_size;) {
    const off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0) break;  // only a hole is left
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) hole = st.st_size;
    // In the kernel where it can (no copy through this process), else
    // through a buffer.
    for (at = data; err == 0 && at < hole;) {
      off_t from = at, to = at;
      const ssize_t moved = ::copy_file_range(in, &from, out, &to, static_cast<size_t>(hole - at), 0);
      if (moved > 0) {
        at += moved;
        continue;
      }
      const size_t want = static_cast<size_t>(hole - at) < buf.size() ? static_cast<size_t>(hole - at) : buf.size();
      const ssize_t n = ::pread(in, buf.data(), want, at);
      if (n <= 0) {
        err = n < 0 ? errno : EIO;
        break;
      }
      if (::pwrite(out, buf.data(), static_cast<size_t>(n), at) != n) err = errno ? errno : EIO;
      at += n;
    }
  }
  if (err == 0 && sync && ::fsync(out) != 0) err = errno;
  ::close(out);
  ::close(in);
  if (err != 0) ::unlink(dst.c_str());
  return err;
}


void lay_prepared_factory_image(const char *image) {
  struct stat st{};
  if (::stat(image, &st) == 0 && st.st_size != 0) return;  // not a new chip
  const std::string prepared = prepared_path();
  if (prepared.empty()) return;
  if (::access(prepared.c_str(), R_OK) != 0 && !make_prepared(prepared)) return;
  ::unlink(image);  // an empty file left by an earlier attempt
  if (copy_sparse(prepared, image, false) != 0) ::unlink(image);
}

void program_factory_apps() {
  const std::vector<uint8_t> t = table();
  uint32_t first = 0;
  if (hw_nand_partition_find(t.data(), (uint32_t)t.size(), "apps", &first, nullptr) != 0) return;
  const hw_nand_chip *chip = hw_nand_chip_info();
  std::vector<uint8_t> page(chip->page_size);
  uint64_t size = 0;
  if (hw_nand_partition_size(t.data(), (uint32_t)t.size(), "apps", &size) != 0 ||
      size < BOOT_APPS_HEADER_BYTES + BOOT_FACTORY_BODY_BYTES)
    return;
  // Blank: the first page of every block the factory image would take is
  // erased. One such page is not enough: a power cut between an update's
  // erase of the first block and its program leaves that block erased and
  // the others holding the half-applied image, which the update agent
  // resumes; the factory image must not be written over it.
  const uint32_t image_bytes = BOOT_APPS_HEADER_BYTES + BOOT_FACTORY_BODY_BYTES;
  const uint32_t block = chip->page_size * chip->pages_per_block;
  for (uint32_t at = 0; at < image_bytes; at += block) {
    if (hw_nand_partition_read(t.data(), (uint32_t)t.size(), "apps", at, page.data(), (uint32_t)page.size()) != 0)
      return;
    for (uint8_t b : page)
      if (b != HW_NAND_ERASED) return;
  }
  std::vector<uint8_t> image(image_bytes);
  boot_factory_image(image.data());
  if (hw_nand_partition_program(t.data(), (uint32_t)t.size(), "apps", 0, image.data(), (uint32_t)image.size()) != 0)
    std::fprintf(stderr, "board: cannot program the factory application image\n");
}

}  // namespace board_internal

extern "C" int board_program_partition(const char *name, uint64_t offset, const void *data, uint32_t len) {
  const std::vector<uint8_t> t = table();
  uint64_t size = 0;
  if (!hw_nand_chip_info() || hw_nand_partition_size(t.data(), (uint32_t)t.size(), name, &size) != 0 ||
      offset > size || len > size - offset)
    return -1;
  return hw_nand_partition_program(t.data(), (uint32_t)t.size(), name, offset, data, len);
}

extern "C" int board_partition_sha256(const char *name, uint64_t length, uint8_t out[32], uint64_t *covered) {
  const std::vector<uint8_t> t = table();
  uint64_t size = 0;
  if (!hw_nand_chip_info() || hw_nand_partition_size(t.data(), (uint32_t)t.size(), name, &size) != 0) return -1;
  if (length == UINT64_MAX) length = size;
  if (length > size) return -1;
  std::vector<uint8_t> chunk(64 * 1024);
  mbedtls_sha256_context c;
  mbedtls_sha256_init(&c);
  bool ok = mbedtls_sha256_starts_ret(&c, 0) == 0;
  for (uint64_t at = 0; ok && at < length; at += chunk.size()) {
    const uint32_t n = length - at < chunk.size() ? (uint32_t)(length - at) : (uint32_t)chunk.size();
    ok = hw_nand_partition_read(t.data(), (uint32_t)t.size(), name, at, chunk.data(), n) == 0 &&
         mbedtls_sha256_update_ret(&c, chunk.data(), n) == 0;
  }
  ok = ok && mbedtls_sha256_finish_ret(&c, out) == 0;
  mbedtls_sha256_free(&c);
  if (covered) *covered = length;
  return ok ? 0 : -1;
}

namespace board_internal {

void flash_control_register() {
  control::register_command(
      "flash",
      "the board's partitions: flash info | flash sha256 <partition> [length] (SHA-256 of the partition's "
      "first length bytes, the good blocks in order; default all)",
      [](const std::vector<std::string> &a, std::string &err) -> std::string {
        if (!hw_nand_chip_info()) {
          err = "the NAND is not open";
          return {};
        }
        if (a.size() == 1 && a[0] == "info") {
          const std::vector<uint8_t> t = table();
          const uint32_t n = t.size() >= 16 ? (uint32_t)t[12] | (uint32_t)t[13] << 8 | (uint32_t)t[14] << 16 | (uint32_t)t[15] << 24 : 0;
          std::string out = "\"blocks\":" + std::to_string(hw_nand_chip_info()->blocks) + ",\"partitions\":[";
          for (uint32_t i = 0; i < n && 16 + (i + 1) * 28 <= t.size(); i++) {
            char name[17] = {};
            std::memcpy(name, t.data() + 16 + i * 28, 16);
            uint32_t first = 0, blocks = 0;
            uint64_t bytes = 0;
            hw_nand_partition_find(t.data(), (uint32_t)t.size(), name, &first, &blocks);
            hw_nand_partition_size(t.data(), (uint32_t)t.size(), name, &bytes);
            out += std::string(i ? "," : "") + "{\"name\":\"" + control::json_escape(name) +
                   "\",\"first_block\":" + std::to_string(first) + ",\"blocks\":" + std::to_string(blocks) +
                   ",\"bytes\":" + std::to_string(bytes) + "}";
          }
          return out + "]";
        }
        uint64_t len = UINT64_MAX;
        if ((a.size() == 2 || a.size() == 3) && a[0] == "sha256" && (a.size() == 2 || parse_u64(a[2], len))) {
          uint8_t d[32];
          uint64_t covered = 0;
          if (board_partition_sha256(a[1].c_str(), len, d, &covered) != 0) {
            err = "no such partition, a length beyond it, or a page that cannot be read";
            return {};
          }
          char hex[65] = {};
          for (int i = 0; i < 32; i++) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
          return "\"partition\":\"" + control::json_escape(a[1]) + "\",\"length\":" + std::to_string(covered) +
                 ",\"sha256\":\"" + hex + "\"";
        }
        err = "usage: flash info | flash sha256 <partition> [length]";
        return {};
      });
}

}  // namespace board_internal
