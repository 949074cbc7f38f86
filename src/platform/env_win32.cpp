/*
 * Reads, changes and lists the process environment through the wide Windows calls, converting
 * names and values between UTF-8 and UTF-16. Reading tells unset, unconvertible and valid values
 * apart; listing skips what does not convert.
 */
#include <windows.h>

#include <vector>

#include "platform/env.h"
#include "platform/win32_text.h"

namespace lark::platform {

EnvValue read_env(std::string_view name) {
  const std::wstring wname = win32::widen(name);
  std::vector<wchar_t> buf(256);
  for (;;) {
    // An empty value also returns 0, and a stale ERROR_ENVVAR_NOT_FOUND would make it look unset.
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return {};
      return {EnvState::Text, {}};  // set to the empty text
    }
    // On success n leaves out the terminator; for a short buffer it is the size needed with it, so
    // 300 characters give 301 and another pass. Looping covers a value that grows in between.
    if (n < buf.size()) {
      auto text = win32::narrow(std::wstring_view(buf.data(), n));
      if (!text) return {EnvState::NotUnicode, {}};
      return {EnvState::Text, std::move(*text)};
    }
    buf.resize(n);
  }
}

std::optional<std::string> env_text(std::string_view name) {
  EnvValue v = read_env(name);
  if (v.state != EnvState::Text) return std::nullopt;
  return std::move(v.text);
}

void set_env(std::string_view name, std::string_view value) {
  SetEnvironmentVariableW(win32::widen(name).c_str(), win32::widen(value).c_str());
}

void unset_env(std::string_view name) {
  // A null value deletes the variable.
  SetEnvironmentVariableW(win32::widen(name).c_str(), nullptr);
}

std::vector<std::pair<std::string, std::string>> environment_pairs() {
  std::vector<std::pair<std::string, std::string>> pairs;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return pairs;
  for (const wchar_t* p = block; *p != L'\0';) {
    std::wstring_view entry(p);
    // Steps past the entry and its terminator; an empty entry ends the block.
    p += entry.size() + 1;
    // Entries such as "=C:=C:\dir" carry the per-drive directories; their name starts with '='.
    const auto eq = entry.find(L'=', 1);
    if (eq == std::wstring_view::npos) continue;
    auto name = win32::narrow(entry.substr(0, eq));
    auto value = win32::narrow(entry.substr(eq + 1));
    if (!name || !value) continue;
    pairs.emplace_back(std::move(*name), std::move(*value));
  }
  FreeEnvironmentStringsW(block);
  return pairs;
}

bool environment_names_ignore_case() { return true; }

}  // namespace lark::platform
