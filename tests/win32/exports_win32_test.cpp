// What the loader sees of Mirdaflux.dll: exactly the names of the export list,
// undecorated, second names on their entries, and a shared section for the
// process counts.
#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "win32_support.h"

namespace mirdaflux::test {
namespace {

// Both come from mirdaflux.def through the build: "A,B,..." and "second=entry,...".
constexpr char kExportNames[] = MIRDAFLUX_EXPORT_NAMES;
constexpr char kExportAliases[] = MIRDAFLUX_EXPORT_ALIASES;

// Empty items are dropped, so "A,,B," gives A and B, and an empty list gives an empty set. Order
// and repeats are lost, which suits a comparison of names.
std::set<std::string> Split(const std::string& list) {
  std::set<std::string> items;
  std::istringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) items.insert(item);
  }
  return items;
}

// Name to address (RVA) of every name in the DLL's export directory.
std::map<std::string, DWORD> ExportedNames(HMODULE module) {
  // A module handle is the address where the image is mapped, so every RVA below becomes a pointer
  // by adding base.
  const auto* base = reinterpret_cast<const uint8_t*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& entry =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  std::map<std::string, DWORD> names;
  // Without an export directory there is no table to read at VirtualAddress.
  if (entry.Size == 0) return names;
  const auto* dir = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
  const auto* name_rvas = reinterpret_cast<const DWORD*>(base + dir->AddressOfNames);
  const auto* ordinals = reinterpret_cast<const WORD*>(base + dir->AddressOfNameOrdinals);
  const auto* functions = reinterpret_cast<const DWORD*>(base + dir->AddressOfFunctions);
  for (DWORD i = 0; i < dir->NumberOfNames; ++i) {
    // Names and ordinals run in parallel, but the ordinal is an index into the function table: a
    // name whose entry is 4 belongs to functions[4]. The directory's Base must not be subtracted
    // here.
    names[reinterpret_cast<const char*>(base + name_rvas[i])] = functions[ordinals[i]];
  }
  return names;
}

class ExportsWin32Test : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests can use the module
  // without checking it again.
  void SetUp() override { ASSERT_TRUE(dll_.Load()) << "Mirdaflux.dll did not load"; }
  Dll dll_;
};

TEST_F(ExportsWin32Test, ExactlyTheListedNamesUndecoratedWithSecondNamesOnTheirEntries) {
  const std::map<std::string, DWORD> exported = ExportedNames(dll_.module());
  std::set<std::string> names;
  for (const auto& [name, rva] : exported) names.insert(name);
  // Comparing whole sets catches a missing name as well as an extra one. A decorated name of the
  // form _Name@4 would show up as both.
  EXPECT_EQ(names, Split(kExportNames));

  for (const std::string& pair : Split(kExportAliases)) {
    const std::string second = pair.substr(0, pair.find('='));
    const std::string entry = pair.substr(pair.find('=') + 1);
    // Must be fatal, because at() below throws for a name that is not in the map.
    ASSERT_TRUE(exported.count(second) && exported.count(entry)) << pair;
    EXPECT_EQ(exported.at(second), exported.at(entry)) << pair;
  }
}

TEST_F(ExportsWin32Test, ProcessCountsLiveInA40ByteSharedSection) {
  const IMAGE_SECTION_HEADER* section = dll_.Section(layout::kProcessCountsSectionName);
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(section->Misc.VirtualSize, layout::kProcessCountsSize);
  const DWORD wanted = IMAGE_SCN_MEM_SHARED | IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_WRITE;
  EXPECT_EQ(section->Characteristics & wanted, wanted);
}

TEST_F(ExportsWin32Test, PortUsersLiveInASharedSectionOfTheirOwn) {
  const IMAGE_SECTION_HEADER* section = dll_.Section(layout::kPortUsersSectionName);
  ASSERT_NE(section, nullptr);
  EXPECT_EQ(section->Misc.VirtualSize, layout::kPortUsersSectionSize);
  const DWORD wanted = IMAGE_SCN_MEM_SHARED | IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_WRITE;
  EXPECT_EQ(section->Characteristics & wanted, wanted);
}

}  // namespace
}  // namespace mirdaflux::test
