// Log calls run behind the caller: for lines on a hot path (one per upstream call, say), whose
// formatting and writing should not hold the caller's thread.
//
//   logs::behind([org, url = std::string(url)] { logs::infof("[LLM-CALL] org={} url={}", org, url); });
//
// One logging thread runs the calls in the order they were queued. While calls keep coming it
// looks for new ones every millisecond, so a busy caller never wakes it (no system call on the
// caller's side); once quiet for a while it sleeps until the next call wakes it. A record is
// therefore written at most a millisecond or so after its call, stamped with that time.
// flush_files() (and so the fatal-record and lifecycle exits) and the process's normal exit
// wait until every queued call has run.
#pragma once

#include <functional>
#include <string_view>

namespace malvoss::core::logs {

// Queues `fn` for the logging thread; an exception it throws is dropped.
void behind(std::move_only_function<void()> fn);

// Blocks until every call queued so far has run.
void drain_behind();

// From now on records of descriptor sinks (FdSink: standard output) are written by one writing
// thread rather than by the callers: a server logging a line per request then makes no system
// call for it. Records keep the order they were logged in, across all descriptors and threads;
// the thread writes whatever queued up for one descriptor with one write. A caller waits only
// when 8 MiB are queued (the descriptor does not keep up). flush_files() (and so the
// fatal-record and lifecycle exits) and the process's normal exit wait until all are written;
// a forked child drops its parent's. Cannot be turned off.
void write_fds_behind();

// Blocks until every record queued so far by descriptor sinks is written.
void drain_fd_writes();

namespace detail {
// False while descriptor sinks write themselves; else `record` is queued for `fd`.
bool queue_fd_write(int fd, std::string_view record);
}  // namespace detail

}  // namespace malvoss::core::logs
