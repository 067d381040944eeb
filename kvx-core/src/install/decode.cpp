// BlobDecoder: libzstd streaming decompression (or a plain copy) into a HashingWriter, fed as the
// stored bytes arrive; the frames of a large blob decoded on worker threads.
#include "decode.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, ZSTD_WINDOWLOG_LIMIT_DEFAULT
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "install/hashing_writer.hpp"

namespace kvx {
namespace {

namespace fs = std::filesystem;

// From this size on the writer hashes and writes on a second thread while the stream decoder
// fills its next buffer, and a zstd blob's frames are decoded on worker threads.
constexpr std::uint64_t kBackgroundFrom = 4 * 1024 * 1024;

// libzstd's stream decoder refuses a frame whose window passes this (its default
// ZSTD_d_windowLogMax), but not when it decodes the frame in one pass, nor does
// ZSTD_decompressDCtx: the limit is checked here, for every frame on every path.
constexpr unsigned long long kMaxWindowSize = (1ULL << ZSTD_WINDOWLOG_LIMIT_DEFAULT) + 1;

bool window_allowed(const ZSTD_frameHeader& header) {
  return header.frameType == ZSTD_skippableFrame || header.windowSize <= kMaxWindowSize;
}

std::atomic<std::uint64_t> g_parallel_frames{0};
std::atomic<std::uint64_t> g_stream_frames{0};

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

// The memory of one frame, taken from the process's share without waiting; given back when the
// token goes, however the frame it belongs to ends.
class FrameMemory {
 public:
  static std::optional<FrameMemory> take() {
    std::int64_t left = g_frame_memory.load();
    while (left >= static_cast<std::int64_t>(kFrameBytes)) {
      if (g_frame_memory.compare_exchange_weak(left, left - kFrameBytes)) return FrameMemory();
    }
    return std::nullopt;
  }
  FrameMemory(FrameMemory&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  FrameMemory& operator=(FrameMemory&&) = delete;
  ~FrameMemory() {
    if (held_) g_frame_memory.fetch_add(kFrameBytes);
  }

 private:
  FrameMemory() = default;
  bool held_ = true;
};

// The frames of one blob decoded on worker threads: split off by the caller as their bytes
// arrive, each decoded whole on one worker; one thread hashes them in order into the writer
// while another writes them in order at their offsets. A frame that fails for any reason ends
// the parallel part: it and everything after it go to the stream decoder, which gives the
// failure its text.
class ParallelFrames {
 public:
  struct Frame {
    enum class State { Queued, Decoding, Decoded, Failed, Skipped };
    explicit Frame(FrameMemory taken) : memory(std::move(taken)) {}
    FrameMemory memory;       // first: given back also when the buffers cannot be had
    std::vector<char> input;  // the whole compressed frame
    std::unique_ptr<char[]> output = std::make_unique_for_overwrite<char[]>(kFrameCapacity);
    std::size_t size = 0;      // decoded bytes
    std::uint64_t offset = 0;  // in the output file, once placed
    State state = State::Queued;
    bool placed = false;  // given its offset: it will be hashed and written
    bool hashed = false;
    bool written = false;
  };

  ParallelFrames(HashingWriter& writer, std::uint64_t max_size, unsigned workers)
      : writer_(writer), max_size_(max_size), workers_(workers) {}

  ~ParallelFrames() { stop_threads(); }

  // An unused frame: a free one, a new one while memory is left, else the oldest in flight once
  // it is hashed and written. Nothing once a frame has failed or when none can be had.
  Frame* free_frame() {
    if (!free_.empty()) {
      Frame* f = free_.back();
      free_.pop_back();
      return f;
    }
    if (frames_.size() < workers_ + 3) {
      if (std::optional<FrameMemory> memory = FrameMemory::take()) {
        frames_.push_back(std::make_unique<Frame>(std::move(*memory)));
        return frames_.back().get();
      }
    }
    return take_oldest(true);
  }

  void dispatch(Frame* f) {
    if (threads_.empty()) {
      for (unsigned i = 0; i < workers_; ++i) threads_.emplace_back([this] { decode_frames(); });
      threads_.emplace_back([this] { hash_frames(); });
      threads_.emplace_back([this] { write_frames(); });
    }
    {
      std::lock_guard lock(mutex_);
      f->state = Frame::State::Queued;
      f->placed = f->hashed = f->written = false;
      in_flight_.push_back(f);
      queue_.push_back(f);
    }
    queued_.notify_one();
  }

  // The oldest frame in flight once it is hashed and written, taken out of the flight; with
  // `wait`, waits for it. Nothing when none is in flight, it is not done, or a frame has failed.
  Frame* take_oldest(bool wait) {
    std::unique_lock lock(mutex_);
    if (in_flight_.empty()) return nullptr;
    if (wait) done_.wait(lock, [this] { return finished(in_flight_.front()); });
    Frame* f = in_flight_.front();
    if (!complete(f)) return nullptr;
    in_flight_.pop_front();
    ++front_seq_;
    return f;
  }

  void recycle(Frame* f) { free_.push_back(f); }

  // A frame failed or a write did: no later frame is placed.
  bool halted() {
    std::lock_guard lock(mutex_);
    return halted_;
  }

  // Waits until every frame in flight is done, ends the threads and hands out the frames in
  // order: those hashed and written first, then those the stream decoder is to decode.
  std::vector<Frame*> drain() {
    std::vector<Frame*> all;
    {
      std::unique_lock lock(mutex_);
      done_.wait(lock, [this] {
        return std::all_of(in_flight_.begin(), in_flight_.end(),
                           [this](Frame* f) { return finished(f); });
      });
      all.assign(in_flight_.begin(), in_flight_.end());
      front_seq_ += in_flight_.size();
      in_flight_.clear();
    }
    stop_threads();
    return all;
  }

  // Hashed and written here (once drained): the stream decoder is not to decode it again.
  static bool taken(const Frame* f) { return f->placed; }

  // The first failed write, once the threads have ended.
  const std::optional<CoreError>& write_failure() const { return write_failure_; }

 private:
  bool complete(const Frame* f) const {
    return f->placed && f->hashed && f->written && !write_failure_;
  }
  // Nothing more will happen to it.
  bool finished(const Frame* f) const {
    if (f->placed) return f->hashed && f->written;
    return halted_ && f->state != Frame::State::Queued && f->state != Frame::State::Decoding;
  }
  Frame* at(std::uint64_t seq) const {
    return seq - front_seq_ < in_flight_.size() ? in_flight_[seq - front_seq_] : nullptr;
  }

  void stop_threads() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      halted_ = true;
    }
    for (std::condition_variable* cv : {&queued_, &placed_, &done_}) cv->notify_all();
    threads_.clear();  // joins
  }

  void decode_frames() {
    std::unique_ptr<ZSTD_DCtx, FreeDCtx> dctx(ZSTD_createDCtx());
    std::unique_lock lock(mutex_);
    for (;;) {
      queued_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Frame* f = queue_.front();
      queue_.pop_front();
      if (halted_) {
        f->state = Frame::State::Skipped;
        done_.notify_one();
        continue;
      }
      f->state = Frame::State::Decoding;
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
      const std::uint64_t placed_before = placed_seq_;
      place_decoded();
      if (placed_seq_ != placed_before) placed_.notify_all();
      // Once halted, a frame that is not placed is done when its worker is.
      if (halted_) done_.notify_one();
    }
  }

  // Waits for the placed frame `seq`; nothing once closing.
  Frame* wait_placed(std::unique_lock<std::mutex>& lock, std::uint64_t seq) {
    Frame* f = nullptr;
    placed_.wait(lock, [&] {
      f = at(seq);
      return closing_ || (f && f->placed);
    });
    return closing_ ? nullptr : f;
  }

  void hash_frames() {
    std::unique_lock lock(mutex_);
    while (Frame* f = wait_placed(lock, hash_seq_)) {
      lock.unlock();
      writer_.add_written(f->output.get(), f->size);
      g_parallel_frames.fetch_add(1, std::memory_order_relaxed);
      lock.lock();
      f->hashed = true;
      ++hash_seq_;
      if (f->written) done_.notify_one();
    }
  }

  // One writer, in order: writes of several threads to one file queue on its lock.
  void write_frames() {
    std::unique_lock lock(mutex_);
    while (Frame* f = wait_placed(lock, write_seq_)) {
      const bool failed = write_failure_.has_value();
      lock.unlock();
      Status written = failed ? Status{}
                              : HashingWriter::write_pieces_at(writer_.file(), f->output.get(),
                                                               f->size, f->offset);
      lock.lock();
      if (!written) {
        write_failure_ = std::move(written).error();
        halted_ = true;
      }
      f->written = true;
      ++write_seq_;
      if (f->hashed || halted_) done_.notify_one();
    }
  }

  // Gives the decoded frames after the last placed one their offsets, in order; stops for good
  // at a failed frame or one that would pass the size limit.
  void place_decoded() {
    while (!halted_) {
      Frame* f = at(placed_seq_);
      if (!f) return;
      if (f->state == Frame::State::Failed ||
          (f->state == Frame::State::Decoded && f->size > max_size_ - placed_bytes_)) {
        f->state = Frame::State::Failed;
        halted_ = true;
        return;
      }
      if (f->state != Frame::State::Decoded) return;
      f->offset = placed_bytes_;
      placed_bytes_ += f->size;
      f->placed = true;
      ++placed_seq_;
    }
  }

  HashingWriter& writer_;  // hashed into only by hash_frames while threads run
  const std::uint64_t max_size_;
  const unsigned workers_;
  std::vector<std::unique_ptr<Frame>> frames_;  // every frame of this blob, owned here
  std::vector<Frame*> free_;                    // not in flight; the caller's only

  std::mutex mutex_;
  std::condition_variable queued_;  // a frame for the workers, or closing
  std::condition_variable placed_;  // a frame for the hashing and writing threads, or closing
  std::condition_variable done_;    // a frame in flight may be done
  // Everything below is guarded by mutex_.
  std::deque<Frame*> in_flight_;  // in order; in_flight_[0] is frame number front_seq_
  std::deque<Frame*> queue_;      // waiting for a worker
  std::uint64_t front_seq_ = 0, placed_seq_ = 0, hash_seq_ = 0, write_seq_ = 0;
  std::uint64_t placed_bytes_ = 0;
  std::optional<CoreError> write_failure_;
  bool halted_ = false;  // a frame or a write failed: no later frame is placed
  bool closing_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

}  // namespace

DecodedFrames decoded_frames() {
  return {g_parallel_frames.load(), g_stream_frames.load()};
}

struct BlobDecoder::State {
  State(File out, std::string_view enc, std::uint64_t max_size, const fs::path& name,
        DecodePath path)
      : writer(std::move(out), max_size, max_size >= kBackgroundFrom),
        zstd(enc == "zstd"),
        max_size(max_size),
        name(display_path(name)) {
    const unsigned cpus = std::min(processor_count(), 4u);
    const bool frames = path == DecodePath::Frames ||
                        (path == DecodePath::Automatic && max_size >= kBackgroundFrom && cpus >= 2);
    if (zstd && frames)
      parallel = std::make_unique<ParallelFrames>(writer, max_size, std::max(cpus, 2u));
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

  // A fresh stream decoder; the last one's buffers go first.
  Status start_zstd() {
    dctx.reset();
    dctx.reset(ZSTD_createDCtx());
    if (!dctx) return corrupt("out of memory");
    for (std::size_t rc :
         {ZSTD_initDStream(dctx.get()), ZSTD_DCtx_loadDictionary(dctx.get(), nullptr, 0)}) {
      if (ZSTD_isError(rc)) return corrupt(ZSTD_getErrorName(rc));
    }
    return {};
  }

  // One call of the stream decoder, its output taken by the writer.
  Status decompress(ZSTD_inBuffer& in, std::size_t& rc) {
    // Decoded straight into the writer's buffer: no piece is copied on the way.
    auto room = writer.space();
    KVX_TRY(room);
    ZSTD_outBuffer out{room->data(), room->size(), 0};
    rc = ZSTD_decompressStream(dctx.get(), &out, &in);
    if (ZSTD_isError(rc)) return corrupt(ZSTD_getErrorName(rc));
    output_full = out.pos == out.size;
    return emit(out.pos);
  }

  // Gathers the next frame's header from `in` and hands it to a fresh decoder on its own:
  // libzstd then never decodes the frame in one pass (whose texts for damage differ from the
  // stream's, and which skips the window limit), and its buffers, whose sizes decide some texts
  // for damage, are the frame's own and not those left by earlier frames. False while the
  // header is still incomplete.
  Result<bool> start_frame(ZSTD_inBuffer& in) {
    ZSTD_frameHeader header;
    std::size_t need;
    while ((need = ZSTD_getFrameHeader(&header, this->header.data(), this->header.size())) > 0 &&
           !ZSTD_isError(need)) {
      if (in.pos == in.size) return false;
      const std::size_t n = std::min(need - this->header.size(), in.size - in.pos);
      this->header.append(static_cast<const char*>(in.src) + in.pos, n);
      in.pos += n;
    }
    // A header libzstd refuses goes to the decoder, which names the fault.
    if (!ZSTD_isError(need) && !window_allowed(header))
      return corrupt(ZSTD_getErrorString(ZSTD_error_frameParameter_windowTooLarge));
    KVX_TRY(start_zstd());
    ZSTD_inBuffer head{this->header.data(), this->header.size(), 0};
    std::size_t rc = 0;
    while (head.pos < head.size) KVX_TRY(decompress(head, rc));
    this->header.clear();
    in_frame = true;
    if (rc == 0) end_frame();  // a frame of nothing but its header
    return true;
  }

  void end_frame() {
    in_frame = false;
    output_full = false;
    ended_frame = true;
    g_stream_frames.fetch_add(1, std::memory_order_relaxed);
  }

  Status feed_zstd(std::string_view piece) {
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    output_full = false;
    while (in.pos < in.size || (in_frame && output_full)) {
      if (!in_frame) {
        auto started = start_frame(in);
        KVX_TRY(started);
        if (!*started) return {};
        continue;
      }
      std::size_t rc = 0;
      KVX_TRY(decompress(in, rc));
      // 0: the frame is decoded and flushed; a full output may hold back more of it.
      if (rc == 0) end_frame();
    }
    return {};
  }

  // The input so far ends exactly where a frame ends.
  bool at_frame_end() const { return ended_frame && !in_frame && header.empty(); }

  using Frame = ParallelFrames::Frame;

  // Splits the stored bytes into whole frames and hands them to the workers. Anything the
  // workers cannot take goes to the stream decoder from there on.
  Status feed_frames(std::string_view piece) {
    if (pending_at > 0 && pending_at * 2 >= pending.size()) {
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pending_at));
      pending_at = 0;
    }
    pending.insert(pending.end(), piece.begin(), piece.end());
    while (Frame* f = parallel->take_oldest(false)) parallel->recycle(f);
    if (parallel->halted()) return to_stream();
    for (;;) {
      const char* at = pending.data() + pending_at;
      const std::size_t available = pending.size() - pending_at;
      if (available == 0) return {};
      ZSTD_frameHeader header;
      const std::size_t need = ZSTD_getFrameHeader(&header, at, available);
      if (ZSTD_isError(need) || (need == 0 && !window_allowed(header))) return to_stream();
      if (need > 0) return {};  // the rest of the header has not arrived yet
      // The content size a header may declare tells a large frame early.
      if (header.frameType != ZSTD_skippableFrame &&
          header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN &&
          header.frameContentSize > kFrameCapacity)
        return to_stream();
      const std::size_t n = ZSTD_findFrameCompressedSize(at, available);
      if (ZSTD_isError(n)) {
        if (ZSTD_getErrorCode(n) == ZSTD_error_srcSize_wrong && available <= kFrameInputCapacity)
          return {};  // the frame's end has not arrived yet
        return to_stream();
      }
      if (n > kFrameInputCapacity) return to_stream();
      Frame* f = parallel->free_frame();
      if (!f) return to_stream();
      f->input.assign(at, at + n);
      pending_at += n;
      parallel->dispatch(f);
      ended_frame = true;
    }
  }

  // Ends the parallel part: the frames hashed and written stay, the first that is not and
  // everything after it go to the stream decoder.
  Status to_stream() { return hand_over(parallel->drain()); }

  Status hand_over(const std::vector<Frame*>& frames) {
    const std::unique_ptr<ParallelFrames> ending = std::move(parallel);
    if (ending->write_failure()) return *ending->write_failure();
    std::size_t i = 0;
    while (i < frames.size() && ParallelFrames::taken(frames[i])) ++i;
    for (; i < frames.size(); ++i)
      KVX_TRY(feed_zstd(std::string_view(frames[i]->input.data(), frames[i]->input.size())));
    const std::vector<char> rest = std::exchange(pending, {});
    const std::size_t from = std::exchange(pending_at, 0);
    return feed_zstd(std::string_view(rest.data() + from, rest.size() - from));
  }

  Status finish_frames() {
    const std::vector<Frame*> frames = parallel->drain();
    if (std::all_of(frames.begin(), frames.end(), ParallelFrames::taken) &&
        !parallel->write_failure() && pending_at == pending.size()) {
      parallel.reset();
      return {};
    }
    return hand_over(frames);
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
  std::string header;        // the next frame's header while it arrives
  bool in_frame = false;     // the decoder holds the current frame's header
  bool ended_frame = false;  // some frame has ended
  bool output_full = false;  // the last call filled its output: more of the frame may wait
  bool oversize = false;
  std::optional<CoreError> failure;  // the first error: every later call returns it
  // While the blob's frames are decoded in parallel; goes before the writer it writes through.
  std::unique_ptr<ParallelFrames> parallel;
  std::vector<char> pending;  // stored bytes not yet split into a frame, from pending_at on
  std::size_t pending_at = 0;
};

BlobDecoder::BlobDecoder(File out, std::string_view enc, std::uint64_t max_size,
                         const fs::path& name, DecodePath path)
    : state_(std::make_unique<State>(std::move(out), enc, max_size, name, path)) {}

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
  if (s.zstd && !s.at_frame_end()) return s.corrupt("incomplete frame");
  auto finished = s.writer.finish();
  KVX_TRY(finished.earlier);
  KVX_TRY(finished.last);
  KVX_TRY(s.writer.file().close());
  return DecodedBlob{s.writer.finish_hex(), s.writer.count(), false};
}

}  // namespace kvx
