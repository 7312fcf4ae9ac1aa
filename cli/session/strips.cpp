// Session::RunToFile: a chain of pixel-wise steps in strips of rows. Three
// threads, joined by bounded queues of strips: the reader decodes into
// strips, this thread copies each into a host picture of the strip's rows
// and runs the steps on it (the plugin and the host stay on one thread, in
// order), and the writer encodes the strips' results as they come. A method
// that works on some rows only gets them in each strip's own terms.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/formats/colour.h"
#include "cli/platform/cli_error.h"
#include "cli/session/picture_rows.h"
#include "cli/session/session.h"

namespace xkvcli {

using xkvhost::CallResult;
using xkvhost::EntryKind;
using xkvhost::Obj;
using xkvhost::ParamType;
using xkvhost::Ref;
using xkvhost::Value;

namespace {

// Ends a pipeline thread whose partner has stopped.
struct Stopped {};

// A queue of at most `capacity` items between threads. Closing it wakes
// both sides: Push then fails, and Pop gives what is left, then nothing.
template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  bool Push(T item) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    changed_.notify_all();
    return true;
  }
  std::optional<T> Pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    changed_.notify_all();
    return item;
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
  bool closed_ = false;
};

// Rows `top` to `top + rows - 1` of a picture, as 0xAARRGGBB words, and the
// file's alpha beside them when it has one.
struct Strip {
  std::int32_t top = 0, rows = 0;
  std::vector<std::uint32_t> pixels;
  std::vector<std::uint8_t> alpha;
};
using StripPtr = std::unique_ptr<Strip>;

// Strips waiting for a thread, and the empty ones going back.
struct StripQueue {
  explicit StripQueue(std::size_t count) : full(count), empty(count) {
    for (std::size_t i = 0; i < count; ++i) empty.Push(std::make_unique<Strip>());
  }
  void Close() {
    full.Close();
    empty.Close();
  }
  Channel<StripPtr> full, empty;
};

constexpr std::size_t kStripsInFlight = 4;

// What the reader found in the file's header, and what the session makes of
// it: strips, or the whole picture into `whole` (Started by the session,
// which alone calls the host), or a stop.
struct Header {
  std::int32_t width = 0, height = 0;
  bool alpha = false, rowsInOrder = false;
  PictureMeta meta;
};
struct Decision {
  PictureTarget* whole = nullptr;
  bool stop = false;
};

// The reader's target: rows into strips (or, when the session says so, on
// to the whole picture). Runs on the reading thread.
class StripReader : public PixelTarget {
 public:
  StripReader(std::uint64_t maxPixels, std::string name, StripQueue& queue)
      : maxPixels_(maxPixels), name_(std::move(name)), queue_(queue) {}

  std::promise<Header> header;
  std::promise<Decision> decision;
  std::int32_t stripRows = 1;

  void CheckLimit(std::int64_t width, std::int64_t height) const override {
    CheckPixelLimit(width, height, maxPixels_, name_);
  }
  void Start(std::int32_t width, std::int32_t height, bool alpha) override {
    CheckLimit(width, height);
    width_ = width, height_ = height, alpha_ = alpha;
    header.set_value({width, height, alpha, rowsInOrder, meta});
    started_ = true;
    const Decision d = decision.get_future().get();
    if (d.stop) throw Stopped{};
    whole_ = d.whole;
  }
  std::uint32_t* Row(std::int32_t y) override {
    if (whole_) return whole_->Row(y);
    if (y != next_) Failure("internal error: " + name_ + ": the reader's rows are out of order");
    if (!strip_) {
      std::optional<StripPtr> s = queue_.empty.Pop();
      if (!s) throw Stopped{};
      strip_ = std::move(*s);
      strip_->top = y;
      strip_->rows = std::min(stripRows, height_ - y);
      strip_->pixels.resize(std::size_t(width_) * std::size_t(strip_->rows));
      strip_->alpha.resize(alpha_ ? strip_->pixels.size() : 0);
    }
    return RowOf(y);
  }
  void Done(std::int32_t y) override {
    if (whole_) return whole_->Done(y);
    // As PictureTarget keeps them: the fourth bytes are the alpha, or 0.
    std::uint32_t* row = RowOf(y);
    if (!alpha_) {
      for (std::int32_t x = 0; x < width_; ++x) row[x] &= 0x00FFFFFFu;
    } else {
      std::uint8_t* a = strip_->alpha.data() + std::size_t(y - strip_->top) * std::size_t(width_);
      for (std::int32_t x = 0; x < width_; ++x) a[x] = static_cast<std::uint8_t>(row[x] >> 24);
    }
    next_ = y + 1;
    if (next_ == strip_->top + strip_->rows && !queue_.full.Push(std::move(strip_)))
      throw Stopped{};
  }
  std::uint8_t* Direct(std::size_t* stride) override {
    return whole_ ? whole_->Direct(stride) : nullptr;
  }
  bool started() const { return started_; }
  std::int32_t rowsRead() const { return next_; }

 private:
  std::uint32_t* RowOf(std::int32_t y) {
    return strip_->pixels.data() + std::size_t(y - strip_->top) * std::size_t(width_);
  }
  std::uint64_t maxPixels_;
  std::string name_;
  StripQueue& queue_;
  PictureTarget* whole_ = nullptr;
  StripPtr strip_;
  std::int32_t width_ = 0, height_ = 0, next_ = 0;
  bool alpha_ = false, started_ = false;
};

// The writer's rows, strip after strip. Runs on the writing thread.
class StripWriter : public PixelSource {
 public:
  explicit StripWriter(StripQueue& queue) : queue_(queue) {}
  const std::uint32_t* Row(std::int32_t y) override {
    if (strip_ && y < strip_->top) Failure("internal error: the writer's rows are out of order");
    while (!strip_ || y >= strip_->top + strip_->rows) {
      if (strip_) queue_.empty.Push(std::move(strip_));
      std::optional<StripPtr> s = queue_.full.Pop();
      if (!s) throw Stopped{};
      strip_ = std::move(*s);
    }
    return strip_->pixels.data() + std::size_t(y - strip_->top) * std::size_t(width);
  }
  const std::uint8_t* Rows(std::size_t*) override { return nullptr; }

 private:
  StripQueue& queue_;
  StripPtr strip_;
};

// A thread that runs `body`, keeping what it threw; joined when destroyed.
class Worker {
 public:
  explicit Worker(std::function<void()> body)
      : thread_([this, body = std::move(body)] {
          try {
            body();
          } catch (const Stopped&) {
          } catch (...) {
            error_ = std::current_exception();
          }
        }) {}
  ~Worker() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::exception_ptr error() const { return error_; }

 private:
  std::exception_ptr error_;
  std::thread thread_;
};

bool WorksPixelByPixel(const PreparedStep& s) {
  if (!s.note || !s.note->pixelwise) return false;
  switch (s.kind) {
    case PreparedStep::Kind::Call:
      return (s.entry->kind == EntryKind::PictureMethod || s.entry->kind == EntryKind::Global) &&
             s.entry->decl.result == ParamType::Picture;
    case PreparedStep::Kind::Assign:
      return s.entry->kind == EntryKind::PictureMethod;
    case PreparedStep::Kind::Class:
      // The strip is the source; a setting of any picture would not be cut.
      return s.source_ && s.destination && s.run &&
             std::none_of(
                 s.settings.begin(), s.settings.end(), [](const PreparedStep::Setting& set) {
                   return set.value.param.type == ParamType::Picture ||
                          std::any_of(set.args.begin(), set.args.end(), [](const PreparedArg& a) {
                            return a.param.type == ParamType::Picture;
                          });
                 });
  }
  return false;
}

// The rows [first, last) of the whole picture that lie in the strip of rows
// [top, top + rows), in the strip's terms; empty (first == last) when none.
struct Span {
  std::int64_t first = 0, last = 0;
};
Span InStrip(std::int64_t first, std::int64_t last, std::int32_t top, std::int32_t rows) {
  const std::int64_t a = std::max<std::int64_t>(first, top);
  const std::int64_t b = std::min<std::int64_t>(last, std::int64_t{top} + rows);
  return b > a ? Span{a - top, b - top} : Span{};
}

}  // namespace

// One run of RunToFile.
class StripRun {
 public:
  StripRun(Session& session, const std::vector<PreparedStep>& steps)
      : s_(session), host_(session.host_), steps_(steps) {}

  using Done = Session::Done;
  Session::Ran Run(const std::string& input, OutputFiles& files, const std::string& path,
                   Format format, const OutputChoice& choice, const Done& done,
                   const Session::Working& working, const std::function<void()>& beforeWrite);

 private:
  // Where a picture argument comes from: none (nil), the strip, a picture
  // of loaded_ (0 on), or one that cannot be cut (of another size).
  static constexpr int kNone = -1, kCurrent = -2, kUncut = -3;
  // A step made ready for strips: its arguments, with the pictures among
  // them to be cut per strip.
  struct Bound {
    const PreparedStep* step = nullptr;
    std::vector<Value> values;
    std::vector<int> pictures;  // per argument: kNone, kCurrent or a picture of loaded_
    Value assigned;             // an assignment's value when it is no picture
    int assignedPicture = kNone;
    int top = -1, height = -1;  // the arguments that give its rows
    Obj instance;               // a class step's
    std::int32_t minY = 0, maxY = 0;
    std::vector<Obj> held;
  };

  Session& s_;
  xkvhost::Host& host_;
  const std::vector<PreparedStep>& steps_;
  std::vector<Bound> bound_;
  std::vector<Obj> loaded_;  // pictures that the steps name, read whole
  std::int32_t width_ = 0, height_ = 0;

  bool Bind(const Header& h);
  int PictureArg(const PreparedArg& a, const Header& h);
  Obj RunOn(Bound& b, Ref current, std::int32_t top, std::int32_t rows);
  Obj Cut(Ref picture, std::int32_t top, std::int32_t rows);
  Value PictureValue(int which, Ref current, std::int32_t top, std::int32_t rows,
                     std::vector<Obj>& cuts);
  Obj NewStripPicture(const Strip& strip);
};

bool StripRun::Bind(const Header& h) {
  width_ = h.width, height_ = h.height;
  for (const PreparedStep& p : steps_) {
    Bound b;
    b.step = &p;
    if (p.kind == PreparedStep::Kind::Class) {
      b.instance = s_.NewFilter(p, 0);
      const xkv::RowSpan& rows = p.note->rows;
      if (rows.kind == xkv::RowSpan::Kind::MinAndMaxY) {
        b.minY = host_.GetProperty(b.instance.get(), rows.first).i;
        b.maxY = host_.GetProperty(b.instance.get(), rows.second).i;
      }
      bound_.push_back(std::move(b));
      continue;
    }
    for (std::size_t i = 0; i < p.args.size(); ++i) {
      const PreparedArg& a = p.args[i];
      const bool picture = a.param.type == ParamType::Picture;
      b.pictures.push_back(picture ? PictureArg(a, h) : kNone);
      if (b.pictures.back() == kUncut) return false;
      b.values.push_back(picture ? Value::Nil(ParamType::Picture) : s_.Materialize(a, b.held));
      const xkv::RowSpan& rows = p.note->rows;
      if (rows.kind == xkv::RowSpan::Kind::TopAndHeight) {
        if (a.param.name == rows.first) b.top = static_cast<int>(i);
        if (a.param.name == rows.second) b.height = static_cast<int>(i);
      }
    }
    if (p.note->rows.kind == xkv::RowSpan::Kind::TopAndHeight && (b.top < 0 || b.height < 0))
      return false;
    if (p.kind == PreparedStep::Kind::Assign) {
      if (p.value->param.type == ParamType::Picture) {
        b.assignedPicture = PictureArg(*p.value, h);
        if (b.assignedPicture == kUncut) return false;
      } else {
        b.assigned = s_.Materialize(*p.value, b.held);
      }
    }
    bound_.push_back(std::move(b));
  }
  return true;
}

int StripRun::PictureArg(const PreparedArg& a, const Header& h) {
  if (a.literal.kind == Literal::Kind::Current) return kCurrent;
  if (a.literal.kind == Literal::Kind::Nil) return kNone;
  Obj p = s_.LoadPicture(a.literal.text);
  const xkvhost::PictureInfo info = host_.Info(p.get());
  if (info.width != h.width || info.height != h.height) return kUncut;
  loaded_.push_back(std::move(p));
  return static_cast<int>(loaded_.size() - 1);
}

Obj StripRun::Cut(Ref picture, std::int32_t top, std::int32_t rows) {
  const xkvhost::PictureInfo info = host_.Info(picture);
  Obj cut = host_.NewPicture(info.width, rows, info.depth);
  if (!cut) throw std::bad_alloc();
  const xkvhost::PictureInfo to = host_.Info(cut.get());
  const std::size_t bytes = std::size_t(info.width) * std::size_t(info.depth / 8);
  for (std::int32_t y = 0; y < rows; ++y)
    std::memcpy(host_.Bits(cut.get()) + std::size_t(y) * std::size_t(to.rowBytes),
                host_.Bits(picture) + std::size_t(top + y) * std::size_t(info.rowBytes), bytes);
  return cut;
}

Value StripRun::PictureValue(int which, Ref current, std::int32_t top, std::int32_t rows,
                             std::vector<Obj>& cuts) {
  if (which == kCurrent) return Value::Object(current);
  if (which == kNone) return Value::Nil(ParamType::Picture);
  cuts.push_back(Cut(loaded_[std::size_t(which)].get(), top, rows));
  return Value::Object(cuts.back().get());
}

// The step on the strip picture `current` (rows top to top + rows - 1 of the
// whole): the new picture it gives, or none when it changed `current`.
Obj StripRun::RunOn(Bound& b, Ref current, std::int32_t top, std::int32_t rows) {
  const PreparedStep& p = *b.step;
  if (p.kind == PreparedStep::Kind::Class) {
    host_.SetProperty(b.instance.get(), p.source_->decl.name, Value::Object(current));
    const xkv::RowSpan& span = p.note->rows;
    if (span.kind == xkv::RowSpan::Kind::MinAndMaxY) {
      // The class's rows: from MinY (0 when below) up to MaxY, or to the
      // last row when MaxY is not above MinY or not inside the picture.
      const std::int32_t minY = std::max(b.minY, 0);
      const std::int32_t limit = b.maxY < height_ && b.maxY > minY ? b.maxY : height_;
      const Span in = InStrip(minY, limit, top, rows);
      const bool none = in.first == in.last;
      host_.SetProperty(b.instance.get(), span.first,
                        Value::Int(none ? rows : static_cast<std::int32_t>(in.first)));
      host_.SetProperty(
          b.instance.get(), span.second,
          Value::Int(none || in.last == rows ? 0 : static_cast<std::int32_t>(in.last)));
    }
    return s_.RunFilter(p, b.instance.get());
  }
  std::vector<Obj> cuts;
  std::vector<Value> values = b.values;
  for (std::size_t i = 0; i < values.size(); ++i)
    if (b.pictures[i] != kNone) values[i] = PictureValue(b.pictures[i], current, top, rows, cuts);
  if (b.top >= 0) {
    // The rectangle's rows: from top (0 when above) to top + height,
    // without wrapping, clipped to the picture.
    const std::int64_t first = std::max<std::int64_t>(values[b.top].i, 0);
    const std::int64_t last =
        std::min<std::int64_t>(std::int64_t{values[b.top].i} + values[b.height].i, height_);
    const Span in = InStrip(first, last, top, rows);
    values[b.top].i = static_cast<std::int32_t>(in.first);
    values[b.height].i = static_cast<std::int32_t>(in.last - in.first);
  }
  const xkvhost::CatalogueEntry& e = *p.entry;
  const Ref self = e.kind == EntryKind::PictureMethod ? current : 0;
  if (p.kind == PreparedStep::Kind::Assign) {
    const Value v = p.value->param.type == ParamType::Picture
                        ? PictureValue(b.assignedPicture, current, top, rows, cuts)
                        : b.assigned;
    CallResult r = host_.CallSetter(e, self, values, v);
    if (r.raised) Raised(r);
    return {};
  }
  CallResult r = host_.Call(e, self, values);
  Obj result(&host_, r.value.ref);
  if (r.raised) Raised(r);
  if (!r.found) Failure(StepLabel(p.index, p.source) + "the host could not call " + e.decl.text);
  if (!result) s_.GaveNil(p, current, values);
  return result;
}

Obj StripRun::NewStripPicture(const Strip& strip) {
  const int depth = s_.options_.depth;
  Obj p = host_.NewPicture(width_, strip.rows, depth);
  if (!p)
    Failure("the host cannot make a picture of " + std::to_string(width_) + " x " +
            std::to_string(strip.rows) + " pixels");
  const xkvhost::PictureInfo info = host_.Info(p.get());
  for (std::int32_t y = 0; y < strip.rows; ++y) {
    const std::uint32_t* in = strip.pixels.data() + std::size_t(y) * std::size_t(width_);
    std::uint8_t* out = host_.Bits(p.get()) + std::size_t(y) * std::size_t(info.rowBytes);
    if (depth == 32)
      std::memcpy(out, in, std::size_t(width_) * 4);
    else
      PackRow24(in, out, width_);
  }
  return p;
}

Session::Ran StripRun::Run(const std::string& input, OutputFiles& files, const std::string& path,
                           Format format, const OutputChoice& choice, const Done& done,
                           const Session::Working& working,
                           const std::function<void()>& beforeWrite) {
  const std::string name = input == "-" ? std::string("standard input") : input;
  if (working) working("reading " + name);
  std::unique_ptr<OpenedPicture> opened;
  try {
    opened = s_.OpenPicture(input, name);
  } catch (const std::bad_alloc&) {
    Failure("out of memory reading " + name);
  }
  // The picture whole, as RunSteps and then Write take it.
  auto whole = [&](Obj picture) {
    s_.SetCurrent(std::move(picture));
    s_.RunOnCurrent(steps_, done, working);
    s_.WriteCurrent(files, path, format, choice, working, beforeWrite);
    return Session::Ran::Whole;
  };
  auto reading = [&](const std::function<Obj()>& read) {
    try {
      return read();
    } catch (const std::bad_alloc&) {
      Failure("out of memory reading " + name);
    }
  };
  if (opened->format == Format::Ppic)
    return whole(reading([&] { return s_.ReadBinaryPicture(*opened); }));

  const std::int32_t given = s_.options_.stripRows;
  StripQueue decoded(kStripsInFlight), encoded(kStripsInFlight);
  StripReader reader(s_.options_.maxPixels, opened->name, decoded);
  reader.page = opened->page;
  std::future<Header> headerFuture = reader.header.get_future();
  bool decided = false;
  const FormatInfo* in = Find(opened->format);
  ReadyCodecsForThreads();
  Worker decoding([&] {
    struct Ends {
      StripQueue& q;
      ~Ends() { q.full.Close(); }
    } ends{decoded};
    try {
      in->read(opened->In(), reader);
      if (!reader.started()) Failure("internal error: " + opened->name + ": no picture was read");
    } catch (...) {
      if (!reader.started()) reader.header.set_exception(std::current_exception());
      throw;
    }
  });
  // Whatever happens from here, the reader is told and joined.
  struct Release {
    StripReader& r;
    bool& decided;
    StripQueue& a;
    StripQueue& b;
    Worker& w;
    ~Release() {
      if (!decided) r.decision.set_value({nullptr, true});
      a.Close();
      b.Close();
      w.Join();
    }
  } release{reader, decided, decoded, encoded, decoding};
  auto rethrowReading = [&] {
    decoding.Join();
    if (decoding.error()) reading([&]() -> Obj { std::rethrow_exception(decoding.error()); });
  };

  Header h;
  try {
    h = headerFuture.get();
  } catch (...) {
    decided = true;
    rethrowReading();
    throw;
  }
  PictureMeta meta = h.meta;
  if (meta.orientation == 0) meta.orientation = ExifOrientation(meta.exif);
  bool strips =
      h.rowsInOrder && !meta.zeroAlphaIsOpaque && !(s_.options_.autorotate && meta.orientation > 1);
  if (strips) {
    // A step that cannot be made ready here fails the same way when the
    // picture goes whole, where its failure comes after the reading's.
    try {
      strips = Bind(h);
    } catch (const CliError&) {
      strips = false;
    } catch (const std::bad_alloc&) {
      strips = false;
    }
    if (!strips) bound_.clear(), loaded_.clear();
  }

  if (!strips) {
    PictureTarget target(host_, s_.options_.depth, s_.options_.maxPixels, opened->name, true);
    reading([&] {
      target.Start(h.width, h.height, h.alpha);
      return Obj();
    });
    reader.decision.set_value({&target, false});
    decided = true;
    rethrowReading();
    // The file's facts come from the reader; the alpha plane is the target's.
    PictureMeta read = std::move(reader.meta);
    read.alpha = std::move(target.meta.alpha);
    read.alphaWidth = target.meta.alphaWidth, read.alphaHeight = target.meta.alphaHeight;
    target.meta = std::move(read);
    return whole(reading([&] { return s_.FinishRead(target, opened->name, &s_.input_); }));
  }

  std::unique_ptr<ColourTransform> srgb;
  if (s_.options_.colourToSrgb) {
    srgb = s_.SrgbTransform(meta, s_.options_.depth, opened->name);
    if (srgb) meta.icc.clear();
  }
  s_.input_ = meta;
  const std::int32_t rows =
      given > 0 ? given : std::max<std::int32_t>(1, std::int32_t((1 << 18) / h.width));
  reader.stripRows = std::min(rows, h.height);
  reader.decision.set_value({nullptr, false});
  decided = true;
  if (working) working("reading, running the steps and writing " + name + " in strips");
  if (beforeWrite) beforeWrite();

  const bool inputAlpha = choice.alpha == AlphaOut::Input && h.alpha;
  const bool writeAlpha = choice.alpha == AlphaOut::Picture || inputAlpha;
  const FormatInfo* out = Find(format);
  const PictureMeta outMeta = choice.strip ? PictureMeta{} : OutputMeta(s_.input_, format);
  const bool warns = Session::WarnsIfTransparent(format, choice);
  bool fourthBytesAllZero = true;
  files.Add(path, [&](ByteSink& sink) {
    StripWriter writer(encoded);
    writer.width = h.width, writer.height = h.height, writer.alpha = writeAlpha;
    Worker writing([&] {
      struct Ends {
        StripQueue& q;
        ~Ends() { q.Close(); }
      } ends{encoded};
      out->write(writer, outMeta, choice.write, sink);
    });
    std::exception_ptr failed;
    std::int32_t rowsDone = 0;
    while (std::optional<StripPtr> strip = decoded.full.Pop()) {
      if (!failed) {
        try {
          Obj current = NewStripPicture(**strip);
          if (srgb) s_.RunTransform(*srgb, current.get());
          for (Bound& b : bound_)
            if (Obj next = RunOn(b, current.get(), (*strip)->top, (*strip)->rows))
              current = std::move(next);
          if (warns && fourthBytesAllZero)
            fourthBytesAllZero = FourthBytesAllZero(host_, current.get());
          std::optional<StripPtr> result = encoded.empty.Pop();
          if (!result) throw Stopped{};
          PictureSource source(host_, current.get(), writeAlpha,
                               inputAlpha ? &(*strip)->alpha : nullptr);
          Strip& r = **result;
          r.top = (*strip)->top, r.rows = (*strip)->rows;
          r.pixels.resize((*strip)->pixels.size());
          for (std::int32_t y = 0; y < r.rows; ++y)
            std::memcpy(r.pixels.data() + std::size_t(y) * std::size_t(h.width), source.Row(y),
                        std::size_t(h.width) * 4);
          rowsDone += r.rows;
          if (!encoded.full.Push(std::move(*result))) throw Stopped{};
        } catch (const Stopped&) {
          failed = std::make_exception_ptr(Stopped{});
          encoded.full.Close();
        } catch (...) {
          failed = std::current_exception();
          encoded.full.Close();
        }
      }
      // After a failure the reading goes on to its end: a damaged file is
      // reported before a step's failure, as when the picture goes whole.
      decoded.empty.Push(std::move(*strip));
    }
    encoded.full.Close();
    writing.Join();
    rethrowReading();
    if (failed) {
      try {
        std::rethrow_exception(failed);
      } catch (const Stopped&) {
      }
    }
    if (writing.error()) std::rethrow_exception(writing.error());
    if (rowsDone != h.height) Failure("internal error: " + name + ": rows were left out");
  });
  if (warns && fourthBytesAllZero && h.width > 0 && h.height > 0) s_.WarnTransparent(path);
  for (const PreparedStep& p : steps_) done(p, StepResult{});
  return Session::Ran::InStrips;
}

Session::Ran Session::RunToFile(const std::string& input, const std::string& maskPath,
                                const std::vector<PreparedStep>& steps, OutputFiles& files,
                                const std::string& path, Format format, const OutputChoice& choice,
                                const Done& done, const Working& working,
                                const std::function<void()>& beforeWrite) {
  // A host mask is the whole picture's.
  const FormatInfo* out = Find(format);
  const bool strips = !options_.readFile && maskPath.empty() && out && out->write &&
                      out->writesInOrder &&
                      std::all_of(steps.begin(), steps.end(), WorksPixelByPixel);
  if (!strips) {
    RunSteps(input, maskPath, steps, done, working);
    WriteCurrent(files, path, format, choice, working, beforeWrite);
    return Ran::Whole;
  }
  StripRun run(*this, steps);
  return run.Run(input, files, path, format, choice, done, working, beforeWrite);
}

}  // namespace xkvcli
