#pragma once
// How a listener run ends. Each step of a run (a phase of a pass, the claim, the handoff, the
// start-up) says what should happen next as a RunStep: the run goes on, its caller returns, or
// the process ends with one of the run's exit statuses. Only poll_listen acts on the last one,
// by calling end_process: so a test can run a whole run and look at how it ended.

namespace lark {

class RunStep {
 public:
  static const RunStep goes_on;  // on to the next step
  static const RunStep ends;     // the run is over and poll_listen returns to its caller
  static constexpr RunStep exits(int status) { return RunStep(Kind::exits, status); }

  constexpr bool going_on() const { return kind_ == Kind::goes_on; }
  constexpr bool ends_process() const { return kind_ == Kind::exits; }
  constexpr int status() const { return status_; }  // for ends_process()
  constexpr bool operator==(const RunStep&) const = default;

 private:
  enum class Kind { goes_on, ends, exits };
  constexpr RunStep(Kind kind, int status) : kind_(kind), status_(status) {}
  Kind kind_;
  int status_;
};

inline constexpr RunStep RunStep::goes_on{Kind::goes_on, 0};
inline constexpr RunStep RunStep::ends{Kind::ends, 0};

// Ends the process with the status (platform::exit_process): whatever the run still holds
// (its listener lock, its registry row) is held until the process is gone, as after a crash.
[[noreturn]] void end_process(int status);

}  // namespace lark
