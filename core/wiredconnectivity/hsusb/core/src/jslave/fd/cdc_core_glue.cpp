// The device core's transmit-completion service for function drivers: the
// finished transfers of a pipe are processed now, by the controller driver
// when it offers that.
#include "core_internal.h"

extern "C" void core_handle_tx_completion(core_t *core, fd_pipe_desc *pipe) {
  if (core != nullptr && core->ops != nullptr && core->ops->handle_tx_completion != nullptr)
    core->ops->handle_tx_completion(core->dcd, pipe);
}
