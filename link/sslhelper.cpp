#include "sslhelper.h"

#include "privatefiles.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

const unsigned int kPublicExponent = 65537;
const char kKeyType[] = "RSA";
const char kKeyCipher[] = "AES-256-CBC";
const char kCommonName[] = "CN";
const long kRequestVersion = 0; // PKCS#10 version 1 is encoded as 0
// A PEM key of the largest RSA modulus OpenSSL makes is well below this.
const qint64 kLargestKeyFile = 64 * 1024;

struct OpenSslFree
{
    void operator()(BIO *p) const { BIO_free(p); }
    void operator()(EVP_CIPHER *p) const { EVP_CIPHER_free(p); }
    void operator()(EVP_CIPHER_CTX *p) const { EVP_CIPHER_CTX_free(p); }
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX *p) const { EVP_PKEY_CTX_free(p); }
    void operator()(PKCS8_PRIV_KEY_INFO *p) const { PKCS8_PRIV_KEY_INFO_free(p); }
    void operator()(X509_REQ *p) const { X509_REQ_free(p); }
    void operator()(X509_SIG *p) const { X509_SIG_free(p); }
};

template <typename T>
using Owned = std::unique_ptr<T, OpenSslFree>;

// The error queue is the thread's, and Qt's TLS code reads it as its own:
// nothing a call here left behind may show up there.
struct ErrorQueueReset
{
    ~ErrorQueueReset() { ERR_clear_error(); }
};

// Keys written by older devices may be under DES-CBC, which OpenSSL 3 keeps
// in its legacy provider. It is loaded for such a read only, in a context of
// its own, so nothing else in the process can pick a legacy algorithm.
class LegacyContext
{
public:
    LegacyContext()
        : m_context(OSSL_LIB_CTX_new())
    {
        if (!m_context)
            return;
        m_legacy = OSSL_PROVIDER_load(m_context, "legacy");
        m_default = OSSL_PROVIDER_load(m_context, "default");
    }
    ~LegacyContext()
    {
        if (m_default)
            OSSL_PROVIDER_unload(m_default);
        if (m_legacy)
            OSSL_PROVIDER_unload(m_legacy);
        OSSL_LIB_CTX_free(m_context);
    }
    LegacyContext(const LegacyContext &) = delete;
    LegacyContext &operator=(const LegacyContext &) = delete;

    // Null when either provider could not be loaded.
    OSSL_LIB_CTX *get() const { return m_legacy && m_default ? m_context : nullptr; }

private:
    OSSL_LIB_CTX *m_context;
    OSSL_PROVIDER *m_legacy = nullptr;
    OSSL_PROVIDER *m_default = nullptr;
};

// One PEM block as PEM_read_bio hands it out.
struct PemBlock
{
    ~PemBlock()
    {
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    char *name = nullptr;
    char *header = nullptr;
    unsigned char *data = nullptr;
    long length = 0;
};

// Without a callback OpenSSL would prompt on the terminal when no pass
// phrase is given.
int copyPassphrase(char *buffer, int size, int, void *userData)
{
    const char *passphrase = static_cast<const char *>(userData);
    if (!passphrase)
        return -1;
    const size_t length = std::strlen(passphrase);
    if (length > size_t(size))
        return -1;
    std::memcpy(buffer, passphrase, length);
    return int(length);
}

QByteArray bioBytes(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? QByteArray(data, int(size)) : QByteArray();
}

Owned<EVP_PKEY> generateKey(int bits)
{
    if (bits <= 0)
        return nullptr;
    Owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(nullptr, kKeyType, nullptr));
    if (!context || EVP_PKEY_keygen_init(context.get()) <= 0)
        return nullptr;
    unsigned int modulusBits = unsigned(bits);
    unsigned int exponent = kPublicExponent;
    const OSSL_PARAM parameters[] = {OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_BITS, &modulusBits),
                                     OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &exponent),
                                     OSSL_PARAM_construct_end()};
    if (EVP_PKEY_CTX_set_params(context.get(), parameters) <= 0)
        return nullptr;
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_generate(context.get(), &key) <= 0)
        return nullptr;
    return Owned<EVP_PKEY>(key);
}

// The PKCS#1 form with the cipher and salt in its header lines, which every
// reader of the device's key takes.
QByteArray encryptedPem(EVP_PKEY *key, const char *passphrase)
{
    Owned<EVP_CIPHER> cipher(EVP_CIPHER_fetch(nullptr, kKeyCipher, nullptr));
    // Secure memory: the key passes through the buffer before it is encrypted.
    Owned<BIO> buffer(BIO_new(BIO_s_secmem()));
    if (!cipher || !buffer)
        return QByteArray();
    const auto *phrase = reinterpret_cast<const unsigned char *>(passphrase);
    if (!PEM_write_bio_PrivateKey_traditional(buffer.get(), key, cipher.get(), phrase, int(std::strlen(passphrase)),
                                              nullptr, nullptr))
        return QByteArray();
    return bioBytes(buffer.get());
}

Owned<EVP_PKEY> readCurrentKey(const QByteArray &pem, const char *passphrase)
{
    Owned<BIO> input(BIO_new_mem_buf(pem.constData(), pem.size()));
    if (!input)
        return nullptr;
    return Owned<EVP_PKEY>(PEM_read_bio_PrivateKey_ex(input.get(), nullptr, copyPassphrase,
                                                      const_cast<char *>(passphrase), nullptr, nullptr));
}

Owned<EVP_PKEY> decryptPkcs8(const PemBlock &block, const char *passphrase, OSSL_LIB_CTX *context)
{
    const unsigned char *cursor = block.data;
    Owned<X509_SIG> sealed(d2i_X509_SIG(nullptr, &cursor, block.length));
    if (!sealed)
        return nullptr;
    Owned<PKCS8_PRIV_KEY_INFO> info(
        PKCS8_decrypt_ex(sealed.get(), passphrase, int(std::strlen(passphrase)), context, nullptr));
    if (!info)
        return nullptr;
    return Owned<EVP_PKEY>(EVP_PKCS82PKEY(info.get()));
}

// OpenSSL's own reader of the header-encrypted form always takes the cipher
// from the process-wide context, so it is decrypted here.
Owned<EVP_PKEY> decryptTraditional(PemBlock &block, const char *passphrase, OSSL_LIB_CTX *context)
{
    EVP_CIPHER_INFO info;
    if (!PEM_get_EVP_CIPHER_INFO(block.header, &info) || !info.cipher)
        return nullptr;
    Owned<EVP_CIPHER> cipher(EVP_CIPHER_fetch(context, EVP_CIPHER_get0_name(info.cipher), nullptr));
    Owned<EVP_CIPHER_CTX> decryption(EVP_CIPHER_CTX_new());
    if (!cipher || !decryption || block.length <= 0)
        return nullptr;
    unsigned char key[EVP_MAX_KEY_LENGTH];
    // The salt of this form is the first eight bytes of the IV.
    const int keyLength = EVP_BytesToKey(cipher.get(), EVP_md5(), info.iv,
                                         reinterpret_cast<const unsigned char *>(passphrase),
                                         int(std::strlen(passphrase)), 1, key, nullptr);
    std::vector<unsigned char> plain(size_t(block.length) + EVP_MAX_BLOCK_LENGTH);
    int written = 0;
    int last = 0;
    const bool decrypted = keyLength > 0
        && EVP_DecryptInit_ex2(decryption.get(), cipher.get(), key, info.iv, nullptr)
        && EVP_DecryptUpdate(decryption.get(), plain.data(), &written, block.data, int(block.length))
        && EVP_DecryptFinal_ex(decryption.get(), plain.data() + written, &last);
    OPENSSL_cleanse(key, sizeof key);
    Owned<EVP_PKEY> result;
    if (decrypted) {
        const unsigned char *cursor = plain.data();
        result.reset(d2i_PrivateKey_ex(EVP_PKEY_RSA, nullptr, &cursor, written + last, nullptr, nullptr));
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    return result;
}

// The key ends up in the process-wide context; the legacy one is gone when
// this returns.
Owned<EVP_PKEY> readLegacyKey(const QByteArray &pem, const char *passphrase)
{
    if (!passphrase)
        return nullptr;
    LegacyContext legacy;
    Owned<BIO> input(BIO_new_mem_buf(pem.constData(), pem.size()));
    PemBlock block;
    if (!legacy.get() || !input
        || !PEM_read_bio(input.get(), &block.name, &block.header, &block.data, &block.length))
        return nullptr;
    if (std::strcmp(block.name, PEM_STRING_PKCS8) == 0)
        return decryptPkcs8(block, passphrase, legacy.get());
    if (std::strcmp(block.name, PEM_STRING_RSA) == 0)
        return decryptTraditional(block, passphrase, legacy.get());
    return nullptr;
}

Owned<EVP_PKEY> readKey(const QString &path, const char *passphrase)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kLargestKeyFile)
        return nullptr;
    const QByteArray pem = file.read(kLargestKeyFile);
    Owned<EVP_PKEY> key = readCurrentKey(pem, passphrase);
    if (!key)
        key = readLegacyKey(pem, passphrase);
    if (!key || !EVP_PKEY_is_a(key.get(), kKeyType))
        return nullptr;
    return key;
}

QByteArray requestPem(EVP_PKEY *key, const QString &user)
{
    Owned<X509_REQ> request(X509_REQ_new());
    if (!request || !X509_REQ_set_version(request.get(), kRequestVersion))
        return QByteArray();
    // The name's length limits (1 to 64 characters) are checked here.
    const QByteArray name = user.toUtf8();
    if (!X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(request.get()), kCommonName, MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char *>(name.constData()), name.size(), -1, 0))
        return QByteArray();
    if (!X509_REQ_set_pubkey(request.get(), key) || X509_REQ_sign(request.get(), key, EVP_sha256()) <= 0)
        return QByteArray();
    Owned<BIO> buffer(BIO_new(BIO_s_mem()));
    if (!buffer || !PEM_write_bio_X509_REQ(buffer.get(), request.get()))
        return QByteArray();
    return bioBytes(buffer.get());
}

} // namespace

// OpenSSL 3 loads its algorithms and error strings by itself on first use.
SslHelper::SslHelper(QObject *parent)
    : QObject(parent)
{
}

int SslHelper::genPrivateKeyToBytes(int bits, const char *passphrase, QByteArray &out) const
{
    const ErrorQueueReset reset;
    // A key under an empty pass phrase would be stored as good as plain.
    if (!passphrase || !*passphrase)
        return 1;
    const Owned<EVP_PKEY> key = generateKey(bits);
    if (!key)
        return 1;
    const QByteArray pem = encryptedPem(key.get(), passphrase);
    if (pem.isEmpty())
        return 1;
    out = pem;
    return 0;
}

bool SslHelper::genPrivateKeyToFile(int bits, const QString &path, const char *passphrase) const
{
    QByteArray pem;
    if (genPrivateKeyToBytes(bits, passphrase, pem) != 0) {
        qCritical() << "Unable to generate private key!";
        return false;
    }
    if (!PrivateFiles::makeDir(QFileInfo(path).absolutePath()) || !PrivateFiles::writeFile(path, pem)) {
        qCritical() << "Unable to save private key to file!" << path;
        return false;
    }
    return true;
}

QByteArray SslHelper::genCSRToBytes(bool &ok, const QString &keyPath, const char *passphrase,
                                    const QString &user) const
{
    const ErrorQueueReset reset;
    ok = false;
    const Owned<EVP_PKEY> key = readKey(keyPath, passphrase);
    if (!key)
        return QByteArray();
    const QByteArray request = requestPem(key.get(), user);
    ok = !request.isEmpty();
    return request;
}

bool SslHelper::openLegacyKey(const QByteArray &pem, const char *passphrase, QByteArray &plain,
                              QByteArray &resealed) const
{
    const ErrorQueueReset reset;
    const Owned<EVP_PKEY> key = readLegacyKey(pem, passphrase);
    if (!key || !EVP_PKEY_is_a(key.get(), kKeyType))
        return false;
    Owned<BIO> buffer(BIO_new(BIO_s_secmem()));
    if (!buffer || !PEM_write_bio_PrivateKey_traditional(buffer.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
        return false;
    const QByteArray sealed = encryptedPem(key.get(), passphrase);
    if (sealed.isEmpty())
        return false;
    plain = bioBytes(buffer.get());
    resealed = sealed;
    return true;
}
