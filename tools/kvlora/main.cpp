// kvlora: writes the database connection file "kvlora" of an application
// folder: database identifier, user, the scrambled password (8 bytes), data
// tablespace and index tablespace, each followed by a line feed.
//
//   kvlora -b base -u user -p password [-d data] [-i index] application
//
// "-p -" reads the password from the first line of standard input, so that
// it never appears in the process list.  A password given on the command
// line is wiped from the argument vector as soon as it is read.
//
// The file is written whole into a temporary file of the folder, created
// mode 0600 (it holds a reversible password), and renamed over "kvlora":
// a failure leaves the previous file as it was.
//
// The password is packed with the settings named by KVLPWKEYS (the built-in
// ones when unset), as the server reading the file unpacks it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/err.h"
#include "runtime/fdio.h"
#include "runtime/kvf.h"
#include "runtime/line.h"
#include "runtime/mem.h"
#include "runtime/pack.h"
#include "runtime/path.h"

namespace {

constexpr size_t TEXT_MAX = 254; // identifier, user, tablespaces, folder
constexpr size_t PW_MAX = 8;

[[noreturn]] void usage(const char *prog)
{
    std::printf("Usage :\r\n");
    std::printf("    %s -b base -u user -p mot_de_passe\n", prog);
    std::printf(" [ -d tablespace des donnees ]\n");
    std::printf(" [ -i tablespace des index ]\n");
    std::printf(" nom_de_l'appli\n");
    std::fflush(stdout);
    std::exit(1);
}

// A value that fits its field and cannot break the line form.
bool text_ok(const char *v, size_t max) { return std::strlen(v) <= max && !std::strchr(v, '\n'); }

// The password from the first line of standard input (without its line
// feed); false when it is missing or longer than PW_MAX.
bool pw_stdin(char *out)
{
    char line[PW_MAX + 1];
    int total = 0;
    int r = line_read(
        [](unsigned char *c) {
            ssize_t n;
            do
                n = read(0, c, 1);
            while (n < 0 && errno == EINTR);
            return n < 0 ? -1 : int(n);
        },
        line, int(PW_MAX), nullptr, &total);
    if (r < 0 || (r == 0 && total == 0) || total > int(PW_MAX))
        return false;
    std::memcpy(out, line, sizeof line);
    std::memset(line, 0, sizeof line);
    return true;
}

// Writes data into a new file of dir and renames it over path.  Returns 0
// or minus the error; on failure the temporary file is removed and path is
// untouched.  *opened tells the caller whether the failure came before the
// file could be created.
int write_replace(const std::string &path, const std::string &data, bool *opened)
{
    std::string tmp = path + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC); // mode 0600
    *opened = fd >= 0;
    if (fd < 0)
        return seterr_errno(path.c_str());
    int r = 0;
    if (fchmod(fd, 0600) < 0 || fd_writen(fd, data.data(), data.size()) < 0 || fsync(fd) < 0)
        r = seterr_errno(path.c_str());
    if (close(fd) < 0 && r == 0)
        r = seterr_errno(path.c_str());
    if (r == 0 && rename(tmp.c_str(), path.c_str()) < 0)
        r = seterr_errno(path.c_str());
    if (r < 0)
        unlink(tmp.c_str());
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    const char *prog = argv[0];
    const char *base = nullptr, *user = nullptr, *data = nullptr, *index = nullptr;
    char pw[PW_MAX + 1] = {};
    bool have_pw = false, bad = false;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "b:d:i:p:u:")) != -1) {
        switch (c) {
        case 'b':
            bad |= base != nullptr;
            base = optarg;
            break;
        case 'u':
            bad |= user != nullptr;
            user = optarg;
            break;
        case 'd':
            bad |= data != nullptr;
            data = optarg;
            break;
        case 'i':
            bad |= index != nullptr;
            index = optarg;
            break;
        case 'p':
            bad |= have_pw;
            have_pw = true;
            if (std::strcmp(optarg, "-") == 0) {
                bad |= !pw_stdin(pw);
            } else {
                size_t n = std::strlen(optarg);
                if (n > PW_MAX)
                    bad = true;
                else
                    std::memcpy(pw, optarg, n + 1);
                std::memset(optarg, 0, n); // wipe the argument vector's copy
            }
            break;
        default: bad = true; break;
        }
    }
    if (bad || argc - optind != 1 || !base || !user || !have_pw)
        usage(prog);
    const char *app = argv[optind];
    if (!text_ok(base, TEXT_MAX) || !text_ok(user, TEXT_MAX) || (data && !text_ok(data, TEXT_MAX)) ||
        (index && !text_ok(index, TEXT_MAX)) || std::strlen(app) > TEXT_MAX)
        usage(prog);

    int r;
    if ((r = vol_init(nullptr)) < 0 || (r = fold_set(app, nullptr)) < 0) {
        std::fprintf(stderr, "%s : Application Inexistante\n", app);
        return r;
    }
    Ini_malloc(128, 5);
    kvf_setspare("/dev/null");
    if ((r = kvf_reserve(5)) < 0) {
        std::fprintf(stderr, "Erreur Ini_malloc %d\n", errlast());
        return r;
    }

    path_desc pd;
    char phys[256];
    if ((r = path_make(&pd, "", "kvlora", nullptr, nullptr, nullptr, nullptr)) < 0 ||
        (r = path_resolve(pd.text, phys)) < 0) {
        std::fprintf(stderr, "Erreur a l'ouverture de %s : %d\n", pd.text, errlast());
        return r;
    }

    // The installation's packing settings: the server reading the file
    // unpacks with the same ones.
    if ((r = pw_loadkeys()) < 0) {
        std::fprintf(stderr, "KVLPWKEYS : %s : %d\n", err_get().name, errlast());
        return r;
    }
    uint8_t packed[8];
    pwpackstr(pw, packed);
    std::memset(pw, 0, sizeof pw);
    std::string out;
    out.append(base).push_back('\n');
    out.append(user).push_back('\n');
    out.append(reinterpret_cast<const char *>(packed), sizeof packed).push_back('\n');
    out.append(data ? data : "").push_back('\n');
    out.append(index ? index : "").push_back('\n');

    bool opened = false;
    r = write_replace(phys, out, &opened);
    if (r < 0 && !opened)
        std::fprintf(stderr, "Erreur a l'ouverture de %s : %d\n", phys, errlast());
    return r < 0 ? r : 0;
}
