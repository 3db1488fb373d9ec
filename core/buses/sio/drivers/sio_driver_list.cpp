// The image's driver init list, called in slot order by sio_init. A slot is
// filled when the image links its driver; the library's weak default list
// gives way to this one.
#include "sio.h"

#ifndef SIO_HAVE_UART
#define SIO_HAVE_UART 0
#endif
// The virtual serial devices carry the AT engine's forwarding to the
// modem: the port map gives their ports to the serial data bridge at
// start-up. The slot is filled when the driver library is part of the
// build (its CMake file says so).
#ifndef SIO_HAVE_VSD
#define SIO_HAVE_VSD 0
#endif

extern "C" const sio_driver_init_func_type sio_driver_init_list[SIO_DRIVER_INIT_SLOTS] = {
#if SIO_HAVE_UART
    siors232_dev_init,         // UART driver, ports 0x0101..0x0105
#else
    nullptr,
#endif
    nullptr,                   // USB wrapper (majors 2 and 3): not built yet
    sio_placeholder_dev_init,  // port 0x0501, inactive
    nullptr,                   // data-service multiplexer: not built yet
#if SIO_HAVE_VSD
    m2m_vsd_driver_init,       // virtual serial devices, ports 0x1C00..0x1C04
#else
    nullptr,
#endif
};
