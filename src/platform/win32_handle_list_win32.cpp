/*
 * Fills a one-attribute list in a byte buffer the object owns and hands it out only once Windows
 * has initialised it. build() runs first, list() then gives the pointer for the process start, and
 * the destructor deletes the list while the buffer still exists.
 */
#include <windows.h>

#include "platform/error.h"
#include "platform/win32_handle_list.h"

namespace lark::platform::win32 {

InheritedHandles::~InheritedHandles() {
  if (initialised_) DeleteProcThreadAttributeList(static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list()));
}

void* InheritedHandles::list() { return initialised_ ? storage_.data() : nullptr; }

Status InheritedHandles::build(std::vector<void*> handles) {
  handles_ = std::move(handles);
  if (handles_.empty()) return {};
  SIZE_T size = 0;
  // With a null list this call only writes the bytes needed for one attribute into size.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  if (size == 0) return os_error("cannot prepare the handle list");
  storage_.resize(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    return os_error("cannot prepare the handle list");
  }
  // Set before the update, so that the destructor also deletes a list whose update failed.
  initialised_ = true;
  // The list points into handles_, which stays put for the object's lifetime.
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                 handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return os_error("cannot prepare the handle list");
  }
  return {};
}

}  // namespace lark::platform::win32
