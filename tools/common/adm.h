// Start-up of the administration tools (the session lister, the process
// control tool): the services each brings up before its work, and the one
// way they fail.
#pragma once

// The volume table, the spare descriptor path "/dev/null", nfiles file
// slots, the message file of the language (empty: "FRA") and the channel
// layer.  The memory manager must be started first.  Returns 0 or minus an
// error; the caller ends with adm_fail.
int adm_start(const char *lang, int nfiles);

// Ends the tool after a failure: the error's text, read directly from the
// language's message file (no message file need be open), on standard
// error through the error routine; status 1.
[[noreturn]] void adm_fail(int err, const char *lang);

// The language a tool uses: the -l value, else "FRA".
const char *adm_lang(const char *given);
