#include "kit/file_growth_limit.h"

namespace lark::platform {

// Windows has no per-process file-size limit; tests that need one skip there.
FileGrowthLimit::FileGrowthLimit() = default;
FileGrowthLimit::~FileGrowthLimit() = default;

}  // namespace lark::platform
