/*
 * Writes and loads compiled program objects, comparing the bytes on disk with a hand-built image
 * and checking that altered images are refused. worked_bytes() is what prg_write() must produce
 * for the object from build_worked(); other tests patch, cut or splice a copy, store it with
 * spit() and pass it to load(). Further tests drive the header, node packing and section frame
 * functions directly. An object goes through fresh() before it is filled or loaded. After a good
 * load the test frees it with prg_free(); after a refused one the loader has already released its
 * pool.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/dec.h"
#include "runtime/err.h"
#include "runtime/kvf.h"
#include "runtime/mem.h"
#include "runtime/obj.h"
#include "runtime/objfile.h"
#include "runtime/path.h"

namespace {

using bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector, so missing output shows up as a failed
// comparison or size check in the caller.
bytes slurp(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// is complete before a test loads it. An existing file is truncated, which lets loops reuse one
// name.
void spit(const std::string &p, const bytes &b)
{
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The result is built in a vector of its own, so a caller may pass in the very vector it assigns
// the result to, as the decimal test does with b.
bytes cat(std::initializer_list<bytes> parts)
{
    bytes r;
    for (const bytes &p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

// Leaves out the terminating zero, and cuts a literal at the first zero byte inside it.
bytes text(const char *s) { return bytes(s, s + std::strlen(s)); }

// The worked object: kind t, sub-kind L, no version, text "demo", entry 1.
bytes worked_bytes()
{
    bytes z17(17, 0);
    // The text line takes 21 bytes and the binary header 8, so the sections start at offset 29.
    // Each section opens with a big-endian 16-bit data length and a 16-bit count that includes
    // slot 0: two nodes give count 3, and an empty table still stores one zero slot. The exp
    // length 0x13 is 19: 5 bytes for slot 0, 5 for node 302 and 9 for node 258. Offsets in the
    // tests below are summed from these sizes, so a change here must be carried over to them.
    return cat({
        text("#<KvltL>@(#)%I% demo\n"),
        {0, 0, 0, 0, 0, 11, 0, 1},
        {0x00, 0x13, 0x00, 0x03, 0,    0,    0,    0,    0,    0x01, 0x2E, 0x00,
         0x01, 0x00, 0x01, 0x02, 0x00, 0x00, 0xE8, 0x03, 0x04, 0x01, 0x05}, // exp
        {0, 8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 5},                               // int
        {0, 0x11, 0, 1},
        z17,                                               // dcb
        {0, 2, 0, 1, 0, 0},                                // stu
        {0, 1, 0, 1, 0},                                   // ide
        {0, 4, 0, 1, 0, 0, 0, 0},                          // cla
        {0, 4, 0, 1, 0, 0, 0, 0},                          // cid
        {0, 5, 0, 1, 0, 0, 0, 0, 0},                       // ins
        {0, 4, 0, 1, 0, 0, 0, 0},                          // lab
        {0, 4, 0, 1, 0, 0, 0, 0},                          // ist
        {0, 12, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, // est
    });
}

// Gives each test a directory of its own and an empty object o, and wraps the path handling so
// that tests can work with plain strings.
class ObjFileTest : public ::testing::Test {
protected:
    std::string dir;
    prg_obj o{};
    // Runs once for the suite, before the first SetUp(), because fresh() needs the memory pools to
    // be initialised.
    static void SetUpTestSuite()
    {
        Ini_malloc(4096, 2);
        kvf_setspare("/dev/null");
    }
    void SetUp() override
    {
        // mkdtemp() replaces the X characters in place, so the template must be a writable array;
        // dir keeps a copy that outlives it.
        char tmpl[] = "/tmp/kvlobjXXXXXX";
        dir = mkdtemp(tmpl);
        ASSERT_EQ(kvf_reserve(16), 0);
        clrerr();
        fresh(o);
    }
    void TearDown() override
    {
        // The handle of a released pool no longer equals what kvg_curhdl() returns for it. The
        // test therefore frees o only while its pool is live, and skips it when set-up stopped
        // before fresh() and the handle is still 0.
        if (o.pool && kvg_curhdl(o.pool) == o.pool)
            prg_free(&o);
        kvf_reserve(0);
        std::system(("rm -rf " + dir).c_str());
    }
    // Overwrites the object without releasing anything, so the pool of an earlier use must already
    // be gone, through prg_free() or a refused load. The pool handle is set before prg_init() runs
    // on the object.
    static void fresh(prg_obj &p)
    {
        std::memset(static_cast<void *>(&p), 0, sizeof p);
        p.pool = kvg_newpool(nullptr, nullptr);
        prg_init(&p);
    }
    std::string file(const char *name) { return dir + "/" + name; }
    path_desc pd(const std::string &p)
    {
        path_desc d;
        path_parse(&d, p.c_str());
        return d;
    }
    // Opens through the runtime's file layer, whose handles the header and section functions take.
    // The caller closes the handle with kvf_close().
    int open(const std::string &p, const char *mode)
    {
        path_desc d = pd(p);
        return kvf_open(kvg_defpool(), &d, mode);
    }
    // Fills p with the content that worked_bytes() encodes. In the second node 3 and 4 pack into
    // one byte each while 0x0105 needs two, so both widths appear in the image.
    void build_worked(prg_obj &p)
    {
        p.entry = 1;
        addexp(&p, 302, 1, 0, 0, 0, 0);
        addexp(&p, 258, 0, 3, 4, 0, 0x0105);
        stfint(&p, 5);
    }
    // Loads p with minimum 11 and kind 't'; the result.
    int load(prg_obj &p, const std::string &path, int minfmt = 11, int kind = 't')
    {
        path_desc d = pd(path);
        return obj_load(&p, &d, minfmt, kind);
    }
};

} // namespace

TEST_F(ObjFileTest, WorkedObjectByteForByteAndBack)
{
    build_worked(o);
    path_desc d = pd(file("demo"));
    ASSERT_EQ(prg_write(&d, &o, 't', 'L', "demo", ""), 0);
    EXPECT_EQ(slurp(file("demo")), worked_bytes());

    // A separate object with its own pool, so the values checked below can have come only from the
    // file.
    prg_obj r;
    fresh(r);
    ASSERT_EQ(load(r, file("demo")), 0) << err_get().name;
    EXPECT_EQ(r.entry, 1);
    EXPECT_EQ(r.kind, 't');
    ASSERT_EQ(r.t_exp.count, 2);
    EXPECT_EQ(std::memcmp(prg_exp(&r, 1), prg_exp(&o, 1), 24), 0);
    EXPECT_EQ(r.t_int.count, 1);
    EXPECT_EQ(prg_int(&r, 1), 5);
    EXPECT_EQ(prg_ist(&r, 0)->line, 1); // the header lines of the file read
    EXPECT_EQ(r.t_est.count, 0);        // positions of expressions stay in the archive
    EXPECT_STREQ(r.name, d.text);
    prg_free(&r);
}

// Puts at least one entry into each table, so that each section carries real data through the
// write and the load.
TEST_F(ObjFileTest, FullObjectRoundTrip)
{
    build_worked(o);
    dec_num d{};
    strdcb(&d, "-12.5");
    stfdcb(&o, &d);
    stfstu(&o, u"h\u00e9");
    stfide(&o, "VAR");
    cla_ent c{7, 1};
    addcla(&o, &c);
    cid_ent ci{};
    ci.cls = 1;
    ci.name = 1;
    ci.cache[0] = 9; // not stored
    addcid(&o, &ci);
    // The operands mix values that need two bytes (0xFFFF, 0xABCD, and 0x0100 with its zero low
    // byte) with 0x00FF, which fits in one, and 0. A lost high byte or swapped order would show in
    // the 12-byte comparison below.
    int i1 = addins(&o, 0x100, 0xFFFF, 0x0100, 0x00FF, 0xABCD, 0);
    addlab(&o, 4, i1);
    pos_ent p{12, 3};
    gc_add(&o.t_ist, &p, 1);
    gc_add(&o.t_est, &p, 1);
    path_desc pth = pd(file("full"));
    ASSERT_EQ(prg_write(&pth, &o, 't', 'L', "x", "TAG"), 0);

    prg_obj r;
    fresh(r);
    ASSERT_EQ(load(r, file("full")), 0);
    EXPECT_EQ(dcbcmp(prg_dcb(&r, 1), &d), 0);
    // The two characters became entries 1 and 2; the second has a code above 0x7F and must come
    // back as the same 16-bit unit.
    EXPECT_EQ(prg_stu(&r, 2)[0], u'\u00e9');
    EXPECT_STREQ(prg_ide(&r, 1), "VAR");
    EXPECT_EQ(prg_cla(&r, 1)->code, 7);
    EXPECT_EQ(prg_cid(&r, 1)->cache[0], 0);
    EXPECT_EQ(std::memcmp(prg_ins(&r, 1), prg_ins(&o, 1), 12), 0);
    EXPECT_EQ(static_cast<lab_ent *>(gc_elem(&r.t_lab, 1))->node, i1);
    EXPECT_EQ(prg_ist(&r, 1)->line, 12);
    prg_free(&r);
}

TEST_F(ObjFileTest, HeaderLineCountAndLongTextsComeBack)
{
    // The compiler records the source's header lines in ist[0]; a header
    // text of 255 characters is cut so that the reader takes the whole line.
    build_worked(o);
    addins(&o, 1, 0, 0, 0, 0, 0);
    pos_ent p0{1, 0}, p1{3, 2};
    gc_add(&o.t_ist, &p1, 1);
    *prg_ist(&o, 0) = p0;
    // 16 characters precede the text on the header line, so uncut it would be 16 + 255 = 271 long,
    // over the 256 checked below. That leaves room for at most 240 characters of text.
    std::string longtext(255, 'x');
    path_desc pth = pd(file("long"));
    ASSERT_EQ(prg_write(&pth, &o, 't', 'L', longtext.c_str(), ""), 0);
    prg_obj r;
    fresh(r);
    ASSERT_EQ(load(r, file("long")), 0) << err_get().name;
    EXPECT_EQ(prg_ist(&r, 0)->line, 1);
    EXPECT_EQ(prg_ist(&r, 1)->line, 3);
    prg_free(&r);
    // Reads the header alone to get at the text as the writer cut it.
    int h = open(file("long"), "r");
    obj_hdr hd;
    ASSERT_EQ(rd_fheader(h, &hd), 1);
    EXPECT_EQ(hd.entry, 1);
    EXPECT_EQ(hd.format, OBJ_FORMAT);
    kvf_close(h);
    // What was written is what is read: the line fits the reader.
    auto bytes = slurp(file("long"));
    std::string line(bytes.begin(), std::find(bytes.begin(), bytes.end(), '\n'));
    EXPECT_LE(line.size(), 256u);
    // Comparing the tail of the line shows that the reader took the text right up to the line end
    // and did not shorten it again.
    EXPECT_EQ(line.substr(line.size() - std::strlen(hd.text)), std::string(hd.text));
    EXPECT_GT(std::strlen(hd.text), 200u);
}

// The loader gives ist[0] the number of header lines of the file it read,
// whatever the file stored there.
TEST_F(ObjFileTest, HeaderLineCountComesFromTheFileRead)
{
    build_worked(o);
    addins(&o, 1, 0, 0, 0, 0, 0);
    pos_ent p1{4, 0};
    gc_add(&o.t_ist, &p1, 1);
    for (uint16_t stored : {0, 1, 7}) {
        SCOPED_TRACE(stored);
        prg_ist(&o, 0)->line = stored;
        path_desc pth = pd(file("lines"));
        ASSERT_EQ(prg_write(&pth, &o, 't', 'L', "demo", ""), 0);
        prg_obj r;
        fresh(r);
        ASSERT_EQ(load(r, file("lines")), 0) << err_get().name;
        EXPECT_EQ(prg_ist(&r, 0)->line, 1);
        EXPECT_EQ(prg_ist(&r, 1)->line, 4);
        prg_free(&r);
    }
}

// An opcode or a node code beyond the interpreter's or the evaluator's
// table is a damaged file: error 19 naming it, nothing left behind.
TEST_F(ObjFileTest, CodesBeyondTheTablesAreRefused)
{
    // The first case has the highest accepted opcode and node code. The others go one past a limit
    // or to the 16-bit maximum in one code and keep the other valid, so it is clear which of the
    // two caused the refusal.
    struct {
        const char *what;
        uint16_t op, node;
        int expect;
    } cases[] = {
        {"last opcode and node code", OBJ_NOPCODE - 1, OBJ_NNODE - 1, 0},
        {"opcode 257", OBJ_NOPCODE, 302, -E_FORMAT},
        {"opcode 65535", 0xFFFF, 302, -E_FORMAT},
        {"node code 385", 10, OBJ_NNODE, -E_FORMAT},
        {"node code 65535", 10, 0xFFFF, -E_FORMAT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        prg_obj w;
        fresh(w);
        w.entry = 1;
        addexp(&w, c.node, 0, 0, 0, 0, 0);
        addins(&w, c.op, 0, 0, 0, 0, 0);
        pos_ent p1{2, 0};
        gc_add(&w.t_ist, &p1, 1);
        path_desc pth = pd(file("codes"));
        ASSERT_EQ(prg_write(&pth, &w, 't', 'L', "demo", ""), 0);
        prg_free(&w);
        // A minimum of 8 reads fewer sections than 11 but still includes the instructions, so both
        // codes must be checked on the shorter load as well.
        for (int minfmt : {8, 11}) {
            prg_obj r;
            fresh(r);
            // Kept aside because a refused load sets r.pool to 0, and the old handle is needed to
            // see that the pool was released.
            pool_hdl p = r.pool;
            clrerr();
            EXPECT_EQ(load(r, file("codes"), minfmt), c.expect);
            if (c.expect < 0) {
                EXPECT_EQ(std::string(err_get().name), file("codes"));
                EXPECT_NE(kvg_curhdl(p), p);
            } else {
                prg_free(&r);
            }
        }
    }
}

TEST_F(ObjFileTest, PackedNodeSizes)
{
    uint8_t out[13];
    prg_node n{{5, 0, 7, 0, 0, 0}};
    // Fields 0 and 2 are stored even when zero, in two bytes each, and byte 4 holds the flags for
    // the other four. With those four zero the size is 2 + 2 + 1 = 5.
    EXPECT_EQ(pack_node(&n, out), 5);
    EXPECT_EQ(out[4], 0);
    prg_node f{{1, 0x1111, 2, 0x2222, 0x3333, 0x4444}};
    // Four more fields of two bytes each give 5 + 8 = 13, the largest packed size, with the eight
    // flag bits set.
    EXPECT_EQ(pack_node(&f, out), 13);
    EXPECT_EQ(out[4], 0xFF);
}

// Every damaged file is refused with error 19 and leaves no pool behind.
TEST_F(ObjFileTest, DamagedFilesAreRefused)
{
    const bytes good = worked_bytes();
    // With the image above these come to 29, 52 and 91; the 21 and 6 are the dcb and stu sections
    // between int and ide.
    const size_t exp_at = 29, int_at = exp_at + 23, ide_at = int_at + 12 + 21 + 6;
    // A nonzero cut shortens the image to that many bytes; otherwise the byte at offset at is
    // replaced by val. Cut 60 falls in the int data, which runs from 56 to 63, and cut 25 in the
    // binary header at 21 to 28.
    struct {
        const char *what;
        size_t at;
        uint8_t val;
        size_t cut;
    } cases[] = {
        {"exp length one short", exp_at + 1, 0x12, 0},
        {"exp length one long", exp_at + 1, 0x14, 0},
        {"exp count high", exp_at + 3, 0x04, 0},
        {"node flags claim more bytes", exp_at + 4 + 5 + 4, 0xFF, 0},
        {"int count high", int_at + 3, 0x03, 0},
        {"int length odd", int_at + 1, 0x07, 0},
        {"ide unterminated", ide_at + 4, 'A', 0},
        {"cut in a section", 0, 0, 60},
        {"cut in the binary header", 0, 0, 25},
        {"cut before the last section", 0, 0, good.size() - 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bytes b = good;
        if (c.cut)
            b.resize(c.cut);
        else
            b[c.at] = c.val;
        spit(file("bad"), b);
        prg_obj r;
        fresh(r);
        pool_hdl p = r.pool;
        clrerr();
        EXPECT_EQ(load(r, file("bad")), -E_FORMAT);
        EXPECT_NE(kvg_curhdl(p), p);
        EXPECT_EQ(r.pool, 0u);
    }
}

// A decimal constant whose stored digit bytes go above 99 (as a positive or
// a complemented negative number) makes the file a damaged one: error 19
// naming it, the object's pool released; the same constant in range loads.
TEST_F(ObjFileTest, DecimalDigitsAbove99AreRefused)
{
    const bytes good = worked_bytes();
    const size_t dcb_at = 29 + 23 + 12, dcb_end = dcb_at + 4 + 17;
    // 0x11 is the data length 17 of the dcb section. If the image layout changes, the test stops
    // here and does not splice at a wrong offset.
    ASSERT_EQ(good[dcb_at + 1], 0x11);
    struct {
        const char *what;
        bytes dec;
        int want;
    } cases[] = {
        {"digit 200", {0xC1, 0xC8, 0x05}, -E_FORMAT},
        {"digit 100", {0xC1, 0x64}, -E_FORMAT},
        {"negative, stored digit 150", {0x3E, 0x96, 0x05}, -E_FORMAT},
        {"last digit byte 255", {0xC1, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF}, -E_FORMAT},
        {"digits 99 and 5", {0xC1, 0x63, 0x05}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bytes dec(17, 0);
        // The cases list just the leading bytes; the rest of the constant stays zero.
        std::copy(c.dec.begin(), c.dec.end(), dec.begin());
        bytes b(good.begin(), good.begin() + dcb_at);
        // The new dcb section has length 0x22 = 34 and count 2: a zero slot 0 and the constant
        // under test. The sections around it stay as they were.
        b = cat({b, {0, 0x22, 0, 2}, bytes(17, 0), dec, bytes(good.begin() + dcb_end, good.end())});
        spit(file("dec"), b);
        prg_obj r;
        fresh(r);
        pool_hdl p = r.pool;
        clrerr();
        ASSERT_EQ(load(r, file("dec")), c.want);
        if (c.want < 0) {
            EXPECT_EQ(errfirst(), E_FORMAT);
            EXPECT_NE(std::string(err_get().name).find("dec"), std::string::npos) << err_get().name;
            EXPECT_NE(kvg_curhdl(p), p);
        } else {
            dec_num want{};
            // After the leading byte 0xC1 each byte holds two decimal digits: 0x63 is 99 and 0x05
            // is 05, which gives 99.05.
            strdcb(&want, "99.05");
            EXPECT_EQ(dcbcmp(prg_dcb(&r, 1), &want), 0);
            prg_free(&r);
        }
    }
}

TEST_F(ObjFileTest, FormatBelowMinimumOrOtherKind)
{
    bytes b = worked_bytes();
    // Offsets 25 and 26 hold the format, high byte first, so this puts it one below the default
    // minimum of 11.
    b[26] = 10; // format 10
    spit(file("f10"), b);
    prg_obj r;
    fresh(r);
    pool_hdl p = r.pool;
    EXPECT_EQ(load(r, file("f10")), -E_FORMAT);
    EXPECT_NE(kvg_curhdl(p), p);
    fresh(r);
    spit(file("ok"), worked_bytes());
    // The file is intact and of kind 't'; asking for another kind is enough to have it refused.
    EXPECT_EQ(load(r, file("ok"), 11, 'v'), -E_FORMAT);
    fresh(r);
    EXPECT_EQ(load(r, file("ok"), 7), 0); // only sections 1 to 7
    EXPECT_EQ(r.t_ins.data, nullptr);
    prg_free(&r);
}

TEST_F(ObjFileTest, ReadingHeaders)
{
    // The number of header lines is the return value, 0 for plain text. A first version part of -1
    // stands for an unexpanded %I%, and the short version -1.5 comes back as -1, 5, 5, 5. A second
    // line "#ABCDEF" counts as a header line and gives a four-character tag, while "#x" is too
    // short to count.
    struct {
        const char *content;
        int lines;
        int kind;
        int16_t v0, v1, v2, v3;
        int16_t format;
        const char *tag;
        const char *text;
    } cases[] = {
        {"plain text", 0, '?', -1, 0, 0, 0, 1, "", ""},
        {"#<KvlVL>@(#)%I% src\n#ABCDEF\nrest", 2, 'V', -1, 0, 0, 0, 1, "ABCD", "src"},
        {"#<KvlVL>@(#)1.2.3.4 text\nline", 1, 'V', 1, 2, 3, 4, 1, "", "text"},
        {"#<KvlFL>@(#)%I% f\n#x", 1, 'F', -1, 0, 0, 0, 1, "", "f"},
        {"# <KvlVL>%Z%-1.5 t\n", 1, 'V', -1, 5, 5, 5, 1, "", "t"},
        {"#<KvltL>@(#)1.2.0.7 hello\n TG\0\x01\x02\0\x03", 1, 't', 1, 2, 0, 7, 0x0102, "TG", "hello"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        // strlen() stops at the zero after "TG"; the 5 adds that zero, the two format bytes 01 02
        // and the two entry bytes.
        std::string s(c.content, c.kind == 't' ? std::strlen(c.content) + 5 : std::strlen(c.content));
        spit(file("h"), bytes(s.begin(), s.end()));
        int h = open(file("h"), "r");
        ASSERT_GT(h, 0);
        obj_hdr hd;
        EXPECT_EQ(rd_fheader(h, &hd), c.lines);
        EXPECT_EQ(hd.kind, c.kind);
        EXPECT_EQ(hd.subkind, 'L');
        EXPECT_EQ(hd.version[0], c.v0);
        EXPECT_EQ(hd.version[1], c.v1);
        EXPECT_EQ(hd.version[2], c.v2);
        EXPECT_EQ(hd.version[3], c.v3);
        EXPECT_EQ(hd.format, c.format);
        EXPECT_STREQ(hd.tag, c.tag);
        EXPECT_STREQ(hd.text, c.text);
        if (c.lines == 0) {
            unsigned char ch = 0;
            EXPECT_EQ(kvf_getc(h, &ch), 1);
            EXPECT_EQ(ch, 'p'); // the first byte is read again
        }
        kvf_close(h);
    }
    // An empty file, an unknown kind 'x', and a kind 't' whose file ends right after the newline,
    // since text() stops at the first zero, so that the binary header is absent.
    for (const char *bad : {"", "#<KvxtL>@(#)%I% x\n", "#<KvltL>@(#)%I% x\n\0\0"}) {
        SCOPED_TRACE(bad);
        spit(file("h"), text(bad));
        int h = open(file("h"), "r");
        obj_hdr hd;
        clrerr();
        EXPECT_EQ(rd_fheader(h, &hd), -E_FORMAT);
        kvf_close(h);
    }
}

TEST_F(ObjFileTest, WritingHeadersWithVersions)
{
    // With an empty tag and kind 'V' the file must be exactly one line, without the binary header
    // that kind 't' gets. The negative part is written as it stands.
    obj_hdr h{};
    h.version[0] = 1;
    h.version[1] = -2;
    h.version[2] = 0;
    h.version[3] = 7;
    h.kind = 'V';
    h.subkind = 'L';
    std::strcpy(h.text, "src");
    int f = open(file("w"), "w");
    ASSERT_EQ(wr_header(f, &h), 0);
    kvf_close(f);
    EXPECT_EQ(slurp(file("w")), text("#<KvlVL>@(#)1.-2.0.7 src\n"));
}

TEST_F(ObjFileTest, SectionFrames)
{
    int h = open(file("s"), "w");
    std::vector<uint8_t> data(65535, 1);
    // The frame stores its length in 16 bits, so 65536 bytes cannot be described. The call must
    // write nothing, which the file size below confirms.
    EXPECT_EQ(write_section(h, data.data(), 65536, 1), -E_NOMEM);
    EXPECT_STREQ(err_get().name, "write_section");
    // The result is the count, which at this level is not checked against the length: 4 bytes may
    // go with a count of 65535.
    EXPECT_EQ(write_section(h, data.data(), 4, 65535), 65535);
    // With count 0 just the 4-byte frame is written, so the null pointer and the 9 do not matter.
    EXPECT_EQ(write_section(h, nullptr, 9, 0), 0);
    EXPECT_EQ(write_section(h, data.data(), 2, 1), 1);
    kvf_close(h);
    EXPECT_EQ(slurp(file("s")).size(), 4u + 4 + 4 + 4 + 2);

    h = open(file("s"), "r");
    uint8_t *buf = nullptr;
    int len = 0;
    EXPECT_EQ(read_section(h, &buf, &len, kvg_defpool()), 65535);
    EXPECT_EQ(len, 4);
    // The read after this one gets the third frame right, which shows that the skip moved past
    // exactly one section.
    EXPECT_EQ(skip_section(h), 0);
    EXPECT_EQ(read_section(h, &buf, &len, kvg_defpool()), 1);
    EXPECT_EQ(len, 2);
    // At the end of the file a read is a format error, not an empty section.
    EXPECT_EQ(read_section(h, &buf, &len, kvg_defpool()), -E_FORMAT);
    kvg_memfree(kvg_defpool(), buf);
    kvf_close(h);
}

TEST_F(ObjFileTest, OneByteStringsUpToSubkindK)
{
    // Sub-kind 'K': one byte per character.
    bytes b = worked_bytes();
    // Offset 6 is the sub-kind letter in "#<KvltL>".
    b[6] = 'K';
    const size_t stu_at = 29 + 23 + 12 + 21;
    // Length 4 and count 4: slot 0, 'h', 'i' and a closing zero at one byte each, where sub-kind
    // 'L' would need 8. It replaces the 6-byte empty stu section.
    bytes stu = {0, 4, 0, 4, 0, 'h', 'i', 0};
    b.erase(b.begin() + static_cast<long>(stu_at), b.begin() + static_cast<long>(stu_at + 6));
    b.insert(b.begin() + static_cast<long>(stu_at), stu.begin(), stu.end());
    spit(file("k"), b);
    prg_obj r;
    fresh(r);
    ASSERT_EQ(load(r, file("k")), 0) << err_get().name;
    // The table count leaves out slot 0, so the stored 4 becomes 3.
    EXPECT_EQ(r.t_stu.count, 3);
    EXPECT_EQ(prg_stu(&r, 1)[0], u'h');
    EXPECT_EQ(prg_stu(&r, 2)[0], u'i');
    prg_free(&r);
}

#include "runtime/tests/qtx_fixture.h"

namespace {
class ObjFileFolderTest : public qtxtest::QtxEnv {};
} // namespace

// Writes by process name and not by path: prg_wrtrt() must put the object into the TRT directory
// of the folder that is set, as PROC.kvl.
TEST_F(ObjFileFolderTest, CompiledProcessGoesToTheFolderTRT)
{
    ASSERT_GT(fold_set("DEMO", ""), 0) << err_get().name;
    mkdir((folder + "/TRT").c_str(), 0755);
    prg_obj p;
    make(p, 4);
    ASSERT_EQ(prg_wrtrt("PROC", "hdr", &p), 0) << err_get().name;
    prg_free(&p);
    qtxtest::bytes b = qtxtest::slurp(folder + "/TRT/PROC.kvl");
    // The header line is 20 bytes long. The size check keeps the range below inside the vector and
    // shows that more follows the line.
    ASSERT_GT(b.size(), 21u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 20), "#<KvltL>@(#)%I% hdr\n");
}
