// Puts the service of the sibling at `path` into a module-wide slot for one test (no path, or
// one that does not load: an empty slot), and the slot's previous contents back afterwards.
// What it loads stays loaded, as siblings do.
#pragma once

#include <string>

#include "siblings/interface_loader.h"

class SlotOverride {
 public:
  explicit SlotOverride(ServiceSlot& slot, const std::wstring& path = std::wstring())
      : slot_(slot), savedInterface_(slot.interface_), savedModule_(slot.module_) {
    ServiceSlot loaded;
    loaded_ = !path.empty() && loaded.LoadInterface(path) == 1;
    slot_.module_ = loaded.module_;
    slot_.interface_ = loaded.interface_;
  }
  ~SlotOverride() {
    slot_.interface_ = savedInterface_;
    slot_.module_ = savedModule_;
  }
  SlotOverride(const SlotOverride&) = delete;
  SlotOverride& operator=(const SlotOverride&) = delete;
  bool Loaded() const { return loaded_; }

 private:
  ServiceSlot& slot_;
  void* savedInterface_;
  HMODULE savedModule_;
  bool loaded_ = false;
};
