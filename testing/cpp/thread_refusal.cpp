/*
 * Ties per-thread refusal state to an object's lifetime, so create, query and destroy it on the
 * same thread.
 */
#include "thread_refusal.h"

extern "C" {
void orv_refuse_threads(int on, int allow);
int orv_refused_threads(void);
}

namespace testpeer {

RefuseThreads::RefuseThreads(int allowed) { orv_refuse_threads(1, allowed); }
RefuseThreads::~RefuseThreads() { orv_refuse_threads(0, 0); }
int RefuseThreads::refused() const { return orv_refused_threads(); }

}  // namespace testpeer
