// Shared inside the AT MQTT family: the AT engine handle the unsolicited
// lines go out on, set once by the feature init.
#pragma once

#include "ymra_atp.h"

void mqtt_at_set_atp(ymra_atp_handle_t h);
