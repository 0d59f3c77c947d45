// Connection: the connect text, the folder's connection file, logon and
// logoff, the end of the session.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "comm/chan.h"
#include "comm/srv.h"
#include "comm/xport.h"
#include "runtime/err.h"
#include "runtime/pack.h"
#include "runtime/path.h"
#include "servers/oracle/ora.h"

namespace {

ora_sess &S() { return ora_s(); }

// The installation's own default password when no setting gives one.
constexpr const char *BUILTIN_DEFPWD = "korval";

// A connection file readable by others than its owner, noted at reading
// and reported once a trace or log file is open.
char exposed[256];

// Writes up to max characters and then a zero, so dst needs max + 1 bytes; callers pass 255 for
// their 256-byte buffers. A longer source is cut without an error.
void upcopy(char *dst, const char *src, size_t max)
{
    size_t k = 0;
    for (; src[k] && k < max; k++)
        dst[k] = char(std::toupper((unsigned char)src[k]));
    dst[k] = 0;
}

// One byte; 0 at the end of the file, -1 on a read failure.
int getb(int fd, uint8_t *c)
{
    // A read interrupted by a signal is repeated; it is neither the end of the file nor a failure.
    for (;;) {
        ssize_t n = read(fd, c, 1);
        if (n == 1)
            return 1;
        if (n == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

// A line into out (at most max bytes kept, the rest of the line skipped);
// the line feed is dropped.  0 or -1 on a read failure.
int getline_fd(int fd, char *out, size_t max)
{
    // Reading byte by byte leaves the file position just behind the line feed, so getblock can
    // take raw bytes from there. The end of the file also ends a line with success: a file that
    // stops early gives empty texts for the lines it lacks. out needs max + 1 bytes.
    size_t n = 0;
    uint8_t c;
    int r;
    while ((r = getb(fd, &c)) == 1 && c != '\n')
        if (n < max)
            out[n++] = char(c);
    out[n] = 0;
    return r < 0 ? -1 : 0;
}

// Unlike getline_fd, this treats the end of the file before n bytes as a failure. With n = 0 it
// reads nothing and succeeds.
int getblock(int fd, uint8_t *out, int n)
{
    for (int k = 0; k < n; k++) {
        int r = getb(fd, out + k);
        if (r != 1)
            return -1;
    }
    return 0;
}

// The 13-byte field of the old form as a text.
void field13(const uint8_t *b, char *out)
{
    // A field that uses all 13 bytes has no terminator of its own, so the length is bounded here
    // and out needs 14 bytes.
    size_t n = strnlen(reinterpret_cast<const char *>(b), 13);
    std::memcpy(out, b, n);
    out[n] = 0;
}

// Reads both forms of the file, told apart by what ends the identifier: a zero byte means the old
// form, a line feed the text form. In both, the order is identifier, user, packed password, then
// the texts for dts and its.
int read_cfg(int fd, char *sid, char *user, uint8_t *pw, char *dts, char *its)
{
    size_t n = 0;
    uint8_t c = 0;
    int r = 0;
    bool nul = false, lf = false;
    // Up to 255 characters are stored, one more than is kept, which tells a line of 254 from a
    // longer one. After 254 characters the next byte read is the line feed and lf is set; a 255th
    // character ends the loop with lf still false.
    while (n <= 254 && (r = getb(fd, &c)) == 1) {
        if (c == '\n') {
            lf = true;
            break;
        }
        if (c == 0) {
            nul = true;
            break;
        }
        sid[n++] = char(c);
    }
    if (r < 0)
        return -1;
    sid[n] = 0;
    if (nul) {
        // Old form: five fields of 13 bytes.
        // The identifier of this form has at most 12 characters.
        uint8_t f[13] = {};
        if (n > 12)
            return -1;
        // The loop has already consumed n characters and the zero, so 12 - n bytes of the first
        // field remain. For "ORCL", n is 4, five bytes are gone and eight more go to f + 5. An n
        // above 12 would make that count negative, hence the refusal before it.
        std::memcpy(f, sid, n);
        if (getblock(fd, f + n + 1, int(12 - n)) < 0)
            return -1;
        field13(f, sid);
        uint8_t b[13];
        if (getblock(fd, b, 13) < 0)
            return -1;
        field13(b, user);
        if (getblock(fd, b, 13) < 0)
            return -1;
        // Eight bytes of the 13-byte field are the packed password; the other five are read to
        // stay in step and dropped.
        std::memcpy(pw, b, 8);
        if (getblock(fd, b, 13) < 0)
            return -1;
        field13(b, dts);
        if (getblock(fd, b, 13) < 0)
            return -1;
        field13(b, its);
        return 0;
    }
    if (!lf) {
        // A first line past 254 characters: cut, and its rest skipped so
        // the following values stay in step.
        sid[254 < n ? 254 : n] = 0;
        char skip[2];
        if (n > 254 && getline_fd(fd, skip, 0) < 0)
            return -1;
    }
    if (getline_fd(fd, user, 255) < 0)
        return -1;
    // The password is taken by count, not as a line, because a packed byte may have the value of a
    // line feed. The ninth byte is read and dropped, which puts the next read at the start of the
    // dts line.
    uint8_t b[9];
    if (getblock(fd, b, 9) < 0)
        return -1;
    std::memcpy(pw, b, 8);
    if (getline_fd(fd, dts, 255) < 0 || getline_fd(fd, its, 255) < 0)
        return -1;
    return 0;
}

} // namespace

// Splits the connect text into three buffers of 256 bytes each. "sales" gives folder "@sales" and
// schema "sales"; "h1@sales" gives folder "h1@sales" and the same schema; "h1:db2@sales" gives
// folder "h1@sales" and service "db2". The schema is not checked here; ora_connect does that.
int ora_splitconn(const char *text, char *folder, char *schema, char *service)
{
    folder[0] = schema[0] = service[0] = 0;
    const char *at = std::strchr(text, '@');
    if (!at) {
        ora_fmt(folder, 256, "@%s", text);
        ora_fmt(schema, 256, "%s", text);
        return 0;
    }
    ora_fmt(schema, 256, "%s", at + 1);
    const char *colon = std::strchr(text, ':');
    // A leading # puts the result of srv_client() in place of the host. This case is tested first,
    // so a colon in such a text sets no service.
    if (text[0] == '#') {
        ora_fmt(folder, 256, "%s@%s", srv_client(), at + 1);
    } else if (colon && colon < at) {
        ora_fmt(folder, 256, "%.*s@%s", int(colon - text), text, at + 1);
        ora_fmt(service, 256, "%.*s", int(at - colon - 1), colon + 1);
    } else {
        ora_fmt(folder, 256, "%s", text);
    }
    return 0;
}

namespace {

void delete_if_empty(FILE *f, const char *path)
{
    if (!f || !path[0])
        return;
    // Bytes still in the stream's buffer do not count in st_size; without the flush, a file with
    // pending text would look empty and be removed.
    std::fflush(f);
    struct stat st;
    if (stat(path, &st) == 0 && st.st_size == 0)
        unlink(path);
}

} // namespace

bool ora_connected() { return S().svc != nullptr; }

// Accepts a letter followed by letters, digits, _, $ or #, at most ORA_NAMELEN characters in all.
// Names that pass can be put into SQL text without quoting; an empty name is refused.
int ora_ident(const char *name)
{
    size_t n = std::strlen(name);
    bool ok = n >= 1 && n <= ORA_NAMELEN && std::isalpha((unsigned char)name[0]);
    for (size_t k = 0; ok && k < n; k++)
        ok = std::isalnum((unsigned char)name[k]) || name[k] == '_' || name[k] == '$' || name[k] == '#';
    return ok ? 0 : seterr(E_BADARG, name);
}

// Looks in three places: the environment, the first line of the kvlorapwd file, then the built-in
// value. A variable that is set but empty still wins, and so does an empty first line. out holds
// nine bytes, eight characters and the zero.
void ora_defpwd(char *out)
{
    out[0] = 0;
    const char *v = std::getenv("KVLORAPWD");
    if (v) {
        ora_fmt(out, 9, "%s", v);
        return;
    }
    const char *root = std::getenv("KVLDIR");
    char path[512];
    ora_fmt(path, sizeof path, "%s/kvlorapwd", root && *root ? root : ".");
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char line[256];
        int r = getline_fd(fd, line, 255);
        close(fd);
        if (r == 0) {
            ora_fmt(out, 9, "%s", line);
            return;
        }
    }
    ora_fmt(out, 9, "%s", BUILTIN_DEFPWD);
}

// Returns 0 without touching the outputs when there is no usable file, so callers must set them to
// empty texts first. When a file breaks off midway, the texts read before that point are already
// in the caller's buffers, while pw is filled after a complete read.
int ora_rdcfg(const char *folder, char *sid, char *user, char *pw, char *dts, char *its)
{
    const char *at = std::strchr(folder, '@');
    char host[256] = "";
    if (at)
        ora_fmt(host, sizeof host, "%.*s", int(at - folder), folder);
    path_desc pd;
    int r;
    if ((r = path_make(&pd, "", "kvlora", nullptr, at ? at + 1 : folder, nullptr, host[0] ? host : nullptr)) <
        0)
        return r;
    char phys[256];
    if ((r = path_resolve(pd.text, phys)) < 0)
        return r;
    int fd = open(phys, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0)
        return 0; // missing or unreadable: the defaults
    // The check is made on the open descriptor, so it concerns the very file that is read next.
    // Anything but a regular file counts as no file.
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return 0;
    }
    // Any permission bit for group or others counts: 0600 & 077 is 0, while 0640 & 077 leaves 040.
    if (st.st_mode & 077)
        ora_fmt(exposed, sizeof exposed, "%s", phys);
    uint8_t stored[8] = {};
    r = read_cfg(fd, sid, user, stored, dts, its);
    close(fd);
    if (r < 0)
        return seterr(E_FORMAT, phys);
    uint8_t clear[9] = {};
    pwunpack(clear, stored);
    clear[8] = 0;
    ora_fmt(pw, 9, "%s", reinterpret_cast<char *>(clear));
    return 0;
}

// Builds OWNER.TABLE in upper case in out, 256 bytes. Without a folder the owner is the session's
// user. As a side effect, a folder not met before is entered in the session's folder table.
int ora_oraname(const char *path, char *out)
{
    ora_sess &s = S();
    // A logical name: its folder and its name count; a host, a volume, a
    // directory or an extension do not name another table.
    path_desc pd;
    path_parse(&pd, path);
    char owner[256], table[256];
    // A path without a name gives an empty table name, which ora_ident refuses below.
    ora_fmt(table, sizeof table, "%s", pd.name ? pd.name : "");
    if (pd.folder && pd.folder[0]) {
        char folder[256];
        ora_fmt(folder, sizeof folder, "%s", pd.folder);
        int r;
        if ((r = ora_ident(folder)) < 0)
            return r;
        upcopy(owner, folder, 255);
        int k = 0;
        // Entries are filled from the front without gaps, so the search can stop at the first null
        // one: that is the free slot for a new folder. The comparison ignores case.
        while (k < s.nfold && s.folders && s.folders[k] && strcasecmp(s.folders[k], folder) != 0)
            k++;
        if (s.folders && k < s.nfold && !s.folders[k]) {
            // A folder seen for the first time: its user from its own
            // connection file, else its name.
            char sid[256] = "", user[256] = "", pw[9] = "", dts[256] = "", its[256] = "";
            // A bad connection file costs no more than the user name: its error is cleared and the
            // folder's name serves instead.
            if (ora_rdcfg(folder, sid, user, pw, dts, its) < 0)
                clrerr();
            std::memset(pw, 0, sizeof pw);
            if (!user[0] || ora_ident(user) < 0) {
                clrerr();
                ora_fmt(user, sizeof user, "%s", folder);
            }
            s.folders[k] = static_cast<char *>(kvg_dmalloc(256));
            s.users[k] = static_cast<char *>(kvg_dmalloc(256));
            if (!s.folders[k] || !s.users[k])
                return -errlast();
            ora_fmt(s.folders[k], 256, "%s", folder);
            upcopy(s.users[k], user, 255);
        }
        // A full table cannot take the folder: never an entry beyond it.
        // The folder's user is kept for its rights; the table belongs to
        // the folder itself.
        if (s.folders && k == s.nfold)
            return seterr(E_FULL, folder);
    } else {
        upcopy(owner, s.user, 255);
    }
    int r;
    if ((r = ora_ident(owner)) < 0 || (r = ora_ident(table)) < 0)
        return r;
    char up[256];
    upcopy(up, table, 255);
    ora_fmt(out, 256, "%s.%s", owner, up);
    return 0;
}

// Opens the trace or log, then logs on and builds what later calls need: two shared statements,
// the rowids, the pool and the link entry. A failure after the logon leaves svc set and the
// session half built; the caller must then call ora_logoff, as ora_connect does.
int ora_logon(const char *user, const char *pw, const char *folder)
{
    ora_sess &s = S();
    const char *tr = std::getenv("KVLTRA");
    drv_trace(tr ? tr : "!tra");
    if (!s.trace) {
        const char *lg = std::getenv("KVLLOG");
        drv_log(lg ? lg : "!log");
    }
    for (const char *v : {"ORACLE_SID", "ORACLE_HOME", "NLS_LANG", "PATH"}) {
        const char *val = std::getenv(v);
        if (val)
            ora_trace("%s : %s\n", v, val);
    }
    ora_trace("Volume : %s\n", folder);
    ora_trace("Connection usr %s\n", user);
    if (exposed[0]) {
        FILE *f = s.trace ? s.trace : s.log;
        if (f) {
            std::fprintf(f, "Attention : le fichier de connexion %s est lisible par d'autres utilisateurs\n",
                         exposed);
            std::fflush(f);
        }
        exposed[0] = 0;
    }
    dbc_envinit(&s.env);
    dbc_errnew(s.env, &s.err);
    if (!ora_ok(
            dbc_logon(s.env, s.err, &s.svc, user, int(std::strlen(user)), pw, int(std::strlen(pw)), "", 0))) {
        s.svc = nullptr;
        return ora_chkerr(0);
    }
    if (!ora_ok(dbc_stmtnew(s.svc, &s.imm)) || !ora_ok(dbc_stmtnew(s.svc, &s.lnkst)))
        return ora_chkerr(0);
    // Table handles start at 1, so slot 0 gets no rowid; ora_logoff frees the same range.
    for (int h = 1; h < ORA_TABS; h++)
        if (!ora_ok(dbc_rowidnew(s.env, &s.rowid[h])))
            return ora_chkerr(0);
    s.pool = kvg_newpool(nullptr, nullptr);
    if (!s.pool)
        return -errlast();
    upcopy(s.d_owner, user, 255);
    int r = lnk_find("");
    if (r < 0)
        return r;
    const char *su = std::getenv("STUSIZE");
    int v = su ? std::atoi(su) : 1;
    // Kept within 1 to 3, since drv_sqlstmt divides column sizes by it: "abc" or 0 gives 1, 2
    // stays 2, 9 gives 3.
    s.stusize = v < 2 ? 1 : v > 3 ? 3 : v;
    return 0;
}

// Empty trace and log files go even when no session is open. After that the order matters: links,
// statements and rowids are released while the session still exists, and the error handle outlives
// dbc_logoff, which takes it. A second call finds svc null and returns 0.
int ora_logoff()
{
    ora_sess &s = S();
    delete_if_empty(s.trace, s.tracepath);
    delete_if_empty(s.log, s.logpath);
    if (!s.svc)
        return 0;
    lnk_freeall();
    dbc_stmtfree(s.lnkst);
    dbc_stmtfree(s.imm);
    s.lnkst = s.imm = nullptr;
    for (int k = 0; k < ORA_KINDS; k++)
        for (int h = 0; h < ORA_TABS; h++) {
            dbc_stmtfree(s.cur[k][h]);
            s.cur[k][h] = nullptr;
        }
    for (int h = 1; h < ORA_TABS; h++) {
        dbc_rowidfree(s.rowid[h]);
        s.rowid[h] = nullptr;
    }
    int st = dbc_logoff(s.svc, s.err);
    s.svc = nullptr;
    dbc_errfree(s.err);
    dbc_envfree(s.env);
    s.err = nullptr;
    s.env = nullptr;
    if (s.pool)
        kvg_free(s.pool);
    s.pool = 0;
    s.links = nullptr;
    s.nlinks = s.caplinks = 0;
    return st == DBC_OK ? 0 : st;
}

int ora_connect(int chan, int32_t kb, const char *text)
{
    ora_sess &s = S();
    if (s.svc)
        return seterr(E_INUSE, "ora_connect");
    // 1. Folder and user tables.
    const char *nbd = std::getenv("KVLNBD");
    // A missing or unreadable number counts as 0 and is raised to 64; 100 stays 100 and 9000
    // becomes 4096.
    int n = nbd ? std::atoi(nbd) : 0;
    if (n <= 64)
        n = 64;
    if (n > 4096)
        n = 4096;
    // 2. Connect text: its schema reaches SQL text, so it must be a name.
    char folder[256], schema[256], service[256];
    // Keeps the text within the 256-byte buffers that ora_splitconn fills.
    if (std::strlen(text) > 255)
        return seterr(E_BADARG, "ora_connect");
    ora_splitconn(text, folder, schema, service);
    int r;
    if ((r = ora_ident(schema)) < 0)
        return r;
    s.folders = static_cast<char **>(kvg_dmalloc(sizeof(char *) * size_t(n)));
    s.users = static_cast<char **>(kvg_dmalloc(sizeof(char *) * size_t(n)));
    if (!s.folders || !s.users)
        return -errlast();
    // A null entry marks a free slot for ora_oraname and tells drv_end that there is nothing to
    // free.
    std::memset(s.folders, 0, sizeof(char *) * size_t(n));
    std::memset(s.users, 0, sizeof(char *) * size_t(n));
    s.nfold = n;
    s.folders[0] = static_cast<char *>(kvg_dmalloc(256));
    s.users[0] = static_cast<char *>(kvg_dmalloc(256));
    if (!s.folders[0] || !s.users[0])
        return -errlast();
    // Slot 0 is taken at once, with empty texts, and gets the session's own schema and user after
    // the logon.
    s.folders[0][0] = s.users[0][0] = 0;
    struct passwd *pwd = getpwuid(getuid());
    com_setusr("#", pwd ? pwd->pw_name : "", "");
    if (service[0])
        setsrv(service);
    // 3. Memory budget.
    if (kb > 0 && kvlmsz(kb) < 0)
        clrerr();
    // 4. The connection file.
    char sid[256] = "", user[256] = "", pw[9] = "", dts[256] = "", its[256] = "";
    // With KVLSDC set, even to an empty text, the file is not read and the defaults below apply.
    // Otherwise a failure here is cleared and does not stop the connection.
    if (!std::getenv("KVLSDC")) {
        const char *at = std::strchr(folder, '@');
        char host[256] = "";
        if (at)
            ora_fmt(host, sizeof host, "%.*s", int(at - folder), folder);
        if (fold_set(at ? at + 1 : folder, host) < 0 || ora_rdcfg(folder, sid, user, pw, dts, its) < 0)
            clrerr();
    }
    // 5. Tablespaces, 6. database name, 7. user and password.
    if (!its[0])
        ora_fmt(its, sizeof its, "%s_idx", schema);
    if (!user[0])
        ora_fmt(user, sizeof user, "%s", schema);
    if ((r = ora_ident(user)) < 0)
        return r;
    // dts may stay empty, but its has a value by now, for example "sales_idx" for schema "sales",
    // so it is checked in any case.
    if ((dts[0] && (r = ora_ident(dts)) < 0) || (r = ora_ident(its)) < 0)
        return r;
    ora_fmt(s.datats, sizeof s.datats, "%s", dts);
    ora_fmt(s.idxts, sizeof s.idxts, "%s", its);
    // Must come before the logon, because the Oracle client takes the instance from the
    // environment.
    if (sid[0])
        setenv("ORACLE_SID", sid, 1);
    if (!pw[0])
        ora_defpwd(pw);
    // 8. Logon.
    r = ora_logon(user, pw, folder);
    // Wiped before the result is looked at, so the password goes on success and on failure alike.
    std::memset(pw, 0, sizeof pw);
    if (r != 0) {
        if (s.svc)
            ora_logoff();
        // A positive result from the logon is turned into an error here, so the caller can rely on
        // the sign.
        return r < 0 ? r : seterr(ORA_E_DB, "logon");
    }
    // 9, 10.
    s.sql = varstr_new(s.pool, 255);
    if (!s.sql)
        return -errlast();
    sql_inifuncs();
    upcopy(s.schema, schema, 255);
    upcopy(s.user, user, 255);
    ora_fmt(s.folders[0], 256, "%s", s.schema);
    ora_fmt(s.users[0], 256, "%s", s.user);
    s.chan = chan;
    ora_fmt(s.substr, sizeof s.substr, "Substr");
    return 0;
}

// Closes the tables first, while their cursors and the connection still exist, then logs off. The
// folder and user tables do not come from the session's pool, so they outlive ora_logoff and are
// freed one by one here.
int drv_end()
{
    ora_sess &s = S();
    for (int h = 1; h < ORA_TABS; h++)
        if (s.tabs[h])
            ora_tabclose(h);
    if (s.svc)
        ora_logoff();
    for (int k = 0; s.folders && k < s.nfold; k++) {
        if (s.folders[k])
            kvg_dfree(s.folders[k]);
        if (s.users && s.users[k])
            kvg_dfree(s.users[k]);
    }
    if (s.folders)
        kvg_dfree(s.folders);
    if (s.users)
        kvg_dfree(s.users);
    s.folders = s.users = nullptr;
    s.nfold = 0;
    return 0;
}
