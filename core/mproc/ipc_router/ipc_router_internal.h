// Records of the IPC router core shared by its files.
#pragma once

#include <cstdint>

#include "ipc_router.h"
#include "zelt.h"

struct ipc_router_xport_type {
  const char *label;
  uint32_t ref_count;
  uint32_t remote_node;
  uint32_t remote_port;
  const ipc_router_xal_ops_type *ops;
  uint32_t version;
  uint32_t mask;
  uint32_t priority;
  uint32_t labels[2];
  void *xport_handle;
  uint8_t hello_rx;
  uint8_t hello_tx;
  uint8_t registered;
  ipc_router_xport_type *prev, *next;
};
