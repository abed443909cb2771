// tolm-core-sign: the build's signer of proxy-core executables.
//   tolm-core-sign keygen KEY.pem [HEADER]   makes an Ed25519 key (mode 0600) unless KEY.pem exists, and
//   writes
//                                          HEADER with its public half as the default trusted key list
//   tolm-core-sign sign KEY.pem FILE         writes FILE.sig: the base64 of the signature over FILE's bytes
// The key lives in the build directory only; release builds sign with a key kept outside the tree.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/ids.hpp"

namespace {

namespace fs = std::filesystem;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Returns the exit status of the process, so that callers can report and leave in one statement.
int fail(const std::string& what) {
    std::fprintf(stderr, "tolm-core-sign: %s\n", what.c_str());
    return 1;
}

bool write_new_private(const fs::path& path, const std::string& bytes) {
    // O_EXCL makes the call fail if the file already exists, so a key is never overwritten, even
    // if one appears after the caller looked. The mode is given at creation, so the key is at no
    // time readable by other users.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // A short write counts as a failure, since a truncated PEM would be useless.
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    // close() stands first so that it runs even when the write failed; with the operands swapped,
    // `&&` would skip it and leak the descriptor.
    return (::close(fd) == 0) && ok;
}

// Every failure, from an unreadable file to text that is no private key, comes back as an empty
// pointer, which callers must test before use.
Key load_key(const fs::path& path) {
    Key none(nullptr, EVP_PKEY_free);
    auto pem = tolm::base::read_file(path);
    if (!pem)
        return none;
    // The memory BIO reads straight from the buffer of `pem` without copying it, so `pem` has to
    // stay alive and unchanged until the key is parsed.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())),
                                                  BIO_free);
    if (!bio)
        return none;
    return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
}

int keygen(const fs::path& key_path, const fs::path* header) {
    std::error_code ec;
    // An existing key is kept, so repeated builds go on using the same one and earlier signatures
    // stay valid.
    if (!fs::exists(key_path, ec)) {
        fs::create_directories(key_path.parent_path(), ec);
        Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
        if (!key)
            return fail("cannot generate an Ed25519 key");
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        if (!bio ||
            PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
            return fail("cannot encode the key");
        char* data = nullptr;
        // `data` points into memory owned by the BIO. The string passed below copies it while the
        // BIO is still alive.
        const long n = BIO_get_mem_data(bio.get(), &data);
        if (!write_new_private(key_path, std::string(data, static_cast<std::size_t>(n))))
            return fail("cannot write " + key_path.string());
    }
    if (header == nullptr)
        return 0;

    // The key is read back from disk even if it was just made, so new and existing keys take the
    // same path and the header matches what the file holds.
    Key key = load_key(key_path);
    if (!key)
        return fail("cannot read the key " + key_path.string());
    std::vector<std::uint8_t> pub(32);
    // Goes in as the capacity of the buffer and comes out as the number of bytes written. The 32
    // bytes become 64 hex digits in the header.
    std::size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != 32)
        return fail("not an Ed25519 key: " + key_path.string());
    const std::string text =
        "// Written by tolm-core-sign from the development key of this build directory.\n"
        "#pragma once\n"
        "#define TOLM_CORE_SIGNING_KEYS_BUILTIN \"" +
        tolm::base::hex_encode(pub) + "\"\n";
    // Left untouched when unchanged, so that a rebuilt tool does not recompile the library.
    auto current = tolm::base::read_file(*header);
    if (current && *current == text)
        return 0;
    fs::create_directories(header->parent_path(), ec);
    std::ofstream out(*header, std::ios::binary | std::ios::trunc);
    out << text;
    return out.good() ? 0 : fail("cannot write " + header->string());
}

int sign(const fs::path& key_path, const fs::path& file) {
    Key key = load_key(key_path);
    if (!key)
        return fail("cannot read the key " + key_path.string());
    auto bytes = tolm::base::read_file(file);
    if (!bytes)
        return fail("cannot read " + file.string());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::vector<unsigned char> sig(64);
    std::size_t sig_len = sig.size();
    // Ed25519 takes no separate digest, hence the null digest argument, and OpenSSL signs the
    // whole message in one call instead of piece by piece. The `||` chain stops at the first
    // failure, so a null context never reaches the later calls.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &sig_len, reinterpret_cast<const unsigned char*>(bytes->data()),
                       bytes->size()) != 1 ||
        sig_len != 64)
        return fail("cannot sign " + file.string());
    fs::path sig_path = file;
    // Appends to the whole name: "sing-box" becomes "sing-box.sig", and an extension already
    // present would be kept.
    sig_path += ".sig";
    std::ofstream out(sig_path, std::ios::binary | std::ios::trunc);
    out << tolm::base::base64::encode(std::span<const std::uint8_t>(sig.data(), sig.size()));
    return out.good() ? 0 : fail("cannot write " + sig_path.string());
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args.size() <= 3 && args[0] == "keygen") {
        // Declared outside the call because keygen() receives its address; without a third
        // argument the pointer is null and no header is written.
        const fs::path header = args.size() == 3 ? fs::path(args[2]) : fs::path();
        return keygen(args[1], args.size() == 3 ? &header : nullptr);
    }
    if (args.size() == 3 && args[0] == "sign")
        return sign(args[1], args[2]);
    // Reached for an unknown command as well as for a wrong number of arguments.
    return fail("usage: tolm-core-sign keygen KEY.pem [HEADER] | sign KEY.pem FILE");
}
