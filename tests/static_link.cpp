// Linked into the statically linked cross-build test program only. GoogleTest can stream
// results to a network socket, which pulls in getaddrinfo; a static glibc supports that only
// with its shared NSS modules at run time. The option is never used here, so the lookup fails.
#include <netdb.h>

extern "C" int __wrap_getaddrinfo(const char*, const char*, const addrinfo*, addrinfo** res) {
    *res = nullptr;
    return EAI_FAIL;
}
