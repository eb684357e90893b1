// Memory over the life of depth-map objects: creating, using and destroying
// objects in a loop gives back everything (LeakSanitizer checks the same in
// the AddressSanitizer build), and one object over 1,000 frames keeps its
// output buffers and its resident size.

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "reliability_support.hpp"

namespace {

using reliability::Frame;
using reliability::Scene;

// Heap figures are only meaningful without a sanitizer's own allocator.
constexpr bool kMeasureHeap = !reliability::kSanitized;

TEST(Memory, CreateComputeDestroyInALoopGivesEverythingBack) {
  const Scene& scene = Scene::get();
  auto cycle = [&] {
    velkora::DepthMap* depth_map = depthmap_create();
    depth_map->InitParams(scene.calibration(), scene.size());
    Frame frame;
    reliability::run_frame(*depth_map, scene.raw_left(), scene.raw_right(), frame);
    ASSERT_TRUE(reliability::identical(frame.disparity, scene.expected().disparity));
    depthmap_destroy(depth_map);
  };
  // The first cycles fill OpenCV's and the allocator's caches.
  for (int i = 0; i < 5; ++i) cycle();
  const long long heap_before = reliability::heap_in_use();
  for (int i = 0; i < 40; ++i) cycle();
  const long long heap_after = reliability::heap_in_use();
  if (kMeasureHeap) {
    // One object's matcher alone is far larger than this; a leak per cycle
    // of anything but a few small cached blocks would exceed it 40 times over.
    EXPECT_LT(heap_after - heap_before, 64 * 1024) << "heap in use grew over 40 cycles";
  }
}

TEST(Memory, ResidentSizeStaysFlatOverAThousandFramesOnOneObject) {
  const Scene& scene = Scene::get();
  auto depth_map = reliability::make_depth_map();
  depth_map->InitParams(scene.calibration(), scene.size());
  // The sanitizer builds run fewer frames: they look for errors, not for growth.
  const int frames = reliability::kSanitized ? 100 : 1000;
  const int warm_up = frames / 10;

  Frame frame;
  std::vector<const uchar*> buffers;
  long resident_after_warm_up = 0;
  long long heap_after_warm_up = 0;
  for (int i = 0; i < frames; ++i) {
    reliability::run_frame(*depth_map, scene.raw_left(), scene.raw_right(), frame);
    if (i == 0) {
      buffers = {frame.rect_left.data, frame.rect_right.data, frame.disparity.data, frame.normalized.data,
                 frame.cloud.data};
    }
    if (i == warm_up) {
      resident_after_warm_up = reliability::resident_bytes();
      heap_after_warm_up = reliability::heap_in_use();
    }
  }
  EXPECT_TRUE(reliability::identical(frame.disparity, scene.expected().disparity));
  EXPECT_TRUE(reliability::identical(frame.cloud, scene.expected().cloud));
  // Outputs of fitting size and type keep their buffers: nothing of the
  // frame is allocated anew.
  const std::vector<const uchar*> now = {frame.rect_left.data, frame.rect_right.data, frame.disparity.data,
                                         frame.normalized.data, frame.cloud.data};
  EXPECT_EQ(now, buffers);
  if (kMeasureHeap) {
    const long resident_growth = reliability::resident_bytes() - resident_after_warm_up;
    std::printf("resident size %.1f MB after %d frames, %+ld bytes over the next %d; heap in use %+lld bytes\n",
                resident_after_warm_up / 1048576.0, warm_up + 1, resident_growth, frames - warm_up - 1,
                reliability::heap_in_use() - heap_after_warm_up);
    EXPECT_LT(resident_growth, 1024 * 1024) << "resident size grew by " << resident_growth << " bytes over "
                                            << frames - warm_up << " frames";
    EXPECT_LT(reliability::heap_in_use() - heap_after_warm_up, 64 * 1024);
  }
}

}  // namespace
