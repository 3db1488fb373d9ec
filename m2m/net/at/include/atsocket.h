/*
 * The AT socket settings: the TCP settings every TCP socket of this
 * processor's AT clients (secure sockets, FTP, HTTP) gets. Item 0 is the
 * maximum receive window, 0 (the stack's default) or 536..65535, set with
 * #TCPMAXWIN and kept in "/nv/item_files/ostrel/socket_conf/TcpMaxWin"
 * (4 bytes, the value in the processor's byte order); selective
 * acknowledgement is always on.
 *
 * #TCPMAXWIN (the module's AT task):
 *   =<value>  exactly one parameter (else +CME ERROR 277); a value that is
 *             not all digits or outside {0, 536..65535}: 36; a failed
 *             save: 3. Sockets opened afterwards use it.
 *   ?         "#TCPMAXWIN: <value>" (4 when it cannot be read)
 *   =?        "#TCPMAXWIN: (0,536-65535)"
 *   other forms: 4.
 */
#ifndef ATSOCKET_H
#define ATSOCKET_H

#include <stdint.h>

#include "ymra_atp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ATSOCKET_CFG_TCP_MAX_WIN 0u
#define ATSOCKET_WIN_MIN 536u
#define ATSOCKET_WIN_MAX 65535u
#define ATSOCKET_DIR "/nv/item_files/ostrel/socket_conf/"
#define ATSOCKET_WIN_FILE ATSOCKET_DIR "TcpMaxWin"

/* Feature init (a row of the image's feature table). */
void app_init_atsocket(ymra_atp_handle_t h);

/* 1, or -1 for another item, a null out or a value out of range. */
int32_t atsocket_utils_get_config(uint32_t item, uint32_t *value);
int32_t atsocket_utils_set_config(uint32_t item, uint32_t value);
int32_t atsocket_utils_load_def_config(uint32_t item, uint32_t *value);
/* 1 read from the file; -2 the file failed and the default was loaded; 0
 * not even the default. */
int32_t atsocket_utils_load_config(uint32_t item, uint32_t *value);
int32_t atsocket_utils_save_config(uint32_t item, uint32_t value, uint8_t truncate);
int32_t atsocket_utils_var_init(void);
/* Whole-file read and write: 1; -2 no such file; 0 wrong size, open or
 * transfer failure; -1 null arguments. truncate 1 creates and truncates
 * (mode 0660), 0 writes the existing file. */
int32_t atsocket_utils_fs_read_file(const char *path, uint32_t size, void *buffer);
int32_t atsocket_utils_fs_write_file(const char *path, uint32_t size, const void *data, uint8_t truncate);
/* Applied to every TCP socket an AT client opens: the receive buffer (when
 * the window is not 0) and selective acknowledgement. 1, or 0 when the
 * option cannot be set (the socket stays usable). */
int32_t atsocket_utils_set_socket_window_size(int32_t s);
int32_t atsocket_utils_enable_selective_ack(int32_t s);

#ifdef __cplusplus
}
#endif
#endif
