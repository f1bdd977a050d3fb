// Preloaded into a program by the tool's test: ends the program with status
// 70 when it frees an OpenSSL library context or unloads a provider after
// OpenSSL's own clean-up at exit, where OpenSSL's state is gone. What
// OpenSSL frees during its clean-up is its own business.
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<bool> s_cleaned {false};

template <typename Function>
Function Next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

[[noreturn]] void Refuse(const char* what)
{
    static const char kText[] = "openssl-exit-probe: OpenSSL used after its clean-up: ";
    (void)!write(STDERR_FILENO, kText, sizeof kText - 1);
    for (const char* end = what; *end != '\0'; ++end)
        (void)!write(STDERR_FILENO, end, 1);
    (void)!write(STDERR_FILENO, "\n", 1);
    _exit(70);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void OPENSSL_cleanup(void)
{
    Next<void (*)()>("OPENSSL_cleanup")();
    s_cleaned = true;
}

extern "C" __attribute__((visibility("default"))) void OSSL_LIB_CTX_free(OSSL_LIB_CTX* context)
{
    if (s_cleaned && context != nullptr)
        Refuse("OSSL_LIB_CTX_free");
    Next<void (*)(OSSL_LIB_CTX*)>("OSSL_LIB_CTX_free")(context);
}

extern "C" __attribute__((visibility("default"))) int OSSL_PROVIDER_unload(OSSL_PROVIDER* provider)
{
    if (s_cleaned)
        Refuse("OSSL_PROVIDER_unload");
    return Next<int (*)(OSSL_PROVIDER*)>("OSSL_PROVIDER_unload")(provider);
}
