/*
 * The assistance-data (Pravo) service's entry points for the engine frame:
 * the start-up that makes the one client and its adapter on the
 * location-service client, the stop, the lock notice, and the source of
 * the device's client id.
 *
 * The client and its adapters are made once (at the first start) and
 * never destroyed in a run; later starts only enable Pravo again, a stop
 * disables it.
 */
#ifndef PRAVO_H
#define PRAVO_H

#include <stdint.h>

class LocEngineAdapter;
class LumoApiBase;
class MsgTask;
class PravoClient;

namespace lumo_pravo {

/* context: the engine context (opaque here); api and task: its
 * location-service client and worker task. */
void initPravo(void *context, LumoApiBase *api, MsgTask *task);
void deinitPravo();
/* The engine's shutdown, on the worker task: deletes the client and its
 * adapters and takes back their hooks; the next start makes them again. */
void shutdownPravo();
/* The Pravo adapter (null before the first start). */
LocEngineAdapter *adapter();
PravoClient *client();
/* locked: 1 while GNSS is locked. */
void gpsLockStatus(uint32_t locked);
/* The device's 64-bit client id (0: none yet); the terrestrial service's
 * identifier module sets it. */
void setClientIdSource(uint64_t (*source)());
uint64_t clientId();

}  // namespace lumo_pravo

#endif
