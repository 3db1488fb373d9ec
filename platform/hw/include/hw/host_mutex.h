/*
 * A host mutex for state that the simulated core and a model's host thread
 * both touch for every packet or register access (a BAM's registers and
 * rings, a data link's queue). A waiter spins a while before it sleeps in
 * the kernel: the holds are a few instructions long, and a collision that
 * put the waiter to sleep cost both sides a system call (the sleep, and
 * the holder's wake at unlock), a tenth of the core's time on a bulk
 * transfer. Lockable, for std::lock_guard and std::condition_variable_any.
 */
#ifndef HW_HOST_MUTEX_H
#define HW_HOST_MUTEX_H

#include <pthread.h>

class HostMutex {
 public:
  HostMutex() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &a);
    pthread_mutexattr_destroy(&a);
  }
  ~HostMutex() { pthread_mutex_destroy(&m_); }
  HostMutex(const HostMutex &) = delete;
  HostMutex &operator=(const HostMutex &) = delete;
  void lock() { pthread_mutex_lock(&m_); }
  bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};

#endif
