// Kerberos authentication over channels (security mode 2), through the
// GSS-API with the Kerberos 5 mechanism.
//
// The client of a channel establishes a security context for the service
// "HOST@<canonical host>" of the target host, with delegation and mutual
// authentication; the serving side accepts it, requires the delegated
// credentials, checks that the principal may use the local account of the
// same name, and stores the delegated credentials in a credential cache of
// the process that serves the session.
//
// Token frames (request-out / request-in of the channel, both ways;
// integers big-endian):
//   status word  4 bytes: low 16 bits the kind (1024 a token follows, 2048
//                the last token follows, 4096 error, 8192 accepted), high 16
//                bits the error number of kind 4096, else 0;
//   token        4-byte length n, n bytes (after 1024 or 2048 when the
//                sender has one);
//   error text   2-byte length n (at most 1022), n bytes (always after 4096).
//
// Exchange: the client sends 1024 + its token; the server answers 1024 (or
// 2048 when its context is complete) + its token; ... the client's context
// must end complete with mutual authentication, then it sends a final 1024
// word alone and the server answers its verdict: 1024, or 4096 with the
// error number and a text.  Every failure of the server side is told to the
// client as a 4096 word, so both ends fail with the same number.
//
// Cache files: "FILE:<dir>/kkvl<uid>_<pid>" (dir: KVLKCR, else "/tmp"),
// created new (O_EXCL, no symbolic link followed, mode 0600) by the process
// that will use them, after it took the user's identity.
//
// Errors: 94 every GSS-API or Kerberos failure (text "GSS-API error
// <call>:Major: ...\n,Minor: ...\n"); 96 the principal may not use the local
// account; 97 the client did not delegate; 26 no default realm; an error word
// from the peer gives its own number, named by the peer's text.
#pragma once
#include <cstdint>

#include "runtime/mem.h"

enum : uint32_t { KRB_TOKEN = 1024, KRB_LAST = 2048, KRB_ERROR = 4096, KRB_ACCEPTED = 8192 };
constexpr int KRB_TEXTMAX = 1022;      // error text bytes on the wire
constexpr int KRB_NAMEMAX = 256;       // principal, cache name and user buffers
constexpr int KRB_TOKMAX = 256 * 1024; // largest token accepted from a peer
constexpr int KRB_LIFE = 21600;        // initial tickets: 6 hours

// Process-wide state: library context, cache directory, this process's cache
// name and principal text, the initiator and acceptor credentials, the two
// security contexts.
int krbini();
void krbfree();
// Mode 0: default initiator credentials; mode 1: acceptor credentials for
// the host-based service name spn (a failure is kept for krbacc).
int krbget(int mode, const char *spn);
// "<service>@<canonical name of host>" (the local host when host is empty).
int krbspn(char *buf, const char *host, const char *service, int size);
int krbspnloc(char *buf, const char *service, int size);

// Client exchange on a channel; 0 or minus an error.
int krbcon(int channel, const char *spn);
// Server exchange: the client's user name (before the at sign) and realm;
// flags: 2 no delegation, 4 no mutual authentication.
int krbacc(int channel, char *user, int usize, char *realm, int rsize, int *flags);
// Server side where Kerberos is not allowed: the client's first token is
// answered with error 96 "security mode unavailable"; 0 when answered.
int krbrefuse(int channel);

// After krbacc, in the process that serves the session and under the user's
// identity: a new cache of this process holding the delegated credentials;
// its name ("FILE:...") in buf.  The first argument is not used.
int krbcac(int unused, char *buf, int size);
// This process's cache name, and a new empty file for it.
int krbccf();
// An initial ticket from a password (forwardable, renewable, 6 hours,
// encrypted-timestamp pre-authentication) into this process's cache; realm
// null or empty: the default realm.
int krbaut(const char *realm, const char *password);
// Makes an existing cache this process's cache and the GSS default.
int krbdft(const char *cache);
const char *krbccnm();
const char *krbprinc();
// At the end of a mode-2 process: destroys its cache, then the caches of the
// same user whose processes have ended.  Nothing in mode 1.
int krbexit();
// Releases the initiator (0) or acceptor (1) credential; deletes the client
// (0) or server (1) security context.
int libcrd(int which);
int libctx(int which);
// Takes the local user's identity: group, supplementary groups, user
// (umask 022); the real, effective and saved ids are checked after.
int chgusr(const char *user);

// ---- frames
int krb_rdst(int channel, uint32_t *word);
int krb_wrst(int channel, uint32_t word);
// A token into a new block of pool (*bytes null for an empty token).
int krb_rdtok(int channel, pool_hdl pool, uint8_t **bytes, int *length);
int krb_wrtok(int channel, const void *bytes, int length);
// An error text into text (KRB_TEXTMAX + 1 bytes, zero-terminated).
int krb_rdtxt(int channel, char *text);
// The GSS error text of call in buf (KRB_TEXTMAX + 1 bytes); returns 94.
int krbgsserr(char *buf, const char *call, uint32_t major, uint32_t minor);
int krb_wrtxt(int channel, const char *text);

// One frame from the peer as both exchanges read it: the status word, then
// the token of kinds 1024 and 2048 when with_token, the text of kind 4096.
struct krb_frame {
    uint32_t word;
    uint8_t *token; // in the pool; null when empty or not read
    int length;
    char text[KRB_TEXTMAX + 1];
};
int krb_rdframe(int channel, pool_hdl pool, bool with_token, krb_frame *f);
