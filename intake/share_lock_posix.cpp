#include "intake/share_lock.h"

// Both modes are the same shared mutex here: the native build has no system lock to look for.
CZuShareLock::CZuShareLock(Mode) {}
CZuShareLock::~CZuShareLock() = default;

void CZuShareLock::ReadLock() { mutex_.lock_shared(); }
void CZuShareLock::ReadUnlock() { mutex_.unlock_shared(); }
void CZuShareLock::WriteLock() { mutex_.lock(); }
void CZuShareLock::WriteUnlock() { mutex_.unlock(); }
bool CZuShareLock::TryWriteLock() { return mutex_.try_lock(); }
