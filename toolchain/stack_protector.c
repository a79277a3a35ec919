// The stack protector's and the checked copies' runtime, which the C runtime of this toolchain
// lacks: the compiler's driver links it as -lssp whenever -fstack-protector* is given.
//  - __stack_chk_guard, seeded from the system's random source before any program code runs
//    (it is a constructor of the first priority, itself unprotected);
//  - __stack_chk_fail and __chk_fail, which end the process with STATUS_STACK_BUFFER_OVERRUN
//    past every exception handler (a program may take them over: this build's images do, with
//    --wrap, so the ending is their own);
//  - the *_chk copies that _FORTIFY_SOURCE calls when the destination's size is known.
#include <windows.h>
#include <wincrypt.h>
#include <stdint.h>
#include <string.h>
#include <stdio.h>

#define NOSP __attribute__((no_stack_protector))

void *__stack_chk_guard = (void *)0x2f8a4e13;

// A fail-fast code where the system has it (no handler, no debugger hook, no unwinding),
// else termination with the same status.
__attribute__((noreturn, noinline)) NOSP static void EndProcessNow(unsigned int kind) {
  if (IsProcessorFeaturePresent(23 /* PF_FASTFAIL_AVAILABLE */))
    __asm__ volatile("int $0x29" : : "c"(kind) : "memory");
  TerminateProcess(GetCurrentProcess(), 0xC0000409u /* STATUS_STACK_BUFFER_OVERRUN */);
  for (;;) Sleep(INFINITE);
}

__attribute__((constructor(101))) NOSP static void SeedStackGuard(void) {
  HCRYPTPROV provider = 0;
  uintptr_t seed = 0;
  if (CryptAcquireContextA(&provider, NULL, NULL, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
    if (!CryptGenRandom(provider, sizeof seed, (BYTE *)&seed)) seed = 0;
    CryptReleaseContext(provider, 0);
  }
  if (seed == 0) {
    // Without the random source the guard still differs per process and per run.
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    seed = (uintptr_t)now.QuadPart ^ (uintptr_t)GetCurrentProcessId() << 16 ^ (uintptr_t)&seed;
  }
  // A zero byte at the bottom stops string copies from reproducing the guard.
  __stack_chk_guard = (void *)(seed & ~(uintptr_t)0xff);
}

__attribute__((noreturn)) NOSP void __stack_chk_fail(void) { EndProcessNow(2 /* FAST_FAIL_STACK_COOKIE_CHECK_FAILURE */); }

__attribute__((noreturn)) NOSP void __chk_fail(void) { EndProcessNow(8 /* FAST_FAIL_RANGE_CHECK_FAILURE */); }

void *__memcpy_chk(void *dst, const void *src, size_t n, size_t dst_size) {
  if (n > dst_size) __chk_fail();
  return memcpy(dst, src, n);
}

void *__memmove_chk(void *dst, const void *src, size_t n, size_t dst_size) {
  if (n > dst_size) __chk_fail();
  return memmove(dst, src, n);
}

void *__mempcpy_chk(void *dst, const void *src, size_t n, size_t dst_size) {
  if (n > dst_size) __chk_fail();
  return (char *)memcpy(dst, src, n) + n;
}

void *__memset_chk(void *dst, int c, size_t n, size_t dst_size) {
  if (n > dst_size) __chk_fail();
  return memset(dst, c, n);
}

char *__strcpy_chk(char *dst, const char *src, size_t dst_size) {
  size_t n = strlen(src);
  if (n >= dst_size) __chk_fail();
  return memcpy(dst, src, n + 1);
}

char *__strcat_chk(char *dst, const char *src, size_t dst_size) {
  size_t have = strnlen(dst, dst_size);
  size_t n = strlen(src);
  if (have == dst_size || n >= dst_size - have) __chk_fail();
  memcpy(dst + have, src, n + 1);
  return dst;
}

char *__strncpy_chk(char *dst, const char *src, size_t n, size_t dst_size) {
  if (n > dst_size) __chk_fail();
  return strncpy(dst, src, n);
}

char *__strncat_chk(char *dst, const char *src, size_t n, size_t dst_size) {
  size_t have = strnlen(dst, dst_size);
  size_t add = strnlen(src, n);
  if (have == dst_size || add >= dst_size - have) __chk_fail();
  memcpy(dst + have, src, add);
  dst[have + add] = '\0';
  return dst;
}

char *__gets_chk(char *dst, size_t dst_size) {
  // Reads a line as gets would, but never past the buffer.
  if (dst_size == 0) __chk_fail();
  size_t i = 0;
  int c;
  while ((c = getchar()) != EOF && c != '\n') {
    if (i + 1 >= dst_size) __chk_fail();
    dst[i++] = (char)c;
  }
  if (c == EOF && i == 0) return NULL;
  dst[i] = '\0';
  return dst;
}
