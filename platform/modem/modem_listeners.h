// A small fixed table of listeners {fn, ctx} of one of the modem's halves.
// Guarded by the owner's lock: add() and copy() are called with it held.
#pragma once

#include <cstddef>

namespace modem_internal {

template <typename Fn, size_t N>
struct Listeners {
  struct Entry {
    Fn fn;
    void *ctx;
  };
  Entry e[N] = {};
  // Adds {fn, ctx} (again: kept once); 0, or -1 when the table is full.
  int add(Fn fn, void *ctx) {
    for (Entry &x : e)
      if (x.fn == nullptr || (x.fn == fn && x.ctx == ctx)) {
        x = Entry{fn, ctx};
        return 0;
      }
    return -1;
  }
};

}  // namespace modem_internal
