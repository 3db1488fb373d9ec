// Host TUN and TAP devices (hw/host_tun.h).
#include "hw/host_tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" int hw_host_tun_open(const char *name, int tap, int vnet_hdr, char *err, size_t err_size) {
  // A longer name would be cut by the snprintf below and could attach to a different interface;
  // with IFNAMSIZ at 16, 15 characters fit before the terminator.
  if (!name || !*name || std::strlen(name) >= IFNAMSIZ) {
    std::snprintf(err, err_size, "interface name must be 1..%d characters", IFNAMSIZ - 1);
    return -1;
  }
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::snprintf(err, err_size, "/dev/net/tun: %s", std::strerror(errno));
    return -1;
  }
  ifreq ifr{};
  // Without IFF_NO_PI every packet would carry a four-byte prefix; vnet_hdr makes reads and writes
  // start with a virtio-net header.
  ifr.ifr_flags = static_cast<short>((tap ? IFF_TAP : IFF_TUN) | IFF_NO_PI | (vnet_hdr ? IFF_VNET_HDR : 0));
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    // The message is built before close, which may overwrite errno.
    std::snprintf(err, err_size, "%s %s: %s", tap ? "tap" : "tun", name, std::strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}
