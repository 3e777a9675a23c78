/*
 * Keeps every started worker thread in one mutex-guarded list, each with a flag it sets when its
 * work returns. Starting a worker first joins and drops the flagged threads; JoinWorkers joins the
 * rest.
 */
#include "app/WorkerThreads.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace flvgrab::app {

namespace {

struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

struct WorkerList {
    std::mutex lock;
    std::vector<Worker> threads;
};

WorkerList& Workers() {
    static WorkerList workers;
    return workers;
}

}  // namespace

void StartWorker(std::function<void()> work) {
    WorkerList& workers = Workers();
    std::lock_guard guard(workers.lock);
    // Threads that have ended are joined here, so they do not pile up over a long session.
    for (auto it = workers.threads.begin(); it != workers.threads.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = workers.threads.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers.threads.push_back({std::thread([work = std::move(work), done] {
                                   work();
                                   // The flag is set only after work returns, so joining a flagged
                                   // thread waits at most for the thread's exit.
                                   done->store(true);
                               }),
                               done});
}

void JoinWorkers() {
    std::vector<Worker> threads;
    {
        WorkerList& workers = Workers();
        std::lock_guard guard(workers.lock);
        // The list is swapped out under the lock and joined outside it, so a worker calling
        // StartWorker meanwhile does not block on the lock; threads started that way are not
        // joined by this call.
        threads.swap(workers.threads);
    }
    for (Worker& worker : threads) worker.thread.join();
}

}  // namespace flvgrab::app
