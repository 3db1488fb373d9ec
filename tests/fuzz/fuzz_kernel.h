// Fuzz targets whose inputs run inside the simulated kernel. The kernel is
// started once (tests/fuzz/fuzz_kernel.cpp gives main()); libFuzzer's loop
// runs on one kernel-layer thread of it, so LLVMFuzzerTestOneInput is called
// on that thread and may use every kernel call and sleep to let the
// firmware's own threads work.
#pragma once

#include <cstddef>
#include <cstdint>

// Defined by each kernel target: runs once on the fuzz thread before the
// first input (bring up what the target drives).
void fuzz_setup();

// Lets the firmware's threads run for ms of the (virtual) clock.
void fuzz_settle(uint32_t ms);

// A reset of the board (a fatal error's end, or a reset asked for) is a
// crash to the fuzzer: the console line is shown and the process aborts, so
// libFuzzer keeps the input. The fuzz mains call it.
void fuzz_watch_resets();

// libFuzzer's time-out is an alarm signal that only its own thread acts on:
// main blocks it before any other thread exists (they all inherit that),
// and the thread that runs the driver takes it back.
void fuzz_block_alarm();
void fuzz_take_alarm();

// Reads n bytes at p, so AddressSanitizer reports a pointer a parser
// handed out that runs past the input it points into.
void fuzz_touch(const void *p, size_t n);
