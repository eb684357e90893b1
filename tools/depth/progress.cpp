/*
 * Reports how many frames are done, the average rate and the estimated time left, as a redrawn bar
 * or as separate lines. Each update works from the start time taken in the constructor, so the
 * object should be created just before the work begins. finish closes a drawn bar, and the
 * destructor calls it as well.
 */
#include "progress.hpp"

#include <algorithm>
#include <string>

namespace depth_tool {

namespace {

// Rounds to whole seconds and has no hours field: 90.4 gives 1:30 and 3700 gives 61:40.
std::string clock_text(double seconds) {
  const long s = static_cast<long>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof(text), "%ld:%02ld", s / 60, s % 60);
  return text;
}

}  // namespace

Progress::Progress(int total, bool enabled, bool terminal, std::FILE* out)
    : total_(total), enabled_(enabled), terminal_(terminal), out_(out), start_(Clock::now()), last_line_(start_) {}

void Progress::update(int done) {
  if (!enabled_ || done <= 0) return;
  const auto now = Clock::now();
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const double fps = elapsed > 0 ? done / elapsed : 0.0;
  const bool last = total_ > 0 && done >= total_;
  std::string left;
  // A video's frame count is an estimate: done may pass it.
  if (total_ > 0 && fps > 0) left = clock_text(std::max(0, total_ - done) / fps) + " left";
  const std::string of_total = total_ > 0 ? "/" + std::to_string(total_) : "";
  if (terminal_) {
    std::string bar;
    if (total_ > 0) {
      constexpr int kWidth = 30;
      // Capped at the width, or the count of dots would go negative once done passes total_. 45 of
      // 60 frames fill 22 of 30 cells.
      const int filled = static_cast<int>(std::min<long>(kWidth, static_cast<long>(kWidth) * done / total_));
      bar = "[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] ";
    }
    // Returns to the line's start and erases it, so a shorter text leaves no remains.
    std::fprintf(out_, "\r\033[K%s%d%s frames  %.1f fps  %s", bar.c_str(), done, of_total.c_str(), fps, left.c_str());
    std::fflush(out_);
    drawn_ = true;
    return;
  }
  // The first and last frames bypass the one-second limit.
  if (!last && done > 1 && now - last_line_ < std::chrono::seconds(1)) return;
  last_line_ = now;
  std::fprintf(out_, "frame %d%s, %.1f fps%s%s\n", done, of_total.c_str(), fps, left.empty() ? "" : ", ",
               left.c_str());
  std::fflush(out_);
}

// Clearing drawn_ makes a second call, such as the destructor's, print nothing.
void Progress::finish() {
  if (enabled_ && terminal_ && drawn_) {
    std::fprintf(out_, "\n");
    std::fflush(out_);
  }
  drawn_ = false;
}

}  // namespace depth_tool
