// Shared inside the AT MQTT-SN family: its instance table and message
// store (atmqttsn_store.cpp), which the commands read too.
#pragma once

#include "atmq_store.h"
#include "atmqttsn.h"

using MqttsnFamily = atmq::Family<mqttsn_at_instance, mqttsn_at_msg, MQTTSN_AT_INSTANCES, MQTTSN_AT_STORE_SLOTS>;
extern MqttsnFamily g_mqttsn_at;
