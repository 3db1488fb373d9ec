// The interrupt register driver against the register model of the modem
// stand-in's board.
#include <gtest/gtest.h>

#include "DDIIPCInt.h"
#include "modem/modem.h"

namespace {

DalIPCIntHandle *attach() {
  modem_hw_install();
  DalIPCIntHandle *h = nullptr;
  EXPECT_EQ(0, DalIPCInt_Attach(DALIPCINT_DEVICE_ID, &h));
  return h;
}

TEST(IpcInt, TriggerWritesExactlyOneBit) {
  DalIPCIntHandle *h = attach();
  struct Case {
    uint32_t target, irq, value;
  };
  for (Case c : {Case{2, 0, 0x1000}, Case{2, 3, 0x8000}, Case{9, 3, 0x80000}, Case{8, 0, 0x1},
                 Case{6, 1, 0x200}, Case{11, 1, 0x200}, Case{12, 2, 0x40}}) {
    const uint32_t before = modem_ipcint_write_count();
    EXPECT_EQ(0, DalIPCInt_Trigger(h, c.target, c.irq)) << c.target << "," << c.irq;
    EXPECT_EQ(before + 1, modem_ipcint_write_count());
    EXPECT_EQ(c.value, modem_ipcint_last_write()) << c.target << "," << c.irq;
  }
}

TEST(IpcInt, RefusedTargetsWriteNothing) {
  DalIPCIntHandle *h = attach();
  const uint32_t before = modem_ipcint_write_count();
  for (uint32_t t : {0u, 1u, 3u, 4u, 5u, 7u, 10u, 13u}) EXPECT_EQ(-1, DalIPCInt_Trigger(h, t, 0)) << t;
  EXPECT_EQ(-1, DalIPCInt_Trigger(h, 2, 4));
  EXPECT_EQ(-1, DalIPCInt_Trigger(nullptr, 2, 0));
  EXPECT_EQ(before, modem_ipcint_write_count());
  // This processor is a valid pair for the support query, never a target.
  EXPECT_EQ(0, DalIPCInt_IsSupported(h, 4, 0));
  EXPECT_EQ(-1, DalIPCInt_IsSupported(h, 3, 0));
  EXPECT_EQ(-1, DalIPCInt_IsSupportedBySource(h, 2, 2, 0));
  EXPECT_EQ(0, DalIPCInt_TriggerBySource(h, 99, 2, 1));  // source not checked
  EXPECT_EQ(-1, DalIPCInt_Attach(0x2000098, &h));
}

}  // namespace
