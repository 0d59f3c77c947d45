// Backend of the database client interface over a site's installed client
// SDK, built only with -DKVL_ORACLE_SDK=<dir>.  It is a stub: every call
// reports that the backend is not available, so a build against an SDK
// links and fails cleanly at logon.  The embedded backend (dbc_sqlite.cpp)
// is the one this project builds and tests.
#ifndef KVL_ORACLE_SDK
#error "dbc_sdk.cpp is built only with -DKVL_ORACLE_SDK=<dir>"
#endif
#include "servers/oracle/dbc.h"

#include <cstring>

// Stands in for a client library by answering the client interface without a database. Calls that
// would need a session go through unavailable(), which puts code 600 into the caller's error
// record and returns DBC_ERROR. Calls that just set up or release handles succeed, handing out
// null pointers, except that the error record is really allocated, because dbc_errget must be able
// to read it after a failed logon. No state is kept beyond that one number.
struct dbc_err {
    int code;
};

namespace {
// The shared failure path. Any code other than 0 would do to make dbc_errget report a record; a
// null err loses the code but still returns the failing status.
int unavailable(dbc_err *err)
{
    if (err)
        err->code = 600;
    return DBC_ERROR;
}
} // namespace

// The null environment counts as success, so that a caller gets as far as dbc_logon, where the
// failure is reported with a readable record.
int dbc_envinit(dbc_env **env)
{
    *env = nullptr;
    return DBC_OK;
}
int dbc_envfree(dbc_env *) { return DBC_OK; }
int dbc_errnew(dbc_env *, dbc_err **err)
{
    *err = new dbc_err{0};
    return DBC_OK;
}
int dbc_errfree(dbc_err *err)
{
    delete err;
    return DBC_OK;
}
// The record number is ignored and the text is fixed, since the record holds nothing but the code.
// Code 0 means that no call has failed yet.
int dbc_errget(dbc_err *err, int, int *code, char *msg, int size)
{
    if (!err || !err->code)
        return DBC_NO_DATA;
    *code = err->code;
    // strncpy writes no zero byte when the text fills its limit, so the last byte is set by hand:
    // size 7 gives "client" and a zero in msg[6].
    if (msg && size > 0)
        std::strncpy(msg, "client SDK backend not available", size_t(size) - 1), msg[size - 1] = 0;
    return DBC_OK;
}
int dbc_logon(dbc_env *, dbc_err *err, dbc_svc **svc, const char *, int, const char *, int, const char *, int)
{
    *svc = nullptr;
    return unavailable(err);
}
int dbc_logoff(dbc_svc *, dbc_err *) { return DBC_OK; }
int dbc_commit(dbc_svc *, dbc_err *err) { return unavailable(err); }
int dbc_rollback(dbc_svc *, dbc_err *err) { return unavailable(err); }
// There is no error handle to write to here, so the status alone tells the caller, and the handle
// is nulled.
int dbc_stmtnew(dbc_svc *, dbc_stmt **s)
{
    *s = nullptr;
    return DBC_INVALID;
}
int dbc_stmtfree(dbc_stmt *) { return DBC_OK; }
int dbc_prepare(dbc_stmt *, dbc_err *err, const char *, int) { return unavailable(err); }
int dbc_bindpos(dbc_stmt *, dbc_err *err, int, void *, int, int, int, int) { return unavailable(err); }
int dbc_definepos(dbc_stmt *, dbc_err *err, int, void *, int, int, int16_t *, uint16_t *, uint16_t *, int)
{
    return unavailable(err);
}
int dbc_undefine(dbc_stmt *, int) { return DBC_OK; }
int dbc_execute(dbc_svc *, dbc_stmt *, dbc_err *err, int, int) { return unavailable(err); }
int dbc_fetch(dbc_stmt *, dbc_err *err, int) { return unavailable(err); }
int dbc_attrget(dbc_stmt *, dbc_err *err, int, uint32_t *) { return unavailable(err); }
int dbc_attrset(dbc_stmt *, dbc_err *err, int, uint32_t) { return unavailable(err); }
int dbc_paramget(dbc_stmt *, dbc_err *err, int, dbc_colinfo *) { return unavailable(err); }
int dbc_lobnew(dbc_env *, dbc_lob **lob)
{
    *lob = nullptr;
    return DBC_OK;
}
int dbc_lobfree(dbc_lob *) { return DBC_OK; }
int dbc_loblength(dbc_svc *, dbc_err *err, dbc_lob *, uint32_t *) { return unavailable(err); }
int dbc_lobchunk(dbc_svc *, dbc_err *err, dbc_lob *, uint32_t *) { return unavailable(err); }
int dbc_lobread(dbc_svc *, dbc_err *err, dbc_lob *, uint32_t *, uint32_t, void *, uint32_t, int)
{
    return unavailable(err);
}
int dbc_lobwrite(dbc_svc *, dbc_err *err, dbc_lob *, uint32_t *, uint32_t, const void *, uint32_t, int, int)
{
    return unavailable(err);
}
int dbc_lobtrim(dbc_svc *, dbc_err *err, dbc_lob *, uint32_t) { return unavailable(err); }
int dbc_lobistemp(dbc_env *, dbc_err *err, dbc_lob *, bool *) { return unavailable(err); }
int dbc_lobcreatetemp(dbc_svc *, dbc_err *err, dbc_lob *, int, int) { return unavailable(err); }
int dbc_lobfreetemp(dbc_svc *, dbc_err *err, dbc_lob *) { return unavailable(err); }
int dbc_lobsetempty(dbc_env *, dbc_err *err, dbc_lob *) { return unavailable(err); }
int dbc_rowidnew(dbc_env *, dbc_rowid **rid)
{
    *rid = nullptr;
    return DBC_OK;
}
int dbc_rowidfree(dbc_rowid *) { return DBC_OK; }
int dbc_rowidtxt(dbc_rowid *, char *, uint16_t *, dbc_err *err) { return unavailable(err); }
