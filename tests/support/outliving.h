#pragma once
// For an object a test hands to work that may still use it once the test has ended: a detached
// conversion that reports progress on the shell, a print thread. Such an object is never
// destroyed, but it stays reachable for the rest of the run, so the leak checker of the
// sanitizer builds sees no leak in it.
#include <mutex>
#include <vector>

namespace corvane::testing {

template <class T>
T* keep_for_the_run(T* object) {
    static std::mutex mutex;
    static auto* kept = new std::vector<T*>();  // never destroyed: threads may use what it holds at exit
    std::lock_guard lock(mutex);
    kept->push_back(object);
    return object;
}

}  // namespace corvane::testing
