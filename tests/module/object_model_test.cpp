// The object model under the plugin object: the creator's results and clean-up, the count and
// the module lock count around destruction, the interface map.
#include <gtest/gtest.h>

#include <new>

#include "module/object_model.h"

namespace {

// {6D3A8C55-0F4B-4E3F-9A71-1B2C3D4E5F60}
const IID IID_ITestView = {0x6D3A8C55, 0x0F4B, 0x4E3F, {0x9A, 0x71, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60}};
// {6D3A8C55-0F4B-4E3F-9A71-1B2C3D4E5F61}
const IID IID_ISecondView = {0x6D3A8C55, 0x0F4B, 0x4E3F, {0x9A, 0x71, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x61}};

// Both views derive from IUnknown separately, so an object with both has two IUnknown bases at
// different addresses. The identity checks below depend on this.
struct ITestView : public IUnknown {
  virtual int STDMETHODCALLTYPE First() = 0;
};
struct ISecondView : public IUnknown {
  virtual int STDMETHODCALLTYPE Second() = 0;
};

// What the objects saw; reset per test.
HRESULT g_FinalConstructResult = S_OK;
int g_Destroyed = 0;
// Stays -1 until a destructor runs, a value no valid lock count has.
LONG g_LockCountInDestructor = -1;
bool g_FailAllocation = false;

class CTestObject : public ITestView, public ISecondView, public CComObjectRootMT {
 public:
  virtual ~CTestObject() {
    ++g_Destroyed;
    // Read while the object is still being destroyed, to show whether the module counts it as
    // alive until its destructor has run.
    g_LockCountInDestructor = g_MainModule.GetLockCount();
  }
  // Returns the result the test chose; a failure here makes the creator destroy the object and
  // pass the code on.
  HRESULT FinalConstruct() noexcept { return g_FinalConstructResult; }
  int STDMETHODCALLTYPE First() override { return 1; }
  int STDMETHODCALLTYPE Second() override { return 2; }

  static void* AsFirst(void* o) noexcept { return static_cast<ITestView*>(static_cast<CTestObject*>(o)); }
  // The pointer must be that of the whole CTestObject. Casting back to that type first lets the
  // second cast adjust the address to the second base; a direct cast from void* would yield the
  // first view's table.
  static void* AsSecond(void* o) noexcept { return static_cast<ISecondView*>(static_cast<CTestObject*>(o)); }
  static const InterfaceMapEntry* GetInterfaceMap() noexcept {
    // The null entry ends the map. The first entry also decides the identity: a query for IUnknown
    // yields the same pointer as the first view.
    static const InterfaceMapEntry map[] = {
        {&IID_ITestView, &AsFirst}, {&IID_ISecondView, &AsSecond}, {nullptr, nullptr}};
    return map;
  }

  // Declaring this form hides the global ones for the class, so a plain new of it does not
  // compile. When it returns null, the new expression gives null and no constructor runs, so no
  // destruction is counted either.
  static void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return g_FailAllocation ? nullptr : ::operator new(size, std::nothrow);
  }
  static void operator delete(void* p) noexcept { ::operator delete(p); }
};

using Creator = CComCreator<CComObject<CTestObject>>;

class ObjectModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_FinalConstructResult = S_OK;
    g_Destroyed = 0;
    g_LockCountInDestructor = -1;
    g_FailAllocation = false;
    // Lock counts are compared with this value rather than with zero, so most tests here do not
    // depend on what else is alive.
    baseline_ = g_MainModule.GetLockCount();
  }
  LONG baseline_ = 0;
};

TEST_F(ObjectModelTest, CreatorResultsAndCleanUp) {
  struct Case {
    const char* name;
    HRESULT finalConstruct;
    bool failAllocation;
    const IID* iid;
    HRESULT expected;
    int destroyed;
  };
  // The last column counts destructions by the time the creator returns. A view not in the map or
  // a failed construction step costs one finished object; a failed allocation costs none, because
  // nothing was built.
  const Case cases[] = {
      {"first view", S_OK, false, &IID_ITestView, S_OK, 0},
      {"second view", S_OK, false, &IID_ISecondView, S_OK, 0},
      {"identity", S_OK, false, &IID_IUnknown, S_OK, 0},
      {"view not in the map", S_OK, false, &IID_IClassFactory, E_NOINTERFACE, 1},
      {"construction step fails", E_ACCESSDENIED, false, &IID_ITestView, E_ACCESSDENIED, 1},
      {"allocation fails", S_OK, true, &IID_ITestView, E_OUTOFMEMORY, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest runs SetUp once per test, so each case calls it again to reset the counters and
    // switches.
    SetUp();
    g_FinalConstructResult = c.finalConstruct;
    g_FailAllocation = c.failAllocation;
    // A non-null marker, so that finding null after a failure proves the creator cleared the
    // pointer itself.
    void* out = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(c.expected, Creator::CreateInstance(nullptr, *c.iid, &out));
    EXPECT_EQ(c.destroyed, g_Destroyed);
    if (c.expected == S_OK) {
      ASSERT_NE(nullptr, out);
      EXPECT_EQ(baseline_ + 1, g_MainModule.GetLockCount());
      // The result 0 shows that the creator handed over exactly one reference, with none of its
      // own left behind.
      EXPECT_EQ(0u, static_cast<IUnknown*>(out)->Release());
      EXPECT_EQ(1, g_Destroyed);
    } else {
      EXPECT_EQ(nullptr, out);
    }
    EXPECT_EQ(baseline_, g_MainModule.GetLockCount());
  }
}

TEST_F(ObjectModelTest, CreatorRefusesANullOutPointer) {
  EXPECT_EQ(E_POINTER, Creator::CreateInstance(nullptr, IID_ITestView, nullptr));
  EXPECT_EQ(0, g_Destroyed);
  // An unchanged lock count, with no destruction either, shows that no object was left behind.
  EXPECT_EQ(baseline_, g_MainModule.GetLockCount());
}

TEST_F(ObjectModelTest, ViewsShareOneCountAndOneIdentity) {
  ITestView* first = nullptr;
  ASSERT_EQ(S_OK, Creator::CreateInstance(nullptr, IID_ITestView, reinterpret_cast<void**>(&first)));
  ISecondView* second = nullptr;
  ASSERT_EQ(S_OK, first->QueryInterface(IID_ISecondView, reinterpret_cast<void**>(&second)));
  // Each base has its own place in the object, so the two view pointers differ although they
  // belong to one object.
  EXPECT_NE(static_cast<void*>(first), static_cast<void*>(second));
  EXPECT_EQ(2, second->Second());

  IUnknown* identityFromFirst = nullptr;
  IUnknown* identityFromSecond = nullptr;
  ASSERT_EQ(S_OK, first->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identityFromFirst)));
  ASSERT_EQ(S_OK, second->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identityFromSecond)));
  // COM compares objects by their IUnknown pointer, so both views must give the same one.
  EXPECT_EQ(identityFromFirst, identityFromSecond);
  EXPECT_EQ(static_cast<void*>(first), static_cast<void*>(identityFromFirst));

  // Four references now: the creator's, the second view's and two identities'.
  EXPECT_EQ(5u, second->AddRef());
  // The releases go through different pointers but lower one shared count: 5, 4, 3, 2, 1. The
  // first view is released twice, once for the creator's reference and once for the extra AddRef
  // taken through the second view.
  EXPECT_EQ(4u, first->Release());
  EXPECT_EQ(3u, identityFromFirst->Release());
  EXPECT_EQ(2u, identityFromSecond->Release());
  EXPECT_EQ(1u, first->Release());
  EXPECT_EQ(0, g_Destroyed);
  // The last reference is given up through the second view, which must still destroy the whole
  // object.
  EXPECT_EQ(0u, second->Release());
  EXPECT_EQ(1, g_Destroyed);
  EXPECT_EQ(baseline_, g_MainModule.GetLockCount());
}

TEST_F(ObjectModelTest, ModuleStaysLockedUntilTheLastObjectIsGone) {
  // Every test of this program gives its objects back, so the module is free to unload now.
  ASSERT_EQ(0, baseline_) << "an earlier test left an object alive";
  // This answer depends on the absolute count and not on a difference, which is why the baseline
  // has to be zero in this test.
  EXPECT_EQ(S_OK, g_MainModule.DllCanUnloadNow());
  IUnknown* object = nullptr;
  ASSERT_EQ(S_OK, Creator::CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object)));
  EXPECT_EQ(S_FALSE, g_MainModule.DllCanUnloadNow());
  object->Release();
  // During the destruction of the only object the count still showed it.
  EXPECT_EQ(baseline_ + 1, g_LockCountInDestructor);
  // The count falls only after the destructor has run: it read 1 there and is 0 here.
  EXPECT_EQ(0, g_MainModule.GetLockCount());
  EXPECT_EQ(S_OK, g_MainModule.DllCanUnloadNow());
}

TEST_F(ObjectModelTest, QueryInterfaceOutPointerRules) {
  ITestView* first = nullptr;
  ASSERT_EQ(S_OK, Creator::CreateInstance(nullptr, IID_ITestView, reinterpret_cast<void**>(&first)));
  EXPECT_EQ(E_POINTER, first->QueryInterface(IID_ISecondView, nullptr));
  // Again a non-null marker: a refused query must overwrite it with null.
  void* out = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(E_NOINTERFACE, first->QueryInterface(IID_IClassFactory, &out));
  EXPECT_EQ(nullptr, out);
  // Neither failure added a reference.
  EXPECT_EQ(0u, first->Release());
  EXPECT_EQ(1, g_Destroyed);
}

}  // namespace
