// A small fixed pool of joinable worker threads that run the page's calls off the window's main
// thread, so the window keeps drawing and answering while a long scan runs.
//
// Ownership: the pool owns its threads and its queue. Destruction stops taking jobs, lets each
// worker finish the job it is running, drops the jobs still queued (their destructors run on
// the destroying thread) and joins every thread; no thread outlives the pool.
// Thread-safety: `post` may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vellumark::shell {

class WorkerPool {
  public:
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `job`; false (and the job is dropped) once the pool is stopping.
    bool post(std::function<void()> job);

  private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace vellumark::shell
