/*
 * Port map: which serial service runs on which serial device.
 *
 * The map keeps, per device, the mapped and the default service and a
 * persist flag, allows a service only on devices it was declared compatible
 * with, opens every mapped service at start-up (rdm_opens), moves services
 * between devices one change at a time (rdm_assign_port) through the
 * services' own open and close functions, and keeps the mapping in the file
 * "rdm_config.csv" (rdm_persistence, rdm_write_config).
 *
 * A service plugs in by registering its open/close entry
 * (rdm_register_open_func + rdm_register_close_func for a single-port
 * service, rdm_register_open_close_funcs for a multi-port one). When the map
 * calls its open or close function, the service opens or closes its stream
 * through the serial I/O service on the port id it was given, and then
 * reports with rdm_notify(service, 0 on success). A service answers its
 * opens in the order they were asked: at start-up a report is taken as the
 * one of the lowest device whose open is still unanswered.
 *
 * The AT ports (UART1, UART2, the two USB modem ports) always come out of
 * the file on the dial-up service, and the AT engine sets them up itself,
 * so the start-up opens leave them alone; UART2 only under port
 * configuration 0, the one variant with an AT instance on it. Under the
 * others the start-up opens give UART2 to the dial-up service.
 */
#ifndef RDEVMAP_H
#define RDEVMAP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- services -------------------------------------------------------------- */
typedef int8_t rdm_service_enum_type;
#define RDM_SRVC_NONE ((rdm_service_enum_type)-1)
#define RDM_DIAG_SRVC 0
#define RDM_DATA_SRVC 1
#define RDM_MMC_SRVC 2
#define RDM_NMEA_SRVC 3
#define RDM_RPC_SRVC 4
#define RDM_DATA_WWAN_SRVC 5
#define RDM_DATA_MUX_SRVC 6
#define RDM_CSVT_SRVC 7
#define RDM_DUN_SRVC 8
#define RDM_SYSM_SRVC 9
#define RDM_RMTS_SRVC 10
#define RDM_ZIRK_SRVC 11
#define RDM_ZIRK_EXTENDED_SRVC 12
#define RDM_STRIDE_SRVC 13
#define RDM_DIAG_DCI_SRVC 14
#define RDM_ALT_DIAG_SRVC 15
#define RDM_ALT_DUN_SRVC 16
#define RDM_RSP_SRVC 17
#define RDM_SRVC_MAX 20          /* service slots 0..19 */

/* ---- devices --------------------------------------------------------------- */
typedef uint16_t rdm_device_enum_type;
#define RDM_NULL_DEV 0
#define RDM_UART1_DEV 1
#define RDM_UART2_DEV 2
#define RDM_UART3_DEV 3
#define RDM_USB_VEXA_DEV 4
#define RDM_USB_VEXA2_DEV 5
#define RDM_USB_MMC_DEV 6
#define RDM_USB_SER1_DEV 7
#define RDM_USB_SER2_DEV 9
#define RDM_USB_NET_WWAN_DEV 11
#define RDM_SMD_DS_DEV 12
#define RDM_SMD_DATA1_DEV 13
#define RDM_SMD_DATA11_DEV 17
#define RDM_APS_SERIAL_VSP_DEV 18
#define RDM_MUX_PHYSICAL_DEV 20
#define RDM_MUX_DEV_1 21
#define RDM_USB_SER3_DEV 61
#define RDM_USB_SER6_DEV 105
#define RDM_M2M_VSD_0_DEV 139
#define RDM_DEV_MAX 145          /* device ids 0..144 */

/* ---- requests --------------------------------------------------------------- */
/* Results passed to a requester's callback. Any other value is the failure
 * status the service itself reported. */
#define RDM_DONE_S 0
#define RDM_DEVMAP_BUSY_S 1
#define RDM_RESTRICTED_S 3       /* scheduler not running or locked */
#define RDM_NOT_ALLOWED_S (-1)

typedef void (*rdm_assign_port_cb_type)(int32_t status, rdm_service_enum_type service,
                                        rdm_device_enum_type device);

/* Service commands of rdm_send_service_cmd. */
#define RDM_CLOSE_PORT 0
#define RDM_OPEN_PORT 1

/* Single-port service functions (kind 1). */
typedef void (*rdm_open_func_type)(uint16_t port_id);
typedef void (*rdm_close_func_type)(void);
/* Multi-port service functions (kind 2), with the service's data word. */
typedef void (*rdm_open_data_func_type)(uint16_t port_id, void *data);
typedef void (*rdm_close_data_func_type)(uint16_t port_id, void *data);

/* Device record, filled at start-up and by rdm_register_device. */
typedef struct rdm_device_info_type {
  rdm_device_enum_type device_id;
  const char *display_name;   /* at most 15 characters */
  uint8_t available;
  uint16_t sio_port_id;       /* 0 when the device is not available */
} rdm_device_info_type;

/* Called by sio_init: names, device records, lock, log, compatibility
 * pairs, default map; leaves the start-up opens pending. */
void rdm_init(void);

void rdm_register_device(const rdm_device_info_type *dev);
void rdm_set_srv_compat(rdm_service_enum_type service, rdm_device_enum_type device);
void rdm_register_open_func(rdm_service_enum_type service, rdm_open_func_type open_fn);
void rdm_register_close_func(rdm_service_enum_type service, rdm_close_func_type close_fn);
uint32_t rdm_register_open_close_funcs(rdm_service_enum_type service,
                                       rdm_open_data_func_type open_fn,
                                       rdm_close_data_func_type close_fn, void *data);

/* 1 when the change was started or done, 0 when refused; the callback (may
 * be null) gets the result. Device 0 unmaps the service. */
uint32_t rdm_assign_port(rdm_service_enum_type service, rdm_device_enum_type device,
                         rdm_assign_port_cb_type cb);
/* A service reports that the open or close asked of it has finished. */
void rdm_notify(rdm_service_enum_type service, int32_t status);
uint32_t rdm_send_service_cmd(rdm_service_enum_type service, uint32_t cmd,
                              rdm_device_enum_type device);

/* Lowest device mapped to the service, or 0. */
rdm_device_enum_type rdm_get_device(rdm_service_enum_type service);
/* Service mapped to a device 1..144, or -1. */
rdm_service_enum_type rdm_get_service(rdm_device_enum_type device);
/* Default service of a device 1..144, or -1. */
rdm_service_enum_type rdm_get_default_service(rdm_device_enum_type device);
/* Serial port id of a device, 0 when unknown or not available. */
uint16_t rdm_get_port_id(rdm_device_enum_type device);
/* 1 when the service may run on the device (pair set and device available). */
uint32_t rdm_is_srv_dev_compat(rdm_service_enum_type service, rdm_device_enum_type device);
const char *rdm_get_service_name(rdm_service_enum_type service);
const char *rdm_get_device_name(rdm_device_enum_type device);

/* Port-configuration variant: writes it and returns 1 when it has been read
 * (it is not 0xFF). */
uint32_t rdm_get_portcfg(uint8_t *value);
uint8_t rdm_portcfg(uint32_t set, uint8_t value);

/* Writes "rdm_config.csv" from the map: 1 when stored, 0 otherwise. */
uint32_t rdm_write_config(void);

/* Start-up inits of the last group, in this order. */
void rdm_persistence(void);
void rdm_opens(void);
/* 1 while the start-up opens have not all reported: their end rewrites
 * "rdm_config.csv" from the map read at start-up. */
uint32_t rdm_startup_opens_running(void);

/* Copies the newest text of "RDM Log" into buf (NUL terminated); returns
 * the number of characters copied. */
uint32_t rdm_log_read(char *buf, uint32_t size);

/* File names. */
#define RDM_CONFIG_FILE "rdm_config.csv"
#define RDM_CONFIG_FILE_SIZE 2048u
#define RDM_PORTCFG_DIR "/nv/item_files/ostrel"
#define RDM_PORTCFG_FILE "/nv/item_files/ostrel/portcfg"

#ifdef __cplusplus
}
#endif
#endif
