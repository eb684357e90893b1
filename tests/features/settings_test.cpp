// Settings of the depth-map object as a dlopen host reaches them: defaults,
// refused values, the disparity's type and range, the view and the cloud.
#include <dlfcn.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <regex>
#include <string>

#include "rig/synthetic_rig.hpp"
#include "velkora/features.hpp"

namespace {

using velkora::DepthMapSettings;

// The function pointers are good only while this object lives, because the destructor unloads the
// library. An object from create must therefore go through destroy before that. When dlopen fails,
// the constructor returns early and the pointers stay null, so each test asserts the handle before
// it calls through them.
struct Library {
  Library() {
    handle = dlopen(VELKORA_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    defaults = reinterpret_cast<int (*)(DepthMapSettings*)>(dlsym(handle, "depthmap_default_settings"));
    create = reinterpret_cast<velkora::DepthMap* (*)(const DepthMapSettings*)>(
        dlsym(handle, "depthmap_create_with_settings"));
    destroy = reinterpret_cast<void (*)(velkora::DepthMap*)>(dlsym(handle, "depthmap_destroy"));
    engine = reinterpret_cast<const char* (*)(const velkora::DepthMap*)>(dlsym(handle, "depthmap_engine_name"));
    version = reinterpret_cast<const char* (*)()>(dlsym(handle, "velkora_version"));
  }
  ~Library() {
    if (handle) dlclose(handle);
  }
  // Filling the record with 0xff first makes a field that the library leaves unset show up as
  // garbage instead of a plausible zero. The size goes in after the fill and before the call,
  // since the library checks it and answers -1 to one it does not know.
  DepthMapSettings default_settings() const {
    DepthMapSettings s;
    std::memset(&s, 0xff, sizeof(s));
    s.size = sizeof(s);
    EXPECT_EQ(defaults(&s), 0);
    return s;
  }
  void* handle = nullptr;
  int (*defaults)(DepthMapSettings*) = nullptr;
  velkora::DepthMap* (*create)(const DepthMapSettings*) = nullptr;
  void (*destroy)(velkora::DepthMap*) = nullptr;
  const char* (*engine)(const velkora::DepthMap*) = nullptr;
  const char* (*version)() = nullptr;
};

TEST(DepthMapSettings, PlainNamedFunctionsAndTheDefaults) {
  const Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  ASSERT_TRUE(lib.defaults && lib.create && lib.destroy && lib.engine && lib.version);
  EXPECT_TRUE(std::regex_match(std::string(lib.version()), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
  const DepthMapSettings s = lib.default_settings();
  EXPECT_EQ(s.disparities, 64);
  EXPECT_EQ(s.subpixel, 0);
  EXPECT_EQ(s.backend, velkora::DEPTHMAP_BACKEND_AUTO);
  // The default object of depthmap_create is the one these settings make.
  velkora::DepthMapImpl plain;
  // The comparison is over raw bytes, so it covers fields not checked by name above. A byte that
  // the defaults call skipped would still hold 0xff here.
  EXPECT_EQ(std::memcmp(&plain.Settings(), &s, sizeof(s)), 0);
  // An unknown size is refused, and nothing written.
  DepthMapSettings odd = s;
  odd.size = sizeof(s) + 4;
  // 7 differs from the default of 64, so a write by the refused call would show.
  odd.disparities = 7;
  EXPECT_EQ(lib.defaults(&odd), -1);
  EXPECT_EQ(odd.disparities, 7);
  EXPECT_EQ(lib.defaults(nullptr), -1);
}

TEST(DepthMapSettings, ValuesOutOfRangeAreRefusedByName) {
  const Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  const struct {
    const char* field;
    void (*spoil)(DepthMapSettings&);
  } cases[] = {
      {"size", [](DepthMapSettings& s) { s.size = 8; }},
      {"disparities", [](DepthMapSettings& s) { s.disparities = 96; }},
      {"subpixel", [](DepthMapSettings& s) { s.subpixel = 2; }},
      {"paths", [](DepthMapSettings& s) { s.paths = 16; }},
      {"p1", [](DepthMapSettings& s) { s.p1 = -1; }},
      {"p2", [](DepthMapSettings& s) { s.p2 = s.p1 - 1; }},
      {"p2", [](DepthMapSettings& s) { s.p2 = 9000; }},
      {"intensity_weight", [](DepthMapSettings& s) { s.intensity_weight = 5; }},
      {"uniqueness", [](DepthMapSettings& s) { s.uniqueness = 0; }},
      {"backend", [](DepthMapSettings& s) { s.backend = velkora::DEPTHMAP_BACKEND_LAST; }},
  };
  // Each case starts from fresh defaults and spoils one field, so the refusal can be tied to that
  // field. The two p2 cases test both ends: one below p1, whatever its default is, and 9000, which
  // is above the 8129 that the matcher's constructor tests give as the largest P2 for 8 paths.
  for (const auto& c : cases) {
    DepthMapSettings s = lib.default_settings();
    c.spoil(s);
    try {
      // If create wrongly accepts the record, destroy frees the object at once. ADD_FAILURE does
      // not return, so the remaining cases still run.
      lib.destroy(lib.create(&s));
      ADD_FAILURE() << c.field << " accepted";
    } catch (const cv::Exception& e) {
      // err holds the bare description, while what() also carries the source position, where a
      // field name could match by accident.
      EXPECT_NE(e.err.find(c.field), std::string::npos) << e.err;
    }
  }
  EXPECT_THROW(lib.create(nullptr), cv::Exception);
  // A host built with a shorter record passes just that many bytes: none past them is read.
  const std::unique_ptr<std::uint32_t[]> short_record(new std::uint32_t[2]{8, 64});
  try {
    // The heap block ends right after its two values, size 8 and disparities 64, so a memory
    // checker would report a read beyond them.
    lib.destroy(lib.create(reinterpret_cast<const DepthMapSettings*>(short_record.get())));
    ADD_FAILURE() << "a record of 8 bytes accepted";
  } catch (const cv::Exception& e) {
    EXPECT_NE(e.err.find("size 8 is not one this library knows"), std::string::npos) << e.err;
  }
}

// The rig's pair at each range, whole and subpixel: the disparity's type and
// range, the view scaled to the range, and a cloud equal to the cloud of the
// same disparity in whole pixels.
TEST(DepthMapSettings, OutputsFollowTheRange) {
  const Library lib;
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  rig::RigConfig config;
  config.size = cv::Size(320, 240);
  config.focal_px = 260.0;
  // The principal points differ by 2 pixels across and 1 down, so the two cameras do not share one
  // matrix and the rectification has an offset to remove.
  config.principal_left = {161.0, 119.5};
  config.principal_right = {159.0, 120.5};
  const rig::SyntheticRig rig(config);
  for (const int range : {64, 128, 256}) {
    for (const int subpixel : {0, 1}) {
      SCOPED_TRACE(std::to_string(range) + (subpixel ? " subpixel" : " whole"));
      DepthMapSettings s = lib.default_settings();
      s.disparities = range;
      s.subpixel = subpixel;
      s.backend = velkora::DEPTHMAP_BACKEND_CPU;
      // The deleter is a function inside the loaded library. It can still be called here because
      // lib is declared first and so is destroyed last.
      std::unique_ptr<velkora::DepthMap, void (*)(velkora::DepthMap*)> dm(lib.create(&s), lib.destroy);
      // The engine name is empty until the first ComputeDisparity, and the checks after that call
      // expect it to be filled.
      EXPECT_STREQ(lib.engine(dm.get()), "");
      dm->InitParams(rig.calibration(), rig.size());
      cv::Mat l, r, disparity, view, cloud;
      dm->RemapLeft(rig.raw_left(), l);
      dm->RemapRight(rig.raw_right(), r);
      dm->ComputeDisparity(l, r, disparity);
      EXPECT_NE(std::string(lib.engine(dm.get())), "");
      EXPECT_NE(std::string(lib.engine(dm.get())), "GPU") << "the CPU backend stays on the processor";
      // Subpixel disparities count sixteenths of a pixel. A range of 64 then reaches up to 64 * 16
      // = 1024, too much for 8 bits, while 256 whole steps end at 255 and still fit.
      const int scale = subpixel ? 16 : 1;
      ASSERT_EQ(disparity.type(), subpixel ? CV_16UC1 : CV_8UC1);
      double most = 0;
      cv::minMaxLoc(disparity, nullptr, &most);
      EXPECT_LT(most, range * scale);
      // Zero marks a pixel without a match, so more than half of the 320 x 240 pixels must have
      // found one.
      EXPECT_GT(cv::countNonZero(disparity), static_cast<int>(disparity.total() / 2));

      dm->DisparityNormalized(disparity, view);
      ASSERT_EQ(view.type(), CV_8UC1);
      cv::Mat expected_view;
      // The factor maps the full range onto 256 grey levels: 4 for 64 whole, 1 for 256 whole,
      // 0.125 for 128 subpixel. The match must be exact, rounding included.
      disparity.convertTo(expected_view, CV_8U, 256.0 / (range * scale));
      EXPECT_LE(cv::norm(view, expected_view, cv::NORM_INF), 0.0);

      dm->Disparity2PointCloud(disparity, cloud);
      cv::Mat pixels;
      disparity.convertTo(pixels, CV_32F, 1.0 / scale);
      cv::Mat Q, R1, R2, P1, P2;
      const velkora::CalibrationParameters c = rig.calibration();
      cv::stereoRectify(c.M1, c.D1, c.M2, c.D2, rig.size(), c.R, c.T, R1, R2, P1, P2, Q, cv::CALIB_ZERO_DISPARITY,
                        0.0, rig.size());
      cv::Mat expected_cloud;
      // Missing values are not handled here, so the expected cloud has no usable depth where the
      // disparity is 0. The depth comparison below is masked with valid for that reason.
      cv::reprojectImageTo3D(pixels, expected_cloud, Q, false, -1);
      const cv::Mat valid = disparity != 0;
      cv::Mat z[3], ez[3];
      cv::split(cloud, z);
      cv::split(expected_cloud, ez);
      // The tolerance is relative: a thousandth of the largest valid depth.
      EXPECT_LE(cv::norm(z[2], ez[2], cv::NORM_INF, valid), 1e-3 * cv::norm(ez[2], cv::NORM_INF, valid));
      // The left count covers a subset of the invalid pixels, so equal counts mean that every one
      // of them has a depth of exactly 10000.
      EXPECT_EQ(cv::countNonZero((z[2] == 10000.f) & ~valid), cv::countNonZero(~valid)) << "invalid: far marker";
    }
  }
}

// The default object keeps its view of 64 disparities: x 4, type kept.
TEST(DepthMapSettings, DefaultViewStaysTimesFour) {
  velkora::DepthMapImpl dm;
  const cv::Mat d8 = (cv::Mat_<uchar>(1, 4) << 0, 1, 10, 63);
  const cv::Mat d16 = (cv::Mat_<std::uint16_t>(1, 1) << 100);
  cv::Mat v8, v16;
  dm.DisparityNormalized(d8, v8);
  dm.DisparityNormalized(d16, v16);
  const cv::Mat expected = (cv::Mat_<uchar>(1, 4) << 0, 4, 40, 252);
  // cv::norm requires equal types, so this also checks that the view of an 8-bit disparity stays
  // 8-bit.
  EXPECT_EQ(cv::norm(v8, expected, cv::NORM_INF), 0.0);
  ASSERT_EQ(v16.type(), CV_16UC1);
  // 100 * 4 = 400 does not fit in 8 bits, so the value shows that nothing was clipped on the way.
  EXPECT_EQ(v16.at<std::uint16_t>(0), 400);
}

}  // namespace
