#pragma once
// Shared by the *_win32.cpp process starters only: the PROC_THREAD_ATTRIBUTE_LIST that names
// the handles a child may inherit. Kept free of <windows.h>; a HANDLE is a void*.
#include <vector>

#include "base/result.h"

namespace lark::platform::win32 {

// Owns the attribute list and a copy of the handles it points to, and deletes the list when it
// goes away. Not movable: CreateProcessW reads the list where build() left it.
class InheritedHandles {
 public:
  InheritedHandles() = default;
  ~InheritedHandles();
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;

  // Builds the list for handles, which must be inheritable and appear once each. An empty
  // list is not built: the child then inherits nothing and empty() is true.
  // Errors: "cannot prepare the handle list: <os error>".
  Status build(std::vector<void*> handles);

  bool empty() const { return handles_.empty(); }
  // For STARTUPINFOEXW::lpAttributeList (a LPPROC_THREAD_ATTRIBUTE_LIST); null when empty().
  void* list();

 private:
  std::vector<void*> handles_;
  std::vector<unsigned char> storage_;
  bool initialised_ = false;
};

}  // namespace lark::platform::win32
