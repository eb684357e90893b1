// velkora-bench: our sgm::StereoSGM against OpenCV's cv::StereoSGBM in one
// run, on the same pairs: median milliseconds per frame at one thread and at
// all threads, the same with some cores held by busy threads, the first
// frame of the process against the frames after it, and bad-2 accuracy on
// the stereo pairs with ground truth.
//
//   velkora-bench [--reps N] [--data DIR] [--samples DIR] [--quick] [--pace MS] [--load K] [--wide-only]
//
// --wide-only runs only the table of the wide ranges: full-size aloe at 256
// disparities, ours with subpixel output against SGBM at 256.
// --quick times 640x480 only and skips the slow MODE_HH at one thread.
// --pace leaves MS milliseconds between frames, as a camera loop does, so
// that the thread pool goes idle between them; the default runs the frames
// back to back.
// --load keeps K busy threads running during the speed table. The table
// under load runs anyway, with k = 1, N/4 and N/2 busy threads (N =
// cv::getNumThreads()), and also k = K when given.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sgm/stereo_sgm.hpp"

namespace {

struct Options {
  int reps = 15;
  std::string data = VELKORA_SHARED_DATA;
  std::string samples = VELKORA_OPENCV_SAMPLES;
  bool quick = false;
  int pace_ms = 0;
  int load = 0;
  bool wide_only = false;
};

[[noreturn]] void usage_error(const std::string& what) {
  std::fprintf(stderr,
               "velkora-bench: %s (usage: velkora-bench [--reps N] [--data DIR] [--samples DIR] [--quick] "
               "[--pace MS] [--load K] [--wide-only])\n",
               what.c_str());
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_error(arg + " needs a value");
      return argv[++i];
    };
    auto number = [&](long lo, long hi) {
      const std::string v = value();
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0' || n < lo || n > hi) {
        usage_error(arg + " wants " + std::to_string(lo) + " .. " + std::to_string(hi) + ", got " + v);
      }
      return static_cast<int>(n);
    };
    if (arg == "--reps") {
      o.reps = number(1, 10000);
    } else if (arg == "--pace") {
      o.pace_ms = number(0, 1000);
    } else if (arg == "--load") {
      o.load = number(0, 1024);
    } else if (arg == "--data") {
      o.data = value();
    } else if (arg == "--samples") {
      o.samples = value();
    } else if (arg == "--quick") {
      o.quick = true;
    } else if (arg == "--wide-only") {
      o.wide_only = true;
    } else {
      usage_error("unknown argument " + arg);
    }
  }
  return o;
}

// ------------------------------------------------------------- matchers

// One matcher under test: computes a disparity of the left image; invalid
// pixels come back negative, valid ones as disparities in pixels (float).
struct Matcher {
  virtual ~Matcher() = default;
  int threads = 0;  // cv::setNumThreads before each frame; 0: as it is
  virtual void compute(const cv::Mat& left, const cv::Mat& right) = 0;
  virtual cv::Mat disparity() const = 0;  // CV_32F, < 0 where invalid
};

class Ours final : public Matcher {
 public:
  // With p.subpixel the output is 16-bit, disparity x 16.
  Ours(cv::Size size, int disparities, sgm::Backend backend, sgm::Parameters p = sgm::Parameters()) {
    p.backend = backend;
    subpixel_ = p.subpixel;
    sgm_ = std::make_unique<sgm::StereoSGM>(size.width, size.height, disparities, 8, subpixel_ ? 16 : 8,
                                            sgm::EXECUTE_INOUT_HOST2HOST, p);
    out_.create(size, subpixel_ ? CV_16U : CV_8U);
  }
  void compute(const cv::Mat& left, const cv::Mat& right) override {
    void* dst = out_.data;
    sgm_->execute(left.data, right.data, &dst);
  }
  cv::Mat disparity() const override {
    cv::Mat d;
    out_.convertTo(d, CV_32F, subpixel_ ? 1.0 / sgm::StereoSGM::SUBPIXEL_SCALE : 1.0);
    d.setTo(-1.0f, out_ == sgm::StereoSGM::INVALID_DISPARITY);  // our invalid mark
    return d;
  }
  sgm::Backend backend() const { return sgm_->backend(); }
  const sgm::StereoSGM& matcher() const { return *sgm_; }

 private:
  std::unique_ptr<sgm::StereoSGM> sgm_;
  cv::Mat out_;
  bool subpixel_ = false;
};

// "ours" in every table but the GPU's is the fastest CPU engine this build and processor run:
// AUTO would take a real GPU where there is one, which has its own table.
sgm::Backend g_ours = sgm::Backend::PORTABLE;

// The first matcher made on g_ours, which it sets. A backend the processor lacks is refused by
// the constructor before it allocates or starts anything.
std::unique_ptr<Ours> make_fastest_cpu(cv::Size size, int disparities) {
  for (const sgm::Backend backend : {sgm::Backend::AVX512, sgm::Backend::AVX2}) {
    try {
      auto ours = std::make_unique<Ours>(size, disparities, backend);
      g_ours = backend;
      return ours;
    } catch (const std::invalid_argument&) {
    }
  }
  g_ours = sgm::Backend::PORTABLE;
  return std::make_unique<Ours>(size, disparities, sgm::Backend::PORTABLE);
}

class Sgbm final : public Matcher {
 public:
  Sgbm(int disparities, int mode) {
    sgbm_ = cv::StereoSGBM::create(0, disparities, 5, 8 * 25, 32 * 25, 1, 0, 10, 100, 2, mode);
  }
  void compute(const cv::Mat& left, const cv::Mat& right) override { sgbm_->compute(left, right, out_); }
  cv::Mat disparity() const override {
    cv::Mat d;
    out_.convertTo(d, CV_32F, 1.0 / cv::StereoMatcher::DISP_SCALE);
    return d;  // invalid: (minDisparity - 1), i.e. negative
  }

 private:
  cv::Ptr<cv::StereoSGBM> sgbm_;
  cv::Mat out_;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

// pace_ms: milliseconds to wait after the frame (--pace), not timed.
double time_ms(Matcher& m, const cv::Mat& left, const cv::Mat& right, int pace_ms) {
  if (m.threads > 0 && cv::getNumThreads() != m.threads) cv::setNumThreads(m.threads);
  const auto t0 = std::chrono::steady_clock::now();
  m.compute(left, right);
  const auto t1 = std::chrono::steady_clock::now();
  if (pace_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pace_ms));
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// Times of the matchers in kRounds rounds; in each round every matcher runs
// frames to warm up (two in the first round, for its buffers and the thread
// pool, then one, after the other matchers' frames have filled the caches)
// and then its share of the frames, back to back or pace_ms apart,
// matchers[i] 1 / slow[i] of that share (the slow ones). Many short rounds
// keep a burst of load on a shared machine from falling on one matcher
// only. ms[i]: median over all its frames; ratio[i]: median over the rounds
// of (its median / the median of matchers[0]) in that round.
constexpr int kRounds = 7;

struct Timing {
  std::vector<double> ms, ratio;
};

// The frames a matcher gets in a round (share of the frames for the round, slow: it gets 1 / slow
// of them), at least one.
int frames_in_round(int frames, int round, int slow) {
  const int share = std::max(1, frames * (round + 1) / kRounds - frames * round / kRounds);
  return std::max(1, share / slow);
}

// All the frames a matcher gets over the rounds: what its median is of.
int frames_taken(int frames, int slow) {
  int all = 0;
  for (int round = 0; round < kRounds; ++round) all += frames_in_round(frames, round, slow);
  return all;
}

Timing time_rounds(const std::vector<Matcher*>& matchers, const std::vector<int>& slow, const cv::Mat& left,
                   const cv::Mat& right, int frames, int pace_ms) {
  const std::size_t n = matchers.size();
  std::vector<std::vector<double>> all(n), ratios(n);
  for (int round = 0; round < kRounds; ++round) {
    // The frames spread over the rounds, at least one in each.
    std::vector<double> round_ms(n);
    for (std::size_t i = 0; i < n; ++i) {
      for (int w = 0; w < (round == 0 ? 2 : 1); ++w) time_ms(*matchers[i], left, right, pace_ms);
      std::vector<double> t;
      for (int k = 0; k < frames_in_round(frames, round, slow[i]); ++k)
        t.push_back(time_ms(*matchers[i], left, right, pace_ms));
      round_ms[i] = median(t);
      all[i].insert(all[i].end(), t.begin(), t.end());
    }
    for (std::size_t i = 0; i < n; ++i) ratios[i].push_back(round_ms[i] / round_ms[0]);
  }
  Timing out;
  for (std::size_t i = 0; i < n; ++i) {
    out.ms.push_back(median(all[i]));
    out.ratio.push_back(median(ratios[i]));
  }
  return out;
}

// Busy threads that hold k cores while they live, as the other work of a
// camera runtime does.
class BusyThreads {
 public:
  explicit BusyThreads(int k) {
    for (int i = 0; i < k; ++i) {
      threads_.emplace_back([this] {
        unsigned x = 1;
        while (!stop_.load(std::memory_order_relaxed)) {
          for (int j = 0; j < 4096; ++j) x = x * 1664525u + 1013904223u;
        }
        sink_.fetch_add(x, std::memory_order_relaxed);
      });
    }
  }
  ~BusyThreads() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
  }
  BusyThreads(const BusyThreads&) = delete;
  BusyThreads& operator=(const BusyThreads&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> sink_{0};
  std::vector<std::thread> threads_;
};

// ------------------------------------------------------------ data sets

struct Set {
  std::string name;
  cv::Mat left, right;  // 8-bit grey
  cv::Mat gt;           // CV_32F disparity, 0 = unknown
};

std::vector<Set> load_sets(const Options& o) {
  std::vector<Set> sets;
  for (const char* name : {"tsukuba", "venus", "teddy", "cones"}) {
    const std::string dir = o.data + "/" + name + "/";
    Set s;
    s.name = name;
    s.left = cv::imread(dir + "left.png", cv::IMREAD_GRAYSCALE);
    s.right = cv::imread(dir + "right.png", cv::IMREAD_GRAYSCALE);
    const cv::Mat gt = cv::imread(dir + "gt.png", cv::IMREAD_UNCHANGED);
    std::ifstream scale_file(dir + "scale.txt");
    double scale = 0;
    if (s.left.empty() || s.right.empty() || gt.empty() || !(scale_file >> scale) || scale <= 0) continue;
    if (gt.size() != s.left.size() || s.right.size() != s.left.size() || gt.channels() != 1) {
      std::fprintf(stderr, "velkora-bench: %s: images and ground truth differ in size, skipped\n", name);
      continue;
    }
    gt.convertTo(s.gt, CV_32F, 1.0 / scale);
    sets.push_back(s);
  }
  // opencv-doc's aloe pair, full-size ground truth in pixels; at quarter size
  // its disparities fit 64.
  const cv::Mat l = cv::imread(o.samples + "/aloeL.jpg", cv::IMREAD_GRAYSCALE);
  const cv::Mat r = cv::imread(o.samples + "/aloeR.jpg", cv::IMREAD_GRAYSCALE);
  const cv::Mat gt = cv::imread(o.samples + "/aloeGT.png", cv::IMREAD_GRAYSCALE);
  if (!l.empty() && !r.empty() && !gt.empty() && l.size() == r.size() && gt.size() == l.size()) {
    Set s;
    s.name = "aloe/4";
    const cv::Size quarter(l.cols / 4, l.rows / 4);
    cv::resize(l, s.left, quarter, 0, 0, cv::INTER_AREA);
    cv::resize(r, s.right, quarter, 0, 0, cv::INTER_AREA);
    cv::Mat g;
    cv::resize(gt, g, quarter, 0, 0, cv::INTER_NEAREST);
    g.convertTo(s.gt, CV_32F, 0.25);
    sets.push_back(s);
  }
  return sets;
}

// Percentage of known-ground-truth pixels (optionally only x >= min_x)
// whose disparity is invalid or off by more than 2.
double bad2(const cv::Mat& disp, const cv::Mat& gt, int min_x) {
  long long known = 0, bad = 0;
  for (int y = 0; y < gt.rows; ++y) {
    const float* g = gt.ptr<float>(y);
    const float* d = disp.ptr<float>(y);
    for (int x = min_x; x < gt.cols; ++x) {
      if (g[x] <= 0) continue;
      ++known;
      if (d[x] < 0 || std::fabs(d[x] - g[x]) > 2.0f) ++bad;
    }
  }
  return known ? 100.0 * static_cast<double>(bad) / static_cast<double>(known) : 0.0;
}

// A pair of the given size for timing: the first data set resized, or a
// smooth random texture seen shifted when there is none.
void timing_pair(const std::vector<Set>& sets, cv::Size size, cv::Mat& left, cv::Mat& right) {
  if (!sets.empty()) {
    const Set& s = sets.back().name == "aloe/4" && sets.size() > 1 ? sets[sets.size() - 2] : sets.back();
    cv::resize(s.left, left, size, 0, 0, cv::INTER_LINEAR);
    cv::resize(s.right, right, size, 0, 0, cv::INTER_LINEAR);
    return;
  }
  cv::RNG rng(5);
  cv::Mat coarse(size.height / 4, size.width / 4 + 8, CV_8U);
  rng.fill(coarse, cv::RNG::UNIFORM, 0, 256);
  cv::Mat wide;
  cv::resize(coarse, wide, cv::Size(size.width + 32, size.height), 0, 0, cv::INTER_LINEAR);
  left = wide(cv::Rect(0, 0, size.width, size.height)).clone();
  right = wide(cv::Rect(20, 0, size.width, size.height)).clone();
}

// A smooth random texture and the same seen 20 pixels further left, made
// without OpenCV's parallel loops, so that OpenCV's thread pool starts with
// the first matcher's construction (which the first frame line reports
// apart).
void plain_pair(cv::Size size, cv::Mat& left, cv::Mat& right) {
  const int cell = 4, gw = (size.width + 32) / cell + 2, gh = size.height / cell + 2;
  std::vector<int> grid(static_cast<std::size_t>(gw) * gh);
  unsigned state = 5;
  for (int& g : grid) {
    state = state * 1664525u + 1013904223u;
    g = static_cast<int>(state >> 24);
  }
  cv::Mat wide(size.height, size.width + 32, CV_8U);
  for (int y = 0; y < wide.rows; ++y) {
    for (int x = 0; x < wide.cols; ++x) {
      const int gx = x / cell, gy = y / cell, fx = x % cell, fy = y % cell;
      auto at = [&](int i, int j) { return grid[static_cast<std::size_t>(j) * gw + i]; };
      const int top = at(gx, gy) * (cell - fx) + at(gx + 1, gy) * fx;
      const int bottom = at(gx, gy + 1) * (cell - fx) + at(gx + 1, gy + 1) * fx;
      wide.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>((top * (cell - fy) + bottom * fy) / (cell * cell));
    }
  }
  left = wide(cv::Rect(0, 0, size.width, size.height)).clone();
  right = wide(cv::Rect(20, 0, size.width, size.height)).clone();
}

// Resident memory of this process, from /proc/self/status (Linux).
double resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kb = 0;
      status >> kb;
      return kb / 1024.0;
    }
    std::getline(status, key);
  }
  return 0.0;
}

const char* backend_name(sgm::Backend b) {
  switch (b) {
    case sgm::Backend::AVX2:
      return "AVX2";
    case sgm::Backend::AVX512:
      return "AVX512";
    case sgm::Backend::PORTABLE:
      return "PORTABLE";
    case sgm::Backend::REFERENCE:
      return "REFERENCE";
    case sgm::Backend::GPU:
      return "GPU";
    default:
      return "AUTO";
  }
}

}  // namespace

// The parameters velkora-depth takes at 128 and 256 disparities unless told
// otherwise (tools/depth/settings.cpp holds the same values): stronger
// smoothing, less weight on the intensity difference, every pixel kept
// (uniqueness 1, no left-right check). Measured on full-size aloe; the
// defaults stay those measured at 64 disparities.
struct WideParameters {
  static void apply(sgm::Parameters& p) {
    p.P1 = 40;
    p.P2 = 400;
    p.P2_intensity_scale = 100;
    p.intensity_weight = 1;
    p.uniqueness = 1.0f;
    p.LR_max_diff = -1;
  }
  static std::string text() {
    sgm::Parameters p;
    apply(p);
    return cv::format("P1 %d, P2 %d (intensity scale %d), intensity weight %d, uniqueness %.2f, LR check %s", p.P1,
                      p.P2, p.P2_intensity_scale, p.intensity_weight, static_cast<double>(p.uniqueness),
                      p.LR_max_diff < 0 ? "off" : std::to_string(p.LR_max_diff).c_str());
  }
};

// Full-size aloe (1282x1110, disparities up to about 211) at 256
// disparities: ours with subpixel output (the default parameters, and the
// parameters documented for the wide ranges) against SGBM at 256, bad-2 over
// the known pixels with x >= 256 (where the whole range is searched) and over
// all known pixels, and the median ms per frame at all threads.
void wide_range_table(const Options& o) {
  const cv::Mat l = cv::imread(o.samples + "/aloeL.jpg", cv::IMREAD_GRAYSCALE);
  const cv::Mat r = cv::imread(o.samples + "/aloeR.jpg", cv::IMREAD_GRAYSCALE);
  const cv::Mat g = cv::imread(o.samples + "/aloeGT.png", cv::IMREAD_GRAYSCALE);
  std::printf("\nWide range: full-size aloe at 256 disparities, bad-2 %% (invalid counted as bad)\n");
  if (l.empty() || r.empty() || g.empty() || l.size() != r.size() || g.size() != l.size()) {
    std::printf("no aloe pair found in %s\n", o.samples.c_str());
    return;
  }
  cv::Mat gt;
  g.convertTo(gt, CV_32F);
  constexpr int kD = 256;
  sgm::Parameters sub;
  sub.subpixel = true;
  sgm::Parameters sub_wide = sub;
  WideParameters::apply(sub_wide);
  sgm::Parameters whole_wide;
  WideParameters::apply(whole_wide);
  Ours ours_sub(l.size(), kD, g_ours, sub);
  Ours ours_sub_wide(l.size(), kD, g_ours, sub_wide);
  Ours ours_whole_wide(l.size(), kD, g_ours, whole_wide);
  Sgbm three_way(kD, cv::StereoSGBM::MODE_SGBM_3WAY);
  Sgbm hh(kD, cv::StereoSGBM::MODE_HH);
  struct Row {
    const char* name;
    Matcher* m;
    int frames;
  } rows[] = {
      {"ours, subpixel, defaults", &ours_sub, o.reps},
      {"ours, subpixel, wide parameters", &ours_sub_wide, o.reps},
      {"ours, whole pixels, wide parameters", &ours_whole_wide, o.reps},
      {"SGBM_3WAY", &three_way, std::max(3, o.reps / 3)},
      {"SGBM_HH", &hh, std::max(3, o.reps / 5)},
  };
  std::printf("ours wide parameters: %s\n", WideParameters::text().c_str());
  std::printf("%-36s | %8s %8s | %9s | %8s\n", "matcher", "x >= 256", "all", "ms/frame", "vs HH");
  double hh_bad = 0;
  std::vector<double> bad(std::size(rows)), all(std::size(rows)), ms(std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    rows[i].m->compute(l, r);
    const cv::Mat d = rows[i].m->disparity();
    bad[i] = bad2(d, gt, kD);
    all[i] = bad2(d, gt, 0);
    std::vector<double> t;
    for (int k = 0; k < rows[i].frames; ++k) t.push_back(time_ms(*rows[i].m, l, r, o.pace_ms));
    ms[i] = median(t);
  }
  hh_bad = bad[std::size(rows) - 1];
  for (std::size_t i = 0; i < std::size(rows); ++i)
    std::printf("%-36s | %8.2f %8.2f | %9.1f | %7.2fx\n", rows[i].name, bad[i], all[i], ms[i],
                hh_bad > 0 ? bad[i] / hh_bad : 0.0);
}

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  try {
    const int cpus = cv::getNumberOfCPUs();
    if (o.wide_only) {
      make_fastest_cpu(cv::Size(64, 16), 64);
      std::printf("velkora-bench: %d CPUs, OpenCV %s, matcher backend %s, %d frames per median of ours\n", cpus,
                  CV_VERSION, backend_name(g_ours), frames_taken(o.reps, 1));
      wide_range_table(o);
      return 0;
    }
    // ---- first frame, before anything else in the process
    double first_build_ms = 0, first_ms = 0, steady_ms = 0;
    {
      cv::Mat left, right;
      plain_pair(cv::Size(640, 480), left, right);
      const auto t0 = std::chrono::steady_clock::now();
      const std::unique_ptr<Ours> made = make_fastest_cpu(left.size(), 64);
      Ours& first = *made;
      first_build_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      first_ms = time_ms(first, left, right, 0);
      std::vector<double> t;
      for (int i = 0; i < std::max(5, o.reps); ++i) t.push_back(time_ms(first, left, right, 0));
      steady_ms = median(t);
    }
    std::unique_ptr<BusyThreads> load;
    if (o.load > 0) load = std::make_unique<BusyThreads>(o.load);
    const std::vector<Set> sets = load_sets(o);
    // With AVX-512 kernels chosen, the AVX2 ones run too, for the machines
    // without AVX-512.
    bool with_avx2 = false;
    with_avx2 = g_ours == sgm::Backend::AVX512;
    std::printf("velkora-bench: %d CPUs, OpenCV %s, matcher backend %s, %d frames per median\n", cpus, CV_VERSION,
                backend_name(g_ours), frames_taken(o.reps, 1));
    std::printf("first frame of the process, 640x480/64 at %d threads: construction %.1f ms, first frame %.2f ms, "
                "then median %.2f ms (first / median %.1fx)\n",
                cv::getNumThreads(), first_build_ms, first_ms, steady_ms, first_ms / steady_ms);
    std::printf(
        "OpenCV SGBM: blockSize 5, P1 200, P2 800, uniquenessRatio 10, disp12MaxDiff 1, speckle 100 / 2\n");
    const sgm::Parameters defaults;
    std::printf("ours: 8 paths, P1 %d, P2 %d (intensity scale %d), intensity weight %d, uniqueness %.2f, "
                "LR check %d, 3x3 median, 8-bit in and out\n\n",
                defaults.P1, defaults.P2, defaults.P2_intensity_scale, defaults.intensity_weight,
                static_cast<double>(defaults.uniqueness), defaults.LR_max_diff);

    // ---- speed
    struct Size {
      int w, h, d;
    };
    std::vector<Size> sizes = {{640, 480, 64}, {1024, 440, 128}, {1280, 720, 128}};
    if (o.quick) sizes.resize(1);
    char spacing[64] = "back to back";
    if (o.pace_ms > 0) std::snprintf(spacing, sizeof spacing, "%d ms apart", o.pace_ms);
    std::printf("Speed: median ms per frame, in %d rounds of frames %s (SGBM_HH a third of the frames, at least "
                "one a round: %d);\nOpenCV runs SGBM_HH on one thread at any thread count; "
                "ratio = median over the rounds of SGBM time / our time", kRounds, spacing, frames_taken(o.reps, 3));
    if (o.load > 0) std::printf("; %d busy threads beside the run", o.load);
    std::printf("\n");
    std::printf("%-10s %4s %7s | %8s %8s %9s | %9s %8s | %10s %8s\n", "size", "D", "threads", "ours", "AVX2",
                "portable", "SGBM_3WAY", "SGBM_HH", "3WAY/ours", "HH/ours");
    for (const Size& sz : sizes) {
      cv::Mat left, right;
      timing_pair(sets, cv::Size(sz.w, sz.h), left, right);
      for (int threads : {1, cpus}) {
        cv::setNumThreads(threads);
        Ours fast(left.size(), sz.d, g_ours);
        Ours portable(left.size(), sz.d, sgm::Backend::PORTABLE);
        std::unique_ptr<Ours> avx2;
        if (with_avx2) avx2 = std::make_unique<Ours>(left.size(), sz.d, sgm::Backend::AVX2);
        Sgbm three_way(sz.d, cv::StereoSGBM::MODE_SGBM_3WAY);
        Sgbm hh(sz.d, cv::StereoSGBM::MODE_HH);
        const bool skip_hh = o.quick && threads == 1;
        std::vector<Matcher*> ms = {&fast, &portable, &three_way};
        std::vector<int> slow = {1, 1, 1};
        if (avx2) {
          ms.push_back(avx2.get());
          slow.push_back(1);
        }
        if (!skip_hh) {
          ms.push_back(&hh);
          slow.push_back(3);
        }
        const Timing t = time_rounds(ms, slow, left, right, o.reps, o.pace_ms);
        const double t_fast = t.ms[0], t_portable = t.ms[1], t_3way = t.ms[2];
        const std::size_t hh_at = avx2 ? 4 : 3;
        char avx2_text[32] = "-", hh_text[32] = "-", hh_ratio[32] = "-";
        if (avx2) std::snprintf(avx2_text, sizeof avx2_text, "%.2f", t.ms[3]);
        if (!skip_hh) {
          std::snprintf(hh_text, sizeof hh_text, "%.2f", t.ms[hh_at]);
          std::snprintf(hh_ratio, sizeof hh_ratio, "%.1fx", t.ratio[hh_at]);
        }
        std::printf("%4dx%-5d %4d %7d | %8.2f %8s %9.2f | %9.2f %8s | %9.1fx %8s\n", sz.w, sz.h, sz.d, threads,
                    t_fast, avx2_text, t_portable, t_3way, hh_text, t.ratio[2], hh_ratio);
        std::fflush(stdout);
      }
    }
    cv::setNumThreads(-1);
    load.reset();

    // ---- under load
    {
      const int n = cv::getNumThreads();
      std::vector<int> ks = {1, std::max(1, n / 4), std::max(1, n / 2)};
      if (o.load > 0) ks.push_back(o.load);
      std::sort(ks.begin(), ks.end());
      ks.erase(std::unique(ks.begin(), ks.end()), ks.end());
      std::printf("\nUnder load: k busy threads beside the run, %d CPUs; ours and SGBM_3WAY at N = %d threads, "
                  "ours(1) at one;\nratios = median over the rounds\n", cpus, n);
      std::printf("%-10s %4s %4s | %8s %8s %9s | %10s %11s\n", "size", "D", "k", "ours", "ours(1)", "SGBM_3WAY",
                  "3WAY/ours", "ours(1)/ours");
      for (std::size_t i = 0; i < std::min<std::size_t>(sizes.size(), 2); ++i) {
        const Size& sz = sizes[i];
        cv::Mat left, right;
        timing_pair(sets, cv::Size(sz.w, sz.h), left, right);
        for (int k : ks) {
          BusyThreads busy(k);
          Ours fast(left.size(), sz.d, g_ours);
          Ours one(left.size(), sz.d, g_ours);
          Sgbm three_way(sz.d, cv::StereoSGBM::MODE_SGBM_3WAY);
          fast.threads = three_way.threads = n;
          one.threads = 1;
          const Timing t = time_rounds({&fast, &three_way, &one}, {1, 1, 1}, left, right, o.reps, o.pace_ms);
          std::printf("%4dx%-5d %4d %4d | %8.2f %8.2f %9.2f | %9.1fx %10.1fx\n", sz.w, sz.h, sz.d, k, t.ms[0],
                      t.ms[2], t.ms[1], t.ratio[1], t.ratio[2]);
          std::fflush(stdout);
        }
      }
      cv::setNumThreads(-1);
    }

    // ---- the GPU engine, wherever a Vulkan device exists
    {
      std::unique_ptr<Ours> probe;
      std::string why;
      try {
        probe = std::make_unique<Ours>(cv::Size(64, 16), 64, sgm::Backend::GPU);
      } catch (const std::exception& e) {
        why = e.what();
      }
      if (!probe) {
        std::printf("\nGPU engine: no Vulkan device (%s)\n", why.c_str());
      } else {
        const bool emulated = probe->matcher().device_is_cpu();
        std::printf("\nGPU engine (Vulkan compute) on %s%s; median ms per frame, transfers included;\n"
                    "ratio = median over the rounds of GPU time / ours (%s, %d threads)\n",
                    probe->matcher().device_name().c_str(),
                    emulated ? ": CPU emulation, a Vulkan driver running on the processor, not GPU speed" : "",
                    backend_name(g_ours), cv::getNumThreads());
        probe.reset();
        std::printf("%-10s %4s | %13s %8s %8s | %8s\n", "size", "D", "construct ms", "GPU", "ours", "GPU/ours");
        for (const Size& sz : sizes) {
          cv::Mat left, right;
          timing_pair(sets, cv::Size(sz.w, sz.h), left, right);
          Ours cpu(left.size(), sz.d, g_ours);
          const auto t0 = std::chrono::steady_clock::now();
          std::unique_ptr<Ours> gpu;
          try {
            gpu = std::make_unique<Ours>(left.size(), sz.d, sgm::Backend::GPU);
          } catch (const std::exception& e) {
            // A device may hold no volume of this size (its largest storage buffer is too small).
            std::printf("%4dx%-5d %4d | not run: %s\n", sz.w, sz.h, sz.d, e.what());
            std::fflush(stdout);
            continue;
          }
          const double build_ms =
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
          // An emulated device is slow: it gets a fifth of the frames.
          const Timing t = time_rounds({&cpu, gpu.get()}, {1, emulated ? 5 : 1}, left, right, o.reps, o.pace_ms);
          std::printf("%4dx%-5d %4d | %13.1f %8.2f %8.2f | %7.1fx%s\n", sz.w, sz.h, sz.d, build_ms, t.ms[1],
                      t.ms[0], t.ratio[1], emulated ? "  (CPU emulation)" : "");
          std::fflush(stdout);
        }
      }
    }

    // ---- memory
    std::printf("\nMemory of our matcher (8 paths): resident growth over construction and one frame\n");
    std::printf("%-10s %4s | %12s %14s | %18s\n", "size", "D", "measured MB", "one volume MB",
                "a volume per path");
    for (const Size& sz : sizes) {
      cv::Mat left, right;
      timing_pair(sets, cv::Size(sz.w, sz.h), left, right);
      const double before = resident_mb();
      double after = 0;
      {
        Ours fast(left.size(), sz.d, g_ours);
        fast.compute(left, right);
        after = resident_mb();
      }
      const double volume = static_cast<double>(sz.w) * sz.h * sz.d * 2 / (1024.0 * 1024.0);
      std::printf("%4dx%-5d %4d | %12.1f %14.1f | %15.1f MB\n", sz.w, sz.h, sz.d, after - before, volume,
                  static_cast<double>(sz.w) * sz.h * sz.d * 8 / (1024.0 * 1024.0));
    }

    // ---- accuracy
    std::printf("\nAccuracy: bad-2 %% (invalid counted as bad), 64 disparities\n");
    std::printf("ours = default parameters; ours* = the same without the left-right check\n");
    if (sets.empty()) {
      std::printf("no stereo pairs found in %s or %s\n", o.data.c_str(), o.samples.c_str());
    } else {
      std::printf("%-8s | %27s | %27s\n", "", "known pixels with x >= 64", "all known pixels");
      std::printf("%-8s | %6s %6s %6s %6s | %6s %6s %6s %6s\n", "set", "ours", "ours*", "3WAY", "HH", "ours",
                  "ours*", "3WAY", "HH");
      sgm::Parameters unchecked;
      unchecked.LR_max_diff = -1;
      double sum[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      for (const Set& s : sets) {
        Ours fast(s.left.size(), 64, g_ours);
        Ours fast_unchecked(s.left.size(), 64, g_ours, unchecked);
        Sgbm three_way(64, cv::StereoSGBM::MODE_SGBM_3WAY);
        Sgbm hh(64, cv::StereoSGBM::MODE_HH);
        Matcher* ms[4] = {&fast, &fast_unchecked, &three_way, &hh};
        double b[8];
        for (int i = 0; i < 4; ++i) {
          ms[i]->compute(s.left, s.right);
          const cv::Mat d = ms[i]->disparity();
          b[i] = bad2(d, s.gt, 64);
          b[4 + i] = bad2(d, s.gt, 0);
        }
        for (int i = 0; i < 8; ++i) sum[i] += b[i];
        std::printf("%-8s | %6.2f %6.2f %6.2f %6.2f | %6.2f %6.2f %6.2f %6.2f\n", s.name.c_str(), b[0], b[1], b[2],
                    b[3], b[4], b[5], b[6], b[7]);
      }
      const double n = static_cast<double>(sets.size());
      std::printf("%-8s | %6.2f %6.2f %6.2f %6.2f | %6.2f %6.2f %6.2f %6.2f\n", "mean", sum[0] / n, sum[1] / n,
                  sum[2] / n, sum[3] / n, sum[4] / n, sum[5] / n, sum[6] / n, sum[7] / n);
      std::printf("mean ours / HH: x >= 64 %.2f (ours* %.2f), all known pixels %.2f (ours* %.2f)\n",
                  sum[0] / sum[3], sum[1] / sum[3], sum[4] / sum[7], sum[5] / sum[7]);
    }

    wide_range_table(o);

    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("\npeak resident memory of this run: %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velkora-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
