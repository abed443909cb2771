// The crypto library, loaded when a small program first needs it rather than when it starts.
//
// Loading libcrypto costs a program about 1.4 MB of resident memory and, at each start, the relocation of
// several thousand of its symbols: for a program started many times over (the networksetup stand-in runs
// once per proxy setting) that is most of the run. Programs that seldom or never call it (the core only for
// AES on a processor without AES instructions, networksetup only through base helpers it does not use)
// define each library function base and they call here instead: the first call opens the library and each
// function looks its real counterpart up once. Two are small enough to need no library at all (the
// constant-time compare and the wipe). The tests link the library itself; each program's build checks that
// it does not ask for it at start (a call to a function missing here would).
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <string.h>

#include <cstdio>
#include <cstdlib>

namespace {

void* library() {
    static void* const handle = [] {
        void* h = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) {
            std::fprintf(stderr, "FATAL load crypto library: %s\n", dlerror());
            std::_Exit(1);
        }
        // Initialised before anything else is called, without the system's configuration file: these
        // programs use only the default provider's ciphers and digests, and what reading it sets up stays
        // resident (some 600 KB).
        auto init = reinterpret_cast<decltype(&::OPENSSL_init_crypto)>(dlsym(h, "OPENSSL_init_crypto"));
        if (init == nullptr || init(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
            std::fputs("FATAL initialise crypto library\n", stderr);
            std::_Exit(1);
        }
        return h;
    }();
    return handle;
}

template <class Fn>
Fn lookup(const char* name) {
    void* f = dlsym(library(), name);
    if (f == nullptr) {
        std::fprintf(stderr, "FATAL crypto library has no %s\n", name);
        std::_Exit(1);
    }
    return reinterpret_cast<Fn>(f);
}

}  // namespace

// The real function, looked up at the first call.
#define TOLM_REAL(name) static const auto real = lookup<decltype(&::name)>(#name)

extern "C" {

int CRYPTO_memcmp(const void* in_a, const void* in_b, size_t len) {
    const volatile unsigned char* a = static_cast<const volatile unsigned char*>(in_a);
    const volatile unsigned char* b = static_cast<const volatile unsigned char*>(in_b);
    unsigned char diff = 0;
    for (size_t i = 0; i < len; ++i)
        diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
    return diff;
}

void OPENSSL_cleanse(void* ptr, size_t len) {
    explicit_bzero(ptr, len);
}

int RAND_bytes(unsigned char* buf, int num) {
    TOLM_REAL(RAND_bytes);
    return real(buf, num);
}

EVP_CIPHER* EVP_CIPHER_fetch(OSSL_LIB_CTX* ctx, const char* algorithm, const char* properties) {
    TOLM_REAL(EVP_CIPHER_fetch);
    return real(ctx, algorithm, properties);
}

EVP_CIPHER_CTX* EVP_CIPHER_CTX_new(void) {
    TOLM_REAL(EVP_CIPHER_CTX_new);
    return real();
}

void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* c) {
    if (c == nullptr)
        return;
    TOLM_REAL(EVP_CIPHER_CTX_free);
    real(c);
}

int EVP_CIPHER_CTX_ctrl(EVP_CIPHER_CTX* ctx, int type, int arg, void* ptr) {
    TOLM_REAL(EVP_CIPHER_CTX_ctrl);
    return real(ctx, type, arg, ptr);
}

int EVP_CipherInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
                      const unsigned char* iv, int enc) {
    TOLM_REAL(EVP_CipherInit_ex);
    return real(ctx, cipher, impl, key, iv, enc);
}

int EVP_CipherUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in, int inl) {
    TOLM_REAL(EVP_CipherUpdate);
    return real(ctx, out, outl, in, inl);
}

int EVP_CipherFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* outm, int* outl) {
    TOLM_REAL(EVP_CipherFinal_ex);
    return real(ctx, outm, outl);
}

EVP_MD* EVP_MD_fetch(OSSL_LIB_CTX* ctx, const char* algorithm, const char* properties) {
    TOLM_REAL(EVP_MD_fetch);
    return real(ctx, algorithm, properties);
}

EVP_MD_CTX* EVP_MD_CTX_new(void) {
    TOLM_REAL(EVP_MD_CTX_new);
    return real();
}

void EVP_MD_CTX_free(EVP_MD_CTX* ctx) {
    if (ctx == nullptr)
        return;
    TOLM_REAL(EVP_MD_CTX_free);
    real(ctx);
}

int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
               ENGINE* impl) {
    TOLM_REAL(EVP_Digest);
    return real(data, count, md, size, type, impl);
}

int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
    TOLM_REAL(EVP_DigestInit_ex);
    return real(ctx, type, impl);
}

int EVP_DigestInit_ex2(EVP_MD_CTX* ctx, const EVP_MD* type, const OSSL_PARAM params[]) {
    TOLM_REAL(EVP_DigestInit_ex2);
    return real(ctx, type, params);
}

int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* d, size_t cnt) {
    TOLM_REAL(EVP_DigestUpdate);
    return real(ctx, d, cnt);
}

int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* s) {
    TOLM_REAL(EVP_DigestFinal_ex);
    return real(ctx, md, s);
}

int EVP_DigestVerifyInit(EVP_MD_CTX* ctx, EVP_PKEY_CTX** pctx, const EVP_MD* type, ENGINE* e,
                         EVP_PKEY* pkey) {
    TOLM_REAL(EVP_DigestVerifyInit);
    return real(ctx, pctx, type, e, pkey);
}

int EVP_DigestVerify(EVP_MD_CTX* ctx, const unsigned char* sigret, size_t siglen, const unsigned char* tbs,
                     size_t tbslen) {
    TOLM_REAL(EVP_DigestVerify);
    return real(ctx, sigret, siglen, tbs, tbslen);
}

EVP_PKEY* EVP_PKEY_new_raw_public_key(int type, ENGINE* e, const unsigned char* pub, size_t len) {
    TOLM_REAL(EVP_PKEY_new_raw_public_key);
    return real(type, e, pub, len);
}

void EVP_PKEY_free(EVP_PKEY* pkey) {
    if (pkey == nullptr)
        return;
    TOLM_REAL(EVP_PKEY_free);
    real(pkey);
}

unsigned char* HMAC(const EVP_MD* evp_md, const void* key, int key_len, const unsigned char* data,
                    size_t data_len, unsigned char* md, unsigned int* md_len) {
    TOLM_REAL(HMAC);
    return real(evp_md, key, key_len, data, data_len, md, md_len);
}

}  // extern "C"
