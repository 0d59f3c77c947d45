// The driver's layers on the embedded database: connection and the
// connection file, error mapping and the trace, cursors, conversions (read
// back from the database file), dictionary lookups and links, the dialect
// hooks.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ora_fixture.h"
#include "runtime/be.h"
#include "runtime/pack.h"
#include "servers/oracle/ora.h"

namespace {

// Writes the connection file in the line form the writer program uses.
void write_cfg(const std::string &path, const std::string &sid, const std::string &user, const char *pw,
               const std::string &dts, const std::string &its, mode_t mode = 0600)
{
    // The password occupies a fixed block of 8 bytes whatever its length. It is written as raw
    // bytes, because the packed form may contain a line feed or a zero, and a reader has to take
    // it by length and not as a line.
    uint8_t packed[8];
    pwpackstr(pw, packed);
    std::ofstream f(path, std::ios::binary);
    f << sid << '\n' << user << '\n';
    f.write(reinterpret_cast<const char *>(packed), 8);
    f << '\n' << dts << '\n' << its << '\n';
    f.close();
    // The mode is set after the file is closed. The default is owner-only; a test passes 0644 to
    // provoke the warning about a file others can read.
    chmod(path.c_str(), mode);
}

// Fixture for the driver's own interface. The driver keeps its state for the whole process, so it
// is reset both before and after each test. Tests call connect() themselves, since several first
// need to set the environment or write the connection file.
class Ora : public TempRoot {
protected:
    void SetUp() override
    {
        TempRoot::SetUp();
        ora_reset();
        // The cursor operations and the dialect hooks are installed after the reset and before a
        // connection is made.
        cur_iniops();
        sql_inihook();
        // The trace directory is taken from the environment, so it is set before the test
        // connects; trace() then reads back the file that was opened there.
        setenv("KVLTRA", (root + "/tra").c_str(), 1);
    }
    void TearDown() override
    {
        // Some tests have already ended the driver by themselves, so this call may be the second
        // in a row.
        drv_end();
        ora_reset();
        TempRoot::TearDown();
    }
    void connect(const char *text = "FOL")
    {
        // A failed assertion leaves only this helper, not the test that called it, so the test
        // goes on without a connection.
        ASSERT_EQ(ora_connect(1, 0, text), 0) << errlast() << " " << err_get().name;
    }
    std::string trace() { return slurp(ora_s().tracepath); }
    int exec(const char *sql) { return cur_execnow(sql, 0, nullptr, nullptr); }
    static std::string name() { return err_get().name; }
    // One value of the database file, as text.
    std::string dbtext(const char *sql)
    {
        // Reads through a separate connection to the database file and so sees only what the
        // driver has committed. The result is the value and the storage type, such as 42/1, where
        // 1 is integer, 2 real, 3 text and 4 blob. A single question mark means that the query
        // failed or had no row.
        sqlite3 *db;
        sqlite3_open(dbfile().c_str(), &db);
        sqlite3_stmt *st;
        std::string out = "?";
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
            // The type is taken before the text, because asking for the text may convert the
            // value, and its type is then no longer defined.
            int type = sqlite3_column_type(st, 0);
            const unsigned char *t = sqlite3_column_text(st, 0);
            out = t ? reinterpret_cast<const char *>(t) : "NULL";
            out += "/" + std::to_string(type);
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }
    void dbexec(const char *sql)
    {
        sqlite3 *db;
        sqlite3_open(dbfile().c_str(), &db);
        // Runs on its own connection, outside the driver's transaction, so the change is committed
        // at once and the driver has to read again to see it.
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
};

// ---------------------------------------------------------------- connection

TEST_F(Ora, ConnectionFileForms)
{
    std::string path = root + "/FOL/kvlora";
    char sid[256], user[256], pw[9], dts[256], its[256];
    auto read = [&]() {
        // The outputs are emptied before each read, so a value left by the previous case cannot
        // satisfy a check. This also gives meaning to the empty user after the file is removed.
        sid[0] = user[0] = pw[0] = dts[0] = its[0] = 0;
        return ora_rdcfg("@FOL", sid, user, pw, dts, its);
    };
    write_cfg(path, "ORCL", "SCOTT", "abc", "", "");
    ASSERT_EQ(read(), 0);
    EXPECT_STREQ(sid, "ORCL");
    EXPECT_STREQ(user, "SCOTT");
    EXPECT_STREQ(pw, "abc");
    EXPECT_STREQ(dts, "");
    EXPECT_STREQ(its, "");
    // A password whose scrambled bytes hold line feeds is read as a block.
    bool found = false;
    // Which passwords scramble to a block with a line feed is not known beforehand, so two letters
    // are varied until one does. That one is tested, and found then ends both loops.
    for (char c1 = 'a'; c1 <= 'z' && !found; c1++)
        for (char c2 = 'a'; c2 <= 'z' && !found; c2++) {
            char p[4] = {c1, c2, 'x', 0};
            uint8_t packed[8];
            pwpackstr(p, packed);
            if (!std::memchr(packed, '\n', 8))
                continue;
            found = true;
            write_cfg(path, "DB", "U", p, "DATA", "IDX");
            ASSERT_EQ(read(), 0);
            EXPECT_STREQ(pw, p);
            EXPECT_STREQ(dts, "DATA");
            EXPECT_STREQ(its, "IDX");
        }
    // Without this check a search that found nothing would skip the case without a failure.
    EXPECT_TRUE(found);
    // The old form: five NUL-padded fields of 13 bytes.
    uint8_t rec[65] = {};
    std::memcpy(rec, "OLDDB", 5);
    std::memcpy(rec + 13, "OLDUSER", 7);
    pwpackstr("pw8chars", rec + 26);
    std::memcpy(rec + 39, "TS1", 3);
    std::memcpy(rec + 52, "TS2", 3);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char *>(rec), 65);
    ASSERT_EQ(read(), 0);
    EXPECT_STREQ(sid, "OLDDB");
    EXPECT_STREQ(user, "OLDUSER");
    EXPECT_STREQ(pw, "pw8chars");
    EXPECT_STREQ(dts, "TS1");
    EXPECT_STREQ(its, "TS2");
    // A first line past 254 characters is cut; the next values stay in step.
    write_cfg(path, std::string(300, 'S'), "LONGU", "p", "", "");
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(std::strlen(sid), 254u);
    EXPECT_STREQ(user, "LONGU");
    // A NUL after more than 12 characters is no old-form file: refused,
    // nothing written past the 13-byte field.
    std::ofstream(path, std::ios::binary) << std::string(30, 'X') << std::string(40, '\0');
    EXPECT_LT(read(), 0);
    // A file cut inside the password block is a read failure.
    std::ofstream(path, std::ios::binary) << "DB\nU\nab";
    EXPECT_LT(read(), 0);
    // No file: nothing read, no error.
    unlink(path.c_str());
    EXPECT_EQ(read(), 0);
    EXPECT_STREQ(user, "");
}

// Connects with the values of a file that others can read: the file supplies user and database
// name, the trace reports the user and the loose permissions, and the password must appear nowhere
// in it.
TEST_F(Ora, ConnectsWithTheFileAndNeverTracesThePassword)
{
    write_cfg(root + "/FOL/kvlora", "APPDB", "APPUSR", "secret", "", "", 0644);
    connect();
    ora_sess &s = ora_s();
    EXPECT_STREQ(s.user, "APPUSR");
    // The file leaves both storage names empty, so the index one falls back to the folder name
    // followed by _idx.
    EXPECT_STREQ(s.idxts, "FOL_idx");
    // The connection puts the file's database name into the environment, and the same name is that
    // of the database file checked at the end.
    EXPECT_STREQ(getenv("ORACLE_SID"), "APPDB");
    std::string t = trace();
    EXPECT_NE(t.find("Connection usr APPUSR"), std::string::npos) << t;
    EXPECT_NE(t.find("Volume : @FOL"), std::string::npos);
    EXPECT_EQ(t.find("secret"), std::string::npos);
    EXPECT_NE(t.find("lisible par d'autres"), std::string::npos) << "a group-readable file is reported";
    EXPECT_EQ(access((root + "/data/APPDB.db").c_str(), F_OK), 0);
}

// Checks the values used when there is no connection file, the limits on the two numeric settings,
// the sources of the default password, and the names that are refused.
TEST_F(Ora, ConnectDefaultsSettingsAndNameChecks)
{
    setenv("KVLORAPWD", "fromenv", 1);
    setenv("KVLNBD", "100", 1);
    setenv("STUSIZE", "7", 1);
    connect("ABCFOLDER");
    EXPECT_STREQ(ora_s().user, "ABCFOLDER");
    EXPECT_STREQ(ora_s().idxts, "ABCFOLDER_idx");
    EXPECT_EQ(ora_s().nfold, 100);
    // The setting of 7 is above the largest multiplier and is cut to 3, whereas 100 for the other
    // setting is kept as it is.
    EXPECT_EQ(ora_s().stusize, 3);
    EXPECT_EQ(trace().find("fromenv"), std::string::npos);
    char pw[9];
    ora_defpwd(pw);
    EXPECT_STREQ(pw, "fromenv");
    // The variable takes precedence over the file, so it must be removed before the file can be
    // seen to work. The line end in the file is not part of the password.
    unsetenv("KVLORAPWD");
    std::ofstream(root + "/kvlorapwd") << "fromfile\n";
    ora_defpwd(pw);
    EXPECT_STREQ(pw, "fromfile");
    drv_end();
    struct {
        const char *v;
        int mult;
    } stu[] = {{"0", 1}, {"1", 1}, {"2", 2}, {"3", 3}};
    // 0 counts as 1, and 1 to 3 stand for themselves. KVLNBD is 10 here, below the minimum, and
    // gives 64. The driver is ended in each pass so that the next connect reads the settings
    // again.
    for (auto &c : stu) {
        setenv("STUSIZE", c.v, 1);
        setenv("KVLNBD", "10", 1);
        connect();
        EXPECT_EQ(ora_s().stusize, c.mult) << c.v;
        EXPECT_EQ(ora_s().nfold, 64);
        drv_end();
    }
    // Names that reach SQL text must be identifiers.
    for (const char *bad : {"FOL;DROP", "host@X Y", "1ABC", "@", "A'B", "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEF"}) {
        // The last name consists of 32 plain letters, so it is refused for its length and the
        // others for their characters or their first one. A refusal must also leave the driver
        // unconnected.
        EXPECT_EQ(ora_connect(1, 0, bad), -E_BADARG) << bad;
        EXPECT_FALSE(ora_connected());
        drv_end();
    }
    // The user name read from the file goes through the same check as the one in the connection
    // text.
    write_cfg(root + "/FOL/kvlora", "DB", "X Y", "p", "", "");
    EXPECT_EQ(ora_connect(1, 0, "FOL"), -E_BADARG);
    EXPECT_FALSE(ora_connected());
    drv_end();
    // KVLSDC: the connection file is not read.
    setenv("KVLSDC", "1", 1);
    // The file still holds the unusable user name X Y, so a successful connection as FOL proves
    // that it was not read.
    connect();
    EXPECT_STREQ(ora_s().user, "FOL");
    unsetenv("KVLSDC");
}

TEST(OraConnectText, Forms)
{
    // A connection text is split into three: the host stays in front of the folder, the service
    // after the colon is taken out and returned apart, and the schema is the folder's name alone.
    struct {
        const char *text, *folder, *schema, *service;
    } cases[] = {
        {"FOL", "@FOL", "FOL", ""},
        {"srv@FOL", "srv@FOL", "FOL", ""},
        {"srv:korval2@FOL", "srv@FOL", "FOL", "korval2"},
        {"#client@FOL", "@FOL", "FOL", ""}, // direct mode: no client host
    };
    for (auto &c : cases) {
        char folder[256], schema[256], service[256];
        ora_splitconn(c.text, folder, schema, service);
        EXPECT_STREQ(folder, c.folder) << c.text;
        EXPECT_STREQ(schema, c.schema) << c.text;
        EXPECT_STREQ(service, c.service) << c.text;
    }
}

// Puts number bytes by hand into a column's fetch buffer and calls the conversion directly. No
// table FOL.N is created: opening the record and setting up its items does not need one.
TEST_F(Ora, FetchedNumbersIntoTheStoredForm)
{
    connect();
    ora_fld f{};
    std::strcpy(f.name, "N");
    f.kind = K_DEC;
    f.lenp = 8;
    f.dim = 1;
    int h = ora_tabopen("FOL.N", "", &f, 1, 8, 0);
    ASSERT_GT(h, 0);
    ASSERT_EQ(ora_cel_init(h), 0);
    // The fields' items begin at 1, so this is the one for N.
    col_item *it = &ora_tab_get(h)->items[1];
    uint8_t *b = item_buf(it);
    // The second case has digits after the zero exponent byte and still reads as 0. The last has
    // ten base-100 digits, more than the 8-byte field can hold, so it is refused rather than
    // rounded.
    struct {
        const char *id;
        std::string varnum;
        const char *value;
        int want;
    } cases[] = {
        {"zero", "\x01\x80", "0", 0},
        {"oddzero", std::string("\x03\x80\x01\x66", 4), "0", 0},
        {"one", "\x02\xC1\x02", "1", 0},
        {"neg", std::string("\x04\x3E\x64\x33\x66", 5), "-1.5", 0},
        {"big", "\x0B\xC1\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B", "", -E_OVERFLOW},
    };
    for (auto &c : cases) {
        std::memset(b, 0, 22);
        std::memcpy(b, c.varnum.data(), c.varnum.size());
        // A zero return code and indicator describe a normal fetch of a value that is not NULL.
        it->rcode = 0;
        it->ind = 0;
        clrerr();
        ASSERT_EQ(gt_cel(it), c.want) << c.id;
        if (c.want) {
            // The overflow is reported under the name of the field, and there is no value to
            // compare.
            EXPECT_EQ(name(), "N") << c.id;
            continue;
        }
        dec_num want, got;
        strdcb(&want, c.value);
        // The stored bytes are decoded and compared as numbers with the expected text.
        dskdcb(it->data, 8, &got);
        EXPECT_EQ(dcbcmp(&want, &got), 0) << c.id;
    }
    // 1405 is the database's code for a fetched NULL. The field then gets the stored form of zero,
    // which begins with 0x80 and is not a block of zero bytes.
    it->rcode = 1405;
    ASSERT_EQ(gt_cel(it), 0);
    EXPECT_EQ(it->data[0], 0x80);
    EXPECT_EQ(it->data[1] | it->data[7], 0);
}

// ---------------------------------------------------------------- errors

TEST_F(Ora, ErrorMappingAndTrace)
{
    connect();
    ASSERT_EQ(exec("Create table FOL.K (A_0 number(10))"), 0);
    ASSERT_EQ(exec("Create unique index FOL.K_KEY on FOL.K (A_0)"), 0);
    ASSERT_EQ(exec("Insert into FOL.K values (1)"), 0);
    // The size is kept so that the duplicate can be shown to add to the trace, the statement at
    // least, though no error message.
    size_t before = trace().size();
    EXPECT_EQ(exec("Insert into FOL.K values (1)"), ORA_DUP);
    EXPECT_EQ(trace().find("DB-"), std::string::npos) << "a duplicate writes no message";
    EXPECT_GT(trace().size(), before);
    clrerr();
    EXPECT_EQ(exec("select A_0 from FOL.GONE"), -ORA_E_NOTABLE);
    // Run outside a table's cursor, the statement gives the driver no table to name, so the name
    // stays empty. Through a table's own cursor the same error carries that table's name.
    EXPECT_EQ(name(), "");
    clrerr();
    EXPECT_EQ(exec("select nonsense from dual"), -ORA_E_DB);
    // For errors without a code of their own, the error name carries the database's message, and
    // the same text is found in the trace.
    EXPECT_NE(name().find("NONSENSE"), std::string::npos) << name();
    EXPECT_NE(trace().find(name()), std::string::npos);
    clrerr();
    EXPECT_EQ(exec("frobnicate the database"), -ORA_E_DB);
    // Without a trace file the message goes to the log file.
    drv_trace("");
    drv_log((root + "/log").c_str());
    clrerr();
    EXPECT_EQ(exec("select nonsense from dual"), -ORA_E_DB);
    EXPECT_NE(slurp(ora_s().logpath).find("NONSENSE"), std::string::npos);
    // Trace twice: the second directory gets the file of the process.
    mkdir((root + "/tra2").c_str(), 0755);
    drv_trace((root + "/tra").c_str());
    // A second call closes the first file and opens one in the new directory. Its name is made
    // from the process number, and it holds only what was written after the change.
    drv_trace((root + "/tra2").c_str());
    ora_trace("x\n");
    EXPECT_EQ(slurp(root + "/tra2/ora" + std::to_string(getpid()) + ".tra"), "x\n");
}

// The trace file holds statement texts: created owner-only, and a link
// planted at its predictable name is not followed.
TEST_F(Ora, TraceFileIsOwnerOnlyAndFollowsNoLink)
{
    std::string dir = root + "/tra3";
    mkdir(dir.c_str(), 0755);
    std::string own = dir + "/ora" + std::to_string(getpid()) + ".tra";
    drv_trace(dir.c_str());
    ASSERT_NE(ora_s().trace, nullptr);
    struct stat st {};
    ASSERT_EQ(stat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The trace is closed first, so that its file can be replaced by the link.
    drv_trace("");

    std::string victim = root + "/victim";
    { std::ofstream(victim) << "keep\n"; }
    unlink(own.c_str());
    ASSERT_EQ(symlink(victim.c_str(), own.c_str()), 0);
    drv_trace(dir.c_str());
    // The open is refused, so there is no trace at all. The write that follows is dropped, and the
    // link's target keeps its text.
    EXPECT_EQ(ora_s().trace, nullptr);
    ora_trace("select secret\n");
    EXPECT_EQ(slurp(victim), "keep\n");
    drv_trace("");
}

// With tracing off, the connection opens a log. Nothing is written to it, so ending the driver
// deletes it again.
TEST_F(Ora, EmptyLogIsRemovedAtLogoff)
{
    setenv("KVLTRA", "", 1);
    setenv("KVLLOG", (root + "/log").c_str(), 1);
    connect();
    EXPECT_EQ(ora_s().trace, nullptr);
    // The path is copied because it is needed after drv_end, when the session's own copy may be
    // gone.
    std::string log = ora_s().logpath;
    EXPECT_EQ(access(log.c_str(), F_OK), 0);
    drv_end();
    EXPECT_NE(access(log.c_str(), F_OK), 0);
}

// ---------------------------------------------------------------- conversions

struct conv_layout {
    ora_fld f[10];
    int reclen;
};

conv_layout conv_fields()
{
    conv_layout l{};
    auto fld = [](const char *n, uint32_t off, val_kind k, int lenp, int dim) {
        ora_fld f{};
        f.off = off;
        f.kind = k;
        f.lenp = uint8_t(lenp);
        f.dim = uint16_t(dim);
        std::strcpy(f.name, n);
        return f;
    };
    // Each offset is the end of the field before it. D is 3 elements of 8 bytes, so DT starts at
    // 24. W is 5 two-byte characters and a terminator, 12 bytes from 37 to 49; Z is 10 bytes and a
    // terminator, 11 bytes to 60. A size of 0 for the long kinds means 1024 bytes, which puts L at
    // 67 + 1024 = 1091.
    l.f[0] = fld("D", 0, K_DEC, 8, 3);
    l.f[1] = fld("DT", 24, K_DATE, 3, 1);
    l.f[2] = fld("S", 27, K_STR8, 10, 1);
    l.f[3] = fld("W", 37, K_WSTR, 5, 1);
    l.f[4] = fld("Z", 49, K_STR8Z, 10, 1);
    l.f[5] = fld("I", 60, K_INT, 0, 1);
    l.f[6] = fld("H", 64, K_SHORT, 0, 1);
    l.f[7] = fld("B", 66, K_BYTE, 0, 1);
    l.f[8] = fld("C", 67, K_STR, 0, 1);
    l.f[9] = fld("L", 1091, K_BLOCK, 0, 1);
    l.reclen = 1091 + 1024;
    return l;
}

// Writes a record with a field of each kind, checks the stored values through a separate
// connection, then reads the row back and compares the whole record byte by byte. NULL columns and
// values too long for their field follow.
TEST_F(Ora, ConversionsRoundTripThroughTheFile)
{
    connect();
    ASSERT_EQ(
        exec("Create table FOL.CONV (D_0 number, D_1 number, D_2 number, DT_0 date, S_0 varchar2(10),"
             " W_0 varchar2(15), Z_0 varchar2(10), I_0 number(10), H_0 number(5), B_0 number(3), C_0 clob,"
             " L_0 blob)"),
        0);
    conv_layout l = conv_fields();
    int h = ora_tabopen("FOL.CONV", "CONV", l.f, 10, l.reclen, 0);
    ASSERT_GT(h, 0);
    // Sets up the items that the column list, the binds and the reads below depend on.
    ASSERT_EQ(ora_cel_init(h), 0);
    ora_tab *t = ora_tab_get(h);
    uint8_t *r = t->rec;
    dec_num d;
    strdcb(&d, "1.5");
    // The second element of D starts at byte 8 and the third at 16, as each takes 8 bytes.
    dcbdsk(&d, r + 8, 8);
    strdcb(&d, "-1.5");
    dcbdsk(&d, r + 16, 8);
    // Zero has to be written explicitly: its stored form starts with 0x80, so the untouched zero
    // bytes of the record are not it and would not come back the same.
    dcbdsk(&dcb_zero, r, 8);
    std::memcpy(r + 49, "abc", 3);
    be_put32(r + 60, uint32_t(-7));
    be_put16(r + 64, 300);
    r[66] = 200;
    // CLOB: byte length, big-endian characters, a zero pair.
    be_put32(r + 67, 4);
    be_put16(r + 71, 'h');
    be_put16(r + 73, 0xE9);
    be_put32(r + 1091, 0); // an empty BLOB: empty, not NULL
    std::vector<uint8_t> orig(r, r + l.reclen);
    ASSERT_EQ(open_curs(h, CK_WRITE, 0), 0);
    var_str *sql = ora_s().sql;
    varstr_set(sql, "Insert into FOL.CONV values (");
    col_item *binds[16];
    // The list gives a placeholder per column, and the three elements of D make 12 columns out of
    // 10 fields. It also fills binds in the same order, so it must run before the prepare that
    // takes them.
    ASSERT_EQ(col_list(sql, binds, 0, h, false), 12);
    varstr_cat(sql, ")");
    EXPECT_STREQ(sql->text, "Insert into FOL.CONV values (:1,:2,:3,:4,:5,:6,:7,:8,:9,:10,:11,:12)");
    ASSERT_EQ(cur_prepare(h, CK_WRITE, sql->text, sql->length, binds), 0);
    ASSERT_EQ(exec_curs(h, CK_WRITE, nullptr), 0) << name();
    // After the execute the item still holds what was sent for D_0: one byte, 0x80, the database's
    // form of zero.
    uint8_t *v0 = item_buf(&t->items[1]);
    EXPECT_EQ(v0[0], 1);
    EXPECT_EQ(v0[1], 0x80);
    // The check below uses its own connection, which would not see the row before this commit.
    ASSERT_EQ(drv_commit(), 0);
    struct {
        const char *col, *want;
    } file[] = {
        {"D_0", "0/1"},   {"D_1", "1.5/2"}, {"D_2", "-1.5/2"},      {"DT_0", "1599-12-31 00:00:00/3"},
        {"S_0", " /3"},   {"W_0", " /3"},   {"Z_0", "abc/3"},       {"I_0", "-7/1"},
        {"H_0", "300/1"}, {"B_0", "200/1"}, {"C_0", "h\xc3\xa9/3"}, {"L_0", "/4"},
    };
    for (auto &c : file) {
        std::string q = std::string("select ") + c.col + " from \"FOL.CONV\"";
        EXPECT_EQ(dbtext(q.c_str()), c.want) << c.col;
    }
    // The record is cleared so that the comparison can only succeed through values that were
    // really read.
    std::memset(r, 0, size_t(l.reclen));
    ASSERT_EQ(open_curs(h, CK_READ, 0), 0);
    const char *sel = "Select CONV_.Rowid,CONV_.* from FOL.CONV CONV_";
    ASSERT_EQ(read_record(h, sel, 0, nullptr, nullptr, CK_READ), 0) << name();
    for (int k = 0; k < l.reclen; k++)
        ASSERT_EQ(r[k], orig[size_t(k)]) << "byte " << k;
    // A NULL reads as the empty value of each kind.
    dbexec("UPDATE \"FOL.CONV\" SET D_1=NULL, DT_0=NULL, I_0=NULL, Z_0=NULL, C_0=NULL");
    // The same text is executed again and picks up the changes made from outside. The checks take
    // the first byte of the number, the whole date and integer, and the start or length word of
    // the strings.
    ASSERT_EQ(read_record(h, sel, 0, nullptr, nullptr, CK_READ), 0);
    EXPECT_EQ(r[8], 0x80);
    EXPECT_EQ(r[24] | r[25] | r[26], 0);
    EXPECT_EQ(be_get32(r + 60), 0u);
    EXPECT_EQ(r[49], 0);
    EXPECT_EQ(be_get32(r + 67), 0u);
    // A long value longer than its field: refused, named by the field, and
    // nothing beyond the field written.
    dbexec("UPDATE \"FOL.CONV\" SET C_0 = printf('%.*c', 600, 'x')");
    // 600 characters need 1200 bytes while C has 1024. The mark is put on the first byte after C,
    // at 67 + 1024 = 1091, to reveal a write past its end.
    r[1091] = 0x5A;
    clrerr();
    EXPECT_EQ(read_record(h, sel, 0, nullptr, nullptr, CK_READ), -E_OVERFLOW);
    EXPECT_EQ(name(), "C");
    EXPECT_EQ(r[1091], 0x5A);
    // ... and the same on writing a length word past the field.
    be_put32(r + 67, 5000);
    clrerr();
    // The insert is still prepared on the write cursor, so only the execute is repeated. The
    // length word 5000 exceeds the field, and the value is refused before it is sent.
    EXPECT_EQ(exec_curs(h, CK_WRITE, nullptr), -E_OVERFLOW);
    EXPECT_EQ(ora_tabclose(h), 0);
}

// Sends 5000 characters through a long field and reads them back, which takes more than one piece
// in either direction.
TEST_F(Ora, LongValuesInSeveralPieces)
{
    connect();
    ASSERT_EQ(exec("Create table FOL.LG (C_0 clob)"), 0);
    ora_fld f{};
    f.kind = K_STR;
    f.lenp = 4; // 16 KB field
    f.dim = 1;
    std::strcpy(f.name, "C");
    int h = ora_tabopen("FOL.LG", "", &f, 1, 16384, 0);
    ASSERT_GT(h, 0);
    ASSERT_EQ(ora_cel_init(h), 0);
    ora_tab *t = ora_tab_get(h);
    const uint32_t n = 5000; // characters: more than one 4096-byte piece
    be_put32(t->rec, n * 2);
    for (uint32_t k = 0; k < n; k++)
        be_put16(t->rec + 4 + 2 * k, 0x4E00 + k % 50);
    be_put16(t->rec + 4 + 2 * n, 0);
    // What is compared is the length word, the 10000 bytes of text and the zero pair, 10006 bytes
    // in all.
    std::vector<uint8_t> orig(t->rec, t->rec + 4 + 2 * n + 2);
    ASSERT_EQ(open_curs(h, CK_WRITE, 0), 0);
    // The list of bound items ends with a null pointer.
    col_item *binds[] = {&t->items[1], nullptr};
    ASSERT_EQ(cur_prepare(h, CK_WRITE, "Insert into FOL.LG values (:1)", 0, binds), 0);
    ASSERT_EQ(exec_curs(h, CK_WRITE, nullptr), 0) << name();
    ASSERT_EQ(drv_commit(), 0);
    EXPECT_EQ(dbtext("select length(C_0) from \"FOL.LG\""), "5000/1");
    std::memset(t->rec, 0, 16384);
    ASSERT_EQ(open_curs(h, CK_READ, 0), 0);
    ASSERT_EQ(read_record(h, "Select FOL.LG.Rowid,FOL.LG.* from FOL.LG", 0, nullptr, nullptr, CK_READ), 0);
    EXPECT_EQ(std::vector<uint8_t>(t->rec, t->rec + orig.size()), orig);
}

// ---------------------------------------------------------------- cursors

class OraTable : public Ora {
protected:
    int h = 0;
    void SetUp() override
    {
        Ora::SetUp();
        connect();
        ASSERT_EQ(exec("Create table FOL.ITEM (CODE_0 varchar2(10), QTY_0 number(10), DT_0 date)"), 0);
        ASSERT_EQ(exec("Create unique index FOL.ITEM_KEY on FOL.ITEM (CODE_0)"), 0);
        ASSERT_EQ(exec("Insert into FOL.ITEM values ('A', 1, NULL)"), 0);
        ASSERT_EQ(exec("Insert into FOL.ITEM values ('B', 2, NULL)"), 0);
        // Committed so that dbtext(), which reads the file by its own connection, finds the rows.
        ASSERT_EQ(drv_commit(), 0);
        ora_fld f[3] = {};
        std::strcpy(f[0].name, "CODE");
        f[0].kind = K_STR8Z;
        f[0].lenp = 10;
        f[0].dim = 1;
        std::strcpy(f[1].name, "QTY");
        f[1].kind = K_INT;
        // CODE takes 10 bytes and a terminator, so QTY starts at 11. Its 4 bytes put DT at 15, and
        // the 3 of DT give the record length of 18.
        f[1].off = 11;
        f[1].dim = 1;
        std::strcpy(f[2].name, "DT");
        f[2].kind = K_DATE;
        f[2].lenp = 3;
        f[2].off = 15;
        f[2].dim = 1;
        h = ora_tabopen("FOL.ITEM", "ITM", f, 3, 18, 0);
        ASSERT_GT(h, 0);
        ASSERT_EQ(ora_cel_init(h), 0);
        ASSERT_EQ(open_curs(h, CK_READ, 0), 0);
    }
    // Counts how often a text occurs in the trace. The tests use it to see how many times the
    // driver prepared or read, which the results alone do not show.
    int count(const std::string &what)
    {
        std::string t = trace();
        int n = 0;
        for (size_t p = t.find(what); p != std::string::npos; p = t.find(what, p + 1))
            n++;
        return n;
    }
};

TEST_F(OraTable, SameTextPreparedOnceWholeTextCompared)
{
    const char *sql = "Select ITM_.Rowid,ITM_.* from FOL.ITEM ITM_ Order by ITM_.CODE_0";
    ASSERT_EQ(read_record(h, sql, 0, nullptr, nullptr, CK_READ), 0);
    ASSERT_EQ(read_record(h, sql, 0, nullptr, nullptr, CK_READ), 0);
    // Two reads with one text make one prepare but two executions. The second starts again from
    // the first row, so the record holds A.
    EXPECT_EQ(count("Analyse du curseur"), 1);
    EXPECT_EQ(count("lecture 1er enreg"), 2);
    EXPECT_STREQ(reinterpret_cast<char *>(ora_tab_get(h)->rec), "A");
    EXPECT_EQ(fetch_curs(h, nullptr, CK_READ), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(ora_tab_get(h)->rec), "B");
    // Both rows have been delivered, and the end of data is a positive code, not an error.
    EXPECT_EQ(fetch_curs(h, nullptr, CK_READ), ORA_NODATA);
    // Two statements that share their first 300 characters are two
    // statements.
    std::string pad(300, ' ');
    std::string a = "Select ITM_.Rowid,ITM_.* from FOL.ITEM ITM_" + pad + "Where ITM_.CODE_0 = 'A'";
    std::string b = "Select ITM_.Rowid,ITM_.* from FOL.ITEM ITM_" + pad + "Where ITM_.CODE_0 = 'B'";
    // The two texts differ only in the last quoted letter, after the 300 blanks. Taken for the
    // same statement, the second would return A again. Two more prepares bring the count to 3.
    ASSERT_EQ(read_record(h, a.c_str(), 0, nullptr, nullptr, CK_READ), 0);
    ASSERT_EQ(read_record(h, b.c_str(), 0, nullptr, nullptr, CK_READ), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(ora_tab_get(h)->rec), "B");
    EXPECT_EQ(count("Analyse du curseur"), 3);
    // Opening the read cursor again forgets the text.
    ASSERT_EQ(open_curs(h, CK_READ, 0), 0);
    ASSERT_EQ(read_record(h, b.c_str(), 0, nullptr, nullptr, CK_READ), 0);
    EXPECT_EQ(count("Analyse du curseur"), 4);
}

// Checks which cursor kinds each call accepts, the limit on prefetched rows, and the helpers that
// run a statement without a table.
TEST_F(OraTable, CursorKindsAndQueries)
{
    EXPECT_EQ(open_curs(h, 5, 0), -E_BADARG);
    EXPECT_EQ(name(), "open_curs");
    clrerr();
    // The last argument decides whether closing a cursor of an unknown kind is an error, with 1,
    // or is passed over quietly, with 0.
    EXPECT_EQ(close_curs(h, 7, 1), -E_BADARG);
    EXPECT_EQ(close_curs(h, 7, 0), 0);
    ASSERT_EQ(open_curs(h, CK_FOR, 1), 0);
    EXPECT_EQ(trace().find("prefetchee"), std::string::npos);
    // The request for 1000 rows is reduced to 300, while the request for 1 above writes no such
    // message.
    ASSERT_EQ(open_curs(h, CK_FOR, 1000), 0);
    EXPECT_NE(trace().find("Nombre de lignes prefetchee: 300 ok"), std::string::npos);
    clrerr();
    EXPECT_EQ(cur_prepare(h, CK_FOR, "select 1 from dual", 0, nullptr), -E_BADARG) << "not a client select";
    EXPECT_EQ(name(), "exec_curs");
    EXPECT_EQ(read_record(h, "select 1 from dual", 0, nullptr, nullptr, CK_WRITE), -E_BADARG);
    EXPECT_EQ(exec_curs(h, CK_READ, nullptr), -E_BADARG);
    int32_t v = -1;
    EXPECT_EQ(cur_intquery("select count(*) from FOL.ITEM", 0, nullptr, &v), 0);
    EXPECT_EQ(v, 2);
    // A maximum over no rows still returns one row, holding NULL, which becomes 0 and replaces the
    // 2 left in v. The query after it returns no row and so gives ORA_NODATA instead.
    EXPECT_EQ(cur_intquery("select max(QTY_0) from FOL.ITEM where CODE_0 = 'Z'", 0, nullptr, &v), 0);
    EXPECT_EQ(v, 0) << "NULL gives 0";
    EXPECT_EQ(cur_intquery("select QTY_0 from FOL.ITEM where CODE_0 = 'Z'", 0, nullptr, &v), ORA_NODATA);
    uint32_t rows = 0;
    EXPECT_EQ(cur_execnow("Update FOL.ITEM set QTY_0 = 5", 0, nullptr, &rows), 0);
    EXPECT_EQ(rows, 2u);
    // A missing table through the table's cursor is named after the table.
    ASSERT_EQ(exec("Drop table FOL.ITEM"), 0);
    clrerr();
    EXPECT_EQ(read_record(h, "Select ITM_.Rowid,ITM_.* from FOL.ITEM ITM_", 0, nullptr, nullptr, CK_READ),
              -ORA_E_NOTABLE);
    EXPECT_EQ(name(), "FOL.ITEM");
}

// The update statement stays prepared after success and after a duplicate, and is dropped after a
// real failure, so that the next rewrite prepares it anew.
TEST_F(OraTable, RewriteKeepsOrDropsItsStatement)
{
    ora_tab *t = ora_tab_get(h);
    // The row must be read first: the rewrite finds it by the row id fetched here, which becomes
    // the fourth bind.
    ASSERT_EQ(read_record(h, "Select ITM_.Rowid,ITM_.* from FOL.ITEM ITM_ Where ITM_.CODE_0 = 'A'", 0,
                          nullptr, nullptr, CK_READ),
              0);
    be_put32(t->rec + 11, 42);
    ASSERT_EQ(drv_rewrite(h), 0) << name();
    ASSERT_EQ(drv_commit(), 0);
    EXPECT_NE(trace().find(
                  "Update FOL.ITEM ITM_ set\nITM_.CODE_0=:1,ITM_.QTY_0=:2,ITM_.DT_0=:3\nWhere ITM_.Rowid=:4"),
              std::string::npos)
        << trace();
    EXPECT_EQ(dbtext("select QTY_0 from \"FOL.ITEM\" where CODE_0='A'"), "42/1");
    EXPECT_TRUE(t->flags & TF_UPDPREP);
    // B is the key of the other row, so the unique index refuses the change.
    std::strcpy(reinterpret_cast<char *>(t->rec), "B");
    EXPECT_EQ(drv_rewrite(h), ORA_DUP);
    EXPECT_TRUE(t->flags & TF_UPDPREP) << "a duplicate keeps the statement";
    // The update names a table that no longer exists. The code is set to C, which is not a
    // duplicate, so the failure can only come from the rename.
    ASSERT_EQ(exec("Alter table FOL.ITEM rename to ITEM_OLD"), 0);
    std::strcpy(reinterpret_cast<char *>(t->rec), "C");
    EXPECT_LT(drv_rewrite(h), 0);
    EXPECT_FALSE(t->flags & TF_UPDPREP) << "a failure drops it";
}

// Describes a select into type codes, one for each column, without a table being opened on it. A
// row id has no such code and is refused by name.
TEST_F(OraTable, DescribeClientSelect)
{
    uint16_t *types = nullptr;
    // The pool is passed to each description and freed only after the last look at types.
    pool_hdl p = kvg_newpool(nullptr, nullptr);
    EXPECT_EQ(drv_sqlstmt(p, u"Select CODE_0, QTY_0, DT_0 from FOL.ITEM", &types), 3);
    ASSERT_NE(types, nullptr);
    EXPECT_EQ(types[0], 20);
    EXPECT_EQ(types[1], 4);
    EXPECT_EQ(types[2], 3);
    clrerr();
    EXPECT_EQ(drv_sqlstmt(p, u"Select ITM_.Rowid, ITM_.CODE_0 from FOL.ITEM ITM_", &types), -E_NOTSUP);
    EXPECT_EQ(name(), "ROWID");
    setenv("STUSIZE", "3", 1);
    // The setting is read when connecting, so the session has to be ended and opened again for it
    // to count.
    drv_end();
    connect();
    ASSERT_EQ(exec("Create table FOL.WIDE (N_0 varchar2(60))"), 0);
    EXPECT_EQ(drv_sqlstmt(p, u"Select N_0 from FOL.WIDE", &types), 1);
    // With a multiplier of 3, the declared 60 counts as 20 characters, and the code is 10 more
    // than that, just as CODE_0 with its 10 characters gave 20 above.
    EXPECT_EQ(types[0], 30);
    kvg_free(p);
}

// Opens a record on the result of a select instead of a table. The select's columns must agree
// with the fields in number and kind, and the two wrong cases show how each mismatch is reported.
TEST_F(OraTable, TableOnAClientSelect)
{
    ora_fld f[2] = {};
    std::strcpy(f[0].name, "C");
    f[0].kind = K_WSTR;
    f[0].lenp = 10;
    f[0].dim = 1;
    std::strcpy(f[1].name, "Q");
    f[1].kind = K_INT;
    // C takes 10 two-byte characters and a terminator, 22 bytes, so Q starts there and the record
    // is 26 bytes long.
    f[1].off = 22;
    f[1].dim = 1;
    struct {
        const char16_t *sql;
        int want;
        const char *name;
    } cases[] = {
        {u"Select CODE_0, QTY_0 from FOL.ITEM Order by CODE_0", 0, ""},
        {u"Select CODE_0 from FOL.ITEM", -E_COUNT, "FOL.SEL"},
        {u"Select QTY_0, CODE_0 from FOL.ITEM", -E_SHAPE, "C"},
    };
    for (auto &c : cases) {
        int s = ora_tabopen("FOL.SEL", "", f, 2, 26, TF_CLIENTSQL);
        ASSERT_GT(s, 0);
        ASSERT_EQ(open_curs(s, CK_FOR, 1), 0);
        ASSERT_EQ(cur_prepsql(s, c.sql), 0);
        clrerr();
        // Setting up the items compares the fields with the columns of the select, so the cursor
        // must be open and the select prepared before it.
        EXPECT_EQ(ora_cel_init(s), c.want);
        EXPECT_EQ(name(), c.name);
        if (c.want == 0) {
            ASSERT_EQ(cur_sqlfirst(s, CK_FOR, 0), 0) << name();
            ora_tab *t = ora_tab_get(s);
            // The column is stored as single bytes, but the field is of the wide kind, so the
            // letter arrives as a big-endian pair.
            EXPECT_EQ(be_get16(t->rec), 'A');
            EXPECT_EQ(be_get32(t->rec + 22), 1u);
            EXPECT_EQ(fetch_curs(s, nullptr, CK_FOR), 0);
            EXPECT_EQ(be_get16(t->rec), 'B');
            EXPECT_NE(trace().find("lecture 1er enreg d un for sql : FOL.SEL"), std::string::npos);
        }
        ASSERT_EQ(ora_tabclose(s), 0);
    }
}

// ---------------------------------------------------------------- dictionary

TEST_F(OraTable, ExistsAndDictionary)
{
    EXPECT_EQ(drv_exists("FOL.ITEM", ""), ORA_EXISTS);
    // Letter case does not matter, and a name without an owner is looked for in the connected
    // schema. A missing table is 0 and not an error, while a name that is no identifier is
    // refused.
    EXPECT_EQ(drv_exists("fol.item", ""), ORA_EXISTS);
    EXPECT_EQ(drv_exists("ITEM", ""), ORA_EXISTS);
    EXPECT_EQ(drv_exists("FOL.NONE", ""), 0);
    EXPECT_EQ(drv_exists("FOL.IT EM", ""), -E_BADARG);
    EXPECT_EQ(drv_exists("FOL.ITEM", "@NOLINK"), -E_NOTFOUND);
    ora_tab *t = ora_tab_get(h);
    ASSERT_EQ(tab_checkcols(t), 0);
    EXPECT_STREQ(t->colnames[0], "CODE_0");
    EXPECT_STREQ(t->colnames[2], "DT_0");
    char names[16][256];
    int32_t uniq[16], iobj[16], io[255], col[255];
    // 0 as the first argument means the local database; a link would be given by the number that
    // lnk_find returns.
    ASSERT_EQ(dict_indexes(0, t->objnum, names, uniq, iobj), 1);
    EXPECT_STREQ(names[0], "ITEM_KEY");
    EXPECT_EQ(uniq[0], 1);
    ASSERT_EQ(dict_indcols(0, t->objnum, io, col), 1);
    EXPECT_EQ(col[0], 1);
    EXPECT_NE(trace().find("Nbre de colonnes : 3 sur 3"), std::string::npos);
    // More than 16 indexes: the first 16 are read.
    for (int k = 0; k < 17; k++) {
        std::string q = "Create index FOL.ITEM_I" + std::to_string(k) + " on FOL.ITEM (QTY_0, CODE_0)";
        ASSERT_EQ(exec(q.c_str()), 0);
    }
    // With ITEM_KEY there are 18 indexes by now. The result stops at 16, the size of the arrays
    // passed in.
    EXPECT_EQ(dict_indexes(0, t->objnum, names, uniq, iobj), 16);
    // Links: registered ones resolve; the same text gives the same record;
    // a fifth grows the table.
    for (const char *l : {"L1", "L2", "L3", "L4", "L5"}) {
        std::string q = std::string("insert into \"KVL$LINK\" values ('") + l + "', 'REMOTEOWNER_LONG')";
        dbexec(q.c_str());
    }
    int a = lnk_find("@L1");
    ASSERT_GT(a, 0);
    EXPECT_EQ(lnk_find("@L1"), a);
    EXPECT_STREQ(ora_s().links[a].owner, "REMOTEOWNER_") << "owners are cut to 12 for the lookups";
    for (const char *l : {"@L2", "@L3", "@L4", "@L5"})
        EXPECT_GT(lnk_find(l), 0) << l;
    // Five links give 6 entries because the numbering starts at 1, with entry 0 not standing for a
    // link. The refused @NOLINK above has left no entry.
    EXPECT_EQ(ora_s().nlinks, 6);
    EXPECT_EQ(ora_s().caplinks, 8);
    char suf[32];
    lnk_suffix(a, suf, sizeof suf);
    EXPECT_STREQ(suf, "@L1");
    // A number outside the table gives an empty suffix, so the text built with it simply names no
    // link.
    lnk_suffix(99, suf, sizeof suf);
    EXPECT_STREQ(suf, "");
    EXPECT_EQ(drv_exists("FOL.ITEM", "@L1"), ORA_EXISTS);
    EXPECT_EQ(lnk_find("@L1;x"), -E_BADARG);
}

// ---------------------------------------------------------------- hooks

TEST_F(Ora, DialectHooksAndNaming)
{
    connect();
    ora_fld f[2] = {};
    std::strcpy(f[0].name, "NAME");
    f[0].kind = K_WSTR;
    f[0].lenp = 20;
    f[0].dim = 2;
    std::strcpy(f[1].name, "QTY");
    f[1].kind = K_INT;
    // An element of NAME takes 20 * 2 + 2 = 42 bytes and there are two, so QTY starts at 84.
    f[1].off = 84;
    f[1].dim = 1;
    // The two records differ only in their short name. With ABCDE the texts use the full table
    // name, while with ITM they use the alias ITM_.
    int a = ora_tabopen("FOL.ITEM", "ABCDE", f, 2, 88, 0);
    int b = ora_tabopen("FOL.ITEM", "ITM", f, 2, 88, 0);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    var_str *s = ora_s().sql;
    // Offset 4 is two wide characters into NAME_0, so the substring starts at 3. Offset 42 with
    // the full 20 characters is the whole second element and needs no Substr. Bind marks count
    // from 0, so 2 gives :3, but comparisons take the number as written. In a comparison 2 means
    // greater, -1 less or equal, 0 equal and -2 less.
    struct {
        const char *id;
        int (*fn)(var_str *, int);
        const char *want;
    } cases[] = {
        {"substr", [](var_str *v, int h) { return sql_coltext(v, h, 4, 10); },
         "Substr(FOL.ITEM.NAME_0,3,10)"},
        {"elem1", [](var_str *v, int h) { return sql_coltext(v, h, 42, 20); }, "FOL.ITEM.NAME_1"},
        {"int", [](var_str *v, int h) { return sql_coltext(v, h, 84, 4); }, "FOL.ITEM.QTY_0"},
        {"mark", [](var_str *v, int) { return sql_bindmark(v, 2); }, " :3"},
        {"gt", [](var_str *v, int) { return sql_cmpbind(v, "X", 2, 4); }, "X > :4"},
        {"le", [](var_str *v, int) { return sql_cmpbind(v, "X", -1, 1); }, "X <= :1"},
        {"eq", [](var_str *v, int) { return sql_cmpbind(v, "X", 0, 2); }, "X = :2"},
        {"lt", [](var_str *v, int) { return sql_cmpbind(v, "X", -2, 2); }, "X < :2"},
        {"lock9", [](var_str *v, int) { return sql_lockclause(v, 9); }, "\nFor Update"},
        {"lock17", [](var_str *v, int) { return sql_lockclause(v, 17); }, "\nFor Update nowait"},
        {"lock4", [](var_str *v, int) { return sql_lockclause(v, 4); }, ""},
        {"tab", [](var_str *v, int h) { return sql_tablist(v, h, 0, 0); }, "FOL.ITEM"},
        {"all", [](var_str *v, int h) { return sql_tablist(v, h, 1, 0); }, "FOL.ITEM.*"},
    };
    for (auto &c : cases) {
        varstr_clear(s);
        EXPECT_GE(c.fn(s, a), 0) << c.id;
        EXPECT_STREQ(s->text, c.want) << c.id;
    }
    varstr_clear(s);
    sql_tablist(s, b, 0, 0);
    EXPECT_STREQ(s->text, "FOL.ITEM ITM_");
    varstr_clear(s);
    // Offset 200 lies beyond the record of 88 bytes, so no column can match it.
    EXPECT_EQ(sql_coltext(s, b, 200, 4), -E_BADARG);
    EXPECT_EQ(name(), "CHAMFI");
    col_item binds[4], *list[4] = {};
    int n = 0;
    varstr_set(s, "Delete from FOL.ITEM ITM_");
    // The condition is appended to the text, and its item is added to the list at the place given
    // by n, so text and binds stay in step.
    EXPECT_EQ(sql_rowidcond(s, list, &n, b, &binds[0], 0), 1);
    EXPECT_STREQ(s->text, "Delete from FOL.ITEM ITM_\nWhere ITM_.Rowid=:1");
    EXPECT_EQ(list[0], &binds[0]);
    // A bind area stops before 0x8000 bytes.
    var_str area;
    varinit(ora_s().pool, &area, 16);
    col_item it;
    int r = 0;
    // A slot for 250 wide characters needs at least 500 bytes, so 200 of them would take 100,000
    // and pass the limit of 32,768. The loop therefore ends by a refusal and not by its count.
    for (int k = 0; k < 200 && r >= 0; k++)
        r = sql_bindslot(&it, &area, K_WSTR, 250);
    EXPECT_EQ(r, -E_NOMEM);
    // Column names that cannot hold a field's elements are refused.
    ora_fld longname{};
    std::strcpy(longname.name, "ABCDEFGHIJKL");
    longname.kind = K_INT;
    longname.dim = 12; // ABCDEFGHIJKL_11: 15 characters
    clrerr();
    EXPECT_EQ(ora_tabopen("FOL.X", "", &longname, 1, 48, 0), -E_NAMELEN);
    EXPECT_EQ(name(), "ABCDEFGHIJKL");
    std::strcpy(longname.name, "BAD-NAME");
    // The length is acceptable to the check here, but the hyphen is not: names go into SQL text
    // and must be identifiers.
    EXPECT_EQ(ora_tabopen("FOL.X", "", &longname, 1, 4, 0), -E_BADARG);
}

// ---------------------------------------------------------------- recording seam

TEST_F(OraTable, RecordingSeamSeesEveryText)
{
    std::vector<std::string> seen;
    cur_setrec(
        [](void *arg, int entry, int, int, const char *sql) {
            // Keeps the entry number with the text, so the list shows which call each statement
            // came through. The text may be a null pointer and is then kept as empty.
            static_cast<std::vector<std::string> *>(arg)->push_back(std::to_string(entry) + ":" +
                                                                    (sql ? sql : ""));
            // 0 lets the statement run as usual.
            return 0;
        },
        &seen);
    exec("Update FOL.ITEM set QTY_0 = 1");
    int32_t v;
    cur_intquery("select count(*) from FOL.ITEM", 0, nullptr, &v);
    read_record(h, "Select ITM_.Rowid,ITM_.* from FOL.ITEM ITM_", 0, nullptr, nullptr, CK_READ);
    // A recorder that answers stops the database work.
    cur_setrec([](void *, int, int, int, const char *) { return -E_NOTSUP; }, nullptr);
    // The recorder's non-zero answer becomes the result of the call and the Drop is not executed,
    // as the lookup below confirms.
    EXPECT_EQ(exec("Drop table FOL.ITEM"), -E_NOTSUP);
    // Removed before the lookup, which would otherwise be stopped as well.
    cur_setrec(nullptr, nullptr);
    EXPECT_EQ(drv_exists("FOL.ITEM", ""), ORA_EXISTS);
    std::vector<std::string> want = {"260:Update FOL.ITEM set QTY_0 = 1", "274:select count(*) from FOL.ITEM",
                                     "262:Select ITM_.Rowid,ITM_.* from FOL.ITEM ITM_"};
    EXPECT_EQ(seen, want);
}

} // namespace
