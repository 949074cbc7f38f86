#pragma once
// Summaries of samples and the one-line report of each figure of lark_bench.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/output.h"

namespace lark::bench {

using Clock = std::chrono::steady_clock;

inline double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Nearest-rank percentile (q in 0..1) of the samples; 0 for none.
inline double percentile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size())));
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

inline double median(std::vector<double> samples) { return percentile(std::move(samples), 0.5); }

inline double worst(const std::vector<double>& samples) {
  return samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
}

// "1.23 ms" with a precision that suits the size.
inline std::string ms_text(double ms) {
  if (ms < 1) return fmt::format("{:.3f} ms", ms);
  if (ms < 100) return fmt::format("{:.2f} ms", ms);
  return fmt::format("{:.0f} ms", ms);
}

enum class Verdict { Met, Missed, None, Unavailable };

// One figure's line: name | measured value | goal | floor | verdict, then indented notes.
struct Figure {
  std::string name;
  std::string value;
  std::string goal;
  std::string floor = "-";
  Verdict verdict = Verdict::None;
  std::vector<std::string> notes;

  void print() const {
    const char* verdict_text = verdict == Verdict::Met           ? "met"
                               : verdict == Verdict::Missed      ? "MISSED"
                               : verdict == Verdict::Unavailable ? "n/a"
                                                                 : "-";
    std::string text = fmt::format("{:<19}| {} | goal: {} | floor: {} | {}\n", name, value, goal, floor, verdict_text);
    for (const std::string& note : notes) text += "    " + note + "\n";
    write_stdout(text);
  }
};

inline Verdict verdict_of(bool met) { return met ? Verdict::Met : Verdict::Missed; }

// A figure that could not be measured at all, with why.
inline Figure missed(Figure f, std::string why) {
  f.value = std::move(why);
  f.verdict = Verdict::Missed;
  return f;
}

inline Figure unavailable(std::string name, std::string goal, std::string why = "n/a on this platform") {
  Figure f;
  f.name = std::move(name);
  f.value = std::move(why);
  f.goal = std::move(goal);
  f.verdict = Verdict::Unavailable;
  return f;
}

}  // namespace lark::bench
