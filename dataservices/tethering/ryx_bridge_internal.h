// Private parts shared by the serial data bridge's files.
#pragma once

#include <cstdint>

#include "queue.h"
#include "ryx_bridge.h"

namespace ryx {

// The bridge task and its commands (ryx_bridge.cpp). post allocates,
// fills and queues a command; no buffer stops the system.
void post(uint8_t id, uint32_t index, uint16_t port = 0, dsm_item_type *packet = nullptr);
// Received data for record index (command 2 or 3); see RYX_BRIDGE_BATCH_BYTES.
void post_data(uint8_t id, uint32_t index, dsm_item_type *chain);
q_type *command_queue();

// Stream work (ryx_bridge_sio.cpp). ioctl goes through the control-stream
// calls when the record is in control mode; init_wm sets up a transmit
// queue whose low, empty and high callbacks post low_cmd or high_cmd for
// the record; open_stream gives RYX_BRIDGE_NO_STREAM when the open fails.
void ioctl(const ryx_bridge_port &r, int16_t stream, sio_ioctl_cmd_type cmd, sio_ioctl_param_type *p = nullptr);
int16_t sid(uint16_t s);
bool read_line(const ryx_bridge_port &r, uint16_t stream, sio_ioctl_cmd_type cmd);
void init_wm(dsm_watermark_type *wm, q_type *q, uint8_t low_cmd, uint8_t high_cmd, uint32_t index, bool control);
// rx_pool: the receive pool named to a driver that takes one (virtual
// devices), or nullptr for the driver's own choice.
uint16_t open_stream(uint16_t port, dsm_watermark_type *wm, sio_rx_func_ptr_type rx, bool control,
                     dsm_pool_mgmt_table_type **rx_pool = nullptr);
void enable_inbound(const ryx_bridge_port &r, uint16_t stream);
void set_inbound(const ryx_bridge_port &r, uint16_t stream, bool on);

// The modem side of record i (ryx_bridge_modem.cpp): opening its port
// (true when open), its line callbacks, closing its stream with the
// record's close callback, and mirroring one modem line onto the
// physical side.
bool open_modem_side(uint32_t i);
void register_modem_lines(uint32_t i);
void close_modem_side(uint32_t i);
void mirror(uint32_t i, sio_ioctl_cmd_type get, sio_ioctl_cmd_type on, sio_ioctl_cmd_type off);
// The modem stream's close callback of record i: frees the record.
void clear_record(uint32_t i);

// RTS forwarding (ryx_bridge_peripheral.cpp). The peripheral thread is started
// once by the bridge task; rts_register gives record i's physical stream
// its RTS callback (records 0..2 only); rts_command runs commands 26/27.
void rts_start_peripheral();
void rts_register(uint32_t i);
void rts_command(uint8_t id, uint32_t i);
void rts_client_init();  // the forwarding client, when a record opens the first UART

// Multiplexed channels (ryx_bridge_mux.cpp). The takes_* calls are asked
// first by the commands of a record; true when the multiplexer took (or
// dropped) what was given, and the chain pointer is then cleared.
bool mux_active();
bool mux_takes_phys_rx(uint32_t i, dsm_item_type **chain);
bool mux_takes_modem_rx(uint32_t i, dsm_item_type **chain);
bool mux_takes_phys_dtr(uint32_t i);
// The port map gave a multiplexer port (0x901..0x903) to the data service:
// true when its channel's logical stream is open.
bool mux_port_assigned(uint16_t port);
// Makes the bridge the data service's opener (ryx_bridge.cpp), once.
void serve_data_service();
void mux_command(uint8_t id, uint32_t index, dsm_item_type *packet);
uint32_t mux_dropped_while_muxed();

}  // namespace ryx
