// The listener: accepts TCP connections on one service and hands each to
// the service launcher kvlsrv of its own directory, which it starts with
// the connection; with -o it starts the sequential-file server instead.
#pragma once

// Options, set-up and the accept loop.  Returns only the usage status 1
// (after the usage text) or the status of a start-up failure; otherwise the
// daemon ends through lsn_stop.
int lsn_loop(int argc, char **argv);

// The time text of a connection trace line: " Www Mmm dd hh:mm:ss.ms yyyy\n"
// (buf: 64 bytes).
void lsn_time(char *buf);
