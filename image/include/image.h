// The firmware image: what it contains and how it is put together. Every
// program that boots the firmware (appsimage, fsput, the in-process test
// image) calls image_compose() before boot.
#pragma once

// Hands the image's tables to the services that run from them: the
// start-up tables to the sequencer, the AT feature table to the module
// API's main task, the serial driver list to the serial I/O service.
// Idempotent; takes no lock (call it before boot).
void image_compose();
