// released.h - running the work of a call without the GIL, so that other
// Python threads go on, while Ctrl-C still reaches the caller.
#ifndef ORVELAN_PYTHON_RELEASED_H
#define ORVELAN_PYTHON_RELEASED_H

#include <atomic>
#include <functional>

namespace orvelan_py {

// Runs work(cancel) on a thread of its own while the calling thread, which
// must hold the GIL, gives it up and every 50 ms takes it back to look for
// a signal (PyErr_CheckSignals). On a signal (KeyboardInterrupt) it sets
// cancel, waits for work to return and raises the signal's exception; work
// checks cancel often enough to return within a fraction of a second. An
// exception thrown by work is thrown again here, with the GIL held.
void runReleased(const std::function<void(const std::atomic<bool> &cancel)> &work);

// Thrown by work that saw cancel set; runReleased raises the pending
// signal's exception instead.
struct Cancelled {};

// Calls body(i) for i = 0 .. count-1 on `threads` threads (the caller's
// among them), each index once, stopping early when cancel is set (then
// throwing Cancelled). The first exception of a body is thrown again after
// every thread has stopped.
void parallelFor(int threads, long long count, const std::atomic<bool> &cancel,
                 const std::function<void(long long)> &body);

}  // namespace orvelan_py

#endif
