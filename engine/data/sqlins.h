// SQL instructions: statements handed to a database server as SQL text.
// This header holds the server spec of a statement.
#pragma once

// Where an SQL statement goes: the driver kind of the database program and
// its host (empty: the local host).
struct sql_target {
    int kind;
    char host[256];
};

// Decodes a server spec: [host ":"] k, where k is one character: '3', 'O'
// or 'o' (driver kind 2), '5', 'S' or 's' (4), '6', 'D' or 'd' (5).
// Without a colon the text is k alone.  Without a host before the colon
// the host is KVLHSD when set, else the application's host.  0, or error
// 19 named by the text for any other form.
int sql_server(const char *text, sql_target *t);
