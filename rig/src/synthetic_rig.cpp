/*
 * Builds a ray-traced stereo pair of a fixed scene, together with the exact calibration, disparity
 * and depth that belong to it. The constructor derives the camera matrices and pose from the
 * configuration, then renders both raw views through the lens model and adds noise; the later
 * queries reuse those matrices. All geometry is in millimetres in the left camera's frame, and
 * rays of the right camera are turned into that frame first. Chessboard views go through the same
 * renderer with a different colour function, so corners, images and calibration agree with each
 * other.
 */
#include "rig/synthetic_rig.hpp"

#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

namespace rig {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// Scene (mm, left camera frame, y down): a back wall, a floor, a box standing
// on the floor turned about the vertical axis, and a sphere resting on the floor.
// With the default rig (f ~ 520 px, B = 60 mm) the disparity stays between
// about 8 (back wall) and 35 (nearest floor), far from both ends of 0..63.

constexpr double kWallZ = 3600.0;
// Box and sphere both touch this plane because y points down: 200 + 250 = 450 for the box and 150
// + 300 = 450 for the sphere. Moving one of them means keeping that sum.
constexpr double kFloorY = 450.0;
const cv::Vec3d kBoxCentre(-380.0, 200.0, 1700.0);
const cv::Vec3d kBoxHalf(220.0, 250.0, 220.0);
constexpr double kBoxYaw = 0.52;  // radians about the y axis
const cv::Vec3d kSphereCentre(420.0, 150.0, 1250.0);
constexpr double kSphereRadius = 300.0;

// The values index kAlbedo in shade and also offset its texture seed, so the order here and the
// order of that table must stay the same.
enum Surface { NONE = 0, WALL, FLOOR, BOX, SPHERE };

// t is measured in lengths of the ray's direction, which is not normalised. It equals depth only
// where the direction has z = 1 and the origin is the left camera.
struct Hit {
  double t = kInf;
  int surface = NONE;
  cv::Vec3d normal;
};

struct Ray {
  cv::Vec3d origin;
  cv::Vec3d dir;
};

// Keeps the nearest hit in front of the origin, so the surfaces can be tested in any order. The
// small lower bound drops hits at the origin itself.
inline void consider(Hit& best, double t, int surface, const cv::Vec3d& normal) {
  if (t > 1e-9 && t < best.t) {
    best.t = t;
    best.surface = surface;
    best.normal = normal;
  }
}

class Scene {
 public:
  Scene() {
    const double c = std::cos(kBoxYaw), s = std::sin(kBoxYaw);
    box_rot_ = cv::Matx33d(c, 0, s, 0, 1, 0, -s, 0, c);  // box frame -> camera frame
  }

  Hit intersect(const Ray& ray) const {
    Hit best;
    const cv::Vec3d& o = ray.origin;
    const cv::Vec3d& d = ray.dir;
    // The planes are unbounded and can be hit only by rays heading towards +z or +y. The sign
    // tests also keep the divisions away from zero.
    if (d[2] > 0) consider(best, (kWallZ - o[2]) / d[2], WALL, cv::Vec3d(0, 0, -1));
    if (d[1] > 0) consider(best, (kFloorY - o[1]) / d[1], FLOOR, cv::Vec3d(0, -1, 0));
    intersect_box(ray, best);
    intersect_sphere(ray, best);
    return best;
  }

 private:
  void intersect_box(const Ray& ray, Hit& best) const {
    // Slab test in the box's own frame.
    const cv::Vec3d o = box_rot_.t() * (ray.origin - kBoxCentre);
    // The transpose is the inverse of a rotation, so this turns the direction into the box's
    // frame. Its length is unchanged, and t means the same in both frames.
    const cv::Vec3d d = box_rot_.t() * ray.dir;
    double t_near = -kInf, t_far = kInf;
    int axis = -1;
    double sign = 0;
    for (int a = 0; a < 3; ++a) {
      // A ray parallel to this pair of faces either misses the box, when it starts outside the
      // slab, or is not limited by it. Dividing by a direction this small would give useless
      // distances.
      if (std::abs(d[a]) < 1e-15) {
        if (std::abs(o[a]) > kBoxHalf[a]) return;
        continue;
      }
      double t0 = (-kBoxHalf[a] - o[a]) / d[a];
      double t1 = (kBoxHalf[a] - o[a]) / d[a];
      double entry_sign = -1;  // entering through the -half face
      if (t0 > t1) {
        std::swap(t0, t1);
        entry_sign = 1;
      }
      // The ray is inside the box once it has entered all three slabs, so the latest entry counts
      // and its axis gives the face that was hit. The earliest exit, t_far, bounds it from the
      // other side.
      if (t0 > t_near) {
        t_near = t0;
        axis = a;
        sign = entry_sign;
      }
      t_far = std::min(t_far, t1);
    }
    // Entering the last slab after leaving another one is a miss. A box behind the origin or
    // around it gives no hit either, since only entry points are considered.
    if (axis < 0 || t_near > t_far || t_near <= 1e-9) return;
    cv::Vec3d n_local(0, 0, 0);
    n_local[axis] = sign;
    consider(best, t_near, BOX, box_rot_ * n_local);
  }

  void intersect_sphere(const Ray& ray, Hit& best) const {
    const cv::Vec3d oc = ray.origin - kSphereCentre;
    const double a = ray.dir.dot(ray.dir);
    const double b = oc.dot(ray.dir);
    const double c = oc.dot(oc) - kSphereRadius * kSphereRadius;
    // With b taken as half the linear coefficient, the quadratic is a*t^2 + 2*b*t + c = 0, so the
    // factors 2 and 4 of the usual formula drop out.
    const double disc = b * b - a * c;
    if (disc < 0) return;
    // The smaller root is the side facing the ray. An origin inside the sphere makes this root
    // negative and therefore gives no hit.
    const double t = (-b - std::sqrt(disc)) / a;
    if (t <= 1e-9) return;
    const cv::Vec3d p = ray.origin + t * ray.dir;
    consider(best, t, SPHERE, (p - kSphereCentre) * (1.0 / kSphereRadius));
  }

  cv::Matx33d box_rot_;
};

// ---------------------------------------------------------------------------
// Procedural solid texture: value noise on an integer lattice, summed over
// octaves. A function of the surface point only, so both cameras see the same
// grey level at a point (a Lambertian scene).

inline std::uint32_t hash3(std::int64_t x, std::int64_t y, std::int64_t z, std::uint32_t seed) {
  // Unsigned arithmetic wraps by definition, so negative lattice coordinates hash as well as
  // positive ones, and the same input gives the same value in every thread.
  std::uint64_t h = static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15ull;
  h ^= static_cast<std::uint64_t>(y) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
  h ^= static_cast<std::uint64_t>(z) * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
  h ^= seed * 0x27D4EB2F165667C5ull;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return static_cast<std::uint32_t>(h);
}

inline double lattice(std::int64_t x, std::int64_t y, std::int64_t z, std::uint32_t seed) {
  // Keeps the upper 24 of the 32 bits and divides by 2^24, which gives a value from 0 up to but
  // not including 1.
  return (hash3(x, y, z, seed) >> 8) * (1.0 / 16777216.0);
}

// Maps 0 to 0 and 1 to 1 with zero slope at both ends, so the noise shows no creases at cell
// borders; 0.25 becomes 0.0625 * 2.5 = 0.15625.
inline double smooth(double t) { return t * t * (3.0 - 2.0 * t); }

double value_noise(const cv::Vec3d& p, std::uint32_t seed) {
  // floor is needed because points left of or above the camera axis have negative coordinates:
  // -0.3 belongs to cell -1 with offset 0.7, whereas a plain cast would give cell 0.
  const double fx = std::floor(p[0]), fy = std::floor(p[1]), fz = std::floor(p[2]);
  const auto ix = static_cast<std::int64_t>(fx), iy = static_cast<std::int64_t>(fy),
             iz = static_cast<std::int64_t>(fz);
  const double tx = smooth(p[0] - fx), ty = smooth(p[1] - fy), tz = smooth(p[2] - fz);
  double c[2][2];
  for (int dz = 0; dz < 2; ++dz)
    for (int dy = 0; dy < 2; ++dy) {
      const double a = lattice(ix, iy + dy, iz + dz, seed);
      const double b = lattice(ix + 1, iy + dy, iz + dz, seed);
      // The eight cell corners are blended along x here, leaving four values, then along y and
      // finally along z.
      c[dz][dy] = a + (b - a) * tx;
    }
  const double y0 = c[0][0] + (c[0][1] - c[0][0]) * ty;
  const double y1 = c[1][0] + (c[1][1] - c[1][0]) * ty;
  return y0 + (y1 - y0) * tz;
}

// Grey level (0..255) of a surface point.
double shade(const cv::Vec3d& p, const Hit& hit, std::uint32_t seed) {
  static const double kAlbedo[] = {0.0, 0.80, 0.70, 0.95, 0.90};
  static const double kPeriod[] = {48.0, 21.0, 9.0};
  static const double kAmp[] = {0.45, 0.35, 0.20};
  // Each surface gets its own seed, so the pattern does not carry on from one object to the next
  // where they touch.
  const std::uint32_t s = seed * 7919u + static_cast<std::uint32_t>(hit.surface) * 104729u;
  double n = 0.0;
  // The amplitudes add up to 1, which keeps n within 0..1. Dividing by the period makes one
  // lattice cell 48, 21 or 9 mm wide.
  for (int o = 0; o < 3; ++o) n += kAmp[o] * value_noise(p * (1.0 / kPeriod[o]), s + o);
  // Light from the upper left, in front of the scene.
  static const cv::Vec3d kLight = cv::normalize(cv::Vec3d(-0.4, -0.6, -0.7));
  const double lambert = std::max(0.0, hit.normal.dot(kLight));
  const double light = 0.45 + 0.55 * lambert;
  // All factors after 255 are at most 1 and the largest albedo is 0.95, so the result stays below
  // 243 and does not saturate. The wall, with lambert about 0.70 and light about 0.83, ranges from
  // roughly 25 to 170.
  return 255.0 * kAlbedo[hit.surface] * light * (0.15 + 0.85 * n);
}

// ---------------------------------------------------------------------------
// Camera rays.

cv::Matx33d to_matx(const cv::Mat& m) { return cv::Matx33d(m.ptr<double>()); }

// Undistorted normalised image coordinates of raw pixel positions.
void normalised_rays(const std::vector<cv::Point2d>& pixels, const cv::Mat& K, const cv::Mat& D,
                     std::vector<cv::Point2d>& out) {
  // Enough iterations that the inverse is exact to far below a pixel, also
  // near the image corners where the default five iterations fall short.
  cv::undistortPoints(pixels, out, K, D, cv::noArray(), cv::noArray(),
                      cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, 1e-9));
}

// Renders one raw view: for each pixel, supersampled rays through the camera
// with origin `origin` and rotation `to_left` (camera frame -> left frame).
template <typename ColourFn>
cv::Mat render_view(cv::Size size, int ss, const cv::Mat& K, const cv::Mat& D, const cv::Vec3d& origin,
                    const cv::Matx33d& to_left, ColourFn colour) {
  cv::Mat image(size, CV_8UC1);
  ss = std::max(1, ss);
  cv::parallel_for_(cv::Range(0, size.height), [&](const cv::Range& rows) {
    // Each stripe of rows has its own buffers, and each row of the image is written by one stripe
    // only. The colour function is shared between threads and must not change any state.
    std::vector<cv::Point2d> pixels(static_cast<size_t>(size.width) * ss * ss), rays;
    for (int y = rows.start; y < rows.end; ++y) {
      size_t k = 0;
      // Whole coordinates are pixel centres, so the samples lie evenly around them: with ss = 2
      // they fall at x - 0.25 and x + 0.25.
      for (int x = 0; x < size.width; ++x)
        for (int sy = 0; sy < ss; ++sy)
          for (int sx = 0; sx < ss; ++sx)
            pixels[k++] = cv::Point2d(x + (sx + 0.5) / ss - 0.5, y + (sy + 0.5) / ss - 0.5);
      normalised_rays(pixels, K, D, rays);
      uchar* row = image.ptr<uchar>(y);
      // The second pass must walk the samples in the order in which they were stored, ss * ss in a
      // row for each pixel.
      k = 0;
      for (int x = 0; x < size.width; ++x) {
        double sum = 0.0;
        for (int s = 0; s < ss * ss; ++s, ++k) {
          // The direction keeps z = 1 in the camera's own frame and is not normalised; the
          // intersection code copes with any length.
          const Ray ray{origin, to_left * cv::Vec3d(rays[k].x, rays[k].y, 1.0)};
          sum += colour(ray);
        }
        row[x] = cv::saturate_cast<uchar>(sum / (ss * ss));
      }
    }
  });
  return image;
}

void add_noise(cv::Mat& image, double sigma, std::uint64_t seed) {
  // A sigma of zero or less leaves the image untouched.
  if (sigma <= 0) return;
  cv::RNG rng(seed);
  cv::Mat noise(image.size(), CV_32F);
  rng.fill(noise, cv::RNG::NORMAL, 0.0, sigma);
  cv::Mat f;
  // The sum is formed in floating point so that negative noise is not lost; converting back rounds
  // and clamps to 0..255. A fixed seed makes the noise repeatable.
  image.convertTo(f, CV_32F);
  f += noise;
  f.convertTo(image, CV_8U);
}

// Writes a document through a temporary file beside it, so that the file
// appears complete or not at all.
template <typename WriteFn>
void write_atomically(const std::string& path, WriteFn write) {
  // FileStorage chooses its format by the extension, so the temporary name must end in the same
  // one: "out/cam.yml" becomes "out/cam.yml.tmp.yml". A dot before the last slash belongs to a
  // directory and is not an extension.
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  const std::string ext = (dot != std::string::npos && (slash == std::string::npos || dot > slash))
                              ? path.substr(dot)
                              : std::string();
  const std::string tmp = path + ".tmp" + ext;
  bool opened = false;
  try {
    cv::FileStorage fs(tmp, cv::FileStorage::WRITE);
    opened = fs.isOpened();
    if (opened) {
      write(fs);
      // Closing the storage writes out its end, so it has to happen before the rename puts the
      // file in place.
      fs.release();
    }
  } catch (...) {
    // An exception from the writer leaves the target as it was; only the temporary file is removed
    // before the error is passed on.
    std::remove(tmp.c_str());
    throw;
  }
  if (!opened) CV_Error(cv::Error::StsError, "cannot write calibration file: " + path);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    CV_Error(cv::Error::StsError, "cannot write calibration file: " + path);
  }
}

// Chessboard geometry shared by rendering and corner projection.
struct Board {
  // R and t take board coordinates to the left frame. The origin of the board is its first inner
  // corner, and the board lies in its own z = 0 plane.
  cv::Matx33d R;
  cv::Vec3d t;
  cv::Vec3d normal;
  cv::Size inner;
  double square;

  Board(const BoardPose& pose, cv::Size inner_corners, double square_mm)
      : inner(inner_corners), square(square_mm) {
    cv::Mat r;
    cv::Rodrigues(cv::Mat(pose.rvec), r);
    R = cv::Matx33d(r.ptr<double>());
    t = pose.tvec;
    normal = R * cv::Vec3d(0, 0, 1);
  }

  // Board coordinates (mm) of a point of the left frame.
  cv::Vec3d local(const cv::Vec3d& p) const { return R.t() * (p - t); }
  cv::Vec3d world(double bx, double by) const { return R * cv::Vec3d(bx, by, 0) + t; }

  // Grey level where the ray meets the board, or the background.
  double colour(const Ray& ray) const {
    constexpr double kBlack = 25.0, kWhite = 230.0, kBackground = 120.0;
    // Solves normal . (origin + tt * dir - t) = 0 for tt. A ray almost parallel to the board has
    // no usable solution, and a negative tt lies behind the camera.
    const double den = normal.dot(ray.dir);
    if (std::abs(den) < 1e-12) return kBackground;
    const double tt = normal.dot(t - ray.origin) / den;
    if (tt <= 0) return kBackground;
    const cv::Vec3d b = local(ray.origin + tt * ray.dir);
    const double u = b[0] / square, v = b[1] / square;
    // Squares span -1 .. inner (in squares); one more square of white border.
    if (u < -2 || v < -2 || u > inner.width + 1 || v > inner.height + 1) return kBackground;
    if (u < -1 || v < -1 || u > inner.width || v > inner.height) return kWhite;
    // floor keeps the squares left of and above the origin separate from those after it. At u = v
    // = -0.5 both indices are -1, the sum -2 is even and the corner square is black. Inner corners
    // thus lie at whole values from 0 to inner - 1.
    const long iu = static_cast<long>(std::floor(u)), iv = static_cast<long>(std::floor(v));
    return ((iu + iv) & 1) ? kWhite : kBlack;
  }

  // The outline of the white border, for visibility checks.
  std::vector<cv::Point3d> outline() const {
    std::vector<cv::Point3d> pts;
    // These limits must match the background test in colour, or the visibility check would cover a
    // different area from the one that is drawn.
    const double x0 = -2 * square, y0 = -2 * square;
    const double x1 = (inner.width + 1) * square, y1 = (inner.height + 1) * square;
    for (const auto& c : {cv::Vec2d(x0, y0), cv::Vec2d(x1, y0), cv::Vec2d(x0, y1), cv::Vec2d(x1, y1)}) {
      const cv::Vec3d w = world(c[0], c[1]);
      pts.emplace_back(w[0], w[1], w[2]);
    }
    return pts;
  }
};

std::vector<cv::Point2d> project(const std::vector<cv::Point3d>& points, const cv::Mat& rvec,
                                 const cv::Mat& tvec, const cv::Mat& K, const cv::Mat& D) {
  std::vector<cv::Point2d> out;
  if (points.empty()) return out;
  cv::projectPoints(points, rvec, tvec, K, D, out);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

SyntheticRig::SyntheticRig(const RigConfig& config) : config_(config) {
  CV_Assert(config_.size.width >= 16 && config_.size.height >= 16);
  CV_Assert(config_.focal_px > 0 && config_.baseline_mm > 0 && config_.supersampling >= 1);
  M1_ = (cv::Mat_<double>(3, 3) << config_.focal_px, 0, config_.principal_left.x, 0, config_.focal_px,
         config_.principal_left.y, 0, 0, 1);
  M2_ = (cv::Mat_<double>(3, 3) << config_.focal_px, 0, config_.principal_right.x, 0, config_.focal_px,
         config_.principal_right.y, 0, 0, 1);
  // The Mat only wraps the configuration's memory, hence the const_cast; clone then gives the rig
  // its own copy.
  D1_ = cv::Mat(1, 5, CV_64F, const_cast<double*>(config_.distortion_left.val)).clone();
  D2_ = cv::Mat(1, 5, CV_64F, const_cast<double*>(config_.distortion_right.val)).clone();
  cv::Rodrigues(cv::Mat(config_.rotation), R_);
  // The configuration gives the right camera's position in the left frame, while OpenCV wants
  // x_right = R * x_left + T. The centre must map to zero, so T = -R * centre; with no rotation
  // and a 60 mm baseline T is (-60, 0, 0).
  const cv::Mat centre = (cv::Mat_<double>(3, 1) << config_.baseline_mm, config_.centre_dy_mm,
                          config_.centre_dz_mm);
  T_ = -R_ * centre;

  const Scene scene;
  const std::uint32_t seed = config_.texture_seed;
  // Both views share this function, and it works on the point in the left frame, so a point has
  // the same grey level whichever camera sees it.
  auto colour = [&scene, seed](const Ray& ray) {
    const Hit hit = scene.intersect(ray);
    if (hit.surface == NONE) return 0.0;
    return shade(ray.origin + hit.t * ray.dir, hit, seed);
  };
  // R_ leads from the left frame to the right one; rendering needs the way back, which is the
  // transpose.
  const cv::Matx33d Rt = to_matx(R_).t();
  const cv::Vec3d c2(centre.ptr<double>());
  raw_left_ = render_view(config_.size, config_.supersampling, M1_, D1_, cv::Vec3d(0, 0, 0),
                          cv::Matx33d::eye(), colour);
  raw_right_ = render_view(config_.size, config_.supersampling, M2_, D2_, c2, Rt, colour);
  // The two views use different noise seeds, so their noise does not match up and give a matcher
  // false support.
  add_noise(raw_left_, config_.noise_sigma, 0x1234ull + seed);
  measure_depth_range();
  add_noise(raw_right_, config_.noise_sigma, 0x5678ull + seed);
}

void SyntheticRig::measure_depth_range() {
  // Depth of the surface behind every pixel centre of the left camera.
  std::vector<cv::Point2d> pixels, rays;
  for (int y = 0; y < config_.size.height; ++y)
    for (int x = 0; x < config_.size.width; ++x) pixels.emplace_back(x, y);
  normalised_rays(pixels, M1_, D1_, rays);
  const Scene scene;
  nearest_mm_ = kInf;
  farthest_mm_ = 0.0;
  for (const auto& r : rays) {
    // With origin zero and z = 1, t is the depth itself. Each of these rays also meets the wall at
    // t = 3600 at the latest, so the farthest depth cannot exceed that.
    const Ray ray{cv::Vec3d(0, 0, 0), cv::Vec3d(r.x, r.y, 1.0)};
    const Hit hit = scene.intersect(ray);
    if (hit.surface == NONE) continue;
    nearest_mm_ = std::min(nearest_mm_, hit.t);
    farthest_mm_ = std::max(farthest_mm_, hit.t);
  }
}

velkora::CalibrationParameters SyntheticRig::calibration() const {
  // Copying a Mat shares its elements, so the clones keep a caller who edits the result from
  // changing the rig.
  return velkora::CalibrationParameters(M1_.clone(), D1_.clone(), M2_.clone(), D2_.clone(), R_.clone(),
                                        T_.clone());
}

void SyntheticRig::write_calibration(const std::string& intrinsics_path,
                                     const std::string& extrinsics_path) const {
  write_atomically(intrinsics_path, [&](cv::FileStorage& fs) {
    // The keys, and their split over the two files, are those that the two-path
    // CalibrationParameters::Load reads.
    fs << "M1" << M1_ << "D1" << D1_ << "M2" << M2_ << "D2" << D2_;
  });
  write_atomically(extrinsics_path, [&](cv::FileStorage& fs) { fs << "R" << R_ << "T" << T_; });
}

std::vector<cv::Point2d> SyntheticRig::project_left(const std::vector<cv::Point3d>& points) const {
  // Zero rotation and translation, because points are given in the left camera's frame already.
  return project(points, cv::Mat::zeros(3, 1, CV_64F), cv::Mat::zeros(3, 1, CV_64F), M1_, D1_);
}

std::vector<cv::Point2d> SyntheticRig::project_right(const std::vector<cv::Point3d>& points) const {
  cv::Mat rvec;
  // projectPoints takes the rotation as a vector, so the matrix is turned back into one.
  cv::Rodrigues(R_, rvec);
  return project(points, rvec, T_, M2_, D2_);
}

double SyntheticRig::nearest_depth_mm() const { return nearest_mm_; }

double SyntheticRig::farthest_depth_mm() const { return farthest_mm_; }

GroundTruth SyntheticRig::ground_truth(const cv::Mat& R1, const cv::Mat& P1, const cv::Mat& P2) const {
  // cv::Size is width first, so Size(4, 3) stands for a matrix of 3 rows and 4 columns.
  CV_Assert(R1.size() == cv::Size(3, 3) && P1.size() == cv::Size(4, 3) && P2.size() == cv::Size(4, 3));
  cv::Matx33d r1;
  cv::Matx34d p1, p2;
  // The Mat on the right is a header over r1's own array. Size and type already fit, so convertTo
  // fills that array instead of allocating a new one.
  cv::Mat(R1).convertTo(cv::Mat(3, 3, CV_64F, r1.val), CV_64F);
  cv::Mat(P1).convertTo(cv::Mat(3, 4, CV_64F, p1.val), CV_64F);
  cv::Mat(P2).convertTo(cv::Mat(3, 4, CV_64F, p2.val), CV_64F);
  const double fx = p1(0, 0), fy = p1(1, 1), cx = p1(0, 2), cy = p1(1, 2);
  const cv::Matx33d r1t = r1.t();
  const cv::Matx33d R = to_matx(R_);
  const cv::Vec3d T(T_.ptr<double>());
  // Inverts T = -R * centre to recover the right camera's position in the left frame.
  const cv::Vec3d c2 = -(R.t() * T);
  const cv::Size size = config_.size;

  GroundTruth gt;
  gt.disparity.create(size, CV_32F);
  gt.depth.create(size, CV_32F);
  const Scene scene;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  cv::Mat rvec2;
  cv::Rodrigues(R_, rvec2);

  cv::parallel_for_(cv::Range(0, size.height), [&](const cv::Range& rows) {
    std::vector<cv::Point3d> points(size.width);
    // The flags belong to one stripe because vector<bool> packs its elements; threads sharing one
    // would write to the same words.
    std::vector<bool> hit(size.width);
    for (int v = rows.start; v < rows.end; ++v) {
      float* disp = gt.disparity.ptr<float>(v);
      float* depth = gt.depth.ptr<float>(v);
      for (int u = 0; u < size.width; ++u) {
        // Back-projects the rectified pixel with P1, and the transpose of R1 then turns the ray
        // into the raw left frame.
        const cv::Vec3d rect_dir((u - cx) / fx, (v - cy) / fy, 1.0);
        const Ray ray{cv::Vec3d(0, 0, 0), r1t * rect_dir};
        const Hit h = scene.intersect(ray);
        hit[u] = h.surface != NONE;
        depth[u] = hit[u] ? static_cast<float>(h.t) : nan;  // rect_dir has z = 1
        // Disparity stays NaN until each test below has passed. Depth needs only the left hit, so
        // a pixel hidden from the right camera has a depth but no disparity.
        disp[u] = nan;
        // A miss still gets a placeholder point, so that points keeps one entry per column and the
        // projected arrays can be indexed by u.
        const cv::Vec3d p = ray.dir * (hit[u] ? h.t : 1.0);
        points[u] = cv::Point3d(p[0], p[1], p[2]);
        if (!hit[u]) continue;
        // Hidden from the right camera if something lies between it and p.
        const Hit h2 = scene.intersect(Ray{c2, p - c2});
        // The direction p - c2 puts p at exactly t = 1, so a smaller t is a surface in between.
        // The tolerance keeps rounding on p's own surface from counting as one.
        if (h2.t < 1.0 - 1e-6) hit[u] = false;
      }
      // The point must also fall inside both raw images.
      std::vector<cv::Point2d> left_px, right_px;
      cv::projectPoints(points, cv::Mat::zeros(3, 1, CV_64F), cv::Mat::zeros(3, 1, CV_64F), M1_, D1_,
                        left_px);
      cv::projectPoints(points, rvec2, T_, M2_, D2_, right_px);
      const double max_x = size.width - 1, max_y = size.height - 1;
      for (int u = 0; u < size.width; ++u) {
        if (!hit[u]) continue;
        const cv::Point2d& l = left_px[u];
        const cv::Point2d& r = right_px[u];
        if (l.x < 0 || l.y < 0 || l.x > max_x || l.y > max_y) continue;
        if (r.x < 0 || r.y < 0 || r.x > max_x || r.y > max_y) continue;
        // P2 expects points in the rectified left frame, so R1 is applied first; the fourth column
        // of P2 brings in the baseline.
        const cv::Vec3d q = r1 * cv::Vec3d(points[u].x, points[u].y, points[u].z);
        const cv::Vec3d pr = p2 * cv::Vec4d(q[0], q[1], q[2], 1.0);
        // With equal principal points, f = 520 and a 60 mm baseline, a point 1300 mm away gives u
        // - u2 = 520 * 60 / 1300 = 24. A u2 outside the rectified right image has no pixel to
        // match.
        const double u2 = pr[0] / pr[2];
        if (u2 < 0 || u2 > max_x) continue;
        disp[u] = static_cast<float>(u - u2);
      }
    }
  });
  return gt;
}

std::pair<cv::Mat, cv::Mat> SyntheticRig::render_chessboard_pair(const BoardPose& pose,
                                                                 cv::Size inner_corners,
                                                                 double square_mm) const {
  CV_Assert(inner_corners.width >= 2 && inner_corners.height >= 2 && square_mm > 0);
  const Board board(pose, inner_corners, square_mm);
  // The board replaces the scene entirely, and no noise is added to these images.
  auto colour = [&board](const Ray& ray) { return board.colour(ray); };
  const cv::Matx33d Rt = to_matx(R_).t();
  const cv::Vec3d c2 = -(Rt * cv::Vec3d(T_.ptr<double>()));
  cv::Mat left = render_view(config_.size, config_.supersampling, M1_, D1_, cv::Vec3d(0, 0, 0),
                             cv::Matx33d::eye(), colour);
  cv::Mat right = render_view(config_.size, config_.supersampling, M2_, D2_, c2, Rt, colour);
  return {left, right};
}

std::vector<cv::Point2f> SyntheticRig::chessboard_corners(const BoardPose& pose, cv::Size inner_corners,
                                                          double square_mm, bool right_camera) const {
  const Board board(pose, inner_corners, square_mm);
  std::vector<cv::Point3d> pts;
  // Corners are listed row by row with i running fastest, so corner (i, j) has index j * width +
  // i. They are projected from the geometry, lens distortion included, and not detected in an
  // image.
  for (int j = 0; j < inner_corners.height; ++j)
    for (int i = 0; i < inner_corners.width; ++i) {
      const cv::Vec3d w = board.world(i * square_mm, j * square_mm);
      pts.emplace_back(w[0], w[1], w[2]);
    }
  const std::vector<cv::Point2d> px = right_camera ? project_right(pts) : project_left(pts);
  return std::vector<cv::Point2f>(px.begin(), px.end());
}

std::vector<BoardPose> SyntheticRig::chessboard_poses(cv::Size inner_corners, double square_mm,
                                                      int count) const {
  CV_Assert(inner_corners.width >= 2 && inner_corners.height >= 2 && square_mm > 0 && count >= 0);
  const cv::Size size = config_.size;
  // Distance at which the board with its border spans about half the image width.
  const double board_w = (inner_corners.width + 3) * square_mm;
  // Follows from size in pixels = f * board_w / z. With 9 corners across and 25 mm squares the
  // board is 12 * 25 = 300 mm wide, and f = 520 with a 640-pixel image gives 520 * 300 / 320 =
  // 487.5 mm.
  const double base_z = config_.focal_px * board_w / (0.5 * size.width);
  const cv::Vec3d board_centre((inner_corners.width - 1) * square_mm / 2,
                               (inner_corners.height - 1) * square_mm / 2, 0);
  const double margin = 8.0;
  auto inside = [&](const std::vector<cv::Point2d>& px) {
    for (const auto& p : px)
      if (p.x < margin || p.y < margin || p.x > size.width - 1 - margin || p.y > size.height - 1 - margin)
        return false;
    return true;
  };

  std::vector<BoardPose> poses;
  for (int k = 0; k < count; ++k) {
    // Sines and cosines of k with different rates vary tilt, offset and distance from pose to pose
    // without a random generator, so the same arguments give the same poses. The tilts stay within
    // 0.45 radians, about 26 degrees.
    const double ax = 0.45 * std::sin(2.1 * k + 0.3);
    const double ay = 0.45 * std::cos(1.7 * k + 0.1);
    const double az = 0.15 * std::sin(0.9 * k);
    double ox = 0.30 * std::sin(1.3 * k + 0.5);
    double oy = 0.26 * std::cos(0.8 * k + 0.2);
    double z = base_z * (1.0 + 0.25 * std::sin(0.7 * k + 1.0));
    cv::Mat rx, ry, rz;
    cv::Rodrigues(cv::Mat(cv::Vec3d(ax, 0, 0)), rx);
    cv::Rodrigues(cv::Mat(cv::Vec3d(0, ay, 0)), ry);
    cv::Rodrigues(cv::Mat(cv::Vec3d(0, 0, az)), rz);
    const cv::Mat rot = rz * ry * rx;
    BoardPose pose;
    cv::Mat rvec;
    cv::Rodrigues(rot, rvec);
    pose.rvec = cv::Vec3d(rvec.ptr<double>());
    const cv::Matx33d Rm(rot.ptr<double>());
    // Move the board towards the centre and away until both cameras see all of it.
    for (int attempt = 0; attempt < 40; ++attempt) {
      // ox and oy are offsets as fractions of the image size; dividing by the focal length and
      // multiplying by z turns them into millimetres at that depth.
      const cv::Vec3d centre(ox * size.width / config_.focal_px * z, oy * size.height / config_.focal_px * z, z);
      // Places the middle of the corner grid, not the board's origin, at the chosen centre, so
      // tilting does not shift the board sideways.
      pose.tvec = centre - Rm * board_centre;
      const Board board(pose, inner_corners, square_mm);
      const std::vector<cv::Point3d> outline = board.outline();
      // The first attempt that fits is kept. Otherwise the offsets shrink by 15 percent and the
      // distance grows by 5 percent; after 40 attempts the last pose tried is used, so the list
      // has count entries.
      if (inside(project_left(outline)) && inside(project_right(outline))) break;
      ox *= 0.85;
      oy *= 0.85;
      z *= 1.05;
    }
    poses.push_back(pose);
  }
  return poses;
}

}  // namespace rig
