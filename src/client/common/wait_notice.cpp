#include "client/common/wait_notice.h"

#include <mutex>
#include <set>

#include "client/common/progress_bar.h"
#include "logging/output.h"

namespace orvo::client::common {

void ShowWaitNotice(const std::string& text, bool mid_body) {
  if (!ShouldShowProgressBar()) return;
  static auto* mu = new std::mutex;
  static auto* shown = new std::set<std::string>;
  {
    std::lock_guard lock(*mu);
    if (!shown->insert(text).second) return;
  }
  // A bar drawn with cursor control holds the line until it is done.
  logging::HumanLine(mid_body && !WithoutCursorControl() ? "\n" + text : text);
}

}  // namespace orvo::client::common
