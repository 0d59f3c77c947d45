// The SQL generator: exact statement texts at the recording seam, and the
// same requests' behaviour on the embedded database.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lang/tests/langfix.h"
#include "ora_fixture.h"
#include "runtime/be.h"
#include "servers/oracle/sqlgen.h"

namespace {

// Shared state between a test and the statement seam. A test registers it through recording(), the
// seam then calls record() for the statements that pass, and the test compares seen with the exact
// texts it expects. The optional answer lets a test refuse chosen statements and so reach the
// generator's error paths.
struct Rec {
    std::vector<std::string> seen;
    // Receives the seam's entry code and the statement text. Its result goes back to the caller of
    // the seam: 0 lets the statement run on the embedded database, a negative code makes it fail
    // with that code. Left empty, it counts as 0.
    std::function<int(int, const std::string &)> answer;
};

// Seam callback; arg is the Rec handed over by recording(). A null text is taken as an empty
// string, so the answer function can search it without a check of its own.
int record(void *arg, int entry, int, int, const char *sql)
{
    auto *r = static_cast<Rec *>(arg);
    std::string s = sql ? sql : "";
    // Executions are kept out of seen, so a prepared statement that runs again leaves no second
    // entry. RewriteSetsOnlyTheSelectedColumns relies on this when it expects an empty list after
    // the second rewrite. The answer function is still asked about executions.
    if (entry != CUR_EXEC)
        r->seen.push_back(s);
    return r->answer ? r->answer(entry, s) : 0;
}

// Base fixture: starts the engine, connects to folder FOL on the embedded database and installs
// the generator's hooks. Its helpers build field descriptions, index descriptions and key images
// in the layouts the generator reads, so that the tests can state them as plain numbers.
class Gen : public TempRoot {
protected:
    // The seam keeps a pointer to this member while recording, which is why TearDown unregisters
    // it before the fixture object goes away.
    Rec rec;
    // The order matters: the base class provides root, which the environment variable below needs,
    // and the cursor operations and the generator's hook are in place before the connection is
    // opened.
    void SetUp() override
    {
        TempRoot::SetUp();
        langfix::start();
        // Condition splitting and the filter module are set up once for the process, while the
        // rest is repeated for each test. The static belongs to this function, so GenData, which
        // calls it too, shares the same flag.
        static bool fsr = false;
        if (!fsr) {
            fsr = true;
            woptini(); // conditions split into restrictions, as in the server program
            ASSERT_EQ(fsrsetup(), 0);
        }
        ora_reset();
        cur_iniops();
        sql_inihook();
        // The last argument makes setenv replace the value left by the test before, whose
        // temporary root was a different one.
        setenv("KVLTRA", (root + "/tra").c_str(), 1);
        // FOL becomes the connection's own folder: names given without a folder resolve to it, and
        // the grants and the index tablespace in the expected texts carry its name.
        ASSERT_EQ(ora_connect(1, 0, "FOL"), 0) << errlast() << " " << err_get().name;
        // Gives the filter code the function that finds a table's area from its handle; filters
        // set later with drv_setfilt depend on it.
        fsr_settab(sqg_area);
    }
    // Unregisters the recorder first, because ending the driver may still pass statements through
    // the seam. The base class comes last, as it came first in SetUp.
    void TearDown() override
    {
        cur_setrec(nullptr, nullptr);
        drv_end();
        ora_reset();
        TempRoot::TearDown();
    }
    // Called after the preparing statements, so that seen starts with the request under test. It
    // does not empty seen; a test that wants a fresh list clears it itself.
    void recording() { cur_setrec(record, &rec); }
    // Runs a literal statement without bind values. Tests use it to lay down tables and rows
    // independently of the generator they are checking.
    int exec(const char *sql) { return cur_execnow(sql, 0, nullptr, nullptr); }
    // The name stored with the last error. Several failures share one code such as -E_BADARG, and
    // the name tells which check refused. It stays until replaced, so tests call clrerr() before a
    // failure whose name they compare.
    static std::string name() { return err_get().name; }
    // Describes one field: off is its byte offset in the record, lenp the length of a text, dim
    // the number of elements. An element becomes a column of its own: fld("QTY", K_INT, 0, 0, 3)
    // stands for QTY_0 to QTY_2 at offsets 0, 4 and 8.
    static ora_fld fld(const char *n, val_kind k, uint32_t off, uint8_t lenp = 0, uint16_t dim = 1)
    {
        // The braces zero the members that are not set below, so no stray value reaches the
        // generator.
        ora_fld f{};
        std::strcpy(f.name, n);
        f.kind = k;
        f.off = off;
        f.lenp = lenp;
        f.dim = dim;
        return f;
    }
    // A table of three integer fields A, B, C (record offsets 0, 4, 8) with
    // the keys given, opened as the server opens it.
    int open3(const char *table, const char *abbr, std::vector<idx_desc> keys)
    {
        ora_fld f[3] = {fld("A", K_INT, 0), fld("B", K_INT, 4), fld("C", K_INT, 8)};
        // The record length 12 is three integers of four bytes. The database table need not exist
        // for this: KeyConditionsRangeStepsAndOrdering opens FOL.K without creating it, since it
        // builds texts and runs nothing.
        int h = ora_tabopen(table, abbr, f, 3, 12, 0);
        EXPECT_GT(h, 0) << name();
        EXPECT_EQ(ora_cel_init(h), 0);
        EXPECT_EQ(cur_ops.open(h, CK_READ, 0), 0);
        // Keys get their numbers from this order, starting at 1; the key arguments of drv_read and
        // the other requests refer to them. An empty vector opens the table without a key.
        EXPECT_EQ(sqg_open(h, keys.data(), int(keys.size())), 0) << name();
        return h;
    }
    // A table of two integer fields (record offsets 0 and 4) with one key.
    int open2(const char *table, const char *abbr, const char *f1, const char *f2, idx_desc key)
    {
        ora_fld f[2] = {fld(f1, K_INT, 0), fld(f2, K_INT, 4)};
        // Two integers of four bytes make the record length 8. The key passed in becomes key 1.
        int h = ora_tabopen(table, abbr, f, 2, 8, 0);
        EXPECT_GT(h, 0) << name();
        EXPECT_EQ(ora_cel_init(h), 0);
        EXPECT_EQ(cur_ops.open(h, CK_READ, 0), 0);
        EXPECT_EQ(sqg_open(h, &key, 1), 0) << name();
        return h;
    }
    // Parts are given by byte offset in the record, not by field number, and an offset has to be
    // the start of a column. idx("AB", 0, {0, 4}, {0, 1}) is A ascending followed by B descending,
    // not unique.
    static idx_desc idx(const char *n, uint8_t unique, std::vector<int> offs, std::vector<int> desc = {})
    {
        idx_desc x{};
        std::strcpy(x.name, n);
        x.flags = unique;
        x.nparts = uint8_t(offs.size());
        for (size_t k = 0; k < offs.size(); k++) {
            x.off[k] = offs[k];
            // A direction list shorter than the part list leaves the remaining parts ascending.
            x.desc[k] = k < desc.size() ? uint8_t(desc[k]) : 0;
        }
        return x;
    }
    // A key image of integers.
    static std::vector<uint8_t> img(std::vector<int32_t> v)
    {
        // Layout of an image: one byte with the number of parts, then six bytes for each integer:
        // kind, a zero byte, and the value in four bytes, high byte first.
        std::vector<uint8_t> b(1 + 6 * v.size() + 8);
        // An empty vector gives a part count of 0, which the range tests use for a side without a
        // bound.
        b[0] = uint8_t(v.size());
        for (size_t k = 0; k < v.size(); k++) {
            // Part k starts at 1 + 6k. For img({3, 2}) the kinds are at bytes 1 and 7 and the
            // values at bytes 3 and 9.
            b[1 + 6 * k] = pk_kindbyte(K_INT);
            b[2 + 6 * k] = 0;
            be_put32(&b[3 + 6 * k], uint32_t(v[k]));
        }
        // Brings the image to one fixed size whatever the number of parts, with zeroes behind the
        // last one.
        b.resize(SQG_IMGMAX + 1);
        return b;
    }
    // Reads an integer from the table's record buffer, which holds numbers high byte first. It
    // shows what the last read left there; for the three-field tables at(h, 8) is C, the value the
    // tests use to recognise a row.
    int32_t at(int h, int off) { return int32_t(be_get32(ora_tab_get(h)->rec + off)); }
    // FOL.ITEM (A, B; key A, unique or not) and FOL.PRICE (P, V; unique
    // key P) with their rows, open.
    void item_price(int *hi, int *hp, uint8_t unique, std::initializer_list<const char *> rows)
    {
        // These assertions leave only this helper when they fail, not the test that called it. The
        // callers therefore wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(exec("Create table FOL.ITEM (A_0 number(10), B_0 number(10))"), 0);
        ASSERT_EQ(exec("Create table FOL.PRICE (P_0 number(10), V_0 number(10))"), 0);
        // The rows go in as given by the caller, before the tables are opened, so their order in
        // the table need not be the key order.
        for (const char *q : rows)
            ASSERT_EQ(exec(q), 0);
        ora_fld fi[2] = {fld("A", K_INT, 0), fld("B", K_INT, 4)};
        ora_fld fp[2] = {fld("P", K_INT, 0), fld("V", K_INT, 4)};
        *hi = ora_tabopen("FOL.ITEM", "ITM", fi, 2, 8, 0);
        *hp = ora_tabopen("FOL.PRICE", "PRC", fp, 2, 8, 0);
        // ITEM's key may be unique or not as the caller asks, while PRICE's key P is unique in
        // both cases, so an item joins at most one price.
        idx_desc ka = idx("A", unique, {0}), kp = idx("P", 1, {0});
        // Takes both tables through the same steps as open3: column items, cursor, then the
        // generator's own data with the one key.
        for (auto [h, k] : {std::pair<int, idx_desc *>{*hi, &ka}, {*hp, &kp}}) {
            ASSERT_EQ(ora_cel_init(h), 0);
            ASSERT_EQ(cur_ops.open(h, CK_READ, 0), 0);
            ASSERT_EQ(sqg_open(h, k, 1), 0);
        }
    }
};

// ---------------------------------------------------------------- schema

TEST_F(Gen, ColumnDefinitions)
{
    // Text columns are sized in bytes: the length is multiplied by this figure, so NAME with
    // length 20 becomes varchar2(60), that is 20 x 3.
    ora_s().stusize = 3;
    // QTY has three elements of four bytes, so NAME starts at offset 12.
    ora_fld f[2] = {fld("QTY", K_INT, 0, 0, 3), fld("NAME", K_STR8Z, 12, 20)};
    var_str v{};
    ASSERT_EQ(varinit(kvg_defpool(), &v, 64), 0);
    // With both flags set each column gets its type and "not NULL". The result counts fields, not
    // columns: 2 here, though four columns are written.
    EXPECT_EQ(cd_ora(&v, f, 2, true, true), 2);
    EXPECT_STREQ(v.text,
                 "\n(\nQTY_0 number(10) not NULL,\nQTY_1 number(10) not NULL,\nQTY_2 number(10) not NULL,"
                 "\nNAME_0 varchar2(60) not NULL\n)\n");
    varstr_clear(&v);
    // Without the flags only the column names are written, and the count of 1 keeps NAME out of
    // the list.
    EXPECT_EQ(cd_ora(&v, f, 1, false, false), 1);
    EXPECT_STREQ(v.text, "\n(\nQTY_0,\nQTY_1,\nQTY_2\n)\n");
    // A kind that has no column type is refused rather than written as something else.
    ora_fld bad = fld("X", val_kind(309), 0);
    EXPECT_EQ(cd_ora(&v, &bad, 1, true, false), -E_BADARG);
    EXPECT_EQ(name(), "cd_ora");
    varstr_freebuf(&v);
}

// Follows a table's creation from the create statement to the rights. The whole list is compared,
// so an additional statement or a changed order fails as well as a changed text.
TEST_F(Gen, CreateTableSequenceRightsAndStorage)
{
    recording();
    ora_fld f[1] = {fld("QTY", K_INT, 0)};
    const char *folders[] = {"A", "B"};
    sqg_rights rg{"LEVEL1", folders, 2};
    // One field and no view text; the view case further down fills the third member instead and
    // leaves the field array null.
    sqg_desc d{f, 1, nullptr, nullptr, 0};
    // Every statement runs; the embedded file takes the grants and the
    // propagation call as done.
    EXPECT_EQ(drv_create("FOL.ITEM", "", &d, &rg, "", 0), 0);
    // The connection's own folder gets four role grants, then the listed folders A and B get two
    // each. The sequence's select grant goes to B, the last folder listed, and the propagation
    // call closes the list.
    std::vector<std::string> want = {
        "Create Table FOL.ITEM\n(\nQTY_0 number(10) not NULL\n)\n\n",
        "Create Sequence FOL.SEQ_ITEM",
        "Grant Select, Insert, Update, Delete On FOL.ITEM to FOL_KVL",
        "Grant Select, Insert, Update, Delete On FOL.ITEM to FOL_KVL_H",
        "Grant Select On FOL.ITEM to FOL_KVL_R",
        "Grant Select On FOL.ITEM to FOL_KVL_RH",
        "Grant Select, Insert, Update, Delete On FOL.ITEM to A_KVL",
        "Grant Select On FOL.ITEM to A_KVL_R",
        "Grant Select, Insert, Update, Delete On FOL.ITEM to B_KVL",
        "Grant Select On FOL.ITEM to B_KVL_R",
        "Grant Select On FOL.SEQ_ITEM to B_KVL_SYS",
        "Call SPZ9_FOL_PROP_GRANT( 'FOL', 'ITEM' )",
    };
    EXPECT_EQ(rec.seen, want);
    // The recorder only listened, so the table now exists in the embedded database.
    EXPECT_EQ(drv_exists("FOL.ITEM", ""), ORA_EXISTS);

    // Storage text with a tab: Initial and Next, the copied percentages
    // (none here: the queries fail), NOLOGGING; without a tab: unchanged.
    rec.seen.clear();
    // Refuses whatever is sent. The queries for the model table's figures may fail without
    // stopping the request, but the create statement may not, so its text is the last one seen and
    // its code is the result.
    rec.answer = [](int, const std::string &) { return -E_NOTSUP; };
    // The tab separates the two sizes: 64K becomes Initial and 32K becomes Next, without the
    // leading blank of the argument.
    EXPECT_EQ(drv_create("FOL.T2", "FOL.ITEM", &d, &rg, " 64K\t32K", 1), -E_NOTSUP);
    EXPECT_EQ(
        rec.seen.back(),
        "Create Table FOL.T2\n(\nQTY_0 number(10) not NULL\n)\n\nStorage ( Initial 64K Next 32K ) NOLOGGING");
    rec.seen.clear();
    // No tab here, so the text is appended behind the column list as it stands.
    EXPECT_EQ(drv_create("FOL.T2", "", &d, &rg, "PCTFREE 5", 1), -E_NOTSUP);
    EXPECT_EQ(rec.seen.back(), "Create Table FOL.T2\n(\nQTY_0 number(10) not NULL\n)\n\nPCTFREE 5");

    // A view gets its sequence and select grants only.
    rec.seen.clear();
    // Lets the statements run again, since the view below has to be created on the real table.
    rec.answer = nullptr;
    // A view is described by its text alone: no fields, and the text begins with "as", directly
    // after the view's name.
    sqg_desc v{nullptr, 0, "as select QTY_0 from FOL.ITEM", nullptr, 0};
    sqg_rights r0{"LEVEL0", nullptr, 0};
    EXPECT_EQ(drv_create("FOL.V", "", &v, &r0, "", 0), 0);
    // With LEVEL0 and no folder listed, the select grants go to the system role of the
    // connection's own folder; no role receives insert, update or delete.
    std::vector<std::string> wantv = {"Create view FOL.V as select QTY_0 from FOL.ITEM",
                                      "Create Sequence FOL.SEQ_V", "Grant Select On FOL.V to FOL_KVL_SYS",
                                      "Grant Select On FOL.SEQ_V to FOL_KVL_SYS",
                                      "Call SPZ9_FOL_PROP_GRANT( 'FOL', 'V' )"};
    EXPECT_EQ(rec.seen, wantv);
}

// Covers what gvright does when a role is missing, how it reads the level and the folder list, and
// that an unfit name stops a request before its first statement.
TEST_F(Gen, RightsFallbackLevelsAndNamesRefusedBeforeAnySql)
{
    recording();
    // The folder's role is missing: the two fixed roles instead, and the
    // propagation call still runs.
    rec.answer = [](int, const std::string &s) {
        // Imitates a database without the FOL_KVL roles: a grant that names one fails, while the
        // fixed roles and the propagation call, whose texts do not contain that string, go
        // through.
        return s.find("FOL_KVL") != std::string::npos ? -ORA_E_DB : 0;
    };
    const char *rep[] = {"FOL", "FOL"};
    sqg_rights rg{"LEVEL1", rep, 2};
    // The result is 0 because the fallback makes up for the failed grant. After the first refusal
    // the folder's other three roles are not tried.
    EXPECT_EQ(gvright("FOL", "ITEM", &rg, "Call ", 1, 1), 0);
    std::vector<std::string> want = {
        "Grant Select, Insert, Update, Delete On FOL.ITEM to FOL_KVL",
        "Grant Select, Insert, Update, Delete On FOL.ITEM to USER_KORVAL",
        "Grant Select, Insert, Update, Delete On FOL.ITEM to ADMIN_KORVAL",
        "Grant Select On FOL.SEQ_ITEM To USER_KORVAL",
        "Grant Select On FOL.SEQ_ITEM To ADMIN_KORVAL",
        "Call SPZ9_FOL_PROP_GRANT( 'FOL', 'ITEM' )",
    };
    EXPECT_EQ(rec.seen, want);
    rec.seen.clear();
    rec.answer = nullptr;
    // A repeated folder is granted once.
    rg.level = "LEVEL1";
    // An empty call text and the 0 switch off the propagation call and the sequence grant. What is
    // left are the four role grants of FOL; listing FOL twice more adds none.
    gvright("FOL", "ITEM", &rg, "", 0, 1);
    EXPECT_EQ(rec.seen.size(), 4u);
    rec.seen.clear();
    // The level has to match exactly: another digit, a missing digit, lower case and a trailing
    // character are all refused.
    for (const char *lv : {"LEVEL2", "LEVEL", "level1", "LEVEL1x"}) {
        sqg_rights bad{lv, nullptr, 0};
        // The previous round left the same error name, so without clearing it the comparison could
        // pass on an old error.
        clrerr();
        EXPECT_EQ(gvright("FOL", "ITEM", &bad, "Call ", 1, 1), -E_BADARG) << lv;
        EXPECT_EQ(name(), "Incorrect security level");
    }
    // Names reach SQL only as identifiers.
    ora_fld f[1] = {fld("QTY", K_INT, 0)};
    sqg_desc d{f, 1, nullptr, nullptr, 0};
    sqg_rights ok{"LEVEL1", nullptr, 0};
    // A folder name becomes part of a role name inside a grant, so it has to obey the same
    // identifier rule as a table name.
    const char *badf[] = {"A'); drop table X; --"};
    sqg_rights badr{"LEVEL1", badf, 1};
    // The five calls bring a bad name in at different places: the new table, the model table, a
    // folder of the rights, a table to drop and the folder given for a rename.
    EXPECT_EQ(drv_create("FOL.IT'EM", "", &d, &ok, "", 0), -E_BADARG);
    EXPECT_EQ(drv_create("FOL.ITEM", "FOL.X' or '1", &d, &ok, "a\tb", 0), -E_BADARG);
    EXPECT_EQ(gvright("FOL", "ITEM", &badr, "Call ", 1, 1), -E_BADARG);
    EXPECT_EQ(drv_droptab(0, "FOL.A B"), -E_BADARG);
    EXPECT_EQ(drv_alter(0, "FOL.A", "FOL.B", "X'Y"), -E_BADARG);
    // Emptiness shows that the names are checked before anything is sent. The streamed seen[0] is
    // evaluated only when the check fails, when there is such an element.
    EXPECT_TRUE(rec.seen.empty()) << rec.seen[0];
}

// Takes one table through counting, numbering, locking, renaming and dropping, and compares the
// statements of the whole run at the end.
TEST_F(Gen, DropRenameSequenceCountLock)
{
    ASSERT_EQ(exec("Create table FOL.ITEM (A_0 number(10), B_0 number(10), C_0 number(10))"), 0);
    ASSERT_EQ(exec("Create Sequence FOL.SEQ_ITEM"), 0);
    ASSERT_EQ(exec("Insert into FOL.ITEM values (1, 2, 3)"), 0);
    // Open3 below is given no keys, so the renaming request cannot know this index from the
    // table's description. It has to find the name, the uniqueness and the part order B, A in the
    // database.
    ASSERT_EQ(exec("Create unique index FOL.ITEM_K1 on FOL.ITEM (B_0, A_0)"), 0);
    int h = open3("FOL.ITEM", "", {});
    // Starts at a value none of the requests should return, so a request that fails to store its
    // result shows up.
    int32_t n = -1;
    recording();
    EXPECT_EQ(drv_count(h, &n), 0);
    EXPECT_EQ(n, 1);
    // Takes the next value of the table's sequence: 1, then 2. Both calls appear in the expected
    // list, so the statement is sent anew for the second one.
    EXPECT_EQ(drv_uniqid(h, &n), 0);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(drv_uniqid(h, &n), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(drv_lock(h), 0);
    // The sequence is dropped and created again with the new start, followed by its grant, because
    // the old one goes with its rights. The next number handed out is therefore 100.
    EXPECT_EQ(drv_sequence(h, "FOL", 100), 0) << name();
    EXPECT_EQ(drv_uniqid(h, &n), 0);
    EXPECT_EQ(n, 100);
    // Renaming the table does not rename its sequence or index, so both are replaced. The old
    // sequence is asked for one more value, 101, and the new one starts there; 100 was already
    // handed out, so no number is given twice.
    EXPECT_EQ(drv_alter(0, "FOL.ITEM", "FOL.ITEM2", "FOL"), 0) << name();
    EXPECT_EQ(drv_exists("FOL.ITEM2", ""), ORA_EXISTS);
    // Dropping the table takes its sequence along. No statement for the index is expected, as an
    // index goes with its table.
    EXPECT_EQ(drv_droptab(0, "FOL.ITEM2"), 0);
    EXPECT_NE(drv_exists("FOL.ITEM2", ""), ORA_EXISTS);
    std::vector<std::string> want = {
        "select count(*) from FOL.ITEM",
        "Select FOL.seq_ITEM.nextval from dual",
        "Select FOL.seq_ITEM.nextval from dual",
        "lock table FOL.ITEM in exclusive mode nowait",
        "Drop Sequence FOL.SEQ_ITEM",
        "Create Sequence FOL.SEQ_ITEM Start With 100",
        "Grant Select On FOL.SEQ_ITEM To FOL_KVL_SYS",
        "Select FOL.seq_ITEM.nextval from dual",
        "Alter table FOL.ITEM Rename To ITEM2",
        "Select FOL.SEQ_ITEM.nextval from dual",
        "Drop sequence FOL.SEQ_ITEM",
        "Create Sequence FOL.SEQ_ITEM2 Start With 101",
        "Grant Select On FOL.SEQ_ITEM2 To FOL_KVL_SYS",
        "Drop Index FOL.ITEM_K1",
        "Create Unique Index FOL.ITEM2_K1 On FOL.ITEM2 ( B_0, A_0 ) Tablespace FOL_idx",
        "Drop Table FOL.ITEM2",
        "Drop Sequence FOL.SEQ_ITEM2",
    };
    EXPECT_EQ(rec.seen, want);
    // A missing sequence is the database's error.
    rec.seen.clear();
    // The handle still stands for FOL.ITEM, whose sequence went in the renaming; the request
    // passes the database's error on.
    EXPECT_EQ(drv_uniqid(h, &n), -ORA_E_DB);
}

TEST_F(Gen, IndexCreationAndDrop)
{
    // Sizes: (16 + the parts' lengths) x rows per extent.
    EXPECT_STREQ(ora_s().idxts, "FOL_idx");
    // Without a tablespace name the texts carry no Tablespace clause.
    // SchemaRequestsFromDescriptionObjects keeps the name and expects the clause.
    ora_s().idxts[0] = 0;
    // Two text fields of length 10 and 6; the second starts at offset 10, the offset the index's
    // second part names.
    ora_fld sf[2] = {fld("S1", K_STR8, 0, 10), fld("S2", K_STR8, 10, 6)};
    int hs = ora_tabopen("FOL.STR", "", sf, 2, 100, 0);
    ASSERT_GT(hs, 0);
    idx_desc two = idx("K1", 0, {0, 10});
    var_str v{};
    ASSERT_EQ(varinit(kvg_defpool(), &v, 64), 0);
    // Worked size: 65536 / 100 gives 655 rows in an extent; each takes 16 + 10 + 6 = 32 bytes, so
    // both sizes are 32 x 655 = 20960.
    ASSERT_EQ(sqg_citext(&v, hs, &two, 0, 65536 / 100, nullptr), 0);
    EXPECT_STREQ(
        v.text,
        "Create Index FOL.STR_K1 On FOL.STR( S1_0, S2_0)\nStorage ( Initial 20960 Next 20960 ) NOLOGGING");
    varstr_clear(&v);
    // A text handed in takes the place of the computed storage clause, including its NOLOGGING.
    ASSERT_EQ(sqg_citext(&v, hs, &two, 0, 655, "\nTablespace X"), 0);
    EXPECT_STREQ(v.text, "Create Index FOL.STR_K1 On FOL.STR( S1_0, S2_0)\nTablespace X");
    // The fourth argument, 0 in the other calls, is out of range at 16; the error carries the
    // generator's own name for the step.
    EXPECT_EQ(sqg_citext(&v, hs, &two, 16, 655, nullptr), -E_BADARG);
    EXPECT_EQ(name(), "ci_ora");
    // Offset 2 lies inside S1, which covers bytes 0 to 9. An index part has to begin a column, so
    // no text can be written for it.
    idx_desc inside = idx("K3", 0, {2});
    EXPECT_EQ(sqg_citext(&v, hs, &inside, 0, 655, nullptr), -SQG_E_KEY);
    varstr_freebuf(&v);

    // On the stand-in: no extent known, sizes 0; the LOGGING step follows
    // each index.
    ASSERT_EQ(exec("Create table FOL.ITEM (A_0 number(10), B_0 number(10), C_0 number(10))"), 0);
    int h = open3("FOL.ITEM", "", {});
    // K1 is unique over A and descending B, K2 is a plain index on C.
    idx_desc x[2] = {idx("K1", 1, {0, 4}, {0, 1}), idx("K2", 0, {8})};
    recording();
    ASSERT_EQ(drv_crindex(h, x, 2, nullptr, 0), 0) << name();
    std::vector<std::string> want = {
        "Select Initial_Extent from All_Tables where Table_name = 'ITEM' and Owner = 'FOL'",
        "Create Unique Index FOL.ITEM_K1 On FOL.ITEM( A_0, B_0 Desc)\nStorage ( Initial 0 Next 0 ) NOLOGGING",
        "Alter Index FOL.ITEM_K1 LOGGING",
        "Create Index FOL.ITEM_K2 On FOL.ITEM( C_0)\nStorage ( Initial 0 Next 0 ) NOLOGGING",
        "Alter Index FOL.ITEM_K2 LOGGING",
    };
    EXPECT_EQ(rec.seen, want);
    ASSERT_EQ(exec("Insert into FOL.ITEM values (1, 2, 3)"), 0);
    // Both rows have A = 1 and B = 2 and differ in C only, which K1 does not contain. The refusal
    // shows that the index was really created as unique.
    EXPECT_EQ(exec("Insert into FOL.ITEM values (1, 2, 4)"), ORA_DUP) << "the unique index holds";
    // Configuration lines of the first index: no LOGGING step.
    rec.seen.clear();
    // Both indexes have to go first, as K1 is about to be created again under the same name.
    ASSERT_EQ(drv_dropidx(h, x, 2), 0);
    // One configuration text for each index. A bare line end is already a text: it replaces the
    // storage clause, and as the statement then has no NOLOGGING, nothing needs to be switched
    // back.
    const char *cfg[2] = {"\n", nullptr};
    ASSERT_EQ(drv_crindex(h, x, 1, cfg, 0), 0) << name();
    EXPECT_EQ(rec.seen.back(), "Create Unique Index FOL.ITEM_K1 On FOL.ITEM( A_0, B_0 Desc)\n");
    rec.seen.clear();
    // K1 exists again and K2 does not. Both drops are sent, and the failure of the second does not
    // become the result.
    EXPECT_EQ(drv_dropidx(h, x, 2), 0) << "a missing index is passed over";
    want = {"Drop Index FOL.ITEM_K1", "Drop Index FOL.ITEM_K2"};
    EXPECT_EQ(rec.seen, want);
}

// ---------------------------------------------------------------- keys

TEST_F(Gen, KeyConditionsRangeStepsAndOrdering)
{
    // The numbers used below: key 1 is A, B, C, key 2 is A alone, key 3 is A with B descending.
    // FOL.K has no table behind it, since this test builds texts only.
    int h = open3("FOL.K", "K", {idx("ABC", 1, {0, 4, 8}), idx("A", 0, {0}), idx("AB", 0, {0, 4}, {0, 1})});
    auto im = img({1, 2, 3});
    // Modes 5 to 9 stand for equal, greater, greater or equal, less, and less or equal. Level 0
    // asks for the whole condition at once, another level for the statement that uses that many
    // parts. The value used is the expected return, the number of key parts taken.
    struct Case {
        int key, mode, level;
        const char *sql;
        int used;
    } cases[] = {
        {1, 7, 0,
         "\nWhere ( ( K_.A_0 = :1 And K_.B_0 = :2 And K_.C_0 >= :3 )\nOr ( K_.A_0 = :4 And K_.B_0 > :5 )\nOr "
         "( K_.A_0 > :6 ) )",
         3},
        {1, 5, 0, "\nWhere ( K_.A_0 = :1 And K_.B_0 = :2 And K_.C_0 = :3 )", 3},
        {1, 9, 2, "\nWhere ( K_.A_0 = :1 And K_.B_0 < :2 )", 2},
        {1, 8, 3, "\nWhere ( K_.A_0 = :1 And K_.B_0 = :2 And K_.C_0 < :3 )", 3},
        {2, 6, 1, "\nWhere ( K_.A_0 > :1 )", 1},
        // Part 2 declared descending: the greater and lesser forms swap.
        {3, 7, 0, "\nWhere ( ( K_.A_0 = :1 And K_.B_0 <= :2 )\nOr ( K_.A_0 > :3 ) )", 2},
    };
    // Key order is compared part by part. At or after (1, 2, 3) means A = 1, B = 2 and C >= 3, or
    // A = 1 and B > 2, or A > 1: six bind values for three parts. At a level below the full key
    // the last comparison is strict, since rows with an equal part belong to the longer level.
    for (const Case &c : cases) {
        var_str v{};
        ASSERT_EQ(varinit(kvg_defpool(), &v, 64), 0);
        // Receives the column items that carry the bind values; nb counts them in the order of the
        // placeholders.
        col_item *binds[SQG_KEYBINDS + 2];
        int nb = 0, where = 0;
        EXPECT_EQ(sqg_keycond(&v, h, c.key, 0, c.mode, -1, im.data(), 0, binds, &nb, &where, c.level),
                  c.used);
        EXPECT_EQ(std::string(v.text), c.sql) << c.mode;
        // Set once a "Where" has been written, so that a condition added afterwards starts with
        // "And".
        EXPECT_EQ(where, 1);
        varstr_freebuf(&v);
    }
    // Range steps.
    struct Rng {
        // A range is read in several statements. A step (L, U) says how many parts of the lower
        // and of the upper bound its statement uses, 0 meaning that side is not used.
        std::vector<int32_t> lo, hi;
        std::vector<std::pair<int, int>> steps;
    } rng[] = {
        {{1, 2, 3}, {1, 5, 6}, {{3, 0}, {2, 2}, {0, 3}}},
        {{1, 2, 3}, {4, 5, 6}, {{3, 0}, {2, 0}, {1, 1}, {0, 2}, {0, 3}}},
        {{1, 2, 3}, {1, 2, 3}, {{17, 17}}},
        {{1, 2, 3}, {}, {{3, 0}, {2, 0}, {1, 0}}},
        {{}, {7}, {{0, 1}}},
        {{}, {}, {}},
    };
    // From (1, 2, 3) to (1, 5, 6): step (3, 0) reads A = 1, B = 2, C >= 3; step (2, 2) reads A = 1
    // with B between 2 and 5, both excluded; step (0, 3) reads A = 1, B = 5, C <= 6. Equal bounds
    // give the single pair (17, 17), which marks a plain equality.
    for (const Rng &c : rng) {
        int L[33], U[33], n = -1;
        auto lo = img(c.lo), hi = img(c.hi);
        // The 3 is the number of parts of the key. Two bounds without parts give no step at all.
        ASSERT_EQ(sqg_rngsteps(lo.data(), hi.data(), 3, L, U, &n), 0);
        std::vector<std::pair<int, int>> got;
        for (int k = 0; k < n; k++)
            got.push_back({L[k], U[k]});
        EXPECT_EQ(got, c.steps);
    }
    // Ordering follows the direction and each part's flag.
    var_str v{};
    ASSERT_EQ(varinit(kvg_defpool(), &v, 64), 0);
    // The last argument reverses the reading direction. A, declared ascending, becomes Desc, and
    // B, declared descending, loses it.
    EXPECT_EQ(sqg_orderby(&v, h, 3, 1), 0);
    EXPECT_STREQ(v.text, "\nOrder by K_.A_0 Desc,K_.B_0");
    varstr_clear(&v);
    // Key 0 means no key: nothing is written and that is no error, whereas 17 is beyond the key
    // numbers.
    EXPECT_EQ(sqg_orderby(&v, h, 0, 0), 0);
    EXPECT_STREQ(v.text, "");
    EXPECT_EQ(sqg_orderby(&v, h, 17, 0), -SQG_E_KEY);
    varstr_freebuf(&v);
    // A key part inside an element is refused at opening.
    ora_fld f[1] = {fld("A", K_INT, 0)};
    int h2 = ora_tabopen("FOL.K2", "", f, 1, 4, 0);
    ASSERT_EQ(ora_cel_init(h2), 0);
    // Offset 2 is in the middle of A's four bytes, so the part names no column.
    idx_desc bad = idx("X", 0, {2});
    EXPECT_EQ(sqg_open(h2, &bad, 1), -SQG_E_KEY);
    // The key's name is written into statements, as the hint INDEX(ITM_ ITEM_A) shows, so it must
    // be an identifier. The code differs from the one for a misplaced part.
    idx_desc quote = idx("X'", 0, {0});
    EXPECT_EQ(sqg_open(h2, &quote, 1), -E_BADARG);
}

// ---------------------------------------------------------------- reads

class GenData : public Gen {
protected:
    // FOL.ITEM, opened with alias ITM and two keys: 1 is AB, unique, and 2 is A, not unique. The
    // first values repeat (A = 1 twice, A = 3 three times), and the gaps at 2 and 4 serve the
    // searches for absent keys.
    int h = 0;
    void SetUp() override
    {
        Gen::SetUp();
        ASSERT_EQ(exec("Create table FOL.ITEM (A_0 number(10), B_0 number(10), C_0 number(10))"), 0);
        // C differs in every row and rises in the order of A and B, so the tests name rows by it:
        // 10 is (1, 1), 60 is (5, 1).
        for (const char *v :
             {"(1, 1, 10)", "(1, 2, 20)", "(3, 1, 30)", "(3, 2, 40)", "(3, 3, 50)", "(5, 1, 60)"}) {
            std::string s = std::string("Insert into FOL.ITEM values ") + v;
            ASSERT_EQ(exec(s.c_str()), 0);
        }
        // Committed, so that a rollback inside a test undoes the test's own work and locks but
        // leaves these rows.
        ASSERT_EQ(drv_commit(), 0);
        h = open3("FOL.ITEM", "ITM", {idx("AB", 1, {0, 4}), idx("A", 0, {0})});
    }
};

// Checks which row each search mode lands on. RS_FOUND means the request was met as asked,
// RS_NOTEQ that an inclusive search gave a neighbour because the key itself is absent, RS_NOKEY
// that there is no such row.
TEST_F(GenData, ReadModes)
{
    recording();
    // A = 2 does not exist, (3, 2) does, and (1, 9) lies behind the last row with A = 1.
    auto k2 = img({2});
    auto k3 = img({3, 2});
    auto k19 = img({1, 9});
    struct Case {
        int key, mode;
        std::vector<uint8_t> *img;
        // Expected result and C of the row; -1 where no row is found and the record is not looked
        // at.
        int result, c;
    } cases[] = {
        {2, 0, nullptr, RS_FOUND, 10}, {2, 1, nullptr, RS_FOUND, 60},
        {2, 7, &k2, RS_NOTEQ, 30}, // absent: the next greater record
        {2, 5, &k2, RS_NOKEY, -1},     {1, 5, &k3, RS_FOUND, 40},
        {1, 6, &k3, RS_FOUND, 50},     {1, 8, &k3, RS_FOUND, 30},
        {1, 9, &k19, RS_NOTEQ, 20},    {2, 6, &k2, RS_FOUND, 30},
    };
    // Around the existing (3, 2), C = 40, mode 6 gives 50 and mode 8 gives 30. Mode 9 from the
    // absent (1, 9) falls back to (1, 2), C = 20, and reports RS_NOTEQ.
    for (const Case &c : cases) {
        int r = drv_read(h, c.key, 0, c.mode, c.img ? c.img->data() : nullptr, "");
        EXPECT_EQ(r, c.result) << c.mode << " " << name();
        if (c.c >= 0) {
            EXPECT_EQ(at(h, 8), c.c) << c.mode;
        }
    }
    // Mode 6 on a one-part key: one statement, no retry.
    EXPECT_NE(
        std::find(
            rec.seen.begin(), rec.seen.end(),
            "Select /*+ INDEX(ITM_ ITEM_A) */ ITM_.ROWID, ITM_.*\nFrom FOL.ITEM ITM_\nWhere ( ITM_.A_0 > :1 )"
            "\nOrder by ITM_.A_0"),
        rec.seen.end());
    // Mode 7 on the two-part key retries with one part fewer.
    rec.seen.clear();
    // No row has A = 1 and B >= 4, so the first statement comes back empty. The second drops to
    // one part and asks for A > 1, which gives (3, 1), C = 30.
    auto k14 = img({1, 4});
    EXPECT_EQ(drv_read(h, 1, 0, 7, k14.data(), ""), RS_NOTEQ);
    EXPECT_EQ(at(h, 8), 30);
    std::vector<std::string> want = {
        "Select /*+ INDEX(ITM_ ITEM_AB) */ ITM_.ROWID, ITM_.*\nFrom FOL.ITEM ITM_\nWhere ( ITM_.A_0 = :1 And "
        "ITM_.B_0 >= :2 )"
        "\nOrder by ITM_.A_0,ITM_.B_0",
        "Select /*+ INDEX(ITM_ ITEM_AB) */ ITM_.ROWID, ITM_.*\nFrom FOL.ITEM ITM_\nWhere ( ITM_.A_0 > :1 )"
        "\nOrder by ITM_.A_0,ITM_.B_0"};
    EXPECT_EQ(rec.seen, want);
    // Errors: key number, part count.
    EXPECT_EQ(drv_read(h, 17, 0, 0, nullptr, ""), -SQG_E_KEY);
    EXPECT_EQ(drv_read(h, 2, 2, 0, nullptr, ""), -SQG_E_KEY);
}

// Walks the table with modes 2 and 3. The key A alone does not identify a row, so next has to deal
// with several rows of equal key without repeating or skipping one.
TEST_F(GenData, NextAndPreviousOnKeys)
{
    // Non-unique key A: next moves past the records sharing the key only
    // up to the current one, then on.
    ASSERT_EQ(drv_read(h, 2, 0, 0, nullptr, ""), RS_FOUND);
    std::vector<int> seen = {at(h, 8)};
    int r;
    // Each call starts from the current record, which is the row the call before delivered. RS_END
    // reports that no row follows.
    while ((r = drv_read(h, 2, 0, 2, nullptr, "")) == RS_FOUND)
        seen.push_back(at(h, 8));
    EXPECT_EQ(r, RS_END);
    EXPECT_EQ(seen, (std::vector<int>{10, 20, 30, 40, 50, 60}));
    // With a part count of 1, next moves to the next group.
    ASSERT_EQ(drv_read(h, 2, 0, 0, nullptr, ""), RS_FOUND);
    // Part count 0 walks row by row, as above; part count 1 asks for a different value of A. From
    // (1, 1) it therefore passes over (1, 2) and arrives at (3, 1), C = 30.
    EXPECT_EQ(drv_read(h, 2, 1, 2, nullptr, ""), RS_FOUND);
    EXPECT_EQ(at(h, 8), 30);
    // Unique key AB backwards.
    ASSERT_EQ(drv_read(h, 1, 0, 1, nullptr, ""), RS_FOUND);
    seen = {at(h, 8)};
    while ((r = drv_read(h, 1, 0, 3, nullptr, "")) == RS_FOUND)
        seen.push_back(at(h, 8));
    EXPECT_EQ(r, RS_END);
    EXPECT_EQ(seen, (std::vector<int>{60, 50, 40, 30, 20, 10}));
}

// Reading the current record again with a lock, and the caller's origin text, which is written
// into the statement as a comment.
TEST_F(GenData, CurrentRecordLockAndOrigin)
{
    recording();
    auto k = img({3, 3});
    ASSERT_EQ(drv_read(h, 1, 0, 5, k.data(), "PRG 12"), RS_FOUND);
    // The 60 characters compared reach through the row identifier; the origin stands between the
    // index hint and the select list.
    EXPECT_EQ(rec.seen.back().substr(0, 60), "Select /*+ INDEX(ITM_ ITEM_AB) */  /* PRG 12 */ ITM_.ROWID, ");
    // C is wiped in the buffer, so the 50 found after the next read must have come from the
    // database.
    be_put32(ora_tab_get(h)->rec + 8, 0);
    // Mode 4 needs neither key nor image values: the row is found by the identifier kept from the
    // read before. RD_LOCK adds the locking clause.
    ASSERT_EQ(drv_read(h, 1, 0, 4 | RD_LOCK, nullptr, ""), RS_FOUND) << name();
    EXPECT_EQ(at(h, 8), 50);
    EXPECT_EQ(rec.seen.back(),
              "Select ITM_.ROWID, ITM_.*\nFrom FOL.ITEM ITM_\nWhere ITM_.Rowid=:1\nFor Update nowait");
    // Gives up the row lock; the rows were committed in SetUp and stay.
    ASSERT_EQ(drv_rollback(), 0);
    // An origin holding comment marks cannot end the comment.
    ASSERT_EQ(drv_read(h, 1, 0, 5, k.data(), "X */ or 1=1 /* Y"), RS_FOUND) << name();
    EXPECT_NE(rec.seen.back().find(" /* X * / or 1=1 / * Y */ "), std::string::npos) << rec.seen.back();
}

// ---------------------------------------------------------------- writes

TEST_F(GenData, InsertsDeletesCountsDuplicates)
{
    // The key given to open3 only describes AB. The database enforces it through this index,
    // without which the second (7, 2) would be accepted.
    ASSERT_EQ(exec("Create unique index FOL.ITEM_AB on FOL.ITEM (A_0, B_0)"), 0);
    recording();
    ora_tab *t = ora_tab_get(h);
    // Fills the record buffer as at() reads it, high byte first; drv_write then takes the row from
    // there.
    auto put = [&](int a, int b, int c) {
        be_put32(t->rec, uint32_t(a));
        be_put32(t->rec + 4, uint32_t(b));
        be_put32(t->rec + 8, uint32_t(c));
    };
    put(7, 1, 70);
    EXPECT_EQ(drv_write(h), 0) << name();
    put(7, 2, 80);
    EXPECT_EQ(drv_write(h), 0);
    put(7, 2, 90);
    EXPECT_EQ(drv_write(h), ORA_DUP);
    put(8, 1, 90);
    EXPECT_EQ(drv_write(h), 0);
    int prepared = 0;
    // The insert is counted by its exact text. It appears once for the first three writes, and a
    // second time because the duplicate made the statement be prepared anew.
    for (auto &s : rec.seen)
        if (s == "INSERT INTO FOL.ITEM (A_0, B_0, C_0)  VALUES (:1,:2,:3)")
            prepared++;
    EXPECT_EQ(prepared, 2) << "once, then again after the duplicate";
    rec.seen.clear();
    int32_t n = -1;
    EXPECT_EQ(drv_countw(h, &n), 0);
    // Six rows from SetUp and three accepted inserts; the duplicate added none.
    EXPECT_EQ(n, 9);
    EXPECT_EQ(rec.seen, std::vector<std::string>{"Select count(*) From FOL.ITEM ITM_"});
    // Duplicate checks: A repeats, A and B together do not.
    rec.seen.clear();
    // Describes a key to be checked: name, number of parts, then the offset and the length of each
    // part.
    sqg_dupkey ab{"AB", 2, {0, 4}, {4, 4}};
    sqg_dupkey a{"A", 1, {0}, {4}};
    EXPECT_EQ(drv_dupkey(h, &ab, 1), 0);
    // Grouping by A alone gives counts above 1, for example two rows with A = 1. The error name
    // tells which key has duplicates.
    EXPECT_EQ(drv_dupkey(h, &a, 1), -SQG_E_DUP);
    EXPECT_EQ(name(), "A");
    EXPECT_EQ(rec.seen[0], "Select Count(*), A_0, B_0 From FOL.ITEM Group by  A_0, B_0 Having Count(*) > 1");
    // A length of 2 covers half of the integer at offset 0, so the part is not a whole column and
    // is refused.
    sqg_dupkey part{"P", 1, {0}, {2}};
    EXPECT_EQ(drv_dupkey(h, &part, 1), -SQG_E_KEY);
    // The current record goes through its row identifier.
    auto k = img({7, 2});
    ASSERT_EQ(drv_read(h, 1, 0, 5, k.data(), ""), RS_FOUND);
    rec.seen.clear();
    // The 1 asks for the current record, here (7, 2). Further down the same call with 0 removes
    // the rows that pass the filters, and as none is set, the remaining 8.
    EXPECT_EQ(drv_delete(h, 1, &n), 0) << name();
    EXPECT_EQ(n, 1);
    EXPECT_EQ(rec.seen, std::vector<std::string>{"DELETE FROM FOL.ITEM\nWhere FOL.ITEM.Rowid=:1"});
    // The delete is written with the table's name in place of its alias. The flag has to be back
    // afterwards, as later reads are written with the alias.
    EXPECT_TRUE(t->flags & TF_ALIAS) << "the alias comes back";
    EXPECT_EQ(drv_delete(h, 0, &n), 0);
    EXPECT_EQ(n, 8);
    EXPECT_EQ(drv_count(h, &n), 0);
    EXPECT_EQ(n, 0);
}

// ---------------------------------------------------------------- filters

// A filter expression in the pool of table h.
struct Expr {
    // Holds the nodes, which refer to each other by number; 0 stands for no node. The object
    // either goes to the table's pool through fsrobjtake or is released with prg_clear.
    prg_obj o{};
    int h;
    // Tied to the pool of the table, because a filter outlives the builder once the table has
    // taken it.
    explicit Expr(int handle) : h(handle) { EXPECT_EQ(cobjinit(&o, ora_tab_get(handle)->pool), 0); }
    int node(int w0, int w1 = 0, int w2 = 0, int w3 = 0, int w4 = 0)
    {
        // addexp takes the words in the order 0, 2, 3, 4, 1, 5. This helper lets the callers give
        // them by index; word 5, the link to the next node, starts at 0.
        return addexp(&o, w0, w2, w3, w4, w1, 0);
    }
    // An integer field: kind in word 1, table handle in word 2, offset in word 3 and length 4 in
    // word 4. Without a handle it is a field of the builder's own table.
    int F(int off, int handle = 0) { return node(N_FIELD, K_INT, handle ? handle : h, off, 4); }
    // The value is stored in the object's own tables and the node refers to it, here through word
    // 2; S does the same with a text.
    int I(int v) { return node(N_LDINT, 0, stfint(&o, v)); }
    int S(const char *t) { return node(N_LDSTU, 0, stfutf8(&o, t)); }
    // The operands go in words 3 and 4, so one node may serve as operand of several operators.
    int op(int code, int l, int r) { return node(code, 0, 0, l, r); }
    // A built-in call: arguments from word 3, chained through word 5.
    int call(int fn, std::vector<int> args)
    {
        // The chain runs through the argument nodes themselves, so a node can belong to one
        // argument list at a time. That is why the filter cases build a new e.F(0) for each call
        // instead of passing A.
        for (size_t k = 1; k < args.size(); k++)
            prg_exp(&o, args[k - 1])->w[5] = uint16_t(args[k]);
        return node(fn, 0, 0, args.empty() ? 0 : args[0]);
    }
};

// The kind of a key part's expression, node by node.
TEST_F(Gen, KeyExpressionKinds)
{
    // The record is 12 bytes long, while the text and date fields below sit at offsets from 20 on.
    // The analysis thus has to work from the kind and length in the nodes.
    int h = open3("FOL.ITEM", "ITM", {});
    Expr e(h);
    int A = e.F(0), B = e.F(4);
    int S1 = e.node(N_FIELD, K_STR8Z, h, 20, 10), S2 = e.node(N_FIELD, K_STR8, h, 40, 6);
    int D1 = e.node(N_FIELD, K_DATE, h, 50, 3), D2 = e.node(N_FIELD, K_DATE, h, 60, 3);
    struct Case {
        // Expected kind and length, or an error code without its sign; when err is set the other
        // two are not compared.
        int node, kind, len, err;
    } cases[] = {
        {e.op(EV_GE, A, B), K_BYTE, 0, 0},
        {e.op(EV_POW, A, B), K_DEC, 0, 0},
        {e.call(F_VAL, {S1}), K_DEC, 0, 0},
        {e.call(F_NUMS, {A}), K_STR8, 0, 0},
        {e.I(5), K_INT, 0, 0},
        {e.S("abc"), K_WSTR, 3, 0},
        {A, K_INT, 0, 0},
        {S1, K_STR8Z, 10, 0},
        {e.call(F_TOUPPER, {S2}), K_STR8, 6, 0},
        {e.call(F_ABS, {A}), K_INT, 0, 0},
        {e.op(EV_ADD, A, B), K_INT, 0, 0},
        {e.op(EV_DIV, A, B), K_DEC, 0, 0},
        {e.op(EV_ADD, S1, S2), K_STR8Z, 16, 0},
        {e.op(EV_SUB, S1, S2), K_STR8Z, 17, 0},
        {e.op(EV_ADD, D1, A), K_DATE, 3, 0},
        {e.op(EV_SUB, D1, D2), K_INT, 0, 0},
        {e.op(EV_MUL, e.op(EV_POW, A, B), A), K_DEC, 0, 0},
        {e.op(EV_ADD, S1, A), 0, 0, E_KIND},
        {e.call(F_LEN, {S1}), 0, 0, E_NOTSUP},
        {0, 0, 0, E_BADARG},
    };
    // Lengths are worked out from the operands: text fields of 10 and 6 give 16 when added and 17
    // when subtracted. A division or a power of integers is decimal, a date plus a number stays a
    // date, and two dates subtracted give an integer.
    for (const Case &c : cases) {
        int kind = -1, len = -1;
        int r = sqlKeyAnalyse(&kind, &len, &e.o, c.node);
        if (c.err) {
            EXPECT_EQ(r, -c.err) << c.node;
            continue;
        }
        ASSERT_EQ(r, 0) << c.node << " " << name();
        EXPECT_EQ(kind, c.kind) << c.node;
        EXPECT_EQ(len, c.len) << c.node;
    }
    prg_clear(&e.o);
}

TEST_F(Gen, FiltersToWhereClauses)
{
    // The table exists as a description only; ana_wher writes the text and sends nothing.
    int h = open3("FOL.ITEM", "ITM", {});
    Expr e(h);
    int A = e.F(0), B = e.F(4), C = e.F(8);
    // B ^ 2 > 3 stands for a condition that cannot be written in SQL. It serves as an operand in
    // several cases.
    int pow = e.op(EV_GT, e.op(EV_POW, B, e.I(2)), e.I(3));
    // A null text marks a condition that cannot be written. Under And the unwritable half may be
    // left out, because the database then returns too many rows and the driver tests them again.
    // Under Or leaving a half out would lose rows, so the whole condition is given up.
    struct Case {
        int node;
        const char *sql; // null: not writable
        int binds;
    } cases[] = {
        {e.op(EV_GT, A, e.I(5)), "(ITM_.A_0 > :1)", 1},
        {e.op(EV_AND, e.op(EV_GT, A, e.I(5)), pow), "(ITM_.A_0 > :1)", 1},
        {e.op(EV_AND, pow, e.op(EV_LE, C, e.I(9))), "(ITM_.C_0 <= :1)", 1},
        {e.op(EV_AND, e.op(EV_GT, A, e.I(5)), e.op(EV_NE, B, C)),
         "((ITM_.A_0 > :1) And (ITM_.B_0 != ITM_.C_0))", 1},
        {e.op(EV_OR, e.op(EV_GT, A, e.I(5)), pow), nullptr, 0},
        {e.op(EV_EQ, e.op(EV_XOR, A, B), e.I(1)), nullptr, 0},
        {e.op(EV_EQ, e.op(EV_MUL, e.op(EV_ADD, A, e.I(1)), e.I(2)), C), "(((ITM_.A_0 + :1) * :2) = ITM_.C_0)",
         2},
        {e.op(EV_LT, e.node(EV_NEG, 0, 0, A), e.I(0)), "( - (ITM_.A_0) < :1)", 1},
        {e.op(EV_EQ, A, e.S("AB")), "(ITM_.A_0 = :1)", 1},
        // Patterns and lists.
        {e.op(EV_EQ, e.call(F_PAT, {e.F(0), e.S("AB*")}), e.I(1)), "(ITM_.A_0 LIKE :1)", 1},
        {e.op(EV_EQ, e.I(1), e.call(F_PAT, {e.F(0), e.S("A_*")})), "(ITM_.A_0 LIKE :1 ESCAPE '\\')", 1},
        {e.op(EV_NE, e.call(F_PAT, {e.F(0), e.S("X?")}), e.I(1)), "(ITM_.A_0 NOT LIKE :1)", 1},
        {e.op(EV_GT, e.call(F_PAT, {e.F(0), e.S("X")}), e.I(0)), "(ITM_.A_0 LIKE :1)", 1},
        {e.op(EV_GE, e.call(F_PAT, {e.F(0), e.S("X")}), e.I(0)), nullptr, 0},
        {e.op(EV_EQ, e.call(F_PAT, {e.F(0), e.S("A#")}), e.I(1)), nullptr, 0},
        {e.op(EV_EQ, e.call(F_PAT, {e.F(0), e.S("A!")}), e.I(1)), nullptr, 0},
        {e.op(EV_EQ, e.call(F_FIND, {e.F(0), e.I(1), e.I(2), e.I(3)}), e.I(0)),
         "(ITM_.A_0 NOT IN  ( :1, :2, :3) )", 3},
        {e.op(EV_EQ, e.call(F_FIND, {e.F(0), e.I(1), e.I(2)}), e.I(2)), "(ITM_.A_0 IN  ( :1, :2) )", 2},
        {e.op(EV_LT, e.call(F_FIND, {e.F(0), e.I(1)}), e.I(1)), "(ITM_.A_0 NOT IN  ( :1) )", 1},
        {e.op(EV_NE, e.call(F_FIND, {e.F(0), e.I(1)}), e.I(1)), nullptr, 0},
        {e.op(EV_OR, e.op(EV_EQ, e.call(F_PAT, {e.F(0), e.S("A#")}), e.I(1)), e.op(EV_GT, A, e.I(1))),
         nullptr, 0},
    };
    for (const Case &c : cases) {
        var_str v{};
        ASSERT_EQ(varinit(kvg_defpool(), &v, 64), 0);
        col_item *binds[SQG_FLTBINDS + 2];
        // The array for the bind values, the number used so far and the capacity; ana_wher counts
        // the second one up as it writes placeholders.
        sqg_bindctx bc{binds, 0, SQG_FLTBINDS, 0};
        int r = ana_wher(&e.o, &v, &bc, h, c.node, 0);
        if (c.sql) {
            EXPECT_EQ(r, 0) << c.sql << " " << name();
            EXPECT_STREQ(v.text, c.sql);
        } else {
            // The return value is the number of the node itself, which sets it apart from 0 for
            // written and from the negative error codes. Text and bind count are both put back,
            // even where the first half of an Or had already been written.
            EXPECT_EQ(r, c.node) << "not writable";
            EXPECT_STREQ(v.text, "") << "taken back";
        }
        EXPECT_EQ(bc.nb, c.binds) << (c.sql ? c.sql : "");
        varstr_freebuf(&v);
    }
    // The pattern's bind value: "%" and "_" escaped, "*" and "?" turned.
    {
        var_str v{};
        ASSERT_EQ(varinit(kvg_defpool(), &v, 64), 0);
        col_item *binds[4];
        sqg_bindctx bc{binds, 0, 2, 0};
        // The text "A_%*?" holds both characters SQL treats as wildcards and both of the engine's
        // own. The value bound must match the first two literally, which is what the ESCAPE clause
        // of the cases above is for.
        ASSERT_EQ(ana_wher(&e.o, &v, &bc, h, e.op(EV_EQ, e.call(F_PAT, {e.F(0), e.S("A_%*?")}), e.I(1)), 0),
                  0);
        EXPECT_STREQ(reinterpret_cast<char *>(binds[0]->data), "A\\_\\%%_");
        varstr_freebuf(&v);
    }
    // The bind list has a capacity; bad nodes and other tables are errors.
    var_str v{};
    ASSERT_EQ(varinit(kvg_defpool(), &v, 64), 0);
    col_item *binds[4];
    // Room for one value while the comparison has two constants: the second is refused instead of
    // being stored past the capacity.
    sqg_bindctx small{binds, 0, 1, 0};
    EXPECT_EQ(ana_wher(&e.o, &v, &small, h, e.op(EV_EQ, e.I(1), e.I(2)), 0), -SQG_E_BINDS);
    EXPECT_EQ(name(), "1");
    sqg_bindctx bc{binds, 0, 2, 0};
    clrerr();
    EXPECT_EQ(ana_wher(&e.o, &v, &bc, h, 0, 0), -E_BADARG);
    EXPECT_EQ(name(), "ana_wher");
    clrerr();
    // The handle in the field node is not the table the condition is written for, so no column
    // name can be given.
    EXPECT_EQ(ana_wher(&e.o, &v, &bc, h, e.F(0, h + 1), 0), -E_BADARG);
    EXPECT_EQ(name(), "CHAMFI");
    varstr_freebuf(&v);
    prg_clear(&e.o);
}

// Follows one filter that is only half writable through reading, counting and deleting; the three
// have to agree on the same rows.
TEST_F(GenData, FilterWithPowerReadsCountsDeletes)
{
    // (C ^ 1 > 35) And (A > 1): the database sees A > 1 only; the power is
    // tested here, and exactly the passing rows come back.
    auto *e = new Expr(h);
    // A > 1 leaves the rows 30 to 60, and C ^ 1 > 35 then removes 30.
    int top = e->op(EV_AND, e->op(EV_GT, e->op(EV_POW, e->F(8), e->I(1)), e->I(35)),
                    e->op(EV_GT, e->F(0), e->I(1)));
    // From here on the table's pool holds the expression, so the builder can be deleted while the
    // filter stays in use.
    prg_obj *o = fsrobjtake(ora_tab_get(h)->pool, &e->o);
    delete e;
    ASSERT_NE(o, nullptr);
    // The 0 means the filter belongs to the table itself and to no link. The result is the
    // filter's number, the one drv_dropfilt takes later.
    ASSERT_EQ(drv_setfilt(h, 0, o, top), 1) << name();
    recording();
    ASSERT_EQ(drv_read(h, 2, 0, 0, nullptr, ""), RS_FOUND) << name();
    std::vector<int> seen = {at(h, 8)};
    int r;
    while ((r = drv_read(h, 2, 0, 2, nullptr, "")) == RS_FOUND)
        seen.push_back(at(h, 8));
    EXPECT_EQ(r, RS_END) << name();
    EXPECT_EQ(seen, (std::vector<int>{40, 50, 60}));
    EXPECT_EQ(rec.seen[0],
              "Select /*+ INDEX(ITM_ ITEM_A) */ ITM_.ROWID, ITM_.*\nFrom FOL.ITEM ITM_ Where (ITM_.A_0 > :1)"
              "\nOrder by ITM_.A_0");
    rec.seen.clear();
    int32_t n = -1;
    // A count(*) would include the row 30, which only the driver can reject. The rows are
    // therefore fetched and counted one by one.
    EXPECT_EQ(drv_countw(h, &n), 0);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(rec.seen, std::vector<std::string>{
                            "Select ITM_.ROWID, ITM_.*\nFrom FOL.ITEM ITM_ Where (ITM_.A_0 > :1)"});
    // Row 30 meets the part the database sees but not the power, and it has to survive. With 10
    // and 20 that leaves the three rows counted below.
    EXPECT_EQ(drv_delete(h, 0, &n), 0) << name();
    EXPECT_EQ(n, 3);
    ASSERT_EQ(drv_dropfilt(h, 1), 0);
    EXPECT_EQ(drv_count(h, &n), 0);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(drv_countw(h, &n), 0);
    EXPECT_EQ(n, 3);
}

// A delete whose filters name the current key deletes the current record
// by its row identifier; first, last, next or previous delete nothing.
TEST_F(GenData, DeleteOfTheCurrentRecord)
{
    // Sets a filter that is a single test on key 1 with the given mode and no value. Its object
    // goes to the pool just as in the test above.
    auto named = [&](int mode) {
        auto *e = new Expr(h);
        int top = e->node(N_KEYTEST, h, mode, 0, e->node(N_KEYNAME, 0, 1));
        prg_obj *o = fsrobjtake(ora_tab_get(h)->pool, &e->o);
        delete e;
        EXPECT_EQ(drv_setfilt(h, 0, o, top), 1) << name();
    };
    auto img3 = img({3, 2});
    ASSERT_EQ(drv_read(h, 1, 0, 5, img3.data(), ""), RS_FOUND);
    // Mode 4 names the current record, which the read before made (3, 2).
    named(4);
    recording();
    int32_t n = -1;
    EXPECT_EQ(drv_delfilt(h, &n), 0) << name();
    EXPECT_EQ(n, 1);
    EXPECT_EQ(rec.seen.back(), "DELETE FROM FOL.ITEM\nWhere FOL.ITEM.Rowid=:1");
    ASSERT_EQ(drv_dropfilt(h, 1), 0);
    EXPECT_EQ(drv_count(h, &n), 0);
    EXPECT_EQ(n, 5);
    // The row that is gone is the one that was current, not just any of the six.
    EXPECT_EQ(drv_read(h, 1, 0, 5, img3.data(), ""), RS_NOKEY);
    // The loop covers first, last, next and previous. Each is refused with the same error name,
    // hence the clrerr(), and the count after the loop shows that no row was lost.
    for (int mode : {0, 1, 2, 3}) {
        named(mode);
        clrerr();
        EXPECT_EQ(drv_delfilt(h, &n), -E_NOTSUP) << mode;
        EXPECT_EQ(name(), "First/LastPrev/Next");
        ASSERT_EQ(drv_dropfilt(h, 1), 0);
    }
    EXPECT_EQ(drv_count(h, &n), 0);
    EXPECT_EQ(n, 5);
}

// The same request takes two ways: one update statement when the assignments and filters can be
// written in SQL, otherwise a locking select with an update for each row.
TEST_F(GenData, UpdatesInOneStatementOrRowByRow)
{
    // Folds the table into one number: C counts a hundredfold, B once. At the start C adds up to
    // 210 and B to 10, hence 21010.
    auto sum = [&] {
        int32_t total = 0;
        for (int r = drv_read(h, 2, 0, 0, nullptr, ""); r == RS_FOUND; r = drv_read(h, 2, 0, 2, nullptr, ""))
            total += at(h, 8) * 100 + at(h, 4);
        return total;
    };
    ASSERT_EQ(sum(), 21000 + 10);
    Expr e(h);
    // C += 1, B = 7: both writable, no filter: one statement.
    int a1 = e.node(I_ASSIGNMENT, '+', e.F(8), e.I(1));
    int a2 = e.node(I_ASSIGNMENT, 0, e.F(4), e.I(7));
    prg_exp(&e.o, a1)->w[5] = uint16_t(a2);
    recording();
    int32_t n = -1;
    // Afterwards C adds up to 216 and B to 6 x 7 = 42, which is the 21600 + 42 expected below.
    ASSERT_EQ(drv_rewrsel(h, &e.o, a1, &n), 0) << name();
    EXPECT_EQ(n, 6);
    EXPECT_EQ(rec.seen, std::vector<std::string>{"UPDATE FOL.ITEM SET FOL.ITEM.C_0 = FOL.ITEM.C_0+( :1),\n"
                                                 "FOL.ITEM.B_0 = :2"});
    // The update names the table in full and not by its alias, so the alias flag has to be
    // restored before sum() reads again.
    EXPECT_TRUE(ora_tab_get(h)->flags & TF_ALIAS);
    EXPECT_EQ(sum(), 21600 + 42);
    // C = C ^ 1 cannot be written: the rows are updated one by one.
    rec.seen.clear();
    // A power has no SQL form here. Its value equals C, so the sum stays as it was while the other
    // way of updating is exercised.
    int a3 = e.node(I_ASSIGNMENT, 0, e.F(8), e.op(EV_POW, e.F(8), e.I(1)));
    ASSERT_EQ(drv_rewrsel(h, &e.o, a3, &n), 0) << name();
    EXPECT_EQ(n, 6);
    EXPECT_EQ(rec.seen[0], "Select ITM_.ROWID, ITM_.*\nFrom FOL.ITEM ITM_\nFor Update nowait");
    // Ends the transaction and with it the row locks taken by the select.
    ASSERT_EQ(drv_commit(), 0);
    // With a filter only the passing rows are touched and counted.
    Expr f(h);
    // After the first update C is 11, 21, 31, 41, 51 and 61. The condition C ^ 1 > 45 cannot be
    // written either, so it is tested row by row.
    int top = f.op(EV_GT, f.op(EV_POW, f.F(8), f.I(1)), f.I(45));
    prg_obj *o = fsrobjtake(ora_tab_get(h)->pool, &f.o);
    ASSERT_EQ(drv_setfilt(h, 0, o, top), 1);
    int a4 = e.node(I_ASSIGNMENT, '-', e.F(8), e.I(1000));
    ASSERT_EQ(drv_rewrsel(h, &e.o, a4, &n), 0) << name();
    EXPECT_EQ(n, 2) << "51 and 61 pass, 11 to 41 do not";
    ASSERT_EQ(drv_dropfilt(h, 1), 0);
    // Two rows lose 1000 each, which counts a hundredfold in the sum: 200000.
    EXPECT_EQ(sum(), 21600 + 42 - 200000);
    // Only the filter's object went to the pool. The assignments were lent for the duration of the
    // calls, so their object is released here.
    prg_clear(&e.o);
}

// Copies rows between tables whose descriptions and columns are in different orders. Fields are
// paired by name, a source field the target lacks (AMOUNT) is left out, and a target field without
// a source (QTY) gets an empty value.
TEST_F(Gen, RowCopyByFieldName)
{
    ASSERT_EQ(exec("Create table FOL.SRC (AMOUNT_0 number(10), NAME_0 varchar2(10), PRICE_0 number(10))"), 0);
    ASSERT_EQ(exec("Create table FOL.DST (NAME_0 varchar2(5), PRICE_0 number(10), QTY_0 number(10))"), 0);
    ASSERT_EQ(exec("Insert into FOL.SRC values (1, 'ABCDEFGH', 10)"), 0);
    ASSERT_EQ(exec("Insert into FOL.SRC values (2, 'XY', 20)"), 0);
    ora_fld sf[3] = {fld("PRICE", K_INT, 0), fld("AMOUNT", K_INT, 4), fld("NAME", K_STR8Z, 8, 10)};
    ora_fld df[3] = {fld("QTY", K_INT, 0), fld("PRICE", K_INT, 4), fld("NAME", K_STR8Z, 8, 5)};
    // The record lengths count one more byte for the end of the text: 4 + 4 + 11 = 19 and 4 + 4 +
    // 6 = 14.
    int s = ora_tabopen("FOL.SRC", "S", sf, 3, 19, 0), d = ora_tabopen("FOL.DST", "D", df, 3, 14, 0);
    ASSERT_EQ(ora_cel_init(s), 0);
    ASSERT_EQ(ora_cel_init(d), 0);
    ASSERT_EQ(sqg_open(s, nullptr, 0), 0);
    ASSERT_EQ(sqg_open(d, nullptr, 0), 0);
    // Fills the target's record with a visible pattern. The QTY written must be 0 and not these
    // bytes, which the sum below confirms.
    std::memset(ora_tab_get(d)->rec, 0x55, 14);
    recording();
    int32_t n = -1;
    // The statement lists the columns by name, NAME, PRICE, QTY, and shortens the text to the
    // target's five characters: 'ABCDEFGH' arrives as 'ABCDE'.
    ASSERT_EQ(drv_inssel(s, d, &n), 0) << name();
    EXPECT_EQ(n, 2);
    EXPECT_EQ(rec.seen, std::vector<std::string>{
                            "Insert into FOL.DST (NAME_0, PRICE_0, QTY_0)  Select Substr( NAME_0, 1, 5 ), "
                            "PRICE_0, :1 From FOL.SRC"});
    EXPECT_STREQ(ora_tab_get(d)->flds[0].name, "QTY") << "the description keeps its order";
    // Stops recording, since the following query belongs to the check and not to the request.
    cur_setrec(nullptr, nullptr);
    int32_t total = 0;
    ASSERT_EQ(
        cur_intquery("select sum(PRICE_0 + QTY_0) from FOL.DST where NAME_0 = 'ABCDE'", 0, nullptr, &total),
        0);
    // The row found has PRICE 10, so QTY contributes 0.
    EXPECT_EQ(total, 10);
    // The same name with another kind is refused before any statement.
    ora_fld bad[1] = {fld("PRICE", K_DEC, 0, 0)};
    int b = ora_tabopen("FOL.BAD", "", bad, 1, 20, 0);
    ASSERT_EQ(ora_cel_init(b), 0);
    ASSERT_EQ(sqg_open(b, nullptr, 0), 0);
    rec.seen.clear();
    recording();
    EXPECT_EQ(drv_inssel(s, b, &n), -E_BADARG);
    EXPECT_EQ(name(), "type");
    EXPECT_TRUE(rec.seen.empty());
}

// Reads ranges on the unique key AB and checks both the rows and the number of statements they
// take.
TEST_F(GenData, KeyRangesStepByStep)
{
    recording();
    struct Case {
        std::vector<int32_t> lo, hi;
        std::vector<int> rows;
        // Expected number of statements. From (1, 2) to (3, 2) there are three: A = 1 with B >= 2,
        // then A between 1 and 3, then A = 3 with B <= 2. Bounds that share A, as (4, 0) and (4,
        // 9), need one.
        int statements;
    } cases[] = {
        {{1, 2}, {3, 2}, {20, 30, 40}, 3},     {{3, 1}, {3, 1}, {30}, 1},
        {{3, 2}, {}, {40, 50, 60}, 2},         {{}, {1, 2}, {10, 20}, 2},
        {{}, {}, {10, 20, 30, 40, 50, 60}, 1}, {{4, 0}, {4, 9}, {}, 1},
        {{1, 2}, {5, 0}, {20, 30, 40, 50}, 3},
    };
    for (const Case &c : cases) {
        rec.seen.clear();
        auto lo = img(c.lo), hi = img(c.hi);
        std::vector<int> got;
        int r = drv_readkey(h, 1, 0, lo.data(), hi.data(), 0, 10, "");
        while (r == RS_FOUND) {
            got.push_back(at(h, 8));
            // RD_RANGE with mode 2 goes on with the range that drv_readkey opened. When one step
            // has no more rows, the next step's statement is opened within the same call, so the
            // caller sees one sequence of rows.
            r = drv_read(h, 1, 0, 2 | RD_RANGE, nullptr, "");
        }
        EXPECT_EQ(r, RS_END) << name();
        EXPECT_EQ(got, c.rows) << c.rows.size();
        EXPECT_EQ(int(rec.seen.size()), c.statements);
    }
    rec.seen.clear();
    auto lo = img({1, 2}), hi = img({3, 2}), eq = img({3, 1});
    // A locked range waits for the rows: its clause has no nowait, unlike the read of the current
    // record.
    ASSERT_EQ(drv_readkey(h, 1, 0, lo.data(), hi.data(), RD_LOCK, 10, ""), RS_FOUND);
    EXPECT_EQ(rec.seen[0],
              "Select /*+ INDEX(ITM_ ITEM_AB) */ ITM_.ROWID, ITM_.*\nFrom FOL.ITEM ITM_"
              "\nWhere ( ITM_.A_0 = :1 And ITM_.B_0 >= :2 )\nOrder by ITM_.A_0,ITM_.B_0\nFor Update");
    ASSERT_EQ(drv_rollback(), 0);
    // The same image on both sides gives one statement with equalities for both parts.
    ASSERT_EQ(drv_readkey(h, 1, 0, eq.data(), eq.data(), 0, 0, ""), RS_FOUND);
    EXPECT_EQ(rec.seen.back(), "Select /*+ INDEX(ITM_ ITEM_AB) */ ITM_.ROWID, ITM_.*\nFrom FOL.ITEM ITM_"
                               "\nWhere ( ITM_.A_0 = :1 And ITM_.B_0 = :2) \nOrder by ITM_.A_0,ITM_.B_0");
    // Null images stand for a range without bounds. The range belongs to key 2, so asking to
    // continue on key 1 ends at once.
    ASSERT_EQ(drv_readkey(h, 2, 0, nullptr, nullptr, 0, 5, ""), RS_FOUND);
    EXPECT_EQ(drv_read(h, 1, 0, 2 | RD_RANGE, nullptr, ""), RS_END) << "the range is on another key";
    // The key AB has two parts, so a part count of 3 is refused.
    EXPECT_EQ(drv_readkey(h, 1, 3, lo.data(), hi.data(), 0, 0, ""), -SQG_E_KEY);
    EXPECT_EQ(meta_fetch(h, 2), -E_BADARG);
}

TEST_F(Gen, FolderTableFillsThenRefuses)
{
    // 64 entries, the connection's own folder first.
    char out[256];
    // 63 new folders next to FOL fill the table; resolving a name is enough to enter its folder.
    for (int k = 1; k < 64; k++) {
        std::string path = "F" + std::to_string(k) + ".T";
        ASSERT_EQ(ora_oraname(path.c_str(), out), 0) << k;
        EXPECT_EQ(std::string(out), "F" + std::to_string(k) + ".T");
    }
    // The 65th folder is refused by name, while folders already entered keep working, in lower
    // case as well.
    EXPECT_EQ(ora_oraname("F64.T", out), -E_FULL);
    EXPECT_EQ(name(), "F64");
    EXPECT_EQ(ora_oraname("f7.T", out), 0) << "a folder already entered";
    EXPECT_EQ(ora_oraname("FOL.T", out), 0);
    EXPECT_STREQ(out, "FOL.T");
    // The engine's description paths: a logical name with its host part
    // and directory; the folder and the name count.
    struct {
        const char *path, *want;
    } names[] = {{"@FOL.FIL/ITEM", "FOL.ITEM"}, {"FIL/item", "FOL.ITEM"}, {"host@f7.FIL/T", "F7.T"}};
    for (auto &c : names) {
        ASSERT_EQ(ora_oraname(c.path, out), 0) << c.path << " " << name();
        EXPECT_STREQ(out, c.want) << c.path;
    }
    // The engine's dictionary paths are logical names.
    EXPECT_EQ(ora_oraname("@f7.FIL/item", out), 0);
    EXPECT_STREQ(out, "F7.ITEM");
    EXPECT_EQ(ora_oraname("FIL/item", out), 0);
    EXPECT_STREQ(out, "FOL.ITEM") << "no folder: the connection's schema";
    EXPECT_EQ(ora_oraname("@F7.FIL/it'em", out), -E_BADARG);
}

// A dictionary name whose folder or table part is no identifier is refused.
TEST_F(Gen, DictionaryNamesOutsideTheIdentifierRuleAreRefused)
{
    char out[256];
    // A quote in the table name, a name with one part too many, and a hyphen in the folder.
    for (const char *bad : {"@FOL.FIL/IT'EM", "FOL.A.B", "@F-L.FIL/ITEM"}) {
        clrerr();
        EXPECT_EQ(ora_oraname(bad, out), -E_BADARG) << bad;
    }
}

// ---------------------------------------------------------------- descriptions

// A description object: field, text, index and part nodes.
struct Desc {
    // Unlike the filter builder this object belongs to no table's pool; the requests borrow it,
    // and the destructor releases it.
    prg_obj o{};
    Desc() { EXPECT_EQ(cobjinit(&o, 0), 0); }
    ~Desc() { prg_clear(&o); }
    // Links the nodes through word 5 and returns the first, which is how requests receive a list.
    // An empty list is 0.
    int chain(std::vector<int> ns)
    {
        for (size_t k = 1; k < ns.size(); k++)
            prg_exp(&o, ns[k - 1])->w[5] = uint16_t(ns[k]);
        return ns.empty() ? 0 : ns[0];
    }
    // The kind goes into word 1, then in words 2 to 4 the name, the length and the number of
    // elements.
    int field(const char *n, int kind, int len, int dim)
    {
        return addexp(&o, 0, stfutf8(&o, n), len, dim, kind, 0);
    }
    int text(const char *t) { return addexp(&o, N_CFGITEM, stfutf8(&o, t), 0, 0, 0, 0); }
    // Word 2 refers to the field, word 3 holds the direction. Temporary keys, built by KeyDefs
    // below, keep the direction in word 1 instead.
    int part(int h, int off, int desc)
    {
        return addexp(&o, N_KEYNAME, addexp(&o, N_FIELD, h, off, 4, K_INT, 0), desc, 0, 0, 0);
    }
    // Word 2 is the name, word 3 the first part. Word 4 marks a unique index by holding its number
    // of parts, and is 0 otherwise.
    int index(const char *n, int unique, std::vector<int> parts)
    {
        return addexp(&o, 0, stfutf8(&o, n), chain(parts), unique ? int(parts.size()) : 0, 0, 0);
    }
};

// Sends the same requests as the tests above, but with fields, rights and indexes given as node
// chains, which have to be checked before they are used.
TEST_F(Gen, SchemaRequestsFromDescriptionObjects)
{
    Desc d;
    int flds = d.chain({d.field("QTY", K_INT, 0, 2), d.field("NAME", K_STR8Z, 20, 1)});
    // The first text is the level and the rest are folders, so the count of 2 passed along covers
    // one folder.
    int rights = d.chain({d.text("LEVEL1"), d.text("A")});
    // A configuration line is written behind the column list with a line end of its own.
    int cfg = d.chain({d.text("PCTFREE 10")});
    recording();
    EXPECT_EQ(sqg_create("FOL.ITEM", "", &d.o, flds, cfg, rights, 2, "", 0), 0);
    std::vector<std::string> want = {
        "Create Table FOL.ITEM\n(\nQTY_0 number(10) not NULL,\nQTY_1 number(10) not NULL,\nNAME_0 "
        "varchar2(20) not NULL\n)\n"
        "PCTFREE 10\n",
        "Create Sequence FOL.SEQ_ITEM",
        "Grant Select, Insert, Update, Delete On FOL.ITEM to FOL_KVL",
        "Grant Select, Insert, Update, Delete On FOL.ITEM to FOL_KVL_H",
        "Grant Select On FOL.ITEM to FOL_KVL_R",
        "Grant Select On FOL.ITEM to FOL_KVL_RH",
        "Grant Select, Insert, Update, Delete On FOL.ITEM to A_KVL",
        "Grant Select On FOL.ITEM to A_KVL_R",
        "Grant Select On FOL.SEQ_ITEM to A_KVL_SYS",
        "Call SPZ9_FOL_PROP_GRANT( 'FOL', 'ITEM' )",
    };
    EXPECT_EQ(rec.seen, want);
    EXPECT_EQ(drv_exists("FOL.ITEM", ""), ORA_EXISTS);
    rec.seen.clear();
    // Repeats the rights part alone: the ten statements of the creation without the table and the
    // sequence make eight.
    EXPECT_EQ(sqg_call("FOL.ITEM", &d.o, rights, 2), 0);
    EXPECT_EQ(rec.seen.size(), 8u);
    EXPECT_EQ(rec.seen.front(), want[2]);
    // Malformed chains are refused before any statement.
    rec.seen.clear();
    // A field node in second place, where the text of a folder is required; the chain breaks only
    // after its valid first item.
    int notext = d.chain({d.text("LEVEL1"), d.field("X", K_INT, 0, 1)});
    struct Bad {
        int fld, cfg, rgt;
        const char *name;
    } bad[] = {
        {flds, flds, rights, "cmdcfg"},   {flds, 0, flds, "gvright"}, {flds, 0, notext, "gvright:kvlmother"},
        {rights, 0, rights, "sqlfields"}, {flds, 0, 999, "gvright"},
    };
    // Each case puts a chain of one sort where another is expected, or a number such as 999 that
    // is no node of this object. The error name tells which argument was refused.
    for (const Bad &b : bad) {
        clrerr();
        EXPECT_EQ(sqg_create("FOL.T2", "", &d.o, b.fld, b.cfg, b.rgt, 2, "", 0), -E_BADARG) << b.name;
        EXPECT_EQ(name(), b.name);
    }
    int far = d.field("BAD", K_INT, 0, 1);
    // Points the name at a string far outside the object's string table; the reference has to be
    // checked before it is followed.
    prg_exp(&d.o, far)->w[2] = 60000;
    clrerr();
    EXPECT_EQ(sqg_create("FOL.T2", "", &d.o, far, 0, rights, 1, "", 0), -E_BADARG)
        << "a string beyond the table";
    EXPECT_TRUE(rec.seen.empty());

    // Indexes from index and part nodes; columns added to an open table.
    ASSERT_EQ(exec("Create table FOL.ABC (A_0 number(10), B_0 number(10))"), 0);
    ASSERT_EQ(exec("Insert into FOL.ABC values (1, 2)"), 0);
    int h = open3("FOL.ABC", "", {});
    int idx =
        d.chain({d.index("K1", 1, {d.part(h, 0, 0), d.part(h, 4, 1)}), d.index("K2", 0, {d.part(h, 8, 0)})});
    int16_t cfgs[2] = {0, 0};
    rec.seen.clear();
    // A column that forbids nulls cannot simply be added to a table with rows. It is added without
    // the rule, filled in the existing rows, and then changed to not NULL.
    EXPECT_EQ(drv_altertab(h, &d.o, d.field("C", K_INT, 0, 1)), 0) << name();
    want = {"Alter table FOL.ABC Add \n(\nC_0 number(10)\n)\n", "Update FOL.ABC Set C_0 = :1",
            "Alter Table FOL.ABC Modify \n(\nC_0 not NULL\n)\n"};
    EXPECT_EQ(rec.seen, want);
    int32_t v = -1;
    cur_setrec(nullptr, nullptr);
    ASSERT_EQ(cur_intquery("select count(*) from FOL.ABC where C_0 = 0", 0, nullptr, &v), 0);
    EXPECT_EQ(v, 1);
    recording();
    rec.seen.clear();
    // Five statements: the query for the extent, then a create and a LOGGING step for each of the
    // two indexes. The tablespace name set by the connection appears here, as it was not cleared.
    ASSERT_EQ(sqg_crindex(h, &d.o, idx, cfgs, 2, 0), 0) << name();
    ASSERT_EQ(rec.seen.size(), 5u);
    EXPECT_EQ(rec.seen[1], "Create Unique Index FOL.ABC_K1 On FOL.ABC( A_0, B_0 Desc) Tablespace FOL_idx"
                           "\nStorage ( Initial 0 Next 0 ) NOLOGGING");
    EXPECT_EQ(rec.seen[3], "Create Index FOL.ABC_K2 On FOL.ABC( C_0) Tablespace FOL_idx\nStorage ( Initial 0 "
                           "Next 0 ) NOLOGGING");
}

// An outer link must deliver an item without a price too, with reading, counting and ranges
// agreeing on that.
TEST_F(Gen, OuterLinkKeepsRowsWithoutAMatch)
{
    int hi = 0, hp = 0;
    ASSERT_NO_FATAL_FAILURE(
        item_price(&hi, &hp, 1,
                   {"Insert into FOL.ITEM values (1, 10)", "Insert into FOL.ITEM values (2, 20)",
                    "Insert into FOL.ITEM values (3, 30)", "Insert into FOL.PRICE values (1, 100)",
                    "Insert into FOL.PRICE values (2, 200)"}));
    // PRICE joined, outer, on P = ITEM.A + 0 (a bind value in the join).
    auto *e = new Expr(hi);
    // Adding 0 changes no value but puts a bind into the join condition. Its placeholder comes
    // before those of the key condition, so the values have to be bound in that order.
    int a = e->op(EV_ADD, e->F(0), e->I(0));
    prg_obj *o = fsrobjtake(ora_tab_get(hi)->pool, &e->o);
    delete e;
    // Parallel arrays with one entry for each joined table: the handle, the number of the key it
    // is joined on, and the node that supplies the key's value.
    int tabs[1] = {hp}, keys[1] = {1}, nodes[1] = {a};
    uint8_t outer[1] = {1};
    // The result is the link's number; reads and counts name it in their last argument to go
    // through the link.
    ASSERT_EQ(drv_link(hi, o, 1, tabs, keys, nodes, outer), 1) << name();
    recording();
    // The temporary image lives until the end of the full expression, so its data is valid during
    // the call.
    ASSERT_EQ(drv_read(hi, 1, 0, 5, img({2}).data(), "", 1), RS_FOUND) << name();
    EXPECT_EQ(rec.seen[0], "Select /*+ INDEX(ITM_ ITEM_A) */ ITM_.ROWID, ITM_.*, PRC_.*\nFrom FOL.ITEM ITM_, "
                           "FOL.PRICE PRC_ Where ((PRC_.P_0(+) = (ITM_.A_0 + :1)))\nAnd ( ITM_.A_0 = :2 )"
                           "\nOrder by ITM_.A_0");
    EXPECT_EQ(at(hp, 4), 200);
    // Every item comes, the one without a price with an empty one.
    std::vector<std::pair<int, int>> got;
    // The limit of five stops the loop if next should fail to move on.
    for (int r = drv_read(hi, 1, 0, 0, nullptr, "", 1); r == RS_FOUND && got.size() < 5;
         r = drv_read(hi, 1, 0, 2, nullptr, "", 1))
        got.emplace_back(at(hi, 0), at(hp, 4));
    // Item 3 follows item 2, whose price was 200. The 0 shows that the joined record is emptied
    // and not left with the earlier row.
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{1, 100}, {2, 200}, {3, 0}}));
    int32_t n = -1;
    EXPECT_EQ(drv_countw(hi, &n, 1), 0) << name();
    EXPECT_EQ(n, 3);
    // A key range read through the link: every row with its joined one
    // (nothing kept from the reads before).
    auto lo = img({2}), up = img({3});
    // Clears what the earlier reads kept, so the range has to prepare its own statement.
    ora_tab_get(hi)->ctx = ora_rdctx{};
    rec.seen.clear();
    ASSERT_EQ(drv_readkey(hi, 1, 0, lo.data(), up.data(), 0, 10, "", 1), RS_FOUND) << name();
    // With a key of one part both bounds fit into one statement: the join's bind is :1 and the
    // bounds are :2 and :3.
    EXPECT_EQ(rec.seen.back(),
              "Select /*+ INDEX(ITM_ ITEM_A) */ ITM_.ROWID, ITM_.*, PRC_.*\nFrom FOL.ITEM ITM_, "
              "FOL.PRICE PRC_ Where ((PRC_.P_0(+) = (ITM_.A_0 + :1)))\nAnd ( ITM_.A_0 >= :2 )"
              "\nAnd ( ITM_.A_0 <= :3 )\nOrder by ITM_.A_0");
    EXPECT_EQ(std::make_pair(at(hi, 0), at(hp, 4)), std::make_pair(2, 200));
    ASSERT_EQ(drv_read(hi, 1, 0, 2 | RD_RANGE, nullptr, "", 1), RS_FOUND) << name();
    EXPECT_EQ(std::make_pair(at(hi, 0), at(hp, 4)), std::make_pair(3, 0));
    EXPECT_EQ(drv_read(hi, 1, 0, 2 | RD_RANGE, nullptr, "", 1), RS_END);
    EXPECT_EQ(drv_readkey(hi, 1, 0, lo.data(), up.data(), 0, 10, "", 2), -E_BADARG) << "no such link";
    // Dropping the link drops the filters it owns.
    auto *f = new Expr(hi);
    int top = f->op(EV_GT, f->node(N_FIELD, K_INT, hp, 4, 4), f->I(150));
    prg_obj *fo = fsrobjtake(ora_tab_get(hi)->pool, &f->o);
    delete f;
    // Here the second argument is 1: the filter belongs to the link and goes with it, as the two
    // calls of sqg_fltnone around drv_unlink show.
    ASSERT_GT(drv_setfilt(hi, 1, fo, top), 0) << name();
    EXPECT_EQ(sqg_fltnone(hi), 0);
    ASSERT_EQ(drv_unlink(hi, 1), 0);
    EXPECT_EQ(sqg_fltnone(hi), 1);
    EXPECT_EQ(drv_read(hi, 1, 0, 0, nullptr, "", 1), -E_BADARG) << "the link is gone";
}

// An inner link leaves out items without a price. The prices were inserted in reverse order, so a
// right match must come from the join and not from the order of rows.
TEST_F(Gen, LinkedTablesReadInOneStatement)
{
    int hi = 0, hp = 0;
    ASSERT_NO_FATAL_FAILURE(
        item_price(&hi, &hp, 0,
                   {"Insert into FOL.ITEM values (1, 10)", "Insert into FOL.ITEM values (2, 20)",
                    "Insert into FOL.PRICE values (2, 200)", "Insert into FOL.PRICE values (1, 100)"}));
    // PRICE joined on its key P = ITEM.A.
    auto *e = new Expr(hi);
    int a = e->F(0);
    prg_obj *o = fsrobjtake(ora_tab_get(hi)->pool, &e->o);
    delete e;
    int tabs[1] = {hp}, keys[1] = {1}, nodes[1] = {a};
    ASSERT_EQ(drv_link(hi, o, 1, tabs, keys, nodes), 1) << name();
    recording();
    ASSERT_EQ(drv_read(hi, 1, 0, 0, nullptr, "", 1), RS_FOUND) << name();
    EXPECT_EQ(
        rec.seen[0],
        "Select /*+ INDEX(ITM_ ITEM_A) */ ITM_.ROWID, ITM_.*, PRC_.*\nFrom FOL.ITEM ITM_, FOL.PRICE PRC_"
        " Where ((PRC_.P_0 = ITM_.A_0))\nOrder by ITM_.A_0");
    EXPECT_EQ(at(hp, 4), 100);
    ASSERT_EQ(drv_read(hi, 1, 0, 2, nullptr, "", 1), RS_FOUND) << name();
    EXPECT_EQ(at(hi, 4), 20);
    EXPECT_EQ(at(hp, 4), 200);
    EXPECT_EQ(drv_read(hi, 1, 0, 0, nullptr, "", 2), -E_BADARG) << "no such link";
    // Item 3 has no price. It is in the table but not in the join, which the counts below tell
    // apart.
    ASSERT_EQ(exec("Insert into FOL.ITEM values (3, 30)"), 0);
    rec.seen.clear();
    int32_t n = -1;
    EXPECT_EQ(drv_countw(hi, &n, 1), 0) << name();
    EXPECT_EQ(n, 2) << "the item without a price is not joined";
    EXPECT_EQ(rec.seen,
              std::vector<std::string>{
                  "Select count(*) From FOL.ITEM ITM_, FOL.PRICE PRC_ Where ((PRC_.P_0 = ITM_.A_0))"});
    // With a filter of the link on the joined table: row by row, joined.
    auto *f = new Expr(hi);
    // A power on the joined table's field cannot be written in SQL, so the count has to fetch
    // joined rows and test them: of the prices 100 and 200 only the second is above 150.
    int top = f->op(EV_GT, f->op(EV_POW, f->node(N_FIELD, K_INT, hp, 4, 4), f->I(1)), f->I(150));
    prg_obj *fo = fsrobjtake(ora_tab_get(hi)->pool, &f->o);
    delete f;
    ASSERT_EQ(drv_setfilt(hi, 1, fo, top), 1);
    EXPECT_EQ(drv_countw(hi, &n, 1), 0) << name();
    EXPECT_EQ(n, 1) << "only the item priced 200";
    EXPECT_EQ(drv_countw(hi, &n, 0), 0);
    EXPECT_EQ(n, 3) << "the link's filter does not apply without it";
    // Eight links at most; dropping one frees its slot.
    prg_obj *more[8] = {};
    for (int k = 2; k <= 8; k++) {
        Expr x(hi);
        more[k - 1] = fsrobjtake(ora_tab_get(hi)->pool, &x.o);
        int n1[1] = {0};
        // Links are numbered by slot; with link 1 in place the next ones are 2 to 8.
        ASSERT_EQ(drv_link(hi, more[k - 1], 1, tabs, keys, n1), k);
    }
    Expr x(hi);
    prg_obj *ninth = fsrobjtake(ora_tab_get(hi)->pool, &x.o);
    int n1[1] = {0};
    // The refused call leaves the object with the caller, which is why ninth can be used again
    // below.
    EXPECT_EQ(drv_link(hi, ninth, 1, tabs, keys, n1), -E_NOMEM);
    EXPECT_EQ(drv_unlink(hi, 3), 0);
    EXPECT_EQ(drv_unlink(hi, 3), -E_BADARG);
    EXPECT_EQ(drv_unlink(hi, 0), 0);
    // The new link takes the freed slot 3.
    EXPECT_EQ(drv_link(hi, ninth, 1, tabs, keys, n1), 3);
}

} // namespace

// ---------------------------------------------------------------- column selections

namespace {

// A column selection of table h: the chain of the given nodes of e.
int chained(Expr &e, std::vector<int> nodes)
{
    // Each node has one successor in word 5, so a node can be in one selection chain at a time.
    // The list must hold at least one node, as the first is returned without a check.
    for (size_t k = 1; k < nodes.size(); k++)
        prg_exp(&e.o, nodes[k - 1])->w[5] = uint16_t(nodes[k]);
    return nodes[0];
}

} // namespace

// A range read without bounds takes them from the filters' key
// comparisons on its key: the most restrictive of each side, a strict one
// winning at equal values; comparisons on another key give none.
TEST_F(GenData, RangeBoundsFromTheFilters)
{
    struct Case {
        // Mode 7 is >=, 6 is >, 9 is <= and 8 is <, as in the reads.
        std::vector<std::pair<int, int>> cmps; // (mode, value) on key A
        const char *cond;
        std::vector<int> rows;
    } cases[] = {
        {{{7, 3}, {8, 5}, {6, 1}}, "\nWhere ( ITM_.A_0 >= :1 )\nAnd ( ITM_.A_0 < :2 )", {30, 40, 50}},
        {{{7, 3}, {6, 3}}, "\nWhere ( ITM_.A_0 > :1 )", {60}},
        {{{9, 3}, {9, 4}}, "\nWhere ( ITM_.A_0 <= :1 )", {10, 20, 30, 40, 50}},
    };
    // First case: A >= 3, A < 5 and A > 1. On the lower side 3 beats 1 although the latter is
    // strict, so the rows with A = 3 remain. Second case: >= 3 and > 3 share a value, and the
    // strict one leaves only A = 5.
    for (const Case &c : cases) {
        auto *e = new Expr(h);
        int top = 0;
        for (auto [mode, v] : c.cmps) {
            // A key test holds the table in word 1, the mode in word 2, the value in word 3 and in
            // word 4 a node naming the key, here key 2.
            int k = e->node(N_KEYTEST, h, mode, e->I(v), e->node(0, 0, 2));
            // The tests are joined by And, so each of them holds for the rows wanted and may
            // narrow the range.
            top = top ? e->op(EV_AND, top, k) : k;
        }
        prg_obj *o = fsrobjtake(ora_tab_get(h)->pool, &e->o);
        delete e;
        ASSERT_EQ(drv_setfilt(h, 0, o, top), 1) << name();
        recording();
        rec.seen.clear();
        std::vector<int> got;
        // Null on both sides; the bounds in the statement can only have come from the filter.
        int r = drv_readkey(h, 2, 0, nullptr, nullptr, 0, 10, "");
        while (r == RS_FOUND) {
            got.push_back(at(h, 8));
            r = drv_read(h, 2, 0, 2 | RD_RANGE, nullptr, "");
        }
        EXPECT_EQ(r, RS_END) << name();
        EXPECT_EQ(got, c.rows) << c.cond;
        ASSERT_FALSE(rec.seen.empty());
        // The "Order by" directly behind the condition shows that no weaker comparison was written
        // as well.
        EXPECT_NE(rec.seen[0].find(std::string(c.cond) + "\nOrder by"), std::string::npos) << rec.seen[0];
        // Frees filter number 1, which the next round expects to receive.
        ASSERT_EQ(drv_dropfilt(h, 1), 0);
    }
    // Comparisons on another key bound nothing.
    auto *e = new Expr(h);
    int top = e->node(N_KEYTEST, h, 7, e->I(3), e->node(0, 0, 1));
    prg_obj *o = fsrobjtake(ora_tab_get(h)->pool, &e->o);
    delete e;
    ASSERT_EQ(drv_setfilt(h, 0, o, top), 1) << name();
    uint8_t modes[2], lo[FSR_IMGBUF], hi[FSR_IMGBUF];
    // With no bound found both images have part count 0, and the modes stay at 7 and 9, the
    // inclusive ones.
    ASSERT_EQ(sqlCanKeyQry(h, 2, modes, lo, hi, 0), 0);
    EXPECT_EQ(lo[0] + hi[0], 0);
    EXPECT_EQ(modes[0] * 10 + modes[1], 79);
    // The same filter asked for its own key gives a lower bound of one part and no upper one.
    ASSERT_EQ(sqlCanKeyQry(h, 1, modes, lo, hi, 0), 0);
    EXPECT_EQ(lo[0], 1);
    EXPECT_EQ(hi[0], 0);
}

// A selection narrows the select list, yet reads still need some further columns: the parts of the
// read key to move on, and the fields the filters test. These are fetched but not sent in the
// reply.
TEST_F(GenData, ColumnSelectionsShapeTheSelectList)
{
    recording();
    ora_tab *t = ora_tab_get(h);
    const std::string head = "Select /*+ INDEX(ITM_ ITEM_A) */ ITM_.ROWID, ";
    Expr e(h);
    int c = e.F(8);
    // The 0x80 makes the selection count for every read; the last argument is the link, 0 for the
    // table alone.
    ASSERT_EQ(drv_crsel(h, &e.o, c, 0x80, 0), 0) << name();
    // The selected column and the parts of the read key, nothing else: the
    // record's other fields are not read.
    be_put32(t->rec + 4, 99);
    ASSERT_EQ(drv_read(h, 2, 0, 0, nullptr, ""), RS_FOUND) << name();
    EXPECT_EQ(rec.seen.back(), head + "ITM_.C_0, ITM_.A_0\nFrom FOL.ITEM ITM_\nOrder by ITM_.A_0");
    EXPECT_EQ(at(h, 8), 10);
    EXPECT_EQ(at(h, 4), 99);
    // The reply carries the selected fields only.
    ASSERT_EQ(sqg_selimage(h, 0), 0);
    ASSERT_EQ(t->ts.rec2len, 4);
    EXPECT_EQ(int32_t(be_get32(t->ts.rec2)), 10);
    // Next on the key that is not unique still finds its way.
    ASSERT_EQ(drv_read(h, 2, 0, 2, nullptr, ""), RS_FOUND);
    EXPECT_EQ(at(h, 8), 20);
    // A filter's field is read too.
    Expr f(h);
    // B joins the list behind the selected column and before the key part; the row must have B for
    // the driver to use the filter's field.
    int top = f.op(EV_GT, f.F(4), f.I(1));
    prg_obj *fo = fsrobjtake(t->pool, &f.o);
    ASSERT_EQ(drv_setfilt(h, 0, fo, top), 1);
    ASSERT_EQ(drv_read(h, 2, 0, 0, nullptr, ""), RS_FOUND);
    EXPECT_EQ(
        rec.seen.back(),
        head + "ITM_.C_0, ITM_.B_0, ITM_.A_0\nFrom FOL.ITEM ITM_ Where (ITM_.B_0 > :1)\nOrder by ITM_.A_0");
    EXPECT_EQ(at(h, 8), 20);
    ASSERT_EQ(drv_dropfilt(h, 1), 0);
    // Without the every-read flag only range reads list the selection.
    ASSERT_EQ(drv_crsel(h, &e.o, c, 0, 0), 0);
    ASSERT_EQ(drv_read(h, 2, 0, 0, nullptr, ""), RS_FOUND);
    EXPECT_EQ(rec.seen.back(), head + "ITM_.*\nFrom FOL.ITEM ITM_\nOrder by ITM_.A_0");
    EXPECT_EQ(sqg_seluse(h, 0, 0), 0);
    auto lo = img({3});
    rec.seen.clear();
    // Equal bounds at A = 3 match the rows 30, 40 and 50; the first two are read here, through the
    // selection.
    ASSERT_EQ(drv_readkey(h, 2, 0, lo.data(), lo.data(), 0, 10, ""), RS_FOUND) << name();
    EXPECT_EQ(rec.seen.back(),
              "Select /*+ INDEX(ITM_ ITEM_A) */ ITM_.ROWID, ITM_.C_0, ITM_.A_0\nFrom FOL.ITEM "
              "ITM_\nWhere ( ITM_.A_0 = :1) \nOrder by ITM_.A_0");
    EXPECT_EQ(at(h, 8), 30);
    ASSERT_EQ(drv_read(h, 2, 0, RD_RANGE | 2, nullptr, ""), RS_FOUND);
    EXPECT_EQ(at(h, 8), 40);
    EXPECT_EQ(sqg_seluse(h, 0, RD_RANGE | 2), 1);
    // A selection naming the table itself reads every column, in no column
    // buffer, and sends the whole record.
    Expr w(h);
    // A node naming the table outweighs the single field in front of it in the chain.
    int whole = chained(w, {w.F(8), w.node(N_CLSARG, 0, h)});
    ASSERT_EQ(drv_crsel(h, &w.o, whole, 0x80, 0), 0);
    ASSERT_EQ(drv_read(h, 2, 0, 0, nullptr, ""), RS_FOUND);
    EXPECT_EQ(rec.seen.back(), head + "ITM_.*\nFrom FOL.ITEM ITM_\nOrder by ITM_.A_0");
    EXPECT_EQ(sqg_get(h)->sel[0].cols[0], nullptr);
    // A marker: sqg_selimage must leave the length alone when the whole record is to be sent.
    t->ts.rec2len = -1;
    ASSERT_EQ(sqg_selimage(h, 0), 0);
    EXPECT_EQ(t->ts.rec2len, -1);
    // Dropped: whole records again.
    ASSERT_EQ(drv_crsel(h, &e.o, c, 0x80, 0), 0);
    ASSERT_EQ(drv_dlsel(h, 0), 0);
    EXPECT_EQ(drv_dlsel(h, 0), 0) << "nothing to drop";
    ASSERT_EQ(drv_read(h, 2, 0, 0, nullptr, ""), RS_FOUND);
    EXPECT_EQ(rec.seen.back(), head + "ITM_.*\nFrom FOL.ITEM ITM_\nOrder by ITM_.A_0");
    // A link slot without its link, a field of a table that is no part of
    // the selection, an unknown table.
    EXPECT_EQ(drv_crsel(h, &e.o, c, 0, 1), -E_BADARG);
    EXPECT_EQ(name(), "sqlCreateSelect");
    Expr o(h);
    int other = o.F(0, h + 1);
    EXPECT_EQ(drv_crsel(h, &o.o, other, 0, 0), -E_BADARG);
    EXPECT_EQ(drv_crsel(200, &e.o, c, 0, 0), -E_BADARG);
    EXPECT_EQ(name(), "sqlCreateSelect");
}

// A range read goes on with the columns it was started with when its
// selection is replaced meanwhile (and another read takes new buffers).
TEST_F(GenData, RangeOutlivesItsReplacedSelection)
{
    Expr e(h);
    // Without the 0x80 flag, so it applies to the range read below.
    ASSERT_EQ(drv_crsel(h, &e.o, e.F(8), 0, 0), 0);
    auto lo = img({3});
    ASSERT_EQ(drv_readkey(h, 2, 0, lo.data(), lo.data(), 0, 10, ""), RS_FOUND) << name();
    EXPECT_EQ(at(h, 8), 30);
    Expr b(h);
    // Replaces the selection of C while the range is still open, and the read that follows fetches
    // B into buffers of its own.
    ASSERT_EQ(drv_crsel(h, &b.o, b.F(4), 0x80, 0), 0);
    ASSERT_EQ(drv_read(h, 2, 0, 0, nullptr, ""), RS_FOUND) << name();
    ASSERT_EQ(drv_read(h, 2, 0, RD_RANGE | 2, nullptr, ""), RS_FOUND) << name();
    // C was delivered although the selection in force lists B, so the range kept its own columns.
    EXPECT_EQ(at(h, 8), 40);
}

// A rewrite has to match what was read. Columns that were not fetched hold old content in the
// record, and writing them would overwrite stored values.
TEST_F(GenData, RewriteSetsOnlyTheSelectedColumns)
{
    recording();
    ora_tab *t = ora_tab_get(h);
    // Prepared before the selection: the selection drops that statement.
    auto k = img({1, 1});
    ASSERT_EQ(drv_read(h, 1, 0, 5, k.data(), ""), RS_FOUND);
    ASSERT_EQ(drv_rewrite(h), 0);
    // The first rewrite prepared an update of all three columns. Kept after the selection is made,
    // it would write B and A as well, so drv_crsel takes the flag away.
    EXPECT_TRUE(t->flags & TF_UPDPREP);
    Expr e(h);
    int c = e.F(8);
    ASSERT_EQ(drv_crsel(h, &e.o, c, 0x80, 0), 0);
    EXPECT_FALSE(t->flags & TF_UPDPREP);
    ASSERT_EQ(drv_read(h, 1, 0, 5, k.data(), ""), RS_FOUND);
    rec.seen.clear();
    be_put32(t->rec + 8, 77);
    be_put32(t->rec + 4, 55); // no column of the selection: not written
    ASSERT_EQ(drv_rewrite(h), 0) << name();
    EXPECT_EQ(rec.seen,
              std::vector<std::string>{"Update FOL.ITEM ITM_ set\nITM_.C_0=:1\nWhere ITM_.Rowid=:2"});
    be_put32(t->rec + 8, 78);
    rec.seen.clear();
    ASSERT_EQ(drv_rewrite(h), 0);
    EXPECT_TRUE(rec.seen.empty()) << "prepared once";
    col_item *items[4];
    // Gives the column items of the selection, one here; the 3 is the room in the array.
    EXPECT_EQ(sqlSSCel(items, 3, h), 1);
    // A selection for range reads only: a record read whole is written
    // whole, one read through the selection sets its columns.
    ASSERT_EQ(drv_crsel(h, &e.o, c, 0, 0), 0);
    ASSERT_EQ(drv_read(h, 1, 0, 5, k.data(), ""), RS_FOUND);
    EXPECT_EQ(at(h, 4), 1) << "read whole";
    rec.seen.clear();
    ASSERT_EQ(drv_rewrite(h), 0);
    EXPECT_EQ(rec.seen,
              std::vector<std::string>{
                  "Update FOL.ITEM ITM_ set\nITM_.A_0=:1,ITM_.B_0=:2,ITM_.C_0=:3\nWhere ITM_.Rowid=:4"});
    // Both bounds are (1, 1), so the range is the same row as before, this time with C as its only
    // selected column. The 66 put into B must not reach the table.
    ASSERT_EQ(drv_readkey(h, 1, 0, k.data(), k.data(), 0, 1, ""), RS_FOUND);
    be_put32(t->rec + 4, 66);
    rec.seen.clear();
    ASSERT_EQ(drv_rewrite(h), 0);
    EXPECT_EQ(rec.seen,
              std::vector<std::string>{"Update FOL.ITEM ITM_ set\nITM_.C_0=:1\nWhere ITM_.Rowid=:2"});
    ASSERT_EQ(drv_commit(), 0);
    ASSERT_EQ(drv_dlsel(h, 0), 0);
    // With the selection dropped there is no list to give, which is an error and not an empty
    // result.
    EXPECT_EQ(sqlSSCel(items, 3, h), -E_BADARG);
    EXPECT_EQ(name(), "sqlSSCel");
    ASSERT_EQ(drv_read(h, 1, 0, 5, k.data(), ""), RS_FOUND);
    // Neither 55 nor 66 was stored in B, while C has the last value set through the selection.
    EXPECT_EQ(at(h, 4), 1) << "B kept its stored value";
    EXPECT_EQ(at(h, 8), 78);
}

// A selection made for a link covers both tables: one can be read whole and the other by column.
TEST_F(Gen, SelectionOfALink)
{
    ASSERT_EQ(exec("Create table FOL.ITEM (A_0 number(10), B_0 number(10))"), 0);
    ASSERT_EQ(exec("Create table FOL.PRICE (P_0 number(10), V_0 number(10))"), 0);
    for (const char *q : {"Insert into FOL.ITEM values (1, 10)", "Insert into FOL.PRICE values (1, 100)"})
        ASSERT_EQ(exec(q), 0);
    int hi = open2("FOL.ITEM", "ITM", "A", "B", idx("A", 0, {0}));
    int hp = open2("FOL.PRICE", "PRC", "P", "V", idx("P", 1, {0}));
    // PRICE joined on its key P = ITEM.A.
    Expr j(hi);
    int a = j.F(0);
    prg_obj *o = fsrobjtake(ora_tab_get(hi)->pool, &j.o);
    int tabs[1] = {hp}, keys[1] = {1}, nodes[1] = {a};
    ASSERT_EQ(drv_link(hi, o, 1, tabs, keys, nodes), 1) << name();
    // The item whole, the price's value only.
    Expr e(hi);
    // The first node names ITEM as a whole, the second is the field V of PRICE.
    int first = chained(e, {e.node(N_CLSARG, 0, hi), e.F(4, hp)});
    ASSERT_EQ(drv_crsel(hi, &e.o, first, 0x80, 1), 0) << name();
    recording();
    // A marker in P. The join compares P inside the database, so the driver need not fetch it and
    // the record keeps the 42.
    be_put32(ora_tab_get(hp)->rec, 42);
    ASSERT_EQ(drv_read(hi, 1, 0, 0, nullptr, "", 1), RS_FOUND) << name();
    EXPECT_EQ(rec.seen[0],
              "Select /*+ INDEX(ITM_ ITEM_A) */ ITM_.ROWID, ITM_.*, PRC_.V_0\nFrom FOL.ITEM ITM_, "
              "FOL.PRICE PRC_ Where ((PRC_.P_0 = ITM_.A_0))\nOrder by ITM_.A_0");
    EXPECT_EQ(at(hi, 4), 10);
    EXPECT_EQ(at(hp, 4), 100);
    EXPECT_EQ(at(hp, 0), 42) << "the price's key is not read";
    ASSERT_EQ(sqg_selimage(hi, 0), 0) << "slot 0 holds nothing";
    ASSERT_EQ(sqg_selimage(hi, 1), 0);
    // A null image means the record itself is sent; PRICE below gets an image of four bytes with V
    // alone.
    EXPECT_EQ(ora_tab_get(hi)->ts.rec2, nullptr) << "the item goes whole";
    ASSERT_EQ(ora_tab_get(hp)->ts.rec2len, 4);
    EXPECT_EQ(int32_t(be_get32(ora_tab_get(hp)->ts.rec2)), 100);
    // Dropping the link drops its selection.
    ASSERT_EQ(drv_unlink(hi, 1), 0);
    EXPECT_EQ(sqg_get(hi)->sel[1].ntab, 0);
}

// The limits of a selection's column lists: 255 columns of one table, the
// fields the filters add counted in; 15 column buffers of one table, over
// every table's selections; a filter's field of another server's table.
TEST_F(Gen, SelectionLimits)
{
    // One field of 300 elements gives more columns than a selection may list: 300 x 4 = 1200 bytes
    // of record.
    ora_fld wide[1] = {fld("A", K_INT, 0, 0, 300)};
    int h = ora_tabopen("FOL.WIDE", "W", wide, 1, 1200, 0);
    ASSERT_GT(h, 0) << name();
    ASSERT_EQ(ora_cel_init(h), 0) << name();
    ASSERT_EQ(sqg_open(h, nullptr, 0), 0) << name();
    var_str v{};
    ASSERT_EQ(varinit(kvg_defpool(), &v, 64), 0);
    struct Case {
        int fields, filtered; // elements selected; one more tested by a filter
        // The handle word of a field node is the channel x 256 + the handle. Channels 0 and 1 are
        // accepted, 2 is refused.
        int channel;          // of the filter's field node
        int rc;
        const char *err;
    };
    const Case cases[] = {
        {255, 0, 0, 0, ""}, {256, 0, 0, -E_NOMEM, "255 sub-cel"},
        {254, 1, 0, 0, ""}, {255, 1, 0, -E_NOMEM, "255 sub-cel"},
        {1, 1, 1, 0, ""},   {1, 1, 2, -E_BADARG, "sqlInsertChFi"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.fields << " fields, filter " << c.filtered << " channel " << c.channel);
        Expr e(h);
        std::vector<int> nodes;
        for (int k = 0; k < c.fields; k++)
            nodes.push_back(e.F(4 * k));
        // Creating the selection succeeds even with 256 elements. The limit is met when the column
        // list is written, because the filters' fields are counted in there.
        ASSERT_EQ(drv_crsel(h, &e.o, chained(e, nodes), 0x80, 0), 0) << name();
        if (c.filtered) {
            Expr f(h);
            // Element 299 is outside the selected ones in every case, so the filter adds a column:
            // 254 + 1 fits, 255 + 1 does not.
            int top = f.op(EV_GT, f.F(4 * 299, c.channel * 256 + h), f.I(1));
            ASSERT_EQ(drv_setfilt(h, 0, fsrobjtake(ora_tab_get(h)->pool, &f.o), top), 1) << name();
        }
        varstr_clear(&v);
        clrerr();
        int r = sqg_collist(&v, h, 0, sqg_seluse(h, 0, 0), 0, nullptr);
        EXPECT_EQ(r, c.rc) << name();
        if (r < 0) {
            EXPECT_EQ(name(), c.err);
        } else {
            // Columns are separated by commas, so their number is one more than the commas in the
            // text.
            EXPECT_EQ(std::count(v.text, v.text + std::strlen(v.text), ',') + 1, c.fields + c.filtered);
        }
        if (c.filtered) {
            ASSERT_EQ(drv_dropfilt(h, 1), 0);
        }
        ASSERT_EQ(drv_dlsel(h, 0), 0);
    }
    // Column buffers: PRICE's fields selected by the links of two tables,
    // eight and seven, take its fifteen; the sixteenth is refused.
    int hp = open2("FOL.PRICE", "PRC", "P", "V", idx("P", 1, {0}));
    int bases[2] = {open2("FOL.ITEM", "ITM", "A", "B", idx("A", 0, {0})),
                    open2("FOL.ITEM2", "IT2", "A", "B", idx("A", 0, {0}))};
    int taken = 0;
    // Eight links on each of two tables make 16 selections, and each wants a buffer for the same
    // PRICE columns.
    for (int b : bases)
        for (int l = 1; l <= 8; l++) {
            Expr j(b);
            int a = j.F(0);
            int tabs[1] = {hp}, keys[1] = {1}, nodes[1] = {a};
            ASSERT_EQ(drv_link(b, fsrobjtake(ora_tab_get(b)->pool, &j.o), 1, tabs, keys, nodes), l) << name();
            Expr e(b);
            ASSERT_EQ(drv_crsel(b, &e.o, chained(e, {e.node(N_CLSARG, 0, b), e.F(4, hp)}), 0x80, l), 0)
                << name();
            varstr_clear(&v);
            clrerr();
            int r = sqg_collist(&v, b, l, sqg_seluse(b, l, 0), 0, nullptr);
            // The first fifteen must succeed; the last one, link 8 of the second table, goes on to
            // the checks of the refusal.
            if (++taken <= 15) {
                ASSERT_EQ(r, 0) << taken << " " << name();
                continue;
            }
            EXPECT_EQ(r, -E_NOMEM);
            EXPECT_EQ(name(), "Too many columns link");
            // The refused selection keeps no buffer for PRICE, the second table in its list.
            EXPECT_EQ(sqg_get(b)->sel[l].cols[1], nullptr);
        }
    // Dropping a selection gives its buffer back.
    ASSERT_EQ(drv_dlsel(bases[0], 1), 0);
    varstr_clear(&v);
    EXPECT_EQ(sqg_collist(&v, bases[1], 8, sqg_seluse(bases[1], 8, 0), 0, nullptr), 0) << name();
    varstr_freebuf(&v);
}

// ---------------------------------------------------------------- temporary keys

// Key definitions in the pool of table h: a chain of components (w1 the
// direction, w2 the value), or a reference to an existing part.
struct KeyDefs : Expr {
    // Takes the builder from Expr and adds the node shapes of key definitions; h is the table the
    // keys are for.
    explicit KeyDefs(int handle) : Expr(handle) {}
    // A field node as the engine writes it: the kind, channel 1 x 256 + the
    // handle, the offset and the length of the field record (0 for these).
    int col(int off) { return node(N_FIELD, K_INT, 256 + h, off, 0); }
    // Builds from the last component back, so the number of the following node is known when a
    // node is made. No components give 0.
    int chain(std::vector<std::pair<int, int>> comps) // (offset, descending)
    {
        int next = 0;
        for (size_t k = comps.size(); k-- > 0;)
            next = addexp(&o, N_KEYNAME, col(comps[k].first), 0, 0, comps[k].second, next);
        return next;
    }
    // A reference differs from a component by its empty word 2. Word 3 names the existing part,
    // word 4 a prefix of it, and word 1 asks for the reverse order.
    int ref(int part, int reversed, int prefix = 0) { return node(N_KEYNAME, reversed, 0, part, prefix); }
    // Defines the keys; the object goes to the table on success.
    int define(std::vector<int> heads, std::vector<uint8_t> *parts)
    {
        prg_obj *p = fsrobjtake(ora_tab_get(h)->pool, &o);
        // The heads are passed as bytes, so the node numbers have to stay below 256; the tests
        // build a few nodes only.
        std::vector<uint8_t> d(heads.begin(), heads.end());
        parts->assign(heads.size(), 0);
        int r = drv_defkey(h, p, d.data(), int(d.size()), 0, parts->data());
        // On refusal the table did not take the object, and it is dropped here so that it does not
        // stay in the pool.
        if (r < 0)
            fsrobjdrop(sqg_area(h), p);
        return r;
    }
};

TEST_F(GenData, TemporaryKeysReadAndOrder)
{
    recording();
    // C descending (a part of its own), AB the other way round (a part
    // sharing the dictionary's), AB as written in the dictionary (its part).
    KeyDefs k(h);
    std::vector<uint8_t> parts;
    // The result is the number of the key set, which drv_dropkey takes. The key numbers for
    // reading come back in parts.
    int set = k.define({k.chain({{8, 1}}), k.ref(1, 1), k.chain({{0, 0}, {4, 0}})}, &parts);
    ASSERT_EQ(set, 1) << name();
    // The dictionary has keys 1 and 2, so the new ones are 3 and 4. The last definition equals AB
    // as it stands and is given key 1.
    EXPECT_EQ(parts, (std::vector<uint8_t>{3, 4, 1}));
    struct Case {
        int key, mode;
        int c;
        const char *sql;
    } cases[] = {
        {3, 0, 60, "Select /*+ FIRST_ROWS */ ITM_.ROWID, ITM_.*\nFrom FOL.ITEM ITM_\nOrder by ITM_.C_0 Desc"},
        {3, 1, 10, "Select /*+ FIRST_ROWS */ ITM_.ROWID, ITM_.*\nFrom FOL.ITEM ITM_\nOrder by ITM_.C_0"},
        {4, 0, 60,
         "Select /*+ INDEX_DESC(ITM_ ITEM_AB) */ ITM_.ROWID, ITM_.*\nFrom FOL.ITEM ITM_\nOrder by ITM_.A_0 "
         "Desc,ITM_.B_0 Desc"},
    };
    // No index covers C, so key 3 gets a general hint and an ordering. Key 4 can use the index of
    // AB read backwards. Mode 1, last, on the descending key turns the order round and gives the
    // smallest C.
    for (const Case &c : cases) {
        rec.seen.clear();
        ASSERT_EQ(drv_read(h, c.key, 0, c.mode, nullptr, ""), RS_FOUND) << name();
        EXPECT_EQ(at(h, 8), c.c);
        ASSERT_EQ(rec.seen.size(), 1u);
        EXPECT_EQ(rec.seen[0], c.sql);
    }
    // Next on the reversed key, from (5, 1) down.
    std::vector<int> seen = {60};
    int r;
    // Next follows the key's own order, so on the reversed key it runs towards smaller values.
    while ((r = drv_read(h, 4, 0, 2, nullptr, "")) == RS_FOUND)
        seen.push_back(at(h, 8));
    EXPECT_EQ(r, RS_END);
    EXPECT_EQ(seen, (std::vector<int>{60, 50, 40, 30, 20, 10}));
    // Greater or equal on C descending: the first value not above 45.
    auto k45 = img({45});
    rec.seen.clear();
    EXPECT_EQ(drv_read(h, 3, 0, 7, k45.data(), ""), RS_NOTEQ);
    EXPECT_EQ(at(h, 8), 40);
    EXPECT_EQ(rec.seen[0],
              "Select /*+ FIRST_ROWS */ ITM_.ROWID, ITM_.*\nFrom FOL.ITEM ITM_\nWhere ( ITM_.C_0 <= "
              ":1 )\nOrder by ITM_.C_0 Desc");
    // A key range in the key's order: from 50 down to 20.
    auto lo = img({50}), hi = img({20});
    std::vector<int> got;
    r = drv_readkey(h, 3, 0, lo.data(), hi.data(), 0, 10, "");
    while (r == RS_FOUND) {
        got.push_back(at(h, 8));
        r = drv_read(h, 3, 0, 2 | RD_RANGE, nullptr, "");
    }
    EXPECT_EQ(r, RS_END) << name();
    EXPECT_EQ(got, (std::vector<int>{50, 40, 30, 20}));
    // A second set takes key 2 and the next free parts; dropping the first
    // frees its own parts only.
    KeyDefs k2(h);
    std::vector<uint8_t> parts2;
    ASSERT_EQ(k2.define({k2.chain({{4, 0}, {8, 0}})}, &parts2), 2) << name();
    EXPECT_EQ(parts2, (std::vector<uint8_t>{5}));
    ASSERT_EQ(drv_dropkey(h, 1), 0);
    EXPECT_EQ(drv_read(h, 3, 0, 0, nullptr, ""), -SQG_E_KEY);
    EXPECT_EQ(drv_read(h, 2, 0, 0, nullptr, ""), RS_FOUND) << "the dictionary's parts stay";
    // Key 5 is B, then C. Rows with B = 1 come first and the smallest C among them is 10.
    ASSERT_EQ(drv_read(h, 5, 0, 0, nullptr, ""), RS_FOUND);
    EXPECT_EQ(at(h, 8), 10);
    EXPECT_EQ(drv_dropkey(h, 1), -SQG_E_KEY) << "already dropped";
    // Next through a key of two parts that is not unique: each level's
    // statement gives way to the next one with a part fewer once its rows
    // are passed over.
    KeyDefs k3(h);
    std::vector<uint8_t> parts3;
    // Set number 1 is free again and is reused. The key sorts by A ascending and B descending,
    // which gives 20, 10 for A = 1, then 50, 40, 30, then 60.
    ASSERT_EQ(k3.define({k3.chain({{0, 0}, {4, 1}})}, &parts3), 1) << name();
    ASSERT_EQ(drv_read(h, parts3[0], 0, 0, nullptr, ""), RS_FOUND);
    seen = {at(h, 8)};
    while ((r = drv_read(h, parts3[0], 0, 2, nullptr, "")) == RS_FOUND)
        seen.push_back(at(h, 8));
    EXPECT_EQ(r, RS_END) << name();
    EXPECT_EQ(seen, (std::vector<int>{20, 10, 50, 40, 30, 60}));
    ASSERT_EQ(drv_dropkey(h, 1), 0);
    // A part that is not a whole column is refused and leaves no key.
    KeyDefs bad(h);
    // Two bytes at offset 2 are the second half of A, so no column can be sorted by them.
    int inner = bad.node(N_FIELD, K_SHORT, 256 + h, 2, 2);
    int head = addexp(&bad.o, N_KEYNAME, inner, 0, 0, 0, 0);
    std::vector<uint8_t> none;
    EXPECT_EQ(bad.define({head}, &none), -SQG_E_KEY);
    KeyDefs again(h);
    EXPECT_EQ(again.define({again.chain({{8, 0}})}, &none), 1) << "the refused set's number is free";
}

// A text key: the image's value (a 16-bit text of its own length, as a
// written value is packed) is bound as the column's text.
TEST_F(Gen, TextKeyValuesBoundAsTheColumn)
{
    ASSERT_EQ(exec("Create table FOL.TXT (NAM_0 varchar2(10))"), 0);
    for (const char *v : {"('A')", "('C')"})
        ASSERT_EQ(exec((std::string("Insert into FOL.TXT values ") + v).c_str()), 0);
    // Ten characters and the closing zero make a record of 11 bytes.
    ora_fld f[1] = {fld("NAM", K_STR8Z, 0, 10)};
    int h = ora_tabopen("FOL.TXT", "T", f, 1, 11, 0);
    ASSERT_GT(h, 0);
    ASSERT_EQ(ora_cel_init(h), 0);
    ASSERT_EQ(cur_ops.open(h, CK_READ, 0), 0);
    idx_desc x = idx("NAM", 1, {0});
    ASSERT_EQ(sqg_open(h, &x, 1), 0) << name();
    // Builds an image with one text part: count, kind and length in the first three bytes, then
    // two bytes for each character, high byte first. For "C" byte 3 stays 0 and byte 4 holds the
    // letter.
    auto text = [](const char *t) {
        std::vector<uint8_t> b(SQG_IMGMAX + 1, 0);
        b[0] = 1;
        b[1] = pk_kindbyte(K_WSTR);
        b[2] = uint8_t(std::strlen(t));
        for (size_t k = 0; t[k]; k++)
            b[4 + 2 * k] = uint8_t(t[k]);
        return b;
    };
    auto c = text("C"), b = text("B");
    EXPECT_EQ(drv_read(h, 1, 0, 5, c.data(), ""), RS_FOUND) << name();
    EXPECT_STREQ(reinterpret_cast<char *>(ora_tab_get(h)->rec), "C");
    // "B" is absent between "A" and "C": greater or equal gives "C" with RS_NOTEQ, and the exact
    // search in the next line finds nothing.
    EXPECT_EQ(drv_read(h, 1, 0, 7, b.data(), ""), RS_NOTEQ) << name();
    EXPECT_EQ(drv_read(h, 1, 0, 5, b.data(), ""), RS_NOKEY);
    ASSERT_EQ(drv_read(h, 1, 0, 0, nullptr, ""), RS_FOUND);
    // Next takes its starting value from the record just read, "A", so a text from the record has
    // to be bound correctly too, not only one from an image.
    EXPECT_EQ(drv_read(h, 1, 0, 2, nullptr, ""), RS_FOUND) << "next on a text key";
    EXPECT_STREQ(reinterpret_cast<char *>(ora_tab_get(h)->rec), "C");
}
