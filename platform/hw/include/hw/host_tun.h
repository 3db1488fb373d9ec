/*
 * Opening a host TUN or TAP device, for the platform's host threads only
 * (the packet bridge's tun backend, the USB host side's Ethernet TAP);
 * firmware never touches the host.
 */
#ifndef HW_HOST_TUN_H
#define HW_HOST_TUN_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Attaches to (or creates) the interface `name` in this process's network
 * namespace: a TUN device carrying bare IP packets (tap 0) or a TAP device
 * carrying Ethernet frames (tap 1), without packet information. With
 * vnet_hdr 1 each packet either way starts with a struct virtio_net_hdr
 * (checksum and segmentation offload; see <linux/virtio_net.h>). Returns a
 * non-blocking descriptor, or -1 with the reason in err. */
int hw_host_tun_open(const char *name, int tap, int vnet_hdr, char *err, size_t err_size);

#ifdef __cplusplus
}
#endif
#endif
