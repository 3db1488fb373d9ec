// The devices manager's record of a device and the actions and set-ups
// of the built-in devices (devices_manager.h).
#pragma once

#include "devices_manager.h"

struct tmd_device {
  device_info info;
  int32_t current;
  device_client *clients;
  tmd_device *next;
  int (*action)(tmd_device *d);  // reads d->current; -1 when it could not act
};

namespace thermal_devices {

int cpu_request(tmd_device *d);
int vdd_restriction_request(tmd_device *d);
int mx_min_request(tmd_device *d);
int cx_min_request(tmd_device *d);
int modem_request(tmd_device *d);
int modem_cx_request(tmd_device *d);
int modem_proc_request(tmd_device *d);
int modem_proc_current_request(tmd_device *d);

void cpu_request_init();
void vdd_rstr_init();
void mx_min_request_init();
void cx_min_request_init();

}  // namespace thermal_devices
