// Query events go back to their producer to be released.
//
// Events are made on the capture thread (or a sniffer worker) and read on
// the fan-out's consumer threads. glibc frees a block cheaply on the thread
// that allocated it; a consumer dropping an event's last reference instead
// takes the producer's arena lock for each of the event's blocks, the
// producer's own mallocs then queue on that lock, and both sides sleep and
// wake on it. So the consumers hand the events they are done with to
// ReturnEvents, and the producers release them at their next pause point
// (every core::BatchScope::Flush: each read of packets, each idle time-out).
//
// Bound: at most kMaxReturnedBytes (as EventBytes counts them) wait here.
// A batch that does not fit is released by the consumer at once, and
// ReleaseIdleReturns, called once a tick, releases what is waiting when no
// producer flushed during the whole tick (capture ended, or no producer
// with a batch scope).
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <vector>

#include "query/pipeline.h"

namespace agent::query {

inline constexpr size_t kMaxReturnedBytes = 4 << 20;

// About what an event holds: its record plus its two long texts.
size_t EventBytes(const QueryEvent& ev);

// Hands the events of *done back for release by a producer; empties *done.
void ReturnEvents(std::vector<QueryEventPtr>* done);

// Releases every returned event on the calling thread (the flush hook of
// the producers; also for a consumer whose input has ended).
void ReleaseReturnedEvents();

// Releases, on the calling thread, the events waiting when no producer has
// flushed since the previous call.
void ReleaseIdleReturns();

// Returned events waiting now (for tests).
size_t ReturnedEventsForTest();

}  // namespace agent::query
