// The handle family's own rules: what a holder gives back, when, and what it leaves as it was.
#include "support/handles.h"

#include <gtest/gtest.h>

#include "VexProcessEnv.h"
#include "common/stage_paths.h"

namespace {

// An interface that counts its references.
class Counted final : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  ULONG refs = 1;
};

TEST(ComPtr, EachReferenceIsGivenBackOnceByWhoeverHoldsItLast) {
  Counted a, b;
  {
    ComPtr<Counted> first(&a);
    ComPtr<Counted> second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(a.refs, 1u) << "a move hands the reference over";
    second = ComPtr<Counted>(&b);
    EXPECT_EQ(a.refs, 0u) << "the reference replaced is given back";
    EXPECT_EQ(b.refs, 1u);
  }
  EXPECT_EQ(b.refs, 0u);

  Counted c;
  ComPtr<Counted> out(&c);
  void** slot = out.put_void();
  EXPECT_EQ(c.refs, 0u) << "an out slot is emptied first";
  EXPECT_EQ(*slot, nullptr);
  Counted d;
  ComPtr<Counted> kept(&d);
  EXPECT_EQ(kept.release(), &d);
  EXPECT_EQ(d.refs, 1u) << "released to the caller, not given back";
}

TEST(ModuleReference, GivingItBackKeepsTheLastError) {
  ModuleReference module(::LoadLibraryW(StagePath(L"VexProcessEnv.dll").c_str()));
  ASSERT_TRUE(module);
  ::SetLastError(ERROR_PROC_NOT_FOUND);
  module.reset();
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
}

TEST(ModuleReference, FreedOnlyWhenTheModuleSaysItMayGo) {
  const std::wstring path = StagePath(L"VexProcessEnv.dll");
  ModuleReference module(::LoadLibraryW(path.c_str()));
  ASSERT_TRUE(module);
  auto get = reinterpret_cast<PFN_DllGetInterface>(
      reinterpret_cast<void*>(::GetProcAddress(module.get(), "DllGetInterface")));
  ASSERT_NE(get, nullptr);
  ComPtr<IPlugin> plugin;
  ASSERT_EQ(get(IID_IPlugin, plugin.put_void()), S_OK);

  EXPECT_FALSE(FreeIfUnloadable(module)) << "an object is alive";
  EXPECT_TRUE(module);
  EXPECT_NE(::GetModuleHandleW(path.c_str()), nullptr);

  plugin.reset();
  EXPECT_TRUE(FreeIfUnloadable(module));
  EXPECT_FALSE(module);
  EXPECT_EQ(::GetModuleHandleW(path.c_str()), nullptr);
  EXPECT_TRUE(FreeIfUnloadable(module)) << "nothing held, nothing to keep";
}

}  // namespace
