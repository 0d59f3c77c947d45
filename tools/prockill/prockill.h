// prockill: signals one engine or server process, every process of the
// service programs at once, or tells whether a process still exists.
#pragma once

// The command names of the service programs 1 to 11 of the launcher's
// service table: the processes -a signals.
extern const char *const prockill_names[11];

// The program: returns the exit status.
int prockill_main(int argc, char **argv);
