// The service launcher: stands between a new connection (or a local channel)
// and the service program that serves it.  It reads the opening byte, checks
// the login, takes the user's identity and executes the service program of
// the installation's bin directory (the directory holding the launcher).
//
// Direct mode (no argument, or the four pipe descriptors of com_spawn): the
// launcher writes its own process id and becomes the service.  Network mode
// (six or seven arguments, as the listener passes them): it reads the login
// from the socket, forks a child that writes its process id and becomes the
// service, and ends.  Every reply is a 4-byte process id or an error record
// (comm/hs.h).
#pragma once
#include <cstdint>

constexpr int LNC_TEXT = 256; // user, client-side user, password, identity texts

// Service and security mode of an opening byte.
void lnc_decode(int byte, int *service, int *mode);

// A received user buffer split into its three texts (zero-terminated).
struct lnc_user {
    char user[LNC_TEXT];
    char cuser[LNC_TEXT];
    char password[LNC_TEXT];
};

// Splits the T bytes of a user buffer (the bytes after the total byte): three
// fields, each a length byte and that many bytes.  The three length bytes and
// their texts must all lie within the T bytes (3 + U + C + P <= T): -26
// "ubuf_split" otherwise, with out cleared.  A password "CRYPT:<text>" is
// replaced by the unscrambled text when <text> is a valid scrambled form.
int lnc_split(const uint8_t *bytes, int total, lnc_user *out);

// The program path of a service program: the installation's bin directory
// (the directory of the running program) joined with name, in out (size
// bytes).  0, or -26 named by the program when the path does not fit or the
// running program's path is unknown.
int lnc_progpath(const char *name, char *out, int size);

// 0 when password matches the user's stored hash; 1 otherwise, and always 1
// for an unknown user, an empty or locked stored hash ("!" or "*" first), an
// expired account or password, or a hash crypt cannot compute.
int pwd_check(const char *user, const char *password);

// The identity values HOME, USER and SHELL given to the service.
struct lnc_ident {
    char user[LNC_TEXT];
    char home[LNC_TEXT];
    char shell[LNC_TEXT];
};
void usr_setenv(const char *user, lnc_ident *id);

// Takes the identity of the account name: umask 022, group, supplementary
// groups (the account's own group alone when groups is false), user; then
// checks that real, effective and saved user and group ids are the
// account's.  0; -27 "getpwnam" for an unknown account; minus the mapped
// errno named "setgid" or "setuid" for a failed or unverified step.
int usr_switch(const char *name, bool groups);

// The trusted-host or password check, then (as the superuser) the identity
// switch.  host: the client host already confirmed against the peer's
// address.  Sends the error record itself on fd; 0 or minus an error.
int usr_check(const char *host, const char *user, const char *cuser, const char *password, int fd,
              lnc_ident *id);

// The client host to check: the host text of the client description when it
// resolves back to the peer address of sock, else the peer's dotted address.
void lnc_peerhost(int sock, const char *host, char *out, int size);

// Entry point: chooses the mode by the argument count.
int kvlsrv_main(int argc, char **argv);
