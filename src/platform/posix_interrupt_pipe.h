#pragma once
// POSIX only: the read end of a pipe the signal handler writes a byte to when it catches an
// interrupt, so that a wait (platform::wait_for_activity) that has it in its poll set ends at
// once: a signal that lands just before the wait starts would otherwise be seen only at the
// wait's time-out, and in a process with several threads it may interrupt another thread.
// -1 until install_interrupt_handler() has run.
namespace lark::platform::posix {

int interrupt_pipe();

// Empties the pipe once its byte has woken a wait; the handler's flag keeps what it means.
void drain_interrupt_pipe();

}  // namespace lark::platform::posix
