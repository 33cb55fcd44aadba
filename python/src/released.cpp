/*
 * Keeps Python responsive during long work: one thread computes while the calling thread waits and
 * polls for signals, and a shared atomic flag carries the request to stop. parallelFor spreads
 * indices over threads inside such work and watches the same flag. Exceptions are stored where
 * they occur and thrown again only after the threads are joined.
 */
#include "released.h"

#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace orvelan_py {

namespace py = pybind11;

void runReleased(const std::function<void(const std::atomic<bool> &)> &work) {
    std::atomic<bool> cancel{false};
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::exception_ptr failure;
    std::thread worker([&]() {
        try {
            work(cancel);
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard<std::mutex> guard(lock);
        done = true;
        finished.notify_all();
    });
    bool interrupted = false;
    {
        py::gil_scoped_release released;
        std::unique_lock<std::mutex> guard(lock);
        while (!done) {
            if (finished.wait_for(guard, std::chrono::milliseconds(50), [&] { return done; })) break;
            if (interrupted) continue;
            // Released before asking for the GIL, which another Python thread may hold for long;
            // the worker can then still set done.
            guard.unlock();
            {
                py::gil_scoped_acquire held;
                if (PyErr_CheckSignals() != 0) interrupted = true;
            }
            guard.lock();
            if (interrupted) cancel = true;
        }
    }
    worker.join();
    // An interrupt outranks whatever work threw: the signal's Python error is already set and is
    // picked up here.
    if (interrupted) throw py::error_already_set();
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const Cancelled &) {
            throw py::value_error("the computation was cancelled");
        }
    }
}

void parallelFor(int threads, long long count, const std::atomic<bool> &cancel,
                 const std::function<void(long long)> &body) {
    std::atomic<long long> next{0};
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::exception_ptr failure;
    auto run = [&]() {
        for (long long i; !stop.load() && (i = next++) < count;) {
            if (cancel.load()) {
                stop = true;
                break;
            }
            try {
                body(i);
            } catch (...) {
                std::lock_guard<std::mutex> guard(lock);
                if (!failure) failure = std::current_exception();
                stop = true;
            }
        }
    };
    // With 8 threads and 3 indices, two threads start and the caller is the third; a count of 0
    // starts none.
    const long long n = threads < count ? threads : count;
    std::vector<std::thread> pool;
    for (long long t = 1; t < n; ++t) pool.emplace_back(run);
    run();
    for (std::thread &t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
    if (cancel.load()) throw Cancelled();
}

}  // namespace orvelan_py
