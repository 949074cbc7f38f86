#pragma once
// Shared pieces of the fuzz targets: the process's private temporary folder, the way a broken
// invariant stops the run, and an independent UTF-8 check to hold the code's answers against.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace lark::fuzz {

// One fresh folder per process below the system temporary directory, made on first use and
// removed with everything in it when the process ends normally. Every file a target writes
// lives in here.
const std::filesystem::path& temp_folder();

// The input bytes as text (no copy).
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Prints "invariant broken: <what>" with the details and aborts, which libFuzzer records as a
// crash and keeps the input for.
[[noreturn]] void fail(std::string_view what, std::string_view details = {});

inline void check(bool holds, std::string_view what, std::string_view details = {}) {
  if (!holds) fail(what, details);
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF), written apart from
// the library's own check so that a fault there shows up as a disagreement.
bool strict_utf8(std::string_view bytes);

// Whole-file read and write for fixtures; a failure is fatal to the run (the temp folder is
// ours, so it means the fixture itself is broken).
std::string read_fixture(const std::filesystem::path& path);
void write_fixture(const std::filesystem::path& path, std::string_view bytes);

// Text with bytes outside printable ASCII as \xNN, cut to a readable length.
std::string printable(std::string_view bytes);

}  // namespace lark::fuzz
