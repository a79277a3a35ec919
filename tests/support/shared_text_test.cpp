#include "support/shared_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using vex::SharedText;

TEST(SharedText, EmptyTextsHoldNothing) {
  // Every way of making an empty text ends with no body: nothing was allocated for it.
  const SharedText none;
  const SharedText cases[] = {SharedText(), SharedText(L""), SharedText(std::wstring()),
                              SharedText(static_cast<const wchar_t*>(nullptr)), SharedText(L"abc", 0),
                              SharedText(std::wstring_view())};
  for (const SharedText& t : cases) {
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.size(), 0u);
    EXPECT_TRUE(t.SharesBodyWith(none));
    ASSERT_NE(t.c_str(), nullptr);
    EXPECT_EQ(t.c_str()[0], L'\0');
    EXPECT_EQ(t.begin(), t.end());
    EXPECT_EQ(t, L"");
  }
  SharedText t(L"x");
  t = std::wstring();
  EXPECT_TRUE(t.SharesBodyWith(none));
}

TEST(SharedText, KeepsEveryCharacterAndEndsWithZero) {
  const std::wstring withZero(L"a\0b\u4e2d\U0001F600", 6);
  const struct {
    SharedText text;
    std::wstring expected;
  } cases[] = {
      {SharedText(L"C:\\Windows\\notepad.exe"), L"C:\\Windows\\notepad.exe"},
      {SharedText(withZero), withZero},
      {SharedText(L"abcdef", 3), L"abc"},
      {SharedText(std::wstring(70000, L'x')), std::wstring(70000, L'x')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text.size(), c.expected.size());
    EXPECT_EQ(c.text.str(), c.expected);
    EXPECT_EQ(std::wstring(c.text.begin(), c.text.end()), c.expected);
    EXPECT_EQ(c.text.c_str()[c.text.size()], L'\0');
  }
}

TEST(SharedText, ComparesByCharactersAndLength) {
  const SharedText abc(L"abc");
  const SharedText withZero(L"ab\0c", 4);
  EXPECT_TRUE(abc == SharedText(L"abc"));  // another body, the same characters
  EXPECT_TRUE(abc == std::wstring(L"abc"));
  EXPECT_TRUE(std::wstring(L"abc") == abc);
  EXPECT_TRUE(abc == L"abc");
  EXPECT_TRUE(L"abc" == abc);
  EXPECT_TRUE(abc == std::wstring_view(L"abc"));
  EXPECT_TRUE(abc != L"ab");
  EXPECT_TRUE(abc != L"abcd");
  EXPECT_TRUE(L"abd" != abc);
  EXPECT_TRUE(abc != SharedText());
  EXPECT_TRUE(withZero == std::wstring(L"ab\0c", 4));
  EXPECT_TRUE(withZero != L"ab");  // a zero inside is a character, not the end
  EXPECT_TRUE(SharedText(L"abc") < SharedText(L"abd"));
  EXPECT_FALSE(SharedText(L"abc") < SharedText(L"abc"));
}

TEST(SharedText, CopiesShareOneBodyThatOutlivesTheOriginal) {
  auto original = std::make_unique<SharedText>(L"parent's command line");
  const SharedText copy(*original);
  SharedText assigned;
  assigned = copy;
  EXPECT_TRUE(copy.SharesBodyWith(*original));
  EXPECT_TRUE(assigned.SharesBodyWith(*original));
  const wchar_t* chars = original->c_str();

  // Giving the original a new value, then destroying it, leaves the copies' text as it was.
  *original = L"something else";
  EXPECT_FALSE(copy.SharesBodyWith(*original));
  original.reset();
  EXPECT_EQ(copy, L"parent's command line");
  EXPECT_EQ(assigned.c_str(), chars);
  EXPECT_EQ(assigned, L"parent's command line");
}

TEST(SharedText, AssigningFromItselfOrItsOnlyOtherHolderKeepsTheText) {
  SharedText a(L"only body");
  a = *&a;
  EXPECT_EQ(a, L"only body");
  a = std::move(*&a);
  EXPECT_EQ(a, L"only body");

  // b is the body's only other holder, and it goes away during the assignment's release.
  SharedText b(L"second");
  {
    SharedText c(b);
    b = L"third";
    b = c;  // c and b now share; c's scope ends below
  }
  EXPECT_EQ(b, L"second");

  SharedText moved(std::move(b));
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(moved, L"second");
  SharedText target(L"old");
  target = std::move(moved);
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(target, L"second");
}

TEST(SharedText, StreamsAsItsCharacters) {
  std::wostringstream out;
  out << SharedText(L"Path:") << SharedText() << SharedText(L"C:\\a.exe");
  EXPECT_EQ(out.str(), L"Path:C:\\a.exe");
}

// Copies of one text taken and dropped on many threads at once: each count change is atomic,
// so the body is freed once, after the last holder (the sanitizers see a double free or a use
// after free otherwise).
TEST(SharedText, CopiesComeAndGoOnManyThreads) {
  const std::wstring expected(300, L'p');
  auto shared = std::make_unique<SharedText>(expected);
  std::vector<SharedText> kept(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<SharedText> mine;
      for (int i = 0; i < 2000; ++i) {
        mine.push_back(*shared);
        if (mine.size() > 16) mine.erase(mine.begin(), mine.begin() + 8);
      }
      kept[t] = mine.back();
    });
  }
  for (std::thread& t : threads) t.join();
  shared.reset();
  for (const SharedText& t : kept) EXPECT_EQ(t.str(), expected);
  // The last holders let go on as many threads.
  threads.clear();
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { kept[t].clear(); });
  for (std::thread& t : threads) t.join();
}

}  // namespace
