#!/usr/bin/python3
"""Test signer for libpkgseal: writes signature files, valid or deliberately tampered.

  /usr/bin/python3 pkgseal_signer.py sign [--variant NAME] [--bin-keys] OUT ENTRY...
  /usr/bin/python3 pkgseal_signer.py corpus DIR ENTRY...
  /usr/bin/python3 pkgseal_signer.py variants

"sign" writes one signature file; "corpus" writes DIR/NAME.sig for every variant (a seed
corpus for fuzzing; give at least two entries, or "content_reordered" cannot differ); "variants" prints the variant names. ENTRY is a content-map key,
percent-escapes allowed ("a%00b" holds a NUL byte), optionally followed by "=HEX" to give the
value bytes; otherwise the value is the BLAKE2b-256 digest of the file named by the key up to
its first NUL byte. Keys are packed as text strings, or as byte strings with --bin-keys.

The signer's Ed25519 key is fixed, so blocks differ between runs only in the certificate
(its EC P-256 key is new each run: mbed TLS 2.28 cannot parse a certificate whose own key
is Ed25519, so the Ed25519 key travels in the private extension only).
"""
import datetime
import hashlib
import os
import struct
import sys
import urllib.parse

import msgpack
import nacl.signing
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

OID_SIGNED_DATA = bytes.fromhex("06092A864886F70D010702")
OID_DATA = bytes.fromhex("06092A864886F70D010701")
OID_BLAKE2B_256 = bytes.fromhex("060B2B060104018D3A0C020108")
OID_SHA256 = bytes.fromhex("0609608648016503040201")
OID_ED25519 = bytes.fromhex("06092B06010401DA470F01")
OID_ECDSA_SHA256 = bytes.fromhex("06082A8648CE3D040302")
OID_MESSAGE_DIGEST = bytes.fromhex("06092A864886F70D010904")
OID_SIGNING_TIME = bytes.fromhex("06092A864886F70D010905")
KEY_EXTENSION = "1.3.6.1.4.1.9127.5.1"

SIGNING_KEY = nacl.signing.SigningKey(bytes(range(32)))
OTHER_KEY = nacl.signing.SigningKey(bytes(range(1, 33)))
PUBLIC_KEY = bytes(SIGNING_KEY.verify_key)


def pack(value):
    return msgpack.packb(value, use_bin_type=True)


def text(raw):
    """raw bytes as a message-pack str object, whatever they hold."""
    if len(raw) < 32:
        return bytes([0xA0 | len(raw)]) + raw
    if len(raw) < 0x100:
        return b"\xd9" + bytes([len(raw)]) + raw
    return b"\xda" + struct.pack(">H", len(raw)) + raw


def packed_map(pairs):
    """A map from already encoded keys and values, in the given order."""
    n = len(pairs)
    header = bytes([0x80 | n]) if n < 16 else b"\xde" + struct.pack(">H", n)
    return header + b"".join(k + v for k, v in pairs)


def blake2b_256(data):
    return hashlib.blake2b(data, digest_size=32).digest()


def certificate(extensions=(("2.5.29.19", None), (KEY_EXTENSION, PUBLIC_KEY))):
    """DER certificate with an EC P-256 key of its own; (oid, None) adds basic constraints."""
    ec_key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "pkgseal test signer")])
    builder = (x509.CertificateBuilder()
               .subject_name(name).issuer_name(name)
               .public_key(ec_key.public_key()).serial_number(1)
               .not_valid_before(datetime.datetime(2024, 1, 1))
               .not_valid_after(datetime.datetime(2034, 1, 1)))
    for oid, value in extensions:
        extension = (x509.BasicConstraints(ca=False, path_length=None) if value is None
                     else x509.UnrecognizedExtension(x509.ObjectIdentifier(oid), value))
        builder = builder.add_extension(extension, critical=False)
    return builder.sign(ec_key, hashes.SHA256()).public_bytes(serialization.Encoding.DER)


def attributes(digest, first=pack(1700000000), extra=()):
    return packed_map([(pack(OID_MESSAGE_DIGEST), first), (pack(OID_SIGNING_TIME), pack(digest)), *extra])


def content_map(entries, bin_keys):
    key = pack if bin_keys else text
    return packed_map([(key(k), pack(v)) for k, v in entries])


# Each field of the block in file order; a variant overrides some of them. A field is computed
# from the block so far (b), so the digest and the signature follow earlier changes.
DEFAULTS = [
    ("content_type", lambda b: pack(OID_SIGNED_DATA)),
    ("version", lambda b: pack(1)),
    ("content", lambda b: content_map(b["entries"], b["bin_keys"])),
    ("certs", lambda b: pack([certificate()])),
    ("object5", lambda b: pack(None)),
    ("digest_alg", lambda b: pack(OID_BLAKE2B_256)),
    ("sig_alg", lambda b: pack(OID_ED25519)),
    ("attrs", lambda b: attributes(blake2b_256(b["content"]))),
    ("signature", lambda b: pack(SIGNING_KEY.sign(b["attrs"]).signature)),
    ("object10", lambda b: pack(None)),
    ("tail", lambda b: b""),
]
FIELDS = [name for name, _ in DEFAULTS]


def cut_after(field):
    """The file ends right after this field."""
    return {name: (lambda b: b"") for name in FIELDS[FIELDS.index(field) + 1:]}


def cut_inside(field, keep):
    overrides = cut_after(field)
    default = dict(DEFAULTS)[field]
    overrides[field] = lambda b: default(b)[:keep]
    return overrides


def sign_with(key, extra=b""):
    return lambda b: pack(key.sign(b["attrs"] + extra).signature)


def signature_bytes(size):
    return lambda b: pack((SIGNING_KEY.sign(b["attrs"]).signature + b"\0")[:size])


VARIANTS = {
    "valid": {},
    "trailing_junk": {"tail": lambda b: b"\xc1 junk after the block"},
    "content_type_text": {"content_type": lambda b: text(OID_SIGNED_DATA)},
    "content_type_length_byte": {"content_type": lambda b: pack(b"\x06\x0a" + OID_SIGNED_DATA[2:])},
    "content_type_data": {"content_type": lambda b: pack(OID_DATA)},
    "version_zero": {"version": lambda b: pack(0)},
    "version_negative": {"version": lambda b: pack(-1)},
    "content_not_map": {"content": lambda b: pack([k for k, _ in b["entries"]])},
    "content_empty": {"content": lambda b: pack({})},
    "content_reordered": {"content": lambda b: content_map(b["entries"][::-1], b["bin_keys"]),
                          "attrs": lambda b: attributes(blake2b_256(content_map(b["entries"], b["bin_keys"])))},
    "content_integer_key": {"content": lambda b: packed_map([(pack(7), pack(bytes(32)))])},
    "certs_not_array": {"certs": lambda b: pack(certificate())},
    "certs_empty": {"certs": lambda b: pack([])},
    "cert_as_text": {"certs": lambda b: b"\x91" + text(certificate())},
    "cert_not_der": {"certs": lambda b: pack([b"not a certificate"])},
    "cert_integer": {"certs": lambda b: pack([7])},
    "cert_no_extensions": {"certs": lambda b: pack([certificate(())])},
    "cert_no_key_extension": {"certs": lambda b: pack([certificate((("2.5.29.19", None),))])},
    "cert_key_33_bytes": {"certs": lambda b: pack([certificate(((KEY_EXTENSION, PUBLIC_KEY + b"\0"),))])},
    "cert_key_31_bytes": {"certs": lambda b: pack([certificate(((KEY_EXTENSION, PUBLIC_KEY[:31]),))])},
    "cert_key_short_oid": {"certs": lambda b: pack([certificate((("1.3.6.1.4.1.9127.5", PUBLIC_KEY),))])},
    "cert_other_key": {"certs": lambda b: pack([certificate(((KEY_EXTENSION, bytes(OTHER_KEY.verify_key)),))])},
    "object5_array": {"object5": lambda b: pack([1])},
    "object5_empty_array": {"object5": lambda b: pack([])},
    "digest_alg_text": {"digest_alg": lambda b: text(OID_BLAKE2B_256)},
    "digest_alg_sha256": {"digest_alg": lambda b: pack(OID_SHA256)},
    "sig_alg_text": {"sig_alg": lambda b: text(OID_ED25519)},
    "sig_alg_ecdsa": {"sig_alg": lambda b: pack(OID_ECDSA_SHA256)},
    "attrs_not_map": {"attrs": lambda b: pack([OID_MESSAGE_DIGEST, OID_SIGNING_TIME])},
    "attrs_one_entry": {"attrs": lambda b: packed_map([(pack(OID_MESSAGE_DIGEST), pack(1))])},
    "attrs_wrong_order": {"attrs": lambda b: packed_map([(pack(OID_SIGNING_TIME), pack(blake2b_256(b["content"]))),
                                                         (pack(OID_MESSAGE_DIGEST), pack(1))])},
    "attrs_first_value_text": {"attrs": lambda b: attributes(blake2b_256(b["content"]), first=text(b"now"))},
    "attrs_digest_under_first": {"attrs": lambda b: packed_map([(pack(OID_MESSAGE_DIGEST), pack(blake2b_256(b["content"]))),
                                                                (pack(OID_SIGNING_TIME), pack(1700000000))])},
    "attrs_digest_31_bytes": {"attrs": lambda b: attributes(blake2b_256(b["content"])[:31])},
    "attrs_digest_mismatch": {"attrs": lambda b: attributes(blake2b_256(b["content"] + b"\0"))},
    "attrs_digest_as_text": {"attrs": lambda b: packed_map([(pack(OID_MESSAGE_DIGEST), pack(1)),
                                                            (pack(OID_SIGNING_TIME), text(blake2b_256(b["content"])))])},
    "attrs_extra_entry": {"attrs": lambda b: attributes(blake2b_256(b["content"]), extra=[(pack(b"x"), pack(2))])},
    "signature_text": {"signature": lambda b: text(SIGNING_KEY.sign(b["attrs"]).signature)},
    "signature_63_bytes": {"signature": signature_bytes(63)},
    "signature_65_bytes": {"signature": signature_bytes(65)},
    "signature_other_bytes": {"signature": sign_with(SIGNING_KEY, b"\0")},
    "signature_other_key": {"signature": sign_with(OTHER_KEY)},
    "object10_map": {"object10": lambda b: pack({"a": 1})},
    "object10_empty_map": {"object10": lambda b: pack({})},
    "object10_array": {"object10": lambda b: pack([1])},
    "truncated_after_signature": cut_after("signature"),
    "truncated_inside_certificate": cut_inside("certs", 40),
}


def parse_entry(argument):
    key, _, value = argument.partition("=")
    key = urllib.parse.unquote_to_bytes(key)
    if value:
        return key, bytes.fromhex(value)
    with open(key.split(b"\0")[0], "rb") as f:
        return key, blake2b_256(f.read())


def build(entries, variant, bin_keys=False):
    block = {"entries": entries, "bin_keys": bin_keys}
    overrides = VARIANTS[variant]
    for name, default in DEFAULTS:
        block[name] = overrides.get(name, default)(block)
    return b"".join(block[name] for name in FIELDS)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main(argv):
    command = argv[1] if len(argv) > 1 else ""
    args = argv[2:]
    if command == "variants":
        print("\n".join(VARIANTS))
        return 0
    if command == "corpus" and len(args) >= 2:
        entries = [parse_entry(a) for a in args[1:]]
        os.makedirs(args[0], exist_ok=True)
        for name in VARIANTS:
            write(os.path.join(args[0], name + ".sig"), build(entries, name))
        return 0
    if command == "sign":
        variant, bin_keys = "valid", False
        while args and args[0].startswith("--"):
            option = args.pop(0)
            if option == "--variant" and args:
                variant = args.pop(0)
            elif option == "--bin-keys":
                bin_keys = True
            else:
                break
        if len(args) >= 2 and variant in VARIANTS:
            write(args[0], build([parse_entry(a) for a in args[1:]], variant, bin_keys))
            return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
