#include "intake/share_lock.h"

// Both modes are the same shared mutex here: the native build has no system lock to look for.
// The C++ library's mutex carries no lock annotations, so the analysis takes these on trust.
CZuShareLock::CZuShareLock(Mode) {}
CZuShareLock::~CZuShareLock() = default;

void CZuShareLock::ReadLock() VEX_NO_THREAD_SAFETY_ANALYSIS { mutex_.lock_shared(); }
void CZuShareLock::ReadUnlock() VEX_NO_THREAD_SAFETY_ANALYSIS { mutex_.unlock_shared(); }
void CZuShareLock::WriteLock() VEX_NO_THREAD_SAFETY_ANALYSIS { mutex_.lock(); }
void CZuShareLock::WriteUnlock() VEX_NO_THREAD_SAFETY_ANALYSIS { mutex_.unlock(); }
bool CZuShareLock::TryWriteLock() VEX_NO_THREAD_SAFETY_ANALYSIS { return mutex_.try_lock(); }
