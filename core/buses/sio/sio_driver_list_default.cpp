// The library's own driver init list: only the placeholder of port 0x0501.
// It is weak so that the image's list (drivers/sio_driver_list.cpp, linked
// as objects) replaces it with every driver the image carries; a program
// that links the service alone (the service's tests) runs with this one.
#include "sio.h"

extern "C" __attribute__((weak)) const sio_driver_init_func_type
    sio_driver_init_list[SIO_DRIVER_INIT_SLOTS] = {
        nullptr,                   // UART driver
        nullptr,                   // USB wrapper
        sio_placeholder_dev_init,  // port 0x0501
};
