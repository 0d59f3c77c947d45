// The text-table cases, run by two programs: one serves the drivers
// in-process (test_txtab), the other in a server program over pipes
// (test_txpipe).  Each defines `road()`, which makes the channels of the
// driver kinds 0 and 1 reachable on the local host, before including this.
#pragma once
#include "txfix.h"

namespace txcases {

TEST_F(Txt, FixedRecordsReadCountAndSkipDeadOnes)
{
    // The field is a text of 10 characters and each record ends with one more byte, so a record
    // takes 11 bytes: 25 / 11 leaves two whole records and 3 bytes over.
    dictionary(f, "FIX", srf("FIX", 1, "1\nA\t7\t10\t1\t\n", "0\n"));
    // Record length 10 and a file of 25 bytes: two records, then the end.
    f.put("FIL/FIX.dat", std::string("0123456789\n") + "abcdefghij\n" + "xyz");
    int t0 = open("FIX");
    ASSERT_GT(t0, 0) << err_get().name;
    // The fifth argument picks the record: 0 is the first and 2 the next. Status 0 means that a
    // record was read and 4 that there are no more.
    EXPECT_EQ(rd_reco1(t0, 0, 0, 0, 0, nullptr, 0, 0), 0);
    EXPECT_EQ(rd_reco1(t0, 0, 0, 0, 2, nullptr, 0, 0), 0);
    EXPECT_EQ(rd_reco1(t0, 0, 0, 0, 2, nullptr, 0, 0), 4);
    EXPECT_EQ(db_count(t0, 0), 2);
    // The table has to be closed before its file is replaced, so that the next open starts from
    // the new contents.
    closeall();
    // Two records, a dead one (terminator 0x00) and a partial one.
    f.put("FIL/FIX.dat",
          std::string("0123456789\n") + std::string("DEADDEAD00", 10) + '\0' + "abcdefghij\n" + "xyz");
    int t = open("FIX");
    ASSERT_GT(t, 0) << err_get().name;
    EXPECT_EQ(rd_reco1(t, 0, 0, 0, 0, nullptr, 0, 0), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(desc(t)->rec), 10), "0123456789");
    EXPECT_EQ(rd_reco1(t, 0, 0, 0, 2, nullptr, 0, 0), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(desc(t)->rec), 10), "abcdefghij");
    EXPECT_EQ(rd_reco1(t, 0, 0, 0, 2, nullptr, 0, 0), 4);
    // The file is now 3 * 11 + 3 = 36 bytes, and 36 / 11 gives 3. The count comes out one higher
    // than the two records the reads deliver.
    EXPECT_EQ(db_count(t, 0), 3) << "dead and partial records are not subtracted";
    // 1 in the place of the record choice is not supported by this driver, which reports its own
    // name with the error.
    EXPECT_EQ(rd_reco1(t, 0, 0, 0, 1, nullptr, 0, 0), -4);
    EXPECT_STREQ(err_get().name, "rd_tif");
}

TEST_F(Txt, PackedRecordsWriteReadAndKeepTheirCount)
{
    dictionary(f, "CLI", datafix::CLI_SRF);
    // A packed file begins with a four-byte record count, so four zero bytes make an empty table.
    f.put("FIL/CLI.dat", std::string(4, '\0'));
    int t = open("CLI");
    ASSERT_GT(t, 0) << err_get().name;
    tab_desc *d = desc(t);
    EXPECT_EQ(d->nidx, 1);
    const char *names[] = {"AB", "ABCDEFGH", "Z"};
    for (int i = 0; i < 3; i++) {
        // Clears the name left by the previous round; otherwise "Z" written after "ABCDEFGH" would
        // read back as "ZBCDEFGH".
        std::memset(d->rec, 0, size_t(d->reclen));
        be_put32(d->rec, uint32_t(10 + i));
        std::memcpy(d->rec + 4, names[i], std::strlen(names[i]));
        ASSERT_EQ(db_write(t), 0) << err_get().name;
    }
    EXPECT_EQ(db_count(t, 0), 3);
    int i = 0;
    for (int st = rd_reco1(t, 0, 0, 0, 0, nullptr, 0, 0); st == 0;
         st = rd_reco1(t, 0, 0, 0, 2, nullptr, 0, 0), i++) {
        EXPECT_EQ(int32_t(be_get32(d->rec)), 10 + i);
        EXPECT_STREQ(reinterpret_cast<char *>(d->rec + 4), names[i]);
    }
    // Without this check a read loop that stopped early would pass, since the comparisons inside
    // it would simply not run.
    EXPECT_EQ(i, 3);
    closeall();
    // The count is written back at close; "AB" in a field of 20 is 00 02 41 42.
    std::string b = f.get("FIL/CLI.dat");
    EXPECT_EQ(be_get32(reinterpret_cast<const uint8_t *>(b.data())), 3u);
    // Offset 8 skips the count and the length of the first record, four bytes each. Then come the
    // integer 10 in four bytes, the two-byte text length 2 and the two letters, without padding to
    // 20.
    EXPECT_EQ(b.substr(8, 8), std::string("\0\0\0\x0a\0\x02"
                                          "AB",
                                          8));
    t = open("CLI");
    ASSERT_GT(t, 0);
    EXPECT_EQ(db_count(t, 0), 3);
}

// A text that fills its field has no terminating zero in the record, so the packed length must
// come from the field's size. The file holds record length 10 = 2 + 8, text length 8, the letters
// and a newline: 4 + 2 + 8 + 1 = 15 bytes.
TEST_F(Txt, EightCharactersOfEightPackWithLengthEight)
{
    dictionary(f, "S8", srf("S8", 2, "1\nS\t7\t8\t1\t\n", "0\n"));
    f.put("FIL/S8.dat", std::string(4, '\0'));
    int t = open("S8");
    ASSERT_GT(t, 0);
    std::memcpy(desc(t)->rec, "ABCDEFGH", 8);
    ASSERT_EQ(db_write(t), 0);
    closeall();
    std::string b = f.get("FIL/S8.dat");
    EXPECT_EQ(b.substr(4), std::string("\0\0\0\x0a\0\x08"
                                       "ABCDEFGH\n",
                                       15));
}

// Packed decimals (kind 308) are stored as their bytes, the fields after
// them in step.
TEST_F(Txt, PackedDecimalsKeepTheirBytes)
{
    dictionary(f, "PD", srf("PD", 2, "2\nP\t9\t5.2\t2\t\nN\t3\t0\t1\t\n", "0\n"));
    f.put("FIL/PD.dat", std::string(4, '\0'));
    int t = open("PD");
    ASSERT_GT(t, 0);
    tab_desc *d = desc(t);
    // Two decimals of 4 bytes and one integer of 4 make 12.
    ASSERT_EQ(d->reclen, 12);
    // The second decimal starts with zero bytes, which would be lost if it were treated as a text.
    // The final 9 belongs to N and lands elsewhere if the bytes before it are packed out of step.
    const uint8_t bytes[12] = {0x12, 0x34, 0x56, 0x7c, 0x00, 0x00, 0x01, 0x2d, 0, 0, 0, 9};
    std::memcpy(d->rec, bytes, 12);
    ASSERT_EQ(db_write(t), 0);
    // Wipes the buffer so that the match below has to come from the file and not from what was
    // just written.
    std::memset(d->rec, 0, 12);
    ASSERT_EQ(rd_reco1(t, 0, 0, 0, 0, nullptr, 0, 0), 0);
    EXPECT_EQ(std::memcmp(d->rec, bytes, 12), 0);
}

TEST_F(Txt, WritesAfterReadsAppendToPackedFiles)
{
    dictionary(f, "AP", srf("AP", 2, "1\nN\t3\t0\t1\t\n", "0\n"));
    f.put("FIL/AP.dat", std::string(4, '\0'));
    int t = open("AP");
    ASSERT_GT(t, 0);
    tab_desc *d = desc(t);
    for (int i = 1; i <= 2; i++) {
        be_put32(d->rec, uint32_t(i));
        ASSERT_EQ(db_write(t), 0);
    }
    // Puts the file position back at the first record. The write that follows must go to the end
    // regardless, or record 2 would be overwritten and the list below would not be 1, 2, 3.
    ASSERT_EQ(rd_reco1(t, 0, 0, 0, 0, nullptr, 0, 0), 0);
    be_put32(d->rec, 3);
    ASSERT_EQ(db_write(t), 0);
    std::vector<int> seen;
    for (int st = rd_reco1(t, 0, 0, 0, 0, nullptr, 0, 0); st == 0;
         st = rd_reco1(t, 0, 0, 0, 2, nullptr, 0, 0))
        seen.push_back(int(be_get32(d->rec)));
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST_F(Txt, CorruptedLengthsAreRefused)
{
    dictionary(f, "CLI", datafix::CLI_SRF);
    // The second length, 0x1b = 27, agrees with its contents, 4 + 2 + 21, but the text of 21
    // exceeds the field of 20. In the third, 5 bytes hold the integer and leave one, too few for
    // the two-byte text length. So both the total and the single element have to be checked
    // against their limits.
    struct {
        const char *what;
        std::string rec; // one record after the count
    } cases[] = {
        {"length beyond the record", std::string("\x7f\xff\xff\xf0", 4)},
        {"element longer than its field", std::string("\0\0\0\x1b", 4) + std::string(4, '\0') +
                                              std::string("\0\x15", 2) + std::string(21, 'x') + "\n"},
        {"field past the length",
         std::string("\0\0\0\x05", 4) + std::string(4, '\0') + std::string("\0\n", 2)},
    };
    for (auto &c : cases) {
        // The header claims one record, so the read really tries to decode it instead of reporting
        // the end.
        f.put("FIL/CLI.dat", std::string("\0\0\0\1", 4) + c.rec);
        int t = open("CLI");
        ASSERT_GT(t, 0);
        clrerr();
        EXPECT_EQ(rd_reco1(t, 0, 0, 0, 0, nullptr, 0, 0), -19) << c.what;
        EXPECT_STREQ(err_get().name, "@APPL.FIL/CLI") << c.what;
        closeall();
    }
}

// These checks depend on the table holding exactly one record: the count of 1 after a refusal
// shows both that the connection still answers and that the refused request changed nothing.
TEST_F(Txt, WhatTheDriversRefuse)
{
    dictionary(f, "CLI", datafix::CLI_SRF);
    f.put("FIL/CLI.dat", std::string(4, '\0'));
    int t = open("CLI");
    ASSERT_GT(t, 0);
    tab_desc *d = desc(t);
    be_put32(d->rec, 7);
    ASSERT_EQ(db_write(t), 0);
    // Unsupported writes are errors named by the driver, never a success.
    struct {
        const char *what;
        int (*op)(int);
    } refused[] = {
        {"rewrite", [](int n) { return db_rewrite(n, 0, 0, 4, nullptr, 0); }},
        {"delete", db_delete},
        {"unique number", db_uniqid},
    };
    for (auto &c : refused) {
        // Clears the report of the previous round, so that the driver name found below belongs to
        // this request.
        clrerr();
        EXPECT_EQ(c.op(t), -4) << c.what;
        EXPECT_STREQ(err_get().name, ".dt2") << c.what;
        // A request sent after the failure leaves its report alone.
        EXPECT_EQ(db_count(t, 0), 1);
        EXPECT_STREQ(err_get().name, ".dt2") << c.what;
        EXPECT_EQ(errfirst(), 4) << c.what;
    }
    EXPECT_EQ(db_locktab(t), 0);
    EXPECT_EQ(db_unlocktab(t), 0);
    // A key range on an index is refused.
    uint8_t lo[500] = {}, hi[500] = {};
    EXPECT_EQ(rd_range(t, 1, 0, 1, lo, hi, 7, 0, 0), -21);
    // A rewrite whose re-read fails leaves the record the process built.
    std::memcpy(d->rec + 4, "NEW", 4);
    EXPECT_EQ(db_rewrite(t, 0, 0, 0, nullptr, 0), -4);
    EXPECT_STREQ(reinterpret_cast<char *>(d->rec + 4), "NEW");
    EXPECT_EQ(be_get32(d->rec), 7u);
}

TEST_F(Txt, RowRangesWalkRowNumbers)
{
    dictionary(f, "RG", srf("RG", 2, "1\nN\t3\t0\t1\t\n", "0\n"));
    f.put("FIL/RG.dat", std::string(4, '\0'));
    int t = open("RG");
    ASSERT_GT(t, 0);
    tab_desc *d = desc(t);
    for (int i = 1; i <= 5; i++) {
        // The values are the row number plus 100, so a row number can't be mistaken for the
        // contents of a row.
        be_put32(d->rec, uint32_t(100 + i));
        ASSERT_EQ(db_write(t), 0);
    }
    // Writes the 7-byte key image for a row number: part count 1, the kind less 256 so that it
    // fits one byte, the length 4, and the number with its high byte first. This is why rd_range
    // is given 7 as the image length.
    auto row = [](uint8_t *img, int n) {
        img[0] = 1;
        img[1] = K_INT - 256;
        img[2] = 4;
        be_put32(img + 3, uint32_t(n));
    };
    uint8_t lo[500] = {}, hi[500] = {};
    row(lo, 2);
    row(hi, 3);
    EXPECT_EQ(rd_range(t, 0, 0, 1, lo, hi, 7, 0, 0), 0);
    EXPECT_EQ(be_get32(d->rec), 102u);
    // The flag 0x10 keeps the read inside the range set by rd_range. Row 3 is the upper bound and
    // still delivered; the read after it gives 4 although rows 4 and 5 exist.
    EXPECT_EQ(rd_reco1(t, 0, 0, 0, 2, nullptr, 0x10, 0), 0);
    EXPECT_EQ(be_get32(d->rec), 103u);
    EXPECT_EQ(rd_reco1(t, 0, 0, 0, 2, nullptr, 0x10, 0), 4);
}

TEST_F(Txt, FiltersRunOnTheDriversSide)
{
    dictionary(f, "FLT", srf("FLT", 2, "1\nN\t3\t0\t1\t\n", "0\n"));
    f.put("FIL/FLT.dat", std::string(4, '\0'));
    int t = open("FLT");
    ASSERT_GT(t, 0);
    tab_desc *d = desc(t);
    for (int i = 1; i <= 5; i++) {
        be_put32(d->rec, uint32_t(i));
        ASSERT_EQ(db_write(t), 0);
    }
    // N > 3
    prg_obj o{};
    ASSERT_EQ(cobjinit(&o, 0), 0);
    // The field node names its table by channel and handle in one word, channel * 256 + handle, so
    // it has to be built after the table is open.
    int fn = addexp(&o, N_FIELD, d->channel * 256 + d->hdl, 0, 0, K_INT, 0);
    val_rec three{};
    three.kind = K_INT;
    three.integer = 3;
    int cst = stfcst(&o, &three);
    int gt = addexp(&o, EV_GT, 0, fn, cst, 0, 0);
    ASSERT_GT(gt, 0);
    // A positive answer is the number of the filter, needed later to drop it again. From here on
    // reads deliver just the rows for which the condition holds.
    int filt = db_setfilt(d, &o, gt);
    ASSERT_GT(filt, 0) << err_get().name;
    std::vector<int> seen;
    for (int st = rd_reco1(t, 0, 0, 0, 0, nullptr, 0, 0); st == 0;
         st = rd_reco1(t, 0, 0, 0, 2, nullptr, 0, 0))
        seen.push_back(int(be_get32(d->rec)));
    EXPECT_EQ(seen, (std::vector<int>{4, 5}));
    // Counted with the filters, without moving the reads.
    ASSERT_EQ(rd_reco1(t, 0, 0, 0, 0, nullptr, 0, 0), 0);
    // With 1 the filter is applied and two rows remain; with 0 the five rows of the file are
    // counted. The next read must then give 5, the row after 4, which shows that counting left the
    // position alone.
    EXPECT_EQ(db_count(t, 1), 2);
    EXPECT_EQ(db_count(t, 0), 5);
    ASSERT_EQ(rd_reco1(t, 0, 0, 0, 2, nullptr, 0, 0), 0);
    EXPECT_EQ(be_get32(d->rec), 5u);
    EXPECT_EQ(db_dropfilt(d, filt), 0);
    EXPECT_EQ(rd_reco1(t, 0, 0, 0, 0, nullptr, 0, 0), 0);
    EXPECT_EQ(be_get32(d->rec), 1u);
    // 0x8000 is no node of this small program, and the request is refused with -69.
    EXPECT_EQ(db_setfilt(d, &o, 0x8000), -69);
    prg_free(&o);
}

// Every request the client builds is decoded in step by the server: after
// each, the next request is answered as it should.
TEST_F(Txt, EveryRequestStaysInStep)
{
    dictionary(f, "CLI", datafix::CLI_SRF);
    f.put("FIL/CLI.dat", std::string(4, '\0'));
    int t = open("CLI");
    ASSERT_GT(t, 0);
    tab_desc *d = desc(t);
    // 77 is the marker that is read back after each request; a reply left over or taken out of
    // step would show up there.
    be_put32(d->rec, 77);
    ASSERT_EQ(db_write(t), 0);
    prg_obj o{};
    ASSERT_EQ(cobjinit(&o, 0), 0);
    val_rec one{};
    one.kind = K_INT;
    one.integer = 1;
    // A real node number is needed because several of the requests carry an expression of the
    // program o.
    int node = stfcst(&o, &one);
    ASSERT_GT(node, 0);
    int ch = d->channel;
    pool_hdl pool = kvg_newpool(nullptr, nullptr);
    uint16_t nums[1] = {1};
    int16_t *out = nullptr;
    const char16_t *sel1[1] = {u"select 1"};
    // The cases run in order on one open table, so a selection exists before it is deleted. want
    // is the status expected: -4 and -26 are refusals, and 7 says that the file to create is
    // already there.
    struct {
        const char *what;
        std::function<int()> op;
        int want;
    } cases[] = {
        {"update with assignments", [&] { return db_rewrsel(d, &o, node); }, -4},
        {"copy of a selection", [&] { return db_inssel(t, t); }, 0},
        {"selection", [&] { return db_crsel(d, &o, node, 1); }, 0},
        {"selection deleted", [&] { return db_dlsel(d); }, 0},
        {"unlink", [&] { return db_unlink(d); }, 0},
        {"sequence", [&] { return db_sequence(t, 5); }, 0},
        {"alter", [&] { return db_altertab(d, &o, node); }, 0},
        {"create index", [&] { return db_crindex(d, &o, node, nums, 0); }, 0},
        {"drop index", [&] { return db_dropidx(d, &o, 0); }, 0},
        {"duplicate keys", [&] { return db_dupkey(d, 1, &o, 2); }, 0},
        {"create over the existing file", [&] { return db_sendcre(d, &o, node, 0, 0, "", 0); }, 7},
        {"rights", [&] { return db_sendrights(d, &o, node); }, 0},
        {"SQL", [&] { return db_execsql(ch, 1, sel1, 1); }, 0},
        {"statement", [&] { return db_sqlstmt(ch, 1, pool, sel1, 1, &out); }, 0},
        {"trace file",
         [&] {
             // The result is not looked at here, so the constant 0 meets the table's expectation
             // and the read after the case is the actual check.
             db_opentra(ch, 1, "trace");
             return 0;
         },
         0},
        {"log file",
         [&] {
             db_openlog(ch, 1, "log");
             return 0;
         },
         0},
        {"key set", [&] { return db_setkey(t, 0); }, 0},
        {"status only", [&] { return db_look(t, 0, 0, 0, 0, nullptr, 0, 0); }, 0},
        {"status only, key from the record", [&] { return db_look(t, 1, 0, 1, 5, nullptr, 0, 0); }, -4},
        {"key read without a key", [&] { return rd_reco1(t, 1, 0, 1, 5, nullptr, 0, 0); }, -26},
    };
    for (auto &c : cases) {
        clrerr();
        EXPECT_EQ(c.op(), c.want) << c.what;
        // Clears the record first, so that 77 has to arrive from the server again and can't be
        // left over from the previous round.
        std::memset(d->rec, 0, size_t(d->reclen));
        EXPECT_EQ(rd_reco1(t, 0, 0, 0, 0, nullptr, 0, 0), 0) << "after " << c.what;
        EXPECT_EQ(be_get32(d->rec), 77u) << "after " << c.what;
    }
    EXPECT_EQ(db_uprec(), 0);
    // The pool and the program are shared by the cases above and so are released after the last of
    // them.
    kvg_free(pool);
    prg_free(&o);
}

TEST_F(Txt, CreateDropExistsAndOpenWithoutFile)
{
    // Sends a hand-built request on a channel of its own: driver kind, request code, the strings,
    // then tail zero bytes for the remaining parameters. The result is the status of the reply. No
    // table has to be open for this.
    auto session = [](int kind, int code, std::initializer_list<const char *> strs, int tail) {
        int ch = srv_open(kind, "");
        uint8_t b[600];
        int n = 0;
        b[n++] = uint8_t(kind);
        b[n++] = uint8_t(code);
        // Code 6, the removal of a file, has one more byte between the code and the name; without
        // it the name would be read one byte off.
        if (code == 6)
            b[n++] = 0;
        // The space passed shrinks as n grows, so the strings together stay within the 600 bytes
        // of b.
        for (const char *s : strs)
            n += com_u8str(b + n, int(sizeof b) - n, s);
        std::memset(b + n, 0, size_t(tail));
        n += tail;
        EXPECT_EQ(com_send(ch, 0, b, n), 0);
        clrerr();
        return db_status(ch, kind);
    };
    // Create: an existing file answers 7 and stays as it was.
    f.put("FIL/NEW.dat", "keep me");
    EXPECT_EQ(session(1, 9, {"NEW", "", ""}, 2 + 6 + 14), 7);
    EXPECT_EQ(f.get("FIL/NEW.dat"), "keep me");
    EXPECT_EQ(session(1, 6, {"NEW"}, 0), 0);
    EXPECT_FALSE(f.exists("FIL/NEW.dat"));
    // The removal above makes way for this creation. Kind 1 starts the file with a zero record
    // count of four bytes, whereas kind 0 below has no header and leaves an empty file.
    EXPECT_EQ(session(1, 9, {"NEW", "", ""}, 2 + 6 + 14), 0);
    EXPECT_EQ(f.get("FIL/NEW.dat"), std::string(4, '\0'));
    EXPECT_EQ(session(0, 9, {"NEW0", "", ""}, 2 + 6 + 14), 0);
    EXPECT_EQ(f.get("FIL/NEW0.dat"), "");
    // Code 7 asks what rights there are on a file. The expected answer depends on the user running
    // the test, 7 for the superuser and 6 otherwise; a name without a file gives 0.
    EXPECT_EQ(session(1, 7, {"NEW", ""}, 0), geteuid() == 0 ? 7 : 6) << "read and write rights";
    EXPECT_EQ(session(1, 7, {"NONE", ""}, 0), 0);
    // Opening a table whose file is missing fails; nothing is created.
    dictionary(f, "MISS", srf("MISS", 2, "1\nN\t3\t0\t1\t\n", "0\n"));
    EXPECT_EQ(open("MISS"), -20);
    EXPECT_FALSE(f.exists("FIL/MISS.dat"));
}

} // namespace txcases
