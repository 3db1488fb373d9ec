/* The watchdog sample with a pin as its tick (see wdogapp.c). */
#define WDOG_GPIO_SOURCE 1
#include "wdogapp.c"
