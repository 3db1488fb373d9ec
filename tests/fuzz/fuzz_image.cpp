// main() of the fuzz targets that need the whole firmware: the image is
// booted once in-process on virtual time, and libFuzzer's driver runs in its
// scenario thread once every start-up group has completed, so that each
// input meets a running image. fuzz_setup (fuzz_kernel.h) runs first.
#include "fuzz_kernel.h"

#include "in_process_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerRunDriver(int *argc, char ***argv, int (*cb)(const uint8_t *data, size_t size));

int main(int argc, char **argv) {
  int rc = 0;
  fuzz_block_alarm();
  testsupport::run_in_process_image([&] {
    fuzz_take_alarm();
    fuzz_watch_resets();  // after boot, which installs its own handler
    fuzz_setup();
    rc = LLVMFuzzerRunDriver(&argc, &argv, LLVMFuzzerTestOneInput);
  });
  return rc;
}
