// Jobs run on a few workers ahead of their turn and taken in order, for the tools that code or
// expand entries at once yet write, print and fail as one entry after another would. Header only,
// and included only by code the tools link, so that the stub carries none of it.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "archive/exceptions.h"

namespace bootleaf {

// Runs job(worker, k) for k from 0 to count - 1, in that order of starting, on up to threads
// workers (worker is 0 .. Workers() - 1, for state a worker keeps between its jobs), and hands the
// results over by Take in order. The memory a result holds stays bounded: a job starts only while
// the results started and not yet taken cost at most budget together (the job next in turn
// always starts, whatever it costs), and only once Reached has passed its gate (work the caller
// does itself between jobs, which the jobs after it must not overtake). A job that throws hands
// its exception to Take; the caller takes in order, so the first failure in that order is the one
// it meets. Every wait, of a worker or of the taker, also ends on Stop.
template <class Result>
class TInOrderCrew {
 public:
  using TJob = std::function<Result(std::size_t worker, std::size_t k)>;

  // costs[k]: what job k's result holds until it is taken; gates[k] (none given: all 0): the
  // count Reached must have told before job k starts.
  TInOrderCrew(int threads, std::vector<int64_t> costs, int64_t budget, TJob job,
               std::vector<int> gates = {})
      : job_(std::move(job)),
        costs_(std::move(costs)),
        gates_(gates.empty() ? std::vector<int>(costs_.size(), 0) : std::move(gates)),
        results_(costs_.size()),
        failures_(costs_.size()),
        ready_(costs_.size(), false),
        budget_(budget) {
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)),
                                                std::max<std::size_t>(costs_.size(), 1));
    for (std::size_t w = 0; w < n; ++w) workers_.emplace_back([this, w] { Work(w); });
  }
  // Stops, lets the jobs that run finish, and drops the results not taken.
  ~TInOrderCrew() {
    Stop();
    for (std::thread& t : workers_) t.join();
  }
  TInOrderCrew(const TInOrderCrew&) = delete;
  TInOrderCrew& operator=(const TInOrderCrew&) = delete;

  std::size_t Workers() const { return workers_.size(); }

  // Waits for job k (k one more than the last taken) and hands its result over, or rethrows what
  // it threw. ECancelled when the crew was stopped before the job was done.
  Result Take(std::size_t k) {
    std::unique_lock<std::mutex> lock(mutex_);
    wanted_ = k;
    taken_cv_.wait(lock, [&] { return ready_[k] || stopping_; });
    if (!ready_[k]) throw ECancelled();
    taken_ = k + 1;
    ahead_ -= costs_[k];
    Result result = std::move(results_[k]);
    const std::exception_ptr failure = std::move(failures_[k]);
    // Workers that wait for room are woken once half the budget is free (or when the job next in
    // turn has not started), so that they work a batch rather than one job per Take; the worker
    // woken wakes the next while there is room.
    const bool room = NextMayStart() && (next_ == taken_ || 2 * ahead_ <= budget_);
    lock.unlock();
    if (room) room_cv_.notify_one();
    if (failure) std::rethrow_exception(failure);
    return result;
  }

  // The caller's own work up to gate is done: the jobs whose gate it is may start.
  void Reached(int gate) {
    bool room = false;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      const bool opens = next_ < gates_.size() && gates_[next_] > reached_;
      reached_ = gate;
      room = opens && NextMayStart();
    }
    if (room) room_cv_.notify_one();
  }

  // No job starts any more; the taker's wait ends too.
  void Stop() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    room_cv_.notify_all();
    taken_cv_.notify_all();
  }

 private:
  void Work(std::size_t worker) {
    for (;;) {
      std::size_t k = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        room_cv_.wait(lock,
                      [&] { return stopping_ || next_ == results_.size() || NextMayStart(); });
        if (stopping_ || next_ == results_.size()) return;
        k = next_++;
        ahead_ += costs_[k];
        // One wake for each job that may start, rather than every worker for each: with a
        // budget of a few results the workers would otherwise all wake at every Take.
        if (next_ == results_.size() || NextMayStart()) room_cv_.notify_one();
      }
      Result result{};
      std::exception_ptr failure;
      try {
        result = job_(worker, k);
      } catch (...) {
        failure = std::current_exception();
      }
      bool wanted = false;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        results_[k] = std::move(result);
        failures_[k] = std::move(failure);
        ready_[k] = true;
        wanted = k == wanted_;
      }
      if (wanted) taken_cv_.notify_one();  // only the taker waits, and only for this one
    }
  }

  // With the lock held.
  bool NextMayStart() const {
    return next_ < results_.size() && gates_[next_] <= reached_ &&
           (next_ == taken_ || ahead_ + costs_[next_] <= budget_);
  }

  const TJob job_;
  const std::vector<int64_t> costs_;
  const std::vector<int> gates_;
  std::vector<Result> results_;
  std::vector<std::exception_ptr> failures_;
  std::vector<bool> ready_;
  const int64_t budget_;
  std::mutex mutex_;
  std::condition_variable taken_cv_, room_cv_;
  int64_t ahead_ = 0;  // the costs of the jobs from taken_ to next_
  std::size_t next_ = 0, taken_ = 0;
  std::size_t wanted_ = static_cast<std::size_t>(-1);  // the job the taker waits for
  int reached_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;  // last: they start once everything above is made
};

}  // namespace bootleaf
