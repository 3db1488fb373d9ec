/*
 * `PravoApis`: the process-wide notices the frame and the platform
 * location API give the assistance client: GNSS lock, Pravo enablement
 * and data connectivity. Made on first use, lives for the run. The
 * connection handler runs under its mutex from any thread; the byte
 * getters are plain reads.
 */
#ifndef PRAVO_APIS_H
#define PRAVO_APIS_H

#include <stdint.h>

#include <string>

#include "zelt.h"

class PravoApis {
 public:
  static PravoApis &instance();
  virtual ~PravoApis() = default;
  virtual void onDataConnectionStatus(bool connected, uint32_t type);
  virtual bool isConnected() const { return connected_ != 0; }
  virtual void updateGpsLockStatus(uint32_t lock);
  virtual bool isGpsEnabled() const { return gnssEnabled_ != 0; }
  virtual void setPravoEnabled(bool flag);
  virtual bool isPravoEnabled() const { return pravoEnabled_ != 0; }

 private:
  PravoApis();
  volatile uint8_t connected_ = 0;
  volatile uint8_t type100_ = 0;
  volatile uint8_t gnssEnabled_ = 1;
  volatile uint8_t pravoEnabled_ = 0;
  std::string reserved1_, reserved2_;
  zelt_mutex_t mutex_{};
};

#endif
