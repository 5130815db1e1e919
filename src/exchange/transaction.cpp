// The framed request/response transactions, with and without a station.
#include <stdio.h>
#include <string.h>

#include "device/sio.h"
#include "exchange/exchange.h"
#include "exchange/frame.h"
#include "exchange/reason.h"
#include "exchange/trace.h"
#include "platform/platform.h"
#include "ports/line_lock.h"
#include "ports/ports.h"

namespace mirdaflux {

LineAfterTakeover SettleLineAfterEndedHolder(platform::LockHandle lock, SrvHandle h,
                                             uint32_t timeout_ms, uint64_t deadline_us) {
  const bool taken_over = platform::TakeEndedHolderMark(lock);
  uint32_t quiet_ms = 0;
  if (!taken_over && !platform::LineQuietMs(lock, &quiet_ms)) return LineAfterTakeover::kUntouched;
  const CancellationDeferred deferred;  // the lock is held from here
  if (taken_over) {
    // EOT resets the device and ends a burst that the holder left running.
    SioSend(h, &kEot, 1, timeout_ms);
    // The pause follows even when the holder's timeout has passed: it may
    // have ended in its own pause, and its answer may still come within it.
    platform::KeepLineQuiet(lock, platform::AnswerStillDueMs(lock) + kRetryPauseMs);
    platform::LineQuietMs(lock, &quiet_ms);
  }
  // A quiet time that is over needs no wait, however little time is left.
  if (quiet_ms > 0 && deadline_us != kNoDeadline) {
    const uint64_t now_us = platform::MonotonicUs();
    if (now_us + uint64_t{quiet_ms} * 1000 > deadline_us) return LineAfterTakeover::kStillQuiet;
  }
  platform::SleepMs(quiet_ms);
  platform::DiscardInput(h);
  platform::EndLineQuiet(lock);
  return taken_over ? LineAfterTakeover::kCleared : LineAfterTakeover::kWaitedOut;
}

void WaitOutDeadline(uint64_t deadline_us) {
  const CancellationDeferred deferred;
  const uint64_t now_us = platform::MonotonicUs();
  if (deadline_us != kNoDeadline && deadline_us > now_us) {
    platform::SleepMs(static_cast<uint32_t>((deadline_us - now_us + 999) / 1000));
  }
}

int32_t ReadyLine(int32_t port, SrvHandle h, platform::LockHandle lock, uint32_t timeout_ms,
                  const CallDeadline& deadline, bool drop_input, LineAfterTakeover* line) {
  *line = LineAfterTakeover::kUntouched;
  if (KeepConnection(port, h, lock, deadline) != SRV_OK) return SRV_E_LINE;
  // A line shared with other hosts: this host's turn on it.
  if (LineAcquire(port, h, lock, deadline) != SRV_OK) return SRV_E_LINE;
  *line = SettleLineAfterEndedHolder(lock, h, timeout_ms, deadline.EndUs());
  switch (*line) {
    case LineAfterTakeover::kStillQuiet:
      return SRV_E_LINE;
    case LineAfterTakeover::kCleared:
    case LineAfterTakeover::kWaitedOut:
      // A connection made again may have ended during the clearing (a server
      // that takes connections and drops them): nothing is sent on it, so no
      // answer is due from it either.
      return NoteIfEnded(port, h) ? SRV_E_LINE : SRV_OK;
    case LineAfterTakeover::kUntouched:
      break;
  }
  if (drop_input) platform::DiscardInput(h);
  return SRV_OK;
}

int32_t ExchangeFrame(SrvHandle h, const uint8_t* request, uint32_t request_length, uint8_t* reply,
                      uint32_t reply_length, uint32_t timeout_ms, bool with_station,
                      AttemptTrace* traced) {
  if (SioSend(h, request, request_length, timeout_ms) != 1) {
    if (traced != nullptr) {
      traced->reason = trace::LineFailure(h, "send", request_length, timeout_ms);
    }
    return SRV_E_LINE;
  }
  uint64_t asked_us = 0;
  if (traced != nullptr) {
    trace::Line(traced->port, traced->function)
        .Add(" attempt %d: sent %u bytes ", traced->attempt, request_length)
        .Bytes(request, request_length)
        .Write();
    asked_us = platform::MonotonicUs();
  }
  uint32_t received = 0;
  if (SioReceive(h, reply, reply_length, &received, timeout_ms) != 1) {
    if (traced != nullptr) {
      traced->reason = trace::LineFailure(h, "receive", reply_length, timeout_ms);
    }
    return SRV_E_LINE;
  }
  if (traced != nullptr) {
    traced->received = received < reply_length ? received : reply_length;
    trace::Line(traced->port, traced->function)
        .Add(" attempt %d: received %u of %u bytes in %.1f ms ", traced->attempt, received,
             reply_length, trace::MsSince(asked_us))
        .Bytes(reply, traced->received)
        .Write();
  }
  return CheckReply(reply, received, reply_length, with_station);
}

namespace {

bool Succeeded(int32_t result) { return result == SRV_OK || result == SRV_OK_LOWER; }

// The port's shared counters (platform.h): relaxed atomics, no system call.
void NoteLockWait(platform::PortCounters* c, uint64_t asked_us) {
  if (c == nullptr) return;
  const uint64_t waited = platform::MonotonicUs() - asked_us;
  uint64_t longest = c->longest_lock_wait_us.load(std::memory_order_relaxed);
  while (waited > longest && !c->longest_lock_wait_us.compare_exchange_weak(
                                 longest, waited, std::memory_order_relaxed)) {
  }
}

int32_t NoteTransaction(platform::PortCounters* c, int32_t result, int attempts) {
  if (c == nullptr) return result;
  c->transactions.fetch_add(1, std::memory_order_relaxed);
  if (result < 0 && result > -16) c->failures[-result].fetch_add(1, std::memory_order_relaxed);
  if (attempts > 1) c->retries.fetch_add(uint64_t(attempts - 1), std::memory_order_relaxed);
  return result;
}

// The trace of a failed attempt, once its EOT and pause are over: what came
// after the reply during the pause (it tells a reply longer than asked for
// from one that is merely wrong; the drop that follows would take it
// unseen), and why the attempt failed. Returns the reason.
Reason TraceFailedAttempt(SrvHandle h, const AttemptTrace& attempt, int32_t result,
                          const uint8_t* reply, uint32_t reply_length, bool with_station,
                          uint32_t timeout_ms) {
  Reason reason = attempt.reason;
  if (result != SRV_E_LINE) {
    uint8_t more[256];
    uint32_t more_count = 0;
    if (SioReceive(h, more, sizeof more, &more_count, 1) != 1 || more_count > sizeof more) {
      more_count = 0;
    }
    if (more_count > 0) {
      trace::Line(attempt.port, attempt.function)
          .Add(" attempt %d: then %s%u more bytes came ", attempt.attempt,
               more_count == sizeof more ? "at least " : "", more_count)
          .Bytes(more, more_count)
          .Write();
    }
    reason =
        ExplainReply(reply, attempt.received, reply_length, with_station, more_count, timeout_ms);
  }
  trace::Line(attempt.port, attempt.function)
      .Add(" attempt %d", attempt.attempt)
      .Result(result)
      .Why(reason)
      .Write();
  return reason;
}

void TraceTransaction(int32_t port, const char* function, int32_t result, int attempts,
                      uint64_t start_us, uint64_t locked_us, const Reason& reason) {
  trace::Line line(port, function);
  line.Result(result).Add(", %d attempt%s in %.1f ms", attempts, attempts == 1 ? "" : "s",
                          trace::MsSince(start_us));
  if (locked_us != 0) line.Add(" (lock wait %.1f ms)", double(locked_us - start_us) / 1000.0);
  line.Why(reason).Write();
}

// Both transactions; `station` is used only `with_station`.
int32_t Transact(SrvHandle h, bool with_station, const uint8_t* station, const uint8_t* header,
                 const uint8_t* prefix, const uint8_t* data, uint32_t length,
                 uint8_t* reply_station, uint8_t* reply, uint32_t reply_length) {
  const int32_t port = LookupPort(h);
  if (port == 0) return SRV_E_HANDLE;

  const uint32_t request_size = FrameLength(length, kRequestOverhead, with_station);
  const uint32_t reply_size = FrameLength(reply_length, kReplyOverhead, with_station);
  if (request_size == 0 || reply_size == 0) return SRV_E_REQUEST;
  if (header == nullptr || prefix == nullptr || (length > 0 && data == nullptr) ||
      (reply_length > 0 && reply == nullptr) ||
      (with_station && (station == nullptr || reply_station == nullptr))) {
    return SRV_E_REQUEST;
  }

  // One buffer: the request, then the reply, which every attempt overwrites.
  FrameBuffer buffer(uint64_t{request_size} + reply_size);
  if (!buffer.ok()) return SRV_E_REQUEST;
  uint8_t* request = buffer.data();
  uint8_t* response = request + request_size;
  BuildRequestFrame(with_station ? station : nullptr, header, prefix, data, length, request);

  PortEntry& entry = Entry(port);
  const uint32_t timeout_ms = entry.timeout_ms.load(std::memory_order_relaxed);
  int32_t result = SRV_E_LINE;
  platform::PortCounters* counters = platform::SharedPortCounters(port);
  int attempts = 0;
  // The trace's state; written only while `tracing`.
  const bool tracing = trace::On();
  const char* const function = with_station ? "SrvSendReceiveStNo" : "SrvSendReceive";
  AttemptTrace attempt_trace;
  Reason reason;
  uint64_t start_us = 0, locked_us = 0;
  uint64_t deadline_us = kNoDeadline;
  bool line_quiet = false;  // it must stay quiet past the deadline
  {
    LockUse use(entry);
    if (use.lock() == 0) return SRV_E_HANDLE;
    const uint64_t asked_us = platform::MonotonicUs();
    const CallDeadline deadline(asked_us, timeout_ms);
    LineWant want(port);
    PortLockGuard guard(use.lock(), timeout_ms);
    want.Done();
    LineTurn turn(port, guard.held(), deadline);  // ends before the guard gives the local lock back
    NoteLockWait(counters, asked_us);
    if (tracing) {
      start_us = asked_us;
      locked_us = platform::MonotonicUs();
      attempt_trace.port = port;
      attempt_trace.function = function;
    }
    if (!guard.held()) {
      if (tracing) {
        TraceTransaction(port, function, SRV_E_LINE, 0, start_us, 0,
                         trace::LockTimeout(timeout_ms));
      }
      return NoteTransaction(counters, SRV_E_LINE, 0);
    }
    // Closed by another thread while this one waited for the lock: the
    // handle may already name something else.
    if (entry.port_handle.load() != h) {
      if (tracing) {
        reason.kind = "closed";
        snprintf(reason.text, sizeof reason.text,
                 "the port was closed during the wait for its lock");
        TraceTransaction(port, function, SRV_E_HANDLE, 0, start_us, locked_us, reason);
      }
      return NoteTransaction(counters, SRV_E_HANDLE, 0);
    }
    // Bytes that arrived before a request went out are never its reply: a
    // late answer to an earlier request, the rest of an over-long reply or
    // burst, or what a holder that ended left behind. So the input is
    // dropped before every attempt. Each failed attempt is followed by EOT
    // and a pause, the last one too, and by one more drop, so that an answer
    // that came late during the pause is gone before anyone else gets the
    // line. A connection that has ended takes nothing more: the next call
    // makes it again.
    LineAfterTakeover line = LineAfterTakeover::kUntouched;
    if (ReadyLine(port, h, use.lock(), timeout_ms, deadline, true, &line) != SRV_OK) {
      if (line != LineAfterTakeover::kStillQuiet) {
        if (tracing) {
          TraceTransaction(port, function, SRV_E_LINE, 0, start_us, locked_us,
                           trace::NoConnection(timeout_ms));
        }
        return NoteTransaction(counters, SRV_E_LINE, 0);
      }
      deadline_us = deadline.EndUs();
      line_quiet = true;
    }
    if (tracing && (line == LineAfterTakeover::kCleared || line == LineAfterTakeover::kWaitedOut)) {
      trace::Takeover(port, function, line == LineAfterTakeover::kCleared);
    }
    for (int attempt = 0; !line_quiet && attempt < kAttempts; ++attempt) {
      if (LineBeforeSend(port, deadline) != SRV_OK) {
        result = SRV_E_LINE;
        break;
      }
      ++attempts;
      platform::NoteAnswerDue(use.lock(), timeout_ms);
      attempt_trace.attempt = attempts;
      result = ExchangeFrame(h, request, request_size, response, reply_size, timeout_ms,
                             with_station, tracing ? &attempt_trace : nullptr);
      if (Succeeded(result)) {
        // The answer is in: none is due any more, so a holder after this
        // one that finds the line unowned waits only the pause.
        platform::NoteAnswerDue(use.lock(), 0);
        break;
      }
      if (NoteIfEnded(port, h)) break;
      SioSend(h, &kEot, 1, timeout_ms);
      platform::SleepMs(kRetryPauseMs);
      if (tracing) {
        reason = TraceFailedAttempt(h, attempt_trace, result, response, reply_size, with_station,
                                    timeout_ms);
      }
      platform::DiscardInput(h);
    }
  }
  if (line_quiet) {
    // The line is not to be had within the timeout; the next holder waits
    // out the rest.
    WaitOutDeadline(deadline_us);
    if (tracing) {
      TraceTransaction(port, function, SRV_E_LINE, 0, start_us, locked_us,
                       trace::QuietLine(timeout_ms));
    }
    return NoteTransaction(counters, SRV_E_LINE, 0);
  }
  NoteTransaction(counters, result, attempts);
  if (tracing) {
    if (Succeeded(result)) reason = Reason();
    TraceTransaction(port, function, result, attempts, start_us, locked_us, reason);
  }
  if (!Succeeded(result)) return result;

  // Reply data follows the first byte, the station if any, and the status.
  const uint32_t data_at = with_station ? 3 : 2;
  if (with_station) *reply_station = response[1];
  if (reply_length > 0) memcpy(reply, response + data_at, reply_length);
  return result;
}

}  // namespace
}  // namespace mirdaflux

using namespace mirdaflux;

extern "C" MIRDAFLUX_EXPORT int32_t MIRDAFLUX_CALL
SrvSendReceive(SrvHandle h, const uint8_t* header, const uint8_t* prefix, const uint8_t* data,
               uint32_t length, uint8_t* reply, uint32_t reply_length) {
  const CallScope call;
  if (!call.admitted()) return SRV_E_HANDLE;
  const CancellationDeferred deferred;
  return Transact(h, false, nullptr, header, prefix, data, length, nullptr, reply, reply_length);
}

extern "C" MIRDAFLUX_EXPORT int32_t MIRDAFLUX_CALL
SrvSendReceiveStNo(SrvHandle h, const uint8_t* station, const uint8_t* header,
                   const uint8_t* prefix, const uint8_t* data, uint32_t length,
                   uint8_t* reply_station, uint8_t* reply, uint32_t reply_length) {
  const CallScope call;
  if (!call.admitted()) return SRV_E_HANDLE;
  const CancellationDeferred deferred;
  return Transact(h, true, station, header, prefix, data, length, reply_station, reply,
                  reply_length);
}
