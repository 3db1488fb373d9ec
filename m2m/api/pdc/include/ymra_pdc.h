/*
 * Configuration packages (MBNs) of the modem for the module maker's
 * services: list them, read their descriptions, see which is active or
 * pending, select, deactivate, reset. One messaging client of service 0x24
 * per handle.
 *
 * Every operation sends its request and returns 1 (sent), 0 (not sent or
 * a failed argument check) or -1 (null or unlisted handle); the outcome
 * comes through the handle's callback (handle, event, size, data, user
 * data), in the messaging client's receive context:
 *
 *   event  when                                   data
 *     0    reset answered                         null; size = error when it failed
 *     1    supported messages answered            null; size = error
 *     2    indication registration answered      null; size = error
 *     3    configuration changed (0x0021)         a YMRA_PDC_MBN with idLen and id only
 *     4    selected configuration known           mbnList, or null on failure
 *     5    selection done                         mbnList, or null
 *     6    list rebuilt                           mbnList, or null
 *     7    configuration information stored       mbnList, or null
 *     8    default configuration information      mbnList, or null
 *     9    deactivation done                      mbnList, or null
 *    10    an indication could not be decoded     null
 * For events 4 to 9 an answer that failed is reported at once with size =
 * its error and null data; otherwise the indication that follows gives the
 * event.
 *
 * mbnList is module-wide: rebuilt by each list indication (also a failed
 * one, which leaves none), updated by the others, shared by all handles and
 * read by callbacks during the call. One configuration command runs at a
 * time (its callers serialise them); mbnList and mbnIndex are unlocked.
 *
 * Decisions:
 *  - An id longer than 124 bytes in an indication is refused as a decode
 *    failure (event 10), never copied.
 *  - A handle with requests in flight is not released (0): the answers
 *    still due would reach a freed record.
 */
#ifndef YMRA_PDC_H
#define YMRA_PDC_H

#include <stdint.h>

#include "ymra_bxp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define YMRA_PDC_EV_RESET 0u
#define YMRA_PDC_EV_SUPPORTED_MSGS 1u
#define YMRA_PDC_EV_IND_REGISTER 2u
#define YMRA_PDC_EV_CONFIG_CHANGE 3u
#define YMRA_PDC_EV_SELECTED 4u
#define YMRA_PDC_EV_SET_SELECTED 5u
#define YMRA_PDC_EV_LIST 6u
#define YMRA_PDC_EV_CONFIG_INFO 7u
#define YMRA_PDC_EV_DEFAULT_INFO 8u
#define YMRA_PDC_EV_DEACTIVATE 9u
#define YMRA_PDC_EV_BAD_INDICATION 10u

#define YMRA_PDC_ID_MAX 124u
#define YMRA_PDC_SORT_MAX 16u

typedef struct YMRA_PDC_MBN {
  uint32_t idLen;
  uint32_t version;
  uint32_t pending;
  uint32_t active;
  uint8_t *id;
  char *description;
} YMRA_PDC_MBN;

typedef struct YMRA_PDC_MBN_LIST {
  uint32_t count;
  YMRA_PDC_MBN *entries;
} YMRA_PDC_MBN_LIST;

typedef struct YMRA_PDC_HANDLE YMRA_PDC_HANDLE;
typedef void (*YMRA_PDC_CB)(YMRA_PDC_HANDLE *h, uint32_t event, uint32_t size, void *data, void *user_data);

struct YMRA_PDC_HANDLE {
  ymra_bxp_client_t bxpClient;
  YMRA_PDC_CB cb;
  void *userData;
  uint8_t pending; /* requests in flight (counted by the sends) */
};

/* The module-wide package list (null until the first list indication) and
 * the index whose information was asked last (-1 none). */
extern YMRA_PDC_MBN_LIST *mbnList;
extern int32_t mbnIndex;

int ymra_pdc_init(YMRA_PDC_HANDLE **handle, YMRA_PDC_CB cb, void *user_data);
int ymra_pdc_deinit(YMRA_PDC_HANDLE *handle);
int ymra_pdc_reset(YMRA_PDC_HANDLE *handle);
int ymra_pdc_get_supported_msgs(YMRA_PDC_HANDLE *handle);
int ymra_pdc_indication_register(YMRA_PDC_HANDLE *handle);
int ymra_pdc_get_selected_config(YMRA_PDC_HANDLE *handle);
int ymra_pdc_set_selected_config(YMRA_PDC_HANDLE *handle, uint32_t index);
int ymra_pdc_list_configs(YMRA_PDC_HANDLE *handle);
int ymra_pdc_get_config_info(YMRA_PDC_HANDLE *handle, uint32_t index);
int ymra_pdc_get_default_config_info(YMRA_PDC_HANDLE *handle);
int ymra_pdc_deactivate_config(YMRA_PDC_HANDLE *handle);

/* Orders the list by bits 8-15 of the version, then by bits 0-7 inside
 * each run of equal bits 8-15 other than 0xFF (stable); lists of more than
 * YMRA_PDC_SORT_MAX entries or with a version 0 stay as they are. */
void sortMbnList(YMRA_PDC_MBN_LIST *list);

/* Router module 24 (ymra_svc_api.h). */
int32_t ymra_pdc_api_register(void);

#ifdef __cplusplus
}
#endif
#endif
