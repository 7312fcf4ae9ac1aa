// OpenCV doing the jobs of our methods on the same pixels, one thread, each
// call making a fresh destination as ours makes a new picture.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/cases.h"

namespace xkvbench {

using namespace xkvhost;

namespace {

// Wraps the host's pixels without copying them, so the picture must outlive the view. The row
// length is passed on because host rows may be padded.
cv::Mat View(Host& h, Ref picture) {
  const PictureInfo info = h.Info(picture);
  return cv::Mat(info.height, info.width, info.depth == 32 ? CV_8UC4 : CV_8UC3, h.Bits(picture),
                 static_cast<std::size_t>(info.rowBytes));
}

}  // namespace

void AddPeers(Host& h, const Source& s, std::vector<Case>& out) {
  if (s.depth != 32) return;
  cv::setNumThreads(1);
  // The cases keep this pointer and a reference to the host, so both must outlive them.
  const Source* sp = &s;
  const std::int64_t pixels = std::int64_t(s.size) * s.size;
  // A peer: its body gets the source and the two companions as images.
  using Body = std::function<void(const cv::Mat&, const cv::Mat&, const cv::Mat&)>;
  // Appends one case, named for example "peer:max/2048/random". newResult keeps its default,
  // false.
  auto add = [&](const std::string& name, Body body) {
    out.push_back({"peer:" + name + s.Suffix(), pixels,
                   [&h, sp, body]() -> std::function<void()> {
                     // The views are made in prepare, outside the timing; the call copies only the
                     // small image headers, which share the same pixels.
                     const cv::Mat a = View(h, sp->picture.get()), b = View(h, sp->other.get()),
                                   c = View(h, sp->third.get());
                     return [a, b, c, body] { body(a, b, c); };
                   },
                   s.size});
  };
  // The middle pixel's colour, so that the inRange cases match at least one pixel.
  const cv::Vec4b present = View(h, s.picture.get()).at<cv::Vec4b>(s.size / 2, s.size / 2);
  add("bitwise_not", [](const cv::Mat& a, const cv::Mat&, const cv::Mat&) {
    cv::Mat d;
    cv::bitwise_not(a, d);
  });
  // One table per channel: 200 becomes 55 in the first, 156 in the second, 255 (capped from 300)
  // in the third and stays 200 in the fourth.
  cv::Mat lut(1, 256, CV_8UC4);
  for (int i = 0; i < 256; ++i)
    lut.at<cv::Vec4b>(0, i) = cv::Vec4b(255 - i, i * i / 255, std::min(255, i * 3 / 2), i);
  add("LUT", [lut](const cv::Mat& a, const cv::Mat&, const cv::Mat&) {
    cv::Mat d;
    cv::LUT(a, lut, d);
  });
  add("convertTo", [](const cv::Mat& a, const cv::Mat&, const cv::Mat&) {
    cv::Mat d;
    // -1 keeps the 8-bit depth. Each channel, the fourth included, becomes 1.2 × value - 10,
    // saturated: 100 gives 110, 250 gives 255 and 5 gives 0.
    a.convertTo(d, -1, 1.2, -10);
  });
  add("max", [](const cv::Mat& a, const cv::Mat& b, const cv::Mat&) {
    cv::Mat d;
    cv::max(a, b, d);
  });
  add("mixChannels", [](const cv::Mat& a, const cv::Mat& b, const cv::Mat&) {
    // mixChannels does not allocate its destination, so it is made first.
    cv::Mat d(a.size(), CV_8UC4);
    const cv::Mat in[] = {a, b};
    // Pairs of source and destination channel. The inputs are numbered on from each other, so 6 is
    // channel 2 of b.
    const int fromTo[] = {0, 0, 1, 1, 6, 2, 3, 3};  // red from the second
    cv::mixChannels(in, 2, &d, 1, fromTo, 4);
  });
  {
    // Planes taken from the three pictures beforehand, as merge wants them.
    auto planes = std::make_shared<std::vector<cv::Mat>>();
    const cv::Mat a = View(h, s.picture.get()), b = View(h, s.other.get()),
                  c = View(h, s.third.get());
    cv::Mat p[4];
    cv::extractChannel(b, p[0], 0);
    cv::extractChannel(c, p[1], 1);
    cv::extractChannel(a, p[2], 2);
    p[3] = cv::Mat::zeros(a.size(), CV_8UC1);
    // Copies only the headers; the shared vector keeps the planes alive for as long as a copy of
    // the case exists.
    planes->assign(p, p + 4);
    add("merge", [planes](const cv::Mat&, const cv::Mat&, const cv::Mat&) {
      cv::Mat d;
      cv::merge(*planes, d);
    });
  }
  // The fourth channel runs from 0 to 255, so a pixel matches by its colour whatever that channel
  // holds.
  const cv::Scalar lo(present[0], present[1], present[2], 0),
      hi(present[0], present[1], present[2], 255);
  add("inRange+setTo", [lo, hi](const cv::Mat& a, const cv::Mat&, const cv::Mat&) {
    // The clone takes the fill, which leaves the source as it was for the next call and the other
    // cases.
    cv::Mat mask, d = a.clone();
    cv::inRange(a, lo, hi, mask);
    d.setTo(cv::Scalar(255, 255, 255, 0), mask);
  });
  add("inRange+countNonZero", [lo, hi](const cv::Mat& a, const cv::Mat&, const cv::Mat&) {
    cv::Mat mask;
    cv::inRange(a, lo, hi, mask);
    // A write to a volatile has to be carried out, so the count cannot be dropped as unused.
    volatile int n = cv::countNonZero(mask);
    (void)n;
  });
  add("calcHist", [](const cv::Mat& a, const cv::Mat&, const cv::Mat&) {
    const int bins = 256;
    // The upper end is exclusive: 256 lets the value 255 into the last bin.
    const float range[] = {0, 256};
    const float* ranges[] = {range};
    // A separate pass for each colour channel; the fourth is not counted.
    for (int ch = 0; ch < 3; ++ch) {
      cv::Mat hist;
      cv::calcHist(&a, 1, &ch, cv::Mat(), hist, 1, &bins, ranges);
    }
  });
  // Each row makes one output channel from blue, green, red and alpha, in that order; the last row
  // keeps alpha. For white, blue becomes 0.937 × 255, about 239, while red would be about 344 and
  // saturates at 255.
  const cv::Matx44f sepia(0.131f, 0.534f, 0.272f, 0, 0.168f, 0.686f, 0.349f, 0, 0.189f, 0.769f,
                          0.393f, 0, 0, 0, 0, 1);
  add("transform", [sepia](const cv::Mat& a, const cv::Mat&, const cv::Mat&) {
    cv::Mat d;
    cv::transform(a, d, sepia);
  });
  add("cvtColor_BGRA2RGB", [](const cv::Mat& a, const cv::Mat&, const cv::Mat&) {
    cv::Mat d;
    cv::cvtColor(a, d, cv::COLOR_BGRA2RGB);
  });
  {
    // The three-channel input is converted once, here, so that the case times only the way back.
    auto rgb = std::make_shared<cv::Mat>();
    cv::cvtColor(View(h, s.picture.get()), *rgb, cv::COLOR_BGRA2RGB);
    add("cvtColor_RGB2BGRA", [rgb](const cv::Mat&, const cv::Mat&, const cv::Mat&) {
      cv::Mat d;
      cv::cvtColor(*rgb, d, cv::COLOR_RGB2BGRA);
    });
  }
}

}  // namespace xkvbench
