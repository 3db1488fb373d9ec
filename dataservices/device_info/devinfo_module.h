// Between the service and its module-request family: module handles'
// callbacks and deliveries into a module's memory.
#pragma once

#include <cstdint>

#include "device_info.h"
#include "rtos/rtos_module.h"

extern "C" {
// The size of the block a record of the value type points to (types 5 and
// 7 to 14); -1 for a type that points to none.
int32_t dev_info_ind_mask(uint32_t type);
// Stores a module's trampoline as the handle's callback for the item.
// user is the module's own callback, handed back to its dispatcher.
int devinfo_module_set_callback(uint32_t hndl, uint16_t id, uintptr_t trampoline, uintptr_t user);
// Copies rec into the owner's delivery area and calls the trampoline with
// (handle id, the copy's module address, user); 0, or -1 when it could not.
int devinfo_module_deliver(rtos_module_instance *owner, uintptr_t trampoline, uintptr_t user, uint32_t hndl,
                           const plix_Device_Info_Record *rec);
void devinfo_module_stopped(rtos_module_instance *m);

// A module's short message (requests 37 and 38) with its texts copied in
// (devinfo_module_sms.cpp); msg points at the copies. 0, or -1.
typedef struct devinfo_module_message {
  devinfo_sms_message msg;
  char dest[21], smsc[21];
  uint8_t ud[160];
} devinfo_module_message;
int devinfo_module_message_in(uintptr_t rec, devinfo_module_message *m);
// Requests 38 to 46 of a module: records copied in and out.
int32_t devinfo_module_sms_request(uint32_t hndl, uint16_t req, uintptr_t in_rec, uintptr_t out_rec);
void devinfo_module_area_drop(rtos_module_instance *m);
}
