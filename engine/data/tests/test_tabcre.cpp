// Table revalidation pieces: field and index comparison, and the table
// requests (drop, exists, rename, swap under the real name) on text tables
// served in-process.
#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "datafix.h"
#include "engine/data/dbreq.h"
#include "engine/data/dbsrv.h"
#include "engine/data/fde.h"
#include "engine/data/otab.h"
#include "engine/data/srf.h"
#include "engine/data/tabcre.h"
#include "engine/data/txtab.h"
#include "lang/cst.h"
#include "lang/sysv.h"
#include "runtime/obj.h"

namespace {

// Checks how a table is rebuilt when its description changes: fields and indexes are compared,
// rows copied, and the new table swapped in under the real name. A test makes a definition text
// with srf, desc reads it into a description, and a channel from srv_open is needed before
// database requests. In the copies, table 1 is the new one and table 2 the old. Tests that replace
// the slots of DK_DT2 must register the text driver again before they end.
std::string srf(int driver, const std::string &fields, const std::string &idx)
{
    return "#<KvlFL>@(#)1.0.0.0 T\nT1\n\n" + std::to_string(driver) + "\n" + fields + idx;
}

class Tabcre : public ::testing::Test {
protected:
    datafix::folder f;
    // Handed to the descriptions that desc reads; it is freed in TearDown, so no description may
    // be used after the test.
    pool_hdl pool = 0;
    void SetUp() override
    {
        static bool once = false;
        if (!once) {
            once = true;
            if (!sysv_class()) {
                ASSERT_EQ(ini_varsys(langfix::cls_s), 0);
            }
            ASSERT_EQ(dbv_init(), 0);
            ASSERT_EQ(fsrint(), 0) << err_get().name;
        }
        pool = kvg_newpool(nullptr, nullptr);
        clrerr();
    }
    void TearDown() override { kvg_free(pool); }
    // A description read from a field-definition text.
    tab_desc desc(const std::string &text, const char *name = "T1")
    {
        // A second text under the same name replaces the source file, while a description already
        // read stays as it was. The revalidation test uses this to give T1 a new layout.
        f.put(std::string("FIL/") + name + ".srf", text);
        tab_desc d{};
        EXPECT_EQ(fil_rdsrf(&d, name, pool), 0) << err_get().name;
        d.pool = pool;
        return d;
    }
    // d with its channel open.
    tab_desc table(const char *name)
    {
        // One integer field is enough here, since the tests using this description work on names,
        // files and requests and not on rows.
        tab_desc d = desc(srf(2, "1\nA\t3\t0\t1\t\n", "0\n"), name);
        int ch = srv_open(d.kind, "");
        EXPECT_GE(ch, 0) << err_get().name;
        // Requests go out on this channel; a description straight from desc has none until it is
        // set.
        d.channel = uint16_t(ch);
        return d;
    }
};

// Pins down the answers of cmpfld. 0: the old fields are unchanged and at most a plain field
// follows them, counted in added. 1: a length, a name, the number of fields or the driver differs,
// or a growable text was added. 2: a field of the same name changed kind, as CODE does from 3 to
// 7.
TEST_F(Tabcre, FieldComparison)
{
    const std::string base = "2\nCODE\t3\t0\t1\t\nNOM\t7\t20\t1\t\n";
    tab_desc old = desc(srf(2, base, "0\n"));
    struct {
        const char *what;
        int driver;
        std::string fields;
        int answer, added;
    } cases[] = {
        {"same", 2, base, 0, 0},
        {"integer added at the end", 2, "3\nCODE\t3\t0\t1\t\nNOM\t7\t20\t1\t\nQTE\t3\t0\t1\t\n", 0, 1},
        {"growable text added at the end", 2, "3\nCODE\t3\t0\t1\t\nNOM\t7\t20\t1\t\nTXT\t82\t0\t1\t\n", 1, 0},
        {"longer text", 2, "2\nCODE\t3\t0\t1\t\nNOM\t7\t30\t1\t\n", 1, 0},
        {"renamed field", 2, "2\nCODE\t3\t0\t1\t\nNAME\t7\t20\t1\t\n", 1, 0},
        {"field of another kind", 2, "2\nCODE\t7\t10\t1\t\nNOM\t7\t20\t1\t\n", 2, 0},
        {"field removed", 2, "1\nCODE\t3\t0\t1\t\n", 1, 0},
        {"other driver", 1, base, 1, 0},
    };
    for (auto &c : cases) {
        // Read as T2, so the source of the old description is left alone.
        tab_desc nw = desc(srf(c.driver, c.fields, "0\n"), "T2");
        int added = -1;
        EXPECT_EQ(cmpfld(&nw, &old, &added), c.answer) << c.what;
        // The count has a meaning only with answer 0, so the 0 listed for the other cases is not
        // compared.
        if (c.answer == 0) {
            EXPECT_EQ(added, c.added) << c.what;
        }
    }
}

TEST_F(Tabcre, IndexComparisonByName)
{
    const std::string fields = "2\nCODE\t3\t0\t1\t\nNOM\t7\t20\t1\t\n";
    tab_desc old = desc(srf(2, fields, "3\nK1\t2\tCODE\nK2\t0\tNOM\nK3\t0\tNOM\n"));
    // K1 unchanged, K2 loses its part order, K3 gone, K4 new.
    tab_desc nw = desc(srf(2, fields, "3\nK4\t0\tCODE\nK2\t0\tNOM+CODE\nK1\t2\tCODE\n"), "T2");
    tab_marks cre, drop;
    tab_idxdiff(&nw, &old, cre, drop);
    // Indexes are matched by name, not by place. cre follows the new order K4, K2, K1: K4 is new,
    // K2 now has the parts NOM and CODE, and K1 has merely moved, hence 1, 1, 0.
    EXPECT_EQ((std::vector<int>(cre, cre + 3)), (std::vector<int>{1, 1, 0}));
    // drop follows the old order K1, K2, K3: a changed index is dropped as well as created, so K2
    // is marked in both lists, and K3 no longer exists.
    EXPECT_EQ((std::vector<int>(drop, drop + 3)), (std::vector<int>{0, 1, 1}));
}

TEST_F(Tabcre, DropExistsAndRename)
{
    tab_desc d = table("T1");
    // An empty data file is enough for the table to count as existing.
    f.put("FIL/T1.dat", "");
    EXPECT_GT(db_tabexist(&d), 0);
    tab_desc moved = d;
    // The copy keeps kind and channel and changes only the path, which is how a rename gets its
    // target; the bare name T9 ends up as T9.dat in FIL.
    std::snprintf(moved.path, sizeof moved.path, "T9");
    ASSERT_EQ(tblmov(&d, &moved), 0) << err_get().name;
    EXPECT_TRUE(f.exists("FIL/T9.dat"));
    EXPECT_EQ(db_tabexist(&d), 0);
    // Dropping a table that is not there is no error.
    EXPECT_EQ(db_droptab(&d), 0);
    ASSERT_EQ(db_droptab(&moved), 0);
    EXPECT_FALSE(f.exists("FIL/T9.dat"));
    tab_desc other = moved;
    // Source and target of a rename must be of the same kind; with differing kinds the request is
    // refused as a bad argument.
    other.kind = 0;
    EXPECT_EQ(tblmov(&moved, &other), -E_BADARG);
}

// The swap takes two renames, old table aside and temporary one in, so the case to guard is a
// failure between them: the real name must end up with a table in either outcome.
TEST_F(Tabcre, SwapKeepsATableUnderTheRealName)
{
    tab_desc d = table("T1");
    f.put("FIL/T1.dat", "old");
    char tmp[256];
    ASSERT_EQ(tab_tmpname(
                  d.path,
                  [](const char *p, void *u) {
                      // The callback tells tab_tmpname whether a candidate path is taken. It asks
                      // with a copy, so the path of d stays as the swap needs it, and d arrives
                      // through the user pointer since the lambda captures nothing.
                      tab_desc t = *static_cast<tab_desc *>(u);
                      std::snprintf(t.path, sizeof t.path, "%s", p);
                      return db_tabexist(&t);
                  },
                  &d, tmp),
              0);
    // The temporary table sits beside the real one.
    std::string dir = d.path, name = tmp;
    // Keeps the folder with its slash. If the path has no slash, npos + 1 wraps to 0 and dir
    // becomes empty, and the prefix check below still holds.
    dir = dir.substr(0, dir.rfind('/') + 1);
    ASSERT_EQ(name.rfind(dir, 0), 0u) << tmp;
    name = name.substr(dir.size());
    EXPECT_EQ(name.rfind("F_T1_", 0), 0u) << tmp;
    EXPECT_EQ(name.find_first_of("%.-"), std::string::npos);

    // The second rename fails (nothing under the temporary name): the old
    // table is renamed back.
    EXPECT_LT(tab_swapin(&d, tmp), 0);
    EXPECT_EQ(f.get("FIL/T1.dat"), "old");

    f.put("FIL/" + name + ".dat", "new");
    ASSERT_EQ(tab_swapin(&d, tmp), 0) << err_get().name;
    EXPECT_EQ(f.get("FIL/T1.dat"), "new");
    EXPECT_FALSE(f.exists("FIL/" + name + ".dat"));
    // Nothing else is left in FIL beside the table and its source.
    DIR *fil = opendir((f.dir + "/FIL").c_str());
    int n = 0;
    while (dirent *e = readdir(fil))
        n += e->d_name[0] != '.';
    closedir(fil);
    // The two entries are T1.dat and T1.srf, so the old table set aside during the swap must be
    // gone too. Names beginning with a dot are not counted.
    EXPECT_EQ(n, 2);
}

} // namespace

namespace {

// Word 2 of a node refers to its text within the object. A null text is turned into an empty one,
// because a std::u16string cannot be built from null.
std::u16string text_of(prg_obj *req, int node)
{
    const char16_t *t = prg_stu(req, prg_exp(req, node)->w[2]);
    return t ? t : u"";
}

// Follows word 5 from node to node until it is 0; a head of 0 or less gives an empty list.
std::vector<std::u16string> chain(prg_obj *req, int head)
{
    std::vector<std::u16string> v;
    for (int n = head; n > 0; n = prg_exp(req, n)->w[5])
        v.push_back(text_of(req, n));
    return v;
}

TEST_F(Tabcre, RightsFromTheSecurityBlockOrLevel1)
{
    // Only LEVEL3, the first entry of the security block, reaches the expected list; the second
    // entry and the block of T1 do not.
    f.put("FIL/T1.cfg", "$SECURITY\n{'LEVEL3'}\n{'OTHER'}\nReturn\n$T1\n{'x'}\nReturn\n");
    prg_obj cfg{}, req{};
    ASSERT_EQ(cobjinit(&cfg, 0), 0);
    int root = 0;
    ASSERT_EQ(fil_rdcfg("T1", "FIL", pool, &cfg, &root), 0) << err_get().name;
    // The names in entries 1 and 2 of the folder table follow the level in the list, in that
    // order.
    std::snprintf(folder_tab[1].name, sizeof folder_tab[1].name, "PARENT1");
    std::snprintf(folder_tab[2].name, sizeof folder_tab[2].name, "PARENT2");
    ASSERT_EQ(cobjinit(&req, 0), 0);
    int head = tab_rights(&req, &cfg, root, 0);
    ASSERT_GT(head, 0) << err_get().name;
    EXPECT_EQ(chain(&req, head), (std::vector<std::u16string>{u"LEVEL3", u"PARENT1", u"PARENT2"}));
    // The folder table is global: names left in it would be added to the list built next and to
    // the rights expected by the create-request test.
    folder_tab[1].name[0] = folder_tab[2].name[0] = 0;
    prg_free(&req);
    ASSERT_EQ(cobjinit(&req, 0), 0);
    head = tab_rights(&req, nullptr, 0, 0);
    EXPECT_EQ(chain(&req, head), (std::vector<std::u16string>{u"LEVEL1"}));
    prg_free(&req);
    prg_free(&cfg);

    // Sent to a text table's driver, which keeps no rights.
    tab_desc d = table("T1");
    EXPECT_EQ(db_grant(&d, nullptr, 0), 0) << err_get().name;
}

} // namespace

namespace {

// Ten rows through a kind-0 text table, revalidated under a description
// whose second field changed its name.
TEST_F(Tabcre, RevalidationCopiesRowsByNameAndKeepsTheSequence)
{
    const std::string before = "3\nCODE\t3\t0\t1\t\nNOM\t7\t20\t1\t\nQTE\t3\t0\t1\t\n";
    tab_desc old = desc(srf(1, before, "1\nCLE\t2\tCODE\n"));
    int ch = srv_open(old.kind, "");
    ASSERT_GE(ch, 0) << err_get().name;
    old.channel = uint16_t(ch);
    // Without an old description there is nothing to copy, and the call creates the table: the
    // data file and its .fde appear.
    ASSERT_EQ(tab_revalid(&old, nullptr, nullptr, 0, nullptr, nullptr, 0, false, false, false, 0, nullptr), 0)
        << err_get().name;
    ASSERT_TRUE(f.exists("FIL/T1.dat"));
    ASSERT_TRUE(f.exists("FIL/T1.fde"));
    // tab_openas opens under the number given, here 2, which the rest of the test uses for the old
    // table.
    ASSERT_EQ(tab_openas(&old, "OLD", 2), 0) << err_get().name;
    tab_desc *o;
    ASSERT_EQ(tab_get(2, &o), 0);
    for (int32_t i = 1; i <= 10; i++) {
        ASSERT_EQ(tab_razrec(2), 0);
        // QTE is tied to CODE, for example 3 and 103, so reading back shows whether both values
        // stayed in the same row.
        int32_t q = 100 + i;
        // Integers go into this record in the machine's own byte order, so a plain copy of 4 bytes
        // is enough.
        std::memcpy(o->rec + o->fld[0].offset, &i, 4);
        std::memcpy(o->rec + o->fld[1].offset, "name", 4);
        std::memcpy(o->rec + o->fld[2].offset, &q, 4);
        ASSERT_EQ(db_write(2), 0) << err_get().name;
    }
    tab_release(0, 1, 0, -1);

    // The copy on its own: the sequence is the row count + 1 when the old
    // table gives no unique number above it.
    tab_desc copy = desc(srf(1, before, "0\n"), "T5");
    copy.channel = old.channel;
    ASSERT_EQ(db_cretab(&copy, nullptr, nullptr, 0, copy.path, 0, nullptr), 0) << err_get().name;
    ASSERT_EQ(tab_openas(&copy, "NEW", 1), 0);
    ASSERT_EQ(tab_openas(&old, "OLD", 2), 0);
    // The hooks capture nothing and reach this object through their user pointers. A total still
    // at -1 would show that start was never called.
    struct seen {
        int32_t total = -1, rows = 0, last = 0, hooks = 0;
    } s;
    tab_progress prog{};
    prog.start = [](void *u, int32_t total) { static_cast<seen *>(u)->total = total; };
    prog.row = [](void *u, int32_t count, bool last) {
        auto *v = static_cast<seen *>(u);
        v->rows++;
        if (last)
            v->last = count;
    };
    // Sets how often the copy commits, not how often it reports: the row hook is still expected
    // for all 10 rows.
    prog.every = 3;
    prog.user = &s;
    tab_rowhooks rows{};
    rows.row = [](void *u, int, int) {
        static_cast<seen *>(u)->hooks++;
        return 0;
    };
    rows.user = &s;
    EXPECT_EQ(tab_copyrows(1, 2, &rows, &prog, 0, false), 11) << err_get().name;
    EXPECT_EQ(s.total, 10);
    EXPECT_EQ(s.rows, 10);
    EXPECT_EQ(s.last, 10);
    EXPECT_EQ(s.hooks, 10);
    tab_release(0, 1, 0, -1);
    // T1 has an index and T5 none, yet with the same fields the two data files must be equal byte
    // for byte.
    EXPECT_EQ(f.get("FIL/T5.dat"), f.get("FIL/T1.dat"));

    // NOM becomes NAME: the table is rebuilt and swapped in; CODE and QTE
    // come across, NAME stays empty.
    tab_desc nw = desc(srf(1, "3\nCODE\t3\t0\t1\t\nNAME\t7\t20\t1\t\nQTE\t3\t0\t1\t\n", "1\nCLE\t2\tCODE\n"));
    nw.channel = old.channel;
    tab_desc oldfde{};
    // desc has replaced only T1.srf; T1.fde still describes the table as it stands on disk, so the
    // old layout is taken from there.
    ASSERT_EQ(fil_rdfde(&oldfde, "T1", pool, nullptr, ""), 0) << err_get().name;
    oldfde.pool = pool;
    oldfde.channel = old.channel;
    ASSERT_EQ(tab_revalid(&nw, &oldfde, nullptr, 0, nullptr, nullptr, 0, false, false, false, 0, nullptr), 0)
        << err_get().name;
    ASSERT_EQ(tab_openas(&nw, "NEW", 1), 0);
    tab_desc *n;
    ASSERT_EQ(tab_get(1, &n), 0);
    int32_t rows_read = 0;
    for (int st = rd_reco1(1, 0, 0, 0, 0, nullptr, 0, 0); st == 0;
         st = rd_reco1(1, 0, 0, 0, 2, nullptr, 0, 0)) {
        ++rows_read;
        int32_t code, q;
        std::memcpy(&code, n->rec + n->fld[0].offset, 4);
        std::memcpy(&q, n->rec + n->fld[2].offset, 4);
        // Row n must hold CODE n and QTE 100 + n, which checks the order of the rows as well as
        // their content.
        EXPECT_EQ(code, rows_read);
        EXPECT_EQ(q, 100 + rows_read);
        // No old field is called NAME, so nothing may arrive here. Finding the old text would mean
        // that fields were matched by position.
        EXPECT_NE(std::memcmp(n->rec + n->fld[1].offset, "name", 4), 0);
    }
    EXPECT_EQ(rows_read, 10);
    tab_release(0, 1, 0, -1);
    // The stored description must change with the table, since the next comparison starts from it.
    EXPECT_NE(f.get("FIL/T1.fde").find("NAME"), std::string::npos);
}

} // namespace

namespace {

// A stand-in server on the packed text driver: its unique number and its
// commits are the test's.
int32_t g_uniq = 0;
// Global because the slot functions capture nothing; it is set back to 0 for each case.
int g_commits = 0;

TEST_F(Tabcre, SequenceFollowsTheNextUniqueNumberAndCommitsEveryNRows)
{
    rq_slot slots[DRV_NSLOT];
    const rq_slot *text = txt_slots(1);
    for (int i = 0; i < DRV_NSLOT; i++)
        slots[i] = text[i];
    // The number is handed back in c->out, while the return value is only the status. The other
    // slots stay those of the text driver, so rows are still really written.
    slots[DRV_UNIQID] = [](rq_call *c) {
        c->out = g_uniq;
        return 0;
    };
    slots[DRV_COMMIT] = [](rq_call *) {
        g_commits++;
        return 0;
    };
    drv_reg(DK_DT2, slots);

    const std::string fields = "2\nCODE\t3\t0\t1\t\nNOM\t7\t20\t1\t\n";
    tab_desc old = desc(srf(2, fields, "0\n"));
    int ch = srv_open(old.kind, "");
    ASSERT_GE(ch, 0) << err_get().name;
    old.channel = uint16_t(ch);
    ASSERT_EQ(db_cretab(&old, nullptr, nullptr, 0, old.path, 0, nullptr), 0) << err_get().name;
    ASSERT_EQ(tab_openas(&old, "OLD", 2), 0) << err_get().name;
    tab_desc *o;
    ASSERT_EQ(tab_get(2, &o), 0);
    for (int32_t i = 1; i <= 10; i++) {
        std::memcpy(o->rec + o->fld[0].offset, &i, 4);
        ASSERT_EQ(db_write(2), 0) << err_get().name;
    }
    tab_release(0, 1, 0, -1);

    // The sequence is the larger of row count + 1, here 11, and the unique number: 4 gives 11, 50
    // gives 50. Commits come after each full group and once at the end: every 3 rows gives 3 + 1 =
    // 4, every 5 gives 2 + 1 = 3, and 0 leaves just the final one.
    struct {
        int32_t uniq, every;
        int seq, commits;
    } cases[] = {{4, 3, 11, 4}, {50, 0, 50, 1}, {11, 5, 11, 3}};
    int n = 0;
    for (auto &c : cases) {
        // A new name per case gives each copy a table of its own to fill.
        std::string name = "C" + std::to_string(++n);
        tab_desc nw = desc(srf(2, fields, "0\n"), name.c_str());
        nw.channel = old.channel;
        ASSERT_EQ(db_cretab(&nw, nullptr, nullptr, 0, nw.path, 0, nullptr), 0) << err_get().name;
        ASSERT_EQ(tab_openas(&nw, "NEW", 1), 0);
        ASSERT_EQ(tab_openas(&old, "OLD", 2), 0);
        g_uniq = c.uniq;
        // Reset after the create and the opens, so that only commits made by the copy are counted.
        g_commits = 0;
        tab_progress prog{};
        prog.every = c.every;
        EXPECT_EQ(tab_copyrows(1, 2, nullptr, &prog, 0, false), c.seq) << c.uniq;
        EXPECT_EQ(g_commits, c.commits) << c.uniq;
        tab_release(0, 1, 0, -1);
        EXPECT_EQ(f.get("FIL/" + name + ".dat"), f.get("FIL/T1.dat"));
    }
    // The registration outlives the test, so the plain text driver must be back for those that
    // follow.
    drv_reg(DK_DT2, txt_slots(1));
}

} // namespace

namespace {

// What a server receives with a create request, as its reader sees it.
struct received {
    // One entry per field: its name, then words 3, 4 and 1 of its node, separated by slashes.
    std::vector<std::string> fields;
    std::vector<std::u16string> rights;
    int nfld = -1;
};
received g_seen;

// Keeps the low byte of each character, enough for the ASCII names used here; a null text gives an
// empty string.
std::string narrow(const char16_t *t)
{
    std::string s;
    for (; t && *t; t++)
        s += char(*t);
    return s;
}

TEST_F(Tabcre, CreateRequestCarriesFieldSizesAndRightsAsTheServerReadsThem)
{
    rq_slot slots[DRV_NSLOT];
    const rq_slot *text = txt_slots(1);
    for (int i = 0; i < DRV_NSLOT; i++)
        slots[i] = text[i];
    slots[DRV_CREATE] = [](rq_call *c) {
        auto *q = static_cast<drv_objreq *>(c->rec);
        // Starts from an empty record, so a second create request would replace what was seen and
        // not add to it.
        g_seen = received{};
        g_seen.nfld = c->b[0];
        // q->w[0] heads the list of fields and q->w[2] the list of rights; both are linked through
        // word 5 and end at 0.
        for (int n = q->w[0]; n; n = prg_exp(q->obj, n)->w[5]) {
            const prg_node *x = prg_exp(q->obj, n);
            g_seen.fields.push_back(narrow(prg_stu(q->obj, x->w[2])) + "/" + std::to_string(x->w[3]) + "/" +
                                    std::to_string(x->w[4]) + "/" + std::to_string(x->w[1]));
        }
        for (int n = q->w[2]; n; n = prg_exp(q->obj, n)->w[5])
            g_seen.rights.push_back(prg_stu(q->obj, prg_exp(q->obj, n)->w[2]));
        // Reports success without making a table, since only the content of the request matters
        // here.
        return 0;
    };
    drv_reg(DK_DT2, slots);
    // A text of 200 characters: its length is far beyond the object's
    // node count, which the received-object check must let through.
    tab_desc d = desc(srf(2, "3\nCODE\t3\t0\t1\t\nNOM\t7\t200\t1\t\nQTE\t3\t0\t4\t\n", "0\n"));
    int ch = srv_open(d.kind, "");
    ASSERT_GE(ch, 0);
    d.channel = uint16_t(ch);
    clrerr();
    EXPECT_EQ(db_cretab(&d, nullptr, nullptr, 0, d.path, 0, nullptr), 0) << err_get().name;
    drv_reg(DK_DT2, txt_slots(1));
    // Length and count of the source lines come back in words 3 and 4: NOM has 200 and 1, QTE has
    // 0 and 4. Word 1 follows the kind, 302 for both integers and 306 for the text.
    EXPECT_EQ(g_seen.fields, (std::vector<std::string>{"CODE/0/1/302", "NOM/200/1/306", "QTE/0/4/302"}));
    // The request was made without a configuration and the folder names are blank, which leaves
    // the default level alone in the list.
    EXPECT_EQ(g_seen.rights, (std::vector<std::u16string>{u"LEVEL1"}));
}

} // namespace
