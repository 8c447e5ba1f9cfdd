// Locking rules the compiler can check. Clang's thread-safety analysis
// (-Wthread-safety, on in clang builds) reads these attributes; under GCC they are
// empty. A member marked GUARDED_BY(mu_) may be touched only with mu_ held; a function
// marked REQUIRES(mu_) is called with it held (the *Locked functions), EXCLUDES(mu_)
// without. The standard mutexes carry no attributes, so the classes that lock use
// base::Mutex / base::SharedMutex and the scoped locks below.
//
// A predicate handed to a condition variable runs with the lock held but is a
// function of its own to the analysis: mark it `[&]() REQUIRES(mu_) { ... }`.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define DORV_THREAD_ATTR(x) __attribute__((x))
#else
#define DORV_THREAD_ATTR(x)
#endif

#define CAPABILITY(x) DORV_THREAD_ATTR(capability(x))
#define SCOPED_CAPABILITY DORV_THREAD_ATTR(scoped_lockable)
#define GUARDED_BY(x) DORV_THREAD_ATTR(guarded_by(x))
#define PT_GUARDED_BY(x) DORV_THREAD_ATTR(pt_guarded_by(x))
#define REQUIRES(...) DORV_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) DORV_THREAD_ATTR(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) DORV_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) DORV_THREAD_ATTR(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) DORV_THREAD_ATTR(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) DORV_THREAD_ATTR(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) DORV_THREAD_ATTR(release_generic_capability(__VA_ARGS__))
#define EXCLUDES(...) DORV_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) DORV_THREAD_ATTR(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS DORV_THREAD_ATTR(no_thread_safety_analysis)

namespace dorv::base {

// std::mutex with the capability attribute. Usable with std::condition_variable_any.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() DORV_THREAD_ATTR(try_acquire_capability(true)) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// std::shared_mutex with the capability attribute: many readers or one writer.
class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a mutex for its scope. unlock/lock let a scope let go for a while (to call
// out, or inside a condition variable's wait, which takes the lock by reference).
template <class M>
class SCOPED_CAPABILITY BasicLock {
 public:
  explicit BasicLock(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~BasicLock() RELEASE() {
    if (held_) m_.unlock();
  }
  BasicLock(const BasicLock&) = delete;
  BasicLock& operator=(const BasicLock&) = delete;
  void lock() ACQUIRE() {
    m_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    m_.unlock();
  }

 private:
  M& m_;
  bool held_ = true;
};
using MutexLock = BasicLock<Mutex>;
using WriterLock = BasicLock<SharedMutex>;

// Holds a shared mutex for reading for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& m) ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~ReaderLock() RELEASE() { m_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& m_;
};

}  // namespace dorv::base
