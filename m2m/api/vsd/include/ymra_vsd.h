/*
 * The module maker's VSD API: handles over the AT-engine end of the
 * virtual serial devices (m2m_vsd.h). A handle names one device (0 to 4)
 * and keeps a configuration: the transmit callback, a second callback, the
 * link selector, a third callback, the ioctl-indication callback, a fourth
 * callback and the flow-control byte. Handles live in a handle list of the
 * module API; a call on a handle that is not listed is refused.
 *
 * Results: ymra_vsd_ioctl answers 0 on success and -1 on failure, also for
 * a handle not listed, a request of 19 or more, or a null argument for
 * requests 0 to 12, 17 and 18. ymra_vsd_reserve answers the bytes reserved
 * (0 for a handle not listed).
 *
 * Decisions:
 *  - The argument of a request that sets a callback (2, 4, 8, 14, 18) is
 *    the callback itself; 14 takes null (no callback). The argument of 6
 *    (the link selector), 10 (the flow-control value) and 17 (the DTR
 *    level) points to one byte; the argument of every read request points
 *    to where the value goes; 0 and 1 take a YMRA_VSD_CFG.
 *  - The second callback (4) is handed to the AT engine's channel of the
 *    device through the port switch (VSD_Bind_Channel_Handler); the third
 *    and fourth are only kept for the engine. Request 0 only stores.
 *  - Requests 12, 13, 15 and 16 are messages of the modem's data-port
 *    service (dport_service_v01.h) about the modem data port bound to the
 *    device by the data-service bridge: 12 reads its state into one byte
 *    (0 closed, 1 open, 3 held), 13 opens it, 15 holds its data (an open
 *    port only), 16 closes it. A device the bridge binds to no modem port,
 *    a service that does not answer within 1 s or one that refuses gives
 *    -1 (traced).
 *  - Handles are made with ymra_vsd_init (one per device at most) and
 *    given back with ymra_vsd_deinit; both run in the caller's task.
 *
 * Ownership: a handle's record comes from the module-API memory and is
 * freed by ymra_vsd_deinit (the list destroys it); the callbacks it holds
 * are the caller's and are called in the device driver's contexts
 * (m2m_vsd.h).
 */
#ifndef YMRA_VSD_H
#define YMRA_VSD_H

#include <stdint.h>

#include "m2m_vsd.h"
#include "vsd.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A callback kept for the AT engine (third and fourth). */
typedef void (*YMRA_VSD_CB)(uint8_t device);

typedef struct YMRA_VSD_CFG {
  m2m_vsd_tx_cb_type tx_cb;
  vsd_data_handler_type channel_cb;
  uint8_t link_selector;
  YMRA_VSD_CB third_cb;
  m2m_vsd_ioctl_ind_cb_type ioctl_ind_cb;
  YMRA_VSD_CB fourth_cb;
  uint8_t flow_control;
} YMRA_VSD_CFG;

typedef struct ymra_vsd_handle_s *YMRA_VSD_HANDLE;

enum {
  YMRA_VSD_IOCTL_SET_CFG = 0,
  YMRA_VSD_IOCTL_GET_CFG = 1,
  YMRA_VSD_IOCTL_SET_TX_CB = 2,
  YMRA_VSD_IOCTL_GET_TX_CB = 3,
  YMRA_VSD_IOCTL_SET_CHANNEL_CB = 4,
  YMRA_VSD_IOCTL_GET_CHANNEL_CB = 5,
  YMRA_VSD_IOCTL_LINK = 6,
  YMRA_VSD_IOCTL_GET_LINK = 7,
  YMRA_VSD_IOCTL_SET_THIRD_CB = 8,
  YMRA_VSD_IOCTL_GET_THIRD_CB = 9,
  YMRA_VSD_IOCTL_SET_FLOWCTRL = 10,
  YMRA_VSD_IOCTL_GET_FLOWCTRL = 11,
  YMRA_VSD_IOCTL_GET_PORT_STATE = 12,
  YMRA_VSD_IOCTL_PORT_REQ_1 = 13,
  YMRA_VSD_IOCTL_SET_IOCTL_IND_CB = 14,
  YMRA_VSD_IOCTL_PORT_REQ_2 = 15,
  YMRA_VSD_IOCTL_PORT_REQ_3 = 16,
  YMRA_VSD_IOCTL_DTR = 17,
  YMRA_VSD_IOCTL_SET_FOURTH_CB = 18,
  YMRA_VSD_IOCTL_COUNT = 19
};

/* A handle for device 0..4, null for another id, a device that has one
 * already, or no memory. */
YMRA_VSD_HANDLE ymra_vsd_init(uint8_t device);
/* 0, or -1 for a handle not listed. */
int ymra_vsd_deinit(YMRA_VSD_HANDLE handle);
int ymra_vsd_ioctl(YMRA_VSD_HANDLE handle, uint32_t request, void *argument, uint32_t link_word);
/* Receive space reserved for the device's next bytes to the opener: at most
 * bytes and at most the free space of its pool. */
uint32_t ymra_vsd_reserve(YMRA_VSD_HANDLE handle, uint32_t bytes);

#ifdef __cplusplus
}
#endif
#endif
