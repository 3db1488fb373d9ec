// The NTP client's check of a server's answer: each input is one option
// byte and the datagram as it arrived. Option bit 0: the request carried
// a key (id 7, a 16-byte key), so the answer's key id and MAC are checked;
// bit 1: the request's transmit time is the answer's originate time (the
// answer is to this request), else a fixed one. The datagram is checked
// in a copy of its exact size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_kernel.h"
#include "sntp_core.h"

void fuzz_setup() {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 2048) return 0;
  const uint8_t opt = data[0];
  std::vector<uint8_t> msg(data + 1, data + size);
  sntp_key key{};
  key.id = 7;
  key.len = 16;
  for (uint32_t i = 0; i < key.len; i++) key.key[i] = (uint8_t)(0xA0 + i);
  uint64_t tx = 0xE3B0C44298FC1C14ull;
  if ((opt & 2) && msg.size() >= 32) {
    tx = 0;
    for (int i = 24; i < 32; i++) tx = tx << 8 | msg[i];
  }
  uint32_t secs = 0;
  sntp_check_reply(msg.data(), (uint32_t)msg.size(), tx, (opt & 1) ? &key : nullptr, &secs);
  // The request the check compares against, for the same key.
  uint8_t req[96];
  sntp_build_request(req, tx, (opt & 1) ? &key : nullptr);
  return 0;
}
