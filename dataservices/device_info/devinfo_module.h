// Between the service and its module-request family: module handles'
// callbacks and deliveries into a module's memory.
#pragma once

#include <cstdint>

#include "device_info.h"
#include "rtos/rtos_module.h"

extern "C" {
// Stores a module's trampoline as the handle's callback for the item.
// user is the module's own callback, handed back to its dispatcher.
int devinfo_module_set_callback(uint32_t hndl, uint16_t id, uintptr_t trampoline, uintptr_t user);
// Copies rec into the owner's delivery area and calls the trampoline with
// (handle id, the copy's module address, user); 0, or -1 when it could not.
int devinfo_module_deliver(rtos_module_instance *owner, uintptr_t trampoline, uintptr_t user, uint32_t hndl,
                           const plix_Device_Info_Record *rec);
void devinfo_module_stopped(rtos_module_instance *m);
void devinfo_module_area_drop(rtos_module_instance *m);
}
