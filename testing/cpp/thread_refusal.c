// pthread_create of the test binary: refuses when the calling thread asked for it, else hands the
// call on to the real one (the C library's, or a sanitizer's interceptor in front of it).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static __thread int refusing, allowed, refused;

int pthread_create(pthread_t* restrict thread, const pthread_attr_t* restrict attr,
                   void* (*start)(void*), void* restrict arg) {
  if (refusing) {
    if (allowed == 0) {
      ++refused;
      return EAGAIN;
    }
    --allowed;
  }
  static create_fn real;
  create_fn next = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
  if (next == NULL) {
    next = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    __atomic_store_n(&real, next, __ATOMIC_RELEASE);
  }
  return next(thread, attr, start, arg);
}

void orv_refuse_threads(int on, int allow) {
  refusing = on;
  allowed = allow;
  refused = 0;
}

int orv_refused_threads(void) { return refused; }
