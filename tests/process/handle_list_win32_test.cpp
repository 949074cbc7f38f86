// Windows only: a child inherits nothing but what its handle list names. Without usable
// standard handles the list is empty, and a start that still asked for inheritance would hand
// the child every inheritable handle of ours.
#include <windows.h>

#include <array>

#include <gtest/gtest.h>

#include "platform/process_start.h"
#include "support/test_support.h"

namespace lark {
namespace {

// Our standard handles set to none for the length of a scope, as in a process started
// without any.
class NoStandardHandles {
 public:
  NoStandardHandles() {
    for (std::size_t i = 0; i < kWhich.size(); ++i) {
      saved_[i] = GetStdHandle(kWhich[i]);
      SetStdHandle(kWhich[i], nullptr);
    }
  }
  ~NoStandardHandles() {
    for (std::size_t i = 0; i < kWhich.size(); ++i) SetStdHandle(kWhich[i], saved_[i]);
  }
  NoStandardHandles(const NoStandardHandles&) = delete;
  NoStandardHandles& operator=(const NoStandardHandles&) = delete;

 private:
  static constexpr std::array<DWORD, 3> kWhich = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  std::array<HANDLE, 3> saved_{};
};

TEST(HandleList, WithoutStandardHandlesTheChildInheritsNothing) {
  // An inheritable handle of ours that nobody listed: the write end of a pipe. Once we close
  // our copy, the read end sees the pipe broken unless the child holds one too.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));

  platform::StartOptions options;
  options.program = testing::program_path("port_squatter");
  options.args = {"0", "3"};  // lives for three seconds
  options.kill_on_close_job = true;
  Result<platform::StartedProcess> child = [&] {
    NoStandardHandles none;
    return platform::start_process(options);
  }();
  ASSERT_TRUE(child.ok()) << child.message();

  CloseHandle(write_end);
  DWORD available = 0;
  const BOOL open = PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr);
  const DWORD error = GetLastError();
  CloseHandle(read_end);
  EXPECT_FALSE(open) << "the child inherited the unlisted pipe end";
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

}  // namespace
}  // namespace lark
