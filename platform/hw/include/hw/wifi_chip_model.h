/*
 * The external Wi-Fi chip on a UART's far end ("--uartN wifi"): powered by
 * GPIO pin 47, it sends its "MAC=" frame once the pin goes high and
 * answers each "ATM=SCAN,<id>," line with an "APS=" frame of the access
 * points set with the control command "wifi". Frames: STX, four-letter
 * tag, 16-bit little-endian length, payload, ETX.
 *
 * Control: wifi ap add <mac> <rssi> <channel> <ssid> | ap clear | mute 0|1
 * (a muted chip answers nothing, not even its "MAC=") | garbage <hex> (raw
 * bytes to the UART) | show (power, lines received, access points).
 *
 * Threads and locks: the chip's own thread reads request lines; the pin
 * listener runs on whatever writes the pin. Both take the chip's lock (a
 * leaf) and write the frames with it held, so frames never interleave.
 */
#ifndef HW_WIFI_CHIP_MODEL_H
#define HW_WIFI_CHIP_MODEL_H

#ifdef __cplusplus
extern "C" {
#endif

#define HW_WIFI_CHIP_POWER_PIN 47u

/* The UART side's descriptor of a new chip, or -1. One chip per image. */
int hw_wifi_chip_attach(void);

#ifdef __cplusplus
}
#endif
#endif
