#include "camera/gesture.h"

#include <QDir>

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "camera/feature_flags.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/platform.h"

namespace orvel {

const char SKIN_HAND_DETECTOR_NAME[] = "Hautfarben-Handdetektor";
const char GESTURE_ERROR_FILE[] = "gesture_error.txt";

bool gesture_present(const std::optional<HandLandmarks>& hand) {
  if (!hand) return false;
  return hand->index_tip.y < hand->index_base.y - GESTURE_INDEX_RAISE && hand->middle_tip.y > hand->middle_base.y;
}

bool GestureCounter::update(bool present, double now) {
  if (!present) {
    _count = 0;
    return false;
  }
  ++_count;
  if (_count >= GESTURE_FRAMES_NEEDED && now >= _cooldown_until) {
    _cooldown_until = now + GESTURE_COOLDOWN_S;
    _count = 0;
    return true;
  }
  return false;
}

// ---- The skin detector -------------------------------------------------------------------------

namespace {

// Skin in YCrCb (a common, light-independent band).
const cv::Scalar SKIN_LOW(40, 133, 77);
const cv::Scalar SKIN_HIGH(255, 173, 127);
constexpr double MIN_BLOB_AREA = 600.0;    // px of the 320 x 240 frame
constexpr double MIN_PALM_RADIUS = 8.0;    // px: a smaller palm is too far away to read
constexpr double MIN_FINGER_LENGTH = 1.2;  // beyond the palm circle, in palm radii
constexpr double MAX_FINGER_LENGTH = 3.0;  // beyond the palm circle, in palm radii
constexpr double MAX_FINGER_WIDTH = 1.0;   // in palm radii, anywhere along the finger
constexpr double MAX_BLOB_SHARE = 0.5;    // a blob filling half the frame is a wall, not a hand
constexpr double MAX_ROUGHNESS = 6.0;      // perimeter² / (4π area): 1 for a disc
constexpr float EDGE = 3.0f;               // px: tips this close to the frame's edge do not count
constexpr double UPWARD = -0.5;            // a finger pointing up has a direction with y below this

struct Finger {
  cv::Point2f tip;
  cv::Point2f dir;  // unit vector from the palm centre to the tip
};

// Width of the blob across `dir` at point `p` (pixels of the mask set along the perpendicular).
double width_across(const cv::Mat& mask, cv::Point2f p, cv::Point2f dir, double limit) {
  const cv::Point2f perp(-dir.y, dir.x);
  double width = 0;
  for (int sign : {-1, 1}) {
    for (double d = (sign > 0 ? 0.0 : 1.0); d < limit; d += 1.0) {
      const cv::Point q(cvRound(p.x + sign * perp.x * d), cvRound(p.y + sign * perp.y * d));
      if (q.x < 0 || q.y < 0 || q.x >= mask.cols || q.y >= mask.rows || !mask.at<uchar>(q)) break;
      width += 1.0;
    }
  }
  return width;
}

struct Blob {
  double area = 0;
  cv::Point2f centre;
  double radius = 0;
  std::vector<Finger> fingers;
};

Blob examine(const std::vector<cv::Point>& contour, cv::Size frame) {
  Blob b;
  b.area = cv::contourArea(contour);
  const cv::Rect box = cv::boundingRect(contour);
  cv::Mat mask = cv::Mat::zeros(box.height + 2, box.width + 2, CV_8U);
  std::vector<std::vector<cv::Point>> one{contour};
  cv::drawContours(mask, one, 0, cv::Scalar(255), cv::FILLED, cv::LINE_8, cv::noArray(), 0,
                   cv::Point(1 - box.x, 1 - box.y));
  cv::Mat dist;
  cv::distanceTransform(mask, dist, cv::DIST_L2, 5);
  double max_val = 0;
  cv::Point max_loc;
  cv::minMaxLoc(dist, nullptr, &max_val, nullptr, &max_loc);
  b.radius = max_val;
  const cv::Point2f c(float(max_loc.x), float(max_loc.y));  // in mask coordinates
  b.centre = c + cv::Point2f(float(box.x - 1), float(box.y - 1));
  if (b.radius < MIN_PALM_RADIUS) return b;

  std::vector<cv::Point> hull;
  cv::convexHull(contour, hull);
  // Hull points far out from the palm, grouped: the farthest of each group is a candidate tip.
  std::vector<cv::Point2f> tips;
  for (const auto& h : hull) {
    const cv::Point2f p = cv::Point2f(h) - cv::Point2f(float(box.x - 1), float(box.y - 1));
    const double d = cv::norm(p - c);
    if (d < b.radius * (1.0 + MIN_FINGER_LENGTH)) continue;
    bool merged = false;
    for (auto& t : tips) {
      if (cv::norm(t - p) < b.radius * 0.8) {
        if (d > cv::norm(t - c)) t = p;
        merged = true;
        break;
      }
    }
    if (!merged) tips.push_back(p);
  }
  for (const auto& t : tips) {
    // A tip on the frame's edge may be anything that goes on beyond it.
    const cv::Point2f at = t + cv::Point2f(float(box.x - 1), float(box.y - 1));
    if (at.x < EDGE || at.y < EDGE || at.x > frame.width - 1 - EDGE || at.y > frame.height - 1 - EDGE) continue;
    const double len = cv::norm(t - c);
    const cv::Point2f dir = (t - c) / float(len);
    const double reach = len - b.radius;  // beyond the palm circle
    if (reach > MAX_FINGER_LENGTH * b.radius) continue;
    // A finger is narrow all along and does not widen towards its tip (a head on a neck does), and
    // the blob is solid along its axis.
    bool finger = true;
    double near_width = 0;
    for (double share : {0.25, 0.5, 0.75}) {
      const cv::Point2f p = c + dir * float(b.radius + reach * share);
      const double w = width_across(mask, p, dir, 3 * b.radius);
      if (w < 2.0 || w > MAX_FINGER_WIDTH * b.radius) finger = false;
      if (share == 0.25) near_width = w;
      if (share == 0.75 && w > near_width * 1.25 + 1.0) finger = false;
    }
    for (double d = b.radius; finger && d < len - 2; d += 1.0) {
      const cv::Point q(cvRound(c.x + dir.x * d), cvRound(c.y + dir.y * d));
      finger = q.x >= 0 && q.y >= 0 && q.x < mask.cols && q.y < mask.rows && mask.at<uchar>(q);
    }
    if (!finger) continue;
    b.fingers.push_back({t + cv::Point2f(float(box.x - 1), float(box.y - 1)), dir});
  }
  return b;
}

}  // namespace

QString SkinContourHandDetector::name() const { return QString::fromLatin1(SKIN_HAND_DETECTOR_NAME); }

std::optional<HandLandmarks> SkinContourHandDetector::detect(const cv::Mat& rgb) {
  if (rgb.empty() || rgb.type() != CV_8UC3) return std::nullopt;
  cv::Mat frame = rgb;
  if (rgb.cols != GESTURE_FRAME_WIDTH || rgb.rows != GESTURE_FRAME_HEIGHT)
    cv::resize(rgb, frame, cv::Size(GESTURE_FRAME_WIDTH, GESTURE_FRAME_HEIGHT), 0, 0, cv::INTER_AREA);
  cv::Mat ycrcb, mask;
  cv::cvtColor(frame, ycrcb, cv::COLOR_RGB2YCrCb);
  cv::inRange(ycrcb, SKIN_LOW, SKIN_HIGH, mask);
  static const cv::Mat small = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3));
  static const cv::Mat large = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5));
  cv::morphologyEx(mask, mask, cv::MORPH_OPEN, small);
  cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, large);
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);

  std::optional<Blob> hand;
  for (const auto& contour : contours) {
    const double area = cv::contourArea(contour);
    if (area < MIN_BLOB_AREA || area > MAX_BLOB_SHARE * frame.total()) continue;
    // Skin-toned texture (wallpaper, wood) gives ragged blobs; a hand's outline is smooth.
    const double perimeter = cv::arcLength(contour, true);
    if (perimeter * perimeter / (4 * CV_PI * area) > MAX_ROUGHNESS) continue;
    Blob b = examine(contour, frame.size());
    // A blob without a finger (a face, a fist, an arm) is not taken for the hand.
    if (b.fingers.empty()) continue;
    if (!hand || b.area > hand->area) hand = std::move(b);
  }
  if (!hand) return std::nullopt;

  // The index finger: the finger pointing most upwards. The middle finger: another finger pointing up
  // (the nearest one), else folded.
  auto& f = hand->fingers;
  std::sort(f.begin(), f.end(), [](const Finger& a, const Finger& b) { return a.dir.y < b.dir.y; });
  const Finger& index = f.front();
  const float r = float(hand->radius);
  const cv::Point2f index_base = hand->centre + index.dir * r;
  const Finger* middle = nullptr;
  for (size_t k = 1; k < f.size(); ++k) {
    if (f[k].dir.y >= UPWARD) continue;
    if (!middle || cv::norm(f[k].tip - index.tip) < cv::norm(middle->tip - index.tip)) middle = &f[k];
  }
  cv::Point2f middle_base, middle_tip;
  if (middle) {
    middle_base = hand->centre + middle->dir * r;
    middle_tip = middle->tip;
  } else {
    middle_base = index_base + cv::Point2f(-index.dir.y, index.dir.x) * (0.5f * r);
    middle_tip = middle_base + cv::Point2f(0, 0.4f * r);
  }
  const auto norm = [&](cv::Point2f p) { return LandmarkPoint{p.x / frame.cols, p.y / frame.rows}; };
  return HandLandmarks{norm(index_base), norm(index.tip), norm(middle_base), norm(middle_tip)};
}

// ---- The loop ----------------------------------------------------------------------------------

GestureLoop::GestureLoop(GestureLoopHooks hooks) : _hooks(std::move(hooks)) {
  if (!_hooks.feature_on) _hooks.feature_on = [] { return _feature_gesture.load(); };
  if (!_hooks.make_detector) _hooks.make_detector = [] { return std::make_unique<SkinContourHandDetector>(); };
  if (_hooks.error_file.isEmpty()) _hooks.error_file = config_path(QString::fromLatin1(GESTURE_ERROR_FILE));
}

GestureLoop::~GestureLoop() { stop(); }

void GestureLoop::start() {
  std::lock_guard<std::mutex> lock(_lock);
  if (_thread.joinable()) return;
  _stopping = false;
  _running = true;
  _thread = std::thread([this] {
    run_guarded("gesture detection", [this] { _main(); });
    _running = false;
  });
}

void GestureLoop::stop() {
  {
    std::lock_guard<std::mutex> lock(_lock);
    _stopping = true;
  }
  _wake.notify_all();
  if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) _thread.join();
}

bool GestureLoop::_pause(std::chrono::milliseconds ms) {
  if (_hooks.sleep) {
    _hooks.sleep(ms);
    std::lock_guard<std::mutex> lock(_lock);
    return !_stopping;
  }
  std::unique_lock<std::mutex> lock(_lock);
  return !_wake.wait_for(lock, ms, [this] { return _stopping; });
}

double GestureLoop::_now() const {
  if (_hooks.now) return _hooks.now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void GestureLoop::_write_failure(const QString& error) {
  const QString text = _hooks.detector_name + QStringLiteral(" Init Fehler:\n") + error + QStringLiteral("\n\n") +
                       platform::current_stack().join(QLatin1Char('\n')) + QLatin1Char('\n');
  QDir().mkpath(QFileInfo(_hooks.error_file).absolutePath());
  QString why;
  if (!write_file_atomically(_hooks.error_file, text.toUtf8(), &why))
    console(QStringLiteral("⚠️ %1 nicht geschrieben: %2").arg(QFileInfo(_hooks.error_file).fileName(), why));
  console(QStringLiteral("⚠️ Gestenerkennung aus: %1 startet nicht").arg(_hooks.detector_name));
}

void GestureLoop::_main() {
  using std::chrono::milliseconds;
  while (!(_hooks.camera_enabled && _hooks.camera_enabled())) {
    if (!_pause(milliseconds(1000))) return;
  }
  std::unique_ptr<HandLandmarkDetector> detector;
  try {
    detector = _hooks.make_detector();
    if (!detector) throw std::runtime_error("kein Detektor");
  } catch (...) {
    _write_failure(exception_text(std::current_exception()));
    return;
  }
  _ready = true;
  for (;;) {
    milliseconds pause(40);
    const cv::Mat raw = _hooks.camera_enabled() && _hooks.latest_raw_frame ? _hooks.latest_raw_frame() : cv::Mat();
    if (!_hooks.camera_enabled()) {
      _counter.reset();
      pause = milliseconds(500);
    } else if (raw.empty() || raw.type() != CV_8UC3) {
      _counter.reset();
      pause = milliseconds(100);
    } else if (!_hooks.feature_on()) {
      _counter.reset();
      pause = milliseconds(500);
    } else {
      try {
        cv::Mat small, rgb;
        cv::resize(raw, small, cv::Size(GESTURE_FRAME_WIDTH, GESTURE_FRAME_HEIGHT), 0, 0, cv::INTER_AREA);
        cv::cvtColor(small, rgb, cv::COLOR_BGR2RGB);
        const bool present = gesture_present(detector->detect(rgb));
        if (_counter.update(present, _now()) && _hooks.trigger) _hooks.trigger();
      } catch (...) {
        _counter.reset();
        pause = milliseconds(500);
      }
    }
    if (!_pause(pause)) return;
  }
}

}  // namespace orvel
