// Text tables served in-process (the engine's own drivers on the in-process
// channels), and the open-table table with table opening over them: reuse
// of cached tables, levels and abbreviations, the bound kvlmto.
#include <fcntl.h>

#include "engine/data/txtab.h"
#include "lang/kvldefs.h"
#include "lang/kw.h"
#include "lang/var.h"
#include "runtime/obj.h"
#include "txcases.h"

void road() { ASSERT_EQ(fsrint(), 0) << err_get().name; }

namespace {

using txcases::dictionary;
using txcases::open;
using txcases::srf;

class Otab : public txcases::Txt {
protected:
    void table(const char *name, const char *abbr)
    {
        dictionary(f, name, srf(abbr, 2, "1\nN\t3\t0\t1\t\n", "0\n"));
        f.put(std::string("FIL/") + name + ".dat", std::string(4, '\0'));
    }
    void TearDown() override
    {
        txcases::Txt::TearDown();
        kvlmto_set(OTAB_INIT);
    }
};

TEST_F(Otab, CachedTablesAreReopenedWithoutDictionaryOrServerOpen)
{
    table("CLI", "CLI");
    int t = open("CLI");
    ASSERT_GT(t, 0);
    int opened = db_opencount();
    ASSERT_EQ(tab_release(0, 0, 1, -1), 0);
    EXPECT_EQ(tab_ent(t)->level, 0);
    EXPECT_EQ(tab_byabv("CLI"), 0) << "a cached table is not open";
    // Without its dictionary the table can only come from the cache (the
    // abbreviation given, nothing needs the dictionary's header).
    std::remove((f.dir + "/FIL/CLI.fde").c_str());
    EXPECT_EQ(open("CLI", 1, "CLI"), t);
    EXPECT_EQ(db_opencount(), opened);
    EXPECT_EQ(tab_byabv("CLI"), t);
    // Freed for good, it is closed on its server.
    ASSERT_EQ(tab_release(t, 1, 0, -1), 0);
    EXPECT_EQ(db_opencount(), opened - 1);
    EXPECT_EQ(tab_isopen(t), 0u);
    for (int p : {1, 2, 4, 8, 9})
        EXPECT_EQ(tab_prop(t, p), 0) << p;
}

// A table's fields are the variables of its record class, its properties
// those of its variable class; the variables by table number read free
// slots as empty.
TEST_F(Otab, ClassesOfAnOpenTable)
{
    dictionary(f, "CLI", datafix::CLI_SRF);
    f.put("FIL/CLI.dat", std::string(4, '\0'));
    int t = open("CLI");
    ASSERT_GT(t, 0) << err_get().name;
    tab_desc *d = txcases::desc(t);
    langfix::val v;
    langfix::settext(&v, "Dupont");
    ASSERT_EQ(varputn(d->recclass, "NOM", 0, &v), 0) << err_get().name;
    EXPECT_STREQ(reinterpret_cast<char *>(d->rec + 4), "Dupont") << "the record is the class's data";
    langfix::val code;
    langfix::setint(&code, 42);
    ASSERT_EQ(varputn(d->recclass, "CODE", 0, &code), 0);
    ASSERT_EQ(db_write(t), 0);
    EXPECT_EQ(tab_byclass(d->varclass), t);

    // Subscripts count from 0, as for every array of the variable layer.
    auto get = [&](int kw, int index = -1) {
        langfix::val r;
        var_desc *vd = varneed(d->varclass, kwcode(KW_SYSV, kw));
        EXPECT_NE(vd, nullptr) << kw;
        int16_t idx[1] = {int16_t(index)};
        int rc = vd ? varget(vd, idx, index >= 0 ? 1 : 0, &r) : -1;
        return rc < 0             ? "err " + std::to_string(-rc)
               : r->kind == K_STR ? langfix::text(&r)
                                  : std::to_string(r->integer);
    };
    EXPECT_EQ(get(SV_NBZON), "2");
    EXPECT_EQ(get(SV_NBIND), "1");
    EXPECT_EQ(get(SV_TAIREC), "24");
    EXPECT_EQ(get(SV_CURRIND), "1");
    EXPECT_EQ(get(SV_KEYNAME, 0), "CLE");
    EXPECT_EQ(get(SV_KEYUNIQ, 0), "1");
    EXPECT_EQ(get(SV_KEYLEN, 0), "8") << "4 + 4 for the integer part";
    EXPECT_EQ(get(SV_KVLFNAME, 1), "NOM");
    EXPECT_EQ(get(SV_KVLFNAME, 2), "err 8");
    clrerr();
    // currind accepts 0 to the active index count.
    var_desc *ci = varneed(d->varclass, kwcode(KW_SYSV, SV_CURRIND));
    langfix::val two;
    langfix::setint(&two, 2);
    EXPECT_EQ(varput(ci, nullptr, 0, &two), -50);
    EXPECT_EQ(get(SV_CURRIND), "1");
    var_desc *nz = varneed(d->varclass, kwcode(KW_SYSV, SV_NBZON));
    EXPECT_EQ(varput(nz, nullptr, 0, &two), -62);

    // By table number, through the system variables.
    clrerr();
    auto sys = [](int kw, int n) {
        langfix::val r;
        var_desc *vd = varneed(sysv_class(), kwcode(KW_SYSV, kw));
        int16_t idx[1] = {int16_t(n)};
        int rc = vd ? varget(vd, idx, 1, &r) : -1;
        return rc < 0             ? "err " + std::to_string(-rc)
               : r->kind == K_STR ? langfix::text(&r)
                                  : std::to_string(r->integer);
    };
    EXPECT_EQ(sys(SV_FILEABRE, t), "CLI");
    EXPECT_EQ(sys(SV_TAIREC, t), "24");
    EXPECT_NE(sys(SV_FILENAME, t).find("CLI"), std::string::npos);
    EXPECT_EQ(sys(SV_FILENAME, 200), "");
    EXPECT_EQ(sys(SV_TAIREC, 200), "0");
    EXPECT_EQ(errfirst(), 0) << "free slots read without an error";

    // Reused by name, the record is cleared.
    ASSERT_EQ(tab_release(0, 0, 1, -1), 0);
    EXPECT_EQ(open("CLI"), t);
    EXPECT_EQ(d->rec[4], 0);
}

// A command's output opened as a table: one text field per given name,
// served by the in-process command-output driver; never cached.
TEST_F(Otab, CommandOutputTables)
{
    static const char names[2][16] = {"X", "Y"};
    open_req q{};
    q.kind = DK_CMD;
    q.fields = names;
    q.nfields = 2;
    std::snprintf(q.name, sizeof q.name, "printf 'a b\\nc d\\n'");
    std::snprintf(q.abbr, sizeof q.abbr, "CMD");
    ASSERT_EQ(opifnot(&q, 1, 1), 0) << err_get().name;
    int t = q.number;
    tab_desc *d = txcases::desc(t);
    EXPECT_EQ(d->reclen, 510);
    std::string seen;
    for (int st = rd_reco1(t, 0, 0, 0, 0, nullptr, 0, 0); st == 0;
         st = rd_reco1(t, 0, 0, 0, 2, nullptr, 0, 0))
        seen += std::string(reinterpret_cast<char *>(d->rec)) + reinterpret_cast<char *>(d->rec + 255) + ";";
    EXPECT_EQ(seen, "ab;cd;");
    EXPECT_EQ(db_count(t, 0), -26);
    EXPECT_STREQ(err_get().name, "nbrecord");
    ASSERT_EQ(tab_release(0, 0, 1, -1), 0);
    EXPECT_EQ(tab_isopen(t), 0u);
}

TEST_F(Otab, IndexAccessors)
{
    dictionary(f, "IX", srf("IX", 2, "2\nCODE\t3\t0\t1\t\nNOM\t7\t20\t1\t\n", "1\nK\t2\t-CODE+NOM(2,4)\n"));
    f.put("FIL/IX.dat", std::string(4, '\0'));
    int t = open("IX");
    ASSERT_GT(t, 0);
    tab_desc *d = txcases::desc(t);
    int kind = 0, len = 0;
    ASSERT_EQ(key_parttype(t, 1, 2, &kind, &len), 0);
    EXPECT_EQ(kind, K_STR8);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(key_parttype(t, 1, 3, &kind, &len), -55);
    EXPECT_STREQ(err_get().name, "K");
    EXPECT_EQ(key_nparts(t, 2), -21);
    char name[13];
    ASSERT_EQ(key_partfld(t, 1, 2, name), 0);
    EXPECT_STREQ(name, "NOM");
    EXPECT_EQ(key_partdir(t, 1, 1), 1);
    EXPECT_EQ(key_partdir(t, 1, 2), 0);
    langfix::val v;
    langfix::settext(&v, "XYZ");
    ASSERT_EQ(key_partval(t, 1, 2, &v), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(d->rec + 4), 4), std::string("\0XYZ", 4));
    const fld_desc *fd = nullptr;
    ASSERT_EQ(gt_vsk(d, (t << 8) | 2, &fd), 0) << "the base table's own field";
    EXPECT_STREQ(fd->name, "NOM");
    EXPECT_EQ(gt_vsk(d, ((t + 1) << 8) | 2, &fd), -26);
}

// A selection image unpacks into the fields it names; one that is too short
// is refused.  Text tables keep no selection: their reads stay whole.
TEST_F(Otab, SelectionImages)
{
    dictionary(f, "CLI", datafix::CLI_SRF);
    f.put("FIL/CLI.dat", std::string(4, '\0'));
    int t = open("CLI");
    ASSERT_GT(t, 0);
    tab_desc *d = txcases::desc(t);
    prg_obj o{};
    ASSERT_EQ(cobjinit(&o, 0), 0);
    int srv = tab_srvhdl(t);
    int nom = addexp(&o, N_FIELD, srv, 4, 20, K_STR8, 0);
    int code = addexp(&o, N_FIELD, srv, 0, 0, K_INT, 0);
    int other = addexp(&o, N_FIELD, srv + 1, 0, 0, K_INT, 0);
    prg_exp(&o, nom)->w[5] = uint16_t(other);
    prg_exp(&o, other)->w[5] = uint16_t(code);
    std::string image = std::string("Martin") + std::string(14, '\0') + std::string("\0\0\0\x2a", 4);
    ASSERT_EQ(sb2cb(t, &o, nom, reinterpret_cast<const uint8_t *>(image.data()), int(image.size())), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(d->rec + 4), "Martin");
    EXPECT_EQ(be_get32(d->rec), 42u);
    EXPECT_EQ(sb2cb(t, &o, nom, reinterpret_cast<const uint8_t *>(image.data()), 22), -19);

    ASSERT_EQ(tab_crsel(t, &o, 1), 0);
    EXPECT_EQ(d->sel, nullptr);
    be_put32(d->rec, 7);
    ASSERT_EQ(db_write(t), 0);
    EXPECT_EQ(rd_reco1(t, 0, 0, 0, 0, nullptr, 0x10, 0), 0);
    EXPECT_EQ(be_get32(d->rec), 7u);
    prg_free(&o);
}

// A description opened under an alias is a table of its own.
TEST_F(Otab, DescriptionUnderAnAlias)
{
    table("CLI", "CLI");
    int a = open("CLI");
    ASSERT_GT(a, 0);
    pool_hdl tmp = kvg_newpool(nullptr, nullptr);
    tab_desc d;
    ASSERT_EQ(fil_rdfde(&d, "CLI", tmp, nullptr, ""), 0);
    d.channel = uint16_t(srv_open(d.kind, ""));
    pool_hdl pool = tab_pool();
    int n = a + 1;
    ASSERT_EQ(fil_ld(&d, pool, n, "ALI", 0, 1), 0) << err_get().name;
    EXPECT_EQ(tab_byabv("ALI"), n);
    EXPECT_EQ(tab_byabv("CLI"), a);
    be_put32(txcases::desc(n)->rec, 9);
    EXPECT_EQ(db_write(n), 0);
    EXPECT_EQ(db_count(n, 0), 1);
    pool_hdl other = tab_pool();
    EXPECT_EQ(fil_ld(&d, other, n, "ALI", 0, 1), -28) << "the slot is in use";
    kvg_free(other);
    kvg_free(tmp);
}

TEST_F(Otab, AbbreviationsByLevel)
{
    table("ABC", "ABC");
    int a = open("ABC", 2);
    ASSERT_GT(a, 0);
    EXPECT_EQ(open("ABC", 2), -28);
    int b = open("ABC", 3);
    ASSERT_GT(b, 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(tab_byabv("ABC"), b);
    // Releasing level 3 and deeper caches b and leaves a open.
    ASSERT_EQ(tab_release(0, 0, 3, -1), 0);
    EXPECT_EQ(tab_byabv("ABC"), a);
    // The cached one is reused at level 5.
    EXPECT_EQ(open("ABC", 5), b);
    EXPECT_EQ(tab_ent(b)->level, 5);
    // A table cached with its level kept, reopened deeper, keeps its level.
    table("KEEP", "KEEP");
    int k = open("KEEP", 2);
    ASSERT_GT(k, 0);
    ASSERT_EQ(tab_release(k, -1, 0, -1), 0);
    EXPECT_EQ(open("KEEP", 5), k);
    EXPECT_EQ(tab_ent(k)->level, 2);
    open_req none{};
    std::snprintf(none.abbr, sizeof none.abbr, "XYZ");
    EXPECT_EQ(opifnot(&none, 1, 1), -20);
}

TEST_F(Otab, TheBoundKvlmto)
{
    EXPECT_EQ(kvlmto_get(), OTAB_INIT);
    ASSERT_EQ(kvlmto_set(300), 0);
    EXPECT_EQ(kvlmto_get(), 255);
    ASSERT_EQ(kvlmto_set(3), 0);
    open_req many[4]{};
    EXPECT_EQ(opifnot(many, 4, 1), -29);
    const char *names[] = {"T1", "T2", "T3", "T4"};
    int n[4];
    for (int i = 0; i < 3; i++) {
        table(names[i], names[i]);
        n[i] = open(names[i]);
        ASSERT_GT(n[i], 0);
    }
    table("T4", "T4");
    EXPECT_EQ(open("T4"), -29) << "three open tables fill the bound";
    ASSERT_EQ(tab_release(0, 0, 1, -1), 0);
    int t4 = open("T4");
    EXPECT_EQ(t4, n[0]) << "the first cached table is evicted";
    EXPECT_EQ(tab_isopen(n[1]) != 0, true);
    // Lowering the bound frees cached tables above it, refuses open ones.
    EXPECT_EQ(open("T2", 1, "T2"), n[1]);
    EXPECT_EQ(kvlmto_set(1), -29);
    EXPECT_EQ(kvlmto_get(), 3);
    ASSERT_EQ(tab_release(0, 0, 1, -1), 0);
    ASSERT_EQ(kvlmto_set(1), 0);
    EXPECT_EQ(tab_isopen(n[1]), 0u);
    EXPECT_EQ(tab_isopen(n[2]), 0u);
}

} // namespace

namespace {

int begins[DRV_NKIND];
template <int K> int count_begin(rq_call *)
{
    begins[K]++;
    return 0;
}

// Transactions reach every in-process database channel but the ".dat"
// driver's; ending the servers leaves the in-process drivers serving.
TEST_F(Otab, BroadcastAndEndOfTheInProcessChannels)
{
    rq_slot saved[DRV_NKIND][DRV_NSLOT];
    constexpr rq_slot counters[DRV_NKIND] = {count_begin<0>, count_begin<1>, count_begin<2>, count_begin<3>,
                                             count_begin<4>, count_begin<5>, count_begin<6>};
    for (int k = 0; k < DRV_NKIND; k++) {
        std::memcpy(saved[k], drv_row(k), sizeof saved[k]);
        rq_slot row[DRV_NSLOT];
        std::memcpy(row, saved[k], sizeof row);
        row[DRV_BEGIN] = counters[k];
        drv_reg(k, row);
    }
    uint8_t begin[2] = {0, 3};
    EXPECT_EQ(db_bcast(begin, 2), 0);
    for (int k = 0; k < DRV_NKIND; k++)
        drv_reg(k, saved[k]);
    EXPECT_EQ(begins[DK_DAT], 0);
    EXPECT_EQ(begins[DK_DT2], 1);
    EXPECT_EQ(begins[DK_CMD], 1);
    EXPECT_EQ(begins[DK_ARR], 1);

    table("AFT", "AFT");
    srv_endall();
    int t = open("AFT");
    ASSERT_GT(t, 0) << err_get().name;
    be_put32(txcases::desc(t)->rec, 5);
    EXPECT_EQ(db_write(t), 0);
    EXPECT_EQ(db_count(t, 0), 1);
}

} // namespace

namespace {

// An open that runs out of memory at any of its allocations leaves no
// handle entered and no descriptor open.
TEST_F(Otab, OpenWithoutMemoryLeavesNothing)
{
    dictionary(f, "CLI", datafix::CLI_SRF);
    f.put("FIL/CLI.dat", std::string(4, '\0'));
    fld_desc fld[2] = {};
    fld[0].kind = K_INT;
    fld[0].dim = 1;
    std::snprintf(fld[1].name, sizeof fld[1].name, "NOM");
    fld[1].kind = K_STR8;
    fld[1].elen = 20;
    fld[1].dim = 1;
    fld[1].offset = 4;
    auto fds = [] {
        int n = 0;
        for (int fd = 0; fd < 1024; fd++)
            if (fcntl(fd, F_GETFD) >= 0)
                n++;
        return n;
    };
    int before = fds();
    for (long n = 1;; n++) {
        drv_open q{};
        q.pool = kvg_newpool(nullptr, nullptr);
        q.flags = 8;
        std::snprintf(q.name, sizeof q.name, "CLI");
        q.nfld = 2;
        q.fld = fld;
        q.reclen = 24;
        rq_call c{};
        c.rec = &q;
        kvg_failat(n);
        int h = txt_slots(1)[2](&c);
        kvg_failat(0);
        if (h > 0) {
            rq_call cc{};
            cc.handle = h;
            EXPECT_EQ(txt_slots(1)[21](&cc), 0);
            break;
        }
        ASSERT_EQ(h, -31) << n;
        for (int k = 1; k <= 255; k++)
            EXPECT_EQ(tab_get(k), nullptr) << n;
        EXPECT_EQ(fds(), before) << n;
        if (kvg_index(q.pool))
            kvg_free(q.pool);
    }
}

} // namespace

namespace {

// Opening a table by name runs out of memory at each of its allocations in
// turn: the error is 31 and nothing stays open, on the table's server
// neither.
TEST_F(Otab, OpenByNameWithoutMemory)
{
    dictionary(f, "CLI", datafix::CLI_SRF);
    f.put("FIL/CLI.dat", std::string(4, '\0'));
    int opened = db_opencount();
    for (long n = 1;; n++) {
        open_req q{};
        std::snprintf(q.name, sizeof q.name, "CLI");
        std::snprintf(q.abbr, sizeof q.abbr, "CLI");
        clrerr();
        kvg_failat(n);
        int r = opifnot(&q, 1, 1);
        kvg_failat(0);
        if (r == 0) {
            EXPECT_EQ(db_opencount(), opened + 1);
            break;
        }
        ASSERT_EQ(r, -31) << n << " " << err_get().name;
        EXPECT_EQ(tab_byabv("CLI"), 0) << n;
        EXPECT_EQ(db_opencount(), opened) << n;
        ASSERT_LT(n, 400);
    }
}

} // namespace
