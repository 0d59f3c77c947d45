// Fuzzes the mail description language: each input is parsed as a
// description; a complete one must give a tree whose every reference stays
// inside the store, and, when it names no file, must write as a message
// (into /dev/null).  A parse ends in 0, 1 (syntax), 2 (token too long) or
// 3 (store full), and the next one starts clean.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/err.h"
#include "runtime/mem.h"
#include "tools/mailsend/mail.h"
#include "tools/mailsend/smtp.h"

namespace {

// Follows every reference of node i; false when one leaves the store or a
// chain loops.  files counts the file parts met.
bool walk(int i, int depth, int *files)
{
    if (i == 0)
        return true;
    if (depth > 64 || !mail_at(i))
        return false;
    const prg_obj &o = mail_st().obj;
    int steps = 0;
    for (int p = i; p; steps++) {
        const prg_node *n = mail_at(p);
        if (!n || steps > o.t_ins.count)
            return false;
        switch (n->w[0]) {
        case MN_PART:
            if (!walk(n->w[3], depth + 1, files) || !walk(n->w[4], depth + 1, files) ||
                !walk(n->w[5], depth + 1, files))
                return false;
            break;
        case MN_FILE:
        case MN_INLINE:
            ++*files;
            if (n->w[4] > o.t_stu.count || n->w[1] > o.t_ide.count || !walk(n->w[5], depth + 1, files))
                return false;
            break;
        case MN_CTYPE:
        case MN_PARAM:
        case MN_FIELD:
            if (!walk(n->w[3], depth + 1, files))
                return false;
            if (n->w[0] == MN_CTYPE && (!walk(n->w[4], depth + 1, files) || !walk(n->w[5], depth + 1, files)))
                return false;
            break;
        case MN_TEXT:
        case MN_TEXT8:
        case MN_HDRNAME:
        case MN_KEYWORD: break;
        default: return false;
        }
        p = n->w[2];
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (Ini_malloc(65536, 2), true);
    (void)ready;
    if (size > 1 << 16)
        return 0;
    if (mail_begintext(reinterpret_cast<const char *>(data), size) < 0)
        std::abort();
    int r = mail_parse();
    if (r < 0 || r > 3)
        std::abort();
    if (r == 2 && !mail_st().fatal)
        std::abort();
    if (r == 0) {
        int files = 0;
        if (!walk(mail_st().root, 0, &files))
            std::abort();
        if (files == 0) {
            static smtp_sess s{};
            static char none[1];
            s.in = fmemopen(none, 1, "r");
            s.out = std::fopen("/dev/null", "w");
            if (!s.in || !s.out || mail_part(&s, mail_st().root, 0) < 0)
                std::abort();
            std::fclose(s.in);
            std::fclose(s.out);
            s = smtp_sess{};
        }
    }
    mail_end();
    clrerr();
    return 0;
}
