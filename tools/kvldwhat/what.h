// The environment query: run by hand with a service, the client asks the
// listener of its own host for service 9 without a login and prints the
// answer; started by the launcher for service 9, the server answers the
// value of a variable from its own environment.
#pragma once
#include <cstdint>

constexpr int32_t WHAT_MAXANSWER = 1 << 20; // the largest answer a client reads

// Entry point: the role by the argument count.  The exit status.
int what_main(int argc, char **argv);
