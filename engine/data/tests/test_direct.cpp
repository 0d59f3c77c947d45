// Reads of the engine's own drivers handed to them directly against the
// same reads sent as encoded frames: generated sequences of reads (every
// mode, key ranges with their bounds, filters with every comparison,
// whole loops, counts) run once each way on fresh tables, and every step
// must give the same status, the same error and the same record buffer.
#include <random>
#include <string>
#include <vector>

#include "engine/data/dbreq.h"
#include "engine/data/vtb.h"
#include "lang/cst.h"
#include "lang/kvldefs.h"
#include "lang/var.h"
#include "runtime/obj.h"
#include "txfix.h"

void road() { ASSERT_EQ(fsrint(), 0) << err_get().name; }

namespace {

using txcases::closeall;
using txcases::desc;
using txcases::dictionary;
using txcases::open;
using txcases::srf;

constexpr int NROWS = 40;

// A key image holding one row number (0: the open end).
void rowkey(uint8_t img[500], int n)
{
    std::memset(img, 0, 500);
    img[0] = 1;
    img[1] = pk_kindbyte(K_INT);
    img[2] = 4;
    be_put32(img + 3, uint32_t(n));
}

// What one step left: its status, the error state and the record buffer.
std::string outcome(const char *what, int st, int table)
{
    const tab_desc *d = desc(table);
    std::string s = std::string(what) + " st=" + std::to_string(st) + " err=" + std::to_string(errfirst()) +
                    "/" + err_get().name + " rec=";
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; d && i < d->reclen; i++) {
        s += hex[d->rec[i] >> 4];
        s += hex[d->rec[i] & 15];
    }
    return s;
}

class Direct : public txcases::Txt {
protected:
    // The tables: a packed one (kind 1) and a fixed one (kind 0) with a
    // dead record, both with a number field first; command output (kind 3).
    void files()
    {
        dictionary(f, "PK", srf("PK", 2, "2\nN\t3\t0\t1\t\nS\t7\t12\t1\t\n", "0\n"));
        dictionary(f, "FX", srf("FX", 1, "2\nN\t3\t0\t1\t\nS\t7\t8\t1\t\n", "0\n"));
        std::string fx;
        for (int i = 1; i <= NROWS; i++) {
            uint8_t n[4];
            be_put32(n, uint32_t(i * 7 % 41));
            fx += std::string(reinterpret_cast<char *>(n), 4) + "row" + std::to_string(i) +
                  std::string(5 - std::to_string(i).size(), ' ');
            fx += i == 9 ? '\0' : '\n'; // row 9 is dead
        }
        f.put("FIL/FX.dat", fx);
        f.put("FIL/PK.dat", std::string(4, '\0'));
        int t = open("PK");
        ASSERT_GT(t, 0) << err_get().name;
        tab_desc *d = desc(t);
        for (int i = 1; i <= NROWS; i++) {
            std::memset(d->rec, 0, size_t(d->reclen));
            be_put32(d->rec, uint32_t(i * 13 % 37));
            std::snprintf(reinterpret_cast<char *>(d->rec + 4), 12, "p%d", i);
            ASSERT_EQ(db_write(t), 0) << err_get().name;
        }
        closeall();
    }

    int opencmd()
    {
        static const char names[2][16] = {"X", "Y"};
        open_req q{};
        q.kind = DK_CMD;
        q.fields = names;
        q.nfields = 2;
        std::snprintf(q.name, sizeof q.name, "seq 1 %d | sed 's/$/ v/'", NROWS);
        std::snprintf(q.abbr, sizeof q.abbr, "CMD");
        clrerr();
        int r = opifnot(&q, 1, 1);
        return r < 0 ? r : q.number;
    }

    // A table over two integer arrays of class V (driver kind 6): N holds
    // the same numbers as the packed table, M the row numbers.
    int openarr()
    {
        static bool made = false;
        const char *names[2] = {"DIRN", "DIRM"};
        for (int a = 0; !made && a < 2; a++) {
            EXPECT_EQ(varcreate1(langfix::cls_v, names[a], K_INT, 0, NROWS), 0);
            var_desc *v = nullptr;
            EXPECT_GE(varlookup(langfix::cls_v, names[a], &v), 0);
            int sizes[1], lowers[1];
            give_vrange(v, sizes, lowers, 1);
            for (int i = 0; i < NROWS; i++) {
                langfix::val x;
                langfix::setint(&x, a == 0 ? (i + 1) * 13 % 37 : i + 1);
                int16_t idx = int16_t(lowers[0] + i);
                EXPECT_GE(varput(v, &idx, 1, &x), 0);
            }
        }
        made = true;
        arg_ent args[3] = {};
        fld_desc fld[2] = {};
        for (int a = 0; a < 2; a++) {
            var_desc *v = nullptr;
            EXPECT_GE(varlookup(langfix::cls_v, names[a], &v), 0);
            EXPECT_GE(slicefill(v, nullptr, nullptr, 0, &args[a]), 0);
            fld[a].kind = K_INT;
            fld[a].dim = 1;
            std::snprintf(fld[a].name, sizeof fld[a].name, "%s", a == 0 ? "N" : "M");
        }
        open_req q{};
        q.kind = DK_ARR;
        q.vfld = fld;
        q.nfields = 2;
        q.args = int16_t(vtb_argreg(kvg_defpool(), args, 3));
        std::snprintf(q.name, sizeof q.name, "tmpname");
        std::snprintf(q.abbr, sizeof q.abbr, "ARR");
        clrerr();
        int r = opifnot(&q, 1, 1);
        return r < 0 ? r : q.number;
    }

    // One generated sequence over table `which` (0 packed, 1 fixed,
    // 2 command output, 3 arrays), every outcome in order.
    std::vector<std::string> run(int which, unsigned seed, bool direct)
    {
        db_setdirect(direct ? 1 : 0);
        std::vector<std::string> out;
        int t = which == 0 ? open("PK") : which == 1 ? open("FX") : which == 2 ? opencmd() : openarr();
        EXPECT_GT(t, 0) << err_get().name;
        if (t <= 0)
            return out;
        tab_desc *d = desc(t);
        prg_obj o{};
        EXPECT_EQ(cobjinit(&o, 0), 0);
        int filt = 0;
        std::mt19937 g(seed);
        auto pick = [&g](int n) { return int(g() % unsigned(n)); };
        uint8_t lo[500], hi[500], key[500];
        for (int k = 0; k < 300; k++) {
            if (pick(4) == 0)
                clrerr(); // else the last step's error stays pending
            char what[96];
            int st;
            switch (pick(10)) {
            case 0:
            case 1:
            case 2: { // one read: mode 0..7, range and status-only flags
                int mode = pick(8), index = pick(6) == 0 ? 1 : 0;
                int flags = (pick(3) == 0 ? RD_RANGE : 0) | (pick(6) == 0 ? RD_STATUS : 0);
                rowkey(key, pick(NROWS + 2));
                std::snprintf(what, sizeof what, "read mode=%d index=%d flags=%#x", mode, index, flags);
                st = rd_reco1(t, index, 0, pick(3), mode, mode > 4 ? key : nullptr, flags, 0);
                break;
            }
            case 3:
            case 4: { // a key range: bounds inside, outside, open, crossed
                int a = pick(NROWS + 4), b = pick(NROWS + 4), index = pick(8) == 0 ? 1 : 0;
                int parts = pick(5) == 0 ? 2 : 1;
                rowkey(lo, a);
                rowkey(hi, b);
                std::snprintf(what, sizeof what, "range %d..%d index=%d parts=%d", a, b, index, parts);
                st = rd_range(t, index, 0, parts, lo, hi, 7, pick(50), 0);
                break;
            }
            case 5: { // a filter on the number field: every comparison
                static const int ops[] = {EV_GT, EV_GE, EV_LT, EV_LE, EV_EQ, EV_NE};
                if (which == 2 || filt) {
                    std::snprintf(what, sizeof what, "dropfilt %d", filt);
                    st = filt ? db_dropfilt(d, filt) : db_count(t, 1);
                    filt = 0;
                    break;
                }
                int op = ops[pick(6)], v = pick(41);
                int fn = addexp(&o, N_FIELD, d->channel * 256 + d->hdl, 0, 0, K_INT, 0);
                val_rec c{};
                c.kind = K_INT;
                c.integer = v;
                int node = addexp(&o, op, 0, fn, stfcst(&o, &c), 0, 0);
                std::snprintf(what, sizeof what, "setfilt op=%d v=%d", op, v);
                st = filt = db_setfilt(d, &o, node);
                break;
            }
            case 6: { // a whole loop from the first record
                std::string all;
                int n = 0;
                for (st = rd_reco1(t, 0, 0, 0, 0, nullptr, 0, 0); st == 0 && n <= NROWS;
                     st = rd_reco1(t, 0, 0, 0, 2, nullptr, 0, 0), n++)
                    all += outcome("", st, t);
                std::snprintf(what, sizeof what, "loop %d rows", n);
                out.push_back(all);
                break;
            }
            case 7: { // a range walked to its end
                int a = pick(NROWS), b = a + pick(10);
                rowkey(lo, a);
                rowkey(hi, b);
                std::string all;
                int n = 0;
                for (st = rd_range(t, 0, 0, 1, lo, hi, 7, 0, 0); st == 0 && n <= NROWS;
                     st = rd_reco1(t, 0, 0, 0, 2, nullptr, RD_RANGE, 0), n++)
                    all += outcome("", st, t);
                std::snprintf(what, sizeof what, "range loop %d..%d: %d rows", a, b, n);
                out.push_back(all);
                break;
            }
            case 8:
                std::snprintf(what, sizeof what, "count");
                st = db_count(t, pick(2));
                break;
            default: { // keep the origin text, or a long one
                std::snprintf(db_origin(), 256, "%s", pick(2) ? "caller" : std::string(240, '\xe9').c_str());
                rowkey(lo, pick(NROWS));
                rowkey(hi, pick(NROWS + 4));
                std::snprintf(what, sizeof what, "range keeping the origin");
                st = rd_range(t, 0, 0, 1, lo, hi, 7, 0, 1);
                break;
            }
            }
            out.push_back(outcome(what, st, t));
        }
        // A read of a handle the driver no longer has open (closed on the
        // driver's side alone): its error, whichever way it goes.
        db_closetab(d);
        clrerr();
        out.push_back(outcome("read after the driver's close", rd_reco1(t, 0, 0, 0, 0, nullptr, 0, 0), t));
        out.push_back(outcome("range after the driver's close", rd_range(t, 0, 0, 1, lo, hi, 7, 0, 0), t));
        prg_free(&o);
        closeall();
        db_setdirect(1);
        return out;
    }

    void compare(int which)
    {
        files();
        for (unsigned seed = 1; seed <= 6; seed++) {
            std::vector<std::string> a = run(which, seed * 7919 + unsigned(which), true);
            std::vector<std::string> b = run(which, seed * 7919 + unsigned(which), false);
            ASSERT_EQ(a.size(), b.size()) << "seed " << seed;
            for (size_t i = 0; i < a.size(); i++)
                ASSERT_EQ(a[i], b[i]) << "table " << which << " seed " << seed << " step " << i;
            ASSERT_GE(a.size(), 2u);
            EXPECT_NE(a[a.size() - 2].find("st=-20 err=20"), std::string::npos) << a[a.size() - 2];
        }
    }
};

TEST_F(Direct, PackedTextTable) { compare(0); }

TEST_F(Direct, FixedTextTableWithADeadRecord) { compare(1); }

TEST_F(Direct, CommandOutput) { compare(2); }

TEST_F(Direct, Arrays) { compare(3); }

} // namespace
