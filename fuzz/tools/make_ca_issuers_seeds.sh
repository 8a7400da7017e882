#!/bin/sh
# Regenerates the seeds of the ca_issuers_answer target from two of the
# x509_certificate seeds: one certificate in DER and in PEM, and both in a
# PKCS#7 certs-only bundle, in DER and in BER with indefinite lengths on
# every wrapper around the certificates (as some CAs publish them).
# The committed seeds were made once; run this only to change them.
#
# Usage: fuzz/tools/make_ca_issuers_seeds.sh OUTDIR
set -eu
mkdir -p "$1"
out=$(cd "$1" && pwd)
seeds=$(cd "$(dirname "$0")/../seeds/x509_certificate" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

cp "$seeds/bundle_c003.der" "$out/certificate.der"
openssl x509 -inform DER -in "$seeds/bundle_c003.der" -out one.pem
openssl x509 -inform DER -in "$seeds/bundle_c009.der" -out two.pem
cp one.pem "$out/certificate.pem"
cat one.pem two.pem > both.pem
openssl crl2pkcs7 -nocrl -certfile both.pem -outform DER -out "$out/pkcs7.der"
openssl crl2pkcs7 -nocrl -certfile both.pem -outform PEM -out "$out/pkcs7.pem"

# DER to BER: constructed elements down to the certificates' SET take the
# indefinite length form; the certificates stay DER.
python3 - "$out/pkcs7.der" "$out/pkcs7_indefinite.ber" <<'PY'
import sys

def element(b, i):
    tag = b[i]; n = b[i + 1]; i += 2
    if n & 0x80:
        k = n & 0x7f; n = int.from_bytes(b[i:i + k], 'big'); i += k
    return tag, b[i:i + n], i + n

def indefinite(b, depth):
    out, i = b'', 0
    while i < len(b):
        start = i
        tag, content, i = element(b, i)
        if tag & 0x20 and depth < 4:
            out += bytes([tag, 0x80]) + indefinite(content, depth + 1) + b'\0\0'
        else:
            out += b[start:i]
    return out

data = open(sys.argv[1], 'rb').read()
open(sys.argv[2], 'wb').write(indefinite(data, 0))
PY
