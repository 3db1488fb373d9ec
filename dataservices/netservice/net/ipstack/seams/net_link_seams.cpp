// The link drivers the composition root installs: the data links' packets
// over the DMA multiplexer (rmnet_bam) with the packet pipe's receive rings
// beside it (temporary), and the USB Ethernet interface over the USB
// stack's Ethernet adaptation layer. The data links' state comes from the
// network manager.
#include "net_link_seams.h"

#include "rmnet_bam.h"

namespace {

int data_open(void) {
  const int rc = rmnet_bam_link_driver()->data_open();
  return data_link_rx_open() == 0 ? rc : -1;
}

int data_send(pkt_buf *p) { return rmnet_bam_link_driver()->data_send(p); }

const net_link_driver kDrivers = {data_open, data_send, ecm_register, hsu_al_ecm_mac, ecm_send, nullptr};

}  // namespace

extern "C" const net_link_driver *net_link_seam_drivers(void) { return &kDrivers; }
