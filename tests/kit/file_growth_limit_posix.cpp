/*
 * Sets the file-size limit to zero while the object lives, then puts the old limit and signal
 * handler back.
 */
#include "kit/file_growth_limit.h"

#include <csignal>
#include <sys/resource.h>

namespace lark::platform {

FileGrowthLimit::FileGrowthLimit() {
  rlimit old{};
  if (::getrlimit(RLIMIT_FSIZE, &old) != 0) return;
  old_soft_ = old.rlim_cur;
  old_hard_ = old.rlim_max;
  old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  rlimit none{0, old.rlim_max};
  active_ = ::setrlimit(RLIMIT_FSIZE, &none) == 0;
  if (!active_) std::signal(SIGXFSZ, old_handler_);
}

FileGrowthLimit::~FileGrowthLimit() {
  if (!active_) return;
  rlimit old{static_cast<rlim_t>(old_soft_), static_cast<rlim_t>(old_hard_)};
  (void)::setrlimit(RLIMIT_FSIZE, &old);
  // Restored last, so no write over the zero limit meets the old SIGXFSZ handler.
  std::signal(SIGXFSZ, old_handler_);
}

}  // namespace lark::platform
