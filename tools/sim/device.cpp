// The simulated device's thread, its output queue and records, and the
// trace format.
#include "sim/device.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

#include "sim/reply.h"

namespace mirdaflux::sim {

namespace {

// How long to stay off a line that reports a hang-up (no client end open and
// no keeper), instead of spinning on it.
constexpr auto kHangupPause = std::chrono::milliseconds(20);

// Reads errno, so it has to be called before any other call can change it.
std::string Errno(const char* what) { return std::string(what) + ": " + strerror(errno); }

// Drops from the front, where the oldest items are; a max of 0 leaves the deque empty.
template <typename T>
void TrimFront(std::deque<T>* d, size_t max) {
  while (d->size() > max) d->pop_front();
}

}  // namespace

Action Action::Send(std::vector<uint8_t> bytes, uint32_t delay_ms) {
  Action a;
  a.kind = Kind::kSend;
  a.bytes = std::move(bytes);
  a.delay_ms = delay_ms;
  return a;
}

Action Action::Burst(std::vector<std::vector<uint8_t>> blocks, bool repeat_until_eot,
                     uint32_t delay_ms) {
  Action a;
  a.kind = Kind::kBurst;
  a.blocks = std::move(blocks);
  a.repeat_until_eot = repeat_until_eot;
  a.delay_ms = delay_ms;
  return a;
}

std::string FormatTraceEntry(const TraceEntry& entry, Clock::time_point origin) {
  const double seconds = std::chrono::duration<double>(entry.time - origin).count();
  char stamp[32];
  // The sign is always printed: an entry 12 ms after the origin gives "+0.012", one 12 ms before
  // it "-0.012".
  snprintf(stamp, sizeof stamp, "%+.3f ", seconds);
  std::string line = stamp;
  if (entry.direction == TraceEntry::Direction::kSent) {
    switch (entry.sent) {
      case TraceEntry::Sent::kBurstBlock:
        return line + "-> block " + DumpBytes(entry.bytes);
      case TraceEntry::Sent::kInjected:
        return line + "-> raw " + DumpBytes(entry.bytes);
      // Only this branch adds a checksum verdict; burst blocks and injected bytes are dumped
      // without one.
      default:
        return line + "-> reply " + DumpBytes(entry.bytes) +
               (FrameChecksumOk(entry.bytes) ? " sum good" : " sum bad");
    }
  }
  const Event& e = entry.event;
  line += "<- ";
  line += EventKindName(e.kind);
  if (e.kind == EventKind::kRequest) {
    const Request& r = e.request;
    if (r.has_station) line += " st=" + QuotedText(&r.station, 1);
    line += " hd=" + QuotedText(r.header, 2) + " px=" + QuotedText(r.prefix, 2);
    line += " data=" + QuotedText(r.data);
    line += " sum=" + QuotedText(r.checksum, 2) + (r.checksum_ok ? " good" : " bad");
  } else if (e.kind == EventKind::kMalformed) {
    line += std::string(" ") + MalformedReasonName(e.reason);
  }
  // An EOT event holds just the EOT byte, so a dump would add nothing to the kind's name.
  if (e.kind != EventKind::kEot) line += " " + DumpBytes(e.bytes);
  return line;
}

// Non-blocking mode is needed twice: ReadInput reads until the line has nothing left, and
// WriteOutput writes with mutex_ held. A negative fd is accepted here and refused later by Start.
Device::Device(int fd, Responder responder, DeviceOptions options)
    : fd_(fd), options_(options), parser_(options.station_mode), responder_(std::move(responder)) {
  if (fd_ >= 0) {
    const int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  }
}

// Stop joins the thread before a descriptor goes away. It also leaves fd_ at -1, so the line is
// closed here only for a device that was never started; wake_fd_ is closed nowhere else.
Device::~Device() {
  Stop();
  if (fd_ >= 0) close(fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

std::unique_ptr<Device> Device::OpenTerminal(const std::string& path, int baud, Responder responder,
                                             DeviceOptions options, std::string* error) {
  // O_NOCTTY keeps the line from becoming the process's controlling terminal, and O_NONBLOCK keeps
  // the open from waiting for a carrier.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (error != nullptr) *error = Errno(path.c_str());
    return nullptr;
  }
  if (!MakeRaw(fd, baud)) {
    if (error != nullptr) *error = path + ": not a terminal, or the settings were refused";
    // No Device owns the descriptor yet, so this path has to close it.
    close(fd);
    return nullptr;
  }
  return std::make_unique<Device>(fd, std::move(responder), options);
}

bool Device::Start(std::string* error) {
  if (started_) return true;
  if (fd_ < 0) {
    // Never given a line, or stopped: a device runs once.
    if (error != nullptr) *error = "no line to serve";
    return false;
  }
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    if (error != nullptr) *error = Errno("eventfd");
    return false;
  }
  // Set before the thread exists; from then on only the device thread touches last_input_, which
  // is why it needs no lock.
  last_input_ = Clock::now();
  started_ = true;
  thread_ = std::thread([this] { Run(); });
  return true;
}

// Must not be called from the responder or the observer: they run on the device thread, and a
// thread cannot join itself.
void Device::Stop() {
  if (!started_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  const uint64_t one = 1;
  // Run may be asleep in poll with no timeout, so setting stop_ alone would not end it.
  if (write(wake_fd_, &one, sizeof one) < 0) {
    // The counter only fails to rise when it is already raised.
  }
  if (thread_.joinable()) thread_.join();
  started_ = false;
  // Closed only after the join, when the thread can no longer use it. The -1 makes a later Start
  // fail and keeps the destructor from closing it twice.
  close(fd_);
  fd_ = -1;
}

// Handle copies the responder under the same lock for each request, so a call already running
// finishes with the old one and the next request gets the new one.
void Device::SetResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

void Device::SetObserver(std::function<void(const TraceEntry&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

// The delay counts from this call, but the queue is served strictly from the front: an injection
// with delay 0 behind one with delay 500 waits for that one. Before Start the bytes just queue up
// until the thread runs.
void Device::Inject(std::vector<uint8_t> bytes, uint32_t delay_ms) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Output out;
    out.due = Clock::now() + std::chrono::milliseconds(delay_ms);
    out.bytes = std::move(bytes);
    out.what = TraceEntry::Sent::kInjected;
    output_.push_back(std::move(out));
  }
  // The thread's poll timeout was worked out before this output existed, so it must be woken to
  // look at the queue again.
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) < 0) {
      // Already raised: the thread wakes anyway.
    }
  }
}

Counters Device::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

std::vector<TraceEntry> Device::Trace() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<TraceEntry>(trace_.begin(), trace_.end());
}

std::vector<Request> Device::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<Request>(requests_.begin(), requests_.end());
}

std::vector<uint8_t> Device::ReceivedBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<uint8_t>(received_.begin(), received_.end());
}

std::vector<uint8_t> Device::SentBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<uint8_t>(sent_.begin(), sent_.end());
}

// Touches records only: queued output and an active burst go on. Counts that a waiter compares
// against start again from zero.
void Device::ClearRecords() {
  std::lock_guard<std::mutex> lock(mutex_);
  trace_.clear();
  requests_.clear();
  received_.clear();
  sent_.clear();
  counters_ = Counters();
}

// The predicate runs with mutex_ held, so it must judge by the counters it is given and not call
// back into the device. On a timeout it is evaluated one last time, and that result is returned.
bool Device::WaitUntil(const std::function<bool(const Counters&)>& done,
                       std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, bound, [&] { return done(counters_); });
}

void Device::Record(const TraceEntry& entry) {
  // Called with mutex_ held, in the same hold as the counters change, so
  // that a waiter who sees a count also finds its trace entry.
  if (options_.max_trace == 0) return;
  trace_.push_back(entry);
  TrimFront(&trace_, options_.max_trace);
}

Device::Output* Device::Head() {
  // Called with mutex_ held. A burst feeds the queue one block at a time,
  // so replies and injections queued meanwhile are not held behind it.
  if (output_.empty() && burst_ != nullptr) {
    if (burst_->next >= burst_->blocks.size()) {
      // With repeat, three blocks go out as 0, 1, 2, 0 and so on. The check for an empty list
      // keeps the indexing below in range.
      if (burst_->repeat && !burst_->blocks.empty()) {
        burst_->next = 0;
      } else {
        burst_.reset();
        return nullptr;
      }
    }
    Output out;
    // Each block gets the burst's own due time, so the delay is felt before the first block only;
    // the later ones are due at once.
    out.due = burst_->due;
    // Copied and not moved, because a repeating burst needs the block again.
    out.bytes = burst_->blocks[burst_->next++];
    out.what = TraceEntry::Sent::kBurstBlock;
    output_.push_back(std::move(out));
  }
  return output_.empty() ? nullptr : &output_.front();
}

// Silence and a burst without blocks queue nothing. A new burst replaces an active one, whose
// remaining blocks are then never sent. The delay runs from `now`, taken before the responder was
// called: with a delay of 100 ms and a responder that takes 30 ms, about 70 ms remain.
void Device::Schedule(const Action& action, Clock::time_point now) {
  const Clock::time_point due = now + std::chrono::milliseconds(action.delay_ms);
  std::lock_guard<std::mutex> lock(mutex_);
  if (action.kind == Action::Kind::kSend) {
    Output out;
    out.due = due;
    out.bytes = action.bytes;
    out.what = TraceEntry::Sent::kReply;
    output_.push_back(std::move(out));
  } else if (action.kind == Action::Kind::kBurst && !action.blocks.empty()) {
    burst_ = std::make_unique<BurstState>();
    burst_->blocks = action.blocks;
    burst_->repeat = action.repeat_until_eot;
    burst_->due = due;
  }
}

// Each event is recorded and counted in one hold of the lock, then waiters, observer and responder
// get their turn, in that order. With `respond` false the responder is skipped, while records,
// counters and observer work as usual.
void Device::Handle(std::vector<Event>& events, bool respond) {
  for (Event& event : events) {
    const Clock::time_point now = Clock::now();
    TraceEntry entry;
    entry.time = now;
    entry.direction = TraceEntry::Direction::kReceived;
    entry.event = event;
    Responder responder;
    // Copies made under the lock, so that both can be called after it is released even if they are
    // replaced meanwhile.
    std::function<void(const TraceEntry&)> observer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Record(entry);
      observer = observer_;
      switch (event.kind) {
        case EventKind::kRequest:
          ++counters_.requests;
          if (!event.request.checksum_ok) ++counters_.bad_checksums;
          requests_.push_back(event.request);
          TrimFront(&requests_, options_.max_trace);
          responder = responder_;
          break;
        case EventKind::kEot:
          ++counters_.eots;
          // The client ends a burst: blocks not yet begun are dropped.
          burst_.reset();
          // A block partly on the line stays queued, so the client still gets the whole of it.
          // Replies and injections are kept as well.
          output_.erase(std::remove_if(output_.begin(), output_.end(),
                                       [](const Output& o) {
                                         return o.what == TraceEntry::Sent::kBurstBlock &&
                                                o.written == 0;
                                       }),
                        output_.end());
          break;
        case EventKind::kMalformed:
          ++counters_.malformed;
          break;
        case EventKind::kInterleaved:
          ++counters_.interleaved;
          break;
      }
    }
    changed_.notify_all();
    if (observer) observer(entry);
    // The responder runs without the lock, so it may call back into the
    // device (Inject, counters).
    if (respond && responder && event.kind == EventKind::kRequest) {
      // Schedule takes mutex_ itself, so this must stay outside the locked block above.
      Schedule(responder(event.request), now);
    }
  }
}

// Reads until the line has nothing more. `hung_up` is only ever set here, never cleared; Run
// resets it before each call.
void Device::ReadInput(bool* hung_up) {
  uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n > 0) {
      last_input_ = Clock::now();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        counters_.bytes_in += static_cast<uint64_t>(n);
        received_.insert(received_.end(), buffer, buffer + n);
        TrimFront(&received_, options_.max_raw_bytes);
      }
      std::vector<Event> events;
      parser_.Feed(buffer, static_cast<size_t>(n), &events);
      Handle(events, true);
      // Bytes that complete no event still raise bytes_in, and Handle notifies only per event.
      changed_.notify_all();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EIO on a master whose slave nobody has open; 0 at the end of a file.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) *hung_up = true;
    return;
  }
}

void Device::WriteOutput() {
  // A bounded share of output per round, so that input (an EOT that ends an
  // endless burst, say) is read between writes to a client that keeps up.
  constexpr size_t kRoundBytes = 4096;
  size_t written_this_round = 0;
  for (;;) {
    // Checked between writes, not within one: after two writes of 3000 bytes the round ends at
    // 6000.
    if (written_this_round >= kRoundBytes) return;
    TraceEntry entry;
    std::function<void(const TraceEntry&)> observer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Output* head = Head();
      // Only the head's due time counts; items behind it wait even if theirs has passed.
      if (head == nullptr || head->due > Clock::now()) return;
      const ssize_t n =
          write(fd_, head->bytes.data() + head->written, head->bytes.size() - head->written);
      // Nothing is lost here: `written` is unchanged, so a later round tries the same bytes again.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      // Any other failure drops the whole output, including what was not yet written, so that one
      // failing item does not block the queue.
      if (n < 0) {
        ++counters_.write_errors;
        output_.pop_front();
        changed_.notify_all();
        continue;
      }
      sent_.insert(sent_.end(), head->bytes.begin() + static_cast<std::ptrdiff_t>(head->written),
                   head->bytes.begin() + static_cast<std::ptrdiff_t>(head->written + n));
      TrimFront(&sent_, options_.max_raw_bytes);
      counters_.bytes_out += static_cast<uint64_t>(n);
      written_this_round += static_cast<size_t>(n);
      // Traced when its first bytes are out: a client may answer those (an
      // EOT after a bad start) before the rest is written, and the trace
      // keeps the order of the line.
      const bool begun = head->written == 0;
      if (begun) {
        entry.time = Clock::now();
        entry.direction = TraceEntry::Direction::kSent;
        entry.sent = head->what;
        // The full output is recorded, even if this write took only part of it.
        entry.bytes = head->bytes;
        Record(entry);
        observer = observer_;
      }
      head->written += static_cast<size_t>(n);
      const bool done = head->written == head->bytes.size();
      if (done) {
        if (head->what == TraceEntry::Sent::kBurstBlock) {
          ++counters_.burst_blocks;
        } else {
          ++counters_.replies;
        }
        output_.pop_front();
      }
      // Say a 10-byte reply goes out as 4, 3 and 3. The first write is traced and the loop tries
      // again; the second neither begins nor finishes it, so the round ends and Run waits for
      // POLLOUT; the third finishes it without a second trace entry.
      if (!begun && !done) return;
      if (!begun) {
        changed_.notify_all();
        continue;
      }
    }
    changed_.notify_all();
    if (observer) observer(entry);
  }
}

// Everything that uses the parser or does I/O on the running line happens on this thread, so those
// need no lock; mutex_ guards what other threads share.
void Device::Run() {
  bool hung_up = false;
  for (;;) {
    const Clock::time_point now = Clock::now();
    bool want_write = false;
    Clock::time_point wake_at = Clock::time_point::max();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Output still queued at this point is not sent.
      if (stop_) break;
      if (Output* head = Head()) {
        if (head->due <= now) {
          want_write = true;
        } else {
          wake_at = head->due;
        }
      }
    }
    if (parser_.HasPending() && options_.idle_flush_ms > 0) {
      wake_at = std::min(wake_at, last_input_ + std::chrono::milliseconds(options_.idle_flush_ms));
    }
    if (hung_up) wake_at = std::min(wake_at, now + kHangupPause);

    int timeout = -1;
    if (wake_at != Clock::time_point::max()) {
      // Rounded up, since 0.4 ms rounded down would give a timeout of 0 and a busy loop until the
      // due time. The cap of 60000 keeps the value within an int; a longer wait just takes several
      // rounds.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count();
      timeout = left < 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 60000));
    }
    // poll skips a negative descriptor. A hang-up is reported whether asked for or not, so leaving
    // the line in would end the pause at once.
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {hung_up ? -1 : fd_, POLLIN, 0}};
    // Asked for only when output is due, because a writable line would otherwise wake poll all the
    // time.
    if (want_write) fds[1].events |= POLLOUT;
    if (hung_up && want_write) fds[1].fd = fd_;
    const int n = poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) break;
    // Cleared so that the next round polls the line again, unless ReadInput finds it still hung
    // up.
    hung_up = false;

    // Reading resets the eventfd counter; left raised, it would make each later poll return
    // immediately.
    if ((fds[0].revents & POLLIN) != 0) {
      uint64_t value;
      if (read(wake_fd_, &value, sizeof value) < 0) {
        // Nothing to drain: another wake-up already took it.
      }
    }
    // Input comes before output, so an EOT that has already arrived drops burst blocks before they
    // are written.
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) ReadInput(&hung_up);
    if (want_write || (fds[1].revents & POLLOUT) != 0) WriteOutput();

    // The clock is read anew because ReadInput may just have moved last_input_, which restarts the
    // quiet period.
    if (parser_.HasPending() && options_.idle_flush_ms > 0 &&
        Clock::now() - last_input_ >= std::chrono::milliseconds(options_.idle_flush_ms)) {
      std::vector<Event> events;
      parser_.Flush(&events);
      Handle(events, true);
    }
  }
  // What is still held back is recorded, but no longer answered.
  std::vector<Event> events;
  parser_.Flush(&events);
  Handle(events, false);
}

}  // namespace mirdaflux::sim
