// The result codes' names and words that the public header gives, to C and
// to C++ callers alike.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <set>
#include <string>

#include "mirdaflux.h"

// Each code is looked up twice, directly from C++ and through these two functions, which a C
// source defines around the same library calls. They need C linkage to be found by the linker,
// which does not compare their types, so a changed signature must be changed in both places.
extern "C" const char* CResultName(int32_t code);
extern "C" const char* CResultString(int32_t code);

namespace {

struct Known {
  int32_t code;
  const char* name;
  const char* words;
};

// The name is the constant's own spelling.
#define KNOWN(constant, words) \
  { constant, #constant, words }
// `#constant` takes the argument as spelled, before any macro expansion, so the first entry
// becomes {SRV_OK, "SRV_OK", "ok"} and no name is typed a second time.
const Known kKnown[] = {
    KNOWN(SRV_OK, "ok"),
    KNOWN(SRV_OK_LOWER, "status a"),
    KNOWN(SRV_E_ARGUMENT, "bad argument"),
    KNOWN(SRV_E_OPEN, "open failed"),
    KNOWN(SRV_E_HANDLE, "bad handle"),
    KNOWN(SRV_E_REPLY, "bad reply"),
    KNOWN(SRV_E_LINE, "lock timeout or line failure"),
    KNOWN(SRV_E_STATUS_B, "status B"),
    KNOWN(SRV_E_STATUS_C, "status C"),
    KNOWN(SRV_E_STATUS_D, "status D"),
    KNOWN(SRV_E_STATUS_E, "status E"),
    KNOWN(SRV_E_STATUS_F, "status F"),
    KNOWN(SRV_E_STATUS_LOWER_B, "status b"),
    KNOWN(SRV_E_STATUS_LOWER_C, "status c"),
    KNOWN(SRV_E_STATUS_LOWER_D, "status d"),
    KNOWN(SRV_E_STATUS_LOWER_E, "status e"),
    KNOWN(SRV_E_STATUS_LOWER_F, "status f"),
    KNOWN(SRV_E_REQUEST, "bad request"),
};
#undef KNOWN

TEST(ResultNames, EveryCodeHasItsConstantsNameAndWordsOfItsOwn) {
  std::set<int32_t> codes;
  std::set<std::string> words;
  for (const Known& k : kKnown) {
    SCOPED_TRACE(k.name);
    EXPECT_STREQ(SrvResultName(k.code), k.name);
    EXPECT_STREQ(SrvResultString(k.code), k.words);
    EXPECT_STREQ(CResultName(k.code), k.name);
    EXPECT_STREQ(CResultString(k.code), k.words);
    // insert() reports false for a value already in the set, so two entries with one code or the
    // same words fail here.
    EXPECT_TRUE(codes.insert(k.code).second);
    EXPECT_TRUE(words.insert(k.words).second);
  }
  // The codes the library returns run without a gap from -16 to 1.
  EXPECT_EQ(*codes.begin(), -16);
  EXPECT_EQ(*codes.rbegin(), 1);
  // The set holds distinct integers, so its two ends and its size together rule out a gap: 1 -
  // (-16) + 1 = 18. A new code changes these numbers as well as the table.
  EXPECT_EQ(codes.size(), 18u);
}

TEST(ResultNames, CodesTheLibraryDoesNotReturnAreUnknown) {
  // 2 and -17 lie just outside the two ends of the range.
  for (const int32_t code : {2, 7, -17, -100, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(code);
    EXPECT_STREQ(SrvResultName(code), "unknown");
    EXPECT_STREQ(SrvResultString(code), "unknown result");
    EXPECT_STREQ(CResultName(code), "unknown");
    EXPECT_STREQ(CResultString(code), "unknown result");
  }
}

}  // namespace
