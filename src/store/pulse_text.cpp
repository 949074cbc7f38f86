#include "store/pulse_text.h"

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_document.h"

namespace lark {
namespace {

using Json = nlohmann::json;

// Collects the alarms while the parser walks the text. Depth 1 is the top-level array, depth 2
// an element's object; whatever nests inside an element only counts for the depth limit.
class AlarmCollector {
 public:
  explicit AlarmCollector(std::vector<AlarmEntry>& out) : out_(out) {}

  bool null() { return other_value(); }
  bool boolean(bool) { return other_value(); }
  bool number_integer(std::int64_t value) {
    if (at_field()) set_epoch(value);
    return scalar();
  }
  bool number_unsigned(std::uint64_t value) {
    if (at_field()) {
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        set_epoch(static_cast<std::int64_t>(value));
      } else {
        set_epoch(std::nullopt);
      }
    }
    return scalar();
  }
  bool number_float(double, const std::string&) { return other_value(); }  // fractional or too large
  bool string(std::string& value) {
    if (at_field() && field_ == Field::message) {
      message_ = std::move(value);
      return scalar();
    }
    return other_value();
  }
  bool binary(Json::binary_t&) { return other_value(); }
  bool key(std::string& name) {
    if (depth_ == 2) {
      field_ = name == "epoch" ? Field::epoch : name == "message" ? Field::message : Field::other;
    }
    return true;
  }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool top_is_array() const { return top_is_array_; }

 private:
  enum class Field { none, epoch, message, other };

  // Inside an element's object, right after one of its keys.
  bool at_field() const { return depth_ == 2 && in_element_ && field_ != Field::none; }

  void set_epoch(std::optional<std::int64_t> value) {
    if (field_ == Field::epoch) epoch_ = value;
    if (field_ == Field::message) message_.reset();  // a value that is not a string
  }

  // A value that makes neither field usable.
  bool other_value() {
    if (at_field()) set_epoch(std::nullopt);
    return scalar();
  }

  bool scalar() {
    if (depth_ == 2) field_ = Field::none;
    return depth_ > 0;  // a scalar at the top is no pulse file
  }

  bool open(bool object) {
    if (depth_ == 0) top_is_array_ = !object;
    if (depth_ == 2 && in_element_) set_epoch(std::nullopt);  // a container as a field's value
    ++depth_;
    if (depth_ > max_json_depth) return false;
    if (depth_ == 2) {
      in_element_ = object;
      field_ = Field::none;
      epoch_.reset();
      message_.reset();
    }
    return true;
  }

  bool close() {
    if (depth_ == 2 && in_element_ && epoch_ && message_) out_.push_back({std::move(*message_), *epoch_});
    if (depth_ == 2) in_element_ = false;
    --depth_;
    if (depth_ == 2) field_ = Field::none;  // the container was a field's value
    return true;
  }

  std::vector<AlarmEntry>& out_;
  int depth_ = 0;
  bool top_is_array_ = false;
  bool in_element_ = false;
  Field field_ = Field::none;
  std::optional<std::int64_t> epoch_;
  std::optional<std::string> message_;
};

}  // namespace

std::optional<std::vector<AlarmEntry>> read_pulse_text(std::string_view text) {
  std::vector<AlarmEntry> entries;
  AlarmCollector collector(entries);
  if (!Json::sax_parse(text.begin(), text.end(), &collector) || !collector.top_is_array()) return std::nullopt;
  return entries;
}

}  // namespace lark
