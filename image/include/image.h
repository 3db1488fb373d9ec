// The firmware image: what it contains and how it is put together. Every
// program that boots the firmware (appsimage, fsput, the in-process test
// image) calls image_compose() before boot.
#pragma once

// Hands the image's tables to the services that run from them: the
// start-up tables to the sequencer, the AT feature table to the module
// API's main task, the serial driver list to the serial I/O service.
// Idempotent; takes no lock (call it before boot).
void image_compose();

#include <string>
// What `usb info` shows of the device side: the composition, and the line
// states of the USB modem-type ports, as JSON members.
std::string image_usb_device_json();
// The device side's part of `usb log`: the DBM endpoints and their endless transfers.
std::string image_usb_device_log_json();
