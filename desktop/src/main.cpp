/*
 * Starts the application; the exit status is 0 when run returns.
 */
#include "lib/run.h"

int main() { lib::run(); }
