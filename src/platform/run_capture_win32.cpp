#include <windows.h>

#include <optional>
#include <vector>

#include "platform/env.h"
#include "platform/run_capture.h"
#include "platform/win32_text.h"

namespace lark::platform {
namespace {

std::string last_error_message(const std::string& what) {
  return what + ": " + win32::error_text(GetLastError());
}

// Owns a kernel handle for the length of one call.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* put() {
    reset();
    return &h_;
  }
  void reset() {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

class AttributeList {
 public:
  ~AttributeList() {
    if (initialised_) DeleteProcThreadAttributeList(list());
  }
  bool init() {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return false;
    storage_.resize(size);
    initialised_ = InitializeProcThreadAttributeList(list(), 1, 0, &size) != FALSE;
    return initialised_;
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  std::vector<unsigned char> storage_;
  bool initialised_ = false;
};

// The standard rule that the child's command-line parser undoes (CommandLineToArgvW and the C
// runtime): quotes around the argument, a backslash before every quote, and every run of
// backslashes doubled where a quote follows it. Private until a shared command-line builder
// exists for all the spawners.
void append_quoted(std::wstring& line, std::wstring_view arg) {
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line.push_back(c);
    backslashes = 0;
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

bool is_file(const std::wstring& path) {
  const DWORD attr = GetFileAttributesW(path.c_str());
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool has_extension(std::wstring_view name) {
  const auto dot = name.find_last_of(L'.');
  const auto sep = name.find_last_of(L"\\/");
  return dot != std::wstring_view::npos && (sep == std::wstring_view::npos || dot > sep);
}

// CreateProcessW's own search would look in the current directory first, where a checked-out
// repository could hold a git.exe of its own; we search PATH alone.
std::optional<std::wstring> find_program(const std::wstring& program) {
  const bool has_dir = program.find_first_of(L"\\/:") != std::wstring::npos;
  const std::wstring exe_name = has_extension(program) ? program : program + L".exe";
  if (has_dir) {
    if (is_file(program)) return program;
    if (is_file(exe_name)) return exe_name;
    return std::nullopt;
  }
  const std::wstring path = win32::widen(env_text("PATH").value_or(""));
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
    if (is_file(dir + exe_name)) return dir + exe_name;
  }
  return std::nullopt;
}

bool make_inheritable(HANDLE h) {
  return SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) != FALSE;
}

}  // namespace

Result<CapturedRun> run_capture(std::string_view program, const std::vector<std::string>& args) {
  const std::string name(program);
  const std::optional<std::wstring> exe = find_program(win32::widen(program));
  if (!exe) return make_error("cannot start " + name + ": program not found");

  std::wstring command_line;
  append_quoted(command_line, *exe);
  for (const std::string& a : args) {
    command_line.push_back(L' ');
    append_quoted(command_line, win32::widen(a));
  }

  // Standard input: a pipe whose write end is closed at once, so the child reads an empty,
  // finished stream. The child's ends are created uninheritable and marked inheritable only
  // for the handle list below.
  Handle in_read, in_write, out_read, out_write;
  if (!CreatePipe(in_read.put(), in_write.put(), nullptr, 0)) {
    return make_error(last_error_message("cannot create a pipe"));
  }
  in_write.reset();
  if (!CreatePipe(out_read.put(), out_write.put(), nullptr, 0)) {
    return make_error(last_error_message("cannot create a pipe"));
  }
  Handle err_null(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr));
  if (err_null.get() == nullptr) return make_error(last_error_message("cannot open NUL"));
  if (!make_inheritable(in_read.get()) || !make_inheritable(out_write.get()) ||
      !make_inheritable(err_null.get())) {
    return make_error(last_error_message("cannot pass handles to " + name));
  }

  AttributeList attributes;
  if (!attributes.init()) return make_error(last_error_message("cannot prepare to start " + name));
  HANDLE inherited[3] = {in_read.get(), out_write.get(), err_null.get()};
  if (!UpdateProcThreadAttribute(attributes.list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    return make_error(last_error_message("cannot prepare to start " + name));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in_read.get();
  si.StartupInfo.hStdOutput = out_write.get();
  si.StartupInfo.hStdError = err_null.get();
  si.lpAttributeList = attributes.list();

  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe->c_str(), command_line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                      &si.StartupInfo, &pi)) {
    return make_error(last_error_message("cannot start " + name));
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  // Only the child may hold its ends now; ours would keep the output pipe from ever ending.
  in_read.reset();
  out_write.reset();
  err_null.reset();

  CapturedRun run;
  char buf[4096];
  DWORD n = 0;
  // Ends with ERROR_BROKEN_PIPE once the child (and anything it passed the pipe to) is gone.
  while (ReadFile(out_read.get(), buf, sizeof buf, &n, nullptr) && n > 0) {
    run.out.append(buf, n);
  }
  out_read.reset();

  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) {
    return make_error(last_error_message("cannot read the exit status of " + name));
  }
  run.exit_code = static_cast<int>(code);
  return run;
}

}  // namespace lark::platform
