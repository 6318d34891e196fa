#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "lib/commands.h"
#include "lib/context.h"
#include "lib/dispatcher.h"
#include "lib/run.h"
#include "lib/window_events.h"
#include "lib/worker_pool.h"
#include "platform/bridge.h"

namespace lib {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  const assets::Bundle* page;
  std::optional<platform::Context> context;
  std::string error;
};

void* BuildContext(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = generated_context(*job->page);
  } catch (const std::exception& e) {
    job->error = e.what();
  }
  return nullptr;
}

// The context is built on a thread of its own with an 8 MiB stack, while the caller waits.
platform::Context BuildContextOnThread(const assets::Bundle& page) {
  ContextJob job{&page, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, BuildContext, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the application context failed during its creation: %s\n",
                 job.error.c_str());
    std::exit(101);
  }
  return std::move(*job.context);
}

}  // namespace

void run_with(const assets::Bundle& page, RunHooks hooks) {
  // Never destroyed, like the table: tasks may outlive the event loop until the process ends.
  static const auto* dispatcher =
      new Dispatcher(CommandTable(), [](Task t) { WorkerPool::Shared().Submit(std::move(t)); });
  auto builder = platform::DefaultBuilder();
  builder->plugin(platform::NewOpenerPlugin(/*link_handling=*/true))
      .plugin(platform::NewMachineIdPlugin())
      .invoke_handler([](platform::Call& call) { return (*dispatcher)(call); })
      .on_window_event([observe = std::move(hooks.observe_window_event)](
                           platform::Shell& shell, std::string_view window,
                           const platform::WindowEvent& event) {
        if (observe) observe(shell, window, event);
        on_window_event(shell, window, event);
      });
  if (hooks.on_page_load) builder->on_page_load(std::move(hooks.on_page_load));

  platform::Context context = BuildContextOnThread(page);
  int status = 0;
  try {
    status = builder->Run(std::move(context));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running the application: %s\n", e.what());
    status = 101;
  }
  // The loop has ended (the shell drops replies from now on): no command starts any more, while
  // the bodies still running may finish until the process is gone.
  WorkerPool::Shared().Close();
  std::fflush(stdout);
  std::exit(status);
}

}  // namespace lib
