// The concurrent use that the depth-map object and the records allow: the
// reading operations beside ComputeDisparity on one object, separate objects
// on separate threads, and log lines from many threads. Every result must
// equal the single-threaded one; the ThreadSanitizer build runs these (label
// "threads").

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging.hpp"
#include "reliability_support.hpp"
#include "velkora/camera_information.hpp"
#include "velkora/init_parameters.hpp"

namespace {

using reliability::Frame;
using reliability::identical;
using reliability::Scene;

constexpr int kRounds = 12;

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// Before any test: OpenCV creates its matrix-expression operators on first use
// behind a double-checked lock without atomics, which ThreadSanitizer reports;
// the ones used here are made on this thread first. Under ThreadSanitizer,
// OpenCV's loops also run on the calling thread: its TBB pool synchronises in
// uninstrumented code, so the end of every parallel loop would be invisible and
// each buffer it hands back would be reported. The threads checked are ours.
const bool kPrepared = [] {
  const cv::Mat expressions = cv::Mat::eye(3, 3, CV_64F) * 2.0 + cv::Mat::zeros(3, 3, CV_64F) +
                              cv::Mat::ones(3, 3, CV_64F) * 0.5 / 4.0;
  if (kThreadSanitizer) cv::setNumThreads(1);
  return !expressions.empty();
}();

// Starts every function on its own thread at once and waits for all of them.
void run_together(const std::vector<std::function<void()>>& bodies) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (const auto& body : bodies) {
    threads.emplace_back([&ready, &body, n = static_cast<int>(bodies.size())] {
      ++ready;
      while (ready.load() < n) std::this_thread::yield();
      body();
    });
  }
  for (auto& t : threads) t.join();
}

// The remaps and the two consumers of the disparity read the object while
// another thread runs ComputeDisparity on it, from the first call (which
// creates the matcher) on.
TEST(Concurrency, ReadersRunBesideComputeDisparityOnOneObject) {
  const Scene& scene = Scene::get();
  const Frame& want = scene.expected();
  auto depth_map = reliability::make_depth_map();
  depth_map->InitParams(scene.calibration(), scene.size());

  std::atomic<int> wrong_disparity{0}, wrong_left{0}, wrong_right{0}, wrong_normalized{0}, wrong_cloud{0};
  run_together({
      [&] {
        cv::Mat disparity;
        for (int i = 0; i < kRounds; ++i) {
          depth_map->ComputeDisparity(want.rect_left, want.rect_right, disparity);
          if (!identical(disparity, want.disparity)) ++wrong_disparity;
        }
      },
      [&] {
        cv::Mat out;
        for (int i = 0; i < kRounds * 4; ++i) {
          depth_map->RemapLeft(scene.raw_left(), out);
          if (!identical(out, want.rect_left)) ++wrong_left;
        }
      },
      [&] {
        cv::Mat out;
        for (int i = 0; i < kRounds * 4; ++i) {
          depth_map->RemapRight(scene.raw_right(), out);
          if (!identical(out, want.rect_right)) ++wrong_right;
        }
      },
      [&] {
        cv::Mat out;
        for (int i = 0; i < kRounds * 4; ++i) {
          depth_map->DisparityNormalized(want.disparity, out);
          if (!identical(out, want.normalized)) ++wrong_normalized;
        }
      },
      [&] {
        cv::Mat out;
        for (int i = 0; i < kRounds * 4; ++i) {
          depth_map->Disparity2PointCloud(want.disparity, out);
          if (!identical(out, want.cloud)) ++wrong_cloud;
        }
      },
  });
  EXPECT_EQ(wrong_disparity, 0);
  EXPECT_EQ(wrong_left, 0);
  EXPECT_EQ(wrong_right, 0);
  EXPECT_EQ(wrong_normalized, 0);
  EXPECT_EQ(wrong_cloud, 0);
}

// Objects share nothing: each thread drives its own object, created,
// configured and destroyed on that thread, through whole frames.
TEST(Concurrency, SeparateObjectsOnSeparateThreads) {
  const Scene& scene = Scene::get();
  const Frame& want = scene.expected();
  constexpr int kThreads = 4;
  std::atomic<int> wrong{0};
  std::vector<std::function<void()>> bodies;
  for (int t = 0; t < kThreads; ++t) {
    bodies.push_back([&] {
      auto depth_map = reliability::make_depth_map();
      depth_map->InitParams(scene.calibration(), scene.size());
      Frame frame;
      for (int i = 0; i < kRounds / 2; ++i) {
        reliability::run_frame(*depth_map, scene.raw_left(), scene.raw_right(), frame);
        if (!identical(frame.rect_left, want.rect_left) || !identical(frame.rect_right, want.rect_right) ||
            !identical(frame.disparity, want.disparity) || !identical(frame.normalized, want.normalized) ||
            !identical(frame.cloud, want.cloud))
          ++wrong;
      }
    });
  }
  run_together(bodies);
  EXPECT_EQ(wrong, 0);
}

class ConcurrentRecords : public reliability::TempFolder {};

// Records are plain values: separate records saved and loaded on separate
// threads, each with its own files, give back what they saved; the loads of
// missing files each log exactly one whole line.
TEST_F(ConcurrentRecords, SeparateRecordsSaveAndLoadOnSeparateThreads) {
  constexpr int kThreads = 6;
  std::ostringstream log;
  std::streambuf* old = std::cerr.rdbuf(log.rdbuf());
  std::atomic<int> wrong{0};
  std::vector<std::function<void()>> bodies;
  for (int t = 0; t < kThreads; ++t) {
    bodies.push_back([this, t, &wrong] {
      const std::string tag = std::to_string(t);
      const char* ext = t % 2 ? ".xml" : ".yml";
      for (int i = 0; i < kRounds; ++i) {
        velkora::CameraInformation info;
        info.sn = "serial " + tag;
        info.pid = static_cast<unsigned short>(t);
        velkora::CameraInformation info_back;
        if (info.Save(file("info" + tag + ext)) != velkora::SUCCESS ||
            info_back.Load(file("info" + tag + ext)) != velkora::SUCCESS || info_back.sn != info.sn ||
            info_back.pid != info.pid)
          ++wrong;

        velkora::InitParameters params("camera " + tag, 10 + t, nullptr);
        velkora::InitParameters params_back;
        if (params.Save(file("params" + tag + ext)) != velkora::SUCCESS ||
            params_back.Load(file("params" + tag + ext)) != velkora::SUCCESS || params_back.name != params.name ||
            params_back.framerate != params.framerate)
          ++wrong;

        velkora::CalibrationParameters calib(cv::Mat::eye(3, 3, CV_64F) * (t + 1), cv::Mat::zeros(1, 5, CV_64F),
                                             cv::Mat::eye(3, 3, CV_64F), cv::Mat::zeros(1, 5, CV_64F),
                                             cv::Mat::eye(3, 3, CV_64F), cv::Mat::ones(3, 1, CV_64F) * t);
        velkora::CalibrationParameters calib_back;
        if (calib.Save(file("calib" + tag + ext)) != velkora::SUCCESS ||
            calib_back.Load(file("calib" + tag + ext)) != velkora::SUCCESS || !identical(calib_back.M1, calib.M1) ||
            !identical(calib_back.T, calib.T))
          ++wrong;

        if (info_back.Load(file("missing" + tag + ext)) != velkora::ERROR_FILE_OPEN_FAILED) ++wrong;
      }
    });
  }
  run_together(bodies);
  std::cerr.rdbuf(old);
  EXPECT_EQ(wrong, 0);

  std::map<std::string, int> lines;
  std::istringstream in(log.str());
  for (std::string line; std::getline(in, line);) ++lines[line];
  std::map<std::string, int> expected;
  for (int t = 0; t < kThreads; ++t)
    expected["Failed to open file: " + file("missing" + std::to_string(t) + (t % 2 ? ".xml" : ".yml"))] = kRounds;
  EXPECT_EQ(lines, expected);
}

// log_print from many threads on one stream: every line comes out whole, as
// many times as it was written, long lines included.
TEST(ConcurrentLog, LinesFromManyThreadsStayWholeAndNoneIsLost) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::ostringstream stream;
  std::vector<std::function<void()>> bodies;
  for (int t = 0; t < kThreads; ++t) {
    bodies.push_back([&stream, t] {
      // Short and long texts, so that a torn write would show.
      const std::string text = std::string(static_cast<std::size_t>(1 + t * 700), static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) log_print(stream, "thread %s", text);
    });
  }
  run_together(bodies);

  std::map<std::string, int> lines;
  std::istringstream in(stream.str());
  for (std::string line; std::getline(in, line);) ++lines[line];
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) {
    const std::string line = "thread " + std::string(static_cast<std::size_t>(1 + t * 700), static_cast<char>('a' + t));
    EXPECT_EQ(lines[line], kLines) << "thread " << t;
  }
}

}  // namespace
