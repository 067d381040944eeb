// BlobDecoder: libzstd streaming decompression (or a plain copy) into a HashingWriter, fed as the
// stored bytes arrive.
#include "decode.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "install/hashing_writer.hpp"

namespace kvx {
namespace {

namespace fs = std::filesystem;

// From this size on a second thread hashes and writes while the first decodes.
constexpr std::uint64_t kBackgroundFrom = 4 * 1024 * 1024;

struct FreeDCtx {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Frames decoded in parallel: at most this many decoded bytes each, a larger frame (or one that
// does not fit the memory left) is decoded by the stream decoder, as is everything after it.
constexpr std::size_t kFrameCapacity = 4 * 1024 * 1024;
constexpr std::size_t kFrameInputCapacity = ZSTD_COMPRESSBOUND(kFrameCapacity);
constexpr std::size_t kFrameBytes = kFrameCapacity + kFrameInputCapacity;
// Shared by every fetch of the process, so that six of them in flight stay within the install's
// memory budget beside their stream decoders and writers.
constexpr std::int64_t kFrameMemory = 5 * kFrameBytes;
std::atomic<std::int64_t> g_frame_memory{kFrameMemory};

bool take_frame_memory() {
  std::int64_t left = g_frame_memory.load();
  while (left >= static_cast<std::int64_t>(kFrameBytes)) {
    if (g_frame_memory.compare_exchange_weak(left, left - kFrameBytes)) return true;
  }
  return false;
}

// The frames of one blob decoded on worker threads: split off as their bytes arrive, each frame
// decoded whole on one thread and written at its offset once the frames before it are decoded;
// the caller hashes them in order. A frame that fails for any reason ends the parallel part: it
// and everything after it go to the stream decoder, which gives the failure its text.
class ParallelFrames {
 public:
  struct Frame {
    enum class State { Queued, Decoded, Placed, Written, Failed, Skipped };
    std::vector<char> input;  // the whole compressed frame
    std::unique_ptr<char[]> output = std::make_unique_for_overwrite<char[]>(kFrameCapacity);
    std::size_t size = 0;      // decoded bytes
    std::uint64_t offset = 0;  // in the output file, once placed
    std::uint64_t seq = 0;     // its place among the blob's frames
    State state = State::Queued;
    bool done() const {
      return state == State::Written || state == State::Failed || state == State::Skipped;
    }
  };

  ParallelFrames(const File& out, std::uint64_t max_size, unsigned workers)
      : out_(out), max_size_(max_size), workers_(workers) {}

  ~ParallelFrames() {
    stop_workers();
    for (std::size_t i = 0; i < frames_.size(); ++i) g_frame_memory.fetch_add(kFrameBytes);
  }

  // An unused frame: a free one, a new one while memory is left, else the oldest in flight once
  // it is done (handed to `take` first). Nothing when none can be had.
  template <typename Take>
  Frame* free_frame(Take&& take) {
    if (!free_.empty()) {
      Frame* f = free_.back();
      free_.pop_back();
      return f;
    }
    if (frames_.size() < workers_ + 2 && take_frame_memory()) {
      frames_.push_back(std::make_unique<Frame>());
      return frames_.back().get();
    }
    Frame* oldest = wait_oldest();
    if (!oldest || oldest->state != Frame::State::Written) return nullptr;
    take(*oldest);
    pop_oldest();
    return oldest;
  }

  void dispatch(Frame* f) {
    if (threads_.empty()) {
      for (unsigned i = 0; i < workers_; ++i) threads_.emplace_back([this] { work(); });
    }
    {
      std::lock_guard lock(mutex_);
      f->seq = next_seq_++;
      f->state = Frame::State::Queued;
      in_flight_.push_back(f);
      queue_.push_back(f);
    }
    changed_.notify_all();
  }

  // The oldest frame in flight if it is done, else nothing; never waits.
  Frame* oldest_done() {
    std::lock_guard lock(mutex_);
    if (in_flight_.empty() || !in_flight_.front()->done()) return nullptr;
    return in_flight_.front();
  }

  // Waits for the oldest frame in flight to be done; nothing when none is in flight.
  Frame* wait_oldest() {
    std::unique_lock lock(mutex_);
    if (in_flight_.empty()) return nullptr;
    changed_.wait(lock, [this] { return in_flight_.front()->done(); });
    return in_flight_.front();
  }

  void pop_oldest() {
    std::lock_guard lock(mutex_);
    in_flight_.pop_front();
    ++front_seq_;
  }

  void recycle(Frame* f) { free_.push_back(f); }

  // Waits until every frame in flight is done and hands them out in order.
  std::vector<Frame*> drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] {
      return std::all_of(in_flight_.begin(), in_flight_.end(), [](Frame* f) { return f->done(); });
    });
    std::vector<Frame*> all(in_flight_.begin(), in_flight_.end());
    front_seq_ += in_flight_.size();
    in_flight_.clear();
    return all;
  }

  void stop_workers() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      halted_ = true;
    }
    changed_.notify_all();
    threads_.clear();  // joins
  }

 private:
  void work() {
    std::unique_ptr<ZSTD_DCtx, FreeDCtx> dctx(ZSTD_createDCtx());
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Frame* f = queue_.front();
      queue_.pop_front();
      if (halted_) {
        f->state = Frame::State::Skipped;
        changed_.notify_all();
        continue;
      }
      lock.unlock();
      // Without a context the frame fails here and the stream decoder tells why.
      const std::size_t rc = dctx ? ZSTD_decompressDCtx(dctx.get(), f->output.get(), kFrameCapacity,
                                                        f->input.data(), f->input.size())
                                  : 0;
      lock.lock();
      if (!dctx || ZSTD_isError(rc)) {
        f->state = Frame::State::Failed;
      } else {
        f->state = Frame::State::Decoded;
        f->size = rc;
      }
      place_decoded();
      changed_.notify_all();
      changed_.wait(lock, [&] { return f->state != Frame::State::Decoded || halted_; });
      if (f->state == Frame::State::Placed) {
        lock.unlock();
        Status written = HashingWriter::write_pieces_at(out_, f->output.get(), f->size, f->offset);
        lock.lock();
        f->state = written ? Frame::State::Written : Frame::State::Failed;
        if (!written) halted_ = true;
      } else if (f->state == Frame::State::Decoded) {
        f->state = Frame::State::Skipped;
      }
      changed_.notify_all();
    }
  }

  // Gives the decoded frames after the last placed one their offsets, in order; stops for good
  // at a failed frame or one that would pass the size limit.
  void place_decoded() {
    while (!halted_ && placed_seq_ - front_seq_ < in_flight_.size()) {
      Frame* f = in_flight_[placed_seq_ - front_seq_];
      if (f->state == Frame::State::Failed ||
          (f->state == Frame::State::Decoded && f->size > max_size_ - placed_bytes_)) {
        f->state = Frame::State::Failed;
        halted_ = true;
        return;
      }
      if (f->state != Frame::State::Decoded) return;
      f->offset = placed_bytes_;
      placed_bytes_ += f->size;
      f->state = Frame::State::Placed;
      ++placed_seq_;
    }
  }

  const File& out_;
  const std::uint64_t max_size_;
  const unsigned workers_;
  std::vector<std::unique_ptr<Frame>> frames_;  // every frame of this blob, owned here
  std::vector<Frame*> free_;                    // not in flight; the caller's only

  std::mutex mutex_;
  std::condition_variable changed_;
  // Everything below is guarded by mutex_.
  std::deque<Frame*> in_flight_;  // in order; the caller takes the oldest once done
  std::deque<Frame*> queue_;      // waiting for a worker
  std::uint64_t next_seq_ = 0, front_seq_ = 0, placed_seq_ = 0;
  std::uint64_t placed_bytes_ = 0;
  bool halted_ = false;  // a frame failed: no later frame is placed
  bool closing_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

}  // namespace

struct BlobDecoder::State {
  State(File out, std::string_view enc, std::uint64_t max_size, const fs::path& name)
      : writer(std::move(out), max_size, max_size >= kBackgroundFrom),
        zstd(enc == "zstd"),
        max_size(max_size),
        name(display_path(name)) {
    const unsigned workers = std::min(processor_count(), 4u);
    if (zstd && max_size >= kBackgroundFrom && workers >= 2)
      parallel = std::make_unique<ParallelFrames>(writer.file(), max_size, workers);
  }

  CoreError corrupt(std::string_view text) const {
    return CoreError::bad_data("corrupt download " + name + ": " + std::string(text));
  }

  // Takes `size` bytes just placed in the writer's space, unless they pass the limit.
  Status emit(std::size_t size) {
    if (size > max_size - writer.count()) {
      oversize = true;
      return CoreError::integrity("decoded output larger than " + std::to_string(max_size) +
                                  " bytes");
    }
    writer.commit(size);
    return {};
  }

  Status start_zstd() {
    dctx.reset(ZSTD_createDCtx());
    if (!dctx) return corrupt("out of memory");
    for (std::size_t rc :
         {ZSTD_initDStream(dctx.get()), ZSTD_DCtx_loadDictionary(dctx.get(), nullptr, 0)}) {
      if (ZSTD_isError(rc)) return corrupt(ZSTD_getErrorName(rc));
    }
    return {};
  }

  Status feed_zstd(std::string_view piece) {
    if (!dctx) KVX_TRY(start_zstd());
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    bool output_pending = false;
    while (in.pos < in.size || output_pending) {
      if (frame_done && in.pos < in.size) {
        // Another frame follows: decode it with the same parameters.
        ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_only);
        frame_done = false;
      }
      // Decoded straight into the writer's buffer: no piece is copied on the way.
      auto room = writer.space();
      KVX_TRY(room);
      ZSTD_outBuffer out{room->data(), room->size(), 0};
      const std::size_t rc = ZSTD_decompressStream(dctx.get(), &out, &in);
      if (ZSTD_isError(rc)) return corrupt(ZSTD_getErrorName(rc));
      KVX_TRY(emit(out.pos));
      // 0: the frame is decoded and flushed; a full output may hold back more of it.
      frame_done = rc == 0;
      output_pending = !frame_done && out.pos == out.size;
    }
    return {};
  }

  using Frame = ParallelFrames::Frame;

  void take_written(const Frame& f) { writer.add_written(f.output.get(), f.size); }

  // Splits the stored bytes into whole frames and hands them to the workers; hashes the frames
  // written so far. Anything the workers cannot take goes to the stream decoder from there on.
  Status feed_frames(std::string_view piece) {
    if (pending_at > 0 && pending_at * 2 >= pending.size()) {
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pending_at));
      pending_at = 0;
    }
    pending.insert(pending.end(), piece.begin(), piece.end());
    while (Frame* f = parallel->oldest_done()) {
      if (f->state != Frame::State::Written) return to_stream(parallel->drain());
      take_written(*f);
      parallel->pop_oldest();
      parallel->recycle(f);
    }
    // A header is at most this long; the content size it may declare tells a large frame early.
    constexpr std::size_t kFrameHeaderMax = 18;
    for (;;) {
      const char* at = pending.data() + pending_at;
      const std::size_t available = pending.size() - pending_at;
      if (available == 0) return {};
      if (available >= kFrameHeaderMax) {
        const unsigned long long content = ZSTD_getFrameContentSize(at, available);
        if (content != ZSTD_CONTENTSIZE_UNKNOWN && content != ZSTD_CONTENTSIZE_ERROR &&
            content > kFrameCapacity)
          return to_stream(parallel->drain());
      }
      const std::size_t n = ZSTD_findFrameCompressedSize(at, available);
      if (ZSTD_isError(n)) {
        if (ZSTD_getErrorCode(n) == ZSTD_error_srcSize_wrong && available <= kFrameInputCapacity)
          return {};  // the frame's end has not arrived yet
        return to_stream(parallel->drain());
      }
      if (n > kFrameInputCapacity) return to_stream(parallel->drain());
      Frame* f = parallel->free_frame([this](const Frame& done) { take_written(done); });
      if (!f) return to_stream(parallel->drain());
      f->input.assign(at, at + n);
      pending_at += n;
      parallel->dispatch(f);
      any_frame = true;
    }
  }

  // Ends the parallel part: the frames written in order are taken, the first that is not and
  // everything after it go to the stream decoder.
  Status to_stream(std::vector<Frame*> frames) {
    const std::unique_ptr<ParallelFrames> ending = std::move(parallel);
    ending->stop_workers();
    std::size_t i = 0;
    for (; i < frames.size() && frames[i]->state == Frame::State::Written; ++i)
      take_written(*frames[i]);
    for (; i < frames.size(); ++i)
      KVX_TRY(feed_zstd(std::string_view(frames[i]->input.data(), frames[i]->input.size())));
    const std::vector<char> rest = std::exchange(pending, {});
    const std::size_t from = std::exchange(pending_at, 0);
    return feed_zstd(std::string_view(rest.data() + from, rest.size() - from));
  }

  Status finish_frames() {
    std::vector<Frame*> frames = parallel->drain();
    const bool all_written = std::all_of(frames.begin(), frames.end(), [](const Frame* f) {
      return f->state == Frame::State::Written;
    });
    if (!all_written || pending_at < pending.size()) return to_stream(std::move(frames));
    for (const Frame* f : frames) take_written(*f);
    frame_done = any_frame;
    parallel.reset();
    return {};
  }

  Status feed_copy(std::string_view piece) {
    while (!piece.empty()) {
      auto room = writer.space();
      KVX_TRY(room);
      const std::size_t n = std::min(room->size(), piece.size());
      std::copy_n(piece.data(), n, room->data());
      KVX_TRY(emit(n));
      piece.remove_prefix(n);
    }
    return {};
  }

  HashingWriter writer;
  const bool zstd;
  const std::uint64_t max_size;
  const std::string name;
  std::unique_ptr<ZSTD_DCtx, FreeDCtx> dctx;
  bool frame_done = false;  // the last frame ended exactly where the input fed so far ends
  bool oversize = false;
  std::optional<CoreError> failure;  // the first error: every later call returns it
  // While the blob's frames are decoded in parallel; goes before the writer it writes through.
  std::unique_ptr<ParallelFrames> parallel;
  std::vector<char> pending;  // stored bytes not yet split into a frame, from pending_at on
  std::size_t pending_at = 0;
  bool any_frame = false;
};

BlobDecoder::BlobDecoder(File out, std::string_view enc, std::uint64_t max_size,
                         const fs::path& name)
    : state_(std::make_unique<State>(std::move(out), enc, max_size, name)) {}

BlobDecoder::~BlobDecoder() = default;

bool BlobDecoder::oversize() const {
  return state_->oversize;
}

Status BlobDecoder::feed(std::string_view piece) {
  State& s = *state_;
  if (s.failure) return *s.failure;
  Status fed = s.parallel ? s.feed_frames(piece) : s.zstd ? s.feed_zstd(piece) : s.feed_copy(piece);
  if (!fed) s.failure = fed.error();
  return fed;
}

Result<DecodedBlob> BlobDecoder::finish() {
  State& s = *state_;
  if (!s.failure && s.parallel) {
    if (Status ended = s.finish_frames(); !ended) s.failure = ended.error();
  }
  if (s.oversize) return DecodedBlob{{}, s.max_size + 1, true};
  if (s.failure) return *s.failure;
  if (s.zstd && !s.frame_done) return s.corrupt("incomplete frame");
  auto finished = s.writer.finish();
  KVX_TRY(finished.earlier);
  KVX_TRY(finished.last);
  KVX_TRY(s.writer.file().close());
  return DecodedBlob{s.writer.finish_hex(), s.writer.count(), false};
}

Result<DecodedBlob> decode_blob(const fs::path& part, const fs::path& decoded, std::string_view enc,
                                std::uint64_t max_size) {
  auto in = File::open(part);
  KVX_TRY(in);
  auto out = File::create(decoded);
  KVX_TRY(out);
  BlobDecoder decoder(std::move(*out), enc, max_size, part);
  std::vector<char> buffer(ZSTD_DStreamInSize());
  for (;;) {
    auto n = in->read(buffer.data(), buffer.size());
    KVX_TRY(n);
    if (*n == 0) break;
    if (auto fed = decoder.feed(std::string_view(buffer.data(), *n)); !fed) {
      if (decoder.oversize()) break;
      return std::move(fed).error();
    }
  }
  return decoder.finish();
}

}  // namespace kvx
