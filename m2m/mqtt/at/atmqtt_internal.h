// Shared inside the AT MQTT family: its instance table and message store
// (atmqtt_store.cpp), which the commands read too.
#pragma once

#include "atmq_store.h"
#include "atmqtt.h"

using MqttFamily = atmq::Family<mqtt_at_instance, mqtt_at_msg, MQTT_AT_INSTANCES, MQTT_AT_STORE_SLOTS>;
extern MqttFamily g_mqtt_at;
