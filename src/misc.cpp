/*
 * Prints the start-up texts, reads input lines, tells the time and loads whole files into memory.
 * For a file, open_file yields a descriptor, map_file sizes it through file_size and copies the
 * content into a heap buffer, and unmap_file frees that buffer. The descriptor may be closed as
 * soon as map_file returns, since the copy no longer depends on it. Failures come back as -1, 0 or
 * null, so callers test the results.
 */
#include "misc.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

std::mutex ioMutex;

namespace {

#ifdef USE_ALTIVEC
char Version[] = "OS4_NNUE_Altivec";
#else
char Version[] = "OS4_NNUE";
#endif

const char BuildDate[] = __DATE__;
const char Months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

}  // namespace

void print_engine_info(bool uci) {
    // Version is rewritten in place, hence a writable array: OS4_NNUE prints as "OS4 NNUE", and a
    // second call finds no underscore left.
    for (char* p = Version; *p; ++p)
        if (*p == '_')
            *p = ' ';
    std::printf("Marlune %s", Version);
    if (!Version[0]) {
        char month[4] = {};
        int day = 0, year = 0;
        std::sscanf(BuildDate, "%3s %d %d", month, &day, &year);
        const char* at = std::strstr(Months, month);
        int mon = at ? int(at - Months) / 3 + 1 : 0;
        std::printf("%02d%02d%02d", day, mon, year % 100);
    }
    std::printf(uci ? "\nid author The Ombrel developers\n" : " by Vantor based on Ombrel\n");
    std::fflush(stdout);
}

void print_compiler_info() {
    // clang also defines the __GNUC__ macros, with a fixed old version: use its own.
#if defined(__clang__)
    const char* compiler = "clang++ ";
    const int version[3] = {__clang_major__, __clang_minor__, __clang_patchlevel__};
#elif defined(__GNUC__)
    const char* compiler = "g++ ";
    const int version[3] = {__GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__};
#else
    const char* compiler = "unknown compiler ";
    const int version[3] = {0, 0, 0};
#endif
#if defined(__linux__)
    const char* system = "Linux";
#else
    const char* system = "unknown system";
#endif
    const char* bits = sizeof(void*) == 8 ? "64bit" : "32bit";
#ifdef USE_ALTIVEC
    const char* vec = " ALTIVEC";
#else
    const char* vec = "";
#endif
    std::printf("\nCompiled by %s%d.%d.%d on %s\nCompilation settings include: %s%s\n"
                "__VERSION__ macro expands to: %s\n\n",
                compiler, version[0], version[1], version[2], system, bits, vec,
                __VERSION__);
    std::fflush(stdout);
}

std::int64_t now_ms() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    // Widened before the multiplication, so a 32-bit tv_sec cannot overflow: 5 s and 250999 us
    // give 5250.
    return std::int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// The buffer belongs to the caller and is reused from call to call; capacity 0 asks for the first
// allocation. A last line without a newline is still returned, with its length.
std::size_t read_line(char** buf, std::size_t* capacity, std::FILE* in) {
    if (*capacity == 0) {
        *buf = static_cast<char*>(std::malloc(100));
        *capacity = 100;
    }
    std::size_t count = 0;
    for (;;) {
        int c = std::fgetc(in);
        if (c == EOF)
            break;
        // Keep room for the terminating NUL.
        if (count + 1 >= *capacity) {
            // Growth happens before the character is stored: with capacity 100 and count 99 the
            // buffer becomes 199. The result goes to a separate pointer because a failed realloc
            // leaves the old block valid, and the empty line is then built in it.
            char* grown = static_cast<char*>(std::realloc(*buf, count + 100));
            if (!grown) {
                // Part of a line is no command: the line is skipped to its end and read as
                // an empty one.
                while (c != '\n' && c != EOF)
                    c = std::fgetc(in);
                std::fputs("Input line too long for memory: ignored.\n", stderr);
                count = 0;
                (*buf)[count++] = '\n';
                break;
            }
            *buf = grown;
            *capacity = count + 100;
        }
        (*buf)[count++] = char(c);
        if (c == '\n')
            break;
    }
    (*buf)[count] = '\0';
    return count;
}

// Opening a FIFO or a device could block for ever, and reading one never ends: the file is
// opened without waiting and kept only when it is a regular file.
int open_file(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    // Non-blocking mode was needed only for the open; later reads are ordinary ones.
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

void close_file(int fd) {
    if (fd >= 0)
        ::close(fd);
}

std::uint64_t file_size(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < 0)
        return 0;
    return std::uint64_t(st.st_size);
}

void* map_file(int fd, std::size_t* token) {
    const std::uint64_t bytes = file_size(fd);
    // A file larger than the address space cannot be held.
    if (bytes == 0 || bytes > SIZE_MAX) {
        *token = 0;
        return nullptr;
    }
    const std::size_t size = std::size_t(bytes);
    *token = size;
    char* data = static_cast<char*>(std::malloc(size));
    if (!data)
        return nullptr;
    std::size_t done = 0;
    while (done < size) {
        // read may deliver less than asked, so it is repeated until size bytes have arrived. A 0
        // here means the file ended early; the partly filled buffer is then dropped, not returned.
        ssize_t n = ::read(fd, data + done, size - done);
        if (n <= 0) {
            std::free(data);
            return nullptr;
        }
        done += std::size_t(n);
    }
    return data;
}

void unmap_file(void* data, std::size_t) { std::free(data); }
