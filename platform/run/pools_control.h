// The control socket's "pools" command (pools_control.cpp).
#ifndef RUN_POOLS_CONTROL_H
#define RUN_POOLS_CONTROL_H

void pools_control_register();

#endif
