/*
 * Gives fuzz targets fixture files in one lazily created folder, plus the checks and text forms
 * they report with. Failing to make that folder, to open a fixture for reading or to write one
 * ends in fail(), which aborts, so callers get no error value to test. strict_utf8 and printable
 * keep no state and depend only on the bytes passed in.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/path_text.h"

namespace lark::fuzz {
namespace {

struct TempFolder {
  std::filesystem::path path;

  TempFolder() {
    std::string pattern =
        platform::path_to_text_lossy(std::filesystem::temp_directory_path() / "lark-fuzz-XXXXXX");
    // mkdtemp replaces the X's in place, so path may be taken from pattern only after this call.
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make the temporary folder", pattern);
    path = platform::path_from_text(pattern);
  }
  ~TempFolder() {
    std::error_code ignored;  // the process is ending; a leftover folder is all that is lost
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

// The static is built on the first call and destroyed at normal exit; abort() in fail() skips
// that, so a failing run leaves its folder behind.
const std::filesystem::path& temp_folder() {
  static TempFolder folder;
  return folder.path;
}

void fail(std::string_view what, std::string_view details) {
  std::fprintf(stderr, "invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!details.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(details.size()), details.data());
  }
  std::fflush(stderr);
  std::abort();
}

bool strict_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    std::uint32_t lowest = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      extra = 1, cp = b0 & 0x1Fu, lowest = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      extra = 2, cp = b0 & 0x0Fu, lowest = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      extra = 3, cp = b0 & 0x07u, lowest = 0x10000;
    } else {
      return false;  // a stray continuation byte, C0/C1 (always overlong) or F5..FF
    }
    // i is below the size, so the subtraction cannot wrap. E2 82 at the end leaves 2 bytes with
    // extra 2 and is refused.
    if (bytes.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      if (b < 0x80 || b > 0xBF) return false;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    // Needs the whole value: E0 80 AF gives 0x2F, below 0x800; ED A0 80 gives the surrogate
    // 0xD800.
    if (cp < lowest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::string read_fixture(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read fixture", platform::path_to_text_lossy(path));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_fixture(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes buffered bytes, so the test below also catches late write errors, as well as a
  // failed open.
  out.close();
  if (!out) fail("cannot write fixture", platform::path_to_text_lossy(path));
}

std::string printable(std::string_view bytes) {
  constexpr std::size_t kShown = 300;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < kShown; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // Escaping the backslash too keeps a literal \x41 in the input distinct from an escaped byte.
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += static_cast<char>(b);
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  if (bytes.size() > kShown) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

}  // namespace lark::fuzz
