// The engine's start-up, its three ways to end (normal end, fatal start
// error, caught signal) and the Checkin registration.  The program's main
// (korval/main.cpp) fills the hooks of the layers above the
// core (engsvc.h) and hands their registration functions over.
#pragma once
#include "engine/core/instab.h"

// What the layers above the core register at start.
struct korval_layers {
    const ins_family *ins;   // instruction families, null-terminated
    const eval_family *eval; // evaluator registrations, null-terminated
};

// Start-up values kept for the session.
struct eng_session {
    int mode;            // -c 2, -p 1, -a and -v or 4
    bool background;     // mode bit 4
    bool single_engine;  // -m
    bool single_appl;    // -u
    bool test;           // -b
    char chan[33];       // channel description
    char appl[256];      // application folder
    char server[256];    // -r
    char service[256];   // -s
    char lang[256];      // -l
    char user[256];      // -o
    char password[256];  // -w
    char srvuser[257];   // -x
    char srvpwd[257];    // -y
    char context[256];   // client context
    uint8_t sysdate[3];  // datesyst
    char hangup[2][256]; // actihgup
    int reg2slot;        // slot id in the folder registry
};
eng_session &session();

// The usage text on standard output.
void korval_usage(const char *prog);
// The whole run of the engine; returns only through exit.
[[noreturn]] void korval_main(int argc, char **argv, const korval_layers &layers);
// Ends the session (what level 0 opened, database servers, registries, the
// client) and exits with code.
[[noreturn]] void korval_end(const char *final_text, int code);
// The client or a server has gone: the hang-up steps (the hang-up process,
// then the end with status 3) run at the next safe point of the
// interpreter, as for a caught hang-up signal.
void korval_hangup();
// The class paths a process starts with (globals, then the markers).
void korval_defpaths();
// The session's end without the exit (before the engine re-executes).
void korval_cleanup(const char *final_text, int code);
// The fatal start error with text t.
[[noreturn]] void korval_fatal(const char *t);
// Handler of Checkin (registered with the core's families).
int checkin_i(prg_obj *p, int n);
