// Dictionary files: the test dictionary maker over a field-definition
// fixture, the reader's checks of outside input, the writer's round trip,
// field-definition, view and configuration sources.
#include <gtest/gtest.h>

#include "datafix.h"
#include "engine/data/fde.h"
#include "engine/data/srf.h"
#include "lang/kvldefs.h"
#include "runtime/be.h"
#include "runtime/obj.h"
#include "runtime/val.h"
#include "runtime/varstr.h"

namespace {

using datafix::folder;

// Owns one pool for a read descriptor. The destructor frees it only while kvg_index still gives a
// nonzero index for the handle. The tests declare a new one for each read, so nothing carries over
// from an earlier result.
struct pooled {
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    tab_desc d{};
    ~pooled()
    {
        if (kvg_index(pool))
            kvg_free(pool);
    }
};

// A descriptor of one table held by the test (arrays on the stack).
struct desc {
    // The descriptor points into this object's own f and x, so a plain copy would still refer to
    // the first object's arrays. There is room for 3 fields and 17 indexes, and neither field()
    // nor index() checks that limit.
    tab_desc d{};
    fld_desc f[3]{};
    tab_idx x[17]{};
    desc(const char *path, int kind)
    {
        std::snprintf(d.path, sizeof d.path, "%s", path);
        std::snprintf(d.abbr, sizeof d.abbr, "T");
        std::snprintf(d.title, sizeof d.title, "Title");
        d.kind = uint8_t(kind);
        d.fld = f;
        d.idx = x;
    }
    // Appends a field at the current end of the record. The offset is taken before reclen grows:
    // after a text of 10 bytes with dimension 3, the next field starts at 30.
    void field(const char *name, int kind, int elen, int dim, int dec = 0)
    {
        fld_desc &g = f[d.nfld];
        std::snprintf(g.name, sizeof g.name, "%s", name);
        g.kind = int16_t(kind);
        g.elen = uint8_t(elen);
        g.dim = int16_t(dim);
        g.dec = int16_t(dec);
        g.offset = d.reclen;
        d.reclen += dim * typsize(kind, elen);
        d.nfld++;
    }
    // Adds an index whose parts all name the same field. Field numbers count from 1, so 0 names no
    // field. The returned reference lets a caller alter a part afterwards, to make it wrong on
    // purpose.
    tab_idx &index(const char *name, int field, int nparts = 1)
    {
        tab_idx &i = x[d.nidx++];
        std::snprintf(i.name, sizeof i.name, "%s", name);
        i.nparts = uint16_t(nparts);
        for (int j = 0; j < nparts; j++)
            i.part[j].field = uint16_t(field);
        return i;
    }
};

// Returns the reader's result unchanged: 0 on success, or the error number negated.
int read(const char *name, pooled &p, int *ver = nullptr)
{
    // Without this, err_get() in a failure message could still name an earlier error.
    clrerr();
    return fil_rdfde(&p.d, name, p.pool, ver, "");
}

TEST(Fde, DictionaryMakerTurnsTheFixtureIntoItsDictionary)
{
    folder f;
    f.put("FIL/CLI.srf", datafix::CLI_SRF);
    std::string cmd = std::string(KVL_MKFDE) + " APPL CLI";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string bytes = f.get("FIL/CLI.fde");
    EXPECT_EQ(bytes.size(), 98u);
    // Byte 6 of this mark, the letter L (76), is the version byte; later tests patch it to get
    // other versions.
    EXPECT_EQ(bytes.substr(0, 16), "#<KvlfL>@(#)%I% ");

    pooled p;
    int ver = 0;
    ASSERT_EQ(read("CLI", p, &ver), 0) << err_get().name;
    EXPECT_EQ(ver, FDE_VERSION);
    EXPECT_STREQ(p.d.abbr, "CLI");
    EXPECT_STREQ(p.d.title, "Clients");
    EXPECT_EQ(p.d.kind, DK_DT2);
    EXPECT_EQ(p.d.reclen, 24);
    ASSERT_EQ(p.d.nfld, 2);
    EXPECT_STREQ(p.d.fld[1].name, "NOM");
    EXPECT_EQ(p.d.fld[1].kind, K_STR8);
    // The integer before it takes 4 bytes; the record length of 24 leaves 20 for NOM.
    EXPECT_EQ(p.d.fld[1].offset, 4);
    ASSERT_EQ(p.d.nidx, 1);
    EXPECT_EQ(p.d.idx[0].flags, 1);
    // Parts name fields from 1, while the fld array counts from 0, so this is fld[0].
    EXPECT_EQ(p.d.idx[0].part[0].field, 1);
    EXPECT_EQ(p.d.idx[0].part[0].kind, K_INT);

    // Reading then writing gives back the same bytes.
    ASSERT_EQ(fil_wrfde(&p.d, 0), 0);
    EXPECT_EQ(f.get("FIL/CLI.fde"), bytes);
    char abbr[5];
    ASSERT_EQ(fil_rdabv("CLI", abbr), 0);
    EXPECT_STREQ(abbr, "CLI");
}

TEST(Fde, WideDriversHoldTerminatedStrings)
{
    folder f;
    desc t("ORT", DK_ORA);
    t.field("S", K_STR8, 10, 3);
    t.field("N", K_DEC, 7, 1, 1002);
    // 3 elements of 10 bytes plus 7 for the decimal.
    EXPECT_EQ(t.d.reclen, 37);
    ASSERT_EQ(fil_wrfde(&t.d, 0), 0);
    pooled p;
    ASSERT_EQ(read("ORT", p), 0) << err_get().name;
    EXPECT_EQ(p.d.fld[0].kind, K_STR8Z);
    // Each text element gains a byte for its terminator on reading: 3 * 11 = 33, which is the
    // decimal's new offset, and 33 + 7 = 40.
    EXPECT_EQ(p.d.reclen, 40);
    EXPECT_EQ(p.d.fld[1].offset, 33);
    EXPECT_EQ(p.d.fld[1].dec, 1002);

    // Version 74 reads no decimal formats; 75 reads them.
    ASSERT_EQ(fil_wrfde(&t.d, 1), 0);
    std::string b = f.get("FIL/ORT.fde");
    pooled p75;
    ASSERT_EQ(read("ORT", p75), 0);
    EXPECT_EQ(p75.d.fld[1].dec, 1002);
    // Only the version byte changes. The format is still in the file, so the 0 read below comes
    // from the version alone.
    b[6] = 74;
    f.put("FIL/ORT.fde", b);
    pooled p74;
    ASSERT_EQ(read("ORT", p74), 0);
    EXPECT_EQ(p74.d.fld[1].dec, 0);
}

TEST(Fde, ViewWithEmptyLocationAndTableWithoutIndexes)
{
    folder f;
    desc t("VW", DK_ORA);
    t.d.flags = TD_VIEW;
    t.field("A", K_INT, 0, 1);
    ASSERT_EQ(fil_wrfde(&t.d, 0), 0);
    pooled p;
    ASSERT_EQ(read("VW", p), 0);
    EXPECT_TRUE(p.d.flags & TD_VIEW);
    EXPECT_STREQ(p.d.loc, "");
    EXPECT_EQ(p.d.nidx, 0);
    std::string b = f.get("FIL/VW.fde");
    // The length 4 is passed explicitly because a string built from a plain literal would end at
    // its first zero byte.
    EXPECT_EQ(b.substr(b.size() - 4), std::string("\0\0\0\0", 4)) << "section 3: length 0, count 0";
}

// Files that do not hold together are refused, each with its error.
TEST(Fde, OutsideInputIsChecked)
{
    folder f;
    struct {
        const char *what;
        void (*make)(desc &);
        int patch_at; // byte to change after writing (-1 none)
        int value;
        // Kept positive here; the check below negates it, as the reader returns it.
        int err;
    } cases[] = {
        {"part naming field 0", [](desc &t) { t.index("K", 0); }, -1, 0, 19},
        {"part beyond the fields", [](desc &t) { t.index("K", 3); }, -1, 0, 19},
        {"element beyond the dimension", [](desc &t) { t.index("K", 1).part[0].elem = 1; }, -1, 0, 19},
        {"substring beyond its element",
         [](desc &t) {
             auto &i = t.index("K", 2);
             // B holds 8 bytes, so an end of 9 is one too far.
             i.part[0].end = 9;
         },
         -1, 0, 19},
        {"17 parts",
         [](desc &t) {
             t.index("K", 1, 16);
             // The count is raised by hand after index() has filled 16 parts, so that its loop
             // does not write a 17th.
             t.x[0].nparts = 17;
         },
         -1, 0, 19},
        {"version byte 77", [](desc &) {}, 6, 77, 19},
        {"not a dictionary", [](desc &) {}, 5, 't', 19},
        {"record length not matching", [](desc &) {}, 35, 99, 26},
    };
    for (auto &c : cases) {
        desc t("BAD", DK_DT2);
        t.field("A", K_INT, 0, 1);
        t.field("B", K_STR8, 8, 1);
        c.make(t);
        if (t.x[0].nparts > 16) {
            // The writer refuses it: write 16 parts and patch the count.
            t.x[0].nparts = 16;
            ASSERT_EQ(fil_wrfde(&t.d, 0), 0);
            std::string b = f.get("FIL/BAD.fde");
            // The parts close the file, 16 of 12 bytes each, with their two-byte count just before
            // them. The count is stored high byte first, so 17 goes into the second byte and the
            // first stays 0.
            size_t at = b.size() - 16 * 12 - 2;
            b[at + 1] = 17;
            f.put("FIL/BAD.fde", b);
        } else {
            ASSERT_EQ(fil_wrfde(&t.d, 0), 0) << c.what;
        }
        // Patches go into the finished file, since the writer itself is given a sound descriptor
        // in these cases.
        if (c.patch_at >= 0) {
            std::string b = f.get("FIL/BAD.fde");
            b[size_t(c.patch_at)] = char(c.value);
            f.put("FIL/BAD.fde", b);
        }
        pooled p;
        EXPECT_EQ(read("BAD", p), -c.err) << c.what;
    }
    // Every truncation of a good file is refused, never read past.
    desc t("CUT", DK_DT2);
    t.field("A", K_INT, 0, 1);
    t.index("K", 1);
    ASSERT_EQ(fil_wrfde(&t.d, 0), 0);
    std::string good = f.get("FIL/CUT.fde");
    // Starts with the empty file and stops one byte short of the whole one. Any negative result
    // will do, as the error may differ with the place of the cut.
    for (size_t n = 0; n < good.size(); n++) {
        f.put("FIL/CUT.fde", good.substr(0, n));
        pooled p;
        EXPECT_LT(read("CUT", p), 0) << n;
    }
    pooled none;
    // A dictionary that does not exist has an error of its own, 20, apart from the 19 and 26 of
    // damaged files.
    EXPECT_EQ(read("NONE", none), -20);
}

TEST(Fde, WriterRefusesOverlongHeaderAndNames)
{
    folder f;
    desc t("LONG", DK_DT2);
    t.field("A", K_INT, 0, 1);
    std::string title(250, 'x');
    std::snprintf(t.d.title, sizeof t.d.title, "%s", title.c_str());
    EXPECT_EQ(fil_wrfde(&t.d, 0), -19);
    // A refused write must leave no file behind.
    EXPECT_FALSE(f.exists("FIL/LONG.fde"));
    std::snprintf(t.d.title, sizeof t.d.title, "ok");
    // Twelve characters are still accepted; the source reader's cases below refuse 13.
    std::snprintf(t.f[0].name, sizeof t.f[0].name, "%s", "ABCDEFGHIJKL");
    EXPECT_EQ(fil_wrfde(&t.d, 0), 0);
}

// ---------------------------------------------------------------- sources

std::string srf(const std::string &loc, const std::string &driver, const std::string &fields,
                const std::string &indexes)
{
    // Both fields and indexes must begin with their own count line and end in a newline. A field
    // line holds name, kind, length, dimension and comment, separated by tabs.
    return "#<KvlFL>@(#)1.0.0.0 T\nT\n" + loc + "\n" + driver + "\n" + fields + indexes;
}

TEST(Srf, FieldsLocationsAndKeys)
{
    folder f;
    // The quotes around #V make this a view, and only ABC is kept as its location. The text after
    // the driver's tab ends up in links. In the key, a minus sign marks a descending part.
    f.put("FIL/A.srf", srf("'#VABC'", "3\tcreation text", "2\nI\t3\t0\t1\tcomment\nD\t4\t10.2\t2\t\n",
                           "1\nK\t1\t-D(1)+I\n"));
    pooled p;
    ASSERT_EQ(fil_rdsrf(&p.d, "A", p.pool), 0) << err_get().name;
    EXPECT_TRUE(p.d.flags & TD_VIEW);
    EXPECT_STREQ(p.d.loc, "ABC");
    EXPECT_EQ(p.d.kind, DK_ORA);
    EXPECT_STREQ(reinterpret_cast<char *>(p.d.links), "creation text");
    EXPECT_EQ(p.d.fld[0].kind, K_INT);
    EXPECT_EQ(p.d.fld[1].kind, K_DEC);
    // The length 10.2 is packed as 10 * 100 + 2.
    EXPECT_EQ(p.d.fld[1].dec, 1002);
    EXPECT_EQ(p.d.fld[1].elen, 7);
    // 4 for the integer plus two decimals of 7 bytes.
    EXPECT_EQ(p.d.reclen, 18);
    ASSERT_EQ(p.d.nidx, 1);
    const tab_idx &x = p.d.idx[0];
    // Index kind 1 in the source gives flags 0; kind 2, in the next source, gives 1.
    EXPECT_EQ(x.flags, 0);
    ASSERT_EQ(x.nparts, 2);
    EXPECT_EQ(x.part[0].field, 2);
    EXPECT_EQ(x.part[0].desc, 1);
    // Elements count from 0, so D(1) lies one decimal past D's offset of 4, at 11.
    EXPECT_EQ(x.part[0].off, 4 + 7);
    EXPECT_EQ(x.part[1].desc, 0);

    // Unquoted, "#V" is a location like any other.
    f.put("FIL/B.srf", srf("#VABC", "2", "1\nS\t7\t8\t1\t\n", "1\nK\t2\tS(0)(2,4)\n"));
    pooled q;
    ASSERT_EQ(fil_rdsrf(&q.d, "B", q.pool), 0) << err_get().name;
    EXPECT_FALSE(q.d.flags & TD_VIEW);
    EXPECT_STREQ(q.d.loc, "#VABC");
    EXPECT_EQ(q.d.idx[0].flags, 1);
    // Substring positions count from 1 and include both ends: (2,4) starts at byte offset 1 and is
    // 3 long.
    EXPECT_EQ(q.d.idx[0].part[0].off, 1);
    EXPECT_EQ(q.d.idx[0].part[0].len, 3);
}

TEST(Srf, ErrorsNameWhatIsWrong)
{
    folder f;
    // One A and 16 more make 17 parts, one above the limit.
    std::string parts17 = "A";
    for (int i = 0; i < 16; i++)
        parts17 += "+A";
    // Faults of layout, counts and kinds give 19, while faults inside a key expression have their
    // own numbers. A(2) on a dimension of 2 is refused because its elements are 0 and 1.
    struct {
        const char *what;
        std::string text;
        int err;
    } cases[] = {
        {"17 indexes", srf("", "2", "1\nA\t3\t0\t1\t\n", "17\n"), 19},
        {"17 key parts", srf("", "2", "1\nA\t3\t0\t1\t\n", "1\nK\t0\t" + parts17 + "\n"), 19},
        {"field name of 13", srf("", "2", "1\nABCDEFGHIJKLM\t3\t0\t1\t\n", "0\n"), 19},
        {"driver 4", srf("", "4", "1\nA\t3\t0\t1\t\n", "0\n"), 19},
        {"missing index line", srf("", "2", "1\nA\t3\t0\t1\t\n", "1\n"), 19},
        {"no field", srf("", "2", "0\n", "0\n"), 19},
        {"unknown kind", srf("", "2", "1\nA\t10\t0\t1\t\n", "0\n"), 19},
        {"unknown key field", srf("", "2", "1\nA\t3\t0\t1\t\n", "1\nK\t0\tZ\n"), 6},
        {"element beyond", srf("", "2", "1\nA\t3\t0\t2\t\n", "1\nK\t0\tA(2)\n"), 8},
        {"substring of a number", srf("", "2", "1\nA\t3\t0\t1\t\n", "1\nK\t0\tA(1,2)\n"), 8},
        {"key above 500 bytes", srf("", "2", "1\nS\t7\t250\t2\t\n", "1\nK\t0\tS(0)+S(1)\n"), 55},
        {"wrong kind", "#<KvlVL>@(#)1.0.0.0 T\nT\n", 19},
    };
    for (auto &c : cases) {
        f.put("FIL/E.srf", c.text);
        pooled p;
        clrerr();
        EXPECT_EQ(fil_rdsrf(&p.d, "E", p.pool), -c.err) << c.what;
    }
}

TEST(Srf, ViewText)
{
    folder f;
    std::string text(600, 'v');
    text += "\nend";
    f.put("FIL/V.viw", text);
    pooled p;
    // Created with 16, yet it must end up holding all 604 characters of the view.
    wvar_str *w = wvarstr_new(p.pool, 16);
    ASSERT_NE(w, nullptr);
    // Success is any result that is not negative, not just 0.
    EXPECT_GE(fil_rdviw("V", p.pool, w), 0);
    EXPECT_EQ(wvarstr_len(w), int(text.size()));
    EXPECT_EQ(wvarstr_text(w)[600], u'\n');
}

TEST(Cfg, BlocksAndTheirLookUp)
{
    folder f;
    f.put("FIL/T1.cfg", "#<KvlCL>@(#)1.0.0.0 configuration\n"
                        "# a comment\n"
                        "$ORACLE_T1\n"
                        "  {'tablespace A'}\n"
                        "  {'storage B'}\n"
                        "Return\n"
                        "$ORACLE_EMPTY\n"
                        "Return\n"
                        "$T1\n"
                        "{'plain'}\n"
                        "Return\n");
    pooled p;
    prg_obj o{};
    ASSERT_EQ(cobjinit(&o, 0), 0);
    int root = 0;
    ASSERT_EQ(fil_rdcfg("T1", "FIL", p.pool, &o, &root), 0) << err_get().name;
    ASSERT_GT(root, 0);
    // The directory in the name does not matter: FIL/T1 with the ORA kind finds the block
    // $ORACLE_T1.
    int item = cfgnod("FIL/T1", DK_ORA, &o, root);
    ASSERT_GT(item, 0);
    // There is no falling back to the plain $T1 block when the driver has none of its own.
    EXPECT_EQ(cfgnod("T1", DK_DT2, &o, root), 0);
    // A block without items is reported like one that does not exist.
    EXPECT_EQ(cfgnod("EMPTY", DK_ORA, &o, root), 0);
    // Kind 0 looks for the name without a driver prefix, here $T1.
    EXPECT_GT(cfgnod("T1", 0, &o, root), 0);

    prg_obj req{};
    ASSERT_EQ(cobjinit(&req, 0), 0);
    // The items are gathered as a list in a second object, so the strings below are looked up in
    // req and not in o.
    int head = cfg_items(&o, item, &req);
    ASSERT_GT(head, 0);
    EXPECT_EQ(prg_explen(&req, head), 2);
    const prg_node *first = prg_exp(&req, head);
    const char16_t *t = prg_stu(&req, first->w[2]);
    EXPECT_EQ(std::u16string(t), u"tablespace A");
    prg_free(&req);

    // Statements out of order: error 5 on the line of the offence.
    for (const char *bad : {"{'item'}\n", "$A\n$B\nReturn\n", "$A\n{'x'}\n"}) {
        f.put("FIL/T2.cfg", bad);
        clrerr();
        EXPECT_EQ(fil_rdcfg("T2", "FIL", p.pool, &o, &root), -5) << bad;
    }
    prg_free(&o);
}

} // namespace
