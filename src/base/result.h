#pragma once
// One result type for every operation that can fail: a value, or an error carrying a message.
//
// Which form a function uses:
// - Result<T> / Status: it can fail for a reason a person should hear about (a file, the spool,
//   a socket, outside input that does not parse); the caller reports, retries or gives up.
// - std::optional<T>: "nothing" is an ordinary answer, not a failure (a lookup that finds no
//   row, a file time that cannot be read, a text that is not a number); there is no message.
// - FatalError (raise_fatal, runtime/fatal.h): something the program cannot work without (no
//   home folder, standard output gone). It ends the current thread of work; only the fault
//   barriers there catch it.
// - RunStep (runtime/run_end.h): a step of a listener run that can end it says so as its
//   result; only poll_listen ends the process (end_process), with one of a run's exit statuses.
#include <string>
#include <utility>
#include <variant>

namespace lark {

struct Error {
  std::string message;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Precondition: ok().
  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // Precondition: !ok().
  const Error& error() const { return std::get<1>(data_); }
  const std::string& message() const { return error().message; }

 private:
  std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return error_; }
  const std::string& message() const { return error_.message; }

 private:
  Error error_;
  bool ok_ = true;
};

using Status = Result<void>;

inline Error make_error(std::string message) { return Error{std::move(message)}; }

}  // namespace lark
