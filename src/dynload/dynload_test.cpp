/*
 * Tests loading a shared library by name and filling function pointers from it, first through the
 * free Load with an explicit slot array, then through the Library template, which takes its names
 * and slots from a table type. A null error means the pointers are ready to call; after a failure
 * they must still be null. The tests need a system whose C library is found as libc.so.6.
 */
#include "dynload/dynload.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace orvo::dynload {
namespace {

using StrlenFn = size_t(const char*);

TEST(DynloadTest, ResolvesFunctionsOfALoadedLibrary) {
  StrlenFn* length = nullptr;
  const Symbol symbols[] = {Slot("strlen", length)};
  ASSERT_EQ(Load("libc", "libc.so.6", symbols), nullptr);
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4u);
}

TEST(DynloadTest, MissingLibraryOrFunctionIsAClearErrorAndFillsNothing) {
  StrlenFn* length = nullptr;
  StrlenFn* missing = nullptr;
  {
    const Symbol symbols[] = {Slot("strlen", length)};
    Err err = Load("libnothing", "libnothing-orvo.so.7", symbols);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(errors::Text(err).starts_with("failed to load libnothing: libnothing-orvo.so.7"))
        << errors::Text(err);
  }
  {
    // A library without one of the functions: the ones found are not kept.
    const Symbol symbols[] = {Slot("strlen", length), Slot("orvo_no_such_function", missing)};
    Err err = Load("libc", "libc.so.6", symbols);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(errors::Text(err).starts_with("failed to load libc: ")) << errors::Text(err);
    EXPECT_NE(errors::Text(err).find("orvo_no_such_function"), std::string::npos);
  }
  // Checked after both failures: strlen does exist in libc, yet its pointer must stay null because
  // the other name was missing.
  EXPECT_EQ(length, nullptr);
  EXPECT_EQ(missing, nullptr);
}

struct LibcApi {
  static constexpr const char* kWhat = "libc";
  static constexpr const char* kSoname = "libc.so.6";
  StrlenFn* length = nullptr;
  // Counts Init() runs, so the test can tell one load from two.
  int inits = 0;
  std::vector<Symbol> Slots() { return {Slot("strlen", length)}; }
  Err Init() {
    ++inits;
    return nullptr;
  }
};

struct AbsentApi {
  static constexpr const char* kWhat = "libnothing";
  static constexpr const char* kSoname = "libnothing-orvo.so.7";
  StrlenFn* length = nullptr;
  std::vector<Symbol> Slots() { return {Slot("strlen", length)}; }
};

TEST(DynloadTest, LibraryLoadsOnceAndKeepsItsOutcome) {
  ASSERT_EQ(Library<LibcApi>::Load(), nullptr);
  ASSERT_EQ(Library<LibcApi>::Load(), nullptr);
  EXPECT_EQ(Library<LibcApi>::Table().inits, 1);
  EXPECT_EQ(Library<LibcApi>::Table().length("four"), 4u);

  Err first = Library<AbsentApi>::Load();
  ASSERT_NE(first, nullptr);
  // Err equality compares pointers, so this asks for the same error object, not just an equal
  // text.
  EXPECT_EQ(Library<AbsentApi>::Load(), first);  // not tried again
  EXPECT_EQ(Library<AbsentApi>::Table().length, nullptr);
}

}  // namespace
}  // namespace orvo::dynload
