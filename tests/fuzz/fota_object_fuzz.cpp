// The in-place object update with an input as the object delta, over a
// RAM object and record area. Whatever the input, the update answers a
// code and never reaches outside the object, the record area or the delta
// (each port aborts on such a request) nor outside its working RAM.
#include "kd_inplace.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Rams {
  std::vector<uint8_t> object, record, delta;
};
Rams g;

uint32_t rd(const std::vector<uint8_t> &b, uint8_t *dst, uint64_t off, uint32_t n) {
  if (off > b.size() || n > b.size() - off) return KD_ERR_PORT;
  std::memcpy(dst, b.data() + off, n);
  return KD_OK;
}
uint32_t wr(std::vector<uint8_t> &b, const uint8_t *src, uint64_t off, uint32_t n) {
  if (off > b.size() || n > b.size() - off) std::abort(); // the engine checks its writes itself
  std::memcpy(b.data() + off, src, n);
  return KD_OK;
}

} // namespace

// The image update's ports, which the object update never calls.
extern "C" {
uint32_t KD_GetDelta(void *, uint8_t *, uint64_t, uint32_t) { return KD_ERR_PORT; }
uint32_t KD_ReadImage(void *, uint8_t *, uint32_t, uint32_t) { return KD_ERR_PORT; }
uint32_t KD_WriteBlock(void *, uint32_t, const uint8_t *) { return KD_ERR_PORT; }
uint32_t KD_ReadBackupBlock(void *, uint8_t *, uint32_t, uint32_t) { return KD_ERR_PORT; }
uint32_t KD_WriteBackupBlock(void *, uint32_t, const uint8_t *) { return KD_ERR_PORT; }
uint32_t KD_GetBlockSize(void *) { return 0; }
uint32_t KD_Progress(void *, uint32_t) { return KD_OK; }
uint32_t KD_Trace(void *, const char *, ...) { return KD_OK; }
uint32_t KD_WatchDog(void) { return KD_OK; }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::vector<uint8_t> ram(4u << 20);
  g.object.assign(32 * 1024, 0);
  for (size_t i = 0; i < g.object.size(); i++) g.object[i] = uint8_t(i * 131 >> 3);
  g.record.assign(16 * 4096, 0xFF);
  g.delta.assign(data, data + size);
  kd::InPlacePorts p;
  p.object_bytes = g.object.size();
  p.read_source = [](void *, uint8_t *d, uint64_t o, uint32_t n) {
    if (o > g.object.size() || n > g.object.size() - o) std::abort();
    return rd(g.object, d, o, n);
  };
  p.write_target = [](void *, const uint8_t *s, uint64_t o, uint32_t n) { return wr(g.object, s, o, n); };
  p.sync_target = [](void *) { return uint32_t(KD_OK); };
  p.read_record = [](void *, uint8_t *d, uint64_t o, uint32_t n) {
    if (o > g.record.size() || n > g.record.size() - o) std::abort();
    return rd(g.record, d, o, n);
  };
  p.write_record = [](void *, const uint8_t *s, uint64_t o, uint32_t n) { return wr(g.record, s, o, n); };
  p.sync_record = [](void *) { return uint32_t(KD_OK); };
  p.read_delta = [](void *, uint8_t *d, uint64_t o, uint32_t n) { return rd(g.delta, d, o, n); };
  KD_UpdatePartitionInPlace(&p, 0, ram.data(), uint32_t(ram.size()), g.record.size(), KD_OP_UPDATE);
  return 0;
}
