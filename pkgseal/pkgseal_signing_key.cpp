// Takes the Ed25519 signing key out of the private extension of the embedded certificate.
// The certificate itself is not validated: no chain, signature or validity period.
#include <cstring>
#include <mbedtls/asn1.h>
#include <mbedtls/oid.h>
#include <mbedtls/x509_crt.h>
#include <syslog.h>

#include "pkgseal_internal.h"

namespace {

constexpr char KEY_EXTENSION_OID[] = "1.3.6.1.4.1.9127.5.1";
constexpr size_t OID_TEXT_BYTES = 128;

struct Certificate {
    mbedtls_x509_crt crt;
    Certificate() { mbedtls_x509_crt_init(&crt); }
    ~Certificate() { mbedtls_x509_crt_free(&crt); }
    Certificate(const Certificate &) = delete;
    Certificate &operator=(const Certificate &) = delete;
};

bool is_key_extension(const mbedtls_asn1_buf &oid, size_t valueSize)
{
    char text[OID_TEXT_BYTES] = {};
    if (mbedtls_oid_get_numeric_string(text, sizeof(text), &oid) < 0) return false;
    return strcmp(text, KEY_EXTENSION_OID) == 0 && valueSize == PKGSEAL_KEY_BYTES;
}

enum class Extension { Key, Other, Malformed };

// Reads one Extension ::= SEQUENCE { extnID, critical BOOLEAN DEFAULT FALSE, extnValue }
// at *p and leaves *p at its end. listEnd is the end of the whole extension list.
Extension read_extension(unsigned char **p, const unsigned char *listEnd, unsigned char key[PKGSEAL_KEY_BYTES])
{
    size_t len = 0;
    int ret = mbedtls_asn1_get_tag(p, listEnd, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE);
    if (ret != 0) {
        syslog(LOG_ERR, "mbedtls_asn1_get_tag fail ret=%d", ret);
        return Extension::Malformed;
    }
    unsigned char *extensionEnd = *p + len;

    mbedtls_asn1_buf oid = {};
    oid.tag = MBEDTLS_ASN1_OID;
    // Without an identifier the extension cannot be the key's; the list is not trusted further.
    if (mbedtls_asn1_get_tag(p, extensionEnd, &oid.len, MBEDTLS_ASN1_OID) != 0) return Extension::Malformed;
    oid.p = *p;
    *p += oid.len;
    if (listEnd - *p < 1) {
        syslog(LOG_ERR, "get memory length error");
        return Extension::Malformed;
    }

    int critical = 0;
    mbedtls_asn1_get_bool(p, extensionEnd, &critical);

    size_t valueSize = 0;
    if (mbedtls_asn1_get_tag(p, extensionEnd, &valueSize, MBEDTLS_ASN1_OCTET_STRING) != 0 ||
        *p + valueSize != extensionEnd) {
        syslog(LOG_ERR, "get end_ext_octet length error");
        return Extension::Malformed;
    }
    const unsigned char *value = *p;
    *p = extensionEnd;
    if (!is_key_extension(oid, valueSize)) return Extension::Other;
    memcpy(key, value, PKGSEAL_KEY_BYTES);
    return Extension::Key;
}

} // namespace

bool pkgseal_get_signing_key(const msgpack_object &object, unsigned char key[PKGSEAL_KEY_BYTES])
{
    const unsigned char *der = nullptr;
    size_t derSize = 0;
    if (!pkgseal_string_bytes(object, &der, &derSize)) return false;

    Certificate certificate;
    if (mbedtls_x509_crt_parse(&certificate.crt, der, derSize) < 0) return false;

    // A certificate without extensions has no list at all: read it as an empty buffer.
    unsigned char noExtensions[1] = {};
    const mbedtls_x509_buf &extensions = certificate.crt.v3_ext;
    unsigned char *p = extensions.p != nullptr ? extensions.p : noExtensions;
    const unsigned char *end = p + extensions.len;
    size_t listSize = 0;
    int ret = mbedtls_asn1_get_tag(&p, end, &listSize, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE);
    if (ret != 0) {
        syslog(LOG_ERR, "mbedtls_asn1_get_tag fail ret=%d", ret);
        return false;
    }
    const unsigned char *listEnd = p + listSize;
    while (p < listEnd) {
        switch (read_extension(&p, listEnd, key)) {
        case Extension::Key:
            return true;
        case Extension::Malformed:
            return false;
        case Extension::Other:
            break;
        }
    }
    return false;
}
