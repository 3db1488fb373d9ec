// The modem's state record (see modem_state.h for its ownership and lock)
// and the changes that outside callers make to it.
#include "modem_state.h"

namespace modem_state {
namespace {

constexpr size_t kMaxListeners = 8;

// Listeners join at start-up, before the changes they hear about; the list
// is guarded by the record's lock and copied out before calling.
std::array<Listener, kMaxListeners> g_listeners{};

}  // namespace

Record &record() {
  static Record *r = new Record;  // never freed: host threads read it while the process exits
  return *r;
}

void listen(Listener fn) {
  Record &st = record();
  std::lock_guard<std::recursive_mutex> l(st.m);
  for (Listener &e : g_listeners) {
    if (e == fn) return;
    if (e == nullptr) {
      e = fn;
      return;
    }
  }
}

void changed(Change what, const void *origin) {
  std::array<Listener, kMaxListeners> copy;
  {
    std::lock_guard<std::recursive_mutex> l(record().m);
    copy = g_listeners;
  }
  for (Listener fn : copy)
    if (fn != nullptr) fn(what, origin);
}

SimStatus sim_status(const Record &st) {
  // A remote card in use guards itself (its PIN is the card's own); the
  // profile's PIN and retry counts are those of the modem's own card.
  if (st.rsim.connected) return SimStatus::kReady;
  if (st.sim.puk_left <= 0) return SimStatus::kBlocked;
  if (st.sim.pin_left <= 0) return SimStatus::kPuk;
  if (st.sim.pin_enabled && !st.sim_verified) return SimStatus::kPin;
  return SimStatus::kReady;
}

int network_registration(const Record &st) {
  if (st.cfun != 1 || st.cops_mode == 2 || st.ps_detached || sim_status(st) != SimStatus::kReady) return 0;
  // A remote card registers once the modem has read it: searching until
  // then, not at all when its read failed.
  const bool home = st.reg_home == 1 || st.reg_home == 5;
  if (st.rsim.connected && st.rsim.card != Record::RemoteCard::kRead)
    return st.rsim.card == Record::RemoteCard::kFailed ? 0 : home ? 2 : st.reg_home;
  return st.reg_home;
}

int set_registration(int stat, const void *origin) {
  if (stat < 0 || stat > 5) return -1;
  Record &st = record();
  bool moved;
  {
    std::lock_guard<std::recursive_mutex> l(st.m);
    st.reg_home = stat;
    const int before = st.reg;
    // With the radio off, the operator deregistered by AT+COPS=2 or the
    // SIM locked the network's state is kept for when the modem asks again.
    st.reg = network_registration(st);
    moved = st.reg != before;
    if (!(st.reg == 1 || st.reg == 5))
      for (auto &kv : st.pdp) kv.second.active = false;
  }
  if (moved) changed(Change::kRegistration, origin);
  return moved ? 1 : 0;
}

int set_signal(int rssi, const void *origin) {
  if (!((rssi >= 0 && rssi <= 31) || rssi == 99)) return -1;
  {
    std::lock_guard<std::recursive_mutex> l(record().m);
    record().rssi = rssi;
  }
  changed(Change::kSignal, origin);
  return 0;
}

}  // namespace modem_state

extern "C" {

int modem_set_registration(int stat) { return modem_state::set_registration(stat, nullptr) < 0 ? -1 : 0; }
int modem_set_signal(int rssi) { return modem_state::set_signal(rssi, nullptr); }

}  // extern "C"
