// The image's serial driver list, called in slot order by sio_init; the
// image hands it to the serial I/O service before boot.
#include "console_uart.h"
#include "dal_uart.h"
#include "hsu_al_ecm.h"
#include "hsu_al_ser.h"
#include "image_parts.h"
#include "m2m_vsd.h"
#include "sio.h"
#include "ymra_info.h"

namespace {

// The UART driver lays out its ports and modem-control lines by the
// board's hardware variant, so the variant comes from the factory record
// before the driver starts (a board without a record reads variant 15).
uint32_t uart_driver_init(sio_register_device_func_type register_fn) {
  uart_hw_variant_set(ymra_hw_config_field(0));
  return siors232_dev_init(register_fn);
}

uint32_t usb_driver_init(sio_register_device_func_type register_fn) {
  return sio_usb_dev_init(register_fn) != 0 && sio_usb_net_port_registration(register_fn) != 0;
}

constexpr sio_driver_init_func_type kDrivers[SIO_DRIVER_INIT_SLOTS] = {
    uart_driver_init,          // UART driver, ports 0x0101..0x0105
    usb_driver_init,           // USB wrapper: serial ports 0x02xx, network ports 0x03xx
    sio_placeholder_dev_init,  // port 0x0501, inactive
    ds_mux_dev_init,           // data multiplexer's logical ports 0x0901..0x0903
    // The virtual serial devices carry the AT engine's forwarding to the
    // modem: the port map gives their ports to the serial data bridge at
    // start-up.
    m2m_vsd_driver_init,       // virtual serial devices, ports 0x1C00..0x1C04
    console_uart_dev_init,     // the IP stack's debug console, port 0x0011
};

}  // namespace

const sio_driver_init_func_type *image_sio_drivers() { return kDrivers; }
