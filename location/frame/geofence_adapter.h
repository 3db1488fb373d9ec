/*
 * The geofence adapter: the circular geofences of the engine's clients,
 * lent to the modem's geofence engine, the translation between the modem's
 * identifiers and each client's own, and the breach and alert reports to
 * the clients. One per system, made by the frame for the first client with
 * a breach callback and deleted after the last client; its maps live on
 * the worker task, the entry points only post.
 *
 * Geofences exist only in memory: after a restart of the modem's service
 * they are added again (under the identifiers the modem then gives).
 */
#ifndef GEOFENCE_ADAPTER_H
#define GEOFENCE_ADAPTER_H

#include <stdint.h>

#include <map>
#include <vector>

#include "flp_adapter.h"

struct GeofenceRecord {
  LocationSessionKey key;
  uint16_t breachMask;
  uint32_t responsiveness; /* ms */
  uint32_t dwellTime;
  double latitude;
  double longitude;
  double radius;
  uint8_t zero;
};

class GeofenceAdapter : public LocEngineAdapter {
 public:
  static constexpr uint32_t kEventMask = 0x42000;
  GeofenceAdapter(void *context, LumoApiBase *api, MsgTask *task);
  ~GeofenceAdapter() override;

  /* ---- entry points ---- */
  void addClientCommand(LocationAPI *client, const LocationClientCallbacks &callbacks);
  void removeClientCommand(LocationAPI *client);
  /* The count new ids (empty for a count of 0: nothing posted). */
  std::vector<uint32_t> addGeofencesCommand(LocationAPI *client, size_t count, const LocGeofenceOption *options,
                                            const LocGeofenceCircle *circles);
  void removeGeofencesCommand(LocationAPI *client, size_t count, const uint32_t *ids);
  void cleanupCommand();

  /* ---- work ---- */
  void addClient(LocationAPI *client, const LocationClientCallbacks &callbacks) { clients_[client] = callbacks; }
  void removeClient(LocationAPI *client);
  void addGeofences(LocationAPI *client, size_t count, const uint32_t *ids, const LocGeofenceOption *options,
                    const LocGeofenceCircle *circles);
  void removeGeofences(LocationAPI *client, size_t count, const uint32_t *ids);
  void engineUp();

  bool reportGeofenceBreach(uint32_t id, const Location &location, uint8_t type, uint64_t timestamp) override;
  bool reportGeofenceAlert(uint8_t code) override;
  void handleEngineUpEvent() override;

  size_t geofenceCount() const { return byModemId_.size(); }
  size_t clientCount() const { return clients_.size(); }

 private:
  void collectiveResponse(LocationAPI *client, size_t count, const uint8_t *errors, const uint32_t *ids);
  void dump() const;

  std::map<LocationAPI *, LocationClientCallbacks> clients_;
  std::map<uint32_t, GeofenceRecord> byModemId_;
  std::map<LocationSessionKey, uint32_t> byKey_;
};

#endif
