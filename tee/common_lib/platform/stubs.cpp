/*
 * Exports of the full platform API for services this system has no
 * trusted-OS or hardware support for (I2C and SPI buses, secure display
 * and camera, the embedded secure element, the secure-processor channel,
 * OEM buffers, display-link protection, a second RPMB client). They exist
 * so that TAs written against the full API link and run; each answers at
 * once with a fixed value and reads none of the arguments its caller
 * passes (the calling convention lets a callee ignore them), so no
 * argument can make one fail differently.
 */
#include "farrow_internal.h"

#define VESK_NOT_SUPPORTED (-96)
#define VESK_NOT_SUPPORTED_BYTE 0xA0u /* -96 as an unsigned 8-bit result */
#define VESK_HDCP_LEVEL 5
#define VESK_RPMBW_FAILURE (-1)

#define STUB_INT(name, value) \
  extern "C" FARROW_API int32_t name(void) { return (value); }
#define STUB_BYTE(name) \
  extern "C" FARROW_API uint8_t name(void) { return (uint8_t)VESK_NOT_SUPPORTED_BYTE; }

/* I2C and SPI */
STUB_INT(vesk_i2c_open, VESK_NOT_SUPPORTED)
STUB_INT(vesk_i2c_close, VESK_NOT_SUPPORTED)
STUB_INT(vesk_i2c_read, VESK_NOT_SUPPORTED)
STUB_INT(vesk_i2c_write, VESK_NOT_SUPPORTED)
STUB_INT(vesk_spi_open, VESK_NOT_SUPPORTED)
STUB_INT(vesk_spi_close, VESK_NOT_SUPPORTED)
STUB_INT(vesk_spi_read, VESK_NOT_SUPPORTED)
STUB_INT(vesk_spi_write, VESK_NOT_SUPPORTED)
STUB_INT(vesk_spi_full_duplex, VESK_NOT_SUPPORTED)
/* secure display and camera */
STUB_INT(vesk_sd_get_session, VESK_NOT_SUPPORTED)
STUB_INT(vesk_sd_set_stop_allowed, VESK_NOT_SUPPORTED)
STUB_INT(vesk_sec_camera_get_session, VESK_NOT_SUPPORTED)
STUB_INT(vesk_sec_camera_acquire_camera, VESK_NOT_SUPPORTED)
STUB_INT(vesk_sec_camera_release_camera, VESK_NOT_SUPPORTED)
STUB_INT(vesk_sec_camera_register_write, VESK_NOT_SUPPORTED)
STUB_INT(vesk_sec_camera_register_bulk_write, VESK_NOT_SUPPORTED)
STUB_INT(vesk_sec_camera_register_read, VESK_NOT_SUPPORTED)
STUB_INT(vesk_sec_camera_register_callback, VESK_NOT_SUPPORTED)
/* secure element: queries, byte queries, services */
STUB_INT(vesk_ese_service_seac_enabled, 0)
STUB_INT(vesk_ese_service_seac_apdu_filtering_enabled, 0)
STUB_INT(vesk_ese_service_transmit_select_cmd_enabled, 0)
STUB_INT(vesk_ese_service_spi_soft_reset_enabled, 0)
STUB_INT(vesk_ese_service_spi_end_apdu_session_enabled, 0)
STUB_INT(vesk_ese_service_block_access_basic_channel, 0)
STUB_INT(vesk_ese_service_block_access_default_applet, 0)
STUB_INT(vesk_ese_service_get_bwt, 0)
STUB_BYTE(vesk_ese_service_get_cmd_nad)
STUB_BYTE(vesk_ese_service_get_rsp_nad)
STUB_BYTE(vesk_ese_service_oem_get_spi_bits_per_word)
STUB_INT(vesk_ese_service_feature_mask, VESK_NOT_SUPPORTED)
STUB_INT(vesk_ese_service_get_timer, VESK_NOT_SUPPORTED)
STUB_INT(vesk_ese_service_get_poll_timeout, VESK_NOT_SUPPORTED)
STUB_INT(vesk_ese_service_oem_get_spi_id, VESK_NOT_SUPPORTED)
STUB_INT(vesk_ese_service_oem_get_spi_max_frequency, VESK_NOT_SUPPORTED)
STUB_INT(vesk_ese_service_open, VESK_NOT_SUPPORTED)
STUB_INT(vesk_ese_service_close, VESK_NOT_SUPPORTED)
STUB_INT(vesk_ese_service_seac, VESK_NOT_SUPPORTED)
STUB_INT(vesk_ese_service_write, VESK_NOT_SUPPORTED)
STUB_INT(vesk_ese_service_read, VESK_NOT_SUPPORTED)
/* secure-processor channel */
STUB_INT(vesk_spcom_register_client, 0)
STUB_INT(vesk_spcom_client_is_server_connected, 0)
STUB_INT(vesk_spcom_is_sp_subsystem_link_up, 0)
STUB_INT(vesk_spcom_unregister_client, VESK_NOT_SUPPORTED)
STUB_INT(vesk_spcom_client_send_message_sync, VESK_NOT_SUPPORTED)
STUB_INT(vesk_spcom_reset_sp_subsystem, VESK_NOT_SUPPORTED)
/* OEM buffer */
STUB_INT(vesk_get_oem_buffer_length, 0)
STUB_INT(vesk_read_oem_buffer, VESK_NOT_SUPPORTED)
STUB_INT(vesk_write_oem_buffer, VESK_NOT_SUPPORTED)
/* display-link protection: the level is fixed, whatever was set */
STUB_INT(vesk_set_hdcp_min_enc_level, VESK_HDCP_LEVEL)
STUB_INT(vesk_get_hdcp_min_enc_level, VESK_HDCP_LEVEL)
STUB_INT(vesk_enforce_hdmi_hdcp_encryption, VESK_NOT_SUPPORTED)
STUB_INT(vesk_set_hdcp_cpi_assert, VESK_NOT_SUPPORTED)
/* global flag */
extern "C" FARROW_API void vesk_set_global_flag(void) {}
STUB_INT(vesk_get_global_flag, VESK_NOT_SUPPORTED)
/* second RPMB client */
STUB_INT(vesk_rpmbw_init, VESK_RPMBW_FAILURE)
STUB_INT(vesk_rpmbw_open_partition, VESK_RPMBW_FAILURE)
STUB_INT(vesk_rpmbw_device_get_info, VESK_RPMBW_FAILURE)
STUB_INT(vesk_rpmbw_client_get_info, VESK_RPMBW_FAILURE)
STUB_INT(vesk_rpmbw_add_partition, VESK_RPMBW_FAILURE)
STUB_INT(vesk_rpmbw_read_sectors, VESK_RPMBW_FAILURE)
STUB_INT(vesk_rpmbw_write_sectors, VESK_RPMBW_FAILURE)
STUB_INT(vesk_rpmbw_read_wp_config, VESK_RPMBW_FAILURE)
STUB_INT(vesk_rpmbw_write_wp_config, VESK_RPMBW_FAILURE)
STUB_INT(vesk_rpmbw_remove_client, VESK_RPMBW_FAILURE)
/* secure-file directories (the secure file system keeps no directories) */
STUB_INT(vesk_sfs_mkdir, 0)
STUB_INT(vesk_sfs_rmdir, 0)
