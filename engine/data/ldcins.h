// The engine's directory connections: what the instructions Opldap, Clldap,
// Srldapbs/Srldaplv/Srldaptr and Nxldap do once their operands are
// evaluated.  Every directory operation is a request to qsvldap (service
// 13), started on the local host through the service launcher; one channel
// serves every connection of the engine and stays open for the session.
//
// Connections: a handle table of 8 entries keyed by the connection name (up
// to 4 characters; an instruction without a name uses three blanks).  Each
// entry lives in a pool of its own with its search context: the temporary
// class "L" whose reference variables stand for the instruction's variables,
// the field descriptors and the result buffer, kept from a non-base search
// that found an entry until Nxldap finds no further entry, another search
// on the connection, or the close.
//
// Status: *fstat receives 0 when a search or a next entry stored an entry,
// 5 when there was none.  A failed search leaves it unchanged; a failed
// next entry leaves it at 0 (it is cleared before the request).
#pragma once
#include <cstdint>

#include "engine/data/ldc.h"

struct arg_ent;

constexpr int LDC_NAMEMAX = 4; // characters of a connection name
constexpr const char *LDC_NONAME = "   ";

// Makes the connection table (engine start).  0 or the table's error.
int ldc_inislt();
// Entry number of the open connection name, or 0.
int ldc_find(const char *name);
// Closes entry n (request 4): numbers outside 1..8 and free entries are
// error 26 "cl_ldapn"; a failed request is returned and the entry stays.
int ldc_closen(int n);
// Closes the connection name when one is open: 1, 0 when none, or an error.
int ldc_close(const char *name);

// Opldap once evaluated.  ntexts: how many of host, user, password the
// instruction gave (ldc_bindmode); tls: a TLS chain was given, with up to
// three texts (the first is the certificate-authority file).
struct ldc_open_args {
    const char *name; // connection name, null: three blanks
    const char16_t *host;
    const char16_t *user;
    const char16_t *password;
    int ntexts;
    int32_t port;
    bool tls;
    const char16_t *tlstext[3];
};
// A connection already open under the name is closed first.  Table full:
// the table's error; a refusal of the server: its error and text.
int ldc_open(const ldc_open_args *a);

// A search once evaluated: n attributes, names[j] the attribute name and
// vars[j] the variable reference (kind ARG_REF, a slice of one dimension).
struct ldc_search_args {
    const char *name; // connection name, null: three blanks
    int scope;        // ldc_scope
    const char16_t *base;
    const char16_t *filter;
    int32_t sizelimit; // 0..LDC_LIMITMAX, 0: none
    int32_t timelimit; // seconds, 0..LDC_LIMITMAX, 0: none
    int n;
    const char16_t *const *names;
    const arg_ent *vars;
};
// Errors: limits out of range 10 "Sized"; empty filter 93 "no filter";
// unknown connection 7 (empty name); a reference that is not a variable 26
// "srldap"; a variable of more than one dimension 55, of another kind than
// 378, 380, 381 error 70 (each with the variable's name); areas or names
// too large for one request 26 "srldap".
int ldc_search(const ldc_search_args *a, int32_t *fstat);
// Nxldap: unknown connection 7 (empty name).
int ldc_next(const char *name, int32_t *fstat);

// The channel to qsvldap of this session (0 before the first Opldap).
int ldc_channel();
