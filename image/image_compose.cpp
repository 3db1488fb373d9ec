// Composition of the image: hands each service the image's table it runs
// from. The tables themselves are constant data in the files beside this.
#include "image.h"

#include "image_parts.h"

void image_compose() {
  rcinit_tables_set_image(image_startup_tables());
  uint32_t features = 0;
  const ymra_feature_init_fn *inits = image_feature_inits(&features);
  ymra_main_set_features(inits, features);
  sio_driver_list_set(image_sio_drivers());
  // Hook installers of the kernel layer: the services that the kernel
  // calls through registrations (fatal errors, messages, queues, timer
  // requests) are installed here, one line each.
}
