// A test program ends through exit() while task threads, detached, may still
// be running or ending, some of them holding the crypto library's per-thread
// state (random generators, error queues). The library's exit-time cleanup
// would delete the thread-local keys under them: a thread that ends after it
// frees nothing of its state, and one still inside a call may crash. The
// agent ends through _exit and never runs that cleanup; test programs skip
// it too. This has to be the library's first initialisation, so it runs
// before main.

#include <openssl/crypto.h>

namespace {

[[maybe_unused]] const bool kCryptoKeptToTheEnd = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace
