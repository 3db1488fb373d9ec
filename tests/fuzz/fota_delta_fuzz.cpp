// The delta engine over a RAM flash with an input as the delta: the first
// component is signed again so the input reaches the parsers behind the
// signature check. Whatever the input, the engine answers a code and never
// touches memory outside its working RAM (AddressSanitizer). The engine
// knows no partition's size: offsets a lying delta names can fall outside
// the partition, and the flash port refuses them, as the image's port
// does; an update that was refused that way never reports success.
#include "kd_ram_flash.h"

#include <cstdlib>
#include <cstring>
#include <zlib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static KdRamFlash flash;
  flash = KdRamFlash();
  flash.block_size = 4096;
  flash.image.assign(64 * 1024, 0);
  for (size_t i = 0; i < flash.image.size(); i++) flash.image[i] = uint8_t(i * 131 >> 3);
  flash.backup.assign(8 * 4096, 0xFF);
  flash.delta.assign(data, data + size);
  if (size >= 48) {
    uint32_t n = uint32_t(data[4]) | uint32_t(data[5]) << 8 | uint32_t(data[6]) << 16 | uint32_t(data[7]) << 24;
    if (n >= 4 && n <= size) {
      uint32_t crc = uint32_t(crc32(0, data + 4, uInt(n - 4)));
      std::memcpy(flash.delta.data(), &crc, 4);
    }
  }
  KdRamRun run(flash, 512 << 10, 8);
  const uint32_t rc = run.run();
  if (flash.bad_accesses && rc == KD_OK) std::abort();
  return 0;
}
