// The two directions between the database's variable-length numbers
// (VARNUM, laid out in dbcnum.h) and decimal text.  Both go through the
// list of base-100 digits: a digit byte is the digit + 1 (positive) or
// 101 - digit (negative; a 102 after the last digit ends it), and the
// exponent byte places the decimal point after digit group e.
#include "servers/oracle/dbcnum.h"

#include <cctype>
#include <vector>

int varnum_text(const uint8_t *v, int size, std::string &out)
{
    out.clear();
    // The last byte read is v[L], so L must be below size, not equal to it.
    if (size < 2 || v[0] < 1 || v[0] > 21 || v[0] >= size)
        return -1;
    int len = v[0];
    uint8_t eb = v[1];
    bool neg = !(eb & 0x80);
    std::vector<int> d;
    for (int i = 2; i <= len; i++) {
        int b = v[i];
        // 102 would decode to digit -1, so it is accepted only as the last byte of a negative
        // number; anywhere else the range check rejects it.
        if (neg && b == 102 && i == len)
            break;
        int digit = neg ? 101 - b : b - 1;
        if (digit < 0 || digit > 99)
            return -1;
        d.push_back(digit);
    }
    while (!d.empty() && d.back() == 0)
        d.pop_back();
    if (d.empty() || (len == 1 && eb == 0x80)) {
        out = "0";
        return 0;
    }
    // Both forms give e = 0 when the first group is the units group: byte 193 for a positive
    // number, 62 for a negative one.
    int e = neg ? 62 - eb : eb - 193;
    // Two decimal characters per base-100 digit; the point follows group e.
    std::string s;
    for (int x : d) {
        s += char('0' + x / 10);
        s += char('0' + x % 10);
    }
    // For -12.5 the digits 12, 50 with e = 0 make s "1250" and point 2, which splits into "12" and
    // "50"; the zero trimming below leaves "-12.5".
    int point = 2 * (e + 1);
    std::string ip, fp;
    if (point <= 0) {
        ip = "0";
        fp = std::string(size_t(-point), '0') + s;
    } else if (size_t(point) >= s.size()) {
        ip = s + std::string(size_t(point) - s.size(), '0');
    } else {
        ip = s.substr(0, size_t(point));
        fp = s.substr(size_t(point));
    }
    while (ip.size() > 1 && ip[0] == '0')
        ip.erase(0, 1);
    while (!fp.empty() && fp.back() == '0')
        fp.pop_back();
    out = (neg ? "-" : "") + ip + (fp.empty() ? "" : "." + fp);
    return 0;
}

int text_varnum(const char *t, uint8_t *buf, int size)
{
    if (size < 22)
        return -1;
    while (std::isspace((unsigned char)*t))
        t++;
    bool neg = false;
    if (*t == '+' || *t == '-')
        neg = *t++ == '-';
    std::string ip, fp;
    while (std::isdigit((unsigned char)*t))
        ip += *t++;
    if (*t == '.') {
        t++;
        while (std::isdigit((unsigned char)*t))
            fp += *t++;
    }
    if (ip.empty() && fp.empty())
        return -1;
    long ex = 0;
    if (*t == 'e' || *t == 'E') {
        t++;
        bool en = false;
        if (*t == '+' || *t == '-')
            en = *t++ == '-';
        if (!std::isdigit((unsigned char)*t))
            return -1;
        while (std::isdigit((unsigned char)*t)) {
            ex = ex * 10 + (*t++ - '0');
            // The cap keeps ex from overflowing and bounds the point-moving loops below, which
            // take one step per power of ten.
            if (ex > 1000)
                return -1;
        }
        if (en)
            ex = -ex;
    }
    while (std::isspace((unsigned char)*t))
        t++;
    if (*t)
        return -1;
    // Move the point by the exponent.
    for (; ex > 0; ex--) {
        ip += fp.empty() ? '0' : fp[0];
        if (!fp.empty())
            fp.erase(0, 1);
    }
    for (; ex < 0; ex++) {
        fp.insert(0, 1, ip.empty() ? '0' : ip.back());
        if (!ip.empty())
            ip.pop_back();
    }
    // Pairs must line up on the decimal point, so the integer part is padded on the left ("5" to
    // "05") and the fraction on the right ("5" to "50").
    if (ip.size() % 2)
        ip.insert(0, 1, '0');
    if (fp.size() % 2)
        fp += '0';
    std::vector<int> d;
    for (size_t k = 0; k < ip.size(); k += 2)
        d.push_back((ip[k] - '0') * 10 + ip[k + 1] - '0');
    int e = int(ip.size() / 2) - 1;
    for (size_t k = 0; k < fp.size(); k += 2)
        d.push_back((fp[k] - '0') * 10 + fp[k + 1] - '0');
    size_t lead = 0;
    while (lead < d.size() && d[lead] == 0)
        lead++;
    d.erase(d.begin(), d.begin() + long(lead));
    // Each leading zero group dropped lowers the exponent by one: 0.001 gives groups 0, 0, 10 with
    // e = 0, then 10 with e = -2.
    e -= int(lead);
    while (!d.empty() && d.back() == 0)
        d.pop_back();
    // Zero has no sign here, so "-0" is stored the same way as "0".
    if (d.empty()) {
        buf[0] = 1;
        buf[1] = 0x80;
        return 0;
    }
    // Within these limits a positive exponent byte is 128..255 and a negative one 0..127, so the
    // top bit always tells the sign.
    if (e > 62 || e < -65)
        return -1;
    // A negative number gives up one digit for the closing 102, so L stays within 21 for both
    // signs.
    size_t room = neg ? 19 : 20;
    if (d.size() > room)
        d.resize(room);
    // The cut can leave new zero groups at the end; the first group is nonzero, so d never becomes
    // empty.
    while (!d.empty() && d.back() == 0)
        d.pop_back();
    int n = 1;
    buf[n++] = uint8_t(neg ? 62 - e : 193 + e);
    for (int x : d)
        buf[n++] = uint8_t(neg ? 101 - x : x + 1);
    if (neg)
        buf[n++] = 102;
    buf[0] = uint8_t(n - 1);
    return 0;
}
