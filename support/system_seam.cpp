/*
 * Keeps two atomically swapped pointers, where null selects the platform's seam or allows every
 * image call.
 */
#include "support/system_seam.h"

#include <atomic>

namespace vex {
namespace {

std::atomic<SystemSeam*> g_seam{nullptr};
std::atomic<ImageCallCheck> g_imageCallCheck{nullptr};

}  // namespace

SystemSeam& Seam() {
  SystemSeam* s = g_seam.load(std::memory_order_acquire);
  return s ? *s : PlatformSeam();
}

SystemSeam* SetSeam(SystemSeam* seam) {
  SystemSeam* old = g_seam.exchange(seam, std::memory_order_acq_rel);
  // Never null, so handing the result back to SetSeam restores what was in use.
  return old ? old : &PlatformSeam();
}

ImageCallCheck SetImageCallCheck(ImageCallCheck check) {
  return g_imageCallCheck.exchange(check, std::memory_order_acq_rel);
}

bool ImageCallAllowed(ImageCall call) {
  // One load, so a swap to null cannot fall between test and call.
  const ImageCallCheck check = g_imageCallCheck.load(std::memory_order_acquire);
  return !check || check(call);
}

}  // namespace vex
