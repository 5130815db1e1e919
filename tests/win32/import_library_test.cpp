// A program linked against Mirdaflux.dll's import library, as a user's would
// be: every entry must resolve from the decorated __stdcall references to the
// DLL's undecorated names and return with the stack as the caller left it.
#include <gtest/gtest.h>

#include "mirdaflux.h"

// The second names are not in the header; callers of the DLL may use them.
extern "C" int32_t MIRDAFLUX_CALL SrvBurstLock(SrvHandle h);
extern "C" int32_t MIRDAFLUX_CALL SrvBurstUnlock(SrvHandle h);

namespace {

TEST(ImportLibraryTest, EveryEntryLinksAndFindsNoPortForHandleZero) {
  uint8_t bytes[4] = {'0', '0', '0', '0'};
  uint32_t count = 0;
  EXPECT_EQ(SrvClose(0), SRV_E_HANDLE);
  EXPECT_EQ(SrvSendReceive(0, bytes, bytes, bytes, 1, bytes, 1), SRV_E_HANDLE);
  EXPECT_EQ(SrvSendReceiveStNo(0, bytes, bytes, bytes, bytes, 1, bytes, bytes, 1), SRV_E_HANDLE);
  EXPECT_EQ(SrvLock(0), SRV_E_HANDLE);
  EXPECT_EQ(SrvBurstLock(0), SRV_E_HANDLE);
  EXPECT_EQ(SrvUnlock(0), SRV_E_HANDLE);
  EXPECT_EQ(SrvBurstUnlock(0), SRV_E_HANDLE);
  EXPECT_EQ(SrvSend(0, bytes, 1), SRV_E_HANDLE);
  EXPECT_EQ(SrvReceive(0, bytes, 1, &count), SRV_E_HANDLE);
  EXPECT_EQ(SrvBurstStart(0, bytes, bytes, bytes, 1), SRV_E_HANDLE);
  EXPECT_EQ(SrvBurstReceive(0, bytes, 1), SRV_E_HANDLE);
  EXPECT_EQ(SrvBurstStop(0), SRV_E_HANDLE);
  SrvHandle h = 0xC0FFEE;
  EXPECT_EQ(SrvOpen(0, 9600, 8, 0, 0, 1000, &h), SRV_E_ARGUMENT);
  EXPECT_EQ(h, 0xC0FFEEu);
}

}  // namespace
