// pskvl: lists the engine sessions of the installation's session registry
// (KVLDIR/.users, registry 1, filled by Checkin): a heading, one line per
// live session with the columns the options select, and a count.
#pragma once

// Column bits of the options (the session record's field bits, comm/usr.h).
struct pskvl_opt {
    char letter;
    int bit;
};
extern const pskvl_opt pskvl_cols[12];
constexpr int PSKVL_DEFAULT = 1 | 4; // session id and client host

// The program: returns the exit status (0; 255 for a positional argument).
int pskvl_main(int argc, char **argv);
