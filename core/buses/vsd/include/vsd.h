/*
 * AT-instance port switch: which port each AT port (instance record 1 to 6)
 * runs on, shared by the AT engine and the multiplexer.
 *
 * Port codes: 0 none; 1, 2 the UART ports; 3, 4 the USB modem ports; 5 to 9
 * the virtual serial devices 0 to 4 (the AT engine's external AT channels);
 * 10 to 13 the multiplexer channels DLCI 1 to 4.
 *
 * Binding a code to an instance hands the instance's data handler to the
 * code's owner: the AT engine's serial layer for 1 to 4, the engine's AT
 * channel of the virtual device for 5 to 9, the channel's event callback
 * (CMUX_SetDataCallback) for 10 to 13. Unbinding hands over a null handler.
 * The engine's parts are reached through the table given to VSD_SetSerialOps
 * (the switch never calls the engine by name); a null entry acts as a
 * binding that succeeds and does nothing.
 *
 * Start-up binding: the engine picks the port table of the port
 * configuration variant (rdm_get_portcfg: 0, 3, 8, 13), installs it with
 * VSD_Set_Port_Table and applies each entry with VSD_Apply_Port_Entry.
 */
#ifndef VSD_H
#define VSD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VSD_PORT_NONE 0
#define VSD_PORT_UART1 1
#define VSD_PORT_UART2 2
#define VSD_PORT_USB1 3
#define VSD_PORT_USB2 4
#define VSD_PORT_VSD0 5          /* 5..9 = devices 0..4 */
#define VSD_PORT_VSD4 9
#define VSD_PORT_CMUX_DLCI1 10   /* 10..13 = DLCI 1..4 */
#define VSD_PORT_CMUX_DLCI4 13
#define VSD_PORT_CODE_MAX 13

#define VSD_AT_INSTANCE_MIN 1
#define VSD_AT_INSTANCE_MAX 6

/* Results. */
#define VSD_OK 0
#define VSD_ERR_INSTANCE (-1)    /* instance outside 1..6 */
#define VSD_ERR_UNBOUND (-2)     /* VSD_Rx_Resume: no code bound */
#define VSD_ERR_CODE (-3)        /* VSD_Rx_Resume: code with no receiver */

/* The AT instance's data handler: (event, value), the events of the serial
 * layer (0 receive data + count, 3 transmit progress, ...). */
typedef int (*vsd_data_handler_type)(int event, int value);

typedef struct vsd_serial_ops {
  int (*serial_init)(int code);                           /* HW_ASC_Init, codes 1..4, 10..13 */
  int (*serial_bind)(int code, vsd_data_handler_type h);  /* codes 1..4: 0 or negative */
  int (*serial_resume)(int code);                         /* codes 1..4 */
  int (*channel_bind)(int device, vsd_data_handler_type h); /* devices 0..4: 0 or negative */
  /* Open callback given to a multiplexer channel when an instance is
   * attached to it (instance, AT port, port type). */
  void (*cmux_open)(int instance, int at_port, int port_type);
  /* Told every change of an instance's port code (the instance's new code,
   * 0 when it lost its code), so the owner of the AT port table keeps its
   * copy of the code. */
  void (*code_changed)(int instance, int code);
} vsd_serial_ops;

/* Copies the table; null clears it. */
void VSD_SetSerialOps(const vsd_serial_ops *ops);

/* The handler the instance hands over when bound; 0, or -1 bad instance. */
int VSD_Set_Data_Handler(int instance, vsd_data_handler_type h);
/* Hands h to the AT engine's channel of virtual device 0..4 (as binding
 * its port code would, without an instance): 0 or the binding's negative
 * result, -3 for another device. */
int VSD_Bind_Channel_Handler(int device, vsd_data_handler_type h);
/* The instance's port code, or -1 for a bad instance. */
int VSD_Get_Port_Code(int instance);

/* -1 for an instance outside 1..6, else 0 or the negative result of a
 * binding. Code 0 unbinds the instance; any other code is first taken from
 * every instance that holds it; a code above 13 then ends with 0. */
int VSD_Attach(int instance, int code);
/* -1 bad instance, -2 unbound, -3 a code with no receiver; 0 otherwise. */
int VSD_Rx_Resume(int instance);

typedef struct vsd_port_entry {
  uint8_t port_code;
  uint8_t instance;       /* AT port index 1..6 */
} vsd_port_entry;

/* Installs the chosen table (copied, at most VSD_PORT_TABLE_MAX entries);
 * the entry count, or -1 for a null table with a nonzero count. */
#define VSD_PORT_TABLE_MAX 16
int VSD_Set_Port_Table(const vsd_port_entry *table, int count);
/* Applies entry index through VSD_Attach; -1 for an index past the table. */
int VSD_Apply_Port_Entry(int index);
/* The built-in table of a port-configuration variant and its entry count:
 *   0 (and any unknown value): UART1 -> AT port 1, UART2 -> AT port 2,
 *      USB1 -> AT port 4
 *   3:  UART1 -> 1, USB1 -> 2, USB2 -> 3
 *   8:  USB1 -> 1, UART1 -> 2
 *   13: UART1 -> 1
 * AT ports 3..6 are otherwise free for the virtual devices and the
 * multiplexer's channels, which are bound only when the host opens them. */
const vsd_port_entry *VSD_Port_Table_For_Variant(int variant, int *count);

/* Back to the start-up state (every instance unbound, no ops). Tests. */
void VSD_Reset(void);

#ifdef __cplusplus
}
#endif
#endif
