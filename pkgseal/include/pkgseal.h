/*
 * libpkgseal: checks a signature file and the files it lists.
 *
 * A signature file is a message-pack signature block laid out like a PKCS #7 signed-data
 * object: a map of file paths to their BLAKE2b-256 digests, an X.509 certificate that
 * carries an Ed25519 public key in a private extension (1.3.6.1.4.1.9127.5.1), signed
 * attributes holding the map's digest, and the Ed25519 signature over those attributes.
 *
 * What this library does NOT do: it does not validate the certificate. No chain, no
 * signature on the certificate, no validity period and no trust anchor are examined; the
 * key in the extension is used as it stands. Anyone can therefore make a signature file
 * that passes. A caller who needs trust in the signer must pin the signer elsewhere.
 *
 * Calling order: pkgseal_init, pkgseal_load_signature once, then pkgseal_check (the block
 * alone) or pkgseal_verify (the block, then every listed file), then pkgseal_free. After a
 * failed check or verify, read the code from ctx->error. Relative paths in the map are
 * resolved against the caller's current directory.
 *
 * Every check that gets past its null tests sleeps a random time below one second before it
 * returns. One context belongs to one thread at a time; separate contexts are independent.
 */
#ifndef PKGSEAL_H
#define PKGSEAL_H

#include <stdint.h>

#define PKGSEAL_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Callers read error directly: the layout of this record is part of the interface. */
typedef struct pkgseal_ctx {
    unsigned char *data;     /* the signature file, owned by the context; null until loaded */
    uint32_t len;            /* bytes in data */
    int32_t error;           /* last error code, one of enum pkgseal_error */
    uint32_t content_offset; /* where the content map starts in data, set by the check */
} pkgseal_ctx;

enum pkgseal_error {
    PKGSEAL_OK = 0,
    PKGSEAL_ERR_CONTENT_TYPE_FORM = 1,    /* object 1 is not a byte string */
    PKGSEAL_ERR_CONTENT_TYPE = 2,         /* object 1 is not the signed-data identifier */
    PKGSEAL_ERR_VERSION_FORM = 3,         /* object 2 is not a non-negative integer */
    PKGSEAL_ERR_VERSION_ZERO = 4,         /* object 2 is 0 */
    PKGSEAL_ERR_CONTENT_FORM = 5,         /* object 3 (content map) is not a map */
    PKGSEAL_ERR_CONTENT_EMPTY = 6,        /* the content map is empty */
    PKGSEAL_ERR_CERTS_FORM = 7,           /* object 4 (certificates) is not an array */
    PKGSEAL_ERR_CERTS_EMPTY = 8,          /* the certificate array is empty */
    PKGSEAL_ERR_NO_SIGNING_KEY = 9,       /* no Ed25519 key in the first certificate */
    PKGSEAL_ERR_OBJECT5 = 10,             /* object 5 is neither nil nor a non-empty array */
    PKGSEAL_ERR_DIGEST_ALG_FORM = 11,     /* object 6 is not a byte string */
    PKGSEAL_ERR_DIGEST_ALG = 12,          /* object 6 is not the BLAKE2b-256 identifier */
    PKGSEAL_ERR_SIGNATURE_ALG_FORM = 13,  /* object 7 is not a byte string */
    PKGSEAL_ERR_SIGNATURE_ALG = 14,       /* object 7 is not the Ed25519 identifier */
    PKGSEAL_ERR_SIGNED_ATTRS = 15,        /* object 8 lacks its two leading attributes */
    PKGSEAL_ERR_CONTENT_DIGEST = 16,      /* the signed digest is not the content map's */
    PKGSEAL_ERR_SIGNATURE_FORM = 17,      /* object 9 is not a byte string */
    PKGSEAL_ERR_SIGNATURE = 18,           /* the Ed25519 signature does not verify */
    PKGSEAL_ERR_OBJECT10 = 19,            /* object 10 is neither nil nor a non-empty map */
    PKGSEAL_ERR_FILE = 20,                /* a listed file is missing, unreadable or differs */
    PKGSEAL_ERR_SLEEP = 123,              /* the random delay at the end of a check failed */
    PKGSEAL_ERR_NO_MEMORY = 125,          /* no memory for the signature buffer */
    PKGSEAL_ERR_DECODE = 126,             /* a message-pack object is malformed or missing */
    PKGSEAL_ERR_DECODE_NO_MEMORY = 127,   /* the message-pack decoder ran out of memory */
    PKGSEAL_ERR_PATH = 128                /* a path cannot be taken out of the content map */
};

/* A new zeroed context, or null when libsodium cannot start or memory is short. */
PKGSEAL_API pkgseal_ctx *pkgseal_init(void);

/* Reads the regular file at path whole into ctx, replacing what it held. 1 on success, else 0;
 * only a failed allocation sets error (125). Files larger than 4 GiB - 1 are refused. */
PKGSEAL_API int pkgseal_load_signature(pkgseal_ctx *ctx, const char *path);

/* 1 when the loaded signature block is valid, else 0 with the code in ctx->error. */
PKGSEAL_API int pkgseal_check(pkgseal_ctx *ctx);

/* Runs pkgseal_check, then tests the BLAKE2b-256 digest of every listed file in order, stopping
 * at the first that fails (error 20, logged as "<path>: FAILED"). 1 when all pass, else 0. */
PKGSEAL_API int pkgseal_verify(pkgseal_ctx *ctx);

/* Releases the signature buffer and the context; null is ignored. */
PKGSEAL_API void pkgseal_free(pkgseal_ctx *ctx);

#ifdef __cplusplus
}
#endif

#endif
