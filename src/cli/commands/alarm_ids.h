#pragma once
// Ids for listed alarms. The pulse file keeps only an alarm's second and text, so the id is
// derived from those two: 6 lowercase hexadecimal digits of a hash, and for the second and later
// of alarms that share them (exact duplicates, or a hash collision) "-2", "-3", ... in file
// order. An alarm keeps its id while it exists, whatever fires or is cancelled before it; only
// when an earlier alarm with the same id is removed does a later one move up ("x-2" becomes
// "x"), and such alarms differ in nothing that the listener uses.
#include <string>
#include <vector>

#include "store/pulse_file.h"

namespace lark {

// One id per alarm, in the order given (which must be file order).
std::vector<std::string> alarm_ids(const std::vector<AlarmEntry>& alarms);

}  // namespace lark
