// The maker's GPIO API in the booted image of a hardware-variant-1 module
// (its factory record says so): pin 3 is chip GPIO 49, whose level the
// outside world drives as the control socket's "gpio 49 1" does; counters
// count edges, callbacks run on "gpioCbTask", fast counters vote the
// processor clock; the platform GPIO interrupt API refuses bad triggers
// and, for a module, foreign out pointers; the platform pin requests give
// a module ids of its own, refuse other ids and foreign addresses, and
// give its ids back when it goes.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <initializer_list>
#include <string>

#include "hw/gpio.h"
#include "in_process_image.h"
#include "plix.h"
#include "plix_gpioint.h"
#include "plix_tlmm.h"
#include "rtos/rtos.h"
#include "temp_dir.h"
#include "tlmm.h"
#include "tiny_module.h"
#include "ymra_gpio.h"
#include "ymra_info.h"
#include "zelt.h"

namespace {

// The test drives levels by chip number and opens pins by the maker's number, so 49 goes to
// hw_gpio_drive while "/dev/GPIO3" and GET_PIN speak of 3. Mixing the two would drive a line the
// open handle does not watch.
constexpr uint32_t kChipPin3 = 49;

// Atomic because the callback adds to it on another thread while the scenario polls it. Its
// address doubles as the argument given to ARM.
std::atomic<int> g_calls{0};
// A plain string shared between threads: the callback fills it before it adds to g_calls, and the
// scenario reads it after waiting for g_calls to leave zero. Swapping those two steps in the
// callback would make the read a race.
std::string g_cb_thread;
void callback(YMRA_GPIO_HANDLE, void *arg) {
  rtos_thread *t = rtos_thread_identify();
  g_cb_thread = t && t->name ? t->name : "?";
  // One number checks both the count and the argument: one call with the right pointer gives 1,
  // two give 2, and a call with any other pointer gives 100.
  g_calls += arg == &g_calls ? 1 : 100;
}
// Needed just for an address that differs from callback's, to show that an armed pin refuses a
// replacement.
void other_callback(YMRA_GPIO_HANDLE, void *) {}
// The context is the address of the caller's atomic counter, so that counter has to live until the
// handler is deregistered.
void count_isr(uintptr_t ctx) { ++*reinterpret_cast<std::atomic<int> *>(ctx); }

// Each pass is a whole pulse, high and then low, so the pin ends low and the next call starts with
// a true rising edge. The pin must also be low on entry, or the first pass would add no rising
// edge.
void edges(uint32_t pin, int rising) {
  for (int i = 0; i < rising; i++) {
    hw_gpio_drive(pin, 1);
    zelt_sleep(1);
    hw_gpio_drive(pin, 0);
    zelt_sleep(1);
  }
}

// Runs inside the booted image as one long sequence: the handle h, the pin's level and the word v
// carry over from step to step, so the order matters. A failed ASSERT returns from the function at
// once and leaves the later steps unrun.
void scenario() {
  EXPECT_EQ(ymra_hw_config_field(0), 1u) << "variant 1";
  EXPECT_EQ(ymra_hw_config_get_byte(7), ymra_hw_config_get_byte(1)) << "a higher index reads byte 1";
  EXPECT_EQ(ymra_hw_config_field(3), 255u);

  // "/dev/GPIO00003" has the numeric value of pin 3, which opens below, and is still refused, so
  // the spelling counts and not just the number. 256 would wrap to 0 in a byte, and 0 is refused
  // as well.
  for (const char *bad : {"/dev/GPIO0", "/dev/GPIO11", "/dev/GPIOa", "/dev/GPIO", "/dev/gpio7", "/dev/GPI3",
                          "/dev/GPIO256", "/dev/GPIO00003"})
    EXPECT_EQ(ymra_gpio_open(bad, 0), -1) << bad;
  const YMRA_GPIO_HANDLE h = ymra_gpio_open("/dev/GPIO3", 0);
  ASSERT_NE(h, -1);
  EXPECT_EQ(ymra_gpio_open("/dev/gpio3", 0), -1) << "already open";
  // Starts at 7, which neither level can produce, so a read that returned 0 without storing
  // anything would fail the comparison.
  uint32_t v = 7;
  hw_gpio_drive(kChipPin3, 1);
  ASSERT_EQ(ymra_gpio_read(h, &v), 0);
  EXPECT_EQ(v, 1u);
  hw_gpio_drive(kChipPin3, 0);
  ASSERT_EQ(ymra_gpio_read(h, &v), 0);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(ymra_gpio_read(h, nullptr), -1);
  EXPECT_EQ(ymra_gpio_read(0, &v), -1);
  EXPECT_EQ(ymra_gpio_ioctl(h + 1, YMRA_GPIO_IOCTL_GET_PIN, (uintptr_t)&v), -1) << "not a listed handle";
  ASSERT_EQ(ymra_gpio_ioctl(h, YMRA_GPIO_IOCTL_GET_PIN, (uintptr_t)&v), 0);
  EXPECT_EQ(v, 3u);

  // Mode 1: ten rising edges are ten counts.
  ASSERT_EQ(ymra_gpio_ioctl(h, YMRA_GPIO_IOCTL_SET_INTR_TYPE, YMRA_GPIO_MODE_COUNTER), 0);
  ASSERT_EQ(ymra_gpio_ioctl(h, YMRA_GPIO_IOCTL_SET_TRIGGER, 0), 0);
  ASSERT_EQ(ymra_gpio_ioctl(h, YMRA_GPIO_IOCTL_ARM, 0), 0);
  // Ten pulses are twenty level changes, so a count of 10 shows that one edge of each pulse is
  // counted and the other is not.
  edges(kChipPin3, 10);
  ASSERT_EQ(ymra_gpio_ioctl(h, YMRA_GPIO_IOCTL_GET_COUNTER, (uintptr_t)&v), 0);
  EXPECT_EQ(v, 10u);
  ASSERT_EQ(ymra_gpio_ioctl(h, YMRA_GPIO_IOCTL_DISARM, 0), 0);

  // Mode 0: the callback runs on the callback task; an armed pin keeps its
  // callback (the same one again is fine).
  ASSERT_EQ(ymra_gpio_ioctl(h, YMRA_GPIO_IOCTL_SET_INTR_TYPE, YMRA_GPIO_MODE_CALLBACK), 0);
  ASSERT_EQ(ymra_gpio_ioctl(h, YMRA_GPIO_IOCTL_SET_INTR_CB, reinterpret_cast<uintptr_t>(callback)), 0);
  // In callback mode the ARM argument is what the callback later receives as arg; the counter
  // modes pass 0 here.
  ASSERT_EQ(ymra_gpio_ioctl(h, YMRA_GPIO_IOCTL_ARM, reinterpret_cast<uintptr_t>(&g_calls)), 0);
  // Has to come after ARM, since the refusal depends on the pin being armed. If the other callback
  // did get in, g_calls would stay 0 and the check after the pulse would fail.
  EXPECT_EQ(ymra_gpio_ioctl(h, YMRA_GPIO_IOCTL_SET_INTR_CB, reinterpret_cast<uintptr_t>(other_callback)), -1);
  EXPECT_EQ(ymra_gpio_ioctl(h, YMRA_GPIO_IOCTL_SET_INTR_CB, reinterpret_cast<uintptr_t>(callback)), 0);
  edges(kChipPin3, 1);
  // The callback runs on its own task, so the count may lag behind the pulse. The wait is bounded:
  // after 100 sleeps the checks below report the failure instead of the test hanging.
  for (int i = 0; i < 100 && g_calls == 0; i++) zelt_sleep(1);
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(g_cb_thread, "gpioCbTask");
  // v still holds 10 from the counter check, so reading 1 proves that the query wrote it.
  ASSERT_EQ(ymra_gpio_ioctl(h, YMRA_GPIO_IOCTL_GET_ARMED, (uintptr_t)&v), 0);
  EXPECT_EQ(v, 1u);
  // The pin is still armed at this point, as the query above has just shown, so this close covers
  // the armed case.
  EXPECT_EQ(ymra_gpio_close(h), 0) << "disarms first";
  EXPECT_EQ(ymra_gpio_ioctl(h, YMRA_GPIO_IOCTL_GET_PIN, (uintptr_t)&v), -1);

  // Fast counters: the clock stays up while any is armed.
  const YMRA_GPIO_HANDLE a = ymra_gpio_open("/dev/GPIO1", 0), b = ymra_gpio_open("/dev/GPIO2", 0);
  ASSERT_NE(a, -1);
  ASSERT_NE(b, -1);
  for (YMRA_GPIO_HANDLE x : {a, b}) {
    ASSERT_EQ(ymra_gpio_ioctl(x, YMRA_GPIO_IOCTL_SET_INTR_TYPE, YMRA_GPIO_MODE_FAST_COUNTER), 0);
    ASSERT_EQ(ymra_gpio_ioctl(x, YMRA_GPIO_IOCTL_ARM, 0), 0);
  }
  EXPECT_EQ(ymra_gpio_cpu_vote_khz(), YMRA_GPIO_CPU_FAST_KHZ);
  // With both armed the vote is fast; with a disarmed, b still holds it; once b goes too it falls
  // to normal. A disarm that lowered the vote without regard to the other pin would fail at the
  // middle check.
  ASSERT_EQ(ymra_gpio_ioctl(a, YMRA_GPIO_IOCTL_DISARM, 0), 0);
  EXPECT_EQ(ymra_gpio_cpu_vote_khz(), YMRA_GPIO_CPU_FAST_KHZ);
  ASSERT_EQ(ymra_gpio_ioctl(b, YMRA_GPIO_IOCTL_DISARM, 0), 0);
  EXPECT_EQ(ymra_gpio_cpu_vote_khz(), YMRA_GPIO_CPU_NORMAL_KHZ);
  EXPECT_EQ(ymra_gpio_close(a), 0);
  EXPECT_EQ(ymra_gpio_close(b), 0);

  // The platform API: trigger 5 is refused and changes nothing; a software
  // trigger reaches the handler; the pending query needs its output.
  std::atomic<int> hits{0};
  EXPECT_EQ(plix_gpioint_register(nullptr, 60, count_isr, (uintptr_t)&hits, 5), PLIX_GPIOINT_REFUSED);
  // Returns 0 although the registration was refused, so the result does not tell whether a handler
  // ran. The count does: had trigger 5 been accepted, this call could reach count_isr and push
  // hits past the 1 expected below.
  EXPECT_EQ(plix_gpioint_trigger(nullptr, 60), 0);
  ASSERT_EQ(plix_gpioint_register(nullptr, 60, count_isr, (uintptr_t)&hits, GPIOINT_TRIGGER_RISING), 0);
  EXPECT_EQ(plix_gpioint_trigger(nullptr, 60), 0);
  for (int i = 0; i < 100 && hits == 0; i++) zelt_sleep(1);
  EXPECT_EQ(hits, 1);
  EXPECT_EQ(plix_gpioint_is_pending(nullptr, 60, nullptr), PLIX_GPIOINT_REFUSED);
  EXPECT_EQ(plix_gpioint_set_trigger(nullptr, 60, 9), PLIX_GPIOINT_REFUSED);
  // The registration holds the address of the local hits, so it must end before this function
  // returns.
  EXPECT_EQ(plix_gpioint_deregister(nullptr, 60), 0);

  // From a module: the out word of 0x101C8 must be its own.
  EXPECT_EQ(testsupport::with_tiny_module(0x47504931, "gpio", "/datatx/gpio.bin",
                                          [](rtos_module_instance *m) {
                                            // The request's arguments are read from this block at
                                            // the start of the module's data; the output word, pin
                                            // configuration and id sit at higher offsets of the
                                            // same area. kernel_word is a local of the test and
                                            // stands for memory outside the module.
                                            auto *args = reinterpret_cast<uintptr_t *>(m->data_start);
                                            auto *word = reinterpret_cast<uint32_t *>(m->data_start + 256);
                                            uint32_t kernel_word = 0;
                                            // The argument block itself belongs to the module and
                                            // just the address stored in it is foreign, so the
                                            // refusal shows that the pointer inside the block is
                                            // checked too.
                                            args[0] = reinterpret_cast<uintptr_t>(&kernel_word);
                                            EXPECT_EQ(rtos_module_kernel_call(PLIX_GPIOINT_REQ_PENDING, 0, 60,
                                                                              m->data_start),
                                                      -1);
                                            args[0] = reinterpret_cast<uintptr_t>(word);
                                            EXPECT_EQ(rtos_module_kernel_call(PLIX_GPIOINT_REQ_PENDING, 0, 60,
                                                                              m->data_start),
                                                      0);
                                            args[0] = 0;
                                            args[1] = 0;
                                            // The third word carries the trigger, with the same
                                            // value 5 that the direct call refused. The result is
                                            // -2, where a foreign address gives -1.
                                            args[2] = 5;
                                            EXPECT_EQ(rtos_module_kernel_call(PLIX_GPIOINT_REQ_REGISTER, 0, 61,
                                                                              m->data_start),
                                                      -2);
                                            EXPECT_EQ(rtos_module_kernel_call(0x101C9, 0, 61, m->data_start), -1);

                                            // The pin requests: an id for the module's own
                                            // configuration and out word; drive and read
                                            // with it; foreign addresses and ids refused.
                                            auto *cfg = reinterpret_cast<plix_tlmm_config *>(m->data_start + 512);
                                            auto *id = reinterpret_cast<uint32_t *>(m->data_start + 600);
                                            *cfg = plix_tlmm_config{62, 0, 1, 0, 0};
                                            uint32_t kernel_id = 0;
                                            // The configuration is the module's own and the output
                                            // address alone is foreign. The next call changes
                                            // nothing but that address and succeeds.
                                            EXPECT_EQ(rtos_module_kernel_call(PLIX_TLMM_REQ_GET_ID, (uintptr_t)cfg,
                                                                              (uintptr_t)&kernel_id, PLIX_NO_ARGS),
                                                      -1);
                                            ASSERT_EQ(rtos_module_kernel_call(PLIX_TLMM_REQ_GET_ID, (uintptr_t)cfg,
                                                                              (uintptr_t)id, PLIX_NO_ARGS),
                                                      0);
                                            EXPECT_EQ(rtos_module_kernel_call(PLIX_TLMM_REQ_CONFIG, *id, (uintptr_t)cfg,
                                                                              PLIX_NO_ARGS),
                                                      0);
                                            // The first argument word is a level for OUT and an
                                            // address for IN, so it is set again whenever the
                                            // request changes its meaning.
                                            args[0] = 1;
                                            EXPECT_EQ(rtos_module_kernel_call(PLIX_TLMM_REQ_OUT, *id, 62, m->data_start), 0);
                                            EXPECT_EQ(hw_gpio_level(62), 1);
                                            args[0] = 2;  // any value but 1 drives low
                                            EXPECT_EQ(rtos_module_kernel_call(PLIX_TLMM_REQ_OUT, *id, 62, m->data_start), 0);
                                            EXPECT_EQ(hw_gpio_level(62), 0);
                                            args[0] = reinterpret_cast<uintptr_t>(&kernel_word);
                                            EXPECT_EQ(rtos_module_kernel_call(PLIX_TLMM_REQ_IN, *id, 62, m->data_start), -1);
                                            args[0] = reinterpret_cast<uintptr_t>(word);
                                            EXPECT_EQ(rtos_module_kernel_call(PLIX_TLMM_REQ_IN, *id, 62, m->data_start), 0);
                                            uint32_t firmware_id = 0;
                                            // Obtained by a direct call, so this is a live id that
                                            // matches pin 63. The refusal below therefore rests on
                                            // who was given the id, not on the id being invalid.
                                            ASSERT_EQ(TLMM_GetGpioPinId(63, &firmware_id), 0);
                                            args[0] = 1;
                                            EXPECT_EQ(rtos_module_kernel_call(PLIX_TLMM_REQ_OUT, firmware_id, 63,
                                                                              m->data_start),
                                                      -1)
                                                << "an id the module was not given";
                                            EXPECT_EQ(TLMM_ReleaseGpioId(firmware_id), 0);
                                            EXPECT_EQ(rtos_module_kernel_call(PLIX_TLMM_REQ_RELEASE, *id, (uintptr_t)cfg,
                                                                              PLIX_NO_ARGS),
                                                      0);
                                            // Same id and pin as the calls that worked, with the
                                            // argument still 1 from above; the release is what
                                            // makes it fail.
                                            EXPECT_EQ(rtos_module_kernel_call(PLIX_TLMM_REQ_OUT, *id, 62, m->data_start), -1);
                                            // An id the module still holds when it goes is given back.
                                            ASSERT_EQ(rtos_module_kernel_call(PLIX_TLMM_REQ_GET_ID, (uintptr_t)cfg,
                                                                              (uintptr_t)id, PLIX_NO_ARGS),
                                                      0);
                                          }),
            0);
  uint32_t again = 0;
  EXPECT_EQ(TLMM_GetGpioPinId(62, &again), 0) << "the unloaded module's id was released";
  EXPECT_EQ(TLMM_ReleaseGpioId(again), 0);
}

TEST(GpioImage, PinsOfVariantOneCountsCallbacksAndThePlatformApi) {
  testsupport::TempDir dir;
  // With an empty path the names below would become "/factory.ini" and "/nand.img" in the root
  // directory.
  ASSERT_FALSE(dir.path().empty());
  // The temporary stream closes at the end of the statement, so the record is on disk before the
  // image boots. It sits in the same directory as the NAND image.
  std::ofstream(dir.path() + "/factory.ini") << "hw_config=00010000\n";
  // The options keep a bare pointer into this string, so it has to be a named object that outlives
  // the run.
  const std::string nand = dir.path() + "/nand.img";
  testsupport::InProcessImageOptions opt;
  opt.nand_image = nand.c_str();
  EXPECT_EQ(testsupport::run_in_process_image(scenario, opt), 0);
}

}  // namespace
