// The fast engine's workers, run on plain std::threads through OpenCV's
// parallel backend interface, so that ThreadSanitizer (ctest label
// "threads") sees every hand-over between them: Debian's TBB is not
// instrumented, and under it the sanitizer could not tell the pool's own
// synchronisation from a race. Results must equal the reference bit for bit
// whatever the number of threads, including fewer threads than strips.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/core/parallel/parallel_backend.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "sgm/stereo_sgm.hpp"

namespace {

// Runs the tasks of each parallel loop on `running` new threads, each taking
// the next task until none is left. It reports `reported` threads to
// cv::getNumThreads, which may be more than it runs.
class ThreadBackend final : public cv::parallel::ParallelForAPI {
 public:
  ThreadBackend(int reported, int running) : reported_(reported), running_(running) {}

  void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override {
    std::atomic<int> next{0};
    auto worker = [&](int index) {
      thread_index() = index;
      for (int t; (t = next.fetch_add(1)) < tasks;) body(t, t + 1, data);
    };
    std::vector<std::thread> threads;
    for (int i = 1; i < running_; ++i) threads.emplace_back(worker, i);
    worker(0);
    for (std::thread& t : threads) t.join();
  }
  int getThreadNum() const override { return thread_index(); }
  int getNumThreads() const override { return reported_; }
  int setNumThreads(int n) override {
    const int old = reported_;
    reported_ = n > 0 ? n : running_;
    return old;
  }
  const char* getName() const override { return "std::thread (tests)"; }

 private:
  static int& thread_index() {
    thread_local int index = 0;
    return index;
  }
  int reported_;
  int running_;
};

// A smooth random texture and the same seen 9 pixels further left, with
// some noise: every stage has work, and left-right checks fail here and there.
void make_pair(int width, int height, cv::Mat& left, cv::Mat& right) {
  cv::RNG rng(7);
  cv::Mat coarse(height / 3 + 2, (width + 16) / 3 + 2, CV_8U);
  rng.fill(coarse, cv::RNG::UNIFORM, 0, 256);
  cv::Mat wide;
  cv::resize(coarse, wide, cv::Size(width + 16, height), 0, 0, cv::INTER_CUBIC);
  left = wide(cv::Rect(0, 0, width, height)).clone();
  right = wide(cv::Rect(9, 0, width, height)).clone();
  cv::Mat noise(left.size(), CV_8U);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 6);
  right += noise;
}

// Several frames, each equal to the first: the engine changes its number of
// strips from frame to frame with the CPU time its workers get.
cv::Mat run(const cv::Mat& left, const cv::Mat& right, int disparities, sgm::Parameters p, int output_bits) {
  sgm::StereoSGM matcher(left.cols, left.rows, disparities, 8, output_bits, sgm::EXECUTE_INOUT_HOST2HOST, p);
  cv::Mat first;
  cv::Mat out(left.size(), output_bits == 16 ? CV_16U : CV_8U, cv::Scalar(0xAB));
  void* dst = out.data;
  for (int frame = 0; frame < 6; ++frame) {
    matcher.execute(left.data, right.data, &dst);
    if (frame == 0) {
      first = out.clone();
    } else {
      EXPECT_EQ(cv::norm(first, out, cv::NORM_INF), 0) << "frame " << frame;
    }
  }
  return out;
}

struct Case {
  const char* name;
  int width, height, disparities;
  sgm::PathType paths;
  int P2;  // above 255 - 62 the path costs need 16-bit lanes
  int output_bits;
};

// Every test of this program runs its loops on the backend above, the
// reference's too: none of them go through TBB.
class FastEngineThreads : public ::testing::TestWithParam<Case> {};

TEST_P(FastEngineThreads, EqualTheReferenceOnPlainThreads) {
  const Case& c = GetParam();
  cv::Mat left, right;
  make_pair(c.width, c.height, left, right);
  sgm::Parameters p;
  p.path_type = c.paths;
  p.P2 = c.P2;
  p.subpixel = c.output_bits == 16;
  p.backend = sgm::Backend::REFERENCE;
  cv::parallel::setParallelForBackend(std::make_shared<ThreadBackend>(1, 1), false);
  const cv::Mat expected = run(left, right, c.disparities, p, c.output_bits);
  p.backend = sgm::Backend::AUTO;
  // {reported, running}: as many threads as strips, fewer, and one.
  for (const auto& threads : std::vector<std::pair<int, int>>{{4, 4}, {7, 3}, {3, 1}}) {
    cv::parallel::setParallelForBackend(std::make_shared<ThreadBackend>(threads.first, threads.second), false);
    const cv::Mat got = run(left, right, c.disparities, p, c.output_bits);
    ASSERT_EQ(cv::norm(expected, got, cv::NORM_INF), 0)
        << c.name << ": " << threads.second << " threads running of " << threads.first;
  }
}

// One matcher driven by two threads at once (copies of its owner share it): their frames run one
// after the other, each with the reference's result in its own output.
TEST(FastEngineShared, TwoThreadsOnOneMatcherGetTheirOwnFrames) {
  cv::Mat left, right;
  make_pair(131, 37, left, right);
  sgm::Parameters p;
  p.backend = sgm::Backend::REFERENCE;
  cv::parallel::setParallelForBackend(std::make_shared<ThreadBackend>(1, 1), false);
  const cv::Mat expected = run(left, right, 64, p, 8);
  p.backend = sgm::Backend::AUTO;
  cv::parallel::setParallelForBackend(std::make_shared<ThreadBackend>(4, 4), false);
  sgm::StereoSGM matcher(left.cols, left.rows, 64, 8, 8, sgm::EXECUTE_INOUT_HOST2HOST, p);
  cv::Mat outs[2] = {cv::Mat(left.size(), CV_8U), cv::Mat(left.size(), CV_8U)};
  int wrong[2] = {0, 0};
  auto drive = [&](int k) {
    void* dst = outs[k].data;
    for (int frame = 0; frame < 8; ++frame) {
      outs[k].setTo(cv::Scalar(0xAB));
      matcher.execute(left.data, right.data, &dst);
      if (cv::norm(expected, outs[k], cv::NORM_INF) != 0) ++wrong[k];
    }
  };
  std::thread other(drive, 1);
  drive(0);
  other.join();
  EXPECT_EQ(wrong[0], 0);
  EXPECT_EQ(wrong[1], 0);
}

const Case kCases[] = {
    {"narrow_8path", 131, 37, 64, sgm::PathType::SCAN_8PATH, 120, 8},
    {"wide_8path_subpixel", 157, 29, 128, sgm::PathType::SCAN_8PATH, 250, 16},
    {"narrow_4path", 101, 33, 64, sgm::PathType::SCAN_4PATH, 120, 8},
};

INSTANTIATE_TEST_SUITE_P(Table, FastEngineThreads, ::testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
