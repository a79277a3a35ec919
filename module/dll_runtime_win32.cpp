// What the C++ runtime would otherwise leave behind each time the module is unloaded.
//
// The compiler's runtime reaches threads through a POSIX thread layer linked into the module,
// which keeps state nothing ever frees: the guards of function-local statics wait on one of its
// condition variables (two semaphores), thread-local variables live under one of its keys
// (whose lock is another condition variable), and every thread that touches it gets a record
// with two handles, all under one TLS index of its own. Loading and unloading the module cost
// four handles and a TLS index each time; a process ran out of TLS indices after about 1,080
// cycles. So the module brings its own guards and thread-local storage, which need nothing
// that outlives it, hands back what the layer still holds for the unloading thread, and frees
// the runtime's emergency pool for exceptions.
#include <windows.h>
#if defined(__GLIBCXX__)
#include <pthread.h>
#endif
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "module/dll_runtime.h"

namespace {

// One spin lock for the guards' flags and the thread-local bookkeeping; held for a few
// instructions or one allocation, never while waiting for anything.
class SpinLock {
 public:
  void Lock() {
    while (::InterlockedCompareExchange(&word_, 1, 0) != 0) ::Sleep(0);
  }
  void Unlock() { ::InterlockedExchange(&word_, 0); }

 private:
  volatile LONG word_ = 0;
};

SpinLock g_lock;  // constant-initialised: usable before any constructor runs

struct Hold {
  Hold() { g_lock.Lock(); }
  ~Hold() { g_lock.Unlock(); }
};

}  // namespace

// ---- guards of function-local statics: byte 0 "initialised" (tested inline by the compiler),
// byte 1 "in progress" on some thread.

extern "C" int __cxa_guard_acquire(int64_t* guard) {
  volatile uint8_t* flags = reinterpret_cast<volatile uint8_t*>(guard);
  for (;;) {
    {
      Hold hold;
      if (flags[0]) return 0;
      if (!flags[1]) {
        flags[1] = 1;
        return 1;  // this thread initialises
      }
    }
    ::Sleep(1);  // another thread initialises the same static
  }
}

extern "C" void __cxa_guard_release(int64_t* guard) {
  volatile uint8_t* flags = reinterpret_cast<volatile uint8_t*>(guard);
  Hold hold;
  flags[1] = 0;
  flags[0] = 1;
}

extern "C" void __cxa_guard_abort(int64_t* guard) {
  volatile uint8_t* flags = reinterpret_cast<volatile uint8_t*>(guard);
  Hold hold;
  flags[1] = 0;
}

// ---- thread-local variables, as the compiler's emulated TLS calls for them -------------------

namespace {

struct EmutlsObject {  // laid out by the compiler
  uintptr_t size;
  uintptr_t align;
  uintptr_t index;  // 0 until the variable's first use, then its 1-based slot
  void* initial;
};

// One thread's variables; every block is on a list so that unloading frees them all.
struct ThreadBlock {
  ThreadBlock* next;
  uintptr_t slots;
  void* values[1];  // slots entries, each a malloc'ed block (its address stored one below)
};

DWORD g_tlsIndex = TLS_OUT_OF_INDEXES;
uintptr_t g_variables = 0;
ThreadBlock* g_blocks = nullptr;

void FreeBlock(ThreadBlock* b) {
  for (uintptr_t i = 0; i < b->slots; ++i)
    if (b->values[i]) ::free(static_cast<void**>(b->values[i])[-1]);
  ::free(b);
}

void Unlist(ThreadBlock* b) {
  for (ThreadBlock** p = &g_blocks; *p; p = &(*p)->next) {
    if (*p == b) {
      *p = b->next;
      return;
    }
  }
}

void* NewValue(const EmutlsObject& o) {
  const uintptr_t align = o.align > sizeof(void*) ? o.align : sizeof(void*);
  char* raw = static_cast<char*>(::malloc(o.size + align + sizeof(void*)));
  if (!raw) ::abort();
  uintptr_t at = (reinterpret_cast<uintptr_t>(raw) + sizeof(void*) + align - 1) & ~(align - 1);
  void* value = reinterpret_cast<void*>(at);
  static_cast<void**>(value)[-1] = raw;
  if (o.initial) ::memcpy(value, o.initial, o.size);
  else ::memset(value, 0, o.size);
  return value;
}

}  // namespace

extern "C" void* __emutls_get_address(EmutlsObject* o) {
  uintptr_t index = __atomic_load_n(&o->index, __ATOMIC_ACQUIRE);
  if (!index) {
    Hold hold;
    if (g_tlsIndex == TLS_OUT_OF_INDEXES) g_tlsIndex = ::TlsAlloc();
    if (!o->index) __atomic_store_n(&o->index, ++g_variables, __ATOMIC_RELEASE);
    index = o->index;
  }
  if (g_tlsIndex == TLS_OUT_OF_INDEXES) ::abort();
  ThreadBlock* b = static_cast<ThreadBlock*>(::TlsGetValue(g_tlsIndex));
  if (!b || b->slots < index) {
    const uintptr_t slots = index + 4;
    ThreadBlock* grown = static_cast<ThreadBlock*>(::calloc(1, sizeof(ThreadBlock) + slots * sizeof(void*)));
    if (!grown) ::abort();
    grown->slots = slots;
    Hold hold;
    if (b) {
      ::memcpy(grown->values, b->values, b->slots * sizeof(void*));
      Unlist(b);
      ::free(b);
    }
    grown->next = g_blocks;
    g_blocks = grown;
    b = grown;
    ::TlsSetValue(g_tlsIndex, b);
  }
  if (!b->values[index - 1]) b->values[index - 1] = NewValue(*o);
  return b->values[index - 1];
}

extern "C" void __emutls_register_common(EmutlsObject* o, uintptr_t size, uintptr_t align, void* initial) {
  if (o->size < size) {
    o->size = size;
    o->initial = nullptr;
  }
  if (o->align < align) o->align = align;
  if (initial && size == o->size) o->initial = initial;
}

void ZuReleaseThreadLocals() noexcept {
  if (g_tlsIndex == TLS_OUT_OF_INDEXES) return;
  ThreadBlock* b = static_cast<ThreadBlock*>(::TlsGetValue(g_tlsIndex));
  if (!b) return;
  ::TlsSetValue(g_tlsIndex, nullptr);
  {
    Hold hold;
    Unlist(b);
  }
  FreeBlock(b);
}

// ---- unload -------------------------------------------------------------------------------
#if defined(__GLIBCXX__)

// Frees the runtime's emergency pool for exceptions (about 19 KB taken at load).
namespace __gnu_cxx {
void __freeres();
}

// The thread layer's TLS callback is reachable by name: called as for an ending thread, it frees
// the unloading thread's record, and the TLS slot that this clears is the layer's index.
extern "C" const PIMAGE_TLS_CALLBACK __xl_f;

namespace {

constexpr DWORD kTlsSlots = 1088;  // 64 in the thread block and 1024 expansion slots

void ReleaseThreadLayer(HINSTANCE module) {
  (void)pthread_self();  // makes sure this thread's record, and so the index, exist
  static void* before[kTlsSlots];  // static: the loader's stack may be small
  for (DWORD i = 0; i < kTlsSlots; ++i) before[i] = ::TlsGetValue(i);
  __xl_f(module, DLL_THREAD_DETACH, nullptr);
  DWORD cleared = TLS_OUT_OF_INDEXES;
  for (DWORD i = 0; i < kTlsSlots; ++i) {
    if (before[i] != nullptr && ::TlsGetValue(i) == nullptr) {
      if (cleared != TLS_OUT_OF_INDEXES) return;  // more than one: not sure which
      cleared = i;
    }
  }
  if (cleared != TLS_OUT_OF_INDEXES) ::TlsFree(cleared);
}

}  // namespace

void ZuReleaseRuntimeAtUnload(HINSTANCE module) noexcept {
  ReleaseThreadLayer(module);
  // Every thread's variables, this one's included: no code of the module runs after this.
  while (g_blocks) {
    ThreadBlock* b = g_blocks;
    g_blocks = b->next;
    FreeBlock(b);
  }
  if (g_tlsIndex != TLS_OUT_OF_INDEXES) ::TlsFree(g_tlsIndex);
  g_tlsIndex = TLS_OUT_OF_INDEXES;
  __gnu_cxx::__freeres();
}
#else
void ZuReleaseRuntimeAtUnload(HINSTANCE) noexcept {
  while (g_blocks) {
    ThreadBlock* b = g_blocks;
    g_blocks = b->next;
    FreeBlock(b);
  }
  if (g_tlsIndex != TLS_OUT_OF_INDEXES) ::TlsFree(g_tlsIndex);
  g_tlsIndex = TLS_OUT_OF_INDEXES;
}
#endif
