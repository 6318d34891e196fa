/*
 * Starts the application on the Page bundle with no hooks set.
 */
#include "lib/run.h"

namespace assets {
const Bundle& Page();
}

namespace lib {

void run() { run_with(assets::Page(), {}); }

}  // namespace lib
