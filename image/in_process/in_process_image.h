// The whole image booted inside the test process on virtual time, with a
// scenario that runs on a kernel thread of its own once every start-up
// group has completed. The scenario returns; the image then shuts down in
// order and run() returns the run's exit code (-1 when the board did not
// come up, nothing booted).
#pragma once

#include <functional>

#ifndef IN_PROCESS_DEFAULT_TEE_IMAGES
#define IN_PROCESS_DEFAULT_TEE_IMAGES nullptr
#endif

namespace testsupport {

struct InProcessImageOptions {
  bool virtual_time = true;
  unsigned scenario_priority = 200;
  // The NAND's cell file; null: the board's NAND in RAM, unless the caller
  // opened a chip already.
  const char *nand_image = nullptr;
  // A folder of signed trusted-environment images put into
  // "/firmware/image/" after the mount (as appsimage's --tee-images);
  // null or "none": none. Tests default to the build's images.
  const char *tee_images = IN_PROCESS_DEFAULT_TEE_IMAGES;
};

int run_in_process_image(const std::function<void()> &scenario,
                         const InProcessImageOptions &opt = {});

}  // namespace testsupport
