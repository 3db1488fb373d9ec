// The image's serial driver list, called in slot order by sio_init; the
// image hands it to the serial I/O service before boot.
#include "image_parts.h"
#include "m2m_vsd.h"
#include "sio.h"

namespace {

constexpr sio_driver_init_func_type kDrivers[SIO_DRIVER_INIT_SLOTS] = {
    siors232_dev_init,         // UART driver, ports 0x0101..0x0105
    nullptr,                   // USB wrapper (majors 2 and 3): not built yet
    sio_placeholder_dev_init,  // port 0x0501, inactive
    nullptr,                   // data-service multiplexer: not built yet
    // The virtual serial devices carry the AT engine's forwarding to the
    // modem: the port map gives their ports to the serial data bridge at
    // start-up.
    m2m_vsd_driver_init,       // virtual serial devices, ports 0x1C00..0x1C04
};

}  // namespace

const sio_driver_init_func_type *image_sio_drivers() { return kDrivers; }
