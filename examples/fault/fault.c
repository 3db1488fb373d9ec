/* Fault module: logs, then writes through a null pointer. The platform
 * stops this module; the rest of the system goes on. */
#include "zelt_module.h"

void module_main(void) {
  zm_log("fault: about to fault");
  static volatile uintptr_t where = 16;
  *(volatile uint32_t *)where = 0xDEAD;
  zm_log("fault: still running");
}
