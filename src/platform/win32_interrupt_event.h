#pragma once
// Windows only: the manual-reset event the console handler sets when it catches an event, so
// that a wait (platform::wait_for_activity) that has it in its wait set ends at once rather
// than at its time-out; the handler's flag alone is seen only after the wait. Null until
// install_interrupt_handler() has run.
namespace lark::platform::win32 {

void* interrupt_event();

}  // namespace lark::platform::win32
