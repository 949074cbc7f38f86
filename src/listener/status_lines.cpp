/*
 * Formats the listener's messages and hands each to standard error as one finished string. A
 * single process-wide flag, on until choose_status_colour stores another value, decides whether
 * status and warning lines carry escape codes. Plain lines ignore it.
 */
#include "listener/status_lines.h"

#include <fmt/format.h>

#include <atomic>

#include "platform/console.h"
#include "platform/env.h"
#include "runtime/output.h"

namespace lark {
namespace {

constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

std::atomic<bool> g_colour{true};

bool no_color_requested() {
  const std::optional<std::string> value = platform::env_text("NO_COLOR");
  return value && !value->empty();
}

void coloured_line(std::string_view colour, std::string_view icon, std::string_view text) {
  // Relaxed order is enough, as the flag guards no other data.
  if (g_colour.load(std::memory_order_relaxed)) {
    write_stderr(fmt::format("{}{} {}{}\n", colour, icon, text, kReset));
  } else {
    write_stderr(fmt::format("{} {}\n", icon, text));
  }
}

}  // namespace

std::optional<ColourChoice> parse_colour_choice(std::string_view text) {
  // Matching is exact, so "Always" gives nothing.
  if (text == "always") return ColourChoice::Always;
  if (text == "never") return ColourChoice::Never;
  if (text == "auto") return ColourChoice::Auto;
  return std::nullopt;
}

void choose_status_colour(std::optional<ColourChoice> explicit_choice) {
  bool on = !no_color_requested();
  // An empty optional equals none of the three choices, so without one the NO_COLOR result stands.
  // Auto can only turn colour off: with NO_COLOR=1 it stays off even on a terminal.
  if (explicit_choice == ColourChoice::Always) on = true;
  if (explicit_choice == ColourChoice::Never) on = false;
  if (explicit_choice == ColourChoice::Auto) on = on && platform::stderr_is_terminal();
  g_colour.store(on, std::memory_order_relaxed);
}

void status_line(std::string_view icon, std::string_view text) { coloured_line(kCyan, icon, text); }

void warning_line(std::string_view text) { coloured_line(kRed, kIconWarning, text); }

void plain_line(std::string_view text) { write_stderr(fmt::format("{}\n", text)); }

}  // namespace lark
