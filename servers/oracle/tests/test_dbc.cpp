// The embedded backend through the client interface: sessions, binds and
// defines of every external type, array fetch, the dictionary views, the
// database's error codes for the file's conditions.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstring>
#include <string>
#include <vector>

#include "ora_fixture.h"
#include "servers/oracle/dbc.h"
#include "servers/oracle/dbcnum.h"

namespace {

// Fixture holding one environment, one error handle and one logged-on session for each test. Both
// code() and msg() read record 1 of the shared err handle, and a second session opened by a test
// reports into it too, so they must be called right after the failing call, before another one
// replaces the record.
class Dbc : public TempRoot {
protected:
    dbc_env *env = nullptr;
    dbc_err *err = nullptr;
    dbc_svc *svc = nullptr;
    void SetUp() override
    {
        TempRoot::SetUp();
        // The order matters: the error handle is made from the environment, and the logon needs
        // both. TearDown releases them in reverse.
        dbc_envinit(&env);
        dbc_errnew(env, &err);
        ASSERT_EQ(dbc_logon(env, err, &svc, "FOL", 3, "x", 1, "", 0), DBC_OK) << msg();
    }
    void TearDown() override
    {
        // When the logon assertion fails, the test framework skips the test body but still runs
        // TearDown, so svc may be null here while the other two handles still have to be freed.
        if (svc)
            dbc_logoff(svc, err);
        dbc_errfree(err);
        dbc_envfree(env);
        TempRoot::TearDown();
    }
    std::string msg()
    {
        // The buffer starts as an empty string, so the returned text is well formed even if no
        // message gets written into it.
        char m[256] = "";
        int code = 0;
        dbc_errget(err, 1, &code, m, sizeof m);
        return std::to_string(code) + " " + m;
    }
    int code()
    {
        int c = 0;
        char m[256];
        dbc_errget(err, 1, &c, m, sizeof m);
        return c;
    }
    // Runs one statement on the given session with a handle of its own, so a select that the test
    // holds open elsewhere is not disturbed. A failed prepare skips the execute and its code is
    // returned. For a select at most the first row is asked for, and nothing is defined to receive
    // it.
    int run(dbc_svc *s, const char *sql)
    {
        dbc_stmt *st;
        dbc_stmtnew(s, &st);
        int r = dbc_prepare(st, err, sql, int(strlen(sql)));
        if (r == DBC_OK)
            r = dbc_execute(s, st, err, 1, DBC_DEFAULT);
        // The statement is freed on success and on failure alike. The error record lives in err
        // and not in the statement, so code() and msg() still answer after this.
        dbc_stmtfree(st);
        return r;
    }
    int run(const char *sql) { return run(svc, sql); }
};

// Sends one row through seven external types and reads it back into fresh variables, so a
// conversion that is wrong in only one direction shows as a difference.
TEST_F(Dbc, TypesRoundTrip)
{
    ASSERT_EQ(run("Create table FOL.T (I_0 number(10), S_0 varchar2(20), W_0 varchar2(20), N_0 number(20,4),"
                  " D_0 date, B_0 number(3), F_0 number)"),
              DBC_OK)
        << msg();
    dbc_stmt *st;
    dbc_stmtnew(svc, &st);
    const char *ins = "Insert into FOL.T values (:1,:2,:3,:4,:5,:6,:7)";
    ASSERT_EQ(dbc_prepare(st, err, ins, int(strlen(ins))), DBC_OK);
    int32_t i = -42;
    // The two strings need different character sets: \xe9 is one Latin-1 byte, while the euro sign
    // in w has no Latin-1 code and can only travel as UTF-16. Both buffers hold 20 characters and
    // a terminator, which makes 21 bytes for s and 42 for w.
    char s[21] = "caf\xe9";
    char16_t w[21] = u"\u20ac1";
    // A number in this form starts with a length byte that does not count itself. For -1.5 n[0] is
    // 4, so 5 bytes are meaningful and the rest of the 22 is undefined.
    uint8_t n[22];
    ASSERT_EQ(text_varnum("-1.5", n, 22), 0);
    // The seven bytes are century and year plus 100, month, day, then hour, minute and second plus
    // 1. So 120 and 124 give 2024, and the three final ones mean midnight. A leap day is used,
    // which a wrong calendar would reject or move.
    uint8_t d[7] = {120, 124, 2, 29, 1, 1, 1}; // 2024-02-29
    // 200 does not fit a signed byte: taken as signed it would be -56, so the value shows that
    // DBT_UNSIGNED is respected both ways.
    uint8_t b = 200;
    // 0.25 is exact in binary, which is why the result can be compared with plain equality later.
    double f = 0.25;
    dbc_bindpos(st, err, 1, &i, 4, DBT_INT, 0, 0);
    dbc_bindpos(st, err, 2, s, 21, DBT_STR, DBC_CS_LATIN1, 60);
    dbc_bindpos(st, err, 3, w, 42, DBT_STR, DBC_CS_UTF16, 60);
    dbc_bindpos(st, err, 4, n, 22, DBT_VARNUM, 0, 0);
    dbc_bindpos(st, err, 5, d, 7, DBT_DATE, 0, 0);
    dbc_bindpos(st, err, 6, &b, 1, DBT_UNSIGNED, 0, 0);
    dbc_bindpos(st, err, 7, &f, 8, DBT_FLOAT, 0, 0);
    ASSERT_EQ(dbc_execute(svc, st, err, 1, DBC_DEFAULT), DBC_OK) << msg();
    uint32_t rc = 0;
    dbc_attrget(st, err, DBA_ROW_COUNT, &rc);
    EXPECT_EQ(rc, 1u);
    const char *sel = "Select T_.Rowid, T_.* from FOL.T T_";
    // The same handle is prepared again with a select, and the defines for it follow the prepare.
    ASSERT_EQ(dbc_prepare(st, err, sel, int(strlen(sel))), DBC_OK) << msg();
    dbc_rowid *rid;
    dbc_rowidnew(env, &rid);
    int32_t i2 = 0;
    char s2[21];
    char16_t w2[21];
    uint8_t n2[22], d2[7], b2 = 0;
    double f2 = 0;
    int16_t ind[8];
    uint16_t rl[8], rcd[8];
    // Rowid is column 1, so the table's columns start at position 2, and the indicator, length and
    // code arrays are indexed by position minus one with element 0 left out. For the row id the
    // define gets the address of the handle variable, not of a character buffer.
    dbc_definepos(st, err, 1, &rid, sizeof rid, DBT_ROWID, nullptr, nullptr, nullptr, 0);
    dbc_definepos(st, err, 2, &i2, 4, DBT_INT, &ind[1], &rl[1], &rcd[1], 0);
    dbc_definepos(st, err, 3, s2, 21, DBT_STR, &ind[2], &rl[2], &rcd[2], DBC_CS_LATIN1);
    dbc_definepos(st, err, 4, w2, 42, DBT_STR, &ind[3], &rl[3], &rcd[3], DBC_CS_UTF16);
    dbc_definepos(st, err, 5, n2, 22, DBT_VARNUM, &ind[4], &rl[4], &rcd[4], 0);
    dbc_definepos(st, err, 6, d2, 7, DBT_DATE, &ind[5], &rl[5], &rcd[5], 0);
    dbc_definepos(st, err, 7, &b2, 1, DBT_UNSIGNED, &ind[6], &rl[6], &rcd[6], 0);
    dbc_definepos(st, err, 8, &f2, 8, DBT_FLOAT, &ind[7], &rl[7], &rcd[7], 0);
    // Executing with a count of 1 also delivers the first row into the defined variables, so the
    // values are checked without a separate fetch.
    ASSERT_EQ(dbc_execute(svc, st, err, 1, DBC_DEFAULT), DBC_OK) << msg();
    EXPECT_EQ(i2, -42);
    EXPECT_STREQ(s2, "caf\xe9");
    EXPECT_EQ(std::u16string(w2), u"\u20ac1");
    // Only the length byte and the bytes it counts are compared, because the tail of both buffers
    // was not initialised.
    EXPECT_EQ(memcmp(n2, n, size_t(n[0]) + 1), 0);
    EXPECT_EQ(memcmp(d2, d, 7), 0);
    EXPECT_EQ(b2, 200);
    EXPECT_EQ(f2, 0.25);
    char rt[32];
    // On entry rlen is the room in rt and on return the length of the text. The string is built
    // from that length instead of relying on a terminator.
    uint16_t rlen = sizeof rt;
    ASSERT_EQ(dbc_rowidtxt(rid, rt, &rlen, err), DBC_OK);
    EXPECT_EQ(std::string(rt, rlen), "1");
    // The single row was used up by the execute, so the next fetch reports the end of data, which
    // also leaves code 1403 in the error handle.
    EXPECT_EQ(dbc_fetch(st, err, 1), DBC_NO_DATA);
    EXPECT_EQ(code(), 1403);
    dbc_rowidfree(rid);
    dbc_stmtfree(st);
}

// Follows the chain of dictionary queries a client makes for a table: owner and name give the
// object number, and that number is then bound into the queries for columns, indexes and index
// columns.
TEST_F(Dbc, DictionaryViewsAndArrayFetch)
{
    ASSERT_EQ(run("Create table FOL.ITEM (CODE_0 varchar2(20), QTY_0 number(10), DT_0 date)"), DBC_OK)
        << msg();
    // The key lists the second column first on purpose, so that key order and table order differ
    // and can be told apart below.
    ASSERT_EQ(run("Create unique index FOL.ITEM_KEY on FOL.ITEM (QTY_0, CODE_0)"), DBC_OK) << msg();
    dbc_stmt *st;
    dbc_stmtnew(svc, &st);
    const char *q =
        "Select sys.obj$.obj#\nfrom sys.obj$, sys.user$\nWhere sys.user$.name = :1 and sys.obj$.name = :2\n"
        "and sys.obj$.owner# = sys.user$.user#";
    ASSERT_EQ(dbc_prepare(st, err, q, int(strlen(q))), DBC_OK);
    char owner[256] = "FOL", name[256] = "ITEM";
    int32_t obj = 0;
    dbc_bindpos(st, err, 1, owner, 255, DBT_STR, 0, 0);
    dbc_bindpos(st, err, 2, name, 255, DBT_STR, 0, 0);
    dbc_definepos(st, err, 1, &obj, 4, DBT_INT, nullptr, nullptr, nullptr, 0);
    ASSERT_EQ(dbc_execute(svc, st, err, 1, DBC_DEFAULT), DBC_OK) << msg();
    EXPECT_GT(obj, 0);
    const char *c = "Select sys.col$.name\nfrom sys.col$\nWhere sys.col$.obj# = :1 and sys.col$.col# > "
                    "0\nOrder by sys.col$.col#";
    ASSERT_EQ(dbc_prepare(st, err, c, int(strlen(c))), DBC_OK);
    // With an array fetch the size given to the define, 256, is also the distance from one row's
    // value to the next, which matches the inner dimension of names.
    char names[10][256];
    dbc_bindpos(st, err, 1, &obj, 4, DBT_INT, 0, 0);
    dbc_definepos(st, err, 1, names, 256, DBT_STR, nullptr, nullptr, nullptr, 0);
    // Ten rows are asked for and the table has three columns. The call then returns DBC_NO_DATA
    // although it did deliver rows, so a caller has to take the number from DBA_ROWS_FETCHED and
    // not treat the result as an empty answer.
    EXPECT_EQ(dbc_execute(svc, st, err, 10, DBC_DEFAULT), DBC_NO_DATA);
    uint32_t got = 0;
    dbc_attrget(st, err, DBA_ROWS_FETCHED, &got);
    ASSERT_EQ(got, 3u);
    EXPECT_STREQ(names[0], "CODE_0");
    EXPECT_STREQ(names[2], "DT_0");
    // The lowest bit of the property column tells a unique index, so the expression gives 1 for
    // ITEM_KEY. The index's own object number is kept to match the rows of the next query.
    const char *ix =
        "Select sys.obj$.name, to_number(bitand(sys.ind$.property, 1)), sys.ind$.obj#\nfrom sys.ind$, "
        "sys.obj$\nWhere sys.ind$.bo# = :1 and sys.obj$.obj# = sys.ind$.obj#\nand sys.ind$.INTCOLS > 0";
    ASSERT_EQ(dbc_prepare(st, err, ix, int(strlen(ix))), DBC_OK);
    int32_t uniq = 0, iobj = 0;
    dbc_bindpos(st, err, 1, &obj, 4, DBT_INT, 0, 0);
    dbc_definepos(st, err, 1, names, 256, DBT_STR, nullptr, nullptr, nullptr, 0);
    dbc_definepos(st, err, 2, &uniq, 4, DBT_INT, nullptr, nullptr, nullptr, 0);
    dbc_definepos(st, err, 3, &iobj, 4, DBT_INT, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(dbc_execute(svc, st, err, 16, DBC_DEFAULT), DBC_NO_DATA) << msg();
    EXPECT_STREQ(names[0], "ITEM_KEY");
    EXPECT_EQ(uniq, 1);
    const char *ic = "Select sys.icol$.obj#, sys.icol$.col#\nfrom sys.icol$\nWhere sys.icol$.bo# = :1\n"
                     "Order by sys.icol$.obj#, sys.icol$.pos#";
    ASSERT_EQ(dbc_prepare(st, err, ic, int(strlen(ic))), DBC_OK);
    int32_t io[4], col[4];
    dbc_bindpos(st, err, 1, &obj, 4, DBT_INT, 0, 0);
    dbc_definepos(st, err, 1, io, 4, DBT_INT, nullptr, nullptr, nullptr, 0);
    dbc_definepos(st, err, 2, col, 4, DBT_INT, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(dbc_execute(svc, st, err, 4, DBC_DEFAULT), DBC_NO_DATA);
    // Rows come in key position order and carry the column's number in the table: QTY_0 is column
    // 2 and CODE_0 is column 1, so the key (QTY_0, CODE_0) reads 2, 1.
    EXPECT_EQ(io[0], iobj);
    EXPECT_EQ(col[0], 2);
    EXPECT_EQ(col[1], 1);
    const char *at = "select count(*) from ALL_TABLES where OWNER = 'FOL'";
    ASSERT_EQ(dbc_prepare(st, err, at, int(strlen(at))), DBC_OK);
    // got still holds 3 from the column query, so finding 1 in it proves that this define was
    // written.
    dbc_definepos(st, err, 1, &got, 4, DBT_INT, nullptr, nullptr, nullptr, 0);
    ASSERT_EQ(dbc_execute(svc, st, err, 1, DBC_DEFAULT), DBC_OK) << msg();
    EXPECT_EQ(got, 1u);
    dbc_stmtfree(st);
}

// Runs statements that must fail and compares the database's own error numbers, since callers
// decide by the number and not by the message text.
TEST_F(Dbc, ErrorCodesOfTheFile)
{
    ASSERT_EQ(run("Create table FOL.K (A_0 number(10))"), DBC_OK);
    ASSERT_EQ(run("Create unique index FOL.K_KEY on FOL.K (A_0)"), DBC_OK);
    ASSERT_EQ(run("Insert into FOL.K values (1)"), DBC_OK);
    // Different statements may share a code: a missing sequence gives 2289 both when it is dropped
    // and when its next value is selected. The first case depends on the row and the unique index
    // made above, and the seventh on the table already existing.
    struct {
        const char *sql;
        int code;
    } cases[] = {
        {"Insert into FOL.K values (1)", 1},          {"select A_0 from FOL.NOPE", 942},
        {"select nonsense from dual", 904},           {"explain plan for select 1 from dual", 900},
        {"Drop sequence FOL.SEQ_NONE", 2289},         {"select SEQ_NONE.nextval from dual", 2289},
        {"Create table FOL.K (A_0 number(10))", 955}, {"select X_.* from FOL.K X_, sys.obj$@NOLINK", 2019},
    };
    for (auto &c : cases) {
        EXPECT_EQ(run(c.sql), DBC_ERROR) << c.sql;
        EXPECT_EQ(code(), c.code) << c.sql << " " << msg();
    }
    // The failures leave the session usable: after eight of them it can still commit.
    ASSERT_EQ(dbc_commit(svc, err), DBC_OK);
}

// Two sessions on one database show that there is a single write lock: a For Update select in one
// keeps the other from locking rows or the table, yet not from reading. The sequence part then
// checks that a second session can draw values from a sequence the first one created.
TEST_F(Dbc, WriteLockBusyAndSequences)
{
    ASSERT_EQ(run("Create table FOL.K (A_0 number(10))"), DBC_OK);
    ASSERT_EQ(run("Insert into FOL.K values (1)"), DBC_OK);
    // Ends the transaction opened by the insert, so that the lock seen below comes from the For
    // Update select alone.
    ASSERT_EQ(dbc_commit(svc, err), DBC_OK);
    dbc_svc *other = nullptr;
    ASSERT_EQ(dbc_logon(env, err, &other, "FOL", 3, "", 0, "", 0), DBC_OK);
    // run() frees its statement before returning, yet the lock stays, because it belongs to the
    // session's transaction and not to the statement.
    ASSERT_EQ(run("Select K_.* from FOL.K K_ For Update"), DBC_OK) << msg();
    EXPECT_EQ(run(other, "Select K_.* from FOL.K K_ For Update nowait"), DBC_ERROR);
    EXPECT_EQ(code(), 54);
    EXPECT_EQ(run(other, "Lock table FOL.K in exclusive mode nowait"), DBC_ERROR);
    EXPECT_EQ(code(), 54);
    EXPECT_EQ(run(other, "Select K_.* from FOL.K K_"), DBC_OK) << "readers are not blocked";
    // The rollback releases the lock, and the same request that was refused with code 54 then
    // succeeds.
    ASSERT_EQ(dbc_rollback(svc, err), DBC_OK);
    EXPECT_EQ(run(other, "Select K_.* from FOL.K K_ For Update nowait"), DBC_OK) << msg();
    // The other session has just taken the write lock itself and must give it up before the first
    // one creates the sequence.
    dbc_rollback(other, err);
    ASSERT_EQ(run("Create sequence FOL.SEQ_K start with 7"), DBC_OK) << msg();
    dbc_stmt *st;
    dbc_stmtnew(other, &st);
    const char *q = "select FOL.SEQ_K.nextval from dual";
    int32_t v = 0;
    dbc_prepare(st, err, q, int(strlen(q)));
    dbc_definepos(st, err, 1, &v, 4, DBT_INT, nullptr, nullptr, nullptr, 0);
    ASSERT_EQ(dbc_execute(other, st, err, 1, DBC_DEFAULT), DBC_OK) << msg();
    EXPECT_EQ(v, 7);
    // The statement is executed again without a new prepare or define. Each execute draws the next
    // value, 7 and then 8, into the same variable.
    ASSERT_EQ(dbc_execute(other, st, err, 1, DBC_DEFAULT), DBC_OK);
    EXPECT_EQ(v, 8);
    dbc_stmtfree(st);
    dbc_commit(other, err);
    dbc_logoff(other, err);
}

// A sequence value taken outside a transaction leaves nothing held: a
// later table lock takes the file's write lock, which another connection
// then finds busy.
TEST_F(Dbc, SequenceOutsideATransactionHoldsNoLock)
{
    ASSERT_EQ(run("Create table FOL.K (A_0 number(10))"), DBC_OK);
    ASSERT_EQ(run("Create sequence FOL.SEQ_K start with 7"), DBC_OK) << msg();
    ASSERT_EQ(run("select FOL.SEQ_K.nextval from dual"), DBC_OK) << msg();
    dbc_svc *other = nullptr;
    ASSERT_EQ(dbc_logon(env, err, &other, "FOL", 3, "", 0, "", 0), DBC_OK);
    ASSERT_EQ(run("Lock table FOL.K in exclusive mode nowait"), DBC_OK) << msg();
    // The refusal proves that the lock above was really taken. Without this check, a lock
    // statement that succeeded but did nothing would pass unnoticed.
    EXPECT_EQ(run(other, "Lock table FOL.K in exclusive mode nowait"), DBC_ERROR);
    EXPECT_EQ(code(), 54);
    // The insert runs under the table lock already held, and the one rollback after it ends both,
    // as the other session's success shows.
    ASSERT_EQ(run("Insert into FOL.K values (1)"), DBC_OK);
    ASSERT_EQ(dbc_rollback(svc, err), DBC_OK);
    EXPECT_EQ(run(other, "Lock table FOL.K in exclusive mode nowait"), DBC_OK) << msg();
    dbc_rollback(other, err);
    dbc_logoff(other, err);
}

// Columns of declared fraction digits hold exact decimal text, compared and
// ordered as numbers, bound values included.
TEST_F(Dbc, ExactDecimalColumnsCompareAsNumbers)
{
    ASSERT_EQ(run("Create table FOL.X (K_0 number(10), V_0 number(30,10))"), DBC_OK) << msg();
    // The values are chosen to expose wrong comparisons. As text, 9.5 would sort after 10.25. The
    // fourth has 20 digits before the point and 10 after it, filling number(30,10) exactly and far
    // beyond what a double can carry.
    const char *vals[] = {"10.25", "9.5", "-0.0000000001", "12345678901234567890.0123456789", "0", "-3"};
    dbc_stmt *st;
    dbc_stmtnew(svc, &st);
    const char *ins = "Insert into FOL.X values (:1,:2)";
    ASSERT_EQ(dbc_prepare(st, err, ins, int(strlen(ins))), DBC_OK);
    for (int k = 0; k < 6; k++) {
        int32_t key = k + 1;
        uint8_t n[22];
        ASSERT_EQ(text_varnum(vals[k], n, 22), 0);
        // key and n are locals of one pass, so both are bound again in each pass; an address bound
        // earlier would no longer be valid.
        dbc_bindpos(st, err, 1, &key, 4, DBT_INT, 0, 0);
        dbc_bindpos(st, err, 2, n, 22, DBT_VARNUM, 0, 0);
        ASSERT_EQ(dbc_execute(svc, st, err, 1, DBC_DEFAULT), DBC_OK) << msg();
    }
    const char *sel = "Select K_0, V_0 from FOL.X where V_0 >= :1 order by V_0";
    ASSERT_EQ(dbc_prepare(st, err, sel, int(strlen(sel))), DBC_OK) << msg();
    // The bound is a double while the column holds exact decimals. With -1 as the lower limit, -3
    // (key 6) drops out but -0.0000000001 (key 3) stays and comes first.
    double lo = -1;
    int32_t key = 0;
    uint8_t out[22];
    dbc_bindpos(st, err, 1, &lo, 8, DBT_FLOAT, 0, 0);
    dbc_definepos(st, err, 1, &key, 4, DBT_INT, nullptr, nullptr, nullptr, 0);
    dbc_definepos(st, err, 2, out, 22, DBT_VARNUM, nullptr, nullptr, nullptr, 0);
    ASSERT_EQ(dbc_execute(svc, st, err, 1, DBC_DEFAULT), DBC_OK) << msg();
    std::vector<std::string> got;
    // The execute has already delivered the first row, so each row is recorded before the next
    // fetch overwrites key and out.
    do {
        std::string t;
        ASSERT_EQ(varnum_text(out, 22, t), 0);
        got.push_back(std::to_string(key) + ":" + t);
    } while (dbc_fetch(st, err, 1) == DBC_OK);
    EXPECT_EQ(got, (std::vector<std::string>{"3:-0.0000000001", "5:0", "2:9.5", "1:10.25",
                                             "4:12345678901234567890.0123456789"}));
    dbc_stmtfree(st);
}

// Describing a statement (the columns of a client's select) never runs it:
// a described Rollback or Commit leaves the open transaction as it was.
TEST_F(Dbc, DescribeNeverEndsTheTransaction)
{
    ASSERT_EQ(run("Create table FOL.D (A_0 number(10))"), DBC_OK) << msg();
    ASSERT_EQ(run("Insert into FOL.D values (1)"), DBC_OK) << msg();
    // Had the Rollback or the Delete really run, the row would be gone and the count at the end
    // would be 0 instead of 1.
    for (const char *sql : {"Rollback", "Commit", "Delete from FOL.D"}) {
        dbc_stmt *st;
        dbc_stmtnew(svc, &st);
        ASSERT_EQ(dbc_prepare(st, err, sql, int(strlen(sql))), DBC_OK) << sql;
        // The count is 0 and the mode asks for a description only, so no row and no effect is
        // expected, and success is required even for statements that have no columns.
        EXPECT_EQ(dbc_execute(svc, st, err, 0, DBC_DESCRIBE_ONLY), DBC_OK) << sql << " " << msg();
        dbc_stmtfree(st);
    }
    ASSERT_EQ(dbc_commit(svc, err), DBC_OK);
    dbc_stmt *st;
    dbc_stmtnew(svc, &st);
    const char *q = "select count(*) from FOL.D";
    // Starts at -1 so that a variable left unwritten cannot be mistaken for a count of 0.
    int32_t n = -1;
    dbc_prepare(st, err, q, int(strlen(q)));
    dbc_definepos(st, err, 1, &n, 4, DBT_INT, nullptr, nullptr, nullptr, 0);
    ASSERT_EQ(dbc_execute(svc, st, err, 1, DBC_DEFAULT), DBC_OK) << msg();
    EXPECT_EQ(n, 1) << "the insert stays for the real commit";
    dbc_stmtfree(st);
}

// Describing a select that takes a sequence's next value neither takes one
// nor fails to call the column a number.
TEST_F(Dbc, DescribeTakesNoSequenceValue)
{
    ASSERT_EQ(run("Create sequence FOL.SEQ_D start with 7"), DBC_OK) << msg();
    const char *q = "select FOL.SEQ_D.nextval from dual";
    dbc_stmt *st;
    dbc_stmtnew(svc, &st);
    ASSERT_EQ(dbc_prepare(st, err, q, int(strlen(q))), DBC_OK) << msg();
    ASSERT_EQ(dbc_execute(svc, st, err, 0, DBC_DESCRIBE_ONLY), DBC_OK) << msg();
    dbc_colinfo col{};
    ASSERT_EQ(dbc_paramget(st, err, 1, &col), DBC_OK) << msg();
    EXPECT_EQ(col.type, DBT_NUMBER);
    int32_t v = 0;
    dbc_definepos(st, err, 1, &v, 4, DBT_INT, nullptr, nullptr, nullptr, 0);
    // The described statement is now executed for real without a new prepare. It gives 7, the
    // start value; 8 would mean that the description had consumed one.
    ASSERT_EQ(dbc_execute(svc, st, err, 1, DBC_DEFAULT), DBC_OK) << msg();
    EXPECT_EQ(v, 7);
    dbc_stmtfree(st);
}

// Writes a text of 5000 characters in two pieces and reads it back in two, with a short binary
// value beside it.
TEST_F(Dbc, LongValuesInPieces)
{
    ASSERT_EQ(run("Create table FOL.L (C_0 clob, B_0 blob)"), DBC_OK);
    dbc_lob *c, *b;
    dbc_lobnew(env, &c);
    dbc_lobnew(env, &b);
    dbc_lobcreatetemp(svc, err, c, DBC_CS_UTF16, DBT_CLOB);
    dbc_lobcreatetemp(svc, err, b, 0, DBT_BLOB);
    std::u16string text(5000, u'x');
    // The last character differs from the others, so a lost or shifted end shows in the final
    // comparison.
    text[4999] = u'\u00e9';
    uint32_t amt = 0;
    // Offsets count characters from 1 while the buffer size counts bytes. The first 8000 bytes are
    // 4000 UTF-16 characters, so the second piece starts at 4001 and its 2000 bytes bring the
    // remaining 1000. DBC_NEED_DATA after the first piece is the normal answer while more is
    // expected.
    EXPECT_EQ(dbc_lobwrite(svc, err, c, &amt, 1, text.data(), 8000, DBC_FIRST_PIECE, DBC_CS_UTF16),
              DBC_NEED_DATA);
    EXPECT_EQ(dbc_lobwrite(svc, err, c, &amt, 4001, text.data() + 4000, 2000, DBC_LAST_PIECE, DBC_CS_UTF16),
              DBC_OK);
    // The value contains a zero byte, so its length must come from the argument 3 and cannot be
    // found by looking for a terminator.
    dbc_lobwrite(svc, err, b, &amt, 1, "\x00\x01\x02", 3, DBC_ONE_PIECE, 0);
    dbc_stmt *st;
    dbc_stmtnew(svc, &st);
    const char *ins = "Insert into FOL.L values (:1,:2)";
    dbc_prepare(st, err, ins, int(strlen(ins)));
    // As with row ids, the address of the handle variable is bound, with the size of the pointer.
    dbc_bindpos(st, err, 1, &c, sizeof c, DBT_CLOB, 0, 0);
    dbc_bindpos(st, err, 2, &b, sizeof b, DBT_BLOB, 0, 0);
    ASSERT_EQ(dbc_execute(svc, st, err, 1, DBC_DEFAULT), DBC_OK) << msg();
    // New handles receive the result, so what is read cannot be left over from the handles that
    // were written.
    dbc_lob *c2, *b2;
    dbc_lobnew(env, &c2);
    dbc_lobnew(env, &b2);
    const char *sel = "select C_0, B_0 from FOL.L";
    dbc_prepare(st, err, sel, int(strlen(sel)));
    dbc_definepos(st, err, 1, &c2, sizeof c2, DBT_CLOB, nullptr, nullptr, nullptr, 0);
    dbc_definepos(st, err, 2, &b2, sizeof b2, DBT_BLOB, nullptr, nullptr, nullptr, 0);
    ASSERT_EQ(dbc_execute(svc, st, err, 1, DBC_DEFAULT), DBC_OK) << msg();
    uint32_t len = 0;
    dbc_loblength(svc, err, c2, &len);
    // The length of a character value is counted in characters, 5000, and not in its 10000 bytes;
    // for the binary value below it is in bytes.
    EXPECT_EQ(len, 5000u);
    std::u16string back(5000, u' ');
    uint32_t off = 1;
    int pieces = 0, r;
    do {
        // amt goes in as the number of characters wanted and comes back as the number read, so it
        // is set again for each piece. The buffer is the smaller of 8192 bytes and what is left:
        // the first pass reads 4096 characters and moves off to 4097, the second has (5001 - 4097)
        // * 2 = 1808 bytes for the last 904.
        amt = 5000;
        r = dbc_lobread(svc, err, c2, &amt, off, back.data() + off - 1,
                        4096 * 2 > (5001 - off) * 2 ? (5001 - off) * 2 : 4096 * 2, DBC_CS_UTF16);
        off += amt;
        pieces++;
    } while (r == DBC_NEED_DATA);
    EXPECT_EQ(pieces, 2);
    EXPECT_EQ(back, text);
    dbc_loblength(svc, err, b2, &len);
    EXPECT_EQ(len, 3u);
    dbc_stmtfree(st);
    for (dbc_lob *l : {c, b, c2, b2})
        dbc_lobfree(l);
}

// Runs statements of the shapes a program generates, with hints, aliases, functions and dates.
// Most are only required to execute; two are then checked for their values.
TEST_F(Dbc, GeneratedShapesRun)
{
    ASSERT_EQ(run("Create table FOL.ITEM (CODE_0 varchar2(10), NAME_0 varchar2(20), QTY_0 number(10))"),
              DBC_OK);
    // The two names differ only in the case of their first letter, which the LIKE check at the end
    // relies on.
    ASSERT_EQ(run("Insert into FOL.ITEM values ('a1', 'Widget', 1)"), DBC_OK);
    ASSERT_EQ(run("Insert into FOL.ITEM values ('A2', 'widget', 2)"), DBC_OK);
    const char *ok[] = {
        "Select /*+ INDEX(ITM_ ITEM_KEY) */ ITM_.Rowid,ITM_.* from FOL.ITEM ITM_\nWhere ITM_.CODE_0 >= :1\n"
        "Order by ITM_.CODE_0 desc",
        "Select count(*) from FOL.ITEM ITM_ Where Substr(ITM_.NAME_0,2,3) = 'idg'",
        "Delete from FOL.ITEM ITM_ Where ITM_.QTY_0 = 99",
        "Select ITM_.CODE_0 from FOL.ITEM ITM_ Where UPPER(ITM_.NAME_0) = 'WIDGET' and ABS(ITM_.QTY_0) > 0",
        "Select to_char(to_date('20240229','YYYYMMDD'),'DD/MM/YYYY') from dual",
    };
    for (const char *q : ok) {
        dbc_stmt *st;
        dbc_stmtnew(svc, &st);
        char code[11] = "A";
        ASSERT_EQ(dbc_prepare(st, err, q, int(strlen(q))), DBC_OK) << q << " " << msg();
        // Only the first statement has a placeholder, so the result of this bind is deliberately
        // left unchecked. The buffer holds the 10 characters of CODE_0 and a terminator.
        dbc_bindpos(st, err, 1, code, 11, DBT_STR, 0, 0);
        // A count of 0 executes without fetching, which is needed as no column has been defined.
        EXPECT_EQ(dbc_execute(svc, st, err, 0, DBC_DEFAULT), DBC_OK) << q << " " << msg();
        dbc_stmtfree(st);
    }
    // LIKE compares case-sensitively, as the dialect does.
    dbc_stmt *st;
    dbc_stmtnew(svc, &st);
    const char *like = "Select count(*) from FOL.ITEM ITM_ Where ITM_.NAME_0 like 'W%'";
    int32_t n = 0;
    dbc_prepare(st, err, like, int(strlen(like)));
    dbc_definepos(st, err, 1, &n, 4, DBT_INT, nullptr, nullptr, nullptr, 0);
    ASSERT_EQ(dbc_execute(svc, st, err, 1, DBC_DEFAULT), DBC_OK);
    // Only 'Widget' begins with a capital W; a comparison that ignored case would count 2.
    EXPECT_EQ(n, 1);
    char d[11] = "";
    const char *fmt = "Select to_char(to_date('20240229','YYYYMMDD'),'DD/MM/YYYY') from dual";
    dbc_prepare(st, err, fmt, int(strlen(fmt)));
    dbc_definepos(st, err, 1, d, 11, DBT_STR, nullptr, nullptr, nullptr, 0);
    ASSERT_EQ(dbc_execute(svc, st, err, 1, DBC_DEFAULT), DBC_OK);
    EXPECT_STREQ(d, "29/02/2024");
    dbc_stmtfree(st);
}

// A select over many rows holds one row at a time, and its answer is the
// file as it was when it ran, whatever this connection or another one
// does while its rows are fetched.
TEST_F(Dbc, SelectStepsItsRowsAsFetched)
{
    constexpr int N = 100000;
    ASSERT_EQ(run("Create table FOL.BIG (A_0 number(10), T_0 varchar2(80))"), DBC_OK) << msg();
    ASSERT_EQ(run("Create table FOL.OUT (A_0 number(10))"), DBC_OK) << msg();
    {
        dbc_stmt *ins;
        dbc_stmtnew(svc, &ins);
        const char *q = "Insert into FOL.BIG values (:1, :2)";
        int32_t v = 0;
        char text[81];
        std::memset(text, 'y', 80);
        text[80] = 0;
        ASSERT_EQ(dbc_prepare(ins, err, q, int(strlen(q))), DBC_OK) << msg();
        // The variables are bound once by address. The loop changes v itself, and each execute
        // reads its current value, so no bind is repeated for the 100,000 rows.
        dbc_bindpos(ins, err, 1, &v, 4, DBT_INT, 0, 0);
        dbc_bindpos(ins, err, 2, text, 81, DBT_STR, 0, 0);
        for (v = 1; v <= N; v++)
            ASSERT_EQ(dbc_execute(svc, ins, err, 1, DBC_DEFAULT), DBC_OK) << msg();
        dbc_stmtfree(ins);
    }
    // Committing releases the write lock, without which the other session could not insert its row
    // later, and makes the rows visible to it.
    ASSERT_EQ(dbc_commit(svc, err), DBC_OK);
    dbc_svc *other = nullptr;
    ASSERT_EQ(dbc_logon(env, err, &other, "FOL", 3, "", 0, "", 0), DBC_OK);

    // What happens while the cursor is open, after the row of that number.
    struct step {
        int at;
        const char *what;
        dbc_svc *who;
        const char *sql;
    };
    // The loop looks only at the next entry, so the row numbers must rise. The order also follows
    // the single write lock: the other session writes and commits at row 10, before this one
    // begins to write at row 20. The commit at 30 keeps that write, and the rollback at 60 undoes
    // only the update made at 50.
    const step steps[] = {
        {10, "another connection adds a row", other, "Insert into FOL.BIG values (0, 'new')"},
        {20, "this one writes another table", svc, "Insert into FOL.OUT values (1)"},
        {30, "this one commits", svc, "Commit"},
        {40, "this one reads anew", svc, "Select count(*) from FOL.BIG"},
        {50, "this one changes the rows read", svc, "Update FOL.BIG set A_0 = -A_0"},
        {60, "this one rolls back", svc, "Rollback"},
    };
    dbc_stmt *st;
    dbc_stmtnew(svc, &st);
    const char *q = "Select A_0, T_0 from FOL.BIG order by A_0";
    int32_t a = 0;
    char t[81] = "";
    ASSERT_EQ(dbc_prepare(st, err, q, int(strlen(q))), DBC_OK);
    dbc_definepos(st, err, 1, &a, 4, DBT_INT, nullptr, nullptr, nullptr, 0);
    dbc_definepos(st, err, 2, t, 81, DBT_STR, nullptr, nullptr, nullptr, 0);
    // Heap use is measured just around the execute, so preparing the statement and filling the
    // table do not count. The limit below is half of the 8,000,000 bytes of text, that is
    // 4,000,000.
    struct mallinfo2 before = mallinfo2();
    ASSERT_EQ(dbc_execute(svc, st, err, 1, DBC_DEFAULT), DBC_OK) << msg();
    struct mallinfo2 after = mallinfo2();
    // The whole result would take N * 80 bytes of text and more.
    EXPECT_LT(after.uordblks, before.uordblks + size_t(N) * 80 / 2);
    // The execute delivered row 1, so the count and the sum start with it.
    long long sum = a;
    int rows = 1, bad = 0;
    size_t next = 0;
    for (;;) {
        if (next < std::size(steps) && rows == steps[next].at) {
            const step &s = steps[next++];
            ASSERT_EQ(run(s.who, s.sql), DBC_OK) << s.what << " " << msg();
            // The other session's insert is committed at once: this makes it visible outside that
            // session while the cursor is open, and frees the write lock for the steps that
            // follow.
            if (s.who == other) {
                ASSERT_EQ(dbc_commit(other, err), DBC_OK);
            }
        }
        int r = dbc_fetch(st, err, 1);
        if (r == DBC_NO_DATA)
            break;
        ASSERT_EQ(r, DBC_OK) << msg();
        ++rows;
        sum += a;
        // The rows were numbered from 1 and are read in order, so the value must equal the running
        // row count. The added row with 0, or a value negated by the update, would break this from
        // its first appearance.
        bad += a != rows || std::strlen(t) != 80;
    }
    EXPECT_EQ(rows, N);
    EXPECT_EQ(bad, 0);
    // For 100,000 rows the sum is 5,000,050,000, more than 32 bits hold, so the multiplication is
    // done in long long.
    EXPECT_EQ(sum, (long long)N * (N + 1) / 2);
    dbc_stmtfree(st);
    // After it: the other connection's row is there, the rolled-back
    // update is not, the committed write is.
    auto one = [&](const char *sql) {
        dbc_stmt *c;
        dbc_stmtnew(svc, &c);
        int32_t v = -1;
        dbc_prepare(c, err, sql, int(strlen(sql)));
        dbc_definepos(c, err, 1, &v, 4, DBT_INT, nullptr, nullptr, nullptr, 0);
        // An EXPECT is used because ASSERT returns without a value, which a function that returns
        // one does not allow. A failed query yields the initial -1.
        EXPECT_EQ(dbc_execute(svc, c, err, 1, DBC_DEFAULT), DBC_OK) << sql << " " << msg();
        dbc_stmtfree(c);
        return v;
    };
    // A select begun now sees the row that the open cursor did not.
    EXPECT_EQ(one("Select count(*) from FOL.BIG"), N + 1);
    EXPECT_EQ(one("Select count(*) from FOL.BIG where A_0 < 0"), 0);
    EXPECT_EQ(one("Select count(*) from FOL.OUT"), 1);
    dbc_logoff(other, err);
}

// Converts decimal text to the database's number bytes and back, comparing the exact bytes, and
// then tries input that must be refused.
TEST(Varnum, TextForms)
{
    // After the length byte comes an exponent byte and then base-100 digits plus 1. For 123456 the
    // pairs 12, 34, 56 become 0D, 23, 39, with exponent C3. For negatives the exponent is
    // complemented and digits are 101 minus the value: 1.5 has digits 1 and 50, so -1.5 gives 64,
    // 33 and the end mark 66. The text returned is plain digits, so 1E3 comes back as 1000.
    struct {
        const char *text;
        std::string bytes;
        const char *back;
    } cases[] = {
        {"0", "\x01\x80", "0"},
        {"1", "\x02\xC1\x02", "1"},
        {"1.5", "\x03\xC1\x02\x33", "1.5"},
        {"-1.5", std::string("\x04\x3E\x64\x33\x66", 5), "-1.5"},
        {"123456", "\x04\xC3\x0D\x23\x39", "123456"},
        {"0.001", "\x02\xBF\x0B", "0.001"},
        {"1E3", "\x02\xC2\x0B", "1000"},
    };
    for (auto &c : cases) {
        uint8_t buf[22];
        ASSERT_EQ(text_varnum(c.text, buf, 22), 0) << c.text;
        EXPECT_EQ(std::string((char *)buf, size_t(buf[0]) + 1), c.bytes) << c.text;
        std::string t;
        ASSERT_EQ(varnum_text(buf, 22, t), 0);
        EXPECT_EQ(t, c.back);
    }
    uint8_t buf[22];
    // Covers empty text, a sign alone, a second point, letters, an exponent without digits and one
    // too large to represent.
    for (const char *bad : {"", "-", "1.2.3", "abc", "1e", "1e99999"})
        EXPECT_EQ(text_varnum(bad, buf, 22), -1) << bad;
    // The length byte claims 25 bytes while the caller passes 3, so the conversion refuses the
    // value instead of reading past the end.
    const uint8_t broken[] = {25, 0xC1, 2};
    std::string t;
    EXPECT_EQ(varnum_text(broken, 3, t), -1);
}

} // namespace
