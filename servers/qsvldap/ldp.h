// qsvldap's operations: up to eight directory connections served through
// the directory request protocol (engine/data/ldc.h) on the request
// interpreter (comm/rq.h).
//
// States: 0 is the start state; request code n (1..5) enters state n, whose
// argument decoder reads the request and calls slot n; every state falls
// back to 0 after its request; an unknown code is answered with status 26.
// There is no end request: the program ends when its input ends.
//
//   code  decoder       slot      reply
//   1     ldp_rdconn    connect   status = connection number 1..8
//   2     ldp_rdsearch  search    status; with 0 or 5 the whole buffer
//   3     ldp_rdnext    next      status; with 0 the buffer
//   4     ldp_rdclose   close     status
//   5     ldp_rdlast    last err  status 0, length byte, text
//
// Decoders consume every byte the request announces, also after an error.
// The search decoder refuses, with error 26 and before anything is searched,
// field descriptors of an unknown kind or whose area (offset + dimension x
// element size) leaves the result buffer, and name blocks that do not match
// their name lengths.
//
// Errors: 26 (bad connection number, mode, scope, descriptor, unexpected
// attribute), 29 "LDAP Server" (all eight connections in use), 31 (memory),
// 93 (directory library errors with the library's text, "LDAP init").
// Results 32 (no such object) and 80 of the directory give status 5.
#pragma once
#include <cstdint>

#include "comm/drv.h"
#include "comm/rq.h"

// Decoded request 1 (c->rec of slot 1).  Texts in UTF-8, never null.
struct ldp_connargs {
    int32_t port;
    int mode;
    char *text[6]; // host, user, password, TLS 1 (CA file), TLS 2, TLS 3
};

// Decoded request 2 (c->rec of slot 2).  Everything lives in pool; a slot
// that keeps the search takes the pool over by setting pool to 0.
struct ldp_searchargs {
    pool_hdl pool;
    int32_t conn;
    int scope;
    int n;         // attributes
    fld_desc *fld; // n descriptors, checked against size
    char **names;  // n names and a null
    char *base;
    char *filter;
    int32_t sizelimit;
    int32_t timelimit;
    uint8_t *buf; // result buffer, cleared
    int32_t size;
};

// The state table and the slot row (6 entries) of the program.
const rq_table *ldp_table();
const rq_slot *ldp_slots();
// Runs one request frame through the table on channel.
int ldp_dispatch(int channel, int handle, const uint8_t *data, int length);
// Closes every connection (unbinds; errors ignored).
void ldp_closeall();
