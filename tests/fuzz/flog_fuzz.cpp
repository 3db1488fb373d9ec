// The flash log's command dispatcher in the booted image: each input is a
// run of frames as the link's framer cuts them (12-byte header, then as
// much of the payload as the header names and the input still holds),
// each handed to the dispatcher the way "PLUME Thread" hands a ring slot.
// The first frame of most inputs should open the connection (code 0) for
// the tag the rest use; the seeds do. The service keeps its state from
// input to input, as it does from frame to frame.
#include <cstdint>
#include <cstring>

#include "fuzz_kernel.h"
#include "plume.h"

void fuzz_setup() {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  while (size >= PLUME_HEADER_BYTES) {
    uint32_t len = PLUME_HEADER_BYTES + (uint32_t)(data[8] | data[9] << 8);
    if (len > PLUME_FRAME_MAX) len = PLUME_FRAME_MAX;
    if (len > size) len = (uint32_t)size;
    PLUME_Process_Cmd(len, data);
    data += len;
    size -= len;
  }
  return 0;
}
